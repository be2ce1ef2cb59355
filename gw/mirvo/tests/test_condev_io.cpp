#include "mirvo/condev_io.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cpplib/http_parser.h"
#include "net_test_util.h"

using mirvo::CondevIOBase;
using nettest::Clock;
using nettest::MsSince;
using nettest::Socket;

namespace {

// A connection object connected as a client to a plain loopback peer.
struct ClientPair {
    Socket listener;
    Socket peer;
    CondevIOBase io;
    int port = 0;

    ClientPair() {
        listener = Socket::Listen(&port);
        EXPECT_EQ(io.CreateDevice("127.0.0.1:" + std::to_string(port)), 0);
        EXPECT_EQ(io.Connect(), 0);
        peer = listener.Accept(2000);
        EXPECT_TRUE(peer.ok());
    }
    // ReadLine until it gives a line or an error, for at most ms.
    int Line(std::string& line, int ms = 2000) {
        const auto t0 = Clock::now();
        int rc = 0;
        while (rc == 0 && MsSince(t0) < ms) rc = io.ReadLine(100, line);
        return rc;
    }
};

// Resident memory of the process in bytes (0 when it cannot be read).
int64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0;
    long resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

// A hostile peer on its own thread: sends a header start, then a fill byte
// as fast as the connection takes it (at most 64 MiB) or one a second,
// until the connection breaks or the peer is stopped.
class HeaderPeer {
public:
    HeaderPeer(Socket s, std::string start, char fill, bool trickle)
        : sock_(std::move(s)), thread_([this, start, fill, trickle] { Run(start, fill, trickle); }) {}
    ~HeaderPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run(const std::string& start, char fill, bool trickle) {
        if (!sock_.SendAll(start)) return;
        const std::string block(trickle ? 1 : 65536, fill);
        size_t sent = 0;
        while (!stop_ && sent < (size_t{64} << 20)) {
            // A reader that stopped reading must not keep the peer from stopping.
            pollfd p{sock_.fd(), POLLOUT, 0};
            if (poll(&p, 1, 10) != 1) continue;
            const ssize_t n = send(sock_.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            sent += n > 0 ? static_cast<size_t>(n) : 0;
            for (int i = 0; trickle && i < 100 && !stop_; ++i) usleep(10000);
        }
    }
    Socket sock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A header that never ends: sent as fast as it goes, or one byte a second.
struct EndlessHeader {
    const char* name;
    bool trickle;
    const char* error;  // what the connection object reports
};
constexpr EndlessHeader kEndlessHeaders[] = {{"endless", false, "header too long"},
                                             {"one_byte_a_second", true, "header not complete within 1000 ms"}};

// The peer on `sock` sends `start` and then the endless header while the
// connection object (header deadline 1 s) reads and parses for at most 4 s:
// the read must end with a parse error that disconnects, within the deadline
// for the endless header and soon after it for the slow one, with resident
// memory grown by less than 32 MiB meanwhile.
void expect_dropped(CondevIOBase& io, Socket sock, const std::string& start, const EndlessHeader& h) {
    int rc = 0;
    int32_t err = 0;
    int64_t growth = 0;
    const int64_t base = resident_bytes();
    std::vector<char> buf(65536);
    const auto t0 = Clock::now();
    testing::internal::CaptureStderr();
    {
        HeaderPeer peer(std::move(sock), start, 'a', h.trickle);
        while (rc >= 0 && MsSince(t0) < 4000) {
            rc = io.Read(100, buf.data(), static_cast<int>(buf.size()));
            if (rc >= 0) rc = io.ReadHttp(buf.data(), rc, &err);
            growth = std::max(growth, resident_bytes() - base);
        }
    }
    const int64_t ms = MsSince(t0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -201);
    EXPECT_EQ(err, HPE_USER);
    EXPECT_NE(log.find(h.error), std::string::npos) << log;
    EXPECT_LE(ms, h.trickle ? 2000 : 1000);
    if (h.trickle) {
        EXPECT_GE(ms, 900);  // the deadline counts from connect, a little before t0
    }
    EXPECT_LT(growth, int64_t{32} << 20);
    EXPECT_FALSE(io.IsConnected());
}

}  // namespace

TEST(CondevIO, WithoutDeviceOrParser) {
    CondevIOBase io;
    EXPECT_EQ(io.Connect(), -99);
    EXPECT_EQ(io.CreateDevice(""), -1);
    EXPECT_FALSE(io.IsConnected());
    EXPECT_FALSE(io.IsServer());
    EXPECT_FALSE(io.IsHttp());
    EXPECT_FALSE(io.HttpHeadersComplete());
    EXPECT_EQ(io.HttpStatusCode(), 0);
    EXPECT_TRUE(io.HttpStatusText().empty());
    std::vector<std::string> v{"x"};
    EXPECT_EQ(io.HttpGetHeader("Server", v), 0);
    EXPECT_TRUE(v.empty());
    char buf[8] = "abc";
    int32_t err = 5;
    EXPECT_EQ(io.ReadHttp(buf, 3, &err), 3);  // no HTTP mode: passed through
    EXPECT_EQ(err, 0);
    EXPECT_EQ(io.FinishHttp(&err), 0);

    EXPECT_EQ(io.SetMulticast("", nullptr), -1);
    CondevIOBase tcp;
    ASSERT_EQ(tcp.CreateDevice("127.0.0.1:2101"), 0);
    EXPECT_TRUE(tcp.IsSocket());
    EXPECT_EQ(tcp.SetMulticast("239.1.2.3", nullptr), -4);
}

TEST(CondevIO, LinesAcrossReads) {
    ClientPair c;
    std::string line;
    ASSERT_TRUE(c.peer.SendAll("123\r\n456\n"));
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, "123");
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, "456");

    ASSERT_TRUE(c.peer.SendAll("123\r"));
    EXPECT_EQ(c.io.ReadLine(300, line), 0);
    ASSERT_TRUE(c.peer.SendAll("\n456\r\n"));
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, "123");
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, "456");

    ASSERT_TRUE(c.peer.SendAll("1\n\n2\n"));
    for (const char* want : {"1", "", "2"}) {
        ASSERT_EQ(c.Line(line), 1);
        EXPECT_EQ(line, want);
    }
}

// An over-long line is dropped whole, its tail up to the LF included; the
// next complete line comes through.
TEST(CondevIO, OverLongLineDroppedWhole) {
    ClientPair c;
    std::string line;
    ASSERT_TRUE(c.peer.SendAll(std::string(5000, 'x')));
    const auto t0 = Clock::now();
    while (MsSince(t0) < 500) ASSERT_EQ(c.io.ReadLine(50, line), 0);
    ASSERT_TRUE(c.peer.SendAll("tail of the long line\r\nnext\r\n"));
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, "next");
    // A line of exactly the limit is still a line.
    ASSERT_TRUE(c.peer.SendAll(std::string(4096, 'y') + "\n"));
    ASSERT_EQ(c.Line(line), 1);
    EXPECT_EQ(line, std::string(4096, 'y'));
}

TEST(CondevIO, ReadWaitsForFirstByteAndTakesTheRest) {
    ClientPair c;
    std::vector<char> buf(256);
    auto t0 = Clock::now();
    uint64_t elapsed = 0;
    int32_t err = 1;
    EXPECT_EQ(c.io.Read(300, buf.data(), 256, &elapsed, &err), 0);
    EXPECT_GE(MsSince(t0), 290);
    EXPECT_EQ(err, 0);
    EXPECT_GT(c.io.GetIdleSeconds(), 0.25);

    ASSERT_TRUE(c.peer.SendAll(std::string(101, 'r')));
    usleep(50000);
    t0 = Clock::now();
    EXPECT_EQ(c.io.Read(1500, buf.data(), 256, &elapsed, &err), 101);
    EXPECT_LT(MsSince(t0), 500);
    EXPECT_EQ(c.io.GetIdleSeconds(), 0.0);

    // The peer goes away: the read reports the error and disconnects.
    c.peer.Close();
    int rc = 0;
    t0 = Clock::now();
    while (rc == 0 && MsSince(t0) < 3000) rc = c.io.Read(100, buf.data(), 256, nullptr, &err);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(err, rc);
    EXPECT_FALSE(c.io.IsConnected());

    // The caller reconnects by calling Connect again.
    ASSERT_EQ(c.io.Connect(), 0);
    Socket again = c.listener.Accept(2000);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.SendAll("x"));
    EXPECT_EQ(c.io.Read(1000, buf.data(), 256), 1);
}

TEST(CondevIO, WritesAndNtripRequest) {
    ClientPair c;
    uint64_t elapsed = 99;
    EXPECT_EQ(c.io.WriteTimeout(750, "abc", 3, &elapsed), 3);
    EXPECT_EQ(c.io.WriteTimeout(-1, "de", 2), 2);
    EXPECT_EQ(c.peer.Receive(5, 1000), "abcde");

    mirvo::NtripRequestParams p;
    p.major = 2;
    p.text1 = "";  // nothing to format: nothing is written
    EXPECT_EQ(c.io.SendNtripRequest(p), -1);
    p.text1 = "MOUNT";
    p.text2 = "user";
    p.text3 = "pass";
    p.agent = "NTRIP MIRVO/2.0";
    p.host = "caster:2101";
    EXPECT_EQ(c.io.SendNtripRequest(p), 0);
    const std::string want =
        "GET /MOUNT HTTP/1.1\r\nHost: caster:2101\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(c.peer.Receive(want.size(), 1000), want);
}

TEST(CondevIO, HttpAnswerStrippedFromStream) {
    ClientPair c;
    EXPECT_EQ(c.io.SetHttpMode(1), 0);
    EXPECT_TRUE(c.io.IsHttp());
    ASSERT_TRUE(c.peer.SendAll("ICY 200 OK\r\n\r\n0123456789"));
    char buf[64];
    int n = 0;
    const auto t0 = Clock::now();
    while (n < 24 && MsSince(t0) < 2000) {
        const int rc = c.io.Read(100, buf + n, static_cast<int>(sizeof buf) - n);
        ASSERT_GE(rc, 0);
        n += rc;
    }
    ASSERT_EQ(n, 24);
    int32_t err = 0;
    EXPECT_EQ(c.io.ReadHttp(buf, n, &err), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_TRUE(c.io.HttpIsNtrip1());
    EXPECT_EQ(c.io.HttpStatusCode(), 200);
    EXPECT_EQ(c.io.HttpStatusText(), "OK");

    EXPECT_EQ(c.io.SetHttpMode(1), 0);  // same flags: the same parser and state
    EXPECT_TRUE(c.io.HttpIsNtrip1());
    EXPECT_EQ(c.io.SetHttpMode(2), 0);  // a request parser replaces it
    EXPECT_FALSE(c.io.HttpIsNtrip1());
    EXPECT_EQ(c.io.SetHttpMode(0), 0);
    EXPECT_FALSE(c.io.IsHttp());

    // A chunked answer in two reads; a broken answer is a parse error.
    EXPECT_EQ(c.io.SetHttpMode(1), 0);
    char a[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
    char b[] = "2\r\nde\r\n0\r\n\r\n";
    EXPECT_EQ(c.io.ReadHttp(a, static_cast<int>(sizeof a - 1), &err), 3);
    EXPECT_EQ(std::string(a, 3), "abc");
    EXPECT_EQ(c.io.ReadHttp(b, static_cast<int>(sizeof b - 1), &err), 2);
    EXPECT_EQ(std::string(b, 2), "de");
    EXPECT_EQ(c.io.FinishHttp(&err), 0);
    EXPECT_EQ(c.io.SetHttpMode(3), 0);
    char bad[] = "garbage\r\n";
    EXPECT_EQ(c.io.ReadHttp(bad, 9, &err), -201);
    EXPECT_NE(err, 0);
}

TEST(CondevIO, OneClientServer) {
    const int port = nettest::FreePort();
    ASSERT_GT(port, 1000);
    CondevIOBase io;
    ASSERT_EQ(io.CreateDevice(std::to_string(port)), 0);
    EXPECT_TRUE(io.IsServer());
    io.SetHelo("ICY 200 OK\r\n\r\n");
    for (int i = 0; i < 2; ++i) {  // the second call does not start the listener again
        const auto t0 = Clock::now();
        EXPECT_EQ(io.Connect(), -10);
        EXPECT_GE(MsSince(t0), 99);
    }
    for (int round = 0; round < 2; ++round) {
        Socket client = Socket::Connect(port);
        ASSERT_TRUE(client.ok());
        int rc = -10;
        const auto t0 = Clock::now();
        while (rc == -10 && MsSince(t0) < 5000) rc = io.Connect();
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(io.IsConnected());
        EXPECT_EQ(client.Receive(14, 1000), "ICY 200 OK\r\n\r\n");
        EXPECT_EQ(io.WriteTimeout(-1, "live", 4), 4);
        EXPECT_EQ(client.Receive(4, 1000), "live");
        io.Disconnect();  // frees the client; the next Connect accepts anew
        EXPECT_FALSE(io.IsConnected());
        EXPECT_TRUE(client.PeerClosed(1000));
    }
}

// A caster whose answer header never ends (endlessly long, or one byte a
// second) is dropped with a clear error, with bounded memory, at the latest
// at the header deadline; the client then takes the next caster's answer.
TEST(CondevIO, ClientDropsEndlessOrSlowHeader) {
    for (const EndlessHeader& h : kEndlessHeaders) {
        SCOPED_TRACE(h.name);
        ClientPair p;
        p.io.SetHttpHeaderDeadline(1000);
        ASSERT_EQ(p.io.SetHttpMode(1), 0);
        expect_dropped(p.io, std::move(p.peer), "HTTP/1.1 200 OK\r\nX: ", h);

        ASSERT_EQ(p.io.Connect(), 0);
        Socket next = p.listener.Accept(2000);
        ASSERT_TRUE(next.SendAll("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello"));
        char buf[64];
        int n = 0;
        int32_t err = 0;
        const auto t1 = Clock::now();
        while (n == 0 && MsSince(t1) < 2000) {
            n = p.io.Read(100, buf, static_cast<int>(sizeof buf));
            ASSERT_GE(n, 0);
            n = p.io.ReadHttp(buf, n, &err);
            ASSERT_GE(n, 0);
        }
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
        EXPECT_EQ(p.io.HttpStatusCode(), 200);
    }
}

// The same for the one-client server and a request whose URL never ends or
// that comes one byte a second: the client is dropped and the next is served.
TEST(CondevIO, ServerDropsEndlessOrSlowRequest) {
    const int port = nettest::FreePort();
    ASSERT_GT(port, 1000);
    CondevIOBase io;
    ASSERT_EQ(io.CreateDevice(std::to_string(port)), 0);
    io.SetHttpHeaderDeadline(1000);
    ASSERT_EQ(io.SetHttpMode(2), 0);
    ASSERT_EQ(io.Connect(), -10);  // listening from now on
    auto accept = [&io, port](Socket* s) {
        *s = Socket::Connect(port);
        int rc = -10;
        const auto t0 = Clock::now();
        while (rc == -10 && MsSince(t0) < 3000) rc = io.Connect();
        return rc;
    };
    for (const EndlessHeader& h : kEndlessHeaders) {
        SCOPED_TRACE(h.name);
        Socket s;
        ASSERT_EQ(accept(&s), 0);
        expect_dropped(io, std::move(s), "GET /", h);  // an endless URL

        Socket next;
        ASSERT_EQ(accept(&next), 0);
        ASSERT_TRUE(next.SendAll("GET /MOUNT HTTP/1.1\r\nHost: x\r\n\r\n"));
        char buf[64];
        int32_t err = 0;
        const auto t1 = Clock::now();
        while (!io.HttpHeadersComplete() && MsSince(t1) < 2000) {
            const int n = io.Read(100, buf, static_cast<int>(sizeof buf));
            ASSERT_GE(n, 0);
            ASSERT_GE(io.ReadHttp(buf, n, &err), 0);
        }
        EXPECT_EQ(io.HttpUrl(), "/MOUNT");
        io.Disconnect();
    }
}
