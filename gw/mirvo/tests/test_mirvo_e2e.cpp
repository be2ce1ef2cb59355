// The whole service in process under a stepped service clock: the synthetic
// test stream (TESK corrections and its own broadcast ephemerides) served on
// loopback, a simulated rover feeding ZDA and GGA of a fixed position at a
// fixed date, and the RTCM output on the rover connection decoded by convbin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "service_e2e.h"

namespace mirvo {
namespace {

// The service connects to the rover and to the stream once it knows the
// rover's time and position, takes the stream in, answers on the rover
// connection, and stops in order. The output, decoded by convbin, holds one
// epoch per second with every system of the stream, GLONASS with phases, a
// code of its own per signal (each signal has its own code bias and
// ionosphere) and the virtual station's position (1006). When the stream
// stops, the output goes on while the states are within the selection's age
// window (75 s for a lone stream) and then stops; a second stream on the
// same address then takes over.
TEST_F(ServiceEndToEnd, SyntheticStreamSimulatedRoverConvbin) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    SimRover rover;
    TwoStreams spec;
    spec.firstEnd = 60;
    spec.secondStart = 180;  // the window closes 75 s after the last input
    spec.end = 210;
    SyntheticStream first(1, kStart, 600.0), second(1, kStart + spec.secondStart, 600.0);
    ASSERT_TRUE(first.ok() && second.ok());
    const TwoStreams r = RunTwoStreams(rover, first, second, false, spec);
    const std::string& err = r.err;

    ASSERT_TRUE(ended_) << "the service did not stop\n" << err.substr(0, 4000);
    EXPECT_EQ(rc_, 0) << err.substr(0, 4000);
    ASSERT_TRUE(r.roverConnected) << err.substr(0, 4000);
    EXPECT_TRUE(r.firstConnected) << err.substr(0, 4000);
    EXPECT_TRUE(r.secondConnected) << err.substr(0, 4000);
    EXPECT_GT(r.streamed, 0u);

    ASSERT_GT(r.firstOutput, 0u) << "the observation worker produced no epochs";
    ASSERT_GT(rover.received().size(), r.afterStop) << "no output from the second stream";

    // MSM4 carries no GLONASS frequency channel: convbin takes the channels
    // from the stream's broadcast sets (1020), which go first.
    std::vector<uint8_t> sets;
    first.syn->EphemerisFrames(kStart, &sets);
    const Decoded d =
        decode_with_convbin(dir_.path, std::string(sets.begin(), sets.end()) + rover.received(), "2026/01/04 10:00:00");
    ASSERT_EQ(d.status, 0);
    EXPECT_NE(d.header.find("APPROX POSITION XYZ"), std::string::npos) << d.header;
    ASSERT_GE(d.epochs.size(), 40u);

    // One epoch per second but for the one gap where the output stopped. The
    // first epoch of a stream (its first snapshot, with the virtual station
    // set up) comes before the run waits for epochs, so the one after it may
    // be late.
    const double week = 2400 * 604800.0;
    std::vector<double> gaps;
    size_t start = 0;  // index of the first epoch of the stream
    for (size_t i = 1; i < d.epochs.size(); ++i) {
        const double step = d.epochs[i].gps - d.epochs[i - 1].gps;
        EXPECT_GT(step, 0.0) << "epoch twice or back: " << d.epochs[i].time;
        if (step > 10.0) start = i;
        if (step != 1.0 && (i - 1 != start || step > 10.0)) gaps.push_back(d.epochs[i - 1].gps - week);
    }
    ASSERT_EQ(gaps.size(), 1u) << "epochs missing after " << ::testing::PrintToString(gaps);
    // The output stopped within the age window after the stream's last epoch
    // (the window counts from the last low-rate input, every 5 s), not before.
    const double lastStreamEpoch = kStart + spec.firstEnd;
    EXPECT_LE(gaps[0], lastStreamEpoch + 75.0 + 1.0);
    EXPECT_GE(gaps[0], lastStreamEpoch + 75.0 - 6.0);

    size_t multi = 0;
    for (const DecodedEpoch& e : d.epochs) {
        for (char s : {'G', 'R', 'E', 'C'}) EXPECT_TRUE(e.systems().count(s)) << e.time << " lacks " << s;
        for (const auto& [sat, obs] : e.obs) {
            std::vector<double> codes;
            for (const auto& [type, value] : obs) {
                if (type[0] != 'C') continue;
                codes.push_back(value);
                // A signal with a code has its phase (GLONASS too).
                EXPECT_TRUE(obs.count("L" + type.substr(1))) << e.time << " " << sat << " " << type;
            }
            if (codes.size() < 2) continue;
            ++multi;
            const auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
            EXPECT_GT(*hi - *lo, 0.05) << e.time << " " << sat << ": one pseudorange for all signals";
        }
    }
    EXPECT_GT(multi, 0u);
}

// The harness reads the rover connection without waiting (what an epoch
// brought in the last moment decides whether the run waits for the next
// one): bytes that have arrived are read, whichever of the two calls.
TEST(SimRoverHarness, CollectWithoutWaitingReadsWhatHasArrived) {
    SimRover rover;
    ASSERT_TRUE(rover.listening());
    const nettest::Socket service = nettest::Socket::Connect(rover.port());
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(rover.Accept(2000));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ASSERT_TRUE(service.SendAll("epoch-1"));
    while (rover.Collect(0).size() < 7 && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(rover.received(), "epoch-1");
    ASSERT_TRUE(service.SendAll("epoch-2"));
    while (rover.CollectNow().size() < 14 && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(rover.received(), "epoch-1epoch-2");
}

}  // namespace
}  // namespace mirvo
