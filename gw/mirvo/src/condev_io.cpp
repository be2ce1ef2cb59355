/*
 * Wraps one condev device either as a client connection or, when the address names a server, as a
 * listener that accepts one peer at a time into client_. Connect picks the mode from which of
 * listener_ and client_ is set. Each successful connect or accept clears the line buffers and
 * resets the HTTP parser. Read, ReadLine and ReadAvailable all pass through NoteReceive, which
 * keeps the idle time. An optional HTTP parser lets ReadHttp strip headers in place, so callers
 * see only body bytes.
 */
#include "mirvo/condev_io.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "connection_devices/condev.h"
#include "cpplib/http_parser.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

using condev::ConDevUT;

namespace {

// ReadLine drains at most this many bytes per Receive into a stack buffer, then loops.
constexpr int kLineChunk = 512;          // bytes per device call of the line reader
constexpr int kRequestBuffer = 1024;     // NTRIP request buffer
// When an accept fails, AcceptClient sleeps for the rest of this time. For example, an Accept that
// gave up after 30 ms is followed by a 70 ms sleep, so a polling caller cannot spin.
constexpr uint32_t kAcceptPollMs = 100;  // a server Connect never returns faster

// Body sink of ReadHttp: moves each body piece down behind the body already
// collected at the front of the caller's buffer.
struct BodySink {
    // The caller's buffer: it holds the raw bytes being parsed and, growing from its front, the
    // body collected so far.
    char* buf;
    // Body bytes already moved to the front.
    size_t count;
    // Raw bytes handed to the parser.
    size_t len;
    tlwcpplib::HttpParser* parser;

    // Body pieces point into the same buffer. A piece must lie between the collected body and the
    // end of the raw data. The copy target is then never past the piece itself, so memmove only
    // overwrites bytes the parser has already consumed. Example: 100 raw bytes with a 60-byte
    // header leave a 40-byte body at offset 0 and count 40. Any other pointer aborts the parse
    // with HPE_USER.
    static int Take(void* arg, const char* data, size_t n) {
        auto* s = static_cast<BodySink*>(arg);
        const char* end = s->buf + s->len;
        if (data < s->buf + s->count || data > end || n > static_cast<size_t>(end - data)) {
            s->parser->SetErrorReason("Bug in CondevIOBase::ReadHttp()");
            return HPE_USER;
        }
        std::memmove(s->buf + s->count, data, n);
        s->count += n;
        return 0;
    }
};

void print_parse_error(tlwcpplib::HttpParser* p, int code) {
    std::cerr << "ERROR: HTTP parse error: " << p->GetErrorName(code) << ", " << p->GetErrorReason() << std::endl;
}

}  // namespace

// A negative interface level is clamped to 0; ApplySocketOptions uses a level above 0 to choose
// SetSockKeepaliveVals. The receive wait is pushed here so ReadTimeout's cached value matches the
// device.
CondevIOBase::CondevIOBase() {
    client_.reset(condev::NewConDevUT());
    const int level = client_->GetIntProperty(ConDevUT::PROP_I_INTERFACE_LEVEL);
    interface_level_ = level < 0 ? 0 : level;
    client_->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, receive_timeout_);
}

// The call is qualified, so a derived override is not involved. The listener is stopped only if
// StartServer succeeded.
CondevIOBase::~CondevIOBase() {
    CondevIOBase::Disconnect();
    http_.reset();
    client_.reset();
    if (listener_ && server_started_) listener_->StopServer();
    listener_.reset();
}

// A server address moves the new device into listener_ and leaves client_ empty; Connect uses that
// to recognise listener mode. A listener that is already running is stopped first, and
// server_started_ is cleared so the next Connect starts the new one. Returns -1 for a bad address
// and -2 when creation fails.
int CondevIOBase::CreateDevice(const std::string& address) {
    if (!client_) client_.reset(condev::NewConDevUT());
    if (client_->SetConDevAddress(address.c_str()) == 0) {
        std::cerr << "ERROR: illegal condev device" << std::endl;
        return -1;
    }
    const int rc = client_->CreateConDev();
    if (rc != 0) {
        std::cerr << "ERROR: CreateConDev() failed, rc=" << rc << std::endl;
        return -2;
    }
    if (client_->IsServer()) {
        if (listener_ && server_started_) listener_->StopServer();
        listener_ = std::move(client_);
        server_started_ = 0;
        listener_->SetIntProperty(ConDevUT::PROP_I_PEER_READS_ITSELF, 1);
    } else {
        device_created_ = 1;
    }
    return 0;
}

// Once a peer has been accepted, client_ is set, so later calls go to ConnectClient, which returns
// 0 while that peer stays connected. Returns -99 when no device was created.
int CondevIOBase::Connect() {
    if (listener_ && !client_) {
        if (!server_started_) {
            const int rc = listener_->StartServer();
            if (rc != 0) {
                std::cerr << "ERROR: CondevIOBase::StartServer() failed, rc=" << rc << std::endl;
                return -30;
            }
            server_started_ = 1;
        }
        return AcceptClient();
    }
    if (client_ && device_created_) return ConnectClient();
    return -99;
}

// A failed connect returns 1, not a negative code. A failure to set the serial parameters is only
// printed; the connection still counts as made.
int CondevIOBase::ConnectClient() {
    if (!client_ || !device_created_) return -1;
    if (client_->IsServer()) {
        std::cerr << "ERROR: Bug in CondevIOBase, 9991" << std::endl;
        return -2;
    }
    if (connected_) return 0;
    client_->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, connect_timeout_);
    if (client_->Connect(nullptr) != 0) return 1;
    connected_ = 1;
    connect_tick_ = TLWClockTickMs();
    ApplySocketOptions();
    if (http_) http_->Reset();
    partial_.clear();
    pending_.clear();
    discarding_ = false;
    if (IsSerial()) {
        const int rc = ApplySerialParams();
        if (rc != 0) std::cerr << "ERROR: CondevIOBase: cannot set serial port parameters, rc=" << rc << std::endl;
        client_->FlushInput();
    }
    return 0;
}

// Returns -10 when no peer arrived. After a failed HELO send, WriteTimeout has disconnected on a
// negative result, so this returns -12. A short but non-negative write keeps the peer and returns
// 0.
int CondevIOBase::AcceptClient() {
    if (!listener_) return -1;
    if (!listener_->IsServer()) {
        std::cerr << "ERROR: Bug in CondevIOBase, 9992" << std::endl;
        return -2;
    }
    if (connected_) return 0;
    listener_->SetIntProperty(ConDevUT::PROP_I_CONNECT_TIMEOUT, connect_timeout_);
    uint64_t elapsed = 0;
    ConDevUT* c = listener_->Accept(&elapsed);
    if (!c) {
        if (elapsed < kAcceptPollMs) TLWClockSleep(static_cast<uint32_t>(kAcceptPollMs - elapsed));
        return -10;
    }
    client_.reset(c);
    device_created_ = 1;
    connected_ = 1;
    connect_tick_ = TLWClockTickMs();
    partial_.clear();
    pending_.clear();
    discarding_ = false;
    ApplySocketOptions();
    if (http_) http_->Reset();
    if (!helo_.empty()) {
        const int n = static_cast<int>(helo_.size());
        const int rc = WriteTimeout(-1, helo_.data(), n);
        if (rc != n) {
            std::cerr << "WARNING: sending HELO failed, rc=" << rc << std::endl;
            return connected_ ? 0 : -12;
        }
    }
    return 0;
}

// In listener mode the accepted peer is dropped, so the next Connect accepts a new one. In client
// mode the device is kept for reconnecting.
void CondevIOBase::Disconnect() {
    if (!client_ || !device_created_) return;
    if (connected_) client_->Disconnect();
    connected_ = 0;
    if (listener_) {
        client_.reset();  // an accepted client; the listener stays
        device_created_ = 0;
    }
}

// Example: three empty reads of 500 ms each add up to 1.5 s; any read that returns data sets the
// count back to 0.
void CondevIOBase::NoteReceive(int rc, uint64_t elapsed_ms) {
    if (rc < 1)
        idle_seconds_ += static_cast<double>(elapsed_ms) / 1000.0;
    else
        idle_seconds_ = 0.0;
}

// A negative ms keeps the wait already in force. The device property is written only when the
// value changes.
int CondevIOBase::ReadTimeout(int ms, void* buf, int len, uint64_t* elapsed_ms) {
    if (elapsed_ms) *elapsed_ms = 0;
    if (!client_) return -1;
    if (ms >= 0 && ms != receive_timeout_) {
        receive_timeout_ = ms;
        client_->SetIntProperty(ConDevUT::PROP_I_RECEIVE_WAIT, ms);
    }
    const uint64_t t0 = TLWClockMs();
    const int rc = client_->Receive(buf, len, nullptr);
    const uint64_t elapsed = TLWClockMs() - t0;
    NoteReceive(rc, elapsed);
    if (elapsed_ms) *elapsed_ms = elapsed;
    return rc;
}

// Reads only bytes the device already holds, so it does not wait. A negative availability is
// treated as a lost connection and returns -2.
int CondevIOBase::ReadAvailable(void* buf, int len) {
    if (!client_) return -2;
    const int avail = client_->GetBytesAvailable();
    if (avail < 0) {
        Disconnect();
        return -2;
    }
    const int n = std::min(len, avail);
    if (n <= 0) return 0;
    uint64_t elapsed = 0;
    const int rc = client_->Receive(buf, n, &elapsed);
    NoteReceive(rc, elapsed);
    return rc;
}

// A null buffer or a negative length reads and drops one byte. The call waits up to ms for the
// first byte, then takes whatever else is buffered. Example: len 100, with 40 more bytes
// available, returns 41. A failure while draining is reported through err, and the bytes already
// read are still returned.
int CondevIOBase::Read(int ms, void* buf, int len, uint64_t* elapsed_ms, int32_t* err) {
    if (elapsed_ms) *elapsed_ms = 0;
    if (err) *err = 0;
    uint8_t drop = 0;
    if (!buf || len < 0) {
        buf = &drop;
        len = 1;
    }
    if (len == 0) return 0;
    const uint64_t t0 = TLWClockMs();
    uint64_t waited = 0;
    int rc = ReadTimeout(ms, buf, 1, &waited);
    if (rc < 0) {
        Disconnect();
        if (err) *err = rc;
    } else if (rc > 0) {
        if (len > 1) {
            const int more = ReadAvailable(static_cast<uint8_t*>(buf) + 1, len - 1);
            if (more > 0)
                rc += more;
            else if (more < 0 && err)
                *err = more;
        }
    } else if (ms > 0 && waited < static_cast<uint64_t>(ms)) {
        // A device that returned early must not make the caller spin; the
        // rest of the wait counts as idle time too.
        const uint64_t rest = static_cast<uint64_t>(ms) - waited;
        TLWClockSleep(static_cast<uint32_t>(rest));
        NoteReceive(0, rest);
    }
    if (elapsed_ms) *elapsed_ms = TLWClockMs() - t0;
    return rc;
}

// pending_ holds received bytes not yet split into lines; partial_ holds the start of the current
// line; both carry over between calls. Returns 1 with a line cut at its last CR. Returns 0 on
// time-out or when nothing more is buffered, -1 on a read error and -2 on an availability error;
// both error cases disconnect.
int CondevIOBase::ReadLine(int ms, std::string& line, int32_t* waited_ms) {
    line.clear();
    if (waited_ms) *waited_ms = 0;
    int remaining = ms;
    for (;;) {
        const size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            partial_.append(pending_, 0, lf);
            pending_.erase(0, lf + 1);
            if (discarding_) {
                // The LF ends the tail of an over-long line: dropped, not a line.
                discarding_ = false;
                partial_.clear();
                continue;
            }
            const size_t cr = partial_.rfind('\r');
            line.assign(partial_, 0, cr == std::string::npos ? partial_.size() : cr);
            partial_.clear();
            return 1;
        }
        partial_ += pending_;
        pending_.clear();
        // An over-long partial line is dropped, and discarding_ makes the loop drop the rest of it
        // up to the next LF.
        if (partial_.size() > static_cast<size_t>(line_limit_)) {
            partial_.clear();
            discarding_ = true;
        }
        if (!client_) {
            Disconnect();
            return -1;
        }
        char first = 0;
        uint64_t waited = 0;
        const int rc = ReadTimeout(remaining, &first, 1, &waited);
        if (waited_ms) *waited_ms += static_cast<int32_t>(waited);
        // The remaining wait is kept at 1 ms or more, because ReadTimeout would treat a negative
        // value as "keep the previous wait". For example, ms 200 with 250 ms already waited leaves
        // 1 ms.
        remaining = std::max<int64_t>(1, static_cast<int64_t>(remaining) - static_cast<int64_t>(waited));
        if (rc < 0) {
            Disconnect();
            return -1;
        }
        if (rc == 0) return 0;
        pending_.assign(1, first);
        if (!client_) {
            Disconnect();
            return -2;
        }
        const int avail = client_->GetBytesAvailable();
        if (avail < 0) {
            Disconnect();
            return -2;
        }
        // The byte just read stays in pending_ and is processed on the next call.
        if (avail == 0) return 0;
        char chunk[kLineChunk];
        uint64_t elapsed = 0;
        const int got = client_->Receive(chunk, std::min(avail, kLineChunk), &elapsed);
        NoteReceive(got, elapsed);
        if (got < 0) {
            Disconnect();
            return -1;
        }
        if (got == 0) return 0;
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

// A failed send disconnects. The elapsed time uses the tick clock, not TLWClockMs.
int CondevIOBase::WriteTimeout(int ms, const void* data, int len, uint64_t* elapsed_ms) {
    uint32_t t0 = 0;
    if (elapsed_ms) {
        *elapsed_ms = 0;
        t0 = TLWGetTickMs();
    }
    if (!client_) return -1;
    if (ms >= 0 && ms != send_timeout_) {
        send_timeout_ = ms;
        client_->SetIntProperty(ConDevUT::PROP_I_SEND_TIMEOUT, ms);
    }
    const int rc = client_->Send(data, len);
    if (rc < 0) Disconnect();
    if (elapsed_ms) *elapsed_ms = TLWGetElapsedMs(t0);
    return rc;
}

bool CondevIOBase::IsConnected() { return connected_ != 0; }

bool CondevIOBase::IsDevType104() { return client_ && client_->GetType() == condev::CONDEV_TYPE_OTHER; }

bool CondevIOBase::IsSocket() { return client_ && client_->GetType() == condev::CONDEV_TYPE_SOCKET; }

bool CondevIOBase::IsSerial() { return client_ && client_->GetType() == condev::CONDEV_TYPE_SERIAL; }

bool CondevIOBase::IsServer() {
    if (listener_) return true;
    return client_ && client_->IsServer() != 0;
}

void CondevIOBase::SetHelo(const std::string& text) { helo_ = text; }

// The request must fit in 1024 bytes; -1 when MakeNtripRequest produced nothing. The result of
// Send is not checked.
int CondevIOBase::SendNtripRequest(const NtripRequestParams& params) {
    char buf[kRequestBuffer];
    const int n = MakeNtripRequest(params, buf, sizeof buf);
    if (n <= 0) return -1;
    if (!client_) return -2;
    client_->Send(buf, n);
    return 0;
}

// Applies to the client, or to the listener when there is no client. The device must be a socket
// with a subtype above TCP (-3 or -4 otherwise).
int CondevIOBase::SetMulticast(const char* group, const char* interface_text) {
    if (!group || !*group) return -1;
    ConDevUT* d = client_ ? client_.get() : listener_.get();
    if (!d) return -2;
    if (d->GetType() != condev::CONDEV_TYPE_SOCKET) return -3;
    if (d->GetSubType() <= condev::CONDEV_SUB_TCP) return -4;
    int rc = d->SetStrProperty(ConDevUT::PROP_S_MULTICAST_ADDRESS, group);
    if (rc != 0) {
        std::cerr << "DBG: SetStrProperty( ConDevUT::PROP_S_MULTICAST_ADDRESS ) failed, rc=" << rc << std::endl;
        return rc;
    }
    if (interface_text && *interface_text) {
        rc = d->SetStrProperty(ConDevUT::PROP_S_MULTICAST_IF, interface_text);
        if (rc != 0) {
            std::cerr << "DBG: SetStrProperty( ConDevUT::PROP_S_MULTICAST_IF ) failed, rc=" << rc << std::endl;
            return rc;
        }
    }
    return 0;
}

double CondevIOBase::GetIdleSeconds() { return idle_seconds_; }

void CondevIOBase::ResetIdleSeconds() { idle_seconds_ = 0.0; }

int CondevIOBase::SetSerialParams(int baud, const std::string& framing, int handshake) {
    baud_ = baud;
    framing_ = framing;
    handshake_ = handshake;
    return ApplySerialParams();
}

// Returns 0 without doing anything unless a serial device exists. ConnectClient reapplies the
// stored values on every connect. Baud, handshake and framing are set in that order, stopping at
// the first failure.
int CondevIOBase::ApplySerialParams() {
    if (!client_ || !device_created_ || !IsSerial()) return 0;
    int rc = client_->SetIntProperty(ConDevUT::PROP_I_BAUD, baud_);
    if (rc != 0) {
        std::cerr << "ERROR: failed to set baudrate " << baud_ << std::endl;
        return rc;
    }
    rc = client_->SetIntProperty(ConDevUT::PROP_I_HANDSHAKE, handshake_);
    if (rc != 0) {
        std::cerr << "ERROR: failed to set handshake " << handshake_ << std::endl;
        return rc;
    }
    rc = client_->SetStrProperty(ConDevUT::PROP_S_FRAMING, framing_.c_str());
    if (rc != 0) {
        std::cerr << "ERROR: failed to set parity " << framing_ << std::endl;
        return rc;
    }
    return 0;
}

// Returns 0 and changes nothing for a device that is not a socket; SetSslNoCertCheck below does
// the same.
int CondevIOBase::EnableSsl(uint8_t on) {
    if (!IsSocket()) return 0;
    if (!on) {
        client_->SetIntProperty(ConDevUT::PROP_I_TLS_ENABLED, 0);
        return 0;
    }
    std::cerr << "DBG: enabling SSL\n";
    const int rc = client_->SetIntProperty(ConDevUT::PROP_I_TLS_ENABLED, 1);
    if (rc != 0) std::cerr << "ERROR: failed to enable SSL/TLS client mode\n";
    return rc;
}

int CondevIOBase::SetSslNoCertCheck(int flag) {
    if (!IsSocket()) return 0;
    if (flag) std::cerr << "DBG: disabling SSL/TLS server certificate validation\n";
    client_->SetIntProperty(ConDevUT::PROP_I_TLS_NO_CERT_CHECK, flag);
    return 0;
}

// Bit 1 selects a response parser and bit 2 a request parser; bit 1 wins when both are set.
// Passing the same flags keeps the current parser and its state. Flags without either bit remove
// the parser. If Init fails, the mode stays 0.
int CondevIOBase::SetHttpMode(int flags) {
    if (http_ && flags == http_flags_) return 0;
    http_.reset();
    http_mode_ = 0;
    http_flags_ = flags;
    int type = 0;
    int mode = 0;
    if (flags & 1) {
        type = tlwcpplib::HttpParser::kTypeResponse;
        mode = 1;
    } else if (flags & 2) {
        type = tlwcpplib::HttpParser::kTypeRequest;
        mode = 2;
    } else {
        return 0;
    }
    http_ = std::make_unique<tlwcpplib::HttpParser>();
    const int rc = http_->Init(type);
    if (rc == 0)
        http_mode_ = mode;
    else
        http_.reset();
    return rc;
}

bool CondevIOBase::IsHttp() { return http_mode_ != 0; }
bool CondevIOBase::HttpHeadersComplete() { return http_ && http_->IsHeadersComplete(); }
bool CondevIOBase::HttpStatusComplete() { return http_ && http_->IsStatusComplete(); }
std::string CondevIOBase::HttpStatusText() { return http_ ? http_->GetStatusText() : std::string(); }
int CondevIOBase::HttpStatusCode() { return http_ ? http_->GetStatusCode() : 0; }
std::string CondevIOBase::HttpUrl() { return http_ ? http_->GetUrl() : std::string(); }

int CondevIOBase::HttpGetHeader(const std::string& name, std::vector<std::string>& values) {
    if (!http_) {
        values.clear();
        return 0;
    }
    return http_->GetHeader(name, values);
}

bool CondevIOBase::HttpIsNtrip1() { return http_ && http_->IsNtrip1Response(); }
bool CondevIOBase::HttpIsOwnCaster() { return http_ && http_->IsOwnCaster(); }

// Works as an in-place filter: buf holds len raw bytes, and the return value is the number of body
// bytes now at its front. Without HTTP mode, len is returned unchanged. If the headers are still
// incomplete once the deadline since connecting has passed, the call disconnects and returns -201.
int CondevIOBase::ReadHttp(void* buf, int len, int32_t* err) {
    if (err) *err = 0;
    if (http_mode_ == 0) return len;
    if (!http_) {
        if (err) *err = -200;
        return -200;
    }
    if (connected_ && http_header_deadline_ms_ > 0 && !http_->IsHeadersComplete() &&
        TLWClockTickMs() - connect_tick_ >= static_cast<uint32_t>(http_header_deadline_ms_)) {
        std::cerr << "ERROR: HTTP parse error: " << http_->GetErrorName(HPE_USER) << ", header not complete within "
                  << http_header_deadline_ms_ << " ms" << std::endl;
        Disconnect();
        if (err) *err = HPE_USER;
        return -201;
    }
    if (!buf || len <= 0) return 0;
    BodySink sink{static_cast<char*>(buf), 0, static_cast<size_t>(len), http_.get()};
    // The sink lives on this stack frame, so the previous callback is restored before returning.
    const auto prev = http_->SetBodyCallback({&BodySink::Take, &sink});
    const int rc = http_->Execute(static_cast<const char*>(buf), static_cast<size_t>(len));
    http_->SetBodyCallback(prev);
    if (rc == 0) return static_cast<int>(sink.count);
    print_parse_error(http_.get(), rc);
    // Only an over-long header drops the connection; other parse errors leave it open.
    if (http_->IsHeaderTooLong()) Disconnect();
    if (err) *err = rc;
    return -201;
}

int CondevIOBase::FinishHttp(int32_t* err) {
    if (err) *err = 0;
    if (http_mode_ == 0) return 0;
    if (!http_) return -1;
    const int rc = http_->Finish();
    if (rc == 0) return 0;
    print_parse_error(http_.get(), rc);
    if (err) *err = rc;
    return -301;
}

void CondevIOBase::SetHttpHeaderDeadline(int ms) { http_header_deadline_ms_ = ms; }

// The input buffer is only ever enlarged, and a result equal to the requested size counts as
// success. On a non-TCP socket, a buffer failure returns -101 at once. On TCP, failures are
// counted: one gives -101 and two give -102. The keepalive interval is keepalive_s_ times 1000 ms,
// with a fixed 2000.
int CondevIOBase::ApplySocketOptions() {
    if (!client_) return -1;
    if (!IsSocket()) return 0;
    const int sub = client_->GetSubType();
    int failures = 0;
    const int have = client_->GetIntProperty(ConDevUT::I_INPUT_BUFFER_SIZE);
    if (have < input_buffer_size_) {
        const int rc = client_->SetIntProperty(ConDevUT::I_INPUT_BUFFER_SIZE, input_buffer_size_);
        if (rc != 0 && rc != input_buffer_size_) {
            std::cerr << "WARNING: set I_INPUT_BUFFER_SIZE failed, " << rc << std::endl;
            if (sub != condev::CONDEV_SUB_TCP) return -101;
            ++failures;
        }
    }
    if (sub != condev::CONDEV_SUB_TCP) return 0;
    const bool on = keepalive_s_ > 0;
    if (interface_level_ > 0) {
        const int rc = on ? client_->SetSockKeepaliveVals(1, keepalive_s_ * 1000, 2000)
                          : client_->SetSockKeepaliveVals(0, 0, 2000);
        if (rc != 0) {
            std::cerr << "WARNING: SetSockKeepaliveVals() failed, " << rc << std::endl;
            ++failures;
        }
    } else {
        const int rc = client_->SetIntProperty(ConDevUT::I_SO_KEEPALIVE, on ? 1 : 0);
        if (rc != 0) {
            std::cerr << "WARNING: set I_SO_KEEPALIVE failed, " << rc << std::endl;
            ++failures;
        }
    }
    return failures == 0 ? 0 : failures == 1 ? -101 : -102;
}

}  // namespace mirvo
