// Per-system constants of the TESK codec and the TESK wire order of systems.
//
// Per-system tables follow the system index order G R E S J C I of the GNSS
// base tables; the TESK formats walk the systems in the wire order
// G R E J S C I instead (TESK_WIRE_SYS).
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"

// First slot of each system in a table of all satellites.
inline constexpr int TESK_SAT_BASE[GNSS_SYS_COUNT] = {
    0,
    GNSS_SAT_COUNT[0],
    GNSS_SAT_COUNT[0] + GNSS_SAT_COUNT[1],
    GNSS_SAT_COUNT[0] + GNSS_SAT_COUNT[1] + GNSS_SAT_COUNT[2],
    GNSS_SAT_COUNT[0] + GNSS_SAT_COUNT[1] + GNSS_SAT_COUNT[2] + GNSS_SAT_COUNT[3],
    GNSS_SAT_COUNT[0] + GNSS_SAT_COUNT[1] + GNSS_SAT_COUNT[2] + GNSS_SAT_COUNT[3] + GNSS_SAT_COUNT[4],
    GNSS_SAT_TOTAL - GNSS_SAT_COUNT[6],
};
static_assert(TESK_SAT_BASE[5] + GNSS_SAT_COUNT[5] == TESK_SAT_BASE[6]);

// TESK wire order G R E J S C I: position on the wire -> system index. QZSS
// and SBAS swap places against the system index order, so the table is its
// own inverse (system index -> wire position).
inline constexpr int TESK_WIRE_SYS[GNSS_SYS_COUNT] = {GNSS_SYS_GPS,  GNSS_SYS_GLO, GNSS_SYS_GAL,  GNSS_SYS_QZSS,
                                                      GNSS_SYS_SBAS, GNSS_SYS_BDS, GNSS_SYS_IRNSS};

inline bool tesk_sat_valid(int sys, int slot) {
    return sys >= 0 && sys < GNSS_SYS_COUNT && slot >= 0 && slot < GNSS_SAT_COUNT[sys];
}

// Signal bit of (frequency, signal within the frequency); -1 outside the tables.
inline int tesk_sig_bit(int sys, int frq, int sig) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT || frq < 0 || frq >= GNSS_FRQ_COUNT[sys] || sig < 0 ||
        sig >= GNSS_SIG_COUNT[sys][frq])
        return -1;
    return GNSS_SIG_OFFSET[sys][frq] + sig;
}
