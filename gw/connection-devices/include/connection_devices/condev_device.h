// Procedural connection-device layer: the device base record shared by every
// device kind, the fixed result table, and the cdecl_kxcv_ call layer that
// creates devices by kind and dispatches to the socket device or the serial
// and modem device.
//
// Every cdecl_kxcv_ call first clears the device's result (code 0, empty
// text), so after a call GetLastError/GetLastErrorText describe that call.
// Results are kept per calling thread: a thread receiving and another
// sending on the same device each read the result of their own call.
// Property numbers at this level are the internal ones (100..168).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "system/tlw_sys_sync.h"

namespace condev {

// Device kinds.
enum : int {
    KXCV_KIND_SERIAL = 0,  // serial line or modem
    KXCV_KIND_SOCKET = 2,  // TCP / UDP socket
    KXCV_KIND_PIPE = 3,    // named pipe: no device on this platform
    KXCV_KIND_OTHER = 4,   // other name: no device on this platform
};

// Result codes of the device table (condev_error_table).
enum : int {
    KXCV_OK = 0,
    KXCV_ERR_TIMEOUT = -1,
    KXCV_ERR_UNKNOWN_PROPERTY = -2,
    KXCV_ERR_CLOSED = -3,
    KXCV_ERR_OTHER = -4,
    KXCV_ERR_NO_MEMORY = -5,
    KXCV_ERR_CHUNK_READ = -6,
    KXCV_ERR_CHUNK_SMALL = -7,
    KXCV_ERR_CHUNK_INVALID = -8,
    KXCV_ERR_INVALID_ARGUMENT = -9,
    KXCV_ERR_NO_MODEM = -1000,
    KXCV_ERR_MODEM_CONNECT = -1001,
    KXCV_ERR_MODEM_LOST = -1003,
    KXCV_ERR_MODEM_RECEIVE = -1004,
    KXCV_ERR_MODEM_SEND = -1005,
    KXCV_ERR_SERIAL_NOT_READY = -1006,
    KXCV_ERR_MODEM = -1007,
    KXCV_ERR_WRONG_PIN = -1008,
    KXCV_ERR_SPECIAL_PIN = -1009,
    KXCV_ERR_GSM_SETUP = -1010,
    KXCV_ERR_TCP_PORT = -3001,
    KXCV_ERR_TCP_CONNECT = -3002,
    KXCV_ERR_TCP_SERVER = -3003,
    KXCV_ERR_TCP_LOST = -3004,
    KXCV_ERR_TCP_RECEIVE = -3005,
    KXCV_ERR_TCP_SEND = -3006,
    KXCV_ERR_TCP_ACCEPT = -3007,
    KXCV_ERR_UDP_PORT = -3011,
    KXCV_ERR_UDP_CONNECT = -3012,
    KXCV_ERR_UDP_SERVER = -3013,
    KXCV_ERR_UDP_LOST = -3014,
    KXCV_ERR_UDP_RECEIVE = -3015,
    KXCV_ERR_UDP_SEND = -3016,
    KXCV_ERR_UDP_ACCEPT = -3017,
};

struct ErrorEntry {
    int code;
    const char* text;
};
constexpr int kErrorTableSize = 44;
extern const ErrorEntry condev_error_table[kErrorTableSize];

// Internal property numbers (the facade adds 1000, see condev.h).
enum : int {
    KXCV_P_PORT = 100,             // socket: port
    KXCV_P_RECV_WAIT = 101,        // both: receive wait ms
    KXCV_P_CONNECT_TIMEOUT = 104,  // both: connect/accept (socket), dial/answer (serial)
    KXCV_P_BAUD = 108,             // serial
    KXCV_P_LINE_MODE = 109,        // serial: 1 plain line, 2 modem
    KXCV_P_DEVICE_NAME = 110,      // serial text
    KXCV_P_DIAL_PREFIX = 111,      // serial text
    KXCV_P_FRAMING = 112,          // serial text "8N1"
    KXCV_P_INIT1 = 113,            // serial text
    KXCV_P_DTR = 114,
    KXCV_P_RTS = 115,
    KXCV_P_RI = 116,
    KXCV_P_DCD = 117,
    KXCV_P_CTS = 118,
    KXCV_P_DSR = 119,
    KXCV_P_CONN_LOST = 120,
    KXCV_P_WAIT_RESET = 121,
    KXCV_P_WAIT_COMMAND = 122,
    KXCV_P_HOST = 123,              // socket text: peer host (set), peer dotted address (get)
    KXCV_P_SOCK_MODE = 124,         // socket mode 1..11
    KXCV_P_INIT2 = 125,             // serial text
    KXCV_P_HANDSHAKE = 126,         // serial
    KXCV_P_NO_CARRIER_WATCH = 127,  // serial
    KXCV_P_IDLE_TIMEOUT = 128,      // socket, UDP modes
    KXCV_P_KEEPALIVE_INTERVAL = 129,
    KXCV_P_EMPTY_LIMIT = 130,
    KXCV_P_EMPTY_WINDOW = 131,
    KXCV_P_PEER_PORT = 132,
    KXCV_P_BACKLOG = 133,
    KXCV_P_RCVBUF = 134,
    KXCV_P_SNDBUF = 135,
    KXCV_P_MAX_MSG = 136,
    KXCV_P_NODELAY = 137,
    KXCV_P_CONNECT_MSG = 138,  // serial text, read only
    KXCV_P_PIN = 142,          // serial text
    KXCV_P_PIN_STATUS = 143,   // serial text, read only
    KXCV_P_MODEM_INIT = 144,   // serial, read only
    KXCV_P_BROADCAST = 146,
    KXCV_P_PEER_READS = 147,
    KXCV_P_LOCAL_PORT = 148,
    KXCV_P_LOCAL_ADDR = 149,  // text
    KXCV_P_LOCAL_IP = 150,
    KXCV_P_SEND_TIMEOUT = 151,  // both: longest send in ms (socket 100, serial 1000)
    KXCV_P_CHUNK_DEC = 152,
    KXCV_P_CHUNK_ENC = 153,
    KXCV_P_CHUNK_FIXED = 154,
    KXCV_P_CHUNK_SIZE = 155,
    KXCV_P_CHUNK_OPEN = 156,
    KXCV_P_CHUNK_REMAIN = 157,
    KXCV_P_PAD_BYTE = 158,
    KXCV_P_SEND_RETRIES = 159,
    KXCV_P_RETRY_PAUSE = 160,
    KXCV_P_TLS_REQUESTED = 161,  // int; as a text: CA file for server verification
    KXCV_P_TLS_ENABLED = 162,
    KXCV_P_TLS_NO_VERIFY = 163,
    KXCV_P_TLS_FLAG2 = 164,
    KXCV_P_MCAST_GROUP = 165,  // text
    KXCV_P_MCAST_TTL = 166,    // int; as a text: multicast interface
    KXCV_P_MCAST_LOOP = 167,
    KXCV_P_KEEPALIVE = 168,
};

// Traffic hook: context, byte count, data.
typedef void (*KxcvTrafficHook)(void* ctx, int count, const void* data);

// Result of the last call one thread made on a device.
struct KxcvResult {
    int code = 0;
    char error_text[1024] = {};
};

// Base record every device begins with.
struct KxcvDev {
    int kind = 0;
    // One result per thread that called the device; entries stay until the
    // device is freed, so a text handed out stays readable by its thread.
    std::map<std::thread::id, KxcvResult> results;
    mutable std::mutex results_lock;  // the map, not the entries' contents
    char peer_name[512] = {};
    char empty_text[1] = {};
    KxcvTrafficHook in_hook = nullptr;
    void* in_ctx = nullptr;
    KxcvTrafficHook out_hook = nullptr;
    void* out_ctx = nullptr;
    TLWHandle* rx_lock = nullptr;
    TLWHandle* tx_lock = nullptr;
    TLWHandle* conn_lock = nullptr;
    uint8_t* pend = nullptr;  // pending input, delivered first by the next receive
    int pend_count = 0;
    int pend_cap = 0;
    int pend_max = 0;
};

constexpr int kPendInitial = 4096;
constexpr int kPendMax = 0x40000;

// Base record ------------------------------------------------------------
void kxcv_DevInit(KxcvDev* d, int kind);
void kxcv_DevFree(KxcvDev* d);
// Result setters and getters act on the calling thread's result.
// Sets the code; a code of the table also sets its text.
void kxcv_SetError(KxcvDev* d, int code);
// Sets the text; the code is that of the last table entry that is a prefix
// of it (-1 when none; 0 for an empty text).
void kxcv_SetErrorText(KxcvDev* d, const char* text);
// Stores code (0 when text is empty) and text (cut to 1023 characters).
void kxcv_SetCodeAndText(KxcvDev* d, int code, const char* text);
// printf-style kxcv_SetErrorText.
void kxcv_SetErrorTextF(KxcvDev* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kxcv_ClearResult(KxcvDev* d);
int kxcv_GetKind(const KxcvDev* d);
int kxcv_GetResultCode(const KxcvDev* d);
const char* kxcv_GetErrorText(const KxcvDev* d);
const char* kxcv_GetPeerName(const KxcvDev* d);
void kxcv_SetPeerName(KxcvDev* d, const char* name);

// Lock wrappers: lock 1 locked / 0 failed; try 1 taken / 0; unlock 0 / -1.
int kxcv_LockRx(KxcvDev* d);
int kxcv_TryLockRx(KxcvDev* d);
int kxcv_UnlockRx(KxcvDev* d);
int kxcv_LockTx(KxcvDev* d);
int kxcv_TryLockTx(KxcvDev* d);
int kxcv_UnlockTx(KxcvDev* d);
int kxcv_LockConn(KxcvDev* d);
int kxcv_UnlockConn(KxcvDev* d);

// Event wrappers for peer devices.
int kxcv_EventCreate(TLWHandle** ev);
int kxcv_EventSet(TLWHandle* ev);
int kxcv_EventWait(TLWHandle* ev, uint32_t ms);  // 1 signalled, 0 otherwise
int kxcv_EventClose(TLWHandle** ev);

// Time wrappers.
uint32_t kxcv_Tick();
uint32_t kxcv_Elapsed(uint32_t start_tick);
int kxcv_Sleep(uint32_t ms);

// Pending-input buffer helpers (caller holds the receive lock).
// Moves up to n bytes from the front of the buffer to dst; the count.
int kxcv_PendTake(KxcvDev* d, uint8_t* dst, int n);
void kxcv_PendClear(KxcvDev* d);

// Call layer -------------------------------------------------------------
KxcvDev* cdecl_kxcv_Create(int kind);
// Frees the device; a socket or port it still holds is closed with it.
int cdecl_kxcv_Free(KxcvDev* d);
// Owner of a device of the call layer.
struct KxcvDevFree {
    void operator()(KxcvDev* d) const { cdecl_kxcv_Free(d); }
};
using KxcvDevPtr = std::unique_ptr<KxcvDev, KxcvDevFree>;
int cdecl_kxcv_LibInit();
int cdecl_kxcv_SetIntProperty(KxcvDev* d, int id, int value);
int cdecl_kxcv_GetIntProperty(KxcvDev* d, int id);
int cdecl_kxcv_SetStrProperty(KxcvDev* d, int id, const char* text);
const char* cdecl_kxcv_GetStrProperty(KxcvDev* d, int id);
int cdecl_kxcv_Connect(KxcvDev* d, const char* address);
int cdecl_kxcv_Disconnect(KxcvDev* d);
int cdecl_kxcv_StartServer(KxcvDev* d);
int cdecl_kxcv_StopServer(KxcvDev* d);
KxcvDev* cdecl_kxcv_Accept(KxcvDev* d);
int cdecl_kxcv_Receive(KxcvDev* d, void* buf, int count);
int cdecl_kxcv_Send(KxcvDev* d, const void* data, int count);
int cdecl_kxcv_WaitForData(KxcvDev* d);
int cdecl_kxcv_GetBytesAvailable(KxcvDev* d);
int cdecl_kxcv_FlushInput(KxcvDev* d);
int cdecl_kxcv_IsConnected(KxcvDev* d);
int cdecl_kxcv_SetSockKeepaliveVals(KxcvDev* d, int on, int idle_ms, int interval_ms);
int cdecl_kxcv_GetLastError(KxcvDev* d);
const char* cdecl_kxcv_GetLastErrorText(KxcvDev* d);
// Send dispatcher: clears the result, sends by kind, calls the output hook.
int kxcv_DevSend(KxcvDev* d, const void* data, int count);

}  // namespace condev
