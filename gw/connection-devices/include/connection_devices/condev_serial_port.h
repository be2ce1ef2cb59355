// Serial port layer (mdm_linux): opening a character device, termios
// settings (speed, framing, raw mode, read time-out, RTS/CTS), modem-control
// lines and timed reads and writes; plus the AT command layer used by the
// modem paths of the serial device.
//
// The modem-control lines (DTR, RTS, CTS, DSR, DCD, RI) and the pauses of the
// modem layer go through a replaceable seam (MdmSetLineOps), so that a test
// can drive a pseudo-terminal as if it were a modem line.
#pragma once

#include <termios.h>
#include <cstdint>

namespace condev {

struct MdmPort {
    int fd = -1;
    int answer_state = 2;  // 2 after opening, 1 while waiting for calls
    int wait_reset = 300;  // ms
    int wait_command = 0;  // ms
    int timeout_ms = 0;    // read and write time-out
};

enum MdmLine : int { MDM_LINE_DTR, MDM_LINE_RTS, MDM_LINE_CTS, MDM_LINE_DSR, MDM_LINE_DCD, MDM_LINE_RI };

// Seam for the modem-control lines and the modem layer's pauses. A null
// member keeps the default (TIOCMGET/TIOCMSET, TLWSleep).
struct MdmLineOps {
    // 1 on, 0 off, -1 failure.
    int (*get_line)(int fd, MdmLine line) = nullptr;
    // 0 or -1.
    int (*set_line)(int fd, MdmLine line, int on) = nullptr;
    void (*pause_ms)(uint32_t ms) = nullptr;
};
// Installs ops (null restores the defaults); returns the previous ops.
MdmLineOps MdmSetLineOps(const MdmLineOps* ops);
void MdmPause(uint32_t ms);

// Port layer --------------------------------------------------------------
// Opens and configures; null with *code -1 (memory), -2 (path or open),
// -3 (configuration).
MdmPort* OpenModem(const char* path, int baud, const char* framing, int* code);
void FreeModem(MdmPort* p);
int FlushModemBuffer(MdmPort* p);
int ClearModemBuffer(MdmPort* p);
// Writes within the port time-out: the count written (0 when the line took
// nothing in time), -1 on failure.
int SendModemData(MdmPort* p, const void* data, int len);
// The same within timeout_ms. The line may take the data in pieces (flow
// control); what it has not taken when the time is up is not written.
int SendModemDataWithin(MdmPort* p, const void* data, int len, int timeout_ms);
int ReceiveModemWithTimeout(MdmPort* p, void* buf, int size);
int SetTimeout(MdmPort* p, int ms);
int SetBaudRate(MdmPort* p, long rate);
int SetParity(MdmPort* p, const char* framing);
// Framing "DPS" (data bits 5-8, parity N/E/O, stop bits 1/2) into t.
void MdmApplyFraming(termios* t, const char* framing);
int SetHandshake(MdmPort* p, int kind);
int SetModemCtrl(MdmPort* p);
int getModemStatus(MdmPort* p, MdmLine line);
int setModemStatus(MdmPort* p, MdmLine line, int on);
void DropModemLines(MdmPort* p);
int PeekModem(MdmPort* p);
// 1 when rate is one of the 21 accepted speeds.
int IsValidBaudRate(long rate);
// Waits, polling every poll_ms, until DSR equals state: 0, or -1.
int WaitForDSR(MdmPort* p, int state, int timeout_ms, int poll_ms);
int WaitForDCD(MdmPort* p, int state, int timeout_ms, int poll_ms);

// AT command layer --------------------------------------------------------
enum : int {
    AT_OK = 1,
    AT_CONNECT = 2,
    AT_NO_CARRIER = 3,
    AT_ERROR = 4,
    AT_BUSY = 5,
    AT_NO_ANSWER = 6,
    AT_NO_DIALTONE = 7,
    AT_RING = 8,
    AT_CARRIER = 9,
    AT_TIMEOUT = -1,
    AT_DEVICE_ERROR = -2,
};
const char* AtResultName(int code);
// Length of the next response line (with CR LF) in buf (128), -2 on time-out,
// -1 when the port failed (the modem has gone away).
int AtReadLine(MdmPort* p, char* buf, int size, int timeout_ms);
// 1..9 by the first name found in text, else -1.
int AtClassifyText(const char* text);
// Code of the next response (text or numeric form); -1 when no line came.
int AtReadResult(MdmPort* p, int timeout_ms);
int AtReadResultAfterEcho(MdmPort* p, int timeout_ms, const char* command);
int AtSendCommand(MdmPort* p, const char* command);
int kxcv_ModemInitAT(MdmPort* p, const char* init1, const char* init2);
// 0, -1, -10 wrong PIN, -11 another code required, or a failing result.
int kxcv_ModemSetPin(MdmPort* p, const char* pin, char* status, int size);
// Name of the next response ("TIMEOUT" when no line came or the port failed,
// "" unknown).
const char* AtReadDialResult(MdmPort* p, int timeout_ms);
const char* AtReadAnswerResult(MdmPort* p, int timeout_ms, char* connect_text, int size);

}  // namespace condev
