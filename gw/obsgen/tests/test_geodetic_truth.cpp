// The observation model against geodetic truth: the IGS orbits and clocks of
// 2010-07-01 enter an SSR generation store as orbit and clock corrections over
// the broadcast sets and reach the core through the worker's snapshot, and
// the code of a fixed station is held against ranges the test computes
// itself from the precise products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen_testing/obsmodel_scene.h"
#include "obsgen_testing/ssr_gen_store.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk_teststream/precise_range.h"
#include "tesk_teststream/real_products.h"

namespace {

using namespace obsmodel_scene;
using teststream::RealProducts;

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";
// Seconds between computed epochs over the hour (1: every second).
constexpr double kStride = 1.0;

// The core as the service runs it: the corrections of every second are
// written into a 1 s group of an SSR generation store through its setters
// (orbit and clock with their issue of data, a zero satellite ionosphere,
// zero code biases on L1 and L2: the model needs an ionosphere term and a
// code-bias set for a code), the epoch is checked for completeness, the
// worker takes its snapshot into a use state and computes the station from
// it with the receiver state it keeps from epoch to epoch.
struct Core {
    obsgen_testing::SsrGenStore store;
    KXMVO_Control* ctl = nullptr;
    KXMVO_RcvrState rs{};
    KXMVO_RcvrRec rcv{};
    KXMVO_UseState* us = nullptr;
    int group = -1;
    int bits[2] = {-1, -1};

    explicit Core(RealProducts& rp) : store(rp.ephemerides()) {
        KXMVONewCtl(&ctl, 1, 1);
        ctl->eph = rp.ephemerides();
        rcv.pos[0] = kLat;
        rcv.pos[1] = kLon;
        rcv.pos[2] = kHgt;
        std::strcpy(rcv.name, "ROVE");
        for (int bit = 0; bit < 32; ++bit) {
            int frq = 0, sig = 0;
            if (GnssSigOfBit(0, bit, &frq, &sig) && frq < 2 && bits[frq] < 0) bits[frq] = bit;
        }
        if (store.SetSatIonoModel(0, 1, 450.0) == 0)
            group = store.AddGroup(1, 0, 1, {{11, 3, 0, 0}, {11, 4, 0, 0}, {11, 5, 0, 0}, {11, 1, 0, 0}});
    }
    ~Core() {
        KXMVOFreeRcvrState(&rs, nullptr);
        ctl->eph = nullptr;  // the fixture's
        KXMVOFreeCtl(&ctl);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The corrections of sow into the store; true when the epoch is complete.
    bool Write(double sow, const std::vector<teststream::SatTruth>& sats) {
        const uint32_t t = uint32_t(sow);
        GnssrSSRGenKey key{};
        GnssrSSRGenEpoch* e = store.Slot(uint32_t(group), RealProducts::kWeek, t, &key);
        if (!e) return false;
        GnssrSSRGenControl* c = store.control();
        double zero = 0.0;
        for (const teststream::SatTruth& s : sats) {
            GnssrSSRGenOrbit o{key, s.iod, {s.orbit[0], s.orbit[1], s.orbit[2], 0.0, 0.0, 0.0}};
            GnssrSSRGenClock k{key, s.iod, {s.clock[0], 0.0, 0.0}};
            const GnssrSSRGenValueList iono{key, 1, &zero, 1};
            if (GnssrSSRGenAddOrbit(c, e, 0, s.prn, &o) != 0 || GnssrSSRGenAddClock(c, e, 0, s.prn, &k) != 0 ||
                GnssrSSRGenAddSvGlobalIono(c, e, 0, s.prn, &iono) != 0)
                return false;
            for (int b : bits) {
                int frq = 0, sig = 0;
                GnssSigOfBit(0, b, &frq, &sig);
                const GnssrSSRGenCodeBias cb{key, 0.0};
                if (GnssrSSRGenAddCodeBias(c, e, 0, s.prn, frq, sig, &cb) != 0) return false;
            }
        }
        return store.Complete(RealProducts::kWeek, t);
    }
    // The worker's snapshot at sow, then the station's epoch from it.
    int Run(double sow) {
        int rc = store.Snapshot(ctl, RealProducts::kWeek, sow, &us);
        if (rc != 0) return rc;
        uint32_t progress = 0, flags = 0;
        return KXMVOUseSt2Obs(ctl, us, RealProducts::kWeek, &rcv, 3, &rs, sow, nullptr, &progress, &flags);
    }
};

struct Stat {
    double sum2 = 0.0, worst = 0.0;
    int n = 0;
};

}  // namespace

// Code minus the test's own range (precise orbit at the L1 phase centre,
// light time, Earth rotation, precise clock with the relativistic term,
// Shapiro delay), less the troposphere and station displacements the core
// applied and one receiver-clock value per epoch: RMS within 2 cm and none
// beyond 6 cm, on L1 and L2 of every satellite above 10 degrees.
TEST(GeodeticTruth, CodeMatchesThePreciseRange) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    double rx[3];
    const double ell[3] = {kLat, kLon, kHgt};
    StaEll2Xyz(ell, rx);
    std::map<int, Stat> per_sat;
    Stat all;
    std::vector<teststream::SatTruth> sats;
    Core core(rp);
    ASSERT_TRUE(core.store.ok());
    ASSERT_GE(core.group, 0);
    int epochs = 0;
    for (double sow = RealProducts::kStart + 1.0; sow < RealProducts::kEnd; sow += kStride) {
        ASSERT_EQ(rp.Corrections(sow, &sats), 0);
        ASSERT_TRUE(core.Write(sow, sats)) << sow;
        ASSERT_EQ(core.Run(sow), 0) << sow;
        const KXMVO_RcvrState& rs = core.rs;
        ASSERT_TRUE(rs.obs && rs.obs->cur && rs.obs->cur->epoch);
        std::vector<std::pair<int, double>> res;
        GnssObsIter it = *rs.obs->cur;
        int g = -1, s = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &g, &s, &frq, &sig) == 0) {
            const GnssObsSigRec* o = GnssObsSigObs(&it);
            const GnssObsSatRec* sr = GnssObsSatObs(&it);
            if (g != 0 || !(o->flags & GNSS_OBS_SIG_CODE) || sr->elevation < 10.0 * GNSS_DEG_TO_RAD) continue;
            // The corrections came through: orbit and clock terms in the epoch.
            const KXMVO_SatTerms* t = rs.terms ? rs.terms[0][s] : nullptr;
            ASSERT_TRUE(t && (t->flags & KXMVO_TERM_ORBIT) && (t->flags & KXMVO_TERM_CLOCK)) << s + 1 << " " << sow;
            teststream::PreciseRange pr;
            ASSERT_TRUE(teststream::ComputePreciseRange(rp, s + 1, sow, rx, &pr)) << s + 1;
            res.push_back({s + 1, o->code - sr->tropo_total - sr->displacement_corr - sr->further_corr - pr.code()});
        }
        ASSERT_GE(res.size(), 8u) << sow;
        double clock = 0.0;
        for (const auto& r : res) clock += r.second;
        clock /= double(res.size());
        for (const auto& [prn, v] : res) {
            const double d = v - clock;
            for (Stat* st : {&per_sat[prn], &all}) {
                st->sum2 += d * d;
                st->worst = std::max(st->worst, std::fabs(d));
                ++st->n;
            }
        }
        ++epochs;
    }
    for (const auto& [prn, st] : per_sat)
        std::printf("G%02d: %5d codes, RMS %.4f m, worst %.4f m\n", prn, st.n, std::sqrt(st.sum2 / st.n), st.worst);
    std::printf("all: %d epochs, %d codes, RMS %.4f m, worst %.4f m\n", epochs, all.n, std::sqrt(all.sum2 / all.n),
                all.worst);
    EXPECT_LE(std::sqrt(all.sum2 / all.n), 0.02);
    EXPECT_LE(all.worst, 0.06);
}
