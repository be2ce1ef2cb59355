// Protocol machines of rcvr_in: the parser context, the step record and the
// table-driven interpreter. A protocol is a table of steps; each step is a
// generic field reader or a protocol's own operation (sync search, check,
// table switch). All machine state lives in the context, so a machine can
// stop at any byte and resume with the next block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtcm3/rcvr_in.h"

inline constexpr int64_t KXRCVR_FRAME_BUF = 12288;
inline constexpr int KXRCVR_NREG = 64;

// Step results: > 0 done (advance by r, or back by r - 10000 above 10000),
// 0 out of input, < 0 the frame failed.
inline constexpr int64_t KXRCVR_STEP_BACK = 10000;
inline constexpr int64_t KXRCVR_FAIL_RANGE = -2;   // a length or field out of range
inline constexpr int64_t KXRCVR_FAIL_CHECK = -3;   // check value does not match
inline constexpr int64_t KXRCVR_FAIL_BYTE = -4;    // unexpected byte
inline constexpr int64_t KXRCVR_FAIL_LONG = -6;    // frame longer than allowed
inline constexpr int64_t KXRCVR_FAIL_BUFFER = -7;  // frame buffer full

typedef int64_t (*KXRCVR_STEP_FN)(KXRCVR_CTX* ctx);
typedef void (*KXRCVR_START_FN)(KXRCVR_CTX* ctx);
// 0 and a terminated text; -1 message number out of range; -2 no or too
// small buffer; -3 no context.
typedef int (*KXRCVR_FMT_FN)(const KXRCVR_CTX* ctx, char* buf, int size);

// Registers of a context with a meaning shared by the protocols: what
// KXRCVR_MsgGet hands out for every frame, and the register that holds a
// length by convention. The others are each protocol's own.
enum : int {
    KXRCVR_REG_LENGTH = 3,  // a length field
    KXRCVR_REG_MSG_NO = 4,  // message number of the frame
    KXRCVR_REG_SUB_ID = 5,  // sub-id of the frame
};

// Operands -63..-1 stand for the current value of register 1..63; any other
// value is a constant. A step with end_flag runs even when the input is used up.
struct KXRCVR_STEP {
    KXRCVR_STEP_FN op;
    int64_t op1, op2, op3, op4;
    int64_t end_flag;
};

struct KXRCVR_CTX {
    int64_t proto_word;  // protocol id * 256 + variant
    int64_t restart;     // next run starts the current step afresh
    int64_t step_idx;
    int64_t step_bytes;  // bytes the current step has taken
    int64_t step_count;
    const uint8_t* resync;  // behind the sync bytes found in this run, or null
    const KXRCVR_STEP* cur_step;
    const KXRCVR_STEP* table;
    const uint8_t* in;  // input cursor
    const uint8_t* in_end;
    uint64_t acc;    // partial multi-byte value or sync pattern
    int64_t target;  // bytes a counting step must take
    int64_t line_count;
    int64_t spare;
    int64_t frame_len;      // next free byte of the frame buffer
    KXRCVR_START_FN reset;  // start operation used after a failed or completed frame
    int64_t reg[KXRCVR_NREG];
    uint8_t frame[KXRCVR_FRAME_BUF];
};

// Start operation and id formatter of a protocol (null when it has none).
KXRCVR_START_FN kxrcvr_start_op(int protocol_id);
KXRCVR_FMT_FN kxrcvr_formatter(int protocol_id);

// Runs the machine over count bytes. > 0 frame complete with that many bytes
// used; 0 all bytes used; < 0 the frame failed and the context was reset.
// *resync_off: offset behind a frame start found in this run, else -1.
int64_t kxrcvr_run(KXRCVR_CTX* ctx, const uint8_t* block, int64_t count, int64_t* resync_off);

// Initialises a context for a protocol: registers 0, empty frame, start op.
void kxrcvr_ctx_init(KXRCVR_CTX* ctx, KXRCVR_START_FN start);

// Step operand that stands for the current value of register reg (1..63).
constexpr int64_t kxrcvr_reg(int reg) { return -reg; }

// Helpers for step operations.
inline int64_t kxrcvr_operand(const KXRCVR_CTX* ctx, int64_t v) { return (v >= -63 && v <= -1) ? ctx->reg[-v] : v; }
inline void kxrcvr_store(KXRCVR_CTX* ctx, int64_t idx, int64_t value) {
    if (idx >= 0 && idx < KXRCVR_NREG) ctx->reg[idx] = value;
}
// Appends one byte to the frame buffer; false when it is full.
inline bool kxrcvr_put_byte(KXRCVR_CTX* ctx, uint8_t b) {
    if (ctx->frame_len >= KXRCVR_FRAME_BUF) return false;
    ctx->frame[ctx->frame_len++] = b;
    return true;
}
// Restarts the frame buffer with the given sync bytes; the resync position
// is set to the input cursor.
void kxrcvr_frame_start(KXRCVR_CTX* ctx, const uint8_t* sync, int n);

// Generic step kinds.
int64_t kxrcvr_step_u8(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_s8(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_u16le(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_u16be(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_u32le(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_copy(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_text_fields(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_hex_strict(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_hex_relaxed(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_line_end(KXRCVR_CTX* ctx);
int64_t kxrcvr_step_end_byte(KXRCVR_CTX* ctx);

// Takes one byte into the frame buffer: 1 with *b set, 0 out of input, -7
// when the buffer is full.
inline int64_t kxrcvr_take(KXRCVR_CTX* ctx, uint8_t* b) {
    if (ctx->in >= ctx->in_end) return 0;
    *b = *ctx->in++;
    return kxrcvr_put_byte(ctx, *b) ? 1 : KXRCVR_FAIL_BUFFER;
}

// Number of steps of a table.
template <size_t N>
constexpr int64_t kxrcvr_count(const KXRCVR_STEP (&)[N]) {
    return static_cast<int64_t>(N);
}

// Sets a context to a step table: protocol word, table, step count, reset
// operation; the next run starts the table's first step afresh.
void kxrcvr_begin(KXRCVR_CTX* ctx, int64_t word, const KXRCVR_STEP* table, int64_t count, KXRCVR_START_FN reset);

// Generic steps of the further protocols.
// Sync on a byte pattern of op2 (1..8) bytes whose value, first byte
// highest, is op1; the frame restarts with the pattern. When op3 > 0,
// R(op3) = op4 afterwards (a counter that starts with the sync).
int64_t kxrcvr_step_sync(KXRCVR_CTX* ctx);
// Counted copy held to a limit: n = op1 - op2 bytes; n below 0 or above op3
// fails with op4 (-2 when op4 is 0) before anything is copied; n = 0 skips.
int64_t kxrcvr_step_copy_max(KXRCVR_CTX* ctx);
// Closing step: completes the frame.
int64_t kxrcvr_step_done(KXRCVR_CTX* ctx);

// Character ids: n characters, first character highest.
int64_t kxrcvr_chars_value(const uint8_t* chars, int n);
// Writes the n characters of a character id; -1 when one is outside
// [lo, hi], -2 no or too small buffer, -3 no context.
int kxrcvr_format_chars(const KXRCVR_CTX* ctx, char* buf, int size, int n, char lo, char hi);

// Protocols other than RTCM 3: start operations (start variant) and id
// formatters.
void kxrcvr_start_p1(KXRCVR_CTX* ctx);
void kxrcvr_start_p2(KXRCVR_CTX* ctx);
void kxrcvr_start_p3(KXRCVR_CTX* ctx);
void kxrcvr_start_p4(KXRCVR_CTX* ctx);
void kxrcvr_start_p5(KXRCVR_CTX* ctx);
void kxrcvr_start_p6(KXRCVR_CTX* ctx);
void kxrcvr_start_p7(KXRCVR_CTX* ctx);
void kxrcvr_start_p8(KXRCVR_CTX* ctx);
void kxrcvr_start_p9(KXRCVR_CTX* ctx);
void kxrcvr_start_p10(KXRCVR_CTX* ctx);
void kxrcvr_start_p11(KXRCVR_CTX* ctx);
void kxrcvr_start_p12(KXRCVR_CTX* ctx);
void kxrcvr_start_p13(KXRCVR_CTX* ctx);
void kxrcvr_start_p15(KXRCVR_CTX* ctx);
void kxrcvr_start_p16(KXRCVR_CTX* ctx);
void kxrcvr_start_p17(KXRCVR_CTX* ctx);
void kxrcvr_start_p18(KXRCVR_CTX* ctx);
int kxrcvr_format_p2(const KXRCVR_CTX* ctx, char* buf, int size);
int kxrcvr_format_p6(const KXRCVR_CTX* ctx, char* buf, int size);
int kxrcvr_format_p11(const KXRCVR_CTX* ctx, char* buf, int size);

// RTCM 3, protocol 14.
inline constexpr int64_t KXRCVR_WORD_RTCM3 = KXRCVR_PROTO_RTCM3 * 256;
void kxrcvr_start_rtcm3(KXRCVR_CTX* ctx);
int kxrcvr_format_rtcm3(const KXRCVR_CTX* ctx, char* buf, int size);
