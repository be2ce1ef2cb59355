// ANTEX reader: antenna calibration files in the ANTEX text layout (fixed
// columns, line label in columns 61-80) and in the extended layout whose first
// line is labelled "TLW ANTEX VERSION" (PCV, DPCV, GDV and CNV blocks whose
// grids are one Base64 line of packed integers each). The handle reads the
// header on opening; each call of KX_RX_ReadAntexAntenna returns the next
// entry matching a type pattern, a serial pattern and a time, with its lookups
// built. Status codes 12xxx, 0 = success.
#pragma once
#include <cstdint>
#include <cstdio>

struct AntennaRec;

// clang-format off
constexpr int KX_RX_EMPTY_FILE        = 12001;
constexpr int KX_RX_NO_MEMORY         = 12002;
constexpr int KX_RX_CANNOT_OPEN       = 12003;
constexpr int KX_RX_BAD_FIRST_LINE    = 12004;
constexpr int KX_RX_UNKNOWN_HEADER    = 12005;  // warning only
constexpr int KX_RX_BAD_VERSION       = 12006;
constexpr int KX_RX_BAD_FILE_TYPE     = 12007;
constexpr int KX_RX_BAD_COMMENT       = 12008;
constexpr int KX_RX_EOF_IN_ENTRY      = 12020;
constexpr int KX_RX_BAD_PCV_TYPE      = 12035;
constexpr int KX_RX_BAD_TYPE_SERIAL   = 12036;
constexpr int KX_RX_BAD_METH          = 12037;
constexpr int KX_RX_BAD_DAZI          = 12038;
constexpr int KX_RX_INVALID_DAZI      = 12039;
constexpr int KX_RX_BAD_ZEN           = 12040;
constexpr int KX_RX_INVALID_ZEN       = 12041;
constexpr int KX_RX_BAD_NFRQ          = 12042;
constexpr int KX_RX_NEGATIVE_NFRQ     = 12043;
constexpr int KX_RX_BAD_DATE          = 12044;
constexpr int KX_RX_DATE_RANGE        = 12045;
constexpr int KX_RX_BLOCK_BEFORE_GRID = 12046;
constexpr int KX_RX_BAD_BLOCK_ID      = 12047;
constexpr int KX_RX_BAD_BLOCK_LINE    = 12048;  // end of file in a block, bad or out-of-grid azimuth row
constexpr int KX_RX_BLOCK_ID_CHANGED  = 12050;
constexpr int KX_RX_BAD_NEU           = 12051;
constexpr int KX_RX_BAD_GRID_VALUE    = 12052;
constexpr int KX_RX_NO_MORE_ANTENNA   = 12070;
constexpr int KX_RX_BAD_EXT_BLOCK     = 12071;  // also: byte count or Base64 line not fitting the grid
constexpr int KX_RX_BAD_PCO_HEIGHT    = 12072;
constexpr int KX_RX_BAD_BLOCK_END     = 12077;
constexpr int KX_RX_BAD_RMS_END       = 12078;
constexpr int KX_RX_BAD_EXT_END       = 12079;
constexpr int KX_RX_BAD_EXT_RMS_END   = 12080;
// clang-format on

// Largest grid a file may announce: NZEN columns and NAZI rows.
constexpr int KX_RX_MAX_NZEN = 1000;
constexpr int KX_RX_MAX_NAZI = 3601;

struct KX_RX_Antex {
    char path[512];
    FILE* file;       // null once the end of the file was reached or opening failed
    int16_t version;  // x 10
    uint16_t extended;
    char system;
    char pcv_type;
    char ref_type[21];
    char ref_serial[21];
    int32_t line_count;
    char error_text[81];
    char error_line[81];
    int32_t error_line_no;
    int32_t warning_code;
    char warning_text[81];
    char warning_line[81];
    int32_t warning_line_no;
    int32_t first_antenna_offset;
    int32_t first_antenna_line;
    uint16_t n_comments;
    char** comments;
};

// Label ids of KX_RX_AntexLabelId (0: no label).
// clang-format off
enum KX_RX_AntexLabel {
    KX_RX_AL_NONE = 0, KX_RX_AL_VERSION, KX_RX_AL_PCV_TYPE, KX_RX_AL_COMMENT, KX_RX_AL_END_OF_HEADER,
    KX_RX_AL_START_ANTENNA, KX_RX_AL_TYPE_SERIAL, KX_RX_AL_METH, KX_RX_AL_DAZI, KX_RX_AL_ZEN,
    KX_RX_AL_NFRQ, KX_RX_AL_VALID_FROM, KX_RX_AL_VALID_UNTIL, KX_RX_AL_SINEX, KX_RX_AL_START_FREQ,
    KX_RX_AL_NEU, KX_RX_AL_END_FREQ, KX_RX_AL_START_FREQ_RMS, KX_RX_AL_END_FREQ_RMS, KX_RX_AL_END_ANTENNA,
    KX_RX_AL_TLW_VERSION, KX_RX_AL_START_PCV, KX_RX_AL_END_PCV, KX_RX_AL_START_PCV_RMS, KX_RX_AL_END_PCV_RMS,
    KX_RX_AL_START_DPCV, KX_RX_AL_END_DPCV, KX_RX_AL_START_DPCV_RMS, KX_RX_AL_END_DPCV_RMS,
    KX_RX_AL_START_GDV, KX_RX_AL_END_GDV, KX_RX_AL_START_GDV_RMS, KX_RX_AL_END_GDV_RMS,
    KX_RX_AL_START_CNV, KX_RX_AL_END_CNV, KX_RX_AL_START_CNV_RMS, KX_RX_AL_END_CNV_RMS,
    KX_RX_AL_PCO_HEIGHT, KX_RX_AL_NCAL, KX_RX_AL_COUNT
};
// clang-format on

// The label table, indexed by id.
extern const char* const KX_RX_ANTEX_LABELS[KX_RX_AL_COUNT];

// Creates the handle in an empty slot (a slot holding a handle is closed
// first), opens the file and reads the header. 0 leaves the file at the first
// antenna. On failure the handle stays in the slot with its error fields.
int KX_RX_OpenAntex(const char* path, KX_RX_Antex** slot);
// 0 with the next matching antenna in the slot; 12070 when there is none
// further; 12020 when the file ends inside an entry; another code on a format
// error (the partly read record stays in the slot). time: MJD; 0 selects the
// entries without VALID UNTIL, a negative time accepts every entry.
int KX_RX_ReadAntexAntenna(KX_RX_Antex* h, AntennaRec** slot, const char* type_pattern, const char* serial_pattern,
                           double time);
void KX_RX_CloseAntex(KX_RX_Antex** slot);

int KX_RX_AntexLabelId(const char* line);
// 0 or 12006.
int KX_RX_ReadVersionLine(const char* line, int16_t* version, char* system);
// 0 or 12008.
int KX_RX_ReadPcvTypeLine(const char* line, char* pcv_type, char ref_type[21], char ref_serial[21]);
// 0, 12044 (a field does not read) or 12045 (out of range).
int KX_RX_ReadAntexDate(const char* line, int* year, int* month, int* day, int* hour, int* minute, double* second);
// 0 (also for a null text) or 12002 (the copy is dropped).
int KX_RX_AntexAddComment(KX_RX_Antex* h, const char* text);
// "*" any run of characters, "?" one character. 1 match, 0 no match.
int KX_RX_WildcardMatch(const char* text, const char* pattern);
