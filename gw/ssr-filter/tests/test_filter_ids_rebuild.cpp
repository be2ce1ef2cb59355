// The filter-ID rebuild of a snapshot slot passed over when the index it
// would make is the one the filter holds: sequences of snapshots through a
// ring of three slots, each slot's index compared after every rebuild with
// the one a full rebuild gives a twin filter of the same store and history.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_states.h"

namespace {

using SatList = std::vector<std::pair<uint16_t, uint16_t>>;  // (system, number)

// The kinds a generator's store holds and how many sets of each.
struct Layout {
    SatList sats;
    std::vector<uint16_t> sites;  // 1-based
    SatList orbits = {};          // the orbits' satellites where they are not sats
};

// Every entry and mask of two indexes, and the further kinds' record counts.
void expect_same_index(const KXFilter* fa, const KXFilter* fb) {
    EXPECT_EQ(KXFilterIdsDiff(fa, fb), "");
    const KXFilterIDs* x = fa->ids;
    const KXFilterIDs* y = fb->ids;
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->groups == nullptr, y->groups == nullptr);
    EXPECT_EQ(DynArrCount(x->kind_a), DynArrCount(y->kind_a));
    EXPECT_EQ(DynArrCount(x->kind_b), DynArrCount(y->kind_b));
    EXPECT_EQ(DynArrCount(x->kind_c), DynArrCount(y->kind_c));
}

struct Slot {
    KXStates* store = nullptr;
    KXFilter* f = nullptr;
    KXFilter* twin = nullptr;  // rebuilt in full every time
};

using Hook = std::function<void(Slot&)>;

// One snapshot of a sequence.
struct Epoch {
    int layout;    // index into the sequence's layouts
    bool values;   // the values change
    Hook between;  // between the copy and the rebuild
    Hook after;    // after the rebuild and the station's sets
};

class SlotRebuild : public ::testing::Test {
protected:
    static constexpr uint16_t kStation = 250;  // the virtual station's site number

    void SetUp() override {
        ASSERT_EQ(KXStatesNew(&gen), 0);
        KXStatesSetValuesOnly(gen);
        // In the list's order: orbit, clock, code and phase bias, site
        // troposphere, site-satellite ionosphere.
        const struct {
            uint8_t c, sc;
            uint32_t ids;
            uint32_t* out;
        } defs[] = {{11, 3, 2, &orbit}, {11, 4, 2, &clock}, {11, 5, 4, &code},
                    {11, 6, 4, &phase}, {15, 2, 2, &tropo}, {20, 1, 4, &ssi}};
        for (const auto& d : defs)
            ASSERT_EQ(KXStatesAddDefinition(gen, d.c, d.sc, 0, d.ids, 1, 0, 1, 0, 0, 0, nullptr, 0, 0, d.out), 0);
    }

    void TearDown() override {
        for (Slot& s : ring) {
            // The filters borrow the slot's store.
            if (s.f) s.f->states = nullptr;
            if (s.twin) s.twin->states = nullptr;
            KXFilterFreeFilter(&s.f);
            KXFilterFreeFilter(&s.twin);
            KXStatesFree(&s.store);
        }
        KXStatesFree(&gen);
    }

    void add(KXStates* s, uint32_t def, std::vector<uint16_t> ids, double value) {
        uint32_t idx = 0;
        ASSERT_EQ(KXStatesAddSet(s, def, uint32_t(ids.size()), ids.data(), 2300, &value, 100.0, nullptr, 0, nullptr, 0,
                                 nullptr, 0, &idx, nullptr, 0, 0),
                  0);
    }

    // The generator's epoch: its store cleared and filled in list order.
    void fill(const Layout& l, double value) {
        ASSERT_EQ(KXStatesClear(gen, 0), 0);
        for (auto [g, sat] : l.orbits.empty() ? l.sats : l.orbits) add(gen, orbit, {g, sat}, value++);
        for (auto [g, sat] : l.sats) add(gen, clock, {g, sat}, value++);
        for (uint32_t* def : {&code, &phase})
            for (auto [g, sat] : l.sats)
                for (uint16_t fr : {0, 1}) add(gen, *def, {g, sat, fr, 0}, value++);
        for (uint16_t site : l.sites) add(gen, tropo, {1, site}, value++);
        for (uint16_t site : l.sites)
            for (auto [g, sat] : l.sats) add(gen, ssi, {1, site, g, sat}, value++);
    }

    // What the observation model adds to a slot after the rebuild: the
    // station's troposphere and ionosphere sets, in one batch.
    void add_station_sets(KXStates* s, const SatList& sats) {
        std::vector<std::vector<uint16_t>> ids{{0, kStation}};
        for (auto [g, sat] : sats) ids.push_back({0, kStation, g, sat});
        std::vector<KXStatesSetSpec> specs;
        const double v = 0.5;
        for (const auto& w : ids)
            specs.push_back({w.size() == 2 ? tropo : ssi, uint32_t(w.size()), w.data(), 2300, 101.0, &v, 0, nullptr});
        ASSERT_EQ(KXStatesAddSets(s, uint32_t(specs.size()), specs.data(), nullptr, 0), 0);
    }

    // The snapshot into the slot and its rebuild, checked against the twin's
    // full rebuild; whether the rebuild was passed over.
    bool snapshot(Slot& s, const Hook& between) {
        EXPECT_EQ(KXStatesCopy(&s.store, gen, 0, nullptr, 0, nullptr, 0, 1), 0);
        if (!s.f) {
            EXPECT_EQ(KXFilterNewFilterX(&s.f, nullptr, s.store, 1), 0);
            EXPECT_EQ(KXFilterNewFilterX(&s.twin, nullptr, s.store, 1), 0);
        }
        if (between) between(s);
        const uint64_t skipped = s.f->ids_rebuilds_skipped;
        int32_t progress = 0;
        EXPECT_EQ(KXFilterFilterIDsFromStatesX(s.f, 0, &progress), 0);
        EXPECT_EQ(progress, 102802);
        KXFilterResetFilterIDs(s.twin);  // a changed index: rebuilt in full
        EXPECT_EQ(KXFilterFilterIDsFromStatesX(s.twin, 0, nullptr), 0);
        EXPECT_EQ(s.twin->ids_rebuilds_skipped, 0u);
        expect_same_index(s.f, s.twin);
        return s.f->ids_rebuilds_skipped != skipped;
    }

    // Runs the epochs through the ring; the rebuilds passed over as a string
    // ('S' passed over, '.' made).
    std::string run(const std::vector<Layout>& layouts, const std::vector<Epoch>& epochs) {
        std::string got;
        for (size_t e = 0; e < epochs.size(); ++e) {
            SCOPED_TRACE("epoch " + std::to_string(e));
            const Epoch& ep = epochs[e];
            const Layout& l = layouts[size_t(ep.layout)];
            fill(l, ep.values ? double(e) * 1000.0 : 0.0);
            Slot& s = ring[e % 3];
            got += snapshot(s, ep.between) ? 'S' : '.';
            add_station_sets(s.store, l.sats);
            if (ep.after) ep.after(s);
        }
        return got;
    }

    KXStates* gen = nullptr;
    uint32_t orbit = 0, clock = 0, code = 0, phase = 0, tropo = 0, ssi = 0;
    Slot ring[3];
};

const Layout kBase{{{0, 3}, {0, 7}, {2, 11}, {3, 120}}, {1, 2, 5}};

Layout with_sats(SatList sats) { return {std::move(sats), kBase.sites}; }
Layout with_sites(std::vector<uint16_t> sites) { return {kBase.sats, std::move(sites)}; }

std::vector<Epoch> epochs(std::vector<int> layouts, bool values = true) {
    std::vector<Epoch> out;
    for (int l : layouts) out.push_back({l, values, nullptr, nullptr});
    return out;
}

TEST_F(SlotRebuild, SameLayoutPassedOverFromTheThirdRound) {
    // The first round copies into new slots; the second rebuilds from a
    // one-pass copy and keeps the source; the third finds the index made.
    EXPECT_EQ(run({kBase}, epochs({0, 0, 0, 0, 0, 0, 0, 0, 0}, false)), "......SSS");
    EXPECT_EQ(run({kBase}, epochs({0, 0, 0, 0, 0, 0}, true)), "SSSSSS");
}

TEST_F(SlotRebuild, LayoutChanges) {
    const struct {
        const char* name;
        std::vector<Layout> layouts;
        std::vector<int> order;
        const char* want;
    } cases[] = {
        // Slot 0 sees the added satellite at epoch 6 and again at 9: its
        // pool grows at 6, a copy of the general path, so 9 keeps the source.
        {"satellite added and removed",
         {kBase, with_sats({{0, 3}, {0, 7}, {0, 9}, {2, 11}, {3, 120}})},
         {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0},
         ".......SS.SS."},
        // As many sets, one satellite another: the identifiers differ.
        {"satellite replaced",
         {kBase, with_sats({{0, 3}, {0, 8}, {2, 11}, {3, 120}})},
         {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0},
         "........SSSS"},
        {"site added and removed",
         {kBase, with_sites({1, 2, 3, 5})},
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0},
         "......S.SSSS"},
        {"site replaced", {kBase, with_sites({1, 2, 6})}, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, ".......SS.SS"},
        {"system replaced",
         {kBase, with_sats({{0, 3}, {0, 7}, {2, 11}, {4, 193}})},
         {0, 0, 0, 0, 0, 0, 1, 0, 0, 1},
         ".......SSS"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(run(k.layouts, epochs(k.order)), k.want);
        TearDown();
        SetUp();
    }
}

TEST_F(SlotRebuild, DefinitionsChanged) {
    std::vector<Epoch> e = epochs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // A definition added to the generator's table: each slot copies the
    // table again, then keeps the source, then passes over.
    uint32_t extra = 0;
    const Hook add_definition = [&](Slot&) {
        ASSERT_EQ(KXStatesAddDefinition(gen, 30, 1, 0, 1, 1, 0, 1, 0, 0, 0, nullptr, 0, 0, &extra), 0);
    };
    e[5].after = add_definition;
    EXPECT_EQ(run({kBase}, e), "............SSS");
    // The slot's own table changed after a rebuild.
    TearDown();
    SetUp();
    e = epochs({0, 0, 0, 0, 0, 0, 0, 0, 0});
    e[4].after = [&](Slot& s) {
        ASSERT_EQ(KXStatesAddDefinition(s.store, 31, 1, 0, 1, 1, 0, 1, 0, 0, 0, nullptr, 0, 0, &extra), 0);
    };
    EXPECT_EQ(run({kBase}, e), "......S.S");
}

TEST_F(SlotRebuild, IndexChangedBetweenSnapshots) {
    const struct {
        const char* name;
        Hook change;
    } cases[] = {
        {"an entry set", [](Slot& s) { ASSERT_EQ(KXFilterSetSatOrbitId(s.f, 0, 2, 999), 0); }},
        {"an entry set on a new satellite", [](Slot& s) { ASSERT_EQ(KXFilterSetSatClockId(s.f, 5, 9, 998), 0); }},
        {"a site entry set", [](Slot& s) { ASSERT_EQ(KXFilterSetSiteSatIonoId(s.f, 1, 0, 6, 997), 0); }},
        {"a satellite cleared", [](Slot& s) { ASSERT_EQ(KXFilterClearSatIds(s.f, 0, 2, 0, 1), 0); }},
        {"a site cleared", [](Slot& s) { ASSERT_EQ(KXFilterClearSiteIds(s.f, 1, 0), 0); }},
        {"a writable part handed out",
         [](Slot& s) {
             int32_t** rows = nullptr;
             ASSERT_EQ(KXFilterGetSatCodeBiasIds(s.f, 0, 2, &rows), 0);
             rows[0][1] = 996;
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Epoch> e = epochs({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        // The same change to the twin keeps its records as the filter's.
        e[6].after = [&](Slot& s) {
            k.change(s);
            std::swap(s.f, s.twin);
            k.change(s);
            std::swap(s.f, s.twin);
        };
        EXPECT_EQ(run({kBase}, e), "......SSS.");
        TearDown();
        SetUp();
    }
}

TEST_F(SlotRebuild, StoreChangedOutsideTheSnapshot) {
    const struct {
        const char* name;
        bool between;  // between the copy and the rebuild, else after the rebuild
        Hook change;
        const char* want;
    } cases[] = {
        // Sets the rebuild indexes, added behind the copy.
        {"station sets between", true, [this](Slot& s) { add_station_sets(s.store, kBase.sats); }, "......S.S"},
        {"a satellite's set between", true,
         [this](Slot& s) {
             add(s.store, orbit, {0, 9}, 1.0);
         },
         "......S.S"},
        {"identifiers changed between", true,
         [](Slot& s) {
             const uint16_t ids[2] = {0, 4};
             ASSERT_EQ(KXStatesSetSetIds(s.store, 2, 2, ids), 0);
         },
         "......S.S"},
        {"a set removed between", true, [](Slot& s) { ASSERT_EQ(KXStatesRemoveSetByIndex(s.store, 3, 0), 0); },
         "......S.S"},
        // After the rebuild: the next copy writes every record again, but
        // only additions leave the records the rebuild read.
        {"a set removed after", false, [](Slot& s) { ASSERT_EQ(KXStatesRemoveSetByIndex(s.store, 3, 0), 0); },
         "......S.S"},
        {"cleared after", false, [](Slot& s) { ASSERT_EQ(KXStatesClear(s.store, 0), 0); }, "......S.S"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Epoch> e = epochs({0, 0, 0, 0, 0, 0, 0, 0, 0});
        (k.between ? e[7].between : e[4].after) = k.change;
        EXPECT_EQ(run({kBase}, e), k.want);
        TearDown();
        SetUp();
    }
}

// A record changed after the rebuild to what the generator holds at the next
// copy: the copy finds every record as it writes it, but not as the rebuild
// read it.
TEST_F(SlotRebuild, RecordChangedToTheNextCopy) {
    const Layout moved{kBase.sats, kBase.sites, {{0, 3}, {0, 7}, {2, 11}, {3, 121}}};
    std::vector<Epoch> e = epochs({0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1});
    e[4].after = [](Slot& s) {
        // The last orbit set: 4 satellites, the fourth.
        const uint16_t ids[2] = {3, 121};
        ASSERT_EQ(KXStatesSetSetIds(s.store, 4, 2, ids), 0);
    };
    EXPECT_EQ(run({kBase, moved}, e), "......S...S");
}

// What the clear keeps depends on the filter's settings: entries of sets
// gone stay while the satellites' entries are kept, and go once they are not.
TEST_F(SlotRebuild, KeepSettingsChanged) {
    const Layout fewer = with_sats({{0, 3}, {2, 11}});
    std::vector<Epoch> e = epochs({0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    const Hook keep = [](Slot& s) { s.f->sat_keep_level = s.twin->sat_keep_level = 1; };
    for (int i = 0; i < 3; ++i) e[size_t(i)].after = keep;
    e[8].after = [](Slot& s) { s.f->sat_keep_level = s.twin->sat_keep_level = 0; };
    EXPECT_EQ(run({kBase, fewer}, e), "......SSSSS.");
    // The kept entries were there to lose.
    EXPECT_NE(KXFilterGetSatCodeBiasId(ring[0].f, 0, 6, 0, 0), 0);
    EXPECT_EQ(KXFilterGetSatCodeBiasId(ring[2].f, 0, 6, 0, 0), 0);
}

// A copy that does not go in one pass (a store with a covariance) leaves no
// source; one into a store that was cleared in between is compared record
// by record all the same.
TEST_F(SlotRebuild, GeneralCopyLeavesNoSource) {
    std::vector<Epoch> e = epochs({0, 0, 0, 0, 0, 0, 0, 0, 0});
    e[5].after = [](Slot& s) { KXStatesClearValuesOnly(s.store); };
    EXPECT_EQ(run({kBase}, e), "......SS.");
}

}  // namespace
