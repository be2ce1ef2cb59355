/*
 * Builds NTRIP HTTP request headers for a client or a server, in NTRIP version 1 or 2, into a
 * caller's fixed buffer. A local Writer appends each formatted line and, once any line does not
 * fit, makes the whole request empty with result 0. Credentials are joined as "user:password" and
 * Base64-encoded for the Basic authorization headers. MakeNtripRequest maps a parameter struct
 * onto the two builders, and MaskNtripCredentials hides passwords and authorization values in a
 * built request, e.g. for logging.
 */
#include "mirvo/ntrip_request.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpplib/base64.h"

namespace mirvo {

namespace {

constexpr const char* kDefaultAgent = "NTRIP ORVANE/1.0";
// Server requests whose joined user or proxy credential is longer than this are refused with
// result 0.
constexpr size_t kServerCredentialMax = 63;  // built in a 64-byte area

const char* str(const char* s) { return s ? s : ""; }

// Appends formatted text to a fixed buffer; once something does not fit the
// writer stays failed and the request is refused as a whole.
class Writer {
public:
    // The buffer starts empty, so a request that fails or writes nothing leaves a valid empty
    // string; size must be positive, which both builders check.
    Writer(char* buf, int size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

    void Put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (failed_) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf_ + len_, static_cast<size_t>(size_ - len_), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, so a value equal to or above the remaining room
        // means the text was cut; the flag then stays set for every later Put.
        if (n < 0 || n >= size_ - len_) {
            failed_ = true;
            return;
        }
        len_ += n;
    }
    // The byte count excludes the terminating zero; on failure the partial text is erased and 0 is
    // returned.
    int Result() {
        if (failed_) {
            buf_[0] = '\0';
            return 0;
        }
        return len_;
    }

private:
    char* buf_;
    int size_;
    int len_ = 0;
    bool failed_ = false;
};

// "user:password", "user" or ":password"; empty when both are empty.
std::string credential_text(const char* user, const char* password) {
    const std::string u = str(user);
    const std::string p = str(password);
    if (p.empty()) return u;
    return u + ":" + p;
}

// Room for the encoded length plus a terminator, trimmed to the written count; e.g. the 3 bytes
// "u:p" become 4 characters.
std::string basic(const std::string& credential) {
    std::string text(Base64EncodedLength(credential.size()) + 1, '\0');
    size_t n = 0;
    Base64Encode(credential.size(), reinterpret_cast<const uint8_t*>(credential.data()), &n, text.data());
    text.resize(n);
    return text;
}

// "User-Agent" or "Source-Agent" line: an agent that begins with "NTRIP "
// is sent unchanged, another gets the prefix, none the default.
void put_agent(Writer& w, const char* header, const char* agent) {
    const char* a = str(agent);
    if (std::strncmp(a, "NTRIP ", 6) == 0)
        w.Put("%s: %s\r\n", header, a);
    else if (*a)
        w.Put("%s: NTRIP %s\r\n", header, a);
    else
        w.Put("%s: %s\r\n", header, kDefaultAgent);
}

// A header whose text may already carry its line end (judged, as casters
// expect, by the next-to-last character).
void put_text_line(Writer& w, const char* header, const char* text) {
    const size_t n = std::strlen(text);
    // E.g. a GGA sentence ending in "\r\n" has '\r' next to last and gets no second line end.
    const bool ended = n >= 2 && (text[n - 2] == '\r' || text[n - 2] == '\n');
    w.Put("%s: %s%s", header, text, ended ? "" : "\r\n");
}

}  // namespace

int MakeNtripClientRequest(char* buf, int size, const char* mountpoint, const char* user, const char* password,
                           const char* host, int major, int minor, const char* gga, const char* proxy_user,
                           const char* proxy_password, const char* agent, int tls, int proxy) {
    // A missing buffer or size gives 0 without writing; a missing mount point gives an empty
    // buffer and 0.
    if (!buf || size <= 0) return 0;
    if (!mountpoint || !*mountpoint) {
        buf[0] = '\0';
        return 0;
    }
    Writer w(buf, size);
    // Through a proxy the request line carries the full URL, with https when tls is set.
    if (proxy)
        w.Put("GET http%s://%s/%s HTTP/1.1\r\n", tls ? "s" : "", str(host), mountpoint);
    else
        w.Put("GET /%s HTTP/1.1\r\n", mountpoint);
    if (*str(host)) w.Put("Host: %s\r\n", host);
    // Versions below 1 are sent as 1.
    w.Put("Ntrip-Version: Ntrip/%d.%d\r\n", std::max(1, major), minor);
    put_agent(w, "User-Agent", agent);
    // Proxy credentials are sent only when proxy is set.
    if (proxy) {
        const std::string pc = credential_text(proxy_user, proxy_password);
        if (!pc.empty()) w.Put("Proxy-Authorization: Basic %s\r\n", basic(pc).c_str());
    }
    const std::string uc = credential_text(user, password);
    if (!uc.empty()) w.Put("Authorization: Basic %s\r\n", basic(uc).c_str());
    if (*str(gga)) put_text_line(w, "Ntrip-GGA", gga);
    w.Put("Connection: close\r\n\r\n");
    return w.Result();
}

int MakeNtripServerRequest(char* buf, int size, const char* user, const char* password, const char* mountpoint,
                           const char* host, int major, int minor, const char* proxy_user, const char* proxy_password,
                           const char* agent, const char* sourcetable) {
    if (!buf || size <= 0) return 0;
    buf[0] = '\0';
    // Versions above 2 are refused.
    if (major > 2) return 0;
    const std::string uc = credential_text(user, password);
    const std::string pc = credential_text(proxy_user, proxy_password);
    // Both limits are checked before anything is written.
    if (uc.size() > kServerCredentialMax || pc.size() > kServerCredentialMax) return 0;
    Writer w(buf, size);
    // Version 1 sends the password, or "*" when empty, in the SOURCE line; the user name is not
    // sent.
    if (major < 2) {
        w.Put("SOURCE %s /%s\r\n", *str(password) ? password : "*", str(mountpoint));
        if (*str(host)) w.Put("Host: %s\r\n", host);
        w.Put("Ntrip-Version: Ntrip/%d.%d\r\n", 1, minor);
        put_agent(w, "Source-Agent", agent);
        if (!pc.empty()) w.Put("Proxy-Authorization: Basic %s\r\n", basic(pc).c_str());
        if (*str(sourcetable)) put_text_line(w, "STR", sourcetable);
    } else {
        // With a host the POST line carries the full URL.
        if (*str(host)) {
            w.Put("POST http://%s/%s HTTP/1.1\r\n", host, str(mountpoint));
            w.Put("Host: %s\r\n", host);
        } else {
            w.Put("POST /%s HTTP/1.1\r\n", str(mountpoint));
        }
        w.Put("Ntrip-Version: Ntrip/%d.%d\r\n", 2, minor);
        if (!uc.empty()) w.Put("Authorization: Basic %s\r\n", basic(uc).c_str());
        put_agent(w, "User-Agent", agent);
        if (!pc.empty()) w.Put("Proxy-Authorization: Basic %s\r\n", basic(pc).c_str());
        if (*str(sourcetable)) put_text_line(w, "Ntrip-STR", sourcetable);
    }
    w.Put("Cache-Control: no-cache, max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\n");
    return w.Result();
}

// Server requests read text1 as user, text2 as password and text3 as mount point; client requests
// read text1 as mount point, text2 as user and text3 as password. Neither passes a GGA or source
// table line.
int MakeNtripRequest(const NtripRequestParams& p, char* buf, int size) {
    if (p.server)
        return MakeNtripServerRequest(buf, size, p.text1.c_str(), p.text2.c_str(), p.text3.c_str(), p.host.c_str(),
                                      p.major, p.minor, p.proxy_user.c_str(), p.proxy_password.c_str(), p.agent.c_str(),
                                      nullptr);
    return MakeNtripClientRequest(buf, size, p.text1.c_str(), p.text2.c_str(), p.text3.c_str(), p.host.c_str(), p.major,
                                  p.minor, nullptr, p.proxy_user.c_str(), p.proxy_password.c_str(), p.agent.c_str(),
                                  p.tls, p.proxy);
}

std::string MaskNtripCredentials(std::string_view request) {
    static constexpr std::string_view kHeaders[] = {"\nAuthorization:", "\nProxy-Authorization:"};
    std::string out(request);
    // A version 1 server request carries the password in its first line:
    // "SOURCE <password> /<mount point>".
    if (out.rfind("SOURCE ", 0) == 0) {
        // E.g. "SOURCE secret /m" becomes "SOURCE ***** /m"; the password ends at the next space,
        // CR or LF.
        const size_t end = out.find_first_of(" \r\n", 7);
        out.replace(7, (end == std::string::npos ? out.size() : end) - 7, "*****");
    }
    for (std::string_view h : kHeaders) {
        size_t pos = 0;
        // Each header's value, from after the colon to the line end, becomes " *****"; the search
        // resumes after the replaced text so repeated headers are all masked.
        while ((pos = out.find(h, pos)) != std::string::npos) {
            const size_t value = pos + h.size();
            size_t end = out.find_first_of("\r\n", value);
            if (end == std::string::npos) end = out.size();
            out.replace(value, end - value, " *****");
            pos = value;
        }
    }
    return out;
}

}  // namespace mirvo
