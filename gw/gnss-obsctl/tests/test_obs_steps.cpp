/*
 * Tests the per-epoch correction steps of the observation control. The displacement steps (solid
 * tide, site velocity, datum, pole tide and external displacement) fill a north/east/up plus X/Y/Z
 * block in the epoch header and add it to total_displacement. The signal steps cover exclusions,
 * phase to metres with GLONASS channels, receiver biases, satellite and frequency terms, and
 * quarter-cycle auto alignment; a last step computes satellite states from a broadcast collection.
 * The Steps fixture puts the station at the IERS test position and opens one GPS epoch; other
 * tests open their own epochs and build records with Code and Cycles. Most steps are checked to
 * act only once per epoch, guarded by their header bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/datum.h"
#include "gnss_base/geodesy.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obs_ctl_fixture.h"
#include "tides/tidelib_cache.h"
#include "tides/tidelib_poletide.h"

namespace {

// IERS solid-tide test case 1: the station, and 2009-04-13 0h UTC in GPS time.
constexpr double kIersXyz[3] = {4075578.385, 931852.890, 4801570.154};
constexpr int kWeek = 1527;
// Seconds of week: 86400 reaches Monday of week 1527, and 15 is the GPS-UTC leap-second offset
// then in force.
constexpr double kSow = 86400.0 + 15.0;

struct Steps : ::testing::Test {
    CtlFixture f;
    void SetUp() override {
        // The steps read the station's geodetic ell and its rotation rot, both derived here from
        // X/Y/Z.
        ASSERT_EQ(StaPosSet(&f.ctl->station, nullptr, kIersXyz), 0);
        ASSERT_NE(f.Open(kWeek, kSow), nullptr);
        f.Code(0, 4, 0, 0, 2.2e7);
        f.Current();
    }
    GnssObsHeader* h() { return f.Header(); }
    // Header flags with the projection marked done, as after the generator's
    // projection step.
    void projected() { h()->flags |= GNSS_OBS_HDR_DISPL_PROJECTED; }
};

TEST_F(Steps, DisplacementStepsRunOncePerEpochAndClearTheProjection) {
    const double vel[3] = {0.001, -0.002, 0.003};
    // North/east/up and X/Y/Z velocities, with their reference epoch at MJD 54900.
    ASSERT_EQ(StaPosSetVelocity(f.ctl->station, vel, vel, 54900.0), 0);
    GLOBAL_DATUM datum{};
    datum.dx = 0.1;
    f.ctl->datum = &datum;
    // Static because a lambda without captures is needed to convert to the pole_model function
    // pointer; the count shows the model ran once over both calls.
    static double pole_calls = 0;
    static const poletide_eop eop{};
    f.ctl->pole_data = &eop;
    f.ctl->pole_model = [](poletide_ctx**, const poletide_eop*, const double&, const double&, const double&, const int&,
                           double* dneu) {
        pole_calls += 1;
        dneu[0] = 0.001;
        dneu[1] = 0.002;
        dneu[2] = 0.003;
        // Despite this nonzero return, the step still reports 0, as the loop asserts.
        return 44005;
    };
    struct Step {
        const char* what;
        int (*run)(ObsCtl*);
        uint32_t bit;
        const double* block;
    };
    const GnssObsHeader* hd = h();
    // Each step is paired with its header bit and its six-value block, north/east/up then X/Y/Z.
    const Step steps[] = {
        {"solid earth tide", GnssObsSolidEarthTide, GNSS_OBS_HDR_SOLID_TIDE, hd->solid_tide},
        {"site velocity", GnssObsSiteVelocity, GNSS_OBS_HDR_SITE_VELOCITY, hd->site_velocity},
        {"datum", GnssObsDatumDisplacement, GNSS_OBS_HDR_DATUM, hd->datum_displacement},
        {"pole tide", GnssObsPoleTide, GNSS_OBS_HDR_POLE_TIDE, hd->pole_tide},
    };
    double total[6] = {};
    for (const Step& s : steps) {
        // Marking the displacement projected before each run shows that a step which adds
        // something clears the mark.
        projected();
        ASSERT_EQ(s.run(f.ctl), 0) << s.what;
        EXPECT_TRUE(h()->flags & s.bit) << s.what;
        EXPECT_FALSE(h()->flags & GNSS_OBS_HDR_DISPL_PROJECTED) << s.what;
        // A nonzero up or X component shows that something was added.
        EXPECT_GT(std::fabs(s.block[2]) + std::fabs(s.block[3]), 0.0) << s.what;
        for (int i = 0; i < 6; ++i) total[i] += s.block[i];
        // total_displacement is the running sum of every block applied so far.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(h()->total_displacement[i], total[i], 1e-12) << s.what;
        // The second call on the same epoch applies nothing.
        projected();
        // The projected mark survives the second call, so nothing was added again.
        ASSERT_EQ(s.run(f.ctl), 0) << s.what;
        EXPECT_TRUE(h()->flags & GNSS_OBS_HDR_DISPL_PROJECTED) << s.what;
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(h()->total_displacement[i], total[i], 1e-12) << s.what;
    }
    EXPECT_EQ(pole_calls, 1);
    // The pole tide's X/Y/Z is the station rotation of north/east/up.
    double xyz[3];
    // Rotating north/east/up with the station matrix gives the X/Y/Z half of the block.
    c_mat3vec(f.ctl->station->rot, hd->pole_tide, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(hd->pole_tide[3 + i], xyz[i], 1e-15);
    // The datum is a local, so the control must not keep pointing at it.
    f.ctl->datum = nullptr;
}

TEST_F(Steps, SolidEarthTideAddsExactlyTheModelDisplacement) {
    ASSERT_EQ(GnssObsSolidEarthTide(f.ctl), 0);
    tides_cache* cache = nullptr;
    double neu[3], xyz[3];
    // The same station, week, seconds and option 1 as the step; exact equality shows the step adds
    // the model output unchanged.
    ASSERT_EQ(tides_solid_earth(f.ctl->station->ell, kWeek, neu, xyz, 1, &cache, kSow), 0);
    tides_free(&cache);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h()->solid_tide[i], neu[i]);
        EXPECT_EQ(h()->solid_tide[3 + i], xyz[i]);
        EXPECT_EQ(h()->total_displacement[i], neu[i]);
        EXPECT_EQ(h()->total_displacement[3 + i], xyz[i]);
    }
    // Centimetres at this place and time.
    EXPECT_GT(std::fabs(xyz[0]) + std::fabs(xyz[1]) + std::fabs(xyz[2]), 0.01);
}

TEST_F(Steps, FailingTideModelLeavesTheStepOpen) {
    StaPos* good = nullptr;
    ASSERT_EQ(StaPosSet(&good, nullptr, kIersXyz), 0);
    // Swapping contents keeps f.ctl->station the same object while the original position waits in
    // good for the restore.
    std::swap(*good, *f.ctl->station);
    f.ctl->station->ell[0] = NAN;  // a station the model cannot take
    projected();
    // The model's failure code is passed on, and the step is neither marked done nor counted as
    // projected.
    EXPECT_EQ(GnssObsSolidEarthTide(f.ctl), 23001);
    EXPECT_FALSE(h()->flags & GNSS_OBS_HDR_SOLID_TIDE);
    EXPECT_TRUE(h()->flags & GNSS_OBS_HDR_DISPL_PROJECTED);
    for (double d : h()->total_displacement) EXPECT_EQ(d, 0.0);
    std::swap(*good, *f.ctl->station);
    StaPosFree(&good);
    // After the restore, the step runs, because the failure left its bit clear.
    EXPECT_EQ(GnssObsSolidEarthTide(f.ctl), 0);
    EXPECT_TRUE(h()->flags & GNSS_OBS_HDR_SOLID_TIDE);
    EXPECT_NE(h()->total_displacement[2], 0.0);
}

TEST_F(Steps, StationChoiceAndMissingStation) {
    // With no station anywhere, the steps that need one return 23021, while site velocity counts
    // as done without adding anything.
    StaPosFree(&f.ctl->station);
    EXPECT_EQ(GnssObsGetStation(f.ctl), nullptr);
    EXPECT_EQ(GnssObsSolidEarthTide(f.ctl), 23021);
    const double d[3] = {0.1, 0.2, 0.3};
    EXPECT_EQ(GnssObsSsr3Displ(f.ctl, d), 23021);
    EXPECT_EQ(GnssObsSiteVelocity(f.ctl), 0);  // no station: done, nothing added
    EXPECT_TRUE(h()->flags & GNSS_OBS_HDR_SITE_VELOCITY);
    for (double v : h()->total_displacement) EXPECT_EQ(v, 0.0);
    // Override of the epoch, then of the control (GnssObsGetStation only).
    ASSERT_EQ(StaPosSet(&f.ctl->cur->epoch->station, nullptr, kIersXyz), 0);
    // The epoch's own station takes precedence over the control's.
    EXPECT_EQ(GnssObsGetStation(f.ctl), f.ctl->cur->epoch->station);
    ASSERT_EQ(StaPosSet(&f.ctl->station_override, nullptr, kIersXyz), 0);
    // The control's override takes precedence over both.
    EXPECT_EQ(GnssObsGetStation(f.ctl), f.ctl->station_override);
    EXPECT_EQ(GnssObsSolidEarthTide(f.ctl), 0);
    // No Earth-orientation record attached (the control's default), then no
    // pole model either.
    EXPECT_EQ(GnssObsPoleTide(f.ctl), 23117);
    // Removing the model as well gives a different code, 23129, from the missing Earth-orientation
    // record.
    f.ctl->pole_model = nullptr;
    EXPECT_EQ(GnssObsPoleTide(f.ctl), 23129);
    EXPECT_EQ(GnssObsCorrNop(), 0);
}

// The pole tide of the library: a station with an Earth-orientation record
// gets the displacement once per epoch (in both frames); without a record the
// step answers that none is attached and adds nothing.
TEST_F(Steps, PoleTideFromAnEarthOrientationRecord) {
    // By default no Earth-orientation record is attached, so no pole context is created and
    // nothing is added.
    EXPECT_EQ(GnssObsPoleTide(f.ctl), GNSS_OBS_NO_POLE_DATA);
    EXPECT_FALSE(h()->flags & GNSS_OBS_HDR_POLE_TIDE);
    EXPECT_EQ(f.ctl->pole_ctx, nullptr);
    for (double v : h()->total_displacement) EXPECT_EQ(v, 0.0);

    poletide_eop eop{};
    eop.m1 = 0.1;
    eop.m2 = 0.3;
    eop.update_counter = 1;
    f.ctl->pole_data = &eop;
    // With a record attached, the step creates the pole context on the control.
    ASSERT_EQ(GnssObsPoleTide(f.ctl), 0);
    ASSERT_NE(f.ctl->pole_ctx, nullptr);
    const StaPos* sp = GnssObsGetStation(f.ctl);
    double want[3];
    // The direct library call reuses the step's context and the station's geodetic position to
    // give the expected north/east/up.
    ASSERT_EQ(poletide_displacement(&f.ctl->pole_ctx, &eop, sp->ell[0], sp->ell[1], sp->ell[2], 0, want), 0);
    // The up component must be large enough for the comparison to mean something.
    EXPECT_GT(std::fabs(want[2]), 5e-4);
    double xyz[3];
    c_mat3vec(sp->rot, want, xyz);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(h()->pole_tide[i], want[i]);
        EXPECT_DOUBLE_EQ(h()->pole_tide[3 + i], xyz[i]);
        EXPECT_DOUBLE_EQ(h()->total_displacement[i], want[i]);
        EXPECT_DOUBLE_EQ(h()->total_displacement[3 + i], xyz[i]);
    }
    // Once per epoch.
    ASSERT_EQ(GnssObsPoleTide(f.ctl), 0);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(h()->total_displacement[i], want[i]);
    // The control frees the context it owns (checked by the leak sanitizer).
}

TEST_F(Steps, SiteVelocityOverTheDaysSinceItsEpoch) {
    const double neu[3] = {0.001, 0.002, -0.0005};
    ASSERT_EQ(StaPosSetVelocity(f.ctl->station, neu, nullptr, 54000.5), 0);
    ASSERT_EQ(GnssObsSiteVelocity(f.ctl), 0);
    const GnssObsEpochTime* t = f.ctl->cur->epoch->time;
    // Days from the velocity's reference epoch: MJD 54934 plus 15 seconds, minus 54000.5.
    const double dt = t->mjd + t->day_fraction - 54000.5;
    EXPECT_NEAR(dt, 54934.0 + 15.0 / 86400.0 - 54000.5, 1e-9);
    const StaPos* sp = f.ctl->station;
    for (int i = 0; i < 3; ++i) {
        // The displacement is velocity times elapsed days, in each frame.
        EXPECT_EQ(h()->site_velocity[i], sp->vel_neu[i] * dt);
        EXPECT_EQ(h()->site_velocity[3 + i], sp->vel_xyz[i] * dt);
    }
    EXPECT_EQ(sp->vel_neu[0], neu[0]);
}

TEST_F(Steps, DatumShiftAgainstAnIndependentHelmert) {
    GLOBAL_DATUM d{};
    d.t0 = 2005.0;
    d.dx = 0.05, d.dy = -0.02, d.dz = 0.03;
    d.rx = 2e-9, d.ry = -1e-9, d.rz = 3e-9;
    d.s = 1.5e-9;
    d.has_rates = 1;
    d.dxdot = 0.001, d.dydot = 0.002, d.dzdot = -0.001;
    d.rxdot = 1e-10, d.rydot = 2e-10, d.rzdot = -1e-10;
    d.sdot = 1e-10;
    f.ctl->datum = &d;
    EXPECT_EQ(GnssObsDatumDisplacement(f.ctl), 0);
    // The datum parameters are moved to the epoch's decimal year, dt years after t0 = 2005.
    const double t = f.ctl->cur->epoch->time->decimal_year;
    const double dt = t - d.t0;
    // T + (s I + R) X with the rotation as a skew matrix, all at epoch t.
    const double T[3] = {d.dx + dt * d.dxdot, d.dy + dt * d.dydot, d.dz + dt * d.dzdot};
    const double rx = d.rx + dt * d.rxdot, ry = d.ry + dt * d.rydot, rz = d.rz + dt * d.rzdot, s = d.s + dt * d.sdot;
    // Scale sits on the diagonal and the rotations form a skew matrix, so M*X adds the scale and
    // rotation terms to T.
    const double M[3][3] = {{s, -rz, ry}, {rz, s, -rx}, {-ry, rx, s}};
    const double* X = f.ctl->station->xyz;
    for (int i = 0; i < 3; ++i) {
        const double want = T[i] + M[i][0] * X[0] + M[i][1] * X[1] + M[i][2] * X[2];
        EXPECT_NEAR(h()->datum_displacement[3 + i], want, 1e-9);
    }
    // North/east/up turned back gives X/Y/Z.
    double back[3];
    // The north/east/up half, rotated to the Earth frame, must match the X/Y/Z half.
    c_mat3vec(f.ctl->station->rot, h()->datum_displacement, back);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], h()->datum_displacement[3 + i], 1e-12);
    f.ctl->datum = nullptr;
    // Clearing the flags makes the bit check below test only this call.
    h()->flags = 0;
    EXPECT_EQ(GnssObsDatumDisplacement(f.ctl), 0);  // without a datum the bit stays clear
    EXPECT_FALSE(h()->flags & GNSS_OBS_HDR_DATUM);
}

TEST_F(Steps, ExternalDisplacementAddsOnEveryCall) {
    const double d[3] = {0.01, -0.02, 0.05};
    // The external displacement has no once-per-epoch guard: the second call adds d again,
    // doubling the total.
    for (int k = 1; k <= 2; ++k) {
        projected();
        ASSERT_EQ(GnssObsSsr3Displ(f.ctl, d), 0);
        EXPECT_FALSE(h()->flags & GNSS_OBS_HDR_DISPL_PROJECTED);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(h()->total_displacement[i], k * d[i], 1e-15);
    }
    double xyz[3];
    c_mat3vec(f.ctl->station->rot, d, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(h()->total_displacement[3 + i], 2 * xyz[i], 1e-15);
}

TEST_F(Steps, LogLinesAtDebugLevelOne) {
    ObsSiteIndex* idx = f.ctl->site;
    const uint8_t name[] = "MYSTA";
    // Header 12 bytes, payload header with one directory entry 16 bytes, then a 284-byte station
    // record.
    std::vector<uint8_t> msg(12 + 12 + 4 + 284, 0);
    msg[2] = 1;
    const uint32_t len = uint32_t(msg.size() - 12);
    std::memcpy(&msg[4], &len, 4);
    uint8_t* p = msg.data() + 12;
    ObsSitePutU32(p, 8, 1);
    ObsSitePutU32(p, 12, 16);
    // Copy the control's own station record (block offset 104) so only the name and counter
    // differ.
    std::memcpy(p + 16, idx->block + 104, 284);
    // sizeof name counts the terminator, so 6 bytes are written.
    std::memcpy(p + 16 + 198, name, sizeof name);
    // A new counter value, so the station name is applied.
    ObsSitePutU32(p + 16, 280, 99);
    ASSERT_EQ(ObsSetSiteInfoMsg(f.ctl, msg.data(), msg.size()), 0);
    static const poletide_eop eop{};
    f.ctl->pole_data = &eop;
    f.ctl->pole_model = [](poletide_ctx**, const poletide_eop*, const double&, const double&, const double&, const int&,
                           double* dneu) {
        dneu[0] = 0.00012, dneu[1] = 0, dneu[2] = -0.00034;
        return 0;
    };
    const double d[3] = {0.0015, -0.0025, 0.125};
    // Debug level 1 sends one line per step to stdout, prefixed with the station name.
    GnssObsSetDebug(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(GnssObsSsr3Displ(f.ctl, d), 0);
    ASSERT_EQ(GnssObsPoleTide(f.ctl), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    GnssObsSetDebug(0);
    double x[3], px[3];
    c_mat3vec(f.ctl->station->rot, d, x);
    const double pn[3] = {0.00012, 0, -0.00034};
    c_mat3vec(f.ctl->station->rot, pn, px);
    char want[512];
    // Week and seconds of week print as 1527,086415.0. The external displacement prints with 3
    // decimals and the pole tide with 4, so -0.00034 prints as -0.0003.
    std::snprintf(want, sizeof want,
                  "MYSTA Ssr3Displ: 1527,086415.0 DNEU: 0.002 -0.003 0.125 DXYZ: %.3lf %.3lf %.3lf\n"
                  "MYSTA Pole Tides: 1527,086415.0 DNEU: 0.0001 0.0000 -0.0003 DXYZ: %.4lf %.4lf %.4lf\n",
                  x[0], x[1], x[2], px[0], px[1], px[2]);
    EXPECT_EQ(out, want);
}

TEST(SignalSteps, ExclusionsMarkSatelliteAndSignalsNotFrequencies) {
    CtlFixture f;
    f.ctl->exclusions = static_cast<ObsExclusions*>(calloc(1, sizeof(ObsExclusions)));
    // sats[system] is a bit mask over slots: bit 4 is slot 4, G05.
    f.ctl->exclusions->sats[0] = 1u << 4;        // G05
    // frqs[system] is a bit mask over frequency numbers.
    f.ctl->exclusions->frqs[2] = 1u << 1;        // Galileo frequency 1
    f.ctl->exclusions->sigs[5] = 1u << (8 + 1);  // BeiDou frequency 2, signal 1
    // sys_mask bit 1 excludes the whole of GLONASS.
    f.ctl->exclusions->sys_mask = 1u << 1;       // GLONASS
    ASSERT_NE(f.Open(2370, 1.0), nullptr);
    f.Code(0, 4, 0, 0, 1);
    f.Code(0, 4, 1, 0, 1);
    f.Code(0, 5, 0, 0, 1);
    f.Code(2, 3, 1, 0, 1);
    f.Code(2, 3, 0, 0, 1);
    f.Code(5, 8, 2, 1, 1);
    f.Code(5, 8, 2, 0, 1);
    f.Code(1, 2, 0, 0, 1);
    GnssObsIter* it = f.Current();
    ASSERT_EQ(GnssObsApplyExclusions(it), 0);
    EXPECT_TRUE(f.Header()->flags & GNSS_OBS_HDR_EXCLUSIONS);
    auto sig = [&](int s, int slot, int q, int g) {
        EXPECT_EQ(GnssObsSelectSig(it, 0, s, slot, q, g), 0);
        return GnssObsSigObs(it)->flags & GNSS_OBS_SIG_EXCLUDED;
    };
    // clang-format off
    const struct { int sys, slot, frq, sig; bool excluded; } cases[] = {
        {0, 4, 0, 0, true}, {0, 4, 1, 0, true}, {0, 5, 0, 0, false},
        {2, 3, 1, 0, true}, {2, 3, 0, 0, false}, {5, 8, 2, 1, true}, {5, 8, 2, 0, false}, {1, 2, 0, 0, true},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(sig(c.sys, c.slot, c.frq, c.sig) != 0, c.excluded) << c.sys << c.slot;
    ASSERT_EQ(GnssObsSelectSig(it, 0, 0, 4, 0, 0), 0);
    EXPECT_TRUE(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_EXCLUDED);
    // An excluded satellite also sets bit 0x10 in its check word.
    EXPECT_EQ(GnssObsSatObs(it)->check & 0x10, 0x10);
    // A satellite exclusion marks each of its signals, but not its frequencies.
    EXPECT_FALSE(GnssObsFrqObs(it)->flags & GNSS_OBS_FRQ_EXCLUDED);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 2, 3, 1, 0), 0);
    EXPECT_TRUE(GnssObsFrqObs(it)->flags & GNSS_OBS_FRQ_EXCLUDED);
    EXPECT_FALSE(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_EXCLUDED);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 1, 2, 0, 0), 0);
    // A system exclusion also marks the system's satellites.
    EXPECT_TRUE(GnssObsSysObs(it)->flags & GNSS_OBS_SYS_EXCLUDED);
    EXPECT_TRUE(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_EXCLUDED);
}

TEST(SignalSteps, PhasesToMetresWithGlonassChannels) {
    struct Case {
        const char* what;
        int sys, frq, chn;
        bool keep;
        bool phase_kept;
        double factor;
    };
    // clang-format off
    const Case cases[] = {
        {"GLONASS G1 channel +1", 1, 0, 1, false, true, 299792458.0 / 1602562500.0},
        {"GLONASS G2 channel -7", 1, 1, -7, false, true, 299792458.0 / (1246e6 - 7 * 0.4375e6)},
        {"GLONASS G1 channel unknown", 1, 0, -128, false, false, 1.0},
        {"GLONASS G1 channel unknown, kept", 1, 0, -128, true, true, 1.0},
        {"GLONASS G3 (CDMA) channel unknown", 1, 2, -128, false, true, GNSS_FRQ_WAVELENGTH[1][2]},
        {"GPS L2", 0, 1, 0, false, true, 0.24421021342456825},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlFixture f;
        // keep_phase decides whether a phase that cannot be converted keeps its phase flag.
        f.ctl->params.keep_phase = c.keep;
        ASSERT_NE(f.Open(2370, 1.0), nullptr);
        GnssObsSigRec* s = f.Cycles(c.sys, 3, c.frq, 0, 1000.0);
        s->doppler = 10.0f;
        s->flags |= GNSS_OBS_SIG_DOPPLER;
        // The channel is set on the open epoch's current satellite.
        GnssObsSatObs(f.ctl->open)->glo_chn = int8_t(c.chn);
        GnssObsIter* it = f.Current();
        ASSERT_EQ(GnssObsPhaseToMetres(it, nullptr), 0);
        EXPECT_TRUE(f.Header()->flags & GNSS_OBS_HDR_PHASE_METRES);
        ASSERT_EQ(GnssObsSelectSig(it, 0, c.sys, 3, c.frq, 0), 0);
        s = GnssObsSigObs(it);
        EXPECT_EQ((s->flags & GNSS_OBS_SIG_PHASE) != 0, c.phase_kept) << c.what;
        // With no channel on an FDMA frequency (frq < 2), the phase stays in cycles; the CDMA G3
        // frequency uses the table wavelength instead.
        if (c.chn == -128 && c.frq < 2) {
            EXPECT_EQ(s->phase, 1000.0) << c.what;  // left in cycles
            EXPECT_TRUE(s->flags & GNSS_OBS_SIG_CYCLES) << c.what;
            continue;
        }
        EXPECT_EQ(s->phase, 1000.0 * c.factor) << c.what;
        // Doppler is scaled by the same wavelength as the phase.
        EXPECT_FLOAT_EQ(s->doppler, float(10.0 * c.factor)) << c.what;
        EXPECT_FALSE(s->flags & GNSS_OBS_SIG_CYCLES) << c.what;
        // Once per epoch.
        ASSERT_EQ(GnssObsPhaseToMetres(it, nullptr), 0);
        EXPECT_EQ(s->phase, 1000.0 * c.factor) << c.what;
    }
}

TEST(SignalSteps, ReceiverSignalBiases) {
    CtlFixture f;
    // Allocates the [system][frequency][signal] table of bias pointers.
    ASSERT_EQ(GnssTabNewSigTable(reinterpret_cast<void**>(&f.ctl->biases), sizeof(ObsSigBias*), nullptr), 0);
    auto bias = [&](int s, int q, int g, float code, float phase, float quarter, float icb) {
        auto* b = static_cast<ObsSigBias*>(calloc(1, sizeof(ObsSigBias)));
        // value[0] is the code bias in metres, value[1] the phase bias in metres, value[2] quarter
        // cycles, value[3] the inter-channel term.
        b->value[0] = code, b->value[1] = phase, b->value[2] = quarter, b->value[3] = icb;
        f.ctl->biases[s][q][g] = b;
    };
    bias(0, 1, 0, 0.0f, 0.0f, 1.0f, 0.0f);     // GPS L2: a quarter cycle
    bias(0, 0, 0, 0.5f, 0.01f, 0.0f, 0.0f);    // GPS L1, phase in metres
    bias(1, 0, 0, 0.25f, 0.0f, 0.0f, 0.125f);  // GLONASS G1
    bias(1, 1, 0, 0.25f, 0.0f, 0.0f, 0.125f);  // GLONASS G2, channel unknown
    ASSERT_NE(f.Open(2370, 1.0), nullptr);
    f.Cycles(0, 1, 1, 0, 100.0);
    f.Code(0, 1, 0, 0, 2.0e7);
    GnssObsSigRec* l1 = f.Cycles(0, 1, 0, 0, 0.0);
    l1->phase = 50.0;
    // Clearing the cycles flag marks this phase, 50.0, as already in metres.
    l1->flags &= ~uint32_t(GNSS_OBS_SIG_CYCLES);
    f.Cycles(1, 6, 0, 0, 100.0);
    GnssObsSatObs(f.ctl->open)->glo_chn = 1;
    f.Cycles(1, 7, 1, 0, 100.0);
    f.Code(1, 7, 1, 0, 2.0e7);
    GnssObsIter* it = f.Current();
    ASSERT_EQ(GnssObsApplySigBiases(it), 0);
    EXPECT_EQ(f.Header()->flags & (GNSS_OBS_HDR_SIG_BIASES | GNSS_OBS_HDR_QUARTER_CYCLES),
              uint32_t(GNSS_OBS_HDR_SIG_BIASES | GNSS_OBS_HDR_QUARTER_CYCLES));
    auto sig = [&](int s, int slot, int q) {
        EXPECT_EQ(GnssObsSelectSig(it, 0, s, slot, q, 0), 0);
        return GnssObsSigObs(it);
    };
    const double wl2 = 0.24421021342456825;
    // The L2 phase goes to metres, and one quarter cycle, 0.25 wavelength, is taken off.
    EXPECT_NEAR(sig(0, 1, 1)->phase, 100.0 * wl2 - 0.25 * wl2, 1e-12);
    EXPECT_FALSE(sig(0, 1, 1)->flags & GNSS_OBS_SIG_CYCLES);
    EXPECT_EQ(sig(0, 1, 0)->code, 2.0e7 - 0.5);
    // The phase bias is a float, so the expected value uses its double form.
    EXPECT_EQ(sig(0, 1, 0)->phase, 50.0 - double(0.01f));
    // GLONASS FDMA phases also take code bias and inter-channel term while the
    // phase-bias flag is 0; without a channel only the code is corrected.
    const double wl_g1 = 299792458.0 / 1602562500.0;
    // Channel 1 phase in metres, minus the code bias 0.25 and the inter-channel term 0.125, 0.375
    // in all.
    EXPECT_NEAR(sig(1, 6, 0)->phase, 100.0 * wl_g1 - 0.375, 1e-9);
    EXPECT_EQ(sig(1, 7, 1)->phase, 100.0);
    EXPECT_EQ(sig(1, 7, 1)->code, 2.0e7 - 0.25);
    // Once per epoch.
    ASSERT_EQ(GnssObsApplySigBiases(it), 0);
    EXPECT_EQ(sig(0, 1, 0)->code, 2.0e7 - 0.5);
}

TEST(SignalSteps, SatelliteAndFrequencyTerms) {
    CtlFixture f;
    ASSERT_NE(f.Open(2370, 1.0), nullptr);
    f.Code(0, 1, 0, 0, 100.0)->phase = 200.0;
    f.Sig(0, 1, 0, 0)->flags |= GNSS_OBS_SIG_PHASE;
    GnssObsIter* it = f.ctl->open;
    GnssObsSatRec* sat = GnssObsSatObs(it);
    sat->displacement_corr = 0.5;
    sat->further_corr = 0.25;
    sat->windup = 0.1;
    GnssObsFrqRec* fr = GnssObsFrqObs(it);
    fr->code_bias = 1.0f, fr->phase_bias = 2.0f, fr->extra_code_bias = 4.0f, fr->extra_phase_bias = 8.0f;
    fr->flags |= GNSS_OBS_FRQ_EXTRA_BIASES;
    it = f.Current();
    ASSERT_EQ(GnssObsApplySatFrqCorrections(it), 0);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 0, 1, 0, 0), 0);
    // Code bias 1 and extra code bias 4 are subtracted, since the extra-bias flag is set; the
    // satellite terms 0.5 and 0.25 are added.
    EXPECT_EQ(GnssObsSigObs(it)->code, 100.0 - 1.0 - 4.0 + 0.75);
    // Windup is in cycles, so 0.1 is scaled by the GPS L1 wavelength before it is taken off the
    // phase.
    EXPECT_NEAR(GnssObsSigObs(it)->phase, 200.0 - 2.0 - 8.0 - 0.1 * GNSS_FRQ_WAVELENGTH[0][0] + 0.75, 1e-12);
}

TEST(SignalSteps, AutoAlignQuarterCycleSamples) {
    struct Case {
        double diff;  // cycles, second signal minus first
        int samples;
        double mean;
    };
    // clang-format off
    const Case cases[] = {
        {0.25, 1, 1.0}, {0.30, 1, 1.2}, {0.40, 0, 0.0}, {-0.45, 1, 2.2}, {3.25, 1, 1.0},
        {0.0, 1, 0.0}, {-0.25, 1, -1.0}, {0.5, 1, 2.0}, {0.33, 0, 0.0},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlFixture f;
        // A nonzero interval starts an alignment statistics run.
        f.ctl->align_interval = 3600;
        ASSERT_NE(f.Open(2370, 1.0), nullptr);
        f.Cycles(0, 1, 1, 0, 10.0);
        f.Cycles(0, 1, 1, 3, 10.0 + c.diff);
        GnssObsIter* it = f.Current();
        ASSERT_EQ(GnssObsAutoAlign(it), 0);
        const GnssObsAlignStats* st = f.ctl->align[0][1];
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(st->count, 2);
        EXPECT_EQ(st->signals[0], 0);
        EXPECT_EQ(st->signals[1], 3);
        // Whole cycles are dropped, and the rest counts only near a whole quarter, stored in
        // quarters. 0.30 gives 1.2; 0.33 and 0.40 give no sample; -0.45 becomes 0.55 cycles, 2.2
        // quarters; 3.25 gives 1.
        EXPECT_EQ(st->samples[1], c.samples) << c.diff;
        EXPECT_NEAR(st->mean[1], c.mean, 1e-9) << c.diff;
    }
}

TEST(SignalSteps, AutoAlignKeepsCellsWhenSignalsJoinAndReportsOnce) {
    CtlFixture f;
    f.ctl->align_interval = 10;
    const double metres = GNSS_FRQ_WAVELENGTH[0][1];
    // Epoch 1: signals 2 and 5 (the second one in metres), a quarter apart.
    ASSERT_NE(f.Open(2370, 1.0), nullptr);
    f.Cycles(0, 1, 1, 2, 10.0);
    GnssObsSigRec* m = f.Cycles(0, 1, 1, 5, 10.25);
    // The second signal is given in metres; it is still compared in cycles.
    m->phase *= metres;
    m->flags &= ~uint32_t(GNSS_OBS_SIG_CYCLES);
    ASSERT_EQ(GnssObsAutoAlign(f.Current()), 0);
    // Epoch 2: signal 0 joins in front; the pair (2, 5) keeps its sample.
    ASSERT_NE(f.Open(2370, 5.0), nullptr);
    f.Cycles(0, 1, 1, 0, 20.0);
    f.Cycles(0, 1, 1, 2, 20.5);
    f.Cycles(0, 1, 1, 5, 20.75);
    ASSERT_EQ(GnssObsAutoAlign(f.Current()), 0);
    const GnssObsAlignStats* st = f.ctl->align[0][1];
    ASSERT_EQ(st->count, 3);
    EXPECT_EQ(std::vector<int>(st->signals, st->signals + 3), (std::vector<int>{0, 2, 5}));
    // cells: (0,1) = 1, (0,2) = 3, (1,2) = 4
    EXPECT_EQ(st->samples[1], 1);
    EXPECT_NEAR(st->mean[1], 2.0, 1e-9);
    EXPECT_EQ(st->samples[3], 1);
    // The difference 20.75 - 20.0 is 0.75 cycles, which counts as -1 quarter.
    EXPECT_NEAR(st->mean[3], -1.0, 1e-9);  // 0.75 cycles is a quarter back
    EXPECT_EQ(st->samples[4], 2);
    EXPECT_NEAR(st->mean[4], 1.0, 1e-9);
    // Two samples of 1 quarter give mean 1 and mean square 1.
    EXPECT_NEAR(st->mean_square[4], 1.0, 1e-9);
    EXPECT_EQ(f.ctl->align_interval, 10u);
    // Epoch 3, 20 s after the start: the report ends the statistics run.
    GnssObsSetDebug(1);
    testing::internal::CaptureStdout();
    // 21 s is 20 s after the first epoch at 1 s, past the 10 s interval, so the report is printed
    // and the interval reset to 0.
    ASSERT_NE(f.Open(2370, 21.0), nullptr);
    f.Cycles(0, 1, 1, 0, 1.0);
    ASSERT_EQ(GnssObsAutoAlign(f.Current()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    GnssObsSetDebug(0);
    EXPECT_EQ(f.ctl->align_interval, 0u);
    EXPECT_NE(out.find(" Auto Align at: 000021.000 G 2W-2N NUM 2 Quarter: 1.000 Sigma: 0.000\n"), std::string::npos)
        << out;
}

// A GPS broadcast record on a plain orbit, for the satellite-state step.
GPS_KXEPH gps_record(int prn) {
    GPS_KXEPH e;
    kx_eph_init_gps_set(&e);
    e.PRN = prn;
    // The week is given modulo 1024.
    e.WEEK = 2370 % 1024;
    e.T0E = e.T0C = 7200;
    // IODE 17 is what the satellite state reports back as iode.
    e.IODE = e.IODC = 17;
    e.ROOTA = 5153.7;
    e.E = 0.01;
    e.I0 = 0.96;
    e.OMEGA0 = 1.0;
    e.OMEGA = 0.5;
    e.M0 = 2.0;
    e.OMEGADOT = -8e-9;
    e.AF0 = 1e-5;
    e.AF1 = 1e-12;
    e.FIT = 0;
    return e;
}

// A collection with broadcast controls: GPS with G05, GLONASS with R09 on
// channel -2.
struct TestCollection {
    Eph_Gnss_Ctls* eph = nullptr;
    TestCollection() {
        // The collection starts with no controls; control() adds one per system.
        EXPECT_EQ(kx_eph_gnss_new_ctls(&eph, 0, "mirvo", "xxxx", 4), 0);
        GPS_KXEPH gps = gps_record(5);
        EXPECT_EQ(kx_eph_ctl_add_set_chk(control(0, "GPS_D"), &gps, 2370, "t", "t", 0, 7200, nullptr), 0);
        GLO_KXEPH glo;
        kx_eph_init_glo_set(&glo);
        glo.SV_NUMBER = 9;
        glo.FREQ_NUMBER = -2;
        glo.T_B = 44100;
        glo.T_K = 43200;
        glo.X = 7003.0087890625, glo.Y = -12206.626953125, glo.Z = 21280.765625;
        glo.XDOT = 0.7835416793823242, glo.YDOT = 2.804253101348877, glo.ZDOT = 1.352514982223511;
        EXPECT_EQ(kx_eph_ctl_add_set_chk(control(1, "GLO"), &glo, 2370, "t", "t", 0, 7200, nullptr), 0);
    }
    ~TestCollection() { kx_eph_gnss_free_ctls(&eph); }
    // Creates a broadcast control for the system and registers it in ctls, be_ctl and
    // be_type_ctl[0].
    Eph_Control* control(int sys, const char* name) {
        Eph_Control* c = nullptr;
        EXPECT_EQ(
            kx_eph_new_ctl(eph, &c, uint8_t(sys), EPH_TYPE_BE, EPH_REP_ORG, 1, name, 1, "ITRF", 0, eph->sets_kept, 0),
            0);
        eph->ctls[eph->n_ctls++] = c;
        eph->be_ctl[sys] = c;
        eph->be_type_ctl[0][sys] = c;
        return c;
    }
};

TEST(SignalSteps, GlonassChannelsComeFromTheCollection) {
    TestCollection col;
    ASSERT_EQ(kx_eph_gnss_get_glo_frq(col.eph, 9), -2);
    CtlFixture f;
    ASSERT_NE(f.Open(2370, 7230.0), nullptr);
    // Slot 8 is R09, which the collection puts on channel -2.
    f.Cycles(1, 8, 0, 0, 1000.0);  // R09, channel not given
    f.Cycles(1, 9, 0, 0, 1000.0);  // R10, not in the collection
    GnssObsIter* it = f.Current();
    ASSERT_EQ(GnssObsPhaseToMetres(it, col.eph), 0);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 1, 8, 0, 0), 0);
    EXPECT_EQ(GnssObsSatObs(it)->glo_chn, -2);
    // Channel -2: 1602 MHz - 2*0.5625 MHz.
    EXPECT_EQ(GnssObsSigObs(it)->phase, 1000.0 * 299792458.0 / (1602e6 - 2 * 0.5625e6));
    ASSERT_EQ(GnssObsSelectSig(it, 0, 1, 9, 0, 0), 0);
    // R10 gets no channel from the collection, so it stays -128 and its phase is dropped.
    EXPECT_EQ(GnssObsSatObs(it)->glo_chn, -128);
    EXPECT_FALSE(GnssObsSigObs(it)->flags & GNSS_OBS_SIG_PHASE);
}

TEST(SatelliteStates, EqualADirectEvaluationAtTransmissionTime) {
    TestCollection col, direct;  // the direct evaluation does not share the step's caches
    Eph_Gnss_Ctls* eph = col.eph;
    CtlFixture f;
    ASSERT_NE(f.Open(2370, 7230.0), nullptr);
    f.Code(0, 4, 0, 0, 2.25e7);  // G05
    f.Code(0, 6, 0, 0, 2.1e7);   // G07: no ephemeris
    f.Cycles(0, 8, 0, 0, 1.0);   // G09: no reference range, not evaluated
    GnssObsIter* it = f.Current();
    // Sorting supplies the reference ranges; G09 has phase only, so it gets none and is not
    // evaluated.
    ASSERT_EQ(ObsSortEpoch(it), 0);
    ASSERT_EQ(GnssObsCompEphemeris(it, eph), 0);
    EXPECT_TRUE(f.Header()->flags & GNSS_OBS_HDR_EPHEMERIS);
    Eph_SvState want{};
    // The expected state at transmission time: receive time minus range over the speed of light.
    ASSERT_EQ(kx_eph_gnss_sv_state(direct.eph, 0, 5, 2370, 1, &want, 7230.0 - 2.25e7 / 299792458.0), 0);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 0, 4, 0, 0), 0);
    const GnssObsSatRec* g05 = GnssObsSatObs(it);
    EXPECT_TRUE(g05->flags & GNSS_OBS_SAT_STATE);
    EXPECT_EQ(g05->state.tow, want.tow);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g05->state.pos[i], want.pos[i]);
        EXPECT_EQ(g05->state.vel[i], want.vel[i]);
    }
    EXPECT_EQ(g05->state.clk_bias, want.clk_bias);
    EXPECT_EQ(g05->state.clk_drift, want.clk_drift);
    EXPECT_EQ(g05->state.iode, 17u);
    EXPECT_GT(std::fabs(want.pos[0]) + std::fabs(want.pos[1]), 1e6);
    ASSERT_EQ(GnssObsSelectSig(it, 0, 0, 6, 0, 0), 0);
    EXPECT_FALSE(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_STATE);
    // Once per epoch until the bit is cleared.
    GnssObsSatObs(it)->flags |= GNSS_OBS_SAT_STATE;
    ASSERT_EQ(GnssObsCompEphemeris(it, eph), 0);
    EXPECT_TRUE(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_STATE);
    // Clearing the header bit lets the step run again on this epoch.
    GnssObsClearEphDone(f.ctl);
    EXPECT_FALSE(f.Header()->flags & GNSS_OBS_HDR_EPHEMERIS);
    // The IOD form needs its flag and a station.
    EXPECT_EQ(GnssObsCompEphemerisIod(it, eph), 23097);
    f.Header()->flags |= GNSS_OBS_HDR_EPH_BY_IOD;
    // This fixture has no station, so the IOD path returns 23021, the same code as the
    // missing-station cases.
    EXPECT_EQ(GnssObsCompEphemeris(it, eph), 23021);
}

}  // namespace
