// Bridge of satellite corrections: items per satellite and signal, exclusion,
// quality offsets of further signals, and the continuous phase-bias integer.
#include <gtest/gtest.h>

#include <cstring>

#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_gen_setup.h"
#include "tesk/tesk_bridge_sat.h"
#include "tesk/tesk_states.h"

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { tesk_test::ssr_gen_one_group(&c, &e, &flags, {11, 6, 0, 0}); }
    void TearDown() override {
        tesk_states_free_all(&st);
        GnssrSSR_FreePbCtl(&pb);
        GnssrSSRGenFreeControl(&c);
    }
    GnssrSSRGenKey key(uint32_t epoch) { return GnssrSSRGenKey{epoch, 0, {0, 0, 0}}; }
    const GnssrSSRGenPhaseBias* pbias(int sys, int slot, int frq, int sig) {
        if (!e->phase_biases || !e->phase_biases[sys][slot] || !e->phase_biases[sys][slot]->values) return nullptr;
        return static_cast<const GnssrSSRGenPhaseBias*>(e->phase_biases[sys][slot]->values[frq][sig]);
    }
    const GnssrSSRGenCodeBias* cbias(int sys, int slot, int frq, int sig) {
        if (!e->code_biases || !e->code_biases[sys][slot] || !e->code_biases[sys][slot]->values) return nullptr;
        return static_cast<const GnssrSSRGenCodeBias*>(e->code_biases[sys][slot]->values[frq][sig]);
    }
    const GnssrSSRGenRa* ra(int sys, int slot, int frq, int sig) {
        if (!e->ras || !e->ras[sys][slot] || !e->ras[sys][slot]->values) return nullptr;
        return static_cast<const GnssrSSRGenRa*>(e->ras[sys][slot]->values[frq][sig]);
    }
    // One GPS phase bias of G05 L1 with width 8 and gap 10 at an epoch.
    double pb_at(uint32_t epoch, int32_t n, int32_t width = 8) {
        TESK_PB_RECORD r{};
        r.n = n;
        r.gap = 10;
        r.scale = 1.0;
        r.width = width;
        EXPECT_EQ(tesk_states_set_phase_bias(&st, 0, 4, 0, 0, &r), 0);
        const GnssrSSRGenKey k = key(epoch);
        EXPECT_EQ(GnssrSSR_TESK2Pbs(&st, e, c, &k, nullptr, &pb.sats, 1, nullptr), 0);
        const GnssrSSRGenPhaseBias* b = pbias(0, 4, 0, 0);
        EXPECT_NE(b, nullptr);
        return b ? b->bias / GNSS_FRQ_WAVELENGTH[0][0] : 0.0;
    }
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    KXFilterStateFlags flags{};
    TLW_TESK_USE_STATES st{};
    TLW_TESK_PB_CTL pb{};
};

TEST_F(Bridge, OrbitsClocksAndExclusion) {
    const GnssrSSRGenKey k = key(100);
    EXPECT_EQ(GnssrSSR_TESK2Clocks(nullptr, e, c, &k, nullptr), -1);
    EXPECT_EQ(GnssrSSR_TESK2Orbits(&st, nullptr, c, &k, nullptr), -1);
    const double orbit[3] = {0.1, 0.2, 0.3}, rate[3] = {1, 2, 3}, clock[3] = {0.5, 0.01, 0.001};
    ASSERT_EQ(tesk_states_set_orbit(&st, 0, 4, orbit, rate), 0);
    ASSERT_EQ(tesk_states_set_orbit_iod(&st, 0, 4, 77), 0);
    ASSERT_EQ(tesk_states_set_orbit(&st, 2, 10, orbit, rate), 0);
    ASSERT_EQ(tesk_states_set_clock(&st, 0, 4, clock), 0);
    ASSERT_EQ(tesk_states_set_clock_iod(&st, 0, 4, 78), 0);
    uint64_t excl[7] = {};
    excl[2] = uint64_t{1} << 10;  // E11 excluded
    ASSERT_EQ(GnssrSSR_TESK2Orbits(&st, e, c, &k, excl), 0);
    ASSERT_EQ(GnssrSSR_TESK2Clocks(&st, e, c, &k, excl), 0);
    ASSERT_TRUE(e->orbit_present);
    const GnssrSSRGenOrbit* o = e->orbits[0][4];
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->iod, 77u);
    EXPECT_EQ(o->key.epoch, 100u);
    EXPECT_EQ(o->v[1], 0.2);
    EXPECT_EQ(o->v[3], 0.0);  // rates are not passed on
    EXPECT_EQ(o->v[5], 0.0);
    EXPECT_EQ(e->orbit_mask[2], 0u);
    EXPECT_EQ(e->clocks[0][4]->c[2], 0.001);
    EXPECT_EQ(e->clocks[0][4]->iod, 78u);

    // Present but empty masks: nothing, 0.
    tesk_states_reset_lowrate(&st);
    st.orbit.present = 1;
    EXPECT_EQ(GnssrSSR_TESK2Orbits(&st, e, c, &k, nullptr), 0);
}

TEST_F(Bridge, CodeBiasesWithQualityOffsets) {
    const GnssrSSRGenKey k = key(100);
    ASSERT_EQ(tesk_states_set_code_bias(&st, 0, 4, 0, 0, 1.5), 0);
    ASSERT_EQ(tesk_states_set_code_bias(&st, 0, 9, 0, 0, 2.5), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 0, 0, 1, 0.1f), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 0, 0, 2, 0.2f), 0);
    ASSERT_EQ(GnssrSSR_TESK2Cbs(&st, e, c, &k, nullptr), 0);
    EXPECT_EQ(cbias(0, 4, 0, 0)->bias, 1.5);
    EXPECT_NEAR(cbias(0, 4, 0, 1)->bias, 1.5 + 0.1, 1e-7);
    EXPECT_NEAR(cbias(0, 4, 0, 2)->bias, 1.5 + 0.1 + 0.2, 1e-7);
    // A satellite without a quality record keeps its own bias only.
    EXPECT_EQ(cbias(0, 9, 0, 0)->bias, 2.5);
    EXPECT_EQ(cbias(0, 9, 0, 1), nullptr);
}

TEST_F(Bridge, PhaseBiasIntegerContinuity) {
    // First value: a reset (sequence 1). Width 8, 250 then 3 one epoch on:
    // r = 9 > 0 with diff < 0, so one wrap: 259.
    EXPECT_EQ(pb_at(100, 250), 250.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 1u);
    EXPECT_EQ(ra(0, 4, 0, 0)->net_fixed, 3);
    EXPECT_EQ(ra(0, 4, 0, 0)->net_tracked, 3);
    EXPECT_EQ(pb_at(101, 3), 259.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 1u);
    EXPECT_EQ(pb_at(102, 250), 250.0);  // back down: the wrap is undone
    // Past the gap: a reset, the integer as received.
    EXPECT_EQ(pb_at(113, 3), 3.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 2u);
    // The same epoch again (d = 0) is a reset too.
    EXPECT_EQ(pb_at(113, 3), 3.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 3u);
    // Across the week: interval 5 s gives 120960 epochs per week; the last
    // epoch of a week and epoch 0 of the next are one apart.
    EXPECT_EQ(pb_at(120959, 250), 250.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 4u);
    EXPECT_EQ(pb_at(0, 3), 259.0);
    EXPECT_EQ(ra(0, 4, 0, 0)->sequence, 4u);
    // A width outside 1..31 is not unwrapped.
    EXPECT_EQ(pb_at(1, 7, 40), 7.0);
}

TEST_F(Bridge, PhaseBiasFurtherSignalsWithoutReferenceAmbiguity) {
    // Further phase signals get the accumulated offsets; only the signal of
    // the record gets a reference ambiguity.
    TESK_PB_RECORD r{};
    r.n = 100, r.gap = 10, r.scale = 0.01, r.width = 10;
    ASSERT_EQ(tesk_states_set_phase_bias(&st, 0, 4, 0, 0, &r), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 1, 0, 1, 0.1f), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 1, 0, 2, 0.2f), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 1, 1, 0, 5.0f), 0);  // another frequency: not used
    const GnssrSSRGenKey k = key(100);
    ASSERT_EQ(GnssrSSR_TESK2Pbs(&st, e, c, &k, nullptr, &pb.sats, 1, nullptr), 0);
    const double v = GNSS_FRQ_WAVELENGTH[0][0] * 0.01 * 100;
    EXPECT_DOUBLE_EQ(pbias(0, 4, 0, 0)->bias, v);
    EXPECT_NEAR(pbias(0, 4, 0, 1)->bias, v + 0.1, 1e-7);
    EXPECT_NEAR(pbias(0, 4, 0, 2)->bias, v + 0.3, 1e-7);
    EXPECT_EQ(pbias(0, 4, 1, 0), nullptr);
    EXPECT_NE(ra(0, 4, 0, 0), nullptr);
    EXPECT_EQ(ra(0, 4, 0, 1), nullptr);
}

TEST_F(Bridge, GlonassNeedsItsChannel) {
    const GnssrSSRGenKey k = key(100);
    TESK_PB_RECORD r{};
    r.n = 10, r.gap = 10, r.scale = 0.01, r.width = 8;
    ASSERT_EQ(tesk_states_set_phase_bias(&st, 1, 8, 0, 0, &r), 0);
    ASSERT_EQ(tesk_states_set_code_bias(&st, 1, 8, 0, 0, 0.7), 0);
    ASSERT_EQ(GnssrSSR_TESK2Cbs(&st, e, c, &k, nullptr), 0);
    ASSERT_EQ(GnssrSSR_TESK2Pbs(&st, e, c, &k, nullptr, &pb.sats, 1, nullptr), 0);
    EXPECT_EQ(cbias(1, 8, 0, 0)->bias, 0.7);
    EXPECT_EQ(pbias(1, 8, 0, 0), nullptr);
    EXPECT_EQ(ra(1, 8, 0, 0), nullptr);
    // With a collection whose GLONASS channel of R09 is unknown: still none.
    EphTestCollection eph;
    ASSERT_EQ(GnssrSSR_TESK2Pbs(&st, e, c, &k, eph.ctls, &pb.sats, 1, nullptr), 0);
    EXPECT_EQ(pbias(1, 8, 0, 0), nullptr);
}

}  // namespace
