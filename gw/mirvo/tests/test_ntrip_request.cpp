/*
 * Checks the NTRIP request builders and the base64 helpers they rely on, by comparing whole
 * request texts byte for byte. Client cases go through a small wrapper that turns the builder's
 * returned length into a string, so a refused request shows up as an empty string. Server cases
 * call the server builder directly, and one test drives the parameter-struct entry point and then
 * masks credentials in what it produced. The base64 tests fix the encoder's and decoder's counts,
 * terminating zero, error codes and padding behaviour, which the Authorization lines depend on.
 */
#include "cpplib/base64.h"
#include "mirvo/ntrip_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mirvo;

namespace {

// One row per client request: the fields follow MakeNtripClientRequest's argument order, tls and
// proxy are 0/1 flags, and an empty expect means the builder must refuse.
struct ClientCase {
    const char* name;
    const char* mount;
    const char* user;
    const char* password;
    const char* host;
    int major;
    const char* gga;
    const char* proxy_user;
    const char* proxy_password;
    const char* agent;
    int tls;
    int proxy;
    std::string expect;
};

// Fills the buffer with 'x' so stray bytes would show, but keeps the vector at least one byte so
// data() stays usable when size is 0; size itself is passed unchanged, and a return of 0 gives an
// empty string.
std::string Client(const ClientCase& c, int size = 1024) {
    std::vector<char> buf(size > 0 ? size : 1, 'x');
    const int n = MakeNtripClientRequest(buf.data(), size, c.mount, c.user, c.password, c.host, c.major, 0, c.gga,
                                         c.proxy_user, c.proxy_password, c.agent, c.tls, c.proxy);
    return std::string(buf.data(), n);
}

}  // namespace

TEST(NtripRequest, ClientRequests) {
    // Host appears only when non-empty, version 0 behaves like 1, an agent gets an "NTRIP " prefix
    // if it lacks one, an empty agent gets a built-in default, and a proxy puts the scheme and
    // host into the request line.
    const ClientCase cases[] = {
        {"v2 with credentials", "MOUNT", "user", "pass", "caster.example:2101", 2, nullptr, "", "", "NTRIP MIRVO/2.0",
         0, 0,
         "GET /MOUNT HTTP/1.1\r\nHost: caster.example:2101\r\nNtrip-Version: Ntrip/2.0\r\n"
         "User-Agent: NTRIP MIRVO/2.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n"},
        {"v2 without credentials", "MOUNT", "", "", "caster.example:2101", 2, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /MOUNT HTTP/1.1\r\nHost: caster.example:2101\r\nNtrip-Version: Ntrip/2.0\r\n"
         "User-Agent: NTRIP MIRVO/2.0\r\nConnection: close\r\n\r\n"},
        {"v1 with credentials", "MOUNT", "user", "pass", "", 1, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /MOUNT HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n"},
        {"v1 without credentials, version unset", "MOUNT", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
         "NTRIP MIRVO/2.0", 0, 0,
         "GET /MOUNT HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Connection: close\r\n\r\n"},
        {"user without password", "M", "joe", "", "", 1, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Authorization: Basic am9l\r\nConnection: close\r\n\r\n"},
        {"password without user", "M", "", "pw", "", 1, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Authorization: Basic OnB3\r\nConnection: close\r\n\r\n"},
        {"agent without prefix", "M", "", "", "", 1, nullptr, "", "", "Rover/3", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP Rover/3\r\n"
         "Connection: close\r\n\r\n"},
        {"no agent", "M", "", "", "", 2, nullptr, "", "", "", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP ORVANE/1.0\r\n"
         "Connection: close\r\n\r\n"},
        {"proxy with TLS scheme", "MOUNT", "user", "pass", "caster:2102", 2, nullptr, "proxy", "secret",
         "NTRIP MIRVO/2.0", 1, 1,
         "GET https://caster:2102/MOUNT HTTP/1.1\r\nHost: caster:2102\r\nNtrip-Version: Ntrip/2.0\r\n"
         "User-Agent: NTRIP MIRVO/2.0\r\nProxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n"
         "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n"},
        {"proxy without TLS, no proxy credential", "MOUNT", "", "", "caster:2101", 2, nullptr, "", "",
         "NTRIP MIRVO/2.0", 0, 1,
         "GET http://caster:2101/MOUNT HTTP/1.1\r\nHost: caster:2101\r\nNtrip-Version: Ntrip/2.0\r\n"
         "User-Agent: NTRIP MIRVO/2.0\r\nConnection: close\r\n\r\n"},
        {"TLS flag without proxy", "MOUNT", "", "", "", 1, nullptr, "proxy", "secret", "NTRIP MIRVO/2.0", 1, 0,
         "GET /MOUNT HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Connection: close\r\n\r\n"},
        {"GGA without line end", "M", "", "", "", 1, "$GPGGA,1*5C", "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Ntrip-GGA: $GPGGA,1*5C\r\nConnection: close\r\n\r\n"},
        {"GGA with line end", "M", "", "", "", 1, "$GPGGA,1*5C\r\n", "", "", "NTRIP MIRVO/2.0", 0, 0,
         "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/1.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Ntrip-GGA: $GPGGA,1*5C\r\nConnection: close\r\n\r\n"},
        {"empty mount point", "", "user", "pass", "", 2, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0, ""},
        {"no mount point", nullptr, "user", "pass", "", 2, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0, ""},
    };
    // The case name is streamed on failure so the failing row can be identified.
    for (const ClientCase& c : cases) EXPECT_EQ(Client(c), c.expect) << c.name;
}

TEST(NtripRequest, ClientRequestMustFit) {
    // An empty name and expect are unused here; only the request built from these fields matters.
    const ClientCase c{"", "MOUNT", "user", "pass", "", 1, nullptr, "", "", "NTRIP MIRVO/2.0", 0, 0, ""};
    const std::string full = Client(c);
    ASSERT_FALSE(full.empty());
    // The builder needs room for the request plus its terminating zero, so size + 1 is the
    // smallest buffer that succeeds.
    EXPECT_EQ(Client(c, static_cast<int>(full.size()) + 1), full);  // exactly fits with its zero
    // One byte short yields 0 rather than a request cut at the buffer end.
    EXPECT_EQ(Client(c, static_cast<int>(full.size())), "");        // never a cut request
    EXPECT_EQ(Client(c, 0), "");
    // A null buffer is refused even though the size claims room.
    EXPECT_EQ(MakeNtripClientRequest(nullptr, 100, "M", "", "", "", 1, 0, nullptr, "", "", "", 0, 0), 0);
    // A mount point too long for the connection object's 1024-byte buffer.
    const std::string longmount(1100, 'm');
    char buf[1024];
    // 1100 mount characters cannot fit in 1024 bytes, so the builder reports 0.
    EXPECT_EQ(MakeNtripClientRequest(buf, sizeof buf, longmount.c_str(), "", "", "", 1, 0, nullptr, "", "", "", 0, 0),
              0);
}

TEST(NtripRequest, ServerRequests) {
    // The mount point is fixed at "MOUNT" and the proxy password is picked from proxy_user, so
    // neither needs a field.
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* host;
        int major;
        const char* proxy_user;
        const char* agent;
        const char* str;
        std::string expect;
    };
    // Every accepted server request ends with these no-cache headers and the blank line.
    const std::string tail = "Cache-Control: no-cache, max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
    const Case cases[] = {
        {"v1", "src", "pw", "", 1, "", "NTRIP MIRVO/2.0", nullptr,
         "SOURCE pw /MOUNT\r\nNtrip-Version: Ntrip/1.0\r\nSource-Agent: NTRIP MIRVO/2.0\r\n" + tail},
        {"v1 no password, host, proxy, STR", "src", "", "caster:2101", 0, "proxy", "Up/1", "MOUNT;Hiroshima",
         "SOURCE * /MOUNT\r\nHost: caster:2101\r\nNtrip-Version: Ntrip/1.0\r\nSource-Agent: NTRIP Up/1\r\n"
         "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\nSTR: MOUNT;Hiroshima\r\n" +
             tail},
        {"v2 with host", "src", "pw", "caster:2101", 2, "", "", "MOUNT;x\r\n",
         "POST http://caster:2101/MOUNT HTTP/1.1\r\nHost: caster:2101\r\nNtrip-Version: Ntrip/2.0\r\n"
         "Authorization: Basic c3JjOnB3\r\nUser-Agent: NTRIP ORVANE/1.0\r\nNtrip-STR: MOUNT;x\r\n" +
             tail},
        {"v2 without host or credentials", "", "", "", 2, "proxy", "NTRIP MIRVO/2.0", nullptr,
         "POST /MOUNT HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP MIRVO/2.0\r\n"
         "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n" +
             tail},
        {"v3 refused", "src", "pw", "", 3, "", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        char buf[1024];
        const int n = MakeNtripServerRequest(buf, sizeof buf, c.user, c.password, "MOUNT", c.host, c.major, 0,
                                             c.proxy_user, *c.proxy_user ? "secret" : "", c.agent, c.str);
        EXPECT_EQ(std::string(buf, n), c.expect) << c.name;
    }
    // The server credential area holds 63 characters; a longer one is refused.
    char buf[1024];
    const std::string u61(61, 'a');
    // 61 characters plus the colon plus "p" make 63, which fits; "pw" makes 64 and is refused.
    EXPECT_GT(MakeNtripServerRequest(buf, sizeof buf, u61.c_str(), "p", "M", "", 2, 0, "", "", "", nullptr), 0);
    EXPECT_EQ(MakeNtripServerRequest(buf, sizeof buf, u61.c_str(), "pw", "M", "", 2, 0, "", "", "", nullptr), 0);
}

TEST(NtripRequest, RecordFormsAndMasking) {
    // With server left at its default the builder makes a client request, reading text1 as the
    // mount point and text2/text3 as user and password.
    NtripRequestParams p;
    p.major = 2;
    p.text1 = "MOUNT";
    p.text2 = "mirvo";
    p.text3 = "s3cr3t";
    p.agent = "NTRIP MIRVO/2.0";
    p.host = "caster";
    p.proxy = 1;
    p.proxy_user = "proxy";
    p.proxy_password = "secret";
    char buf[1024];
    const std::string req(buf, MakeNtripRequest(p, buf, sizeof buf));
    ASSERT_NE(req.find("Authorization: Basic bWlydm86czNjcjN0\r\n"), std::string::npos);
    // Masking replaces the values of both Authorization and Proxy-Authorization with five
    // asterisks and leaves every other byte as built.
    const std::string masked = MaskNtripCredentials(req);
    EXPECT_EQ(masked,
              "GET http://caster/MOUNT HTTP/1.1\r\nHost: caster\r\nNtrip-Version: Ntrip/2.0\r\n"
              "User-Agent: NTRIP MIRVO/2.0\r\nProxy-Authorization: *****\r\nAuthorization: *****\r\n"
              "Connection: close\r\n\r\n");

    p.server = 1;  // text1..3 = user, password, mount point
    p.text1 = "src";
    p.text2 = "pw";
    p.text3 = "MOUNT";
    // Clearing the proxy user drops Proxy-Authorization, so only the server's own credential is
    // left to mask.
    p.proxy_user.clear();
    const std::string srv(buf, MakeNtripRequest(p, buf, sizeof buf));
    // rfind with position 0 is a prefix test: it returns 0 only if srv starts with the given line.
    EXPECT_EQ(srv.rfind("POST http://caster/MOUNT HTTP/1.1\r\n", 0), 0u) << srv;
    EXPECT_EQ(MaskNtripCredentials(srv).find("c3JjOnB3"), std::string::npos);

    // Version 1 sends the password in the SOURCE line.
    p.major = 1;
    p.text2 = "s3cr3t";
    p.host.clear();
    const std::string v1(buf, MakeNtripRequest(p, buf, sizeof buf));
    // In version 1 the password is in the request line itself rather than in a header.
    ASSERT_EQ(v1.rfind("SOURCE s3cr3t /MOUNT\r\n", 0), 0u) << v1;
    const std::string v1_masked = MaskNtripCredentials(v1);
    EXPECT_EQ(v1_masked.rfind("SOURCE ***** /MOUNT\r\n", 0), 0u) << v1_masked;
    EXPECT_EQ(v1_masked.find("s3cr3t"), std::string::npos);
    // The SOURCE password is masked even when no line ending or mount path follows it.
    EXPECT_EQ(MaskNtripCredentials("SOURCE s3cr3t"), "SOURCE *****");
}

TEST(Base64, Rfc4648Vectors) {
    // Standard test vectors cover input lengths 0 to 6, so every remainder of length modulo 3 and
    // both padding forms are exercised.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
    };
    for (const auto& [plain, coded] : vectors) {
        char text[16];
        // n and m start at 99 so the test proves the functions overwrite the count rather than
        // leave it.
        size_t n = 99;
        EXPECT_EQ(Base64Encode(plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &n, text), 0);
        EXPECT_EQ(n, Base64EncodedLength(plain.size()));
        // Building a std::string from a plain char array requires the encoder to write a
        // terminating zero after the text.
        EXPECT_EQ(std::string(text), coded);

        uint8_t out[16];
        size_t m = 99;
        EXPECT_EQ(Base64Decode(coded.size(), coded.data(), &m, out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), m), plain);
        // The decoder also writes a zero after the last byte, so out must have room for one byte
        // more than the decoded length.
        EXPECT_EQ(out[m], 0);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    // All 256 byte values, including zero and the high bytes, must survive encode then decode
    // unchanged.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    std::string text(Base64EncodedLength(bytes.size()) + 1, '\0');
    size_t n = 0;
    Base64Encode(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &n, text.data());
    // Base64DecodedMaxLength gives an upper bound from the text length; the +1 leaves room for the
    // trailing zero the decoder writes.
    std::vector<uint8_t> out(Base64DecodedMaxLength(n) + 1);
    size_t m = 0;
    ASSERT_EQ(Base64Decode(n, text.data(), &m, out.data()), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(m)), bytes);
}

TEST(Base64, DecodeErrorsAndFill) {
    uint8_t out[16] = {};
    size_t m = 77;
    // A length that is not a multiple of 4 gives -1 before anything is decoded, so m keeps 77.
    EXPECT_EQ(Base64Decode(5, "YWJjZ", &m, out), -1);
    EXPECT_EQ(Base64Decode(3, "YWJ", &m, out), -1);
    EXPECT_EQ(m, 77u);
    // The group before the bad character is written; the count is untouched.
    EXPECT_EQ(Base64Decode(8, "YWJjYW*j", &m, out), -2);
    EXPECT_EQ(m, 77u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
    // A newline is an invalid character like any other, not skipped whitespace.
    EXPECT_EQ(Base64Decode(4, "YW\nj", &m, out), -2);
    // "=" is zero anywhere; a fill inside the text is accepted.
    EXPECT_EQ(Base64Decode(4, "YW==", &m, out), 0);
    // Two trailing '=' count as fill, so "YW==" yields one byte.
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(out[0], 'a');
    // Fill inside the text is not an error: each 4-character group is decoded on its own, giving 1
    // + 3 = 4 bytes.
    EXPECT_EQ(Base64Decode(8, "YW==YWJj", &m, out), 0);
    EXPECT_EQ(m, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "aabc");
    EXPECT_EQ(Base64Decode(4, "=WJj", &m, out), 0);
    EXPECT_EQ(m, 3u);
    // Reading '=' as 0 turns "=WJj" into the bits 000000 010110 001001 100011, whose first byte is
    // 0x01, and with no trailing fill all 3 bytes are counted.
    EXPECT_EQ(out[0], 0x01);  // the leading "=" counted as 0
}
