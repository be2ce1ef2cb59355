// Fuzz target: HTTP/NTRIP answers fed to the answer parser in blocks, as the
// connection object does. Any bytes give a parse result or an error code;
// every body piece lies inside the block just fed (the connection object
// compacts the body in place, so a piece from anywhere else would be lost).
// The first byte picks an answer start that reaches the deeper states and
// the block sizes; the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpplib/http_parser.h"

namespace {

const char* const kStarts[] = {
    "",
    "ICY 200 OK\r\n",
    "ICY 200 OK\r\n\r\n",
    "SOURCETABLE 200 OK\r\nContent-Length: 20\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\r\nServer: ORVANE_Caster 2\r\nConnection: close\r\nContent-Length: 3\r\n\r\n",
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",
    "HTTP/1.0 401 Unauthorized\r\n",
};

struct Block {
    const char* begin;
    const char* end;
    size_t body;
};

int Sink(void* arg, const char* data, size_t len) {
    auto* b = static_cast<Block*>(arg);
    if (data < b->begin || data > b->end || len > static_cast<size_t>(b->end - data)) std::abort();
    b->body += len;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    std::string input = kStarts[sel % (sizeof kStarts / sizeof kStarts[0])];
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t step = 1 + (sel >> 3);

    tlwcpplib::HttpParser p;
    if (p.Init(tlwcpplib::HttpParser::kTypeResponse) != 0) std::abort();
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t pos = 0; pos < input.size();) {
            const size_t n = std::min(step, input.size() - pos);
            // Each block in its own allocation, as a fresh read buffer.
            std::string copy = input.substr(pos, n);
            Block b{copy.data(), copy.data() + copy.size(), 0};
            p.SetBodyCallback({&Sink, &b});
            const int rc = p.Execute(copy.data(), copy.size());
            if (rc != 0 && p.GetErrorName(rc).empty()) std::abort();
            if (b.body > n) std::abort();
            pos += n;
        }
        p.SetBodyCallback({nullptr, nullptr});
        p.Finish();
        std::vector<std::string> values;
        p.GetHeader("Server", values);
        p.Reset();
    }
    return 0;
}
