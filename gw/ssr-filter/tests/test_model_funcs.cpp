// Time updates and the design rows of clocks, biases, orbit, receiver,
// ambiguity, datum, troposphere and site states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "ssr_filter/kx_model_funcs.h"

namespace {

class ModelFuncs : public ::testing::Test {
protected:
    // Each test gets a fresh state container. A failure here aborts the test before the fixture
    // pointer is used.
    void SetUp() override { ASSERT_EQ(KXStatesNew(&s), 0); }
    void TearDown() override { KXStatesFree(&s); }

    // A set of n states with values, variances and block A; epoch 2300/100 s.
    uint32_t add(uint8_t cat, uint8_t sub, std::vector<double> vals, std::vector<double> vars,
                 std::vector<double> blockA = {}, const void* blockB = nullptr, uint32_t blockB_len = 0) {
        // Each call creates its own definition and its own set, so sets added within one test do
        // not share states.
        uint32_t def = 0, idx = 0;
        // The definition declares one set of vals.size() states under the given category and
        // sub-category; its index comes back in def.
        EXPECT_EQ(KXStatesAddDefinition(s, cat, sub, 0, 1, uint32_t(vals.size()), 0, 1, 0, 0, 0, nullptr, 8, 0, &def),
                  0);
        // A running id keeps repeated sets in one test, such as the loop cases, from carrying the
        // same id.
        const uint16_t ids[1] = {uint16_t(next_id++)};
        // Block A is handed over as a byte length, sizeof(double) per entry, and as a null pointer
        // when empty. The returned idx is 1-based, as the sets[a - 1] accesses below rely on.
        EXPECT_EQ(KXStatesAddSet(s, def, 1, ids, 2300, vals.data(), 100.0, vars.data(), blockB_len, blockB,
                                 uint32_t(blockA.size() * sizeof(double)), blockA.empty() ? nullptr : blockA.data(), 0,
                                 &idx, nullptr, 0, 0),
                  0);
        return idx;
    }
    // The set's first field is a 1-based position in X, so the i-th state of the set sits at first
    // - 1 + i.
    double x(uint32_t set, uint32_t i) { return s->X[KXStatesGetSet(s, set)->first - 1 + i]; }
    double var(uint32_t set, uint32_t i) {
        const int64_t p = KXStatesGetSet(s, set)->first - 1 + i;
        // The variance is the diagonal element of P for state p, found through kf_pidx.
        return s->P[kf_pidx(p, p)];
    }
    KXStates* s = nullptr;
    int next_id = 1;
};

TEST_F(ModelFuncs, MinimumStepOfTheTimeUpdates) {
    // Each case pairs a time-update function with a step and the return code it must give.
    struct Case {
        KXModelTimeFunc f;
        double dt;
        int rc;
    };
    // A step of 0.0099 s is refused and 0.01 s is accepted. The Gauss-Markov case of -0.01 s is
    // also accepted, so the limit applies to the size of the step and not only to forward steps.
    const Case cases[] = {
        {KXTimeUpdateStepLimited, 0.0099, KXSTATES_STEP_TOO_SMALL}, {KXTimeUpdateStepLimited, 0.01, 0},
        {KXTimeUpdateRandomWalk, 0.0099, KXSTATES_STEP_TOO_SMALL},  {KXTimeUpdateRandomWalk, 0.01, 0},
        {KXTimeUpdateGaussMarkov, 0.0099, KXSTATES_STEP_TOO_SMALL}, {KXTimeUpdateGaussMarkov, -0.01, 0},
    };
    for (const Case& c : cases) {
        // Every case adds a new set with one state, so a step taken in an earlier case does not
        // shift this epoch.
        const uint32_t a = add(11, 4, {1.0}, {1.0}, {1.0, 1.0});
        // The target epoch is week 2300 at 100 s plus the case's step.
        EXPECT_EQ(c.f(s, a, 2300, 100.0 + c.dt), c.rc) << c.dt;
        const KXStateSet* p = KXStatesGetSet(s, a);
        EXPECT_EQ(p->seconds, c.rc ? 100.0 : 100.0 + c.dt);  // a refused step keeps the epoch
    }
}

TEST_F(ModelFuncs, RandomWalkGrowsOrResets) {
    // State 0: limit 10, rate 0.1 -> grows by 3 over 30 s; state 1: limit 2
    // below rate x dt -> reset to value 0 with variance 2 and no covariance.
    const uint32_t a = add(15, 10, {5.0, 7.0}, {1.0, 4.0}, {10.0, 0.1, 2.0, 0.1});
    // With first being 1-based, first and first - 1 are the 0-based positions of states 1 and 0,
    // so this seeds their covariance with 0.5.
    s->P[kf_pidx(s->sets[a - 1].first, s->sets[a - 1].first - 1)] = 0.5;
    // The step from 100 s to 130 s is dt = 30 s.
    ASSERT_EQ(KXTimeUpdateRandomWalk(s, a, 2300, 130.0), 0);
    // Variance 1 plus rate 0.1 times 30 s gives 4, which stays below the limit of 10.
    EXPECT_NEAR(var(a, 0), 4.0, 1e-12);
    // The random walk changes only the variance, so the value 5 stays.
    EXPECT_EQ(x(a, 0), 5.0);
    // State 1 would reach 4 + 0.1 x 30 = 7, above its limit of 2, so it is reset to 0.
    EXPECT_EQ(x(a, 1), 0.0);
    EXPECT_EQ(var(a, 1), 2.0);
    // The reset also clears the covariance seeded above.
    EXPECT_EQ(s->P[kf_pidx(s->sets[a - 1].first, s->sets[a - 1].first - 1)], 0.0);

    // The hold: block B kind 2, flag 0 moves the epoch only.
    const KXHoldBlock hold{2, 0};
    // Block B is passed as an 8-byte buffer that starts with the hold record.
    uint8_t blk[8] = {};
    std::memcpy(blk, &hold, sizeof hold);
    const uint32_t h = add(15, 10, {5.0}, {1.0}, {10.0, 0.1}, blk, sizeof blk);
    ASSERT_EQ(KXTimeUpdateRandomWalkHold(s, h, 2300, 130.0), 0);
    // Under the hold the 30 s step adds no variance, unlike state 0 of the first set.
    EXPECT_EQ(var(h, 0), 1.0);
    EXPECT_EQ(KXStatesGetSet(s, h)->seconds, 130.0);
}

TEST_F(ModelFuncs, GaussMarkovFactorsAndCache) {
    // Variance 4, T = 10 s; T = 0 leaves the state alone; a backward step of
    // 30 s decays like a forward one.
    const uint32_t a = add(11, 4, {2.0, 3.0}, {1.0, 1.0}, {4.0, 10.0, 4.0, 0.0});
    // Initialisation fixes the starting epoch at 100 s, so the next update has a reference for its
    // step.
    ASSERT_EQ(KXTimeInitGaussMarkov(s, a, 2300, nullptr, 100.0), 0);
    // Going back to 70 s is a step of -30 s. The decay uses its size, giving f = exp(-30 / 10) =
    // exp(-3).
    ASSERT_EQ(KXTimeUpdateGaussMarkov(s, a, 2300, 70.0), 0);
    const double f = std::exp(-3.0);
    EXPECT_NEAR(x(a, 0), 2.0 * f, 1e-15);
    // The variance decays toward the steady-state 4: f² times the old 1, plus (1 - f²) times 4.
    EXPECT_NEAR(var(a, 0), f * f + (1 - f * f) * 4.0, 1e-12);
    // With T = 0, state 1 keeps both its value and its variance.
    EXPECT_EQ(x(a, 1), 3.0);
    EXPECT_EQ(var(a, 1), 1.0);
    EXPECT_EQ(KXStatesGetSet(s, a)->seconds, 70.0);
    // A step of 3600 s with T = 10 s: exp(-100), not exp(-360).
    ASSERT_EQ(KXTimeUpdateGaussMarkov(s, a, 2300, 3670.0), 0);
    // The tolerance of 1e-60 is needed because the value is about 2 x 0.05 x 3.7e-44.
    EXPECT_NEAR(x(a, 0), 2.0 * f * std::exp(-100.0), 1e-60);
    // The cache is reused while steps differ by less than 0.01 s.
    auto* cache = static_cast<double*>(s->extras[a - 1].priv);
    // Writing a sentinel of 0.5 reveals whether the next update recomputes the factor or reuses
    // the cache.
    cache[1] = 0.5;
    // This step of 3600.005 s differs from the previous 3600 s by 0.005 s, under 0.01 s, so the
    // cache stays.
    ASSERT_EQ(KXTimeUpdateGaussMarkov(s, a, 2300, 3670.0 + 3600.005), 0);
    EXPECT_EQ(cache[1], 0.5);
    // A step of 30 s is far from 3600 s, so the factor is recomputed to exp(-3).
    ASSERT_EQ(KXTimeUpdateGaussMarkov(s, a, 2300, 3670.0 + 3600.005 + 30.0), 0);
    EXPECT_NEAR(cache[1], f, 1e-15);

    // Pairs: x becomes f x + (f - 1) y, y stays.
    const uint32_t p = add(11, 5, {2.0, 1.0}, {1.0, 1.0}, {4.0, 10.0});
    ASSERT_EQ(KXTimeInitGaussMarkovPairs(s, p, 2300, nullptr, 100.0), 0);
    // The step is again 30 s, so f = exp(-3).
    ASSERT_EQ(KXTimeUpdateGaussMarkovPairs(s, p, 2300, 130.0), 0);
    EXPECT_NEAR(x(p, 0), f * 2.0 + (f - 1.0) * 1.0, 1e-14);
    EXPECT_EQ(x(p, 1), 1.0);
}

// The radial, along-track and cross-track vectors form an orthonormal frame. The x, y and z axes
// reuse them in a different order: along, cross and radial.
Eph_SvState frame_state() {
    Eph_SvState st{};
    const double r[3] = {0.6, 0.8, 0.0}, a[3] = {-0.8, 0.6, 0.0}, c[3] = {0.0, 0.0, 1.0};
    std::memcpy(st.e_radial, r, sizeof r);
    std::memcpy(st.e_along, a, sizeof a);
    std::memcpy(st.e_cross, c, sizeof c);
    std::memcpy(st.e_x, a, sizeof a);
    std::memcpy(st.e_y, c, sizeof c);
    std::memcpy(st.e_z, r, sizeof r);
    return st;
}

TEST_F(ModelFuncs, SimpleRows) {
    Eph_SvState st = frame_state();
    Eph_RcvSvGeom geo{};
    // The line of sight has unit length: 0.2304 + 0.4096 + 0.36 = 1.
    const double e[3] = {0.48, 0.64, 0.6};
    std::memcpy(geo.los, e, sizeof e);
    KXObsContext ctx{};
    ctx.satellite = &st;
    ctx.geometry = &geo;
    ctx.frq_channel = -5;
    ctx.amb_scale = 0.2;
    struct Case {
        const char* name;
        KXModelRowFunc f;
        uint8_t gnss, slot;
        std::vector<double> want;
    };
    // The orbit row is the dot product of the line of sight with radial, along and cross: 0.288 +
    // 0.512 = 0.8, then -0.384 + 0.384 = 0, then 0.6. In this frame the alternative row is that
    // row negated.
    const Case cases[] = {
        {"clock", KXRowSatClock, 0, 0, {-1.0}},
        {"bias", KXRowSatBias, 0, 0, {-1.0}},
        {"bias pair", KXRowSatBiasPair, 0, 0, {-1.0, -1.0}},
        {"orbit", KXRowOrbit, 0, 0, {0.8, 0.0, 0.6}},
        {"orbit alt", KXRowOrbitAlt, 0, 0, {-0.8, 0.0, -0.6}},
        {"receiver clock", KXRowReceiverClock, 0, 0, {1.0}},
        {"receiver bias", KXRowReceiverBias, 0, 0, {1.0}},
        {"receiver-satellite", KXRowReceiverSatBias, 0, 0, {1.0}},
        {"ifb", KXRowReceiverIfb, 1, 3, {-5.0}},
        {"gps bias slot 7", KXRowReceiverGpsBias, 0, 7, {1.0}},
        {"gps bias slot 23", KXRowReceiverGpsBias, 0, 23, {-1.0}},
        {"gps bias slot 0", KXRowReceiverGpsBias, 0, 0, {}},
        {"gps bias Galileo", KXRowReceiverGpsBias, 2, 7, {}},
        {"ambiguity", KXRowAmbiguity, 0, 0, {0.1}},
    };
    for (const Case& c : cases) {
        ctx.gnss = c.gnss;
        ctx.slot = c.slot;
        int count = -1;
        // Prefilling with 9 leaves a visible mark in any entry the row does not write.
        double coefs[4] = {9, 9, 9, 9};
        // Set 1 and a null model are enough here, since these rows take their inputs from the
        // context.
        ASSERT_EQ(c.f(s, 1, &ctx, &count, coefs, nullptr), 0);
        ASSERT_EQ(count, int(c.want.size())) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(coefs[i], c.want[i], 1e-15) << c.name << " " << i;
    }
}

TEST_F(ModelFuncs, BiasPolynomialAndDatumRows) {
    // The reference block carries the polynomial's epoch (2300 at 100 s) and three zero fields.
    KXRefBlock ref{2300, 100.0, {0, 0, 0}};
    const uint32_t b = add(11, 5, {0, 0, 0}, {1, 1, 1}, {}, &ref, sizeof ref);
    KXObsContext ctx{};
    ctx.week = 2300;
    // The observation lies 1800 s after the reference epoch.
    ctx.seconds = 100.0 + 1800.0;
    int count = 0;
    double coefs[8];
    ASSERT_EQ(KXRowSatBiasPoly(s, b, &ctx, &count, coefs, nullptr), 0);
    ASSERT_EQ(count, 3);
    // The coefficients are -(1800 / 3600)^k for k = 0, 1, 2: -1, -0.5 and -0.25.
    EXPECT_DOUBLE_EQ(coefs[0], -1.0);
    EXPECT_DOUBLE_EQ(coefs[1], -0.5);
    EXPECT_DOUBLE_EQ(coefs[2], -0.25);

    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewRegionalDatum(&m, 1), 0);
    const uint8_t off[3] = {0, 0, 0}, tr[3] = {1, 0, 1};
    // With zero offsets, no translation or rotation flags, and a scale count of 1, only the scale
    // coefficient is produced.
    ASSERT_EQ(KXMDL_SetupRegionalDatum(KXMDL_RegionalDatumOf(m), off, off, 1, nullptr, nullptr, 0.0, nullptr), 0);
    StaPos rcv{};
    rcv.xyz[0] = 4e6, rcv.xyz[1] = 1e6, rcv.xyz[2] = 4.8e6;
    Eph_RcvSvGeom geo{};
    geo.los[0] = 0.48, geo.los[1] = 0.64, geo.los[2] = 0.6;
    ctx.receiver = &rcv;
    ctx.geometry = &geo;
    // The datum set has seven states, but only the columns enabled in the setup are written.
    const uint32_t d = add(3, 14, {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1});
    ASSERT_EQ(KXRowDatum(s, d, &ctx, &count, coefs, m), 0);
    ASSERT_EQ(count, 1);  // scale only
    // The scale coefficient is -(e·r) / 1e6, where r is the receiver's Earth-fixed position.
    EXPECT_DOUBLE_EQ(coefs[0], -gnss::dot3(geo.los, rcv.xyz) / 1e6);
    // The flags {1, 0, 1} switch on the x and z components of both translation and rotation, with
    // no scale.
    ASSERT_EQ(KXMDL_SetupRegionalDatum(KXMDL_RegionalDatumOf(m), tr, tr, 0, nullptr, nullptr, 0.0, nullptr), 0);
    ASSERT_EQ(KXRowDatum(s, d, &ctx, &count, coefs, m), 0);
    ASSERT_EQ(count, 4);  // translation x, z, rotation about x, z
    double rxe[3];
    gnss::cross3(rcv.xyz, geo.los, rxe);
    // Translation coefficients are the negated line-of-sight components, -0.48 and -0.6. Rotation
    // coefficients are components of r × e, scaled by 1e-6.
    EXPECT_DOUBLE_EQ(coefs[0], -0.48);
    EXPECT_DOUBLE_EQ(coefs[1], -0.6);
    EXPECT_DOUBLE_EQ(coefs[2], rxe[0] / 1e6);
    EXPECT_DOUBLE_EQ(coefs[3], rxe[2] / 1e6);
    KXMDL_Release(&m);
}

TEST(TropoRows, CotangentAndGradientMaps) {
    // Near zero elevation the cotangent stays near 1000 rather than growing without bound.
    EXPECT_EQ(KXCotElevation(0.0005), 999.9996666666443);
    // At 1.5708, just past π/2, the result is exactly 0 and not the tiny negative cotangent of
    // that angle.
    EXPECT_EQ(KXCotElevation(1.5708), 0.0);
    EXPECT_DOUBLE_EQ(KXCotElevation(0.5), 1.0 / std::tan(0.5));
    tropolib_ctx t{};
    t.dry[TROPOLIB_NELEV - 1] = 2.3;
    t.wet[TROPOLIB_NELEV - 1] = 0.2;
    t.zen_wet_change[2] = 0.5;
    // At the zenith, types 1 to 3 all give a zero gradient mapping.
    EXPECT_EQ(KXTropoGradientMap(1, 1.5708, 1.0, 0.1, 0.0, &t), 0.0);
    EXPECT_EQ(KXTropoGradientMap(2, 1.5708, 1.0, 0.1, 0.0, &t), 0.0);
    EXPECT_EQ(KXTropoGradientMap(3, 1.5708, 1.0, 0.1, 0.0, &t), 0.0);
    // With 4.6 over the dry value 2.3, type 2 gives 2 times cot(0.5).
    EXPECT_DOUBLE_EQ(KXTropoGradientMap(2, 0.5, 4.6, 0.1, 0.0, &t), 2.0 / std::tan(0.5));
    // Type 4 gives the last argument divided by the elevation and by 1000: 1 / 0.5 / 1000.
    EXPECT_DOUBLE_EQ(KXTropoGradientMap(4, 0.5, 0, 0, 1.0, &t), 1.0 / 0.5 / 1000.0);
    // With the wet-change entry set to 0.5 and the third argument 0.1, type 0 is expected to give
    // cos(0.5) x 0.25.
    EXPECT_DOUBLE_EQ(KXTropoGradientMap(0, 0.5, 0, 0.1, 0, &t), std::cos(0.5) * 0.25);
}

TEST_F(ModelFuncs, SiteTroposphereByType) {
    tropolib_ctx t{};
    t.dry[TROPOLIB_NELEV - 1] = 2.3;
    t.wet[TROPOLIB_NELEV - 1] = 0.2;
    KXObsTropo tr{};
    tr.hydro = 2.5, tr.wet = 0.3, tr.d2 = 0.01;
    Eph_RcvSvGeom geo{};
    geo.elev = 0.7, geo.azim = 1.1;
    KXObsContext ctx{};
    ctx.geometry = &geo;
    ctx.tropo = &tr;
    ctx.rcv_model = &t;
    const double c = 1.0 / std::tan(0.7), ca = std::cos(1.1), sa = std::sin(1.1);
    struct Case {
        uint32_t type, selector, mapping, flags;
        std::vector<double> want;
    };
    // Selector/mapping give the state counts of the model setup (N = 2 for
    // type 1 without gradient, N = 4 with).
    const double m2 = c * 2.5 / 2.3;  // gradient option 2
    const Case cases[] = {
        {1, 0, 0, 0, {2.5, 0.3}},
        {7, 0, 2, 0, {2.5, 0.3, m2 * ca, m2 * sa}},
        {6, 0, 0, 0, {0.3}},
    };
    for (const Case& k : cases) {
        KXMDL_Model* m = nullptr;
        ASSERT_EQ(KXMDL_NewSiteTropo(&m, k.type), 0);
        KXMDL_SiteTropo* b = KXMDL_SiteTropoOf(m);
        ASSERT_NE(b, nullptr);
        // The model's state count is set to the expected row length, so the set and the model
        // agree in these cases.
        b->state_count = uint32_t(k.want.size());
        b->mapping_type = k.mapping;
        b->extra_flags = k.flags;
        std::vector<double> zeros(k.want.size(), 0.0);
        // A zero-variance set of matching size is added for each model.
        const uint32_t set = add(15, 2, zeros, zeros);
        int count = 0;
        double coefs[16];
        ASSERT_EQ(KXRowSiteTropo(s, set, &ctx, &count, coefs, m), 0);
        ASSERT_EQ(count, int(k.want.size())) << k.type;
        for (size_t i = 0; i < k.want.size(); ++i) EXPECT_NEAR(coefs[i], k.want[i], 1e-12) << k.type << " " << i;
        KXMDL_Release(&m);
    }
    // A set with fewer states than the model writes no more than it holds.
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewSiteTropo(&m, 1), 0);
    // The model claims 6 states, but the set below holds only 2. The row must stop at 2 or it
    // would run past the two-element coefs.
    KXMDL_SiteTropoOf(m)->state_count = 6;
    const uint32_t small = add(15, 2, {0, 0}, {1, 1});
    int count = 0;
    double coefs[2];
    ASSERT_EQ(KXRowSiteTropo(s, small, &ctx, &count, coefs, m), 0);
    EXPECT_EQ(count, 2);
    KXMDL_Release(&m);
}

// The site-coordinate row is the gradient in Earth-fixed coordinates of
// range plus a troposphere t_N dN + t_E dE + t_U dU + k (el - el0).
TEST(SitePosRow, EqualsFiniteDifferences) {
    // Latitude and longitude are in radians and the height is 350 m.
    const double ell[3] = {0.83, 0.2, 350.0};
    StaPos* rcv = nullptr;
    ASSERT_EQ(StaPosSet(&rcv, ell, nullptr), 0);
    const double sat[3] = {15.0e6, 8.0e6, 20.0e6};
    KXObsTropo tr{};
    tr.t_north = 1e-4, tr.t_east = -2e-4, tr.t_up = -3e-4, tr.k = -4.0;
    // The receiver's rotation is applied row by row to turn the Earth-fixed vector to the
    // satellite into north, east and up, from which elevation and azimuth follow.
    auto local = [&](const double x[3], double* el, double* az, double* rho, double neu[3]) {
        double d[3] = {sat[0] - x[0], sat[1] - x[1], sat[2] - x[2]};
        *rho = gnss::norm3(d);
        for (int i = 0; i < 3; ++i) neu[i] = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) neu[i] += rcv->rot[i * 3 + j] * d[j];  // columns N, E, U
        *el = std::asin(neu[2] / *rho);
        *az = std::atan2(neu[1], neu[0]);
    };
    double el0, az0, rho0, n0[3];
    local(rcv->xyz, &el0, &az0, &rho0, n0);
    // The model adds range and the linear troposphere terms in the north, east and up offsets,
    // plus the elevation change since the reference position.
    auto model = [&](const double x[3]) {
        double el, az, rho, neu[3];
        local(x, &el, &az, &rho, neu);
        double dl[3] = {x[0] - rcv->xyz[0], x[1] - rcv->xyz[1], x[2] - rcv->xyz[2]}, dn[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) dn[i] += rcv->rot[i * 3 + j] * dl[j];
        return rho + tr.t_north * dn[0] + tr.t_east * dn[1] + tr.t_up * dn[2] + tr.k * (el - el0);
    };
    Eph_RcvSvGeom geo{};
    geo.elev = el0, geo.azim = az0, geo.range = rho0;
    KXObsContext ctx{};
    ctx.receiver = rcv;
    ctx.geometry = &geo;
    ctx.tropo = &tr;
    int count = 0;
    double row[3];
    // A null container, set 0 and a null model suffice, because the row takes everything from the
    // context.
    ASSERT_EQ(KXRowSitePos(nullptr, 0, &ctx, &count, row, nullptr), 0);
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        double a[3], b[3];
        std::memcpy(a, rcv->xyz, sizeof a);
        std::memcpy(b, rcv->xyz, sizeof b);
        // Moving ±0.5 m gives a 1 m span, so the central difference equals the derivative per
        // metre with no division.
        a[i] += 0.5, b[i] -= 0.5;
        EXPECT_NEAR(row[i], model(a) - model(b), 1e-7) << i;
    }
    StaPosFree(&rcv);
}

TEST_F(ModelFuncs, RegionalTroposphereBlocks) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 4), 0);
    // part_flags 2 selects the wet part only. Height powers 0 to 2 give three height columns.
    KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(m);
    ASSERT_NE(b, nullptr);
    b->part_flags = 2;  // wet only, horizontal degree 0, height powers 0..2
    b->nw = 0, b->mw = 2;
    b->height_scale = 1000.0;
    b->ref_height = 100.0;
    b->elev_kind = 1, b->elev_count = 2, b->height_powers = 2;
    b->cutoff = 0.2;
    const double ell[3] = {0.83, 0.2, 600.0};
    StaPos* rcv = nullptr;
    ASSERT_EQ(StaPosSet(&rcv, ell, nullptr), 0);
    KXObsTropo tr{};
    tr.t0 = 10.0, tr.hydro = 8.0, tr.wet = 2.0;
    Eph_RcvSvGeom geo{};
    geo.elev = 0.1;
    KXObsContext ctx{};
    ctx.receiver = rcv;
    ctx.geometry = &geo;
    ctx.tropo = &tr;
    const uint32_t set = add(3, 2, std::vector<double>(7, 0.0), std::vector<double>(7, 1.0));
    int count = 0;
    double c[7];
    // The seven columns are three height terms followed by a low-elevation block.
    ASSERT_EQ(KXRowRegionalTropo(s, set, &ctx, &count, c, m), 0);
    ASSERT_EQ(count, 7);
    // The scaled height is (600 - 100) / 1000 = 0.5, so the wet 2.0 is followed by 2 x 0.5 and 2 x
    // 0.25.
    EXPECT_DOUBLE_EQ(c[0], 2.0);
    EXPECT_DOUBLE_EQ(c[1], 2.0 * 0.5);
    EXPECT_DOUBLE_EQ(c[2], 2.0 * 0.25);
    // The elevation 0.1 over the cutoff 0.2 gives sv = 0.5, with the taper g = 1 - cos(sv π / 2).
    const double sv = 0.5, g = 1.0 - std::cos(sv * GNSS_PI / 2);
    // Each low-elevation column is t0 times g times a power of sv. The column at index 5 also
    // carries the scaled height 0.5.
    EXPECT_DOUBLE_EQ(c[3], 10.0 * g * sv);
    EXPECT_DOUBLE_EQ(c[4], 10.0 * g * sv * sv);
    EXPECT_DOUBLE_EQ(c[5], 10.0 * g * sv * 0.5);
    // Above the cutoff the block keeps its length with zeros.
    geo.elev = 0.3;
    ASSERT_EQ(KXRowRegionalTropo(s, set, &ctx, &count, c, m), 0);
    ASSERT_EQ(count, 7);
    // The column count stays at 7, so the states keep fixed positions whatever the elevation.
    for (int i = 3; i < 7; ++i) EXPECT_EQ(c[i], 0.0);
    StaPosFree(&rcv);
    KXMDL_Release(&m);
}

// Regional troposphere of the older layout: the row times the states equals
// the model evaluated directly at random receivers and slants.
class RegionalTropoPoly : public ModelFuncs {
protected:
    void SetUp() override {
        ModelFuncs::SetUp();
        ASSERT_EQ(KXMDL_NewRegionalTropo(&m, 2), 0);
        b = KXMDL_RegionalTropoOldOf(m);
        ASSERT_NE(b, nullptr);
        b->ref_lat = 0.8, b->ref_lon = 0.2, b->ref_height = 200.0;
        // values[1] and values[2] are the horizontal and height scales of the hydrostatic part;
        // values[3] and values[4] are those of the wet part.
        b->values[1] = 200e3, b->values[2] = 1000.0;  // hydrostatic scales
        b->values[3] = 150e3, b->values[4] = 2000.0;  // wet scales
        t.dry[TROPOLIB_NELEV - 1] = 2.3, t.wet[TROPOLIB_NELEV - 1] = 0.2;
        // Only the third change entries are non-zero, for both dry and wet.
        t.zen_dry_change[2] = 0.05, t.zen_wet_change[2] = 0.01;
        tr.t0 = 9.0, tr.hydro = 7.0, tr.wet = 1.5, tr.hydro_cross = 30e3, tr.wet_cross = 8e3;
        ctx.geometry = &geo;
        ctx.tropo = &tr;
        ctx.rcv_model = &t;
    }
    void TearDown() override {
        StaPosFree(&rcv);
        KXMDL_Release(&m);
        ModelFuncs::TearDown();
    }
    // A random receiver near the reference and a random slant.
    void random_slant() {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // The receiver lies within 0.02 rad of the reference in latitude and longitude, at a
        // height between 100 and 1100 m.
        const double ell[3] = {b->ref_lat + 0.02 * u(rng), b->ref_lon + 0.02 * u(rng), 600.0 + 500.0 * u(rng)};
        // The previous receiver is released before a new one is made, so the fixture holds at most
        // one.
        StaPosFree(&rcv);
        ASSERT_EQ(StaPosSet(&rcv, ell, nullptr), 0);
        ctx.receiver = rcv;
        geo.azim = GNSS_PI * u(rng);
        geo.elev = 0.5 + 0.4 * u(rng);
    }
    // Scaled offsets of the point d metres along the slant's azimuth, from
    // the local north and east unit vectors.
    void offsets(double d, double hscale, double* dn, double* de) const {
        // The distance d becomes an angle on the sphere of radius GNSS_WGS84_A.
        const double la = rcv->ell[0], lo = rcv->ell[1], dl = d / GNSS_WGS84_A;
        const double up[3] = {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
        const double n[3] = {-std::sin(la) * std::cos(lo), -std::sin(la) * std::sin(lo), std::cos(la)};
        const double e[3] = {-std::sin(lo), std::cos(lo), 0.0};
        double q[3];
        // The up vector is rotated by that angle toward the azimuth, which gives the unit vector
        // of the offset point.
        for (int i = 0; i < 3; ++i)
            q[i] = std::cos(dl) * up[i] + std::sin(dl) * (std::cos(geo.azim) * n[i] + std::sin(geo.azim) * e[i]);
        *dn = (std::asin(q[2]) - b->ref_lat) * 6378135.0 / hscale;
        *de = (std::atan2(q[1], q[0]) - b->ref_lon) * std::cos(b->ref_lat) * 6378135.0 / hscale;
    }
    // The horizontal polynomial sum x[l H + m] dN^l dE^m over the terms from
    // `from` on, starting at x.
    double horiz(const double* x, double dn, double de, int from = 0) const {
        double v = 0.0;
        for (uint64_t l = 0; l < b->size_g; ++l)
            for (uint64_t m = 0; m < b->size_h; ++m) {
                // Term j of the polynomial is l x size_h + m. Passing from lets x point at term
                // `from` instead of at term 0.
                const int j = int(l * b->size_h + m);
                if (j >= from) v += x[j - from] * std::pow(dn, double(l)) * std::pow(de, double(m));
            }
        return v;
    }
    double dot(const double* row, const std::vector<double>& x) const {
        double v = 0.0;
        for (size_t i = 0; i < x.size(); ++i) v += row[i] * x[i];
        return v;
    }
    KXMDL_Model* m = nullptr;
    KXMDL_RegionalTropoOld* b = nullptr;
    tropolib_ctx t{};
    KXObsTropo tr{};
    Eph_RcvSvGeom geo{};
    KXObsContext ctx{};
    StaPos* rcv = nullptr;
    std::mt19937 rng{26};
};

TEST_F(RegionalTropoPoly, EqualsDirectEvaluation) {
    struct Case {
        uint32_t component_word;
        bool crossing;  // offsets of the layer crossings rather than of the receiver
        bool pairs;     // hydrostatic and wet coefficient per term
    };
    // Words 0 and 1 use offsets at the layer crossings and words 2 and 3 at the receiver. The odd
    // words use pairs.
    const Case cases[] = {{0, true, false}, {1, true, true}, {2, false, false}, {3, false, true}};
    for (const Case& c : cases) {
        b->component_word = c.component_word;
        b->size_g = 3, b->size_h = 2, b->size_k = 2;
        // There are size_g x size_h = 6 terms per height power. Two height powers, doubled for
        // pairs, give 12 or 24 states.
        const int gh = 6, n = gh * 2 * (c.pairs ? 2 : 1);
        std::vector<double> x(n);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : x) v = u(rng);
        // Random state values make the check below, the row dotted with the states, cover every
        // column at once.
        const uint32_t set = add(3, 2, x, std::vector<double>(n, 1.0));
        for (int trial = 0; trial < 20; ++trial) {
            random_slant();
            int count = 0;
            double row[24];
            ASSERT_EQ(KXRowRegionalTropoPoly(s, set, &ctx, &count, row, m), 0);
            ASSERT_EQ(count, n);
            double dn_h, de_h, dn_w, de_w;
            // Without crossings the offset distance is 0, so the offsets are those of the receiver
            // itself.
            offsets(c.crossing ? tr.hydro_cross : 0.0, b->values[1], &dn_h, &de_h);
            offsets(c.crossing ? tr.wet_cross : 0.0, b->values[3], &dn_w, &de_w);
            // The height offset is measured from the 200 m reference and divided by each part's
            // height scale.
            const double dz_h = (rcv->ell[2] - 200.0) / 1000.0, dz_w = (rcv->ell[2] - 200.0) / 2000.0;
            double want = 0.0;
            for (int k = 0; k < 2; ++k) {
                if (!c.pairs) {
                    // Without pairs, one coefficient set per height power is scaled by t0.
                    want += tr.t0 * std::pow(dz_h, k) * horiz(&x[k * gh], dn_h, de_h);
                    continue;
                }
                // Pairs interleave hydrostatic and wet coefficients per term.
                std::vector<double> xh(gh), xw(gh);
                for (int j = 0; j < gh; ++j) xh[j] = x[2 * (k * gh + j)], xw[j] = x[2 * (k * gh + j) + 1];
                want += tr.hydro * std::pow(dz_h, k) * horiz(xh.data(), dn_h, de_h);
                want += tr.wet * std::pow(dz_w, k) * horiz(xw.data(), dn_w, de_w);
            }
            // The tolerance is relative for values above 1 and absolute below.
            EXPECT_NEAR(dot(row, x), want, 1e-9 * std::max(1.0, std::abs(want))) << c.component_word;
        }
    }
}

// With the spare word set, the azimuth derivative of the horizontal terms
// goes into the further states (extra flag) or into the terms themselves;
// both equal central differences of the polynomial along the azimuth.
TEST_F(RegionalTropoPoly, GradientTermsEqualFiniteDifferences) {
    b->component_word = 2, b->size_g = 3, b->size_h = 3, b->size_k = 1;
    b->extra_start = 9;
    // The 9 own terms come first, then 8 further states, one for each term except the constant one
    // at index 0.
    const int n = 9 + 8;
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    const uint32_t set = add(3, 2, x, std::vector<double>(n, 1.0));
    // The derivative is a central difference of step 1e-4, in scaled offsets, along the slant's
    // azimuth.
    auto along = [&](const double* xs, int from, double dn, double de) {
        const double h = 1e-4, ca = std::cos(geo.azim), sa = std::sin(geo.azim);
        return (horiz(xs, dn + h * ca, de + h * sa, from) - horiz(xs, dn - h * ca, de - h * sa, from)) / (2 * h);
    };
    for (uint32_t spare : {0u, 1u})
        for (uint32_t extra : {0u, 1u})
            for (int trial = 0; trial < 10; ++trial) {
                b->spare_word = spare, b->extra_flag = extra;
                random_slant();
                int count = 0;
                double row[n];
                ASSERT_EQ(KXRowRegionalTropoPoly(s, set, &ctx, &count, row, m), 0);
                // Without the extra flag the row holds only the 9 own terms.
                ASSERT_EQ(count, extra ? n : 9);
                double dn, de;
                offsets(0.0, b->values[1], &dn, &de);
                const double cot = 1.0 / std::tan(geo.elev);
                double own = tr.t0 * horiz(x.data(), dn, de);
                // With the spare word set and no extra states, the own terms also carry t0 x
                // cot(el) x 0.06 / 2.5 times the derivative along the azimuth.
                if (spare && !extra) own += tr.t0 * cot * (0.06 / 2.5) * along(x.data(), 0, dn, de);
                double got_own = 0.0;
                for (int i = 0; i < 9; ++i) got_own += row[i] * x[i];
                EXPECT_NEAR(got_own, own, 1e-7 * std::max(1.0, std::abs(own))) << spare << extra;
                if (!extra) continue;
                // The further states start at term 1, so from = 1. Their expected value is the
                // derivative scaled by hydro / dry and cot(el), and zero when the spare word is
                // clear.
                const double further = spare ? along(&x[9], 1, dn, de) * tr.hydro / 2.3 * cot : 0.0;
                double got = 0.0;
                for (int i = 9; i < n; ++i) got += row[i] * x[i];
                EXPECT_NEAR(got, further, 1e-7 * std::max(1.0, std::abs(further))) << spare;
            }
}

// Sizes that do not fit the set give no row; the low-elevation block
// follows the further states.
TEST_F(RegionalTropoPoly, SizesAndLowElevationBlock) {
    random_slant();
    b->component_word = 2, b->size_g = 2, b->size_h = 2, b->size_k = 1;
    // With extra_start 4 there are 4 own terms and 3 further states. The two low-elevation columns
    // follow at indices 7 and 8, giving 9.
    b->extra_flag = 1, b->extra_start = 4;
    b->elev_kind = 1, b->elev_count = 2, b->height_powers = 1, b->cutoff = 0.3;
    geo.elev = 0.15;
    const uint32_t set = add(3, 2, std::vector<double>(9, 0.0), std::vector<double>(9, 1.0));
    int count = -1;
    double row[9];
    ASSERT_EQ(KXRowRegionalTropoPoly(s, set, &ctx, &count, row, m), 0);
    ASSERT_EQ(count, 9);
    const double sv = 0.5, g = 1.0 - std::cos(sv * GNSS_PI / 2);
    // The elevation 0.15 over the cutoff 0.3 gives sv = 0.5, the same taper as in the block test
    // above.
    EXPECT_DOUBLE_EQ(row[7], tr.t0 * g * sv);
    EXPECT_DOUBLE_EQ(row[8], tr.t0 * g * sv * sv);
    struct Bad {
        uint64_t g, h, k, extra_start;
    };
    // The layouts 3 x 3 x 1 and 2 x 2 x 3 need more than the 9 states held. extra_start 7 does not
    // follow the 4 own terms, and size_g = 0 and size_g = 2^40 are also included.
    const Bad bad[] = {{3, 3, 1, 4}, {2, 2, 3, 4}, {2, 2, 1, 7}, {0, 2, 1, 4}, {uint64_t(1) << 40, 1, 1, 0}};
    for (const Bad& c : bad) {
        b->size_g = c.g, b->size_h = c.h, b->size_k = c.k, b->extra_start = c.extra_start;
        count = -1;
        // Each rejected layout still returns 0 but sets the count to 0, so no row is used.
        ASSERT_EQ(KXRowRegionalTropoPoly(s, set, &ctx, &count, row, m), 0);
        EXPECT_EQ(count, 0) << c.g << " " << c.k << " " << c.extra_start;
    }
}

}  // namespace
