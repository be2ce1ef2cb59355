// IPv4 socket utilities beneath the socket device: a socket record pairing a
// descriptor with its host, port, type and peer address; creation of the
// client and server sockets of each kind (including both sides of the UDP
// registration handshake); waits; peek, receive and send; address texts;
// socket options and multicast membership.
//
// Results are 0 or a negated system error unless stated. The address-text
// functions return a per-thread buffer that the next call in the same thread
// overwrites; the address cache of SockSendToText is shared and locked.
//
// Server sockets bind every interface when their host is empty; a host
// (name or dotted address, e.g. "127.0.0.1") binds that interface only.
#pragma once

#include <sys/socket.h>
#include <cstdint>

namespace condev {

enum : int { SOCK_REC_STREAM = 1, SOCK_REC_DGRAM = 2 };

struct SockRec {
    char host[128];  // empty = any address
    int type;        // SOCK_REC_STREAM / SOCK_REC_DGRAM
    int bind_any;    // 1: a client datagram socket is bound to any address first
    int port;
    int fd;  // -1 when none
    sockaddr_storage peer;
};

// Name resolution ----------------------------------------------------------
// Resolves host:port for a socket of the type (passive: for binding; host
// empty: any address) into *out: 0, or -1.
using SockResolver = int (*)(const char* host, int port, int type, int passive, sockaddr_storage* out);
// Replaces the system's resolver (getaddrinfo) for every later resolution,
// e.g. to let a name fail and later resolve in a test; null restores it.
void SockSetResolver(SockResolver resolver);

// Creation ---------------------------------------------------------------
int SockResolve(SockRec* r, int passive);  // 0 / -1
int SockBindAny(SockRec* r);               // 0 / -1
int DatagramSocket(SockRec* r);            // descriptor or -1
int StreamSocket(SockRec* r);              // descriptor or -1
// Datagram socket bound to host:*port; port 0 gets the system's choice,
// written back to *port. Null on failure.
SockRec* SockBoundDatagram(const char* host, int* port, int* code);
SockRec* SockDatagramServer(const char* host, int port, int bind_any, int* code);
// Client side of the registration handshake; the record is returned even on
// failure (code nonzero).
SockRec* SockUdpRegister(const char* host, int port, int bind_any, int* code, int timeout_ms);
// Listening TCP socket; backlog < 1 means 4096. Returned even on failure.
SockRec* SockTcpListen(const char* host, int port, int bind_any, int* code, int backlog);
// Blocking TCP connect. Returned even on failure.
SockRec* SockTcpConnect(const char* host, int port, int bind_any, int* code);
// Next client of a listening record (stream), or the server side of the
// registration (datagram). Null with a positive errno in *code on failure.
SockRec* AcceptSocket(SockRec* l, int* code);
void SockFree(SockRec* r);

// Waiting and traffic ----------------------------------------------------
int SockWaitReadable(SockRec* r, int ms);  // 1 / 0 time-out or signal / -1
int SockWaitWritable(int fd, int ms);
void SockSetNonBlocking(SockRec* r);
int SockPeekCount(SockRec* r);  // 0 not readable, -10 error/hang-up, else count
int SockDiscard(SockRec* r);
// Consumes leading empty datagrams into *count; length of the next datagram,
// 0 when none waits, -10 on error.
int SockCountEmptyDatagrams(SockRec* r, int* count);
int SockRecvFrom(SockRec* r, void* buf, int size);
int SockPeekFrom(SockRec* r, void* buf, int size);
int SockSend(SockRec* r, const void* data, int len);
int SockSendToText(SockRec* r, const char* host, int port, int len, const void* data);

// Address texts and numbers ----------------------------------------------
const char* GetDottedAddress(SockRec* r);      // local address
const char* GetPeerDottedAddress(SockRec* r);  // peer address
int GetPortNumber(SockRec* r);                 // peer port, -1 absent
int GetLocalPortNumber(SockRec* r);            // local port, 0 on failure
uint32_t GetIPAddressSA(SockRec* r);           // local IPv4, network order
int GetSockMaxMessageSize(SockRec* r);

// Options (absent record: -1) --------------------------------------------
int SockGetRecvBuf(SockRec* r);
int SockSetRecvBuf(SockRec* r, int size);
int SockGetSendBuf(SockRec* r);
int SockSetSendBuf(SockRec* r, int size);
void SockSetNoDelay(SockRec* r, int on);
void SockSetBroadcast(SockRec* r, int on);
int SockSetKeepalive(SockRec* r, int value);
// -2 when idle or interval <= 1000 ms; else on/off, idle and interval in
// whole seconds (rounded up) and 10 probes.
int SockSetKeepaliveVals(SockRec* r, int on, int idle_ms, int interval_ms);

// Multicast --------------------------------------------------------------
int SetSockJoinMulticastGroup(SockRec* r, const char* group, const char* iface, int join);
int SetSockMulticastIF(SockRec* r, const char* iface);
int SetSockMulticastTTL(SockRec* r, uint8_t ttl);
int SetSockMulticastLoop(SockRec* r, int on);
int IsMulticastAddress(const char* text);

// Number of name resolutions SockSendToText has made (for diagnostics).
uint64_t SockSendToTextResolveCount();

}  // namespace condev
