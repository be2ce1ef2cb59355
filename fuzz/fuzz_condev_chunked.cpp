// Fuzz target: HTTP chunked decoding over a scripted plain receive. The
// stream arrives a few bytes at a time, so time-outs and put-backs fall on
// every position of chunk headers and data.
//
// Input: byte 0 = receive size (1..256); byte 1 = arrival step (1..64);
// byte 2 bit 0 = frame the rest as a well-formed chunk stream (chunk sizes
// from the data, plus a few damaged bytes named by byte 3), else the rest is
// the stream as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "condev_internal.h"

namespace {

std::string frame(const uint8_t* p, size_t n, uint8_t damage) {
    std::string s;
    size_t at = 0;
    while (at < n) {
        size_t len = 1 + p[at] % 40;
        if (len > n - at) len = n - at;
        char line[32];
        std::snprintf(line, sizeof line, (p[at] & 0x40) ? "%zX;ext=%u\r\n" : "%zx\r\n", len, p[at] & 7u);
        s += line;
        s.append(reinterpret_cast<const char*>(p + at), len);
        s += "\r\n";
        at += len;
    }
    s += "0\r\n";
    for (int i = 0; i < (damage & 3) && !s.empty(); ++i) s[(damage * 31u + i * 17u) % s.size()] ^= 0x55;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 1024) return 0;
    const int n = 1 + data[0];
    const size_t step = 1 + data[1] % 64;
    const std::string stream = (data[2] & 1) ? frame(data + 4, size - 4, data[3])
                                             : std::string(reinterpret_cast<const char*>(data + 4), size - 4);
    condev::SockDev* d = condev::kxcv_SockDevInit();
    if (!d) return 0;
    d->chunk.dec = 1;
    size_t arrived = 0, pos = 0;
    auto plain = [&](uint8_t* b, int k) {
        int got = condev::kxcv_PendTake(d, b, k);
        while (got < k && pos < arrived && pos < stream.size()) b[got++] = static_cast<uint8_t>(stream[pos++]);
        if (got == k) return k;
        if (condev::kxcv_PendPutFront(d, b, got) != 0) return -1;
        return 0;
    };
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    for (int round = 0; round < 20000 && d->chunk.dec; ++round) {
        const int r = condev::kxcv_ChunkReceive(d, &d->chunk, buf.data(), n, plain);
        if (r < 0) break;
        if (r == 0) {
            if (arrived > stream.size()) break;
            arrived += step;
        }
        if (d->chunk.remain < 0 || d->pend_count < 0 || d->pend_count > d->pend_cap) __builtin_trap();
    }
    condev::kxcv_SockDevFree(d);
    return 0;
}
