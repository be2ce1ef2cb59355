// SSR generator control: construction and release, groups and epoch slots,
// input times, the completeness rule and the stream fields.
#include "mirvo/mirvo_ssrgenctl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_states.h"

namespace mirvo {

namespace {

// Seconds in a GPS week.
constexpr int kWeekSeconds = 604800;

// Late epochs within this span of the recorded complete epoch leave it
// alone; an older one means the stream's time was reset.
constexpr double kLateEpochSpan = 900.0;

// Positive when a is later. For example week 2300 second 10 against week 2299 second 604790 gives
// 604800 + 10 - 604790 = 20.
double seconds_between(const GpsTime& a, const GpsTime& b) {
    return (static_cast<double>(a.week) - b.week) * kWeekSeconds + (a.sec - b.sec);
}

}  // namespace

// ------------------------------------------------------------ residual set

SsrNetResidualsSet::SatResidual* SsrNetResidualsSet::Find(int sys, int slot) {
    // Null when no residual is stored for that system and slot.
    auto it = sats.find(SatKey(sys, slot));
    return it == sats.end() ? nullptr : &it->second;
}

// Null for an index outside the troposphere list.
SsrNetResidualsSet::TropoResidual* SsrNetResidualsSet::At(int index) {
    if (index < 0 || static_cast<size_t>(index) >= tropo.size()) return nullptr;
    return &tropo[static_cast<size_t>(index)];
}

void SsrNetResidualsSet::Clear() {
    ClearTropoResiduals();
    ClearSatResiduals();
}

void SsrNetResidualsSet::ClearSatResiduals() {
    // Entries are only marked invalid, not removed, so pointers from Find and At stay usable.
    for (auto& kv : sats) kv.second.valid = 0;
}

void SsrNetResidualsSet::ClearTropoResiduals() {
    for (auto& r : tropo) r.valid = 0;
}

// ------------------------------------------------------------ construction

MirvoSsrGenCtl::MirvoSsrGenCtl() {
    // The grid mutex is a member (its constructor throws the resource error).
    mutex_ = new ControlMutex();
    // Any failure, whether a throw from below or a bad code turned into one here, releases what
    // was built so far and rethrows.
    try {
        const int rc = GnssrSSRGenNewControl(&genCtl_);
        if (rc != 0 || !genCtl_) {
            std::fprintf(stderr, "ERROR: GnssrSSRGenNewControl() failed, rc=%d\n", rc);
            throw std::runtime_error("GnssrSSRGenNewControl() failed");
        }
        // Lets the generator library ask whether the calling thread holds mutex_.
        GnssrSSRGenSetOwnerLock(
            genCtl_, [](const void* m) { return static_cast<const ControlMutex*>(m)->HeldByThisThread() ? 1 : 0; },
            mutex_);
        int frc = AddFilter();
        if (frc != 0) {
            std::fprintf(stderr, "ERROR: MirvoSsrGenCtl::AddFilter() failed, rc=%d\n", frc);
            throw std::runtime_error("MirvoSsrGenCtl::AddFilter() failed");
        }
        frc = AddTrackFix(true);
        if (frc != 0) {
            std::fprintf(stderr, "ERROR: MirvoSsrGenCtl::AddTrackFix() failed, rc=%d\n", frc);
            throw std::runtime_error("MirvoSsrGenCtl::AddTrackFix() failed");
        }
    } catch (...) {
        Release();
        throw;
    }
}

MirvoSsrGenCtl::~MirvoSsrGenCtl() { Release(); }

// Frees the filter and the track-fix set hanging off the control before the control itself. mutex_
// is reset to null, so a second call deletes nothing twice.
void MirvoSsrGenCtl::Release() {
    if (genCtl_) {
        KXFilterFreeFilter(&genCtl_->filter);
        // The store does not own the track-fix set; the control made it.
        KXTrackFixFreeSet(&genCtl_->trackfix);
        GnssrSSRGenFreeControl(&genCtl_);
    }
    delete mutex_;
    mutex_ = nullptr;
}

GnssrSSRGenControl* MirvoSsrGenCtl::GetSsrGenControl() { return genCtl_; }

// Returns the previous flags; the new ones also go to the grid selection.
uint32_t MirvoSsrGenCtl::SetDebugFlags(uint32_t flags) {
    const uint32_t old = debugFlags_;
    debugFlags_ = flags;
    grids_.SetGridDebugFlags(flags);
    return old;
}

int MirvoSsrGenCtl::SetQuiet(bool quiet) {
    quiet_ = quiet ? 1 : 0;
    grids_.SetGridQuiet(quiet);
    return 0;
}

// -1 without a control; 0 without change when a filter already exists. Otherwise it makes the
// filter, switches its states to values only, then adds the model parameters.
int MirvoSsrGenCtl::AddFilter() {
    if (!genCtl_) return -1;
    if (genCtl_->filter) return 0;
    // No locks of their own: the control mutex serialises every access.
    int rc = KXFilterNewFilterX(&genCtl_->filter, nullptr, nullptr, 1);
    if (rc != 0) return rc;
    // The store holds the values of each snapshot only, no covariance: in
    // that mode the states conversion keeps the items' values (a store with
    // covariance would start every new set at zero).
    KXStatesSetValuesOnly(genCtl_->filter->states);
    rc = KXFilterNewModelParametersX(&genCtl_->filter->model_params, 1);
    return rc;
}

int MirvoSsrGenCtl::AddTrackFix(bool mark) {
    if (!genCtl_) return -1;
    if (genCtl_->trackfix) return 0;
    const int rc = KXTrackFixNewSetX(&genCtl_->trackfix, 1, 1);
    // mark sets bit 0 of the new set's flags.
    if (rc == 0 && mark && genCtl_->trackfix) genCtl_->trackfix->flags |= 1;
    return rc;
}

// Each type value packs category in bits 0 to 7, sub-category in bits 8 to 15 and sub-sub-category
// in bits 16 to 23; 0x030201 gives 1, 2, 3. Bits 24 to 31 are dropped, types beyond the capacity
// of def.types are ignored, and interval and offset are cut to 16 bits.
int MirvoSsrGenCtl::AddGroup(uint32_t interval, uint32_t offset, uint8_t key, std::span<const uint32_t> types) {
    if (!genCtl_ || !genCtl_->filter) return -1;
    GnssrSSRGenGroupDef def{};
    def.interval = static_cast<uint16_t>(interval);
    def.offset = static_cast<uint16_t>(offset);
    def.key = key;
    const size_t n = std::min<size_t>(types.size(), std::size(def.types));
    def.count = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        def.types[i].category = static_cast<uint8_t>(types[i] & 0xFF);
        def.types[i].sub_category = static_cast<uint8_t>((types[i] >> 8) & 0xFF);
        def.types[i].sub_sub_category = static_cast<uint8_t>((types[i] >> 16) & 0xFF);
        def.types[i].spare = 0;
    }
    uint32_t number = 0;
    int created = 0;
    const int rc = GnssrSSRGenAddGroup(genCtl_, &def, genCtl_->filter->flags, &number, &created);
    // Only the out-of-memory code throws; other codes are returned.
    if (rc == SSRGEN_NO_MEMORY) throw std::runtime_error("out of memory");
    return rc;
}

int MirvoSsrGenCtl::SetEphCtls(Eph_Gnss_Ctls* ctls) {
    ephCtls_ = ctls;
    if (genCtl_) genCtl_->eph_context = reinterpret_cast<uint64_t>(ctls);
    return 0;
}

// SetLastInputTime itself expects the caller to hold mutex_.
int MirvoSsrGenCtl::SetLastInputTimeLocked(const GpsTime& t, int maxGap) {
    ControlLock lock(*mutex_);
    return SetLastInputTime(t, maxGap);
}

int MirvoSsrGenCtl::SetLastInputTime(const GpsTime& t, int maxGap) {
    previousInput_ = latestInput_;
    latestInput_ = t;
    const double gap = std::round(seconds_between(t, previousInput_));
    if (maxGap <= 1 || gap <= static_cast<double>(maxGap)) continuousInput_ = t;
    return 0;
}

// Reads the other control's time under its lock before taking this one's, so the two mutexes are
// never held together. The time is taken over only while this control has no input yet (week < 0).
void MirvoSsrGenCtl::ContinueInput(MirvoSsrGenCtl& previous) {
    if (&previous == this) return;
    GpsTime latest;
    previous.GetInputTime(&latest, false);
    ControlLock lock(*mutex_);
    if (latestInput_.week < 0) latestInput_ = latest;
}

// Grid selection: the selection object takes the grid mutex itself.
int MirvoSsrGenCtl::EnableGridSelection(bool on) { return grids_.EnableGridSelection(on); }

int MirvoSsrGenCtl::FindNearestGridPoint(const RoverPosRecord& pos, uint32_t* gridId, uint32_t* pointNo, double* dist,
                                         double threshold) {
    return grids_.FindNearestGridPoint(pos, gridId, pointNo, dist, threshold);
}

int MirvoSsrGenCtl::LookupSelectGrids(const RoverPosRecord& pos, double threshold) {
    return grids_.LookupSelectGrids(pos, threshold);
}

int MirvoSsrGenCtl::GetIonoGridTiming(uint32_t gridId, TeskGroupTiming* out) {
    return grids_.GetIonoGridTiming(gridId, out);
}

int MirvoSsrGenCtl::GetTropoGridTiming(uint32_t gridId, TeskGroupTiming* out) {
    return grids_.GetTropoGridTiming(gridId, out);
}

bool MirvoSsrGenCtl::HasSelectorGrid(uint32_t gridId, uint32_t iod) { return grids_.HasSelectorGrid(gridId, iod); }

int MirvoSsrGenCtl::ActivateIonoGrid(uint32_t gridId, bool skipTimingCheck) {
    return grids_.ActivateIonoGrid(gridId, skipTimingCheck);
}

int MirvoSsrGenCtl::ActivateTropoGrid(uint32_t gridId, bool skipTimingCheck) {
    return grids_.ActivateTropoGrid(gridId, skipTimingCheck);
}

bool MirvoSsrGenCtl::HasUsableStates() {
    // Usable only if the last completeness mask required gridded satellite ionosphere and the
    // control is not degraded.
    return grdSvIonoRequired_.load(std::memory_order_relaxed) != 0 && degraded_.load(std::memory_order_relaxed) == 0;
}

bool MirvoSsrGenCtl::IsDegraded() { return degraded_.load(std::memory_order_relaxed) != 0; }

bool MirvoSsrGenCtl::UsesRegSvIono() { return regSvIonoRequired_.load(std::memory_order_relaxed) != 0; }

// Null when no residual set exists for the region.
SsrNetResidualsSet* MirvoSsrGenCtl::GetNetResidualsSet(uint32_t regionId) {
    auto it = netResiduals_.find(regionId);
    return it == netResiduals_.end() ? nullptr : &it->second;
}

int32_t MirvoSsrGenCtl::GetCurrentRegionId() { return currentRegionId_; }

int32_t MirvoSsrGenCtl::GetRequiredAtxSvMode() { return requiredAtxSvMode_.load(std::memory_order_relaxed); }

int MirvoSsrGenCtl::SetRequiredAtxSvMode(int32_t mode) {
    requiredAtxSvMode_.store(mode, std::memory_order_relaxed);
    return 0;
}

// The time is rounded down after adding 0.1, so 29.95 counts as 30. The first group with the same
// interval whose offset lies a whole number of intervals from that time wins. Returns -1 for
// interval 0, a time out of range or no match.
int MirvoSsrGenCtl::GetGroupIdx(uint32_t interval, int32_t* issueTime, int32_t* groupIdx, GnssrSSRGenGroup** group,
                                SsrGroupEpochRef* ref, double t) {
    const double f = std::floor(t + 0.1);
    // Times far outside any week find no group; keep the integer in range.
    const int32_t itime = std::isfinite(f) && std::fabs(f) < 1e9 ? static_cast<int32_t>(f) : INT32_MIN;
    if (issueTime) *issueTime = itime;
    if (groupIdx) *groupIdx = 0;
    if (group) *group = nullptr;
    const uint32_t count = GnssrSSRGenGroupCount(genCtl_);
    if (interval != 0 && itime != INT32_MIN) {
        for (uint32_t i = 0; i < count; ++i) {
            GnssrSSRGenGroup* g = genCtl_->groups[i];
            if (!g || !g->timing || g->timing->interval != interval) continue;
            const int64_t d = static_cast<int64_t>(itime) - static_cast<int64_t>(g->timing->offset);
            if (d % static_cast<int64_t>(interval) != 0) continue;
            if (groupIdx) *groupIdx = static_cast<int32_t>(i);
            if (group) *group = g;
            if (ref) {
                // The epoch number counts intervals since the group's offset, a week added when
                // negative. With interval 30 and offset 5, time 65 gives epoch 2; time 0 with
                // interval 5 and offset 5 gives (604800 - 5) / 5 = 120959.
                const int64_t e = (d < 0 ? d + kWeekSeconds : d) / static_cast<int64_t>(interval);
                ref->epoch = static_cast<int32_t>(e);
                ref->group = static_cast<int32_t>(i);
            }
            return 0;
        }
    }
    if (debugFlags_)
        std::fprintf(stderr, "DBG: Warning, did not found SSR group Idx, itime=%d, interval=%u\n", itime, interval);
    return -1;
}

// Always returns 0; the caller learns of no epoch from a null *epoch or a ring slot of -1. An
// existing epoch is reused; otherwise a new, cleared one is made unless the late-epoch rule
// refuses it.
int MirvoSsrGenCtl::GetEpoch(int32_t time, int32_t week, int32_t groupIdx, GnssrSSRGenEpoch** epoch,
                             int32_t* ringSlot) {
    if (epoch) *epoch = nullptr;
    if (ringSlot) *ringSlot = -1;
    GnssrSSRGenEpoch* e = nullptr;
    const uint32_t g = static_cast<uint32_t>(groupIdx);
    int k = GnssrSSRGenGetEpoch(genCtl_, g, &e, static_cast<uint16_t>(week), static_cast<uint32_t>(time));
    if (k < 0) {
        // The ring keeps the newest epochs of its group: a late epoch may
        // not take the slot of a newer one (whose states the complete epoch
        // may name), unless the stream's time was reset.
        const GnssrSSRGenRing* r =
            genCtl_ && g < DynArrCount(genCtl_->groups) && genCtl_->groups[g] ? genCtl_->groups[g]->ring : nullptr;
        // With at least three epochs recorded, the slot at counter % 3 is the one compared against
        // the requested time.
        if (r && r->counter >= 3) {
            const GnssrSSRGenSlotTime& held = r->time[r->counter % 3];
            const double back = seconds_between(GpsTime{held.week, held.seconds},
                                                GpsTime{static_cast<uint16_t>(week), static_cast<double>(time)});
            // Only an epoch up to 900 s older than the held one is refused. With the held epoch at
            // second 1000, second 400 (600 s back) is refused, while second 50 (950 s back) is
            // taken as a time reset.
            if (back > 0.0 && back <= kLateEpochSpan) {
                if (debugFlags_)
                    std::fprintf(stderr, "DBG: late epoch %d,%d of group %d refused, its slot holds %d,%.0f\n", week,
                                 time, groupIdx, held.week, held.seconds);
                return 0;
            }
        }
        k = GnssrSSRGenNewEpoch(genCtl_, &e, g, static_cast<uint16_t>(week), static_cast<uint32_t>(time));
        // A new epoch starts cleared.
        if (k >= 0 && e) GnssrSSRGenClearEpoch(e);
    }
    if (k >= 0) {
        if (epoch) *epoch = e;
        if (ringSlot) *ringSlot = k;
    }
    return 0;
}

// Returns 0 both for complete and for SSRGEN_INCOMPLETE, with *complete true only for the former;
// any other library code gives -5.
int MirvoSsrGenCtl::CheckGroupsComplete(int32_t seconds, int32_t week, bool* complete, bool* singleGroup,
                                        int32_t* groupsFilled, uint32_t* required) {
    uint32_t groups = 0;
    uint32_t mask = 0;
    const int rc = GnssrSSRGenCheckGroupsForCompleteness(genCtl_, static_cast<uint16_t>(week),
                                                         static_cast<uint32_t>(seconds), &groups, &mask);
    if (complete) *complete = rc == 0;
    if (singleGroup) *singleGroup = groups == 1;
    if (groupsFilled) *groupsFilled = static_cast<int32_t>(groups);
    if (required) *required = mask;
    if (rc == 0 || rc == SSRGEN_INCOMPLETE) return 0;
    std::fprintf(stderr, "ERROR, BUG: GnssrSSRGenCheckGroupsForCompleteness() rc=%d\n", rc);
    return -5;
}

// ------------------------------------------------------------ times

void MirvoSsrGenCtl::GetCompleteEpochTime(GpsTime* out) {
    ControlLock lock(*mutex_);
    if (out) *out = complete_;
}

void MirvoSsrGenCtl::GetInputTime(GpsTime* out, bool continuous) {
    ControlLock lock(*mutex_);
    // continuous selects the time that advanced only across small gaps.
    if (out) *out = continuous ? continuousInput_ : latestInput_;
}

// examined_ is recorded even when check is false. Bits 0x800, 0x400, 0x1000 and 0x200 of the mask
// set the gridded satellite ionosphere, regional satellite ionosphere, gridded troposphere and
// regional troposphere flags.
void MirvoSsrGenCtl::CheckEpochComplete(const GpsTime& t, bool check) {
    examined_ = t;
    if (!check) return;
    const double whole = std::trunc(t.sec);
    // Seconds that are not finite or out of range are checked as 0.
    const int32_t isec = std::isfinite(whole) && std::fabs(whole) < 2e9 ? static_cast<int32_t>(whole) : 0;
    bool complete = false;
    bool single = false;
    int32_t filled = 0;
    uint32_t mask = 0;
    const int rc = CheckGroupsComplete(isec, t.week, &complete, &single, &filled, &mask);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: CheckGroupsForCompleteness() rc=%d\n", rc);
        return;
    }
    grdSvIonoRequired_.store((mask & 0x800) ? 1 : 0, std::memory_order_relaxed);
    regSvIonoRequired_.store((mask & 0x400) ? 1 : 0, std::memory_order_relaxed);
    grdTropoRequired_.store((mask & 0x1000) ? 1 : 0, std::memory_order_relaxed);
    regTropoRequired_.store((mask & 0x200) ? 1 : 0, std::memory_order_relaxed);

    // A complete set still needs at least one ionosphere kind and one troposphere kind.
    if (complete) {
        if (!(mask & (0x400 | 0x800))) {
            if (!quiet_) std::fputs("DBG: states have neither RegSvIono, nor GrdSvIono, so incomplete\n", stderr);
            complete = false;
        } else if (!(mask & (0x200 | 0x1000))) {
            if (!quiet_) std::fputs("DBG: states have neither RegTropo, nor GrdTropo, so incomplete\n", stderr);
            complete = false;
        }
    }
    if (complete) {
        // Normalises into the week. Second 604810 of week 2300 becomes second 10 of week 2301;
        // second -5 becomes 604795 of the week before.
        int64_t week = t.week;
        int64_t sec = isec;
        week += sec / kWeekSeconds;
        sec %= kWeekSeconds;
        if (sec < 0) {
            sec += kWeekSeconds;
            --week;
        }
        const GpsTime found{static_cast<int32_t>(week), static_cast<double>(sec)};
        // A late message completing an older epoch does not move the newest
        // complete epoch back, unless the stream's time was reset.
        if (complete_.week >= 0) {
            const double back = seconds_between(complete_, found);
            // A time 1 to 900 s older than the recorded complete epoch leaves it, and its mask,
            // unchanged.
            if (back > 0.0 && back <= kLateEpochSpan) return;
        }
        complete_ = found;
        requiredMask_ = mask;
        if (debugFlags_ || !quiet_) {
            char line[128];
            std::snprintf(line, sizeof line, "DBG: new complete epoch: %d,%.3f, num_filled=%d\n", complete_.week,
                          complete_.sec, filled);
            std::fputs(line, stderr);
        }
        return;
    }
    if (debugFlags_) std::fprintf(stderr, "DBG:  incomplete epoch %d %d\n", t.week, isec);
    // An incomplete epoch clears the complete time only when its mask differs from the one
    // recorded with it.
    if (complete_.week >= 0 && mask != requiredMask_) complete_ = GpsTime{};
}

// Turning the force off does not clear degraded_.
void MirvoSsrGenCtl::SetForcedDegraded(bool on) {
    degradedForced_.store(on ? 1 : 0, std::memory_order_relaxed);
    if (on) degraded_.store(1, std::memory_order_relaxed);
}

}  // namespace mirvo
