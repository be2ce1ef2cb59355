// Two virtual stations of one core from the same use states (synthetic SSR
// every 5 s over the broadcast orbits of 2010-07-01 with spatially constant
// ionosphere, biases and reference ambiguities), an hour at 1 Hz: in the
// core, and through rtklib as an independent receiver of their RTCM 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "ephemeris/kx_eph_state.h"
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
// phase model. What stays is exactly the known terms in whole cycles: twice
// the ionosphere (-2 k I), the code bias less the phase bias (both enter
// with -1) and half a wavelength per unit of reference ambiguity, to 1e-6
// cycles on every signal; no other term differs between phase and code.
TEST(TwoStations, PhaseMinusCodeIsConstantPerArc) {
    TwoStations ts;
    std::string err;
    if (!load(ts, &err)) GTEST_SKIP() << err;
    std::map<std::tuple<int, int, int>, Arc> arcs;
    double worst_fraction = 0.0;  // cycles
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
                const double known = -2.0 * GnssIonoFactor(0, frq, 0) * TwoStations::Tecu(s + 1) +
                                     TwoStations::CodeBias(frq) - TwoStations::PhaseBias(frq) +
                                     0.5 * lambda * TwoStations::Ambiguity(frq);
                const double cycles = (d - known) / lambda;
                worst_fraction = std::max(worst_fraction, std::fabs(cycles - std::floor(cycles + 0.5)));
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
    std::printf("phase minus code less the known terms: worst %.2e cycles from whole cycles\n", worst_fraction);
    EXPECT_LT(worst_fraction, 1e-6);
    for (const auto& [key, a] : arcs) {
        std::printf("station %d G%02d L%d: %d epochs, worst drift %.5f m\n", std::get<0>(key), std::get<1>(key),
                    std::get<2>(key) + 1, a.n, a.worst);
        EXPECT_LE(a.worst, 0.001);
    }
}

namespace {

// What a station's output, read back from convbin's RINEX, holds in every
// fifth epoch (each satellite stays below half a degree for minutes): the
// lowest elevation of its satellites (rad), the largest distance of a code
// from the geometric range plus clocks (m), the number of codes and of
// satellites served below half a degree.
struct ReadBack {
    double lowest = INFINITY, worst_code = 0.0;
    int codes = 0, low = 0;
};

ReadBack read_back(TwoStations& ts, int i, const rtcm3_test::Rinex& r) {
    ReadBack b;
    for (size_t k = 0; k < r.epochs.size(); k += 5) {
        const rtcm3_test::RinexEpoch& e = r.epochs[k];
        if (e.year != 2010 || e.month != 7 || e.day != 1) continue;
        const double sow = TwoStations::kStart + e.hour * 3600.0 + e.minute * 60.0 + e.second;
        for (const auto& [sat, values] : e.obs) {
            if (sat[0] != 'G') continue;
            Eph_SvState st{};
            Eph_RcvSvGeom geom{};
            if (kx_eph_gnss_sv_state_rcv(ts.ctl->eph, 0, std::atoi(sat.c_str() + 1), obsmodel_scene::kWeek,
                                         ts.st[i].xyz, &st, sow) != 0 ||
                kx_eph_rcv_sv_geometry(&st, ts.st[i].rs.vrs->pos, &geom) != 0)
                continue;
            b.lowest = std::min(b.lowest, geom.elev);
            b.low += geom.elev < 0.5 * GNSS_DEG_TO_RAD;
            for (const auto& [type, v] : values) {
                if (type[0] != 'C') continue;
                b.worst_code = std::max(b.worst_code, std::fabs(v - (geom.range - GNSS_SPEED_OF_LIGHT * st.clk_bias)));
                ++b.codes;
            }
        }
    }
    return b;
}

}  // namespace

// Both stations' hour as 1006 and GPS MSM7, with every satellite the
// service serves (from the horizon up), through convbin into rnx2rtkp in
// static mode: the ambiguities are fixed in at least 99 % of the epochs and
// the fixed baseline equals the stations' difference within 1 cm. The
// satellite terms are common to both stations, so anything else would be a
// fault of the station terms, the phase arcs or the coding. Read back, the
// output holds no satellite below the horizon and no code further than 300 m
// from the geometric range plus clocks (the troposphere at the horizon is
// 85 m there).
//
// rnx2rtkp's elevation mask is 3 degrees, the lowest whole degree at which
// its own models hold: in relative modes its single-point fix of each epoch
// always takes the Saastamoinen delay with a 1/sin E mapping (132 m at 1
// degree, 264 m at 0.5, where any mapping function gives 55-70 m) and allows
// such satellites 4-5 m, so with a lower mask it refuses most epochs in which
// a satellite rises or sets (with 0 degrees: 650 of 3599 solved).
constexpr int kRtklibElevationMask = 3;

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
            ASSERT_EQ(ts.EncodeRtcm(i, uint16_t(100 + i), &stream[i]), 0) << sow;
        }
    }
    rtcm3_test::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const obsgen_testing::StaticSolution s = obsgen_testing::SolveStaticBaseline(
        dir.path, stream[1], stream[0], kNav, "2010/07/01 00:00:00", kRtklibElevationMask);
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
    EXPECT_GE(s.fixed, 0.99 * epochs);
    EXPECT_LE(worst, 0.01);

    const char* names[2] = {"base.obs", "rover.obs"};
    for (int i = 0; i < 2; ++i) {
        const rtcm3_test::Rinex r = rtcm3_test::read_rinex3_obs(dir.path / names[i]);
        EXPECT_EQ(int(r.epochs.size()), epochs) << names[i];
        const ReadBack b = read_back(ts, i, r);
        std::printf(
            "%s: %d codes, %d satellite epochs below 0.5 deg, lowest %.3f deg, worst code %.1f m from range"
            " plus clocks\n",
            names[i], b.codes, b.low, b.lowest * GNSS_RAD_TO_DEG, b.worst_code);
        EXPECT_GT(b.codes, 4 * epochs) << names[i];
        EXPECT_GT(b.low, 0) << names[i] << ": the test should see satellites at the horizon";
        EXPECT_GE(b.lowest, 0.0) << names[i];
        EXPECT_LE(b.worst_code, 300.0) << names[i];
    }
}
