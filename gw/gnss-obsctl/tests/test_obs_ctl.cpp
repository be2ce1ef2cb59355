/*
 * Tests of the observation control through its C API. Creation checks magic, version and mode and
 * sizes a ring of epoch slots. Each epoch is opened, filled and then completed or discarded, and
 * completion runs time, system and clock checks before the slot becomes the current one. Locks on
 * the open and current epochs are probed from other threads, and further cases cover station
 * positions, site kind, C/N0 threshold defaults and selection bits. The tests set control fields
 * directly before opening an epoch and read the slot indices afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/geodesy.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obs_ctl_fixture.h"
#include "obsgen_antenna/antenna.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_sync.h"

namespace {

constexpr int kWeek = 2370;

TEST(ObsCtlCreate, ArgumentsAndRingLength) {
    // rc is the expected return code. slots is the expected ring length when creation succeeds.
    struct Case {
        const char* what;
        uint32_t flags, ring, magic, version, mode;
        int rc;
        uint32_t slots;
    };
    // clang-format off
    const Case cases[] = {
        {"ring 1 gets three slots", 0, 1, OBS_API_MAGIC, 4, 6, 0, 3},
        {"ring 0 gets three slots", 0, 0, OBS_API_MAGIC, 4, 6, 0, 3},
        {"ring 5",                  0, 5, OBS_API_MAGIC, 4, 6, 0, 5},
        {"version compared as 16 bits", 0, 3, OBS_API_MAGIC, 0x10004, 0, 0, 3},
        {"wrong magic",             0, 3, 0x37FA1093, 4, 6, 23024, 0},
        {"wrong version",           0, 3, OBS_API_MAGIC, 3, 6, 23025, 0},
        {"mode above 6",            0, 3, OBS_API_MAGIC, 4, 7, 23026, 0},
        {"shared mode",             1, 3, OBS_API_MAGIC, 4, 6, 3001, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        ObsCtl* ctl = nullptr;
        // The last three arguments are magic, version and mode. The version is compared on its low
        // 16 bits, so 0x10004 passes as 4, while mode 7 or the shared flag is refused.
        EXPECT_EQ(ObsNewCtl(&ctl, nullptr, nullptr, "rcv", nullptr, "sw", nullptr, c.flags, c.ring, c.magic, c.version,
                            c.mode),
                  c.rc)
            << c.what;
        if (c.rc) {
            EXPECT_EQ(ctl, nullptr) << c.what;  // nothing half-built is left
            continue;
        }
        ASSERT_NE(ctl, nullptr);
        // Ring lengths 0 and 1 are raised to 3.
        EXPECT_EQ(ctl->ring, c.slots) << c.what;
        // Nothing has been completed, so there is no current slot yet. Each cursor is bound to the
        // epoch of its own slot.
        EXPECT_EQ(ctl->cur_idx, -1);
        for (uint32_t i = 0; i < ctl->ring; ++i) {
            EXPECT_NE(ctl->slots[i], nullptr);
            EXPECT_EQ(ctl->cursors[i].epoch, ctl->slots[i]);
        }
        // The third name argument sits at byte 6 (null here, so empty), the receiver at 38 and the
        // software at 102. The 32-bit word at 280 starts at 1 and, as the station tests show, goes
        // up on a change.
        const uint8_t* sta = ObsSiteRec(ctl->site, OBS_SITE_STATION);
        EXPECT_STREQ(reinterpret_cast<const char*>(sta + 6), "");
        EXPECT_STREQ(reinterpret_cast<const char*>(sta + 38), "rcv");
        EXPECT_STREQ(reinterpret_cast<const char*>(sta + 102), "sw");
        EXPECT_EQ(ObsSiteGetU32(sta, 280), 1u);
        EXPECT_EQ(ObsFreeCtl(&ctl), 0);
        EXPECT_EQ(ctl, nullptr);
    }
}

TEST(ObsCtlCreate, ExistingControlIsReplacedAndNamesAreCut) {
    ObsCtl* ctl = nullptr;
    const std::string longname(40, 'x');
    ASSERT_EQ(ObsNewCtl(&ctl, nullptr, longname.c_str(), "a", "b", "c", nullptr, 0, 3, OBS_API_MAGIC, 4, 6), 0);
    const uint8_t* sta = ObsSiteRec(ctl->site, OBS_SITE_STATION);
    // A 40-character name is cut to 31 characters plus its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sta + 6)), std::string(31, 'x'));
    // Passing a pointer that already holds a control replaces that control. The new ring length of
    // 4 shows the replacement took effect.
    ASSERT_EQ(ObsNewCtl(&ctl, nullptr, "n", "a", "b", "c", nullptr, 0, 4, OBS_API_MAGIC, 4, 6), 0);
    EXPECT_EQ(ctl->ring, 4u);
    // A shared control is refused: the caller's control is freed (the leak
    // checker shows it) and the pointer does not keep a half-built one.
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ObsNewCtl(&ctl, nullptr, "n", "a", "b", "c", nullptr, OBS_CTL_SHARED, 3, OBS_API_MAGIC, 4, 6), 3001);
    EXPECT_EQ(ctl, nullptr);
    ASSERT_EQ(ObsNewCtl(&ctl, nullptr, "n", "a", "b", "c", nullptr, 0, 3, OBS_API_MAGIC, 4, 6), 0);
    ObsFreeCtl(&ctl);
    EXPECT_EQ(ObsFreeCtl(&ctl), 0);  // null does nothing
    // A null control gives 23032 here, as it does for ObsSetAttributes.
    EXPECT_EQ(ObsSetEphCtl(nullptr, nullptr), 23032);
}

TEST(ObsCtlCreate, FreeReleasesTheReceiverAntennaRecord) {
    ObsCtl* ctl = nullptr;
    ASSERT_EQ(ObsNewCtl(&ctl, nullptr, "n", "a", "b", "c", nullptr, 0, 3, OBS_API_MAGIC, 4, 6), 0);
    ASSERT_EQ(AntennaRecNew(&ctl->antenna), 0);
    AntennaFreq* block = nullptr;
    ASSERT_EQ(AntennaFreqNew(&block), 0);
    // The antenna record is built by hand: one malloc'd block pointer, its count and the index
    // over it, all left for ObsFreeCtl to release.
    ctl->antenna->blocks = static_cast<AntennaFreq**>(std::malloc(sizeof(AntennaFreq*)));
    ctl->antenna->blocks[0] = block;
    ctl->antenna->n_blocks = 1;
    ASSERT_EQ(AntennaBuildIndex(ctl->antenna, 1), 0);
    EXPECT_EQ(ObsFreeCtl(&ctl), 0);  // the record, its block and lookups go with it (leak check)
}

TEST(ObsCtlCreate, AttributesAreTheControlsOwnCopy) {
    ObsCtl* ctl = nullptr;
    ASSERT_EQ(ObsNewCtl(&ctl, nullptr, "n", "a", "b", "c", nullptr, 0, 3, OBS_API_MAGIC, 4, 6), 0);
    EXPECT_EQ(ctl->attr_word, 0u);
    EXPECT_EQ(ctl->attr_text, nullptr);
    char text[] = "first";
    ASSERT_EQ(ObsSetAttributes(ctl, 9, text), 0);
    // Changing the caller's buffer afterwards does not reach the control, so attr_text is a copy.
    text[0] = 'F';
    EXPECT_STREQ(ctl->attr_text, "first");
    // Replaced (the old copy freed: leak check), then empty text is none.
    ASSERT_EQ(ObsSetAttributes(ctl, 10, "second"), 0);
    EXPECT_STREQ(ctl->attr_text, "second");
    ASSERT_EQ(ObsSetAttributes(ctl, 11, ""), 0);
    EXPECT_EQ(ctl->attr_word, 11u);
    EXPECT_EQ(ctl->attr_text, nullptr);
    ASSERT_EQ(ObsSetAttributes(ctl, 12, "kept until the control goes"), 0);
    EXPECT_EQ(ObsFreeCtl(&ctl), 0);
    EXPECT_EQ(ObsSetAttributes(nullptr, 1, "x"), 23032);
}

// The open slot never equals the current one. In this sequence slots 0 to n-2 take turns and slot
// n-1 is never opened: for n = 3 the order is 0,1,0,1…, and for n = 5 it is 0,1,2,3,0….
TEST(ObsCtlRing, SlotsTakeTurnsWithoutTheLastOne) {
    for (uint32_t n : {3u, 5u}) {
        CtlFixture f(n);
        std::vector<int> opened;
        for (int k = 0; k < 8; ++k) {
            ASSERT_NE(f.Open(kWeek, 1000.0 + k), nullptr);
            opened.push_back(f.ctl->open_idx);
            EXPECT_NE(f.ctl->open_idx, f.ctl->cur_idx);
            // Completing makes the open slot current, and the former current slot becomes
            // prev_idx.
            ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
            EXPECT_EQ(f.ctl->cur_idx, opened.back());
            EXPECT_EQ(f.ctl->cur, &f.ctl->cursors[opened.back()]);
            if (k) {
                EXPECT_EQ(f.ctl->prev_idx, opened[k - 1]);
            }
        }
        const std::vector<int> want3 = {0, 1, 0, 1, 0, 1, 0, 1}, want5 = {0, 1, 2, 3, 0, 1, 2, 3};
        EXPECT_EQ(opened, n == 3 ? want3 : want5);
    }
}

// A gap of 5 ms or less (4.9 ms) gives 23087, any earlier time gives 23022, and 6 ms is accepted.
TEST(ObsCtlRing, TimeChecksDropTheEpochAndReuseTheSlot) {
    struct Case {
        const char* what;
        double dt;
        int rc;
    };
    // clang-format off
    const Case cases[] = {
        {"3 ms later is the same epoch", 0.003, 23087},
        {"4.9 ms later is the same epoch", 0.0049, 23087},
        {"10 ms earlier went backwards", -0.010, 23022},
        {"a week earlier went backwards", -604800.0, 23022},
        {"6 ms later is new", 0.006, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlFixture f;
        ASSERT_NE(f.Open(kWeek, 5000.0), nullptr);
        ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
        ASSERT_NE(f.Open(kWeek, 5000.0 + c.dt), nullptr) << c.what;
        const int slot = f.ctl->open_idx;
        EXPECT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), c.rc) << c.what;
        if (c.rc == 0) continue;
        // A refused epoch is dropped. Slot 0 stays current, and the next open reuses the refused
        // slot.
        EXPECT_EQ(f.ctl->cur_idx, 0) << c.what;  // no rotation
        ASSERT_NE(f.Open(kWeek, 5001.0), nullptr);
        EXPECT_EQ(f.ctl->open_idx, slot) << c.what;
        EXPECT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0) << c.what;
    }
}

TEST(ObsCtlRing, OpenAndCloseStates) {
    CtlFixture f;
    // With nothing open, complete, complete-next and discard each return 23044. Opening a second
    // time while one is open gives it too.
    EXPECT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 23044);
    EXPECT_EQ(ObsCompleteEpoch(f.ctl, 0, 0), 23044);
    EXPECT_EQ(ObsDiscardEpoch(f.ctl, 0, 0), 23044);
    ASSERT_EQ(ObsNextEpochDefault(f.ctl), 0);
    EXPECT_EQ(ObsNextEpochDefault(f.ctl), 23044);
    EXPECT_EQ(ObsDiscardEpoch(f.ctl, 0, 0), 0);
    // Discarding the only epoch leaves no current slot, so the next open takes slot 0 again.
    EXPECT_EQ(f.ctl->cur_idx, -1);
    ASSERT_EQ(ObsNextEpochDefault(f.ctl), 0);
    EXPECT_EQ(f.ctl->open_idx, 0);
    EXPECT_EQ(ObsCompleteEpoch(f.ctl, 0, 0), 0);
    EXPECT_EQ(f.ctl->cur_idx, 0);
}

// Lock attempts from another thread, as a reader or writer of the ring would
// make them: 0 when the lock was free (it is released again), else the code.
int try_read(TLWHandle* h) {
    int rc = -1;
    // A zero timeout makes a held lock fail at once with 3010 instead of waiting. rc is read only
    // after join, so the thread's write is visible.
    std::thread([&] {
        rc = TLWReadLockTimeout(h, 0);
        if (rc == 0) TLWReadUnlock(h);
    }).join();
    return rc;
}
int try_write(TLWHandle* h) {
    int rc = -1;
    std::thread([&] {
        rc = TLWWriteLockTimeout(h, 0);
        if (rc == 0) TLWWriteUnlock(h);
    }).join();
    return rc;
}

TEST(ObsCtlRing, LocksOfOpenAndCurrentEpochs) {
    CtlFixture f;
    ASSERT_NE(f.Open(kWeek, 1.0), nullptr);
    TLWHandle* first = f.ctl->open->epoch->lock;
    EXPECT_EQ(try_read(first), 3010);  // the open epoch is write-locked
    ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
    EXPECT_EQ(try_read(first), 0);
    // While the next one is open the current one is read-locked.
    ASSERT_NE(f.Open(kWeek, 2.0), nullptr);
    TLWHandle* second = f.ctl->open->epoch->lock;
    // The current epoch is read-locked: other readers get in, writers do not.
    EXPECT_EQ(try_write(first), 3010);
    EXPECT_EQ(try_read(first), 0);
    EXPECT_EQ(try_read(second), 3010);
    ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
    // Slot 0 opens below the current slot 1: both locks are taken again.
    ASSERT_NE(f.Open(kWeek, 3.0), nullptr);
    EXPECT_EQ(f.ctl->open_idx, 0);
    EXPECT_EQ(try_read(first), 3010);
    EXPECT_EQ(try_write(second), 3010);
    // Discarding releases both the open slot's write lock and the current slot's read lock.
    ASSERT_EQ(ObsDiscardEpoch(f.ctl, 0, 0), 0);
    EXPECT_EQ(try_write(first), 0);
    EXPECT_EQ(try_write(second), 0);
    // The flags skip the locks.
    ASSERT_EQ(ObsNextEpoch(f.ctl, 1, 1), 0);
    EXPECT_EQ(try_write(first), 0);
    EXPECT_EQ(try_write(second), 0);
    EXPECT_EQ(ObsDiscardEpoch(f.ctl, 1, 1), 0);
}

TEST(ObsCtlChecks, RequiredSystemsAndSystemClock) {
    // 2025-06-01 12:00:00 UTC = GPS week 2369, 18 s ahead of UTC.
    TLWUtcTime utc{1748779200, 0};
    TLWManualClock clock(0, utc);
    TLWClockScope scope(&clock);
    // Noon on day 0 of the week plus the 18 s offset, so an offset of 0 puts the epoch exactly on
    // the manual clock.
    const double sow = 0 * 86400.0 + 12 * 3600.0 + 18.0;
    struct Case {
        const char* what;
        bool gps_required;
        uint64_t required;
        uint32_t limit_ms;
        bool no_clock_check;
        bool with_gps;
        // required is a mask of 1 << system index, so 2 asks for system 1 and 4 for system 2.
        double offset;  // s, epoch minus clock
        int rc;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing required",            false, 0,    0,   false, false, 0,      0},
        {"GPS required, none",          true,  0,    0,   false, false, 0,      23098},
        {"GPS required, present",       true,  0,    0,   false, true,  0,      0},
        {"Galileo required, missing",   false, 4,    0,   false, true,  0,      23114},
        {"GLONASS required, present",   false, 2,    0,   false, true,  0,      0},
        {"clock within 500 ms",         false, 0,    500, false, true,  0.5,    0},
        {"clock 501 ms off",            false, 0,    500, false, true,  -0.501, 23110},
        {"clock check disabled",        false, 0,    500, true,  true,  100.0,  0},
        {"no limit",                    false, 0,    0,   false, true,  1e5,    0},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlFixture f;
        f.ctl->gps_required = c.gps_required;
        f.ctl->required_systems = c.required;
        f.ctl->clock_limit_ms = c.limit_ms;
        f.ctl->no_clock_check = c.no_clock_check;
        ASSERT_NE(f.Open(2369, sow + c.offset), nullptr);
        // Every epoch has a code on system 1, and system 0 is added only when with_gps is set.
        f.Code(1, 3, 0, 0, 2.1e7);
        if (c.with_gps) f.Code(0, 4, 0, 0, 2.2e7);
        EXPECT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), c.rc) << c.what;
        // A failed check drops the epoch, so no slot becomes current. For the clock, 0.5 s against
        // a 500 ms limit passes and 0.501 s fails, while a limit of 0 or the disable flag skips
        // the check.
        EXPECT_EQ(f.ctl->cur_idx, c.rc ? -1 : 0) << c.what;
    }
}

TEST(ObsCtlChecks, ClosingAnEpochRunsTheChain) {
    struct Case {
        const char* what;
        bool eph, exclusions, align;
        uint32_t want, not_want;
    };
    // Every completed header carries these flags. Phase in metres and the exclusions flag appear
    // only in the case that also sets ephemerides, exclusions and alignment.
    const uint32_t always = GNSS_OBS_HDR_SORTED | GNSS_OBS_HDR_REGISTERED | GNSS_OBS_HDR_SIG_BIASES |
                            GNSS_OBS_HDR_QUARTER_CYCLES | GNSS_OBS_HDR_CARRIED_OVER;
    // clang-format off
    const Case cases[] = {
        {"plain receiver", false, false, false, always, GNSS_OBS_HDR_PHASE_METRES | GNSS_OBS_HDR_EXCLUSIONS},
        {"with ephemerides and exclusions", true, true, true,
         always | GNSS_OBS_HDR_PHASE_METRES | GNSS_OBS_HDR_EXCLUSIONS, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlFixture f;
        Eph_Gnss_Ctls* eph = nullptr;
        // The ephemeris controls are made in both cases so the free at the end is unconditional.
        // Only the second case hands them to the control.
        ASSERT_EQ(kx_eph_gnss_new_ctls(&eph, 0, "mirvo", "xxxx", 2), 0);
        if (c.eph) ObsSetEphCtl(f.ctl, eph);
        if (c.exclusions) f.ctl->exclusions = static_cast<ObsExclusions*>(calloc(1, sizeof(ObsExclusions)));
        if (c.align) f.ctl->align_interval = 60;
        ASSERT_NE(f.Open(kWeek, 10.0), nullptr);
        f.Code(0, 3, 0, 0, 2.0e7);
        f.Cycles(0, 3, 0, 0, 1.0e8);
        f.Cycles(0, 3, 1, 0, 0.8e8);
        ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0) << c.what;
        const uint32_t flags = f.Header()->flags;
        EXPECT_EQ(flags & c.want, c.want) << c.what;
        EXPECT_EQ(flags & c.not_want, 0u) << c.what;
        // Completion also records the epoch time in the tracking state.
        EXPECT_EQ(f.ctl->track->last_time.seconds, 10.0) << c.what;
        EXPECT_EQ(c.align, f.ctl->align != nullptr) << c.what;
        // The control is freed before the ephemeris controls it points to. The fixture's
        // destructor then finds null and does nothing.
        ObsFreeCtl(&f.ctl);
        kx_eph_gnss_free_ctls(&eph);
    }
}

TEST(ObsCtlStation, ReferencePositionIsRecomputedOnlyForARealMove) {
    CtlFixture f;
    uint8_t* ref = ObsSiteRec(f.ctl->site, OBS_SITE_REFPOS);
    const double lat = 0.8, lon = 0.2, hgt = 300.0;
    ASSERT_EQ(ObsSetStaLatLonHgt(f.ctl->site, lat, lon, hgt), 0);
    double xyz[3], want[3];
    const double ell[3] = {lat, lon, hgt};
    StaEll2Xyz(ell, want);
    // XYZ is stored as three doubles from byte 176, and the latitude at byte 200.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ObsSiteGetF64(ref, 176 + 8 * i), want[i]);
    // 1e-12 rad is about 6 µm on the Earth's radius. The stored latitude follows, but XYZ is kept.
    ASSERT_EQ(ObsSetStaLatLonHgt(f.ctl->site, lat + 1e-12, lon, hgt), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ObsSiteGetF64(ref, 176 + 8 * i), want[i]) << "1e-12 rad keeps XYZ";
    EXPECT_EQ(ObsSiteGetF64(ref, 200), lat + 1e-12);
    ASSERT_EQ(ObsSetStaLatLonHgt(f.ctl->site, lat + 1e-5, lon, hgt), 0);
    const double moved[3] = {lat + 1e-5, lon, hgt};
    StaEll2Xyz(moved, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ObsSiteGetF64(ref, 176 + 8 * i), xyz[i]) << "1e-5 rad (64 m) recomputes";
}

TEST(ObsCtlStation, ReceiverPositionWithEccentricitiesAndVelocity) {
    CtlFixture f;
    f.ctl->site_change = static_cast<ObsSiteChange*>(calloc(1, sizeof(ObsSiteChange)));
    uint8_t* mrk = ObsSiteRec(f.ctl->site, OBS_SITE_MARKER);
    ObsSitePutF64(mrk, 48, 1.5);  // antenna height as up eccentricity
    const double ell[3] = {0.7, 0.3, 100.0};
    const double vel[3] = {0.001, 0.002, 0.0};
    // The height gains the 1.5 m up eccentricity once: 100 + 1.5 = 101.5. The value lands in the
    // station, the marker's height at byte 128 and the site change, and the station counter goes
    // from 1 to 2.
    ASSERT_EQ(ObsSetRcvrPos(f.ctl, ell, vel, 60000.0), 0);
    StaPos* sp = f.ctl->station;
    ASSERT_NE(sp, nullptr);
    EXPECT_TRUE(sp->flags & STAPOS_VEL);
    EXPECT_NEAR(sp->ell[2], 101.5, 1e-6);  // shifted once by the antenna height
    EXPECT_NEAR(ObsSiteGetF64(mrk, 112 + 16), 101.5, 1e-6);
    EXPECT_EQ(f.ctl->shift_applied, 1);
    EXPECT_NEAR(f.ctl->site_change->ell[2], 101.5, 1e-6);
    EXPECT_EQ(f.ctl->site_change->changes, 1u);
    EXPECT_EQ(ObsSiteGetU32(ObsSiteRec(f.ctl->site, OBS_SITE_STATION), 280), 2u);
    ASSERT_EQ(ObsSetStaFromSiteInfo(f.ctl), 0);
    // Rebuilding from the site info reads the marker's 101.5 back without adding 1.5 a second
    // time.
    EXPECT_NEAR(f.ctl->station->ell[2], 101.5, 1e-6);
    // No marker position: a zero, or values that are no place on Earth.
    // clang-format off
    const struct { double lat, lon, hgt; } bad[] = {
        {0.0, 0.3, 100.0}, {NAN, 0.3, 100.0}, {2.0, 0.3, 100.0}, {0.7, INFINITY, 100.0}, {0.7, 0.3, 1e300},
    };
    // clang-format on
    for (const auto& b : bad) {
        ObsSitePutF64(mrk, 112, b.lat);
        ObsSitePutF64(mrk, 120, b.lon);
        ObsSitePutF64(mrk, 128, b.hgt);
        // Each bad marker position is refused with 23021 and leaves the station as it was.
        EXPECT_EQ(ObsSetStaFromSiteInfo(f.ctl), 23021) << b.lat << " " << b.lon << " " << b.hgt;
        EXPECT_NEAR(f.ctl->station->ell[2], 101.5, 1e-6);
    }
}

TEST(ObsCtlStation, SiteKind) {
    CtlFixture f;
    // Kinds 0 and 5 are refused with 23075. An accepted kind is stored at byte 265 and raises the
    // counter only when it changes.
    EXPECT_EQ(ObsSetSiteKind(f.ctl, 0), 23075);
    EXPECT_EQ(ObsSetSiteKind(f.ctl, 5), 23075);
    const uint8_t* sta = ObsSiteRec(f.ctl->site, OBS_SITE_STATION);
    EXPECT_EQ(ObsSetSiteKind(f.ctl, 2), 0);
    EXPECT_EQ(sta[265], 2);
    EXPECT_EQ(ObsSiteGetU32(sta, 280), 2u);
    EXPECT_EQ(ObsSetSiteKind(f.ctl, 2), 0);
    EXPECT_EQ(ObsSiteGetU32(sta, 280), 2u);  // unchanged kind counts nothing
}

TEST(ObsCtlCno, DefaultsCascadeDownTheLevels) {
    EXPECT_EQ(ObsFillSigDefaults(nullptr), 23074);
    ObsCnoTable t{};
    // A zeroed table fills to 20 for every signal.
    ASSERT_EQ(ObsFillSigDefaults(&t), 0);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int fq = 0; fq < GNSS_FRQ_COUNT[s]; ++fq)
            for (int g = 0; g < GNSS_SIG_COUNT[s][fq]; ++g) ASSERT_EQ(ObsCnoThreshold(&t, s, fq, g, nullptr), 20.0f);
    ObsCnoTable u{};
    // Indices run [system + 1][band + 1][signal + 1], with 0 meaning every entry of that level and
    // -1 meaning unset. The most specific set value wins: (0,1,2) gives 28, (0,1,0) gives 25, and
    // system 1 falls back to the top-level 30.
    u.value[0][0][0] = 30;
    u.value[1][0][0] = 35;  // GPS
    u.value[1][2][0] = 25;  // GPS L2
    u.value[1][2][3] = 28;  // GPS L2 signal 2
    u.value[2][1][1] = -1;  // not set
    ASSERT_EQ(ObsFillSigDefaults(&u), 0);
    float v = 0;
    EXPECT_EQ(ObsCnoThreshold(&u, 0, 0, 0, &v), 35.0f);
    EXPECT_EQ(v, 35.0f);
    EXPECT_EQ(ObsCnoThreshold(&u, 0, 1, 0, nullptr), 25.0f);
    EXPECT_EQ(ObsCnoThreshold(&u, 0, 1, 2, nullptr), 28.0f);
    EXPECT_EQ(ObsCnoThreshold(&u, 1, 0, 0, nullptr), 30.0f);
    // A system index of 7 gives 0.
    EXPECT_EQ(ObsCnoThreshold(&u, 7, 0, 0, nullptr), 0.0f);
}

TEST(ObsCtlSelection, BitsOfSystemsFrequenciesKindsAndSignals) {
    ObsSel sel;
    ObsSelInit(&sel);
    ObsSelAddSys(&sel, 2);
    ObsSelAddFrq(&sel, 0, 1);
    ObsSelAddKind(&sel, 3);
    ObsSelAddSig(&sel, 0, 1, 2, 1);  // GPS L2 signal 2: bit 12 + 2
    ObsSelAddSig(&sel, 0, 0, 0, 1);
    ObsSelDelSig(&sel, 0, 0, 0, 1);
    ObsSelAddSig(&sel, 0, 9, 0, 1);  // no such frequency
    // systems and kinds are bit sets: 1 << 2 = 4 and 1 << 3 = 8. Adding then deleting the same
    // signal leaves nothing, and band 9 is ignored.
    EXPECT_EQ(sel.systems, 4);
    EXPECT_EQ(sel.frqs[0], 2);
    EXPECT_EQ(sel.kinds, 8);
    EXPECT_EQ(sel.sigs[0][1], 1u << 14);
    // Initializing again clears every bit set before.
    ObsSelInit(&sel);
    EXPECT_EQ(sel.sigs[0][1], 0u);
}

}  // namespace
