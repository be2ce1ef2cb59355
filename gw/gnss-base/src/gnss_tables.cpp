// Constant per-system tables and the one-block table allocators.
#include "gnss_base/gnss_tables.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Carrier literals are written in MHz and stored in Hz.
constexpr double MHZ = 1e6;

// clang-format off
constexpr double kFrqHz[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {1575.42 * MHZ, 1227.60 * MHZ, 1176.45 * MHZ},
    {1602.0 * MHZ, 1246.0 * MHZ, 1202.025 * MHZ, 1600.995 * MHZ, 1248.06 * MHZ},
    {1575.42 * MHZ, 1278.75 * MHZ, 1207.14 * MHZ, 1191.795 * MHZ, 1176.45 * MHZ},
    {1575.42 * MHZ, 1176.45 * MHZ},
    {1575.42 * MHZ, 1278.75 * MHZ, 1227.60 * MHZ, 1176.45 * MHZ},
    {1561.098 * MHZ, 1268.52 * MHZ, 1207.14 * MHZ, 1191.795 * MHZ, 1176.45 * MHZ, 1575.42 * MHZ},
    {2492.028 * MHZ, 1176.45 * MHZ},
};
// clang-format on

struct FrqDerived {
    // Entries past a system's frequency count stay zero, because make_frq_derived fills only f
    // below GNSS_FRQ_COUNT[s] and so never divides by a zero-padded carrier.
    double wavelength[GNSS_SYS_COUNT][GNSS_MAX_FRQ]{};
    double iono[GNSS_SYS_COUNT][GNSS_MAX_FRQ]{};
};

// Runs at compile time: wavelength is GNSS_SPEED_OF_LIGHT over the carrier, the iono factor
// GNSS_IONO_K over the carrier squared.
constexpr FrqDerived make_frq_derived() {
    FrqDerived d{};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
            d.wavelength[s][f] = GNSS_SPEED_OF_LIGHT / kFrqHz[s][f];
            d.iono[s][f] = GNSS_IONO_K / (kFrqHz[s][f] * kFrqHz[s][f]);
        }
    return d;
}
constexpr FrqDerived kFrqDerived = make_frq_derived();

// Per-channel values for the two frequency-division bands, indexed by band and by channel minus
// GLO_CHN_MIN.
struct GloChn {
    double iono[2][GLO_CHN_COUNT]{};
    double hz[2][GLO_CHN_COUNT]{};
    double wavelength[2][GLO_CHN_COUNT]{};
};

constexpr GloChn make_glo_chn() {
    GloChn g{};
    constexpr double base[2] = {1602.0 * MHZ, 1246.0 * MHZ};
    constexpr double step[2] = {562.5e3, 437.5e3};
    for (int b = 0; b < 2; ++b)
        for (int k = 0; k < GLO_CHN_COUNT; ++k) {
            // Channel number is k + GLO_CHN_MIN; channel 1 gives 1602 MHz + 562.5 kHz = 1602.5625
            // MHz on band 0 and 1246 MHz + 437.5 kHz = 1246.4375 MHz on band 1.
            const double f = base[b] + (k + GLO_CHN_MIN) * step[b];
            g.hz[b][k] = f;
            g.wavelength[b][k] = GNSS_SPEED_OF_LIGHT / f;
            g.iono[b][k] = GNSS_IONO_K / (f * f);
        }
    return g;
}
constexpr GloChn kGloChn = make_glo_chn();

}  // namespace

// clang-format off
const char GNSS_FRQ_NAME[GNSS_SYS_COUNT][GNSS_MAX_FRQ][3] = {
    {"L1", "L2", "L5"},
    {"L1", "L2", "L3", "L4", "L6"},
    {"E1", "E6", "5B", "E5", "5A"},
    {"L1", "L5"},
    {"L1", "L6", "L2", "L5"},
    {"B1", "B3", "B2", "AB", "2A", "L1"},
    {" S", "L5"},
};
// clang-format on

const char GNSS_FRQ_RNX_CHAR[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {'1', '2', '5'}, {'1', '2', '3', '4', '6'}, {'1', '6', '7', '8', '5'},
    {'1', '5'},      {'1', '6', '2', '5'},      {'2', '6', '7', '8', '5', '1'},
    {'9', '5'},
};

// Numeric form of GNSS_FRQ_RNX_CHAR, in the same order.
const int GNSS_FRQ_RNX_NUM[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {1, 2, 5}, {1, 2, 3, 4, 6}, {1, 6, 7, 8, 5}, {1, 5}, {1, 6, 2, 5}, {2, 6, 7, 8, 5, 1}, {9, 5},
};

// clang-format off
const double GNSS_FRQ_HZ[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {kFrqHz[0][0], kFrqHz[0][1], kFrqHz[0][2]},
    {kFrqHz[1][0], kFrqHz[1][1], kFrqHz[1][2], kFrqHz[1][3], kFrqHz[1][4]},
    {kFrqHz[2][0], kFrqHz[2][1], kFrqHz[2][2], kFrqHz[2][3], kFrqHz[2][4]},
    {kFrqHz[3][0], kFrqHz[3][1]},
    {kFrqHz[4][0], kFrqHz[4][1], kFrqHz[4][2], kFrqHz[4][3]},
    {kFrqHz[5][0], kFrqHz[5][1], kFrqHz[5][2], kFrqHz[5][3], kFrqHz[5][4], kFrqHz[5][5]},
    {kFrqHz[6][0], kFrqHz[6][1]},
};
// clang-format on

const int GNSS_FRQ_RANK[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {0, 1, 2}, {0, 3, 4, 1, 2}, {0, 1, 2, 3, 4}, {0, 1}, {0, 1, 2, 3}, {1, 2, 3, 4, 5, 0}, {0, 1},
};

// Signals per frequency; each row of GNSS_SIG_CODE has exactly this many entries.
const int GNSS_SIG_COUNT[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {12, 13, 4}, {3, 3, 4, 4, 4}, {6, 6, 4, 4, 4}, {2, 4}, {5, 5, 4, 4}, {4, 4, 7, 4, 4, 6}, {5, 5},
};

// Running sums of GNSS_SIG_COUNT giving each frequency's first bit in a per-system signal mask:
// counts 12, 13, 4 give offsets 0, 12, 25, and no system's total exceeds 29, so all fit a 32-bit
// mask.
const int GNSS_SIG_OFFSET[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {0, 12, 25}, {0, 3, 6, 10, 14}, {0, 6, 12, 16, 20}, {0, 2}, {0, 5, 10, 14}, {0, 4, 8, 15, 19, 23}, {0, 5},
};

const int GNSS_DEF_SIG[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {0, 2, 1}, {0, 0, 1, 0, 0}, {2, 2, 1, 1, 1}, {0, 1}, {0, 0, 1, 1}, {0, 0, 4, 0, 0, 0}, {2, 2},
};

// clang-format off
const double GNSS_FRQ_WAVELENGTH[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
#define W(s) {kFrqDerived.wavelength[s][0], kFrqDerived.wavelength[s][1], kFrqDerived.wavelength[s][2], \
              kFrqDerived.wavelength[s][3], kFrqDerived.wavelength[s][4], kFrqDerived.wavelength[s][5]}
    W(0), W(1), W(2), W(3), W(4), W(5), W(6),
#undef W
};
// clang-format on

// clang-format off
const double GNSS_FRQ_IONO[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
#define I(s) {kFrqDerived.iono[s][0], kFrqDerived.iono[s][1], kFrqDerived.iono[s][2], \
              kFrqDerived.iono[s][3], kFrqDerived.iono[s][4], kFrqDerived.iono[s][5]}
    I(0), I(1), I(2), I(3), I(4), I(5), I(6),
#undef I
};
// clang-format on

// clang-format off
const char GNSS_SIG_CODE[GNSS_SYS_COUNT][GNSS_MAX_FRQ][GNSS_MAX_SIG][3] = {
    {
        {"1C", "1P", "1W", "1Y", "1M", "1N", "1S", "1L", "1X", "1 ", "1 ", "1 "},
        {"2C", "2P", "2W", "2Y", "2M", "2N", "2S", "2L", "2X", "2D", "2 ", "2 ", "2 "},
        {"5I", "5Q", "5X", "5 "},
    },
    {
        {"1C", "1P", "1 "},
        {"2C", "2P", "2 "},
        {"3I", "3Q", "3X", "3 "},
        {"4A", "4B", "4X", "4 "},
        {"6A", "6B", "6X", "6 "},
    },
    {
        {"1A", "1B", "1C", "1X", "1Z", "1 "},
        {"6A", "6B", "6C", "6X", "6Z", "6 "},
        {"7I", "7Q", "7X", "7 "},
        {"8I", "8Q", "8X", "8 "},
        {"5I", "5Q", "5X", "5 "},
    },
    {
        {"1C", "1 "},
        {"5I", "5Q", "5X", "5 "},
    },
    {
        {"1C", "1S", "1L", "1X", "1Z"},
        {"6S", "6L", "6X", "6E", "6Z"},
        {"2S", "2L", "2X", "2 "},
        {"5I", "5Q", "5X", "5 "},
    },
    {
        {"2I", "2Q", "2X", "2 "},
        {"6I", "6Q", "6X", "6 "},
        {"7I", "7Q", "7X", "7D", "7P", "7Z", "7 "},
        {"8D", "8P", "8X", "8 "},
        {"5D", "5P", "5X", "5 "},
        {"1D", "1P", "1X", "1A", "1N", "1 "},
    },
    {
        {"9A", "9B", "9C", "9X", "9 "},
        {"5A", "5B", "5C", "5X", "5 "},
    },
};
// clang-format on

// clang-format off
const char* const GNSS_SAT_TYPE_NAME[GNSS_SYS_COUNT][GNSS_MAX_SAT_TYPE] = {
    {"GPS-UNK", "GPS-I", "GPS-II", "GPS-IIA", "GPS-IIR-A", "GPS-IIR-B", "GPS-IIR-M", "GPS-IIF",
     "GPS-IIIA"},
    {"GLO-UNK", "GLO-M", "GLO", "GLO-K1A", "GLO-K1B", "GLO-M+"},
    {"GAL-UNK", "GAL-0A", "GAL-0B", "GAL-1", "GAL-2"},
    {"SBAS-UNK", "SBAS"},
    {"QZS-UNK", "QZS-1", "QZS-2I", "QZS-2G", "QZS-2A"},
    {"BDS-UNK", "BDS-2M", "BDS-2G", "BDS-2I", "BDS-3SI-SECM", "BDS-3SM-CAST", "BDS-3SI-CAST",
     "BDS-3SM-SECM", "BDS-3M-CAST", "BDS-3M-SECM-A", "BDS-3G", "BDS-3I", "BDS-3M-SECM-B"},
    {"IRS-UNK", "IRS-I", "IRS-G"},
};
// clang-format on

// clang-format off
const char* const GNSS_SAT_BLOCK_NAME[GNSS_SYS_COUNT][GNSS_MAX_SAT_TYPE] = {
    {"BLOCK UNK", "BLOCK I", "BLOCK II", "BLOCK IIA", "BLOCK IIR-A", "BLOCK IIR-B", "BLOCK IIR-M",
     "BLOCK IIF", "BLOCK III"},
    {"GLONASS-UNK", "GLONASS-M", "GLONASS", "GLONASS-K1", "GLONASS-K1B", "GLONASS-M"},
    {"GALILEO-UNK", "GALILEO-0A", "GALILEO-0B", "GALILEO-1", "GALILEO-2"},
    {"SBAS Unknown", "Unknown"},
    {"QZSS-UNK", "QZSS", "QZSS-2I", "QZSS-2G", "QZSS-2A"},
    {"BEIDOU-UNK", "BEIDOU-2M", "BEIDOU-2G", "BEIDOU-2I", "BEIDOU-3I", "BEIDOU-3M", "BEIDOU-3I",
     "BEIDOU-3M", "BEIDOU-3M", "BEIDOU-3M", "BEIDOU-3G", "BEIDOU-3I", "BEIDOU-3M"},
    {"IRNSS-UNK", "IRNSS1-IGSO", "IRNSS1-GEO"},
};
// clang-format on

// clang-format off
const double GLO_CHN_IONO[2][GLO_CHN_COUNT] = {
#define R(t, b) {t[b][0], t[b][1], t[b][2], t[b][3], t[b][4], t[b][5], t[b][6], t[b][7], t[b][8], \
                 t[b][9], t[b][10], t[b][11], t[b][12], t[b][13], t[b][14], t[b][15], t[b][16],  \
                 t[b][17], t[b][18], t[b][19]}
    R(kGloChn.iono, 0), R(kGloChn.iono, 1)};
// Filled through the R macro, which spells out twenty channel entries per band from kGloChn.
const double GLO_CHN_HZ[2][GLO_CHN_COUNT] = {R(kGloChn.hz, 0), R(kGloChn.hz, 1)};
const double GLO_CHN_WAVELENGTH[2][GLO_CHN_COUNT] = {R(kGloChn.wavelength, 0),
                                                     R(kGloChn.wavelength, 1)};
#undef R

namespace {

// Per-frequency value, or the channel's entry for a GLONASS FDMA band.
double carrier_value(int sys, int frq, int chn, const double (&per_frq)[GNSS_SYS_COUNT][GNSS_MAX_FRQ],
                    const double (&per_chn)[2][GLO_CHN_COUNT]) {
    // Unknown system or frequency yields 0.0 rather than an error code, so callers must treat 0 as
    // invalid.
    if (sys < 0 || sys >= GNSS_SYS_COUNT || frq < 0 || frq >= GNSS_FRQ_COUNT[sys]) return 0.0;
    // GLONASS frequencies flagged in GLO_FRQ_FDMA take the channel-specific value, with the
    // frequency number used directly as the per-channel row.
    if (sys == GNSS_SYS_GLO && GLO_FRQ_FDMA[frq]) {
        // A channel outside the range also yields 0.0; chn equal to GLO_CHN_MIN reads column 0.
        if (chn < GLO_CHN_MIN || chn > GLO_CHN_MAX) return 0.0;
        return per_chn[frq][chn - GLO_CHN_MIN];
    }
    return per_frq[sys][frq];
}

// Signals of one system over all its frequencies, e.g. 12 + 13 + 4 = 29 for system 0.
int sum_signals(int sys) {
    int n = 0;
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) n += GNSS_SIG_COUNT[sys][f];
    return n;
}

bool valid_sys(int sys) { return sys >= 0 && sys < GNSS_SYS_COUNT; }

void* alloc_block(uint32_t size, TLWHeapHandle heap) {
    // The system layer's heap hooks serve every heap handle from the process
    // heap, so a block from either source is released by GnssTabFree.
    return heap ? TLWSysHeapCalloc(heap, size) : std::calloc(1, size);
}

// Fixed heads of the one-block tables: the row pointers the caller indexes,
// with the rows back to back right after the head (only the element size
// varies, so the rows are not part of the record).
struct SysRowsHead {  // table[system][index]
    void* rows[GNSS_SYS_COUNT];
};
// clang-format on
struct SatTable1Head {  // table[0][0], table[system + 1][satellite number]
    void* rows[1 + GNSS_SYS_COUNT];
};
struct SigTableHead {           // table[system][frequency][signal]
    void* sys[GNSS_SYS_COUNT];  // each system's first entry of frq
    void* frq[GNSS_FRQ_TOTAL];  // the signal rows, systems in order
};
// These pin each head to a plain pointer array, so the size formulas can add sizeof of the head
// and the rows start right after it.
static_assert(sizeof(SysRowsHead) == GNSS_SYS_COUNT * sizeof(void*));
static_assert(sizeof(SatTable1Head) == (1 + GNSS_SYS_COUNT) * sizeof(void*));
static_assert(offsetof(SigTableHead, frq) == GNSS_SYS_COUNT * sizeof(void*));
static_assert(sizeof(SigTableHead) == (GNSS_SYS_COUNT + GNSS_FRQ_TOTAL) * sizeof(void*));

// Compile-time sum used by the total checks below.
constexpr int sum_over(const int (&n)[GNSS_SYS_COUNT]) {
    int sum = 0;
    for (int v : n) sum += v;
    return sum;
}
// The heads and the block sizes rely on the totals matching the counts.
static_assert(sum_over(GNSS_SAT_COUNT) == GNSS_SAT_TOTAL);
static_assert(sum_over(GNSS_FRQ_COUNT) == GNSS_FRQ_TOTAL);
static_assert(sum_over(GNSS_SAT_TYPE_COUNT) == GNSS_TYPE_TOTAL);

// Where the rows of a table begin: right after its head.
template <class Head>
char* rows_after(Head* head) {
    // head + 1 is one whole head past its start, where the first row begins.
    return reinterpret_cast<char*>(head + 1);
}

// Fills count row pointers at ptrs[0..count-1] pointing into data, one row of
// lens[i] elements each; returns the address after the last row.
char* link_rows(void** ptrs, int count, char* data, const int* lens, uint32_t elem_size) {
    // Example: lens 3 and 5 with elem_size 8 put rows at data and data + 24 and return data + 64.
    for (int i = 0; i < count; ++i) {
        ptrs[i] = data;
        data += static_cast<size_t>(lens[i]) * elem_size;
    }
    return data;
}

// On success stores the block and its size; on failure *out keeps the nullptr each caller wrote
// before allocating.
int Finish(void** out, void* block, uint32_t size, uint32_t* size_out) {
    if (!block) return GNSS_TAB_NO_MEMORY;
    *out = block;
    if (size_out) *size_out = size;
    return 0;
}

}  // namespace

// Carrier frequency in Hz, 0.0 for unknown input.
double GnssCarrierHz(int sys, int frq, int glo_chn) {
    return carrier_value(sys, frq, glo_chn, GNSS_FRQ_HZ, GLO_CHN_HZ);
}
// Inverse of the signal-bit mapping: GPS bit 15 lies in frequency 1's range 12 to 24, giving frq 1
// and sig 3; bits past the system's last signal return false and leave both outputs unwritten.
bool GnssSigOfBit(int sys, int bit, int* frq, int* sig) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return false;
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) {
        const int first = GNSS_SIG_OFFSET[sys][f];
        if (bit >= first && bit < first + GNSS_SIG_COUNT[sys][f]) {
            *frq = f;
            *sig = bit - first;
            return true;
        }
    }
    return false;
}

// Metres per carrier cycle, 0.0 for unknown input.
double GnssWavelength(int sys, int frq, int glo_chn) {
    return carrier_value(sys, frq, glo_chn, GNSS_FRQ_WAVELENGTH, GLO_CHN_WAVELENGTH);
}
// GNSS_IONO_K over the squared carrier, 0.0 for unknown input.
double GnssIonoFactor(int sys, int frq, int glo_chn) {
    return carrier_value(sys, frq, glo_chn, GNSS_FRQ_IONO, GLO_CHN_IONO);
}

// Head of one row pointer per system, then GNSS_SAT_TOTAL elements back to back.
uint32_t GnssTabSatTableSize(uint32_t e) { return sizeof(SysRowsHead) + GNSS_SAT_TOTAL * e; }
// Row 0 holds a single element and each system row one more than its satellite count, hence 1 +
// GNSS_SAT_TOTAL + GNSS_SYS_COUNT elements.
uint32_t GnssTabSatTable1Size(uint32_t e) { return sizeof(SatTable1Head) + (1 + GNSS_SAT_TOTAL + GNSS_SYS_COUNT) * e; }
uint32_t GnssTabFrqTableSize(uint32_t e) { return sizeof(SysRowsHead) + GNSS_FRQ_TOTAL * e; }
// Head of per-system and per-frequency pointers, then GNSS_SIG_TOTAL elements.
uint32_t GnssTabSigTableSize(uint32_t e) { return sizeof(SigTableHead) + GNSS_SIG_TOTAL * e; }
// No head struct: one row pointer per frequency of the system, then all its signals; an invalid
// system gives 0.
uint32_t GnssTabSysSigRowsSize(int sys, uint32_t e) {
    if (!valid_sys(sys)) return 0;
    return GNSS_FRQ_COUNT[sys] * sizeof(void*) + sum_signals(sys) * e;
}
// A single row of one element per frequency with no pointers; 0 for an invalid system.
uint32_t GnssTabFrqRowSize(int sys, uint32_t e) { return valid_sys(sys) ? GNSS_FRQ_COUNT[sys] * e : 0; }
uint32_t GnssTabGrpTableSize(uint32_t e) { return sizeof(SysRowsHead) + GNSS_TYPE_TOTAL * e; }

namespace {
// Table of one row pointer per system and rows of lens[s] elements.
int new_sys_rows(void** out, const int* lens, uint32_t size, uint32_t e, uint32_t* size_out, TLWHeapHandle heap) {
    if (!out) return GNSS_TAB_NO_MEMORY;
    *out = nullptr;
    auto* head = static_cast<SysRowsHead*>(alloc_block(size, heap));
    if (head) link_rows(head->rows, GNSS_SYS_COUNT, rows_after(head), lens, e);
    return Finish(out, head, size, size_out);
}
}  // namespace

// Same as the Ex form with heap 0, which takes the block from calloc.
int GnssTabNewSatTable(void** table, uint32_t e, uint32_t* size_out) {
    return GnssTabNewSatTableEx(table, e, size_out, 0);
}

int GnssTabNewSatTableEx(void** table, uint32_t e, uint32_t* size_out, TLWHeapHandle heap) {
    return new_sys_rows(table, GNSS_SAT_COUNT, GnssTabSatTableSize(e), e, size_out, heap);
}

int GnssTabNewSatTable1(void** table, uint32_t e, uint32_t* size_out) {
    if (!table) return GNSS_TAB_NO_MEMORY;
    *table = nullptr;
    const uint32_t size = GnssTabSatTable1Size(e);
    auto* head = static_cast<SatTable1Head*>(alloc_block(size, 0));
    if (head) {
        // lens[0] = 1 makes row 0 a single element; the other zero-initialized entries are
        // overwritten just below.
        int lens[1 + GNSS_SYS_COUNT] = {1};
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) lens[s + 1] = GNSS_SAT_COUNT[s] + 1;
        link_rows(head->rows, 1 + GNSS_SYS_COUNT, rows_after(head), lens, e);
    }
    return Finish(table, head, size, size_out);
}

int GnssTabNewFrqTable(void** table, uint32_t e, uint32_t* size_out) {
    return new_sys_rows(table, GNSS_FRQ_COUNT, GnssTabFrqTableSize(e), e, size_out, 0);
}

int GnssTabNewGrpTable(void** table, uint32_t e, uint32_t* size_out) {
    return new_sys_rows(table, GNSS_SAT_TYPE_COUNT, GnssTabGrpTableSize(e), e, size_out, 0);
}

// table[s] points at system s's stretch of head->frq, and each of those pointers points at one
// frequency's signal row.
int GnssTabNewSigTable(void** table, uint32_t e, uint32_t* size_out) {
    if (!table) return GNSS_TAB_NO_MEMORY;
    *table = nullptr;
    const uint32_t size = GnssTabSigTableSize(e);
    auto* head = static_cast<SigTableHead*>(alloc_block(size, 0));
    if (head) {
        void** frq_ptrs = head->frq;
        char* data = rows_after(head);
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
            // Example: system 0 has three frequencies, so head->sys[1] points at head->frq[3].
            head->sys[s] = frq_ptrs;
            data = link_rows(frq_ptrs, GNSS_FRQ_COUNT[s], data, GNSS_SIG_COUNT[s], e);
            frq_ptrs += GNSS_FRQ_COUNT[s];
        }
    }
    return Finish(table, head, size, size_out);
}

// Same as the Ex form with heap 0.
int GnssTabNewSysSigRows(void** rows, int sys, uint32_t e, uint32_t* size_out) {
    return GnssTabNewSysSigRowsEx(rows, sys, e, size_out, 0);
}

int GnssTabNewSysSigRowsEx(void** rows, int sys, uint32_t e, uint32_t* size_out, TLWHeapHandle heap) {
    if (!rows) return GNSS_TAB_NO_MEMORY;
    *rows = nullptr;
    if (!valid_sys(sys)) return GNSS_TAB_NO_MEMORY;
    const uint32_t size = GnssTabSysSigRowsSize(sys, e);
    void** block = static_cast<void**>(alloc_block(size, heap));
    // The pointer array sits at the block start, one per frequency, with the signal rows right
    // after it.
    if (block)
        link_rows(block, GNSS_FRQ_COUNT[sys], reinterpret_cast<char*>(block + GNSS_FRQ_COUNT[sys]), GNSS_SIG_COUNT[sys],
                  e);
    return Finish(rows, block, size, size_out);
}

// A plain zeroed row; an invalid system reports GNSS_TAB_NO_MEMORY with *row left null.
int GnssTabNewFrqRow(void** row, int sys, uint32_t e, uint32_t* size_out) {
    if (!row) return GNSS_TAB_NO_MEMORY;
    *row = nullptr;
    if (!valid_sys(sys)) return GNSS_TAB_NO_MEMORY;
    const uint32_t size = GnssTabFrqRowSize(sys, e);
    return Finish(row, alloc_block(size, 0), size, size_out);
}

// Frees any table block; null and already nulled pointers are ignored, and the pointer is nulled.
void GnssTabFree(void** table) {
    if (!table || !*table) return;
    std::free(*table);
    *table = nullptr;
}

// Frees the objects a satellite table's entries point at and nulls each entry; the table block
// itself remains for GnssTabFree.
void GnssTabFreeSatPtrs(void*** table) {
    if (!table) return;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int i = 0; i < GNSS_SAT_COUNT[s]; ++i) {
            std::free(table[s][i]);
            table[s][i] = nullptr;
        }
}

// Frees the objects pointed at by one system's signal rows and nulls each entry; the rows block
// itself remains.
void GnssTabFreeSysSigPtrs(void*** rows, int sys) {
    if (!rows || !valid_sys(sys)) return;
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f)
        for (int i = 0; i < GNSS_SIG_COUNT[sys][f]; ++i) {
            std::free(rows[f][i]);
            rows[f][i] = nullptr;
        }
}

// Scans systems, then satellites, in order and detaches the first non-null entry whose bit i is
// clear in both masks, handing ownership to the caller. A null mask skips nothing; nullptr comes
// back when every entry is empty or masked.
void* GnssTabTakeFirstUnmasked(void*** table, const uint64_t* maskA, const uint64_t* maskB) {
    if (!table) return nullptr;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        const uint64_t skip = (maskA ? maskA[s] : 0) | (maskB ? maskB[s] : 0);
        for (int i = 0; i < GNSS_SAT_COUNT[s]; ++i) {
            if (!table[s][i] || (skip >> i & 1u)) continue;
            void* p = table[s][i];
            table[s][i] = nullptr;
            return p;
        }
    }
    return nullptr;
}
