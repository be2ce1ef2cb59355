// KXMDL_ models: ionosphere, troposphere and datum bodies, their setups and
// noise blocks, the mapping table, and the round trip model -> IntFloat ->
// serialised -> dispatcher -> model of every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

// Converts degrees to radians, so angles given in degrees can be compared with the cutoffs the
// models store and passed to the mapping evaluation, which takes radians.
constexpr double kDeg = GNSS_PI / 180.0;

// IntFloat vectors of a to-IntFloat conversion.
struct Vectors {
    // The model type and byte a conversion reports; both stay 0 when the conversion fails.
    uint8_t type = 0, byte = 0;
    std::vector<int32_t> ints;
    std::vector<double> dbls;
};

// Runs one to-IntFloat conversion and copies its two dynamic arrays into plain vectors. On success
// the counts it reports must equal the arrays' own DynArrCount. On failure the vectors stay empty,
// which the bodiless global ionosphere check relies on.
template <typename Fn>
Vectors to_vectors(Fn convert, const KXMDL_Model* m, int expect_rc = 0) {
    Vectors v;
    int32_t* ints = nullptr;
    double* dbls = nullptr;
    // Both counts start at 99, so a conversion that returns 0 without writing them fails the count
    // comparisons below.
    uint32_t ni = 99, nd = 99;
    EXPECT_EQ(convert(m, &v.type, &v.byte, &ni, &ints, &nd, &dbls), expect_rc);
    if (expect_rc == 0) {
        EXPECT_EQ(ni, DynArrCount(ints));
        EXPECT_EQ(nd, DynArrCount(dbls));
        v.ints.assign(ints, ints + DynArrCount(ints));
        v.dbls.assign(dbls, dbls + DynArrCount(dbls));
    }
    // The arrays are freed on both paths, after the copy, so the returned vectors never point into
    // freed memory.
    DynArrFreeT(&ints);
    DynArrFreeT(&dbls);
    return v;
}

// A record of the given vectors, owned by the caller.
KXFIntFloatModel* make_record(uint8_t cat, uint8_t sub, const Vectors& v) {
    // The sub-sub-category and the argument after it are 0, and no model object is passed, so the
    // record starts with no attached model. The caller frees it with KXFilterFreeIntFloatModel.
    KXFIntFloatModel* r = nullptr;
    EXPECT_EQ(KXFilterNewIntFloatModel(&r, cat, sub, 0, 0, v.type, v.byte, int(v.ints.size()), v.ints.data(),
                                       int(v.dbls.size()), v.dbls.data(), nullptr),
              0);
    return r;
}

// The vectors through a record, its serialised form and the dispatcher into
// a fresh holder; the holder is the caller's.
KXFilterModelParameters* dispatch(uint8_t cat, uint8_t sub, const Vectors& v, int expect_rc = 0) {
    // The record exists only to be serialised; the buffer and the record are both freed before
    // returning, so only the holder reaches the caller.
    KXFIntFloatModel* r = make_record(cat, sub, v);
    uint8_t* buf = nullptr;
    EXPECT_EQ(KXFilterSerializeIntFloatModel(r, &buf), 0);
    KXFilterModelParameters* p = nullptr;
    // The holder is made before dispatching, so p is never null even when the dispatcher fails.
    // Callers read p->global_iono after an expected failure and rely on that.
    EXPECT_EQ(KXFilterNewModelParametersX(&p, 1), 0);
    // DynArrCount gives the serialised length, so the dispatcher sees exactly the record's bytes.
    EXPECT_EQ(KXFilterSetModelParameters(&p, nullptr, buf, DynArrCount(buf)), expect_rc);
    DynArrFreeT(&buf);
    KXFilterFreeIntFloatModel(&r);
    return p;
}

// Global ionosphere -----------------------------------------------------------------

TEST(GlobalIonoModel, LayersAndIntFloatLayout) {
    KXMDL_Model* m = nullptr;
    // Type 4 gets a body with a reference time of 50400 and a shell radius of 6370.
    ASSERT_EQ(KXMDL_NewGlobalIono(&m, 4), 0);
    KXMDL_GlobalIono* b = KXMDL_GlobalIonoOf(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ref_time, 50400.0);
    EXPECT_EQ(b->shell_radius, 6370.0);
    // Degree 15, order 15 gives (15+1)^2 = 256 coefficients. The cosine terms count, for each
    // order m from 0 to 15, the degrees m..15: 16+15+...+1 = 136, which leaves 120 sine terms.
    ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 0, 15, 15, 450.0), 0);
    EXPECT_EQ(b->layers[0]->cos_count, 136u);
    EXPECT_EQ(b->layers[0]->coef_count, 256u);
    EXPECT_EQ(b->coef_count, 256u);

    // The IntFloat layout is ints {total coefficients, layer count, then degree and order per
    // layer} and doubles {reference time, then one height per layer}.
    const Vectors v = to_vectors(KXMDL_GlobalIonoToKXFIntFloatModel, m);
    EXPECT_EQ(v.type, 4);
    EXPECT_EQ(v.ints, (std::vector<int32_t>{256, 1, 15, 15}));
    EXPECT_EQ(v.dbls, (std::vector<double>{50400.0, 450.0}));

    // Degree 4, order 4 adds (4+1)^2 = 25 coefficients, so the total becomes 281.
    ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 1, 4, 4, 350.0), 0);
    EXPECT_EQ(b->coef_count, 256u + 25u);
    // Degree 0 is a single term; a layer further out leaves the gap empty.
    ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 3, 0, 0, 500.0), 0);
    // Setting layer 3 grows the layer count to 4 and leaves layer 2 null. The total becomes 281 +
    // 1 = 282.
    EXPECT_EQ(b->layer_count, 4u);
    EXPECT_EQ(b->layers[2], nullptr);
    EXPECT_EQ(b->layers[3]->coef_count, 1u);
    EXPECT_EQ(b->coef_count, 282u);
    // An order above the degree is refused with KXMDL_BAD_RECORD.
    EXPECT_EQ(KXMDL_SetGlobalIonoLayer(m, 0, 3, 4, 450.0), KXMDL_BAD_RECORD);
    KXMDL_FreeGlobalIono(&m);
    EXPECT_EQ(m, nullptr);

    // Other types keep a header without a body.
    ASSERT_EQ(KXMDL_NewGlobalIono(&m, 3), KXMDL_BAD_TYPE);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 3u);
    EXPECT_EQ(m->body, nullptr);
    EXPECT_EQ(KXMDL_SetGlobalIonoLayer(m, 0, 1, 1, 1.0), KXMDL_NO_LAYER_BODY);
    // A model without a body converts to KXFILTER_NO_MODEL and yields no vectors.
    EXPECT_EQ(to_vectors(KXMDL_GlobalIonoToKXFIntFloatModel, m, KXFILTER_NO_MODEL).ints.size(), 0u);
    KXMDL_FreeGlobalIono(&m);
}

// A record from a stream: at most 16 layers, degree and order 0..63, order
// not above degree, and vectors as long as the layer count says.
TEST(GlobalIonoModel, StreamRecordsWithinLimits) {
    struct Case {
        std::vector<int32_t> ints;
        std::vector<double> dbls;
        int rc;
    };
    // The largest accepted record: 16 layers at degree and order 63. That is 2 + 32 integers and 1
    // + 16 doubles. The leading 0 in every case is accepted by the valid ones.
    std::vector<int32_t> sixteen = {0, 16};
    std::vector<double> sixteen_h = {0.0};
    for (int i = 0; i < 16; ++i) {
        sixteen.insert(sixteen.end(), {63, 63});
        sixteen_h.push_back(300.0 + i);
    }
    // Seventeen layers with vectors of matching length, so the refusal comes from the layer limit
    // alone.
    std::vector<int32_t> seventeen = sixteen;
    seventeen[1] = 17;
    seventeen.insert(seventeen.end(), {1, 1});
    std::vector<double> seventeen_h = sixteen_h;
    seventeen_h.push_back(1.0);
    // clang-format off
    const Case cases[] = {
        {sixteen,               sixteen_h,       0},
        {{0, 0},                {3600.0},        0},
        {{0, 1, 0, 0},          {0.0, 450.0},    0},
        {seventeen,             seventeen_h,     KXMDL_BAD_RECORD},
        {{0, -1},               {0.0},           KXMDL_BAD_RECORD},
        {{0, 1, 64, 0},         {0.0, 450.0},    KXMDL_BAD_RECORD},
        {{0, 1, 5, 6},          {0.0, 450.0},    KXMDL_BAD_RECORD},
        {{0, 1, -1, -1},        {0.0, 450.0},    KXMDL_BAD_RECORD},
        {{0, 2, 3, 3},          {0.0, 450.0},    KXMDL_BAD_RECORD},  // integers of one layer
        {{0, 2, 3, 3, 3, 3},    {0.0, 450.0},    KXMDL_BAD_RECORD},  // heights of one layer
        {{0},                   {0.0},           KXMDL_BAD_RECORD},
        {{0, 0},                {},              KXMDL_BAD_RECORD},
    };
    // clang-format on
    for (const Case& c : cases) {
        Vectors v;
        v.type = 4;
        v.ints = c.ints;
        v.dbls = c.dbls;
        // The helper passes the expected return code to the dispatcher check and always returns a
        // holder, which is freed below.
        KXFilterModelParameters* p = dispatch(2, 1, v, c.rc);
        // After a refused record the slot has no model object, so this reads null.
        const KXMDL_Model* m = KXFilterModelObject(p->global_iono);
        if (c.rc == 0) {
            ASSERT_NE(KXMDL_GlobalIonoOf(m), nullptr);
            // The loaded layer count is the second integer, e.g. 16 for the largest case and 0 for
            // {0, 0}.
            EXPECT_EQ(KXMDL_GlobalIonoOf(m)->layer_count, uint64_t(c.ints[1]));
        } else {
            EXPECT_EQ(m, nullptr) << c.ints.size();
        }
        KXFilterFreeModelParameters(&p);
    }
}

// The global ionosphere conversion reuses the model it built before; the
// others replace it.
TEST(GlobalIonoModel, ConversionReusesItsModel) {
    Vectors v;
    v.type = 4;
    // Two layers: degree 2, order 2 gives 9 coefficients. Degree 3, order 1 gives 4 order-0 cosine
    // terms plus 3 cosine and 3 sine terms of order 1, which is 10.
    v.ints = {0, 2, 2, 2, 3, 1};
    v.dbls = {1000.0, 300.0, 400.0};
    KXFIntFloatModel* r = make_record(2, 1, v);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToGlobalIono(r), 0);
    KXMDL_Model* first = KXFilterModelObject(r);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KXMDL_GlobalIonoOf(first)->coef_count, 9u + 10u);
    // A shorter record on the same object: the second layer stays as it was.
    v.ints = {0, 1, 1, 1};
    v.dbls = {2000.0, 350.0};
    KXFIntFloatModel* shorter = make_record(2, 1, v);
    // The second record takes its own reference to the first model and marks it owned. That is
    // what makes the conversion below refill the model in place rather than build a new one.
    shorter->model = KXMDL_Retain(first);
    shorter->model_owned = 1;
    ASSERT_EQ(KXMDL_KXFIntFloatModelToGlobalIono(shorter), 0);
    EXPECT_EQ(KXFilterModelObject(shorter), first);
    const KXMDL_GlobalIono* b = KXMDL_GlobalIonoOf(first);
    EXPECT_EQ(b->ref_time, 2000.0);
    // The one-layer record rewrites layer 0 to degree 1 (4 coefficients) but leaves layer 1 at
    // degree 3 (10), giving 14.
    EXPECT_EQ(b->layers[0]->degree, 1u);
    EXPECT_EQ(b->layers[0]->height, 350.0);
    EXPECT_EQ(b->layers[1]->degree, 3u);
    EXPECT_EQ(b->coef_count, 4u + 10u);
    KXFilterFreeIntFloatModel(&shorter);
    // Freeing the owning record dropped one reference; the reference of the record r is still
    // held.
    EXPECT_EQ(first->refs.load(), 1u);

    // The satellite ionosphere replaces its model on every conversion.
    Vectors s;
    s.type = 1;
    // Satellite ionosphere integers are {coefficient count, 0, degree, 0, update interval}, as the
    // round trip builds them; the single double is the shell height.
    s.ints = {3, 0, 1, 0, 30};
    s.dbls = {450.0};
    KXFIntFloatModel* sr = make_record(11, 1, s);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToGlobalSVIono(sr), 0);
    // Sharing adds a second reference. The next conversion attaches a new model, and the record's
    // reference to the old one is released, leaving held at 1.
    KXMDL_Model* held = KXFilterShareModelObject(sr);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToGlobalSVIono(sr), 0);
    EXPECT_NE(KXFilterModelObject(sr), held);
    EXPECT_EQ(held->refs.load(), 1u);
    KXMDL_Release(&held);
    KXFilterFreeIntFloatModel(&sr);
    KXFilterFreeIntFloatModel(&r);
}

// Satellite and regional satellite ionosphere -----------------------------------------

TEST(SatIonoModels, GlobalPolynomialTablesAndNoise) {
    KXMDL_Model* m = nullptr;
    // Unlike the global ionosphere, a bad type here leaves an empty handle empty.
    EXPECT_EQ(KXMDL_NewGlobalSVIono(&m, 2), KXMDL_BAD_TYPE);
    EXPECT_EQ(m, nullptr);
    ASSERT_EQ(KXMDL_NewGlobalSVIono(&m, 1), 0);
    KXMDL_Model* kept = m;
    // A bad type on a handle that already holds a model returns the error and leaves that model at
    // the handle.
    EXPECT_EQ(KXMDL_NewGlobalSVIono(&m, 5), KXMDL_BAD_TYPE);
    EXPECT_EQ(m, kept);  // nothing made, the object at the handle stays
    EXPECT_EQ(KXMDL_SetupGlobalSVIono(nullptr, 2, 30, nullptr, nullptr, 450.0), KXMDL_NO_BODY);
    KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(m);
    // Degrees outside 0..360 are refused, including INT32_MAX.
    EXPECT_EQ(KXMDL_SetupGlobalSVIono(b, -1, 30, nullptr, nullptr, 450.0), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_SetupGlobalSVIono(b, 361, 30, nullptr, nullptr, 450.0), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_SetupGlobalSVIono(b, INT32_MAX, 30, nullptr, nullptr, 450.0), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_SetupGlobalSVIono(b, 360, 30, nullptr, nullptr, 450.0), 0);
    // Degree 360 gives the triangular count (360+1)(360+2)/2 = 65341.
    EXPECT_EQ(b->coef_count, 65341);

    // Noise by row i = 0..2 of i + 1 coefficients: variance mode 1 (linear),
    // time constant mode 2 (exponential).
    KXMDL_PolyNoise noise{100.0, 2.0, 0.5, 4.0, 2, 1};
    KXFilterParamBlock* out = nullptr;
    // Degree 2 gives (2+1)(2+2)/2 = 6 coefficients. Passing &out also builds the noise block,
    // which stays owned by the body as b->params.
    ASSERT_EQ(KXMDL_SetupGlobalSVIono(b, 2, 30, &noise, &out, 450.0), 0);
    EXPECT_EQ(b->coef_count, 6);
    EXPECT_EQ(b->basis, 2);
    EXPECT_EQ(b->time_rotation, 1);
    EXPECT_EQ(b->shell_radius, 6370.0);
    // Pascal's triangle, T2 = 2x^2 - 1, x^2 = (T0 + T2) / 2.
    EXPECT_EQ(std::vector<double>(b->shift, b->shift + 6), (std::vector<double>{1, 1, 1, 1, 2, 1}));
    // Row i holds i+1 entries, flattened: shift holds binomial rows 1 | 1 1 | 1 2 1; cheb holds T0
    // = 1, T1 = x, T2 = -1 + 2x^2; cheb_half holds the inverse, so x^2 = 0.5 T0 + 0.5 T2.
    EXPECT_EQ(std::vector<double>(b->cheb, b->cheb + 6), (std::vector<double>{1, 0, 1, -1, 0, 2}));
    EXPECT_EQ(std::vector<double>(b->cheb_half, b->cheb_half + 6), (std::vector<double>{1, 0, 1, 0.5, 0, 0.5}));
    ASSERT_EQ(out, b->params);
    ASSERT_EQ(out->count, 6);
    const double* d = static_cast<double*>(KXFilterParamBlockData(out));
    // Maps the flat index k to its row i, since row i holds i+1 coefficients.
    const int row_of[6] = {0, 1, 1, 2, 2, 2};
    for (int k = 0; k < 6; ++k) {
        const int i = row_of[k];
        // The block stores one (variance, time constant) pair per coefficient, interleaved.
        EXPECT_DOUBLE_EQ(d[2 * k], 0.25 * (4.0 - i) / 4.0) << k;
        EXPECT_DOUBLE_EQ(d[2 * k + 1], 100.0 * std::exp(-i / 2.0)) << k;
    }
    KXMDL_FreeGlobalSVIono(&m);
}

TEST(SatIonoModels, RegionalDegreeFromCoefficientCount) {
    struct Case {
        int k;
        int degree;
    };
    // clang-format off
    const Case cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}, {6, 2}, {10, 3}, {15, 4}, {21, 5}, {65535, 360}};
    // clang-format on
    for (const Case& c : cases) {
        // Examples from the cases: 3 coefficients give degree 1, 10 give degree 3, 21 give degree
        // 5, and 65535 give degree 360.
        EXPECT_EQ(KXMDL_RegionalSVIonoDegree(c.k), c.degree) << c.k;
        Vectors v;
        v.type = 7;
        // Integers are {coefficient count, stored word, update interval}, as the round trip shows
        // with {10, 5, 60}.
        v.ints = {c.k, 77, 60};
        v.dbls = {400.0, 48.0, 11.5, 500.0};
        KXFIntFloatModel* r = make_record(12, 1, v);
        ASSERT_EQ(KXMDL_KXFIntFloatModelToRegionalSVIono(r), 0) << c.k;
        const KXMDL_RegionalSVIono* b = KXMDL_RegionalSVIonoOf(KXFilterModelObject(r));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->degree, c.degree);
        EXPECT_EQ(b->coef_count, c.k);
        // The table size is triangular in the degree: degree 3 gives 10 entries and degree 2 (from
        // k = 4 or 6) gives 6.
        EXPECT_EQ(b->table_count, (c.degree + 1) * (c.degree + 2) / 2);
        KXFilterFreeIntFloatModel(&r);
    }
    // Counts outside 1..65535 and short vectors are refused; other types
    // keep a header without a body.
    // clang-format off
    const struct { uint8_t type; std::vector<int32_t> ints; std::vector<double> dbls; int rc; } bad[] = {
        {6, {0, 0, 0},     {1, 2, 3, 4}, KXMDL_BAD_RECORD},
        {6, {65536, 0, 0}, {1, 2, 3, 4}, KXMDL_BAD_RECORD},
        {6, {3, 0},        {1, 2, 3, 4}, KXMDL_BAD_RECORD},
        {9, {3, 0, 0},     {1, 2, 3},    KXMDL_BAD_RECORD},
        {5, {3, 0, 0},     {1, 2, 3, 4}, KXMDL_BAD_TYPE},
    };
    // clang-format on
    for (const auto& c : bad) {
        Vectors v;
        v.type = c.type;
        v.ints = c.ints;
        v.dbls = c.dbls;
        KXFIntFloatModel* r = make_record(12, 1, v);
        EXPECT_EQ(KXMDL_KXFIntFloatModelToRegionalSVIono(r), c.rc) << int(c.type) << " " << c.ints.size();
        // In every refused case no body is reachable through the record.
        EXPECT_EQ(KXMDL_RegionalSVIonoOf(KXFilterModelObject(r)), nullptr);
        KXFilterFreeIntFloatModel(&r);
    }
}

// Troposphere and datum -----------------------------------------------------------------

TEST(TropoModels, RegionalType4CountsAndNoise) {
    KXMDL_Model* m = nullptr;
    // Type 4 has a body whose setup counts states per part and optionally builds a noise block.
    ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 4), 0);
    KXMDL_RegionalTropoSetup s{};
    s.part_flags = 3;
    s.basis = 1;
    s.nh = 2;
    s.mh = 1;
    s.nw = 2;
    s.mw = 0;
    s.sigma[0] = 10.0;  // cm
    s.sigma[1] = 20.0;
    s.time_constant[0] = 2.0;  // hours
    s.time_constant[1] = 1.0;
    s.variance_mode[0] = 2;
    s.variance_length[0] = 1.0;
    KXFilterParamBlock* out = nullptr;
    // Each part has a triangle of (n+1)(n+2)/2 horizontal terms times m+1 height terms.
    // Hydrostatic with n = 2, m = 1 gives 6 x 2 = 12 states. Wet with n = 2, m = 0 gives 6 x 1 = 6
    // states.
    ASSERT_EQ(KXMDL_SetupRegionalTropo(m, &s, &out), 0);
    const KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(m);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hydro_count, 12u);
    EXPECT_EQ(b->wet_count, 6u);
    EXPECT_EQ(b->state_count, 18u);
    EXPECT_EQ(b->elev_kind, 0u);
    EXPECT_EQ(b->mapping, nullptr);
    ASSERT_EQ(out, b->params);
    ASSERT_EQ(out->count, 18);
    const double* d = static_cast<double*>(KXFilterParamBlockData(out));
    // Hydrostatic: height term i, row j: 0.01 exp(-i) exp(-j), 7200 s; wet: 0.04, 3600 s.
    const int hi[12] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    const int hj[12] = {0, 1, 1, 2, 2, 2, 0, 1, 1, 2, 2, 2};
    for (int k = 0; k < 12; ++k) {
        // Sigma is given in centimetres: 10 cm is 0.1 m, a variance of 0.01. Hydrostatic variance
        // mode 2 with length 1 then scales it by exp(-i) exp(-j). The wet part keeps 0.2^2 = 0.04
        // constant. The time constants of 2 h and 1 h become 7200 s and 3600 s.
        EXPECT_DOUBLE_EQ(d[2 * k], 0.01 * std::exp(-hi[k]) * std::exp(-hj[k])) << k;
        EXPECT_EQ(d[2 * k + 1], 7200.0) << k;
    }
    for (int k = 12; k < 18; ++k) {
        EXPECT_DOUBLE_EQ(d[2 * k], 0.04) << k;
        EXPECT_EQ(d[2 * k + 1], 3600.0) << k;
    }

    // Elevation terms: with a cutoff, or from the mapping table.
    s.elev_terms = 3;
    s.cutoff_deg = 7.5;
    // Three elevation terms are added after the 18 part states, giving 21. The cutoff is stored in
    // radians.
    ASSERT_EQ(KXMDL_SetupRegionalTropo(m, &s, nullptr), 0);
    EXPECT_EQ(b->elev_kind, 1u);
    EXPECT_EQ(b->state_count, 21u);
    EXPECT_DOUBLE_EQ(b->cutoff, 7.5 * kDeg);
    s.cutoff_deg = 0.0;
    // With a cutoff of 0, the elevation terms switch to the mapping table, which setup allocates.
    ASSERT_EQ(KXMDL_SetupRegionalTropo(m, &s, nullptr), 0);
    EXPECT_EQ(b->elev_kind, 2u);
    EXPECT_NE(b->mapping, nullptr);
    EXPECT_EQ(b->height_powers, 1u);
    KXMDL_FreeRegionalTropo(&m);

    // As with the global ionosphere, a bad type keeps a bodiless header, and setup on it returns
    // KXMDL_NO_BODY.
    EXPECT_EQ(KXMDL_NewRegionalTropo(&m, 5), KXMDL_BAD_TYPE);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KXMDL_SetupRegionalTropo(m, &s, nullptr), KXMDL_NO_BODY);
    KXMDL_FreeRegionalTropo(&m);
}

TEST(TropoModels, SiteTropoStatesAndOptions) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewSiteTropo(&m, 1), 0);
    // A bad type here leaves the handle null.
    ASSERT_EQ(KXMDL_NewSiteTropo(&m, 4), KXMDL_BAD_TYPE);
    EXPECT_EQ(m, nullptr);
    ASSERT_EQ(KXMDL_NewSiteTropo(&m, 3), 0);
    KXMDL_SiteTropo* b = KXMDL_SiteTropoOf(m);
    ASSERT_NE(b, nullptr);
    struct Case {
        uint32_t selector, mapping_type, flags;
        int rc;
        uint32_t states;
    };
    // clang-format off
    const Case cases[] = {
        {1, 1, 0x5, 0,                      6},
        {0, 0, 0x0, 0,                      1},
        {2, 6, 0xF, 0,                      7},
        {3, 0, 0x0, KXMDL_BAD_SELECTOR,     0},
        {0, 7, 0x0, KXMDL_BAD_MAPPING_TYPE, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Setup returns its error codes for selectors above 2 and mapping types above 6.
        EXPECT_EQ(KXMDL_SetupSiteTropo(b, c.selector, c.mapping_type, c.flags, nullptr, nullptr), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(b->state_count, c.states);
        // A mapping table is attached exactly when any extra-term flag bit is set.
        EXPECT_EQ(b->mapping != nullptr, c.flags != 0);
    }
    // Noise: zenith states (cm), gradients (mm), then the extra terms in bit order.
    KXMDL_SiteTropoNoise n{{10.0, 20.0}, 60.0, 5.0, 30.0, 0.1, 10.0, 0.2, 20.0};
    KXFilterParamBlock* out = nullptr;
    // Selector 1 with flags 0x5 gives 2 zenith states, 2 gradient states and one extra state for
    // each of bits 0 and 2: 6 states.
    ASSERT_EQ(KXMDL_SetupSiteTropo(b, 1, 1, 0x5, &out, &n), 0);
    ASSERT_EQ(out, b->params);
    ASSERT_EQ(out->count, 6);
    const double* d = static_cast<double*>(KXFilterParamBlockData(out));
    // Zenith 10 cm and 20 cm give variances 0.01 and 0.04 with time constant 60. Gradient 5 mm is
    // 0.005 m, a variance of 25e-6, with time constant 30. The extras 0.1 and 0.2 give 0.01 and
    // 0.04 with time constants 10 and 20.
    const double expect[12] = {0.01, 60, 0.04, 60, 25e-6, 30, 25e-6, 30, 0.01, 10, 0.04, 20};
    for (int k = 0; k < 12; ++k) EXPECT_DOUBLE_EQ(d[k], expect[k]) << k;
    KXMDL_FreeSiteTropo(&m);
}

TEST(TropoModels, RegionalDatumStates) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewRegionalDatum(&m, 1), 0);
    KXMDL_RegionalDatum* b = KXMDL_RegionalDatumOf(m);
    const uint8_t on[3] = {1, 1, 1}, off[3] = {0, 0, 0};
    // Three translations plus scale make 4 states. Without sigmas, no noise block is made.
    ASSERT_EQ(KXMDL_SetupRegionalDatum(b, on, off, 1, nullptr, nullptr, 0.0, nullptr), 0);
    EXPECT_EQ(b->state_count, 4u);
    EXPECT_EQ(b->params, nullptr);
    const double ts[3] = {0.1, 0.2, 0.3}, rs[3] = {9, 9, 9};
    KXFilterParamBlock* out = nullptr;
    ASSERT_EQ(KXMDL_SetupRegionalDatum(b, on, off, 1, ts, rs, 0.5, &out), 0);
    ASSERT_EQ(out, b->params);
    EXPECT_EQ(out->type, 1);
    ASSERT_EQ(out->count, 4);
    const double* d = static_cast<double*>(KXFilterParamBlockData(out));
    // Unlike the interleaved pairs elsewhere, this block type 1 appears to hold one variance per
    // state. The translation sigmas 0.1 and 0.3 give 0.01 and 0.09, and the scale sigma 0.5 gives
    // 0.25. The rotation sigmas are unused because rotations are off.
    EXPECT_DOUBLE_EQ(d[0], 0.01);
    EXPECT_DOUBLE_EQ(d[2], 0.09);
    EXPECT_DOUBLE_EQ(d[3], 0.25);
    ASSERT_EQ(KXMDL_SetupRegionalDatum(b, off, off, 0, ts, rs, 0.5, &out), 0);
    EXPECT_EQ(b->state_count, 0u);
    // With every state off, the count drops to 0 and the previous block is removed.
    EXPECT_EQ(b->params, nullptr);
    KXMDL_FreeRegionalDatum(&m);
    EXPECT_EQ(KXMDL_NewRegionalDatum(&m, 2), KXMDL_BAD_TYPE);
    EXPECT_EQ(KXMDL_RegionalDatumOf(m), nullptr);
    KXMDL_FreeRegionalDatum(&m);
}

// Mapping table -------------------------------------------------------------------------

// Derivative of m(z) in coefficient i by the complex step: m evaluated with
// coefficient i + i h, the imaginary part over h. No difference of nearby
// values, so it stays exact near the zenith where the derivatives vanish.
long double derivative(int i, long double z) {
    using C = std::complex<long double>;
    // The step is small enough that the truncation error, of order h^2, is far below the 1e-8
    // tolerance, yet the imaginary part does not underflow in long double.
    const long double h = 1e-30L;
    C p[3] = {0.00120612L, 0.00306287L, 0.06899636L};
    p[i] += C(0, h);
    const C s = std::cos(z);
    // The continued-fraction mapping in cos z with the three coefficients; the same values head
    // the table.
    const C m = (C(1) + p[0] / (C(1) + p[1] / (C(1) + p[2]))) / (s + p[0] / (s + p[1] / (s + p[2])));
    return m.imag() / h;
}

TEST(MappingTable, SamplesAreTheScaledDerivatives) {
    double* t = KXMDL_NewMappingTable();
    ASSERT_NE(t, nullptr);
    // The table begins with the three coefficients. Sample k then sits at t[3 + 3k], one value per
    // coefficient, at zenith angle k/8 degrees.
    EXPECT_EQ(t[0], 0.00120612);
    EXPECT_EQ(t[1], 0.00306287);
    EXPECT_EQ(t[2], 0.06899636);
    for (int k = 0; k < KXMDL_MAPPING_SAMPLES; ++k) {
        const long double z = (k / 8.0L) * 3.14159265358979323846264338327950288L / 180;
        for (int i = 0; i < 3; ++i) {
            // Each sample is the derivative in that coefficient, times the coefficient, times
            // 0.01.
            const long double ref = 0.01L * t[i] * derivative(i, z);
            const double got = t[3 + 3 * k + i];
            EXPECT_LE(std::fabs(double(got - ref)), 1e-8 * std::fabs(double(ref)))
                << "sample " << k << " value " << i << ": " << got << " vs " << double(ref);
        }
    }
    // The table is released with std::free, so the caller owns a malloc-family allocation.
    std::free(t);
}

TEST(MappingTable, RowsAtZenithHorizonAndBeyond) {
    double* t = KXMDL_NewMappingTable();
    ASSERT_NE(t, nullptr);
    const double* samples = t + 3;
    // After the samples come rows of 9 values: three quadratics of three coefficients each. Row r
    // starts at sample r, so row 720 is at 90 degrees.
    const double* row720 = t + 3 + 3 * KXMDL_MAPPING_SAMPLES + 9 * 720;
    double v[3];
    // At the zenith every derivative of the mapping in its coefficients is zero.
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, 0.0), 0);
    for (double x : v) EXPECT_EQ(x, 0.0);
    // 90 degrees: row 720 at f = 0, its first sample.
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, 90.0 * kDeg), 0);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v[i], samples[3 * 720 + i]) << i;
    // 95 degrees: the last quadratic extrapolated to f = 40.
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, 95.0 * kDeg), 0);
    for (int i = 0; i < 3; ++i) {
        const double* c = row720 + 3 * i;
        // Beyond the last row the quadratic is extended, not clamped: 95 degrees is 5 x 8 = 40
        // sample steps past row 720, giving c0 + 40 c1 + 1600 c2.
        EXPECT_NEAR(v[i], c[0] + 40.0 * c[1] + 1600.0 * c[2], 1e-12 * std::fabs(v[i])) << i;
    }
    // Between samples the quadratic passes through them: z = 45.125 degrees is sample 361.
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, 45.125 * kDeg), 0);
    // 45.125 x 8 = 361 exactly, so the result must equal sample 361.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], samples[3 * 361 + i], 1e-12) << i;
    // Negative and not-a-number angles stay in row 0.
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, std::nan("")), 0);
    ASSERT_EQ(KXMDL_EvalSiteTropoMapping(t, v, -1.0), 0);
    // A null table is the only refusal; out-of-range angles still return 0.
    EXPECT_EQ(KXMDL_EvalSiteTropoMapping(nullptr, v, 0.1), KXMDL_NO_MAPPING);
    std::free(t);
}

// Round trips ---------------------------------------------------------------------------

TEST(ModelRoundTrip, EveryKindThroughTheDispatcher) {
    // Global ionosphere.
    {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewGlobalIono(&m, 4), 0);
        ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 0, 15, 15, 450.0), 0);
        ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 1, 6, 4, 350.0), 0);
        // The byte is set by hand to check that it survives the conversion, serialisation and
        // dispatch.
        m->byte = 3;
        KXFilterModelParameters* p = dispatch(2, 1, to_vectors(KXMDL_GlobalIonoToKXFIntFloatModel, m));
        const KXMDL_Model* got = KXFilterModelObject(p->global_iono);
        const KXMDL_GlobalIono *a = KXMDL_GlobalIonoOf(m), *b = KXMDL_GlobalIonoOf(got);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(got->byte, 3u);
        EXPECT_EQ(b->coef_count, a->coef_count);
        ASSERT_EQ(b->layer_count, 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(b->layers[i]->degree, a->layers[i]->degree);
            EXPECT_EQ(b->layers[i]->order, a->layers[i]->order);
            EXPECT_EQ(b->layers[i]->height, a->layers[i]->height);
            EXPECT_EQ(b->layers[i]->cos_count, a->layers[i]->cos_count);
        }
        EXPECT_EQ(b->ref_time, a->ref_time);
        KXFilterFreeModelParameters(&p);
        KXMDL_FreeGlobalIono(&m);
    }
    // Satellite ionosphere: its record carries degree, interval and shell height.
    {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewGlobalSVIono(&m, 1), 0);
        const KXMDL_GlobalSVIono* a = KXMDL_GlobalSVIonoOf(m);
        ASSERT_EQ(KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(m), 3, 30, nullptr, nullptr, 450.0), 0);
        Vectors v;
        v.type = 1;
        // The ints vector is built from the body's fields: degree 3 gives 10 coefficients.
        v.ints = {a->coef_count, 0, a->degree, 0, a->update_interval};
        v.dbls = {a->shell_height};
        KXFilterModelParameters* p = dispatch(11, 1, v);
        const KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(KXFilterModelObject(p->sat[KXF_SATMODEL_IONO]));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->degree, 3);
        EXPECT_EQ(b->coef_count, 10);
        EXPECT_EQ(b->update_interval, 30);
        EXPECT_EQ(b->shell_height, 450.0);
        EXPECT_EQ(std::vector<double>(b->cheb, b->cheb + 10), std::vector<double>(a->cheb, a->cheb + 10));
        // The dispatched model gets no noise block; only setup with an output pointer makes one.
        EXPECT_EQ(b->params, nullptr);
        KXFilterFreeModelParameters(&p);
        KXMDL_FreeGlobalSVIono(&m);
    }
    // Regional satellite ionosphere, types 6 (no time rotation) and 8.
    for (uint32_t type : {6u, 8u}) {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewRegionalSVIono(&m, type), 0);
        m->byte = 1;
        const double ref[3] = {47.25 * kDeg, -8.5 * kDeg, 420.0};
        ASSERT_EQ(
            KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIonoOf(m), 5, 3, ref, 1, 1, 350.0, 6.37, nullptr, 60, nullptr),
            0);
        const Vectors v = to_vectors(KXMDL_RegionalSVIonoToKXFIntFloatModel, m);
        EXPECT_EQ(v.ints, (std::vector<int32_t>{10, 5, 60}));
        KXFilterModelParameters* p = dispatch(12, 1, v);
        const KXMDL_Model* got = KXFilterModelObject(p->sat[KXF_SATMODEL_REGION_IONO]);
        const KXMDL_RegionalSVIono *a = KXMDL_RegionalSVIonoOf(m), *b = KXMDL_RegionalSVIonoOf(got);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(got->byte, 1u);
        EXPECT_EQ(b->degree, 3);
        EXPECT_EQ(b->coef_count, 10);
        EXPECT_EQ(b->stored_word, 5);
        EXPECT_EQ(b->update_interval, 60);
        EXPECT_EQ(b->time_rotation, type == 6 ? 0 : 1);
        EXPECT_EQ(b->basis, 1);
        EXPECT_EQ(b->coord_scale, 6.37);
        EXPECT_NEAR(b->ref_lat, a->ref_lat, 1e-15);
        EXPECT_NEAR(b->ref_lon, a->ref_lon, 1e-15);
        // Cartesian reference coordinates are compared to 1e-6, while latitude and longitude are
        // compared to 1e-15.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(b->ref_xyz[i], a->ref_xyz[i], 1e-6);
        KXFilterFreeModelParameters(&p);
        KXMDL_FreeRegionalSVIono(&m);
    }
    // Regional troposphere, type 4 with mapping-table terms.
    {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 4), 0);
        KXMDL_RegionalTropoSetup s{};
        s.part_flags = 2;
        s.basis = 1;
        s.nw = 3;
        s.mw = 1;
        s.horiz_scale = 100.0;
        s.height_scale = 2.0;
        s.elev_terms = 2;
        ASSERT_EQ(KXMDL_SetupRegionalTropo(m, &s, nullptr), 0);
        const double ref[3] = {-33.5 * kDeg, 151.0 * kDeg, 40.0};
        double deg[3];
        // Takes the reference position in radians and writes it back in degrees.
        KXMDL_SetRegionalTropoRefPosX(m, ref, deg);
        EXPECT_NEAR(deg[0], -33.5, 1e-12);
        const Vectors v = to_vectors(KXMDL_RegionalTropoToKXFIntFloatModel, m);
        // 22 states = no hydrostatic part (part_flags 2) + (3+1)(3+2)/2 x 2 = 20 wet + 2 elevation
        // terms.
        EXPECT_EQ(v.ints, (std::vector<int32_t>{22, 2, 1, 0, 0, 3, 1, 2, 2, 1}));
        ASSERT_EQ(v.dbls.size(), 6u);
        KXFilterModelParameters* p = dispatch(3, 2, v);
        const KXMDL_RegionalTropo4 *a = KXMDL_RegionalTropo4Of(m),
                                   *b = KXMDL_RegionalTropo4Of(KXFilterModelObject(p->regional_tropo));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->state_count, 22u);
        EXPECT_EQ(b->part_flags, 2u);
        EXPECT_EQ(b->nw, 3u);
        EXPECT_EQ(b->mw, 1u);
        EXPECT_EQ(b->elev_kind, 2u);
        EXPECT_EQ(b->elev_count, 2u);
        EXPECT_NE(b->mapping, nullptr);
        EXPECT_EQ(b->horiz_scale, 100.0);
        EXPECT_EQ(b->height_scale, 2.0);
        EXPECT_NEAR(b->ref_lat, a->ref_lat, 1e-15);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(b->ref_xyz[i], a->ref_xyz[i], 1e-6);
            EXPECT_NEAR(b->ref_dir[i], a->ref_dir[i], 1e-15);
        }
        KXFilterFreeModelParameters(&p);
        KXMDL_FreeRegionalTropo(&m);
    }
    // Regional troposphere, older layout with a cutoff.
    {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 3), 0);
        KXMDL_RegionalTropoSetup s{};
        s.nh = 1;
        s.mh = 2;
        s.elev_terms = 1;
        s.cutoff_deg = 10.0;
        s.constants[0] = 1.5;
        s.constants[1] = 0.25;
        s.constants[2] = 7.0;
        s.constants[3] = 9.0;
        ASSERT_EQ(KXMDL_SetupRegionalTropo(m, &s, nullptr), 0);
        const KXMDL_RegionalTropoOld* a = KXMDL_RegionalTropoOldOf(m);
        // The older layout counts 13 states, with the elevation term starting at index 12
        // (extra_start).
        EXPECT_EQ(a->state_count, 13u);
        const Vectors v = to_vectors(KXMDL_RegionalTropoToKXFIntFloatModel, m);
        EXPECT_EQ(v.ints, (std::vector<int32_t>{13, 2, 1, 2, 2, 3, 1, 0, 0, 1}));
        EXPECT_EQ(v.dbls.size(), 8u);
        KXFilterModelParameters* p = dispatch(3, 2, v);
        const KXMDL_RegionalTropoOld* b = KXMDL_RegionalTropoOldOf(KXFilterModelObject(p->regional_tropo));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size_g, 2u);
        EXPECT_EQ(b->size_k, 3u);
        EXPECT_EQ(b->extra_start, 12u);
        EXPECT_NEAR(b->cutoff, 10.0 * kDeg, 1e-15);
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(b->values[i], a->values[i]) << i;
        EXPECT_EQ(b->mapping, nullptr);
        KXFilterFreeModelParameters(&p);
        KXMDL_FreeRegionalTropo(&m);
    }
    // Site troposphere and regional datum, from the vectors their metadata carries.
    {
        Vectors v;
        v.type = 6;
        // The same selector, mapping type and flags as the direct setup above give the same 6
        // states and a mapping table.
        v.ints = {1, 1, 1, 0x5};
        KXFilterModelParameters* p = dispatch(15, 2, v);
        const KXMDL_SiteTropo* b = KXMDL_SiteTropoOf(KXFilterModelObject(p->site_tropo));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->state_count, 6u);
        EXPECT_NE(b->mapping, nullptr);
        KXFilterFreeModelParameters(&p);
        // A record with a bad selector still dispatches with 0 and stores a model, but setup left
        // it with no states.
        v.ints = {0, 9, 1, 0x5};  // a bad selector is stored, the model stays unset
        p = dispatch(15, 2, v);
        EXPECT_EQ(KXMDL_SiteTropoOf(KXFilterModelObject(p->site_tropo))->state_count, 0u);
        KXFilterFreeModelParameters(&p);
        v.type = 4;
        // Type 4 fails the dispatch, and the slot keeps no model object.
        p = dispatch(15, 2, v, KXMDL_BAD_TYPE);
        EXPECT_EQ(KXFilterModelObject(p->site_tropo), nullptr);
        KXFilterFreeModelParameters(&p);

        v.type = 1;
        // State count 4, then flag words of which only the low byte counts: 0x101 reads as 1.
        v.ints = {4, 0x101, 1, 1, 0, 0, 0, 1};  // flags from the low bytes
        p = dispatch(3, 14, v);
        const KXMDL_RegionalDatum* d = KXMDL_RegionalDatumOf(KXFilterModelObject(p->regional_datum));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->state_count, 4u);
        EXPECT_EQ(d->trans[0], 1u);
        EXPECT_EQ(d->scale, 1u);
        KXFilterFreeModelParameters(&p);
        // Three integers are too short for a datum record, so the dispatch fails with
        // KXMDL_BAD_RECORD.
        v.ints = {4, 1, 1};
        p = dispatch(3, 14, v, KXMDL_BAD_RECORD);
        KXFilterFreeModelParameters(&p);
    }
}

}  // namespace
