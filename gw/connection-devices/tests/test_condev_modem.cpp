// Modem paths against a scripted modem on the other side of a
// pseudo-terminal; the modem-control lines are driven through the line seam.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "condev_internal.h"
#include "condev_pty.h"
#include "condev_test_util.h"

using namespace condev;
using namespace condev_test;

namespace {

// Modem-control lines of the fake modem.
std::atomic<int> g_dsr{1};
// Carrier detect stays off until the peer answers a dial with CONNECT or a test raises it. Lines
// are atomic because the peer thread writes them.
std::atomic<int> g_dcd{0};
std::atomic<int> g_dtr{1};

// CTS always reads as on; any line not listed reads as off.
int FakeGet(int, MdmLine line) {
    switch (line) {
        case MDM_LINE_DSR: return g_dsr;
        case MDM_LINE_DCD: return g_dcd;
        case MDM_LINE_CTS: return 1;
        default: return 0;
    }
}

// Only DTR is recorded; every call reports success.
int FakeSet(int, MdmLine line, int on) {
    if (line == MDM_LINE_DTR) {
        g_dtr = on;
        if (!on) g_dcd = 0;  // &D2: dropping DTR hangs up
    }
    return 0;
}

// Caps every pause at 2 ms so the device's waits stay short; a pause of 0 stays 0.
void FastPause(uint32_t ms) { usleep((ms > 2 ? 2 : ms) * 1000); }

// What the fake modem answers.
struct ModemScript {
    // By default a dial connects at 9600, the SIM needs no PIN, and the PIN that would unlock it
    // is "1234".
    std::string dial_reply = "CONNECT 9600";
    std::string cpin_state = "+CPIN: READY";
    std::string pin = "1234";
    std::string atz_reply = "OK";
    bool hang_up_on_dial = false;  // the line goes away instead of a dial result
};

// A Hayes modem on the master side: answers each command line by script.
class ModemPeer {
public:
    // The reader thread starts at once and runs until destruction.
    explicit ModemPeer(Pty& pty) : pty_(pty) {
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks `stop_` on each pass of its read loop, so the join waits for at most one read.
    ~ModemPeer() {
        stop_ = true;
        thread_.join();
    }
    // Returns a copy taken under the lock, since the reader thread keeps appending.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mu_);
        return commands_;
    }
    // Changes the script; the modem's thread reads it under the same lock.
    template <class F>
    void Script(F change) {
        std::lock_guard<std::mutex> lock(mu_);
        change(script_);
    }
    // rfind with position 0 tests only for a prefix.
    bool Saw(const std::string& prefix) {
        for (const std::string& c : Commands())
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    // Each verbose result is framed as CR LF, text, CR LF.
    void Reply(const std::string& text) { pty_.Write("\r\n" + text + "\r\n"); }

    // Records the command and applies a correct PIN, so a later "AT+CPIN?" answers READY. It
    // copies the script under the lock and replies outside it. Commands match in this order: exact
    // "ATZ", exact "AT+CPIN?", a "AT+CPIN=" prefix, a lowercase "atd" prefix, "ATH" anywhere, and
    // "NUMERIC". Anything else gets OK.
    void Answer(const std::string& cmd) {
        ModemScript script;
        {
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(cmd);
            if (cmd.rfind("AT+CPIN=", 0) == 0 && cmd.substr(8) == script_.pin) script_.cpin_state = "+CPIN: READY";
            script = script_;
        }
        if (cmd == "ATZ") return Reply(script.atz_reply);
        if (cmd == "AT+CPIN?") return Reply(script.cpin_state);
        if (cmd.rfind("AT+CPIN=", 0) == 0) return Reply(cmd.substr(8) == script.pin ? "OK" : "ERROR");
        if (cmd.rfind("atd", 0) == 0) {
            if (script.hang_up_on_dial) return pty_.HangUp();
            // Carrier is raised before CONNECT is written, so it is already up when the device
            // reads the result.
            if (script.dial_reply.rfind("CONNECT", 0) == 0) g_dcd = 1;
            // RING never ends the dial with a result, so the device waits out its time-out.
            if (script.dial_reply == "RING") {
                for (int i = 0; i < 3; ++i) Reply("RING");
                return;
            }
            return Reply(script.dial_reply);
        }
        if (cmd.find("ATH") != std::string::npos) return Reply("OK");
        if (cmd == "NUMERIC") return pty_.Write("7\r\n");
        return Reply("OK");
    }

    // CR ends a command and LF is dropped; partial lines carry over between reads.
    void Run() {
        std::string line;
        while (!stop_) {
            std::string got = pty_.Read(1, 10);
            for (char c : got) {
                if (c == '\r') {
                    Answer(line);
                    line.clear();
                } else if (c != '\n') {
                    line += c;
                }
            }
        }
    }

    Pty& pty_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    ModemScript script_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

class ModemTest : public testing::Test {
protected:
    // The lines are reset because earlier tests change them. The fake line operations and short
    // pauses are installed for each test.
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        g_dsr = 1;
        g_dcd = 0;
        g_dtr = 1;
        MdmLineOps ops;
        ops.get_line = FakeGet;
        ops.set_line = FakeSet;
        ops.pause_ms = FastPause;
        MdmSetLineOps(&ops);
    }
    void TearDown() override { MdmSetLineOps(nullptr); }

    // A modem device on the pseudo-terminal, not yet connected.
    Dev Modem(int connect_timeout_ms = 2000) { return ModemOn(pty_, connect_timeout_ms); }
    // Zero wait after the reset keeps dials fast. The receive wait bounds each data read at 500
    // ms.
    static Dev ModemOn(const Pty& pty, int connect_timeout_ms) {
        Dev d = Make((pty.name() + ":").c_str());
        if (!d) return nullptr;
        d->SetSubType(CONDEV_SUB_MODEM);
        d->SetIntProperty(ConDevUT::PROP_I_WAIT_AFTER_RESET, 0);
        d->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, connect_timeout_ms);
        d->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 500);
        return d;
    }

    Pty pty_;
};

}  // namespace

TEST_F(ModemTest, DialExchangeCarrierLossAndHangUp) {
    ModemPeer peer(pty_);
    Dev d = Modem();
    ASSERT_TRUE(d);
    // The device is expected to report line mode 2 before any connection is made.
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_LINE_MODE), 2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(d->Connect("5551234"), 0) << Take(d->GetLastErrorText());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dialing: atd5551234\r\n with 2000ms ConnectionTimeout"), std::string::npos) << out;
    std::vector<std::string> cmds = peer.Commands();
    // The device sends the reset, then its initialisation string, then the dial, in that order.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "ATZ");
    EXPECT_EQ(cmds[1], "ATE0Q0V1&C1&D2S0=0");
    EXPECT_EQ(cmds[2], "atd5551234");
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_MODEM_INITIALISED), 1);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_HANDSHAKE), 1);
    EXPECT_EQ(d->IsConnected(), 1);

    pty_.Write("DATA");
    char buf[8];
    ASSERT_EQ(d->Receive(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "DATA");

    // After the carrier drops, the next receive fails with a lost modem. Sends then fail too, and
    // the connection is marked lost.
    g_dcd = 0;  // the far end hangs up
    EXPECT_EQ(d->Receive(buf, 4), -1);
    EXPECT_EQ(d->GetLastError(), KXCV_ERR_MODEM_LOST);
    EXPECT_EQ(d->Send("x", 1), -1);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_CONNECTION_LOST), 1);
    EXPECT_EQ(d->IsConnected(), 0);
    EXPECT_EQ(d->Disconnect(), 0);
    EXPECT_EQ(g_dtr, 1);  // raw mode with DTR on is restored after the hang-up
}

// BUSY returns 1 while the other failures return -1. With RING the peer never gives a result, so
// the 200 ms time-out produces "TIMEOUT". Every case leaves last error -1 and no connection.
TEST_F(ModemTest, DialResults) {
    struct Case {
        const char* reply;
        int timeout_ms;
        int result;
        const char* text;
    } cases[] = {
        {"BUSY", 2000, 1, "BUSY"},
        {"NO DIALTONE", 2000, -1, "NO DIALTONE"},
        {"NO CARRIER", 2000, -1, "NO CARRIER"},
        {"RING", 200, -1, "TIMEOUT"},
    };
    for (const Case& c : cases) {
        ModemPeer peer(pty_);
        peer.Script([&](ModemScript& m) { m.dial_reply = c.reply; });
        Dev d = Modem(c.timeout_ms);
        ASSERT_TRUE(d);
        testing::internal::CaptureStdout();
        EXPECT_EQ(d->Connect("42"), c.result) << c.reply;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Take(d->GetLastErrorText()), c.text) << c.reply;
        EXPECT_EQ(d->GetLastError(), -1) << c.reply;
        EXPECT_EQ(d->IsConnected(), 0);
    }
}

TEST_F(ModemTest, InitialisationFailureIsASetupError) {
    ModemPeer peer(pty_);
    Dev d = Modem();
    ASSERT_TRUE(d);
    // "^M" separates commands, so the peer receives "AT&F" and "ATX9" as two lines.
    d->SetStrProperty(ConDevUT::PROP_S_INIT1, "AT&F^MATX9");
    peer.Script([](ModemScript& m) { m.atz_reply = "ERROR"; });  // ignored: the command contains ATZ
    testing::internal::CaptureStdout();
    // ATX9 is answered OK by the peer; make the second init string fail.
    d->SetStrProperty(ConDevUT::PROP_S_INIT2, "NUMERIC");
    EXPECT_EQ(d->Connect("1"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Take(d->GetLastErrorText()), "BUSY");  // the numeric 7 of the peer
    EXPECT_TRUE(peer.Saw("AT&F"));
    EXPECT_TRUE(peer.Saw("ATX9"));
    // A failed initialisation stops the connect before any dial.
    EXPECT_FALSE(peer.Saw("atd"));
}

TEST_F(ModemTest, SimPinIsSentAndAWrongPinIsForgotten) {
    {
        ModemPeer peer(pty_);
        peer.Script([](ModemScript& m) { m.cpin_state = "+CPIN: SIM PIN"; });
        Dev d = Modem();
        // The peer switches to READY once the right PIN arrives, so the status property below
        // comes from the query made after sending it.
        d->SetStrProperty(ConDevUT::PROP_S_PIN, "1234");
        testing::internal::CaptureStdout();
        ASSERT_EQ(d->Connect("1"), 0) << Take(d->GetLastErrorText());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("PIN status is +CPIN: SIM PIN"), std::string::npos);
        EXPECT_TRUE(peer.Saw("AT+CPIN=1234"));
        EXPECT_EQ(Take(d->GetStrProperty(ConDevUT::PROP_S_PIN_STATUS)), "+CPIN: READY");
        d->Disconnect();
    }
    ModemPeer peer(pty_);
    peer.Script([](ModemScript& m) {
        m.cpin_state = "+CPIN: SIM PIN";
        // The peer now expects "0000", so the device's "1234" is rejected.
        m.pin = "0000";
    });
    Dev d = Modem();
    d->SetStrProperty(ConDevUT::PROP_S_PIN, "1234");
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->Connect("1"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to set GSM PIN number\n"), std::string::npos);
    EXPECT_EQ(d->GetLastError(), KXCV_ERR_WRONG_PIN);
    EXPECT_EQ(Take(d->GetLastErrorText()), "wrong GSM PIN number given");
    // A rejected PIN is cleared from the device, so it is not sent again.
    EXPECT_EQ(Take(d->GetStrProperty(ConDevUT::PROP_S_PIN)), "");

    peer.Script([](ModemScript& m) { m.cpin_state = "+CPIN: SIM PUK"; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->Connect("1"), 0);  // no PIN left to send: dials directly
    testing::internal::GetCapturedStdout();
    int cpin_sets = 0;
    // The peer keeps every command across both connects, so the single AT+CPIN= is the one from
    // the rejected attempt.
    for (const std::string& c : peer.Commands()) cpin_sets += c.rfind("AT+CPIN=", 0) == 0;
    EXPECT_EQ(cpin_sets, 1);
}

// With a PIN still set, a SIM that asks for a PUK fails the connect before any dial. Compare the
// earlier test, where no PIN is left and the connect dials.
TEST_F(ModemTest, ALockedSimNeedsAnotherCode) {
    ModemPeer peer(pty_);
    peer.Script([](ModemScript& m) { m.cpin_state = "+CPIN: SIM PUK"; });
    Dev d = Modem();
    d->SetStrProperty(ConDevUT::PROP_S_PIN, "1234");
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->Connect("1"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d->GetLastError(), KXCV_ERR_SPECIAL_PIN);
    EXPECT_EQ(Take(d->GetLastErrorText()), "special PIN number required");
    EXPECT_FALSE(peer.Saw("atd"));
}

// Without the modem subtype, Accept on a plain line returns the device itself as soon as DSR is
// on. With DSR off, Accept waits out the 50 ms time-out.
TEST_F(ModemTest, PlainLineAnswerWaitsForDsr) {
    Dev d = Make((pty_.name() + ":").c_str());
    ASSERT_TRUE(d);
    d->SetServer(1);
    ASSERT_EQ(d->StartServer(), 0);  // a plain line is only prepared
    g_dsr = 1;
    EXPECT_EQ(d->Accept(), d.get());
    g_dsr = 0;
    d->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, 50);
    EXPECT_EQ(d->Accept(), nullptr);
    EXPECT_EQ(d->GetLastError(), KXCV_ERR_SERIAL_NOT_READY);
    EXPECT_EQ(Take(d->GetLastErrorText()), "Serial device not ready");
    EXPECT_EQ(d->StopServer(), 0);
}

TEST_F(ModemTest, AutoAnswerAcceptsAnIncomingCall) {
    ModemPeer peer(pty_);
    Dev d = Modem();
    ASSERT_TRUE(d);
    d->SetServer(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(d->StartServer(), 0);
    testing::internal::GetCapturedStdout();
    // Starting the server sets the modem to answer on the first ring.
    EXPECT_TRUE(peer.Saw("ATS0=1"));

    pty_.Write("\r\nRING\r\n");
    pty_.Write("\r\nCONNECT 19200\r\n");
    g_dcd = 1;
    ConDevUT* call = d->Accept();
    ASSERT_EQ(call, d.get());  // the modem itself carries the call
    EXPECT_EQ(Take(d->GetStrProperty(ConDevUT::PROP_S_CONNECT_MESSAGE)).rfind("CONNECT 19200", 0), 0u);
    char buf[4];
    pty_.Write("hi!");
    ASSERT_EQ(d->Receive(buf, 3), 3);

    // No further call arrives, so Accept waits out 100 ms and reports "TIMEOUT".
    d->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, 100);
    EXPECT_EQ(d->Accept(), nullptr);  // no further call
    EXPECT_EQ(Take(d->GetLastErrorText()), "TIMEOUT");
    EXPECT_EQ(d->StopServer(), 0);
}

TEST_F(ModemTest, CommandLinesAndResultReading) {
    int code = 0;
    MdmPort* p = OpenModem(pty_.name().c_str(), 9600, "8N1", &code);
    ASSERT_NE(p, nullptr);
    {
        ModemPeer peer(pty_);
        peer.Script([](ModemScript& m) { m.atz_reply = "ERROR"; });
        testing::internal::CaptureStdout();
        // The command line is split at "^M" and each part is printed as it is sent.
        EXPECT_EQ(AtSendCommand(p, "ATZ^MATE1"), 0);  // the failing ATZ is ignored
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Sending \"ATZ\\r\\n\"\nSending \"ATE1\\r\\n\"\n");
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"ATZ", "ATE1"}));
    }
    pty_.Write("7\r\n");
    // The numeric 7 is read as BUSY by the result reader, but the dial-result reader returns an
    // empty text for it.
    EXPECT_EQ(AtReadResult(p, 500), AT_BUSY);
    pty_.Write("7\r\n");
    EXPECT_STREQ(AtReadDialResult(p, 500), "");
    pty_.Write("\r\nNO CARRIER\r\n");
    EXPECT_STREQ(AtReadDialResult(p, 500), "NO CARRIER");
    // No input within 30 ms is a time-out. A line that is no known result is classed as a device
    // error.
    EXPECT_EQ(AtReadResult(p, 30), AT_TIMEOUT);
    EXPECT_STREQ(AtReadDialResult(p, 30), "TIMEOUT");
    pty_.Write("what?\r\n");
    EXPECT_EQ(AtReadResult(p, 500), AT_DEVICE_ERROR);
    EXPECT_EQ(AtClassifyText("CONNECT 9600"), AT_CONNECT);
    EXPECT_EQ(AtClassifyText("NO CARRIER"), AT_NO_CARRIER);
    EXPECT_STREQ(AtResultName(AT_NO_DIALTONE), "NO DIALTONE");
    // A code with no name maps to the generic text.
    EXPECT_STREQ(AtResultName(42), "UNKNOWN ERROR");
    FreeModem(p);
}

namespace {

// Lines "SetTimeout() failed" that the port layer printed.
int SetTimeoutFailures(const std::string& err) {
    // Counts every occurrence, searching again one byte past each match.
    int n = 0;
    for (size_t at = err.find("SetTimeout() failed"); at != std::string::npos;
         at = err.find("SetTimeout() failed", at + 1))
        ++n;
    return n;
}

}  // namespace

// Each block hangs up the line under a wait of 3000 ms and expects the wait to end within 1500 ms,
// with at most two SetTimeout failure lines on stderr.
TEST_F(ModemTest, ALineThatGoesAwayEndsEveryWaitAtOnce) {
    {  // a response line being read
        Pty pty;
        int code = 0;
        MdmPort* p = OpenModem(pty.name().c_str(), 9600, "8N1", &code);
        ASSERT_NE(p, nullptr);
        pty.HangUp();
        char line[128];
        testing::internal::CaptureStderr();
        uint32_t t0 = kxcv_Tick();
        EXPECT_EQ(AtReadLine(p, line, sizeof line, 3000), -1);
        EXPECT_LT(kxcv_Elapsed(t0), 1500u);
        EXPECT_STREQ(AtReadDialResult(p, 3000), "TIMEOUT");
        EXPECT_LE(SetTimeoutFailures(testing::internal::GetCapturedStderr()), 2);
        FreeModem(p);
    }
    {  // dialling
        Pty pty;
        ModemPeer peer(pty);
        peer.Script([](ModemScript& m) { m.hang_up_on_dial = true; });
        Dev d = ModemOn(pty, 3000);
        ASSERT_TRUE(d);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        uint32_t t0 = kxcv_Tick();
        EXPECT_EQ(d->Connect("42"), -1);
        EXPECT_LT(kxcv_Elapsed(t0), 1500u);
        testing::internal::GetCapturedStdout();
        EXPECT_LE(SetTimeoutFailures(testing::internal::GetCapturedStderr()), 2);
        EXPECT_EQ(d->GetLastError(), KXCV_ERR_MODEM_LOST);
        EXPECT_EQ(Take(d->GetLastErrorText()), "Modem connection lost");
    }
    {  // waiting for a call
        Pty pty;
        // The device is declared outside the inner scope so it outlives the peer. Nothing answers
        // once the line is hung up.
        Dev d;
        {
            ModemPeer peer(pty);
            d = ModemOn(pty, 3000);
            ASSERT_TRUE(d);
            d->SetServer(1);
            testing::internal::CaptureStdout();
            ASSERT_EQ(d->StartServer(), 0);
            testing::internal::GetCapturedStdout();
        }
        pty.HangUp();
        testing::internal::CaptureStderr();
        uint32_t t0 = kxcv_Tick();
        EXPECT_EQ(d->Accept(), nullptr);
        EXPECT_LT(kxcv_Elapsed(t0), 1500u);
        EXPECT_LE(SetTimeoutFailures(testing::internal::GetCapturedStderr()), 2);
        EXPECT_EQ(d->GetLastError(), KXCV_ERR_MODEM_LOST);
    }
}
