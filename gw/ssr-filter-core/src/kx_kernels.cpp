// Scalar-observation Kalman kernels and the kernel table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssr_filter_core/kx_packed.h"

namespace {

// Offset of row i in the packed lower triangle, which is stored row by row with row i holding
// columns 0..i; row_start(3) = 0+1+2+3 = 6, so element (3,1) sits at index 7.
inline int64_t row_start(int64_t i) { return i * (i + 1) / 2; }

// Reads the int64 through memcpy, so the address need not be aligned for int64_t.
inline int64_t read_index(const void* addr) {
    int64_t v;
    std::memcpy(&v, addr, sizeof v);
    return v;
}

// First parameter (1-based) of a mapped segment.
inline int64_t mapped_first(const void* base, int64_t offset) {
    // With a null base the offset is itself the address of the 1-based first index; fix_one and
    // fix_parallel rely on this by passing the address of a local index.
    if (!base) return read_index(reinterpret_cast<const void*>(static_cast<intptr_t>(offset)));
    return read_index(static_cast<const char*>(base) + offset);
}

// The first index of a segment lies stride*offset bytes past base; stride is counted in bytes.
inline int64_t strided_first(const void* base, int64_t stride, int64_t offset) {
    return read_index(static_cast<const char*>(base) + stride * offset);
}

// Row r of P times one segment (0-based first column f0).
inline double row_segment(const double* P, int64_t r, int64_t f0, int64_t len, const double* coef) {
    double acc = 0.0;
    const int64_t last = f0 + len - 1;
    // When r is at or below the segment's last column, every column f0..last lies inside stored
    // row r and the coefficients run over contiguous memory. Otherwise some columns lie past r and
    // are not stored in row r, so each element goes through kf_pidx.
    if (r >= last) {
        const double* row = P + row_start(r) + f0;
        for (int64_t k = 0; k < len; ++k) acc += row[k] * coef[k];
        return acc;
    }
    for (int64_t k = 0; k < len; ++k) acc += P[kf_pidx(r, f0 + k)] * coef[k];
    return acc;
}

// Computes h·v for a sparse row h: segment s multiplies coefs[s][0..lengths[s]-1] with v starting
// at the 1-based index firsts[s]. With nseg 0 the result is 0.
double segment_dot(const double* v, int64_t nseg, const int64_t* lengths, kf_coefs coefs, const int64_t* firsts) {
    double acc = 0.0;
    for (int64_t s = 0; s < nseg; ++s) {
        const double* x = v + firsts[s] - 1;
        for (int64_t k = 0; k < lengths[s]; ++k) acc += coefs[s][k] * x[k];
    }
    return acc;
}

// Scratch array on the stack up to N elements, else on the heap (p null
// when that fails).
template <typename T, int64_t N>
struct StackBuf {
    // The local array is always reserved; malloc is used only when n exceeds N.
    T local[N];
    T* p = local;
    explicit StackBuf(int64_t n) {
        if (n > N) p = static_cast<T*>(std::malloc(sizeof(T) * size_t(n)));
    }
    ~StackBuf() {
        if (p != local) std::free(p);
    }
    // Copying is disabled because p may point into the object's own local array, and a copy would
    // free the same heap block twice.
    StackBuf(const StackBuf&) = delete;
    StackBuf& operator=(const StackBuf&) = delete;
};
using Firsts = StackBuf<int64_t, 32>;
// Work vector of the fixing loops: stack up to 128 parameters.
using FixWork = StackBuf<double, 128>;

// One pseudo-observation fixing parameter k (0-based) to value with the
// given variance; variance < 0 means factor x the current variance.
// Returns 0 or 1 failure.
int fix_one(int64_t n, double* X, double* P, double* v, int64_t k, double value, double variance, double factor,
            double* vtpv) {
    // The 1-based index of k; its address serves as the segment offset with a null base.
    const int64_t index = k + 1;
    const int64_t offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(&index));
    const int64_t len = 1;
    const double one = 1.0;
    const double* coef = &one;
    double qll = 0.0;
    // With h = e_k this fills v with column k of P and qll with P(k,k), the current variance of
    // parameter k.
    kf_kernels.qh_map(n, P, v, &qll, 1, &offset, nullptr, &len, &coef);
    const double dx = value - X[k];
    // A variance at or below dx²/1e12 means the parameter can no longer move; for dx = 1 that
    // threshold is 1e-12.
    if (qll <= dx * dx / 1e12) {
        // A parameter that cannot move any more is fine when it already holds
        // the value it is fixed to.
        if (std::fabs(dx) <= 1e-9 * std::fmax(1.0, std::fabs(value))) return 0;
        std::printf("ERROR: cannot fix already fix parameter to different value: dx=%lg qll=%lg\n", dx, qll);
        return 1;
    }
    // A negative variance selects relative weighting: factor 0.01 with P(k,k) = 4 gives 0.04. A
    // zero variance gives a hard fix.
    const double var = variance >= 0.0 ? variance : factor * qll;
    uint64_t count = 0;
    double out = 0.0;
    // count and out go to locals, so fixes never add to the caller's update count; only vtpv
    // accumulates.
    kf_kernels.update(n, P, v, &count, X, vtpv, qll, var, dx, &out);
    return 0;
}

int fix_loop(int64_t c, const double* values, const double* variances, int64_t n, double* X, double* P, int64_t first,
             double factor, bool sequential, double* vtpv) {
    double dummy = 0.0;
    // vtpv may be null, but each update still needs somewhere to add its residual.
    if (!vtpv) vtpv = &dummy;
    FixWork work(n);
    // A failed allocation reports every one of the c parameters as failed.
    if (!work.p) return -int(c);
    int failures = 0;
    for (int64_t i = 0; i < c; ++i) {
        // first is 1-based, so parameter i of the block is first-1+i in 0-based terms.
        const int64_t k = first - 1 + i;
        // Without variances, sequential mode passes -1 to get factor × current variance; otherwise
        // it passes 0 for a hard fix.
        const double var = variances ? variances[i] : (sequential ? -1.0 : 0.0);
        failures += fix_one(n, X, P, work.p, k, values[i], var, factor, vtpv);
    }
    // Returns 0, or minus the number of parameters that could not be fixed.
    return -failures;
}

}  // namespace

// hx receives h·X; the size argument is not needed.
void kf_k_dot(int64_t, const double* X, double* hx, int64_t nseg, const int64_t* firsts, const int64_t* lengths,
              kf_coefs coefs) {
    *hx = segment_dot(X, nseg, lengths, coefs, firsts);
}

// Same as kf_k_dot, but each first index is read through mapped_first from base and offsets[s].
void kf_k_dot_map(int64_t, const double* X, double* hx, int64_t nseg, const int64_t* offsets, const void* base,
                  const int64_t* lengths, kf_coefs coefs) {
    double acc = 0.0;
    for (int64_t s = 0; s < nseg; ++s) {
        const double* x = X + mapped_first(base, offsets[s]) - 1;
        for (int64_t k = 0; k < lengths[s]; ++k) acc += coefs[s][k] * x[k];
    }
    *hx = acc;
}

// Same as kf_k_dot, but each first index is read at base + stride*offsets[s].
void kf_k_dot_stride(int64_t, const double* X, double* hx, int64_t nseg, const void* base, int64_t stride,
                     const int64_t* offsets, const int64_t* lengths, kf_coefs coefs) {
    double acc = 0.0;
    for (int64_t s = 0; s < nseg; ++s) {
        const double* x = X + strided_first(base, stride, offsets[s]) - 1;
        for (int64_t k = 0; k < lengths[s]; ++k) acc += coefs[s][k] * x[k];
    }
    *hx = acc;
}

// Adds P times one segment into every row of v; v is not cleared here.
void kf_k_qh_segment(int64_t n, const double* P, double* v, int64_t len, const double* coef, int64_t first) {
    kf_k_qh_range(n, P, v, len, coef, first, 0, n);
}

void kf_k_qh_range(int64_t, const double* P, double* v, int64_t len, const double* coef, int64_t first, int64_t start,
                   int64_t end) {
    // first is 1-based, while row_segment takes a 0-based column.
    const int64_t f0 = first - 1;
    for (int64_t r = start; r < end; ++r) v[r] += row_segment(P, r, f0, len, coef);
}

void kf_k_qh(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const int64_t* firsts,
             const int64_t* lengths, kf_coefs coefs) {
    // v must start at zero because each segment adds into it, and segments touching the same
    // column add up.
    std::memset(v, 0, sizeof(double) * size_t(n));
    for (int64_t s = 0; s < nseg; ++s) kf_kernels.qh_segment(n, P, v, lengths[s], coefs[s], firsts[s]);
    // hqh = h·(P h') reuses v, so it needs no further pass over P.
    if (hqh) *hqh = segment_dot(v, nseg, lengths, coefs, firsts);
}

void kf_k_qh_map(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const int64_t* offsets,
                 const void* base, const int64_t* lengths, kf_coefs coefs) {
    // Firsts keeps up to 32 segment indices on the stack.
    Firsts f(nseg);
    for (int64_t s = 0; s < nseg; ++s) f.p[s] = mapped_first(base, offsets[s]);
    kf_k_qh(n, P, v, hqh, nseg, f.p, lengths, coefs);
}

void kf_k_qh_stride(int64_t n, const double* P, double* v, double* hqh, int64_t nseg, const void* base, int64_t stride,
                    const int64_t* offsets, const int64_t* lengths, kf_coefs coefs) {
    Firsts f(nseg);
    for (int64_t s = 0; s < nseg; ++s) f.p[s] = strided_first(base, stride, offsets[s]);
    kf_k_qh(n, P, v, hqh, nseg, f.p, lengths, coefs);
}

// Computes h P h' directly, without an n-sized vector. For each nonzero column r of h, it takes
// row r of P times the whole of h and weights the result by h's coefficient at r. This costs one
// row pass per nonzero.
void kf_k_hqh(int64_t, const double* P, double* hqh, int64_t nseg, const int64_t* firsts, const int64_t* lengths,
              kf_coefs coefs) {
    double acc = 0.0;
    for (int64_t a = 0; a < nseg; ++a) {
        for (int64_t k = 0; k < lengths[a]; ++k) {
            const int64_t r = firsts[a] - 1 + k;
            double rowsum = 0.0;
            for (int64_t b = 0; b < nseg; ++b) rowsum += row_segment(P, r, firsts[b] - 1, lengths[b], coefs[b]);
            acc += coefs[a][k] * rowsum;
        }
    }
    *hqh = acc;
}

void kf_k_hqh_map(int64_t n, const double* P, double* hqh, int64_t nseg, const int64_t* offsets, const void* base,
                  const int64_t* lengths, kf_coefs coefs) {
    Firsts f(nseg);
    for (int64_t s = 0; s < nseg; ++s) f.p[s] = mapped_first(base, offsets[s]);
    kf_k_hqh(n, P, hqh, nseg, f.p, lengths, coefs);
}

// Rank-one update of rows start..end-1: P(i,j) -= v_i v_j / qll for j ≤ i, and X_i += v_i dx /
// qll. Rows are independent, so ranges can run on separate threads.
void kf_k_update_range(int64_t, double* P, const double* v, double* X, double inv_qll, double dx, int64_t start,
                       int64_t end) {
    for (int64_t i = start; i < end; ++i) {
        double* row = P + row_start(i);
        const double vi = v[i] * inv_qll;
        for (int64_t j = 0; j <= i; ++j) row[j] -= vi * v[j];
        X[i] += vi * dx;
    }
}

void kf_k_update(int64_t n, double* P, const double* v, uint64_t* count, double* X, double* vtpv, double hqh,
                 double variance, double dx, double* out) {
    // Innovation variance: the predicted h P h' plus the observation variance.
    const double qll = hqh + variance;
    kf_kernels.update_range(n, P, v, X, 1.0 / qll, dx, 0, n);
    // w = dx²/qll is the normalized squared residual added to vtpv; dx = 0.2 with qll = 0.04 gives
    // w = 1.
    const double w = dx * dx / qll;
    if (out) *out = w;
    if (vtpv) *vtpv += w;
    if (count) ++*count;
}

// Updates X and vtpv only; P is left for the caller to update separately, as the chunked parallel
// path does.
void kf_k_update_state(int64_t n, const double* v, double* X, double* vtpv, double* out, double hqh, double variance,
                       double dx) {
    const double a = 1.0 / (hqh + variance);
    for (int64_t i = 0; i < n; ++i) X[i] += v[i] * a * dx;
    const double w = a * dx * dx;
    if (out) *out = w;
    if (vtpv) *vtpv += w;
}

// Applies the P part of the rank-one update to packed elements first..last inclusive, a slice that
// may start and end in the middle of a row.
void kf_k_update_elements(const double* v, double* P, double inv_qll, int64_t first, int64_t last) {
    if (last < first) return;
    // Recovers the row of a linear index. For first = 7: sqrt(57) ≈ 7.55 and (7.55-1)/2 ≈ 3.27,
    // giving row 3 and column 7-6 = 1. The 1e-8 keeps exact row starts such as first = 6 (sqrt 49
    // = 7) from rounding down to row 2.
    int64_t i = static_cast<int64_t>(std::floor((std::sqrt(8.0 * double(first) + 1.0) + 1e-8 - 1.0) / 2.0));
    int64_t j = first - row_start(i);
    for (int64_t k = first; k <= last; ++k) {
        P[k] -= v[i] * v[j] * inv_qll;
        // Stepping past the diagonal wraps to column 0 of the next row.
        if (++j > i) {
            ++i;
            j = 0;
        }
    }
}

// Hard fix with variance 0 for each of c parameters, starting at the 1-based index first.
int kf_k_fix(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double* vtpv) {
    return fix_loop(c, values, nullptr, n, X, P, first, 0.0, false, vtpv);
}

int kf_k_fix_weighted(int64_t c, const double* values, const double* variances, int64_t n, double* X, double* P,
                      int64_t first, double* vtpv) {
    return fix_loop(c, values, variances, n, X, P, first, 0.0, false, vtpv);
}

int kf_k_fix_rel(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double factor,
                 double* vtpv) {
    // Relative variances are all taken from the diagonal before any parameter is fixed, unlike
    // kf_k_fix_rel_seq, which uses each variance just before its own update.
    FixWork vars(c);
    if (!vars.p) return -int(c);
    for (int64_t i = 0; i < c; ++i) vars.p[i] = factor * P[kf_pidx(first - 1 + i, first - 1 + i)];
    return kf_kernels.fix_weighted(c, values, vars.p, n, X, P, first, vtpv);
}

int kf_k_fix_rel_seq(int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first, double factor,
                     double* vtpv) {
    return fix_loop(c, values, nullptr, n, X, P, first, factor, true, vtpv);
}

void kf_k_add_scaled_param(int64_t n, double* P, double* X, int64_t a, int64_t m, double f) {
    // Converts the 1-based indices a and m to 0-based.
    ptr_add_scaled_param(n, P, X, a - 1, m - 1, f);
}

// Subtracts A'B from the lower triangle of P. A and B each hold m vectors of length n, with vector
// k starting at k*n.
void kf_k_mat_prod(int64_t n, double* P, int64_t m, const double* A, const double* B, double* scratch_a,
                   double* scratch_b) {
    // With both scratch buffers (n*m each), the vectors are transposed so that row r's m values
    // are contiguous, and range_prod runs with stride m.
    if (scratch_a && scratch_b) {
        for (int64_t k = 0; k < m; ++k)
            for (int64_t r = 0; r < n; ++r) {
                scratch_a[r * m + k] = A[k * n + r];
                scratch_b[r * m + k] = B[k * n + r];
            }
        kf_kernels.range_prod(n, P, m, scratch_a, scratch_b, m, 0, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        double* row = P + row_start(i);
        for (int64_t j = 0; j <= i; ++j) {
            double acc = 0.0;
            for (int64_t k = 0; k < m; ++k) acc += A[k * n + i] * B[k * n + j];
            row[j] -= acc;
        }
    }
}

// For rows start..end-1: P(i,j) -= Σ_k A[i*stride+k] B[j*stride+k]. Rows are independent.
void kf_k_range_prod(int64_t, double* P, int64_t m, const double* A, const double* B, int64_t stride, int64_t start,
                     int64_t end) {
    for (int64_t i = start; i < end; ++i) {
        double* row = P + row_start(i);
        const double* a = A + i * stride;
        for (int64_t j = 0; j <= i; ++j) {
            const double* b = B + j * stride;
            double acc = 0.0;
            for (int64_t k = 0; k < m; ++k) acc += a[k] * b[k];
            row[j] -= acc;
        }
    }
}

// out[k][r] is row r of P times cols[k] over all n columns, so rows start..end-1 of P·cols[k] are
// filled for each of the m vectors.
void kf_k_rows_a(int64_t n, const double* P, int64_t m, const double* const* cols, double* const* out, int64_t start,
                 int64_t end) {
    for (int64_t r = start; r < end; ++r)
        for (int64_t k = 0; k < m; ++k) out[k][r] = row_segment(P, r, 0, n, cols[k]);
}

// For rows start..end-1: P -= Σ_k u_k w_k' on the lower triangle. X_i += Σ_k u_k[i] d[k] is
// applied only when both X and d are given.
void kf_k_rows_c(int64_t, double* P, double* X, int64_t m, const double* const* u, const double* const* w,
                 const double* d, int64_t start, int64_t end) {
    for (int64_t i = start; i < end; ++i) {
        double* row = P + row_start(i);
        for (int64_t k = 0; k < m; ++k) {
            const double ui = u[k][i];
            const double* wk = w[k];
            for (int64_t j = 0; j <= i; ++j) row[j] -= ui * wk[j];
            if (X && d) X[i] += ui * d[k];
        }
    }
}

void kf_k_rows_b(int64_t n, double* P, double* X, int64_t m, const double* const* u, const double* const* w,
                 const double* d) {
    kf_kernels.rows_c(n, P, X, m, u, w, d, 0, n);
}

// Clears and fills rows start..end-1 of v = P h' for a mapped row h, so separate threads can each
// fill their own slice without sharing v entries.
void kf_k_clear_range(int64_t n, const double* P, double* v, int64_t nseg, const int64_t* offsets, const void* base,
                      const int64_t* lengths, kf_coefs coefs, int64_t start, int64_t end) {
    if (end > start) std::memset(v + start, 0, sizeof(double) * size_t(end - start));
    for (int64_t s = 0; s < nseg; ++s)
        kf_kernels.qh_range(n, P, v, lengths[s], coefs[s], mapped_first(base, offsets[s]), start, end);
}

// Positional initializer: each entry must keep the order of the kf_kernel_table member it fills.
// The composite kernels call through kf_kernels, so these entries decide which qh_segment,
// update_range and similar routines they use.
const kf_kernel_table kf_kernels = {
    kf_k_dot,          kf_k_dot_map,   kf_k_qh_segment,       kf_k_qh,      kf_k_qh_map,      kf_k_update,
    kf_k_update_state, kf_k_fix,       kf_k_add_scaled_param, kf_k_hqh,     kf_k_hqh_map,     kf_k_qh_range,
    kf_k_update_range, kf_k_mat_prod,  kf_k_range_prod,       kf_k_rows_a,  kf_k_rows_b,      kf_k_rows_c,
    kf_k_dot_stride,   kf_k_qh_stride, kf_k_fix_weighted,     kf_k_fix_rel, kf_k_fix_rel_seq, kf_k_clear_range,
    ptrinv_base,
};
