// Time updates and the design rows of clocks, biases, orbit, receiver,
// ambiguity and datum states.
#include "ssr_filter/kx_model_funcs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "ssr_filter_core/kx_packed.h"

namespace {

// Absolute gap in seconds between the given time and the set's stored epoch, counting whole weeks.
// Week 2000 at 100 s against week 2001 at 50 s gives one week of seconds minus 50. A step
// backwards counts the same as a step forwards.
double step_of(const KXStateSet* p, int week, double seconds) {
    return std::fabs((static_cast<double>(week) - p->week) * GNSS_WEEK_SECONDS + seconds - p->seconds);
}

// Falls back to 0.01 s when no minimum step is configured.
double min_step(const KXStates* s) { return s->min_step ? *s->min_step : 0.01; }

// The i-th double of the set's block A, 0 beyond its length.
double block_a(const KXStates* s, const KXStateSet* p, uint32_t i) {
    // Reads only if all eight bytes lie inside the block. With a length of 16, i may be 0 or 1 and
    // i = 2 yields 0.0. memcpy avoids an unaligned read from the byte buffer.
    if ((i + 1) * sizeof(double) > p->block_a_length) return 0.0;
    double v;
    std::memcpy(&v, s->block_a + p->block_a_offset + i * sizeof(double), sizeof v);
    return v;
}

// Pointer to the covariance diagonal entry of 0-based index p0, or null when there is no
// covariance, so callers skip variance changes.
double* diag(KXStates* s, int64_t p0) { return s->P ? &s->P[kf_pidx(p0, p0)] : nullptr; }

int64_t nparams(const KXStates* s) { return s->n ? *s->n : 0; }

// Always returns 0, so each time update can end with this call as its result.
int set_epoch(KXStates* s, uint32_t set, int week, double seconds) {
    KXStatesSetSetEpoch(s, set, week, seconds);
    return 0;
}

// Block A holds a (limit, rate) pair per state. Each state's variance grows by rate*dt until it
// would reach the limit; then the state is reset and its variance set to the limit. With limit 4,
// rate 0.1 and dt 30, the variance grows by 3. With dt 50, 5 >= 4, so the state is reset to
// variance 4.
int random_walk(KXStates* s, uint32_t set, int week, double seconds, bool hold) {
    KXStateSet* p = KXStatesGetSet(s, set);
    if (!p) return KXSTATES_NO_SET;
    const double dt = step_of(p, week, seconds);
    // The epoch is not advanced on a too-small step, so the next call measures from the old epoch
    // and short steps add up until one passes the minimum.
    if (dt < min_step(s)) return KXSTATES_STEP_TOO_SMALL;
    // The hold check needs block B to hold a whole KXHoldBlock. Kind 2 with flag 0 only advances
    // the epoch, with no variance growth.
    if (hold && p->block_b_length >= sizeof(KXHoldBlock)) {
        KXHoldBlock h;
        std::memcpy(&h, s->block_b + p->block_b_offset, sizeof h);
        if (h.kind == 2 && h.flag == 0) return set_epoch(s, set, week, seconds);
    }
    const int64_t n = nparams(s);
    // first is the 1-based index of the set's first state. A value of 0 skips the loop, and b - 1
    // converts to the 0-based index diag expects.
    for (uint32_t i = 0; i < p->states && p->first > 0; ++i) {
        const double limit = block_a(s, p, 2 * i), rate = block_a(s, p, 2 * i + 1);
        const int64_t b = p->first + i;
        if (limit <= rate * dt) {
            ptr_zero_params(n, s->P, s->X, b, 1);
            if (double* d = diag(s, b - 1)) *d = limit;
        } else if (double* d = diag(s, b - 1)) {
            *d += rate * dt;
        }
    }
    return set_epoch(s, set, week, seconds);
}

// Makes the set's cache once in extras[set - 1].priv, laid out as [dt, f0, q0, f1, q1, ...]. Three
// entries take 7 doubles. Factors start at f 1 and q 0, which leave states unchanged. A later call
// with a different entry count keeps the existing cache.
int init_cache(KXStates* s, uint32_t set, uint32_t entries) {
    KXStateSet* p = KXStatesGetSet(s, set);
    if (!p || !s->extras) return KXSTATES_NO_SET;
    KXStateSetExtra& ex = s->extras[set - 1];
    if (!ex.priv) {
        auto* c = static_cast<double*>(std::malloc(sizeof(double) * (1 + 2 * static_cast<size_t>(entries))));
        if (!c) return KXSTATES_NO_MEMORY;
        c[0] = 0.0;
        for (uint32_t i = 0; i < entries; ++i) {
            c[1 + 2 * i] = 1.0;
            c[2 + 2 * i] = 0.0;
        }
        ex.priv = c;
    }
    return 0;
}

// Steps 1 to 3 of both Gauss-Markov models: the cache for dt, or an error.
int gm_prepare(KXStates* s, uint32_t set, int week, double seconds, uint32_t entries, KXStateSet** out_p,
               double** out_cache) {
    // Factors are recomputed only when dt moves from the cached dt by at least the minimum step.
    // With a cached 30 s, a 30.005 s step and a 0.01 s minimum, the cached factors are reused.
    if (int rc = init_cache(s, set, entries)) return rc;
    KXStateSet* p = KXStatesGetSet(s, set);
    const double dt = step_of(p, week, seconds);
    if (dt < min_step(s)) return KXSTATES_STEP_TOO_SMALL;
    auto* cache = static_cast<double*>(s->extras[set - 1].priv);
    if (std::fabs(dt - cache[0]) >= min_step(s)) KXGaussMarkovFactors(s, set, cache, entries, dt);
    *out_p = p;
    *out_cache = cache;
    return 0;
}

void one(int* count, double* coefs, double v) {
    coefs[0] = v;
    *count = 1;
}

}  // namespace

// A null buf is ignored. Nulling the pointer keeps a second call from freeing it twice.
void KXFreeBuffer(void** buf) {
    if (!buf) return;
    std::free(*buf);
    *buf = nullptr;
}

// Only stamps the epoch; the pointer argument is unused.
int KXTimeInitPlain(KXStates* s, uint32_t set, int week, void*, double seconds) {
    if (!KXStatesGetSet(s, set)) return KXSTATES_NO_SET;
    return set_epoch(s, set, week, seconds);
}

int KXTimeUpdatePlain(KXStates* s, uint32_t set, int week, double seconds) {
    if (!KXStatesGetSet(s, set)) return KXSTATES_NO_SET;
    return set_epoch(s, set, week, seconds);
}

// Uses a fixed 0.01 s threshold, not the configured minimum step.
int KXTimeUpdateStepLimited(KXStates* s, uint32_t set, int week, double seconds) {
    KXStateSet* p = KXStatesGetSet(s, set);
    if (!p) return KXSTATES_NO_SET;
    if (step_of(p, week, seconds) < 0.01) return KXSTATES_STEP_TOO_SMALL;
    return set_epoch(s, set, week, seconds);
}

int KXTimeUpdateRandomWalk(KXStates* s, uint32_t set, int week, double seconds) {
    return random_walk(s, set, week, seconds, false);
}

// Same as the random walk, except a hold block of kind 2 and flag 0 suppresses variance growth.
int KXTimeUpdateRandomWalkHold(KXStates* s, uint32_t set, int week, double seconds) {
    return random_walk(s, set, week, seconds, true);
}

int KXTimeInitGaussMarkov(KXStates* s, uint32_t set, int, void*, double) {
    KXStateSet* p = KXStatesGetSet(s, set);
    return p ? init_cache(s, set, p->states) : KXSTATES_NO_SET;
}

// One factor pair per pair of states, so entries is half the state count.
int KXTimeInitGaussMarkovPairs(KXStates* s, uint32_t set, int, void*, double) {
    KXStateSet* p = KXStatesGetSet(s, set);
    return p ? init_cache(s, set, p->states / 2) : KXSTATES_NO_SET;
}

// Block A holds a (variance, tau) pair per entry. f = exp(-dt/tau), with the exponent floored at
// -100, and q = (1 - f*f)*var. A tau at or below 0 keeps f 1 and q 0. With var 1, tau 100 and dt
// 100, f ≈ 0.368 and q ≈ 0.865.
void KXGaussMarkovFactors(KXStates* s, uint32_t set, double* cache, uint32_t entries, double dt) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!p || !cache) return;
    for (uint32_t i = 0; i < entries; ++i) {
        const double var = block_a(s, p, 2 * i), tau = block_a(s, p, 2 * i + 1);
        double f = 1.0, q = 0.0;
        if (tau > 0.0) {
            f = std::exp(std::max(-dt / tau, -100.0));
            q = (1.0 - f * f) * var;
        }
        cache[1 + 2 * i] = f;
        cache[2 + 2 * i] = q;
    }
    cache[0] = dt;
}

// With a mean array, each state decays toward its mean: x' = mean + f*(x - mean). Mean 2, x 3 and
// f 0.5 give 2.5. Without one, it decays toward zero.
int KXTimeUpdateGaussMarkov(KXStates* s, uint32_t set, int week, double seconds) {
    KXStateSet* p0 = KXStatesGetSet(s, set);
    if (!p0) return KXSTATES_NO_SET;
    KXStateSet* p = nullptr;
    double* cache = nullptr;
    if (int rc = gm_prepare(s, set, week, seconds, p0->states, &p, &cache)) return rc;
    const int64_t n = nparams(s);
    const double* mean = s->extras[set - 1].mean;
    for (uint32_t i = 0; i < p->states && p->first > 0; ++i) {
        const int64_t b = p->first + i;
        const double f = cache[1 + 2 * i], q = cache[2 + 2 * i];
        if (mean) s->X[b - 1] -= mean[i];
        ptr_scale_param(n, s->P, s->X, b, f);
        if (mean) s->X[b - 1] += mean[i];
        if (double* d = diag(s, b - 1)) *d += q;
    }
    return set_epoch(s, set, week, seconds);
}

// The first half of the set pairs with the second half: state x0 couples to x0 + half. The
// coupling step is skipped when f is 0 because its coefficient divides by f. ptr_add_scaled_param
// gets 0-based indices, while ptr_scale_param gets the 1-based x0 + 1.
int KXTimeUpdateGaussMarkovPairs(KXStates* s, uint32_t set, int week, double seconds) {
    KXStateSet* p0 = KXStatesGetSet(s, set);
    if (!p0) return KXSTATES_NO_SET;
    const uint32_t half = p0->states / 2;
    KXStateSet* p = nullptr;
    double* cache = nullptr;
    if (int rc = gm_prepare(s, set, week, seconds, half, &p, &cache)) return rc;
    const int64_t n = nparams(s);
    for (uint32_t i = 0; i < half && p->first > 0; ++i) {
        const int64_t x0 = p->first - 1 + i, y0 = x0 + half;  // 0-based
        const double f = cache[1 + 2 * i], q = cache[2 + 2 * i];
        if (f != 0.0) ptr_add_scaled_param(n, s->P, s->X, x0, y0, (f - 1.0) / f);
        ptr_scale_param(n, s->P, s->X, x0 + 1, f);
        if (double* d = diag(s, x0)) *d += q;
    }
    return set_epoch(s, set, week, seconds);
}

// Design rows ------------------------------------------------------------------

int KXRowSatClock(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    one(count, coefs, -1.0);
    return 0;
}

int KXRowSatBias(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    one(count, coefs, -1.0);
    return 0;
}

// The caller's buffer must hold two coefficients.
int KXRowSatBiasPair(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    coefs[0] = coefs[1] = -1.0;
    *count = 2;
    return 0;
}

// Coefficients are -1, -t, -t², ..., where t is the hours from block B's reference epoch to the
// observation. With 7200 s and three states, they are -1, -2, -4. coefs must hold one per state.
int KXRowSatBiasPoly(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void*) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    *count = 0;
    if (!p || !ctx) return 0;
    KXRefBlock ref{};
    if (p->block_b_length >= sizeof ref) std::memcpy(&ref, s->block_b + p->block_b_offset, sizeof ref);
    const double tau = (static_cast<double>(ctx->week) - ref.week) * GNSS_WEEK_SECONDS + ctx->seconds - ref.seconds;
    double c = -1.0;
    for (uint32_t i = 0; i < p->states; ++i) {
        coefs[i] = c;
        c *= tau / 3600.0;
    }
    *count = static_cast<int>(p->states);
    return 0;
}

// Projects the line of sight onto the satellite's radial, along and cross unit vectors. Missing
// context gives an empty row.
int KXRowOrbit(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (!ctx || !ctx->satellite || !ctx->geometry) return 0;
    const double* e = ctx->geometry->los;
    coefs[0] = gnss::dot3(ctx->satellite->e_radial, e);
    coefs[1] = gnss::dot3(ctx->satellite->e_along, e);
    coefs[2] = gnss::dot3(ctx->satellite->e_cross, e);
    *count = 3;
    return 0;
}

// Uses the z, x and y axes with signs -, +, - instead.
int KXRowOrbitAlt(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (!ctx || !ctx->satellite || !ctx->geometry) return 0;
    const double* e = ctx->geometry->los;
    coefs[0] = -gnss::dot3(ctx->satellite->e_z, e);
    coefs[1] = gnss::dot3(ctx->satellite->e_x, e);
    coefs[2] = -gnss::dot3(ctx->satellite->e_y, e);
    *count = 3;
    return 0;
}

int KXRowReceiverClock(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    one(count, coefs, 1.0);
    return 0;
}

int KXRowReceiverBias(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    one(count, coefs, 1.0);
    return 0;
}

int KXRowReceiverSatBias(KXStates*, uint32_t, const KXObsContext*, int* count, double* coefs, void*) {
    one(count, coefs, 1.0);
    return 0;
}

// The coefficient is the frequency channel number, so the bias scales linearly with it.
int KXRowReceiverIfb(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (ctx) one(count, coefs, ctx->frq_channel);
    return 0;
}

// Only system 0 with reserved 0 gets a row. The slots listed get +1 or -1, and every other slot
// gets none.
int KXRowReceiverGpsBias(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (!ctx || ctx->gnss != 0 || ctx->reserved != 0) return 0;
    switch (ctx->slot) {
        case 7:
        case 21: one(count, coefs, 1.0); break;
        case 6:
        case 14:
        case 16:
        case 20:
        case 23: one(count, coefs, -1.0); break;
        default: break;
    }
    return 0;
}

// The coefficient is half the context's ambiguity scale.
int KXRowAmbiguity(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (ctx) one(count, coefs, 0.5 * ctx->amb_scale);
    return 0;
}

int KXRowTypePhaseBias1(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (ctx) one(count, coefs, ctx->rcv_type_phase / 1e6);
    return 0;
}

int KXRowTypePhaseBias2(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (ctx) one(count, coefs, ctx->rcv_type[1]);
    return 0;
}

int KXRowTypeCodeBias(KXStates*, uint32_t, const KXObsContext* ctx, int* count, double* coefs, void*) {
    *count = 0;
    if (ctx) one(count, coefs, 60.0 * ctx->rcv_type[0]);
    return 0;
}

// user must point to a KXMDL_Model. The row holds three translations, three rotations and a scale,
// each only when its flag is set. They are packed in that order, and the set's state count caps
// how many fit.
int KXRowDatum(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user) {
    *count = 0;
    const KXMDL_RegionalDatum* d = KXMDL_RegionalDatumOf(static_cast<const KXMDL_Model*>(user));
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!d || !p || !ctx || !ctx->geometry || !ctx->receiver) return 0;
    const double* e = ctx->geometry->los;
    const double* r = ctx->receiver->xyz;
    double rxe[3];
    gnss::cross3(r, e, rxe);
    int k = 0;
    auto put = [&](uint32_t on, double v) {
        if (on && static_cast<uint32_t>(k) < p->states) coefs[k++] = v;
    };
    for (int i = 0; i < 3; ++i) put(d->trans[i], -e[i]);
    // The rotation terms are r × e over 1e6, and the scale term is -(e·r)/1e6.
    for (int i = 0; i < 3; ++i) put(d->rot[i], rxe[i] / 1e6);
    put(d->scale, -gnss::dot3(e, r) / 1e6);
    *count = k;
    return 0;
}
