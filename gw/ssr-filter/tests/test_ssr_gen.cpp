// SSR generation store: groups, epoch rings, completeness, grid points and
// the epoch components with their reuse, reference-signal rule and range
// checks.
#include <gtest/gtest.h>

#include <cstring>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/ssr_gen.h"

namespace {

// Builds a zeroed group definition and appends the listed state types in order, so count equals
// the list length; repeated types are passed through as given and left for GnssrSSRGenAddGroup to
// merge.
GnssrSSRGenGroupDef group_def(uint16_t interval, uint16_t offset, uint8_t key,
                              std::initializer_list<GnssrSSRGenStateType> types) {
    GnssrSSRGenGroupDef d{};
    d.interval = interval;
    d.offset = offset;
    d.key = key;
    for (const auto& t : types) d.types[d.count++] = t;
    return d;
}

// Each test gets a fresh control from SetUp, and TearDown frees it, so no group, epoch or grid
// state carries over between tests.
class SsrGen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GnssrSSRGenNewControl(&c), 0); }
    void TearDown() override { GnssrSSRGenFreeControl(&c); }
    // Declares a group holding the single state type (11, 3, 0, 0) and returns n, which the
    // callers treat as one past the group's index, hence their "- 1". The fixture's flags gather
    // every flag raised across these calls.
    uint32_t add_group(uint16_t interval, uint16_t offset, uint8_t key = 1) {
        const GnssrSSRGenGroupDef d = group_def(interval, offset, key, {{11, 3, 0, 0}});
        uint32_t n = 0;
        int created = 0;
        EXPECT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
        return n;
    }
    GnssrSSRGenControl* c = nullptr;
    KXFilterStateFlags flags{};
};

TEST_F(SsrGen, EpochNumbersAndTheThreeSlotRing) {
    // clang-format off
    struct Case { uint32_t t, interval, offset, number; };
    // Worked numbers: 100 / 30 floors to 3, 119 stays in 3, and 120 starts 4. At t = 5 with offset
    // 10 the time is before the week's first grid point, so the number is (604800 - 5) / 30 =
    // 20159. With a one-second interval the last second of the week gives 604799.
    const Case cases[] = {
        {100, 30, 0, 3}, {119, 30, 0, 3}, {120, 30, 0, 4},
        {5, 30, 10, (604800 - 5) / 30},  // before the offset: the previous week's grid
        {0, 5, 0, 0}, {604799, 1, 0, 604799},
    };
    // clang-format on
    for (const Case& k : cases)
        EXPECT_EQ(GnssrSSRGenEpochNumber(k.t, k.interval, k.offset), k.number) << k.t << " " << k.interval;

    const uint32_t g = add_group(30, 0) - 1;
    GnssrSSRGenEpoch* slot = nullptr;
    // Before any epoch exists the lookup fails with -1, even for a valid group.
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, &slot, 2300, 100), -1);  // empty ring
    EXPECT_EQ(GnssrSSRGenNewEpoch(c, &slot, g, 2300, 100), 0);
    // 119 and 100 share epoch number 3, so the lookup finds slot 0.
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, &slot, 2300, 119), 0);     // same epoch 3
    // A null slot pointer is accepted when only the slot index is wanted.
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 120), -1);  // a new one
    // New epochs take slots 0, 1 and 2 in turn; the return value is the slot index.
    EXPECT_EQ(GnssrSSRGenNewEpoch(c, &slot, g, 2300, 120), 1);
    EXPECT_EQ(GnssrSSRGenNewEpoch(c, &slot, g, 2300, 150), 2);
    // The epoch records the seconds passed to GnssrSSRGenNewEpoch, not its grid start.
    EXPECT_EQ(slot->seconds, 150.0);
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 100), 0);
    // The fourth epoch reuses slot 0; the first one is gone.
    EXPECT_EQ(GnssrSSRGenNewEpoch(c, &slot, g, 2300, 180), 0);
    // Epoch 3 was overwritten; 125 maps to epoch 4 in slot 1, 150 to epoch 5 in slot 2, and 181 to
    // epoch 6 now in slot 0.
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 100), -1);
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 125), 1);
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 150), 2);
    EXPECT_EQ(GnssrSSRGenGetEpoch(c, g, nullptr, 2300, 181), 0);
    // A group index the control does not have.
    EXPECT_EQ(GnssrSSRGenNewEpoch(c, &slot, 7, 2300, 180), -1);
    // On failure the out pointer is reset to null, not left at the previous slot.
    EXPECT_EQ(slot, nullptr);
}

TEST_F(SsrGen, GroupsAreFoundByKeyIntervalAndOffset) {
    // Four state types, with (11, 3, 0, 0) given twice, under key 5.
    GnssrSSRGenGroupDef d = group_def(30, 0, 5, {{11, 3, 0, 0}, {11, 4, 0, 0}, {11, 3, 0, 0}, {3, 1, 0, 0}});
    uint32_t n = 0;
    int created = 0;
    ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(DynArrCount(c->groups[0]->state_types), 3u);  // the repeated type once
    // A 30 s interval gives 604800 / 30 = 20160 epochs per week.
    EXPECT_EQ(c->groups[0]->timing->epochs_per_week, 604800u / 30);
    // The group's state types raise these three flags in the caller's flag set.
    EXPECT_EQ(flags.flag[KXF_SAT_ORBIT], 1);
    EXPECT_EQ(flags.flag[KXF_SAT_CLOCK], 1);
    EXPECT_EQ(flags.flag[KXF_REGIONAL_IONO], 1);
    // Declared again: same group, and a flag cleared since is not restored.
    flags.flag[KXF_SAT_ORBIT] = 0;
    // The same key, interval and offset find the existing group: n stays 1 and created is 0.
    ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(flags.flag[KXF_SAT_ORBIT], 0);
    // Changing only the key is enough to make a second group.
    d.key = 6;
    ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(created, 1);
    // No definition, or an interval of 0, is refused.
    EXPECT_EQ(GnssrSSRGenAddGroup(c, nullptr, &flags, &n, &created), SSRGEN_BAD_GROUP_DEF);
    d.interval = 0;
    EXPECT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), SSRGEN_BAD_GROUP_DEF);
    // A refused definition also sets n to 0, and the group count stays at 2.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GnssrSSRGenGroupCount(c), 2u);
    // The flags walk leaves out (3, 1).
    KXFilter f{};
    KXFilterStateFlags f2{};
    f.flags = &f2;
    // The flags are rebuilt from the stored groups into the filter's own flag set, not the
    // fixture's.
    GnssrSSRGenFlagsFromGroups(c, &f);
    EXPECT_EQ(f2.flag[KXF_SAT_ORBIT], 1);
    EXPECT_EQ(f2.flag[KXF_REGIONAL_IONO], 0);
}

TEST_F(SsrGen, CompletenessAndDueGroups) {
    KXFilter f{};
    KXFilterStateFlags ff{};
    f.flags = &ff;
    // The filter asks for orbit and clock, so completeness needs both somewhere among the current
    // epochs.
    ff.flag[KXF_SAT_ORBIT] = ff.flag[KXF_SAT_CLOCK] = 1;
    // Completeness reads its requirements from the filter attached to the control.
    c->filter = &f;
    const uint32_t g30 = add_group(30, 0, 1) - 1;
    const uint32_t g5 = add_group(5, 0, 2) - 1;
    GnssrSSRGenEpoch* e = nullptr;
    // 1230 is epoch 41 of the 30 s group.
    GnssrSSRGenNewEpoch(c, &e, g30, 2300, 1230);
    GnssrSSRGenClock clk{};
    ASSERT_EQ(GnssrSSRGenAddClock(c, e, 0, 5, &clk), 0);
    uint32_t groups = 0;
    uint32_t required = 0;
    // Only the clock: required mask 0x0003, incomplete.
    EXPECT_EQ(GnssrSSRGenCheckGroupsForCompleteness(c, 2300, 1235, &groups, &required), SSRGEN_INCOMPLETE);
    EXPECT_EQ(required, 0x0003u);
    // Only the 30 s group has an epoch at this time, so groups reports 1.
    EXPECT_EQ(groups, 1u);
    // 1235 is epoch 247 of the 5 s group.
    GnssrSSRGenNewEpoch(c, &e, g5, 2300, 1235);
    GnssrSSRGenOrbit orb{};
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, e, 0, 5, &orb), 0);
    // The orbit sits in a different group's epoch than the clock; together they meet the
    // requirement.
    EXPECT_EQ(GnssrSSRGenCheckGroupsForCompleteness(c, 2300, 1235, &groups, &required), 0);
    EXPECT_EQ(groups, 2u);
    // Due groups: at 1240 the 5 s group is due and lacks its epoch.
    EXPECT_EQ(GnssrSSRGenCheckDueGroups(c, 2300, 1235, &groups), 0);
    EXPECT_EQ(groups, 1u);
    // At 1240 the 5 s group reaches epoch 248, which was never created.
    EXPECT_EQ(GnssrSSRGenCheckDueGroups(c, 2300, 1240, &groups), SSRGEN_INCOMPLETE);
    // Without a filter nothing is required, so the check passes with a zero mask.
    c->filter = nullptr;
    EXPECT_EQ(GnssrSSRGenCheckGroupsForCompleteness(c, 2300, 1235, &groups, &required), 0);
    EXPECT_EQ(required, 0u);
}

TEST_F(SsrGen, GridPointsCountChanges) {
    GnssrSSRGenGridPoint p{};
    std::strcpy(p.name, "node");
    p.site = 40;
    p.lat = 0.6;
    // Site 40 grows the grid to 41 entries; the entries in between stay null.
    ASSERT_EQ(GnssrSSRGenSetGrid(c, &p), 0);
    // Setting an identical point again does not count as a change.
    ASSERT_EQ(GnssrSSRGenSetGrid(c, &p), 0);
    EXPECT_EQ(c->grid_changes, 1u);
    EXPECT_EQ(DynArrCount(c->grid), 41u);
    EXPECT_EQ(c->grid[3], nullptr);
    p.lat = 0.7;
    // A changed latitude for the same site counts as a second change and replaces the stored
    // value.
    ASSERT_EQ(GnssrSSRGenSetGrid(c, &p), 0);
    EXPECT_EQ(c->grid_changes, 2u);
    EXPECT_EQ(c->grid[40]->lat, 0.7);
}

// The epoch is a zeroed member owned by the test, so TearDown frees its components before the
// control.
class SsrGenEpoch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GnssrSSRGenNewControl(&c), 0); }
    void TearDown() override {
        GnssrSSRGenFreeEpochComponents(&e);
        GnssrSSRGenFreeControl(&c);
    }
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch e{};
};

TEST_F(SsrGenEpoch, SatelliteItemsSetTheirBitsAndAreReused) {
    GnssrSSRGenOrbit o{};
    o.iod = 7;
    // Satellite numbers start at 1: satellite 32 of system 0 takes bit 31 and orbits[0][31], and
    // for system 4 satellite 193 takes bit 0.
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &e, 0, 32, &o), 0);
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &e, 4, 193, &o), 0);
    EXPECT_EQ(e.orbit_mask[0], uint64_t(1) << 31);
    EXPECT_EQ(e.orbit_mask[4], 1u);
    const GnssrSSRGenOrbit* kept = e.orbits[0][31];
    // Clearing zeroes the masks and present flags but keeps the allocated items.
    GnssrSSRGenClearEpoch(&e);
    EXPECT_EQ(e.orbit_mask[0], 0u);
    EXPECT_EQ(e.orbit_present, 0);
    o.iod = 8;
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &e, 0, 32, &o), 0);
    // The next add for the same satellite reuses the kept item and overwrites its fields.
    EXPECT_EQ(e.orbits[0][31], kept);
    EXPECT_EQ(e.orbits[0][31]->iod, 8u);

    // Value lists grow when a longer one arrives.
    const double four[4] = {1, 2, 3, 4};
    const double six[6] = {6, 5, 4, 3, 2, 1};
    // A list of four values for satellite 11, which is stored at index 10.
    GnssrSSRGenValueList l{{}, 4, const_cast<double*>(four), 0};
    ASSERT_EQ(GnssrSSRGenAddSvGlobalIono(c, &e, 2, 11, &l), 0);
    l.count = 6;
    l.values = const_cast<double*>(six);
    // A longer list arrives for the same satellite; the stored list takes all six values.
    ASSERT_EQ(GnssrSSRGenAddSvGlobalIono(c, &e, 2, 11, &l), 0);
    ASSERT_EQ(e.sv_global_iono[2][10]->count, 6u);
    EXPECT_EQ(e.sv_global_iono[2][10]->values[5], 1.0);
}

TEST_F(SsrGenEpoch, OutOfRangeNumbersAreRefused) {
    GnssrSSRGenOrbit o{};
    GnssrSSRGenCodeBias b{};
    GnssrSSRGenSiteIono si{};
    GnssrSSRGenValueList l{};
    // clang-format off
    struct Case { int g, sat, frq, sig; int rc; };
    // Satellite 0 and 65 are refused for system 0, as are systems 7 and -1, satellite 192 for
    // system 4 and 159 for system 3. Frequency 3, signal 12 and frequency -1 are refused, and (2,
    // 3) is accepted.
    const Case cases[] = {
        {0, 0, 0, 0, SSRGEN_BAD_SATELLITE},  {0, 65, 0, 0, SSRGEN_BAD_SATELLITE}, {7, 1, 0, 0, SSRGEN_BAD_SATELLITE},
        {-1, 1, 0, 0, SSRGEN_BAD_SATELLITE}, {4, 192, 0, 0, SSRGEN_BAD_SATELLITE}, {3, 159, 0, 0, SSRGEN_BAD_SATELLITE},
        {0, 1, 3, 0, SSRGEN_BAD_SIGNAL},     {0, 1, 0, 12, SSRGEN_BAD_SIGNAL},    {0, 1, -1, 0, SSRGEN_BAD_SIGNAL},
        {0, 1, 2, 3, 0},
    };
    // clang-format on
    for (const Case& k : cases) {
        EXPECT_EQ(GnssrSSRGenAddCodeBias(c, &e, k.g, k.sat, k.frq, k.sig, &b), k.rc) << k.g << " " << k.sat;
        // Orbits carry no signal, so only the satellite cases apply to them.
        if (k.rc == SSRGEN_BAD_SATELLITE) {
            EXPECT_EQ(GnssrSSRGenAddOrbit(c, &e, k.g, k.sat, &o), k.rc);
        }
    }
    // Site 5 with a count of 5 is refused, because the site must fall below the count.
    EXPECT_EQ(GnssrSSRGenAddSiteSvIono(c, &e, 0, 1, 5, 5, &si), SSRGEN_BAD_SITE);
    EXPECT_EQ(GnssrSSRGenAddSiteTropo(c, &e, 0, SSRGEN_MAX_SITES + 1, &l), SSRGEN_BAD_SITE);
    // Refused adds raise none of the epoch's present flags.
    EXPECT_EQ(e.site_sv_iono_present, 0);
    EXPECT_EQ(e.site_tropo_present, 0);
    EXPECT_EQ(e.orbit_present, 0);
}

TEST_F(SsrGenEpoch, ReferenceSignalRule) {
    // System 0 uses signal 0 as its reference.
    c->ref_signals[0] = 0;
    GnssrSSRGenCodeBias b{};
    b.bias = 2.5;
    // Option off: only the given signal.
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 3, 1, 1, &b), 0);
    // Frequency 1, signal 1 of satellite 3 sets bit 13 of the satellite's mask at index 2.
    EXPECT_EQ(e.code_biases[0][2]->mask, uint32_t(1) << 13);
    GnssrSSRGenClearEpoch(&e);
    // With the option on, adding a non-reference signal also creates a zero-bias entry at the
    // reference, bit 0.
    c->code_bias_ref = 1;
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 3, 1, 1, &b), 0);
    const GnssrSSRGenSatBias* r = e.code_biases[0][2];
    EXPECT_EQ(r->mask, (uint32_t(1) << 13) | 1u);
    EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(r, 0, 0))->bias, 0.0);
    EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(r, 1, 1))->bias, 2.5);
    b.bias = 1.0;
    // An explicit reference bias overwrites the zero entry and leaves the mask unchanged.
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 3, 0, 0, &b), 0);  // overwrites the reference entry
    EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(r, 0, 0))->bias, 1.0);
    EXPECT_EQ(r->mask, (uint32_t(1) << 13) | 1u);
    // Phase biases keep their indicator block on the reference entry.
    c->phase_bias_ref = 1;
    GnssrSSRGenPhaseBias p{};
    p.indicators[3] = 9;
    p.bias = 0.4;
    // The created reference entry copies the indicators of the added bias but keeps a zero bias.
    ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, &e, 0, 3, 2, 0, &p), 0);
    const auto* ref = static_cast<const GnssrSSRGenPhaseBias*>(GnssrSSRGenSatBiasValue(e.phase_biases[0][2], 0, 0));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->indicators[3], 9);
    EXPECT_EQ(ref->bias, 0.0);
}

TEST_F(SsrGenEpoch, SatelliteLevelCopiesAndSites) {
    GnssrSSRGenCodeBias b{};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 3, 0, 0, &b), 0);
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 3, 1, 1, &b), 0);
    // A source whose bit 13 has no value copies only bit 0.
    GnssrSSRGenSatBias* src = e.code_biases[0][2];
    void* v13 = src->values[1][1];
    src->values[1][1] = nullptr;
    GnssrSSRGenEpoch dst{};
    // Only bits that have a value are copied: the mask is 1, and satellite 3 sets bit 2, value 4,
    // of the system mask.
    ASSERT_EQ(GnssrSSRGenAddSatCodeBiases(c, &dst, 0, 3, src), 0);
    EXPECT_EQ(dst.code_biases[0][2]->mask, 1u);
    EXPECT_EQ(dst.code_bias_mask[0], 4u);
    // Restored so that TearDown frees it with the epoch.
    src->values[1][1] = v13;

    GnssrSSRGenSiteIono si{{}, 0.25};
    // Site 70 of a table sized for 80 sites.
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &e, 0, 3, 70, 80, &si), 0);
    ASSERT_EQ(GnssrSSRGenAddSatSiteSvIono(&dst, 0, 3, e.site_sv_iono[0][2]), 0);
    const GnssrSSRGenSiteTable* t = dst.site_sv_iono[0][2];
    EXPECT_EQ(t->count, 80u);
    // Site 70 is bit 6 of bitmap word 1, since 70 = 64 + 6.
    EXPECT_EQ(t->bitmap[1], uint64_t(1) << 6);
    EXPECT_EQ(static_cast<GnssrSSRGenSiteIono*>(t->items[70])->value, 0.25);
    // A smaller count keeps the arrays; growing back loses nothing.
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &dst, 0, 3, 1, 2, &si), 0);
    EXPECT_EQ(dst.site_sv_iono[0][2]->count, 2u);
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &dst, 0, 3, 70, 80, &si), 0);
    EXPECT_EQ(dst.site_sv_iono[0][2]->items[70], t->items[70]);

    const double z[2] = {2.0, 0.1};
    GnssrSSRGenValueList st{{}, 2, const_cast<double*>(z), 0};
    // Tropospheric values for site 3 in a table sized for 4 sites.
    ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, &e, 3, 4, &st), 0);
    ASSERT_EQ(GnssrSSRGenCopySiteTropo(&dst, e.site_tropo), 0);
    EXPECT_EQ(dst.site_tropo_present, 1);
    EXPECT_EQ(static_cast<GnssrSSRGenValueList*>(dst.site_tropo->items[3])->values[1], 0.1);
    // Clearing empties the bitmaps and masks of every component but leaves the tables allocated.
    GnssrSSRGenClearEpoch(&dst);
    EXPECT_EQ(dst.site_tropo->bitmap[0], 0u);
    EXPECT_EQ(dst.site_sv_iono[0][2]->bitmap[1], 0u);
    EXPECT_EQ(dst.code_biases[0][2]->mask, 0u);
    // dst is local to the test, so its components must be freed here.
    GnssrSSRGenFreeEpochComponents(&dst);
}

// A satellite's site table copied whole gives the table of its sites added
// one by one: sites across bitmap words, a bit whose item is gone, a bit
// left behind the count by a smaller one, into a destination holding an
// earlier epoch's sites.
TEST_F(SsrGenEpoch, SatelliteSiteCopyEqualsSiteBySite) {
    // Key fields that the comparison below checks, with values carried over by both copy paths.
    GnssrSSRGenSiteIono si{{7, 1, {}}, 0.0};
    // The sites cover bitmap words 0, 1 and 2 and sit on both sides of the 63/64 and 127/128
    // boundaries.
    for (const uint32_t k : {0u, 5u, 63u, 64u, 100u, 127u, 128u, 129u, 140u}) {
        si.value = 0.5 + k;
        ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &e, 1, 4, k, 150, &si), 0);
    }
    // Re-adding with count 130 shrinks the table; site 140 keeps its bit beyond the new count.
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &e, 1, 4, 3, 130, &si), 0);  // 140 stays marked, beyond the count
    GnssrSSRGenSiteTable* src = e.site_sv_iono[1][3];
    void* gone = src->items[64];
    // Site 64 keeps its bit but loses its item.
    src->items[64] = nullptr;
    GnssrSSRGenEpoch dst{};
    GnssrSSRGenEpoch ref{};
    // Both destinations start with the same earlier epoch: sites 1 and 100 set to -1, with counts
    // of 70 and then 101.
    for (GnssrSSRGenEpoch* x : {&dst, &ref}) {
        si.value = -1.0;
        ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, x, 1, 4, 1, 70, &si), 0);
        ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, x, 1, 4, 100, 101, &si), 0);
    }
    // Copies the whole table in one call.
    ASSERT_EQ(GnssrSSRGenAddSatSiteSvIono(&dst, 1, 4, src), 0);
    // The general way: each site of the bitmap within the count that has an
    // item, with the source's count.
    for (uint32_t k = 0; k < src->count; ++k)
        if ((src->bitmap[k / 64] >> (k % 64) & 1) && src->items[k]) {
            // Each add passes the source count of 130, so the reference ends with the same count
            // as the copy.
            ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &ref, 1, 4, k, src->count,
                                               static_cast<const GnssrSSRGenSiteIono*>(src->items[k])),
                      0);
        }
    const GnssrSSRGenSiteTable* a = dst.site_sv_iono[1][3];
    const GnssrSSRGenSiteTable* b = ref.site_sv_iono[1][3];
    ASSERT_EQ(a->count, b->count);
    ASSERT_EQ(a->count, 130u);
    // 130 sites need (130 + 63) / 64 = 3 bitmap words.
    for (uint32_t w = 0; w < (a->count + 63) / 64; ++w) EXPECT_EQ(a->bitmap[w], b->bitmap[w]) << "word " << w;
    for (uint32_t k = 0; k < a->count; ++k) {
        if (!(a->bitmap[k / 64] >> (k % 64) & 1)) continue;
        const auto* x = static_cast<const GnssrSSRGenSiteIono*>(a->items[k]);
        const auto* y = static_cast<const GnssrSSRGenSiteIono*>(b->items[k]);
        ASSERT_TRUE(x && y) << "site " << k;
        EXPECT_EQ(x->value, y->value) << "site " << k;
        EXPECT_EQ(x->key.epoch, y->key.epoch);
        EXPECT_EQ(x->key.group, y->key.group);
    }
    // The system masks and present flags agree as well.
    EXPECT_EQ(dst.site_sv_iono_mask[1], ref.site_sv_iono_mask[1]);
    EXPECT_EQ(dst.site_sv_iono_present, ref.site_sv_iono_present);
    // Restored so that TearDown frees the item with the epoch.
    src->items[64] = gone;
    GnssrSSRGenFreeEpochComponents(&dst);
    GnssrSSRGenFreeEpochComponents(&ref);
}

}  // namespace
