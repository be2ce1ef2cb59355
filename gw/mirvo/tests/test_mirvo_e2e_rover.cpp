// The whole service in process with a faulty rover: positions off the globe
// never place the virtual reference station, and a rover clock that steps
// back never makes the output's epochs go back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "gnss_base/geodesy.h"
#include "service_e2e.h"

namespace mirvo {
namespace {

// ZDA and a GGA at 91 N 181 E of one UTC second.
std::string off_globe_lines(int64_t utc) {
    const time_t sec = static_cast<time_t>(utc);
    std::tm tm{};
    gmtime_r(&sec, &tm);
    char gga[96];
    std::snprintf(gga, sizeof gga, "$GPGGA,%02d%02d%02d.00,9100.0000,N,18100.0000,E,1,08,1.0,500.000,M,0.0,M,,",
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return zda_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) + "\r\n" +
           with_checksum(gga) + "\r\n";
}

// Unsigned bits [at, at + n) of a frame's payload (n <= 38).
uint64_t bits(const uint8_t* payload, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++at) v = (v << 1) | ((payload[at / 8] >> (7 - at % 8)) & 1u);
    return v;
}

int64_t signed_bits(const uint8_t* payload, size_t at, int n) {
    const uint64_t v = bits(payload, at, n);
    return (v >> (n - 1)) & 1u ? static_cast<int64_t>(v) - (int64_t{1} << n) : static_cast<int64_t>(v);
}

// What the output says: the station positions of its 1006 messages (ECEF,
// m) and the epoch times (ms of the GPS week) of its GPS MSM messages.
struct OutputFacts {
    std::vector<std::vector<double>> stations;
    std::vector<uint64_t> gpsEpochs;
};

OutputFacts facts_of(const std::string& bytes) {
    OutputFacts f;
    for (const FrameId& id : frame_ids(bytes)) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + id.payload;
        if (id.type == 1006 && id.length >= 21) {
            f.stations.push_back(
                {signed_bits(p, 34, 38) * 1e-4, signed_bits(p, 74, 38) * 1e-4, signed_bits(p, 114, 38) * 1e-4});
        } else if (id.type >= 1071 && id.type <= 1077 && id.length >= 7) {
            f.gpsEpochs.push_back(bits(p, 24, 30));
        }
    }
    return f;
}

// The rover's first 3 s report a position off the globe (91 N 181 E) with
// its true time; from then on its true position, 48.1 N 11.5 E at 500 m;
// from 25 s on its clock runs 3 s behind. The off-globe lines are refused
// with a line each and never place the reference station: every 1006 of the
// output stands 100 m north of the true position. The epochs never go back:
// those not after the last one sent are skipped with a line, and the output
// goes on once the rover's time has passed it.
TEST_F(ServiceEndToEnd, GlitchingRoverGetsEpochsForItsTruePositionInOrder) {
    SimRover rover;
    SyntheticStream stream(1, kStart, 600.0);
    ASSERT_TRUE(stream.ok());
    const int64_t t0 = clock_.UtcSec();
    const int64_t stepBack = t0 + 25;
    rover.script = [t0, stepBack](int64_t utc, const RoverPosition& pos) {
        if (utc < t0 + 3) return off_globe_lines(utc);
        return SimRover::Lines(utc >= stepBack ? utc - 3 : utc, pos);
    };
    const Run r = RunPhases(rover, {{stream.stream.get(), 0, 40}});
    ASSERT_TRUE(ended_) << "the service did not stop\n" << r.err.substr(0, 4000);
    ASSERT_TRUE(r.roverConnected) << r.err.substr(0, 4000);

    size_t refused = 0;
    const std::string kRefused = "WARNING: rover GGA refused, latitude out of range (91 deg 00.0000 min): $GPGGA,";
    for (size_t p = r.err.find(kRefused); p != std::string::npos; p = r.err.find(kRefused, p + 1)) ++refused;
    EXPECT_EQ(refused, 3u) << r.err.substr(0, 4000);

    const OutputFacts out = facts_of(rover.received());
    ASSERT_FALSE(out.stations.empty()) << "no epochs\n" << r.err.substr(0, 4000);
    const RoverPosition truth;
    const double deg = M_PI / 180.0;
    const double ref[3] = {truth.lat * deg + 100.0 / 6370000.0, truth.lon * deg, truth.hgt};
    double want[3];
    StaEll2Xyz(ref, want);
    for (const std::vector<double>& s : out.stations)
        EXPECT_LT(std::hypot(s[0] - want[0], s[1] - want[1], s[2] - want[2]), 0.01)
            << "station at " << s[0] << " " << s[1] << " " << s[2];

    // Epochs before and after the step, in order, with the ones the step
    // repeated left out.
    ASSERT_FALSE(out.gpsEpochs.empty());
    std::vector<uint64_t> epochs{out.gpsEpochs.front()};
    for (uint64_t t : out.gpsEpochs) {
        ASSERT_GE(t, epochs.back()) << "epoch " << t << " ms after " << epochs.back() << " ms";
        if (t > epochs.back()) epochs.push_back(t);
    }
    const uint64_t stepMs = static_cast<uint64_t>(std::fmod(kStart + (stepBack - t0), 604800.0) * 1000.0);
    EXPECT_LT(epochs.front(), stepMs);
    EXPECT_GT(epochs.back(), stepMs + 3000);
    EXPECT_NE(r.err.find("DBG: skip epoch "), std::string::npos) << r.err.substr(0, 4000);
    for (size_t k = 1; k < epochs.size(); ++k)
        EXPECT_LE(epochs[k] - epochs[k - 1], 4000u) << "gap after " << epochs[k - 1] << " ms";

    const std::vector<WorkerEpoch> worker = WorkerEpochs();
    for (size_t k = 1; k < worker.size(); ++k) EXPECT_GT(worker[k].gps, worker[k - 1].gps);
}

}  // namespace
}  // namespace mirvo
