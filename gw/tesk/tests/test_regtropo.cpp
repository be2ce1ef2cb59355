// Regional troposphere ZM007: components with gaps in their coefficient bits,
// the full-count lists, the region tags with residual statistics, a tag-5
// slot without a region, refusals and truncations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "atmo_setup.h"
#include "atmo_test_util.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

// Owns one states object and frees all of it at scope end, including after a failed ASSERT.
struct States {
    TLW_TESK_USE_STATES s{};
    ~States() { tesk_states_free_all(&s); }
};

// Resolution given to every component; values are checked to half of it.
constexpr double kRes = 0.001;

// Selects slot 0 for the given tag and returns its tropo record.
TESK_META_TROPO* select_slot0(Handle& h, int tag) { return reg_tropo_select(h.meta(), tag); }

// Adds component c with ncoeff coefficients and one coefficient mask per block, at resolution
// kRes.
TESK_REG_TROPO_COMP* add_comp(Handle& h, int c, int ncoeff, std::initializer_list<uint64_t> masks) {
    return reg_tropo_component(h.meta(), c, ncoeff, masks, kRes);
}

// Sets epoch second 600 together with the component's list.
void set_list(TLW_TESK_USE_STATES* st, int c, std::vector<double> v) {
    st->time = {0, 600.0};
    ASSERT_EQ(tesk_states_set_reg_tropo(st, c, static_cast<int>(v.size()), v.data()), 0);
}

int read_msg(TLW_TESK_USE_STATES* st, Handle& h, const std::vector<uint8_t>& msg, int bits) {
    // The view is limited to `bits`, so the reader cannot go past the message.
    RView v(msg.data(), bits);
    return tesk_dataz2regionaltropo(st, h.h, &v.b);
}

}  // namespace

TEST(RegTropo, Tag2ComponentsWithGapsKeepTheirFullCount) {
    Handle h;
    // Component 0: coefficients 0, 3 in one block, 7, 8 in another; component
    // 3: coefficients 0 and 2 of four.
    ASSERT_NE(add_comp(h, 0, 10, {0x9, 0x180}), nullptr);
    ASSERT_NE(add_comp(h, 3, 4, {0x5}), nullptr);
    select_slot0(h, 2);
    States in;
    // The 9s sit at unsent coefficients and must come back as 0; the list has 9 entries, but the
    // reader returns ncoeff 10, with index 9 at 0.
    set_list(&in.s, 0, {0.125, 9, 9, -0.25, 9, 9, 9, 0.5, 1.5});
    set_list(&in.s, 3, {0.003, 9, -0.004});
    WBuf buf;
    const int bits = tesk_regionaltropo2dataz(&in.s, h.h, buf.b, 0);
    ASSERT_GT(bits, 0);
    States out;
    ASSERT_EQ(read_msg(&out.s, h, buf.bytes(), bits), bits);
    EXPECT_EQ(out.s.time.sec, 600.0);
    // Components 0 and 3 give bits 0 and 3.
    EXPECT_EQ(out.s.reg_tropo_bits, 0x9);
    const TESK_COUNTED_LIST* c0 = out.s.reg_tropo[0];
    ASSERT_EQ(c0->count, 10);
    // clang-format off
    const double want0[10] = {0.125, 0, 0, -0.25, 0, 0, 0, 0.5, 1.5, 0};
    // clang-format on
    for (int j = 0; j < 10; ++j) EXPECT_NEAR(c0->values[j], want0[j], kRes / 2) << j;
    const TESK_COUNTED_LIST* c3 = out.s.reg_tropo[3];
    ASSERT_EQ(c3->count, 4);
    EXPECT_NEAR(c3->values[0], 0.003, kRes / 2);
    EXPECT_EQ(c3->values[1], 0.0);
    EXPECT_NEAR(c3->values[2], -0.004, kRes / 2);
    EXPECT_EQ(c3->values[3], 0.0);
}

TEST(RegTropo, NoDataValueLeavesItsCoefficientAtZero) {
    // Bits 0, 3, 7 with (1.0, no data, 2.0): 1.0 at 0, 2.0 at 7, full count.
    Handle h;
    // Mask 0x89 is coefficients 0, 3 and 7; the list sent has only 8 entries, but the reader
    // returns 9.
    TESK_REG_TROPO_COMP* c = add_comp(h, 0, 9, {0x89});
    ASSERT_NE(c, nullptr);
    const double vals[8] = {1.0, 0, 0, TESK_NODATA, 0, 0, 0, 2.0};
    TESK_COUNTED_LIST list{};
    list.count = 8;
    list.values = const_cast<double*>(vals);
    WBuf buf;
    const int bits = tesk_reg_tropo_component2dataz(&list, c, buf.b, 0);
    ASSERT_GT(bits, 0);
    States out;
    const std::vector<uint8_t> msg = buf.bytes();
    RView v(msg.data(), bits);
    ASSERT_EQ(tesk_dataz2reg_tropo_component(&out.s, c, 0, &v.b), bits);
    const TESK_COUNTED_LIST* got = out.s.reg_tropo[0];
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count, 9);
    // 1.0 and 2.0 are whole multiples of kRes, so they are compared exactly.
    for (int j = 0; j < 9; ++j) EXPECT_EQ(got->values[j], j == 0 ? 1.0 : (j == 7 ? 2.0 : 0.0)) << j;
}

TEST(RegTropo, RegionTagsAndResidualStatistics) {
    struct Case {
        int tag;
        bool residuals;
    };
    // clang-format off
    const Case cases[] = {{3, false}, {4, true}, {5, true}};
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tag);
        Handle h;
        ASSERT_NE(add_comp(h, 0, 6, {0x3, 0x30}), nullptr);
        ASSERT_NE(add_comp(h, 1, 3, {0x5}), nullptr);
        select_slot0(h, k.tag);
        States in;
        set_list(&in.s, 0, {0.1, -0.2, 0, 0, 0.05, 0.06});
        set_list(&in.s, 1, {0.01, 0, 0.02});
        ASSERT_EQ(tesk_states_malloc_regional_residuals(&in.s.residuals), 0);
        // Mean 3 x s and spread 10 x s (code 10): variance (10 s)^2.
        ASSERT_EQ(tesk_states_set_residual_stats(&in.s, 0, &in.s.time, 0.03, 0.01), 0);
        // Statistics for index 2, alongside index 0, give stats_mask 0x5.
        ASSERT_EQ(tesk_states_set_residual_stats(&in.s, 2, &in.s.time, -0.02, 0.0), 0);
        WBuf buf;
        const int bits = tesk_regionaltropo2dataz(&in.s, h.h, buf.b, 0);
        ASSERT_GT(bits, 0);
        const std::vector<uint8_t> msg = buf.bytes();
        RView hv(msg.data(), bits);
        int tag = 0, id = 0, iod = -1;
        TESK_TIME t{};
        ASSERT_EQ(tesk_dataz2reg_tropo_header(h.h, &hv.b, &tag, &id, &iod, &t), 0);
        EXPECT_EQ(tag, k.tag);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(iod, 0);
        States out;
        ASSERT_EQ(read_msg(&out.s, h, msg, bits), bits);
        EXPECT_NEAR(out.s.reg_tropo[0]->values[5], 0.06, kRes / 2);
        EXPECT_NEAR(out.s.reg_tropo[1]->values[2], 0.02, kRes / 2);
        if (!k.residuals) {
            EXPECT_EQ(out.s.residuals, nullptr);
            continue;
        }
        ASSERT_NE(out.s.residuals, nullptr);
        EXPECT_EQ(out.s.residuals->region_id, 1);
        EXPECT_EQ(out.s.residuals->stats_mask, 0x5);
        EXPECT_NEAR(out.s.residuals->stats[0]->mean, 0.03, 1e-12);
        EXPECT_NEAR(out.s.residuals->stats[0]->variance, 0.01, 1e-12);
        EXPECT_NEAR(out.s.residuals->stats[2]->mean, -0.02, 1e-12);
        // A zero spread reads back as exactly 0.
        EXPECT_EQ(out.s.residuals->stats[2]->variance, 0.0);
        // Truncated messages fail cleanly.
        for (int cut = 1; cut < bits; ++cut) {
            States x;
            // stderr is captured for each cut to keep the reader's messages out of the test
            // output.
            testing::internal::CaptureStderr();
            EXPECT_LT(read_msg(&x.s, h, msg, cut), 0) << cut;
            testing::internal::GetCapturedStderr();
        }
    }
}

TEST(RegTropo, MessageLogReceivesTagTimeBitsAndRegion) {
    for (int tag : {2, 4}) {
        SCOPED_TRACE(tag);
        Handle h;
        ASSERT_NE(add_comp(h, 0, 6, {0x3, 0x30}), nullptr);
        select_slot0(h, tag);
        States in;
        set_list(&in.s, 0, {0.1, -0.2, 0, 0, 0.05, 0.06});
        WBuf plain, logged;
        const int bits = tesk_regionaltropo2dataz(&in.s, h.h, plain.b, 0);
        ASSERT_GT(bits, 0);
        TESK_MSG_LOG* log = nullptr;
        ASSERT_EQ(tesk_msg_log_new(&log, 7, "ZM007"), 0);
        EXPECT_EQ(tesk_regionaltropo2dataz(&in.s, h.h, logged.b, 0, log), bits);
        EXPECT_EQ(logged.bytes(), plain.bytes());
        EXPECT_EQ(log->msg_tag, tag);
        EXPECT_EQ(log->epoch_sec, 600.0);
        EXPECT_EQ(log->bits, bits);
        // Tag 2 names no region.
        EXPECT_EQ(log->region != nullptr, tag > 2);
        tesk_msg_log_free(&log);
        // The encoder statistics get the message's size and its six values.
        TESK_STATS_COMP* part = stats_part(h.h, &TESK_STATS::comp_a);
        WBuf counted;
        EXPECT_EQ(tesk_regionaltropo2dataz(&in.s, h.h, counted.b, 0), bits);
        // Component 0 carries six values.
        expect_size(part->size, bits, 6);
    }
}

TEST(RegTropo, Tag5WithoutRegionReadsUpToTheTime) {
    Handle h;
    ASSERT_NE(add_comp(h, 0, 4, {0xF}), nullptr);
    TESK_META_TROPO* r = select_slot0(h, 5);
    States in;
    set_list(&in.s, 0, {0.1, 0.2, 0.3, 0.4});
    WBuf buf;
    const int bits = tesk_regionaltropo2dataz(&in.s, h.h, buf.b, 0);
    ASSERT_GT(bits, 0);
    // Marking the slot's skip only after writing makes the reader stop after the time. head
    // rebuilds the message start with the same calls, so its bit count is where reading should
    // stop.
    r->skip[0] = 1;
    WBuf head;
    ASSERT_EQ(tesk_esc_put(head.b, 6, 2, 1, 5), 0);
    ASSERT_EQ(tesk_put_time_tag_buf(2, &in.s.time, head.b), 0);
    States out;
    EXPECT_EQ(read_msg(&out.s, h, buf.bytes(), bits), head.bits());
    // No component is read.
    EXPECT_EQ(out.s.reg_tropo_bits, 0);
}

TEST(RegTropo, Refusals) {
    {
        // No regional record for the current slot.
        Handle h;
        WBuf buf;
        States st;
        // A fresh handle has no record for the current slot; a null handle gives the handle error.
        EXPECT_EQ(tesk_dataz2regionaltropo(&st.s, h.h, buf.b), TESK_ERR_META_TROPO);
        EXPECT_EQ(tesk_dataz2reg_tropo_header(h.h, buf.b, nullptr, nullptr, nullptr, nullptr), TESK_ERR_META_TROPO);
        EXPECT_EQ(tesk_dataz2regionaltropo(&st.s, nullptr, buf.b), TESK_ERR_HANDLE);
    }
    // Coefficient bits beyond the component's count or its 32-slot list.
    for (uint64_t mask : {uint64_t{1} << 4, uint64_t{1} << 40}) {
        Handle h;
        TESK_REG_TROPO_COMP* c = add_comp(h, 0, mask >> 32 ? 0 : 4, {mask | 1});
        ASSERT_NE(c, nullptr);
        const std::vector<uint8_t> zeros(64, 0);
        // 512 zero bits, so the refusal does not come from running out of data.
        RView v(zeros.data(), 512);
        States st;
        EXPECT_EQ(tesk_dataz2reg_tropo_component(&st.s, c, 0, &v.b), TESK_ERR_META_REG_TROPO);
        // A refused component sets no bit.
        EXPECT_EQ(st.s.reg_tropo_bits, 0);
    }
    {
        // Another message number; a metadata slot above 3.
        Handle h;
        ASSERT_NE(add_comp(h, 0, 4, {0x1}), nullptr);
        select_slot0(h, 2);
        WBuf buf;
        // A message number other than the 6 used for tag-5 messages above, followed by the slot's
        // low-rate time.
        ASSERT_EQ(tesk_esc_put(buf.b, 4, 2, 1, 5), 0);
        ASSERT_EQ(tesk_put_time_tag_buf(2, &h.meta()->lr_time[0], buf.b), 0);
        States st;
        EXPECT_EQ(read_msg(&st.s, h, buf.bytes(), buf.bits()), TESK_ERR_META_REG_TROPO);
        // Slot 4 gives the IOD error; component 16 gives the tropo error.
        EXPECT_EQ(tesk_meta_new_reg_tropo_component(h.meta(), 4, 0), TESK_ERR_META_IOD);
        EXPECT_EQ(tesk_meta_new_reg_tropo_component(h.meta(), 0, 16), TESK_ERR_META_TROPO);
        EXPECT_EQ(tesk_reg_tropo_comp_mask(h.meta(), 0), 0x1);
        // Freeing component 0 clears its bit in the mask, and the handle no longer finds it.
        EXPECT_EQ(tesk_meta_free_reg_tropo_component(h.meta(), 0, 0), 0);
        EXPECT_EQ(tesk_reg_tropo_comp_mask(h.meta(), 0), 0);
        EXPECT_EQ(tesk_reg_tropo_component(h.h, 0, 0), nullptr);
    }
}
