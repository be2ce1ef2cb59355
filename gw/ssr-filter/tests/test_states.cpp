// State store: sorted sets, duplicates, X/P contiguity, pool growth, epochs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ssr_filter/kx_states.h"

namespace {

// Each test gets a fresh store with four definitions, which TearDown frees. Set indices returned
// by the store are 1-based, so set j lives in sets[j - 1].
class StateStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXStatesNew(&s), 0);
        // clocks (11,4,0): 1 state; orbits (11,3,0): 3 states; biases
        // (11,5,0) with explicit counts allowed; a global model without ids.
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 4, 0, 2, 1, 0, 1, 0, 1, 0, nullptr, 8, 0, &clock), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 3, 0, 2, 3, 0, 1, 0, 3, 0, nullptr, 8, 0, &orbit), 0);
        // This is the only definition added through the X variant with a trailing 1. With it,
        // add() can pass an explicit state count of 1 to 3 for bias sets.
        ASSERT_EQ(KXStatesAddDefinitionX(s, 11, 5, 0, 3, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &bias, 1), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 2, 1, 0, 0, 2, 1, 1, 0, 0, 0, nullptr, 8, 0, &global), 0);
    }
    void TearDown() override { KXStatesFree(&s); }

    // Adds a set whose values and variances carry `tag`, block B holds it too.
    uint32_t add(uint32_t def, std::vector<uint16_t> ids, double tag, uint32_t explicit_count = 0) {
        // Eight entries cover every state count these tests use: at most three per set here.
        std::vector<double> vals(8), vars(8);
        for (int i = 0; i < 8; ++i) {
            // State i holds tag + 0.01*i, so checkInvariants can rebuild each expected value from
            // the tag kept in block B. For example, tag 2.0 gives 2.00, 2.01 and 2.02. Variances
            // are offset by 1000 so a value can't pass as a variance.
            vals[size_t(i)] = tag + 0.01 * i;
            vars[size_t(i)] = 1000.0 + tag + 0.01 * i;
        }
        uint32_t idx = 0;
        // The eight bytes of tag itself become the set's block B. Week 2300 and 100 s are the
        // set's epoch.
        EXPECT_EQ(KXStatesAddSetX(s, def, uint32_t(ids.size()), ids.data(), 2300, vals.data(), 100.0, vars.data(),
                                  sizeof tag, &tag, 0, nullptr, 0, &idx, nullptr, 0, 0, explicit_count),
                  0);
        return idx;
    }

    // Walks the used list: sets sorted, states contiguous, values, variances
    // and block bytes still those of their set.
    std::vector<uint32_t> checkInvariants() {
        std::vector<uint32_t> order;
        // pos is the 1-based index that the next set with states must start at. set.first is
        // 1-based, so X is read at first - 1.
        int64_t pos = 1;
        const KXStateSet* prev = nullptr;
        // The used list is linked by 1-based indices, and 0 ends it.
        for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) {
            const KXStateSet& set = s->sets[j - 1];
            order.push_back(j);
            if (prev) {
                const KXStateDef& a = s->defs[prev->definition];
                const KXStateDef& b = s->defs[set.definition];
                // The sort key is category, sub-category, sub-sub-category and sequence, and it
                // must never decrease along the list.
                const auto ka = std::make_tuple(a.category, a.sub_category, a.sub_sub_category, a.sequence);
                const auto kb = std::make_tuple(b.category, b.sub_category, b.sub_sub_category, b.sequence);
                EXPECT_LE(ka, kb);
                // Under an equal key, ids must be non-decreasing in lexicographic order;
                // duplicates compare equal and pass.
                if (ka == kb) {
                    EXPECT_TRUE(std::lexicographical_compare(prev->ids, prev->ids + prev->id_count, set.ids,
                                                             set.ids + set.id_count) ||
                                std::equal(prev->ids, prev->ids + prev->id_count, set.ids));
                }
            }
            double tag = 0.0;
            EXPECT_EQ(set.block_b_length, sizeof tag);
            // The tag is recovered from the block-B bytes, so a set whose block moved to the wrong
            // offset fails the value checks below.
            std::memcpy(&tag, KXStatesGetSetBlob(s, j), sizeof tag);
            // Sets with no states have no place in X, so their first is not checked.
            if (set.states) {
                EXPECT_EQ(set.first, pos) << "set " << j;
                for (uint32_t i = 0; i < set.states; ++i) {
                    const int64_t k = set.first - 1 + i;
                    EXPECT_DOUBLE_EQ(s->X[k], tag + 0.01 * i);
                    if (s->P) {
                        // Only the diagonal is checked. kf_pidx maps a (row, column) pair to its
                        // slot in P.
                        EXPECT_DOUBLE_EQ(s->P[kf_pidx(k, k)], 1000.0 + tag + 0.01 * i);
                    }
                }
                pos += set.states;
            }
            prev = &set;
        }
        // After the walk the states counted equal *s->n, which rules out gaps or leftover states
        // at the end of X.
        EXPECT_EQ(pos - 1, int64_t(*s->n));
        return order;
    }

    KXStates* s = nullptr;
    uint32_t clock = 0, orbit = 0, bias = 0, global = 0;
};

TEST_F(StateStore, DuplicatesKeepInsertionOrder) {
    // Ids {0,3} sort before {0,9}, so both later sets go ahead of b. a2 ties with a1, lands after
    // it and is marked as duplicate 1. X follows list order, so it reads 2.0, 3.0, 1.0.
    const uint32_t b = add(clock, {0, 9}, 1.0);
    const uint32_t a1 = add(clock, {0, 3}, 2.0);
    const uint32_t a2 = add(clock, {0, 3}, 3.0);
    EXPECT_EQ(checkInvariants(), (std::vector<uint32_t>{a1, a2, b}));
    EXPECT_EQ(s->sets[a1 - 1].duplicate, 0u);
    EXPECT_EQ(s->sets[a2 - 1].duplicate, 1u);
    EXPECT_EQ(s->sets[b - 1].duplicate, 0u);
    EXPECT_EQ(s->X[0], 2.0);
    EXPECT_EQ(s->X[1], 3.0);
    EXPECT_EQ(s->X[2], 1.0);
}

TEST_F(StateStore, RandomOrderAddRemoveAndMoveKeepXContiguous) {
    // A fixed seed makes any failing sequence repeatable.
    std::mt19937 rng(42);
    std::vector<uint32_t> live;
    for (int i = 0; i < 60; ++i) {
        const uint32_t defs[4] = {clock, orbit, bias, global};
        const uint32_t def = defs[rng() % 4];
        const uint16_t sat = uint16_t(rng() % 20);
        std::vector<uint16_t> ids;
        // Clock and orbit sets take two ids, bias sets three, and global sets none, so ids stays
        // empty for them.
        if (def == clock || def == orbit) ids = {uint16_t(rng() % 3), sat};
        if (def == bias) ids = {0, sat, uint16_t(rng() % 4)};
        // Tags 10, 20, 30 and so on keep every set's values distinct. Only bias sets get an
        // explicit count of 1 to 3.
        live.push_back(add(def, ids, 10.0 * (i + 1), def == bias ? 1 + rng() % 3 : 0));
        // Every seventh iteration removes a random live set, so later insertions fill and shift
        // around holes.
        if (i % 7 == 6) {
            const size_t k = rng() % live.size();
            ASSERT_EQ(KXStatesRemoveSetByIndex(s, live[k], 0), 0);
            live.erase(live.begin() + long(k));
        }
        checkInvariants();
    }
    // Change identifiers: sets move forward and backward, some by less than
    // their own number of states.
    for (int i = 0; i < 25; ++i) {
        const uint32_t idx = live[rng() % live.size()];
        KXStateSet* set = KXStatesGetSet(s, idx);
        std::vector<uint16_t> ids(set->ids, set->ids + set->id_count);
        // Global sets have no ids to change.
        if (ids.empty()) continue;
        // Changing only the last id moves the set within its definition's run, forward or
        // backward.
        ids.back() = uint16_t(rng() % 20);
        ASSERT_EQ(KXStatesSetSetIds(s, idx, uint32_t(ids.size()), ids.data()), 0);
        checkInvariants();
    }
    uint16_t two[2] = {1, 1};
    // Passing one id for a set defined with two is refused rather than resizing it.
    EXPECT_EQ(KXStatesSetSetIds(s, live[0], 1, two), KXSTATES_ID_COUNT_DIFFERS);
}

TEST_F(StateStore, RelatedSetCopiesStatesAndCovariance) {
    const uint32_t a = add(orbit, {0, 1}, 5.0);
    const double add_var[3] = {0.5, 0.5, 0.5};
    uint32_t b = 0;
    const uint16_t ids[2] = {0, 2};
    // No values are passed, and a is given as the related set. The three 0.5 entries are added to
    // the copied variances.
    ASSERT_EQ(
        KXStatesAddSet(s, orbit, 2, ids, 2300, nullptr, 100.0, add_var, 0, nullptr, 0, nullptr, 0, &b, nullptr, a, 0),
        0);
    const KXStateSet* sa = KXStatesGetSet(s, a);
    const KXStateSet* sb = KXStatesGetSet(s, b);
    for (int i = 0; i < 3; ++i) {
        const int64_t ka = sa->first - 1 + i, kb = sb->first - 1 + i;
        // The expected values show b taking a's values, a's variance plus 0.5 on its diagonal, and
        // a covariance with a equal to a's variance. For example, 1005.0 becomes 1005.5 for state
        // 0.
        EXPECT_EQ(s->X[kb], s->X[ka]);
        EXPECT_EQ(s->P[kf_pidx(kb, kb)], s->P[kf_pidx(ka, ka)] + 0.5);
        EXPECT_EQ(s->P[kf_pidx(ka, kb)], s->P[kf_pidx(ka, ka)]);
    }
}

TEST_F(StateStore, PoolAndParameterGrowth) {
    for (int i = 0; i < 10; ++i) add(clock, {0, uint16_t(i)}, double(i));
    // Ten sets fill both capacities exactly; the eleventh add doubles them from 10 to 20.
    EXPECT_EQ(s->config->set_capacity, 10u);
    EXPECT_EQ(s->config->param_capacity, 10u);
    add(clock, {0, 10}, 10.0);
    EXPECT_EQ(s->config->set_capacity, 20u);
    EXPECT_EQ(s->config->param_capacity, 20u);
    checkInvariants();
    // Eleven one-state clock sets give a count of -11.
    EXPECT_EQ(s->stats->block[0][0].count, -11.0);  // one degree of freedom per state
}

TEST_F(StateStore, RefusedSetsLeaveThePoolAndLockAlone) {
    const uint16_t ids[3] = {1, 2, 3};
    uint32_t idx = 99;
    // Definition indices are 1-based and only four exist, so 0 and 9 are both refused.
    EXPECT_EQ(KXStatesAddSet(s, 0, 2, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
              KXSTATES_BAD_DEFINITION);
    EXPECT_EQ(KXStatesAddSet(s, 9, 2, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
              KXSTATES_BAD_DEFINITION);
    // Three ids for a two-id definition gives KXSTATES_BAD_ID_COUNT.
    EXPECT_EQ(KXStatesAddSet(s, clock, 3, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
              KXSTATES_BAD_ID_COUNT);
    EXPECT_EQ(
        KXStatesAddSet(nullptr, clock, 2, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
        KXSTATES_NO_SET);
    // set_capacity is still 0 because no refused call took anything from the pool.
    EXPECT_EQ(s->config->set_capacity, 0u);  // no set was taken from the pool
    EXPECT_EQ(s->pool->used_head, 0u);
    // The lock is free again: this thread can take it for writing.
    ASSERT_EQ(TLWWriteLock(s->lock), 0);
    ASSERT_EQ(TLWWriteUnlock(s->lock), 0);

    // A shell store cannot grow: refused after the lock was taken.
    KXStates* shell = nullptr;
    ASSERT_EQ(KXStatesNewX(&shell, 1, 0), 0);
    // The shell refuses new definitions.
    EXPECT_EQ(KXStatesAddDefinition(shell, 11, 4, 0, 2, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, nullptr), KXSTATES_DEFS_FULL);
    KXStateDef* own = shell->defs;
    // Borrowed definitions let the call get past the definition check to the pool, where it fails.
    shell->defs = s->defs;  // borrow definitions to reach the pool
    EXPECT_EQ(
        KXStatesAddSet(shell, clock, 2, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
        KXSTATES_POOL);
    // The lock is free again after the pool refusal.
    EXPECT_EQ(TLWWriteLock(shell->lock), 0);
    EXPECT_EQ(TLWWriteUnlock(shell->lock), 0);
    // Own definitions are restored before freeing, so the shell never frees s's table.
    shell->defs = own;
    KXStatesFree(&shell);
}

TEST_F(StateStore, FindRemoveAndErrors) {
    uint32_t idx = 7;
    // A failed search also resets idx to 0.
    EXPECT_EQ(KXStatesFindSet(s, 11, 4, 255, &idx, 0), KXSTATES_NOT_FOUND);
    EXPECT_EQ(idx, 0u);
    const uint32_t c = add(clock, {0, 4}, 1.0);
    const uint32_t o = add(orbit, {0, 4}, 2.0);
    // With 255 as the sub-sub-category, this search finds the orbit set, whose sub-sub-category is
    // 0.
    ASSERT_EQ(KXStatesFindSet(s, 11, 3, 255, &idx, 0), 0);
    EXPECT_EQ(idx, o);
    ASSERT_EQ(KXStatesFindSet(s, 11, 4, 0, &idx, 0), 0);
    EXPECT_EQ(idx, c);
    // Index 0 and an index past the pool are both refused.
    EXPECT_EQ(KXStatesRemoveSetByIndex(s, 0, 0), KXSTATES_NO_SET);
    EXPECT_EQ(KXStatesRemoveSetByIndex(s, 55, 0), KXSTATES_NO_SET);
    KXStateSet stray{};
    // A set struct that is not in the store is refused.
    EXPECT_EQ(KXStatesRemoveSet(s, &stray, 0), KXSTATES_NO_SET);
    ASSERT_EQ(KXStatesRemoveSetByIndex(s, o, 0), 0);
    EXPECT_EQ(KXStatesRemoveSetByIndex(s, o, 0), KXSTATES_NO_SET);  // already released
    // Only the clock set's single state is left.
    EXPECT_EQ(*s->n, 1u);
    checkInvariants();
    const double add1[1] = {0.5};
    // The clock's X[0] of 1.0 becomes 1.0 + 0.5 * 2.0 = 2.0.
    ASSERT_EQ(KXStatesAddToSetValues(s, KXStatesGetSet(s, c), add1, 0, 2.0), 0);
    EXPECT_EQ(s->X[0], 2.0);
    // A released set goes to the tail of the free list and is reused last.
    ASSERT_EQ(KXStatesClear(s, 0), 0);
    EXPECT_EQ(*s->n, 0u);
    EXPECT_EQ(s->pool->used_head, 0u);
    // After the clear, the free list starts at set 1 and the used list is empty.
    EXPECT_EQ(s->pool->free_head, 1u);
    // Clearing also empties the block-B bytes.
    EXPECT_EQ(DynArrCount(s->block_b), 0u);
}

TEST_F(StateStore, EpochDecayAndStatistics) {
    // The first epoch starts the count at 1.
    ASSERT_EQ(KXStatesSetEpoch(s, 2300, 1.0), 0);
    EXPECT_EQ(s->stats->epochs, 1u);
    // The count of 4 lands in block[0][1], which holds it until the next epoch.
    KXStatesAddStatistics(s, 4, 0, 8.0);
    ASSERT_EQ(KXStatesSetEpoch(s, 2300, 1.005), 0);  // 5 ms: no change
    EXPECT_EQ(s->stats->epochs, 1u);
    EXPECT_EQ(s->stats->block[0][1].count, 4.0);
    // A step of 5.001 ms opens a new epoch. The count in block[0][1] moves to block[0][0], and
    // block[0][2] is scaled by exp(-0.005001).
    ASSERT_EQ(KXStatesSetEpoch(s, 2300, 1.0 + 0.005001), 0);
    EXPECT_EQ(s->stats->epochs, 2u);
    EXPECT_EQ(s->stats->block[0][1].count, 0.0);
    EXPECT_EQ(s->stats->block[0][0].count, 4.0);
    EXPECT_NEAR(s->stats->block[0][2].count, 4.0 * std::exp(-0.005001), 1e-12);
    const double before = s->stats->block[0][2].sum;
    // The 499 s step decays like a 100 s step: the sum is scaled by exp(-100).
    ASSERT_EQ(KXStatesSetEpoch(s, 2300, 500.0), 0);  // gap > 100 s
    EXPECT_DOUBLE_EQ(s->stats->block[0][2].sum, before * std::exp(-100.0));
    ASSERT_EQ(KXStatesClear(s, 0), 0);
    EXPECT_EQ(s->stats->block[0][0].count, 0.0);
    // After a clear, a different week starts over at one epoch with that week as first_week.
    ASSERT_EQ(KXStatesSetEpoch(s, 2301, 1.0), 0);
    EXPECT_EQ(s->stats->epochs, 1u);
    EXPECT_EQ(s->stats->first_week, 2301);
}

int g_init_calls = 0;
// Counts the model's initialisation calls so the tests can tell when it ran.
int countInit(KXStates*, uint32_t, int, void*, double) {
    ++g_init_calls;
    return 0;
}
// Writes one coefficient per state, equal to minus the double behind the user pointer, and reports
// the state count.
int rowMinusOne(KXStates* s, uint32_t set, const KXObsContext*, int* count, double* coefs, void* user) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    for (uint32_t i = 0; i < p->states; ++i) coefs[i] = -1.0 * *static_cast<double*>(user);
    *count = int(p->states);
    return 0;
}

TEST_F(StateStore, ModelCallsAndValuesOnly) {
    double scale = 2.0;
    // The init callback fills the first slot and the row callback the third; &scale becomes the
    // user pointer handed to it.
    KXModelFuncs f{countInit, nullptr, rowMinusOne, nullptr, nullptr, &scale, nullptr, nullptr};
    uint32_t fi = 0, def = 0;
    ASSERT_EQ(KXStatesAddModelFunc(s, &f, &fi), 0);
    // Here the argument that is 1 for clock is 0, and fi attaches the model.
    ASSERT_EQ(KXStatesAddDefinition(s, 11, 4, 1, 2, 1, 0, 0, 0, 0, 0, nullptr, 8, fi, &def), 0);
    g_init_calls = 0;
    const uint32_t a = add(def, {0, 1}, 3.0);
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(s->X[0], 0.0);  // the definition does not take initial values
    int count = 0;
    double coefs[4];
    ASSERT_EQ(KXStatesCallModel(s, a, nullptr, &count, coefs), 0);
    EXPECT_EQ(count, 1);
    // -1 times a scale of 2.0 gives -2.0 for the one state.
    EXPECT_EQ(coefs[0], -2.0);
    EXPECT_EQ(KXStatesCallModel(s, 0, nullptr, &count, coefs), KXSTATES_NO_SET);
    EXPECT_EQ(KXStatesCallModel(s, 77, nullptr, &count, coefs), KXSTATES_NO_SET);
    const uint32_t c = add(clock, {0, 1}, 1.0);
    // A clock set has no model function, so the call returns KXSTATES_NO_MODEL.
    EXPECT_EQ(KXStatesCallModel(s, c, nullptr, &count, coefs), KXSTATES_NO_MODEL);
    // Mode bit 1: sets are added without their initialisation.
    EXPECT_EQ(KXStatesSetNoModelInit(s), 0);
    add(def, {0, 3}, 5.0);
    EXPECT_EQ(g_init_calls, 1);

    // Values only: no covariance, initial values always kept, no initialisation.
    EXPECT_EQ(KXStatesSetValuesOnly(s), 0);
    EXPECT_EQ(s->P, nullptr);
    const uint32_t b = add(def, {0, 2}, 4.0);
    EXPECT_EQ(g_init_calls, 1);
    // In values-only mode the tag 4.0 is kept, even though this definition dropped initial values
    // before.
    EXPECT_EQ(s->X[KXStatesGetSet(s, b)->first - 1], 4.0);
    EXPECT_EQ(s->X[KXStatesGetSet(s, c)->first - 1], 1.0);
    // Leaving values-only mode returns 1 and rebuilds P, while X keeps its values.
    EXPECT_EQ(KXStatesClearValuesOnly(s), 1);
    ASSERT_NE(s->P, nullptr);
    EXPECT_EQ(s->X[KXStatesGetSet(s, c)->first - 1], 1.0);
}

TEST_F(StateStore, WeightsByAprioriKind) {
    uint32_t k2 = 0, k3 = 0, k8 = 0, k11 = 0;
    // The ninth argument selects the a priori kind: 2, 3, 8 and 11 here.
    ASSERT_EQ(KXStatesAddDefinition(s, 15, 10, 1, 1, 2, 0, 0, 0, 2, 0, nullptr, 8, 0, &k2), 0);
    ASSERT_EQ(KXStatesAddDefinition(s, 15, 10, 2, 1, 2, 0, 0, 0, 3, 0, nullptr, 8, 0, &k3), 0);
    ASSERT_EQ(KXStatesAddDefinition(s, 15, 10, 3, 1, 2, 0, 0, 0, 8, 0, nullptr, 8, 0, &k8), 0);
    ASSERT_EQ(KXStatesAddDefinition(s, 15, 10, 4, 1, 3, 0, 0, 0, 11, 0, nullptr, 8, 0, &k11), 0);
    // The expected weights equal reciprocals of these entries. Kind 2 uses 2 and 4, kind 3 uses 2
    // and 8, kind 8 uses 4 and 8, and kind 11 uses all three with a scalar of 1/8.
    const double blockA[4] = {2.0, 4.0, 8.0, -1.0};
    struct Case {
        uint32_t def;
        double w0, w1, w2, scalar;
    };
    for (const Case& c : {Case{k2, 0.5, 0.25, 0, 1.0}, Case{k3, 0.5, 0.125, 0, 1.0}, Case{k8, 0.25, 0.125, 0, 1.0},
                          Case{k11, 0.5, 0.25, 0.125, 0.125}}) {
        const uint16_t id = 1;
        uint32_t idx = 0;
        ASSERT_EQ(KXStatesAddSet(s, c.def, 1, &id, 1, nullptr, 0, nullptr, 0, nullptr, sizeof blockA, blockA, 0, &idx,
                                 nullptr, 0, 0),
                  0);
        double w[3] = {-1, -1, -1}, scalar = -1;
        ASSERT_EQ(KXStatesGetSetWeights(s, idx, w, &scalar), 0);
        EXPECT_EQ(w[0], c.w0);
        EXPECT_EQ(w[1], c.w1);
        // Only the kind-11 definition has a third state, so w[2] is checked only there.
        if (c.def == k11) {
            EXPECT_EQ(w[2], c.w2);
        }
        EXPECT_EQ(scalar, c.scalar);
    }
    const uint32_t plain = add(clock, {0, 1}, 1.0);  // kind 1, but block A absent
    double w[1];
    EXPECT_EQ(KXStatesGetSetWeights(s, plain, w, nullptr), KXSTATES_NO_APRIORI);
}

TEST_F(StateStore, UserPointersAndBlocks) {
    int user = 5;
    const uint16_t ids[2] = {0, 1};
    uint32_t a = 0;
    // &user goes in as the set's user pointer and no block B is given.
    ASSERT_EQ(KXStatesAddSet(s, clock, 2, ids, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &a, &user, 0, 0), 0);
    void* p = nullptr;
    ASSERT_EQ(KXStatesGetSetUserPtr(s, a, &p), 0);
    EXPECT_EQ(p, &user);
    const uint32_t b = add(clock, {0, 2}, 1.0);
    // A set added without a user pointer reports KXSTATES_NO_USER_PTR.
    EXPECT_EQ(KXStatesGetSetUserPtr(s, b, &p), KXSTATES_NO_USER_PTR);
    // Set a has no block B, so its blob is null.
    EXPECT_EQ(KXStatesGetSetBlob(s, a), nullptr);
    // Block bytes of a set added in front move the later sets' offsets.
    const uint32_t c = add(clock, {0, 0}, 2.0);
    // Ids {0,0} sort before b's {0,2}, so c's 8 bytes come first and push b's offset from 0 to 8.
    // Removing c brings it back to 0.
    EXPECT_EQ(s->sets[c - 1].block_b_offset, 0u);
    EXPECT_EQ(s->sets[b - 1].block_b_offset, 8u);
    ASSERT_EQ(KXStatesRemoveSetByIndex(s, c, 0), 0);
    EXPECT_EQ(s->sets[b - 1].block_b_offset, 0u);
}

TEST_F(StateStore, FixSet) {
    const uint32_t a = add(orbit, {0, 1}, 1.0);
    const uint32_t b = add(orbit, {0, 2}, 2.0);
    const double target[3] = {1.5, 1.5, 1.5};
    // The fix pulls a's three values to 1.5.
    ASSERT_EQ(KXStatesFixSet(s, KXStatesGetSet(s, a), target, nullptr, 0, nullptr, 0.0, 1, 1), 0);
    const KXStateSet* sa = KXStatesGetSet(s, a);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s->X[sa->first - 1 + i], 1.5, 1e-9);
    // Two orbit sets gave -6; the three fixed states add 3 back.
    EXPECT_EQ(s->stats->block[0][0].count, -6.0 + 3.0);
    // Fixing it again to other values fails; the set is then removed.
    const double other[3] = {9, 9, 9};
    // Output printed by the failed fix is captured and dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(KXStatesFixSetValues(s, KXStatesGetSet(s, a), other, 0, nullptr), KXSTATES_FIX_FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(KXStatesGetSet(s, a), nullptr);
    // Only b's three states remain after a is removed.
    EXPECT_EQ(*s->n, 3u);
    // Relative fix keeping the set but dropping its states.
    ASSERT_EQ(KXStatesFixSet(s, KXStatesGetSet(s, b), target, nullptr, 0, nullptr, 0.1, 1, 0), 0);
    ASSERT_NE(KXStatesGetSet(s, b), nullptr);
    // With the last argument 0 the set survives, but first is 0 and no states are left.
    EXPECT_EQ(KXStatesGetSet(s, b)->first, 0);
    EXPECT_EQ(*s->n, 0u);
}

TEST(StateStoreDefinitions, SequencesAndCopies) {
    KXStates* s = nullptr;
    KXStates* d = nullptr;
    // A store made with these arguments has no lock.
    ASSERT_EQ(KXStatesNewX(&s, 0, 1), 0);
    ASSERT_EQ(KXStatesNewX(&d, 0, 1), 0);
    EXPECT_EQ(s->lock, nullptr);
    const char data[4] = {'a', 'b', 'c', 'd'};
    uint32_t i1 = 0, i2 = 0, i3 = 0;
    ASSERT_EQ(KXStatesAddDefinition(s, 11, 6, 0, 3, 1, 0, 0, 0, 0, 4, data, 8, 0, &i1), 0);
    ASSERT_EQ(KXStatesAddDefinition(s, 11, 6, 1, 3, 2, 0, 0, 0, 0, 0, nullptr, 8, 0, &i2), 0);
    // The repeated key 11,6,0 gets sequence 1, and its 2 data bytes follow the first's 4, at
    // offset 4.
    ASSERT_EQ(KXStatesAddDefinition(s, 11, 6, 0, 3, 1, 0, 0, 0, 0, 2, data, 8, 0, &i3), 0);
    EXPECT_EQ(s->defs[i1 - 1].sequence, 0);
    EXPECT_EQ(s->defs[i3 - 1].sequence, 1);
    EXPECT_EQ(s->defs[i3 - 1].data_offset, 4u);
    uint8_t seq = 9;
    EXPECT_EQ(KXStatesFindDefinition(s->defs, 11, 6, 0, 1, &seq), i3);
    EXPECT_EQ(seq, 1);
    // With -4 as the sequence argument the search returns the first definition, i1.
    EXPECT_EQ(KXStatesFindDefinition(s->defs, 11, 6, 0, -4, &seq), i1);
    EXPECT_EQ(KXStatesFindLastDefinition(s->defs, 11, 6, 0, &seq), i3);
    // An unknown key returns 0.
    EXPECT_EQ(KXStatesFindDefinition(s->defs, 11, 7, 0, 0, &seq), 0u);
    ASSERT_EQ(KXStatesCopyDefinitions(d, s), 0);
    EXPECT_EQ(DynArrCount(d->defs), 3u);
    // The copied data is "abcd" from i1, then "ab" from i3.
    EXPECT_EQ(std::memcmp(d->def_data, "abcdab", 6), 0);
    KXStatesFree(&s);
    KXStatesFree(&d);
    // Freeing also nulls the handle.
    EXPECT_EQ(s, nullptr);
}

}  // namespace

namespace {

// Fixing a set of a large store through the worker pool gives the serial result.
TEST(StateStoreFix, ParallelContextAgreesWithSerial) {
    KXStates* a = nullptr;
    KXStates* b = nullptr;
    kf_parallel* ctx = nullptr;
    // A worker pool of 3 for the second store; the first is fixed without one.
    ASSERT_EQ(kf_parallel_new(&ctx, 3), 0);
    for (KXStates** s : {&a, &b}) {
        ASSERT_EQ(KXStatesNew(s), 0);
        uint32_t def = 0;
        // Four states per set and 100 sets give 400 states.
        ASSERT_EQ(KXStatesAddDefinition(*s, 11, 3, 0, 2, 4, 0, 1, 0, 0, 0, nullptr, 8, 0, &def), 0);
        for (uint16_t k = 0; k < 100; ++k) {
            const uint16_t ids[2] = {0, k};
            const double vals[4] = {k * 0.1, 1, 2, 3};
            const double vars[4] = {4, 3, 2, 1};
            // every set related to the first one, so that P is full
            ASSERT_EQ(KXStatesAddSet(*s, def, 2, ids, 1, vals, 0, vars, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                     k ? 1u : 0u, 0),
                      0);
        }
    }
    ASSERT_EQ(*a->n, 400u);
    const double target[4] = {0.5, 0.5, 0.5, 0.5};
    ASSERT_EQ(KXStatesFixSet(a, KXStatesGetSet(a, 50), target, nullptr, 0, nullptr, 0.2, 0, 1), 0);
    ASSERT_EQ(KXStatesFixSet(b, KXStatesGetSet(b, 50), target, nullptr, 0, ctx, 0.2, 0, 1), 0);
    for (uint32_t i = 0; i < 400; ++i) EXPECT_NEAR(a->X[i], b->X[i], 1e-9);
    // P holds 400*401/2 entries; every 97th one is compared.
    for (uint32_t i = 0; i < 400u * 401u / 2u; i += 97) EXPECT_NEAR(a->P[i], b->P[i], 1e-9);
    EXPECT_NEAR(a->stats->block[0][0].sum, b->stats->block[0][0].sum, 1e-9);
    KXStatesFree(&a);
    KXStatesFree(&b);
    kf_parallel_free(&ctx);
}

}  // namespace
