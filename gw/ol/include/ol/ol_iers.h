// Ocean-loading admittance interpolation (the HARDISP routine set): from the
// eleven main tidal constituents of a BLQ block to 342 constituents, by
// splines of the ocean admittance over frequency within each tidal band,
// plus the Doodson arguments of the constituents and the cosine-sum
// recursion that evaluates the resulting harmonic series.
//
// The constituent table is constant data; the only state kept between calls
// is the caller's TdfrphState (the Doodson arguments of the last calendar
// time). Every argument is taken by reference or by pointer.
#pragma once

#include <cstdint>

namespace ol_iers {

constexpr int NT = 342;        // constituents of the admittance table
constexpr int MAX_MATCH = 20;  // input constituents matched at most

// Calendar time (UTC: year, day of year, hour, minute, second) and the
// Doodson phases (degrees) and frequencies (cycles per day) saved for it.
struct TdfrphState {
    int32_t itm[5];
    int32_t itm_saved[5];
    double d[6];
    double dd[6];
};

// For each input constituent (amplitude, Doodson numbers, phase in degrees),
// interpolates the admittance to the constituents of the table and writes
// their amplitudes, frequencies (cycles per day) and phases (degrees); nout is
// the number written (at most NT).
void admint(const double ampin[], const int idtin[][6], const double phin[], double amp[], double f[], double p[],
            const int& nin, int& nout, TdfrphState& st);

// Frequency (cycles per day) and phase (degrees, [0, 360)) of the
// constituent with Doodson numbers idood at the calendar time of st; the
// Doodson arguments are recomputed only when that time changed.
void tdfrph(const int idood[6], double& freq, double& phase, TdfrphState& st);

// ET-UTC (s) on the UTC day mjd: TAI-UTC of the process leap-second table
// plus 32.184 s.
void etutc(const int& mjd, double& delta);

// Second derivatives s of the cubic spline through (x, u), n points with x
// strictly increasing; end slopes from parabolas through the first and last
// three points; straight lines (s = 0) for 3 points or fewer. a: n doubles
// of work space.
void spline(const int& n, const double x[], const double u[], double s[], double a[]);
// Spline value at y; outside [x[0], x[n-1]] the end value; 0 for n < 1.
double eval(const double& y, const int& n, const double x[], const double u[], const double s[]);
// Sorts x ascending, applying the same exchanges to k.
void shells(double x[], int k[], const int& n);

// Julian day number (at noon) of it = year, month, day.
int juldat(const int it[3]);
// 1 for a Gregorian leap year, else 0.
int leap(const int& year);
// Days of the year before month m.
int mday(const int& year, const int& m);
// Year and day of year to year, month, day.
void toymd(const int it1[2], int it2[3]);

// Sum of nf cosines at equal steps: set-up from the cosine and sine
// coefficients hc (2 per constituent) and the step angles om (radians per
// step) into scr (3 per constituent), then one value per step.
void recurs_setup(const double hc[], const int& nf, const double om[], double scr[]);
double recurs_step(const int& nf, double scr[]);

}  // namespace ol_iers
