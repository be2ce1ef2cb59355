// Intake of decoded TESK states: each message kind finds the SSR group and
// epoch slot of its time, hands the decoded record to the codec's bridge
// routine, keeps the network residuals of the current region and lets the
// control test the epoch for completeness. Nothing here allocates once the
// groups, slots, regions and satellites of a stream have been seen.
#include <climits>
#include <cmath>
#include <cstdio>

#include "cpplib/run_watch.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "tesk_bits/tesk_result.h"

namespace mirvo {

namespace {

// Takes decoded TESK state records of seven message kinds through one routine, Intake. Intake
// checks the issue time against the configured interval and offset, takes the control lock, places
// the time within its GPS week, finds the SSR group and epoch slot, and passes the record with an
// epoch key to the matching bridge function. Grid kinds are first screened against the enabled or
// requested grid id. The atmospheric kinds first enable their grid, outside the lock. Regional
// tropo and satellite iono records also refresh the per-region network residuals, and each
// accepted record ends in a completeness check of its epoch.
constexpr double kWeekSeconds = 604800.0;

// (week, t) with t possibly outside the week, as a time within its week.
// t is finite and below 1e9 in magnitude.
GpsTime normalised(int32_t week, double t) {
    // f counts the whole weeks to move and is negative for t below zero: week 2000 with t = 605000
    // gives f = 1 and (2001, 200), while t = -10 gives f = -1 and (1999, 604790).
    const double f = std::floor(t / kWeekSeconds);
    GpsTime r{static_cast<int32_t>(week + f), t - kWeekSeconds * f};
    // Floating rounding can leave the remainder exactly at a full week or just below zero; these
    // branches pull it back into [0, 604800).
    if (r.sec >= kWeekSeconds) {
        ++r.week;
        r.sec -= kWeekSeconds;
    } else if (r.sec < 0.0) {
        --r.week;
        r.sec += kWeekSeconds;
    }
    return r;
}

// Integer issue time; times that cannot be a time of a week give INT32_MIN,
// which matches no group.
int32_t to_issue(double v) { return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int32_t>(v) : INT32_MIN; }

// True when the check cannot apply: a negative offset, no positive interval, or an invalid issue,
// which Intake rejects right after. Otherwise the issue modulo the interval must equal the offset;
// issue 35 with interval 30 and offset 5 passes. A negative issue gives a negative remainder and
// never matches.
bool offset_matches(int32_t i, int interval, int offset, const char* prefix) {
    if (offset < 0 || interval <= 0 || i == INT32_MIN) return true;
    const int32_t r = i % interval;
    if (r == offset) return true;
    std::fprintf(stderr, "%s%d != %d\n", prefix, r, offset);
    return false;
}

// The week field is read as a signed 16-bit value before normalising.
int32_t message_week(const TLW_TESK_USE_STATES* st) { return static_cast<int16_t>(st->time.week); }

}  // namespace

// Fetches the residual set of the region, creating it through operator[] on first use, and stamps
// the region id on it on every call.
SsrNetResidualsSet& TeskSsrGenCtl::RegionSet(uint32_t regionId) {
    SsrNetResidualsSet& set = netResiduals_[regionId];
    set.regionId = static_cast<int32_t>(regionId);
    return set;
}

// Warns when the stored offset differs, or when the stored interval is set and differs. It then
// stores the new pair in any case, so the warning fires once per change.
void TeskSsrGenCtl::StatesTimingTest(TeskGroupTiming* stored, int interval, int offset, const char* text) {
    if ((stored->interval != 0 && stored->interval != static_cast<uint32_t>(interval)) ||
        stored->offset != static_cast<uint32_t>(offset))
        std::fprintf(stderr, "WARNING: %s states invalidation unavailable (%s)\n",
                     stored == &ionoStatesTiming_ ? "iono" : "tropo", text);
    stored->interval = static_cast<uint32_t>(interval);
    stored->offset = static_cast<uint32_t>(offset);
}

// 2 take the states, 1 discard them, 0 dismiss them (grid types not set up).
int TeskSsrGenCtl::AcceptGridStates(bool iono, uint32_t gridId) {
    // Intake returns any result other than 2 to its caller as is. The grid is taken when it is the
    // enabled one, and the record is discarded while another grid is enabled. With no grid
    // enabled, only the requested grid is taken early.
    const char* kind = iono ? "SVIonoGrid" : "TropoGrid";
    if (!(iono ? ionoGridTypesInit_ : tropoGridTypesInit_)) {
        if (debugFlags_) std::fprintf(stderr, "DBG: dismissing new %s states, disabled\n", kind);
        return 0;
    }
    const uint32_t enabled = iono ? grids_.EnabledIonoGridId() : grids_.EnabledTropoGridId();
    const uint32_t requested = iono ? grids_.RequestedIonoGridId() : grids_.RequestedTropoGridId();
    if (enabled == gridId) return 2;
    if (enabled != 0) {
        if (debugFlags_) std::fprintf(stderr, "DBG: discarding %s ID %u: not fully activated\n", kind, gridId);
        return 1;
    }
    if (gridId == requested) {
        std::fprintf(stderr, "DBG: early %s activation! ID=%u\n", iono ? "Ionogrid" : "Tropogrid", gridId);
        return 2;
    }
    std::fprintf(stderr, "DBG: discarding %s ID %u: not fully activated\n", kind, gridId);
    return 1;
}

namespace {

// clang-format off
enum IntakeKind { kHighrate, kLowrate, kIonogrid, kTropogrid, kRegSvIono, kGloIono, kRegTropo };
const char* const kIntakeName[] = {
    "AddTeskHighrateStates", "AddTeskLowrateStates", "AddTeskIonogridStates", "AddTeskTropogridStates",
    "AddTeskRegSvIonoStates", "AddTeskGloIonoStates", "AddTeskRegTropoStates",
};
// clang-format on

template <class Fn, class... A>
int call_bridge(Fn fn, const char* name, A... args) {
    // The watch spans the bridge call; a bridge pointer left null yields TESK_ERR_MODEL instead of
    // a call.
    cRunWatch watch(name);
    return fn ? fn(args...) : TESK_ERR_MODEL;
}

void warn_bridge(const char* name, int rc) {
    if (rc != 0) std::fprintf(stderr, "WARNING: %s() failed, lrc=%d\n", name, rc);
}

}  // namespace

void TeskSsrGenCtl::TakeRegionalResiduals(int kind, const TLW_TESK_USE_STATES* st, uint32_t regionId,
                                          const GpsTime& t) {
    // A region change for satellite iono is only logged; the new region still becomes the current
    // one.
    if (kind == kRegSvIono && currentRegionId_ != 0 && static_cast<uint32_t>(currentRegionId_) != regionId)
        std::fprintf(stderr, "ERROR: AddTeskRegSvIonoStates( reg_id %u) != %u\n", regionId,
                     static_cast<uint32_t>(currentRegionId_));
    currentRegionId_ = static_cast<int32_t>(regionId);
    SsrNetResidualsSet& set = RegionSet(regionId);
    // The region's previous values of this kind are cleared first, so a missing record, or one for
    // another region, leaves them empty.
    if (kind == kRegTropo)
        set.ClearTropoResiduals();
    else
        set.ClearSatResiduals();
    const TESK_REGIONAL_RESIDUALS* r = st->residuals;
    if (!r || static_cast<uint32_t>(r->region_id) != regionId || !r->present) return;
    if (kind == kRegTropo) {
        // Up to three tropo statistics are read, each only when its mask bit is set and its
        // pointer is present.
        for (int k = 0; k < 3; ++k) {
            if (!((r->stats_mask >> k) & 1) || !r->stats[k]) continue;
            SsrNetResidualsSet::TropoResidual& e = set.tropo[static_cast<size_t>(k)];
            e.valid = 1;
            e.time = t;
            e.variance = r->stats[k]->variance;
            e.value = r->stats[k]->mean;
        }
        return;
    }
    if (!r->sv.table) return;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        const uint64_t mask = r->sv.masks[s];
        // The satellite index is bounded both by the system's satellite count and by the 64 bits
        // of the mask.
        for (int j = 0; j < GNSS_SAT_COUNT[s] && j < 64; ++j) {
            if (!((mask >> j) & 1)) continue;
            const TESK_SV_RESIDUAL* v = r->sv.item(s, j);
            if (!v) continue;
            SsrNetResidualsSet::SatResidual& e = set.sats[SsrNetResidualsSet::SatKey(s, j)];
            e.valid = 1;
            e.time = t;
            e.variance = v->value;
        }
    }
}

int TeskSsrGenCtl::Intake(int kind, const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t id,
                          TESK_HANDLE* h) {
    // kind indexes kIntakeName directly, so it must be one of the seven IntakeKind values.
    cRunWatch watch(kIntakeName[kind]);
    if (!st) return -1;
    if (kind == kHighrate && !st->highrate.present) return -1;
    if (kind == kLowrate && !st->clock.present) return -1;

    const double t = st->time.sec;
    // GloIono and RegSvIono issue times round down after adding 0.1 s, so 29.95 gives 30; the
    // other kinds truncate, so 29.95 gives 29.
    const bool floorIssue = kind == kGloIono || kind == kRegSvIono;
    int32_t issue = to_issue(floorIssue ? std::floor(t + 0.1) : std::trunc(t));
    const char* prefix = kind == kHighrate  ? "ERROR: highrate offset "
                         : kind == kLowrate ? "ERROR: lowrate offset "
                                            : "ERROR: ";
    if (!offset_matches(issue, interval, offset, prefix)) return -98;
    if (issue == INT32_MIN) return -97;  // no group holds a time like that

    // Enabling runs before the lock is taken, and any failure ends the intake, such as a missing
    // grid timing or an interval that is not a multiple of the grid's. The age it reports is not
    // used here.
    if (kind == kGloIono || kind == kRegSvIono || kind == kRegTropo) {
        int age = 0;
        const int rc = kind == kRegTropo ? EnableTropoGrid(interval, &age) : EnableIonoGrid(interval, &age);
        if (rc != 0) return rc;
    }

    ControlLock lock(*mutex_);
    if (kind == kIonogrid || kind == kTropogrid) {
        const int a = AcceptGridStates(kind == kIonogrid, id);
        if (a != 2) return a;
    }
    // Group and slot by the time within its week, so that the completeness
    // check, which is given that time, finds the slot (a time past the end
    // of the week would otherwise name an epoch number no check looks for).
    const GpsTime wt = normalised(message_week(st), t);
    int32_t itime = 0;
    int32_t groupIdx = 0;
    GnssrSSRGenGroup* group = nullptr;
    SsrGroupEpochRef ref;
    // The lookup is by interval and in-week seconds. It yields the group's own integer time, its
    // index and the group/epoch reference that forms the key.
    if (GetGroupIdx(static_cast<uint32_t>(interval), &itime, &groupIdx, &group, &ref, wt.sec) != 0 || !group ||
        groupIdx < 0)
        return -97;
    // High-rate, low-rate and grid iono slots are keyed by the truncated in-week second; the other
    // kinds use the group time from GetGroupIdx.
    issue = kind == kHighrate || kind == kLowrate || kind == kIonogrid ? to_issue(std::trunc(wt.sec)) : itime;
    // The iono kinds reset their group's iono age on each record that reaches this point.
    if (kind == kGloIono || kind == kRegSvIono) GnssrSSRGenSetGroupIonoAge(group, 0);
    GnssrSSRGenEpoch* e = nullptr;
    int32_t iset = -1;
    // Finds the epoch slot for this issue and week within the group; iset is only printed.
    GetEpoch(issue, wt.week, groupIdx, &e, &iset);
    if (!e) return -97;
    if (debugFlags_) {
        if (kind == kGloIono || kind == kRegSvIono || kind == kRegTropo)
            std::fprintf(stderr, "DBG: %s(), group_idx=%d, iset=%d, itime=%d, intvl=%u, offset=%d\n", kIntakeName[kind],
                         groupIdx, iset, issue, static_cast<uint32_t>(ref.epoch), offset);
        else
            std::fprintf(stderr, "DBG: %s(), group_idx=%d, iset=%d, itime=%d\n", kIntakeName[kind], groupIdx, iset,
                         issue);
    }
    if (kind == kGloIono) StatesTimingTest(&ionoStatesTiming_, interval, offset, "GloIono");
    if (kind == kRegSvIono) StatesTimingTest(&ionoStatesTiming_, interval, offset, "RegSVIono");
    if (kind == kRegTropo) StatesTimingTest(&tropoStatesTiming_, interval, offset, "RegTropo");

    GnssrSSRGenKey key{};
    key.epoch = static_cast<uint32_t>(ref.epoch);
    key.group = static_cast<uint8_t>(ref.group);
    // The bridges get a pointer to the control's live excluded-satellite masks.
    const uint64_t* excl = excluded_;
    int rc = 0;
    switch (kind) {
        case kHighrate:
            rc = call_bridge(bridges_.hrClocks, "GnssrSSR_TESK2HrClocks", st, e, genCtl_, &key, excl);
            warn_bridge("GnssrSSR_TESK2HrClocks", rc);
            break;
        case kLowrate:
            // All four run; each warning shows the running sum.
            rc = call_bridge(bridges_.clocks, "GnssrSSR_TESK2Clocks", st, e, genCtl_, &key, excl);
            warn_bridge("GnssrSSR_TESK2Clocks", rc);
            rc += call_bridge(bridges_.orbits, "GnssrSSR_TESK2Orbits", st, e, genCtl_, &key, excl);
            warn_bridge("GnssrSSR_TESK2Orbits", rc);
            rc += call_bridge(bridges_.cbs, "GnssrSSR_TESK2Cbs", st, e, genCtl_, &key, excl);
            warn_bridge("GnssrSSR_TESK2Cbs", rc);
            // Phase biases also take the ephemeris controls and the satellites of the owned
            // phase-bias control.
            rc +=
                call_bridge(bridges_.pbs, "GnssrSSR_TESK2Pbs", st, e, genCtl_, &key, ephCtls_, &pbCtl_->sats, 1, excl);
            warn_bridge("GnssrSSR_TESK2Pbs", rc);
            break;
        case kIonogrid:
            rc = call_bridge(bridges_.grdSvIono, "GnssrSSR_TESK2GrdSvIono", st, e, genCtl_, &key, excl);
            warn_bridge("GnssrSSR_TESK2GrdSvIono", rc);
            break;
        case kTropogrid:
            rc = call_bridge(bridges_.grdTropo, "GnssrSSR_TESK2GrdTropo", st, h, e, genCtl_, &key);
            warn_bridge("GnssrSSR_TESK2GrdTropo", rc);
            break;
        case kRegSvIono:
            rc = call_bridge(bridges_.regSvIono, "GnssrSSR_TESK2RegSvIono", st, e, genCtl_, &key, h, excl);
            warn_bridge("GnssrSSR_TESK2RegSvIono", rc);
            break;
        case kGloIono:
            rc = call_bridge(bridges_.gloIono, "GnssrSSR_TESK2GloIono", st, e, genCtl_, &key);
            warn_bridge("GnssrSSR_TESK2GloIono", rc);
            break;
        case kRegTropo:
            rc = call_bridge(bridges_.regTropo, "GnssrSSR_TESK2RegTropo", st, e, genCtl_, &key, h);
            warn_bridge("GnssrSSR_TESK2RegTropo", rc);
            break;
        default: break;
    }
    // Regional tropo residuals are refreshed even when the bridge failed, whereas satellite iono
    // residuals are refreshed below only after success.
    if (kind == kRegTropo) TakeRegionalResiduals(kind, st, id, wt);
    if (rc != 0) return rc;
    // Only a successful low-rate record advances the last input time.
    if (kind == kLowrate) SetLastInputTime(wt, interval);
    if (kind == kRegSvIono) TakeRegionalResiduals(kind, st, id, wt);
    // The completeness check gets the normalised time, the same value the slot was chosen by.
    CheckEpochComplete(wt, true);
    return 0;
}

// Each wrapper fixes the kind; kinds without a grid or region pass id 0 and no handle.
int TeskSsrGenCtl::AddTeskHighrateStates(const TLW_TESK_USE_STATES* st, int interval, int offset) {
    return Intake(kHighrate, st, interval, offset, 0, nullptr);
}

int TeskSsrGenCtl::AddTeskLowrateStates(const TLW_TESK_USE_STATES* st, int interval, int offset) {
    return Intake(kLowrate, st, interval, offset, 0, nullptr);
}

int TeskSsrGenCtl::AddTeskIonogridStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t gridId) {
    return Intake(kIonogrid, st, interval, offset, gridId, nullptr);
}

int TeskSsrGenCtl::AddTeskTropogridStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t gridId,
                                          TESK_HANDLE* h) {
    return Intake(kTropogrid, st, interval, offset, gridId, h);
}

int TeskSsrGenCtl::AddTeskRegSvIonoStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t regionId,
                                          TESK_HANDLE* h) {
    return Intake(kRegSvIono, st, interval, offset, regionId, h);
}

int TeskSsrGenCtl::AddTeskGloIonoStates(const TLW_TESK_USE_STATES* st, int interval, int offset) {
    return Intake(kGloIono, st, interval, offset, 0, nullptr);
}

int TeskSsrGenCtl::AddTeskRegTropoStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t regionId,
                                         TESK_HANDLE* h) {
    return Intake(kRegTropo, st, interval, offset, regionId, h);
}

}  // namespace mirvo
