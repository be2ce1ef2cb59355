// Observation-model records: terms, entries, growth, evaluation, reuse.
#include <gtest/gtest.h>

#include <cmath>

#include "ssr_filter/kx_obs_model.h"

namespace {

// Tests an observation-model record built over a store that holds two sets: set a holds 1, 2 and
// 3, and set b holds 10 and 20. A record is reset for each epoch. Shared terms go into the
// non-dispersive and ionosphere lists, and each observation gets its own terms. Each term is the
// dot product of its row with its set's values. Evaluation sums the shared lists first, and each
// observation's evaluation then builds its model and difference from those sums. TearDown frees
// the record before the filter that owns the store.
class ObsModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXStatesNew(&s), 0);
        ASSERT_EQ(KXFilterNewFilterX(&f, "t", s, 0), 0);
        uint32_t def = 0;
        ASSERT_EQ(KXStatesAddDefinitionX(s, 11, 5, 0, 1, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &def, 1), 0);
        const double v1[3] = {1.0, 2.0, 3.0}, v2[2] = {10.0, 20.0}, var[3] = {1, 1, 1};
        const uint16_t id1[1] = {1}, id2[1] = {2};
        ASSERT_EQ(KXStatesAddSetX(s, def, 1, id1, 2300, v1, 0.0, var, 0, nullptr, 0, nullptr, 0, &a, nullptr, 0, 0, 3),
                  0);
        ASSERT_EQ(KXStatesAddSetX(s, def, 1, id2, 2300, v2, 0.0, var, 0, nullptr, 0, nullptr, 0, &b, nullptr, 0, 0, 2),
                  0);
    }
    void TearDown() override {
        KXFilterFreeObsModel(f, &m);
        KXFilterFreeFilter(&f);  // frees its store
    }
    KXStates* s = nullptr;
    KXFilter* f = nullptr;
    KXFilterObsModel* m = nullptr;
    uint32_t a = 0, b = 0;
};

TEST_F(ObsModel, SumsPerObservation) {
    ASSERT_EQ(KXFilterNewObsModel(f, &m, 2), 0);
    double row_a[3] = {1.0, 1.0, 1.0}, row_b[2] = {0.5, 0.0}, own[1] = {-1.0};
    // The first argument after the record is the id that m->id reports at the end of the test.
    KXFilterResetObsModel(m, 7, 1, 2, 3);
    ASSERT_EQ(KXFilterObsModelAddNonDispTerm(m, 3, row_a, a), 0);  // 6
    ASSERT_EQ(KXFilterObsModelAddIonoTerm(m, 2, row_b, b), 0);     // 5
    EXPECT_EQ(KXFilterObsModelAddObs(f, m, 1, 2, 2.345f, 2.0, 0, 100.0, 0, 0), 1);
    EXPECT_EQ(KXFilterObsModelAddObs(f, m, 1, 3, -0.004f, -1.0, 0, 50.0, 0, 0), 2);
    // The value is kept in hundredths, so 2.345 gives 235 and -0.004 rounds to 0.
    EXPECT_EQ(m->obs[0]->scaled, 235);
    EXPECT_EQ(m->obs[1]->scaled, 0);
    EXPECT_EQ(KXFilterObsModelAddObs(f, m, 2, 0, 0.0f, 1.0, 0, 0.0, 0, 0), 3);
    EXPECT_EQ(m->capacity, 4u);                                    // a third observation grows capacity 2 to 4
    ASSERT_EQ(KXFilterObsModelAddObsTerm(f, m, 1, 1, own, b), 0);  // -10
    // Observations are numbered from 1, and only three exist, so 0 and 4 are both refused.
    EXPECT_EQ(KXFilterObsModelAddObsTerm(f, m, 0, 1, own, b), KXOBSMODEL_BAD_INDEX);
    EXPECT_EQ(KXFilterObsModelAddObsTerm(f, m, 4, 1, own, b), KXOBSMODEL_BAD_INDEX);
    ASSERT_EQ(KXFilterObsModelEval(f, m), 0);
    EXPECT_EQ(m->nondisp_sum, 6.0);
    EXPECT_EQ(m->iono_sum, 5.0);
    ASSERT_EQ(KXFilterObsModelEvalObs(f, m, 1), 0);
    EXPECT_EQ(m->obs[0]->own_sum, -10.0);
    // The model is own_sum plus nondisp_sum plus the observation's factor times iono_sum: -10 + 6
    // + 2 × 5 = 6.
    EXPECT_EQ(m->obs[0]->model, -10.0 + 6.0 + 2.0 * 5.0);
    // The difference is the observed value minus the model, 100 − 6 = 94.
    EXPECT_EQ(m->obs[0]->difference, 100.0 - 6.0);
    ASSERT_EQ(KXFilterObsModelEvalObs(f, m, 2), 0);  // no own terms
    EXPECT_EQ(m->obs[1]->own_sum, 0.0);
    // This observation's factor of −1 subtracts the ionosphere sum: 6 − 5 = 1.
    EXPECT_EQ(m->obs[1]->model, 6.0 - 5.0);
    EXPECT_EQ(KXFilterObsModelEvalObs(f, m, 4), KXOBSMODEL_BAD_INDEX);
    // Without a filter there is no store to read the sets from.
    EXPECT_EQ(KXFilterObsModelEvalX(nullptr, m, nullptr), KXOBSMODEL_NO_STORE);
    EXPECT_EQ(m->id, 7);
    // Null records are ignored.
    KXFilterSetObsModelHeader(nullptr, 1, 2, 3, 4);
    KXFilterResetObsModel(nullptr, 1, 2, 3, 4);
}

TEST_F(ObsModel, ResetReusesEntriesAndLists) {
    ASSERT_EQ(KXFilterNewObsModel(f, &m, 1), 0);
    double row[3] = {1, 1, 1};
    // Each reset empties the lists but keeps their entries, so the counts stay at 1 and the
    // capacity stays at 1 across epochs.
    for (int epoch = 0; epoch < 3; ++epoch) {
        KXFilterResetObsModel(m, epoch, 0, 0, 0);
        ASSERT_EQ(KXFilterObsModelAddNonDispTerm(m, 3, row, a), 0);
        ASSERT_EQ(KXFilterObsModelAddObs(f, m, 0, 0, 1.0f, 1.0, 0, 6.0, 0, 0), 1);
        ASSERT_EQ(KXFilterObsModelAddObsTerm(f, m, 1, 3, row, a), 0);
        ASSERT_EQ(KXFilterObsModelEval(f, m), 0);
        ASSERT_EQ(KXFilterObsModelEvalObs(f, m, 1), 0);
        // The model is 6 from the shared term plus 6 from the own term, and the difference is 6 −
        // 12.
        EXPECT_EQ(m->obs[0]->model, 12.0);
        EXPECT_EQ(m->obs[0]->difference, -6.0);
        EXPECT_EQ(m->nondisp->count, 1);
        EXPECT_EQ(m->obs[0]->own->count, 1);
    }
    EXPECT_EQ(m->capacity, 1u);
    // A term whose set does not exist is left out of the sum, never read.
    KXFilterResetObsModel(m, 0, 0, 0, 0);
    ASSERT_EQ(KXFilterObsModelAddNonDispTerm(m, 3, row, 99), 0);
    ASSERT_EQ(KXFilterObsModelAddNonDispTerm(m, 3, row, a), 0);
    ASSERT_EQ(KXFilterObsModelEval(f, m), 0);
    EXPECT_EQ(m->nondisp_sum, 6.0);
}

}  // namespace
