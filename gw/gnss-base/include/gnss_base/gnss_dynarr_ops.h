// Operations of the counted dynamic array DynArr (layout in gnss_dynarr.h).
//
// An array is held as a pointer to its first element; a new array is a
// header alone. A full array grows by its growth field plus one elements; a
// reservation grows by the shortfall rounded up to whole steps (exactly to
// the need with growth field 0). A fixed array never grows. A failed growth
// leaves the array as it was. Records stored by number are 1-based (record
// k is element k-1).
//
// Results: 0, or DYNARR_NO_MEMORY (the observation library's no-memory code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gnss_base/gnss_dynarr.h"

constexpr int DYNARR_NO_MEMORY = 23001;

// New empty array (header alone) with the given growth field; an array
// already held at *arr is freed first. On failure *arr is null.
int DynArrNew(void** arr, uint16_t growth);
// New fixed array with room for capacity elements of elem_size bytes.
int DynArrNewFixed(void** arr, size_t elem_size, uint32_t capacity);
// Room for n more elements beyond the count.
int DynArrReserve(void** arr, size_t elem_size, uint32_t n);
// Appends one element (copied from elem, zeroed when elem is null).
int DynArrAppend(void** arr, size_t elem_size, const void* elem);
// Drops the last element (nothing for an empty array).
void DynArrDropLast(void* arr);
// Count 0; the block keeps its size.
void DynArrClear(void* arr);
// Frees the block and nulls *arr; null does nothing.
void DynArrFree(void** arr);

inline uint32_t DynArrCount(const void* arr) { return arr ? DynArrHdr(arr)->count : 0; }
inline uint32_t DynArrCapacity(const void* arr) { return arr ? DynArrHdr(arr)->capacity : 0; }

// Number of heap blocks allocated or reallocated by the operations above
// since the process started (for checks that a steady flow allocates
// nothing).
uint64_t DynArrAllocations();

// Typed forms for arrays held as T*.
template <typename T>
int DynArrNewT(T** arr, uint16_t growth) {
    void* p = *arr;
    const int rc = DynArrNew(&p, growth);
    *arr = static_cast<T*>(p);
    return rc;
}
template <typename T>
int DynArrReserveT(T** arr, uint32_t n) {
    if (*arr && uint64_t(DynArrHdr(*arr)->count) + n <= DynArrHdr(*arr)->capacity) return 0;
    void* p = *arr;
    const int rc = DynArrReserve(&p, sizeof(T), n);
    *arr = static_cast<T*>(p);
    return rc;
}
template <typename T>
int DynArrAppendT(T** arr, const T* elem) {
    if (*arr) {
        DynArrHeader* h = DynArrHdr(*arr);
        if (h->count < h->capacity) {
            T* dst = *arr + h->count;
            if (elem)
                std::memcpy(static_cast<void*>(dst), elem, sizeof(T));
            else
                std::memset(static_cast<void*>(dst), 0, sizeof(T));
            ++h->count;
            return 0;
        }
    }
    void* p = *arr;
    const int rc = DynArrAppend(&p, sizeof(T), elem);
    *arr = static_cast<T*>(p);
    return rc;
}
template <typename T>
void DynArrFreeT(T** arr) {
    void* p = *arr;
    DynArrFree(&p);
    *arr = nullptr;
}
