// Generator epoch to TESK states, atmosphere: gridded ionosphere through the
// grid point maps, power-to-Chebyshev conversion, regional troposphere in
// both layouts, global and regional satellite ionosphere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "enc_epoch_fixture.h"
#include "gnss_base/geometry.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

namespace {

using tesk_enc_test::EncEpoch;

// Fixture that builds atmosphere metadata on the handle's meta, feeds generator values into epoch
// e and converts them into the states st; the values, the grid pointer array and the grid store
// are members, so they must outlive every conversion that reads them through h->meta.
class Atmo : public EncEpoch {
protected:
    void TearDown() override {
        // The store is a member of this fixture and not allocated by the metadata, so its pointer
        // is cleared before the base TearDown runs.
        if (h && h->meta) h->meta->grids = nullptr;  // the grids of these tests live here
        EncEpoch::TearDown();
    }
    // Kind-7 metadata with regional components (bits) whose first carries the model.
    TESK_META_TROPO* tropo(uint16_t bits, KXMDL_Model* m, int reg_tag = 3) {
        // Slot 0 is allocated and made current, so each call replaces whatever tropo metadata a
        // test built before.
        EXPECT_EQ(tesk_meta_malloc_tropo(h->meta, 0), 0);
        TESK_META_TROPO* tm = h->meta->tropo.slots[0];
        h->meta->tropo.current = tm;
        tm->reg_bits = bits;
        tm->reg_tag = static_cast<uint8_t>(reg_tag);
        // Each set bit among the 16 gets a zeroed component and a zeroed model record; clear bits
        // leave their entries untouched.
        for (int c = 0; c < 16; ++c) {
            if (!(bits >> c & 1)) continue;
            tm->reg[c] = static_cast<TESK_REG_TROPO_COMP*>(std::calloc(1, sizeof(TESK_REG_TROPO_COMP)));
            tm->reg[c]->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
        }
        // The lowest set bit picks the component carrying the model, e.g. bits 0x3 give component
        // 0 and 0x8 alone would give 3; bits must not be zero, since __builtin_ctz of zero is
        // undefined.
        TESK_MODEL_RECORD* rec = tm->reg[__builtin_ctz(bits)]->model;
        // The descriptor takes the model's type, and the model object is attached to it
        // afterwards.
        EXPECT_EQ(KXFilterNewIntFloatModel(&rec->desc, 20, 1, 0, 0, static_cast<uint8_t>(m->type), 0, 0, nullptr, 0,
                                           nullptr, nullptr),
                  0);
        KXFilterAttachModelObject(rec->desc, m);
        return tm;
    }
    void regional_values(std::vector<double> v) {
        // Kept as a member so the pointer handed to the value list stays valid after this method
        // returns.
        values = std::move(v);
        GnssrSSRGenValueList l{key, static_cast<uint32_t>(values.size()), values.data(), 0};
        ASSERT_EQ(GnssrSSRGenSetRegionalTropo(c, e, &l), 0);
    }
    std::vector<double> list(int comp) {
        const TESK_COUNTED_LIST* l = st.reg_tropo[comp];
        // An absent list and a list whose bit is clear both give an empty vector, so tests can
        // compare against {} for components that were not stored.
        if (!l || !(st.reg_tropo_bits >> comp & 1)) return {};
        return {l->values, l->values + l->count};
    }
    // Grids a and b (ids 1 and 2) as the current grids of the handle's store.
    void use_grids(TESK_GRID_DEF* a, TESK_GRID_DEF* b, uint32_t total_points) {
        // The ids are set here, so grids built by a test need no id of their own; total_points is
        // the sum over both grids.
        a->id = 1;
        b->id = 2;
        current[0] = a;
        current[1] = b;
        store.current = current;
        store.total_points = total_points;
        h->meta->grids = &store;
    }
    std::vector<double> values;
    TESK_GRID_DEF* current[TESK_GRID_IDS] = {};
    TESK_GRID_STORE store{};
};

// For n = 2 there are (n+1)(n+2)/2 = 6 coefficients; (2, 0) sits at 2*3/2 + 2 = 5, hence the
// single 1.0 at index 5.
TEST(Cheb2d, PowerToChebyshevAndBack) {
    // x^2 = (T0 + T2) / 2 in the first coordinate; (i, j) at (i+j)(i+j+1)/2 + i.
    const int n = 2;
    double half[6], full[6], w[6], cheb[6], back[6];
    // The half matrices turn power coefficients into Chebyshev ones; the full matrices are used
    // below for the way back.
    cheb_powcoefs_half(n, half);
    cheb_powcoefs(n, full);
    const double power[6] = {0, 0, 0, 0, 0, 1.0};  // (2, 0)
    // Each pass converts one coordinate, going through the work array w.
    cheb2d_pow_first(n, power, w, half);
    cheb2d_pow_second(n, w, cheb, half);
    const double expect[6] = {0.5, 0, 0, 0, 0, 0.5};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(cheb[i], expect[i]) << i;
    // A mixed polynomial returns to itself through the inverse matrix.
    const double p[6] = {0.3, -1.5, 2.0, 0.25, 4.0, -0.75};
    cheb2d_pow_first(n, p, w, half);
    cheb2d_pow_second(n, w, cheb, half);
    cheb2d_pow_first(n, cheb, w, full);
    // Chebyshev back to power through the full matrices must reproduce p within rounding.
    cheb2d_pow_second(n, w, back, full);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], p[i], 1e-12) << i;
}

TEST_F(Atmo, GridIonosphereThroughThePointMaps) {
    // Grids 1 and 2 listed; grid 1's points map to sites 0 and 1, grid 2's to
    // sites 5 and 6, for which the epoch has no values.
    ASSERT_EQ(tesk_meta_malloc_ionogrid(h->meta, 0), 0);
    TESK_META_IONOGRID* ig = h->meta->ionogrid.slots[0];
    h->meta->ionogrid.current = ig;
    // A timing set listing bits 0 and 1, that is grids 1 and 2, added to the ionosphere grid
    // metadata before the key set's own bitmask is freed.
    TESK_TIMING_SET key_set{};
    key_set.interval = 30;
    key_set.id_lists = TESK_IDL_GRIDS;
    ASSERT_EQ(tesk_bits_malloc(&key_set.grids, 8), 0);
    tesk_bits_set(key_set.grids, 0);
    tesk_bits_set(key_set.grids, 1);
    ASSERT_EQ(tesk_AddTimingParametersX(&ig->timing, &key_set, nullptr), 0);
    tesk_bits_free(&key_set.grids);
    ASSERT_EQ(ig->timing->count, 1);
    TESK_TIMING_SET* set = ig->timing->sets[0];
    // The stored set must still have a grid bitmask after key_set's was freed, since the id-list
    // checks below zero it.
    ASSERT_NE(set->grids, nullptr);

    TESK_GRID_POINT_MAP map1[2] = {{{0, 0, 0}, 3}, {{1, 1, 0}, 3}};
    TESK_GRID_POINT_MAP map2[2] = {{{2, 5, 0}, 3}, {{3, 6, 0}, 3}};
    TESK_GRID_DEF g1{}, g2{};
    g1.iod = 2;
    g1.npoints = 2;
    g1.point_map = map1;
    g2 = g1;
    g2.point_map = map2;
    // Four points in all, two per grid.
    use_grids(&g1, &g2, 4);

    for (uint32_t k = 0; k < 2; ++k) {
        // Values 1.5 and 2.5 at sites 0 and 1; the sites of grid 2 get nothing.
        GnssrSSRGenSiteIono v{key, 1.5 + k};
        ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, e, 0, 5, k, 7, &v), 0);
    }
    FILE* log = std::tmpfile();
    ASSERT_EQ(GnssrSSR_SsrGen2TeskGrdSvIono(&st, h, e, log), 0);
    std::rewind(log);
    std::string text(1024, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    // Grid 2 has no values for its sites, so it is reported in the log and the call still
    // succeeds.
    EXPECT_EQ(text, "SSRM2T Info: T2300 000500.0: no GRI updates for grid ID=2\n");
    const TESK_GRID_IONO_ITEM* it = st.grid_iono.item(0, 4);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->npoints, 4);
    ASSERT_NE(it->points[1], nullptr);
    EXPECT_DOUBLE_EQ(it->points[1]->values[0], 2.5);
    EXPECT_EQ(it->points[1]->field1, 1);
    EXPECT_EQ(it->points[1]->field2, 2);
    // Only points 0 and 1 carry values, so just the two low bits of the bitmap are set.
    EXPECT_EQ(it->bitmap[0], 0x3u);

    // A listed grid without point map, and an empty id list.
    g1.point_map = nullptr;
    // A listed grid without a point map is an error, and so is an id list with no bit set.
    EXPECT_EQ(GnssrSSR_SsrGen2TeskGrdSvIono(&st, h, e, nullptr), TESK_ERR_GRIDPOINT_MAP);
    tesk_bits_zero(set->grids);
    EXPECT_EQ(GnssrSSR_SsrGen2TeskGrdSvIono(&st, h, e, nullptr), TESK_ERR_BITMASK);
}

TEST_F(Atmo, GridTroposphereWetComponentWithOneSlotMap) {
    ASSERT_EQ(tesk_meta_malloc_tropo(h->meta, 0), 0);
    TESK_META_TROPO* tm = h->meta->tropo.slots[0];
    h->meta->tropo.current = tm;
    // Bit 1 marks the wet component, so only grid[1] is allocated.
    tm->grid_bits = 0x2;  // wet only
    tm->grid[1] = static_cast<TESK_GRID_TROPO_META*>(std::calloc(1, sizeof(TESK_GRID_TROPO_META)));
    TESK_GRID_TROPO_META* wet = tm->grid[1];
    ASSERT_EQ(tesk_bits_malloc(&wet->ids, 8), 0);
    tesk_bits_set(wet->ids, 0);  // grid 1
    tesk_bits_set(wet->ids, 1);  // grid 2: no site values
    wet->map = static_cast<TESK_COMPONENT_MAP*>(std::calloc(1, sizeof(TESK_COMPONENT_MAP)));
    wet->map->length = 1;
    // A position map of length 1 holding a zeroed byte, so each point keeps a single value from
    // its site list.
    wet->map->positions = static_cast<uint8_t*>(std::calloc(1, 1));

    TESK_GRID_POINT_MAP map1[2] = {{{0, 0, 0}, 3}, {{1, 1, 0}, 3}};
    // Its last field is 1 rather than 3, which the log below reports as an unmapped MC index.
    TESK_GRID_POINT_MAP map2[1] = {{{2, 9, 0}, 1}};  // no MC index
    TESK_GRID_DEF g1{}, g2{};
    g1.npoints = 2;
    g1.point_map = map1;
    g2.npoints = 1;
    g2.point_map = map2;
    use_grids(&g1, &g2, 3);
    // Two values per site, of which only the first is stored (nvalues 1).
    std::vector<double> site[2] = {{2.31, 0.1}, {2.45, 0.2}};
    for (uint32_t k = 0; k < 2; ++k) {
        GnssrSSRGenValueList v{key, 2, site[k].data(), 0};
        ASSERT_EQ(GnssrSSRGenAddSiteTropo(c, e, k, 2, &v), 0);
    }
    FILE* log = std::tmpfile();
    ASSERT_EQ(GnssrSSR_SsrGen2TeskGrdTropo(&st, h, e, log), 0);
    std::rewind(log);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    const TESK_GRID_TROPO_COMP* comp = st.grid_tropo[1];
    ASSERT_NE(comp, nullptr);
    ASSERT_TRUE(st.grid_tropo_present);
    for (int p = 0; p < 2; ++p) {
        ASSERT_NE(comp->points[p], nullptr);
        EXPECT_EQ(comp->points[p]->nvalues, 1);
        EXPECT_DOUBLE_EQ(comp->points[p]->values[0], site[p][0]);
    }
    EXPECT_NE(text.find("DBGGRT2Z T2300 000500.0 grid[1]->1    2.4500[ 0] (MC->  1 teskStates->  1)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DBGGRT2Z Info: grid[02]->  0 has unmapped igp_mc\n"), std::string::npos);
    EXPECT_NE(text.find("SSRM2T Info: T2300 000500.0: no GRT updates for grid ID=2\n"), std::string::npos);
    // Grid 1 got values, so it must not appear in a no-updates line.
    EXPECT_EQ(text.find("no GRT updates for grid ID=1"), std::string::npos);
}

TEST_F(Atmo, RegionalTroposphereComponents) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 4), 0);
    KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(m);
    // With basis 1 the nine states are split in order: six hydrostatic to component 0, three wet
    // to component 1.
    b->basis = 1;  // power series: the values go as they are
    b->hydro_count = 6;
    b->wet_count = 3;
    b->state_count = 9;
    b->nh = 2;
    b->nw = 1;
    tropo(0x3, m);
    regional_values({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(GnssrSSR_SsrGen2TeskRegTropo(&st, h, e), 0);
    EXPECT_EQ(list(0), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(list(1), (std::vector<double>{7, 8, 9}));
    // A Chebyshev model gets its hydrostatic triangle converted: x^2 -> (T0 + T2) / 2.
    b->basis = 0;
    regional_values({0, 0, 0, 0, 0, 1, 7, 8, 9});
    ASSERT_EQ(GnssrSSR_SsrGen2TeskRegTropo(&st, h, e), 0);
    EXPECT_EQ(list(0), (std::vector<double>{0.5, 0, 0, 0, 0, 0.5}));
    EXPECT_EQ(list(1), (std::vector<double>{7, 8, 9}));
    // Component 3 alone (carrying the model) stores nothing.
    TESK_META_TROPO* tm = h->meta->tropo.current;
    // The model component moves from bit 0 to bit 2; with only that bit set nothing is stored and
    // the state bits end up zero.
    tm->reg_bits = 0x4;
    tm->reg[2] = tm->reg[0];
    tm->reg[0] = nullptr;
    ASSERT_EQ(GnssrSSR_SsrGen2TeskRegTropo(&st, h, e), 0);
    EXPECT_EQ(st.reg_tropo_bits, 0);
}

TEST_F(Atmo, LegacyLayout) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 2), 0);
    KXMDL_RegionalTropoOld* b = KXMDL_RegionalTropoOldOf(m);
    ASSERT_NE(b, nullptr);
    b->size_g = 2;
    b->size_h = 1;
    b->size_k = 1;
    b->state_count = 6;
    // Components 0, 1 and 3 with region tag 2; the six states go two by two to them in order.
    TESK_META_TROPO* tm = tropo(0x1 | 0x2 | 0x8, m, 2);
    regional_values({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(GnssrSSR_SsrGen2TeskRegTropo(&st, h, e), 0);
    EXPECT_EQ(list(0), (std::vector<double>{1, 2}));
    EXPECT_EQ(list(1), (std::vector<double>{3, 4}));
    EXPECT_EQ(list(3), (std::vector<double>{5, 6}));
    // Component 3 has no place in the legacy layout.
    tm->reg_bits = 0x1 | 0x4;
    tm->reg[2] = static_cast<TESK_REG_TROPO_COMP*>(std::calloc(1, sizeof(TESK_REG_TROPO_COMP)));
    EXPECT_EQ(GnssrSSR_SsrGen2TeskRegTropoLegacy(&st, h, e), TESK_ERR_MODEL);
}

TEST_F(Atmo, LegacyAlgebraicToChebyshev) {
    TESK_REG_TROPO_COMP comp{};
    TESK_MODEL_RECORD rec{};
    comp.model = &rec;
    double one[1] = {0.75};
    TESK_COUNTED_LIST l{1, one};
    testing::internal::CaptureStdout();
    // rec.n is zero from the value initialisation, so the single coefficient stays as it is and
    // the call prints it before and after.
    ASSERT_EQ(ssrm2t_LegacyRegTropo_Algebraic2Tscheby(&l, &comp), 0);  // order 0: unchanged
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ssrm2t_LegacyRegTropo_Algebraic2Tscheby() 0.75000000\n 0.75000000\n");
    EXPECT_DOUBLE_EQ(one[0], 0.75);
    // Rectangle a = 2, b = 0 of order 2: x^2 -> (T0 + T2) / 2.
    std::free(rec.rect_list);  // another rectangle: a new position map
    rec.rect_list = nullptr;
    rec.n = 2;
    comp.a = 2;
    // Three coefficients of order 2 in the first coordinate, x^2 only, which become (T0 + T2) / 2.
    double three[3] = {0, 0, 1};
    TESK_COUNTED_LIST l3{3, three};
    testing::internal::CaptureStdout();
    ASSERT_EQ(ssrm2t_LegacyRegTropo_Algebraic2Tscheby(&l3, &comp), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(three[0], 0.5);
    EXPECT_DOUBLE_EQ(three[1], 0.0);
    EXPECT_DOUBLE_EQ(three[2], 0.5);
    // Frees the buffers the conversion left in the zero-initialised record.
    std::free(rec.rect_list);
    std::free(rec.cheb_half);
}

TEST_F(Atmo, GlobalAndRegionalSatelliteIonosphere) {
    double g[3] = {1, 2, 3};
    GnssrSSRGenValueList gl{key, 3, g, 0};
    ASSERT_EQ(GnssrSSRGenSetGlobalIono(c, e, &gl), 0);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskGloIono(&st, h, e), 0);
    ASSERT_TRUE(st.glo_iono_present);
    EXPECT_EQ(st.glo_iono->count, 3);
    EXPECT_DOUBLE_EQ(st.glo_iono->values[2], 3.0);
    // A null state is rejected with -1.
    EXPECT_EQ(GnssrSSR_SsrGen2TeskGloIono(nullptr, h, e), -1);

    // Regional satellite ionosphere of order 1 (3 coefficients), power to Chebyshev
    // (order 1: the same values), kept only for satellites with residuals.
    ASSERT_EQ(tesk_meta_malloc_regsviono(h->meta, 0), 0);
    TESK_META_REGSVIONO* rm = h->meta->regsviono.slots[0];
    h->meta->regsviono.current = rm;
    rm->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    // Order 1, so three coefficients per satellite, matching the lists added below.
    rm->model->n = 1;
    ASSERT_EQ(KXFilterNewIntFloatModel(&rm->model->desc, 11, 5, 0, 0, 6, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    double r[3] = {0.5, -0.25, 0.125};
    GnssrSSRGenValueList rl{key, 3, r, 0};
    ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, e, 0, 5, &rl), 0);
    ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, e, 0, 6, &rl), 0);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskRegSvIono(&st, h, e), 0);
    // Two satellites got values, so two mask bits are set.
    EXPECT_EQ(st.reg_sv_iono.masks[0], uint64_t{0x30});
    EXPECT_DOUBLE_EQ(st.reg_sv_iono.item(0, 4)->values[1], -0.25);
    ASSERT_EQ(tesk_states_malloc_regional_residuals(&st.residuals), 0);
    const TESK_TIME t{2300, 500};
    ASSERT_EQ(tesk_states_set_sv_residual(&st, 0, 5, &t, 1.0), 0);
    // After a residual is set for one satellite, only one of the two mask bits remains.
    ASSERT_EQ(GnssrSSR_RestrictRegSvIonoToResiduals(&st), 0);
    EXPECT_EQ(st.reg_sv_iono.masks[0], uint64_t{0x20});
    tesk_states_free_regional_residuals(&st.residuals);
    // A list of another length than the model's.
    double two[2] = {1, 2};
    GnssrSSRGenValueList bad{key, 2, two, 0};
    // A two-value list for a model of three coefficients is accepted when added and rejected at
    // conversion.
    ASSERT_EQ(GnssrSSRGenAddSvRegionalIono(c, e, 0, 7, &bad), 0);
    EXPECT_EQ(GnssrSSR_SsrGen2TeskRegSvIono(&st, h, e), TESK_ERR_META_REG_SV_IONO);
}

}  // namespace
