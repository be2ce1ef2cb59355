#include "tesk_teststream/precise_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"

using teststream::PreciseRange;
using teststream::RealProducts;

namespace {

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";
// 48 N 11 E, 500 m above the ellipsoid.
constexpr double kStation[3] = {4197489.243355404, 815909.2567256712, 4717247.902528144};

}  // namespace

// Over the hour, every satellite above the horizon: the light time matches
// the range it ends on; the relativistic term equals the broadcast one; the
// Shapiro delay lies in its 1-2 cm band; and the precise code range agrees
// with one made from the broadcast orbit and clock (same transmission time
// and Earth rotation) within the few metres by which the two products
// differ, after each epoch's common clock offset. A wrong sign of the
// rotation, the relativity or the clock shows as tens of metres.
TEST(PreciseRange, AgreesWithTheBroadcastRange) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    const double up[3] = {kStation[0] / gnss::norm3(kStation), kStation[1] / gnss::norm3(kStation),
                          kStation[2] / gnss::norm3(kStation)};
    std::map<int, double> worst;
    int checks = 0;
    for (double sow = RealProducts::kStart + 300.0; sow <= RealProducts::kEnd - 60.0; sow += 300.0) {
        std::map<int, double> diff;
        double mean = 0.0;
        for (int prn = 1; prn <= 32; ++prn) {
            PreciseRange r;
            if (!teststream::ComputePreciseRange(rp, prn, sow, kStation, &r)) continue;
            const double los[3] = {r.sat_pos[0] - kStation[0], r.sat_pos[1] - kStation[1], r.sat_pos[2] - kStation[2]};
            if (gnss::dot3(los, up) / r.geometric < std::sin(10.0 * GNSS_PI / 180.0)) continue;
            EXPECT_NEAR(r.light_time * GNSS_SPEED_OF_LIGHT, gnss::norm3(los), 1e-6) << prn;
            EXPECT_GT(r.shapiro, 0.010) << prn;
            EXPECT_LT(r.shapiro, 0.020) << prn;

            Eph_SvState b{};
            ASSERT_EQ(kx_eph_gnss_sv_state(rp.ephemerides(), 0, prn, RealProducts::kWeek, 0, &b, sow - r.light_time),
                      0);
            EXPECT_NEAR(r.relativity, b.rel_clk, 1e-10) << prn << " " << sow;
            const double a = 7.2921151467e-5 * r.light_time;
            const double rot[3] = {std::cos(a) * b.pos[0] + std::sin(a) * b.pos[1],
                                   -std::sin(a) * b.pos[0] + std::cos(a) * b.pos[1], b.pos[2]};
            const double d[3] = {rot[0] - kStation[0], rot[1] - kStation[1], rot[2] - kStation[2]};
            // The ephemeris library's own light-time form ends on the same
            // transmission time (its position stays in the frame of
            // transmission).
            Eph_SvState lt{};
            ASSERT_EQ(kx_eph_gnss_sv_state_rcv(rp.ephemerides(), 0, prn, RealProducts::kWeek, kStation, &lt, sow), 0);
            const double gap[3] = {lt.pos[0] - b.pos[0], lt.pos[1] - b.pos[1], lt.pos[2] - b.pos[2]};
            EXPECT_LT(gnss::norm3(gap), 0.01) << prn;
            const double brdc = gnss::norm3(d) - GNSS_SPEED_OF_LIGHT * b.clk_bias;
            diff[prn] = r.code() - brdc;
            mean += diff[prn];
        }
        ASSERT_GE(diff.size(), 6u) << sow;
        mean /= double(diff.size());
        for (const auto& [prn, v] : diff) {
            worst[prn] = std::max(worst[prn], std::fabs(v - mean));
            EXPECT_LT(std::fabs(v - mean), 4.0) << "G" << prn << " at " << sow;
            ++checks;
        }
    }
    EXPECT_GE(checks, 80);
    for (const auto& [prn, w] : worst) std::printf("G%02d broadcast - precise: worst %.2f m\n", prn, w);
}
