// Ionosphere design rows, the linear maps of polynomial coefficients and the
// re-referencing of satellite ionosphere sets with network continuity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/brdc1820_gps.h"
#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "ssr_filter/kx_model_funcs.h"

namespace {

int nc(int n) { return (n + 1) * (n + 2) / 2; }

// Value of coefficients c in a basis of degree n at (x, y).
double eval_in(void (*basis)(int, double, double, double, double*), int n, const double* c, double x, double y) {
    // The basis fills one term per coefficient at (x, y), with the scale argument fixed at 1.0.
    // The value is then the dot product of those terms with c.
    std::vector<double> b(size_t(nc(n)));
    basis(n, x, y, 1.0, b.data());
    double v = 0;
    for (int i = 0; i < nc(n); ++i) v += b[size_t(i)] * c[i];
    return v;
}
double eval_power(int n, const double* c, double x, double y) { return eval_in(KXBasisPower, n, c, x, y); }
double eval_cheb(int n, const double* c, double x, double y) { return eval_in(KXBasisChebyshev, n, c, x, y); }

// A store with one polynomial set of degree n (covariance kept unless
// values_only) whose values are X0.
struct PolyStore {
    KXStates* s = nullptr;
    uint32_t set = 0;
    // Every variance is 1.0, so P starts as the identity. After a linear map T it should therefore
    // equal T T', which the covariance check in ReExpansionsKeepValuesAndMoveCovariance relies on.
    PolyStore(int n, const std::vector<double>& x0, bool values_only) {
        KXStatesNew(&s);
        if (values_only) KXStatesSetValuesOnly(s);
        uint32_t def = 0;
        KXStatesAddDefinition(s, 11, 1, 0, 0, uint32_t(nc(n)), 0, 1, 0, 0, 0, nullptr, 8, 0, &def);
        std::vector<double> var(x0.size(), 1.0);
        KXStatesAddSet(s, def, 0, nullptr, 1590, x0.data(), 0.0, var.data(), 0, nullptr, 0, nullptr, 0, &set, nullptr,
                       0, 0);
    }
    ~PolyStore() { KXStatesFree(&s); }
    // The set's first is a 1-based index into X, hence the -1.
    double* x() { return s->X + s->sets[set - 1].first - 1; }
};

TEST(IonoBasis, TermOrderAndDegreeZero) {
    double b[6];
    // Power terms of degree 2 at x = 2, y = 3 with scale 0.5, in the order 1, y, x, y², yx, x².
    // This gives 0.5, 1.5, 1.0, 4.5, 3.0 and 2.0.
    KXBasisPower(2, 2.0, 3.0, 0.5, b);
    const double want[6] = {0.5, 1.5, 1.0, 4.5, 3.0, 2.0};  // 1, y, x, y^2, yx, x^2
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(b[i], want[i]);
    // The Chebyshev terms follow the same order at x = 0.5, y = 0.25 with scale 2. For example,
    // T2(y) = 2·0.0625 − 1 is then doubled.
    KXBasisChebyshev(2, 0.5, 0.25, 2.0, b);
    const double cw[6] = {2.0, 0.5, 1.0, 2.0 * (2 * 0.0625 - 1), 2.0 * 0.25 * 0.5, 2.0 * (2 * 0.25 - 1)};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(b[i], cw[i]);
    // With degree 0 only the constant term remains, and it equals the scale.
    KXBasisChebyshev(0, 0.5, 0.25, 3.0, b);
    EXPECT_EQ(b[0], 3.0);
}

// Every map keeps the polynomial's values at random points and moves the
// covariance with it: P becomes T P T' for the map T of the values.
TEST(IonoMaps, ReExpansionsKeepValuesAndMoveCovariance) {
    // Degree 4 gives nc(4) = 15 coefficients.
    const int n = 4;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> c0(size_t(nc(n)));
    for (double& v : c0) v = U(rng);
    // These must match the constants written into shift1, shift2 and rotate. Those lambdas capture
    // nothing, so they cannot read u, v or th.
    const double u = 0.3, v = -0.45, th = 0.37;
    struct Case {
        const char* name;
        void (*apply)(KXStates*, int64_t, int);
        bool cheb_in, cheb_out;
        int axis;  // 1 shift x by u, 2 shift y by v, 3 rotate, 0 none
    };
    auto shift1 = [](KXStates* s, int64_t f, int n) { KXShiftAxis1(s, f, n, 0.3); };
    auto shift2 = [](KXStates* s, int64_t f, int n) { KXShiftAxis2(s, f, n, -0.45); };
    auto rotate = [](KXStates* s, int64_t f, int n) { KXRotatePolynomial(s, f, n, 0.37); };
    const Case cases[] = {
        {"shift 1", shift1, false, false, 1},
        {"shift 2", shift2, false, false, 2},
        {"rotate", rotate, false, false, 3},
        {"to power", KXChebyshevToPower, true, false, 0},
        {"to chebyshev", KXPowerToChebyshev, false, true, 0},
    };
    for (const Case& k : cases) {
        PolyStore ps(n, c0, false);
        // The map rewrites the set's values in place, starting at its first state.
        k.apply(ps.s, ps.s->sets[ps.set - 1].first, n);
        for (int t = 0; t < 20; ++t) {
            const double x = U(rng), y = U(rng);
            // The new polynomial at (x, y) must equal the old one at the moved point. A shift
            // compares with (x + u, y) or (x, y + v). The rotation compares with (cos·x + sin·y,
            // −sin·x + cos·y).
            double ox = x, oy = y;
            if (k.axis == 1) ox = x + u;
            if (k.axis == 2) oy = y + v;
            if (k.axis == 3) ox = std::cos(th) * x + std::sin(th) * y, oy = -std::sin(th) * x + std::cos(th) * y;
            const double before = k.cheb_in ? eval_cheb(n, c0.data(), ox, oy) : eval_power(n, c0.data(), ox, oy);
            const double after = k.cheb_out ? eval_cheb(n, ps.x(), x, y) : eval_power(n, ps.x(), x, y);
            // The tolerance is relative, with a floor of 1 so that values near zero are not held
            // to an absolute 1e-9·|before|.
            EXPECT_NEAR(after, before, 1e-9 * std::max(1.0, std::fabs(before))) << k.name;
        }
        // T column by column from unit vectors in a values-only store.
        const int m = nc(n);
        std::vector<double> T(size_t(m * m));
        for (int j = 0; j < m; ++j) {
            std::vector<double> e(size_t(m), 0.0);
            e[size_t(j)] = 1.0;
            // The store keeps values only, so only X is mapped. Because the map is linear, unit
            // vector e_j comes out as column j of T.
            PolyStore unit(n, e, true);
            k.apply(unit.s, unit.s->sets[unit.set - 1].first, n);
            for (int i = 0; i < m; ++i) T[size_t(i * m + j)] = unit.x()[i];
        }
        // Only j ≤ i is compared, since T T' is symmetric. kf_pidx(i, j) addresses that element of
        // P.
        for (int i = 0; i < m; ++i)
            for (int j = 0; j <= i; ++j) {
                double tt = 0;
                for (int l = 0; l < m; ++l) tt += T[size_t(i * m + l)] * T[size_t(j * m + l)];
                EXPECT_NEAR(ps.s->P[kf_pidx(i, j)], tt, 1e-9 * std::max(1.0, std::fabs(tt))) << k.name;
            }
    }
}

// Fully normalised associated Legendre function, computed independently.
double pnm_bar(int n, int m, double x) {
    // The factor is (2 − δm0)(2n + 1)(n − m)!/(n + m)!. The loop divides by every i from n − m + 1
    // to n + m. For n = 2, m = 1 it divides by 2·3, leaving 2·5/6.
    double f = (2.0 - (m == 0 ? 1.0 : 0.0)) * (2 * n + 1);
    for (int i = n - m + 1; i <= n + m; ++i) f /= i;
    // std::assoc_legendre leaves out the Condon–Shortley phase.
    return std::sqrt(f) * std::assoc_legendre(unsigned(n), unsigned(m), x);
}

TEST(GlobalIonoRow, EqualsDirectSphericalHarmonicSum) {
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewGlobalIono(&m, 4), 0);
    ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 0, 5, 3, 450.0), 0);
    ASSERT_EQ(KXMDL_SetGlobalIonoLayer(m, 1, 2, 2, 700.0), 0);
    KXMDL_GlobalIono* g = KXMDL_GlobalIonoOf(m);
    KXStates* s = nullptr;
    ASSERT_EQ(KXStatesNew(&s), 0);
    KXStatesSetValuesOnly(s);
    uint32_t def = 0, set = 0;
    // The definition holds one state per coefficient of the model, so the random c fills the set
    // exactly.
    ASSERT_EQ(KXStatesAddDefinition(s, 2, 1, 0, 0, uint32_t(g->coef_count), 0, 1, 0, 0, 0, nullptr, 8, 0, &def), 0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> c(g->coef_count);
    for (double& v : c) v = U(rng);
    ASSERT_EQ(KXStatesAddSet(s, def, 0, nullptr, 1590, c.data(), 0.0, nullptr, 0, nullptr, 0, nullptr, 0, &set, nullptr,
                             0, 0),
              0);
    Eph_RcvSvGeom geo{};
    const double ell[3] = {0.8, 0.3, 100.0};
    StaEll2Xyz(ell, geo.rcv);
    geo.sv_pos[0] = 2.0e7, geo.sv_pos[1] = 1.0e7, geo.sv_pos[2] = 1.5e7;
    KXObsContext ctx{};
    ctx.geometry = &geo;
    std::vector<double> row(g->coef_count);
    // At 1000 s the time of day lies before the model's reference time. t is then negative and
    // wraps by adding one day.
    for (double sec : {60000.0, 1000.0 /* before the reference time of day */}) {
        // Three whole days are added. The expected sum uses only sec, so the row must depend on
        // the time of day alone.
        ctx.seconds = 3 * 86400.0 + sec;
        int count = 0;
        ASSERT_EQ(KXRowGlobalIono(s, set, &ctx, &count, row.data(), m), 0);
        ASSERT_EQ(count, int(g->coef_count));
        double got = 0;
        for (size_t i = 0; i < row.size(); ++i) got += row[i] * c[i];
        double want = 0;
        size_t off = 0;
        // a is the fraction of the day turned into radians and added to each longitude. For
        // example, t = 43200 s gives a = π.
        double t = sec - g->ref_time;
        if (t < 0) t += 86400.0;
        const double a = t / 86400.0 * 2 * GNSS_PI;
        EXPECT_GE(a, 0.0);
        for (uint64_t l = 0; l < g->layer_count; ++l) {
            const KXMDL_GlobalIonoLayer* L = g->layers[l];
            double unit[3], F;
            iono_pierce_point(geo.rcv, geo.sv_pos, unit, &F, g->shell_radius, L->height);
            const double lat = std::asin(unit[2]), lon = std::atan2(unit[1], unit[0]) + a;
            // Within a layer, all cosine coefficients come first, then the sine ones. Both run
            // with order m outermost and degree n inside. Sine terms exist only for m > 0, so
            // cos_count marks where they start.
            size_t ci = off, si = off + L->cos_count;
            for (int mm = 0; mm <= int(L->order); ++mm)
                for (int nn = mm; nn <= int(L->degree); ++nn) {
                    const double p = pnm_bar(nn, mm, std::sin(lat));
                    want += F * c[ci++] * p * std::cos(mm * lon);
                    if (mm > 0) want += F * c[si++] * p * std::sin(mm * lon);
                }
            // The next layer's coefficients begin after this layer's coef_count.
            off += L->coef_count;
        }
        EXPECT_NEAR(got, want, 1e-10 * std::fabs(want)) << sec;
    }
    KXStatesFree(&s);
    KXMDL_Release(&m);
}

// Satellite ionosphere sets with GPS broadcast orbits of 2010-07-01.
class SatIonoReRef : public ::testing::Test {
protected:
    void SetUp() override {
        for (const NavRow& r : kBrdc1820Gps) {
            GPS_KXEPH e = gps_from_row(r);
            ASSERT_EQ(kx_eph_ctl_add_set_chk(eph.gps(), &e, 1590, "t", "t", 0, r.toe - 30.0, nullptr), 0);
        }
        ASSERT_EQ(KXMDL_NewGlobalSVIono(&m, 1), 0);
        ASSERT_EQ(KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(m), 3, 30, nullptr, nullptr, 400.0), 0);
        KXMDL_GlobalSVIonoOf(m)->time_rotation = 0;
        ASSERT_EQ(KXStatesNew(&s), 0);
        KXStatesSetValuesOnly(s);
        // Satellite sets take 2 identifiers and 10 values, and site-satellite sets take 4
        // identifiers and 1 value, as add_sat and add_site use them.
        ASSERT_EQ(KXStatesAddDefinition(s, 11, 1, 0, 2, 10, 0, 1, 0, 0, 0, nullptr, 8, 0, &sat_def), 0);
        ASSERT_EQ(KXStatesAddDefinition(s, 20, 1, 0, 4, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &site_def), 0);
    }
    void TearDown() override {
        KXStatesFree(&s);
        KXMDL_Release(&m);
    }
    uint32_t add_sat(int prn) {
        std::vector<double> c(10);
        std::mt19937 rng{uint32_t(prn)};
        std::uniform_real_distribution<double> U(-1.0, 1.0);
        for (double& v : c) v = U(rng);
        // Each satellite's coefficients are random from a seed of its PRN, except the first, which
        // is set to 0.
        c[0] = 0.0;
        const uint16_t ids[2] = {0, uint16_t(prn)};
        // The 40-byte blob starts zeroed, so ref() reads week 0 until a re-reference writes one.
        uint8_t blk[40] = {};
        uint32_t set = 0;
        EXPECT_EQ(KXStatesAddSet(s, sat_def, 2, ids, 1590, c.data(), 0.0, nullptr, 40, blk, 0, nullptr, 0, &set,
                                 nullptr, 0, 0),
                  0);
        return set;
    }
    uint32_t add_site(int site, int prn, const double xyz[3], double value) {
        // The site number is stored 1-based, with system 0 and the satellite's PRN.
        const uint16_t ids[4] = {1, uint16_t(site + 1), 0, uint16_t(prn)};
        uint32_t set = 0;
        // The 24-byte blob holds the site's three coordinates.
        EXPECT_EQ(KXStatesAddSet(s, site_def, 4, ids, 1590, &value, 0.0, nullptr, 24, xyz, 0, nullptr, 0, &set, nullptr,
                                 0, 0),
                  0);
        return set;
    }
    KXRefBlock ref(uint32_t set) {
        KXRefBlock r;
        std::memcpy(&r, KXStatesGetSetBlob(s, set), sizeof r);
        return r;
    }
    // Slant ionosphere of the model seen from a site at t: row x values.
    double slant(uint32_t set, const double site[3], int prn, double t) {
        Eph_SvState st{};
        // The satellite position at t is found from the site, then Sagnac-rotated into geo.sv_pos.
        // The row is formed from that geometry.
        EXPECT_EQ(kx_eph_gnss_sv_state_rcv(eph.ctls, 0, prn, 1590, site, &st, t), 0);
        Eph_RcvSvGeom geo{};
        std::memcpy(geo.rcv, site, sizeof geo.rcv);
        kx_eph_sagnac_rotate(site, st.pos, nullptr, nullptr, geo.sv_pos, nullptr, nullptr);
        KXObsContext ctx{};
        ctx.geometry = &geo;
        ctx.week = 1590;
        ctx.seconds = t;
        int count = 0;
        double row[10];
        KXRowSatGlobalIono(s, set, &ctx, &count, row, m);
        EXPECT_EQ(count, 10);
        double v = 0;
        // The slant value is the row dotted with the set's current values, so it changes whenever
        // re-referencing rewrites X.
        for (int i = 0; i < count; ++i) v += row[i] * s->X[s->sets[set - 1].first - 1 + i];
        return v;
    }
    // This is the factor that iono_pierce_point gives at the model's shell height. The continuity
    // check divides slant values by it to put them on the scale of the site-satellite sets.
    double slant_factor(const double site[3], int prn, double t) {
        Eph_SvState st{};
        EXPECT_EQ(kx_eph_gnss_sv_state_rcv(eph.ctls, 0, prn, 1590, site, &st, t), 0);
        double sat[3], unit[3], f = 0;
        kx_eph_sagnac_rotate(site, st.pos, nullptr, nullptr, sat, nullptr, nullptr);
        const KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(m);
        iono_pierce_point(site, sat, unit, &f, b->shell_radius, b->shell_height);
        return f;
    }
    EphTestCollection eph;
    KXMDL_Model* m = nullptr;
    KXStates* s = nullptr;
    uint32_t sat_def = 0, site_def = 0;
};

TEST_F(SatIonoReRef, RoundingToTheUpdateInterval) {
    struct Case {
        double t, ref;
    };
    // The references here lie on 30-s steps. 5 ms before a step counts as on it, while 20 ms
    // before falls back to the previous step.
    const Case cases[] = {{352859.995, 352860.0}, {352859.98, 352830.0}};
    KXReRefParams prm{eph.ctls, 1};
    for (const Case& c : cases) {
        const uint32_t set = add_sat(5);
        ASSERT_EQ(KXSatGlobalIonoReRef(s, set, 1590, &prm, m, c.t), 0);
        EXPECT_EQ(ref(set).week, 1590);
        EXPECT_EQ(ref(set).seconds, c.ref);
        // Within 0.1 s of the reference nothing changes.
        const double x0 = s->X[s->sets[set - 1].first - 1];
        ASSERT_EQ(KXSatGlobalIonoReRef(s, set, 1590, &prm, m, c.ref + 0.05), 0);
        EXPECT_EQ(ref(set).seconds, c.ref);
        EXPECT_EQ(s->X[s->sets[set - 1].first - 1], x0);
        // Each case removes its set, so the next case starts from a set with no reference.
        KXStatesRemoveSetByIndex(s, set, 0);
    }
    // Without ephemerides the set keeps no reference.
    KXReRefParams none{nullptr, 1};
    const uint32_t set = add_sat(5);
    ASSERT_EQ(KXSatGlobalIonoReRef(s, set, 1590, &none, m, 352860.0), 0);
    EXPECT_EQ(ref(set).week, 0);
}

TEST_F(SatIonoReRef, SiteSatelliteSetsStayContinuous) {
    const double ell_a[3] = {0.80, 0.15, 200.0}, ell_b[3] = {0.85, 0.25, 50.0};
    double a[3], b[3];
    StaEll2Xyz(ell_a, a);
    StaEll2Xyz(ell_b, b);
    // Satellite 24 and its site set at site a stay fixed. They show that re-referencing satellite
    // 5 touches only satellite 5's site sets.
    const uint32_t g5 = add_sat(5), g24 = add_sat(24);
    const uint32_t a5 = add_site(0, 5, a, 1.0), b5 = add_site(1, 5, b, 2.0), a24 = add_site(0, 24, a, 3.0);
    KXReRefParams prm{eph.ctls, 1};
    // Both satellites first take a reference at 352800 s. The second re-reference of satellite 5
    // then has to move its polynomial.
    ASSERT_EQ(KXSatGlobalIonoReRef(s, g5, 1590, &prm, m, 352800.0), 0);
    ASSERT_EQ(KXSatGlobalIonoReRef(s, g24, 1590, &prm, m, 352800.0), 0);
    const double t = 352800.0 + 120.0;
    // The slant values are taken at t while the old reference still holds, so they can be compared
    // after moving.
    const double before_a = slant(g5, a, 5, t), before_b = slant(g5, b, 5, t);
    const double site_a0 = s->X[s->sets[a5 - 1].first - 1], site_b0 = s->X[s->sets[b5 - 1].first - 1];
    ASSERT_EQ(KXSatGlobalIonoReRef(s, g5, 1590, &prm, m, t), 0);
    EXPECT_EQ(ref(g5).seconds, t);
    // The polynomial moved with the satellite two minutes on: its values at
    // the sites stay within 0.3 % of the old ones (the projections about the
    // two references differ slightly; a rotation of the wrong sense or none
    // misses by 0.8 % or more), and the site-satellite sets take up the rest.
    const double after_a = slant(g5, a, 5, t), after_b = slant(g5, b, 5, t);
    EXPECT_NEAR(after_a, before_a, 0.003 * std::fabs(before_a));
    EXPECT_NEAR(after_b, before_b, 0.003 * std::fabs(before_b));
    const double site_a1 = s->X[s->sets[a5 - 1].first - 1], site_b1 = s->X[s->sets[b5 - 1].first - 1];
    EXPECT_NE(site_a1, site_a0);
    EXPECT_NE(site_b1, site_b0);
    const double fa = slant_factor(a, 5, t), fb = slant_factor(b, 5, t);
    // Slant divided by the factor, plus the site-satellite value, is kept to 1e-6. Any part the
    // polynomial no longer gives at a site is added to that site's set.
    EXPECT_NEAR(after_a / fa + site_a1, before_a / fa + site_a0, 1e-6);
    EXPECT_NEAR(after_b / fb + site_b1, before_b / fb + site_b0, 1e-6);
    EXPECT_EQ(s->X[s->sets[a24 - 1].first - 1], 3.0);  // another satellite's set is not touched
}

}  // namespace
