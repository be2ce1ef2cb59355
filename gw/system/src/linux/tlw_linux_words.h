// Little-endian words at byte offsets of a shared segment, read and written
// through memcpy: segments carry no alignment guarantee for their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tlw_words {

inline uint32_t get32(const uint8_t* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}
inline uint64_t get64(const uint8_t* p, size_t off) {
    uint64_t v;
    std::memcpy(&v, p + off, 8);
    return v;
}
inline void put32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
inline void put64(uint8_t* p, size_t off, uint64_t v) { std::memcpy(p + off, &v, 8); }

}  // namespace tlw_words
