// Two virtual stations of one core from the same use states (synthetic SSR
// every 5 s over the broadcast orbits of 2010-07-01 with spatially constant
// ionosphere, biases and reference ambiguities), an hour at 1 Hz: in the
// core, and through rtklib as an independent receiver of their RTCM 3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen_testing/rtklib_static.h"
#include "obsgen_testing/two_stations.h"
#include "rtcm3/rtcm3_convbin_testing.h"

namespace {

using obsgen_testing::TwoStations;
using obsmodel_scene::kHgt;
using obsmodel_scene::kLat;
using obsmodel_scene::kLon;

const std::string kNav = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/brdc1820.10n";
constexpr double kHour = 3600.0;
// Satellites below half a degree stay out of the RTCM streams: up to 0.375
// degrees the troposphere model interpolates its table entry at 1e-6 degrees
// (tens of thousands of kilometres), and one such code makes rtklib's first
// single-point iteration, which takes every satellite, fail.
constexpr double kMinElevation = 0.5 * GNSS_DEG_TO_RAD;

// P at 48 N 11 E 500 m and P + 5 km east at the same height (a chord of
// 5 km on P's parallel).
bool load(TwoStations& ts, std::string* err) {
    const double p[3] = {kLat, kLon, kHgt};
    double x[3];
    StaEll2Xyz(p, x);
    const double q[3] = {kLat, kLon + 2.0 * std::asin(2500.0 / std::hypot(x[0], x[1])), kHgt};
    return ts.Load(kNav, p, q, err);
}

struct Arc {
    double first = NAN, worst = 0.0;
    double windup0 = NAN, windup_moved = 0.0;  // cycles
    int n = 0;
};

}  // namespace

// Over an hour at 1 Hz, phase minus code stays constant per satellite arc
// within 1 mm at both stations once the reported wind-up (which the phase
// carries as -lambda * wind-up) is taken out: the ionosphere, biases and
// reference ambiguities are constant and the clock of each SSR epoch enters
// code and phase alike, so anything else that moves would be a fault of the
// phase model.
TEST(TwoStations, PhaseMinusCodeIsConstantPerArc) {
    TwoStations ts;
    std::string err;
    if (!load(ts, &err)) GTEST_SKIP() << err;
    std::map<std::tuple<int, int, int>, Arc> arcs;
    for (double sow = TwoStations::kStart + 1.0; sow < TwoStations::kStart + kHour; sow += 1.0) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ts.Run(i, sow), 0) << sow;
            ASSERT_TRUE(ts.Current(i));
            GnssObsIter it = *ts.Current(i);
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

// Both stations' hour as 1006 and GPS MSM7 through convbin into rnx2rtkp in
// static mode: the ambiguities are fixed in at least 95 % of the epochs and
// the fixed baseline equals the stations' difference within 1 cm. The
// satellite terms are common to both stations, so anything else would be a
// fault of the station terms, the phase arcs or the coding.
TEST(TwoStations, RtklibFixesTheBaseline) {
    if (!obsgen_testing::HaveRtklib()) GTEST_SKIP() << "convbin or rnx2rtkp not installed";
    TwoStations ts;
    std::string err;
    if (!load(ts, &err)) GTEST_SKIP() << err;
    std::vector<uint8_t> stream[2];
    int epochs = 0;
    for (double sow = TwoStations::kStart + 1.0; sow < TwoStations::kStart + kHour; sow += 1.0, ++epochs) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ts.Run(i, sow), 0) << sow;
            ASSERT_EQ(ts.EncodeRtcm(i, uint16_t(100 + i), kMinElevation, &stream[i]), 0) << sow;
        }
    }
    rtcm3_test::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const obsgen_testing::StaticSolution s =
        obsgen_testing::SolveStaticBaseline(dir.path, stream[1], stream[0], kNav, "2010/07/01 00:00:00");
    ASSERT_TRUE(s.error.empty()) << s.error;
    double delta[3], base_err = 0.0;
    for (int k = 0; k < 3; ++k) {
        delta[k] = ts.st[1].xyz[k] - ts.st[0].xyz[k];
        base_err = std::max(base_err, std::fabs(s.base[k] - ts.st[0].xyz[k]));
    }
    EXPECT_LT(base_err, 1e-3);
    double mean[3] = {}, worst = 0.0;
    for (const auto& x : s.rover) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = x[k] - s.base[k] - delta[k];
            mean[k] += d / double(s.rover.size());
            d2 += d * d;
        }
        worst = std::max(worst, std::sqrt(d2));
    }
    std::printf(
        "baseline %.4f m: %d of %d epochs solved, %d fixed (%.1f %%); fixed minus truth: mean %.4f %.4f %.4f m,"
        " worst %.4f m\n",
        std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]), s.epochs, epochs, s.fixed,
        100.0 * s.fixed / epochs, mean[0], mean[1], mean[2], worst);
    EXPECT_GE(s.fixed, 0.95 * epochs);
    EXPECT_LE(worst, 0.01);
}
