// Parallel scalar update and P h' over a small pool of worker threads, with a
// row split that balances the triangular work and an equaliser that learns
// from the finishing order.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssr_filter_core/kx_kf.h"
#include "system/tlw_sys_guard.h"

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// Packed elements per chunk in kf_update_chunked when the context sets no chunk size.
constexpr int64_t kDefaultChunk = 256000;

// Smallest n that kf_update_parallel hands to the pool; it is atomic so it can be changed from any
// thread.
std::atomic<int64_t> g_parallel_threshold{350};

// Allocated on the heap for each worker at start; the worker copies it and frees it.
struct WorkerArg {
    kf_parallel* ctx;
    int index;
};

// Keeps the first lock failure of the running operation for the caller's
// result; a thread that cannot take the mutex skips what it guards.
void note_failure(kf_parallel* ctx, int rc) {
    int none = 0;
    // compare_exchange from 0 keeps only the first code; later failures in the same operation
    // leave it unchanged.
    std::atomic_ref<int>(ctx->failed).compare_exchange_strong(none, rc);
}

int failure(kf_parallel* ctx) { return std::atomic_ref<int>(ctx->failed).load(); }

// Records that thread w finished; the last worker releases the caller. A
// thread that cannot take the mutex loses its place in the finishing order
// but still counts itself out, so the caller is never left waiting.
void finish(kf_parallel* ctx, int w, bool worker) {
    TLWMutexGuard lock(ctx->mutex);
    // order has one slot per thread, caller included, and the equalizer learns from it.
    if (lock.owns_lock())
        ctx->order[ctx->completed++] = w;
    else
        note_failure(ctx, lock.result());
    // Only workers count down running, so the caller's own finish records its place but never sets
    // done.
    const bool last = worker && std::atomic_ref<int>(ctx->running).fetch_sub(1) == 1;
    lock.unlock();
    if (last) TLWSetEvent(ctx->done);
}

void run_range(kf_parallel* ctx, int task, const kf_parallel_range& r) {
    switch (task) {
        case KF_TASK_UPDATE:
            kf_kernels.update_range(ctx->n, ctx->P, ctx->v, ctx->X, ctx->inv_qll, ctx->dx, r.first, r.end);
            break;
        case KF_TASK_QH:
            kf_kernels.clear_range(ctx->n, ctx->P, ctx->v, ctx->nseg, ctx->offsets, ctx->base, ctx->lengths, ctx->coefs,
                                   r.first, r.end);
            break;
        // Here the range is an inclusive span of packed elements, not rows.
        case KF_TASK_ELEMENTS: kf_k_update_elements(ctx->v, ctx->P, ctx->inv_qll, r.first, r.end); break;
        default: break;
    }
}

int worker_main(void* p) {
    WorkerArg* a = static_cast<WorkerArg*>(p);
    kf_parallel* ctx = a->ctx;
    const int w = a->index;
    // The argument is freed as soon as its two fields are copied.
    std::free(a);
    for (;;) {
        // A failed wait is simply retried.
        if (TLWWaitEventReset(ctx->start[w], kWaitForever) != 0) continue;
        TLWMutexGuard lock(ctx->mutex);
        if (!lock.owns_lock()) {
            // The task cannot be read: its rows stay undone and the caller
            // is told.
            if (std::atomic_ref<int>(ctx->quit).load()) break;
            note_failure(ctx, lock.result());
            finish(ctx, w, true);
            continue;
        }
        // quit, task and range are read together under the lock, and the work then runs without it
        // so the threads do not serialize.
        const int quit = ctx->quit;
        const int task = ctx->task;
        const kf_parallel_range r = ctx->ranges[w];
        lock.unlock();
        // quit is only seen after a start event, so kf_parallel_free must set it before
        // signalling.
        if (quit) break;
        run_range(ctx, task, r);
        finish(ctx, w, true);
    }
    return 0;
}

// Start of one operation: one at a time, the ready event is the token.
int begin_op(kf_parallel* ctx) {
    // Waits for ready, which end_op sets, so a second operation blocks until the first one ends.
    const int rc = TLWWaitEventReset(ctx->ready, kWaitForever);
    if (rc != 0) return rc;
    // idle stays reset and busy stays set for the whole operation.
    TLWResetEvent(ctx->idle);
    ctx->busy = 1;
    // Clears any failure left by the previous operation.
    std::atomic_ref<int>(ctx->failed).store(0);
    return 0;
}

// Publishes the task to the workers (fields already stored) and starts them;
// 0, or the code of a failed lock (no worker started).
int publish(kf_parallel* ctx, int task) {
    TLWMutexGuard lock(ctx->mutex);
    if (!lock.owns_lock()) return lock.result();
    ctx->task = task;
    // running is set to the number of workers before any start event, so no early finisher sees a
    // stale count.
    std::atomic_ref<int>(ctx->running).store(ctx->threads - 1);
    // completed restarts at 0 so order fills from slot 0.
    ctx->completed = 0;
    lock.unlock();
    for (int w = 0; w < ctx->threads - 1; ++w) TLWSetEvent(ctx->start[w]);
    return 0;
}

// End of an operation; passes its result on.
int end_op(kf_parallel* ctx, int rc = 0) {
    ctx->busy = 0;
    TLWSetEvent(ctx->idle);
    // Setting ready hands the token to the next begin_op.
    TLWSetEvent(ctx->ready);
    return rc;
}

// Serves both for a partly built context from kf_parallel_new and as the last step of
// kf_parallel_free; start holds threads-1 events.
void free_context(kf_parallel* ctx) {
    if (!ctx) return;
    if (ctx->start)
        for (int w = 0; w < ctx->threads - 1; ++w) TLWCloseEvent(&ctx->start[w]);
    TLWCloseEvent(&ctx->ready);
    TLWCloseEvent(&ctx->idle);
    TLWCloseEvent(&ctx->done);
    TLWCloseMutex(&ctx->mutex);
    std::free(ctx->start);
    std::free(ctx->workers);
    std::free(ctx->ranges);
    std::free(ctx->split);
    std::free(ctx->order);
    std::free(ctx->eq.corrections);
    std::free(ctx);
}

bool serial_only(const kf_parallel* ctx, int64_t n) {
    // Runs serially with no context, with fewer than 2 threads, or when n is below 32 or the
    // adjustable threshold, whichever is larger.
    return !ctx || n < 32 || ctx->threads < 2 || n < g_parallel_threshold.load();
}

}  // namespace

void kf_set_parallel_threshold(int64_t n) { g_parallel_threshold.store(n); }
int64_t kf_get_parallel_threshold() { return g_parallel_threshold.load(); }

// threads counts the calling thread: only threads-1 workers are started, and the caller works the
// last range itself.
int kf_parallel_new(kf_parallel** out, int threads) {
    kf_parallel_free(out);
    if (threads < 1) threads = 1;
    kf_parallel* ctx = static_cast<kf_parallel*>(std::calloc(1, sizeof(kf_parallel)));
    if (!ctx) return -1;
    ctx->threads = threads;
    const int workers = threads - 1;
    // ranges and order get one slot per thread; split gets one more for the end boundary n.
    ctx->ranges = static_cast<kf_parallel_range*>(std::calloc(size_t(threads), sizeof(kf_parallel_range)));
    ctx->split = static_cast<int64_t*>(std::calloc(size_t(threads) + 1, sizeof(int64_t)));
    ctx->order = static_cast<int*>(std::calloc(size_t(threads), sizeof(int)));
    ctx->eq.corrections = static_cast<double*>(std::calloc(size_t(threads), sizeof(double)));
    ctx->start = static_cast<TLWHandle**>(std::calloc(size_t(threads), sizeof(TLWHandle*)));
    ctx->workers = static_cast<TLWThreadHandle*>(std::calloc(size_t(threads), sizeof(TLWThreadHandle)));
    if (!ctx->ranges || !ctx->split || !ctx->order || !ctx->eq.corrections || !ctx->start || !ctx->workers) {
        free_context(ctx);
        return -1;
    }
    int rc = TLWCreateMutex(nullptr, &ctx->mutex);
    if (rc == 0) rc = TLWCreateEvent(nullptr, &ctx->ready);
    if (rc == 0) rc = TLWCreateEvent(nullptr, &ctx->idle);
    if (rc == 0) rc = TLWCreateEvent(nullptr, &ctx->done);
    for (int w = 0; rc == 0 && w < workers; ++w) rc = TLWCreateEvent(nullptr, &ctx->start[w]);
    if (rc != 0) {
        free_context(ctx);
        return rc;
    }
    for (int w = 0; w < workers; ++w) {
        WorkerArg* a = static_cast<WorkerArg*>(std::malloc(sizeof(WorkerArg)));
        if (a) {
            a->ctx = ctx;
            a->index = w;
            ctx->workers[w] = TLWLibBeginThread(TLW_THREAD_JOINABLE, worker_main, 256 * 1024, a);
        }
        if (!a || ctx->workers[w] == 0) {
            std::free(a);
            // Lowering threads makes kf_parallel_free signal and join only the w workers already
            // started.
            ctx->threads = w + 1;  // the pool runs with the workers it has
            kf_parallel_free(&ctx);
            return TLW_SYS_ERROR;
        }
    }
    // ready and idle are set last, so the first begin_op can only proceed on a complete pool.
    TLWSetEvent(ctx->ready);
    TLWSetEvent(ctx->idle);
    *out = ctx;
    return 0;
}

int kf_parallel_free(kf_parallel** pctx) {
    if (!pctx || !*pctx) return 0;
    kf_parallel* ctx = *pctx;
    const int workers = ctx->threads - 1;
    if (ctx->mutex) {
        // Without the lock the workers cannot be told to stop: the context
        // stays for another attempt.
        TLWMutexGuard lock(ctx->mutex);
        if (!lock.owns_lock()) return lock.result();
        // quit is set under the mutex, so a worker reading its task sees quit together with it.
        std::atomic_ref<int>(ctx->quit).store(1);
    }
    // Every worker is woken so it reads quit and leaves its loop before it is joined.
    for (int w = 0; w < workers; ++w)
        if (ctx->workers[w]) TLWSetEvent(ctx->start[w]);
    for (int w = 0; w < workers; ++w)
        if (ctx->workers[w]) TLWJoinThreadTimeout(ctx->workers[w], -1, nullptr);
    free_context(ctx);
    *pctx = nullptr;
    return 0;
}

// Splits rows 0..n-1 so that each of T threads gets about the same number of packed elements, with
// row i costing i+1. Boundaries are placed from the bottom up: split[e] leaves rows
// split[e]..split[e+1]-1 for thread e. Learned corrections may then reshape the first T-1 widths.
void parallel_update_equalize(int T, int64_t n, int64_t* split, const kf_equalizer* eq) {
    split[T] = n;
    for (int e = T - 1; e >= 1; --e) {
        const int64_t d = split[e + 1];
        const double h = (2.0 * double(d) + 1.0) / 2.0;
        // m solves m² - (2d+1)m + d(d+1)/(e+1) = 0, the number of rows just below d whose elements
        // make up 1/(e+1) of rows 0..d-1. For T = 2 and n = 100: h = 100.5, l = 10100.25 - 5050, m
        // = floor(29.43 + 0.5) = 29, so split[1] = 71, giving 2556 and 2494 elements.
        const double l = h * h - std::floor(double(d) * double(d + 1) / double(e + 1));
        const int64_t m = l < 0.0 ? 1 : int64_t(std::floor(h - std::sqrt(l) + 0.5));
        // Every thread gets at least one row.
        split[e] = d - (m > 1 ? m : 1);
    }
    split[0] = 0;
    // Corrections apply only if they were learned for the same T and n lies within half of itself
    // of the smoothed n.
    if (!eq || T < 2 || eq->threads != T || 2.0 * std::fabs(double(n) - eq->smoothed_n) > double(n)) return;
    // budget = n - T keeps at least one row for every later thread; once it runs out, each later
    // thread gets a single row.
    int64_t budget = n - T;
    for (int i = 0; i <= T - 2; ++i) {
        const int64_t w = split[i + 1] - split[i];
        // The width is scaled by 1 + correction: 71 rows with +0.1 become 78.
        int64_t t = int64_t(std::floor(double(w) * (1.0 + eq->corrections[i]) + 0.5));
        if (t < 1) t = 1;
        int64_t rows;
        if (t > budget) {
            rows = budget + 1;
            budget = 0;
        } else {
            rows = t;
            budget = budget - t + 1;
        }
        split[i + 1] = split[i] + rows;
    }
    // The last thread takes whatever rows remain.
    split[T] = n;
}

// Learns from the finishing order: thread order[i], the i-th to finish, gains 0.001*(T-1-i)/T, so
// early finishers get more rows next time and the last one gains nothing.
void parallel_update_equalizer(int T, int64_t n, const int* order, kf_equalizer* eq) {
    if (eq->threads == T && 2.0 * std::fabs(double(n) - eq->smoothed_n) <= double(n)) {
        // Slow average of n, giving each update a weight of 0.01.
        eq->smoothed_n = 0.01 * double(n) + 0.99 * eq->smoothed_n;
        for (int i = 0; i < T; ++i) eq->corrections[order[i]] += 0.001 * double(T - 1 - i) / T;
        double mean = 0.0;
        for (int i = 0; i < T; ++i) {
            double& c = eq->corrections[i];
            // Each correction is clamped to ±0.8, and the mean is then removed so the corrections
            // sum to zero.
            c = c < -0.8 ? -0.8 : (c > 0.8 ? 0.8 : c);
            mean += c;
        }
        mean /= T;
        // Prints n, the smoothed n and the corrections on every learning step.
        std::printf("DBG: equalizer[%i(%i)]", int(n), int(eq->smoothed_n));
        for (int i = 0; i < T; ++i) {
            eq->corrections[i] -= mean;
            std::printf(" %+.3f", eq->corrections[i]);
        }
        std::printf("\n");
        return;
    }
    // If the thread count changed or n moved too far, learning starts over with zero corrections.
    eq->threads = T;
    eq->smoothed_n = double(n);
    for (int i = 0; i < T; ++i) eq->corrections[i] = 0.0;
}

int kf_update_parallel(kf_parallel* ctx, int64_t n, double* P, const double* v, uint64_t* count, double* X, double hqh,
                       double variance, double dx, double* vtpv, double* out) {
    if (serial_only(ctx, n)) {
        kf_kernels.update(n, P, v, count, X, vtpv, hqh, variance, dx, out);
        return 0;
    }
    // A nonzero chunk size below the packed size of P sends the update down the chunked path.
    if (ctx->chunk != 0 && ctx->chunk < n * (n + 1) / 2)
        return kf_update_chunked(ctx, n, P, v, count, X, hqh, variance, dx, vtpv, out);
    const int rc = begin_op(ctx);
    if (rc != 0) return rc;
    const int T = ctx->threads;
    parallel_update_equalize(T, n, ctx->split, ctx->equalize ? &ctx->eq : nullptr);
    {
        TLWMutexGuard lock(ctx->mutex);
        if (!lock.owns_lock()) return end_op(ctx, lock.result());
        // Workers take ranges 0..T-2; the caller's range split[T-1]..n is never published.
        for (int w = 0; w < T - 1; ++w) ctx->ranges[w] = {ctx->split[w], ctx->split[w + 1]};
        ctx->n = n;
        ctx->P = P;
        ctx->v = const_cast<double*>(v);
        ctx->X = X;
        ctx->hqh = hqh;
        ctx->variance = variance;
        ctx->inv_qll = 1.0 / (hqh + variance);
        ctx->dx = dx;
        ctx->count = count;
        ctx->vtpv = vtpv;
        ctx->out = out;
        // out is zeroed here and receives w only after all rows are done.
        if (out) *out = 0.0;
        ++ctx->parallel_updates;
    }
    if (const int prc = publish(ctx, KF_TASK_UPDATE); prc != 0) return end_op(ctx, prc);

    // The caller works its own share while the workers run.
    kf_kernels.update_range(n, P, v, X, ctx->inv_qll, dx, ctx->split[T - 1], n);
    finish(ctx, T - 1, false);
    TLWWaitEventReset(ctx->done, kWaitForever);
    // After a failed lock, vtpv, out and count are left unchanged and the code is returned.
    if (const int frc = failure(ctx); frc != 0) return end_op(ctx, frc);

    const double w = dx * dx / (hqh + variance);
    if (vtpv) *vtpv += w;
    if (out) *out += w;
    if (count) ++*count;
    end_op(ctx);
    // With equalizing off, eq.threads = 0 forces a fresh start when it is turned on again.
    if (ctx->equalize)
        parallel_update_equalizer(T, n, ctx->order, &ctx->eq);
    else
        ctx->eq.threads = 0;
    return 0;
}

// Splits the packed elements, not rows, into chunks of about c elements. Each chunk is a separate
// operation in which every thread takes h elements.
int kf_update_chunked(kf_parallel* ctx, int64_t n, double* P, const double* v, uint64_t* count, double* X, double hqh,
                      double variance, double dx, double* vtpv, double* out) {
    if (serial_only(ctx, n)) {
        kf_kernels.update(n, P, v, count, X, vtpv, hqh, variance, dx, out);
        return 0;
    }
    const int T = ctx->threads;
    const int64_t g = n * (n + 1) / 2;
    const int64_t c = ctx->chunk != 0 ? ctx->chunk : kDefaultChunk;
    const int64_t chunks = (g + c - 1) / c;
    // For n = 1000, T = 4 and the default chunk: g = 500500, 2 chunks and h = 62562.
    const int64_t h = g / (T * chunks);
    const double inv_qll = 1.0 / (hqh + variance);
    int64_t start = 0;
    for (int64_t ch = 0; ch < chunks; ++ch) {
        const int rc = begin_op(ctx);
        if (rc != 0) return rc;
        {
            TLWMutexGuard lock(ctx->mutex);
            if (!lock.owns_lock()) return end_op(ctx, lock.result());
            // Inclusive element ranges: worker w takes h elements starting at start + w*h.
            for (int w = 0; w < T - 1; ++w) ctx->ranges[w] = {start + w * h, start + (w + 1) * h - 1};
            ctx->n = n;
            ctx->P = P;
            ctx->v = const_cast<double*>(v);
            ctx->inv_qll = inv_qll;
        }
        if (const int prc = publish(ctx, KF_TASK_ELEMENTS); prc != 0) return end_op(ctx, prc);
        const int64_t mine = start + (T - 1) * h;
        // In the last chunk the caller also takes the remainder g - T*h*chunks, which is 4
        // elements in the example above.
        const int64_t last = ch == chunks - 1 ? g - 1 : start + T * h - 1;
        kf_k_update_elements(v, P, inv_qll, mine, last);
        finish(ctx, T - 1, false);
        TLWWaitEventReset(ctx->done, kWaitForever);
        // A failure returns at once: chunks already done stay applied to P, and X is not changed.
        if (const int frc = failure(ctx); frc != 0) return end_op(ctx, frc);
        end_op(ctx);
        start += T * h;
    }
    // X and vtpv are updated once, after all of P.
    kf_kernels.update_state(n, v, X, vtpv, out, hqh, variance, dx);
    if (count) ++*count;
    return 0;
}

int kf_qh_parallel(kf_parallel* ctx, int64_t n, const double* P, double* v, double* hqh, int64_t nseg,
                   const int64_t* offsets, const void* base, const int64_t* lengths, kf_coefs coefs) {
    // Only n ≥ 32 and at least 2 threads are required here; g_parallel_threshold is not consulted.
    if (!ctx || n < 32 || ctx->threads < 2) {
        kf_kernels.qh_map(n, P, v, hqh, nseg, offsets, base, lengths, coefs);
        return 0;
    }
    const int rc = begin_op(ctx);
    if (rc != 0) return rc;
    const int T = ctx->threads;
    ctx->split[0] = 0;
    // Equal row counts, since each row of P h' reads the same segment columns: n = 100 and T = 3
    // give boundaries 0, 33, 67, 100.
    for (int i = 1; i < T; ++i) ctx->split[i] = int64_t(std::floor(double(n) * i / T + 0.5));
    ctx->split[T] = n;
    {
        TLWMutexGuard lock(ctx->mutex);
        if (!lock.owns_lock()) return end_op(ctx, lock.result());
        for (int w = 0; w < T - 1; ++w) ctx->ranges[w] = {ctx->split[w], ctx->split[w + 1]};
        ctx->n = n;
        ctx->P = const_cast<double*>(P);
        ctx->v = v;
        ctx->nseg = nseg;
        ctx->offsets = offsets;
        ctx->base = base;
        ctx->lengths = lengths;
        ctx->coefs = coefs;
    }
    if (const int prc = publish(ctx, KF_TASK_QH); prc != 0) return end_op(ctx, prc);
    // The caller fills the last slice of v.
    kf_kernels.clear_range(n, P, v, nseg, offsets, base, lengths, coefs, ctx->split[T - 1], n);
    finish(ctx, T - 1, false);
    TLWWaitEventReset(ctx->done, kWaitForever);
    if (const int frc = failure(ctx); frc != 0) return end_op(ctx, frc);
    // hqh = h·v is computed once every slice of v is in place, reading first indices the same way
    // mapped_first does.
    if (hqh) {
        double acc = 0.0;
        for (int64_t s = 0; s < nseg; ++s) {
            int64_t first;
            const char* at = base ? static_cast<const char*>(base) + offsets[s]
                                  : reinterpret_cast<const char*>(static_cast<intptr_t>(offsets[s]));
            std::memcpy(&first, at, sizeof first);
            for (int64_t k = 0; k < lengths[s]; ++k) acc += coefs[s][k] * v[first - 1 + k];
        }
        *hqh = acc;
    }
    end_op(ctx);
    return 0;
}

namespace {

// variances given: weighted; factor > 0 with seq: relative to the variance
// just before each update; otherwise a hard fix.
int fix_parallel(kf_parallel* ctx, int64_t c, const double* values, const double* variances, int64_t n, double* X,
                 double* P, int64_t first, double factor, double* vtpv) {
    double local[128];
    // Work vector for P h' is on the stack for n ≤ 128.
    double* v = n <= 128 ? local : static_cast<double*>(std::malloc(sizeof(double) * size_t(n)));
    if (!v) return -int(c);
    double dummy = 0.0;
    if (!vtpv) vtpv = &dummy;
    int failures = 0;
    int rc = 0;
    for (int64_t i = 0; i < c && rc == 0; ++i) {
        // 1-based index whose address is the offset under a null base, so each pass observes
        // parameter first+i alone.
        const int64_t index = first + i;
        const int64_t offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(&index));
        const int64_t len = 1;
        const double one = 1.0;
        const double* coef = &one;
        double qll = 0.0;
        rc = kf_qh_parallel(ctx, n, P, v, &qll, 1, &offset, nullptr, &len, &coef);
        // Any pool error stops the loop, and the remaining parameters stay unfixed.
        if (rc != 0) break;
        const double dx = values[i] - X[index - 1];
        // Same check as fix_one: a frozen parameter is accepted only if it already holds its
        // value.
        if (qll <= dx * dx / 1e12) {
            if (std::fabs(dx) <= 1e-9 * std::fmax(1.0, std::fabs(values[i]))) continue;
            std::printf("ERROR: cannot fix already fix parameter to different value: dx=%lg qll=%lg\n", dx, qll);
            ++failures;
            continue;
        }
        // With no variances and factor 0 this is a hard fix; kf_fix_rel_parallel uses factor × the
        // variance just before this update.
        const double var = variances ? variances[i] : factor * qll;
        uint64_t cnt = 0;
        double out = 0.0;
        rc = kf_update_parallel(ctx, n, P, v, &cnt, X, qll, var, dx, vtpv, &out);
    }
    if (v != local) std::free(v);
    // Returns the pool error code, or else 0 or minus the number of refused parameters.
    return rc != 0 ? rc : -failures;
}

}  // namespace

int kf_fix_parallel(kf_parallel* ctx, int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first,
                    double* vtpv) {
    return fix_parallel(ctx, c, values, nullptr, n, X, P, first, 0.0, vtpv);
}

int kf_fix_weighted_parallel(kf_parallel* ctx, int64_t c, const double* values, const double* variances, int64_t n,
                             double* X, double* P, int64_t first, double* vtpv) {
    return fix_parallel(ctx, c, values, variances, n, X, P, first, 0.0, vtpv);
}

int kf_fix_rel_parallel(kf_parallel* ctx, int64_t c, const double* values, int64_t n, double* X, double* P,
                        int64_t first, double factor, double* vtpv) {
    return fix_parallel(ctx, c, values, nullptr, n, X, P, first, factor, vtpv);
}
