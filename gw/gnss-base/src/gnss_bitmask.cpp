// Bit masks by table lookup.
#include "gnss_base/gnss_bitmask.h"

#include <cstring>

#include "gnss_base/gnss_dynarr.h"

namespace {

// bit[i] has only bit i set; nbit[i] has every bit set except i.
template <class T, int N>
struct BitTabs {
    T bit[N]{};
    T nbit[N]{};
};

template <class T, int N>
constexpr BitTabs<T, N> make_bit_tabs() {
    BitTabs<T, N> t{};
    for (int i = 0; i < N; ++i) {
        // For types narrower than int, the shift is done in int and the cast brings it back to T's
        // width.
        t.bit[i] = static_cast<T>(T{1} << i);
        t.nbit[i] = static_cast<T>(~t.bit[i]);
    }
    return t;
}

constexpr auto kTab8 = make_bit_tabs<uint8_t, 8>();
constexpr auto kTab16 = make_bit_tabs<uint16_t, 16>();
constexpr auto kTab32 = make_bit_tabs<uint32_t, 32>();
constexpr auto kTab64 = make_bit_tabs<uint64_t, 64>();

// Group j, byte value b: count, then positions 8j + k + 1 of the set bits k.
struct PosTab {
    // Each entry holds the count at [0] and up to eight positions after it, so nine slots are
    // needed.
    uint8_t list[8][256][9]{};
};

constexpr PosTab make_pos_tab() {
    PosTab t{};
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            for (int k = 0; k < 8; ++k)
                if (b >> k & 1) t.list[j][b][++n] = static_cast<uint8_t>(8 * j + k + 1);
            t.list[j][b][0] = static_cast<uint8_t>(n);
        }
    return t;
}

constexpr PosTab kPos = make_pos_tab();

// Bytes are walked in memory order, so the positions count from the lowest-addressed byte; on a
// little-endian host that is the integer's bit order. out needs room for the count, up to 8 *
// nbytes positions and a trailing 0.
int list_bytes(const void* mask, int nbytes, uint8_t* out) {
    const auto* p = static_cast<const uint8_t*>(mask);
    int n = 0;
    for (int j = 0; j < nbytes; ++j) {
        const uint8_t* l = kPos.list[j][p[j]];
        std::memcpy(out + 1 + n, l + 1, l[0]);
        n += l[0];
    }
    out[0] = static_cast<uint8_t>(n);
    out[1 + n] = 0;
    return n;
}

int count_bytes(const void* mask, int nbytes) {
    const auto* p = static_cast<const uint8_t*>(mask);
    int n = 0;
    // A byte's set-bit count does not depend on its group, so group 0 serves every byte.
    for (int j = 0; j < nbytes; ++j) n += kPos.list[0][p[j]][0];
    return n;
}

template <class T, int N>
T Lookup(const T (&tab)[N], int i, T outside) {
    // An index outside [0, N) returns the fallback: 0 for the bit functions and all ones for the
    // nbit functions.
    return (i >= 0 && i < N) ? tab[i] : outside;
}

}  // namespace

uint8_t bit8(int i) { return Lookup(kTab8.bit, i, uint8_t{0}); }
uint16_t bit16(int i) { return Lookup(kTab16.bit, i, uint16_t{0}); }
uint32_t bit32(int i) { return Lookup(kTab32.bit, i, uint32_t{0}); }
uint64_t bit64(int i) { return Lookup(kTab64.bit, i, uint64_t{0}); }
uint8_t nbit8(int i) { return Lookup(kTab8.nbit, i, uint8_t{0xFF}); }
uint16_t nbit16(int i) { return Lookup(kTab16.nbit, i, uint16_t{0xFFFF}); }
uint32_t nbit32(int i) { return Lookup(kTab32.nbit, i, ~uint32_t{0}); }
uint64_t nbit64(int i) { return Lookup(kTab64.nbit, i, ~uint64_t{0}); }

int mask64_list(const uint64_t* mask, uint8_t* out) { return list_bytes(mask, 8, out); }
int mask32_list(const uint32_t* mask, uint8_t* out) { return list_bytes(mask, 4, out); }
int mask16_list(const uint16_t* mask, uint8_t* out) { return list_bytes(mask, 2, out); }
int mask8_list(const uint8_t* mask, uint8_t* out) { return list_bytes(mask, 1, out); }

int mask64_count(const uint64_t* mask) { return count_bytes(mask, 8); }
int mask32_count(const uint32_t* mask) { return count_bytes(mask, 4); }

void* dynarr_get(void* const* arr, uint32_t index) {
    // The index is 1-based: 0 or anything above the header's count gives null.
    if (!arr || index == 0 || index > DynArrHdr(arr)->count) return nullptr;
    return arr[index - 1];
}
