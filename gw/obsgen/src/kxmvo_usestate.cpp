// Use-state slots of the core control's ring.
#include "obsgen/kxmvo_usestate.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ephemeris/kx_ephdb.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_debug.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

// Frees each point block first, then the array that held them.
void free_grids(void*** grids) {
    if (!*grids) return;
    for (uint32_t i = 0; i < DynArrCount(*grids); ++i) std::free((*grids)[i]);
    DynArrFree(reinterpret_cast<void**>(grids));
}

// Differences of a slot's grid list from the generator's, whose copy it is
// taken to be: what a copy made now would change.
std::string grids_diff(void* const* copy, const GnssrSSRGenGridPoint* const* list) {
    std::string d;
    const uint32_t n = DynArrCount(list);
    // A count mismatch is reported on its own, and no points are compared.
    if (DynArrCount(copy) != n) return "points " + std::to_string(DynArrCount(copy)) + " != " + std::to_string(n);
    // Each field's entry holds its end offset, so the field of the first differing byte is the
    // first entry whose end lies beyond that byte.
    static const struct {
        const char* name;
        size_t end;  // offset behind the field
    } fields[] = {
        {"name", offsetof(GnssrSSRGenGridPoint, lat)},         {"latitude", offsetof(GnssrSSRGenGridPoint, lon)},
        {"longitude", offsetof(GnssrSSRGenGridPoint, height)}, {"height", offsetof(GnssrSSRGenGridPoint, site)},
        {"site", offsetof(GnssrSSRGenGridPoint, rest)},        {"rest", sizeof(GnssrSSRGenGridPoint)}};
    for (uint32_t i = 0; i < n; ++i) {
        const auto* a = static_cast<const uint8_t*>(copy[i]);
        const auto* b = reinterpret_cast<const uint8_t*>(list[i]);
        // Exactly one side is null: the point is reported from the slot's side, as held or
        // missing.
        if (!a != !b) {
            d += (d.empty() ? "" : "; ") + std::string("point ") + std::to_string(i) + (a ? " held" : " missing");
            continue;
        }
        // Compares KXMVO_GRID_DEF_SIZE bytes, the same amount that KXMVOCopyGrids copies.
        if (!a || std::memcmp(a, b, KXMVO_GRID_DEF_SIZE) == 0) continue;
        size_t at = 0;
        while (a[at] == b[at]) ++at;
        // Example: if the first difference is at a byte whose offset is at least lat's and below
        // lon's, the point is reported as "latitude".
        size_t f = 0;
        while (fields[f].end <= at) ++f;
        d += (d.empty() ? "" : "; ") + std::string("point ") + std::to_string(i) + ": " + fields[f].name;
    }
    return d;
}

// The slot's copy of the generator's grid list, skipped while the slot holds
// the copy of the list as the generator's stamp names it, untouched since.
// The stamp is taken before the copy: a change during it leaves the slot
// with the older stamp, so the next snapshot copies again.
int copy_grids(KXMVO_UseState* u, const GnssrSSRGenControl* g) {
    const uint64_t stamp = g->grid_stamp;
    // The copy is skipped only when shortcuts are on, the stamp is nonzero and equals the slot's,
    // and the array pointer and count are unchanged since the last copy. A stamp of 0 always
    // copies.
    if (KXShortcutsOn() && stamp != 0 && u->grids_stamp == stamp && u->grids && u->grids == u->grids_copied &&
        DynArrCount(u->grids) == u->grids_count) {
        // In verifying mode the skipped copy is still compared, and any difference goes to
        // KXShortcutsCheck.
        if (KXShortcutsVerifying()) KXShortcutsCheck("grid copy", grids_diff(u->grids, g->grid));
        return 0;
    }
    // The stamp is cleared before copying, so a failed copy leaves a slot that never matches, and
    // the next snapshot copies in full.
    u->grids_stamp = 0;
    const int rc = KXMVOCopyGrids(&u->grids, reinterpret_cast<void* const*>(g->grid));
    if (rc) return rc;
    u->grids_stamp = stamp;
    u->grids_copied = u->grids;
    u->grids_count = DynArrCount(u->grids);
    return 0;
}

}  // namespace

// Frees any state already in the slot first. Builds three per-satellite tables and, unless no_lock
// is set, a read-write lock. On any failure the partly built state is stored and then freed
// through KXMVOFreeUseState, which leaves *slot null, and the error is returned.
int KXMVONewUseState(KXMVO_UseState** slot, int no_lock) {
    if (!slot) return KXMVO_NO_CONTROL;
    KXMVOFreeUseState(slot);
    auto* u = static_cast<KXMVO_UseState*>(std::calloc(1, sizeof(KXMVO_UseState)));
    if (!u) return KXMVO_NO_MEMORY;
    int rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->iod), sizeof(GnssrSSRGenIods), nullptr);
    if (!rc) rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->code_masks), sizeof(uint32_t), nullptr);
    if (!rc) rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->phase_masks), sizeof(uint32_t), nullptr);
    if (!rc && !no_lock) rc = TLWCreateRWLock(nullptr, &u->rwlock);
    *slot = u;
    if (rc) KXMVOFreeUseState(slot);
    return rc;
}

int KXMVOFreeUseState(KXMVO_UseState** slot) {
    if (!slot || !*slot) return 0;
    KXMVO_UseState* u = *slot;
    if (u->rwlock) TLWCloseRWLock(&u->rwlock);
    GnssTabFree(reinterpret_cast<void**>(&u->phase_masks));
    GnssTabFree(reinterpret_cast<void**>(&u->code_masks));
    GnssTabFree(reinterpret_cast<void**>(&u->iod));
    KXTrackFixFreeSet(&u->trackfix);
    if (u->filter) {
        u->filter->states = nullptr;  // the store belongs to the slot
        KXFilterFreeFilter(&u->filter);
    }
    KXStatesFree(&u->states);
    free_grids(&u->grids);
    std::free(u);
    *slot = nullptr;
    return 0;
}

// Makes *dst a deep copy of src. It grows *dst with null entries up to src's count but never
// shrinks it. For each index it then frees the block where src is null, or allocates one if needed
// and copies KXMVO_GRID_DEF_SIZE bytes. A failed allocation records KXMVO_NO_MEMORY, but the loop
// goes on, so the other points are still copied.
int KXMVOCopyGrids(void*** dst, void* const* src) {
    if (!dst) return KXMVO_NO_CONTROL;
    const uint32_t n = DynArrCount(src);
    if (!*dst && DynArrNew(reinterpret_cast<void**>(dst), 0)) return KXMVO_NO_MEMORY;
    if (DynArrCount(*dst) < n) {
        if (DynArrReserve(reinterpret_cast<void**>(dst), sizeof(void*), n - DynArrCount(*dst))) return KXMVO_NO_MEMORY;
        while (DynArrCount(*dst) < n) DynArrAppend(reinterpret_cast<void**>(dst), sizeof(void*), nullptr);
    }
    int rc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        void*& d = (*dst)[i];
        if (!src[i]) {
            std::free(d);
            d = nullptr;
            continue;
        }
        if (!d) d = std::malloc(KXMVO_GRID_DEF_SIZE);
        if (!d) {
            rc = KXMVO_NO_MEMORY;
            continue;
        }
        std::memcpy(d, src[i], KXMVO_GRID_DEF_SIZE);
    }
    return rc;
}

// Same as the Ex form, with no extra collect options.
int KXMVOGen2UseSt(KXMVO_Control* ctl, GnssrSSRGenControl* gen, int week, uint32_t* progress, std::FILE* dbg,
                   double sec) {
    return KXMVOGen2UseStEx(ctl, gen, week, progress, dbg, nullptr, sec);
}

// Snapshots the generator into the next slot of the control's ring. It collects the epoch, derives
// the states, IODs and bias masks into the slot, copies the track-fix set, the grid list and the
// filter states, then signals c->event. The control and the slot are write-locked for the whole
// snapshot when they have locks, and every early return releases the control lock first.
int KXMVOGen2UseStEx(KXMVO_Control* c, GnssrSSRGenControl* g, int week, uint32_t* progress, std::FILE* /*dbg*/,
                     GnssrSSRGenCollectOptions* extra, double sec) {
    if (!c) return KXMVO_NO_CONTROL;
    if (g) GnssrSSRGenCheckOwnerLock(g, "KXMVOGen2UseStEx");
    // progress receives numeric marks of how far the call got, so a caller can see where it
    // stopped.
    auto mark = [progress](uint32_t m) {
        if (progress) *progress = m;
    };
    mark(19998);
    const bool ctl_locked = c->rwlock && TLWWriteLock(c->rwlock) == 0;
    auto release_ctl = [&] {
        if (ctl_locked) TLWWriteUnlock(c->rwlock);
    };
    mark(19999);
    KXMVOLog(c->log_mutex, c->debug, "Gen2UseSt: %d-%.3lf\n", week, sec);
    mark(20000);

    mark(10100);
    if (!g || !g->filter) {
        release_ctl();
        return KXMVO_NO_FILTER;
    }
    if (!g->filter->states) {
        release_ctl();
        return KXMVO_NO_STATES;
    }
    mark(10200);
    KXFilterSetupModels(g->filter);
    mark(10300);
    if (!g->trackfix) {
        release_ctl();
        return KXMVO_NO_TRACKFIX;
    }
    // A track-fix set that is not ready yet goes to the state derivation as null, but the copy
    // below still takes g->trackfix.
    KXTrackFixSet* fix = g->trackfix->ready ? g->trackfix : nullptr;

    mark(10600);
    // The ring is allocated on the first snapshot. A ring_size of 0 means KXMVO_DEFAULT_RING, and
    // cur_idx -1 marks an empty ring.
    if (!c->slots) {
        if (c->ring_size == 0) c->ring_size = KXMVO_DEFAULT_RING;
        c->slots = static_cast<KXMVO_UseState**>(std::calloc(c->ring_size, sizeof(KXMVO_UseState*)));
        if (!c->slots) {
            release_ctl();
            return KXMVO_NO_MEMORY;
        }
        c->cur_idx = -1;
    }
    // The first snapshot goes to slot 0 and later ones wrap around. With ring_size 4, snapshots 1
    // to 6 land in slots 0,1,2,3,0,1, so the oldest slot is reused.
    c->cur_idx = c->n_snapshots ? static_cast<int32_t>((c->cur_idx + 1) % c->ring_size) : 0;
    ++c->n_snapshots;
    mark(10620);
    KXMVO_UseState*& u = c->slots[c->cur_idx];
    if (!u) {
        // The slot gets its own lock only when the control has one.
        const int rc = KXMVONewUseState(&u, c->rwlock == nullptr);
        if (rc) {
            release_ctl();
            return rc;
        }
    }
    mark(10640);
    const bool slot_locked = u->rwlock && TLWWriteLock(u->rwlock) == 0;
    u->week = week;
    u->sec = sec;
    // Cleared so KXMVOVrsPrepare runs the network interpolation again against this snapshot.
    u->interpolated = 0;

    mark(10645);
    KXStatesMarkChanged(g->filter->states);
    if (c->ephdb && c->eph) KXEPHDB_LoadEphSets(c->ephdb, c->eph, week, sec);
    mark(10650);
    // The steps form a chain: each runs only if all before it returned 0. The first error is
    // returned after the locks are released, and the slot is then only partly updated.
    int rc = GnssrSSRGenCollectEpoch(g, 0, nullptr, 0, nullptr, static_cast<uint32_t>(week), sec, &c->merged, extra);
    if (!rc)
        rc = GnssrSSRGenStatesFromEpoch(g, static_cast<uint32_t>(week), c->merged, u->iod, fix ? &fix : nullptr,
                                        u->epoch_info, sec);
    if (!rc) rc = GnssrSSRGenGetBiasSignalMasks(g, c->merged, u->code_masks, u->phase_masks, u->epoch_info);
    if (!rc) rc = KXTrackFixCopySet(&u->trackfix, g->trackfix);
    // Grids are copied only when the generator has a list; otherwise the slot keeps what it held.
    if (!rc && g->grid) rc = copy_grids(u, g);
    // Deep: the slot keeps its own definitions while the generator's grow.
    if (!rc) rc = KXStatesCopy(&u->states, g->filter->states, 0, nullptr, 0, nullptr, 0, 1);

    if (slot_locked) TLWWriteUnlock(u->rwlock);
    release_ctl();
    // The event is set even when a step failed.
    if (c->event) TLWSetEvent(c->event);
    return rc;
}
