// The whole service in process (synthetic streams on loopback, simulated
// rover, stepped service clock): what the rover receives is what the worker
// computed, and a stream that takes over after the first one stops shows up
// as a new reference station.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_e2e.h"

namespace mirvo {
namespace {

// MSM4 steps: fine pseudorange 2^-24 ms, fine phaserange 2^-29 ms of light
// (m); RINEX keeps 3 decimals.
const double kCodeStep = std::ldexp(1.0, -24) * 299792.458;
const double kPhaseStep = std::ldexp(1.0, -29) * 299792.458;
// MSM rough ranges end below 255 ms (255 marks an invalid one).
const double kMsmRangeLimit = 255.0 * 299792.458;

// The second stream, on a channel of its own ("-z1"), starts as the first
// stops.
class ServiceTakeover : public ServiceEndToEnd {
protected:
    SimRover rover_;

    // false, with the failure reported, when the run gave no output.
    bool Run(TwoStreams* r) {
        SyntheticStream first(1, kStart, 600.0), second(1, kStart + 60.0, 600.0);
        if (!first.ok() || !second.ok()) {
            ADD_FAILURE() << "test streams not made";
            return false;
        }
        TwoStreams spec;
        spec.secondStart = 60;
        spec.end = 100;
        *r = RunTwoStreams(rover_, first, second, true, spec);
        if (!ended_ || r->firstOutput == 0) {
            ADD_FAILURE() << (ended_ ? "no output\n" : "the service did not stop\n") << r->err.substr(0, 4000);
            return false;
        }
        return true;
    }
};

bool is_msm4(int type) { return type == 1074 || type == 1084 || type == 1094 || type == 1124; }

// The output decoded by convbin equals the worker's epochs within MSM4
// resolution: every decoded epoch is one the worker handed out, every code
// and phase of each signal matches, and no signal with a code is lost on the
// way (GLONASS phases excepted: MSM4 carries no channel number, so convbin
// has no wavelength for them).
TEST_F(ServiceTakeover, DecodedOutputEqualsTheWorkersEpochs) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    TwoStreams r;
    ASSERT_TRUE(Run(&r));

    const Decoded d = decode_with_convbin(dir_.path, rover_.received(), "2026/01/04 10:00:00");
    ASSERT_EQ(d.status, 0);
    const std::vector<WorkerEpoch> worker = WorkerEpochs();
    ASSERT_GE(d.epochs.size(), 20u);

    size_t codes = 0, phases = 0;
    double worstCode = 0.0, worstPhase = 0.0;
    for (const DecodedEpoch& e : d.epochs) {
        const auto w = std::find_if(worker.begin(), worker.end(),
                                    [&](const WorkerEpoch& x) { return std::fabs(x.gps - e.gps) < 1e-3; });
        ASSERT_NE(w, worker.end()) << "decoded epoch " << e.time << " was not handed out by the worker";
        for (const auto& [sat, values] : w->obs) {
            // Codes come first; a range MSM cannot carry is not sent.
            if (values.empty() || values.begin()->first[0] != 'C' || values.begin()->second >= kMsmRangeLimit) continue;
            const auto dec = e.obs.find(sat);
            ASSERT_NE(dec, e.obs.end()) << e.time << " " << sat << " lost";
            for (const auto& [type, value] : values) {
                const auto v = dec->second.find(type);
                if (type[0] == 'L' && sat[0] == 'R') continue;
                ASSERT_NE(v, dec->second.end()) << e.time << " " << sat << " " << type << " lost";
                if (type[0] == 'C') {
                    EXPECT_NEAR(v->second, value, kCodeStep + 0.001) << e.time << " " << sat << " " << type;
                    worstCode = std::max(worstCode, std::fabs(v->second - value));
                    ++codes;
                } else {
                    // In cycles: no wavelength is shorter than 0.19 m.
                    EXPECT_NEAR(v->second, value, kPhaseStep / 0.19 + 0.001) << e.time << " " << sat << " " << type;
                    worstPhase = std::max(worstPhase, std::fabs(v->second - value));
                    ++phases;
                }
            }
        }
        // Nothing in the output that the worker did not compute.
        for (const auto& [sat, values] : e.obs) {
            const auto ws = w->obs.find(sat);
            ASSERT_NE(ws, w->obs.end()) << e.time << " " << sat << " not the worker's";
            for (const auto& [type, value] : values) {
                if (type[0] == 'C' || type[0] == 'L') {
                    EXPECT_TRUE(ws->second.count(type)) << e.time << " " << sat << " " << type << " not the worker's";
                }
            }
        }
    }
    EXPECT_GT(codes, 20u * 30u);
    EXPECT_GT(phases, 20u * 20u);
    std::printf("compared %zu codes (worst %.4f m) and %zu phases (worst %.4f cycles) of %zu epochs\n", codes,
                worstCode, phases, worstPhase, d.epochs.size());
}

// The first stream's epochs carry one reference station identifier in 1006
// and every MSM message; once the first stream has stopped and the second
// has taken over, another one; the worker chose both.
TEST_F(ServiceTakeover, SecondStreamIsANewReferenceStation) {
    TwoStreams r;
    ASSERT_TRUE(Run(&r));
    ASSERT_TRUE(r.secondConnected) << r.err.substr(0, 4000);
    ASSERT_GT(rover_.received().size(), r.afterStop) << "no output from the second stream";

    // Identifiers in the order they appear in 1006 and MSM frames.
    std::vector<int> ids;
    size_t stations = 0, msm = 0;
    for (const FrameId& f : frame_ids(rover_.received())) {
        if (f.type != 1006 && !is_msm4(f.type)) continue;
        (f.type == 1006 ? stations : msm)++;
        if (ids.empty() || ids.back() != f.station) ids.push_back(f.station);
    }
    ASSERT_GT(stations, 0u);
    ASSERT_GT(msm, 0u);
    ASSERT_EQ(ids.size(), 2u) << "identifiers: " << ::testing::PrintToString(ids) << r.err;
    EXPECT_NE(ids[0], 0);
    EXPECT_NE(ids[1], 0);

    // The worker set them: the first for the first stream's epochs, the
    // second once the second stream's states were the newer ones (its first
    // complete epoch comes 5 s after it started; the bound leaves room for a
    // loaded machine), and from then on.
    const std::vector<WorkerEpoch> worker = WorkerEpochs();
    ASSERT_FALSE(worker.empty());
    const double week = 2400 * 604800.0;
    double takeover = -1.0;
    for (const WorkerEpoch& w : worker) {
        const double sow = w.gps - week;
        if (takeover < 0.0 && w.stationId != ids[0]) takeover = sow;
        EXPECT_EQ(w.stationId, takeover < 0.0 ? ids[0] : ids[1]) << sow;
    }
    EXPECT_GE(takeover, kStart + 60.0);
    EXPECT_LE(takeover, kStart + 80.0);
}

}  // namespace
}  // namespace mirvo
