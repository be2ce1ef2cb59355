// Dense reference matrices for the packed-kernel tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ssr_filter_core/kx_packed.h"

// Converts signed sizes and indices to size_t for vector use, with no check for negative values.
inline size_t sz(int64_t v) { return static_cast<size_t>(v); }

// A full row-major square matrix, used as the dense reference for the packed kernels.
struct Dense {
    int64_t n = 0;
    std::vector<double> a;  // row-major n x n
    Dense() = default;
    explicit Dense(int64_t m) : n(m), a(sz(m * m), 0.0) {}
    double& operator()(int64_t i, int64_t j) { return a[sz(i * n + j)]; }
    double operator()(int64_t i, int64_t j) const { return a[sz(i * n + j)]; }

    // Reads only the lower triangle, so an asymmetric matrix loses its upper half.
    std::vector<double> packed() const {
        std::vector<double> p(sz(n * (n + 1) / 2));
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j) p[sz(kf_pidx(i, j))] = (*this)(i, j);
        return p;
    }
    // Fills both triangles through kf_pidx, giving the full symmetric matrix that the packed data
    // stands for.
    static Dense fromPacked(int64_t n, const double* p) {
        Dense d(n);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j) d(i, j) = p[kf_pidx(i, j)];
        return d;
    }
};

// Random symmetric positive definite matrix, fixed seed.
inline Dense randomSpd(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dense m(n);
    for (auto& x : m.a) x = u(rng);
    Dense s(n);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int64_t k = 0; k < n; ++k) acc += m(i, k) * m(j, k);
            // M Mᵀ / n is positive semidefinite, and adding the identity lifts every eigenvalue to
            // at least 1.
            s(i, j) = acc / double(n) + (i == j ? 1.0 : 0.0);
        }
    return s;
}

inline std::vector<double> randomVec(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::vector<double> v(sz(n));
    for (auto& x : v) x = u(rng);
    return v;
}

inline double maxDiff(const Dense& a, const Dense& b) {
    double m = 0.0;
    // Loops over the size of a, so b must be at least as large.
    for (size_t k = 0; k < a.a.size(); ++k) m = std::fmax(m, std::fabs(a.a[k] - b.a[k]));
    return m;
}

inline double maxDiff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (size_t k = 0; k < a.size(); ++k) m = std::fmax(m, std::fabs(a[k] - b[k]));
    return m;
}
