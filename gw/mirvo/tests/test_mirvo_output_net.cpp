// The worker's RTCM output over loopback sockets: whole epochs in order to a
// TCP client, to every fan-out client and back over the rover connection,
// the NTRIP answer first, and a reconnected output counted as a new client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "mirvo/mirvo_thread.h"
#include "net_test_util.h"
#include "rover_lines.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

using nettest::Socket;

constexpr int kMsgs = 17;
const std::string kIcy = "ICY 200 OK\r\n\r\n";

size_t msg_size(int m) { return 8 + 61 * static_cast<size_t>(m); }

size_t epoch_size() {
    size_t n = 0;
    for (int m = 0; m < kMsgs; ++m) n += msg_size(m);
    return n;
}

uint8_t filler(uint32_t k, int m, size_t i) { return static_cast<uint8_t>(k * 7 + static_cast<uint32_t>(m) + i); }

// Message m of epoch k: the epoch index (4 bytes, big-endian), m, then a
// pattern of k and m up to the message's size.
std::shared_ptr<RtcmEpoch> make_epoch(uint32_t k, const GpsTime& t) {
    auto e = std::make_shared<RtcmEpoch>();
    e->time = t;
    for (int m = 0; m < kMsgs; ++m) {
        auto b = std::make_shared<RtcmEpoch::MsgBuf>();
        b->data.resize(msg_size(m));
        for (int i = 0; i < 4; ++i) b->data[static_cast<size_t>(i)] = static_cast<uint8_t>(k >> (24 - 8 * i));
        b->data[4] = static_cast<uint8_t>(m);
        for (size_t i = 5; i < b->data.size(); ++i) b->data[i] = filler(k, m, i);
        b->last = m + 1 == kMsgs;
        e->msgs.push_back(b);
    }
    return e;
}

// The epoch indices of a stream of whole epochs; empty when a byte is out of
// place (a partial or interleaved epoch) or the stream ends inside an epoch.
std::vector<uint32_t> parse_epochs(const std::string& s) {
    std::vector<uint32_t> ks;
    size_t at = 0;
    while (at < s.size()) {
        uint32_t k = 0;
        for (int m = 0; m < kMsgs; ++m) {
            const size_t n = msg_size(m);
            if (at + n > s.size()) return {};
            const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
            const uint32_t km = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
            if (m == 0) k = km;
            if (km != k || p[4] != m) return {};
            for (size_t i = 5; i < n; ++i)
                if (p[i] != filler(k, m, i)) return {};
            at += n;
        }
        ks.push_back(k);
    }
    return ks;
}

bool consecutive(const std::vector<uint32_t>& ks) {
    for (size_t i = 1; i < ks.size(); ++i)
        if (ks[i] != ks[i - 1] + 1) return false;
    return !ks.empty();
}

// A worker whose conversion returns epoch k (counted from 0) of kMsgs
// messages and records the epoch time and the reference it used.
class NetWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    struct Conv {
        double sec;
        int32_t refSeqNo;
        double refLat;  // rad
        bool refSet;
    };
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override {
        std::lock_guard<std::mutex> g(mutex_);
        out = make_epoch(static_cast<uint32_t>(convs_.size()), t);
        convs_.push_back({t.sec, refSeqNo_, refLat_, refPosSet_});
        return 0;
    }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
    std::vector<Conv> Convs() {
        std::lock_guard<std::mutex> g(mutex_);
        return convs_;
    }

private:
    std::mutex mutex_;
    std::vector<Conv> convs_;
};

// Runs the worker's loop in a thread of its own until the scope ends.
class Running {
public:
    explicit Running(MirvoThread& w) : w_(w), thread_([&w] { w.ThreadFunc(); }) {}
    ~Running() {
        w_.StopThreadApi();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    MirvoThread& w_;
    std::thread thread_;
};

constexpr double kLat = 48.1;
constexpr double kLon = 11.5;
constexpr double kRadPerDeg = 0.017453292519943295;

struct OutputNetTest : WorkerFixture<NetWorker> {
    Socket inListen;
    Socket outListen;
    void SetUp() override {
        WorkerFixture::SetUp();
        opts.apiMode = 0;
        opts.rtcmEnabled = 1;
        opts.ri = 0.05;  // an epoch every 50 ms keeps the tests short
        opts.ro = 0.02;
    }
    // A dated rover time (2024-02-04 00:16:22 UTC, GPS week 2300, 1000 s)
    // with the position lat degrees north.
    static std::string Rover(double lat = kLat) {
        return zda_line(2024, 2, 4, 0, 16, 22) + "\r\n" + gga_line("GP", 982.0, lat, kLon) + "\r\n";
    }
    // Listeners for the worker's rover input and RTCM output, which connect
    // to them as clients.
    void ListenForInOut() {
        int inPort = 0, outPort = 0;
        inListen = Socket::Listen(&inPort);
        outListen = Socket::Listen(&outPort);
        opts.ggaInputAddr = "127.0.0.1:" + std::to_string(inPort);
        opts.rtcmOutputAddr = "127.0.0.1:" + std::to_string(outPort);
    }
    // A worker of the programming interface whose RTCM output is connected
    // to *client; a receive buffer of rcvbuf bytes when given.
    NetWorker& ConnectedOutput(Socket* client, int rcvbuf = 0) {
        opts.apiMode = 1;
        int port = 0;
        Socket listen = Socket::Listen(&port);
        EXPECT_TRUE(listen.ok());
        // taken over by the accepted socket
        if (rcvbuf > 0) setsockopt(listen.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        opts.rtcmOutputAddr = "127.0.0.1:" + std::to_string(port);
        NetWorker& w = Make();
        bool fresh = false;
        EXPECT_EQ(w.ConnectIo(&fresh), 0);
        *client = listen.Accept(5000);
        return w;
    }
    // Reads `epochs` whole epochs from the socket (within 10 s).
    static std::vector<uint32_t> Epochs(const Socket& s, size_t epochs) {
        const size_t want = epochs * epoch_size();
        const std::string got = s.Receive(want, 10000);
        if (got.size() != want) return {};
        return parse_epochs(got);
    }
};

TEST_F(OutputNetTest, TcpClientGetsWholeEpochsInOrder) {
    ListenForInOut();
    NetWorker& w = Make();
    Running run(w);
    Socket rover = inListen.Accept(5000);
    Socket out = outListen.Accept(5000);
    ASSERT_TRUE(rover.ok() && out.ok());
    ASSERT_TRUE(rover.SendAll(Rover()));
    const std::vector<uint32_t> ks = Epochs(out, 5);
    EXPECT_EQ(ks, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    const std::vector<NetWorker::Conv> convs = w.Convs();
    ASSERT_GE(convs.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(convs[i].sec, 1001.0 + 0.05 * static_cast<double>(i), 1e-9) << i;
}

// Every fan-out client gets the NTRIP answer first and then whole epochs in
// order, whenever it joined.
TEST_F(OutputNetTest, FanOutClientsGetTheAnswerThenWholeEpochs) {
    int inPort = 0;
    Socket inListen = Socket::Listen(&inPort);
    ASSERT_TRUE(inListen.ok());
    opts.ggaInputAddr = "127.0.0.1:" + std::to_string(inPort);
    opts.ossPort = nettest::FreePort();
    opts.fakeNtripServer = 1;
    testing::internal::CaptureStdout();  // the fan-out layer reports there
    {
        NetWorker& w = Make();
        Running run(w);
        Socket first = Socket::Connect(opts.ossPort);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first.Receive(kIcy.size(), 5000), kIcy);
        Socket rover = inListen.Accept(5000);
        ASSERT_TRUE(rover.ok());
        ASSERT_TRUE(rover.SendAll(Rover()));
        const std::vector<uint32_t> early = Epochs(first, 2);
        EXPECT_EQ(early, (std::vector<uint32_t>{0, 1}));
        Socket second = Socket::Connect(opts.ossPort);
        Socket third = Socket::Connect(opts.ossPort);
        ASSERT_TRUE(second.ok() && third.ok());
        for (const Socket* s : {&second, &third}) {
            EXPECT_EQ(s->Receive(kIcy.size(), 5000), kIcy);
            const std::vector<uint32_t> ks = Epochs(*s, 3);
            ASSERT_TRUE(consecutive(ks)) << ks.size();
            EXPECT_GE(ks.front(), 2u);
        }
        EXPECT_TRUE(consecutive(Epochs(first, 4)));
    }
    testing::internal::GetCapturedStdout();
}

// "-o -": epochs go back over the rover connection; as a one-client server
// with "-ont" that connection first gets the NTRIP answer.
TEST_F(OutputNetTest, OutputOverTheRoverConnection) {
    int inPort = 0;
    Socket inListen = Socket::Listen(&inPort);
    ASSERT_TRUE(inListen.ok());
    opts.rtcmOutputAddr = "-";
    {
        opts.ggaInputAddr = "127.0.0.1:" + std::to_string(inPort);
        NetWorker& w = Make();
        Running run(w);
        Socket rover = inListen.Accept(5000);
        ASSERT_TRUE(rover.ok());
        ASSERT_TRUE(rover.SendAll(Rover()));
        EXPECT_EQ(Epochs(rover, 3), (std::vector<uint32_t>{0, 1, 2}));
    }
    {
        const int port = nettest::FreePort();
        opts.ggaInputAddr = std::to_string(port);
        opts.fakeNtripServer = 1;
        NetWorker& w = Make();
        Running run(w);
        Socket rover;
        for (int i = 0; i < 100 && !rover.ok(); ++i) {  // until the worker listens
            rover = Socket::Connect(port);
            if (!rover.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(rover.ok());
        EXPECT_EQ(rover.Receive(kIcy.size(), 5000), kIcy);
        ASSERT_TRUE(rover.SendAll("GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n" + Rover()));
        EXPECT_EQ(Epochs(rover, 3), (std::vector<uint32_t>{0, 1, 2}));
    }
}

// An output that breaks and reconnects is a new client: the next rover
// position places the reference anew (100 m north of it, new sequence
// number) although the rover moved only 50 m. A fixed reference stays.
TEST_F(OutputNetTest, ReconnectedOutputPlacesTheReferenceAnew) {
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "-rfix" : "near the rover");
        ListenForInOut();
        opts.rfixSet = fixed;
        opts.rfixPos[0] = 48.2;
        opts.rfixPos[1] = 11.6;
        opts.rfixPos[2] = 520.0;
        NetWorker& w = Make();
        testing::internal::CaptureStderr();  // the failed write is reported
        std::vector<NetWorker::Conv> before, after;
        {
            Running run(w);
            Socket rover = inListen.Accept(5000);
            Socket out = outListen.Accept(5000);
            ASSERT_TRUE(rover.ok() && out.ok());
            ASSERT_TRUE(rover.SendAll(Rover()));
            ASSERT_EQ(Epochs(out, 2).size(), 2u);
            before = w.Convs();
            out.Close();
            Socket again = outListen.Accept(10000);
            ASSERT_TRUE(again.ok());
            const double north50 = kLat + 50.0 / 6370000.0 / kRadPerDeg;
            const size_t seen = w.Convs().size();
            ASSERT_TRUE(rover.SendAll(Rover(north50)));
            // An epoch converted after the new rover position.
            for (int i = 0; i < 500 && w.Convs().size() < seen + 3; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = w.Convs();
            ASSERT_GE(after.size(), seen + 3);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DBG: WARNING, _cdio_rtcm->WriteTimeout() failed"), std::string::npos) << err;
        const NetWorker::Conv& b = before.back();
        const NetWorker::Conv& a = after.back();
        ASSERT_TRUE(b.refSet && a.refSet);
        if (fixed) {
            EXPECT_EQ(a.refSeqNo, b.refSeqNo);
            EXPECT_EQ(a.refLat, b.refLat);
            EXPECT_NEAR(a.refLat / kRadPerDeg, 48.2, 1e-7);
        } else {
            EXPECT_NE(a.refSeqNo, b.refSeqNo);
            EXPECT_NEAR((a.refLat - b.refLat) * 6370000.0, 50.0, 0.01);
            EXPECT_NEAR(b.refLat * 6370000.0, kLat * kRadPerDeg * 6370000.0 + 100.0, 0.01);
        }
    }
}

// A client that stops reading: once its buffers are full every write gives
// up after three quarters of the interval (375 ms for 0.5 s) and the epoch is
// dropped whole; the connection stays, and once the client reads again it
// has whole epochs only, the next one following the last it got.
TEST_F(OutputNetTest, ClientThatDoesNotReadCostsEachEpochTheWriteTimeOut) {
    opts.ri = 0.5;
    Socket client;
    NetWorker& w = ConnectedOutput(&client, 4096);
    ASSERT_TRUE(client.ok());
    bool fresh = false;
    const GpsTime t{2300, 1000.0};
    auto write = [&w, &t](uint32_t k) {
        const auto t0 = std::chrono::steady_clock::now();
        w.ThreadFuncDoRtcmOut(make_epoch(k, t));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    uint32_t k = 0;
    int64_t ms = 0;
    while (k < 5000 && (ms = write(k)) < 300) ++k;
    ASSERT_LT(k, 5000u) << "the client's buffers never filled";
    EXPECT_LT(ms, 375 + 300);
    const int64_t again = write(k + 1);
    EXPECT_GE(again, 370);
    EXPECT_LT(again, 375 + 300);
    ASSERT_EQ(w.ConnectIo(&fresh), 0);
    EXPECT_FALSE(fresh);  // still the same client

    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < k; ++i) want.push_back(i);
    EXPECT_EQ(Epochs(client, k), want);
    EXPECT_LT(write(k + 2), 300);
    EXPECT_EQ(Epochs(client, 1), std::vector<uint32_t>{k + 2});
}

// The output buffer is kept from epoch to epoch: an epoch smaller or larger
// than the one before goes out as its own messages, byte for byte, and an
// epoch without bytes writes nothing.
TEST_F(OutputNetTest, EpochsOfChangingSizeGoOutByteForByte) {
    Socket client;
    NetWorker& w = ConnectedOutput(&client);
    ASSERT_TRUE(client.ok());
    const std::vector<std::vector<size_t>> epochs = {{700, 300, 25}, {3}, {}, {0, 0}, {40, 0, 9}, {2000, 1500}, {1}};
    std::string want;
    for (size_t k = 0; k < epochs.size(); ++k) {
        auto e = std::make_shared<RtcmEpoch>();
        e->time = GpsTime{2300, 1000.0 + static_cast<double>(k)};
        for (size_t m = 0; m < epochs[k].size(); ++m) {
            auto b = std::make_shared<RtcmEpoch::MsgBuf>();
            for (size_t i = 0; i < epochs[k][m]; ++i) b->data.push_back(static_cast<uint8_t>(k * 31 + m * 7 + i));
            want.append(b->data.begin(), b->data.end());
            e->msgs.push_back(b);
        }
        EXPECT_EQ(w.ThreadFuncDoRtcmOut(e), 0) << k;
    }
    EXPECT_EQ(client.Receive(want.size(), 5000), want);
    EXPECT_EQ(client.ReceiveNow(1), "");  // every send has arrived by now: nothing more
}

}  // namespace
}  // namespace mirvo
