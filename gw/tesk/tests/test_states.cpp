// State containers: setters, resets and freers.
#include <gtest/gtest.h>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"

namespace {

struct StatesFixture : ::testing::Test {
    // Value-initialised, so every mask, present count and pointer starts at zero and the first
    // setter call in each test starts from an empty container.
    TLW_TESK_USE_STATES st{};
    // Runs even after a failed ASSERT, so all sections the setters allocated are released once per
    // test.
    void TearDown() override { tesk_states_free_all(&st); }
};

}  // namespace

TEST_F(StatesFixture, CodeBiasSetsSatelliteAndSignalBits) {
    ASSERT_EQ(tesk_states_set_code_bias(&st, 0, 5, 1, 2, 0.25), 0);
    // Each system has a 64-bit satellite mask in which slot 5 sets bit 5.
    EXPECT_EQ(st.code_bias.masks[0], 1ull << 5);
    const TESK_CB_ITEM* it = st.code_bias.item(0, 5);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->sig_mask, 1u << (12 + 2));  // GPS frequency 1 starts at bit 12
    // The bias array is indexed by the same bit position that the signal sets in sig_mask, here 12
    // + 2 = 14.
    EXPECT_EQ(it->bias[14], 0.25);
    EXPECT_EQ(st.code_bias.present, 1);

    // After a reset one new signal leaves only that signal.
    for (int s = 0; s < 5; ++s) ASSERT_EQ(tesk_states_set_code_bias(&st, 0, 5, 0, s, s), 0);
    tesk_states_reset_lowrate(&st);
    EXPECT_EQ(st.code_bias.present, 0);
    EXPECT_EQ(st.code_bias.masks[0], 0u);
    ASSERT_EQ(tesk_states_set_code_bias(&st, 0, 5, 2, 0, 1.0), 0);
    // Only bit 25 (frequency 2, signal 0) remains, so the reset also dropped the item's five
    // earlier signal bits, not only the satellite mask and present count.
    EXPECT_EQ(st.code_bias.item(0, 5)->sig_mask, 1u << 25);

    TESK_PB_RECORD pb{};
    pb.n = 7;
    pb.width = 4;
    // Slot 63 is the top bit of the 64-bit mask and is still accepted for system 5.
    ASSERT_EQ(tesk_states_set_phase_bias(&st, 5, 63, 5, 5, &pb), 0);  // BeiDou last frequency, last signal
    EXPECT_EQ(st.phase_bias.item(5, 63)->sig_mask, 1u << 28);
}

// Each row breaks one limit, and the limits differ per system: system 3 stops at slot 38, system 4
// refuses slot 10, system 3 refuses signal 2 and system 6 refuses frequency 2.
TEST_F(StatesFixture, IndicesOutsideTheTablesAreRefused) {
    const struct {
        int sys, slot, frq, sig;
    } bad[] = {
        {7, 0, 0, 0}, {-1, 0, 0, 0}, {3, 39, 0, 0}, {4, 10, 0, 0}, {0, 64, 0, 0},
        {0, 0, 3, 0}, {3, 0, 0, 2},  {0, 0, 0, 12}, {6, 0, 2, 0},
    };
    for (const auto& b : bad) {
        // The streamed indices identify which row failed.
        EXPECT_EQ(tesk_states_set_code_bias(&st, b.sys, b.slot, b.frq, b.sig, 1.0), TESK_ERR_STATES)
            << b.sys << " " << b.slot << " " << b.frq << " " << b.sig;
    }
    const double v[3] = {1, 2, 3};
    EXPECT_EQ(tesk_states_set_clock(&st, 3, 39, v), TESK_ERR_STATES);
    EXPECT_EQ(tesk_states_set_clock(nullptr, 0, 0, v), TESK_ERR_STATES);
    // Refused calls must not count as stored data.
    EXPECT_EQ(st.code_bias.present, 0);
    EXPECT_EQ(st.clock.present, 0);
    ASSERT_EQ(tesk_states_set_clock(&st, 3, 38, v), 0);
    // Slot 38 is accepted and lands in bit 38 of system 3's mask.
    EXPECT_EQ(st.clock.masks[3], 1ull << 38);
}

TEST_F(StatesFixture, OrbitClockAndIodWithoutMaskBits) {
    const double o[3] = {1, 2, 3}, r[3] = {4, 5, 6};
    ASSERT_EQ(tesk_states_set_orbit_iod(&st, 2, 10, 99), 0);
    EXPECT_EQ(st.orbit.present, 1);
    // Storing only the IOD makes the orbit section present without setting the satellite's mask
    // bit.
    EXPECT_EQ(st.orbit.masks[2], 0u);
    ASSERT_EQ(tesk_states_set_orbit(&st, 2, 10, o, nullptr), 0);
    // A null orbit or rate pointer leaves that part untouched, so the two calls combine into one
    // item.
    ASSERT_EQ(tesk_states_set_orbit(&st, 2, 10, nullptr, r), 0);
    const TESK_ORBIT_ITEM* it = st.orbit.item(2, 10);
    EXPECT_EQ(it->iod, 99);
    EXPECT_EQ(it->orbit[2], 3.0);
    EXPECT_EQ(it->rate[0], 4.0);
    EXPECT_TRUE(st.orbit.has(2, 10));
    ASSERT_EQ(tesk_states_set_highrate(&st, 1, 2, o), 0);
    tesk_states_reset_highrate(&st);
    EXPECT_FALSE(st.highrate.has(1, 2));
    // The reset clears has() but keeps the item, so a later store reuses the memory.
    EXPECT_NE(st.highrate.item(1, 2), nullptr);  // memory kept for the next store
}

TEST_F(StatesFixture, CountedListsReplaceTheirValues) {
    double ten[10], six[6];
    for (int i = 0; i < 10; ++i) ten[i] = i;
    for (int i = 0; i < 6; ++i) six[i] = 100 + i;
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&st, 0, 1, 10, ten), 0);
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&st, 0, 1, 6, six), 0);
    const TESK_COUNTED_LIST* l = st.reg_sv_iono.item(0, 1);
    // The second store replaces the list, so the count drops from 10 to 6 and the values are those
    // of six.
    EXPECT_EQ(l->count, 6);
    EXPECT_EQ(l->values[5], 105.0);
    ASSERT_EQ(tesk_states_set_sv_glo_iono(&st, 2, 3, 3, ten), 0);
    // A zero count succeeds but stores nothing, so has() stays false.
    EXPECT_EQ(tesk_states_set_sv_glo_iono(&st, 2, 4, 0, ten), 0);
    EXPECT_FALSE(st.sv_glo_iono.has(2, 4));

    // Regional troposphere: an empty list changes nothing.
    EXPECT_EQ(tesk_states_set_reg_tropo(&st, 4, 0, ten), 0);
    EXPECT_EQ(st.reg_tropo_bits, 0);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 4, 3, ten), 0);
    EXPECT_EQ(st.reg_tropo_bits, 1u << 4);
    // Regions are limited to bits 0 to 15 of reg_tropo_bits, so 16 is refused.
    EXPECT_EQ(tesk_states_set_reg_tropo(&st, 16, 3, ten), TESK_ERR_STATES);
    tesk_states_reset_reg_tropo(&st);
    EXPECT_EQ(st.reg_tropo_present, 0);

    ASSERT_EQ(tesk_states_set_glo_iono(&st, 4, ten), 0);
    EXPECT_EQ(st.glo_iono_present, 1);
    EXPECT_EQ(st.glo_iono->count, 4);
    tesk_states_reset_glo_iono(&st);
    EXPECT_EQ(st.glo_iono_present, 0);
}

TEST_F(StatesFixture, GriddedSections) {
    // The grid setters report errors as -1, not TESK_ERR_STATES: here region 16 is refused, next
    // point 7 with only 5 points, then value index 2.
    EXPECT_EQ(tesk_states_set_grid_tropo(&st, 16, 0, 5, 0, 1, 1.0), -1);
    EXPECT_EQ(tesk_states_set_grid_tropo(&st, 0, 7, 5, 0, 1, 1.0), -1);
    EXPECT_EQ(tesk_states_set_grid_tropo(&st, 0, 1, 5, 2, 2, 1.0), -1);
    ASSERT_EQ(tesk_states_set_grid_tropo(&st, 2, 4, 5, 1, 2, 2.5), 0);
    // Point 99 needs a second 64-bit bitmap word, and 99 - 64 = 35 gives bit 35 of bitmap[1].
    ASSERT_EQ(tesk_states_set_grid_tropo(&st, 2, 99, 100, 0, 2, 1.5), 0);  // grows the bitmap
    const TESK_GRID_TROPO_COMP* c = st.grid_tropo[2];
    EXPECT_EQ(c->npoints, 100);
    EXPECT_EQ(c->bitmap[0], 1ull << 4);
    EXPECT_EQ(c->bitmap[1], 1ull << 35);
    EXPECT_EQ(c->points[4]->values[1], 2.5);
    // Value index 1 sets bit 1 of value_bits, so value_bits is 2.
    EXPECT_EQ(c->points[4]->value_bits, 2u);
    tesk_states_reset_grid_tropo(&st);
    // Reading through the saved pointer c shows the reset clears the bits but keeps the component
    // and its points.
    EXPECT_EQ(c->bitmap[0], 0u);
    EXPECT_EQ(c->points[4]->value_bits, 0u);

    ASSERT_EQ(tesk_states_set_grid_iono_value(&st, 0, 3, 70, 80, 0.5), 0);
    const TESK_GRID_IONO_ITEM* gi = st.grid_iono.item(0, 3);
    EXPECT_EQ(gi->npoints, 80);
    // Point 70 falls in the second bitmap word, at bit 70 - 64 = 6.
    EXPECT_EQ(gi->bitmap[1], 1ull << 6);
    const double vals[2] = {1, 2};
    ASSERT_EQ(tesk_states_set_grid_iono(&st, 0, 3, 1, 80, 2, vals, 7, 8), 0);
    // The last argument of set_grid_iono is stored in the point's field2.
    EXPECT_EQ(gi->points[1]->field2, 8);
    // Point 80 is not below the 80 points, so it is refused.
    EXPECT_EQ(tesk_states_set_grid_iono_value(&st, 0, 3, 80, 80, 0.5), TESK_ERR_STATES);
    tesk_states_reset_grid_iono(&st);
    EXPECT_EQ(gi->bitmap[1], 0u);
    ASSERT_EQ(tesk_states_set_grid_iono_value(&st, 0, 3, 2, 80, 0.5), 0);
    // Clear, unlike reset, also zeroes the per-system satellite masks.
    EXPECT_EQ(tesk_states_clear_grid_iono(&st), 0);
    EXPECT_EQ(st.grid_iono.masks[0], 0u);
    EXPECT_EQ(tesk_states_clear_grid_iono(nullptr), TESK_ERR_STATES);
}

TEST_F(StatesFixture, RegionalResiduals) {
    const TESK_TIME t{0, 10};
    // Before the residual record is allocated, every residual setter fails with
    // TESK_ERR_REG_RESIDUALS.
    EXPECT_EQ(tesk_states_set_sv_residual(&st, 0, 0, &t, 1.0), TESK_ERR_REG_RESIDUALS);
    ASSERT_EQ(tesk_states_malloc_regional_residuals(&st.residuals), 0);
    // After allocation, bad indices fail with the same residual error rather than TESK_ERR_STATES.
    EXPECT_EQ(tesk_states_set_sv_residual(&st, 3, 39, &t, 1.0), TESK_ERR_REG_RESIDUALS);
    EXPECT_EQ(tesk_states_set_sv_residual(&st, 7, 0, &t, 1.0), TESK_ERR_REG_RESIDUALS);
    ASSERT_EQ(tesk_states_set_sv_residual(&st, 3, 38, &t, 1.0), 0);
    ASSERT_EQ(tesk_states_set_residual_stats(&st, 2, &t, 0.1, 0.2), 0);
    // Statistics index 2 sets bit 2, so stats_mask is 4.
    EXPECT_EQ(st.residuals->stats_mask, 4);
    EXPECT_EQ(st.residuals->present, 1);
    tesk_states_reset_regional_residuals(&st);
    EXPECT_EQ(st.residuals->present, 0);
    EXPECT_EQ(st.residuals->sv.masks[3], 0u);
    // Allocating again over an existing record succeeds.
    ASSERT_EQ(tesk_states_malloc_regional_residuals(&st.residuals), 0);  // replaces the old record
}

TEST(TeskSvMeta, WorkingRecordSetters) {
    TESK_SV_META sv{};
    const double v[3] = {1, 2, 3};
    ASSERT_EQ(tesk_svmeta_set_lr_values(&sv, 0, 1, v), 0);
    ASSERT_EQ(tesk_svmeta_set_lr_clock(&sv, 0, 1, 42, v), 0);
    TESK_PB_RECORD pb{};
    ASSERT_EQ(tesk_svmeta_set_pb(&sv, 1, 2, 0, 1, &pb), 0);
    const uint8_t rec[32] = {1};
    ASSERT_EQ(tesk_svmeta_set_signal32(&sv, 2, 3, 1, 0, rec), 0);
    // The working record applies the same slot limit as the state tables, so slot 39 of system 3
    // is refused.
    EXPECT_EQ(tesk_svmeta_set_lr_values(&sv, 3, 39, v), TESK_ERR_STATES);
    EXPECT_EQ(sv.lr_clock.item(0, 1)->iod, 42);
    // Frequency 0, signal 1 on system 1 gives sig_mask bit 1.
    EXPECT_EQ(sv.pb.item(1, 2)->sig_mask, 1u << 1);
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    h->sv_meta = static_cast<TESK_SV_META*>(calloc(1, sizeof(TESK_SV_META)));
    *h->sv_meta = sv;  // the handle releases the sections
    EXPECT_EQ(tesk_handle_free_handle(&h), 0);
}
