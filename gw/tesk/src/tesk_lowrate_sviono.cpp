// Satellite ionosphere coefficients of ZM002 and their part of the low-rate
// metadata: a global satellite ionosphere model, described in the metadata,
// and a degree-selection list that says which coefficients each Rice-coded
// array carries.
#include <cstdlib>
#include <cstring>

#include "ssr_filter/kx_models.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

// Reads and writes the satellite ionosphere part of the low-rate metadata, and the per-satellite
// coefficient arrays that depend on it. A metadata block is read in a fixed order: a 1-bit flag,
// then a model description, a degree resolution and a degree list. The description must decode to
// a global satellite ionosphere model of type 1. Each degree-list entry carries a coefficient mask
// and Rice parameters. The data reader and writer walk the current record's entries, and
// each_coeff_place fixes the order in which each entry's Rice array packs coefficients times
// satellites. Decoded values are merged into per-satellite state lists of m coefficients, where m
// is the model's first integer.
constexpr double kDegreeUnit = 0.001;
constexpr int kMaxCoeffs = 64;  // coefficient masks are 64 bits

// Coefficients per satellite: the model's first integer; 0 when it has none.
int sv_coeffs(const TESK_MODEL_RECORD* rec) {
    // Every level is null-checked: a missing record, description or integer vector gives 0, and
    // callers treat that as no satellite ionosphere.
    return rec && rec->desc && rec->desc->int_count > 0 && rec->desc->ints ? rec->desc->ints[0] : 0;
}

const TESK_MODEL_RECORD* current_sv_iono(const TESK_HANDLE* h) {
    // Null when there is no handle, no metadata or no current record; callers pass the result to
    // sv_coeffs, which turns that into 0.
    return h && h->meta ? h->meta->svgloiono.current : nullptr;
}

// Visits the places of an array of an entry: coefficients in ascending order,
// within each the message satellites (systems G R E J S C I, slot order).
template <class Fn>
void each_coeff_place(const TESK_SV_META* sv, uint64_t coeff_mask, Fn fn) {
    // The coefficient is the outer loop, so with mask 0b101 and GPS slots 0 and 3 in the message
    // mask the visits are (G,0,0), (G,3,0), (G,0,2), (G,3,2). The reader and the writer both use
    // this walk, so index i into the Rice array means the same place on both sides.
    for (int c = 0; c < kMaxCoeffs; ++c) {
        if (!(coeff_mask >> c & 1)) continue;
        for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
            // TESK_WIRE_SYS gives wire order; the result is the internal system index, which
            // indexes msg_masks and GNSS_SAT_COUNT.
            const int sys = TESK_WIRE_SYS[w];
            for (int s = 0; s < GNSS_SAT_COUNT[sys]; ++s)
                if (sv->msg_masks[sys] >> s & 1) fn(sys, s, c);
        }
    }
}

}  // namespace

int tesk_meta_new_lowrate_sv_iono(TESK_META* meta, int slot) {
    // Returns -1 for a null meta; otherwise the slot allocator's result, and any nonzero value
    // aborts the caller's read.
    if (!meta) return -1;
    return tesk_meta_malloc_svgloiono(meta, slot);
}

int tesk_meta_free_lowrate_sv_iono(TESK_META* meta, int slot) { return tesk_meta_free_svgloiono(meta, slot); }

// The first nonzero slot result is kept and returned. The slots array itself is freed only when
// every slot freed cleanly. current is cleared in every case, so it never points into freed
// records.
int tesk_meta_free_lowrate_sv_iono_all(TESK_META* meta) {
    if (!meta) return -1;
    int rc = 0;
    for (int s = 0; s < TESK_IOD_SLOTS; ++s) {
        const int r = tesk_meta_free_svgloiono(meta, s);
        if (r && !rc) rc = r;
    }
    if (!rc) {
        std::free(meta->svgloiono.slots);
        meta->svgloiono.slots = nullptr;
    }
    meta->svgloiono.current = nullptr;
    return rc;
}

namespace tesk_detail {

int read_lowrate_sv_iono(TESK_HANDLE* handle, int slot, Rd& rd) {
    TESK_META* m = handle->meta;
    int rc = tesk_meta_new_lowrate_sv_iono(m, slot);
    if (rc) return rc;
    TESK_MODEL_RECORD* rec = m->svgloiono.slots[slot];
    // A fresh zeroed description is attached to the slot record before decoding.
    rec->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!rec->desc) return TESK_ERR_NO_MEMORY;
    // Set here because tesk_dataz2model writes only type, byte and the int and float vectors,
    // leaving these fields as they are.
    rec->desc->category = 11;
    rec->desc->sub_category = 1;
    // The model reader advances rd's cursor in place, so the fields that follow continue right
    // after the description.
    rc = tesk_dataz2model(rec->desc, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) return rc;
    // The description must make a global satellite ionosphere model of type 1:
    // its degree bounds the degree list, its coefficient count the masks.
    if (KXMDL_KXFIntFloatModelToGlobalSVIono(rec->desc) != 0) return TESK_ERR_MODEL;
    const KXMDL_GlobalSVIono* model = KXMDL_GlobalSVIonoOf(KXFilterModelObject(rec->desc));
    if (rec->desc->model_type != 1 || !model) return TESK_ERR_MODEL;
    const int coeffs = sv_coeffs(rec);
    // The count must lie between 1 and the model's own coefficient count, and must not exceed 64,
    // because each degree entry selects coefficients with a 64-bit mask.
    if (coeffs < 1 || coeffs > model->coef_count || coeffs > kMaxCoeffs) return TESK_ERR_MODEL;
    // Both fields take the model degree, clamped to 255 so that it fits in a byte.
    rec->a = rec->b = static_cast<uint8_t>(model->degree > 255 ? 255 : model->degree);
    // The raw escape value is scaled by 0.001, so a raw 25 gives a resolution of 0.025.
    rec->degree_resolution = rd.esc(4) * kDegreeUnit;
    if (!rd.ok()) return rd.err;
    rc = tesk_dataz2degree_list(rec, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) return rc;
    // Expansion runs after the list is read, so the mask check below sees the expanded entries.
    rc = tesk_degree_list_expand(rec);
    if (rc < 0) return rc;
    // A coefficient beyond the model's count has no place in a satellite's list.
    for (int j = 0; j < rec->degrees.count; ++j)
        if (coeffs < kMaxCoeffs && rec->degrees.entries[j].coeff_mask >> coeffs) return TESK_ERR_VALUE_OUT_OF_BITS;
    // Reached only when every read and check above has passed; any earlier return leaves the stage
    // unchanged.
    m->iono_stage_svglo = 2;
    return 0;
}

}  // namespace tesk_detail

int tesk_meta_dataz2lowrate_sv_iono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size,
                                    int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    // The slot is checked here because the record read indexes svgloiono.slots with it.
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    Rd rd(data, size, byte_pos, bit_pos);
    // Only the 1-bit flag is consumed when it is clear or the tag is not 1. tesk_meta_decode_block
    // expects the returned count to equal the bits advanced.
    const uint32_t on = rd.u(1);
    if (rd.ok() && on && tag == 1) rd.fail(read_lowrate_sv_iono(handle, slot, rd));
    return rd.finish(byte_pos, bit_pos);
}

bool tesk_lowrate_has_sv_iono(const TESK_HANDLE* handle) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    // This needs both the current low-rate record's sv_iono flag and a current satellite
    // ionosphere record with at least one coefficient.
    return m && m->lowrate.current && m->lowrate.current->sv_iono && m->svgloiono.current &&
           sv_coeffs(m->svgloiono.current) > 0;
}

int tesk_dataz2lowrate_sv_iono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int size,
                               int* byte_pos, int* bit_pos) {
    const TESK_MODEL_RECORD* rec = current_sv_iono(handle);
    // With a null handle, current_sv_iono gives null and m is 0, so the check below returns before
    // handle is dereferenced.
    const int m = sv_coeffs(rec);
    if (m <= 0 || m > kMaxCoeffs || !handle->sv_meta) return TESK_ERR_META_SV_IONO;
    const TESK_SV_META* sv = handle->sv_meta;
    const size_t S = static_cast<size_t>(sv->msg_count);
    Rd rd(data, size, byte_pos, bit_pos);
    double coeffs[kMaxCoeffs];
    for (int e = 0; e < rec->degrees.count && rd.ok(); ++e) {
        const TESK_DEGREE_ENTRY& en = rec->degrees.entries[e];
        // k is the number of coefficients in this entry. For example, a mask with 3 bits set and 4
        // message satellites gives one Rice array of 12 values.
        const size_t k = static_cast<size_t>(__builtin_popcountll(en.coeff_mask));
        if (k == 0 || S == 0) continue;
        double* vals = scratch_values(k * S);
        rd.rice(vals, static_cast<int>(k * S), &en.params);
        // A failed Rice read stops before the values are spread to satellites.
        if (!rd.ok()) break;
        size_t i = 0;
        each_coeff_place(sv, en.coeff_mask, [&](int sys, int s, int c) {
            const double v = vals[i++];
            // A missing value leaves that satellite's stored coefficients untouched.
            if (v == TESK_NODATA) return;
            // A satellite's list starts from zeros, never from another satellite's values.
            std::memset(coeffs, 0, sizeof coeffs);
            const TESK_COUNTED_LIST* have =
                states->sv_glo_iono.has(sys, s) ? states->sv_glo_iono.item(sys, s) : nullptr;
            // Starting from the satellite's stored values means that coefficients outside this
            // entry's mask keep what earlier arrays or messages set.
            if (have && have->values) std::memcpy(coeffs, have->values, static_cast<size_t>(m) * sizeof(double));
            coeffs[c] = v;
            // A failure is recorded in rd, and the entry loop stops after the current array.
            rd.fail(tesk_states_set_sv_glo_iono(states, sys, s, m, coeffs));
        });
    }
    return rd.finish(byte_pos, bit_pos);
}

int tesk_lowrate_sv_iono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf, int exponent,
                               TESK_RICE_STATS* stats) {
    const TESK_MODEL_RECORD* rec = current_sv_iono(handle);
    const int m = sv_coeffs(rec);
    // Unlike the reader, m is not checked against 64 here; the masks come from a record that
    // read_lowrate_sv_iono already checked.
    if (m <= 0 || !handle->sv_meta || !states) return TESK_ERR_META_SV_IONO;
    const TESK_SV_META* sv = handle->sv_meta;
    const size_t S = static_cast<size_t>(sv->msg_count);
    Wr wr(buf);
    for (int e = 0; e < rec->degrees.count && wr.ok(); ++e) {
        const TESK_DEGREE_ENTRY& en = rec->degrees.entries[e];
        const size_t k = static_cast<size_t>(__builtin_popcountll(en.coeff_mask));
        if (k == 0 || S == 0) continue;
        double* vals = scratch_values(k * S);
        size_t i = 0;
        each_coeff_place(sv, en.coeff_mask, [&](int sys, int s, int c) {
            const TESK_COUNTED_LIST* l = states->sv_glo_iono.has(sys, s) ? states->sv_glo_iono.item(sys, s) : nullptr;
            // A place is written as TESK_NODATA when the satellite has no list, no values, or
            // fewer than c+1 coefficients.
            vals[i++] = l && l->values && c < l->count ? l->values[c] : TESK_NODATA;
        });
        // Rice statistics are collected per entry index, and only for the first TESK_STATS_RICE
        // entries.
        put_rice_values(wr, vals, k * S, &en.params, exponent, stats && e < TESK_STATS_RICE ? &stats[e] : nullptr);
    }
    return wr.finish();
}

int tesk_meta_lowrate_sv_iono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    Wr wr(buf);
    const TESK_MODEL_RECORD* rec = current_sv_iono(handle);
    // rec is non-null whenever on is true, because tesk_lowrate_has_sv_iono checks
    // svgloiono.current.
    const bool on = tag == 1 && tesk_lowrate_has_sv_iono(handle);
    wr.u(1, on ? 1 : 0);
    if (on) {
        // The fields are written in the same order read_lowrate_sv_iono reads them: description,
        // resolution, degree list.
        if (wr.ok()) wr.fail(tesk_model2dataz(rec->desc, buf));
        wr.esc(tesk_quantize(rec->degree_resolution, kDegreeUnit), 4);
        if (wr.ok()) wr.fail(tesk_degree_list2dataz(rec, buf));
    }
    return wr.finish();
}
