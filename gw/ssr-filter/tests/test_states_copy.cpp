// Snapshots of a state store (shared or own definitions, lists, age) and the
// text listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "filter_model_fixture.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

// Collects KXStatesPrintFlags output in a string through open_memstream. fclose flushes buf and
// len before they are read.
std::string listing(KXStates* s, int extra = 0, int epoch = 0) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    KXStatesPrintFlags(s, out, "States", "End\n", "STS ", extra, epoch);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// Five definitions, including one with no states under category 3.
class Copy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXStatesNew(&s), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 3, 0, 2, 3, 0, 1, 0, 4, 0, nullptr, 16, 0, &orbit), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 4, 0, 2, 1, 0, 1, 0, 4, 0, nullptr, 16, 0, &clock), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 9, 0, 5, 1, 0, 1, 0, 1, 0, nullptr, 8, 0, &ra), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 3, 2, 0, 1, 0, 0, 1, 0, 1, 0, nullptr, 8, 0, &empty), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 20, 1, 0, 4, 1, 0, 1, 0, 4, 0, nullptr, 16, 0, &ssi), 0);
    }
    void TearDown() override {
        KXStatesFree(&d);
        KXStatesFree(&s);
    }
    // Every state gets a variance of 0.04 at week 2300, and 100 s unless told otherwise.
    uint32_t add(uint32_t def, std::vector<uint16_t> ids, std::vector<double> x, double seconds = 100.0,
                 std::vector<uint8_t> blk = {}) {
        std::vector<double> var(x.size(), 0.04);
        uint32_t idx = 0;
        EXPECT_EQ(KXStatesAddSet(s, def, uint32_t(ids.size()), ids.data(), 2300, x.data(), seconds, var.data(),
                                 uint32_t(blk.size()), blk.empty() ? nullptr : blk.data(), 0, nullptr, 0, &idx, nullptr,
                                 0, 0),
                  0);
        return idx;
    }
    KXStates* s = nullptr;
    KXStates* d = nullptr;
    uint32_t orbit = 0, clock = 0, ra = 0, empty = 0, ssi = 0;
};

TEST_F(Copy, ListsAgeAndCovariance) {
    add(orbit, {0, 5}, {1, 2, 3});
    add(clock, {0, 5}, {0.5}, 99.0);
    add(clock, {2, 7}, {0.25}, 97.0);
    // The set is added but has no states to copy.
    add(empty, {1}, {});  // no states: never copied
    // At 100 s the clocks are 1 s and 3 s old, and the orbit set is 0 s old.
    KXStatesSetEpoch(s, 2300, 100.0);
    const uint8_t clocks[4] = {11, 4, 255, 255};
    const uint8_t orbits[4] = {11, 3, 0, 0};
    // clang-format off
    struct Case { int nex; const uint8_t* ex; int ninc; const uint8_t* inc; uint32_t age; uint32_t sets; };
    // By the counts: an age of 1000 drops only the 3 s clock, while 3000 keeps both clocks.
    const Case cases[] = {
        {1, clocks, 1, orbits, 0, 1},   // an exclusion list ignores the inclusion list
        {0, nullptr, 1, clocks, 0, 2},
        {0, nullptr, 0, nullptr, 0, 3},
        {0, nullptr, 0, nullptr, 1000, 2},
        {0, nullptr, 1, clocks, 3000, 2},
    };
    // clang-format on
    for (const Case& k : cases) {
        // Each case copies into the same d, replacing its contents.
        ASSERT_EQ(KXStatesCopy(&d, s, k.nex, k.ex, k.ninc, k.inc, k.age, 1), 0);
        uint32_t n = 0;
        for (uint32_t j = d->pool->used_head; j; j = d->sets[j - 1].next) ++n;
        EXPECT_EQ(n, k.sets) << k.nex << " " << k.ninc << " " << k.age;
    }
    // The last copy: both clocks with values, sigmas, epochs and the P block
    // between them.
    ASSERT_EQ(d->values_only, 0);
    // The last case keeps only the two clocks.
    ASSERT_EQ(*d->n, 2u);
    EXPECT_EQ(d->X[0], 0.5);
    EXPECT_EQ(d->X[1], 0.25);
    // These are the two clock variances of 0.04.
    EXPECT_EQ(d->P[0], 0.04);
    EXPECT_EQ(d->P[2], 0.04);
    // used_tail is the clock added at 97 s.
    EXPECT_EQ(d->sets[d->pool->used_tail - 1].seconds, 97.0);
    // A values-only source gives a values-only copy, made at a null handle.
    KXStatesFree(&d);
    KXStatesSetValuesOnly(s);
    // With d freed, the copy is made at a null handle.
    ASSERT_EQ(KXStatesCopy(&d, s, 0, nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(d->values_only, 1);
    EXPECT_EQ(d->P, nullptr);
    // The orbit's three states come first, so the first clock sits at X[3].
    EXPECT_EQ(d->X[3], 0.5);
}

TEST_F(Copy, ListingGolden) {
    // In values-only mode every SX column prints as 0.
    KXStatesSetValuesOnly(s);
    uint8_t blk[24] = {};
    blk[16] = 42;
    // Byte 16 of the orbit's block is 42. The extra listing checked below shows it as IODE 42.
    add(orbit, {0, 5}, {1, 2, 3}, 100.0, std::vector<uint8_t>(blk, blk + 24));
    add(clock, {4, 195}, {-0.5}, 99.0);
    uint8_t rab[24] = {};
    rab[20] = 3;
    add(ra, {1, 2, 11, 1, 0}, {0.5}, 100.0, std::vector<uint8_t>(rab, rab + 24));
    add(ssi, {1, 4, 3, 140}, {0.125}, 95.0);
    add(empty, {1}, {});
    KXStatesSetEpoch(s, 2300, 100.0);
    // NFREE is -6 for the six states. The empty definition, with category 3, is listed first. AGE
    // is 1.0 and 5.0 for the sets at 99 s and 95 s.
    const std::string want =
        "STS StatesStates Epoch:  2300 100.000 VTPV: 0.000 NFREE: -6.000 S0: 0.000 NUM: 6\n"
        "STS State Epoch:  2300 100.000 Type: 3 Cat: <Regional            > Sub_Cat: <Troposphere   > Sub_Sub_Cat: "
        "<0>\n"
        "STS RT :    1 Set:     5 AGE: 0.0 N:  0 X SX: \n"
        "STS State Epoch:  2300 100.000 Type: 0 Cat: <Satellite           > Sub_Cat: <Orbit         > Sub_Sub_Cat: "
        "<0>\n"
        "STS SO : G05 Set:     1 AGE: 0.0 N:  3 X SX:    1.00000000   0.00000000   2.00000000   0.00000000   "
        "3.00000000   0.00000000\n"
        "STS State Epoch:  2300 100.000 Type: 1 Cat: <Satellite           > Sub_Cat: <Clock         > Sub_Sub_Cat: "
        "<0>\n"
        "STS SC : J03 Set:     2 AGE: 1.0 N:  1 X SX:   -0.50000000   0.00000000\n"
        "STS State Epoch:  2300 100.000 Type: 2 Cat: <Satellite           > Sub_Cat: <Ref-Ambiguity > Sub_Sub_Cat: "
        "<0>\n"
        "STS SRA:   1 E11 L6A Set:     3 AGE: 0.0 N:  1 X SX:    0.50000000   0.00000000\n"
        "STS State Epoch:  2300 100.000 Type: 4 Cat: <Site-Satellite      > Sub_Cat: <Ionosphere    > Sub_Sub_Cat: "
        "<0>\n"
        "STS RSI:    1   4 S40 Set:     4 AGE: 5.0 N:  1 X SX:    0.12500000   0.00000000\n"
        "STS End\n";
    EXPECT_EQ(listing(s), want);
    const std::string extra = listing(s, 1, 1);
    EXPECT_NE(extra.find("STS 2300 000100.0 SO : G05 IODE:  42 Set:"), std::string::npos) << extra;
}

TEST_F(Copy, ShallowCopySurvivesTheSourceGrowingAndGoing) {
    KXFilter* f = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&f, "live", nullptr, 1), 0);
    KXStatesSetValuesOnly(f->states);
    const int32_t ints[1] = {2};
    KXMDL_Model* m = attach_global_iono(f, 2);
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    const double x[2] = {0.5, 0.25};
    uint32_t gi = 0;
    // The definition index comes from entry 10 of the filter's table. The set has no ids and takes
    // m as its user pointer.
    ASSERT_EQ(KXStatesAddSet(f->states, uint32_t(f->def_index->entry[10]), 0, nullptr, 2300, x, 100.0, nullptr, 0,
                             nullptr, 0, nullptr, 0, &gi, m, 0, 0),
              0);
    ASSERT_EQ(KXStatesSetSetModel(f->states, gi, m), 0);

    ASSERT_EQ(KXStatesCopy(&d, f->states, 0, nullptr, 0, nullptr, 0, 0), 0);
    // A shallow copy shares the source's definition table.
    ASSERT_NE(d->shared, nullptr);
    EXPECT_EQ(d->defs, f->states->defs);
    // The source grows its tables (new kinds) and its model is replaced,
    // then it goes away altogether.
    for (int flag : {KXF_SAT_ORBIT, KXF_SAT_CLOCK, KXF_SAT_HR_CLOCK, KXF_SAT_CODE_BIAS, KXF_SAT_PHASE_BIAS,
                     KXF_SITE_COORDINATES, KXF_SITE_SAT_IONO})
        f->flags->flag[flag] = 1;
    // Setting up models again with new flags gives the source a new table, while the copy keeps
    // the old one.
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    EXPECT_NE(d->defs, f->states->defs);
    ASSERT_EQ(KXFilterSetGlobalIonoModelParameters(&f->model_params, 4, 0, 1, ints, 0, nullptr, nullptr), 0);
    // Once the source is freed, only the copy holds what it shared.
    KXFilterFreeFilter(&f);

    // The copy reads its definitions, descriptors, model and values.
    ASSERT_EQ(DynArrCount(d->defs), 2u);
    const KXStateSet* set = KXStatesGetSet(d, d->pool->used_head);
    ASSERT_NE(set, nullptr);
    const KXStateDef& def = d->defs[set->definition];
    EXPECT_EQ(def.category, 2);
    EXPECT_EQ(def.states_per_block, 2u);
    ASSERT_GT(def.model_func, 0u);
    // After the source is gone, both the function table and the user pointer still reach a model
    // of type 4.
    EXPECT_EQ(d->funcs[def.model_func - 1].model->type, 4u);
    void* user = nullptr;
    ASSERT_EQ(KXStatesGetSetUserPtr(d, d->pool->used_head, &user), 0);
    EXPECT_EQ(static_cast<KXMDL_Model*>(user)->type, 4u);
    EXPECT_EQ(d->X[1], 0.25);
    EXPECT_NE(listing(d).find("GI : "), std::string::npos);
    // A second shallow copy of the copy, then the copy changes its own.
    KXStates* d2 = nullptr;
    // A second shallow copy, taken from the first copy.
    ASSERT_EQ(KXStatesCopy(&d2, d, 0, nullptr, 0, nullptr, 0, 0), 0);
    uint32_t extra_def = 0;
    // Adding a definition gives d a table of 3, while d2 keeps its 2.
    ASSERT_EQ(KXStatesAddDefinition(d, 11, 3, 0, 2, 3, 0, 0, 0, 4, 0, nullptr, 16, 0, &extra_def), 0);
    EXPECT_EQ(DynArrCount(d2->defs), 2u);
    EXPECT_EQ(DynArrCount(d->defs), 3u);
    KXStatesFree(&d2);
}

}  // namespace
