// Antenna calibration model: one antenna entry of a calibration file with its
// per-frequency blocks (phase-centre offset plus PCV, DPCV, GDV or CNV grids
// over zenith/nadir angle and azimuth), the per-system lookups that give every
// frequency of a system a block or a wavelength-weighted pair of blocks, their
// evaluation for one direction, and the expansion of bit-packed grids.
//
// Records are plain C records: everything they own (blocks, block array,
// grids, packed buffers, comments, lookups) is malloc'ed and released by
// AntennaRecFree / AntennaFreqFree. Status codes are 31xxx, 0 = success.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"

constexpr int ANT_NO_MEMORY = 31001;
constexpr int ANT_BAD_KIND = 31002;
constexpr int ANT_NO_PACKED = 31004;
// Packed grid that cannot belong to its block: a bit width above 32, fewer
// bits than the block's grid needs, or a grid size out of range.
constexpr int ANT_BAD_PACKED = 31005;

constexpr int ANT_KIND_PCV = 0;
constexpr int ANT_KIND_GDV = 1;
constexpr int ANT_KIND_CNV = 2;
constexpr int ANT_SUB_DPCV = 1;
constexpr int ANT_KIND_COUNT = 3;            // kinds with sorted lists and lookups
constexpr int ANT_LOOKUP_CAP = 12;           // twice the largest frequency count
constexpr int ANT_GRID_MAX_CELLS = 1 << 22;  // (NAZI + 1) x NZEN of a packed grid

// Nominal carrier of each frequency index (GLONASS at channel 0), Hz.
extern const double ANT_FRQ_HZ[GNSS_SYS_COUNT][GNSS_MAX_FRQ];

// One calibration block.
struct AntennaFreq {
    uint8_t kind;      // 0 PCV, 1 GDV, 2 CNV
    uint8_t sub_kind;  // 0 plain, 1 DPCV (kind PCV only)
    uint8_t sys;       // 255: unknown system letter
    uint8_t frq;       // index within the system, 255: unknown
    uint8_t grid_no;   // equal numbers: equal grids, indices are reused
    uint8_t has_offset;
    uint8_t has_zen;
    uint8_t has_azi;
    double az1, az2, dazi;
    double zen1, zen2, dzen;
    int32_t nazi;      // azimuth rows (0: none)
    int32_t nzen;      // zenith columns
    double offset[3];  // north, east, up, m
    // (NAZI + 1) x NZEN, row-major; row 0 holds the non-azimuth values, row r
    // the values at azimuth AZ1 + (r - 1) DAZI. Null without a grid.
    float* values;
    float* rms;
    int32_t packed_size;
    uint8_t* packed;
    int32_t packed_rms_size;
    uint8_t* packed_rms;
};

struct AntennaFreqMapEntry {
    uint16_t count;  // 0, 1 or 2 blocks combined
    uint16_t index[2];
    double weight[2];
    uint16_t exact;  // the block lies on the frequency's own carrier
};

// One lookup per record, kind and system.
struct AntennaSysLookup {
    uint32_t count;
    AntennaFreq* blocks[ANT_LOOKUP_CAP];  // not owned
    double results[ANT_LOOKUP_CAP][5];    // last evaluation of each block
    AntennaFreqMapEntry* map;             // GNSS_FRQ_COUNT[system] entries, owned
};

// Table [system][frequency] of block pointers (not owning).
typedef AntennaFreq** AntennaFrqTable;

struct AntennaRec {
    char type[21];    // satellite antenna: block name
    char serial[21];  // satellite antenna: system letter and number
    char method[21];
    char agency[21];
    uint16_t n_individual;
    char date[11];
    double dazi, zen1, zen2, dzen;
    uint8_t n_frq;
    double valid_from;   // MJD, 0 when not given
    double valid_until;  // MJD, 99999999.0 when not given
    char svn[11];
    char cospar[11];
    char sinex[11];
    uint16_t n_blocks;
    AntennaFreq** blocks;  // owned, reading order
    AntennaFrqTable* pcv;
    AntennaFrqTable* gdv;
    AntennaFrqTable* cnv;
    AntennaFrqTable* dpcv;
    uint16_t n_comments;
    char** comments;                       // owned, at most 60 characters each
    uint16_t n_sorted[ANT_KIND_COUNT];     // PCV, GDV, CNV
    AntennaFreq** sorted[ANT_KIND_COUNT];  // descending nominal frequency
    AntennaSysLookup* lookups[ANT_KIND_COUNT][GNSS_SYS_COUNT];
    double ref_offset_height;
    int32_t n_calibrations;
};

// Five components per frequency: 0 offset projection (3 + 4), 1 zenith-only
// value (row 0), 2 value interpolated in zenith and azimuth (0 without
// azimuth rows), 3 up part U sin(el), 4 horizontal part.
struct AntennaPcvResult {
    int32_t count;                                    // frequency count of the system when any lookup was evaluated
    double res[ANT_KIND_COUNT][GNSS_MAX_FRQ + 1][5];  // [kind][frequency][component]
};

// ----------------------------------------------------------------- records
int AntennaRecNew(AntennaRec** slot);
void AntennaRecFree(AntennaRec** slot);
int AntennaFreqNew(AntennaFreq** slot);
void AntennaFreqFree(AntennaFreq** slot);

// System index + 1 of a satellite antenna, 0 for a receiver antenna.
int AntennaSvSystem(const AntennaRec* rec);
void AntennaFreqGetPco(const AntennaFreq* block, double out[3]);
// Offset of the PCV block filed at [system][frequency]; zeros when there is
// none or the indices lie outside the tables.
void AntennaGetPco(const AntennaRec* rec, uint8_t sys, uint8_t frq, double out[3]);
// Moves a block onto another offset, keeping offset . e + value (up to the
// constant up shift) for every grid direction.
int AntennaShiftRef(AntennaFreq* block, const double pco[3]);
// Subtracts the zenith value of row 0 from the whole grid.
int AntennaZeroZenith(AntennaFreq* block);
int AntennaZeroZenithAll(AntennaRec* rec);
// Shifts every PCV and GDV block (not DPCV) onto the offset of the reference
// frequency; zero_offsets then clears the offsets. Invalid indices: no change.
int AntennaShiftRefAll(AntennaRec* rec, uint8_t sys, uint8_t frq, int zero_offsets);

// ---------------------------------------------------- lookups and evaluation
// Files the blocks, sorts them by frequency and builds the lookups; a record
// whose index was built before is indexed afresh. 0 or ANT_NO_MEMORY.
int AntennaBuildIndex(AntennaRec* rec, int unused);
int AntennaBuildIndexRc(AntennaRec* rec);
// Angles in radians; for a satellite antenna the elevation is pi/2 minus the
// nadir angle. 0; -1 zenith angle outside a block's grid; -2 azimuth outside
// its rows. An invalid system gives a zero result.
int AntennaPcvEval(AntennaRec* rec, int sys, AntennaPcvResult* out, double elevation, double azimuth);

// ------------------------------------------------------------- packed grids
// Expands the block's packed values (and packed RMS when present) into its
// grids. 0, ANT_BAD_KIND, ANT_NO_PACKED, ANT_BAD_PACKED (nothing changed) or
// ANT_NO_MEMORY (that grid is gone).
int AntennaUnpackPcv(AntennaRec* rec, AntennaFreq* block);
