// ObsCtl: creation and release, the ring of epoch slots, completion with its
// checks and the chain of steps that closes an epoch of a real receiver.
#include "gnss_obsctl/obs_ctl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_ephdb.h"
#include "gnss_base/gnss_obs_carry.h"
#include "gnss_base/tlw_leapsec.h"
#include "gnss_obsctl/obs_steps.h"
#include "obs_internal.h"
#include "obsgen_antenna/antenna.h"
#include "ol/ol_station.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_sync.h"
#include "tides/tidelib_cache.h"
#include "tides/tidelib_poletide.h"
#include "tropolibcpp/tropolib.h"

namespace {

// Locks held for the open epoch, released by whichever operation closes it.
enum : uint8_t { HELD_WRITE = 1, HELD_READ = 2 };

// Frees the index and sets site to null, so a second call returns at once. The block and its lock
// are released only for a control that is not shared.
void free_site(ObsCtl* c) {
    ObsSiteIndex* idx = c->site;
    if (!idx) return;
    if (!c->shared) {
        std::free(idx->block);
        if (idx->lock) TLWCloseRWLock(&idx->lock);
    }
    std::free(idx);
    c->site = nullptr;
}

// The index is stored in c->site before the block is allocated. Any early return therefore leaves
// whatever was built reachable for free_site. The calloc also zeroes lock, so free_site closes it
// only once it was really created.
int new_site(ObsCtl* c, const char* const names[4]) {
    auto* idx = static_cast<ObsSiteIndex*>(std::calloc(1, sizeof(ObsSiteIndex)));
    if (!idx) return GNSS_OBS_NO_MEMORY;
    c->site = idx;
    idx->ctl = c;
    auto* info = static_cast<ObsSiteInfo*>(std::malloc(sizeof(ObsSiteInfo)));
    if (!info) return GNSS_OBS_NO_MEMORY;
    idx->block = info->bytes;
    ObsInitSiteBlock(info);
    // The station record starts at OBS_SITE_OFFSETS[1]. The four names go into consecutive fields
    // of OBS_SITE_NAME_SIZE bytes each, and a null name keeps that field as ObsInitSiteBlock left
    // it.
    uint8_t* sta = info->bytes + OBS_SITE_OFFSETS[1];
    for (int i = 0; i < 4; ++i)
        if (names[i]) ObsSitePutName(sta, OBS_SITE_STA_NAMES + i * OBS_SITE_NAME_SIZE, OBS_SITE_NAME_SIZE, names[i]);
    // The station record's change counter is raised by one after the names are written.
    ObsSitePutU32(sta, OBS_SITE_STA_CHANGES, ObsSiteGetU32(sta, OBS_SITE_STA_CHANGES) + 1);
    // The block is indexed only after its contents are final. ObsSiteRec later finds the station,
    // eccentricity and marker records through this index.
    if (ObsIndexSiteBlock(idx, info->bytes, OBS_SITE_BLOCK_SIZE) != 0) return GNSS_OBS_NO_MEMORY;
    if (TLWCreateRWLock(nullptr, &idx->lock) != 0) return GNSS_OBS_CREATE_FAILED;
    return 0;
}

// Order: site block, then one slot pointer and one cursor per ring entry, the attribute container,
// and then each slot reset and its cursor bound to it. An error return leaves the partial control
// for ObsNewCtl to free with ObsFreeCtl.
int build(ObsCtl* c, const char* const names[4]) {
    int rc = new_site(c, names);
    if (rc) return rc;
    c->slots = static_cast<GnssObsEpoch**>(std::calloc(c->ring, sizeof(GnssObsEpoch*)));
    c->cursors = static_cast<GnssObsIter*>(std::calloc(c->ring, sizeof(GnssObsIter)));
    if (!c->slots || !c->cursors) return GNSS_OBS_NO_MEMORY;
    if (ObsNewAttrContainer(&c->track) != 0) return GNSS_OBS_CREATE_FAILED;
    for (uint32_t i = 0; i < c->ring; ++i) {
        if (ObsResetEpochSlot(&c->slots[i]) != 0) return GNSS_OBS_CREATE_FAILED;
        GnssObsNewIter(&c->cursors[i], c->slots[i], c->track, &c->params);
    }
    // Default selector passed by GnssObsSolidEarthTide to the tide model. poletide_displacement is
    // the default model called by GnssObsPoleTide.
    c->tide_model = 1;
    c->pole_model = poletide_displacement;
    return 0;
}

// Each lock is released only when its bit in held is set and the slot it belongs to is still
// known. Clearing held and read_idx keeps a later call from unlocking twice.
void release_locks(ObsCtl* c) {
    if ((c->held & HELD_WRITE) && c->open) TLWWriteUnlock(c->open->epoch->lock);
    if ((c->held & HELD_READ) && c->read_idx >= 0) TLWReadUnlock(c->slots[c->read_idx]->lock);
    c->held = 0;
    c->read_idx = -1;
}

// Step 1 of every closing operation.
int close_open(ObsCtl* c) {
    // A missing control and an epoch that is not open are both refused before anything changes.
    if (!c) return OBS_NO_CONTROL;
    if (!c->open_flag) return OBS_EPOCH_STATE;
    // Only the flag and the locks are cleared. c->open stays set so the caller can check it and
    // then rotate or drop it.
    c->open_flag = 0;
    release_locks(c);
    return 0;
}

void drop_open(ObsCtl* c) {
    c->open = nullptr;
    c->open_idx = -1;
}

// The just-closed slot becomes current and the old current becomes previous. GnssObsCarryOver then
// reads that previous slot.
void rotate(ObsCtl* c) {
    c->prev_idx = c->cur_idx;
    c->cur_idx = c->open_idx;
    c->prev = c->cur;
    c->cur = c->open;
    drop_open(c);
    // Signal defaults are refilled only when the table exists and was marked changed, once per
    // rotation.
    if (c->cno_changed && c->cno) {
        ObsFillSigDefaults(c->cno);
        c->cno_changed = 0;
    }
}

// 604800 is the number of seconds in a week. Week 2 with 10 s gives 1209610 s.
double epoch_seconds(const GnssObsEpochTime* t) { return t->week * 604800.0 + t->seconds; }

// Checks of a real receiver's new epoch against the current one, the system
// clock and the required systems.
int check_epoch(const ObsCtl* c) {
    // Reads c->open, which close_open left in place, so this must run before rotate or drop_open.
    const GnssObsEpoch* e = c->open->epoch;
    // The ordering test is skipped when either epoch has week 0. A gap of at most 5 ms counts as
    // the same epoch: 0.003 s later gives OBS_SAME_EPOCH, and 0.01 s earlier gives
    // OBS_OLDER_EPOCH.
    if (c->cur && e->time->week != 0 && c->cur->epoch->time->week != 0) {
        const double dt =
            (e->time->week - c->cur->epoch->time->week) * 604800.0 + (e->time->seconds - c->cur->epoch->time->seconds);
        if (!(dt > 0.005)) return dt < -0.005 ? OBS_OLDER_EPOCH : OBS_SAME_EPOCH;
    }
    // The epoch time is compared with the system clock converted to GPS time, rounded to whole
    // milliseconds. With a 2000 ms limit, an epoch 2.4 s ahead gives 2400 and OBS_CLOCK_DIFF. A
    // clock that cannot be read gives the same code.
    if (!c->no_clock_check && c->clock_limit_ms) {
        TLWDateTime now{};
        TLWGpsTime gps{};
        if (TLWClockUtcDateTime(&now) != 0) return OBS_CLOCK_DIFF;
        TLWLeapSec_UtcToGps(&now, &gps);
        const double diff_ms = std::round((epoch_seconds(e->time) - (gps.week * 604800.0 + gps.sec)) * 1000.0);
        if (!(std::fabs(diff_ms) <= double(c->clock_limit_ms))) return OBS_CLOCK_DIFF;
    }
    // Bit 0 of the header's system mask is GPS. Every bit set in required_systems must also be
    // present in that mask.
    const uint16_t present = e->header->sys_mask;
    if (c->gps_required && !(present & 1u)) return OBS_GPS_MISSING;
    if (c->required_systems & ~uint64_t(present)) return OBS_SYS_MISSING;
    return 0;
}

// Any of the three records may be absent, and its fields then keep the zeroed defaults. The name
// comes from the eccentricity record when its first name byte is non-zero, else from the station
// record.
void load_mode2_block(ObsCtl* c) {
    const ObsSiteIndex* idx = c->site;
    const uint8_t* sta = ObsSiteRec(idx, OBS_SITE_STATION);
    const uint8_t* ecc = ObsSiteRec(idx, OBS_SITE_ANT_ECC);
    const uint8_t* mrk = ObsSiteRec(idx, OBS_SITE_MARKER);
    ObsStationMode2& m = c->mode2;
    m = ObsStationMode2{};
    if (sta) m.station_byte = sta[OBS_SITE_STA_BYTE];
    if (mrk) m.antenna_height = float(ObsSiteGetF64(mrk, OBS_SITE_MRK_ANT_HEIGHT));
    if (ecc && ecc[OBS_SITE_ECC_NAME])
        std::memcpy(m.name, ecc + OBS_SITE_ECC_NAME, sizeof m.name);
    else if (sta)
        std::memcpy(m.name, sta + OBS_SITE_STA_STATION, sizeof m.name);
    long number = 0;
    if (ecc) {
        // The 32 bytes get a terminating zero before parsing. "0042" gives 42, while empty text,
        // 0, negatives or values above INT32_MAX give 1.
        char text[33] = {};
        std::memcpy(text, ecc + OBS_SITE_ECC_NUMBER, 32);
        number = std::strtol(text, nullptr, 10);
    }
    m.site_number = (number > 0 && number <= INT32_MAX) ? int32_t(number) : 1;
    m.site_valid = 1;
}

// Copies the station data cached by load_mode2_block into an epoch header. ObsGetSiteNumber and
// ObsGetSiteInfo read it back from there.
void stamp_mode2(const ObsCtl* c, GnssObsHeader* h) {
    std::memcpy(h->station, c->mode2.name, sizeof h->station);
    h->site_number = c->mode2.site_number;
    h->antenna_height = c->mode2.antenna_height;
    h->station_byte = c->mode2.station_byte;
    h->site_valid = c->mode2.site_valid;
}

}  // namespace

// Any control *ctl already points to is freed first. Then a zeroed one is built, so each field
// starts at 0 or null.
int ObsNewCtl(ObsCtl** ctl, void*, const char* name1, const char* name2, const char* name3, const char* name4, void*,
              uint32_t flags, uint32_t ring, uint32_t magic, uint32_t version, uint32_t mode) {
    if (!ctl) return OBS_NO_CONTROL;
    if (magic != OBS_API_MAGIC) return OBS_BAD_MAGIC;
    if (uint16_t(version) != OBS_API_VERSION) return OBS_BAD_VERSION;
    // Only the low 16 bits of version and mode are compared.
    if (uint16_t(mode) > OBS_API_MODE) return OBS_BAD_MODE;
    ObsFreeCtl(ctl);
    auto* c = static_cast<ObsCtl*>(std::calloc(1, sizeof(ObsCtl)));
    if (!c) return GNSS_OBS_NO_MEMORY;
    c->shared = uint8_t(flags & OBS_CTL_SHARED);
    // A ring smaller than 3 is raised to 3. All four slot indices start at -1, meaning none.
    c->ring = ring < 3 ? 3 : ring;
    c->prev_idx = c->cur_idx = c->open_idx = c->read_idx = -1;
    *ctl = c;
    // Shared controls are not available here: nothing half-built is left.
    int rc = c->shared ? OBS_SHARED_UNAVAILABLE : 0;
    if (!rc) {
        const char* const names[4] = {name1, name2, name3, name4};
        rc = build(c, names);
    }
    // On any failure everything built so far is freed and *ctl is left null.
    if (rc) ObsFreeCtl(ctl);
    return rc;
}

// A null pointer or null control returns 0. Locks of an open epoch are released before the slots
// that own them are freed.
int ObsFreeCtl(ObsCtl** ctl) {
    if (!ctl || !*ctl) return 0;
    ObsCtl* c = *ctl;
    if (c->open_flag) release_locks(c);
    // An epoch exists only after its slot's cursor was bound to it.
    if (c->cursors && !c->shared)
        for (uint32_t i = c->ring; i-- > 0;) ObsFreeEpochSlot(&c->cursors[i], c->station);
    std::free(c->cursors);
    std::free(c->slots);
    ObsFreeAttrContainer(&c->track);
    free_site(c);
    obs_free_sig_biases(c);
    if (c->tropo) tropolib_free_ctx(&c->tropo);
    if (c->tide_cache) tides_free(&c->tide_cache);
    poletide_free(&c->pole_ctx);
    if (c->ocean) ol_free_station(&c->ocean);
    AntennaRecFree(&c->antenna);
    if (c->align) {
        // Each per-system, per-frequency statistics block is freed before the table that holds the
        // pointers.
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) std::free(c->align[s][f]);
        GnssTabFree(reinterpret_cast<void**>(&c->align));
    }
    std::free(c->cno);
    std::free(c->exclusions);
    std::free(c->site_change);
    StaPosFree(&c->station);
    StaPosFree(&c->station_override);
    if (c->counter_event) TLWCloseEvent(&c->counter_event);
    std::free(c->attr_text);
    std::free(c);
    *ctl = nullptr;
    return 0;
}

int ObsSetEphCtl(ObsCtl* ctl, Eph_Gnss_Ctls* eph) {
    if (!ctl) return OBS_NO_CONTROL;
    ctl->eph = eph;
    return 0;
}

// The word is stored even when the text copy fails. Null or empty text leaves attr_text null.
int ObsSetAttributes(ObsCtl* ctl, uint32_t word, const char* text) {
    if (!ctl) return OBS_NO_CONTROL;
    ctl->attr_word = word;
    std::free(ctl->attr_text);
    ctl->attr_text = nullptr;
    if (!text || !*text) return 0;
    ctl->attr_text = strdup(text);
    return ctl->attr_text ? 0 : GNSS_OBS_NO_MEMORY;
}

int ObsNextEpoch(ObsCtl* c, int keep_prev_unlocked, int no_lock) {
    if (!c) return OBS_NO_CONTROL;
    if (c->open_flag) return OBS_EPOCH_STATE;
    int open = 0;
    // With no current epoch, the first epoch uses slot 0 and the mode-2 station data is loaded
    // afresh. Otherwise the slot after the current one is used, wrapping to 0 at ring - 1. With
    // ring 3, slot 0 is followed by 1 and slot 1 by 0.
    if (c->cur_idx < 0) {
        c->prev = c->cur = nullptr;
        if (ObsGetStaMode(c) == 2) load_mode2_block(c);
    } else {
        open = c->cur_idx + 1;
        if (uint32_t(open) >= c->ring - 1) open = 0;
    }
    GnssObsIter* it = &c->cursors[open];
    TLWHandle* wl = it->epoch->lock;
    TLWHandle* rl = c->cur_idx >= 0 ? c->slots[c->cur_idx]->lock : nullptr;
    // The current slot is read-locked unless keep_prev_unlocked is set, and never for the first
    // epoch. The new slot is write-locked unless no_lock is set.
    const bool take_read = rl && !keep_prev_unlocked;
    const bool take_write = !no_lock;
    auto lock_read = [&]() {
        if (!take_read) return 0;
        const int rc = TLWReadLock(rl);
        if (rc == 0) {
            c->held |= HELD_READ;
            c->read_idx = c->cur_idx;
        }
        return rc;
    };
    auto lock_write = [&]() {
        if (!take_write) return 0;
        const int rc = TLWWriteLock(wl);
        if (rc == 0) c->held |= HELD_WRITE;
        return rc;
    };
    c->open = it;
    c->open_idx = int16_t(open);
    int rc = 0;
    // Locks are always taken in increasing slot order. After a wrap the lower new slot is locked
    // first, otherwise the current slot is.
    if (open < c->cur_idx) {
        rc = lock_write();
        if (!rc) rc = lock_read();
    } else {
        rc = lock_read();
        if (!rc) rc = lock_write();
    }
    // If a lock fails, locks already taken are released and the slot is dropped. open_flag stays
    // 0, so the call can be repeated.
    if (rc) {
        release_locks(c);
        drop_open(c);
        return rc;
    }
    c->open_flag = 1;
    // The slot is reset only after its write lock is held.
    ObsResetEpoch(it);
    return 0;
}

int ObsNextEpochDefault(ObsCtl* ctl) { return ObsNextEpoch(ctl, 0, 0); }

// Rejected epochs are dropped and leave current and previous unchanged. Accepted ones are rotated
// and then run in order: ephemeris load, mode-2 stamp, sort, phase to metres, exclusions,
// alignment, registration and receiver signal biases. Carry-over from the previous epoch comes
// last, and its result is returned.
int ObsCompleteNextEpoch(ObsCtl* c, int, int) {
    int rc = close_open(c);
    if (rc) return rc;
    rc = check_epoch(c);
    if (rc) {
        drop_open(c);
        return rc;
    }
    rotate(c);
    GnssObsIter* it = c->cur;
    GnssObsEpoch* e = it->epoch;
    if (c->ephdb && c->eph) KXEPHDB_LoadEphSets(c->ephdb, c->eph, e->time->week, e->time->seconds);
    if (ObsGetStaMode(c) == 2) stamp_mode2(c, e->header);
    ObsSortEpoch(it);
    // Phases are converted only when an ephemeris collection is set. GnssObsApplySigBiases
    // converts any phase still in cycles itself.
    if (c->eph) GnssObsPhaseToMetres(it, c->eph);
    if (c->exclusions) GnssObsApplyExclusions(it);
    // Alignment runs only while align_interval is non-zero. GnssObsAutoAlign sets it to 0 after
    // reporting.
    if (c->align_interval) GnssObsAutoAlign(it);
    GnssObsRegisterEpoch(it);
    GnssObsApplySigBiases(it);
    return GnssObsCarryOver(it, c->prev);
}

// Closes and rotates with no checks and no correction steps.
int ObsCompleteEpoch(ObsCtl* c, int, int) {
    const int rc = close_open(c);
    if (rc) return rc;
    rotate(c);
    return 0;
}

// The current index is unchanged, so the next ObsNextEpoch opens the same slot again.
int ObsDiscardEpoch(ObsCtl* c, int, int) {
    const int rc = close_open(c);
    if (rc) return rc;
    drop_open(c);
    return 0;
}

int ObsSortAndCarryOver(ObsCtl* c) {
    if (!c || !c->cur) return GNSS_OBS_NO_CURSOR;
    ObsSortEpoch(c->cur);
    return GnssObsCarryOver(c->cur, c->prev);
}

// Returns 0 when there is no control or no station record.
int ObsGetStaMode(const ObsCtl* ctl) {
    const uint8_t* sta = ctl ? ObsSiteRec(ctl->site, OBS_SITE_STATION) : nullptr;
    return sta ? sta[OBS_SITE_STA_MODE] : 0;
}

// Only mode-2 controls are served. A null output pointer is allowed and only checks the mode.
int ObsGetSiteNumber(const GnssObsIter* it, int32_t* number) {
    const ObsCtl* c = obs_ctl_of(it);
    if (!c || ObsGetStaMode(c) != 2 || !it->epoch) return OBS_NOT_MODE2;
    if (number) *number = it->epoch->header->site_number;
    return 0;
}

int ObsGetSiteInfo(const GnssObsIter* it, ObsStationMode2* info) {
    const ObsCtl* c = obs_ctl_of(it);
    if (!c || ObsGetStaMode(c) != 2 || !it->epoch) return OBS_NOT_MODE2;
    if (info) {
        const GnssObsHeader* h = it->epoch->header;
        std::memcpy(info->name, h->station, sizeof info->name);
        info->site_number = h->site_number;
        info->antenna_height = h->antenna_height;
        info->station_byte = h->station_byte;
        info->site_valid = h->site_valid;
    }
    return 0;
}
