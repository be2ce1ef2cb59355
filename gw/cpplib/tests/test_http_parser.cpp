#include "cpplib/http_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using tlwcpplib::HttpParser;
using namespace std::string_literals;

namespace {

// A response parser whose body goes into a string.
struct Answer {
    HttpParser p;
    std::string body;
    int fail_body = 0;  // returned by the body callback

    Answer() {
        EXPECT_EQ(p.Init(HttpParser::kTypeResponse), 0);
        p.SetBodyCallback({&Answer::Sink, this});
    }
    static int Sink(void* arg, const char* data, size_t len) {
        auto* a = static_cast<Answer*>(arg);
        a->body.append(data, len);
        return a->fail_body;
    }
    int Feed(const std::string& s) { return p.Execute(s.data(), s.size()); }
    // Feeds the text in two blocks cut at `cut`.
    int FeedSplit(const std::string& s, size_t cut) {
        const int rc = p.Execute(s.data(), cut);
        if (rc != 0) return rc;
        return p.Execute(s.data() + cut, s.size() - cut);
    }
    std::vector<std::string> Header(const std::string& name) {
        std::vector<std::string> v{"stale"};
        EXPECT_EQ(p.GetHeader(name, v), 0);
        return v;
    }
};

struct Expect {
    const char* name;
    std::string answer;
    int status;
    const char* status_text;
    bool ntrip1;
    std::string body;
    bool complete_before_finish;
    // Header lines after "ICY 200 OK" are told from stream by what arrives
    // with or right after the status line: answers where that is ambiguous
    // are not fed byte-wise (1), or split only up to the end of the status
    // line (2).
    int split_limit = 0;
};

const std::string kTable =
    "STR;MOUNT1;Hiroshima;RTCM 3.3;1004(1);2;GPS+GLO;NET;JPN;34.40;132.46;0;0;rcv;none;B;N;2400;\r\n"
    "ENDSOURCETABLE\r\n";

std::vector<Expect> Answers() {
    const std::string stream = "\xd3\x00\x13\x3e\xd0\x00\x03\x8a\x0d\x0a\x00"s;
    return {
        {"ntrip1_icy", "ICY 200 OK\r\n\r\n" + stream, 200, "OK", true, stream, false},
        {"ntrip1_icy_stream_at_once", "ICY 200 OK\r\n" + stream, 200, "OK", true, stream, false},
        {"ntrip1_icy_stream_mid_frame", "ICY 200 OK\r\nGa\xd3Server: x\r\n\r\n"s, 200, "OK", true,
         "Ga\xd3Server: x\r\n\r\n"s, false, 2},
        {"ntrip1_icy_nmea_at_once", "ICY 200 OK\r\n$GPGGA,1*5C\r\n", 200, "OK", true, "$GPGGA,1*5C\r\n", false, 2},
        {"ntrip1_icy_with_headers", "ICY 200 OK\r\nServer: SomeCaster/1.0\r\n\r\n" + stream, 200, "OK", true, stream,
         false, 1},
        {"ntrip1_sourcetable",
         "SOURCETABLE 200 OK\r\nServer: SomeCaster/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(kTable.size()) + "\r\n\r\n" + kTable,
         200, "SOURCETABLE", true, kTable, true},
        {"ntrip2_chunked",
         "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\nb\r\n\r\n\xd3\x00\x00\r\n0\r\n\x00\r\n0\r\n\r\n"s,
         200, "OK", false, "hello world\r\n\xd3\x00\x00\r\n0\r\n\x00"s, true},
        {"ntrip2_unauthorized",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"/MOUNT\"\r\nContent-Length: 4\r\n\r\nauth", 401,
         "Unauthorized", false, "auth", true},
        {"ntrip1_unauthorized", "HTTP/1.0 401 Unauthorized\r\n\r\n", 401, "Unauthorized", false, "", false},
        {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "Not Found", false, "", true},
        {"not_implemented", "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 501,
         "Not Implemented", false, "", true},
    };
}

void Check(Answer& a, const Expect& e, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_TRUE(a.p.IsStatusComplete());
    EXPECT_TRUE(a.p.IsHeadersComplete());
    EXPECT_EQ(a.p.GetStatusCode(), e.status);
    EXPECT_EQ(a.p.GetStatusText(), e.status_text);
    EXPECT_EQ(a.p.IsNtrip1Response(), e.ntrip1);
    EXPECT_FALSE(a.p.IsOwnCaster());
    EXPECT_EQ(a.p.IsMessageComplete(), e.complete_before_finish);
    EXPECT_EQ(a.p.Finish(), 0);
    EXPECT_TRUE(a.p.IsMessageComplete());
    EXPECT_EQ(a.body, e.body);
}

}  // namespace

TEST(HttpParser, AnswersInOneBlock) {
    for (const Expect& e : Answers()) {
        Answer a;
        ASSERT_EQ(a.Feed(e.answer), 0) << e.name << ": " << a.p.GetErrorReason();
        Check(a, e, e.name);
    }
}

// Every answer cut into two blocks at every byte position (the status line
// included) parses as in one block, and so does feeding byte by byte.
TEST(HttpParser, AnswersSplitAtEveryByte) {
    for (const Expect& e : Answers()) {
        const size_t last_cut = e.split_limit == 2 ? 12 : e.answer.size();
        for (size_t cut = 0; cut <= last_cut; ++cut) {
            Answer a;
            ASSERT_EQ(a.FeedSplit(e.answer, cut), 0) << e.name << " cut " << cut;
            Check(a, e, std::string(e.name) + " cut " + std::to_string(cut));
        }
        if (e.split_limit != 0) continue;
        Answer a;
        for (char c : e.answer) ASSERT_EQ(a.p.Execute(&c, 1), 0) << e.name;
        Check(a, e, std::string(e.name) + " byte by byte");
    }
}

TEST(HttpParser, IcyBodyLastsUntilTheEnd) {
    {  // the status line alone, then a stream that starts mid-frame
        Answer a;
        ASSERT_EQ(a.Feed("ICY 200 OK\r\n"), 0);
        EXPECT_TRUE(a.p.IsStatusComplete());
        EXPECT_FALSE(a.p.IsHeadersComplete());
        ASSERT_EQ(a.Feed("Gx"), 0);
        ASSERT_EQ(a.Feed("Server: y\r\n"), 0);
        EXPECT_TRUE(a.p.IsHeadersComplete());
        EXPECT_EQ(a.body, "GxServer: y\r\n");
    }
    Answer a;
    ASSERT_EQ(a.Feed("ICY 200 OK\r\n\r\nab"), 0);
    ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\n"), 0);  // later bytes are stream, whatever they hold
    EXPECT_EQ(a.body, "abHTTP/1.1 200 OK\r\n");
    EXPECT_EQ(a.p.GetBytesFed(), 4u + 17u);  // the rewritten line is not counted
    EXPECT_FALSE(a.p.IsMessageComplete());
}

TEST(HttpParser, ShortOrBrokenFirstLines) {
    {  // a partial NTRIP 1 line is held back, then refused once it diverges
        Answer a;
        EXPECT_EQ(a.Feed("ICY 2"), 0);
        EXPECT_EQ(a.p.GetBytesFed(), 0u);
        EXPECT_NE(a.Feed("01 OK\r\n\r\n"), 0);
        EXPECT_FALSE(a.p.IsNtrip1Response());
    }
    {  // the connection ends in the middle of the held-back line
        Answer a;
        EXPECT_EQ(a.Feed("SOURCETABLE 2"), 0);
        EXPECT_NE(a.p.Finish(), 0);
        EXPECT_FALSE(a.p.IsHeadersComplete());
    }
    {  // an answer that is not HTTP at all
        Answer a;
        const int rc = a.Feed("garbage\r\n\r\n");
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(a.p.GetErrorName(rc).empty());
        EXPECT_FALSE(a.p.GetErrorReason().empty());
    }
    {  // a body cut short by the end of the connection
        Answer a;
        EXPECT_EQ(a.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), 0);
        EXPECT_EQ(a.p.Finish(), HPE_INVALID_EOF_STATE);
        EXPECT_EQ(a.p.GetErrorName(HPE_INVALID_EOF_STATE), "HPE_INVALID_EOF_STATE");
    }
}

TEST(HttpParser, HeadersExactNamesAndRepeatedValues) {
    Answer a;
    const std::string head =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nNtrip-Flags: x\r\nSet-Cookie: b=2\r\nSet-Cookie: c=3\r\n"
        "Content-Length: 0\r\n\r\n";
    const size_t cut = head.find("Cookie: b");  // a field name split over two blocks
    ASSERT_EQ(a.Feed(head.substr(0, cut)), 0);
    EXPECT_TRUE(a.Header("Set-Cookie").empty());  // not before the header is complete
    ASSERT_EQ(a.Feed(head.substr(cut)), 0);
    EXPECT_EQ(a.Header("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(a.Header("Ntrip-Flags"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(a.Header("set-cookie").empty());
    EXPECT_TRUE(a.Header("Missing").empty());
}

TEST(HttpParser, OwnCasterRecognition) {
    struct Case {
        const char* headers;
        bool own;
    };
    const Case cases[] = {
        {"Server: ORVANE_Caster 2.4.1\r\n", true},  {"Server: NTRIP ORVANE_Caster/1.0\r\n", true},
        {"server: ORVANE_Caster 2.4.1\r\n", false}, {"Server: OtherCaster\r\nServer: ORVANE_Caster 2.4.1\r\n", false},
        {"X-Server: ORVANE_Caster\r\n", false},
    };
    for (const Case& c : cases) {
        Answer a;
        ASSERT_EQ(a.Feed(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n"), 0);
        EXPECT_EQ(a.p.IsOwnCaster(), c.own) << c.headers;
    }
}

// Bytes after a complete answer that closes the connection: the own caster's
// stream is body; from anyone else they are an error (line ends aside).
TEST(HttpParser, DataAfterConnectionClose) {
    const std::string closing = "Connection: close\r\nContent-Length: 2\r\n\r\nok";
    const std::string stream = "\r\n\xd3\x00\x05xyz"s;
    {
        Answer a;
        ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\nServer: ORVANE_Caster 2\r\n" + closing + stream), 0);
        ASSERT_EQ(a.Feed("more"), 0);
        EXPECT_EQ(a.body, "ok" + stream + "more");
        EXPECT_TRUE(a.p.IsMessageComplete());
        EXPECT_EQ(a.p.Finish(), 0);
        // The leniency belongs to the parser and outlives a reset.
        a.body.clear();
        a.p.Reset();
        EXPECT_FALSE(a.p.IsOwnCaster());
        ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\n" + closing + "tail"), 0);
        EXPECT_EQ(a.body, "oktail");
    }
    {
        Answer a;
        ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\n" + closing + "\r\n\r\n"), 0);
        EXPECT_EQ(a.Feed("\n"), 0);
        EXPECT_EQ(a.Feed("x"), HPE_CLOSED_CONNECTION);
        EXPECT_EQ(a.p.GetErrorReason(), "Data after `Connection: close`");
        EXPECT_EQ(a.Feed("y"), HPE_CLOSED_CONNECTION);  // the error stays until a reset
        EXPECT_EQ(a.body, "ok");
    }
    {  // the answer and unexpected bytes in one block
        Answer a;
        EXPECT_EQ(a.Feed("HTTP/1.1 200 OK\r\n" + closing + stream), HPE_CLOSED_CONNECTION);
    }
    {  // a keep-alive answer followed by a second answer is two messages
        Answer a;
        ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\n"
                         "Content-Length: 0\r\n\r\n"),
                  0);
        EXPECT_EQ(a.p.GetStatusCode(), 404);
        EXPECT_EQ(a.p.GetMessagesBegun(), 2u);
    }
}

TEST(HttpParser, ResetStartsANewAnswer) {
    Answer a;
    ASSERT_EQ(a.Feed("HTTP/1.1 200 OK\r\nServer: ORVANE_Caster 2\r\nX: 1\r\n\r\n"), 0);
    a.p.Reset();
    EXPECT_EQ(a.p.GetStatusCode(), 0);
    EXPECT_TRUE(a.p.GetStatusText().empty());
    EXPECT_FALSE(a.p.IsHeadersComplete());
    EXPECT_FALSE(a.p.IsNtrip1Response());
    EXPECT_FALSE(a.p.IsOwnCaster());
    EXPECT_EQ(a.p.GetBytesFed(), 0u);
    ASSERT_EQ(a.Feed("ICY 200 OK\r\n\r\n1"), 0);
    EXPECT_TRUE(a.p.IsNtrip1Response());
    EXPECT_TRUE(a.Header("X").empty());
    EXPECT_EQ(a.body, "1");
    // A parse error stays until the next reset.
    a.p.Reset();
    EXPECT_NE(a.Feed("nonsense\r\n"), 0);
    EXPECT_NE(a.Feed("HTTP/1.1 200 OK\r\n\r\n"), 0);
    a.p.Reset();
    EXPECT_EQ(a.Feed("HTTP/1.1 200 OK\r\n\r\n"), 0);
}

TEST(HttpParser, BodyCallbackFailureAndRestore) {
    Answer a;
    a.fail_body = 1;
    a.p.SetErrorReason("sink refused");
    EXPECT_EQ(a.Feed("ICY 200 OK\r\n\r\nabc"), HPE_USER);
    EXPECT_EQ(a.p.GetErrorReason(), "sink refused");

    HttpParser::BodyCallback mine{&Answer::Sink, &a};
    HttpParser::BodyCallback prev = a.p.SetBodyCallback({nullptr, nullptr});
    EXPECT_EQ(prev, mine);
    EXPECT_EQ(a.p.SetBodyCallback(prev), (HttpParser::BodyCallback{nullptr, nullptr}));
}

TEST(HttpParser, LifecycleAndRequestParser) {
    HttpParser none;
    EXPECT_EQ(none.Execute("x", 1), -1);
    EXPECT_EQ(none.Finish(), -1);
    EXPECT_EQ(none.Execute(nullptr, 0), 0);
    EXPECT_EQ(none.Reset(), 0);
    EXPECT_TRUE(none.GetErrorName(0).empty());
    EXPECT_EQ(none.GetLlhttp(), nullptr);

    HttpParser req;
    EXPECT_EQ(req.Init(HttpParser::kTypeRequest), 0);
    EXPECT_EQ(req.Init(HttpParser::kTypeRequest), -1);
    ASSERT_NE(req.GetLlhttp(), nullptr);
    // A request that happens to begin like an NTRIP 1 line is not rewritten.
    const std::string r = "GET /MOUNT HTTP/1.1\r\nHost: caster\r\nNtrip-Version: Ntrip/2.0\r\n\r\n";
    ASSERT_EQ(req.Execute(r.data(), 7), 0);
    ASSERT_EQ(req.Execute(r.data() + 7, r.size() - 7), 0);
    EXPECT_TRUE(req.IsUrlComplete());
    EXPECT_EQ(req.GetUrl(), "/MOUNT");
    std::vector<std::string> v;
    req.GetHeader("Host", v);
    EXPECT_EQ(v, std::vector<std::string>{"caster"});
    EXPECT_TRUE(req.IsMessageComplete());
}

// The header section is kept up to its bounds; beyond them the answer (or
// request) fails with "header too long", fed at once or in small blocks,
// while the body after a header within bounds may be of any length.
TEST(HttpParser, HeaderSectionBounds) {
    const std::string line6k = "X: " + std::string(6 * 1024, 'a') + "\r\n";
    std::string short_lines;
    for (int i = 0; i < 4000; ++i) short_lines += "X: 12\r\n";
    struct Case {
        const char* name;
        int type;
        std::string head;  // header section, or its endless start
        char fill;         // 0: head is complete; else repeated after head
        bool too_long;
    };
    const std::vector<Case> cases = {
        {"endless_value", HttpParser::kTypeResponse, "HTTP/1.1 200 OK\r\nX: ", 'a', true},
        {"endless_name", HttpParser::kTypeResponse, "HTTP/1.1 200 OK\r\n", 'X', true},
        {"endless_status_text", HttpParser::kTypeResponse, "HTTP/1.1 200 O", 'K', true},
        {"endless_url", HttpParser::kTypeRequest, "GET /", 'a', true},
        {"endless_icy_header", HttpParser::kTypeResponse, "ICY 200 OK\r\nServer: ", 'a', true},
        {"one_line_over_8k", HttpParser::kTypeResponse,
         "HTTP/1.1 200 OK\r\nX: " + std::string(8 * 1024 + 1, 'a') + "\r\n\r\n", 0, true},
        {"lines_over_16k", HttpParser::kTypeResponse, "HTTP/1.1 200 OK\r\n" + line6k + line6k + line6k + "\r\n", 0,
         true},
        {"many_short_lines", HttpParser::kTypeResponse, "HTTP/1.1 200 OK\r\n" + short_lines + "\r\n", 0, true},
        {"lines_within_bounds", HttpParser::kTypeResponse, "HTTP/1.1 200 OK\r\n" + line6k + line6k + "\r\n", 0, false},
        {"url_within_bounds", HttpParser::kTypeRequest, "GET /" + std::string(8 * 1024 - 1, 'a') + " HTTP/1.1\r\n\r\n",
         0, false},
    };
    for (const Case& c : cases) {
        for (size_t block : {size_t{1} << 20, size_t{7}}) {
            HttpParser p;
            ASSERT_EQ(p.Init(c.type), 0);
            std::string body;
            p.SetBodyCallback({[](void* arg, const char* d, size_t n) {
                                   static_cast<std::string*>(arg)->append(d, n);
                                   return 0;
                               },
                               &body});
            // An endless section is fed for 1 MiB; a complete one is followed
            // by 1 MiB of body.
            std::string input = c.head;
            if (c.fill) {
                input.append(size_t{1} << 20, c.fill);
            } else if (c.type == HttpParser::kTypeResponse) {
                input.insert(input.size() - 2, "Content-Length: 1048576\r\n");
                input.append(size_t{1} << 20, 'b');
            }
            int rc = 0;
            uint64_t most_kept = 0;
            for (size_t at = 0; at < input.size() && rc == 0; at += block) {
                rc = p.Execute(input.data() + at, std::min(block, input.size() - at));
                most_kept = std::max(most_kept, p.GetHeaderBytes());
            }
            const std::string what = std::string(c.name) + " block " + std::to_string(block);
            EXPECT_LE(most_kept, HttpParser::kMaxHeaderBytes) << what;
            if (c.too_long) {
                EXPECT_EQ(rc, HPE_USER) << what;
                EXPECT_EQ(p.GetErrorReason(), "header too long") << what;
                EXPECT_TRUE(p.IsHeaderTooLong()) << what;
                EXPECT_FALSE(p.IsHeadersComplete()) << what;
                EXPECT_LE(p.GetStatusText().size() + p.GetUrl().size(), HttpParser::kMaxHeaderLine) << what;
                // The error stays until the next reset, which takes a normal answer.
                EXPECT_EQ(p.Execute("\r\n\r\n", 4), HPE_USER) << what;
                p.Reset();
                EXPECT_FALSE(p.IsHeaderTooLong()) << what;
                EXPECT_EQ(p.GetHeaderBytes(), 0u) << what;
                const std::string ok =
                    c.type == HttpParser::kTypeRequest ? "GET /M HTTP/1.1\r\n\r\n" : "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n";
                EXPECT_EQ(p.Execute(ok.data(), ok.size()), 0) << what;
                EXPECT_TRUE(p.IsHeadersComplete()) << what;
            } else {
                EXPECT_EQ(rc, 0) << what << ": " << p.GetErrorReason();
                EXPECT_TRUE(p.IsHeadersComplete()) << what;
                EXPECT_FALSE(p.IsHeaderTooLong()) << what;
                if (c.type == HttpParser::kTypeResponse) {
                    EXPECT_EQ(body.size(), size_t{1} << 20) << what;
                }
            }
        }
    }
}
