/*
 * Tests GnssObsLinComb, which forms per-satellite single or dual-frequency combinations of one
 * system's observations from an epoch cursor. Results come back as one bit per satellite slot in
 * set and one value per slot in val. The fixture builds two GPS satellites with known L1 and L2
 * code and phase, so each combination can be worked out by hand. Further cases cover the
 * reference-satellite modes, filters on satellite, header and signal flags, the elevation mask,
 * terms missing on one frequency, and argument errors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gnss_base/gnss_obs_comb.h"
#include "gnss_base/gnss_tables.h"
#include "obs_test_fixture.h"

namespace {

constexpr double kC = 299792458.0;
constexpr double kF1 = 1575.42e6, kF2 = 1227.6e6;

// G01 (elevation 0.5) and G02 (elevation 0.8) with codes and phases on L1 C
// and L2 L; phases in metres: 100 and 80 cycles (G01), 100.25 and 80 (G02).
struct ObsLinComb : ::testing::Test {
    ObsSlot slot;
    uint64_t set = 0;
    double val[64] = {};

    // Frequency 0 signal 0 gets code, phase, Doppler and C/N0, while frequency 1 signal 2 gets
    // only code and phase; the missing-Doppler cases rely on this.
    void Add(int sv, double elev, double c1, double c2, double cyc1, double cyc2) {
        GnssObsSigRec* s = slot.Sig(GNSS_SYS_GPS, sv, 0, 0);
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO;
        s->code = c1;
        s->phase = cyc1 * kC / kF1;
        // A Doppler of 1000 L1 wavelengths in metres, which the cycles option turns back into
        // 1000.
        s->doppler = float(kC / kF1 * 1000.0);
        s->cno = 45.0f;
        GnssObsSatObs(&slot.it)->elevation = elev;
        s = slot.Sig(GNSS_SYS_GPS, sv, 1, 2);
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
        s->code = c2;
        s->phase = cyc2 * kC / kF2;
    }
    void SetUp() override {
        Add(0, 0.5, 20000000.0, 20000005.0, 100.0, 80.0);
        Add(1, 0.8, 21000000.0, 21000003.0, 100.25, 80.0);
    }
    int Run(int type, int kind, int options = 0, int ref = 0, const GnssObsCombFilter* flt = nullptr,
            double min_elev = 0.0) {
        // The first term is frequency 0 signal 0 and the second is frequency 1 signal 2; each
        // satellite's elevation is compared with min_elev.
        return GnssObsLinComb(&slot.it, GNSS_SYS_GPS, 0, 0, kind, options, min_elev, &set, val, flt, ref, type, 1, 2);
    }
};

TEST_F(ObsLinComb, HandComputedCombinations) {
    const struct {
        const char* name;
        int type, kind, options;
        double g01;
    } cases[] = {
        {"code L1", GNSS_OBS_COMB_SINGLE, 0, 0, 20000000.0},
        {"phase L1 in cycles", GNSS_OBS_COMB_SINGLE, 1, GNSS_OBS_COMB_OPT_CYCLES, 100.0},
        {"Doppler in cycles", GNSS_OBS_COMB_SINGLE, 2, GNSS_OBS_COMB_OPT_CYCLES, 1000.0},
        {"C/N0", GNSS_OBS_COMB_SINGLE, 3, 0, 45.0},
        {"ionosphere-free code", GNSS_OBS_COMB_IONO_FREE, 0, 0, 19999992.271361094},
        {"ionosphere in TECU", GNSS_OBS_COMB_IONO_TECU, 0, 0, -47.59821644425392},
        {"wide-lane phase", GNSS_OBS_COMB_WIDE_LANE, 1, 0, 17.238368006440112},
        {"narrow-lane phase", GNSS_OBS_COMB_NARROW_LANE, 1, 0, 19.251608065586403},
        {"Melbourne-Wuebbena", GNSS_OBS_COMB_MELBOURNE_WUEBBENA, 0, 0, 19999984.951413013},
    };
    // Worked for G01: ionosphere-free code 20000000 − 1.5457·5 ≈ 19999992.27; wide-lane phase 20
    // cycles × 0.86192 m = 17.238; narrow-lane phase 180 cycles × 0.10695 m = 19.252;
    // Melbourne-Wuebbena is the narrow-lane code 20000002.190 minus 17.238.
    for (const auto& c : cases) {
        ASSERT_EQ(Run(c.type, c.kind, c.options), 0) << c.name;
        // Both satellites give a value, so bit 0 (G01) and bit 1 (G02) are set.
        EXPECT_EQ(set, 0b11u) << c.name;
        EXPECT_NEAR(val[0], c.g01, 2e-5) << c.name;  // the Doppler is a float
    }
}

TEST_F(ObsLinComb, ReferenceModes) {
    // Highest elevation (G02) as reference, single code.
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, GNSS_OBS_COMB_REF_HIGHEST), 0);
    EXPECT_EQ(set, 0b11u);
    // With G02 as reference, each value is its difference to G02's code: 20000000 − 21000000.
    EXPECT_DOUBLE_EQ(val[0], -1000000.0);
    EXPECT_DOUBLE_EQ(val[1], 0.0);
    // Satellite number 1 as reference.
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 1), 0);
    // Reference 1 picks G01 (slot 0), so G02 gets 21000000 − 20000000.
    EXPECT_DOUBLE_EQ(val[1], 1000000.0);
    // A satellite that is not there gives an empty result.
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 7), 0);
    EXPECT_EQ(set, 0u);
    // Circular mean of the fractional phases 0 and 0.25: 0.125.
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 1, GNSS_OBS_COMB_OPT_CYCLES | GNSS_OBS_COMB_OPT_FRACTION,
                  GNSS_OBS_COMB_REF_CIRCULAR_MEAN),
              0);
    // Each fractional phase minus the mean 0.125: 0 − 0.125 and 0.25 − 0.125.
    EXPECT_NEAR(val[0], -0.125, 1e-9);
    EXPECT_NEAR(val[1], 0.125, 1e-9);
}

TEST_F(ObsLinComb, FiltersElevationAndMissingTerms) {
    GnssObsCombFilter flt{};
    // Satellites carrying the sat_ref flag are left out; only G02 gets that flag next, so only bit
    // 0 remains.
    flt.sat_ref = GNSS_OBS_SAT_EXCLUDED;
    ASSERT_EQ(GnssObsSelectSig(&slot.it, 0, GNSS_SYS_GPS, 1, 0, 0), 0);
    GnssObsSatObs(&slot.it)->flags |= GNSS_OBS_SAT_EXCLUDED;
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 0, &flt), 0);
    EXPECT_EQ(set, 0b1u);
    flt = GnssObsCombFilter{};
    flt.header_req = GNSS_OBS_HDR_SORTED;
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 0, &flt), 0);
    // The header lacks the sorted flag that the filter requires, so no satellite qualifies.
    EXPECT_EQ(set, 0u);
    flt = GnssObsCombFilter{};
    flt.sig_req = GNSS_OBS_SIG_CYCLES;
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 0, &flt), 0);
    // No signal carries the cycles flag, so nothing passes.
    EXPECT_EQ(set, 0u);
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 0, 0, 0, nullptr, 0.6), 0);  // G01 below 0.6 rad
    EXPECT_EQ(set, 0b10u);
    ASSERT_EQ(Run(GNSS_OBS_COMB_SINGLE, 2), 0);  // no Doppler on L2 does not matter for L1
    EXPECT_EQ(set, 0b11u);
    ASSERT_EQ(Run(GNSS_OBS_COMB_IONO_FREE, 2), 0);  // Doppler missing on L2
    EXPECT_EQ(set, 0u);
    ASSERT_EQ(GnssObsLinComb(&slot.it, GNSS_SYS_GAL, 0, 0, 0, 0, 0.0, &set, val, nullptr, 0, 0, 1, 0), 0);
    EXPECT_EQ(set, 0u);  // system not in the epoch
}

TEST_F(ObsLinComb, Errors) {
    EXPECT_EQ(Run(6, 0), GNSS_OBS_BAD_COMB);
    EXPECT_EQ(Run(-1, 0), GNSS_OBS_BAD_COMB);
    for (int type = 1; type <= 5; ++type)
        EXPECT_EQ(GnssObsLinComb(&slot.it, 0, 1, 0, 0, 0, 0.0, &set, val, nullptr, 0, type, 1, 2), GNSS_OBS_SAME_FRQ);
    // A single combination ignores the second term, so the same frequency is accepted here.
    EXPECT_EQ(GnssObsLinComb(&slot.it, 0, 1, 0, 0, 0, 0.0, &set, val, nullptr, 0, 0, 1, 2), 0);
    EXPECT_EQ(GnssObsLinComb(nullptr, 0, 0, 0, 0, 0, 0.0, &set, val, nullptr, 0, 0, 1, 2), GNSS_OBS_NO_CURSOR);
}

}  // namespace
