// Binary receiver protocols of rcvr_in: 1, 3, 4, 9, 10, 13, 16, 17 and 18.
// Each is a step table over the generic steps plus its own sync, length and
// check operations. Every length taken from the stream is held to the
// protocol's limit before bytes are copied.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "rcvr_machine.h"

namespace {

// Registers used by several of these protocols besides R3, R4 and R5.
enum : int {
    kR0 = 0,
    kR2 = 2,
    kR6 = 6,
    kR7 = 7,
    kR8 = 8,  // received check value
    kR9 = 9,
    kR10 = 10,
    kR11 = 11,
    kR12 = 12,
    kR13 = 13,
    kR14 = 14,
    kR15 = 15,
    kR16 = 16,
    kR17 = 17,
    kR18 = 18,
};
constexpr int kR3 = KXRCVR_REG_LENGTH;
constexpr int kR4 = KXRCVR_REG_MSG_NO;
constexpr int kR5 = KXRCVR_REG_SUB_ID;

uint32_t sum_bytes(const uint8_t* p, int64_t n) {
    uint32_t s = 0;
    KXRCVR_SumBytes(&s, p, n);
    return s;
}

// Protocol 1 ------------------------------------------------------------------
// AA 44 12, a header of R2 bytes (28 read field by field, the rest copied), a
// body of R3 bytes and a CRC-32 over everything.

constexpr int64_t kP1HeaderMax = 64;
constexpr int64_t kP1BodyMax = 4096;

int64_t p1_check(KXRCVR_CTX* ctx) {
    uint32_t crc = 0;
    KXRCVR_CrcUpdate(&crc, ctx->frame, ctx->frame_len, 1, 0);
    return crc == 0 ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP1Steps[] = {
    {kxrcvr_step_sync,     0xAA4412, 3, kR6, 3, 0},
    {kxrcvr_step_u8,       kR2, 0, kR6, 1, 0},
    {kxrcvr_step_u16le,    kR4, 0, kR6, 2, 0},
    {kxrcvr_step_s8,       kR9, 0, kR6, 1, 0},
    {kxrcvr_step_u8,       kR10, 0, kR6, 1, 0},
    {kxrcvr_step_u16le,    kR3, 0, kR6, 2, 0},
    {kxrcvr_step_u16le,    kR11, 0, kR6, 2, 0},
    {kxrcvr_step_u8,       kR12, 0, kR6, 1, 0},
    {kxrcvr_step_u8,       kR13, 0, kR6, 1, 0},
    {kxrcvr_step_u16le,    kR14, 0, kR6, 2, 0},
    {kxrcvr_step_u32le,    kR15, 0, kR6, 4, 0},
    {kxrcvr_step_u32le,    kR16, 0, kR6, 4, 0},
    {kxrcvr_step_u16le,    kR17, 0, kR6, 2, 0},
    {kxrcvr_step_u16le,    kR18, 0, kR6, 2, 0},
    {kxrcvr_step_copy_max, kxrcvr_reg(kR2), kxrcvr_reg(kR6), kP1HeaderMax, 0, 0},  // rest of the header
    {kxrcvr_step_copy_max, kxrcvr_reg(kR3), 0, kP1BodyMax, 0, 0},                   // body
    {kxrcvr_step_u32le,    kR8, 0, 0, 0, 0},
    {p1_check,             0, 0, 0, 0, 1},
    {kxrcvr_step_done,     0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 3 ------------------------------------------------------------------
// 02, status, type, length, data, check byte, 03. The strict start takes only
// a few types; after a good frame any type, and the one-byte answers 06 and
// 15, follow back to back.

void start_p3_in_sync(KXRCVR_CTX* ctx);

bool p3_known_type(uint8_t t) {
    switch (t) {
        case 0x13:
        case 0x40:
        case 0x55:
        case 0x57:
        case 0x93:
        case 0x94:
        case 0x98: return true;
        default: return false;
    }
}

int64_t p3_sync(KXRCVR_CTX* ctx) {
    const void* p = std::memchr(ctx->in, 0x02, static_cast<size_t>(ctx->in_end - ctx->in));
    if (!p) {
        ctx->in = ctx->in_end;
        return 0;
    }
    ctx->in = static_cast<const uint8_t*>(p) + 1;
    static const uint8_t stx = 0x02;
    kxrcvr_frame_start(ctx, &stx, 1);
    return 1;
}

// In sync: the next byte starts a frame (02) or is a whole answer (06, 15).
int64_t p3_sync_in(KXRCVR_CTX* ctx) {
    const uint8_t b = *ctx->in++;
    kxrcvr_frame_start(ctx, &b, 1);
    if (b == 0x02) return 1;
    if (b != 0x06 && b != 0x15) return KXRCVR_FAIL_BYTE;
    ctx->reg[kR4] = 1;
    ctx->reg[kR5] = b;
    ctx->reset = start_p3_in_sync;
    return ctx->step_count;  // complete
}

// Status, type (R4) and length (R3); op1 set: only the known types.
int64_t p3_header(KXRCVR_CTX* ctx) {
    while (ctx->step_bytes < 3) {
        uint8_t b = 0;
        const int64_t r = kxrcvr_take(ctx, &b);
        if (r <= 0) return r;
        if (ctx->step_bytes == 0) ctx->reg[kR9] = b;
        if (ctx->step_bytes == 1) ctx->reg[kR4] = b;
        if (ctx->step_bytes == 2) ctx->reg[kR3] = b;
        ++ctx->step_bytes;
        if (ctx->step_bytes == 2 && ctx->cur_step->op1 && !p3_known_type(b)) return KXRCVR_FAIL_BYTE;
    }
    if (ctx->cur_step->op1 && ctx->reg[kR4] == 0x13 && ctx->reg[kR3] != 0) return KXRCVR_FAIL_BYTE;
    return 1;
}

int64_t p3_check(KXRCVR_CTX* ctx) {
    const int64_t n = ctx->frame_len;  // 02 status type length data check 03
    if (n < 6) return KXRCVR_FAIL_RANGE;
    return (sum_bytes(ctx->frame + 1, n - 3) & 0xFF) == static_cast<uint32_t>(ctx->reg[kR8]) ? 1 : KXRCVR_FAIL_CHECK;
}

int64_t p3_to_in_sync(KXRCVR_CTX* ctx) {
    ctx->reset = start_p3_in_sync;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP3Steps[] = {
    {p3_sync,             0, 0, 0, 0, 0},
    {p3_header,           1, 0, 0, 0, 0},
    {kxrcvr_step_copy,    kxrcvr_reg(kR3), 0, 0, 0, 0},
    {kxrcvr_step_u8,      kR8, 0, 0, 0, 0},
    {kxrcvr_step_end_byte, 0, 0, 0, 0, 0},
    {p3_check,            0, 0, 0, 0, 1},
    {p3_to_in_sync,       0, 0, 0, 0, 1},
};
const KXRCVR_STEP kP3InSyncSteps[] = {
    {p3_sync_in,          0, 0, 0, 0, 0},
    {p3_header,           0, 0, 0, 0, 0},
    {kxrcvr_step_copy,    kxrcvr_reg(kR3), 0, 0, 0, 0},
    {kxrcvr_step_u8,      kR8, 0, 0, 0, 0},
    {kxrcvr_step_end_byte, 0, 0, 0, 0, 0},
    {p3_check,            0, 0, 0, 0, 1},
    {p3_to_in_sync,       0, 0, 0, 0, 1},
};
// clang-format on

void start_p3_in_sync(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 3 * 256 + 1, kP3InSyncSteps, kxrcvr_count(kP3InSyncSteps), kxrcvr_start_p3);
}

// Protocol 4 ------------------------------------------------------------------
// 9C AE, a 16-bit length of the frame before its check, an id byte, the body
// and a 16-bit check that completes the byte sum to 65536.

constexpr int64_t kP4BodyMax = 2000;
constexpr int64_t kP4Head = 5;

int64_t p4_check(KXRCVR_CTX* ctx) {
    const int64_t n = ctx->frame_len - 2;  // bytes before the check field
    if (n < kP4Head) return KXRCVR_FAIL_RANGE;
    const uint32_t s = sum_bytes(ctx->frame + 2, n - 2) & 0xFFFF;
    return static_cast<int64_t>(s) + ctx->reg[kR8] == 65536 ? 1 : KXRCVR_FAIL_CHECK;
}

int64_t p4_ids(KXRCVR_CTX* ctx) {
    ctx->reg[kR5] = ctx->reg[kR4] == 250 ? ctx->frame[5] : -1;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP4Steps[] = {
    {kxrcvr_step_sync,     0x9CAE, 2, 0, 0, 0},
    {kxrcvr_step_u16le,    kR3, 0, 0, 0, 0},
    {kxrcvr_step_u8,       kR4, 0, 0, 0, 0},
    {kxrcvr_step_copy_max, kxrcvr_reg(kR3), kP4Head, kP4BodyMax, 0, 0},
    {kxrcvr_step_u16le,    kR8, 0, 0, 0, 0},
    {p4_check,             0, 0, 0, 0, 1},
    {p4_ids,               0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 9 ------------------------------------------------------------------
// 78 55, a 10-byte header whose 16-bit word sum is 0, a body of R3 bytes and
// two trailer bytes, the last the XOR of all bytes before it.

constexpr int64_t kP9BodyMax = 8200;

int64_t p9_sync(KXRCVR_CTX* ctx) {
    const int64_t r = kxrcvr_step_sync(ctx);
    if (r > 0) ctx->reg[kR6] = 0;
    return r;
}

// op1: the register that must be 0.
int64_t p9_zero(KXRCVR_CTX* ctx) { return ctx->reg[ctx->cur_step->op1] == 0 ? 1 : KXRCVR_FAIL_RANGE; }

int64_t p9_header_sum(KXRCVR_CTX* ctx) {
    const int64_t n = ctx->reg[kR2];
    if (n < 0 || n > ctx->frame_len || (n & 1)) return KXRCVR_FAIL_RANGE;
    uint32_t s = 0;
    KXRCVR_SumWords16(&s, ctx->frame, n);
    return s == 0 ? 1 : KXRCVR_FAIL_CHECK;
}

// The XOR of all bytes but the last equals the last (R12).
int64_t p9_xor(KXRCVR_CTX* ctx) {
    uint32_t x = 0;
    KXRCVR_XorBytes(&x, ctx->frame, ctx->frame_len - 1);
    return static_cast<int64_t>(x) == ctx->reg[kR12] ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP9Steps[] = {
    {p9_sync,              0x7855, 2, kR2, 2, 0},
    {kxrcvr_step_u16be,    kR8, 0, kR2, 2, 0},
    {kxrcvr_step_u8,       kR4, 0, kR2, 1, 0},
    {kxrcvr_step_u8,       kR9, 0, kR2, 1, 0},
    {kxrcvr_step_u16be,    kR3, 0, kR2, 2, 0},
    {kxrcvr_step_u16be,    kR10, 0, kR2, 2, 0},
    {p9_zero,              kR9, 0, 0, 0, 1},
    {p9_header_sum,        0, 0, 0, 0, 1},
    {kxrcvr_step_copy_max, kxrcvr_reg(kR3), 0, kP9BodyMax, 0, 0},
    {kxrcvr_step_u8,       kR11, 0, kR6, 1, 0},
    {kxrcvr_step_u8,       kR12, 0, kR6, 1, 0},
    {p9_zero,              kR11, 0, 0, 0, 1},
    {p9_xor,               0, 0, 0, 0, 1},
    {kxrcvr_step_done,     0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 10 -----------------------------------------------------------------
// AD BB, id (R4), a byte (R5), a chain of blocks (lead byte, length n, n - 2
// bytes) ended by a lead byte 255, and two closing bytes. Each block carries
// an XOR check point at the second byte behind its length byte.

constexpr int64_t kP10MaxBlocks = 255;
constexpr int64_t kP10Margin = 4;

// R6 blocks so far; R9 the frame offset of the last check point.
int64_t p10_lead(KXRCVR_CTX* ctx) {
    uint8_t b = 0;
    const int64_t r = kxrcvr_take(ctx, &b);
    if (r <= 0) return r;
    if (b == 255) return 2;  // end of the chain
    if (ctx->reg[kR6] >= kP10MaxBlocks) return KXRCVR_FAIL_RANGE;
    kxrcvr_store(ctx, kR10 + ctx->reg[kR6], b);
    ++ctx->reg[kR6];
    return 1;
}

uint32_t xor_range(const KXRCVR_CTX* ctx, int64_t from, int64_t to) {
    uint32_t x = 0;
    KXRCVR_XorBytes(&x, ctx->frame + from, to - from);
    return x;
}

// Length byte n, then n - 2 bytes; back to the lead step.
int64_t p10_block(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) {
        uint8_t n = 0;
        const int64_t r = kxrcvr_take(ctx, &n);
        if (r <= 0) return r;
        if (n < 4) return KXRCVR_FAIL_RANGE;
        if (ctx->frame_len + (n - 2) > KXRCVR_FRAME_BUF - kP10Margin) return KXRCVR_FAIL_BUFFER;
        ctx->target = n - 2;
        ctx->spare = ctx->frame_len + 1;  // the second byte behind the length byte
        ctx->step_bytes = 1;
    }
    while (ctx->step_bytes - 1 < ctx->target) {
        uint8_t b = 0;
        const int64_t r = kxrcvr_take(ctx, &b);
        if (r <= 0) return r;
        ++ctx->step_bytes;
        if (ctx->frame_len - 1 == ctx->spare) {
            if (xor_range(ctx, ctx->reg[kR9], ctx->spare + 1) != 0) return KXRCVR_FAIL_CHECK;
            ctx->reg[kR9] = ctx->spare;
        }
    }
    return KXRCVR_STEP_BACK + 1;
}

int64_t p10_start(KXRCVR_CTX* ctx) {
    const int64_t r = kxrcvr_step_sync(ctx);
    if (r > 0) ctx->reg[kR9] = 0;
    return r;
}

int64_t p10_check(KXRCVR_CTX* ctx) {
    if (xor_range(ctx, ctx->reg[kR9], ctx->frame_len) != 0) return KXRCVR_FAIL_CHECK;
    ctx->reg[kR5] = ctx->reg[kR5] + ctx->reg[kR6] * 256 + ctx->reg[kR7] * 65536;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP10Steps[] = {
    {p10_start,          0xADBB, 2, kR6, 0, 0},
    {kxrcvr_step_u8,     kR4, 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR5, 0, 0, 0, 0},
    {p10_lead,           0, 0, 0, 0, 0},
    {p10_block,          0, 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR7, 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR0, 0, 0, 0, 0},
    {p10_check,          0, 0, 0, 0, 1},
    {kxrcvr_step_done,   0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 13 -----------------------------------------------------------------
// FA FF or FA 01 (R5), id (R4), a length byte (255: a 16-bit length
// follows), the body and a check byte that brings the 8-bit sum to 0.

constexpr int64_t kP13BodyMax = 2048;

int64_t p13_sync(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) ctx->acc = 0;
    while (ctx->in < ctx->in_end) {
        const uint8_t b = *ctx->in++;
        if (ctx->acc == 0xFA && (b == 0xFF || b == 0x01)) {
            const uint8_t sync[2] = {0xFA, b};
            kxrcvr_frame_start(ctx, sync, 2);
            ctx->reg[kR5] = b;
            return 1;
        }
        ctx->acc = b;
        ctx->step_bytes = 1;
    }
    return 0;
}

// A length byte of 255 is followed by the 16-bit big-endian length.
int64_t p13_long_length(KXRCVR_CTX* ctx) {
    if (ctx->reg[kR3] != 255) return 1;
    return kxrcvr_step_u16be(ctx);
}

int64_t p13_limit(KXRCVR_CTX* ctx) { return ctx->reg[kR3] > kP13BodyMax ? KXRCVR_FAIL_LONG : 1; }

int64_t p13_check(KXRCVR_CTX* ctx) {
    return (sum_bytes(ctx->frame + 1, ctx->frame_len - 1) & 0xFF) == 0 ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP13Steps[] = {
    {p13_sync,           0, 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR4, 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR3, 0, 0, 0, 0},
    {p13_long_length,    kR3, 0, 0, 0, 0},
    {p13_limit,          0, 0, 0, 0, 1},
    {kxrcvr_step_copy,   kxrcvr_reg(kR3), 0, 0, 0, 0},
    {kxrcvr_step_u8,     kR8, 0, 0, 0, 0},
    {p13_check,          0, 0, 0, 0, 1},
    {kxrcvr_step_done,   0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 16 -----------------------------------------------------------------
// The id byte fixes the frame length; the frame ends in a CRC-32 over the
// frame zero-padded to a multiple of 4. After a good frame the next one
// follows at once or behind CR LF.

void start_p16_in_sync(KXRCVR_CTX* ctx);

struct P16Lengths {
    uint8_t len[256] = {};
    constexpr P16Lengths() {
        // clang-format off
        const uint8_t ids[][2] = {
            {0xAF, 63}, {0xA7, 59}, {0xB1, 20}, {0xB3, 20}, {0xB5, 20}, {0xB7, 20}, {0xBC, 26},
            {0xBD, 26}, {0xD1, 40}, {0xD2, 40}, {0xBE, 21}, {0xBF, 21}, {0x90, 18}, {0x91, 28},
            {0x92, 28}, {0x93, 38}, {0x94, 25}, {0xA5, 42}, {0xA6, 42}, {0x98, 22}, {0x99, 32},
            {0x9A, 32}, {0x9B, 42}, {0x9C, 29}, {0xAD, 46}, {0xAE, 46},
        };
        // clang-format on
        for (const auto& e : ids) len[e[0]] = e[1];
    }
};
constexpr P16Lengths kP16Lengths;
constexpr int64_t kP16BodyMax = 256;

void p16_frame_start(KXRCVR_CTX* ctx, uint8_t id) {
    kxrcvr_frame_start(ctx, &id, 1);
    ctx->reg[kR4] = id;
    ctx->reg[kR3] = kP16Lengths.len[id];
}

int64_t p16_sync(KXRCVR_CTX* ctx) {
    while (ctx->in < ctx->in_end) {
        const uint8_t b = *ctx->in++;
        if (kP16Lengths.len[b]) {
            p16_frame_start(ctx, b);
            return 1;
        }
    }
    return 0;
}

// In sync: [CR LF] id byte and the whole frame. step_bytes: 1 after CR, 2
// after LF, 3 inside the frame.
int64_t p16_sync_in(KXRCVR_CTX* ctx) {
    while (ctx->in < ctx->in_end) {
        if (ctx->step_bytes == 3) {
            const int64_t k = std::min<int64_t>(ctx->reg[kR3] - ctx->frame_len, ctx->in_end - ctx->in);
            std::memcpy(ctx->frame + ctx->frame_len, ctx->in, static_cast<size_t>(k));
            ctx->frame_len += k;
            ctx->in += k;
            if (ctx->frame_len < ctx->reg[kR3]) return 0;
            ctx->resync = ctx->in;  // a frame that fails its check is skipped whole
            return 1;
        }
        const uint8_t b = *ctx->in++;
        if (ctx->step_bytes == 0 && b == '\r') {
            ctx->resync = ctx->in;
            ctx->step_bytes = 1;
        } else if (ctx->step_bytes == 1) {
            if (b != '\n') return KXRCVR_FAIL_BYTE;
            ctx->step_bytes = 2;
        } else {
            if (!kP16Lengths.len[b]) return KXRCVR_FAIL_BYTE;
            const uint8_t* behind_cr = ctx->resync;
            const bool after_crlf = ctx->step_bytes == 2;
            p16_frame_start(ctx, b);
            if (after_crlf) ctx->resync = behind_cr;  // the frame start is its CR
            ctx->step_bytes = 3;
        }
    }
    return 0;
}

int64_t p16_check(KXRCVR_CTX* ctx) {
    const int64_t n = ctx->frame_len;
    if (n < 4) return KXRCVR_FAIL_RANGE;
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    uint32_t crc = 0xFFFFFFFFu;
    KXRCVR_CrcUpdate(&crc, ctx->frame, n - 4, 1, 1);
    KXRCVR_CrcUpdate(&crc, zeros, (4 - n % 4) % 4, 1, 1);
    KXRCVR_CrcUpdate(&crc, ctx->frame + n - 4, 4, 1, 1);
    return crc == 0 ? 1 : KXRCVR_FAIL_CHECK;
}

int64_t p16_to_in_sync(KXRCVR_CTX* ctx) {
    ctx->reset = start_p16_in_sync;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP16Steps[] = {
    {p16_sync,             0, 0, 0, 0, 0},
    {kxrcvr_step_copy_max, kxrcvr_reg(kR3), 1, kP16BodyMax, 0, 0},
    {p16_check,            0, 0, 0, 0, 1},
    {p16_to_in_sync,       0, 0, 0, 0, 1},
    {kxrcvr_step_done,     0, 0, 0, 0, 1},
};
const KXRCVR_STEP kP16InSyncSteps[] = {
    {p16_sync_in,          0, 0, 0, 0, 0},
    {p16_check,            0, 0, 0, 0, 1},
    {p16_to_in_sync,       0, 0, 0, 0, 1},
    {kxrcvr_step_done,     0, 0, 0, 0, 1},
};
// clang-format on

void start_p16_in_sync(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 16 * 256 + 1, kP16InSyncSteps, kxrcvr_count(kP16InSyncSteps), kxrcvr_start_p16);
}

// Protocol 17 -----------------------------------------------------------------
// 0C FC and 11 bytes; the 8-bit sum of all 13 is 0.

int64_t p17_check(KXRCVR_CTX* ctx) {
    if ((sum_bytes(ctx->frame, ctx->frame_len) & 0xFF) != 0) return KXRCVR_FAIL_CHECK;
    ctx->reg[kR4] = 0x0CFC;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP17Steps[] = {
    {kxrcvr_step_sync,   0x0CFC, 2, 0, 0, 0},
    {kxrcvr_step_copy,   11, 0, 0, 0, 0},
    {p17_check,          0, 0, 0, 0, 1},
    {kxrcvr_step_done,   0, 0, 0, 0, 1},
};
// clang-format on

// Protocol 18 -----------------------------------------------------------------
// FE FF, type (R4), body length (R3), 6 bytes, a 16-bit field, the body, a
// CRC-32 and one last byte. Writes its sync, check and frame lines.

constexpr int64_t kP18BodyMax = 2000;

// Frames of this protocol completed in the process; inputs run on several
// threads.
std::atomic<long> g_p18_frames{0};

int64_t p18_sync(KXRCVR_CTX* ctx) {
    const int64_t r = kxrcvr_step_sync(ctx);
    if (r > 0) {
        std::puts("found QuorvelUplink sync");
        std::fflush(stdout);
    }
    return r;
}

int64_t p18_check(KXRCVR_CTX* ctx) {
    const int64_t n = ctx->frame_len;
    if (n < 5) return KXRCVR_FAIL_RANGE;
    uint32_t crc = 0xFFFFFFFFu;
    KXRCVR_CrcUpdate(&crc, ctx->frame, n - 5, 1, 0);
    if (~crc != static_cast<uint32_t>(ctx->reg[kR8])) {
        std::puts("QUORVELUP: CRC wrong");
        return KXRCVR_FAIL_CHECK;
    }
    return 1;
}

int64_t p18_done(KXRCVR_CTX* ctx) {
    const long count = g_p18_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    std::printf("%04ld, got quorvel msg body typ=%04X, len=%i\n", count, static_cast<unsigned>(ctx->reg[kR4]),
                static_cast<int>(ctx->reg[kR3]));
    return 1;
}

// clang-format off
const KXRCVR_STEP kP18Steps[] = {
    {p18_sync,             0xFEFF, 2, 0, 0, 0},
    {kxrcvr_step_u8,       kR4, 0, 0, 0, 0},
    {kxrcvr_step_u16be,    kR3, 0, 0, 0, 0},
    {kxrcvr_step_copy,     6, 0, 0, 0, 0},
    {kxrcvr_step_u16be,    kR6, 0, 0, 0, 0},
    {kxrcvr_step_copy_max, kxrcvr_reg(kR3), 0, kP18BodyMax, 0, 0},
    {kxrcvr_step_u32le,    kR8, 0, 0, 0, 0},
    {kxrcvr_step_u8,       kR0, 0, 0, 0, 0},
    {p18_check,            0, 0, 0, 0, 1},
    {p18_done,             0, 0, 0, 0, 1},
};
// clang-format on

}  // namespace

void kxrcvr_start_p1(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 1 * 256, kP1Steps, kxrcvr_count(kP1Steps), kxrcvr_start_p1); }
void kxrcvr_start_p3(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 3 * 256, kP3Steps, kxrcvr_count(kP3Steps), kxrcvr_start_p3); }
void kxrcvr_start_p4(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 4 * 256, kP4Steps, kxrcvr_count(kP4Steps), kxrcvr_start_p4); }
void kxrcvr_start_p9(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 9 * 256, kP9Steps, kxrcvr_count(kP9Steps), kxrcvr_start_p9); }
void kxrcvr_start_p10(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 10 * 256, kP10Steps, kxrcvr_count(kP10Steps), kxrcvr_start_p10);
}
void kxrcvr_start_p13(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 13 * 256, kP13Steps, kxrcvr_count(kP13Steps), kxrcvr_start_p13);
}
void kxrcvr_start_p16(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 16 * 256, kP16Steps, kxrcvr_count(kP16Steps), kxrcvr_start_p16);
}
void kxrcvr_start_p17(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 17 * 256, kP17Steps, kxrcvr_count(kP17Steps), kxrcvr_start_p17);
}
void kxrcvr_start_p18(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 18 * 256, kP18Steps, kxrcvr_count(kP18Steps), kxrcvr_start_p18);
}
