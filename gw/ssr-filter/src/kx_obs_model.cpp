// Observation-model records: term lists, entries and their evaluation.
#include "ssr_filter/kx_obs_model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ssr_filter_core/kx_packed.h"

namespace {

// Allocates a zeroed term list. With a nonzero capacity the three parallel arrays are allocated
// too, and if any one fails all are freed and null is returned. Capacity 0 leaves the arrays null,
// so the first add_term grows them.
KXFilterObsTerms* new_terms(uint32_t capacity) {
    auto* t = static_cast<KXFilterObsTerms*>(std::calloc(1, sizeof(KXFilterObsTerms)));
    if (!t) return nullptr;
    if (capacity) {
        t->coef_counts = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * capacity));
        t->set_positions = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * capacity));
        t->rows = static_cast<double**>(std::malloc(sizeof(double*) * capacity));
        if (!t->coef_counts || !t->set_positions || !t->rows) {
            std::free(t->coef_counts);
            std::free(t->set_positions);
            std::free(t->rows);
            std::free(t);
            return nullptr;
        }
        t->capacity = capacity;
    }
    return t;
}

// Frees the list and its three arrays, then nulls the caller's pointer so a second call does
// nothing. The rows themselves are not freed, since the list only holds their addresses.
void free_terms(KXFilterObsTerms** t) {
    if (!*t) return;
    std::free((*t)->coef_counts);
    std::free((*t)->set_positions);
    std::free((*t)->rows);
    std::free(*t);
    *t = nullptr;
}

// Grows by exactly one element. On failure realloc leaves the old block valid and *arr unchanged.
template <typename T>
bool grow_one(T** arr, int64_t capacity) {
    void* p = std::realloc(*arr, sizeof(T) * static_cast<size_t>(capacity + 1));
    if (!p) return false;
    *arr = static_cast<T*>(p);
    return true;
}

// Appends one term, growing the arrays one slot at a time when full. The set number is 1-based and
// stored 0-based, so set 1 becomes position 0 and set 0 becomes -1, which term_valid rejects. Only
// the row pointer is kept, so the caller's row must stay alive until evaluation.
int add_term(KXFilterObsTerms* t, int64_t count, double* row, int64_t set) {
    if (!t) return KXFILTER_NO_MEMORY;
    if (t->count >= t->capacity) {
        if (!grow_one(&t->coef_counts, t->capacity) || !grow_one(&t->set_positions, t->capacity) ||
            !grow_one(&t->rows, t->capacity))
            return KXFILTER_NO_MEMORY;
        ++t->capacity;
    }
    t->coef_counts[t->count] = count;
    t->set_positions[t->count] = set - 1;
    t->rows[t->count] = row;
    ++t->count;
    return 0;
}

// A term is summed only when its set is in use and its row lies within X.
bool term_valid(KXStates* s, const KXFilterObsTerms* t, int64_t i) {
    // Set 0 (position -1), a negative count or a null row each disqualify the term.
    if (t->set_positions[i] < 0 || t->coef_counts[i] < 0 || !t->rows[i]) return false;
    const KXStateSet* p = KXStatesGetSet(s, static_cast<uint32_t>(t->set_positions[i] + 1));
    if (!p || static_cast<uint64_t>(t->set_positions[i]) >= UINT32_MAX) return false;
    // A zero-length term adds nothing, so it needs no placed set.
    if (t->coef_counts[i] == 0) return true;
    // Otherwise the set must be placed in X (first is 1-based and positive) and hold at least as
    // many states as the row has coefficients.
    return p->first > 0 && t->coef_counts[i] <= p->states;
}

// Returns the sum over terms of row times X segment. When every term passes, one strided kernel
// call handles them all, reading each set's first field through the set array with the struct size
// as stride. Otherwise the loop below skips only the failing terms, so one bad term does not zero
// the rest. A null or empty list, or a missing X or set array, gives 0.
double sum_terms(KXStates* s, const KXFilterObsTerms* t) {
    if (!t || t->count == 0 || !s->X || !s->sets) return 0.0;
    const int64_t n = s->n ? *s->n : 0;
    bool all = true;
    for (int64_t i = 0; i < t->count && all; ++i) all = term_valid(s, t, i);
    double hx = 0.0;
    if (all) {
        kf_kernels.dot_stride(n, s->X, &hx, t->count, &s->sets[0].first, sizeof(KXStateSet), t->set_positions,
                              t->coef_counts, t->rows);
        return hx;
    }
    for (int64_t i = 0; i < t->count; ++i) {
        if (!term_valid(s, t, i)) continue;
        // first is 1-based, so a set with first 5 starts at X[4] and row element k multiplies X[4
        // + k].
        const double* x = s->X + s->sets[t->set_positions[i]].first - 1;
        for (int64_t k = 0; k < t->coef_counts[i]; ++k) hx += t->rows[i][k] * x[k];
    }
    return hx;
}

// The entry's two arrays are freed only when they are owned; its own term list always is.
void free_entry(KXFilterObsEntry** e, bool borrowed) {
    if (!*e) return;
    free_terms(&(*e)->own);
    if (!borrowed) {
        std::free((*e)->arrays[0]);
        std::free((*e)->arrays[1]);
    }
    std::free(*e);
    *e = nullptr;
}

}  // namespace

// With an existing model this only grows the entry pointer array to count (it never shrinks),
// nulls the new slots and leaves the term lists alone. Otherwise it builds a fresh model whose two
// shared term lists take their capacities from f, or 0 without f. On any allocation failure *m is
// left unchanged.
int KXFilterNewObsModel(KXFilter* f, KXFilterObsModel** m, uint32_t count) {
    if (!m) return KXFILTER_NO_MEMORY;
    if (*m) {
        KXFilterObsModel* r = *m;
        if (count <= r->capacity) return 0;
        auto* obs = static_cast<KXFilterObsEntry**>(std::realloc(r->obs, sizeof(KXFilterObsEntry*) * count));
        if (!obs) return KXFILTER_NO_MEMORY;
        for (uint32_t i = r->capacity; i < count; ++i) obs[i] = nullptr;
        r->obs = obs;
        r->capacity = count;
        return 0;
    }
    auto* r = static_cast<KXFilterObsModel*>(std::calloc(1, sizeof(KXFilterObsModel)));
    if (!r) return KXFILTER_NO_MEMORY;
    r->nondisp = new_terms(f ? f->nondisp_capacity : 0);
    r->iono = new_terms(f ? f->iono_capacity : 0);
    r->obs = count ? static_cast<KXFilterObsEntry**>(std::calloc(count, sizeof(KXFilterObsEntry*))) : nullptr;
    if (!r->nondisp || !r->iono || (count && !r->obs)) {
        free_terms(&r->nondisp);
        free_terms(&r->iono);
        std::free(r->obs);
        std::free(r);
        return KXFILTER_NO_MEMORY;
    }
    r->capacity = count;
    *m = r;
    return 0;
}

// Without f the arrays count as owned and are freed. Slots are walked up to capacity, not
// obs_count, so entries kept for reuse after a reset are freed too.
void KXFilterFreeObsModel(KXFilter* f, KXFilterObsModel** m) {
    if (!m || !*m) return;
    KXFilterObsModel* r = *m;
    const bool borrowed = f && f->borrowed_obs_arrays;
    free_terms(&r->nondisp);
    free_terms(&r->iono);
    for (uint32_t i = 0; i < r->capacity; ++i) free_entry(&r->obs[i], borrowed);
    std::free(r->obs);
    for (void* a : r->arrays) std::free(a);
    if (!borrowed) {
        std::free(r->array1);
        std::free(r->array2);
    }
    std::free(r);
    *m = nullptr;
}

void KXFilterSetObsModelHeader(KXFilterObsModel* m, int32_t id, uint8_t type1, uint8_t type2, uint16_t value) {
    if (!m) return;
    m->id = id;
    m->type1 = type1;
    m->type2 = type2;
    m->value = value;
}

// Keeps every allocation. Term lists are emptied by count only, and entries past obs_count stay
// allocated so AddObs can refill them.
void KXFilterResetObsModel(KXFilterObsModel* m, int32_t id, uint8_t type1, uint8_t type2, uint16_t value) {
    if (!m) return;
    KXFilterSetObsModelHeader(m, id, type1, type2, value);
    if (m->nondisp) m->nondisp->count = 0;
    if (m->iono) m->iono->count = 0;
    for (uint32_t i = 0; i < m->capacity; ++i)
        if (m->obs[i] && m->obs[i]->own) m->obs[i]->own->count = 0;
    m->obs_count = 0;
    std::memset(m->scalars, 0, sizeof m->scalars);
}

int KXFilterObsModelAddNonDispTerm(KXFilterObsModel* m, int64_t count, double* row, int64_t set) {
    return m ? add_term(m->nondisp, count, row, set) : KXFILTER_NO_MEMORY;
}

int KXFilterObsModelAddIonoTerm(KXFilterObsModel* m, int64_t count, double* row, int64_t set) {
    return m ? add_term(m->iono, count, row, set) : KXFILTER_NO_MEMORY;
}

// Returns the new entry's 1-based number on success and the negated error code on failure, so
// callers tell them apart by sign. A full model grows by two slots; r points at m, so m is resized
// in place.
int KXFilterObsModelAddObs(KXFilter* f, KXFilterObsModel* m, uint8_t index1, uint8_t index2, float number,
                           double iono_factor, double value2, double observed, double value4, double reference) {
    if (!m) return -KXFILTER_NO_MEMORY;
    if (m->obs_count >= m->capacity) {
        KXFilterObsModel* r = m;
        if (int rc = KXFilterNewObsModel(f, &r, m->capacity + 2)) return -rc;
    }
    KXFilterObsEntry*& e = m->obs[m->obs_count];
    if (!e) {
        e = static_cast<KXFilterObsEntry*>(std::calloc(1, sizeof(KXFilterObsEntry)));
        if (!e) return -KXFILTER_NO_MEMORY;
    }
    e->iono_factor = iono_factor;
    e->value2 = value2;
    e->observed = observed;
    e->value4 = value4;
    e->reference = reference;
    // Clears the derived results so a reused entry does not keep the previous evaluation.
    e->own_sum = e->model = e->difference = e->spare = 0.0;
    e->index[0] = index1;
    e->index[1] = index2;
    // Stored in hundredths, rounded half up: 3.456 gives floor(345.6 + 0.5) = 346.
    e->scaled = static_cast<uint16_t>(static_cast<int64_t>(std::floor(static_cast<double>(number) * 100.0 + 0.5)));
    e->spare16 = 0;
    return static_cast<int>(++m->obs_count);
}

// obs is the number AddObs returned. The entry's own term list is created on first use, with the
// filter's per-observation capacity.
int KXFilterObsModelAddObsTerm(KXFilter* f, KXFilterObsModel* m, uint32_t obs, int64_t count, double* row,
                               int64_t set) {
    if (!m || obs == 0 || obs > m->obs_count) return KXOBSMODEL_BAD_INDEX;
    KXFilterObsEntry* e = m->obs[obs - 1];
    if (!e->own) {
        e->own = new_terms(f ? f->obs_term_capacity : 0);
        if (!e->own) return KXFILTER_NO_MEMORY;
    }
    return add_term(e->own, count, row, set);
}

// Stores only the two shared sums, taken from s or, when s is null, from the filter's states.
// KXFilterObsModelEvalObs reads these sums, so it must run after this.
int KXFilterObsModelEvalX(KXFilter* f, KXFilterObsModel* m, KXStates* s) {
    if (!s) s = f ? f->states : nullptr;
    if (!s || !m) return KXOBSMODEL_NO_STORE;
    m->nondisp_sum = sum_terms(s, m->nondisp);
    m->iono_sum = sum_terms(s, m->iono);
    return 0;
}

int KXFilterObsModelEval(KXFilter* f, KXFilterObsModel* m) { return KXFilterObsModelEvalX(f, m, nullptr); }

// Adds the entry's own sum to the stored shared sums, scaling the ionospheric sum by the entry's
// factor: own 2.0, non-dispersive 10.0, factor 1.5 and iono 4.0 give a model of 18.0. This reads
// f->states, not any states pointer that was passed to EvalX.
int KXFilterObsModelEvalObs(KXFilter* f, KXFilterObsModel* m, uint32_t obs) {
    if (!m || obs == 0 || obs > m->obs_count) return KXOBSMODEL_BAD_INDEX;
    if (!f || !f->states) return KXOBSMODEL_NO_STORE;
    KXFilterObsEntry* e = m->obs[obs - 1];
    e->own_sum = sum_terms(f->states, e->own);
    e->model = e->own_sum + m->nondisp_sum + e->iono_factor * m->iono_sum;
    e->difference = e->observed - e->model;
    return 0;
}
