// RINEX observation files (versions 2.11, 2.12 and 3.00 to 3.05): the output
// handle with its header record and configuration, the header writer, the
// epoch writer fed from an observation control, the header reader (skeleton
// headers and the first line of RINEX files), and the logging file (LRX)
// written beside every finished file. Results: 0 success, 12xxx failures.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gnss_base/gnss_obs_track.h"
#include "gnss_obsctl/obs_ctl.h"
#include "rinex_files/kx_rx_antex.h"  // the shared 12xxx result codes

struct kx_fio_control;
struct GnssObsEpoch;

// clang-format off
constexpr int KX_RX_SKELETON_EOF      = 12018;  // end of file before the end of the header
constexpr int KX_RX_TYPES_CONTINUATION = 12023; // observation-type continuation missing, or too many types
constexpr int KX_RX_SLOTS_CONTINUATION = 12057; // "GLONASS SLOT / FRQ #" continuation missing
constexpr int KX_RX_BAD_OBS_VERSION   = 12061;
constexpr int KX_RX_NO_LRX            = 12074;
constexpr int KX_RX_SIG_NOT_IN_VERSION = 12081;
constexpr int KX_RX_EPOCH_TRUNCATED   = 12082;  // more than 128 satellites: the first 128 were written
// clang-format on

constexpr int KX_RX_MAX_V2_TYPES = 127;
constexpr int KX_RX_MAX_V3_TYPES = 128;
constexpr int KX_RX_MAX_SATS = 128;     // satellites of one epoch record
constexpr int KX_RX_MAX_COLUMNS = 128;  // observation columns of one record
constexpr int KX_RX_TEXT = 21;          // 20 characters and the zero

// Observation kinds of a type entry and of the column maps.
enum : uint8_t { KX_RX_KIND_CODE = 0, KX_RX_KIND_PHASE = 1, KX_RX_KIND_DOPPLER = 2, KX_RX_KIND_SNR = 3 };

struct KX_RX_ObsTypeEntry {
    char code[4];     // "C1C" (RINEX 3) or "P2" (RINEX 2)
    char v2_code[4];  // RINEX 2 code in the reader's per-system lists
    uint16_t mark;    // 1 for a type the epoch writer added
    uint8_t sys;
    uint8_t frq;  // 255 unknown
    uint8_t sig;  // 255 unknown
    uint8_t kind;
    uint8_t alt_sig;  // 255 none
    uint8_t spare;
};

struct KX_RX_DateTime {
    int16_t year;
    uint8_t month, day, hour, minute;
    double seconds;
};

struct KX_RX_ObsHeader {
    uint16_t version;
    char rec_number[KX_RX_TEXT], rec_type[KX_RX_TEXT], rec_version[KX_RX_TEXT];
    char ant_number[KX_RX_TEXT], ant_type[KX_RX_TEXT], ant_spare[KX_RX_TEXT];
    char program[KX_RX_TEXT], run_by[KX_RX_TEXT], date[KX_RX_TEXT];
    char marker_name[61];
    char marker_number[KX_RX_TEXT], marker_type[KX_RX_TEXT], observer[KX_RX_TEXT];
    char agency[41];
    double approx[3];          // X, Y, Z (m)
    double ant_delta[3];       // north, east, height (m)
    KX_RX_DateTime first_obs;  // time of first observation
    char time_system[4];
    KX_RX_DateTime prev_epoch;  // time of the previous epoch written
    double zerodir[3];
    double zerodir_azi;  // rad
    double bsight[3];
    uint8_t wlf_l1, wlf_l2;
    uint8_t wlf_sat[64];
    uint8_t n_v2;
    KX_RX_ObsTypeEntry v2[KX_RX_MAX_V2_TYPES];
    uint8_t n_v3[7];
    KX_RX_ObsTypeEntry v3[7][KX_RX_MAX_V3_TYPES];
    int8_t glo_chn[64];  // by slot, -128 unknown
    int n_comments;
    char** comments;
    double interval;    // s, written when > 0
    double glo_cpb[4];  // C1C, C1P, C2C, C2P (m)
};

// Column of a signal per kind, plus one (0: not written).
struct KX_RX_ColMap {
    uint8_t col[4];
};

struct KX_RX_ObsOut {
    char path[512];
    FILE* file;
    kx_fio_control* fio;  // not owned
    int version;
    char file_type;
    char sys_letter;
    int lines_read;
    char error_text[81];
    char error_line[81];
    int error_line_set;
    int header_error;
    char header_error_text[81];
    char header_error_line[81];
    int header_error_line_no;
    // Reader results.
    int v2_lines_per_record;
    int n_marker_name, n_end_of_header, n_obs_type_lines, n_zerodir_azi, n_zerodir_xyz, n_bsight, n_event_headers;
    int marker_type_flag;
    int header_written;
    KX_RX_ObsHeader* header;
    ObsCtl* obs;          // epoch source's control, not owned
    GnssObsEpoch* epoch;  // epoch to write (null: the control's current epoch)
    ObsEpochInfo last_info;
    ObsSel exclusion;
    double interval;
    double tolerance;
    KX_RX_ColMap*** v2_cols;  // [sys][frq][sig]
    KX_RX_ColMap*** v3_cols;
    int min_svs;
    int year_suffix;
    int lrx;
    char lrx_file[512];
    int epochs;
    double observed_interval;
    int site_number;
};

// ------------------------------------------------------------ handle
int KX_RX_NewObsOut(KX_RX_ObsOut** h);
int KX_RX_FreeObsOut(KX_RX_ObsOut** h);
int KX_RX_NewObsHeader(KX_RX_ObsHeader** hdr);
void KX_RX_InitObsHeader(KX_RX_ObsHeader* hdr);
void KX_RX_FreeObsHeader(KX_RX_ObsHeader** hdr);
void KX_RX_CloseFile(KX_RX_ObsOut* h);

// ------------------------------------------------------------ configuration
int KX_RX_CheckVersion(int code);
int KX_RX_SetVersion(KX_RX_ObsOut* h, int code);
int KX_RX_SetFio(KX_RX_ObsOut* h, kx_fio_control* fio);
int KX_RX_SetInterval(KX_RX_ObsOut* h, double interval, double tolerance);
int KX_RX_SetHeaderInterval(KX_RX_ObsHeader* hdr, double seconds);
int KX_RX_SetApproxPos(KX_RX_ObsHeader* hdr, double x, double y, double z);
int KX_RX_SetMinSvs(KX_RX_ObsOut* h, int count);
int KX_RX_SetLrx(KX_RX_ObsOut* h, int flag);
int KX_RX_SetLrxFile(KX_RX_ObsOut* h, const char* name);
// The epoch the next KX_RX_WriteObsEpoch writes, read through the bound
// control's tracking container.
int KX_RX_SetEpochSource(KX_RX_ObsOut* h, GnssObsEpoch* epoch);
int KX_RX_AddComment(KX_RX_ObsHeader* hdr, const char* text);
int KX_RX_SetGloCodePhaseBias(KX_RX_ObsHeader* hdr, double c1c, double c1p, double c2c, double c2p);
int KX_RX_ClearObsTypes(KX_RX_ObsHeader* hdr);

// Exclusions: entries of 4 characters: system letter (blank = GPS), kind
// letter (C L D S, "*" all), band digit, attribute letter. Unknown entries
// are skipped; always 0.
int KX_RX_ExcludeSystems(KX_RX_ObsOut* h, int n, const char (*entries)[4]);
int KX_RX_ExcludeBands(KX_RX_ObsOut* h, int n, const char (*entries)[4]);
int KX_RX_ExcludeObsKinds(KX_RX_ObsOut* h, int n, const char (*entries)[4]);
int KX_RX_ExcludeSignals(KX_RX_ObsOut* h, int n, const char (*entries)[4]);
int KX_RX_IncludeSignals(KX_RX_ObsOut* h, int n, const char (*entries)[4]);

// ------------------------------------------------------------ header writer
int KX_RX_OpenObsOutput(KX_RX_ObsOut* h);
int KX_RX_WriteObsHeader(KX_RX_ObsOut* h);
int KX_RX_WriteObsTypesV2(FILE* f, const KX_RX_ObsHeader* hdr);
int KX_RX_WriteObsTypesV3(FILE* f, const KX_RX_ObsHeader* hdr);
int KX_RX_WriteGloSlots(FILE* f, const KX_RX_ObsOut* h, int with_event);
int KX_RX_WritePhaseShifts(FILE* f, const KX_RX_ObsOut* h, int with_event);
// Carries seconds of 60 (after rounding to 1e-7 s) into the minute and up;
// 1 when it changed anything.
int KX_RX_NormaliseDateTime(KX_RX_DateTime* t);

// ------------------------------------------------------------ epoch writer
// 0 written or skipped, 12082 more than 128 satellites (the first 128
// written), -1 missing input or no file, another negative value a failed
// write.
int KX_RX_WriteObsEpoch(KX_RX_ObsOut* h);
int KX_RX_WriteEpochLineV3(FILE* f, const KX_RX_DateTime* t, int flag, int count);
int KX_RX_WriteEpochLineV2(FILE* f, const KX_RX_DateTime* t, int flag, int count);
int KX_RX_WriteObsRecordV2(FILE* f, int n, const double* values, const int* lli, const int* ssi);
int KX_RX_WriteObsRecordV3(FILE* f, int n, char letter, int number, const double* values, const int* lli,
                           const int* ssi);
// 0 when the signal exists in the version; 23007/23011/23013 bad indices;
// 12081 not in that version.
int KX_RX_SigInVersion(int version, int sys, int frq, int sig);
// Signal-strength indicator of a C/N0 (dB-Hz): 1 below 12, one step per 6
// dB-Hz, 9 from 54.
int KX_RX_SnrIndicator(double cno);

// ------------------------------------------------------------ header reader
int KX_RX_ReadObsHeader(const char* path, KX_RX_ObsOut** h, kx_fio_control* fio);
int KX_RX_ReadObsHeaderBody(KX_RX_ObsOut* h, int budget, int mode);
int KX_RX_ObsLabelId(const char* line);
int KX_RX_MapObsTypesV2(const char* line, int k, KX_RX_ObsHeader* hdr);
int KX_RX_ReadObsTypesV3(const char* line, int sys, int k, KX_RX_ObsHeader* hdr);
int KX_RX_ReadGloSlots(const char* line, int n, int k, int8_t* chn);

// ------------------------------------------------------------ logging file
int KX_RX_WriteLrx(KX_RX_ObsOut* h, const char* rinex_name, char* lrx_name_out);
int KX_RX_WriteLrxFile(const char* path, const char* rinex_name, const char* generator, const char* station,
                       const KX_RX_DateTime* first, const KX_RX_DateTime* last, double interval, int epochs);
void KX_RX_RoundDateTime(KX_RX_DateTime* t);
