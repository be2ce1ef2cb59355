// HTTP chunked coding of the socket device: decoding over a scripted plain
// receive (every byte may be the last one that has arrived), encoding into a
// byte string, and both directions against curl and llhttp on loopback.
#include <gtest/gtest.h>
#include <llhttp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "condev_internal.h"

using namespace condev;

namespace {

// Plain receive over a byte string of which only `arrived` bytes have come:
// all or nothing, the bytes in hand kept in the pending input at a time-out.
struct Script {
    // Device whose pending input the script reads first and refills at a time-out.
    KxcvDev* d;
    std::string bytes;
    // By default every byte counts as arrived; a test that sets a smaller count lets the stream
    // grow one byte per time-out.
    size_t arrived = std::string::npos;
    size_t pos = 0;
    // With the default -1 the check below never matches, because `pos` is never negative.
    int fail_at = -1;  // position at which the connection fails

    // Gathers the pending bytes first, then stream bytes up to `n`, the end of the stream, or
    // `arrived`. Only a full request returns `n`. Anything less is pushed back to the front of the
    // pending input and reported as a time-out (0). Example: n=5, two bytes pending, one more
    // arrived gives k=3; those three bytes go back and the call returns 0.
    int operator()(uint8_t* b, int n) {
        int k = kxcv_PendTake(d, b, n);
        while (k < n && pos < bytes.size() && pos < arrived) {
            // The failure is checked before the byte at `fail_at` is copied. Bytes already taken
            // in this call are not pushed back.
            if (static_cast<int>(pos) == fail_at) return -1;
            b[k++] = static_cast<uint8_t>(bytes[pos++]);
        }
        if (k == n) return n;
        // The next call must see these k bytes again, in the same order, ahead of any new ones.
        EXPECT_EQ(kxcv_PendPutFront(d, b, k), 0);
        return 0;
    }
};

// Owns one socket device for the length of a scope and frees it on exit.
struct DevFixture {
    SockDev* d = kxcv_SockDevInit();
    ~DevFixture() { kxcv_SockDevFree(d); }
};

// The script goes in through std::ref, so every plain receive the decoder makes advances this same
// Script's `pos` rather than a copy's. Only positive results add to `out`; a time-out (0) or an
// error (-1) adds nothing.
int Receive(DevFixture& f, Script& s, std::string* out, int n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    int r = kxcv_ChunkReceive(f.d, &f.d->chunk, b.data(), n, std::ref(s));
    if (r > 0) out->append(reinterpret_cast<char*>(b.data()), static_cast<size_t>(r));
    return r;
}

// Three chunks of sizes 5, 0x1a = 26 (carrying an extension) and 3, then the last-chunk line
// "0\r\n". `kBody` is their 34 data bytes joined.
const std::string kStream = "5\r\nhello\r\n1a;name=x\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nend\r\n0\r\n";
const std::string kBody = "helloabcdefghijklmnopqrstuvwxyzend";

// The first call fills five bytes from the first chunk. Decoding stays on because the zero line
// has not been read yet. The second call consumes "\r\n0\r\n" and returns 0 with decoding off.
TEST(ChunkedDecoding, FiveBytesThenTheLastChunk) {
    DevFixture f;
    f.d->chunk.dec = 1;
    Script s{f.d, "5\r\n12345\r\n0\r\n"};
    std::string out;
    EXPECT_EQ(Receive(f, s, &out, 5), 5);
    EXPECT_EQ(out, "12345");
    EXPECT_EQ(f.d->chunk.dec, 1);
    EXPECT_EQ(Receive(f, s, &out, 5), 0);
    EXPECT_EQ(f.d->chunk.dec, 0);
    EXPECT_EQ(s.pos, s.bytes.size());  // nothing read past the last header line
}

// "1a" is hex for 26. After one byte, 25 remain. The request for 100 yields only those 25, because
// the zero line then ends decoding.
TEST(ChunkedDecoding, ExtensionsAreSkippedAndSizesAreHex) {
    DevFixture f;
    f.d->chunk.dec = 1;
    Script s{f.d, "1a;name\r\n" + std::string(26, 'z') + "\r\n0\r\n"};
    std::string out;
    EXPECT_EQ(Receive(f, s, &out, 1), 1);
    EXPECT_EQ(f.d->chunk.size, 26);
    EXPECT_EQ(f.d->chunk.remain, 25);
    EXPECT_EQ(Receive(f, s, &out, 100), 25);
    EXPECT_EQ(out, std::string(26, 'z'));
    EXPECT_EQ(f.d->chunk.dec, 0);
}

TEST(ChunkedDecoding, MalformedStreamsFailWithTheirText) {
    struct Case {
        std::string stream;
        int result;
        int code;
        const char* text;
    };
    // Faults covered: "g" is not hex; an empty size before ";"; "X" where the CR after the data
    // belongs; a header line over 600 bytes long; a nine-digit size, rejected even though its
    // value is 1; 0x80000000 = 2147483648 and a ten-digit size, both beyond INT_MAX; and chunks of
    // 0x2000 = 8192 and 0x1001 = 4097 bytes, which exceed 4096 by different margins, give
    // different texts and set result code -1.
    const Case cases[] = {
        {"g\r\nabc", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!"},
        {";x\r\n", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!"},
        {"3\r\nabcX\n", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Missing CR)!"},
        {"3\r\nabc\r\n1;" + std::string(600, 'e') + "\r\n", -1, KXCV_ERR_CHUNK_INVALID,
         "Invalid Chunk (Chunk Header too Big)!"},
        // Sizes a signed 32-bit count cannot hold.
        {"000000001\r\nx", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!"},
        {"80000000\r\nx", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!"},
        {"ffffffffff\r\nx", -1, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!"},
        // Beyond the 4096-byte record of one call.
        {"2000\r\n" + std::string(0x2000, 'q') + "\r\n0\r\n", -1, -1, "Insufficient Buffer Size for Chunk!"},
        {"1001\r\n" + std::string(0x1001, 'q') + "\r\n0\r\n", -1, -1, "Insufficient Buffer Size (2) for Chunk!"},
    };
    for (const Case& c : cases) {
        DevFixture f;
        f.d->chunk.dec = 1;
        Script s{f.d, c.stream};
        std::string out;
        // A two-byte first call that succeeds (for example "ab" of "3\r\nabcX\n") is followed by a
        // large call that reaches the later fault. A first call that already fails (for example
        // "g") is checked as it stands.
        const int first = Receive(f, s, &out, 2);
        const int r = first == 2 ? Receive(f, s, &out, 0x2000) : first;
        EXPECT_EQ(r, c.result) << c.stream.substr(0, 20);
        EXPECT_EQ(kxcv_GetResultCode(f.d), c.code) << c.stream.substr(0, 20);
        EXPECT_STREQ(kxcv_GetErrorText(f.d), c.text) << c.stream.substr(0, 20);
        EXPECT_EQ(f.d->chunk.dec, 1);  // a malformed stream leaves decoding on
    }
}

// The script hands over '5' and then fails at position 1, the CR of the size line. The decoder
// must report its own chunk text while the result code stays -1.
TEST(ChunkedDecoding, ALostConnectionKeepsTheChunkText) {
    DevFixture f;
    f.d->chunk.dec = 1;
    Script s{f.d, "5\r\nhello\r\n0\r\n"};
    s.fail_at = 1;
    std::string out;
    EXPECT_EQ(Receive(f, s, &out, 3), -1);
    EXPECT_STREQ(kxcv_GetErrorText(f.d), "Could Not Read Chunk (1)!");
    EXPECT_EQ(kxcv_GetResultCode(f.d), -1);
}

// However the bytes trickle in, and whatever the receive size, a time-out
// puts back what the call took and the next call resumes: the body comes out
// whole and in order.
TEST(ChunkedDecoding, ATimeOutAtEveryByteResumesCleanly) {
    // Receive sizes range from a single byte to more than the whole body, so time-outs land in
    // size lines, in data and in the CR LF after data.
    for (int n : {1, 2, 3, 5, 7, 26, 100}) {
        DevFixture f;
        f.d->chunk.dec = 1;
        // No bytes have arrived at the start; each time-out below lets one more arrive.
        Script s{f.d, kStream, 0};
        std::string out;
        int timeouts = 0;
        // Ends when decoding switches off. The `arrived` bound also ends the loop if the decoder
        // never sees the last chunk.
        while (f.d->chunk.dec && s.arrived <= kStream.size() + 1) {
            // Clearing the result each round means the text check below sees only this call's
            // text.
            kxcv_ClearResult(f.d);
            const int r = Receive(f, s, &out, n);
            ASSERT_GE(r, 0) << kxcv_GetErrorText(f.d);
            // A zero with decoding still on is a time-out. A zero with decoding off is the end of
            // the stream.
            if (r == 0 && f.d->chunk.dec) {
                // Inside a chunk the plain receive's own time-out text stands.
                const std::string text = kxcv_GetErrorText(f.d);
                EXPECT_TRUE(text == "Timeout!" || text.empty()) << text;
                ++timeouts;
                ++s.arrived;
            }
        }
        EXPECT_EQ(out, kBody) << n;
        EXPECT_EQ(f.d->chunk.dec, 0) << n;
        EXPECT_GT(timeouts, 0);
        // After the end, no bytes put back by a time-out may be left pending.
        EXPECT_EQ(f.d->pend_count, 0) << n;
    }
}

// With decoding off, the count passes through unchanged. With decoding on, it is capped at the
// bytes left in the chunk. A negative count passes through. Between chunks (remain 0), any
// positive count becomes 1 and zero stays 0.
TEST(ChunkedDecoding, BytesAvailableNeverExceedTheChunk) {
    ChunkState s;
    EXPECT_EQ(kxcv_ChunkAvailable(&s, 50), 50);
    s.dec = 1;
    s.remain = 20;
    EXPECT_EQ(kxcv_ChunkAvailable(&s, 50), 20);
    EXPECT_EQ(kxcv_ChunkAvailable(&s, 7), 7);
    EXPECT_EQ(kxcv_ChunkAvailable(&s, -10), -10);
    s.remain = 0;  // between chunks: one byte makes the decoder read on
    EXPECT_EQ(kxcv_ChunkAvailable(&s, 50), 1);
    EXPECT_EQ(kxcv_ChunkAvailable(&s, 0), 0);
}

// Runs a series of sends through one encoder state that the caller owns, so its `enc` flag can be
// checked afterwards. The plain writer appends everything to `wire` and always reports a full
// write.
std::string Encode(ChunkState* s, const std::vector<std::string>& sends, std::vector<int>* results) {
    DevFixture f;
    std::string wire;
    auto plain = [&wire](const uint8_t* p, int n) {
        wire.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        return n;
    };
    for (const std::string& m : sends)
        results->push_back(
            kxcv_ChunkSend(f.d, s, reinterpret_cast<const uint8_t*>(m.data()), static_cast<int>(m.size()), plain));
    return wire;
}

TEST(ChunkedEncoding, OneChunkPerSendOrFixedChunks) {
    struct Case {
        int fixed;
        std::vector<std::string> sends;
        std::string wire;
        std::vector<int> results;
    };
    // With fixed 0, each send becomes one chunk with a hex size, and the closing empty send writes
    // "0\r\n" and returns 3. With fixed 4, data is cut into 4-byte chunks, a short last chunk is
    // filled with the pad byte ("ef" becomes "ef##"), and the empty send returns 0.
    const Case cases[] = {
        {0, {""}, "0\r\n", {3}},
        {0, {"abc", std::string(26, 'x'), ""}, "3\r\nabc\r\n1a\r\n" + std::string(26, 'x') + "\r\n0\r\n", {3, 26, 3}},
        {4, {"abc", "def", ""}, "4\r\nabcd\r\n4\r\nef##\r\n0\r\n", {3, 3, 0}},
        {4, {"abcdefghij", ""}, "4\r\nabcd\r\n4\r\nefgh\r\n4\r\nij##\r\n0\r\n", {10, 0}},
        // A chunk closed by its CR LF gets no second one before the end.
        {4, {"abcd", ""}, "4\r\nabcd\r\n0\r\n", {4, 0}},
        {4, {""}, "0\r\n", {0}},
    };
    for (const Case& c : cases) {
        ChunkState s;
        s.enc = 1;
        s.fixed = c.fixed;
        s.pad = '#';
        std::vector<int> results;
        EXPECT_EQ(Encode(&s, c.sends, &results), c.wire);
        EXPECT_EQ(results, c.results);
        // The closing empty send switches encoding off in every case.
        EXPECT_EQ(s.enc, 0);
    }
}

TEST(ChunkedEncoding, AWriteFailureIsReturned) {
    DevFixture f;
    ChunkState s;
    s.enc = 1;
    int calls = 0;
    // The second plain write fails. Per the count below, that is the first data write after the
    // header.
    auto plain = [&calls](const uint8_t*, int n) { return ++calls == 2 ? -1 : n; };
    EXPECT_EQ(kxcv_ChunkSend(f.d, &s, reinterpret_cast<const uint8_t*>("abc"), 3, plain), -1);
    s.fixed = 4;
    calls = 0;
    // This writer accepts the first write and then accepts nothing. The send gives up and returns
    // -1 instead of looping.
    auto never = [&calls](const uint8_t*, int n) { return ++calls == 1 ? n : 0; };
    EXPECT_EQ(kxcv_ChunkSend(f.d, &s, reinterpret_cast<const uint8_t*>("abc"), 3, never), -1);
    EXPECT_EQ(calls, 12);  // the header, then one write and ten retries of the data
}

// --- Against curl and llhttp on loopback ---------------------------------

// Equality of byte strings, reported by size and first difference.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
    // Finds the first index at which the strings differ, or the shorter length. Example: "abc"
    // against "abd" reports sizes 3 and 3, first difference at 2.
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                         << i;
}

// std::system returns 0 only when the shell command exits with status 0.
bool HaveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// Port 0 lets the system choose a free port, which is then read back. The port stays 0 if the
// server does not start, which each test asserts against.
struct Server {
    KxcvDev* listen = cdecl_kxcv_Create(KXCV_KIND_SOCKET);
    int port = 0;
    Server() {
        cdecl_kxcv_SetStrProperty(listen, KXCV_P_HOST, "127.0.0.1");
        cdecl_kxcv_SetIntProperty(listen, KXCV_P_PORT, 0);
        cdecl_kxcv_SetIntProperty(listen, KXCV_P_CONNECT_TIMEOUT, 10000);
        if (cdecl_kxcv_StartServer(listen) == 0) port = cdecl_kxcv_GetIntProperty(listen, KXCV_P_PORT);
    }
    ~Server() {
        cdecl_kxcv_StopServer(listen);
        cdecl_kxcv_Free(listen);
    }
};

// Reads an HTTP head byte by byte up to its empty line (bounded).
std::string ReadHead(KxcvDev* c) {
    std::string head;
    char ch;
    // Stops at a blank line, at 8192 bytes, or at the first receive that does not return one byte
    // (a time-out or an error). The head may therefore come back incomplete.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (cdecl_kxcv_Receive(c, &ch, 1) != 1) break;
        head += ch;
    }
    return head;
}

// Runs a shell command, collecting its standard output.
std::string RunCapture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    pclose(p);
    return out;
}

std::string SampleBody() {
    std::string body;
    // 3000 bytes of a fixed pattern that is not text; it starts with a zero byte, so the body
    // cannot be handled as a C string.
    for (int i = 0; i < 3000; ++i) body += static_cast<char>((i * 37 + i / 7) & 0xFF);
    return body;
}

TEST(ChunkedInterop, CurlChunkedPostReachesADecodingServerAsTheFile) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    Server srv;
    ASSERT_GT(srv.port, 0);
    const std::string body = SampleBody();
    // The process id in the name keeps concurrent test processes from sharing the file.
    const std::string file = ::testing::TempDir() + "/chunked_post_" + std::to_string(getpid()) + ".bin";
    std::ofstream(file, std::ios::binary) << body;
    std::thread curl([&] {
        // The Transfer-Encoding header makes curl send the upload in chunks. The empty "Expect:"
        // header stops curl from waiting for a 100 Continue that this server never sends.
        RunCapture("curl -s --max-time 20 -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" + file +
                   " http://127.0.0.1:" + std::to_string(srv.port) + "/up");
    });
    KxcvDev* c = cdecl_kxcv_Accept(srv.listen);
    ASSERT_NE(c, nullptr);
    cdecl_kxcv_SetIntProperty(c, KXCV_P_RECV_WAIT, 200);
    const std::string head = ReadHead(c);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    // Decoding is switched on only after the head has been read byte by byte, so the head itself
    // is read plain.
    cdecl_kxcv_SetIntProperty(c, KXCV_P_CHUNK_DEC, 1);
    std::string got;
    char buf[700];
    // At most 500 receives. The loop ends once the decoder has read the last chunk.
    for (int i = 0; i < 500 && cdecl_kxcv_GetIntProperty(c, KXCV_P_CHUNK_DEC); ++i) {
        const int r = cdecl_kxcv_Receive(c, buf, sizeof buf);
        ASSERT_GE(r, 0) << cdecl_kxcv_GetLastErrorText(c);
        got.append(buf, static_cast<size_t>(r));
    }
    EXPECT_TRUE(Same(got, body));
    // The reply lets curl finish, so the thread can be joined.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    cdecl_kxcv_Send(c, reply, static_cast<int>(sizeof reply - 1));
    cdecl_kxcv_Disconnect(c);
    cdecl_kxcv_Free(c);
    curl.join();
    std::remove(file.c_str());
}

struct LlhttpBody {
    std::string body;
    int complete = 0;
};

// Captureless lambdas convert to llhttp's plain function pointers. They reach the result through
// `parser.data`. `err` gets llhttp_execute's status for the whole response.
std::string ParseWithLlhttp(const std::string& response, LlhttpBody* out, int* err) {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_body = [](llhttp_t* p, const char* at, size_t len) {
        static_cast<LlhttpBody*>(p->data)->body.append(at, len);
        return 0;
    };
    settings.on_message_complete = [](llhttp_t* p) {
        ++static_cast<LlhttpBody*>(p->data)->complete;
        return 0;
    };
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    parser.data = out;
    *err = llhttp_execute(&parser, response.data(), response.size());
    return out->body;
}

// A server device answers a GET with a chunked body, sent in pieces with the
// encoder on, then closes; curl and llhttp read back the sent bytes, and
// curl --raw shows the chunk lines as written.
TEST(ChunkedInterop, CurlReadsAnEncodingServerIntoTheSentBytes) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // 2998 = 4 × 749 + 2, so with 4-byte chunks the last chunk holds two data bytes and two pad
    // bytes. The pieces below also add up to 2998.
    const std::string body = SampleBody().substr(0, 2998);  // with chunks of 4: two pad bytes
    const std::vector<size_t> pieces = {1, 100, 1000, 3, 1894};
    for (int fixed : {0, 4}) {
        for (bool raw : {false, true}) {
            Server srv;
            ASSERT_GT(srv.port, 0);
            std::string fetched;
            std::thread curl([&] {
                // --raw keeps curl from decoding the chunks, and -i adds the response head, which
                // llhttp parses below.
                fetched = RunCapture(std::string("curl -s --max-time 20 ") + (raw ? "--raw -i " : "") +
                                     "http://127.0.0.1:" + std::to_string(srv.port) + "/down");
            });
            KxcvDev* c = cdecl_kxcv_Accept(srv.listen);
            ASSERT_NE(c, nullptr);
            cdecl_kxcv_SetIntProperty(c, KXCV_P_RECV_WAIT, 2000);
            cdecl_kxcv_SetIntProperty(c, KXCV_P_SEND_TIMEOUT, 2000);
            // Curl's request head is read and discarded.
            ReadHead(c);
            const char head[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            // The head goes out before encoding is switched on, so it is sent plain.
            EXPECT_EQ(cdecl_kxcv_Send(c, head, static_cast<int>(sizeof head - 1)), static_cast<int>(sizeof head - 1));
            cdecl_kxcv_SetIntProperty(c, KXCV_P_CHUNK_ENC, 1);
            cdecl_kxcv_SetIntProperty(c, KXCV_P_CHUNK_FIXED, fixed);
            cdecl_kxcv_SetIntProperty(c, KXCV_P_PAD_BYTE, ' ');
            size_t at = 0;
            std::string expect_raw;
            for (size_t n : pieces) {
                EXPECT_EQ(cdecl_kxcv_Send(c, body.data() + at, static_cast<int>(n)), static_cast<int>(n));
                // The raw form is known only when each send is its own chunk. For example, the
                // piece of 1000 gives "3e8\r\n", the data and "\r\n".
                if (fixed == 0) {
                    char line[16];
                    std::snprintf(line, sizeof line, "%zx\r\n", n);
                    expect_raw += line + body.substr(at, n) + "\r\n";
                }
                at += n;
            }
            // The closing empty send returns 3 for "0\r\n" in per-send mode and 0 with fixed
            // chunks, as in the encoding test.
            EXPECT_EQ(cdecl_kxcv_Send(c, "", 0), fixed == 0 ? 3 : 0);
            EXPECT_EQ(cdecl_kxcv_GetIntProperty(c, KXCV_P_CHUNK_ENC), 0);
            cdecl_kxcv_Disconnect(c);
            cdecl_kxcv_Free(c);
            curl.join();
            if (!raw) {
                // With fixed 4, the body gains the two pad spaces.
                EXPECT_TRUE(Same(fetched, fixed == 0 ? body : body + "  ")) << fixed;
                continue;
            }
            // With fixed chunks, the exact raw lines are not checked; llhttp still parses the raw
            // response.
            if (fixed == 0) {
                expect_raw += "0\r\n";
                const size_t start = fetched.find("\r\n\r\n");
                ASSERT_NE(start, std::string::npos);
                EXPECT_TRUE(Same(fetched.substr(start + 4), expect_raw));
            }
            LlhttpBody parsed;
            int err = 0;
            ParseWithLlhttp(fetched, &parsed, &err);
            EXPECT_EQ(err, HPE_OK) << fixed;
            EXPECT_TRUE(Same(parsed.body, fixed == 0 ? body : body + "  ")) << fixed;
        }
    }
}

// The decoder reads what the encoder writes, over a device pair.
TEST(ChunkedInterop, DeviceToDevice) {
    Server srv;
    ASSERT_GT(srv.port, 0);
    KxcvDev* cl = cdecl_kxcv_Create(KXCV_KIND_SOCKET);
    ASSERT_EQ(cdecl_kxcv_Connect(cl, ("127.0.0.1:" + std::to_string(srv.port)).c_str()), 0);
    KxcvDev* c = cdecl_kxcv_Accept(srv.listen);
    ASSERT_NE(c, nullptr);
    cdecl_kxcv_SetIntProperty(cl, KXCV_P_CHUNK_ENC, 1);
    cdecl_kxcv_SetIntProperty(cl, KXCV_P_CHUNK_FIXED, 7);
    cdecl_kxcv_SetIntProperty(c, KXCV_P_CHUNK_DEC, 1);
    cdecl_kxcv_SetIntProperty(c, KXCV_P_RECV_WAIT, 500);
    const std::string body = SampleBody().substr(0, 700);
    EXPECT_EQ(cdecl_kxcv_Send(cl, body.data(), 300), 300);
    EXPECT_EQ(cdecl_kxcv_Send(cl, body.data() + 300, 400), 400);
    EXPECT_EQ(cdecl_kxcv_Send(cl, "", 0), 0);
    std::string got;
    char buf[64];
    for (int i = 0; i < 1000 && cdecl_kxcv_GetIntProperty(c, KXCV_P_CHUNK_DEC); ++i) {
        // The available count is at most the rest of the current chunk. Zero or less becomes a
        // one-byte request, so the decoder reads on to the next size line. The buffer caps
        // requests at 64.
        int avail = cdecl_kxcv_GetBytesAvailable(c);
        if (avail <= 0) avail = 1;
        const int r = cdecl_kxcv_Receive(c, buf, avail < 64 ? avail : 64);
        ASSERT_GE(r, 0);
        got.append(buf, static_cast<size_t>(r));
    }
    EXPECT_TRUE(Same(got, body));
    cdecl_kxcv_Free(c);
    cdecl_kxcv_Free(cl);
}

}  // namespace
