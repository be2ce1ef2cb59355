// Character-led receiver protocols of rcvr_in: the headed frames of 2 and 5,
// the sentences of 6, 7, 8, 11 and 15 (7 and 8 with binary messages behind a
// text header) and the escaped frames of 12.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "rcvr_machine.h"

namespace {

// Register aliases used throughout: R3 is the length that the copy steps read through
// kxrcvr_reg(kR3), R4 the message id and R5 the sub-id or talker. The step tables name them by
// index in op1.
constexpr int kR3 = KXRCVR_REG_LENGTH;
constexpr int kR4 = KXRCVR_REG_MSG_NO;
constexpr int kR5 = KXRCVR_REG_SUB_ID;
constexpr int kR8 = 8;    // received check value
constexpr int kR9 = 9;    // protocol-specific scratch
constexpr int kR10 = 10;  // protocol-specific scratch
constexpr int kR11 = 11;  // separators of a sentence

// Lowercase digits are rejected, so 'a' fails where 'A' passes. upper_hex_value gives a meaningful
// result only for bytes this accepts; 'C' gives 12.
bool is_upper_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int upper_hex_value(uint8_t c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
bool is_id_char(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
// Accepts bytes 0x30 to 0x7E, which keeps CR, LF and space out of a header; p2_sync_in relies on
// this to skip them between frames.
bool is_header_char(uint8_t c) { return c >= '0' && c <= '~'; }

// Byte i (0 = oldest) of the last n bytes held in a sync window.
uint8_t window_byte(uint64_t w, int n, int i) { return static_cast<uint8_t>(w >> (8 * (n - 1 - i))); }

// Takes three uppercase hexadecimal digits into R(op1).
int64_t step_hex3(KXRCVR_CTX* ctx) {
    // The step can resume: step_bytes and acc carry the digits taken so far when input runs out
    // mid-field, and a zero or failure from kxrcvr_take is passed straight back. For "0A5" the
    // value goes 0, then 0*16+10 = 10, then 10*16+5 = 165.
    while (ctx->step_bytes < 3) {
        uint8_t c = 0;
        const int64_t r = kxrcvr_take(ctx, &c);
        if (r <= 0) return r;
        if (!is_upper_hex(c)) return KXRCVR_FAIL_BYTE;
        // The first digit does not multiply acc, so a value that the previous step left in acc
        // cannot leak into the result.
        ctx->acc = (ctx->step_bytes == 0 ? 0 : ctx->acc * 16) + static_cast<uint64_t>(upper_hex_value(c));
        ++ctx->step_bytes;
    }
    // Every table here gives op1 = kR3, so the three digits become the frame length that
    // step_length_rule then checks.
    kxrcvr_store(ctx, ctx->cur_step->op1, static_cast<int64_t>(ctx->acc));
    return 1;
}

// A headed frame holds at least its last byte.
int64_t step_length_rule(KXRCVR_CTX* ctx) { return ctx->reg[kR3] >= 1 ? 1 : KXRCVR_FAIL_RANGE; }

// Rotates a byte left by two bits; 0x81 becomes 0x06.
uint8_t rotl2(uint8_t c) { return static_cast<uint8_t>((c << 2) | (c >> 6)); }

// Running check of the headed frames: before each byte the value is rotated, then the byte is
// XORed in, and one more rotation closes it. For the single byte 0x01, 0 rotated XOR 1 gives 1,
// and the final rotation gives 0x04.
uint8_t rotate_xor(const uint8_t* p, int64_t n) {
    uint8_t c = 0;
    for (int64_t i = 0; i < n; ++i) c = rotl2(c) ^ p[i];
    return rotl2(c);
}

// Check of the headed frames of 2 and 5; op1 set: the CRC ids are "rE",
// "rM" and "rV", else only "rM".
int64_t step_headed_check(KXRCVR_CTX* ctx) {
    const uint8_t* f = ctx->frame;
    const int64_t n = ctx->frame_len;
    const int64_t id = ctx->reg[kR4];
    // R4 holds the two id characters with the first in the high byte, the same packing these
    // constants use. Protocol 2 passes op1 = 1 and protocol 5 passes 0.
    const bool crc_id =
        id == ('r' << 8 | 'M') || (ctx->cur_step->op1 && (id == ('r' << 8 | 'E') || id == ('r' << 8 | 'V')));
    // CRC frames end in two check bytes. The CRC runs over everything before them, then over the
    // last byte and then the one before it, swapped, and a zero result means the stored value
    // matched.
    if (crc_id) {
        // Keeps n - 2 from going negative on a frame too short to hold the two check bytes.
        if (n < 2) return KXRCVR_FAIL_RANGE;
        uint32_t crc = 0;
        KXRCVR_CrcUpdate(&crc, f, n - 2, 0, 1);
        KXRCVR_CrcUpdate(&crc, f + n - 1, 1, 0, 1);
        KXRCVR_CrcUpdate(&crc, f + n - 2, 1, 0, 1);
        return crc == 0 ? 1 : KXRCVR_FAIL_CHECK;
    }
    if (n < 1) return KXRCVR_FAIL_RANGE;
    // Plain form: the last byte is rotate_xor of all the bytes before it.
    if (rotate_xor(f, n - 1) == f[n - 1]) return 1;
    // Text form: "@" and two uppercase hex digits, checked against rotate_xor over the frame up to
    // and including the "@". A trailing "@3F" expects 63.
    if (n >= 3 && f[n - 3] == '@' && is_upper_hex(f[n - 2]) && is_upper_hex(f[n - 1]) &&
        rotate_xor(f, n - 2) == upper_hex_value(f[n - 2]) * 16 + upper_hex_value(f[n - 1]))
        return 1;
    return KXRCVR_FAIL_CHECK;
}

// Protocol 2 ------------------------------------------------------------------
// A two-character id, three hexadecimal digits L and L bytes, the last a
// check. The strict start knows six headers; after a good frame any header
// follows, with line ends between frames.

void start_p2_in_sync(KXRCVR_CTX* ctx);

// Maps the five most recent bytes to a frame length, or -1. The fixed headers carry their length
// in their last three hex characters: "JP055" gives 0x55 = 85 and "rE00A" gives 10. "rM" accepts
// any three uppercase hex digits, so "rM1F0" gives 496.
int64_t p2_header_length(uint64_t w) {
    static const char* const fixed[] = {"JP055", "MF009", "~~005", "GT007", "rE00A"};
    for (const char* h : fixed) {
        bool eq = true;
        for (int i = 0; i < 5 && eq; ++i) eq = window_byte(w, 5, i) == static_cast<uint8_t>(h[i]);
        if (eq) return std::strtol(h + 2, nullptr, 16);
    }
    if (window_byte(w, 5, 0) == 'r' && window_byte(w, 5, 1) == 'M') {
        int64_t l = 0;
        for (int i = 2; i < 5; ++i) {
            const uint8_t c = window_byte(w, 5, i);
            if (!is_upper_hex(c)) return -1;
            l = l * 16 + upper_hex_value(c);
        }
        return l;
    }
    return -1;
}

// Slides a window of recent bytes through acc until the last five form a known header. acc and
// step_bytes persist when the input runs out, so a header split across two reads is still found.
int64_t p2_sync(KXRCVR_CTX* ctx) {
    // Only a fresh step clears the window; a nonzero step_bytes means acc still holds bytes from
    // the previous call.
    if (ctx->step_bytes == 0) ctx->acc = 0;
    uint64_t w = ctx->acc;
    int64_t seen = ctx->step_bytes;
    while (ctx->in < ctx->in_end) {
        w = (w << 8) | *ctx->in++;
        // Fewer than five bytes cannot fill a header.
        if (++seen < 5) continue;
        const int64_t l = p2_header_length(w);
        if (l < 0) continue;
        uint8_t head[5];
        for (int i = 0; i < 5; ++i) head[i] = window_byte(w, 5, i);
        // The frame keeps all five header bytes, id and length digits included, so
        // step_headed_check runs over them too.
        kxrcvr_frame_start(ctx, head, 5);
        ctx->reg[kR4] = kxrcvr_chars_value(head, 2);
        ctx->reg[kR3] = l;
        return 1;
    }
    ctx->acc = w;
    // The window holds at most eight bytes, so the count is capped at 8. After any byte it stays
    // nonzero, which keeps acc on the next call.
    ctx->step_bytes = std::min<int64_t>(seen, 8);
    return 0;
}

// In sync: bytes outside "0".."~" are skipped, then two id characters.
int64_t p2_sync_in(KXRCVR_CTX* ctx) {
    // Between frames, anything outside "0".."~" is dropped, CR and LF among them. The first byte
    // in range opens the frame, and the second must also be in range or the frame fails.
    while (ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        if (ctx->step_bytes == 0) {
            if (!is_header_char(c)) continue;
            kxrcvr_frame_start(ctx, &c, 1);
            ctx->step_bytes = 1;
            continue;
        }
        if (!kxrcvr_put_byte(ctx, c)) return KXRCVR_FAIL_BUFFER;
        if (!is_header_char(c)) return KXRCVR_FAIL_BYTE;
        // R4 gets the two id characters; step_hex3 reads the length next.
        ctx->reg[kR4] = kxrcvr_chars_value(ctx->frame, 2);
        return 1;
    }
    return 0;
}

// This step runs only after a good frame. Later resets go to start_p2_in_sync, whose table accepts
// any id and reads the length digits instead of matching a known header.
int64_t p2_to_in_sync(KXRCVR_CTX* ctx) {
    ctx->reset = start_p2_in_sync;
    return 1;
}

// The largest length that three hex digits can hold, 4095.
constexpr int64_t kHeadedMax = 0xFFF;

// clang-format off
const KXRCVR_STEP kP2Steps[] = {
    {p2_sync,            0, 0, 0, 0, 0},
    {step_length_rule,   0, 0, 0, 0, 1},
    {kxrcvr_step_copy,   kxrcvr_reg(kR3), 1, kHeadedMax, 0, 0},
    {kxrcvr_step_u8,     kR8, 0, 0, 0, 0},
    {step_headed_check,  1, 0, 0, 0, 1},
    {p2_to_in_sync,      0, 0, 0, 0, 1},
};
// Differs from kP2Steps only in its opening: p2_sync_in and step_hex3 take the id and length that
// p2_sync reads from a known header.
const KXRCVR_STEP kP2InSyncSteps[] = {
    {p2_sync_in,         0, 0, 0, 0, 0},
    {step_hex3,          kR3, 0, 0, 0, 0},
    {step_length_rule,   0, 0, 0, 0, 1},
    {kxrcvr_step_copy,   kxrcvr_reg(kR3), 1, kHeadedMax, 0, 0},
    {kxrcvr_step_u8,     kR8, 0, 0, 0, 0},
    {step_headed_check,  1, 0, 0, 0, 1},
    {p2_to_in_sync,      0, 0, 0, 0, 1},
};
// clang-format on

void start_p2_in_sync(KXRCVR_CTX* ctx) {
    // Passes protocol word 2 * 256 + 1 for the in-sync table, one above the strict 2 * 256.
    // kxrcvr_start_p2 goes in the last argument, the position where each kxrcvr_start_ function
    // passes itself.
    kxrcvr_begin(ctx, 2 * 256 + 1, kP2InSyncSteps, kxrcvr_count(kP2InSyncSteps), kxrcvr_start_p2);
}

// Protocol 5 ------------------------------------------------------------------
// As protocol 2 behind a "%" that the frame does not keep.

void start_p5_in_sync(KXRCVR_CTX* ctx);

// Uses a window of three bytes: "%" followed by one of the listed ids. Only the id goes into the
// frame, so checks over the frame never see the "%".
int64_t p5_sync(KXRCVR_CTX* ctx) {
    static const char* const heads[] = {"%GE", "%NE", "%UO", "%rM", "%RP"};
    if (ctx->step_bytes == 0) ctx->acc = 0;
    uint64_t w = ctx->acc;
    int64_t seen = ctx->step_bytes;
    while (ctx->in < ctx->in_end) {
        w = (w << 8) | *ctx->in++;
        // h[0] is the "%" already tested here, so only the two id characters are compared below.
        if (++seen < 3 || window_byte(w, 3, 0) != '%') continue;
        for (const char* h : heads) {
            if (window_byte(w, 3, 1) == static_cast<uint8_t>(h[1]) &&
                window_byte(w, 3, 2) == static_cast<uint8_t>(h[2])) {
                const uint8_t id[2] = {window_byte(w, 3, 1), window_byte(w, 3, 2)};
                kxrcvr_frame_start(ctx, id, 2);
                ctx->reg[kR4] = kxrcvr_chars_value(id, 2);
                return 1;
            }
        }
    }
    ctx->acc = w;
    ctx->step_bytes = std::min<int64_t>(seen, 8);
    return 0;
}

// In sync: line ends, "%" and two id characters.
int64_t p5_sync_in(KXRCVR_CTX* ctx) {
    // Stricter than p2_sync_in: CR and LF may sit between frames, but any other byte before the
    // "%" fails the frame.
    while (ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        if (ctx->step_bytes == 0) {
            if (c == '\r' || c == '\n') continue;
            if (c != '%') return KXRCVR_FAIL_BYTE;
            // The frame opens empty; the "%" is counted in step_bytes but never stored.
            kxrcvr_frame_start(ctx, nullptr, 0);
            ctx->step_bytes = 1;
            continue;
        }
        if (!kxrcvr_put_byte(ctx, c)) return KXRCVR_FAIL_BUFFER;
        if (!is_header_char(c)) return KXRCVR_FAIL_BYTE;
        // step_bytes counts the "%" as 1, so it reaches 3 after the two id characters.
        if (++ctx->step_bytes == 3) {
            ctx->reg[kR4] = kxrcvr_chars_value(ctx->frame, 2);
            return 1;
        }
    }
    return 0;
}

// As with p2_to_in_sync, after a good frame later resets go to start_p5_in_sync.
int64_t p5_to_in_sync(KXRCVR_CTX* ctx) {
    ctx->reset = start_p5_in_sync;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP5Steps[] = {
    {p5_sync,            0, 0, 0, 0, 0},
    {step_hex3,          kR3, 0, 0, 0, 0},
    {step_length_rule,   0, 0, 0, 0, 1},
    {kxrcvr_step_copy,   kxrcvr_reg(kR3), 1, kHeadedMax, 0, 0},
    {kxrcvr_step_u8,     kR8, 0, 0, 0, 0},
    {step_headed_check,  0, 0, 0, 0, 1},
    {p5_to_in_sync,      0, 0, 0, 0, 1},
};
// Same as kP5Steps except for its sync step. step_headed_check gets op1 = 0, so only "rM" frames
// use the CRC.
const KXRCVR_STEP kP5InSyncSteps[] = {
    {p5_sync_in,         0, 0, 0, 0, 0},
    {step_hex3,          kR3, 0, 0, 0, 0},
    {step_length_rule,   0, 0, 0, 0, 1},
    {kxrcvr_step_copy,   kxrcvr_reg(kR3), 1, kHeadedMax, 0, 0},
    {kxrcvr_step_u8,     kR8, 0, 0, 0, 0},
    {step_headed_check,  0, 0, 0, 0, 1},
    {p5_to_in_sync,      0, 0, 0, 0, 1},
};
// clang-format on

void start_p5_in_sync(KXRCVR_CTX* ctx) {
    // Passes protocol word 5 * 256 + 1 for the in-sync table, with kxrcvr_start_p5 in the last
    // argument.
    kxrcvr_begin(ctx, 5 * 256 + 1, kP5InSyncSteps, kxrcvr_count(kP5InSyncSteps), kxrcvr_start_p5);
}

// Sentences -------------------------------------------------------------------

constexpr int64_t kFieldsMax = 1024;

// Packs three characters with the first in the high byte; "GGA" gives 0x474741. Being constexpr,
// it lets the tables below be built at compile time and compared directly with the packed ids in
// R4.
constexpr uint32_t chars3(const char* s) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 | static_cast<uint8_t>(s[2]);
}

// The sentence types of protocols 6 and 15, ascending.
// clang-format off
constexpr uint32_t kSentenceTypes[] = {
    chars3("AAM"), chars3("ABK"), chars3("ACK"), chars3("AIR"), chars3("ALM"), chars3("ALR"), chars3("APB"),
    chars3("BEC"), chars3("BOD"), chars3("BWC"), chars3("BWR"), chars3("BWW"), chars3("CUR"), chars3("DBT"),
    chars3("DCN"), chars3("DPT"), chars3("DSC"), chars3("DSE"), chars3("DSI"), chars3("DSR"), chars3("DTM"),
    chars3("FSI"), chars3("GBS"), chars3("GGA"), chars3("GLC"), chars3("GLL"), chars3("GMP"), chars3("GNS"),
    chars3("GRS"), chars3("GSA"), chars3("GST"), chars3("GSV"), chars3("HDG"), chars3("HDT"), chars3("HMR"),
    chars3("HMS"), chars3("HSC"), chars3("HTC"), chars3("HTD"), chars3("LCD"), chars3("LR1"), chars3("LR2"),
    chars3("LR3"), chars3("LRF"), chars3("LRI"), chars3("MLA"), chars3("MSK"), chars3("MSS"), chars3("MTW"),
    chars3("MWD"), chars3("MWV"), chars3("OSD"), chars3("RMA"), chars3("RMB"), chars3("RMC"), chars3("ROT"),
    chars3("RPM"), chars3("RSA"), chars3("RSD"), chars3("RTE"), chars3("SFI"), chars3("SSD"), chars3("STN"),
    chars3("TLB"), chars3("TLL"), chars3("TTM"), chars3("TUT"), chars3("TXT"), chars3("UID"), chars3("VBW"),
    chars3("VDR"), chars3("VHW"), chars3("VLW"), chars3("VPW"), chars3("VSD"), chars3("VTG"), chars3("WCV"),
    chars3("WNC"), chars3("WPL"), chars3("XDR"), chars3("XTE"), chars3("XTR"), chars3("ZDA"), chars3("ZDL"),
    chars3("ZFO"), chars3("ZTG"),
};
// clang-format on
static_assert(sizeof kSentenceTypes / sizeof kSentenceTypes[0] == 86);

// Drops every byte before the next "$" and opens the frame with it. With no "$" in the input, the
// whole buffer is consumed and the step waits for more.
int64_t step_dollar(KXRCVR_CTX* ctx) {
    const void* p = std::memchr(ctx->in, '$', static_cast<size_t>(ctx->in_end - ctx->in));
    if (!p) {
        ctx->in = ctx->in_end;
        return 0;
    }
    ctx->in = static_cast<const uint8_t*>(p) + 1;
    static const uint8_t dollar = '$';
    kxrcvr_frame_start(ctx, &dollar, 1);
    return 1;
}

// Takes n characters into the frame; each must be 0-9 or A-Z, or equal to
// want[i] where want is given.
int64_t take_chars(KXRCVR_CTX* ctx, int n, const char* want) {
    // The step resumes through step_bytes, and want is indexed by step_bytes rather than by the
    // count taken in this call. A later call with a larger n therefore continues where an earlier
    // one stopped, as p11_address does after "PTLW".
    while (ctx->step_bytes < n) {
        uint8_t c = 0;
        const int64_t r = kxrcvr_take(ctx, &c);
        if (r <= 0) return r;
        const char w = want ? want[ctx->step_bytes] : '\0';
        // With want given, the byte must match it exactly; without it, only digits and uppercase
        // letters pass.
        if (w ? c != static_cast<uint8_t>(w) : !is_id_char(c)) return KXRCVR_FAIL_BYTE;
        ++ctx->step_bytes;
    }
    return 1;
}

// Address of protocols 6 and 15: talker (R5) and a listed sentence type (R4).
int64_t step_nmea_address(KXRCVR_CTX* ctx) {
    // Five address characters follow the "$"; for "$GPGGA", R5 gets "GP" and R4 gets "GGA".
    const int64_t r = take_chars(ctx, 5, nullptr);
    if (r <= 0) return r;
    const uint8_t* a = ctx->frame + ctx->frame_len - 5;
    const uint32_t type = static_cast<uint32_t>(kxrcvr_chars_value(a + 2, 3));
    // binary_search needs kSentenceTypes in ascending order; an unlisted type fails the frame as a
    // bad byte.
    if (!std::binary_search(std::begin(kSentenceTypes), std::end(kSentenceTypes), type)) return KXRCVR_FAIL_BYTE;
    ctx->reg[kR5] = kxrcvr_chars_value(a, 2);
    ctx->reg[kR4] = type;
    return 1;
}

// The XOR of the characters between "$" and "*" equals R8; op1 set: CR
// bytes do not count.
int64_t step_sentence_xor(KXRCVR_CTX* ctx) {
    // R8 is filled by the hex step before this runs. The XOR covers the bytes after the "$" and
    // before the first "*", so "$A*" expects 0x41.
    const uint8_t* f = ctx->frame;
    const void* star = std::memchr(f, '*', static_cast<size_t>(ctx->frame_len));
    // A frame without "*", or one that does not open with "$", cannot be checked and fails as a
    // range error.
    if (!star || f[0] != '$') return KXRCVR_FAIL_RANGE;
    const int64_t end = static_cast<const uint8_t*>(star) - f;
    uint8_t x = 0;
    for (int64_t i = 1; i < end; ++i)
        if (!(ctx->cur_step->op1 && f[i] == '\r')) x ^= f[i];
    return x == ctx->reg[kR8] ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP6Steps[] = {
    {step_dollar,             0, 0, 0, 0, 0},
    {step_nmea_address,       0, 0, 0, 0, 0},
    {kxrcvr_step_text_fields, kR11, 0, kFieldsMax, 0, 0},
    {kxrcvr_step_hex_strict,  kR8, 0, 0, 0, 0},
    {step_sentence_xor,       0, 0, 0, 0, 1},
};
// Like kP6Steps except for the relaxed hex step and op1 = 1 in the XOR step, which skips CR bytes.
const KXRCVR_STEP kP15Steps[] = {
    {step_dollar,             0, 0, 0, 0, 0},
    {step_nmea_address,       0, 0, 0, 0, 0},
    {kxrcvr_step_text_fields, kR11, 0, kFieldsMax, 0, 0},
    {kxrcvr_step_hex_relaxed, kR8, 0, 0, 0, 0},
    {step_sentence_xor,       1, 0, 0, 0, 1},
};
// clang-format on

// Protocol 11: "$PTLW" and a three-character id.
int64_t p11_address(KXRCVR_CTX* ctx) {
    // The four characters after "$" must be exactly "PTLW". take_chars then continues from
    // step_bytes 4 to 7, so the three id characters land last in the frame.
    static const char ptlw[] = "PTLW";
    if (ctx->step_bytes < 4) {
        const int64_t r = take_chars(ctx, 4, ptlw);
        if (r <= 0) return r;
    }
    const int64_t r = take_chars(ctx, 7, nullptr);
    if (r <= 0) return r;
    ctx->reg[kR4] = kxrcvr_chars_value(ctx->frame + ctx->frame_len - 3, 3);
    // This address has no second part, so R5 is set to 0 rather than keeping a value from an
    // earlier frame.
    ctx->reg[kR5] = 0;
    return 1;
}

// clang-format off
const KXRCVR_STEP kP11Steps[] = {
    {step_dollar,             0, 0, 0, 0, 0},
    {p11_address,             0, 0, 0, 0, 0},
    {kxrcvr_step_text_fields, kR11, 0, kFieldsMax, 0, 0},
    {kxrcvr_step_hex_relaxed, kR8, 0, 0, 0, 0},
    {step_sentence_xor,       1, 0, 0, 0, 1},
};
// clang-format on

// Protocol 7 ------------------------------------------------------------------
// "$PASH" and Q, R or S (R5), "," and a three-character id (R4). Binary ids
// continue in the binary table: B - 1 bytes from the comma behind the id
// (RPC: comma, 16-bit length B, B - 1 bytes), a 16-bit check field, CR LF.
// Other ids are sentences.

enum P7Check : uint8_t { kP7Sum, kP7Xor };
// Describes one binary id: its body count B (0 when the count comes from the 16-bit field) and
// whether its check field is a word sum or a byte XOR.
struct P7Binary {
    uint32_t id;
    int64_t body;  // B; 0: from the 16-bit field (RPC)
    P7Check check;
};
// clang-format off
constexpr P7Binary kP7Binary[] = {
    {chars3("ALM"), 70, kP7Sum}, {chars3("SAL"), 70, kP7Sum}, {chars3("SNW"), 70, kP7Sum},
    {chars3("MBN"), 42, kP7Sum}, {chars3("MCA"), 37, kP7Xor}, {chars3("MCL"), 49, kP7Xor},
    {chars3("MP1"), 66, kP7Xor}, {chars3("MP2"), 66, kP7Xor}, {chars3("MPC"), 95, kP7Xor},
    {chars3("PBN"), 56, kP7Sum}, {chars3("SAG"), 44, kP7Sum}, {chars3("SNG"), 44, kP7Sum},
    {chars3("SAW"), 38, kP7Sum}, {chars3("SNV"), 132, kP7Sum}, {chars3("RPC"), 0, kP7Sum},
};
// clang-format on
constexpr int64_t kP7BodyMax = 1000;
// The 10 bytes are "$PASH", the Q/R/S byte, the comma and the three id characters. p7_binary_check
// starts after the comma that follows them.
constexpr int64_t kP7Head = 10;  // "$PASHR,MCA"

// Uses a linear search, so kP7Binary need not be ordered.
const P7Binary* p7_binary(int64_t id) {
    for (const P7Binary& b : kP7Binary)
        if (b.id == id) return &b;
    return nullptr;
}

// Uses a six-byte window: "$PASH" in the five bytes before the newest, and Q, R or S as the
// newest, which goes to R5.
int64_t p7_sync(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) ctx->acc = 0;
    uint64_t w = ctx->acc;
    int64_t seen = ctx->step_bytes;
    constexpr uint64_t kPash = uint64_t{'$'} << 32 | uint64_t{'P'} << 24 | 'A' << 16 | 'S' << 8 | 'H';
    while (ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        w = (w << 8) | c;
        // kPash is 40 bits wide, so the mask compares exactly the five bytes before c.
        if (++seen < 6 || ((w >> 8) & 0xFFFFFFFFFFull) != kPash || (c != 'Q' && c != 'R' && c != 'S')) continue;
        const uint8_t head[6] = {'$', 'P', 'A', 'S', 'H', c};
        kxrcvr_frame_start(ctx, head, 6);
        ctx->reg[kR5] = c;
        return 1;
    }
    ctx->acc = w;
    ctx->step_bytes = std::min<int64_t>(seen, 8);
    return 0;
}

// Reads a comma and then three id characters. step_bytes is 1 after the comma, so take_chars(4)
// takes three more, and R4 gets the last three frame bytes.
int64_t p7_id(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) {
        uint8_t c = 0;
        const int64_t r = kxrcvr_take(ctx, &c);
        if (r <= 0) return r;
        if (c != ',') return KXRCVR_FAIL_BYTE;
        ctx->step_bytes = 1;
    }
    const int64_t r = take_chars(ctx, 4, nullptr);
    if (r <= 0) return r;
    ctx->reg[kR4] = kxrcvr_chars_value(ctx->frame + ctx->frame_len - 3, 3);
    return 1;
}

void start_p7_binary(KXRCVR_CTX* ctx);

// Binary ids continue in the binary table at the next index.
int64_t p7_switch(KXRCVR_CTX* ctx) {
    // For a binary id, the machine switches to kP7BinarySteps while keeping step_idx, so the next
    // step run is p7_comma. This holds only while the first three entries of both tables stay the
    // same.
    if (p7_binary(ctx->reg[kR4])) {
        const int64_t idx = ctx->step_idx;
        start_p7_binary(ctx);
        // restart and step_idx are set back after the start call, so the machine goes on at the
        // next index instead of from the sync step.
        ctx->restart = 0;
        ctx->step_idx = idx;
    }
    return 1;
}

// Takes the comma after the id, which must match exactly.
int64_t p7_comma(KXRCVR_CTX* ctx) {
    static const char comma[] = ",";
    return take_chars(ctx, 1, comma);
}

// R3: the bytes still to come before the check field.
int64_t p7_length(KXRCVR_CTX* ctx) {
    // Fixed ids copy B - 1 bytes from the comma, minus the comma already taken, so ALM (B = 70)
    // copies 68. For RPC, the little-endian 16-bit field gives B, and B - 1 bytes follow it.
    const P7Binary* b = p7_binary(ctx->reg[kR4]);
    if (!b) return KXRCVR_FAIL_RANGE;
    int64_t body = b->body;
    if (body == 0) {
        const int64_t r = kxrcvr_step_u16le(ctx);
        if (r <= 0) return r;
        body = ctx->reg[kR3];
        // RPC bodies must hold 0 to kP7BodyMax bytes; B = 0 fails here.
        if (body - 1 < 0 || body - 1 > kP7BodyMax) return KXRCVR_FAIL_RANGE;
        ctx->reg[kR3] = body - 1;
    } else {
        ctx->reg[kR3] = body - 2;  // the comma is taken
    }
    return 1;
}

// first is the index after the comma that follows the id. field is the first byte of the two-byte
// check field, four bytes before the frame end, where CR LF sits.
int64_t p7_binary_check(KXRCVR_CTX* ctx) {
    const P7Binary* b = p7_binary(ctx->reg[kR4]);
    const int64_t n = ctx->frame_len;
    const int64_t first = kP7Head + 1;
    const int64_t field = n - 4;
    if (!b || field < first) return KXRCVR_FAIL_RANGE;
    // XOR ids: the bytes from first through field are XORed and must equal the byte after field.
    // For MCA (B = 37) the frame is 50 bytes and field is 46, so indices 11..46 are checked
    // against byte 47.
    if (b->check == kP7Xor) {
        uint32_t x = 0;
        KXRCVR_XorBytes(&x, ctx->frame + first, field + 1 - first);
        return x == ctx->frame[field + 1] ? 1 : KXRCVR_FAIL_CHECK;
    }
    uint32_t s = 0;
    // Sum ids: 16-bit words over the bytes from first up to field, rounded down to an even count,
    // are compared against R8, the big-endian check field. For ALM this covers the 68 body bytes.
    KXRCVR_SumWords16(&s, ctx->frame + first, (field - first) & ~int64_t{1});
    return s == static_cast<uint32_t>(ctx->reg[kR8]) ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP7Steps[] = {
    {p7_sync,                 0, 0, 0, 0, 0},
    {p7_id,                   0, 0, 0, 0, 0},
    {p7_switch,               0, 0, 0, 0, 1},
    {kxrcvr_step_text_fields, kR11, 0, kFieldsMax, 0, 0},
    {kxrcvr_step_hex_strict,  kR8, 0, 0, 0, 0},
    {step_sentence_xor,       0, 0, 0, 0, 1},
    {kxrcvr_step_done,        0, 0, 0, 0, 1},
};
// Its first three entries match kP7Steps entry for entry, as p7_switch needs.
const KXRCVR_STEP kP7BinarySteps[] = {
    {p7_sync,                 0, 0, 0, 0, 0},
    {p7_id,                   0, 0, 0, 0, 0},
    {p7_switch,               0, 0, 0, 0, 1},
    {p7_comma,                0, 0, 0, 0, 0},
    {p7_length,               kR3, 0, 0, 0, 0},
    {kxrcvr_step_copy,        kxrcvr_reg(kR3), 0, 0, 0, 0},
    {kxrcvr_step_u16be,       kR8, 0, 0, 0, 0},
    {kxrcvr_step_line_end,    0, 0, 0, 0, 0},
    {p7_binary_check,         0, 0, 0, 0, 1},
    {kxrcvr_step_done,        0, 0, 0, 0, 1},
};
// clang-format on

void start_p7_binary(KXRCVR_CTX* ctx) {
    // Uses the same protocol word 7 * 256 as the sentence table, with kxrcvr_start_p7 in the last
    // argument.
    kxrcvr_begin(ctx, 7 * 256, kP7BinarySteps, kxrcvr_count(kP7BinarySteps), kxrcvr_start_p7);
}

// Protocol 8 ------------------------------------------------------------------
// "$DGGPS" sentences, or "DGR8", a type character T, a body of T's length, a
// 16-bit word sum and CR LF.

void start_p8_binary(KXRCVR_CTX* ctx);

// R4 values for the two frame kinds. p8_switch tells them apart by kP8BinaryId, which p8_sync sets
// rather than reads from the input.
constexpr uint32_t kP8TextId = chars3("GPS");
constexpr uint32_t kP8BinaryId = chars3("R8_");

// Body bytes behind each type character; "W" and "r" share 35, and any other character gives -1.
int64_t p8_body_length(uint8_t t) {
    switch (t) {
        case '+': return 1;
        case 'W':
        case 'r': return 35;
        case 'h': return 17;
        case 'i': return 79;
        case 'x': return 37;
        default: return -1;
    }
}

// Tests both headers at every byte. The last six bytes "$DGGPS" start a sentence. "DGR8" in the
// four bytes before the newest starts a binary frame if the newest byte is not "$"; that byte is
// the type T and goes to R5.
int64_t p8_sync(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) ctx->acc = 0;
    uint64_t w = ctx->acc;
    int64_t seen = ctx->step_bytes;
    constexpr uint64_t kText =
        uint64_t{'$'} << 40 | uint64_t{'D'} << 32 | uint64_t{'G'} << 24 | 'G' << 16 | 'P' << 8 | 'S';
    constexpr uint64_t kBinary = uint64_t{'D'} << 24 | 'G' << 16 | 'R' << 8 | '8';
    while (ctx->in < ctx->in_end) {
        const uint8_t c = *ctx->in++;
        w = (w << 8) | c;
        ++seen;
        if (seen >= 6 && (w & 0xFFFFFFFFFFFFull) == kText) {
            const uint8_t head[6] = {'$', 'D', 'G', 'G', 'P', 'S'};
            kxrcvr_frame_start(ctx, head, 6);
            ctx->reg[kR4] = kP8TextId;
            ctx->reg[kR5] = 0;
            return 1;
        }
        if (seen >= 5 && ((w >> 8) & 0xFFFFFFFFull) == kBinary && c != '$') {
            const uint8_t head[5] = {'D', 'G', 'R', '8', c};
            kxrcvr_frame_start(ctx, head, 5);
            ctx->reg[kR4] = kP8BinaryId;
            ctx->reg[kR5] = c;
            return 1;
        }
    }
    ctx->acc = w;
    ctx->step_bytes = std::min<int64_t>(seen, 8);
    return 0;
}

// Works as p7_switch does: binary frames go on at the same index in kP8BinarySteps, whose first
// two entries match kP8Steps.
int64_t p8_switch(KXRCVR_CTX* ctx) {
    if (ctx->reg[kR4] == kP8BinaryId) {
        const int64_t idx = ctx->step_idx;
        start_p8_binary(ctx);
        ctx->restart = 0;
        ctx->step_idx = idx;
    }
    return 1;
}

// An unknown type character fails as a check error, not a range error.
int64_t p8_type(KXRCVR_CTX* ctx) {
    const int64_t n = p8_body_length(static_cast<uint8_t>(ctx->reg[kR5]));
    if (n < 0) return KXRCVR_FAIL_CHECK;
    ctx->reg[kR3] = n;
    return 1;
}

// The 16-bit word sum over T and the body equals the check field.
int64_t p8_check(KXRCVR_CTX* ctx) {
    // n counts T plus its body. The frame is "DGR8", those n bytes, the 16-bit check and CR LF, so
    // for T = "h" n is 18 and frame_len must be 26. The summed words start at T.
    const int64_t n = ctx->reg[kR3] + 1;
    if (4 + n + 4 != ctx->frame_len) return KXRCVR_FAIL_RANGE;
    uint32_t s = 0;
    // A nonzero result from KXRCVR_SumWords16 is treated as a range failure.
    if (KXRCVR_SumWords16(&s, ctx->frame + 4, n) != 0) return KXRCVR_FAIL_RANGE;
    return s == static_cast<uint32_t>(ctx->reg[kR8]) ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP8Steps[] = {
    {p8_sync,                 0, 0, 0, 0, 0},
    {p8_switch,               0, 0, 0, 0, 1},
    {kxrcvr_step_text_fields, kR11, 0, kFieldsMax, 0, 0},
    {kxrcvr_step_hex_strict,  kR8, 0, 0, 0, 0},
    {step_sentence_xor,       0, 0, 0, 0, 1},
    {kxrcvr_step_done,        0, 0, 0, 0, 1},
};
// Its first two entries match kP8Steps, as p8_switch needs.
const KXRCVR_STEP kP8BinarySteps[] = {
    {p8_sync,                 0, 0, 0, 0, 0},
    {p8_switch,               0, 0, 0, 0, 1},
    {p8_type,                 0, 0, 0, 0, 1},
    {kxrcvr_step_copy,        kxrcvr_reg(kR3), 0, 0, 0, 0},
    {kxrcvr_step_u16be,       kR8, 0, 0, 0, 0},
    {kxrcvr_step_line_end,    0, 0, 0, 0, 0},
    {p8_check,                0, 0, 0, 0, 1},
    {kxrcvr_step_done,        0, 0, 0, 0, 1},
};
// clang-format on

void start_p8_binary(KXRCVR_CTX* ctx) {
    // Uses protocol word 8 * 256, as the sentence table does, with kxrcvr_start_p8 in the last
    // argument.
    kxrcvr_begin(ctx, 8 * 256, kP8BinarySteps, kxrcvr_count(kP8BinarySteps), kxrcvr_start_p8);
}

// Protocol 12 -----------------------------------------------------------------
// "!" and a byte of 0x40-0x4F or 0x60-0x6F (R4), escaped bytes up to CR, CR
// LF. Unescaped, the first two bytes after R4 form R5 and the third is the
// check: the low byte of the sum of all other bytes before the CR.

constexpr int64_t kP12Max = KXRCVR_FRAME_BUF - 1;
// 0xDD opens an escape: 0xDD 0xDD stands for 0xDD and 0xDD 0x02 for 0x0D, so a CR value inside the
// data never ends the frame. Any other byte after 0xDD fails.
constexpr uint8_t kEscape = 0xDD;

// acc holds the previous byte, so a "!" at the end of one read still pairs with a type byte at the
// start of the next. Setting step_bytes to 1 keeps acc over that call.
int64_t p12_sync(KXRCVR_CTX* ctx) {
    if (ctx->step_bytes == 0) ctx->acc = 0;
    while (ctx->in < ctx->in_end) {
        const uint8_t b = *ctx->in++;
        if (ctx->acc == '!' && ((b >= 0x40 && b <= 0x4F) || (b >= 0x60 && b <= 0x6F))) {
            const uint8_t head[2] = {'!', b};
            kxrcvr_frame_start(ctx, head, 2);
            ctx->reg[kR4] = b;
            ctx->reg[kR5] = 0;
            ctx->reg[kR9] = 0;         // unescaped bytes behind R4
            // R10 starts with "!" plus the type byte because the check covers them; "!A" starts it
            // at 0x21 + 0x41 = 0x62.
            ctx->reg[kR10] = '!' + b;  // their sum, check byte left out
            ctx->spare = 0;            // an escape is pending
            return 1;
        }
        ctx->acc = b;
        ctx->step_bytes = 1;
    }
    return 0;
}

// Bytes up to (not including) the CR.
int64_t p12_body(KXRCVR_CTX* ctx) {
    // Peeks before taking, so the CR stays in the input for the line-end step. The frame keeps the
    // raw escaped bytes, while the registers see the unescaped values.
    while (ctx->in < ctx->in_end) {
        const uint8_t b = *ctx->in;
        // A CR ends the body only when no escape is pending; right after 0xDD it reaches the
        // escape test below and fails.
        if (b == '\r' && !ctx->spare) return 1;
        if (ctx->frame_len >= kP12Max) return KXRCVR_FAIL_BUFFER;
        ++ctx->in;
        ctx->frame[ctx->frame_len++] = b;
        uint8_t v = b;
        if (ctx->spare) {
            ctx->spare = 0;
            if (b == kEscape)
                v = kEscape;
            else if (b == 0x02)
                v = 0x0D;
            else
                return KXRCVR_FAIL_BYTE;
        } else if (b == kEscape) {
            ctx->spare = 1;
            continue;
        }
        // k counts unescaped bytes. Bytes 0 and 1 build R5 (0x12 then 0x34 give 0x1234) and are
        // also summed. Byte 2 is the check byte, kept out of the sum. All later bytes add to R10.
        const int64_t k = ctx->reg[kR9]++;
        if (k == 2) {
            ctx->reg[kR8] = v;
            continue;
        }
        if (k < 2) ctx->reg[kR5] = ctx->reg[kR5] << 8 | v;
        ctx->reg[kR10] += v;
    }
    return 0;
}

// Fewer than three unescaped bytes means R8 never received a check byte.
int64_t p12_check(KXRCVR_CTX* ctx) {
    if (ctx->reg[kR9] < 3) return KXRCVR_FAIL_RANGE;
    return (ctx->reg[kR10] & 0xFF) == ctx->reg[kR8] ? 1 : KXRCVR_FAIL_CHECK;
}

// clang-format off
const KXRCVR_STEP kP12Steps[] = {
    {p12_sync,              0, 0, 0, 0, 0},
    {p12_body,              0, 0, 0, 0, 0},
    {kxrcvr_step_line_end,  0, 0, 0, 0, 0},
    {p12_check,             0, 0, 0, 0, 1},
    {kxrcvr_step_done,      0, 0, 0, 0, 1},
};
// clang-format on

}  // namespace

// Each strict start passes its protocol number * 256 as the word and itself in the last argument.
// The in-sync and binary starts above pass these same functions there.
void kxrcvr_start_p2(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 2 * 256, kP2Steps, kxrcvr_count(kP2Steps), kxrcvr_start_p2); }
void kxrcvr_start_p5(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 5 * 256, kP5Steps, kxrcvr_count(kP5Steps), kxrcvr_start_p5); }
void kxrcvr_start_p6(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 6 * 256, kP6Steps, kxrcvr_count(kP6Steps), kxrcvr_start_p6); }
void kxrcvr_start_p7(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 7 * 256, kP7Steps, kxrcvr_count(kP7Steps), kxrcvr_start_p7); }
void kxrcvr_start_p8(KXRCVR_CTX* ctx) { kxrcvr_begin(ctx, 8 * 256, kP8Steps, kxrcvr_count(kP8Steps), kxrcvr_start_p8); }
void kxrcvr_start_p11(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 11 * 256, kP11Steps, kxrcvr_count(kP11Steps), kxrcvr_start_p11);
}
void kxrcvr_start_p12(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 12 * 256, kP12Steps, kxrcvr_count(kP12Steps), kxrcvr_start_p12);
}
void kxrcvr_start_p15(KXRCVR_CTX* ctx) {
    kxrcvr_begin(ctx, 15 * 256, kP15Steps, kxrcvr_count(kP15Steps), kxrcvr_start_p15);
}

// Formats two id characters bounded by "0" and "~", the range that is_header_char applies to
// protocol 2 ids.
int kxrcvr_format_p2(const KXRCVR_CTX* ctx, char* buf, int size) {
    return kxrcvr_format_chars(ctx, buf, size, 2, '0', '~');
}
// Formats three characters bounded by "0" and "Z", covering the digits and uppercase letters that
// take_chars allows in a sentence type.
int kxrcvr_format_p6(const KXRCVR_CTX* ctx, char* buf, int size) {
    return kxrcvr_format_chars(ctx, buf, size, 3, '0', 'Z');
}
// Uses the same bounds as protocol 6, for the three id characters after "PTLW".
int kxrcvr_format_p11(const KXRCVR_CTX* ctx, char* buf, int size) {
    return kxrcvr_format_chars(ctx, buf, size, 3, '0', 'Z');
}
