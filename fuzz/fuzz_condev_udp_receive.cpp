// Fuzz target: the receive of a UDP/TLW client (mode 10) over arbitrary
// datagrams from its server and from a third port.
//
// Input: byte 0 = the connection's id, byte 1 = the last sequence accepted;
// then records (fuzz_condev_datagrams.h). Control bit 0: the datagram comes
// from the third port; bit 1: ask the bytes available and receive them (bit
// 2: one byte more); else bits 3-7 give the receive count (1..32).
#include <poll.h>

#include <thread>

#include "condev_internal.h"
#include "fuzz_condev_datagrams.h"

namespace {

struct Fixture {
    fuzz_udp::Raw server, third;
    condev::SockDev* client = nullptr;
    int port = 0;
    Fixture() {
        client = condev::kxcv_SockDevInit();
        condev::kxcv_SockSetIntProp(client, condev::KXCV_P_SOCK_MODE, 10);
        condev::kxcv_SockSetIntProp(client, condev::KXCV_P_RECV_WAIT, 2000);
        std::thread answer([this] {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            uint8_t req[2];
            pollfd p{server.fd(), POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return;
            if (recvfrom(server.fd(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) != 2) return;
            const uint8_t ans[2] = {1, 1};
            sendto(server.fd(), ans, 2, 0, reinterpret_cast<sockaddr*>(&from), len);
        });
        const bool ok = condev::kxcv_SockConnect(client, server.text().c_str()) == 0;
        answer.join();
        if (!ok) return;
        port = condev::kxcv_SockGetIntProp(client, condev::KXCV_P_LOCAL_PORT);
        condev::kxcv_SockSetIntProp(client, condev::KXCV_P_RECV_WAIT, 0);
        condev::kxcv_SockSetIntProp(client, condev::KXCV_P_IDLE_TIMEOUT, 0);
        condev::kxcv_SockSetIntProp(client, condev::KXCV_P_KEEPALIVE_INTERVAL, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (f.port <= 0 || size < 2 || size > 4096) return 0;
    fuzz_udp::QuietStdout quiet;
    condev::SockDev* d = f.client;
    fuzz_udp::Drain(d->sock->fd);
    condev::kxcv_PendClear(d);
    d->tlw_id = data[0];
    d->tlw_recv_seq = data[1];
    d->tlw_terminated = 0;
    fuzz_udp::Records in{data + 2, size - 2};
    uint8_t control = 0;
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    uint8_t buf[512];
    while (in.Next(&control, &bytes, &len)) {
        ((control & 1) ? f.third : f.server).Send(f.port, bytes, len);
        int n;
        if (control & 2) {
            n = condev::kxcv_SockBytesAvailable(d);
            if (n < 0) continue;
            n += (control & 4) ? 1 : 0;
        } else {
            n = 1 + (control >> 3);
        }
        if (n > static_cast<int>(sizeof buf)) n = sizeof buf;
        if (n > 0) condev::kxcv_SockReceive(d, buf, n);
    }
    fuzz_udp::Drain(f.server.fd());
    return 0;
}
