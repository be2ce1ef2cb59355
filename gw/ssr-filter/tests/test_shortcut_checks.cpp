// The checks of the epoch's shortcuts: epochs of a generator (merge, refresh,
// snapshot into a ring of three slots, each slot's index rebuilt) take every
// shortcut and report nothing; a rule a writer breaks between two epochs is
// reported by the next epoch's check with the shortcut, the set or record and
// the field; a write the shortcuts cover reports nothing. The switch turns
// every shortcut off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_gen_collect_fixture.h"

namespace {

constexpr uint32_t kSites = 8;

std::vector<std::string>& reports() {
    static std::vector<std::string> r;
    return r;
}
void record(const char* report) { reports().push_back(report); }

class ShortcutChecks : public Collect {
public:
    void SetUp() override {
        Collect::SetUp();
        KXShortcutsSetVerifying(1);
        previous_ = KXShortcutsSetFailureHandler(&record);
        reports().clear();
        g30 = group(30, 0, 1, {{20, 1, 0, 0}});
        g5 = group(5, 0, 2, {{11, 4, 0, 0}, {11, 3, 0, 0}});
        ASSERT_EQ(KXFilterSetupModels(f), 0);
        ASSERT_EQ(KXTrackFixNewSetX(&tf, kSites, 1), 0);
        tf->flags = 1;
        for (const auto& [sys, sat] : {std::pair{0, 3}, std::pair{0, 9}, std::pair{2, 1}})
            for (uint32_t k = 0; k < kSites; ++k) {
                GnssrSSRGenSiteIono si{key(g30, 90), 1.0 + 0.01 * k + sys + 0.001 * sat};
                ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g30, 90), sys, sat, k, kSites, &si), 0);
            }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (use[i]) use[i]->states = nullptr;  // the slot's store
            KXFilterFreeFilter(&use[i]);
            KXStatesFree(&ring[i]);
        }
        KXTrackFixFreeSet(&tf);
        KXShortcutsSetFailureHandler(previous_);
        KXShortcutsSetVerifying(verifying_);
        KXShortcutsSet(1);
        Collect::TearDown();
    }
    // One epoch as the service makes it (the 5-s group's slot first at a
    // whole 5 s; after_refresh, when given, between the refresh and the
    // snapshot): the merge, the generator's refresh,
    // the snapshot into the ring's slot and the index of its filter.
    void epoch(uint32_t t, const std::function<void()>& after_refresh = {}) {
        if (t % 5 == 0) {  // the 5-s group's slot, the same values every time
            for (int s = 1; s <= 4; ++s) add_clock(g5, t, 0, s, 0.1 * s);
            add_orbit(g5, t, 0, 1, 1.5);
        }
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, nullptr), 0);
        ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, &tf, nullptr, t), 0);
        if (after_refresh) after_refresh();
        const int i = int(t % 3);
        ASSERT_EQ(KXStatesCopy(&ring[i], f->states, 0, nullptr, 0, nullptr, 0, 1), 0);
        taken.tail += ring[i]->layout_changes.copied.tail_kept;
        if (!use[i]) {
            ASSERT_EQ(KXFilterNewFilterX(&use[i], "use", ring[i], 1), 0);
        }
        const uint64_t skipped = use[i]->ids_rebuilds_skipped;
        ASSERT_EQ(KXFilterFilterIDsFromStates(use[i], 1), 0);
        taken.index += use[i]->ids_rebuilds_skipped - skipped;
    }
    // A set of the generator's site-satellite ionosphere block, and the one
    // of the slot the next epoch copies into.
    uint32_t block_set() const { return f->site_sat_block.head + 2; }

    using Collect::c;
    using Collect::f;
    using Collect::m;
    using Collect::slot;
    uint32_t g30 = 0, g5 = 0;
    KXTrackFixSet* tf = nullptr;
    KXStates* ring[3] = {};
    KXFilter* use[3] = {};  // the slots' filters, on their stores
    struct {
        uint64_t tail = 0, index = 0;
    } taken;

private:
    int verifying_ = KXShortcutsVerifying();
    KXShortcutsFailureHandler previous_ = nullptr;
};

struct Case {
    const char* name;
    // What a writer does after the epoch at t, before the next (with
    // after_refresh: in the next, between its refresh and its snapshot).
    void (*write)(ShortcutChecks& x, uint32_t t);
    const char* report;  // part of the report of the next epoch; empty: none
                         // Whether the epoch at t, made with the shortcuts off, undid the write
    // (null: a rule the switch does not touch).
    bool (*undone)(ShortcutChecks& x, uint32_t t);
    bool after_refresh = false;
};

const GnssrSSRGenSiteIono* site_item(GnssrSSRGenEpoch* e) {
    return static_cast<const GnssrSSRGenSiteIono*>(e->site_sv_iono[0][2]->items[1]);
}

// clang-format off
const Case kCases[] = {
    {"an item of a slot changed without its change call",
     [](ShortcutChecks& x, uint32_t) {
         const_cast<GnssrSSRGenSiteIono*>(site_item(x.slot(x.g30, 90)))->value += 0.5;
     },
     "merge: site-satellite ionosphere G03 site 1 value",
     [](ShortcutChecks& x, uint32_t) { return site_item(x.m->epoch)->value == site_item(x.slot(x.g30, 90))->value; }},
    {"a value written straight into the generator's X",
     [](ShortcutChecks& x, uint32_t) {
         x.f->states->X[KXStatesGetSet(x.f->states, x.block_set())->first - 1] = 99.0;
     },
     "generator refresh: store: X[",
     [](ShortcutChecks& x, uint32_t) {
         return x.f->states->X[KXStatesGetSet(x.f->states, x.block_set())->first - 1] != 99.0;
     }},
    {"the extras of a slot's set written around the store",
     [](ShortcutChecks& x, uint32_t t) {
         static int user;
         x.ring[(t + 1) % 3]->extras[x.block_set() - 1].user = &user;
     },
     "extras user pointer set != null",
     [](ShortcutChecks& x, uint32_t t) { return x.ring[t % 3]->extras[x.block_set() - 1].user == nullptr; }},
    {"an entry of a slot's index written around its setters",
     [](ShortcutChecks& x, uint32_t t) { x.use[(t + 1) % 3]->ids->sites[0]->sat[0][2] = 0; },
     "filter-ID index: site 0: satellite G03 0 != ",
     [](ShortcutChecks& x, uint32_t t) { return x.use[t % 3]->ids->sites[0]->sat[0][2] != 0; }},
    {"the generator's lock not held",
     [](ShortcutChecks& x, uint32_t) {
         GnssrSSRGenSetOwnerLock(x.c, [](const void*) { return 0; }, nullptr);
     },
     "generator lock: the merge called without the generator's control lock", nullptr},
        // Covered: the refresh and the snapshot write the own epoch again.
    {"own epochs written through the records of the generator's and a slot's set",
     [](ShortcutChecks& x, uint32_t t) {
         KXStatesGetSet(x.f->states, x.block_set())->seconds = 7.0;
         KXStatesGetSet(x.ring[(t + 1) % 3], x.block_set())->seconds = 7.0;
     },
     "",
     [](ShortcutChecks& x, uint32_t t) {
         return KXStatesGetSet(x.ring[t % 3], x.block_set())->seconds == 90.0;
     }},
    // Not covered: between the refresh that marked the run and its snapshot.
    {"an own epoch written through the record of the generator's run after its refresh",
     [](ShortcutChecks& x, uint32_t) { KXStatesGetSet(x.f->states, x.block_set())->seconds = 7.0; },
     ": seconds 90 != 7",
     [](ShortcutChecks& x, uint32_t t) {
         return KXStatesGetSet(x.ring[t % 3], x.block_set())->seconds == 7.0;
     },
     true},
};
// clang-format on

// Every shortcut is taken and checked without a report; after the writer's
// step the next epoch reports what it broke. With the shortcuts switched off
// before that epoch, it reports nothing and undoes the write: every epoch is
// built from its sources.
TEST_F(ShortcutChecks, EachBrokenRuleIsReported) {
    for (const Case& k : kCases)
        for (const bool on : {true, false}) {
            SCOPED_TRACE(::testing::Message() << k.name << (on ? "" : ", the shortcuts off"));
            if (!on && !k.undone) continue;
            TearDown();
            SetUp();
            uint32_t t = 90;
            for (; t < 100; ++t) epoch(t);
            ASSERT_EQ(reports(), std::vector<std::string>{}) << "steady epochs";
            EXPECT_GT(f->site_sat_block.kept, 0u);
            EXPECT_GT(taken.tail, 0u);
            EXPECT_GT(taken.index, 0u);
            KXShortcutsSet(on ? 1 : 0);
            if (k.after_refresh) {
                epoch(t, [&] { k.write(*this, t - 1); });
            } else {
                k.write(*this, t - 1);
                epoch(t);
            }
            if (!on || !*k.report) {
                EXPECT_EQ(reports(), std::vector<std::string>{});
                if (k.undone) {
                    EXPECT_TRUE(k.undone(*this, t));
                }
                continue;
            }
            ASSERT_FALSE(reports().empty());
            bool named = false;
            for (const std::string& r : reports()) named = named || r.find(k.report) != std::string::npos;
            EXPECT_TRUE(named) << ::testing::PrintToString(reports());
        }
}

// Switched off, no epoch takes a shortcut, each of them by itself too (off
// after a merge and refresh that kept what they could, the snapshot and the
// index rebuild keep nothing); switched on again, they are taken.
TEST_F(ShortcutChecks, SwitchedOffNoneIsTaken) {
    for (uint32_t t = 90; t < 100; ++t) epoch(t);
    KXShortcutsSet(0);
    const uint64_t kept = f->site_sat_block.kept;
    taken = {};
    for (uint32_t t = 100; t < 105; ++t) epoch(t);
    EXPECT_EQ(f->site_sat_block.kept, kept);
    KXShortcutsSet(1);
    for (uint32_t t = 105; t < 110; ++t) epoch(t);
    taken = {};
    for (uint32_t t = 110; t < 116; ++t) {
        KXShortcutsSet(1);
        epoch(t, [] { KXShortcutsSet(0); });
    }
    EXPECT_GT(f->site_sat_block.kept, kept + 5);
    EXPECT_EQ(taken.tail, 0u);
    EXPECT_EQ(taken.index, 0u);
    KXShortcutsSet(1);
    for (uint32_t t = 116; t < 120; ++t) epoch(t);
    EXPECT_GT(taken.tail, 0u);
    EXPECT_GT(taken.index, 0u);
    EXPECT_EQ(reports(), std::vector<std::string>{});
}

}  // namespace
