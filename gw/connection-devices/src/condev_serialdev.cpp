// Serial device: properties, all-or-nothing receive with the pending buffer,
// send, plain-line open, hang-up and readiness wait.
//
// A send ends after the send time-out (property 151) with what the line took
// by then, so a line held back by flow control never blocks its sender.
//
// Device names: "\\.\COMk" (from the address "k") and "comk" open
// /dev/ttyS<k-1>; any other name (e.g. "/dev/ttyUSB0" from the address
// "/dev/ttyUSB0:") is the path of the character device.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "condev_internal.h"

namespace condev {

namespace {

// Returns true when the device has no open port and records the closed error first, so each caller
// only has to return -1.
bool no_port(SerialDev* d) {
    if (d->port) return false;
    kxcv_SetError(d, KXCV_ERR_CLOSED);
    return true;
}

// A lost carrier is checked only in line mode 2 and only while no_carrier_watch is 0. A dropped
// DCD line then sets conn_lost to 1 and records the modem-lost error, and receive and send give up
// with -1.
bool carrier_lost(SerialDev* d) {
    if (d->line_mode != 2 || d->no_carrier_watch) return false;
    if (getModemStatus(d->port, MDM_LINE_DCD)) return false;
    d->conn_lost = 1;
    kxcv_SetError(d, KXCV_ERR_MODEM_LOST);
    return true;
}

// Puts k bytes back into the empty pending buffer; growth by half as much
// again up to the maximum, the newest bytes kept when they do not fit.
void pend_store_serial(SerialDev* d, const uint8_t* data, int k) {
    // Example with pend_count 0, pend_cap 100, pend_max 1000 and k 150: need is 150, so cap
    // becomes 225, which is under the maximum, and the buffer grows to 225. If realloc fails, the
    // old buffer and capacity stay and the trimming below keeps only what fits.
    int need = d->pend_count + k;
    if (need > d->pend_cap && d->pend_cap < d->pend_max) {
        long cap = static_cast<long>(need) * 3 / 2;
        if (cap > d->pend_max) cap = d->pend_max;
        auto* nb = static_cast<uint8_t*>(std::realloc(d->pend, static_cast<size_t>(cap)));
        if (nb) {
            d->pend = nb;
            d->pend_cap = static_cast<int>(cap);
        }
    }
    // When k alone exceeds the capacity, the oldest input bytes are skipped and everything pending
    // is dropped. With cap 100 and k 150, data advances by 50 and k becomes 100.
    if (k > d->pend_cap) {
        data += k - d->pend_cap;
        k = d->pend_cap;
        d->pend_count = 0;
    }
    // Otherwise the oldest pending bytes make room. With pend_count 80, k 40 and cap 100, overflow
    // is 20: the first 20 pending bytes are shifted out, leaving 60 + 40 = 100.
    int overflow = d->pend_count + k - d->pend_cap;
    if (overflow > 0) {
        std::memmove(d->pend, d->pend + overflow, static_cast<size_t>(d->pend_count - overflow));
        d->pend_count -= overflow;
    }
    std::memcpy(d->pend + d->pend_count, data, static_cast<size_t>(k));
    d->pend_count += k;
}

// snprintf truncates to size-1 and always terminates the copy; a null text is stored as an empty
// string.
void copy_text(char* dst, size_t size, const char* text) { std::snprintf(dst, size, "%s", text ? text : ""); }

}  // namespace

// Nulling port after FreeModem makes every later call see a closed port through no_port.
void kxcv_SerialClosePort(SerialDev* d) {
    FreeModem(d->port);
    d->port = nullptr;
}

// An open port is hung up and freed before the new one is opened, so a reopen never keeps the old
// handle. The result is 0 once a port is open, otherwise OpenModem's code, with the text "<what>.
// Error code <code>" recorded.
int kxcv_SerialOpenPort(SerialDev* d, const char* what) {
    if (d->port) {
        kxcv_SerialHangup(d);
        kxcv_SerialClosePort(d);
    }
    int code = 0;
    std::string path = kxcv_SerialDevicePath(d->device_name);
    d->port = OpenModem(path.c_str(), d->baud, d->framing, &code);
    if (d->port) return 0;
    char text[128];
    std::snprintf(text, sizeof text, "%s. Error code %d", what, code);
    kxcv_SetCodeAndText(d, KXCV_ERR_MODEM_CONNECT, text);
    return code;
}

// Examples: "\\.\COM3" and "com3" give "/dev/ttyS2". "COM0" (k below 1) and "COM3x" (trailing
// text) do not match and are returned as they stand. A null name gives an empty path.
std::string kxcv_SerialDevicePath(const char* name) {
    if (!name) return "";
    const char* p = name;
    // The "\\.\" prefix is optional, and "com" is matched in any letter case.
    if (std::strncmp(p, "\\\\.\\", 4) == 0) p += 4;
    if ((p[0] == 'c' || p[0] == 'C') && (p[1] == 'o' || p[1] == 'O') && (p[2] == 'm' || p[2] == 'M') &&
        std::isdigit(static_cast<unsigned char>(p[3]))) {
        char* end = nullptr;
        long k = std::strtol(p + 3, &end, 10);
        if (*end == 0 && k >= 1) return "/dev/ttyS" + std::to_string(k - 1);
    }
    return name;
}

// The nothrow new turns an allocation failure into a null result instead of an exception;
// kxcv_DevInit sets the shared device state for the serial kind.
SerialDev* kxcv_SerialDevInit() {
    auto* d = new (std::nothrow) SerialDev;
    if (!d) return nullptr;
    kxcv_DevInit(d, KXCV_KIND_SERIAL);
    return d;
}

void kxcv_SerialDevFree(SerialDev* d) {
    if (!d) return;
    kxcv_SerialClosePort(d);  // a port the caller did not close would leak
    kxcv_DevFree(d);
    delete d;
}

// The result is 0 for an accepted value, or -1 with an error recorded. Baud, DTR, RTS and
// handshake also take effect at once on an open port; the other values are only stored and read by
// later opens, receives and sends.
int kxcv_SerialSetIntProp(SerialDev* d, int id, int v) {
    switch (id) {
        case KXCV_P_BAUD:
            if (!IsValidBaudRate(v)) {
                std::fprintf(stderr, "Error: invalid baudrate %d requested\n", v);
                kxcv_SetError(d, KXCV_ERR_INVALID_ARGUMENT);
                return -1;
            }
            d->baud = v;
            if (d->port) SetBaudRate(d->port, v);
            return 0;
        case KXCV_P_LINE_MODE:
            // Only line modes 1 and 2 are accepted; any other value falls through to the
            // unknown-property error.
            if (v != 1 && v != 2) break;
            d->line_mode = v;
            return 0;
        case KXCV_P_RECV_WAIT: d->recv_wait = v; return 0;
        case KXCV_P_SEND_TIMEOUT: d->send_timeout = v; return 0;
        case KXCV_P_CONNECT_TIMEOUT: d->connect_timeout = v; return 0;
        case KXCV_P_DTR:
            d->dtr = v;
            if (d->port) setModemStatus(d->port, MDM_LINE_DTR, v);
            return 0;
        case KXCV_P_RTS:
            d->rts = v;
            if (d->port) setModemStatus(d->port, MDM_LINE_RTS, v);
            return 0;
        case KXCV_P_NO_CARRIER_WATCH: d->no_carrier_watch = v; return 0;
        case KXCV_P_CONN_LOST: d->conn_lost = v; return 0;
        case KXCV_P_WAIT_RESET: d->wait_reset = v; return 0;
        case KXCV_P_WAIT_COMMAND: d->wait_command = v; return 0;
        case KXCV_P_HANDSHAKE:
            // Only the last decimal digit is kept: 12 stores 2. -1 stays -1, because the C++
            // remainder keeps the sign; kxcv_SerialOpenPlain turns that -1 into 0.
            d->handshake = v % 10;
            if (d->port) SetHandshake(d->port, d->handshake);
            return 0;
        default: break;
    }
    kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY);
    return -1;
}

// Stored fields are returned directly, so a caller cannot tell a field that holds -1 from the -1
// given for an unknown id.
int kxcv_SerialGetIntProp(SerialDev* d, int id) {
    switch (id) {
        case KXCV_P_BAUD: return d->baud;
        case KXCV_P_LINE_MODE: return d->line_mode;
        case KXCV_P_RECV_WAIT: return d->recv_wait;
        case KXCV_P_SEND_TIMEOUT: return d->send_timeout;
        case KXCV_P_CONNECT_TIMEOUT: return d->connect_timeout;
        case KXCV_P_DTR: return d->dtr;
        case KXCV_P_RTS: return d->rts;
        case KXCV_P_NO_CARRIER_WATCH: return d->no_carrier_watch;
        case KXCV_P_CONN_LOST: return d->conn_lost;
        case KXCV_P_WAIT_RESET: return d->wait_reset;
        case KXCV_P_WAIT_COMMAND: return d->wait_command;
        case KXCV_P_HANDSHAKE: return d->handshake;
        case KXCV_P_MODEM_INIT: return d->modem_init;
        case KXCV_P_RI:
        case KXCV_P_DCD:
        case KXCV_P_CTS:
        case KXCV_P_DSR: {
            MdmLine line = id == KXCV_P_RI    ? MDM_LINE_RI
                           : id == KXCV_P_DCD ? MDM_LINE_DCD
                           : id == KXCV_P_CTS ? MDM_LINE_CTS
                                              : MDM_LINE_DSR;
            // Under the send lock, which every open and close of the port
            // holds: the port cannot be freed under the query.
            kxcv_LockTx(d);
            int rc;
            if (!d->port) {
                kxcv_SetError(d, KXCV_ERR_NO_MODEM);
                // Without a port, RI reads -1 and DCD, CTS and DSR read 0, each with the no-modem
                // error recorded.
                rc = id == KXCV_P_RI ? -1 : 0;
            } else {
                rc = getModemStatus(d->port, line);
            }
            kxcv_UnlockTx(d);
            return rc;
        }
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return -1;
    }
}

int kxcv_SerialSetStrProp(SerialDev* d, int id, const char* text) {
    switch (id) {
        // Texts are copied into fixed-size arrays, so an overlong text is truncated.
        case KXCV_P_DEVICE_NAME: copy_text(d->device_name, sizeof d->device_name, text); return 0;
        case KXCV_P_DIAL_PREFIX: copy_text(d->dial_prefix, sizeof d->dial_prefix, text); return 0;
        case KXCV_P_INIT1: copy_text(d->init1, sizeof d->init1, text); return 0;
        case KXCV_P_INIT2: copy_text(d->init2, sizeof d->init2, text); return 0;
        case KXCV_P_PIN: copy_text(d->pin, sizeof d->pin, text); return 0;
        case KXCV_P_FRAMING:
            // Under the send lock, as an open reads the framing and a close
            // frees the port.
            kxcv_LockTx(d);
            copy_text(d->framing, sizeof d->framing, text);
            if (d->port) SetParity(d->port, d->framing);
            kxcv_UnlockTx(d);
            return 0;
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return -1;
    }
}

// The returned pointers point into the device and change when the property is set again; an
// unknown id yields the device's empty_text.
const char* kxcv_SerialGetStrProp(SerialDev* d, int id) {
    switch (id) {
        case KXCV_P_DEVICE_NAME: return d->device_name;
        case KXCV_P_DIAL_PREFIX: return d->dial_prefix;
        case KXCV_P_FRAMING: return d->framing;
        case KXCV_P_INIT1: return d->init1;
        case KXCV_P_INIT2: return d->init2;
        case KXCV_P_PIN: return d->pin;
        case KXCV_P_PIN_STATUS: return d->pin_status;
        case KXCV_P_CONNECT_MSG: return d->connect_msg;
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return d->empty_text;
    }
}

// The receive is all-or-nothing. It returns n only when all n bytes arrive within recv_wait.
// Otherwise any partial bytes go back into the pending buffer and the result is 0, so the next
// call starts with them through kxcv_PendTake. The result is -1 for no port, a lost carrier or a
// receive error, and 0 when n <= 0.
int kxcv_SerialReceive(SerialDev* d, void* buf, int n) {
    kxcv_LockRx(d);
    int rc = 0;
    auto* b = static_cast<uint8_t*>(buf);
    if (no_port(d)) {
        rc = -1;
    } else if (n > 0) {
        int k = kxcv_PendTake(d, b, n);
        int w = d->recv_wait;
        // w is the remaining wait budget. With recv_wait 1000, a first read that takes 400 leaves
        // w at 600, and the loop ends when the buffer is full or w reaches 0.
        while (k < n && w > 0) {
            if (carrier_lost(d)) {
                // Each early return releases the receive lock itself, because the common unlock at
                // the end is skipped.
                kxcv_UnlockRx(d);
                return -1;
            }
            uint32_t t0 = kxcv_Tick();
            // Each read gets the remaining budget as its time-out, so the total wait stays close
            // to recv_wait.
            SetTimeout(d->port, w);
            int got = ReceiveModemWithTimeout(d->port, b + k, n - k);
            if (got < 0) {
                kxcv_SetError(d, KXCV_ERR_MODEM_RECEIVE);
                kxcv_UnlockRx(d);
                return -1;
            }
            k += got;
            w -= static_cast<int>(kxcv_Elapsed(t0));
        }
        if (k == n) {
            rc = n;
        } else if (k > 0) {
            // Bytes already copied into the caller's buffer are saved again, because the result 0
            // tells the caller to ignore that buffer.
            pend_store_serial(d, b, k);
        }
    }
    kxcv_UnlockRx(d);
    return rc;
}

// The send lock keeps concurrent sends from interleaving and keeps the port from being closed
// during the write; the result is SendModemDataWithin's, with the send error recorded on -1.
int kxcv_SerialSend(SerialDev* d, const void* data, int n) {
    kxcv_LockTx(d);
    int rc;
    if (no_port(d) || carrier_lost(d)) {
        rc = -1;
    } else {
        rc = SendModemDataWithin(d->port, data, n, d->send_timeout);
        if (rc == -1) kxcv_SetError(d, KXCV_ERR_MODEM_SEND);
    }
    kxcv_UnlockTx(d);
    return rc;
}

int kxcv_SerialOpenPlain(SerialDev* d) {
    if (int code = kxcv_SerialOpenPort(d, "Error connecting COM port")) return code;
    // The read time-out starts at recv_wait, and an unset handshake (-1) becomes 0 before it is
    // applied.
    SetTimeout(d->port, d->recv_wait);
    SetModemCtrl(d->port);
    if (d->handshake == -1) d->handshake = 0;
    SetHandshake(d->port, d->handshake);
    // Both the device buffer and the pending buffer are emptied, so input from before the open is
    // never delivered.
    ClearModemBuffer(d->port);
    kxcv_PendClear(d);
    return 0;
}

// Line mode 2 hands the hang-up to the modem code. Otherwise the lines are dropped and both
// buffers are emptied; the port stays open.
void kxcv_SerialHangup(SerialDev* d) {
    if (!d->port) return;
    if (d->line_mode == 2) {
        kxcv_ModemHangup(d);
        return;
    }
    DropModemLines(d->port);
    FlushModemBuffer(d->port);
    kxcv_PendClear(d);
}

int kxcv_SerialDisconnect(SerialDev* d) {
    // RxTxLock holds both the receive and send locks, so no receive or send uses the port while it
    // is hung up or freed.
    RxTxLock lock(d);
    if (no_port(d)) return -1;
    kxcv_SerialHangup(d);
    // While answer_state is 1, the port stays open and only conn_lost is set; the next
    // kxcv_SerialAcceptPlain sees that flag and prepares to answer again.
    if (d->port->answer_state == 1)
        d->conn_lost = 1;
    else
        kxcv_SerialClosePort(d);
    kxcv_PendClear(d);
    return 0;
}

// Unlike disconnect, this always closes the port after hanging up.
int kxcv_SerialStopServer(SerialDev* d) {
    RxTxLock lock(d);
    if (no_port(d)) return -1;
    kxcv_SerialHangup(d);
    kxcv_SerialClosePort(d);
    return 0;
}

// An accept polls DSR until it is set or connect_timeout has elapsed, sleeping 500 between checks;
// a connect_timeout of 0 checks exactly once. A conn_lost flag left by a disconnect or a lost
// carrier first re-prepares answering.
int kxcv_SerialAcceptPlain(SerialDev* d) {
    if (no_port(d)) return -1;
    if (d->conn_lost) {
        d->conn_lost = 0;
        kxcv_SerialPrepareAnswer(d);
    }
    uint32_t t0 = kxcv_Tick();
    for (;;) {
        if (getModemStatus(d->port, MDM_LINE_DSR)) return 0;
        if (static_cast<int>(kxcv_Elapsed(t0)) >= d->connect_timeout) break;
        kxcv_Sleep(500);
    }
    kxcv_SetError(d, KXCV_ERR_SERIAL_NOT_READY);
    return -1;
}

int kxcv_SerialBytesAvailable(SerialDev* d) {
    kxcv_LockRx(d);
    int rc;
    if (no_port(d)) {
        rc = -1;
    } else {
        // The count is the bytes waiting in the device plus those in the pending buffer; a
        // negative peek is passed on with the modem error recorded.
        int peek = PeekModem(d->port);
        if (peek < 0) {
            kxcv_SetError(d, KXCV_ERR_MODEM);
            rc = peek;
        } else {
            rc = peek + d->pend_count;
        }
    }
    kxcv_UnlockRx(d);
    return rc;
}

int kxcv_SerialFlushInput(SerialDev* d) {
    RxTxLock lock(d);
    if (no_port(d)) return -1;
    FlushModemBuffer(d->port);
    kxcv_PendClear(d);
    return 0;
}

int kxcv_SerialIsConnected(SerialDev* d) {
    RxTxLock lock(d);
    if (!d->port) return 0;
    // DSR is tested in line mode 1 or when carrier watching is off, and DCD otherwise; no port
    // gives 0.
    return getModemStatus(d->port, (d->line_mode == 1 || d->no_carrier_watch) ? MDM_LINE_DSR : MDM_LINE_DCD);
}

}  // namespace condev
