// Helpers shared by the connection-device tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "connection_devices/condev.h"

namespace condev_test {

using Dev = condev::ConDevUTPtr;
using Text = condev::ConDevStrPtr;

inline Dev NewDev() { return Dev(condev::NewConDevUT()); }
inline std::string Take(condev::ConDevStr* s) { return Text(s)->c_str(); }

// Device created from an address; null when the address or creation fails.
inline Dev Make(const char* address) {
    Dev d = NewDev();
    if (d->SetConDevAddress(address) == 0 || d->CreateConDev() != 0) return nullptr;
    return d;
}

// A TCP server on 127.0.0.1 with a system-chosen port.
inline Dev LoopbackServer(int* port) {
    Dev d = NewDev();
    d->SetConDevAddress("127.0.0.1:0");
    d->SetServer(1);
    if (d->CreateConDev() != 0 || d->StartServer() != 0) return nullptr;
    *port = d->GetPortnum();
    return d;
}

// A plain listening TCP socket on 127.0.0.1 with a system-chosen port, for
// tests that play the peer themselves; -1 when it cannot be made.
inline int RawLoopbackListener(int* port, int backlog = 128) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace condev_test
