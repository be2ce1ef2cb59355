// Conditional fixing of a state store on an epoch slot: the match of every
// kind with fix, drop and drop bits, identifier and site ranges, the
// sequence counter, issue-of-data changes with the clock search, the
// relative factor across the week, the covariance effect on correlated
// states against a dense computation, and the failure lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ssr_filter/ssr_gen_fix.h"

namespace {

// Week and seconds that `new_store` gives every store. `orbit_change` checks that it receives
// these two values, and the failure lines print them as 2345-1234.5.
constexpr uint16_t kWeek = 2345;
constexpr double kStoreSeconds = 1234.5;
// With `run`'s default fixing time of 520 s, an item under this key is 20 s old. That age only
// matters when a rate is nonzero, as the relative-factor test shows.
constexpr GnssrSSRGenKey kKey{100, 0, {}};  // epoch 100 of the 5 s group: 500 s

// Block B of orbit and clock sets: the issue of data at bytes 16..19.
std::vector<uint8_t> iod_block(int32_t iod) {
    // The block is 24 zero bytes with the issue of data copied at offset 16 in host byte order.
    // The issue-of-data test reads it back from offset 16 the same way after a change.
    std::vector<uint8_t> b(24, 0);
    std::memcpy(b.data() + 16, &iod, 4);
    return b;
}
// Block B of reference-ambiguity sets: the sequence counter first.
std::vector<uint8_t> ra_block(uint32_t sequence) {
    // The sequence counter is copied at offset 0. The reference-ambiguity test shows a set is
    // fixed only when this value equals the epoch item's sequence (7 against 8 is left alone).
    std::vector<uint8_t> b(24, 0);
    std::memcpy(b.data(), &sequence, 4);
    return b;
}

// One call of the set function.
struct SetCall {
    uint8_t category;
    uint8_t sub_category;
    std::vector<uint16_t> ids;
    std::vector<double> values;
    // Pointer as the set function received it. The checks expect it non-null only for
    // reference-ambiguity sets (category 11, sub-category 9), and one test reads its sequence
    // after `run` returns.
    const GnssrSSRGenRa* ra;
    std::vector<double> x;  // the set's states at the call
};

// The fixture holds one control with two groups, one state store and one epoch. `record` is the
// set function; it reaches the fixture through the user pointer that `run` passes as this and
// appends to `calls`.
class ConditionalFix : public ::testing::Test {
protected:
    void SetUp() override {
        // The control must exist before groups are added, and the groups before the store is used,
        // so the order here matters.
        ASSERT_EQ(GnssrSSRGenNewControl(&c), 0);
        // The two groups each carry one type, {11, 3, 0, 0}. The key field is the interval
        // narrowed to a byte, which holds for 5 and 30.
        add_group(5);
        add_group(30);
        new_store();
    }
    // Frees in the reverse order of creation: store, epoch components, control.
    void TearDown() override {
        KXStatesFree(&s);
        GnssrSSRGenFreeEpochComponents(&e);
        GnssrSSRGenFreeControl(&c);
    }
    void add_group(uint16_t interval) {
        GnssrSSRGenGroupDef d{};
        d.interval = interval;
        d.key = uint8_t(interval);
        d.count = 1;
        d.types[0] = {11, 3, 0, 0};
        uint32_t n = 0;
        int created = 0;
        KXFilterStateFlags flags{};
        // The count and created outputs are not checked; only the return code is.
        ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, &flags, &n, &created), 0);
    }
    // Definition indices belong to one store. `defs` is cleared together with the store, so
    // `add_set` never reuses an index from a freed store.
    void new_store() {
        KXStatesFree(&s);
        defs.clear();
        ASSERT_EQ(KXStatesNew(&s), 0);
        KXStatesSetEpoch(s, kWeek, kStoreSeconds);
    }
    // Frees the epoch's components, then resets the epoch to empty, so items from an earlier case
    // cannot match sets in the next one.
    void new_epoch() {
        GnssrSSRGenFreeEpochComponents(&e);
        e = GnssrSSRGenEpoch{};
    }

    // Adds a set (its definition made on first use) with the given states
    // and variances 1 + i.
    uint32_t add_set(uint8_t cat, uint8_t sub, uint8_t ssc, const std::vector<uint16_t>& ids,
                     const std::vector<double>& x, const std::vector<uint8_t>& blk = {}) {
        // The key is the full kind. The definition is made on first use with that call's
        // identifier and state counts, so later sets of the same kind are expected to have the
        // same sizes.
        const auto key = std::make_tuple(cat, sub, ssc);
        if (!defs.count(key)) {
            uint32_t d = 0;
            // `EXPECT` rather than `ASSERT`, because a fatal assertion cannot be used in a
            // function returning a value.
            EXPECT_EQ(KXStatesAddDefinition(s, cat, sub, ssc, uint32_t(ids.size()), uint32_t(x.size()), 0, 1, 0, 0, 0,
                                            nullptr, 8, 0, &d),
                      0);
            defs[key] = d;
        }
        std::vector<double> var(x.size());
        // State i gets variance 1 + i. So state 0 has variance 1, which `correlate` and the
        // witness expectation in the kind test rely on.
        for (size_t i = 0; i < var.size(); ++i) var[i] = 1.0 + double(i);
        uint32_t idx = 0;
        // An empty block is passed as a null pointer with size 0.
        EXPECT_EQ(KXStatesAddSet(s, defs[key], uint32_t(ids.size()), ids.data(), kWeek, x.data(), kStoreSeconds,
                                 var.data(), uint32_t(blk.size()), blk.empty() ? nullptr : blk.data(), 0, nullptr, 0,
                                 &idx, nullptr, 0, 0),
                  0);
        // Set indices are 1-based. `find`, `states` and `correlate` all subtract one, and 0 means
        // no set.
        return idx;
    }
    // The set of the kind and identifiers, or 0.
    uint32_t find(uint8_t cat, uint8_t sub, uint8_t ssc, const std::vector<uint16_t>& ids) {
        // Walks the used list from `used_head` through the `next` links; a link of 0 ends it.
        for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) {
            const KXStateSet& set = s->sets[j - 1];
            const KXStateDef& d = s->defs[set.definition];
            // Identifier vectors compare by length and content, so a set with extra or missing
            // identifiers does not match.
            if (d.category == cat && d.sub_category == sub && d.sub_sub_category == ssc &&
                std::vector<uint16_t>(set.ids, set.ids + set.id_count) == ids)
                return j;
        }
        return 0;
    }
    // `first` is a 1-based position in X. The result is a copy, so later changes to the store are
    // not reflected in it.
    std::vector<double> states(uint32_t set) {
        const KXStateSet& st = s->sets[set - 1];
        return std::vector<double>(s->X + st.first - 1, s->X + st.first - 1 + st.states);
    }
    // Correlates a set's first state with another set's state (variances 1).
    void correlate(uint32_t a, uint32_t b, double cov) {
        // Writes one covariance entry between the first states of sets a and b. With both
        // variances 1 and cov 0.5, fixing a's first state from 10 to v moves b's first state by
        // 0.5 × (v − 10).
        s->P[kf_pidx(s->sets[a - 1].first - 1, s->sets[b - 1].first - 1)] = cov;
    }

    // The two unnamed byte arguments and the two unnamed int arguments are ignored. Only the kind,
    // the identifiers, the values and the reference-ambiguity pointer are recorded.
    static void record(uint8_t cat, uint8_t sub, uint8_t, uint8_t, uint32_t n_ids, const uint16_t* ids, uint32_t n,
                       const double* values, void* user, int, int, const GnssrSSRGenRa* ra) {
        auto* self = static_cast<ConditionalFix*>(user);
        SetCall call{cat, sub, std::vector<uint16_t>(ids, ids + n_ids), std::vector<double>(values, values + n),
                     ra,  {}};
        // The set's states as the function sees them (after any issue-of-data change).
        for (uint32_t j = self->s->pool->used_head; j; j = self->s->sets[j - 1].next) {
            const KXStateSet& set = self->s->sets[j - 1];
            const KXStateDef& d = self->s->defs[set.definition];
            if (d.category == cat && d.sub_category == sub &&
                std::vector<uint16_t>(set.ids, set.ids + set.id_count) == call.ids)
                call.x = self->states(j);
        }
        self->calls.push_back(call);
    }

    // Defaults: fixing time 520 s, all three rates 0, no stream and no prefix. `calls` is cleared
    // first so each check sees only this run's calls.
    int run(int fix, uint8_t drop, double seconds = 520.0, double rate_regional = 0.0, double rate_site_sv = 0.0,
            double rate_site_tropo = 0.0, FILE* out = nullptr, const char* prefix = nullptr) {
        calls.clear();
        return GnssrSSRGenConditionalFix(c, s, &e, nullptr, record, seconds, rate_regional, rate_site_sv,
                                         rate_site_tropo, this, fix, drop, out, prefix);
    }

    GnssrSSRGenControl* c = nullptr;
    KXStates* s = nullptr;
    GnssrSSRGenEpoch e{};
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, uint32_t> defs;
    std::vector<SetCall> calls;
};

// The list points into v without copying it, so v must outlive the list's use. The `const_cast`
// only satisfies the list's non-const field.
GnssrSSRGenValueList value_list(const std::vector<double>& v) {
    return GnssrSSRGenValueList{kKey, uint32_t(v.size()), const_cast<double*>(v.data()), 0};
}

// One kind: its set, how the epoch gets the item, the values it is fixed to.
struct KindCase {
    const char* name;
    uint8_t cat, sub, ssc;
    std::vector<uint16_t> ids;
    uint32_t states;
    std::vector<uint8_t> blk;
    // A drop bit of 0 marks kinds that have no drop bit; the kind test skips both drop variants
    // for them.
    uint8_t drop_bit;
    // Adds the kind's item to the epoch.
    std::function<void(GnssrSSRGenControl*, GnssrSSRGenEpoch*)> fill;
    // The values the set function is expected to receive. The first of them is the value the
    // witness expectation uses.
    std::vector<double> values;
};

const std::vector<KindCase>& kind_cases() {
    // These vectors are static so the value lists built inside the lambdas keep pointing at live
    // storage whenever `fill` is called.
    static const std::vector<double> gi = {1.5, 2.5}, gt = {0.3, 0.4, 0.5}, rt = {2.0}, rd = {0.1, 0.2, 0.3},
                                     svg = {4.0, 5.0}, rsv = {0.9}, st = {2.2, 0.1};
    static const std::vector<KindCase> cases = {
        {"global ionosphere",
         2,
         1,
         0,
         {},
         2,
         {},
         SSRGEN_DROP_GLOBAL_IONO,
         [](auto* c, auto* e) {
             const auto l = value_list(gi);
             GnssrSSRGenSetGlobalIono(c, e, &l);
         },
         gi},
        {"global troposphere",
         2,
         2,
         0,
         {},
         3,
         {},
         SSRGEN_DROP_GLOBAL_TROPO,
         [](auto* c, auto* e) {
             const auto l = value_list(gt);
             GnssrSSRGenSetGlobalTropo(c, e, &l);
         },
         gt},
        {"regional troposphere",
         3,
         2,
         0,
         {1},
         1,
         {},
         SSRGEN_DROP_REGIONAL_TROPO,
         [](auto* c, auto* e) {
             const auto l = value_list(rt);
             GnssrSSRGenSetRegionalTropo(c, e, &l);
         },
         rt},
        {"regional datum",
         3,
         14,
         0,
         {1},
         3,
         {},
         0,
         [](auto* c, auto* e) {
             const auto l = value_list(rd);
             GnssrSSRGenSetRegionalDatum(c, e, &l);
         },
         rd},
        {"satellite global ionosphere",
         11,
         1,
         0,
         {2, 11},
         2,
         {},
         SSRGEN_DROP_SV_GLOBAL_IONO,
         [](auto* c, auto* e) {
             const auto l = value_list(svg);
             GnssrSSRGenAddSvGlobalIono(c, e, 2, 11, &l);
         },
         svg},
        {"orbit",
         11,
         3,
         0,
         {0, 5},
         6,
         iod_block(12),
         0,
         [](auto* c, auto* e) {
             // Issue of data 12 matches `iod_block(12)` of the case's set, so no change function
             // is involved.
             const GnssrSSRGenOrbit o{kKey, 12, {0.1, 0.2, 0.3, 0.01, 0.02, 0.03}};
             GnssrSSRGenAddOrbit(c, e, 0, 5, &o);
         },
         {0.1, 0.2, 0.3, 0.01, 0.02, 0.03}},
        {"clock",
         11,
         4,
         0,
         {0, 5},
         3,
         iod_block(12),
         0,
         [](auto* c, auto* e) {
             const GnssrSSRGenClock k{kKey, 12, {1.0, 2.0, 3.0}};
             GnssrSSRGenAddClock(c, e, 0, 5, &k);
         },
         {1.0, 2.0, 3.0}},
        {"high-rate clock",
         11,
         4,
         1,
         {1, 24},
         1,
         {},
         0,
         [](auto* c, auto* e) {
             const GnssrSSRGenHrClock h{kKey, 0.75};
             GnssrSSRGenAddHrClock(c, e, 1, 24, &h);
         },
         {0.75}},
        {"code bias",
         11,
         5,
         0,
         {0, 5, 1, 1},
         1,
         {},
         0,
         [](auto* c, auto* e) {
             const GnssrSSRGenCodeBias b{kKey, -1.25};
             GnssrSSRGenAddCodeBias(c, e, 0, 5, 1, 1, &b);
         },
         {-1.25}},
        {"phase bias",
         11,
         6,
         0,
         {5, 30, 0, 0},
         1,
         {},
         0,
         [](auto* c, auto* e) {
             const GnssrSSRGenPhaseBias b{kKey, {}, 0.125};
             GnssrSSRGenAddPhaseBias(c, e, 5, 30, 0, 0, &b);
         },
         {0.125}},
        {"reference ambiguity",
         11,
         9,
         0,
         {1, 0, 5, 0, 0},
         1,
         ra_block(7),
         0,
         [](auto* c, auto* e) {
             // Sequence 7 matches the case's `ra_block(7)`.
             const GnssrSSRGenRa a{kKey, 7, 1, 1, 1, 0, 12.0, 0.5};
             GnssrSSRGenAddRa(c, e, 0, 5, 0, 0, &a);
         },
         {12.5}},
        {"regional satellite ionosphere",
         12,
         1,
         0,
         {0, 3, 120},
         1,
         {},
         SSRGEN_DROP_SV_REGIONAL_IONO,
         [](auto* c, auto* e) {
             const auto l = value_list(rsv);
             GnssrSSRGenAddSvRegionalIono(c, e, 3, 120, &l);
         },
         rsv},
        {"site troposphere",
         15,
         2,
         0,
         {1, 3},
         2,
         {},
         SSRGEN_DROP_SITE_TROPO,
         [](auto* c, auto* e) {
             const auto l = value_list(st);
             GnssrSSRGenAddSiteTropo(c, e, 2, 4, &l);
         },
         st},
        {"site-satellite ionosphere (20, 1)",
         20,
         1,
         0,
         {1, 2, 0, 7},
         1,
         {},
         SSRGEN_DROP_SITE_SV_IONO,
         [](auto* c, auto* e) {
             const GnssrSSRGenSiteIono it{kKey, 0.33};
             GnssrSSRGenAddSiteSvIono(c, e, 0, 7, 1, 3, &it);
         },
         {0.33}},
        {"site-satellite ionosphere (21, 1)",
         21,
         1,
         0,
         {1, 3, 0, 7},
         1,
         {},
         SSRGEN_DROP_SITE_SV_IONO,
         [](auto* c, auto* e) {
             const GnssrSSRGenSiteIono it{kKey, -0.25};
             GnssrSSRGenAddSiteSvIono(c, e, 0, 7, 2, 3, &it);
         },
         {-0.25}},
    };
    return cases;
}

// Variants: Fixed (fix 1, no drop), FixFlag0 (fix 0), DropBit (the kind's own bit), OtherDropBits
// (every other bit of the low seven) and Absent (no epoch item). Each variant gets a fresh store
// and epoch.
TEST_F(ConditionalFix, EveryKindIsFixedDroppedOrLeftAlone) {
    enum Variant { Fixed, FixFlag0, DropBit, OtherDropBits, Absent };
    for (const KindCase& k : kind_cases()) {
        for (Variant v : {Fixed, FixFlag0, DropBit, OtherDropBits, Absent}) {
            // The drop variants need a bit to set or to leave out.
            if ((v == DropBit || v == OtherDropBits) && !k.drop_bit) continue;
            SCOPED_TRACE(std::string(k.name) + ", variant " + std::to_string(int(v)));
            new_store();
            new_epoch();
            std::vector<double> x(k.states);
            // States start at 10, 11, …, so the first state differs from every expected value.
            for (uint32_t i = 0; i < k.states; ++i) x[i] = 10.0 + i;
            const uint32_t set = add_set(k.cat, k.sub, k.ssc, k.ids, x, k.blk);
            correlate(set, add_set(16, 7, 0, {0, 5}, {42.0}), 0.5);  // matches nothing
            if (v != Absent) k.fill(c, &e);
            const int fix = v == FixFlag0 ? 0 : 1;
            // OtherDropBits sets every low-seven bit except the kind's own, which must still leave
            // the kind fixed.
            const uint8_t drop = v == DropBit ? k.drop_bit : v == OtherDropBits ? uint8_t(0x7F & ~k.drop_bit) : 0;
            EXPECT_EQ(run(fix, drop), 0);
            // Whenever the item is present the set is removed. This holds when it is fixed,
            // dropped, or run with fix 0.
            const bool gone = v != Absent;
            EXPECT_EQ(find(k.cat, k.sub, k.ssc, k.ids) == 0, gone);
            // A fix moves the correlated state with it, a drop does not.
            const uint32_t witness = find(16, 7, 0, {0, 5});
            ASSERT_NE(witness, 0u);
            // Only a real fix moves the witness. FixFlag0 and DropBit remove the set but leave the
            // witness at 42.
            const bool fixed = v == Fixed || v == OtherDropBits;
            // Example, global ionosphere: 42 + 0.5 × (1.5 − 10) = 37.75. This holds because the
            // rates are 0, and the witness is correlated only with the set's first state, whose
            // variance is 1.
            EXPECT_DOUBLE_EQ(states(witness)[0], fixed ? 42.0 + 0.5 * (k.values[0] - 10.0) : 42.0);
            if (v == Absent) {
                EXPECT_TRUE(calls.empty());
                continue;
            }
            // Every present item gives exactly one call to the set function, whether it is fixed,
            // dropped, or run with fix 0.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].ids, k.ids);
            EXPECT_EQ(calls[0].values, k.values);
            // Only reference-ambiguity sets are passed the ambiguity record.
            EXPECT_EQ(calls[0].ra != nullptr, k.cat == 11 && k.sub == 9);
        }
    }
}

// The epoch holds one code bias, site troposphere for 0 and 1, and one site-satellite ionosphere.
// The sets below each differ from them in one identifier, as their comments state.
TEST_F(ConditionalFix, IdentifiersOutOfRangeMatchNothing) {
    GnssrSSRGenCodeBias b{kKey, 1.0};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, &e, 0, 5, 0, 0, &b), 0);
    const std::vector<double> one = {1.0};
    const auto l = value_list(one);
    ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, &e, 0, 2, &l), 0);
    ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, &e, 1, 2, &l), 0);
    GnssrSSRGenSiteIono si{kKey, 1.0};
    ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, &e, 0, 5, 0, 1, &si), 0);
    // clang-format off
    const struct { uint8_t cat, sub; std::vector<uint16_t> ids; } sets[] = {
        {11, 5, {7, 5, 0, 0}},       // no system 7
        {11, 5, {0, 65, 0, 0}},      // past GPS
        {11, 5, {0, 0, 0, 0}},       // satellite 0
        {11, 5, {0, 5, 3, 0}},       // no frequency 3
        {11, 5, {0, 5, 0, 12}},      // no signal 12 on L1
        {11, 5, {0, 5, 0, 1}},       // no value of that signal
        {11, 5, {0, 6, 0, 0}},       // satellite not listed
        {15, 2, {1, 0}},             // site 0
        {15, 2, {1, 3}},             // past the site count
        {20, 1, {1, 0, 0, 5}},       // site 0
        {20, 1, {1, 2, 0, 5}},       // past the satellite's site count
        {20, 1, {1, 1, 9, 5}},       // no system 9
        {20, 1, {1, 1, 0, 999}},     // satellite past GPS
    };
    // clang-format on
    for (const auto& k : sets) add_set(k.cat, k.sub, 0, k.ids, {7.0});
    EXPECT_EQ(run(1, 0), 0);
    // No set matches, so the set function is never called and the return is still 0.
    EXPECT_TRUE(calls.empty());
    // The message prints the category and the second identifier, so a failure shows which set was
    // consumed.
    for (const auto& k : sets) EXPECT_NE(find(k.cat, k.sub, 0, k.ids), 0u) << int(k.cat) << " id " << k.ids[1];
    // Sound identifiers next to them are fixed.
    add_set(15, 2, 0, {1, 2}, {7.0});
    add_set(20, 1, 0, {1, 1, 0, 5}, {7.0});
    EXPECT_EQ(run(1, 0), 0);
    // The out-of-range sets are still in the store during this second run. Exactly two calls show
    // that they still match nothing.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ConditionalFix, ReferenceAmbiguitiesNeedTheirSequenceCounter) {
    // The epoch item carries sequence 8.
    const GnssrSSRGenRa a{kKey, 8, 0, 0, 0, 0, 3.0, 0.0};
    ASSERT_EQ(GnssrSSRGenAddRa(c, &e, 0, 5, 0, 0, &a), 0);
    add_set(11, 9, 0, {1, 0, 5, 0, 0}, {1.0}, ra_block(7));
    // The set's counter 7 differs from the item's 8, so the set stays.
    EXPECT_EQ(run(1, 0), 0);
    EXPECT_NE(find(11, 9, 0, {1, 0, 5, 0, 0}), 0u);
    new_store();
    // `new_store` leaves the epoch as it is, so the same item with sequence 8 now meets a set with
    // counter 8.
    add_set(11, 9, 0, {1, 0, 5, 0, 0}, {1.0}, ra_block(8));
    EXPECT_EQ(run(1, 0), 0);
    EXPECT_EQ(find(11, 9, 0, {1, 0, 5, 0, 0}), 0u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ra->sequence, 8u);
}

// Change functions of the tests: the orbit moves by 0.5, 1, ..., the clock by
// 0.25, 0.5, 0.75; `fail` makes them fail.
struct Changes {
    // These fields count calls and keep the last issue-of-data pair, so a test can check how often
    // each function ran and what it was passed.
    int orbit_calls = 0;
    int clock_calls = 0;
    bool fail = false;
    uint32_t old_iod = 0, new_iod = 0;
};
// Checks that it is given the store's week and seconds and satellite 0/5. It writes an orbit
// change of 0.5 × (i + 1) and a clock change of 0.25 × (i + 1). The outputs are written even when
// `fail` is set; the test then expects them not to be applied.
int orbit_change(void* user, int week, int g, int sat, uint32_t old_iod, uint32_t new_iod, double seconds,
                 double* orbit, double* clock, void*) {
    auto* ch = static_cast<Changes*>(user);
    ++ch->orbit_calls;
    EXPECT_EQ(week, kWeek);
    EXPECT_EQ(seconds, kStoreSeconds);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(sat, 5);
    ch->old_iod = old_iod;
    ch->new_iod = new_iod;
    for (int i = 0; i < 6; ++i) orbit[i] = 0.5 * (i + 1);
    for (int i = 0; i < 3; ++i) clock[i] = 0.25 * (i + 1);
    return ch->fail ? 1 : 0;
}
// Writes a clock change of 0.25, 0.5 and 0.75, and returns 1 when `fail` is set.
int clock_change(void* user, int, int, int, uint32_t old_iod, uint32_t new_iod, double, double* clock, void*) {
    auto* ch = static_cast<Changes*>(user);
    ++ch->clock_calls;
    ch->old_iod = old_iod;
    ch->new_iod = new_iod;
    for (int i = 0; i < 3; ++i) clock[i] = 0.25 * (i + 1);
    return ch->fail ? 1 : 0;
}

TEST_F(ConditionalFix, ChangedIssueOfDataFollowsTheChangeFunctions) {
    // The epoch's orbit has issue of data 13, while every set is built with 12, so each fix needs
    // a change.
    const GnssrSSRGenOrbit o{kKey, 13, {1, 1, 1, 1, 1, 1}};
    ASSERT_EQ(GnssrSSRGenAddOrbit(c, &e, 0, 5, &o), 0);
    const std::vector<double> x0 = {10, 10, 10, 10, 10, 10};
    const std::vector<double> k0 = {20, 20, 20};
    Changes ch;
    // Four sets in list order: orbit G5, orbit G7, clock G3, clock G5. The clock search has to
    // pass the second orbit and the other clock.
    auto fresh = [&] {
        new_store();
        add_set(11, 3, 0, {0, 5}, x0, iod_block(12));
        add_set(11, 3, 0, {0, 7}, x0, iod_block(12));  // passed on the way to the clocks
        add_set(11, 4, 0, {0, 3}, k0, iod_block(12));
        add_set(11, 4, 0, {0, 5}, k0, iod_block(12));
    };
    // No function, then a failing one: the orbit set stays as it was.
    for (bool with_function : {false, true}) {
        fresh();
        c->orbit_iod_change = with_function ? orbit_change : nullptr;
        c->orbit_iod_user = &ch;
        ch.fail = true;
        // With no function, or with a failing one, the set is neither fixed nor changed, and
        // nothing is reported to the set function.
        EXPECT_EQ(run(1, 0), 0);
        EXPECT_TRUE(calls.empty());
        const uint32_t set = find(11, 3, 0, {0, 5});
        ASSERT_NE(set, 0u);
        EXPECT_EQ(states(set), x0);
    }
    // A count of one shows the run with no function made no call, and the failing run made exactly
    // one.
    EXPECT_EQ(ch.orbit_calls, 1);
    // A working function: the orbit's values less the change, then its fix;
    // the satellite's clock set gets the new issue of data and loses the
    // clock change; other clocks are untouched.
    fresh();
    ch.fail = false;
    EXPECT_EQ(run(1, 0), 0);
    EXPECT_EQ(ch.old_iod, 12u);
    EXPECT_EQ(ch.new_iod, 13u);
    ASSERT_EQ(calls.size(), 1u);
    // The states are the orbit's 10 less 0.5, 1.0, …, 3.0.
    EXPECT_EQ(calls[0].x, (std::vector<double>{9.5, 9.0, 8.5, 8.0, 7.5, 7.0}));
    EXPECT_EQ(find(11, 3, 0, {0, 5}), 0u);
    const uint32_t clock = find(11, 4, 0, {0, 5});
    ASSERT_NE(clock, 0u);
    // The clock is 20 less the clock change 0.25, 0.5, 0.75. Its block also receives the new issue
    // of data 13.
    EXPECT_EQ(states(clock), (std::vector<double>{19.75, 19.5, 19.25}));
    int32_t iod = 0;
    std::memcpy(&iod, static_cast<const uint8_t*>(KXStatesGetSetBlob(s, clock)) + 16, 4);
    EXPECT_EQ(iod, 13);
    EXPECT_EQ(states(find(11, 4, 0, {0, 3})), k0);

    // The search stops at a clock of another kind and at another category,
    // even where the identifiers would fit.
    new_store();
    add_set(11, 3, 0, {0, 5}, x0, iod_block(12));
    // A high-rate clock of the same satellite sits between the orbit and the clock look-alike. The
    // orbit is still fixed, but neither of these two is changed.
    add_set(11, 4, 1, {0, 5}, {20.0});
    add_set(12, 4, 0, {0, 5}, k0, iod_block(12));
    EXPECT_EQ(run(1, 0), 0);
    EXPECT_EQ(find(11, 3, 0, {0, 5}), 0u);
    EXPECT_EQ(states(find(11, 4, 1, {0, 5})), std::vector<double>{20.0});
    new_store();
    add_set(11, 3, 0, {0, 5}, x0, iod_block(12));
    add_set(12, 4, 0, {0, 5}, k0, iod_block(12));
    EXPECT_EQ(run(1, 0), 0);
    const uint32_t lookalike = find(12, 4, 0, {0, 5});
    // A set of category 12 with fitting identifiers keeps both its states and its issue of data
    // 12.
    EXPECT_EQ(states(lookalike), k0);
    std::memcpy(&iod, static_cast<const uint8_t*>(KXStatesGetSetBlob(s, lookalike)) + 16, 4);
    EXPECT_EQ(iod, 12);

    // A clock set with its own change function.
    new_epoch();
    // The new epoch holds only this clock, whose issue of data is 13, against the set's 12.
    const GnssrSSRGenClock k{kKey, 13, {1, 2, 3}};
    ASSERT_EQ(GnssrSSRGenAddClock(c, &e, 0, 5, &k), 0);
    new_store();
    add_set(11, 4, 0, {0, 5}, k0, iod_block(12));
    EXPECT_EQ(run(1, 0), 0);
    // The orbit function is still set, but a clock item uses only `clock_iod_change`.
    EXPECT_NE(find(11, 4, 0, {0, 5}), 0u);  // no clock function
    c->clock_iod_change = clock_change;
    c->clock_iod_user = &ch;
    EXPECT_EQ(run(1, 0), 0);
    ASSERT_EQ(calls.size(), 1u);
    // x is the clock states 20 less the change, exactly as in the orbit case.
    EXPECT_EQ(calls[0].x, (std::vector<double>{19.75, 19.5, 19.25}));
    EXPECT_EQ(find(11, 4, 0, {0, 5}), 0u);
    EXPECT_EQ(ch.clock_calls, 1);
}

// The relative factor is the item's age times the rate. Each case is 20 s apart, and the expected
// result is the same whether the item is before or after the fixing time and across the week's
// end.
TEST_F(ConditionalFix, RelativeFactorIsAgeTimesRateAcrossTheWeek) {
    // (item time, fixing time): each 20 s apart, across the week boundary too.
    // clang-format off
    const struct { uint32_t item; double at; } cases[] = {
        {500, 520.0}, {604790, 10.0}, {10, 604790.0}, {520, 500.0},
    };
    // clang-format on
    for (const auto& k : cases) {
        SCOPED_TRACE("item " + std::to_string(k.item) + " at " + std::to_string(k.at));
        new_store();
        new_epoch();
        // The key's first field times 5 s gives the item time, matching the 5 s group. Every item
        // time here is a multiple of 5.
        const GnssrSSRGenKey key{k.item / 5, 0, {}};
        const std::vector<double> item = {3.0};
        const GnssrSSRGenValueList l{key, 1, const_cast<double*>(item.data()), 0};
        ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, &e, 0, 5, &l), 0);
        const uint32_t a = add_set(12, 1, 0, {0, 0, 5}, {1.0});
        const uint32_t b = add_set(16, 7, 0, {1}, {2.0});
        const int64_t ia = s->sets[a - 1].first - 1;
        const int64_t ib = s->sets[b - 1].first - 1;
        // P_aa = 4, P_bb = 9 and P_ab = 3. These set the size of the move the expectation below
        // computes.
        s->P[kf_pidx(ia, ia)] = 4.0;
        s->P[kf_pidx(ib, ib)] = 9.0;
        s->P[kf_pidx(ia, ib)] = 3.0;
        // The regional rate 0.5 applies to this regional satellite ionosphere item.
        EXPECT_EQ(run(1, 0, k.at, 0.5), 0);
        // Fixed with variance factor x P_aa, factor = 20 s x 0.5 = 10.
        const double expect = 2.0 + 3.0 / (4.0 + 10.0 * 4.0) * (3.0 - 1.0);
        EXPECT_NEAR(states(find(16, 7, 0, {1}))[0], expect, 1e-12);
        EXPECT_EQ(find(12, 1, 0, {0, 0, 5}), 0u);
    }
}

TEST_F(ConditionalFix, CorrelatedStatesMoveByTheConditionalMean) {
    const std::vector<double> v = {0.7, -0.2};
    const auto l = value_list(v);
    // The epoch's values 0.7 and −0.2 fix set a's two states.
    ASSERT_EQ(GnssrSSRGenSetGlobalTropo(c, &e, &l), 0);
    const std::vector<double> xa = {0.1, 0.3};
    const std::vector<double> xb = {5.0, -1.0, 2.0};
    const uint32_t a = add_set(2, 2, 0, {}, xa);
    const uint32_t b = add_set(16, 7, 0, {1}, xb);  // no epoch value
    // a occupies states 0–1 and b states 2–4, so the rows of P below line up with the sets.
    ASSERT_EQ(s->sets[a - 1].first, 1);
    ASSERT_EQ(s->sets[b - 1].first, 3);
    // A symmetric positive definite covariance of the five states.
    // clang-format off
    const double P[5][5] = {
        {4.0, 1.0, 0.5, -0.3, 0.8},
        {1.0, 3.0, 0.2, 0.6, -0.4},
        {0.5, 0.2, 2.0, 0.1, 0.3},
        {-0.3, 0.6, 0.1, 1.5, 0.2},
        {0.8, -0.4, 0.3, 0.2, 2.5},
    };
    // clang-format on
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j <= i; ++j) s->P[kf_pidx(i, j)] = P[i][j];
    EXPECT_EQ(run(1, 0), 0);
    // Set a is removed once fixed.
    EXPECT_EQ(find(2, 2, 0, {}), 0u);
    // x_b + P_ba P_aa^-1 (v - x_a), densely.
    const double det = P[0][0] * P[1][1] - P[0][1] * P[1][0];
    const double inv[2][2] = {{P[1][1] / det, -P[0][1] / det}, {-P[1][0] / det, P[0][0] / det}};
    const double d[2] = {v[0] - xa[0], v[1] - xa[1]};
    // Here d = (0.6, −0.5) and w = (2.3 / 11, −2.6 / 11). This gives b's first state 5 + 0.5 ×
    // 0.2091 + 0.2 × (−0.2364) ≈ 5.0573.
    const double w[2] = {inv[0][0] * d[0] + inv[0][1] * d[1], inv[1][0] * d[0] + inv[1][1] * d[1]};
    const uint32_t bb = find(16, 7, 0, {1});
    ASSERT_NE(bb, 0u);
    // With a removed, b's states move to the front of X, so X[0..2] and P's first rows now belong
    // to b.
    ASSERT_EQ(s->sets[bb - 1].first, 1);
    for (int i = 0; i < 3; ++i) {
        const double expect = xb[size_t(i)] + P[2 + i][0] * w[0] + P[2 + i][1] * w[1];
        // The tolerance is relative to the expected value.
        EXPECT_NEAR(s->X[i], expect, 1e-9 * std::fabs(expect)) << "state " << i;
        // and the covariance P_bb - P_ba P_aa^-1 P_ab
        for (int j = 0; j <= i; ++j) {
            double corr = 0.0;
            for (int p = 0; p < 2; ++p)
                for (int q = 0; q < 2; ++q) corr += P[2 + i][p] * inv[p][q] * P[q][2 + j];
            const double pe = P[2 + i][2 + j] - corr;
            // The tolerance is relative, but never below 1e-9 absolute, because entries near 0 are
            // possible.
            EXPECT_NEAR(s->P[kf_pidx(i, j)], pe, 1e-9 * std::fmax(1.0, std::fabs(pe))) << i << "," << j;
        }
    }
}

TEST_F(ConditionalFix, FailedFixesPrintTheirLineAndReturnTheirCode) {
    // clang-format off
    const std::map<std::string, std::string> lines = {
        {"global ionosphere",             "P Failed to conditional fix global iono 2345-1234.5\n"},
        {"global troposphere",            "P Failed to conditional fix global tropo 2345-1234.5\n"},
        {"regional troposphere",          "P Failed to conditional fix regional tropo 2345-1234.5\n"},
        {"regional datum",                "P Failed to conditional fix regional datum 2345-1234.5\n"},
        {"satellite global ionosphere",   "P Failed to conditional fix sv global ono 2345-1234.5 E11\n"},
        {"orbit",                         "P Failed to conditional fix orbit 2345-1234.5 G 5\n"},
        {"clock",                         "P Failed to conditional fix sv clock 2345-1234.5 G 5\n"},
        {"high-rate clock",               "P Failed to conditional fix sv clock 2345-1234.5 R24\n"},
        {"code bias",                     "P Failed to conditional fix SV CB 2345-1234.5 G 5 C2P\n"},
        {"phase bias",                    "P Failed to conditional fix SV PB 2345-1234.5 C30 L2I\n"},
        {"reference ambiguity",           "P Failed to conditional fix SV RA 2345-1234.5 G 5 A1C\n"},
        {"regional satellite ionosphere", "P Failed to conditional fix sv regional iono 2345-1234.5 S20\n"},
        {"site troposphere",              "P Failed to conditional fix site-tropo (2) 2345-1234.5 site 3\n"},
        {"site-satellite ionosphere (20, 1)", "P Failed to conditional fix site-sv iono 2345-1234.5 site 2 G 7\n"},
        {"site-satellite ionosphere (21, 1)", "P Failed to conditional fix site-sv iono 2345-1234.5 site 3 G 7\n"},
    };
    // These lines apply when a nonzero rate is passed; only the four kinds listed here print them.
    const std::map<std::string, std::string> relative = {
        {"regional satellite ionosphere", "P Failed to conditional fix sv reginal iono (1) 2345-1234.5 S20\n"},
        {"site troposphere",              "P Failed to conditional fix site-tropo (1) 2345-1234.5 site 3\n"},
        {"site-satellite ionosphere (20, 1)", "P Failed to conditional fix site-sv iono (1) 2345-1234.5 site 2 G 7\n"},
        {"site-satellite ionosphere (21, 1)", "P Failed to conditional fix site-sv iono (1) 2345-1234.5 site 3 G 7\n"},
    };
    // clang-format on
    for (const KindCase& k : kind_cases()) {
        for (bool rel : {false, true}) {
            if (rel && !relative.count(k.name)) continue;
            SCOPED_TRACE(std::string(k.name) + (rel ? " (relative)" : ""));
            new_store();
            KXStatesSetValuesOnly(s);  // no covariance: nothing can be fixed
            new_epoch();
            add_set(k.cat, k.sub, k.ssc, k.ids, std::vector<double>(k.states, 1.0), k.blk);
            k.fill(c, &e);
            char* text = nullptr;
            size_t size = 0;
            // `open_memstream` fills `text` and `size` only once the stream is closed. The buffer
            // must then be freed with `free`.
            FILE* out = open_memstream(&text, &size);
            ASSERT_NE(out, nullptr);
            const double r = rel ? 0.5 : 0.0;
            // The same r is passed to all three rates, so whichever rate the kind uses is nonzero.
            EXPECT_EQ(run(1, 0, 520.0, r, r, r, out, "P"), KXSTATES_FIX_FAILED);
            std::fclose(out);
            // The comparison is exact, including the prefix, the space after it and the trailing
            // newline.
            EXPECT_EQ(std::string(text), rel ? relative.at(k.name) : lines.at(k.name));
            std::free(text);
        }
    }
    // No stream: no line, the code all the same; no prefix: the empty text.
    new_store();
    KXStatesSetValuesOnly(s);
    add_set(2, 2, 0, {}, {1.0, 1.0, 1.0});
    new_epoch();
    // Case 1 is the global troposphere item, matching the set's kind (2, 2).
    kind_cases()[1].fill(c, &e);
    // With no stream, the failure code is returned all the same.
    EXPECT_EQ(run(1, 0), KXSTATES_FIX_FAILED);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // A second set of the same kind is added before the second run. Only the first 28 characters
    // are checked, so the result does not depend on how many lines print.
    add_set(2, 2, 0, {}, {1.0, 1.0, 1.0});
    EXPECT_EQ(run(1, 0, 520.0, 0, 0, 0, out, nullptr), KXSTATES_FIX_FAILED);
    std::fclose(out);
    // With a null prefix, the line begins directly with the space that follows the prefix.
    EXPECT_EQ(std::string(text).substr(0, 28), " Failed to conditional fix g");
    std::free(text);
    // Null epoch: nothing at all.
    EXPECT_EQ(GnssrSSRGenConditionalFix(c, s, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 1, 0, nullptr, nullptr),
              0);
}

}  // namespace
