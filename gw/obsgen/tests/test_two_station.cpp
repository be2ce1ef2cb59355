// Two virtual stations of one core from the same use state: synthetic SSR
// over the broadcast orbits of 2010-07-01 with spatially constant
// ionosphere, biases and reference ambiguities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_options.h"
#include "obsmodel_scene.h"
#include "ssr_filter/kx_model_funcs.h"
#include "tesk_teststream/real_products.h"

namespace {

using namespace obsmodel_scene;
using teststream::RealProducts;

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";

struct Station {
    KXMVO_RcvrState rs{};
    KXMVO_RcvrRec rcv{};
};

// One use state of zero orbit and clock corrections, constant ionosphere,
// code and phase biases and reference ambiguities on L1 and L2 of every
// GPS satellite, and two stations reading it.
struct TwoStations : Base {
    Station st[2];
    uint64_t sats = 0;

    TwoStations(RealProducts& rp, double lat2, double lon2) {
        ctl->eph = rp.ephemerides();
        ctl->options->max_prediction = 1e9;  // the states are constant
        const uint32_t orbit = definition(20, 3, KXRowOrbit), clock = definition(21, 1, KXRowSatClock),
                       iono = definition(26, 1, unit_row), cb = definition(29, 1, KXRowSatBias),
                       pb = definition(30, 1, KXRowSatBias), ra = definition(31, 1, KXRowAmbiguity);
        const double zero3[3] = {}, zero = 0.0;
        const double sow = RealProducts::kStart;
        KXFilter* f = us->filter;
        KXFilterSetGlobalIonoId(f, int32_t(add(definition(25, 1, unit_row), 0, 0, 5, 0, &zero, sow)));
        const double pos[2][3] = {{kLat, kLon, kHgt}, {lat2, lon2, kHgt}};
        for (int i = 0; i < 2; ++i) {
            st[i].rcv = rcv;
            for (int k = 0; k < 3; ++k) st[i].rcv.pos[k] = pos[i][k];
            KXMVONewVrsStation(&st[i].rs.vrs, pos[i]);
            KXMVOVrsStationNewEpoch(st[i].rs.vrs, 7, kWeek, sow);
        }
        for (int prn = 1; prn <= 32; ++prn) {
            const int slot = prn - 1;
            bool ok = true;
            for (Station& s : st) {
                int r = 0;
                KXMVOVrsSatAdd(ctl, s.rs.vrs, 0, prn, KXMVO_IODE_CURRENT, &r);
                ok = ok && r == 0;
                s.rs.vrs->iono_mask[0] |= uint64_t(1) << slot;
            }
            if (!ok) continue;
            sats |= uint64_t(1) << slot;
            KXFilterSetSatOrbitId(f, 0, slot, int32_t(add(orbit, 0, slot, 0, 0, zero3, sow)));
            KXFilterSetSatClockId(f, 0, slot, int32_t(add(clock, 0, slot, 1, 0, &zero, sow)));
            const double tec = 5.0 + 0.2 * prn;
            KXFilterSetSatGlobalIonoId(f, 0, slot, int32_t(add(iono, 0, slot, 6, 0, &tec, sow)));
            for (int bit = 0, done = 0; bit < 32 && done < 2; ++bit) {
                int frq = 0, sig = 0;
                if (!GnssSigOfBit(0, bit, &frq, &sig) || frq != done) continue;
                ++done;
                const double c = 0.5 + 0.3 * frq, p = -0.2 + 0.1 * frq, a = 2.0 + frq;
                KXFilterSetSatCodeBiasId(f, 0, slot, frq, sig, int32_t(add(cb, 0, slot, 9, uint16_t(bit), &c, sow)));
                KXFilterSetSatPhaseBiasId(f, 0, slot, frq, sig, int32_t(add(pb, 0, slot, 10, uint16_t(bit), &p, sow)));
                KXFilterSetSatRaId(f, 0, slot, frq, sig, int32_t(add(ra, 0, slot, 11, uint16_t(bit), &a, sow)));
                us->code_masks[0][slot] |= 1u << bit;
                us->phase_masks[0][slot] |= 1u << bit;
            }
        }
        us->interpolated = 1;
    }
    ~TwoStations() {
        for (Station& s : st) KXMVOFreeRcvrState(&s.rs, nullptr);
    }

    int run(int i, double sow) {
        uint32_t progress = 0, flags = 0;
        return KXMVOUseSt2Obs(ctl, us, kWeek, &st[i].rcv, 3, &st[i].rs, sow, nullptr, &progress, &flags);
    }
};

struct Arc {
    double first = NAN, worst = 0.0;
    double windup0 = NAN, windup_moved = 0.0;  // cycles
    int n = 0;
};

}  // namespace

// Over an hour at 1 Hz, phase minus code stays constant per satellite arc
// within 1 mm at both stations once the reported wind-up (which the phase
// carries as -lambda * wind-up) is taken out: the ionosphere, biases and
// reference ambiguities are constant, so anything else that moves would be
// a fault of the phase model.
TEST(TwoStations, PhaseMinusCodeIsConstantPerArc) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    // P + 5 km east at 48 N, same height.
    const double dlon = 5000.0 / (6378137.0 * std::cos(kLat));
    TwoStations ts(rp, kLat, kLon + dlon);
    std::map<std::tuple<int, int, int>, Arc> arcs;
    for (double sow = RealProducts::kStart + 1.0; sow < RealProducts::kEnd; sow += 1.0) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ts.run(i, sow), 0) << sow;
            KXMVO_RcvrState& rs = ts.st[i].rs;
            ASSERT_TRUE(rs.obs && rs.obs->cur && rs.obs->cur->epoch);
            GnssObsIter it = *rs.obs->cur;
            int g = -1, s = -1, frq = -1, sig = -1;
            while (GnssObsNextSysSatFrqSig(&it, &g, &s, &frq, &sig) == 0) {
                const GnssObsSigRec* o = GnssObsSigObs(&it);
                const GnssObsSatRec* sr = GnssObsSatObs(&it);
                if (g != 0 || sr->elevation < 10.0 * GNSS_DEG_TO_RAD) continue;
                if ((o->flags & (GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE)) != (GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE))
                    continue;
                const double lambda = GnssWavelength(0, frq, 0);
                const double d = o->phase - o->code + sr->windup * lambda;
                Arc& a = arcs[{i, s + 1, frq}];
                if (std::isnan(a.first)) {
                    a.first = d;
                    a.windup0 = sr->windup;
                }
                a.worst = std::max(a.worst, std::fabs(d - a.first));
                a.windup_moved = std::max(a.windup_moved, std::fabs(sr->windup - a.windup0));
                ++a.n;
            }
        }
    }
    ASSERT_GE(arcs.size(), 16u);
    // The wind-up did move, so taking it out was not empty.
    double moved = 0.0;
    for (const auto& [key, a] : arcs) moved = std::max(moved, a.windup_moved);
    EXPECT_GT(moved, 0.01);
    for (const auto& [key, a] : arcs) {
        std::printf("station %d G%02d L%d: %d epochs, worst drift %.5f m\n", std::get<0>(key), std::get<1>(key),
                    std::get<2>(key) + 1, a.n, a.worst);
        EXPECT_LE(a.worst, 0.001);
    }
}
