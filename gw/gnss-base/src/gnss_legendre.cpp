// Normalised Legendre functions by the standard column recursion over the
// degree, with the factors of one truncation cached.
#include "gnss_base/gnss_legendre.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

// Degrees must stay below 2^31.
constexpr int64_t kMaxDegree = int64_t{1} << 31;

bool valid_truncation(int64_t n, int64_t m) { return n >= 1 && n < kMaxDegree && m >= 0 && m <= n; }

// Fills the factor tables for (n, m); they hold sph_num_coeffs(n, m) doubles.
void fill_factors(int64_t nmax, int64_t mmax, double* a, double* b) {
    // Factors are laid out by order: each order m holds degrees m..nmax in a row. Example: nmax 2
    // and mmax 1 put (0,0), (1,0), (2,0) at 0..2 and (1,1), (2,1) at 3..4.
    int64_t pos = 0;
    for (int64_t m = 0; m <= mmax; ++m) {
        for (int64_t n = m; n <= nmax; ++n, ++pos) {
            const double dn = static_cast<double>(n), dm = static_cast<double>(m);
            if (n == m) {
                // This factor takes the sectoral term from order m-1 to m, together with
                // sin(colat). For order 1, sph_legendre uses sqrt(3)·sin instead, so only orders 2
                // and up read it.
                a[pos] = m == 0 ? 0.0 : std::sqrt((2.0 * dm + 1.0) / (2.0 * dm));
                b[pos] = 0.0;
            } else if (n == m + 1) {
                a[pos] = std::sqrt(2.0 * dm + 3.0);
                b[pos] = 0.0;
            } else {
                // Coefficients of the three-term recursion P(n) = a·cos·P(n-1) - b·P(n-2) within
                // one order.
                a[pos] = std::sqrt((2.0 * dn - 1.0) * (2.0 * dn + 1.0) / ((dn - dm) * (dn + dm)));
                b[pos] = std::sqrt((2.0 * dn + 1.0) * (dn + dm - 1.0) * (dn - dm - 1.0) /
                                   ((2.0 * dn - 3.0) * (dn + dm) * (dn - dm)));
            }
        }
    }
}

// Makes the cache hold the tables of (n, m); false when memory is short
// (the cache then holds no valid truncation).
bool prepare(sph_legendre_cache* c, int64_t n, int64_t m) {
    if (c->a && c->b && c->n == n && c->m == m) return true;
    // Marked invalid before reallocating, so a failure partway leaves no claim to stale tables.
    c->n = c->m = -1;
    const size_t bytes = static_cast<size_t>(sph_num_coeffs(n, m)) * sizeof(double);
    for (double** t : {&c->a, &c->b}) {
        void* p = std::realloc(*t, bytes);
        if (!p) return false;
        *t = static_cast<double*>(p);
    }
    fill_factors(n, m, c->a, c->b);
    c->n = n;
    c->m = m;
    return true;
}

}  // namespace

int64_t sph_num_coeffs(int64_t n, int64_t m) {
    if (!valid_truncation(n, m)) return 0;
    // The full triangle up to degree n, minus the orders above m. Example: n 2 and m 1 give 6 - 1
    // = 5.
    return (n + 1) * (n + 2) / 2 - (n - m) * (n - m + 1) / 2;
}

int64_t sph_num_sin_coeffs(int64_t n, int64_t m) {
    if (!valid_truncation(n, m)) return 0;
    // The order-0 column has no sine terms, which removes n + 1 entries. Example: n 2 and m 1 give
    // 2.
    return sph_num_coeffs(n, m) - n - 1;
}

int sph_legendre(sph_legendre_cache** handle, int64_t n, int64_t m, double* cos_terms, double* sin_terms, double colat,
                 double lon) {
    // sin_terms is needed only when m is at least 1. colat and lon are in radians.
    if (!handle || !cos_terms || (m >= 1 && !sin_terms) || !valid_truncation(n, m)) return SPH_ERR_ARG;
    const double s = std::sin(colat), c = std::cos(colat);

    // The cache is created on the first call and kept in *handle for later calls with the same
    // truncation; sph_legendre_free releases it.
    if (!*handle) {
        auto* fresh = static_cast<sph_legendre_cache*>(std::calloc(1, sizeof(sph_legendre_cache)));
        if (!fresh) return SPH_ERR_NO_MEMORY;
        fresh->n = fresh->m = -1;
        *handle = fresh;
    }
    sph_legendre_cache* cache = *handle;
    if (!prepare(cache, n, m)) return SPH_ERR_NO_MEMORY;
    const double* a = cache->a;
    const double* b = cache->b;

    // Column by column: sectoral term, then the degrees above it.
    int64_t pos = 0;
    double pmm = 1.0;
    // pmm carries each sectoral value into the next column. For k >= 2, a[pos] at the start of
    // column k is that column's sectoral factor.
    for (int64_t k = 0; k <= m; ++k) {
        if (k == 1) {
            pmm = std::sqrt(3.0) * s;
        } else if (k >= 2) {
            pmm = a[pos] * s * pmm;
        }
        double* col = cos_terms + pos;
        col[0] = pmm;
        // Degree k + 1 exists only when k < n.
        if (k < n) col[1] = a[pos + 1] * c * pmm;
        for (int64_t d = k + 2; d <= n; ++d) {
            const int64_t i = d - k;
            col[i] = a[pos + i] * c * col[i - 1] - b[pos + i] * col[i - 2];
        }
        // Moves past the n - k + 1 degrees of column k.
        pos += n - k + 1;
    }

    // Orders m >= 1: sine terms into the second output, cosine in place.
    pos = n + 1;
    for (int64_t k = 1; k <= m; ++k) {
        const double sl = std::sin(static_cast<double>(k) * lon);
        const double cl = std::cos(static_cast<double>(k) * lon);
        for (int64_t d = k; d <= n; ++d, ++pos) {
            sin_terms[pos - (n + 1)] = cos_terms[pos] * sl;
            cos_terms[pos] *= cl;
        }
    }
    return SPH_OK;
}

int sph_legendre_free(sph_legendre_cache** handle) {
    if (handle && *handle) {
        std::free((*handle)->a);
        std::free((*handle)->b);
        std::free(*handle);
        *handle = nullptr;
    }
    return SPH_OK;
}
