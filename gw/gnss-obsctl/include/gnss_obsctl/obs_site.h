// Site-information block ObsSiteInfo of an observation control: one
// 3600-byte block of typed sub-records (names, station mode, reference and
// marker positions, antenna eccentricities, receiver signal biases) with a
// directory in its first sub-record, and the index ObsSiteIndex that finds
// each known sub-record by its type.
//
// The block is also the payload of a site-information message, so it is a
// byte image: fields are read and written at fixed offsets, little-endian as
// the host, never through casts.
#pragma once

#include <cstddef>
#include <cstdint>

struct TLWHandle;
struct ObsCtl;

constexpr uint32_t OBS_SITE_BLOCK_SIZE = 3600;
constexpr int OBS_SITE_REC_COUNT = 11;

// Sub-record types in the order of the block (and of the index).
enum : uint16_t {
    OBS_SITE_HEADER = 24,
    OBS_SITE_STATION = 23,
    OBS_SITE_REFPOS = 21,
    OBS_SITE_ANT_ECC = 22,
    OBS_SITE_RECEIVER = 2,
    OBS_SITE_ANTENNA = 3,
    OBS_SITE_SOFTWARE = 5,
    OBS_SITE_BIASES = 20,
    OBS_SITE_OPERATOR = 17,
    OBS_SITE_OPAQUE = 18,
    OBS_SITE_MARKER = 19,
};

// clang-format off
inline constexpr uint16_t OBS_SITE_TYPES[OBS_SITE_REC_COUNT]   = {24, 23, 21, 22, 2, 3, 5, 20, 17, 18, 19};
inline constexpr uint32_t OBS_SITE_OFFSETS[OBS_SITE_REC_COUNT] = {0, 104, 392, 656, 904, 1052, 1160, 1264, 3216, 3360, 3464};
inline constexpr uint16_t OBS_SITE_SIZES[OBS_SITE_REC_COUNT]   = {104, 284, 264, 248, 148, 102, 104, 1952, 144, 102, 136};

// Field offsets inside the sub-records.
constexpr size_t OBS_SITE_HDR_COUNT      = 8;    // u32 number of sub-records
constexpr size_t OBS_SITE_HDR_DIR        = 12;   // u32 offset per sub-record
constexpr size_t OBS_SITE_NAME_SIZE      = 32;
constexpr size_t OBS_SITE_STA_NAMES      = 6;    // four names at +6, +38, +70, +102
constexpr size_t OBS_SITE_STA_STATION    = 198;  // station name
constexpr size_t OBS_SITE_STA_NAME_MAX   = 64;   // room of the station name up to the mode byte
constexpr size_t OBS_SITE_STA_MODE       = 263;  // u8 station mode
constexpr size_t OBS_SITE_STA_BYTE       = 264;  // u8 station byte
constexpr size_t OBS_SITE_STA_KIND       = 265;  // u8 site kind 1..4
constexpr size_t OBS_SITE_STA_CHANGES    = 280;  // u32 change counter
constexpr size_t OBS_SITE_REF_XYZ        = 176;  // 3 x f64
constexpr size_t OBS_SITE_REF_ELL        = 200;  // 3 x f64 latitude, longitude (rad), height
constexpr size_t OBS_SITE_ECC_NAME       = 38;   // 8 characters
constexpr size_t OBS_SITE_ECC_NUMBER     = 102;  // site number as text
constexpr size_t OBS_SITE_ECC_A_XYZ      = 152;
constexpr size_t OBS_SITE_ECC_A_NEU      = 176;
constexpr size_t OBS_SITE_ECC_B_XYZ      = 200;
constexpr size_t OBS_SITE_ECC_B_NEU      = 224;
constexpr size_t OBS_SITE_RCV_NAME       = 6;
constexpr size_t OBS_SITE_ANT_NAME       = 70;
constexpr size_t OBS_SITE_SW_NAME        = 33;
constexpr size_t OBS_SITE_OP_NAME        = 6;
constexpr size_t OBS_SITE_BIAS_COUNT     = 6;    // u16 number of entries
constexpr size_t OBS_SITE_BIAS_ENTRIES   = 8;    // entries of 8 bytes
constexpr size_t OBS_SITE_BIAS_ENTRY     = 8;
constexpr size_t OBS_SITE_MRK_ECC_XYZ    = 8;
constexpr size_t OBS_SITE_MRK_ECC_NEU    = 32;   // up = antenna height at +48
constexpr size_t OBS_SITE_MRK_ANT_HEIGHT = 48;
constexpr size_t OBS_SITE_MRK_ELL        = 112;
// clang-format on

// Second header word of every sub-record (101 for the position records).
constexpr uint16_t OBS_SITE_REC_VERSION = 100;
constexpr uint16_t OBS_SITE_POS_VERSION = 101;

struct ObsSiteInfo {
    uint8_t bytes[OBS_SITE_BLOCK_SIZE];
};

struct ObsSiteIndex {
    uint32_t size;                          // sum of the sub-record sizes
    uint8_t* block;                         // the ObsSiteInfo bytes
    uint8_t* rec[OBS_SITE_REC_COUNT];       // per type of OBS_SITE_TYPES, or null
    uint16_t rec_size[OBS_SITE_REC_COUNT];  // the sub-record's own size
    TLWHandle* lock;                        // read/write lock of the site information
    ObsCtl* ctl;                            // back link
};

// Lays out an empty block: every sub-record with its type, version and
// size, the directory in the header, everything else 0.
void ObsInitSiteBlock(ObsSiteInfo* info);
// Index position of a sub-record type, -1 for a type the index does not know.
int ObsSiteTypeIndex(uint16_t type);
// Builds the index over a laid-out block (pointers found through the block's
// own directory, checked against the block): 0, or 23001 for a directory
// that does not describe a sound block.
int ObsIndexSiteBlock(ObsSiteIndex* idx, uint8_t* block, uint32_t block_size);
// Sub-record of a type, or null.
uint8_t* ObsSiteRec(const ObsSiteIndex* idx, uint16_t type);

// Field access at byte offsets.
uint16_t ObsSiteGetU16(const uint8_t* p, size_t off);
uint32_t ObsSiteGetU32(const uint8_t* p, size_t off);
double ObsSiteGetF64(const uint8_t* p, size_t off);
float ObsSiteGetF32(const uint8_t* p, size_t off);
void ObsSitePutU16(uint8_t* p, size_t off, uint16_t v);
void ObsSitePutU32(uint8_t* p, size_t off, uint32_t v);
void ObsSitePutF64(uint8_t* p, size_t off, double v);
// Copies a name into a field of size characters; the last is always 0.
void ObsSitePutName(uint8_t* p, size_t off, size_t size, const char* name);
