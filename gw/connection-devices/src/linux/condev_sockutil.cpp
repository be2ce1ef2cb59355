// IPv4 socket utilities over the BSD socket interface.
#include "connection_devices/condev_sockutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace condev {

namespace {

// Shared text buffer for addr_text, sized for the longest IPv6 text form. Each thread has its own,
// and a returned pointer holds until that thread's next call.
thread_local char t_addr_text[46];

// calloc zero-fills the record, including the peer family, which is then AF_UNSPEC until resolved.
// The host is truncated to fit, and fd -1 marks that no socket exists yet. Records must be
// released with SockFree, which uses std::free.
SockRec* new_rec(const char* host, int type, int bind_any, int port) {
    auto* r = static_cast<SockRec*>(std::calloc(1, sizeof(SockRec)));
    if (!r) return nullptr;
    std::snprintf(r->host, sizeof r->host, "%s", host ? host : "");
    r->type = type;
    r->bind_any = bind_any;
    r->port = port;
    r->fd = -1;
    return r;
}

// Any type other than SOCK_REC_STREAM maps to a datagram socket.
int sys_type(int type) { return type == SOCK_REC_STREAM ? SOCK_STREAM : SOCK_DGRAM; }

// When null, resolve_into uses getaddrinfo; when set, every lookup goes through the installed
// function.
std::atomic<SockResolver> g_resolver{nullptr};

// Resolves host:port (IPv4, numeric first, then by name) into out.
int resolve_into(const char* host, int port, int type, int passive, sockaddr_storage* out) {
    if (port < 0 || port > 65535) {  // the resolver would keep only the low 16 bits
        std::fprintf(stderr, "ERROR, port %d is out of range\n", port);
        return -1;
    }
    if (SockResolver r = g_resolver.load()) return r(host, port, type, passive, out) == 0 ? 0 : -1;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = sys_type(type);
    hints.ai_flags = AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
    const char* h = (host && host[0]) ? host : nullptr;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(h, service, &hints, &res);
    if (rc == EAI_NONAME && h) {
        hints.ai_flags = passive ? AI_PASSIVE : 0;
        rc = getaddrinfo(h, service, &hints, &res);
    }
    if (rc != 0) {
        const char* why = gai_strerror(rc);
        if (why)
            std::fprintf(stderr, "ERROR, getaddrinfo() %i : %s\n", rc, why);
        else
            std::fprintf(stderr, "ERROR, getaddrinfo() %i : unknown reason\n", rc);
        return -1;
    }
    int result = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_socktype == sys_type(type) && ai->ai_addrlen <= sizeof(sockaddr_storage)) {
            std::memset(out, 0, sizeof *out);
            std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
            result = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}

// Gives the length bind, connect and sendto need for the stored family; anything other than
// AF_INET6 gets the IPv4 size.
socklen_t addr_len(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Takes the family from r->peer, so SockResolve must run first; an unresolved record has family 0
// and is rejected. The new descriptor is stored in r->fd and also returned.
int new_socket(SockRec* r, int type, const char* what) {
    int fam = r->peer.ss_family;
    if (fam != AF_INET && fam != AF_INET6) {
        std::fprintf(stderr, "ERROR, condev, %s(): Address Family not supported !\n", what);
        return -1;
    }
    r->fd = socket(fam, type | SOCK_CLOEXEC, 0);
    return r->fd;
}

// Lets a server bind a port still held by old connections. A failure is ignored, and bind reports
// any real conflict.
void set_reuse(SockRec* r) {
    int on = 1;
    setsockopt(r->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void close_fd(SockRec* r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
}

// Turns errno into a negative code, giving -1 when errno is 0 so that a failure never reads as
// success.
int neg_errno() { return errno ? -errno : -1; }

// Returns a pointer into the thread's shared buffer. inet_ntop failure leaves an empty string, and
// an unknown family returns null.
const char* addr_text(const sockaddr_storage& a) {
    const void* src = nullptr;
    if (a.ss_family == AF_INET)
        src = &reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    else if (a.ss_family == AF_INET6)
        src = &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    else {
        std::printf("ERROR: GetDottedAddress() not implemented for requested address family !\n");
        return nullptr;
    }
    if (!inet_ntop(a.ss_family, src, t_addr_text, sizeof t_addr_text)) t_addr_text[0] = 0;
    return t_addr_text;
}

int addr_port(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    std::printf("ERROR: GetPortNumber() not implemented for requested address family !\n");
    return -1;
}

int local_addr(SockRec* r, sockaddr_storage* a) {
    if (!r || r->fd < 0) return -1;
    socklen_t len = sizeof *a;
    std::memset(a, 0, sizeof *a);
    return getsockname(r->fd, reinterpret_cast<sockaddr*>(a), &len) == 0 ? 0 : -1;
}

// Returns 1 when ready (including error or hang-up conditions other than POLLNVAL), 0 on time-out
// or EINTR, and -1 for a bad descriptor or poll failure. A negative ms is treated as 0 rather than
// an endless wait.
int wait_fd(int fd, short events, int ms) {
    if (fd < 0) return -1;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    return 1;
}

// Process-wide one-entry cache of SockSendToText.
struct SendToCache {
    std::mutex mu;
    char host[256] = {};
    int port = -1;
    int type = 0;
    sockaddr_storage addr{};
    uint64_t resolves = 0;
};
// A function-local static, built on first use.
SendToCache& send_to_cache() {
    static SendToCache c;
    return c;
}

}  // namespace

void SockSetResolver(SockResolver resolver) { g_resolver.store(resolver); }

// Writes the result into r->peer. For passive records this is the local address to bind, not a
// remote peer.
int SockResolve(SockRec* r, int passive) {
    if (!r) return -1;
    return resolve_into(r->host, r->port, r->type, passive, &r->peer);
}

// Only acts when bind_any is exactly 1, and otherwise returns 0. It binds to the wildcard address
// with port 0, so the system picks the port.
int SockBindAny(SockRec* r) {
    if (!r || r->bind_any != 1) return 0;
    sockaddr_storage any{};
    if (resolve_into(nullptr, 0, r->type, 1, &any) != 0) return -1;
    return bind(r->fd, reinterpret_cast<sockaddr*>(&any), addr_len(any)) == 0 ? 0 : -1;
}

int DatagramSocket(SockRec* r) { return new_socket(r, SOCK_DGRAM, "DatagramSocket"); }
int StreamSocket(SockRec* r) { return new_socket(r, SOCK_STREAM, "StreamSocket"); }

// A *port of 0 asks for a system-chosen port, read back with getsockname and written to *port.
// Failures free the record and return null, with *code at -1 or, for bind, the negative errno.
SockRec* SockBoundDatagram(const char* host, int* port, int* code) {
    *code = -1;
    SockRec* r = new_rec(host, SOCK_REC_DGRAM, 1, port ? *port : 0);
    if (!r) return nullptr;
    if (SockResolve(r, 1) != 0 || DatagramSocket(r) < 0) {
        SockFree(r);
        return nullptr;
    }
    if (bind(r->fd, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) != 0) {
        *code = neg_errno();
        std::perror("bind() failed");
        SockFree(r);
        return nullptr;
    }
    if (r->port == 0) {
        r->port = GetLocalPortNumber(r);
        if (port) *port = r->port;
    }
    *code = 0;
    return r;
}

SockRec* SockDatagramServer(const char* host, int port, int bind_any, int* code) {
    *code = -1;
    SockRec* r = new_rec(host, SOCK_REC_DGRAM, bind_any, port);
    if (!r) return nullptr;
    if (SockResolve(r, 1) != 0 || DatagramSocket(r) < 0) {
        SockFree(r);
        return nullptr;
    }
    set_reuse(r);
    if (bind(r->fd, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) != 0) {
        *code = neg_errno();
        std::perror("bind() failed");
        SockFree(r);
        return nullptr;
    }
    *code = 0;
    return r;
}

// Unlike the server calls, this returns the record even on failure; the caller must check *code
// and still call SockFree. It sends an empty datagram to the server, and the reply's sender (the
// per-client socket from AcceptSocket) becomes the connected peer.
SockRec* SockUdpRegister(const char* host, int port, int bind_any, int* code, int timeout_ms) {
    *code = -1;
    SockRec* r = new_rec(host, SOCK_REC_DGRAM, bind_any, port);
    if (!r) return nullptr;
    if (SockResolve(r, 0) != 0 || DatagramSocket(r) < 0) return r;
    if (SockBindAny(r) != 0) {
        *code = neg_errno();
        return r;
    }
    char tmp[4];
    // Each recv removes one stale datagram, so a late reply from an earlier attempt is not taken
    // as the answer.
    while (SockWaitReadable(r, 0) == 1) {
        if (recv(r->fd, tmp, sizeof tmp, 0) < 0) break;
    }
    // The length is 0, so tmp's contents are never sent; only an empty datagram goes out.
    if (sendto(r->fd, tmp, 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) < 0) {
        *code = neg_errno();
        return r;
    }
    // A time-out or poll error leaves *code at -1.
    if (SockWaitReadable(r, timeout_ms) != 1) {
        *code = -1;
        return r;
    }
    socklen_t len = sizeof r->peer;
    // recvfrom replaces r->peer with the reply's sender before connect pins the socket to it.
    if (recvfrom(r->fd, tmp, sizeof tmp, 0, reinterpret_cast<sockaddr*>(&r->peer), &len) < 0) {
        *code = neg_errno();
        return r;
    }
    if (connect(r->fd, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) != 0) {
        *code = neg_errno();
        return r;
    }
    *code = 0;
    return r;
}

// Also returns the record on failure. A backlog below 1 becomes 4096.
SockRec* SockTcpListen(const char* host, int port, int bind_any, int* code, int backlog) {
    *code = -1;
    SockRec* r = new_rec(host, SOCK_REC_STREAM, bind_any, port);
    if (!r) return nullptr;
    if (SockResolve(r, 1) != 0 || StreamSocket(r) < 0) return r;
    set_reuse(r);
    if (bind(r->fd, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) != 0 ||
        listen(r->fd, backlog < 1 ? 4096 : backlog) != 0) {
        *code = neg_errno();
        return r;
    }
    *code = 0;
    return r;
}

// connect is retried when a signal interrupts it. *code is 0 or the negative errno, and the record
// is returned either way.
SockRec* SockTcpConnect(const char* host, int port, int bind_any, int* code) {
    *code = -1;
    SockRec* r = new_rec(host, SOCK_REC_STREAM, bind_any, port);
    if (!r) return nullptr;
    if (SockResolve(r, 0) != 0 || StreamSocket(r) < 0) return r;
    int rc;
    do {
        rc = connect(r->fd, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer));
    } while (rc != 0 && errno == EINTR);
    *code = rc == 0 ? 0 : neg_errno();
    return r;
}

// Unlike the other calls, *code here is a positive errno value: EINVAL for a bad listener and
// ENOMEM if the record cannot be allocated.
SockRec* AcceptSocket(SockRec* l, int* code) {
    *code = EINVAL;
    if (!l || l->fd < 0) return nullptr;
    SockRec* r = new_rec(l->host, l->type, l->bind_any, l->port);
    if (!r) {
        *code = ENOMEM;
        return nullptr;
    }
    if (l->type == SOCK_REC_STREAM) {
        socklen_t len = sizeof r->peer;
        r->fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&r->peer), &len, SOCK_CLOEXEC);
        if (r->fd < 0) {
            *code = errno;
            SockFree(r);
            return nullptr;
        }
        *code = 0;
        return r;
    }
    // Server side of the registration: the request's sender becomes the peer
    // of a new socket on a system-chosen port, which answers it.
    socklen_t len = sizeof r->peer;
    char tmp[1];
    // A zero-length recvfrom takes the whole pending datagram off the queue and records its sender
    // as the new socket's peer.
    if (recvfrom(l->fd, tmp, 0, 0, reinterpret_cast<sockaddr*>(&r->peer), &len) < 0 || DatagramSocket(r) < 0) {
        *code = errno ? errno : EINVAL;
        SockFree(r);
        return nullptr;
    }
    // When the listener's bind_any is not 1, nothing is bound here and the sendto below gives the
    // socket an ephemeral port.
    if (SockBindAny(r) != 0) {
        *code = errno ? errno : EINVAL;
        SockFree(r);
        return nullptr;
    }
    // This empty reply tells the client the new socket's address. A failure is only logged, and
    // the socket is still returned with code 0.
    if (sendto(r->fd, tmp, 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&r->peer), addr_len(r->peer)) < 0)
        std::perror("sendto() failed in AcceptSocket()");
    *code = 0;
    return r;
}

// For streams, shutdown ends the connection in both directions before close, even if other
// descriptors refer to it.
void SockFree(SockRec* r) {
    if (!r) return;
    if (r->fd >= 0 && r->type == SOCK_REC_STREAM) shutdown(r->fd, SHUT_RDWR);
    close_fd(r);
    std::free(r);
}

int SockWaitReadable(SockRec* r, int ms) { return r ? wait_fd(r->fd, POLLIN, ms) : -1; }
int SockWaitWritable(int fd, int ms) { return wait_fd(fd, POLLOUT, ms); }

void SockSetNonBlocking(SockRec* r) {
    if (!r || r->fd < 0) return;
    int fl = fcntl(r->fd, F_GETFL);
    if (fl < 0) return;
    fcntl(r->fd, F_SETFL, fl | O_NONBLOCK);
}

// Returns the size of pending data without removing it: for streams, up to 2048 bytes available;
// for datagrams, the next datagram's size, capped at 2048. A result of 0 also covers an empty
// datagram, and -10 means an error or a hang-up with no data left.
int SockPeekCount(SockRec* r) {
    if (!r || r->fd < 0) return -10;
    pollfd p{r->fd, POLLIN, 0};
    int rc = poll(&p, 1, 0);
    if (rc < 0) return -10;
    if (rc == 0) return 0;
    if (p.revents & (POLLERR | POLLNVAL)) return -10;
    if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) return -10;
    char buf[2048];
    ssize_t n = recv(r->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -10;
    return static_cast<int>(n);
}

// Returns 0 after discarding bytes, or the peek result when nothing was removed. For a stream, at
// most 2048 bytes go per call.
int SockDiscard(SockRec* r) {
    int n = SockPeekCount(r);
    if (n <= 0) {
        // An empty datagram is still one datagram to remove.
        if (n == 0 && r && r->type == SOCK_REC_DGRAM && SockWaitReadable(r, 0) == 1) {
            char tmp[1];
            recv(r->fd, tmp, 0, MSG_DONTWAIT);
        }
        return n;
    }
    auto* buf = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
    if (!buf) return -1;
    recv(r->fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    std::free(buf);
    return 0;
}

// Removes and counts leading empty datagrams. It returns the size of the first non-empty one, 0
// when the queue runs dry, or -10 on error. For example, two empty datagrams followed by a
// 100-byte one give *count 2 and a return of 100.
int SockCountEmptyDatagrams(SockRec* r, int* count) {
    *count = 0;
    for (;;) {
        int w = SockWaitReadable(r, 0);
        if (w < 0) return -10;
        if (w == 0) return 0;
        int n = SockPeekCount(r);
        if (n < 0) return -10;
        if (n > 0) return n;
        char tmp[1];
        if (recv(r->fd, tmp, 0, MSG_DONTWAIT) < 0) return (errno == EAGAIN) ? 0 : -10;
        ++*count;
    }
}

// Each call overwrites r->peer with the sender, so a later SockSend on a datagram record replies
// to the last sender. A negative size reads 0 bytes.
static int recv_from_flags(SockRec* r, void* buf, int size, int flags) {
    if (!r || r->fd < 0) return -1;
    socklen_t len = sizeof r->peer;
    ssize_t n = recvfrom(r->fd, buf, static_cast<size_t>(size < 0 ? 0 : size), flags,
                         reinterpret_cast<sockaddr*>(&r->peer), &len);
    return n < 0 ? neg_errno() : static_cast<int>(n);
}

int SockRecvFrom(SockRec* r, void* buf, int size) { return recv_from_flags(r, buf, size, 0); }
int SockPeekFrom(SockRec* r, void* buf, int size) { return recv_from_flags(r, buf, size, MSG_PEEK); }

// Streams use send and datagrams go to r->peer. MSG_NOSIGNAL turns a closed peer into an EPIPE
// error instead of a SIGPIPE.
int SockSend(SockRec* r, const void* data, int len) {
    if (!r || r->fd < 0) return -1;
    ssize_t n;
    if (r->type == SOCK_REC_STREAM) {
        n = send(r->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } else {
        n = sendto(r->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&r->peer),
                   addr_len(r->peer));
        if (n < 0) std::perror("sendto()");
    }
    return n < 0 ? neg_errno() : static_cast<int>(n);
}

// One cache entry is shared by all records and threads. A change of host, port or socket type
// triggers a new lookup, and the address is copied under the lock and sent after it is released.
int SockSendToText(SockRec* r, const char* host, int port, int len, const void* data) {
    if (!r || r->fd < 0 || !host) return -1;
    sockaddr_storage to{};
    {
        SendToCache& c = send_to_cache();
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.port != port || c.type != r->type || std::strcmp(c.host, host) != 0) {
            // The port is marked invalid before resolving, so a failed lookup cannot leave an
            // entry that matches the next call.
            c.port = -1;
            ++c.resolves;
            if (resolve_into(host, port, r->type, 0, &c.addr) != 0) return -1;
            std::snprintf(c.host, sizeof c.host, "%s", host);
            c.port = port;
            c.type = r->type;
        }
        to = c.addr;
    }
    ssize_t n =
        sendto(r->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), addr_len(to));
    return n < 0 ? neg_errno() : static_cast<int>(n);
}

uint64_t SockSendToTextResolveCount() {
    SendToCache& c = send_to_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.resolves;
}

// Reports the socket's own bound address, while GetPeerDottedAddress reports the stored peer. Both
// return an empty string for a null record.
const char* GetDottedAddress(SockRec* r) {
    sockaddr_storage a;
    if (!r) return "";
    if (local_addr(r, &a) != 0) return "";
    return addr_text(a);
}

const char* GetPeerDottedAddress(SockRec* r) {
    if (!r) return "";
    return addr_text(r->peer);
}

int GetPortNumber(SockRec* r) { return r ? addr_port(r->peer) : -1; }

// Returns 0 when the record or getsockname fails, which SockBoundDatagram stores as its port.
int GetLocalPortNumber(SockRec* r) {
    sockaddr_storage a;
    if (!r || local_addr(r, &a) != 0) return 0;
    return addr_port(a);
}

// Returns the local IPv4 address in network byte order, and 0 on any failure.
uint32_t GetIPAddressSA(SockRec* r) {
    sockaddr_storage a;
    if (!r || local_addr(r, &a) != 0) return 0;
    if (a.ss_family != AF_INET) {
        std::printf("ERROR: GetIPAddressSA() not implemented for requested address family !\n");
        return 0;
    }
    return reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr;
}

int GetSockMaxMessageSize(SockRec*) {
    std::fprintf(stderr, "ERROR: GetSockMaxMessageSize() not yet implemented !\n");
    return 1024;
}

// Returns the option value, or a negative errno on failure.
static int get_int_opt(SockRec* r, int level, int opt) {
    if (!r || r->fd < 0) return -1;
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(r->fd, level, opt, &v, &len) == 0 ? v : neg_errno();
}

static int set_int_opt(SockRec* r, int level, int opt, int v) {
    if (!r || r->fd < 0) return -1;
    return setsockopt(r->fd, level, opt, &v, sizeof v) == 0 ? 0 : neg_errno();
}

int SockGetRecvBuf(SockRec* r) { return get_int_opt(r, SOL_SOCKET, SO_RCVBUF); }
// Returns the requested size, not a value read back from the socket.
int SockSetRecvBuf(SockRec* r, int size) {
    int rc = set_int_opt(r, SOL_SOCKET, SO_RCVBUF, size);
    return rc == 0 ? size : rc;
}
int SockGetSendBuf(SockRec* r) { return get_int_opt(r, SOL_SOCKET, SO_SNDBUF); }
int SockSetSendBuf(SockRec* r, int size) {
    int rc = set_int_opt(r, SOL_SOCKET, SO_SNDBUF, size);
    return rc == 0 ? size : rc;
}
// The result is discarded; the value is reduced to 0 or 1 before it is set.
void SockSetNoDelay(SockRec* r, int on) { set_int_opt(r, IPPROTO_TCP, TCP_NODELAY, on != 0); }
void SockSetBroadcast(SockRec* r, int on) { set_int_opt(r, SOL_SOCKET, SO_BROADCAST, on != 0); }
int SockSetKeepalive(SockRec* r, int value) { return set_int_opt(r, SOL_SOCKET, SO_KEEPALIVE, value); }

// Returns -2 unless both times exceed 1000 ms. Milliseconds round up to whole seconds, so 1500
// becomes 2, and the probe count is fixed at 10. The first failing step stops the rest and its
// negative errno is returned.
int SockSetKeepaliveVals(SockRec* r, int on, int idle_ms, int interval_ms) {
    if (!r) return -1;
    if (idle_ms <= 1000 || interval_ms <= 1000) return -2;
    int rc = set_int_opt(r, SOL_SOCKET, SO_KEEPALIVE, on != 0);
    if (rc == 0) rc = set_int_opt(r, IPPROTO_TCP, TCP_KEEPIDLE, (idle_ms + 999) / 1000);
    if (rc == 0) rc = set_int_opt(r, IPPROTO_TCP, TCP_KEEPINTVL, (interval_ms + 999) / 1000);
    if (rc == 0) rc = set_int_opt(r, IPPROTO_TCP, TCP_KEEPCNT, 10);
    return rc;
}

static int dotted(const char* text, in_addr* out) { return (text && inet_pton(AF_INET, text, out) == 1) ? 0 : -1; }

// join selects adding or dropping membership. An empty or non-numeric interface falls back to
// INADDR_ANY, letting the system choose.
int SetSockJoinMulticastGroup(SockRec* r, const char* group, const char* iface, int join) {
    if (!r || r->fd < 0) return -1;
    ip_mreq m{};
    if (dotted(group, &m.imr_multiaddr) != 0) return -1;
    if (!iface || !iface[0] || dotted(iface, &m.imr_interface) != 0) m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(r->fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) != 0) {
        int rc = neg_errno();
        std::perror(join ? "ERROR: SetSockJoinMulticastGroup join" : "ERROR: SetSockJoinMulticastGroup leave");
        return rc;
    }
    return 0;
}

// An empty interface returns 0 without changing the socket.
int SetSockMulticastIF(SockRec* r, const char* iface) {
    if (!iface || !iface[0]) return 0;
    if (!r || r->fd < 0) return -1;
    in_addr a{};
    if (dotted(iface, &a) != 0) return -1;
    if (setsockopt(r->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
        int rc = neg_errno();
        std::perror("ERROR: SetSockMulticastIF");
        return rc;
    }
    return 0;
}

// The IPv4 option takes a single byte, so the TTL is passed as unsigned char.
int SetSockMulticastTTL(SockRec* r, uint8_t ttl) {
    if (!r || r->fd < 0) return -1;
    unsigned char v = ttl;
    if (setsockopt(r->fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0) {
        int rc = neg_errno();
        std::perror("ERROR: SetSockMulticastTTL");
        return rc;
    }
    return 0;
}

int SetSockMulticastLoop(SockRec* r, int on) {
    if (!r || r->fd < 0) return -1;
    unsigned char v = on ? 1 : 0;
    if (setsockopt(r->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) != 0) {
        int rc = neg_errno();
        std::perror("ERROR: SetSockMulticastLoop");
        return rc;
    }
    return 0;
}

int IsMulticastAddress(const char* text) {
    in_addr a{};
    if (dotted(text, &a) != 0) return 0;
    uint32_t v = ntohl(a.s_addr);
    return (v >= 0xE0000000u && v <= 0xEFFFFFFFu) ? 1 : 0;
}

}  // namespace condev
