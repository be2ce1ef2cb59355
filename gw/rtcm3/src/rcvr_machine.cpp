// The step interpreter of rcvr_in, its generic step kinds and the checksum
// helpers. Every byte a step takes goes into the context's frame buffer;
// appends are bounded by the buffer, whatever a protocol's length rule says.
#include "rcvr_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gnss_base/gnss_crc.h"

namespace {

// The op3/op4 addition that follows a field.
void add_after_field(KXRCVR_CTX* ctx) {
    // When op3 is 0 nothing is added. Otherwise op3 names the register that grows by op4. Protocol
    // 1 uses op3 = 6 and op4 = the field's size, so R6 counts the header bytes read: 3 after the
    // sync, then 4 after a u8 field.
    const KXRCVR_STEP* st = ctx->cur_step;
    if (st->op3 == 0) return;
    const int64_t r = (st->op3 >= -63 && st->op3 <= -1) ? ctx->reg[-st->op3] : st->op3;
    // A target register outside 0..63 is skipped without an error.
    if (r < 0 || r >= KXRCVR_NREG) return;
    ctx->reg[r] += kxrcvr_operand(ctx, st->op4);
}

// Takes the bytes of an n-byte integer field, across blocks through the
// accumulator. Returns 1 with *value set when complete, 0 out of input,
// -7 when the frame buffer is full.
int64_t take_int(KXRCVR_CTX* ctx, int n, bool little_endian, uint64_t* value) {
    // Resumes at step_bytes, so a field split across two blocks completes on the next run without
    // taking its first bytes again.
    while (ctx->step_bytes < n) {
        if (ctx->in >= ctx->in_end) return 0;
        const uint8_t b = *ctx->in++;
        if (!kxrcvr_put_byte(ctx, b)) return KXRCVR_FAIL_BUFFER;
        // The accumulator is cleared only at the field's first byte, so a partial value survives a
        // break in the input. For example, bytes 34 12 read as little-endian, or 12 34 read as
        // big-endian, both give 0x1234.
        if (ctx->step_bytes == 0) ctx->acc = 0;
        if (little_endian)
            ctx->acc |= static_cast<uint64_t>(b) << (8 * ctx->step_bytes);
        else
            ctx->acc = (ctx->acc << 8) | b;
        ++ctx->step_bytes;
    }
    *value = ctx->acc;
    return 1;
}

int64_t int_step(KXRCVR_CTX* ctx, int n, bool little_endian, bool sign8) {
    uint64_t v = 0;
    const int64_t r = take_int(ctx, n, little_endian, &v);
    if (r <= 0) return r;
    const KXRCVR_STEP* st = ctx->cur_step;
    // sign8 matters only for one-byte fields: 0xFF becomes -1 rather than 255.
    const int64_t value = sign8 ? static_cast<int64_t>(static_cast<int8_t>(v)) : static_cast<int64_t>(v);
    // The destination register is op1 + op2, each resolved as an operand. kxrcvr_store drops an
    // index outside 0..63.
    kxrcvr_store(ctx, kxrcvr_operand(ctx, st->op1) + kxrcvr_operand(ctx, st->op2), value);
    add_after_field(ctx);
    return 1;
}

// Lower-case digits count only when lower_too is set.
int hex_value(uint8_t c, bool lower_too) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (lower_too && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int64_t hex_check(KXRCVR_CTX* ctx, bool relaxed) {
    bool done = false;
    while (!done && ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        if (!kxrcvr_put_byte(ctx, c)) return KXRCVR_FAIL_BUFFER;
        // k is the position within the step: 0 and 1 are hex digits, 2 must be CR (or LF in
        // relaxed mode), and 3 must be LF. For example, "4F\r\n" gives 0x4F = 79, and relaxed
        // "4f\n" ends after three bytes.
        const int64_t k = ctx->step_bytes++;
        if (k < 2) {
            const int v = hex_value(c, relaxed);
            if (v < 0) return KXRCVR_FAIL_BYTE;
            ctx->acc = (k == 0 ? 0 : ctx->acc * 16) + static_cast<uint64_t>(v);
        } else if (k == 2) {
            if (relaxed && c == '\n')
                done = true;
            else if (c != '\r')
                return KXRCVR_FAIL_BYTE;
        } else {
            if (c != '\n') return KXRCVR_FAIL_BYTE;
            done = true;
        }
    }
    if (!done) return 0;
    // op1 is used as a register index directly, not as an operand, and no op3/op4 addition
    // follows.
    kxrcvr_store(ctx, ctx->cur_step->op1, static_cast<int64_t>(ctx->acc));
    return 1;
}

int64_t fixed_bytes(KXRCVR_CTX* ctx, const uint8_t* want, int n) {
    while (ctx->step_bytes < n) {
        if (ctx->in >= ctx->in_end) return 0;
        const uint8_t c = *ctx->in++;
        if (!kxrcvr_put_byte(ctx, c)) return KXRCVR_FAIL_BUFFER;
        // The byte is compared before step_bytes moves, so want is indexed by the byte's position
        // in the pattern.
        if (c != want[ctx->step_bytes]) return KXRCVR_FAIL_BYTE;
        ++ctx->step_bytes;
    }
    add_after_field(ctx);
    return 1;
}

// Copies the rest of a counted field (ctx->target bytes) into the frame.
int64_t copy_target(KXRCVR_CTX* ctx) {
    // Takes whatever is available up to the remaining count, so a long field may span many blocks.
    const int64_t k = std::min<int64_t>(ctx->target - ctx->step_bytes, ctx->in_end - ctx->in);
    // Fails before copying anything when the chunk would overflow the buffer, so a partial copy
    // never happens.
    if (ctx->frame_len + k > KXRCVR_FRAME_BUF) return KXRCVR_FAIL_BUFFER;
    std::memcpy(ctx->frame + ctx->frame_len, ctx->in, static_cast<size_t>(k));
    ctx->frame_len += k;
    ctx->in += k;
    ctx->step_bytes += k;
    return ctx->step_bytes >= ctx->target ? 1 : 0;
}

}  // namespace

void kxrcvr_ctx_init(KXRCVR_CTX* ctx, KXRCVR_START_FN start) {
    // Everything but the frame buffer, which a frame start overwrites.
    std::memset(ctx, 0, offsetof(KXRCVR_CTX, frame));
    start(ctx);
}

void kxrcvr_frame_start(KXRCVR_CTX* ctx, const uint8_t* sync, int n) {
    ctx->frame_len = 0;
    // Copies at most the buffer size. resync records the cursor, which callers have already moved
    // past the sync bytes.
    for (int i = 0; i < n && i < KXRCVR_FRAME_BUF; ++i) ctx->frame[ctx->frame_len++] = sync[i];
    ctx->resync = ctx->in;
}

int64_t kxrcvr_run(KXRCVR_CTX* ctx, const uint8_t* block, int64_t count, int64_t* resync_off) {
    // Cleared on each run, so *resync_off only ever refers to a frame start inside this block.
    ctx->resync = nullptr;
    ctx->in = block;
    ctx->in_end = block + (count > 0 ? count : 0);
    // A table finished by the previous run (or a jump beyond its end) is restarted through the
    // reset op before any byte is taken.
    if (ctx->step_idx >= ctx->step_count || ctx->step_idx < 0) ctx->reset(ctx);  // a finished context
    if (ctx->restart) {
        ctx->restart = 0;
        ctx->step_bytes = 0;
    }
    int64_t result = 0;
    for (;;) {
        const KXRCVR_STEP* st = ctx->table + ctx->step_idx;
        ctx->cur_step = st;
        // A step without end_flag needs input. Check steps carry end_flag, so a frame whose last
        // byte ends the block still completes in this run.
        if (ctx->in >= ctx->in_end && !st->end_flag) break;
        const int64_t r = st->op(ctx);
        if (r < 0) {
            // The reset op can be one a step has swapped in, for example protocol 3's in-sync
            // table, so a failure restarts that table rather than the first one.
            ctx->reset(ctx);
            result = r;
            break;
        }
        if (r == 0) break;  // out of input; the step keeps its partial state
        // A result above 10000 moves back. p10_block returns 10001 to go back one step to the
        // lead-byte step. The index is clamped at 0.
        if (r > KXRCVR_STEP_BACK)
            ctx->step_idx = std::max<int64_t>(0, ctx->step_idx - (r - KXRCVR_STEP_BACK));
        else
            ctx->step_idx += r;
        ctx->step_bytes = 0;
        if (ctx->step_idx >= ctx->step_count) {
            // At least 1, so a frame completed only by end_flag steps on an empty block still
            // reports completion.
            result = std::max<int64_t>(1, ctx->in - block);
            break;
        }
    }
    *resync_off = ctx->resync ? ctx->resync - block : -1;
    return result;
}

int64_t kxrcvr_step_u8(KXRCVR_CTX* ctx) { return int_step(ctx, 1, true, false); }
int64_t kxrcvr_step_s8(KXRCVR_CTX* ctx) { return int_step(ctx, 1, true, true); }
int64_t kxrcvr_step_u16le(KXRCVR_CTX* ctx) { return int_step(ctx, 2, true, false); }
int64_t kxrcvr_step_u16be(KXRCVR_CTX* ctx) { return int_step(ctx, 2, false, false); }
int64_t kxrcvr_step_u32le(KXRCVR_CTX* ctx) { return int_step(ctx, 4, true, false); }

int64_t kxrcvr_step_copy(KXRCVR_CTX* ctx) {
    const KXRCVR_STEP* st = ctx->cur_step;
    if (ctx->step_bytes == 0) {
        // The count is op1 - op2. A positive op3 (or the register named by a negative op3) caps
        // it. For example, protocol 17 copies a constant 11 bytes, and protocol 13 copies R3
        // bytes.
        int64_t n = kxrcvr_operand(ctx, st->op1) - kxrcvr_operand(ctx, st->op2);
        if (st->op3 >= -63 && st->op3 <= -1)
            n = std::min(n, ctx->reg[-st->op3]);
        else if (st->op3 > 0)
            n = std::min(n, st->op3);
        // A count below 1 completes the step at once without taking bytes.
        if (n < 1) return 1;
        ctx->target = n;
    }
    return copy_target(ctx);
}

int64_t kxrcvr_step_text_fields(KXRCVR_CTX* ctx) {
    const KXRCVR_STEP* st = ctx->cur_step;
    // line_count counts the separators seen in this step.
    if (ctx->step_bytes == 0) ctx->line_count = 0;
    while (ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        if (!kxrcvr_put_byte(ctx, c)) return KXRCVR_FAIL_BUFFER;
        // The step must open on a ',' or '*'; any other first byte fails the frame.
        if (ctx->step_bytes++ == 0 && c != ',' && c != '*') {
            std::puts("DBG: NMEA ERROR expecting separator !");
            return KXRCVR_FAIL_BYTE;
        }
        if (c == ',' || c == '*') {
            ++ctx->line_count;
            // Each separator writes the running count into R(op1) and -1 into R(op1 + count) while
            // that index is below 64.
            if (st->op1 > 0) {
                kxrcvr_store(ctx, st->op1, ctx->line_count);
                if (st->op1 + ctx->line_count < KXRCVR_NREG) kxrcvr_store(ctx, st->op1 + ctx->line_count, -1);
            }
            if (c == '*') return 1;
        }
        // A positive op3 limits how many bytes the step may take.
        if (st->op3 > 0 && ctx->step_bytes >= st->op3) return KXRCVR_FAIL_BYTE;
    }
    return 0;
}

void kxrcvr_begin(KXRCVR_CTX* ctx, int64_t word, const KXRCVR_STEP* table, int64_t count, KXRCVR_START_FN reset) {
    ctx->proto_word = word;
    ctx->table = table;
    ctx->step_count = count;
    ctx->cur_step = table;
    ctx->reset = reset;
    // Registers and the frame buffer are left as they are. Only the step position is rewound, with
    // restart making the next run clear step_bytes.
    ctx->restart = 1;
    ctx->step_idx = 0;
}

int64_t kxrcvr_step_sync(KXRCVR_CTX* ctx) {
    const KXRCVR_STEP* st = ctx->cur_step;
    // op2 is clamped to 1..8 bytes.
    const int n = static_cast<int>(std::clamp<int64_t>(st->op2, 1, 8));
    // For n = 2 the mask is 0xFFFF, and for protocol 1 (n = 3) it is 0xFFFFFF around the pattern
    // 0xAA4412.
    const uint64_t mask = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    const uint64_t want = static_cast<uint64_t>(st->op1) & mask;
    if (ctx->step_bytes == 0) ctx->acc = 0;
    uint64_t w = ctx->acc;
    int64_t seen = ctx->step_bytes;
    const uint8_t* p = ctx->in;
    while (p < ctx->in_end) {
        w = (w << 8) | *p++;
        // No match is possible until n bytes have been seen, so a short prefix cannot sync.
        if (++seen >= n && (w & mask) == want) {
            ctx->in = p;
            uint8_t sync[8];
            // Rebuilds the pattern first byte highest: 0xAA4412 becomes AA 44 12.
            for (int i = 0; i < n; ++i) sync[i] = static_cast<uint8_t>(want >> (8 * (n - 1 - i)));
            kxrcvr_frame_start(ctx, sync, n);
            if (st->op3 > 0) kxrcvr_store(ctx, st->op3, st->op4);
            return 1;
        }
    }
    ctx->in = p;
    ctx->acc = w;
    // The window and count are kept so a pattern split across blocks is still found. The count is
    // capped at 8, the width of the accumulator.
    ctx->step_bytes = std::min<int64_t>(seen, 8);
    return 0;
}

int64_t kxrcvr_step_copy_max(KXRCVR_CTX* ctx) {
    const KXRCVR_STEP* st = ctx->cur_step;
    if (ctx->step_bytes == 0) {
        const int64_t n = kxrcvr_operand(ctx, st->op1) - kxrcvr_operand(ctx, st->op2);
        // Nothing is copied on failure. A negative op4 is returned as the failure code; otherwise
        // -2. Protocol 4 takes the length minus 5, and more than 2000 fails.
        if (n < 0 || n > st->op3) return st->op4 < 0 ? st->op4 : KXRCVR_FAIL_RANGE;
        if (n == 0) return 1;
        ctx->target = n;
    }
    return copy_target(ctx);
}

int64_t kxrcvr_step_done(KXRCVR_CTX*) { return 1; }

int64_t kxrcvr_chars_value(const uint8_t* chars, int n) {
    int64_t v = 0;
    // For example, {'A', 'B'} gives 0x4142.
    for (int i = 0; i < n; ++i) v = (v << 8) | chars[i];
    return v;
}

int kxrcvr_format_chars(const KXRCVR_CTX* ctx, char* buf, int size, int n, char lo, char hi) {
    // The buffer needs room for n characters and the terminator.
    if (!buf || size < n + 1) {
        if (buf && size > 0) buf[0] = '\0';
        return -2;
    }
    buf[0] = '\0';
    if (!ctx) return -3;
    const int64_t v = ctx->reg[KXRCVR_REG_MSG_NO];
    // The message number must fit in n bytes.
    if (v < 0 || v >= (int64_t{1} << (8 * n))) return -1;
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF);
        // One character outside [lo, hi] leaves an empty string.
        if (c < lo || c > hi) {
            buf[0] = '\0';
            return -1;
        }
        buf[i] = c;
    }
    buf[n] = '\0';
    return 0;
}

int64_t kxrcvr_step_hex_strict(KXRCVR_CTX* ctx) { return hex_check(ctx, false); }
int64_t kxrcvr_step_hex_relaxed(KXRCVR_CTX* ctx) { return hex_check(ctx, true); }

int64_t kxrcvr_step_line_end(KXRCVR_CTX* ctx) {
    static const uint8_t crlf[2] = {'\r', '\n'};
    return fixed_bytes(ctx, crlf, 2);
}

int64_t kxrcvr_step_end_byte(KXRCVR_CTX* ctx) {
    static const uint8_t etx[1] = {0x03};
    return fixed_bytes(ctx, etx, 1);
}

// Checksum helpers --------------------------------------------------------

namespace {

struct CrcTables {
    uint32_t row[2][256];
    CrcTables() {
        // Row 0 is the reflected CRC-CCITT table and row 1 the reflected CRC-32 table.
        const uint32_t poly[2] = {0x8408u, 0xEDB88320u};
        for (int t = 0; t < 2; ++t) {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                // Bits are shifted out least significant first, the reflected form.
                for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ poly[t] : c >> 1;
                row[t][i] = c;
            }
        }
    }
};

const CrcTables& crc_tables() {
    static const CrcTables tables;  // built once, thread-safe
    return tables;
}

uint8_t reverse_bits(uint8_t b) {
    // Swaps the nibbles, then the bit pairs, then adjacent bits, so 0x01 becomes 0x80.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

}  // namespace

int KXRCVR_CrcUpdate(uint32_t* crc, const uint8_t* bytes, int64_t count, int row, int bit_reverse) {
    // Only rows 0 and 1 exist.
    if (!crc || (!bytes && count > 0) || row < 0 || row > 1) return -1;
    const uint32_t* table = crc_tables().row[row];
    uint32_t c = *crc;
    for (int64_t i = 0; i < count; ++i) {
        // With bit_reverse, each byte is mirrored before the reflected update, as protocol 16's
        // check uses it.
        const uint8_t b = bit_reverse ? reverse_bits(bytes[i]) : bytes[i];
        // There is no initial value or final XOR here. Protocol 1 starts at 0 and expects 0 over
        // the frame including its CRC.
        c = (c >> 8) ^ table[(c ^ b) & 0xFFu];
    }
    *crc = c;
    return 0;
}

int KXRCVR_SumBytes(uint32_t* sum, const uint8_t* bytes, int64_t count) {
    if (!sum || (!bytes && count > 0)) return -1;
    uint32_t s = *sum;
    // The sum wraps modulo 2^32, and callers mask what they need.
    for (int64_t i = 0; i < count; ++i) s += bytes[i];
    *sum = s;
    return 0;
}

int KXRCVR_SumWords16(uint32_t* sum, const uint8_t* bytes, int64_t count) {
    if (!sum || (!bytes && count > 0)) return -1;
    // An odd count leaves *sum unchanged.
    if (count & 1) return -2;
    uint32_t s = *sum;
    // Words are big-endian: bytes 12 34 56 78 add 0x1234 + 0x5678 = 0x68AC.
    for (int64_t i = 0; i + 1 < count; i += 2) s += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    *sum = s & 0xFFFFu;
    return 0;
}

int KXRCVR_XorBytes(uint32_t* value, const uint8_t* bytes, int64_t count) {
    if (!value || (!bytes && count > 0)) return -1;
    // Only the low byte of the start value is kept.
    uint32_t x = *value & 0xFFu;
    for (int64_t i = 0; i < count; ++i) x ^= bytes[i];
    *value = x & 0xFFu;
    return 0;
}

uint32_t KXRCVR_Crc24q(const uint8_t* bytes, int64_t count) {
    // A null pointer or empty input gives 0.
    if (!bytes || count <= 0) return 0;
    // Only the low 24 bits are returned.
    return static_cast<uint32_t>(crc24q(bytes, static_cast<size_t>(count))) & 0xFFFFFFu;
}
