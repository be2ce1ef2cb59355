// The connection object as NTRIP client of a real caster on loopback:
// str2str (rtklib) serving what the test writes into its standard input.
#include "mirvo/condev_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "net_test_util.h"
#include "str2str_caster.h"

using mirvo::CondevIOBase;
using nettest::Caster;
using nettest::Clock;
using nettest::FindProgram;
using nettest::MsSince;

namespace {

mirvo::NtripRequestParams Request(int major, const char* password) {
    mirvo::NtripRequestParams p;
    p.major = major;
    p.text1 = "MOUNT";
    p.text2 = "user";
    p.text3 = password;
    p.agent = "NTRIP MIRVO/2.0";
    if (major == 2) p.host = "127.0.0.1";
    return p;
}

// Connects (the caster may still be starting) and sends the request; then
// reads until the status line is in. The body read meanwhile goes to *body.
bool Open(CondevIOBase& io, const mirvo::NtripRequestParams& req, std::string* body) {
    const auto t0 = Clock::now();
    while (io.Connect() != 0) {
        if (MsSince(t0) > 5000) return false;
        usleep(50000);
    }
    if (io.SetHttpMode(1) != 0 || io.SendNtripRequest(req) != 0) return false;
    char buf[2048];
    while (!io.HttpStatusComplete() && MsSince(t0) < 5000) {
        const int n = io.Read(100, buf, sizeof buf);
        if (n < 0) return false;
        int32_t err = 0;
        const int b = io.ReadHttp(buf, n, &err);
        if (b < 0) return false;
        body->append(buf, static_cast<size_t>(b));
    }
    return io.HttpStatusComplete();
}

// Reads the stream until want bytes have come or ms pass.
void ReadBody(CondevIOBase& io, std::string* body, size_t want, int ms) {
    char buf[2048];
    const auto t0 = Clock::now();
    while (body->size() < want && MsSince(t0) < ms) {
        const int n = io.Read(100, buf, sizeof buf);
        if (n < 0) return;
        int32_t err = 0;
        const int b = io.ReadHttp(buf, n, &err);
        if (b < 0) return;
        body->append(buf, static_cast<size_t>(b));
    }
}

}  // namespace

TEST(CondevCaster, StreamFromRealCasterAndReconnect) {
    if (!FindProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) is not installed";
    const std::string file = std::string(MIRVO_SHARED_TESTDATA) + "/rtcm3/hiroshima-20221213-010900.rtcm";
    std::ifstream in(file, std::ios::binary);
    if (!in) GTEST_SKIP() << "recording not found: " << file;
    const std::string recording((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(recording.size(), 40000u);
    signal(SIGPIPE, SIG_IGN);

    const int port = nettest::FreePort();
    ASSERT_GT(port, 0);
    auto caster = std::make_unique<Caster>(port, "MOUNT");
    ASSERT_TRUE(caster->ok());

    CondevIOBase io;
    ASSERT_EQ(io.CreateDevice("127.0.0.1:" + std::to_string(port)), 0);

    // Wrong credentials: the caster refuses.
    {
        CondevIOBase bad;
        ASSERT_EQ(bad.CreateDevice("127.0.0.1:" + std::to_string(port)), 0);
        std::string body;
        ASSERT_TRUE(Open(bad, Request(1, "wrong"), &body));
        EXPECT_EQ(bad.HttpStatusCode(), 401);
    }

    // NTRIP 1: "ICY 200 OK", then exactly the bytes the caster was given.
    std::string body;
    ASSERT_TRUE(Open(io, Request(1, "pass"), &body));
    EXPECT_EQ(io.HttpStatusCode(), 200);
    EXPECT_TRUE(io.HttpIsNtrip1());
    const std::string first = recording.substr(0, 20000);
    ASSERT_TRUE(caster->Feed(first));
    ReadBody(io, &body, first.size() + 1, 2000);  // waits a little for anything extra
    EXPECT_EQ(body.size(), first.size());
    EXPECT_TRUE(body == first) << "stream differs from what the caster served";

    // The caster goes away: the read error disconnects.
    caster->Stop();
    int rc = 0;
    char buf[256];
    const auto t0 = Clock::now();
    while (rc >= 0 && MsSince(t0) < 5000) rc = io.Read(100, buf, sizeof buf);
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(io.IsConnected());

    // A new caster on the same port: the same object reconnects, with a fresh
    // answer parser, this time with an NTRIP 2 request.
    caster = std::make_unique<Caster>(port, "MOUNT");
    ASSERT_TRUE(caster->ok());
    body.clear();
    ASSERT_TRUE(Open(io, Request(2, "pass"), &body));
    EXPECT_EQ(io.HttpStatusCode(), 200);
    const std::string second = recording.substr(20000, 20000);
    ASSERT_TRUE(caster->Feed(second));
    ReadBody(io, &body, second.size(), 5000);
    EXPECT_EQ(body.size(), second.size());
    EXPECT_TRUE(body == second) << "stream after reconnect differs";
    caster->Stop();
}
