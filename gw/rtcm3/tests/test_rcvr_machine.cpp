// The step interpreter, the RTCM 3 machine, its id texts and the checksum helpers.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rcvr_machine.h"
#include "rtcm3_test_util.h"

namespace {

using rtcm3_test::Bytes;
using rtcm3_test::make_frame;
using rtcm3_test::make_payload;

// Allocates a context on the heap and initialises it with the given start operation; each case
// takes a fresh one so no state carries over.
std::unique_ptr<KXRCVR_CTX> new_ctx(KXRCVR_START_FN start) {
    auto ctx = std::make_unique<KXRCVR_CTX>();
    kxrcvr_ctx_init(ctx.get(), start);
    return ctx;
}

// Puts two junk bytes before one frame and splits the stream into two calls at every cut, checking
// that results, resync reports and the captured frame do not depend on the split.
TEST(RcvrMachine, Rtcm3FrameSplitAnywhere) {
    const Bytes junk = {0x01, 0x02};
    const Bytes frame = make_frame(make_payload(1019, 61, 7));
    Bytes s = junk;
    s.insert(s.end(), frame.begin(), frame.end());
    // cut reaches s.size() inclusive; that last value is the single-call case, whose result is the
    // whole length because the frame ends at the block's end.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        auto ctx = new_ctx(kxrcvr_start_rtcm3);
        // Preset to -2, a value never expected back, so each check shows the run wrote resync.
        int64_t resync = -2;
        const int64_t r1 = kxrcvr_run(ctx.get(), s.data(), static_cast<int64_t>(cut), &resync);
        if (cut == s.size()) {
            EXPECT_EQ(r1, static_cast<int64_t>(s.size()));
        } else {
            ASSERT_EQ(r1, 0) << cut;
            // resync is the 1-based offset of the sync byte within the call's block, or -1 if that
            // block has none: the frame starts at index 2, so a first call reaching it reports 3.
            EXPECT_EQ(resync, cut > junk.size() ? static_cast<int64_t>(junk.size() + 1) : -1);
            const int64_t r2 = kxrcvr_run(ctx.get(), s.data() + cut, static_cast<int64_t>(s.size() - cut), &resync);
            ASSERT_EQ(r2, static_cast<int64_t>(s.size() - cut)) << cut;
            // The second call sees 2 - cut junk bytes, so cut 0, 1, 2 give offsets 3, 2, 1; after
            // a first call that already synced it reports -1.
            EXPECT_EQ(resync, cut <= junk.size() ? static_cast<int64_t>(junk.size() - cut + 1) : -1);
        }
        // The frame buffer keeps only the frame, not the skipped junk.
        EXPECT_EQ(Bytes(ctx->frame, ctx->frame + ctx->frame_len), frame);
        EXPECT_EQ(ctx->reg[4], 1019);
    }
}

TEST(RcvrMachine, Rtcm3IdsAndFailures) {
    // Empty payload: message number 0, sub-id from the reserved bits only.
    auto ctx = new_ctx(kxrcvr_start_rtcm3);
    int64_t resync = -1;
    // The second argument sets the reserved bits; with no payload the frame is 3 header plus 3
    // check bytes, so the run returns 6.
    Bytes f = make_frame({}, 0x05);
    EXPECT_EQ(kxrcvr_run(ctx.get(), f.data(), static_cast<int64_t>(f.size()), &resync), 6);
    EXPECT_EQ(ctx->reg[4], 0);
    // Reserved bits land in the top byte of R5: 5 * 16777216 is 5 << 24.
    EXPECT_EQ(ctx->reg[5], 5 * 16777216);

    // Reserved bits, sub-type nibble and the two following bytes.
    ctx = new_ctx(kxrcvr_start_rtcm3);
    f = make_frame({0xFF, 0xA7, 0x12, 0x34, 0x56}, 0x3F);
    EXPECT_EQ(kxrcvr_run(ctx.get(), f.data(), static_cast<int64_t>(f.size()), &resync), static_cast<int64_t>(f.size()));
    // 0xFF 0xA7 gives the 12-bit number 0xFFA = 4090 and leaves 7 as the sub-type nibble.
    EXPECT_EQ(ctx->reg[4], 4090);
    // R5 packs the nibble in bits 0-7, the next two payload bytes in bits 8-23 and the reserved
    // bits from bit 24 up.
    EXPECT_EQ(ctx->reg[5], 0x7 + 0x12 * 256 + 0x34 * 65536 + int64_t{0x3F} * 16777216);

    // A corrupted frame fails at its check and the machine is back at its sync step.
    ctx = new_ctx(kxrcvr_start_rtcm3);
    f = make_frame(make_payload(1005, 19, 3));
    // Flips one payload bit (the header is bytes 0-2), so only the check can catch it.
    f[10] ^= 0x40;
    EXPECT_EQ(kxrcvr_run(ctx.get(), f.data(), static_cast<int64_t>(f.size()), &resync), KXRCVR_FAIL_CHECK);
    EXPECT_EQ(resync, 1);
    EXPECT_EQ(ctx->step_idx, 0);
    // The same context takes a good frame after the failure without re-initialising.
    const Bytes good = make_frame(make_payload(1005, 19, 3));
    EXPECT_EQ(kxrcvr_run(ctx.get(), good.data(), static_cast<int64_t>(good.size()), &resync),
              static_cast<int64_t>(good.size()));
}

// Decodes one frame with a fresh context and returns its id text; run and format results are
// asserted here, so a failure shows in the calling test.
std::string id_text(const Bytes& payload) {
    auto ctx = new_ctx(kxrcvr_start_rtcm3);
    const Bytes f = make_frame(payload);
    int64_t resync = -1;
    EXPECT_GT(kxrcvr_run(ctx.get(), f.data(), static_cast<int64_t>(f.size()), &resync), 0);
    char buf[32];
    EXPECT_EQ(kxrcvr_format_rtcm3(ctx.get(), buf, sizeof buf), 0);
    return buf;
}

TEST(RcvrMachine, Rtcm3IdText) {
    EXPECT_EQ(id_text(make_payload(1019, 61, 1)), "1019");
    EXPECT_EQ(id_text({0xFF, 0xA7, 0x40, 0x00}), "4090.7.2");
    EXPECT_EQ(id_text({0xFF, 0xA7, 0xF8, 0x80}), "4090.7.12");
    EXPECT_EQ(id_text({0xFF, 0xA7, 0xC8, 0x00}), "4090.7.5");
    // Sub-type nibble 0xF gives the "XXX" form.
    EXPECT_EQ(id_text({0xFF, 0xAF, 0x00, 0x00}), "4090.XXX");
    EXPECT_EQ(id_text({0xFF, 0xA8, 0x10, 0x00}), "4090.8.16");

    auto ctx = new_ctx(kxrcvr_start_rtcm3);
    char small[11];
    // Even on a fresh context an 11-byte or null buffer gives -2; a null context gives -3 and
    // message number 10000 gives -1.
    EXPECT_EQ(kxrcvr_format_rtcm3(ctx.get(), small, sizeof small), -2);
    EXPECT_EQ(kxrcvr_format_rtcm3(ctx.get(), nullptr, 20), -2);
    char buf[16];
    EXPECT_EQ(kxrcvr_format_rtcm3(nullptr, buf, sizeof buf), -3);
    ctx->reg[4] = 10000;
    EXPECT_EQ(kxrcvr_format_rtcm3(ctx.get(), buf, sizeof buf), -1);
}

// A small table of generic steps, run a byte at a time: a one-byte length
// into R3, that many bytes, a little-endian word into R6 with R7 += R3, then
// a strict hex check into R8. Shows that a protocol is a matter of tables.
const KXRCVR_STEP kTestSteps[] = {
    {kxrcvr_step_u8, 3, 0, 0, 0, 0},
    {kxrcvr_step_copy, -3, 0, 100, 0, 0},
    {kxrcvr_step_u16le, 2, 4, 7, -3, 0},
    {kxrcvr_step_hex_strict, 8, 0, 0, 0, 0},
};

// Start operation of a test protocol over a step table.
template <const KXRCVR_STEP* Table, int64_t Count, int64_t Word>
void start_table(KXRCVR_CTX* ctx) {
    ctx->proto_word = Word;
    ctx->table = Table;
    ctx->step_count = Count;
    // reset points back at this same start, so a restart reruns this table from step 0.
    ctx->reset = start_table<Table, Count, Word>;
    ctx->restart = 1;
    ctx->step_idx = 0;
}
constexpr KXRCVR_START_FN start_test_protocol = start_table<kTestSteps, 4, 99 * 256>;

TEST(RcvrMachine, GenericStepsAcrossBlocks) {
    const Bytes s = {3, 'a', 'b', 'c', 0x34, 0x12, '7', 'F', '\r', '\n'};
    auto ctx = new_ctx(start_test_protocol);
    int64_t resync = -1;
    // One byte per call: every call before the last returns 0 as no frame has completed, and the
    // final LF call returns 1, the bytes consumed from its block.
    for (size_t i = 0; i + 1 < s.size(); ++i) ASSERT_EQ(kxrcvr_run(ctx.get(), &s[i], 1, &resync), 0) << i;
    EXPECT_EQ(kxrcvr_run(ctx.get(), &s.back(), 1, &resync), 1);
    EXPECT_EQ(ctx->reg[3], 3);
    EXPECT_EQ(ctx->reg[6], 0x1234);
    // R7 starts at 0 and gains R3 once, so it ends at 3; R6 reads 0x34 0x12 little-endian as
    // 0x1234.
    EXPECT_EQ(ctx->reg[7], 3);
    EXPECT_EQ(ctx->reg[8], 0x7F);
    EXPECT_EQ(Bytes(ctx->frame, ctx->frame + ctx->frame_len), s);

    // Lower-case digits fail the strict check.
    ctx = new_ctx(start_test_protocol);
    Bytes bad = s;
    bad[7] = 'f';
    EXPECT_EQ(kxrcvr_run(ctx.get(), bad.data(), static_cast<int64_t>(bad.size()), &resync), KXRCVR_FAIL_BYTE);
}

// A length rule that would run past the frame buffer fails instead.
const KXRCVR_STEP kLongSteps[] = {
    {kxrcvr_step_u32le, 3, 0, 0, 0, 0},
    {kxrcvr_step_copy, -3, 0, 0, 0, 0},
};

constexpr KXRCVR_START_FN start_long_protocol = start_table<kLongSteps, 2, 98 * 256>;

TEST(RcvrMachine, FrameBufferIsBounded) {
    auto ctx = new_ctx(start_long_protocol);
    Bytes s(20000, 0x55);
    s[0] = 0xFF;
    s[1] = 0xFF;
    s[2] = 0;
    // Little-endian 0x0000FFFF is more than the 20000 bytes offered, so the failure must come from
    // the buffer bound, not from the input running out.
    s[3] = 0;  // 65535 bytes announced
    int64_t resync = -1;
    int64_t r = 0;
    // Stops at the first nonzero result.
    for (size_t i = 0; i < s.size() && r == 0; i += 1000) r = kxrcvr_run(ctx.get(), s.data() + i, 1000, &resync);
    EXPECT_EQ(r, KXRCVR_FAIL_BUFFER);
}

TEST(RcvrChecksums, Helpers) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    uint32_t crc = 0xFFFFFFFFu;
    // Mode 1 from all ones, complemented after, gives the CRC-32 check value; mode 0 from zero
    // gives CRC-16/KERMIT, and a last argument of 1 changes that result.
    EXPECT_EQ(KXRCVR_CrcUpdate(&crc, digits, 9, 1, 0), 0);
    EXPECT_EQ(~crc, 0xCBF43926u);  // CRC-32 check value
    crc = 0;
    EXPECT_EQ(KXRCVR_CrcUpdate(&crc, digits, 9, 0, 0), 0);
    EXPECT_EQ(crc, 0x2189u);  // CRC-16/KERMIT check value
    crc = 0;
    EXPECT_EQ(KXRCVR_CrcUpdate(&crc, digits, 9, 0, 1), 0);
    EXPECT_NE(crc, 0x2189u);
    crc = 0x1234;
    // Unknown mode 2 returns -1 and leaves the register as it was; zero length returns 0 with no
    // change.
    EXPECT_EQ(KXRCVR_CrcUpdate(&crc, digits, 9, 2, 0), -1);
    EXPECT_EQ(crc, 0x1234u);
    EXPECT_EQ(KXRCVR_CrcUpdate(&crc, digits, 0, 1, 0), 0);
    EXPECT_EQ(crc, 0x1234u);
    EXPECT_EQ(KXRCVR_CrcUpdate(nullptr, digits, 9, 1, 0), -1);

    uint32_t v = 0;
    EXPECT_EQ(KXRCVR_SumBytes(&v, digits, 9), 0);
    // '1'..'9' are 49..57, summing to 477.
    EXPECT_EQ(v, 477u);
    v = 0xFFFF;
    EXPECT_EQ(KXRCVR_SumWords16(&v, digits, 8), 0);
    // Pairs are read big-endian ('1','2' is 0x3132) and added to the start value modulo 65536; an
    // odd length returns -2.
    EXPECT_EQ(v, (0xFFFFu + 0x3132 + 0x3334 + 0x3536 + 0x3738) & 0xFFFF);
    EXPECT_EQ(KXRCVR_SumWords16(&v, digits, 9), -2);
    v = 0x100;
    EXPECT_EQ(KXRCVR_XorBytes(&v, digits, 2), 0);
    // 0x31 ^ 0x32 = 0x03 and the 0x100 start does not survive, so only a low byte remains.
    EXPECT_EQ(v, 0x03u);
    EXPECT_EQ(KXRCVR_SumBytes(nullptr, digits, 1), -1);
    EXPECT_EQ(KXRCVR_XorBytes(nullptr, digits, 1), -1);

    const Bytes f = make_frame(make_payload(1230, 10, 5));
    // CRC-24Q over a frame including its own three check bytes yields 0.
    EXPECT_EQ(KXRCVR_Crc24q(f.data(), static_cast<int64_t>(f.size())), 0u);
    EXPECT_EQ(KXRCVR_Crc24q(digits, 9), 0xCDE703u);
}

}  // namespace
