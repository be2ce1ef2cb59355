// Station records, the sample window and the displacement, and the
// process-wide lock of the admittance interpolation.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "ol/ol_station.h"
#include "ol_internal.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_thread.h"

namespace ol_detail {

// The default hands the timed wait to the guard's own lock(ms). Tests swap g_lock to simulate a
// lock that fails or times out.
LockFn g_lock = [](TLWLocalMutexGuard& guard, uint32_t ms) { return guard.lock(ms); };
unsigned g_lock_wait_ms = 5000;

}  // namespace ol_detail

namespace {

// A request a day or more from the window start, before or after it, forces a new window in
// ol_displacement_neu.
constexpr double kWindowSec = 86400.0;
// Beyond kMaxAdvance intervals past the current sample, the window is rebuilt instead of stepped.
// With 300 s samples that limit is 30000 s, and exactly 30000 s still steps.
constexpr double kMaxAdvance = 100.0;  // samples before the window is recomputed
// A new record starts with this sample spacing in seconds, until ol_set_interval or
// ol_compute_window changes it.
constexpr double kDefaultInterval = 300.0;

// The main constituents of a BLQ block in file order: M2 S2 N2 K2 K1 O1 P1
// Q1 Mf Mm Ssa.
constexpr int kMainDoodson[OL_NIN][6] = {
    {2, 0, 0, 0, 0, 0}, {2, 2, -2, 0, 0, 0}, {2, -1, 0, 1, 0, 0}, {2, 2, 0, 0, 0, 0},
    {1, 1, 0, 0, 0, 0}, {1, -1, 0, 0, 0, 0}, {1, 1, -2, 0, 0, 0}, {1, -2, 0, 1, 0, 0},
    {0, 2, 0, 0, 0, 0}, {0, 1, 0, -1, 0, 0}, {0, 0, 2, 0, 0, 0},
};

// The admittance interpolation for every station runs under this one mutex, which ol_init_mutex
// initialises on first use.
TLWLocalMutex g_mutex;
std::once_flag g_once;
// This stays TLW_SYS_ERROR until the one-time initialisation runs. Its result, success or failure,
// is then returned on every later call, because call_once does not rerun a lambda that returned
// normally.
int g_init_rc = TLW_SYS_ERROR;

// Takes the model lock into the guard, waiting while another window
// computation holds it, at most g_lock_wait_ms. 0, or OL_ERR_LOCK.
int lock_model(TLWLocalMutexGuard& guard) {
    // A mutex that could not be initialised gets the same code as a lock that was not taken.
    if (ol_init_mutex() != 0) return OL_ERR_LOCK;
    return ol_detail::g_lock(guard, ol_detail::g_lock_wait_ms) == 0 ? 0 : OL_ERR_LOCK;
}

// Bundles one component's amplitudes and phases as read from the file, the interpolated amplitudes
// and phases that ol_hardisp writes, and the recursion that step_sample advances. Every pointer
// refers to arrays inside the station record.
struct Component {
    const double* amp_in;
    const double* ph_in;
    double* amp;
    double* ph;
    double* rec;
};

// One sample per component: radial, south, west.
void step_sample(ol_station* st, double out[3]) {
    // Each call advances all three recursions by one interval. Every call must therefore be
    // matched by one step of sample_time.
    out[0] = ol_iers::recurs_step(st->nout, st->radial_rec);
    out[1] = ol_iers::recurs_step(st->nout, st->south_rec);
    out[2] = ol_iers::recurs_step(st->nout, st->west_rec);
}

double week_offset(int week, double sec, int ref_week, double ref_sec) {
    // Gives the seconds from (ref_week, ref_sec) to (week, sec). The week difference is taken in
    // double so a large gap cannot overflow int. Example: week+1 at 900 against week at 604200
    // gives 604800 + 900 − 604200 = 1500.
    return (static_cast<double>(week) - ref_week) * GNSS_WEEK_SECONDS + sec - ref_sec;
}

}  // namespace

int ol_init_mutex() {
    std::call_once(g_once, [] { g_init_rc = TLWInitLocalMutex(&g_mutex); });
    return g_init_rc;
}

int ol_new_station(ol_station** handle) {
    // Any record already in the handle is freed first, so a handle can be reused. calloc zeroes
    // every field, which leaves loaded, computed and checked at 0.
    ol_free_station(handle);
    auto* st = static_cast<ol_station*>(std::calloc(1, sizeof(ol_station)));
    if (!st) return -1;
    st->interval = kDefaultInterval;
    // cur and next alternate between the record's two buffers. ol_displacement_neu swaps the
    // pointers instead of copying samples.
    st->cur = st->buf_a;
    st->next = st->buf_b;
    *handle = st;
    return 0;
}

int ol_free_station(ol_station** handle) {
    // A null handle and a null record are both accepted. The handle is cleared, so freeing it
    // again does nothing, and the result is always 0.
    if (handle && *handle) {
        std::free(*handle);
        *handle = nullptr;
    }
    return 0;
}

int ol_set_interval(ol_station* st, double seconds) {
    if (!st) return OL_ERR_NO_STATION;
    // The negated comparison rejects NaN as well as zero and negative values. Only a changed
    // interval marks the window stale; setting the same value keeps it.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return -1;
    if (seconds != st->interval) st->computed = 0;
    st->interval = seconds;
    return 0;
}

double ol_station_distance(const ol_station* st, const double pos[2]) {
    // Errors are returned as negative values, which no distance can be.
    if (!st) return -4.0;
    if (!pos) return -3.0;
    // Both points become unit vectors, and the chord between them gives the central angle
    // 2·asin(chord/2). The argument is clamped at 1 against rounding, and the angle is scaled by
    // the WGS84 semi-major axis. Example: a point 1000/6378137 rad north of the station is 1000 m
    // away.
    const double a[3] = {std::cos(st->lat) * std::cos(st->lon), std::cos(st->lat) * std::sin(st->lon),
                         std::sin(st->lat)};
    const double b[3] = {std::cos(pos[0]) * std::cos(pos[1]), std::cos(pos[0]) * std::sin(pos[1]), std::sin(pos[0])};
    const double chord =
        std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    return 2.0 * std::asin(std::min(1.0, chord / 2.0)) * GNSS_WGS84_A;
}

int ol_check_station_near(ol_station* st, const double pos[2], double* dist, double limit) {
    if (!st) return -4;
    // Once a station is checked, this returns 0 without needing a position.
    if (st->checked) return 0;
    if (!pos) return -3;
    const double d = ol_station_distance(st, pos);
    if (dist) *dist = d;
    // The result is -2 beyond the limit and -1 beyond half of it. Only a station within half the
    // limit is marked checked.
    if (d > limit) return -2;
    if (2.0 * d > limit) return -1;
    st->checked = 1;
    return 0;
}

int ol_is_checked(const ol_station* st) { return st ? st->checked : 0; }

int ol_set_checked(ol_station* st) {
    // Returns 1 when a station was marked and 0 for null.
    if (!st) return 0;
    st->checked = 1;
    return 1;
}

int ol_hardisp(const double ampin[], const int idtin[][6], const double phin[], double amp[], double f[], double p[],
               int nin, int* nout, ol_iers::TdfrphState* st) {
    // admint writes the number of output constituents through nout. This wrapper always returns 0.
    ol_iers::admint(ampin, idtin, phin, amp, f, p, nin, *nout, *st);
    return 0;
}

int ol_compute_window(ol_station* st, int week, double sec, double interval) {
    if (!st) return OL_ERR_NO_STATION;
    if (!st->loaded) return -1;
    if (!std::isfinite(sec) || !(interval > 0.0) || !std::isfinite(interval)) return OL_ERR_ARG;
    // computed is cleared before anything can fail, so an early return leaves no usable window.
    st->computed = 0;
    st->nt = ol_iers::NT;
    st->nin = OL_NIN;
    // Zeroing the saved calendar time stops tdfrph from reusing arguments from an earlier window.
    for (int32_t& v : st->tdf.itm_saved) v = 0;

    // Window start: the request time rounded down to a whole UTC second.
    const int gps_utc = TLWLeapSec_GetGpsUtc(week, sec);
    int w = week;
    // Subtracting GPS−UTC and wrapping into the previous week keeps t non-negative before floor.
    // Example: sec 0.7 with GPS−UTC of 15 gives −14.3, which becomes 604785.7 in the previous week
    // and floors to 604785. Adding the 15 back gives 604800, which rolls over to second 0 of the
    // original week, the floor of 0.7.
    double t = sec - gps_utc;
    while (t < 0.0) {
        t += GNSS_WEEK_SECONDS;
        --w;
    }
    t = std::floor(t);
    int64_t year = 0, doy = 0, hour = 0, minute = 0;
    double s = 0.0;
    gps_to_ydoyhms(w, t, &year, &doy, &hour, &minute, &s);
    st->tdf.itm[0] = static_cast<int32_t>(year);
    st->tdf.itm[1] = static_cast<int32_t>(doy);
    st->tdf.itm[2] = static_cast<int32_t>(hour);
    st->tdf.itm[3] = static_cast<int32_t>(minute);
    st->tdf.itm[4] = static_cast<int32_t>(std::lround(s));
    t += gps_utc;
    if (t >= GNSS_WEEK_SECONDS) {
        t -= GNSS_WEEK_SECONDS;
        ++w;
    }

    st->interval = interval;
    const Component comps[3] = {
        {st->amp_radial, st->ph_radial, st->radial_amp, st->radial_ph, st->radial_rec},
        {st->amp_west, st->ph_west, st->west_amp, st->west_ph, st->west_rec},
        {st->amp_south, st->ph_south, st->south_amp, st->south_ph, st->south_rec},
    };
    {
        // The guard starts unlocked and lock_model takes it with the bounded wait. Only the three
        // admittance calls run while it is held.
        TLWLocalMutexGuard lock(&g_mutex, kTLWDeferLock);
        if (lock_model(lock) != 0) return OL_ERR_LOCK;
        for (const Component& c : comps) {
            ol_hardisp(c.amp_in, kMainDoodson, c.ph_in, c.amp, st->freq, c.ph, OL_NIN, &st->nout, &st->tdf);
        }
    }

    for (int i = 0; i < st->nout; ++i) {
        // Phases are converted from degrees to radians. freq is in cycles per day (M2 is about
        // 1.932), and π·interval/43200 equals 2π·interval/86400, so each freq becomes the phase
        // advance per sample in radians.
        for (const Component& c : comps) c.ph[i] /= GNSS_RAD_TO_DEG;
        st->freq[i] *= GNSS_PI * interval / 43200.0;
        st->step_angle[i] = st->freq[i];
    }
    for (const Component& c : comps) {
        for (int i = 0; i < st->nout; ++i) {
            // hc is scratch space reused for each component. It holds the cosine and negative sine
            // terms from which recurs_setup primes that component's recursion.
            st->hc[2 * i] = c.amp[i] * std::cos(c.ph[i]);
            st->hc[2 * i + 1] = -c.amp[i] * std::sin(c.ph[i]);
        }
        ol_iers::recurs_setup(st->hc, st->nout, st->step_angle, c.rec);
    }
    st->cur = st->buf_a;
    st->next = st->buf_b;
    // The first two steps give the samples at the window start and one interval later, the pair
    // that requests are interpolated between.
    step_sample(st, st->cur);
    step_sample(st, st->next);

    st->computed = 1;
    // The one-day limit is measured from window_week and window_start. Stepping and interpolation
    // use sample_week and sample_time.
    st->window_week = st->sample_week = w;
    st->window_start = st->sample_time = t;
    return 0;
}

int ol_displacement_neu(ol_station* st, int week, double neu[3], double sec) {
    if (!neu) return -1;
    // The output is zeroed before the other checks, so an error never leaves stale values in it.
    neu[0] = neu[1] = neu[2] = 0.0;
    if (!st) return OL_ERR_NO_STATION;
    if (!st->loaded) return OL_ERR_NOT_LOADED;
    if (!std::isfinite(sec)) return OL_ERR_ARG;

    const double dt = st->interval;
    double f = week_offset(week, sec, st->sample_week, st->sample_time);
    if (!st->computed || std::fabs(week_offset(week, sec, st->window_week, st->window_start)) >= kWindowSec ||
        f < 0.0 || f > kMaxAdvance * dt) {
        const int rc = ol_compute_window(st, week, sec, dt);
        if (rc != 0) return rc == -1 ? OL_ERR_NOT_LOADED : rc;
        // Right after a recompute the sample at the window start is returned without
        // interpolation. neu holds north, east and up: minus south, minus west, and radial.
        neu[0] = -st->cur[1];
        neu[1] = -st->cur[2];
        neu[2] = st->cur[0];
        return 0;
    }
    // Each step swaps the buffers, moves sample_time on and generates the next sample. Example:
    // with 300 s samples and a request 450 s past the current one, one step is taken, f becomes
    // 150 and q is 0.5.
    while (f >= dt) {
        double* old = st->cur;
        st->cur = st->next;
        st->next = old;
        st->sample_time += dt;
        if (st->sample_time >= GNSS_WEEK_SECONDS) {
            st->sample_time -= GNSS_WEEK_SECONDS;
            ++st->sample_week;
        }
        step_sample(st, st->next);
        f = week_offset(week, sec, st->sample_week, st->sample_time);
    }
    const double q = f / dt;
    neu[0] = -((1.0 - q) * st->cur[1] + q * st->next[1]);
    neu[1] = -((1.0 - q) * st->cur[2] + q * st->next[2]);
    neu[2] = (1.0 - q) * st->cur[0] + q * st->next[0];
    return 0;
}
