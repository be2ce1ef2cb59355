// Ephemeris database control and load.
#include "ephemeris/kx_ephdb.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"

namespace {

// Frees a day and nulls its slot. The day files are not read yet, so a day
// holds neither a connection nor tables.
void close_day(KXEPHDB_DayDb** slot) {
    if (!slot || !*slot) return;
    std::free(*slot);
    *slot = nullptr;
}

// Makes the day record of an empty slot and opens its file. The record stays
// in the slot whatever the result.
int open_day(KXEPHDB_DayDb** slot, const char* path, int32_t verbose) {
    if (!*slot) {
        *slot = static_cast<KXEPHDB_DayDb*>(std::calloc(1, sizeof(KXEPHDB_DayDb)));
        if (!*slot) return KXEPHDB_NO_MEMORY;
    }
    KXEPHDB_DayDb* d = *slot;
    d->verbose = static_cast<uint8_t>(verbose);
    if (d->db) return KXEPHDB_EXISTS;
    const size_t n = std::strlen(path);
    if (n > static_cast<size_t>(KXEPHDB_MAX_PATH)) return KXEPHDB_PATH_TOO_LONG;
    std::memcpy(d->path, path, n + 1);
    // No day-file reader yet: every day is answered as a file that cannot be
    // opened.
    return KXEPHDB_OPEN_FAILED;
}

// The slot to reuse when every slot holds a day: the day whose key lies
// farthest from the requested one, the lowest slot on ties.
int slot_to_reuse(const KXEPHDB_Ctl* ctl, int32_t key) {
    int best = 0;
    int64_t best_dist = -1;
    for (int i = 0; i < KXEPHDB_DAY_SLOTS; ++i) {
        const int64_t dist = std::llabs(static_cast<int64_t>(ctl->day_key[i]) - key);
        if (dist > best_dist) {
            best = i;
            best_dist = dist;
        }
    }
    return best;
}

// The day that holds (week, sow): from the cache or opened into a slot.
// *opened_now is set when the day was not cached.
int get_day_db(KXEPHDB_Ctl* ctl, int32_t week, int* slot_out, KXEPHDB_DayDb** day_out, int* opened_now, double sow) {
    *opened_now = 0;
    const double t = std::floor(sow + 0.5);
    int32_t mjd = 0;
    double frac = 0.0;
    TLWLeapSec_GpsToMjdRc(static_cast<int16_t>(week), t, &mjd, &frac);
    int16_t year = 0;
    int16_t doy = 0;
    TLWLeapSec_MjdToYdoy(static_cast<double>(mjd) + frac, &year, &doy, nullptr);
    const int32_t key = mjd;

    for (int i = KXEPHDB_DAY_SLOTS - 1; i >= 0; --i) {
        if (ctl->day_key[i] != key) continue;
        if (!ctl->day[i]) break;
        *slot_out = i;
        *day_out = ctl->day[i];
        return KXEPHDB_OK;
    }

    const size_t n = std::strlen(ctl->dir) + 40;
    char* path = static_cast<char*>(std::malloc(n));
    if (!path) return KXEPHDB_NO_MEMORY;
    std::snprintf(path, n, "%s%c%4.4d%ckx_eph_%4.4d_%3.3d.edb", ctl->dir, '/', year, '/', year, doy);
    *opened_now = 1;

    int slot = -1;
    for (int i = 0; i < KXEPHDB_DAY_SLOTS && slot < 0; ++i)
        if (!ctl->day[i]) slot = i;
    if (slot < 0) {
        slot = slot_to_reuse(ctl, key);
        close_day(&ctl->day[slot]);
    }
    const int rc = open_day(&ctl->day[slot], path, ctl->verbose);
    ctl->day_key[slot] = key;
    std::free(path);
    if (rc != KXEPHDB_OK) return rc;
    *slot_out = slot;
    *day_out = ctl->day[slot];
    return KXEPHDB_OK;
}

}  // namespace

int KXEPHDB_NewDbCtl(KXEPHDB_Ctl** ctl, const char* dir, int32_t verbose) {
    if (!ctl) return KXEPHDB_NO_MEMORY;
    KXEPHDB_FreeDbCtl(ctl);
    if (!dir) return KXEPHDB_NO_MEMORY;
    auto* c = static_cast<KXEPHDB_Ctl*>(std::calloc(1, sizeof(KXEPHDB_Ctl)));
    if (!c) return KXEPHDB_NO_MEMORY;
    const size_t n = std::strlen(dir);
    c->dir = static_cast<char*>(std::malloc(n + 1));
    if (!c->dir || TLWCreateMutex(nullptr, &c->mutex) != TLW_SYS_OK || !c->mutex) {
        if (c->mutex) TLWCloseMutex(&c->mutex);
        std::free(c->dir);
        std::free(c);
        return KXEPHDB_NO_MEMORY;
    }
    std::memcpy(c->dir, dir, n + 1);
    c->verbose = verbose;
    *ctl = c;
    return KXEPHDB_OK;
}

void KXEPHDB_FreeDbCtl(KXEPHDB_Ctl** ctl) {
    if (!ctl || !*ctl) return;
    KXEPHDB_Ctl* c = *ctl;
    if (c->mutex) TLWCloseMutex(&c->mutex);
    std::free(c->dir);
    for (KXEPHDB_DayDb*& d : c->day) close_day(&d);
    std::free(c);
    *ctl = nullptr;
}

int KXEPHDB_LoadEphSets(KXEPHDB_Ctl* ctl, Eph_Gnss_Ctls* ctls, int32_t week, double sow) {
    if (!ctl) return KXEPHDB_NO_CONTROL;
    if (!ctls) return KXEPHDB_NO_COLLECTION;
    TLWMutexGuard lock(ctl->mutex);
    if (!lock.owns_lock()) return lock.result();

    const int64_t minute =
        (static_cast<int64_t>(static_cast<uint16_t>(week)) * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(sow)) / 60;
    if (static_cast<uint32_t>(minute) == static_cast<uint32_t>(ctl->last_minute)) return KXEPHDB_OK;
    ctl->last_minute = minute;

    int slot = 0;
    KXEPHDB_DayDb* day = nullptr;
    int opened_now = 0;
    const int rc = get_day_db(ctl, static_cast<uint16_t>(week), &slot, &day, &opened_now, sow);
    if (rc != KXEPHDB_OK) return rc;
    // A day holds no set tables until the day files are read, so there is
    // nothing to attach or query.
    return KXEPHDB_OK;
}
