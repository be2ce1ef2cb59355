// Socket device over loopback: TCP exchange and receive semantics, error
// paths, keep-alive options, UDP receiver/sender and multicast.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "condev_internal.h"
#include "condev_test_util.h"

using namespace condev;
using namespace condev_test;

namespace {

std::string Loop(int port) { return "127.0.0.1:" + std::to_string(port); }

// Returns -1 if getsockopt fails, because the value is preset and left untouched.
int IntOpt(int fd, int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, opt, &v, &len);
    return v;
}

// Waits (bounded) until the device reports at least n bytes available.
int WaitAvailable(ConDevUT* d, int n) {
    int avail = 0;
    // Polls 200 times at 5 ms, about 1 s in all. It returns the last count seen, which may still
    // be below n.
    for (int i = 0; i < 200 && (avail = d->GetBytesAvailable()) < n; ++i) usleep(5000);
    return avail;
}

// A port on which nothing listens.
int ClosedPort() {
    // Starts a loopback server only to obtain a free port, then stops it, so nothing listens on
    // the returned port.
    int port = 0;
    Dev s = LoopbackServer(&port);
    s->StopServer();
    return port;
}

// Owns a device made through the C interface. It disconnects and frees the device on scope exit
// and skips a null device.
struct RawDev {
    KxcvDev* d;
    explicit RawDev(KxcvDev* dev) : d(dev) {}
    ~RawDev() {
        if (d) {
            cdecl_kxcv_Disconnect(d);
            cdecl_kxcv_Free(d);
        }
    }
};

}  // namespace

TEST(TcpDevice, ExchangeWithAllOrNothingReceive) {
    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Take(server->GetPortnumStr()), std::to_string(port));

    Dev client = Make(Loop(port).c_str());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Connect(nullptr), 0);
    EXPECT_EQ(client->IsConnected(), 1);
    // The sentinel shows that Accept wrote the elapsed time back. The time must stay below 5 s.
    uint64_t ms = 99999;
    Dev peer(server->Accept(&ms));
    ASSERT_TRUE(peer);
    EXPECT_LT(ms, 5000u);
    EXPECT_EQ(peer->IsAcceptedClient(), 1);
    EXPECT_EQ(peer->GetSubType(), CONDEV_SUB_TCP);
    std::string client_port = Take(client->GetPortnumStr());
    // The accepted side's address names the client's local port, and the client's address names
    // the server port.
    EXPECT_EQ(Take(peer->GetAddress()), "127.0.0.1:" + client_port);
    EXPECT_EQ(Take(client->GetAddress()), Loop(port));

    ASSERT_EQ(peer->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 50), 0);
    ASSERT_EQ(client->Send("abcd", 4), 4);
    char buf[16] = {};
    // Only 4 of the requested 10 bytes have arrived. The receive returns 0 with code -1 and the
    // time-out text, and keeps the 4 bytes buffered.
    EXPECT_EQ(peer->Receive(buf, 10), 0);
    EXPECT_EQ(peer->GetLastError(), -1);
    EXPECT_EQ(Take(peer->GetLastErrorText()), "TCP/UDP input timeout");
    EXPECT_EQ(peer->GetBytesAvailable(), 4);  // held back for the next receive
    ASSERT_EQ(client->Send("efghij", 6), 6);
    peer->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 2000);
    // After six more bytes, the same 10-byte receive returns the whole "abcdefghij" in order.
    ASSERT_EQ(peer->Receive(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");

    ASSERT_EQ(peer->Send("xyz12", 5), 5);
    EXPECT_EQ(WaitAvailable(client.get(), 5), 5);
    ASSERT_EQ(client->Receive(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "xyz12");
    client->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 10);
    // Over TCP, WaitForData returns 0 when nothing arrives within the 10 ms wait. A serial line
    // returns -1 instead.
    EXPECT_EQ(client->WaitForData(), 0);

    ASSERT_EQ(client->Disconnect(), 0);
    EXPECT_EQ(client->IsConnected(), 0);
    // The client has closed, so the peer's receive fails with KXCV_ERR_TCP_RECEIVE and the peer
    // then reports itself disconnected.
    EXPECT_EQ(peer->Receive(buf, 1), -1);
    EXPECT_EQ(peer->GetLastError(), KXCV_ERR_TCP_RECEIVE);
    EXPECT_EQ(Take(peer->GetLastErrorText()), "Error receiving TCP data");
    EXPECT_EQ(peer->IsConnected(), 0);

    // A reconnect without an address goes to the same host and port.
    ASSERT_EQ(client->Connect(nullptr), 0);
    Dev peer2(server->Accept());
    ASSERT_TRUE(peer2);
    EXPECT_EQ(peer->Disconnect(), 0);
    EXPECT_EQ(server->StopServer(), 0);
}

TEST(TcpDevice, ErrorPathsYieldTheirCodeAndText) {
    Dev client = Make(Loop(ClosedPort()).c_str());
    ASSERT_TRUE(client);
    // A refused connect returns the negated errno. Its text quotes 111, the Linux value of
    // ECONNREFUSED.
    EXPECT_EQ(client->Connect(nullptr), -ECONNREFUSED);
    EXPECT_EQ(client->GetLastError(), KXCV_ERR_TCP_CONNECT);
    EXPECT_EQ(Take(client->GetLastErrorText()), "Error connecting TCP/IP. Error code 111.");

    RawDev raw(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    // A new device has no stored address, so reconnecting with an empty one fails with -1.
    EXPECT_EQ(cdecl_kxcv_Connect(raw.d, ""), -1);
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(raw.d), "Cannot Re-Connect to unkwon Address!");
    EXPECT_EQ(cdecl_kxcv_GetLastError(raw.d), -1);
    char b[4];
    EXPECT_EQ(cdecl_kxcv_Receive(raw.d, b, 4), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(raw.d), KXCV_ERR_CLOSED);
    EXPECT_EQ(cdecl_kxcv_Disconnect(raw.d), -1);
    // Keep-alive settings need an open socket. Without one they fail with "No socket".
    EXPECT_EQ(cdecl_kxcv_SetSockKeepaliveVals(raw.d, 1, 5000, 5000), -1);
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(raw.d), "No socket");
    cdecl_kxcv_SetIntProperty(raw.d, KXCV_P_SOCK_MODE, 3);
    // In this socket mode an address without a colon has no port, and fails with the UDP port
    // error.
    EXPECT_EQ(cdecl_kxcv_Connect(raw.d, "nocolon"), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(raw.d), KXCV_ERR_UDP_PORT);

    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    // A 30 ms connect time-out bounds Accept. With no client waiting it returns null with code -1
    // and "Timeout".
    server->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, 30);
    EXPECT_EQ(server->Accept(), nullptr);
    EXPECT_EQ(server->GetLastError(), -1);
    EXPECT_EQ(Take(server->GetLastErrorText()), "Timeout");

    // A second server on the same port and interface cannot start.
    Dev twin = NewDev();
    twin->SetConDevAddress(Loop(port).c_str());
    twin->SetServer(1);
    ASSERT_EQ(twin->CreateConDev(), 0);
    testing::internal::CaptureStderr();
    // The same address is already bound, so StartServer returns the negated EADDRINUSE and sets
    // KXCV_ERR_TCP_SERVER.
    EXPECT_EQ(twin->StartServer(), -EADDRINUSE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(twin->GetLastError(), KXCV_ERR_TCP_SERVER);
}

TEST(TcpDevice, PortsOutsideTheTcpRangeAreRefused) {
    // The listener is where a port number wrapped to 16 bits would land.
    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    // port + 65536 would come down to the listener's own port if it were cut to 16 bits. Any
    // truncation would therefore connect, and the Accept below would see it.
    const std::string wrapped = std::to_string(port + 65536);
    struct Case {
        std::string address;
        int mode;
        int code;
        const char* text;
    } cases[] = {
        {"127.0.0.1:" + wrapped, 1, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:" + std::to_string(port + 4294967296LL), 1, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:99999999999999999999999", 11, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:0", 1, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:-1", 1, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:", 1, KXCV_ERR_TCP_PORT, "Unknown TCP port"},
        {"127.0.0.1:" + wrapped, 7, KXCV_ERR_UDP_PORT, "Unknown UDP port"},
    };
    // Each case must fail before any socket exists. The descriptor stays -1, and the error matches
    // the mode: TCP port for modes 1 and 11, UDP port for mode 7.
    for (const Case& c : cases) {
        RawDev raw(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
        cdecl_kxcv_SetIntProperty(raw.d, KXCV_P_SOCK_MODE, c.mode);
        EXPECT_EQ(cdecl_kxcv_Connect(raw.d, c.address.c_str()), -1) << c.address;
        EXPECT_EQ(cdecl_kxcv_GetLastError(raw.d), c.code) << c.address;
        EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(raw.d), c.text) << c.address;
        EXPECT_EQ(kxcv_SockDescriptor(static_cast<SockDev*>(raw.d)), -1) << c.address;
    }
    // Through the facade, and when reconnecting to a stored port.
    Dev client = Make(("127.0.0.1:" + wrapped).c_str());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Connect(nullptr), -1);
    EXPECT_EQ(client->GetLastError(), KXCV_ERR_TCP_PORT);
    RawDev again(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    cdecl_kxcv_SetStrProperty(again.d, KXCV_P_HOST, "127.0.0.1");
    // The same out-of-range port, stored as a property and used through an empty reconnect
    // address, is refused too.
    cdecl_kxcv_SetIntProperty(again.d, KXCV_P_PORT, port + 65536);
    EXPECT_EQ(cdecl_kxcv_Connect(again.d, ""), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(again.d), KXCV_ERR_TCP_PORT);
    server->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, 30);
    EXPECT_EQ(server->Accept(), nullptr);  // nobody reached the listener

    // Servers: port 0 is any free port, numbers beyond 65535 are refused.
    for (const std::string& p : {wrapped, std::to_string(port + 4294967296LL)}) {
        Dev twin = Make(p.c_str());
        ASSERT_TRUE(twin) << p;
        testing::internal::CaptureStderr();
        EXPECT_EQ(twin->StartServer(), -EINVAL) << p;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(twin->GetLastError(), KXCV_ERR_TCP_SERVER) << p;
        EXPECT_NE(Take(twin->GetLastErrorText()).find("out of range"), std::string::npos) << p;
    }
}

TEST(TcpDevice, ReconnectsRaceConcurrentTrafficSafely) {
    // Accepts and drops every connection.
    int port = 0;
    const int lfd = RawLoopbackListener(&port);
    ASSERT_GE(lfd, 0);
    const std::string address = Loop(port);
    std::atomic<bool> stop{false};
    // Accepts each connection and closes it at once, so the device keeps meeting peers that have
    // gone away.
    std::thread acceptor([&] {
        while (!stop) {
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0) break;
            close(c);
        }
    });

    RawDev d(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    // A 1 ms receive wait keeps the receiver thread cycling quickly between calls.
    cdecl_kxcv_SetIntProperty(d.d, KXCV_P_RECV_WAIT, 1);
    ASSERT_EQ(cdecl_kxcv_Connect(d.d, address.c_str()), 0);
    std::thread sender([&] {
        char b[64] = {};
        while (!stop) cdecl_kxcv_Send(d.d, b, sizeof b);
    });
    std::thread receiver([&] {
        char b[64];
        while (!stop) {
            cdecl_kxcv_GetBytesAvailable(d.d);
            cdecl_kxcv_Receive(d.d, b, sizeof b);
        }
    });
    int failed = 0;
    // Reconnects 300 times while sends and receives run on the same device. Every connect must
    // succeed despite the concurrent traffic.
    for (int i = 0; i < 300; ++i) {
        cdecl_kxcv_Disconnect(d.d);
        failed += cdecl_kxcv_Connect(d.d, address.c_str()) != 0;
    }
    stop = true;
    sender.join();
    receiver.join();
    // shutdown wakes the blocked accept, so the acceptor thread can be joined.
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    acceptor.join();
    EXPECT_EQ(failed, 0);
}

TEST(TcpDevice, ServersBindEveryInterfaceUnlessOneIsNamed) {
    // "0000" names no interface, and the server binds 0.0.0.0. A loopback server reports
    // 127.0.0.1.
    Dev any = Make("0000");
    ASSERT_TRUE(any);
    ASSERT_EQ(any->StartServer(), 0);
    EXPECT_EQ(Take(any->GetStrProperty(ConDevUT::PROP_S_LOCAL_ADDRESS)), "0.0.0.0");
    int port = 0;
    Dev one = LoopbackServer(&port);
    ASSERT_TRUE(one);
    EXPECT_EQ(Take(one->GetStrProperty(ConDevUT::PROP_S_LOCAL_ADDRESS)), "127.0.0.1");
}

TEST(TcpDevice, SendToAPeerThatHasGoneFails) {
    int port = 0;
    Dev server = LoopbackServer(&port);
    Dev client = Make(Loop(port).c_str());
    ASSERT_EQ(client->Connect(nullptr), 0);
    Dev peer(server->Accept());
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->Disconnect(), 0);
    int rc = 0;
    // The first sends after the peer closes can still be taken by the local stack. The loop
    // retries for up to 50 × 2 ms until a send fails, which must give KXCV_ERR_TCP_SEND.
    for (int i = 0; i < 50 && rc >= 0; ++i) {
        rc = client->Send("0123456789", 10);
        usleep(2000);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(client->GetLastError(), KXCV_ERR_TCP_SEND);
    EXPECT_EQ(Take(client->GetLastErrorText()), "Error sending TCP data");
}

// A receiving and a sending thread on one device: each reads the result of
// its own call (a time-out for the one, success for the other), never the
// other thread's or a mix of both.
TEST(TcpDevice, ConcurrentSendAndReceiveEachReadTheirOwnResult) {
    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    Dev client = Make(Loop(port).c_str());
    ASSERT_EQ(client->Connect(nullptr), 0);
    Dev peer(server->Accept());
    ASSERT_TRUE(peer);
    // A 1 ms receive wait makes each of the 300 receives below a quick time-out, since the client
    // never sends.
    ASSERT_EQ(peer->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 1), 0);

    std::atomic<bool> receiving{true};
    std::atomic<int> sends{0}, send_wrong{0}, receives{0}, receive_wrong{0};
    // Drains the client so that the peer's sends never stall on a full socket buffer.
    std::thread drain([&] {
        char buf[4096];
        while (receiving) {
            const int n = client->GetBytesAvailable();
            if (n > 0)
                client->Receive(buf, n < 4096 ? n : 4096);
            else
                usleep(1000);
        }
    });
    std::thread sender([&] {
        while (receiving) {
            const bool sent = peer->Send("x", 1) == 1;
            // A send counts as wrong unless it returns 1 with error 0 and empty error text, even
            // while the receive thread keeps setting its time-out error.
            if (!sent || peer->GetLastError() != 0 || Take(peer->GetLastErrorText()) != "") ++send_wrong;
            ++sends;
        }
    });
    char buf[16];
    for (int i = 0; i < 300; ++i) {
        const bool timed_out = peer->Receive(buf, sizeof buf) == 0;
        const int code = peer->GetLastError();
        const std::string text = Take(peer->GetLastErrorText());
        // Each receive must see its own time-out, code -1 with its text, never the sender's
        // success state.
        if (!timed_out || code != -1 || text != "TCP/UDP input timeout") ++receive_wrong;
        ++receives;
    }
    receiving = false;
    sender.join();
    drain.join();
    EXPECT_GT(sends.load(), 0);
    EXPECT_EQ(send_wrong.load(), 0) << sends.load() << " sends";
    EXPECT_EQ(receive_wrong.load(), 0) << receives.load() << " receives";
}

// The socket properties (buffer sizes, local and peer address and port) read
// and set from one thread while another connects and disconnects: each call
// sees a whole socket or none, never one being freed.
TEST(TcpDevice, SocketPropertiesWhileTheConnectionComesAndGoes) {
    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    RawDev client(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    std::atomic<bool> running{true};
    std::atomic<int> reads{0}, wrong{0};
    std::thread reader([&] {
        while (running) {
            const int local = cdecl_kxcv_GetIntProperty(client.d, KXCV_P_LOCAL_PORT);
            const int peer = cdecl_kxcv_GetIntProperty(client.d, KXCV_P_PEER_PORT);
            // The local port must never be negative. The peer port is either -1, when not
            // connected, or the server port.
            if (local < 0 || (peer != -1 && peer != port)) ++wrong;
            cdecl_kxcv_GetIntProperty(client.d, KXCV_P_RCVBUF);
            cdecl_kxcv_GetIntProperty(client.d, KXCV_P_SNDBUF);
            cdecl_kxcv_SetIntProperty(client.d, KXCV_P_SNDBUF, 65536);
            cdecl_kxcv_GetIntProperty(client.d, KXCV_P_LOCAL_IP);
            const std::string host = cdecl_kxcv_GetStrProperty(client.d, KXCV_P_HOST);
            const std::string addr = cdecl_kxcv_GetStrProperty(client.d, KXCV_P_LOCAL_ADDR);
            // Host and local address may be empty between connections. Otherwise they must be
            // 127.0.0.1.
            if ((!host.empty() && host != "127.0.0.1") || (!addr.empty() && addr != "127.0.0.1")) ++wrong;
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(cdecl_kxcv_Connect(client.d, Loop(port).c_str()), 0) << i;
        // Each connection is accepted and dropped at the end of the iteration, so the server
        // backlog does not fill over 2000 rounds.
        Dev peer(server->Accept());
        ASSERT_TRUE(peer) << i;
        ASSERT_EQ(cdecl_kxcv_Disconnect(client.d), 0) << i;
    }
    running = false;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << reads.load() << " reads";
}

TEST(TcpDevice, PeerModesNeitherConnectNorServe) {
    // In modes 6 and 9 both connecting and serving return the negated EOPNOTSUPP, with the UDP
    // connect and UDP server error codes.
    for (int mode : {6, 9}) {
        RawDev peer(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
        cdecl_kxcv_SetIntProperty(peer.d, KXCV_P_SOCK_MODE, mode);
        EXPECT_EQ(cdecl_kxcv_Connect(peer.d, "127.0.0.1:5000"), -EOPNOTSUPP);
        EXPECT_EQ(cdecl_kxcv_GetLastError(peer.d), KXCV_ERR_UDP_CONNECT);
        EXPECT_EQ(cdecl_kxcv_StartServer(peer.d), -EOPNOTSUPP);
        EXPECT_EQ(cdecl_kxcv_GetLastError(peer.d), KXCV_ERR_UDP_SERVER);
    }
    // A registration nobody answers fails after the connect time-out.
    RawDev udp(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    cdecl_kxcv_SetIntProperty(udp.d, KXCV_P_SOCK_MODE, 2);
    cdecl_kxcv_SetIntProperty(udp.d, KXCV_P_CONNECT_TIMEOUT, 20);
    // With nothing answering on the closed port, the mode-2 connect gives up after the 20 ms
    // connect time-out with code -1.
    EXPECT_EQ(cdecl_kxcv_Connect(udp.d, ("127.0.0.1:" + std::to_string(ClosedPort())).c_str()), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(udp.d), KXCV_ERR_UDP_CONNECT);
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(udp.d), "Error connecting UDP. Error code 1.\nmalloc error");
}

TEST(TcpDevice, KeepAliveOptionsReachTheSocket) {
    int port = 0;
    Dev server = LoopbackServer(&port);
    ASSERT_TRUE(server);
    RawDev client(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    // Keep-alive set before connecting is applied to the new socket. The socket also has
    // TCP_NODELAY on.
    ASSERT_EQ(cdecl_kxcv_SetIntProperty(client.d, KXCV_P_KEEPALIVE, 1), 0);
    ASSERT_EQ(cdecl_kxcv_Connect(client.d, Loop(port).c_str()), 0);
    int fd = kxcv_SockDescriptor(static_cast<SockDev*>(client.d));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);

    // Both of these value pairs are refused with -2, while 1001 and 2500 are accepted.
    EXPECT_EQ(cdecl_kxcv_SetSockKeepaliveVals(client.d, 1, 1000, 5000), -2);
    EXPECT_EQ(cdecl_kxcv_SetSockKeepaliveVals(client.d, 1, 5000, 1000), -2);
    ASSERT_EQ(cdecl_kxcv_SetSockKeepaliveVals(client.d, 1, 1001, 2500), 0);
    // Milliseconds round up to whole seconds: 1001 ms gives an idle time of 2 and 2500 ms gives an
    // interval of 3. The probe count becomes 10.
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
    // Disabling clears SO_KEEPALIVE on the socket.
    ASSERT_EQ(cdecl_kxcv_SetSockKeepaliveVals(client.d, 0, 2000, 2000), 0);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

    // The facade: keep-alive on an accepted client through the server.
    server->SetIntProperty(ConDevUT::I_SO_KEEPALIVE, 1);
    Dev other = Make(Loop(port).c_str());
    ASSERT_EQ(other->Connect(nullptr), 0);
    // The first Accept takes the raw client's pending connection from above. The second takes the
    // facade client's, which inherits the server's keep-alive setting.
    Dev first(server->Accept());
    Dev peer(server->Accept());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->SetSockKeepaliveVals(1, 3000, 3000), 0);
    EXPECT_EQ(peer->GetIntProperty(ConDevUT::I_SO_KEEPALIVE), 1);
    int bufsize = peer->GetIntProperty(ConDevUT::I_INPUT_BUFFER_SIZE);
    EXPECT_GT(bufsize, 0);
}

TEST(SocketUtil, AddressesAndDatagrams) {
    EXPECT_EQ(IsMulticastAddress("239.255.255.255"), 1);
    EXPECT_EQ(IsMulticastAddress("224.0.0.0"), 1);
    EXPECT_EQ(IsMulticastAddress("240.0.0.1"), 0);
    EXPECT_EQ(IsMulticastAddress("223.255.255.255"), 0);
    EXPECT_EQ(IsMulticastAddress("caster.example"), 0);

    int port = 0, code = -5;
    // Port 0 asks for any free port. The bound port is written back, and both the record and its
    // local port report it.
    SockRec* rx = SockBoundDatagram("127.0.0.1", &port, &code);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(rx->port, port);
    EXPECT_EQ(GetLocalPortNumber(rx), port);
    EXPECT_STREQ(GetDottedAddress(rx), "127.0.0.1");

    int zero = 0;
    SockRec* tx = SockBoundDatagram("", &zero, &code);
    ASSERT_NE(tx, nullptr);
    uint64_t resolves = SockSendToTextResolveCount();
    // An empty send returns 0, and the 10-byte send returns 10. Together the two sends add exactly
    // one name resolution.
    EXPECT_EQ(SockSendToText(tx, "127.0.0.1", port, 0, ""), 0);
    EXPECT_EQ(SockSendToText(tx, "127.0.0.1", port, 10, "0123456789"), 10);
    EXPECT_EQ(SockSendToTextResolveCount(), resolves + 1);
    ASSERT_EQ(SockWaitReadable(rx, 1000), 1);
    int empties = -1;
    // The count reports 10 and one empty datagram. The 10-byte datagram is still read by
    // SockRecvFrom afterwards.
    EXPECT_EQ(SockCountEmptyDatagrams(rx, &empties), 10);
    EXPECT_EQ(empties, 1);
    char buf[16];
    EXPECT_EQ(SockRecvFrom(rx, buf, sizeof buf), 10);
    EXPECT_STREQ(GetPeerDottedAddress(rx), "127.0.0.1");
    // The sender of the datagram is recorded as the peer, so its port equals the sender's local
    // port.
    EXPECT_EQ(GetPortNumber(rx), GetLocalPortNumber(tx));
    SockFree(tx);
    SockFree(rx);
    EXPECT_EQ(SockSetKeepaliveVals(nullptr, 1, 5000, 5000), -1);
}

TEST(UdpDevice, ReceiverAndSenderKeepDatagramsWhole) {
    // The M suffix makes UDP devices. This receiver binds any free port, read back with
    // GetPortnum.
    Dev rx = Make("0000M");
    ASSERT_TRUE(rx);
    ASSERT_EQ(rx->StartServer(), 0);
    int port = rx->GetPortnum();
    ASSERT_GT(port, 0);
    rx->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 1000);

    Dev tx = Make((Loop(port) + "M").c_str());
    ASSERT_TRUE(tx);
    ASSERT_EQ(tx->Connect(nullptr), 0);
    std::string dgram(60, 'd');
    ASSERT_EQ(tx->Send(dgram.data(), 60), 60);
    char buf[100];
    // A 60-byte datagram arrives whole in a 100-byte buffer, unlike the all-or-nothing TCP
    // receive.
    EXPECT_EQ(rx->Receive(buf, 100), 60);
    rx->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 20);
    // With no datagram in 20 ms, the receive returns 0 with code -1 and "UDP Timeout".
    EXPECT_EQ(rx->Receive(buf, 100), 0);
    EXPECT_EQ(rx->GetLastError(), -1);
    EXPECT_EQ(Take(rx->GetLastErrorText()), "UDP Timeout");
    EXPECT_EQ(rx->Send("x", 1), -1);  // a receiver cannot send

    tx->SetIntProperty(ConDevUT::PROP_I_MULTICAST_TTL, 300);
    // A TTL of 300 is clamped to 255. The later -5 also reads back 255.
    EXPECT_EQ(tx->GetIntProperty(ConDevUT::PROP_I_MULTICAST_TTL), 255);
    tx->SetIntProperty(ConDevUT::PROP_I_MULTICAST_TTL, -5);
    EXPECT_EQ(tx->GetIntProperty(ConDevUT::PROP_I_MULTICAST_TTL), 255);
    EXPECT_EQ(rx->StopServer(), 0);
}

TEST(UdpDevice, MulticastGroupOnLoopback) {
    const char* group = "239.255.71.17";
    Dev rx = Make("0000M");
    ASSERT_TRUE(rx);
    ASSERT_EQ(rx->SetStrProperty(ConDevUT::PROP_S_MULTICAST_ADDRESS, group), 0);
    ASSERT_EQ(rx->SetStrProperty(ConDevUT::PROP_S_MULTICAST_IF, "127.0.0.1"), 0);
    EXPECT_EQ(Take(rx->GetStrProperty(ConDevUT::PROP_S_MULTICAST_IF)), "127.0.0.1");
    // Join errors are kept only to explain a skip. The multicast test ends as skipped, not failed,
    // when the environment cannot loop group traffic.
    testing::internal::CaptureStderr();
    ASSERT_EQ(rx->StartServer(), 0);
    std::string join_err = testing::internal::GetCapturedStderr();
    int port = rx->GetPortnum();

    Dev tx = Make((std::string(group) + ":" + std::to_string(port) + "M").c_str());
    ASSERT_TRUE(tx);
    tx->SetStrProperty(ConDevUT::PROP_S_MULTICAST_IF, "127.0.0.1");
    tx->SetIntProperty(ConDevUT::PROP_I_MULTICAST_LOOP, 1);
    ASSERT_EQ(tx->Connect(nullptr), 0);
    int sent = tx->Send("group-data", 10);
    rx->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 500);
    char buf[32];
    // A receive is tried only if all 10 bytes were sent. Otherwise the send count and the join
    // output explain the skip.
    int got = sent == 10 ? rx->Receive(buf, sizeof buf) : 0;
    if (got != 10)
        GTEST_SKIP() << "multicast over 127.0.0.1 does not work in this sandbox (join: " << join_err << ", send "
                     << sent << ", receive " << got << ")";
    EXPECT_EQ(std::string(buf, 10), "group-data");
    EXPECT_EQ(rx->StopServer(), 0);
}
