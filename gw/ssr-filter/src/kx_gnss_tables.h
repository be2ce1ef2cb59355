// Signal-bit helpers of the filter-ID index and the track-fix sets over the
// GNSS tables, and one-block tables indexed by system. System order G, R, E,
// S, J, C, I.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gnss_base/gnss_tables.h"

namespace kxgnss {

// Bit of the first signal of frequency f in the 32-bit signal mask.
inline int sigOffset(int g, int f) { return GNSS_SIG_OFFSET[g][f]; }

inline int sigBit(int g, int f, int s) { return sigOffset(g, f) + s; }

// Frequency and signal of a signal bit; false for a bit beyond the system's signals.
inline bool sigOfBit(int g, int bit, int* f, int* s)
{
    for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) {
        const int o = sigOffset(g, k);
        if (bit >= o && bit < o + GNSS_SIG_COUNT[g][k]) {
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
    for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) {
        const int c = GNSS_SIG_COUNT[g][k];
        const uint32_t m = (c >= 32 ? 0xFFFFFFFFu : ((1u << c) - 1u)) << sigOffset(g, k);
        if (mask & m) ++n;
    }
    return n;
}

inline bool validSat(int g, int slot)
{
    return g >= 0 && g < GNSS_SYS_COUNT && slot >= 0 && slot < GNSS_SAT_COUNT[g];
}

inline bool validSig(int g, int f, int s)
{
    return g >= 0 && g < GNSS_SYS_COUNT && f >= 0 && f < GNSS_FRQ_COUNT[g] && s >= 0 &&
           s < GNSS_SIG_COUNT[g][f];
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
    return newRows<T>(GNSS_SYS_COUNT, GNSS_SAT_COUNT);
}

// Signal rows of one system indexed [frequency][signal].
template <typename T>
T** newSigRows(int g)
{
    return newRows<T>(GNSS_FRQ_COUNT[g], GNSS_SIG_COUNT[g]);
}

// Rows of 9, 6, 5, 2, 5, 13, 3 elements indexed [system][group].
template <typename T>
T** newGrpTable()
{
    return newRows<T>(GNSS_SYS_COUNT, GNSS_SAT_TYPE_COUNT);
}

}  // namespace kxgnss
