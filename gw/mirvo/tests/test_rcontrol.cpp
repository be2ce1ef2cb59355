// The remote-control relay against a loopback peer: hello per connection,
// one echo then disconnect, the 5 s spacing of attempts under the service
// clock, refused addresses, the certificate switch, and the forked child.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mirvo/mirvo_rcontrol.h"
#include "net_test_util.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {
namespace {

using nettest::Socket;

// Counts occurrences of what in text; each search resumes one character past the last hit, so
// overlapping matches are each counted.
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The sentence is compared byte for byte, including the trailing CR LF, so any change to Hello
// must update this literal.
TEST(RControl, HelloSentence) { EXPECT_EQ(RControl::Hello(), "$PTLWRCI,1,MVORC,47211,999\r\n"); }

TEST(RControl, HelloOnEachConnectionEchoOnceThenDisconnect) {
    TLWManualClock clock(100000);
    // The scope routes the relay's clock reads and sleeps to the manual clock, so the reconnect
    // spacing below is measured in its milliseconds.
    TLWClockScope scope(&clock);
    int port = 0;
    Socket listener = Socket::Listen(&port);
    ASSERT_TRUE(listener.ok());
    RControl relay(false);
    // A valid address returns 0; false keeps certificate validation on.
    ASSERT_EQ(relay.SetAddress("127.0.0.1:" + std::to_string(port), false), 0);
    std::atomic<bool> stop{false};
    // Run blocks until stop becomes true, so it runs on its own thread while this thread plays the
    // peer.
    std::thread t([&] { relay.Run(&stop); });

    Socket first = listener.Accept(3000);
    ASSERT_TRUE(first.ok());
    const uint64_t firstMs = clock.ClockMs();
    EXPECT_EQ(first.Receive(RControl::Hello().size(), 3000), RControl::Hello());
    ASSERT_TRUE(first.SendAll("ABC"));
    EXPECT_EQ(first.Receive(3, 3000), "ABC");
    // After echoing one message the relay closes the connection itself and does not wait for more
    // data.
    EXPECT_TRUE(first.PeerClosed(3000));

    Socket second = listener.Accept(3000);
    ASSERT_TRUE(second.ok());
    const uint64_t gap = clock.ClockMs() - firstMs;
    // The relay waits at least 5000 ms before reconnecting; the extra 1000 ms allows for the step
    // in which the wait ends.
    EXPECT_GE(gap, 5000u);
    EXPECT_LE(gap, 6000u);
    EXPECT_EQ(second.Receive(RControl::Hello().size(), 3000), RControl::Hello());
    // stop is set before the socket is closed, so Run's loop exits; the thread must be joined
    // before it is destroyed.
    stop = true;
    second.Close();
    t.join();
}

TEST(RControl, RefusingPeerSeesOneAttemptEveryFiveSeconds) {
    TLWManualClock clock(100000);
    TLWClockScope scope(&clock);
    // Nothing listens on this port, so every connection attempt is refused.
    const int port = nettest::FreePort();
    RControl relay(true);
    ASSERT_EQ(relay.SetAddress("127.0.0.1:" + std::to_string(port), false), 0);
    testing::internal::CaptureStderr();
    // 20 passes of 500 ms: attempts at 0 s and 5 s; the 21st pass is at 10 s.
    for (int i = 0; i < 20; ++i) relay.Step();
    const std::string twenty = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(twenty, "DBG: RControl trying to connect\n"), 2u) << twenty;
    EXPECT_EQ(CountOf(twenty, "DBG: RControl reconnect failed, rc=-1\n"), 2u) << twenty;
    // Each Step sleeps 500 ms on the manual clock, giving 10000 ms for 20 passes.
    EXPECT_EQ(clock.SleptMs(), 20u * 500u);
    testing::internal::CaptureStderr();
    relay.Step();
    // The 21st pass, at 10 s, makes the third attempt.
    EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "trying to connect"), 1u);
}

TEST(RControl, AddressAndCertificateChecks) {
    struct Case {
        std::string address;
        bool insecure;
        int rc;
        bool certCheckOff;
    };
    // Nothing listens on the port; only SetAddress's return code and stderr are checked.
    const int port = nettest::FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // clang-format off
    const Case cases[] = {
        {"",    false, -2, false},
        {addr,  false,  0, false},
        {addr,  true,   0, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        RControl relay(true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(relay.SetAddress(c.address, c.insecure), c.rc) << c.address;
        const std::string err = testing::internal::GetCapturedStderr();
        // Only an invalid address, rc -2, prints the error line.
        EXPECT_EQ(err.find("ERROR: invalid rc address\n") != std::string::npos, c.rc == -2) << err;
        // Only insecure = true prints the certificate validation message.
        EXPECT_EQ(err.find("certificate validation") != std::string::npos, c.certCheckOff) << err;
    }
    testing::internal::CaptureStderr();
    // RunRControl rejects an empty address with -2 and starts no relay.
    EXPECT_EQ(RunRControl("", false), -2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: invalid rc address"), std::string::npos);
}

TEST(RControl, ChildProcessAnnouncesItselfAndRunsUntilKilled) {
    int port = 0;
    Socket listener = Socket::Listen(&port);
    ASSERT_TRUE(listener.ok());
    pid_t child = 0;
    testing::internal::CaptureStderr();
    // With a pid pointer, RunRControl returns 0 in the parent and reports the child's pid; the
    // child then connects and sends Hello.
    ASSERT_EQ(RunRControl("127.0.0.1:" + std::to_string(port), false, &child), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(child, 0);
    Socket peer = listener.Accept(5000);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.Receive(RControl::Hello().size(), 3000), RControl::Hello());
    int status = 0;
    // WNOHANG returns 0 while the child is alive, which shows it keeps running after the hello.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still running
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // The blocking waitpid reaps the killed child, and WIFSIGNALED confirms it ended by the signal
    // rather than by exiting.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace mirvo
