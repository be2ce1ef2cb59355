// Fully normalised associated Legendre functions of the cosine of a
// colatitude, each times the cosine or sine of its order times a longitude:
// the terms of a spherical-harmonic expansion (global ionosphere model).
//
// Normalisation: Pnm = sqrt((2 - d)(2n + 1)(n - m)! / (n + m)!) times the
// unnormalised function (d = 1 for m = 0), without the Condon-Shortley sign;
// every term then has a mean square of 1 over the sphere.
//
// Term order of the cache tables and both outputs: by order m ascending and
// within an order by degree n = m .. N. The cosine output holds every term
// with 0 <= m <= M (the m = 0 block plain Pn0); the sine output the terms with
// m >= 1 in the same order.
//
// The truncation must satisfy 1 <= N < 2^31 and 0 <= M <= N.
#pragma once

#include <cstdint>

enum : int {
    SPH_OK = 0,
    SPH_ERR_NO_MEMORY = -1,
    SPH_ERR_ARG = -2,  // truncation outside the domain, or a missing handle or output
};

// Recursion factors of one truncation, kept between calls so that repeated
// evaluations compute no square roots.
struct sph_legendre_cache {
    int64_t n;  // truncation of the tables; -1 when they are not valid
    int64_t m;
    double* a;  // first recursion factor per term
    double* b;  // second recursion factor per term
};

// Number of terms with 0 <= m <= M, and of those with m >= 1; 0 for a
// truncation outside the domain.
int64_t sph_num_coeffs(int64_t n, int64_t m);
int64_t sph_num_sin_coeffs(int64_t n, int64_t m);

// Evaluates the terms at a colatitude and longitude (radians). *handle is the
// caller's cache pointer (null before the first call); it is created on
// demand and rebuilt in place when (n, m) changes. cos_terms holds
// sph_num_coeffs(n, m) doubles, sin_terms sph_num_sin_coeffs(n, m) (may be
// null when m is 0). 0; SPH_ERR_NO_MEMORY (the handle stays valid for
// sph_legendre_free); SPH_ERR_ARG (nothing done).
int sph_legendre(sph_legendre_cache** handle, int64_t n, int64_t m, double* cos_terms, double* sin_terms, double colat,
                 double lon);

// Frees the cache (if any) and nulls the caller's pointer; 0.
int sph_legendre_free(sph_legendre_cache** handle);
