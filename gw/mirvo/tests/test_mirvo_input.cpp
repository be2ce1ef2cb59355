// Input channel threads: launch and release, the end after a configuration
// error, and the connect/read/reconnect loop against scripted loopback
// casters under the service clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_devices/condev_sockutil.h"
#include "input_standins.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "net_test_util.h"
#include "str2str_caster.h"
#include "system/tlw_sys_clock.h"

using inputtest::Bytes;
using inputtest::CountingInput;
using inputtest::Msg;
using inputtest::PacedClock;
using inputtest::StandinParts;
using mirvo::CondevIOBase;
using mirvo::GpsTime;
using mirvo::MirvoOpts;
using mirvo::MirvoRuntime;
using nettest::Socket;

namespace {

// Waits (real time, bounded) until pred holds.
template <typename P>
bool WaitFor(P pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a channel's connection did, on the service clock.
struct ConnLog {
    std::mutex m;
    std::vector<uint64_t> attempts;
    std::vector<int> results;
    std::vector<uint64_t> disconnects;
    std::vector<std::string> multicast;
    std::vector<int> statuses;           // HTTP/NTRIP status codes as the channel read them
    std::atomic<uint64_t> bytesRead{0};  // by the channel's reads
    // Longest real wait of one read; the rest of the read time-out passes
    // on the service clock.
    std::atomic<int> realCapMs{2000};

    size_t Attempts() {
        std::lock_guard<std::mutex> g(m);
        return attempts.size();
    }
    uint64_t Attempt(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return attempts.at(i);
    }
    int Result(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return results.at(i);
    }
    size_t Disconnects() {
        std::lock_guard<std::mutex> g(m);
        return disconnects.size();
    }
};

class ClockedConnection : public CondevIOBase {
public:
    explicit ClockedConnection(std::shared_ptr<ConnLog> log) : log_(std::move(log)) {}
    int Connect() override {
        const uint64_t t = TLWClockMs();
        const int rc = CondevIOBase::Connect();
        std::lock_guard<std::mutex> g(log_->m);
        log_->attempts.push_back(t);
        log_->results.push_back(rc);
        return rc;
    }
    int ReadTimeout(int ms, void* buf, int len, uint64_t* elapsed) override {
        const int cap = log_->realCapMs.load();
        return CondevIOBase::ReadTimeout(ms < 0 ? ms : std::min(ms, cap), buf, len, elapsed);
    }
    void Disconnect() override {
        if (IsConnected()) {
            std::lock_guard<std::mutex> g(log_->m);
            log_->disconnects.push_back(TLWClockMs());
        }
        CondevIOBase::Disconnect();
    }
    int Read(int ms, void* buf, int len, uint64_t* elapsed, int32_t* err) override {
        const int rc = CondevIOBase::Read(ms, buf, len, elapsed, err);
        if (rc > 0) log_->bytesRead += static_cast<uint64_t>(rc);
        return rc;
    }
    int HttpStatusCode() override {
        const int code = CondevIOBase::HttpStatusCode();
        std::lock_guard<std::mutex> g(log_->m);
        log_->statuses.push_back(code);
        return code;
    }
    int SetMulticast(const char* group, const char* iface) override {
        {
            std::lock_guard<std::mutex> g(log_->m);
            log_->multicast.push_back(std::string(group) + "|" + iface);
        }
        return CondevIOBase::SetMulticast(group, iface);
    }

private:
    std::shared_ptr<ConnLog> log_;
};

// A loopback caster that runs a script on each connection it accepts, one
// connection at a time, and keeps what it received.
class ScriptedCaster {
public:
    using Script = std::function<void(Socket& s, int index)>;
    explicit ScriptedCaster(Script script, int port = 0) : script_(std::move(script)) {
        if (port > 0) {
            listener_ = ListenOn(port);
            port_ = port;
        } else {
            listener_ = Socket::Listen(&port_);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedCaster() { Stop(); }
    // Ends the caster's thread; a test calls it before it drops the pointer
    // its script reaches the caster through.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    bool ok() const { return listener_.ok(); }
    int Accepted() const { return accepted_.load(); }
    std::string Received(size_t i) {
        std::lock_guard<std::mutex> g(m_);
        return i < received_.size() ? received_[i] : std::string();
    }
    // The request header of a client (empty when none came within 3 s).
    std::string ReadRequest(Socket& s, int index) {
        std::string req;
        const auto t0 = nettest::Clock::now();
        while (req.find("\r\n\r\n") == std::string::npos && nettest::MsSince(t0) < 3000) {
            const std::string part = s.Receive(1, 100);
            req += part;
        }
        Note(index, req);
        return req;
    }
    // Keeps what arrives until the peer closes or the caster stops.
    void ReadUntilClosed(Socket& s, int index) {
        while (!stop_) {
            const std::string part = s.Receive(4096, 20);
            if (!part.empty()) {
                Note(index, part);
                continue;
            }
            pollfd p{s.fd(), POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                char c;
                if (recv(s.fd(), &c, 1, MSG_PEEK) <= 0) return;
            }
        }
    }
    void Note(int index, const std::string& data) {
        std::lock_guard<std::mutex> g(m_);
        if (received_.size() <= static_cast<size_t>(index)) received_.resize(static_cast<size_t>(index) + 1);
        received_[static_cast<size_t>(index)] += data;
    }

private:
    static Socket ListenOn(int port) {
        Socket s(socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd(), 16) != 0) s.Close();
        return s;
    }
    void Run() {
        int index = 0;
        while (!stop_) {
            Socket c = listener_.Accept(20);
            if (!c.ok()) continue;
            accepted_ = index + 1;
            script_(c, index++);
        }
    }

    Script script_;
    Socket listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex m_;
    std::vector<std::string> received_;
    std::thread thread_;
};

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct InputChannel : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    std::shared_ptr<StandinParts> parts = std::make_shared<StandinParts>();
    std::shared_ptr<CountingInput> ch;
    std::shared_ptr<ConnLog> log = std::make_shared<ConnLog>();

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        opts.quiet = 1;
        opts.rfixSet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        if (ch) Stop();
        ch.reset();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // The channel's connection reports to a new log; reads wait at most
    // capMs of real time.
    void Logged(int capMs = 2000) {
        log = std::make_shared<ConnLog>();
        log->realCapMs = capMs;
        auto l = log;
        parts->makeConnection = [l] { return std::make_unique<ClockedConnection>(l); };
    }
    // Waits until the service clock has passed ms.
    static bool ClockPast(TLWManualClock& c, uint64_t ms) {
        return WaitFor([&] { return c.ClockMs() >= ms; }, 20000);
    }
    // Starts a channel whose thread holds the only running reference, so
    // IsLaunched tells whether the thread still runs.
    void Start(int kind = 0) {
        rt->SetRunning(true);  // a former Stop joined with it cleared
        ch = std::make_shared<CountingInput>(rt, opts, parts);
        ch->SetInputKind(kind);
        ch->SetSelfRef(ch);
        ASSERT_EQ(ch->Launch(), 0);
        ch->ReleaseSelfRef();
    }
    bool Ended(int ms = 5000) {
        return WaitFor([this] { return !ch->IsLaunched(); }, ms);
    }
    void Stop() {
        ch->StopThreadApi();
        EXPECT_TRUE(Ended());
        rt->SetTickSource(nullptr);
        rt->JoinWaitThreads(5000);
    }
};

TEST_F(InputChannel, AddressTheFacadeRefusesEndsTheThreadWithItsErrorLine) {
    opts.srcAddr = "";
    testing::internal::CaptureStderr();
    Start();
    ASSERT_TRUE(Ended());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: launched Rtcm3InputThread thread, tid="), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Rtcm3InputThread failed to create Condev '', rc=-1\n"), std::string::npos) << out;
    EXPECT_EQ(rt->JoinWaitThreads(5000), 0);
    // Without a running thread Release deletes the object; with its self
    // reference it only drops that.
    auto* raw = new CountingInput(rt, opts, parts);
    EXPECT_FALSE(raw->IsLaunched());
    raw->Release();
    ch->SetSelfRef(ch);
    EXPECT_TRUE(ch->IsLaunched());
    EXPECT_TRUE(ch->ReleaseSelfRef());
    EXPECT_FALSE(ch->ReleaseSelfRef());
}

// Each refusal sets the wait from the refused attempt to the next one (none
// a millisecond early, the next right after); a peer that then closes
// without an answer is tried again 4 s later; the first attempt is at once.
TEST_F(InputChannel, ReconnectWaitsAfterCasterAnswers) {
    struct WaitCase {
        const char* name;
        std::string answer;
        bool holdOpen;  // the caster keeps the connection after answering
        uint64_t wait;
    };
    const std::vector<WaitCase> cases = {
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, 120000},
        {"401, then closed", "HTTP/1.0 401 Unauthorized\r\n", false, 120000},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", false, 60000},
        {"501", "HTTP/1.1 501 Not Implemented\r\n\r\n", false, 900000},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", false, 15000},
        {"status 0", "HTTP/1.1 000 None\r\n\r\n", false, 15000},
        {"framing error", "NO HTTP AT ALL\r\n\r\n", false, 60000},
        {"header too long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n", true, 60000},
        {"header too slow", "HTTP/1.1 200 OK\r\nServer: slow\r\n", true, 60000},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacedClock clock(1000000);
        TLWClockScope scope(&clock);
        Logged(c.holdOpen ? 5 : 2000);
        ScriptedCaster caster([&](Socket& s, int index) {
            caster.ReadRequest(s, index);
            if (index == 0) {
                s.SendAll(c.answer);
                if (c.holdOpen) caster.ReadUntilClosed(s, index);
            }
        });
        ASSERT_TRUE(caster.ok());
        opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
        opts.srcMountpoint = "MP";
        opts.srcUser = "user";
        opts.srcPassword = "pwd";
        testing::internal::CaptureStderr();
        Start();
        const bool three = WaitFor([&] { return log->Attempts() >= 3; }, 20000);
        Stop();
        ch.reset();
        const std::string out = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(three) << out;
        EXPECT_EQ(log->Attempt(0), 1000000u);
        EXPECT_GE(log->Attempt(1) - log->Attempt(0), c.wait);
        EXPECT_LE(log->Attempt(1) - log->Attempt(0), c.wait + 250);
        EXPECT_GE(log->Attempt(2) - log->Attempt(1), 4000u);
        EXPECT_LE(log->Attempt(2) - log->Attempt(1), 4250u);
        EXPECT_NE(caster.Received(0).find("GET /MP HTTP/1.1\r\n"), std::string::npos);
    }
}

// NTRIP 2 with a chunked body, then NTRIP 1: the "ICY" answer makes every
// later request an NTRIP 1 request without Host. With the caster report
// flag set the rover position goes to the caster as a GGA sentence.
TEST_F(InputChannel, Ntrip2ChunkedThenNtrip1ForGood) {
    PacedClock clock(1000000);
    TLWClockScope scope(&clock);
    Logged();
    const Bytes eph = Msg(1019, 0, Bytes(20, 0));
    const Bytes tesk = Msg(4090, 7, {0x80, 0x00});
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", eph.size() + tesk.size());
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: caster\t\xC3\xA9\r\n\r\n" +
                                std::string(size) + AsText(eph) + AsText(tesk) + "\r\n0\r\n\r\n";
    ScriptedCaster caster([&](Socket& s, int index) {
        caster.ReadRequest(s, index);
        if (index == 0) {
            s.SendAll(chunked);
            caster.Note(10, s.Receive(80, 3000));  // the GGA sentence
        } else if (index == 1) {
            s.SendAll("ICY 200 OK\r\n\r\n" + AsText(eph));
        }
    });
    ASSERT_TRUE(caster.ok());
    const std::string host = "127.0.0.1:" + std::to_string(caster.port());
    opts.srcAddr = host;
    opts.srcMountpoint = "MP";
    opts.srcUser = "user";
    opts.srcPassword = "pwd";
    opts.providerFlagC = 1;
    opts.debugMask = 1024;
    GpsTime t;
    t.week = 2300;
    t.sec = 108012.5;  // GPS 06:00:12.5 of the day, UTC 05:59:54.5
    mirvo::RoverPosRecord pos{0.6, 2.3, 40.0};
    rt->SetRoverPosition(&t, &pos);
    testing::internal::CaptureStderr();
    Start();
    const bool three = WaitFor([&] { return log->Attempts() >= 3 && !caster.Received(2).empty(); }, 20000);
    Stop();
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(three) << out;
    const std::string r0 = caster.Received(0);
    EXPECT_NE(r0.find("GET /MP HTTP/1.1\r\n"), std::string::npos) << r0;
    EXPECT_NE(r0.find("Host: " + host + "\r\n"), std::string::npos) << r0;
    EXPECT_NE(r0.find("Ntrip-Version: Ntrip/2.0\r\n"), std::string::npos) << r0;
    EXPECT_NE(r0.find("User-Agent: NTRIP MIRVO/2.0\r\n"), std::string::npos) << r0;
    EXPECT_NE(r0.find("Authorization: Basic dXNlcjpwd2Q=\r\n"), std::string::npos) << r0;
    EXPECT_EQ(caster.Received(10).rfind("$GPGGA,055954", 0), 0u) << caster.Received(10);
    // The request that met the "ICY" answer was still NTRIP 2; the next is not.
    EXPECT_NE(caster.Received(1).find("Host: " + host + "\r\n"), std::string::npos);
    const std::string r2 = caster.Received(2);
    EXPECT_EQ(r2.rfind("GET /MP HTTP/1.", 0), 0u) << r2;
    EXPECT_EQ(r2.find("Host:"), std::string::npos) << r2;
    EXPECT_EQ(r2.find("Ntrip/2.0"), std::string::npos) << r2;
    EXPECT_EQ(ch->GetOpts().ntripVersion, 1);
    EXPECT_EQ(ch->EphMsgNos(), (std::vector<int>{1019, 1019}));
    ASSERT_EQ(parts->DecoderCount(), 1u);
    EXPECT_EQ(parts->Decoder(0)->calls.size(), 1u);
    EXPECT_NE(out.find("DBG: HTTP/NTRIP response: 200, OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DBG: NTRIP Server is 'caster\\t\\xC3\\xA9'\n"), std::string::npos) << out;
    EXPECT_GE(log->Attempt(1) - log->Attempt(0), 4000u);
}

// Without a rover position the channel never connects and says so once; a
// fresh position opens it; 180 s after the last position it is closed again.
TEST_F(InputChannel, RoverGate) {
    PacedClock clock(1000000);
    TLWClockScope scope(&clock);
    rt->SetTickSource(&TLWClockTickMs);
    Logged(5);
    ScriptedCaster caster([&](Socket& s, int index) { caster.ReadUntilClosed(s, index); });
    ASSERT_TRUE(caster.ok());
    opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
    opts.rfixSet = 0;
    opts.quiet = 0;
    testing::internal::CaptureStderr();
    Start();
    ASSERT_TRUE(ClockPast(clock, 1000000 + 20000));
    EXPECT_EQ(log->Attempts(), 0u);
    GpsTime t;
    t.week = 2300;
    t.sec = 1000.0;
    mirvo::RoverPosRecord pos{0.6, 2.3, 40.0};
    const uint64_t before = clock.ClockMs();
    rt->SetRoverPosition(&t, &pos);
    const uint64_t after = clock.ClockMs();
    ASSERT_TRUE(WaitFor([&] { return log->Attempts() >= 1; }));
    EXPECT_GE(log->Attempt(0), before);
    EXPECT_LE(log->Attempt(0), after + 500);
    EXPECT_EQ(log->Result(0), 0);
    // A later position pushes the disconnect back: 180 s after the last one.
    ASSERT_TRUE(ClockPast(clock, after + 100000));
    EXPECT_EQ(log->Disconnects(), 0u);
    t.sec = 1100.0;
    const uint64_t before2 = clock.ClockMs();
    rt->SetRoverPosition(&t, &pos);
    const uint64_t after2 = clock.ClockMs();
    ASSERT_TRUE(WaitFor([&] { return log->Disconnects() >= 1; }, 20000));
    uint64_t closed;
    {
        std::lock_guard<std::mutex> g(log->m);
        closed = log->disconnects[0];
    }
    EXPECT_GT(closed, before2 + 180000);
    EXPECT_LE(closed, after2 + 180000 + 1500 + 250);
    ASSERT_TRUE(ClockPast(clock, closed + 20000));
    EXPECT_EQ(log->Attempts(), 1u);
    Stop();
    const std::string out = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("INFO: waiting for first rover GGA before connecting TESK/Ephemeris input\n"), 1u) << out;
    EXPECT_EQ(count("INFO: TESK/Ephemeris input disconnected, Rover GGA timeout\n"), 1u) << out;
}

// -onoff 60: the channel is off in the first half of its phase and comes on
// again one second after the second half begins.
TEST_F(InputChannel, OnOffSwitching) {
    struct OnOffCase {
        int phase;
        int startSecond;  // second of the minute at the start
        uint64_t off;     // 0: stays on
    };
    for (const OnOffCase& c : {OnOffCase{0, 10, 21000}, OnOffCase{20, 45, 26000}, OnOffCase{0, 40, 0}}) {
        SCOPED_TRACE(c.startSecond);
        PacedClock clock(1000000, {1735689600 + c.startSecond, 0});  // 2025-01-01 00:00:xx UTC
        TLWClockScope scope(&clock);
        Logged(5);
        ScriptedCaster caster([&](Socket& s, int index) { caster.ReadUntilClosed(s, index); });
        opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
        opts.onoffPeriod = 60;
        opts.onoffPhase = c.phase;
        testing::internal::CaptureStderr();
        Start();
        if (c.off != 0) {
            ASSERT_TRUE(WaitFor([&] { return log->Attempts() >= 2; }, 20000));
            EXPECT_GE(log->Attempt(1) - log->Attempt(0), c.off);
            EXPECT_LE(log->Attempt(1) - log->Attempt(0), c.off + 250);
        } else {
            ASSERT_TRUE(ClockPast(clock, 1000000 + 15000));
            EXPECT_EQ(log->Attempts(), 1u);
            EXPECT_EQ(log->Disconnects(), 0u);
        }
        Stop();
        ch.reset();
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("INFO: Input OFF \n") != std::string::npos, c.off != 0) << out;
        EXPECT_EQ(out.find("INFO: Input ON \n") != std::string::npos, c.off != 0) << out;
    }
}

// A read time-out after more idle seconds than the kind's broken-connection
// time-out writes CR LF to the socket.
TEST_F(InputChannel, BrokenConnectionProbe) {
    struct ProbeCase {
        int kind;
        double dbcz, dbce;
        bool probe;
    };
    for (const ProbeCase& c : {ProbeCase{0, 10, 0, true}, ProbeCase{1, 0, 10, true}, ProbeCase{1, 10, 0, false}}) {
        SCOPED_TRACE(c.kind);
        PacedClock clock(1000000);
        TLWClockScope scope(&clock);
        Logged(5);
        ScriptedCaster caster([&](Socket& s, int index) { caster.ReadUntilClosed(s, index); });
        opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
        opts.dbcz = c.dbcz;
        opts.dbce = c.dbce;
        testing::internal::CaptureStderr();
        Start(c.kind);
        if (c.probe) {
            EXPECT_TRUE(WaitFor([&] { return !caster.Received(0).empty(); }, 10000));
            ASSERT_TRUE(ClockPast(clock, 1000000 + 12000));
            EXPECT_EQ(caster.Received(0), "\r\n");
        } else {
            ASSERT_TRUE(ClockPast(clock, 1000000 + 30000));
            EXPECT_EQ(caster.Received(0), "");
        }
        EXPECT_EQ(log->Attempts(), 1u);
        Stop();
        ch.reset();
        testing::internal::GetCapturedStderr();
    }
}

// A peer that resets the connection is tried again 4 s after the last attempt.
TEST_F(InputChannel, PeerResetReconnects) {
    PacedClock clock(1000000);
    TLWClockScope scope(&clock);
    Logged();
    ScriptedCaster caster([&](Socket& s, int index) {
        if (index == 0) {
            linger l{1, 0};
            setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            s.Close();
        }
    });
    opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
    testing::internal::CaptureStderr();
    Start();
    const bool two = WaitFor([&] { return log->Attempts() >= 2; }, 20000);
    Stop();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(two);
    EXPECT_EQ(log->Result(1), 0);
    EXPECT_GE(log->Attempt(1) - log->Attempt(0), 4000u);
    EXPECT_LE(log->Attempt(1) - log->Attempt(0), 4250u);
}

std::atomic<bool> g_name_up{false};

// Resolves "caster.test" to the loopback address once g_name_up is set.
int test_resolver(const char* host, int port, int, int, sockaddr_storage* out) {
    if (!g_name_up || !host || std::strcmp(host, "caster.test") != 0) return -1;
    std::memset(out, 0, sizeof *out);
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}

// A source that is down at boot (its port closed, its name not resolving, its
// serial line absent) is connected at the first attempt after it came up.
TEST_F(InputChannel, SourceDownAtBootComesBack) {
    enum Kind { kLateListener, kLateName, kLatePty };
    for (Kind kind : {kLateListener, kLateName, kLatePty}) {
        SCOPED_TRACE(kind);
        PacedClock clock(1000000);
        TLWClockScope scope(&clock);
        parts = std::make_shared<StandinParts>();
        Logged(5);
        std::unique_ptr<ScriptedCaster> caster;
        auto script = [&](Socket& s, int index) { caster->ReadUntilClosed(s, index); };
        const int port = nettest::FreePort();
        char dir[] = "/tmp/mirvo_input_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string link = std::string(dir) + "/ttyLATE";
        int master = -1;
        // While the source is down its port stays bound without a listener:
        // connects are refused, and no other test on this machine can take
        // the port before the late listener does.
        int hold = -1;
        if (kind == kLateListener) {
            hold = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            opts.srcAddr = "127.0.0.1:" + std::to_string(port);
        } else if (kind == kLateName) {
            g_name_up = false;
            condev::SockSetResolver(&test_resolver);
            caster = std::make_unique<ScriptedCaster>(script, port);
            opts.srcAddr = "caster.test:" + std::to_string(port);
        } else {
            opts.srcAddr = link + ":";
        }
        testing::internal::CaptureStderr();
        Start();
        ASSERT_TRUE(WaitFor([&] { return log->Attempts() >= 3; }, 20000));
        for (size_t i = 0; i < 3; ++i) EXPECT_NE(log->Result(i), 0);
        // The channel's clock stands still while the source comes up, so
        // however slowly this thread runs, `up` is when it came up.
        ASSERT_TRUE(clock.HoldUntilParked());
        struct Unhold {
            PacedClock& c;
            ~Unhold() { c.Release(); }
        } unhold{clock};
        const uint64_t up = clock.ClockMs();
        if (kind == kLateListener) {
            close(hold);
            caster = std::make_unique<ScriptedCaster>(script, port);
        } else if (kind == kLateName) {
            g_name_up = true;
        } else {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);
        }
        clock.Release();
        const bool connected = WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(log->m);
                return !log->results.empty() && log->results.back() == 0;
            },
            20000);
        uint64_t at = 0;
        {
            std::lock_guard<std::mutex> g(log->m);
            at = log->attempts.back();
        }
        if (kind == kLatePty && connected) {
            const Bytes eph = Msg(1019, 0, Bytes(20, 0));
            EXPECT_EQ(write(master, eph.data(), eph.size()), static_cast<ssize_t>(eph.size()));
            EXPECT_TRUE(WaitFor([&] { return ch->EphMsgNos().size() == 1; }));
        }
        Stop();
        ch.reset();
        const std::string out = testing::internal::GetCapturedStderr();
        condev::SockSetResolver(nullptr);
        if (master >= 0) close(master);
        unlink(link.c_str());
        rmdir(dir);
        ASSERT_TRUE(connected) << out;
        EXPECT_GE(at, up);
        EXPECT_LE(at - up, 4250u);
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        if (caster) caster->Stop();
        caster.reset();
    }
}

// StopThreadApi ends a channel that waits on a silent source within one read
// time-out (real clock).
TEST_F(InputChannel, StopWithinOneReadTimeout) {
    Logged();
    ScriptedCaster caster([&](Socket& s, int index) { caster.ReadUntilClosed(s, index); });
    opts.srcAddr = "127.0.0.1:" + std::to_string(caster.port());
    testing::internal::CaptureStderr();
    Start();
    ASSERT_TRUE(WaitFor([&] { return caster.Accepted() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside a read
    const auto t0 = nettest::Clock::now();
    ch->StopThreadApi();
    EXPECT_TRUE(Ended(5000));
    EXPECT_LE(nettest::MsSince(t0), 1500 + 500);
    Stop();
    testing::internal::GetCapturedStderr();
}

// A correction channel with a multicast group joins it on its interface; a
// failed join is reported and the channel goes on; ephemeris channels join
// nothing.
TEST_F(InputChannel, MulticastGroupOfCorrectionChannels) {
    ScriptedCaster caster([&](Socket& s, int index) { caster.ReadUntilClosed(s, index); });
    struct McCase {
        int kind;
        std::string addr;
        bool joined;
        bool error;
    };
    const std::string tcp = "127.0.0.1:" + std::to_string(caster.port());
    for (const McCase& c : {McCase{0, std::to_string(nettest::FreePort()) + "M", true, false},
                            McCase{0, tcp, true, true}, McCase{1, tcp, false, false}}) {
        SCOPED_TRACE(c.addr);
        PacedClock clock(1000000);
        TLWClockScope scope(&clock);
        Logged(5);
        opts.srcAddr = c.addr;
        opts.mcGroup = "239.255.42.99";
        opts.mcInterface = "127.0.0.1";
        testing::internal::CaptureStderr();
        Start(c.kind);
        ASSERT_TRUE(WaitFor([&] { return log->Attempts() >= 1; }));
        Stop();
        ch.reset();
        const std::string out = testing::internal::GetCapturedStderr();
        std::vector<std::string> joins;
        {
            std::lock_guard<std::mutex> g(log->m);
            joins = log->multicast;
        }
        EXPECT_EQ(joins.size(), c.joined ? 1u : 0u);
        if (c.joined) {
            EXPECT_EQ(joins[0], "239.255.42.99|127.0.0.1");
        }
        EXPECT_EQ(out.find("ERROR: Rtcm3InputThread failed to set Multicast address, rc=") != std::string::npos,
                  c.error)
            << out;
    }
}

// Frames routed to the intake, counted per message number.
std::map<int, int> RoutedCounts(CountingInput& c) {
    std::map<int, int> n;
    for (int no : c.EphMsgNos()) ++n[no];
    for (int no : c.MsmMsgNos()) ++n[no];
    return n;
}

// Debian's rtklib str2str as the caster: it answers "ICY 200 OK" even to an
// NTRIP 2 request (the channel stays on NTRIP 1), and the frames the channel
// routes from the relayed recording equal those of the file fed directly; a
// wrong password is refused with 401 (next attempt 120 s later on the
// service clock), an unknown mount point gets the source table (status 200,
// closed, next attempt 4 s later).
TEST_F(InputChannel, InteropWithStr2strCaster) {
    if (!nettest::FindProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) is not installed";
    const std::string file = std::string(MIRVO_SHARED_TESTDATA) + "/rtcm3/hiroshima-20221213-010900.rtcm";
    std::ifstream in(file, std::ios::binary);
    if (!in) GTEST_SKIP() << "recording not found: " << file;
    const std::string recording((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    opts.disQzs = 0;
    opts.disNavic = 0;
    opts.disSbas = 0;
    opts.ionoAiding = 1;

    testing::internal::CaptureStderr();
    CountingInput direct(rt, opts, parts);
    for (size_t i = 0; i < recording.size(); i += 2048) {
        const size_t n = std::min<size_t>(2048, recording.size() - i);
        direct.ProcessRawInput(reinterpret_cast<const uint8_t*>(recording.data() + i), static_cast<uint32_t>(n));
    }
    testing::internal::GetCapturedStderr();
    const std::map<int, int> expected = RoutedCounts(direct);
    int total = 0;
    for (const auto& [no, n] : expected) total += n;
    ASSERT_GT(total, 500);

    const int port = nettest::FreePort();
    nettest::Caster caster(port, "MP", "user:pwd");
    ASSERT_TRUE(caster.ok());
    opts.srcAddr = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* mount;
        const char* password;
        int status;
        uint64_t wait;
    };
    for (const Case& c :
         {Case{"MP", "pwd", 200, 0}, Case{"MP", "wrong", 401, 120000}, Case{"NONE", "pwd", 200, 4000}}) {
        SCOPED_TRACE(std::string(c.mount) + " " + c.password);
        PacedClock clock(1000000);
        TLWClockScope scope(&clock);
        parts = std::make_shared<StandinParts>();
        Logged();
        opts.srcMountpoint = c.mount;
        opts.srcUser = "user";
        opts.srcPassword = c.password;
        testing::internal::CaptureStderr();
        Start();
        auto firstOpen = [&]() -> int {
            std::lock_guard<std::mutex> g(log->m);
            for (size_t i = 0; i < log->results.size(); ++i)
                if (log->results[i] == 0) return static_cast<int>(i);
            return -1;
        };
        // The caster answers "ICY 200 OK" alone; the answer's header ends
        // with the first stream bytes, which go only to clients it answered.
        // The caster drops a client that does not keep up, so the recording
        // goes in pieces, each once the channel has read the one before.
        if (c.wait == 0 && WaitFor([&] { return log->bytesRead.load() > 0; }, 15000)) {
            const uint64_t answer = log->bytesRead.load();
            for (size_t i = 0; i < recording.size(); i += 4096) {
                const size_t n = std::min<size_t>(4096, recording.size() - i);
                ASSERT_TRUE(caster.Feed(recording.substr(i, n)));
                ASSERT_TRUE(WaitFor([&] { return log->bytesRead.load() >= answer + i + n; }));
            }
        }
        const bool answered = WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(log->m);
                return !log->statuses.empty();
            },
            15000);
        bool done = false;
        if (c.wait == 0 && answered) {
            done = WaitFor([&] { return RoutedCounts(*ch) == expected; }, 15000);
        } else if (answered) {
            done = WaitFor([&] { return firstOpen() >= 0 && log->Attempts() > static_cast<size_t>(firstOpen()) + 1; },
                           15000);
        }
        Stop();
        const std::string out = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answered) << out;
        EXPECT_TRUE(done) << out;
        {
            std::lock_guard<std::mutex> g(log->m);
            EXPECT_EQ(log->statuses[0], c.status);
        }
        if (c.wait == 0) {
            EXPECT_EQ(RoutedCounts(*ch), expected);
            EXPECT_EQ(ch->GetOpts().ntripVersion, 1);
        } else if (done) {
            const auto i = static_cast<size_t>(firstOpen());
            EXPECT_GE(log->Attempt(i + 1) - log->Attempt(i), c.wait);
            EXPECT_LE(log->Attempt(i + 1) - log->Attempt(i), c.wait + 250);
        }
        ch.reset();
    }
}

}  // namespace
