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

#include "ephemeris_testing/precise_products.h"
#include "gnss_base/gnss_consts.h"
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
    // The core writes the virtual station's RINEX files too.
    log_.rinexDir = (dir_.path / "rinex").string();
    std::filesystem::create_directories(log_.rinexDir);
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
    const double first = worker.front().gps - RealProducts::kWeek * 604800.0 - RealProducts::kStart;
    std::printf("%zu epochs served, every second from %.0f s after the stream's start\n", worker.size(), first);
    EXPECT_LT(first, 90.0);  // the metadata repeat at the first full minute

    // The RINEX files of the virtual station and the served RTCM (through
    // convbin) hold the same epochs with the same codes and phases: within
    // the MSM4 steps (2^-24 ms of code, 2^-29 ms of phase) and RINEX's 3
    // decimals.
    {
        std::vector<DecodedEpoch> rinex;
        for (const auto& f : std::filesystem::directory_iterator(log_.rinexDir)) {
            if (f.path().extension() != ".10o") continue;
            const Decoded r = read_rinex3_obs(f.path());
            ASSERT_EQ(r.status, 0) << f.path();
            rinex.insert(rinex.end(), r.epochs.begin(), r.epochs.end());
        }
        const double codeStep = std::ldexp(1.0, -24) * 299792.458 + 0.001;
        const double phaseStep = std::ldexp(1.0, -29) * 299792.458 / 0.19 + 0.001;
        size_t common = 0, values = 0;
        for (const DecodedEpoch& e : d.epochs) {
            const auto r = std::find_if(rinex.begin(), rinex.end(),
                                        [&](const DecodedEpoch& x) { return std::fabs(x.gps - e.gps) < 1e-3; });
            ASSERT_NE(r, rinex.end()) << "served epoch " << e.time << " not in the RINEX files";
            ++common;
            ASSERT_EQ(r->obs.size(), e.obs.size()) << e.time;
            for (const auto& [sat, obs] : e.obs) {
                const auto rs = r->obs.find(sat);
                ASSERT_NE(rs, r->obs.end()) << e.time << " " << sat;
                for (const auto& [type, v] : obs) {
                    if (type[0] != 'C' && type[0] != 'L') continue;
                    const auto rv = rs->second.find(type);
                    ASSERT_NE(rv, rs->second.end()) << e.time << " " << sat << " " << type;
                    EXPECT_NEAR(rv->second, v, type[0] == 'C' ? codeStep : phaseStep)
                        << e.time << " " << sat << " " << type;
                    ++values;
                }
            }
        }
        std::printf("RINEX files: %zu epochs, %zu of them served, %zu codes and phases alike\n", rinex.size(), common,
                    values);
        EXPECT_GT(common, static_cast<size_t>(seconds) / 2);
    }

    // Per GPS satellite above 10 degrees, what the test expects of a receiver
    // at the 1006 position: the precise range to the L1 phase centre plus the
    // satellite antenna's pattern at the nadir angle, both as the test reads
    // them itself from the products and the antenna file (ANTEX: observed =
    // range to the phase centre + pattern). The residuals take out the code
    // and phase biases of the stream, the troposphere, displacement, further
    // and wind-up terms the model applied (as the worker handed them out) and
    // per epoch one receiver clock.
    // - L1 code and phase with the model's ionosphere; codes against the
    //   epoch's mean code residual (the model's 2 cm, TESK resolution and
    //   MSM4's 0.018 m step: 3 cm RMS), phases against the same clock and,
    //   per satellite, their mean (the ambiguity and phase bias).
    // - L1/L2 ionosphere-free code and phase, free of the model's ionosphere;
    //   the phase with the clock and per-satellite constant fitted to the
    //   phases themselves, so what remains is the phase's own error.
    std::vector<ephtest::AtxSatAntenna> antennas;
    {
        std::ifstream atx(kAntex);
        ASSERT_EQ(ephtest::atx_sat_read(atx, &antennas, &why), 0) << why;
    }
    struct Figures {
        std::map<std::string, std::pair<double, int>> perSat;  // sum of squares, count
        double sum2 = 0.0, worst = 0.0;
        size_t n = 0;
        void Add(const std::string& sat, double r) {
            sum2 += r * r;
            worst = std::max(worst, std::fabs(r));
            perSat[sat].first += r * r;
            ++perSat[sat].second;
            ++n;
        }
        // Residuals of one epoch less their mean (the receiver clock).
        void AddEpoch(const std::map<std::string, double>& res) {
            double mean = 0.0;
            for (const auto& [sat, v] : res) mean += v / static_cast<double>(res.size());
            for (const auto& [sat, v] : res) Add(sat, v - mean);
        }
        double Rms() const { return n ? std::sqrt(sum2 / static_cast<double>(n)) : 0.0; }
    } codes, phases, codesIf, phasesIf;
    std::map<std::string, std::vector<double>> phaseRes;  // by satellite, per epoch of the arc
    // Per epoch, by satellite: ionosphere-free phase residual and pattern.
    std::vector<std::map<std::string, double>> phaseIfRes, patternIf;
    size_t epochs = 0;
    double largestPattern = 0.0;
    const double lambda[2] = {GnssWavelength(GNSS_SYS_GPS, 0, 0), GnssWavelength(GNSS_SYS_GPS, 1, 0)};
    const double g = (lambda[1] * lambda[1]) / (lambda[0] * lambda[0]);  // (f1 / f2)^2
    auto ionoFree = [g](double x1, double x2) { return (g * x1 - x2) / (g - 1.0); };
    for (const DecodedEpoch& e : d.epochs) {
        const auto w = std::find_if(worker.begin(), worker.end(),
                                    [&](const WorkerEpoch& x) { return std::fabs(x.gps - e.gps) < 1e-3; });
        if (w == worker.end()) continue;
        const double sow = e.gps - RealProducts::kWeek * 604800.0;
        std::map<std::string, double> res, ph, resIf, phIf, patIf;
        std::map<int, const teststream::SatTruth*> truthOf;  // by satellite number
        std::vector<teststream::SatTruth> truth;
        ASSERT_EQ(rp.Corrections(std::floor(sow), &truth), 0);
        for (const teststream::SatTruth& st : truth) truthOf[st.prn] = &st;
        for (const auto& [sat, obs] : e.obs) {
            const int prn = std::atoi(sat.c_str() + 1);
            const auto t = w->terms.find(sat);
            if (sat[0] != 'G' || !truthOf.count(prn) || t == w->terms.end() ||
                t->second.elevation < 10.0 * M_PI / 180.0)
                continue;
            const auto c1 = obs.find("C1C"), l1 = obs.find("L1C"), c2 = obs.find("C2W"), l2 = obs.find("L2W");
            if (c1 == obs.end()) continue;
            teststream::PreciseRange pr;
            if (!teststream::ComputePreciseRange(rp, prn, sow, xyz, &pr)) continue;
            // Nadir angle of the station at the satellite, and the file's
            // pattern there on L1 and L2 (m).
            double down[3], los[3];
            for (int k = 0; k < 3; ++k) {
                down[k] = -pr.sat_pos[k];
                los[k] = xyz[k] - pr.sat_pos[k];
            }
            const double nadir =
                std::acos(gnss::dot3(down, los) / (gnss::norm3(down) * gnss::norm3(los))) * 180.0 / M_PI;
            const ephtest::AtxSatAntenna* ant = ephtest::atx_sat_find(antennas, ephtest::sat_name('G', prn), e.gps);
            double pattern[2];
            ASSERT_NE(ant, nullptr) << sat;
            ASSERT_TRUE(ephtest::atx_pattern(*ant, "G01", nadir, &pattern[0])) << sat << " " << nadir;
            ASSERT_TRUE(ephtest::atx_pattern(*ant, "G02", nadir, &pattern[1])) << sat << " " << nadir;
            for (double& p : pattern) p *= 1e-3;
            largestPattern = std::max(largestPattern, std::fabs(pattern[0]));
            const SatTerms& m = t->second;
            const teststream::SatTruth& st = *truthOf[prn];
            const double common = m.tropo + m.displacement + m.further + pr.code();
            const double iono = GnssIonoFactor(GNSS_SYS_GPS, 0, 0) * m.iono;
            res[sat] = c1->second + st.signal[0].code_bias - iono - pattern[0] - common;
            if (l1 != obs.end()) ph[sat] = l1->second * lambda[0] + iono + lambda[0] * m.windup - pattern[0] - common;
            if (c2 == obs.end() || l1 == obs.end() || l2 == obs.end()) continue;
            const double patternIf = ionoFree(pattern[0], pattern[1]);
            resIf[sat] =
                ionoFree(c1->second + st.signal[0].code_bias, c2->second + st.signal[1].code_bias) - patternIf - common;
            phIf[sat] =
                ionoFree(lambda[0] * (l1->second + m.windup), lambda[1] * (l2->second + m.windup)) - patternIf - common;
            patIf[sat] = patternIf;
        }
        if (res.size() < 4) continue;
        codes.AddEpoch(res);
        // The phase's clock is the code's: the epoch's mean code residual.
        double clock = 0.0;
        for (const auto& [sat, v] : res) clock += v / static_cast<double>(res.size());
        for (const auto& [sat, v] : ph) phaseRes[sat].push_back(v - clock);
        if (resIf.size() >= 4) {
            codesIf.AddEpoch(resIf);
            phaseIfRes.push_back(phIf);
            patternIf.push_back(patIf);
        }
        ++epochs;
    }
    // Per satellite arc the ambiguity and phase bias are one constant: its
    // mean; what is left is the phase's error.
    for (auto& [sat, v] : phaseRes) {
        double mean = 0.0;
        for (double x : v) mean += x / static_cast<double>(v.size());
        for (double x : v) phases.Add(sat, x - mean);
    }
    // Ionosphere-free phases: one constant per satellite and one clock per
    // epoch, fitted by alternating means and taken out. The pattern, taken
    // out the same way, shows what of it the residuals still hold: their
    // least-squares factor on it is 0 when the service gives the file's
    // pattern with its sign, -2 with the opposite sign, -1 without it.
    auto centre = [](std::vector<std::map<std::string, double>>& table) {
        for (int pass = 0; pass < 20; ++pass) {
            for (auto& epoch : table) {
                double mean = 0.0;
                for (const auto& [sat, v] : epoch) mean += v / static_cast<double>(epoch.size());
                for (auto& [sat, v] : epoch) v -= mean;
            }
            std::map<std::string, std::pair<double, int>> arc;
            for (const auto& epoch : table)
                for (const auto& [sat, v] : epoch) {
                    arc[sat].first += v;
                    ++arc[sat].second;
                }
            for (auto& epoch : table)
                for (auto& [sat, v] : epoch) v -= arc[sat].first / arc[sat].second;
        }
    };
    centre(phaseIfRes);
    centre(patternIf);
    double rxp = 0.0, pxp = 0.0;
    for (size_t k = 0; k < phaseIfRes.size(); ++k)
        for (const auto& [sat, v] : phaseIfRes[k]) {
            phasesIf.Add(sat, v);
            rxp += v * patternIf[k][sat];
            pxp += patternIf[k][sat] * patternIf[k][sat];
        }
    const double patternFactor = pxp > 0.0 ? rxp / pxp : NAN;
    for (const auto& [sat, v] : codes.perSat) {
        const auto p = phases.perSat.find(sat);
        const auto pi = phasesIf.perSat.find(sat);
        std::printf("%s %5d codes RMS %.4f m, phases RMS %.4f m, ionosphere-free phases RMS %.4f m\n", sat.c_str(),
                    v.second, std::sqrt(v.first / v.second),
                    p == phases.perSat.end() ? NAN : std::sqrt(p->second.first / p->second.second),
                    pi == phasesIf.perSat.end() ? NAN : std::sqrt(pi->second.first / pi->second.second));
    }
    std::printf("satellite antenna pattern on L1 up to %.4f m at the station\n", largestPattern);
    std::printf("%zu L1 codes of %zu epochs: RMS %.4f m, worst %.4f m\n", codes.n, epochs, codes.Rms(), codes.worst);
    std::printf("%zu L1 phases: RMS %.4f m, worst %.4f m\n", phases.n, phases.Rms(), phases.worst);
    std::printf("%zu ionosphere-free codes: RMS %.4f m, worst %.4f m\n", codesIf.n, codesIf.Rms(), codesIf.worst);
    std::printf("%zu ionosphere-free phases: RMS %.4f m, worst %.4f m; factor on the pattern %.3f\n", phasesIf.n,
                phasesIf.Rms(), phasesIf.worst, patternFactor);
    EXPECT_GT(epochs, static_cast<size_t>(seconds) / 4);
    EXPECT_GT(largestPattern, 0.005);
    EXPECT_LT(codes.Rms(), 0.03);
    EXPECT_GT(phases.n, codes.n / 2);
    EXPECT_LT(phases.Rms(), 0.01);
    EXPECT_GT(phasesIf.n, codes.n / 2);
    EXPECT_LT(codesIf.Rms(), 0.03);
    EXPECT_LT(phasesIf.Rms(), 0.003);
    // Over the 30 minutes the other errors give the residuals a factor of
    // about -0.7 on the pattern: the file's sign lies there, none at -1.7,
    // the opposite sign at -2.7 and twice the pattern at +0.3.
    EXPECT_GT(patternFactor, -1.2);
    EXPECT_LT(patternFactor, 0.2);
}

}  // namespace
}  // namespace mirvo
