// The small Kalman filter: parameters, packed covariance, sparse scalar rows.
#include <cstdlib>
#include <cstring>

#include "ssr_filter_core/kx_kf.h"

namespace {

template <typename T>
bool grow_array(T** p, int64_t count) {
    // At least one element is requested, so a zero count never asks realloc for zero bytes; on
    // failure *p keeps its old block.
    void* q = std::realloc(*p, sizeof(T) * size_t(count > 0 ? count : 1));
    if (!q) return false;
    *p = static_cast<T*>(q);
    return true;
}

bool grow_filter(kf_filter* f, int64_t cap) {
    // Each array keeps its old contents when a later one fails; the capacity
    // only moves once all three have room.
    if (!grow_array(&f->P, cap * (cap + 1) / 2)) return false;
    if (!grow_array(&f->X, cap)) return false;
    if (!grow_array(&f->v, cap)) return false;
    f->capacity = cap;
    return true;
}

}  // namespace

int kf_new(kf_filter** f, int64_t capacity, int64_t grow) {
    // Any filter already in *f is freed first.
    kf_free(f);
    kf_filter* k = static_cast<kf_filter*>(std::calloc(1, sizeof(kf_filter)));
    if (!k) return -1;
    // grow is the minimum number of parameters added when capacity runs out.
    k->grow = grow > 0 ? grow : 1;
    if (capacity > 0 && !grow_filter(k, capacity)) {
        kf_free(&k);
        return -1;
    }
    *f = k;
    return 0;
}

int kf_free(kf_filter** f) {
    if (f && *f) {
        std::free((*f)->v);
        std::free((*f)->X);
        std::free((*f)->P);
        std::free(*f);
        *f = nullptr;
    }
    return 0;
}

// Keeps the allocated arrays; only the counts and statistics are cleared.
int kf_reset(kf_filter* f) {
    f->n = 0;
    f->updates = 0;
    f->NFREE = 0.0;
    f->VTPV = 0.0;
    return 0;
}

int64_t kf_add_params(kf_filter* f, int64_t c, int values_flag, const double* values, const double* variances) {
    // With nothing to add, returns the index the next parameter would get.
    if (c < 1) return f->n + 1;
    if (f->n + c > f->capacity) {
        const int64_t need = f->n + c - f->capacity;
        // Grows by the shortfall or by grow, whichever is larger: capacity 10, n 8, c 5 and grow 4
        // give need 3 and a new capacity of 14.
        if (!grow_filter(f, f->capacity + (need > f->grow ? need : f->grow))) return -1;
    }
    // New parameters are appended at the 1-based position n+1; the returned value is the index of
    // the first of them.
    const int64_t first = ptr_insert_params(&f->n, c, f->n + 1, f->P, f->X, variances, values_flag ? values : nullptr);
    // Each parameter lowers NFREE by one; kf_obs_update moves it by one per observation.
    f->NFREE -= double(c);
    return first;
}

int kf_obs_new(kf_obs** o, int64_t capacity, const void* base) {
    if (!o) return -1;
    // An existing observation is reused, and its arrays only ever grow.
    if (!*o) {
        *o = static_cast<kf_obs*>(std::calloc(1, sizeof(kf_obs)));
        if (!*o) return -1;
    }
    kf_obs* r = *o;
    if (capacity > r->capacity) {
        if (!grow_array(&r->lengths, capacity) || !grow_array(&r->offsets, capacity) ||
            !grow_array(&r->coefs, capacity))
            return -1;
        r->capacity = capacity;
    }
    r->base = base;
    return 0;
}

int kf_obs_free(kf_obs** o) {
    if (o && *o) {
        std::free((*o)->lengths);
        std::free((*o)->offsets);
        std::free((*o)->coefs);
        std::free(*o);
        *o = nullptr;
    }
    return 0;
}

int kf_obs_clear(kf_obs* o) {
    o->count = 0;
    return 0;
}

int kf_obs_add_segment(kf_obs* o, int64_t length, const double* coefs, int64_t offset) {
    if (!o) return -1;
    // Full arrays grow by exactly one slot.
    if (o->count >= o->capacity && kf_obs_new(&o, o->count + 1, o->base) != 0) return -1;
    o->lengths[o->count] = length;
    o->offsets[o->count] = offset;
    // Only the pointer is stored, so coefs must stay valid until the observation is used.
    o->coefs[o->count] = coefs;
    ++o->count;
    return 0;
}

int kf_obs_set(kf_obs* o, double value, double variance) {
    o->value = value;
    o->variance = variance;
    return 0;
}

// Must run before kf_obs_update. It leaves hx, dx = value - h·X, v = P h', hqh = h P h' and the
// variance in the filter.
int kf_obs_predict(kf_filter* f, const kf_obs* o) {
    kf_kernels.dot_map(f->n, f->X, &f->hx, o->count, o->offsets, o->base, o->lengths, o->coefs);
    f->dx = o->value - f->hx;
    kf_kernels.qh_map(f->n, f->P, f->v, &f->hqh, o->count, o->offsets, o->base, o->lengths, o->coefs);
    f->variance = o->variance;
    return 0;
}

int kf_obs_update(kf_filter* f) {
    kf_kernels.update(f->n, f->P, f->v, &f->updates, f->X, &f->VTPV, f->hqh, f->variance, f->dx, &f->last);
    // A positive variance counts as a real observation; a zero or negative variance lowers NFREE
    // instead.
    f->NFREE += f->variance > 0.0 ? 1.0 : -1.0;
    return 0;
}
