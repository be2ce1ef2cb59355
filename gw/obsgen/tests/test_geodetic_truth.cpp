// The observation model against geodetic truth: the IGS orbits and clocks of
// 2010-07-01 enter the use state as SSR orbit and clock states over the
// broadcast sets, and the code of a fixed station is held against ranges the
// test computes itself from the precise products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen_testing/obsmodel_scene.h"
#include "ssr_filter/kx_model_funcs.h"
#include "tesk_teststream/precise_range.h"
#include "tesk_teststream/real_products.h"

namespace {

using namespace obsmodel_scene;
using teststream::RealProducts;

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";
// Seconds between computed epochs over the hour (1: every second).
constexpr double kStride = 1.0;

// One epoch of the core: a fresh control and use state over the fixture's
// broadcast sets, orbit and clock corrections of every satellite in force,
// a zero ionosphere, code on L1 and L2.
struct Epoch : Base {
    Epoch(RealProducts& rp, double sow, const std::vector<teststream::SatTruth>& sats) {
        ctl->eph = rp.ephemerides();
        const uint32_t orbit = definition(20, 3, KXRowOrbit), clock = definition(21, 1, KXRowSatClock),
                       iono = definition(26, 1, unit_row), bias = definition(29, 1, KXRowSatBias);
        int bits[2] = {-1, -1};
        for (int bit = 0; bit < 32; ++bit) {
            int frq = 0, sig = 0;
            if (GnssSigOfBit(0, bit, &frq, &sig) && frq < 2 && bits[frq] < 0) bits[frq] = bit;
        }
        const double pos[3] = {kLat, kLon, kHgt};
        KXMVONewVrsStation(&rs.vrs, pos);
        KXMVOVrsStationNewEpoch(rs.vrs, 7, kWeek, sow);
        KXFilter* f = us->filter;
        const double zero = 0.0;
        KXFilterSetGlobalIonoId(f, int32_t(add(definition(25, 1, unit_row), 0, 0, 5, 0, &zero, sow)));
        for (const teststream::SatTruth& s : sats) {
            const int slot = s.prn - 1;
            int r = 0;
            KXMVOVrsSatAdd(ctl, rs.vrs, 0, s.prn, KXMVO_IODE_CURRENT, &r);
            if (r != 0) continue;
            rs.vrs->iono_mask[0] |= uint64_t(1) << slot;
            KXFilterSetSatOrbitId(f, 0, slot, int32_t(add(orbit, 0, slot, 0, 0, s.orbit, sow)));
            KXFilterSetSatClockId(f, 0, slot, int32_t(add(clock, 0, slot, 1, 0, s.clock, sow)));
            KXFilterSetSatGlobalIonoId(f, 0, slot, int32_t(add(iono, 0, slot, 6, 0, &zero, sow)));
            for (int b : bits) {
                int frq = 0, sig = 0;
                GnssSigOfBit(0, b, &frq, &sig);
                KXFilterSetSatCodeBiasId(f, 0, slot, frq, sig, int32_t(add(bias, 0, slot, 9, uint16_t(b), &zero, sow)));
                us->code_masks[0][slot] |= 1u << b;
            }
        }
        us->interpolated = 1;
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
    int epochs = 0;
    for (double sow = RealProducts::kStart + 1.0; sow < RealProducts::kEnd; sow += kStride) {
        ASSERT_EQ(rp.Corrections(sow, &sats), 0);
        Epoch e(rp, sow, sats);
        uint32_t progress = 0, flags = 0;
        ASSERT_EQ(KXMVOUseSt2Obs(e.ctl, e.us, kWeek, &e.rcv, 3, &e.rs, sow, nullptr, &progress, &flags), 0) << sow;
        ASSERT_TRUE(e.rs.obs && e.rs.obs->cur && e.rs.obs->cur->epoch);
        std::vector<std::pair<int, double>> res;
        GnssObsIter it = *e.rs.obs->cur;
        int g = -1, s = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &g, &s, &frq, &sig) == 0) {
            const GnssObsSigRec* o = GnssObsSigObs(&it);
            const GnssObsSatRec* sr = GnssObsSatObs(&it);
            if (g != 0 || !(o->flags & GNSS_OBS_SIG_CODE) || sr->elevation < 10.0 * GNSS_DEG_TO_RAD) continue;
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
