// Connection-device facade: one ConDevUT object per serial line, modem or
// socket, configured from a text address, created, connected or started as
// a server, read, written and released.
//
// Address syntax (SetConDevAddress):
//   host:port            TCP client            host:portT  TCP client with TLS
//   host:portU           UDP with registration host:portC  UDP client, fixed peer
//   host:portM           UDP (multicast) sender host:portG UDP/TLW client
//   port (4+ digits)     TCP server            portU/M/S/I UDP servers (M: multicast/broadcast receiver)
//   k (1-3 digits)       serial port COMk (/dev/ttyS<k-1> on Linux)
//   /dev/ttyUSB0:        serial line by device path (note the final colon)
//   other text           pipe or other name (no device on this platform)
//
// A server binds every interface. To bind one interface, give the server
// object a host:port address and make it a server before creating it:
//   SetConDevAddress("127.0.0.1:2101"); SetServer(1); CreateConDev();
//
// TLS (suffix "T", or PROP_I_TLS_ENABLED): the server certificate is checked
// against the system's CA store (or PROP_S_TLS_CA_FILE) and must match the
// host; PROP_I_TLS_NO_CERT_CHECK turns the check off.
//
// Serial lines: a send ends at the send time-out (PROP_I_SEND_TIMEOUT, 1000
// ms by default) with the count of bytes the line took by then, so a line
// held back by RTS/CTS flow control never blocks its sender.
//
// The receive, connect and send time-outs may be set before CreateConDev:
// they are kept and reach the device when it is created (and, through the
// server, every client it accepts). Other properties need the device.
//
// The UDP protocols of suffixes U, C, G, S and I (socket modes 2, 4-6, 8-10)
// are not available: connect and server start fail with a clear text.
//
// Results: 0 or a code of the device table (condev_device.h), or the facade
// codes below. Returned ConDevStr objects belong to the caller (Release).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace condev {

enum : int {
    CONDEV_NO_HANDLE = -999,    // the device has not been created
    CONDEV_NO_MEMORY = -998,    // no memory for the address copy
    CONDEV_WRONG_STATE = -997,  // already created / connected, or not connected / started
    CONDEV_NO_TYPE = -996,      // no type, or a server asked to connect / a client to stop
    CONDEV_NO_KIND = -995,      // no device of that kind (pipes, other names)
};

// Device types and sub-types.
enum : int {
    CONDEV_TYPE_NONE = 0,
    CONDEV_TYPE_SERIAL = 101,
    CONDEV_TYPE_SOCKET = 102,
    CONDEV_TYPE_PIPE = 103,
    CONDEV_TYPE_OTHER = 104,
    CONDEV_SUB_SERIAL = 201,
    CONDEV_SUB_MODEM = 202,
    CONDEV_SUB_TCP = 203,
    CONDEV_SUB_UDP_REG = 204,
    CONDEV_SUB_UDP_RECEIVER = 205,
    CONDEV_SUB_UDP_SERVER = 206,
    CONDEV_SUB_UDP_CLIENT = 207,
    CONDEV_SUB_UDP_PEER = 208,
    CONDEV_SUB_UDP_SENDER = 209,
    CONDEV_SUB_TLW_SERVER = 210,
    CONDEV_SUB_TLW_PEER = 211,
    CONDEV_SUB_TLW_CLIENT = 212,
    CONDEV_SUB_TLS = 213,
};

class ConDevStr {
public:
    // Copies min(length, size - 1) characters and a terminating zero; an
    // absent buffer or size 0 leaves it untouched. Returns buf.
    virtual char* CopyTo(char* buf, size_t size) const = 0;
    virtual const char* c_str() const = 0;
    virtual ConDevStr* Clone() const = 0;
    virtual void Release() = 0;

protected:
    virtual ~ConDevStr() = default;
};

class ConDevUT {
public:
    // Public property numbers (integer unless named _S_).
    enum : int {
        PROP_I_PORT = 1000,
        PROP_I_RECEIVE_WAIT = 1001,
        PROP_I_CONNECT_TIMEOUT = 1004,
        PROP_I_BAUD = 1008,
        PROP_I_LINE_MODE = 1009,
        PROP_S_DEVICE_NAME = 1010,
        PROP_S_DIAL_PREFIX = 1011,
        PROP_S_FRAMING = 1112,
        PROP_S_INIT1 = 1113,
        PROP_I_DTR = 1114,
        PROP_I_RTS = 1115,
        PROP_I_RI = 1116,
        PROP_I_DCD = 1117,
        PROP_I_CTS = 1118,
        PROP_I_DSR = 1119,
        PROP_I_CONNECTION_LOST = 1120,
        PROP_I_WAIT_AFTER_RESET = 1121,
        PROP_I_WAIT_AFTER_COMMAND = 1122,
        PROP_S_HOST = 1123,
        PROP_I_SOCKET_MODE = 1124,
        PROP_S_INIT2 = 1125,
        PROP_I_HANDSHAKE = 1126,
        PROP_I_NO_CARRIER_WATCH = 1127,
        PROP_I_PEER_PORT = 1132,
        I_INPUT_BUFFER_SIZE = 1134,
        PROP_I_NODELAY = 1137,
        PROP_S_CONNECT_MESSAGE = 1138,
        PROP_S_PIN = 1142,
        PROP_S_PIN_STATUS = 1143,
        PROP_I_MODEM_INITIALISED = 1144,
        PROP_I_BROADCAST = 1146,
        PROP_I_PEER_READS_ITSELF = 1147,
        PROP_I_LOCAL_PORT = 1148,
        PROP_S_LOCAL_ADDRESS = 1149,
        PROP_I_SEND_TIMEOUT = 1151,
        PROP_I_TLS_ENABLED = 1162,
        PROP_I_TLS_NO_CERT_CHECK = 1163,
        PROP_S_MULTICAST_ADDRESS = 1165,
        PROP_I_MULTICAST_TTL = 1166,
        PROP_I_MULTICAST_LOOP = 1167,
        I_SO_KEEPALIVE = 1168,
        PROP_S_TLS_CA_FILE = 2161,
        PROP_S_MULTICAST_IF = 2166,
        PROP_I_INTERFACE_LEVEL = 2000,
    };

    virtual void Release() = 0;
    virtual int LibInit() = 0;
    virtual int LibExit() = 0;
    virtual void DestroyConDev() = 0;
    virtual int CreateConDev() = 0;
    virtual ConDevStr* GetVersion() = 0;
    virtual int SetIntProperty(int id, int value) = 0;
    virtual int SetStrProperty(int id, const char* text) = 0;
    virtual int GetIntProperty(int id) = 0;
    virtual ConDevStr* GetStrProperty(int id) = 0;
    virtual int GetPortnum() = 0;
    virtual int Connect(const char* address) = 0;
    virtual int Disconnect() = 0;
    virtual int StartServer() = 0;
    virtual int StopServer() = 0;
    virtual ConDevUT* Accept(uint64_t* elapsed_ms = nullptr) = 0;
    virtual int WaitForData(uint64_t* elapsed_ms = nullptr) = 0;
    virtual int GetBytesAvailable() = 0;
    virtual int Receive(void* buf, int len, uint64_t* elapsed_ms = nullptr) = 0;
    virtual int Send(const void* data, int len) = 0;
    virtual int FlushInput() = 0;
    virtual int IsConnected() = 0;
    virtual int GetLastError() = 0;
    virtual ConDevStr* GetLastErrorText() = 0;
    virtual int SetType(int type) = 0;
    virtual int GetType() = 0;
    virtual int SetSubType(int sub_type) = 0;
    virtual int GetSubType() = 0;
    virtual int SetPortnumInt(int port) = 0;
    virtual int SetPortnumStr(const char* port) = 0;
    virtual ConDevStr* GetPortnumStr() = 0;
    virtual int SetAddressStr(const char* address) = 0;
    virtual ConDevStr* GetAddress() = 0;
    virtual int SetServer(int flag) = 0;
    virtual int IsServer() = 0;
    virtual int IsAcceptedClient() = 0;
    virtual int SetConDevAddress(const char* address) = 0;
    virtual int SetVerbose(int level) = 0;
    virtual int SetSockKeepaliveVals(int on, int idle_ms, int interval_ms) = 0;
    virtual int IsTcp() = 0;
    virtual ~ConDevUT() = default;
};

ConDevUT* NewConDevUT();

// Owners of the objects the library hands out, which end with Release().
struct ConDevRelease {
    void operator()(ConDevUT* d) const { d->Release(); }
    void operator()(ConDevStr* s) const { s->Release(); }
};
using ConDevUTPtr = std::unique_ptr<ConDevUT, ConDevRelease>;
using ConDevStrPtr = std::unique_ptr<ConDevStr, ConDevRelease>;

// Internal property number of a public one (0 = none).
int ConDevMapProperty(int public_id);
// Device sub-type <-> line/socket mode.
int ConDevSubTypeToMode(int sub_type);
int ConDevModeToSubType(int type, int mode);

}  // namespace condev
