// Per-system constants of the TESK codec and the TESK wire order of systems.
//
// Per-system tables follow the system index order G R E S J C I. The values
// mirror the GNSS base tables (gnss_tables.h); they are kept here until the
// codec links gw_gnss_base, so the low codec targets stay free of it.
#pragma once

#include <cstdint>

constexpr int TESK_SYS_COUNT = 7;
constexpr int TESK_SAT_TOTAL = 291;
constexpr int TESK_MAX_SAT = 64;
constexpr int TESK_MAX_FRQ = 6;

inline constexpr int TESK_SAT_COUNT[TESK_SYS_COUNT] = {64, 64, 36, 39, 10, 64, 14};
inline constexpr int TESK_FIRST_PRN[TESK_SYS_COUNT] = {1, 1, 1, 120, 193, 1, 1};
// First slot of each system in a table of all 291 satellites.
inline constexpr int TESK_SAT_BASE[TESK_SYS_COUNT] = {0, 64, 128, 164, 203, 213, 277};
inline constexpr int TESK_FRQ_COUNT[TESK_SYS_COUNT] = {3, 5, 5, 2, 4, 6, 2};
inline constexpr int TESK_SIG_COUNT[TESK_SYS_COUNT][TESK_MAX_FRQ] = {
    {12, 13, 4}, {3, 3, 4, 4, 4}, {6, 6, 4, 4, 4}, {2, 4}, {5, 5, 4, 4}, {4, 4, 7, 4, 4, 6}, {5, 5}};
// Bit of a frequency's first signal in the 32-bit satellite signal mask.
inline constexpr int TESK_SIG_OFFSET[TESK_SYS_COUNT][TESK_MAX_FRQ] = {
    {0, 12, 25}, {0, 3, 6, 10, 14}, {0, 6, 12, 16, 20}, {0, 2}, {0, 5, 10, 14}, {0, 4, 8, 15, 19, 23}, {0, 5}};

// TESK wire order G R E J S C I: position on the wire -> system index. QZSS
// and SBAS swap places against the system index order, so the table is its
// own inverse (system index -> wire position).
inline constexpr int TESK_WIRE_SYS[TESK_SYS_COUNT] = {0, 1, 2, 4, 3, 5, 6};

inline bool tesk_sat_valid(int sys, int slot) {
    return sys >= 0 && sys < TESK_SYS_COUNT && slot >= 0 && slot < TESK_SAT_COUNT[sys];
}

// Signal bit of (frequency, signal within the frequency); -1 outside the tables.
inline int tesk_sig_bit(int sys, int frq, int sig) {
    if (sys < 0 || sys >= TESK_SYS_COUNT || frq < 0 || frq >= TESK_FRQ_COUNT[sys] || sig < 0 ||
        sig >= TESK_SIG_COUNT[sys][frq])
        return -1;
    return TESK_SIG_OFFSET[sys][frq] + sig;
}
