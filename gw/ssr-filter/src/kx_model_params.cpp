// Model-parameter records, their serialised form, the holder, its setters
// and the dispatcher of serialised records.
#include "ssr_filter/kx_model_params.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_models.h"

// Records ----------------------------------------------------------------------

namespace {

// Counts must fit the uint8_t fields they are stored in (0..255), and a nonzero count needs a
// non-null vector; a zero count accepts a null pointer.
bool valid_vector(int count, const void* v) { return count >= 0 && count <= 255 && (count == 0 || v); }

// Releases the model only when the record holds its own reference (model_owned set); a borrowed
// pointer is just forgotten. Either way the record ends with no model and the flag cleared, so a
// later attach starts clean.
void drop_model(KXFIntFloatModel* r) {
    if (r->model_owned) {
        auto* m = static_cast<KXMDL_Model*>(r->model);
        KXMDL_Release(&m);
    }
    r->model = nullptr;
    r->model_owned = 0;
}

// Returns null on allocation failure, which callers treat as out of memory; it is called only with
// a nonzero count, so a zero-byte malloc is never relied on.
template <typename T>
T* copy_vector(int count, const T* v) {
    auto* out = static_cast<T*>(std::malloc(size_t(count) * sizeof(T)));
    if (out) std::memcpy(out, v, size_t(count) * sizeof(T));
    return out;
}

}  // namespace

// Any record already at *rec is freed first, so on every error return *rec is null. The model
// pointer is stored as given without taking ownership: calloc leaves model_owned at 0, so freeing
// this record never releases it, and KXFilterAttachModelObject is the way to hand over a
// reference.
int KXFilterNewIntFloatModel(KXFIntFloatModel** rec, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                             uint8_t spare, uint8_t model_type, uint8_t model_byte, int int_count, const int32_t* ints,
                             int dbl_count, const double* dbls, void* model) {
    KXFilterFreeIntFloatModel(rec);
    if (!valid_vector(int_count, ints) || !valid_vector(dbl_count, dbls)) return KXFILTER_BAD_MODEL_RECORD;
    auto* r = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!r) return KXFILTER_NO_MEMORY;
    r->category = category;
    r->sub_category = sub_category;
    r->sub_sub_category = sub_sub_category;
    r->spare = spare;
    r->model_type = model_type;
    r->model_byte = model_byte;
    r->int_count = uint8_t(int_count);
    r->dbl_count = uint8_t(dbl_count);
    r->model = model;
    // Each vector gets its own copy and a zero count leaves its pointer null. On a failed copy the
    // model pointer is cleared before the record is freed so the caller's object is not touched,
    // and a vector already copied is freed with the record.
    if ((int_count && !(r->ints = copy_vector(int_count, ints))) ||
        (dbl_count && !(r->dbls = copy_vector(dbl_count, dbls)))) {
        r->model = nullptr;
        KXFilterFreeIntFloatModel(&r);
        return KXFILTER_NO_MEMORY;
    }
    *rec = r;
    return 0;
}

void KXFilterFreeIntFloatModel(KXFIntFloatModel** rec) {
    if (!rec || !*rec) return;
    KXFIntFloatModel* r = *rec;
    drop_model(r);
    std::free(r->ints);
    std::free(r->dbls);
    std::free(r);
    *rec = nullptr;
}

// Takes over the caller's reference to m: the record's previous owned model is released, and m
// becomes owned when non-null. With no record to hold it, m is released here so the reference does
// not leak.
void KXFilterAttachModelObject(KXFIntFloatModel* rec, KXMDL_Model* m) {
    if (!rec) {
        KXMDL_Release(&m);
        return;
    }
    drop_model(rec);
    rec->model = m;
    rec->model_owned = m ? 1 : 0;
}

// Yields only a model the record owns; a borrowed pointer from KXFilterNewIntFloatModel reads as
// null. No reference is added.
KXMDL_Model* KXFilterModelObject(const KXFIntFloatModel* rec) {
    return rec && rec->model_owned ? static_cast<KXMDL_Model*>(rec->model) : nullptr;
}

// Same lookup plus one added reference, which the caller must give back with KXMDL_Release.
KXMDL_Model* KXFilterShareModelObject(const KXFIntFloatModel* rec) { return KXMDL_Retain(KXFilterModelObject(rec)); }

// Writes into the caller's dynamic byte array, creating it when *buf is null and reusing it
// otherwise. Layout: the header bytes in field order with int_count and dbl_count at offsets 10
// and 11, then the ints at 4 bytes each, then the doubles at 8 bytes each; for 2 ints and 1 double
// the ints take 8 bytes after the header and the double 8 more. Null arguments also give
// KXFILTER_NO_MEMORY.
int KXFilterSerializeIntFloatModel(const KXFIntFloatModel* rec, uint8_t** buf) {
    if (!rec || !buf) return KXFILTER_NO_MEMORY;
    const size_t len = KXFilterIntFloatModelSize(rec->int_count, rec->dbl_count);
    if (!*buf && DynArrNewT(buf, 0)) return KXFILTER_NO_MEMORY;
    DynArrClear(*buf);
    if (DynArrReserveT(buf, uint32_t(len))) return KXFILTER_NO_MEMORY;
    uint8_t* out = *buf;
    // clang-format off
    const uint8_t head[KXF_INTFLOAT_HEADER_BYTES] = {
        rec->category, rec->sub_category, rec->sub_sub_category, rec->spare, rec->model_type, rec->model_byte,
        rec->reserved[0], rec->reserved[1], rec->reserved[2], rec->reserved[3], rec->int_count, rec->dbl_count};
    // clang-format on
    std::memcpy(out, head, sizeof head);
    size_t pos = sizeof head;
    // Little-endian, as the host stores them (checked below at compile time).
    static_assert(std::endian::native == std::endian::little, "serialised records are little-endian");
    if (rec->int_count) std::memcpy(out + pos, rec->ints, 4 * size_t(rec->int_count));
    pos += 4 * size_t(rec->int_count);
    if (rec->dbl_count) std::memcpy(out + pos, rec->dbls, 8 * size_t(rec->dbl_count));
    // Reserve only makes room; setting count makes the array report exactly len bytes.
    DynArrHdr(*buf)->count = uint32_t(len);
    return 0;
}

// Holder -----------------------------------------------------------------------

int KXFilterNewModelParametersX(KXFilterModelParameters** p, int no_lock) {
    // An existing holder at *p is kept as is and counts as success. With no_lock set the lock
    // stays null.
    if (!p) return KXFILTER_NO_MEMORY;
    if (*p) return 0;
    auto* h = static_cast<KXFilterModelParameters*>(std::calloc(1, sizeof(KXFilterModelParameters)));
    if (!h) return KXFILTER_NO_MEMORY;
    if (!no_lock) {
        // On lock failure the half-built holder is freed and the lock's own error code is
        // returned, leaving *p untouched.
        const int rc = TLWCreateRWLock(nullptr, &h->lock);
        if (rc != 0) {
            std::free(h);
            return rc;
        }
    }
    *p = h;
    return 0;
}

int KXFilterNewModelParameters(KXFilterModelParameters** p) { return KXFilterNewModelParametersX(p, 0); }

namespace {

// Frees each of the n records, then the array; a null array is skipped.
void free_slots(KXFIntFloatModel** slots, int n) {
    if (!slots) return;
    for (int i = 0; i < n; ++i) KXFilterFreeIntFloatModel(&slots[i]);
    std::free(slots);
}

}  // namespace

int KXFilterFreeModelParameters(KXFilterModelParameters** pp) {
    if (!pp || !*pp) return 0;
    KXFilterModelParameters* p = *pp;
    // The satellite block holds KXF_SATMODEL_COUNT records and sat_type 4; each single-record slot
    // is listed below, and each free accepts a null record.
    free_slots(p->sat, KXF_SATMODEL_COUNT);
    free_slots(p->sat_type, 4);
    for (KXFIntFloatModel** r :
         {&p->global_iono, &p->global_tropo, &p->regional_tropo, &p->site_tropo, &p->regional_datum, &p->ant_gdv,
          &p->ant_pcv, &p->ant_pcv_2, &p->ant_cnv, &p->site_iono, &p->site_sat_iono})
        KXFilterFreeIntFloatModel(r);
    // Only holders made with a lock have one to close. The function returns 0 in every case, null
    // input included.
    if (p->lock) TLWCloseRWLock(&p->lock);
    std::free(p);
    *pp = nullptr;
    return 0;
}

// Setters ------------------------------------------------------------------------

namespace {

// Slots of the holder that setters and the dispatcher fill.
enum class Slot {
    // Enumerator order must match the row order of kSlots, because info_of indexes that table by
    // the enumerator's value.
    GlobalIono,
    GlobalTropo,
    RegionalTropo,
    RegionalDatum,
    SiteTropo,
    SatClock,
    SatHrClock,
    SatOrbit,
    SatCodeBias,
    SatPhaseBias,
    SatCnoBias,
    SatIono,
    SatRegionIono,
};

struct SlotInfo {
    Slot slot;
    uint8_t category;
    uint8_t sub_category;
    uint8_t sub_sub_category;
    int sat_index;  // index in the satellite block, -1 for the other kinds
};

// clang-format off
constexpr SlotInfo kSlots[] = {
    {Slot::GlobalIono,     2,  1, 0, -1},
    {Slot::GlobalTropo,    2,  2, 0, -1},
    {Slot::RegionalTropo,  3,  2, 0, -1},
    {Slot::RegionalDatum,  3, 14, 0, -1},
    {Slot::SiteTropo,     15,  2, 0, -1},
    {Slot::SatClock,      11,  4, 0, KXF_SATMODEL_CLOCK},
    {Slot::SatHrClock,    11,  4, 1, KXF_SATMODEL_HR_CLOCK},
    {Slot::SatOrbit,      11,  3, 0, KXF_SATMODEL_ORBIT},
    {Slot::SatCodeBias,   11,  5, 0, KXF_SATMODEL_CODE_BIAS},
    {Slot::SatPhaseBias,  11,  6, 0, KXF_SATMODEL_PHASE_BIAS},
    {Slot::SatCnoBias,    11, 15, 0, KXF_SATMODEL_CNO_BIAS},
    {Slot::SatIono,       11,  1, 0, KXF_SATMODEL_IONO},
    {Slot::SatRegionIono, 12,  1, 0, KXF_SATMODEL_REGION_IONO},
};
// clang-format on

const SlotInfo& info_of(Slot s) { return kSlots[int(s)]; }

// The record pointer of a slot; null for a satellite kind whose block is absent.
KXFIntFloatModel** slot_ptr(KXFilterModelParameters* p, Slot s) {
    const SlotInfo& i = info_of(s);
    // Satellite kinds live in the lazily allocated sat array at their fixed index; the remaining
    // kinds map to the holder's own fields, with site troposphere as the fallback case.
    if (i.sat_index >= 0) return p->sat ? &p->sat[i.sat_index] : nullptr;
    switch (s) {
        case Slot::GlobalIono: return &p->global_iono;
        case Slot::GlobalTropo: return &p->global_tropo;
        case Slot::RegionalTropo: return &p->regional_tropo;
        case Slot::RegionalDatum: return &p->regional_datum;
        default: return &p->site_tropo;
    }
}

// Every setter counts a change, the site troposphere's included.
int set_record(KXFilterModelParameters** pp, Slot s, uint8_t model_type, uint8_t model_byte, int int_count,
               const int32_t* ints, int dbl_count, const double* dbls, void* model) {
    // A null holder pointer is an error, but a null holder is created here on first use.
    if (!pp) return KXFILTER_NO_MEMORY;
    if (!*pp) {
        const int rc = KXFilterNewModelParameters(pp);
        if (rc != 0) return rc;
    }
    KXFilterModelParameters* p = *pp;
    const SlotInfo& i = info_of(s);
    (void)TLWWriteLock(p->lock);  // 3007 for a holder without a lock
    // The satellite block is allocated on the first satellite write, under the write lock so
    // concurrent setters cannot both allocate it.
    if (i.sat_index >= 0 && !p->sat) {
        p->sat = static_cast<KXFIntFloatModel**>(std::calloc(KXF_SATMODEL_COUNT, sizeof(KXFIntFloatModel*)));
        if (!p->sat) {
            TLWWriteUnlock(p->lock);
            return KXFILTER_NO_MEMORY;
        }
    }
    // Counted before the record is rebuilt, so a rebuild that fails still counts as a change.
    ++p->changes;
    // The category bytes come from kSlots rather than the caller, and spare is always 0. The
    // slot's previous record is freed by KXFilterNewIntFloatModel, so on failure the slot is left
    // empty.
    const int rc = KXFilterNewIntFloatModel(slot_ptr(p, s), i.category, i.sub_category, i.sub_sub_category, 0,
                                            model_type, model_byte, int_count, ints, dbl_count, dbls, model);
    TLWWriteUnlock(p->lock);
    return rc;
}

}  // namespace

// Each expansion defines one public setter that forwards its arguments to set_record with a fixed
// slot.
#define KX_MODEL_SETTER(NAME, SLOT)                                                                                   \
    int NAME(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte, int int_count, const int32_t* ints, \
             int dbl_count, const double* dbls, void* model) {                                                        \
        return set_record(p, Slot::SLOT, model_type, model_byte, int_count, ints, dbl_count, dbls, model);            \
    }

KX_MODEL_SETTER(KXFilterSetGlobalIonoModelParameters, GlobalIono)
KX_MODEL_SETTER(KXFilterSetGlobalTropoModelParameters, GlobalTropo)
KX_MODEL_SETTER(KXFilterSetRegionalTropoModelParameters, RegionalTropo)
KX_MODEL_SETTER(KXFilterSetRegionalDatumModelParameters, RegionalDatum)
KX_MODEL_SETTER(KXFilterSetSiteTropoModelParameters, SiteTropo)
KX_MODEL_SETTER(KXFilterSetSatClockModelParameters, SatClock)
KX_MODEL_SETTER(KXFilterSetSatHrClockModelParameters, SatHrClock)
KX_MODEL_SETTER(KXFilterSetSatOrbitModelParameters, SatOrbit)
KX_MODEL_SETTER(KXFilterSetSatCodeBiasModelParameters, SatCodeBias)
KX_MODEL_SETTER(KXFilterSetSatPhaseBiasModelParameters, SatPhaseBias)
KX_MODEL_SETTER(KXFilterSetSatCnoBiasModelParameters, SatCnoBias)
KX_MODEL_SETTER(KXFilterSetSatGlobalIonoModelParameters, SatIono)
KX_MODEL_SETTER(KXFilterSetSatRegionalIonoModelParameters, SatRegionIono)

#undef KX_MODEL_SETTER

// Dispatcher -----------------------------------------------------------------------

namespace {

// Header and vectors of a serialised record, bounded by its length.
struct Parsed {
    const uint8_t* head;
    int int_count;
    int dbl_count;
    // 255 entries is the most one count byte can express, so the copies in parse_record always
    // fit.
    int32_t ints[255];
    double dbls[255];
};

// Reads the counts from header bytes 10 and 11, where KXFilterSerializeIntFloatModel writes them,
// and rejects a buffer shorter than the header or than the full size those counts imply before
// copying any vector. The copies use memcpy, so the buffer need not be aligned.
bool parse_record(const uint8_t* rec, size_t len, Parsed* out) {
    if (!rec || len < KXF_INTFLOAT_HEADER_BYTES) return false;
    out->head = rec;
    out->int_count = rec[10];
    out->dbl_count = rec[11];
    if (len < KXFilterIntFloatModelSize(out->int_count, out->dbl_count)) return false;
    const uint8_t* pos = rec + KXF_INTFLOAT_HEADER_BYTES;
    std::memcpy(out->ints, pos, 4 * size_t(out->int_count));
    std::memcpy(out->dbls, pos + 4 * size_t(out->int_count), 8 * size_t(out->dbl_count));
    return true;
}

using Conversion = int (*)(KXFIntFloatModel*);

// Kinds the dispatcher stores; the clocks are told apart by their
// sub-sub-category, the other kinds store their own fixed one.
struct DispatchEntry {
    uint8_t category;
    uint8_t sub_category;
    int sub_sub_category;  // -1: any
    Slot slot;
    Conversion convert;  // rebuilds the stored record's model, or none
};

// clang-format off
const DispatchEntry kDispatch[] = {
    { 2,  1, -1, Slot::GlobalIono,    KXMDL_KXFIntFloatModelToGlobalIono},
    { 2,  2, -1, Slot::GlobalTropo,   nullptr},
    { 3,  2, -1, Slot::RegionalTropo, KXMDL_KXFIntFloatModelToRegionalTropo},
    { 3, 14, -1, Slot::RegionalDatum, KXMDL_KXFIntFloatModelToRegionalDatum},
    {11,  1, -1, Slot::SatIono,       KXMDL_KXFIntFloatModelToGlobalSVIono},
    {11,  3, -1, Slot::SatOrbit,      nullptr},
    {11,  4,  0, Slot::SatClock,      nullptr},
    {11,  4,  1, Slot::SatHrClock,    nullptr},
    {11,  5, -1, Slot::SatCodeBias,   nullptr},
    {11,  6, -1, Slot::SatPhaseBias,  nullptr},
    {11, 15, -1, Slot::SatCnoBias,    nullptr},
    {12,  1, -1, Slot::SatRegionIono, KXMDL_KXFIntFloatModelToRegionalSVIono},
    {15,  2, -1, Slot::SiteTropo,     KXMDL_KXFIntFloatModelToSiteTropo},
};
// clang-format on

}  // namespace

// Stores a serialised record in the slot of the first dispatch entry matching its category and
// sub-category, plus sub-sub-category where one is given. Type and model byte come from header
// bytes 4 and 5; the reserved bytes are not kept. A kind with no entry is ignored and returns 0.
int KXFilterSetModelParameters(KXFilterModelParameters** p, void* /*unused*/, const uint8_t* rec, size_t len) {
    Parsed r;
    if (!parse_record(rec, len, &r)) return KXFILTER_BAD_MODEL_RECORD;
    for (const DispatchEntry& e : kDispatch) {
        if (e.category != r.head[0] || e.sub_category != r.head[1]) continue;
        if (e.sub_sub_category >= 0 && e.sub_sub_category != r.head[2]) continue;
        int rc = set_record(p, e.slot, r.head[4], r.head[5], r.int_count, r.ints, r.dbl_count, r.dbls, nullptr);
        // Runs only after a successful store, so *p exists and the slot holds the new record; the
        // conversion's return code becomes the result.
        if (rc == 0 && e.convert) rc = e.convert(*slot_ptr(*p, e.slot));
        return rc;
    }
    return 0;
}

// Marks at most one flag, for the first table entry matching the header's category bytes. The
// table covers some kinds the dispatcher does not store (3/1 and 11/7 to 11/9) and omits two it
// does (11/15, 15/2). It returns 0 in every case, including a missing filter or flags or a short
// record.
int KXFilterSetStateFlagFromModel(KXFilter* f, const uint8_t* rec, size_t len) {
    if (!f || !f->flags || !rec || len < KXF_INTFLOAT_HEADER_BYTES) return 0;
    // clang-format off
    struct FlagEntry { uint8_t category, sub_category; int sub_sub_category; int flag; };
    static const FlagEntry kFlags[] = {
        { 2,  1, -1, KXF_GLOBAL_IONO},     { 2,  2, -1, KXF_GLOBAL_TROPO},
        { 3,  1, -1, KXF_REGIONAL_IONO},   { 3,  2, -1, KXF_REGIONAL_TROPO},
        { 3, 14, -1, KXF_REGIONAL_DATUM},  {11,  1, -1, KXF_SAT_IONO},
        {11,  3, -1, KXF_SAT_ORBIT},       {11,  4,  0, KXF_SAT_CLOCK},
        {11,  4,  1, KXF_SAT_HR_CLOCK},    {11,  5, -1, KXF_SAT_CODE_BIAS},
        {11,  6, -1, KXF_SAT_PHASE_BIAS},  {11,  7, -1, KXF_SAT_PCV},
        {11,  8, -1, KXF_SAT_GDV},         {11,  9, -1, KXF_SAT_REF_AMBIGUITY},
        {12,  1, -1, KXF_REGION_SAT_IONO},
    };
    // clang-format on
    for (const FlagEntry& e : kFlags) {
        if (e.category != rec[0] || e.sub_category != rec[1]) continue;
        if (e.sub_sub_category >= 0 && e.sub_sub_category != rec[2]) continue;
        f->flags->flag[e.flag] = 1;
        break;
    }
    return 0;
}
