// Time library TLW_LEAPSEC: calendar dates, Modified Julian Dates, GPS week
// and seconds, and the process-wide leap-second table LeapTable.
//
// The table is built in up to the leap second of 2017-01-01 (expiring at the
// end of 2026), can be replaced from a leap-seconds.list text checked by its
// SHA-1 line, written back in that format, and extended by an announced leap
// second. It is changed only under one process-wide mutex (install, announce,
// export) and read without it: an installed list replaces the old one by one
// pointer store, and no entry of the process table is freed while the
// process runs.
//
// Results: 0 success, 1 nothing changed, negative codes below.
#pragma once

#include <cstddef>
#include <cstdint>

struct TLWDateTime;

enum : int {
    TLW_LEAPSEC_OK = 0,
    TLW_LEAPSEC_UNCHANGED = 1,
    TLW_LEAPSEC_ERR_ARG = -1,    // missing argument, bad month/year, format, range
    TLW_LEAPSEC_ERR_EMPTY = -2,  // no entries; read_lsf_file without a table
    TLW_LEAPSEC_ERR_NO_PATH = -3,
    TLW_LEAPSEC_ERR_NO_FILE = -10,
    TLW_LEAPSEC_ERR_ACCESS = -20,
    TLW_LEAPSEC_ERR_OPEN = -30,
    TLW_LEAPSEC_ERR_SIZE = -31,
    TLW_LEAPSEC_ERR_TOO_LARGE = -32,  // file above 65536 bytes
    TLW_LEAPSEC_ERR_NO_MEMORY = -33,
    TLW_LEAPSEC_ERR_SHORT_READ = -34,
    TLW_LEAPSEC_ERR_NO_TEXT = -40,
    TLW_LEAPSEC_ERR_HASH = -45,       // SHA-1 mismatch or no "#h" line
    TLW_LEAPSEC_ERR_NO_UPDATE = -46,  // no "#$" line
    TLW_LEAPSEC_ERR_NO_EXPIRY = -47,  // no "#@" line
};

constexpr int TLW_LEAPSEC_MAX_FILE = 65536;
constexpr int64_t TLW_NTP_GPS_EPOCH = 2524953600LL;  // NTP second of 1980-01-06 00:00
constexpr int32_t TLW_MJD_GPS_EPOCH = 44244;
constexpr int32_t TLW_MJD_NTP_EPOCH = 15020;  // 1900-01-01

struct TLWGpsTime {
    int16_t week;
    double sec;  // seconds of week
};

// One TAI-UTC step.
struct LeapEntry {
    int64_t ntp;      // NTP second of 00:00 UTC of the day of change
    int32_t tai_utc;  // valid from then on
    int32_t week;     // the same instant in GPS time
    double sec;
    LeapEntry* next;    // next older entry
    int32_t allocated;  // 1 allocated at run time, 0 built in (never freed)
};

struct LeapTable {
    int64_t expiry_ntp;
    int64_t update_ntp;  // last update
    double expiry_mjd;
    double update_mjd;
    LeapEntry* entries;  // newest first
    uint32_t hash[5];    // SHA-1 of the text it came from; zero when built in
};

// Links the built-in table (it is linked statically; kept for callers).
int TLWLeapSec_Init(void);

// Calendar ------------------------------------------------------------------
// 0; 1 year below -4699 (nothing written); 2 month outside 1..12 (nothing
// written); 3 day below 1 or beyond the month's length (MJD still written).
int TLWLeapSec_YmdToMjd(int year, int month, int day, int32_t* mjd);
int TLWLeapSec_YmdToMjdF(int year, int month, int day, double* mjd);
// 0, or -1 when MJD <= -2395520 or >= 1e9.
int TLWLeapSec_MjdToYmd(double mjd, int16_t* year, uint8_t* month, uint8_t* day, double* frac);
int TLWLeapSec_MjdToYdoy(double mjd, int16_t* year, int16_t* doy, double* frac);
void TLWLeapSec_DayFracToHms(double frac, uint8_t* hour, uint8_t* minute, double* sec);
// 0, or -1 when MJD >= 1e9.
int TLWLeapSec_MjdToDecYear(double mjd, double* year);
void TLWLeapSec_GpsToMjd(int16_t week, double sec, int32_t* mjd, double* frac);
int TLWLeapSec_GpsToMjdRc(int16_t week, double sec, int32_t* mjd, double* frac);
void TLWLeapSec_MjdToGps(int32_t mjd, double frac, int16_t* week, double* sec);

// UTC date to GPS time with GPS-UTC of the table, looked up at the UTC
// instant against each entry's UTC second, so times just after a leap second
// get the new value.
void TLWLeapSec_UtcToGps(const TLWDateTime* utc, TLWGpsTime* gps);
int TLWLeapSec_UtcToGpsRc(const TLWDateTime* utc, TLWGpsTime* gps);
// Current system UTC as GPS time; 0, or the system layer's code.
int TLWLeapSec_NowGps(TLWGpsTime* gps);

// Lookups (no lock) ---------------------------------------------------------
// GPS-UTC in seconds at a GPS time; 0 when no entry applies.
int TLWLeapSec_GetGpsUtc(int32_t week, double sec);
// As TLWLeapSec_GetGpsUtc with the week cut to 16 bits.
int TLWLeapSec_GpsUtc(int32_t week, double sec);
// GPS-UTC by whole-second comparison of NTP seconds.
int TLWLeapSec_GetGpsUtcSec(int32_t week, double sec);
void TLWLeapSec_ExpiryGps(int32_t* week, double* sec);
void TLWLeapSec_ExpiryDate(int* year, int* month, int* day);
// Last day before the newest change of TAI-UTC; zeros for an empty table.
void TLWLeapSec_LastChangeDate(int* year, int* month, int* day);

// Changes (under the table mutex) ---------------------------------------------
// An announced step: v is GPS-UTC from 00:00 UTC of the first day of the
// month after (year, month) on, w = v + announced change (or v); the table
// expires at 00:00 UTC of the last day of (exp_year, exp_month).
// 0 changed; 1 nothing to change; -1 bad month or year.
int TLWLeapSec_AddAnnounced(int year, int month, int v, int w, int exp_year, int exp_month);
// Parses the text and installs it when newer: 0 installed, 1 not newer,
// negative on failure (warning on standard error).
int TLWLeapSec_UpdateFromLsList(const char* text, size_t len);
int TLWLeapSec_LoadLsFile(const char* path);
// Writes the process table as a leap-seconds.list text: 0, or -1 (missing
// argument, or the text does not fit; nothing is written past the buffer).
int TLWLeapSec_ExportLsList(char* buf, size_t size, size_t* len);
// Installs a parsed table (its entries move into the process table):
// 0 installed, 1 not newer (also for a table without entries), -1 null.
int TLWLeapSec_Install(LeapTable* parsed);

// Tables of the caller ------------------------------------------------------
// 0 filled; 1 same hash as the target; negative on failure.
int TLWLeapSec_ParseLsList(LeapTable* target, const char* text, size_t len);
int read_lsf_file(LeapTable* target, const char* path);
int TLWLeapSec_WriteLsList(const LeapTable* table, char* buf, size_t size, size_t* len);
// Frees the allocated entries (up to the first built-in one), clears the record.
void TLWLeapSec_FreeTable(LeapTable* table);
