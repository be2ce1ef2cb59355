// Address syntax of the facade, device creation by type and the facade's
// own result codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "condev_test_util.h"
#include "connection_devices/condev.h"
#include "connection_devices/condev_device.h"

using namespace condev;
using namespace condev_test;

namespace {

// One address form and what parsing it must yield: the type SetConDevAddress returns, the sub
// type, the server flag, and the host and port texts the device keeps.
struct AddressCase {
    const char* address;
    int type;
    int sub_type;
    int server;
    const char* address_text;
    const char* port_text;
};

// Worked cases: "2101" and "0123" have four characters and become servers, while "3" and "123"
// have fewer and become type 101 with a COM name, so length decides, not value. A trailing colon
// also gives type 101 for "3:" and "/dev/ttyUSB0:", whose name moves to the port text. The same
// suffix letter can give different sub types: "M" is 209 after a host but 205 alone. An unknown
// letter ("X", "Q") keeps type 102 with sub type 0.
const AddressCase kCases[] = {
    {"192.168.0.5:2101", 102, 203, 0, "192.168.0.5:2101", ""},
    {"caster:2101T", 102, 213, 0, "caster:2101", ""},
    {"caster:2101t", 102, 213, 0, "caster:2101", ""},
    {"239.1.2.3:5000M", 102, 209, 0, "239.1.2.3:5000", ""},
    {"host:5000U", 102, 204, 0, "host:5000", ""},
    {"host:5000C", 102, 207, 0, "host:5000", ""},
    {"host:5000G", 102, 212, 0, "host:5000", ""},
    {"host:5000X", 102, 0, 0, "host:5000", ""},
    {"\\\\server:5000", 102, 203, 0, "\\\\server:5000", ""},
    {"5000S", 102, 206, 1, "", "5000"},
    {"5000M", 102, 205, 1, "", "5000"},
    {"5000I", 102, 210, 1, "", "5000"},
    {"5000u", 102, 204, 1, "", "5000"},
    {"5000Q", 102, 0, 1, "", "5000"},
    {"2101", 102, 203, 1, "", "2101"},
    {"0123", 102, 203, 1, "", "123"},
    {"3", 101, 201, 0, "", "\\\\.\\COM3"},
    {"123", 101, 201, 0, "", "\\\\.\\COM123"},
    {"3:", 101, 201, 0, "", "\\\\.\\COM3"},
    {"/dev/ttyUSB0:", 101, 201, 0, "", "/dev/ttyUSB0"},
    {"/dev/ttyUSB0", 104, 0, 0, "/dev/ttyUSB0", ""},
    {"a:5000", 104, 0, 0, "a:5000", ""},
    {"\\\\srv\\PIPE\\name", 103, 0, 0, "\\\\srv\\PIPE\\name", ""},
    {"\\\\srv\\other", 104, 0, 0, "\\\\srv\\other", ""},
};

}  // namespace

// Each case gets a fresh device, because a device keeps its first parsed type and a reused one
// would carry state into the next case.
TEST(AddressSyntax, ClassifiesEveryForm) {
    for (const AddressCase& c : kCases) {
        Dev d = NewDev();
        EXPECT_EQ(d->SetConDevAddress(c.address), c.type) << c.address;
        EXPECT_EQ(d->GetType(), c.type) << c.address;
        EXPECT_EQ(d->GetSubType(), c.sub_type) << c.address;
        EXPECT_EQ(d->IsServer(), c.server) << c.address;
        EXPECT_EQ(Take(d->GetAddress()), c.address_text) << c.address;
        EXPECT_EQ(Take(d->GetPortnumStr()), c.port_text) << c.address;
    }
}

// Each bad address must print exactly one stderr line and return 0 with the type left at 0: a
// doubled suffix, a non-digit port, and a backslash inside the host name.
TEST(AddressSyntax, IllegalAddressesAreReported) {
    for (const char* bad : {"host:50UU", "host:abc", "ho\\st:5000"}) {
        Dev d = NewDev();
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->SetConDevAddress(bad), 0) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("ERROR: illegal condev address: ") + bad + "\n");
        EXPECT_EQ(d->GetType(), 0);
    }
    // One device is reused here on purpose: the empty address and a backslashed server with no
    // port both leave the type at 0, so creation fails with CONDEV_NO_TYPE instead of building a
    // device.
    Dev d = NewDev();
    EXPECT_EQ(d->SetConDevAddress(""), 0);
    EXPECT_EQ(d->SetConDevAddress("\\\\server"), 0);  // two backslashes and a server alone
    EXPECT_EQ(d->CreateConDev(), CONDEV_NO_TYPE);
}

// Creation turns each sub type into a mode property; "host:5000X" is sub type 0 before creation
// and 203 with mode 1 afterwards.
TEST(AddressSyntax, CreatedDevicesCarryTheAddress) {
    struct Case {
        const char* address;
        int sub_type;
        int mode_prop;
        int mode;
    } cases[] = {
        {"127.0.0.1:2101", 203, ConDevUT::PROP_I_SOCKET_MODE, 1},
        {"caster:2101T", 213, ConDevUT::PROP_I_SOCKET_MODE, 11},
        {"host:5000X", 203, ConDevUT::PROP_I_SOCKET_MODE, 1},
        {"239.1.2.3:5000M", 209, ConDevUT::PROP_I_SOCKET_MODE, 7},
        {"host:5000U", 204, ConDevUT::PROP_I_SOCKET_MODE, 2},
        {"host:5000C", 207, ConDevUT::PROP_I_SOCKET_MODE, 5},
        {"host:5000G", 212, ConDevUT::PROP_I_SOCKET_MODE, 10},
        {"5000S", 206, ConDevUT::PROP_I_SOCKET_MODE, 4},
        {"5000M", 205, ConDevUT::PROP_I_SOCKET_MODE, 3},
        {"5000I", 210, ConDevUT::PROP_I_SOCKET_MODE, 8},
        {"2101", 203, ConDevUT::PROP_I_SOCKET_MODE, 1},
        {"3", 201, ConDevUT::PROP_I_LINE_MODE, 1},
        {"/dev/ttyUSB0:", 201, ConDevUT::PROP_I_LINE_MODE, 1},
    };
    // IsTcp must be 1 only for sub types 203 and 213, so a change in how modes map would show up
    // here too.
    for (const Case& c : cases) {
        Dev d = NewDev();
        d->SetConDevAddress(c.address);
        ASSERT_EQ(d->CreateConDev(), 0) << c.address;
        EXPECT_EQ(d->GetSubType(), c.sub_type) << c.address;
        EXPECT_EQ(d->GetIntProperty(c.mode_prop), c.mode) << c.address;
        EXPECT_EQ(d->IsTcp(), (c.sub_type == 203 || c.sub_type == 213) ? 1 : 0) << c.address;
    }
    // "0123" is a server whose port text "123" parses to the number 123.
    Dev server = NewDev();
    server->SetConDevAddress("0123");
    ASSERT_EQ(server->CreateConDev(), 0);
    EXPECT_EQ(server->GetPortnum(), 123);

    // A serial device made from a bare device name starts at 9600 baud with 8N1 framing.
    Dev serial = NewDev();
    serial->SetConDevAddress("/dev/ttyUSB0:");
    ASSERT_EQ(serial->CreateConDev(), 0);
    EXPECT_EQ(Take(serial->GetStrProperty(ConDevUT::PROP_S_DEVICE_NAME)), "/dev/ttyUSB0");
    EXPECT_EQ(serial->GetIntProperty(ConDevUT::PROP_I_BAUD), 9600);
    EXPECT_EQ(Take(serial->GetStrProperty(ConDevUT::PROP_S_FRAMING)), "8N1");

    Dev com = NewDev();
    com->SetConDevAddress("3");
    ASSERT_EQ(com->CreateConDev(), 0);
    EXPECT_EQ(Take(com->GetStrProperty(ConDevUT::PROP_S_DEVICE_NAME)), "\\\\.\\COM3");

    // Once the device exists the address is no longer parsed.
    EXPECT_EQ(com->SetConDevAddress("2101"), 101);
    // The second SetConDevAddress returns the type the device already has, and GetType confirms
    // that "2101" changed nothing.
    EXPECT_EQ(com->GetType(), 101);
}

// Types 103 and 104 parse without error, but CreateConDev reports CONDEV_NO_KIND because no device
// kind backs them.
TEST(AddressSyntax, PipesAndOtherNamesHaveNoDevice) {
    for (const char* a : {"\\\\srv\\PIPE\\name", "/dev/ttyUSB0"}) {
        Dev d = NewDev();
        d->SetConDevAddress(a);
        EXPECT_EQ(d->CreateConDev(), CONDEV_NO_KIND) << a;
    }
}

// Before creation only the interface level (2) is answered; every call that needs a device returns
// CONDEV_NO_HANDLE, and the error text says "invalid handle".
TEST(Facade, CodesWithoutDeviceAndInWrongState) {
    Dev d = NewDev();
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_INTERFACE_LEVEL), 2);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_PORT), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->SetStrProperty(ConDevUT::PROP_S_HOST, "x"), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->GetPortnum(), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->Connect(nullptr), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->Disconnect(), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->StartServer(), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->StopServer(), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->Receive(nullptr, 1), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->IsConnected(), CONDEV_NO_HANDLE);
    EXPECT_EQ(d->GetLastError(), CONDEV_NO_HANDLE);
    EXPECT_EQ(Take(d->GetLastErrorText()), "invalid handle");
    EXPECT_EQ(d->Accept(), nullptr);
    EXPECT_EQ(d->SetSockKeepaliveVals(1, 5000, 5000), CONDEV_NO_HANDLE);

    // Port 1 on loopback only needs to parse, since no connection is attempted; the calls below
    // check state rules on an unconnected client.
    d->SetConDevAddress("127.0.0.1:1");
    ASSERT_EQ(d->CreateConDev(), 0);
    EXPECT_EQ(d->CreateConDev(), CONDEV_WRONG_STATE);
    EXPECT_EQ(d->SetType(101), CONDEV_WRONG_STATE);
    EXPECT_EQ(d->Disconnect(), CONDEV_WRONG_STATE);
    EXPECT_EQ(d->Send("x", 1), CONDEV_WRONG_STATE);
    EXPECT_EQ(d->Receive(nullptr, 0), CONDEV_WRONG_STATE);
    // StopServer on a client yields CONDEV_NO_TYPE, not a state error, so the kind check comes
    // before the state check.
    EXPECT_EQ(d->StopServer(), CONDEV_NO_TYPE);
    EXPECT_EQ(d->GetIntProperty(4242), -1);
    EXPECT_EQ(Take(d->GetLastErrorText()), "Unknown Property");

    // "0000" is four characters, so it makes a server; Connect is the wrong kind for it, and
    // StopServer is the wrong state because the server was never started.
    Dev s = NewDev();
    s->SetConDevAddress("0000");
    ASSERT_EQ(s->CreateConDev(), 0);
    EXPECT_EQ(s->Connect(nullptr), CONDEV_NO_TYPE);
    EXPECT_EQ(s->StopServer(), CONDEV_WRONG_STATE);
}

// Only the time-out properties are kept before creation and passed to the device when it is
// created; any other property still fails with CONDEV_NO_HANDLE.
TEST(Facade, TimeoutsGivenBeforeCreationReachTheDevice) {
    Dev d = NewDev();
    EXPECT_EQ(d->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 1234), 0);
    EXPECT_EQ(d->SetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT, 750), 0);
    EXPECT_EQ(d->SetIntProperty(ConDevUT::PROP_I_PORT, 5), CONDEV_NO_HANDLE);  // not a time-out
    d->SetConDevAddress("127.0.0.1:2101");
    ASSERT_EQ(d->CreateConDev(), 0);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT), 1234);
    EXPECT_EQ(d->GetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT), 750);

    Dev serial = NewDev();
    serial->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, 1000);
    serial->SetConDevAddress("/dev/ttyS0:");
    ASSERT_EQ(serial->CreateConDev(), 0);
    EXPECT_EQ(serial->GetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT), 1000);
}

// CopyTo(buf, 1) writes only the terminator and leaves buf[1] alone. With size 4 it copies three
// characters and a terminator, and a null buffer returns null.
TEST(Facade, TextsAndMappings) {
    Dev d = NewDev();
    Text v(d->GetVersion());
    EXPECT_GE(std::string(v->c_str()).size(), 20u);  // "Mmm dd yyyy hh:mm:ss"
    Text c(v->Clone());
    EXPECT_STREQ(c->c_str(), v->c_str());
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(c->CopyTo(buf, 1), buf);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'b');
    c->CopyTo(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(v->c_str()).substr(0, 3));
    EXPECT_EQ(c->CopyTo(nullptr, 5), nullptr);

    // The tested points bound the ranges: 1000 to 1011 map down by 900, 1112 to 1168 by 1000, 2166
    // maps to 166, and the neighbours 1012, 1169 and 2000 give 0.
    EXPECT_EQ(ConDevMapProperty(1000), 100);
    EXPECT_EQ(ConDevMapProperty(1011), 111);
    EXPECT_EQ(ConDevMapProperty(1012), 0);
    EXPECT_EQ(ConDevMapProperty(1112), 112);
    EXPECT_EQ(ConDevMapProperty(1168), 168);
    EXPECT_EQ(ConDevMapProperty(1169), 0);
    EXPECT_EQ(ConDevMapProperty(2166), 166);
    EXPECT_EQ(ConDevMapProperty(2000), 0);
    // Mapping a sub type to a mode and back must return it unchanged; 201 and 202 go back through
    // type 101 and the rest through 102.
    for (int sub = 201; sub <= 213; ++sub) {
        int mode = ConDevSubTypeToMode(sub);
        int type = sub <= 202 ? 101 : 102;
        EXPECT_EQ(ConDevModeToSubType(type, mode), sub);
    }
    EXPECT_EQ(ConDevSubTypeToMode(214), 0);
    EXPECT_EQ(ConDevModeToSubType(101, 3), 0);
    // SetVerbose returns the level it replaces, so the second call returns 3.
    EXPECT_EQ(d->SetVerbose(3), 0);
    EXPECT_EQ(d->SetVerbose(0), 3);
}
