// Growth of the counted arrays of the filter library.
#pragma once

#include <cstdlib>
#include <cstring>

#include "ssr_filter/kx_states.h"

// Makes room for at least `need` elements: by the growth step, but never by
// less than half the capacity, so that long runs of appends stay linear.
// False (array unchanged) when the array is fixed or memory runs out.
template <typename T>
bool kxarr_reserve(KXDynArr<T>* a, uint64_t need)
{
    if (need <= a->capacity) return true;
    if (a->fixed || need > 0xFFFFFFFFull) return false;
    const uint64_t step = a->grow ? a->grow : 1;
    uint64_t cap = a->capacity + step;
    const uint64_t half = a->capacity + a->capacity / 2;
    if (cap < half) cap = half;
    if (cap < need) cap = need;
    if (cap > 0xFFFFFFFFull) cap = 0xFFFFFFFFull;
    void* p = std::realloc(a->data, sizeof(T) * cap);
    if (!p) return false;
    a->data = static_cast<T*>(p);
    a->capacity = uint32_t(cap);
    return true;
}

template <typename T>
void kxarr_free(KXDynArr<T>* a)
{
    std::free(a->data);
    a->data = nullptr;
    a->capacity = a->count = 0;
}

// Inserts `len` bytes at `at` (moving the tail); false without memory.
inline bool kxbytes_insert(KXDynArr<uint8_t>* a, uint32_t at, const void* bytes, uint32_t len)
{
    if (!kxarr_reserve(a, uint64_t(a->count) + len)) return false;
    std::memmove(a->data + at + len, a->data + at, a->count - at);
    std::memcpy(a->data + at, bytes, len);
    a->count += len;
    return true;
}

inline void kxbytes_cut(KXDynArr<uint8_t>* a, uint32_t at, uint32_t len)
{
    std::memmove(a->data + at, a->data + at + len, a->count - at - len);
    a->count -= len;
}
