// Signal-bit helpers of the filter-ID index and the track-fix sets over the
// GNSS tables, and one-block tables indexed by system. System order G, R, E,
// S, J, C, I.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"

namespace kxgnss {

// Bit of the first signal of frequency f in the 32-bit signal mask.
inline int sig_offset(int g, int f) { return GNSS_SIG_OFFSET[g][f]; }

inline int sig_bit(int g, int f, int s) { return sig_offset(g, f) + s; }

// Frequency and signal of a signal bit; false for a bit beyond the system's signals.
inline bool sig_of_bit(int g, int bit, int* f, int* s) {
    for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) {
        const int o = sig_offset(g, k);
        if (bit >= o && bit < o + GNSS_SIG_COUNT[g][k]) {
            *f = k;
            *s = bit - o;
            return true;
        }
    }
    return false;
}

// Signal-mask bits of each frequency of each system, made once from the
// tables (the track-fix marks ask for them several times per site and
// satellite).
struct FrequencyMasks {
    uint32_t bits[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {};
    uint32_t first[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {};  // bit of signal 0; 0 for a band without signals
    FrequencyMasks() {
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) {
                const int c = GNSS_SIG_COUNT[g][k];
                bits[g][k] = (c >= 32 ? 0xFFFFFFFFu : ((1u << c) - 1u)) << sig_offset(g, k);
                if (c > 0) first[g][k] = 1u << sig_bit(g, k, 0);
            }
    }
};

inline const FrequencyMasks& frequency_masks() {
    static const FrequencyMasks masks;
    return masks;
}

// Number of frequencies with at least one bit in the mask.
inline int frequencies_of(int g, uint32_t mask) {
    const uint32_t* bits = frequency_masks().bits[g];
    int n = 0;
    for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k)
        if (mask & bits[k]) ++n;
    return n;
}

inline bool valid_sat(int g, int slot) { return g >= 0 && g < GNSS_SYS_COUNT && slot >= 0 && slot < GNSS_SAT_COUNT[g]; }

inline bool valid_sig(int g, int f, int s) {
    return g >= 0 && g < GNSS_SYS_COUNT && f >= 0 && f < GNSS_FRQ_COUNT[g] && s >= 0 && s < GNSS_SIG_COUNT[g][f];
}

// Typed forms of the GNSS tables' one-block allocators: null when memory
// runs out (the allocators leave the pointer null then); freed with free().

// Rows of 64, 64, 36, 39, 10, 64, 14 elements indexed [system][slot].
template <typename T>
T** new_sat_table() {
    void* t = nullptr;
    GnssTabNewSatTable(&t, sizeof(T), nullptr);
    return static_cast<T**>(t);
}

// Row 0 of one element, row g + 1 of the satellite count of system g plus
// one, indexed by 1-based system and satellite number.
template <typename T>
T** new_sat_table1() {
    void* t = nullptr;
    GnssTabNewSatTable1(&t, sizeof(T), nullptr);
    return static_cast<T**>(t);
}

// Signal rows of one system indexed [frequency][signal].
template <typename T>
T** new_sig_rows(int g) {
    void* t = nullptr;
    GnssTabNewSysSigRows(&t, g, sizeof(T), nullptr);
    return static_cast<T**>(t);
}

// Rows of 9, 6, 5, 2, 5, 13, 3 elements indexed [system][group].
template <typename T>
T** new_grp_table() {
    void* t = nullptr;
    GnssTabNewGrpTable(&t, sizeof(T), nullptr);
    return static_cast<T**>(t);
}

}  // namespace kxgnss
