// Solid-earth tide of a station for the observation corrections: a
// per-station window of 31 displacement samples 120 s apart (one hour),
// answered by linear interpolation, and the model driver that fills it.
//
// A window is rebuilt when a request falls outside [start, start + 3600 s)
// or the station has moved more than 2 km since the window was computed.
// A rebuild costs three Sun and three Moon evaluations and 31 model
// evaluations; every other request is a constant-time interpolation.
//
// Station positions are ellipsoidal latitude and longitude (radians) and
// height (m), the first three doubles of a StaPos record. Displacements are
// north, east, up (DNEU) and Earth-fixed X, Y, Z (DXYZ), in metres.
//
// The caches are not locked: each belongs to one observation control, used
// by one thread at a time.
#pragma once

#include <cstdint>

constexpr int TIDES_CACHE_SAMPLES = 31;
constexpr double TIDES_CACHE_STEP = 120.0;

struct tides_cache {
    int64_t window_week;  // GPS week of the first sample; 0: no window yet
    double window_start;  // GPS seconds of week of the first sample
    double window_span;   // (samples - 1) x step
    int64_t nsamples;
    double step;
    double lat;  // station for which the window was computed
    double lon;
    double hgt;
    double coslat;
    double neu[TIDES_CACHE_SAMPLES][3];
    double xyz[TIDES_CACHE_SAMPLES][3];
};

// Displacement of the station at GPS week and seconds of week. A nonzero
// keep_permanent keeps the permanent tide in the result. 0, or -1 when the
// cache cannot be allocated or no slot is given (slot stays null), or when
// the time or the station position is not a finite number (cache unchanged);
// the outputs are then untouched.
int tides_solid_earth(const double sta[3], uint16_t week, double dneu[3], double dxyz[3], int32_t keep_permanent,
                      tides_cache** slot, double sec);
int tides_solid_earth_cached(const double sta[3], uint16_t week, double dneu[3], double dxyz[3], int32_t keep_permanent,
                             tides_cache** slot, double sec);
// Frees the cache of the slot (if any) and nulls the slot; 0.
int tides_free(tides_cache** slot);
int tides_free_cache(tides_cache** slot);

// Fills count samples step seconds apart from (week, first_sec) with the
// displacement of the model: 1 the conventional model of tidelib::tide from
// the Sun and Moon terms (position P0 at the first sample, velocity V,
// acceleration A; Earth-fixed, m), GPS time taken as UTC; 2 the harmonic
// model tidelib::kxltid (station height not used, the permanent tide always
// kept); 3 the tidal-potential model tidelib::potdisp. Models 2 and 3 take
// GPS time and do not use the Sun and Moon terms. A nonzero keep_permanent is
// passed as 1. 0, or -1 without touching the outputs for any other model, a
// station or time that is not a finite number, or a sample more than 1e9 s
// from the start of the week.
int tidelib_driver(const double sta[3], const int& week, const double& first_sec, const double& step, const int& count,
                   const int& model, const int& keep_permanent, double neu[][3], double xyz[][3],
                   const double sun_p0[3], const double moon_p0[3], const double sun_v[3], const double moon_v[3],
                   const double sun_a[3], const double moon_a[3]);

// Ellipsoid record: a, b, e, e^2, e', e'^2, f, c (polar radius of
// curvature), n = (a - b) / (a + b), (a^2 - b^2) / (a^2 + b^2), b / a.
constexpr int TIDES_ELLIPSOID_FIELDS = 11;

// Fills the record from the semi-major axis and, by selector, 1 the
// semi-minor axis, 2 the first eccentricity, 3 e^2, 4 the flattening. Another
// selector is reported on standard output and the record is filled from the
// e^2 it already holds.
void INELL(const double& a, const double& param, const int& selector, double rec[TIDES_ELLIPSOID_FIELDS]);

namespace tidelib {

// Direction 1: GPS week and seconds (up to one week outside [0, 604800)) to
// calendar year, day of year (1 = 1 January), hour, minute and seconds of the
// minute. Valid from 1980 to the end of 2099. Other directions do nothing.
void ydms(const int& week, const double& sec, int& year, int& doy, int& hour, int& minute, double& second,
          const int& direction);

}  // namespace tidelib
