// Fuzz target: the accept of a UDP/TLW server (mode 8) over arbitrary
// datagrams from two senders, with the peers it makes receiving, sending and
// leaving in between.
//
// Input: records (fuzz_condev_datagrams.h). Control bit 0: the second sender;
// bit 1: the last peer made receives what it holds (bit 2: one byte more);
// bit 3: it sends the record's bytes; bit 4: it disconnects and is freed.
#include <memory>
#include <vector>

#include "condev_internal.h"
#include "fuzz_condev_datagrams.h"

namespace {

struct Fixture {
    fuzz_udp::Raw a, b;
    condev::SockDev* server = nullptr;
    int port = 0;
    Fixture() {
        server = condev::kxcv_SockDevInit();
        condev::kxcv_SockSetIntProp(server, condev::KXCV_P_SOCK_MODE, 8);
        condev::kxcv_SockSetIntProp(server, condev::KXCV_P_RECV_WAIT, 0);
        condev::kxcv_SockSetIntProp(server, condev::KXCV_P_IDLE_TIMEOUT, 0);
        condev::kxcv_SockSetStrProp(server, condev::KXCV_P_HOST, "127.0.0.1");
        if (condev::kxcv_SockStartServer(server) == 0) port = server->port;
    }
};

void free_peer(condev::SockDev* p) { condev::kxcv_SockDevFree(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (f.port <= 0 || size > 4096) return 0;
    fuzz_udp::QuietStdout quiet;
    std::vector<std::unique_ptr<condev::SockDev, decltype(&free_peer)>> peers;
    f.server->tlw_id = 0;
    fuzz_udp::Records in{data, size};
    uint8_t control = 0;
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    uint8_t buf[512];
    while (in.Next(&control, &bytes, &len)) {
        ((control & 1) ? f.b : f.a).Send(f.port, bytes, len);
        if (condev::SockDev* p = condev::kxcv_SockAccept(f.server)) {
            condev::kxcv_SockSetIntProp(p, condev::KXCV_P_RECV_WAIT, 1);
            peers.emplace_back(p, &free_peer);
        }
        if (peers.empty()) continue;
        condev::SockDev* p = peers.back().get();
        if (control & 2) {
            int n = condev::kxcv_SockBytesAvailable(p);
            if (n >= 0) {
                n += (control & 4) ? 1 : 0;
                if (n > static_cast<int>(sizeof buf)) n = sizeof buf;
                condev::kxcv_SockReceive(p, buf, n);
            }
        }
        if (control & 8) condev::kxcv_SockSend(p, bytes, static_cast<int>(len));
        if (control & 16) {
            condev::kxcv_SockDisconnect(p);
            peers.pop_back();
        }
    }
    peers.clear();
    fuzz_udp::Drain(f.server->sock->fd);
    fuzz_udp::Drain(f.a.fd());
    fuzz_udp::Drain(f.b.fd());
    return 0;
}
