// Per-system satellite, frequency and signal counts used by the filter-ID
// index and the track-fix sets, and one-block tables indexed by them.
// System order G, R, E, S, J, C, I.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gnss_base/gnss_tables.h"

namespace kxgnss {

// The counts come from the GNSS tables; these names keep the filter code short.
constexpr int kSystems = GNSS_SYS_COUNT;
constexpr int kMaxFrq = GNSS_MAX_FRQ;
inline constexpr const int (&kSatCount)[GNSS_SYS_COUNT] = GNSS_SAT_COUNT;
inline constexpr const int (&kFirstPrn)[GNSS_SYS_COUNT] = GNSS_FIRST_PRN;
inline constexpr const int (&kFrqCount)[GNSS_SYS_COUNT] = GNSS_FRQ_COUNT;
inline constexpr const int (&kGroupCount)[GNSS_SYS_COUNT] = GNSS_SAT_TYPE_COUNT;
inline const int (&kSigCount)[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = GNSS_SIG_COUNT;
inline constexpr const char (&kLetters)[sizeof(GNSS_SYS_LETTER)] = GNSS_SYS_LETTER;

// Bit of the first signal of frequency f in the 32-bit signal mask.
inline int sigOffset(int g, int f) { return GNSS_SIG_OFFSET[g][f]; }

inline int sigBit(int g, int f, int s) { return sigOffset(g, f) + s; }

// Frequency and signal of a signal bit; false for a bit beyond the system's signals.
inline bool sigOfBit(int g, int bit, int* f, int* s)
{
    for (int k = 0; k < kFrqCount[g]; ++k) {
        const int o = sigOffset(g, k);
        if (bit >= o && bit < o + kSigCount[g][k]) {
            *f = k;
            *s = bit - o;
            return true;
        }
    }
    return false;
}

// Number of frequencies with at least one bit in the mask.
inline int frequenciesOf(int g, uint32_t mask)
{
    int n = 0;
    for (int k = 0; k < kFrqCount[g]; ++k) {
        const uint32_t m = ((kSigCount[g][k] >= 32 ? 0xFFFFFFFFu : ((1u << kSigCount[g][k]) - 1u)))
                           << sigOffset(g, k);
        if (mask & m) ++n;
    }
    return n;
}

inline bool validSat(int g, int slot) { return g >= 0 && g < kSystems && slot >= 0 && slot < kSatCount[g]; }

inline bool validSig(int g, int f, int s)
{
    return g >= 0 && g < kSystems && f >= 0 && f < kFrqCount[g] && s >= 0 && s < kSigCount[g][f];
}

// One zeroed block: `rows` row pointers followed by the rows. Freed with free().
template <typename T>
T** newRows(int rows, const int* lengths)
{
    size_t total = 0;
    for (int r = 0; r < rows; ++r) total += size_t(lengths[r]);
    const size_t head = (sizeof(T*) * size_t(rows) + alignof(T) - 1) / alignof(T) * alignof(T);
    char* block = static_cast<char*>(std::calloc(1, head + sizeof(T) * total));
    if (!block) return nullptr;
    T** rowp = reinterpret_cast<T**>(block);
    T* data = reinterpret_cast<T*>(block + head);
    for (int r = 0; r < rows; ++r) {
        rowp[r] = data;
        data += lengths[r];
    }
    return rowp;
}

// Rows of 64, 64, 36, 39, 10, 64, 14 elements indexed [system][slot].
template <typename T>
T** newSatTable()
{
    return newRows<T>(kSystems, kSatCount);
}

// Signal rows of one system indexed [frequency][signal].
template <typename T>
T** newSigRows(int g)
{
    return newRows<T>(kFrqCount[g], kSigCount[g]);
}

// Rows of 9, 6, 5, 2, 5, 13, 3 elements indexed [system][group].
template <typename T>
T** newGrpTable()
{
    return newRows<T>(kSystems, kGroupCount);
}

}  // namespace kxgnss
