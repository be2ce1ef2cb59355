// rcvr_in inputs: handles, stream framing over block boundaries, noise,
// false syncs and corrupt frames, the queue limit, waiting and releasing.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "rcvr_in_testing.h"
#include "rtcm3_test_util.h"
#include "system/tlw_sys_result.h"

namespace {

using namespace rtcm3_test;

struct Stream {
    Bytes bytes;
    std::vector<Frame> expected;  // CRC-valid frames in stream order
};

void add_frame(Stream& s, const Bytes& payload, unsigned reserved = 0) {
    const Bytes f = make_frame(payload, reserved);
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    const int n = static_cast<int>(payload.size());
    const int msg = n >= 2 ? payload[0] * 16 + (payload[1] >> 4) : 0;
    const int sub = (n >= 2 ? (payload[1] & 0x0F) : 0) + (n >= 3 ? payload[2] * 256 : 0) +
                    (n >= 4 ? payload[3] * 65536 : 0) + static_cast<int>(reserved) * 16777216;
    s.expected.push_back(Frame{KXRCVR_PROTO_RTCM3, msg, sub, f});
}

void add_bytes(Stream& s, const Bytes& b) { s.bytes.insert(s.bytes.end(), b.begin(), b.end()); }

// Valid frames between noise, false 0xD3 bytes (one announcing a length that
// reaches over the next real frame), a corrupt frame and a truncated one.
Stream mixed_stream() {
    Stream s;
    std::mt19937 rng(4711);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < n; i += 7) b[i] = 0xD3;
        return b;
    };
    add_bytes(s, noise(40));
    add_frame(s, make_payload(1005, 19, 1));
    add_frame(s, make_payload(1077, 300, 2));
    add_bytes(s, {0xD3, 0x03, 0xFF});  // false sync, 1023 bytes announced
    add_frame(s, make_payload(1019, 61, 3));
    add_frame(s, {}, 0x15);  // empty payload, reserved bits set
    Bytes corrupt = make_frame(make_payload(1087, 120, 4));
    corrupt[50] ^= 0x01;
    add_bytes(s, corrupt);
    add_frame(s, {0xFF, 0xA7, 0xF8, 0x80, 0x11}, 0);  // 4090 sub-type 7
    add_bytes(s, noise(25));
    add_frame(s, make_payload(1230, 9, 5));
    add_bytes(s, {0xD3, 0x00});  // false sync at a block end
    add_frame(s, make_payload(1042, 60, 6));
    Bytes cut = make_frame(make_payload(1046, 60, 7));
    cut.resize(30);  // truncated: never completes
    add_bytes(s, cut);
    add_bytes(s, noise(10));
    add_frame(s, make_payload(1097, 200, 8));
    EXPECT_EQ(scan_frames(s.bytes).size(), s.expected.size());
    return s;
}

void expect_frames(const std::vector<Frame>& got, const std::vector<Frame>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].protocol_id, KXRCVR_PROTO_RTCM3) << what << " #" << i;
        EXPECT_EQ(got[i].msg_no, want[i].msg_no) << what << " #" << i;
        EXPECT_EQ(got[i].sub_id, want[i].sub_id) << what << " #" << i;
        EXPECT_EQ(got[i].bytes, want[i].bytes) << what << " #" << i;
    }
}

TEST(RcvrInput, HandlesInCreationOrder) {
    int32_t a = -1, b = -1;
    ASSERT_EQ(KXRCVR_CreateInput(&a), 0);
    ASSERT_EQ(KXRCVR_CreateInput(&b), 0);
    EXPECT_GE(a, 2000);  // 2000 in a fresh process
    EXPECT_EQ(b, a + 1);
    const int32_t old = a;
    KXRCVR_ReleaseInput(&a);
    EXPECT_EQ(a, -1);
    int32_t n = 0;
    EXPECT_EQ(KXRCVR_MsgCount(old, &n, 0), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(KXRCVR_FeedInput(old, reinterpret_cast<const uint8_t*>("x"), 1, 0), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(KXRCVR_StartProtocol(-1, KXRCVR_PROTO_RTCM3), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(KXRCVR_StartProtocol(b, 0), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(KXRCVR_StartProtocol(b, 19), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(KXRCVR_MsgCount(b, nullptr, 0), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(KXRCVR_CreateInput(nullptr), TLW_SYS_INVALID_PARAMETER);
    KXRCVR_ReleaseInput(&b);
    KXRCVR_ReleaseInput(&b);  // -1: nothing to do
}

TEST(RcvrInput, MixedStreamInOneBlockAndByteByByte) {
    const Stream s = mixed_stream();
    {
        Rtcm3Input in;
        expect_frames(in.feed(s.bytes, {}), s.expected, "one block");
    }
    {
        Rtcm3Input in;
        expect_frames(in.feed_blocks(s.bytes, 1), s.expected, "byte by byte");
    }
    {
        Rtcm3Input in;
        expect_frames(in.feed_blocks(s.bytes, 2048), s.expected, "2048");
    }
}

TEST(RcvrInput, EverySplitPoint) {
    const Stream s = mixed_stream();
    for (size_t cut = 1; cut < s.bytes.size(); ++cut) {
        Rtcm3Input in;
        expect_frames(in.feed(s.bytes, {cut}), s.expected, "cut " + std::to_string(cut));
        if (HasFailure()) return;
    }
}

TEST(RcvrInput, RandomBlockSizes) {
    const Stream s = mixed_stream();
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t k = rng() % 40; k < s.bytes.size(); k += 1 + rng() % 300) cuts.push_back(k);
        Rtcm3Input in;
        expect_frames(in.feed(s.bytes, cuts), s.expected, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

// A run of 0xD3 bytes keeps many hypotheses alive at a block end; none of
// them yields a frame and the real frame behind them comes out once.
// A valid frame carried inside another valid frame's payload. Each sync
// candidate found before a block ends starts a hypothesis of its own, and a
// completed frame drops only the hypotheses that started after it. In one
// block, or when no block ends between the inner frame's end and the outer
// frame's end, only the outer frame comes out; when the inner frame starts
// before a block end and completes in an earlier block than the outer one,
// both come out, inner first, so its bytes are delivered twice.
TEST(RcvrInput, FrameNestedInAnotherFrame) {
    const Bytes inner = make_frame(make_payload(1019, 61, 11));
    Bytes payload = make_payload(4090, 10, 12);
    payload.insert(payload.end(), inner.begin(), inner.end());
    const Bytes tail = make_payload(4090, 20, 13);
    payload.insert(payload.end(), tail.begin() + 2, tail.end());
    const Bytes outer = make_frame(payload);
    const size_t at = 3 + 10;  // the inner frame's 0xD3 within the outer frame
    ASSERT_EQ(outer[at], 0xD3);
    const Bytes after = make_frame(make_payload(1005, 19, 14));
    Bytes s = outer;
    s.insert(s.end(), after.begin(), after.end());

    struct Case {
        const char* what;
        std::vector<size_t> cuts;
        std::vector<Bytes> want;
    } cases[] = {
        {"one block", {}, {outer, after}},
        {"cut before the inner frame", {at}, {outer, after}},
        {"cut inside the inner frame only", {at + 20}, {outer, after}},
        {"cuts inside and behind the inner frame", {at + 20, at + inner.size() + 2}, {inner, outer, after}},
        {"byte by byte", {}, {inner, outer, after}},
    };
    for (Case& c : cases) {
        if (std::string(c.what) == "byte by byte")
            for (size_t k = 1; k < s.size(); ++k) c.cuts.push_back(k);
        Rtcm3Input in;
        EXPECT_EQ(frame_bytes(in.feed(s, c.cuts)), c.want) << c.what;
    }
}

TEST(RcvrInput, SyncFloodAtBlockEnds) {
    Stream s;
    add_bytes(s, Bytes(3000, 0xD3));
    add_frame(s, make_payload(1005, 19, 9));
    add_bytes(s, Bytes(500, 0xD3));
    add_frame(s, make_payload(1006, 21, 10));
    for (size_t block : {size_t{1}, size_t{700}, size_t{2048}}) {
        Rtcm3Input in;
        expect_frames(in.feed_blocks(s.bytes, block), s.expected, "block " + std::to_string(block));
    }
}

TEST(RcvrInput, QueueLimit) {
    Rtcm3Input in;
    const int32_t h = in.handle();
    ASSERT_EQ(KXRCVR_SetMaxMsgs(h, 0), 0);  // unlimited
    ASSERT_EQ(KXRCVR_SetMaxMsgs(h, 100), 0);
    Bytes many;
    for (int i = 0; i < 100; ++i) {
        const Bytes f = make_frame(make_payload(1004, 12, static_cast<uint32_t>(i)));
        many.insert(many.end(), f.begin(), f.end());
    }
    ASSERT_EQ(KXRCVR_FeedInput(h, many.data(), static_cast<int64_t>(many.size()), 0), 0);
    int32_t n = 0;
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 100);
    const Bytes one = make_frame(make_payload(1033, 30, 1));
    EXPECT_EQ(KXRCVR_FeedInput(h, one.data(), static_cast<int64_t>(one.size()), 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(KXRCVR_FeedInput(h, one.data(), static_cast<int64_t>(one.size()), 5), TLW_SYS_TIMEOUT);
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 100);
    ASSERT_EQ(KXRCVR_SetMaxMsgs(h, -1), 0);
    EXPECT_EQ(KXRCVR_FeedInput(h, one.data(), static_cast<int64_t>(one.size()), 0), 0);
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 101);
    EXPECT_EQ(KXRCVR_MsgFlush(h), 0);
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(KXRCVR_FeedInput(h, one.data(), 0, 0), 0);
    EXPECT_EQ(KXRCVR_FeedInput(h, nullptr, 5, 0), TLW_SYS_INVALID_PARAMETER);
}

// Whole frames repeated to about `bytes` bytes.
Bytes repeated(const Bytes& frame, size_t bytes) {
    Bytes b;
    b.reserve(bytes);
    while (b.size() + frame.size() <= bytes) b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

// A block holding far more frames than the queue may: a feeder that does not
// wait (the input threads' way: they feed and take on one thread) queues up to
// the limit and no further; every other frame of the block is refused, counted
// and reported with the queue-full code, and the framing goes on behind them.
TEST(RcvrInput, QueueLimitHoldsWithinABlock) {
    const Bytes empty = {0xD3, 0x00, 0x00, 0x47, 0xEA, 0x4B};
    const Bytes eight = make_frame({0x3E, 0xD0});  // 1005, two payload bytes
    ASSERT_EQ(empty, make_frame({}));
    ASSERT_EQ(eight.size(), 8u);
    struct Case {
        const char* what;
        Bytes frame;
        size_t bytes;
        int32_t limit;
    } cases[] = {
        {"1 MiB of empty frames", empty, size_t{1} << 20, 100},
        {"4 MiB of 8-byte frames", eight, size_t{4} << 20, 1000},
    };
    for (const Case& c : cases) {
        const Bytes block = repeated(c.frame, c.bytes);
        const int32_t frames = static_cast<int32_t>(block.size() / c.frame.size());
        Rtcm3Input in;
        const int32_t h = in.handle();
        ASSERT_EQ(KXRCVR_SetMaxMsgs(h, c.limit), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(KXRCVR_FeedInput(h, block.data(), static_cast<int64_t>(block.size()), 0), TLW_SYS_TIMEOUT) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "rcvr_in: queue full (limit " + std::to_string(c.limit) +
                                                              "), " + std::to_string(frames - c.limit) +
                                                              " frames refused !\n")
            << c.what;
        int32_t queued = -1, refused = -1;
        ASSERT_EQ(KXRCVR_MsgCount(h, &queued, 0), 0);
        ASSERT_EQ(KXRCVR_MsgCount(h, &refused, KXRCVR_COUNT_REFUSED), 0);
        EXPECT_EQ(queued, c.limit) << c.what;
        EXPECT_EQ(queued + refused, frames) << c.what;
        std::vector<Frame> got;
        drain(h, &got);
        ASSERT_EQ(static_cast<int32_t>(got.size()), queued) << c.what;
        for (const Frame& f : got) ASSERT_EQ(f.bytes, c.frame) << c.what;
        // With room again the next frames are queued; the count of refused ones stays.
        const Bytes two = repeated(c.frame, 2 * c.frame.size());
        EXPECT_EQ(KXRCVR_FeedInput(h, two.data(), static_cast<int64_t>(two.size()), 0), 0) << c.what;
        ASSERT_EQ(KXRCVR_MsgCount(h, &queued, 0), 0);
        ASSERT_EQ(KXRCVR_MsgCount(h, &refused, KXRCVR_COUNT_REFUSED), 0);
        EXPECT_EQ(queued, 2) << c.what;
        EXPECT_EQ(refused, frames - c.limit) << c.what;
    }
}

// A feeder waiting for room resumes once a taker has drained the queue to half.
TEST(RcvrInput, FeederWaitsForRoom) {
    Rtcm3Input in;
    const int32_t h = in.handle();
    ASSERT_EQ(KXRCVR_SetMaxMsgs(h, 4), 0);
    const Bytes f = make_frame(make_payload(1004, 12, 1));
    Bytes four;
    for (int i = 0; i < 4; ++i) four.insert(four.end(), f.begin(), f.end());
    ASSERT_EQ(KXRCVR_FeedInput(h, four.data(), static_cast<int64_t>(four.size()), 0), 0);
    std::atomic<int> rc{-1};
    std::thread feeder([&] { rc = KXRCVR_FeedInput(h, f.data(), static_cast<int64_t>(f.size()), 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // usually lets the feeder block first
    for (int i = 0; i < 2; ++i) {
        KXRCVR_MSG m;
        int32_t wait = 1000;
        ASSERT_EQ(KXRCVR_MsgGet(h, &m, &wait), 0);
        KXRCVR_MsgRelease(h, &m);
    }
    feeder.join();
    EXPECT_EQ(rc.load(), 0);
    int32_t n = 0;
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 3);
}

// A feeder that waits for room and a taker that waits for frames, on two
// threads with a small queue: every frame arrives once and in order.
TEST(RcvrInput, FeederAndTakerThreads) {
    const Stream s = mixed_stream();
    Rtcm3Input in;
    const int32_t h = in.handle();
    ASSERT_EQ(KXRCVR_SetMaxMsgs(h, 2), 0);
    constexpr int kRounds = 30;
    std::thread feeder([&] {
        std::mt19937 rng(5);
        for (int round = 0; round < kRounds; ++round) {
            for (size_t off = 0; off < s.bytes.size();) {
                const size_t n = std::min<size_t>(1 + rng() % 200, s.bytes.size() - off);
                ASSERT_EQ(KXRCVR_FeedInput(h, s.bytes.data() + off, static_cast<int64_t>(n), -1), 0);
                off += n;
            }
        }
    });
    std::vector<Frame> got;
    while (got.size() < kRounds * s.expected.size()) {
        KXRCVR_MSG m;
        int32_t wait = -1;
        ASSERT_EQ(KXRCVR_MsgGet(h, &m, &wait), 0);
        got.push_back(Frame{m.protocol_id, m.msg_no, m.sub_id, Bytes(m.frame, m.frame + m.frame_len)});
        KXRCVR_MsgRelease(-1, &m);
    }
    feeder.join();
    std::vector<Frame> want;
    for (int round = 0; round < kRounds; ++round) want.insert(want.end(), s.expected.begin(), s.expected.end());
    expect_frames(got, want, "threads");
}

TEST(RcvrInput, MsgGetWaits) {
    Rtcm3Input in;
    const int32_t h = in.handle();
    KXRCVR_MSG m;
    int32_t wait = 0;
    EXPECT_EQ(KXRCVR_MsgGet(h, &m, &wait), TLW_SYS_TIMEOUT);
    EXPECT_EQ(m.protocol_id, -1);
    wait = 20;
    EXPECT_EQ(KXRCVR_MsgGet(h, &m, &wait), TLW_SYS_TIMEOUT);
    EXPECT_EQ(wait, 0);
    EXPECT_EQ(KXRCVR_MsgGet(h, nullptr, &wait), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(KXRCVR_MsgGet(h, &m, nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(KXRCVR_MsgGet(-1, &m, &wait), TLW_SYS_INVALID_HANDLE);

    const Bytes f = make_frame(make_payload(1045, 60, 2));
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KXRCVR_FeedInput(h, f.data(), static_cast<int64_t>(f.size()), 0);
    });
    wait = 60000;
    EXPECT_EQ(KXRCVR_MsgGet(h, &m, &wait), 0);
    feeder.join();
    EXPECT_GT(wait, 0);
    EXPECT_LT(wait, 60000);
    EXPECT_EQ(m.msg_no, 1045);
    EXPECT_EQ(Bytes(m.frame, m.frame + m.frame_len), f);
    KXRCVR_MsgRelease(h, &m);
    EXPECT_EQ(m.protocol_id, -1);
    EXPECT_EQ(m.frame, nullptr);
}

// What the wait hook does before each wait of KXRCVR_MsgGet: wake the taker
// without a frame `empty_wakes` times, then queue `frame` (when not empty).
struct WakePlan {
    int32_t handle = -1;
    int empty_wakes = 0;
    Bytes frame;
    int waits = 0;
};
WakePlan g_plan;

void plan_hook(int32_t handle) {
    ASSERT_EQ(handle, g_plan.handle);
    if (g_plan.waits++ < g_plan.empty_wakes) {
        ASSERT_EQ(kxrcvr_test_signal_frame_event(handle), 0);
    } else if (!g_plan.frame.empty()) {
        ASSERT_EQ(KXRCVR_FeedInput(handle, g_plan.frame.data(), static_cast<int64_t>(g_plan.frame.size()), 0), 0);
    }
}

// A wake that finds the queue empty (a signal left over from a frame already
// taken) does not end a wait: an endless wait returns only with a frame, and
// a timed one keeps its deadline.
TEST(RcvrInput, MsgGetWaitsOnAfterAWakeWithoutAFrame) {
    Rtcm3Input in;
    const int32_t h = in.handle();
    const Bytes f = make_frame(make_payload(1045, 60, 5));
    kxrcvr_test_set_wait_hook(plan_hook);
    struct Case {
        const char* what;
        int32_t wait;
        int empty_wakes;
        bool frame;
        int rc;
        int waits;
    } cases[] = {
        {"endless", -1, 3, true, 0, 4},
        {"timed, frame comes", 60000, 3, true, 0, 4},
        {"timed, no frame", 30, 1000000, false, TLW_SYS_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        g_plan = WakePlan{h, c.empty_wakes, c.frame ? f : Bytes{}, 0};
        KXRCVR_MSG m;
        int32_t wait = c.wait;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(KXRCVR_MsgGet(h, &m, &wait), c.rc) << c.what;
        const auto waited = std::chrono::steady_clock::now() - t0;
        if (c.rc == 0) {
            EXPECT_EQ(g_plan.waits, c.waits) << c.what;
            EXPECT_EQ(Bytes(m.frame, m.frame + m.frame_len), f) << c.what;
            // An endless wait leaves the time as it was; a timed one gives back the rest.
            EXPECT_EQ(wait < 0, c.wait < 0) << c.what;
            EXPECT_NE(wait, 0) << c.what;
            KXRCVR_MsgRelease(h, &m);
        } else {
            EXPECT_EQ(m.protocol_id, -1) << c.what;
            EXPECT_EQ(wait, 0) << c.what;
            EXPECT_GT(g_plan.waits, 1) << c.what;
            // Millisecond ticks: the deadline can come up to 1 ms early.
            EXPECT_GE(waited, std::chrono::milliseconds(c.wait - 1)) << c.what;
        }
    }
    kxrcvr_test_set_wait_hook(nullptr);
    int32_t n = -1;
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 0);
}

TEST(RcvrInput, FrameOutlivesInputAndStopProtocol) {
    int32_t h = -1;
    ASSERT_EQ(KXRCVR_CreateInput(&h), 0);
    ASSERT_EQ(KXRCVR_StartProtocol(h, KXRCVR_PROTO_RTCM3), 0);
    const Bytes f = make_frame(make_payload(1020, 45, 3));
    ASSERT_EQ(KXRCVR_FeedInput(h, f.data(), static_cast<int64_t>(f.size()), 0), 0);
    KXRCVR_MSG m;
    int32_t wait = 0;
    ASSERT_EQ(KXRCVR_MsgGet(h, &m, &wait), 0);

    // Stopping a protocol that was never started changes nothing; stopping
    // RTCM 3 ends the framing, a queued frame stays.
    KXRCVR_StopProtocol(h, 3);
    ASSERT_EQ(KXRCVR_FeedInput(h, f.data(), static_cast<int64_t>(f.size()), 0), 0);
    KXRCVR_StopProtocol(h, KXRCVR_PROTO_RTCM3);
    ASSERT_EQ(KXRCVR_FeedInput(h, f.data(), static_cast<int64_t>(f.size()), 0), 0);
    int32_t n = 0;
    ASSERT_EQ(KXRCVR_MsgCount(h, &n, 0), 0);
    EXPECT_EQ(n, 1);

    char text[16];
    EXPECT_EQ(KXRCVR_MsgIdString(&m, text, sizeof text), 0);
    EXPECT_STREQ(text, "1020");
    EXPECT_EQ(KXRCVR_MsgIdString(&m, text, 1), TLW_SYS_ERROR);

    KXRCVR_ReleaseInput(&h);  // frees the queued frame
    EXPECT_EQ(Bytes(m.frame, m.frame + m.frame_len), f);
    KXRCVR_MsgRelease(-1, &m);
    EXPECT_EQ(m.protocol_id, -1);
    KXRCVR_MsgRelease(-1, &m);  // an empty record: nothing to free
    KXRCVR_MsgRelease(-1, nullptr);
}

}  // namespace
