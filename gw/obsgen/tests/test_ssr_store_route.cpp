// Corrections on the live path without recordings: written through the SSR
// generation store's setters over the 2010-07-01 GPS broadcast sets, taken
// into a use state by the worker's snapshot, and seen in the station's codes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen_testing/obsmodel_scene.h"
#include "obsgen_testing/ssr_gen_store.h"

namespace {

using namespace obsmodel_scene;

// Corrections of the satellite under test; every other satellite gets zeros.
struct Delta {
    double radial = 0.0;   // m
    double clock = 0.0;    // A0, m
    double l1_bias = 0.0;  // code bias of the first L1 signal, m
};

using Codes = std::map<std::pair<int, int>, double>;  // (prn, frequency) -> code

// One epoch at kSec of a fresh store and core over the scene's broadcast sets.
struct Route : Base {
    obsgen_testing::SsrGenStore store{eph.ctls};
    int group = -1;
    int bits[2] = {-1, -1};

    Route() {
        for (int bit = 0; bit < 32; ++bit) {
            int frq = 0, sig = 0;
            if (GnssSigOfBit(0, bit, &frq, &sig) && frq < 2 && bits[frq] < 0) bits[frq] = bit;
        }
        if (store.SetSatIonoModel(0, 1, 450.0) == 0)
            group = store.AddGroup(1, 0, 1, {{11, 3, 0, 0}, {11, 4, 0, 0}, {11, 5, 0, 0}, {11, 1, 0, 0}});
    }

    // Writes the epoch (target gets d), runs the worker's steps and returns
    // the codes of every satellite; st receives the target's broadcast state.
    Codes Run(int target, const Delta& d, Eph_SvState* st) {
        Codes out;
        GnssrSSRGenKey key{};
        GnssrSSRGenEpoch* e = store.Slot(uint32_t(group), kWeek, uint32_t(kSec), &key);
        EXPECT_NE(e, nullptr);
        if (!e) return out;
        GnssrSSRGenControl* c = store.control();
        double zero = 0.0;
        for (int prn = 1; prn <= 32; ++prn) {
            Eph_SvState s{};
            if (kx_eph_gnss_sv_state(eph.ctls, 0, prn, kWeek, 0, &s, kSec) != 0 || s.health != 0) continue;
            const Delta v = prn == target ? d : Delta{};
            if (prn == target) *st = s;
            const GnssrSSRGenOrbit o{key, s.iode, {v.radial, 0.0, 0.0, 0.0, 0.0, 0.0}};
            const GnssrSSRGenClock k{key, s.iode, {v.clock, 0.0, 0.0}};
            const GnssrSSRGenValueList iono{key, 1, &zero, 1};
            EXPECT_EQ(GnssrSSRGenAddOrbit(c, e, 0, prn, &o), 0);
            EXPECT_EQ(GnssrSSRGenAddClock(c, e, 0, prn, &k), 0);
            EXPECT_EQ(GnssrSSRGenAddSvGlobalIono(c, e, 0, prn, &iono), 0);
            for (int f = 0; f < 2; ++f) {
                int frq = 0, sig = 0;
                GnssSigOfBit(0, bits[f], &frq, &sig);
                const GnssrSSRGenCodeBias cb{key, f == 0 ? v.l1_bias : 0.0};
                EXPECT_EQ(GnssrSSRGenAddCodeBias(c, e, 0, prn, frq, sig, &cb), 0);
            }
        }
        EXPECT_TRUE(store.Complete(kWeek, uint32_t(kSec)));
        KXMVO_UseState* use = nullptr;
        EXPECT_EQ(store.Snapshot(ctl, kWeek, kSec, &use), 0);
        if (!use) return out;
        EXPECT_EQ(KXMVOUseSt2Obs(ctl, use, kWeek, &rcv, 1, &rs, kSec, nullptr, nullptr, nullptr), 0);
        if (!rs.obs || !rs.obs->cur) return out;
        GnssObsIter it = *rs.obs->cur;
        int g = -1, s = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &g, &s, &frq, &sig) == 0)
            if (g == 0 && (GnssObsSigObs(&it)->flags & GNSS_OBS_SIG_CODE)) out[{s + 1, frq}] = GnssObsSigObs(&it)->code;
        return out;
    }
};

}  // namespace

// Each correction moves the codes of its satellite, and only those, by what
// it stands for: the clock A0 lowers both codes by its value (the satellite
// clock runs ahead by A0 / c), the L1 code bias lowers the L1 code alone (its
// design row takes it with -1), a radial orbit correction moves both codes by
// its projection on the line of sight. A store that dropped the values (a covariance store, for one) leaves
// every code where it was.
TEST(SsrStoreRoute, CorrectionsThroughTheSettersMoveTheirSatellitesCodes) {
    constexpr int kTarget = 5;
    Eph_SvState st{};
    Codes base;
    {
        Route r;
        ASSERT_TRUE(r.store.ok());
        ASSERT_GE(r.group, 0);
        base = r.Run(kTarget, Delta{}, &st);
    }
    ASSERT_GE(base.size(), 8u);
    ASSERT_TRUE(base.count({kTarget, 0}) && base.count({kTarget, 1}));

    struct Row {
        const char* name;
        Delta d;
        double l1, l2, tol;  // expected change of the target's codes
    };
    // Codes of some 2e7 m differ by whole steps of 3.7e-9 m. The line of
    // sight is taken from the broadcast position at kSec; light time and
    // Earth rotation move it by far less than the tolerance.
    double u[3], xyz[3];
    const double ell[3] = {kRcvLat, kRcvLon, kHgt};
    StaEll2Xyz(ell, xyz);
    for (int i = 0; i < 3; ++i) u[i] = st.pos[i] - xyz[i];
    const double n = gnss::norm3(u);
    for (double& v : u) v /= n;
    const double proj = gnss::dot3(st.e_radial, u);
    // clang-format off
    const Row rows[] = {
        {"clock",   {0.0, 0.7, 0.0}, -0.7,       -0.7,       1e-8},
        {"L1 bias", {0.0, 0.0, 0.4}, -0.4,        0.0,       1e-8},
        {"radial",  {1.5, 0.0, 0.0},  1.5 * proj, 1.5 * proj, 1e-4},
    };
    // clang-format on
    for (const Row& row : rows) {
        Route r;
        Eph_SvState unused{};
        const Codes got = r.Run(kTarget, row.d, &unused);
        ASSERT_EQ(got.size(), base.size()) << row.name;
        for (const auto& [k, code] : got) {
            const double want = k.first != kTarget ? 0.0 : (k.second == 0 ? row.l1 : row.l2);
            EXPECT_NEAR(code - base.at(k), want, row.tol) << row.name << " G" << k.first << " f" << k.second;
        }
    }
}
