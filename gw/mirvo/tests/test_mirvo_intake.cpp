// Ephemeris and MSM intake of an input channel: the ephemeris decoder table
// and its results, the MSM results, the resolution of MSM epochs to GPS
// time, epoch bookkeeping and completion with "-dis-GLO", the shared "IONO"
// control with one STEC rover also when channels start at once, and the
// channel's ephemeris database control.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/tlw_leapsec.h"
#include "gnss_obsctl/gnss_stec.h"
#include "gnss_obsctl/obs_ctl.h"
#include "input_standins.h"
#include "intake_frames.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo_input_internal.h"
#include "system/tlw_sys_clock.h"

using intaketest::Bytes;
using intaketest::MsmFrame;
using mirvo::GpsTime;
using mirvo::MirvoObsCtl;
using mirvo::MirvoOpts;
using mirvo::MirvoRuntime;

namespace {

// A channel whose intake state the tests read.
class IntakeChannel : public mirvo::Rtcm3InputThread {
public:
    using Rtcm3InputThread::Rtcm3InputThread;
    // Exposes the channel's intake state: the IONO control, the ephemeris database and the
    // ephemeris collection. The tests compare these across channels and against the runtime
    // registry.
    std::shared_ptr<mirvo::MirvoObsCtl> Iono() { return in_->ionoObsCtl; }
    KXEPHDB_Ctl* EphDb() { return in_->ephDb; }
    Eph_Gnss_Ctls* Eph() { return in_->ephCtls; }
    // With debug set, the tables below expect DBG lines such as "new ephem G2". The discard line
    // in NewEpochDiscardsTheIncompleteOne is also printed when debug is 0.
    void SetDebug(int32_t d) { debug_ = d; }
};

GpsTime T(int32_t week, double sec) {
    GpsTime t;
    t.week = week;
    t.sec = sec;
    return t;
}

// Wraps a frame's bytes in a message without copying them, because frame points into f, so f must
// outlive the message. Unless msgNo is given, the 12-bit RTCM3 message number is read from all of
// byte 3 and the high nibble of byte 4. For example, f[3]=0x3F and f[4]=0xB? give 0x3F0|0xB =
// 1019. Frames of four bytes or fewer get 0.
boost::shared_ptr<tlwcpplib::RcvrMsg> MsgOf(const Bytes& f, int msgNo = -1) {
    auto m = boost::make_shared<tlwcpplib::RcvrMsg>();
    m->protocol_id = 14;
    m->msg_no = msgNo >= 0 ? msgNo : (f.size() > 4 ? (f[3] << 4) | (f[4] >> 4) : 0);
    m->frame_len = static_cast<int32_t>(f.size());
    m->frame = f.data();
    return m;
}

// Week 2240 (2022-12-11 .. 17), Tuesday 01:09 GPS.
constexpr int32_t kWeek = 2240;
// 2 days (172800 s) plus 01:09 UTC (4140 s) plus the 18 s GPS-UTC offset gives 176958 s of week.
// This is the value the debug lines print as 176958.000.
constexpr double kTue0109 = 2 * 86400.0 + 4140.0 + 18.0;

struct Intake : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    TLWManualClock clock{5000000};
    TLWClockScope scope{&clock};

    // Stderr is captured so that the runtime creation and the leap-second loading stay quiet.
    // ionoAiding is set so the channels build an IONO control.
    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        mirvo::LoadLeapSecExpiry();
        testing::internal::GetCapturedStderr();
        opts.quiet = 1;
        opts.ionoAiding = 1;
    }
    // The tick source is detached before the runtime is dropped and released, the same order
    // FreshRuntime uses.
    void TearDown() override {
        testing::internal::CaptureStderr();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // Without an explicit runtime, the channel gets the fixture's runtime.
    std::unique_ptr<IntakeChannel> Make(std::shared_ptr<MirvoRuntime> r = nullptr) {
        return std::make_unique<IntakeChannel>(r ? r : rt, opts);
    }
    // The runtime's GPS time is the "now" that channels resolve MSM epochs against. Until it is
    // set the week is -1, so ephemerides are not stored (see
    // RoutedEphemerisWithoutTimeIsNotStored).
    void SetNow(GpsTime t) { rt->SetCurrentGpsTime(&t); }
    // A new runtime: an empty registry of observation controls.
    void FreshRuntime() {
        testing::internal::CaptureStderr();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        testing::internal::GetCapturedStderr();
    }
    // Feeds the frames as one block and returns what the channel printed.
    static std::string Feed(IntakeChannel& ch, const std::vector<Bytes>& frames) {
        // All frames go into one ProcessRawInput call. The call is expected to return 0 even when
        // a frame inside it fails, so failures show only in the printed text.
        Bytes b;
        for (const Bytes& f : frames) b.insert(b.end(), f.begin(), f.end());
        testing::internal::CaptureStderr();
        EXPECT_EQ(ch.ProcessRawInput(b.data(), static_cast<uint32_t>(b.size())), 0);
        return testing::internal::GetCapturedStderr();
    }
    // Time of the current (last completed) epoch of the channel's control.
    static GpsTime CurrentEpoch(IntakeChannel& ch) {
        // Returns a default GpsTime when the channel has no control yet or the control has no
        // completed epoch.
        auto io = ch.Iono();
        if (!io || !io->GetObsCtl()->cur) return GpsTime{};
        const GnssObsEpochTime* t = io->GetObsCtl()->cur->epoch->time;
        return T(t->week, t->seconds);
    }
};

TEST(MirvoObsCtlTest, NamesValueRoverAndLocks) {
    // Null names fall back to "mirvo", "yyyy" and "zzzz".
    MirvoObsCtl dflt(0, 2, nullptr, nullptr, nullptr);
    EXPECT_EQ(dflt.GetFirstName(), "mirvo");
    EXPECT_EQ(dflt.GetSecondName(), "yyyy");
    EXPECT_EQ(dflt.GetName(), "zzzz");
    EXPECT_EQ(dflt.GetObsCtl()->ring, 3u);  // ring 2 becomes 3

    MirvoObsCtl c(0, 2, "MIRVO", "", "IONO");
    EXPECT_EQ(c.GetFirstName(), "MIRVO");
    EXPECT_EQ(c.GetSecondName(), "");
    EXPECT_EQ(c.GetName(), "IONO");
    // ExchangeValue stores the new value and returns the previous one, starting from 0.
    EXPECT_EQ(c.ExchangeValue(5), 0);
    EXPECT_EQ(c.ExchangeValue(7), 5);
    ASSERT_NE(c.GetMutex(), nullptr);
    ASSERT_NE(c.GetLock(), nullptr);
    EXPECT_NE(c.GetMutex(), c.GetLock());

    // No rover: nothing computed, no lock needed.
    EXPECT_EQ(c.GetStecRover(), nullptr);
    // Without a rover, CalcEpochSatValues does nothing and still returns 0.
    EXPECT_EQ(c.CalcEpochSatValues(), 0);
    EXPECT_EQ(c.NewStecRover(0), 0);
    GnssObsSTECRover* r = c.GetStecRover();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 60);  // an interval below 1 takes 60
    // A second NewStecRover with a different interval keeps the existing rover and its capacity of
    // 60. It does not replace it.
    EXPECT_EQ(c.NewStecRover(90), 0);
    EXPECT_EQ(c.GetStecRover(), r);  // kept
    // Without a current epoch nothing is computed; the locks are free after.
    EXPECT_EQ(c.CalcEpochSatValues(), 0);
    EXPECT_TRUE(c.GetMutex()->try_lock());
    c.GetMutex()->unlock();

    MirvoObsCtl e(0, 5, "a", "b", "c");
    // The pointer is only stored and compared here, never used as a collection by the test.
    Eph_Gnss_Ctls* fake = reinterpret_cast<Eph_Gnss_Ctls*>(&e);
    EXPECT_EQ(e.SetEphCtls(fake), 0);
    EXPECT_EQ(e.GetObsCtl()->eph, fake);
    // A ring of 5 is kept as given; only the 2 above was raised.
    EXPECT_EQ(e.GetObsCtl()->ring, 5u);
    EXPECT_EQ(e.SetEphCtls(nullptr), 0);
}

// Cases run in order on one channel, and the order matters. "stored" must come before "already
// known", because the second insert of the same G2 set is what gets refused. "no absolute time"
// comes earlier and stores nothing.
TEST_F(Intake, EphemerisDecoderTableAndResults) {
    auto ch = Make();
    ch->SetDebug(1);
    const Bytes gps = intaketest::Gps1019();
    const GpsTime now = T(kWeek, kTue0109);
    Bytes noSqrtA = gps;
    // Zeroes 32 payload bits starting at bit 256. The decoder still accepts this copy, but the
    // collection refuses it with -3.
    intaketest::PatchPayloadBits(noSqrtA, 256, 32, 0);
    struct Case {
        const char* name;
        boost::shared_ptr<tlwcpplib::RcvrMsg> msg;
        GpsTime now;
        int msgNo, sub, subSub;
        bool attach;
        int rc;
        const char* line;  // a line the call prints (nullptr: prints nothing)
    };
    auto noFrame = boost::make_shared<tlwcpplib::RcvrMsg>();
    const std::vector<Case> cases = {
        {"no frame record", nullptr, now, 1019, 0, 0, true, -1, nullptr},
        {"no frame bytes", noFrame, now, 1019, 0, 0, true, -3, nullptr},
        {"1041 not handled", MsgOf(gps), now, 1041, 0, 0, true, -9, nullptr},
        {"4090.8.2 not handled", MsgOf(gps), now, 4090, 8, 2, true, -9, nullptr},
        {"4090.7 not handled", MsgOf(gps), now, 4090, 7, 1, true, -9, nullptr},
        {"decoder refuses", MsgOf(gps), now, 1020, 0, 0, true, -200,
         "WARNING: RTCM_1020_TO_GLO_KXEPH() failed, rc=-200\n"},
        {"no collection", MsgOf(gps), now, 1019, 0, 0, false, -5, nullptr},
        {"no absolute time", MsgOf(gps), T(-1, 0), 1019, 0, 0, true, -14,
         "DBG: ephemeris G2 not stored as approx absolute time unknown\n"},
        {"stored", MsgOf(gps), now, 1019, 0, 0, true, 0, "DBG: new ephem G2\n"},
        {"already known", MsgOf(gps), now, 1019, 0, 0, true, 0, "DBG: new old ephem not inserted G2\n"},
        {"collection refuses", MsgOf(noSqrtA), now, 1019, 0, 0, true, -3,
         "WARNING: kx_eph_gnss_add_eph_set_x_xxx(G2) ret="},
    };
    for (const Case& c : cases) {
        // Attaching again before each case keeps the shared channel's collection in place. Cases
        // with attach false use a never-attached channel, which answers -5.
        if (c.attach) {
            ASSERT_EQ(ch->AttachEphCtls(), 0);
        }
        // A fresh channel is made on every pass, even when the case uses the shared one.
        auto fresh = Make();
        fresh->SetDebug(1);
        IntakeChannel& use = c.attach ? *ch : *fresh;
        testing::internal::CaptureStderr();
        const int rc = use.DecodeStoreRtcm3Ephem(c.msg, c.now, c.msgNo, c.sub, c.subSub);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.name;
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        else
            EXPECT_EQ(out, "") << c.name;
    }
}

TEST_F(Intake, RoutedEphemerisWithoutTimeIsNotStored) {
    auto ch = Make();
    // Feed still returns 0 overall. The -14 shows only as the warning line.
    const std::string out = Feed(*ch, {intaketest::Gps1019()});  // no rover time: week -1
    EXPECT_NE(out.find("DBG: ephemeris G2 not stored as approx absolute time unknown\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: DecodeStoreRtcm3Ephem() failed, rc=-14\n"), std::string::npos) << out;
    SetNow(T(kWeek, kTue0109));
    // With the time set and debug off, a successful store prints nothing.
    EXPECT_EQ(Feed(*ch, {intaketest::Gps1019()}), "");
}

TEST_F(Intake, MsmResults) {
    const GpsTime now = T(kWeek, kTue0109);
    // A GPS MSM7 frame for kTue0109 with satellites 3 and 5 and the multiple-message bit clear, so
    // storing it completes its epoch.
    const Bytes gps = MsmFrame(0, 7, kTue0109, 0, {3, 5});
    Bytes cut = gps;
    // Cutting 10 bytes leaves a frame that is recognised but fails to decode (-13). By contrast, a
    // frame_len of 5 is rejected earlier as ignored (-5).
    cut.resize(gps.size() - 10);
    auto noFrame = boost::make_shared<tlwcpplib::RcvrMsg>();
    auto tiny = MsgOf(gps);
    tiny->frame_len = 5;
    struct Case {
        const char* name;
        boost::shared_ptr<tlwcpplib::RcvrMsg> msg;
        GpsTime now;
        int msgNo;
        int rc;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no frame record", nullptr, now, 1077, -1, nullptr},
        {"no frame bytes", noFrame, now, 1077, -3, nullptr},
        {"MSM3", MsgOf(gps), now, 1073, -5, "DBG: ignored RTCM message id 1073\n"},
        {"MSM of no system", MsgOf(gps), now, 1147, -5, "DBG: ignored RTCM message id 1147\n"},
        {"five bytes", tiny, now, 1077, -5, "DBG: ignored RTCM message id 1077\n"},
        {"body cut", MsgOf(cut), now, 1077, -13, "ERROR: RTCM3 MSM decoding failed, 1077, "},
        {"no absolute time", MsgOf(gps), T(-1, 0), 1077, -14,
         "WARNING: discarding RTCM MSM msg as approx absolute time unknown\n"},
        {"week unresolved", MsgOf(gps), T(kWeek, kTue0109 + 302400.0), 1077, -15,
         "ERROR: DecodeStoreRtcm3Meas, Fix(Day/Week)Ambiguity failed\n"},
        {"stored", MsgOf(gps), now, 1077, 0, nullptr},
    };
    auto ch = Make();
    ch->SetDebug(1);
    testing::internal::CaptureStderr();
    // The control must exist first: DecodeStoreRtcm3Meas stores into it.
    ASSERT_EQ(ch->NewIonoObsCtl(), 0);
    testing::internal::GetCapturedStderr();
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const int rc = ch->DecodeStoreRtcm3Meas(c.msg, c.now, c.msgNo);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.name;
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        }
    }
    // The stored frame completed its epoch (multiple-message bit clear).
    EXPECT_EQ(CurrentEpoch(*ch).week, kWeek);
    EXPECT_DOUBLE_EQ(CurrentEpoch(*ch).sec, kTue0109);
}

TEST_F(Intake, IonoControlResults) {
    // No runtime: no collection, so no control; the next frame tries again.
    opts.ionoAiding = 1;
    auto lone = std::make_unique<IntakeChannel>(nullptr, opts);
    testing::internal::CaptureStderr();
    // Each call fails with -6 and prints again, so a failed attempt leaves nothing behind and the
    // next frame retries.
    EXPECT_EQ(lone->NewIonoObsCtl(), -6);
    EXPECT_EQ(lone->NewIonoObsCtl(), -6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: no EphCtls, so no new IonoObs struct ...\nERROR: no EphCtls, so no new IonoObs struct ...\n");
    auto ch = Make();
    EXPECT_EQ(ch->NewIonoObsCtl(), 0);
    auto io = ch->Iono();
    ASSERT_TRUE(io);
    EXPECT_EQ(io->GetName(), "IONO");
    EXPECT_EQ(io->GetFirstName(), "MIRVO");
    EXPECT_EQ(io->GetSecondName(), "");
    EXPECT_EQ(io->GetObsCtl()->eph, ch->Eph());
    ASSERT_NE(io->GetStecRover(), nullptr);
    // NewIonoObsCtl gives the rover a capacity of 90, unlike the 60 that NewStecRover(0) gives.
    EXPECT_EQ(io->GetStecRover()->capacity, 90);
    // The control is registered in the runtime under its name, which is how other channels find
    // and share it.
    EXPECT_EQ(rt->FindObsCtl("IONO"), io);
}

struct ResolveCase {
    const char* name;
    double epoch;     // in the system's time frame
    int frame;        // 0 GPS, 1 GLONASS, 5 BeiDou
    uint32_t rawDay;  // GLONASS day number (7: none)
    GpsTime now;
    int rc;
    GpsTime expect;
};

// Rule traced by the GPS rows: an epoch is placed in the week of "now" unless it lies more than
// 302400 s away. For example, tue+4 days is 345600 s ahead of tue, so it goes to the week before.
// 300000 s stays in the same week, and exactly 302400 s is ambiguous (-15). BeiDou epochs gain 14
// s: 604790+14 = 604804 becomes week+1, 4 s. For GLONASS, 1800 s Moscow time is 21:30 UTC the day
// before, so the result is tue-9000+18. Without a day number, a "now" 42982 s later still
// resolves, but one 43001 s later fails.
TEST_F(Intake, EpochResolution) {
    // 2022-12-13 is a Tuesday; GPS-UTC 18 s.
    const double tue = 2 * 86400.0;
    // clang-format off
    const std::vector<ResolveCase> cases = {
        {"GPS same time",             tue + 100,       0, 0, T(kWeek, tue + 100),  0, T(kWeek, tue + 100)},
        {"GPS +3 days: this week",    tue + 3 * 86400, 0, 0, T(kWeek, tue),        0, T(kWeek, tue + 3 * 86400)},
        {"GPS +4 days: week before",  tue + 4 * 86400, 0, 0, T(kWeek, tue),        0, T(kWeek - 1, tue + 4 * 86400)},
        {"GPS -3 days: this week",    tue - 3 * 86400, 0, 0, T(kWeek, tue),        0, T(kWeek - 1, 604800 - 86400)},
        {"GPS early, now late week",  100,             0, 0, T(kWeek, 604700),     0, T(kWeek + 1, 100)},
        {"GPS 300000 s: resolved",    tue + 300000,    0, 0, T(kWeek, tue),        0, T(kWeek, tue + 300000)},
        {"GPS 300001 s: week before", tue + 304801,    0, 0, T(kWeek, tue),        0, T(kWeek - 1, tue + 304801)},
        {"GPS half a week off",       tue + 302400,    0, 0, T(kWeek, tue),        -15, GpsTime{}},
        {"BeiDou +14 s",              tue + 100,       5, 0, T(kWeek, tue + 100),  0, T(kWeek, tue + 114)},
        {"BeiDou across the week",    604790,          5, 0, T(kWeek, 604790),     0, T(kWeek + 1, 4)},
        // 00:30 Moscow time, no day, now 21:40 UTC the day before: 21:30 UTC.
        {"GLONASS day 7",             1800,            1, 7, T(kWeek, tue - 8400 + 18), 0, T(kWeek, tue - 9000 + 18)},
        {"GLONASS day 7 from Sunday", 1800,            1, 7, T(kWeek, 100),        0, T(kWeek - 1, 604800 - 9000 + 18)},
        {"GLONASS day 7, 43000 s",    1800,            1, 7, T(kWeek, tue - 9000 + 43000), 0, T(kWeek, tue - 9000 + 18)},
        {"GLONASS day 7, 43001 s",    1800,            1, 7, T(kWeek, tue - 9000 + 43019), -15, GpsTime{}},
        {"GLONASS day 2",             2 * 86400 + 1800, 1, 2, T(kWeek, tue),       0, T(kWeek, tue - 9000 + 18)},
    };
    // clang-format on
    for (const ResolveCase& c : cases) {
        uint32_t raw = 0;
        // Builds the GLONASS epoch field: the day number from bit 27 up and the milliseconds of
        // day below it. For "GLONASS day 2" this is 2<<27 | 1800000.
        if (c.frame == 1) raw = (c.rawDay << 27) | static_cast<uint32_t>(std::fmod(c.epoch, 86400.0) * 1000.0);
        GpsTime out;
        testing::internal::CaptureStderr();
        const int rc = mirvo::ResolveMsmEpoch(c.epoch, c.frame, raw, c.now, &out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(out.week, c.expect.week) << c.name;
            EXPECT_NEAR(out.sec, c.expect.sec, 1e-6) << c.name;
            EXPECT_EQ(err, "") << c.name;
        } else {
            // Every failing case prints exactly the one ambiguity line.
            EXPECT_EQ(err, "ERROR: DecodeStoreRtcm3Meas, Fix(Day/Week)Ambiguity failed\n") << c.name;
        }
    }
}

TEST_F(Intake, UncertainLeapSecondsRefuseGlonassOnly) {
    int32_t week = 0;
    double sec = 0;
    // Reads the GPS week and second at which the loaded leap-second table expires.
    TLWLeapSec_ExpiryGps(&week, &sec);
    const GpsTime after = T(week + 2, 86400.0 * 3);
    GpsTime out;
    testing::internal::CaptureStderr();
    // Day 3, 03:00 Moscow time, two weeks past the expiry. The GLONASS epoch needs UTC, so it is
    // refused with -15 and the leap-seconds line.
    EXPECT_EQ(mirvo::ResolveMsmEpoch(86400.0 * 3 + 10800.0, 1, 3u << 27, after, &out), -15);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: leap-seconds uncertain in DecodeStoreRtcm3Meas()\n");
    // An unresolved day leaves the epoch near week 0, where the table is
    // certain: only the ambiguity line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mirvo::ResolveMsmEpoch(1800, 1, 7u << 27, T(after.week, after.sec - 9000 + 43100), &out), -15);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: DecodeStoreRtcm3Meas, Fix(Day/Week)Ambiguity failed\n");
    // GPS time needs no leap seconds.
    testing::internal::CaptureStderr();
    // The same "now" with a GPS epoch resolves normally and prints nothing.
    EXPECT_EQ(mirvo::ResolveMsmEpoch(after.sec, 0, 0, after, &out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.week, after.week);

    // Through the channel: -15, and the open epoch stays open.
    SetNow(after);
    auto ch = Make();
    const double t = 86400.0 * 3;
    // Opens an epoch: a GPS frame with the multiple-message bit set.
    std::string out1 = Feed(*ch, {MsmFrame(0, 4, t, 1, {3})});
    EXPECT_EQ(out1, "");
    out1 = Feed(*ch, {MsmFrame(1, 4, t + 10800.0, 0, {1}, 3u << 27 | static_cast<uint32_t>(10800000))});
    EXPECT_NE(out1.find("WARNING: DecodeStoreRtcm3Meas() failed, rc=-15\n"), std::string::npos) << out1;
    // The failed GLONASS frame neither closes nor discards the open epoch.
    EXPECT_EQ(ch->Iono()->GetObsCtl()->open_flag, 1);
}

TEST_F(Intake, EpochsCompleteOnTheLastMessageAndDisabledGlonassStillCloses) {
    const double t = kTue0109;
    // t-18 converts to UTC and +10800 to Moscow time. fmod then gives 14940 s of day, and adding
    // day 2 makes 187740 s, the GLONASS form of the same instant.
    const double glo = std::fmod(t - 18 + 10800, 86400.0) + 86400.0 * 2;  // Moscow time, day 2
    for (int dis : {0, 1}) {
        opts.disGlo = static_cast<uint8_t>(dis);
        // A fresh runtime per pass keeps the second pass from reusing the first pass's IONO
        // control and rover.
        FreshRuntime();
        SetNow(T(kWeek, t));
        auto ch = Make();
        const std::string out =
            Feed(*ch, {MsmFrame(0, 4, t, 1, {3, 5}), MsmFrame(2, 5, t, 1, {11}), MsmFrame(1, 5, glo, 0, {2, 9})});
        EXPECT_EQ(out, "") << dis;
        const GpsTime cur = CurrentEpoch(*ch);
        EXPECT_EQ(cur.week, kWeek) << dis;
        EXPECT_DOUBLE_EQ(cur.sec, t) << dis;
        const GnssObsEpoch* e = ch->Iono()->GetObsCtl()->cur->epoch;
        // One system bit per system index: 0x7 with all three systems, and 0x5 once index 1
        // (GLONASS) is dropped.
        EXPECT_EQ(e->header->sys_mask, dis ? 0x5 : 0x7) << dis;
        // The STEC values of the completed epoch are in the rover's ring.
        const GnssObsSTECRover* r = ch->Iono()->GetStecRover();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->filled, 1) << dis;
        const GnssObsSTECRoverEpoch* re = r->ring[r->current];
        // Satellite n sets bit n-1, so satellites 3 and 5 give bits 2 and 4.
        EXPECT_EQ(re->sats[0], (1ull << 2) | (1ull << 4)) << dis;
        EXPECT_NE(re->sats[2], 0u) << dis;
        EXPECT_EQ(re->sats[1] != 0, dis == 0) << dis;
    }
}

TEST_F(Intake, NewEpochDiscardsTheIncompleteOne) {
    const double t = kTue0109;
    SetNow(T(kWeek, t));
    auto ch = Make();
    ch->SetDebug(1);
    std::string out = Feed(*ch, {MsmFrame(0, 4, t, 1, {3})});
    EXPECT_NE(out.find("DBG: RTCM_MSM_TO_KXOBS( 2240,176958.000,1,0) rc=0\n"), std::string::npos) << out;
    // A second message of the same epoch (within 1e-5 s) adds to it.
    out = Feed(*ch, {MsmFrame(2, 4, t + 0.000004, 1, {11})});
    EXPECT_NE(out.find(",0,0) rc=0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("discarded"), std::string::npos) << out;
    // The next epoch arrives before the last message of this one.
    out = Feed(*ch, {MsmFrame(0, 4, t + 1, 0, {3})});
    EXPECT_NE(out.find("DBG: previous Rtcm3Meas epoch incomplete, discarded\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DBG: RTCM_MSM_TO_KXOBS( 2240,176959.000,1,1) rc=0\n"), std::string::npos) << out;
    EXPECT_DOUBLE_EQ(CurrentEpoch(*ch).sec, t + 1);
    // The same epoch again cannot complete.
    ch->SetDebug(0);
    // Epoch t+1 has already completed, so completing it a second time fails. Only the error line
    // is checked.
    out = Feed(*ch, {MsmFrame(0, 4, t + 1, 0, {3})});
    EXPECT_NE(out.find("ERROR: ObsCompleteNextEpoch(2240,176959.000) failed rc=23087\n"), std::string::npos) << out;
    // The discard line comes also without debug.
    Feed(*ch, {MsmFrame(0, 4, t + 2, 1, {3})});
    out = Feed(*ch, {MsmFrame(0, 4, t + 3, 1, {3})});
    EXPECT_EQ(out, "DBG: previous Rtcm3Meas epoch incomplete, discarded\n");
}

TEST_F(Intake, ChannelsShareOneIonoControlWithOneRover) {
    SetNow(T(kWeek, kTue0109));
    auto a = Make();
    auto b = Make();
    Feed(*a, {MsmFrame(0, 4, kTue0109, 0, {3})});
    // Set after the control already exists. Channel c therefore joins the existing control, which
    // keeps its capacity of 90.
    opts.providerFlagA = 1;  // would ask for another ring length
    auto c = Make();
    Feed(*b, {MsmFrame(0, 4, kTue0109 + 1, 0, {3})});
    Feed(*c, {MsmFrame(0, 4, kTue0109 + 2, 0, {3})});
    ASSERT_TRUE(a->Iono());
    EXPECT_EQ(a->Iono(), b->Iono());
    EXPECT_EQ(a->Iono(), c->Iono());
    EXPECT_EQ(rt->FindObsCtl("IONO"), a->Iono());
    EXPECT_EQ(a->Iono()->GetStecRover()->capacity, 90);
    // Three epochs, one from each channel, all in the one shared rover.
    EXPECT_EQ(a->Iono()->GetStecRover()->filled, 3);
    EXPECT_DOUBLE_EQ(CurrentEpoch(*c).sec, kTue0109 + 2);
}

TEST_F(Intake, ChannelsStartingAtOnceCreateOneControl) {
    const Bytes f = MsmFrame(0, 7, kTue0109, 0, {3, 5, 7});
    for (int round = 0; round < 40; ++round) {
        testing::internal::CaptureStderr();
        auto r = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        GpsTime now = T(kWeek, kTue0109);
        r->SetCurrentGpsTime(&now);
        constexpr int kChannels = 4;
        std::vector<std::unique_ptr<IntakeChannel>> ch;
        for (int i = 0; i < kChannels; ++i) ch.push_back(std::make_unique<IntakeChannel>(r, opts));
        // The barrier releases all four threads together, so their first frames race to create the
        // IONO control. Each round must still end with a single registered control.
        std::barrier sync(kChannels);
        // Every channel after the first finds the epoch already complete.
        testing::internal::CaptureStderr();
        std::vector<std::thread> th;
        std::atomic<int> failures{0};
        for (int i = 0; i < kChannels; ++i)
            th.emplace_back([&, i] {
                sync.arrive_and_wait();
                if (ch[i]->ProcessRawInput(f.data(), static_cast<uint32_t>(f.size())) != 0) ++failures;
            });
        for (auto& t : th) t.join();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(failures.load(), 0);
        auto io = r->FindObsCtl("IONO");
        ASSERT_TRUE(io) << round;
        for (auto& c : ch) ASSERT_EQ(c->Iono(), io) << round;
        ASSERT_NE(io->GetStecRover(), nullptr);
        // Channels are destroyed before their runtime is released.
        ch.clear();
        testing::internal::CaptureStderr();
        r.reset();
        MirvoRuntime::ReleaseInstance();
        // The fixture's rt is replaced because TearDown uses it.
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(Intake, EphemerisDatabaseControlOnTheFirstTeskFrame) {
    const std::string dir = testing::TempDir() + "ei24_edb";
    auto parts = std::make_shared<inputtest::StandinParts>();
    // A 4090 message of subtype 7 with a two-byte body. This is the only frame kind that creates
    // the database.
    const Bytes tesk = inputtest::Msg(4090, 7, {0x80, 0x00});
    for (bool edb : {false, true}) {
        // The database is created only when a path is configured. The loop checks both with and
        // without one.
        opts.ephDbPath = edb ? dir : "";
        auto ch = std::make_unique<IntakeChannel>(rt, opts, parts);
        EXPECT_EQ(ch->EphDb(), nullptr);
        Feed(*ch, {MsmFrame(0, 4, kTue0109, 0, {3}), intaketest::Gps1019()});
        EXPECT_EQ(ch->EphDb(), nullptr) << "only a TESK frame creates it";
        Feed(*ch, {tesk});
        KXEPHDB_Ctl* db = ch->EphDb();
        EXPECT_EQ(db != nullptr, edb);
        Feed(*ch, {tesk});
        // A second such frame reuses the database already created.
        EXPECT_EQ(ch->EphDb(), db) << "one per channel";
        EXPECT_EQ(ch->SetupEphCtls(), 0);
        ch.reset();  // frees it (the sanitizer sees a leak otherwise)
    }
}

}  // namespace
