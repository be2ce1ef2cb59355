// Real RTCM 3 recordings: every CRC-valid frame comes out exactly once, in
// order, whatever the block size; partial and bad-CRC frames never.
#include <random>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/tlwparser_cpp.h"
#include "rtcm3_test_util.h"

namespace {

using namespace rtcm3_test;

// A recording file and the number of CRC-valid frames it must give.
struct Recording {
    const char* name;
    size_t frames;  // CRC-valid frames (testdata README)
};

const Recording kRecordings[] = {
    {"hiroshima-20221213-010900.rtcm", 769},
    {"hiroshima-20190529.rtcm", 191},
    {"gmsd7-20121014.rtcm3", 1143},
    {"testglo-20091218.rtcm3", 429},
};

bool load(const std::string& name, Bytes* bytes) { return read_file(testdata_path(name), bytes); }

// Compares delivered frames, in order, with the reference from scan_frames, including each message
// number; an ASSERT here ends only this helper call.
void check_frames(const std::vector<Frame>& got, const std::vector<Bytes>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].bytes, want[i]) << what << " #" << i;
        EXPECT_EQ(got[i].msg_no, RTCM_PeekMsgNumber(want[i].data())) << what << " #" << i;
    }
}

TEST(Rtcm3Recordings, EveryValidFrameOnce) {
    int found = 0;
    for (const Recording& r : kRecordings) {
        Bytes s;
        if (!load(r.name, &s)) continue;
        ++found;
        const std::vector<Bytes> want = scan_frames(s);
        ASSERT_EQ(want.size(), r.frames) << r.name;
        // Blocks of 1 byte, an odd 1029 bytes, 2048 bytes and the whole file at once must all give
        // the same frames.
        for (size_t block : {size_t{2048}, size_t{1}, size_t{1029}, s.size()}) {
            Rtcm3Input in;
            check_frames(in.feed_blocks(s, block), want, std::string(r.name) + " block " + std::to_string(block));
        }
        // Seeding with the file size keeps the random cut points repeatable; the gaps between cuts
        // run from 1 to 4096 bytes.
        std::mt19937 rng(static_cast<uint32_t>(s.size()));
        std::vector<size_t> cuts;
        for (size_t k = 0; k < s.size(); k += 1 + rng() % 4096) cuts.push_back(k);
        Rtcm3Input in;
        check_frames(in.feed(s, cuts), want, std::string(r.name) + " random blocks");
    }
    if (found == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
}

TEST(Rtcm3Recordings, PartialLastFrameIsNotDelivered) {
    Bytes s;
    if (!load("gmsd7-20121014.rtcm3", &s)) GTEST_SKIP() << "gmsd7-20121014.rtcm3 absent";
    Rtcm3Input in;
    const std::vector<Frame> got = in.feed_blocks(s, 2048);
    ASSERT_EQ(got.size(), 1143u);
    // The bytes behind the last delivered frame begin a frame that the file cuts off.
    const Bytes& last = got.back().bytes;
    // end points just past the first occurrence of the last delivered frame.
    const auto end = std::search(s.begin(), s.end(), last.begin(), last.end()) + static_cast<long>(last.size());
    ASSERT_LT(end, s.end());
    EXPECT_EQ(*end, 0xD3);
    // The 10-bit length in header bytes 1–2 plus 6 bytes of framing is the full frame size, which
    // must be more than what remains of the file.
    const size_t announced = (((end[1] & 0x03u) << 8) | end[2]) + 6;
    EXPECT_GT(announced, static_cast<size_t>(s.end() - end));
}

TEST(Rtcm3Recordings, BadCrcFrameIsNotDelivered) {
    Bytes good, bad;
    if (!load("pyrtcm-MIXED-RTCM3.log", &good) || !load("pyrtcm-MIXED-RTCM3BADCRC.log", &bad))
        GTEST_SKIP() << "pyrtcm MIXED captures absent";
    Rtcm3Input a, b;
    const std::vector<Frame> all = a.feed_blocks(good, 64);
    const std::vector<Frame> got = b.feed_blocks(bad, 64);
    // The bad-CRC capture must give exactly one frame fewer than the good one.
    ASSERT_EQ(got.size() + 1, all.size());
    // Every delivered frame is one of the good capture's, and each good frame
    // whose bytes are intact in the bad capture is delivered.
    size_t j = 0;
    // j advances only when the next delivered frame equals the current good frame, so j reaching
    // got.size() proves got is an in-order subsequence of all.
    for (const Frame& f : all) {
        if (j < got.size() && got[j].bytes == f.bytes) ++j;
    }
    EXPECT_EQ(j, got.size());
    EXPECT_EQ(frame_bytes(got), scan_frames(bad));
}

TEST(Rtcm3Recordings, SmallCaptures) {
    const struct {
        const char* name;
        size_t min_frames;
    } caps[] = {
        {"pyrtcm-NTRIP-USCL00CHL0.log", 20},
        {"pyrtcm-RTCM3.log", 1},
        {"pyrtcm-RTCMMSM3.log", 1},
        {"pyrtcm-MT1023.log", 1},
        {"pyrtcm-1230.bin", 1},
        {"pyrtcm-BADHDR.log", 0},
    };
    int found = 0;
    for (const auto& c : caps) {
        Bytes s;
        if (!load(c.name, &s)) continue;
        ++found;
        Rtcm3Input in;
        const std::vector<Frame> got = in.feed_blocks(s, 100);
        EXPECT_GE(got.size(), c.min_frames) << c.name;
        EXPECT_EQ(frame_bytes(got), scan_frames(s)) << c.name;
    }
    if (found == 0) GTEST_SKIP() << "pyrtcm captures absent";
}

// The input threads' way: the wrapper, 2048-byte blocks, take while queued.
TEST(Rtcm3Recordings, ThroughTheWrapper) {
    Bytes s;
    if (!load("hiroshima-20221213-010900.rtcm", &s)) GTEST_SKIP() << "hiroshima recording absent";
    tlwparser_cpp::TlwParserLib parser;
    ASSERT_EQ(parser.StartProtocol(KXRCVR_PROTO_RTCM3), 0);
    std::vector<Bytes> got;
    std::vector<int> numbers;
    const int32_t no_wait = 0;
    for (size_t off = 0; off < s.size(); off += 2048) {
        const size_t n = std::min<size_t>(2048, s.size() - off);
        ASSERT_EQ(parser.FeedInput(s.data() + off, static_cast<uint32_t>(n), 0), 0);
        // Messages are taken only while MsgCount reports queued ones, so MsgGet is never asked for
        // a message that is not there.
        while (parser.MsgCount() > 0) {
            boost::shared_ptr<tlwcpplib::RcvrMsg> m;
            ASSERT_EQ(parser.MsgGet(m, &no_wait), 0);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->protocol_id, KXRCVR_PROTO_RTCM3);
            got.emplace_back(m->frame, m->frame + m->frame_len);
            numbers.push_back(m->msg_no);
        }
    }
    EXPECT_EQ(got, scan_frames(s));
    // The hiroshima recording must yield messages 1005 and 1137 through the wrapper.
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), 1005), numbers.end());
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), 1137), numbers.end());
}

}  // namespace
