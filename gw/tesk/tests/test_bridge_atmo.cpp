// Bridge of atmosphere corrections and model metadata: items of every
// correction kind in an epoch slot, the Chebyshev-to-power conversion, the
// regional troposphere layouts, the gridded troposphere buffer per site, the
// grid points of the store and the model metadata in the filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "atmo_setup.h"
#include "atmo_test_util.h"
#include "gnss_base/geometry.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_models.h"
#include "ssr_gen_setup.h"
#include "tesk/tesk_bridge_atmo.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stream.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

// Each test gets a control with one group and its epoch slot from ssr_gen_one_group, a filter
// attached to that control, and an empty states struct. TearDown frees the states first, then
// clears c->filter, frees the control, and frees the filter by its own call.
class BridgeAtmo : public ::testing::Test {
protected:
    void SetUp() override {
        // The epoch e comes from this helper. The filter named "bridge" is hung on the control so
        // that the metadata tests can read the converted models back through f->model_params.
        ssr_gen_one_group(&c, &e, &flags, {12, 1, 0, 0});
        ASSERT_EQ(KXFilterNewFilterX(&f, "bridge", nullptr, 1), 0);
        c->filter = f;
    }
    // The states are freed before the control. The control's filter link is cleared before
    // GnssrSSRGenFreeControl, so the filter is released only by KXFilterFreeFilter.
    void TearDown() override {
        tesk_states_free_all(&st);
        c->filter = nullptr;
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
    }
    // A kind-7 block read into slot 0 of the handle.
    void regional_block(Handle& h, int tag, uint16_t bits, const RegTropoPoly& c0, const RegTropoPoly& c1, bool form3) {
        WBuf b;
        // Tag 2 uses the fixed tag-2 builder and ignores bits, c0, c1 and form3. Any other tag
        // writes a region block with index 5 from those arguments.
        ASSERT_EQ(
            tag == 2 ? reg_tropo_tag2_block_bits(b.b) : reg_tropo_region_block_bits(b.b, tag, 5, bits, c0, c1, form3),
            0);
        std::vector<uint8_t> bytes = b.bytes();
        // Both read positions start at zero, so the reader begins at the first bit of the written
        // bytes.
        int bp = 0, bit = 0;
        // A positive return is required. The IOD selection that follows must then succeed before a
        // test goes on with the handle.
        ASSERT_GT(tesk_meta_dataz2regionaltropo(h.h, tag, 0, bytes.data(), static_cast<int>(bytes.size()), &bp, &bit),
                  0);
        ASSERT_EQ(tesk_meta_select_iod(h.h), 0);
    }
    // The values are copied so that whole layouts can be compared with EXPECT_EQ. When the epoch
    // has no regional troposphere, the result is an empty vector.
    std::vector<double> regional_tropo() {
        if (!e->regional_tropo) return {};
        return {e->regional_tropo->values, e->regional_tropo->values + e->regional_tropo->count};
    }
    // A site is returned only when its index is below the table count and its bit is set. The
    // bitmap has one 64-bit word per 64 sites, so site 70 is bit 6 of word 1.
    const GnssrSSRGenValueList* site_tropo(uint32_t s) {
        const GnssrSSRGenSiteTable* t = e->site_tropo;
        if (!t || s >= t->count || !(t->bitmap[s / 64] >> (s % 64) & 1)) return nullptr;
        return static_cast<const GnssrSSRGenValueList*>(t->items[s]);
    }
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    KXFilter* f = nullptr;
    KXFilterStateFlags flags{};
    TLW_TESK_USE_STATES st{};
    // The first field is what the global ionosphere test reads back as key.epoch, which is 100.
    GnssrSSRGenKey key{100, 0, {0, 0, 0}};
};

// T_k(x) = cos(k·acos x) holds only for x in [-1, 1], which is the range the random points below
// are drawn from.
double cheb(int k, double x) { return std::cos(k * std::acos(x)); }

}  // namespace

TEST(ChebyshevToPower, EdgeCasesAndDirectEvaluation) {
    auto convert = [](int n, const std::vector<double>& in) {
        // A triangle up to order n has (n + 1)(n + 2) / 2 coefficients, for example 6 for n = 2
        // and 15 for n = 4. The table a is filled once and used by both passes, and w carries the
        // first pass into the second.
        std::vector<double> a((n + 1) * (n + 2) / 2), w(a.size()), out(a.size());
        cheb_powcoefs(n, a.data());
        cheb2d_pow_first(n, in.data(), w.data(), a.data());
        cheb2d_pow_second(n, w.data(), out.data(), a.data());
        return out;
    };
    // T0 = 1 and T1(x) = x: order 1 keeps its coefficients.
    EXPECT_EQ(convert(1, {1, 2, 3}), (std::vector<double>{1, 2, 3}));
    // T2 = 2x^2 - 1: c(2, 0) = 1 gives P(0, 0) = -1 and P(2, 0) = 2.
    const std::vector<double> p = convert(2, {0, 0, 0, 0, 0, 1});
    // Index k = s(s + 1)/2 + q with s = 2 and q = 2 gives 5, which is the x² term. So 2x² − 1 puts
    // −1 at index 0 and 2 at index 5.
    EXPECT_EQ(p, (std::vector<double>{-1, 0, 0, 0, 0, 2}));
    // Order 4 with random coefficients: both forms agree at random points.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 4;
    std::vector<double> c((n + 1) * (n + 2) / 2);
    for (double& v : c) v = u(rng);
    const std::vector<double> pw = convert(n, c);
    for (int t = 0; t < 20; ++t) {
        const double x = u(rng), y = u(rng);
        double want = 0, got = 0;
        for (int s = 0; s <= n; ++s)
            for (int q = 0; q <= s; ++q) {
                const int k = s * (s + 1) / 2 + q;  // x-degree q, y-degree s - q
                want += c[k] * cheb(q, x) * cheb(s - q, y);
                got += pw[k] * std::pow(x, q) * std::pow(y, s - q);
            }
        // The tolerance is absolute. Each of the 15 terms has |c| ≤ 1, and |x|, |y| ≤ 1.
        EXPECT_NEAR(got, want, 1e-12);
    }
}

TEST_F(BridgeAtmo, GlobalAndGriddedIonosphere) {
    // Null states are refused with −1. Empty states succeed but create no global ionosphere item.
    EXPECT_EQ(GnssrSSR_TESK2GloIono(nullptr, e, c, &key), -1);
    EXPECT_EQ(GnssrSSR_TESK2GloIono(&st, e, c, &key), 0);
    EXPECT_EQ(e->global_iono, nullptr);
    const double g[4] = {1.5, -0.25, 0.125, 3};
    ASSERT_EQ(tesk_states_set_glo_iono(&st, 4, g), 0);
    ASSERT_EQ(GnssrSSR_TESK2GloIono(&st, e, c, &key), 0);
    ASSERT_NE(e->global_iono, nullptr);
    ASSERT_EQ(e->global_iono->count, 4u);
    EXPECT_EQ(std::vector<double>(e->global_iono->values, e->global_iono->values + 4), std::vector<double>(g, g + 4));
    // The item's key epoch comes from the fixture key.
    EXPECT_EQ(e->global_iono->key.epoch, 100u);

    // G05 at points 0 and 2 of five, E11 excluded.
    ASSERT_EQ(tesk_states_set_grid_iono_value(&st, 0, 4, 0, 5, 0.5), 0);
    ASSERT_EQ(tesk_states_set_grid_iono_value(&st, 0, 4, 2, 5, -0.75), 0);
    ASSERT_EQ(tesk_states_set_grid_iono_value(&st, 2, 10, 1, 5, 9.0), 0);
    // There is one 64-bit exclusion mask per system. Bit 10 of word 2 excludes E11, although it
    // holds a value.
    uint64_t excl[7] = {};
    excl[2] = uint64_t{1} << 10;
    // A null epoch is refused with −1.
    EXPECT_EQ(GnssrSSR_TESK2GrdSvIono(&st, nullptr, c, &key, excl), -1);
    ASSERT_EQ(GnssrSSR_TESK2GrdSvIono(&st, e, c, &key, excl), 0);
    const GnssrSSRGenSiteTable* t = e->site_sv_iono ? e->site_sv_iono[0][4] : nullptr;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 5u);
    // 0x5 has bits 0 and 2 set: exactly the two points given for G05.
    EXPECT_EQ(t->bitmap[0], 0x5u);
    EXPECT_EQ(static_cast<const GnssrSSRGenSiteIono*>(t->items[0])->value, 0.5);
    EXPECT_EQ(static_cast<const GnssrSSRGenSiteIono*>(t->items[2])->value, -0.75);
    EXPECT_EQ(e->site_sv_iono[2][10], nullptr);
}

TEST_F(BridgeAtmo, RegionalSatelliteIonosphereInPowerForm) {
    Handle h;
    const std::vector<double> cheb2 = {0, 0, 0, 0, 0, 1};  // c(2, 0) = 1
    // Six coefficients form the order-2 triangle, so the expected power form equals convert(2) in
    // the test above: −1 at index 0 and 2 at index 5.
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&st, 0, 4, 6, cheb2.data()), 0);
    EXPECT_EQ(GnssrSSR_TESK2RegSvIono(&st, e, c, &key, h.h, nullptr), -46087);  // no metadata
    TESK_META_REGSVIONO* r = reg_iono_record(h.h, 2, 6, 2, {0x1, 0x6});
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(GnssrSSR_TESK2RegSvIono(&st, e, c, &key, h.h, nullptr), 0);
    const GnssrSSRGenValueList* item = e->sv_regional_iono ? e->sv_regional_iono[0][4] : nullptr;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::vector<double>(item->values, item->values + item->count), (std::vector<double>{-1, 0, 0, 0, 0, 2}));
    EXPECT_EQ(r->cheb_order, 2);
    // The pointer is kept so that the second call can show the Chebyshev table was not rebuilt.
    const double* cached = r->cheb;
    ASSERT_EQ(GnssrSSR_TESK2RegSvIono(&st, e, c, &key, h.h, nullptr), 0);
    EXPECT_EQ(r->cheb, cached);  // built once per block

    // Type 9 is already in power form; a list of another count is refused.
    r->model->desc->model_type = 9;
    ASSERT_EQ(GnssrSSR_TESK2RegSvIono(&st, e, c, &key, h.h, nullptr), 0);
    item = e->sv_regional_iono[0][4];
    EXPECT_EQ(std::vector<double>(item->values, item->values + item->count), cheb2);
    // With type 8 restored, a three-value list for the same satellite is refused.
    r->model->desc->model_type = 8;
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&st, 0, 4, 3, cheb2.data()), 0);
    EXPECT_EQ(GnssrSSR_TESK2RegSvIono(&st, e, c, &key, h.h, nullptr), -46087);
}

TEST_F(BridgeAtmo, RegionalTroposphereLayouts) {
    Handle h;
    // Type 4: hydrostatic degree 2 (6), wet degree 1 (3), three elevation terms.
    regional_block(h, 4, 0xB, {2, 0, {0x7}}, {1, 0, {0x3}}, true);
    const std::vector<double> hydro = {1, 2, 3, 4, 5, 6, 7, 8};  // two more than the part holds
    const std::vector<double> wet = {0.1, 0.2, 0.3}, elev = {0.5};
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 0, 8, hydro.data()), 0);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 1, 3, wet.data()), 0);
    // The call fails until component 3 has values.
    EXPECT_EQ(GnssrSSR_TESK2RegTropo(&st, e, c, &key, h.h), -46079);  // component 3 without values
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 3, 1, elev.data()), 0);
    ASSERT_EQ(GnssrSSR_TESK2RegTropo(&st, e, c, &key, h.h), 0);
    // The twelve values are 6 hydrostatic values (the extra two of eight are dropped), 3 wet
    // values, and 3 elevation slots of which only the first is given. The rest are zero-filled.
    EXPECT_EQ(regional_tropo(), (std::vector<double>{1, 2, 3, 4, 5, 6, 0.1, 0.2, 0.3, 0.5, 0, 0}));
    EXPECT_EQ(e->regional_tropo->key.epoch, 0u);
    // A clear section empties the epoch's regional troposphere.
    tesk_states_reset_reg_tropo(&st);
    ASSERT_EQ(GnssrSSR_TESK2RegTropo(&st, e, c, &key, h.h), 0);
    EXPECT_EQ(e->regional_tropo, nullptr);
    EXPECT_EQ(e->regional_tropo_present, 0);
    // A null handle gives the same code.
    EXPECT_EQ(GnssrSSR_TESK2RegTropo(&st, e, c, &key, nullptr), -46079);

    // Tag 2, the older layout: h = 3 x 2 x 1 = 6 per part, f = 2 x 1, N = 15.
    Handle legacy;
    regional_block(legacy, 2, 0, {}, {}, false);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 0, 6, hydro.data()), 0);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 1, 3, wet.data()), 0);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 3, 1, elev.data()), 0);
    ASSERT_EQ(GnssrSSR_TESK2RegTropo(&st, e, c, &key, legacy.h), 0);
    // In the tag-2 layout, the 3 elevation terms sit at indices 12 to 14, after 3 zero slots at
    // indices 9 to 11. That makes 15 in all.
    EXPECT_EQ(regional_tropo(), (std::vector<double>{1, 2, 3, 4, 5, 6, 0.1, 0.2, 0.3, 0, 0, 0, 0.5, 0, 0}));
    // A component the layout has no place for.
    ASSERT_EQ(tesk_meta_new_reg_tropo_component(legacy.meta(), 0, 4), 0);
    EXPECT_EQ(GnssrSSR_TESK2RegTropoLegacy(&st, e, c, &key, legacy.h), -46103);
    EXPECT_EQ(e->regional_tropo, nullptr);
}

TEST_F(BridgeAtmo, GriddedTroposphereSitesStartFromTheirOwnValues) {
    Handle h;
    EXPECT_EQ(GnssrSSR_TESK2GrdTropo(&st, h.h, e, c, &key), -46036);
    ASSERT_EQ(tesk_meta_malloc_tropo(h.meta(), 0), 0);
    TESK_META_TROPO* block = h.meta()->tropo.slots[0];
    EXPECT_EQ(GnssrSSR_TESK2GrdTropo(&st, h.h, e, c, &key), -46037);
    // Two components of two values per site: 1 writes value 0, 2 writes value 1.
    std::vector<uint8_t> pos0 = {0}, pos1 = {1};
    TESK_COMPONENT_MAP m0{1, pos0.data()}, m1{1, pos1.data()};
    TESK_GRID_TROPO_META g0{}, g1{};
    g0.nvalues = g1.nvalues = 2;
    g0.map = &m0;
    g1.map = &m1;
    block->grid[0] = &g0;
    block->grid[1] = &g1;
    // 0x3 marks grids 0 and 1 as present.
    block->grid_bits = 3;
    // Going by the result below, the first two arguments are the grid and the site. Grid 0 gives
    // site 0 the value 2.25. Grid 1 gives site 0 the value 0.125 and site 1 the value 0.5.
    ASSERT_EQ(tesk_states_set_grid_tropo(&st, 0, 0, 3, 0, 1, 2.25), 0);
    ASSERT_EQ(tesk_states_set_grid_tropo(&st, 1, 0, 3, 0, 1, 0.125), 0);
    ASSERT_EQ(tesk_states_set_grid_tropo(&st, 1, 1, 3, 0, 1, 0.5), 0);
    const int rc = GnssrSSR_TESK2GrdTropo(&st, h.h, e, c, &key);
    std::vector<std::vector<double>> got;
    for (uint32_t s = 0; s < 3; ++s) {
        const GnssrSSRGenValueList* v = site_tropo(s);
        got.push_back(v ? std::vector<double>(v->values, v->values + v->count) : std::vector<double>{});
    }
    // Site 0 keeps component 1's value; site 1 does not inherit site 0's.
    EXPECT_EQ(rc, 0);
    // Site 1's position 0 is zero, not site 0's 2.25. Site 2 has no entry, so it is an empty list.
    EXPECT_EQ(got, (std::vector<std::vector<double>>{{2.25, 0.125}, {0, 0.5}, {}}));

    // A map position beyond the values per site, no values per site.
    pos1[0] = 2;
    EXPECT_EQ(GnssrSSR_TESK2GrdTropo(&st, h.h, e, c, &key), -46102);
    g1.nvalues = 0;
    EXPECT_EQ(GnssrSSR_TESK2GrdTropo(&st, h.h, e, c, &key), -46037);
    // The grid entries point at locals of this test. They are cleared before h is destroyed.
    block->grid[0] = block->grid[1] = nullptr;
    block->grid_bits = 0;
}

TEST_F(BridgeAtmo, WetMapFromTheSiteModel) {
    TESK_META_TROPO block{};
    // With no grid bits, the call succeeds and does nothing.
    EXPECT_EQ(GnssrSSR_SetupGrdTropoMap(&block), 0);
    TESK_GRID_TROPO_META first{}, wet{};
    block.grid_bits = 0x3;
    block.grid[0] = &first;
    block.grid[1] = &wet;
    struct Case {
        uint8_t type;
        int want;
        const char* line;
    };
    // Model type 0 is accepted silently. Type 2 is refused and prints the given line.
    for (const Case& k : {Case{0, 0, ""}, Case{2, -46103, "ERROR: Unexpected TLWN_SITE_TROPO_MODEL in MC Stream.\n"}}) {
        SCOPED_TRACE(static_cast<int>(k.type));
        const int32_t ints[4] = {1, 0, 0, 0};
        ASSERT_EQ(KXFilterNewIntFloatModel(&first.model, 15, 2, 0, 0, k.type, 0, 4, ints, 0, nullptr, nullptr), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(GnssrSSR_SetupGrdTropoMap(&block), k.want);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.line);
        // The model is freed after each case, so each case builds its own.
        KXFilterFreeIntFloatModel(&first.model);
    }
    // The wet map is built by these calls and holds one entry, position 0, with one value per
    // site. The test frees it itself because wet is a local.
    ASSERT_NE(wet.map, nullptr);
    EXPECT_EQ(wet.map->length, 1);
    EXPECT_EQ(wet.map->positions[0], 0);
    EXPECT_EQ(wet.nvalues, 1);
    std::free(wet.map->positions);
    std::free(wet.map);
}

TEST_F(BridgeAtmo, GridPointsOfTheCurrentGrids) {
    Handle h;
    // A null control gives −1. A null handle gives −46010. A handle without grids gives −46015 and
    // prints a line.
    EXPECT_EQ(GnssrSSR_GridMetaTESK2SsrGenCtl(h.h, nullptr), -1);
    EXPECT_EQ(GnssrSSR_GridMetaTESK2SsrGenCtl(nullptr, c), -46010);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GnssrSSR_GridMetaTESK2SsrGenCtl(h.h, c), -46015);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR no grids\n");
    ASSERT_EQ(tesk_grids_malloc(&h.meta()->grids), 0);
    for (auto [id, n] : {std::pair{1, 10}, std::pair{2, 4}}) {
        auto* d = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
        d->id = static_cast<uint16_t>(id);
        named_pos_list_new(&d->positions);
        // Point i of a grid has latitude 0.8 + 0.01i, longitude 0.2 − 0.01i and height 100i.
        for (int i = 0; i < n; ++i) named_pos_list_add(d->positions, "", 0.8 + 0.01 * i, 0.2 - 0.01 * i, 100.0 * i);
        ASSERT_EQ(tesk_grids_add_definition(h.meta()->grids, d), 0);
        tesk_grid_free_definition(&d);
    }
    ASSERT_EQ(GnssrSSR_GridMetaTESK2SsrGenCtl(h.h, c), 0);
    // The third point of grid 2 (first site 10).
    ASSERT_NE(c->grid, nullptr);
    // Sites are numbered on across grids. Grid 1 takes 0 to 9 and grid 2 starts at 10. So index 12
    // is grid 2's point i = 2: 0.82, 0.18 and 200 m, named one-based as S013.
    const GnssrSSRGenGridPoint* p = c->grid[12];
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "S013");
    EXPECT_EQ(p->site, 12);
    EXPECT_DOUBLE_EQ(p->lat, 0.82);
    EXPECT_DOUBLE_EQ(p->lon, 0.18);
    EXPECT_DOUBLE_EQ(p->height, 200.0);
    EXPECT_STREQ(c->grid[0]->name, "S001");
}

TEST_F(BridgeAtmo, ModelMetadataIntoTheFilter) {
    Handle h;
    EXPECT_EQ(GnssrSSR_RegTropoMetaTESK2SsrGenCtl(h.h, nullptr), -1);
    // There is no troposphere block yet, so the call fails.
    EXPECT_EQ(GnssrSSR_RegTropoMetaTESK2SsrGenCtl(h.h, c), -46036);
    // Regional troposphere: the type-4 model of the region.
    regional_block(h, 4, 0x3, {2, 1, {0x1, 0x6}}, {1, 0, {0x3}}, false);
    ASSERT_EQ(GnssrSSR_RegTropoMetaTESK2SsrGenCtl(h.h, c), 0);
    const KXFIntFloatModel* rt = f->model_params->regional_tropo;
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->model_type, 4);
    const KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(KXFilterModelObject(rt));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->state_count, 15u);
    // The region's reference latitude of 47.3 degrees is compared after scaling by kAtmoDeg.
    EXPECT_NEAR(b->ref_lat, 47.3 * kAtmoDeg, 1e-9);

    // Regional satellite ionosphere; the iono stage must be the regional one.
    ASSERT_NE(reg_iono_record(h.h, 2, 6, 2, {0x1, 0x6}), nullptr);
    // Any stage other than TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO is refused and prints the line
    // below.
    h.meta()->iono_stage_bits = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl(h.h, c), -46087);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: iono_stage_bits!=TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO\n");
    h.meta()->iono_stage_bits = TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO;
    ASSERT_EQ(GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl(h.h, c), 0);
    const KXFIntFloatModel* ri = f->model_params->sat[KXF_SATMODEL_REGION_IONO];
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->model_type, 8);
    EXPECT_NE(KXMDL_RegionalSVIonoOf(KXFilterModelObject(ri)), nullptr);
    EXPECT_EQ(f->filter_params->sats[0][0]->reg_iono, 0u);

    // Global ionosphere.
    EXPECT_EQ(GnssrSSR_GloIonoMetaTESK2SsrGenCtl(h.h, c), 0);  // no block: nothing
    ASSERT_NE(glo_iono_record(h.h, 2, glo_iono_description({{4, 4, 450}}), 0, 1e-3), nullptr);
    ASSERT_EQ(GnssrSSR_GloIonoMetaTESK2SsrGenCtl(h.h, c), 0);
    ASSERT_NE(f->model_params->global_iono, nullptr);
    EXPECT_NE(KXFilterModelObject(f->model_params->global_iono), nullptr);

    // The first regional component above the third: its line and -46079.
    TESK_META_TROPO* block = h.meta()->tropo.slots[0];
    // The bits are saved so they can be restored after the refused call. 0x10 is bit 4, which is
    // above component 3.
    const uint16_t bits = block->reg_bits;
    block->reg_bits = 0x10;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GnssrSSR_RegTropoMetaTESK2SsrGenCtl(h.h, c), -46079);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: tropo_comp_bits!=TLW_TESK_TROPO_COMPONENT_BITS_DRY/WET/DRYWET\n");
    block->reg_bits = bits;

    // Site troposphere: the wet gridded component only.
    testing::internal::CaptureStdout();
    // No gridded wet component is present yet.
    EXPECT_EQ(GnssrSSR_SiteTropoMetaTESK2SsrGenCtl(h.h, c), -46036);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: tropo_comp_bits!=TLW_TESK_TROPO_COMPONENT_BITS_WET\n");
    TESK_GRID_TROPO_META wet{};
    const int32_t ints[4] = {1, 0, 1, 0};
    ASSERT_EQ(KXFilterNewIntFloatModel(&wet.model, 15, 2, 0, 0, 1, 0, 4, ints, 0, nullptr, nullptr), 0);
    block->grid[1] = &wet;
    // 2 marks only grid 1, the wet grid, as present.
    block->grid_bits = 2;
    ASSERT_EQ(GnssrSSR_SiteTropoMetaTESK2SsrGenCtl(h.h, c), 0);
    ASSERT_NE(f->model_params->site_tropo, nullptr);
    EXPECT_EQ(f->model_params->site_tropo->model_type, 1);
    EXPECT_NE(KXMDL_SiteTropoOf(KXFilterModelObject(f->model_params->site_tropo)), nullptr);
    // The model and the grid link are removed because wet is a local.
    KXFilterFreeIntFloatModel(&wet.model);
    block->grid[1] = nullptr;
    block->grid_bits = 0;
}

TEST_F(BridgeAtmo, AntennaModeOfTheCurrentSlot) {
    Handle h;
    // A null handle is refused before the outputs are looked at.
    EXPECT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(nullptr, nullptr, nullptr), -46010);
    int mode = -5;
    uint32_t second = 77;
    // When there is no record, mode is left as it was.
    EXPECT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(h.h, &mode, &second), -46167);
    EXPECT_EQ(mode, -5);
    // A kind-23 block for slot 2 (table of three): mode 1, second mode 5.
    RView v("01 1 1 00000100 1 001");
    // The string has 2 + 1 + 1 + 8 + 1 + 3 = 16 bits, and all of them are consumed.
    ASSERT_EQ(tesk_meta_dataz2sv_atc_mode(h.h, 1, 2, &v.b), 16);
    // The IOD picks slot 2, the slot the record was read into.
    h.meta()->iod = 2;
    ASSERT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(h.h, &mode, &second), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(second, 5u);
    // Null outputs are allowed; the call still succeeds.
    EXPECT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(h.h, nullptr, nullptr), 0);
    h.meta()->iod = 1;  // inside the table, no record
    mode = -5;
    EXPECT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(h.h, &mode, &second), -46167);
    EXPECT_EQ(mode, -5);
    // The current slot beyond the table's count writes nothing.
    h.meta()->iod = 3;
    mode = -5;
    EXPECT_EQ(GnssrSSR_AtxPcvMetaTESK_GetMode(h.h, &mode, &second), -46167);
    EXPECT_EQ(mode, -5);
}
