/*
 * Creates, resets and frees observation epochs (time, header, record arrays, tree index and lock)
 * and derives the calendar fields of an epoch time from a GPS week and seconds. create builds
 * every part or unwinds through free_parts; reset keeps the allocations and empties them. The
 * iterator variants also clear the cursor so it cannot point at stale nodes. A process-wide debug
 * level and the slip-mode bits of the control parameters are set here too.
 */
#include "gnss_base/gnss_obs_epoch.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_sync.h"

namespace {

constexpr int kRootCap = 7;
constexpr int kGranule = 10;

std::atomic<int> g_debug{0};

void free_parts(GnssObsEpoch* e) {
    if (e->lock) TLWCloseRWLock(&e->lock);
    DynArrFreeT(&e->sys);
    DynArrFreeT(&e->sat);
    DynArrFreeT(&e->frq);
    DynArrFreeT(&e->sig);
    TreeIdxFree(&e->index);
    std::free(e->header);
    std::free(e->time);
    std::free(e);
}

// Every part is built in one go; any failure releases the partial epoch through free_parts and
// returns null.
GnssObsEpoch* create() {
    auto* e = static_cast<GnssObsEpoch*>(std::calloc(1, sizeof(GnssObsEpoch)));
    if (!e) return nullptr;
    e->time = static_cast<GnssObsEpochTime*>(std::calloc(1, sizeof(GnssObsEpochTime)));
    e->header = static_cast<GnssObsHeader*>(std::calloc(1, sizeof(GnssObsHeader)));
    e->index = TreeIdxNew(kRootCap, kGranule);
    if (!e->time || !e->header || !e->index || DynArrNewT(&e->sys, 0) || DynArrNewT(&e->sat, 4) ||
        DynArrNewT(&e->frq, 9) || DynArrNewT(&e->sig, 9) || TLWCreateRWLock(nullptr, &e->lock) != 0) {
        free_parts(e);
        return nullptr;
    }
    return e;
}

}  // namespace

int ObsResetEpochSlot(GnssObsEpoch** slot) {
    if (!slot) return GNSS_OBS_CREATE_FAILED;
    GnssObsEpoch* e = *slot;
    // A null slot is filled with a new epoch instead of being reset.
    if (!e) {
        *slot = create();
        return *slot ? 0 : GNSS_OBS_CREATE_FAILED;
    }
    *e->time = GnssObsEpochTime{};
    *e->header = GnssObsHeader{};
    DynArrClear(e->sys);
    DynArrClear(e->sat);
    DynArrClear(e->frq);
    DynArrClear(e->sig);
    // The root's capacity never changes, so its slots are always there.
    return TreeIdxReset(e->index, kRootCap) ? GNSS_OBS_CREATE_FAILED : 0;
}

int ObsFreeEpochSlot(GnssObsIter* it, const StaPos* keep) {
    if (!it || !it->epoch) return 0;
    GnssObsEpoch* e = it->epoch;
    // The station is freed unless it is the one the caller keeps; free_parts never touches it.
    if (e->station && e->station != keep) StaPosFree(&e->station);
    free_parts(e);
    it->epoch = nullptr;
    GnssObsClearPos(&it->pos);
    return 0;
}

int ObsResetEpoch(GnssObsIter* it) {
    if (!it) return GNSS_OBS_NO_CURSOR;
    const int rc = ObsResetEpochSlot(&it->epoch);
    // The cursor is cleared only when the reset succeeded.
    if (rc == 0) GnssObsClearPos(&it->pos);
    return rc;
}

void GnssObsSetEpochTime(int16_t week, double seconds, GnssObsEpochTime* t) {
    if (!t) return;
    *t = GnssObsEpochTime{};
    t->week = week;
    t->seconds = seconds;
    // Non-finite seconds or seconds beyond 1e9 leave only week and seconds set and every other
    // field zero.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9) return;
    int32_t mjd = 0;
    double frac = 0.0;
    TLWLeapSec_GpsToMjd(week, seconds, &mjd, &frac);
    t->mjd = mjd;
    t->day_fraction = frac;
    const double mjdf = mjd + frac;
    double f = 0.0;
    TLWLeapSec_MjdToYmd(mjdf, &t->year, &t->month, &t->day, &f);
    // Time of day from the seconds themselves: exact for whole seconds.
    const double sod = seconds - 86400.0 * std::floor(seconds / 86400.0);
    // Floor-based modulo keeps negative seconds within a day: 90061.5 gives sod 3661.5, i.e.
    // 01:01:01 with fraction 0.5; −1 gives 86399, i.e. 23:59:59.
    const int isod = static_cast<int>(std::floor(sod));
    t->hour = static_cast<uint8_t>(isod / 3600);
    t->minute = static_cast<uint8_t>(isod % 3600 / 60);
    t->second = static_cast<uint8_t>(isod % 60);
    t->second_fraction = sod - isod;
    int16_t year = 0;
    TLWLeapSec_MjdToYdoy(mjdf, &year, &t->day_of_year, &f);
    TLWLeapSec_MjdToDecYear(mjdf, &t->decimal_year);
    t->gps_utc = static_cast<int8_t>(TLWLeapSec_GetGpsUtc(week, seconds));
}

void GnssObsSetDebug(int level) { g_debug.store(level, std::memory_order_relaxed); }
int GnssObsGetDebug() { return g_debug.load(std::memory_order_relaxed); }

int GnssObsSetEpochMode(GnssObsCtlParams* ctl, int mode) {
    // The mode is checked before ctl, so an invalid mode with a null ctl reports
    // GNSS_OBS_BAD_MODE; only the GNSS_OBS_SLIP_MODE_BITS bits are replaced.
    if (mode != 1 && mode != 2 && mode != 4) return GNSS_OBS_BAD_MODE;
    if (!ctl) return GNSS_OBS_NO_CURSOR;
    ctl->mode = (ctl->mode & ~uint32_t(GNSS_OBS_SLIP_MODE_BITS)) | uint32_t(mode);
    return 0;
}
