/*
 * Manages growable arrays where the caller holds a pointer to the element data and a DynArrHeader
 * sits just before it in the same heap block; block_of and data_of convert between the two
 * addresses. DynArrNew or DynArrNewFixed must create the array first, and both free any array the
 * handle already held. DynArrReserve and DynArrAppend grow the block through resize, which refuses
 * fixed arrays. DynArrFree releases the whole block and nulls the handle. Each successful
 * allocation or reallocation adds one to a relaxed atomic counter, which DynArrAllocations reads.
 */
#include "gnss_base/gnss_dynarr_ops.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<uint64_t> g_allocations{0};

constexpr size_t kHdr = sizeof(DynArrHeader);

char* block_of(void* arr) { return static_cast<char*>(arr) - kHdr; }
void* data_of(void* block) { return static_cast<char*>(block) + kHdr; }

// Reallocates to new_cap elements; the array is unchanged on failure.
int resize(void** arr, size_t elem_size, uint64_t new_cap) {
    DynArrHeader* h = DynArrHdr(*arr);
    // The capacity is stored as uint32_t, so larger requests fail, and the byte count is checked
    // against size_t overflow before reallocating.
    if (h->fixed || new_cap > UINT32_MAX) return DYNARR_NO_MEMORY;
    if (elem_size && new_cap > (SIZE_MAX - kHdr) / elem_size) return DYNARR_NO_MEMORY;
    void* block = std::realloc(block_of(*arr), kHdr + static_cast<size_t>(new_cap) * elem_size);
    if (!block) return DYNARR_NO_MEMORY;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    *arr = data_of(block);
    DynArrHdr(*arr)->capacity = static_cast<uint32_t>(new_cap);
    return 0;
}

}  // namespace

int DynArrNew(void** arr, uint16_t growth) {
    if (!arr) return DYNARR_NO_MEMORY;
    DynArrFree(arr);
    // calloc zeroes the header, so a new growable array starts with count 0, capacity 0 and fixed
    // 0.
    void* block = std::calloc(1, kHdr);
    if (!block) return DYNARR_NO_MEMORY;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    static_cast<DynArrHeader*>(block)->growth = growth;
    *arr = data_of(block);
    return 0;
}

int DynArrNewFixed(void** arr, size_t elem_size, uint32_t capacity) {
    if (!arr) return DYNARR_NO_MEMORY;
    DynArrFree(arr);
    if (elem_size && capacity > (SIZE_MAX - kHdr) / elem_size) return DYNARR_NO_MEMORY;
    void* block = std::calloc(1, kHdr + capacity * elem_size);
    if (!block) return DYNARR_NO_MEMORY;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    auto* h = static_cast<DynArrHeader*>(block);
    h->capacity = capacity;
    h->fixed = 1;
    *arr = data_of(block);
    return 0;
}

int DynArrReserve(void** arr, size_t elem_size, uint32_t n) {
    if (!arr || !*arr) return DYNARR_NO_MEMORY;
    const DynArrHeader* h = DynArrHdr(*arr);
    // Summed in 64 bits so that count + n cannot wrap.
    const uint64_t want = uint64_t(h->count) + n;
    if (want <= h->capacity) return 0;
    const uint64_t need = want - h->capacity;
    uint64_t cap = want;
    if (h->growth > 0) {
        const uint64_t step = uint64_t(h->growth) + 1;
        // The capacity grows in whole steps of growth + 1. Example: capacity 10, count 10, n 5,
        // growth 3 gives need 5, step 4, two steps, capacity 18. With growth 0 it grows to exactly
        // the wanted size.
        cap = h->capacity + step * ((need + step - 1) / step);
    }
    return resize(arr, elem_size, cap);
}

int DynArrAppend(void** arr, size_t elem_size, const void* elem) {
    if (!arr || !*arr) return DYNARR_NO_MEMORY;
    const DynArrHeader* h = DynArrHdr(*arr);
    if (h->count == h->capacity) {
        // A full array grows by growth + 1 elements, so one slot is added when growth is 0.
        const int rc = resize(arr, elem_size, uint64_t(h->capacity) + h->growth + 1);
        if (rc) return rc;
    }
    // The header is read again because resize may have moved the block.
    DynArrHeader* w = DynArrHdr(*arr);
    char* dst = static_cast<char*>(*arr) + size_t(w->count) * elem_size;
    // A null elem appends a zero-filled element.
    if (elem)
        std::memcpy(dst, elem, elem_size);
    else
        std::memset(dst, 0, elem_size);
    ++w->count;
    return 0;
}

void DynArrDropLast(void* arr) {
    // Dropping and clearing change only count; the capacity and memory are kept.
    if (arr && DynArrHdr(arr)->count) --DynArrHdr(arr)->count;
}

void DynArrClear(void* arr) {
    if (arr) DynArrHdr(arr)->count = 0;
}

void DynArrFree(void** arr) {
    if (!arr || !*arr) return;
    std::free(block_of(*arr));
    *arr = nullptr;
}

uint64_t DynArrAllocations() { return g_allocations.load(std::memory_order_relaxed); }
