/*
 * Tests epoch registration into the shared tracking container and the carry-over step that
 * continues or restarts carrier-phase arcs from one epoch to the next. Fill writes signal specs
 * into an epoch slot, and the select helpers position the iterator on the data or on the
 * four-level track index (system, satellite, frequency, signal). Registration adds counts and
 * times to the track records and to the receiver-wide info. Carry-over is run first on a previous
 * epoch with no predecessor, then on the current one with that previous epoch, and decides by the
 * slip mode in rx.ctl whether each arc goes on. Time-to-millisecond rounding, arc-reset reporting
 * and error codes are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_carry.h"
#include "gnss_base/gnss_obs_track.h"
#include "gnss_base/gnss_tables.h"
#include "obs_test_fixture.h"

namespace {

constexpr int kWeek = 2300;
constexpr double kRange = 21234567.891;  // reference range of the test satellite, m
// GPS L1 wavelength. A realigned phase must lie within half of it from the reference range.
const double kL1 = GNSS_FRQ_WAVELENGTH[GNSS_SYS_GPS][0];

// One GPS signal of satellite G05 in an epoch.
struct SigSpec {
    // Slot 4 is satellite G05, frequency 0 is L1, and signal 0 is the one checked to be "1C"
    // below.
    int sys = GNSS_SYS_GPS, slot = 4, frq = 0, sig = 0;
    uint32_t flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
    double code = kRange, phase = 1000.25 * 0.19029367279836487;
    uint32_t lock = 10000;
    uint16_t arc = 7;
    double ref = kRange;
    // With the reference-range flag set, carry-over may shift phases toward ref_range; the tests
    // that clear it show phases left untouched.
    uint16_t sat_flags = GNSS_OBS_SAT_REF_RANGE;
};

// Resets the epoch, sets its time, then writes each spec. Satellite fields are written per spec,
// so for two specs on one satellite the last one's ref and sat_flags win. Returns the first spec's
// record, or null if a signal cannot be placed.
GnssObsSigRec* Fill(ObsSlot& slot, double sow, const std::vector<SigSpec>& sigs) {
    EXPECT_EQ(ObsResetEpoch(&slot.it), 0);
    GnssObsSetEpochTime(kWeek, sow, slot.epoch()->time);
    GnssObsSigRec* first = nullptr;
    for (const SigSpec& s : sigs) {
        GnssObsSigRec* r = slot.Sig(s.sys, s.slot, s.frq, s.sig);
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        r->flags = s.flags;
        r->code = s.code;
        r->phase = s.phase;
        r->lock_time = s.lock;
        r->arc = s.arc;
        // Reaches the satellite of the signal slot.Sig just positioned.
        GnssObsSatRec* sat = GnssObsSatObs(&slot.it);
        sat->ref_range = s.ref;
        sat->flags = s.sat_flags;
        if (!first) first = r;
    }
    return first;
}

// Passing 0 only looks the signal up, so a missing signal gives null instead of a new record.
GnssObsSigRec* SigAt(ObsSlot& slot, const SigSpec& s) {
    return GnssObsSelectSig(&slot.it, 0, s.sys, s.slot, s.frq, s.sig) == 0 ? GnssObsSigObs(&slot.it) : nullptr;
}

// Selects the system first, because satellite selection works inside the positioned system.
// Returns the first nonzero code.
int SatAt(ObsSlot& slot, int sys, int sat) {
    const int rc = GnssObsSelectSys(&slot.it, 0, sys);
    return rc ? rc : GnssObsSelectSat(&slot.it, 0, sys, sat);
}

// Walks all four track levels and returns null as soon as one level is missing.
GnssObsTrackSigRec* TrackAt(ObsSlot& slot, const SigSpec& s) {
    GnssObsIter* it = &slot.it;
    if (GnssObsTrackSelectSys(it, 0, s.sys) || GnssObsTrackSelectSat(it, 0, s.sys, s.slot) ||
        GnssObsTrackSelectFrq(it, 0, s.sys, s.frq) || GnssObsTrackSelectSig(it, 0, s.sig))
        return nullptr;
    return GnssObsTrackSigObs(it);
}

// ------------------------------------------------------------ registration

TEST(ObsTrack, RegistrationCountsTimesAndInventory) {
    ObsReceiver rx;
    // Both slots share one track container, so registrations from either one add to the same
    // counts.
    ObsSlot a(rx.track), b(rx.track);
    ASSERT_STREQ(GNSS_SIG_CODE[GNSS_SYS_GPS][0][0], "1C");
    Fill(a, 100.0, {SigSpec{}});
    ASSERT_EQ(GnssObsRegisterEpoch(&a.it), 0);
    EXPECT_TRUE(a.epoch()->header->flags & GNSS_OBS_HDR_REGISTERED);
    const ObsEpochInfo& info = rx.track->info;
    EXPECT_EQ(info.signals[0], 1u);
    EXPECT_EQ(info.kind_signals[0][GNSS_OBS_KIND_CODE], 1u);
    EXPECT_EQ(info.kind_signals[0][GNSS_OBS_KIND_PHASE], 1u);
    EXPECT_EQ(info.kind_signals[0][GNSS_OBS_KIND_DOPPLER], 0u);
    // One bit per observation kind seen; adding Doppler later makes it 0x7.
    EXPECT_EQ(info.kinds, 0x3);
    EXPECT_EQ(info.frequencies[0], 1);
    EXPECT_EQ(info.systems, 1);
    EXPECT_EQ(info.sys_changes[0], 1);
    EXPECT_EQ(info.changes, 1);
    EXPECT_EQ(rx.track->first_time.seconds, 100.0);

    // Registering the same epoch again changes nothing.
    ASSERT_EQ(GnssObsRegisterEpoch(&a.it), 0);
    // The epoch already carries the registered flag, so the second call above added nothing and
    // the count stays 1.
    GnssObsTrackSigRec* t = TrackAt(a, SigSpec{});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->code_count, 1u);

    // The same signal one second later: only the counts and last times move.
    Fill(b, 101.0, {SigSpec{}});
    ASSERT_EQ(GnssObsRegisterEpoch(&b.it), 0);
    EXPECT_EQ(info.changes, 1);
    EXPECT_EQ(info.sys_changes[0], 1);
    // Levels 0 to 2 share the GnssObsTrackRec type. The signal level has its own record type, so
    // it is checked through TrackAt below instead.
    for (int lvl = 0; lvl < 4; ++lvl) {
        const GnssObsTrackRec* r = lvl == 0   ? GnssObsTrackSysObs(&b.it)
                                   : lvl == 1 ? GnssObsTrackSatObs(&b.it)
                                   : lvl == 2 ? GnssObsTrackFrqObs(&b.it)
                                              : nullptr;
        if (r) {
            EXPECT_EQ(r->code_count, 2u) << lvl;
            EXPECT_EQ(r->phase_count, 2u) << lvl;
            EXPECT_EQ(r->first_seconds, 100.0) << lvl;
            EXPECT_EQ(r->last_seconds, 101.0) << lvl;
            EXPECT_EQ(r->last_week, kWeek) << lvl;
        }
    }
    t = TrackAt(b, SigSpec{});
    EXPECT_EQ(t->code_count, 2u);
    EXPECT_EQ(t->phase_count, 2u);
    EXPECT_EQ(t->first_seconds, 100.0);
    EXPECT_EQ(t->last_seconds, 101.0);
    // A signal record starts with all bits set here. Only carry-over stores a receiver lock
    // indicator in last_lock.
    EXPECT_EQ(t->last_lock, 0xFFFFFFFFu);

    // An epoch 0.5 ms after the last one is not registered.
    Fill(a, 101.0005, {SigSpec{}});
    ASSERT_EQ(GnssObsRegisterEpoch(&a.it), 0);
    EXPECT_FALSE(a.epoch()->header->flags & GNSS_OBS_HDR_REGISTERED);
    EXPECT_EQ(TrackAt(a, SigSpec{})->code_count, 2u);

    // A second system raises its own and the overall change count; a Doppler
    // newly seen on a known signal counts as growth too.
    SigSpec gal;
    gal.sys = GNSS_SYS_GAL;
    // Code only, so Galileo gets a code count but no phase count.
    gal.flags = GNSS_OBS_SIG_CODE;
    SigSpec dop;
    dop.flags |= GNSS_OBS_SIG_DOPPLER;
    Fill(a, 102.0, {dop, gal});
    ASSERT_EQ(GnssObsRegisterEpoch(&a.it), 0);
    EXPECT_EQ(info.sys_changes[GNSS_SYS_GAL], 1);
    // GPS counts a second change only because of the Doppler new on the known signal.
    EXPECT_EQ(info.sys_changes[GNSS_SYS_GPS], 2);
    EXPECT_EQ(info.changes, 2);
    EXPECT_EQ(info.kinds, 0x7);
    EXPECT_EQ(info.systems, (1 << GNSS_SYS_GPS) | (1 << GNSS_SYS_GAL));
    ASSERT_EQ(GnssObsTrackSelectSys(&a.it, 0, GNSS_SYS_GAL), 0);
    EXPECT_EQ(GnssObsTrackSysObs(&a.it)->first_seconds, 102.0);
    EXPECT_EQ(GnssObsTrackSysObs(&a.it)->phase_count, 0u);
    EXPECT_EQ(GnssObsTrackSysObs(&a.it)->code_count, 1u);

    // Emptying the container.
    ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
    EXPECT_EQ(rx.track->info.changes, 0);
    EXPECT_EQ(rx.track->first_time.week, 0);
    EXPECT_EQ(DynArrCount(rx.track->sig), 0u);
    EXPECT_EQ(TreeIdxNodeCount(rx.track->index), 1);
}

TEST(ObsTrack, SelectionErrors) {
    ObsReceiver rx;
    ObsSlot a(rx.track);
    GnssObsIter* it = &a.it;
    // ins receives the insert position when a select creates a node.
    int ins = -1;
    // Mode 0 only looks up, so an empty index gives NO_SYS. Mode 1 inserts, and checks its range
    // first.
    EXPECT_EQ(GnssObsTrackSelectSys(it, 0, GNSS_SYS_GPS, &ins), GNSS_OBS_NO_SYS);
    EXPECT_EQ(GnssObsTrackSelectSys(it, 1, 7), GNSS_OBS_BAD_SYS);
    ASSERT_EQ(GnssObsTrackSelectSys(it, 1, GNSS_SYS_GPS, &ins), 0);
    EXPECT_EQ(ins, 8);
    EXPECT_EQ(GnssObsTrackSelectSat(it, 0, GNSS_SYS_GPS, 3), GNSS_OBS_NO_SAT);
    EXPECT_EQ(GnssObsTrackSelectSat(it, 1, GNSS_SYS_GPS, 64), GNSS_OBS_BAD_SAT);
    // Satellite selection must name the system already positioned, so Galileo fails while GPS is
    // selected.
    EXPECT_EQ(GnssObsTrackSelectSat(it, 1, GNSS_SYS_GAL, 3), GNSS_OBS_BAD_SAT);
    // No satellite is positioned yet, so any frequency is rejected.
    EXPECT_EQ(GnssObsTrackSelectFrq(it, 1, GNSS_SYS_GPS, 0), GNSS_OBS_BAD_FRQ);
    ASSERT_EQ(GnssObsTrackSelectSat(it, 1, GNSS_SYS_GPS, 3, &ins), 0);
    EXPECT_EQ(ins, 4);
    EXPECT_EQ(GnssObsTrackSelectFrq(it, 0, GNSS_SYS_GPS, 1), GNSS_OBS_NO_FRQ);
    EXPECT_EQ(GnssObsTrackSelectFrq(it, 1, GNSS_SYS_GPS, 3), GNSS_OBS_BAD_FRQ);
    EXPECT_EQ(GnssObsTrackSelectSig(it, 1, 0), GNSS_OBS_BAD_SIG);  // no frequency positioned
    ASSERT_EQ(GnssObsTrackSelectFrq(it, 1, GNSS_SYS_GPS, 1, &ins), 0);
    EXPECT_EQ(ins, 2);
    EXPECT_EQ(GnssObsTrackSelectSig(it, 0, 4), GNSS_OBS_NO_TRACK_SIG);
    EXPECT_EQ(GnssObsTrackSelectSig(it, 1, 13), GNSS_OBS_BAD_SIG);  // L2 has 13 signals
    ASSERT_EQ(GnssObsTrackSelectSig(it, 1, 12, &ins), 0);
    EXPECT_EQ(ins, 1);
    EXPECT_EQ(GnssObsTrackSigObs(it)->last_lock, 0xFFFFFFFFu);

    // Node full on every level maps to the level's code.
    const int full[4] = {GNSS_OBS_SYS_FULL, GNSS_OBS_SAT_FULL, GNSS_OBS_FRQ_FULL, GNSS_OBS_SIG_FULL};
    for (int lvl = 0; lvl < 4; ++lvl) {
        // Level 0 inserts under the root node 0. Each deeper level inserts under the node the
        // cursor holds one level up.
        const uint16_t parent = lvl ? it->track_pos.node[lvl - 1] : 0;
        TreeIdxNode& p = rx.track->index->nodes[parent];
        const uint8_t count = p.count;
        // Making the parent look full forces the insert to fail. The real count is restored right
        // after the call so later inserts work.
        p.count = p.cap;
        int rc;
        switch (lvl) {
            case 0: rc = GnssObsTrackSelectSys(it, 1, GNSS_SYS_BDS); break;
            case 1: rc = GnssObsTrackSelectSat(it, 1, GNSS_SYS_GPS, 9); break;
            case 2: rc = GnssObsTrackSelectFrq(it, 1, GNSS_SYS_GPS, 2); break;
            default: rc = GnssObsTrackSelectSig(it, 1, 3); break;
        }
        p.count = count;
        EXPECT_EQ(rc, full[lvl]);
        // Re-position the levels the failing call left alone.
        ASSERT_EQ(GnssObsTrackSelectSys(it, 0, GNSS_SYS_GPS), 0);
        ASSERT_EQ(GnssObsTrackSelectSat(it, 0, GNSS_SYS_GPS, 3), 0);
        ASSERT_EQ(GnssObsTrackSelectFrq(it, 0, GNSS_SYS_GPS, 1), 0);
    }
    // None of the failed inserts left a signal record behind.
    EXPECT_EQ(DynArrCount(rx.track->sig), 1u);

    // A zero-initialized iterator has no cursor, so every entry point must reject it.
    GnssObsIter none{};
    EXPECT_EQ(GnssObsTrackSelectSys(&none, 1, 0), GNSS_OBS_NO_CURSOR);
    EXPECT_EQ(GnssObsRegisterEpoch(&none), GNSS_OBS_NO_CURSOR);
    EXPECT_EQ(GnssObsRegisterEpoch(nullptr), GNSS_OBS_NO_CURSOR);
}

// A tracking container that cannot grow stops registration and carry-over
// with the no-memory code; the epoch is not marked registered.
TEST(ObsTrack, FullContainerStopsRegistrationAndCarryOver) {
    ObsReceiver rx;
    ObsSlot a(rx.track, &rx.ctl);
    void* fixed = nullptr;
    // A fixed array with room for nothing replaces the satellite array, so the first satellite
    // insert fails.
    ASSERT_EQ(DynArrNewFixed(&fixed, sizeof(GnssObsTrackRec), 0), 0);
    DynArrFreeT(&rx.track->sat);
    rx.track->sat = static_cast<GnssObsTrackRec*>(fixed);
    Fill(a, 100.0, {SigSpec{}});
    EXPECT_EQ(GnssObsRegisterEpoch(&a.it), GNSS_OBS_NO_MEMORY);
    EXPECT_FALSE(a.epoch()->header->flags & GNSS_OBS_HDR_REGISTERED);
    EXPECT_EQ(rx.track->info.systems, 1);  // counted so far
    EXPECT_EQ(GnssObsCarryOver(&a.it, nullptr), GNSS_OBS_NO_MEMORY);
    // Carry-over also fails for lack of room, yet still marks the epoch carried over.
    EXPECT_TRUE(a.epoch()->header->flags & GNSS_OBS_HDR_CARRIED_OVER);
}

// ------------------------------------------------------------ carry-over

TEST(ObsCarry, TimeToMs) {
    // Seconds are rounded to the step, then turned into a week-based millisecond count. For
    // example, 12.3449 s becomes 12.34 s, 12.3451 s becomes 12.35 s, and 604799.996 s rounds up
    // into the next week. Negative seconds borrow from the week before.
    const struct {
        int week;
        double sow, step;
        int64_t ms;
    } cases[] = {
        {2000, 604799.996, 0.01, 2001LL * 604800000},
        {2000, 12.3449, 0.01, 2000LL * 604800000 + 12340},
        {2000, 12.3451, 0.01, 2000LL * 604800000 + 12350},
        {2000, -1.0, 0.01, 1999LL * 604800000 + 604799000},
        {2000, 604800.0 * 2 + 5, 1.0, 2002LL * 604800000 + 5000},
    };
    for (const auto& c : cases) EXPECT_EQ(GnssObsTimeToMs(c.week, c.sow, c.step), c.ms) << c.sow;
}

struct ObsCarryOver : ::testing::Test {
    ObsReceiver rx;
    // Both slots share the receiver's track container and control parameters, including the slip
    // mode.
    ObsSlot prev{rx.track, &rx.ctl}, cur{rx.track, &rx.ctl};
    SigSpec s;

    // Closes the previous epoch at 100 s with one signal (no previous epoch
    // before it) and fills the current one.
    GnssObsSigRec* Run(double sow_cur, const SigSpec& now, const SigSpec& before) {
        Fill(prev, 100.0, {before});
        EXPECT_EQ(GnssObsCarryOver(&prev.it, nullptr), 0);
        GnssObsSigRec* r = Fill(cur, sow_cur, {now});
        EXPECT_EQ(GnssObsCarryOver(&cur.it, &prev.it), 0);
        return r;
    }
};

TEST_F(ObsCarryOver, FirstEpochStartsArcsNearTheReferenceRange) {
    GnssObsSigRec* r = Fill(cur, 100.0, {s});
    ASSERT_EQ(GnssObsCarryOver(&cur.it, nullptr), 0);
    // n is the whole number of L1 cycles nearest to (range − phase), so adding n wavelengths puts
    // the phase within half a wavelength of the range.
    const double n = std::floor((kRange - s.phase) / kL1 + 0.5);
    EXPECT_NEAR(r->phase, s.phase + n * kL1, 1e-6);
    EXPECT_LE(std::fabs(r->phase - kRange), kL1 / 2);
    EXPECT_EQ(r->arc, 1);
    EXPECT_EQ(r->lock_time, 1u);
    EXPECT_TRUE(r->flags & GNSS_OBS_SIG_LOSS_OF_LOCK);
    const GnssObsTrackSigRec* t = TrackAt(cur, s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cycle_offset, int64_t(n));
    EXPECT_EQ(t->arc_counter, 1u);
    // last_lock keeps the receiver's lock indicator (SigSpec arc 7), while r->arc now holds the
    // arc counter.
    EXPECT_EQ(t->last_lock, 7u);

    // Once per epoch.
    const double phase = r->phase;
    // The carried-over flag stops a second pass from shifting the phase or counting a new arc.
    EXPECT_EQ(GnssObsCarryOver(&cur.it, nullptr), 0);
    EXPECT_EQ(r->phase, phase);
    EXPECT_EQ(TrackAt(cur, s)->arc_counter, 1u);
    EXPECT_EQ(GnssObsCarryOver(nullptr, nullptr), GNSS_OBS_NO_CURSOR);
}

// Continuation, slips and new arcs by slip-detection mode.
TEST_F(ObsCarryOver, ScenarioTable) {
    struct Case {
        const char* name;
        int mode;
        double dt;           // s after the previous epoch
        uint32_t lock_now;   // receiver lock time, ms
        uint16_t arc_now;    // receiver lock indicator
        uint32_t flags_now;  // extra signal flags now
        bool continued;
        uint32_t arc_counter;  // after the current epoch
    } cases[] = {
        {"lock time covers the interval", 4, 1.0, 10000, 7, 0, true, 1},
        {"lock time shorter than the interval", 4, 1.0, 500, 7, 0, false, 2},
        {"loss-of-lock flag", 1, 1.0, 10000, 7, GNSS_OBS_SIG_LOSS_OF_LOCK, false, 2},
        {"no loss-of-lock flag", 1, 1.0, 0, 9, 0, true, 1},
        {"lock indicator changed", 2, 1.0, 10000, 8, 0, false, 2},
        {"lock indicator kept", 2, 5.0, 0, 7, GNSS_OBS_SIG_LOSS_OF_LOCK, true, 1},
        {"no test in mode 0", 0, 1.0, 0, 1, GNSS_OBS_SIG_LOSS_OF_LOCK, true, 1},
        {"previous epoch 120 s back", 4, 120.0, 200000, 7, 0, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh container for each case makes the arc counter start again at 1.
        ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
        rx.ctl.mode = uint32_t(c.mode);
        SigSpec now = s;
        now.lock = c.lock_now;
        now.arc = c.arc_now;
        now.flags |= c.flags_now;
        now.phase = s.phase + 0.37;  // the carrier moved by 0.37 m
        // The previous epoch is at 100 s, so dt is the gap that the lock time, the lock indicator
        // or the flag must explain.
        GnssObsSigRec* r = Run(100.0 + c.dt, now, s);
        ASSERT_NE(r, nullptr);
        const GnssObsTrackSigRec* t = TrackAt(cur, s);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->arc_counter, c.arc_counter);
        EXPECT_EQ(r->arc, c.arc_counter);
        EXPECT_EQ(t->last_lock, c.arc_now);
        const GnssObsSigRec* p = SigAt(prev, s);
        if (c.continued) {
            EXPECT_NEAR(r->phase - p->phase, 0.37, 1e-6);
            // A continued lock time is the previous 1 ms plus the gap. At dt = 1 s that is 1001.
            EXPECT_EQ(r->lock_time, uint32_t(1000 * c.dt) + 1);
            // The loss-of-lock flag may remain only if the receiver reported it in flags_now.
            EXPECT_FALSE(r->flags & GNSS_OBS_SIG_LOSS_OF_LOCK & ~c.flags_now);
        } else {
            EXPECT_EQ(r->lock_time, 1u);
            EXPECT_TRUE(r->flags & GNSS_OBS_SIG_LOSS_OF_LOCK);
            // A new arc is realigned to within half a cycle of the range.
            EXPECT_LE(std::fabs(r->phase - kRange), kL1 / 2);
        }
        // At 120 s the previous epoch is no longer used: no in-previous flags and an interval of
        // 0.
        const bool usable = c.dt < 120.0;
        EXPECT_EQ((r->flags & GNSS_OBS_SIG_IN_PREVIOUS) != 0, usable);
        ASSERT_EQ(SatAt(cur, GNSS_SYS_GPS, 4), 0);
        EXPECT_EQ((GnssObsSatObs(&cur.it)->flags & GNSS_OBS_SAT_IN_PREVIOUS) != 0, usable);
        EXPECT_EQ(cur.epoch()->header->data_interval, usable ? uint32_t(1000 * c.dt) : 0u);
    }
}

// The data interval is the smallest step between epochs seen so far; a step
// back in time or no step keeps it and never stores a negative interval.
TEST_F(ObsCarryOver, DataIntervalKeepsTheSmallestStep) {
    const struct {
        double prev_sow;
        uint32_t prev_interval;
        double cur_sow;
        uint32_t want;
    } cases[] = {
        {100.0, 0, 101.0, 1000},                             // first step
        {100.0, 1000, 105.0, 1000},                          // a longer step keeps the smaller one
        {100.0, 5000, 101.0, 1000},                          // a shorter one replaces it
        {100.0, 1000, 99.0, 1000},                           // backwards
        {100.0, 0, 99.0, 0},        {100.0, 0, 100.004, 0},  // the same 10 ms step
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
        Fill(prev, c.prev_sow, {s});
        ASSERT_EQ(GnssObsCarryOver(&prev.it, nullptr), 0);
        // Overwriting the previous interval stands for the smallest step seen in earlier epochs.
        prev.epoch()->header->data_interval = c.prev_interval;
        Fill(cur, c.cur_sow, {s});
        ASSERT_EQ(GnssObsCarryOver(&cur.it, &prev.it), 0);
        EXPECT_EQ(cur.epoch()->header->data_interval, c.want) << c.prev_interval << " " << c.cur_sow;
    }
}

// A satellite tracked for more than 49 days keeps the largest lock time
// instead of wrapping round to a short one (which would read as a slip).
TEST_F(ObsCarryOver, LockTimeSaturates) {
    rx.ctl.mode = GNSS_OBS_SLIP_LOCK_TIME;
    Fill(prev, 100.0, {s});
    ASSERT_EQ(GnssObsCarryOver(&prev.it, nullptr), 0);
    // 300 ms below the maximum, so adding the 1000 ms gap would overflow 32 bits.
    SigAt(prev, s)->lock_time = 0xFFFFFFFFu - 300;
    GnssObsSigRec* r = Fill(cur, 101.0, {s});
    ASSERT_EQ(GnssObsCarryOver(&cur.it, &prev.it), 0);
    EXPECT_EQ(r->lock_time, 0xFFFFFFFFu);
    EXPECT_EQ(r->arc, 1);
}

TEST_F(ObsCarryOver, ArcsStartForSignalsFrequenciesAndSatellitesNewOrWithoutPhase) {
    rx.ctl.mode = GNSS_OBS_SLIP_LOCK_TIME;
    // l2 is a new frequency with a different phase, g7 a new satellite (slot 6), and nophase a
    // signal that had no phase in the previous epoch.
    SigSpec l2 = s, g7 = s, nophase = s;
    l2.frq = 1;
    l2.phase = s.phase * 1.1;
    g7.slot = 6;
    nophase.sig = 1;
    SigSpec nophase_before = nophase;
    nophase_before.flags = GNSS_OBS_SIG_CODE;
    Fill(prev, 100.0, {s, nophase_before});
    ASSERT_EQ(GnssObsCarryOver(&prev.it, nullptr), 0);
    Fill(cur, 101.0, {s, nophase, l2, g7});
    ASSERT_EQ(GnssObsCarryOver(&cur.it, &prev.it), 0);
    EXPECT_EQ(SigAt(cur, s)->arc, 1);  // continued
    // 1 ms from the previous epoch plus the 1000 ms gap.
    EXPECT_EQ(SigAt(cur, s)->lock_time, 1001u);
    for (const SigSpec& n : {nophase, l2, g7}) {
        const GnssObsSigRec* r = SigAt(cur, n);
        EXPECT_EQ(r->lock_time, 1u);
        EXPECT_EQ(r->arc, 1);
        // Each new arc is realigned against the wavelength of its own frequency.
        EXPECT_LE(std::fabs(r->phase - kRange), GnssWavelength(0, n.frq, 0) / 2);
    }
    ASSERT_EQ(GnssObsSelectFrq(&cur.it, 0, GNSS_SYS_GPS, 1), GNSS_OBS_NO_FRQ);  // cursor on G07 now
    ASSERT_EQ(GnssObsSelectSig(&cur.it, 0, GNSS_SYS_GPS, 4, 1, 0), 0);
    // L2 is new on G05, so its frequency record is not marked in-previous, while L1 is.
    EXPECT_FALSE(GnssObsFrqObs(&cur.it)->flags & GNSS_OBS_FRQ_IN_PREVIOUS);
    ASSERT_EQ(GnssObsSelectSig(&cur.it, 0, GNSS_SYS_GPS, 4, 0, 0), 0);
    EXPECT_TRUE(GnssObsFrqObs(&cur.it)->flags & GNSS_OBS_FRQ_IN_PREVIOUS);
}

TEST_F(ObsCarryOver, SatelliteWithoutReferenceRangeKeepsItsPhases) {
    SigSpec noref = s;
    noref.sat_flags = 0;
    GnssObsSigRec* r = Run(101.0, noref, noref);
    // Without a reference range the current phases and arcs are left as received, yet the
    // satellite still counts as present before.
    EXPECT_EQ(r->phase, s.phase);
    EXPECT_EQ(r->arc, s.arc);
    ASSERT_EQ(SatAt(cur, GNSS_SYS_GPS, 4), 0);
    EXPECT_TRUE(GnssObsSatObs(&cur.it)->flags & GNSS_OBS_SAT_IN_PREVIOUS);

    // Previous satellite without reference range: new arcs now.
    ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
    // A previous satellite without a reference range leaves nothing to continue, so every arc
    // restarts.
    r = Run(101.0, s, noref);
    EXPECT_EQ(r->arc, 1);
    EXPECT_EQ(r->lock_time, 1u);
}

TEST_F(ObsCarryOver, ContinuedPhaseFarFromTheRangeIsRealigned) {
    rx.ctl.mode = GNSS_OBS_SLIP_LOCK_TIME;
    SigSpec now = s;
    // A 300 m jump leaves the carried phase far from the range, so it is shifted again and a
    // second arc is counted.
    now.ref = kRange + 300.0;  // the range moved, the carrier did not follow
    GnssObsSigRec* r = Run(101.0, now, s);
    const GnssObsTrackSigRec* t = TrackAt(cur, s);
    const double n0 = std::floor((kRange - s.phase) / kL1 + 0.5);
    const double aligned = s.phase + n0 * kL1;
    const double n1 = std::floor((now.ref - aligned) / kL1 + 0.5);
    // The offset adds up the shifts n0 from the first epoch and n1 from this one.
    EXPECT_EQ(t->cycle_offset, int64_t(n0 + n1));
    EXPECT_EQ(t->arc_counter, 2u);
    EXPECT_EQ(r->arc, 2);
    EXPECT_NEAR(r->phase, aligned + n1 * kL1, 1e-6);
    EXPECT_EQ(r->lock_time, 1u);
}

TEST_F(ObsCarryOver, MillisecondClockJumpIsReported) {
    rx.ctl.mode = GNSS_OBS_SLIP_LOCK_TIME;
    std::strcpy(rx.ctl.station, "TST1");
    SigSpec now = s;
    // Code jumps by one light-millisecond (299792.458 m) while the phase does not.
    now.code = s.code + 299792.458;
    GnssObsSetDebug(1);
    ::testing::internal::CaptureStdout();
    Run(101.0, now, s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    GnssObsSetDebug(0);
    // The line gives the station, the epoch time and the size of the jump.
    EXPECT_EQ(out, "TST1 Possible MSec Jump at: 000101.000 with 299792.458 299792.458\n");

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
    Run(101.0, now, s);  // debug off
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ObsCarryOver, GlonassWithoutChannelDropsPhasesUnlessKept) {
    SigSpec glo = s;
    glo.sys = GNSS_SYS_GLO;
    for (const uint8_t keep : {0, 1}) {
        rx.ctl.keep_phase = keep;
        ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
        const GnssObsSigRec* r = Run(101.0, glo, glo);
        // Without a GLONASS channel the wavelength is unknown. The phase flag is kept only when
        // keep_phase is set, and no arc is started either way.
        EXPECT_EQ((r->flags & GNSS_OBS_SIG_PHASE) != 0, keep != 0);
        EXPECT_EQ(r->phase, glo.phase);  // no arc started
        EXPECT_EQ(r->arc, glo.arc);
    }
    // With a channel the phase is carried.
    rx.ctl.keep_phase = 0;
    ASSERT_EQ(ObsNewAttrContainer(&rx.track), 0);
    Fill(prev, 100.0, {glo});
    ASSERT_EQ(SatAt(prev, GNSS_SYS_GLO, 4), 0);
    // Channel 1 gives a wavelength, so the phase can now be aligned to the range.
    GnssObsSatObs(&prev.it)->glo_chn = 1;
    ASSERT_EQ(GnssObsCarryOver(&prev.it, nullptr), 0);
    EXPECT_LE(std::fabs(SigAt(prev, glo)->phase - kRange), GnssWavelength(GNSS_SYS_GLO, 0, 1) / 2);
}

TEST(ObsCarryArc, PhaseResetReportsToTheControl) {
    struct Seen {
        int calls = 0;
        GnssObsPhaseEvent ev{};
    } seen;
    GnssObsCtlParams ctl{};
    std::strcpy(ctl.station, "ABCD");
    ctl.reset_func = [](void* user, const GnssObsPhaseEvent* ev) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->ev = *ev;
    };
    ctl.reset_user = &seen;
    ObsSlot slot(nullptr, &ctl);
    GnssObsSetEpochTime(kWeek, 3600.5, slot.epoch()->time);
    GnssObsSigRec sig{};
    sig.phase = 10.0;
    GnssObsTrackSigRec t{};
    t.cycle_offset = 5;
    // Range 12.0 minus phase 10.0 is 4 wavelengths of 0.5, so the offset goes from 5 to 9 and the
    // phase is set to 12.0.
    GnssObsResetPhaseArc(&slot.it, &sig, &t, 1, GNSS_OBS_ARC_REALIGN, GNSS_SYS_GAL, 12.0, 0.5, 10, 2, 3);
    EXPECT_EQ(t.cycle_offset, 9);
    EXPECT_DOUBLE_EQ(sig.phase, 12.0);
    EXPECT_EQ(seen.calls, 0);  // not enabled
    ctl.reset_enabled = 1;
    GnssObsResetPhaseArc(&slot.it, &sig, &t, 0, GNSS_OBS_ARC_SLIP, GNSS_SYS_GAL, 12.0, 0.0, 10, 2, 3);
    EXPECT_EQ(t.cycle_offset, 0);  // no wavelength: no whole cycles
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ev.event, 256);
    EXPECT_EQ(seen.ev.reason, GNSS_OBS_ARC_SLIP);
    EXPECT_EQ(seen.ev.sys_letter, 'E');
    EXPECT_EQ(seen.ev.week, kWeek);
    EXPECT_EQ(seen.ev.seconds, 3600.5);
    EXPECT_STREQ(seen.ev.station, "ABCD");
    // The satellite, frequency and signal indices 10, 2 and 3 are reported one-based as 11, 3 and
    // 4.
    EXPECT_EQ(seen.ev.sat_number, 11);
    EXPECT_EQ(seen.ev.frq, 3);
    EXPECT_EQ(seen.ev.sig, 4);
    GnssObsResetPhaseArc(&slot.it, &sig, &t, 0, GNSS_OBS_ARC_NEW, GNSS_SYS_GAL, 12.0, 0.5, 10, 5, 0);
    EXPECT_EQ(seen.calls, 1);  // no such frequency: nothing reported
    // Each of the three calls counted an arc, including the one that reported nothing.
    EXPECT_EQ(t.arc_counter, 3u);
}

// A phase that is not a number, or one too far from the range for whole
// cycles to be counted, starts its arc without moving the cycle offset.
TEST(ObsCarryArc, ResetWithoutCountableCycles) {
    const struct {
        const char* name;
        double phase, ref;
    } cases[] = {
        {"phase not a number", std::nan(""), kRange},
        {"range infinite", 1000.0, INFINITY},
        {"beyond 64-bit cycles", -1e300, kRange},
    };
    for (const auto& c : cases) {
        GnssObsSigRec sig{};
        sig.phase = c.phase;
        GnssObsTrackSigRec t{};
        t.cycle_offset = 42;
        // A null iterator is accepted here; only the signal and track records are updated.
        GnssObsResetPhaseArc(nullptr, &sig, &t, 1, GNSS_OBS_ARC_REALIGN, GNSS_SYS_GPS, c.ref, kL1, 4, 0, 0);
        EXPECT_EQ(t.cycle_offset, 42) << c.name;
        EXPECT_EQ(t.arc_counter, 1u) << c.name;
        EXPECT_EQ(sig.lock_time, 1u) << c.name;
        EXPECT_TRUE(sig.flags & GNSS_OBS_SIG_LOSS_OF_LOCK) << c.name;
        // The phase is left as it was, or is NaN.
        EXPECT_TRUE(std::isnan(sig.phase) || sig.phase == c.phase) << c.name;
    }
}

}  // namespace
