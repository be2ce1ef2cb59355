// UDP datagram protocols of the socket device.
//
// Mode 2: a client registers with an empty datagram and gets its own server
// port (the answer's source). Modes 4, 5, 6: one server socket serves every
// sender; a mode-4 server makes a mode-6 peer device per sender. In modes 2,
// 5 and 6 an empty datagram (a NULL frame) is a keep-alive; as many NULL
// frames as the limit (property 130) within one window (property 131) end the
// connection. UDP/TLW (modes 8, 9, 10): a request {0, 0} is answered with
// {id, 1}; data datagrams are {id, sequence, payload}; {id, 1} is a
// keep-alive, {id, 0} the end and any 1-byte datagram an abort. A mode-8
// server makes a mode-9 peer device per connection.
//
// Peers share their server's socket and never close it. The server queues
// each datagram on its peer under the peer's receive lock and signals the
// peer's event; a peer waits on its event without holding that lock. The
// server's peer table is guarded by the server's send lock, which is taken
// before a peer's receive lock, never after it. A process-wide link lock,
// taken before any device lock, lets a peer leave and a server detach its
// peers one at a time, so neither side is freed while the other still uses
// the link.
//
// Clients of modes 5 and 10 of a unicast server take datagrams only from the
// server's address and port; others are dropped unread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "condev_internal.h"

namespace condev {

namespace {

constexpr int kDgramMax = 65536;   // room for any datagram
constexpr int kServerRead = 4096;  // servers read at most this much of one datagram
constexpr int kScanLimit = 4096;   // datagrams looked at in one scan of the queue

const char* const kTlwTerminated = "UDP/TLW connection terminated due to 1 Byte Datagram";

bool sender_text(const sockaddr_storage& a, char* out, size_t size) {
    if (a.ss_family != AF_INET) {
        if (size) out[0] = 0;
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    std::snprintf(out, size, "%s:%d", ip, ntohs(in->sin_port));
    return true;
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
}

socklen_t address_length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One datagram without waiting: its length (the whole length even when the
// buffer is smaller), -2 when none waits, -1 on failure.
int read_datagram(int fd, uint8_t* buf, int cap, sockaddr_storage* from, int flags) {
    socklen_t len = sizeof *from;
    uint8_t none[1];
    for (;;) {
        ssize_t n = recvfrom(fd, cap > 0 ? buf : none, static_cast<size_t>(cap > 0 ? cap : 0),
                             flags | MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &len);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
}

bool idle_expired(const SockDev* d) {
    return d->idle_timeout > 0 && kxcv_Elapsed(d->last_recv) > static_cast<uint32_t>(d->idle_timeout);
}

bool nulls_at_limit(const SockDev* d) { return d->empty_limit > 0 && d->empty_count >= d->empty_limit; }

// The window rule: c NULL frames found now.
void count_nulls(SockDev* d, int c) {
    if (c <= 0) return;
    const uint32_t now = kxcv_Tick();
    if (d->empty_count == 0 || kxcv_Elapsed(d->window_start) > static_cast<uint32_t>(d->empty_window)) {
        d->empty_count = c;
        d->window_start = now;
    } else {
        d->empty_count += c;
    }
    d->last_recv = now;
}

void data_arrived(SockDev* d) {
    d->empty_count = 0;
    d->window_start = d->last_recv = kxcv_Tick();
}

// Datagram taken after the last accepted one: both read as signed bytes.
bool sequence_passes(int received, int last) {
    const int diff = static_cast<int8_t>(received) - static_cast<int8_t>(last);
    return diff >= 1 || diff < -128;
}

// Looks at the queue without waiting: datagrams of other senders (when the
// source is checked) are dropped, leading NULL frames consumed and counted in
// *nulls. 1 with the next datagram's length in *len, 0 when none waits, -1 on
// a socket error.
int scan_queue(SockDev* d, int* nulls, int* len) {
    *nulls = 0;
    *len = 0;
    const int fd = d->sock->fd;
    for (int i = 0; i < kScanLimit; ++i) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 0);
        if (rc < 0) return errno == EINTR ? 0 : -1;
        if (rc == 0) return 0;
        if (p.revents & (POLLERR | POLLNVAL)) return -1;
        sockaddr_storage from{};
        int n = read_datagram(fd, nullptr, 0, &from, MSG_PEEK);
        if (n == -2) return 0;
        if (n < 0) return -1;
        if (n > 0 && !(d->source_check && !same_address(from, d->source))) {
            *len = n;
            return 1;
        }
        if (read_datagram(fd, nullptr, 0, &from, 0) < 0) return -1;
        if (n == 0 && !(d->source_check && !same_address(from, d->source))) ++*nulls;
    }
    return 0;
}

// Appends a datagram to the pending input, cut to its capacity; the input is
// emptied first when the datagram does not fit behind it.
void pend_append(SockDev* d, const uint8_t* data, int k) {
    if (k > d->pend_cap) k = d->pend_cap;
    if (k <= 0) return;
    if (d->pend_count + k > d->pend_cap) d->pend_count = 0;
    std::memcpy(d->pend + d->pend_count, data, static_cast<size_t>(k));
    d->pend_count += k;
}

// The k bytes in hand of a receive that ended short go back in front of the
// pending input, which grows by half as much again up to its maximum; what
// still does not fit is dropped from the oldest end.
void pend_keep_short(SockDev* d, const uint8_t* b, int k) {
    const int held = d->pend_count;
    if (k + held > d->pend_cap && d->pend_cap < d->pend_max) {
        long cap = (static_cast<long>(held) + k) * 3 / 2;
        if (cap > d->pend_max) cap = d->pend_max;
        if (auto* nb = static_cast<uint8_t*>(std::realloc(d->pend, static_cast<size_t>(cap)))) {
            d->pend = nb;
            d->pend_cap = static_cast<int>(cap);
        }
    }
    const int lost = held + k - d->pend_cap;
    std::printf("CONDEV: Buffering %d %d lost: %d\n", held, k, lost);
    std::fflush(stdout);
    int keep_k = k;
    int keep_held = held;
    if (lost > 0) {
        const int from_k = lost < k ? lost : k;
        keep_k = k - from_k;
        keep_held = held - (lost - from_k);
        std::memmove(d->pend, d->pend + (held - keep_held), static_cast<size_t>(keep_held));
    }
    d->pend_count = keep_held;
    if (keep_k > 0) kxcv_PendPutFront(d, b + (k - keep_k), keep_k);
}

int fail(SockDev* d, const char* text) {
    kxcv_SetErrorText(d, text);
    return -1;
}

// Sends the keep-alive of modes 2, 5 and 10 when nothing was sent for longer
// than the keep-alive interval and no send is under way.
void keep_alive(SockDev* d) {
    if (d->mode != 2 && d->mode != 5 && d->mode != 10) return;
    if (d->keepalive_interval == 0 || kxcv_Elapsed(d->last_send) <= static_cast<uint32_t>(d->keepalive_interval))
        return;
    if (!kxcv_TryLockTx(d)) return;
    if (d->mode == 2) {
        if (SockSend(d->sock, "", 0) >= 0) d->last_send = kxcv_Tick();
    } else if (d->mode == 5) {
        kxcv_SockSendToAddressText(d, "", 0);
    } else if (d->mode == 10) {
        const uint8_t ka[2] = {static_cast<uint8_t>(d->tlw_id), 1};
        kxcv_SockSendToAddressText(d, ka, 2);
    }
    d->last_send = kxcv_Tick();
    kxcv_UnlockTx(d);
}

// The time-out of a receive that got no datagram.
int receive_timed_out(SockDev* d) {
    if (d->mode == 2 || d->mode == 5) {
        if (idle_expired(d)) return fail(d, "UDP receive data timeout");
        int nulls = 0, len = 0;
        if (scan_queue(d, &nulls, &len) < 0) return fail(d, "UDP connection lost");
        count_nulls(d, nulls);
        if (nulls_at_limit(d)) return fail(d, "UDP connection terminated through NULLFrames");
    } else if (d->mode == 10) {
        if (idle_expired(d)) {
            d->tlw_terminated = 1;
            return fail(d, "UDP receive data timeout");
        }
        if (d->tlw_terminated) return fail(d, kTlwTerminated);
    }
    kxcv_SetCodeAndText(d, -1, "TCP/UDP input timeout");
    return 0;
}

// One UDP/TLW datagram of a client's queue: 1 data taken, 0 nothing to
// deliver, -1 the connection ended (text set).
int tlw_client_datagram(SockDev* d, int len) {
    sockaddr_storage from{};
    uint8_t* buf = d->dgram.data();
    const int got = read_datagram(d->sock->fd, buf, kDgramMax, &from, 0);
    if (got < 0) return fail(d, "Error receiving UDP data");
    if (got != len || got < 1) return 0;
    if (got == 1) {
        d->tlw_terminated = 1;
        return fail(d, "UDP/TLW connection terminated due to 1 Byte Datagram");
    }
    if (buf[0] != d->tlw_id) {
        d->tlw_terminated = 1;
        return fail(d, "UDP/TLW connection terminated due to invalid Connection ID");
    }
    if (got == 2) {
        if (buf[1] == 0) {
            d->tlw_terminated = 1;
            return fail(d, "UDP/TLW connection terminated by Server 1");
        }
        d->last_recv = kxcv_Tick();
        return 0;
    }
    d->last_recv = kxcv_Tick();
    if (!sequence_passes(buf[1], d->tlw_recv_seq)) return 0;
    d->tlw_recv_seq = buf[1];
    pend_append(d, buf + 2, got - 2);
    return 1;
}

// The peer of a sender of a datagram server.
SockDev* new_peer(SockDev* server, const char* sender, int mode) {
    SockDev* p = kxcv_SockDevInit();
    if (!p) return nullptr;
    kxcv_SockCopyProperties(p, server);
    p->mode = mode;
    if (kxcv_EventCreate(&p->peer_event) != 0) {
        kxcv_SockDevFree(p);
        return nullptr;
    }
    p->sock = server->sock;
    p->server = server;
    std::snprintf(p->addr_text, sizeof p->addr_text, "%s", sender);
    const char* colon = std::strrchr(sender, ':');
    p->port = colon ? std::atoi(colon + 1) : 0;
    std::snprintf(p->host, sizeof p->host, "%.*s", static_cast<int>(colon ? colon - sender : 0), sender);
    kxcv_SetPeerName(p, sender);
    return p;
}

// Queues one datagram (len bytes, 0 = a NULL frame) on a peer whose receive
// lock the caller holds.
void peer_queue_locked(SockDev* p, const uint8_t* data, int len) {
    if (len < p->pend_cap) {
        if (p->pend_count + len > p->pend_cap) p->pend_count = 0;
        if (len > 0) std::memcpy(p->pend + p->pend_count, data, static_cast<size_t>(len));
        p->pend_count += len;
    }
    const uint32_t now = kxcv_Tick();
    if (len == 0) {
        if (p->empty_count == 0 || kxcv_Elapsed(p->window_start) > static_cast<uint32_t>(p->empty_window)) {
            p->empty_count = 1;
            p->window_start = now;
        } else {
            ++p->empty_count;
        }
    }
    p->last_recv = now;
    if (p->peer_event) kxcv_EventSet(p->peer_event);
}

void peer_queue(SockDev* p, const uint8_t* data, int len) {
    kxcv_LockRx(p);
    peer_queue_locked(p, data, len);
    kxcv_UnlockRx(p);
}

// Ends a UDP/TLW peer's connection (the server holds its send lock).
void peer_terminate(SockDev* p) {
    kxcv_LockRx(p);
    p->tlw_terminated = 1;
    if (p->peer_event) kxcv_EventSet(p->peer_event);
    kxcv_UnlockRx(p);
}

// A datagram of a known sender of a UDP/TLW server.
void tlw_server_datagram(SockDev* p, const uint8_t* b, int len) {
    if (len == 2 && b[0] == p->tlw_id && b[1] != 0) {
        kxcv_LockRx(p);
        p->last_recv = kxcv_Tick();
        kxcv_UnlockRx(p);
    } else if (len >= 3 && b[0] == p->tlw_id) {
        kxcv_LockRx(p);
        const bool take = sequence_passes(b[1], p->tlw_recv_seq);
        if (take) p->tlw_recv_seq = b[1];
        kxcv_UnlockRx(p);
        if (take) peer_queue(p, b + 2, len - 2);
    } else {
        peer_terminate(p);
    }
}

// A peer of mode 6 with property 147 reads the shared socket itself: one
// datagram within ms, queued when it comes from the peer's sender. 1 when a
// datagram was read, 0 when none came, -1 when the peer is detached (it left,
// or its server stopped or was freed).
//
// The socket belongs to the server, which may close it at any moment: it is
// read only under the peer's receive lock while the peer is still attached
// (a server detaches its peers under that lock before it closes the socket),
// and waited on without the lock by its number only, in short slices, so that
// a stop is seen within one slice and a reused number is never read.
int peer_read_own(SockDev* d, int ms) {
    constexpr int kSlice = 20;
    const uint32_t t0 = kxcv_Tick();
    uint8_t buf[kServerRead];
    for (;;) {
        kxcv_LockRx(d);
        if (!d->sock) {
            kxcv_UnlockRx(d);
            return -1;
        }
        const int fd = d->sock->fd;
        sockaddr_storage from{};
        const int got = read_datagram(fd, buf, sizeof buf, &from, 0);
        if (got >= 0) {
            char text[64];
            sender_text(from, text, sizeof text);
            if (std::strcmp(text, d->peer_name) == 0) peer_queue_locked(d, buf, got < kServerRead ? got : kServerRead);
        }
        kxcv_UnlockRx(d);
        if (got != -2) return got >= 0 ? 1 : 0;
        const long left = static_cast<long>(ms) - static_cast<long>(kxcv_Elapsed(t0));
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left < kSlice ? left : kSlice));
    }
}

// Guards the links between datagram servers and their peers (a peer's server
// pointer, a server's set of attached peers as a peer leaves or is
// detached): a server is then never freed while a peer leaving it in another
// thread still uses it, nor a peer while its server detaches it. Taken before
// any device lock.
std::mutex g_links;

// A peer leaves its server (caller holds g_links).
void peer_leave_linked(SockDev* d) {
    SockDev* server = d->server;
    if (server) {
        kxcv_LockTx(server);
        auto it = server->peers.find(d->addr_text);
        if (it != server->peers.end() && it->second == d) server->peers.erase(it);
        server->attached.erase(d);
        kxcv_UnlockTx(server);
    }
    RxTxLock lock(d);
    d->sock = nullptr;
    d->server = nullptr;
    kxcv_PendClear(d);
    // A receive waiting in another thread wakes and finds the peer closed;
    // the event itself lives until the device is freed.
    if (d->peer_event) kxcv_EventSet(d->peer_event);
}

// Detaches every peer of a server (caller holds g_links).
void detach_linked(SockDev* server) {
    kxcv_LockTx(server);
    for (SockDev* p : server->attached) {
        RxTxLock lock(p);
        p->sock = nullptr;
        p->server = nullptr;
        if (p->peer_event) kxcv_EventSet(p->peer_event);
    }
    server->attached.clear();
    server->peers.clear();
    kxcv_UnlockTx(server);
}

}  // namespace

bool kxcv_UdpIsProtocolMode(int mode) {
    return mode == 2 || mode == 4 || mode == 5 || mode == 6 || mode == 8 || mode == 9 || mode == 10;
}

bool kxcv_UdpIsPeerMode(int mode) { return mode == 6 || mode == 9; }

SockRec* kxcv_UdpClientOpen(SockDev* d, int port, int* code, bool* text_set) {
    *text_set = false;
    SockRec* s = nullptr;
    if (d->mode == 2) {
        s = SockUdpRegister(d->host, port, 1, code, d->connect_timeout);
        if (*code != 0) {
            SockFree(s);
            return nullptr;
        }
    } else {
        int any = 0;
        s = SockBoundDatagram("", &any, code);
        if (!s) return nullptr;
    }
    int id = 0;
    if (d->mode == 10) {
        // Connection request; the answer must come from the address text.
        int result = -1;
        const uint8_t req[2] = {0, 0};
        if (SockSendToText(s, d->host, port, 2, req) == 2) {
            int w = SockWaitReadable(s, d->recv_wait);
            if (w == 0) {
                result = -2;
            } else if (w > 0) {
                uint8_t ans[4];
                sockaddr_storage from{};
                int got = read_datagram(s->fd, ans, sizeof ans, &from, 0);
                char text[64];
                sender_text(from, text, sizeof text);
                if (got < 0)
                    result = -1;
                else if (got == 2 && std::strcmp(text, d->addr_text) == 0 && ans[1] != 0)
                    result = 0, id = ans[0];
                else
                    result = 2;
            }
        }
        if (result != 0) {
            SockFree(s);
            kxcv_SetErrorTextF(d, "Error connecting UDP/TLW. Error code %d", result);
            *text_set = true;
            *code = -1;
            return nullptr;
        }
    }
    d->source_check = 0;
    if (d->mode == 5 || d->mode == 10) {
        // The server's address, for the source check of a unicast server.
        SockRec probe{};
        std::snprintf(probe.host, sizeof probe.host, "%.127s", d->host);
        probe.type = SOCK_REC_DGRAM;
        probe.port = port;
        if (!IsMulticastAddress(d->host) && SockResolve(&probe, 0) == 0) {
            d->source = probe.peer;
            d->source_check = 1;
        }
    }
    d->tlw_id = id;
    d->tlw_terminated = 0;
    d->tlw_send_seq = d->tlw_recv_seq = 0;
    d->empty_count = 0;
    d->last_recv = d->last_send = d->window_start = kxcv_Tick();
    return s;
}

int kxcv_UdpReceiveLocked(SockDev* d, uint8_t* b, int n) {
    if (d->mode == 10 && d->tlw_terminated) return fail(d, kTlwTerminated);
    if (d->dgram.empty()) d->dgram.resize(kDgramMax);
    int k = kxcv_PendTake(d, b, n);
    if (k == n) return n;
    const bool server = d->mode == 4 || d->mode == 8;
    bool arrived = false;  // a datagram came in this call
    const uint32_t t0 = kxcv_Tick();
    while (k < n) {
        const long left = static_cast<long>(d->recv_wait) - static_cast<long>(kxcv_Elapsed(t0));
        if (left < 0) break;
        const int r = SockWaitReadable(d->sock, static_cast<int>(left));
        if (r == 0) {
            if (arrived) break;
            kxcv_PendPutFront(d, b, k);
            const int rc = receive_timed_out(d);
            if (rc == 0) keep_alive(d);
            return rc;
        }
        if (r < 0) {
            kxcv_PendPutFront(d, b, k);
            return fail(d, "TCP/UDP connection lost");
        }
        if (server) {
            const int got = SockRecvFrom(d->sock, b + k, n - k);
            if (got < 1) {
                kxcv_PendPutFront(d, b, k);
                return fail(d, "Error receiving UDP data");
            }
            k += got;
            arrived = true;
            continue;
        }
        int nulls = 0, len = 0;
        const int q = scan_queue(d, &nulls, &len);
        if (q < 0) {
            kxcv_PendPutFront(d, b, k);
            return fail(d, d->mode == 10 ? "UPP connection lost" : "UDP connection lost");
        }
        if (d->mode != 10) {
            count_nulls(d, nulls);
            if (nulls_at_limit(d)) {
                kxcv_PendPutFront(d, b, k);
                return fail(d, "UDP connection terminated through NULLFrames 1");
            }
        }
        if (q == 0) continue;
        if (d->mode == 10) {
            const int t = tlw_client_datagram(d, len);
            if (t < 0) {
                kxcv_PendPutFront(d, b, k);
                return -1;
            }
            if (t == 0) continue;
        } else {
            sockaddr_storage from{};
            const int got = read_datagram(d->sock->fd, d->dgram.data(), kDgramMax, &from, 0);
            if (got < 0) {
                kxcv_PendPutFront(d, b, k);
                return fail(d, "Error receiving UDP data");
            }
            pend_append(d, d->dgram.data(), got);
            data_arrived(d);
        }
        arrived = true;
        if (d->pend_count >= n - k) {
            kxcv_PendTake(d, b + k, n - k);
            k = n;
        }
    }
    if (!server) keep_alive(d);
    if (k == n) return n;
    pend_keep_short(d, b, k);
    kxcv_SetCodeAndText(d, -1, "not enough input bytes");
    return 0;
}

int kxcv_UdpPeerReceive(SockDev* d, uint8_t* b, int n) {
    const bool tlw = d->mode == 9;
    kxcv_LockRx(d);
    int rc = 1;
    if (!d->sock) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        rc = -1;
    } else if (idle_expired(d)) {
        if (tlw) d->tlw_terminated = 1;
        rc = fail(d, "UDP receive data timeout");
    } else if (tlw && d->tlw_terminated) {
        rc = fail(d, kTlwTerminated);
    } else if (!tlw && nulls_at_limit(d)) {
        rc = fail(d, "UDP connection terminated through NULLFrames");
    } else if (n <= 0) {
        rc = 0;
    } else if (d->recv_wait <= 0) {
        kxcv_SetCodeAndText(d, -1, tlw ? "UDP/TLW input timeout" : "UDP input timeout");
        rc = 0;
    } else if (d->pend_count >= n) {
        rc = kxcv_PendTake(d, b, n);
    }
    kxcv_UnlockRx(d);
    if (rc != 1) return rc;

    const uint32_t t0 = kxcv_Tick();
    long left = d->recv_wait;
    while (left > 0) {
        if (!tlw && d->peer_reads) {
            const int r = peer_read_own(d, d->recv_wait);
            if (r < 0) {
                kxcv_SetError(d, KXCV_ERR_CLOSED);
                return -1;
            }
            if (r == 0) {
                kxcv_SetCodeAndText(d, -1, "UDP input timeout");
                return 0;
            }
        }
        if (!kxcv_EventWait(d->peer_event, static_cast<uint32_t>(left))) {
            kxcv_SetCodeAndText(d, -1, tlw ? "UDP/TLW input wait timeout" : "UDP input wait timeout");
            return 0;
        }
        kxcv_LockRx(d);
        if (!d->sock) {
            kxcv_SetError(d, KXCV_ERR_CLOSED);
            rc = -1;
        } else if (d->pend_count >= n) {
            rc = kxcv_PendTake(d, b, n);
        }
        kxcv_UnlockRx(d);
        if (rc != 1) return rc;
        left = static_cast<long>(d->recv_wait) - static_cast<long>(kxcv_Elapsed(t0));
    }
    kxcv_SetCodeAndText(d, -1, tlw ? "UDP/TLW input timeout" : "UDP input timeout");
    return 0;
}

int kxcv_UdpSend(SockDev* d, const void* data, int n) {
    if (d->mode == 2) {
        if (idle_expired(d)) return fail(d, "UDP receive data timeout");
        const int rc = kxcv_SockSendStream(d, data, n);
        if (rc <= 0 || !kxcv_TryLockRx(d)) return rc;
        int nulls = 0, len = 0;
        const int q = scan_queue(d, &nulls, &len);
        count_nulls(d, nulls);
        int out = rc;
        if (q < 0)
            out = fail(d, "UDP connection lost");
        else if (nulls_at_limit(d))
            out = fail(d, "UDP connection terminated through NULLFrames 2");
        kxcv_UnlockRx(d);
        return out;
    }
    if (d->mode == 5 || d->mode == 6) {
        if (idle_expired(d)) return fail(d, "UDP receive data timeout");
        if (nulls_at_limit(d)) return fail(d, "UDP connection terminated through NULLFrames");
        return kxcv_SockSendToAddressText(d, data, n);
    }
    // Modes 9 and 10.
    if (idle_expired(d)) return fail(d, "UDP receive data timeout");
    if (d->tlw_terminated) return fail(d, "UDP/TLW connection terminated");
    if (n < 1) return 0;
    if (n > kDgramMax - 2) return fail(d, "Error sending UDP data");
    std::vector<uint8_t> dg(static_cast<size_t>(n) + 2);
    d->tlw_send_seq = (d->tlw_send_seq + 1) & 0xFF;
    dg[0] = static_cast<uint8_t>(d->tlw_id);
    dg[1] = static_cast<uint8_t>(d->tlw_send_seq);
    std::memcpy(dg.data() + 2, data, static_cast<size_t>(n));
    return kxcv_SockSendToAddressText(d, dg.data(), n + 2) == n + 2 ? n : -1;
}

int kxcv_UdpBytesAvailable(SockDev* d) {
    if (d->mode == 6) return nulls_at_limit(d) ? -1 : d->pend_count;
    if (d->mode == 9) return d->tlw_terminated ? -1 : d->pend_count;
    if (idle_expired(d)) return fail(d, "UDP receive data timeout");
    int nulls = 0, len = 0;
    const int q = scan_queue(d, &nulls, &len);
    if (d->mode == 10) {
        if (q < 0) return fail(d, "UPP connection lost");
        return (len < 2 ? 0 : len - 2) + d->pend_count;
    }
    count_nulls(d, nulls);
    if (nulls_at_limit(d)) return fail(d, "UDP connection terminated through NULLFrames 3");
    if (q < 0) return fail(d, "UDP connection Lost");
    return len + d->pend_count;
}

void kxcv_UdpSendEndSignals(SockDev* d) {
    if (!d->sock) return;
    const bool below_limit = d->empty_limit >= 0 && d->empty_count < d->empty_limit;
    switch (d->mode) {
        case 2:
            if (below_limit)
                for (int i = 0; i <= d->empty_limit && SockSend(d->sock, "", 0) >= 0; ++i) {
                }
            break;
        case 5:
            if (below_limit)
                for (int i = 0; i <= d->empty_limit; ++i) kxcv_SockSendToAddressText(d, "", 0);
            break;
        case 6:
            if (below_limit)
                for (int i = 0; i < d->empty_limit; ++i) kxcv_SockSendToAddressText(d, "", 0);
            break;
        case 9:
        case 10: {
            const uint8_t end[2] = {static_cast<uint8_t>(d->tlw_id), 0};
            kxcv_SockSendToAddressText(d, end, 2);
            break;
        }
        default: break;
    }
}

void kxcv_UdpPeerLeave(SockDev* d) {
    const std::lock_guard<std::mutex> links(g_links);
    peer_leave_linked(d);
}

void kxcv_UdpDetachPeers(SockDev* server) {
    const std::lock_guard<std::mutex> links(g_links);
    detach_linked(server);
}

void kxcv_UdpUnlink(SockDev* d) {
    const std::lock_guard<std::mutex> links(g_links);
    if (d->server) peer_leave_linked(d);
    if (!d->attached.empty()) detach_linked(d);
}

SockDev* kxcv_UdpAccept(SockDev* d) {
    if (!d->sock) {
        kxcv_SetError(d, KXCV_ERR_CLOSED);
        return nullptr;
    }
    if (SockWaitReadable(d->sock, d->recv_wait) != 1) {
        kxcv_SetCodeAndText(d, -1, "Timeout");
        return nullptr;
    }
    uint8_t buf[kServerRead];
    sockaddr_storage from{};
    int len = read_datagram(d->sock->fd, buf, sizeof buf, &from, 0);
    if (len < 0) return nullptr;
    if (len > kServerRead) len = kServerRead;
    char sender[64];
    if (!sender_text(from, sender, sizeof sender)) return nullptr;
    const bool tlw = d->mode == 8;
    if (tlw && len < 1) return nullptr;
    const bool request = tlw && len == 2 && buf[0] == 0 && buf[1] == 0;

    kxcv_LockTx(d);
    d->sock->peer = from;  // a server's own send answers the last sender
    auto it = d->peers.find(sender);
    if (it != d->peers.end()) {
        SockDev* p = it->second;
        if (!tlw) {
            peer_queue(p, buf, len);
            kxcv_UnlockTx(d);
            return nullptr;
        }
        if (!request) {
            tlw_server_datagram(p, buf, len);
            kxcv_UnlockTx(d);
            return nullptr;
        }
        peer_terminate(p);  // a new request ends the old connection
    } else if (tlw && !request) {
        kxcv_UnlockTx(d);
        return nullptr;
    }
    SockDev* p = new_peer(d, sender, tlw ? 9 : 6);
    if (!p) {
        kxcv_UnlockTx(d);
        kxcv_SetError(d, KXCV_ERR_NO_MEMORY);
        return nullptr;
    }
    d->peers[sender] = p;
    d->attached.insert(p);
    if (tlw) {
        d->tlw_id = d->tlw_id % 255 + 1;
        p->tlw_id = d->tlw_id;
        const uint8_t answer[2] = {static_cast<uint8_t>(p->tlw_id), 1};
        if (sendto(d->sock->fd, answer, 2, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), address_length(from)) < 0)
            std::perror("sendto()");
    } else {
        peer_queue(p, buf, len);
    }
    kxcv_UnlockTx(d);
    return p;
}

}  // namespace condev
