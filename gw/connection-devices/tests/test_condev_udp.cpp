// UDP datagram protocols of the socket device on 127.0.0.1: the registration
// of mode 2, NULL frames and their window (modes 2, 5, 6), the mode-4 server
// with its peers, UDP/TLW (modes 8, 9, 10) with ids, sequences, keep-alives,
// end and abort, and the pending input of a receive that ends short. The
// other side is played by plain sockets where the bytes on the wire matter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "condev_internal.h"
#include "condev_test_util.h"
#include "condev_udp_peer.h"

using namespace condev;

namespace {

using Raw = condev_test::UdpPeer;

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

KxcvDevPtr NewSock(int mode, int recv_wait = 300) {
    KxcvDevPtr d(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    cdecl_kxcv_SetIntProperty(d.get(), KXCV_P_SOCK_MODE, mode);
    cdecl_kxcv_SetIntProperty(d.get(), KXCV_P_RECV_WAIT, recv_wait);
    return d;
}

SockDev* Sock(const KxcvDevPtr& d) { return static_cast<SockDev*>(d.get()); }
std::string Text(const KxcvDevPtr& d) { return cdecl_kxcv_GetLastErrorText(d.get()); }
int Code(const KxcvDevPtr& d) { return cdecl_kxcv_GetLastError(d.get()); }
int LocalPort(const KxcvDevPtr& d) { return cdecl_kxcv_GetIntProperty(d.get(), KXCV_P_LOCAL_PORT); }

// A datagram server of the mode on 127.0.0.1 with a system-chosen port.
KxcvDevPtr Server(int mode, int* port, int recv_wait = 300) {
    KxcvDevPtr d = NewSock(mode, recv_wait);
    cdecl_kxcv_SetStrProperty(d.get(), KXCV_P_HOST, "127.0.0.1");
    cdecl_kxcv_SetIntProperty(d.get(), KXCV_P_PORT, 0);
    if (cdecl_kxcv_StartServer(d.get()) != 0) return nullptr;
    *port = cdecl_kxcv_GetIntProperty(d.get(), KXCV_P_PORT);
    return d;
}

KxcvDevPtr Accept(const KxcvDevPtr& server) { return KxcvDevPtr(cdecl_kxcv_Accept(server.get())); }

std::string Receive(const KxcvDevPtr& d, int n, int* rc) {
    std::string buf(static_cast<size_t>(n > 0 ? n : 1), '\0');
    *rc = cdecl_kxcv_Receive(d.get(), buf.data(), n);
    return *rc > 0 ? buf.substr(0, static_cast<size_t>(*rc)) : std::string();
}

// The server side of a registration that a plain socket made with a mode-2
// server; *to: the port the server gave it.
KxcvDevPtr Registered(const Raw& client, KxcvDevPtr* server, int* to) {
    int port = 0;
    *server = Server(2, &port);
    if (!*server) return nullptr;
    client.Send(port, "");
    KxcvDevPtr dev = Accept(*server);
    std::string answer;
    if (!dev || !client.Recv(&answer, 2000, to) || !answer.empty()) return nullptr;
    return dev;
}

// A mode-10 client connected to a plain socket playing the server, which
// answers the request with {id, 1}.
KxcvDevPtr TlwClient(const Raw& server, int id, const std::string& host = "127.0.0.1") {
    KxcvDevPtr d = NewSock(10, 1000);
    std::string request;
    int from = 0;
    std::thread answer([&] {
        if (server.Recv(&request, 2000, &from)) server.Send(from, Bytes({id, 1}));
    });
    const std::string address = host + ":" + std::to_string(server.port());
    const int rc = cdecl_kxcv_Connect(d.get(), address.c_str());
    answer.join();
    EXPECT_EQ(request, Bytes({0, 0}));
    if (rc != 0) return nullptr;
    cdecl_kxcv_SetIntProperty(d.get(), KXCV_P_RECV_WAIT, 60);
    return d;
}

}  // namespace

// Mode 2: the client registers, gets its own server port, exchanges data and
// ends with a burst of NULL frames that ends the server side.
TEST(UdpRegistration, ExchangeOnAPortOfItsOwnAndEndByNullFrames) {
    int port = 0;
    KxcvDevPtr server = Server(2, &port);
    ASSERT_TRUE(server);
    ASSERT_GT(port, 0);
    KxcvDevPtr client = NewSock(2);
    int connected = -99;
    std::thread connecting(
        [&] { connected = cdecl_kxcv_Connect(client.get(), ("127.0.0.1:" + std::to_string(port)).c_str()); });
    KxcvDevPtr accepted = Accept(server);
    connecting.join();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(connected, 0) << Text(client);
    const int own_port = LocalPort(accepted);
    EXPECT_NE(own_port, port);
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(client.get(), KXCV_P_PEER_PORT), own_port);
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(accepted.get(), KXCV_P_PEER_PORT), LocalPort(client));

    int rc = 0;
    ASSERT_EQ(cdecl_kxcv_Send(client.get(), "hello", 5), 5);
    EXPECT_EQ(Receive(accepted, 5, &rc), "hello");
    ASSERT_EQ(cdecl_kxcv_Send(accepted.get(), "back", 4), 4);
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(client.get()), 4);
    EXPECT_EQ(Receive(client, 4, &rc), "back");
    EXPECT_EQ(cdecl_kxcv_IsConnected(client.get()), 1);

    ASSERT_EQ(cdecl_kxcv_Disconnect(client.get()), 0);
    EXPECT_EQ(Receive(accepted, 1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Text(accepted), "UDP connection terminated through NULLFrames 1");
    EXPECT_EQ(Code(accepted), -1);
    EXPECT_EQ(cdecl_kxcv_StopServer(server.get()), 0);
}

// A mode-2 client whose server port has gone learns it from the socket's
// error: bytes available and receive fail.
TEST(UdpRegistration, AServerPortThatIsGoneIsALostConnection) {
    Raw listener;
    auto answerer = std::make_unique<Raw>();
    KxcvDevPtr client = NewSock(2, 100);
    std::thread answer([&] {
        std::string req;
        int from = 0;
        if (listener.Recv(&req, 2000, &from)) answerer->Send(from, "");
    });
    ASSERT_EQ(cdecl_kxcv_Connect(client.get(), listener.text().c_str()), 0);
    answer.join();
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(client.get(), KXCV_P_PEER_PORT), answerer->port());
    answerer.reset();                       // the client's server port is closed
    cdecl_kxcv_Send(client.get(), "x", 1);  // draws the port-unreachable answer
    int avail = 0;
    for (int i = 0; i < 400 && (avail = cdecl_kxcv_GetBytesAvailable(client.get())) >= 0; ++i) usleep(5000);
    EXPECT_EQ(avail, -1);
    EXPECT_EQ(Text(client), "UDP connection Lost");
    EXPECT_EQ(cdecl_kxcv_IsConnected(client.get()), 0);
    int rc = 0;
    EXPECT_EQ(Receive(client, 1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Text(client), "UDP connection lost");
    EXPECT_EQ(Code(client), KXCV_ERR_UDP_LOST);
}

// Ten NULL frames end a mode-2, mode-5 or mode-6 connection, nine do not, and
// for modes 2 and 5 a data datagram in between starts the count again.
TEST(UdpNullFrames, TheLimitWithinOneWindowEndsTheConnection) {
    struct Case {
        int mode;
        int before, after;  // NULL frames before and after one data datagram (-1: none)
        bool ends;
    } cases[] = {
        {2, 10, -1, true}, {2, 9, -1, false}, {2, 5, 5, false},  //
        {5, 10, -1, true}, {5, 9, -1, false}, {5, 5, 5, false},  //
        {6, 10, -1, true}, {6, 9, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.before << " then " << c.after);
        Raw peer;
        KxcvDevPtr server, dev;
        int to = 0;  // where the NULL frames go
        if (c.mode == 2) {
            dev = Registered(peer, &server, &to);
            ASSERT_TRUE(dev);
        } else if (c.mode == 5) {
            dev = NewSock(5);
            ASSERT_EQ(cdecl_kxcv_Connect(dev.get(), peer.text().c_str()), 0);
            to = LocalPort(dev);
        } else {
            int port = 0;
            server = Server(4, &port);
            ASSERT_TRUE(server);
            ASSERT_TRUE(peer.Send(port, "first"));
            dev = Accept(server);
            ASSERT_TRUE(dev);
            to = port;
        }
        cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_RECV_WAIT, 50);
        auto pass_on = [&] {  // a mode-4 server hands its datagrams to the peer
            if (server && c.mode == 6) {
                while (SockWaitReadable(Sock(server)->sock, 50) == 1) {
                    EXPECT_FALSE(Accept(server));
                }
            }
        };
        int rc = 0;
        if (c.mode == 6) {
            EXPECT_EQ(Receive(dev, 5, &rc), "first");
        }
        peer.SendNulls(to, c.before);
        if (c.after >= 0) {
            peer.Send(to, "x");
            peer.SendNulls(to, c.after);
        }
        pass_on();
        std::string got = Receive(dev, 1, &rc);
        if (c.after >= 0) {
            EXPECT_EQ(got, "x");
            got = Receive(dev, 1, &rc);
        }
        if (c.ends) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(Text(dev), c.mode == 6 ? "UDP connection terminated through NULLFrames"
                                             : "UDP connection terminated through NULLFrames 1");
            EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), -1);
            EXPECT_EQ(cdecl_kxcv_IsConnected(dev.get()), 0);
            if (c.mode == 5) {
                EXPECT_EQ(cdecl_kxcv_Send(dev.get(), "y", 1), -1);
            }
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Code(dev), -1);
            EXPECT_EQ(Text(dev), c.mode == 6 ? "UDP input wait timeout" : "TCP/UDP input timeout");
            EXPECT_EQ(cdecl_kxcv_IsConnected(dev.get()), 1);
        }
    }
}

// Mode 2 also counts the NULL frames it finds after a send and when asked for
// the bytes available; it sends its keep-alive on the registered socket.
TEST(UdpNullFrames, ModeTwoCountsAfterASendAndInBytesAvailable) {
    for (bool by_send : {true, false}) {
        Raw client;
        KxcvDevPtr server;
        int to = 0;
        KxcvDevPtr dev = Registered(client, &server, &to);
        ASSERT_TRUE(dev);
        client.SendNulls(to, 10);
        if (by_send) {
            EXPECT_EQ(cdecl_kxcv_Send(dev.get(), "x", 1), -1);
            EXPECT_EQ(Text(dev), "UDP connection terminated through NULLFrames 2");
            std::string got;
            ASSERT_TRUE(client.Recv(&got));
            EXPECT_EQ(got, "x");
        } else {
            EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), -1);
            EXPECT_EQ(Text(dev), "UDP connection terminated through NULLFrames 3");
        }
        EXPECT_EQ(Code(dev), -1);
    }
    Raw client;
    KxcvDevPtr server;
    int to = 0;
    KxcvDevPtr dev = Registered(client, &server, &to);
    ASSERT_TRUE(dev);
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_KEEPALIVE_INTERVAL, 1);
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_RECV_WAIT, 10);
    usleep(5000);
    int rc = 0;
    Receive(dev, 1, &rc);
    std::string got;
    int from = 0;
    ASSERT_TRUE(client.Recv(&got, 2000, &from));
    EXPECT_EQ(got, "");
    EXPECT_EQ(from, to);
}

// NULL frames counted in windows that have passed start a new count.
TEST(UdpNullFrames, AWindowThatHasPassedStartsANewCount) {
    Raw peer;
    KxcvDevPtr dev = NewSock(5, 30);
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_EMPTY_WINDOW, 40);
    ASSERT_EQ(cdecl_kxcv_Connect(dev.get(), peer.text().c_str()), 0);
    int rc = 0;
    for (int round = 0; round < 3; ++round) {
        peer.SendNulls(LocalPort(dev), 6);
        Receive(dev, 1, &rc);
        EXPECT_EQ(rc, 0) << Text(dev);
        EXPECT_EQ(Sock(dev)->empty_count, 6);
        usleep(60 * 1000);  // longer than the window
    }
    peer.SendNulls(LocalPort(dev), 4);
    Receive(dev, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Sock(dev)->empty_count, 4);
}

// Mode 5: datagrams to the address, only the server's datagrams taken,
// keep-alive NULL frames, the idle time-out and eleven NULL frames at the end.
TEST(UdpClient, TalksOnlyToItsServer) {
    Raw server, third;
    KxcvDevPtr dev = NewSock(5, 200);
    ASSERT_EQ(cdecl_kxcv_Connect(dev.get(), server.text().c_str()), 0);
    ASSERT_EQ(cdecl_kxcv_Send(dev.get(), "ping", 4), 4);
    std::string got;
    int from = 0;
    ASSERT_TRUE(server.Recv(&got, 2000, &from));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(from, LocalPort(dev));

    third.Send(from, "evil");
    third.SendNulls(from, 12);  // not counted either
    server.Send(from, "good");
    int rc = 0;
    EXPECT_EQ(Receive(dev, 4, &rc), "good");
    EXPECT_EQ(Sock(dev)->empty_count, 0);
    third.Send(from, "more");
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), 0);
    EXPECT_EQ(Receive(dev, 4, &rc), "");
    EXPECT_EQ(Text(dev), "TCP/UDP input timeout");

    // Nothing sent for longer than the keep-alive interval: one NULL frame.
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_KEEPALIVE_INTERVAL, 1);
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_RECV_WAIT, 20);
    usleep(5000);
    Receive(dev, 4, &rc);
    ASSERT_TRUE(server.Recv(&got, 2000));
    EXPECT_EQ(got, "");
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_KEEPALIVE_INTERVAL, 0);

    // The end: eleven NULL frames to the server.
    server.Drain(20);
    ASSERT_EQ(cdecl_kxcv_Disconnect(dev.get()), 0);
    std::vector<std::string> end = server.Drain();
    EXPECT_EQ(end, std::vector<std::string>(11, ""));

    // Nothing received for the idle time-out ends receive and send.
    ASSERT_EQ(cdecl_kxcv_Connect(dev.get(), server.text().c_str()), 0);
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_IDLE_TIMEOUT, 20);
    usleep(40 * 1000);
    EXPECT_EQ(Receive(dev, 4, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Text(dev), "UDP receive data timeout");
    EXPECT_EQ(cdecl_kxcv_Send(dev.get(), "late", 4), -1);
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), -1);
}

// A receive of 100 bytes when 60 have come ends short and keeps them; the
// next one returns once 40 more have come. Oversized datagrams are cut to the
// pending input's capacity.
TEST(UdpClient, AShortReceiveKeepsItsBytes) {
    Raw server;
    KxcvDevPtr dev = NewSock(5, 100);
    ASSERT_EQ(cdecl_kxcv_Connect(dev.get(), server.text().c_str()), 0);
    const int to = LocalPort(dev);
    std::string first(60, 'a'), second(40, 'b');
    server.Send(to, first);
    int rc = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Receive(dev, 100, &rc), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Code(dev), -1);
    EXPECT_EQ(Text(dev), "not enough input bytes");
    EXPECT_EQ(out, "CONDEV: Buffering 60 0 lost: -4036\n");
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), 60);
    server.Send(to, second);
    EXPECT_EQ(Receive(dev, 100, &rc), first + second);

    // 5000 bytes into a pending input of 4096: the first 4096 are kept.
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    server.Send(to, big);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Receive(dev, 5000, &rc), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), 4096);
    EXPECT_EQ(Receive(dev, 4096, &rc), big.substr(0, 4096));
}

// Mode 4: a peer per sender, later datagrams queued on the right peer, the
// peer answering from the server's port, leaving its server, and peers of a
// stopped server closed.
TEST(UdpServer, APeerPerSender) {
    int port = 0;
    KxcvDevPtr server = Server(4, &port, 500);
    ASSERT_TRUE(server);
    Raw a, b;
    a.Send(port, "a1");
    KxcvDevPtr pa = Accept(server);
    ASSERT_TRUE(pa);
    b.Send(port, "b1");
    KxcvDevPtr pb = Accept(server);
    ASSERT_TRUE(pb);
    a.Send(port, "a2");
    EXPECT_FALSE(Accept(server));  // queued on a's peer
    EXPECT_EQ(cdecl_kxcv_GetLastError(server.get()), 0);
    EXPECT_STREQ(kxcv_GetPeerName(pa.get()), a.text().c_str());
    EXPECT_STREQ(cdecl_kxcv_GetStrProperty(pb.get(), KXCV_P_HOST), "127.0.0.1");
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(pb.get(), KXCV_P_PEER_PORT), b.port());

    int rc = 0;
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(pa.get()), 4);
    EXPECT_EQ(Receive(pa, 4, &rc), "a1a2");
    EXPECT_EQ(Receive(pb, 2, &rc), "b1");
    cdecl_kxcv_SetIntProperty(pb.get(), KXCV_P_RECV_WAIT, 30);
    EXPECT_EQ(Receive(pb, 2, &rc), "");
    EXPECT_EQ(Text(pb), "UDP input wait timeout");

    ASSERT_EQ(cdecl_kxcv_Send(pa.get(), "reply", 5), 5);
    std::string got;
    int from = 0;
    ASSERT_TRUE(a.Recv(&got, 2000, &from));
    EXPECT_EQ(got, "reply");
    EXPECT_EQ(from, port);

    // The peer's end: ten NULL frames, and it leaves the table.
    ASSERT_EQ(cdecl_kxcv_Disconnect(pa.get()), 0);
    EXPECT_EQ(a.Drain(), std::vector<std::string>(10, ""));
    EXPECT_EQ(Sock(server)->peers.count(a.text()), 0u);
    EXPECT_EQ(Receive(pa, 1, &rc), "");
    EXPECT_EQ(Code(pa), KXCV_ERR_CLOSED);
    a.Send(port, "again");
    KxcvDevPtr pa2 = Accept(server);
    ASSERT_TRUE(pa2);
    EXPECT_EQ(Receive(pa2, 5, &rc), "again");

    // A datagram of the pending input's size or more is not queued.
    a.Send(port, std::string(5000, 'z'));
    EXPECT_FALSE(Accept(server));
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(pa2.get()), 0);

    // Nothing for the idle time-out.
    cdecl_kxcv_SetIntProperty(pb.get(), KXCV_P_IDLE_TIMEOUT, 1);
    usleep(5000);
    EXPECT_EQ(Receive(pb, 1, &rc), "");
    EXPECT_EQ(Text(pb), "UDP receive data timeout");
    EXPECT_EQ(cdecl_kxcv_Send(pb.get(), "x", 1), -1);

    ASSERT_EQ(cdecl_kxcv_StopServer(server.get()), 0);
    EXPECT_EQ(Receive(pa2, 1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Text(pa2), "Device is already closed");
    EXPECT_EQ(cdecl_kxcv_Send(pa2.get(), "x", 1), -1);
    EXPECT_EQ(cdecl_kxcv_Disconnect(pa2.get()), -1);
}

// A peer waits for its data without holding its receive lock, so the
// server's accept in another thread can queue for it and wake it; its own
// disconnect and a server stop wake it too, and it is then closed.
TEST(UdpServer, AWaitingPeerIsWokenByTheServer) {
    int port = 0;
    KxcvDevPtr server = Server(4, &port, 2000);
    ASSERT_TRUE(server);
    Raw a;
    a.Send(port, "a1");
    KxcvDevPtr pa = Accept(server);
    ASSERT_TRUE(pa);
    cdecl_kxcv_SetIntProperty(pa.get(), KXCV_P_RECV_WAIT, 5000);
    int rc = 0;
    EXPECT_EQ(Receive(pa, 2, &rc), "a1");
    std::string got;
    std::thread waiting([&] { got = Receive(pa, 3, &rc); });
    usleep(20 * 1000);  // most likely waiting by now; either way the result is the same
    a.Send(port, "xyz");
    EXPECT_FALSE(Accept(server));
    waiting.join();
    EXPECT_EQ(got, "xyz");

    // The peer's own disconnect from another thread.
    Raw b;
    b.Send(port, "b1");
    KxcvDevPtr pb = Accept(server);
    ASSERT_TRUE(pb);
    EXPECT_EQ(Receive(pb, 2, &rc), "b1");
    cdecl_kxcv_SetIntProperty(pb.get(), KXCV_P_RECV_WAIT, 5000);
    int left_rc = 0;
    std::thread leaving([&] { Receive(pb, 1, &left_rc); });
    usleep(20 * 1000);
    ASSERT_EQ(cdecl_kxcv_Disconnect(pb.get()), 0);
    leaving.join();
    EXPECT_EQ(left_rc, -1);

    int stopped_rc = 0;
    std::thread closed([&] { Receive(pa, 1, &stopped_rc); });
    usleep(20 * 1000);
    ASSERT_EQ(cdecl_kxcv_StopServer(server.get()), 0);
    closed.join();
    EXPECT_EQ(stopped_rc, -1);
}

// A peer neither connects, nor serves, nor stops: its socket is the server's,
// which keeps working, whatever mode the peer was set to.
TEST(UdpServer, APeerLeavesTheServersSocketAlone) {
    int port = 0;
    KxcvDevPtr server = Server(4, &port, 500);
    ASSERT_TRUE(server);
    Raw a;
    a.Send(port, "a1");
    KxcvDevPtr pa = Accept(server);
    ASSERT_TRUE(pa);
    const int fd = kxcv_SockDescriptor(Sock(server));
    EXPECT_EQ(cdecl_kxcv_Connect(pa.get(), "127.0.0.1:9"), -EOPNOTSUPP);
    EXPECT_EQ(Code(pa), KXCV_ERR_UDP_CONNECT);
    EXPECT_EQ(cdecl_kxcv_StartServer(pa.get()), -EOPNOTSUPP);
    EXPECT_EQ(Code(pa), KXCV_ERR_UDP_SERVER);
    EXPECT_EQ(cdecl_kxcv_StopServer(pa.get()), -1);
    cdecl_kxcv_SetIntProperty(pa.get(), KXCV_P_SOCK_MODE, 1);
    EXPECT_EQ(cdecl_kxcv_Connect(pa.get(), "127.0.0.1:9"), -EOPNOTSUPP);
    EXPECT_EQ(cdecl_kxcv_Disconnect(pa.get()), 0);
    EXPECT_EQ(kxcv_SockDescriptor(Sock(server)), fd);
    a.Send(port, "a2");
    KxcvDevPtr again = Accept(server);
    ASSERT_TRUE(again);
    int rc = 0;
    EXPECT_EQ(Receive(again, 2, &rc), "a2");
}

// A mode-6 peer with property 147 reads the shared socket itself and keeps
// only its own sender's datagrams.
TEST(UdpServer, APeerThatReadsTheSocketItself) {
    int port = 0;
    KxcvDevPtr server = Server(4, &port, 500);
    ASSERT_TRUE(server);
    cdecl_kxcv_SetIntProperty(server.get(), KXCV_P_PEER_READS, 1);
    Raw a, b;
    a.Send(port, "a1");
    KxcvDevPtr pa = Accept(server);
    ASSERT_TRUE(pa);
    b.Send(port, "b1");
    a.Send(port, "a2");
    int rc = 0;
    EXPECT_EQ(Receive(pa, 4, &rc), "a1a2");
}

// A peer reading the socket itself while its server is stopped in another
// thread finds itself closed at once: it neither waits out its receive on the
// closed socket (keeping the port taken) nor reads the socket that gets the
// freed number next. The server then starts again on its port.
TEST(UdpServer, APeerReadingTheSocketSeesItsServerStop) {
    int port = 0;
    KxcvDevPtr server = Server(4, &port, 500);
    ASSERT_TRUE(server);
    cdecl_kxcv_SetIntProperty(server.get(), KXCV_P_PEER_READS, 1);
    for (int round = 0; round < 3; ++round) {
        Raw a;
        a.Send(port, "a1");
        KxcvDevPtr pa = Accept(server);
        ASSERT_TRUE(pa);
        int rc = 0;
        EXPECT_EQ(Receive(pa, 2, &rc), "a1");
        cdecl_kxcv_SetIntProperty(pa.get(), KXCV_P_RECV_WAIT, 5000);
        std::string text;  // results are the calling thread's
        std::thread waiting([&] {
            Receive(pa, 3, &rc);
            text = Text(pa);
        });
        usleep(30 * 1000);  // most likely waiting by now; either way the result is the same
        const uint32_t t0 = kxcv_Tick();
        ASSERT_EQ(cdecl_kxcv_StopServer(server.get()), 0);
        Raw other;  // most likely gets the number of the closed socket
        a.Send(other.port(), "zzz");
        waiting.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(text, "Device is already closed");
        EXPECT_LT(kxcv_Elapsed(t0), 4000u) << "the stop was seen only at the end of the wait";
        std::string mine;
        EXPECT_TRUE(other.Recv(&mine, 1000));
        EXPECT_EQ(mine, "zzz");
        ASSERT_EQ(cdecl_kxcv_StartServer(server.get()), 0);
        EXPECT_EQ(cdecl_kxcv_GetIntProperty(server.get(), KXCV_P_PORT), port);
    }
}

// A server freed while a peer leaves it in another thread (by disconnect or
// by its own free) and the server's table is busy, as during an accept: the
// peer finishes with the table before the server goes.
TEST(UdpServer, AServerFreedWhileAPeerLeavesIt) {
    for (int round = 0; round < 6; ++round) {
        int port = 0;
        KxcvDevPtr server = Server(round % 2 ? 8 : 4, &port, 500);
        ASSERT_TRUE(server);
        Raw a;
        a.Send(port, round % 2 ? Bytes({0, 0}) : std::string("a1"));
        KxcvDevPtr peer = Accept(server);
        ASSERT_TRUE(peer);
        SockDev* table = Sock(server);
        kxcv_LockTx(table);
        KxcvDev* server_dev = server.release();
        std::thread freeing([&] { cdecl_kxcv_Free(server_dev); });
        usleep(10 * 1000);  // the free most likely waits for the table first
        const bool by_free = round % 3 == 0;
        KxcvDev* leaving_dev = by_free ? peer.release() : peer.get();
        std::thread leaving([&] {
            if (by_free)
                cdecl_kxcv_Free(leaving_dev);
            else
                cdecl_kxcv_Disconnect(leaving_dev);
        });
        usleep(10 * 1000);
        kxcv_UnlockTx(table);
        leaving.join();
        freeing.join();
        if (peer) {
            EXPECT_EQ(cdecl_kxcv_Send(peer.get(), "x", 1), -1);
            EXPECT_EQ(Text(peer), "Device is already closed");
        }
    }
}

// UDP/TLW server (mode 8) against a plain client: request and answer, data
// with sequences, keep-alive, the peer's sends, and every way a connection
// ends.
TEST(UdpTlw, ServerConnectionsAndTheirEnd) {
    int port = 0;
    KxcvDevPtr server = Server(8, &port, 500);
    ASSERT_TRUE(server);
    Raw c;
    c.Send(port, "xyz");  // no connection yet: ignored
    EXPECT_FALSE(Accept(server));
    c.Send(port, Bytes({0, 0}));
    KxcvDevPtr p = Accept(server);
    ASSERT_TRUE(p);
    std::string got;
    ASSERT_TRUE(c.Recv(&got));
    EXPECT_EQ(got, Bytes({1, 1}));

    c.Send(port, Bytes({1, 1, 'h', 'i'}));
    c.Send(port, Bytes({1, 1, 'n', 'o'}));  // repeated sequence: dropped
    c.Send(port, Bytes({1, 1}));            // keep-alive
    c.Send(port, Bytes({1, 2, '!'}));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(Accept(server));
    int rc = 0;
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(p.get()), 3);
    EXPECT_EQ(Receive(p, 3, &rc), "hi!");

    ASSERT_EQ(cdecl_kxcv_Send(p.get(), "ab", 2), 2);
    ASSERT_EQ(cdecl_kxcv_Send(p.get(), "c", 1), 1);
    EXPECT_EQ(cdecl_kxcv_Send(p.get(), "", 0), 0);
    EXPECT_EQ(c.Drain(), (std::vector<std::string>{Bytes({1, 1, 'a', 'b'}), Bytes({1, 2, 'c'})}));

    // A second request from the same sender ends the old peer; the new one
    // has the next id.
    c.Send(port, Bytes({0, 0}));
    KxcvDevPtr p2 = Accept(server);
    ASSERT_TRUE(p2);
    ASSERT_TRUE(c.Recv(&got));
    EXPECT_EQ(got, Bytes({2, 1}));
    EXPECT_EQ(Receive(p, 1, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Text(p), "UDP/TLW connection terminated due to 1 Byte Datagram");
    EXPECT_EQ(cdecl_kxcv_Send(p.get(), "x", 1), -1);
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(p.get()), -1);

    // Wrong id, a 1-byte datagram and the end each end the connection.
    for (int kind = 0; kind < 3; ++kind) {
        c.Send(port, Bytes({0, 0}));
        KxcvDevPtr q = Accept(server);
        ASSERT_TRUE(q);
        ASSERT_TRUE(c.Recv(&got));
        const int qid = static_cast<uint8_t>(got[0]);
        c.Send(port, kind == 0 ? Bytes({qid + 1, 3, 'x'}) : kind == 1 ? Bytes({qid}) : Bytes({qid, 0}));
        EXPECT_FALSE(Accept(server));
        EXPECT_EQ(Receive(q, 1, &rc), "");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(Text(q), "UDP/TLW connection terminated due to 1 Byte Datagram");
    }

    // The peer's own end: {id, 0}, and it leaves the table.
    c.Send(port, Bytes({0, 0}));
    KxcvDevPtr last = Accept(server);
    ASSERT_TRUE(last);
    ASSERT_TRUE(c.Recv(&got));
    const int id = static_cast<uint8_t>(got[0]);
    ASSERT_EQ(cdecl_kxcv_Disconnect(last.get()), 0);
    ASSERT_TRUE(c.Recv(&got));
    EXPECT_EQ(got, Bytes({id, 0}));
    EXPECT_EQ(Sock(server)->peers.count(c.text()), 0u);

    // Nothing for the idle time-out ends a peer.
    c.Send(port, Bytes({0, 0}));
    KxcvDevPtr idle = Accept(server);
    ASSERT_TRUE(idle);
    cdecl_kxcv_SetIntProperty(idle.get(), KXCV_P_IDLE_TIMEOUT, 1);
    usleep(5000);
    EXPECT_EQ(Receive(idle, 1, &rc), "");
    EXPECT_EQ(Text(idle), "UDP receive data timeout");
    EXPECT_EQ(Sock(idle)->tlw_terminated, 1);
}

// Ids run 1..255 and then start again at 1.
TEST(UdpTlw, IdsWrapFrom255To1) {
    int port = 0;
    KxcvDevPtr server = Server(8, &port, 500);
    ASSERT_TRUE(server);
    Raw c;
    std::vector<KxcvDevPtr> peers;
    std::vector<int> ids;
    for (int i = 0; i < 256; ++i) {
        c.Send(port, Bytes({0, 0}));
        peers.push_back(Accept(server));
        ASSERT_TRUE(peers.back());
        std::string got;
        ASSERT_TRUE(c.Recv(&got));
        ASSERT_EQ(got.size(), 2u);
        ids.push_back(static_cast<uint8_t>(got[0]));
    }
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[254], 255);
    EXPECT_EQ(ids[255], 1);
    EXPECT_EQ(Sock(peers[255])->tlw_id, 1);
    EXPECT_EQ(Sock(server)->peers.size(), 1u);
}

// The sequence rule on the client side, and datagrams of a third port.
TEST(UdpTlw, ClientSequencesAndForeignDatagrams) {
    struct Case {
        int last, seq;
        bool taken;
    } cases[] = {{5, 5, false}, {5, 6, true}, {200, 1, true}, {200, 100, true}, {0, 1, true}, {1, 0, false}};
    Raw server, third;
    KxcvDevPtr dev = TlwClient(server, 7);
    ASSERT_TRUE(dev);
    EXPECT_EQ(Sock(dev)->tlw_id, 7);
    const int to = LocalPort(dev);
    int rc = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seq << " after " << c.last);
        Sock(dev)->tlw_recv_seq = c.last;
        server.Send(to, Bytes({7, c.seq, 'q'}));
        EXPECT_EQ(Receive(dev, 1, &rc), c.taken ? "q" : "");
        EXPECT_EQ(Sock(dev)->tlw_recv_seq, c.taken ? c.seq : c.last);
    }
    third.Send(to, Bytes({7, 99, 'z'}));
    third.Send(to, Bytes({7, 0}));   // an end from elsewhere is not the server's
    server.Send(to, Bytes({7, 1}));  // keep-alive
    Sock(dev)->tlw_recv_seq = 0;
    server.Send(to, Bytes({7, 1, 'o', 'k'}));
    EXPECT_EQ(cdecl_kxcv_GetBytesAvailable(dev.get()), 0);  // the keep-alive is next
    EXPECT_EQ(Receive(dev, 2, &rc), "ok");
    EXPECT_EQ(Sock(dev)->tlw_terminated, 0);

    // Nothing sent for longer than the keep-alive interval: {id, 1}.
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_KEEPALIVE_INTERVAL, 1);
    usleep(5000);
    EXPECT_EQ(Receive(dev, 1, &rc), "");
    EXPECT_EQ(server.Drain(), std::vector<std::string>{Bytes({7, 1})});
    cdecl_kxcv_SetIntProperty(dev.get(), KXCV_P_KEEPALIVE_INTERVAL, 0);

    // Sends carry the id and a sequence counted from 1.
    ASSERT_EQ(cdecl_kxcv_Send(dev.get(), "up", 2), 2);
    ASSERT_EQ(cdecl_kxcv_Send(dev.get(), "!", 1), 1);
    EXPECT_EQ(server.Drain(), (std::vector<std::string>{Bytes({7, 1, 'u', 'p'}), Bytes({7, 2, '!'})}));
    ASSERT_EQ(cdecl_kxcv_Disconnect(dev.get()), 0);
    EXPECT_EQ(server.Drain(), std::vector<std::string>{Bytes({7, 0})});
}

// Every datagram of the server that ends a client's connection, with its text.
TEST(UdpTlw, ClientEnds) {
    struct Case {
        std::string datagram;
        const char* text;
    } cases[] = {
        {Bytes({7, 0}), "UDP/TLW connection terminated by Server 1"},
        {Bytes({8, 1}), "UDP/TLW connection terminated due to invalid Connection ID"},
        {Bytes({8, 1, 'x'}), "UDP/TLW connection terminated due to invalid Connection ID"},
        {Bytes({7}), "UDP/TLW connection terminated due to 1 Byte Datagram"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Raw server;
        KxcvDevPtr dev = TlwClient(server, 7);
        ASSERT_TRUE(dev);
        server.Send(LocalPort(dev), c.datagram);
        int rc = 0;
        EXPECT_EQ(Receive(dev, 1, &rc), "");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(Text(dev), c.text);
        EXPECT_EQ(Code(dev), -1);
        EXPECT_EQ(cdecl_kxcv_Send(dev.get(), "x", 1), -1);
        EXPECT_EQ(Receive(dev, 1, &rc), "");
        EXPECT_EQ(rc, -1);
    }
}

// The connect: the answer must come from the address text (so a host name
// fails with 2 even though the server answers), no answer gives -2.
TEST(UdpTlw, ConnectFailures) {
    Raw server;
    KxcvDevPtr named = NewSock(10, 1000);
    std::thread answer([&] {
        std::string req;
        int from = 0;
        if (server.Recv(&req, 2000, &from)) server.Send(from, Bytes({3, 1}));
    });
    EXPECT_EQ(cdecl_kxcv_Connect(named.get(), ("localhost:" + std::to_string(server.port())).c_str()), -1);
    answer.join();
    EXPECT_EQ(Text(named), "Error connecting UDP/TLW. Error code 2");
    EXPECT_EQ(Code(named), KXCV_ERR_UDP_CONNECT);
    EXPECT_EQ(kxcv_SockDescriptor(Sock(named)), -1);

    KxcvDevPtr silent = NewSock(10, 30);
    EXPECT_EQ(cdecl_kxcv_Connect(silent.get(), server.text().c_str()), -1);
    EXPECT_EQ(Text(silent), "Error connecting UDP/TLW. Error code -2");

    // An answer with second byte 0 is no connection.
    server.Drain(20);
    KxcvDevPtr refused = NewSock(10, 1000);
    std::thread refuse([&] {
        std::string req;
        int from = 0;
        if (server.Recv(&req, 2000, &from)) server.Send(from, Bytes({3, 0}));
    });
    EXPECT_EQ(cdecl_kxcv_Connect(refused.get(), server.text().c_str()), -1);
    refuse.join();
    EXPECT_EQ(Text(refused), "Error connecting UDP/TLW. Error code 2");
}

// Client and server devices end to end, through the facade's addresses.
TEST(UdpTlw, DeviceToDevice) {
    condev_test::Dev server = condev_test::Make("0000I");
    ASSERT_TRUE(server);
    ASSERT_EQ(server->StartServer(), 0);
    const int port = server->GetPortnum();
    ASSERT_GT(port, 0);
    server->SetIntProperty(condev::ConDevUT::PROP_I_RECEIVE_WAIT, 1000);
    condev_test::Dev client = condev_test::Make(("127.0.0.1:" + std::to_string(port) + "G").c_str());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetSubType(), condev::CONDEV_SUB_TLW_CLIENT);
    int connected = -99;
    std::thread connecting([&] { connected = client->Connect(nullptr); });
    condev_test::Dev peer(server->Accept());
    connecting.join();
    ASSERT_TRUE(peer);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(peer->GetSubType(), condev::CONDEV_SUB_TLW_PEER);

    ASSERT_EQ(client->Send("hello", 5), 5);
    EXPECT_EQ(server->Accept(), nullptr);
    peer->SetIntProperty(condev::ConDevUT::PROP_I_RECEIVE_WAIT, 500);
    char buf[8] = {};
    ASSERT_EQ(peer->Receive(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(peer->Send("world", 5), 5);
    client->SetIntProperty(condev::ConDevUT::PROP_I_RECEIVE_WAIT, 500);
    ASSERT_EQ(client->Receive(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "world");

    ASSERT_EQ(client->Disconnect(), 0);
    EXPECT_EQ(server->Accept(), nullptr);
    EXPECT_EQ(peer->Receive(buf, 1), -1);
    EXPECT_EQ(condev_test::Take(peer->GetLastErrorText()), "UDP/TLW connection terminated due to 1 Byte Datagram");
}
