// Packed covariance kernels against dense references.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "dense_ref.h"
#include "ssr_filter_core/kx_packed.h"

namespace {

// Fixture parameterised by the parameter count n. Each test gets a matrix D from randomSpd, a
// state vector X and D's packed triangle P. The seeds depend on n, so each size gets its own data.
// Tests work on copies, so D, X and P stay the references.
class PackedKernels : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override {
        n = GetParam();
        D = randomSpd(n, 1234u + uint32_t(n));
        X = randomVec(n, 99u + uint32_t(n));
        P = D.packed();
    }
    int64_t n = 0;
    Dense D;
    std::vector<double> X;
    std::vector<double> P;
};

// Dense matrix with rows/columns of `keep` old parameters placed at `where`.
Dense permuted(const Dense& d, int64_t m, const std::vector<int64_t>& where) {
    // Dense(m) starts at zero, which the accumulating products further down also rely on. Rows and
    // columns not hit by `where` therefore stay zero.
    Dense r(m);
    for (int64_t i = 0; i < d.n; ++i)
        for (int64_t j = 0; j < d.n; ++j) r(where[sz(i)], where[sz(j)]) = d(i, j);
    return r;
}

TEST_P(PackedKernels, InsertAndRemoveMatchDense) {
    // Insert positions are 1-based: 1 is the front and (n + 1) / 2 the middle. n + 1 and 0 lie
    // outside 1..n, and both must append at the end.
    for (int64_t s : {int64_t(1), (n + 1) / 2, n + 1, int64_t(0)}) {
        const int64_t c = 3;
        std::vector<double> p = P;
        // The kernels get raw pointers, so the caller supplies room for n + c parameters:
        // (n+c)(n+c+1)/2 packed entries and n + c states.
        p.resize(sz((n + c) * (n + c + 1) / 2));
        std::vector<double> x = X;
        x.resize(sz(n + c));
        const double var[3] = {5, 6, 7};
        const double val[3] = {-1, -2, -3};
        int64_t nn = n;
        // nn is in/out, holding the count before and after. The return is the 1-based position of
        // the first new parameter.
        const int64_t pos = ptr_insert_params(&nn, c, s, p.data(), x.data(), var, val);
        // Expected 0-based start of the new block. Any s outside 1..n maps to n, the end. Example:
        // n = 64, s = 0 gives s0 = 64, so pos must be 65.
        const int64_t s0 = (s < 1 || s > n) ? n : s - 1;
        ASSERT_EQ(pos, s0 + 1);
        ASSERT_EQ(nn, n + c);
        std::vector<int64_t> where(sz(n));
        // Old parameters before s0 keep their index; the rest shift up by c.
        for (int64_t i = 0; i < n; ++i) where[sz(i)] = i < s0 ? i : i + c;
        Dense ref = permuted(D, n + c, where);
        // New parameters carry their given variance on the diagonal and zero covariance with every
        // other parameter.
        for (int64_t k = 0; k < c; ++k) ref(s0 + k, s0 + k) = var[k];
        // Exact equality is required because insertion only moves values and does no arithmetic.
        EXPECT_EQ(maxDiff(Dense::fromPacked(nn, p.data()), ref), 0.0) << "s=" << s;
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(x[sz(where[sz(i)])], X[sz(i)]);
        for (int64_t k = 0; k < c; ++k) EXPECT_EQ(x[sz(s0 + k)], val[k]);

        // The values-only twins move X the same way.
        std::vector<double> xv = X;
        xv.resize(sz(n + c));
        int64_t nv = n;
        // The values-only variant must return the same position and leave the state vector
        // identical to the full insert.
        ASSERT_EQ(ptr_insert_values(&nv, c, s, xv.data(), val), s0 + 1);
        EXPECT_EQ(nv, n + c);
        EXPECT_EQ(xv, x);
        // Removal takes the 1-based start of the block (here the one just inserted) and lowers the
        // count in place.
        ptr_remove_values(&nv, c, s0 + 1, xv.data());
        EXPECT_EQ(nv, n);
        xv.resize(sz(n));
        EXPECT_EQ(xv, X);

        // Removing the inserted block must restore P and X bit for bit, so insert followed by
        // remove is an exact round trip. fromPacked reads only the first n(n+1)/2 entries of the
        // larger buffer.
        ptr_remove_params(&nn, c, s0 + 1, p.data(), x.data());
        ASSERT_EQ(nn, n);
        EXPECT_EQ(maxDiff(Dense::fromPacked(n, p.data()), D), 0.0);
        x.resize(sz(n));
        EXPECT_EQ(x, X);
    }
    // Removing a block from the middle equals deleting its rows and columns.
    if (n >= 4) {
        // Removes 1-based parameters 2 and 3 (0-based 1 and 2) from buffers sized for n, and
        // compares against D with those rows and columns deleted.
        std::vector<double> p = P;
        std::vector<double> x = X;
        int64_t nn = n;
        ptr_remove_params(&nn, 2, 2, p.data(), x.data());
        std::vector<int64_t> keep;
        for (int64_t i = 0; i < n; ++i)
            if (i != 1 && i != 2) keep.push_back(i);
        Dense ref(n - 2);
        for (size_t i = 0; i < keep.size(); ++i)
            for (size_t j = 0; j < keep.size(); ++j) ref(int64_t(i), int64_t(j)) = D(keep[i], keep[j]);
        EXPECT_EQ(maxDiff(Dense::fromPacked(nn, p.data()), ref), 0.0);
    }
}

TEST_P(PackedKernels, MoveMatchesPermutation) {
    if (n < 2) {
        // One parameter has no place to go: the only block overlaps itself
        // and is refused without a change; an empty block is a no-op.
        std::vector<double> p = P;
        std::vector<double> x = X;
        EXPECT_EQ(ptr_move_params(n, p.data(), x.data(), 1, 1, 1), -2);
        EXPECT_EQ(ptr_move_params(n, p.data(), x.data(), 0, 1, 1), 0);
        // Both the refused call and the empty one must leave P and X untouched.
        EXPECT_EQ(p, P);
        EXPECT_EQ(x, X);
        return;
    }
    // Block size is about a fifth of n, at least 1: n = 2 gives 1, n = 64 gives 12, n = 300 gives
    // 60.
    const int64_t c = std::max<int64_t>(1, n / 5);
    // s is the 1-based start of the block after the move. The first pair sends the leading block
    // to the end, the second the trailing block to the front. Example: n = 64, c = 12, (1, 53)
    // moves old 0..11 to 52..63.
    for (auto [b, s] : {std::pair<int64_t, int64_t>{1, n - c + 1}, {n - c + 1, 1}}) {
        // Overlapping source and destination are skipped; ptr_move_params refuses them with -2.
        // For the instantiated sizes no pair is skipped: n = 2 has |s - b| = 1 = c.
        if (std::llabs(s - b) < c) continue;
        std::vector<double> p = P;
        std::vector<double> x = X;
        ASSERT_EQ(ptr_move_params(n, p.data(), x.data(), c, b, s), 0);
        // order of old parameters after the move
        std::vector<int64_t> order;
        for (int64_t i = 0; i < n; ++i)
            if (i < b - 1 || i >= b - 1 + c) order.push_back(i);
        // c placeholders go in at the destination and are then filled with the block's old
        // indices. order[i] is the old index now at new position i.
        order.insert(order.begin() + (s - 1), c, -1);
        for (int64_t k = 0; k < c; ++k) order[sz(s - 1 + k)] = b - 1 + k;
        std::vector<int64_t> where(sz(n));
        // Inverting order gives where (old to new), the form permuted expects.
        for (int64_t i = 0; i < n; ++i) where[sz(order[sz(i)])] = i;
        EXPECT_EQ(maxDiff(Dense::fromPacked(n, p.data()), permuted(D, n, where)), 0.0);
        // State entries must follow the same permutation as the covariance.
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(x[sz(where[sz(i)])], X[sz(i)]);
    }
}

TEST_P(PackedKernels, CopyZeroScaleAddScaled) {
    if (n >= 4) {
        std::vector<double> p = P;
        std::vector<double> x = X;
        const double add[2] = {0.5, 0.25};
        // Copies 1-based parameters 1 and 2 onto n-1 and n, adding add[k] to each copy's variance.
        // The copies' old contents are replaced entirely.
        ptr_copy_params(n, p.data(), x.data(), 1, n - 1, 2, add);
        // Reference: y = S x with copies of params 0,1 into n-2, n-1 plus noise.
        Dense ref = D;
        for (int k = 0; k < 2; ++k) {
            const int64_t src = k, dst = n - 2 + k;
            for (int64_t l = 0; l < n; ++l) {
                if (l == dst) continue;
                // For columns inside the destination block, the matching source column is read.
                // The copies' covariance with each other thus mirrors that of their sources.
                const int64_t lsrc = (l >= n - 2) ? l - (n - 2) : l;
                ref(dst, l) = ref(l, dst) = D(src, lsrc);
            }
            ref(dst, dst) = D(src, src) + add[k];
        }
        // Mutual covariance of the two copies equals that of parameters 0 and 1.
        ref(n - 2, n - 1) = ref(n - 1, n - 2) = D(0, 1);
        EXPECT_LT(maxDiff(Dense::fromPacked(n, p.data()), ref), 1e-14);
        EXPECT_EQ(x[sz(n - 2)], X[0]);
        EXPECT_EQ(x[sz(n - 1)], X[1]);
    }
    {
        std::vector<double> p = P;
        std::vector<double> x = X;
        // For n <= 2 only the first parameter is zeroed; otherwise 1-based parameters 2 and 3.
        const int64_t b = n > 2 ? 2 : 1;
        const int64_t c = n > 2 ? 2 : 1;
        // Zeroing clears whole rows and columns, diagonal included, plus the state entries.
        ptr_zero_params(n, p.data(), x.data(), b, c);
        Dense ref = D;
        for (int64_t k = b - 1; k < b - 1 + c; ++k) {
            for (int64_t l = 0; l < n; ++l) ref(k, l) = ref(l, k) = 0.0;
            EXPECT_EQ(x[sz(k)], 0.0);
        }
        EXPECT_EQ(maxDiff(Dense::fromPacked(n, p.data()), ref), 0.0);
    }
    // f = 0 shows that scaling may wipe a parameter, and a negative f flips covariance signs. The
    // diagonal is hit by both loops below, so it scales by f squared: 6.25 for -2.5.
    for (double f : {0.0, -2.5}) {
        std::vector<double> p = P;
        std::vector<double> x = X;
        // Middle parameter, 1-based: n = 1 gives 1, n = 64 gives 32.
        const int64_t b = (n + 1) / 2;
        ptr_scale_param(n, p.data(), x.data(), b, f);
        Dense ref = D;
        for (int64_t l = 0; l < n; ++l) {
            ref(b - 1, l) *= f;
            ref(l, b - 1) *= f;
        }
        EXPECT_LT(maxDiff(Dense::fromPacked(n, p.data()), ref), 1e-13);
        EXPECT_EQ(x[sz(b - 1)], X[sz(b - 1)] * f);
    }
    if (n >= 2) {
        std::vector<double> p = P;
        std::vector<double> x = X;
        const int64_t b = 0, c = n - 1;
        const double f = 0.75;
        // Arguments are 1-based. The call adds f times the last parameter to the first, so x[0] +=
        // f * x[n-1]. The covariance reference is T D T^T, with T the identity plus f at (b, c).
        kf_kernels.add_scaled_param(n, p.data(), x.data(), b + 1, c + 1, f);
        Dense T(n);
        for (int64_t i = 0; i < n; ++i) T(i, i) = 1.0;
        T(b, c) = f;
        Dense tp(n), ref(n);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j)
                for (int64_t k = 0; k < n; ++k) tp(i, j) += T(i, k) * D(k, j);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j)
                for (int64_t k = 0; k < n; ++k) ref(i, j) += tp(i, k) * T(j, k);
        EXPECT_LT(maxDiff(Dense::fromPacked(n, p.data()), ref), 1e-12);
        EXPECT_DOUBLE_EQ(x[sz(b)], X[sz(b)] + f * X[sz(c)]);
    }
    {
        std::vector<double> y(sz(n));
        // ptr_mat_vec multiplies the packed symmetric matrix by a vector; it is compared with the
        // dense product row by row.
        ptr_mat_vec(n, P.data(), X.data(), y.data());
        for (int64_t i = 0; i < n; ++i) {
            double acc = 0.0;
            for (int64_t j = 0; j < n; ++j) acc += D(i, j) * X[sz(j)];
            EXPECT_NEAR(y[sz(i)], acc, 1e-12);
        }
    }
}

TEST_P(PackedKernels, InverseMatchesDense) {
    std::vector<double> p = P;
    // ptrinv inverts the packed matrix in place and returns 0 on success. The result is checked by
    // D times inverse being close to identity.
    ASSERT_EQ(ptrinv(n, p.data()), 0);
    const Dense inv = Dense::fromPacked(n, p.data());
    double worst = 0.0;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int64_t k = 0; k < n; ++k) acc += D(i, k) * inv(k, j);
            worst = std::fmax(worst, std::fabs(acc - (i == j ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-10);
}

// A row of two segments given in the three first-index forms.
struct Row {
    // firsts are 1-based starting parameters of each segment and lengths their sizes. coef holds
    // the coefficients, cp points into coef for kernels taking pointer arrays, and h is the same
    // row spread densely.
    std::vector<int64_t> firsts, lengths;
    std::vector<std::vector<double>> coef;
    std::vector<const double*> cp;
    std::vector<double> h;  // dense
};

Row makeRow(int64_t n) {
    Row r;
    r.h.assign(sz(n), 0.0);
    // The first segment starts at parameter 1 with up to 3 entries. A second, covering parameters
    // n-1 and n, is added only when n > 5, so the two never overlap; n = 6 gives 1..3 and 5..6.
    const int64_t len1 = std::min<int64_t>(n, 3);
    r.firsts.push_back(1);
    r.lengths.push_back(len1);
    if (n > 5) {
        r.firsts.push_back(n - 1);
        r.lengths.push_back(2);
    }
    for (size_t s = 0; s < r.firsts.size(); ++s) {
        std::vector<double> c;
        for (int64_t k = 0; k < r.lengths[s]; ++k) {
            // Coefficients are 0.5, 1.5, 2.5 in segment 0 and -0.5, 0.5 in segment 1. h
            // accumulates with +=, matching a sum over segments.
            c.push_back(0.5 + double(k) - double(s));
            r.h[sz(r.firsts[s] - 1 + k)] += c.back();
        }
        r.coef.push_back(c);
    }
    // Pointers are taken only after coef stops growing, so they refer to the vectors' final
    // places.
    for (auto& c : r.coef) r.cp.push_back(c.data());
    return r;
}

TEST_P(PackedKernels, DotQhUpdateThroughTable) {
    Row row = makeRow(n);
    const int64_t nseg = int64_t(row.firsts.size());
    // Dense reference
    std::vector<double> vref(sz(n), 0.0);
    double hx = 0.0, hqh = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        hx += row.h[sz(i)] * X[sz(i)];
        for (int64_t j = 0; j < n; ++j) vref[sz(i)] += D(i, j) * row.h[sz(j)];
    }
    for (int64_t i = 0; i < n; ++i) hqh += row.h[sz(i)] * vref[sz(i)];

    // mapped form with a base: firsts inside a record array
    struct Rec {
        // The int32 pad puts `first` at a nonzero offset inside Rec. The map and stride forms must
        // therefore honour byte offsets and the sizeof(Rec) stride.
        int32_t pad;
        int64_t first;
    };
    std::vector<Rec> recs(sz(nseg));
    std::vector<int64_t> offsets(sz(nseg)), strided(sz(nseg)), addr(sz(nseg));
    for (int64_t s = 0; s < nseg; ++s) {
        recs[sz(s)].first = row.firsts[sz(s)];
        // Byte offset of segment s's first index inside recs, for the map form with a base
        // pointer.
        offsets[sz(s)] = int64_t(sz(s) * sizeof(Rec) + offsetof(Rec, first));
        // The stride forms take segment numbers, multiplied by the byte stride from
        // &recs[0].first.
        strided[sz(s)] = s;
        // With a null base, the map form reads first indices at absolute addresses.
        addr[sz(s)] = int64_t(reinterpret_cast<intptr_t>(&row.firsts[sz(s)]));
    }
    double out = 0.0;
    // Each dot form must produce h x.
    kf_kernels.dot(n, X.data(), &out, nseg, row.firsts.data(), row.lengths.data(), row.cp.data());
    EXPECT_NEAR(out, hx, 1e-12);
    kf_kernels.dot_map(n, X.data(), &out, nseg, offsets.data(), recs.data(), row.lengths.data(), row.cp.data());
    EXPECT_NEAR(out, hx, 1e-12);
    kf_kernels.dot_map(n, X.data(), &out, nseg, addr.data(), nullptr, row.lengths.data(), row.cp.data());
    EXPECT_NEAR(out, hx, 1e-12);
    kf_kernels.dot_stride(n, X.data(), &out, nseg, &recs[0].first, sizeof(Rec), strided.data(), row.lengths.data(),
                          row.cp.data());
    EXPECT_NEAR(out, hx, 1e-12);

    // v starts at 7, so matching vref proves that qh overwrites v with P h^T. q receives h P h^T.
    std::vector<double> v(sz(n), 7.0);
    double q = 0.0;
    kf_kernels.qh(n, P.data(), v.data(), &q, nseg, row.firsts.data(), row.lengths.data(), row.cp.data());
    EXPECT_LT(maxDiff(v, vref), 1e-12);
    EXPECT_NEAR(q, hqh, 1e-10);
    std::fill(v.begin(), v.end(), 7.0);
    kf_kernels.qh_map(n, P.data(), v.data(), &q, nseg, offsets.data(), recs.data(), row.lengths.data(), row.cp.data());
    EXPECT_LT(maxDiff(v, vref), 1e-12);
    EXPECT_NEAR(q, hqh, 1e-10);
    std::fill(v.begin(), v.end(), 7.0);
    kf_kernels.qh_stride(n, P.data(), v.data(), &q, nseg, &recs[0].first, sizeof(Rec), strided.data(),
                         row.lengths.data(), row.cp.data());
    EXPECT_LT(maxDiff(v, vref), 1e-12);
    kf_kernels.hqh(n, P.data(), &q, nseg, row.firsts.data(), row.lengths.data(), row.cp.data());
    EXPECT_NEAR(q, hqh, 1e-10);
    kf_kernels.hqh_map(n, P.data(), &q, nseg, addr.data(), nullptr, row.lengths.data(), row.cp.data());
    EXPECT_NEAR(q, hqh, 1e-10);
    // clear_range over two halves equals the whole P h'
    std::vector<double> v2(sz(n), 3.0);
    // clear_range over rows [0, n/2) and [n/2, n) must together overwrite all of v2 (initially
    // 3.0) with P h^T. For n = 1 the first range is empty.
    kf_kernels.clear_range(n, P.data(), v2.data(), nseg, addr.data(), nullptr, row.lengths.data(), row.cp.data(), 0,
                           n / 2);
    kf_kernels.clear_range(n, P.data(), v2.data(), nseg, addr.data(), nullptr, row.lengths.data(), row.cp.data(), n / 2,
                           n);
    EXPECT_LT(maxDiff(v2, vref), 1e-12);

    // Scalar update against the dense Kalman formula.
    const double var = 0.3, obs = 1.5;
    const double dx = obs - hx;
    Dense pref(n);
    std::vector<double> xref(sz(n));
    for (int64_t i = 0; i < n; ++i) {
        // Dense Kalman step with gain K = P h^T / (h P h^T + var): x += K dx and P -= K h P.
        xref[sz(i)] = X[sz(i)] + vref[sz(i)] * dx / (hqh + var);
        for (int64_t j = 0; j < n; ++j) pref(i, j) = D(i, j) - vref[sz(i)] * vref[sz(j)] / (hqh + var);
    }
    std::vector<double> p = P, x = X;
    uint64_t count = 4;
    double vtpv = 1.0, last = 0.0;
    // update takes the precomputed P h^T and h P h^T. It must raise count by one, store dx^2 /
    // (hqh + var) in last, and add that to vtpv.
    kf_kernels.update(n, p.data(), vref.data(), &count, x.data(), &vtpv, hqh, var, dx, &last);
    EXPECT_LT(maxDiff(Dense::fromPacked(n, p.data()), pref), 1e-12);
    EXPECT_LT(maxDiff(x, xref), 1e-10);
    EXPECT_EQ(count, 5u);
    EXPECT_NEAR(last, dx * dx / (hqh + var), 1e-12);
    EXPECT_NEAR(vtpv, 1.0 + last, 1e-12);

    // Element-wise update over the whole triangle plus the state part.
    std::vector<double> pe = P, xe = X;
    double vt2 = 0.0, out2 = 0.0;
    // g is the number of packed entries; n = 64 gives 2080.
    const int64_t g = n * (n + 1) / 2;
    // The ranges include both ends. 0..g/3 and g/3+1..g-1 then cover every packed entry exactly
    // once, as the full-matrix comparison requires.
    kf_k_update_elements(vref.data(), pe.data(), 1.0 / (hqh + var), 0, g / 3);
    kf_k_update_elements(vref.data(), pe.data(), 1.0 / (hqh + var), g / 3 + 1, g - 1);
    // update_state handles the state part. out2 must get the same normalised squared innovation
    // that update put in last.
    kf_kernels.update_state(n, vref.data(), xe.data(), &vt2, &out2, hqh, var, dx);
    EXPECT_LT(maxDiff(Dense::fromPacked(n, pe.data()), pref), 1e-12);
    EXPECT_LT(maxDiff(xe, xref), 1e-10);
    EXPECT_NEAR(out2, last, 1e-12);
}

TEST_P(PackedKernels, BlockProductsAndRowKernels) {
    const int64_t m = 3;
    // A and B are n by m, stored column by column; column k starts at k * n.
    std::vector<double> A = randomVec(n * m, 5), B = randomVec(n * m, 6);  // column by column
    Dense ref = D;
    // Only the lower triangle of P - A B^T is formed and then mirrored, since A B^T itself need
    // not be symmetric.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            double acc = 0.0;
            for (int64_t k = 0; k < m; ++k) acc += A[sz(k * n + i)] * B[sz(k * n + j)];
            ref(i, j) -= acc;
            ref(j, i) = ref(i, j);
        }
    std::vector<double> p1 = P, p2 = P, sa(sz(n * m)), sb(sz(n * m));
    kf_kernels.mat_prod(n, p1.data(), m, A.data(), B.data(), nullptr, nullptr);
    // Null scratch pointers and supplied scratch buffers must give the same downdate.
    kf_kernels.mat_prod(n, p2.data(), m, A.data(), B.data(), sa.data(), sb.data());
    EXPECT_LT(maxDiff(Dense::fromPacked(n, p1.data()), ref), 1e-12);
    EXPECT_LT(maxDiff(Dense::fromPacked(n, p2.data()), ref), 1e-12);

    // rows_a: P times columns; rows_b/rows_c: downdate with state correction
    std::vector<const double*> cols = {A.data(), A.data() + n, A.data() + 2 * n};
    std::vector<std::vector<double>> outv(3, std::vector<double>(sz(n)));
    std::vector<double*> outs = {outv[0].data(), outv[1].data(), outv[2].data()};
    // rows_a writes P times each of the m columns into outs over rows [0, n).
    kf_kernels.rows_a(n, P.data(), m, cols.data(), outs.data(), 0, n);
    for (int64_t k = 0; k < m; ++k)
        for (int64_t i = 0; i < n; ++i) {
            double acc = 0.0;
            for (int64_t j = 0; j < n; ++j) acc += D(i, j) * cols[sz(k)][j];
            EXPECT_NEAR(outv[sz(k)][sz(i)], acc, 1e-11);
        }
    const double d[3] = {0.1, -0.2, 0.3};
    std::vector<const double*> u = {A.data(), A.data() + n, A.data() + 2 * n};
    std::vector<const double*> w = {B.data(), B.data() + n, B.data() + 2 * n};
    std::vector<double> pb = P, pc = P, xb = X, xc = X;
    kf_kernels.rows_b(n, pb.data(), xb.data(), m, u.data(), w.data(), d);
    // rows_c split over two row ranges must equal rows_b bit for bit, in both P and x. rows_b must
    // match the same downdate and add u_k d_k to x.
    kf_kernels.rows_c(n, pc.data(), xc.data(), m, u.data(), w.data(), d, 0, n / 2);
    kf_kernels.rows_c(n, pc.data(), xc.data(), m, u.data(), w.data(), d, n / 2, n);
    EXPECT_LT(maxDiff(Dense::fromPacked(n, pb.data()), ref), 1e-12);
    EXPECT_EQ(pb, pc);
    for (int64_t i = 0; i < n; ++i) {
        double acc = X[sz(i)];
        for (int64_t k = 0; k < m; ++k) acc += u[sz(k)][i] * d[k];
        EXPECT_NEAR(xb[sz(i)], acc, 1e-12);
    }
    EXPECT_EQ(xb, xc);
}

// Sizes 1 and 2 hit the small-case branches. 64 and 65 lie either side of the inverse's
// stack-scratch limit.
INSTANTIATE_TEST_SUITE_P(Sizes, PackedKernels, ::testing::Values(1, 2, 64, 65, 300));

TEST(PackedEdges, MoveChecksInOrder) {
    // 15 entries is the packed size for 5 parameters.
    std::vector<double> p(15, 1.0), x(5, 2.0);
    const std::vector<double> p0 = p;
    struct Case {
        int64_t c, b, s;
        int rc;
    };
    // Each case isolates one rule. b outside 1..5 gives -3 and s outside 1..5 gives -4. A block
    // ending past parameter 5 gives -5, overlap or s == b gives -2, and c = 0 gives 0. P must stay
    // unchanged every time.
    for (const Case& k : {Case{1, 0, 2, -3}, Case{1, 6, 2, -3}, Case{1, 2, 0, -4}, Case{1, 2, 6, -4}, Case{2, 1, 5, -5},
                          Case{2, 2, 3, -2}, Case{1, 3, 3, -2}, Case{0, 3, 3, 0}}) {
        EXPECT_EQ(ptr_move_params(5, p.data(), x.data(), k.c, k.b, k.s), k.rc) << k.c << " " << k.b << " " << k.s;
        EXPECT_EQ(p, p0);
    }
}

TEST(PackedEdges, InverseSingularAndPivot) {
    double z = 0.0;
    // A singular 1 by 1 matrix returns -1 and leaves 1e99 in the entry.
    EXPECT_EQ(ptrinv(1, &z), -1);
    EXPECT_EQ(z, 1e99);
    // Negative diagonal: symmetric indefinite but invertible.
    Dense d(3);
    // The first pivot is negative, yet inversion must succeed. ptrinv therefore does not require a
    // positive definite input.
    const double vals[3][3] = {{-4, 1, 0.5}, {1, 2, 0.3}, {0.5, 0.3, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d(i, j) = vals[i][j];
    std::vector<double> p = d.packed();
    EXPECT_EQ(ptrinv(3, p.data()), 0);
    const Dense inv = Dense::fromPacked(3, p.data());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double acc = 0.0;
            for (int k = 0; k < 3; ++k) acc += d(i, k) * inv(k, j);
            EXPECT_NEAR(acc, i == j ? 1.0 : 0.0, 1e-12);
        }
    // n = 0 with a null pointer is accepted with 0.
    EXPECT_EQ(ptrinv(0, nullptr), 0);
}

TEST(PackedEdges, InverseScratchOnStackUpTo64) {
    for (int64_t n : {64, 65}) {
        std::vector<double> p = randomSpd(n, 7).packed();
        // ptrinv_heap_allocations counts heap scratch allocations: none for n = 64, exactly one
        // for n = 65.
        const uint64_t before = ptrinv_heap_allocations();
        ASSERT_EQ(ptrinv_base(n, p.data()), 0);
        EXPECT_EQ(ptrinv_heap_allocations() - before, n > 64 ? 1u : 0u) << n;
    }
}

TEST(PackedEdges, FixingRules) {
    // Variance 0 and a different value: cannot fix.
    {
        double P[1] = {0.0}, X[1] = {1.0}, vtpv = 0.0;
        const double val = 2.0;
        testing::internal::CaptureStdout();
        // The arguments are count, values, n, X, P, 1-based first parameter and vtpv. A zero
        // variance whose value differs by dx = 1 cannot be fixed: -1 and a printed error naming dx
        // and qll.
        EXPECT_EQ(kf_kernels.fix(1, &val, 1, X, P, 1, &vtpv), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "ERROR: cannot fix already fix parameter to different value: dx=1 qll=0"),
                  std::string::npos);
    }
    // Variance 0 and the same value: already fixed, success.
    {
        double P[1] = {0.0}, X[1] = {2.0}, vtpv = 0.0;
        const double val = 2.0;
        EXPECT_EQ(kf_kernels.fix(1, &val, 1, X, P, 1, &vtpv), 0);
        EXPECT_EQ(X[0], 2.0);
    }
    // Exactly at the limit: variance 1e-6, dx = 1000.
    {
        double P[1] = {1e-6}, X[1] = {0.0};
        const double val = 1000.0;
        testing::internal::CaptureStdout();
        // The limit case itself must fail, so the limit is exclusive. vtpv may be null, and the
        // output is captured only to keep it off the console.
        EXPECT_EQ(kf_kernels.fix(1, &val, 1, X, P, 1, nullptr), -1);
        testing::internal::GetCapturedStdout();
    }
}

TEST(PackedEdges, FixVariantsAgreeWithDenseConditioning) {
    const int64_t n = 6;
    Dense d = randomSpd(n, 11);
    std::vector<double> X = randomVec(n, 12);
    const double values[2] = {1.0, -1.0};
    // Hard fix: parameters 3 and 4 take the values, variance 0.
    {
        std::vector<double> p = d.packed(), x = X;
        double vtpv = 0.0;
        // A hard fix of 1-based parameters 3 and 4 sets x[2] and x[3] to the values and zeros
        // their variances. vtpv must grow.
        ASSERT_EQ(kf_kernels.fix(2, values, n, x.data(), p.data(), 3, &vtpv), 0);
        EXPECT_NEAR(x[2], 1.0, 1e-12);
        EXPECT_NEAR(x[3], -1.0, 1e-12);
        // kf_pidx gives the packed index of 0-based (i, j).
        EXPECT_NEAR(p[sz(kf_pidx(2, 2))], 0.0, 1e-12);
        EXPECT_NEAR(p[sz(kf_pidx(3, 3))], 0.0, 1e-12);
        EXPECT_GT(vtpv, 0.0);
    }
    // Relative (all variances first) and weighted with the same variances agree.
    {
        std::vector<double> p1 = d.packed(), x1 = X, p2 = d.packed(), x2 = X;
        // fix_rel with factor 0.5 must equal fix_weighted with 0.5 times each variance, both read
        // from the unchanged D.
        const double vars[2] = {0.5 * d(2, 2), 0.5 * d(3, 3)};
        ASSERT_EQ(kf_kernels.fix_rel(2, values, n, x1.data(), p1.data(), 3, 0.5, nullptr), 0);
        ASSERT_EQ(kf_kernels.fix_weighted(2, values, vars, n, x2.data(), p2.data(), 3, nullptr), 0);
        EXPECT_LT(maxDiff(p1, p2), 1e-14);
        EXPECT_LT(maxDiff(x1, x2), 1e-14);
    }
    // Sequential: the second variance is taken after the first update.
    {
        std::vector<double> p1 = d.packed(), x1 = X;
        ASSERT_EQ(kf_kernels.fix_rel_seq(2, values, n, x1.data(), p1.data(), 3, 0.5, nullptr), 0);
        std::vector<double> p2 = d.packed(), x2 = X;
        const double v1 = 0.5 * d(2, 2);
        ASSERT_EQ(kf_kernels.fix_weighted(1, values, &v1, n, x2.data(), p2.data(), 3, nullptr), 0);
        // fix_rel_seq reads each variance from P after the previous fix. The second is 0.5 times
        // p(3, 3) once parameter 3 is fixed.
        const double v2 = 0.5 * p2[sz(kf_pidx(3, 3))];
        ASSERT_EQ(kf_kernels.fix_weighted(1, values + 1, &v2, n, x2.data(), p2.data(), 4, nullptr), 0);
        EXPECT_LT(maxDiff(p1, p2), 1e-14);
        EXPECT_LT(maxDiff(x1, x2), 1e-14);
    }
}

}  // namespace
