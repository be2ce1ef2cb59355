// Calendar functions of the file-name builders and the RINEX code: day of
// year, GPS week and seconds to and from calendar dates (leap years every
// fourth year, valid 1901..2099), MJD helpers and TAI-UTC by MJD.
#pragma once

#include <cstdint>

struct TLWSysTime;

int64_t md_to_doy(int64_t year, int64_t month, int64_t day);
void doy_to_md(int64_t year, int64_t doy, int64_t* month, int64_t* day);
int doy_to_md_rc(int64_t year, int64_t doy, int64_t* month, int64_t* day);  // 0

// Return the seconds of the minute.
double gps_to_ydoyhms(int64_t week, double sow, int64_t* year, int64_t* doy, int64_t* hour, int64_t* minute,
                      double* sec);
double gps_to_ymdhms(int64_t week, double sow, int64_t* year, int64_t* month, int64_t* day, int64_t* hour,
                     int64_t* minute, double* sec);
// Two-digit years: below 81 is 20xx, 81..99 is 19xx.
void ydoyhms_to_gps(int64_t year, int64_t doy, int64_t hour, int64_t minute, double sec, int64_t* week, double* sow);
void ymdhms_to_gps(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, double sec, int64_t* week,
                   double* sow);
// direction < 2: GPS to calendar; otherwise calendar to GPS (two-digit years:
// below 80 is 20xx, 80..99 is 19xx).
void gps_ydoy_convert(int64_t* week, double* sow, int64_t* year, int64_t* doy, int64_t* hour, int64_t* minute,
                      double* sec, int direction);
// Calendar conversion of a system time record, without leap seconds.
void daterec_to_gps(const TLWSysTime* t, int64_t* week, double* sow);

int mjd_to_gps(int64_t mjd, double frac, int16_t* week, double* sow);      // 0
int mjd_to_ymd(int64_t mjd, int64_t* year, int64_t* month, int64_t* day);  // 0; -1 MJD > 999999999

int64_t tai_utc_by_mjd(int64_t mjd);
int64_t gps_utc_by_mjd(int64_t mjd);
int64_t gps_utc_at(int64_t week, double sow);
