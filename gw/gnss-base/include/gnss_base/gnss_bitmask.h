// Table-driven bit-mask primitives for satellite sets (64-bit, bit i = slot i),
// signal masks (32-bit), frequency masks (16-bit) and flag bytes, and the
// checked element access of a counted pointer array.
#pragma once

#include <cstdint>

// Single-bit and cleared-bit masks; the index must lie within the width
// (an index outside it gives 0 resp. all bits set).
uint8_t bit8(int i);
uint16_t bit16(int i);
uint32_t bit32(int i);
uint64_t bit64(int i);
uint8_t nbit8(int i);
uint16_t nbit16(int i);
uint32_t nbit32(int i);
uint64_t nbit64(int i);

// Position list of the set bits of a mask read byte by byte in memory order:
// out[0] = count, out[1..count] = 1-based bit positions ascending, then a 0
// byte. out must hold width + 2 bytes (66 for a 64-bit mask). Returns count.
int mask64_list(const uint64_t* mask, uint8_t* out);
int mask32_list(const uint32_t* mask, uint8_t* out);
int mask16_list(const uint16_t* mask, uint8_t* out);
int mask8_list(const uint8_t* mask, uint8_t* out);

// Number of set bits.
int mask64_count(const uint64_t* mask);
int mask32_count(const uint32_t* mask);

// Element index (1-based) of a counted pointer array (DynArr of pointers);
// null for a null array, index 0 or an index beyond the element count.
void* dynarr_get(void* const* arr, uint32_t index);
