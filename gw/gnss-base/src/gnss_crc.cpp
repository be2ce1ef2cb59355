// Table-driven CRC-24Q and CRC-32.
#include "gnss_base/gnss_crc.h"

namespace {

constexpr std::array<uint32_t, 256> make_crc24q() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 16;
        // MSB-first register over 24 bits, with each index shifted into the top byte.
        for (int k = 0; k < 8; ++k) r = (r & 0x800000u) ? ((r << 1) ^ 0x864CFBu) : (r << 1);
        t[i] = r & 0xFFFFFFu;
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_crc32() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1u) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
        t[i] = r;
    }
    return t;
}

}  // namespace

constexpr std::array<uint32_t, 256> CRC24Q_TABLE = make_crc24q();
constexpr std::array<uint32_t, 256> CRC32_TABLE = make_crc32();

int crc24q(const uint8_t* data, size_t len) {
    uint32_t r = 0;
    if (!data) return 0;
    // The register starts at 0 and has no final XOR; its top byte is combined with each data byte.
    for (size_t i = 0; i < len; ++i) r = (r << 8) ^ CRC24Q_TABLE[((r >> 16) & 0xFFu) ^ data[i]];
    return static_cast<int>(r & 0xFFFFFFu);
}

int crc24q_append(uint8_t* frame, int n) {
    // The frame needs n + 3 bytes. The CRC is appended most significant byte first, and the new
    // length is returned. A null frame or negative n writes nothing and returns 0.
    if (!frame || n < 0) return 0;
    const uint32_t c = static_cast<uint32_t>(crc24q(frame, static_cast<size_t>(n)));
    frame[n] = static_cast<uint8_t>(c >> 16);
    frame[n + 1] = static_cast<uint8_t>(c >> 8);
    frame[n + 2] = static_cast<uint8_t>(c);
    return n + 3;
}

uint32_t crc32_ieee(const uint8_t* data, size_t len) {
    // Reflected CRC-32 with an all-ones start and a final inversion. Null or empty input returns
    // 0.
    if (!data || len == 0) return 0;
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) r = (r >> 8) ^ CRC32_TABLE[(r ^ data[i]) & 0xFFu];
    return ~r;
}
