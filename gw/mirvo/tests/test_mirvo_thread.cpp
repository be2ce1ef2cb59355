// The worker base: construction texts, the datum entry list, callbacks, the
// references that keep the object alive while its thread runs, and how the
// thread's end reaches the runtime.
#include "mirvo/mirvo_thread.h"
#include "mirvo_thread_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "mirvo/condev_io.h"
#include "mirvo/condev_ss.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "net_test_util.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {
namespace {

using namespace std::chrono_literals;

// A gate the test opens; waits are bounded so a fault cannot hang the suite.
struct Gate {
    // Guards open; Open sets the flag under the lock before notifying, so a waiter that checks the
    // predicate cannot miss a wake-up that comes first.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // Returns false when ten seconds pass without Open, so a missed signal becomes a failed
    // expectation instead of a hang. The predicate form also absorbs spurious wake-ups and an Open
    // that happened before the wait began.
    bool Wait() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 10s, [this] { return open; });
    }
};

// A derived worker whose loop the test chooses.
class TestWorker : public MirvoThread {
public:
    // destroyed is optional. When given, the destructor sets it, so a test can see when the last
    // reference has gone, even if that happens on the worker's own thread.
    TestWorker(const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& opts, std::atomic<bool>* destroyed = nullptr)
        : MirvoThread(rt, opts), destroyed_(destroyed) {}
    ~TestWorker() override {
        if (destroyed_) *destroyed_ = true;
    }

    // Opens started before running the body, so the test knows the thread is inside its loop
    // before it drops references. With no body set, it falls back to the base loop.
    int ThreadFunc() override {
        if (started) started->Open();
        if (body) return body();
        return MirvoThread::ThreadFunc();
    }
    // Returning setupRc lets a test drive the set-up failure path of ThreadFuncApi without a real
    // set-up.
    int ThreadFuncSetup() override { return setupRc; }
    // The conversion step does nothing and reports success; no test here converts an epoch.
    int ThreadFuncDoConv(GpsTime, std::shared_ptr<RtcmEpoch>&) override { return 0; }
    // LaunchThread starts the thread at Entry, which runs ThreadFuncApi, the wrapper around
    // ThreadFunc.
    TLWThreadFunc GetThreadEntry() override { return &Entry; }
    // Raw access to the fan-out server; the fake NTRIP test expects it to be non-null once ossPort
    // is set.
    CondevSSBase* FanOut() { return _ss_rtcm.get(); }
    // Clears only the worker's own run flag in in_, not the runtime's flag, so the base loop ends
    // right after its set-up.
    void ClearOwnRunFlag() { in_->SetRunning(false); }

    std::function<int()> body;
    Gate* started = nullptr;
    int setupRc = 0;

private:
    // Static so that its address fits TLWThreadFunc; arg must point at a MirvoThread.
    static int Entry(void* arg) { return static_cast<MirvoThread*>(arg)->ThreadFuncApi(); }
    std::atomic<bool>* destroyed_;
};

struct WorkerTest : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    // Captures and discards what the runtime writes while it starts. The run flag is set because
    // several tests check whether a thread's end clears it.
    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetRunning(true);
        testing::internal::GetCapturedStderr();
        opts.apiMode = 1;  // no rover input needed
        opts.quiet = 1;
    }
    // Waits for threads still registered before dropping this fixture's reference and releasing
    // the instance.
    void TearDown() override {
        testing::internal::CaptureStderr();
        rt->JoinWaitThreads(5000);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
};

// Builds and destroys a worker in one scope. It returns the runtime_error text, or an empty string
// if construction succeeded; other exception types propagate. Stderr is swallowed.
std::string construction_error(const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& opts) {
    testing::internal::CaptureStderr();
    std::string what;
    try {
        TestWorker w(rt, opts);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    testing::internal::GetCapturedStderr();
    return what;
}

// Polls every millisecond for up to ten seconds and returns the flag's final value, so a flag set
// at the last moment still counts.
bool wait_for(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return flag;
}

// Each case starts from a fresh copy of the fixture settings, so one case's change never leaks
// into the next.
TEST_F(WorkerTest, ConstructionRefusesWrongSettingsWithItsText) {
    struct Case {
        const char* name;
        std::function<void(MirvoOpts&)> set;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no rover input outside API mode", [](MirvoOpts& o) { o.apiMode = 0; },
         "ERROR: illegal arguments: neither '-i' nor '-gpsd' given !"},
        {"output to the input without input",
         [](MirvoOpts& o) {
             // "-" asks to write RTCM on the rover input's connection. With API mode on and no
             // input address, there is nothing to write to.
             o.rtcmEnabled = 1;
             o.rtcmOutputAddr = "-";
         },
         "usage error: no RTCM output sink"},
        {"bad input address", [](MirvoOpts& o) { o.ggaInputAddr = "\\\\server"; },
         "illegal condev device name: \\\\server"},
        {"bad output address",
         [](MirvoOpts& o) {
             o.rtcmEnabled = 1;
             o.rtcmOutputAddr = "\\\\server";
         },
         "illegal condev device name: \\\\server"},
        // The line is only created here: its speed is checked before it opens.
        {"serial output at a speed the line lacks",
         [](MirvoOpts& o) {
             o.rtcmEnabled = 1;
             o.rtcmOutputAddr = "/dev/ttyMIRVO9:";
             o.baud = 250000;
         },
         "cannot set serial port parameters"},
    };
    for (const Case& c : cases) {
        MirvoOpts o = opts;
        c.set(o);
        // The case name is streamed so that a failure says which setting produced the wrong text.
        EXPECT_EQ(construction_error(rt, o), c.text) << c.name;
    }
}

// The settings that only report: debug switches, input and output, the
// position log through the plugged-in writer, the ephemeris database.
TEST_F(WorkerTest, ConstructionReportsWhatItSetsUp) {
    // Opens succeed and writes are dropped, so construction can report the position log without
    // touching files.
    struct FakeLog : PosLogWriter {
        int OpenByTime(int32_t, double) override { return 0; }
        void Write(const std::string&) override {}
        void Flush() override {}
    };
    std::vector<std::string> made;
    // Records each writer request as name.suffix/minutes; the expectation below shows exactly one
    // writer, "rover" with suffix "log" every 60 minutes.
    SetPosLogWriterFactory([&made](const std::string& name, const std::string& suffix, int minutes) {
        made.push_back(name + "." + suffix + "/" + std::to_string(minutes));
        return std::make_shared<FakeLog>();
    });
    // The per-process name keeps parallel runs of the suite from sharing one directory.
    const auto dir = std::filesystem::temp_directory_path() / ("mirvo_thread_edb_" + std::to_string(getpid()));
    MirvoOpts o = opts;
    // Three debug bits; the expected lines below contain three "enabled" messages.
    o.debugMask = 1 | 64 | 256;
    o.ggaInputAddr = "127.0.0.1:2101";
    o.rtcmEnabled = 1;
    o.rtcmOutputAddr = "127.0.0.1:2102";
    o.posLogName = "rover";
    o.ephDbPath = dir.string();
    testing::internal::CaptureStderr();
    { TestWorker w(rt, o); }
    const std::string err = testing::internal::GetCapturedStderr();
    // Resets the factory before checking, so later tests get the default writer even if an
    // expectation here fails.
    SetPosLogWriterFactory(nullptr);
    // Each line is searched as a substring, so order and extra output do not matter. The two
    // destructor lines confirm the worker was destroyed inside the capture.
    for (const std::string& line : std::vector<std::string>{
             "INFO: MirvoDbg_Epoch enabled\n", "INFO: MirvoDbg_GGA enabled\n", "INFO: MirvoDbg_Gpsd enabled\n",
             "INFO: reading GGA, ZDA from 127.0.0.1:2101\n", "INFO: writing RTCM to 127.0.0.1:2102\n",
             "INFO: will write rover position/GGA log\n", "INFO: gnss_eph_db enabled with path: " + dir.string() + "\n",
             std::string("DBG: ~MirvoThread() ...\n"), std::string("DBG: ~MirvoThread() done\n")})
        EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
    EXPECT_EQ(made, std::vector<std::string>{"rover.log/60"});
}

// Both "-" and an address equal to the input address count as shared, so no separate "writing RTCM
// to" line is expected.
TEST_F(WorkerTest, SharedOutputIsTheInputConnection) {
    MirvoOpts o = opts;
    o.ggaInputAddr = "127.0.0.1:2101";
    o.rtcmEnabled = 1;
    for (const char* out : {"-", "127.0.0.1:2101"}) {
        o.rtcmOutputAddr = out;
        testing::internal::CaptureStderr();
        { TestWorker w(rt, o); }  // one connection, destroyed once (ASan)
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("INFO: writing RTCM to"), std::string::npos) << out;
    }
}

// A separate output is a new client when it connects; a shared one when the
// rover input connects. Connected connections are left alone.
TEST_F(WorkerTest, ConnectIoReportsANewOutputClient) {
    // Both listeners bind ephemeral ports, written back into inPort and outPort.
    int inPort = 0;
    int outPort = 0;
    nettest::Socket inListen = nettest::Socket::Listen(&inPort);
    nettest::Socket outListen = nettest::Socket::Listen(&outPort);
    ASSERT_TRUE(inListen.ok() && outListen.ok());
    MirvoOpts o = opts;
    o.ggaInputAddr = "127.0.0.1:" + std::to_string(inPort);
    o.rtcmEnabled = 1;
    // The first pass writes on the input connection; the second uses a separate output connection.
    for (const std::string& out : {std::string("-"), "127.0.0.1:" + std::to_string(outPort)}) {
        o.rtcmOutputAddr = out;
        testing::internal::CaptureStderr();
        TestWorker w(rt, o);
        bool fresh = false;
        // The first ConnectIo reports a new client. Calling it again while connected reports none,
        // and after DisconnectIo the reconnect counts as new again.
        EXPECT_EQ(w.ConnectIo(&fresh), 0) << out;
        EXPECT_TRUE(fresh) << out;
        EXPECT_EQ(w.ConnectIo(&fresh), 0) << out;
        EXPECT_FALSE(fresh) << out;
        w.DisconnectIo();
        EXPECT_EQ(w.ConnectIo(&fresh), 0) << out;
        EXPECT_TRUE(fresh) << out;
        testing::internal::GetCapturedStderr();
    }

    // FreePort supplies a port with no listener here, so the output connection is refused.
    const int closedPort = nettest::FreePort();
    o.rtcmOutputAddr = "127.0.0.1:" + std::to_string(closedPort);
    // Debug bit 1 makes the failed connect print its return code.
    o.debugMask = 1;
    testing::internal::CaptureStderr();
    TestWorker w(rt, o);
    // fresh starts as true, so the check below shows that the failing call writes false.
    bool fresh = true;
    const int rc = w.ConnectIo(&fresh);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(fresh);
    // The printed code must be the same value ConnectIo returned.
    EXPECT_NE(err.find("DBG: RTCM output connect failed " + std::to_string(rc) + "\n"), std::string::npos) << err;
}

TEST_F(WorkerTest, FanOutClientsGetTheNtripAnswerFirst) {
    MirvoOpts o = opts;
    o.rtcmEnabled = 1;
    // The assertion checks that FreePort found a port before the server is built on it.
    o.ossPort = nettest::FreePort();
    o.fakeNtripServer = 1;
    ASSERT_GT(o.ossPort, 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        TestWorker w(rt, o);
        ASSERT_NE(w.FanOut(), nullptr);
        nettest::Socket client = nettest::Socket::Connect(o.ossPort);
        ASSERT_TRUE(client.ok());
        // 14 is the length of "ICY 200 OK\r\n\r\n". A client must receive this answer before
        // anything else; the wait is bounded at 5000.
        EXPECT_EQ(client.Receive(14, 5000), "ICY 200 OK\r\n\r\n");
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(WorkerTest, DatumFileListsGoodLinesAndNamesTheBadOne) {
    const auto path = std::filesystem::temp_directory_path() / ("mirvo_datum_" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream f(path);
        f << "# datum transformations\n"                  // 1
          << "\n"                                         // 2
          << "FROM=ITRF2014 TO=ETRF2000 T0=2010.0 A=1\n"  // 3
          << "   # indented comment\n"                    // 4
          << "FROM=ITRF2014 TO=NAD83 T0=2010.0\n"         // 5
          << "   \t\n"                                    // 6
          << "FROM=ITRF2014 TO=GDA2020\n"                 // 7: no epoch
          << "\tFROM=ITRF2020 TO=ETRF2020 T0=2015.0\n";   // 8
    }
    MirvoOpts o = opts;
    o.datumDefFile = path.string();
    testing::internal::CaptureStderr();
    TestWorker w(rt, o);
    const std::string err = testing::internal::GetCapturedStderr();
    // Exact match: the bad line is the only output, and its number counts from 1 over every
    // physical line.
    EXPECT_EQ(err, "ERROR: in datum file <" + path.string() + "> line 7 (line ignored)\n");
    // The list is pre-filled so the check shows that GetDatumTransformations replaces its contents
    // rather than appending.
    std::vector<std::string> list{"stale"};
    EXPECT_EQ(w.GetDatumTransformations(list), 0);
    // Entries read TO:FROM in file order; for example, FROM=ITRF2014 TO=ETRF2000 gives
    // "ETRF2000:ITRF2014".
    EXPECT_EQ(list, (std::vector<std::string>{"ETRF2000:ITRF2014", "NAD83:ITRF2014", "ETRF2020:ITRF2020"}));

    // Debug bit 2 prints the same list as "TO --> FROM" lines.
    o.debugMask = 2;
    testing::internal::CaptureStderr();
    { TestWorker dbg(rt, o); }
    const std::string dbgErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(dbgErr.find("DBG: possible Datum transformations:\nDBG: ETRF2000 --> ITRF2014\nDBG: NAD83 --> "
                          "ITRF2014\nDBG: ETRF2020 --> ITRF2020\n"),
              std::string::npos)
        << dbgErr;
    std::filesystem::remove(path);

    // With the file gone, construction still succeeds, and the read failure is only a warning with
    // rc -220.
    o.datumDefFile = path.string();  // now missing: the worker runs without
    testing::internal::CaptureStderr();
    TestWorker none(rt, o);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: ReadDatumFileEntries() failed, rc=-220\n"),
              std::string::npos);
    // The list held three entries from the first worker; this call must empty it.
    EXPECT_EQ(none.GetDatumTransformations(list), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(WorkerTest, CallbacksAreCalledOnceEachAndInfoFallsBackToValue) {
    // Records every call as text. infoRc is what OnEpochInfo returns: 2 for a, 0 for b.
    struct Cb : MirvoThreadCbApi {
        std::vector<std::string> calls;
        int infoRc = 2;
        int OnEpochInfo(double& v, int32_t a, int32_t b) override {
            calls.push_back("info " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(int(v)));
            return infoRc;
        }
        void OnStatesTime(int32_t w, uint32_t f, double s) override {
            calls.push_back("states " + std::to_string(w) + " " + std::to_string(f) + " " + std::to_string(int(s)));
        }
        void OnConvStart(int c) override { calls.push_back("start " + std::to_string(c)); }
        void OnConvResult(int c) override { calls.push_back("result " + std::to_string(c)); }
        void OnEpochOut(uint32_t n) override { calls.push_back("out " + std::to_string(n)); }
        void OnEpochDone(unsigned n) override { calls.push_back("done " + std::to_string(n)); }
        void OnEpochValue(int32_t a, int32_t b, double v) override {
            calls.push_back("value " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(int(v)));
        }
    };
    testing::internal::CaptureStderr();
    TestWorker w(rt, opts);
    Cb a, b;
    b.infoRc = 0;
    // A null callback is refused with -1. Registering a twice returns 0, but the calls below show
    // a is not stored twice.
    EXPECT_EQ(w.RegisterThreadCb(nullptr), -1);
    EXPECT_EQ(w.RegisterThreadCb(&a), 0);
    EXPECT_EQ(w.RegisterThreadCb(&a), 0);  // not added twice
    EXPECT_EQ(w.RegisterThreadCb(&b), 0);
    w.NotifyStatesTime(2300, 5, 7.0);
    w.NotifyConvStart(3);
    w.NotifyConvResult(-4);
    // Only a, whose info callback returns 2, also receives OnEpochValue with the same two numbers
    // and value; b returns 0 and gets no value call.
    w.NotifyEpochInfo(1, 2, 9.0);
    w.NotifyEpochOut(11);
    w.NotifyEpochDone(17);
    // Each notification reaches each callback once, in the order it was issued.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"states 2300 5 7", "start 3", "result -4", "info 1 2 9", "value 1 2 9",
                                                 "out 11", "done 17"}));
    EXPECT_EQ(b.calls,
              (std::vector<std::string>{"states 2300 5 7", "start 3", "result -4", "info 1 2 9", "out 11", "done 17"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // A null argument gives -1 and the only warning. Unregistering a second time gives -2
    // silently, as the exact stderr match shows.
    EXPECT_EQ(w.UnregisterThreadCb(nullptr), -1);
    EXPECT_EQ(w.UnregisterThreadCb(&a), 0);
    EXPECT_EQ(w.UnregisterThreadCb(&a), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: UnregisterThreadCb() invalid arg\n");
    a.calls.clear();
    // Once unregistered, a receives nothing.
    w.NotifyConvStart(1);
    EXPECT_TRUE(a.calls.empty());
}

// Released before its thread ends, the worker lives until the thread's last
// statement; the thread is registered with the runtime while it runs and
// removes itself at the end.
TEST_F(WorkerTest, ReleaseBeforeTheThreadEndsKeepsTheObjectUntilThen) {
    std::atomic<bool> destroyed{false};
    Gate started, finish;
    testing::internal::CaptureStderr();
    auto w = std::make_shared<TestWorker>(rt, opts, &destroyed);
    w->started = &started;
    // The body blocks until finish opens and returns 1 if the wait times out.
    w->body = [&finish] { return finish.Wait() ? 0 : 1; };
    std::weak_ptr<TestWorker> weak = w;
    // The worker holds a reference to itself, which lets it outlive the test's shared_ptr while
    // its thread runs.
    w->SetSelfRef(w);
    ASSERT_EQ(w->LaunchThread(), 0);
    // The test waits until the thread is inside ThreadFunc; releasing earlier would not test a
    // running thread.
    ASSERT_TRUE(started.Wait());
    w->Release();
    w.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(weak.expired());
    // With a zero wait, JoinWaitThreads returns the number still registered: the one blocked
    // thread.
    EXPECT_EQ(rt->JoinWaitThreads(0), 1);  // still registered and running

    finish.Open();
    // Destruction happens on the worker thread once its body returns, so the test polls for it.
    EXPECT_TRUE(wait_for(destroyed));
    EXPECT_EQ(rt->JoinWaitThreads(5000), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: launched Mirvo thread, tid="), std::string::npos);
    // The thread removed its own runtime entry exactly once; there is no warning about a missing
    // entry.
    EXPECT_EQ(err.find("RemoveThread() on nonexistent"), std::string::npos) << err;
}

// After the thread has ended, Release deletes the object at once.
TEST_F(WorkerTest, ReleaseAfterTheThreadEndedDeletesAtOnce) {
    std::atomic<bool> destroyed{false};
    testing::internal::CaptureStderr();
    auto w = std::make_shared<TestWorker>(rt, opts, &destroyed);
    w->SetSelfRef(w);
    // The second call, even with nullptr, leaves the first self reference in place, as the check
    // at 396 shows.
    w->SetSelfRef(nullptr);  // a second call does nothing
    w->body = [] { return 0; };
    ASSERT_EQ(w->LaunchThread(), 0);
    // The body returns at once, so the join finds no thread left after it ends and unregisters.
    EXPECT_EQ(rt->JoinWaitThreads(5000), 0);  // the loop ends at once
    // A raw pointer is kept because dropping w does not destroy the object while the self
    // reference remains.
    MirvoThread* raw = w.get();
    w.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(raw->IsReferenced());  // the self reference alone
    // With only the self reference left, Release destroys the object before returning.
    raw->Release();
    EXPECT_TRUE(destroyed);
    testing::internal::GetCapturedStderr();
}

// A loop that ends on its own clears the runtime's run flag and gives a
// non-zero result, so the service stops instead of running without output.
TEST_F(WorkerTest, ThreadEndStopsTheServiceUnlessNormal) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int setupRc;
        int result;
        bool running;
        std::string message;
    };
    // A normal end gives 0 and leaves the runtime running. A std::exception gives 10 and prints
    // its text, any other throw gives 11, and a set-up failure gives 12 and prints its rc.
    const std::vector<Case> cases = {
        {"normal end", nullptr, 0, 0, true, ""},
        {"std::exception", []() -> int { throw std::runtime_error("boom"); }, 0, 10, false,
         "\nERROR: MirvoThread() finished by exception:boom\n"},
        {"other exception", []() -> int { throw 7; }, 0, 11, false, "ERROR: MirvoThread() finished by exception\n"},
        {"set-up failure", nullptr, -3, 12, false, "ERROR: MirvoThread::ThreadFuncSetup() failed, rc=-3\n"},
    };
    for (const Case& c : cases) {
        // Failing cases clear the runtime flag, so it is set again before each case.
        rt->SetRunning(true);
        testing::internal::CaptureStderr();
        {
            TestWorker w(rt, opts);
            w.body = c.body;
            w.setupRc = c.setupRc;
            w.ClearOwnRunFlag();  // the loop ends after the set-up
            // ThreadFuncApi runs on the test thread, so that thread is registered first, leaving
            // an entry for the removal at the thread's end.
            const TLWThreadHandle self = TLWGetThreadId();
            rt->AddThread(self, self, 0);
            EXPECT_EQ(w.ThreadFuncApi(), c.result) << c.name;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Checked after the worker is destroyed, so the result reflects the thread's end.
        EXPECT_EQ(rt->IsRunning(), c.running) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
    }
}

TEST_F(WorkerTest, StopClearsOnlyTheOwnFlag) {
    MirvoOpts o = opts;
    // quiet is off so that StopThreadApi prints its own name.
    o.quiet = 0;
    testing::internal::CaptureStderr();
    TestWorker w(rt, o);
    EXPECT_TRUE(w.KeepRunning());
    // StopThreadApi clears only the worker's flag; the runtime's run flag stays set.
    EXPECT_EQ(w.StopThreadApi(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MirvoThread::StopThreadApi()\n");
    EXPECT_FALSE(w.KeepRunning());
    EXPECT_TRUE(rt->IsRunning());
}

}  // namespace
}  // namespace mirvo
