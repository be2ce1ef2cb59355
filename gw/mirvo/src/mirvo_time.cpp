// Service time functions.
#include "mirvo/mirvo_time.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

namespace {

// Expiry of the leap-second table; week and seconds are read and written
// together under the mutex so that a reload is never seen half done.
struct ExpiryState {
    bool loaded = false;
    int32_t week = 0;
    double sec = 0.0;
};
ExpiryState g_expiry;
TLWLocalMutex g_expiry_mutex = PTHREAD_MUTEX_INITIALIZER;

// Caller holds the lock.
void load_locked() {
    TLWLeapSec_ExpiryGps(&g_expiry.week, &g_expiry.sec);
    g_expiry.loaded = true;
    std::fprintf(stderr, "DBG: Leapseconds until %i %.0f\n", g_expiry.week, g_expiry.sec);
}

// The loaded expiry, loading it first when needed.
GpsTime current_expiry() {
    TLWLocalMutexGuard lock(&g_expiry_mutex);
    if (!g_expiry.loaded) load_locked();
    GpsTime e;
    e.week = g_expiry.week;
    e.sec = g_expiry.sec;
    return e;
}

bool after_expiry(const GpsTime& t) {
    const GpsTime e = current_expiry();
    return t.week > e.week || (t.week == e.week && t.sec > e.sec);
}

}  // namespace

void GpsTime::Normalise() {
    if (sec >= 0.0 && sec < GNSS_WEEK_SECONDS) return;
    const double k = std::floor(sec / GNSS_WEEK_SECONDS);
    const double w = week + k;
    // Seconds that are not finite, or a week no week number holds (with room
    // for the one-week carries below), make the time undated.
    if (!(w > std::numeric_limits<int32_t>::min() + 1.0 && w < std::numeric_limits<int32_t>::max() - 1.0)) {
        week = -1;
        sec = 0.0;
        return;
    }
    week = static_cast<int32_t>(w);
    sec -= k * GNSS_WEEK_SECONDS;
    if (sec >= GNSS_WEEK_SECONDS) {
        week += 1;
        sec -= GNSS_WEEK_SECONDS;
    }
    if (sec < 0.0) {
        week -= 1;
        sec += GNSS_WEEK_SECONDS;
    }
}

int GpsTime::GetLeapSeconds(int* leap) const {
    if (after_expiry(*this)) return -2;
    const int v = TLWLeapSec_GetGpsUtc(week, sec);
    if (leap) *leap = v;
    return 0;
}

int GpsTime::UtcToGps(bool ignore_expiry) {
    // The table is looked up with seconds within a week.
    GpsTime t = *this;
    t.Normalise();
    if (!ignore_expiry && after_expiry(t)) return -2;
    // Keyed on the UTC instant: exact also in the first second after a leap
    // second.
    t.sec += TLWLeapSec_GetGpsUtcSec(t.week, t.sec);
    t.Normalise();
    *this = t;
    return 0;
}

int GpsTime::ToMjd(int32_t* mjd, double* frac) const {
    TLWLeapSec_GpsToMjd(static_cast<int16_t>(week), sec, mjd, frac);
    return 0;
}

std::ostream& operator<<(std::ostream& os, const GpsTime& t) {
    os.setf(std::ios::fixed, std::ios::floatfield);
    os.precision(3);
    return os << t.week << ',' << t.sec;
}

void PrintGpsTimeErr(const GpsTime& t) { std::cerr << t; }

void LoadLeapSecExpiry() {
    TLWLocalMutexGuard lock(&g_expiry_mutex);
    if (!g_expiry.loaded) load_locked();
}

void ReloadLeapSecExpiry() {
    TLWLocalMutexGuard lock(&g_expiry_mutex);
    load_locked();
}

int GetSystemUtcAsGpsTimeRc(GpsTime* out) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    TLWDateTime dt{};
    const int rc = TLWClockUtcDateTime(&dt);
    if (rc != 0) {
        out->week = -1;
        out->sec = 0.0;
        return rc;
    }
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(dt.year, dt.month, dt.day, &mjd);
    const double frac = (((dt.second + dt.fraction) / 60.0 + dt.minute) / 60.0 + dt.hour) / 24.0;
    int16_t week = 0;
    TLWLeapSec_MjdToGps(mjd, frac, &week, &out->sec);
    out->week = week;
    return 0;
}

void GetSystemUtcAsGpsTime(GpsTime* out) { GetSystemUtcAsGpsTimeRc(out); }

}  // namespace mirvo
