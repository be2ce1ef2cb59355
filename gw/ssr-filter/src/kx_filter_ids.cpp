// Filter-ID index: setters, getters, creation on demand, release and the
// clear operations.
#include <cstdlib>
#include <cstring>

#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter.h"

using namespace kxgnss;

namespace {

inline uint64_t bit64(int i) { return uint64_t(1) << i; }

// A null filter gives a null index, which every lookup below treats as an index with nothing in
// it.
KXFilterIDs* ids_of(const KXFilter* f) { return f ? f->ids : nullptr; }

// Counts a change of the index (or a writable part of it handed out).
inline void changed(KXFilter* f) {
    // The setters and clears call this at their start, before any check. So ids_changes counts
    // calls that may alter the index, including those that find nothing to change.
    if (f) ++f->ids_changes;
}

template <typename T>
T* calloc_one() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// This is a pure lookup that never creates anything. It gives null when the index, its satellite
// holder, its table or the entry is absent, or when valid_sat rejects g and slot.
KXFilterSatIds* sat_rec(const KXFilter* f, int g, int slot) {
    const KXFilterIDs* ids = ids_of(f);
    if (!ids || !ids->sats || !ids->sats->table || !valid_sat(g, slot)) return nullptr;
    return ids->sats->table[g][slot];
}

// Null for a negative site, a site at or past the list's count, or a site whose record was never
// made.
KXFilterSiteIds* site_rec(const KXFilter* f, int site) {
    const KXFilterIDs* ids = ids_of(f);
    if (!ids || site < 0 || uint32_t(site) >= DynArrCount(ids->sites)) return nullptr;
    return ids->sites[site];
}

// Sets the entry to 0, removing its set from the store first when asked.
void clear_entry(KXFilter* f, int32_t& e, int remove) {
    // An entry holds the store index of its set, 0 for none. With remove set and a store present,
    // the set at that index is removed before the entry is zeroed; otherwise only the entry is
    // zeroed and the set stays in the store.
    if (e && remove && f->states) KXStatesRemoveSetByIndex(f->states, uint32_t(e), 1);
    e = 0;
}

template <typename Fn>
void for_bits(uint64_t mask, Fn fn) {
    // Visits the set bits from lowest to highest, clearing each before the call; for mask 0b1010,
    // fn gets 1, then 3. The mask is a copy, so fn may change the caller's mask freely.
    while (mask) {
        const int b = __builtin_ctzll(mask);
        mask &= mask - 1;
        fn(b);
    }
}

void free_sat_sig(KXFilterSatSigTable& t) {
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        if (!t.rows[g]) continue;
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) std::free(t.rows[g][s]);
        std::free(t.rows[g]);
    }
}

// Kind-A and kind-B records with their signal and satellite tables.
template <typename Rec>
void free_signal_records(Rec*** list) {
    for (uint32_t i = 0; i < DynArrCount(*list); ++i) {
        Rec* r = (*list)[i];
        if (!r) continue;
        for (auto& t : r->sig)
            for (auto* rows : t) std::free(rows);
        for (auto& t : r->sat_sig) free_sat_sig(t);
        std::free(r);
    }
    DynArrFreeT(list);
}

}  // namespace

// Release of index records ------------------------------------------------------

int KXFilterFreeSatIds(KXFilterSatIds** rec) {
    // Frees every per-signal and per-frequency table of the record, then the record itself, and
    // nulls *rec; null input returns 0.
    if (!rec || !*rec) return 0;
    KXFilterSatIds* r = *rec;
    std::free(r->code_bias);
    std::free(r->code_bias2);
    std::free(r->phase_bias);
    std::free(r->phase_bias2);
    std::free(r->ref_amb);
    std::free(r->frq_pcv);
    std::free(r->frq_gdv);
    std::free(r->sixth_sig);
    std::free(r);
    *rec = nullptr;
    return 0;
}

int KXFilterFreeGroupIds(KXFilterGroupIds** rec) {
    if (!rec || !*rec) return 0;
    for (auto* a : (*rec)->arrays) std::free(a);
    std::free(*rec);
    *rec = nullptr;
    return 0;
}

// Creation on demand ------------------------------------------------------------

int KXFilterGetSatIds(KXFilter* f, int g, int slot, KXFilterSatIds** out) {
    // Builds the missing levels in order: the satellite holder, its table, then the record for g
    // and slot. A change is counted even when all three exist, since a writable record is handed
    // out. An invalid g or slot, an absent index and any failed allocation all return
    // KXFILTER_NO_MEMORY.
    KXFilterIDs* ids = ids_of(f);
    if (!ids || !valid_sat(g, slot)) return KXFILTER_NO_MEMORY;
    changed(f);
    if (!ids->sats && !(ids->sats = calloc_one<KXFilterSatRecord>())) return KXFILTER_NO_MEMORY;
    if (!ids->sats->table && !(ids->sats->table = new_sat_table<KXFilterSatIds*>())) return KXFILTER_NO_MEMORY;
    KXFilterSatIds*& r = ids->sats->table[g][slot];
    if (!r && !(r = calloc_one<KXFilterSatIds>())) return KXFILTER_NO_MEMORY;
    if (out) *out = r;
    return 0;
}

namespace {

// kind picks which of the record's signal tables to use. A missing one is made with rows sized for
// system g and stored in the record.
int sat_sig_table(KXFilter* f, int g, int slot, int32_t** KXFilterSatIds::*kind, int32_t*** out) {
    KXFilterSatIds* r = nullptr;
    const int rc = KXFilterGetSatIds(f, g, slot, &r);
    if (rc != 0) return rc;
    if (!(r->*kind) && !(r->*kind = new_sig_rows<int32_t>(g))) return KXFILTER_NO_MEMORY;
    *out = r->*kind;
    return 0;
}

}  // namespace

int KXFilterGetSatCodeBiasIds(KXFilter* f, int g, int slot, int32_t*** out) {
    return sat_sig_table(f, g, slot, &KXFilterSatIds::code_bias, out);
}

int KXFilterGetSatPhaseBiasIds(KXFilter* f, int g, int slot, int32_t*** out) {
    return sat_sig_table(f, g, slot, &KXFilterSatIds::phase_bias, out);
}

int KXFilterGetSatRaIds(KXFilter* f, int g, int slot, int32_t*** out) {
    return sat_sig_table(f, g, slot, &KXFilterSatIds::ref_amb, out);
}

// A site beyond the list's end grows the list. For site 5 on a list of 3, the 3 missing entries
// are reserved, entries 3 to 5 are set to null, the count becomes 6 and only record 5 is made. A
// negative site or a missing index returns KXFILTER_NO_MEMORY.
int KXFilterGetSiteIds(KXFilter* f, int site, KXFilterSiteIds** out) {
    KXFilterIDs* ids = ids_of(f);
    if (!ids || site < 0) return KXFILTER_NO_MEMORY;
    changed(f);
    KXFilterSiteIds**& list = ids->sites;
    if (!list && DynArrNewT(&list, 0)) return KXFILTER_NO_MEMORY;
    const uint32_t count = DynArrCount(list);
    if (uint32_t(site) >= count) {
        if (DynArrReserveT(&list, uint32_t(site) + 1 - count)) return KXFILTER_NO_MEMORY;
        for (uint32_t i = count; i <= uint32_t(site); ++i) list[i] = nullptr;
        DynArrHdr(list)->count = uint32_t(site) + 1;
    }
    if (!list[site] && !(list[site] = calloc_one<KXFilterSiteIds>())) return KXFILTER_NO_MEMORY;
    if (out) *out = list[site];
    return 0;
}

int KXFilterGetSiteSatIds(KXFilter* f, int site, KXFilterSiteIds** out) {
    KXFilterSiteIds* r = nullptr;
    const int rc = KXFilterGetSiteIds(f, site, &r);
    if (rc != 0) return rc;
    if (!r->sat && !(r->sat = new_sat_table<int32_t>())) return KXFILTER_NO_MEMORY;
    if (out) *out = r;
    return 0;
}

// Setters and getters -------------------------------------------------------------

namespace {

// The global record is made on the first set. The change is counted even when the index is missing
// and the call fails.
int set_global(KXFilter* f, int32_t KXFilterGlobalIds::*field, int32_t set) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || (!ids->global && !(ids->global = calloc_one<KXFilterGlobalIds>()))) return KXFILTER_NO_MEMORY;
    ids->global->*field = set;
    return 0;
}

int set_regional(KXFilter* f, int32_t KXFilterRegionalIds::*field, int32_t set) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || (!ids->regional && !(ids->regional = calloc_one<KXFilterRegionalIds>()))) return KXFILTER_NO_MEMORY;
    ids->regional->*field = set;
    return 0;
}

// A non-zero ID sets the slot's bit in the system mask. A zero ID leaves the bit as it was, since
// only the clear operations take bits out.
int set_sat(KXFilter* f, int g, int slot, int32_t KXFilterSatIds::*field, int32_t set) {
    // A satellite whose record exists (every epoch after its first) needs
    // no creation: only the lookup.
    KXFilterSatIds* r = sat_rec(f, g, slot);
    if (!r) {
        const int rc = KXFilterGetSatIds(f, g, slot, &r);
        if (rc != 0) return rc;
    }
    changed(f);
    r->*field = set;
    if (set) f->ids->sats->masks[g] |= bit64(slot);
    return 0;
}

// 0 when the satellite has no record.
int32_t get_sat(const KXFilter* f, int g, int slot, int32_t KXFilterSatIds::*field) {
    const KXFilterSatIds* r = sat_rec(f, g, slot);
    return r ? r->*field : 0;
}

// The signal is checked with valid_sig before any record is made. A non-zero ID sets the signal's
// bit in the record's sig_mask and the slot's bit in the system mask; a zero ID changes neither.
int set_sig(KXFilter* f, int g, int slot, int frq, int sig, int32_t** KXFilterSatIds::*kind, int32_t set) {
    if (!valid_sig(g, frq, sig)) return KXFILTER_NO_MEMORY;
    // The record and its table looked up once when both exist, made
    // otherwise.
    KXFilterSatIds* r = sat_rec(f, g, slot);
    int32_t** rows = r ? r->*kind : nullptr;
    if (!rows) {
        const int rc = sat_sig_table(f, g, slot, kind, &rows);
        if (rc != 0) return rc;
        // Re-read after sat_sig_table, because the record may have been null before that call made
        // it.
        r = f->ids->sats->table[g][slot];
    }
    changed(f);
    rows[frq][sig] = set;
    if (set) {
        r->sig_mask |= 1u << sig_bit(g, frq, sig);
        f->ids->sats->masks[g] |= bit64(slot);
    }
    return 0;
}

// 0 when the record or its table is missing, or when the signal is not valid for the system.
int32_t get_sig(const KXFilter* f, int g, int slot, int frq, int sig, int32_t** KXFilterSatIds::*kind) {
    const KXFilterSatIds* r = sat_rec(f, g, slot);
    if (!r || !(r->*kind) || !valid_sig(g, frq, sig)) return 0;
    return (r->*kind)[frq][sig];
}

}  // namespace

int KXFilterSetGlobalIonoId(KXFilter* f, int32_t set) { return set_global(f, &KXFilterGlobalIds::iono, set); }
int KXFilterSetGlobalTropoId(KXFilter* f, int32_t set) { return set_global(f, &KXFilterGlobalIds::tropo, set); }
int KXFilterSetRegionalTropoId(KXFilter* f, int32_t set) { return set_regional(f, &KXFilterRegionalIds::tropo, set); }
int KXFilterSetRegionalDatumId(KXFilter* f, int32_t set) { return set_regional(f, &KXFilterRegionalIds::datum, set); }

int32_t KXFilterGetGlobalIonoId(const KXFilter* f) {
    const KXFilterIDs* ids = ids_of(f);
    return ids && ids->global ? ids->global->iono : 0;
}

int32_t KXFilterGetGlobalTropoId(const KXFilter* f) {
    const KXFilterIDs* ids = ids_of(f);
    return ids && ids->global ? ids->global->tropo : 0;
}

int32_t KXFilterGetRegionalTropoId(const KXFilter* f) {
    const KXFilterIDs* ids = ids_of(f);
    return ids && ids->regional ? ids->regional->tropo : 0;
}

int KXFilterSetSatOrbitId(KXFilter* f, int g, int s, int32_t set) {
    return set_sat(f, g, s, &KXFilterSatIds::orbit, set);
}
int KXFilterSetSatClockId(KXFilter* f, int g, int s, int32_t set) {
    return set_sat(f, g, s, &KXFilterSatIds::clock, set);
}
int KXFilterSetSatHrClockId(KXFilter* f, int g, int s, int32_t set) {
    return set_sat(f, g, s, &KXFilterSatIds::hr_clock, set);
}
int KXFilterSetSatGlobalIonoId(KXFilter* f, int g, int s, int32_t set) {
    return set_sat(f, g, s, &KXFilterSatIds::sat_iono, set);
}
int KXFilterSetSatRegionalIonoId(KXFilter* f, int g, int s, int32_t set) {
    return set_sat(f, g, s, &KXFilterSatIds::reg_iono, set);
}
int32_t KXFilterGetSatOrbitId(const KXFilter* f, int g, int s) { return get_sat(f, g, s, &KXFilterSatIds::orbit); }
int32_t KXFilterGetSatClockId(const KXFilter* f, int g, int s) { return get_sat(f, g, s, &KXFilterSatIds::clock); }
int32_t KXFilterGetSatHrClockId(const KXFilter* f, int g, int s) { return get_sat(f, g, s, &KXFilterSatIds::hr_clock); }
int32_t KXFilterGetSatGlobalIonoId(const KXFilter* f, int g, int s) {
    return get_sat(f, g, s, &KXFilterSatIds::sat_iono);
}
int32_t KXFilterGetSatRegionalIonoId(const KXFilter* f, int g, int s) {
    return get_sat(f, g, s, &KXFilterSatIds::reg_iono);
}

int KXFilterSetSatCodeBiasId(KXFilter* f, int g, int s, int fr, int sg, int32_t set) {
    return set_sig(f, g, s, fr, sg, &KXFilterSatIds::code_bias, set);
}
int KXFilterSetSatPhaseBiasId(KXFilter* f, int g, int s, int fr, int sg, int32_t set) {
    return set_sig(f, g, s, fr, sg, &KXFilterSatIds::phase_bias, set);
}
int KXFilterSetSatRaId(KXFilter* f, int g, int s, int fr, int sg, int32_t set) {
    return set_sig(f, g, s, fr, sg, &KXFilterSatIds::ref_amb, set);
}
int32_t KXFilterGetSatCodeBiasId(const KXFilter* f, int g, int s, int fr, int sg) {
    return get_sig(f, g, s, fr, sg, &KXFilterSatIds::code_bias);
}
int32_t KXFilterGetSatPhaseBiasId(const KXFilter* f, int g, int s, int fr, int sg) {
    return get_sig(f, g, s, fr, sg, &KXFilterSatIds::phase_bias);
}
int32_t KXFilterGetSatRaId(const KXFilter* f, int g, int s, int fr, int sg) {
    return get_sig(f, g, s, fr, sg, &KXFilterSatIds::ref_amb);
}

// The site's tropo entry is ids[2] of its record, and the record is made when missing.
int KXFilterSetSiteTropoId(KXFilter* f, int site, int32_t set) {
    KXFilterSiteIds* r = nullptr;
    const int rc = KXFilterGetSiteIds(f, site, &r);
    if (rc == 0) r->ids[2] = set;
    return rc;
}

namespace {

// The site's record with its satellite table. A site whose table exists
// (every epoch after the first) needs no creation: only the lookup.
int site_sat_record(KXFilter* f, int site, KXFilterSiteIds** r) {
    *r = site_rec(f, site);
    return (*r && (*r)->sat) ? 0 : KXFilterGetSiteSatIds(f, site, r);
}

// Keeps the site's mask in step with its row: a non-zero ID sets the slot's bit and zero clears
// it. clear_site_sats relies on this when it visits only masked slots.
void put_site_sat(KXFilterSiteIds* r, int g, int slot, int32_t set) {
    r->sat[g][slot] = set;
    if (set)
        r->masks[g] |= bit64(slot);
    else
        r->masks[g] &= ~bit64(slot);
}

}  // namespace

int KXFilterSetSiteSatIonoId(KXFilter* f, int site, int g, int slot, int32_t set) {
    if (!valid_sat(g, slot)) return KXFILTER_NO_MEMORY;
    changed(f);
    KXFilterSiteIds* r = nullptr;
    const int rc = site_sat_record(f, site, &r);
    if (rc == 0) put_site_sat(r, g, slot, set);
    return rc;
}

// sets is read one ID per valid set bit of masks, system by system with slots ascending. The site
// record is looked up or made only once a system has valid bits. For a system of 36 satellites,
// mask bits 36 to 63 are lacking: the system's valid slots are still written, then
// KXFILTER_NO_MEMORY is returned and later systems are left as they were.
int KXFilterSetSiteSatIonoIds(KXFilter* f, int site, const uint64_t* masks, const int32_t* sets) {
    changed(f);
    KXFilterSiteIds* r = nullptr;  // looked up once
    for (int g = 0; masks && g < GNSS_SYS_COUNT; ++g) {
        // The slots a system lacks lie above its others: those are set first.
        const uint64_t lacking = GNSS_SAT_COUNT[g] < 64 ? masks[g] >> GNSS_SAT_COUNT[g] << GNSS_SAT_COUNT[g] : 0;
        const uint64_t m = masks[g] & ~lacking;
        if (m && !r) {
            const int rc = site_sat_record(f, site, &r);
            if (rc != 0) return rc;
        }
        // Per system the row and the mask once: bits of the IDs set, and of
        // the zero ones cleared.
        int32_t* row = m ? r->sat[g] : nullptr;
        uint64_t with = 0;
        uint64_t without = 0;
        for (uint64_t b = m; b; b &= b - 1) {
            const int slot = __builtin_ctzll(b);
            const int32_t set = *sets++;
            row[slot] = set;
            (set ? with : without) |= bit64(slot);
        }
        if (m) r->masks[g] = (r->masks[g] | with) & ~without;
        if (lacking) return KXFILTER_NO_MEMORY;
    }
    return 0;
}

// Release ------------------------------------------------------------------------

int KXFilterFreeFilterIDs(KXFilter* f) {
    // Frees the whole index and sets f->ids to null without removing any set from the store.
    // Afterwards every getter returns 0 and every creating call returns KXFILTER_NO_MEMORY,
    // because ids_of finds no index.
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids) return 0;
    std::free(ids->global);
    std::free(ids->regional);
    if (ids->sats) {
        if (ids->sats->table)
            for (int g = 0; g < GNSS_SYS_COUNT; ++g)
                for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) KXFilterFreeSatIds(&ids->sats->table[g][s]);
        std::free(ids->sats->table);
        std::free(ids->sats);
    }
    for (uint32_t i = 0; i < DynArrCount(ids->sites); ++i) {
        if (!ids->sites[i]) continue;
        std::free(ids->sites[i]->sat);
        std::free(ids->sites[i]);
    }
    DynArrFreeT(&ids->sites);
    if (ids->groups) {
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int k = 0; k < GNSS_SAT_TYPE_COUNT[g]; ++k) KXFilterFreeGroupIds(&ids->groups[g][k]);
        std::free(ids->groups);
    }
    free_signal_records(&ids->kind_a);
    free_signal_records(&ids->kind_b);
    for (uint32_t i = 0; i < DynArrCount(ids->kind_c); ++i) {
        KXFilterKindCIds* r = ids->kind_c[i];
        if (!r) continue;
        for (auto& t : r->frq)
            for (auto* row : t) std::free(row);
        std::free(r);
    }
    DynArrFreeT(&ids->kind_c);
    std::free(ids);
    f->ids = nullptr;
    return 0;
}

// Clear operations ------------------------------------------------------------------

int KXFilterClearGlobalIds(KXFilter* f, int remove) {
    // The entries are zeroed but the record stays, so later sets reuse it.
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (ids && ids->global) {
        clear_entry(f, ids->global->iono, remove);
        clear_entry(f, ids->global->tropo, remove);
    }
    return 0;
}

int KXFilterClearRegionalIds(KXFilter* f, int remove) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (ids && ids->regional) {
        clear_entry(f, ids->regional->datum, remove);
        clear_entry(f, ids->regional->iono, remove);
        clear_entry(f, ids->regional->tropo, remove);
    }
    return 0;
}

namespace {

// Clears entries[0..] of a table unless kept; returns true when a non-zero
// entry was kept.
bool clear_or_keep(KXFilter* f, int32_t& e, bool keep, int remove) {
    // A kept entry reports true only when it is non-zero, so an empty kept entry holds no signal
    // or satellite bit.
    if (keep) return e != 0;
    clear_entry(f, e, remove);
    return false;
}

}  // namespace

namespace {

// The satellite's own record r (not null); the site-satellite and kind-B
// entries are left to the caller.
void clear_sat_record(KXFilter* f, KXFilterSatIds* r, int g, int slot, int remove, int force) {
    // Scalar entries and reference ambiguities are always cleared. Unless force is set,
    // sat_keep_level 1 keeps the code biases, sixth_sig, code_bias2, phase_bias2 and the
    // per-frequency pcv and gdv entries, and level 2 also keeps phase_bias. A signal's sig_mask
    // bit goes only when none of its entries was kept, and the slot's system bit only when nothing
    // of the satellite was kept.
    clear_entry(f, r->orbit, remove);
    clear_entry(f, r->clock, remove);
    clear_entry(f, r->hr_clock, remove);
    clear_entry(f, r->sat_iono, remove);
    clear_entry(f, r->reg_iono, remove);
    const bool keep1 = f->sat_keep_level >= 1 && !force;
    const bool keep2 = f->sat_keep_level >= 2 && !force;
    bool keptAny = false;
    int fr, sg;
    for (uint32_t bits = r->sig_mask; bits; bits &= bits - 1) {
        const int b = __builtin_ctz(bits);
        // A bit that sig_of_bit cannot map is skipped and keeps its place in sig_mask.
        if (!sig_of_bit(g, b, &fr, &sg)) continue;
        bool kept = false;
        if (r->code_bias) kept |= clear_or_keep(f, r->code_bias[fr][sg], keep1, remove);
        if (r->sixth_sig) kept |= clear_or_keep(f, r->sixth_sig[fr][sg], keep1, remove);
        if (r->code_bias2) kept |= clear_or_keep(f, r->code_bias2[fr][sg], keep1, remove);
        if (r->phase_bias) kept |= clear_or_keep(f, r->phase_bias[fr][sg], keep2, remove);
        if (r->phase_bias2) kept |= clear_or_keep(f, r->phase_bias2[fr][sg], keep1, remove);
        if (r->ref_amb) clear_entry(f, r->ref_amb[fr][sg], remove);
        if (kept)
            keptAny = true;
        else
            r->sig_mask &= ~(1u << b);
    }
    for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) {
        if (r->frq_pcv) keptAny |= clear_or_keep(f, r->frq_pcv[k], keep1, remove);
        if (r->frq_gdv) keptAny |= clear_or_keep(f, r->frq_gdv[k], keep1, remove);
    }
    if (!keptAny) f->ids->sats->masks[g] &= ~bit64(slot);
}

// force is 0 here, so kind_b_sat_keep decides what each kind-B record keeps.
void clear_kind_b_sat(KXFilter* f, int g, int slot, int remove) {
    for (uint32_t i = 0; i < DynArrCount(f->ids->kind_b); ++i)
        if (f->ids->kind_b[i]) KXFilterClearKindBSatIds(f, int(i), g, slot, remove, 0);
}

}  // namespace

// force reaches only the satellite's own record. Its kind-B entries follow kind_b_sat_keep, and
// its entry at every site is cleared with the same remove.
int KXFilterClearSatIds(KXFilter* f, int g, int slot, int remove, int force) {
    changed(f);
    if (!ids_of(f) || !valid_sat(g, slot)) return 0;
    if (KXFilterSatIds* r = sat_rec(f, g, slot)) clear_sat_record(f, r, g, slot, remove, force);
    clear_kind_b_sat(f, g, slot, remove);
    for (uint32_t i = 0; i < DynArrCount(f->ids->sites); ++i)
        if (f->ids->sites[i]) KXFilterClearSiteSatIonoId(f, int(i), g, slot, remove);
    return 0;
}

namespace {

// Every satellite record of system g, with its kind-B entries; the table row
// and the kind-B list are looked up once for the system.
void clear_gnss_sat_records(KXFilter* f, int g) {
    // Clears without removing sets from the store and with force 0, so the keep levels apply.
    // Kind-B records are visited only when the list holds any.
    KXFilterSatIds* const* row = f->ids->sats && f->ids->sats->table ? f->ids->sats->table[g] : nullptr;
    const bool kindB = DynArrCount(f->ids->kind_b) != 0;
    for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) {
        if (row && row[s]) clear_sat_record(f, row[s], g, s, 0, 0);
        if (kindB) clear_kind_b_sat(f, g, s, 0);
    }
}

// A site holds an entry only for the satellites of its mask: clearing those
// is clearing every satellite of the system at the site.
void clear_site_sats(KXFilter* f, KXFilterSiteIds* r, int g, int remove) {
    // With remove, each masked entry's set is removed from the store before the entry is zeroed;
    // without it, the entries are zeroed directly. The system's mask is zeroed in either case.
    if (r->sat) {
        int32_t* row = r->sat[g];
        if (remove)
            for_bits(r->masks[g], [&](int s) { clear_entry(f, row[s], remove); });
        else
            for (uint64_t m = r->masks[g]; m; m &= m - 1) row[__builtin_ctzll(m)] = 0;
    }
    r->masks[g] = 0;
}

}  // namespace

// Only entries are zeroed and no set leaves the store. A system index outside the range is
// ignored, though the change is still counted.
int KXFilterClearGnssSatIds(KXFilter* f, int g) {
    changed(f);
    if (g < 0 || g >= GNSS_SYS_COUNT || !ids_of(f)) return 0;
    clear_gnss_sat_records(f, g);
    for (uint32_t i = 0; i < DynArrCount(f->ids->sites); ++i)
        if (KXFilterSiteIds* r = f->ids->sites[i]) clear_site_sats(f, r, g, 0);
    return 0;
}

// The satellite records first, then each site once for all systems: the same
// index as clearing system by system, without visiting every site per system.
int KXFilterClearAllSatIds(KXFilter* f) {
    changed(f);
    if (!ids_of(f)) return 0;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_gnss_sat_records(f, g);
    for (uint32_t i = 0; i < DynArrCount(f->ids->sites); ++i)
        if (KXFilterSiteIds* r = f->ids->sites[i])
            for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_site_sats(f, r, g, 0);
    return 0;
}

// The slot's mask bit is cleared even when the site has no satellite table.
int KXFilterClearSiteSatIonoId(KXFilter* f, int site, int g, int slot, int remove) {
    changed(f);
    KXFilterSiteIds* r = site_rec(f, site);
    if (!r || !valid_sat(g, slot)) return 0;
    if (r->sat) clear_entry(f, r->sat[g][slot], remove);
    r->masks[g] &= ~bit64(slot);
    return 0;
}

// Clears the site's own entries, including the tropo entry ids[2], and its satellite entries of
// every system; the record itself stays.
int KXFilterClearSiteIds(KXFilter* f, int site, int remove) {
    changed(f);
    KXFilterSiteIds* r = site_rec(f, site);
    if (!r) return 0;
    for (auto& e : r->ids) clear_entry(f, e, remove);
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_site_sats(f, r, g, remove);
    return 0;
}

// Each site is cleared without removal, and the list keeps its length.
int KXFilterClearAllSiteIds(KXFilter* f) {
    changed(f);
    const KXFilterIDs* ids = ids_of(f);
    for (uint32_t i = 0; ids && i < DynArrCount(ids->sites); ++i) KXFilterClearSiteIds(f, int(i), 0);
    return 0;
}

// The arrays of a group record are packed by its mask: the i-th set bit uses element i of every
// array. For mask 0b10100, slots 2 and 4 use elements 0 and 1. The group's bit in group_masks is
// cleared even when the group has no record.
int KXFilterClearGroupIds(KXFilter* f, int g, int group, int remove) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || !ids->groups || g < 0 || g >= GNSS_SYS_COUNT || group < 0 || group >= GNSS_SAT_TYPE_COUNT[g]) return 0;
    KXFilterGroupIds* r = ids->groups[g][group];
    if (r) {
        int i = 0;
        for_bits(r->mask, [&](int) {
            for (auto* a : r->arrays)
                if (a) clear_entry(f, a[i], remove);
            ++i;
        });
        clear_entry(f, r->entries[0], remove);
        clear_entry(f, r->entries[1], remove);
        r->mask = 0;
    }
    ids->group_masks[g] &= ~bit64(group);
    return 0;
}

int KXFilterClearGnssGroupIds(KXFilter* f, int g) {
    changed(f);
    if (g < 0 || g >= GNSS_SYS_COUNT) return 0;
    for (int k = 0; k < GNSS_SAT_TYPE_COUNT[g]; ++k) KXFilterClearGroupIds(f, g, k, 0);
    return 0;
}

int KXFilterClearAllGroupIds(KXFilter* f) {
    changed(f);
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) KXFilterClearGnssGroupIds(f, g);
    return 0;
}

namespace {

void progress_at(int* p, int v) {
    if (p) *p = v;
}

// Clears one per-satellite table at the signals of mask; true when kept.
bool clear_sat_sig(KXFilter* f, KXFilterSatSigTable& t, int g, int slot, uint32_t mask, bool keep, int remove) {
    // Does nothing when the system's rows or the slot's table are missing. Otherwise each signal
    // of mask that sig_of_bit maps is cleared or kept.
    if (!t.rows[g] || !t.rows[g][slot]) return false;
    int32_t** rows = t.rows[g][slot];
    bool kept = false;
    int fr, sg;
    for (int b = 0; b < 32; ++b)
        if ((mask >> b & 1u) && sig_of_bit(g, b, &fr, &sg)) kept |= clear_or_keep(f, rows[fr][sg], keep, remove);
    return kept;
}

// The four signal tables of a kind-A or kind-B record for system g, with the
// progress codes; tables 1 to 3 may be kept.
template <typename Rec>
bool clear_signal_tables(KXFilter* f, Rec* r, int g, int base, int* progress, bool keepLater, int remove) {
    // The progress code is base plus 230, 240, 250 or 250 by table, plus 100 per system, so tables
    // 2 and 3 share a code. Table 0 is never kept; the others are kept only with keepLater.
    static const int kCodes[4] = {230, 240, 250, 250};
    bool kept = false;
    for (int t = 0; t < 4; ++t) {
        progress_at(progress, base + kCodes[t] + 100 * g);
        int32_t** rows = r->sig[t][g];
        if (!rows) continue;
        int fr, sg;
        for (int b = 0; b < 32; ++b)
            if ((r->sig_masks[g] >> b & 1u) && sig_of_bit(g, b, &fr, &sg))
                kept |= clear_or_keep(f, rows[fr][sg], t > 0 && keepLater, remove);
    }
    return kept;
}

}  // namespace

// Kind-A satellite entries are never kept, so the slot always leaves the record's satellite mask.
int KXFilterClearKindASatIds(KXFilter* f, int record, int g, int slot, int remove) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || record < 0 || uint32_t(record) >= DynArrCount(ids->kind_a) || !valid_sat(g, slot)) return 0;
    KXFilterKindAIds* r = ids->kind_a[record];
    if (!r) return 0;
    for (auto& t : r->sat_sig) clear_sat_sig(f, t, g, slot, r->sig_masks[g], false, remove);
    r->sat_masks[g] &= ~bit64(slot);
    return 0;
}

// progress reports how far the clear got. For base 706000 and system 2, entering the first signal
// table gives 706000 + 230 + 200 = 706430. Each system ends at base + 30, and the whole call at
// base + 50, also when there is no record. Kind-A clears keep nothing, and the record itself stays
// in the list.
int KXFilterClearKindAIds(KXFilter* f, int record, int remove, int* progress) {
    changed(f);
    const int base = 706000;
    progress_at(progress, base);
    KXFilterIDs* ids = ids_of(f);
    KXFilterKindAIds* r =
        (ids && record >= 0 && uint32_t(record) < DynArrCount(ids->kind_a)) ? ids->kind_a[record] : nullptr;
    if (!r) {
        progress_at(progress, base + 50);
        return 0;
    }
    progress_at(progress, base + 19);
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        progress_at(progress, base + 200 + 100 * g);
        clear_entry(f, r->gnss[g], remove);
        progress_at(progress, base + 210 + 100 * g);
        // for_bits walks a copy of the mask, so the bits that KXFilterClearKindASatIds clears do
        // not disturb the walk.
        for_bits(r->sat_masks[g], [&](int s) { KXFilterClearKindASatIds(f, record, g, s, remove); });
        progress_at(progress, base + 220 + 100 * g);
        clear_signal_tables(f, r, g, base, progress, false, remove);
        r->sat_masks[g] = 0;
        r->sig_masks[g] = 0;
        progress_at(progress, base + 30);
    }
    progress_at(progress, base + 50);
    return 0;
}

// Each kind-A record is cleared without removal or progress; the records stay in the list.
int KXFilterClearAllKindAIds(KXFilter* f) {
    changed(f);
    const KXFilterIDs* ids = ids_of(f);
    for (uint32_t i = 0; ids && i < DynArrCount(ids->kind_a); ++i)
        if (ids->kind_a[i]) KXFilterClearKindAIds(f, int(i), 0, nullptr);
    return 0;
}

// Unless force is set, kind_b_sat_keep keeps the satellite's non-zero signal entries, and the slot
// keeps its mask bit while any entry is kept.
int KXFilterClearKindBSatIds(KXFilter* f, int record, int g, int slot, int remove, int force) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || record < 0 || uint32_t(record) >= DynArrCount(ids->kind_b) || !valid_sat(g, slot)) return 0;
    KXFilterKindBIds* r = ids->kind_b[record];
    if (r) {
        const bool keep = f->kind_b_sat_keep && !force;
        bool kept = false;
        for (auto& t : r->sat_sig) kept |= clear_sat_sig(f, t, g, slot, r->sig_masks[g], keep, remove);
        if (!kept) r->sat_masks[g] &= ~bit64(slot);
    }
    // Ambiguity links of the satellite: no registry is attached in this system.
    return 0;
}

// Clears the record's own entry, then per system its entry, its satellites and its signal tables.
// With kind_b_keep and no force, tables 1 to 3 keep their non-zero entries. sat_masks are not
// zeroed here, so slots with kept entries keep their bits.
int KXFilterClearKindBIds(KXFilter* f, int record, int remove, int* progress, int force) {
    changed(f);
    const int base = 705000;
    progress_at(progress, base);
    KXFilterIDs* ids = ids_of(f);
    KXFilterKindBIds* r =
        (ids && record >= 0 && uint32_t(record) < DynArrCount(ids->kind_b)) ? ids->kind_b[record] : nullptr;
    if (!r) {
        progress_at(progress, base + 50);
        return 0;
    }
    progress_at(progress, base + 10);
    clear_entry(f, r->entry, remove);
    progress_at(progress, base + 19);
    const bool keep = f->kind_b_keep && !force;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        progress_at(progress, base + 200 + 100 * g);
        clear_entry(f, r->gnss[g], remove);
        progress_at(progress, base + 210 + 100 * g);
        for_bits(r->sat_masks[g], [&](int s) { KXFilterClearKindBSatIds(f, record, g, s, remove, force); });
        progress_at(progress, base + 220 + 100 * g);
        const bool kept = clear_signal_tables(f, r, g, base, progress, keep, remove);
        // The per-frequency entries of system 1 follow the same keep rule, but what they keep does
        // not hold sig_masks.
        if (g == 1)
            for (auto& row : r->glo)
                for (auto& e : row) clear_or_keep(f, e, keep, remove);
        if (!kept) r->sig_masks[g] = 0;
        progress_at(progress, base + 30);
    }
    progress_at(progress, base + 50);
    return 0;
}

int KXFilterClearAllKindBIds(KXFilter* f) {
    changed(f);
    const KXFilterIDs* ids = ids_of(f);
    for (uint32_t i = 0; ids && i < DynArrCount(ids->kind_b); ++i)
        if (ids->kind_b[i]) KXFilterClearKindBIds(f, int(i), 0, nullptr, 0);
    return 0;
}

// Clears the record's own entry and, for each frequency table and each system present in it, one
// entry per frequency of that system.
int KXFilterClearKindCIds(KXFilter* f, int record, int remove) {
    changed(f);
    KXFilterIDs* ids = ids_of(f);
    if (!ids || record < 0 || uint32_t(record) >= DynArrCount(ids->kind_c) || !ids->kind_c[record]) return 0;
    KXFilterKindCIds* r = ids->kind_c[record];
    clear_entry(f, r->entry, remove);
    for (auto& t : r->frq)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            if (t[g])
                for (int k = 0; k < GNSS_FRQ_COUNT[g]; ++k) clear_entry(f, t[g][k], remove);
    return 0;
}

int KXFilterClearAllKindCIds(KXFilter* f) {
    changed(f);
    const KXFilterIDs* ids = ids_of(f);
    for (uint32_t i = 0; ids && i < DynArrCount(ids->kind_c); ++i) KXFilterClearKindCIds(f, int(i), 0);
    return 0;
}

namespace {

// KXFilterClearAllSatIds and KXFilterClearAllSiteIds together, each site
// visited once for its own entries and its satellites' (the two clear
// apart entries, nothing is removed).
int clear_sats_and_sites_x(KXFilter* f, bool keep_site_sats) {
    // Sites' own entries are zeroed directly, without removal. Their satellite entries are left
    // alone when keep_site_sats is set.
    if (!ids_of(f)) return 0;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_gnss_sat_records(f, g);
    for (uint32_t i = 0; i < DynArrCount(f->ids->sites); ++i)
        if (KXFilterSiteIds* r = f->ids->sites[i]) {
            for (auto& e : r->ids) e = 0;
            if (!keep_site_sats)
                for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_site_sats(f, r, g, 0);
        }
    return 0;
}
int clear_sats_and_sites(KXFilter* f) { return clear_sats_and_sites_x(f, false); }
int clear_sats_keep_site_sats(KXFilter* f) { return clear_sats_and_sites_x(f, true); }

}  // namespace

// Zeroes every site's satellite entries and masks but leaves the sites' own entries. No set is
// removed from the store, and no change is counted.
void KXFilterDropSiteSatIonoIds(KXFilter* f) {
    if (!ids_of(f)) return;
    for (uint32_t i = 0; i < DynArrCount(f->ids->sites); ++i)
        if (KXFilterSiteIds* r = f->ids->sites[i])
            for (int g = 0; g < GNSS_SYS_COUNT; ++g) clear_site_sats(f, r, g, 0);
}

int KXFilterResetFilterIDs(KXFilter* f) { return KXFilterResetFilterIDsX(f, 0); }

// Runs every step in order, even after one fails, and returns the first non-zero code. Nothing is
// removed from the store, and the satellite and kind-B clears run without force, so entries held
// by the keep settings survive the reset.
int KXFilterResetFilterIDsX(KXFilter* f, int keep_site_sats) {
    changed(f);
    int (*const steps[])(KXFilter*) = {keep_site_sats ? clear_sats_keep_site_sats : clear_sats_and_sites,
                                       KXFilterClearAllGroupIds, KXFilterClearAllKindAIds, KXFilterClearAllKindBIds,
                                       KXFilterClearAllKindCIds};
    int first = 0;
    for (auto step : steps) {
        const int rc = step(f);
        if (rc && !first) first = rc;
    }
    int rc = KXFilterClearGlobalIds(f, 0);
    if (rc && !first) first = rc;
    rc = KXFilterClearRegionalIds(f, 0);
    if (rc && !first) first = rc;
    return first;
}
