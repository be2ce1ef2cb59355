// Small self-contained Kalman filter on packed covariances, and the parallel
// update that splits the scalar update and P h' over a pool of threads.
#pragma once

#include <cstdint>

#include "ssr_filter_core/kx_packed.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

struct kf_filter {
    int64_t capacity;  // parameters the arrays have room for
    int64_t grow;      // least number of parameters added when growing
    int64_t n;
    uint64_t updates;
    double NFREE;
    double VTPV;
    double* P;  // capacity(capacity+1)/2
    double* X;
    double* v;  // P h' of the last prediction
    double hqh;
    double hx;
    double dx;
    double variance;
    double last;
};

// One sparse observation row, mapped form (first index read at base + offset,
// or at the offset itself when base is null).
struct kf_obs {
    int64_t capacity;
    int64_t count;
    int64_t* lengths;
    int64_t* offsets;
    const void* base;
    const double** coefs;  // borrowed
    double value;
    double variance;
};

int kf_new(kf_filter** f, int64_t capacity, int64_t grow);
int kf_free(kf_filter** f);
int kf_reset(kf_filter* f);
// Appends c parameters; returns the 1-based index of the first, -1 when the
// arrays cannot grow (the old ones stay).
int64_t kf_add_params(kf_filter* f, int64_t c, int values_flag, const double* values, const double* variances);

int kf_obs_new(kf_obs** o, int64_t capacity, const void* base);
int kf_obs_free(kf_obs** o);
int kf_obs_clear(kf_obs* o);
int kf_obs_add_segment(kf_obs* o, int64_t length, const double* coefs, int64_t offset);
int kf_obs_set(kf_obs* o, double value, double variance);
int kf_obs_predict(kf_filter* f, const kf_obs* o);
int kf_obs_update(kf_filter* f);

// Parallel context ------------------------------------------------------

enum : int { KF_TASK_UPDATE = 0, KF_TASK_QH = 1, KF_TASK_ELEMENTS = 12 };

struct kf_parallel_range {
    int64_t first;  // first row, or first packed element
    int64_t end;    // end row (exclusive), or last packed element
};

struct kf_equalizer {
    int threads;  // 0: not started
    double smoothed_n;
    double* corrections;  // one per thread
};

struct kf_parallel {
    int threads;  // T, the calling thread included
    int task;
    int64_t n;
    double* P;
    double* X;
    double* v;
    double hqh;
    double inv_qll;
    double variance;
    double dx;
    uint64_t* count;
    double* vtpv;
    double* out;
    kf_parallel_range* ranges;  // one per worker
    int64_t* split;             // T + 1 row boundaries
    TLWHandle* mutex;
    TLWHandle* ready;   // consumed by an operation, set again when it ends
    TLWHandle* idle;    // set while no operation runs
    TLWHandle** start;  // one per worker: releases that worker
    TLWHandle* done;    // set by the last worker to finish
    int running;
    int completed;
    int* order;  // thread numbers in finishing order
    uint64_t parallel_updates;
    int equalize;
    kf_equalizer eq;
    int64_t chunk;  // packed elements per chunk, 0 = no chunking
    // P h' task
    int64_t nseg;
    const int64_t* offsets;
    const void* base;
    const int64_t* lengths;
    kf_coefs coefs;
    // worker pool
    TLWThreadHandle* workers;
    int quit;
    int busy;
    int failed;  // first lock failure of the running operation, 0 none
};

// Pool of threads - 1 workers serving the context (threads < 2: no workers,
// every operation runs serially). 0; -1 no memory; or the system layer's code.
int kf_parallel_new(kf_parallel** ctx, int threads);
// Stops and joins the workers and frees the context; 0, or the code of a
// lock that could not be taken (the context then stays as it was).
int kf_parallel_free(kf_parallel** ctx);

// Process-wide size below which the parallel update runs serially (350).
void kf_set_parallel_threshold(int64_t n);
int64_t kf_get_parallel_threshold();

// 0, or the code of a failed ready wait or of a lock that could not be
// taken. A failure before any rows are touched leaves everything as it was;
// a later one (a worker's lock, a later chunk) leaves the remaining rows
// undone and does not advance the update count, VTPV and out.
int kf_update_parallel(kf_parallel* ctx, int64_t n, double* P, const double* v, uint64_t* count, double* X, double hqh,
                       double variance, double dx, double* vtpv, double* out);
int kf_update_chunked(kf_parallel* ctx, int64_t n, double* P, const double* v, uint64_t* count, double* X, double hqh,
                      double variance, double dx, double* vtpv, double* out);
int kf_qh_parallel(kf_parallel* ctx, int64_t n, const double* P, double* v, double* hqh, int64_t nseg,
                   const int64_t* offsets, const void* base, const int64_t* lengths, kf_coefs coefs);
// The fixing loops over the parallel operations: 0 minus the number of
// failures, or the positive code of a failed wait or lock.
int kf_fix_parallel(kf_parallel* ctx, int64_t c, const double* values, int64_t n, double* X, double* P, int64_t first,
                    double* vtpv);
int kf_fix_weighted_parallel(kf_parallel* ctx, int64_t c, const double* values, const double* variances, int64_t n,
                             double* X, double* P, int64_t first, double* vtpv);
int kf_fix_rel_parallel(kf_parallel* ctx, int64_t c, const double* values, int64_t n, double* X, double* P,
                        int64_t first, double factor, double* vtpv);

void parallel_update_equalize(int threads, int64_t n, int64_t* split, const kf_equalizer* eq);
void parallel_update_equalizer(int threads, int64_t n, const int* order, kf_equalizer* eq);
