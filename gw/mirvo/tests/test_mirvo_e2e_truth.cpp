// The whole service against geodetic truth: the real-products stream (GPS of
// 2010-07-01, IGS orbits and clocks over the day's broadcast sets, which the
// service receives as 1019) served on loopback for 30 minutes of stream time
// stepped by the service clock, a simulated rover at a fixed position; the
// codes and phases of the output, decoded by convbin, held against ranges the
// test computes from the precise products for the 1006 position. Skipped
// without the recordings or convbin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "obsgen_testing/blq_block.h"
#include "service_e2e.h"
#include "tesk_teststream/precise_range.h"
#include "tesk_teststream/real_products.h"

namespace mirvo {
namespace {

using teststream::RealProducts;

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";

TEST_F(ServiceEndToEnd, RealProductsCodesAndPhasesMatchGeodeticTruth) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    if (!std::filesystem::exists(kRinexDir)) GTEST_SKIP() << kRinexDir << " absent";
    RealProducts rp;
    std::string why;
    if (!rp.Load(kRinexDir, kAntex, &why)) GTEST_SKIP() << why;
    teststream::RealProductsWithAtmosphere src(rp);
    std::vector<teststream::SatTruth> sats;
    ASSERT_EQ(rp.Corrections(RealProducts::kStart, &sats), 0);
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    {
        StdQuiet quiet;
        enc = std::make_unique<teststream::SatelliteStreamEncoder>(
            sats, [](double) { return 0; }, rp.ephemerides());
        ASSERT_EQ(enc->status(), 0);
        ASSERT_EQ(enc->AnnounceSvAntennaMode(RealProducts::kSvAntennaMode), 0);
    }
    teststream::Stream stream(
        src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc->Encode(e, sow, out); });
    // 30 minutes; MIRVO_TRUTH_MINUTES (up to 60) for a longer measurement.
    const char* minutes = std::getenv("MIRVO_TRUTH_MINUTES");
    const int seconds = 60 * std::clamp(minutes ? std::atoi(minutes) : 30, 1, 60);
    clock_.SetUtc(
        {kGpsToUnix + int64_t{RealProducts::kWeek} * 604800 + static_cast<int64_t>(RealProducts::kStart) - 15, 0});
    SimRover rover;
    // Ocean loading of the virtual station from the block of its receiver
    // name ("ROVE"), at the rover's position with the coefficients of a
    // coastal site (Onsala).
    const std::string blq = (dir_.path / "coast.blq").string();
    std::ofstream(blq) << obsgen_testing::OnsalaBlqFile("ROVE", RoverPosition().lat, RoverPosition().lon);
    // Steps of 500 ms: 30 minutes in about 20 s under the sanitizers.
    const Run run = RunPhases(rover, {{&stream, 0, seconds}}, 1, 500, {"-atx_sv=" + kAntex, "-OL=" + blq});
    EXPECT_EQ(run.err.find("no ocean loading"), std::string::npos) << run.err.substr(0, 4000);
    ASSERT_TRUE(ended_) << run.err.substr(0, 4000);
    ASSERT_TRUE(run.roverConnected);
    const Decoded d = decode_with_convbin(dir_.path, rover.received(), "2010/07/01 00:00:00");
    ASSERT_EQ(d.status, 0);
    double xyz[3];
    rtcm3_test::Rinex header;
    header.header = d.header;
    ASSERT_TRUE(rtcm3_test::approx_position(header, xyz)) << d.header;
    const std::vector<WorkerEpoch> worker = WorkerEpochs();

    // Every second served once the output runs (the first epochs, with the
    // virtual station's set-up, come before the run waits for epochs, so the
    // stepped clock may pass a second or two of them).
    ASSERT_GT(worker.size(), 3u);
    for (size_t k = 3; k < worker.size(); ++k) EXPECT_EQ(worker[k].gps - worker[k - 1].gps, 1.0) << k;
    double loading = 0.0;
    for (const WorkerEpoch& w : worker) {
        const double n = std::hypot(w.oceanLoading[0], w.oceanLoading[1], w.oceanLoading[2]);
        EXPECT_GT(n, 0.0) << "no ocean loading at " << w.gps;
        loading = std::max(loading, n);
    }
    std::printf("ocean loading of the station up to %.4f m\n", loading);
    // The stream's antenna mode reached the service, which applies the
    // antenna file's pattern to the phases.
    double pattern = 0.0;
    for (const WorkerEpoch& w : worker)
        for (const auto& [sat, t] : w.terms) pattern = std::max(pattern, std::fabs(t.sv_pcv_l1));
    std::printf("satellite antenna pattern on L1 up to %.4f m\n", pattern);
    EXPECT_GT(pattern, 0.002);
    const double first = worker.front().gps - RealProducts::kWeek * 604800.0 - RealProducts::kStart;
    std::printf("%zu epochs served, every second from %.0f s after the stream's start\n", worker.size(), first);
    EXPECT_LT(first, 90.0);  // the metadata repeat at the first full minute

    // Per GPS satellite above 10 degrees: L1 code with the stream's code
    // bias taken out, less the troposphere, ionosphere, displacement and
    // further terms the model applied (as the worker handed them out) and the
    // precise range, then less one receiver clock per epoch (the mean). The
    // model's 2 cm, TESK resolution and MSM4's 0.018 m step: 3 cm RMS.
    // The L1 phase in metres the same way, with the wind-up and the satellite
    // antenna's pattern taken out too and, per satellite, its mean (the
    // ambiguity and phase bias): within 1 cm RMS.
    struct Figures {
        std::map<std::string, std::pair<double, int>> perSat;  // sum of squares, count
        double sum2 = 0.0, worst = 0.0;
        size_t n = 0;
        void Add(const std::map<std::string, double>& res) {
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
        }
        double Rms() const { return n ? std::sqrt(sum2 / static_cast<double>(n)) : 0.0; }
    } codes, phases;
    std::map<std::string, std::vector<double>> phaseRes;  // by satellite, per epoch of the arc
    size_t epochs = 0;
    const double lambda1 = GnssWavelength(GNSS_SYS_GPS, 0, 0);
    for (const DecodedEpoch& e : d.epochs) {
        const auto w = std::find_if(worker.begin(), worker.end(),
                                    [&](const WorkerEpoch& x) { return std::fabs(x.gps - e.gps) < 1e-3; });
        if (w == worker.end()) continue;
        const double sow = e.gps - RealProducts::kWeek * 604800.0;
        std::map<std::string, double> res, ph;
        std::map<int, double> bias;  // by satellite number
        std::vector<teststream::SatTruth> truth;
        ASSERT_EQ(rp.Corrections(std::floor(sow), &truth), 0);
        for (const teststream::SatTruth& st : truth) bias[st.prn] = st.signal[0].code_bias;
        for (const auto& [sat, obs] : e.obs) {
            const auto c = obs.find("C1C");
            const auto l = obs.find("L1C");
            const auto t = w->terms.find(sat);
            if (sat[0] != 'G' || c == obs.end() || t == w->terms.end() || t->second.elevation < 10.0 * M_PI / 180.0)
                continue;
            teststream::PreciseRange pr;
            if (!teststream::ComputePreciseRange(rp, std::atoi(sat.c_str() + 1), sow, xyz, &pr)) continue;
            const SatTerms& m = t->second;
            const double iono = GnssIonoFactor(GNSS_SYS_GPS, 0, 0) * m.iono;
            res[sat] =
                c->second + bias[std::atoi(sat.c_str() + 1)] - m.tropo - iono - m.displacement - m.further - pr.code();
            if (l != obs.end())
                ph[sat] = l->second * lambda1 - m.tropo + iono - m.displacement - m.further + lambda1 * m.windup -
                          m.sv_pcv_l1 - pr.code();
        }
        if (res.size() < 4) continue;
        codes.Add(res);
        // The phase's clock is the code's: the epoch's mean code residual.
        double clock = 0.0;
        for (const auto& [sat, v] : res) clock += v / static_cast<double>(res.size());
        for (const auto& [sat, v] : ph) phaseRes[sat].push_back(v - clock);
        ++epochs;
    }
    // Per satellite arc the ambiguity and phase bias are one constant: its
    // mean; what is left is the phase's error.
    for (auto& [sat, v] : phaseRes) {
        double mean = 0.0;
        for (double x : v) mean += x / static_cast<double>(v.size());
        for (double x : v) {
            phases.sum2 += (x - mean) * (x - mean);
            phases.worst = std::max(phases.worst, std::fabs(x - mean));
            phases.perSat[sat].first += (x - mean) * (x - mean);
            ++phases.perSat[sat].second;
            ++phases.n;
        }
    }
    for (const auto& [sat, v] : codes.perSat) {
        const auto p = phases.perSat.find(sat);
        std::printf("%s %5d codes RMS %.4f m, phases RMS %.4f m\n", sat.c_str(), v.second,
                    std::sqrt(v.first / v.second),
                    p == phases.perSat.end() ? NAN : std::sqrt(p->second.first / p->second.second));
    }
    std::printf("%zu codes of %zu epochs: RMS %.4f m, worst %.4f m\n", codes.n, epochs, codes.Rms(), codes.worst);
    std::printf("%zu phases: RMS %.4f m, worst %.4f m\n", phases.n, phases.Rms(), phases.worst);
    EXPECT_GT(epochs, static_cast<size_t>(seconds) / 4);
    EXPECT_LT(codes.Rms(), 0.03);
    EXPECT_GT(phases.n, codes.n / 2);
    EXPECT_LT(phases.Rms(), 0.01);
}

}  // namespace
}  // namespace mirvo
