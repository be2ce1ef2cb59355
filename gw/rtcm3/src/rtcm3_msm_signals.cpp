// MSM signal-ID tables of the seven systems with this system's frequency and
// signal indices, their lookups, the mask helpers, satellite-id offsets,
// content-mask types, lock-time indicator tables and the epoch conversion of
// a record from GPS time into its system's time scale.
#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_msm.h"

namespace {

// One listed row of the signal-ID tables: system, MSM signal id (1-based), observation code, epoch
// frequency and signal index (-1 where the row has no epoch signal), phase shift, band and text.
struct RowDef {
    int sys;
    int id;
    const char* code;
    int frq;
    int sig;
    double shift;
    int band;
    const char* desc;
};

// Listed rows of the RTCM signal-ID tables; every other row is reserved.
constexpr RowDef kRows[] = {
    // GPS
    {0, 1, "1?", 0, -1, 0, 1, "reserved for unknown signal"},
    {0, 2, "1C", 0, 0, 0, 1, "L1 C/A"},
    {0, 3, "1P", 0, 1, -0.25, 1, "L1 P"},
    {0, 4, "1W", 0, 2, -0.25, 1, "L1 Z-tracking or similar"},
    {0, 5, "1Y", 0, -1, 0, 1, "L1 reserved (Y)"},
    {0, 6, "1M", 0, -1, 0, 1, "L1 reserved (M)"},
    {0, 7, "2?", 1, -1, 0, 2, "L2 reserved for unknown signal"},
    {0, 8, "2C", 1, 0, 0.25, 2, "L2 C/A"},
    {0, 9, "2P", 1, 1, 0, 2, "L2 P"},
    {0, 10, "2W", 1, 2, 0, 2, "L2 Z-tracking or similar"},
    {0, 11, "2Y", 1, -1, 0, 2, "L2 reserved (Y)"},
    {0, 12, "2M", 1, -1, 0, 2, "L2 reserved (M)"},
    {0, 13, "", 1, -1, 0, 0, "L2 reserved"},
    {0, 14, "", 1, -1, 0, 0, "L2 reserved"},
    {0, 15, "2S", 1, 6, 0.25, 2, "L2 L2C(M)"},
    {0, 16, "2L", 1, 7, 0.25, 2, "L2 L2C(L)"},
    {0, 17, "2X", 1, 8, 0.25, 2, "L2 L2C(M+L)"},
    {0, 18, "", 1, -1, 0, 0, "L2 reserved"},
    {0, 19, "", 1, -1, 0, 0, "L2 reserved"},
    {0, 20, "", 1, -1, 0, 0, "L2 reserved"},
    {0, 21, "5?", 2, -1, 0, 5, "L5 reserved for unknown signal"},
    {0, 22, "5I", 2, 0, 0, 5, "L5 I"},
    {0, 23, "5Q", 2, 1, 0.25, 5, "L5 Q"},
    {0, 24, "5X", 2, 2, 0, 5, "L5 I+Q"},
    {0, 30, "1S", 0, 6, -0.25, 1, "L1 L1C-D"},
    {0, 31, "1L", 0, 7, -0.25, 1, "L1 L1C-P"},
    {0, 32, "1X", 0, 8, -0.25, 1, "L1 L1C-(D+P)"},
    // GLONASS
    {1, 1, "1?", 0, -1, 0, 1, "G1 reserved for unknown signal"},
    {1, 2, "1C", 0, 0, 0, 1, "G1 C/A"},
    {1, 3, "1P", 0, 1, -0.25, 1, "G1 P"},
    {1, 7, "2?", 1, -1, 0, 2, "G2 reserved for unknown signal"},
    {1, 8, "2C", 1, 0, 0.25, 2, "G2 C/A"},
    {1, 9, "2P", 1, 1, 0, 2, "G2 P"},
    // Galileo
    {2, 1, "1?", 0, -1, 0, 1, "E1 reserved for unknown signal"},
    {2, 2, "1C", 0, 2, 0, 1, "E1 C - no data"},
    {2, 3, "1A", 0, 0, 0, 1, "E1 A - PRS"},
    {2, 4, "1B", 0, 1, 0, 1, "E1 B - I/NAV OS/CS/SoL"},
    {2, 5, "1X", 0, 3, 0, 1, "E1 B+C"},
    {2, 6, "1Z", 0, 4, 0, 1, "E1 A+B+C"},
    {2, 7, "6?", 1, -1, 0, 6, "E6 reserved for unknown signal"},
    {2, 8, "6C", 1, 2, 0, 6, "E6 C - no data"},
    {2, 9, "6A", 1, 0, 0, 6, "E6 A - PRS"},
    {2, 10, "6B", 1, 1, 0, 6, "E6 B - C/NAV CS"},
    {2, 11, "6X", 1, 3, 0, 6, "E6 B+C"},
    {2, 12, "6Z", 1, 4, 0, 6, "E6 A+B+C"},
    {2, 13, "7?", 2, -1, 0, 7, "E5b reserved for unknown signal"},
    {2, 14, "7I", 2, 0, 0, 7, "E5b I - I/NAV OS/CS/SoL."},
    {2, 15, "7Q", 2, 1, 0.25, 7, "E5b Q - no data"},
    {2, 16, "7X", 2, 2, 0, 7, "E5b I+Q"},
    {2, 17, "8?", 3, -1, 0, 8, "E5a+b reserved for unknown signal"},
    {2, 18, "8I", 3, 0, 0, 8, "E5a+b I"},
    {2, 19, "8Q", 3, 1, 0.25, 8, "E5a+b Q"},
    {2, 20, "8X", 3, 2, 0, 8, "E5a+b I+Q"},
    {2, 21, "5?", 4, -1, 0, 5, "E5a reserved for unknown signal"},
    {2, 22, "5I", 4, 0, 0, 5, "E5a I - F/NAV OS"},
    {2, 23, "5Q", 4, 1, 0.25, 5, "E5a Q - no data"},
    {2, 24, "5X", 4, 2, 0, 5, "E5a I+Q"},
    // SBAS
    {3, 1, "1?", 0, -1, 0, 1, "L1 reserved for unknown signal"},
    {3, 2, "1C", 0, 0, 0, 1, "L1 C/A"},
    {3, 22, "5I", 1, 0, 0, 5, "L5 I"},
    {3, 23, "5Q", 1, 1, 0, 5, "L5 Q"},
    {3, 24, "5X", 1, 2, 0, 5, "L5 I+Q"},
    // QZSS
    {4, 1, "1?", 0, -1, 0, 1, "L1 reserved for unknown signal"},
    {4, 2, "1C", 0, 0, 0, 1, "L1 C/A"},
    {4, 6, "1Z", 0, 4, 0, 0, "L1 Reserved (SAIF)"},
    {4, 8, "6?", -1, -1, 0, 6, "LEX reserved for unknown signal"},
    {4, 9, "6S", 1, 0, 0, 6, "LEX S"},
    {4, 10, "6L", 1, 1, 0, 6, "LEX L"},
    {4, 11, "6X", 1, 2, 0, 6, "LEX S+L"},
    {4, 14, "2?", 2, 3, 0, 2, "L2 reserved for unknown signal"},
    {4, 15, "2S", 2, 0, 0, 2, "L2 L2C(M)"},
    {4, 16, "2L", 2, 1, 0, 2, "L2 L2C(L)"},
    {4, 17, "2X", 2, 2, 0, 2, "L2 L2C(M+L)"},
    {4, 21, "5?", 3, 3, 0, 5, "L5 reserved for unknown signal"},
    {4, 22, "5I", 3, 0, 0, 5, "L5 I"},
    {4, 23, "5Q", 3, 1, 0, 5, "L5 Q"},
    {4, 24, "5X", 3, 2, 0, 5, "L5 I+Q"},
    {4, 30, "1S", 0, 78, 0, 1, "L1C D"},
    {4, 31, "1L", 0, 79, 0, 1, "L1C P"},
    {4, 32, "1X", 0, 80, 0, 1, "L1C D+P"},
    // BeiDou
    {5, 2, "2I", 0, 0, 0, 2, "B1 I"},
    {5, 3, "2Q", 0, 1, 0, 2, "B1 Q"},
    {5, 4, "2X", 0, 2, 0, 2, "B1 I+Q"},
    {5, 8, "6I", 1, 0, 0, 6, "B3 I"},
    {5, 9, "6Q", 1, 1, 0, 6, "B3 Q"},
    {5, 10, "6X", 1, 2, 0, 6, "B3 I+Q"},
    {5, 14, "7I", 2, 0, 0, 7, "B2 I"},
    {5, 15, "7Q", 2, 1, 0, 7, "B2 Q"},
    {5, 16, "7X", 2, 2, 0, 7, "B2 I+Q"},
    {5, 22, "5D", 4, 0, 0, 5, "B2a D"},
    {5, 23, "5P", 4, 1, 0, 5, "B2a P"},
    {5, 24, "5X", 4, 2, 0, 5, "B2a D+P"},
    {5, 25, "7D", 2, 3, 0, 7, "B2b I"},
    {5, 30, "1D", 5, 0, 0, 1, "B1C D"},
    {5, 31, "1P", 5, 1, 0, 1, "B1C P"},
    {5, 32, "1X", 5, 2, 0, 1, "B1C D+P"},
    // NavIC
    {6, 8, "9A", 0, 0, 0, 1, "S-Band A"},
    {6, 22, "5A", 1, 0, 0, 1, "L5 A"},
};

struct Table {
    RTCM_MsmSignalRow r[GNSS_SYS_COUNT][RTCM_MSM_MAX_SIGS];
};

// Builds the whole table at compile time: every system gets RTCM_MSM_MAX_SIGS rows defaulting to
// reserved with indices -1 and band 0, then each listed row overwrites its slot at id - 1.
constexpr Table build_table() {
    Table t{};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        for (int i = 0; i < RTCM_MSM_MAX_SIGS; ++i) {
            RTCM_MsmSignalRow& row = t.r[s][i];
            row.SignalId = static_cast<int8_t>(i + 1);
            row.Band = 0;
            row.PhaseShift = 0;
            row.FreqIndex = -1;
            row.SigIndex = -1;
            row.Code[0] = row.Code[1] = row.Code[2] = 0;
            // GLONASS spells the rows before 25 in lower case.
            row.Description = (s == 1 && i < 24) ? "reserved" : "Reserved";
        }
    }
    for (const RowDef& d : kRows) {
        RTCM_MsmSignalRow& row = t.r[d.sys][d.id - 1];
        row.Band = static_cast<uint8_t>(d.band);
        row.PhaseShift = d.shift;
        row.FreqIndex = static_cast<int8_t>(d.frq);
        row.SigIndex = static_cast<int8_t>(d.sig);
        row.Code[0] = d.code[0];
        // The second character is read only when the first is set, so an empty code leaves both at
        // 0 and is not indexed past its end; Code[2] stays 0 as terminator.
        row.Code[1] = d.code[0] ? d.code[1] : 0;
        row.Description = d.desc;
    }
    return t;
}

constexpr Table kTable = build_table();

}  // namespace

// Read-only view of the built table, indexed by system and signal id - 1.
const RTCM_MsmSignalRow (&RTCM_MsmSignalTable)[GNSS_SYS_COUNT][RTCM_MSM_MAX_SIGS] = kTable.r;

namespace {

// Valid systems and ids 1 to RTCM_MSM_MAX_SIGS, the range every lookup below indexes with.
bool in_table(int sys, int signal_id) {
    return sys >= 0 && sys < GNSS_SYS_COUNT && signal_id >= 1 && signal_id <= RTCM_MSM_MAX_SIGS;
}

}  // namespace

// Band of the row; 0 for an id out of range or a reserved row.
int RTCM_MsmSignalBand(int sys, int signal_id) {
    if (!in_table(sys, signal_id)) return 0;
    return kTable.r[sys][signal_id - 1].Band;
}

// Returns 0 for an id out of range, 1 when both indices are set, -1 for a row without an epoch
// signal: GPS id 8 gives frequency 1, signal 0 and 1, while GPS id 7 gives frequency 1, signal -1
// and -1.
int RTCM_MsmSignalIndices(int sys, int signal_id, int* frq, int* sig) {
    if (!in_table(sys, signal_id)) return 0;
    const RTCM_MsmSignalRow& row = kTable.r[sys][signal_id - 1];
    if (frq) *frq = row.FreqIndex;
    if (sig) *sig = row.SigIndex;
    return (row.FreqIndex >= 0 && row.SigIndex >= 0) ? 1 : -1;
}

namespace {

// First id of each (system, frequency, signal) of the epoch tables.
struct IdIndex {
    int8_t id[GNSS_SYS_COUNT][GNSS_MAX_FRQ][GNSS_MAX_SIG];
};

// Rows are walked from the highest id down, so when two ids share one frequency and signal the
// lowest id is written last and kept; combinations without a row stay -1.
constexpr IdIndex build_id_index() {
    IdIndex x{};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_MAX_FRQ; ++f)
            for (int g = 0; g < GNSS_MAX_SIG; ++g) x.id[s][f][g] = -1;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int i = RTCM_MSM_MAX_SIGS - 1; i >= 0; --i) {
            const RTCM_MsmSignalRow& row = kTable.r[s][i];
            // Rows whose indices fall outside the index bounds are left out; RTCM_MsmSignalIdOf
            // finds them by scanning.
            if (row.FreqIndex >= 0 && row.FreqIndex < GNSS_MAX_FRQ && row.SigIndex >= 0 && row.SigIndex < GNSS_MAX_SIG)
                x.id[s][row.FreqIndex][row.SigIndex] = static_cast<int8_t>(i + 1);
        }
    return x;
}

constexpr IdIndex kIdIndex = build_id_index();

}  // namespace

// Returns 0 for a bad system, the id from the index for indices within its bounds (-1 when none),
// otherwise the first row whose indices match exactly, or -1.
int RTCM_MsmSignalIdOf(int sys, int frq, int sig) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return 0;
    if (frq >= 0 && frq < GNSS_MAX_FRQ && sig >= 0 && sig < GNSS_MAX_SIG) return kIdIndex.id[sys][frq][sig];
    // This scan also matches negative indices: GPS frequency 0 with signal -1 gives id 1, the
    // unknown-signal row.
    for (int i = 0; i < RTCM_MSM_MAX_SIGS; ++i) {
        const RTCM_MsmSignalRow& row = kTable.r[sys][i];
        if (row.FreqIndex == frq && row.SigIndex == sig) return i + 1;
    }
    return -1;
}

// Counts set bits from bit first upwards over count bits, cut at bit 31; first is taken modulo 32,
// so -1 means 31. Value 0xF0 with first 4 and count 8 gives 4.
int RTCM_CountBits32(uint32_t value, int first, int count) {
    if (count <= 0) return 0;
    first = ((first % 32) + 32) % 32;
    const int n = count > 32 - first ? 32 - first : count;
    const uint32_t mask = n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
    return __builtin_popcount((value >> first) & mask);
}

// The 64-bit form of the count above: first modulo 64, the span cut at bit 63.
int RTCM_CountBits64(uint64_t value, int first, int count) {
    if (count <= 0) return 0;
    first = ((first % 64) + 64) % 64;
    const int n = count > 64 - first ? 64 - first : count;
    const uint64_t mask = n >= 64 ? ~0ull : ((1ull << n) - 1ull);
    return __builtin_popcountll((value >> first) & mask);
}

// SBAS and QZSS count their satellite ids from their first number on.
int RTCM_MsmPrnToSatId(int sys, int prn) {
    // The first number of SBAS or QZSS becomes satellite id 1; other systems use the number
    // itself.
    if (sys == GNSS_SYS_SBAS || sys == GNSS_SYS_QZSS) return prn - GNSS_FIRST_PRN[sys] + 1;
    return prn;
}

int RTCM_MsmSatIdToPrn(int sys, int sat_id) {
    // Inverse of RTCM_MsmPrnToSatId.
    if (sys == GNSS_SYS_SBAS || sys == GNSS_SYS_QZSS) return sat_id + GNSS_FIRST_PRN[sys] - 1;
    return sat_id;
}

// Signal id 1 is the highest bit (bit 31); ids outside 1 to 32 give 0.
uint32_t RTCM_MsmSignalMaskBit(int signal_id) {
    if (signal_id < 1 || signal_id > 32) return 0;
    return 1u << (32 - signal_id);
}

// Satellite id 1 is bit 63; ids outside 1 to RTCM_MSM_MAX_SATS give 0, which callers use to reject
// a satellite.
uint64_t RTCM_MsmSatMaskBit(int sat_id) {
    if (sat_id < 1 || sat_id > RTCM_MSM_MAX_SATS) return 0;
    return 1ull << (64 - sat_id);
}

// MSM type 1 to 7 whose content mask equals the one given, or -1.
int RTCM_MsmContentToType(int content_mask) {
    for (int t = 0; t < 7; ++t)
        if (RTCM_MSM_CONTENT[t] == content_mask) return t + 1;
    return -1;
}

// Moves a GPS-time tag into the record system's own scale; a GLONASS tag of 604790 s with 18 leap
// seconds becomes 615572 s, then week + 1 and 10772 s. Tags already in another frame are left
// alone.
int RTCM_MsmGpsToSystemTime(RTCM_MSM* msm) {
    if (msm->TimeFrame != 0) return 0;
    if (msm->System == 1) {
        msm->EpochTime += 10800.0;
        msm->EpochTime -= TLWLeapSec_GetGpsUtc(msm->EpochWeek, msm->EpochTime);
    } else if (msm->System == 5) {
        msm->EpochTime -= 14.0;
    }
    if (msm->EpochTime < 0.0 || msm->EpochTime >= GNSS_WEEK_SECONDS) {
        const double n = std::floor(msm->EpochTime / GNSS_WEEK_SECONDS);
        msm->EpochWeek = static_cast<uint16_t>(msm->EpochWeek + static_cast<int>(n));
        msm->EpochTime -= n * GNSS_WEEK_SECONDS;
    }
    // TimeFrame now names the system, so a second call returns at once.
    msm->TimeFrame = msm->System;
    return 0;
}

// 4-bit indicator k with 2^(k+4) <= t < 2^(k+5): t = 100 gives 2; below 32 gives 0, from 524288 on
// 15.
int RTCM_MsmLockTimeIndicator4(uint32_t t) {
    if (t < 32) return 0;
    if (t >= 524288) return 15;
    int k = 1;
    while (t >= (1u << (k + 5))) ++k;
    return k;
}

// 10-bit indicator: t below 64 as is; otherwise 32n + 32 plus (t - 2^(n+5)) >> n, where 2^(n+5) <=
// t < 2^(n+6). t = 100 gives n = 1 and 64 + 18 = 82; from 2^26 on 704.
int RTCM_MsmLockTimeIndicator10(uint32_t t) {
    if (t < 64) return static_cast<int>(t);
    if (t >= 67108864u) return 704;
    int n = 1;
    while (t >= (1u << (n + 6))) ++n;
    return 32 * n + 32 + static_cast<int>((t - (1u << (n + 5))) >> n);
}

// Lower bound of indicator i, 2^(i+4): indicator 2 gives 64; 0 and out-of-range values give 0.
uint32_t RTCM_MsmLockTimeFrom4(int i) {
    if (i <= 0 || i > 15) return 0;
    return 16u << i;
}

// Lower bound of indicator i: 82 gives n = 1 and (82 - 32) << 1 = 100; out-of-range values give 0,
// 704 gives 2^26.
uint32_t RTCM_MsmLockTimeFrom10(int i) {
    if (i < 0 || i > 704) return 0;
    if (i < 64) return static_cast<uint32_t>(i);
    if (i == 704) return 67108864u;
    const int n = i / 32 - 1;  // 32n + 32 <= i < 32n + 64
    return static_cast<uint32_t>(i - 32 * n) << n;
}
