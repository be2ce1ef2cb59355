// The store's quick ways of adding sets give exactly the store of the general
// ones: the whole-store snapshot against a filtered one that keeps every set,
// its direct writes against appending set by set, additions in the middle of
// the list found from the set linked last against a search from the head, runs
// of sets against set by set, and batched additions against single ones.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_states_internal.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_states.h"

namespace {

void expect_same_stats(const KXStatesStatistics* a, const KXStatesStatistics* b) {
    EXPECT_EQ(a->week, b->week);
    EXPECT_EQ(a->seconds, b->seconds);
    EXPECT_EQ(a->epochs, b->epochs);
    EXPECT_EQ(a->first_week, b->first_week);
    EXPECT_EQ(a->first_seconds, b->first_seconds);
    EXPECT_EQ(std::memcmp(a->block, b->block, sizeof a->block), 0);
}

// Everything a caller can read of a store, field by field.
void expect_same_store(const KXStates* a, const KXStates* b) {
    EXPECT_EQ(KXStatesDiff(a, b, KXSTATES_DIFF_CAPACITIES | KXSTATES_DIFF_STATISTICS), "");
}

class StorePaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXStatesNew(&s), 0);
        // Orbits with block A and B, clocks with block B, an explicit-count
        // kind, a kind without states and a global model.
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 3, 0, 2, 3, 0, 1, 0, 4, 0, nullptr, 16, 0, &orbit), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 4, 0, 2, 1, 0, 1, 0, 4, 0, nullptr, 16, 0, &clock), 0);
        ASSERT_EQ(KXStatesAddDefinitionX(s, 11, 5, 0, 3, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &bias, 1), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 3, 2, 0, 1, 0, 0, 1, 0, 1, 0, nullptr, 8, 0, &empty), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 2, 1, 0, 0, 2, 1, 1, 0, 0, 0, nullptr, 8, 0, &global), 0);
        ASSERT_EQ(KXMDL_NewGlobalIono(&model, 4), 0);
    }
    void TearDown() override {
        KXStatesFree(&quick);
        KXStatesFree(&general);
        KXStatesFree(&s);
        KXMDL_Release(&model);
    }
    // A set whose values, variances and block bytes carry `tag`.
    uint32_t add(KXStates* st, uint32_t def, std::vector<uint16_t> ids, double tag, double seconds,
                 uint32_t explicit_count = 0) {
        std::vector<double> vals(8), vars(8);
        for (size_t i = 0; i < 8; ++i) {
            vals[i] = tag + 0.01 * double(i);
            vars[i] = 1.0 + tag + 0.01 * double(i);
        }
        uint8_t a[12], b[20];
        std::memset(a, int(tag) & 0xFF, sizeof a);
        std::memset(b, (int(tag) + 1) & 0xFF, sizeof b);
        const uint32_t lenA = def == orbit ? sizeof a : 0;
        const uint32_t lenB = (def == orbit || def == clock) ? sizeof b : 0;
        uint32_t idx = 0;
        EXPECT_EQ(
            KXStatesAddSetX(st, def, uint32_t(ids.size()), ids.data(), 2300, vals.data(), seconds, vars.data(), lenB,
                            lenB ? b : nullptr, lenA, lenA ? a : nullptr, 0, &idx, nullptr, 0, 1, explicit_count),
            0);
        return idx;
    }
    // Sets of every kind in an order that puts most of them in the middle of
    // the list, equal keys among them, one removal and a model reference.
    void fill(KXStates* st, bool from_head) {
        struct Add {
            uint32_t* def;
            std::vector<uint16_t> ids;
            uint32_t count;
        };
        const std::vector<Add> adds = {
            {&bias, {0, 9, 2}, 2}, {&clock, {0, 7}, 0},   {&orbit, {0, 7}, 0}, {&orbit, {0, 2}, 0},
            {&orbit, {0, 3}, 0},   {&orbit, {0, 3}, 0},   {&clock, {0, 2}, 0}, {&empty, {4}, 0},
            {&clock, {0, 3}, 0},   {&clock, {0, 3}, 0},   {&global, {}, 0},    {&bias, {0, 2, 1}, 3},
            {&empty, {1}, 0},      {&orbit, {0, 1}, 0},   {&clock, {0, 9}, 0}, {&clock, {0, 4}, 0},
            {&orbit, {0, 3}, 0},   {&bias, {0, 9, 2}, 1}, {&clock, {0, 1}, 0}, {&orbit, {0, 8}, 0},
            {&clock, {0, 3}, 0},   {&bias, {0, 5, 0}, 2},
        };
        for (size_t i = 0; i < adds.size(); ++i) {
            if (from_head) st->last_linked = 0;  // the search from the head
            add(st, *adds[i].def, adds[i].ids, double(i + 1), 100.0 - double(i % 3), adds[i].count);
            if (i == 12) {
                ASSERT_EQ(KXStatesRemoveSetByIndex(st, 5, 1), 0);
            }
        }
        ASSERT_EQ(KXStatesSetSetModel(st, 11, model), 0);
        KXStatesSetEpoch(st, 2300, 101.0);
        KXStatesAddStatistics(st, 3, 0, 2.5);
    }

    // A values-only store with s's definitions that held `orbits` and
    // `clocks` sets (not cleared yet).
    void used_destination(KXStates** st, int orbits, int clocks) {
        ASSERT_EQ(KXStatesNew(st), 0);
        ASSERT_EQ(KXStatesCopyDefinitions(*st, s), 0);
        KXStatesSetValuesOnly(*st);
        for (int i = 0; i < orbits; ++i) add(*st, orbit, {1, uint16_t(i)}, 1.0, 50.0);
        for (int i = 0; i < clocks; ++i) add(*st, clock, {1, uint16_t(i)}, 1.0, 50.0);
    }
    // The snapshot of s into d[0] by direct writes as far as they go, then
    // set by set, and into d[1] set by set all along: the same store. The
    // source set where the direct writes left off.
    uint32_t expect_direct_as_set_by_set(KXStates* const d[2]) {
        const uint32_t from = kxstates::append_copies_direct(d[0], s, 2300, 101.0);
        EXPECT_EQ(kxstates::append_copies(d[0], s, from, 2300, 101.0), 0);
        EXPECT_EQ(kxstates::append_copies(d[1], s, s->pool->used_head, 2300, 101.0), 0);
        expect_same_store(d[0], d[1]);
        return from;
    }

    // What breaks, at one set, a source that holds its sets as the copy
    // will: the n-th set (from 0) of a definition changed. Some change only
    // a field the copy writes over (`rewritten`): the source still lies so.
    struct Twist {
        const char* name;
        uint32_t* def;
        int n;
        void (*apply)(KXStates* st, KXStateSet* set, KXStateSet* before);
        bool rewritten = false;
    };
    std::vector<Twist> twists() {
        return {
            {"in order", &clock, 0, nullptr},
            {"a set without states", &clock, 70,
             [](KXStates* st, KXStateSet* set, KXStateSet*) { ASSERT_EQ(KXStatesRemoveSetStates(st, set, 1), 0); }},
            {"out of order", &clock, 90, [](KXStates*, KXStateSet* set, KXStateSet*) { set->ids[1] = 3; }},
            // An orbit among the clocks (defined just before them), identifiers
            // still ascending: in order only by its kind.
            {"kind out of order", &clock, 60, [](KXStates*, KXStateSet* set, KXStateSet*) { --set->definition; }},
            {"duplicate number", &clock, 100, [](KXStates*, KXStateSet* set, KXStateSet*) { set->duplicate = 7; },
             true},
            {"word beyond the identifiers", &clock, 20,
             [](KXStates*, KXStateSet* set, KXStateSet*) { set->ids[4] = 9; }, true},
            {"block A bytes elsewhere", &orbit, 40,
             [](KXStates*, KXStateSet* set, KXStateSet* before) { set->block_a_offset = before->block_a_offset; }},
            {"block B bytes elsewhere", &orbit, 30,
             [](KXStates*, KXStateSet* set, KXStateSet* before) { set->block_b_offset = before->block_b_offset; }},
            {"states elsewhere", &clock, 50,
             [](KXStates*, KXStateSet* set, KXStateSet* before) { set->first = before->first; }},
            {"state count of the definition", &orbit, 10,
             [](KXStates*, KXStateSet* set, KXStateSet*) { set->states = 2; }},
            {"own state count", &bias, 5, [](KXStates*, KXStateSet* set, KXStateSet*) { set->states = 0; }},
        };
    }
    // Whether st's definitions and descriptors are bytes of s's own.
    bool same_tables(const KXStates* st) const {
        auto same = [](const void* a, const void* b, size_t size) {
            return a && b && DynArrCount(a) == DynArrCount(b) && !std::memcmp(a, b, size * DynArrCount(a));
        };
        return !st->shared && same(st->defs, s->defs, sizeof(KXStateDef)) && same(st->def_data, s->def_data, 1) &&
               same(st->funcs, s->funcs, sizeof(KXModelFuncs));
    }
    // The n-th set (from 0) of a definition in list order.
    static KXStateSet* nth(KXStates* st, uint32_t def, int n) {
        for (uint32_t j = st->pool->used_head; j; j = st->sets[j - 1].next)
            if (st->sets[j - 1].definition == def - 1 && n-- == 0) return &st->sets[j - 1];
        return nullptr;
    }
    // s anew, values only, filled in list order: a global model, orbits with
    // both blocks, clocks with block B and pairs of equal keys, biases with
    // their own state counts (more sets of a kind than one run takes), two
    // model references; then `four` sets of four identifier words (of
    // definition `site_sat`), runs of equal keys among them. Returns the sets.
    uint32_t ordered_source(uint16_t four) {
        KXStatesFree(&s);
        SetUp();
        EXPECT_EQ(KXStatesAddDefinition(s, 20, 1, 0, 4, 1, 0, 1, 0, 4, 0, nullptr, 16, 0, &site_sat), 0);
        KXStatesSetValuesOnly(s);
        add(s, global, {}, 1.0, 99.0);
        for (uint16_t i = 0; i < 70; ++i) add(s, orbit, {0, i}, 2.0 + i, 99.0 + (i % 2));
        for (uint16_t i = 0; i < 150; ++i) add(s, clock, {0, uint16_t(i / 2)}, 3.0 + i, 100.0);
        for (uint16_t i = 0; i < 20; ++i) add(s, bias, {0, i, 1}, 4.0 + i, 100.0, 1 + i % 3);
        for (uint16_t i = 0; i < four; ++i)
            add(s, site_sat, {1, uint16_t(1 + i / 60), uint16_t(i / 20 % 3), uint16_t(i % 20 - i % 20 / 7)}, 5.0 + i,
                98.0 + (i % 3));
        EXPECT_EQ(KXStatesSetSetModel(s, 1, model), 0);
        EXPECT_EQ(KXStatesSetSetModel(s, 150, model), 0);
        // Ordered as the copy holds it.
        uint32_t k = 0;
        int64_t x = 1;
        uint64_t bytes_b = 0;
        for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) {
            const KXStateSet& set = s->sets[j - 1];
            EXPECT_EQ(j, ++k);
            EXPECT_EQ(set.first, x);
            x += set.states;
            EXPECT_EQ(set.block_b_offset, set.block_b_length ? bytes_b : 0u);
            bytes_b += set.block_b_length;
        }
        return k;
    }

    // ordered_source(four) with the twist applied.
    uint32_t twisted_source(const Twist& tw, uint16_t four) {
        const uint32_t k = ordered_source(four);
        if (tw.apply) {
            KXStateSet* set = nth(s, *tw.def, tw.n);
            EXPECT_NE(set, nullptr);
            if (set) tw.apply(s, set, nth(s, *tw.def, tw.n - 1));
        }
        return k;
    }

    KXStates* s = nullptr;
    KXStates* quick = nullptr;
    KXStates* general = nullptr;
    KXMDL_Model* model = nullptr;
    uint32_t orbit = 0, clock = 0, bias = 0, empty = 0, global = 0, site_sat = 0;
};

TEST_F(StorePaths, AdditionsInTheMiddleFromTheLastLinkedSet) {
    KXStates* other = nullptr;
    ASSERT_EQ(KXStatesNew(&other), 0);
    ASSERT_EQ(KXStatesCopyDefinitions(other, s), 0);
    // Twice: the second time into the cleared stores, whose sets hold the
    // first round's fields.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(KXStatesClear(s, 0), 0);
        ASSERT_EQ(KXStatesClear(other, 0), 0);
        for (uint32_t i = 1; i <= s->config->set_capacity; ++i) ASSERT_EQ(KXStatesGetSet(s, i), nullptr);
        fill(s, false);
        fill(other, true);
        expect_same_store(s, other);
    }
    // Sorted, equal keys numbered in insertion order, X in list order.
    int64_t next = 1;
    uint32_t sets = 0;
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next, ++sets) {
        const KXStateSet& set = s->sets[j - 1];
        if (set.states) {
            EXPECT_EQ(set.first, next) << "set " << j;
            next += set.states;
        }
    }
    EXPECT_EQ(sets, 21u);
    EXPECT_EQ(next - 1, int64_t(*s->n));
    const KXStateSet* c3 = nullptr;
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next)
        if (s->sets[j - 1].definition == clock - 1 && s->sets[j - 1].ids[1] == 3) c3 = &s->sets[j - 1];
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(c3->duplicate, 2u);
    KXStatesFree(&other);
}

TEST_F(StorePaths, WholeSnapshotEqualsTheFilteredOne) {
    const uint8_t nothing[4] = {255, 255, 255, 255};  // no kind has it: every set kept
    for (const bool values_only : {false, true}) {
        SCOPED_TRACE(values_only ? "values only" : "with covariance");
        KXStatesFree(&s);
        KXStatesFree(&quick);
        KXStatesFree(&general);
        SetUp();
        if (values_only) KXStatesSetValuesOnly(s);
        fill(s, false);
        for (const int deep : {1, 0}) {
            // Twice each: into a new copy, then into the cleared old one.
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, deep), 0);
                ASSERT_EQ(KXStatesCopy(&general, s, 1, nothing, 0, nullptr, 0, deep), 0);
                expect_same_store(quick, general);
            }
        }
        // The copy holds the source's sets with states in list order.
        uint32_t j = s->pool->used_head;
        for (uint32_t k = quick->pool->used_head; k; k = quick->sets[k - 1].next, j = s->sets[j - 1].next) {
            while (j && !s->sets[j - 1].states) j = s->sets[j - 1].next;
            ASSERT_NE(j, 0u);
            const KXStateSet& a = s->sets[j - 1];
            const KXStateSet& b = quick->sets[k - 1];
            EXPECT_EQ(b.value, int32_t(a.first));
            EXPECT_EQ(b.seconds, a.seconds);
            for (uint32_t i = 0; i < a.states; ++i) {
                EXPECT_EQ(quick->X[b.first - 1 + i], s->X[a.first - 1 + i]);
            }
            EXPECT_EQ(quick->extras[k - 1].model, s->extras[j - 1].model);
        }
        expect_same_stats(quick->stats, s->stats);
    }
}

// A deep snapshot keeps the tables it holds while they are the source's, and
// takes new copies when the source's definitions or descriptors change.
TEST_F(StorePaths, DeepSnapshotTablesFollowTheSource) {
    fill(s, false);
    auto expect_tables_of_source = [&] {
        ASSERT_EQ(DynArrCount(quick->defs), DynArrCount(s->defs));
        EXPECT_EQ(std::memcmp(quick->defs, s->defs, sizeof(KXStateDef) * DynArrCount(s->defs)), 0);
        ASSERT_EQ(DynArrCount(quick->def_data), DynArrCount(s->def_data));
        EXPECT_EQ(std::memcmp(quick->def_data, s->def_data, DynArrCount(s->def_data)), 0);
        ASSERT_EQ(DynArrCount(quick->funcs), DynArrCount(s->funcs));
        EXPECT_EQ(std::memcmp(quick->funcs, s->funcs, sizeof(KXModelFuncs) * DynArrCount(s->funcs)), 0);
    };
    ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, 1), 0);
    expect_tables_of_source();
    const KXStateDef* defs = quick->defs;
    const KXModelFuncs* funcs = quick->funcs;
    ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, 1), 0);
    EXPECT_EQ(quick->defs, defs);
    EXPECT_EQ(quick->funcs, funcs);

    const KXModelFuncs desc{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, model};
    const uint8_t data[3] = {1, 2, 3};
    uint32_t out = 0;
    ASSERT_EQ(KXStatesAddModelFunc(s, &desc, &out), 0);
    ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, 1), 0);
    expect_tables_of_source();
    ASSERT_EQ(KXStatesAddDefinition(s, 20, 1, 0, 4, 1, 0, 1, 0, 4, sizeof data, data, 16, out, &out), 0);
    ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, 1), 0);
    expect_tables_of_source();
    // The data of a definition changed in place.
    s->def_data[0] = 9;
    ASSERT_EQ(KXStatesCopy(&quick, s, 0, nullptr, 0, nullptr, 0, 1), 0);
    expect_tables_of_source();
}

TEST_F(StorePaths, DirectSnapshotEqualsTheSetBySetOne) {
    KXStatesSetValuesOnly(s);
    fill(s, false);
    // A set whose states were taken out: left out, so the equal keys behind
    // it number from 0 again.
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next)
        if (s->sets[j - 1].definition == orbit - 1 && s->sets[j - 1].ids[1] == 3) {
            ASSERT_EQ(KXStatesRemoveSetStates(s, &s->sets[j - 1], 1), 0);
            break;
        }
    const uint32_t head = s->pool->used_head;

    // Destinations shaped by what they held before: the direct writes need
    // room in the pool, X and both block buffers, else the general path
    // goes on from the first set without.
    struct Shape {
        const char* name;
        int orbits, clocks;  // sets the destination held before
        bool unsorted;       // the source's list out of order at one set
        bool all_direct;
    };
    const Shape shapes[] = {
        {"new", 0, 0, false, false},        {"room for all", 30, 0, false, true},
        {"small pool", 4, 0, false, false}, {"no block A bytes", 0, 40, false, false},
        {"unsorted", 30, 0, true, false},
    };
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.name);
        KXStates* d[2] = {nullptr, nullptr};
        for (KXStates*& st : d) {
            used_destination(&st, sh.orbits, sh.clocks);
            ASSERT_EQ(KXStatesClear(st, 0), 0);
        }
        KXStateSet* moved = nullptr;
        uint16_t kept = 0;
        if (sh.unsorted) {
            // The fourth set with states sorts before its predecessors.
            int seen = 0;
            for (uint32_t j = head; j && !moved; j = s->sets[j - 1].next)
                if (s->sets[j - 1].first && ++seen == 4) moved = &s->sets[j - 1];
            ASSERT_NE(moved, nullptr);
            ASSERT_GT(moved->ids[1], 0);
            kept = moved->ids[1];
            moved->ids[1] = 0;
        }
        EXPECT_EQ(expect_direct_as_set_by_set(d) == 0, sh.all_direct);
        if (moved) moved->ids[1] = kept;
        KXStatesFree(&d[0]);
        KXStatesFree(&d[1]);
    }
}

// A source filled in list order holds its sets as the copy will (set k at
// index k, X and block bytes packed in list order), and the direct snapshot
// copies such runs of records whole. Each twist breaks at one set, in the
// middle of a run, what the whole copy relies on; destinations with room for
// everything, a pool, X or block buffer that ends in a run, and no room for
// block A bytes.
TEST_F(StorePaths, DirectSnapshotOfAnOrderedSource) {
    struct Shape {
        const char* name;
        int orbits, clocks;  // sets the destination held before
        int wide;            // orbits with wide blocks and biases of 8 states: room in X and blocks, not the pool
        // X and block bytes held (0: as grown): the buffers cut down to
        // that, as in a store that grew only that far.
        uint32_t x_room, a_room, b_room;
    };
    const Shape shapes[] = {
        {"room for all", 400, 0, 0, 0, 0, 0},
        {"pool ends in a run", 0, 0, 60, 0, 0, 0},
        {"no block A bytes", 0, 400, 0, 0, 0, 0},
        {"X ends in a run", 400, 0, 0, 300, 0, 0},
        {"block A ends in a run", 400, 0, 0, 0, 500, 0},
        {"block B ends in a run", 400, 0, 0, 0, 0, 3000},
    };
    for (const Twist& tw : twists()) {
        SCOPED_TRACE(tw.name);
        const uint32_t k = twisted_source(tw, 0);
        ASSERT_EQ(k, 241u);
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(sh.name);
            KXStates* d[2] = {nullptr, nullptr};
            for (KXStates*& st : d) {
                used_destination(&st, sh.orbits, sh.clocks);
                const std::vector<uint8_t> blk(128, 1);
                for (uint16_t i = 0; i < sh.wide; ++i) {
                    const uint16_t ids[3] = {1, i, 1};
                    ASSERT_EQ(KXStatesAddSetX(st, orbit, 2, ids, 2300, nullptr, 50.0, nullptr, 128, blk.data(), 64,
                                              blk.data(), 0, nullptr, nullptr, 0, 1, 0),
                              0);
                    ASSERT_EQ(KXStatesAddSetX(st, bias, 3, ids, 2300, nullptr, 50.0, nullptr, 0, nullptr, 0, nullptr, 0,
                                              nullptr, nullptr, 0, 1, 8),
                              0);
                }
                ASSERT_EQ(KXStatesClear(st, 0), 0);
                if (sh.x_room) {
                    ASSERT_EQ(st->P, nullptr);  // X is its own allocation
                    st->X = static_cast<double*>(std::realloc(st->X, sizeof(double) * sh.x_room));
                    ASSERT_NE(st->X, nullptr);
                    st->config->param_capacity = sh.x_room;
                }
                for (auto [blk, room] : {std::pair{&st->block_a, sh.a_room}, std::pair{&st->block_b, sh.b_room}}) {
                    if (!room) continue;
                    void* whole = std::realloc(DynArrHdr(*blk), sizeof(DynArrHeader) + room);
                    ASSERT_NE(whole, nullptr);
                    *blk = static_cast<uint8_t*>(whole) + sizeof(DynArrHeader);
                    DynArrHdr(*blk)->capacity = room;
                }
            }
            if (sh.wide) {
                ASSERT_LT(d[0]->config->set_capacity, 200u);
                ASSERT_GT(d[0]->config->param_capacity, 500u);
            }
            const uint32_t from = expect_direct_as_set_by_set(d);
            if (!tw.apply) {
                EXPECT_EQ(from == 0, std::strcmp(sh.name, "room for all") == 0);
            }
            KXStatesFree(&d[0]);
            KXStatesFree(&d[1]);
        }
    }
}

// The usual snapshot clears the copy as it writes it: against the clear and
// the general path (the filtered snapshot that keeps every set), from
// destinations that held other content, for an ordered source and for each
// twist that leaves its order (those go the general way after the clear).
TEST_F(StorePaths, OnePassSnapshotEqualsClearAndCopy) {
    const uint8_t nothing[4] = {255, 255, 255, 255};  // no kind has it: every set kept
    auto values_only = [&](KXStates** st, uint16_t orbits, uint16_t clocks, uint16_t fours) {
        ASSERT_EQ(KXStatesNew(st), 0);
        ASSERT_EQ(KXStatesCopyDefinitions(*st, s), 0);
        KXStatesSetValuesOnly(*st);
        // Clocks and site sets added last first: the list leaves the index
        // order, so the free sets' links are not as a clear leaves them.
        for (uint16_t i = 0; i < orbits; ++i) add(*st, orbit, {1, i}, 1.0, 50.0);
        for (uint16_t i = clocks; i > 0; --i) add(*st, clock, {1, i}, 1.0, 50.0);
        for (uint16_t i = fours; i > 0; --i) add(*st, site_sat, {2, i, 0, 0}, 1.0, 50.0);
    };
    struct Held {
        const char* name;
        bool one_pass;  // the copy is made in one pass (for an ordered source)
        std::function<void(KXStates**)> make;
    };
    const Held helds[] = {
        {"nothing (a new copy)", false, [](KXStates**) {}},
        {"more sets, references", true,
         [&](KXStates** st) {
             values_only(st, 300, 300, 200);
             // References in the sets the copy writes over and beyond them.
             ASSERT_EQ(KXStatesSetSetModel(*st, 2, model), 0);
             ASSERT_EQ(KXStatesSetSetModel(*st, 700, model), 0);
             (*st)->extras[9].priv = std::malloc(8);
         }},
        {"fewer sets, room for more", true,
         [&](KXStates** st) {
             values_only(st, 300, 300, 0);
             ASSERT_EQ(KXStatesClear(*st, 0), 0);
             for (uint16_t i = 0; i < 4; ++i) add(*st, clock, {1, i}, 1.0, 50.0);
             add(*st, site_sat, {3, 0, 0, 0}, 1.0, 50.0);
         }},
        {"the same copy", true,
         [&](KXStates** st) { ASSERT_EQ(KXStatesCopy(st, s, 0, nullptr, 0, nullptr, 0, 1), 0); }},
        {"a small pool", false, [&](KXStates** st) { values_only(st, 5, 0, 0); }},
        {"X without room", false,
         [&](KXStates** st) {
             values_only(st, 300, 300, 200);
             (*st)->config->param_capacity = 200;  // as if X had grown only that far
         }},
        {"other definitions", false,
         [&](KXStates** st) {
             ASSERT_EQ(KXStatesNew(st), 0);
             KXStatesSetValuesOnly(*st);
             uint32_t def = 0;
             ASSERT_EQ(KXStatesAddDefinition(*st, 11, 4, 0, 2, 1, 0, 1, 0, 4, 0, nullptr, 16, 0, &def), 0);
             add(*st, def, {0, 1}, 2.0, 5.0);
         }},
        {"a covariance", false,
         [&](KXStates** st) {
             ASSERT_EQ(KXStatesNew(st), 0);
             ASSERT_EQ(KXStatesCopyDefinitions(*st, s), 0);
             for (uint16_t i = 0; i < 30; ++i) add(*st, clock, {1, i}, 1.0, 50.0);
         }},
    };
    for (const Twist& tw : twists()) {
        SCOPED_TRACE(tw.name);
        const uint32_t N = twisted_source(tw, 250);
        ASSERT_EQ(N, 491u);
        for (const Held& h : helds) {
            SCOPED_TRACE(h.name);
            // Snapshots into three copies of one destination: the usual one,
            // the general one, and the one pass called alone, then the clear
            // and the general appends where it declined.
            KXStates* d[3] = {nullptr, nullptr, nullptr};
            for (KXStates*& st : d) h.make(&st);
            ASSERT_EQ(KXStatesCopy(&d[0], s, 0, nullptr, 0, nullptr, 0, 1), 0);
            ASSERT_EQ(KXStatesCopy(&d[1], s, 1, nothing, 0, nullptr, 0, 1), 0);
            expect_same_store(d[0], d[1]);
            if (d[2] && same_tables(d[2])) {  // the one pass takes the source's tables as the copy's
                // Whether each record the copy writes keeps its kind and
                // identifiers within the count, as the one pass reports it.
                std::vector<std::array<uint16_t, 2 + KX_MAX_SET_IDS>> before;
                for (uint32_t i = 0; i < N && i < d[2]->config->set_capacity; ++i) {
                    const KXStateSet& r = d[2]->sets[i];
                    before.push_back({r.definition, r.id_count});
                    std::memcpy(before.back().data() + 2, r.ids, sizeof r.ids);
                }
                bool same = false;
                const bool one_pass = kxstates::copy_ordered(d[2], s, s->stats->week, s->stats->seconds, &same);
                EXPECT_EQ(one_pass, h.one_pass && (!tw.apply || tw.rewritten));
                if (one_pass) {
                    bool kept = before.size() == N;
                    for (uint32_t i = 0; kept && i < N; ++i) {
                        const KXStateSet& r = d[2]->sets[i];
                        kept = before[i][0] == r.definition && before[i][1] == r.id_count &&
                               std::memcmp(before[i].data() + 2, r.ids, sizeof(uint16_t) * r.id_count) == 0;
                    }
                    EXPECT_EQ(same, kept);
                }
                if (!one_pass) {
                    ASSERT_EQ(KXStatesClear(d[2], 1), 0);
                    if (s->P)
                        KXStatesClearValuesOnly(d[2]);
                    else
                        KXStatesSetValuesOnly(d[2]);
                    const uint32_t from = kxstates::append_copies_direct(d[2], s, s->stats->week, s->stats->seconds);
                    ASSERT_EQ(kxstates::append_copies(d[2], s, from, s->stats->week, s->stats->seconds), 0);
                }
                *d[2]->stats = *s->stats;
                expect_same_store(d[2], d[1]);
                if (one_pass && N > 1) {
                    // Again over its own copy: every record kept; then over
                    // one whose identifier within the count (or beyond it)
                    // changed.
                    ASSERT_TRUE(kxstates::copy_ordered(d[2], s, s->stats->week, s->stats->seconds, &same));
                    EXPECT_TRUE(same);
                    KXStateSet& r = d[2]->sets[N / 2];
                    r.ids[KX_MAX_SET_IDS - 1] ^= 1;
                    ASSERT_TRUE(kxstates::copy_ordered(d[2], s, s->stats->week, s->stats->seconds, &same));
                    EXPECT_EQ(same, r.id_count < KX_MAX_SET_IDS);
                    r.ids[0] ^= 1;
                    ASSERT_TRUE(kxstates::copy_ordered(d[2], s, s->stats->week, s->stats->seconds, &same));
                    EXPECT_EQ(same, r.id_count == 0);
                    expect_same_store(d[2], d[1]);
                }
            }
            for (KXStates*& st : d) KXStatesFree(&st);
        }
    }
    // Every reference the copies took was given back.
    EXPECT_EQ(model->refs.load(), 3u);  // the fixture's and s's two sets
}

// A batch of additions against the same additions one by one, from a filled
// store: runs in the middle, equal keys, sets behind the tail, sets without
// states or values, more sets than a round and than the pool holds, and a
// refused set that stops both.
TEST_F(StorePaths, BatchedAdditionsEqualOneByOne) {
    struct Add {
        uint32_t* def;
        std::vector<uint16_t> ids;
        bool values = true;
    };
    std::vector<Add> many;
    for (uint16_t k = 0; k < 150; ++k) many.push_back({k % 3 ? &clock : &orbit, {1, uint16_t(150 - k)}});
    uint32_t bad = 0;
    const struct {
        const char* name;
        std::vector<Add> adds;
    } cases[] = {
        {"run of one kind", {{&orbit, {0, 4}}, {&orbit, {0, 6}}, {&orbit, {0, 6}}, {&orbit, {0, 5}}}},
        {"run in the middle",
         {{&clock, {0, 5}}, {&clock, {0, 6}}, {&orbit, {0, 4}}, {&orbit, {0, 5}}, {&orbit, {0, 6}}}},
        {"scattered, equal keys",
         {{&orbit, {0, 3}}, {&clock, {0, 1}}, {&bias, {0, 9, 2}}, {&global, {}}, {&clock, {0, 9}}, {&orbit, {0, 0}}}},
        {"behind the tail", {{&bias, {0, 99, 9}}, {&bias, {1, 0, 0}}, {&bias, {0, 99, 9}}}},
        {"no states, no values", {{&empty, {2}}, {&clock, {0, 8}, false}, {&empty, {2}}, {&orbit, {0, 1}, false}}},
        {"more than a round", many},
        {"refused set", {{&clock, {0, 5}}, {&orbit, {0, 2}}, {&bad, {0, 1}}, {&clock, {0, 6}}}},
        {"nothing", {}},
    };
    for (const bool values_only : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (values_only ? ", values only" : ", with covariance"));
            KXStatesFree(&s);
            KXStatesFree(&quick);
            KXStatesFree(&general);
            SetUp();
            bad = DynArrCount(s->defs) + 1;
            ASSERT_EQ(KXStatesNew(&general), 0);
            ASSERT_EQ(KXStatesCopyDefinitions(general, s), 0);
            if (values_only) {
                KXStatesSetValuesOnly(s);
                KXStatesSetValuesOnly(general);
            }
            fill(s, false);
            fill(general, false);
            std::vector<double> vals;
            for (size_t i = 0; i < 4 * c.adds.size(); ++i) vals.push_back(1000.0 + 0.25 * double(i));
            std::vector<KXStatesSetSpec> specs;
            for (size_t i = 0; i < c.adds.size(); ++i) {
                const Add& a = c.adds[i];
                specs.push_back({*a.def, uint32_t(a.ids.size()), a.ids.data(), 2300, 102.0 + double(i % 2),
                                 a.values ? vals.data() + 4 * i : nullptr, int32_t(i), &vals[i]});
            }
            std::vector<uint32_t> batch_idx(specs.size(), 0), each_idx(specs.size(), 0);
            const int batch_rc = KXStatesAddSets(s, uint32_t(specs.size()), specs.data(), batch_idx.data(), 0);
            int each_rc = 0;
            for (size_t i = 0; i < specs.size() && each_rc == 0; ++i) {
                const KXStatesSetSpec& p = specs[i];
                each_rc = KXStatesAddSet(general, p.definition, p.id_count, p.ids, p.week, p.values, p.seconds, nullptr,
                                         0, nullptr, 0, nullptr, p.value, &each_idx[i], p.user, 0, 0);
            }
            EXPECT_EQ(batch_rc, each_rc);
            EXPECT_EQ(batch_idx, each_idx);
            expect_same_store(s, general);
            EXPECT_EQ(s->last_linked, general->last_linked);
            EXPECT_EQ(s->taken_span, general->taken_span);
            // X in list order without gaps; the long batch grew the pool.
            int64_t next = 1;
            for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next)
                if (s->sets[j - 1].states) {
                    ASSERT_EQ(s->sets[j - 1].first, next);
                    next += s->sets[j - 1].states;
                }
            EXPECT_EQ(next - 1, int64_t(*s->n));
            if (c.adds.size() > 100) {
                EXPECT_GT(s->config->set_capacity, 150u);
            }
        }
    }
}

// A model initialisation that leaves its mark in X, so that a run that
// skipped it or ran it out of turn shows.
int bump_first_state(KXStates* st, uint32_t set, int, void*, double seconds) {
    const KXStateSet* p = KXStatesGetSet(st, set);
    if (p && p->states) st->X[p->first - 1] += seconds * 0.25 + double(set);
    return 0;
}

TEST_F(StorePaths, RunOfSetsEqualsSetBySet) {
    KXModelFuncs desc{};
    desc.init = bump_first_state;
    uint32_t func = 0, inited = 0, missing = 99;
    ASSERT_EQ(KXStatesAddModelFunc(s, &desc, &func), 0);
    ASSERT_EQ(KXStatesAddDefinition(s, 12, 1, 0, 2, 2, 0, 1, 0, 0, 0, nullptr, 8, func, &inited), 0);
    uint32_t four = 0;  // four identifier words, as the site-satellite sets have
    ASSERT_EQ(KXStatesAddDefinition(s, 12, 2, 0, 4, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &four), 0);
    using Ids = std::vector<std::vector<uint16_t>>;
    Ids many, many4;  // more sets than the pool and X hold: both grow in the run
    for (uint16_t i = 0; i < 60; ++i) {
        many.push_back({0, uint16_t(i / 3)});
        many4.push_back({1, uint16_t(i / 7), uint16_t(i % 7 / 3), uint16_t(i % 3 + 0xFFFD)});
    }
    // Strictly ascending, within X: 12 sets fit the cleared store's free
    // list, 35 outrun it (the pool grows) and 12 with one key repeated.
    Ids more4;
    for (uint16_t i = 0; i < 35; ++i)
        more4.push_back({1, uint16_t(i / 16), uint16_t(0xF0 + i % 16 * 0x11), uint16_t(0xFFFF - i)});
    const Ids few4(more4.begin(), more4.begin() + 12);
    Ids repeat4 = few4;
    repeat4.insert(repeat4.begin() + 6, few4[5]);
    struct Case {
        const char* what;
        uint32_t* def;
        bool cleared;  // into a cleared store whose tail is clock {0, 5}
        int week;
        double seconds;
        Ids ids;
        bool values = true;
        bool release = false;  // set 3 released first: the free list no longer runs in index order
    };
    const std::vector<Case> cases = {
        {"in order behind an equal tail", &clock, true, 2300, 100.0, {{0, 5}, {0, 5}, {0, 6}, {0, 9}}},
        {"growing pool and X", &clock, true, 2300, 100.0, many},
        {"behind the tail, one out of order", &clock, true, 2300, 100.0, {{0, 6}, {0, 8}, {0, 7}, {0, 9}}},
        {"into the middle, out of order", &orbit, false, 2300, 98.0, {{0, 9}, {0, 1}, {0, 3}, {0, 3}, {0, 2}}},
        {"a new statistics epoch", &clock, false, 2300, 105.5, {{0, 8}, {0, 8}, {0, 12}}},
        {"week 0: the epoch is set again each time", &clock, true, 0, 100.0, {{0, 6}, {0, 7}}},
        {"week beyond the statistics", &clock, false, 70000, 100.0, {{0, 6}, {0, 7}}},
        {"no states, no values", &empty, false, 2300, 100.0, {{3}, {1}, {3}}, false},
        {"one state, no values", &clock, true, 2300, 100.0, {{0, 6}, {0, 7}}, false},
        {"no identifiers", &global, true, 2300, 100.0, {{}, {}}},
        {"model initialisation", &inited, false, 2300, 100.0, {{0, 4}, {0, 2}, {0, 4}}},
        {"no such definition", &missing, true, 2300, 100.0, {{1}}},
        {"four words, growing pool and X", &four, true, 2300, 100.0, many4},
        {"four words, a released set taken between the others", &four, false, 2300, 100.0, many4, true, true},
        {"four words ascending", &four, true, 2300, 100.0, few4},
        {"four words ascending, no values", &four, true, 2300, 100.0, few4, false},
        {"four words ascending, beyond the free list", &four, true, 2300, 100.0, more4},
        {"four words ascending, a key repeated", &four, true, 2300, 100.0, repeat4},
        {"four words ascending, a released set between the others", &four, false, 2300, 100.0, few4, true, true},
        {"four words, one out of order",
         &four,
         false,
         2300,
         100.0,
         {{1, 2, 0, 5}, {1, 2, 0, 5}, {1, 2, 1, 0}, {1, 1, 9, 9}}},
        {"four words, out of order by the high byte",
         &four,
         true,
         2300,
         100.0,
         {{1, 0x100, 0, 0}, {1, 0xFF, 0, 5}, {1, 0xFF, 0, 5}, {1, 0x1FF, 0, 0}}},
    };
    for (const bool own_epoch : {false, true})
        for (const bool values_only : {true, false}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (values_only ? ", values only" : ", with covariance") +
                             (own_epoch ? ", own epoch" : ""));
                const int own_week = own_epoch ? c.week - 1 : c.week;
                const double own_seconds = own_epoch ? c.seconds - 0.75 : c.seconds;
                KXStates* st[2] = {nullptr, nullptr};
                for (KXStates*& x : st) {
                    ASSERT_EQ(KXStatesNew(&x), 0);
                    ASSERT_EQ(KXStatesCopyDefinitions(x, s), 0);
                    ASSERT_EQ(KXStatesCopyModelFuncs(x, s), 0);
                    if (values_only) KXStatesSetValuesOnly(x);
                    fill(x, false);
                    if (c.cleared) {
                        ASSERT_EQ(KXStatesClear(x, 0), 0);
                        add(x, clock, {0, 5}, 7.0, 100.0);
                    }
                    if (c.release) {
                        ASSERT_EQ(KXStatesRemoveSetByIndex(x, 3, 0), 0);
                    }
                }
                const uint32_t def = *c.def;
                const uint32_t n = uint32_t(c.ids.size());
                const uint32_t width = c.ids.empty() ? 0 : uint32_t(c.ids[0].size());
                std::vector<uint16_t> flat;
                for (const auto& v : c.ids) flat.insert(flat.end(), v.begin(), v.end());
                flat.push_back(0);  // never null
                std::vector<double> vals(size_t(n) * 4);
                for (size_t i = 0; i < vals.size(); ++i) vals[i] = 0.5 + 0.125 * double(i);
                const double* v = c.values ? vals.data() : nullptr;
                std::vector<uint32_t> run(n + 1, 77), one(n + 1, 0);
                const int rc = own_epoch
                                   ? KXStatesAddSetRunOwnEpoch(st[0], def, n, flat.data(), c.week, v, c.seconds,
                                                               own_week, own_seconds, run.data(), 0)
                                   : KXStatesAddSetRun(st[0], def, n, flat.data(), c.week, v, c.seconds, run.data(), 0);
                const uint32_t N = def <= DynArrCount(s->defs)
                                       ? s->defs[def - 1].states_per_block * (s->defs[def - 1].extra_blocks + 1)
                                       : 0;
                int rc1 = 0;
                for (uint32_t i = 0; i < n && rc1 == 0; ++i) {
                    rc1 = KXStatesAddSet(st[1], def, width, flat.data() + i * width, c.week, v ? v + i * N : nullptr,
                                         c.seconds, nullptr, 0, nullptr, 0, nullptr, 0, &one[i], nullptr, 0, 0);
                    if (rc1 == 0) KXStatesSetSetEpoch(st[1], one[i], own_week, own_seconds);
                }
                EXPECT_EQ(rc, rc1);
                for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(run[i], one[i]) << "set " << i;
                EXPECT_EQ(run[n], 77u);  // nothing written behind the run
                expect_same_store(st[0], st[1]);
                KXStatesFree(&st[0]);
                KXStatesFree(&st[1]);
            }
        }
}

}  // namespace

// A clear relinks only the sets whose links can have changed since the last
// one; the store must end as a clear that relinks the whole pool leaves it,
// after rounds of additions, removals and growth.
TEST_F(StorePaths, ClearRelinksAsTheWholePool) {
    KXStates* st[2] = {nullptr, nullptr};  // cleared cheaply, cleared and relinked whole
    for (KXStates*& x : st) {
        ASSERT_EQ(KXStatesNew(&x), 0);
        ASSERT_EQ(KXStatesCopyDefinitions(x, s), 0);
    }
    uint32_t lcg = 12345;
    auto next = [&lcg](uint32_t mod) {
        lcg = lcg * 1103515245u + 12345u;
        return (lcg >> 16) % mod;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds of few and of many sets (the pool grows), removals of sets
        // in the middle and at the tail, so free sets sit in the span and
        // the free list's tail moves.
        const uint32_t adds = round % 4 == 2 ? 40 + 25 * uint32_t(round) : 3 + next(20);
        const uint32_t seed = lcg;
        for (KXStates* x : st) {
            lcg = seed;
            for (uint32_t i = 0; i < adds; ++i) {
                add(x, clock, {0, uint16_t(next(50))}, double(i), 100.0);
                if (next(4) == 0) {
                    const uint32_t cap = x->config->set_capacity;
                    const uint32_t victim = 1 + next(cap);
                    if (KXStatesGetSet(x, victim)) {
                        ASSERT_EQ(KXStatesRemoveSetByIndex(x, victim, 0), 0);
                    }
                }
            }
        }
        // A model reference the clear must give back (a leak otherwise).
        for (KXStates* x : st) {
            ASSERT_EQ(KXStatesSetSetModel(x, x->pool->used_head, model), 0);
        }
        expect_same_store(st[0], st[1]);
        ASSERT_EQ(KXStatesClear(st[0], 0), 0);
        ASSERT_EQ(KXStatesClear(st[1], 0), 0);
        kxstates::relink_free(st[1], st[1]->config->set_capacity);
        expect_same_store(st[0], st[1]);
        const uint32_t cap = st[0]->config->set_capacity;
        for (uint32_t i = 1; i <= cap; ++i) {
            ASSERT_EQ(st[0]->sets[i - 1].prev, i - 1) << "set " << i;
            ASSERT_EQ(st[0]->sets[i - 1].next, i == cap ? 0u : i + 1) << "set " << i;
            const KXStateSetExtra& ex = st[0]->extras[i - 1];
            ASSERT_TRUE(!ex.in_use && !ex.priv && !ex.user && !ex.model && !ex.mean) << "set " << i;
        }
        EXPECT_EQ(st[0]->pool->free_head, cap ? 1u : 0u);
        EXPECT_EQ(st[0]->pool->free_tail, cap);
    }
    for (KXStates*& x : st) KXStatesFree(&x);
}
