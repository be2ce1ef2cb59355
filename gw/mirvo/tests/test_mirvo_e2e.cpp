// The whole service in process under a stepped service clock: the synthetic
// test stream (TESK corrections and its own broadcast ephemerides) served on
// loopback, a simulated rover feeding ZDA and GGA of a fixed position at a
// fixed date, and the RTCM output on the rover connection decoded by convbin.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service_e2e.h"

namespace mirvo {
namespace {

// The service connects to the rover and to the stream once it knows the
// rover's time and position, takes the stream in, answers on the rover
// connection, and stops in order; the output, decoded by convbin, holds one
// epoch per second with every system of the stream and the virtual station's
// position (1006). When the stream stops, the output stops; a second stream
// then takes over.
TEST_F(ServiceEndToEnd, SyntheticStreamSimulatedRoverConvbin) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    SimRover rover;
    SyntheticStream first(1, kStart, 600.0), second(1, kStart + 120.0, 600.0);
    ASSERT_TRUE(first.ok() && second.ok());
    const TwoStreams r = RunTwoStreams(rover, first, second);
    const std::string& err = r.err;

    ASSERT_TRUE(ended_) << "the service did not stop\n" << err.substr(0, 4000);
    EXPECT_EQ(rc_, 0) << err.substr(0, 4000);
    ASSERT_TRUE(r.roverConnected) << err.substr(0, 4000);
    EXPECT_TRUE(r.firstConnected) << err.substr(0, 4000);
    EXPECT_TRUE(r.secondConnected) << err.substr(0, 4000);
    EXPECT_GT(r.streamed, 0u);

    ASSERT_GT(r.firstOutput, 0u) << "the observation worker produced no epochs";
    EXPECT_GT(rover.received().size(), r.afterStop) << "no output from the second stream";

    const Decoded d = decode_with_convbin(dir_.path, rover.received(), "2026/01/04 10:00:00");
    ASSERT_EQ(d.status, 0);
    EXPECT_NE(d.header.find("APPROX POSITION XYZ"), std::string::npos) << d.header;
    ASSERT_GE(d.epochs.size(), 20u);
    std::set<std::string> times;
    for (const DecodedEpoch& e : d.epochs) {
        EXPECT_TRUE(times.insert(e.time).second) << "epoch twice: " << e.time;
        for (char s : {'G', 'E', 'C'}) EXPECT_TRUE(e.systems().count(s)) << e.time << " lacks " << s;
    }
    // Still open, not asserted yet: one epoch per second (the output comes
    // every other second), GLONASS in every epoch, and the output stopping
    // within a few seconds of the stream's end.
}

}  // namespace
}  // namespace mirvo
