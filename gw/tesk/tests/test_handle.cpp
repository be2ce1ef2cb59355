// Decoder handle and metadata store: slots, presence tests, IOD selection
// and release of everything a handle owns.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

namespace {

// Tests the decoder handle and its metadata store: per-IOD slot allocation, presence queries, IOD
// selection and release of everything attached. The fixture creates the handle, its metadata and
// its per-satellite metadata in SetUp, and TearDown requires the free to return 0. Tests can
// therefore attach calloc'd parts and leave them for the handle to release. Allocating a slot
// fills it, tesk_meta_select_iod makes the slot matching meta->iod current, and freeing a slot
// clears both the slot and the current pointer.
struct HandleFixture : ::testing::Test {
    TESK_HANDLE* h = nullptr;
    // The handle comes first, because the metadata and the satellite metadata are allocated onto
    // it.
    void SetUp() override {
        ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
        ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
        ASSERT_EQ(tesk_handle_malloc_sv_meta(h), 0);
    }
    void TearDown() override { EXPECT_EQ(tesk_handle_free_handle(&h), 0); }
};

}  // namespace

TEST_F(HandleFixture, FreshHandleKnowsNothing) {
    EXPECT_EQ(h->valid, 1);
    // Reports -3 while no slot has ever been allocated, the same value a null store returns.
    EXPECT_EQ(tesk_meta_get_iod(h->meta), -3);
    for (int s = 0; s < TESK_IOD_SLOTS; ++s) {
        EXPECT_FALSE(tesk_meta_have_highrate(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_lowrate(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_ionogrid(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_tropogrid(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_reg_sv_iono(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_glo_iono(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_regionaltropo(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_qix(h->meta, s));
        EXPECT_FALSE(tesk_meta_have_sv_atc_mode(h->meta, s));
    }
    EXPECT_FALSE(tesk_meta_have_lowrate(nullptr, 0));
    EXPECT_EQ(tesk_meta_get_iod(nullptr), -3);
}

TEST_F(HandleFixture, LowRateSlotSelectedByIod) {
    // A slot that exists but was never selected makes the IOD read -1.
    ASSERT_EQ(tesk_meta_malloc_lowrate(h->meta, 1), 0);
    EXPECT_EQ(tesk_meta_get_iod(h->meta), -1);  // introduced, not selected
    // Selection needs both the record's iod and meta->iod set to the same value.
    h->meta->lowrate.slots[1]->iod = 1;
    h->meta->iod = 1;
    ASSERT_EQ(tesk_meta_select_iod(h), 0);
    EXPECT_EQ(tesk_meta_get_iod(h->meta), 1);
    EXPECT_TRUE(tesk_meta_have_lowrate(h->meta, 1));
    EXPECT_FALSE(tesk_meta_have_lowrate(h->meta, 0));

    // Slots beyond 3 are refused instead of indexing past the slot array.
    EXPECT_EQ(tesk_meta_malloc_lowrate(h->meta, 4), TESK_ERR_META_IOD);
    EXPECT_FALSE(tesk_meta_have_lowrate(h->meta, 4));
    // An unknown IOD is refused, and the record selected before stays current.
    h->meta->iod = 7;
    EXPECT_EQ(tesk_meta_select_iod(h), TESK_ERR_META_IOD);
    EXPECT_EQ(h->meta->lowrate.current, h->meta->lowrate.slots[1]);

    // Freeing the slot clears its bit and the current record.
    EXPECT_EQ(tesk_meta_free_lowrate(h->meta, 1), 0);
    // After its only slot is freed the store reads -2, unlike the -3 of a store that never had a
    // slot.
    EXPECT_EQ(tesk_meta_get_iod(h->meta), -2);
    EXPECT_EQ(h->meta->lowrate.current, nullptr);
}

TEST_F(HandleFixture, TropoRecordAnswersPerComponentKind) {
    // With reg[3] and its bit set, regional troposphere answers true, but tropogrid stays false
    // until grid[0] exists.
    ASSERT_EQ(tesk_meta_malloc_tropo(h->meta, 2), 0);
    TESK_META_TROPO* t = h->meta->tropo.slots[2];
    t->reg[3] = static_cast<TESK_REG_TROPO_COMP*>(calloc(1, sizeof(TESK_REG_TROPO_COMP)));
    t->reg_bits = 1u << 3;
    EXPECT_TRUE(tesk_meta_have_regionaltropo(h->meta, 2));
    EXPECT_FALSE(tesk_meta_have_tropogrid(h->meta, 2));
    t->grid[0] = static_cast<TESK_GRID_TROPO_META*>(calloc(1, sizeof(TESK_GRID_TROPO_META)));
    EXPECT_TRUE(tesk_meta_have_tropogrid(h->meta, 2));
}

TEST_F(HandleFixture, EverySlotKindIsReleasedWithItsContents) {
    // Every slot kind is allocated in every slot, so the free has to walk all of them.
    for (int s = 0; s < TESK_IOD_SLOTS; ++s) {
        ASSERT_EQ(tesk_meta_malloc_lowrate(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_highrate(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_ionogrid(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_gloiono(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_svgloiono(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_regsviono(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_tropo(h->meta, s), 0);
        ASSERT_EQ(tesk_meta_malloc_qix(h->meta, s), 0);
    }
    // Fill records with owned parts; the sanitizer reports anything left.
    TESK_META_LOWRATE* lr = h->meta->lowrate.slots[0];
    lr->clock = static_cast<TESK_RICE_BLOCK*>(calloc(1, sizeof(TESK_RICE_BLOCK)));
    // Two system groups under the clock block and three code-bias entries under the bias block put
    // nested parts at two levels.
    lr->clock->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(calloc(2, sizeof(TESK_RICE_SYSGROUP)));
    lr->bias = static_cast<TESK_LR_BIAS*>(calloc(1, sizeof(TESK_LR_BIAS)));
    lr->bias->cb = static_cast<TESK_LR_BIAS::Entry*>(calloc(3, sizeof(TESK_LR_BIAS::Entry)));
    TESK_TIMING_SET key{};
    key.interval = 30;
    ASSERT_EQ(tesk_meta_add_timing(h->meta, 2, 0, &key, nullptr), 0);
    TESK_META_REGSVIONO* rs = h->meta->regsviono.slots[1];
    rs->model = static_cast<TESK_MODEL_RECORD*>(calloc(1, sizeof(TESK_MODEL_RECORD)));
    // A list created with 4 entries grows to 5 after one append.
    ASSERT_EQ(tesk_group_list_malloc(&rs->model->groups, 1, 4), 0);
    TESK_GROUP_ENTRY e{0x3, {0.01, 2}};
    ASSERT_EQ(tesk_group_list_append(rs->model->groups, 1, &e), 0);
    EXPECT_EQ(rs->model->groups->count, 5);
    ASSERT_EQ(tesk_AddTimingParametersX(&rs->model->timing, &key, nullptr), 0);
    TESK_META_TROPO* tr = h->meta->tropo.slots[3];
    tr->grid[5] = static_cast<TESK_GRID_TROPO_META*>(calloc(1, sizeof(TESK_GRID_TROPO_META)));
    ASSERT_EQ(tesk_bits_malloc(&tr->grid[5]->ids, 1024), 0);
    // Bare zeroed records at the top level of meta and handle must also be accepted by the free.
    h->meta->grids = static_cast<TESK_GRID_STORE*>(calloc(1, sizeof(TESK_GRID_STORE)));
    h->meta->region = static_cast<TESK_REGION_DEF*>(calloc(1, sizeof(TESK_REGION_DEF)));
    h->meta->atx_modes = static_cast<TESK_ATX_MODE**>(calloc(2, sizeof(TESK_ATX_MODE*)));
    h->meta->atx_modes[1] = static_cast<TESK_ATX_MODE*>(calloc(1, sizeof(TESK_ATX_MODE)));
    // Only index 1 of the two pointers is filled, so presence is answered per entry.
    h->meta->atx_modes_count = 2;
    EXPECT_TRUE(tesk_meta_have_sv_atc_mode(h->meta, 1));
    EXPECT_FALSE(tesk_meta_have_sv_atc_mode(h->meta, 0));
    h->stream_id = static_cast<TESK_STREAM_ID*>(calloc(1, sizeof(TESK_STREAM_ID)));
    h->framing = static_cast<TESK_FRAMING*>(calloc(1, sizeof(TESK_FRAMING)));
    h->trans = static_cast<TESK_TRANS*>(calloc(1, sizeof(TESK_TRANS)));
    h->stats = static_cast<TESK_STATS*>(calloc(1, sizeof(TESK_STATS)));
    h->meta_log = static_cast<TESK_META_LOG*>(calloc(1, sizeof(TESK_META_LOG)));
    TESK_SV_MSG_HANDLE entry{};
    entry.interval = 30;
    ASSERT_EQ(tesk_handle_set_teskSvMsgHdl(h, 1, 0, &entry), 0);
    const double v[3] = {1, 2, 3};
    ASSERT_EQ(tesk_svmeta_set_lr_values(h->sv_meta, 0, 3, v), 0);

    // A second allocation of the metadata releases the first one with its slots.
    ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
    EXPECT_FALSE(tesk_meta_have_lowrate(h->meta, 0));
    // The new metadata accepts an allocation in slot 0 again.
    ASSERT_EQ(tesk_meta_malloc_qix(h->meta, 0), 0);
}

TEST_F(HandleFixture, AttachedModelKeepsItsRecord) {
    ASSERT_EQ(tesk_meta_malloc_svgloiono(h->meta, 0), 0);
    int dummy = 0;
    // A non-null model pointer blocks the free: it returns an error, prints a message and keeps
    // the slot.
    h->meta->svgloiono.slots[0]->flt.model = &dummy;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tesk_meta_free_svgloiono(h->meta, 0), TESK_ERR_GENERIC);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR flt->model still there\n");
    ASSERT_NE(h->meta->svgloiono.slots[0], nullptr);
    h->meta->svgloiono.slots[0]->flt.model = nullptr;  // the bridge releases it
    EXPECT_EQ(tesk_meta_free_svgloiono(h->meta, 0), 0);
    // Once the model is cleared, the free succeeds and nulls the slot.
    EXPECT_EQ(h->meta->svgloiono.slots[0], nullptr);
}

TEST(TeskHandle, AllocationAndDoubleFree) {
    // Each allocator and free_meta returns -1 on a null argument.
    EXPECT_EQ(tesk_handle_malloc_handle(nullptr), -1);
    EXPECT_EQ(tesk_handle_malloc_meta(nullptr), -1);
    EXPECT_EQ(tesk_handle_malloc_sv_meta(nullptr), -1);
    EXPECT_EQ(tesk_handle_free_meta(nullptr), -1);
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);  // frees the old handle first
    ASSERT_EQ(tesk_handle_malloc_sv_meta(h), 0);
    // Allocating the satellite metadata a second time also succeeds.
    ASSERT_EQ(tesk_handle_malloc_sv_meta(h), 0);
    EXPECT_EQ(tesk_handle_free_handle(&h), 0);
    EXPECT_EQ(h, nullptr);
    // Freeing an already null handle, or a null pointer to one, returns 0.
    EXPECT_EQ(tesk_handle_free_handle(&h), 0);
    EXPECT_EQ(tesk_handle_free_handle(nullptr), 0);
}

TEST(TeskHandle, GroupListAppendAndErrorsOfSlots) {
    TESK_GROUP_LIST* l = nullptr;
    // Appending to a null list is a metadata error.
    EXPECT_EQ(tesk_group_list_append(nullptr, 1, nullptr), TESK_ERR_META);
    // A list created with count 0; the two appends then raise it to 2.
    ASSERT_EQ(tesk_group_list_malloc(&l, 2, 0), 0);
    TESK_GROUP_ENTRY e{0x1, {0.5, 1}};
    ASSERT_EQ(tesk_group_list_append(l, 2, &e), 0);
    ASSERT_EQ(tesk_group_list_append(l, 2, &e), 0);
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(l->valid, 1);
    tesk_group_list_free(&l);
    EXPECT_EQ(l, nullptr);
    // A null metadata store is refused with -1 by the slot allocator.
    EXPECT_EQ(tesk_meta_malloc_lowrate(nullptr, 0), -1);
}
