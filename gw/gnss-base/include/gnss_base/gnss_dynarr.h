// Header of the counted dynamic array DynArr: one heap block, a 16-byte
// header followed directly by the elements. The array is held as a pointer
// to its first element; the header lies in the 16 bytes before it.
#pragma once

#include <cstdint>

struct DynArrHeader {
    uint32_t capacity;  // elements allocated
    uint32_t count;     // elements in use
    uint16_t reserved0;
    uint16_t growth;  // growth step minus one
    uint16_t fixed;   // nonzero: never reallocated
    uint16_t reserved1;
};
static_assert(sizeof(DynArrHeader) == 16, "DynArr header is 16 bytes");

// Header of the array whose first element is at data (data must not be null).
inline const DynArrHeader* DynArrHdr(const void* data) {
    return reinterpret_cast<const DynArrHeader*>(static_cast<const char*>(data) - sizeof(DynArrHeader));
}
inline DynArrHeader* DynArrHdr(void* data) {
    return reinterpret_cast<DynArrHeader*>(static_cast<char*>(data) - sizeof(DynArrHeader));
}
