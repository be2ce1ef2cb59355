// Device records and operations of the socket device and the serial/modem
// device, shared by the call layer and the tests.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connection_devices/condev_device.h"
#include "connection_devices/condev_serial_port.h"
#include "connection_devices/condev_sockutil.h"

namespace condev {

struct TlsSession;

// HTTP chunked transfer coding of a socket device (properties 152..158).
struct ChunkState {
    int dec = 0;     // 152: decode on receive; ends by itself at the last chunk
    int enc = 0;     // 153: encode on send; ends with a send of 0 bytes
    int fixed = 0;   // 154: chunk size of the encoder, 0 = one chunk per send
    int size = 0;    // 155: size of the chunk being decoded
    int open = 0;    // 156: bytes still open in the chunk being encoded
    int remain = 0;  // 157: bytes still to come of the chunk being decoded
    int crlf = 0;    // CR LF expected before the next chunk header
    int pad = 0;     // 158: byte that fills the open chunk at the end
};

// All-or-nothing receive of exactly n bytes: n, 0 at the time-out (bytes in
// hand kept in the pending buffer), below 0 on failure with the text set.
using ChunkPlainRecv = std::function<int(uint8_t* b, int n)>;
// Write of n bytes: n, 0 when not writable in time, below 0 on failure.
using ChunkPlainSend = std::function<int(const uint8_t* data, int n)>;

// Receive of n body bytes with decoding on (caller holds the receive lock):
// n, fewer at the last chunk (decoding then off), 0 at a time-out (the bytes
// taken and the decoder state are put back, so the next call resumes), -1 or
// the plain receive's failure.
int kxcv_ChunkReceive(KxcvDev* d, ChunkState* s, uint8_t* b, int n, const ChunkPlainRecv& plain);
// Send of n body bytes with encoding on (caller holds the send lock); a send
// of 0 bytes closes the body.
int kxcv_ChunkSend(KxcvDev* d, ChunkState* s, const uint8_t* data, int n, const ChunkPlainSend& plain);
// Bytes available as the decoder lets a caller ask for them.
int kxcv_ChunkAvailable(const ChunkState* s, int avail);
// Puts k bytes back in front of the pending input; -1 when they do not fit.
int kxcv_PendPutFront(KxcvDev* d, const uint8_t* data, int k);

// Socket device (kind 2).
struct SockDev : KxcvDev {
    int port = 0;
    char host[255] = {};
    int recv_wait = 1000;
    int send_timeout = 100;
    int connect_timeout = 5000;
    int idle_timeout = 60000;
    int mode = 1;
    uint32_t last_recv = 0;
    int keepalive_interval = 30000;
    uint32_t last_send = 0;
    int empty_count = 0;
    uint32_t window_start = 0;
    int empty_limit = 10;
    int empty_window = 1000;
    int backlog = -1;
    int peer_reads = 0;
    std::map<std::string, SockDev*> peers;
    TLWHandle* peer_event = nullptr;
    SockDev* server = nullptr;
    char addr_text[256] = {};
    int nodelay = 1;
    int broadcast = 0;
    int send_retries = 0;
    int retry_pause = 0;
    char mcast_group[32] = {};
    char mcast_if[32] = {};
    uint8_t mcast_ttl = 1;
    uint8_t mcast_loop = 1;
    int listening = 0;
    int keepalive = 0;
    int tls_requested = 0;
    int tls_enabled = 0;
    int tls_flags = 0;        // bit 0: skip the server certificate check; bit 1: second flag
    std::string tls_ca_file;  // empty: the system's CA store
    SockRec* sock = nullptr;
    TlsSession* tls = nullptr;
    ChunkState chunk;
    // UDP/TLW (modes 8, 9, 10).
    int tlw_id = 0;  // mode 8: the last id given; modes 9, 10: the connection's id
    int tlw_terminated = 0;
    int tlw_send_seq = 0;  // last sequence number sent
    int tlw_recv_seq = 0;  // last sequence number accepted
    // Servers of modes 4 and 8: every peer still sharing the socket, those
    // in the peer table and those a new connection request replaced.
    std::set<SockDev*> attached;
    // Clients of modes 5 and 10 of a unicast server: datagrams are taken only
    // from this address (the server's address and port).
    int source_check = 0;
    sockaddr_storage source{};
    std::vector<uint8_t> dgram;  // one datagram as read (receive lock)
};

SockDev* kxcv_SockDevInit();
void kxcv_SockDevFree(SockDev* d);
int kxcv_SockSetIntProp(SockDev* d, int id, int value);
int kxcv_SockGetIntProp(SockDev* d, int id);
int kxcv_SockSetStrProp(SockDev* d, int id, const char* text);
const char* kxcv_SockGetStrProp(SockDev* d, int id);
int kxcv_SockConnect(SockDev* d, const char* address);
int kxcv_SockDisconnect(SockDev* d);
int kxcv_SockStartServer(SockDev* d);
int kxcv_SockStopServer(SockDev* d);
SockDev* kxcv_SockAccept(SockDev* d);
int kxcv_SockReceive(SockDev* d, void* buf, int n);
int kxcv_SockSend(SockDev* d, const void* data, int n);
int kxcv_SockBytesAvailable(SockDev* d);
int kxcv_SockWaitForData(SockDev* d);
int kxcv_SockFlushInput(SockDev* d);
int kxcv_SockIsConnected(SockDev* d);
int kxcv_SockSetKeepalive(SockDev* d, int on, int idle_ms, int interval_ms);
// Descriptor of the device's socket, -1 when it has none.
int kxcv_SockDescriptor(const SockDev* d);
// Shared by the socket device and its UDP protocols (caller holds the send
// lock): a write on the socket as TCP does; a datagram to the address text.
int kxcv_SockSendStream(SockDev* d, const void* data, int n);
int kxcv_SockSendToAddressText(SockDev* d, const void* data, int n);
// The properties an accepted device or a peer takes over from its server.
void kxcv_SockCopyProperties(SockDev* to, const SockDev* from);

// UDP datagram protocols of socket modes 2, 4, 5, 6, 8, 9 and 10
// (condev_udp.cpp): the registration of mode 2, NULL frames as liveness and
// end signals (modes 2, 4-6), UDP/TLW with ids and sequences (modes 8-10).
bool kxcv_UdpIsProtocolMode(int mode);
bool kxcv_UdpIsPeerMode(int mode);  // 6 and 9: peers sharing their server's socket
// Client socket of mode 2, 5 or 10 to host:port, made aside; null with the
// code set (mode 10: also the text, *text_set true). On success the device's
// protocol state is reset (caller holds the connection lock, not the others).
SockRec* kxcv_UdpClientOpen(SockDev* d, int port, int* code, bool* text_set);
// Receive of modes 2, 4, 5, 8 and 10 (caller holds the receive lock, the
// socket is there, n > 0).
int kxcv_UdpReceiveLocked(SockDev* d, uint8_t* b, int n);
// Receive of the peers (modes 6 and 9): takes the receive lock itself and
// waits on the peer's event without it.
int kxcv_UdpPeerReceive(SockDev* d, uint8_t* b, int n);
// Send of modes 2, 5, 6, 9 and 10 (caller holds the send lock).
int kxcv_UdpSend(SockDev* d, const void* data, int n);
// Bytes available of modes 2, 5, 6, 9 and 10 (caller holds the receive lock).
int kxcv_UdpBytesAvailable(SockDev* d);
// End signals of a client or peer (caller holds all three locks).
void kxcv_UdpSendEndSignals(SockDev* d);
// A peer leaves its server: out of the server's table, its socket and server
// references cleared, the pending input emptied and a waiting receive woken.
// The caller holds none of the peer's locks.
void kxcv_UdpPeerLeave(SockDev* d);
// Detaches every peer of a mode-4 or mode-8 server and empties its table.
void kxcv_UdpDetachPeers(SockDev* server);
// Before a device is freed: a peer leaves its server, a server detaches its
// peers. Neither may be in use by its own calls any more; the other side's
// calls in other threads are waited out.
void kxcv_UdpUnlink(SockDev* d);
// Accept of the datagram servers of modes 4 and 8.
SockDev* kxcv_UdpAccept(SockDev* d);

// TLS client over a connected TCP socket (OpenSSL). Read, write and pending
// may run in a receiving and a sending thread at once; close only while
// neither is under way.
// Handshake within timeout_ms; on failure null and a reason in err. Unless
// no_verify, the certificate must name host (an empty host is refused).
TlsSession* tls_client_start(int fd, const char* host, const char* ca_file, int no_verify, int timeout_ms, char* err,
                             int errlen);
// > 0 bytes, 0 nothing now, -1 closed or failed.
int tls_read(TlsSession* s, void* buf, int n);
// n, or -1 when the record could not be written within timeout_ms.
int tls_write(TlsSession* s, const void* data, int n, int timeout_ms);
int tls_pending(TlsSession* s);
void tls_close(TlsSession* s);

// Serial line or modem device (kind 0).
struct SerialDev : KxcvDev {
    char device_name[128] = "com1";
    char dial_prefix[128] = "atd";
    char framing[4] = "8N1";
    char init1[128] = {};
    char init2[128] = {};
    char pin[32] = {};
    char pin_status[32] = {};
    int baud = 9600;
    int line_mode = 1;
    char dialled[128] = {};
    int recv_wait = 50;
    int send_timeout = 1000;  // longest write; the connection object's default
    int connect_timeout = 15000;
    int dtr = 1;
    int rts = 1;
    int no_carrier_watch = 0;
    int conn_lost = 0;
    int wait_reset = 3000;
    int wait_command = 0;
    int handshake = -1;
    int modem_init = 0;
    char connect_msg[128] = {};
    MdmPort* port = nullptr;
};

SerialDev* kxcv_SerialDevInit();
void kxcv_SerialDevFree(SerialDev* d);
int kxcv_SerialSetIntProp(SerialDev* d, int id, int value);
int kxcv_SerialGetIntProp(SerialDev* d, int id);
int kxcv_SerialSetStrProp(SerialDev* d, int id, const char* text);
const char* kxcv_SerialGetStrProp(SerialDev* d, int id);
int kxcv_SerialReceive(SerialDev* d, void* buf, int n);
int kxcv_SerialSend(SerialDev* d, const void* data, int n);
int kxcv_SerialDisconnect(SerialDev* d);
int kxcv_SerialStopServer(SerialDev* d);
int kxcv_SerialBytesAvailable(SerialDev* d);
int kxcv_SerialFlushInput(SerialDev* d);
int kxcv_SerialIsConnected(SerialDev* d);
// Opens a plain line (caller holds both locks).
int kxcv_SerialOpenPlain(SerialDev* d);
// Hang-up of a plain line / a modem (caller holds both locks).
void kxcv_SerialHangup(SerialDev* d);
// Plain-line accept: waits for DSR (caller holds both locks).
int kxcv_SerialAcceptPlain(SerialDev* d);
// Line preparation for answering (Part of auto-answer; caller holds locks).
int kxcv_SerialPrepareAnswer(SerialDev* d);
// Path of the character device for a device name: "\\.\COMk" and "comk"
// name /dev/ttyS<k-1>; every other name is a path as it stands.
std::string kxcv_SerialDevicePath(const char* name);

// (Re)opens the port with the device's name, speed and framing; on failure
// code -1001 with "<what>. Error code <n>" and the open code.
int kxcv_SerialOpenPort(SerialDev* d, const char* what);
void kxcv_SerialClosePort(SerialDev* d);

// Holds a device's receive and send locks for a scope, in that order.
class RxTxLock {
public:
    explicit RxTxLock(KxcvDev* d) : d_(d) {
        kxcv_LockRx(d_);
        kxcv_LockTx(d_);
    }
    ~RxTxLock() {
        kxcv_UnlockTx(d_);
        kxcv_UnlockRx(d_);
    }
    RxTxLock(const RxTxLock&) = delete;
    RxTxLock& operator=(const RxTxLock&) = delete;

private:
    KxcvDev* d_;
};

// Modem paths (line mode 2) and the line-mode dispatch of the serial device.
int kxcv_ModemConnect(SerialDev* d, const char* number);
int kxcv_ModemStartServer(SerialDev* d);
int kxcv_ModemAccept(SerialDev* d);
void kxcv_ModemHangup(SerialDev* d);

}  // namespace condev
