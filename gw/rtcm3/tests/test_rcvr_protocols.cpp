// The receiver protocols other than RTCM 3: a good frame of each split at
// every byte, wrong checks and syncs, length limits, the in-sync variants,
// table switches, id texts, and the recordings under all eighteen protocols.
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rcvr_machine.h"
#include "rcvr_proto_frames.h"
#include "rtcm3_test_util.h"

namespace {

using namespace rcvr_test;
using rtcm3_test::Frame;
using rtcm3_test::Rtcm3Input;

std::unique_ptr<KXRCVR_CTX> new_ctx(int proto) {
    auto ctx = std::make_unique<KXRCVR_CTX>();
    kxrcvr_ctx_init(ctx.get(), kxrcvr_start_op(proto));
    return ctx;
}

// Runs the machine once over s; the result of the run.
int64_t run(KXRCVR_CTX* ctx, const Bytes& s) {
    int64_t resync = -1;
    return kxrcvr_run(ctx, s.data(), static_cast<int64_t>(s.size()), &resync);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr int64_t chars(const char* s, int n) {
    int64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
    return v;
}

// One good frame of a protocol: the stream bytes (lead bytes that the frame
// does not keep, then the frame), R4, R5, the id text (empty: the protocol
// has none) and the offset from the end of a byte of its check.
struct Good {
    int proto;
    Bytes lead;
    Bytes frame;
    int64_t r4;
    int64_t r5;
    std::string text;
    size_t check_from_end;
};

std::vector<Good> good_frames() {
    const Bytes p4a = p4_frame(250, 20);
    const Bytes p12data = {0x01, 0xDD, 0x0D, 0x30};
    return {
        {1, {}, p1_frame(42, 100), 42, 0, "", 1},
        {2, {}, headed_frame("JP", 84, false), chars("JP", 2), 0, "JP", 1},
        {2, {}, headed_frame("rE", 8, true), chars("rE", 2), 0, "rE", 1},
        {2, {}, headed_frame("rM", 40, true), chars("rM", 2), 0, "rM", 2},
        {2, {}, headed_frame("~~", 4, false), chars("~~", 2), 0, "~~", 1},
        {2, {}, headed_frame("GT", 4, false, true), chars("GT", 2), 0, "GT", 1},
        {3, {}, p3_frame(0x40, filler(10, 3)), 0x40, 0, "", 2},
        {3, {}, p3_frame(0x13, {}), 0x13, 0, "", 2},
        {4, {}, p4a, 250, p4a[5], "", 1},
        {4, {}, p4_frame(7, 3), 7, -1, "", 2},
        {5, {'%'}, headed_frame("GE", 10, false), chars("GE", 2), 0, "", 1},
        {5, {'%'}, headed_frame("rM", 12, true), chars("rM", 2), 0, "", 1},
        {6,
         {},
         sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         chars("GGA", 3),
         chars("GP", 2),
         "GGA",
         3},
        {6, {}, sentence("XYZDA,201530.00,04,07,2002,00,00"), chars("ZDA", 3), chars("XY", 2), "ZDA", 4},
        {7, {}, sentence("PASHR,POS,0,10,151119.00"), chars("POS", 3), 'R', "", 3},
        {7, {}, p7_binary("MCA", 37, true), chars("MCA", 3), 'R', "", 3},
        {7, {}, p7_binary("SNV", 132, false), chars("SNV", 3), 'R', "", 3},
        {8, {}, sentence("DGGPS,1,2,3"), chars("GPS", 3), 0, "", 3},
        {8, {}, p8_binary('W', 35), chars("R8_", 3), 'W', "", 3},
        {9, {}, p9_frame(5, 30), 5, 0, "", 1},
        {10, {}, p10_frame(9, 2, {4, 6, 10}), 9, 2 + 3 * 256 + 3 * 65536, "", 1},
        {11, {}, sentence("PTLWABC,1,2,x"), chars("ABC", 3), 0, "ABC", 3},
        {12, {}, p12_frame(0x41, 0x12, 0x34, p12data), 0x41, 0x1234, "", 2 + 4 + 2 + 1},
        {13, {}, p13_frame(0xFF, 6, 20), 6, 0xFF, "", 1},
        {13, {}, p13_frame(0x01, 7, 300), 7, 0x01, "", 1},
        {15, {}, sentence("GNRMC,1,2", true, "\n"), chars("RMC", 3), chars("GN", 2), "RMC", 2},
        {16, {}, p16_frame(0xAF), 0xAF, 0, "", 1},
        {16, {}, p16_frame(0x90), 0x90, 0, "", 1},
        {17, {}, p17_frame(), 0x0CFC, 0, "", 1},
        {18, {}, p18_frame(0x21, 30), 0x21, 0, "", 2},
    };
}

const Bytes kJunk = {0x00, 0x11, 0x00};

TEST(RcvrProtocols, GoodFrameSplitAtEveryByte) {
    for (const Good& g : good_frames()) {
        ASSERT_TRUE(frame_ok(g.proto, g.frame)) << g.proto;
        const Bytes s = cat({kJunk, g.lead, g.frame, kJunk});
        for (size_t cut = 0; cut <= s.size(); ++cut) {
            Rtcm3Input in({g.proto});
            testing::internal::CaptureStdout();  // protocol 18 writes its lines
            const std::vector<Frame> got = in.feed(s, {cut});
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(got.size(), 1u) << "protocol " << g.proto << " cut " << cut;
            EXPECT_EQ(got[0].bytes, g.frame) << g.proto;
            EXPECT_EQ(got[0].protocol_id, g.proto);
            EXPECT_EQ(got[0].msg_no, g.r4) << g.proto;
            EXPECT_EQ(got[0].sub_id, g.r5) << g.proto;
        }
        // The id text through the input's record.
        Rtcm3Input in({g.proto});
        testing::internal::CaptureStdout();
        ASSERT_EQ(KXRCVR_FeedInput(in.handle(), s.data(), static_cast<int64_t>(s.size()), 0), 0);
        testing::internal::GetCapturedStdout();
        KXRCVR_MSG m;
        int32_t wait = 0;
        ASSERT_EQ(KXRCVR_MsgGet(in.handle(), &m, &wait), 0);
        char text[16];
        EXPECT_EQ(KXRCVR_MsgIdString(&m, text, sizeof text), g.text.empty() ? 3001 : 0) << g.proto;
        EXPECT_EQ(std::string(text), g.text) << g.proto;
        KXRCVR_MsgRelease(in.handle(), &m);
    }
}

// Another byte in place of a check byte (a hex digit stays a hex digit).
uint8_t other(uint8_t b) {
    if (upper_hex(b) || (b >= 'a' && b <= 'f')) return b == '0' ? '1' : '0';
    return static_cast<uint8_t>(b ^ 0x01);
}

TEST(RcvrProtocols, WrongCheckOrSyncGivesNoFrame) {
    for (const Good& g : good_frames()) {
        Bytes bad = g.frame;
        uint8_t& b = bad[bad.size() - g.check_from_end];
        b = other(b);
        ASSERT_FALSE(frame_ok(g.proto, bad)) << g.proto;
        testing::internal::CaptureStdout();
        auto ctx = new_ctx(g.proto);
        EXPECT_EQ(run(ctx.get(), cat({g.lead, bad})), KXRCVR_FAIL_CHECK) << g.proto;
        EXPECT_EQ(ctx->step_idx, 0) << g.proto;  // back at its sync
        Rtcm3Input in({g.proto});
        EXPECT_TRUE(in.feed(cat({kJunk, g.lead, bad, kJunk}), {}).empty()) << g.proto;

        // A broken first sync byte: nothing starts.
        Bytes s = cat({g.lead, g.frame});
        s[0] = s[0] == '$' ? '#' : static_cast<uint8_t>(s[0] ^ 0x01);
        if (g.proto == 16) s[0] = 0x00;  // any listed id byte would be a sync
        Rtcm3Input in2({g.proto});
        EXPECT_TRUE(in2.feed(s, {}).empty()) << g.proto;
        testing::internal::GetCapturedStdout();
    }
}

TEST(RcvrProtocols, WordsAndStepCounts) {
    // clang-format off
    const struct { int proto; int64_t word; int64_t steps; } table[] = {
        {1, 256, 19}, {2, 512, 6}, {3, 768, 7}, {4, 1024, 7}, {5, 1280, 7}, {6, 1536, 5}, {7, 1792, 7},
        {8, 2048, 6}, {9, 2304, 14}, {10, 2560, 9}, {11, 2816, 5}, {12, 3072, 5}, {13, 3328, 9},
        {14, 3584, 5}, {15, 3840, 5}, {16, 4096, 5}, {17, 4352, 4}, {18, 4608, 10},
    };
    // clang-format on
    for (const auto& t : table) {
        auto ctx = new_ctx(t.proto);
        EXPECT_EQ(ctx->proto_word, t.word) << t.proto;
        EXPECT_EQ(ctx->step_count, t.steps) << t.proto;
    }
    // In-sync variants: the context after a good frame.
    const struct {
        int proto;
        Bytes frame;
        int64_t word;
        int64_t steps;
    } in_sync[] = {
        {2, headed_frame("JP", 84, false), 513, 7},
        {3, p3_frame(0x40, {1, 2}), 769, 7},
        {5, cat({{'%'}, headed_frame("GE", 3, false)}), 1281, 7},
        {16, p16_frame(0xB1), 4097, 4},
    };
    for (const auto& t : in_sync) {
        auto ctx = new_ctx(t.proto);
        ASSERT_GT(run(ctx.get(), t.frame), 0) << t.proto;
        auto next = std::make_unique<KXRCVR_CTX>();
        kxrcvr_ctx_init(next.get(), ctx->reset);
        EXPECT_EQ(next->proto_word, t.word) << t.proto;
        EXPECT_EQ(next->step_count, t.steps) << t.proto;
        // Its own reset is the strict start.
        kxrcvr_ctx_init(next.get(), next->reset);
        EXPECT_EQ(next->proto_word, t.proto * 256) << t.proto;
    }
    // Table switches of 7 and 8: binary messages continue in a second table.
    auto ctx = new_ctx(7);
    Bytes head = str("$PASHR,MPC,");
    EXPECT_EQ(run(ctx.get(), head), 0);
    EXPECT_EQ(ctx->step_count, 10);
    ctx = new_ctx(8);
    EXPECT_EQ(run(ctx.get(), str("DGR8h")), 0);
    EXPECT_EQ(ctx->step_count, 8);
    ctx = new_ctx(8);
    EXPECT_EQ(run(ctx.get(), str("$DGGPS,")), 0);
    EXPECT_EQ(ctx->step_count, 6);
}

// Feeds s to an input with one protocol; the frames.
std::vector<Frame> frames_of(int proto, const Bytes& s) {
    Rtcm3Input in({proto});
    return in.feed(s, {});
}

TEST(RcvrProtocols, LengthLimitsAndLongestFrames) {
    // The longest frame each length rule allows is taken; one byte more fails
    // before anything is copied. No frame exceeds the frame buffer.
    const struct {
        int proto;
        Bytes longest;
        Bytes too_long;
        int64_t code;
    } table[] = {
        {1, p1_frame(1, 4096, 28 + 64), p1_frame(1, 4097), KXRCVR_FAIL_RANGE},
        {1, p1_frame(1, 0, 28 + 64), p1_frame(1, 0, 28 + 65), KXRCVR_FAIL_RANGE},
        {2, headed_frame("rM", 0xFFF - 2, true), str("rM000"), KXRCVR_FAIL_RANGE},
        {3, p3_frame(0x40, filler(255, 1)), p3_frame(0x13, {1}), KXRCVR_FAIL_BYTE},
        {4, p4_frame(1, 2000), p4_frame(1, 2001), KXRCVR_FAIL_RANGE},
        {5, cat({{'%'}, headed_frame("rM", 0xFFF - 2, true)}), {}, 0},
        {7, p7_binary("RPC", 1001, false), p7_binary("RPC", 1002, false), KXRCVR_FAIL_RANGE},
        {8, p8_binary('i', 79), {}, 0},
        {9, p9_frame(1, 8200), p9_frame(1, 8201), KXRCVR_FAIL_RANGE},
        {13, p13_frame(0xFF, 1, 2048), p13_frame(0xFF, 1, 2049), KXRCVR_FAIL_LONG},
        {16, p16_frame(0xAF), {}, 0},
        {17, p17_frame(), {}, 0},
        {18, p18_frame(1, 2000), p18_frame(1, 2001), KXRCVR_FAIL_RANGE},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.proto);
        EXPECT_LE(t.longest.size(), static_cast<size_t>(KXRCVR_FRAME_BUF));
        testing::internal::CaptureStdout();  // protocol 18 writes its lines
        auto ctx = new_ctx(t.proto);
        const int64_t r_longest = run(ctx.get(), t.longest);
        int64_t r_too_long = 0;
        if (!t.too_long.empty()) {
            ctx = new_ctx(t.proto);
            int64_t resync = -1;
            // Only the header bytes are there: the limit fails before the copy
            // ("rM000" of protocol 2 announces no byte at all).
            r_too_long = kxrcvr_run(ctx.get(), t.too_long.data(), std::min<int64_t>(40, t.too_long.size()), &resync);
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r_longest, static_cast<int64_t>(t.longest.size()));
        if (!t.too_long.empty()) {
            EXPECT_EQ(r_too_long, t.code);
        }
    }
    // Protocol 6 and its kin: at most 1024 characters of fields.
    const std::string fields = "," + std::string(1022, 'A');
    EXPECT_EQ(frames_of(6, sentence("GPTXT" + fields)).size(), 1u);
    EXPECT_TRUE(frames_of(6, sentence("GPTXT" + fields + "A")).empty());
    // Protocol 10: the chain fits the frame buffer less 4 bytes.
    std::vector<int> blocks(48, 255);
    EXPECT_EQ(frames_of(10, p10_frame(1, 1, blocks)).size(), 1u);
    blocks.push_back(60);
    auto ctx = new_ctx(10);
    EXPECT_EQ(run(ctx.get(), p10_frame(1, 1, blocks)), KXRCVR_FAIL_BUFFER);
    // Protocol 12: a frame reaching 12,287 bytes before its CR.
    ctx = new_ctx(12);
    const Bytes p12_long = p12_frame(0x41, 1, 2, Bytes(KXRCVR_FRAME_BUF, 0x33));
    EXPECT_EQ(run(ctx.get(), p12_long), KXRCVR_FAIL_BUFFER);
    const Bytes p12_max = p12_frame(0x41, 1, 2, Bytes(KXRCVR_FRAME_BUF - 1 - 5, 0x33));
    EXPECT_EQ(p12_max.size(), static_cast<size_t>(KXRCVR_FRAME_BUF - 1 + 2));
    ctx = new_ctx(12);
    EXPECT_EQ(run(ctx.get(), p12_max), KXRCVR_FAIL_BUFFER);
    const Bytes p12_ok = p12_frame(0x41, 1, 2, Bytes(KXRCVR_FRAME_BUF - 2 - 5, 0x33));
    EXPECT_EQ(frames_of(12, p12_ok).size(), 1u);
    EXPECT_EQ(p12_ok.size(), static_cast<size_t>(KXRCVR_FRAME_BUF));
}

TEST(RcvrProtocols, Protocol10Chain) {
    // Lead bytes in R10, R11, ...; block count and R7 in the sub-id.
    auto ctx = new_ctx(10);
    const Bytes f = p10_frame(3, 4, {5, 4, 9}, 2);
    ASSERT_EQ(run(ctx.get(), f), static_cast<int64_t>(f.size()));
    EXPECT_EQ(ctx->reg[10], 1);
    EXPECT_EQ(ctx->reg[12], 3);
    EXPECT_EQ(ctx->reg[6], 3);
    EXPECT_EQ(ctx->reg[5], 4 + 3 * 256 + 2 * 65536);
    // A length byte below 4.
    Bytes s = f;
    s[5] = 3;
    ctx = new_ctx(10);
    EXPECT_EQ(run(ctx.get(), s), KXRCVR_FAIL_RANGE);
    // A check point whose segment XOR is not 0.
    s = f;
    s[6] ^= 0x10;
    ctx = new_ctx(10);
    EXPECT_EQ(run(ctx.get(), s), KXRCVR_FAIL_CHECK);
    // 255 blocks are taken, the 256th fails.
    const std::vector<int> many(255, 4);
    EXPECT_EQ(frames_of(10, p10_frame(1, 1, many)).size(), 1u);
    ctx = new_ctx(10);
    EXPECT_EQ(run(ctx.get(), p10_frame(1, 1, std::vector<int>(256, 4))), KXRCVR_FAIL_RANGE);
}

TEST(RcvrProtocols, SentenceRules) {
    // Any talker; an unlisted type is refused whatever its check.
    EXPECT_EQ(frames_of(6, sentence("QQGGA,1")).size(), 1u);
    EXPECT_TRUE(frames_of(6, sentence("GPXXX,1")).empty());
    EXPECT_TRUE(frames_of(15, sentence("GPXXX,1")).empty());
    EXPECT_TRUE(frames_of(6, sentence("GpGGA,1")).empty());  // address characters 0-9, A-Z
    // Lower-case digits and LF alone: 15 only.
    EXPECT_TRUE(frames_of(6, sentence("GPGGA,1", true)).empty());
    EXPECT_EQ(frames_of(15, sentence("GPGGA,1", true)).size(), 1u);
    EXPECT_TRUE(frames_of(6, sentence("GPGGA,1", false, "\n")).empty());
    EXPECT_EQ(frames_of(15, sentence("GPGGA,1", false, "\n")).size(), 1u);
    // Protocol 15 leaves a CR out of the XOR.
    Bytes with_cr = sentence("GPGGA,1\r2");
    EXPECT_TRUE(frames_of(15, with_cr).empty());
    Bytes cr_free = sentence("GPGGA,12");
    cr_free.insert(cr_free.begin() + 8, '\r');
    EXPECT_EQ(frames_of(15, cr_free).size(), 1u);
    // A separator must follow the address (the text step's own line).
    testing::internal::CaptureStdout();
    EXPECT_TRUE(frames_of(6, sentence("GPGGAX,1")).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DBG: NMEA ERROR expecting separator !\n");
    // Protocol 11: "$PTLW" only, either case of check digits, LF alone.
    EXPECT_TRUE(frames_of(11, sentence("PTLXABC,1")).empty());
    EXPECT_TRUE(frames_of(11, sentence("PTLWAbC,1")).empty());
    EXPECT_EQ(frames_of(11, sentence("PTLW123,1", true, "\n")).size(), 1u);
    // Characters before the "$" are skipped; two sentences back to back.
    const Bytes two = cat({str("xx"), sentence("GPGLL,1"), sentence("GPVTG,2")});
    const std::vector<Frame> got = frames_of(6, two);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].msg_no, chars("VTG", 3));
}

TEST(RcvrProtocols, Protocol7And8Messages) {
    // The fourteen binary ids of 7 and RPC, each in its layout and check.
    // clang-format off
    const struct { const char* id; size_t b; bool x; } ids[] = {
        {"ALM", 70, false}, {"SAL", 70, false}, {"SNW", 70, false}, {"MBN", 42, false}, {"MCA", 37, true},
        {"MCL", 49, true}, {"MP1", 66, true}, {"MP2", 66, true}, {"MPC", 95, true}, {"PBN", 56, false},
        {"SAG", 44, false}, {"SNG", 44, false}, {"SAW", 38, false}, {"SNV", 132, false}, {"RPC", 20, false},
    };
    // clang-format on
    for (const auto& e : ids) {
        const Bytes f = p7_binary(e.id, e.b, e.x);
        ASSERT_TRUE(frame_ok(7, f)) << e.id;
        const std::vector<Frame> got = frames_of(7, cat({str("ab"), f, sentence("PASHS,RST,1")}));
        ASSERT_EQ(got.size(), 2u) << e.id;
        EXPECT_EQ(got[0].bytes, f) << e.id;
        EXPECT_EQ(got[0].msg_no, chars(e.id, 3));
        EXPECT_EQ(got[1].sub_id, 'S');
        Bytes bad = f;
        bad[bad.size() - 3] ^= 0x04;
        EXPECT_TRUE(frames_of(7, bad).empty()) << e.id;
    }
    EXPECT_TRUE(frames_of(7, sentence("PASHT,POS,1")).empty());  // Q, R or S only
    // Protocol 8: the six binary types, and any other type fails.
    const struct {
        char t;
        size_t n;
    } types[] = {{'+', 1}, {'W', 35}, {'r', 35}, {'h', 17}, {'i', 79}, {'x', 37}};
    for (const auto& t : types) {
        const Bytes f = p8_binary(t.t, t.n);
        const std::vector<Frame> got = frames_of(8, f);
        ASSERT_EQ(got.size(), 1u) << t.t;
        EXPECT_EQ(got[0].sub_id, t.t);
    }
    auto ctx = new_ctx(8);
    EXPECT_EQ(run(ctx.get(), p8_binary('Q', 9)), KXRCVR_FAIL_CHECK);
    EXPECT_TRUE(frames_of(8, sentence("DGGPX,1")).empty());
}

TEST(RcvrProtocols, HeadedFramesAndInSync) {
    // Protocol 2: no sync on an unlisted header; after a listed header's good
    // frame any id follows, line ends between frames.
    const Bytes ab = headed_frame("AB", 6, false);
    EXPECT_TRUE(frames_of(2, ab).empty());
    const Bytes s = cat({headed_frame("~~", 4, false), str("\r\n"), ab, headed_frame("rV", 7, true),
                         headed_frame("XY", 3, false, true)});
    std::vector<Frame> got = frames_of(2, s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].bytes, ab);
    EXPECT_EQ(got[2].msg_no, chars("rV", 2));
    // A failure returns to the strict search: the unlisted frame behind a
    // broken one is not taken.
    Bytes broken = headed_frame("AB", 6, false);
    broken.back() ^= 1;
    got = frames_of(2, cat({headed_frame("~~", 4, false), broken, ab, headed_frame("GT", 6, false)}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].msg_no, chars("GT", 2));
    // In sync, a second id character outside "0".."~" or a lower-case digit fails.
    for (const char* bad_head : {"A\x7f"
                                 "003",
                                 "AB00a"}) {
        auto ctx = new_ctx(2);
        ASSERT_GT(run(ctx.get(), headed_frame("~~", 4, false)), 0);
        auto next = std::make_unique<KXRCVR_CTX>();
        kxrcvr_ctx_init(next.get(), ctx->reset);
        EXPECT_EQ(run(next.get(), str(bad_head)), KXRCVR_FAIL_BYTE) << bad_head;
        EXPECT_EQ(next->proto_word, 512);
    }
    // Protocol 5: strict "%" ids, then any; CR LF between frames; a CRC only for "rM".
    EXPECT_TRUE(frames_of(5, cat({{'%'}, headed_frame("AB", 4, false)})).empty());
    got = frames_of(5, cat({{'%'},
                            headed_frame("NE", 4, false),
                            str("\r\n%"),
                            headed_frame("AB", 4, false),
                            {'%'},
                            headed_frame("rE", 4, false)}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].msg_no, chars("AB", 2));
    // Protocol 3: strict types only; in sync any type and the one-byte answers.
    EXPECT_TRUE(frames_of(3, p3_frame(0x41, {1})).empty());
    got = frames_of(3, cat({p3_frame(0x57, {9}), {0x06}, p3_frame(0x41, {1, 2}), {0x15}}));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].bytes, Bytes{0x06});
    EXPECT_EQ(got[1].msg_no, 1);
    EXPECT_EQ(got[1].sub_id, 6);
    EXPECT_EQ(got[2].msg_no, 0x41);
    EXPECT_EQ(got[3].sub_id, 0x15);
    // A stray byte in sync fails; the strict search takes over again.
    got = frames_of(3, cat({p3_frame(0x57, {9}), {0x07}, p3_frame(0x41, {1, 2}), p3_frame(0x98, {})}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].msg_no, 0x98);
    // Protocol 16: a frame with a wrong CRC is refused and the next one found;
    // in sync CR LF may stand between frames, and must be followed by an id.
    Bytes bad16 = p16_frame(0xB3);
    bad16[5] ^= 1;
    got = frames_of(16, cat({{0x01}, bad16, p16_frame(0xB5), str("\r\n"), p16_frame(0x91), p16_frame(0x92)}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg_no, 0xB5);
    EXPECT_EQ(got[1].msg_no, 0x91);
    for (const Bytes& tail : {str("\r\x01"), str("\r\n\x01")}) {
        auto ctx = new_ctx(16);
        ASSERT_GT(run(ctx.get(), p16_frame(0xB1)), 0);
        auto next = std::make_unique<KXRCVR_CTX>();
        kxrcvr_ctx_init(next.get(), ctx->reset);
        EXPECT_EQ(run(next.get(), tail), KXRCVR_FAIL_BYTE);
    }
    // In sync, a frame failing its check is skipped whole.
    auto ctx = new_ctx(16);
    ASSERT_GT(run(ctx.get(), p16_frame(0xB1)), 0);
    auto next = std::make_unique<KXRCVR_CTX>();
    kxrcvr_ctx_init(next.get(), ctx->reset);
    int64_t resync = -1;
    EXPECT_EQ(kxrcvr_run(next.get(), bad16.data(), static_cast<int64_t>(bad16.size()), &resync), KXRCVR_FAIL_CHECK);
    EXPECT_EQ(resync, static_cast<int64_t>(bad16.size()));
}

TEST(RcvrProtocols, EscapesAndLongForms) {
    // Protocol 12: DD DD is DD and DD 02 is 0D, stored as received.
    const Bytes f = p12_frame(0x62, 0xDD, 0x0D, {0x0D, 0xDD, 0x44});
    std::vector<Frame> got = frames_of(12, f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, f);
    EXPECT_EQ(got[0].sub_id, 0xDD0D);
    EXPECT_EQ(got[0].msg_no, 0x62);
    Bytes bad = f;
    bad[3] = 0x05;  // DD 05
    auto ctx = new_ctx(12);
    EXPECT_EQ(run(ctx.get(), bad), KXRCVR_FAIL_BYTE);
    EXPECT_TRUE(frames_of(12, str("!A\x01\x02\r\n")).empty());      // no check byte
    EXPECT_TRUE(frames_of(12, p12_frame(0x50, 1, 2, {})).empty());  // R4 byte outside its ranges
    // Protocol 13: the long form, also for a short length.
    const Bytes lf = p13_frame(0x01, 9, 10, true);
    got = frames_of(13, lf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, lf);
    EXPECT_EQ(got[0].sub_id, 1);
}

TEST(RcvrProtocols, Protocol18Lines) {
    const Bytes f = p18_frame(0x2A, 17);
    Bytes bad = p18_frame(0x2B, 3);
    bad[8] ^= 1;
    testing::internal::CaptureStdout();
    const std::vector<Frame> got = frames_of(18, cat({f, bad, f}));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> lines;
    for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(out.substr(a, b - a));
    ASSERT_EQ(lines.size(), 6u) << out;
    const std::string sync = "found QuorvelUplink sync";
    EXPECT_EQ(lines[0], sync);
    EXPECT_EQ(lines[2], sync);
    EXPECT_EQ(lines[3], "QUORVELUP: CRC wrong");
    EXPECT_EQ(lines[4], sync);
    long n1 = 0, n2 = 0;
    char rest1[64] = {}, rest2[64] = {};
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%ld, %63[^\n]", &n1, rest1), 2) << lines[1];
    ASSERT_EQ(std::sscanf(lines[5].c_str(), "%ld, %63[^\n]", &n2, rest2), 2) << lines[5];
    EXPECT_STREQ(rest1, "got quorvel msg body typ=002A, len=17");
    EXPECT_STREQ(rest2, "got quorvel msg body typ=002A, len=17");
    EXPECT_GE(lines[1].find(','), 4u);  // at least four digits
    EXPECT_EQ(n2, n1 + 1);              // one count for the process
}

TEST(RcvrProtocols, IdFormatters) {
    auto ctx = new_ctx(2);
    ctx->reg[4] = chars("JP", 2);
    char buf[8];
    EXPECT_EQ(kxrcvr_formatter(2)(ctx.get(), buf, 3), 0);
    EXPECT_STREQ(buf, "JP");
    EXPECT_EQ(kxrcvr_formatter(2)(ctx.get(), buf, 2), -2);
    EXPECT_EQ(kxrcvr_formatter(2)(ctx.get(), nullptr, 8), -2);
    EXPECT_EQ(kxrcvr_formatter(2)(nullptr, buf, 8), -3);
    ctx->reg[4] = 0x10000;
    EXPECT_EQ(kxrcvr_formatter(2)(ctx.get(), buf, 8), -1);
    ctx->reg[4] = chars("GGA", 3);
    EXPECT_EQ(kxrcvr_formatter(15)(ctx.get(), buf, 4), 0);
    EXPECT_STREQ(buf, "GGA");
    ctx->reg[4] = chars("Gga", 3);
    EXPECT_EQ(kxrcvr_formatter(11)(ctx.get(), buf, 8), -1);
    for (int p : {1, 3, 4, 5, 7, 8, 9, 10, 12, 13, 16, 17, 18}) EXPECT_EQ(kxrcvr_formatter(p), nullptr) << p;
}

// Recordings: every protocol started on one input ---------------------------------

struct Recording {
    const char* name;
    std::map<int, size_t> frames;  // by protocol; the others give none
};

std::map<int, std::vector<Frame>> feed_all(const Bytes& s, bool random_blocks) {
    std::vector<int> all;
    for (int p = KXRCVR_PROTO_MIN; p <= KXRCVR_PROTO_MAX; ++p) all.push_back(p);
    Rtcm3Input in(all);
    std::vector<size_t> cuts;
    std::mt19937 rng(42);
    for (size_t k = 0; k < s.size();) {
        k += random_blocks ? 1 + rng() % 4000 : 2048;
        if (k < s.size()) cuts.push_back(k);
    }
    std::map<int, std::vector<Frame>> by;
    for (Frame& f : in.feed(s, cuts)) by[f.protocol_id].push_back(std::move(f));
    return by;
}

// Offset of f inside s, or npos.
size_t find_in(const Bytes& s, const Bytes& f, size_t from) {
    auto it = std::search(s.begin() + static_cast<long>(from), s.end(), f.begin(), f.end());
    return it == s.end() ? std::string::npos : static_cast<size_t>(it - s.begin());
}

TEST(RcvrProtocols, RecordingsUnderAllProtocols) {
    const Recording recs[] = {
        {"oemv_200911218.gps", {{1, 317}}},
        {"javad_20110115.jps", {{2, 5249}}},
        {"ubx_20080526.ubx", {{6, 2563}, {13, 2}, {15, 2563}}},
        {"cres_20080526.bin", {}},
        {"gw10_20110121.sbas", {}},
        {"oem3_20090410.gps", {}},
        {"ss2_20080517.log", {}},
    };
    size_t found = 0;
    for (const Recording& r : recs) {
        Bytes s;
        if (!rtcm3_test::read_file(std::string(MIRVO_SHARED_TESTDATA) + "/rcvraw/" + r.name, &s)) continue;
        ++found;
        SCOPED_TRACE(r.name);
        for (bool random_blocks : {false, true}) {
            testing::internal::CaptureStdout();
            const auto by = feed_all(s, random_blocks);
            testing::internal::GetCapturedStdout();
            for (int p = KXRCVR_PROTO_MIN; p <= KXRCVR_PROTO_MAX; ++p) {
                const auto it = by.find(p);
                const size_t n = it == by.end() ? 0 : it->second.size();
                const auto want = r.frames.find(p);
                EXPECT_EQ(n, want == r.frames.end() ? 0u : want->second) << "protocol " << p;
                if (it == by.end()) continue;
                size_t at = 0;
                for (const Frame& f : it->second) {
                    ASSERT_TRUE(frame_ok(p, f.bytes)) << "protocol " << p;
                    at = find_in(s, f.bytes, at);  // in stream order, each a run of the input
                    ASSERT_NE(at, std::string::npos) << "protocol " << p;
                    ++at;
                }
            }
            if (std::string(r.name) == "oemv_200911218.gps") {
                std::map<int, int> ids;
                for (const Frame& f : by.at(1)) ++ids[f.msg_no];
                const std::map<int, int> want = {{41, 25},  {42, 49},  {48, 49}, {83, 50},
                                                 {140, 46}, {287, 90}, {723, 8}};
                EXPECT_EQ(ids, want);
            }
            if (std::string(r.name) == "ubx_20080526.ubx") {
                std::map<int64_t, int> types;
                for (const Frame& f : by.at(6)) ++types[f.msg_no];
                for (const char* t : {"GGA", "GLL", "GRS", "GSA", "RMC", "VTG", "ZDA"})
                    EXPECT_EQ(types[chars(t, 3)], 242) << t;
                EXPECT_EQ(types[chars("GSV", 3)], 869);
                const auto& p13 = by.at(13);
                ASSERT_EQ(p13.size(), 2u);
                EXPECT_EQ(p13[0].bytes.size(), 157u);
                EXPECT_EQ(find_in(s, p13[0].bytes, 0), 76540u);
                EXPECT_EQ(p13[1].bytes.size(), 157u);
                EXPECT_EQ(find_in(s, p13[1].bytes, 0), 108411u);
            }
        }
    }
    if (found == 0) GTEST_SKIP() << "receiver recordings absent under " << MIRVO_SHARED_TESTDATA << "/rcvraw";
}

}  // namespace
