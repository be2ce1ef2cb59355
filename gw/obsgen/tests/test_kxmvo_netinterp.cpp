// Network interpolation and virtual station set-up over synthetic sites
// around the station carrying analytic troposphere and ionosphere fields,
// with the GPS broadcast orbits of 2010-07-01. Every test names the option
// defaults it uses: the core's (nearest site 100 km) from KXMVOInitOptions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "ephemeris_testing/brdc1820_gps.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_site.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen/spatial_interp.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

constexpr double kR = 6378.137;  // km
constexpr double kLat = 48.0 * GNSS_DEG_TO_RAD, kLon = 11.0 * GNSS_DEG_TO_RAD, kHgt = 500.0;
constexpr int kWeek = 1590;
constexpr double kSec = 354600.0;  // 02:30, the 02:00 sets are current
const int kPrns[] = {2, 5, 7, 15, 24, 29};

struct SiteDef {
    double n, e;  // km from the station
    int dual_fixed_sats = 6;
};

double tropo_field(int k, double n, double e) { return (k == 0 ? 2.3 : 0.01 * k) + 1e-3 * n - 2e-3 * e * (k + 1); }
double iono_field(int prn, double n, double e) { return 5.0 + 0.1 * prn + 0.01 * n + 0.02 * e; }

class NetInterp : public ::testing::Test {
public:
    EphTestCollection eph;
    KXMVO_Control* ctl = nullptr;
    KXMVO_UseState* us = nullptr;
    uint32_t tropo_def = 0, iono_def = 0, clk_def = 0, orb_def = 0;
    uint32_t iono_states = 1;  // values per site-satellite ionosphere set (the second is half the first)
    KXMVO_VrsStation* vrs = nullptr;

    void SetUp() override {
        for (const NavRow& r : kBrdc1820Gps) add_gps(r);
        make_state();
    }
    void TearDown() override { free_state(); }
    // Control, use state and station; the ephemerides stay.
    void make_state() {
        ASSERT_EQ(KXMVONewCtl(&ctl, 1, 1), 0);  // core defaults
        ctl->eph = eph.ctls;
        ASSERT_EQ(KXMVONewUseState(&us, 1), 0);
        ctl->slots = static_cast<KXMVO_UseState**>(std::calloc(3, sizeof(KXMVO_UseState*)));
        ctl->ring_size = 3;
        ctl->n_snapshots = 1;
        ctl->cur_idx = 0;
        ctl->slots[0] = us;
        ASSERT_EQ(KXStatesNew(&us->states), 0);
        KXStatesSetValuesOnly(us->states);
        KXStates* s = us->states;
        ASSERT_EQ(KXStatesAddDefinition(s, 15, 2, 0, 2, 3, 0, 1, 0, 0, 0, nullptr, 8, 0, &tropo_def), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 20, 1, 0, 4, iono_states, 0, 1, 0, 0, 0, nullptr, 8, 0, &iono_def), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 4, 0, 2, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &clk_def), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 3, 0, 2, 3, 0, 1, 0, 0, 0, nullptr, 8, 0, &orb_def), 0);
        ASSERT_EQ(KXTrackFixNewSet(&us->trackfix, 16), 0);
        ASSERT_EQ(KXTrackFixResetSet(us->trackfix, kWeek, kSec), 0);
        us->trackfix->ready = 1;
        ASSERT_EQ(DynArrNewT(&us->grids, 4), 0);
        ASSERT_NE(us->iod, nullptr);
        const double pos[3] = {kLat, kLon, kHgt};
        ASSERT_EQ(KXMVONewVrsStation(&vrs, pos), 0);
        KXMVOVrsStationNewEpoch(vrs, 7, kWeek, kSec);
    }
    void free_state() {
        KXMVOFreeVrsStation(&vrs);
        if (ctl) ctl->eph = nullptr;
        KXMVOFreeCtl(&ctl);
        us = nullptr;
    }
    void add_gps(NavRow r) {
        GPS_KXEPH e = gps_from_row(r);
        ASSERT_EQ(kx_eph_ctl_add_set_chk(eph.gps(), &e, 1590, "t", "t", 0, r.toe - 30.0, nullptr), 0);
    }

    // A site at (n, e) km and the station's height (or dh above it), with its
    // troposphere and the ionosphere of every satellite, fixed on two
    // frequencies for dual_fixed_sats satellites.
    void add_site(const SiteDef& d, double dh = 0.0, std::function<double(int, double, double)> iono = iono_field) {
        const uint32_t site = DynArrCount(us->grids);
        auto* gp = static_cast<GnssrSSRGenGridPoint*>(std::calloc(1, sizeof(GnssrSSRGenGridPoint)));
        gp->lat = kLat + d.n / kR;
        gp->lon = kLon + d.e / (kR * std::cos(kLat));
        gp->height = kHgt + dh;
        gp->site = uint16_t(100 + site);
        void* p = gp;
        ASSERT_EQ(DynArrAppendT(&us->grids, &p), 0);
        const uint16_t tids[2] = {1, uint16_t(site + 1)};
        double tv[3];
        for (int k = 0; k < 3; ++k) tv[k] = tropo_field(k, d.n, d.e);
        ASSERT_EQ(KXStatesAddSet(us->states, tropo_def, 2, tids, kWeek, tv, kSec - 30, nullptr, 0, nullptr, 0, nullptr,
                                 0, nullptr, nullptr, 0, 0),
                  0);
        for (int i = 0; i < 6; ++i) {
            const int prn = kPrns[i];
            const uint16_t ids[4] = {1, uint16_t(site + 1), 0, uint16_t(prn)};
            const double v[2] = {iono(prn, d.n, d.e), 0.5 * iono(prn, d.n, d.e)};
            ASSERT_EQ(KXStatesAddSet(us->states, iono_def, 4, ids, kWeek, v, kSec - 30, nullptr, 0, nullptr, 0, nullptr,
                                     0, nullptr, nullptr, 0, 0),
                      0);
            ASSERT_EQ(KXTrackFixSetFixed(us->trackfix, site, 0, prn, 0, 0, 1), 0);
            if (i < d.dual_fixed_sats) {
                ASSERT_EQ(KXTrackFixSetFixed(us->trackfix, site, 0, prn, 1, 0, 1), 0);
            }
        }
    }
    void add_ring(double radius, int count = 8) {
        for (int k = 0; k < count; ++k) {
            const double a = 2.0 * GNSS_PI * k / count + 0.3;
            add_site({radius * std::cos(a) * (1.0 + 0.1 * k), radius * std::sin(a) * (1.0 + 0.1 * k)});
        }
    }
    int run(double* nearest = nullptr, uint16_t* id = nullptr) {
        return KXMVONetInterpolate(ctl, us->trackfix, us->states, vrs, us->iod, nearest, id);
    }
    const KXStateSet* set(uint32_t idx) { return KXStatesGetSet(us->states, idx); }
    const double* values(uint32_t idx) { return us->states->X + (set(idx)->first - 1); }
    KXMVO_VrsSat* sat(int prn) { return vrs->sats ? vrs->sats[0][prn - 1] : nullptr; }
    int iono_sats() {
        int n = 0;
        for (int prn : kPrns) n += (vrs->iono_mask[0] >> (prn - 1)) & 1;
        return n;
    }
};

}  // namespace

TEST_F(NetInterp, StationSetsEqualTheFields) {
    add_ring(40.0);
    double nearest[3] = {1, 1, 1};
    uint16_t id = 0;
    ASSERT_EQ(run(nearest, &id), 0);
    ASSERT_NE(vrs->tropo_set, 0u);
    const KXStateSet* t = set(vrs->tropo_set);
    EXPECT_EQ(t->ids[0], 0);
    EXPECT_EQ(t->ids[1], 8);  // station number + 1
    EXPECT_EQ(t->week, kWeek);
    EXPECT_EQ(t->seconds, kSec - 30);  // the epoch of the sites' sets
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(values(vrs->tropo_set)[k], tropo_field(k, 0, 0), 1e-6) << k;
    EXPECT_EQ(vrs->tropo_n, 3);
    ASSERT_NE(vrs->tropo_resid, nullptr);
    EXPECT_NEAR(vrs->tropo_resid[0], 0.0, 1e-6);
    for (int prn : kPrns) {
        ASSERT_NE(sat(prn), nullptr) << prn;
        ASSERT_NE(sat(prn)->iono_set, 0u) << prn;
        const KXStateSet* s = set(sat(prn)->iono_set);
        EXPECT_EQ(s->ids[1], 8);
        EXPECT_EQ(s->ids[3], prn);
        EXPECT_NEAR(values(sat(prn)->iono_set)[0], iono_field(prn, 0, 0), 1e-6) << prn;
    }
    EXPECT_EQ(iono_sats(), 6);
    // Nearest site: the ring's first (the smallest radius factor).
    EXPECT_EQ(id, 100);
    EXPECT_DOUBLE_EQ(nearest[2], kHgt);
}

TEST_F(NetInterp, SiteFilters) {
    // Core defaults: 4 fixed satellites per troposphere site, 2 fixed signals
    // per ionosphere site and satellite, minimum 3 sites, nearest 100 km.
    struct Case {
        const char* what;
        std::function<void(NetInterp*)> setup;
        bool tropo;
        int iono;  // satellites with an ionosphere set
    } cases[] = {
        {"three sites", [](NetInterp* f) { f->add_ring(30.0, 3); }, true, 6},
        {"one site with 3 fixed satellites",
         [](NetInterp* f) {
             f->add_ring(30.0, 2);
             f->add_site({-10, 25, 3});
         },
         false, 3},
        {"the same in FKP mode",
         [](NetInterp* f) {
             f->add_ring(30.0, 2);
             f->add_site({-10, 25, 3});
             f->ctl->options->fkp_model = 1;
         },
         true, 6},
        {"two sites", [](NetInterp* f) { f->add_ring(30.0, 2); }, false, 0},
        {"two sites, minimum 2",
         [](NetInterp* f) {
             f->add_ring(30.0, 2);
             f->ctl->options->tropo_min_stations = 2;
             f->ctl->options->iono_min_stations = 2;
         },
         true, 6},
        {"nearest site 120 km", [](NetInterp* f) { f->add_ring(120.0, 4); }, false, 0},
        {"nearest site 120 km in FKP mode",
         [](NetInterp* f) {
             f->add_ring(120.0, 4);
             f->ctl->options->fkp_model = 1;
         },
         false, 6},
        {"nearest site 120 km, no limit",
         [](NetInterp* f) {
             f->add_ring(120.0, 4);
             f->ctl->options->tropo_max_nearest_dist = 0;
             f->ctl->options->iono_max_nearest_dist = 0;
         },
         true, 6},
    };
    for (const Case& c : cases) {
        free_state();
        make_state();
        c.setup(this);
        ASSERT_EQ(run(), 0) << c.what;
        EXPECT_EQ(vrs->tropo_set != 0, c.tropo) << c.what;
        EXPECT_EQ(iono_sats(), c.iono) << c.what;
    }
}

TEST_F(NetInterp, TwoSitesWithMinimumTwoGiveTheWeightedMean) {
    // Core defaults with "-TI,MB=2": the plane degrades to a mean weighted by
    // (d/100)^-3.
    ctl->options->tropo_min_stations = 2;
    add_site({20, 0});
    add_site({0, 40});
    ASSERT_EQ(run(), 0);
    ASSERT_NE(vrs->tropo_set, 0u);
    const double w1 = std::pow(0.2, -3), w2 = std::pow(0.4, -3);
    const double want = (w1 * tropo_field(0, 20, 0) + w2 * tropo_field(0, 0, 40)) / (w1 + w2);
    EXPECT_NEAR(values(vrs->tropo_set)[0], want, 1e-6);
}

TEST_F(NetInterp, OwnSetsAreNoSitesAndTiesKeepTheFirst) {
    add_ring(30.0, 3);
    // Two more sites at the same place, the first met is the nearest.
    add_site({5, 5});
    add_site({5, 5});
    // A set of the station itself with values far off the field.
    const uint16_t own[2] = {0, 8};
    const double junk[3] = {100, 100, 100};
    ASSERT_EQ(KXStatesAddSet(us->states, tropo_def, 2, own, kWeek, junk, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, nullptr, 0, 0),
              0);
    double nearest[3];
    uint16_t id = 0;
    ASSERT_EQ(run(nearest, &id), 0);
    EXPECT_NEAR(values(vrs->tropo_set)[0], tropo_field(0, 0, 0), 1e-6);
    EXPECT_EQ(id, 103);
    // A second run on the same snapshot (after a move) adds new sets beside
    // the earlier ones and still ignores the station's own.
    const uint32_t first = vrs->tropo_set;
    ASSERT_EQ(run(nearest, &id), 0);
    EXPECT_NE(vrs->tropo_set, first);
    EXPECT_NEAR(values(vrs->tropo_set)[0], tropo_field(0, 0, 0), 1e-6);
}

TEST_F(NetInterp, FitsEqualTheInterpolatorFedSiteBySite) {
    // Core defaults. Sites at other heights (moved per satellite; these
    // satellites are below the horizon, so decimetres move a site by
    // kilometres), some with fewer fixed signals, one beyond the 500 km
    // limit: every station value, sigma and residual equals that of an
    // interpolator fed the used sites in list order, bit for bit; the
    // station's sets follow in fitting order.
    struct Placed {
        SiteDef d;
        double dh;
    } placed[] = {
        {{12, 31}, 0.0},     {{-25, 18, 2}, 0.15}, {{40, -9}, -0.08}, {{-6, -44, 4}, 0.3},
        {{28, 22, 3}, 0.04}, {{-33, -27}, -0.2},   {{600, 0}, 0.0},
    };
    for (const Placed& p : placed) add_site(p.d, p.dh);
    ASSERT_EQ(run(), 0);
    const KXMVO_Options& o = *ctl->options;
    const double* ell = vrs->pos->ell;
    auto fresh = [&](uint32_t order, int32_t n, int32_t power, double scale, double max_m, int32_t res_power) {
        SpatialInterp* si = nullptr;
        EXPECT_EQ(SpatialInterpNew(&si, order, n, power, scale, max_m / 1000.0), 0);
        SpatialInterpSetTarget(si, ell);
        SpatialInterpSetMode(si, uint32_t(o.network_residuals), res_power);
        return si;
    };
    struct Out {
        double** params = nullptr;
        double* sigma = nullptr;
        double* resid = nullptr;
    };

    SpatialInterp* si = fresh(uint32_t(o.tropo_order), 3, o.tropo_weight_power, o.tropo_weight_scale, o.tropo_max_dist,
                              o.tropo_res_weight_power);
    for (size_t k = 0; k < std::size(placed); ++k) {
        if (placed[k].d.dual_fixed_sats < o.tropo_min_fixed_sv) continue;
        const GnssrSSRGenGridPoint* gp = static_cast<const GnssrSSRGenGridPoint*>(us->grids[k]);
        const double pos[3] = {gp->lat, gp->lon, gp->height};
        double tv[3];
        for (int j = 0; j < 3; ++j) tv[j] = tropo_field(j, placed[k].d.n, placed[k].d.e);
        SpatialInterpAddStation(si, pos, tv, nullptr, 1.0);
    }
    double want[3];
    Out out;
    ASSERT_EQ(SpatialInterpRun(si, want, &out.params, &out.sigma, &out.resid), 0);
    ASSERT_NE(vrs->tropo_set, 0u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(values(vrs->tropo_set)[j], want[j]) << j;
        EXPECT_EQ(vrs->tropo_sigma[j], out.sigma[j]) << j;
        EXPECT_EQ(vrs->tropo_resid[j], out.resid[j]) << j;
    }
    SpatialInterpFreeRunOutputs(&out.params, &out.sigma, &out.resid, 3);
    SpatialInterpFree(&si);

    uint32_t last = vrs->tropo_set;
    int with_set = 0;
    for (int i = 0; i < 6; ++i) {
        const int prn = kPrns[i];
        const KXMVO_VrsSat* rec = sat(prn);
        ASSERT_NE(rec, nullptr) << prn;
        si = fresh(uint32_t(o.iono_order), 1, o.iono_weight_power, o.iono_weight_scale, o.iono_max_dist,
                   o.iono_res_weight_power);
        int used = 0;
        for (size_t k = 0; k < std::size(placed); ++k) {
            if (i >= placed[k].d.dual_fixed_sats) continue;  // one fixed signal
            const GnssrSSRGenGridPoint* gp = static_cast<const GnssrSSRGenGridPoint*>(us->grids[k]);
            const double site[3] = {gp->lat, gp->lon, gp->height};
            double pos[3];
            KXMVOIonoSiteShift(site, ell[2], rec->geom.elev, rec->geom.azim, pos);
            const double v = iono_field(prn, placed[k].d.n, placed[k].d.e);
            used += SpatialInterpAddStation(si, pos, &v, nullptr, 1.0) == 0;
        }
        double w = 0.0;
        ASSERT_EQ(SpatialInterpRun(si, &w, &out.params, &out.sigma, &out.resid), 0);
        // Low satellites move the higher sites out of reach.
        const bool want = used >= 3 && 1000.0 * si->min_dist_km < o.iono_max_nearest_dist;
        ASSERT_EQ(rec->iono_set != 0, want) << prn;
        if (want) {
            ++with_set;
            EXPECT_EQ(values(rec->iono_set)[0], w) << prn;
            EXPECT_EQ(rec->iono_sigma[0], out.sigma[0]) << prn;
            EXPECT_EQ(rec->iono_resid[0], out.resid[0]) << prn;
            EXPECT_EQ(set(rec->iono_set)->seconds, kSec - 30) << prn;
            EXPECT_GT(rec->iono_set, last) << prn;
            last = rec->iono_set;
        }
        SpatialInterpFreeRunOutputs(&out.params, &out.sigma, &out.resid, 1);
        SpatialInterpFree(&si);
    }
    EXPECT_GE(with_set, 3);
}

// The interpolation keeps its working lists from call to call: a network
// interpolated after another, larger or smaller, gives the station sets it
// gives on its own, bit for bit.
TEST_F(NetInterp, NextInterpolationKeepsNothingOfTheLast) {
    struct Result {
        std::vector<double> values;  // troposphere, then the ionosphere of each satellite
        int sats = 0;
    };
    auto interpolate = [&](double radius, int count) {
        free_state();
        make_state();
        add_ring(radius, count);
        Result r;
        EXPECT_EQ(run(), 0);
        if (vrs->tropo_set) r.values.assign(values(vrs->tropo_set), values(vrs->tropo_set) + 3);
        for (int prn : kPrns) r.values.push_back(sat(prn) && sat(prn)->iono_set ? values(sat(prn)->iono_set)[0] : -1.0);
        r.sats = iono_sats();
        return r;
    };
    const Result first = interpolate(40.0, 8);
    ASSERT_EQ(first.sats, 6);
    const Result again = interpolate(40.0, 8);
    const Result small = interpolate(25.0, 4);
    const Result large = interpolate(60.0, 16);
    const Result last = interpolate(40.0, 8);
    EXPECT_EQ(small.sats, 6);
    EXPECT_EQ(large.sats, 6);
    EXPECT_NE(small.values, first.values);
    for (const Result* r : {&again, &last}) {
        EXPECT_EQ(r->sats, first.sats);
        ASSERT_EQ(r->values.size(), first.values.size());
        for (size_t k = 0; k < first.values.size(); ++k)
            EXPECT_EQ(std::memcmp(&r->values[k], &first.values[k], sizeof(double)), 0) << k;
    }
}

TEST(NetInterpShift, SitesMoveAgainstTheAzimuthByTheirHeight) {
    const double lat = 0.7, lon = 0.2;
    struct Case {
        double dh, elev, azim, dlat, dlon;
    } cases[] = {
        {100.0, 45.0 * GNSS_DEG_TO_RAD, 0.0, -100.0 / 6370000.0, 0.0},
        {100.0, GNSS_PI / 2, 0.0, -100.0 / 57295.779507212894 / 6370000.0, 0.0},
        {100.0, 0.001 * GNSS_DEG_TO_RAD, GNSS_PI / 2, 0.0, -100.0 / 0.0001 / 6370000.0 / std::cos(lat)},
        {0.0, -0.3, 1.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const double site[3] = {lat, lon, 400.0 + c.dh};
        double out[3];
        KXMVOIonoSiteShift(site, 400.0, c.elev, c.azim, out);
        EXPECT_NEAR(out[0] - lat, c.dlat, 1e-15) << c.elev;
        EXPECT_NEAR(out[1] - lon, c.dlon, 1e-12) << c.elev;
        EXPECT_EQ(out[2], site[2]);
    }
}

TEST_F(NetInterp, SsrOrbitForIodeZeroUsesThatEphemeris) {
    // GPS 2's set of 00:00 re-issued with IODE 0; the 02:00 set (IODE 101)
    // is current. An SSR orbit for IODE 0 must be evaluated with the former.
    NavRow r = kBrdc1820Gps[0];
    ASSERT_EQ(r.prn, 2);
    r.iode = 0;
    r.iodc = 0;
    r.toe = r.toc = 345600 + 16;
    add_gps(r);
    add_ring(30.0, 3);
    const uint16_t ids[2] = {0, 2};
    const double orbit[3] = {0, 0, 0};
    ASSERT_EQ(KXStatesAddSet(us->states, orb_def, 2, ids, kWeek, orbit, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, nullptr, 0, 0),
              0);
    us->iod[0][1] = {0, 0};        // orbit and clock IOD 0
    us->iod[0][4] = {0x42, 0x42};  // GPS 5 has no SSR orbit or clock: current set
    ASSERT_EQ(run(), 0);
    Eph_SvState want0{}, cur{};
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv_iode(eph.ctls, 0, 2, 0, kWeek, vrs->pos->xyz, kSec, &want0), 0);
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(eph.ctls, 0, 2, kWeek, vrs->pos->xyz, &cur, kSec), 0);
    ASSERT_GT(std::fabs(want0.pos[0] - cur.pos[0]) + std::fabs(want0.pos[1] - cur.pos[1]), 0.01);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sat(2)->st.pos[k], want0.pos[k]) << k;
    Eph_SvState cur5{};
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv(eph.ctls, 0, 5, kWeek, vrs->pos->xyz, &cur5, kSec), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sat(5)->st.pos[k], cur5.pos[k]) << k;
    // The per-epoch update and the reference-epoch evaluation decide alike.
    vrs->sec = kSec + 10;
    ASSERT_EQ(KXMVOVrsSatsUpdate(ctl, vrs, us->iod), 0);
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv_iode(eph.ctls, 0, 2, 0, kWeek, vrs->pos->xyz, kSec + 10, &want0), 0);
    EXPECT_EQ(sat(2)->st.pos[0], want0.pos[0]);
    sat(2)->ref_week = kWeek;
    sat(2)->ref_sec = kSec;
    Eph_SvState st{};
    Eph_RcvSvGeom geom{};
    int res = -1;
    ASSERT_EQ(KXMVOVrsSatAtRefEpoch(ctl, vrs, 0, 2, KXMVOVrsIode(vrs, us->iod, 0, 1), &res, &st, &geom), 0);
    EXPECT_EQ(res, 0);
    ASSERT_EQ(kx_eph_gnss_sv_state_rcv_iode(eph.ctls, 0, 2, 0, kWeek, vrs->pos->xyz, kSec, &want0), 0);
    EXPECT_EQ(st.pos[0], want0.pos[0]);
    EXPECT_EQ(KXMVOVrsSatAtRefEpoch(ctl, vrs, 0, 7, KXMVO_IODE_CURRENT, &res, &st, &geom), KXMVO_NO_SAT_OR_REF);
}

// ------------------------------------------------------------------ set-up

class VrsSetup : public NetInterp {
protected:
    KXMVO_RcvrState rs{};
    KXMVO_RcvrRec rcv{};
    void SetUp() override {
        NetInterp::SetUp();
        std::strcpy(rcv.name, "ROVE");
        rcv.pos[0] = kLat;
        rcv.pos[1] = kLon;
        rcv.pos[2] = kHgt;
    }
    void TearDown() override {
        KXMVOFreeRcvrState(&rs, nullptr);
        free_state();
    }
    int prepare(double sec) { return KXMVOVrsPrepare(ctl, us, &rcv, &rs, 7, kWeek, sec); }
    const char* obs_name(int i) {
        return reinterpret_cast<const char*>(rs.obs->site->block + OBS_SITE_OFFSETS[1] + OBS_SITE_STA_NAMES +
                                             i * OBS_SITE_NAME_SIZE);
    }
};

TEST_F(VrsSetup, MovesBeyond200mReinterpolateInTheSameCall) {
    // Core defaults, moving-station switch off.
    add_ring(30.0, 4);
    ASSERT_EQ(prepare(kSec), 0);
    ASSERT_NE(rs.vrs, nullptr);
    ASSERT_NE(rs.obs, nullptr);
    EXPECT_STREQ(obs_name(1), "VRSGEN");
    EXPECT_STREQ(obs_name(3), "ROVE");
    // The nearest site's identifier becomes the site number.
    const uint8_t* ecc = ObsSiteRec(rs.obs->site, OBS_SITE_ANT_ECC);
    ASSERT_NE(ecc, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(ecc + OBS_SITE_ECC_NUMBER), "100");
    EXPECT_EQ(us->interpolated, 1);
    const uint32_t first = rs.vrs->tropo_set;
    ASSERT_NE(first, 0u);

    rcv.pos[2] = kHgt + 200.0;  // exactly 200 m: no move
    ASSERT_EQ(prepare(kSec + 1), 0);
    EXPECT_EQ(rs.vrs->tropo_set, first);
    EXPECT_EQ(rs.vrs->pos->ell[2], kHgt);
    EXPECT_EQ(rs.vrs->sec, kSec + 1);

    rcv.pos[2] = kHgt + 200.001;
    ASSERT_EQ(prepare(kSec + 2), 0);
    EXPECT_EQ(us->interpolated, 1);
    EXPECT_NE(rs.vrs->tropo_set, first);
    EXPECT_EQ(rs.vrs->pos->ell[2], kHgt + 200.001);
    // Without the switch the observation control keeps its first position.
    EXPECT_EQ(rs.obs->station->ell[2], kHgt);

    ctl->options->moving_station = 1;
    rcv.pos[0] += 1000.0 / 6378137.0;
    ASSERT_EQ(prepare(kSec + 3), 0);
    EXPECT_EQ(rs.obs->station->ell[0], rcv.pos[0]);
}

TEST_F(VrsSetup, SatellitesFromClockSetsWithoutIonosphere) {
    // Core defaults; a snapshot with troposphere sites but no ionosphere.
    const uint16_t ids_a[2] = {0, 7}, ids_b[2] = {0, 24};
    const double v = 0.0;
    ASSERT_EQ(KXStatesAddSet(us->states, clk_def, 2, ids_a, kWeek, &v, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, nullptr, 0, 0),
              0);
    ASSERT_EQ(KXStatesAddSet(us->states, clk_def, 2, ids_b, kWeek, &v, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, nullptr, 0, 0),
              0);
    // A site set of the same epoch further down the chain names no satellite.
    uint32_t coord_def = 0;
    ASSERT_EQ(KXStatesAddDefinition(us->states, 15, 10, 0, 2, 3, 0, 1, 0, 0, 0, nullptr, 8, 0, &coord_def), 0);
    const uint16_t site_ids[2] = {1, 3};
    const double xyz[3] = {0, 0, 0};
    ASSERT_EQ(KXStatesAddSet(us->states, coord_def, 2, site_ids, kWeek, xyz, kSec, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, nullptr, 0, 0),
              0);
    us->iod[0][6] = {64, 64};  // the current sets' IODEs
    us->iod[0][23] = {50, 50};
    ASSERT_EQ(prepare(kSec), 0);
    EXPECT_EQ(KXMVOVrsStationHasSats(rs.vrs), 0);
    ASSERT_EQ(KXMVOVrsStationAddClockSats(ctl, us->states, rs.vrs, us->iod), 0);
    EXPECT_EQ(rs.vrs->iono_mask[0], (uint64_t(1) << 6) | (uint64_t(1) << 23));
    EXPECT_EQ(rs.vrs->sat_mask[1], 0u);
    EXPECT_EQ(KXMVOVrsStationHasSats(rs.vrs), 1);
    EXPECT_EQ(rs.vrs->sats[0][6]->geom.range > 2e7, true);
}

namespace {

// A satellite's ionosphere fit as a plain walk of the store's list makes it:
// every set of the satellite in list order, each site filtered, moved and
// placed as the interpolation does, into a fresh interpolator.
struct PlainIono {
    bool made = false;
    std::vector<double> value, sigma, resid;  // one per value of the sets
    double sec0 = 0.0;
    int week0 = 0;
};

PlainIono plain_iono(const KXMVO_Control* ctl, const KXMVO_UseState* us, const KXMVO_VrsStation* vrs, int g, int prn) {
    const KXMVO_Options& o = *ctl->options;
    const KXMVO_VrsSat* rec = vrs->sats[g][prn - GNSS_FIRST_PRN[g]];
    const double* ell = vrs->pos->ell;
    uint32_t first = 0;
    EXPECT_EQ(KXStatesFindSet(us->states, KXCAT_SITE_SATELLITE, KXSUB_IONOSPHERE, 0, &first, 0), 0);
    const KXStateSet* s = KXStatesGetSet(us->states, first);
    const uint16_t def = s->definition;
    SpatialInterp* si = nullptr;
    PlainIono out;
    int used = 0;
    for (; s && s->definition == def; s = s->next ? KXStatesGetSet(us->states, s->next) : nullptr) {
        if (s->id_count < 4 || s->ids[0] == 0 || s->ids[1] == 0 || s->ids[2] != g || s->ids[3] != prn) continue;
        const uint32_t site = s->ids[1] - 1u;
        if (site >= DynArrCount(us->grids) || !us->grids[site]) continue;
        uint8_t fixed_sv = 0;
        if (KXTrackFixGetSiteStatus(us->trackfix, site, GNSS_SYS_COUNT, nullptr, nullptr, nullptr, &fixed_sv) != 0)
            continue;
        if (o.iono_min_fixed_sv && fixed_sv < o.iono_min_fixed_sv) continue;
        if (o.iono_min_fixed_sig &&
            KXTrackFixGetSatFixedCount(us->trackfix, site, g, prn - GNSS_FIRST_PRN[g]) < o.iono_min_fixed_sig)
            continue;
        if (s->first <= 0 || s->states == 0 || (si && int32_t(s->states) != si->count)) continue;
        if (!si) {
            EXPECT_EQ(SpatialInterpNew(&si, uint32_t(o.iono_order), int32_t(s->states), o.iono_weight_power,
                                       o.iono_weight_scale, o.iono_max_dist / 1000.0),
                      0);
            SpatialInterpSetTarget(si, ell);
            SpatialInterpSetMode(si, uint32_t(o.network_residuals), o.iono_res_weight_power);
            out.week0 = s->week;
            out.sec0 = s->seconds;
        }
        const GnssrSSRGenGridPoint* gp = static_cast<const GnssrSSRGenGridPoint*>(us->grids[site]);
        const double pos0[3] = {gp->lat, gp->lon, gp->height};
        double pos[3];
        KXMVOIonoSiteShift(pos0, ell[2], rec->geom.elev, rec->geom.azim, pos);
        used += SpatialInterpAddStation(si, pos, us->states->X + (s->first - 1), nullptr, 1.0) == 0;
    }
    const int min_sites = o.iono_min_stations ? o.iono_min_stations : 3;
    if (si && used >= min_sites &&
        (o.iono_max_nearest_dist == 0.0 || o.iono_max_nearest_dist > 1000.0 * si->min_dist_km)) {
        double** params = nullptr;
        double *sigma = nullptr, *resid = nullptr;
        const size_t n = size_t(si->count);
        out.value.resize(n);
        EXPECT_EQ(SpatialInterpRun(si, out.value.data(), &params, &sigma, &resid), 0);
        out.made = true;
        out.sigma.assign(sigma, sigma + n);
        out.resid.assign(resid, resid + n);
        SpatialInterpFreeRunOutputs(&params, &sigma, &resid, si->count);
    }
    SpatialInterpFree(&si);
    return out;
}

}  // namespace

TEST_F(NetInterp, IonoFitsEqualAPlainWalkOfTheList) {
    // A network whose first site is out of reach (it still starts every fit
    // and gives the fits its epoch), sites at other heights and with fewer
    // fixed signals or satellites, a site without tracking status, sets of a
    // site without a grid point, of a second source and of satellites
    // without orbits: each satellite's fit equals the plain walk's, bit for
    // bit, under the default filters and under others, with one value per
    // set and with two.
    auto iono_set = [&](uint16_t source, uint32_t site, int g, int prn, double v0, double sec) {
        const uint16_t ids[4] = {source, uint16_t(site + 1), uint16_t(g), uint16_t(prn)};
        const double v[2] = {v0, 0.5 * v0};
        ASSERT_EQ(KXStatesAddSet(us->states, iono_def, 4, ids, kWeek, v, sec, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, nullptr, 0, 0),
                  0);
    };
    auto grid_point = [&](double n, double dh) {
        auto* gp = static_cast<GnssrSSRGenGridPoint*>(std::calloc(1, sizeof(GnssrSSRGenGridPoint)));
        gp->lat = kLat + n / kR;
        gp->lon = kLon;
        gp->height = kHgt + dh;
        void* p = gp;
        ASSERT_EQ(DynArrAppendT(&us->grids, &p), 0);
    };
    auto network = [&]() {
        // Site 0, 600 km away, fixed, its sets of an earlier epoch.
        grid_point(600.0, 0.0);
        for (int prn : kPrns) {
            iono_set(1, 0, 0, prn, 1.0, kSec - 60);
            ASSERT_EQ(KXTrackFixSetFixed(us->trackfix, 0, 0, prn, 0, 0, 1), 0);
            ASSERT_EQ(KXTrackFixSetFixed(us->trackfix, 0, 0, prn, 1, 0, 1), 0);
        }
        const struct Placed {
            SiteDef d;
            double dh;
        } placed[] = {{{12, 31}, 0.0},      {{-25, 18, 2}, 0.15}, {{40, -9}, -0.08},   {{-6, -44, 4}, 0.3},
                      {{28, 22, 3}, 0.04},  {{-33, -27}, -0.2},   {{15, -20, 5}, 0.0}, {{-45, 5}, 0.1},
                      {{35, 35, 1}, -0.05}, {{20, -35}, 300.0}};  // the last moved thousands of km by low satellites
        for (const Placed& p : placed) add_site(p.d, p.dh);
        // A site with a grid point and sets but without tracking status.
        const uint32_t untracked = DynArrCount(us->grids);
        grid_point(3.0, 0.0);
        for (int prn : kPrns) iono_set(1, untracked, 0, prn, 9.0, kSec - 30);
        // Sets of a site without a grid point, of a second source for two
        // sites, and of Galileo satellites (no orbits) at every site.
        for (int prn : kPrns) {
            iono_set(1, 15, 0, prn, 9.0, kSec - 30);
            iono_set(2, 2, 0, prn, iono_field(prn, 12, 31) + 0.01, kSec - 30);
            iono_set(2, 4, 0, prn, iono_field(prn, 40, -9) - 0.02, kSec - 30);
        }
        for (uint32_t site = 0; site < untracked; ++site)
            for (int prn : {3, 11}) iono_set(1, site, 2, prn, 2.0, kSec - 30);
    };
    struct Filters {
        int min_sv, min_sig;
        uint32_t states;
    } filters[] = {{0, 2, 1}, {5, 1, 1}, {0, 0, 1}, {0, 2, 2}};
    for (const Filters& f : filters) {
        free_state();
        iono_states = f.states;
        make_state();
        network();
        ctl->options->iono_min_fixed_sv = f.min_sv;
        ctl->options->iono_min_fixed_sig = f.min_sig;
        ASSERT_EQ(run(), 0);
        int made = 0;
        for (int prn : kPrns) {
            const PlainIono want = plain_iono(ctl, us, vrs, 0, prn);
            const KXMVO_VrsSat* rec = sat(prn);
            ASSERT_NE(rec, nullptr);
            ASSERT_EQ(rec->iono_set != 0, want.made) << prn << " " << f.min_sv;
            if (!want.made) continue;
            ++made;
            const size_t n = want.value.size();
            ASSERT_EQ(n, f.states);
            ASSERT_EQ(rec->iono_n, int32_t(n));
            EXPECT_EQ(std::memcmp(values(rec->iono_set), want.value.data(), n * sizeof(double)), 0) << prn;
            EXPECT_EQ(std::memcmp(rec->iono_sigma, want.sigma.data(), n * sizeof(double)), 0) << prn;
            EXPECT_EQ(std::memcmp(rec->iono_resid, want.resid.data(), n * sizeof(double)), 0) << prn;
            EXPECT_EQ(set(rec->iono_set)->week, want.week0);
            EXPECT_EQ(set(rec->iono_set)->seconds, want.sec0);
            EXPECT_EQ(want.sec0, kSec - 60);
        }
        EXPECT_GE(made, 3) << f.min_sv;
    }
}
