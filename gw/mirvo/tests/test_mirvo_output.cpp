// The output queue of the programming interface: conversions on request and
// the pops that hand their messages out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirvo/mirvo_thread.h"
#include "system/tlw_sys_clock.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

// A worker whose conversion returns an epoch of `count` one-byte messages
// numbered from `first`, the last one flagged.
class OutWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override {
        auto e = std::make_shared<RtcmEpoch>();
        e->time = t;
        for (int i = 0; i < count; ++i) {
            auto m = std::make_shared<RtcmEpoch::MsgBuf>();
            m->data.assign(static_cast<size_t>(size), static_cast<uint8_t>(first + i));
            m->last = i + 1 == count;
            e->msgs.push_back(m);
        }
        first += count;
        out = e;
        return 0;
    }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }

    int count = 1;
    int size = 1;
    int first = 0;
};

struct OutputApiTest : WorkerFixture<OutWorker> {
    void SetUp() override {
        WorkerFixture::SetUp();
        opts.rtcmEnabled = 1;
    }
    // The first bytes of every queued message, taken without waiting.
    std::vector<int> Drain() {
        std::vector<int> got;
        uint8_t buf[64];
        int len = 0;
        while (w->PopRtcmOutput(buf, sizeof buf, &len, nullptr, nullptr, 0) == 1) got.push_back(buf[0]);
        return got;
    }
};

TEST_F(OutputApiTest, TooSmallBufferKeepsTheMessageOnlyWithCapacityZero) {
    OutWorker& w = Make();
    w.size = 10;
    testing::internal::CaptureStderr();
    ASSERT_EQ(w.ConvSsrToOsrRtcm(2300, 1000.0), 0);
    ASSERT_EQ(w.ConvSsrToOsrRtcm(2300, 1001.0), 0);
    testing::internal::GetCapturedStderr();
    uint8_t buf[16];
    int len = -7, kind = -7, last = -7;
    EXPECT_EQ(w.PopRtcmOutput(buf, 0, &len, &kind, &last, 0), -1);  // kept
    EXPECT_EQ(len, 10);
    EXPECT_EQ(w.PopRtcmOutput(buf, 5, &len, &kind, &last, 0), -1);  // dropped
    EXPECT_EQ(len, 10);
    EXPECT_EQ(w.PopRtcmOutput(buf, sizeof buf, &len, &kind, &last, 0), 1);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(buf[0], 1);  // the second epoch's message
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(w.PopRtcmOutput(buf, sizeof buf, &len, &kind, &last, 0), 0);
    EXPECT_EQ(w.PopRtcmOutput(nullptr, 4, &len, &kind, &last, 0), -2);
}

// An epoch is queued whole or not at all.
TEST_F(OutputApiTest, EpochIsQueuedWholeOrNotAtAll) {
    OutWorker& w = Make();
    w.count = 20;
    testing::internal::CaptureStderr();
    ASSERT_EQ(w.ConvSsrToOsrRtcm(2300, 1000.0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 20 queued, 13 more do not fit: the queue is flushed first.
    w.count = 13;
    testing::internal::CaptureStderr();
    ASSERT_EQ(w.ConvSsrToOsrRtcm(2300, 1001.0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: obs queue full ==> flush()\n");
    // 33 buffers never fit: refused, the queue keeps the previous epoch.
    w.count = 33;
    testing::internal::CaptureStderr();
    ASSERT_EQ(w.ConvSsrToOsrRtcm(2300, 1002.0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING:"), std::string::npos);
    std::vector<int> want;
    for (int i = 20; i < 33; ++i) want.push_back(i);
    EXPECT_EQ(Drain(), want);
}

TEST_F(OutputApiTest, ConversionResults) {
    OutWorker& w = Make();
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ConvSsrToOsrRtcm(0, 100.0), -5);
    EXPECT_EQ(w.ConvSsrToOsrRtcm(1, -604800.0), -5);  // week 0 after normalisation
    EXPECT_EQ(w.ConvSsrToOsrRtcm(2300, 604801.0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Drain(), std::vector<int>{0});
}

// A worker on the API queue whose rover updates come from a script at given
// ticks of the manual clock; a read without an update sleeps on that clock.
// Each conversion records when it ran (ms after the start) and its time.
class TimedWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    struct Update {
        uint64_t atMs;
        double sec;
    };
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>&) override {
        convs.push_back({TLWClockTickMs() - startTick, t.sec});
        if (convs.size() == 1 && firstConvMs) TLWClockSleep(firstConvMs);
        if (convs.size() == stopAfter) StopThreadApi();
        return 0;
    }
    int PopTimePos(int timeoutMs, int32_t*, MVOTimePosUpd* out) override {
        const uint64_t now = TLWClockTickMs() - startTick;
        if (next < script.size() && script[next].atMs <= now) {
            out->week = 2300;
            out->sec = script[next++].sec;
            return 0;
        }
        uint64_t wait = static_cast<uint64_t>(timeoutMs);
        if (next < script.size()) wait = std::min(wait, script[next].atMs - now);
        TLWClockSleep(static_cast<uint32_t>(wait));
        return -1;
    }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }

    uint32_t startTick = 0;
    std::vector<Update> script;
    size_t next = 0;
    uint32_t firstConvMs = 0;  // how long the first conversion takes
    size_t stopAfter = 0;      // conversions after which the loop ends
    std::vector<std::pair<uint64_t, double>> convs;
};

using OutputTimingTest = WorkerFixture<TimedWorker>;

// Epochs fall due on the grid ro + n*ri of the rover clock and carry the
// grid point - ro + re + k*ri.
TEST_F(OutputTimingTest, ApiUpdatesGiveEpochsOnTheGrid) {
    struct Case {
        double sec;
        std::vector<std::pair<uint64_t, double>> convs;
    };
    const std::vector<Case> cases = {
        {1000.3, {{500, 1001.0}, {1500, 1002.0}, {2500, 1003.0}}},
        {1000.0, {{0, 1000.0}, {800, 1001.0}, {1800, 1002.0}}},
    };
    for (const Case& c : cases) {
        TLWManualClock clock(100000);
        TLWClockScope scope(&clock);
        TimedWorker& w = Make();
        w.startTick = TLWClockTickMs();
        w.script = {{0, c.sec}};
        w.stopAfter = c.convs.size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.ThreadFunc(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.convs, c.convs) << c.sec;
    }
}

// Late, repeated and stale epochs.
TEST_F(OutputTimingTest, LateRepeatedAndStaleEpochs) {
    struct Case {
        const char* name;
        double ri;
        std::vector<TimedWorker::Update> script;
        uint32_t firstConvMs;
        std::vector<std::pair<uint64_t, double>> convs;
        std::string err;
    };
    const std::vector<Case> cases = {
        // Epoch 1 (due at 800) is looked at 2.5 intervals late: two skipped, epoch 3 produced.
        {"late",
         1.0,
         {{0, 1000.0}},
         3300,
         {{0, 1000.0}, {3300, 1003.0}, {3800, 1004.0}},
         "DBG: skipped epoch out\nDBG: skipped epoch out\n"},
        {"duplicate",
         1.0,
         {{0, 1000.0}, {900, 1001.0}},
         0,
         {{0, 1000.0}, {800, 1001.0}, {1700, 1002.0}},
         "DBG: skip duplicate epoch 2300,1001.000\n"},
        {"half second", 0.5, {{0, 1000.3}}, 0, {{0, 1000.5}, {500, 1001.0}, {1000, 1001.5}}, ""},
    };
    for (const Case& c : cases) {
        opts.quiet = 0;
        opts.ri = c.ri;
        TLWManualClock clock(100000);
        TLWClockScope scope(&clock);
        TimedWorker& w = Make();
        w.startTick = TLWClockTickMs();
        w.script = c.script;
        w.firstConvMs = c.firstConvMs;
        w.stopAfter = c.convs.size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.ThreadFunc(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.convs, c.convs) << c.name;
        EXPECT_EQ(err, c.err + "MirvoThread::StopThreadApi()\n") << c.name;
    }
}

// Without a rover time for 60 s the output stops; the next one restarts it.
TEST_F(OutputTimingTest, SilenceStopsTheOutputUntilTheNextRoverTime) {
    TLWManualClock clock(100000);
    TLWClockScope scope(&clock);
    TimedWorker& w = Make();
    w.startTick = TLWClockTickMs();
    w.script = {{0, 1000.0}, {65000, 1065.3}};
    w.stopAfter = 62;
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ThreadFunc(), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(w.convs.size(), 62u);
    EXPECT_EQ(w.convs[59], (std::pair<uint64_t, double>{58800, 1059.0}));
    EXPECT_EQ(w.convs[60], (std::pair<uint64_t, double>{59800, 1060.0}));
    EXPECT_EQ(w.convs[61], (std::pair<uint64_t, double>{65500, 1066.0}));
}

}  // namespace
}  // namespace mirvo
