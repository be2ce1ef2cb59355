// Id bit sets of the TESK codec.
#include "tesk/tesk_idbits.h"

#include <cstdlib>
#include <cstring>

#include "tesk_bits/tesk_result.h"

namespace {

// Largest bit count and id; counts are stored in uint16_t fields.
constexpr int kMaxBits = 0xFFFF;

// Rebuilds the id list with the given base; null when it cannot be allocated.
const uint16_t* build_list(TESK_BITS* b, int base) {
    if (!b) return nullptr;
    // The buffer is sized on first use for the current nbits. tesk_bits_resize frees it, so the
    // next call reallocates it for the new size.
    if (!b->list) {
        b->list = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(b->nbits) + 2, sizeof(uint16_t)));
        if (!b->list) return nullptr;
        b->changed = 1;
    }
    int n = 0;
    for (int i = 0; i < b->nbits; ++i)
        if (b->words[i / 64] & (1ull << (i % 64))) b->list[1 + n++] = static_cast<uint16_t>(i + base);
    b->list[0] = static_cast<uint16_t>(n);
    b->list_base = static_cast<uint8_t>(base);
    b->changed = 0;
    return b->list;
}

void free_list(TESK_BITS* b) {
    if (b->list) {
        // The buffer is cleared over the nbits it was sized from; tesk_bits_resize calls this
        // before it changes nbits.
        std::memset(b->list, 0, (static_cast<size_t>(b->nbits) + 2) * sizeof(uint16_t));
        std::free(b->list);
        b->list = nullptr;
    }
}

}  // namespace

int tesk_bits_malloc(TESK_BITS** bits, int n) {
    if (!bits || n <= 0 || n > kMaxBits) return TESK_ERR_BITS;
    // Any set already at *bits is freed first, so the call replaces it.
    tesk_bits_free(bits);
    TESK_BITS* b = static_cast<TESK_BITS*>(std::calloc(1, sizeof(TESK_BITS)));
    if (!b) return TESK_ERR_NO_MEMORY;
    b->nbits = static_cast<uint16_t>(n);
    // One 64-bit word for each started 64 bits: n = 100 needs 2 words.
    b->nwords = static_cast<uint16_t>((n + 63) / 64);
    b->words = static_cast<uint64_t*>(std::calloc(b->nwords, sizeof(uint64_t)));
    if (!b->words) {
        std::free(b);
        return TESK_ERR_NO_MEMORY;
    }
    *bits = b;
    return 0;
}

int tesk_bits_free(TESK_BITS** bits) {
    if (!bits) return TESK_ERR_BITS;
    TESK_BITS* b = *bits;
    // Freeing a null set is not an error.
    if (!b) return 0;
    free_list(b);
    if (b->words) {
        std::memset(b->words, 0, b->nwords * sizeof(uint64_t));
        std::free(b->words);
    }
    std::free(b);
    *bits = nullptr;
    return 0;
}

int tesk_bits_resize(TESK_BITS* b, int n) {
    if (!b || n < 0 || n > kMaxBits) return TESK_ERR_BITS;
    if (n == b->nbits) return 0;
    const int nw = (n + 63) / 64;
    // Even n = 0 gets one word, so words is never null after a resize.
    uint64_t* words = static_cast<uint64_t*>(std::calloc(nw > 0 ? static_cast<size_t>(nw) : 1, sizeof(uint64_t)));
    if (!words) return TESK_ERR_NO_MEMORY;
    // Shrinking keeps the first nw words; growing keeps all the old words and leaves the new ones
    // zero.
    const int keep = nw < b->nwords ? nw : b->nwords;
    if (b->words) {
        std::memcpy(words, b->words, static_cast<size_t>(keep) * sizeof(uint64_t));
        std::memset(b->words, 0, b->nwords * sizeof(uint64_t));
        std::free(b->words);
    }
    // Bits above the new count in the last kept word are dropped.
    if (n % 64 && nw > 0) words[nw - 1] &= (1ull << (n % 64)) - 1;
    free_list(b);
    b->words = words;
    b->nwords = static_cast<uint16_t>(nw);
    b->nbits = static_cast<uint16_t>(n);
    return 0;
}

int tesk_bits_set(TESK_BITS* b, int i) {
    if (!b || !b->words) return TESK_ERR_BITS;
    if (i < 0 || i >= b->nbits) return TESK_ERR_VALUE_OUT_OF_BITS;
    b->words[i / 64] |= 1ull << (i % 64);
    b->changed = 1;
    return 0;
}

int tesk_bits_clear(TESK_BITS* b, int i) {
    if (!b || !b->words) return TESK_ERR_BITS;
    if (i < 0 || i >= b->nbits) return TESK_ERR_VALUE_OUT_OF_BITS;
    b->words[i / 64] &= ~(1ull << (i % 64));
    b->changed = 1;
    return 0;
}

bool tesk_bits_test(const TESK_BITS* b, int i) {
    // Out-of-range indices and a missing set both read as clear.
    return b && b->words && i >= 0 && i < b->nbits && (b->words[i / 64] >> (i % 64)) & 1;
}

int tesk_bits_zero(TESK_BITS* b) {
    if (!b) return -1;
    if (b->words) std::memset(b->words, 0, b->nwords * sizeof(uint64_t));
    return 0;
}

const uint16_t* tesk_bits_get_list0(TESK_BITS* b) {
    if (!b) return nullptr;
    // An empty set returns its existing list, possibly null, without building one.
    if (b->nbits == 0) return b->list;
    return build_list(b, 0);
}

const uint16_t* tesk_bits_get_list1(TESK_BITS* b) { return build_list(b, 1); }

// Ids are 1-based: id 5 sets bit 4. When grow is set, a set of fewer than 5 bits is first resized
// to exactly 5. The list is then rebuilt with base 1.
int tesk_bits_add_id(TESK_BITS* b, int id, int grow) {
    if (!b) return TESK_ERR_BITS;
    if (id <= 0 || id > kMaxBits) return TESK_ERR_ID;
    if (id > b->nbits) {
        if (!grow) return TESK_ERR_ID;
        const int rc = tesk_bits_resize(b, id);
        if (rc) return rc;
    }
    const int rc = tesk_bits_set(b, id - 1);
    if (rc) return rc;
    return build_list(b, 1) ? 0 : TESK_ERR_NO_MEMORY;
}
