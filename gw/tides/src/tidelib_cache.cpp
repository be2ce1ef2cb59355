// Per-station tide window and the model driver.
#include <cmath>
#include <cstdio>
#include <new>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "tides/tidelib_cache.h"
#include "tides/tidelib_harmonic.h"
#include "tides/tidelib_potential.h"
#include "tides/tidelib_solid.h"
#include "tides/tidelib_sunmoon.h"

namespace {

constexpr double kDaySec = 86400.0;
// A stored window is reused only while the station stays within this many kilometres of where the
// window was built, as estimated in tides_solid_earth_cached.
constexpr double kMaxMoveKm = 2.0;
// Radius of the sphere that turns radian differences of latitude and longitude into kilometres;
// for example, 0.0003 rad of latitude gives about 1.9 km, just under kMaxMoveKm.
constexpr double kSphereKm = 6378.0;
// WGS84 first eccentricity; INELL with selector 2 squares it into the e2 used for the
// prime-vertical radius in tidelib_driver.
constexpr double kWgs84E = 0.0818191908426;
constexpr double kRadToDeg = 57.29577951308232;
// MJD of GPS week 0, day 0; model 3 adds 7 days per week and the whole days of the sample time to
// it.
constexpr int kGpsEpochMjd = 44244;
// Sample times are seconds from the start of the given week.
constexpr double kMaxSampleSec = 1e9;

// Calendar month and day of a day of year; February has 29 days in every
// year divisible by 4 (the driver's range ends in 2099).
void doy_to_month_day(int year, int doy, int& month, int& day) {
    // Month lengths of a common year; the leap day is added inside the loop.
    static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    month = 1;
    day = doy;
    // The loop stops after November, so month never exceeds 12 and any remainder stays in
    // December. For 2020 and doy 60, January takes 31 and leaves 29, which fits February's 29
    // days, giving 29 February.
    for (int m = 0; m < 11; ++m) {
        const int len = kLen[m] + (m == 1 && year % 4 == 0 ? 1 : 0);
        if (day <= len) break;
        day -= len;
        ++month;
    }
}

// North, east, up of an Earth-fixed vector (rows of rot: north, east, up).
void neu_from_xyz(const double rot[3][3], const double xyz[3], double neu[3]) {
    // Each output component is one row of rot dotted with xyz, so rot must hold the north, east
    // and up unit vectors as its rows.
    for (int r = 0; r < 3; ++r) neu[r] = rot[r][0] * xyz[0] + rot[r][1] * xyz[1] + rot[r][2] * xyz[2];
}

// Position at s seconds from the terms P0, V, A.
void eval_body(const double p0[3], const double v[3], const double a[3], double s, double out[3]) {
    // s counts seconds from the window start; with the terms from sun_moon_terms this returns the
    // start, middle and end positions exactly and is quadratic in between.
    for (int i = 0; i < 3; ++i) out[i] = p0[i] + v[i] * s + 0.5 * a[i] * s * s;
}

// A null slot and an empty slot are both accepted, and the slot is cleared after deletion, so a
// second free does nothing.
void free_slot(tides_cache** slot) {
    if (slot && *slot) {
        delete *slot;
        *slot = nullptr;
    }
}

// Sun and Moon terms of a window starting at (week, sec): positions at the
// start, the middle and the end give velocity and acceleration.
void sun_moon_terms(uint16_t week, double sec, double sun_p0[3], double moon_p0[3], double sun_v[3], double moon_v[3],
                    double sun_a[3], double moon_a[3]) {
    // GPS-UTC and the MJD are taken once at the window start; the later samples reuse this GPS-UTC
    // value and only advance the MJD.
    const double gps_utc = TLWLeapSec_GetGpsUtc(week, sec);
    int32_t mjd_day = 0;
    double mjd_frac = 0.0;
    TLWLeapSec_GpsToMjdRc(static_cast<int16_t>(week), sec, &mjd_day, &mjd_frac);
    const double mjd = mjd_day + mjd_frac;
    // Half the window span, so the three ephemeris evaluations fall at 0, half and 2*half seconds.
    const double half = (TIDES_CACHE_SAMPLES - 1) * TIDES_CACHE_STEP / 2.0;  // 1800 s
    double sun[3][3], moon[3][3];
    for (int k = 0; k < 3; ++k) {
        // Offsets are converted from seconds to days; for example, k = 1 adds 1800 / 86400 =
        // 0.0208333 days.
        const double m = mjd + k * half / kDaySec;
        // Pole coordinates and UT1-UTC are passed as zero.
        tidelib::sun_position_ecef(gps_utc, sun[k], m, 0.0, 0.0, 0.0);
        tidelib::moon_position_ecef(gps_utc, moon[k], m, 0.0, 0.0, 0.0);
    }
    for (int i = 0; i < 3; ++i) {
        sun_p0[i] = sun[0][i];
        moon_p0[i] = moon[0][i];
        // The second difference over three equally spaced samples gives the constant acceleration
        // of the quadratic through them.
        sun_a[i] = (sun[2][i] - 2.0 * sun[1][i] + sun[0][i]) / (half * half);
        moon_a[i] = (moon[2][i] - 2.0 * moon[1][i] + moon[0][i]) / (half * half);
        // Velocity solves p1 = p0 + v*half + 0.5*a*half^2 for v, so eval_body at s = half gives
        // back sun[1] or moon[1].
        sun_v[i] = (sun[1][i] - sun[0][i] - 0.5 * sun_a[i] * half * half) / half;
        moon_v[i] = (moon[1][i] - moon[0][i] - 0.5 * moon_a[i] * half * half) / half;
    }
}

}  // namespace

namespace tidelib {

// Converts a GPS week and seconds of week to year, 1-based day of year and time of day. Any
// direction other than 1 returns at once and leaves every output as the caller set it.
void ydms(const int& week, const double& sec, int& year, int& doy, int& hour, int& minute, double& second,
          const int& direction) {
    if (direction != 1) return;
    static constexpr int kEpochDay = 5;  // 1980-01-06 counted from 1980-01-01 = day 0
    static constexpr int kEpochYear = 1980;
    int w = week;
    double s = sec;
    // Seconds up to one week out of range on either side are folded into the adjacent week; larger
    // offsets go through the day count below as they are.
    if (s < 0.0) {
        s += GNSS_WEEK_SECONDS;
        --w;
    } else if (s >= GNSS_WEEK_SECONDS) {
        s -= GNSS_WEEK_SECONDS;
        ++w;
    }
    // Day of week and seconds of day; floor keeps sod in [0, 86400) even when s is still negative.
    const double day_of_week = std::floor(s / kDaySec);
    const double sod = s - day_of_week * kDaySec;
    // Days since 1980-01-01; for week 0, second 0 this is 5, giving year 1980 and doy 6.
    const double days = 7.0 * w + kEpochDay + day_of_week;
    // The year is the count of whole 365.25-day spans in days, and doy is the remainder plus one.
    year = kEpochYear + static_cast<int>(std::floor(days / 365.25));
    doy = static_cast<int>(std::floor(days - 365.25 * (year - kEpochYear))) + 1;
    hour = static_cast<int>(std::floor(sod / 3600.0));
    minute = static_cast<int>(std::floor((sod - 3600.0 * hour) / 60.0));
    second = sod - 3600.0 * hour - 60.0 * minute;
}

}  // namespace tidelib

// Fills an ellipsoid record from the semi-major axis a and one shape parameter chosen by selector:
// 1 takes the semi-minor axis, 2 the eccentricity, 3 the squared eccentricity and 4 the
// flattening. Any other selector prints a message and keeps rec[3] as the squared eccentricity, so
// rec must then hold it beforehand.
void INELL(const double& a, const double& param, const int& selector, double rec[TIDES_ELLIPSOID_FIELDS]) {
    double e2 = rec[3];
    switch (selector) {
        case 1: e2 = (a * a - param * param) / (a * a); break;
        case 2: e2 = param * param; break;
        case 3: e2 = param; break;
        case 4: e2 = 2.0 * param - param * param; break;
        default:
            std::printf(" SUBROUTINE INELL\n");
            std::printf(" ILLEGAL PARAMETER SELECTION IP = %5d\n", selector);
            break;
    }
    // The record holds a, b, e, e2, the second eccentricity and its square, 1 - b/a, a^2/b,
    // (a-b)/(a+b), (a^2-b^2)/(a^2+b^2) and b/a.
    const double b = a * std::sqrt(1.0 - e2);
    rec[0] = a;
    rec[1] = b;
    rec[2] = std::sqrt(e2);
    rec[3] = e2;
    rec[5] = e2 / (1.0 - e2);
    // rec[5] is written first because rec[4] is its square root.
    rec[4] = std::sqrt(rec[5]);
    rec[6] = 1.0 - std::sqrt(1.0 - e2);
    rec[7] = a / std::sqrt(1.0 - e2);
    rec[8] = (a - b) / (a + b);
    rec[9] = (a * a - b * b) / (a * a + b * b);
    rec[10] = b / a;
}

// Computes count samples of the tide displacement, step seconds apart from first_sec in the given
// week, at the geodetic station sta (latitude and longitude in radians, height in metres) into neu
// and xyz. Model 1 uses tide with the quadratic Sun and Moon terms, 2 uses kxltid and 3 uses
// potdisp. Returns -1 for any other model or for non-finite or oversized inputs, else 0; with
// count 0 or less nothing is written.
int tidelib_driver(const double sta[3], const int& week, const double& first_sec, const double& step, const int& count,
                   const int& model, const int& keep_permanent, double neu[][3], double xyz[][3],
                   const double sun_p0[3], const double moon_p0[3], const double sun_v[3], const double moon_v[3],
                   const double sun_a[3], const double moon_a[3]) {
    if (model < 1 || model > 3) return -1;
    // Nothing that is not a number reaches the models (their time tables,
    // calendar and argument reductions), nor a sample time no calendar
    // integer can hold: the caller skips the epoch.
    const double last_sec = first_sec + (count > 0 ? count - 1 : 0) * step;
    if (!std::isfinite(first_sec) || !std::isfinite(last_sec) || std::fabs(first_sec) > kMaxSampleSec ||
        std::fabs(last_sec) > kMaxSampleSec || !std::isfinite(sta[0]) || !std::isfinite(sta[1]) ||
        !std::isfinite(sta[2]))
        return -1;

    double ell[TIDES_ELLIPSOID_FIELDS] = {};
    // Selector 2 turns kWgs84E into e2 = kWgs84E^2 in ell[3].
    INELL(GNSS_WGS84_A, kWgs84E, 2, ell);
    const double e2 = ell[3];

    const double phi = sta[0], lam = sta[1], h = sta[2];
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lam), cl = std::cos(lam);
    // Columns: north, east, up.
    const double rot[3][3] = {{-sp * cl, -sp * sl, cp}, {-sl, cl, 0.0}, {cp * cl, cp * sl, sp}};
    // Prime-vertical radius of curvature; xsta is the Earth-fixed position of the geodetic
    // station, which model 1 needs.
    const double n = GNSS_WGS84_A / std::sqrt(1.0 - e2 * sp * sp);
    const double xsta[3] = {(n + h) * cp * cl, (n + h) * cp * sl, ((1.0 - e2) * n + h) * sp};
    // Models 2 and 3 take the station in degrees and never its height.
    const double sta_deg[3] = {phi * kRadToDeg, lam * kRadToDeg, 0.0};
    // Any non-zero request is passed on as 1.
    const int keep = keep_permanent != 0 ? 1 : 0;
    // Revision 0 selects, inside tide, the Julian-date and TT-UTC table time path and the positive
    // east sign in step2diu.
    constexpr int revision = 0;

    for (int i = 0; i < count; ++i) {
        // s is relative to first_sec, which is what eval_body expects when the Sun and Moon terms
        // belong to a window starting at first_sec.
        const double s = i * step;
        const double t = first_sec + s;
        int year = 0, doy = 0, hour = 0, minute = 0;
        double second = 0.0;
        if (model == 1) {
            double xsun[3], xmon[3];
            eval_body(sun_p0, sun_v, sun_a, s, xsun);
            eval_body(moon_p0, moon_v, moon_a, s, xmon);
            // tide takes a calendar date and decimal hours, so ydms splits the GPS time and the
            // day of year is turned into month and day.
            tidelib::ydms(week, t, year, doy, hour, minute, second, 1);
            int month = 0, day = 0;
            doy_to_month_day(year, doy, month, day);
            // hours is a fresh local for each sample because tide may shift it by TT-UTC.
            double hours = hour + minute / 60.0 + second / 3600.0;
            tidelib::tide(year, month, day, hours, keep, xsta, xsun, xmon, xyz[i], revision);
            neu_from_xyz(rot, xyz[i], neu[i]);
        } else if (model == 2) {
            tidelib::ydms(week, t, year, doy, hour, minute, second, 1);
            // kxltid takes years since 1900, day of year and decimal hours; for example, 14:30:36
            // gives 14 + (0.6 + 30) / 60 = 14.51 hours.
            const double tvec[3] = {double(year - 1900), double(doy), hour + (second / 60.0 + minute) / 60.0};
            constexpr int mode = 2;
            // A gravity below 1 makes kxltid compute normal gravity at the station instead.
            constexpr double gravity = -1.0;
            double geocentric[3], une[3];
            tidelib::kxltid(mode, gravity, sta_deg, tvec, geocentric, xyz[i], une);
            // kxltid's third output is up, north, east; these lines reorder it to north, east, up.
            neu[i][0] = une[1];
            neu[i][1] = une[2];
            neu[i][2] = une[0];
        } else {
            // Model 3 needs the MJD and the day fraction; for example, t = 90000 s gives days = 1
            // and fraction = 3600 / 86400 = 0.041667.
            const double days = std::floor(t / kDaySec);
            const int mjd_day = 7 * week + kGpsEpochMjd + static_cast<int>(days);
            const double fraction = t / kDaySec - days;
            // potdisp writes straight into neu[i], whose components are passed in the order east,
            // north, up; xyz is then rebuilt from neu with the transpose of rot.
            tidelib::potdisp(sta_deg[0], sta_deg[1], mjd_day, fraction, neu[i][1], neu[i][0], neu[i][2], keep);
            for (int r = 0; r < 3; ++r)
                xyz[i][r] = rot[0][r] * neu[i][0] + rot[1][r] * neu[i][1] + rot[2][r] * neu[i][2];
        }
    }
    return 0;
}

// Returns the model-1 displacement at (week, sec) by linear interpolation in a per-station window
// of TIDES_CACHE_SAMPLES samples held in *slot. The window is allocated on first use and rebuilt
// when the time falls outside it or the station has moved more than kMaxMoveKm. Returns -1 on a
// null slot, non-finite input or failed allocation, or the driver's code when a rebuild fails. The
// caller owns *slot and frees it with tides_free_cache.
int tides_solid_earth_cached(const double sta[3], uint16_t week, double dneu[3], double dxyz[3], int32_t keep_permanent,
                             tides_cache** slot, double sec) {
    if (!slot) return -1;
    // A time or position that is not a number would build a window of
    // nonsense that every later request rebuilds; the caller skips the epoch.
    if (!std::isfinite(sec) || !std::isfinite(sta[0]) || !std::isfinite(sta[1]) || !std::isfinite(sta[2])) return -1;
    tides_cache* c = *slot;
    double u = 0.0;
    bool reuse = false;
    // A new slot is value-initialised, so window_week is 0 and the request below always builds a
    // window.
    if (!c) {
        c = new (std::nothrow) tides_cache{};
        if (!c) return -1;
        *slot = c;
        c->lat = sta[0];
        c->lon = sta[1];
        c->hgt = sta[2];
        c->coslat = std::cos(sta[0]);
    } else if (c->window_week > 0) {
        // Offset in seconds of the request from the window start, counted across week boundaries.
        u = (static_cast<double>(week) - static_cast<double>(c->window_week)) * GNSS_WEEK_SECONDS + sec -
            c->window_start;
        // Longitude differences are scaled by the cosine of the stored latitude; height changes
        // are not counted.
        const double move_km = (std::fabs(sta[0] - c->lat) + std::fabs(sta[1] - c->lon) * c->coslat) * kSphereKm;
        reuse = u >= 0.0 && u < c->window_span && move_km <= kMaxMoveKm;
    }

    if (!reuse) {
        double sun_p0[3], moon_p0[3], sun_v[3], moon_v[3], sun_a[3], moon_a[3];
        // A rebuild starts the window at the requested time, so its first sample is exactly that
        // epoch.
        sun_moon_terms(week, sec, sun_p0, moon_p0, sun_v, moon_v, sun_a, moon_a);
        const int w = week, count = TIDES_CACHE_SAMPLES, model = 1, keep = keep_permanent;
        const double step = TIDES_CACHE_STEP;
        const int rc = tidelib_driver(sta, w, sec, step, count, model, keep, c->neu, c->xyz, sun_p0, moon_p0, sun_v,
                                      moon_v, sun_a, moon_a);
        // On failure the slot keeps its earlier window fields; a slot that was just allocated
        // keeps window_week 0 and is rebuilt on the next call.
        if (rc != 0) return rc;
        c->window_week = week;
        c->window_start = sec;
        c->nsamples = TIDES_CACHE_SAMPLES;
        c->step = TIDES_CACHE_STEP;
        // The span is (samples - 1) * step, and reuse needs u strictly below it.
        c->window_span = (TIDES_CACHE_SAMPLES - 1) * TIDES_CACHE_STEP;
        c->lat = sta[0];
        c->lon = sta[1];
        c->hgt = sta[2];
        c->coslat = std::cos(sta[0]);
        // The request now lies at the window start.
        u = 0.0;
    }

    // k is clamped to [0, samples - 2] so that k + 1 is always a stored sample; because reuse
    // keeps u in [0, span), f stays in [0, 1).
    double kf = std::floor(u / TIDES_CACHE_STEP);
    if (kf < 0.0) kf = 0.0;
    if (kf > TIDES_CACHE_SAMPLES - 2) kf = TIDES_CACHE_SAMPLES - 2;
    const int k = static_cast<int>(kf);
    const double f = u / TIDES_CACHE_STEP - k;
    for (int i = 0; i < 3; ++i) {
        // Linear interpolation; for example, u = 1.5 steps gives k = 1 and f = 0.5, the mean of
        // samples 1 and 2.
        dneu[i] = c->neu[k][i] + f * (c->neu[k + 1][i] - c->neu[k][i]);
        dxyz[i] = c->xyz[k][i] + f * (c->xyz[k + 1][i] - c->xyz[k][i]);
    }
    return 0;
}

int tides_solid_earth(const double sta[3], uint16_t week, double dneu[3], double dxyz[3], int32_t keep_permanent,
                      tides_cache** slot, double sec) {
    // Behaves exactly as tides_solid_earth_cached.
    return tides_solid_earth_cached(sta, week, dneu, dxyz, keep_permanent, slot, sec);
}

int tides_free_cache(tides_cache** slot) {
    // Deletes the window and nulls *slot; always returns 0.
    free_slot(slot);
    return 0;
}

int tides_free(tides_cache** slot) { return tides_free_cache(slot); }
