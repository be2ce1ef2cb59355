// Filter object, filter parameters, parameter blocks and the time key.
#include "ssr_filter/kx_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include "gnss_base/gnss_consts.h"

#include "kx_filter_ids_internal.h"
#include "kx_gnss_tables.h"

// Parameter blocks -------------------------------------------------------------

int KXFilterNewParamBlock(KXFilterParamBlock** b, uint16_t code, uint16_t type, uint16_t count, uint16_t size) {
    // Any block already in *b is freed first, so a repeated call replaces it, and after a failed
    // allocation *b is null. The elements, count times size bytes, follow the header in the same
    // zeroed allocation.
    KXFilterFreeParamBlock(b);
    auto* p = static_cast<KXFilterParamBlock*>(std::calloc(1, sizeof(KXFilterParamBlock) + size_t(count) * size));
    if (!p) return KXFILTER_NO_MEMORY;
    *p = KXFilterParamBlock{code, type, count, size};
    *b = p;
    return 0;
}

void KXFilterFreeParamBlock(KXFilterParamBlock** b) {
    if (!b || !*b) return;
    std::free(*b);
    *b = nullptr;
}

namespace {

// Variance of element i of a readable block type.
bool block_variance(const KXFilterParamBlock* b, int i, double* out) {
    // Element i starts i times size bytes past the header. Types 1, 2, 4, 5 and 6 read the
    // element's first eight bytes as a double; any other type, or an element smaller than a
    // double, yields false with *out untouched.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(b + 1) + size_t(i) * b->size;
    switch (b->type) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
            if (b->size < sizeof(double)) return false;
            std::memcpy(out, data, sizeof(double));
            return true;
        default: return false;
    }
}

}  // namespace

// The array is made when *arr is null and grown to the block's count. Its count is set to the
// block's count before the type check, then each element is filled in order from the block.
int KXFilterParamBlockToArray(const KXFilterParamBlock* b, double** arr) {
    if (!b) return KXFILTER_NO_BLOCK;
    if (!arr) return KXFILTER_NO_MEMORY;
    if (!*arr && DynArrNewT(arr, 0)) return KXFILTER_NO_MEMORY;
    // The capacity is at least the count, so the shortfall is positive.
    if (DynArrCapacity(*arr) < b->count && DynArrReserveT(arr, b->count - DynArrCount(*arr))) return KXFILTER_NO_MEMORY;
    DynArrHdr(*arr)->count = b->count;
    if (b->type == 0 || b->type == 3 || b->type > 6) return KXFILTER_BAD_BLOCK_TYPE;
    for (int i = 0; i < b->count; ++i)
        if (!block_variance(b, i, &(*arr)[i])) return KXFILTER_BAD_BLOCK_TYPE;
    return 0;
}

// *out is zeroed first, so a readable type with no elements returns 0 and gives 0.0; otherwise it
// gets the first element's value.
int KXFilterParamBlockFirst(const KXFilterParamBlock* b, double* out) {
    if (!b) return KXFILTER_NO_BLOCK;
    *out = 0.0;
    if (b->type == 3 || b->type == 0 || b->type > 6) return KXFILTER_BAD_BLOCK_TYPE;
    if (b->count > 0 && !block_variance(b, 0, out)) return KXFILTER_BAD_BLOCK_TYPE;
    return 0;
}

// Filter parameters -------------------------------------------------------------

namespace {

// Lengths of the rows of the 1-based satellite table: row 0 of one element,
// row g + 1 of the system's satellite count plus one.
constexpr int kSat1Rows = GNSS_SYS_COUNT + 1;
// For example, a system of 32 satellites gets a row of 33 entries.
int sat1_length(int row) { return row == 0 ? 1 : GNSS_SAT_COUNT[row - 1] + 1; }

void free_sat_params(KXFilterSatFilterParameters* p) {
    if (!p) return;
    for (auto& b : p->blocks) KXFilterFreeParamBlock(&b);
    std::free(p);
}

}  // namespace

// Any earlier parameter set is freed first. When the lock cannot be made, the zeroed record is
// freed, *out stays null and the lock's own code is returned.
int KXFilterNewFilterParameters(KXFilterFilterParameters** out) {
    KXFilterFreeFilterParameters(out);
    auto* p = static_cast<KXFilterFilterParameters*>(std::calloc(1, sizeof(KXFilterFilterParameters)));
    if (!p) return KXFILTER_NO_MEMORY;
    const int rc = TLWCreateRWLock(nullptr, &p->lock);
    if (rc != 0) {
        std::free(p);
        return rc;
    }
    *out = p;
    return 0;
}

int KXFilterFreeFilterParameters(KXFilterFilterParameters** pp) {
    if (!pp || !*pp) return 0;
    KXFilterFilterParameters* p = *pp;
    for (auto& b : p->blocks) KXFilterFreeParamBlock(&b);
    if (p->sats) {
        for (int r = 0; r < kSat1Rows; ++r)
            for (int c = 0; c < sat1_length(r); ++c) free_sat_params(p->sats[r][c]);
        std::free(p->sats);
    }
    for (auto& l : p->lists) {
        for (uint32_t i = 0; i < DynArrCount(l); ++i) {
            if (!l[i]) continue;
            for (auto& b : l[i]->blocks) KXFilterFreeParamBlock(&b);
            std::free(l[i]);
        }
        DynArrFreeT(&l);
    }
    if (p->lock) TLWCloseRWLock(&p->lock);
    std::free(p);
    *pp = nullptr;
    return 0;
}

// Indices outside the row lengths of sat1_length also give KXFILTER_NO_MEMORY. The table and then
// the record are made on first use; an existing record is kept as it is.
int KXFilterNewSatFilterParameters(KXFilterFilterParameters* p, int row, int column) {
    if (!p || row < 0 || row >= kSat1Rows || column < 0 || column >= sat1_length(row)) return KXFILTER_NO_MEMORY;
    if (!p->sats && !(p->sats = kxgnss::new_sat_table1<KXFilterSatFilterParameters*>())) return KXFILTER_NO_MEMORY;
    if (!p->sats[row][column]) {
        p->sats[row][column] =
            static_cast<KXFilterSatFilterParameters*>(std::calloc(1, sizeof(KXFilterSatFilterParameters)));
        if (!p->sats[row][column]) return KXFILTER_NO_MEMORY;
    }
    return 0;
}

int KXFilterSetSatRegionalIonoFilterParameters(KXFilterFilterParameters* p, int row, int column, uint64_t value) {
    const int rc = KXFilterNewSatFilterParameters(p, row, column);
    if (rc == 0) p->sats[row][column]->reg_iono = value;
    return rc;
}

// Filter object ----------------------------------------------------------------

int KXFilterNewFilterX(KXFilter** out, const char* name, KXStates* states, int no_lock) {
    // The name is copied, and a lock is made only when no_lock is 0. A given store is adopted and
    // is later freed with the filter by KXFilterFreeFilter; without one, a new store is made with
    // the same no_lock. The flags, ID index, definition index and filter parameters are all made
    // here, so any failure frees the partly built filter.
    KXFilterFreeFilter(out);
    auto* f = static_cast<KXFilter*>(std::calloc(1, sizeof(KXFilter)));
    if (!f) return KXFILTER_NO_MEMORY;
    int rc = 0;
    if (name) {
        const size_t len = std::strlen(name);
        f->name = static_cast<char*>(std::malloc(len + 1));
        if (!f->name)
            rc = KXFILTER_NO_MEMORY;
        else
            std::memcpy(f->name, name, len + 1);
    }
    if (rc == 0 && !no_lock) rc = TLWCreateRWLock(nullptr, &f->lock);
    if (rc == 0) {
        if (states)
            f->states = states;
        else
            rc = KXStatesNewX(&f->states, 0, no_lock);
    }
    if (rc == 0) {
        f->flags = static_cast<KXFilterStateFlags*>(std::calloc(1, sizeof(KXFilterStateFlags)));
        f->ids = static_cast<KXFilterIDs*>(std::calloc(1, sizeof(KXFilterIDs)));
        f->def_index = static_cast<KXFilterDefIndex*>(std::calloc(1, sizeof(KXFilterDefIndex)));
        if (!f->flags || !f->ids || !f->def_index || KXFilterNewFilterParameters(&f->filter_params) != 0)
            rc = KXFILTER_NO_MEMORY;
    }
    if (rc != 0) {
        if (states) f->states = nullptr;  // the caller's store stays the caller's
        KXFilterFreeFilter(&f);
        return rc;
    }
    *out = f;
    return 0;
}

int KXFilterFreeFilter(KXFilter** pf) {
    if (!pf || !*pf) return 0;
    KXFilter* f = *pf;
    KXFilterFreeFilterIDs(f);
    std::free(f->flags);
    KXStatesFree(&f->states);
    if (f->lock) TLWCloseRWLock(&f->lock);
    std::free(f->name);
    KXFilterFreeModelParameters(&f->model_params);
    KXFilterFreeFilterParameters(&f->filter_params);
    std::free(f->def_index);
    std::free(f);
    *pf = nullptr;
    return 0;
}

// The filter's lock is taken before the store's, and KXFilterUnlock releases them in reverse
// order. It refuses only when both handles are absent; the result is the sum of the two calls'
// codes, 0 when both return 0.
int KXFilterLock(KXFilter* f) {
    if (!f) return TLW_SYS_INVALID_HANDLE;
    TLWHandle* sl = f->states ? f->states->lock : nullptr;
    if (!f->lock && !sl) return TLW_SYS_INVALID_HANDLE;
    return TLWWriteLock(f->lock) + TLWWriteLock(sl);
}

int KXFilterUnlock(KXFilter* f) {
    if (!f) return TLW_SYS_INVALID_HANDLE;
    TLWHandle* sl = f->states ? f->states->lock : nullptr;
    if (!f->lock && !sl) return TLW_SYS_INVALID_HANDLE;
    return TLWWriteUnlock(sl) + TLWWriteUnlock(f->lock);
}

int64_t KXFilterGpsTimeToMs(uint32_t week, double seconds, double resolution) {
    double t = std::floor(seconds / resolution + 0.5) * resolution;
    if (t < 0.0 || t >= GNSS_WEEK_SECONDS) {
        const double d = std::floor(t / GNSS_WEEK_SECONDS);
        week = uint32_t(int64_t(week) + int64_t(d));
        t -= d * GNSS_WEEK_SECONDS;
    }
    const int64_t ms = int64_t(std::floor(t * 1000.0 + 0.5));
    return int64_t(uint64_t(week) * uint64_t(GNSS_MS_PER_WEEK)) + ms;
}
