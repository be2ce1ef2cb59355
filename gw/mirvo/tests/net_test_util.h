// Plain loopback sockets for the connection tests: the peer on the other
// side of a connection object or a fan-out server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace nettest {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The loopback address with a port (0: any).
inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A loopback port that was free a moment ago, taken below the system's
// ephemeral range: a server that stops and starts again on it (a caster
// restart) must find it free, and outgoing connections of other tests (or
// the service's own connection attempts while the server is down) take their
// local ports from that range only.
inline int FreePort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Below the range when it leaves room there; else what the system gives.
        const int want = low > 11000 ? std::uniform_int_distribution<int>(10000, low - 1)(pick) : 0;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(want);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            continue;
        }
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        close(fd);
        return ntohs(a.sin_port);
    }
    return -1;
}

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            Close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Socket() { Close(); }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Connects to 127.0.0.1:port; rcvbuf > 0 shrinks the receive buffer first.
    static Socket Connect(int port, int rcvbuf = 0) {
        Socket s(socket(AF_INET, SOCK_STREAM, 0));
        if (rcvbuf > 0) setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = Loopback(port);
        if (connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.Close();
        return s;
    }
    // A listening socket on 127.0.0.1 with a system-chosen port.
    static Socket Listen(int* port) { return ListenAt(0, port); }
    // Listens on a given port (a server restarting where its peers expect
    // it); 0: any free port. The port taken goes to *port.
    static Socket ListenAt(int want, int* port) {
        Socket s(socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Loopback(want);
        if (bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd_, 16) != 0) {
            s.Close();
            return s;
        }
        socklen_t n = sizeof a;
        getsockname(s.fd_, reinterpret_cast<sockaddr*>(&a), &n);
        *port = ntohs(a.sin_port);
        return s;
    }
    Socket Accept(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return Socket();
        return Socket(accept(fd_, nullptr, nullptr));
    }
    bool SendAll(const std::string& data) const {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `want` bytes have arrived, the peer closes or ms pass.
    std::string Receive(size_t want, int ms) const {
        std::string out;
        const auto t0 = Clock::now();
        char buf[65536];
        while (out.size() < want) {
            const int64_t left = ms - MsSince(t0);
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) != 1) break;
            const size_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
            ssize_t n = recv(fd_, buf, room, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // What has arrived so far (up to `want` bytes), without waiting.
    std::string ReceiveNow(size_t want) const {
        std::string out;
        char buf[65536];
        pollfd p{fd_, POLLIN, 0};
        while (out.size() < want && poll(&p, 1, 0) == 1) {
            const size_t room = want - out.size() < sizeof buf ? want - out.size() : sizeof buf;
            const ssize_t n = recv(fd_, buf, room, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the peer has closed (end of stream or error) within ms.
    bool PeerClosed(int ms) const {
        const auto t0 = Clock::now();
        char buf[4096];
        for (;;) {
            const int64_t left = ms - MsSince(t0);
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace nettest
