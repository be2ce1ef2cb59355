// Pole-tide displacement and the Earth-orientation record.
#include "tides/tidelib_poletide.h"

#include <cmath>
#include <new>

namespace {

// Turns m1 and m2, which are in arcseconds, into metres. kUpCoef does the same for the up
// component.
constexpr double kNorthEastCoef = 0.009;  // m per arcsecond
constexpr double kUpCoef = 0.033;
constexpr double kUnsetStation = 99.999;
// Compared in radians against the latitude change, and against the longitude change scaled by
// cos(lat), so it acts as a threshold on movement over the surface.
constexpr double kRecheckRad = 0.004;
// The Earth-orientation record is interpolated again only when the requested MJD is more than a
// quarter day from the last update.
constexpr double kUpdateDays = 0.25;

// Caches the station's trigonometry, so each later computation only multiplies these factors by m1
// and m2. It must run again whenever lat or lon changes.
void station_terms(poletide_ctx* c, double lat, double lon, double hgt) {
    c->lat = lat;
    c->lon = lon;
    c->hgt = hgt;
    c->cos_lat = std::cos(lat);
    c->cos_lon = std::cos(lon);
    c->sin_lon = std::sin(lon);
    c->north_factor = kNorthEastCoef * std::cos(2.0 * lat);
    c->up_factor = kUpCoef * std::sin(2.0 * lat);
    c->east_factor = kNorthEastCoef * std::sin(lat);
}

// A null out is allowed. The result then stays only in the context.
void copy_result(const poletide_ctx* c, double* out) {
    if (!out) return;
    out[0] = c->north;
    out[1] = c->east;
    out[2] = c->up;
}

}  // namespace

// Allocates the context on the first call; the caller frees it with poletide_free. The station
// terms are recomputed only when recheck is set and the station has moved. If neither case applies
// and the record's update_counter is unchanged, the cached values are copied out and 0 is
// returned. Every other path recomputes and returns POLETIDE_COMPUTED.
int poletide_displacement(poletide_ctx** ctx, const poletide_eop* eop, const double& lat, const double& lon,
                          const double& hgt, const int& recheck, double* out) {
    if (!eop || !ctx) return POLETIDE_NO_EOP;
    poletide_ctx* c = *ctx;
    if (!c) {
        c = new (std::nothrow) poletide_ctx{};
        // *ctx stays null here, so a later call tries the allocation again.
        if (!c) return POLETIDE_NO_MEMORY;
        *ctx = c;
        c->lat = c->lon = c->hgt = kUnsetStation;
        station_terms(c, lat, lon, hgt);
    } else if (recheck &&
               (std::fabs(lat - c->lat) > kRecheckRad || std::fabs(lon - c->lon) * c->cos_lat > kRecheckRad)) {
        station_terms(c, lat, lon, hgt);
    } else if (eop->update_counter == c->counter_seen) {
        copy_result(c, out);
        return 0;
    }
    // f feeds both north and up. Example: with lon = 0, f = m1. At lat = 0 and m1 = 0.1, north =
    // -0.009 * 1 * 0.1 = -0.0009 m and up = 0, because sin(0) = 0.
    const double f = eop->m1 * c->cos_lon - eop->m2 * c->sin_lon;
    c->north = -c->north_factor * f;
    c->east = c->east_factor * (eop->m1 * c->sin_lon + eop->m2 * c->cos_lon);
    c->up = -c->up_factor * f;
    // Once this is stored, later calls against the same record take the cached branch.
    c->counter_seen = eop->update_counter;
    copy_result(c, out);
    return POLETIDE_COMPUTED;
}

// Nulls the pointer, so the next poletide_displacement allocates a fresh context. A second call
// finds null and does nothing.
void poletide_free(poletide_ctx** ctx) {
    if (ctx && *ctx) {
        delete *ctx;
        *ctx = nullptr;
    }
}

// The mean pole is linear in days from MJD 51544. At that epoch mean_xp = 0.054 and mean_yp =
// 0.357. Always returns 0.
int poletide_mean_pole(double& mean_xp, double& mean_yp, const double& mjd) {
    mean_xp = 0.054 + 2.272462815800461e-6 * (mjd - 51544.0);
    mean_yp = 0.357 + 1.0814732677604605e-5 * (mjd - 51544.0);
    return 0;
}

// Only reports whether poletide_update_eop would do work: POLETIDE_UPDATED if so, 0 otherwise. The
// record is not changed.
int poletide_check_eop(const poletide_eop* eop, const double& mjd) {
    if (!eop) return POLETIDE_NO_EOP;
    return std::fabs(eop->last_update_mjd - mjd) > kUpdateDays ? POLETIDE_UPDATED : 0;
}

// Interpolates linearly between neighbouring table entries. The entry index is guessed as the day
// offset from the current entry.
int poletide_update_eop(poletide_eop* eop, const double& mjd) {
    if (!eop || !eop->table || eop->count == 0) return POLETIDE_NO_EOP;
    if (std::fabs(mjd - eop->last_update_mjd) <= kUpdateDays) return 0;
    const double n = eop->count;
    // A current index outside the table (a record not set up) starts at 0.
    const int32_t i = eop->current_index >= 0 && double(eop->current_index) < n ? eop->current_index : 0;
    // The entry index is found and checked as a floating-point number, so
    // that no MJD (however far off, or not a number) makes a bad integer.
    double k = std::trunc(mjd - eop->table[i].mjd + i);
    // Example: the first entry is 60000, i = 0, and mjd = 59998.5. Then trunc(-1.5) = -1, which is
    // moved to 0. The first two entries are then extrapolated back. At -2 or below the call fails.
    if (k == -1.0) k = 0.0;
    // Dates up to about two days past the last entry reuse the last pair. Example: n = 10 and k =
    // 9 gives k = 8, so entries 8 and 9 are used.
    if (k >= n - 1.0 && k <= n + 1.0) k = n - 2.0;
    if (!(k >= 0.0 && k <= n - 2.0)) return POLETIDE_NO_EOP;
    // k now lies in [0, n-2], so ki + 1 is still inside the table.
    const uint32_t ki = static_cast<uint32_t>(k);
    const poletide_eop_entry& a = eop->table[ki];
    const poletide_eop_entry& b = eop->table[ki + 1];
    const double days = b.mjd - a.mjd;
    // Days that do not ascend give no slope: the table is not usable here.
    if (!(days > 0.0)) return POLETIDE_NO_EOP;
    // Stored so the next call's index guess starts from this entry.
    eop->current_index = static_cast<int32_t>(ki);
    eop->x_slope = static_cast<float>(b.xp - a.xp) / days;
    eop->y_slope = static_cast<float>(b.yp - a.yp) / days;
    eop->xp = a.xp + eop->x_slope * (mjd - a.mjd);
    eop->yp = a.yp + eop->y_slope * (mjd - a.mjd);
    // m1 and m2 are the offsets from the mean pole that poletide_displacement multiplies.
    poletide_mean_pole(eop->mean_xp, eop->mean_yp, mjd);
    eop->m1 = eop->xp - eop->mean_xp;
    eop->m2 = eop->yp - eop->mean_yp;
    // A changed counter makes every context that holds an older value recompute its displacement.
    ++eop->update_counter;
    eop->last_update_mjd = mjd;
    return POLETIDE_UPDATED;
}
