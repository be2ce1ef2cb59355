// Model setup of a filter's store, the filter-ID rebuild from its sets and
// the removal of old sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "filter_model_fixture.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

class Setup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KXFilterNewFilterX(&f, "setup", nullptr, 1), 0); }
    void TearDown() override { KXFilterFreeFilter(&f); }
    uint32_t defs() const { return DynArrCount(f->states->defs); }
    KXFilter* f = nullptr;
};

TEST_F(Setup, WithoutFlagsOnlyTheReferenceAmbiguityTwice) {
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    ASSERT_EQ(defs(), 1u);
    const KXStateDef& d = f->states->defs[0];
    EXPECT_EQ((std::tuple{d.category, d.sub_category, d.sub_sub_category}), (std::tuple{11, 9, 0}));
    EXPECT_EQ(d.id_count, 5u);
    EXPECT_EQ(f->def_index->entry[9], 1);
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    EXPECT_EQ(defs(), 1u);
    EXPECT_EQ(DynArrCount(f->states->funcs), 1u);
    EXPECT_EQ(f->def_index->entry[0], 2);
}

TEST_F(Setup, ModelRowsByRecordAndType) {
    const int32_t ints[1] = {6};
    // clang-format off
    struct Case {
        int flag; int (*set)(KXFilterModelParameters**, uint8_t, uint8_t, int, const int32_t*, int, const double*, void*);
        uint8_t type; int rc; int entry; uint32_t blk;
    };
    const Case cases[] = {
        {KXF_GLOBAL_IONO, KXFilterSetGlobalIonoModelParameters, 4, 0, 10, 6},
        {KXF_GLOBAL_IONO, KXFilterSetGlobalIonoModelParameters, 3, KXMDL_BAD_TYPE, 10, 0},
        {KXF_SITE_TROPO, KXFilterSetSiteTropoModelParameters, 2, KXMDL_BAD_TYPE, 24, 0},
        {KXF_SITE_TROPO, KXFilterSetSiteTropoModelParameters, 4, KXMDL_BAD_TYPE, 24, 0},
        {KXF_SITE_TROPO, KXFilterSetSiteTropoModelParameters, 5, KXMDL_BAD_TYPE, 24, 0},
        {KXF_SITE_TROPO, KXFilterSetSiteTropoModelParameters, 7, 0, 24, 6},
        {KXF_REGIONAL_TROPO, KXFilterSetRegionalTropoModelParameters, 3, 0, 12, 6},
        {KXF_REGIONAL_TROPO, nullptr, 0, 0, 12, 0},  // empty slot: skipped
        {KXF_REGIONAL_DATUM, KXFilterSetRegionalDatumModelParameters, 1, 0, 30, 6},
    };
    // clang-format on
    for (const Case& k : cases) {
        KXFilterFreeFilter(&f);
        ASSERT_EQ(KXFilterNewFilterX(&f, "setup", nullptr, 1), 0);
        f->flags->flag[k.flag] = 1;
        if (k.set) {
            ASSERT_EQ(k.set(&f->model_params, k.type, 0, 1, ints, 0, nullptr, nullptr), 0);
        }
        EXPECT_EQ(KXFilterSetupModels(f), k.rc) << k.flag << " " << int(k.type);
        const int32_t def = f->def_index->entry[k.entry];
        EXPECT_EQ(f->def_index->entry[0], k.rc == 0 ? 1 : 0);
        if (k.blk == 0) {
            EXPECT_EQ(def, 0);
            continue;
        }
        ASSERT_GT(def, 0);
        const KXStateDef& d = f->states->defs[def - 1];
        EXPECT_EQ(d.states_per_block, k.blk);
        // The serialised record travels with the definition.
        EXPECT_EQ(d.data_length, KXFilterIntFloatModelSize(1, 0));
    }
}

TEST_F(Setup, DescriptorsHoldTheirModel) {
    const int32_t ints[1] = {3};
    KXMDL_Model* m = attach_global_iono(f, 3);
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    // The record is replaced: its model lives on in the descriptor.
    ASSERT_EQ(KXFilterSetGlobalIonoModelParameters(&f->model_params, 4, 0, 1, ints, 0, nullptr, nullptr), 0);
    const KXModelFuncs& d = f->states->funcs[f->states->defs[f->def_index->entry[10] - 1].model_func - 1];
    ASSERT_EQ(d.model, m);
    EXPECT_EQ(d.row_user, m);
    EXPECT_EQ(d.model->type, 4u);
    EXPECT_EQ(d.model->refs.load(), 1u);
}

// The regional troposphere kind takes the row of its model's layout.
TEST_F(Setup, RegionalTroposphereRowByModelType) {
    const int32_t ints[1] = {4};
    const std::pair<uint8_t, KXModelRowFunc> cases[] = {
        {2, KXRowRegionalTropoPoly}, {3, KXRowRegionalTropoPoly}, {4, KXRowRegionalTropo}};
    for (const auto& [type, row] : cases) {
        KXFilterFreeFilter(&f);
        ASSERT_EQ(KXFilterNewFilterX(&f, "setup", nullptr, 1), 0);
        f->flags->flag[KXF_REGIONAL_TROPO] = 1;
        ASSERT_EQ(KXFilterSetRegionalTropoModelParameters(&f->model_params, type, 0, 1, ints, 0, nullptr, nullptr), 0);
        ASSERT_EQ(KXFilterSetupModels(f), 0);
        const KXModelFuncs& d = f->states->funcs[f->states->defs[f->def_index->entry[12] - 1].model_func - 1];
        EXPECT_EQ(d.design_row, row) << int(type);
    }
}

class SetupFilterIds : public Setup {
protected:
    void SetUp() override {
        Setup::SetUp();
        for (int flag : {KXF_SAT_ORBIT, KXF_SAT_CODE_BIAS, KXF_SITE_SAT_IONO}) f->flags->flag[flag] = 1;
        ASSERT_EQ(KXFilterSetupModels(f), 0);
    }
    uint32_t add(int entry, std::vector<uint16_t> ids, double seconds = 100.0) {
        uint32_t idx = 0;
        EXPECT_EQ(KXStatesAddSet(f->states, uint32_t(f->def_index->entry[entry]), uint32_t(ids.size()), ids.data(),
                                 2300, nullptr, seconds, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 0),
                  0);
        return idx;
    }
};

TEST_F(SetupFilterIds, RebuiltFromTheSets) {
    int32_t progress = 0;
    KXFilterSetSatOrbitId(f, 0, 9, 77);  // stale
    ASSERT_EQ(KXFilterFilterIDsFromStatesX(f, 0, &progress), 0);
    EXPECT_EQ(progress, 102802);
    EXPECT_EQ(KXFilterGetSatOrbitId(f, 0, 9), 0);

    const uint32_t ra = add(9, {1, 0, 5, 2, 3});
    const uint32_t orbit = add(1, {2, 11});
    const uint32_t cb = add(4, {5, 3, 1, 2});
    const uint32_t ssi = add(17, {1, 4, 4, 195});
    const uint32_t bad = add(1, {2, 99});  // satellite outside the table: not recorded
    ASSERT_NE(bad, 0u);
    ASSERT_EQ(KXFilterFilterIDsFromStates(f, 0), 0);
    // clang-format off
    struct Case { int32_t got; uint32_t want; };
    const Case cases[] = {
        {KXFilterGetSatRaId(f, 0, 4, 2, 3), ra},
        {KXFilterGetSatOrbitId(f, 2, 10), orbit},
        {KXFilterGetSatCodeBiasId(f, 5, 2, 1, 2), cb},
    };
    // clang-format on
    for (const Case& k : cases) EXPECT_EQ(uint32_t(k.got), k.want);
    EXPECT_EQ(f->ids->sites[3]->sat[4][2], int32_t(ssi));
}

// The rebuild keeps the last site's record, and its row of the last system,
// between the site-satellite ionosphere sets of one site; the index it makes
// is the one the setter makes set by set in list order: sites in and out of
// order, both definitions of the kind, sites whose record already exists
// from the previous rebuild, a site number 0, satellites outside the tables
// (also among valid ones of the same site and system), systems changing
// within a site and equal identifiers twice.
TEST_F(SetupFilterIds, SiteSatelliteIonosphereAsTheSetterMakesIt) {
    // clang-format off
    struct Set { int entry; uint16_t site, g, sat; };
    const Set sets[] = {
        {17, 3, 0, 5},  {17, 3, 0, 9},  {17, 1, 2, 36}, {17, 3, 5, 64}, {46, 1, 2, 36}, {46, 3, 0, 5},
        {17, 0, 0, 7},  {17, 2, 0, 65}, {17, 2, 7, 1},  {46, 7, 4, 193}, {17, 7, 4, 202}, {46, 2, 3, 120},
        {17, 2, 3, 158}, {17, 3, 0, 9},  {17, 3, 0, 70}, {17, 3, 0, 12}, {17, 3, 2, 40}, {17, 4, 0, 5},
        {17, 4, 0, 6},   {17, 4, 2, 35}, {17, 4, 2, 36}, {46, 7, 4, 194},
    };
    // clang-format on
    // The index the setter makes, with the same history.
    KXFilter* ref = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&ref, "ref", nullptr, 1), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The second round leaves site 2 out: its record stays, emptied.
        for (const Set& k : sets)
            if (round == 0 || k.site != 2) add(k.entry, {1, k.site, k.g, k.sat});
        ASSERT_EQ(KXFilterFilterIDsFromStates(f, 0), 0);

        ASSERT_EQ(KXFilterResetFilterIDs(ref), 0);
        for (uint32_t j = f->states->pool->used_head; j; j = f->states->sets[j - 1].next) {
            const KXStateSet& set = f->states->sets[j - 1];
            const KXStateDef& d = f->states->defs[set.definition];
            if (d.category != 20 || set.ids[1] == 0 || set.ids[2] >= GNSS_SYS_COUNT) continue;
            const int g = set.ids[2];
            const int slot = set.ids[3] - GNSS_FIRST_PRN[g];
            if (slot < 0 || slot >= GNSS_SAT_COUNT[g]) continue;
            ASSERT_EQ(KXFilterSetSiteSatIonoId(ref, set.ids[1] - 1, g, slot, int32_t(j)), 0);
        }
        const uint32_t n = DynArrCount(ref->ids->sites);
        ASSERT_EQ(n, 7u);
        ASSERT_EQ(DynArrCount(f->ids->sites), n);
        for (uint32_t i = 0; i < n; ++i) {
            const KXFilterSiteIds* a = f->ids->sites[i];
            const KXFilterSiteIds* b = ref->ids->sites[i];
            ASSERT_EQ(a == nullptr, b == nullptr) << i;
            if (!b) continue;
            EXPECT_EQ(0, std::memcmp(a->ids, b->ids, sizeof a->ids)) << i;
            EXPECT_EQ(0, std::memcmp(a->masks, b->masks, sizeof a->masks)) << i;
            for (int g = 0; g < GNSS_SYS_COUNT; ++g)
                for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
                    EXPECT_EQ(a->sat[g][slot], b->sat[g][slot]) << i << " " << g << " " << slot;
        }
        EXPECT_NE(f->ids->sites[2]->sat[0][4], 0);
        EXPECT_EQ(f->ids->sites[1]->masks[3] != 0, round == 0);
        KXStatesClear(f->states, 0);
    }
    KXFilterFreeFilter(&ref);
}

// Satellite sets whose records (and signal rows) the last rebuild made are
// found rather than made again; the index must be the one the setters make
// set by set in list order: records made in the first round, found in the
// second, rows missing on a found record, satellites left out, equal
// identifiers twice, signals outside the tables and a satellite outside them.
TEST_F(SetupFilterIds, SatelliteEntriesAsTheSettersMakeThem) {
    for (int flag : {KXF_SAT_CLOCK, KXF_SAT_HR_CLOCK, KXF_SAT_CODE_BIAS_2, KXF_SAT_PHASE_BIAS})
        f->flags->flag[flag] = 1;
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    // Entries of the definitions: 1 orbit, 2 clock, 3 high-rate clock, 4 and 5
    // code biases, 6 phase bias, 9 reference ambiguity.
    // clang-format off
    struct Set { int entry; std::vector<uint16_t> ids; bool second; };
    const std::vector<Set> sets = {
        {1, {0, 1}, true},  {1, {0, 2}, false}, {1, {2, 11}, true}, {1, {0, 1}, true}, {1, {2, 99}, true},
        {2, {0, 1}, true},  {2, {5, 3}, true},  {3, {0, 1}, true},  {3, {2, 12}, true},
        {4, {0, 1, 0, 0}, true}, {4, {0, 1, 0, 1}, true}, {4, {0, 2, 1, 0}, true}, {4, {0, 1, 9, 0}, true},
        {4, {0, 1, 0, 40}, true}, {4, {0, 1, 0, 1}, true}, {5, {0, 1, 0, 0}, false}, {5, {2, 12, 0, 0}, true},
        {6, {0, 2, 0, 0}, false}, {6, {0, 4, 0, 1}, true}, {6, {5, 3, 1, 2}, true},
        {9, {1, 0, 1, 0, 0}, true}, {9, {1, 0, 1, 0, 0}, true}, {9, {1, 2, 11, 0, 1}, false}, {9, {1, 0, 3, 1, 0}, true},
    };
    // clang-format on
    // The index the setters make, with the same history.
    KXFilter* ref = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&ref, "ref", nullptr, 1), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const Set& k : sets)
            if (round == 0 || k.second) add(k.entry, k.ids);
        if (round == 1) add(6, {0, 1, 0, 0});  // rows the found record lacks
        ASSERT_EQ(KXFilterFilterIDsFromStates(f, 0), 0);

        ASSERT_EQ(KXFilterResetFilterIDs(ref), 0);
        for (uint32_t j = f->states->pool->used_head; j; j = f->states->sets[j - 1].next) {
            const KXStateSet& set = f->states->sets[j - 1];
            const KXStateDef& d = f->states->defs[set.definition];
            auto w = [&](uint32_t k) { return k >= 1 && k <= set.id_count ? int(set.ids[k - 1]) : -1; };
            const uint8_t sc = d.sub_category;
            const bool ra = sc == 9;
            const int g = ra ? w(2) : w(1);
            const int sat = ra ? w(3) : w(2);
            if (d.category != 11 || g < 0 || g >= GNSS_SYS_COUNT || sat < GNSS_FIRST_PRN[g] ||
                sat - GNSS_FIRST_PRN[g] >= GNSS_SAT_COUNT[g])
                continue;
            const int slot = sat - GNSS_FIRST_PRN[g];
            const int32_t idx = int32_t(j);
            if (sc == 3) KXFilterSetSatOrbitId(ref, g, slot, idx);
            if (sc == 4 && d.sub_sub_category == 0) KXFilterSetSatClockId(ref, g, slot, idx);
            if (sc == 4 && d.sub_sub_category == 1) KXFilterSetSatHrClockId(ref, g, slot, idx);
            if (sc == 5) KXFilterSetSatCodeBiasId(ref, g, slot, w(3), w(4), idx);
            if (sc == 6) KXFilterSetSatPhaseBiasId(ref, g, slot, w(3), w(4), idx);
            if (ra) KXFilterSetSatRaId(ref, g, slot, w(4), w(5), idx);
        }
        const KXFilterSatRecord* a = f->ids->sats;
        const KXFilterSatRecord* b = ref->ids->sats;
        ASSERT_TRUE(a && b && a->table && b->table);
        EXPECT_EQ(0, std::memcmp(a->masks, b->masks, sizeof a->masks));
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot) {
                SCOPED_TRACE(std::to_string(g) + " " + std::to_string(slot));
                const KXFilterSatIds* x = a->table[g][slot];
                const KXFilterSatIds* y = b->table[g][slot];
                ASSERT_EQ(x == nullptr, y == nullptr);
                if (!x) continue;
                EXPECT_EQ((std::tuple{x->orbit, x->clock, x->hr_clock, x->sat_iono, x->reg_iono, x->sig_mask}),
                          (std::tuple{y->orbit, y->clock, y->hr_clock, y->sat_iono, y->reg_iono, y->sig_mask}));
                for (auto kind : {&KXFilterSatIds::code_bias, &KXFilterSatIds::code_bias2, &KXFilterSatIds::phase_bias,
                                  &KXFilterSatIds::phase_bias2, &KXFilterSatIds::ref_amb}) {
                    ASSERT_EQ(x->*kind == nullptr, y->*kind == nullptr);
                    if (!(x->*kind)) continue;
                    for (int fr = 0; fr < GNSS_FRQ_COUNT[g]; ++fr)
                        for (int sg = 0; sg < GNSS_SIG_COUNT[g][fr]; ++sg)
                            EXPECT_EQ((x->*kind)[fr][sg], (y->*kind)[fr][sg]) << fr << " " << sg;
                }
            }
        // Entries made in both rounds.
        EXPECT_NE(KXFilterGetSatCodeBiasId(f, 0, 0, 0, 1), 0);
        EXPECT_EQ(KXFilterGetSatPhaseBiasId(f, 0, 0, 0, 0) != 0, round == 1);
        KXStatesClear(f->states, 0);
    }
    KXFilterFreeFilter(&ref);
}

TEST_F(SetupFilterIds, OldSetsAreRemovedWithTheirEntries) {
    // clang-format off
    struct Case { double seconds; bool kept; };
    const Case cases[] = {{99.0, true}, {98.999, false}, {100.5, false}, {99.5, true}};
    // clang-format on
    std::vector<uint32_t> sets;
    for (int i = 0; i < 4; ++i) sets.push_back(add(1, {0, uint16_t(i + 1)}, cases[i].seconds));
    ASSERT_EQ(KXFilterFilterIDsFromStates(f, 0), 0);
    // A set the index does not hold stays.
    const uint32_t stray = add(1, {0, 1}, 50.0);
    ASSERT_EQ(KXFilterRemoveOldStates(f, 2300, 1000, 100.0), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(KXStatesGetSet(f->states, sets[size_t(i)]) != nullptr, cases[i].kept) << i;
        EXPECT_EQ(KXFilterGetSatOrbitId(f, 0, i) != 0, cases[i].kept) << i;
    }
    EXPECT_NE(KXStatesGetSet(f->states, stray), nullptr);
}

}  // namespace
