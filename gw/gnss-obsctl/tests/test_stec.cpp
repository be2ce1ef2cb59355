// STEC rover, ionosphere aiding, the STEC post-filter and its Kalman filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixed_text.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/gnss_stec.h"
#include "ssr_filter_core/kx_kf.h"

namespace {

// GPS week stamped on every epoch made by Epoch and Filter::Update; the post-filter test expects a
// filter to carry it back as its week.
constexpr int16_t kWeek = 2400;
const double kL1 = GNSS_FRQ_IONO[GNSS_SYS_GPS][0];  // m per TECU
// L2 factor. A TEC of s shifts an L2 signal by kL2 * s metres, just as kL1 does for L1: code is
// made longer and phase shorter.
const double kL2 = GNSS_FRQ_IONO[GNSS_SYS_GPS][1];

// One epoch of a receiver with its cursor.
struct Epoch {
    // Cursor through which every helper below selects satellites and signals. Its epoch holds the
    // time set by SetTime.
    GnssObsIter it{};
    // Builds a fresh cursor, empties its epoch and stamps the time. A non-zero reset result shows
    // up only as a failed expectation.
    explicit Epoch(double seconds = 0.0) {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        EXPECT_EQ(ObsResetEpoch(&it), 0);
        SetTime(seconds);
    }
    // Releases the epoch slot taken in the constructor.
    ~Epoch() { ObsFreeEpochSlot(&it, nullptr); }
    // Copying is deleted because each copy's destructor would free the same slot again.
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    // Writes week and seconds into the current epoch's time. Only the seconds vary in most tests.
    void SetTime(double seconds, int16_t week = kWeek) { GnssObsSetEpochTime(week, seconds, it.epoch->time); }
    // Empties the epoch and restamps it, so one Epoch can be reused step after step without
    // signals from the previous step.
    void Reset(double seconds) {
        EXPECT_EQ(ObsResetEpoch(&it), 0);
        SetTime(seconds);
    }
    // Selects a signal of sys/slot/frq, then returns its record. A failed selection is reported as
    // a test failure, but the pointer is still returned.
    GnssObsSigRec* Sig(int sys, int slot, int frq, int sig = 0) {
        EXPECT_EQ(GnssObsSelectSig(&it, 1, sys, slot, frq, sig), 0);
        return GnssObsSigObs(&it);
    }
    // Same as Sig, for the satellite record that holds per-satellite fields such as glo_chn, flags
    // and the iono values.
    GnssObsSatRec* Sat(int sys, int slot) {
        EXPECT_EQ(GnssObsSelectSat(&it, 1, sys, slot), 0);
        return GnssObsSatObs(&it);
    }
    // A signal with code and phase in metres, locked for lock_ms.
    GnssObsSigRec* Obs(int sys, int slot, int frq, double code, double phase, uint32_t lock_ms = 3600000) {
        // The flags below replace any earlier ones, so a phase counts as metres unless the caller
        // adds GNSS_OBS_SIG_CYCLES afterwards.
        GnssObsSigRec* s = Sig(sys, slot, frq);
        s->code = code;
        s->phase = phase;
        s->lock_time = lock_ms;
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
        return s;
    }
    // A GPS satellite whose L1/L2 phases carry the given slant TEC.
    void GpsStec(int slot, double stec, uint32_t lock_ms = 3600000) {
        // Each slot gets its own range, 1 km apart. Code = rho + k*stec and phase = rho - k*stec,
        // so the geometry-free phase difference carries only the TEC.
        const double rho = 2.2e7 + 1000.0 * slot;
        Obs(GNSS_SYS_GPS, slot, 0, rho + kL1 * stec, rho - kL1 * stec, lock_ms);
        Obs(GNSS_SYS_GPS, slot, 1, rho + kL2 * stec, rho - kL2 * stec, lock_ms);
    }
};

// Owns one STEC rover and frees it on destruction.
struct Rover {
    GnssObsSTECRover* r = nullptr;
    // A failed creation leaves r null and is reported through the expectation.
    explicit Rover(uint16_t length = GNSS_STEC_RING_DEFAULT) { EXPECT_EQ(GnssObsNewSTECRover(length, &r), 0); }
    ~Rover() { GnssObsFreeSTECRover(&r); }
    Rover(const Rover&) = delete;
    Rover& operator=(const Rover&) = delete;

    // The ring entry at index current, which is the one the last update wrote.
    const GnssObsSTECRoverEpoch* Current() const { return r->ring[r->current]; }
    // A satellite has a value only if its bit in sats[sys] is set. Otherwise values[sys][slot] is
    // not read and nullptr is returned.
    const GnssObsSTECValue* Value(int sys, int slot) const {
        const GnssObsSTECRoverEpoch* e = Current();
        return (e->sats[sys] >> slot & 1u) ? e->values[sys][slot] : nullptr;
    }
};

// --------------------------------------------------------------- rover

struct PairCase {
    const char* what;
    int sys;
    int chn;
    std::vector<int> frqs;  // frequencies with a phase
    // Its flags are overwritten to code only, so it must not be picked as one of the phases.
    int code_only;          // a frequency with a code only, -1 none
    // Phases are given in cycles and flagged GNSS_OBS_SIG_CYCLES, so the rover has to scale them
    // back with the wavelength.
    bool cycles;
    // Whether the rover is expected to store a TEC for the satellite.
    bool has_value;
};

TEST(STECRover, SlantTecFromTheFirstAndLastPhase) {
    // clang-format off
    const PairCase cases[] = {
        {"GPS L1/L2 in metres",            GNSS_SYS_GPS, 0,    {0, 1},    2,  false, true},
        {"GPS L1/L2 in cycles",            GNSS_SYS_GPS, 0,    {0, 1},    -1, true,  true},
        {"GPS L1/L2/L5: first and last",   GNSS_SYS_GPS, 0,    {0, 1, 2}, -1, false, true},
        {"GPS L1 only",                    GNSS_SYS_GPS, 0,    {0},       1,  false, false},
        {"GLONASS channel +1 in cycles",   GNSS_SYS_GLO, 1,    {0, 1},    4,  true,  true},
        {"GLONASS no channel, FDMA bands", GNSS_SYS_GLO, -128, {0, 1},    -1, false, false},
        {"GLONASS no channel, in cycles",  GNSS_SYS_GLO, -128, {2, 3},    -1, true,  false},
        {"GLONASS no channel, L3/L4",      GNSS_SYS_GLO, -128, {2, 3},    0,  false, true},
    };
    // clang-format on
    const double stec = 12.5;
    // Every case uses a fresh Epoch and Rover, so no ring state passes between cases.
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.what);
        Epoch ep(100.0);
        for (int f : c.frqs) {
            // k depends on the GLONASS channel for FDMA bands. That is why the no-channel cases on
            // bands 0/1 expect no value.
            const double k = GnssIonoFactor(c.sys, f, c.chn);
            const double phase = 2.2e7 - k * stec;
            GnssObsSigRec* s = ep.Obs(c.sys, 3, f, 2.2e7 + k * stec, phase);
            // The phase in cycles is the metre phase divided by the wavelength for the same
            // sys/frq/channel.
            if (c.cycles) {
                s->phase = phase / GnssWavelength(c.sys, f, c.chn);
                s->flags |= GNSS_OBS_SIG_CYCLES;
            }
            ep.Sat(c.sys, 3)->glo_chn = int8_t(c.chn);
        }
        // Applied after all phases are written. For "GPS L1 only" this leaves L2 with a code but
        // no phase, so no pair exists.
        if (c.code_only >= 0) ep.Sig(c.sys, 3, c.code_only)->flags = GNSS_OBS_SIG_CODE;
        Rover rover;
        // With a fresh ring, this first update has no earlier epoch to compare against.
        ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &rover.r), 0);
        const GnssObsSTECValue* v = rover.Value(c.sys, 3);
        ASSERT_EQ(v != nullptr, c.has_value);
        if (v) {
            EXPECT_NEAR(v->stec, stec, 1e-6);
            // Continuity starts at zero on the first epoch a satellite appears.
            EXPECT_EQ(v->continuity_ms, 0u);
        }
    }

    // The worked example: L2 phase 1.0 m longer than L1.
    Epoch ep(100.0);
    // Trace: phase2 - phase1 = -(k2 - k1)*stec = 1 m, so stec = -1/(k2 - k1). With the two factors
    // below this gives about -9.5197 TECU.
    ep.Obs(GNSS_SYS_GPS, 0, 0, 2.2e7, 2.2e7);
    ep.Obs(GNSS_SYS_GPS, 0, 1, 2.2e7, 2.2e7 + 1.0);
    Rover rover;
    ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &rover.r), 0);
    EXPECT_NEAR(rover.Value(GNSS_SYS_GPS, 0)->stec, -9.5197, 1e-4);
    EXPECT_NEAR(rover.Value(GNSS_SYS_GPS, 0)->stec, -1.0 / (0.26741840036072684 - 0.16237244751199473), 1e-9);
}

TEST(STECRover, SameTimeIsRefusedAfterTheRingAdvanced) {
    Epoch ep(100.0);
    ep.GpsStec(0, 5.0);
    // A null rover pointer asks the update to create the rover itself.
    GnssObsSTECRover* r = nullptr;  // created by the update, default length
    ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, GNSS_STEC_RING_DEFAULT);
    // A second update at the same time is refused. The ring still advanced, into an entry that
    // holds no GPS satellite, which is what filled == 2 and the empty mask show.
    EXPECT_EQ(GnssObsUpdateSTECRover(&ep.it, &r), GNSS_OBS_STEC_NOT_NEWER);
    EXPECT_EQ(r->filled, 2);
    EXPECT_EQ(r->ring[r->current]->sats[GNSS_SYS_GPS], 0u);
    // Half a millisecond later is still refused as not newer.
    ep.SetTime(100.0005);
    EXPECT_EQ(GnssObsUpdateSTECRover(&ep.it, &r), GNSS_OBS_STEC_NOT_NEWER);
    // The calculation skips an epoch already in the ring.
    EXPECT_EQ(GnssObsCalcEpoSatValuesSTECRover(&ep.it, &r), 0);
    // The calculation also advanced the ring, to a third entry.
    EXPECT_EQ(r->filled, 3);
    ep.SetTime(101.0);
    EXPECT_EQ(GnssObsCalcEpoSatValuesSTECRover(&ep.it, &r), 0);
    EXPECT_EQ(r->filled, 4);
    // At 101 s the value is stored again: bit 0 is set for slot 0.
    EXPECT_EQ(r->ring[r->current]->sats[GNSS_SYS_GPS], 1u);
    // Freeing through the pointer's address also nulls the caller's pointer.
    GnssObsFreeSTECRover(&r);
    EXPECT_EQ(r, nullptr);
}

// Worked steps: 0.2 TECU in 1 s adds 1000 ms. A 0.3 TECU jump restarts at 0. A lock of 1999 ms
// over a 2000 ms gap restarts. A lock equal to the gap continues from 0 to 2000, then 2500.
TEST(STECRover, ContinuityGrowsUntilAJumpOrShortLock) {
    struct Step {
        double dt;  // s after the previous epoch
        double stec;
        uint32_t lock_ms;
        uint32_t continuity;
    };
    // clang-format off
    const Step steps[] = {
        {0.0, 5.00, 3600000, 0},
        {1.0, 5.20, 3600000, 1000},   // 0.2 TECU: continuous
        {1.0, 5.50, 3600000, 0},      // 0.3 TECU jump
        {1.0, 5.55, 3600000, 1000},
        {2.0, 5.60, 1999,    0},      // locked shorter than the gap
        {2.0, 5.61, 2000,    2000},
        {0.5, 5.62, 500,     2500},
    };
    // clang-format on
    for (uint16_t length : {uint16_t(1), uint16_t(3), uint16_t(60)}) {
        // The same expectations hold for every ring length, including a ring of one entry.
        SCOPED_TRACE(length);
        Rover rover(length);
        Epoch ep;
        double t = 200.0;
        for (const Step& s : steps) {
            t += s.dt;
            // Each step rewrites only slot 7, at the new time.
            ep.Reset(t);
            ep.GpsStec(7, s.stec, s.lock_ms);
            ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &rover.r), 0);
            ASSERT_NE(rover.Value(GNSS_SYS_GPS, 7), nullptr);
            EXPECT_EQ(rover.Value(GNSS_SYS_GPS, 7)->continuity_ms, s.continuity) << "at " << t;
        }
        // filled counts stored epochs up to the ring length: 3 for length 3, and 7 (the step
        // count) for length 60.
        EXPECT_EQ(rover.r->filled, std::min<int>(length, std::size(steps)));
    }
}

TEST(STECRover, SatellitesComingAndGoingAcrossTheRing) {
    // A satellite missing from one epoch starts a new arc; records of
    // satellites gone from the ring are reused for new ones.
    Rover rover(3);
    Epoch ep;
    // Twelve epochs through a ring of three, so ring entries are reused several times.
    for (int k = 0; k < 12; ++k) {
        ep.Reset(300.0 + k);
        // (slot + k) % 4 drops a rotating set of slots. At k=0 slots 0, 4 and 8 are absent; at k=1
        // slots 3 and 7 are.
        for (int slot = 0; slot < 10; ++slot)
            if ((slot + k) % 4 != 0) ep.GpsStec(slot, 1.0 + slot);
        ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &rover.r), 0);
        for (int slot = 0; slot < 10; ++slot) {
            const GnssObsSTECValue* v = rover.Value(GNSS_SYS_GPS, slot);
            if ((slot + k) % 4 == 0) {
                EXPECT_EQ(v, nullptr);
                continue;
            }
            ASSERT_NE(v, nullptr);
            EXPECT_NEAR(v->stec, 1.0 + slot, 1e-6);
            // Present at k-1 means the arc continues. After a one-epoch absence, continuity must
            // be zero again.
            const bool seen_before = k > 0 && (slot + k - 1) % 4 != 0;
            EXPECT_EQ(v->continuity_ms > 0, seen_before) << "k " << k << " slot " << slot;
        }
    }
}

TEST(STECRover, RingLengthAndMissingRing) {
    GnssObsSTECRover* r = nullptr;
    // A zero length is refused and no rover is made.
    EXPECT_EQ(GnssObsNewSTECRover(0, &r), GNSS_OBS_NO_STEC_RING);
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(GnssObsNewSTECRover(2, &r), 0);
    // Re-initialising with zero length, or with no rover, is refused.
    EXPECT_EQ(GnssObsInitSTECRoverRing(0, r), GNSS_OBS_NO_STEC_RING);
    EXPECT_EQ(GnssObsInitSTECRoverRing(5, nullptr), GNSS_OBS_NO_STEC_RING);
    Epoch ep(10.0);
    ep.GpsStec(0, 1.0);
    ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &r), 0);
    // Re-initialising with a new length empties the ring: capacity 4, filled 0.
    ASSERT_EQ(GnssObsInitSTECRoverRing(4, r), 0);  // empty again
    EXPECT_EQ(r->capacity, 4);
    EXPECT_EQ(r->filled, 0);
    GnssObsSTECRoverEpoch *e, *prev;
    // On an empty ring the next entry has no previous entry.
    EXPECT_EQ(GnssObsNextSTECRoverEpoch(r, kWeek, 1.0, &e, &prev), 0);
    EXPECT_EQ(prev, nullptr);
    GnssObsFreeSTECRover(&r);

    // A zero-initialised rover has no ring. pb is not null, so the update does not create a new
    // rover and reports the missing ring.
    GnssObsSTECRover bare{};  // a rover whose ring could not be made
    GnssObsSTECRover* pb = &bare;
    EXPECT_EQ(GnssObsUpdateSTECRover(&ep.it, &pb), GNSS_OBS_NO_STEC_RING);
    EXPECT_EQ(GnssObsNextSTECRoverEpoch(&bare, kWeek, 1.0, &e, &prev), GNSS_OBS_NO_STEC_RING);
}

// -------------------------------------------------------------- aiding

// A rover that saw 100..120 s, 1 s apart: G01 rising 0.01 TECU/s, G02 the
// same with a jump at 111 s (continuous 9 s at 120 s), G05 constant.
class IonoAidingTest : public ::testing::Test {
protected:
    // Slots 0, 1 and 4 are G01, G02 and G05. Twenty-one epochs, from 100 to 120 s.
    void SetUp() override {
        Epoch ep;
        for (int t = 100; t <= 120; ++t) {
            ep.Reset(t);
            ep.GpsStec(0, 5.0 + 0.01 * (t - 100));
            // The 0.3 TECU step at 111 s restarts G02's arc: from 111 to 120 s gives the 9000 ms
            // asserted below.
            ep.GpsStec(1, 5.0 + 0.01 * (t - 100) + (t >= 111 ? 0.3 : 0.0));
            ep.GpsStec(4, 7.0);
            ASSERT_EQ(GnssObsUpdateSTECRover(&ep.it, &rover.r), 0);
        }
        ASSERT_EQ(rover.Value(GNSS_SYS_GPS, 1)->continuity_ms, 9000u);
    }

    // Virtual epoch at 120.2 s: satellites with iono flag and age.
    void Virtual(Epoch& v, double seconds = 120.2) {
        v.Reset(seconds);
        // clang-format off
        const struct { int slot; bool flag; int age; float change; } sats[] = {
            {0, true,  10, 0.03f},  // aided
            {1, true,  10, 0.0f},   // continuous only 9 s of the 10
            {2, true,  10, 0.0f},   // not seen by the rover
            {3, false, 10, 0.0f},   // time of its correction unknown
            {4, true,  30, 0.0f},   // age beyond the ring
        };
        // clang-format on
        for (const auto& s : sats) {
            v.Obs(GNSS_SYS_GPS, s.slot, 0, 2.0e7, 2.0e7);
            v.Obs(GNSS_SYS_GPS, s.slot, 1, 2.0e7, 2.0e7);
            GnssObsSatRec* rec = v.Sat(GNSS_SYS_GPS, s.slot);
            rec->iono_flags = s.flag ? GNSS_OBS_IONO_AIDABLE : 0;
            // With an age of 10 at 120.2 s, the ring epoch used is the one at 110 s, as the
            // printed line below shows.
            rec->iono_age = int16_t(s.age);
            // Subtracted from the TEC change found in the ring before the delay is applied.
            rec->iono_model_change = s.change;
        }
    }

    // One character per slot 0..4: 'x' when the satellite is flagged excluded.
    static std::string Excluded(Epoch& v) {
        std::string out;
        for (int slot = 0; slot < 5; ++slot)
            out += (v.Sat(GNSS_SYS_GPS, slot)->flags & GNSS_OBS_SAT_EXCLUDED) ? 'x' : '.';
        return out;
    }

    Rover rover;
};

TEST_F(IonoAidingTest, AidsFromTheRingEpochAtTheCorrectionAge) {
    Epoch v;
    Virtual(v);
    // G01's L2 phase held in cycles moves by the delay in cycles.
    const double lambda2 = GNSS_FRQ_WAVELENGTH[GNSS_SYS_GPS][1];
    // 2.0e7 m expressed in cycles. The aiding must move it by the delay in cycles, not in metres.
    v.Sig(GNSS_SYS_GPS, 0, 1)->phase = 2.0e7 / lambda2;
    v.Sig(GNSS_SYS_GPS, 0, 1)->flags |= GNSS_OBS_SIG_CYCLES;
    // Going by the case labels in the next test, the first field is the mode, the third the
    // reference window and the fourth the age limit.
    const IonoAidingParams par{0, 2, 0.0, 0};
    int aided = -1, visited = -1, max_age = -1;
    testing::internal::CaptureStdout();
    // max_age is 10: G05's age of 30 is reported as impossible and is not counted.
    EXPECT_EQ(IonoAiding(&v.it, rover.r, &par, &aided, &visited, &max_age), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "IonoAiding at 120.200\n"
              "IonoAiding at 120.200, age 10\n"
              "G01     110.000  120.000   10    +10.0   +3.0   +7.0\n"
              "IonoAiding at 120.200, impossible, age 30\n");
    EXPECT_EQ(aided, 1);
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(max_age, 10);
    // In mode 0 each satellite that could not be aided is excluded: G02 for its short arc, slot 2
    // for its absence, slot 3 for no flag, G05 for its age.
    EXPECT_EQ(Excluded(v), ".xxxx");

    // d = 5.20 - 5.10, less the model's 0.03: 0.07 TECU.
    const double corr = 0.1 - double(0.03f);
    // The delay added to a virtual signal is k * corr: code grows by it and phase shrinks by it,
    // at each frequency's own factor.
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 0)->phase, 2.0e7 - kL1 * corr, 1e-7);
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 0)->code, 2.0e7 + kL1 * corr, 1e-7);
    // The cycle phase is the metre result divided by the L2 wavelength.
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 1)->phase, (2.0e7 - kL2 * corr) / lambda2, 1e-7);
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 1)->code, 2.0e7 + kL2 * corr, 1e-7);
    EXPECT_EQ(v.Sig(GNSS_SYS_GPS, 1, 0)->phase, 2.0e7);  // not aided: unchanged
}

TEST_F(IonoAidingTest, ModeAgeLimitAndReferenceWindow) {
    struct Case {
        const char* what;
        IonoAidingParams par;
        bool null_params;
        double seconds;
        bool empty_rover;
        int age0;  // iono age of G01
        int aided;
        const char* excluded;
    };
    // clang-format off
    const Case cases[] = {
        {"mode 1 excludes none",           {1, 0, 0.0, 0},  false, 120.2, false, 10, 1, "....."},
        {"age limit keeps the aidable",    {0, 0, 0.0, 10}, false, 120.2, false, 10, 1, "..xxx"},
        {"no parameters: 8 s back, 2.1 s", {},              true,  122.0, false, 10, 2, "..xxx"},
        {"reference beyond 2.1 s",         {},              true,  122.2, false, 10, 0, "xxxxx"},
        {"wider reference window",         {0, 0, 3.0, 0},  false, 122.2, false, 10, 2, "..xxx"},
        {"age 0: reference is the epoch",  {0, 0, 0.0, 0},  false, 120.2, false, 0,  1, ".xxxx"},
        {"mode 0, empty ring",             {0, 0, 0.0, 0},  false, 120.2, true,  10, 0, "xxxxx"},
        {"mode 1, empty ring",             {1, 0, 0.0, 0},  false, 120.2, true,  10, 0, "....."},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case builds its own virtual epoch, so exclusions do not carry over between cases.
        SCOPED_TRACE(c.what);
        Epoch v;
        Virtual(v, c.seconds);
        v.Sat(GNSS_SYS_GPS, 0)->iono_age = int16_t(c.age0);
        // A rover with no epochs, used by the empty-ring cases.
        Rover empty;
        int aided = -1, visited = -1;
        // The max-age output is optional here and passed as null.
        EXPECT_EQ(IonoAiding(&v.it, c.empty_rover ? empty.r : rover.r, c.null_params ? nullptr : &c.par, &aided,
                             &visited, nullptr),
                  0);
        EXPECT_EQ(aided, c.aided);
        EXPECT_EQ(visited, 5);
        EXPECT_EQ(Excluded(v), c.excluded);
    }
    // With the reference as the epoch at the age the satellite is left as it is.
    Epoch v;
    Virtual(v);
    // With age 0 the reference epoch is the epoch itself, so there is no TEC change to apply.
    v.Sat(GNSS_SYS_GPS, 0)->iono_age = 0;
    ASSERT_EQ(IonoAiding(&v.it, rover.r, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(v.Sig(GNSS_SYS_GPS, 0, 0)->phase, 2.0e7);
    // Excluded satellites are not visited again; a null rover aids nothing.
    int aided = -1, visited = -1;
    // Only G01 is still unexcluded, so one satellite is visited. With no rover nothing is aided
    // and G01 becomes excluded too.
    ASSERT_EQ(IonoAiding(&v.it, nullptr, nullptr, &aided, &visited, nullptr), 0);
    EXPECT_EQ(aided, 0);
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(Excluded(v), "xxxxx");
}

// --------------------------------------------------------- post-filter

TEST(STECPostfilter, WithoutSlantIonoOnlyTheFirstLine) {
    // The post-filter is created empty: no satellite bit is set until a filter is made.
    GnssObsSTECPostfilter* pf = nullptr;
    ASSERT_EQ(GnssObsNewSTECPostfilter(&pf), 0);
    Epoch v(345600.0);
    v.GpsStec(0, 3.0);
    // slant_iono and mapping are set, but GNSS_OBS_SAT_SLANT_IONO is not. That flag gates the
    // post-filter, so the phase stays as written.
    v.Sat(GNSS_SYS_GPS, 0)->slant_iono = 3.0;
    v.Sat(GNSS_SYS_GPS, 0)->mapping = 2.0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GnssObsApplySTECPostfilter(&v.it, pf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "STECPostfilter at 345600.000\n");
    EXPECT_EQ(v.Sig(GNSS_SYS_GPS, 0, 0)->phase, 2.2e7 - kL1 * 3.0);
    EXPECT_EQ(pf->sats[GNSS_SYS_GPS], 0u);
    GnssObsFreeSTECPostfilter(&pf);
    EXPECT_EQ(pf, nullptr);
    // A null post-filter is refused before anything is printed.
    EXPECT_EQ(GnssObsApplySTECPostfilter(&v.it, nullptr), GNSS_OBS_NO_STEC_FILTER);
}

TEST(STECPostfilter, ReplacesTheSlantByTheFilteredOne) {
    GnssObsSTECPostfilter* pf = nullptr;
    ASSERT_EQ(GnssObsNewSTECPostfilter(&pf), 0);
    Epoch v;
    // Rebuilds the same three satellites at time t, so repeated calls feed the post-filter a
    // constant slant of 10 TECU.
    auto fill = [&](double t) {
        v.Reset(t);
        v.Obs(GNSS_SYS_GPS, 0, 0, 2.0e7, 2.0e7);
        v.Obs(GNSS_SYS_GPS, 0, 1, 2.0e7, 2.0e7);
        GnssObsSatRec* s = v.Sat(GNSS_SYS_GPS, 0);
        s->flags |= GNSS_OBS_SAT_SLANT_IONO;
        s->slant_iono = 10.0;
        s->mapping = 2.0;
        // Elevation and its rate feed into the printed line. The GLONASS satellite leaves them at
        // zero.
        s->elevation = 0.5;
        s->elevation_rate = 1e-4;
        // GLONASS without channel: its FDMA band keeps its values.
        v.Obs(GNSS_SYS_GLO, 2, 0, 2.0e7, 2.0e7);
        v.Obs(GNSS_SYS_GLO, 2, 2, 2.0e7, 2.0e7);
        s = v.Sat(GNSS_SYS_GLO, 2);
        s->flags |= GNSS_OBS_SAT_SLANT_IONO;
        s->slant_iono = 10.0;
        s->mapping = 2.0;
        // No usable mapping factor: left alone, no filter.
        v.Obs(GNSS_SYS_GAL, 5, 0, 2.0e7, 2.0e7);
        v.Sat(GNSS_SYS_GAL, 5)->flags |= GNSS_OBS_SAT_SLANT_IONO;
        v.Sat(GNSS_SYS_GAL, 5)->slant_iono = 10.0;
    };
    // The first call creates the filters.
    fill(1000.0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(GnssObsApplySTECPostfilter(&v.it, pf), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    // First update: vertical 5 TECU against the prior variance 10000.
    const double filtered = 2.0 * 5.0 * 10000.0 / 10000.25;
    EXPECT_EQ(out,
              "STECPostfilter at 1000.000\n"
              "SPF 1000.000  G01  10.0000  5.0000  2.00000000 -0.000316701  9.9998\n"
              "SPF 1000.000  R03  10.0000  5.0000  2.00000000 -0.000000000  9.9998\n");
    // The filtered slant minus the original, applied as -k*d to phases and +k*d to codes.
    const double d = filtered - 10.0;
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 0)->phase, 2.0e7 - kL1 * d, 1e-8);
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 1)->code, 2.0e7 + kL2 * d, 1e-8);
    // Band 0 of a GLONASS satellite without a channel keeps its values, while band 2 is corrected
    // with its own factor.
    EXPECT_EQ(v.Sig(GNSS_SYS_GLO, 2, 0)->phase, 2.0e7);
    EXPECT_NEAR(v.Sig(GNSS_SYS_GLO, 2, 2)->code, 2.0e7 + GNSS_FRQ_IONO[GNSS_SYS_GLO][2] * d, 1e-8);
    EXPECT_EQ(v.Sig(GNSS_SYS_GAL, 5, 0)->phase, 2.0e7);
    // Satellite masks of the post-filter: bit 0 for G01, bit 2 for R03, and none for the Galileo
    // satellite.
    EXPECT_EQ(pf->sats[GNSS_SYS_GPS], 1u);
    EXPECT_EQ(pf->sats[GNSS_SYS_GLO], 4u);
    EXPECT_EQ(pf->sats[GNSS_SYS_GAL], 0u);
    const GnssObsSTECFilter* f = pf->filters[GNSS_SYS_GPS][0];
    ASSERT_NE(f, nullptr);
    // The post-filter stamps each filter with the epoch's week and seconds after the update.
    EXPECT_EQ(f->week, uint16_t(kWeek));
    EXPECT_EQ(f->seconds, 1000.0);

    // The same filter goes on; a constant ionosphere pulls it to the value.
    for (int k = 1; k <= 60; ++k) {
        fill(1000.0 + 30.0 * k);
        testing::internal::CaptureStdout();
        ASSERT_EQ(GnssObsApplySTECPostfilter(&v.it, pf), 0);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(pf->filters[GNSS_SYS_GPS][0], f);
    // Its TEC state settles at the constant vertical 5 TECU, so the slant correction and the phase
    // shift go to zero.
    EXPECT_NEAR(f->filter->X[0], 5.0, 1e-3);
    EXPECT_NEAR(v.Sig(GNSS_SYS_GPS, 0, 0)->phase, 2.0e7, 1e-3);
    GnssObsFreeSTECPostfilter(&pf);
}

// The post-filter's number text is printf's "%.<d>f" byte for byte: random
// magnitudes, values next to a rounding half, signed zeros and small
// negatives, huge and non-finite values.
TEST(STECPostfilter, NumberTextEqualsPrintf) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> values = {0.0,     -0.0,    -1e-12,  0.5,         1.5,  2.5,   0.125,  -0.125,     1e-5,
                                  0.00005, 0.00015, 9.99995, 604799.9995, 1e15, 1e300, -1e300, 123456789.0};
    values.push_back(std::numeric_limits<double>::infinity());
    values.push_back(-std::numeric_limits<double>::infinity());
    values.push_back(std::numeric_limits<double>::quiet_NaN());
    for (int k = 0; k < 5000; ++k) {
        // Magnitudes from 1e-10 to 1e6, with random sign and scale.
        const double mag = std::pow(10.0, 16.0 * u(rng) - 10.0);
        values.push_back((u(rng) < 0.5 ? -1.0 : 1.0) * mag * u(rng));
        // Halves at the last decimal, as far as binary allows.
        values.push_back((std::floor(u(rng) * 1e6) + 0.5) / std::pow(10.0, 1 + k % 9));
    }
    // 512 bytes hold %.9f of ±1e300: 301 digits, sign, point and 9 decimals.
    char want[512], got[512];
    for (double v : values)
        for (int d = 0; d <= 9; ++d) {
            std::snprintf(want, sizeof(want), "%.*f", d, v);
            // put_fixed returns the text length, which must equal strlen of printf's text.
            const int n = gnss_obsctl_detail::put_fixed(got, sizeof(got), v, d);
            ASSERT_STREQ(got, want) << "d " << d;
            ASSERT_EQ(n, int(std::strlen(want)));
        }
}

// --------------------------------------------------------- STEC filter

struct Filter {
    // Owns one STEC filter and frees it on destruction.
    GnssObsSTECFilter* f = nullptr;
    Filter() { EXPECT_EQ(GnssObsNewSTECFilter(&f), 0); }
    ~Filter() { GnssObsFreeSTECFilter(&f); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    // Covariance entries are read through kf_pidx, which maps (i, j) to the stored index of P.
    double P(int i, int j) const { return f->filter->P[kf_pidx(i, j)]; }
    // One update at t seconds (week kWeek), with the time stored as the
    // post-filter does.
    void Update(double t, double q, double tau, double z, double r) {
        ASSERT_EQ(GnssObsUpdateSTECFilter(f, kWeek, t, q, tau, z, r), 0);
        f->week = kWeek;
        f->seconds = t;
    }
    // Sylvester's test for a 2x2 symmetric matrix: both diagonals positive and a positive
    // determinant.
    bool PositiveDefinite() const {
        return P(0, 0) > 0.0 && P(1, 1) > 0.0 && P(0, 0) * P(1, 1) - P(0, 1) * P(0, 1) > 0.0;
    }
};

TEST(STECFilter, CreationAndFirstUpdate) {
    Filter fl;
    // Two states: X[0] is the TEC and X[1] its rate, as the dense model below propagates them.
    EXPECT_EQ(fl.f->states, 2);
    EXPECT_EQ(fl.P(0, 0), 10000.0);
    EXPECT_EQ(fl.P(1, 1), 1.0);
    EXPECT_EQ(fl.P(0, 1), 0.0);
    // A filter without a time is not propagated before its first value.
    fl.Update(345600.0, 1e-4, 300.0, 8.0, 0.25);
    // Trace: 8 * 10000 / 10000.25 is the prior 0 pulled towards z with gain P/(P + r).
    EXPECT_NEAR(fl.f->filter->X[0], 8.0 * 10000.0 / 10000.25, 1e-12);
    EXPECT_NEAR(fl.P(0, 0), 10000.0 * 0.25 / 10000.25, 1e-12);
    // P(0,1) is zero, so the TEC measurement gives no gain to the rate and its variance stays 1.
    EXPECT_EQ(fl.P(1, 1), 1.0);
    // A null filter is refused.
    EXPECT_EQ(GnssObsUpdateSTECFilter(nullptr, kWeek, 0.0, 1e-4, 300.0, 0.0, 1.0), GNSS_OBS_NO_STEC_FILTER);
    GnssObsFreeSTECFilter(&fl.f);
    EXPECT_EQ(fl.f, nullptr);
}

// The time update against F P F' + Q formed densely, followed by the
// scalar measurement update of the TEC.
TEST(STECFilter, TimeUpdateEqualsDensePropagation) {
    std::mt19937_64 rng(23105);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 500; ++k) {
        Filter fl;
        // Random SPD covariance, state, time step and constants.
        const double a = 0.1 + 100.0 * u(rng), c = 1e-4 + u(rng), rho = 1.8 * u(rng) - 0.9;
        const double P0[2][2] = {{a, rho * std::sqrt(a * c)}, {rho * std::sqrt(a * c), c}};
        double* P = fl.f->filter->P;
        P[kf_pidx(0, 0)] = P0[0][0];
        P[kf_pidx(0, 1)] = P0[0][1];
        P[kf_pidx(1, 1)] = P0[1][1];
        const double x0[2] = {20.0 * u(rng), u(rng) - 0.5};
        fl.f->filter->X[0] = x0[0];
        fl.f->filter->X[1] = x0[1];
        fl.f->week = kWeek;
        fl.f->seconds = 1000.0;
        // Every 50th case draws a gap of up to 5000 s, so g reaches the cut-off below.
        const double dt = k % 50 == 0 ? 5000.0 * u(rng) : 120.0 * u(rng);
        const double tau = 1.0 + 1000.0 * u(rng), q = 1e-6 + 1e-3 * u(rng);
        const double z = 20.0 * u(rng), r = 0.01 + u(rng);
        fl.Update(1000.0 + dt, q, tau, z, r);

        // The reference takes g as 0 once dt/tau exceeds 10.
        const double g = -dt / tau < -10.0 ? 0.0 : std::exp(-dt / tau);
        // TEC integrates its rate over dt, and the rate decays by g.
        const double F[2][2] = {{1.0, dt}, {0.0, g}};
        // Noise enters only the rate. (1 - g²) q keeps a stationary rate variance of q.
        const double Q[2][2] = {{0.0, 0.0}, {0.0, (1.0 - g * g) * q}};
        double Pp[2][2];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                double s = Q[i][j];
                for (int m = 0; m < 2; ++m)
                    for (int n = 0; n < 2; ++n) s += F[i][m] * P0[m][n] * F[j][n];
                Pp[i][j] = s;
            }
        const double xp[2] = {x0[0] + dt * x0[1], g * x0[1]};
        // Scalar update measuring TEC only: innovation variance Pp00 + r, with gains Pp00/S and
        // Pp10/S.
        const double S = Pp[0][0] + r;
        const double K[2] = {Pp[0][0] / S, Pp[1][0] / S};
        const double nu = z - xp[0];
        // The tolerance scales with the predicted TEC variance, which grows with dt² times the
        // rate variance.
        const double scale = 1.0 + std::fabs(Pp[0][0]);
        EXPECT_NEAR(fl.f->filter->X[0], xp[0] + K[0] * nu, 1e-9 * (1.0 + std::fabs(xp[0]) + std::fabs(nu)));
        EXPECT_NEAR(fl.f->filter->X[1], xp[1] + K[1] * nu, 1e-9 * (1.0 + std::fabs(nu)));
        EXPECT_NEAR(fl.P(0, 0), Pp[0][0] - K[0] * Pp[0][0], 1e-9 * scale);
        EXPECT_NEAR(fl.P(0, 1), Pp[0][1] - K[0] * Pp[1][0], 1e-9 * scale);
        EXPECT_NEAR(fl.P(1, 1), Pp[1][1] - K[1] * Pp[1][0], 1e-9 * scale);
    }
}

TEST(STECFilter, StaysPositiveDefiniteAndTendsToTheProcessNoise) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Filter fl;
    double t = 0.0;
    for (int k = 0; k < 10000; ++k) {
        // Mostly forward, now and then a long gap or a step back in time.
        const double pick = u(rng);
        // 1% of steps go back up to 30 s and 2% jump up to 20000 s. The rest move forward up to 60
        // s.
        t += pick < 0.01 ? -30.0 * u(rng) : pick < 0.03 ? 20000.0 * u(rng) : 60.0 * u(rng);
        const double q = 1e-6 + 1e-3 * u(rng), tau = 1.0 + 1000.0 * u(rng);
        fl.Update(100000.0 + t, q, tau, 30.0 * u(rng), 0.01 + u(rng));
        ASSERT_TRUE(fl.PositiveDefinite()) << "step " << k;
    }

    // Without measurements (an infinitely uncertain one) the rate's
    // variance returns to q.
    Filter idle;
    // One real measurement at 1 s. After that, r = 1e30 gives the measurements no weight.
    idle.Update(0.0 + 1.0, 1e-4, 300.0, 5.0, 0.25);
    for (int k = 1; k <= 200; ++k) {
        idle.Update(1.0 + 30.0 * k, 1e-4, 300.0, 0.0, 1e30);
        ASSERT_TRUE(idle.PositiveDefinite());
    }
    // Rate variance follows P11 ← g² P11 + (1 - g²) q. Over 200 steps of 30 s with tau 300, g² to
    // the power 200 is exp(-40), so only q remains.
    EXPECT_NEAR(idle.P(1, 1), 1e-4, 1e-10);
}

// TEC simulated with the filter's own model: the normalised innovations
// squared average 1.
TEST(STECFilter, InnovationsMatchTheirVariance) {
    const double q = 1e-4, tau = 300.0, r = 0.25, dt = 30.0;
    const double g = std::exp(-dt / tau);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> n01(0.0, 1.0);
    Filter fl;
    // Initial TEC and rate have standard deviations 100 and 1, matching the initial variances
    // 10000 and 1.
    double tec = 100.0 * n01(rng), rate = n01(rng);  // drawn from the prior
    const int steps = 20000;
    double nis = 0.0;
    for (int k = 0; k < steps; ++k) {
        if (k) {
            tec += rate * dt;
            // The same decay and noise as the filter's model, so the simulation and the filter
            // agree.
            rate = g * rate + std::sqrt((1.0 - g * g) * q) * n01(rng);
        }
        const double z = tec + std::sqrt(r) * n01(rng);
        fl.Update(1000.0 + dt * k, q, tau, z, r);
        // Accumulates dx² / (hqh + r) for every step, including the first.
        nis += fl.f->filter->dx * fl.f->filter->dx / (fl.f->filter->hqh + r);
    }
    EXPECT_NEAR(nis / steps, 1.0, 0.05);
}

}  // namespace
