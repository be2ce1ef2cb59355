// Output epochs of the observation worker on real snapshots: the synthetic
// test stream taken in by the program's TESK decoder, and the worker's
// ThreadFuncDoConv called epoch by epoch for a rover inside the network.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/gnss_stec.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "stream_worker.h"
#include "vrs_epoch_fixture.h"

namespace mirvo {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One epoch with the worker's standard error.
struct Epoch {
    int rc = 0;
    std::shared_ptr<RtcmEpoch> out;
    std::string err;
};

Epoch conv(StreamWorker& sw, double sow) {
    Epoch e;
    testing::internal::CaptureStderr();
    e.rc = sw.Conv(sow, e.out);
    e.err = testing::internal::GetCapturedStderr();
    return e;
}

double complete_epoch(StreamWorker& sw) {
    GpsTime s;
    if (!sw.worker().ChosenSsrGenCtl()) return -1.0;
    sw.worker().ChosenSsrGenCtl()->GetCompleteEpochTime(&s);
    return s.sec;
}

class KxmvoEpochs : public testing::Test {
protected:
    LeapTableKeeper keep_;
    teststream::SyntheticConfig cfg_;
};

// The first epoch with a control switches to it, takes a snapshot afresh and
// labels the station with a new identifier; an epoch 5 s before the
// snapshot's states is still served, one 6 s before is not (minimum SSR age
// 5 s), and an epoch after them is predicted from them.
TEST_F(KxmvoEpochs, FirstSnapshotAndAgeWindow) {
    StreamWorker sw(cfg_, [](MirvoOpts& o) { o.quiet = 0; });
    ASSERT_TRUE(sw.ok());
    const double t = cfg_.start + 10.0;
    ASSERT_EQ(sw.FeedTo(t), 0);
    const Epoch first = conv(sw, t);
    ASSERT_EQ(first.rc, 0) << first.err;
    ASSERT_TRUE(first.out);
    const int id = sw.worker().ChosenSsrGenCtl()->GetId();
    EXPECT_TRUE(contains(first.err, "INFO: switched to SsrGenCtl Id=" + std::to_string(id) + "\n")) << first.err;
    EXPECT_TRUE(contains(first.err, "DBG: KXMVOGen2UseSt(reset)")) << first.err;
    const double s = complete_epoch(sw);
    EXPECT_EQ(s, t);
    EXPECT_EQ(sw.worker().Internal()->snapshot.sec, s);
    const int32_t seq = sw.worker().SequenceNumber();
    EXPECT_GE(seq, 1);
    // The stream sends no gridded ionosphere: a station of type 2.
    EXPECT_EQ(first.out->stationId, 1000 + seq % 100);
    EXPECT_GT(first.out->SatCount(), 0u);

    // clang-format off
    const struct { double dt; int rc; } rows[] = {
        {-5.0, 0}, {-6.0, -20}, {-5.5, -20}, {-4.0, 0}, {3.0, 0},
    };
    // clang-format on
    for (const auto& r : rows) {
        const Epoch e = conv(sw, s + r.dt);
        EXPECT_EQ(e.rc, r.rc) << r.dt << "\n" << e.err;
        EXPECT_EQ(e.out != nullptr, r.rc == 0) << r.dt;
        // The same states: no second snapshot, the same station.
        EXPECT_FALSE(contains(e.err, "Gen2UseSt")) << r.dt << "\n" << e.err;
        if (e.out) {
            EXPECT_EQ(e.out->stationId, first.out->stationId) << r.dt;
        }
    }
    EXPECT_EQ(sw.worker().SequenceNumber(), seq);
}

// A rover that saw the given GPS satellites (slots) over the last minute,
// registered as the ionosphere-aiding observation control.
std::shared_ptr<MirvoObsCtl> aiding_rover(StreamWorker& sw, double until, int sats) {
    auto ctl = std::make_shared<MirvoObsCtl>(0, 2, nullptr, nullptr, "IONO");
    if (ctl->NewStecRover(60) != 0) return nullptr;
    GnssObsSTECRover* rover = ctl->GetStecRover();
    for (double t = until - 59.0; t <= until; t += 1.0) {
        VrsEpoch v(sw.week(), t);
        for (int slot = 0; slot < sats; ++slot) v.AddSat(GNSS_SYS_GPS, slot);
        if (GnssObsUpdateSTECRover(&v.it, &rover) != 0) return nullptr;
    }
    sw.runtime().AddObsCtl(ctl);
    return ctl;
}

// Ionosphere aiding on the worker's epochs ("-IA" 1): with 32 satellites,
// 16 of them served (above the horizon), of which the rover aids 2 (it saw
// four slots, two of them up) it fails, and is not tried again until the
// next complete epoch of states; with 6 satellites, 3 served, of which none
// is aided it is no failure and runs every epoch.
TEST_F(KxmvoEpochs, IonoAidingFailureWaitsForNewStates) {
    // clang-format off
    const struct { int sats, seen; const char* line; bool failed; } rows[] = {
        {32, 4, "WARNING: IonoAiding FAIL rc=0  2/16 age ", true},
        {6,  0, "DBG: IonoAiding 0/3 age ",                 false},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        teststream::SyntheticConfig cfg = cfg_;
        cfg.gps = r.sats;
        cfg.glo = cfg.gal = cfg.bds = 0;
        StreamWorker sw(cfg, [](MirvoOpts& o) {
            o.quiet = 0;
            o.ionoAiding = 1;
        });
        ASSERT_TRUE(sw.ok());
        const double t = cfg.start + 10.0;
        ASSERT_EQ(sw.FeedTo(t), 0);
        ASSERT_TRUE(aiding_rover(sw, t + 2.0, r.seen));

        const Epoch first = conv(sw, t);
        ASSERT_EQ(first.rc, 0) << first.err;
        EXPECT_TRUE(contains(first.err, r.line)) << first.err;
        // The same states: aiding again only when the last one did not fail.
        const Epoch same = conv(sw, t + 1.0);
        ASSERT_EQ(same.rc, 0) << same.err;
        EXPECT_EQ(contains(same.err, "IonoAiding"), !r.failed) << same.err;
        // New states: aiding again.
        ASSERT_EQ(sw.FeedTo(t + 1.0), 0);
        const Epoch next = conv(sw, t + 2.0);
        EXPECT_TRUE(contains(next.err, r.line)) << next.err;
        // A failed aiding does not fail the epoch.
        EXPECT_TRUE(first.out && same.out && next.out);
    }
}

}  // namespace
}  // namespace mirvo
