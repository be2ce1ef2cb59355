// Packed symmetric matrices and the scalar-observation Kalman kernels.
//
// A symmetric n x n matrix P is kept as n(n+1)/2 doubles: element (i, j),
// 1-based, i >= j, at position i(i-1)/2 + j (1-based), i.e. the lower
// triangle row by row, which is the upper triangle column by column. The
// diagonal of parameter i is at i(i+1)/2. Growing n never moves existing
// elements. Parameter indices are 1-based unless a routine says 0-based.
//
// Sparse observation rows are lists of segments (a run of consecutive
// parameters with one coefficient each) given as parallel arrays of first
// index, length and coefficient pointer. The first index comes in three
// forms: direct (firsts[i]), mapped (int64 at base + offsets[i]; a null base
// makes the offset the address itself) and strided (int64 at
// base + stride * offsets[i]).
#pragma once

#include <cstddef>
#include <cstdint>

// Position (0-based) of element (i, j), 0-based, in a packed triangle.
inline int64_t kf_pidx(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Block operations ------------------------------------------------------

// Opens c parameters at position s (< 1 or > n appends). Returns the
// position used, 0 when c < 1. P and X need room for n + c parameters.
int64_t ptr_insert_params(int64_t* n, int64_t c, int64_t s, double* P, double* X, const double* variances,
                          const double* values);
int64_t ptr_insert_values(int64_t* n, int64_t c, int64_t s, double* X, const double* values);
void ptr_remove_params(int64_t* n, int64_t c, int64_t s, double* P, double* X);
void ptr_remove_values(int64_t* n, int64_t c, int64_t s, double* X);
// 0 done or b = s without change; -1 no scratch; -2 ranges overlap; -3 b
// outside 1..n; -4 s outside 1..n; -5 s + c - 1 beyond n.
int ptr_move_params(int64_t n, double* P, double* X, int64_t c, int64_t b, int64_t s);
void ptr_copy_params(int64_t n, double* P, double* X, int64_t r, int64_t t, int64_t c, const double* added_variances);
void ptr_zero_params(int64_t n, double* P, double* X, int64_t b, int64_t c);
void ptr_scale_param(int64_t n, double* P, double* X, int64_t b, double f);
// 0-based b < c: X[b] += f X[c]; P = T P T' with T = I + f e_b e_c'.
void ptr_add_scaled_param(int64_t n, double* P, double* X, int64_t b, int64_t c, double f);
void ptr_mat_vec(int64_t n, const double* P, const double* x, double* y);
// In-place inverse; 0, or -1 when a zero pivot was met (it becomes 1e99).
int ptrinv_core(int64_t n, double* P, double* wscratch, int64_t* iscratch);
// 0, -1 singular, -100 no scratch memory.
int ptrinv_base(int64_t n, double* P);
// Inverse through the kernel table.
int ptrinv(int64_t n, double* P);
// Number of heap scratch allocations made by ptrinv_base (for tests).
uint64_t ptrinv_heap_allocations();

// Kernels ---------------------------------------------------------------

typedef const double* const* kf_coefs;

void kf_k_dot(int64_t n, const double* X, double* hx, int64_t nseg, const int64_t* firsts, const int64_t* lengths,
              kf_coefs coefs);
void kf_k_dot_map(int64_t n, const double* X, double* hx, int64_t nseg, const int64_t* offsets, const void* base,
                  const int64_t* lengths, kf_coefs coefs);
void kf_k_qh_segment(int64_t n, const double* P, double* v, int64_t len, const double* coef, int64_t first);
void kf_k_qh(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const int64_t* firsts,
             const int64_t* lengths, kf_coefs coefs);
void kf_k_qh_map(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const int64_t* offsets,
                 const void* base, const int64_t* lengths, kf_coefs coefs);
void kf_k_update(int64_t n, double* P, const double* v, uint64_t* count, double* X, double* vtpv, double hqh,
                 double variance, double dx, double* out);
void kf_k_update_state(int64_t n, const double* v, double* X, double* vtpv, double* out, double hqh, double variance,
                       double dx);
int kf_k_fix(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double* vtpv);
// Parameter a += f x parameter m (1-based), in P and X.
void kf_k_add_scaled_param(int64_t n, double* P, double* X, int64_t a, int64_t m, double f);
void kf_k_hqh(int64_t n, const double* P, double* hqh, int64_t nseg, const int64_t* firsts, const int64_t* lengths,
              kf_coefs coefs);
void kf_k_hqh_map(int64_t n, const double* P, double* hqh, int64_t nseg, const int64_t* offsets, const void* base,
                  const int64_t* lengths, kf_coefs coefs);
// Slot 2 restricted to rows [start, end) (0-based).
void kf_k_qh_range(int64_t n, const double* P, double* v, int64_t len, const double* coef, int64_t first, int64_t start,
                   int64_t end);
// Slot 5 on rows [start, end) of P and X; inv_qll = 1/(hqh + variance).
void kf_k_update_range(int64_t n, double* P, const double* v, double* X, double inv_qll, double dx, int64_t start,
                       int64_t end);
// P -= A B' on the lower triangle; A, B n x m column by column. With both
// scratch arrays (n x m each) the operands are transposed first.
void kf_k_mat_prod(int64_t n, double* P, int64_t m, const double* A, const double* B, double* scratch_a,
                   double* scratch_b);
// P -= A B' for rows [start, end); element (r, k) of A at A[r * stride + k].
void kf_k_range_prod(int64_t n, double* P, int64_t m, const double* A, const double* B, int64_t stride, int64_t start,
                     int64_t end);
// out[k][r] = sum_l P(r, l) cols[k][l] for r in [start, end), k < m.
void kf_k_rows_a(int64_t n, const double* P, int64_t m, const double* const* cols, double* const* out, int64_t start,
                 int64_t end);
// P(i, j) -= sum_k u[k][i] w[k][j] (j <= i) and X[i] += sum_k u[k][i] d[k]
// over all rows.
void kf_k_rows_b(int64_t n, double* P, double* X, int64_t m, const double* const* u, const double* const* w,
                 const double* d);
// kf_k_rows_b for rows [start, end).
void kf_k_rows_c(int64_t n, double* P, double* X, int64_t m, const double* const* u, const double* const* w,
                 const double* d, int64_t start, int64_t end);
void kf_k_dot_stride(int64_t n, const double* X, double* hx, int64_t nseg, const void* base, int64_t stride,
                     const int64_t* offsets, const int64_t* lengths, kf_coefs coefs);
void kf_k_qh_stride(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const void* base, int64_t stride,
                    const int64_t* offsets, const int64_t* lengths, kf_coefs coefs);
int kf_k_fix_weighted(int64_t c, const double* values, const double* variances, int64_t n, double* X, double* P,
                      int64_t first, double* vtpv);
int kf_k_fix_rel(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double factor,
                 double* vtpv);
int kf_k_fix_rel_seq(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double factor,
                     double* vtpv);
// Zeroes v on rows [start, end) and adds P h' there for a mapped row.
void kf_k_clear_range(int64_t n, const double* P, double* v, int64_t nseg, const int64_t* offsets, const void* base,
                      const int64_t* lengths, kf_coefs coefs, int64_t start, int64_t end);
// Packed elements [first, last] (0-based): P[k] -= v[i] v[j] inv_qll.
void kf_k_update_elements(const double* v, double* P, double inv_qll, int64_t first, int64_t last);

// The kernel table: every user calls through it, so that a tuned
// implementation of one slot can be put in without touching the callers.
struct kf_kernel_table {
    decltype(&kf_k_dot) dot;                            // 0
    decltype(&kf_k_dot_map) dot_map;                    // 1
    decltype(&kf_k_qh_segment) qh_segment;              // 2
    decltype(&kf_k_qh) qh;                              // 3
    decltype(&kf_k_qh_map) qh_map;                      // 4
    decltype(&kf_k_update) update;                      // 5
    decltype(&kf_k_update_state) update_state;          // 6
    decltype(&kf_k_fix) fix;                            // 7
    decltype(&kf_k_add_scaled_param) add_scaled_param;  // 8
    decltype(&kf_k_hqh) hqh;                            // 9
    decltype(&kf_k_hqh_map) hqh_map;                    // 10
    decltype(&kf_k_qh_range) qh_range;                  // 11
    decltype(&kf_k_update_range) update_range;          // 12
    decltype(&kf_k_mat_prod) mat_prod;                  // 13
    decltype(&kf_k_range_prod) range_prod;              // 14
    decltype(&kf_k_rows_a) rows_a;                      // 15
    decltype(&kf_k_rows_b) rows_b;                      // 16
    decltype(&kf_k_rows_c) rows_c;                      // 17
    decltype(&kf_k_dot_stride) dot_stride;              // 18
    decltype(&kf_k_qh_stride) qh_stride;                // 19
    decltype(&kf_k_fix_weighted) fix_weighted;          // 20
    decltype(&kf_k_fix_rel) fix_rel;                    // 21
    decltype(&kf_k_fix_rel_seq) fix_rel_seq;            // 22
    decltype(&kf_k_clear_range) clear_range;            // 23
    decltype(&ptrinv_base) inv;                         // 24
};

extern const kf_kernel_table kf_kernels;
