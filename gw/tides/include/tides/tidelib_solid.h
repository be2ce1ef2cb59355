// Conventional solid-earth tide displacement of a station from the Sun and
// Moon positions (the DEHANTTIDEINEL routine set with the 2003 constants):
// step 1 in the time domain with degree-2 and degree-3 Love and Shida
// numbers, their latitude dependence and out-of-phase parts; step 2 the
// frequency-dependent corrections of the diurnal and long-period bands; and
// an optional removal of the permanent tide.
//
// The revision flag chooses the time handling of step 2:
//   0      the service's path: T from UTC (not moved to TT), the hours of the
//          day advanced by TT-UTC of the tabulated TT-UTC series, and the
//          older sign of the out-of-phase east term of the diurnal band;
//   not 0  the later published form: T in TT with TAI-UTC of the ERFA
//          leap-second table, hours of the day in UTC, and the corrected sign.
//
// Positions and displacements are Earth-fixed X, Y, Z in metres. Every
// argument is taken by reference, as the routine set's callers pass them.
// The constants are compile-time tables: the routines keep no mutable state
// and may run on several threads.
#pragma once

namespace tidelib {

// Station displacement (X, Y, Z, m) at the UTC date year-month-day and hours
// of day. keep_permanent: 0 removes the permanent tide, any other value keeps
// it. With revision 0, hours is advanced by TT-UTC / 3600 (the caller's
// variable changes).
void tide(const int& year, const int& month, const int& day, double& hours, const int& keep_permanent,
          const double xsta[3], const double xsun[3], const double xmon[3], double dxtide[3], const int& revision);

// Step 1: out-of-phase diurnal and semi-diurnal parts and the latitude
// dependence of the Love numbers. fac2sun / fac2mon are the degree-2 factors
// (mass ratio x R_E x (R_E / R_body)^3). The correction is written, not added.
void st1idiu(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
             const double& fac2mon, double xcorsta[3]);
void st1isem(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
             const double& fac2mon, double xcorsta[3]);
void st1l1(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
           const double& fac2mon, double xcorsta[3]);

// Step 2: hours of day, T in Julian centuries since J2000.
void step2diu(const double& hours, const double& t, const int& revision, const double xsta[3], double xcorsta[3]);
void step2lon(const double& t, const double xsta[3], double xcorsta[3]);

// TT-UTC (s) of the tabulated series at a calendar date (revision 0 path).
void dutc(const int& year, const int& month, const int& day, double& tt_utc);

// Calendar date to the two-part Julian date (zero point 2400000.5 and MJD);
// status 0, -1 bad year, -2 bad month, -3 bad day.
void iau_cal2jd(const int& year, const int& month, const int& day, double& djm0, double& djm, int& status);
// TAI-UTC (s) of a UTC date and fraction of day from the ERFA leap-second
// table; status 0, 1 doubtful year, -1 bad year, -2 bad month, -3 bad day,
// -4 bad fraction, -5 internal error.
void iau_dat(const int& year, const int& month, const int& day, const double& fraction, double& tai_utc, int& status);

// Julian date of a calendar date and hours of day (Gregorian from 1582-10-15).
double julian_date(const int& year, const int& month, const int& day, const double& hours);

// Scalar product of a and b with both norms; norm of a three-vector; zeroing.
void sprod(const double a[3], const double b[3], double& scal, double& ra, double& rb);
double norm8(const double a[3]);
void zero_vec8(double a[3]);

}  // namespace tidelib
