// The whole service against geodetic truth: the real-products stream (GPS of
// 2010-07-01, IGS orbits and clocks over the day's broadcast sets, which the
// service receives as 1019) served on loopback for 30 minutes of stream time
// stepped by the service clock, a simulated rover at a fixed position; the
// codes of the output, decoded by convbin, held against ranges the test
// computes from the precise products for the 1006 position. Skipped without
// the recordings or convbin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "service_e2e.h"
#include "tesk_teststream/precise_range.h"
#include "tesk_teststream/real_products.h"

namespace mirvo {
namespace {

using teststream::RealProducts;

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";

// The real products with an atmosphere: the service computes a station only
// from states with an ionosphere, so the synthetic fixture's regional and
// global models for the same satellites come along (the test takes out what
// the model applied of them).
class RealProductsWithAtmosphere : public teststream::Fixture {
public:
    explicit RealProductsWithAtmosphere(RealProducts& rp) : real_(rp), syn_(config()) {}
    uint16_t week() const override { return real_.week(); }
    double start() const override { return real_.start(); }
    int Epoch(double sow, std::vector<teststream::SatTruth>* sats, teststream::AtmoTruth* atmo,
              bool* has_atmo) override {
        const int rc = real_.Epoch(sow, sats, atmo, has_atmo);
        if (rc != 0) return rc;
        syn_.Atmosphere(sow, *sats, atmo);
        *has_atmo = true;
        return 0;
    }
    int EphemerisFrames(double sow, std::vector<uint8_t>* out) override { return real_.EphemerisFrames(sow, out); }

private:
    static teststream::SyntheticConfig config() {
        teststream::SyntheticConfig c;
        c.week = RealProducts::kWeek;
        c.start = RealProducts::kStart;
        c.span = 3600.0;
        return c;
    }
    teststream::RealProductsSource real_;
    teststream::Synthetic syn_;
};

TEST_F(ServiceEndToEnd, RealProductsCodesMatchGeodeticTruth) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    if (!std::filesystem::exists(kRinexDir)) GTEST_SKIP() << kRinexDir << " absent";
    RealProducts rp;
    std::string why;
    if (!rp.Load(kRinexDir, kAntex, &why)) GTEST_SKIP() << why;
    RealProductsWithAtmosphere src(rp);
    std::vector<teststream::SatTruth> sats;
    ASSERT_EQ(rp.Corrections(RealProducts::kStart, &sats), 0);
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    {
        StdQuiet quiet;
        enc = std::make_unique<teststream::SatelliteStreamEncoder>(
            sats, [](double) { return 0; }, rp.ephemerides());
    }
    ASSERT_EQ(enc->status(), 0);
    teststream::Stream stream(
        src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc->Encode(e, sow, out); });
    constexpr int kSeconds = 1800;
    clock_.SetUtc(
        {kGpsToUnix + int64_t{RealProducts::kWeek} * 604800 + static_cast<int64_t>(RealProducts::kStart) - 15, 0});
    SimRover rover;
    // Steps of 500 ms: 30 minutes in about 20 s under the sanitizers.
    const Run run = RunPhases(rover, {{&stream, 0, kSeconds}}, 1, 500);
    ASSERT_TRUE(ended_) << run.err.substr(0, 4000);
    ASSERT_TRUE(run.roverConnected);
    const Decoded d = decode_with_convbin(dir_.path, rover.received(), "2010/07/01 00:00:00");
    ASSERT_EQ(d.status, 0);
    double xyz[3];
    rtcm3_test::Rinex header;
    header.header = d.header;
    ASSERT_TRUE(rtcm3_test::approx_position(header, xyz)) << d.header;
    const std::vector<WorkerEpoch> worker = WorkerEpochs();

    // Per GPS satellite above 10 degrees: L1 code with the stream's code
    // bias taken out, less the troposphere, ionosphere, displacement and
    // further terms the model applied (as the worker handed them out) and the
    // precise range, then less one receiver clock per epoch (the mean). The
    // model's 2 cm, TESK resolution and MSM4's 0.018 m step: 3 cm RMS.
    std::map<std::string, std::pair<double, int>> perSat;  // sum of squares, count
    double sum2 = 0.0, worst = 0.0;
    size_t n = 0, epochs = 0;
    for (const DecodedEpoch& e : d.epochs) {
        const auto w = std::find_if(worker.begin(), worker.end(),
                                    [&](const WorkerEpoch& x) { return std::fabs(x.gps - e.gps) < 1e-3; });
        if (w == worker.end()) continue;
        const double sow = e.gps - RealProducts::kWeek * 604800.0;
        std::map<std::string, double> res;
        std::map<int, double> bias;  // by satellite number
        std::vector<teststream::SatTruth> truth;
        ASSERT_EQ(rp.Corrections(std::floor(sow), &truth), 0);
        for (const teststream::SatTruth& st : truth) bias[st.prn] = st.signal[0].code_bias;
        for (const auto& [sat, obs] : e.obs) {
            const auto c = obs.find("C1C");
            const auto t = w->terms.find(sat);
            if (sat[0] != 'G' || c == obs.end() || t == w->terms.end() || t->second.elevation < 10.0 * M_PI / 180.0)
                continue;
            teststream::PreciseRange pr;
            if (!teststream::ComputePreciseRange(rp, std::atoi(sat.c_str() + 1), sow, xyz, &pr)) continue;
            const SatTerms& m = t->second;
            res[sat] = c->second + bias[std::atoi(sat.c_str() + 1)] - m.tropo -
                       GnssIonoFactor(GNSS_SYS_GPS, 0, 0) * m.iono - m.displacement - m.further - pr.code();
        }
        if (res.size() < 4) continue;
        double mean = 0.0;
        for (const auto& [sat, v] : res) mean += v / static_cast<double>(res.size());
        for (const auto& [sat, v] : res) {
            const double r = v - mean;
            sum2 += r * r;
            worst = std::max(worst, std::fabs(r));
            perSat[sat].first += r * r;
            ++perSat[sat].second;
            ++n;
        }
        ++epochs;
    }
    for (const auto& [sat, v] : perSat)
        std::printf("%s %5d codes RMS %.4f m\n", sat.c_str(), v.second, std::sqrt(v.first / v.second));
    const double rms = n ? std::sqrt(sum2 / static_cast<double>(n)) : 0.0;
    std::printf("%zu codes of %zu epochs: RMS %.4f m, worst %.4f m\n", n, epochs, rms, worst);
    EXPECT_GT(epochs, static_cast<size_t>(kSeconds) / 4);
    EXPECT_LT(rms, 0.03);
}

}  // namespace
}  // namespace mirvo
