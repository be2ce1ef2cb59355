// CRC-24Q (RTCM 3 frames) and CRC-32 (IEEE 802.3 / zlib), byte-wise tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint32_t, 256> CRC24Q_TABLE;  // polynomial 0x864CFB, MSB first
extern const std::array<uint32_t, 256> CRC32_TABLE;   // reflected polynomial 0xEDB88320

// CRC-24Q of the bytes (24 bits; no reflection, no final XOR).
int crc24q(const uint8_t* data, size_t len);
// Writes the CRC-24Q of frame[0..n-1] after them, most significant byte
// first; the buffer must hold n + 3 bytes. Returns n + 3.
int crc24q_append(uint8_t* frame, int n);
// CRC-32 of the bytes; 0 for length 0.
uint32_t crc32_ieee(const uint8_t* data, size_t len);
