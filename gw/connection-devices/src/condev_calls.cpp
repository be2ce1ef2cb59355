// Device call layer: creation by kind, dispatch to the socket device or the
// serial/modem device, result clearing and the traffic hooks.
#include "condev_internal.h"

namespace condev {

namespace {

// Routes each cdecl_kxcv_ call to the socket device or the serial device by the kind stored in the
// base record, converting the base pointer with static_cast, which compiles only because SockDev
// and SerialDev derive from KxcvDev. Every dispatched call first clears the calling thread's
// result through call_kind, so a failure left by an earlier call is gone before the new one runs.
// A null device returns -1, "" or null without touching any result. The serial connect, server
// start and accept run under an RxTxLock, and successful receives and sends are reported to the
// device's input and output hooks.
SockDev* sock(KxcvDev* d) { return static_cast<SockDev*>(d); }
SerialDev* ser(KxcvDev* d) { return static_cast<SerialDev*>(d); }

// Clears the result and tells which kind serves the call (-1 none).
int call_kind(KxcvDev* d) {
    // Null returns before any result is touched; a pipe or other kind still has its result cleared
    // and then reaches the default cases.
    if (!d) return -1;
    kxcv_ClearResult(d);
    return d->kind;
}

template <typename SockFn, typename SerFn>
int dispatch_call(KxcvDev* d, SockFn sock_fn, SerFn ser_fn) {
    switch (call_kind(d)) {
        case KXCV_KIND_SOCKET: return sock_fn(sock(d));
        case KXCV_KIND_SERIAL: return ser_fn(ser(d));
        // A kind with no device returns -1 without setting a code, so GetLastError afterwards
        // reads 0.
        default: return -1;
    }
}

}  // namespace

KxcvDev* cdecl_kxcv_Create(int kind) {
    if (kind == KXCV_KIND_SOCKET) return kxcv_SockDevInit();
    if (kind == KXCV_KIND_SERIAL) return kxcv_SerialDevInit();
    // Pipe (3) and other (4) kinds create nothing.
    return nullptr;
}

int cdecl_kxcv_Free(KxcvDev* d) {
    if (!d) return -1;
    if (d->kind == KXCV_KIND_SOCKET)
        kxcv_SockDevFree(sock(d));
    else if (d->kind == KXCV_KIND_SERIAL)
        kxcv_SerialDevFree(ser(d));
    else
        return -1;
    return 0;
}

// Nothing needs setting up at library level, so this always returns 0.
int cdecl_kxcv_LibInit() { return 0; }

int cdecl_kxcv_SetIntProperty(KxcvDev* d, int id, int value) {
    return dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockSetIntProp(s, id, value); },
        [&](SerialDev* s) { return kxcv_SerialSetIntProp(s, id, value); });
}

int cdecl_kxcv_GetIntProperty(KxcvDev* d, int id) {
    return dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockGetIntProp(s, id); },
        [&](SerialDev* s) { return kxcv_SerialGetIntProp(s, id); });
}

int cdecl_kxcv_SetStrProperty(KxcvDev* d, int id, const char* text) {
    return dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockSetStrProp(s, id, text); },
        [&](SerialDev* s) { return kxcv_SerialSetStrProp(s, id, text); });
}

const char* cdecl_kxcv_GetStrProperty(KxcvDev* d, int id) {
    switch (call_kind(d)) {
        case KXCV_KIND_SOCKET: return kxcv_SockGetStrProp(sock(d), id);
        case KXCV_KIND_SERIAL: return kxcv_SerialGetStrProp(ser(d), id);
        default: return "";
    }
}

int cdecl_kxcv_Connect(KxcvDev* d, const char* address) {
    return dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockConnect(s, address); },
        [&](SerialDev* s) {
            RxTxLock lock(s);
            return kxcv_ModemConnect(s, address);
        });
}

int cdecl_kxcv_Disconnect(KxcvDev* d) {
    // The peer name is reset before the dispatch, so it reads "Unknown" even when the disconnect
    // fails.
    if (d) kxcv_SetPeerName(d, "Unknown");
    return dispatch_call(d, kxcv_SockDisconnect, kxcv_SerialDisconnect);
}

int cdecl_kxcv_StartServer(KxcvDev* d) {
    return dispatch_call(d, kxcv_SockStartServer, [](SerialDev* s) {
        RxTxLock lock(s);
        return kxcv_ModemStartServer(s);
    });
}

int cdecl_kxcv_StopServer(KxcvDev* d) { return dispatch_call(d, kxcv_SockStopServer, kxcv_SerialStopServer); }

KxcvDev* cdecl_kxcv_Accept(KxcvDev* d) {
    switch (call_kind(d)) {
        case KXCV_KIND_SOCKET: return kxcv_SockAccept(sock(d));
        case KXCV_KIND_SERIAL: {
            RxTxLock lock(d);
            // On a serial line, accept answers the call on the device it was given and hands back
            // that same record, not a second device.
            return kxcv_ModemAccept(ser(d)) == 0 ? d : nullptr;
        }
        default: return nullptr;
    }
}

int cdecl_kxcv_Receive(KxcvDev* d, void* buf, int count) {
    int rc = dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockReceive(s, buf, count); },
        [&](SerialDev* s) { return kxcv_SerialReceive(s, buf, count); });
    // Only a positive count reaches the input hook, as rc bytes of buf; a time-out (0) or a
    // failure reports nothing.
    if (rc > 0 && d->in_hook) d->in_hook(d->in_ctx, rc, buf);
    return rc;
}

int kxcv_DevSend(KxcvDev* d, const void* data, int count) {
    int rc = dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockSend(s, data, count); },
        [&](SerialDev* s) { return kxcv_SerialSend(s, data, count); });
    // The output hook is given count, the requested length, not rc: a send that returns 3 of 10
    // bytes reports all 10 bytes.
    if (rc > 0 && d->out_hook) d->out_hook(d->out_ctx, count, data);
    return rc;
}

int cdecl_kxcv_Send(KxcvDev* d, const void* data, int count) { return kxcv_DevSend(d, data, count); }

int cdecl_kxcv_WaitForData(KxcvDev* d) {
    // A serial device has no wait, so the call clears the result and returns -1.
    return dispatch_call(d, kxcv_SockWaitForData, [](SerialDev*) { return -1; });
}

int cdecl_kxcv_GetBytesAvailable(KxcvDev* d) {
    return dispatch_call(d, kxcv_SockBytesAvailable, kxcv_SerialBytesAvailable);
}

int cdecl_kxcv_FlushInput(KxcvDev* d) { return dispatch_call(d, kxcv_SockFlushInput, kxcv_SerialFlushInput); }

int cdecl_kxcv_IsConnected(KxcvDev* d) { return dispatch_call(d, kxcv_SockIsConnected, kxcv_SerialIsConnected); }

int cdecl_kxcv_SetSockKeepaliveVals(KxcvDev* d, int on, int idle_ms, int interval_ms) {
    return dispatch_call(
        d, [&](SockDev* s) { return kxcv_SockSetKeepalive(s, on, idle_ms, interval_ms); },
        [](SerialDev*) { return -1; });
}

// Null gives -1; a thread with no result on the device reads 0.
int cdecl_kxcv_GetLastError(KxcvDev* d) { return d ? kxcv_GetResultCode(d) : -1; }

const char* cdecl_kxcv_GetLastErrorText(KxcvDev* d) { return d ? kxcv_GetErrorText(d) : ""; }

}  // namespace condev
