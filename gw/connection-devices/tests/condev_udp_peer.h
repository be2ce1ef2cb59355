// A plain datagram socket on 127.0.0.1 that plays the other side of the UDP
// protocols in the device tests and the fuzz targets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace condev_test {

// Bound to a system-chosen port.
class UdpPeer {
public:
    UdpPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
    bool Send(int to, const void* data, size_t n) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to));
        return sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(n);
    }
    bool Send(int to, const std::string& bytes) const { return Send(to, bytes.data(), bytes.size()); }
    void SendNulls(int to, int count) const {
        for (int i = 0; i < count; ++i) Send(to, "");
    }
    // One datagram within ms; false when none came. *from: the source port.
    bool Recv(std::string* out, int ms = 2000, int* from = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[70000];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return false;
        out->assign(buf, static_cast<size_t>(n));
        if (from) *from = ntohs(a.sin_port);
        return true;
    }
    // Datagrams that come within ms of each other.
    std::vector<std::string> Drain(int ms = 100) const {
        std::vector<std::string> all;
        std::string one;
        while (Recv(&one, ms)) all.push_back(one);
        return all;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace condev_test
