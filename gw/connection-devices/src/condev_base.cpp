// Device base record, result table and the lock, event and time wrappers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection_devices/condev_device.h"
#include "system/tlw_sys_thread.h"

namespace condev {

// Keeps each device's per-thread results, maps result codes to texts through condev_error_table,
// and wraps the TLW mutex, event and time calls in the 1/0 or 0/-1 conventions of the device
// layer. kxcv_DevInit must run before any other call on a record, because it makes the three locks
// and the pending-input buffer that kxcv_DevFree releases. Every setter goes through own_result,
// which makes the calling thread's entry on first use. The getters use find_result and fall back
// to code 0 and the record's empty text. The table also holds the -2000 pipe and -4000 file texts,
// so the setters recognise those codes too.
const ErrorEntry condev_error_table[kErrorTableSize] = {
    {0, "OK"},
    {-1, "Timeout"},
    {-2, "Unknown Property"},
    {-3, "Device is already closed"},
    {-4, "Other Error"},
    {-5, "Not enough memory"},
    {-6, "Could not read Chunk"},
    {-7, "Chunk buffer too small"},
    {-8, "Invalid Chunk"},
    {-9, "Invalid function argument"},
    {-1000, "No modem object"},
    {-1001, "Error connecting modem"},
    {-1003, "Modem connection lost"},
    {-1004, "Error receiving modem data"},
    {-1005, "Error sending modem data"},
    {-1006, "Serial device not ready"},
    {-1007, "Modem Error"},
    {-1008, "wrong GSM PIN number given"},
    {-1009, "special PIN number required"},
    {-1010, "cannot setup GSM modem"},
    {-2000, "Error opening Pipe"},
    {-2001, "PIPE not connected -DosPeekNPipe-"},
    {-2002, "Pipe server stopped"},
    {-2003, "Pipe Error"},
    {-3001, "Unknown TCP port"},
    {-3002, "Error connecting TCP/IP"},
    {-3003, "Error starting TCP server"},
    {-3004, "TCP connection lost"},
    {-3005, "Error receiving TCP data"},
    {-3006, "Error sending TCP data"},
    {-3007, "Error Accepting TCP socket"},
    {-3011, "Unknown UDP port"},
    {-3012, "Error connecting UDP"},
    {-3013, "Error starting UDP server"},
    {-3014, "UDP connection lost"},
    {-3015, "Error receiving UDP data"},
    {-3016, "Error sending UDP data"},
    {-3017, "Error Accepting UDP socket"},
    {-4001, "End of File"},
    {-4002, "could not open file"},
    {-4003, "file not connected"},
    {-4004, "file error"},
    {-4005, "other file error"},
    {-4006, "read error in following file"},
};

namespace {

// The calling thread's result on d, made on its first use.
KxcvResult& own_result(KxcvDev* d) {
    // The returned reference stays usable after the lock is released because std::map does not
    // move its nodes when others are inserted; only the clear in kxcv_DevInit or kxcv_DevFree
    // removes them.
    const std::lock_guard<std::mutex> lock(d->results_lock);
    // operator[] default-constructs a KxcvResult (code 0, empty text) for a thread seen for the
    // first time.
    return d->results[std::this_thread::get_id()];
}

// The calling thread's result on d; null when it has none yet.
const KxcvResult* find_result(const KxcvDev* d) {
    const std::lock_guard<std::mutex> lock(d->results_lock);
    // find does not insert, so the getters can work on a const device and leave the map as it was.
    const auto it = d->results.find(std::this_thread::get_id());
    return it == d->results.end() ? nullptr : &it->second;
}

}  // namespace

void kxcv_DevInit(KxcvDev* d, int kind) {
    d->kind = kind;
    {
        const std::lock_guard<std::mutex> lock(d->results_lock);
        // Entries already in the map are dropped, so every thread starts with no result on this
        // record.
        d->results.clear();
    }
    d->empty_text[0] = 0;
    d->in_hook = d->out_hook = nullptr;
    d->in_ctx = d->out_ctx = nullptr;
    // "Unknown" is also the text cdecl_kxcv_Disconnect puts back.
    std::snprintf(d->peer_name, sizeof d->peer_name, "%s", "Unknown");
    d->pend = static_cast<uint8_t*>(std::malloc(kPendInitial));
    d->pend_count = 0;
    // A failed malloc leaves pend null with capacity 0; kxcv_PendPutFront later grows it with
    // realloc, which accepts a null pointer.
    d->pend_cap = d->pend ? kPendInitial : 0;
    // kxcv_PendPutFront refuses to grow the buffer past the larger of pend_max and kPendMax
    // (0x40000 = 262144 bytes).
    d->pend_max = kPendMax;
    TLWCreateMutex(nullptr, &d->rx_lock);
    TLWCreateMutex(nullptr, &d->tx_lock);
    TLWCreateMutex(nullptr, &d->conn_lock);
}

void kxcv_DevFree(KxcvDev* d) {
    // Only non-null handles are closed, so a record whose mutex creation failed can still be
    // freed.
    if (d->rx_lock) TLWCloseMutex(&d->rx_lock);
    if (d->tx_lock) TLWCloseMutex(&d->tx_lock);
    if (d->conn_lock) TLWCloseMutex(&d->conn_lock);
    std::free(d->pend);
    d->pend = nullptr;
    d->pend_count = d->pend_cap = 0;
    const std::lock_guard<std::mutex> lock(d->results_lock);
    d->results.clear();
}

void kxcv_SetCodeAndText(KxcvDev* d, int code, const char* text) {
    if (!text) text = "";
    KxcvResult& r = own_result(d);
    r.code = text[0] ? code : 0;
    // Formatting through "%s" copies the text as it is, so a % sign inside it is not read as a
    // format directive.
    std::snprintf(r.error_text, sizeof r.error_text, "%s", text);
}

void kxcv_SetError(KxcvDev* d, int code) {
    KxcvResult& r = own_result(d);
    r.code = code;
    // A code missing from the table changes only the code and keeps the earlier text:
    // kxcv_SetError(d, -7777) after a cleared result gives code -7777 with an empty text.
    for (const ErrorEntry& e : condev_error_table) {
        if (e.code == code) {
            std::snprintf(r.error_text, sizeof r.error_text, "%s", e.text);
            return;
        }
    }
}

void kxcv_SetErrorText(KxcvDev* d, const char* text) {
    if (!text || !text[0]) {
        kxcv_SetCodeAndText(d, 0, "");
        return;
    }
    int code = -1;
    for (const ErrorEntry& e : condev_error_table) {
        // Every entry is tested and the last prefix match wins, case-sensitively: "Timeout!"
        // matches only {-1, "Timeout"} and gets -1, and "Modem Error: no reply" gets -1007.
        if (std::strncmp(text, e.text, std::strlen(e.text)) == 0) code = e.code;
    }
    kxcv_SetCodeAndText(d, code, text);
}

void kxcv_SetErrorTextF(KxcvDev* d, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // A formatted text longer than 1023 characters is cut here, before the prefix matching.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kxcv_SetErrorText(d, buf);
}

void kxcv_ClearResult(KxcvDev* d) { kxcv_SetCodeAndText(d, 0, ""); }
int kxcv_GetKind(const KxcvDev* d) { return d->kind; }
int kxcv_GetResultCode(const KxcvDev* d) {
    const KxcvResult* r = find_result(d);
    // A thread that has never called this device reads 0.
    return r ? r->code : 0;
}
const char* kxcv_GetErrorText(const KxcvDev* d) {
    const KxcvResult* r = find_result(d);
    // empty_text belongs to the record, so the returned pointer stays valid for as long as the
    // device does.
    return r ? r->error_text : d->empty_text;
}
const char* kxcv_GetPeerName(const KxcvDev* d) { return d->peer_name; }
void kxcv_SetPeerName(KxcvDev* d, const char* name) {
    std::snprintf(d->peer_name, sizeof d->peer_name, "%s", name ? name : "");
}

// TLW calls return 0 on success; lock and try-lock turn that into 1 for taken, and unlock keeps 0
// for success and gives -1 otherwise.
static int lock_mutex(TLWHandle* h) { return TLWLockMutex(h) == 0 ? 1 : 0; }
static int try_lock(TLWHandle* h) { return TLWTryLockMutex(h) == 0 ? 1 : 0; }
static int unlock(TLWHandle* h) { return TLWUnlockMutex(h) == 0 ? 0 : -1; }

int kxcv_LockRx(KxcvDev* d) { return lock_mutex(d->rx_lock); }
int kxcv_TryLockRx(KxcvDev* d) { return try_lock(d->rx_lock); }
int kxcv_UnlockRx(KxcvDev* d) { return unlock(d->rx_lock); }
int kxcv_LockTx(KxcvDev* d) { return lock_mutex(d->tx_lock); }
int kxcv_TryLockTx(KxcvDev* d) { return try_lock(d->tx_lock); }
int kxcv_UnlockTx(KxcvDev* d) { return unlock(d->tx_lock); }
int kxcv_LockConn(KxcvDev* d) { return lock_mutex(d->conn_lock); }
int kxcv_UnlockConn(KxcvDev* d) { return unlock(d->conn_lock); }

int kxcv_EventCreate(TLWHandle** ev) {
    if (TLWCreateEvent(nullptr, ev) != 0) {
        *ev = nullptr;
        return -1;
    }
    return 0;
}
int kxcv_EventSet(TLWHandle* ev) { return TLWSetEvent(ev) == 0 ? 0 : -1; }
// Any nonzero TLW result, a time-out included, reports 0.
int kxcv_EventWait(TLWHandle* ev, uint32_t ms) { return TLWWaitEventReset(ev, ms) == 0 ? 1 : 0; }
int kxcv_EventClose(TLWHandle** ev) {
    int rc = TLWCloseEvent(ev) == 0 ? 0 : -1;
    *ev = nullptr;
    return rc;
}

uint32_t kxcv_Tick() { return TLWGetTickMs(); }
uint32_t kxcv_Elapsed(uint32_t start_tick) { return TLWGetElapsedMs(start_tick); }
int kxcv_Sleep(uint32_t ms) {
    TLWSleep(ms);
    return 0;
}

int kxcv_PendTake(KxcvDev* d, uint8_t* dst, int n) {
    // k is the smaller of pend_count and n: with 10 bytes pending and n = 4, 4 are copied and 6
    // remain.
    int k = d->pend_count < n ? d->pend_count : n;
    if (k <= 0) return 0;
    std::memcpy(dst, d->pend, static_cast<size_t>(k));
    d->pend_count -= k;
    // memmove handles the overlapping ranges and keeps the unread bytes at pend[0], where
    // kxcv_PendPutFront and the next take expect them.
    if (d->pend_count > 0) std::memmove(d->pend, d->pend + k, static_cast<size_t>(d->pend_count));
    return k;
}

// Only the count is reset; the buffer and its capacity are kept for reuse.
void kxcv_PendClear(KxcvDev* d) { d->pend_count = 0; }

}  // namespace condev
