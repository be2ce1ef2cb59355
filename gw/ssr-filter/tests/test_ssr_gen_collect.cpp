// Collection of an SSR generation store: the merge of the groups for one
// time, the options, states from the merged epoch with their epochs, block
// B, issue-of-data table and index, and a steady flow without allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "kx_filter_ids_internal.h"
#include "kx_gnss_tables.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "ssr_gen_collect_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// Allocation hooks of the address sanitizer's runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#define MIRVO_HAVE_MALLOC_HOOKS 1
#endif

namespace {

TEST_F(Collect, GroupsContributeTheirSlotOfTheTime) {
    const uint32_t g30 = group(30, 0, 1, {{11, 4, 0, 0}});
    const uint32_t g5 = group(5, 0, 2, {{11, 3, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    add_clock(g30, 1200, 0, 1, -3.0);
    add_clock(g30, 1230, 0, 1, -1.0);
    add_orbit(g5, 1230, 0, 1, 0.7);
    add_orbit(g5, 1235, 0, 1, 0.5);
    // clang-format off
    struct Case { double seconds; double clock; double radial; double clock_epoch; double orbit_epoch; };
    const Case cases[] = {
        {1234.995, -1.0, 0.5, 1230, 1235},  // counts as 1235
        {1234.98,  -1.0, 0.7, 1230, 1230},  // counts as 1234
        {1229.995, -1.0, 0.7, 1230, 1230},
    };
    // clang-format on
    for (const Case& k : cases) {
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, k.seconds, &m, nullptr), 0);
        EXPECT_EQ(m->seconds, int32_t(k.seconds));
        ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, k.seconds), 0);
        const KXStateSet* cs = KXStatesGetSet(f->states, clock_set(0, 0));
        const KXStateSet* os = KXStatesGetSet(f->states, uint32_t(KXFilterGetSatOrbitId(f, 0, 0)));
        ASSERT_NE(cs, nullptr);
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(f->states->X[cs->first - 1], k.clock) << k.seconds;
        EXPECT_EQ(f->states->X[os->first - 1], k.radial) << k.seconds;
        EXPECT_EQ(cs->seconds, k.clock_epoch) << k.seconds;
        EXPECT_EQ(os->seconds, k.orbit_epoch) << k.seconds;
        EXPECT_EQ(os->states, 3u);
        // Block B of the orbit: the issue of data at bytes 16..19.
        ASSERT_EQ(os->block_b_length, 24u);
    }
}

TEST_F(Collect, RoundingAtThirtySeconds) {
    const uint32_t g = group(30, 0, 1, {{11, 4, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    add_clock(g, 30, 0, 1, 30.0);
    add_clock(g, 60, 0, 1, 60.0);
    for (auto [t, want] : {std::pair{59.995, 60.0}, std::pair{59.98, 30.0}}) {
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, nullptr), 0);
        ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, t), 0);
        const KXStateSet* cs = KXStatesGetSet(f->states, clock_set(0, 0));
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(f->states->X[cs->first - 1], want) << t;
    }
}

TEST_F(Collect, ExcludeIncludeAndDueGroups) {
    const uint32_t g0 = group(30, 0, 1, {{11, 4, 0, 0}});
    const uint32_t g1 = group(5, 0, 2, {{11, 4, 0, 0}});
    add_clock(g0, 1230, 0, 1, 1.0);
    add_clock(g1, 1230, 0, 2, 2.0);
    const int zero[1] = {0};
    // clang-format off
    struct Case { int nex; int ninc; uint8_t due; double t; uint64_t gps; };
    const Case cases[] = {
        {1, 1, 0, 1230, 0x2},  // an exclusion list ignores the inclusion list
        {0, 1, 0, 1230, 0x1},
        {0, 0, 0, 1230, 0x3},
        {0, 0, 1, 1230, 0x3},  // both due
        {0, 0, 1, 1232, 0x3},  // none due: every group
    };
    // clang-format on
    GnssrSSRGenCollectOptions o{};
    for (const Case& k : cases) {
        o.due_groups_only = k.due;
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, k.nex, zero, k.ninc, zero, kWeek, k.t, &m, &o), 0);
        EXPECT_EQ(m->epoch->clock_mask[0], k.gps) << k.nex << k.ninc << int(k.due) << " " << k.t;
    }
    // At 1235 only the 5 s group is due, and it holds no epoch there.
    o.due_groups_only = 1;
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 1235, &m, &o), 0);
    EXPECT_EQ(m->epoch->clock_mask[0], 0u);
    for (int i = 0; i < 31; ++i) group(uint16_t(10 + i), 0, uint8_t(3 + i), {});
    ASSERT_EQ(GnssrSSRGenGroupCount(c), 33u);
    EXPECT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 1230, &m, &o), SSRGEN_TOO_MANY_GROUPS);
}

TEST_F(Collect, IssueOfDataTableAndClockMasks) {
    const uint32_t g = group(5, 0, 1, {{11, 4, 0, 0}, {11, 3, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    add_clock(g, 100, 0, 3, 0.0, 0x1A5);
    add_clock(g, 100, 2, 4, 0.0, 0x1A5);
    add_clock(g, 100, 0, 7, 0.0, 0x1A5);
    add_orbit(g, 100, 0, 7, 0.0, 0x33);
    GnssrSSRGenIods** iods = nullptr;
    ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&iods), sizeof(GnssrSSRGenIods), nullptr), 0);
    uint64_t clocks[7] = {9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, iods, nullptr, clocks, 100), 0);
    // clang-format off
    struct Case { int g, slot; uint16_t orbit, clock; };
    const Case cases[] = {{0, 2, 0xA5, 0x1A5}, {2, 3, 0x1A5, 0x1A5}, {0, 6, 0x33, 0x1A5}};
    // clang-format on
    for (const Case& k : cases) {
        EXPECT_EQ(iods[k.g][k.slot].orbit, k.orbit) << k.g;
        EXPECT_EQ(iods[k.g][k.slot].clock, k.clock) << k.g;
    }
    EXPECT_EQ(clocks[0], 0x44u);
    EXPECT_EQ(clocks[2], 0x8u);
    EXPECT_EQ(clocks[1], 0u);
    // Orbit block B carries the issue of data.
    const auto* blk = static_cast<const uint8_t*>(KXStatesGetSetBlob(f->states, KXFilterGetSatOrbitId(f, 0, 6)));
    ASSERT_NE(blk, nullptr);
    int32_t iod = 0;
    std::memcpy(&iod, blk + 16, 4);
    EXPECT_EQ(iod, 0x33);
    GnssTabFree(reinterpret_cast<void**>(&iods));
}

TEST_F(Collect, FillSignalsCopiesTheLowestCommonSignal) {
    const uint32_t g = group(5, 0, 1, {{11, 5, 0, 0}, {11, 6, 0, 0}, {11, 9, 0, 0}});
    GnssrSSRGenEpoch* e = slot(g, 100);
    const GnssrSSRGenKey k = key(g, 100);
    for (auto [fr, sg, v] : {std::tuple{0, 0, 1.5}, std::tuple{1, 1, 2.5}}) {
        GnssrSSRGenCodeBias cb{k, v};
        GnssrSSRGenPhaseBias pb{k, {}, v + 10};
        GnssrSSRGenRa ra{k, 4, 1, 1, 1, 0, v + 20, 0.0};
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, e, 0, 5, fr, sg, &cb), 0);
        ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, e, 0, 5, fr, sg, &pb), 0);
        ASSERT_EQ(GnssrSSRGenAddRa(c, e, 0, 5, fr, sg, &ra), 0);
    }
    GnssrSSRGenCollectOptions o{};
    o.fill_signals = 1;
    o.allowed_signals[0] = 1u | (1u << 13) | (1u << 25);
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, &o), 0);
    const GnssrSSRGenEpoch& me = *m->epoch;
    const uint32_t want = 1u | (1u << 13) | (1u << 25);
    EXPECT_EQ(me.code_biases[0][4]->mask, want);
    EXPECT_EQ(me.phase_biases[0][4]->mask, want);
    EXPECT_EQ(me.ras[0][4]->mask, want);
    EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(me.code_biases[0][4], 2, 0))->bias, 1.5);
    EXPECT_EQ(static_cast<const GnssrSSRGenPhaseBias*>(GnssrSSRGenSatBiasValue(me.phase_biases[0][4], 2, 0))->bias,
              11.5);
    EXPECT_EQ(static_cast<const GnssrSSRGenRa*>(GnssrSSRGenSatBiasValue(me.ras[0][4], 2, 0))->value, 21.5);
    // The fixed-ambiguity filters keep the satellite, whose value is fixed.
    o.fill_signals = 0;
    o.net_fixed = 1;
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, &o), 0);
    EXPECT_EQ(m->epoch->phase_bias_mask[0], 0x10u);
    static_cast<GnssrSSRGenRa*>(e->ras[0][4]->values[0][0])->net_fixed = 0;
    static_cast<GnssrSSRGenRa*>(e->ras[0][4]->values[1][1])->net_fixed = 0;
    GnssrSSRGenBiasesChanged(e);  // written past the adders
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, &o), 0);
    EXPECT_EQ(m->epoch->phase_bias_mask[0], 0u);
}

TEST_F(Collect, SetsOfEveryKindAndTheirIndex) {
    const uint32_t g =
        group(5, 0, 1,
              {{2, 1, 0, 0}, {2, 2, 0, 0}, {3, 2, 0, 0}, {11, 5, 0, 0}, {11, 9, 0, 0}, {15, 2, 0, 0}, {20, 1, 0, 0}});
    const int32_t tropo_ints[1] = {5};
    ASSERT_EQ(KXFilterSetRegionalTropoModelParameters(&f->model_params, 4, 0, 1, tropo_ints, 0, nullptr, nullptr), 0);
    const int32_t site_ints[1] = {1};
    ASSERT_EQ(KXFilterSetSiteTropoModelParameters(&f->model_params, 1, 0, 1, site_ints, 0, nullptr, nullptr), 0);
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    GnssrSSRGenEpoch* e = slot(g, 100);
    const GnssrSSRGenKey k = key(g, 100);
    // Only a global troposphere: no set at all.
    const double two[2] = {0.25, 0.5};
    GnssrSSRGenValueList l{k, 2, const_cast<double*>(two), 0};
    ASSERT_EQ(GnssrSSRGenSetGlobalTropo(c, e, &l), 0);
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, 100), 0);
    EXPECT_EQ(f->states->pool->used_head, 0u);
    EXPECT_EQ(KXFilterGetGlobalTropoId(f), 0);

    // A regional troposphere of five states from two values: the rest 0.
    ASSERT_EQ(GnssrSSRGenSetRegionalTropo(c, e, &l), 0);
    GnssrSSRGenRa ra{k, 77, 1, 0, 3, 0, 0.5, 0.0};
    ASSERT_EQ(GnssrSSRGenAddRa(c, e, 5, 7, 2, 3, &ra), 0);
    GnssrSSRGenSiteIono si{k, 0.125};
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, e, 0, 9, 1, 3, &si), 0);
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, e, 0, 9, 0, 3, &si), 0);
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, e, 2, 1, 0, 3, &si), 0);
    ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, e, 2, 3, &l), 0);
    KXTrackFixSet* tf = nullptr;
    ASSERT_EQ(KXTrackFixNewSetX(&tf, 3, 1), 0);
    tf->flags = 1;
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, &tf, nullptr, 100), 0);
    const KXStateSet* rt = KXStatesGetSet(f->states, uint32_t(KXFilterGetRegionalTropoId(f)));
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->states, 5u);
    const std::vector<double> x(f->states->X + rt->first - 1, f->states->X + rt->first + 4);
    EXPECT_EQ(x, (std::vector<double>{0.25, 0.5, 0, 0, 0}));
    const KXStateSet* ras = KXStatesGetSet(f->states, uint32_t(KXFilterGetSatRaId(f, 5, 6, 2, 3)));
    ASSERT_NE(ras, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(ras->ids, ras->ids + 5), (std::vector<uint16_t>{1, 5, 7, 2, 3}));
    const auto* b = static_cast<const uint8_t*>(KXStatesGetSetBlob(f->states, KXFilterGetSatRaId(f, 5, 6, 2, 3)));
    int32_t words[6];
    std::memcpy(words, b, sizeof words);
    EXPECT_EQ(words[0], 77);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[5], 3);
    // Sets lie in the store's order: site troposphere, then the
    // site-satellite ionosphere by site, then satellite.
    std::vector<std::vector<uint16_t>> order;
    for (uint32_t j = f->states->pool->used_head; j; j = f->states->sets[j - 1].next) {
        const KXStateSet& s = f->states->sets[j - 1];
        if (f->states->defs[s.definition].category >= 15) order.emplace_back(s.ids, s.ids + s.id_count);
    }
    const std::vector<std::vector<uint16_t>> want = {{1, 3}, {1, 1, 0, 9}, {1, 1, 2, 1}, {1, 2, 0, 9}};
    EXPECT_EQ(order, want);
    // Track-fix marks of the site-satellite ionosphere.
    uint32_t tracked = 0;
    uint32_t fixed = 0;
    int nt = 0;
    int nf = 0;
    int nm = 0;
    ASSERT_EQ(KXTrackFixGetSatStatus(tf, 1, 0, 9, &tracked, &fixed, &nt, &nf, &nm), 0);
    EXPECT_EQ(tracked, 1u | (1u << 12));
    EXPECT_EQ(tf->flags & 6, 2);
    KXTrackFixFreeSet(&tf);
}

// Code and phase biases of groups whose epochs differ from the store's: each
// set as its single addition would give it, with the item's value and epoch
// and its filter ID.
TEST_F(Collect, BiasSetsWithTheirItemEpochs) {
    const uint32_t g5 = group(5, 0, 1, {{11, 5, 0, 0}, {11, 6, 0, 0}});
    const uint32_t g30 = group(30, 0, 2, {{11, 5, 0, 0}, {11, 6, 0, 0}});  // items of 90 s
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    struct Bias {
        uint32_t group;
        int sys, sat, fr, sg;
        double value;
    };
    const std::vector<Bias> biases = {
        {g5, 0, 5, 0, 0, 1.5},   {g5, 0, 5, 1, 1, -2.5}, {g30, 2, 3, 0, 0, 0.75},
        {g30, 5, 7, 1, 0, 3.25}, {g5, 2, 9, 0, 0, -0.5},
    };
    for (const Bias& b : biases) {
        GnssrSSRGenCodeBias cb{key(b.group, 100), b.value};
        GnssrSSRGenPhaseBias pb{key(b.group, 100), {}, b.value + 10};
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, slot(b.group, 100), b.sys, b.sat, b.fr, b.sg, &cb), 0);
        ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, slot(b.group, 100), b.sys, b.sat, b.fr, b.sg, &pb), 0);
    }
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, 100), 0);
    const KXStates* s = f->states;
    uint32_t sets = 0;
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) ++sets;
    EXPECT_EQ(sets, 2 * biases.size());
    for (const Bias& b : biases) {
        SCOPED_TRACE(::testing::Message() << b.sys << " " << b.sat << " " << b.fr << " " << b.sg);
        const GnssrSSRGenKey k = key(b.group, 100);
        uint32_t week = 0;
        double seconds = 0;
        ASSERT_EQ(GnssrSSRGenItemEpoch(c, &k, kWeek, 100, &week, &seconds), 0);
        EXPECT_EQ(seconds, b.group == g5 ? 100.0 : 90.0);
        const int slot_ = b.sat - GNSS_FIRST_PRN[b.sys];
        const int32_t ids[2] = {KXFilterGetSatCodeBiasId(f, b.sys, slot_, b.fr, b.sg),
                                KXFilterGetSatPhaseBiasId(f, b.sys, slot_, b.fr, b.sg)};
        for (int kind = 0; kind < 2; ++kind) {
            const KXStateSet* set = KXStatesGetSet(f->states, uint32_t(ids[kind]));
            ASSERT_NE(set, nullptr) << kind;
            EXPECT_EQ(std::vector<uint16_t>(set->ids, set->ids + set->id_count),
                      (std::vector<uint16_t>{uint16_t(b.sys), uint16_t(b.sat), uint16_t(b.fr), uint16_t(b.sg)}));
            ASSERT_GE(set->states, 1u);
            EXPECT_EQ(s->X[set->first - 1], b.value + 10 * kind);
            for (uint32_t i = 1; i < set->states; ++i) EXPECT_EQ(s->X[set->first - 1 + i], 0.0);
            EXPECT_EQ(set->created_week, kWeek);
            EXPECT_EQ(set->created_seconds, 100.0);
            EXPECT_EQ(set->week, week);
            EXPECT_EQ(set->seconds, seconds);
        }
    }
}

// Site-satellite ionosphere of one group, and of two whose epochs differ
// under one epoch number:
// each set with the item's value and epoch (written with the run or set by
// set), its filter ID, and the track-fix marks of every site.
TEST_F(Collect, SiteIonosphereSetsWithTheirItemEpochs) {
    // Items of 90 s, and of 100 s under the same epoch number.
    const uint32_t g30 = group(30, 0, 1, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    const uint32_t g30b = group(30, 10, 2, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    struct Item {
        int sys, sat;
        uint32_t site;
        bool other_group;
    };
    const std::vector<Item> items = {{0, 9, 0, false}, {0, 9, 2, true},  {2, 1, 0, false},
                                     {5, 7, 1, true},  {0, 3, 2, false}, {2, 1, 2, false}};
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "two groups" : "one group");
        GnssrSSRGenFreeMergedEpoch(&m);
        for (const uint32_t g : {g30, g30b}) GnssrSSRGenClearEpoch(slot(g, 100));
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            const uint32_t g = mixed && it.other_group ? g30b : g30;
            GnssrSSRGenSiteIono si{key(g, 100), 0.5 + double(i)};
            ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g, 100), it.sys, it.sat, it.site, 3, &si), 0);
        }
        KXTrackFixSet* tf = nullptr;
        ASSERT_EQ(KXTrackFixNewSetX(&tf, 3, 1), 0);
        tf->flags = 1;
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
        ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, &tf, nullptr, 100), 0);
        const KXStates* s = f->states;
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            SCOPED_TRACE(::testing::Message() << "item " << i);
            const GnssrSSRGenKey k = key(mixed && it.other_group ? g30b : g30, 100);
            uint32_t week = 0;
            double seconds = 0;
            ASSERT_EQ(GnssrSSRGenItemEpoch(c, &k, kWeek, 100, &week, &seconds), 0);
            const int slot_ = it.sat - GNSS_FIRST_PRN[it.sys];
            const KXFilterSiteIds* r = f->ids->sites[it.site];
            ASSERT_TRUE(r && r->sat);
            EXPECT_TRUE(r->masks[it.sys] >> slot_ & 1);
            const KXStateSet* set = KXStatesGetSet(f->states, uint32_t(r->sat[it.sys][slot_]));
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(std::vector<uint16_t>(set->ids, set->ids + set->id_count),
                      (std::vector<uint16_t>{1, uint16_t(it.site + 1), uint16_t(it.sys), uint16_t(it.sat)}));
            EXPECT_EQ(s->X[set->first - 1], 0.5 + double(i));
            EXPECT_EQ(set->created_week, kWeek);
            EXPECT_EQ(set->created_seconds, 100.0);
            EXPECT_EQ(set->week, week);
            EXPECT_EQ(set->seconds, seconds);
            EXPECT_EQ(KXTrackFixGetSatFixedCount(tf, it.site, it.sys, slot_), 2);
        }
        uint8_t sats = 0;
        ASSERT_EQ(KXTrackFixGetSiteStatus(tf, 2, 0, &sats, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(sats, 2);
        EXPECT_EQ(tf->network->entries[0][8]->sites_fixed, 2);
        EXPECT_EQ(tf->flags & 6, 2);
        KXTrackFixFreeSet(&tf);
    }
}

// The site-satellite ionosphere sets of many sites go into the store as
// one block in store order (sites outer, satellites inner), whatever the
// order the tables are read in: sites across bitmap words, gaps, a table of
// fewer sites and a marked site whose item is gone.
TEST_F(Collect, SiteIonosphereSetsInStoreOrder) {
    const uint32_t g30 = group(30, 0, 1, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    struct Sat {
        int sys, sat;
        uint32_t count;  // sites of its table
        uint32_t every;  // an item at every site k with k % every == 0 ...
        uint32_t but;    // ... unless k % every == but
    };
    // In store order: systems, then satellite numbers.
    const std::vector<Sat> sats = {{0, 3, 70, 3, 1}, {0, 9, 70, 1, 99}, {2, 1, 66, 1, 99}, {5, 7, 70, 5, 0}};
    auto has = [](const Sat& q, uint32_t k) { return k < q.count && (q.every == 1 || k % q.every != q.but); };
    auto value = [](const Sat& q, uint32_t k) { return double(q.sys * 1000 + q.sat) + 0.001 * k; };
    GnssrSSRGenClearEpoch(slot(g30, 100));
    for (const Sat& q : sats)
        for (uint32_t k = 0; k < q.count; ++k)
            if (has(q, k)) {
                GnssrSSRGenSiteIono si{key(g30, 100), value(q, k)};
                ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g30, 100), q.sys, q.sat, k, q.count, &si), 0);
            }
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 100, &m, nullptr), 0);
    // Site 65 of satellite 9 stays marked without its item.
    GnssrSSRGenSiteTable* t9 = m->epoch->site_sv_iono[0][8];
    void* gone = t9->items[65];
    t9->items[65] = nullptr;
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, 100), 0);
    t9->items[65] = gone;
    const KXStates* s = f->states;
    // The block's sets follow each other in the list and in the pool.
    uint32_t j = s->pool->used_head;
    while (j && s->sets[j - 1].id_count != 4) j = s->sets[j - 1].next;
    ASSERT_NE(j, 0u);
    uint32_t expected = j;
    size_t checked = 0;
    for (uint32_t k = 0; k < 70; ++k)
        for (const Sat& q : sats) {
            if (!has(q, k) || (q.sat == 9 && k == 65)) continue;
            SCOPED_TRACE(::testing::Message() << "site " << k << " satellite " << q.sys << "/" << q.sat);
            ASSERT_EQ(j, expected);
            const KXStateSet& set = s->sets[j - 1];
            EXPECT_EQ(std::vector<uint16_t>(set.ids, set.ids + set.id_count),
                      (std::vector<uint16_t>{1, uint16_t(k + 1), uint16_t(q.sys), uint16_t(q.sat)}));
            EXPECT_EQ(s->X[set.first - 1], value(q, k));
            EXPECT_EQ(f->ids->sites[k]->sat[q.sys][q.sat - GNSS_FIRST_PRN[q.sys]], int32_t(j));
            j = set.next;
            ++expected;
            ++checked;
        }
    EXPECT_EQ(j, 0u);  // nothing behind the block
    EXPECT_GT(checked, 180u);
    EXPECT_FALSE(f->ids->sites[65]->masks[0] >> 8 & 1);
}

TEST_F(Collect, ItemEpochsNearTheWeekEnd) {
    const uint32_t g30 = group(30, 0, 1, {});
    const uint32_t g10 = group(30, 10, 2, {});
    // clang-format off
    struct Case { uint32_t group; uint32_t epoch; uint32_t t; uint32_t week; double seconds; };
    const Case cases[] = {
        {g30, 41, 1235, kWeek, 1230},
        {g30, 20159, 5, kWeek - 1, 604770},      // last epoch of the previous week
        {g10, 20159, 5, kWeek - 1, 604780},      // offset: t before it counts from the previous week
        {g10, 0, 15, kWeek, 10},
        {g30, 0, 604790, kWeek + 1, 0},          // first epoch of the next week
    };
    // clang-format on
    for (const Case& k : cases) {
        const GnssrSSRGenKey key{k.epoch, uint8_t(k.group), {}};
        uint32_t w = 0;
        double s = 0;
        ASSERT_EQ(GnssrSSRGenItemEpoch(c, &key, kWeek, k.t, &w, &s), 0);
        EXPECT_EQ(w, k.week) << k.epoch << " " << k.t;
        EXPECT_EQ(s, k.seconds) << k.epoch << " " << k.t;
    }
    const GnssrSSRGenKey bad{0, 9, {}};
    uint32_t w = 0;
    double s = 0;
    EXPECT_EQ(GnssrSSRGenItemEpoch(c, &bad, kWeek, 5, &w, &s), SSRGEN_BAD_GROUP);
}

#if defined(MIRVO_HAVE_MALLOC_HOOKS)
std::atomic<uint64_t> g_allocations{0};
void count_malloc(const volatile void*, size_t) { ++g_allocations; }
void ignore_free(const volatile void*) {}
#endif

TEST_F(Collect, SteadyFlowAllocatesNothing) {
#if !defined(MIRVO_HAVE_MALLOC_HOOKS)
    GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
    const uint32_t g = group(5, 0, 1, {{11, 3, 0, 0}, {11, 4, 0, 0}, {11, 5, 0, 0}, {11, 6, 0, 0}, {11, 9, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    // The service's path: the checks of a verifying build build on the side.
    struct Restore {
        int verifying = KXShortcutsVerifying();
        ~Restore() { KXShortcutsSetVerifying(verifying); }
    } restore;
    KXShortcutsSetVerifying(0);
    KXStates* use = nullptr;
    KXFilter* use_filter = nullptr;  // wraps the snapshot, as the observation side does
    ASSERT_EQ(KXFilterNewFilterX(&use_filter, "use", nullptr, 1), 0);
    KXStatesFree(&use_filter->states);
    uint32_t** masks[2] = {};
    for (auto& t : masks) ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&t), sizeof(uint32_t), nullptr), 0);
    auto epoch = [&](uint32_t t) {
        GnssrSSRGenEpoch* e = nullptr;
        GnssrSSRGenNewEpoch(c, &e, g, kWeek, t);
        GnssrSSRGenClearEpoch(e);
        const GnssrSSRGenKey k = key(g, t);
        for (int sys : {0, 2, 5})
            for (int sat = 1; sat <= 30; ++sat) {
                GnssrSSRGenOrbit o{k, 1, {1, 2, 3, 0, 0, 0}};
                GnssrSSRGenClock ck{k, 1, {0.5, 0, 0}};
                GnssrSSRGenAddOrbit(c, e, sys, sat, &o);
                GnssrSSRGenAddClock(c, e, sys, sat, &ck);
                for (int fr = 0; fr < 2; ++fr) {
                    GnssrSSRGenCodeBias cb{k, 0.1};
                    GnssrSSRGenPhaseBias pb{k, {}, 0.2};
                    GnssrSSRGenRa ra{k, 1, 1, 1, 1, 0, 0.5, 0};
                    GnssrSSRGenAddCodeBias(c, e, sys, sat, fr, 0, &cb);
                    GnssrSSRGenAddPhaseBias(c, e, sys, sat, fr, 0, &pb);
                    GnssrSSRGenAddRa(c, e, sys, sat, fr, 0, &ra);
                }
            }
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, nullptr), 0);
        ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, t), 0);
        ASSERT_EQ(KXStatesCopy(&use, f->states, 0, nullptr, 0, nullptr, 0, 0), 0);
        use_filter->states = use;
        ASSERT_EQ(KXFilterFilterIDsFromStates(use_filter, 1), 0);
        uint32_t** code = masks[0];
        uint32_t** phase = masks[1];
        uint64_t clocks[7] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
        ASSERT_EQ(GnssrSSRGenGetBiasSignalMasks(c, m, code, phase, clocks), 0);
    };
    for (uint32_t t = 100; t < 130; t += 5) epoch(t);  // warm-up: every slot of the ring
    ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free), 1);
    void* volatile probe = std::malloc(16);  // the hook sees allocations
    std::free(probe);
    ASSERT_GE(g_allocations.load(), 1u);
    g_allocations = 0;
    for (uint32_t t = 130; t < 160; t += 5) epoch(t);
    const uint64_t n = g_allocations.load();
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(n, 0u);
    use_filter->states = use;
    KXFilterFreeFilter(&use_filter);
    GnssTabFree(reinterpret_cast<void**>(&masks[0]));
    GnssTabFree(reinterpret_cast<void**>(&masks[1]));
#endif
}

}  // namespace

namespace {

TEST_F(Collect, SatelliteIonosphereSetsWithTheirModel) {
    const uint32_t g = group(30, 0, 1, {{11, 1, 0, 0}});
    GnssrSSRGenSetGroupIonoAge(c->groups[g], 15);
    const int32_t ints[1] = {10};
    ASSERT_EQ(KXFilterSetSatGlobalIonoModelParameters(&f->model_params, 1, 0, 1, ints, 0, nullptr, nullptr), 0);
    KXMDL_Model* model = nullptr;
    ASSERT_EQ(KXMDL_NewGlobalSVIono(&model, 1), 0);
    ASSERT_EQ(KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(model), 3, 30, nullptr, nullptr, 400.0), 0);
    KXFilterAttachModelObject(f->model_params->sat[KXF_SATMODEL_IONO], model);
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    const KXStateDef& def = f->states->defs[f->def_index->entry[13] - 1];
    EXPECT_EQ(def.states_per_block, 10u);
    EXPECT_EQ(f->states->funcs[def.model_func - 1].reref_user, model);

    const double four[4] = {1, 2, 3, 4};
    GnssrSSRGenValueList l{key(g, 1230), 4, const_cast<double*>(four), 0};
    ASSERT_EQ(GnssrSSRGenAddSvGlobalIono(c, slot(g, 1230), 2, 12, &l), 0);
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, 1235, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, 1235), 0);
    const KXStateSet* s = KXStatesGetSet(f->states, uint32_t(KXFilterGetSatGlobalIonoId(f, 2, 11)));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(s->ids, s->ids + s->id_count), (std::vector<uint16_t>{2, 12}));
    EXPECT_EQ(s->block_b_length, 40u);
    EXPECT_EQ(s->seconds, 1230.0);
    ASSERT_EQ(s->states, 10u);
    const std::vector<double> x(f->states->X + s->first - 1, f->states->X + s->first + 9);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
}

}  // namespace

namespace {

// The merge keeps its copy of the bias tables while their slots stay
// unchanged: after every kind of change it holds what the general path (the
// same merged epoch, its record dropped before each merge) holds.
TEST_F(Collect, BiasCopyKeptWhileItsSlotsStay) {
    const uint32_t g30 = group(30, 0, 1, {{11, 5, 0, 0}, {11, 6, 0, 0}, {11, 9, 0, 0}});
    const uint32_t g1 = group(1, 0, 2, {{11, 4, 0, 0}, {11, 5, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    auto biases = [&](uint32_t g, uint32_t t, int sys, int sat, double v) {
        for (auto [fr, sg] : {std::pair{0, 0}, std::pair{1, 1}}) {
            GnssrSSRGenCodeBias cb{key(g, t), v + fr};
            GnssrSSRGenPhaseBias pb{key(g, t), {}, v + 10 + fr};
            GnssrSSRGenRa ra{key(g, t), 4, 1, 1, 1, 0, v + 20 + fr, 0.0};
            ASSERT_EQ(GnssrSSRGenAddCodeBias(c, slot(g, t), sys, sat, fr, sg, &cb), 0);
            ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, slot(g, t), sys, sat, fr, sg, &pb), 0);
            ASSERT_EQ(GnssrSSRGenAddRa(c, slot(g, t), sys, sat, fr, sg, &ra), 0);
        }
    };
    biases(g30, 100, 0, 3, 1.0);
    biases(g30, 100, 0, 7, 2.0);
    biases(g30, 100, 2, 5, 3.0);
    GnssrSSRGenMergedEpoch* general = nullptr;
    uint32_t kept = 0;
    auto check = [&](uint32_t t, const char* what, bool want_kept, GnssrSSRGenCollectOptions* o = nullptr) {
        SCOPED_TRACE(what);
        add_clock(g1, t, 0, 3, -1.0 * t);
        const uint64_t before = m ? m->epoch->bias_stamp : 0;
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, o), 0);
        if (general) general->biases.valid = 0;
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &general, o), 0);
        EXPECT_EQ(GnssrSSRGenKeptTablesDiff(*m->epoch, *general->epoch, 0, 1), "");
        EXPECT_EQ(m->epoch->clock_mask[0], general->epoch->clock_mask[0]);
        const bool was_kept = before && m->epoch->bias_stamp == before;
        EXPECT_EQ(was_kept, want_kept);
        kept += was_kept;
    };
    check(100, "first merge", false);
    check(101, "same slots", true);
    check(102, "same slots again", true);
    GnssrSSRGenCodeBias cb{key(g30, 100), 9.5};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, slot(g30, 100), 0, 7, 1, 1, &cb), 0);
    check(103, "a value changed", false);
    check(104, "then kept", true);
    // The block intake drops a component's satellites itself (masks and
    // record signal masks); here one satellite of three.
    GnssrSSRGenEpoch* s30 = slot(g30, 100);
    s30->phase_biases[2][4]->mask = 0;
    s30->phase_bias_mask[2] = 0;
    check(105, "a satellite of a slot's component dropped", false);
    // The fixed-ambiguity filter narrows the merged epoch's masks after a
    // merge (satellite 7's ambiguities are not fixed); the next merge, kept,
    // gives them back in full.
    for (auto [fr, sg] : {std::pair{0, 0}, std::pair{1, 1}}) {
        GnssrSSRGenRa ra{key(g30, 100), 4, 0, 0, 1, 0, 0.5, 0.0};
        ASSERT_EQ(GnssrSSRGenAddRa(c, s30, 0, 7, fr, sg, &ra), 0);
    }
    GnssrSSRGenCollectOptions o{};
    o.net_fixed = 1;
    check(106, "satellites masked out of the merged epoch", false, &o);
    ASSERT_EQ(m->epoch->code_bias_mask[0], uint64_t(1) << 2);
    check(107, "merged in full again, kept", true);
    // A bias from the 1 s group joins, then leaves with its next slot.
    biases(g1, 108, 0, 9, 5.0);
    check(108, "a second slot with biases", false);
    check(109, "its next slot without", false);
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, m->epoch, 0, 3, 0, 0, &cb), 0);
    check(110, "an item written into the merged epoch", false);
    check(110, "the same time again", true);
    check(111, "kept", true);
    biases(g30, 120, 0, 3, 7.0);
    check(120, "the next slot of the 30 s group", false);
    check(121, "kept", true);
    // Signals filled into the merged epoch change it every time.
    o = GnssrSSRGenCollectOptions{};
    o.fill_signals = 1;
    o.allowed_signals[0] = 1u | (1u << 13) | (1u << 25);
    check(122, "filled signals", false, &o);
    check(123, "filled signals again", false, &o);
    check(124, "without filling", false);
    check(125, "kept", true);
    EXPECT_EQ(kept, 8u);
    GnssrSSRGenFreeMergedEpoch(&general);
}

// The merge keeps its copy of the site-satellite ionosphere tables while
// their slots stay unchanged: after every kind of change (an item, a
// component cleared as the block intake does, another slot of the time, a
// satellite masked out of the merged epoch, an item written into the merged
// epoch) the merged epoch reused from the last merge equals one merged anew.
TEST_F(Collect, SiteIonosphereCopyKeptWhileItsSlotsStay) {
    const uint32_t g30 = group(30, 0, 1, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    const uint32_t g10 = group(10, 0, 2, {{15, 2, 0, 0}, {20, 1, 0, 0}, {11, 4, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    auto fill = [&](uint32_t g, uint32_t t, int sys, int sat, uint32_t sites, double v) {
        fill_site_iono(g, t, sys, sat, sites, v, 3);
    };
    fill(g30, 90, 0, 3, 70, 1.0);
    fill(g30, 90, 2, 5, 70, 2.0);
    fill(g10, 90, 0, 3, 66, 3.0);  // the same satellite in the second group
    fill(g10, 90, 5, 7, 12, 4.0);
    add_clock(g10, 90, 0, 3, -1.0);
    GnssrSSRGenMergedEpoch* fresh = nullptr;
    uint32_t kept = 0;
    auto check = [&](double t, const char* what, GnssrSSRGenCollectOptions* o = nullptr) {
        SCOPED_TRACE(what);
        const uint64_t before = m ? m->epoch->site_sv_iono_stamp : 0;
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, o), 0);
        GnssrSSRGenFreeMergedEpoch(&fresh);
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &fresh, o), 0);
        EXPECT_EQ(GnssrSSRGenKeptTablesDiff(*m->epoch, *fresh->epoch, 1, 0), "");
        EXPECT_EQ(m->epoch->clock_mask[0], fresh->epoch->clock_mask[0]);
        if (before && m->epoch->site_sv_iono_stamp == before) ++kept;
    };
    check(90, "first merge");
    check(91, "same slots");
    check(95, "same slots again");
    EXPECT_EQ(kept, 2u);
    GnssrSSRGenSiteIono si{key(g30, 90), 7.5};
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g30, 90), 2, 5, 4, 70, &si), 0);
    check(96, "an item changed");
    // The block intake drops a component's satellites itself (masks and
    // bitmaps); here one satellite of two.
    GnssrSSRGenEpoch* s10 = slot(g10, 90);
    std::memset(s10->site_sv_iono[5][6]->bitmap, 0, sizeof(uint64_t));
    s10->site_sv_iono_mask[5] = 0;
    check(97, "a satellite of a slot's component dropped");
    check(98, "then kept");
    fill(g10, 100, 5, 7, 12, 5.0);  // the next slot of the 10 s group
    check(100, "another slot of the time");
    GnssrSSRGenCollectOptions o{};
    o.net_fixed = 1;
    o.net_fixed_sats[0] = uint64_t(1) << 2;
    GnssrSSRGenRa ra{key(g10, 100), 1, 1, 1, 1, 0, 0.0, 0.0};
    ASSERT_EQ(GnssrSSRGenAddRa(c, slot(g10, 100), 0, 3, 0, 0, &ra), 0);
    check(101, "satellites masked out of the merged epoch", &o);
    check(102, "merged in full again");
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, m->epoch, 2, 5, 0, 70, &si), 0);
    check(103, "an item written into the merged epoch");
    const uint32_t before = kept;
    check(104, "kept once more");
    EXPECT_EQ(kept, before + 1);
    GnssrSSRGenFreeMergedEpoch(&fresh);
}

}  // namespace

namespace {

// What the store and the filter IDs hold after states from an epoch: per
// set of the used list its index, definition, ids, epochs and values, and
// per site its site-satellite ionosphere IDs.
std::vector<double> store_picture(const KXFilter* f, uint32_t sites) {
    std::vector<double> p;
    const KXStates* s = f->states;
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) {
        const KXStateSet& q = s->sets[j - 1];
        p.insert(p.end(), {double(j), double(q.definition), double(q.id_count), double(q.week), q.seconds,
                           double(q.created_week), q.created_seconds, double(q.states), double(q.first)});
        p.insert(p.end(), q.ids, q.ids + q.id_count);
        if (q.first) p.insert(p.end(), s->X + q.first - 1, s->X + q.first - 1 + q.states);
    }
    for (uint32_t k = 0; k < sites && f->ids && f->ids->sites && f->ids->sites[k]; ++k) {
        const KXFilterSiteIds* r = f->ids->sites[k];
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
            p.push_back(double(r->masks[g]));
            for (uint64_t m = r->masks[g]; m && r->sat; m &= m - 1) p.push_back(r->sat[g][__builtin_ctzll(m)]);
        }
    }
    return p;
}

// The sets of the site-satellite ionosphere are gathered from the merged
// epoch once while its tables stay: states from the same merged epoch again
// (items of one group, then of two with their own epochs; a changed item; a
// satellite masked out; another site count) fill the store and the IDs as
// states from an epoch merged anew in a thread of its own do.
TEST_F(Collect, SiteIonosphereSetsGatheredOnceWhileTheTablesStay) {
    const uint32_t g30 = group(30, 0, 1, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    const uint32_t g10 = group(10, 0, 2, {{15, 2, 0, 0}, {20, 1, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    auto fill = [&](uint32_t g, uint32_t t, int sys, int sat, uint32_t sites, double v) {
        fill_site_iono(g, t, sys, sat, sites, v, 2);
    };
    fill(g30, 90, 0, 3, 9, 1.0);
    fill(g30, 90, 2, 5, 9, 2.0);
    auto check = [&](double t, const char* what, GnssrSSRGenCollectOptions* o = nullptr) {
        SCOPED_TRACE(what);
        ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &m, o), 0);
        for (int again = 0; again < 2; ++again)
            ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, t), 0);
        const std::vector<double> kept = store_picture(f, 80);
        std::thread([&] {
            GnssrSSRGenMergedEpoch* fresh = nullptr;
            ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, t, &fresh, o), 0);
            ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, fresh, nullptr, nullptr, nullptr, t), 0);
            GnssrSSRGenFreeMergedEpoch(&fresh);
        }).join();
        const std::vector<double> anew = store_picture(f, 80);
        EXPECT_GT(kept.size(), 40u);
        EXPECT_EQ(kept, anew);
    };
    check(90, "one group");
    check(91, "again");
    fill(g10, 90, 0, 3, 12, 3.0);
    check(92, "two groups, two item epochs");
    check(93, "again");
    GnssrSSRGenSiteIono si{key(g30, 90), 7.5};
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g30, 90), 2, 5, 4, 9, &si), 0);
    check(94, "an item changed");
    GnssrSSRGenCollectOptions o{};
    o.integrator_fixed = 1;
    o.integrator_fixed_sats[0] = uint64_t(1) << 2;
    check(95, "a satellite masked out", &o);
    fill(g10, 100, 0, 3, 80, 4.0);
    check(100, "more sites");
    check(101, "again");
}

}  // namespace
