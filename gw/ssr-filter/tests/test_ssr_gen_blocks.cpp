// Block intake of the SSR generation store: the block sequence and its edge
// cases, round trips of every component through a writer of the format,
// and the refusal of every truncated or out-of-range body with the slot
// left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ssr_block_writer.h"
#include "ssr_filter/ssr_gen_blocks.h"

namespace {

using ssrblocks::Bytes;
using ssrblocks::component;
using ssrblocks::end_block;
using ssrblocks::header;
using ssrblocks::put;

constexpr uint16_t kWeek = 2345;
constexpr uint32_t kT = 1230;
constexpr GnssrSSRGenKey kKey{kT / 5, 0, {}};

// All component types the writer knows, and type 5, which is ignored.
const Bytes kTypes = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13};

// Fixture around one generation control and its block state; `src` is an epoch filled through the
// setters and fed to the block writer, so that a stored slot can be compared with it.
class SsrGenBlocks : public ::testing::Test {
protected:
    void SetUp() override { new_control(); }
    // Frees the block state, the components that `src` allocated and the control. `new_control`
    // frees the first and last of these again, so every case in a loop starts clean.
    void TearDown() override {
        GnssrSSRGenFreeBlockState(&st);
        GnssrSSRGenFreeEpochComponents(&src);
        GnssrSSRGenFreeControl(&c);
    }
    // A fresh control with a 5 s and a 30 s group, and no block state.
    void new_control() {
        // Called from SetUp and once per case, so any earlier state and control are dropped first.
        // The 5 s group gets index 0 and the 30 s group index 1; headers name the group by this
        // index.
        GnssrSSRGenFreeBlockState(&st);
        GnssrSSRGenFreeControl(&c);
        ASSERT_EQ(GnssrSSRGenNewControl(&c), 0);
        add_group(5, 1);
        add_group(30, 2);
    }
    // Each group gets one type entry. The count and created outputs are not checked, only the
    // return code.
    void add_group(uint16_t interval, uint8_t key) {
        GnssrSSRGenGroupDef d{};
        d.interval = interval;
        d.key = key;
        d.count = 1;
        d.types[0] = {11, 3, 0, 0};
        uint32_t n = 0;
        int created = 0;
        ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
    }

    // Results seen in these tests: 1 for an accepted header, 2 for a body read, 0 for the end
    // block, and SSRGEN_ codes for refusals. `f`, when given, receives the due-group flags.
    int add(const Bytes& b, uint32_t* f = nullptr) {
        return GnssrSSRGenAddBlock(c, &st, uint32_t(b.size()), b.data(), f);
    }
    // Results of each block of a sequence.
    std::vector<int> feed(const std::vector<Bytes>& blocks) {
        std::vector<int> out;
        for (const Bytes& b : blocks) out.push_back(add(b));
        return out;
    }
    // The whole sequence of the given component types of the source epoch.
    std::vector<Bytes> sequence(const Bytes& types, uint32_t layout, double seconds = kT, uint8_t group = 0) {
        std::vector<Bytes> out = {header(group, kWeek, seconds, types)};
        for (uint8_t t : types) out.push_back(component(src, t, layout));
        out.push_back(end_block());
        return out;
    }
    // Returns null when the group has no epoch at that time, because the return code of the getter
    // is ignored and `e` stays null.
    GnssrSSRGenEpoch* slot_at(uint32_t group, uint32_t t) {
        GnssrSSRGenEpoch* e = nullptr;
        GnssrSSRGenGetEpoch(c, group, &e, kWeek, t);
        return e;
    }

    // An epoch with items of every component, filled through the setters.
    void fill_source() {
        // `list` overwrites all six values with scale*(i+1)+0.125 before each setter; for example
        // scale 2.0 gives 2.125, 4.125, 6.125. `n` picks how many are used, down to 0 for an empty
        // list.
        std::vector<double> d = {1.5, -2.25, 3.0, 4.125, -5.5, 6.0};
        auto list = [&](uint32_t n, double scale) {
            for (uint32_t i = 0; i < 6; ++i) d[i] = scale * (i + 1) + 0.125;
            return GnssrSSRGenValueList{kKey, n, d.data(), 0};
        };
        GnssrSSRGenValueList l = list(4, 1.0);
        ASSERT_EQ(GnssrSSRGenSetGlobalIono(c, &src, &l), 0);
        l = list(3, 2.0);
        ASSERT_EQ(GnssrSSRGenSetGlobalTropo(c, &src, &l), 0);
        l = list(2, 3.0);
        ASSERT_EQ(GnssrSSRGenSetRegionalTropo(c, &src, &l), 0);
        // clang-format off
        const struct { int g, sat; } orbit_sats[] = {{0, 2}, {0, 4}, {2, 36}, {5, 1}};
        // clang-format on
        for (const auto& s : orbit_sats) {
            // The IOD is three times the satellite number, and the last value is -0.6 times the
            // system index, so items of different satellites differ.
            GnssrSSRGenOrbit o{kKey, uint32_t(s.sat * 3), {0.1 * s.sat, 0.2, 0.3, 0.4, 0.5, -0.6 * s.g}};
            ASSERT_EQ(GnssrSSRGenAddOrbit(c, &src, s.g, s.sat, &o), 0);
        }
        GnssrSSRGenClock k{kKey, 77, {1.25, -0.5, 1e-3}};
        ASSERT_EQ(GnssrSSRGenAddClock(c, &src, 0, 2, &k), 0);
        k.iod = 3;
        ASSERT_EQ(GnssrSSRGenAddClock(c, &src, 1, 24, &k), 0);
        GnssrSSRGenCodeBias cb{kKey, -1.5};
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &src, 0, 5, 0, 0, &cb), 0);
        cb.bias = 2.75;
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &src, 0, 5, 1, 1, &cb), 0);
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &src, 2, 11, 0, 1, &cb), 0);
        GnssrSSRGenPhaseBias pb{kKey, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0.375};
        ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, &src, 0, 5, 2, 0, &pb), 0);
        ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, &src, 4, 193, 0, 0, &pb), 0);
        GnssrSSRGenRa ra{kKey, 7, 1, 0, 1, 3, 12.5, 0.25};
        ASSERT_EQ(GnssrSSRGenAddRa(c, &src, 0, 5, 0, 0, &ra), 0);
        ra = GnssrSSRGenRa{kKey, 9, 0, 1, 0, 0, -4.0, 0.0};
        ASSERT_EQ(GnssrSSRGenAddRa(c, &src, 5, 30, 1, 0, &ra), 0);
        l = list(2, 4.0);
        ASSERT_EQ(GnssrSSRGenAddSvGlobalIono(c, &src, 0, 7, &l), 0);
        l = list(1, 5.0);
        ASSERT_EQ(GnssrSSRGenAddSvGlobalIono(c, &src, 6, 14, &l), 0);
        l = list(3, 6.0);
        ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, &src, 0, 7, &l), 0);
        l = list(0, 7.0);
        ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, &src, 3, 120, &l), 0);
        // Sites 0, 5 and 69 of a 70-site table; site 69 lies in the second 64-bit bitmap word.
        for (uint32_t site : {0u, 5u, 69u}) {
            GnssrSSRGenSiteIono si{kKey, 0.01 * site};
            ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &src, 0, 7, site, 70, &si), 0);
        }
        GnssrSSRGenSiteIono si{kKey, -0.5};
        ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &src, 1, 1, 2, 3, &si), 0);
        // Site counts of 130. The value count is site%3+1: site 1 gives 2, site 64 gives 2 and
        // site 129 gives 1.
        for (uint32_t site : {1u, 64u, 129u}) {
            l = list(site % 3 + 1, 8.0 + site);
            ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, &src, site, 130, &l), 0);
        }
    }

    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenBlockState* st = nullptr;
    KXFilterStateFlags flags{};
    GnssrSSRGenEpoch src{};
};

// Each case runs on a fresh control and checks the block results together with what the slot holds
// afterwards. The source has GPS orbits for satellites 2 and 4, a clock for satellite 2, and a
// code bias of satellite 5 at frequency 1, signal 1.
TEST_F(SsrGenBlocks, EdgeCasesOfTheSequence) {
    GnssrSSRGenOrbit o{kKey, 5, {1, 2, 3, 4, 5, 6}};
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &src, 0, 2, &o), 0);
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &src, 0, 4, &o), 0);
    GnssrSSRGenClock k{kKey, 5, {1, 2, 3}};
    ASSERT_EQ(GnssrSSRGenAddClock(c, &src, 0, 2, &k), 0);
    GnssrSSRGenCodeBias cb{kKey, 0.5};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &src, 0, 5, 1, 1, &cb), 0);
    // Both bodies are written once in layout 0 and reused in several cases.
    const Bytes orbit = component(src, 3, 0);
    const Bytes clock = component(src, 4, 0);
    struct Case {
        const char* name;
        std::vector<Bytes> blocks;
        std::vector<int> results;
        std::function<void()> check;
        int32_t code_bias_ref = 0;
    };
    // Once a block is refused with SSRGEN_BLOCK_ORDER, the sequence is abandoned: the following
    // blocks, the end block included, get SSRGEN_NOT_A_HEADER, and no slot is opened.
    const Case cases[] = {
        {"n = 0 opens the slot and stores nothing",
         {header(0, kWeek, kT, {}), end_block()},
         {1, 0},
         [&] {
             GnssrSSRGenEpoch* e = slot_at(0, kT);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->orbit_present + e->clock_present + e->global_iono_present, 0);
         }},
        {"1229.95 s selects the slot of 1230",
         {header(1, kWeek, 1229.95, {}), end_block()},
         {1, 0},
         [&] {
             GnssrSSRGenEpoch* e = slot_at(1, 1230);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->seconds, 1230.0);
         }},
        {"types 3, 4 then a 4: out of order, and a header is needed",
         {header(0, kWeek, kT, {3, 4}), clock, orbit, end_block()},
         {1, SSRGEN_BLOCK_ORDER, SSRGEN_NOT_A_HEADER, SSRGEN_NOT_A_HEADER},
         [&] { EXPECT_EQ(slot_at(0, kT), nullptr); }},
        {"a header in the middle of a sequence ends it",
         {header(0, kWeek, kT, {3, 4}), orbit, header(0, kWeek, kT, {}), end_block()},
         {1, 2, SSRGEN_BLOCK_ORDER, SSRGEN_NOT_A_HEADER},
         [&] { EXPECT_EQ(slot_at(0, kT), nullptr); }},
        {"a third block that is not the end block: refused, nothing stored",
         {header(0, kWeek, kT, {3, 4}), orbit, clock, orbit, end_block()},
         {1, 2, 2, SSRGEN_BLOCK_ORDER, SSRGEN_NOT_A_HEADER},
         [&] { EXPECT_EQ(slot_at(0, kT), nullptr); }},
        {"mask bits 1 and 3 carry satellites 2 and 4",
         {header(0, kWeek, kT, {3}), orbit, end_block()},
         {1, 2, 0},
         [&] {
             // Satellite numbers map to mask bits number minus one: satellite 2 sets bit 1 and
             // satellite 4 sets bit 3, so the mask is 0b1010. Item 3 holds satellite 4, whose last
             // value is 6.
             GnssrSSRGenEpoch* e = slot_at(0, kT);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->orbit_mask[0], 0b1010u);
             EXPECT_EQ(e->orbit_present, 1);
             ASSERT_TRUE(e->orbits[0][1] && e->orbits[0][3]);
             EXPECT_EQ(e->orbits[0][3]->v[5], 6.0);
         }},
        {"the code-bias reference option adds the reference signal's zero bias",
         {header(0, kWeek, kT, {6}), component(src, 6, 0), end_block()},
         {1, 2, 0},
         [&] {
             // Index 4 is satellite 5. With the option on, bit 0 (reference signal 0 of system 0)
             // is added next to the transmitted bit 13. The reference bias is 0, and the
             // transmitted bias keeps 0.5.
             GnssrSSRGenEpoch* e = slot_at(0, kT);
             ASSERT_NE(e, nullptr);
             const GnssrSSRGenSatBias* b = e->code_biases[0][4];
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(b->mask, (1u << 13) | 1u);
             EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(b, 0, 0))->bias, 0.0);
             EXPECT_EQ(static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(b, 1, 1))->bias, 0.5);
         },
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        new_control();
        // Both settings go on the fresh control before any block is fed, so each case sees only
        // its own option.
        c->code_bias_ref = k.code_bias_ref;
        c->ref_signals[0] = 0;  // 1C
        EXPECT_EQ(feed(k.blocks), k.results);
        k.check();
    }
}

// Layout 0, 1 and 2 each write to their own 5 s slot (1230, 1235 and 1240 s) so that one layout
// cannot pass on another's data. The control's layout is set to the one the writer uses.
TEST_F(SsrGenBlocks, EveryComponentRoundTripsForEachLayoutVersion) {
    fill_source();
    for (uint32_t layout : {0u, 1u, 2u}) {
        SCOPED_TRACE("layout version " + std::to_string(layout));
        c->block_layout = layout;
        Bytes types = kTypes;
        // Type 5 is listed in the header after types 1, 2 and 3. Its body is inserted at the
        // matching position, after the header and those three bodies. Its block is read (result 2)
        // and its contents are not checked.
        types.insert(types.begin() + 3, 5);  // ignored
        std::vector<Bytes> blocks = sequence(kTypes, layout, kT + 5.0 * layout);
        blocks.insert(blocks.begin() + 4, Bytes{5, 0, 1, 2, 3});
        blocks[0] = header(0, kWeek, kT + 5.0 * layout, types);
        std::vector<int> expect(blocks.size(), 2);
        expect.front() = 1;
        expect.back() = 0;
        EXPECT_EQ(feed(blocks), expect);
        GnssrSSRGenEpoch* e = slot_at(0, kT + 5 * layout);
        ASSERT_NE(e, nullptr);
        ssrblocks::expect_same_slot(src, *e, layout);
    }
}

// First a full layout-2 sequence stores every component. Then each body is cut to every shorter
// length and sent alone. The refusal comes at the end block, and the slot must still equal the
// source.
TEST_F(SsrGenBlocks, EveryTruncatedBodyIsRefusedAndLeavesTheSlot) {
    fill_source();
    c->block_layout = 2;
    ASSERT_EQ(feed(sequence(kTypes, 2)).back(), 0);
    GnssrSSRGenEpoch* e = slot_at(0, kT);
    ASSERT_NE(e, nullptr);
    for (uint8_t type : kTypes) {
        const Bytes full = component(src, type, 2);
        // A cut to the first two bytes counts as an empty body; anything longer but incomplete
        // counts as a bad body.
        for (size_t n = 2; n < full.size(); ++n) {
            const Bytes cut(full.begin(), full.begin() + long(n));
            ASSERT_EQ(feed({header(0, kWeek, kT, {type}), cut, end_block()}),
                      (std::vector<int>{1, 2, n <= 2 ? SSRGEN_EMPTY_BODY : SSRGEN_BAD_BODY}))
                << "type " << int(type) << " cut to " << n << " of " << full.size() << " bytes";
        }
        ssrblocks::expect_same_slot(src, *e, 2);
        // Stops after the first type that fails so that one fault does not flood the output with
        // hundreds of messages.
        if (HasFailure()) return;
    }
}

TEST_F(SsrGenBlocks, OutOfRangeBodiesAreRefusedAndLeaveTheSlot) {
    fill_source();
    ASSERT_EQ(feed(sequence(kTypes, 0)).back(), 0);
    GnssrSSRGenEpoch* e = slot_at(0, kT);
    ASSERT_NE(e, nullptr);
    // Writes one 64-bit satellite mask per system, with `m` only for system `g`.
    auto masks = [](Bytes& b, int g, uint64_t m) {
        for (int k = 0; k < SSRGEN_SYS; ++k) put(b, k == g ? m : uint64_t(0));
    };
    auto key_value = [](Bytes& b) {
        put(b, kKey);
        put(b, 1.0);
    };
    // Sixty-four zero bytes follow, the size of one layout-0 orbit item, so the refusal comes from
    // the bit and not from a short body.
    Bytes galileo_bit_40 = {3, 0};  // Galileo has 36 slots
    masks(galileo_bit_40, 2, uint64_t(1) << 40);
    ssrblocks::zeros(galileo_bit_40, 64);
    Bytes gps_signal_31 = {6, 0};  // no GPS signal at bit 31
    masks(gps_signal_31, 0, 1);
    // The body asks for signal bit 31 of a GPS satellite, then gives a key and a value.
    put(gps_signal_31, uint32_t(1) << 31);
    key_value(gps_signal_31);
    Bytes sites_below_zero = {11, 0};
    masks(sites_below_zero, 0, 1);
    put(sites_below_zero, int32_t(-1));
    // The table declares 3 sites but marks site 5 in its bitmap.
    Bytes site_past_count = {11, 0};
    masks(site_past_count, 0, 1);
    put(site_past_count, int32_t(3));
    put(site_past_count, uint64_t(1) << 5);
    key_value(site_past_count);
    Bytes too_many_sites = {13, 0};
    put(too_many_sites, int32_t(SSRGEN_MAX_SITES + 1));
    // A list count far larger than the 68 zero bytes that follow it.
    Bytes huge_list = {1, 0};
    put(huge_list, kKey);
    put(huge_list, uint32_t(0xFFFFFFFF));
    ssrblocks::zeros(huge_list, 4 + 64);
    // An orbit body of sound items whose last satellite has no item.
    Bytes item_missing = component(src, 3, 0);
    // Dropping the last 64 bytes removes exactly the item of the last masked satellite.
    item_missing.resize(item_missing.size() - 64);
    for (const Bytes& b :
         {galileo_bit_40, gps_signal_31, sites_below_zero, site_past_count, too_many_sites, huge_list, item_missing}) {
        // Every body is read (result 2) and the refusal is reported at the end block. The slot
        // stored first must be unchanged afterwards.
        EXPECT_EQ(feed({header(0, kWeek, kT, {b[0]}), b, end_block()}), (std::vector<int>{1, 2, SSRGEN_BAD_BODY}))
            << "type " << int(b[0]);
    }
    ssrblocks::expect_same_slot(src, *e, 0);
}

TEST_F(SsrGenBlocks, RefusedHeadersStartNoSequence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Removing the last byte leaves the header one type byte short of its list.
    Bytes short_list = header(0, kWeek, kT, {3, 4});
    short_list.pop_back();
    Bytes short_fixed = header(0, kWeek, kT, {});
    short_fixed.pop_back();
    // clang-format off
    const struct { const char* name; Bytes block; int rc; } cases[] = {
        {"one byte",                       {0},                                       SSRGEN_SHORT_BLOCK},
        {"shorter than the fixed part",    short_fixed,                               SSRGEN_SHORT_BLOCK},
        {"shorter than its type list",     short_list,                                SSRGEN_SHORT_BLOCK},
        {"more than 14 components",        header(0, kWeek, kT, Bytes(15, 3)),        SSRGEN_TOO_MANY_BLOCKS},
        {"group index past the end",       header(2, kWeek, kT, {}),                  SSRGEN_BAD_GROUP},
        {"NaN seconds",                    header(0, kWeek, nan, {}),                 SSRGEN_BAD_BODY},
        {"infinite seconds",               header(0, kWeek, HUGE_VAL, {}),            SSRGEN_BAD_BODY},
        {"negative seconds",               header(0, kWeek, -1.0, {}),                SSRGEN_BAD_BODY},
        {"seconds past the week",          header(0, kWeek, 604800.0, {}),            SSRGEN_BAD_BODY},
        {"not a header",                   {3, 0, 0, 0},                              SSRGEN_NOT_A_HEADER},
    };
    // clang-format on
    for (const auto& k : cases) {
        // The end block right after each refused header shows that no sequence was left open.
        EXPECT_EQ(add(k.block), k.rc) << k.name;
        EXPECT_EQ(add(end_block()), SSRGEN_NOT_A_HEADER) << k.name << ": no sequence in progress";
    }
    // Neither group's ring counted an epoch, so no refused header opened a slot.
    EXPECT_EQ(c->groups[0]->ring->counter + c->groups[1]->ring->counter, 0u);
    // The last tenth of a second of the week is second 0 of the next week.
    EXPECT_EQ(feed({header(0, kWeek, 604799.95, {}), end_block()}), (std::vector<int>{1, 0}));
    GnssrSSRGenEpoch* e = slot_at(0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->week, kWeek + 1);
    EXPECT_EQ(e->seconds, 0.0);
}

// The orbit body is one byte short, the clock and code-bias bodies are sound, and the type-5 body
// is empty.
TEST_F(SsrGenBlocks, RefusedBodiesDoNotStopTheOthers) {
    fill_source();
    Bytes bad_orbit = component(src, 3, 0);
    bad_orbit.pop_back();
    const std::vector<Bytes> blocks = {
        header(0, kWeek, kT, {3, 4, 5, 6}), bad_orbit, component(src, 4, 0), {5, 0}, component(src, 6, 0), end_block()};
    // The first refusal is returned once every other body is read.
    EXPECT_EQ(feed(blocks), (std::vector<int>{1, 2, 2, 2, 2, SSRGEN_BAD_BODY}));
    // The refused orbit is not stored, while the clock and code biases of the same sequence are.
    GnssrSSRGenEpoch* e = slot_at(0, kT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->orbit_present, 0);
    EXPECT_EQ(e->clock_mask[0], src.clock_mask[0]);
    EXPECT_EQ(e->clock_mask[1], src.clock_mask[1]);
    EXPECT_EQ(e->code_bias_mask[2], src.code_bias_mask[2]);
    // Only an empty body: its own code.
    EXPECT_EQ(feed({header(0, kWeek, kT, {5}), {5, 0}, end_block()}), (std::vector<int>{1, 2, SSRGEN_EMPTY_BODY}));
}

// A second sequence of the same three types, written from another epoch, must leave only that
// epoch's satellites in each component, not a union with the first.
TEST_F(SsrGenBlocks, BodiesReplaceTheComponentsSatellites) {
    fill_source();
    ASSERT_EQ(feed(sequence({3, 6, 11}, 0)).back(), 0);
    GnssrSSRGenEpoch other{};
    GnssrSSRGenOrbit o{kKey, 1, {9, 9, 9, 9, 9, 9}};
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &other, 0, 9, &o), 0);
    GnssrSSRGenCodeBias cb{kKey, 9.0};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &other, 0, 5, 0, 0, &cb), 0);
    GnssrSSRGenSiteIono si{kKey, 9.0};
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &other, 0, 7, 1, 2, &si), 0);
    const std::vector<Bytes> blocks = {header(0, kWeek, kT, {3, 6, 11}), component(other, 3, 0), component(other, 6, 0),
                                       component(other, 11, 0), end_block()};
    EXPECT_EQ(feed(blocks).back(), 0);
    GnssrSSRGenEpoch* e = slot_at(0, kT);
    ASSERT_NE(e, nullptr);
    // Only GPS satellite 9 remains, and the Galileo and system-5 orbits of the first sequence are
    // gone.
    EXPECT_EQ(e->orbit_mask[0], uint64_t(1) << 8);
    EXPECT_EQ(e->orbit_mask[2] | e->orbit_mask[5], 0u);
    EXPECT_EQ(e->code_bias_mask[2], 0u);
    EXPECT_EQ(e->code_biases[0][4]->mask, 1u);  // the earlier signal 2W of G05 is gone
    // Bitmap value 2 is site 1, the only site of the new table. System 1's site ionosphere from
    // the first sequence is cleared.
    EXPECT_EQ(e->site_sv_iono[0][6]->bitmap[0], 2u);
    EXPECT_EQ(e->site_sv_iono_mask[1], 0u);
    // `other` is not a fixture member, so its components are freed here.
    GnssrSSRGenFreeEpochComponents(&other);
}

// A body without satellites clears its component: the merge's kept copies
// of biases and site tables must see a change.
TEST_F(SsrGenBlocks, AnEmptyBodyGivesTheClearedTablesAFreshChangeNumber) {
    // Stores code biases, phase biases, ambiguity records and site ionosphere, then clears them
    // one type at a time with a body from an empty epoch.
    fill_source();
    ASSERT_EQ(feed(sequence({6, 7, 8, 11}, 0)).back(), 0);
    GnssrSSRGenEpoch* e = slot_at(0, kT);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->code_bias_mask[0], 0u);
    ASSERT_NE(e->site_sv_iono_mask[0], 0u);
    for (uint8_t type : {6, 7, 8, 11}) {
        SCOPED_TRACE(int(type));
        const uint64_t bias = e->bias_stamp;
        const uint64_t site = e->site_sv_iono_stamp;
        GnssrSSRGenEpoch empty{};
        EXPECT_EQ(feed({header(0, kWeek, kT, {type}), component(empty, type, 0), end_block()}).back(), 0);
        // The same slot is kept and cleared in place, not replaced by a new one.
        ASSERT_EQ(slot_at(0, kT), e);
        // Types 6 to 8 must change the bias stamp and type 11 the site-ionosphere stamp.
        EXPECT_NE(type == 11 ? e->site_sv_iono_stamp : e->bias_stamp, type == 11 ? site : bias);
    }
    // After the four empty bodies no system has any of the four components left.
    for (int g = 0; g < SSRGEN_SYS; ++g)
        EXPECT_EQ(e->code_bias_mask[g] | e->phase_bias_mask[g] | e->ra_mask[g] | e->site_sv_iono_mask[g], 0u);
}

TEST_F(SsrGenBlocks, DueGroupFlags) {
    // 99 is a sentinel: the header must overwrite it with 0.
    uint32_t f = 99;
    // Second 35 is due for the 5 s group only.
    ASSERT_EQ(add(header(0, kWeek, 35.0, {}), &f), 1);
    EXPECT_EQ(f, 0u);
    ASSERT_EQ(add(end_block(), &f), 0);
    // Only one group is due at second 35 and it now holds that epoch, so both flags are set.
    EXPECT_EQ(f, SSRGEN_BLOCK_ALL_DUE | SSRGEN_BLOCK_ONE_DUE);
    // Second 60 is due for both; the 30 s group has an epoch, but not 60.
    ASSERT_EQ(feed({header(1, kWeek, 30.0, {}), end_block()}).back(), 0);
    ASSERT_EQ(add(header(0, kWeek, 60.0, {})), 1);
    ASSERT_EQ(add(end_block(), &f), 0);
    EXPECT_EQ(f, 0u);
    ASSERT_EQ(add(header(1, kWeek, 60.0, {})), 1);
    ASSERT_EQ(add(end_block(), &f), 0);
    // With both groups due at 60 and both now holding it, only SSRGEN_BLOCK_ALL_DUE is set;
    // SSRGEN_BLOCK_ONE_DUE stays clear with two groups due.
    EXPECT_EQ(f, SSRGEN_BLOCK_ALL_DUE);
}

}  // namespace
