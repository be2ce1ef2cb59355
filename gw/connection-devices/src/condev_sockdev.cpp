// Socket device: TCP client and server (optionally a TLS client), UDP
// multicast/broadcast receiver and sender.
//
// A server binds every interface unless the device's host (property 123,
// e.g. "127.0.0.1") names the interface to bind.
//
// TLS: mode 11 (address suffix "T") or property 162 makes a TCP client
// connect negotiate TLS before any byte is sent: the server certificate is
// verified against the system's CA store, or the CA file of text property
// 161, and must match the connect host; property 163 skips the check.
//
// HTTP chunked coding (properties 152..158) works on top of the plain TCP
// receive and send (condev_chunked.cpp).
//
// The UDP protocols of modes 2, 4, 5, 6, 8, 9 and 10 are in condev_udp.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "condev_internal.h"

namespace condev {

namespace {

// Mode 1 is plain TCP and mode 11 is TCP with TLS; every other mode is a datagram mode.
bool is_tcp_mode(int mode) { return mode == 1 || mode == 11; }

// The TLS session was started on the socket's descriptor, so it is closed before the socket is
// freed. Nulling both pointers keeps a second call from closing them again.
void close_socket(SockDev* d) {
    if (d->tls) {
        tls_close(d->tls);
        d->tls = nullptr;
    }
    if (d->sock) {
        SockFree(d->sock);
        d->sock = nullptr;
    }
}

// Closes the socket and empties the pending input once no receive or send is
// under way (the caller holds the connection lock).
void close_between_traffic(SockDev* d) {
    RxTxLock lock(d);
    close_socket(d);
    kxcv_PendClear(d);
}

// Stores k bytes into the empty pending buffer, doubling its capacity as
// needed (TCP receive).
void pend_store_stream(SockDev* d, const uint8_t* data, int k) {
    // Example: pend_cap 0 and k 5000 start cap at 1 and double it to 8192, never past 0x3FFFFFFF,
    // and pend_max is raised to match. On a failed realloc the bytes beyond the old capacity are
    // dropped and counted in a message. The copy always starts at offset 0, so the buffer must
    // already be empty, as kxcv_PendTake leaves it.
    if (d->pend_cap < k) {
        long cap = d->pend_cap > 0 ? d->pend_cap : 1;
        while (cap < k && cap < 0x3FFFFFFF) cap *= 2;
        if (cap > 0x3FFFFFFF) cap = 0x3FFFFFFF;
        auto* nb = static_cast<uint8_t*>(std::realloc(d->pend, static_cast<size_t>(cap)));
        if (nb) {
            d->pend = nb;
            d->pend_cap = static_cast<int>(cap);
            if (d->pend_max < d->pend_cap) d->pend_max = d->pend_cap;
        } else {
            std::printf("CONDEV: Buffering, lost: %d\n", k - d->pend_cap);
            k = d->pend_cap;
        }
    }
    std::memcpy(d->pend, data, static_cast<size_t>(k));
    d->pend_count = k;
}

void apply_multicast_settings(const SockDev* d, SockRec* s) {
    // The TTL and loop settings are applied only when host is a multicast address, and the
    // interface only when one is named.
    if (!IsMulticastAddress(d->host)) return;
    SetSockMulticastTTL(s, d->mcast_ttl);
    SetSockMulticastLoop(s, d->mcast_loop);
    if (d->mcast_if[0]) SetSockMulticastIF(s, d->mcast_if);
}

bool is_peer_port(long port) { return port >= 1 && port <= 65535; }

// Splits "host:port" into host (cut to size) and port; -1 without a colon or
// when the port is not a number in 1..65535 (the resolver would keep only
// its low 16 bits and reach another port).
int split_host_port(const char* text, char* host, size_t size, int* port) {
    const char* colon = std::strchr(text, ':');
    size_t len = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (len >= size) len = size - 1;
    std::memcpy(host, text, len);
    host[len] = 0;
    if (!colon) return -1;
    char* end = nullptr;
    // errno is reset so that ERANGE from this strtol can be told apart from an older error.
    errno = 0;
    long value = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || errno == ERANGE || !is_peer_port(value)) return -1;
    *port = static_cast<int>(value);
    return 0;
}

// Moves whatever TLS has decrypted into the pending buffer, without waiting.
void pull_tls(SockDev* d) {
    // Decrypted bytes are pulled into the pending buffer, which doubles from kPendInitial up to
    // pend_max. The pull stops when the buffer cannot grow, realloc fails, or tls_read returns
    // nothing.
    while (d->tls) {
        if (d->pend_count >= d->pend_cap) {
            int cap = d->pend_cap > 0 ? d->pend_cap * 2 : kPendInitial;
            if (cap > d->pend_max) break;
            auto* nb = static_cast<uint8_t*>(std::realloc(d->pend, static_cast<size_t>(cap)));
            if (!nb) break;
            d->pend = nb;
            d->pend_cap = cap;
        }
        int got = tls_read(d->tls, d->pend + d->pend_count, d->pend_cap - d->pend_count);
        if (got <= 0) break;
        d->pend_count += got;
    }
}

// One non-waiting read of up to n bytes: > 0 bytes, 0 nothing yet, -1 the
// peer closed or the read failed.
int read_some(SockDev* d, uint8_t* buf, int n) {
    if (d->tls) return tls_read(d->tls, buf, n);
    ssize_t got = recv(d->sock->fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    // A would-block or interrupted read counts as "nothing yet". recv returning 0 means the peer
    // closed, and that maps to -1.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

// The stream receive is all-or-nothing, like the serial one. It returns n once the buffer is full.
// On a time-out it returns 0 with any partial bytes kept as pending input, and it returns -1 with
// a text when the connection is lost or a read fails. A negative recv_wait means no wait: only
// bytes already pending count.
int receive_stream(SockDev* d, uint8_t* b, int n) {
    int k = kxcv_PendTake(d, b, n);
    if (k == n) return n;
    int w = d->recv_wait;
    if (w < 0) {
        pend_store_stream(d, b, k);
        kxcv_SetErrorText(d, "TCP/UDP input timeout");
        return 0;
    }
    do {
        uint32_t t0 = kxcv_Tick();
        // Bytes that TLS has already decrypted do not show up on the socket, so they count as
        // readable without any wait.
        int r = (d->tls && tls_pending(d->tls) > 0) ? 1 : SockWaitReadable(d->sock, w);
        if (r < 0) {
            kxcv_SetErrorText(d, "TCP/UDP connection lost");
            return -1;
        }
        if (r == 0) break;
        int got = read_some(d, b + k, n - k);
        if (got < 0) {
            kxcv_SetErrorText(d, "Error receiving TCP data");
            return -1;
        }
        k += got;
        if (k == n) return n;
        w -= static_cast<int>(kxcv_Elapsed(t0));
    } while (w >= 0);
    if (k > 0) pend_store_stream(d, b, k);
    kxcv_SetErrorText(d, "TCP/UDP input timeout");
    return 0;
}

// A datagram receive takes one datagram per call and uses no pending buffer. The result is 0 on a
// time-out, -1 when the wait or the receive fails, and otherwise the size; last_recv is stamped on
// success.
int receive_datagram(SockDev* d, uint8_t* b, int n) {
    int r = SockWaitReadable(d->sock, d->recv_wait);
    if (r == 0) {
        kxcv_SetErrorText(d, "UDP Timeout");
        return 0;
    }
    int got = r < 0 ? -1 : SockRecvFrom(d->sock, b, n);
    if (got < 0) {
        kxcv_SetErrorText(d, "UDP connection lost");
        return -1;
    }
    d->last_recv = kxcv_Tick();
    return got;
}

// A peer of a datagram server uses the server's socket and never closes it.
bool is_peer(const SockDev* d) { return d->server || kxcv_UdpIsPeerMode(d->mode); }

bool no_socket(SockDev* d) {
    if (d->sock) return false;
    kxcv_SetError(d, KXCV_ERR_CLOSED);
    return true;
}

// Calls fn with the device's socket (null when there is none) under the send
// lock: every change of the socket holds it, so no connect or disconnect in
// another thread can replace or free the socket during the call.
template <typename Fn>
int with_socket(SockDev* d, Fn fn) {
    kxcv_LockTx(d);
    const int rc = fn(d->sock);
    kxcv_UnlockTx(d);
    return rc;
}

}  // namespace

// The stream send waits up to send_timeout for the socket to become writable. For UDP, or with
// send_retries below 1, a socket that is not writable gives 0 at once. For TCP, each failed wait
// is followed by a pause of retry_pause (at least 1). After send_retries failed waits the data is
// sent anyway: with 3 retries that means three waits and three pauses. A short write counts as -1,
// and success stamps last_send.
int kxcv_SockSendStream(SockDev* d, const void* data, int n) {
    const bool tcp = is_tcp_mode(d->mode);
    int waits = 0;
    for (;;) {
        int w = SockWaitWritable(d->sock->fd, d->send_timeout);
        if (w < 0) {
            kxcv_SetErrorText(d, tcp ? "TCP connection lost" : "UDP connection lost");
            return -1;
        }
        if (w > 0) break;
        if (!tcp || d->send_retries < 1) return 0;
        kxcv_Sleep(static_cast<uint32_t>(d->retry_pause < 1 ? 1 : d->retry_pause));
        if (++waits >= d->send_retries) break;
    }
    int sent = d->tls ? tls_write(d->tls, data, n, d->send_timeout) : SockSend(d->sock, data, n);
    if (sent != n) {
        kxcv_SetErrorText(d, tcp ? "Error sending TCP data" : "Error sending UDP data");
        return -1;
    }
    d->last_send = kxcv_Tick();
    return n;
}

// Mode 7 parses addr_text again on every send, rewriting host. The result is 0 if the socket does
// not become writable within send_timeout; otherwise it is SockSendToText's count, with -1 on
// error.
int kxcv_SockSendToAddressText(SockDev* d, const void* data, int n) {
    int port = 0;
    if (split_host_port(d->addr_text, d->host, sizeof d->host, &port) != 0) {
        kxcv_SetErrorText(d, "Unknown UDP port");
        return -1;
    }
    int w = SockWaitWritable(d->sock->fd, d->send_timeout);
    if (w < 0) {
        kxcv_SetErrorText(d, "UDP connection lost");
        return -1;
    }
    if (w == 0) return 0;
    int sent = SockSendToText(d->sock, d->host, port, n, data);
    if (sent < 0) {
        kxcv_SetErrorText(d, "Error sending UDP data");
        return -1;
    }
    d->last_send = kxcv_Tick();
    return sent;
}

// An accepted connection inherits the listener's settings this way. Host, socket, TLS state,
// broadcast, send retries, retry pause and chunk settings are not among those copied.
void kxcv_SockCopyProperties(SockDev* to, const SockDev* from) {
    to->port = from->port;
    to->recv_wait = from->recv_wait;
    to->send_timeout = from->send_timeout;
    to->connect_timeout = from->connect_timeout;
    to->idle_timeout = from->idle_timeout;
    to->mode = from->mode;
    to->keepalive_interval = from->keepalive_interval;
    to->empty_limit = from->empty_limit;
    to->empty_window = from->empty_window;
    to->backlog = from->backlog;
    to->nodelay = from->nodelay;
    to->peer_reads = from->peer_reads;
    std::memcpy(to->mcast_group, from->mcast_group, sizeof to->mcast_group);
    std::memcpy(to->mcast_if, from->mcast_if, sizeof to->mcast_if);
    to->mcast_ttl = from->mcast_ttl;
    to->mcast_loop = from->mcast_loop;
    to->keepalive = from->keepalive;
}

SockDev* kxcv_SockDevInit() {
    auto* d = new (std::nothrow) SockDev;
    if (!d) return nullptr;
    kxcv_DevInit(d, KXCV_KIND_SOCKET);
    uint32_t now = kxcv_Tick();
    // All three timestamps start at creation, so idle and empty-window checks measure from then
    // until the first traffic.
    d->last_recv = d->last_send = d->window_start = now;
    return d;
}

void kxcv_SockDevFree(SockDev* d) {
    if (!d) return;
    // The UDP links are removed first, then the peer event and the peer list. A device with server
    // set leaves its socket open, because that socket belongs to its server.
    kxcv_UdpUnlink(d);
    if (d->peer_event) kxcv_EventClose(&d->peer_event);
    d->peers.clear();
    // A socket the caller did not close would otherwise outlive its device.
    if (!d->server) close_socket(d);
    kxcv_DevFree(d);
    delete d;
}

// The result is -1 when there is no device or no socket.
int kxcv_SockDescriptor(const SockDev* d) { return (d && d->sock) ? d->sock->fd : -1; }

// Most values are only stored for the next connect or server start. Buffer sizes, nodelay,
// broadcast and keepalive also reach an open socket under the send lock, and setting a buffer size
// without a socket returns -1.
int kxcv_SockSetIntProp(SockDev* d, int id, int v) {
    switch (id) {
        case KXCV_P_PORT: d->port = v; return 0;
        case KXCV_P_RECV_WAIT: d->recv_wait = v; return 0;
        case KXCV_P_CONNECT_TIMEOUT: d->connect_timeout = v; return 0;
        case KXCV_P_SOCK_MODE: d->mode = v; return 0;
        case KXCV_P_IDLE_TIMEOUT: d->idle_timeout = v; return 0;
        case KXCV_P_KEEPALIVE_INTERVAL: d->keepalive_interval = v; return 0;
        case KXCV_P_EMPTY_LIMIT: d->empty_limit = v; return 0;
        case KXCV_P_EMPTY_WINDOW: d->empty_window = v; return 0;
        case KXCV_P_BACKLOG: d->backlog = v; return 0;
        case KXCV_P_RCVBUF: return with_socket(d, [v](SockRec* s) { return s ? SockSetRecvBuf(s, v) : -1; });
        case KXCV_P_SNDBUF: return with_socket(d, [v](SockRec* s) { return s ? SockSetSendBuf(s, v) : -1; });
        case KXCV_P_NODELAY:
            d->nodelay = v;
            return with_socket(d, [d, v](SockRec* s) {
                if (s && is_tcp_mode(d->mode)) SockSetNoDelay(s, v);
                return 0;
            });
        case KXCV_P_BROADCAST:
            d->broadcast = v;
            return with_socket(d, [v](SockRec* s) {
                if (s) SockSetBroadcast(s, v);
                return 0;
            });
        case KXCV_P_PEER_READS: d->peer_reads = v; return 0;
        case KXCV_P_SEND_TIMEOUT: d->send_timeout = v; return 0;
        case KXCV_P_SEND_RETRIES: d->send_retries = v; return 0;
        case KXCV_P_RETRY_PAUSE: d->retry_pause = v; return 0;
        case KXCV_P_TLS_REQUESTED: d->tls_requested = v; return 0;
        case KXCV_P_TLS_ENABLED:
            d->tls_enabled = v;
            // Enabling TLS also sets tls_requested; the getter reports TLS as enabled only while
            // both flags are set.
            if (v) d->tls_requested = 1;
            return 0;
        // Bit 1 of tls_flags is the no-verify flag that connect passes to tls_client_start; bit 2
        // is only stored and reported.
        case KXCV_P_TLS_NO_VERIFY: d->tls_flags = v ? (d->tls_flags | 1) : (d->tls_flags & ~1); return 0;
        case KXCV_P_TLS_FLAG2: d->tls_flags = v ? (d->tls_flags | 2) : (d->tls_flags & ~2); return 0;
        case KXCV_P_MCAST_TTL:
            // The TTL is clamped to a byte: 300 stores 255, and a negative value leaves the old
            // TTL.
            if (v >= 0) d->mcast_ttl = static_cast<uint8_t>(v > 255 ? 255 : v);
            return 0;
        case KXCV_P_MCAST_LOOP: d->mcast_loop = v ? 1 : 0; return 0;
        case KXCV_P_KEEPALIVE:
            d->keepalive = v;
            return with_socket(d, [v](SockRec* s) { return s ? SockSetKeepalive(s, v) : 0; });
        case KXCV_P_CHUNK_DEC: d->chunk.dec = v ? 1 : 0; return 0;
        case KXCV_P_CHUNK_ENC: d->chunk.enc = v ? 1 : 0; return 0;
        // Negative counts are stored as 0.
        case KXCV_P_CHUNK_FIXED: d->chunk.fixed = v < 0 ? 0 : v; return 0;
        case KXCV_P_CHUNK_SIZE: d->chunk.size = v; return 0;
        case KXCV_P_CHUNK_OPEN: d->chunk.open = v < 0 ? 0 : v; return 0;
        case KXCV_P_CHUNK_REMAIN: d->chunk.remain = v < 0 ? 0 : v; return 0;
        // Only the low byte is kept: 0x1FF stores 0xFF.
        case KXCV_P_PAD_BYTE: d->chunk.pad = v & 0xFF; return 0;
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return -1;
    }
}

// Stored fields are returned directly. Values of the open socket are read under the send lock and
// give -1 when there is no socket.
int kxcv_SockGetIntProp(SockDev* d, int id) {
    switch (id) {
        case KXCV_P_PORT: return d->port;
        case KXCV_P_RECV_WAIT: return d->recv_wait;
        case KXCV_P_CONNECT_TIMEOUT: return d->connect_timeout;
        case KXCV_P_SOCK_MODE: return d->mode;
        case KXCV_P_IDLE_TIMEOUT: return d->idle_timeout;
        case KXCV_P_KEEPALIVE_INTERVAL: return d->keepalive_interval;
        case KXCV_P_EMPTY_LIMIT: return d->empty_limit;
        case KXCV_P_EMPTY_WINDOW: return d->empty_window;
        case KXCV_P_BACKLOG: return d->backlog;
        case KXCV_P_NODELAY: return d->nodelay;
        case KXCV_P_BROADCAST: return d->broadcast;
        case KXCV_P_PEER_READS: return d->peer_reads;
        case KXCV_P_SEND_TIMEOUT: return d->send_timeout;
        case KXCV_P_SEND_RETRIES: return d->send_retries;
        case KXCV_P_RETRY_PAUSE: return d->retry_pause;
        case KXCV_P_TLS_REQUESTED: return d->tls_requested;
        case KXCV_P_MCAST_TTL: return d->mcast_ttl;
        case KXCV_P_MCAST_LOOP: return d->mcast_loop;
        case KXCV_P_KEEPALIVE: return d->keepalive;
        case KXCV_P_CHUNK_DEC: return d->chunk.dec;
        case KXCV_P_CHUNK_ENC: return d->chunk.enc;
        case KXCV_P_CHUNK_FIXED: return d->chunk.fixed;
        case KXCV_P_CHUNK_SIZE: return d->chunk.size;
        case KXCV_P_CHUNK_OPEN: return d->chunk.open;
        case KXCV_P_CHUNK_REMAIN: return d->chunk.remain;
        case KXCV_P_PAD_BYTE: return d->chunk.pad;
        case KXCV_P_PEER_PORT:
            return with_socket(d, [d](SockRec* s) {
                // A peer's socket is its server's, so the peer's own stored port is reported
                // instead of the socket's remote port.
                if (kxcv_UdpIsPeerMode(d->mode)) return s ? d->port : -1;
                return s ? GetPortNumber(s) : -1;
            });
        case KXCV_P_RCVBUF: return with_socket(d, [](SockRec* s) { return s ? SockGetRecvBuf(s) : -1; });
        case KXCV_P_SNDBUF: return with_socket(d, [](SockRec* s) { return s ? SockGetSendBuf(s) : -1; });
        case KXCV_P_MAX_MSG: return with_socket(d, GetSockMaxMessageSize);
        case KXCV_P_LOCAL_PORT: return with_socket(d, GetLocalPortNumber);
        case KXCV_P_LOCAL_IP: return with_socket(d, [](SockRec* s) { return static_cast<int>(GetIPAddressSA(s)); });
        case KXCV_P_TLS_ENABLED: return (d->tls_enabled && d->tls_requested) ? 1 : 0;
        case KXCV_P_TLS_NO_VERIFY: return (d->tls_flags & 1) ? 1 : 0;
        case KXCV_P_TLS_FLAG2: return (d->tls_flags & 2) ? 1 : 0;
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return -1;
    }
}

int kxcv_SockSetStrProp(SockDev* d, int id, const char* text) {
    // A null text is stored as an empty string; the fixed arrays truncate overlong texts.
    if (!text) text = "";
    switch (id) {
        case KXCV_P_HOST: std::snprintf(d->host, sizeof d->host, "%s", text); return 0;
        case KXCV_P_MCAST_GROUP: std::snprintf(d->mcast_group, sizeof d->mcast_group, "%s", text); return 0;
        case KXCV_P_MCAST_TTL: std::snprintf(d->mcast_if, sizeof d->mcast_if, "%s", text); return 0;
        case KXCV_P_TLS_REQUESTED: d->tls_ca_file = text; return 0;
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return -1;
    }
}

const char* kxcv_SockGetStrProp(SockDev* d, int id) {
    switch (id) {
        case KXCV_P_HOST: {
            // A peer's socket is its server's: its own sender is its address.
            const char* text = d->empty_text;
            with_socket(d, [d, &text](SockRec* s) {
                if (kxcv_UdpIsPeerMode(d->mode))
                    text = s ? d->host : d->empty_text;
                else
                    text = GetPeerDottedAddress(s);
                return 0;
            });
            return text;
        }
        case KXCV_P_LOCAL_ADDR: {
            const char* text = d->empty_text;
            with_socket(d, [&text](SockRec* s) {
                text = GetDottedAddress(s);
                return 0;
            });
            return text;
        }
        case KXCV_P_MCAST_GROUP: return d->mcast_group;
        case KXCV_P_MCAST_TTL: return d->mcast_if;
        case KXCV_P_TLS_REQUESTED: return d->tls_ca_file.c_str();
        default: kxcv_SetError(d, KXCV_ERR_UNKNOWN_PROPERTY); return d->empty_text;
    }
}

// The new socket (and its TLS session) is built aside and reaches receivers
// and senders only once complete: a concurrent send can neither write in the
// clear before the handshake nor use a socket that a failed connect frees.
int kxcv_SockConnect(SockDev* d, const char* address) {
    // A peer or server-linked device shares another device's socket, so the connect is refused
    // with -EOPNOTSUPP before any lock is taken.
    if (is_peer(d)) {
        kxcv_SetErrorTextF(d, "Error connecting UDP. Error code %d.\nsocket mode %d has no connect", EOPNOTSUPP,
                           d->mode);
        return -EOPNOTSUPP;
    }
    // The connection lock serializes connect, disconnect and server start and stop, and is held
    // until every return below.
    kxcv_LockConn(d);
    // Attached peers are detached before the socket they use is closed.
    if (!d->attached.empty()) kxcv_UdpDetachPeers(d);
    if (d->sock) {
        d->listening = 0;  // a listening socket is closed too, not leaked
        close_between_traffic(d);
    }
    const bool tcp = is_tcp_mode(d->mode);
    int port = 0;
    if (address && address[0]) {
        std::snprintf(d->addr_text, sizeof d->addr_text, "%s", address);
        if (split_host_port(address, d->host, sizeof d->host, &port) != 0) {
            kxcv_SetErrorText(d, tcp ? "Unknown TCP port" : "Unknown UDP port");
            kxcv_UnlockConn(d);
            return -1;
        }
    } else {
        port = d->port;
        if (!d->host[0] || port < 1) {
            kxcv_SetErrorText(d, "Cannot Re-Connect to unkwon Address!");
            kxcv_UnlockConn(d);
            return -1;
        }
        // port < 1 was already rejected above, so this test catches ports above 65535.
        if (!is_peer_port(port)) {
            kxcv_SetErrorText(d, tcp ? "Unknown TCP port" : "Unknown UDP port");
            kxcv_UnlockConn(d);
            return -1;
        }
        std::string text = std::string(d->host) + ":" + std::to_string(port);
        std::snprintf(d->addr_text, sizeof d->addr_text, "%s", text.c_str());
    }

    int c = 0;
    SockRec* sock = nullptr;
    TlsSession* tls = nullptr;
    const char* tls_reason = nullptr;
    char tls_err[512] = {};
    bool text_set = false;
    if (kxcv_UdpIsProtocolMode(d->mode)) {
        if (d->mode == 4 || d->mode == 8) {
            c = -EOPNOTSUPP;  // a datagram server is started, not connected
        } else {
            sock = kxcv_UdpClientOpen(d, port, &c, &text_set);
            if (sock) apply_multicast_settings(d, sock);
        }
    } else if (d->mode == 3 || d->mode == 7) {
        // Mode 3 binds to the host and port. Mode 7 binds any local port with an empty host,
        // because its destination comes from addr_text on each send.
        int p = d->mode == 3 ? port : 0;
        sock = SockBoundDatagram(d->mode == 3 ? d->host : "", &p, &c);
        if (sock) {
            if (d->broadcast) SockSetBroadcast(sock, 1);
            apply_multicast_settings(d, sock);
        }
    } else {
        // Mode 11 always turns TLS on.
        if (d->mode == 11) d->tls_requested = d->tls_enabled = 1;
        sock = SockTcpConnect(d->host, port, 1, &c);
        // Keepalive is set only when the connect succeeded.
        if (c == 0 && d->keepalive) SockSetKeepalive(sock, d->keepalive);
    }
    // The requested port is stored even when the connect fails, so a later connect without an
    // address retries it.
    d->port = port;
    if (c == 0) {
        // Reads and writes use explicit waits from here on. The TLS handshake runs only for TCP
        // with tls_enabled, bounded by connect_timeout, and a failed handshake becomes -EPROTO
        // with its reason text.
        SockSetNonBlocking(sock);
        if (tcp) SockSetNoDelay(sock, d->nodelay);
        if (tcp && d->tls_enabled) {
            tls = tls_client_start(sock->fd, d->host, d->tls_ca_file.c_str(), d->tls_flags & 1, d->connect_timeout,
                                   tls_err, sizeof tls_err);
            if (!tls) {
                c = -EPROTO;
                tls_reason = tls_err;
            }
        }
    }
    // The error text is chosen in order: the UDP protocol's own text, an unsupported mode, the TLS
    // reason, -1 as an allocation failure, and otherwise the bare code; the negative code is
    // returned.
    if (c != 0) {
        SockFree(sock);
        const char* kind = tcp ? "TCP/IP" : "UDP";
        if (text_set) {
            // the protocol's own text is set
        } else if (c == -EOPNOTSUPP) {
            kxcv_SetErrorTextF(d, "Error connecting %s. Error code %d.\nsocket mode %d has no connect", kind, -c,
                               d->mode);
        } else if (tls_reason)
            kxcv_SetErrorTextF(d, "Error connecting %s. Error code %d.\nTLS handshake with %s failed: %s", kind, -c,
                               d->addr_text, tls_reason);
        else if (c == -1)
            kxcv_SetErrorTextF(d, "Error connecting %s. Error code %d.\nmalloc error", kind, -c);
        else
            kxcv_SetErrorTextF(d, "Error connecting %s. Error code %d.", kind, -c);
        kxcv_UnlockConn(d);
        return c;
    }
    {
        RxTxLock lock(d);
        d->sock = sock;
        d->tls = tls;
        // Pending input from the previous connection is dropped together with the switch, so it
        // never mixes with the new peer's bytes.
        kxcv_PendClear(d);
    }
    kxcv_SetPeerName(d, d->host);
    kxcv_UnlockConn(d);
    return 0;
}

int kxcv_SockDisconnect(SockDev* d) {
    // The locks are taken in the order connection, receive, send and released in reverse. A
    // listening socket is left open here with result 0; kxcv_SockStopServer closes it.
    kxcv_LockConn(d);
    kxcv_LockRx(d);
    kxcv_LockTx(d);
    int rc = 0;
    if (!d->sock) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        rc = -1;
    } else if (!d->listening) {
        // End signals go out before the socket is closed or the peer leaves.
        kxcv_UdpSendEndSignals(d);
        if (is_peer(d)) {
            // The shared socket stays with the server.
            kxcv_UnlockTx(d);
            kxcv_UnlockRx(d);
            kxcv_UdpPeerLeave(d);
            kxcv_UnlockConn(d);
            return 0;
        }
        close_socket(d);
        kxcv_PendClear(d);
    }
    kxcv_UnlockTx(d);
    kxcv_UnlockRx(d);
    kxcv_UnlockConn(d);
    return rc;
}

// Mode 2 starts a datagram server. Modes 4 and 8 bind a datagram socket and reset tlw_id, mode 3
// binds with broadcast when set, and any other mode listens on TCP. Port 0 lets the system choose,
// and the chosen port is stored back in d->port.
int kxcv_SockStartServer(SockDev* d) {
    if (is_peer(d)) {
        kxcv_SetErrorTextF(d, "Error starting UDP server. Error code %d.\nsocket mode %d is not a server", EOPNOTSUPP,
                           d->mode);
        return -EOPNOTSUPP;
    }
    kxcv_LockConn(d);
    if (!d->attached.empty()) kxcv_UdpDetachPeers(d);
    if (d->sock) {
        d->listening = 0;
        close_between_traffic(d);
    }
    const bool tcp = is_tcp_mode(d->mode);
    int c = 0;
    int port = d->port;
    SockRec* sock = nullptr;
    const bool bad_port = port < 0 || port > 65535;  // the resolver would keep only the low 16 bits
    if (bad_port) {
        c = -EINVAL;
    } else if (d->mode == 2) {
        sock = SockDatagramServer(d->host, port, 1, &c);
        if (sock && port == 0) port = GetLocalPortNumber(sock);
        if (sock && d->mcast_group[0]) SetSockJoinMulticastGroup(sock, d->mcast_group, d->mcast_if, 1);
    } else if (d->mode == 4 || d->mode == 8) {
        sock = SockBoundDatagram(d->host, &port, &c);
        if (sock && d->mcast_group[0]) SetSockJoinMulticastGroup(sock, d->mcast_group, d->mcast_if, 1);
        d->tlw_id = 0;
    } else if (d->mode == 3) {
        sock = SockBoundDatagram(d->host, &port, &c);
        if (sock) {
            if (d->broadcast) SockSetBroadcast(sock, 1);
            if (d->mcast_group[0]) SetSockJoinMulticastGroup(sock, d->mcast_group, d->mcast_if, 1);
        }
    } else {
        sock = SockTcpListen(d->host, port, 1, &c, d->backlog);
        if (c == 0 && port == 0) port = GetLocalPortNumber(sock);
    }
    // A zero code that comes with a null socket is still a failure and is reported as -1.
    if (c != 0 || !sock) {
        if (c == 0) c = -1;
        SockFree(sock);
        const char* kind = tcp ? "TCP" : "UDP";
        if (bad_port)
            kxcv_SetErrorTextF(d, "Error starting %s server. Error code %d.\nport %d is out of range", kind, -c,
                               d->port);
        else
            kxcv_SetErrorTextF(d, "Error starting %s server. Error code %d.", kind, -c);
        kxcv_UnlockConn(d);
        return c;
    }
    SockSetNonBlocking(sock);
    if (tcp) SockSetNoDelay(sock, d->nodelay);
    {
        RxTxLock lock(d);
        d->sock = sock;
    }
    d->port = port;
    d->listening = 1;
    kxcv_UnlockConn(d);
    return 0;
}

int kxcv_SockStopServer(SockDev* d) {
    if (is_peer(d)) {
        kxcv_SetError(d, KXCV_ERR_OTHER);
        return -1;
    }
    kxcv_LockConn(d);
    if (!d->sock) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        kxcv_UnlockConn(d);
        return -1;
    }
    if (d->mode == 4 || d->mode == 8) kxcv_UdpDetachPeers(d);
    // Modes 3, 4 and 8 leave their multicast group (last argument 0) before the socket closes.
    if ((d->mode == 3 || d->mode == 4 || d->mode == 8) && d->mcast_group[0])
        SetSockJoinMulticastGroup(d->sock, d->mcast_group, d->mcast_if, 0);
    {
        RxTxLock lock(d);
        close_socket(d);
    }
    d->listening = 0;
    kxcv_UnlockConn(d);
    return 0;
}

// Modes 4 and 8 hand the accept to the UDP code. Any wait result other than 1 within
// connect_timeout is reported as closed with "Timeout". The new device gets the listener's
// properties, the accepted socket, its peer port and its peer name. The caller owns it and frees
// it with kxcv_SockDevFree.
SockDev* kxcv_SockAccept(SockDev* d) {
    if (d->mode == 4 || d->mode == 8) return kxcv_UdpAccept(d);
    if (no_socket(d)) return nullptr;
    const bool tcp = is_tcp_mode(d->mode);
    if (SockWaitReadable(d->sock, d->connect_timeout) != 1) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        kxcv_SetErrorText(d, "Timeout");
        return nullptr;
    }
    int code = 0;
    SockRec* r = AcceptSocket(d->sock, &code);
    if (!r) {
        kxcv_SetErrorTextF(d, "Error Accepting %s socket. Error code %d.", tcp ? "TCP" : "UDP", -code);
        return nullptr;
    }
    SockDev* n = kxcv_SockDevInit();
    if (!n) {
        SockFree(r);
        kxcv_SetError(d, KXCV_ERR_NO_MEMORY);
        return nullptr;
    }
    kxcv_SockCopyProperties(n, d);
    n->sock = r;
    n->port = GetPortNumber(r);
    kxcv_SetPeerName(n, GetPeerDottedAddress(r));
    SockSetNonBlocking(r);
    if (tcp) {
        SockSetNoDelay(r, n->nodelay);
        if (d->keepalive) {
            SockSetKeepalive(d->sock, d->keepalive);
            SockSetKeepalive(r, d->keepalive);
        }
    }
    return n;
}

// Receive, send, bytes available, wait and flush test for the socket under
// their lock, so that a disconnect cannot free it between test and use.
int kxcv_SockReceive(SockDev* d, void* buf, int n) {
    // Peer receives take their own path, before the receive lock here is taken.
    if (kxcv_UdpIsPeerMode(d->mode)) return kxcv_UdpPeerReceive(d, static_cast<uint8_t*>(buf), n);
    kxcv_LockRx(d);
    int rc;
    const bool udp = kxcv_UdpIsProtocolMode(d->mode);
    // plain is the receive without chunk decoding; the chunk decoder calls it for the raw bytes.
    auto plain = [d, udp](uint8_t* b, int k) { return udp ? kxcv_UdpReceiveLocked(d, b, k) : receive_stream(d, b, k); };
    if (no_socket(d)) {
        rc = -1;
    } else if (n <= 0) {
        rc = 0;
    } else if (d->mode == 3 || d->mode == 7) {
        rc = receive_datagram(d, static_cast<uint8_t*>(buf), n);
    } else if (d->chunk.dec) {
        rc = kxcv_ChunkReceive(d, &d->chunk, static_cast<uint8_t*>(buf), n, plain);
    } else {
        rc = plain(static_cast<uint8_t*>(buf), n);
    }
    kxcv_UnlockRx(d);
    return rc;
}

int kxcv_SockSend(SockDev* d, const void* data, int n) {
    kxcv_LockTx(d);
    int rc;
    // Mode 3 is receive-only: a send there returns -1.
    if (no_socket(d) || d->mode == 3) {
        rc = -1;
    } else if (d->mode == 7) {
        rc = kxcv_SockSendToAddressText(d, data, n);
    } else {
        auto plain = [d](const uint8_t* p, int k) {
            // Modes 4 and 8 are excluded from the UDP protocol send and go through the stream
            // send.
            const bool udp = kxcv_UdpIsProtocolMode(d->mode) && d->mode != 4 && d->mode != 8;
            return udp ? kxcv_UdpSend(d, p, k) : kxcv_SockSendStream(d, p, k);
        };
        if (d->chunk.enc)
            rc = kxcv_ChunkSend(d, &d->chunk, static_cast<const uint8_t*>(data), n, plain);
        else
            rc = plain(static_cast<const uint8_t*>(data), n);
    }
    kxcv_UnlockTx(d);
    return rc;
}

int kxcv_SockBytesAvailable(SockDev* d) {
    kxcv_LockRx(d);
    int rc;
    if (no_socket(d)) {
        rc = -1;
    } else if (kxcv_UdpIsProtocolMode(d->mode) && d->mode != 4 && d->mode != 8) {
        rc = kxcv_UdpBytesAvailable(d);
    } else if (d->tls) {
        pull_tls(d);
        rc = d->pend_count + tls_pending(d->tls);
    } else {
        int peek = SockPeekCount(d->sock);
        // When the peek fails, bytes still pending are reported; only with nothing pending does
        // the result become -10.
        rc = peek < 0 ? (d->pend_count > 0 ? d->pend_count : -10) : peek + d->pend_count;
    }
    // While a socket exists, kxcv_ChunkAvailable adjusts the count for chunk decoding.
    if (d->sock) rc = kxcv_ChunkAvailable(&d->chunk, rc);
    kxcv_UnlockRx(d);
    return rc;
}

int kxcv_SockWaitForData(SockDev* d) {
    kxcv_LockRx(d);
    int rc;
    if (no_socket(d))
        rc = -1;
    else if (d->pend_count > 0 || (d->tls && tls_pending(d->tls) > 0))
        rc = 1;
    else
        rc = SockWaitReadable(d->sock, d->recv_wait);
    kxcv_UnlockRx(d);
    return rc;
}

int kxcv_SockFlushInput(SockDev* d) {
    kxcv_LockRx(d);
    if (no_socket(d)) {
        kxcv_UnlockRx(d);
        return -1;
    }
    // Pending input is always dropped. TLS is drained by reading until nothing is left, and a
    // plain socket uses SockDiscard, with a positive count reported as 0.
    kxcv_PendClear(d);
    int rc = 0;
    if (kxcv_UdpIsPeerMode(d->mode)) {
        // The socket is the server's: what waits there is for others too.
    } else if (d->tls) {
        uint8_t tmp[2048];
        while (tls_read(d->tls, tmp, sizeof tmp) > 0) {
        }
    } else {
        rc = SockDiscard(d->sock);
        if (rc > 0) rc = 0;
    }
    kxcv_UnlockRx(d);
    return rc;
}

// Only the connection lock is held. Modes 2 and 5 and peers count as connected while a
// bytes-available query does not fail. For the other modes, a wait of 0 that errs gives 0 and one
// with nothing readable gives 1. A readable non-listening TCP socket must still have a byte to
// peek, because readable with no byte means the peer closed.
int kxcv_SockIsConnected(SockDev* d) {
    kxcv_LockConn(d);
    int rc;
    if (!d->sock) {
        rc = 0;
    } else if (d->mode == 2 || d->mode == 5 || kxcv_UdpIsPeerMode(d->mode)) {
        rc = kxcv_SockBytesAvailable(d) >= 0 ? 1 : 0;
    } else {
        int r = SockWaitReadable(d->sock, 0);
        if (r < 0)
            rc = 0;
        else if (r == 0)
            rc = 1;
        else if (is_tcp_mode(d->mode) && !d->listening) {
            char one;
            rc = (SockPeekCount(d->sock) > 0 && recv(d->sock->fd, &one, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ? 1 : 0;
        } else
            rc = 1;
    }
    kxcv_UnlockConn(d);
    return rc;
}

int kxcv_SockSetKeepalive(SockDev* d, int on, int idle_ms, int interval_ms) {
    // Keepalive with its idle and interval values is applied under the send lock; without a socket
    // the result is -1 with the text "No socket".
    return with_socket(d, [&](SockRec* s) {
        if (!s) {
            kxcv_SetErrorText(d, "No socket");
            return -1;
        }
        return SockSetKeepaliveVals(s, on, idle_ms, interval_ms);
    });
}

}  // namespace condev
