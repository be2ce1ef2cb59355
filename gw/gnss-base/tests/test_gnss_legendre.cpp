/*
 * Checks sph_legendre, which writes associated Legendre terms times cos(m lon) and sin(m lon) up
 * to degree n and order m, reusing a heap cache across calls. sph_num_coeffs and
 * sph_num_sin_coeffs size the output arrays. The tests cover closed forms to degree 3,
 * orthonormality by quadrature, the pole, cache reuse and rebuild, and refused truncations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gnss_base/gnss_legendre.h"

namespace {

struct Terms {
    std::vector<double> cos_terms, sin_terms;
};

// Filling with NaN first makes any slot the call fails to write show up as a failed comparison;
// each call must return 0.
Terms eval(sph_legendre_cache** cache, int64_t n, int64_t m, double colat, double lon) {
    Terms t;
    t.cos_terms.assign(static_cast<size_t>(sph_num_coeffs(n, m)), NAN);
    t.sin_terms.assign(static_cast<size_t>(sph_num_sin_coeffs(n, m)), NAN);
    EXPECT_EQ(sph_legendre(cache, n, m, t.cos_terms.data(), t.sin_terms.data(), colat, lon), 0);
    return t;
}

// The cosine count takes orders 0..min(degree, m) for each degree 0..n: n = 10, m = 4 gives
// 11+10+9+8+7 = 45. The sine count drops the eleven order-0 terms, leaving 34. n = 0, negative
// values and m > n give 0.
TEST(SphLegendre, TermCounts) {
    struct Row {
        int64_t n, m, all, sin;
    };
    for (const Row& r : {Row{2, 2, 6, 3}, Row{3, 1, 7, 3}, Row{1, 0, 2, 0}, Row{1, 1, 3, 1}, Row{15, 15, 136, 120},
                         Row{15, 0, 16, 0}, Row{10, 4, 45, 34}}) {
        EXPECT_EQ(sph_num_coeffs(r.n, r.m), r.all) << r.n << "," << r.m;
        EXPECT_EQ(sph_num_sin_coeffs(r.n, r.m), r.sin) << r.n << "," << r.m;
    }
    for (const Row& r : {Row{0, 0, 0, 0}, Row{-1, 0, 0, 0}, Row{3, -1, 0, 0}, Row{3, 4, 0, 0}}) {
        EXPECT_EQ(sph_num_coeffs(r.n, r.m), 0);
        EXPECT_EQ(sph_num_sin_coeffs(r.n, r.m), 0);
    }
}

// Closed forms to degree 3 with N = M = 3, in the documented term order.
TEST(SphLegendre, ClosedFormsToDegreeThree) {
    sph_legendre_cache* cache = nullptr;
    for (double colat : {0.0, 0.3, 1.1, M_PI / 2, 2.5, M_PI}) {
        for (double lon : {0.0, 0.7, 4.0}) {
            SCOPED_TRACE(testing::Message() << colat << " " << lon);
            const Terms t = eval(&cache, 3, 3, colat, lon);
            const double c = std::cos(colat), s = std::sin(colat);
            const double p[] = {
                1.0,                                           // P00
                std::sqrt(3.0) * c,                            // P10
                std::sqrt(5.0) * (3 * c * c - 1) / 2,          // P20
                std::sqrt(7.0) * (5 * c * c * c - 3 * c) / 2,  // P30
                std::sqrt(3.0) * s,                            // P11
                std::sqrt(15.0) * s * c,                       // P21
                std::sqrt(21.0 / 8.0) * s * (5 * c * c - 1),   // P31
                std::sqrt(15.0) / 2 * s * s,                   // P22
                std::sqrt(105.0) / 2 * c * s * s,              // P32
                std::sqrt(35.0 / 8.0) * s * s * s,             // P33
            };
            // Terms run order by order, each from its lowest degree up. order[] holds each term's
            // order, and the sine array starts at the first order-1 term, index 4.
            const int order[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
            ASSERT_EQ(t.cos_terms.size(), 10u);
            ASSERT_EQ(t.sin_terms.size(), 6u);
            for (int i = 0; i < 10; ++i) {
                EXPECT_NEAR(t.cos_terms[i], p[i] * std::cos(order[i] * lon), 1e-14) << i;
                if (i >= 4) {
                    EXPECT_NEAR(t.sin_terms[i - 4], p[i] * std::sin(order[i] * lon), 1e-14) << i;
                }
            }
        }
    }
    sph_legendre_free(&cache);
}

// Every term has a mean square of 1 over the sphere and is orthogonal to the
// others: Gauss-Legendre in cos(colatitude), equal steps in longitude.
TEST(SphLegendre, OrthonormalOverTheSphere) {
    const int64_t n = 8, m = 6;
    const int kx = 12, kl = 24;
    std::vector<double> x(kx), w(kx);
    // Nodes come from Newton iteration on P_12 with weights 2/((1 - z^2) P'(z)^2). Twelve nodes
    // integrate exactly up to degree 23 in cos(colatitude), and 24 equal longitude steps cover
    // products of orders up to 6.
    for (int i = 0; i < kx; ++i) {  // Newton iteration for the Gauss-Legendre nodes
        double z = std::cos(M_PI * (i + 0.75) / (kx + 0.5)), dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= kx; ++k) {
                const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = kx * (z * p1 - p0) / (z * z - 1.0);
            const double dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-16) break;
        }
        x[i] = z;
        w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
    const size_t nc = static_cast<size_t>(sph_num_coeffs(n, m));
    const size_t ns = static_cast<size_t>(sph_num_sin_coeffs(n, m));
    const size_t nb = nc + ns;
    std::vector<double> gram(nb * nb, 0.0);
    sph_legendre_cache* cache = nullptr;
    for (int i = 0; i < kx; ++i) {
        for (int j = 0; j < kl; ++j) {
            const Terms t = eval(&cache, n, m, std::acos(x[i]), 2.0 * M_PI * j / kl);
            std::vector<double> f(t.cos_terms);
            f.insert(f.end(), t.sin_terms.begin(), t.sin_terms.end());
            // Dividing by 4 pi turns the sums into means over the sphere, so gram should be the
            // identity.
            const double wt = w[i] * (2.0 * M_PI / kl) / (4.0 * M_PI);
            for (size_t a = 0; a < nb; ++a)
                for (size_t b = 0; b < nb; ++b) gram[a * nb + b] += wt * f[a] * f[b];
        }
    }
    sph_legendre_free(&cache);
    double worst = 0.0;
    for (size_t a = 0; a < nb; ++a)
        for (size_t b = 0; b < nb; ++b) worst = std::max(worst, std::fabs(gram[a * nb + b] - (a == b ? 1.0 : 0.0)));
    EXPECT_LT(worst, 1e-12);
}

TEST(SphLegendre, PoleGivesZonalTermsOnly) {
    sph_legendre_cache* cache = nullptr;
    const Terms t = eval(&cache, 6, 4, 0.0, 1.3);
    // At colatitude 0 every term of order above 0 vanishes, leaving sqrt(2n+1) in the first seven
    // slots.
    for (int64_t deg = 0; deg <= 6; ++deg) EXPECT_NEAR(t.cos_terms[deg], std::sqrt(2.0 * deg + 1.0), 1e-13) << deg;
    for (size_t i = 7; i < t.cos_terms.size(); ++i) EXPECT_EQ(t.cos_terms[i], 0.0) << i;
    for (double v : t.sin_terms) EXPECT_EQ(v, 0.0);
    sph_legendre_free(&cache);
}

TEST(SphLegendre, CacheKeptForTheSameTruncationAndRebuiltForAnother) {
    sph_legendre_cache* cache = nullptr;
    const Terms first = eval(&cache, 5, 3, 0.9, 2.2);
    ASSERT_NE(cache, nullptr);
    // For the same truncation the cache's table a must keep its address, and the results must
    // repeat bit for bit.
    const double* a = cache->a;
    const Terms again = eval(&cache, 5, 3, 0.9, 2.2);
    EXPECT_EQ(cache->a, a);
    EXPECT_EQ(first.cos_terms, again.cos_terms);
    EXPECT_EQ(first.sin_terms, again.sin_terms);

    // Another truncation, then back: the same numbers as a fresh cache.
    eval(&cache, 9, 9, 0.4, 0.1);
    // A different truncation rebuilds the cache to the new n and m. Going back must reproduce the
    // first numbers exactly.
    EXPECT_EQ(cache->n, 9);
    EXPECT_EQ(cache->m, 9);
    const Terms back = eval(&cache, 5, 3, 0.9, 2.2);
    EXPECT_EQ(first.cos_terms, back.cos_terms);
    EXPECT_EQ(first.sin_terms, back.sin_terms);

    // Freeing returns 0 and nulls the pointer; a second call, or nullptr itself, is accepted.
    EXPECT_EQ(sph_legendre_free(&cache), 0);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(sph_legendre_free(&cache), 0);
    EXPECT_EQ(sph_legendre_free(nullptr), 0);
}

TEST(SphLegendre, RefusesTruncationsOutsideTheDomain) {
    sph_legendre_cache* cache = nullptr;
    double out[64], sout[64];
    struct Row {
        int64_t n, m;
    };
    // Each refused truncation, 2^40 included, returns SPH_ERR_ARG without building a cache.
    for (const Row& r : {Row{0, 0}, Row{-2, 0}, Row{3, -1}, Row{3, 4}, Row{int64_t{1} << 40, 0}}) {
        EXPECT_EQ(sph_legendre(&cache, r.n, r.m, out, sout, 0.5, 0.5), SPH_ERR_ARG) << r.n << "," << r.m;
        EXPECT_EQ(cache, nullptr);
    }
    EXPECT_EQ(sph_legendre(nullptr, 2, 2, out, sout, 0.5, 0.5), SPH_ERR_ARG);
    EXPECT_EQ(sph_legendre(&cache, 2, 2, nullptr, sout, 0.5, 0.5), SPH_ERR_ARG);
    EXPECT_EQ(sph_legendre(&cache, 2, 2, out, nullptr, 0.5, 0.5), SPH_ERR_ARG);
    // With m = 0 there are no sine terms, so a null sine array is accepted.
    EXPECT_EQ(sph_legendre(&cache, 2, 0, out, nullptr, 0.5, 0.5), SPH_OK);  // no sine terms
    sph_legendre_free(&cache);
}

}  // namespace
