// Regional residuals of the encoder: the residual variance of a satellite's
// gridded ionosphere against the regional polynomial's coefficient count,
// the refusals, and the troposphere statistic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "enc_epoch_fixture.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/ssrm2t.h"

namespace {

using tesk_enc_test::EncEpoch;

// Fixture over EncEpoch that gives each test one regional ionosphere slot and a residual set,
// which is released after every test.
class Residuals : public EncEpoch {
protected:
    void SetUp() override {
        EncEpoch::SetUp();
        // Slot 0 must be allocated and made current before the tests write ncoeff through
        // regsviono.current.
        ASSERT_EQ(tesk_meta_malloc_regsviono(h->meta, 0), 0);
        h->meta->regsviono.current = h->meta->regsviono.slots[0];
    }
    void TearDown() override {
        // Runs even when a test stopped before res was filled, so it is given the address of a
        // pointer that may still be null.
        tesk_states_free_regional_residuals(&res);
        EncEpoch::TearDown();
    }
    // Adds one gridded ionosphere value per element of v for satellite (sys, prn), with the vector
    // index as the site number and count as the total number of sites.
    void sites(int sys, int prn, const std::vector<double>& v, uint32_t count) {
        for (size_t k = 0; k < v.size(); ++k) {
            GnssrSSRGenSiteIono item{key, v[k]};
            ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, e, sys, prn, static_cast<uint32_t>(k), count, &item), 0);
        }
    }
    // Yields -1.0 when there is no result or no entry for (sys, slot); the tests read PRN 5 at
    // slot 4.
    double residual(int sys, int slot) { return res && res->sv.has(sys, slot) ? res->sv.item(sys, slot)->value : -1.0; }
    TESK_REGIONAL_RESIDUALS* res = nullptr;
};

// Values 1..6 have mean 3.5 and squared deviations summing to 17.5, divided by sites minus
// coefficients: 17.5/(6-3) for 3 and 17.5/1 for 5. At 6 sites are not more than coefficients, so
// 10000 is stored and an Info line is logged.
TEST_F(Residuals, SatelliteResidualAgainstPolynomialCount) {
    struct Case {
        int p;
        double expect;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {3, 17.5 / 3, ""},
        {5, 17.5,     ""},
        {6, 10000.0,  "Info: RSI-RESIDUAL 2300-000500.0 G05 tracked/fixed gridpoints<=numPolynomials < 6/6 >.\n"},
    };
    // clang-format on
    sites(0, 5, {1, 2, 3, 4, 5, 6}, 6);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.p);
        h->meta->regsviono.current->ncoeff = static_cast<uint16_t>(k.p);
        // Each case gets its own temporary log so that only its lines are compared.
        FILE* log = std::tmpfile();
        // Without tracking data every call logs the "without tracking-fixing information" line
        // ahead of any refusal.
        ASSERT_EQ(tesk_compute_regional_residuals(&res, e, h, nullptr, log, 1, 0), 0);
        EXPECT_DOUBLE_EQ(residual(0, 4), k.expect);
        EXPECT_EQ(res->sv.item(0, 4)->time.sec, 500.0);
        std::rewind(log);
        std::string text(4096, '\0');
        // The buffer is cut to the bytes actually read, so the comparison is exact.
        text.resize(std::fread(text.data(), 1, text.size(), log));
        EXPECT_EQ(text, std::string("Info: RSI-RESIDUAL are computed without tracking-fixing information\n") + k.line);
        std::fclose(log);
    }
}

TEST_F(Residuals, TrackingInformationChoosesTheSites) {
    // Sites 0..4 have two fixed signals of G05, site 5 only one: five of six
    // tracked values are used.
    KXTrackFixSet* tf = nullptr;
    ASSERT_EQ(KXTrackFixNewSetX(&tf, 6, 1), 0);
    ASSERT_EQ(KXTrackFixResetSet(tf, 2300, 500), 0);
    for (uint32_t s = 0; s < 6; ++s) {
        // Each site tracks G05 with signal 0 fixed; only sites 0..4 also fix signal 1.
        ASSERT_EQ(KXTrackFixAddSat(tf, s, 0, 5, 0.5, 1.0, 0, 0), 0);
        ASSERT_EQ(KXTrackFixSetFixed(tf, s, 0, 5, 0, 0, 1), 0);
        if (s < 5) {
            ASSERT_EQ(KXTrackFixSetFixed(tf, s, 0, 5, 1, 2, 1), 0);
        }
    }
    sites(0, 5, {1, 2, 3, 4, 5, 6}, 6);
    h->meta->regsviono.current->ncoeff = 1;
    struct Case {
        double ratio;
        uint32_t min_fixed;
        double expect;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {0.6, 3, 10.0 / 4, ""},
        {0.9, 3, 10000.0,  "Info: RSI-RESIDUAL 2300-000500.0 G05 ratio tracked/fixed lower than requested < 5/6<0.90 >.\n"},
        {0.6, 6, 10000.0,  "Info: RSI-RESIDUAL 2300-000500.0 G05 fixed stations lower than min fixed stations needed < 5<6 >.\n"},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ratio);
        // The thresholds are read on every call, so each case overwrites them before computing.
        bias()->pb_min_ratio = k.ratio;
        bias()->pb_min_fixed = k.min_fixed;
        FILE* log = std::tmpfile();
        ASSERT_EQ(tesk_compute_regional_residuals(&res, e, h, tf, log, 1, 0), 0);
        EXPECT_DOUBLE_EQ(residual(0, 4), k.expect);
        std::rewind(log);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), log));
        EXPECT_EQ(text, k.line);
        std::fclose(log);
    }
    KXTrackFixFreeSet(&tf);
}

TEST_F(Residuals, RefusalsAndAbsentData) {
    // A null result pointer is refused even with tropo requested.
    EXPECT_EQ(tesk_compute_regional_residuals(nullptr, e, h, nullptr, nullptr, 1, 1), TESK_ERR_REG_RESIDUALS);
    // No gridded data: nothing computed.
    ASSERT_EQ(tesk_compute_regional_residuals(&res, e, h, nullptr, nullptr, 1, 0), 0);
    EXPECT_FALSE(res->present);
    // A second satellite with more sites than the first.
    h->meta->regsviono.current->ncoeff = 1;
    sites(0, 5, {1, 2, 3}, 3);
    sites(0, 6, {1, 2, 3, 4}, 4);
    // The site count may not grow from one satellite to the next.
    EXPECT_EQ(tesk_compute_rsi_residuals(res, e, h, nullptr, nullptr), SSRM2T_ERR_GRID_SITES);
    // The troposphere needs its first regional component.
    EXPECT_EQ(tesk_compute_tropo_residual(res, e, h), TESK_ERR_META_REG_TROPO);
}

TEST_F(Residuals, TroposphereStatistic) {
    ASSERT_EQ(tesk_meta_malloc_tropo(h->meta, 0), 0);
    TESK_META_TROPO* tm = h->meta->tropo.slots[0];
    h->meta->tropo.current = tm;
    // reg_bits 2 selects component 1, which is the one the statistic reads.
    tm->reg_bits = 2;
    tm->reg[1] = static_cast<TESK_REG_TROPO_COMP*>(std::calloc(1, sizeof(TESK_REG_TROPO_COMP)));
    tm->reg[1]->ncoeff = 2;
    // First values 1, 2, 3, 6: mean 3, squared deviations 4+1+0+9 = 14, over 4 sites minus 2
    // coefficients = 7.
    const double vals[4][2] = {{1.0, 9}, {2.0, 9}, {3.0, 9}, {6.0, 9}};
    for (uint32_t s = 0; s < 4; ++s) {
        GnssrSSRGenValueList v{key, 2, const_cast<double*>(vals[s]), 0};
        ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, e, s, 4, &v), 0);
    }
    ASSERT_EQ(tesk_compute_regional_residuals(&res, e, h, nullptr, nullptr, 0, 1), 0);
    ASSERT_TRUE(res->stats_mask & 1);
    EXPECT_DOUBLE_EQ(res->stats[0]->mean, 3.0);
    EXPECT_DOUBLE_EQ(res->stats[0]->variance, 14.0 / 2);
    // As many sites as coefficients: no statistic.
    tm->reg[1]->ncoeff = 4;
    // The mask is cleared so that only the second call can set bit 0.
    res->stats_mask = 0;
    ASSERT_EQ(tesk_compute_tropo_residual(res, e, h), 0);
    EXPECT_EQ(res->stats_mask, 0);
}

}  // namespace
