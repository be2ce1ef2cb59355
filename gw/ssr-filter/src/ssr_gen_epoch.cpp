// Epoch components of an SSR generation slot: per-satellite items, bias
// records by signal, value lists and site tables, their satellite-level
// copies, release and clearing.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kx_gnss_tables.h"
#include "ssr_filter/ssr_gen.h"

namespace {

using kxgnss::new_sat_table;
using kxgnss::new_sig_rows;

// Source of the site-satellite ionosphere change numbers (unique in the
// process, so that a number never names two states of any epoch).
std::atomic<uint64_t> site_sv_iono_changes{0};
// And of the bias tables' change numbers.
std::atomic<uint64_t> bias_changes{0};

// Slot of a satellite number; false outside the system's table.
bool sat_slot(int g, int sat, int* slot) {
    // g is the system index, and the slot is the satellite number minus the system's first number.
    // For example, with a first number of 1, satellite 5 lands in slot 4. Numbers below the first,
    // or past the system's count, are refused.
    if (g < 0 || g >= SSRGEN_SYS) return false;
    const int s = sat - GNSS_FIRST_PRN[g];
    if (s < 0 || s >= GNSS_SAT_COUNT[g]) return false;
    *slot = s;
    return true;
}

template <typename T>
T* alloc_zeroed() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Satellite table of pointers, made on first use; false when memory runs out.
template <typename T>
bool ensure_table(T**** tab) {
    // tab points at the epoch's table field, so a table made here is stored straight into the
    // epoch.
    if (!*tab) *tab = new_sat_table<T*>();
    return *tab != nullptr;
}

// Copies key, count and doubles; the value array grows when a longer list
// arrives and is kept otherwise.
int copy_value_list(GnssrSSRGenValueList* dst, const GnssrSSRGenValueList* src) {
    // A source with no value array counts as empty. The array is reallocated only when the list is
    // longer than the capacity, or when there is no array yet. For example, capacity 8 with a
    // source of 3 reuses the array, and a source of 12 reallocates it to 12. On failure the
    // destination is left unchanged.
    const uint32_t n = src->values ? src->count : 0;
    if (n > dst->capacity || (n && !dst->values)) {
        auto* v = static_cast<double*>(std::realloc(dst->values, sizeof(double) * n));
        if (!v) return SSRGEN_ALLOC_FAILED;
        dst->values = v;
        dst->capacity = n;
    }
    dst->key = src->key;
    dst->count = n;
    if (n) std::memcpy(dst->values, src->values, sizeof(double) * n);
    return 0;
}

// Frees the doubles, then the list, and nulls the caller's pointer, so a second call does nothing.
void free_value_list(GnssrSSRGenValueList** p) {
    if (!*p) return;
    std::free((*p)->values);
    std::free(*p);
    *p = nullptr;
}

template <typename T>
int add_sat_item(GnssrSSRGenEpoch* e, T**** tab, uint64_t* mask, uint8_t* present, int g, int sat, const T* item) {
    // A null epoch or item reports SSRGEN_ALLOC_FAILED. The item is copied by assignment into a
    // per-satellite block that later epochs in this slot reuse. The satellite's mask bit and the
    // present flag mark it as valid.
    if (!e || !item) return SSRGEN_ALLOC_FAILED;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    if (!ensure_table(tab)) return SSRGEN_ALLOC_FAILED;
    T*& p = (*tab)[g][slot];
    if (!p && !(p = alloc_zeroed<T>())) return SSRGEN_ALLOC_FAILED;
    *p = *item;
    mask[g] |= uint64_t(1) << slot;
    *present = 1;
    return 0;
}

// Works like add_sat_item, but deep-copies the value list. On a copy failure neither the mask nor
// the present flag is set.
int add_sat_list(GnssrSSRGenEpoch* e, GnssrSSRGenValueList**** tab, uint64_t* mask, uint8_t* present, int g, int sat,
                 const GnssrSSRGenValueList* item) {
    if (!e || !item) return SSRGEN_ALLOC_FAILED;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    if (!ensure_table(tab)) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenValueList*& p = (*tab)[g][slot];
    if (!p && !(p = alloc_zeroed<GnssrSSRGenValueList>())) return SSRGEN_ALLOC_FAILED;
    const int rc = copy_value_list(p, item);
    if (rc != 0) return rc;
    mask[g] |= uint64_t(1) << slot;
    *present = 1;
    return 0;
}

// Holds a single list per epoch rather than one per satellite. The list block is reused, and only
// its values are recopied.
int set_list(GnssrSSRGenEpoch* e, GnssrSSRGenValueList** item, uint8_t* present, const GnssrSSRGenValueList* src) {
    if (!e || !src) return SSRGEN_ALLOC_FAILED;
    if (!*item && !(*item = alloc_zeroed<GnssrSSRGenValueList>())) return SSRGEN_ALLOC_FAILED;
    const int rc = copy_value_list(*item, src);
    if (rc != 0) return rc;
    *present = 1;
    return 0;
}

// Record of one satellite with its signal rows; null when memory runs out.
GnssrSSRGenSatBias* bias_record(GnssrSSRGenSatBias**** tab, int g, int slot) {
    // The record and its per-signal row table are made on first use. When the rows cannot be made,
    // the record stays in the table without them, and null is returned.
    if (!ensure_table(tab)) return nullptr;
    GnssrSSRGenSatBias*& b = (*tab)[g][slot];
    if (!b && !(b = alloc_zeroed<GnssrSSRGenSatBias>())) return nullptr;
    if (!b->values) b->values = new_sig_rows<void*>(g);
    return b->values ? b : nullptr;
}

// Stores one value of type V at (frq, sig) of the record; false when its
// value cannot be allocated.
template <typename V>
bool store_signal(GnssrSSRGenSatBias* b, int g, int frq, int sig, const V* v) {
    // The value block is made on first use and then overwritten byte for byte with a V. The
    // record's mask bit comes from kxgnss::sig_bit.
    void*& p = b->values[frq][sig];
    if (!p && !(p = alloc_zeroed<V>())) return false;
    std::memcpy(p, v, sizeof(V));
    b->mask |= uint32_t(1) << kxgnss::sig_bit(g, frq, sig);
    return true;
}

template <typename V>
int add_bias(const GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, GnssrSSRGenSatBias**** tab, uint64_t* mask,
             uint8_t* present, int g, int sat, int frq, int sig, const V* v, int option) {
    if (!e || !v) return SSRGEN_ALLOC_FAILED;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    if (!kxgnss::valid_sig(g, frq, sig)) return SSRGEN_BAD_SIGNAL;
    // The change stamp is bumped before any checks or allocation, so even a failed add marks the
    // biases as changed.
    GnssrSSRGenBiasesChanged(e);
    GnssrSSRGenSatBias* b = bias_record(tab, g, slot);
    if (!b || !store_signal(b, g, frq, sig, v)) return SSRGEN_ALLOC_FAILED;
    mask[g] |= uint64_t(1) << slot;
    // A reference signal is filled only when the option is on and the control names one for the
    // system. It must not be the signal being added and must not be present yet. It gets a copy of
    // v, with bias zeroed when V has a bias member. For example, with reference 2 and signal bit 5
    // added to a new record, the mask gets bits 5 and 2, and bit 2 holds bias 0. Once present, the
    // reference is never overwritten here.
    const int r = (c && option) ? c->ref_signals[g] : -1;
    int rf = 0;
    int rs = 0;
    if (r >= 0 && r < 32 && r != kxgnss::sig_bit(g, frq, sig) && !(b->mask & (uint32_t(1) << r)) &&
        kxgnss::sig_of_bit(g, r, &rf, &rs)) {
        V zero = *v;
        if constexpr (requires { zero.bias; }) zero.bias = 0.0;
        if (!store_signal(b, g, rf, rs, &zero)) return SSRGEN_ALLOC_FAILED;
    }
    *present = 1;
    return 0;
}

template <typename V>
int add_sat_biases(GnssrSSRGenEpoch* e, GnssrSSRGenSatBias**** tab, uint64_t* mask, uint8_t* present, int g, int sat,
                   const GnssrSSRGenSatBias* src) {
    if (!e || !src) return SSRGEN_ALLOC_FAILED;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    GnssrSSRGenBiasesChanged(e);
    GnssrSSRGenSatBias* b = bias_record(tab, g, slot);
    if (!b) return SSRGEN_ALLOC_FAILED;
    int copied = 0;
    int rc = 0;
    // Source bits are walked lowest first, since m &= m-1 clears the lowest. Bits without a signal
    // mapping, and empty values, are skipped. An allocation failure does not stop the walk; it is
    // reported in rc.
    for (uint32_t m = src->values ? src->mask : 0; m; m &= m - 1) {
        int f = 0;
        int s = 0;
        if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s)) continue;
        const void* v = src->values[f][s];
        if (!v) continue;
        if (store_signal(b, g, f, s, static_cast<const V*>(v)))
            ++copied;
        else
            rc = SSRGEN_ALLOC_FAILED;
    }
    // The satellite bit needs at least one copied signal. The present flag is also set when
    // nothing failed, including for an empty source.
    if (copied) mask[g] |= uint64_t(1) << slot;
    if (copied || rc == 0) *present = 1;
    return rc;
}

// Room for `count` sites; a smaller count keeps the arrays.
int grow_sites(GnssrSSRGenSiteTable* t, uint32_t count) {
    // The arrays grow only when count exceeds capacity or an array is missing. count is always
    // set, even when it shrinks, and items past it stay allocated. A zero count on a new table
    // still allocates room for one site, so bitmap and items are never null afterwards.
    if (count > SSRGEN_MAX_SITES) return SSRGEN_BAD_SITE;
    if (count > t->capacity || !t->bitmap || !t->items) {
        const uint32_t cap = count > t->capacity ? count : (t->capacity ? t->capacity : 1);
        // Bitmap words past the old ones are zeroed. All words are zeroed when there were no items
        // before. For example, capacity 70 means 2 words, and growing to 130 means 3 words, with
        // word 2 cleared.
        const uint32_t old_words = (t->capacity + 63) / 64;
        const uint32_t words = (cap + 63) / 64;
        auto* bm = static_cast<uint64_t*>(std::realloc(t->bitmap, sizeof(uint64_t) * words));
        if (!bm) return SSRGEN_ALLOC_FAILED;
        t->bitmap = bm;
        const uint32_t keep_words = t->items ? old_words : 0;
        std::memset(bm + keep_words, 0, sizeof(uint64_t) * (words - keep_words));
        auto* items = static_cast<void**>(std::realloc(t->items, sizeof(void*) * cap));
        if (!items) return SSRGEN_ALLOC_FAILED;
        const uint32_t keep = t->items ? t->capacity : 0;
        t->items = items;
        for (uint32_t i = keep; i < cap; ++i) items[i] = nullptr;
        t->capacity = cap;
    }
    t->count = count;
    return 0;
}

void free_site_table(GnssrSSRGenSiteTable** pt, bool lists) {
    GnssrSSRGenSiteTable* t = *pt;
    if (!t) return;
    // Entries are freed up to capacity, not count, because a shrunken count leaves allocations
    // beyond it. lists selects value lists, which own an array, instead of plain blocks.
    for (uint32_t i = 0; t->items && i < t->capacity; ++i) {
        if (lists) {
            auto* l = static_cast<GnssrSSRGenValueList*>(t->items[i]);
            free_value_list(&l);
        } else {
            std::free(t->items[i]);
        }
    }
    std::free(t->items);
    std::free(t->bitmap);
    std::free(t);
    *pt = nullptr;
}

// All sites are marked absent, but their blocks are kept for reuse by later adds.
void clear_bitmap(GnssrSSRGenSiteTable* t) {
    if (t && t->bitmap) std::memset(t->bitmap, 0, sizeof(uint64_t) * ((t->capacity + 63) / 64));
}

template <typename T>
void free_sat_items(T**** tab) {
    if (!*tab) return;
    GnssTabFreeSatPtrs(reinterpret_cast<void***>(*tab));
    GnssTabFree(reinterpret_cast<void**>(tab));
}

void free_sat_lists(GnssrSSRGenValueList**** tab) {
    if (!*tab) return;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) free_value_list(&(*tab)[g][s]);
    GnssTabFree(reinterpret_cast<void**>(tab));
}

void free_bias_table(GnssrSSRGenSatBias**** tab) {
    if (!*tab) return;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) {
            GnssrSSRGenSatBias*& b = (*tab)[g][s];
            if (!b) continue;
            if (b->values) {
                GnssTabFreeSysSigPtrs(b->values, g);
                GnssTabFree(reinterpret_cast<void**>(&b->values));
            }
            std::free(b);
            b = nullptr;
        }
    GnssTabFree(reinterpret_cast<void**>(tab));
}

}  // namespace

// frq and sig must index valid rows. Only a null record and missing rows are handled here.
const void* GnssrSSRGenSatBiasValue(const GnssrSSRGenSatBias* b, int frq, int sig) {
    return (b && b->values) ? b->values[frq][sig] : nullptr;
}

int GnssrSSRGenAddOrbit(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenOrbit* item) {
    return add_sat_item(e, &e->orbits, e->orbit_mask, &e->orbit_present, g, sat, item);
}

int GnssrSSRGenAddClock(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenClock* item) {
    return add_sat_item(e, &e->clocks, e->clock_mask, &e->clock_present, g, sat, item);
}

int GnssrSSRGenAddHrClock(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenHrClock* item) {
    return add_sat_item(e, &e->hr_clocks, e->hr_clock_mask, &e->hr_clock_present, g, sat, item);
}

int GnssrSSRGenAddCodeBias(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                           const GnssrSSRGenCodeBias* v) {
    // Code and phase biases fill the reference signal when the control's matching option is set.
    // Reference ambiguities below never do, because they pass 0.
    return add_bias(c, e, &e->code_biases, e->code_bias_mask, &e->code_bias_present, g, sat, frq, sig, v,
                    c ? c->code_bias_ref : 0);
}

int GnssrSSRGenAddPhaseBias(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                            const GnssrSSRGenPhaseBias* v) {
    return add_bias(c, e, &e->phase_biases, e->phase_bias_mask, &e->phase_bias_present, g, sat, frq, sig, v,
                    c ? c->phase_bias_ref : 0);
}

int GnssrSSRGenAddRa(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                     const GnssrSSRGenRa* v) {
    return add_bias(c, e, &e->ras, e->ra_mask, &e->ra_present, g, sat, frq, sig, v, 0);
}

int GnssrSSRGenAddSvGlobalIono(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat,
                               const GnssrSSRGenValueList* item) {
    return add_sat_list(e, &e->sv_global_iono, e->sv_global_iono_mask, &e->sv_global_iono_present, g, sat, item);
}

int GnssrSSRGenAddSvRegionalIono(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat,
                                 const GnssrSSRGenValueList* item) {
    return add_sat_list(e, &e->sv_regional_iono, e->sv_regional_iono_mask, &e->sv_regional_iono_present, g, sat, item);
}

int GnssrSSRGenAddSiteSvIono(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat, uint32_t site,
                             uint32_t site_count, const GnssrSSRGenSiteIono* item) {
    // site must lie below site_count, and the table is resized so that its count equals
    // site_count. The change stamp moves before any allocation.
    if (!e || !item) return SSRGEN_ALLOC_FAILED;
    if (site >= site_count || site_count > SSRGEN_MAX_SITES) return SSRGEN_BAD_SITE;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    GnssrSSRGenSiteSvIonoChanged(e);
    if (!ensure_table(&e->site_sv_iono)) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenSiteTable*& t = e->site_sv_iono[g][slot];
    if (!t && !(t = alloc_zeroed<GnssrSSRGenSiteTable>())) return SSRGEN_ALLOC_FAILED;
    int rc = grow_sites(t, site_count);
    if (rc != 0) return rc;
    auto*& it = reinterpret_cast<GnssrSSRGenSiteIono*&>(t->items[site]);
    if (!it && !(it = alloc_zeroed<GnssrSSRGenSiteIono>())) return SSRGEN_ALLOC_FAILED;
    *it = *item;
    // The site's bit is word site/64, bit site%64. For example, site 70 sets bit 6 of word 1.
    t->bitmap[site / 64] |= uint64_t(1) << (site % 64);
    e->site_sv_iono_mask[g] |= uint64_t(1) << slot;
    e->site_sv_iono_present = 1;
    return 0;
}

// Like the site-satellite ionosphere add, but the single site table holds value lists, and no
// change stamp is taken.
int GnssrSSRGenAddSiteTropo(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, uint32_t site, uint32_t site_count,
                            const GnssrSSRGenValueList* item) {
    if (!e || !item) return SSRGEN_ALLOC_FAILED;
    if (site >= site_count || site_count > SSRGEN_MAX_SITES) return SSRGEN_BAD_SITE;
    if (!e->site_tropo && !(e->site_tropo = alloc_zeroed<GnssrSSRGenSiteTable>())) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenSiteTable* t = e->site_tropo;
    int rc = grow_sites(t, site_count);
    if (rc != 0) return rc;
    auto*& it = reinterpret_cast<GnssrSSRGenValueList*&>(t->items[site]);
    if (!it && !(it = alloc_zeroed<GnssrSSRGenValueList>())) return SSRGEN_ALLOC_FAILED;
    if ((rc = copy_value_list(it, item)) != 0) return rc;
    t->bitmap[site / 64] |= uint64_t(1) << (site % 64);
    e->site_tropo_present = 1;
    return 0;
}

int GnssrSSRGenSetGlobalIono(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item) {
    return set_list(e, &e->global_iono, &e->global_iono_present, item);
}
int GnssrSSRGenSetGlobalTropo(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item) {
    return set_list(e, &e->global_tropo, &e->global_tropo_present, item);
}
int GnssrSSRGenSetRegionalTropo(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item) {
    return set_list(e, &e->regional_tropo, &e->regional_tropo_present, item);
}
int GnssrSSRGenSetRegionalDatum(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item) {
    return set_list(e, &e->regional_datum, &e->regional_datum_present, item);
}

int GnssrSSRGenAddSatCodeBiases(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat,
                                const GnssrSSRGenSatBias* src) {
    return add_sat_biases<GnssrSSRGenCodeBias>(e, &e->code_biases, e->code_bias_mask, &e->code_bias_present, g, sat,
                                               src);
}
int GnssrSSRGenAddSatPhaseBiases(GnssrSSRGenControl*, GnssrSSRGenEpoch* e, int g, int sat,
                                 const GnssrSSRGenSatBias* src) {
    return add_sat_biases<GnssrSSRGenPhaseBias>(e, &e->phase_biases, e->phase_bias_mask, &e->phase_bias_present, g, sat,
                                                src);
}
int GnssrSSRGenAddSatRas(GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenSatBias* src) {
    return add_sat_biases<GnssrSSRGenRa>(e, &e->ras, e->ra_mask, &e->ra_present, g, sat, src);
}

int GnssrSSRGenAddSatSiteSvIono(GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenSiteTable* src) {
    if (!e || !src) return SSRGEN_ALLOC_FAILED;
    int slot = 0;
    if (!sat_slot(g, sat, &slot)) return SSRGEN_BAD_SATELLITE;
    GnssrSSRGenSiteSvIonoChanged(e);
    if (!ensure_table(&e->site_sv_iono)) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenSiteTable*& t = e->site_sv_iono[g][slot];
    if (!t && !(t = alloc_zeroed<GnssrSSRGenSiteTable>())) return SSRGEN_ALLOC_FAILED;
    const uint32_t n = src->bitmap && src->items ? src->count : 0;
    int rc = grow_sites(t, n);
    if (rc != 0) return rc;
    // Only the sites of the source's bitmap are visited, a word of it at a
    // time; the copied ones are marked in the destination's word at once.
    bool copied = false;
    for (uint32_t word = 0; word < (n + 63) / 64; ++word) {
        const uint32_t base = word * 64;
        // in_range masks the bits past n in the last word. For example, n=70 keeps all of word 0,
        // and for word 1 (base 64) it keeps bits 0 to 5.
        const uint64_t in_range = n - base >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - base)) - 1;
        uint64_t done = 0;
        for (uint64_t m = src->bitmap[word] & in_range; m; m &= m - 1) {
            const uint32_t k = base + uint32_t(__builtin_ctzll(m));
            const auto* from = static_cast<const GnssrSSRGenSiteIono*>(src->items[k]);
            if (!from) continue;
            auto*& it = reinterpret_cast<GnssrSSRGenSiteIono*&>(t->items[k]);
            if (!it && !(it = alloc_zeroed<GnssrSSRGenSiteIono>())) {
                rc = SSRGEN_ALLOC_FAILED;
                continue;
            }
            *it = *from;
            // m & -m isolates the site just copied, so only sites actually stored are marked. The
            // present flag is set even when nothing was copied.
            done |= m & -m;
        }
        t->bitmap[word] |= done;
        copied |= done != 0;
    }
    if (copied) e->site_sv_iono_mask[g] |= uint64_t(1) << slot;
    e->site_sv_iono_present = 1;
    return rc;
}

int GnssrSSRGenCopySiteTropo(GnssrSSRGenEpoch* e, const GnssrSSRGenSiteTable* src) {
    if (!e || !src) return SSRGEN_ALLOC_FAILED;
    if (!e->site_tropo && !(e->site_tropo = alloc_zeroed<GnssrSSRGenSiteTable>())) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenSiteTable* t = e->site_tropo;
    const uint32_t n = src->bitmap && src->items ? src->count : 0;
    int rc = grow_sites(t, n);
    if (rc != 0) return rc;
    // Sites are checked one at a time. A site counts only when its source bit and item are both
    // there. The present flag is set only by a successful copy.
    for (uint32_t k = 0; k < n; ++k) {
        if (!(src->bitmap[k / 64] >> (k % 64) & 1) || !src->items[k]) continue;
        auto*& it = reinterpret_cast<GnssrSSRGenValueList*&>(t->items[k]);
        if ((!it && !(it = alloc_zeroed<GnssrSSRGenValueList>())) ||
            copy_value_list(it, static_cast<const GnssrSSRGenValueList*>(src->items[k])) != 0) {
            rc = SSRGEN_ALLOC_FAILED;
            continue;
        }
        t->bitmap[k / 64] |= uint64_t(1) << (k % 64);
        e->site_tropo_present = 1;
    }
    return rc;
}

void GnssrSSRGenFreeOrbits(GnssrSSRGenEpoch* e) { free_sat_items(&e->orbits); }
void GnssrSSRGenFreeClocks(GnssrSSRGenEpoch* e) { free_sat_items(&e->clocks); }
void GnssrSSRGenFreeHrClocks(GnssrSSRGenEpoch* e) { free_sat_items(&e->hr_clocks); }
// Each bias release also bumps the bias change stamp.
void GnssrSSRGenFreeCodeBiases(GnssrSSRGenEpoch* e) {
    free_bias_table(&e->code_biases);
    GnssrSSRGenBiasesChanged(e);
}
void GnssrSSRGenFreePhaseBiases(GnssrSSRGenEpoch* e) {
    free_bias_table(&e->phase_biases);
    GnssrSSRGenBiasesChanged(e);
}
void GnssrSSRGenFreeRas(GnssrSSRGenEpoch* e) {
    free_bias_table(&e->ras);
    GnssrSSRGenBiasesChanged(e);
}
void GnssrSSRGenFreeSvGlobalIono(GnssrSSRGenEpoch* e) { free_sat_lists(&e->sv_global_iono); }
void GnssrSSRGenFreeSvRegionalIono(GnssrSSRGenEpoch* e) { free_sat_lists(&e->sv_regional_iono); }
void GnssrSSRGenFreeSiteSvIono(GnssrSSRGenEpoch* e) {
    // With no table there is nothing to free, and no stamp is taken. The site tables hold plain
    // blocks, hence false.
    if (!e->site_sv_iono) return;
    GnssrSSRGenSiteSvIonoChanged(e);
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) free_site_table(&e->site_sv_iono[g][s], false);
    GnssTabFree(reinterpret_cast<void**>(&e->site_sv_iono));
}
void GnssrSSRGenFreeGlobalIono(GnssrSSRGenEpoch* e) { free_value_list(&e->global_iono); }
void GnssrSSRGenFreeGlobalTropo(GnssrSSRGenEpoch* e) { free_value_list(&e->global_tropo); }
void GnssrSSRGenFreeRegionalTropo(GnssrSSRGenEpoch* e) { free_value_list(&e->regional_tropo); }
void GnssrSSRGenFreeSiteTropo(GnssrSSRGenEpoch* e) { free_site_table(&e->site_tropo, true); }
void GnssrSSRGenFreeRegionalDatum(GnssrSSRGenEpoch* e) { free_value_list(&e->regional_datum); }

// All component storage is released and the pointers nulled. Masks and present flags are left as
// they were, and the clear functions below reset those.
void GnssrSSRGenFreeEpochComponents(GnssrSSRGenEpoch* e) {
    if (!e) return;
    GnssrSSRGenFreeOrbits(e);
    GnssrSSRGenFreeClocks(e);
    GnssrSSRGenFreeHrClocks(e);
    GnssrSSRGenFreeCodeBiases(e);
    GnssrSSRGenFreePhaseBiases(e);
    GnssrSSRGenFreeRas(e);
    GnssrSSRGenFreeSvGlobalIono(e);
    GnssrSSRGenFreeSvRegionalIono(e);
    GnssrSSRGenFreeSiteSvIono(e);
    GnssrSSRGenFreeGlobalIono(e);
    GnssrSSRGenFreeGlobalTropo(e);
    GnssrSSRGenFreeRegionalTropo(e);
    GnssrSSRGenFreeSiteTropo(e);
    GnssrSSRGenFreeRegionalDatum(e);
}

void GnssrSSRGenSiteSvIonoChanged(GnssrSSRGenEpoch* e) {
    // As with the bias stamps, each call takes a number unique in the process and never zero.
    if (e) e->site_sv_iono_stamp = site_sv_iono_changes.fetch_add(1, std::memory_order_relaxed) + 1;
}

void GnssrSSRGenBiasesChanged(GnssrSSRGenEpoch* e) {
    if (e) e->bias_stamp = bias_changes.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Only the bitmaps of satellites in the mask are cleared. Tables stay allocated, so a later add
// reuses them.
void clear_site_sv_iono(GnssrSSRGenEpoch* e) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        for (uint64_t m = e->site_sv_iono ? e->site_sv_iono_mask[g] : 0; m; m &= m - 1)
            clear_bitmap(e->site_sv_iono[g][__builtin_ctzll(m)]);
        e->site_sv_iono_mask[g] = 0;
    }
    e->site_sv_iono_present = 0;
    GnssrSSRGenSiteSvIonoChanged(e);
}

// Each flagged record's signal mask is zeroed, and its value blocks are kept for reuse. The stamp
// moves because the visible biases changed.
void clear_biases(GnssrSSRGenEpoch* e) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        GnssrSSRGenSatBias*** const tabs[3] = {e->code_biases, e->phase_biases, e->ras};
        const uint64_t masks[3] = {e->code_bias_mask[g], e->phase_bias_mask[g], e->ra_mask[g]};
        for (int k = 0; k < 3; ++k)
            for (uint64_t m = tabs[k] ? masks[k] : 0; m; m &= m - 1)
                if (GnssrSSRGenSatBias* b = tabs[k][g][__builtin_ctzll(m)]) b->mask = 0;
        e->code_bias_mask[g] = e->phase_bias_mask[g] = e->ra_mask[g] = 0;
    }
    e->code_bias_present = e->phase_bias_present = e->ra_present = 0;
    GnssrSSRGenBiasesChanged(e);
}

// Everything but the biases and the site-satellite ionosphere.
void clear_others(GnssrSSRGenEpoch* e) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        e->orbit_mask[g] = e->clock_mask[g] = e->hr_clock_mask[g] = 0;
        e->sv_global_iono_mask[g] = e->sv_regional_iono_mask[g] = 0;
    }
    clear_bitmap(e->site_tropo);
    e->orbit_present = e->clock_present = e->hr_clock_present = 0;
    e->global_iono_present = e->sv_global_iono_present = e->sv_regional_iono_present = 0;
    e->global_tropo_present = e->regional_tropo_present = 0;
    e->site_tropo_present = e->regional_datum_present = 0;
}

}  // namespace

int GnssrSSRGenClearEpoch(GnssrSSRGenEpoch* e) {
    if (!e) return 0;
    // The site-satellite ionosphere is cleared first, and then everything else through the
    // keep-site variant.
    clear_site_sv_iono(e);
    return GnssrSSRGenClearEpochKeepSiteSvIono(e);
}

int GnssrSSRGenClearEpochKeepSiteSvIono(GnssrSSRGenEpoch* e) {
    if (!e) return 0;
    clear_biases(e);
    clear_others(e);
    return 0;
}

// Bias masks and values stay as they are. keep_site_sv_iono set to zero also clears the
// site-satellite ionosphere.
int GnssrSSRGenClearEpochKeepBiases(GnssrSSRGenEpoch* e, int keep_site_sv_iono) {
    if (!e) return 0;
    if (!keep_site_sv_iono) clear_site_sv_iono(e);
    clear_others(e);
    return 0;
}
