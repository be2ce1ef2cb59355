// A generator refresh that keeps its store's site-satellite ionosphere block
// in place gives the store, the filter-ID index and the track-fix marks that
// clearing and adding everything again gives: a twin generator refreshed
// from the same merged epochs the general way is compared field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "ssr_gen_collect_fixture.h"

namespace {

constexpr uint32_t kSites = 12;

// Every field of two stores, their history included (the twin's model and
// user pointers are its own filter's, so only their presence is compared).
std::string store_diff(const KXStates* a, const KXStates* b) {
    return KXStatesDiff(a, b, KXSTATES_DIFF_HISTORY | KXSTATES_DIFF_PRESENCE);
}

// The collection fixture's filter (kept: it may keep its block) with a twin
// refreshed the general way and the track-fix sets of both.
class SiteBlock : public Collect {
protected:
    void SetUp() override {
        Collect::SetUp();
        ASSERT_EQ(KXFilterNewFilterX(&twin, "ssr", nullptr, 1), 0);
        KXStatesSetValuesOnly(twin->states);
        g30 = group(30, 0, 1, {{15, 2, 0, 0}, {20, 1, 0, 0}});
        g5 = group(5, 0, 2, {{11, 4, 0, 0}, {11, 3, 0, 0}});
        std::memcpy(twin->flags, kept->flags, sizeof *kept->flags);
        for (KXFilter* x : {kept, twin}) ASSERT_EQ(KXFilterSetupModels(x), 0);
        for (KXTrackFixSet** t : {&tf_kept, &tf_twin}) {
            ASSERT_EQ(KXTrackFixNewSetX(t, kSites, 1), 0);
            (*t)->flags = 1;
        }
    }
    void TearDown() override {
        c->filter = kept;
        KXFilterFreeFilter(&twin);
        KXTrackFixFreeSet(&tf_kept);
        KXTrackFixFreeSet(&tf_twin);
        Collect::TearDown();
    }
    // Clocks of satellites 1 .. clocks and orbits of 1 .. orbits (GPS) in
    // the 5-s group's epoch of time t.
    void add_head(uint32_t t, int clocks, int orbits, double v) {
        for (int s = 1; s <= clocks; ++s) add_clock(g5, t, 0, s, v * s);
        for (int s = 1; s <= orbits; ++s) add_orbit(g5, t, 0, s, v + s);
    }
    // Site-satellite ionosphere at time t of the given satellites at every
    // site below `sites` but those where (site + sat) % gap == 0.
    void add_grid(uint32_t t, const std::vector<std::pair<int, int>>& sats, uint32_t sites, uint32_t gap, double v) {
        GnssrSSRGenClearEpoch(slot(g30, t));
        for (const auto& [sys, sat] : sats)
            for (uint32_t k = 0; k < sites; ++k) {
                if (gap && (k + uint32_t(sat)) % gap == 0) continue;
                GnssrSSRGenSiteIono si{key(g30, t), v + 0.01 * k + sys + 0.001 * sat};
                ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g30, t), sys, sat, k, sites, &si), 0);
            }
    }
    // One epoch: the merge, then the kept generator and its twin refreshed
    // from it (the twin the general way), compared. Returns whether the
    // block was kept in place.
    bool refresh(double t) {
        EXPECT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, nullptr), 0);
        const uint64_t before = kept->site_sat_block.kept;
        c->filter = kept;
        EXPECT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, &tf_kept, nullptr, t), 0);
        c->filter = twin;
        twin->site_sat_block.valid = 0;
        EXPECT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, &tf_twin, nullptr, t), 0);
        c->filter = kept;
        EXPECT_EQ(store_diff(kept->states, twin->states), "") << "at " << t;
        EXPECT_EQ(KXFilterIdsDiff(kept, twin), "") << "at " << t;
        EXPECT_EQ(kept->ids_changes, twin->ids_changes) << "at " << t;
        EXPECT_EQ(KXTrackFixMarksDiff(tf_kept, tf_twin), "") << "at " << t;
        return kept->site_sat_block.kept != before;
    }

    KXFilter*& kept = f;
    KXFilter* twin = nullptr;
    KXTrackFixSet* tf_kept = nullptr;
    KXTrackFixSet* tf_twin = nullptr;
    uint32_t g30 = 0;
    uint32_t g5 = 0;
};

// A sequence of epochs: steady ones keep the block, every change of what it
// is made from or of the store rebuilds it, and each refresh gives the
// general way's store, index and marks.
TEST_F(SiteBlock, KeptBlockEqualsTheRebuiltOne) {
    const std::vector<std::pair<int, int>> sats = {{0, 3}, {0, 9}, {2, 1}, {5, 7}};
    add_head(90, 6, 1, 0.1);
    add_grid(90, sats, kSites, 5, 1.0);
    uint32_t block_set = 0;  // a set of the block
    // clang-format off
    struct Step {
        double t;
        const char* what;
        bool kept;  // the block stays in place
    };
    const Step steps[] = {
        {90, "first epoch: built", false},
        {91, "steady", true},
        {92, "steady", true},
        {95, "new clock and orbit values", true},
        {96, "orbits of two more satellites: the block moves", false},
        {97, "steady after the move", true},
        {98, "a block set's own epoch set by another caller", false},
        {99, "steady", true},
        {100, "a block set's value changed by another caller", false},
        {101, "steady", true},
        {102, "a site-satellite ID cleared by another caller", false},
        {103, "steady", true},
        {104, "a block set released by another caller", false},
        {105, "steady", true},
        {106, "a block set's own epoch written through its record: kept, written again", true},
        {107, "a block set's value written straight into X, counted by its writer", false},
        {108, "steady", true},
        {120, "a new gridded message: a satellite fewer, sites more", false},
        {121, "steady", true},
        {125, "clocks of fewer satellites: the block moves back", false},
        {126, "steady", true},
        {150, "a new gridded message of other values only", false},
        {151, "steady", true},
    };
    // clang-format on
    for (const Step& st : steps) {
        SCOPED_TRACE(::testing::Message() << st.t << ": " << st.what);
        const uint32_t t = uint32_t(st.t);
        if (t == 95) {
            add_head(95, 6, 1, 0.2);
        } else if (t == 96) {
            add_head(95, 0, 3, 0.3);
        } else if (t == 98) {
            for (KXFilter* f : {kept, twin}) KXStatesSetSetEpoch(f->states, block_set, kWeek, 42.0);
        } else if (t == 100) {
            add_head(100, 6, 3, 0.4);
            add_head(105, 6, 3, 0.5);
            const double add[1] = {0.25};
            for (KXFilter* f : {kept, twin})
                ASSERT_EQ(KXStatesAddToSetValues(f->states, KXStatesGetSet(f->states, block_set), add, 0, 1.0), 0);
        } else if (t == 102) {
            for (KXFilter* f : {kept, twin}) ASSERT_EQ(KXFilterClearSiteSatIonoId(f, 0, 0, 2, 0), 0);
        } else if (t == 104) {
            for (KXFilter* f : {kept, twin}) ASSERT_EQ(KXStatesRemoveSetByIndex(f->states, block_set, 0), 0);
        } else if (t == 106) {
            for (KXFilter* f : {kept, twin}) {
                KXStateSet* p = KXStatesGetSet(f->states, block_set);
                p->week = kWeek + 1;
                p->seconds = 7.0;
            }
        } else if (t == 107) {
            for (KXFilter* f : {kept, twin}) {
                f->states->X[KXStatesGetSet(f->states, block_set)->first - 1] = 99.0;
                KXStatesValuesWritten(f->states, block_set);
            }
        } else if (t == 120) {
            add_head(120, 6, 3, 0.6);
            add_grid(120, {{0, 3}, {2, 1}, {5, 7}}, kSites + 2, 4, 2.0);
        } else if (t == 125) {
            add_head(125, 3, 0, 0.7);
        } else if (t == 150) {
            add_head(150, 3, 0, 0.8);
            add_grid(150, {{0, 3}, {2, 1}, {5, 7}}, kSites + 2, 4, 2.5);
        }
        EXPECT_EQ(refresh(st.t), st.kept);
        const KXFilterSiteIds* r = kept->ids->sites[0];
        ASSERT_TRUE(r && r->sat);
        block_set = uint32_t(r->sat[0][2]);
        ASSERT_NE(KXStatesGetSet(kept->states, block_set), nullptr);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(kept->site_sat_block.kept, 13u);
}

// Refreshes that stop keeping the block on their way: the sets before it
// come out otherwise (refused after they were added), a merge without the
// block, and a refresh of another generator in between (the gathered run
// made again) give the general way's store too.
TEST_F(SiteBlock, DroppedBlockEqualsTheRebuiltOne) {
    const std::vector<std::pair<int, int>> sats = {{0, 3}, {2, 1}};
    add_head(90, 4, 0, 0.1);
    add_grid(90, sats, kSites, 0, 1.0);
    EXPECT_FALSE(refresh(90));
    EXPECT_TRUE(refresh(91));
    // More sets before the block with its source unchanged: the kept block
    // is dropped after the sets before it were added (they took some of its
    // sets).
    add_head(95, 4, 2, 0.2);
    EXPECT_FALSE(refresh(95));
    EXPECT_TRUE(refresh(96));
    // Fewer sets before the block.
    add_head(100, 1, 0, 0.3);
    EXPECT_FALSE(refresh(100));
    EXPECT_TRUE(refresh(101));
    // As many sets before the block, but with more states.
    add_head(105, 0, 1, 0.4);
    EXPECT_FALSE(refresh(105));
    EXPECT_TRUE(refresh(106));
    // More sets before the block with as many states in all.
    uint32_t x_size = kept->states->config->n - kept->site_sat_block.count;
    add_head(110, 3, 0, 0.5);
    EXPECT_FALSE(refresh(110));
    EXPECT_EQ(kept->states->config->n - kept->site_sat_block.count, x_size);
    EXPECT_TRUE(refresh(111));
    // Another generator's refresh in between: the run is gathered again.
    KXFilter* other = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&other, "other", nullptr, 1), 0);
    std::memcpy(other->flags, kept->flags, sizeof *kept->flags);
    ASSERT_EQ(KXFilterSetupModels(other), 0);
    KXStatesSetValuesOnly(other->states);
    GnssrSSRGenMergedEpoch* m2 = nullptr;  // a merged epoch of its own
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 111, &m2, nullptr), 0);
    c->filter = other;
    EXPECT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m2, nullptr, nullptr, nullptr, 111), 0);
    GnssrSSRGenFreeMergedEpoch(&m2);
    KXFilterFreeFilter(&other);
    EXPECT_TRUE(refresh(112));
}

// Snapshots of the kept generator's store into a ring of three slots, each
// slot then given station sets by the observation model (added before the
// block, epochs set): a slot that holds the block's copy gets only the
// fields that move, and equals a twin ring copied the general way.
TEST_F(SiteBlock, SlotCopiesOfAKeptBlock) {
    add_head(90, 6, 1, 0.1);
    add_grid(90, {{0, 3}, {2, 1}, {5, 7}}, kSites, 5, 1.0);
    KXStates* ring[2][3] = {};
    uint32_t in_part = 0;
    // clang-format off
    struct Step { uint32_t t; const char* what; uint32_t in_part; };  // 1: the block's copy held
    const Step steps[] = {
        {90, "first copies into new slots: the general way", 0}, {91, "", 0}, {92, "", 0},
        {93, "one-pass copies: the block's copy recorded", 0}, {94, "", 0}, {95, "new head values", 0},
        {96, "steady: the slot holds the block", 1},
        {97, "the model wrote a block set of this slot", 0},
        {98, "steady; a block set's own epoch written through its record in the slot", 1},
        {99, "a block set of this slot released", 0},
        {100, "a head of another layout: the block moves", 0}, {101, "", 0}, {102, "", 0},
                {103, "steady; a block set's own epoch written through its record in the source before its refresh", 1},
        {104, "a block set of the source changed after its refresh", 0},
        {120, "a new gridded message", 0}, {121, "", 0}, {122, "", 0}, {123, "steady", 1},
        {130, "a new gridded message of as many sets", 0}, {131, "", 0}, {132, "", 0}, {133, "steady", 1},
    };
    // clang-format on
    for (const Step& st : steps) {
        SCOPED_TRACE(::testing::Message() << st.t << ": " << st.what);
        KXStates*& slot_kept = ring[0][st.t % 3];
        KXStates*& slot_twin = ring[1][st.t % 3];
        if (st.t == 95) add_head(95, 6, 1, 0.2);
        if (st.t == 100) add_head(100, 6, 3, 0.3);
        if (st.t == 120) add_grid(120, {{0, 3}, {2, 1}, {5, 7}}, kSites, 4, 2.0);
        if (st.t == 130) add_grid(130, {{0, 3}, {2, 1}, {5, 8}}, kSites, 4, 3.0);
        if (st.t == 103)
            for (KXFilter* x : {kept, twin}) KXStatesGetSet(x->states, kept->site_sat_block.head + 4)->seconds = 8.0;
        refresh(st.t);
        if (st.t == 97) {
            // The model of the slot copied at 94 wrote a block set's epoch:
            // that slot is copied the usual way at 97.
            const uint32_t set = kept->site_sat_block.head + 5;
            for (KXStates* s : {slot_kept, slot_twin}) KXStatesSetSetEpoch(s, set, kWeek, 7.0);
        }
        // An own epoch written through a set's record of the slot, uncounted
        // (the twin's copy is made the general way and needs none).
        if (st.t == 98) {
            KXStateSet* p = KXStatesGetSet(slot_kept, kept->site_sat_block.head + 4);
            p->week = kWeek + 1;
            p->seconds = 7.0;
        }
        if (st.t == 99) {
            const uint32_t set = kept->site_sat_block.head + 3;
            for (KXStates* s : {slot_kept, slot_twin}) ASSERT_EQ(KXStatesRemoveSetByIndex(s, set, 0), 0);
        }
        if (st.t == 104) {
            const uint32_t set = kept->site_sat_block.head + 2;
            for (KXFilter* x : {kept, twin}) KXStatesSetSetEpoch(x->states, set, kWeek, 8.0);
        }
        if (slot_twin) slot_twin->copied_tail = KXStatesTail{};
        ASSERT_EQ(KXStatesCopy(&slot_kept, kept->states, 0, nullptr, 0, nullptr, 0, 1), 0);
        ASSERT_EQ(KXStatesCopy(&slot_twin, twin->states, 0, nullptr, 0, nullptr, 0, 1), 0);
        EXPECT_EQ(slot_kept->layout_changes.copied.tail_kept, st.in_part);
        in_part += slot_kept->layout_changes.copied.tail_kept;
        EXPECT_EQ(store_diff(slot_kept, slot_twin), "");
        // The model's station sets: ionosphere sets added before the block,
        // with their own epochs.
        const uint32_t iono = uint32_t(kept->def_index->entry[17]);
        ASSERT_GT(iono, 0u);
        const uint16_t ids[3][4] = {{0, 1, 0, 3}, {0, 1, 2, 1}, {0, 1, 5, 7}};
        const double values[3] = {0.5, 0.6, 0.7};
        std::vector<KXStatesSetSpec> spec;
        for (int k = 0; k < 3; ++k) spec.push_back({iono, 4, ids[k], kWeek, double(st.t), &values[k], 0, nullptr});
        for (KXStates* s : {slot_kept, slot_twin}) {
            uint32_t idx[3] = {};
            ASSERT_EQ(KXStatesAddSets(s, 3, spec.data(), idx, 0), 0);
            for (uint32_t x : idx) KXStatesSetSetEpoch(s, x, kWeek, st.t - 1.0);
        }
        EXPECT_EQ(store_diff(slot_kept, slot_twin), "");
    }
    EXPECT_EQ(in_part, 5u);
    for (auto& r : ring)
        for (KXStates*& s : r) KXStatesFree(&s);
}

// The store's side alone: the block's own epoch, when it moves, and its
// creation epoch are the ones a clear and additions again give.
TEST(KeptTail, EpochsAsAddedAgain) {
    KXStates* st[2] = {};
    uint32_t head_def = 0, block_def = 0;
    for (KXStates*& s : st) {
        ASSERT_EQ(KXStatesNewX(&s, 0, 1), 0);
        KXStatesSetValuesOnly(s);
        ASSERT_EQ(KXStatesAddDefinition(s, 1, 0, 0, 2, 1, 0, 1, 0, 0, 0, nullptr, 0, 0, &head_def), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 9, 0, 0, 4, 1, 0, 1, 0, 0, 0, nullptr, 0, 0, &block_def), 0);
    }
    const uint16_t head_ids[] = {0, 1, 0, 2, 1, 5};
    const uint16_t block_ids[] = {1, 1, 0, 1, 1, 1, 0, 2, 1, 2, 0, 1, 1, 2, 2, 4};
    const double head_values[] = {1.5, 2.5, 3.5};
    const double block_values[] = {0.1, 0.2, 0.3, 0.4};
    // Epoch 0 builds both; then the kept store keeps the block, the other
    // is cleared and filled again.
    for (int epoch = 0; epoch < 3; ++epoch) {
        SCOPED_TRACE(epoch);
        const double t = 100.0 + epoch;
        const double own = epoch == 2 ? 95.0 : 90.0;  // moves at epoch 2
        for (int k = 0; k < 2; ++k) {
            KXStates* s = st[k];
            const bool keep = k == 0 && epoch > 0;
            ASSERT_EQ(keep ? KXStatesClearHead(s, 3, 4, 0) : KXStatesClear(s, 0), 0);
            ASSERT_EQ(KXStatesAddSetRun(s, head_def, 3, head_ids, kWeek, head_values, t, nullptr, 0), 0);
            if (keep)
                ASSERT_EQ(KXStatesKeepTail(s, 3, 4, kWeek, t, epoch == 2, kWeek, own, 0), 0);
            else
                ASSERT_EQ(KXStatesAddSetRunOwnEpoch(s, block_def, 4, block_ids, kWeek, block_values, t, kWeek, own,
                                                    nullptr, 0),
                          0);
        }
        EXPECT_EQ(store_diff(st[0], st[1]), "");
        EXPECT_EQ(st[0]->sets[5].seconds, own);
        EXPECT_EQ(st[0]->sets[5].created_seconds, t);
    }
    // Sets before the block of other states: refused, dropped, added again.
    ASSERT_EQ(KXStatesClearHead(st[0], 3, 4, 0), 0);
    ASSERT_EQ(KXStatesClear(st[1], 0), 0);
    for (KXStates* s : st)
        ASSERT_EQ(KXStatesAddSetRun(s, head_def, 2, head_ids, kWeek, head_values, 103, nullptr, 0), 0);
    EXPECT_EQ(KXStatesKeepTail(st[0], 3, 4, kWeek, 103, 0, 0, 0.0, 0), KXSTATES_MOVE_REFUSED);
    KXStatesDropTail(st[0], 3, 4);
    for (KXStates* s : st)
        ASSERT_EQ(
            KXStatesAddSetRunOwnEpoch(s, block_def, 4, block_ids, kWeek, block_values, 103, kWeek, 95.0, nullptr, 0),
            0);
    EXPECT_EQ(store_diff(st[0], st[1]), "");
    for (KXStates*& s : st) KXStatesFree(&s);
}

}  // namespace
