// RTCM 3 as a protocol machine (protocol 14): sync on 0xD3, the 16-bit
// header with the 10-bit payload length, the payload, the CRC, and the
// check that derives the message number and sub-id.
#include <cstdio>
#include <cstring>

#include "rcvr_machine.h"

namespace {

constexpr uint8_t kPreamble = 0xD3;
constexpr int64_t kMaxPayload = 1024;
constexpr int64_t kHeaderLen = 3;  // preamble, reserved bits and length
constexpr int64_t kCrcLen = 3;

// Registers of an RTCM 3 frame besides the message number and sub-id.
enum : int {
    kRegLength = KXRCVR_REG_LENGTH,  // payload length N
    kRegReserved = 9,                // the 6 reserved bits of the header
    kRegSubType = 10,                // 4 bits behind the message number (4090 sub-type)
    kRegByte2 = 11,                  // payload byte 2
    kRegByte3 = 12,                  // payload byte 3
};

int64_t rtcm3_sync(KXRCVR_CTX* ctx) {
    const void* p = std::memchr(ctx->in, kPreamble, static_cast<size_t>(ctx->in_end - ctx->in));
    if (!p) {
        ctx->in = ctx->in_end;
        return 0;
    }
    ctx->in = static_cast<const uint8_t*>(p) + 1;
    kxrcvr_frame_start(ctx, &kPreamble, 1);
    return 1;
}

// Reserved bits and payload length to their registers; a length of 0 skips
// the copy.
int64_t rtcm3_header(KXRCVR_CTX* ctx) {
    while (ctx->step_bytes < 2) {
        if (ctx->in >= ctx->in_end) return 0;
        const uint8_t b = *ctx->in++;
        if (!kxrcvr_put_byte(ctx, b)) return KXRCVR_FAIL_BUFFER;
        ctx->acc = ctx->step_bytes == 0 ? b : ((ctx->acc << 8) | b);
        ++ctx->step_bytes;
    }
    ctx->reg[kRegLength] = static_cast<int64_t>(ctx->acc & 0x3FF);
    ctx->reg[kRegReserved] = static_cast<int64_t>((ctx->acc >> 10) & 0x3F);
    return ctx->reg[kRegLength] == 0 ? 2 : 1;
}

int64_t rtcm3_check(KXRCVR_CTX* ctx) {
    int64_t* reg = ctx->reg;
    if (ctx->frame_len != kHeaderLen + reg[kRegLength] + kCrcLen) return KXRCVR_FAIL_RANGE;
    if (KXRCVR_Crc24q(ctx->frame, ctx->frame_len) != 0) return KXRCVR_FAIL_CHECK;
    const int64_t n = reg[kRegLength];
    const uint8_t* p = ctx->frame + kHeaderLen;
    reg[KXRCVR_REG_MSG_NO] = n >= 2 ? p[0] * 16 + (p[1] >> 4) : 0;
    reg[kRegSubType] = n >= 2 ? (p[1] & 0x0F) : 0;
    reg[kRegByte2] = n >= 3 ? p[2] : 0;
    reg[kRegByte3] = n >= 4 ? p[3] : 0;
    reg[KXRCVR_REG_SUB_ID] =
        reg[kRegSubType] + reg[kRegByte2] * 256 + reg[kRegByte3] * 65536 + reg[kRegReserved] * 16777216;
    return 1;
}

const KXRCVR_STEP kRtcm3Steps[] = {
    {rtcm3_sync, 0, 0, 0, 0, 0},
    {rtcm3_header, 0, 0, 0, 0, 0},
    {kxrcvr_step_copy, kxrcvr_reg(kRegLength), 0, kMaxPayload, 0, 0},  // payload: N bytes
    {kxrcvr_step_copy, kCrcLen, 0, 0, 0, 0},                           // CRC
    {rtcm3_check, 0, 0, 0, 0, 1},
};

// Message number inside a TESK container: 2 bits v (ids 1..3), then 3 bits w
// (ids 4..10), then 4 bits (ids 11..26).
int tesk_message_number(int p2, int p3) {
    const int v = p2 >> 6;
    if (v < 3) return v + 1;
    const int w = (p2 >> 3) & 7;
    if (w < 7) return w + 4;
    return ((p2 & 7) * 2 + (p3 >> 7)) + 11;
}

}  // namespace

void kxrcvr_start_rtcm3(KXRCVR_CTX* ctx) {
    ctx->proto_word = KXRCVR_WORD_RTCM3;
    ctx->table = kRtcm3Steps;
    ctx->step_count = static_cast<int64_t>(sizeof kRtcm3Steps / sizeof kRtcm3Steps[0]);
    ctx->cur_step = kRtcm3Steps;
    ctx->reset = kxrcvr_start_rtcm3;
    ctx->restart = 1;
    ctx->step_idx = 0;
}

int kxrcvr_format_rtcm3(const KXRCVR_CTX* ctx, char* buf, int size) {
    if (!buf || size < 12) {
        if (buf && size > 0) buf[0] = '\0';
        return -2;
    }
    buf[0] = '\0';
    if (!ctx) return -3;
    const int64_t msg = ctx->reg[KXRCVR_REG_MSG_NO];
    if (msg < 0 || msg > 9999) return -1;
    const int sub = static_cast<int>(ctx->reg[kRegSubType] & 0x0F);
    const int p2 = static_cast<int>(ctx->reg[kRegByte2] & 0xFF);
    const int p3 = static_cast<int>(ctx->reg[kRegByte3] & 0xFF);
    if (msg != 4090)
        std::snprintf(buf, static_cast<size_t>(size), "%d", static_cast<int>(msg));
    else if (sub == 7)
        std::snprintf(buf, static_cast<size_t>(size), "4090.%d.%d", sub, tesk_message_number(p2, p3));
    else if (sub == 15)
        std::snprintf(buf, static_cast<size_t>(size), "4090.XXX");
    else
        std::snprintf(buf, static_cast<size_t>(size), "4090.%d.%d", sub, p2);
    return 0;
}
