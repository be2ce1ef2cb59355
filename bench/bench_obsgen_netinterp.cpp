// Network interpolation of one use state with 100 sites x 60 satellites
// (troposphere of every site, ionosphere of every site and satellite; the
// target is under 5 ms), and the per-epoch re-evaluation of the station's 60
// satellites on a later epoch of the same use state (target under 100 us).
// GPS broadcast orbits of 2010-07-01, each of the six satellites' sets
// re-issued under ten satellite numbers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "ephemeris_testing/brdc1820_gps.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

// The network's centre at 48 degrees north, 11 degrees east and 500 m; the sites, their heights
// and the station position are all laid out from these three values.
constexpr double kLat = 48.0 * GNSS_DEG_TO_RAD, kLon = 11.0 * GNSS_DEG_TO_RAD, kHgt = 500.0;
constexpr int kWeek = 1590;
// The single epoch shared by every state set, the track-fix reset and the station epochs; only
// BM_SatsUpdate60 moves the station away from it.
constexpr double kSec = 354600.0;
constexpr int kSites = 100, kSats = 60;

// Builds the whole scene once per benchmark: the broadcast sets, the control, and a use state
// holding the states, track-fix set and grid points, plus the station these are interpolated to.
struct Network {
    EphTestCollection eph;
    KXMVO_Control* ctl = nullptr;
    KXMVO_UseState* us = nullptr;
    KXMVO_VrsStation* vrs = nullptr;

    Network() {
        for (int prn = 1; prn <= kSats; ++prn) {
            // Satellite numbers cycle through the six broadcast satellites, so prn 7 takes row 1
            // like prn 1, and prn 8 takes row 4 like prn 2.
            NavRow r = kBrdc1820Gps[3 * ((prn - 1) % 6) + 1];  // the 02:00 sets
            r.prn = prn;
            GPS_KXEPH e = gps_from_row(r);
            kx_eph_ctl_add_set_chk(eph.gps(), &e, 1590, "b", "b", 0, r.toe - 30.0, nullptr);
        }
        KXMVONewCtl(&ctl, 1, 1);  // core defaults
        // The control borrows the collection's ephemeris controls; the destructor clears this
        // pointer before KXMVOFreeCtl so that they stay with eph.
        ctl->eph = eph.ctls;
        ctl->options->tropo_max_nearest_dist = 0;
        ctl->options->iono_max_nearest_dist = 0;
        KXMVONewUseState(&us, 1);
        // A ring of three slots with one snapshot, slot 0 current and holding the use state; us is
        // reached only through this slot and is not freed on its own in the destructor.
        ctl->slots = static_cast<KXMVO_UseState**>(std::calloc(3, sizeof(KXMVO_UseState*)));
        ctl->ring_size = 3;
        ctl->n_snapshots = 1;
        ctl->cur_idx = 0;
        ctl->slots[0] = us;
        KXStatesNew(&us->states);
        KXStatesSetValuesOnly(us->states);
        uint32_t tropo_def = 0, iono_def = 0;
        // Troposphere sets are added with two ids and three values, ionosphere sets with four ids
        // and one value.
        KXStatesAddDefinition(us->states, 15, 2, 0, 2, 3, 0, 1, 0, 0, 0, nullptr, 8, 0, &tropo_def);
        KXStatesAddDefinition(us->states, 20, 1, 0, 4, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &iono_def);
        KXTrackFixNewSet(&us->trackfix, kSites);
        KXTrackFixResetSet(us->trackfix, kWeek, kSec);
        us->trackfix->ready = 1;
        DynArrNewT(&us->grids, 16);
        for (int site = 0; site < kSites; ++site) {
            // Ten rows of ten sites, 25 km apart and centred on the network centre; site 23 lies
            // at n = (2 - 4.5) x 25 = -62.5 km and e = -37.5 km.
            const double n = (site / 10 - 4.5) * 25.0, e = (site % 10 - 4.5) * 25.0;  // km
            auto* gp = static_cast<GnssrSSRGenGridPoint*>(std::calloc(1, sizeof(GnssrSSRGenGridPoint)));
            // Kilometres divided by the 6378.137 km radius give radians; the east offset is also
            // divided by cos(latitude).
            gp->lat = kLat + n / 6378.137;
            gp->lon = kLon + e / (6378.137 * std::cos(kLat));
            // Heights step by 10 m over seven values, so site 23 sits at 500 + 10 x 2 = 520 m.
            gp->height = kHgt + 10.0 * (site % 7);
            gp->site = uint16_t(site);
            void* p = gp;
            DynArrAppendT(&us->grids, &p);
            const uint16_t tids[2] = {1, uint16_t(site + 1)};
            // The troposphere varies with the site position; site 23 gets 2.3 - 0.0625 = 2.2375
            // and -0.00375.
            const double tv[3] = {2.3 + 1e-3 * n, 1e-4 * e, 0.0};
            KXStatesAddSet(us->states, tropo_def, 2, tids, kWeek, tv, kSec, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           nullptr, 0, 0);
            for (int prn = 1; prn <= kSats; ++prn) {
                const uint16_t ids[4] = {1, uint16_t(site + 1), 0, uint16_t(prn)};
                // Site 23 and prn 1 give 5 - 0.625 - 0.75 + 0.1 = 3.725.
                const double v = 5.0 + 0.01 * n + 0.02 * e + 0.1 * prn;
                KXStatesAddSet(us->states, iono_def, 4, ids, kWeek, &v, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                               nullptr, nullptr, 0, 0);
                // Each site and satellite pair is marked fixed twice, with calls that differ only
                // in their fourth argument (0, then 1).
                KXTrackFixSetFixed(us->trackfix, uint32_t(site), 0, prn, 0, 0, 1);
                KXTrackFixSetFixed(us->trackfix, uint32_t(site), 0, prn, 1, 0, 1);
            }
        }
        const double pos[3] = {kLat, kLon, kHgt};
        KXMVONewVrsStation(&vrs, pos);
        KXMVOVrsStationNewEpoch(vrs, 0, kWeek, kSec);
    }
    ~Network() {
        KXMVOFreeVrsStation(&vrs);
        ctl->eph = nullptr;
        KXMVOFreeCtl(&ctl);
    }
    // Removes the station's sets of the last interpolation from the store.
    void drop_station_sets() {
        // Only system 0's satellite slots are checked, and sats may still be null before the first
        // interpolation.
        if (vrs->tropo_set) KXStatesRemoveSetByIndex(us->states, vrs->tropo_set, 0);
        for (int s = 0; s < kSats; ++s)
            if (vrs->sats && vrs->sats[0][s] && vrs->sats[0][s]->iono_set)
                KXStatesRemoveSetByIndex(us->states, vrs->sats[0][s]->iono_set, 0);
    }
    // A nonzero return is collected as a failure by both benchmarks.
    int interpolate() { return KXMVONetInterpolate(ctl, us->trackfix, us->states, vrs, us->iod, nullptr, nullptr); }
};

void BM_NetInterpolate100Sites60Sats(benchmark::State& state) {
    Network net;
    int sats = 0;
    int failed = 0;
    for (auto _ : state) {
        // The station sets are removed outside the timed part, so each timed interpolation starts
        // from the same store.
        state.PauseTiming();
        net.drop_station_sets();
        KXMVOVrsStationNewEpoch(net.vrs, 0, kWeek, kSec);
        state.ResumeTiming();
        failed |= net.interpolate();
    }
    for (uint64_t m : net.vrs->iono_mask) sats += __builtin_popcountll(m);
    // A run with no ionosphere satellite or no troposphere set is reported as an error even when
    // every call returned 0.
    if (failed || sats == 0 || net.vrs->tropo_set == 0)
        state.SkipWithError("an interpolation failed or gave no troposphere or ionosphere");
    state.counters["iono_sats"] = sats;
    state.counters["tropo"] = net.vrs->tropo_set != 0;
}
BENCHMARK(BM_NetInterpolate100Sites60Sats)->Unit(benchmark::kMillisecond);

void BM_SatsUpdate60(benchmark::State& state) {
    Network net;
    // The interpolation result is folded into failed along with the timed updates.
    int failed = net.interpolate();
    double sec = kSec;
    for (auto _ : state) {
        sec += 1.0;
        // The station time steps by 1 s and goes back to kSec after an hour; the 3601st step gives
        // kSec + 3601, which is reset to kSec.
        if (sec > kSec + 3600) sec = kSec;
        net.vrs->sec = sec;
        failed |= KXMVOVrsSatsUpdate(net.ctl, net.vrs, net.us->iod);
    }
    int sats = 0;
    for (uint64_t m : net.vrs->sat_mask) sats += __builtin_popcountll(m);
    if (failed || sats == 0) state.SkipWithError("an update failed or kept no satellite");
    state.counters["sats"] = sats;
}
BENCHMARK(BM_SatsUpdate60)->Unit(benchmark::kMicrosecond);

}  // namespace
