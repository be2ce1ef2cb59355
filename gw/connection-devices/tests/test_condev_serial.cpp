// Serial lines over a pseudo-terminal: exchange and receive semantics,
// speeds, framing, handshake, read time-outs and open failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "condev_internal.h"
#include "condev_pty.h"
#include "condev_test_util.h"

using namespace condev;
using namespace condev_test;

namespace {

Dev OpenLine(const Pty& pty) {
    Dev d = Make((pty.name() + ":").c_str());
    if (!d || d->Connect(nullptr) != 0) return nullptr;
    return d;
}

}  // namespace

// The device is opened on the pseudo-terminal's slave name with a trailing colon. Its port string
// reads back as that bare name.
TEST(SerialLine, ExchangeDeliversAllOrNothing) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Dev d = OpenLine(pty);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->IsConnected(), 1);
    EXPECT_EQ(Take(d->GetPortnumStr()), pty.name());
    // A receive waits at most 100 ms for its full count. The checks below rely on this short wait
    // so that a short read returns quickly.
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 100), 0);

    pty.Write("abc");
    char buf[8] = {};
    // Receives are all or nothing. Only 3 of the 4 requested bytes are there, so the call returns
    // 0, and the 3 bytes stay buffered, as the next line shows.
    EXPECT_EQ(d->Receive(buf, 4), 0);
    EXPECT_EQ(d->GetBytesAvailable(), 3);
    pty.Write("de");
    // After "de" arrives, 5 bytes are buffered. The 4-byte receive takes "abcd" and leaves 'e' for
    // the following 1-byte receive.
    ASSERT_EQ(d->Receive(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(d->Receive(buf, 1), 1);
    EXPECT_EQ(buf[0], 'e');

    ASSERT_EQ(d->Send("hello", 5), 5);
    EXPECT_EQ(pty.Read(5, 1000), "hello");

    pty.Write("junk");
    pty.Read(0, 20);
    // Polls for up to 200 × 5 ms = 1 s until all four junk bytes are counted, so that the flush
    // below has something to discard.
    for (int i = 0; i < 200 && d->GetBytesAvailable() < 4; ++i) usleep(5000);  // let it arrive
    EXPECT_EQ(d->FlushInput(), 0);
    EXPECT_EQ(d->GetBytesAvailable(), 0);
    EXPECT_EQ(d->WaitForData(), -1);  // not offered by serial lines
    // After disconnect, a send is refused with CONDEV_WRONG_STATE rather than a byte count.
    EXPECT_EQ(d->Disconnect(), 0);
    EXPECT_EQ(d->Send("x", 1), CONDEV_WRONG_STATE);
}

TEST(SerialLine, SpeedsFramingAndHandshake) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Dev d = OpenLine(pty);
    ASSERT_TRUE(d);
    // Right after connect, the line is at 9600 baud and in raw mode. Canonical input, echo,
    // signals and output processing are all off, and CLOCAL is set.
    termios t = pty.Attr();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_oflag & OPOST);

    const struct {
        int rate;
        speed_t constant;
    } speeds[] = {{1000000, B1000000}, {921600, B921600}, {576000, B576000},
                  {500000, B500000},   {460800, B460800}, {230400, B230400},
                  {115200, B115200},   {57600, B57600},   {38400, B38400},
                  {19200, B19200},     {9600, B9600},     {4800, B4800},
                  {2400, B2400},       {1800, B1800},     {1200, B1200},
                  {600, B600},         {300, B300},       {150, B150},
                  {110, B110},         {75, B75},         {50, B50}};
    // Each supported rate must reach the terminal as its matching Bxxx constant. A rate that is
    // accepted but mapped to the wrong constant fails here.
    for (const auto& s : speeds) {
        ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_BAUD, s.rate), 0) << s.rate;
        t = pty.Attr();
        EXPECT_EQ(cfgetospeed(&t), s.constant) << s.rate;
    }
    // An unsupported speed is refused and the line keeps its speed.
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_BAUD, 115200), 0);
    // These rates are not in the supported table, and 0 is among them. Each one must print the
    // exact stderr message, set KXCV_ERR_INVALID_ARGUMENT, and leave both the stored property and
    // the terminal speed at 115200.
    for (int bad : {250000, 200, 134, 0}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->SetIntProperty(ConDevUT::PROP_I_BAUD, bad), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: invalid baudrate " + std::to_string(bad) + " requested\n");
        EXPECT_EQ(d->GetLastError(), KXCV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_BAUD), 115200);
        t = pty.Attr();
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    }

    // A pseudo-terminal keeps stop bits and parity checking; data bits and
    // the parity enable are forced by its driver, so those are checked on
    // the settings the framing produces.
    ASSERT_EQ(d->SetStrProperty(ConDevUT::PROP_S_FRAMING, "7E1"), 0);
    // "7E1" turns input parity checking on and keeps one stop bit. "8X2" below turns checking off
    // and sets two stop bits.
    t = pty.Attr();
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    ASSERT_EQ(d->SetStrProperty(ConDevUT::PROP_S_FRAMING, "8X2"), 0);
    t = pty.Attr();
    EXPECT_FALSE(t.c_iflag & INPCK);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    const struct {
        const char* framing;
        tcflag_t size, parity;
        bool two_stop, check;
    } framings[] = {
        {"7E1", CS7, PARENB, false, true}, {"5O1", CS5, PARENB | PARODD, false, true},
        {"8X2", CS8, 0, true, false},      {"6N2", CS6, 0, true, false},
        {"9", CS8, 0, false, false},       {"", CS8, 0, false, false},
    };
    for (const auto& f : framings) {
        termios ft{};
        // The scratch termios starts with every bit that a framing may clear: odd parity, two stop
        // bits and CS5. Each expectation therefore shows that the parser really reset what it had
        // to.
        ft.c_cflag = PARENB | PARODD | CSTOPB | CS5;
        MdmApplyFraming(&ft, f.framing);
        EXPECT_EQ(ft.c_cflag & CSIZE, f.size) << f.framing;
        EXPECT_EQ(ft.c_cflag & (PARENB | PARODD), f.parity) << f.framing;
        EXPECT_EQ((ft.c_cflag & CSTOPB) != 0, f.two_stop) << f.framing;
        EXPECT_EQ((ft.c_iflag & INPCK) != 0, f.check) << f.framing;
    }
    // The device property still reads back the last framing set on the device. The MdmApplyFraming
    // calls above only changed local termios copies.
    EXPECT_EQ(Take(d->GetStrProperty(ConDevUT::PROP_S_FRAMING)), "8X2");

    // Handshake 12 is accepted but reads back as 2 and enables CRTSCTS. Handshake 3 turns CRTSCTS
    // off again.
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_HANDSHAKE, 12), 0);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_HANDSHAKE), 2);
    EXPECT_TRUE(pty.Attr().c_cflag & CRTSCTS);
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_HANDSHAKE, 3), 0);
    EXPECT_FALSE(pty.Attr().c_cflag & CRTSCTS);

    // An unsupported value for the line-mode property fails with -1 and the text "Unknown
    // Property".
    EXPECT_EQ(d->SetIntProperty(ConDevUT::PROP_I_LINE_MODE, 3), -1);
    EXPECT_EQ(Take(d->GetLastErrorText()), "Unknown Property");
}

// A line that takes nothing (the peer does not read, as under hardware flow
// control with CTS low) ends a send at the send time-out with what it took;
// a line that takes the data slowly gets all of it within the time-out.
TEST(SerialLine, SendEndsAtTheSendTimeoutWhenTheLineStalls) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Dev d = OpenLine(pty);
    ASSERT_TRUE(d);
    // The send time-out defaults to 1000 ms. Lowering it to 300 ms keeps the stalled send below
    // short.
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT), 1000);
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT, 300), 0);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT), 300);
    std::string big(256 << 10, '\0');
    // A 256 KiB payload with a position-dependent pattern rather than a constant. The
    // byte-for-byte comparisons can then notice data out of place.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xff);

    uint32_t t0 = kxcv_Tick();
    const int taken = d->Send(big.data(), static_cast<int>(big.size()));
    const uint32_t spent = kxcv_Elapsed(t0);
    // Nobody reads the pseudo-terminal, so the send takes only part of the buffer. It returns
    // after about 300 ms (290 ms allows for timer granularity, and 3 s is the upper bound). A
    // partial send leaves no error set.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, static_cast<int>(big.size()));
    EXPECT_GE(spent, 290u);
    EXPECT_LT(spent, 3000u);
    EXPECT_EQ(d->GetLastError(), 0);
    // Exactly what the send counted went out, and the line still works.
    const std::string got = pty.Read(static_cast<size_t>(taken), 2000);
    EXPECT_TRUE(got == big.substr(0, static_cast<size_t>(taken))) << got.size() << " of " << taken;
    // Nothing beyond the counted bytes was written. The 1-byte read after them finds nothing
    // within 50 ms.
    EXPECT_EQ(pty.Read(1, 50), "");
    EXPECT_EQ(d->Send("ok", 2), 2);
    EXPECT_EQ(pty.Read(2, 1000), "ok");

    // A peer that reads slowly: every byte arrives, in order.
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT, 20000), 0);
    std::string drained;
    std::thread reader([&] {
        // The reader starts 200 ms late, so the send must wait for room. The 20 s time-out lets it
        // finish.
        usleep(200000);
        while (drained.size() < big.size()) {
            std::string part = pty.Read(std::min<size_t>(4096, big.size() - drained.size()), 5000);
            // An empty read after waiting 5 s ends the loop, so a stuck send cannot hang the
            // reader forever.
            if (part.empty()) break;
            drained += part;
            usleep(1000);
        }
    });
    EXPECT_EQ(d->Send(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    reader.join();
    EXPECT_TRUE(drained == big) << drained.size();

    // A zero time-out never waits: the sends take what fits until the line,
    // which nobody reads, has no room left.
    ASSERT_EQ(d->SetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT, 0), 0);
    int rc = -1;
    t0 = kxcv_Tick();
    // With a zero time-out each send returns at once with whatever fit. The loop stops at the
    // first send that takes 0 bytes (capped at 200 tries), and no call may report an error.
    for (int i = 0; i < 200 && rc != 0; ++i) {
        rc = d->Send(big.data(), static_cast<int>(big.size()));
        EXPECT_GE(rc, 0);
        EXPECT_EQ(d->GetLastError(), 0);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_LT(kxcv_Elapsed(t0), 2000u);
    EXPECT_EQ(d->Disconnect(), 0);
}

TEST(SerialPort, ReadTimerAndOpenFailures) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int code = 99;
    // On success, OpenModem sets the code to 0. The port starts with answer_state 2 and wait_reset
    // 300.
    MdmPort* p = OpenModem(pty.name().c_str(), 9600, "8N1", &code);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p->answer_state, 2);
    EXPECT_EQ(p->wait_reset, 300);
    // Milliseconds become VTIME tenths of a second, rounded up and clamped at 0: 1→1, 250→3,
    // 100→1, and 0 or -5→0. VMIN stays 0, so a read returns on the timer alone.
    for (auto [ms, tenths] : {std::pair{1, 1}, {0, 0}, {-5, 0}, {250, 3}, {100, 1}}) {
        ASSERT_EQ(SetTimeout(p, ms), 0);
        termios t = pty.Attr();
        EXPECT_EQ(t.c_cc[VTIME], tenths) << ms;
        EXPECT_EQ(t.c_cc[VMIN], 0);
    }
    char c;
    SetTimeout(p, 20);
    // With no data, a timed receive returns 0 once the short timer expires. After 'Z' is written
    // it returns 1 with that byte.
    EXPECT_EQ(ReceiveModemWithTimeout(p, &c, 1), 0);
    pty.Write("Z");
    EXPECT_EQ(ReceiveModemWithTimeout(p, &c, 1), 1);
    EXPECT_EQ(c, 'Z');
    FreeModem(p);

    testing::internal::CaptureStderr();
    // An empty path and a missing path both give code -2. A rate outside the table and a regular
    // file give -3.
    EXPECT_EQ(OpenModem("", 9600, "8N1", &code), nullptr);
    EXPECT_EQ(code, -2);
    EXPECT_EQ(OpenModem("/nonexistent/tty", 9600, "8N1", &code), nullptr);
    EXPECT_EQ(code, -2);
    EXPECT_EQ(OpenModem(pty.name().c_str(), 250000, "8N1", &code), nullptr);
    EXPECT_EQ(code, -3);
    char path[] = "/tmp/condev_not_a_tty_XXXXXX";
    // mkstemp creates an ordinary file, so OpenModem reaches its character-device check. The
    // captured stderr must then name that failure.
    int fd = mkstemp(path);
    close(fd);
    EXPECT_EQ(OpenModem(path, 9600, "8N1", &code), nullptr);
    EXPECT_EQ(code, -3);
    std::string err = testing::internal::GetCapturedStderr();
    std::remove(path);
    EXPECT_NE(err.find("is not a character special device"), std::string::npos) << err;

    Dev d = Make("/nonexistent/tty:");
    ASSERT_TRUE(d);
    testing::internal::CaptureStderr();
    // The facade passes OpenModem's -2 through from Connect. It records KXCV_ERR_MODEM_CONNECT and
    // quotes the code in the error text.
    EXPECT_EQ(d->Connect(nullptr), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->GetLastError(), KXCV_ERR_MODEM_CONNECT);
    EXPECT_EQ(Take(d->GetLastErrorText()), "Error connecting COM port. Error code -2");
}

// Line states read and the framing set from one thread while another opens
// and closes the line: each call sees a whole port or none, never one being
// freed.
TEST(SerialDevice, LineStatesWhileTheLineOpensAndCloses) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    KxcvDev* d = cdecl_kxcv_Create(KXCV_KIND_SERIAL);
    ASSERT_EQ(cdecl_kxcv_SetStrProperty(d, KXCV_P_DEVICE_NAME, pty.name().c_str()), 0);
    std::atomic<bool> running{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (running) {
            for (int id : {KXCV_P_RI, KXCV_P_DCD, KXCV_P_CTS, KXCV_P_DSR}) cdecl_kxcv_GetIntProperty(d, id);
            cdecl_kxcv_SetStrProperty(d, KXCV_P_FRAMING, "8N1");
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(cdecl_kxcv_Connect(d, nullptr), 0) << i;
        ASSERT_EQ(cdecl_kxcv_Disconnect(d), 0) << i;
    }
    running = false;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // The framing set by the reader thread is kept across all the reconnects.
    EXPECT_STREQ(cdecl_kxcv_GetStrProperty(d, KXCV_P_FRAMING), "8N1");
    cdecl_kxcv_Free(d);
}

TEST(SerialDevice, LineStatesAndNamesWithoutPort) {
    KxcvDev* d = cdecl_kxcv_Create(KXCV_KIND_SERIAL);
    // Without a port, RI returns -1 but DCD returns 0. Both set KXCV_ERR_NO_MODEM, so callers must
    // check the error, not the value.
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(d, KXCV_P_RI), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(d), KXCV_ERR_NO_MODEM);
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(d, KXCV_P_DCD), 0);
    EXPECT_EQ(cdecl_kxcv_GetLastError(d), KXCV_ERR_NO_MODEM);
    char b[2];
    EXPECT_EQ(cdecl_kxcv_Receive(d, b, 1), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(d), KXCV_ERR_CLOSED);
    EXPECT_EQ(cdecl_kxcv_IsConnected(d), 0);
    std::string long_name(300, 'n');
    EXPECT_EQ(cdecl_kxcv_SetStrProperty(d, KXCV_P_DEVICE_NAME, long_name.c_str()), 0);
    // A 300-character device name is accepted, but only its first 127 characters are kept.
    EXPECT_EQ(std::string(cdecl_kxcv_GetStrProperty(d, KXCV_P_DEVICE_NAME)).size(), 127u);
    cdecl_kxcv_Free(d);

    // "\\.\COMn" and "comn" map to /dev/ttyS(n-1), in any letter case. COM0 has no such mapping
    // and comes back unchanged, as do real device paths.
    EXPECT_EQ(kxcv_SerialDevicePath("\\\\.\\COM3"), "/dev/ttyS2");
    EXPECT_EQ(kxcv_SerialDevicePath("com1"), "/dev/ttyS0");
    EXPECT_EQ(kxcv_SerialDevicePath("\\\\.\\COM0"), "\\\\.\\COM0");
    EXPECT_EQ(kxcv_SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
}
