// RINEX navigation files (versions 2.11, 2.12 and 3.00 to 3.05): the
// 19-character number fields, the header reader, the record writers of the
// seven broadcast ephemeris records, the file writer with rotating output
// and the record reader. Results: 0 success, 12xxx failures.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris_records/kx_eph_records.h"

struct kx_fio_control;
struct KX_RX_NavHandle;

// clang-format off
constexpr int KX_RX_NAV_UNKNOWN_HEADER = 12005;  // header line of no known label (reading goes on)
constexpr int KX_RX_NAV_HEADER_EOF     = 12018;  // end of file before the end of the header
constexpr int KX_RX_NAV_EOF            = 12019;  // end of file
constexpr int KX_RX_NAV_EOF_IN_RECORD  = 12020;
constexpr int KX_RX_NAV_BAD_LINE       = 12031;  // invalid epoch line, data line or unexpected header
constexpr int KX_RX_NAV_BAD_NUMBER     = 12033;
constexpr int KX_RX_NAV_NO_FILE        = 12034;
constexpr int KX_RX_NAV_NO_V2_FORM     = 12061;
constexpr int KX_RX_NAV_V2_SYSTEM      = 12076;  // RINEX 2 navigation file of a system other than G, R, S
constexpr int KX_RX_NAV_NO_MEMORY      = 15001;
// clang-format on

constexpr int KX_RX_NAV_TEXT_SIZE = 820;  // one record's text

// Ionosphere, UTC and error values of a navigation header.
struct KX_RX_NavHeaderValues {
    int error;  // last header error code (12005)
    char error_text[81];
    char error_line[81];  // first 80 characters of the line
    int error_line_no;
    double ion_alpha[4];
    double ion_beta[4];
    int ion_count;  // GPS ionosphere lines read
    double gal_ion[4];
    int gal_ion_count;
    double utc_a0;
    double utc_a1;
    int utc_t;
    uint8_t utc_w;  // reference week modulo 256
    int utc_valid;
};

typedef void (*KX_RX_NavFileChangeFn)(KX_RX_NavHandle* h, int64_t week, const char* previous_name, int result,
                                      double sow);

struct KX_RX_NavHandle {
    char path[512];  // "-" is standard output
    FILE* file;
    kx_fio_control* fio;
    uint8_t set_suffix;
    uint8_t year_suffix;
    int version;
    char system;  // G R E S J C I, M mixed
    char program[21];
    char run_by[21];
    char date[21];
    int line_no;
    char error_text[81];
    char error_line[81];
    int error_flag;
    KX_RX_NavHeaderValues header;
    int leap_valid;
    int leap_seconds;
    int header_written;
    KX_RX_NavFileChangeFn on_file_change;
    // Reader state: an epoch line read while passing over a record of a
    // system not read, handed to the next call.
    char pending[593];
    int has_pending;
};

// ------------------------------------------------------------ number fields
// Buffers: at least 82 characters. Return the length written.
int KX_RX_FormatNavFirstNumbers(char* buf, double a, double b, double c);
int KX_RX_FormatNavLineV3(char* buf, int n, double a, double b, double c, double d);
int KX_RX_FormatNavLineV2(char* buf, int n, double a, double b, double c, double d);
// One 19-character field (buf of at least 20 characters).
void KX_RX_FormatNavNumber(char* buf, double v);
// 0, or 12033 when a field does not read.
int KX_RX_ReadNavNumbers(const char* line, int version, double* v);
// Reads header lines up to the end of the header: 0, or 12018.
int KX_RX_ReadNavHeader(KX_RX_NavHandle* h);

// ------------------------------------------------------------ writer
// 0; 12034 without file; 12076 for RINEX 2 of a system other than G, R, S.
int KX_RX_WriteNavHeader(KX_RX_NavHandle* h);
// Record text in *text (allocated when null, 820 bytes): 0; 15001 without
// memory; 12061 when no RINEX 2 form exists (J, I, E, C).
int KX_RX_WriteNavRecordG(const GPS_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordJ(const QZSS_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordI(const IRNSS_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordE(const GAL_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordC(const BDS_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordR(const GLO_KXEPH* e, char** text, int version);
int KX_RX_WriteNavRecordS(const SBAS_KXEPH* e, char** text, int version);
void KX_RX_FreeNavText(char* text);
// Writes one record (or the given text) with the header of a new file: 0, or
// -1 when no file could be opened.
int KX_RX_WriteNavFile(KX_RX_NavHandle* h, int64_t week, char system, const void* record, const char* text, double sow);

// Installs the seven record writers as the rinex_write method of the
// ephemeris controls created from now on (once per process).
void KX_RX_RegisterEphRinexWriters();

// Galileo health between the record's bit layout (E1-B status bits 0-1,
// validity bit 2, E5a 3-5, E5b 6-8) and the RINEX SV-health bits (validity
// before status per signal).
int KX_RX_GalHealthToRinex(int health);
int KX_RX_GalHealthFromRinex(int rinex);

// ------------------------------------------------------------ reader
// Union of the records the reader fills.
union KX_RX_NavRecord {
    GPS_KXEPH gps;
    GAL_KXEPH gal;
    BDS_KXEPH bds;
    IRNSS_KXEPH irnss;
    SBAS_KXEPH sbas;
    GLO_KXEPH glo;
};
// Reads the next record: 0 with the system letter, satellite number, record
// and the GPS week and seconds of its epoch; 12019 end of file, 12020 end of
// file inside a record, 12031 bad line, or the header reader's result.
int KX_RX_ReadNavFile(KX_RX_NavHandle* h, char* system, int* prn, KX_RX_NavRecord* record, int64_t* week, double* sow);
