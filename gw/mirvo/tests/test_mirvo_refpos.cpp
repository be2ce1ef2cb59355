// The virtual reference position: where it is placed, when it moves, the
// sequence number of each placement, the millimetre grid, and the speed
// samples the rover's movement gives.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "gnss_base/geodesy.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

constexpr double kR = 6370000.0;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kLat0 = 48.0;  // degrees
constexpr double kLon0 = 11.0;
constexpr int32_t kWeek = 2300;

class RefWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    int ThreadFuncDoConv(GpsTime, std::shared_ptr<RtcmEpoch>&) override { return 0; }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
    bool Placed() const { return refPosSet_; }
    double RefLat() const { return refLat_; }
    double RefLon() const { return refLon_; }
    double RefHgt() const { return refHgt_; }
    GpsTime RefTime() const { return refTime_; }
    int32_t SeqNo() const { return refSeqNo_; }
    double Speed() const { return roverSpeed_; }
    // Rover north of the start by `north` m at second `sec` of the week.
    void Rover(double sec, double north, double hgt = 500.0) {
        UpdateVirtualRefPos({kWeek, sec}, true, kLat0 + north / kR * kDegPerRad, kLon0, hgt);
    }
};

// The reference expected for a rover `north` m north of the start.
void expected_ref(double north, double rdist, double out[3]) {
    out[0] = (kLat0 / kDegPerRad + north / kR) + rdist / kR;
    out[1] = kLon0 / kDegPerRad;
    out[2] = 500.0;
    RoundPositionToGrid(out, 0.001);
}

struct RefPosTest : WorkerFixture<RefWorker> {
    // The reference is where expected_ref puts it, and the runtime publishes it.
    void ExpectRefAt(double north, double rdist, double placedAt) {
        double want[3];
        expected_ref(north, rdist, want);
        ASSERT_TRUE(w->Placed());
        EXPECT_DOUBLE_EQ(w->RefLat(), want[0]);
        EXPECT_DOUBLE_EQ(w->RefLon(), want[1]);
        EXPECT_DOUBLE_EQ(w->RefHgt(), want[2]);
        EXPECT_EQ(w->RefTime().sec, placedAt);
        GpsTime t;
        RoverPosRecord pos;
        ASSERT_EQ(rt->GetRoverPosition(&t, &pos), 0);
        EXPECT_EQ(t.sec, placedAt);
        EXPECT_DOUBLE_EQ(pos.lat, want[0]);
    }
};

TEST(RoundPositionToGrid, EveryCartesianCoordinateIsAWholeMillimetre) {
    const double positions[][3] = {
        {48.123456789, 11.987654321, 512.3456}, {-33.9, 151.2, 58.0}, {89.9999, -179.9, 0.0}, {0.0, 0.0, -20.0}};
    for (const auto& p : positions) {
        double pos[3] = {p[0] / kDegPerRad, p[1] / kDegPerRad, p[2]};
        RoundPositionToGrid(pos, 0.001);
        double xyz[3];
        StaEll2Xyz(pos, xyz);
        for (double c : xyz) EXPECT_NEAR(c * 1000.0, std::round(c * 1000.0), 1e-3) << p[0];
        EXPECT_NEAR(pos[0], p[0] / kDegPerRad, 1e-9);
        EXPECT_NEAR(pos[2], p[2], 0.002);
    }
}

TEST_F(RefPosTest, DefaultsPlaceOnce100mNorthOfTheFirstPosition) {
    opts.debugMask = 1;
    RefWorker& worker = Make();
    testing::internal::CaptureStderr();
    worker.UpdateVirtualRefPos({kWeek, 10.0}, false, 0.0, 0.0, 0.0);  // no position: nothing placed
    EXPECT_FALSE(worker.Placed());
    worker.Rover(20.0, 0.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("INFO: updated virtual ref position at 2300,20.000, by "), std::string::npos) << err;
    ExpectRefAt(0.0, 100.0, 20.0);
    const int32_t seq = worker.SeqNo();
    EXPECT_GT(seq, 0);
    // "-rupd" -1: stays for good, however far the rover goes.
    testing::internal::CaptureStderr();
    worker.Rover(3600.0, 50000.0);
    testing::internal::GetCapturedStderr();
    ExpectRefAt(0.0, 100.0, 20.0);
    EXPECT_EQ(worker.SeqNo(), seq);
}

// "-rupd" 10 s, rover at 20 m/s north (40 m per 2 s): the reference 100 m
// north of the start is kept while it is within 200 m of the rover.
TEST_F(RefPosTest, UpdateIntervalAndDistanceBothNeeded) {
    opts.rupd = 10.0;
    RefWorker& worker = Make();
    worker.Rover(0.0, 0.0);
    for (int s = 2; s <= 14; s += 2) {
        worker.Rover(s, 20.0 * s);
        ExpectRefAt(0.0, 100.0, 0.0);
    }
    worker.Rover(16.0, 320.0);  // ds 220 m, 16 s after the placement
    ExpectRefAt(320.0, 100.0, 16.0);
    // Far away, but only 5 s after the placement: kept; at 10 s: placed.
    worker.Rover(21.0, 5000.0);
    ExpectRefAt(320.0, 100.0, 16.0);
    worker.Rover(26.0, 5000.0);
    ExpectRefAt(5000.0, 100.0, 26.0);
}

TEST_F(RefPosTest, MovingReferenceDistanceAndSequenceNumbers) {
    struct Case {
        const char* name;
        uint8_t source;     // a correction source is configured
        double vrs;         // "-VRS"
        double rdist;       // "-rdist"
        double step;        // rover movement per call, m
        int placements[4];  // placed at calls 1..4 (1) or kept (0)
        bool newSeqNo;      // each placement draws a sequence number
    };
    const Case cases[] = {
        {"VRS 50, ref 100 m north: placed every time", 1, 50.0, 100.0, 10.0, {1, 1, 1, 1}, true},
        {"VRS 50, ref on the rover: placed at 60 m", 1, 50.0, 0.0, 20.0, {1, 0, 0, 1}, true},
        {"VRS 50 without a source: 200 m", 0, 50.0, 0.0, 60.0, {1, 0, 0, 0}, true},
        {"no VRS: 200 m, same sequence number", 1, -1.0, 0.0, 110.0, {1, 0, 1, 0}, false},
    };
    for (const Case& c : cases) {
        opts.teskInput = c.source;
        opts.movingVrsDist = c.vrs;
        opts.rdist = c.rdist;
        opts.rupd = 0.0;
        RefWorker& worker = Make();
        int32_t seq = 0;
        double placedNorth = 0.0;
        for (int i = 0; i < 4; ++i) {
            const double north = c.step * i;
            worker.Rover(100.0 + i, north);
            if (c.placements[i]) placedNorth = north;
            ExpectRefAt(placedNorth, c.rdist, 100.0 + (placedNorth / c.step));
            if (i > 0 && c.placements[i]) {
                if (c.newSeqNo)
                    EXPECT_NE(worker.SeqNo(), seq) << c.name << " call " << i;
                else
                    EXPECT_EQ(worker.SeqNo(), seq) << c.name << " call " << i;
            }
            seq = worker.SeqNo();
        }
    }
}

TEST_F(RefPosTest, FixedPositionIsRoundedAndNeverMoves) {
    opts.rfixSet = 1;
    opts.rfixPos[0] = 47.123456789;
    opts.rfixPos[1] = 8.987654321;
    opts.rfixPos[2] = 432.1234;
    opts.rupd = 0.0;
    RefWorker& worker = Make();
    double want[3] = {opts.rfixPos[0] / kDegPerRad, opts.rfixPos[1] / kDegPerRad, opts.rfixPos[2]};
    RoundPositionToGrid(want, 0.001);
    worker.UpdateVirtualRefPos({kWeek, 5.0}, false, 0.0, 0.0, 0.0);  // placed without a rover position
    ASSERT_TRUE(worker.Placed());
    for (double north : {0.0, 1000.0, 100000.0}) {
        worker.Rover(10.0 + north, north);
        EXPECT_DOUBLE_EQ(worker.RefLat(), want[0]);
        EXPECT_DOUBLE_EQ(worker.RefLon(), want[1]);
        EXPECT_DOUBLE_EQ(worker.RefHgt(), want[2]);
        EXPECT_EQ(worker.RefTime().sec, 5.0);
    }
    double xyz[3];
    StaEll2Xyz(want, xyz);
    for (double c : xyz) EXPECT_NEAR(c * 1000.0, std::round(c * 1000.0), 1e-3);
}

TEST_F(RefPosTest, SimulatedCircleGivesTenMetresPerSecondFromTheThirdSample) {
    opts.moveSpeed = 36;
    RefWorker& worker = Make();
    for (int i = 0; i < 6; ++i) {
        worker.Rover(1000.0 + i, 0.0);
        const int samples = i;  // the first call has no predecessor
        if (samples < 3)
            EXPECT_EQ(worker.Speed(), 0.0) << i;
        else
            EXPECT_NEAR(worker.Speed(), 10.0, 0.01) << i;
    }
}

TEST_F(RefPosTest, PositionsFarApartInTimeGiveNoSpeedSample) {
    RefWorker& worker = Make();
    worker.Rover(0.0, 0.0);
    worker.Rover(400.0, 4000.0);
    bool within = false;
    EXPECT_EQ(worker.CheckSpeedLimit({kWeek, 400.0}, &within, 100.0), -1);
    worker.Rover(699.0, 4000.0);
    EXPECT_EQ(worker.CheckSpeedLimit({kWeek, 699.0}, &within, 100.0), 0);
}

}  // namespace
}  // namespace mirvo
