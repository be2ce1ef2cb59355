/*
 * Keeps a per-set history of which systems, satellites, frequencies and signals have been
 * observed, with first and last seen epoch times and code and phase counts at each level.
 * ObsNewAttrContainer builds or empties a GnssObsTrackSet, which holds a TreeIdx walked at four
 * levels, four record arrays and a lock, and ObsFreeAttrContainer releases it. The Select
 * functions move an iterator's track position one level down the index and can insert the key; the
 * satellite and frequency steps refuse to run unless the level above is selected for the same
 * system. GnssObsRegisterEpoch drives that descent for every entry reached through the iterator
 * and folds the results into the set's ObsEpochInfo masks and change counters.
 */
#include "gnss_base/gnss_obs_track.h"

#include <cmath>
#include <cstdlib>

#include "gnss_base/gnss_consts.h"
#include "gnss_obs_level.h"
#include "system/tlw_sys_sync.h"

using namespace gnss_obs_detail;

namespace {

// Root slot count for the track index; TreeIdxInsert accepts only elements below a node's cap, so
// root children are limited to elements 0 to 6.
constexpr int kRootCap = 7;
// Passed as the granule to TreeIdxNew, which turns 10 into an array growth step of 9.
constexpr int kGranule = 10;

// Releases a set that may be only partly built, relying on calloc having zeroed any member not yet
// created; the lock is closed only when one was made.
void free_parts(GnssObsTrackSet* t) {
    if (t->lock) TLWCloseRWLock(&t->lock);
    DynArrFreeT(&t->sys);
    DynArrFreeT(&t->sat);
    DynArrFreeT(&t->frq);
    DynArrFreeT(&t->sig);
    TreeIdxFree(&t->index);
    std::free(t);
}

// Forwards to level_select on the iterator's track position and, when it reports an insertion, ORs
// that level's kInsBit entry into *ins; the return code passes through unchanged.
int select_level(GnssObsIter* it, int lvl, int insert, int element, int* ins) {
    bool inserted = false;
    const int rc = level_select(TrackArrays{it->track}, &it->track_pos, lvl, insert, element, &inserted);
    if (inserted && ins) *ins |= kInsBit[lvl];
    return rc;
}

// Every Select needs an iterator bound to a track set that has an index.
bool usable(const GnssObsIter* it) { return it && it->track && it->track->index; }

// Stamps a tracking record with the epoch time: first seen when new, last
// seen always.
template <typename Rec>
void mark_seen(Rec* r, bool inserted, const GnssObsEpochTime& t) {
    if (inserted) {
        r->first_week = static_cast<uint16_t>(t.week);
        r->first_seconds = t.seconds;
    }
    r->last_week = static_cast<uint16_t>(t.week);
    r->last_seconds = t.seconds;
}

}  // namespace

// Value-initializes every mask and counter to zero; a null pointer is ignored.
void ObsEpochInfoInit(ObsEpochInfo* info) {
    if (info) *info = ObsEpochInfo{};
}

// With *ts non-null the existing set is emptied and reused: times zeroed, info reset, arrays
// cleared and the index cut back to a bare root, and only the index reset can fail. With *ts null
// a new set is allocated and *ts is written only after every part was created.
int ObsNewAttrContainer(GnssObsTrackSet** ts) {
    if (!ts) return GNSS_OBS_CREATE_FAILED;
    GnssObsTrackSet* t = *ts;
    if (t) {
        t->first_time = GnssObsEpochTime{};
        t->last_time = GnssObsEpochTime{};
        ObsEpochInfoInit(&t->info);
        DynArrClear(t->sys);
        DynArrClear(t->sat);
        DynArrClear(t->frq);
        DynArrClear(t->sig);
        return TreeIdxReset(t->index, kRootCap) ? GNSS_OBS_CREATE_FAILED : 0;
    }
    t = static_cast<GnssObsTrackSet*>(std::calloc(1, sizeof(GnssObsTrackSet)));
    if (!t) return GNSS_OBS_CREATE_FAILED;
    t->index = TreeIdxNew(kRootCap, kGranule);
    // Any failing step frees everything built so far, so the caller gets GNSS_OBS_CREATE_FAILED
    // and *ts keeps its null value.
    if (!t->index || DynArrNewT(&t->sys, 0) || DynArrNewT(&t->sat, 4) || DynArrNewT(&t->frq, 9) ||
        DynArrNewT(&t->sig, 9) || TLWCreateRWLock(nullptr, &t->lock) != 0) {
        free_parts(t);
        return GNSS_OBS_CREATE_FAILED;
    }
    *ts = t;
    return 0;
}

// Frees the set and nulls the caller's pointer; a null or already nulled pointer is a no-op.
void ObsFreeAttrContainer(GnssObsTrackSet** ts) {
    if (!ts || !*ts) return;
    free_parts(*ts);
    *ts = nullptr;
}

// *ins is cleared first, so afterwards it holds only the bit from this selection.
int GnssObsTrackSelectSys(GnssObsIter* it, int insert, int sys, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    return select_level(it, 0, insert, sys, ins);
}

int GnssObsTrackSelectSat(GnssObsIter* it, int insert, int sys, int slot, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    // A satellite can only be selected beneath a selected system node whose key equals sys.
    if (!it->track_pos.node[0] || it->track_pos.key[0] != sys) return GNSS_OBS_BAD_SAT;
    return select_level(it, 1, insert, slot, ins);
}

int GnssObsTrackSelectFrq(GnssObsIter* it, int insert, int sys, int frq, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    // A frequency needs a selected satellite node at level 1 under the same system.
    if (!it->track_pos.node[1] || it->track_pos.key[0] != sys) return GNSS_OBS_BAD_FRQ;
    return select_level(it, 2, insert, frq, ins);
}

int GnssObsTrackSelectSig(GnssObsIter* it, int insert, int sig, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    return select_level(it, 3, insert, sig, ins);
}

int GnssObsRegisterEpoch(GnssObsIter* it) {
    if (!it || !it->epoch || !usable(it)) return GNSS_OBS_NO_CURSOR;
    GnssObsEpoch* e = it->epoch;
    // The header flag makes registration happen once per epoch.
    if (e->header->flags & GNSS_OBS_HDR_REGISTERED) return 0;
    GnssObsTrackSet* ts = it->track;
    const GnssObsEpochTime& t = *e->time;
    // A zero first-time week marks a set that has registered no epoch yet, as left by
    // ObsNewAttrContainer.
    if (ts->first_time.week == 0) {
        ts->first_time = t;
    } else {
        // dt is the gap in seconds to the last registered epoch; same week with seconds 100.0 then
        // 100.0005 gives 0.0005, below 0.0009, so the epoch counts as a repeat and 0 is returned
        // without setting the registered flag.
        const double dt =
            (double(t.week) - ts->last_time.week) * GNSS_WEEK_SECONDS + (t.seconds - ts->last_time.seconds);
        if (std::fabs(dt) < 0.0009) return 0;
    }
    ObsEpochInfo& info = ts->info;
    // changed_now and sys_changed_now let changes and sys_changes rise at most once per epoch.
    info.changed_now = 0;
    // Positions may be stale when the container was emptied meanwhile.
    GnssObsClearPos(&it->track_pos);

    // Each Select call clears ins before selecting, so ins != 0 below means that level's record
    // was just inserted and receives its first-seen time.
    int ins = 0;
    for (int s = GnssObsNextSys(it, -1); s >= 0; s = GnssObsNextSys(it, s)) {
        int rc = GnssObsTrackSelectSys(it, 1, s, &ins);
        if (rc) return rc;
        GnssObsTrackRec* tsys = GnssObsTrackSysObs(it);
        mark_seen(tsys, ins != 0, t);
        info.systems |= uint16_t(1u << s);
        info.sys_changed_now[s] = 0;
        for (int v = GnssObsNextSat(it, -1); v >= 0; v = GnssObsNextSat(it, v)) {
            if ((rc = GnssObsTrackSelectSat(it, 1, s, v, &ins))) return rc;
            GnssObsTrackRec* tsat = GnssObsTrackSatObs(it);
            mark_seen(tsat, ins != 0, t);
            for (int f = GnssObsNextFrq(it, -1); f >= 0; f = GnssObsNextFrq(it, f)) {
                if ((rc = GnssObsTrackSelectFrq(it, 1, s, f, &ins))) return rc;
                GnssObsTrackRec* tfrq = GnssObsTrackFrqObs(it);
                mark_seen(tfrq, ins != 0, t);
                info.frequencies[s] |= uint16_t(1u << f);
                for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) {
                    if ((rc = GnssObsTrackSelectSig(it, 1, g, &ins))) return rc;
                    GnssObsTrackSigRec* tsig = GnssObsTrackSigObs(it);
                    mark_seen(tsig, ins != 0, t);
                    // Each signal owns one bit in the system's 32-bit mask, its frequency's offset
                    // plus its index: GPS frequency 1, signal 3 gives 12 + 3, bit 15.
                    const uint32_t bit = uint32_t(1) << (GNSS_SIG_OFFSET[s][f] + g);
                    info.signals[s] |= bit;
                    // Bits 0 to 3 of the signal's flags are tested below as observation kinds k.
                    const uint32_t flags = GnssObsSigObs(it)->flags;
                    for (int k = 0; k < 4; ++k) {
                        if (!(flags & (1u << k))) continue;
                        // A kind appearing on a signal for the first time is a change, bumping the
                        // system and overall change counters once per epoch at most.
                        if (!(info.kind_signals[s][k] & bit)) {
                            info.kind_signals[s][k] |= bit;
                            info.kinds |= uint16_t(1u << k);
                            if (!info.sys_changed_now[s]) {
                                info.sys_changed_now[s] = 1;
                                ++info.sys_changes[s];
                            }
                            if (!info.changed_now) {
                                info.changed_now = 1;
                                ++info.changes;
                            }
                        }
                        // Code and phase observations are counted at all four levels of the
                        // current path.
                        if (k == GNSS_OBS_KIND_CODE) {
                            ++tsys->code_count;
                            ++tsat->code_count;
                            ++tfrq->code_count;
                            ++tsig->code_count;
                        } else if (k == GNSS_OBS_KIND_PHASE) {
                            ++tsys->phase_count;
                            ++tsat->phase_count;
                            ++tfrq->phase_count;
                            ++tsig->phase_count;
                        }
                    }
                }
            }
        }
    }
    // last_time advances only after a full pass; an error return above leaves partial updates and
    // no registered flag.
    ts->last_time = t;
    e->header->flags |= GNSS_OBS_HDR_REGISTERED;
    return 0;
}
