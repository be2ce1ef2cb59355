// Bit-string helpers of the codec tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tesk_test {

// Packs '0'/'1' characters (others ignored) into bytes; returns the bit count.
inline int pack(const std::string& bits, std::vector<uint8_t>& out) {
    out.assign(bits.size() / 8 + 2, 0);
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (c == '1') out[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return n;
}

inline std::string unpack(const uint8_t* d, int nbits) {
    std::string s;
    for (int i = 0; i < nbits; ++i) s += (d[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
    return s;
}

// n bits of v, most significant first.
inline std::string ubits(int n, uint32_t v) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += (v >> i & 1) ? '1' : '0';
    return s;
}

inline std::string strip(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c != '0' && c != '1'; }), s.end());
    return s;
}

// Text that fn writes to a stream.
template <class Fn>
std::string capture(Fn fn) {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    fn(f);
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    return s;
}

}  // namespace tesk_test
