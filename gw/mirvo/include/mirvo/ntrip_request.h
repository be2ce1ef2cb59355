// NTRIP requests: the client request (versions 1 and 2, Basic
// authentication, HTTP proxy, TLS scheme) that an input sends right after
// connecting to a caster, and the server request of a source that uploads a
// stream to a caster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvo {

// One NTRIP request, filled by an input and sent by
// CondevIOBase::SendNtripRequest.
struct NtripRequestParams {
    uint8_t server = 0;  // 0 client request, otherwise server request
    int32_t major = 0;   // NTRIP version
    int32_t minor = 0;
    std::string text1;  // client: mount point; server: user
    std::string text2;  // client: user;        server: password
    std::string text3;  // client: password;    server: mount point
    std::string agent;  // product text of the agent header
    std::string host;   // caster host[:port] (Host header, absolute URIs)
    std::string proxy_user;
    std::string proxy_password;
    int32_t tls = 0;    // client: https scheme in a proxy request URI
    int32_t proxy = 0;  // client: the connection goes to an HTTP proxy
};

// Writes the client request into buf (with a terminating zero) and returns
// its length; 0 when buf is absent, size <= 0, the mount point is absent or
// empty, or the request does not fit. Absent texts count as empty.
int MakeNtripClientRequest(char* buf, int size, const char* mountpoint, const char* user, const char* password,
                           const char* host, int major, int minor, const char* gga, const char* proxy_user,
                           const char* proxy_password, const char* agent, int tls, int proxy);

// Writes the server request and returns its length; 0 for a major version
// above 2, an absent buffer, a credential longer than 63 characters, or a
// request that does not fit.
int MakeNtripServerRequest(char* buf, int size, const char* user, const char* password, const char* mountpoint,
                           const char* host, int major, int minor, const char* proxy_user, const char* proxy_password,
                           const char* agent, const char* sourcetable);

// Formats the request of the record (client or server form). The length, as
// above.
int MakeNtripRequest(const NtripRequestParams& p, char* buf, int size);

// The request text with the values of its Authorization and
// Proxy-Authorization headers, and the password of a "SOURCE" line, replaced
// by "*****", for log and debug lines.
std::string MaskNtripCredentials(std::string_view request);

}  // namespace mirvo
