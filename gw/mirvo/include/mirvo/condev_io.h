// Connection object: the one way the service reads and writes a byte stream
// (rover channel, RTCM output, remote-control relay, correction and
// ephemeris inputs). It wraps one condev::ConDevUT device made from a text
// address and adds a client mode and a one-client server mode, reads with a
// first-byte wait, writes with a send time-out, a line reader, idle
// bookkeeping, serial, socket, multicast and TLS settings, the NTRIP request
// and an optional HTTP answer parser that strips the answer (and the chunk
// framing) from the stream. The parser keeps a bounded header section, and
// the header section must be complete within a deadline from connect, so a
// peer cannot hold the connection with an endless or trickling header.
// Waits, idle seconds and the header deadline run on the service clock.
//
// One thread owns a connection object; there are no locks. Every operation
// is virtual and the class calls its own operations through the virtual
// table, so a caller can replace any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_devices/condev.h"
#include "mirvo/ntrip_request.h"

namespace tlwcpplib {
class HttpParser;
}

namespace mirvo {

class CondevIOBase {
public:
    CondevIOBase();
    virtual ~CondevIOBase();
    CondevIOBase(const CondevIOBase&) = delete;
    CondevIOBase& operator=(const CondevIOBase&) = delete;

    // 0; -1 address not accepted; -2 device creation failed. An address
    // naming only a port makes a one-client server.
    virtual int CreateDevice(const std::string& address);
    // Client: 0 connected, 1 connect failed. Server: starts listening once,
    // then waits for one client: 0, -10 no client yet, -12 the HELO write
    // broke the connection, -30 listening failed. -99 no device.
    virtual int Connect();
    // Waits up to ms (< 0 keeps the current wait) for up to len bytes: the
    // device's result (bytes, 0 time-out, negative error).
    virtual int ReadTimeout(int ms, void* buf, int len, uint64_t* elapsed_ms = nullptr);
    // One LF-terminated line without its line end: 1 line, 0 none yet, -1 / -2
    // error (disconnected).
    virtual int ReadLine(int ms, std::string& line, int32_t* waited_ms = nullptr);
    // What has already arrived, up to len bytes, without waiting: count, 0, -2.
    virtual int ReadAvailable(void* buf, int len);
    // Waits up to ms for the first byte, then takes what else has arrived.
    // Nothing within a positive ms lasts the whole ms. A device error
    // disconnects and is returned (and stored in *err).
    virtual int Read(int ms, void* buf, int len, uint64_t* elapsed_ms = nullptr, int32_t* err = nullptr);
    // The device's send result; a negative one disconnects.
    virtual int WriteTimeout(int ms, const void* data, int len, uint64_t* elapsed_ms = nullptr);
    virtual bool IsConnected();
    virtual bool IsDevType104();
    virtual bool IsSocket();
    virtual void Disconnect();
    // Text sent to every newly accepted client.
    virtual void SetHelo(const std::string& text);
    // 0 sent; -1 nothing formatted; -2 no device.
    virtual int SendNtripRequest(const NtripRequestParams& params);
    virtual int SetMulticast(const char* group, const char* interface_text);
    virtual double GetIdleSeconds();
    virtual void ResetIdleSeconds();
    virtual bool IsServer();
    virtual bool IsSerial();
    virtual int SetSerialParams(int baud, const std::string& framing, int handshake);
    virtual int EnableSsl(uint8_t on);
    virtual int SetSslNoCertCheck(int flag);
    // Flag bit 0: answer (response) parser; bit 1: request parser; neither:
    // no parser.
    virtual int SetHttpMode(int flags);
    virtual bool IsHttp();
    virtual bool HttpHeadersComplete();
    virtual bool HttpStatusComplete();
    virtual std::string HttpStatusText();
    virtual int HttpStatusCode();
    virtual std::string HttpUrl();
    virtual int HttpGetHeader(const std::string& name, std::vector<std::string>& values);
    virtual bool HttpIsNtrip1();
    virtual bool HttpIsOwnCaster();
    // Feeds a received block to the parser and leaves only the body bytes at
    // the front of buf: their count; -200 no parser; -201 parse error (code in
    // *err). Without HTTP mode the block is passed through (len). A header
    // section over the parser's bounds, or still incomplete when the header
    // deadline has passed (checked on every call, an empty block included),
    // is a parse error (HPE_USER) that also disconnects.
    virtual int ReadHttp(void* buf, int len, int32_t* err);
    // End of input for the parser: 0; -1 no parser; -301 parse error.
    virtual int FinishHttp(int32_t* err = nullptr);
    virtual int ConnectClient();
    virtual int AcceptClient();
    virtual int ApplySocketOptions();
    virtual int ApplySerialParams();
    // Time the HTTP header section may take from connect or accept, in ms
    // (default 10000); 0 or below: no deadline.
    virtual void SetHttpHeaderDeadline(int ms);

private:
    // Line assembly: bytes of the line being collected, and bytes received
    // but not yet cut into lines.
    std::string partial_;
    std::string pending_;
    // The rest of an over-long line is dropped up to its LF.
    bool discarding_ = false;
    condev::ConDevUTPtr client_;
    int32_t interface_level_ = 0;
    condev::ConDevUTPtr listener_;  // a one-client server: listens, client_ is the accepted one
    uint8_t server_started_ = 0;
    std::string helo_;
    uint8_t device_created_ = 0;
    uint8_t connected_ = 0;
    int32_t receive_timeout_ = 1000;
    int32_t send_timeout_ = 1000;
    int32_t connect_timeout_ = 1000;
    int32_t line_limit_ = 4096;
    double idle_seconds_ = 0.0;
    int32_t input_buffer_size_ = 32768;
    int32_t keepalive_s_ = 60;
    int32_t baud_ = 115200;
    int32_t handshake_ = 0;
    std::string framing_ = "8N1";
    int32_t http_mode_ = 0;
    int32_t http_flags_ = 0;
    std::unique_ptr<tlwcpplib::HttpParser> http_;
    int32_t http_header_deadline_ms_ = 10000;
    uint32_t connect_tick_ = 0;  // tick of the last connect or accept

    void NoteReceive(int rc, uint64_t elapsed_ms);
};

}  // namespace mirvo
