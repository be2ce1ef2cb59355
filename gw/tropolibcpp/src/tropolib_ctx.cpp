// Per-site delay tables: table routine, context life cycle, recompute rule,
// process-wide lock and the slant delay lookup.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "system/tlw_sys_thread.h"
#include "tropolib_internal.h"
#include "tropolibcpp/tropolib.h"
#include "tropolibcpp/tropolib_models.h"

namespace tropolib {

namespace detail {

// Default lock function held in g_lock: takes the deferred lock of the guard and passes on its
// result, 0 on success.
int lock_guard(TLWLocalMutexGuard& guard) { return guard.lock(); }

// lock_library reaches the lock only through this pointer, so any function of type LockFn stored
// here decides how the lock is taken.
LockFn g_lock = lock_guard;

// Converts a GPS week and seconds into day of year plus the fraction of the day. For example, day
// 65 at 06:30:00 gives 65 + 6.5 / 24 = 65.2708.
double gps_fractional_doy(int64_t week, double sec) {
    // A NaN fails this comparison as well, so it is also replaced by the start of the week.
    if (!(std::fabs(sec) < 1e15)) sec = 0.0;  // not finite or absurd: week start
    int64_t year = 0, doy = 0, hour = 0, minute = 0;
    double s = 0.0;
    gps_ydoy_convert(&week, &sec, &year, &doy, &hour, &minute, &s, 0);
    return static_cast<double>(doy) + (static_cast<double>(hour) + minute / 60.0 + s / 3600.0) / 24.0;
}

}  // namespace detail

namespace {

constexpr double kMinHeight = -450.0;
constexpr double kMaxHeight = 9000.0;
// Turns angle differences into metres for the 10 m rule of tropolib_update: 10 m is about 1.57e-6
// rad.
constexpr double kEarthRadius = 6370000.0;            // metres per radian of latitude
constexpr double kOffsetRadius = GNSS_WGS84_A;        // sphere of the offset tables
constexpr double kTinyAngle = 1.7453292475877967e-8;  // 1e-6 degree
constexpr double kHalfPi = GNSS_PI / 2.0;

TLWLocalMutex g_mutex;
std::once_flag g_once;
// Stays an error code until init_library has run TLWInitLocalMutex. After that it holds that
// call's result for every later caller.
int g_init_rc = TLW_SYS_ERROR;

void init_library() {
    std::call_once(g_once, [] { g_init_rc = TLWInitLocalMutex(&g_mutex); });
}

// Takes the library lock into the guard, waiting while another computation
// holds it. 0, or the failure code of the system layer.
int lock_library(TLWLocalMutexGuard& guard) {
    // Makes sure the mutex exists even when tables are computed on a context that tropolib_new_ctx
    // did not create.
    init_library();
    if (g_init_rc != 0) return g_init_rc;
    return detail::g_lock(guard);
}

// Heights outside -450..9000 m are pinned to the nearest limit, for example 9500 becomes 9000.
double limit_height(double h) { return std::clamp(h, kMinHeight, kMaxHeight); }

// Works on the whole model code, not the tens digit: 0..19 gives 0, 20..29 gives 1, 30..39 gives
// 2, anything higher gives 3. The default 46 gives 3.
int meteo_selector(int model) {
    if (model <= 19) return 0;
    if (model <= 29) return 1;
    if (model <= 39) return 2;
    return 3;
}

// Meteorology of the tens digit at a site (lat, lon radians, h ellipsoidal).
MeteoVec site_meteo(int tens, const double ell[3], double doy) {
    // The standard atmosphere uses the ellipsoidal height. The seasonal models use the orthometric
    // height from the geoid grid, and tens 4 and above share variant 4.
    if (tens == 0) return sthwth(ell[2]);
    const double h_orth = ell[2] - geoidwgs(ell[0], ell[1]);
    const double lat_deg = ell[0] * GNSS_RAD_TO_DEG;
    switch (tens) {
        case 1: return mobswthr(ell[0], h_orth, doy);
        case 2: return mobswthr2(lat_deg, h_orth, doy);
        case 3: return mobswthr4parm(lat_deg, h_orth, doy, 3);
        default: return mobswthr4parm(lat_deg, h_orth, doy, 4);
    }
}

bool valid_units(int units) { return units == 1 || units == 3 || units == 4 || units == 5 || units == 6; }

}  // namespace

void elevtab(int units, double lat, double lon, double h, double targ, const MeteoVec& m, int selector,
             ElevTables* out) {
    // Zenith delays are computed once per call. Each elevation then only needs its mapping values.
    const double h_orth = h - geoidwgs(lat, lon);
    const double lat_deg = lat * GNSS_RAD_TO_DEG;
    const double t = m.T - 273.15;
    double rh = 0.0, zd, zw;
    HopfieldParams hp{};
    // For GMF the coefficients depend only on the day (targ) and the site, so they are prepared
    // once outside the loop.
    const GmfCoeffs gmf = units == 6 ? gmf_coeffs(targ, lat, lon) : GmfCoeffs{};
    if (units == 1) {
        hp = hopfield_params(m);
        // Unit 1 takes its zenith delays from trrco1 at 90 degrees elevation. The other units use
        // Saastamoinen with the relative humidity derived from the vapour pressure.
        const DelayPair z = trrco1(targ, 90.0 / GNSS_RAD_TO_DEG, m, hp);
        zd = z.dry;
        zw = z.wet;
    } else {
        rh = relhum(t, m.e);
        zd = saastamoinen_zhd(m.P, lat, h);
        zw = saastamoinen_zwd(selector, m, rh, lat, h);
    }

    for (int i = 0; i < TROPOLIB_NELEV; ++i) {
        // Entry i has elevation i/4 degrees and the complementary zenith angle (360 - i)/4
        // degrees, so entry 360 is the zenith.
        double elev = i * 0.25 / GNSS_RAD_TO_DEG;
        double zen = (360 - i) * 0.25 / GNSS_RAD_TO_DEG;
        // At entry 0, units 3..5 evaluate their mapping 1e-6 degree above the horizon, and GMF
        // uses a zenith angle 1e-6 degree short of 90.
        if (i == 0) {
            if (units >= 3 && units <= 5) elev = kTinyAngle;
            if (units == 6) zen = kHalfPi - kTinyAngle;
        }
        double md, mw, dry, wet;
        if (units == 1) {
            const DelayPair d = trrco1(targ, elev, m, hp);
            dry = d.dry;
            wet = d.wet;
            // Unit 1 gives slant delays directly. Its mapping values are recovered as slant over
            // zenith delay for the offsets below.
            md = dry / zd;
            mw = wet / zw;
        } else {
            switch (units) {
                case 3:
                    md = cfa22(m.P, rh, t, elev);
                    mw = chao(elev);
                    break;
                case 4:
                    md = hmf(100.0, lat_deg, h_orth, elev);
                    mw = wmf(lat_deg, elev);
                    break;
                case 5:
                    md = hmf(targ, lat_deg, h_orth, elev);
                    mw = wmf(lat_deg, elev);
                    break;
                default: {
                    const DelayPair g = gmf_map(gmf, h, zen);
                    md = g.dry;
                    mw = g.wet;
                    break;
                }
            }
            dry = zd * md;
            wet = zw * mw;
        }
        out->dry[i] = dry;
        out->wet[i] = wet;
        // The offset is the zenith angle minus acos(1/m), taken on the WGS84 sphere. At the zenith
        // m is 1, so the offset is 0.
        out->dry_off[i] = (zen - std::acos(1.0 / md)) * kOffsetRadius;
        out->wet_off[i] = (zen - std::acos(1.0 / mw)) * kOffsetRadius;
    }
}

}  // namespace tropolib

using namespace tropolib;

int tropolib_new_ctx(tropolib_ctx** pctx) {
    if (!pctx) return TROPOLIB_NO_MEMORY;
    // Releasing a context already held lets the same pointer be reused without a leak.
    std::free(*pctx);  // a context already held is replaced
    *pctx = static_cast<tropolib_ctx*>(std::calloc(1, sizeof(tropolib_ctx)));
    if (!*pctx) return TROPOLIB_NO_MEMORY;
    (*pctx)->hgt = -1000.0;
    init_library();
    return TROPOLIB_OK;
}

int tropolib_free_ctx(tropolib_ctx** pctx) {
    if (!pctx || !*pctx) return TROPOLIB_ALREADY_FREE;
    std::free(*pctx);
    *pctx = nullptr;
    return TROPOLIB_OK;
}

int tropolib_update(tropolib_ctx** pctx, int model, double lat, double lon, double hgt, int64_t week, double sec) {
    if (!pctx) return TROPOLIB_NO_MEMORY;
    // A new context has no tables yet, so they are computed without checking the recompute rules.
    if (!*pctx) {
        const int rc = tropolib_new_ctx(pctx);
        if (rc != TROPOLIB_OK) return rc;
        return tropolib_compute_tables(*pctx, model, lat, lon, hgt, week, sec);
    }
    const tropolib_ctx* ctx = *pctx;
    // Compared against the stored (limited) height, with the longitude
    // difference wrapped into [-pi, pi].
    bool compute = model != ctx->model || std::fabs(limit_height(hgt) - ctx->hgt) > 1.0;
    // Wrapping keeps sites on either side of the antimeridian close. For example, 179.9 and -179.9
    // degrees differ by 0.2 degrees, not 359.8.
    const double dlon = std::remainder(lon - ctx->lon, 2.0 * GNSS_PI);
    if (std::fabs(dlon) * std::cos(lat) * kEarthRadius > 10.0 || std::fabs(lat - ctx->lat) * kEarthRadius > 10.0) {
        compute = true;
    }
    // For codes above 4, an epoch more than one day before or after the table epoch forces a
    // recompute. For example, 1.5 days later triggers it.
    if (model > 4) {
        const double days = (static_cast<double>(week - ctx->week) * GNSS_WEEK_SECONDS + (sec - ctx->sec)) / 86400.0;
        if (std::fabs(days) > 1.0) compute = true;
    }
    // Nothing changed enough, so the existing tables stay valid.
    if (!compute) return TROPOLIB_OK;
    return tropolib_compute_tables(*pctx, model, lat, lon, hgt, week, sec);
}

int tropolib_compute_tables(tropolib_ctx* ctx, int model, double lat, double lon, double hgt, int64_t week,
                            double sec) {
    if (!ctx) return TROPOLIB_NO_MEMORY;
    // The guard is created without the lock. lock_library takes it, and on failure the context has
    // not been touched.
    TLWLocalMutexGuard lock(&g_mutex, kTLWDeferLock);
    const int lrc = lock_library(lock);
    if (lrc != 0) {
        std::printf("ERROR: tropolib_compute_tables() failed, rc=%d (library lock not taken)\n", lrc);
        return TROPOLIB_LOCK_FAILED;
    }
    const int tens = model / 10;
    const int units = model % 10;
    // An invalid units digit returns before any field is written, so the context stays as it was.
    if (!valid_units(units)) return TROPOLIB_BAD_MODEL;
    ctx->model = model;
    const int selector = meteo_selector(model);

    // The height is limited before use and stored limited, which is the value tropolib_update
    // compares against.
    const double ell[3] = {lat, lon, limit_height(hgt)};
    Ellipsoid el;
    c_inell(ELL_SEL_ECCENTRICITY, &el, GNSS_WGS84_A, 0.0818191908426);
    double xyz[3], neu[9];
    c_ellxyz(ell, xyz, &el);
    // neu receives the north, east and up unit vectors in X, Y, Z as three consecutive triples,
    // read below as neu[3a..3a+2].
    c_neumat(ell, neu, nullptr, &el);
    ctx->lat = ell[0];
    ctx->lon = ell[1];
    ctx->hgt = ell[2];

    const double doy = model > 4 ? detail::gps_fractional_doy(week, sec) : 0.0;
    const MeteoVec met1 = site_meteo(tens, ell, doy);
    // Meteorology one day later drives the daily change. The standard atmosphere does not depend
    // on the day, so it is reused.
    const MeteoVec met2 = tens == 0 ? met1 : site_meteo(tens, ell, doy + 1.0);
    const bool day_arg = units == 5 || units == 6;
    // Units 5 and 6 need the day of year. Units 1, 3 and 4 need the geocentric radius of the site.
    const double targ = day_arg ? doy : gnss::norm3(xyz);

    ElevTables base;
    elevtab(units, ell[0], ell[1], ell[2], targ, met1, selector, &base);
    std::copy(std::begin(base.dry), std::end(base.dry), ctx->dry);
    std::copy(std::begin(base.wet), std::end(base.wet), ctx->wet);
    std::copy(std::begin(base.dry_off), std::end(base.dry_off), ctx->dry_off);
    std::copy(std::begin(base.wet_off), std::end(base.wet_off), ctx->wet_off);

    ElevTables run;
    // Standard atmosphere with a day-independent mapping (units 1, 3, 4): nothing varies with
    // time, so the daily tables are zero and time_dep is 0.
    if (tens == 0 && !day_arg) {
        std::fill(std::begin(ctx->dry_daily), std::end(ctx->dry_daily), 0.0);
        std::fill(std::begin(ctx->wet_daily), std::end(ctx->wet_daily), 0.0);
        ctx->time_dep = 0;
    } else {
        // The daily change is the difference to a table one day later, using next-day meteorology
        // and, for units 5 and 6, the next day's mapping.
        elevtab(units, ell[0], ell[1], ell[2], day_arg ? doy + 1.0 : targ, met2, selector, &run);
        for (int i = 0; i < TROPOLIB_NELEV; ++i) {
            ctx->dry_daily[i] = run.dry[i] - base.dry[i];
            ctx->wet_daily[i] = run.wet[i] - base.wet[i];
        }
        ctx->time_dep = 1;
    }

    // Partials: tables at the site moved 1 m north, east and up.
    for (int a = 0; a < 3; ++a) {
        // Each partial is a forward difference over a 1 m step along north, east or up. The moved
        // site gets its own meteorology and radius but keeps the same day.
        const double moved_xyz[3] = {xyz[0] + neu[3 * a], xyz[1] + neu[3 * a + 1], xyz[2] + neu[3 * a + 2]};
        double moved[3];
        c_xyzell(moved_xyz, moved, &el);
        const MeteoVec met = site_meteo(tens, moved, doy);
        elevtab(units, moved[0], moved[1], moved[2], day_arg ? doy : gnss::norm3(moved_xyz), met, selector, &run);
        for (int i = 0; i < TROPOLIB_NELEV; ++i) {
            ctx->partial[a][i] = (run.dry[i] + run.wet[i]) - (base.dry[i] + base.wet[i]);
        }
        // The last entry is 90 degrees elevation, so these are the zenith delay changes.
        ctx->zen_dry_change[a] = run.dry[TROPOLIB_NELEV - 1] - base.dry[TROPOLIB_NELEV - 1];
        ctx->zen_wet_change[a] = run.wet[TROPOLIB_NELEV - 1] - base.wet[TROPOLIB_NELEV - 1];
    }

    // The epoch is stored last. Both the day rule of tropolib_update and the time offset of
    // tropolib_slant_delay refer to it.
    ctx->week = week;
    ctx->sec = sec;
    ctx->doy = doy;
    return TROPOLIB_OK;
}

double tropolib_slant_delay(const tropolib_ctx* ctx, int64_t week, double* dry, double* wet, double* dry_off,
                            double* wet_off, double elev, double sec, double partials[4], double deriv[2]) {
    // With a null context every output and the result stay 0.
    double vd = 0.0, vw = 0.0, od = 0.0, ow = 0.0, dd = 0.0, dw = 0.0;
    double pn = 0.0, pe = 0.0, pu = 0.0;
    if (ctx) {
        constexpr int kLast = TROPOLIB_NELEV - 1;
        // Elevation expressed in table steps: 30 degrees gives x = 120.
        const double x = elev * GNSS_RAD_TO_DEG * 4.0;
        const double k = std::round(x);  // halves away from zero
        // value(table) interpolates one table; diff(table) is its derivative
        // per radian of elevation.
        auto at = [](int idx) { return [idx](const double* y) { return y[idx]; }; };
        auto eval = [&](auto value, auto diff) {
            vd = value(ctx->dry);
            vw = value(ctx->wet);
            od = value(ctx->dry_off);
            ow = value(ctx->wet_off);
            pn = value(ctx->partial[0]);
            pe = value(ctx->partial[1]);
            pu = value(ctx->partial[2]);
            dd = diff(ctx->dry);
            dw = diff(ctx->wet);
            // The daily change is applied linearly in days since the table epoch, so half a day
            // adds half of the daily table.
            if (ctx->time_dep) {
                const double dt =
                    (static_cast<double>(week - ctx->week) * GNSS_WEEK_SECONDS + (sec - ctx->sec)) / 86400.0;
                vd += dt * value(ctx->dry_daily);
                vw += dt * value(ctx->wet_daily);
            }
        };
        // Below the horizon the first entry is used, with a forward-difference slope.
        if (!(k >= 0.0)) {  // below the horizon (also NaN): first entry
            eval(at(0), [](const double* y) { return (y[1] - y[0]) * 4.0 * GNSS_RAD_TO_DEG; });
        } else if (k > kLast) {
            eval(at(kLast), [](const double* y) { return (y[kLast] - y[kLast - 1]) * 4.0 * GNSS_RAD_TO_DEG; });
        } else {
            // j is kept in 1..359 so both neighbours exist. Near the ends u can reach plus or
            // minus 1.5 and the parabola extrapolates.
            const int j = std::clamp(static_cast<int>(k), 1, kLast - 1);
            const double u = x - j;
            eval(
                [j, u](const double* y) {
                    // Parabola through entries j-1, j and j+1. For u = 1 it returns y[j+1]
                    // exactly, and for u = -1 it returns y[j-1].
                    return y[j] + (u / 2.0) * ((y[j + 1] - y[j - 1]) + u * (y[j + 1] - 2.0 * y[j] + y[j - 1]));
                },
                [j](const double* y) { return (y[j + 1] - y[j - 1]) * 2.0 * GNSS_RAD_TO_DEG; });
        }
    }
    if (dry) *dry = vd;
    if (wet) *wet = vw;
    if (dry_off) *dry_off = od;
    if (wet_off) *wet_off = ow;
    if (partials) {
        partials[0] = pn;
        partials[1] = pe;
        partials[2] = pu;
        // The elevation partial is the sum of the dry and wet slopes. The daily terms are not
        // included in it.
        partials[3] = dd + dw;
    }
    if (deriv) {
        deriv[0] = dd;
        deriv[1] = dw;
    }
    // The result includes the daily correction, unlike the offsets and partials.
    return vd + vw;
}
