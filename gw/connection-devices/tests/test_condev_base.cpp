// Result table, result setting rules and the call layer's dispatch and hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection_devices/condev_device.h"

using namespace condev;

namespace {

// Frees the device even when an ASSERT leaves the test early; a kind that cannot be created leaves
// d null, which Free turns down with -1.
struct DevGuard {
    KxcvDev* d;
    explicit DevGuard(int kind) : d(cdecl_kxcv_Create(kind)) {}
    ~DevGuard() { cdecl_kxcv_Free(d); }
};

}  // namespace

// Pins the table's size and some fixed positions, and checks that -1002 appears nowhere in it.
TEST(ErrorTable, HasTheFixedEntriesInOrder) {
    ASSERT_EQ(kErrorTableSize, 44);
    EXPECT_EQ(condev_error_table[0].code, 0);
    EXPECT_STREQ(condev_error_table[0].text, "OK");
    EXPECT_EQ(condev_error_table[10].code, -1000);
    EXPECT_STREQ(condev_error_table[43].text, "read error in following file");
    for (const ErrorEntry& e : condev_error_table) EXPECT_NE(e.code, -1002);
}

// The device lives on the stack, so it needs kxcv_DevInit before use and kxcv_DevFree at the end
// instead of the cdecl create and free calls.
TEST(ErrorTable, SettingByCodeAndByText) {
    KxcvDev d;
    kxcv_DevInit(&d, KXCV_KIND_SOCKET);
    EXPECT_STREQ(kxcv_GetPeerName(&d), "Unknown");

    kxcv_SetError(&d, -3005);
    EXPECT_STREQ(kxcv_GetErrorText(&d), "Error receiving TCP data");
    // An unknown code changes the result code but keeps the earlier text, so code and text can
    // disagree.
    kxcv_SetError(&d, -3008);  // not in the table: the text stays
    EXPECT_EQ(kxcv_GetResultCode(&d), -3008);
    EXPECT_STREQ(kxcv_GetErrorText(&d), "Error receiving TCP data");

    // Text is stored verbatim and mapped to a code. A text with an error number appended still
    // finds its entry, an unknown text gives -1, and only the empty text gives 0. "TCP/UDP
    // connection lost" gives -1 although it contains "UDP connection lost", so this is no
    // substring search.
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"UDP Timeout", -1},
        {"Invalid Chunk (Missing CR)!", -8},
        {"Error connecting TCP/IP. Error code 111.", -3002},
        {"UDP connection lost", -3014},
        {"TCP/UDP connection lost", -1},
        {"Not enough Memory!", -1},
        {"Timeout!", -1},
        {"Error connecting modem. Error code 2", -1001},
        {"", 0},
    };
    for (const Case& c : cases) {
        kxcv_SetErrorText(&d, c.text);
        EXPECT_EQ(kxcv_GetResultCode(&d), c.code) << c.text;
        EXPECT_STREQ(kxcv_GetErrorText(&d), c.text);
    }

    // Text longer than the buffer is cut to 1023 characters.
    std::string long_text(2000, 'x');
    kxcv_SetErrorText(&d, long_text.c_str());
    EXPECT_EQ(std::strlen(kxcv_GetErrorText(&d)), 1023u);
    // An empty text overrides the code and yields 0.
    kxcv_SetCodeAndText(&d, -5, "");
    EXPECT_EQ(kxcv_GetResultCode(&d), 0);
    kxcv_DevFree(&d);
}

// Pipe and other kinds are not built, so creation returns null, and each call on a null handle
// fails with -1, null or "".
TEST(CallLayer, AbsentAndUnbuiltKinds) {
    EXPECT_EQ(cdecl_kxcv_Create(KXCV_KIND_PIPE), nullptr);
    EXPECT_EQ(cdecl_kxcv_Create(KXCV_KIND_OTHER), nullptr);
    EXPECT_EQ(cdecl_kxcv_Connect(nullptr, "x:1"), -1);
    EXPECT_EQ(cdecl_kxcv_Receive(nullptr, nullptr, 1), -1);
    EXPECT_EQ(cdecl_kxcv_Accept(nullptr), nullptr);
    EXPECT_STREQ(cdecl_kxcv_GetStrProperty(nullptr, KXCV_P_HOST), "");
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(nullptr), "");
    EXPECT_EQ(cdecl_kxcv_Free(nullptr), -1);
}

// These calls are refused for serial devices without recording an error, so the last error stays
// 0.
TEST(CallLayer, SerialHasNoWaitOrKeepalive) {
    DevGuard g(KXCV_KIND_SERIAL);
    ASSERT_NE(g.d, nullptr);
    EXPECT_EQ(cdecl_kxcv_WaitForData(g.d), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(g.d), 0);
    EXPECT_EQ(cdecl_kxcv_SetSockKeepaliveVals(g.d, 1, 5000, 5000), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(g.d), 0);
}

// A successful call resets the last error to 0; the default receive wait is 1000.
TEST(CallLayer, EveryCallClearsThePreviousResult) {
    DevGuard g(KXCV_KIND_SOCKET);
    EXPECT_EQ(cdecl_kxcv_Connect(g.d, "nocolon"), -1);
    EXPECT_EQ(cdecl_kxcv_GetLastError(g.d), KXCV_ERR_TCP_PORT);
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(g.d), "Unknown TCP port");
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(g.d, KXCV_P_RECV_WAIT), 1000);
    EXPECT_EQ(cdecl_kxcv_GetLastError(g.d), 0);
    EXPECT_EQ(cdecl_kxcv_GetIntProperty(g.d, 999), -1);
    EXPECT_STREQ(cdecl_kxcv_GetLastErrorText(g.d), "Unknown Property");
}

namespace {
struct HookLog {
    int calls = 0;
    int count = 0;
};
// Records how often it was called and the last byte count, ignoring the data pointer.
void Hook(void* ctx, int count, const void*) {
    auto* h = static_cast<HookLog*>(ctx);
    ++h->calls;
    h->count = count;
}
}  // namespace

// The server's port is read only after StartServer, which opens the listening socket.
TEST(CallLayer, TrafficHooksSeeOnlyMovedBytes) {
    DevGuard server(KXCV_KIND_SOCKET);
    DevGuard client(KXCV_KIND_SOCKET);
    ASSERT_EQ(cdecl_kxcv_SetStrProperty(server.d, KXCV_P_HOST, "127.0.0.1"), 0);
    ASSERT_EQ(cdecl_kxcv_StartServer(server.d), 0);
    int port = cdecl_kxcv_GetIntProperty(server.d, KXCV_P_PORT);
    ASSERT_GT(port, 0);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(cdecl_kxcv_Connect(client.d, addr.c_str()), 0);
    // Accept returns a new device that no guard owns, so it is disconnected and freed by hand at
    // the end.
    KxcvDev* peer = cdecl_kxcv_Accept(server.d);
    ASSERT_NE(peer, nullptr);

    // Hooks are set straight in the struct fields: the outgoing hook on the client and the
    // incoming hook on the accepted peer.
    HookLog in, out;
    peer->in_hook = Hook;
    peer->in_ctx = &in;
    client.d->out_hook = Hook;
    client.d->out_ctx = &out;
    ASSERT_EQ(cdecl_kxcv_Send(client.d, "1234567", 7), 7);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.count, 7);
    char buf[16];
    ASSERT_EQ(cdecl_kxcv_Receive(peer, buf, 7), 7);
    EXPECT_EQ(in.calls, 1);
    EXPECT_EQ(in.count, 7);
    // With a 20 ms wait and no data, Receive times out with 0 and must not call the hook, because
    // no bytes moved.
    cdecl_kxcv_SetIntProperty(peer, KXCV_P_RECV_WAIT, 20);
    EXPECT_EQ(cdecl_kxcv_Receive(peer, buf, 7), 0);  // time-out: no hook
    EXPECT_EQ(in.calls, 1);

    // The peer is closed and freed before the guards free the client and the server.
    cdecl_kxcv_Disconnect(peer);
    cdecl_kxcv_Free(peer);
    cdecl_kxcv_Disconnect(client.d);
    cdecl_kxcv_StopServer(server.d);
}
