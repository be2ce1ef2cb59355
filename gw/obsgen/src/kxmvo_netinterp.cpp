// Network interpolation of troposphere and ionosphere to the virtual station
// and the station's satellite records.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_bitmask.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen/spatial_interp.h"
#include "ssr_filter/kx_state_types.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "system/tlw_sys_guard.h"

namespace {

constexpr double kEarthRadiusShift = 6370000.0;
constexpr double kZenithCot = 57295.779507212894;
constexpr double kMinTan = 0.0001;

// The satellite's part of the shift of a site's ionosphere along the line of
// sight (the same for every site: worked out once per satellite).
struct SiteShift {
    double t, cos_az, sin_az;
};

SiteShift shift_of(double elev, double azim) {
    return {elev < GNSS_PI / 2 ? std::max(std::tan(elev), kMinTan) : kZenithCot, std::cos(azim), std::sin(azim)};
}

// Latitude and longitude of a site moved by the satellite's shift; dh is the
// site's height above the station, cos_lat cos(lat): both the same for every
// satellite of the site.
void shift_latlon(double lat, double lon, double dh, double cos_lat, const SiteShift& s, double out[2]) {
    const double j = dh / s.t / kEarthRadiusShift;
    out[0] = lat - s.cos_az * j;
    out[1] = lon - s.sin_az * j / cos_lat;
}

void shift_site(const double site[3], double cos_lat, double staHgt, const SiteShift& s, double out[3]) {
    shift_latlon(site[0], site[1], site[2] - staHgt, cos_lat, s, out);
    out[2] = site[2];
}

// Slots a satellite table holds per system: the system's satellites, at most
// the 64 of a mask.
constexpr std::array<int, GNSS_SYS_COUNT> slot_counts() {
    std::array<int, GNSS_SYS_COUNT> n{};
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) n[size_t(g)] = std::min(GNSS_SAT_COUNT[g], 64);
    return n;
}
constexpr std::array<int, GNSS_SYS_COUNT> kSlots = slot_counts();

bool valid_sat(int g, int sat, int* slot) {
    if (unsigned(g) >= unsigned(GNSS_SYS_COUNT)) return false;
    const int s = sat - GNSS_FIRST_PRN[g];
    if (unsigned(s) >= unsigned(kSlots[size_t(g)])) return false;
    *slot = s;
    return true;
}

// The set behind one on the used list, null at its end: every set on the
// list is in use, so no lookup is needed.
KXStateSet* next_on_list(KXStates* s, const KXStateSet* set) { return set->next ? &s->sets[set->next - 1] : nullptr; }

const double* set_values(KXStates* s, const KXStateSet* set) {
    if (!s->X || set->first <= 0 || set->states == 0) return nullptr;
    return s->X + (set->first - 1);
}

// Grid definition of a site (0-based), null when the use state has none.
const GnssrSSRGenGridPoint* site_of(const KXMVO_Control* ctl, uint32_t site) {
    if (!ctl->slots || ctl->cur_idx < 0) return nullptr;
    const KXMVO_UseState* us = ctl->slots[ctl->cur_idx];
    if (!us || !us->grids || site >= DynArrCount(us->grids)) return nullptr;
    return static_cast<const GnssrSSRGenGridPoint*>(us->grids[site]);
}

// What the fits need of a grid site, read once per interpolation (a site
// enters the troposphere's fit and each of its satellites' ionosphere fits).
struct SiteInfo {
    const GnssrSSRGenGridPoint* gp;
    const KXTrackFixSite* marks;  // its satellites' tracking and fixing
    double lat, lon;              // of the grid point (rad)
    double cos_lat;
    double dh;  // height above the station
    // For the ionosphere's fits, once the first is started: |dh| and the
    // site's reach under a satellite's move.
    double abs_dh;
    SpatialInterpReach reach;
    uint8_t fixed_sv;  // satellites fixed at the site, all systems
    bool read;
    bool usable;  // tracking status known and grid point defined
    bool reach_known;
};

class SiteTable {
public:
    // room lends its storage for the table's lifetime (its earlier content
    // is dropped).
    SiteTable(const KXMVO_Control* ctl, const KXTrackFixSet* tf, double staHgt, std::vector<SiteInfo>& room)
        : ctl_(ctl), tf_(tf), sta_hgt_(staHgt), room_(room), info_(std::move(room)) {}
    ~SiteTable() { room_ = std::move(info_); }
    SiteTable(const SiteTable&) = delete;
    SiteTable& operator=(const SiteTable&) = delete;
    // false when memory runs out
    bool init() {
        const KXMVO_UseState* us = ctl_->slots && ctl_->cur_idx >= 0 ? ctl_->slots[ctl_->cur_idx] : nullptr;
        try {
            info_.assign(us && us->grids ? DynArrCount(us->grids) : 0u, SiteInfo{});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The site (0-based) when its status and grid point are known, else null.
    const SiteInfo* get(uint32_t site) {
        if (site >= info_.size()) return nullptr;  // no grid point
        SiteInfo& i = info_[site];
        if (!i.read) {
            i.read = true;
            i.gp = site_of(ctl_, site);
            i.usable =
                i.gp && KXTrackFixGetSiteStatus(tf_, site, GNSS_SYS_COUNT, nullptr, nullptr, nullptr, &i.fixed_sv) == 0;
            if (i.usable) {
                i.marks = KXTrackFixTouchedSite(tf_, site);
                i.lat = i.gp->lat;
                i.lon = i.gp->lon;
                i.cos_lat = std::cos(i.gp->lat);
                i.dh = i.gp->height - sta_hgt_;
            }
        }
        return i.usable ? &i : nullptr;
    }
    // A site get has found usable.
    SiteInfo& at(uint32_t site) { return info_[site]; }

private:
    const KXMVO_Control* ctl_;
    const KXTrackFixSet* tf_;
    double sta_hgt_;
    std::vector<SiteInfo>& room_;
    std::vector<SiteInfo> info_;
};

int eval_sat(KXMVO_Control* ctl, const KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int week, double sec,
             Eph_SvState* st, Eph_RcvSvGeom* geom) {
    const int rc = iode == KXMVO_IODE_CURRENT
                       ? kx_eph_gnss_sv_state_rcv(ctl->eph, g, sat, week, vrs->pos->xyz, st, sec)
                       : kx_eph_gnss_sv_state_rcv_iode(ctl->eph, g, sat, iode, week, vrs->pos->xyz, sec, st);
    if (rc == 0) kx_eph_rcv_sv_geometry(st, vrs->pos, geom);
    return rc;
}

void release_fit(double*** params, double** sigma, double** resid, int32_t* n) {
    SpatialInterpFreeRunOutputs(params, sigma, resid, *n);
    *n = 0;
}

// Takes the fit into values; with the residual flag into the record's arrays
// (remade when their count differs).
int take_fit(SpatialInterp* si, int residuals, double* values, double*** params, double** sigma, double** resid,
             int32_t* n) {
    if (!residuals) {
        SpatialInterpSolve(si, values);
        return 0;
    }
    if (*n != si->count) release_fit(params, sigma, resid, n);
    *n = si->count;
    return SpatialInterpRun(si, values, params, sigma, resid) == 0 ? 0 : KXMVO_NO_MEMORY;
}

// Room for the values of fits: on the stack for the usual few, else grown.
class FitValues {
public:
    // null when memory runs out
    double* take(size_t n) {
        if (n <= kSmall) return small_;
        try {
            big_.resize(n);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return big_.data();
    }

private:
    static constexpr size_t kSmall = 16;
    double small_[kSmall] = {};
    std::vector<double> big_;
};

// Fit settings of the troposphere or the ionosphere.
struct FitOpts {
    uint32_t order;
    int32_t power, res_power;
    double scale, max_km;
};

// Creates (or keeps) the interpolator for the first set of a fit.
// Starts a fit with the first usable set: its state count sizes the fit and
// its epoch becomes the fitted set's.
int start_fit(SpatialInterp** si, const FitOpts& f, const KXStateSet* first, const double target[3], int residuals,
              bool* started, int* week0, double* sec0) {
    if (SpatialInterpNew(si, f.order, int32_t(first->states), f.power, f.scale, f.max_km) != 0) return KXMVO_NO_MEMORY;
    SpatialInterpSetTarget(*si, target);
    SpatialInterpSetMode(*si, residuals ? 1u : 0u, f.res_power);
    *started = true;
    *week0 = first->week;
    *sec0 = first->seconds;
    return 0;
}

bool nearest_ok(double limit_m, const SpatialInterp* si) {
    return limit_m == 0.0 || limit_m > 1000.0 * si->min_dist_km;
}

// The troposphere's fit waiting to be added as a set of the station.
struct TropoFit {
    bool made = false;
    uint16_t def = 0;
    const double* values = nullptr;
    void* model = nullptr;
    int week0 = 0;
    double sec0 = 0.0;
};

// Troposphere: the fit of the station's set from the used sites, its values
// in buf.
int interpolate_tropo(KXMVO_Control* ctl, SiteTable& sites, KXStates* states, KXMVO_VrsStation* vrs, SpatialInterp** si,
                      double* nearestPos, uint16_t* nearestId, FitValues& buf, TropoFit* fit) {
    const KXMVO_Options& o = *ctl->options;
    const int min_sites = o.tropo_min_stations ? o.tropo_min_stations : 3;
    const FitOpts fo{uint32_t(o.tropo_order), o.tropo_weight_power, o.tropo_res_weight_power, o.tropo_weight_scale,
                     o.tropo_max_dist / 1000.0};
    uint32_t first = 0;
    if (KXStatesFindSet(states, KXCAT_SITE, KXSUB_TROPOSPHERE, 0, &first, 0) != 0 || !first) return 0;
    const double target[3] = {vrs->pos->ell[0], vrs->pos->ell[1], vrs->pos->ell[2]};
    int used = 0;
    bool started = false;
    void* model = nullptr;
    int week0 = 0;
    double sec0 = 0.0, nearest = 0.0;
    uint16_t def = 0;
    {
        TLWReadGuard lock(states->lock);
        KXStateSet* set = KXStatesGetSet(states, first);
        if (!set) return 0;
        def = set->definition;
        // The station's own sets (source word 0) come first and are no sites.
        while (set && set->definition == def && set->ids[0] == 0) set = next_on_list(states, set);
        for (; set && set->definition == def; set = next_on_list(states, set)) {
            const uint32_t idx = uint32_t(set - states->sets) + 1;
            if (!model) KXStatesGetSetUserPtr(states, idx, &model);
            if (set->id_count < 2 || set->ids[1] == 0) continue;
            // A site without a grid definition, or whose state count differs
            // from the fit's, cannot be placed or read.
            const SiteInfo* site = sites.get(set->ids[1] - 1u);
            if (!site) continue;
            if (!o.fkp_model && o.tropo_min_fixed_sv && site->fixed_sv < o.tropo_min_fixed_sv) continue;
            const double* values = set_values(states, set);
            if (!values || (started && int32_t(set->states) != (*si)->count)) continue;
            if (!started && start_fit(si, fo, set, target, o.network_residuals, &started, &week0, &sec0) != 0)
                return KXMVO_NO_MEMORY;
            const GnssrSSRGenGridPoint* gp = site->gp;
            const double pos[3] = {gp->lat, gp->lon, gp->height};
            double d = 0.0;
            if (SpatialInterpAddStation(*si, pos, values, &d, 1.0) != 0) continue;
            ++used;
            if (nearestPos && nearestId && (used == 1 || d < nearest)) {
                nearest = d;
                nearestPos[0] = gp->lat;
                nearestPos[1] = gp->lon;
                nearestPos[2] = gp->height;
                *nearestId = gp->site;
            }
        }
    }
    if (!started || used < min_sites || !nearest_ok(o.tropo_max_nearest_dist, *si)) return 0;

    double* values = buf.take(size_t((*si)->count));
    if (!values) return KXMVO_NO_MEMORY;
    const int rc = take_fit(*si, o.network_residuals, values, &vrs->tropo_params, &vrs->tropo_sigma, &vrs->tropo_resid,
                            &vrs->tropo_n);
    if (rc != 0) return rc;
    *fit = TropoFit{true, def, values, model, week0, sec0};
    return 0;
}

// Ionosphere of each satellite from the sites that see it, each moved along
// the azimuth by its height difference to the station.
// The network's site-satellite ionosphere sets that may enter a fit, by
// their index in the store, in list order, then arranged per satellite (list
// order kept within each), so that each satellite's fit reads one contiguous
// run of its own sets. Indices rather than copies of what a fit reads: the
// fits read the sets themselves (the store is only read while they are
// made: every fit is made before the first set of the station is added), so
// the runs are small and each set is read from one place.
class IonoRuns {
public:
    static constexpr int kKeys = GNSS_SYS_COUNT * 64;
    static uint16_t key(int g, int slot) { return uint16_t(g * 64 + slot); }
    // The key of a listed set (its satellite has been checked).
    static uint16_t key_of(const KXStateSet& set) { return key(set.ids[2], set.ids[3] - GNSS_FIRST_PRN[set.ids[2]]); }
    // listed and runs lend their storage for the object's lifetime (their
    // earlier content is dropped; runs keeps its size, so a steady epoch
    // neither allocates nor clears it).
    IonoRuns(std::vector<uint32_t>& listed, std::vector<uint32_t>& runs)
        : listed_room_(listed), runs_room_(runs), listed_(std::move(listed)), runs_(std::move(runs)) {
        listed_.clear();
        std::fill(count_, count_ + kKeys, 0u);
    }
    ~IonoRuns() {
        listed_room_ = std::move(listed_);
        runs_room_ = std::move(runs_);
    }
    IonoRuns(const IonoRuns&) = delete;
    IonoRuns& operator=(const IonoRuns&) = delete;
    // Lists the set at index idx (0-based) of the satellite k; false when
    // memory runs out.
    bool add(uint32_t idx, uint16_t k) {
        try {
            if (listed_.size() == listed_.capacity()) listed_.reserve(listed_.empty() ? 1024 : 2 * listed_.size());
            listed_.push_back(idx);
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++count_[k];
        return true;
    }
    // Arranges the listed sets of the store's sets per satellite; false when
    // memory runs out.
    bool arrange(const KXStateSet* sets) {
        try {
            if (runs_.size() < listed_.size()) runs_.resize(listed_.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        uint32_t at = 0;
        for (int k = 0; k < kKeys; ++k) {
            start_[k] = at;
            at += count_[k];
        }
        uint32_t next[kKeys];
        std::copy(start_, start_ + kKeys, next);
        uint32_t* to = runs_.data();
        for (const uint32_t *i = listed_.data(), *end = i + listed_.size(); i != end; ++i)
            to[next[key_of(sets[*i])]++] = *i;
        return true;
    }
    // The run of a satellite (after arrange).
    const uint32_t* begin(int g, int slot) const { return runs_.data() + start_[key(g, slot)]; }
    const uint32_t* end(int g, int slot) const { return begin(g, slot) + count_[key(g, slot)]; }

private:
    std::vector<uint32_t>& listed_room_;
    std::vector<uint32_t>& runs_room_;
    std::vector<uint32_t> listed_;
    std::vector<uint32_t> runs_;
    uint32_t count_[kKeys];
    uint32_t start_[kKeys];
};

// A satellite's ionosphere fit waiting to be added as a set of the station;
// its values start at offset in the list of fitted values.
struct IonoFit {
    int g, slot;
    int week0;
    double sec0;
    size_t offset;
};

// The interpolation's working lists, kept per thread: a steady epoch reuses
// their room (tens of kilobytes) instead of allocating and touching it anew.
struct InterpRoom {
    std::vector<SiteInfo> sites;
    std::vector<uint32_t> listed, runs;
    // A satellite's sites placed for its fit, then added as one run.
    std::vector<SpatialInterpPlace> places;
    std::vector<const double*> placed_values;
    std::vector<IonoFit> fits;
    std::vector<double> values;
};

InterpRoom& interp_room() {
    thread_local InterpRoom room;
    return room;
}

// Satellites at least this low (cotangent of the elevation) move sites far
// enough for a site's reach to be worth asking before it is moved.
constexpr double kFarMoveCot = 10.0;

// Whether a site moved by a satellite (j = |dh| rad_per_m) is surely refused
// by the fit si, asked without moving and placing it.
bool moved_out_of_reach(const SpatialInterp* si, SiteInfo& site, double rad_per_m) {
    if (!site.reach_known) {
        const double pos0[3] = {site.lat, site.lon, 0.0};
        site.reach = SpatialInterpReachOf(si, pos0, site.cos_lat);
        site.abs_dh = std::fabs(site.dh);
        site.reach_known = true;
    }
    return SpatialInterpMovedBeyondReach(si, site.reach, site.abs_dh * rad_per_m);
}

// Fits one satellite from its run (sets and X: the store's); a fit with
// enough sites goes to fits and values.
int fit_iono_sat(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, SpatialInterp** si, const IonoRuns& runs,
                 const KXStateSet* sets, const double* X, SiteTable& sites, int g, int slot, std::vector<IonoFit>& fits,
                 std::vector<double>& values) {
    const KXMVO_Options& o = *ctl->options;
    const int min_sites = o.iono_min_stations ? o.iono_min_stations : 3;
    const FitOpts fo{uint32_t(o.iono_order), o.iono_weight_power, o.iono_res_weight_power, o.iono_weight_scale,
                     o.iono_max_dist / 1000.0};
    // Signals fixed per site matter only with a minimum of them.
    const bool need_sig = !o.fkp_model && o.iono_min_fixed_sig;
    const int min_sig = o.iono_min_fixed_sig;
    KXMVO_VrsSat* rec = vrs->sats[g][slot];
    const double target[3] = {vrs->pos->ell[0], vrs->pos->ell[1], vrs->pos->ell[2]};
    int used = 0;
    bool started = false;
    int week0 = 0;
    double sec0 = 0.0;
    const SiteShift shift = shift_of(rec->geom.elev, rec->geom.azim);
    const double cot = 1.0 / shift.t;
    const bool far_moves = cot >= kFarMoveCot;
    const double rad_per_m = cot / kEarthRadiusShift;
    const uint32_t* const run_end = runs.end(g, slot);
    // The sites are placed and passed over first, then added in their order:
    // adding changes nothing the tests before it read.
    InterpRoom& room = interp_room();
    try {
        const size_t n = size_t(run_end - runs.begin(g, slot));
        if (room.places.size() < n) {
            room.places.resize(n);
            room.placed_values.resize(n);
        }
    } catch (const std::bad_alloc&) {
        return KXMVO_NO_MEMORY;
    }
    SpatialInterpPlace* const places = room.places.data();
    const double** const placed_values = room.placed_values.data();
    uint32_t placed = 0;
    for (const uint32_t* e = runs.begin(g, slot); e != run_end; ++e) {
        const KXStateSet& set = sets[*e];
        SiteInfo& site = sites.at(set.ids[1] - 1u);
        // Once the fit is started, a site out of its reach is passed over
        // before anything else is asked of it (the fit would refuse it); a
        // low satellite's far moves are caught before the site is moved.
        if (started && far_moves && moved_out_of_reach(*si, site, rad_per_m)) continue;
        double pos[3] = {0.0, 0.0, 0.0};  // the height is not needed to place it
        shift_latlon(site.lat, site.lon, site.dh, site.cos_lat, shift, pos);
        SpatialInterpPlace& place = places[placed];  // placed below before it is read
        if (started && SpatialInterpPlaceStation(*si, pos, &place) != 0) continue;
        if (need_sig && KXTrackFixSiteSatFixedCount(site.marks, g, slot) < min_sig) continue;
        if (started && int32_t(set.states) != (*si)->count) continue;
        if (!started) {
            if (start_fit(si, fo, &set, target, o.network_residuals, &started, &week0, &sec0) != 0)
                return KXMVO_NO_MEMORY;
            if (SpatialInterpPlaceStation(*si, pos, &place) != 0) continue;
        }
        placed_values[placed++] = X + (set.first - 1);
    }
    if (started) used = int(SpatialInterpAddPlacedRun(*si, places, placed_values, placed, 1.0));
    if (!started || used < min_sites) return 0;
    if (!o.fkp_model && !nearest_ok(o.iono_max_nearest_dist, *si)) return 0;

    const size_t offset = values.size();
    try {
        values.resize(offset + size_t((*si)->count));
        fits.push_back({g, slot, week0, sec0, offset});
    } catch (const std::bad_alloc&) {
        values.resize(offset);
        return KXMVO_NO_MEMORY;
    }
    const int rc = take_fit(*si, o.network_residuals, values.data() + offset, &rec->iono_params, &rec->iono_sigma,
                            &rec->iono_resid, &rec->iono_n);
    if (rc != 0) {
        fits.pop_back();
        values.resize(offset);
    }
    return rc;
}

// Adds the station's sets, the troposphere's first, then the satellites'
// ionosphere fits in the order they were made, each with the station's epoch
// and then the epoch of the sites' sets it was fitted from. A batch a round,
// so the store's later sets move once a round rather than once a set.
int add_station_sets(KXStates* states, KXMVO_VrsStation* vrs, const TropoFit& tropo, uint16_t iono_def,
                     const std::vector<IonoFit>& fits, const std::vector<double>& values) {
    constexpr size_t kRound = 64;
    KXStatesSetSpec spec[kRound];
    uint16_t ids[kRound][4];
    uint32_t idx[kRound];
    const size_t lead = tropo.made ? 1 : 0;  // the troposphere's set
    const size_t total = lead + fits.size();
    for (size_t done = 0; done < total;) {
        const size_t count = std::min(kRound, total - done);
        for (size_t k = 0; k < count; ++k) {
            ids[k][0] = 0;
            ids[k][1] = uint16_t(vrs->number + 1);
            if (done + k < lead) {
                spec[k] = KXStatesSetSpec{
                    uint32_t(tropo.def) + 1, 2, ids[k], vrs->week, vrs->sec, tropo.values, 0, tropo.model};
            } else {
                const IonoFit& f = fits[done + k - lead];
                ids[k][2] = uint16_t(f.g);
                ids[k][3] = uint16_t(f.slot + GNSS_FIRST_PRN[f.g]);
                spec[k] = KXStatesSetSpec{uint32_t(iono_def) + 1,   4, ids[k], vrs->week, vrs->sec,
                                          values.data() + f.offset, 0, nullptr};
            }
            idx[k] = 0;
        }
        const int rc = KXStatesAddSets(states, uint32_t(count), spec, idx, 0);
        // The sets added before a refused one keep their records.
        for (size_t k = 0; k < count && idx[k]; ++k) {
            if (done + k < lead) {
                KXStatesSetSetEpoch(states, idx[k], tropo.week0, tropo.sec0);
                vrs->tropo_set = idx[k];
                continue;
            }
            const IonoFit& f = fits[done + k - lead];
            KXStatesSetSetEpoch(states, idx[k], f.week0, f.sec0);
            vrs->sats[f.g][f.slot]->iono_set = idx[k];
            vrs->iono_mask[f.g] |= uint64_t(1) << f.slot;
        }
        if (rc != 0) return rc;
        done += count;
    }
    return 0;
}

bool has_sat_table(const KXMVO_VrsStation* vrs) { return vrs->sats != nullptr; }

KXMVO_VrsSat* sat_record(const KXMVO_VrsStation* vrs, int g, int slot) {
    return has_sat_table(vrs) ? vrs->sats[g][slot] : nullptr;
}

}  // namespace

void KXMVOIonoSiteShift(const double site[3], double staHgt, double elev, double azim, double out[3]) {
    shift_site(site, std::cos(site[0]), staHgt, shift_of(elev, azim), out);
}

// ------------------------------------------------------------- satellites

int KXMVOVrsSatAdd(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult) {
    if (stateResult) *stateResult = -1;
    if (!ctl || !vrs) return KXMVO_NO_VRS;
    int slot = 0;
    if (!valid_sat(g, sat, &slot)) return KXMVO_SAT_NOT_MARKED;
    if (!vrs->sats) {
        const int rc = GnssTabNewSatTable(reinterpret_cast<void**>(&vrs->sats), sizeof(void*), nullptr);
        if (rc != 0) return rc;
    }
    KXMVO_VrsSat*& rec = vrs->sats[g][slot];
    if (!rec && !(rec = static_cast<KXMVO_VrsSat*>(std::calloc(1, sizeof(KXMVO_VrsSat))))) return KXMVO_NO_MEMORY;
    vrs->sat_mask[g] |= uint64_t(1) << slot;
    const int r = eval_sat(ctl, vrs, g, sat, iode, vrs->week, vrs->sec, &rec->st, &rec->geom);
    if (stateResult) *stateResult = r;
    return 0;
}

int KXMVOVrsSatUpdate(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult) {
    if (stateResult) *stateResult = -1;
    int slot = 0;
    if (!ctl || !vrs || !valid_sat(g, sat, &slot)) return KXMVO_SAT_NOT_MARKED;
    KXMVO_VrsSat* rec = sat_record(vrs, g, slot);
    if (!rec || !(vrs->sat_mask[g] & (uint64_t(1) << slot))) return KXMVO_SAT_NOT_MARKED;
    const int r = eval_sat(ctl, vrs, g, sat, iode, vrs->week, vrs->sec, &rec->st, &rec->geom);
    if (stateResult) *stateResult = r;
    return 0;
}

int KXMVOVrsSatsUpdate(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, const GnssrSSRGenIods* const* iodTables) {
    if (!vrs) return 0;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (uint64_t m = vrs->sat_mask[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            int r = 0;
            KXMVOVrsSatUpdate(ctl, vrs, g, slot + GNSS_FIRST_PRN[g], KXMVOVrsIode(vrs, iodTables, g, slot), &r);
        }
    return 0;
}

int KXMVOVrsSatAtRefEpoch(KXMVO_Control* ctl, KXMVO_VrsStation* vrs, int g, int sat, uint32_t iode, int* stateResult,
                          Eph_SvState* stOut, Eph_RcvSvGeom* geomOut) {
    if (stateResult) *stateResult = -1;
    int slot = 0;
    if (!ctl || !vrs || !stOut || !geomOut || !valid_sat(g, sat, &slot)) return KXMVO_NO_SAT_OR_REF;
    const KXMVO_VrsSat* rec = sat_record(vrs, g, slot);
    if (!rec || rec->ref_week == 0) return KXMVO_NO_SAT_OR_REF;
    const int r = iode == KXMVO_IODE_CURRENT
                      ? eval_sat(ctl, vrs, g, sat, iode, vrs->week, vrs->sec, stOut, geomOut)
                      : eval_sat(ctl, vrs, g, sat, iode, rec->ref_week, rec->ref_sec, stOut, geomOut);
    if (stateResult) *stateResult = r;
    return 0;
}

void KXMVOVrsStationSsrEphMask(KXMVO_VrsStation* vrs, KXStates* states) {
    if (!vrs) return;
    std::memset(vrs->ssr_eph_mask, 0, sizeof vrs->ssr_eph_mask);
    if (!states) return;
    TLWReadGuard lock(states->lock);
    for (uint8_t sub : {uint8_t(KXSUB_ORBIT), uint8_t(KXSUB_CLOCK)}) {
        uint32_t first = 0;
        if (KXStatesFindSet(states, KXCAT_SATELLITE, sub, 0, &first, 1) != 0) continue;
        KXStateSet* set = KXStatesGetSet(states, first);
        const uint16_t def = set ? set->definition : 0;
        for (; set && set->definition == def; set = next_on_list(states, set)) {
            int slot = 0;
            if (set->id_count >= 2 && valid_sat(set->ids[0], set->ids[1], &slot))
                vrs->ssr_eph_mask[set->ids[0]] |= uint64_t(1) << slot;
        }
    }
}

uint32_t KXMVOVrsIode(const KXMVO_VrsStation* vrs, const GnssrSSRGenIods* const* iodTables, int g, int slot) {
    if (!vrs || !iodTables || g < 0 || g >= GNSS_SYS_COUNT || slot < 0 || slot >= GNSS_SAT_COUNT[g] || slot >= 64)
        return KXMVO_IODE_CURRENT;
    if (!(vrs->ssr_eph_mask[g] & (uint64_t(1) << slot))) return KXMVO_IODE_CURRENT;
    return iodTables[g] ? iodTables[g][slot].orbit : KXMVO_IODE_CURRENT;
}

// ---------------------------------------------------------- interpolation

namespace {

// The ionosphere fits of the satellites the network's sets name, each
// satellite's record evaluated first; *def gets the sets' definition.
int fit_iono(KXMVO_Control* ctl, KXStates* states, KXMVO_VrsStation* vrs, const GnssrSSRGenIods* const* iodTables,
             SiteTable& sites, std::vector<IonoFit>& fits, std::vector<double>& values, uint16_t* def) {
    uint32_t first = 0;
    if (KXStatesFindSet(states, KXCAT_SITE_SATELLITE, KXSUB_IONOSPHERE, 0, &first, 0) != 0 || !first) return 0;
    const KXMVO_Options& o = *ctl->options;
    const int min_sv = o.fkp_model ? 0 : o.iono_min_fixed_sv;
    uint32_t last_idx = UINT32_MAX;  // the site of the set before, and its use
    const SiteInfo* last = nullptr;
    uint64_t evaluated[GNSS_SYS_COUNT] = {};
    InterpRoom& room = interp_room();
    IonoRuns runs(room.listed, room.runs);
    TLWReadGuard lock(states->lock);
    const double* const X = states->X;  // the store is only read here
    KXStateSet* set = KXStatesGetSet(states, first);
    *def = set ? set->definition : 0;
    for (; set && set->definition == *def; set = next_on_list(states, set)) {
        int slot = 0;
        if (set->id_count < 4 || !valid_sat(set->ids[2], set->ids[3], &slot)) continue;
        const int g = set->ids[2];
        // A set of a site without a grid definition or tracking status, with
        // too few satellites fixed there, or without values, enters no fit.
        // These tests only pass a set over, so they are made here, once,
        // rather than in its satellite's fit. The sets of a site mostly
        // follow each other.
        if (set->ids[0] != 0 && set->ids[1] != 0) {
            const uint32_t site_idx = set->ids[1] - 1u;
            if (site_idx != last_idx) {
                last_idx = site_idx;
                last = sites.get(site_idx);
                if (last && min_sv && last->fixed_sv < min_sv) last = nullptr;
            }
            if (last && X && set->first > 0 && set->states != 0 &&
                !runs.add(uint32_t(set - states->sets), IonoRuns::key(g, slot)))
                return KXMVO_NO_MEMORY;
        }
        if (evaluated[g] & (uint64_t(1) << slot)) continue;
        int r = 0;
        const int rc = KXMVOVrsSatAdd(ctl, vrs, g, set->ids[3], KXMVOVrsIode(vrs, iodTables, g, slot), &r);
        if (rc != 0) return rc;
        if (r == 0) evaluated[g] |= uint64_t(1) << slot;
    }
    if (!runs.arrange(states->sets)) return KXMVO_NO_MEMORY;
    std::memset(vrs->iono_mask, 0, sizeof vrs->iono_mask);
    size_t n_sats = 0;
    for (uint64_t m : evaluated) n_sats += size_t(__builtin_popcountll(m));
    try {
        fits.reserve(n_sats);
        values.reserve(n_sats);  // one value each, the usual case
    } catch (const std::bad_alloc&) {
        return KXMVO_NO_MEMORY;
    }
    int rc = 0;
    for (int g = 0; g < GNSS_SYS_COUNT && rc == 0; ++g)
        for (uint64_t m = evaluated[g]; m && rc == 0; m &= m - 1)
            rc = fit_iono_sat(ctl, vrs, &vrs->iono_fit, runs, states->sets, X, sites, g, __builtin_ctzll(m), fits,
                              values);
    return rc;
}

}  // namespace

int KXMVONetInterpolate(KXMVO_Control* ctl, const KXTrackFixSet* trackFix, KXStates* states, KXMVO_VrsStation* vrs,
                        const GnssrSSRGenIods* const* iodTables, double* nearestPos, uint16_t* nearestId) {
    if (!ctl || !ctl->options || !vrs || !vrs->pos) return KXMVO_NO_VRS;
    if (!states) return KXMVO_NO_STATES;
    if (nearestPos) nearestPos[0] = nearestPos[1] = nearestPos[2] = 0.0;
    if (nearestId) *nearestId = 0;
    vrs->tropo_set = 0;
    if (vrs->sats)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int s = 0; s < GNSS_SAT_COUNT[g] && s < 64; ++s)
                if (vrs->sats[g][s]) vrs->sats[g][s]->iono_set = 0;
    KXMVOVrsStationSsrEphMask(vrs, states);

    InterpRoom& room = interp_room();
    SiteTable sites(ctl, trackFix, vrs->pos->ell[2], room.sites);
    if (!sites.init()) return KXMVO_NO_MEMORY;
    FitValues tropo_values;
    TropoFit tropo;
    int rc = interpolate_tropo(ctl, sites, states, vrs, &vrs->tropo_fit, nearestPos, nearestId, tropo_values, &tropo);
    if (rc != 0) return rc;
    std::vector<IonoFit>& fits = room.fits;
    std::vector<double>& values = room.values;
    fits.clear();
    values.clear();
    uint16_t def = 0;
    rc = fit_iono(ctl, states, vrs, iodTables, sites, fits, values, &def);
    // Every fit is made before the first set is added (the fits read the
    // store's sets in place); a failing fit still leaves the sets fitted
    // before it.
    const int add_rc = add_station_sets(states, vrs, tropo, def, fits, values);
    return rc != 0 ? rc : add_rc;
}
