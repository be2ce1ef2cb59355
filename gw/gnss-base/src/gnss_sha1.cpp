// SHA-1 message digest.
#include "gnss_sha1.h"

#include <cstring>

namespace {
// Left rotation; callers pass n of 1, 5 and 30 only, so the right shift by 32 - n stays below 32.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

// Starts from the SHA-1 initial hash state with an empty block buffer.
Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, buf_{} {}

// Compresses one 64-byte block into h_: sixteen big-endian words are expanded to eighty, run
// through four twenty-round stages, and the result is added to the state.
void Sha1::Block(const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
               uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

// Buffers input and compresses each time 64 bytes collect; total_ counts every byte for the length
// trailer.
void Sha1::Update(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += len;
    while (len > 0) {
        const size_t n = (64 - buf_len_ < len) ? 64 - buf_len_ : len;
        std::memcpy(buf_ + buf_len_, p, n);
        buf_len_ += n;
        p += n;
        len -= n;
        if (buf_len_ == 64) {
            Block(buf_);
            buf_len_ = 0;
        }
    }
}

void Sha1::Final(uint32_t digest[5]) {
    // The bit length is taken before padding because the padding Updates also add to total_.
    const uint64_t bits = total_ * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while (buf_len_ != 56) Update(&zero, 1);
    uint8_t len_be[8];
    // The bit length is written most significant byte first.
    for (int i = 0; i < 8; ++i) len_be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(len_be, 8);
    for (int i = 0; i < 5; ++i) digest[i] = h_[i];
}
