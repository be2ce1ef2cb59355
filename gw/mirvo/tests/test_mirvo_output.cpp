// The output queue of the programming interface: conversions on request and
// the pops that hand their messages out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpplib/run_watch.h"
#include "gnss_base/tlw_leapsec.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo_thread_internal.h"
#include "rover_lines.h"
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
    MirvoThreadInternal& Internal() { return *in_; }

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
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: epoch of 33 messages exceeds the output queue, dropped\n");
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

// A pop with a time-out waits for the next message; without one it gives -2
// once the whole time-out has passed on the service clock (also on a killed
// queue); a negative time-out does not wait.
TEST_F(OutputApiTest, PopWithATimeOut) {
    OutWorker& w = Make();
    uint8_t buf[16];
    int len = -7;
    {
        TLWManualClock clock(5000);
        TLWClockScope scope(&clock);
        EXPECT_EQ(w.PopRtcmOutput(buf, sizeof buf, &len, nullptr, nullptr, 40), -2);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(TLWClockMs(), 5040u);
        EXPECT_EQ(w.PopRtcmOutput(buf, sizeof buf, &len, nullptr, nullptr, -100), -2);
        EXPECT_EQ(TLWClockMs(), 5040u);
    }

    std::atomic<bool> converted{false};
    std::thread producer([&w, &converted] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        converted = w.ConvSsrToOsrRtcm(2300, 1000.0) == 0;
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = w.PopRtcmOutput(buf, sizeof buf, &len, nullptr, nullptr, 10000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    producer.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(len, 1);
    EXPECT_TRUE(converted);
    EXPECT_LT(waited, std::chrono::seconds(5));  // woken by the message, not by the time-out

    TLWManualClock clock(9000);
    TLWClockScope scope(&clock);
    w.Internal().outputQueue.Kill();
    EXPECT_EQ(w.PopRtcmOutput(buf, sizeof buf, &len, nullptr, nullptr, 30), -2);
    EXPECT_EQ(TLWClockMs(), 9030u);
}

// Rover lines that arrive at given ticks of the manual clock (ms after
// startTick); a read without a line waits on that clock. From stopAtMs on a
// read stops the worker (when `stop` is set).
class TimedLines : public CondevIOBase {
public:
    struct Line {
        uint64_t atMs;
        std::string text;
    };
    int Connect() override { return 0; }
    bool IsConnected() override { return true; }
    void Disconnect() override {}
    int ReadLine(int ms, std::string& line, int32_t* waited) override {
        if (waited) *waited = 0;
        const uint64_t now = static_cast<uint32_t>(TLWClockTickMs() - startTick);
        if (next < lines.size() && lines[next].atMs <= now) {
            line = lines[next++].text;
            return 1;
        }
        if (stop && now >= stopAtMs) {
            stop->StopThreadApi();
            return 0;
        }
        uint64_t wait = static_cast<uint64_t>(std::max(0, ms));
        if (next < lines.size()) wait = std::min(wait, lines[next].atMs - now);
        if (stop) wait = std::min(wait, stopAtMs - now);
        TLWClockSleep(static_cast<uint32_t>(wait));
        if (waited) *waited = static_cast<int32_t>(wait);
        return 0;
    }

    uint32_t startTick = 0;
    std::vector<Line> lines;
    size_t next = 0;
    MirvoThread* stop = nullptr;
    uint64_t stopAtMs = 0;
};

// An output whose peer does not read: every write waits its whole time-out
// on the service clock and writes nothing.
class StuckOutput : public CondevIOBase {
public:
    int Connect() override { return 0; }
    bool IsConnected() override { return true; }
    void Disconnect() override {}
    int WriteTimeout(int ms, const void*, int, uint64_t*) override {
        timeouts.push_back(ms);
        TLWClockSleep(static_cast<uint32_t>(ms));
        return 0;
    }
    std::vector<int> timeouts;
};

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
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override {
        convs.push_back({TLWClockTickMs() - startTick, t.sec});
        if (withEpoch) {
            out = std::make_shared<RtcmEpoch>();
            out->time = t;
            out->msgs.push_back(std::make_shared<RtcmEpoch::MsgBuf>(RtcmEpoch::MsgBuf{{1, 2, 3}, 1}));
        }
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
    // GGA mode: the rover lines come from `lines` (the worker is made with a
    // rover input address that is never connected).
    TimedLines& UseLines() {
        auto io = std::make_unique<TimedLines>();
        TimedLines& p = *io;
        p.startTick = startTick;
        ggaIo_ = std::move(io);
        return p;
    }
    StuckOutput& UseStuckOutput() {
        auto io = std::make_unique<StuckOutput>();
        StuckOutput& p = *io;
        rtcmIoOwned_ = std::move(io);
        _cdio_rtcm = rtcmIoOwned_.get();
        return p;
    }

    uint32_t startTick = 0;
    bool withEpoch = false;  // the conversion returns a one-message epoch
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

// With profiling on, the worker's rover input is a scope of its own, so that
// the profile shows the loop's share of the worker besides the conversion.
TEST_F(OutputTimingTest, ProfileShowsTheRoverInputOfTheLoop) {
    TLWManualClock clock(100000);
    TLWClockScope scope(&clock);
    TimedWorker& w = Make();
    w.startTick = TLWClockTickMs();
    w.script = {{0, 1000.0}, {1000, 1001.0}};
    w.stopAfter = 3;
    cRunWatch::Reset();
    cRunWatch::SetEnabled(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ThreadFunc(), 0);
    testing::internal::GetCapturedStderr();
    cRunWatch::SetEnabled(false);
    uint64_t reads = 0;
    for (const cRunWatch::Stats& st : cRunWatch::Snapshot())
        if (st.name == "ReadRoverInput") reads = st.calls;
    cRunWatch::Reset();
    // Two updates taken, and a read between the conversions.
    EXPECT_GE(reads, 3u);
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

// A blocked output waits three quarters of the interval per epoch (375 ms
// for 0.5 s, 750 ms for 1 s), so the next epoch is still produced on time.
TEST_F(OutputTimingTest, BlockedOutputDoesNotDelayTheNextEpoch) {
    struct Case {
        double ri;
        int timeoutMs;
        std::vector<std::pair<uint64_t, double>> convs;
    };
    const std::vector<Case> cases = {
        {0.5, 375, {{0, 1000.5}, {500, 1001.0}, {1000, 1001.5}}},
        {1.0, 750, {{500, 1001.0}, {1500, 1002.0}, {2500, 1003.0}}},
    };
    for (const Case& c : cases) {
        opts.quiet = 0;
        opts.ri = c.ri;
        opts.rtcmEnabled = 1;
        TLWManualClock clock(100000);
        TLWClockScope scope(&clock);
        TimedWorker& w = Make();
        w.startTick = TLWClockTickMs();
        w.script = {{0, 1000.3}};
        w.withEpoch = true;
        w.stopAfter = c.convs.size();
        StuckOutput& out = w.UseStuckOutput();
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.ThreadFunc(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.convs, c.convs) << c.ri;
        EXPECT_EQ(out.timeouts, std::vector<int>(c.convs.size(), c.timeoutMs)) << c.ri;
        EXPECT_EQ(err, "MirvoThread::StopThreadApi()\n") << c.ri;  // nothing skipped
    }
}

// GGA mode: epoch k after a GGA read at T falls due at T + ro + k*ri and
// carries ri*nint(t + re + k*ri); every GGA restarts the count.
struct GgaTimingTest : WorkerFixture<TimedWorker> {
    // GPS week 2300, 1000.0 s is 2024-02-04 00:16:22 UTC (GPS-UTC 18 s).
    TLWManualClock clock{100000, {unix_seconds(2024, 2, 4, 0, 16, 22), 0}};
    TLWClockScope scope{&clock};
    void SetUp() override {
        WorkerFixture::SetUp();
        opts.apiMode = 0;
        opts.ggaInputAddr = "127.0.0.1:1";
        opts.systemTime = 1;  // dated by the service clock's UTC
    }
    TimedLines& Start(TimedWorker& w) {
        w.startTick = TLWClockTickMs();
        return w.UseLines();
    }
    // A worker on the rover lines until it has converted n epochs: its
    // conversions (ms after the start, epoch time) and what it printed.
    using Convs = std::vector<std::pair<uint64_t, double>>;
    std::pair<Convs, std::string> RunLines(const std::vector<TimedLines::Line>& lines, size_t n) {
        TimedWorker& w = Make();
        Start(w).lines = lines;
        w.stopAfter = n;
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.ThreadFunc(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        return {w.convs, err};
    }
};

TEST_F(GgaTimingTest, EpochsFallDueRoAfterEachGga) {
    struct Case {
        const char* name;
        std::vector<TimedLines::Line> lines;
        std::vector<std::pair<uint64_t, double>> convs;
    };
    const std::vector<Case> cases = {
        {"one GGA a second",
         {{0, gga_line("GP", 982.0)}, {1000, gga_line("GN", 983.0)}, {2000, gga_line("GP", 984.0)}},
         {{800, 1001.0}, {1800, 1002.0}, {2800, 1003.0}, {3800, 1004.0}}},
        {"half second rounded up", {{0, gga_line("GP", 982.5)}}, {{800, 1002.0}, {1800, 1003.0}}},
    };
    for (const Case& c : cases) {
        const auto [convs, err] = RunLines(c.lines, c.convs.size());
        EXPECT_EQ(convs, c.convs) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
}

// A GGA that cannot be dated (no ZDA, no "+syst") gives a warning for every
// due epoch and no conversion.
TEST_F(GgaTimingTest, UndatedGgaGivesNoEpoch) {
    opts.systemTime = 0;
    TimedWorker& w = Make();
    TimedLines& in = Start(w);
    in.lines = {{0, gga_line("GP", 982.0)}};
    in.stop = &w;
    in.stopAtMs = 2500;
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ThreadFunc(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.convs.empty());
    EXPECT_EQ(err, "WARNING: absolute time needed, skip epoch\nWARNING: absolute time needed, skip epoch\n");
}

// With an expired leap-second table the epochs keep coming, stamped UTC plus
// the table's last GPS-UTC (18 s), and the operator is reminded once an hour.
TEST_F(GgaTimingTest, ExpiredTableKeepsTheLastGpsUtcAndWarnsHourly) {
    const char* kLine = "DBG: ERROR, Please update TLW_LEAPSEC.DLL or update leapseconds.list\n";
    const int64_t at10 = unix_seconds(2035, 1, 1, 10, 0, 0);
    int32_t expiryWeek = 0;
    double expirySec = 0;
    TLWLeapSec_ExpiryGps(&expiryWeek, &expirySec);
    const int64_t gps10 = at10 - 315964800 + 18;  // GPS seconds of 10:00:00 UTC with GPS-UTC 18 s
    ASSERT_LT(expiryWeek, gps10 / 604800) << "the table in use must have expired by 2035";
    clock.SetUtc({at10, 0});
    TimedWorker& w = Make();
    TimedLines& in = Start(w);
    in.lines = {{0, gga_line("GP", 36000.0)}, {1000, gga_line("GP", 36001.0)}, {3600000, gga_line("GP", 39600.0)}};
    in.stop = &w;
    in.stopAtMs = 3602500;
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ThreadFunc(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const double sow10 = static_cast<double>(gps10 % 604800);
    ASSERT_FALSE(w.convs.empty());
    EXPECT_EQ(w.convs.front(), (std::pair<uint64_t, double>{800, sow10 + 1.0}));
    EXPECT_EQ(w.convs.back(), (std::pair<uint64_t, double>{3601800, sow10 + 3602.0}));
    for (const auto& [ms, sec] : w.convs) EXPECT_DOUBLE_EQ(sec, sow10 + 1.0 + (ms - 800) / 1000) << ms;
    size_t warned = 0;
    for (size_t p = err.find(kLine); p != std::string::npos; p = err.find(kLine, p + 1)) ++warned;
    EXPECT_EQ(warned, 2u) << err;
}

// A rover clock that steps back gives no epoch older than the last one: the
// epochs not after it are skipped with a line until the rover's time has
// passed it. A clock that stays behind for the input time-out went back for
// good, and the output follows it.
TEST_F(GgaTimingTest, EpochsNeverGoBackWhenTheRoverClockDoes) {
    // GGA time of day 982 s is GPS 1000 s; epoch 0 of a GGA carries it + 1 s.
    auto skip = [](double sec) {
        char line[96];
        std::snprintf(line, sizeof line, "DBG: skip epoch 2300,%.3f, not after the last epoch 2300,1002.000\n", sec);
        return std::string(line);
    };
    struct Case {
        const char* name;
        std::vector<TimedLines::Line> lines;
        std::vector<std::pair<uint64_t, double>> convs;
        std::string err;
    };
    std::vector<Case> cases = {
        {"three seconds back",
         {{0, gga_line("GP", 982.0)},
          {1000, gga_line("GP", 983.0)},
          {2000, gga_line("GP", 981.0)},
          {3000, gga_line("GP", 982.0)},
          {4000, gga_line("GP", 983.0)},
          {5000, gga_line("GP", 984.0)}},
         {{800, 1001.0}, {1800, 1002.0}, {5800, 1003.0}},
         skip(1000.0) + skip(1001.0) + "DBG: skip duplicate epoch 2300,1002.000\n"},
        {"ten minutes back for good",
         {{0, gga_line("GP", 982.0)}, {1000, gga_line("GP", 983.0)}},
         {{800, 1001.0}, {1800, 1002.0}, {62800, 463.0}},
         ""},
    };
    Case& forGood = cases[1];
    for (int k = 0; k <= 61; ++k) {
        forGood.lines.push_back({2000 + 1000 * static_cast<uint64_t>(k), gga_line("GP", 384.0 + k)});
        if (k < 60) forGood.err += skip(403.0 + k);
    }
    forGood.err +=
        "WARNING: rover time behind the last epoch 2300,1002.000 for 60 s, output goes on from 2300,463.000\n";
    for (const Case& c : cases) {
        const auto [convs, err] = RunLines(c.lines, c.convs.size());
        EXPECT_EQ(convs, c.convs) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

}  // namespace
}  // namespace mirvo
