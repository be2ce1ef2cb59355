// Block operations on packed symmetric matrices and the packed inverse.
#include "ssr_filter_core/kx_packed.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Row i of the packed lower triangle starts at i(i+1)/2 and holds columns 0..i; for example, row 3
// occupies offsets 6..9.
inline int64_t row_start(int64_t i) { return i * (i + 1) / 2; }

// Counts the ptrinv_base calls that took their scratch from the heap, which happens only when n is
// above 64. It is read only through ptrinv_heap_allocations.
std::atomic<uint64_t> g_inv_heap_allocs{0};

// Symmetric swap of parameters p < i inside the leading (i+1) x (i+1) block.
void swap_in_block(double* P, int64_t p, int64_t i) {
    double* ri = P + row_start(i);
    double* rp = P + row_start(p);
    // The off-diagonal entry (i,p) maps onto itself under the swap, so it is left alone.
    std::swap(rp[p], ri[i]);
    for (int64_t k = 0; k < p; ++k) std::swap(rp[k], ri[k]);
    // For p < k < i, the entry (k,p) is stored in row k, because k > p, while its partner (i,k) is
    // stored in row i.
    for (int64_t k = p + 1; k < i; ++k) std::swap(P[row_start(k) + p], ri[k]);
}

}  // namespace

// Inserts c parameters before 1-based position s, or appends them when s is outside 1..n. P and X
// must already have room for n + c parameters. New rows and columns are zero except the diagonal,
// which takes variances when given; X takes values or zeros. Returns the 1-based index of the
// first new parameter, or 0 with nothing changed when c < 1.
int64_t ptr_insert_params(int64_t* n, int64_t c, int64_t s, double* P, double* X, const double* variances,
                          const double* values) {
    if (c < 1) return 0;
    const int64_t nn = *n;
    // This is the 0-based insertion point: s = 2 gives 1, while s = 0 with n = 3 gives 3 and the
    // call appends.
    const int64_t s0 = (s < 1 || s > nn) ? nn : s - 1;
    if (P) {
        // Rows at and behind the insertion point move down by c rows and their
        // tails right by c columns; from the last row backwards so nothing is
        // overwritten before it moved.
        for (int64_t i = nn - 1; i >= s0; --i) {
            double* src = P + row_start(i);
            double* dst = P + row_start(i + c);
            // Columns s0..i of row i land at columns s0+c..i+c of row i+c. With n = 2, c = 1 and
            // s0 = 0, row 1 moves to row 2 as columns 1..2, and row 0 moves to row 1 as column 1.
            std::memmove(dst + s0 + c, src + s0, sizeof(double) * (i - s0 + 1));
            if (s0 > 0) std::memmove(dst, src, sizeof(double) * s0);
            std::memset(dst + s0, 0, sizeof(double) * c);
        }
        // The new rows are cleared over their full length r+1, because they still hold values from
        // the rows that moved out.
        for (int64_t r = s0; r < s0 + c; ++r) {
            double* row = P + row_start(r);
            std::memset(row, 0, sizeof(double) * (r + 1));
            if (variances) row[r] = variances[r - s0];
        }
    }
    if (X) {
        // When appending, s0 equals nn and no values move.
        std::memmove(X + s0 + c, X + s0, sizeof(double) * (nn - s0));
        for (int64_t k = 0; k < c; ++k) X[s0 + k] = values ? values[k] : 0.0;
    }
    *n = nn + c;
    return s0 + 1;
}

int64_t ptr_insert_values(int64_t* n, int64_t c, int64_t s, double* X, const double* values) {
    return ptr_insert_params(n, c, s, nullptr, X, nullptr, values);
}

// Removes c parameters starting at 1-based s and compacts P and X. A range that is empty or runs
// past n leaves everything unchanged, including *n.
void ptr_remove_params(int64_t* n, int64_t c, int64_t s, double* P, double* X) {
    const int64_t nn = *n;
    if (c < 1 || s < 1 || s + c - 1 > nn) return;
    const int64_t s0 = s - 1;
    if (P) {
        // Rows behind the removed block move up by c in forward order, since each destination lies
        // before its source; the removed rows are simply overwritten.
        for (int64_t i = s0 + c; i < nn; ++i) {
            double* src = P + row_start(i);
            double* dst = P + row_start(i - c);
            if (s0 > 0) std::memmove(dst, src, sizeof(double) * s0);
            // Columns past the removed ones shift left by c; i - s0 - c + 1 counts columns s0+c
            // through i.
            std::memmove(dst + s0, src + s0 + c, sizeof(double) * (i - s0 - c + 1));
        }
    }
    if (X) std::memmove(X + s0, X + s0 + c, sizeof(double) * (nn - s0 - c));
    *n = nn - c;
}

void ptr_remove_values(int64_t* n, int64_t c, int64_t s, double* X) { ptr_remove_params(n, c, s, nullptr, X); }

// Moves c parameters starting at 1-based b so that they start at 1-based s in the resulting order,
// keeping their covariances with each other and with the rest. Return codes: -3 invalid source
// range, -4 target outside 1..n, -5 target range past n, -2 ranges closer than c apart, -1 no
// scratch memory, 0 done or nothing to do.
int ptr_move_params(int64_t n, double* P, double* X, int64_t c, int64_t b, int64_t s) {
    if (b < 1 || b > n || b + (c > 0 ? c : 1) - 1 > n) return -3;
    if (s < 1 || s > n) return -4;
    if (s + c - 1 > n) return -5;
    const int64_t d = s > b ? s - b : b - s;
    if (d < c) return -2;
    if (b == s || c < 1) return 0;

    // The scratch area keeps the moved parameters' cross covariances with the others (in the
    // others' order), their packed block and their values, because the remove and insert below
    // discard them.
    const int64_t others = n - c;
    const size_t count = size_t(c * others + c * (c + 1) / 2 + c);
    double* scratch = static_cast<double*>(std::malloc(sizeof(double) * count));
    if (!scratch) return -1;
    double* cross = scratch;                 // c x others
    double* block = cross + c * others;      // packed c x c
    double* vals = block + c * (c + 1) / 2;  // c
    const int64_t b0 = b - 1;
    for (int64_t k = 0; k < c; ++k) {
        int64_t q = 0;
        for (int64_t l = 0; l < n; ++l) {
            if (l >= b0 && l < b0 + c) continue;
            cross[k * others + q++] = P ? P[kf_pidx(b0 + k, l)] : 0.0;
        }
        for (int64_t k2 = 0; k2 <= k; ++k2) block[row_start(k) + k2] = P ? P[kf_pidx(b0 + k, b0 + k2)] : 0.0;
        vals[k] = X ? X[b0 + k] : 0.0;
    }
    // Removing first and then inserting at s places the block at s - 1 in the final order. The
    // insert clears the block's rows, and the loop below refills them.
    int64_t nn = n;
    ptr_remove_params(&nn, c, b, P, X);
    ptr_insert_params(&nn, c, s, P, X, nullptr, nullptr);
    const int64_t s0 = s - 1;
    for (int64_t k = 0; k < c; ++k) {
        if (P) {
            for (int64_t q = 0; q < others; ++q) {
                // Maps the q-th other parameter to its new index: with n = 5, c = 2 and s0 = 1, q
                // = 0, 1, 2 go to 0, 3, 4.
                const int64_t l = q < s0 ? q : q + c;
                P[kf_pidx(s0 + k, l)] = cross[k * others + q];
            }
            for (int64_t k2 = 0; k2 <= k; ++k2) P[kf_pidx(s0 + k, s0 + k2)] = block[row_start(k) + k2];
        }
        if (X) X[s0 + k] = vals[k];
    }
    std::free(scratch);
    return 0;
}

// Copies c parameters from 1-based r onto 1-based t, so each target becomes its source plus
// independent noise. The target gets the same cross covariances, a covariance with the source
// equal to the source variance, its own variance raised by added_variances[k] when given, and the
// same value.
void ptr_copy_params(int64_t n, double* P, double* X, int64_t r, int64_t t, int64_t c, const double* added_variances) {
    for (int64_t k = 0; k < c; ++k) {
        const int64_t src = r - 1 + k;
        const int64_t dst = t - 1 + k;
        if (P) {
            const double var = P[kf_pidx(src, src)];
            for (int64_t l = 0; l < n; ++l) {
                if (l == dst) continue;
                P[kf_pidx(dst, l)] = P[kf_pidx(src, l)];
            }
            P[kf_pidx(src, dst)] = var;
            // For example, a source variance of 4 with an added variance of 1 gives a target
            // variance of 5 and a covariance of 4 with the source.
            P[kf_pidx(dst, dst)] = var + (added_variances ? added_variances[k] : 0.0);
        }
        if (X) X[dst] = X[src];
    }
}

void ptr_zero_params(int64_t n, double* P, double* X, int64_t b, int64_t c) {
    for (int64_t k = 0; k < c; ++k) {
        const int64_t p = b - 1 + k;
        if (P) {
            // This clears row p's stored part; the loop on the next line clears the rest of column
            // p, which is stored in the later rows.
            std::memset(P + row_start(p), 0, sizeof(double) * (p + 1));
            for (int64_t r = p + 1; r < n; ++r) P[row_start(r) + p] = 0.0;
        }
        if (X) X[p] = 0.0;
    }
}

// Scales 1-based parameter b by f: its covariances scale by f and its variance by f², so for f =
// 0.9 a variance of 1 becomes 0.81.
void ptr_scale_param(int64_t n, double* P, double* X, int64_t b, double f) {
    const int64_t p = b - 1;
    if (P) {
        double* row = P + row_start(p);
        for (int64_t j = 0; j < p; ++j) row[j] *= f;
        row[p] *= f * f;
        for (int64_t r = p + 1; r < n; ++r) P[row_start(r) + p] *= f;
    }
    if (X) X[p] *= f;
}

// Adds f times parameter c to parameter b, together with the covariance effects. Here b and c are
// 0-based, unlike the other operations.
void ptr_add_scaled_param(int64_t n, double* P, double* X, int64_t b, int64_t c, double f) {
    if (X) X[b] += f * X[c];
    if (!P) return;
    const double pbc = P[kf_pidx(b, c)];
    const double pcc = P[kf_pidx(c, c)];
    // The new variance is Pbb + 2 f Pbc + f² Pcc, computed from values read before the loop
    // changes (b,c). For example, Pbb = 1, Pbc = 0.5, Pcc = 2 and f = 1 give 4.
    const double pbb = P[kf_pidx(b, b)] + 2.0 * f * pbc + f * f * pcc;
    for (int64_t l = 0; l < n; ++l) {
        if (l == b) continue;
        P[kf_pidx(b, l)] += f * P[kf_pidx(c, l)];
    }
    P[kf_pidx(b, b)] = pbb;
}

// Computes y = P x for the full symmetric matrix from its packed lower triangle. y is cleared
// before x is read, so the two must not share storage.
void ptr_mat_vec(int64_t n, const double* P, const double* x, double* y) {
    for (int64_t i = 0; i < n; ++i) y[i] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* row = P + row_start(i);
        double acc = 0.0;
        const double xi = x[i];
        for (int64_t j = 0; j < i; ++j) {
            acc += row[j] * x[j];
            // Each stored off-diagonal element is used twice: for y[i] through acc, and for y[j]
            // as its transposed copy.
            y[j] += row[j] * xi;
        }
        y[i] += acc + row[i] * xi;
    }
}

// Inverts the packed symmetric matrix in place, first by pivoted elimination from the last row
// upward, then by bordering the inverse back up. w needs n - 1 entries and piv needs n entries,
// with piv[0] unused. A zero pivot gets 1e99 as its reciprocal and the work continues; the result
// is then -1, otherwise 0.
int ptrinv_core(int64_t n, double* P, double* w, int64_t* piv) {
    if (n <= 0) return 0;
    int rc = 0;
    auto recip = [&rc](double v) {
        if (v == 0.0) {
            rc = -1;
            return 1e99;
        }
        return 1.0 / v;
    };
    if (n == 1) {
        P[0] = recip(P[0]);
        return rc;
    }
    // Eliminate from the last parameter down, pivoting on the largest
    // diagonal element of the remaining leading block.
    for (int64_t i = n - 1; i >= 1; --i) {
        int64_t p = 0;
        double best = P[0];
        for (int64_t k = 1; k <= i; ++k) {
            const double dk = P[row_start(k) + k];
            if (dk > best) {
                best = dk;
                p = k;
            }
        }
        piv[i] = p;
        if (p != i) swap_in_block(P, p, i);
        double* ci = P + row_start(i);
        // The diagonal now holds 1/c, while the rest of row i keeps the pivot's unscaled column b.
        const double d = recip(ci[i]);
        ci[i] = d;
        for (int64_t j = 0; j < i; ++j) {
            double* rj = P + row_start(j);
            const double f = d * ci[j];
            // Schur complement on the leading block: P(j,k) -= P(i,j) P(i,k) / P(i,i).
            for (int64_t k = 0; k <= j; ++k) rj[k] -= f * ci[k];
        }
    }
    P[0] = recip(P[0]);
    // Border the inverse back up, one parameter at a time.
    for (int64_t j = 1; j < n; ++j) {
        double* cj = P + row_start(j);
        const double d = cj[j];
        // With S⁻¹ of the leading j block in place, the bordered inverse has corner d + (b d)ᵀ S⁻¹
        // (b d) and off-diagonal -S⁻¹ b d. This line scales b by d first.
        for (int64_t k = 0; k < j; ++k) cj[k] *= d;
        ptr_mat_vec(j, P, cj, w);
        double cw = 0.0;
        for (int64_t k = 0; k < j; ++k) cw += cj[k] * w[k];
        cj[j] = d + cw;
        for (int64_t k = 0; k < j; ++k) cj[k] = -w[k];
        // Undoes the swap of elimination step j, in reverse order, so the inverse ends up in the
        // original parameter order.
        if (piv[j] != j) swap_in_block(P, piv[j], j);
    }
    return rc;
}

// Uses stack scratch up to n = 64 and heap scratch above that. On allocation failure it prints a
// message and returns -100 with P unchanged.
int ptrinv_base(int64_t n, double* P) {
    if (n <= 0) return 0;
    if (n <= 64) {
        double w[64];
        int64_t piv[64];
        return ptrinv_core(n, P, w, piv);
    }
    double* w = static_cast<double*>(std::malloc(sizeof(double) * size_t(n)));
    int64_t* piv = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * size_t(n)));
    if (!w || !piv) {
        std::free(w);
        std::free(piv);
        std::printf("ERROR: out of memory in ptrinv_base()");
        std::fflush(stdout);
        return -100;
    }
    g_inv_heap_allocs.fetch_add(1, std::memory_order_relaxed);
    const int rc = ptrinv_core(n, P, w, piv);
    std::free(w);
    std::free(piv);
    return rc;
}

// Dispatches through the kf_kernels table, so the inversion used is whichever routine its inv
// entry holds.
int ptrinv(int64_t n, double* P) { return kf_kernels.inv(n, P); }

uint64_t ptrinv_heap_allocations() { return g_inv_heap_allocs.load(std::memory_order_relaxed); }
