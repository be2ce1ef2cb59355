// Serial port layer over termios: open, speed, framing, raw mode, read
// time-out, RTS/CTS, modem-control lines, timed reads and writes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "connection_devices/condev_device.h"
#include "connection_devices/condev_serial_port.h"
#include "system/tlw_sys_thread.h"

namespace condev {

namespace {

// Guards g_ops. Readers take a copy under the lock through current_ops and then call the hooks
// from that copy, so a swap by MdmSetLineOps does not change the hooks partway through a call.
std::mutex g_ops_mu;
// Default-constructed with no hooks. A null pause_ms, get_line or set_line makes MdmPause,
// getModemStatus and setModemStatus fall back to TLWSleep and the TIOCMGET/TIOCMSET ioctls.
MdmLineOps g_ops;

MdmLineOps current_ops() {
    std::lock_guard<std::mutex> lock(g_ops_mu);
    return g_ops;
}

// Maps a line to its TIOCM bit; DCD is TIOCM_CAR and RI is TIOCM_RNG. Any other value gives 0, so
// setModemStatus then writes the bits back unchanged and getModemStatus reports 0.
int line_bit(MdmLine line) {
    switch (line) {
        case MDM_LINE_DTR: return TIOCM_DTR;
        case MDM_LINE_RTS: return TIOCM_RTS;
        case MDM_LINE_CTS: return TIOCM_CTS;
        case MDM_LINE_DSR: return TIOCM_DSR;
        case MDM_LINE_DCD: return TIOCM_CAR;
        case MDM_LINE_RI: return TIOCM_RNG;
    }
    return 0;
}

// Pairs a numeric rate with its termios speed constant.
struct Speed {
    long rate;
    speed_t constant;
};
// Only these exact rates are accepted by IsValidBaudRate and SetBaudRate. For example, 14400 is
// absent and is rejected.
const Speed kSpeeds[] = {
    {1000000, B1000000}, {921600, B921600}, {576000, B576000}, {500000, B500000}, {460800, B460800}, {230400, B230400},
    {115200, B115200},   {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},     {4800, B4800},
    {2400, B2400},       {1800, B1800},     {1200, B1200},     {600, B600},       {300, B300},       {150, B150},
    {110, B110},         {75, B75},         {50, B50},
};

// Hints why an existing device might not open for this user.
void permission_hint(const char* path) {
    // Prints the group hint only when all of these hold: the node exists, it is a character
    // device, neither others nor the effective-uid owner have read and write, the group has both,
    // and the user is not in the group's member list.
    struct stat st {};
    if (stat(path, &st) != 0) {
        std::fprintf(stderr, "Error, OpenModem(%s) failed: %s\n", path, std::strerror(errno));
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        std::fprintf(stderr, "Error, OpenModem() failed: %s is not a character special device !\n", path);
        return;
    }
    const bool others_rw = (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
    const bool owner_rw = st.st_uid == geteuid() && (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    const bool group_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // Any of these cases means plain permissions already decide access, so no hint is given.
    if (others_rw || owner_rw || !group_rw) return;
    char pwbuf[4096], grbuf[8192];
    passwd pw{}, *pwp = nullptr;
    group gr{}, *grp = nullptr;
    // A failed user or group lookup ends the hint silently; the open that follows still reports
    // its own error.
    if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &pwp) != 0 || !pwp) return;
    if (getgrgid_r(st.st_gid, &gr, grbuf, sizeof grbuf, &grp) != 0 || !grp) return;
    for (char** m = grp->gr_mem; m && *m; ++m)
        if (std::strcmp(*m, pwp->pw_name) == 0) return;
    std::fprintf(stderr, "INFO: you need group membership in group: '%s' to use %s\n", grp->gr_name, path);
}

// Returns -1 for a null port or closed descriptor, so every setter below stops before touching
// p->fd.
int get_attr(MdmPort* p, termios* t) { return (p && p->fd >= 0) ? tcgetattr(p->fd, t) : -1; }

}  // namespace

// A null ops pointer restores the built-in behaviour. The previous set is returned so the caller
// can put it back later.
MdmLineOps MdmSetLineOps(const MdmLineOps* ops) {
    std::lock_guard<std::mutex> lock(g_ops_mu);
    MdmLineOps prev = g_ops;
    g_ops = ops ? *ops : MdmLineOps{};
    return prev;
}

// Goes through the pause_ms hook when one is set; otherwise it falls back to TLWSleep.
void MdmPause(uint32_t ms) {
    MdmLineOps ops = current_ops();
    if (ops.pause_ms)
        ops.pause_ms(ms);
    else
        TLWSleep(ms);
}

int IsValidBaudRate(long rate) {
    for (const Speed& s : kSpeeds)
        if (s.rate == rate) return 1;
    return 0;
}

// Reports its outcome through *code: -1 if allocation fails, -2 for an empty path or a failed
// open, and -3 if speed, framing or the read time-out cannot be applied. Only a code of 0 comes
// with a port.
MdmPort* OpenModem(const char* path, int baud, const char* framing, int* code) {
    auto* p = new (std::nothrow) MdmPort;
    if (!p) {
        *code = -1;
        return nullptr;
    }
    if (!path || !path[0]) {
        delete p;
        *code = -2;
        return nullptr;
    }
    permission_hint(path);
    // The non-blocking open keeps open() from waiting on carrier; the flag is cleared right after
    // so that reads follow the VTIME time-out.
    p->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->fd < 0) {
        std::fprintf(stderr, "Error, OpenModem(%s) failed: %s\n", path, std::strerror(errno));
        delete p;
        *code = -2;
        return nullptr;
    }
    int fl = fcntl(p->fd, F_GETFL);
    if (fl < 0 || fcntl(p->fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        std::fprintf(stderr, "Warning: cannot set COM-Port to %s mode\n", "non-blocking");
    // Speed and framing are set before SetModemCtrl, which then clears CSIZE and CSTOPB and sets
    // CS8 on the same termios flags.
    if (SetBaudRate(p, baud) != 0 || SetParity(p, framing) != 0) {
        FreeModem(p);
        *code = -3;
        return nullptr;
    }
    SetModemCtrl(p);
    // SetTimeout(50) gives VTIME (50+99)/100 = 1 tenth and stores timeout_ms 50 for the poll-based
    // reads and writes. It runs after SetModemCtrl so its VTIME replaces the 10 written there. The
    // results of SetModemCtrl and SetHandshake are not checked.
    int rc = SetTimeout(p, 50);
    SetHandshake(p, 0);
    if (rc != 0) {
        FreeModem(p);
        *code = -3;
        return nullptr;
    }
    p->answer_state = 2;
    p->wait_reset = 300;
    p->wait_command = 0;
    *code = 0;
    return p;
}

void FreeModem(MdmPort* p) {
    if (!p) return;
    if (p->fd >= 0) close(p->fd);
    delete p;
}

// TCIFLUSH drops only unread input. A null port or a failing tcflush prints the current errno and
// returns -1.
int FlushModemBuffer(MdmPort* p) {
    if (!p || tcflush(p->fd, TCIFLUSH) != 0) {
        std::perror("Error in condev, mdm_linux, FlushModemBuffer()");
        return -1;
    }
    return 0;
}

// TCIOFLUSH drops both unread input and output not yet sent.
int ClearModemBuffer(MdmPort* p) {
    if (!p || tcflush(p->fd, TCIOFLUSH) != 0) {
        std::perror("Error in condev, mdm_linux, ClearModemBuffer()");
        return -1;
    }
    return 0;
}

// Uses the port's stored time-out, which is 50 ms after OpenModem. A null port passes through so
// the callee can return -1.
int SendModemData(MdmPort* p, const void* data, int len) {
    return SendModemDataWithin(p, data, len, p ? p->timeout_ms : 0);
}

// Returns the number of bytes written, which can be fewer than len when the deadline passes, or -1
// on a poll or write error. The deadline covers the whole loop, not each chunk.
int SendModemDataWithin(MdmPort* p, const void* data, int len, int timeout_ms) {
    if (!p || p->fd < 0) return -1;
    if (len <= 0) return 0;
    if (timeout_ms < 0) timeout_ms = 0;
    // The descriptor blocks for the readers; a write must not: a line held
    // back by hardware flow control (CTS low) or a peer that takes nothing
    // would keep a blocking write, and the send lock with it, for good.
    const int fl = fcntl(p->fd, F_GETFL);
    const bool toggle = fl >= 0 && !(fl & O_NONBLOCK);
    if (fl < 0 || (toggle && fcntl(p->fd, F_SETFL, fl | O_NONBLOCK) != 0)) {
        std::perror("SendModemData: write() failed");
        return -1;
    }
    const auto* bytes = static_cast<const char*>(data);
    const uint32_t t0 = kxcv_Tick();
    int done = 0;
    int rc = 0;
    while (done < len) {
        // The time left is recomputed each pass. For example, with timeout 50 and 30 ms already
        // spent, poll waits at most 20 ms; once it reaches 0, poll only checks without waiting.
        int left = timeout_ms - static_cast<int>(kxcv_Elapsed(t0));
        if (left < 0) left = 0;
        pollfd pf{p->fd, POLLOUT, 0};
        int r = poll(&pf, 1, left);
        if (r < 0 && errno != EINTR) rc = -1;
        // An EINTR breaks out with rc still 0, so the caller sees a partial count rather than an
        // error.
        if (r <= 0) break;  // not writable in time, or interrupted
        ssize_t n = write(p->fd, bytes + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::perror("SendModemData: write() failed");
            rc = -1;
            break;
        }
        // With no time left and no progress on this pass, the loop stops instead of spinning.
        if (left == 0) break;
        TLWSleep(1);  // writable by poll but no room yet
    }
    // The blocking flag is restored only if this call cleared it, so a descriptor that was already
    // non-blocking stays that way.
    if (toggle) fcntl(p->fd, F_SETFL, fl);
    return rc < 0 ? -1 : done;
}

// Waits up to timeout_ms for input and then does a single read, which may return fewer than size
// bytes. A time-out, EINTR or EAGAIN gives 0, and POLLERR or POLLNVAL gives -1.
int ReceiveModemWithTimeout(MdmPort* p, void* buf, int size) {
    if (!p || p->fd < 0) return -1;
    pollfd pf{p->fd, POLLIN, 0};
    int rc = poll(&pf, 1, p->timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    if (pf.revents & (POLLERR | POLLNVAL)) return -1;
    ssize_t n = read(p->fd, buf, static_cast<size_t>(size));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            std::printf("ReceiveModemWithTimeout: read() returns EINTR or EAGAIN");
            return 0;
        }
        return -1;
    }
    return static_cast<int>(n);
}

// Rounds milliseconds up to tenths for VTIME, capped at 255 (25.5 s). For example, 50 becomes 1,
// 1000 becomes 10, and 30000 is capped at 255. With VMIN 0 and ms 0, a read returns at once.
// timeout_ms is stored before tcsetattr, so it changes even when that call fails.
int SetTimeout(MdmPort* p, int ms) {
    if (ms < 0) ms = 0;
    termios t{};
    if (get_attr(p, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetTimeout() failed: %s\n", std::strerror(errno));
        return -1;
    }
    p->timeout_ms = ms;
    t.c_cc[VMIN] = 0;
    int tenths = (ms + 99) / 100;
    t.c_cc[VTIME] = static_cast<cc_t>(tenths > 255 ? 255 : tenths);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetTimeout() failed: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// An unlisted rate fails before the port is touched. TCSADRAIN lets already queued output leave at
// the old speed before the new one applies.
int SetBaudRate(MdmPort* p, long rate) {
    speed_t sp = 0;
    bool found = false;
    for (const Speed& s : kSpeeds)
        if (s.rate == rate) {
            sp = s.constant;
            found = true;
        }
    if (!found) {
        std::fprintf(stderr, "Error: invalid baudrate %ld requested\n", rate);
        return -1;
    }
    termios t{};
    if (get_attr(p, &t) != 0 || cfsetispeed(&t, sp) != 0 || cfsetospeed(&t, sp) != 0 ||
        tcsetattr(p->fd, TCSADRAIN, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetBaudRate() failed: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// framing is read as data bits, parity and stop bits, such as "7E1": that gives CS7 with even
// parity, input parity checking and one stop bit. A later field is read only if the earlier one is
// present. An unknown size gives CS8, any parity letter other than E or O gives none, and a null
// string gives 8N1.
void MdmApplyFraming(termios* t, const char* framing) {
    char f[4] = {};
    if (framing) std::strncpy(f, framing, 3);
    const char d = f[0];
    const char par = f[0] ? f[1] : 0;
    const char s = par ? f[2] : 0;
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    t->c_cflag |= d == '5' ? CS5 : d == '6' ? CS6 : d == '7' ? CS7 : CS8;
    if (s == '2') t->c_cflag |= CSTOPB;
    if (par == 'E' || par == 'e') {
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK;
    } else if (par == 'O' || par == 'o') {
        t->c_cflag |= PARENB | PARODD;
        t->c_iflag |= INPCK;
    } else {
        t->c_iflag &= ~static_cast<tcflag_t>(INPCK);
    }
}

int SetParity(MdmPort* p, const char* framing) {
    termios t{};
    if (get_attr(p, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetParity() failed: %s\n", std::strerror(errno));
        return -1;
    }
    MdmApplyFraming(&t, framing);
    if (tcsetattr(p->fd, TCSADRAIN, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetParity() failed: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Kind 1 or 2 turns on RTS/CTS flow control; any other value, including 0, turns it off.
int SetHandshake(MdmPort* p, int kind) {
    termios t{};
    if (get_attr(p, &t) != 0) {
        std::fprintf(stderr, "Error, SetHandshake() failed: %s\n", std::strerror(errno));
        return -1;
    }
    if (kind == 1 || kind == 2)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) {
        std::fprintf(stderr, "Error, SetHandshake() failed: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Puts the line in raw mode: no input or output translation, no XON/XOFF, no echo, no canonical
// lines and no signals. IGNPAR drops bytes with parity or framing errors, CLOCAL ignores DCD, and
// HUPCL lowers the lines on the last close.
int SetModemCtrl(MdmPort* p) {
    termios t{};
    if (get_attr(p, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetModemCtrl() failed: %s\n", std::strerror(errno));
        return -1;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                                        IXOFF | IXANY);
    t.c_iflag |= IGNPAR;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB);
    t.c_cflag |= CS8 | HUPCL | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG |
                                        IEXTEN | NOFLSH);
    t.c_cc[VTIME] = 10;
    t.c_cc[VMIN] = 0;
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) {
        std::fprintf(stderr, "Error 1, SetModemCtrl() failed: %s\n", std::strerror(errno));
        return -1;
    }
    // The receiver is enabled in a second tcsetattr, only after the raw settings are in place.
    t.c_cflag |= CREAD;
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) {
        std::fprintf(stderr, "Error 2, SetModemCtrl() failed: %s\n", std::strerror(errno));
        return -1;
    }
    // DTR and RTS are raised last. Their results are not checked, so a port without modem lines
    // still configures.
    setModemStatus(p, MDM_LINE_DTR, 1);
    setModemStatus(p, MDM_LINE_RTS, 1);
    return 0;
}

// Returns 1 or 0. An ioctl failure also gives 0, so an error looks the same as a low line.
int getModemStatus(MdmPort* p, MdmLine line) {
    if (!p) return 0;
    MdmLineOps ops = current_ops();
    if (ops.get_line) {
        int v = ops.get_line(p->fd, line);
        return v > 0 ? 1 : 0;
    }
    int bits = 0;
    if (ioctl(p->fd, TIOCMGET, &bits) != 0) {
        std::perror("Error in condev, mdm_linux, getModemStatus()");
        return 0;
    }
    return (bits & line_bit(line)) ? 1 : 0;
}

// Reads all lines, changes one bit and writes them back, so the other outputs keep their state. A
// set_line hook's return value is passed on as is.
int setModemStatus(MdmPort* p, MdmLine line, int on) {
    if (!p) return -1;
    MdmLineOps ops = current_ops();
    if (ops.set_line) return ops.set_line(p->fd, line, on);
    int bits = 0;
    int rc = ioctl(p->fd, TIOCMGET, &bits);
    if (rc == 0) {
        if (on)
            bits |= line_bit(line);
        else
            bits &= ~line_bit(line);
        rc = ioctl(p->fd, TIOCMSET, &bits);
    }
    if (rc != 0) {
        // A pseudo-terminal has no modem lines; that is not worth a line per call.
        if (errno != ENOTTY && errno != EINVAL) std::perror("Error in condev, mdm_linux, setModemStatus()");
        return -1;
    }
    return 0;
}

void DropModemLines(MdmPort* p) {
    setModemStatus(p, MDM_LINE_DTR, 0);
    setModemStatus(p, MDM_LINE_RTS, 0);
}

// Returns the number of bytes waiting in the input queue, 0 for a null port, or -1 if the ioctl
// fails.
int PeekModem(MdmPort* p) {
    if (!p) return 0;
    int n = 0;
    if (ioctl(p->fd, FIONREAD, &n) != 0) {
        std::perror("Error in condev, mdm_linux, PeekModem()");
        return -1;
    }
    return n;
}

// The line is checked before the time is, so a line already in the wanted state returns 0 even
// with a time-out of 0. A poll_ms of 0 or less polls every 1 ms. For example, a 1000 ms time-out
// with 100 ms polls checks about 11 times.
static int wait_for_line(MdmPort* p, MdmLine line, int state, int timeout_ms, int poll_ms) {
    uint32_t t0 = kxcv_Tick();
    for (;;) {
        if (getModemStatus(p, line) == (state ? 1 : 0)) return 0;
        if (static_cast<int>(kxcv_Elapsed(t0)) >= timeout_ms) return -1;
        TLWSleep(static_cast<uint32_t>(poll_ms > 0 ? poll_ms : 1));
    }
}

int WaitForDSR(MdmPort* p, int state, int timeout_ms, int poll_ms) {
    return wait_for_line(p, MDM_LINE_DSR, state, timeout_ms, poll_ms);
}
int WaitForDCD(MdmPort* p, int state, int timeout_ms, int poll_ms) {
    return wait_for_line(p, MDM_LINE_DCD, state, timeout_ms, poll_ms);
}

}  // namespace condev
