// GNSS vocabulary: system order, satellite slots, frequencies, signals,
// GLONASS frequency channels, satellite block types, and the allocators of
// the one-block per-system tables used by the numeric libraries.
//
// A signal is named by four small indices: system, satellite slot within the
// system, frequency (band) within the system and signal within the band.
#pragma once

#include <cstdint>

#include "system/tlw_sys_heap.h"

// System index; every per-system table follows this order.
enum GnssSys : int {
    GNSS_SYS_GPS = 0,
    GNSS_SYS_GLO = 1,
    GNSS_SYS_GAL = 2,
    GNSS_SYS_SBAS = 3,
    GNSS_SYS_QZSS = 4,
    GNSS_SYS_BDS = 5,
    GNSS_SYS_IRNSS = 6,
};

constexpr int GNSS_SYS_COUNT = 7;
constexpr int GNSS_SAT_TOTAL = 291;    // satellite slots of all systems
constexpr int GNSS_FRQ_TOTAL = 27;     // frequencies of all systems
constexpr int GNSS_SIG_TOTAL = 134;    // signals of all systems
constexpr int GNSS_TYPE_TOTAL = 43;    // satellite block types of all systems
constexpr int GNSS_MAX_SAT = 64;       // most satellite slots of one system
constexpr int GNSS_MAX_FRQ = 6;        // most frequencies of one system
constexpr int GNSS_MAX_SIG = 13;       // most signals of one frequency
constexpr int GNSS_MAX_SAT_TYPE = 13;  // most block types of one system

// Letter of system i at position i; a satellite prints as "%c%2.2d".
inline constexpr char GNSS_SYS_LETTER[] = "GRESJCI";

inline constexpr int GNSS_SAT_COUNT[GNSS_SYS_COUNT] = {64, 64, 36, 39, 10, 64, 14};
// Satellite number (PRN) = slot + first number.
inline constexpr int GNSS_FIRST_PRN[GNSS_SYS_COUNT] = {1, 1, 1, 120, 193, 1, 1};
// Two-digit number of text formats (S20, J01) = PRN - offset.
inline constexpr int GNSS_NUM_OFFSET[GNSS_SYS_COUNT] = {0, 0, 0, 100, 192, 0, 0};
inline constexpr int GNSS_FRQ_COUNT[GNSS_SYS_COUNT] = {3, 5, 5, 2, 4, 6, 2};
inline constexpr int GNSS_SAT_TYPE_COUNT[GNSS_SYS_COUNT] = {9, 6, 5, 2, 5, 13, 3};

// Per system and frequency (unused frequency slots are zero / empty).
extern const char GNSS_FRQ_NAME[GNSS_SYS_COUNT][GNSS_MAX_FRQ][3];       // band label
extern const char GNSS_FRQ_RNX_CHAR[GNSS_SYS_COUNT][GNSS_MAX_FRQ];      // RINEX band character
extern const int GNSS_FRQ_RNX_NUM[GNSS_SYS_COUNT][GNSS_MAX_FRQ];        // same digit as integer
extern const double GNSS_FRQ_HZ[GNSS_SYS_COUNT][GNSS_MAX_FRQ];          // carrier (GLONASS L1/L2: channel 0)
extern const int GNSS_FRQ_RANK[GNSS_SYS_COUNT][GNSS_MAX_FRQ];           // descending-frequency order
extern const int GNSS_SIG_COUNT[GNSS_SYS_COUNT][GNSS_MAX_FRQ];          // signals of the band
extern const int GNSS_SIG_OFFSET[GNSS_SYS_COUNT][GNSS_MAX_FRQ];         // first bit in the signal mask
extern const int GNSS_DEF_SIG[GNSS_SYS_COUNT][GNSS_MAX_FRQ];            // default signal index
extern const double GNSS_FRQ_WAVELENGTH[GNSS_SYS_COUNT][GNSS_MAX_FRQ];  // m
extern const double GNSS_FRQ_IONO[GNSS_SYS_COUNT][GNSS_MAX_FRQ];        // m per TECU

// Two-character code of each signal: band digit and RINEX attribute letter
// (blank attribute: a signal of the band whose attribute is not known).
extern const char GNSS_SIG_CODE[GNSS_SYS_COUNT][GNSS_MAX_FRQ][GNSS_MAX_SIG][3];

// Satellite block types, index 0 = type not known.
extern const char* const GNSS_SAT_TYPE_NAME[GNSS_SYS_COUNT][GNSS_MAX_SAT_TYPE];
extern const char* const GNSS_SAT_BLOCK_NAME[GNSS_SYS_COUNT][GNSS_MAX_SAT_TYPE];

constexpr double GNSS_SPEED_OF_LIGHT = 299792458.0;  // m/s
constexpr double GNSS_IONO_K = 40.3e16;              // m Hz^2 per TECU

// GLONASS frequency channels.
constexpr int GLO_CHN_UNKNOWN = -128;
constexpr int GLO_CHN_MIN = -7;
constexpr int GLO_CHN_MAX = 12;
constexpr int GLO_CHN_COUNT = 20;
constexpr int GLO_FRQ_COUNT = 5;
// 1: the band's carrier depends on the channel (L1, L2).
inline constexpr int GLO_FRQ_FDMA[GLO_FRQ_COUNT] = {1, 1, 0, 0, 0};
// Per-channel tables of the two FDMA bands, entry k = channel k - 7; kept in
// this order: ionospheric factor L1, L2; frequency L1, L2; wavelength L1, L2.
extern const double GLO_CHN_IONO[2][GLO_CHN_COUNT];
extern const double GLO_CHN_HZ[2][GLO_CHN_COUNT];
extern const double GLO_CHN_WAVELENGTH[2][GLO_CHN_COUNT];

// Carrier values of a band of a satellite. For a GLONASS FDMA band the
// channel's entry is used; a channel outside -7..+12 (GLO_CHN_UNKNOWN
// included) gives 0, as does a system or frequency outside the tables.
double GnssCarrierHz(int sys, int frq, int glo_chn);
double GnssWavelength(int sys, int frq, int glo_chn);
double GnssIonoFactor(int sys, int frq, int glo_chn);

// Frequency and signal within the frequency of a bit of a satellite's
// signal mask; false for a system outside the tables or a bit beyond the
// system's signals.
bool GnssSigOfBit(int sys, int bit, int* frq, int* sig);

// ------------------------------------------------ one-block per-system tables
//
// A table is one zero-filled block: the row pointers, then the rows back to
// back in system order. The caller indexes it table[system][index] and frees
// it with GnssTabFree. The Ex forms take an optional heap handle of the system
// layer (0: the process heap directly). Allocators take the address of the caller's table
// pointer (any pointer type, passed as void**), clear it first, and return 0
// or 23001 (no memory; the pointer stays null). size_out (may be null)
// receives the block size in bytes.

constexpr int GNSS_TAB_NO_MEMORY = 23001;

int GnssTabNewSatTable(void** table, uint32_t elem_size, uint32_t* size_out);
int GnssTabNewSatTableEx(void** table, uint32_t elem_size, uint32_t* size_out, TLWHeapHandle heap);
// Row 0: one element; row k (1..7): satellite count of system k-1 plus one,
// indexed by 1-based system and satellite number.
int GnssTabNewSatTable1(void** table, uint32_t elem_size, uint32_t* size_out);
int GnssTabNewFrqTable(void** table, uint32_t elem_size, uint32_t* size_out);
// table[system][frequency][signal].
int GnssTabNewSigTable(void** table, uint32_t elem_size, uint32_t* size_out);
// rows[frequency][signal] of one system.
int GnssTabNewSysSigRows(void** rows, int sys, uint32_t elem_size, uint32_t* size_out);
int GnssTabNewSysSigRowsEx(void** rows, int sys, uint32_t elem_size, uint32_t* size_out, TLWHeapHandle heap);
// row[frequency] of one system, no row pointers.
int GnssTabNewFrqRow(void** row, int sys, uint32_t elem_size, uint32_t* size_out);
// table[system][satellite block type].
int GnssTabNewGrpTable(void** table, uint32_t elem_size, uint32_t* size_out);
// Frees the block when the pointer is not null and sets it to null.
void GnssTabFree(void** table);

uint32_t GnssTabSatTableSize(uint32_t elem_size);
uint32_t GnssTabSatTable1Size(uint32_t elem_size);
uint32_t GnssTabFrqTableSize(uint32_t elem_size);
uint32_t GnssTabSigTableSize(uint32_t elem_size);
uint32_t GnssTabSysSigRowsSize(int sys, uint32_t elem_size);  // 0 for a bad system
uint32_t GnssTabFrqRowSize(int sys, uint32_t elem_size);      // 0 for a bad system
uint32_t GnssTabGrpTableSize(uint32_t elem_size);

// Tables whose elements are pointers to separately allocated (malloc) objects.
// Frees every non-null element and nulls it; the table stays. Null: nothing.
void GnssTabFreeSatPtrs(void*** table);
void GnssTabFreeSysSigPtrs(void*** rows, int sys);
// First non-null element (systems in order, slots ascending) whose slot bit is
// set in neither maskA[sys] nor maskB[sys] (seven 64-bit sets each; a null
// mask set counts as empty). The element is nulled in the table and returned;
// null when there is none.
void* GnssTabTakeFirstUnmasked(void*** table, const uint64_t* maskA, const uint64_t* maskB);
