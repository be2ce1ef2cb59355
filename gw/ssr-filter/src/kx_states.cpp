// State store: definitions, the set pool with its sorted used list, X/P and
// the residual statistics.
#include "ssr_filter/kx_states.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "kx_states_internal.h"
#include "ssr_filter/kx_models.h"
#include "system/tlw_sys_guard.h"

namespace {

// DynArr growth field of a growth step.
constexpr uint16_t growth_field(uint16_t step) { return uint16_t(step - 1); }

// Takes the store's lock unless the caller holds it or the store has none;
// the guard releases it on scope exit. A lock that cannot be taken does not
// stop the operation.
template <TLWLockKind Kind>
void lock_unless_held(TLWHandleGuard<Kind>& guard, const KXStates* s, int locked) {
    if (!locked && s->lock) (void)guard.lock();
}

void release_set_model(KXStateSetExtra* ex) { KXMDL_Release(&ex->model); }

inline KXStateSet* at(KXStates* s, uint32_t idx) { return &s->sets[idx - 1]; }

inline bool has_states(const KXStateSet* set) { return set->first != 0 && set->states > 0; }

bool is_set_in_use(const KXStates* s, uint32_t idx) {
    // idx - 1 wraps for 0, which the capacity check then refuses.
    return s && s->pool && s->config && idx - 1 < s->config->set_capacity && s->extras[idx - 1].in_use;
}

uint32_t index_of(const KXStates* s, const KXStateSet* set) {
    if (!s || !set || !s->sets || !s->config) return 0;
    if (set < s->sets || set >= s->sets + s->config->set_capacity) return 0;
    const uint32_t idx = uint32_t(set - s->sets) + 1;
    return is_set_in_use(s, idx) ? idx : 0;
}

const KXStateDef& def_of(const KXStates* s, const KXStateSet* set) { return s->defs[set->definition]; }

// Order of the used list: definition key, then identifier words.
inline int compare_sets(const KXStates* s, const KXStateSet* a, const KXStateSet* b) {
    if (a->definition != b->definition) {
        const KXStateDef& da = def_of(s, a);
        const KXStateDef& db = def_of(s, b);
        const uint8_t ka[4] = {da.category, da.sub_category, da.sub_sub_category, da.sequence};
        const uint8_t kb[4] = {db.category, db.sub_category, db.sub_sub_category, db.sequence};
        for (int i = 0; i < 4; ++i)
            if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
    }
    const int m = a->id_count < b->id_count ? a->id_count : b->id_count;
    for (int i = 0; i < m; ++i)
        if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
    return a->id_count == b->id_count ? 0 : (a->id_count < b->id_count ? -1 : 1);
}

void insert_before(KXStates* s, uint32_t idx, uint32_t before) {
    KXStateSet* set = at(s, idx);
    KXStateSet* b = at(s, before);
    set->next = before;
    set->prev = b->prev;
    if (b->prev)
        at(s, b->prev)->next = idx;
    else
        s->pool->used_head = idx;
    b->prev = idx;
}

void append_used(KXStates* s, uint32_t idx) {
    KXStateSet* set = at(s, idx);
    set->prev = s->pool->used_tail;
    set->next = 0;
    if (s->pool->used_tail)
        at(s, s->pool->used_tail)->next = idx;
    else
        s->pool->used_head = idx;
    s->pool->used_tail = idx;
}

// Links a set that sorts before the tail: looked for from `hint` when that
// set is on the list and sorts at or before it (runs of additions in the
// middle of the list), else from the head; in a sorted list both find the
// same place.
[[gnu::noinline]] void link_before_tail(KXStates* s, uint32_t idx, uint32_t hint) {
    KXStateSet* set = at(s, idx);
    uint32_t dup = 0;
    uint32_t j = s->pool->used_head;
    // Any set on the list will do; the one being linked is not on it yet.
    if (hint != idx && is_set_in_use(s, hint)) {
        const int ch = compare_sets(s, at(s, hint), set);
        if (ch <= 0) {
            j = at(s, hint)->next;
            if (ch == 0) dup = at(s, hint)->duplicate + 1;
        }
    }
    for (; j; j = at(s, j)->next) {
        const int cj = compare_sets(s, at(s, j), set);
        if (cj > 0) {
            set->duplicate = dup;
            insert_before(s, idx, j);
            return;
        }
        if (cj == 0) dup = at(s, j)->duplicate + 1;
    }
}

// Links a set into the used list at its sorted place, behind the sets of an
// equal key. Sets arrive mostly in order, so the tail is checked first.
inline void link_sorted(KXStates* s, uint32_t idx) {
    KXStateSet* set = at(s, idx);
    set->duplicate = 0;
    const uint32_t tail = s->pool->used_tail;
    const uint32_t hint = s->last_linked;
    s->last_linked = idx;
    if (tail) {
        const int c = compare_sets(s, at(s, tail), set);
        if (c > 0) {
            link_before_tail(s, idx, hint);
            return;
        }
        if (c == 0) set->duplicate = at(s, tail)->duplicate + 1;
    }
    append_used(s, idx);
}

void append_free(KXStates* s, uint32_t idx) {
    KXStateSet* set = at(s, idx);
    KXStatesPool* pool = s->pool;
    set->prev = pool->free_tail;
    set->next = 0;
    if (pool->free_tail)
        at(s, pool->free_tail)->next = idx;
    else
        pool->free_head = idx;
    pool->free_tail = idx;
}

void unlink_used(KXStates* s, uint32_t idx) {
    KXStateSet* set = at(s, idx);
    if (set->prev)
        at(s, set->prev)->next = set->next;
    else
        s->pool->used_head = set->next;
    if (set->next)
        at(s, set->next)->prev = set->prev;
    else
        s->pool->used_tail = set->prev;
    set->prev = set->next = 0;
}

// First index of the next set in list order that has states, or n + 1.
int64_t next_first(const KXStates* s, uint32_t idx) {
    for (uint32_t j = s->sets[idx - 1].next; j; j = s->sets[j - 1].next)
        if (has_states(&s->sets[j - 1])) return s->sets[j - 1].first;
    return int64_t(s->config->n) + 1;
}

void shift_firsts_after(KXStates* s, uint32_t idx, int64_t delta) {
    for (uint32_t j = at(s, idx)->next; j; j = at(s, j)->next)
        if (has_states(at(s, j))) at(s, j)->first += delta;
}

// Moves on by N the first index of every set whose states start at or behind
// X position `from`. X lies in list order without gaps, so these are the
// sets with states behind the place of `from` in the list; a pass over the
// set array finds them with fewer steps than the list. Sets without states
// have first index 0; a free set's is moved for nothing, as a set taken gets
// its own; the sets beyond the taken span are all free.
void shift_firsts_from(KXStates* s, int64_t from, int64_t N) {
    KXStateSet* sets = s->sets;
    const uint32_t span = s->taken_span;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < span; ++i)
        if (sets[i].first >= from) sets[i].first += N;
}

// Moves on by N the first index of every set with states behind idx in the
// list, whose states start at X position `from`: along the list when few
// sets lie behind it (near the tail), else by the pass over the set array.
void shift_firsts_behind(KXStates* s, uint32_t idx, int64_t from, int64_t N) {
    uint32_t j = at(s, idx)->next;
    for (uint32_t steps = s->taken_span / 16; j && steps; --steps) j = at(s, j)->next;
    if (j)
        shift_firsts_from(s, from, N);
    else
        shift_firsts_after(s, idx, N);
}

// Block bytes: offset of the next set in list order that has such bytes, or
// the end of the buffer.
uint32_t block_insert_point(const KXStates* s, uint32_t idx, bool a) {
    for (uint32_t j = s->sets[idx - 1].next; j; j = s->sets[j - 1].next) {
        const KXStateSet& o = s->sets[j - 1];
        if (a ? o.block_a_length : o.block_b_length) return a ? o.block_a_offset : o.block_b_offset;
    }
    return DynArrCount(a ? s->block_a : s->block_b);
}

// Moves the offsets of every other set whose bytes start at or behind `from`.
void shift_block_offsets(KXStates* s, uint32_t skip, bool a, uint32_t from, int64_t delta) {
    for (uint32_t j = s->pool->used_head; j; j = at(s, j)->next) {
        if (j == skip) continue;
        KXStateSet* o = at(s, j);
        uint32_t& off = a ? o->block_a_offset : o->block_b_offset;
        const uint32_t len = a ? o->block_a_length : o->block_b_length;
        if (len && off >= from) off = uint32_t(int64_t(off) + delta);
    }
}

// Room for the bytes is reserved by the caller.
void insert_block(KXStates* s, uint32_t idx, bool a, const void* bytes, uint32_t len) {
    if (!len) return;
    uint8_t* buf = a ? s->block_a : s->block_b;
    const uint32_t count = DynArrCount(buf);
    const uint32_t point = block_insert_point(s, idx, a);
    if (point < count) {
        shift_block_offsets(s, idx, a, point, len);
        std::memmove(buf + point + len, buf + point, count - point);
    }
    std::memcpy(buf + point, bytes, len);
    DynArrHdr(buf)->count = count + len;
    KXStateSet* set = at(s, idx);
    (a ? set->block_a_offset : set->block_b_offset) = point;
    (a ? set->block_a_length : set->block_b_length) = len;
}

void cut_block(KXStates* s, uint32_t idx, bool a) {
    KXStateSet* set = at(s, idx);
    uint32_t& len = a ? set->block_a_length : set->block_b_length;
    uint32_t& off = a ? set->block_a_offset : set->block_b_offset;
    if (!len) return;
    uint8_t* buf = a ? s->block_a : s->block_b;
    DynArrHeader* h = DynArrHdr(buf);
    std::memmove(buf + off, buf + off + len, h->count - off - len);
    h->count -= len;
    shift_block_offsets(s, idx, a, off + len, -int64_t(len));
    len = 0;
    off = 0;
}

// Re-lays the X/P allocation for a parameter capacity, with or without P.
int resize_arrays(KXStates* s, uint64_t cap, bool withP) {
    KXStatesConfig* cfg = s->config;
    const uint64_t oldCap = cfg->param_capacity;
    const bool hadP = s->P != nullptr;
    const uint64_t oldXoff = hadP ? oldCap * (oldCap + 1) / 2 : 0;
    const uint64_t newXoff = withP ? cap * (cap + 1) / 2 : 0;
    const uint64_t n = cfg->n;
    double* base = hadP ? s->P : s->X;
    double* nb;
    if (hadP == withP) {
        nb = static_cast<double*>(std::realloc(base, sizeof(double) * size_t(newXoff + cap)));
        if (!nb) return KXSTATES_NO_MEMORY;
        if (n) std::memmove(nb + newXoff, nb + oldXoff, sizeof(double) * n);
    } else {
        nb = static_cast<double*>(std::calloc(size_t(newXoff + cap), sizeof(double)));
        if (!nb) return KXSTATES_NO_MEMORY;
        if (n && s->X) std::memcpy(nb + newXoff, s->X, sizeof(double) * n);
        std::free(base);
    }
    s->P = withP ? nb : nullptr;
    s->X = nb + newXoff;
    cfg->param_capacity = uint32_t(cap);
    return 0;
}

// Room for `need` parameters: capacity + k x growth step, at least half as
// much again as before so that long runs of additions stay linear.
int grow_params(KXStates* s, uint64_t need) {
    KXStatesConfig* cfg = s->config;
    if (need <= cfg->param_capacity) return 0;
    if (s->mode & 1) return KXSTATES_POOL;
    if (need > 0xFFFFFFFFull) return KXSTATES_NO_MEMORY;
    const uint64_t step = cfg->param_grow ? cfg->param_grow : 1;
    const uint64_t cap = cfg->param_capacity;
    uint64_t target = cap + cap / 2;
    if (target < need) target = need;
    const uint64_t k = (target - cap + step - 1) / step;
    return resize_arrays(s, cap + (k ? k : 1) * step, !s->values_only);
}

int grow_pool(KXStates* s) {
    if (s->mode & 1) return KXSTATES_POOL;
    KXStatesConfig* cfg = s->config;
    const uint32_t cap = cfg->set_capacity;
    const uint32_t step = cfg->set_grow ? cfg->set_grow : 1;
    const uint64_t grow = cap == 0 ? step : (cap / 2 > step ? cap / 2 : step);
    const uint64_t ncap64 = uint64_t(cap) + grow;
    if (ncap64 > 0xFFFFFFFEull) return KXSTATES_NO_MEMORY;
    const uint32_t ncap = uint32_t(ncap64);
    const int fail = cap == 0 ? KXSTATES_POOL : KXSTATES_NO_MEMORY;
    void* sets = std::realloc(s->sets, sizeof(KXStateSet) * ncap);
    if (!sets) return fail;
    s->sets = static_cast<KXStateSet*>(sets);
    void* extras = std::realloc(s->extras, sizeof(KXStateSetExtra) * ncap);
    if (!extras) return fail;
    s->extras = static_cast<KXStateSetExtra*>(extras);
    std::memset(s->sets + cap, 0, sizeof(KXStateSet) * (ncap - cap));
    std::memset(s->extras + cap, 0, sizeof(KXStateSetExtra) * (ncap - cap));
    cfg->set_capacity = ncap;
    for (uint32_t i = cap + 1; i <= ncap; ++i) append_free(s, i);
    return 0;
}

int remove_states(KXStates* s, uint32_t idx) {
    KXStateSet* set = at(s, idx);
    if (!has_states(set)) return 0;
    kxstates::count_reshape(s);
    int64_t n = s->config->n;
    ptr_remove_params(&n, set->states, set->first, s->P, s->X);
    s->config->n = uint32_t(n);
    shift_firsts_after(s, idx, -int64_t(set->states));
    set->first = 0;
    return 0;
}

int release_set(KXStates* s, uint32_t idx) {
    kxstates::count_reshape(s);
    remove_states(s, idx);  // keeps X without gaps
    cut_block(s, idx, true);
    cut_block(s, idx, false);
    unlink_used(s, idx);
    KXStateSetExtra* ex = &s->extras[idx - 1];
    std::free(ex->priv);
    release_set_model(ex);
    *ex = KXStateSetExtra{};
    append_free(s, idx);
    return 0;
}

void reassign_firsts(KXStates* s) {
    int64_t pos = 1;
    for (uint32_t j = s->pool->used_head; j; j = at(s, j)->next) {
        KXStateSet* o = at(s, j);
        if (!has_states(o)) continue;
        o->first = pos;
        pos += o->states;
    }
}

void free_defs(KXStates* s) {
    if (s->defs_owned) {
        DynArrFreeT(&s->defs);
        DynArrFreeT(&s->def_data);
    }
    s->defs = nullptr;
    s->def_data = nullptr;
}

// Frees a descriptor table with the model references its descriptors hold.
void free_funcs_array(KXModelFuncs** f) {
    for (uint32_t i = 0; i < DynArrCount(*f); ++i) KXMDL_Release(&(*f)[i].model);
    DynArrFreeT(f);
}

// Array copy with the source's count; false when memory runs out.
template <typename T>
bool dup_array(T** out, const T* src, uint16_t growth) {
    *out = nullptr;
    const uint32_t n = DynArrCount(src);
    if (DynArrNewT(out, growth) || DynArrReserveT(out, n)) {
        DynArrFreeT(out);
        return false;
    }
    if (n) std::memcpy(static_cast<void*>(*out), src, sizeof(T) * n);
    DynArrHdr(*out)->count = n;
    return true;
}

bool dup_funcs(KXModelFuncs** out, const KXModelFuncs* src) {
    if (!dup_array(out, src, growth_field(1))) return false;
    for (uint32_t i = 0; i < DynArrCount(*out); ++i) KXMDL_Retain((*out)[i].model);
    return true;
}

// Drops the store's reference to its shared tables (the last one frees them).
void drop_shared(KXStates* s) {
    KXStatesShared* sh = s->shared;
    if (!sh) return;
    s->shared = nullptr;
    s->defs = nullptr;
    s->def_data = nullptr;
    s->funcs = nullptr;
    s->defs_owned = 0;
    s->funcs_owned = 0;
    if (sh->refs.fetch_sub(1) == 1) {
        DynArrFreeT(&sh->defs);
        DynArrFreeT(&sh->def_data);
        free_funcs_array(&sh->funcs);
        std::free(sh);
    }
}

// Before a store changes its definitions or descriptors: private copies of
// shared tables, so that the stores sharing them keep theirs.
int unshare(KXStates* s) {
    KXStatesShared* sh = s->shared;
    if (!sh) return 0;
    KXStateDef* defs = nullptr;
    uint8_t* data = nullptr;
    KXModelFuncs* funcs = nullptr;
    if ((sh->defs && !dup_array(&defs, sh->defs, growth_field(5))) ||
        (sh->def_data && !dup_array(&data, sh->def_data, growth_field(4096))) ||
        (sh->funcs && !dup_funcs(&funcs, sh->funcs))) {
        DynArrFreeT(&defs);
        DynArrFreeT(&data);
        free_funcs_array(&funcs);
        return KXSTATES_NO_MEMORY;
    }
    drop_shared(s);
    s->defs = defs;
    s->def_data = data;
    s->funcs = funcs;
    s->defs_owned = 1;
    s->funcs_owned = 1;
    return 0;
}

}  // namespace

// Creation and release ---------------------------------------------------

int KXStatesNewX(KXStates** out, int shell, int no_lock) {
    static std::atomic<uint64_t> serials{0};
    KXStatesFree(out);
    KXStates* s = static_cast<KXStates*>(std::calloc(1, sizeof(KXStates)));
    if (!s) return KXSTATES_NO_MEMORY;
    s->format = 1;
    s->layout_changes.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    s->mode = shell ? 1 : 0;
    s->config = static_cast<KXStatesConfig*>(std::calloc(1, sizeof(KXStatesConfig)));
    s->stats = static_cast<KXStatesStatistics*>(std::calloc(1, sizeof(KXStatesStatistics)));
    s->min_step = static_cast<double*>(std::malloc(sizeof(double)));
    s->pool = static_cast<KXStatesPool*>(std::calloc(1, sizeof(KXStatesPool)));
    s->defs_owned = 1;
    s->funcs_owned = 1;
    if (!s->config || !s->stats || !s->min_step || !s->pool || DynArrNewT(&s->defs, growth_field(5)) ||
        DynArrNewT(&s->def_data, growth_field(4096)) || DynArrNewT(&s->funcs, growth_field(1)) ||
        DynArrNewT(&s->block_a, growth_field(128)) || DynArrNewT(&s->block_b, growth_field(256))) {
        KXStatesFree(&s);
        return KXSTATES_NO_MEMORY;
    }
    s->config->set_grow = 10;
    s->config->param_grow = 10;
    s->config->stats_size = sizeof(KXStatesStatistics);
    s->config->min_step_size = sizeof(double);
    *s->min_step = 0.01;
    s->n = &s->config->n;
    if (!no_lock) {
        const int rc = TLWCreateRWLock(nullptr, &s->lock);
        if (rc != 0) {
            KXStatesFree(&s);
            return rc;
        }
    }
    *out = s;
    return 0;
}

int KXStatesNewMode(KXStates** s, int shell) { return KXStatesNewX(s, shell, 0); }

int KXStatesNew(KXStates** s) { return KXStatesNewMode(s, 0); }

int KXStatesFree(KXStates** ps) {
    if (!ps || !*ps) return 0;
    KXStates* s = *ps;
    if (s->extras && s->config)
        for (uint32_t i = 0; i < s->config->set_capacity; ++i) {
            std::free(s->extras[i].priv);
            release_set_model(&s->extras[i]);
        }
    std::free(s->extras);
    std::free(s->sets);
    std::free(s->P ? s->P : s->X);
    DynArrFreeT(&s->block_a);
    DynArrFreeT(&s->block_b);
    if (s->shared) {
        drop_shared(s);
    } else {
        free_defs(s);
        if (s->funcs_owned) free_funcs_array(&s->funcs);
    }
    std::free(s->stats);
    std::free(s->config);
    std::free(s->min_step);
    std::free(s->pool);
    if (s->lock) TLWCloseRWLock(&s->lock);
    std::free(s);
    *ps = nullptr;
    return 0;
}

namespace {

// Zeroes the extras of sets from .. to - 1 (0-based), releasing what they own.
void clear_extras(KXStates* s, uint32_t from, uint32_t to) {
    KXStateSetExtra* extras = s->extras;
    for (uint32_t i = from; i < to; ++i) {
        KXStateSetExtra& ex = extras[i];
        if (ex.priv || ex.model) [[unlikely]] {
            std::free(ex.priv);
            if (ex.model) release_set_model(&ex);
        }
        ex = KXStateSetExtra{};
    }
}

// What KXStatesClear does besides the sets' links and extras.
void clear_rest(KXStates* s, uint32_t cap) {
    s->taken_span = 0;
    *s->pool = KXStatesPool{0, 0, cap ? 1u : 0u, cap};
    s->config->n = 0;
    DynArrClear(s->block_a);
    DynArrClear(s->block_b);
    s->stats->week = 0;
    s->stats->seconds = 0.0;
    std::memset(s->stats->block[0], 0, sizeof s->stats->block[0]);
}

}  // namespace

void kxstates::relink_free(KXStates* s, uint32_t upto) {
    const uint32_t cap = s->config->set_capacity;
    if (upto > cap) upto = cap;
    for (uint32_t i = 1; i <= upto; ++i) {
        KXStateSet* set = at(s, i);
        set->prev = i - 1;
        set->next = i + 1;
    }
    if (cap) at(s, cap)->next = 0;
}

int KXStatesClear(KXStates* s, int locked) {
    if (!s) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::count_reshape(s);
    const uint32_t cap = s->config->set_capacity;
    // Only sets taken since the last clear can hold extras; a free set's
    // are all zero, so each is zeroed without testing the rest.
    const uint32_t span = s->taken_span < cap ? s->taken_span : cap;
    clear_extras(s, 0, span);
    // Every set goes back to the free list in index order; a set taken from
    // it gets its other fields then, so only the links are written here.
    // Since the last clear only the sets taken (up to the taken span) have
    // other links: a take from the head also clears the prev link of the set
    // behind it, a release writes the next link of the free list's tail,
    // which beyond the span is the last set, and growth links its new sets
    // in order once every set was taken. So the links up to the one behind
    // the span and the last set's next link are all that need writing.
    kxstates::relink_free(s, span < cap ? span + 1 : cap);
    clear_rest(s, cap);
    return 0;
}

// Definitions and descriptors ---------------------------------------------

int KXStatesAddModelFunc(KXStates* s, const KXModelFuncs* desc, uint32_t* out_index) {
    if (!s || !desc) return KXSTATES_NO_SET;
    kxstates::count_reshape(s);
    if (unshare(s)) return KXSTATES_NO_MEMORY;
    if (!s->funcs) {
        if (DynArrNewT(&s->funcs, growth_field(1))) return KXSTATES_NO_MEMORY;
        s->funcs_owned = 1;
    }
    if (DynArrAppendT(&s->funcs, desc)) return KXSTATES_NO_MEMORY;
    KXMDL_Retain(desc->model);
    if (out_index) *out_index = DynArrCount(s->funcs);
    return 0;
}

int KXStatesAddDefinitionX(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                           uint32_t id_count, uint32_t states_per_block, uint32_t extra_blocks, uint8_t init_values,
                           uint8_t option, uint8_t apriori_kind, uint32_t data_length, const void* data,
                           uint32_t block_width, uint32_t model_func, uint32_t* out_index, uint32_t flags) {
    if (!s) return KXSTATES_NO_SET;
    if (s->mode & 1) return KXSTATES_DEFS_FULL;
    if (id_count > KX_MAX_SET_IDS) return KXSTATES_BAD_ID_COUNT;
    kxstates::count_reshape(s);
    if (unshare(s)) return KXSTATES_NO_MEMORY;
    if (!s->defs) {
        s->defs_owned = 1;
        if (DynArrNewT(&s->defs, growth_field(10)) || DynArrNewT(&s->def_data, growth_field(4096))) {
            free_defs(s);
            return KXSTATES_NO_MEMORY;
        }
    }
    if (!data) data_length = 0;
    if (DynArrReserveT(&s->defs, 1) || DynArrReserveT(&s->def_data, data_length)) return KXSTATES_NO_MEMORY;
    uint8_t seq = 0;
    const bool any = KXStatesFindLastDefinition(s->defs, category, sub_category, sub_sub_category, &seq) != 0;
    KXStateDef d{};
    d.flags = flags;
    d.category = category;
    d.sub_category = sub_category;
    d.sub_sub_category = sub_sub_category;
    d.sequence = any ? uint8_t(seq + 1) : 0;
    d.option = option;
    d.id_count = id_count;
    d.states_per_block = states_per_block;
    d.extra_blocks = extra_blocks;
    d.init_values = init_values;
    d.apriori_kind = apriori_kind;
    d.data_length = data_length;
    DynArrHeader* dh = DynArrHdr(s->def_data);
    d.data_offset = dh->count;
    d.block_width = block_width;
    d.model_func = model_func;
    if (data_length) {
        std::memcpy(s->def_data + dh->count, data, data_length);
        dh->count += data_length;
    }
    (void)DynArrAppendT(&s->defs, &d);  // room reserved above
    if (out_index) *out_index = DynArrCount(s->defs);
    return 0;
}

int KXStatesAddDefinition(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                          uint32_t id_count, uint32_t states_per_block, uint32_t extra_blocks, uint8_t init_values,
                          uint8_t option, uint8_t apriori_kind, uint32_t data_length, const void* data,
                          uint32_t block_width, uint32_t model_func, uint32_t* out_index) {
    return KXStatesAddDefinitionX(s, category, sub_category, sub_sub_category, id_count, states_per_block, extra_blocks,
                                  init_values, option, apriori_kind, data_length, data, block_width, model_func,
                                  out_index, 0);
}

namespace {
bool def_matches(const KXStateDef& d, uint8_t c, uint8_t sc, uint8_t ssc) {
    return d.category == c && d.sub_category == sc && d.sub_sub_category == ssc;
}
}  // namespace

uint32_t KXStatesFindDefinition(const KXStateDef* defs, uint8_t category, uint8_t sub_category,
                                uint8_t sub_sub_category, int start, uint8_t* out_sequence) {
    const uint32_t count = DynArrCount(defs);
    for (uint32_t i = start < 0 ? 0 : uint32_t(start); i < count; ++i)
        if (def_matches(defs[i], category, sub_category, sub_sub_category)) {
            if (out_sequence) *out_sequence = defs[i].sequence;
            return i + 1;
        }
    return 0;
}

uint32_t KXStatesFindLastDefinition(const KXStateDef* defs, uint8_t category, uint8_t sub_category,
                                    uint8_t sub_sub_category, uint8_t* out_sequence) {
    for (uint32_t i = DynArrCount(defs); i > 0; --i)
        if (def_matches(defs[i - 1], category, sub_category, sub_sub_category)) {
            if (out_sequence) *out_sequence = defs[i - 1].sequence;
            return i;
        }
    return 0;
}

int KXStatesCopyDefinitions(KXStates* dst, const KXStates* src) {
    if (!dst || !src) return KXSTATES_NO_SET;
    if (dst == src) return 0;
    kxstates::count_reshape(dst);
    if (unshare(dst)) return KXSTATES_NO_MEMORY;
    KXStateDef* defs = nullptr;
    uint8_t* data = nullptr;
    const uint32_t nd = DynArrCount(src->defs);
    const uint32_t nb = DynArrCount(src->def_data);
    if (DynArrNewT(&defs, growth_field(5)) || DynArrNewT(&data, growth_field(4096)) || DynArrReserveT(&defs, nd) ||
        DynArrReserveT(&data, nb)) {
        DynArrFreeT(&defs);
        DynArrFreeT(&data);
        return KXSTATES_NO_MEMORY;
    }
    if (nd) std::memcpy(defs, src->defs, sizeof(KXStateDef) * nd);
    if (nb) std::memcpy(data, src->def_data, nb);
    DynArrHdr(defs)->count = nd;
    DynArrHdr(data)->count = nb;
    free_defs(dst);
    dst->defs = defs;
    dst->def_data = data;
    dst->defs_owned = 1;
    return 0;
}

int KXStatesCopyModelFuncs(KXStates* dst, const KXStates* src) {
    if (!dst || !src) return KXSTATES_NO_SET;
    if (dst == src) return 0;
    kxstates::count_reshape(dst);
    if (unshare(dst)) return KXSTATES_NO_MEMORY;
    KXModelFuncs* funcs = nullptr;
    if (!dup_funcs(&funcs, src->funcs)) return KXSTATES_NO_MEMORY;
    if (dst->funcs_owned) free_funcs_array(&dst->funcs);
    dst->funcs = funcs;
    dst->funcs_owned = 1;
    return 0;
}

int KXStatesShareDefinitions(KXStates* dst, KXStates* src) {
    if (!dst || !src) return KXSTATES_NO_SET;
    if (dst == src || (dst->shared && dst->shared == src->shared)) return 0;
    // The source's tables may move into the shared block (the same content).
    kxstates::count_reshape(dst);
    kxstates::count_reshape(src);
    if (!src->shared) {
        auto* sh = static_cast<KXStatesShared*>(std::calloc(1, sizeof(KXStatesShared)));
        if (!sh) return KXSTATES_NO_MEMORY;
        sh->refs = 1;
        // A table the source only borrows is copied into the shared block
        // rather than taken over.
        if (!src->defs_owned && src->defs) {
            KXStatesShared tmp{};
            if (!dup_array(&tmp.defs, src->defs, growth_field(5)) ||
                !dup_array(&tmp.def_data, src->def_data, growth_field(4096))) {
                DynArrFreeT(&tmp.defs);
                std::free(sh);
                return KXSTATES_NO_MEMORY;
            }
            src->defs = tmp.defs;
            src->def_data = tmp.def_data;
        }
        if (!src->funcs_owned && src->funcs) {
            KXModelFuncs* f = nullptr;
            if (!dup_funcs(&f, src->funcs)) {
                std::free(sh);
                return KXSTATES_NO_MEMORY;
            }
            src->funcs = f;
        }
        sh->defs = src->defs;
        sh->def_data = src->def_data;
        sh->funcs = src->funcs;
        src->shared = sh;
        src->defs_owned = 0;
        src->funcs_owned = 0;
    }
    if (dst->shared) {
        drop_shared(dst);
    } else {
        free_defs(dst);
        if (dst->funcs_owned) free_funcs_array(&dst->funcs);
        dst->funcs = nullptr;
    }
    KXStatesShared* sh = src->shared;
    ++sh->refs;
    dst->shared = sh;
    dst->defs = sh->defs;
    dst->def_data = sh->def_data;
    dst->funcs = sh->funcs;
    dst->defs_owned = 0;
    dst->funcs_owned = 0;
    return 0;
}

// Sets ----------------------------------------------------------------------

KXStateSet* KXStatesGetSet(KXStates* s, uint32_t set) { return is_set_in_use(s, set) ? at(s, set) : nullptr; }

namespace {

// Takes the first set of the free list, growing the pool when it is empty.
[[gnu::always_inline]] inline int take_free(KXStates* s, uint32_t* out_index) {
    if (!s->pool->free_head) {
        const int rc = grow_pool(s);
        if (rc != 0) return rc;
    }
    kxstates::count_addition(s);
    const uint32_t idx = s->pool->free_head;
    KXStateSet* set = at(s, idx);
    s->pool->free_head = set->next;
    if (set->next)
        at(s, set->next)->prev = 0;
    else
        s->pool->free_tail = 0;
    if (idx > s->taken_span) s->taken_span = idx;
    *out_index = idx;
    return 0;
}

// A set to add; its definition and identifiers are checked by the caller.
struct NewSetSpec {
    uint32_t definition;  // 1-based
    uint32_t id_count;
    const uint16_t* ids;
    int week;  // creation epoch, also the set's own
    double seconds;
    uint32_t states;
    const double* values;     // initial values; null: zeros
    const double* variances;  // with a covariance only
    uint32_t block_a_length;  // 0 when there are no bytes
    const void* block_a;
    uint32_t block_b_length;
    const void* block_b;
    int32_t value;
    void* user;
};

// The first `count` identifier words, the rest 0.
inline void put_ids(uint16_t* dst, const uint16_t* ids, uint32_t count) {
    uint16_t w[KX_MAX_SET_IDS] = {};
    switch (count) {
        case 6: w[5] = ids[5]; [[fallthrough]];
        case 5: w[4] = ids[4]; [[fallthrough]];
        case 4: w[3] = ids[3]; [[fallthrough]];
        case 3: w[2] = ids[2]; [[fallthrough]];
        case 2: w[1] = ids[1]; [[fallthrough]];
        case 1: w[0] = ids[0]; [[fallthrough]];
        default: break;
    }
    std::memcpy(dst, w, sizeof w);
}

// Adds a set at its sorted place with its states and blocks; the later sets'
// first indices and block offsets move on. The epoch, the statistics, the
// related set and the model initialisation are the caller's. Inlined into
// its two callers, which add thousands of sets an epoch.
[[gnu::always_inline]] inline int add_set(KXStates* s, const NewSetSpec& p, uint32_t* out_index) {
    const uint32_t N = p.states;
    int rc = grow_params(s, uint64_t(s->config->n) + N);
    if (rc != 0) return rc;
    if (DynArrReserveT(&s->block_a, p.block_a_length) || DynArrReserveT(&s->block_b, p.block_b_length))
        return KXSTATES_NO_MEMORY;
    uint32_t idx = 0;
    rc = take_free(s, &idx);
    if (rc != 0) return rc;

    // Every field is written: a set taken from the free list holds old ones.
    KXStateSet* set = at(s, idx);
    s->extras[idx - 1] = KXStateSetExtra{nullptr, p.user, nullptr, nullptr, 1};
    set->created_week = set->week = uint16_t(p.week);
    set->created_seconds = set->seconds = p.seconds;
    set->definition = uint16_t(p.definition - 1);
    set->id_count = uint16_t(p.id_count);
    put_ids(set->ids, p.ids, p.id_count);
    set->states = 0;
    set->first = 0;
    set->value = p.value;
    set->block_a_length = set->block_a_offset = 0;
    set->block_b_length = set->block_b_offset = 0;
    link_sorted(s, idx);
    const bool at_tail = set->next == 0;

    if (N > 0) {
        int64_t n = s->config->n;
        if (at_tail && !s->P) {
            // Nothing behind it: the values go to the end of X.
            double* x = s->X + n;
            if (p.values)
                for (uint32_t k = 0; k < N; ++k) x[k] = p.values[k];
            else
                for (uint32_t k = 0; k < N; ++k) x[k] = 0.0;
            set->first = n + 1;
            n += N;
        } else {
            const int64_t first = at_tail ? n + 1 : next_first(s, idx);
            if (first <= n) shift_firsts_behind(s, idx, first, N);
            ptr_insert_params(&n, N, first, s->P, s->X, s->P ? p.variances : nullptr, p.values);
            set->first = first;
        }
        s->config->n = uint32_t(n);
        set->states = N;
    }
    insert_block(s, idx, true, p.block_a, p.block_a_length);
    insert_block(s, idx, false, p.block_b, p.block_b_length);
    *out_index = idx;
    return 0;
}

// KXStatesAddStatistics(s, dof, 1, 0.0).
void add_dof(KXStates* s, int dof) {
    for (KXStatPair& p : s->stats->block[0]) {
        p.count += dof;
        p.sum += 0.0;
    }
}

}  // namespace

int KXStatesNewSet(KXStates* s, uint32_t* out_index) {
    if (!s || !s->pool) return KXSTATES_NO_SET;
    uint32_t idx = 0;
    const int rc = take_free(s, &idx);
    if (rc != 0) return rc;
    kxstates::count_reshape(s);  // taken, but on neither list
    std::memset(at(s, idx), 0, sizeof(KXStateSet));
    s->extras[idx - 1] = KXStateSetExtra{};
    if (out_index) *out_index = idx;
    return 0;
}

int KXStatesAddSetX(KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids, int week,
                    const double* values, double seconds, const double* variances, uint32_t block_b_length,
                    const void* block_b, uint32_t block_a_length, const void* block_a, int32_t value,
                    uint32_t* out_index, void* user, uint32_t related, int locked, uint32_t explicit_count) {
    if (!s || !s->pool) return KXSTATES_NO_SET;
    // Checked before anything changes, so a refused set costs nothing.
    if (const int rc = kxstates::check_addition(s, definition, id_count, ids)) return rc;
    const KXStateDef& def = s->defs[definition - 1];
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::move_epoch(s, week, seconds);

    uint32_t N = def.states_per_block * (def.extra_blocks + 1);
    if (explicit_count && (def.flags & 1)) N = explicit_count;
    const uint32_t lenA = (block_a_length && block_a) ? block_a_length : 0;
    const uint32_t lenB = (block_b_length && block_b) ? block_b_length : 0;
    const double* init = ((def.init_values || s->keep_initial) && values) ? values : nullptr;
    const uint32_t model_func = def.model_func;  // the definitions may be replaced by an initialisation
    const NewSetSpec spec{definition, id_count, ids,     week, seconds, N,     init,
                          variances,  lenA,     block_a, lenB, block_b, value, user};
    uint32_t idx = 0;
    const int rc = add_set(s, spec, &idx);
    if (rc != 0) return rc;
    if (out_index) *out_index = idx;

    KXStateSet* set = at(s, idx);
    if (related && s->P && N > 0) {
        const KXStateSet* r = KXStatesGetSet(s, related);
        if (r && r != set && has_states(r))
            ptr_copy_params(s->config->n, s->P, s->X, r->first, set->first, r->states < N ? r->states : N, variances);
    }
    if (!(s->mode & 2) && !s->values_only && model_func && model_func <= DynArrCount(s->funcs)) {
        const KXModelFuncs& f = s->funcs[model_func - 1];
        if (f.init) f.init(s, idx, week, f.init_user, seconds);
    }
    add_dof(s, -int(N));
    return 0;
}

int kxstates::append_copies(KXStates* dst, const KXStates* src, uint32_t from, int week, double seconds) {
    for (uint32_t j = from; j; j = src->sets[j - 1].next) {
        const KXStateSet* set = &src->sets[j - 1];
        if (!has_states(set)) continue;
        const uint32_t definition = uint32_t(set->definition) + 1;
        if (definition > DynArrCount(dst->defs)) return KXSTATES_BAD_DEFINITION;
        const KXStateDef& def = dst->defs[definition - 1];
        if (set->id_count != def.id_count || set->id_count > KX_MAX_SET_IDS) return KXSTATES_BAD_ID_COUNT;
        uint32_t N = def.states_per_block * (def.extra_blocks + 1);
        if (def.flags & 1) N = set->states;
        // The copy's values are the source's at the first index its value
        // field names.
        const int32_t value = int32_t(set->first);
        const KXStateSetExtra& ex = src->extras[j - 1];
        const NewSetSpec spec{definition,
                              set->id_count,
                              set->ids,
                              week,
                              seconds,
                              N,
                              value > 0 ? src->X + (value - 1) : nullptr,
                              nullptr,
                              set->block_a_length,
                              set->block_a_length ? src->block_a + set->block_a_offset : nullptr,
                              set->block_b_length,
                              set->block_b_length ? src->block_b + set->block_b_offset : nullptr,
                              value,
                              ex.user};
        uint32_t idx = 0;
        const int rc = add_set(dst, spec, &idx);
        if (rc != 0) return rc;
        if (ex.model) {
            KXStateSetExtra& dex = dst->extras[idx - 1];
            dex.model = KXMDL_Retain(ex.model);
            dex.user = ex.model;
        }
        KXStateSet* d = at(dst, idx);
        d->week = set->week;
        d->seconds = set->seconds;
    }
    return 0;
}

int kxstates::set_order(const KXStates* s, const KXStateSet* a, const KXStateSet* b) { return compare_sets(s, a, b); }

int KXStatesAddSet(KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids, int week,
                   const double* values, double seconds, const double* variances, uint32_t block_b_length,
                   const void* block_b, uint32_t block_a_length, const void* block_a, int32_t value,
                   uint32_t* out_index, void* user, uint32_t related, int locked) {
    return KXStatesAddSetX(s, definition, id_count, ids, week, values, seconds, variances, block_b_length, block_b,
                           block_a_length, block_a, value, out_index, user, related, locked, 0);
}

void KXStatesSetSetEpoch(KXStates* s, uint32_t set, int week, double seconds) {
    if (!is_set_in_use(s, set)) return;
    kxstates::count_content(s, set);
    KXStateSet* p = at(s, set);
    p->week = uint16_t(week);
    p->seconds = seconds;
}

void KXStatesValuesWritten(KXStates* s, uint32_t set) {
    if (is_set_in_use(s, set)) kxstates::count_content(s, set);
}

namespace {

// Whether move_epoch(week, seconds), once run, leaves the statistics as they
// are when run again: a week they can hold and seconds equal to themselves.
bool epoch_settles(int week, double seconds) { return week >= 1 && week <= 0xFFFF && seconds == seconds; }

// `count` calls of add_dof(s, -int(N)). Degrees of freedom that are whole
// numbers and stay within 2^53 take the run's total in one subtraction,
// which is exact as each of the single ones would be.
void add_dof_run(KXStates* s, uint32_t N, uint32_t count) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    const double total = double(N) * double(count);
    for (KXStatPair& p : s->stats->block[0]) {
        if (N <= 0x7FFFFFFFu && p.count == std::floor(p.count) && std::fabs(p.count) + total <= kExact)
            p.count += 0.0 - total;
        else
            for (uint32_t i = 0; i < count; ++i) p.count += -int(N);
        p.sum += 0.0;
    }
}

// Order of two identifier lists of one definition, as compare_sets gives it.
inline int compare_ids(const uint16_t* a, const uint16_t* b, uint32_t id_count) {
    for (uint32_t k = 0; k < id_count; ++k)
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    return 0;
}

// Up to four identifier words as one number that orders as they do.
inline uint64_t packed_ids(const uint16_t* w, uint32_t id_count) {
    uint64_t key = 0;
    for (uint32_t k = 0; k < id_count; ++k) key = key << 16 | w[k];
    return key;
}

// What the sets of a run share: definition, identifier and state counts,
// initial values (null: zeros), creation epoch and own epoch.
struct RunSpec {
    uint32_t definition;  // 1-based
    uint32_t id_count;
    uint32_t states;
    const double* init;
    int week;
    double seconds;
    int own_week;
    double own_seconds;
};

// Up to four identifier words as one number that orders as they do; K of
// them when K is given, else id_count.
template <uint32_t K>
inline uint64_t run_key(const uint16_t* w, uint32_t id_count) {
    if constexpr (K == 4 && std::endian::native == std::endian::little) {
        // One load: the byte swap puts w[0] on top with each word's bytes
        // swapped, which the swap within the words mends.
        uint64_t v;
        std::memcpy(&v, w, sizeof v);
        v = __builtin_bswap64(v);
        return (v >> 8 & 0x00FF00FF00FF00FFull) | (v & 0x00FF00FF00FF00FFull) << 8;
    } else if constexpr (K == 4) {
        return uint64_t(w[0]) << 48 | uint64_t(w[1]) << 32 | uint64_t(w[2]) << 16 | w[3];
    } else {
        return packed_ids(w, id_count);
    }
}

// What every set of a run gets, taken apart from the run's spec so that a
// pass keeps it in registers.
struct RunRecord {
    uint16_t created_week;
    uint16_t own_week;
    uint16_t definition;  // 0-based
    uint16_t id_count;
    double created_seconds;
    double own_seconds;
};

// A run's set written whole, field by field (a copy of a whole prototype
// goes through the stack): linked behind `tail`, the words of w (K of them
// when K is given, else id_count), no states yet.
template <uint32_t K>
[[gnu::always_inline]] inline void put_run_set(KXStateSet* set, const RunRecord& f, uint32_t tail, const uint16_t* w,
                                               uint32_t duplicate) {
    set->prev = tail;
    set->next = 0;
    set->created_week = f.created_week;
    set->created_seconds = f.created_seconds;
    set->week = f.own_week;
    set->seconds = f.own_seconds;
    set->definition = f.definition;
    set->id_count = f.id_count;
    if constexpr (K != 0) {
        static_assert(K <= KX_MAX_SET_IDS);
        std::memcpy(set->ids, w, sizeof(uint16_t) * K);
        for (uint32_t k = K; k < KX_MAX_SET_IDS; ++k) set->ids[k] = 0;
    } else {
        put_ids(set->ids, w, f.id_count);
    }
    set->duplicate = duplicate;
    set->states = 0;
    set->first = 0;
    set->value = 0;
    set->block_a_length = set->block_a_offset = 0;
    set->block_b_length = set->block_b_offset = 0;
}

// add_set for the sets of a run as long as each goes behind the list's tail
// (sorts at or behind it), into a store without covariance whose block
// buffers exist: no search for the place, no blocks, the states at the end
// of X. Each set is written whole from the fields the run's sets share, in
// one pass that keeps the list ends, the free list's head, the duplicate
// count and X's count in registers: the free head's back link and the pool
// are written once the pass stops or the pool must grow. K: the identifier
// count when known (4), else 0. Returns the sets added; it stops at the first
// set that sorts before the tail or on an error (*out_rc).
template <uint32_t K>
uint32_t append_run(KXStates* s, const RunSpec& r, uint32_t count, const uint16_t* ids, uint32_t* out_indices,
                    int* out_rc) {
    const uint32_t id_count = K ? K : r.id_count;
    const uint32_t N = r.states;
    const double* const init = r.init;
    KXStatesPool* const pool = s->pool;
    // X grows set by set as add_set grows it, unless it holds the whole run.
    const bool room = uint64_t(s->config->n) + uint64_t(N) * count <= s->config->param_capacity;
    const bool packed = id_count <= 4;
    const uint16_t definition = uint16_t(r.definition - 1);
    const RunRecord rec{uint16_t(r.week), uint16_t(r.own_week), definition, uint16_t(id_count),
                        r.seconds,        r.own_seconds};
    // Kept here and stored once: the pool's growth and X's read neither.
    uint32_t n = s->config->n;
    uint32_t span = s->taken_span;
    uint32_t tail = pool->used_tail;
    uint32_t head = pool->free_head;
    uint32_t dup = tail ? at(s, tail)->duplicate : 0;  // the tail's
    KXStateSet* sets = s->sets;
    KXStateSetExtra* extras = s->extras;
    double* X = s->X;
    uint64_t key = 0;
    uint32_t added = 0;
    // Set `added`, just written, becomes the used list's tail.
    const auto link_behind_tail = [&](uint32_t idx) {
        if (tail)
            sets[tail - 1].next = idx;
        else
            pool->used_head = idx;
        tail = idx;
        if (out_indices) out_indices[added] = idx;
    };
    if constexpr (K == 4) {
        // Sets of one state in strictly ascending order, behind a tail that
        // sorts before the first, while the free list lasts (X has room):
        // every duplicate number is 0 and nothing calls out, so the pass
        // keeps to registers. The loop below goes on where it stops.
        bool go = room && N == 1 && count;
        if (go && tail) {
            KXStateSet first{};
            first.definition = definition;
            first.id_count = uint16_t(K);
            put_ids(first.ids, ids, K);
            go = compare_sets(s, at(s, tail), &first) < 0;
        }
        for (; go && added < count && head; ++added) {
            const uint16_t* w = ids + size_t(added) * K;
            const uint64_t k = run_key<K>(w, K);
            if (added && !(key < k)) break;
            key = k;
            const uint32_t idx = head;
            KXStateSet* set = &sets[idx - 1];
            head = set->next;
            span = idx > span ? idx : span;
            extras[idx - 1] = KXStateSetExtra{nullptr, nullptr, nullptr, nullptr, 1};
            put_run_set<K>(set, rec, tail, w, 0);
            set->states = 1;
            set->first = int64_t(n) + 1;
            X[n++] = init ? init[added] : 0.0;
            link_behind_tail(idx);
        }
        if (added) dup = 0;
    }
    for (; added < count; ++added) {
        const uint16_t* w = ids + size_t(added) * id_count;
        int c = 0;
        if (packed) {
            // The tail is the run's previous set.
            const uint64_t prev = key;
            key = run_key<K>(w, id_count);
            if (added) c = prev < key ? -1 : (prev > key ? 1 : 0);
        } else if (added) {
            c = compare_ids(w - id_count, w, id_count);
        }
        if (!added && tail) {
            KXStateSet first{};
            first.definition = definition;
            first.id_count = uint16_t(id_count);
            put_ids(first.ids, w, id_count);
            c = compare_sets(s, at(s, tail), &first);
        }
        if (c > 0) break;
        int rc = 0;
        if (!room) {
            s->config->n = n;
            rc = grow_params(s, uint64_t(n) + N);
            X = s->X;
        }
        // take_free with the free head kept here: the pool grows as take_free
        // grows it, from a free list left empty.
        if (rc == 0 && !head) {
            pool->free_head = pool->free_tail = 0;
            rc = grow_pool(s);
            head = pool->free_head;
            sets = s->sets;
            extras = s->extras;
        }
        if (rc != 0) {
            *out_rc = rc;
            break;
        }
        const uint32_t idx = head;
        KXStateSet* set = &sets[idx - 1];
        head = set->next;
        span = idx > span ? idx : span;

        extras[idx - 1] = KXStateSetExtra{nullptr, nullptr, nullptr, nullptr, 1};
        // Behind the tail: an equal key counts on from it.
        dup = c == 0 && tail ? dup + 1 : 0;
        put_run_set<K>(set, rec, tail, w, dup);
        set->states = N;
        if (N > 0) {
            double* x = X + n;
            if (N == 1) {  // most runs: one value a set
                *x = init ? init[added] : 0.0;
            } else if (init) {
                const double* v = init + size_t(added) * N;
                for (uint32_t k = 0; k < N; ++k) x[k] = v[k];
            } else {
                for (uint32_t k = 0; k < N; ++k) x[k] = 0.0;
            }
            set->first = int64_t(n) + 1;
            n += N;
        }
        link_behind_tail(idx);
    }
    if (added) {
        // What the takes leave: the free list starts at the set behind the
        // last one taken, with no link back; the used list ends at the last.
        pool->free_head = head;
        if (head)
            sets[head - 1].prev = 0;
        else
            pool->free_tail = 0;
        pool->used_tail = tail;
        s->last_linked = tail;
    }
    s->config->n = n;
    s->taken_span = span;
    return added;
}

// KXStatesAddSetRun with the sets' own epoch given apart from their
// creation epoch.
int add_set_run(KXStates* s, uint32_t definition, uint32_t count, const uint16_t* ids, int week, const double* values,
                double seconds, int own_week, double own_seconds, uint32_t* out_indices, int locked) {
    if (out_indices && count) std::memset(out_indices, 0, sizeof(uint32_t) * count);
    if (count == 0) return 0;
    if (!s || !s->pool) return KXSTATES_NO_SET;
    if (definition == 0 || definition > DynArrCount(s->defs)) return KXSTATES_BAD_DEFINITION;
    const KXStateDef& def = s->defs[definition - 1];
    const uint32_t id_count = def.id_count;
    if (id_count > KX_MAX_SET_IDS || (id_count && !ids)) return KXSTATES_BAD_ID_COUNT;
    const uint32_t N = def.states_per_block * (def.extra_blocks + 1);
    const bool init_model = !(s->mode & 2) && !s->values_only && def.model_func &&
                            def.model_func <= DynArrCount(s->funcs) && s->funcs[def.model_func - 1].init;
    const auto own_epoch = [&](uint32_t idx) {
        KXStateSet* p = at(s, idx);
        p->week = uint16_t(own_week);
        p->seconds = own_seconds;
    };
    if (init_model || !epoch_settles(week, seconds)) {
        // A model initialisation or an epoch that moves the statistics again
        // between the sets: set by set.
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t idx = 0;
            const int rc = KXStatesAddSet(s, definition, id_count, ids + size_t(i) * id_count, week,
                                          values ? values + size_t(i) * N : nullptr, seconds, nullptr, 0, nullptr, 0,
                                          nullptr, 0, &idx, nullptr, 0, locked);
            if (rc != 0) return rc;
            own_epoch(idx);
            if (out_indices) out_indices[i] = idx;
        }
        return 0;
    }
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::move_epoch(s, week, seconds);
    kxstates::count_addition(s);  // the register passes take no set through take_free
    const double* init = ((def.init_values || s->keep_initial) && values) ? values : nullptr;
    uint32_t added = 0;
    int rc = 0;
    if (!s->P && s->block_a && s->block_b) {
        const RunSpec r{definition, id_count, N, init, week, seconds, own_week, own_seconds};
        added = id_count == 4 ? append_run<4>(s, r, count, ids, out_indices, &rc)
                              : append_run<0>(s, r, count, ids, out_indices, &rc);
    }
    for (; rc == 0 && added < count; ++added) {
        const NewSetSpec spec{definition,
                              id_count,
                              ids + size_t(added) * id_count,
                              week,
                              seconds,
                              N,
                              init ? init + size_t(added) * N : nullptr,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr};
        uint32_t idx = 0;
        rc = add_set(s, spec, &idx);
        if (rc != 0) break;
        own_epoch(idx);
        if (out_indices) out_indices[added] = idx;
    }
    if (added) add_dof_run(s, N, added);
    return rc;
}

}  // namespace

int KXStatesAddSetRun(KXStates* s, uint32_t definition, uint32_t count, const uint16_t* ids, int week,
                      const double* values, double seconds, uint32_t* out_indices, int locked) {
    return add_set_run(s, definition, count, ids, week, values, seconds, week, seconds, out_indices, locked);
}

int KXStatesAddSetRunOwnEpoch(KXStates* s, uint32_t definition, uint32_t count, const uint16_t* ids, int week,
                              const double* values, double seconds, int own_week, double own_seconds,
                              uint32_t* out_indices, int locked) {
    return add_set_run(s, definition, count, ids, week, values, seconds, own_week, own_seconds, out_indices, locked);
}

int KXStatesRemoveSetStates(KXStates* s, KXStateSet* set, int locked) {
    const uint32_t idx = index_of(s, set);
    if (!idx) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    return remove_states(s, idx);
}

int KXStatesReleaseSet(KXStates* s, uint32_t set, int locked) {
    if (!is_set_in_use(s, set)) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    return release_set(s, set);
}

int KXStatesRemoveSet(KXStates* s, KXStateSet* set, int locked) {
    const uint32_t idx = index_of(s, set);
    if (!idx) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    remove_states(s, idx);
    return release_set(s, idx);
}

int KXStatesRemoveSetByIndex(KXStates* s, uint32_t set, int locked) {
    if (!s || set == 0) return KXSTATES_NO_SET;
    return KXStatesRemoveSet(s, KXStatesGetSet(s, set), locked);
}

int KXStatesFindSet(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category, uint32_t* out_index,
                    int locked) {
    if (out_index) *out_index = 0;
    if (!s || !s->pool) return KXSTATES_NO_SET;
    TLWReadGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    for (uint32_t j = s->pool->used_head; j; j = at(s, j)->next) {
        const KXStateDef& d = def_of(s, at(s, j));
        if (d.category == category && d.sub_category == sub_category &&
            (sub_sub_category == 255 || d.sub_sub_category == sub_sub_category)) {
            if (out_index) *out_index = j;
            return 0;
        }
    }
    return KXSTATES_NOT_FOUND;
}

int KXStatesSetSetIds(KXStates* s, uint32_t idx, uint32_t id_count, const uint16_t* ids) {
    KXStateSet* set = KXStatesGetSet(s, idx);
    if (!set) return KXSTATES_NO_SET;
    if (id_count != set->id_count || (id_count && !ids)) return KXSTATES_ID_COUNT_DIFFERS;
    kxstates::count_reshape(s);
    uint16_t old_ids[KX_MAX_SET_IDS];
    std::memcpy(old_ids, set->ids, sizeof old_ids);
    const uint32_t old_dup = set->duplicate;
    for (uint32_t i = 0; i < id_count; ++i) set->ids[i] = ids[i];
    unlink_used(s, idx);
    link_sorted(s, idx);
    if (!has_states(set)) return 0;

    const int64_t f = set->first;
    const int64_t N = set->states;
    int64_t target = 1;
    for (uint32_t j = s->pool->used_head; j != idx; j = at(s, j)->next)
        if (has_states(at(s, j))) target += at(s, j)->states;
    int rc = 0;
    if (target != f) {
        // A move by less than N is done by moving the parameters passed over
        // the other way, which never overlaps.
        const int64_t n = s->config->n;
        const int64_t d = target > f ? target - f : f - target;
        if (d >= N)
            rc = ptr_move_params(n, s->P, s->X, N, f, target);
        else if (target > f)
            rc = ptr_move_params(n, s->P, s->X, d, f + N, f);
        else
            rc = ptr_move_params(n, s->P, s->X, d, target, target + N);
    }
    if (rc != 0) {
        std::memcpy(set->ids, old_ids, sizeof old_ids);
        unlink_used(s, idx);
        link_sorted(s, idx);
        set->duplicate = old_dup;
        reassign_firsts(s);
        return rc == -1 ? KXSTATES_NO_MEMORY : KXSTATES_MOVE_REFUSED;
    }
    reassign_firsts(s);
    return 0;
}

int KXStatesGetSetUserPtr(KXStates* s, uint32_t set, void** out) {
    if (out) *out = nullptr;
    if (!s || !s->extras) return KXSTATES_NO_EXTRAS;
    if (!is_set_in_use(s, set) || !s->extras[set - 1].user) return KXSTATES_NO_USER_PTR;
    if (out) *out = s->extras[set - 1].user;
    return 0;
}

int KXStatesSetSetModel(KXStates* s, uint32_t set, KXMDL_Model* m) {
    if (!is_set_in_use(s, set)) return KXSTATES_NO_SET;
    kxstates::count_content(s, set);
    KXStateSetExtra* ex = &s->extras[set - 1];
    KXMDL_Model* old = ex->model;
    ex->model = KXMDL_Retain(m);
    ex->user = m;
    KXMDL_Release(&old);
    return 0;
}

const void* KXStatesGetSetBlob(KXStates* s, uint32_t set) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    if (!p || !p->block_b_length) return nullptr;
    return s->block_b + p->block_b_offset;
}

int KXStatesAddToSetValues(KXStates* s, KXStateSet* set, const double* values, int locked, double factor) {
    const uint32_t idx = index_of(s, set);
    if (!idx || !has_states(set) || !values) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::count_content(s, idx);
    double* x = s->X + set->first - 1;
    for (uint32_t i = 0; i < set->states; ++i) x[i] += values[i] * factor;
    return 0;
}

int KXStatesCallModel(KXStates* s, uint32_t set, const KXObsContext* ctx, int* out_count, double* out_coefs) {
    KXStateSet* p = KXStatesGetSet(s, set);
    if (!p) return KXSTATES_NO_SET;
    const KXStateDef& d = def_of(s, p);
    if (!d.model_func || d.model_func > DynArrCount(s->funcs)) return KXSTATES_NO_MODEL;
    const KXModelFuncs& f = s->funcs[d.model_func - 1];
    if (!f.design_row) return KXSTATES_NO_MODEL;
    f.design_row(s, set, ctx, out_count, out_coefs, f.row_user);
    return 0;
}

int KXStatesGetSetWeights(KXStates* s, uint32_t set, double* w, double* scalar) {
    KXStateSet* p = KXStatesGetSet(s, set);
    if (!p) return KXSTATES_NO_SET;
    const uint8_t kind = def_of(s, p).apriori_kind;
    if (!p->block_a_length || kind == 0 || kind > 11) return KXSTATES_NO_APRIORI;
    const uint8_t* bytes = s->block_a + p->block_a_offset;
    const uint32_t avail = p->block_a_length / sizeof(double);
    auto d = [&](uint32_t i) {
        double v;
        std::memcpy(&v, bytes + i * sizeof(double), sizeof v);
        return v;
    };
    const uint32_t N = p->states;
    uint32_t need = 0;
    if (kind <= 2)
        need = N;
    else if (kind == 8 || kind == 10)
        need = N + 1;
    else if (kind == 11)
        need = N < 3 ? N : 3;
    else
        need = N ? 2 * N - 1 : 0;
    if (need > avail) return KXSTATES_NO_APRIORI;  // never read past the set's block
    for (uint32_t i = 0; i < N; ++i) {
        if (kind <= 2)
            w[i] = 1.0 / d(i);
        else if (kind == 8 || kind == 10)
            w[i] = 1.0 / d(i + 1);
        else if (kind == 11)
            w[i] = (i < 3 && d(i) > 0.0) ? 1.0 / d(i) : 0.0;
        else
            w[i] = 1.0 / d(2 * i);
    }
    if (scalar) *scalar = kind <= 10 ? 1.0 : (N >= 3 ? w[2] : 0.0);
    return 0;
}

// Flags, epoch and statistics ------------------------------------------------

int KXStatesSetValuesOnly(KXStates* s) {
    const int prev = s->values_only;
    if (!prev && s->config->param_capacity && resize_arrays(s, s->config->param_capacity, false) != 0) return prev;
    s->values_only = 1;
    s->keep_initial = 1;
    return prev;
}

int KXStatesClearValuesOnly(KXStates* s) {
    const int prev = s->values_only;
    if (prev && s->config->param_capacity && resize_arrays(s, s->config->param_capacity, true) != 0) return prev;
    s->values_only = 0;
    return prev;
}

int KXStatesSetNoModelInit(KXStates* s) {
    s->mode |= 2;
    return 0;
}

int KXStatesSetEpoch(KXStates* s, int week, double seconds) {
    KXStatesStatistics* st = s->stats;
    if (st->week == 0) {
        st->week = st->first_week = uint16_t(week);
        st->seconds = st->first_seconds = seconds;
        st->epochs = 1;
        return 0;
    }
    const double dt = std::fabs(double(week - int(st->week)) * GNSS_WEEK_SECONDS + seconds - st->seconds);
    if (dt <= 0.005) return 0;
    static const double kTau[6] = {1.0, 10.0, 60.0, 300.0, 3600.0, 86400.0};
    for (auto& block : st->block) {
        block[1] = KXStatPair{0.0, 0.0};
        for (int k = 0; k < 6; ++k) {
            const double f = std::exp(std::fmax(-dt / kTau[k], -100.0));
            block[2 + k].count *= f;
            block[2 + k].sum *= f;
        }
    }
    st->week = uint16_t(week);
    st->seconds = seconds;
    ++st->epochs;
    return 0;
}

void KXStatesAddStatistics(KXStates* s, int dof, int locked, double sum) {
    if (!s || !s->stats) return;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    for (KXStatPair& p : s->stats->block[0]) {
        p.count += dof;
        p.sum += sum;
    }
}

// Fixing a set ----------------------------------------------------------------

int KXStatesFixSet(KXStates* s, KXStateSet* set, const double* values, const double* variances, int locked,
                   kf_parallel* ctx, double factor, int keep_set, int keep_states) {
    if (!s) return KXSTATES_NO_SET;
    const uint32_t idx = index_of(s, set);
    if (!idx || !values) return KXSTATES_NO_SET;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    if (!s->P) return KXSTATES_FIX_FAILED;  // nothing to fix without a covariance
    kxstates::count_content(s, idx);
    const int64_t N = has_states(set) ? set->states : 0;
    double vtpv = 0.0;
    int rc = 0;
    if (N > 0) {
        const int64_t n = s->config->n;
        if (ctx) {
            if (variances)
                rc = kf_fix_weighted_parallel(ctx, N, values, variances, n, s->X, s->P, set->first, &vtpv);
            else if (factor > 0.0)
                rc = kf_fix_rel_parallel(ctx, N, values, n, s->X, s->P, set->first, factor, &vtpv);
            else
                rc = kf_fix_parallel(ctx, N, values, n, s->X, s->P, set->first, &vtpv);
        } else {
            if (variances)
                rc = kf_kernels.fix_weighted(N, values, variances, n, s->X, s->P, set->first, &vtpv);
            else if (factor > 0.0)
                rc = kf_kernels.fix_rel_seq(N, values, n, s->X, s->P, set->first, factor, &vtpv);
            else
                rc = kf_kernels.fix(N, values, n, s->X, s->P, set->first, &vtpv);
        }
    }
    if (!keep_states) {
        if (keep_set)
            remove_states(s, idx);
        else
            release_set(s, idx);
    }
    KXStatesAddStatistics(s, int(N), 1, vtpv);
    return rc != 0 ? KXSTATES_FIX_FAILED : 0;
}

int KXStatesFixSetValues(KXStates* s, KXStateSet* set, const double* values, int locked, kf_parallel* ctx) {
    return KXStatesFixSet(s, set, values, nullptr, locked, ctx, 0.0, 0, 0);
}

int KXStatesFixSetRel(KXStates* s, KXStateSet* set, const double* values, int locked, kf_parallel* ctx, double factor) {
    return KXStatesFixSet(s, set, values, nullptr, locked, ctx, factor, 0, 0);
}

void KXStatesMarkChanged(KXStates* s) {
    if (s) std::atomic_ref<uint32_t>(s->changes).fetch_add(1, std::memory_order_relaxed);
}

// Batched additions (kx_states_batch.cpp) ----------------------------------

int kxstates::check_addition(const KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids) {
    if (definition == 0 || definition > DynArrCount(s->defs)) return KXSTATES_BAD_DEFINITION;
    const KXStateDef& def = s->defs[definition - 1];
    if (id_count != def.id_count || id_count > KX_MAX_SET_IDS || (id_count && !ids)) return KXSTATES_BAD_ID_COUNT;
    return 0;
}

// The statistics epoch moves only when it changes; the sets of an epoch
// mostly carry the same one.
void kxstates::move_epoch(KXStates* s, int week, double seconds) {
    const KXStatesStatistics* st = s->stats;
    if (st->week != 0 && int(st->week) == week && st->seconds == seconds) return;
    KXStatesSetEpoch(s, week, seconds);
}

int kxstates::link_unplaced(KXStates* s, const KXStatesSetSpec& p, uint64_t reserve, uint32_t* out_index) {
    const int rc = grow_params(s, reserve);
    if (rc != 0) return rc;
    const NewSetSpec spec{p.definition, p.id_count, p.ids,   p.week, p.seconds, 0,       nullptr,
                          nullptr,      0,          nullptr, 0,      nullptr,   p.value, p.user};
    return add_set(s, spec, out_index);
}

// Refresh keeping the last sets ---------------------------------------------

int KXStatesClearHead(KXStates* s, uint32_t head, uint32_t count, int locked) {
    if (!s || !s->pool) return KXSTATES_NO_SET;
    const uint32_t cap = s->config->set_capacity;
    const uint32_t last = head + count;
    if (s->P || !count || last < head || last > cap || s->taken_span != last || s->pool->used_tail != last ||
        (head && s->pool->used_head != 1))
        return KXSTATES_MOVE_REFUSED;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::count_reshape(s);
    clear_extras(s, 0, head);
    // The links KXStatesClear writes for sets 1 .. last + 1: the kept sets
    // hold them already (each between its neighbours), but for the last
    // one's next link and the back link of the set behind it.
    kxstates::relink_free(s, head);
    if (last < cap) {
        at(s, last)->next = last + 1;
        at(s, last + 1)->prev = last;
    }
    // The set linked last is a kept one: out of use after a clear, where it
    // gives the next link no hint.
    s->last_linked = 0;
    clear_rest(s, cap);
    return 0;
}

int KXStatesKeepTail(KXStates* s, uint32_t head, uint32_t count, int week, double seconds, int own, int own_week,
                     double own_seconds, int locked) {
    if (!s || !s->pool) return KXSTATES_NO_SET;
    const uint32_t last = head + count;
    KXStatesPool* pool = s->pool;
    if (!count || last > s->config->set_capacity || s->taken_span != head || pool->free_head != head + 1 ||
        pool->used_tail != head || (!head && pool->used_head) || !epoch_settles(week, seconds))
        return KXSTATES_MOVE_REFUSED;
    KXStateSet* const first = at(s, head + 1);
    const KXStateDef& def = s->defs[first->definition];
    const uint32_t N = def.states_per_block * (def.extra_blocks + 1);
    // The sets before them as many states as before, and sorting before them.
    if (first->first != (N ? int64_t(s->config->n) + 1 : 0) || (head && compare_sets(s, at(s, head), first) >= 0))
        return KXSTATES_MOVE_REFUSED;
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    lock_unless_held(lock, s, locked);
    kxstates::move_epoch(s, week, seconds);
    kxstates::count_addition(s);
    // Linked behind the sets before them; the free list goes on behind the
    // last kept set.
    if (head)
        at(s, head)->next = head + 1;
    else
        pool->used_head = head + 1;
    first->prev = head;
    KXStateSet* const tail = at(s, last);
    const uint32_t free_head = tail->next;
    tail->next = 0;
    pool->free_head = free_head;
    if (free_head)
        at(s, free_head)->prev = 0;
    else
        pool->free_tail = 0;
    pool->used_tail = last;
    s->last_linked = last;
    s->taken_span = last;
    s->config->n += N * count;
    // Only the epochs move: the creation epoch always, the own one when given.
    const uint16_t cw = uint16_t(week);
    if (own) {
        const uint16_t ow = uint16_t(own_week);
        for (KXStateSet* p = first; p <= tail; ++p) {
            p->created_week = cw;
            p->created_seconds = seconds;
            p->week = ow;
            p->seconds = own_seconds;
        }
    } else {
        for (KXStateSet* p = first; p <= tail; ++p) {
            p->created_week = cw;
            p->created_seconds = seconds;
        }
    }
    add_dof_run(s, N, count);
    return 0;
}

void KXStatesDropTail(KXStates* s, uint32_t head, uint32_t count) {
    if (!s || !s->pool) return;
    const uint32_t last = head + count;
    // The kept sets the additions did not take again are free: no extras.
    const uint32_t cap = s->config->set_capacity;
    const uint32_t to = last < cap ? last : cap;
    if (s->taken_span < to) clear_extras(s, s->taken_span > head ? s->taken_span : head, to);
    // KXStatesClear leaves the set linked last as it was: the last kept one.
    if (!s->last_linked) s->last_linked = last;
}

void KXStatesMarkTail(KXStates* s, uint32_t head, uint32_t count, int fresh) {
    if (!s) return;
    static std::atomic<uint64_t> versions{0};
    KXStatesTail& t = s->tail;
    if (!count) {
        t = KXStatesTail{};
        return;
    }
    if (fresh || !t.version || t.head != head || t.count != count)
        t.version = versions.fetch_add(1, std::memory_order_relaxed) + 1;
    t.head = head;
    t.count = count;
    t.layout = s->layout_changes.layout;
    t.reshape = s->layout_changes.reshape;
    t.content = s->layout_changes.content;
}
