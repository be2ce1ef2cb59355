// Independent MSB-first field writer and reader of the transformation
// message tests: frames are written from field tables and read back without
// the codec's own bit functions.
#pragma once

#include <cstdint>
#include <string>

#include "rtcm3_test_util.h"

namespace rtcm3_test {

struct BitWriter {
    Bytes b;
    size_t bits = 0;
    BitWriter& put(int n, int64_t v) {
        for (int i = n - 1; i >= 0; --i) {
            if (bits % 8 == 0) b.push_back(0);
            if ((static_cast<uint64_t>(v) >> i) & 1u) b.back() |= static_cast<uint8_t>(0x80u >> (bits % 8));
            ++bits;
        }
        return *this;
    }
    BitWriter& text(const std::string& s) {
        put(5, static_cast<int64_t>(s.size()));
        for (char c : s) put(8, static_cast<uint8_t>(c));
        return *this;
    }
    // Frame around the payload; `extra` bytes more (or fewer) than it holds.
    Bytes frame(int extra = 0) const {
        Bytes p(b.begin(), extra < 0 ? b.end() + extra : b.end());
        for (int i = 0; i < extra; ++i) p.push_back(0);
        return rtcm3_test::make_frame(p);
    }
};

struct BitReader {
    const Bytes& f;
    size_t pos = 24;  // behind the frame header
    uint64_t u(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((f[pos / 8] >> (7 - pos % 8)) & 1u);
        return v;
    }
    int64_t s(int n) {
        const uint64_t v = u(n);
        return (v >> (n - 1)) & 1u ? static_cast<int64_t>(v) - (int64_t{1} << n) : static_cast<int64_t>(v);
    }
    std::string text() {
        const int n = static_cast<int>(u(5));
        std::string t;
        for (int i = 0; i < n; ++i) t.push_back(static_cast<char>(u(8)));
        return t;
    }
};

}  // namespace rtcm3_test
