// AT command layer and the modem paths of the serial device: initialisation,
// SIM PIN, dialling, auto-answer, incoming calls and hang-up.
#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "condev_internal.h"

namespace condev {

namespace {

// Position is the result code: entry i stands for code i+1 in AtResultName, AtClassifyText and
// read_response_name. Because AtClassifyText takes the first entry found as a substring, order
// matters: "NO CARRIER" matches entry 2 (code 3) before "CARRIER" (code 9) is tried.
const char* const kNames[] = {"OK",        "CONNECT",     "NO CARRIER", "ERROR",  "BUSY",
                              "NO ANSWER", "NO DIALTONE", "RING",       "CARRIER"};

// Short-form result: one digit directly followed by CR, so "3\r\n" gives AT_NO_CARRIER while
// "12\r\n" and "5\r\n" give 0, which callers read as no numeric result.
int numeric_result(const char* line) {
    if (!std::isdigit(static_cast<unsigned char>(line[0])) || line[1] != '\r') return 0;
    switch (line[0]) {
        case '0': return AT_OK;
        case '1': return AT_CONNECT;
        case '2': return AT_RING;
        case '3': return AT_NO_CARRIER;
        case '4': return AT_ERROR;
        case '6': return AT_NO_DIALTONE;
        case '7': return AT_BUSY;
        case '8': return AT_NO_ANSWER;
        default: return 0;
    }
}

// The numeric form is tried first, then the text names; a line naming neither, such as "+CSQ:
// 20,0", counts as AT_DEVICE_ERROR, never as a time-out.
int result_of_line(const char* line) {
    int code = numeric_result(line);
    if (code) return code;
    code = AtClassifyText(line);
    return code > 0 ? code : AT_DEVICE_ERROR;
}

// Length of text up to its first CR (or end).
size_t line_len(const char* text) { return std::strcspn(text, "\r"); }

// Formats, logs and sends one command line.
int send_line(MdmPort* p, const char* line, size_t len) {
    FlushModemBuffer(p);
    std::printf("Sending \"%.*s\\r\\n\"\n", static_cast<int>(len), line);
    char buf[256];
    // snprintf returns the untruncated length, so a line of 300 characters gives n = 302; the cap
    // keeps the send inside buf, and such a line goes out as its first 254 bytes without CR LF.
    int n = std::snprintf(buf, sizeof buf, "%.*s\r\n", static_cast<int>(len), line);
    if (n > 254) n = 254;
    SendModemData(p, buf, n);
    return n;
}

// The part is copied into a terminated string so the echo can be compared with it; returns 0 on OK
// and otherwise the result, except that any result of a part containing "ATZ" counts as success.
int send_part(MdmPort* p, const char* part, size_t len) {
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "%.*s", static_cast<int>(len), part);
    send_line(p, part, len);
    int rc = AtReadResultAfterEcho(p, 5000, cmd);
    if (rc != AT_OK && !std::strstr(cmd, "ATZ")) return rc;
    return 0;
}

}  // namespace

// Codes 1..9 name their table entry; every other code, including 0 and the negative returns of
// kxcv_ModemSetPin, gives "UNKNOWN ERROR".
const char* AtResultName(int code) {
    if (code >= 1 && code <= 9) return kNames[code - 1];
    if (code == AT_TIMEOUT) return "TIMEOUT";
    if (code == AT_DEVICE_ERROR) return "DEVICE ERROR";
    return "UNKNOWN ERROR";
}

int AtClassifyText(const char* text) {
    if (!text) return -1;
    for (int i = 0; i < 9; ++i)
        if (std::strstr(text, kNames[i])) return i + 1;
    return -1;
}

// Reads one byte at a time, each read given the time still left (at least 1 ms), and returns the
// line length with its CR LF, -2 at the time-out or with size below 3, -1 when the port fails.
// Bare CR LF lines are skipped. A line longer than size - 1 drops its oldest bytes: with size 128,
// byte 128 shifts the buffer so it keeps the last 127, and the line end is still seen.
int AtReadLine(MdmPort* p, char* buf, int size, int timeout_ms) {
    if (!p || size < 3) return -2;
    uint32_t t0 = kxcv_Tick();
    int len = 0;
    for (;;) {
        int spent = static_cast<int>(kxcv_Elapsed(t0));
        if (spent > timeout_ms) return -2;
        SetTimeout(p, timeout_ms - spent > 0 ? timeout_ms - spent : 1);
        char c;
        int got = ReceiveModemWithTimeout(p, &c, 1);
        if (got < 0) return -1;  // the port failed: the modem has gone away
        if (got != 1) continue;
        if (len == size - 1) {
            std::memmove(buf, buf + 1, static_cast<size_t>(len - 1));
            --len;
        }
        buf[len++] = c;
        buf[len] = 0;
        // Only CR LF ends a line; a lone LF stays in the text.
        if (c == '\n' && len >= 2 && buf[len - 2] == '\r') {
            if (len == 2) {
                len = 0;
                continue;
            }
            return len;
        }
    }
}

// A failed port is reported as AT_TIMEOUT here as well.
int AtReadResult(MdmPort* p, int timeout_ms) {
    char line[128];
    if (AtReadLine(p, line, sizeof line, timeout_ms) < 0) return AT_TIMEOUT;
    return result_of_line(line);
}

// The time-out covers every line read, not each one. A line equal to the command up to its CR is
// the echo and is skipped, so "ATE0\r\n" after sending ATE0 is passed over and the next line
// decides.
int AtReadResultAfterEcho(MdmPort* p, int timeout_ms, const char* command) {
    uint32_t t0 = kxcv_Tick();
    size_t clen = line_len(command);
    for (;;) {
        int left = timeout_ms - static_cast<int>(kxcv_Elapsed(t0));
        char line[128];
        if (left < 0 || AtReadLine(p, line, sizeof line, left) < 0) return AT_TIMEOUT;
        if (line_len(line) == clen && std::strncmp(line, command, clen) == 0) continue;
        return result_of_line(line);
    }
}

// Splits the command at "^M", CR LF, a lone CR or LF and sends each part as its own command,
// stopping at the first part whose result is not OK. "ATZ^MATE0\r\n" sends ATZ then ATE0 and
// nothing more, since the trailing CR LF leaves an empty rest; a null command sends nothing and
// returns 0.
int AtSendCommand(MdmPort* p, const char* command) {
    const char* s = command ? command : "";
    for (;;) {
        const char* sep = nullptr;
        size_t seplen = 0;
        for (const char* q = s; *q; ++q) {
            // Two-byte separators are tested first so CR LF counts once, not as two separators
            // with an empty part between.
            if (q[0] == '^' && q[1] == 'M')
                seplen = 2;
            else if (q[0] == '\r' && q[1] == '\n')
                seplen = 2;
            else if (q[0] == '\r' || q[0] == '\n')
                seplen = 1;
            if (seplen) {
                sep = q;
                break;
            }
        }
        if (!sep) break;
        int rc = send_part(p, s, static_cast<size_t>(sep - s));
        if (rc != 0) return rc;
        s = sep + seplen;
    }
    if (*s) return send_part(p, s, std::strlen(s));
    return 0;
}

// ATZ comes first with its result ignored, then the wait_reset pause; init1, the fixed setup line
// and init2 follow, each with a wait_command pause. Negative waits count as 0. Returns 0 or the
// first failing result; a failure of init2 is returned after its pause.
int kxcv_ModemInitAT(MdmPort* p, const char* init1, const char* init2) {
    AtSendCommand(p, "ATZ");
    MdmPause(static_cast<uint32_t>(p->wait_reset > 0 ? p->wait_reset : 0));
    const uint32_t wait_cmd = static_cast<uint32_t>(p->wait_command > 0 ? p->wait_command : 0);
    if (init1 && init1[0]) {
        int rc = AtSendCommand(p, init1);
        if (rc != 0) return rc;
        MdmPause(wait_cmd);
    }
    // Hayes settings: echo off, result codes on and verbose, DCD follows the carrier, a DTR drop
    // hangs up, auto-answer off (prepare_answer later sets S0=1).
    int rc = AtSendCommand(p, "ATE0Q0V1&C1&D2S0=0");
    if (rc != 0) return rc;
    MdmPause(wait_cmd);
    if (init2 && init2[0]) {
        rc = AtSendCommand(p, init2);
        MdmPause(wait_cmd);
        return rc;
    }
    return 0;
}

// Returns 0 when the SIM reports READY, when it asks for "SIM PIN" and no pin is given, or after
// the pin is accepted; -1 on a read failure, an ERROR reply or an unknown status; -11 for other
// SIM, PIN or PUK states such as "+CPIN: SIM PUK"; -10 when the pin is refused with ERROR; other
// results as they come. A wait_command below 1 is raised to 500 on the port itself.
int kxcv_ModemSetPin(MdmPort* p, const char* pin, char* status, int size) {
    std::snprintf(status, static_cast<size_t>(size), "%s", "unknown");
    if (p->wait_command < 1) p->wait_command = 500;
    const uint32_t wait_cmd = static_cast<uint32_t>(p->wait_command);
    AtSendCommand(p, "AT");
    MdmPause(wait_cmd);
    int rc = AtSendCommand(p, "ATE0");
    if (rc != 0) return rc;
    MdmPause(wait_cmd);

    FlushModemBuffer(p);
    char cmd[64];
    // The query is sent and read directly, not through AtSendCommand, so the first line after it
    // is taken as the status; echo was turned off just before.
    std::snprintf(cmd, sizeof cmd, "AT+CPIN?%c%c", '\r', '\n');
    std::printf("Sending %s\n", cmd);
    SendModemData(p, cmd, static_cast<int>(std::strlen(cmd)));
    char line[128];
    if (AtReadLine(p, line, sizeof line, 15000) < 0) return -1;
    if (std::strstr(line, "ERROR") || numeric_result(line) == AT_ERROR) return -1;
    line[line_len(line)] = 0;
    std::snprintf(status, static_cast<size_t>(size), "%s", line);
    std::printf("PIN status is %s\n", status);
    if (std::strstr(line, "READY")) return 0;
    // "SIM PIN2" also contains "SIM PIN" and so takes the pin path.
    if (!std::strstr(line, "SIM PIN")) {
        if (std::strstr(line, "SIM") || std::strstr(line, "PIN") || std::strstr(line, "PUK")) {
            MdmPause(wait_cmd);
            return -11;
        }
        return -1;
    }
    // Without a pin the call succeeds though the SIM still waits for one; the status keeps the
    // query line.
    if (!pin || !pin[0]) return 0;
    MdmPause(500);
    FlushModemBuffer(p);
    char pinline[64];
    int n = std::snprintf(pinline, sizeof pinline, "AT+CPIN=%s%c%c", pin, '\r', '\n');
    // A long pin makes the line at most 63 bytes, dropping its CR LF.
    SendModemData(p, pinline, n < static_cast<int>(sizeof pinline) ? n : static_cast<int>(sizeof pinline) - 1);
    rc = AtReadResult(p, 20000);
    // After OK the modem is given 10 s; the status is then set to ready without a new query.
    if (rc == AT_OK)
        MdmPause(10000);
    else if (rc == AT_ERROR)
        return -10;
    else if (rc != 0)
        return rc;
    MdmPause(wait_cmd);
    std::snprintf(status, static_cast<size_t>(size), "%s", "+CPIN: READY");
    return 0;
}

namespace {

// Names the next response as AtReadAnswerResult does (connect_text may be
// null); *lost tells a failed port from a time-out.
const char* read_response_name(MdmPort* p, int timeout_ms, char* connect_text, int size, bool* lost) {
    // Returns the kNames entry itself, so callers compare names with strcmp; "" when the line
    // names no result, "TIMEOUT" at a time-out or port failure, with *lost true only for the
    // failure. connect_text is cleared first and receives the whole CONNECT line, CR LF included.
    if (connect_text) connect_text[0] = 0;
    char line[128];
    int n = AtReadLine(p, line, sizeof line, timeout_ms);
    *lost = n == -1;
    if (n < 0) return "TIMEOUT";
    int code = AtClassifyText(line);
    if (code == AT_CONNECT && connect_text) std::snprintf(connect_text, static_cast<size_t>(size), "%s", line);
    return code > 0 ? kNames[code - 1] : "";
}

}  // namespace

const char* AtReadDialResult(MdmPort* p, int timeout_ms) {
    bool lost = false;
    return read_response_name(p, timeout_ms, nullptr, 0, &lost);
}

const char* AtReadAnswerResult(MdmPort* p, int timeout_ms, char* connect_text, int size) {
    bool lost = false;
    return read_response_name(p, timeout_ms, connect_text, size, &lost);
}

namespace {

// Line preparation for answering calls; 0 or the failing result.
int prepare_answer(SerialDev* d) {
    // A line not in mode 2 gets no AT commands. In mode 2, ATS0=1 makes the modem answer on the
    // first ring; modem_init drops to 0 only when that command fails, and an initialisation
    // failure leaves it as it was.
    if (d->line_mode != 2) {
        SetModemCtrl(d->port);
        ClearModemBuffer(d->port);
        d->modem_init = 1;
        return 0;
    }
    int rc = kxcv_ModemInitAT(d->port, d->init1, d->init2);
    if (rc != 0) return rc;
    MdmPause(1100);
    rc = AtSendCommand(d->port, "ATS0=1");
    if (rc != 0) {
        d->modem_init = 0;
        return rc;
    }
    d->modem_init = 1;
    return 0;
}

// kxcv_ModemInitAT and kxcv_ModemSetPin read the waits from the port, so this must run before
// either.
void take_waits(SerialDev* d) {
    d->port->wait_reset = d->wait_reset;
    d->port->wait_command = d->wait_command;
}

}  // namespace

int kxcv_SerialPrepareAnswer(SerialDev* d) { return prepare_answer(d); }

// Returns 0 when connected, 1 on BUSY, -1 with the error set on any other failure, or the open
// code; every failure after the open closes the port. A handshake of -1 becomes 1 and stays so.
// Prefix "atd" and number "123" give "atd123\r\n", cut to 127 characters.
int kxcv_ModemConnect(SerialDev* d, const char* number) {
    if (d->line_mode != 2) return kxcv_SerialOpenPlain(d);
    if (int code = kxcv_SerialOpenPort(d, "Error connecting COM port")) return code;
    SetTimeout(d->port, d->recv_wait);
    take_waits(d);
    if (d->handshake == -1) d->handshake = 1;
    SetHandshake(d->port, d->handshake);

    std::snprintf(d->dialled, sizeof d->dialled, "%s", number ? number : "");
    std::string dial_text = std::string(d->dial_prefix) + d->dialled + "\r\n";
    if (dial_text.size() > 127) dial_text.resize(127);
    const char* dial = dial_text.c_str();
    WaitForDSR(d->port, 1, 5000, 50);

    if (d->pin[0]) {
        FlushModemBuffer(d->port);
        kxcv_PendClear(d);
        int rc = kxcv_ModemSetPin(d->port, d->pin, d->pin_status, sizeof d->pin_status);
        if (rc != 0) {
            std::printf("Failed to set GSM PIN number\n");
            // The refused pin is wiped so a later connect does not send it again.
            if (rc == -10) {
                kxcv_SetError(d, KXCV_ERR_WRONG_PIN);
                std::memset(d->pin, 0, sizeof d->pin);
            } else if (rc == -11) {
                kxcv_SetError(d, KXCV_ERR_SPECIAL_PIN);
            } else {
                kxcv_SetError(d, KXCV_ERR_GSM_SETUP);
                // -1 carries no result code, so only the other codes add a name as text.
                if (rc != -1) kxcv_SetErrorText(d, AtResultName(rc));
            }
            kxcv_SerialClosePort(d);
            return -1;
        }
    }
    FlushModemBuffer(d->port);
    kxcv_PendClear(d);
    int rc = kxcv_ModemInitAT(d->port, d->init1, d->init2);
    if (rc != 0) {
        kxcv_SetError(d, KXCV_ERR_GSM_SETUP);
        kxcv_SetErrorText(d, AtResultName(rc));
        kxcv_SerialClosePort(d);
        return -1;
    }
    d->modem_init = 1;
    FlushModemBuffer(d->port);
    kxcv_PendClear(d);
    std::printf("Dialing: %s with %dms ConnectionTimeout\n", dial, d->connect_timeout);
    uint32_t t0 = kxcv_Tick();
    SendModemData(d->port, dial, static_cast<int>(std::strlen(dial)));

    const char* result = "TIMEOUT";
    // The connect time-out spans all responses. Lines naming no final result, such as OK, RING or
    // unknown text, are read past; if the time runs out after them the error text is TIMEOUT.
    for (;;) {
        int left = d->connect_timeout - static_cast<int>(kxcv_Elapsed(t0));
        if (left < 1) break;
        bool lost = false;
        const char* name = read_response_name(d->port, left, nullptr, 0, &lost);
        if (lost) {
            kxcv_SetError(d, KXCV_ERR_MODEM_LOST);
            kxcv_SerialClosePort(d);
            return -1;
        }
        if (strcasecmp(name, "CONNECT") == 0) {
            if (!d->no_carrier_watch) {
                left = d->connect_timeout - static_cast<int>(kxcv_Elapsed(t0));
                // DCD is waited for at least 500 ms even when less time is left: with 200 ms left
                // the wait is still 500.
                WaitForDCD(d->port, 1, left > 500 ? left : 500, 50);
            }
            d->conn_lost = 0;
            return 0;
        }
        if (!std::strcmp(name, "NO CARRIER") || !std::strcmp(name, "ERROR") || !std::strcmp(name, "BUSY") ||
            !std::strcmp(name, "NO ANSWER") || !std::strcmp(name, "NO DIALTONE")) {
            result = name;
            break;
        }
        result = "TIMEOUT";
    }
    kxcv_SetError(d, KXCV_ERR_MODEM_CONNECT);
    kxcv_SetErrorText(d, result);
    kxcv_SerialClosePort(d);
    // BUSY is told apart from the other failures by returning 1.
    return std::strcmp(result, "BUSY") == 0 ? 1 : -1;
}

// After success the port stays open with answer_state 1; a failed preparation closes the port and
// returns -1 rather than its result.
int kxcv_ModemStartServer(SerialDev* d) {
    if (int code = kxcv_SerialOpenPort(d, "Error connecting modem")) return code;
    take_waits(d);
    if (prepare_answer(d) != 0) {
        kxcv_SerialClosePort(d);
        return -1;
    }
    d->conn_lost = 0;
    d->port->answer_state = 1;
    return 0;
}

// Mode 2 waits up to connect_timeout for a CONNECT line, reading past RING and other lines; the
// CONNECT line lands in connect_msg. When conn_lost is set the line is prepared again first, its
// result ignored. A failed port sets the error but leaves the port open. On time-out only the
// error text is set, to the name of the last line read, such as "RING", "" or "TIMEOUT".
int kxcv_ModemAccept(SerialDev* d) {
    if (!d->port) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        return -1;
    }
    if (d->line_mode != 2) return kxcv_SerialAcceptPlain(d);
    if (d->conn_lost) {
        d->conn_lost = 0;
        prepare_answer(d);
    }
    uint32_t t0 = kxcv_Tick();
    const char* last = "TIMEOUT";
    for (;;) {
        int left = d->connect_timeout - static_cast<int>(kxcv_Elapsed(t0));
        if (left < 1) break;
        bool lost = false;
        last = read_response_name(d->port, left, d->connect_msg, sizeof d->connect_msg, &lost);
        if (lost) {
            kxcv_SetError(d, KXCV_ERR_MODEM_LOST);
            return -1;
        }
        if (strcasecmp(last, "CONNECT") == 0) {
            if (!d->no_carrier_watch) WaitForDCD(d->port, 1, 1000, 50);
            return 0;
        }
    }
    kxcv_SetErrorText(d, last);
    return -1;
}

// DTR is dropped first; with carrier watch on, a DCD drop within 2 s ends the hang-up. Otherwise,
// with KXCV_ERR_OTHER set when the watch was on, the escape "+++" is sent between 1.1 s pauses,
// the quiet time the Hayes escape needs around it, and then ATH.
void kxcv_ModemHangup(SerialDev* d) {
    MdmPort* p = d->port;
    if (!p) return;
    setModemStatus(p, MDM_LINE_DTR, 0);
    if (!d->no_carrier_watch) {
        if (WaitForDCD(p, 0, 2000, 50) == 0) {
            SetModemCtrl(p);
            return;
        }
        kxcv_SetError(d, KXCV_ERR_OTHER);
    } else {
        MdmPause(1100);
    }
    SendModemData(p, "+++", 3);
    MdmPause(1100);
    SendModemData(p, "ATH\r\n", 5);
    MdmPause(1100);
    SetModemCtrl(p);
}

}  // namespace condev
