// SHA-1 (FIPS 180-4) for the hash line of leap-seconds.list texts.
#pragma once

#include <cstddef>
#include <cstdint>

class Sha1 {
public:
    Sha1();
    void Update(const void* data, size_t len);
    // Final digest as five big-endian 32-bit words; the object is spent.
    void Final(uint32_t digest[5]);

private:
    void Block(const uint8_t* p);
    uint32_t h_[5];
    uint8_t buf_[64];
    size_t buf_len_ = 0;
    uint64_t total_ = 0;
};
