// Small Kalman filter, fixing and the parallel update against the serial one.
#include <gtest/gtest.h>

#include <string>

#include "dense_ref.h"
#include "ssr_filter_core/kx_kf.h"
#include "system/tlw_sys_testing.h"

namespace {

// Checks the 1-based index returned by kf_add_params, growth of the capacity, where values and
// variances land, reset, and that free nulls the handle and accepts a null handle again.
TEST(KalmanFilter, ParameterIndicesAndGrowth) {
    kf_filter* f = nullptr;
    ASSERT_EQ(kf_new(&f, 2, 1), 0);
    const double var[4] = {1, 2, 3, 4};
    const double val[4] = {10, 20, 30, 40};
    // One parameter with value 10 and variance 1 goes first, at index 1.
    EXPECT_EQ(kf_add_params(f, 1, 1, val, var), 1);
    EXPECT_EQ(f->capacity, 2);
    // Appending with s = 0 puts three parameters after the existing one, so the first gets index
    // 2; their variances 2, 3 and 4 come from var + 1.
    EXPECT_EQ(kf_add_params(f, 3, 0, nullptr, var + 1), 2);
    EXPECT_EQ(f->capacity, 4);  // grows to exactly n + c
    EXPECT_EQ(f->n, 4);
    // Each parameter lowers NFREE by 1, and no updates have happened yet.
    EXPECT_EQ(f->NFREE, -4.0);
    EXPECT_EQ(f->X[0], 10.0);
    // No values were given, so the appended entries start at zero.
    EXPECT_EQ(f->X[1], 0.0);
    EXPECT_EQ(f->P[kf_pidx(3, 3)], 4.0);
    EXPECT_EQ(f->P[kf_pidx(3, 0)], 0.0);
    ASSERT_EQ(kf_reset(f), 0);
    EXPECT_EQ(f->n, 0);
    EXPECT_EQ(kf_add_params(f, 1, 0, nullptr, var), 1);
    kf_free(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(kf_free(&f), 0);
}

// The two-state ionosphere filter of the STEC post-filter: observation of the
// first state, scaled and noisy rate; compared with the dense Kalman update.
TEST(KalmanFilter, PredictAndUpdateMatchDense) {
    kf_filter* f = nullptr;
    kf_obs* o = nullptr;
    ASSERT_EQ(kf_new(&f, 2, 1), 0);
    ASSERT_EQ(kf_obs_new(&o, 1, nullptr), 0);
    const double var[2] = {10000.0, 1.0};
    ASSERT_EQ(kf_add_params(f, 2, 0, nullptr, var), 1);
    Dense P(2);
    P(0, 0) = 10000.0;
    P(1, 1) = 1.0;
    double X[2] = {0, 0};
    const int64_t first = 1;
    const double coef[2] = {1.0, 30.0};
    const double obs[4] = {5.0, 5.5, 6.2, 6.0};
    for (double z : obs) {
        // Propagation step: 1-based parameter 2 decays by 0.9, so its variance scales by 0.81 and
        // its covariance by 0.9, and then 0.01 is added to the variance. The dense copy below does
        // the same by hand.
        ptr_scale_param(f->n, f->P, f->X, 2, 0.9);
        f->P[kf_pidx(1, 1)] += 0.01;
        P(0, 1) *= 0.9;
        P(1, 0) *= 0.9;
        P(1, 1) = P(1, 1) * 0.81 + 0.01;
        X[1] *= 0.9;
        ASSERT_EQ(kf_obs_clear(o), 0);
        // The segment of two coefficients gets the address of first as its offset argument.
        ASSERT_EQ(kf_obs_add_segment(o, 2, coef, int64_t(reinterpret_cast<intptr_t>(&first))), 0);
        ASSERT_EQ(kf_obs_set(o, z, 0.04), 0);
        ASSERT_EQ(kf_obs_predict(f, o), 0);
        ASSERT_EQ(kf_obs_update(f), 0);
        // Dense update: v = P h, q = hᵀ P h + R, and the gain is v / q. In the first round P00 =
        // 10000 and P11 = 0.82, so v = (10000, 24.6) and q = 10738.04.
        const double v0 = P(0, 0) * coef[0] + P(0, 1) * coef[1];
        const double v1 = P(1, 0) * coef[0] + P(1, 1) * coef[1];
        const double q = coef[0] * v0 + coef[1] * v1 + 0.04;
        const double dx = z - (X[0] * coef[0] + X[1] * coef[1]);
        X[0] += v0 * dx / q;
        X[1] += v1 * dx / q;
        // The covariance update P - v vᵀ / q goes through temporaries, so every entry uses the old
        // P.
        const double p00 = P(0, 0) - v0 * v0 / q, p01 = P(0, 1) - v0 * v1 / q, p11 = P(1, 1) - v1 * v1 / q;
        P(0, 0) = p00;
        P(0, 1) = P(1, 0) = p01;
        P(1, 1) = p11;
    }
    EXPECT_NEAR(f->X[0], X[0], 1e-9);
    EXPECT_NEAR(f->X[1], X[1], 1e-9);
    EXPECT_LT(maxDiff(Dense::fromPacked(2, f->P), P), 1e-9);
    // Every observation is counted, and each one raises NFREE by 1.
    EXPECT_EQ(f->updates, 4u);
    EXPECT_EQ(f->NFREE, 2.0);  // -2 parameters + 4 updates

    // An observation with variance 0 lowers the degrees of freedom.
    ASSERT_EQ(kf_obs_set(o, 6.0, 0.0), 0);
    ASSERT_EQ(kf_obs_predict(f, o), 0);
    ASSERT_EQ(kf_obs_update(f), 0);
    EXPECT_EQ(f->NFREE, 1.0);
    kf_obs_free(&o);
    kf_free(&f);
}

TEST(KalmanFilter, ObsRowGrowsOnDemand) {
    kf_obs* o = nullptr;
    ASSERT_EQ(kf_obs_new(&o, 1, nullptr), 0);
    const double c = 1.0;
    // Five segments on an observation created with one slot force the segment row to grow.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kf_obs_add_segment(o, 1, &c, i * 8), 0);
    EXPECT_EQ(o->count, 5);
    EXPECT_GE(o->capacity, 5);
    // A null observation is rejected with -1.
    EXPECT_EQ(kf_obs_add_segment(nullptr, 1, &c, 0), -1);
    kf_obs_free(&o);
}

// Fixture with a pool of 4 workers, a 400-parameter problem built from fixed seeds, and an
// observation made of two coefficient segments of 10 each.
class ParallelUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kf_parallel_new(&ctx, 4), 0);
        D = randomSpd(n, 77);
        X = randomVec(n, 78);
        P = D.packed();
        h.assign(sz(n), 0.0);
        // Two segments: params 5..14 and 390..399
        for (int k = 0; k < 10; ++k) {
            c1[k] = 0.1 * (k + 1);
            c2[k] = -0.05 * (k + 1);
        }
        coefs[0] = c1;
        coefs[1] = c2;
        // The offsets carry the addresses of the first-index entries, as in the single-filter
        // test.
        offsets[0] = int64_t(reinterpret_cast<intptr_t>(&firsts[0]));
        offsets[1] = int64_t(reinterpret_cast<intptr_t>(&firsts[1]));
    }
    void TearDown() override { kf_parallel_free(&ctx); }

    kf_parallel* ctx = nullptr;
    const int64_t n = 400;
    Dense D;
    std::vector<double> X, P, h;
    double c1[10], c2[10];
    const double* coefs[2];
    const int64_t firsts[2] = {5, 391};
    const int64_t lengths[2] = {10, 10};
    int64_t offsets[2];
};

TEST_F(ParallelUpdate, QhAndUpdateAgreeWithSerial) {
    // vp starts at 9.0, so any element the parallel path fails to write shows up as a difference.
    std::vector<double> vs(sz(n)), vp(sz(n), 9.0);
    double qs = 0, qp = 0;
    kf_kernels.qh_map(n, P.data(), vs.data(), &qs, 2, offsets, nullptr, lengths, coefs);
    ASSERT_EQ(kf_qh_parallel(ctx, n, P.data(), vp.data(), &qp, 2, offsets, nullptr, lengths, coefs), 0);
    EXPECT_LT(maxDiff(vs, vp), 1e-12);
    EXPECT_NEAR(qs, qp, 1e-10);

    std::vector<double> ps = P, xs = X, pp = P, xp = X;
    uint64_t cs = 0, cp = 0;
    double vts = 0, vtp = 0, os = 0, op = 0;
    // The serial and parallel updates take their arguments in different orders; vts and os receive
    // the same two results as vtp and op.
    kf_kernels.update(n, ps.data(), vs.data(), &cs, xs.data(), &vts, qs, 0.5, 1.25, &os);
    ASSERT_EQ(kf_update_parallel(ctx, n, pp.data(), vs.data(), &cp, xp.data(), qs, 0.5, 1.25, &vtp, &op), 0);
    // Full updates must match bit for bit, not just within a tolerance.
    EXPECT_EQ(ps, pp);
    EXPECT_EQ(xs, xp);
    EXPECT_EQ(cp, 1u);
    EXPECT_NEAR(vtp, vts, 1e-14);
    EXPECT_NEAR(op, os, 1e-14);
    EXPECT_EQ(ctx->parallel_updates, 1u);

    // Chunked: small chunks so that several rounds run.
    ctx->chunk = 7000;
    std::vector<double> pc = P, xc = X;
    uint64_t cc = 0;
    double vtc = 0, oc = 0;
    ASSERT_EQ(kf_update_parallel(ctx, n, pc.data(), vs.data(), &cc, xc.data(), qs, 0.5, 1.25, &vtc, &oc), 0);
    EXPECT_LT(maxDiff(pc, ps), 1e-15);
    EXPECT_LT(maxDiff(xc, xs), 1e-12);
    EXPECT_EQ(cc, 1u);
    EXPECT_NEAR(oc, os, 1e-14);
}

// With equalizing on, three rounds must give the serial result, print the equalizer debug line for
// 400 rows, and leave the per-thread corrections summing to zero.
TEST_F(ParallelUpdate, EqualizerKeepsResultsAndLearns) {
    ctx->equalize = 1;
    std::vector<double> v(sz(n));
    double q = 0;
    kf_kernels.qh_map(n, P.data(), v.data(), &q, 2, offsets, nullptr, lengths, coefs);
    std::vector<double> ps = P, xs = X, pp = P, xp = X;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        // Both paths accept null count and result pointers.
        kf_kernels.update(n, ps.data(), v.data(), nullptr, xs.data(), nullptr, q, 1.0, 0.5, nullptr);
        ASSERT_EQ(kf_update_parallel(ctx, n, pp.data(), v.data(), nullptr, xp.data(), q, 1.0, 0.5, nullptr, nullptr),
                  0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ps, pp);
    EXPECT_EQ(xs, xp);
    EXPECT_EQ(ctx->eq.threads, 4);
    EXPECT_NE(out.find("DBG: equalizer[400(400)]"), std::string::npos);
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += ctx->eq.corrections[i];
    EXPECT_NEAR(sum, 0.0, 1e-12);
}

// Compares the three fixing kernels with their parallel versions (plain, weighted by variances,
// and relative with factor 0.25), each fixing 3 values at index 200.
TEST_F(ParallelUpdate, FixingAgreesWithSerial) {
    const double values[3] = {0.5, -0.5, 2.0};
    const double vars[3] = {0.01, 0.02, 0.03};
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> ps = P, xs = X, pp = P, xp = X;
        double vs = 0, vp = 0;
        int rs, rp;
        if (kind == 0) {
            rs = kf_kernels.fix(3, values, n, xs.data(), ps.data(), 200, &vs);
            rp = kf_fix_parallel(ctx, 3, values, n, xp.data(), pp.data(), 200, &vp);
        } else if (kind == 1) {
            rs = kf_kernels.fix_weighted(3, values, vars, n, xs.data(), ps.data(), 200, &vs);
            rp = kf_fix_weighted_parallel(ctx, 3, values, vars, n, xp.data(), pp.data(), 200, &vp);
        } else {
            rs = kf_kernels.fix_rel_seq(3, values, n, xs.data(), ps.data(), 200, 0.25, &vs);
            rp = kf_fix_rel_parallel(ctx, 3, values, n, xp.data(), pp.data(), 200, 0.25, &vp);
        }
        EXPECT_EQ(rs, 0);
        EXPECT_EQ(rp, 0);
        EXPECT_LT(maxDiff(ps, pp), 1e-12) << kind;
        EXPECT_LT(maxDiff(xs, xp), 1e-10) << kind;
        EXPECT_NEAR(vs, vp, 1e-10);
    }
}

TEST_F(ParallelUpdate, FailedReadyWaitReportsAndChangesNothing) {
    // The event is kept so it can be put back before TearDown frees the context.
    TLWHandle* ready = ctx->ready;
    ctx->ready = nullptr;  // a wait on a missing event fails
    std::vector<double> v(sz(n), 0.1), p = P, x = X;
    uint64_t count = 0;
    double vtpv = 0;
    EXPECT_EQ(kf_update_parallel(ctx, n, p.data(), v.data(), &count, x.data(), 1.0, 1.0, 1.0, &vtpv, nullptr),
              TLW_SYS_INVALID_HANDLE);
    // A failed wait must leave count, result, matrix and values untouched.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vtpv, 0.0);
    EXPECT_EQ(p, P);
    EXPECT_EQ(x, X);
    ctx->ready = ready;
}

// A lock of the context that cannot be taken fails the operation before
// anything changes, and the context serves the next operation as before.
TEST_F(ParallelUpdate, LockNotTakenReportsAndChangesNothing) {
    // Reference results come from the serial kernels, run once before the loop.
    std::vector<double> v(sz(n));
    double q = 0;
    kf_kernels.qh_map(n, P.data(), v.data(), &q, 2, offsets, nullptr, lengths, coefs);
    std::vector<double> ps = P, xs = X;
    kf_kernels.update(n, ps.data(), v.data(), nullptr, xs.data(), nullptr, q, 0.5, 1.25, nullptr);
    const double values[1] = {0.5};
    for (const std::string op : {"update", "chunked", "qh", "fix"}) {
        SCOPED_TRACE(op);
        // Only the chunked case uses small chunks; the others use 0.
        ctx->chunk = op == "chunked" ? 7000 : 0;
        auto run = [&](std::vector<double>& p, std::vector<double>& x, std::vector<double>& w, uint64_t& count,
                       double& hqh) {
            if (op == "qh")
                return kf_qh_parallel(ctx, n, p.data(), w.data(), &hqh, 2, offsets, nullptr, lengths, coefs);
            if (op == "fix") return kf_fix_parallel(ctx, 1, values, n, x.data(), p.data(), 200, nullptr);
            return kf_update_parallel(ctx, n, p.data(), w.data(), &count, x.data(), q, 0.5, 1.25, nullptr, nullptr);
        };
        std::vector<double> p = P, x = X, w = v;
        uint64_t count = 0;
        // -1 shows whether qh wrote its result.
        double hqh = -1.0;
        // Makes a lock of the context mutex fail; the call after the run clears the setting.
        TLWTestFailLocks(ctx->mutex, 1);
        EXPECT_EQ(run(p, x, w, count, hqh), TLW_SYS_ERROR);
        TLWTestFailLocks(nullptr, 0);
        EXPECT_EQ(p, P);
        EXPECT_EQ(x, X);
        EXPECT_EQ(w, v);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(hqh, -1.0);

        // The same context must then succeed; fix is only checked for success here.
        ASSERT_EQ(run(p, x, w, count, hqh), 0);
        if (op == "qh") {
            EXPECT_NEAR(hqh, q, 1e-10);
        } else if (op != "fix") {
            EXPECT_LT(maxDiff(p, ps), 1e-15);
            EXPECT_LT(maxDiff(x, xs), 1e-12);
            EXPECT_EQ(count, 1u);
        }
    }
}

// A worker that cannot take the mutex leaves its rows alone, still releases
// the caller (also when its finishing lock fails too) and reports the code.
TEST_F(ParallelUpdate, WorkerWithoutLockSkipsItsRowsAndReports) {
    std::vector<double> v(sz(n), 0.25);
    for (int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        std::vector<double> p = P, x = X;
        // The task as an operation publishes it, for worker 0 alone.
        ctx->task = KF_TASK_UPDATE;
        ctx->ranges[0] = {0, n};
        ctx->n = n;
        ctx->P = p.data();
        ctx->v = v.data();
        ctx->X = x.data();
        ctx->inv_qll = 0.5;
        ctx->dx = 1.0;
        ctx->running = 1;
        ctx->completed = 0;
        ctx->failed = 0;
        TLWTestFailLocks(ctx->mutex, failures);
        ASSERT_EQ(TLWSetEvent(ctx->start[0]), 0);
        // The worker must still signal done despite its failed locks, or this wait times out.
        ASSERT_EQ(TLWWaitEventReset(ctx->done, 30000), 0);
        TLWTestFailLocks(nullptr, 0);
        // The worker records TLW_SYS_ERROR and clears running.
        EXPECT_EQ(ctx->failed, TLW_SYS_ERROR);
        EXPECT_EQ(ctx->running, 0);
        EXPECT_EQ(p, P);
        EXPECT_EQ(x, X);
    }
    // The pool serves the next operation.
    std::vector<double> ps = P, xs = X, pp = P, xp = X;
    kf_kernels.update(n, ps.data(), v.data(), nullptr, xs.data(), nullptr, 1.0, 1.0, 0.5, nullptr);
    ASSERT_EQ(kf_update_parallel(ctx, n, pp.data(), v.data(), nullptr, xp.data(), 1.0, 1.0, 0.5, nullptr, nullptr), 0);
    EXPECT_EQ(pp, ps);
    EXPECT_EQ(xp, xs);
}

TEST_F(ParallelUpdate, FreeWithoutLockKeepsTheContext) {
    TLWTestFailLocks(ctx->mutex, 1);
    // A failed lock makes free return TLW_SYS_ERROR and leaves the handle set, so the context can
    // still be used and freed later.
    EXPECT_EQ(kf_parallel_free(&ctx), TLW_SYS_ERROR);
    TLWTestFailLocks(nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    // The workers still run.
    std::vector<double> v(sz(n), 0.25), ps = P, xs = X, pp = P, xp = X;
    kf_kernels.update(n, ps.data(), v.data(), nullptr, xs.data(), nullptr, 1.0, 1.0, 0.5, nullptr);
    ASSERT_EQ(kf_update_parallel(ctx, n, pp.data(), v.data(), nullptr, xp.data(), 1.0, 1.0, 0.5, nullptr, nullptr), 0);
    EXPECT_EQ(pp, ps);
    // The second free succeeds and nulls the handle.
    EXPECT_EQ(kf_parallel_free(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
}

// Checks the equal-area split of packed rows among threads, and the equalizer's start, learning
// and restart.
TEST(ParallelSplit, EqualAreasAndEqualizerRestart) {
    int64_t split[5];
    // Row i holds i + 1 entries, so equal shares of the triangle need boundaries near 1000·√(k/4).
    parallel_update_equalize(4, 1000, split, nullptr);
    EXPECT_EQ(split[0], 0);
    EXPECT_EQ(split[4], 1000);
    // The last boundary lies near 1000·√0.75 ≈ 866, leaving 134 rows.
    EXPECT_EQ(split[4] - split[3], 134);
    // The first quarter ends near 1000·√0.25 = 500.
    EXPECT_NEAR(double(split[1] - split[0]), 500.0, 2.0);
    for (int i = 0; i < 4; ++i) EXPECT_GE(split[i + 1] - split[i], 1);
    // Tiny n still gives every thread a row.
    parallel_update_equalize(4, 4, split, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_GE(split[i + 1] - split[i], 1);

    double corr[4] = {0, 0, 0, 0};
    kf_equalizer eq{0, 0.0, corr};
    // With this order, the learning call raises corr[3] and lowers corr[0], as checked below.
    const int order[4] = {3, 2, 1, 0};
    // The first call only records the thread count.
    parallel_update_equalizer(4, 1000, order, &eq);  // starts
    EXPECT_EQ(eq.threads, 4);
    testing::internal::CaptureStdout();
    parallel_update_equalizer(4, 1000, order, &eq);  // learns
    testing::internal::GetCapturedStdout();
    EXPECT_GT(corr[3], 0.0);
    EXPECT_LT(corr[0], 0.0);
    // With corrections the split still covers all rows, each at least one.
    parallel_update_equalize(4, 1000, split, &eq);
    EXPECT_EQ(split[4], 1000);
    for (int i = 0; i < 4; ++i) EXPECT_GE(split[i + 1] - split[i], 1);
    // The restart sets smoothed_n to the new 2100 and clears every correction.
    parallel_update_equalizer(4, 2100, order, &eq);  // n changed by more than half
    EXPECT_EQ(eq.smoothed_n, 2100.0);
    for (double c : corr) EXPECT_EQ(c, 0.0);
}

// Below the size threshold the parallel update runs serially, so its results match the serial
// kernel exactly and the pool counts no parallel update.
TEST(ParallelSplit, SmallProblemsRunSerially) {
    kf_parallel* ctx = nullptr;
    ASSERT_EQ(kf_parallel_new(&ctx, 3), 0);
    const int64_t n = 40;  // below the threshold of 350
    Dense d = randomSpd(n, 3);
    std::vector<double> p = d.packed(), x = randomVec(n, 4), v = randomVec(n, 5);
    std::vector<double> p2 = p, x2 = x;
    ASSERT_EQ(kf_update_parallel(ctx, n, p.data(), v.data(), nullptr, x.data(), 100.0, 1.0, 0.5, nullptr, nullptr), 0);
    kf_kernels.update(n, p2.data(), v.data(), nullptr, x2.data(), nullptr, 100.0, 1.0, 0.5, nullptr);
    EXPECT_EQ(p, p2);
    EXPECT_EQ(ctx->parallel_updates, 0u);
    kf_parallel_free(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
