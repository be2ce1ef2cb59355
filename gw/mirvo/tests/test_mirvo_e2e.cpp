// The whole service in process under a stepped service clock: the synthetic
// test stream (TESK corrections and its own broadcast ephemerides) served on
// loopback, a simulated rover feeding ZDA and GGA of a fixed position at a
// fixed date, and the RTCM output on the rover connection decoded by convbin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_e2e.h"
#include "ssr_filter/kx_shortcuts.h"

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
    // first epochs of a stream (its first snapshot, with the virtual station
    // set up) come before the run waits for epochs, so one of the epochs in
    // the first few seconds after them may be late.
    const double week = 2400 * 604800.0;
    std::vector<double> gaps;
    size_t start = 0;  // index of the first epoch of the stream
    for (size_t i = 1; i < d.epochs.size(); ++i) {
        const double step = d.epochs[i].gps - d.epochs[i - 1].gps;
        EXPECT_GT(step, 0.0) << "epoch twice or back: " << d.epochs[i].time;
        if (step > 10.0) start = i;
        const bool settling = d.epochs[i - 1].gps - d.epochs[start].gps < 5.0;
        if (step != 1.0 && (!settling || step > 10.0)) gaps.push_back(d.epochs[i - 1].gps - week);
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

// The stream changes its metadata issue of data 60 s after its start and
// repeats its metadata every minute; it sends grid 1 and its gridded values.
class ServiceIodChange : public ServiceEndToEnd {
protected:
    static constexpr double kChange = 60.0, kNextMetadata = 120.0;  // s after the start
    struct Result {
        bool ran = false;
        double first = -1.0;                 // first epoch, s after the stream's start
        double gapFrom = 0.0, gapTo = -1.0;  // the longest run of missing epochs after the first 5 s
        int atChange = -1;                   // epochs missing from 2 s before the change to 10 s after
        int runAtChange = -1;                // the longest run of them
        int from10To85 = 0;                  // epochs from 10 s to 85 s after the start
        double newStation = -1.0;            // first epoch of the second reference station (the new control)
        double last = -1.0;                  // last epoch
        std::string err;
        double missing() const { return gapTo - gapFrom + 1.0; }
    };
    // The stream served for `until` s. The epochs of the first seconds, while
    // the virtual station is set up, may come late under the stepped clock
    // (as in the test above).
    Result RunAcrossTheChange(bool meta, int until) {
        Result r;
        withMeta_ = meta;
        SimRover rover;
        SyntheticStream s(SyntheticStream::Config(1, kStart, 2.0 * kChange), true);
        if (!s.ok()) return r;
        const Run run = RunPhases(rover, {{s.stream.get(), 0, until}});
        r.err = run.err;
        r.ran = run.roverConnected && ended_;
        std::set<double> t;
        int station = -1;
        for (const WorkerEpoch& w : WorkerEpochs()) {
            const double at = w.gps - (2400 * 604800.0 + kStart);
            t.insert(at);
            if (station < 0) station = w.stationId;
            if (w.stationId != station && r.newStation < 0) r.newStation = at;
        }
        if (t.empty()) return r;
        r.first = *t.begin();
        r.last = *t.rbegin();
        for (auto it = std::next(t.begin()); it != t.end(); ++it)
            if (*std::prev(it) >= r.first + 5.0 && *it - *std::prev(it) - 1.0 > r.missing()) {
                r.gapFrom = *std::prev(it) + 1.0;
                r.gapTo = *it - 1.0;
            }
        r.atChange = r.runAtChange = 0;
        for (double k = kChange - 2.0, run = 0; k <= kChange + 10.0; k += 1.0) {
            run = t.count(k) ? 0 : run + 1;
            r.atChange += t.count(k) ? 0 : 1;
            r.runAtChange = std::max(r.runAtChange, static_cast<int>(run));
        }
        for (double k = 10.0; k <= 85.0; k += 1.0) r.from10To85 += t.count(k) ? 1 : 0;
        std::printf(
            "metadata IOD change %s \"-meta\": first epoch %.0f s after the stream's start, first epoch of the new "
            "control %.0f s, %d epochs missing at the change (%d in a row), longest gap %.0f missing epochs "
            "(%.0f..%.0f s), last "
            "epoch %.0f s\n",
            meta ? "with" : "without", r.first, r.newStation, r.atChange, r.runAtChange, r.missing(), r.gapFrom,
            r.gapTo, r.last);
        return r;
    }
};

// With the metadata store the new decoder of the new issue takes its
// metadata from the files the old decoder wrote moments before and decodes
// the message that brought the change: at most one output epoch is lost.
// The first epoch comes within one low-rate interval (5 s, and the epoch's
// time tag one second ahead) of the stream's first, complete, epoch: its
// gridded values are taken at once.
TEST_F(ServiceIodChange, WithTheStoreAtMostOneEpochIsLost) {
    const Result r = RunAcrossTheChange(true, 90);
    ASSERT_TRUE(r.ran) << r.err.substr(0, 4000);
    EXPECT_EQ(rc_, 0);
    ASSERT_GE(r.first, 0.0) << r.err.substr(0, 4000);
    EXPECT_LE(r.first, 5.0 + 1.0);
    // The output goes on across the change, and the new decoder's control
    // (a new reference station) takes over within one low-rate interval.
    // Under the stepped clock on a loaded machine single epochs may come late
    // (the worker's snapshot of a new control is slow under a sanitizer):
    // no run of more than one, and few.
    EXPECT_LE(r.runAtChange, 1);
    EXPECT_LE(r.atChange, 3);
    EXPECT_GE(r.newStation, kChange);
    EXPECT_LE(r.newStation, kChange + 5.0);
    EXPECT_GE(r.from10To85, 76 - 4);
    EXPECT_GE(r.last, 85.0);
    EXPECT_NE(r.err.find("WARNING: LR message, changed IOD 1 !"), std::string::npos);
    EXPECT_EQ(r.err.find("WARNING: missing meta data"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("WARNING: store"), std::string::npos) << "every metadata item reached the store";
}

// Without it the new decoder has the metadata of the new issue only from the
// stream's next metadata on: the output resumes within one low-rate interval
// of it (the new control's input counts as continuous from its second
// low-rate message; the time tag one second ahead).
TEST_F(ServiceIodChange, WithoutTheStoreTheGapEndsWithTheNextMetadata) {
    const Result r = RunAcrossTheChange(false, 135);
    ASSERT_TRUE(r.ran) << r.err.substr(0, 4000);
    ASSERT_GE(r.first, 0.0) << r.err.substr(0, 4000);
    EXPECT_LE(r.gapFrom, kChange + 1.0);
    EXPECT_GE(r.gapTo, kChange + 1.0);
    EXPECT_LE(r.gapTo + 1.0, kNextMetadata + 5.0 + 1.0);
    EXPECT_GE(r.last, 130.0);
}

// The served bytes by epoch: each epoch's frames from its station position
// (1006) on, by the GPS epoch time (ms of week) of its GPS MSM4 and the
// station; frames before the first 1006 are left out.
std::map<std::pair<uint32_t, int>, std::string> served_epochs(const std::string& bytes) {
    std::map<std::pair<uint32_t, int>, std::string> out;
    std::string epoch;
    uint32_t tow = 0;
    int station = -1;
    auto flush = [&] {
        if (station >= 0) out[{tow, station}] = epoch;
        epoch.clear();
    };
    for (const FrameId& f : frame_ids(bytes)) {
        if (f.type == 1006) {
            flush();
            station = f.station;
        }
        if (station < 0) continue;
        if (f.type == 1074) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + f.payload);
            tow = 0;
            for (int i = 24; i < 54; ++i) tow = tow << 1 | (p[i / 8] >> (7 - i % 8) & 1);
        }
        epoch.append(bytes, f.payload - 3, f.length + 6);
    }
    flush();
    return out;
}

// With the epoch's shortcuts switched off (KX_NO_SHORTCUTS, which the service
// reads at its start) it serves the same bytes: two runs across the metadata
// change, with and without them, and every epoch both served (under the
// stepped clock an epoch may come late in one) is the same byte for byte,
// the old reference station's and the new one's. The new station's state
// starts from what the worker's first snapshot of the new control found, so
// a loaded machine that delays that snapshot in one run changes all its
// epochs: the pair of runs is repeated (up to three times) until one pair
// agrees. A shortcut that differs from the general path differs in every
// pair.
TEST_F(ServiceIodChange, WithoutTheShortcutsTheSameBytesAreServed) {
    auto run = [&](bool off, std::string* err) {
        SimRover rover;
        SyntheticStream stream(SyntheticStream::Config(1, kStart, 2.0 * kChange), true);
        if (!stream.ok()) return std::map<std::pair<uint32_t, int>, std::string>{};
        if (off) setenv("KX_NO_SHORTCUTS", "1", 1);
        const Run r = RunPhases(rover, {{stream.stream.get(), 0, 75}});
        unsetenv("KX_NO_SHORTCUTS");
        *err = r.err;
        return served_epochs(rover.received());
    };
    std::vector<std::string> differing;
    std::set<int> stations;
    int common = 0;
    std::string err_on, err_off, sizes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            ASSERT_TRUE(ResetForAnotherRun()) << "the last run's service did not stop";
        }
        const auto on = run(false, &err_on);
        ASSERT_TRUE(ResetForAnotherRun()) << "the first run's service did not stop";
        const auto off = run(true, &err_off);
        KXShortcutsSet(1);
        differing.clear();
        stations.clear();
        common = 0;
        for (const auto& [key, bytes] : on) {
            const auto it = off.find(key);
            if (it == off.end()) continue;
            ++common;
            stations.insert(key.second);
            if (bytes != it->second)
                differing.push_back("epoch " + std::to_string(key.first / 1000.0) + " of station " +
                                    std::to_string(key.second));
        }
        sizes = std::to_string(on.size()) + " and " + std::to_string(off.size()) + " epochs served";
        if (differing.empty() && common >= 60) break;
        std::printf("attempt %d: %zu of %d common epochs differ (%s)\n", attempt + 1, differing.size(), common,
                    sizes.c_str());
    }
    EXPECT_EQ(err_on.find("KX_NO_SHORTCUTS"), std::string::npos);
    EXPECT_NE(err_off.find("DBG: KX_NO_SHORTCUTS: every epoch is built from its sources"), std::string::npos);
    EXPECT_TRUE(differing.empty()) << testing::PrintToString(differing);
    // From the first epoch (6 s) to the end: about 70 epochs each.
    EXPECT_GE(common, 60) << sizes << "\n" << err_off.substr(0, 4000);
    EXPECT_EQ(stations.size(), 2u) << "epochs of both stations compared";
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
