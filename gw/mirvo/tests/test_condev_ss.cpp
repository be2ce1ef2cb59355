#include "mirvo/condev_ss.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "system/tlw_sys_testing.h"

using condev::kxcv_GetSimplexClientCount;
using mirvo::CondevSSBase;
using nettest::Clock;
using nettest::MsSince;
using nettest::Socket;

namespace {

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Waits up to ms for the condition.
template <class F>
bool WaitFor(F cond, int ms) {
    const auto t0 = Clock::now();
    while (!cond()) {
        if (MsSince(t0) > ms) return false;
        usleep(5000);
    }
    return true;
}

std::string Epoch(int n, size_t size) {
    std::string e(size, '\0');
    for (size_t i = 0; i < size; ++i) e[i] = static_cast<char>((n * 131 + i * 7) & 0xff);
    return e;
}

const std::string kIcy = "ICY 200 OK\r\n\r\n";
const std::string kSecond("\xd3\x00\x02\x47\xea\x4b", 6);

}  // namespace

// 101 clients get the constant data first, then every epoch, in order; a
// client that comes later gets the constant data and only later epochs. At
// the end the server stops accepting and leaves no thread behind.
TEST(CondevSS, FanOutToManyClients) {
    const int threads_before = ThreadCount();
    {
        CondevSSBase ss("", 0, 128);
        mirvo::SimplexServer* srv = ss.GetServer();
        ASSERT_NE(srv, nullptr);
        const int port = static_cast<int>(srv->port);
        ASSERT_GT(port, 0);
        EXPECT_EQ(ss.AddConstantData(kIcy.data(), static_cast<int>(kIcy.size())), 0);
        EXPECT_EQ(ss.AddConstantData(kSecond.data(), static_cast<int>(kSecond.size())), 0);

        std::vector<Socket> clients;
        for (int i = 0; i < 101; ++i) {
            clients.push_back(Socket::Connect(port));
            ASSERT_TRUE(clients.back().ok());
        }
        ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 101; }, 10000));
        for (auto& c : clients) ASSERT_EQ(c.Receive(kIcy.size() + kSecond.size(), 2000), kIcy + kSecond);

        std::string all;
        for (int n = 0; n < 40; ++n) {
            const std::string e = Epoch(n, 300 + n * 10);
            int64_t dropped = -1;
            EXPECT_EQ(ss.SendSimplexServer(e.data(), static_cast<int>(e.size()), 800, &dropped), 101);
            EXPECT_EQ(dropped, 0);
            all += e;
        }
        for (auto& c : clients) EXPECT_TRUE(c.Receive(all.size(), 3000) == all);

        Socket late = Socket::Connect(port);
        ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 102; }, 5000));
        const std::string last = Epoch(99, 500);
        EXPECT_EQ(ss.SendSimplexServer(last.data(), static_cast<int>(last.size()), 800), 102);
        EXPECT_TRUE(late.Receive(kIcy.size() + kSecond.size() + last.size(), 2000) == kIcy + kSecond + last);
        EXPECT_TRUE(clients[0].Receive(last.size(), 2000) == last);

        testing::internal::CaptureStdout();
        EXPECT_EQ(ss.DisconnectClients(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ss.GetRunFlag(), 0);
        EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 0);
        EXPECT_EQ(ss.SendSimplexServer(last.data(), static_cast<int>(last.size()), 800), 0);
        EXPECT_NE(out.find("SimplexServer port " + std::to_string(port) + ": disconnecting client[102/102] 127.0.0.1:"),
                  std::string::npos)
            << out;
        for (auto& c : clients) EXPECT_TRUE(c.PeerClosed(2000));
        // Once the accept thread has ended nobody is accepted any more.
        ASSERT_TRUE(WaitFor([&] { return !srv->accept_running.load(); }, 5000));
        Socket refused = Socket::Connect(port);
        EXPECT_TRUE(!refused.ok() || refused.PeerClosed(1000));
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads_before; }, 5000))
        << ThreadCount() << " threads, " << threads_before << " before";
}

TEST(CondevSS, ClientLimit) {
    CondevSSBase ss("", 0, 2);
    mirvo::SimplexServer* srv = ss.GetServer();
    EXPECT_EQ(srv->max_clients, 2);
    Socket a = Socket::Connect(static_cast<int>(srv->port));
    Socket b = Socket::Connect(static_cast<int>(srv->port));
    ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 2; }, 5000));
    testing::internal::CaptureStdout();
    Socket c = Socket::Connect(static_cast<int>(srv->port));
    EXPECT_TRUE(c.PeerClosed(3000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "too many clients on SimplexServer port " + std::to_string(srv->port) + " (max=2)!\n");
    EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 2);

    // Only clients that joined after a given sequence; the callback sees
    // each write.
    struct Seen {
        int calls = 0;
        int last_rc = 0;
    } seen;
    auto cb = [](mirvo::SimplexServer*, condev::KxcvDev*, const void*, int, int rc, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        ++s->calls;
        s->last_rc = rc;
    };
    int64_t dropped = -1;
    EXPECT_EQ(condev::kxcv_SendSimplexDataSeq(srv, "seq", 3, 0, &dropped, cb, &seen, 1), 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.last_rc, 3);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(b.Receive(3, 1000), "seq");
    EXPECT_EQ(a.Receive(1, 200), "");
    EXPECT_EQ(ss.SetRunFlag(1), 1);

    const std::pair<int, int> limits[] = {{5000, 1024}, {-1, 1024}, {1024, 1024}, {0, 0}};
    std::atomic<int64_t> run[4];
    TLWThreadHandle release[4] = {};
    for (int i = 0; i < 4; ++i) {
        run[i] = 1;
        mirvo::SimplexServer* s = condev::kxcv_InitSimplexServerEx(0, limits[i].first, run[i]);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->max_clients, limits[i].second) << limits[i].first;
        ASSERT_EQ(condev::kxcv_StopAndReleaseSimplexServerEx(s, -1, &release[i]), 0);
    }
    for (TLWThreadHandle h : release) EXPECT_EQ(TLWJoinThreadTimeout(h, 5000, nullptr), 0);
}

// A client that stops reading keeps its connection and misses what its
// socket cannot take, without delaying the clients that read; once its
// connection breaks it is dropped at the next write.
TEST(CondevSS, StalledClientDoesNotDelayOthers) {
    const int threads_before = ThreadCount();
    {
        CondevSSBase ss("", 0, 8);
        mirvo::SimplexServer* srv = ss.GetServer();
        const int port = static_cast<int>(srv->port);
        std::vector<Socket> readers;
        for (int i = 0; i < 3; ++i) readers.push_back(Socket::Connect(port));
        Socket stalled = Socket::Connect(port, 4096);
        ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 4; }, 5000));

        // Each reader thread owns its buffer; the others see only its size.
        std::vector<std::string> got(3);
        std::atomic<size_t> got_size[3] = {};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                while (!stop) {
                    got[i] += readers[i].Receive(1 << 20, 50);
                    got_size[i] = got[i].size();
                }
            });

        std::string all;
        int64_t slowest = 0;
        int first_incomplete = -1;
        for (int n = 0; n < 3000; ++n) {
            const std::string e = Epoch(n, 4096);
            const auto t0 = Clock::now();
            int64_t dropped = -1;
            const int rc = ss.SendSimplexServer(e.data(), static_cast<int>(e.size()), 800, &dropped);
            slowest = std::max(slowest, MsSince(t0));
            all += e;
            EXPECT_EQ(dropped, 0);
            EXPECT_GE(rc, 3);
            if (rc < 3) break;
            if (rc == 3 && first_incomplete < 0) first_incomplete = n;
            if (first_incomplete >= 0 && n > first_incomplete + 20) break;
        }
        EXPECT_GE(first_incomplete, 0) << "the stalled client always took the whole write";
        EXPECT_LT(slowest, 250);
        EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 4);  // kept
        EXPECT_TRUE(
            WaitFor([&] { return got_size[0] >= all.size() && got_size[1] >= all.size() && got_size[2] >= all.size(); },
                    10000));
        stop = true;
        for (auto& t : threads) t.join();
        for (const auto& g : got) EXPECT_TRUE(g == all);

        // Closing with unread data resets the connection: dropped with the
        // message at the next write, the others unaffected.
        stalled.Close();
        usleep(50000);
        testing::internal::CaptureStdout();
        int64_t dropped = 0;
        const std::string e = Epoch(7, 100);
        EXPECT_EQ(ss.SendSimplexServer(e.data(), static_cast<int>(e.size()), 800, &dropped), 3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dropped, 1);
        EXPECT_NE(out.find("SimplexServer port " + std::to_string(port) + ": disconnecting client["), std::string::npos)
            << out;
        EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 3);
        for (auto& r : readers) EXPECT_TRUE(r.Receive(e.size(), 2000) == e);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads_before; }, 5000));
}

// While no data flows, the client check drops a client that has gone,
// without a message.
TEST(CondevSS, IdleClientCheck) {
    CondevSSBase ss("", 0, 4);
    mirvo::SimplexServer* srv = ss.GetServer();
    srv->check_interval = 0;
    Socket a = Socket::Connect(static_cast<int>(srv->port));
    Socket b = Socket::Connect(static_cast<int>(srv->port));
    ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 2; }, 5000));
    ASSERT_TRUE(b.SendAll("what clients send is thrown away"));
    testing::internal::CaptureStdout();
    a.Close();
    EXPECT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 1; }, 8000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string e = "live";
    EXPECT_EQ(ss.SendSimplexServer(e.data(), 4, 800), 1);
    EXPECT_EQ(b.Receive(4, 2000), e);
}

// A lock of the constant data that cannot be taken is reported, and nothing
// is done without it: an addition stores nothing, and a new client is
// disconnected before it gets any byte. Nobody unlocks what it did not lock.
TEST(CondevSS, ConstantDataLockFailures) {
    CondevSSBase ss("", 0, 4);
    mirvo::SimplexServer* srv = ss.GetServer();
    const int port = static_cast<int>(srv->port);
    ASSERT_EQ(ss.AddConstantData(kIcy.data(), static_cast<int>(kIcy.size())), 0);
    TLWHandle* lock = srv->constant->lock.get();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TLWTestFailLocks(lock, 1);
    EXPECT_EQ(ss.AddConstantData(kSecond.data(), static_cast<int>(kSecond.size())), -1);
    EXPECT_EQ(srv->constant->count, 1);
    TLWTestFailLocks(lock, 1);
    Socket refused = Socket::Connect(port);
    EXPECT_EQ(refused.Receive(kIcy.size(), 3000), "");
    EXPECT_TRUE(refused.PeerClosed(100));
    TLWTestFailLocks(nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "ERROR: TLWWriteLock() failed, rc=3001\nERROR: TLWReadLock() failed, rc=3001\n");
    EXPECT_EQ(err.find("invalid unlock"), std::string::npos) << err;
    EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 0);

    // The lock is intact: a later client gets the stored buffer, then live data.
    Socket client = Socket::Connect(port);
    ASSERT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 1; }, 5000));
    EXPECT_EQ(ss.SendSimplexServer("live", 4, 800), 1);
    EXPECT_EQ(client.Receive(kIcy.size() + 4, 2000), kIcy + "live");
}

// The client count is read while the server's threads enter and remove
// clients: never a value outside what the table held.
TEST(CondevSS, ClientCountReadWhileClientsComeAndGo) {
    CondevSSBase ss("", 0, 16);
    mirvo::SimplexServer* srv = ss.GetServer();
    const int port = static_cast<int>(srv->port);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> outside{0}, reads{0};
    // At least one read even when the thread starts only after the clients left.
    std::thread counter([&] {
        do {
            const int64_t n = kxcv_GetSimplexClientCount(srv);
            if (n < 0 || n > 16) ++outside;
            ++reads;
        } while (!stop);
    });
    std::vector<Socket> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(Socket::Connect(port));
    EXPECT_TRUE(WaitFor([&] { return kxcv_GetSimplexClientCount(srv) == 16; }, 5000));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ss.DisconnectClients(), 0);
    testing::internal::GetCapturedStdout();
    stop = true;
    counter.join();
    EXPECT_EQ(kxcv_GetSimplexClientCount(srv), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(outside.load(), 0);
}

TEST(CondevSS, NoServer) {
    EXPECT_EQ(kxcv_GetSimplexClientCount(nullptr), 0);
    EXPECT_EQ(condev::kxcv_SendSimplexData(nullptr, "x", 1), -1);
    EXPECT_EQ(condev::kxcv_DisconnectSimplexClients(nullptr), -1);
    EXPECT_EQ(condev::kxcv_AddSimplexConstantData(nullptr, 1, "x"), -1);
    EXPECT_EQ(condev::kxcv_StopAndReleaseSimplexServerEx(nullptr, 0, nullptr), -1);
    // A port that is taken cannot be served.
    int port = 0;
    Socket taken = Socket::Listen(&port);
    testing::internal::CaptureStdout();
    EXPECT_THROW(CondevSSBase("busy", port, 10), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("starting the TCP Server on port " + std::to_string(port)),
              std::string::npos);
}
