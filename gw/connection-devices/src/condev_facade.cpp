// Device facade ConDevUT: address syntax, device creation and the mapping of
// public property numbers onto the device layer.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "connection_devices/condev.h"
#include "connection_devices/condev_device.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_thread.h"

namespace condev {

namespace {

// Owns its own copy of the text. Each instance, including one made by Clone, must be freed by the
// caller with Release, which deletes it.
class ConDevStrImpl final : public ConDevStr {
public:
    explicit ConDevStrImpl(std::string text) : text_(std::move(text)) {}
    // Copies at most size-1 bytes and always adds a terminator. With size 4 and text "COM12", the
    // buffer gets "COM". A null buffer or a zero size writes nothing and returns buf as given.
    char* CopyTo(char* buf, size_t size) const override {
        if (!buf || size == 0) return buf;
        size_t n = text_.size() < size - 1 ? text_.size() : size - 1;
        std::memcpy(buf, text_.data(), n);
        buf[n] = 0;
        return buf;
    }
    const char* c_str() const override { return text_.c_str(); }
    ConDevStr* Clone() const override { return new ConDevStrImpl(text_); }
    void Release() override { delete this; }

private:
    std::string text_;
};

// Every ConDevStr the facade returns is made here, so the caller must free each one with Release.
ConDevStr* str(const std::string& s) { return new ConDevStrImpl(s); }

// Shared by all facades. The flag becomes true only after a successful device-layer init, so a
// failed init is tried again by the next LibInit.
TLWLocalMutex g_lib_mutex;
bool g_lib_initialised = false;

// The function-local static makes TLWInitLocalMutex run once, on the first call, and C++ makes
// that start thread-safe. NewConDevUT calls this before the first facade exists, so LibInit finds
// the mutex ready.
void init_lib_mutex_once() {
    static const int once = TLWInitLocalMutex(&g_lib_mutex);
    (void)once;
}

// Time-outs that may be given before the device exists; they are kept and
// passed on when it is created.
bool is_deferred_timeout(int id) {
    return id == ConDevUT::PROP_I_RECEIVE_WAIT || id == ConDevUT::PROP_I_CONNECT_TIMEOUT ||
           id == ConDevUT::PROP_I_SEND_TIMEOUT;
}

// An unknown type gives -1. CreateConDev passes it to cdecl_kxcv_Create and reports CONDEV_NO_KIND
// when that yields no device.
int device_kind(int type) {
    switch (type) {
        case CONDEV_TYPE_SERIAL: return KXCV_KIND_SERIAL;
        case CONDEV_TYPE_SOCKET: return KXCV_KIND_SOCKET;
        case CONDEV_TYPE_PIPE: return KXCV_KIND_PIPE;
        case CONDEV_TYPE_OTHER: return KXCV_KIND_OTHER;
        default: return -1;
    }
}

// The number of a port text; a number beyond the int range is kept beyond
// the port range (not wrapped onto another port) so that the device refuses it.
int port_number(const std::string& text) {
    // Text with no digits gives 0, and parsing stops at the first character that is not a digit,
    // so "502u" gives 502.
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void illegal_address(const char* t) { std::fprintf(stderr, "ERROR: illegal condev address: %s\n", t); }

// Holds the configuration (type, sub-type, server flag, address, port) until CreateConDev builds
// the device, then forwards calls to it. Setters act on the cached fields while no device exists
// and on the device once it does. connected_ blocks changes to address, port, server flag and
// sub-type.
class ConDevUTImpl final : public ConDevUT {
public:
    ConDevUTImpl() = default;
    ~ConDevUTImpl() override { DestroyConDev(); }

    void Release() override { delete this; }

    // Serialised on the shared mutex, so concurrent facades call cdecl_kxcv_LibInit at most once
    // with success. A nonzero result is returned to the caller.
    int LibInit() override {
        TLWLocalMutexGuard lock(&g_lib_mutex);
        int rc = 0;
        if (!g_lib_initialised) {
            rc = cdecl_kxcv_LibInit();
            g_lib_initialised = rc == 0;
        }
        return rc;
    }

    int LibExit() override { return 0; }

    void DestroyConDev() override { dev_.reset(); }

    // The cached settings are applied only after dev_ is set, because the setters reach the device
    // only then. The order is sub-type, server flag, deferred time-outs, address, then port.
    // Calling this again while a device exists returns CONDEV_WRONG_STATE.
    int CreateConDev() override {
        if (dev_.get()) return CONDEV_WRONG_STATE;
        if (type_ == 0) return CONDEV_NO_TYPE;
        // Only sockets need the library init.
        if (type_ == CONDEV_TYPE_SOCKET) {
            int rc = LibInit();
            if (rc != 0) return rc;
        }
        dev_.reset(cdecl_kxcv_Create(device_kind(type_)));
        if (!dev_) return CONDEV_NO_KIND;
        if (sub_ != 0) {
            int rc = SetSubType(sub_);
            if (rc != 0) {
                std::fprintf(stderr, "ERROR: in ConDevUT::CreateConDev() SetSubType() failed %d\n", rc);
                return rc;
            }
        } else {
            // With no sub-type configured, the device's default mode is read back into sub_, so
            // IsTcp and IsConnected can use it.
            GetSubType();
        }
        int rc = SetServer(server_);
        if (rc != 0) return rc;
        // Each stored time-out is replayed now that a device exists, and its result is ignored.
        // The map is cleared afterwards so a later creation does not replay them.
        for (const auto& [id, value] : deferred_) SetIntProperty(id, value);
        deferred_.clear();
        if (!address_.empty()) {
            SetAddress(address_);
            // For a socket server, the host part of host:port becomes the bound interface. Its
            // port fills port_ when none was given, so the SetPortnum below applies it.
            if (server_ && type_ == CONDEV_TYPE_SOCKET) bind_interface_from_address();
        }
        // The result of the address step is ignored; only a port failure is returned.
        if (!port_.empty()) return SetPortnum(port_);
        return 0;
    }

    // Gives the compile date and time of this file.
    ConDevStr* GetVersion() override { return str(std::string(__DATE__) + " " + __TIME__); }

    // Before the device exists, only the three time-outs are accepted and stored, and a later
    // value for the same id replaces the earlier one. Any other id fails with CONDEV_NO_HANDLE.
    // Public ids are translated through ConDevMapProperty.
    int SetIntProperty(int id, int value) override {
        if (!dev_) {
            if (!is_deferred_timeout(id)) return CONDEV_NO_HANDLE;
            deferred_[id] = value;
            return 0;
        }
        return cdecl_kxcv_SetIntProperty(dev_.get(), ConDevMapProperty(id), value);
    }

    int SetStrProperty(int id, const char* text) override {
        if (!dev_) return CONDEV_NO_HANDLE;
        return cdecl_kxcv_SetStrProperty(dev_.get(), ConDevMapProperty(id), text);
    }

    // Answered by the facade itself, even without a device.
    int GetIntProperty(int id) override {
        if (id == PROP_I_INTERFACE_LEVEL) return 2;
        if (!dev_) return CONDEV_NO_HANDLE;
        return cdecl_kxcv_GetIntProperty(dev_.get(), ConDevMapProperty(id));
    }

    ConDevStr* GetStrProperty(int id) override {
        // Without a device an empty string is returned, not null, so callers can always use c_str.
        if (!dev_) return str("");
        return str(cdecl_kxcv_GetStrProperty(dev_.get(), ConDevMapProperty(id)));
    }

    int GetPortnum() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        // Goes through GetIntProperty so that the public PROP_I_PORT id is mapped.
        return GetIntProperty(PROP_I_PORT);
    }

    // A non-empty argument replaces the stored address first, which is refused while connected.
    // The device then gets a heap copy of address_, because cdecl_kxcv_Connect takes a non-const
    // char*. Server facades get CONDEV_NO_TYPE. Failures are printed only when verbose_ is set.
    int Connect(const char* address) override {
        if (address && address[0]) {
            int rc = SetAddress(address);
            if (rc != 0) return rc;
        }
        if (!dev_) return CONDEV_NO_HANDLE;
        if (server_) return CONDEV_NO_TYPE;
        char* copy = strdup(address_.c_str());
        if (!copy) return CONDEV_NO_MEMORY;
        int rc = cdecl_kxcv_Connect(dev_.get(), copy);
        if (rc == 0)
            connected_ = 1;
        else if (verbose_)
            std::fprintf(stderr, "ERROR: cdecl_kxcv_Connect(%s) failed: %d\n", copy, rc);
        std::free(copy);
        return rc;
    }

    int Disconnect() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        if (!connected_) return CONDEV_WRONG_STATE;
        if (server_) return CONDEV_NO_TYPE;
        int rc = cdecl_kxcv_Disconnect(dev_.get());
        // connected_ is cleared even when the device call fails, so the facade can be reconfigured
        // afterwards.
        connected_ = 0;
        if (rc != 0 && verbose_) std::fprintf(stderr, "ERROR: cdecl_kxcv_Disconnect() failed: %d\n", rc);
        return rc;
    }

    int StartServer() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        if (connected_) return CONDEV_WRONG_STATE;
        int rc = cdecl_kxcv_StartServer(dev_.get());
        // On success connected_ marks the listener as running. This blocks address, port,
        // server-flag and sub-type changes until StopServer clears it, whatever the device call
        // returns.
        if (rc == 0)
            connected_ = 1;
        else
            std::fprintf(stderr, "ERROR: cdecl_kxcv_StartServer() failed: %d\n", rc);
        return rc;
    }

    int StopServer() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        if (!server_) return CONDEV_NO_TYPE;
        if (!connected_) return CONDEV_WRONG_STATE;
        int rc = cdecl_kxcv_StopServer(dev_.get());
        connected_ = 0;
        if (rc != 0) std::fprintf(stderr, "ERROR: cdecl_kxcv_StopServer() failed: %d\n", rc);
        return rc;
    }

    // Needs a started server. elapsed_ms gets the time spent waiting even when nothing was
    // accepted. If the device layer hands back the listening device itself, this facade is
    // returned. Otherwise a new facade adopts the client device, copies type and connected state,
    // is marked as accepted and reads its sub-type from the device. The caller releases it. If it
    // cannot be allocated, the client device is freed.
    ConDevUT* Accept(uint64_t* elapsed_ms) override {
        if (!dev_ || !connected_) return nullptr;
        uint32_t t0 = TLWGetTickMs();
        KxcvDev* nd = cdecl_kxcv_Accept(dev_.get());
        if (elapsed_ms) *elapsed_ms = TLWGetElapsedMs(t0);
        if (!nd) return nullptr;
        if (nd == dev_.get()) return this;
        auto* w = new (std::nothrow) ConDevUTImpl;
        if (!w) {
            cdecl_kxcv_Free(nd);
            return nullptr;
        }
        w->type_ = type_;
        w->dev_.reset(nd);
        w->accepted_ = 1;
        w->connected_ = connected_;
        w->GetSubType();
        return w;
    }

    int WaitForData(uint64_t* elapsed_ms) override {
        // check_open gates every data call: CONDEV_NO_HANDLE without a device, CONDEV_WRONG_STATE
        // when not connected.
        if (int rc = check_open()) return rc;
        uint32_t t0 = TLWGetTickMs();
        int rc = cdecl_kxcv_WaitForData(dev_.get());
        if (elapsed_ms) *elapsed_ms = TLWGetElapsedMs(t0);
        return rc;
    }

    int GetBytesAvailable() override {
        if (int rc = check_open()) return rc;
        return cdecl_kxcv_GetBytesAvailable(dev_.get());
    }

    int Receive(void* buf, int len, uint64_t* elapsed_ms) override {
        if (int rc = check_open()) return rc;
        // A length below 1 returns 0 without a device call, and elapsed_ms is left unchanged.
        if (len < 1) return 0;
        uint32_t t0 = TLWGetTickMs();
        int rc = cdecl_kxcv_Receive(dev_.get(), buf, len);
        if (elapsed_ms) *elapsed_ms = TLWGetElapsedMs(t0);
        return rc;
    }

    int Send(const void* data, int len) override {
        if (int rc = check_open()) return rc;
        return cdecl_kxcv_Send(dev_.get(), data, len);
    }

    int FlushInput() override {
        if (int rc = check_open()) return rc;
        return cdecl_kxcv_FlushInput(dev_.get());
    }

    int IsConnected() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        if (!connected_) return 0;
        // A plain serial line counts as connected from the flag alone. Other devices are asked.
        if (type_ == CONDEV_TYPE_SERIAL && sub_ == CONDEV_SUB_SERIAL) return 1;
        int rc = cdecl_kxcv_IsConnected(dev_.get());
        // For CONDEV_TYPE_OTHER, a -1 from the device falls back to the number of waiting bytes,
        // with a negative count clamped to 0. For example, 12 waiting bytes return 12.
        if (type_ == CONDEV_TYPE_OTHER && rc == -1) {
            rc = GetBytesAvailable();
            if (rc < 0) rc = 0;
        }
        return rc;
    }

    int GetLastError() override {
        if (!dev_) return CONDEV_NO_HANDLE;
        return cdecl_kxcv_GetLastError(dev_.get());
    }

    ConDevStr* GetLastErrorText() override {
        if (!dev_) return str("invalid handle");
        const char* t = cdecl_kxcv_GetLastErrorText(dev_.get());
        return str(t ? t : "unknown error");
    }

    int SetType(int type) override {
        if (dev_.get()) return CONDEV_WRONG_STATE;
        type_ = type;
        return 0;
    }

    int GetType() override { return type_; }

    // The value is always cached in sub_, even when a connected device then refuses it. With a
    // device, serial and socket types get it as a line or socket mode through ConDevSubTypeToMode;
    // other types only cache it.
    int SetSubType(int sub_type) override {
        sub_ = sub_type;
        if (!dev_) return 0;
        if (connected_) return CONDEV_WRONG_STATE;
        if (type_ == CONDEV_TYPE_SERIAL) return SetIntProperty(PROP_I_LINE_MODE, ConDevSubTypeToMode(sub_type));
        if (type_ == CONDEV_TYPE_SOCKET) return SetIntProperty(PROP_I_SOCKET_MODE, ConDevSubTypeToMode(sub_type));
        return 0;
    }

    int GetSubType() override {
        if (!dev_) return sub_;
        if (type_ == CONDEV_TYPE_SERIAL || type_ == CONDEV_TYPE_SOCKET) {
            int mode = GetIntProperty(type_ == CONDEV_TYPE_SERIAL ? PROP_I_LINE_MODE : PROP_I_SOCKET_MODE);
            // A negative mode from the device keeps the cached sub-type.
            if (mode >= 0) sub_ = ConDevModeToSubType(type_, mode);
        }
        return sub_;
    }

    int SetPortnumInt(int port) override {
        // 16 bytes hold any int in decimal; the widest, -2147483648, takes 11 characters plus the
        // terminator.
        char text[16];
        std::snprintf(text, sizeof text, "%i", port);
        return SetPortnum(text);
    }

    int SetPortnumStr(const char* port) override { return SetPortnum(port ? port : ""); }

    // While connected, a serial device reports its device name and a socket its local port (empty
    // when the device gives a negative value). Otherwise the configured port_ text is returned.
    ConDevStr* GetPortnumStr() override {
        if (connected_ && dev_ && type_ == CONDEV_TYPE_SERIAL)
            return str(cdecl_kxcv_GetStrProperty(dev_.get(), ConDevMapProperty(PROP_S_DEVICE_NAME)));
        if (connected_ && dev_ && type_ == CONDEV_TYPE_SOCKET) {
            int p = GetIntProperty(PROP_I_LOCAL_PORT);
            return str(p < 0 ? "" : std::to_string(p));
        }
        return str(port_);
    }

    int SetAddressStr(const char* address) override { return SetAddress(address ? address : ""); }

    // A connected socket reports the peer host with ":port" appended when both are known, so host
    // "h" and port 502 give "h:502". An OTHER device reports the text read back from its property
    // 145. Otherwise address_ is returned.
    ConDevStr* GetAddress() override {
        if (connected_ && dev_ && type_ == CONDEV_TYPE_SOCKET) {
            std::string a = cdecl_kxcv_GetStrProperty(dev_.get(), ConDevMapProperty(PROP_S_HOST));
            int p = GetIntProperty(PROP_I_PEER_PORT);
            if (!a.empty() && p > 0) a += ":" + std::to_string(p);
            return str(a);
        }
        if (dev_ && type_ == CONDEV_TYPE_OTHER) return str(cdecl_kxcv_GetStrProperty(dev_.get(), 145));
        return str(address_);
    }

    int SetServer(int flag) override {
        if (connected_) return CONDEV_WRONG_STATE;
        server_ = flag;
        return 0;
    }

    int IsServer() override { return server_; }
    int IsAcceptedClient() override { return accepted_; }

    int SetConDevAddress(const char* address) override;

    int SetVerbose(int level) override {
        // Returns the previous level so the caller can restore it.
        int prev = verbose_;
        verbose_ = level;
        return prev;
    }

    int SetSockKeepaliveVals(int on, int idle_ms, int interval_ms) override {
        if (!dev_) return CONDEV_NO_HANDLE;
        return cdecl_kxcv_SetSockKeepaliveVals(dev_.get(), on, idle_ms, interval_ms);
    }

    int IsTcp() override {
        if (type_ != CONDEV_TYPE_SOCKET) return 0;
        // GetSubType refreshes sub_ from the device first, so the answer follows the device's
        // current mode.
        int sub = GetSubType();
        return (sub == CONDEV_SUB_TCP || sub == CONDEV_SUB_TLS) ? 1 : 0;
    }

private:
    int check_open() {
        if (!dev_) return CONDEV_NO_HANDLE;
        if (!connected_) return CONDEV_WRONG_STATE;
        return 0;
    }

    // address_ is stored for every type. Only pipe and OTHER devices get it at once, as raw device
    // ids 107 and 145 that do not pass through ConDevMapProperty. Sockets use address_ when
    // Connect runs.
    int SetAddress(const std::string& text) {
        if (connected_) return CONDEV_WRONG_STATE;
        address_ = text;
        int rc = 0;
        if (dev_ && type_ == CONDEV_TYPE_PIPE) rc = cdecl_kxcv_SetStrProperty(dev_.get(), 107, text.c_str());
        if (dev_ && type_ == CONDEV_TYPE_OTHER) rc = cdecl_kxcv_SetStrProperty(dev_.get(), 145, text.c_str());
        if (rc != 0) std::fprintf(stderr, "ERROR: ConDevUT::SetAddress(%s) failed %d\n", text.c_str(), rc);
        return rc;
    }

    // A serial device takes the port text as its device name. A socket takes it as a number
    // through port_number. Other types only cache it.
    int SetPortnum(const std::string& text) {
        if (connected_) return CONDEV_WRONG_STATE;
        port_ = text;
        int rc = 0;
        if (dev_ && type_ == CONDEV_TYPE_SERIAL)
            rc = cdecl_kxcv_SetStrProperty(dev_.get(), ConDevMapProperty(PROP_S_DEVICE_NAME), text.c_str());
        else if (dev_ && type_ == CONDEV_TYPE_SOCKET)
            rc = cdecl_kxcv_SetIntProperty(dev_.get(), ConDevMapProperty(PROP_I_PORT), port_number(text));
        if (rc != 0) std::fprintf(stderr, "ERROR: ConDevUT::SetPortnum(%s) failed %d\n", text.c_str(), rc);
        return rc;
    }

    // A server given host:port binds that interface and port.
    void bind_interface_from_address() {
        size_t colon = address_.rfind(':');
        if (colon == std::string::npos) return;
        std::string host = address_.substr(0, colon);
        cdecl_kxcv_SetStrProperty(dev_.get(), ConDevMapProperty(PROP_S_HOST), host.c_str());
        if (port_.empty()) port_ = std::to_string(std::strtol(address_.c_str() + colon + 1, nullptr, 10));
    }

    int verbose_ = 0;
    int connected_ = 0;
    int type_ = 0;
    int sub_ = 0;
    KxcvDevPtr dev_;
    int server_ = 0;
    std::string address_;
    std::string port_;
    int accepted_ = 0;
    std::map<int, int> deferred_;
};

// Parses the text into type, sub-type, server flag, address and port, and returns the type. All
// fields are assigned together at the end, so a rejected text returns 0 and leaves the previous
// configuration as it was. Once a device exists nothing changes and the current type is returned.
int ConDevUTImpl::SetConDevAddress(const char* address) {
    if (dev_.get()) return type_;
    if (!address || !address[0]) return 0;
    const std::string t = address;
    const size_t last = t.rfind(':');
    int type = 0, sub = 0, server = 0;
    std::string addr, port;

    // A colon at index 0 or 1, as in "C:x", is not treated as a port separator.
    if (last != std::string::npos && last >= 2) {
        const char* after = t.c_str() + last + 1;
        // A trailing colon marks a serial device name, so "COM3:" gives port "COM3".
        if (!*after) {
            type = CONDEV_TYPE_SERIAL;
            sub = CONDEV_SUB_SERIAL;
            port = t.substr(0, last);
        } else {
            char* end = nullptr;
            // Only the end pointer is used. The text after the colon must start with digits and
            // may carry one letter: "502" gives TCP, "502t" TLS, "502q" sub-type 0, and "502xy" or
            // "x" is rejected.
            std::strtoul(after, &end, 10);
            size_t rest = end ? std::strlen(end) : 0;
            if (end == after || rest >= 2) {
                illegal_address(address);
                return 0;
            }
            if (rest == 0) {
                sub = CONDEV_SUB_TCP;
            } else {
                switch (*end) {
                    case 'C':
                    case 'c': sub = CONDEV_SUB_UDP_CLIENT; break;
                    case 'G':
                    case 'g': sub = CONDEV_SUB_TLW_CLIENT; break;
                    case 'M':
                    case 'm': sub = CONDEV_SUB_UDP_SENDER; break;
                    case 'T':
                    case 't': sub = CONDEV_SUB_TLS; break;
                    case 'U':
                    case 'u': sub = CONDEV_SUB_UDP_REG; break;
                    default: sub = 0; break;
                }
            }
            long a, b, c, d;
            // The host passes if it starts as four dot-separated numbers, or as two backslashes
            // followed by a name with no further backslash and no colon right after them. Any
            // other text with a backslash is rejected, while plain names without one pass.
            bool ok = std::sscanf(address, "%ld.%ld.%ld.%ld:", &a, &b, &c, &d) == 4;
            if (!ok && t.size() > 2 && t[0] == '\\' && t[1] == '\\')
                ok = t.find('\\', 2) == std::string::npos && t[2] != ':';
            if (!ok && t.find('\\') != std::string::npos) {
                illegal_address(address);
                return 0;
            }
            type = CONDEV_TYPE_SOCKET;
            addr = rest ? t.substr(0, t.size() - 1) : t;
        }
    } else {
        char* end = nullptr;
        long value = std::strtol(address, &end, 10);
        const size_t n = static_cast<size_t>(end - address);
        const size_t rest = std::strlen(end);
        // No digits, or two or more characters after the number, means a name.
        if (n == 0 || rest >= 2) {
            std::string name = t;
            // For two leading backslashes, the host part is skipped before the pipe test, so the
            // text "\\srv\PIPE\x" is tested as "\PIPE\x". "\\srv" alone is rejected with 0.
            if (t.size() >= 2 && t[0] == '\\' && t[1] == '\\') {
                size_t bs = t.find('\\', 2);
                if (bs == std::string::npos) return 0;
                name = t.substr(bs);
            }
            type = (name.rfind("\\PIPE\\", 0) == 0 || name.rfind("\\pipe\\", 0) == 0) ? CONDEV_TYPE_PIPE
                                                                                      : CONDEV_TYPE_OTHER;
            addr = t;
        } else if (n <= 3) {
            char text[64];
            std::snprintf(text, sizeof text, "\\\\.\\COM%ld", value);
            port = text;
            type = CONDEV_TYPE_SERIAL;
            sub = CONDEV_SUB_SERIAL;
        } else {
            // Longer numbers make a socket server on that port. "5020" gives a TCP server and
            // "5020m" a UDP receiver. to_string drops leading zeros, so "0502" stores port "502".
            port = std::to_string(value);
            type = CONDEV_TYPE_SOCKET;
            server = 1;
            if (rest == 0) {
                sub = CONDEV_SUB_TCP;
            } else {
                switch (*end) {
                    case 'I':
                    case 'i': sub = CONDEV_SUB_TLW_SERVER; break;
                    case 'M':
                    case 'm': sub = CONDEV_SUB_UDP_RECEIVER; break;
                    case 'S':
                    case 's': sub = CONDEV_SUB_UDP_SERVER; break;
                    case 'U':
                    case 'u': sub = CONDEV_SUB_UDP_REG; break;
                    default: sub = 0; break;
                }
            }
        }
    }
    server_ = server;
    address_ = addr;
    type_ = type;
    sub_ = sub;
    port_ = port;
    return type;
}

}  // namespace

// Ranges shift by fixed offsets: 1000 to 1011 subtract 900 (1005 gives 105), 1112 to 1168 subtract
// 1000 (1120 gives 120), and the two listed string ids subtract 2000. Every other id gives 0.
int ConDevMapProperty(int id) {
    if (id >= 1000 && id <= 1011) return id - 900;
    if (id >= 1112 && id <= 1168) return id - 1000;
    if (id == ConDevUT::PROP_S_MULTICAST_IF || id == ConDevUT::PROP_S_TLS_CA_FILE) return id - 2000;
    return 0;
}

int ConDevSubTypeToMode(int sub_type) {
    if (sub_type == CONDEV_SUB_SERIAL) return 1;
    if (sub_type == CONDEV_SUB_MODEM) return 2;
    // Socket sub-types s become s-202, and ConDevModeToSubType maps a mode m back to 202+m.
    if (sub_type >= CONDEV_SUB_TCP && sub_type <= CONDEV_SUB_TLS) return sub_type - 202;
    return 0;
}

int ConDevModeToSubType(int type, int mode) {
    if (type == CONDEV_TYPE_SERIAL) return mode == 1 ? CONDEV_SUB_SERIAL : mode == 2 ? CONDEV_SUB_MODEM : 0;
    // Serial modes other than 1 or 2, and socket modes outside 1 to 11, give 0, which GetSubType
    // then stores as the sub-type.
    if (type == CONDEV_TYPE_SOCKET && mode >= 1 && mode <= 11) return 202 + mode;
    return 0;
}

// Readies the shared mutex before any facade can call LibInit. The caller frees the result with
// Release.
ConDevUT* NewConDevUT() {
    init_lib_mutex_once();
    return new ConDevUTImpl;
}

}  // namespace condev
