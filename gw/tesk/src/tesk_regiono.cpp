// Regional satellite ionosphere ZM005, its metadata (kind 5) and the region
// model that ZM015 region definitions carry.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_timing.h"
#include "tesk_atmo_internal.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

constexpr uint32_t kZM005 = 4;  // coded message number (number - 1)
constexpr int kRegSvIonoKind = 5;
constexpr int kMaxDegree = 9;   // degree masks of the coefficient order
constexpr int kMaxCoeffs = 64;  // coefficients per satellite (coefficient masks are 64 bits)
// Multiplying by kDeg turns degrees into radians, and dividing turns them back.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

TESK_META_REGSVIONO* current_record(const TESK_HANDLE* handle) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    // The current record counts only while the meta still reports a record in the slot of its iod.
    // Otherwise the result is null.
    if (!m || !m->regsviono.current || !tesk_meta_have_reg_sv_iono(m, m->regsviono.current->iod)) return nullptr;
    return m->regsviono.current;
}

const KXMDL_RegionalSVIono* model_of(const TESK_META_REGSVIONO* rec) {
    // Any missing link in the chain from record to model yields null.
    return rec && rec->model && rec->model->desc ? KXMDL_RegionalSVIonoOf(KXFilterModelObject(rec->model->desc))
                                                 : nullptr;
}

// Polynomial degree from the number of coefficients per satellite.
int degree_of(int ncoeff) {
    if (ncoeff <= 1) return 0;
    if (ncoeff <= 3) return 1;
    if (ncoeff <= 6) return 2;
    // Beyond 6 this inverts n = (d + 1)(d + 2) / 2. n = 10 gives 4.5 - 1.5 + 0.1 = 3.1, so 3, and
    // n = 7 gives 2.375, so 2. The 0.1 keeps an exact triangle number from flooring one too low.
    return static_cast<int>(std::floor(std::sqrt(8.0 * ncoeff + 1) / 2 - 1.5 + 0.1));
}

// Every coefficient a degree entry names has a place in a satellite's list of
// ncoeff values (at most kMaxCoeffs).
bool degree_list_fits(const TESK_DEGREE_LIST* d, int ncoeff) {
    if (!d || ncoeff < 0 || ncoeff > kMaxCoeffs || (d->count && !d->entries)) return false;
    for (int j = 0; j < d->count; ++j)
        if (ncoeff < 64 && d->entries[j].coeff_mask >> ncoeff) return false;
    return true;
}

bool masks_within(const TESK_META_REGSVIONO* rec) {
    return rec->ncoeff > 0 && degree_list_fits(&rec->model->degrees, rec->ncoeff);
}

// The ZM005 message handle: one entry of the timing set over every group of
// the current low-rate group list.
int set_message_handle(TESK_HANDLE* handle, const TESK_TIMING_SET* set) {
    // The entry covers every defined group of the current low-rate list and the union of their
    // satellite masks. It is stored under kind index 4 (kind 5 less 1), entry 0.
    const TESK_SVGROUP_SET* list = handle->meta->groups_b_current;
    if (!list) return TESK_ERR_META_GROUP;
    TESK_SV_MSG_HANDLE e{};
    e.interval = static_cast<int32_t>(set->interval);
    e.offset = static_cast<int32_t>(set->offset);
    e.group_mask = list->defined;
    e.count = list->count;
    std::memcpy(e.sv_mask, list->union_masks, sizeof e.sv_mask);
    return tesk_handle_set_teskSvMsgHdl(handle, kRegSvIonoKind - 1, 0, &e);
}

// One region model: count, height, reference, model id, distance scale,
// degree-selection list and residual scale.
void read_region_model(Rd& rd, TESK_META_REGSVIONO* rec) {
    TESK_MODEL_RECORD* mr = rec->model;
    // The wire order is coefficient count, a 7-bit height in units of 10, then reference latitude,
    // longitude (tenths of a degree) and height (units of 10).
    const uint32_t ncoeff = rd.esc_max(255, 4);
    const double height = rd.u(7) * 10.0;
    double pos[3];
    int32_t lat = 0, lon = 0, h = 0;
    // The three sign-magnitude fields of 11, 12 and 11 bits are read raw, so their 34 bits are
    // checked first.
    if (rd.ok() && !rd.r.have(34)) rd.fail(BITBUF_ERR_SPACE);
    if (rd.ok()) {
        lat = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 11);
        lon = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 12);
        h = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 11);
    }
    pos[0] = lat * 0.1 * kDeg;
    pos[1] = lon * 0.1 * kDeg;
    pos[2] = h * 10.0;
    // Model ids are coded as id - 1.
    const uint32_t model_id = rd.esc_max(INT32_MAX - 1, 8) + 1;
    const double dist_scale = rd.esc(6) * 100.0 * 0.00637;
    if (!rd.ok()) return;
    // A count of 0 has no degree. Counts above 64 are refused next, since 64 gives degree 9 and 65
    // gives 10.
    if (ncoeff == 0) return rd.fail(TESK_ERR_META_REG_SV_IONO);
    const int degree = degree_of(static_cast<int>(ncoeff));
    if (degree > kMaxDegree) return rd.fail(TESK_ERR_META_REG_SV_IONO);
    KXMDL_Model* model = nullptr;
    // The new model is fully set up before mr->desc is touched, so a failure here leaves the old
    // description in place.
    if (KXMDL_NewRegionalSVIono(&model, 8)) {
        KXMDL_Release(&model);
        return rd.fail(TESK_ERR_NO_MEMORY);
    }
    const KXMDL_PolyNoise noise{};
    if (KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIonoOf(model), static_cast<int>(model_id), degree, pos, 1, 0, height,
                                  dist_scale, &noise, 0, nullptr)) {
        KXMDL_Release(&model);
        return rd.fail(TESK_ERR_MODEL);
    }
    // Only now is the old description freed, and the new one takes ownership of the model object.
    KXFilterFreeIntFloatModel(&mr->desc);
    mr->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!mr->desc) {
        KXMDL_Release(&model);
        return rd.fail(TESK_ERR_NO_MEMORY);
    }
    mr->desc->model_type = 8;
    KXFilterAttachModelObject(mr->desc, model);
    // a, b and n all take the single degree.
    mr->a = mr->b = mr->n = static_cast<uint8_t>(degree);
    rec->ncoeff = static_cast<uint16_t>(ncoeff);
    mr->degree_resolution = rd.esc(4) * 0.001;
    if (rd.ok()) {
        // The degree list reader is bounded by the buffer size in bytes, not by rd's bit limit,
        // hence the limit check at the end.
        const int rc = tesk_dataz2degree_list(mr, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
    }
    rec->res_scale = rd.esc(8) * 0.001;
    if (rd.ok() && rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
}

int expand_and_check(TESK_META_REGSVIONO* rec) {
    if (tesk_degree_list_expand(rec->model) < 0) return TESK_ERR_META_REG_SV_IONO;
    return masks_within(rec) ? 0 : TESK_ERR_META_REG_SV_IONO;
}

// Timing list with region ids, and the message handle from its first set.
void read_timing(Rd& rd, TESK_HANDLE* handle, TESK_META_REGSVIONO* rec, bool exactly_one) {
    // The old list goes before reading, so a failure leaves rec without one.
    tesk_timing_list_free(&rec->timing);
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_timing_list_regions(&rec->timing, b); });
    if (!rd.ok()) return;
    const int n = rec->timing ? rec->timing->count : 0;
    // Tag 2 needs exactly one timing set and tag 3 at least one, and the handle comes from the
    // first set. Any other count only prints, and rd stays ok.
    if ((exactly_one && n == 1) || (!exactly_one && n >= 1))
        rd.fail(set_message_handle(handle, rec->timing->sets[0]));
    else
        std::fprintf(stderr, "ERROR, BUG: regsvi->tparms->num=%i\n", n);
}

}  // namespace

// --------------------------------------------------------------- records

TESK_META_REGSVIONO* tesk_meta_get_reg_sv_iono(TESK_HANDLE* handle, int slot) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    return tesk_meta_have_reg_sv_iono(m, slot) ? m->regsviono.slots[slot] : nullptr;
}

int tesk_meta_new_reg_sv_iono(TESK_META* meta, int slot) {
    if (!meta) return TESK_ERR_META;
    int rc = tesk_meta_malloc_regsviono(meta, slot);
    if (rc) return rc;
    TESK_META_REGSVIONO* r = meta->regsviono.slots[slot];
    r->iod = static_cast<uint8_t>(slot);
    // A new record is marked as having no model and no timing until a message fills them.
    r->no_model = 1;
    r->no_timing = 1;
    r->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    r->timing = static_cast<TESK_TIMING_LIST*>(std::calloc(1, sizeof(TESK_TIMING_LIST)));
    if (!r->model || !r->timing) {
        // On allocation failure the slot is freed again, so no half-built record stays behind.
        tesk_meta_free_regsviono(meta, slot);
        return TESK_ERR_NO_MEMORY;
    }
    return 0;
}

int tesk_meta_free_reg_sv_iono(TESK_META* meta, int slot) { return tesk_meta_free_regsviono(meta, slot); }

int tesk_meta_free_reg_sv_iono_all(TESK_META* meta) {
    return free_all_slots(meta, &TESK_META::regsviono, tesk_meta_free_regsviono);
}

// -------------------------------------------------------------- metadata

int tesk_meta_dataz2reg_sv_iono_model(BITBUF* buf, TESK_META_REGSVIONO* rec) {
    if (!rec || !rec->model) return TESK_ERR_META_REG_SV_IONO;
    Rd rd = Rd::of(buf);
    read_region_model(rd, rec);
    if (!rd.ok()) return rd.err;
    // The cursor moves only on success, and the result is the number of bits read.
    rd.r.store(buf);
    return rd.bits();
}

namespace {

// A record outside the slots: description, degree list and an empty timing list.
TESK_META_REGSVIONO* record_alloc(int slot) {
    auto* r = static_cast<TESK_META_REGSVIONO*>(std::calloc(1, sizeof(TESK_META_REGSVIONO)));
    // The record belongs to no slot, and callers must check model and timing for null themselves.
    if (!r) return nullptr;
    r->iod = static_cast<uint8_t>(slot);
    r->no_model = 1;
    r->no_timing = 1;
    r->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    r->timing = static_cast<TESK_TIMING_LIST*>(std::calloc(1, sizeof(TESK_TIMING_LIST)));
    return r;
}

void record_release(TESK_META_REGSVIONO** r) {
    if (!*r) return;
    // Everything the record owns is freed, cheb included, and the pointer is cleared. A null
    // record is a no-op.
    tesk_model_record_free(&(*r)->model);
    tesk_timing_list_free(&(*r)->timing);
    std::free((*r)->cheb);
    std::free(*r);
    *r = nullptr;
}

// Puts a complete record into the slot in place of the old one.
int record_install(TESK_META* m, int slot, TESK_META_REGSVIONO** r) {
    const int rc = tesk_meta_malloc_regsviono(m, slot);
    if (rc) {
        record_release(r);
        return rc;
    }
    *m->regsviono.slots[slot] = **r;
    // The shallow copy hands model, timing and cheb to the slot's record. Only the outer
    // allocation is freed, so those pointers must not be released through *r again.
    std::free(*r);
    *r = nullptr;
    return 0;
}

// Tag 1: message handle, description, degree from its model, degree list.
void read_tag1(Rd& rd, TESK_HANDLE* handle, int slot, TESK_META_REGSVIONO* rec) {
    TESK_MODEL_RECORD* mr = rec->model;
    // Read order: message handles, model description, degree resolution, degree list. The degree
    // stays 0 unless the description converts to a regional model.
    rd.fail(tesk_meta_dataz2sv_msg_handles(handle, kRegSvIonoKind, slot, rd.r.data, rd.size, &rd.r.byte_pos,
                                           &rd.r.bit_pos));
    if (rd.ok()) {
        mr->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
        if (!mr->desc) return rd.fail(TESK_ERR_NO_MEMORY);
        rd.fail(tesk_dataz2model(mr->desc, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos));
    }
    int degree = 0;
    if (rd.ok() && KXMDL_KXFIntFloatModelToRegionalSVIono(mr->desc) == 0 && model_of(rec))
        degree = model_of(rec)->degree;
    if (degree > kMaxDegree) rd.fail(TESK_ERR_META_REG_SV_IONO);
    mr->a = mr->b = mr->n = static_cast<uint8_t>(degree);
    mr->degree_resolution = rd.esc(4) * 0.001;
    if (rd.ok()) {
        const int rc = tesk_dataz2degree_list(mr, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
    }
    // ncoeff is derived from the degree here, not read from the wire.
    rec->ncoeff = static_cast<uint16_t>(tesk_coeff_count_ab(degree, degree));
    if (rd.ok()) rd.fail(expand_and_check(rec));
    // Tag 1 has no region on the wire, so it is always region 1, IOD 0.
    rec->region_id = 1;
    rec->region_iod = 0;
    rec->no_timing = 0;
}

// Tag 2: timing list, then region models while the closing flag is 1.
void read_tag2(Rd& rd, TESK_HANDLE* handle, TESK_META_REGSVIONO* rec) {
    read_timing(rd, handle, rec, true);
    // Each round reads a region id and model into the same record, so only the last region read
    // survives.
    for (int round = 0; rd.ok(); ++round) {
        if (round == 1) std::fprintf(stderr, "ERROR, BUG, cannot handle multiple Iono Regions meta\n");
        rec->region_id = static_cast<int32_t>(rd.esc_max(INT32_MAX - 1, 8) + 1);
        rec->region_iod = 0;
        rec->no_timing = 0;
        read_region_model(rd, rec);
        // The continuation flag is read before the check so the loop knows whether another region
        // follows.
        const uint32_t more = rd.u(1);
        if (rd.ok()) rd.fail(expand_and_check(rec));
        if (rd.ok()) rec->no_model = 0;
        if (!more) break;
    }
}

}  // namespace

int tesk_meta_dataz2reg_sv_iono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    // slot must index the IOD slot table, and tags run from 1 to 3.
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag < 1 || tag > 3) return TESK_ERR_META_TAG;
    Rd rd(data, size, byte_pos, bit_pos);
    if (tag == 3) {
        // Only the timing: the region model of a region definition stays.
        if (!tesk_meta_have_reg_sv_iono(m, slot)) {
            const int rc = tesk_meta_new_reg_sv_iono(m, slot);
            if (rc) return rc;
        }
        TESK_META_REGSVIONO* rec = m->regsviono.slots[slot];
        // The timing goes into a copy whose timing list is null, so read_timing frees nothing of
        // rec's. A failed read leaves rec's list as it was.
        TESK_META_REGSVIONO probe = *rec;
        probe.timing = nullptr;
        read_timing(rd, handle, &probe, false);
        if (!rd.ok()) {
            tesk_timing_list_free(&probe.timing);
            return rd.err;
        }
        tesk_timing_list_free(&rec->timing);
        rec->timing = probe.timing;
        rec->tag = 3;
        rec->no_timing = 0;
        // no_model is only ever raised here: a record missing its description or region id cannot
        // decode coefficients.
        if (!rec->model || !rec->model->desc || rec->region_id == 0) rec->no_model = 1;
        return rd.finish(byte_pos, bit_pos);
    }
    // Tags 1 and 2 replace the record whole, and only when the block is complete.
    TESK_META_REGSVIONO* rec = record_alloc(slot);
    if (!rec || !rec->model || !rec->timing) {
        record_release(&rec);
        return TESK_ERR_NO_MEMORY;
    }
    rec->tag = static_cast<uint8_t>(tag);
    if (tag == 1)
        read_tag1(rd, handle, slot, rec);
    else
        read_tag2(rd, handle, rec);
    // rd.finish writes the cursor back through byte_pos and bit_pos before the record is
    // installed.
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) {
        record_release(&rec);
        return rc;
    }
    const int in = record_install(m, slot, &rec);
    if (in) return in;
    // Marks the regional satellite ionosphere as the active iono stage.
    m->iono_stage_bits = TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO;
    return rc;
}

int tesk_AddMetaRegSvIonoToRegionDefinition_tag2(BITBUF* buf, TESK_META_REGSVIONO* rec) {
    // Fields go out in the order read_region_model reads them, with the model's radians turned
    // back into degrees.
    const KXMDL_RegionalSVIono* g = model_of(rec);
    if (!g) return TESK_ERR_META_REG_SV_IONO;
    Wr wr(buf);
    wr.esc(rec->ncoeff, 4);
    if (wr.ok()) wr.fail(tesk_field_put_iono_height(g->shell_height, buf));
    if (wr.ok()) wr.fail(tesk_field_put_latitude(g->ref_lat / kDeg, buf));
    if (wr.ok()) wr.fail(tesk_field_put_longitude(g->ref_lon / kDeg, buf));
    if (wr.ok()) wr.fail(tesk_field_put_coarse_height(g->ref_height, buf));
    if (wr.ok()) wr.fail(tesk_field_put_model_id(static_cast<uint32_t>(g->stored_word), buf));
    if (wr.ok()) wr.fail(tesk_field_put_dist_scale(g->coord_scale, buf));
    wr.esc(tesk_quantize(rec->model->degree_resolution, 0.001), 4);
    if (wr.ok()) {
        const int rc = tesk_degree_list2dataz(rec->model, buf);
        if (rc < 0) wr.fail(rc);
    }
    wr.esc(tesk_quantize(rec->res_scale, 0.001), 8);
    return wr.finish();
}

int tesk_meta_reg_sv_iono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META_REGSVIONO* rec = current_record(handle);
    if (!rec || !rec->model) return TESK_ERR_META_REG_SV_IONO;
    Wr wr(buf);
    if (tag == 1) {
        wr.fail(tesk_meta_svmsghdl2dataz(handle, kRegSvIonoKind, buf));
        if (wr.ok()) wr.fail(tesk_model2dataz(rec->model->desc, buf));
        wr.esc(tesk_quantize(rec->model->degree_resolution, 0.001), 4);
        if (wr.ok()) {
            const int rc = tesk_degree_list2dataz(rec->model, buf);
            if (rc < 0) wr.fail(rc);
        }
        return wr.finish();
    }
    if (tag != 2 && tag != 3) return TESK_ERR_META_TAG;
    // Tags 2 and 3 both start with the timing list.
    if (wr.ok()) wr.fail(tesk_field_put_timing_list_regions(rec->timing, buf));
    if (tag == 2) {
        const TESK_REGION_DEF* def = handle->meta->region;
        // The region id comes from the definition's iono polygon, else the record's own positive
        // id, else 1. It goes out as id - 1.
        const int id = def && def->iono ? def->iono->region_id : (rec->region_id > 0 ? rec->region_id : 1);
        wr.esc(id - 1, 8);
        if (wr.ok()) wr.fail(tesk_AddMetaRegSvIonoToRegionDefinition_tag2(buf, rec));
        // A closing flag of 0 marks one region per block and ends read_tag2's loop.
        wr.u(1, 0);
    }
    return wr.finish();
}

// ---------------------------------------------------------------- message

int tesk_dataz2reg_sv_iono_header(TESK_HANDLE* handle, BITBUF* buf, int* tag, int* region_id, int* region_iod,
                                  TESK_TIME* t, uint32_t* group_bits) {
    const TESK_META_REGSVIONO* rec = current_record(handle);
    if (!rec || !rec->model) return TESK_ERR_HANDLE;
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM005) return TESK_ERR_GENERIC;
    const TESK_TIME time = read_time2(rd);
    const TESK_SVGROUP_SET* list = handle->meta->groups_b_current;
    const int n = list ? list->count : 0;
    // One bit is read per group of the current low-rate list. More than 32 groups reads no bits
    // and gives 0.
    const uint32_t groups = n > 32 ? 0 : rd.u(n);
    int id = 1, iod = 0;
    if (rec->tag > 3) return TESK_ERR_META_REG_SV_IONO;
    // Tag 1 has no region fields. Tags 2 and 3 carry a region id, and tag 3 also an IOD.
    if (rec->tag > 1) id = static_cast<int>(rd.esc_max(INT32_MAX - 1, 8) + 1);
    if (rec->tag == 3) iod = static_cast<int>(rd.esc_max(INT32_MAX, 3));
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    if (tag) *tag = rec->tag;
    if (region_id) *region_id = id;
    if (region_iod) *region_iod = iod;
    if (t) *t = time;
    if (group_bits) *group_bits = groups;
    // The result here is 0, not a bit count, though the cursor still moves past the header.
    return 0;
}

namespace {

// Coefficient blocks for the message satellites: per degree entry one array
// of (coefficients x satellites) values.
void read_coeffs(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_SV_META* sv, const TESK_DEGREE_LIST& d, int nc) {
    const int S = sv->msg_count;
    if (S <= 0 || nc <= 0) return;
    double work[kMaxCoeffs];
    for (int e = 0; e < d.count && rd.ok(); ++e) {
        const uint64_t mask = d.entries[e].coeff_mask;
        const int k = __builtin_popcountll(mask);
        if (k == 0) continue;
        // Values come coefficient-major: for each set mask bit, S values in wire system order and
        // then slot order. With mask 0b101 and S = 3, vals[0..2] hold coefficient 0 and vals[3..5]
        // coefficient 2.
        double* vals = scratch_values(static_cast<size_t>(k) * S);
        rd.rice(vals, k * S, &d.entries[e].params);
        if (!rd.ok()) return;
        int ci = 0;
        for (int bit = 0; bit < 64; ++bit) {
            if (!(mask >> bit & 1)) continue;
            int si = 0;
            for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
                const int sys = TESK_WIRE_SYS[w];
                for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
                    if (!(sv->msg_masks[sys] >> slot & 1)) continue;
                    const double v = vals[static_cast<size_t>(ci) * S + si++];
                    // TESK_NODATA leaves that satellite's state as it was.
                    if (v == TESK_NODATA) continue;
                    // A satellite without a list of its own starts from zeros,
                    // not from the satellite before it: a coefficient that was
                    // not sent for it must not take another satellite's value.
                    const TESK_COUNTED_LIST* have =
                        st->reg_sv_iono.has(sys, slot) ? st->reg_sv_iono.item(sys, slot) : nullptr;
                    for (int j = 0; j < nc; ++j) work[j] = have && j < have->count ? have->values[j] : 0.0;
                    work[bit] = v;
                    // Each value rewrites the satellite's whole list of nc coefficients, with only
                    // entry bit changed.
                    if (tesk_states_set_reg_sv_iono(st, sys, slot, nc, work)) return rd.fail(TESK_ERR_NO_MEMORY);
                }
            }
            ++ci;
        }
    }
}

// The coefficient reader at the cursor of rd; a read past rd's limit fails.
void coeffs_at(Rd& rd, TLW_TESK_USE_STATES* st, TESK_HANDLE* handle, const TESK_META_REGSVIONO* rec) {
    if (!rd.ok()) return;
    const int rc = tesk_dataz2reg_sv_iono_coeffs(st, handle, &rec->model->degrees, rec->ncoeff, rd.r.data, rd.size,
                                                 &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) return rd.fail(rc);
    // The coefficient reader is bounded by bytes only, so running past rd's bit limit is caught
    // here.
    if (rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
}

}  // namespace

int tesk_dataz2reg_sv_iono_coeffs(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_DEGREE_LIST* degrees,
                                  int ncoeff, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!handle || !handle->sv_meta) return TESK_ERR_HANDLE;
    if (!states) return TESK_ERR_STATES;
    // The degree list is checked against ncoeff before any bit is read.
    if (!degree_list_fits(degrees, ncoeff)) return TESK_ERR_META_REG_SV_IONO;
    Rd rd(data, size, byte_pos, bit_pos);
    read_coeffs(rd, states, handle->sv_meta, *degrees, ncoeff);
    return rd.finish(byte_pos, bit_pos);
}

int tesk_dataz2reg_sv_iono_regions(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_META_REGSVIONO* rec,
                                   int tag, BITBUF* buf) {
    if (!handle || !handle->sv_meta) return TESK_ERR_HANDLE;
    if (!states) return TESK_ERR_STATES;
    if (!rec || !rec->model || (tag != 2 && tag != 3)) return TESK_ERR_META_REG_SV_IONO;
    const TESK_SV_META* sv = handle->sv_meta;
    Rd rd = Rd::of(buf);
    for (;;) {
        const int32_t id = static_cast<int32_t>(rd.esc_max(INT32_MAX - 1, 8) + 1);
        // For tag 3 the region IOD is read only to move the cursor on.
        if (tag == 3) rd.esc(3);
        coeffs_at(rd, states, handle, rec);
        const uint32_t flag = rd.u(1);
        if (!rd.ok()) break;
        if (flag) {
            if (!states->residuals && tesk_states_malloc_regional_residuals(&states->residuals))
                return TESK_ERR_NO_MEMORY;
            if (states->residuals->region_id && states->residuals->region_id != id)
                std::fprintf(stderr, "ERROR: BUG, TODO: iono residuals for multiple regions!\n");
            // The residuals take the id of the latest region that carried them.
            states->residuals->region_id = id;
            for (int w = 0; w < GNSS_SYS_COUNT && rd.ok(); ++w) {
                const int sys = TESK_WIRE_SYS[w];
                for (int slot = 0; slot < GNSS_SAT_COUNT[sys] && rd.ok(); ++slot) {
                    if (!(sv->msg_masks[sys] >> slot & 1)) continue;
                    const uint32_t u = rd.u(5);
                    // Each residual is a 5-bit log code: 0 means zero, and u gives 10^(u/10) times
                    // res_scale, stored squared. u = 10 with res_scale 0.01 gives 0.1, stored as
                    // 0.01.
                    const double spread = u == 0 ? 0.0 : std::pow(10.0, u / 10.0);
                    const double s = spread * rec->res_scale;
                    if (rd.ok()) rd.fail(tesk_states_set_sv_residual(states, sys, slot, &states->time, s * s));
                }
            }
        }
        const uint32_t more = rd.u(1);
        if (!rd.ok() || !more) break;
    }
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    return rd.bits();
}

int tesk_dataz2reg_sv_iono_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf) {
    const TESK_META_REGSVIONO* rec = current_record(handle);
    if (!rec || !rec->model) return TESK_ERR_HANDLE;
    if (!handle->meta->groups_b_current) return TESK_ERR_META_LR_GROUPS;
    if (!states) return TESK_ERR_STATES;
    if (!handle->sv_meta || rec->tag > 3) return TESK_ERR_META_REG_SV_IONO;
    const bool coeffs = rec->tag == 1 || rec->tag == 2 || (rec->tag == 3 && !rec->no_model && !rec->no_timing);
    // Coefficients need the degree-selection list; a tag-3 record without a
    // region model reads the message up to its group bits.
    if (coeffs && !rec->model->degrees.entries) return TESK_ERR_META_REG_SV_IONO;
    // States are cleared first, so after a failed read no earlier coefficients remain.
    tesk_states_reset_reg_sv_iono(states);
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM005) return TESK_ERR_META_REG_SV_IONO;
    states->time = read_time2(rd);
    TESK_SV_MSG_HANDLE sel{};
    if (rd.ok()) {
        const int rc =
            tesk_group_selection_get(&states->time, handle, &sel, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
        // The group selection reader is bounded by bytes, so the bit limit is checked afterwards.
        if (rd.ok() && rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
    }
    // Tag 1 coefficients follow the selection directly, while tags 2 and 3 carry region blocks.
    if (rec->tag == 1)
        coeffs_at(rd, states, handle, rec);
    else if (coeffs)
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_dataz2reg_sv_iono_regions(states, handle, rec, rec->tag, b); });
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    return rd.bits();
}

int tesk_dataz2reg_sv_iono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int* byte_pos,
                           int* bit_pos, int payload_bits) {
    if (!data || payload_bits <= 0) return BITBUF_ERR_SPACE;
    BITBUF win{};
    // The window spans payload_bits from the caller's cursor, and that cursor is written back only
    // on success.
    if (bitbuf_attach(const_cast<uint8_t*>(data), byte_pos, bit_pos, &win, payload_bits)) return BITBUF_ERR_SPACE;
    const int rc = tesk_dataz2reg_sv_iono_body(states, handle, &win);
    if (rc >= 0) {
        if (byte_pos) *byte_pos = win.byte_pos;
        if (bit_pos) *bit_pos = win.bit_pos;
    }
    return rc;
}

// ---------------------------------------------------------------- writer

int tesk_reg_sv_iono_coeffs2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf,
                                  const TESK_META_REGSVIONO* rec, int exponent, TESK_MSG_LOG* log) {
    if (!handle || !handle->sv_meta) return TESK_ERR_HANDLE;
    if (!states) return TESK_ERR_STATES;
    if (!rec || !rec->model || (rec->model->degrees.count && !rec->model->degrees.entries))
        return TESK_ERR_META_REG_SV_IONO;
    const TESK_SV_META* sv = handle->sv_meta;
    const int S = sv->msg_count;
    const TESK_DEGREE_LIST& d = rec->model->degrees;
    Wr wr(buf);
    for (int e = 0; e < d.count && wr.ok(); ++e) {
        const uint64_t mask = d.entries[e].coeff_mask;
        const int k = __builtin_popcountll(mask);
        if (k == 0 || S <= 0) continue;
        double* vals = scratch_values(static_cast<size_t>(k) * S);
        size_t i = 0;
        for (int bit = 0; bit < 64; ++bit) {
            if (!(mask >> bit & 1)) continue;
            for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
                const int sys = TESK_WIRE_SYS[w];
                for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
                    if (!(sv->msg_masks[sys] >> slot & 1)) continue;
                    const TESK_COUNTED_LIST* l =
                        states->reg_sv_iono.has(sys, slot) ? states->reg_sv_iono.item(sys, slot) : nullptr;
                    // A satellite or coefficient without a value goes out as TESK_NODATA, which
                    // the reader skips.
                    vals[i++] = l && bit < l->count ? l->values[bit] : TESK_NODATA;
                }
            }
        }
        put_rice_values(wr, vals, i, &d.entries[e].params, exponent);
    }
    if (wr.ok() && log && log->svgroup) {
        // Satellites of the message, and those of them with coefficients.
        int nsat = 0, nsent = 0;
        // Order does not affect the counts, so systems are walked by index rather than in wire
        // order.
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
                if (!(sv->msg_masks[sys] >> slot & 1)) continue;
                ++nsat;
                if (states->reg_sv_iono.has(sys, slot)) ++nsent;
            }
        log->svgroup->nsat = nsat;
        log->svgroup->nsent = nsent;
    }
    return wr.finish();
}

namespace {

int reg_sv_iono_put(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                    int exponent, TESK_MSG_LOG* log) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    if (!handle->meta->groups_b_current) return TESK_ERR_META_LR_GROUPS;
    const TESK_META_REGSVIONO* rec = current_record(handle);
    if (!rec || !rec->model || !rec->model->degrees.entries) return TESK_ERR_META_REG_SV_IONO;
    // With no coefficient states nothing is written, and the result is 0.
    if (!states || !states->reg_sv_iono.table) return 0;
    Wr wr(buf);
    wr.esc(kZM005, 2, 1, 5);
    if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, &states->time, buf));
    if (wr.ok()) {
        const int rc = tesk_group_selection_put(&states->time, handle, sel, buf);
        if (rc < 0) wr.fail(rc);
    }
    // Header errors return before any coefficient is written.
    if (!wr.ok()) return wr.err;
    if (rec->tag == 1) {
        wr.fail(tesk_reg_sv_iono_coeffs2dataz(states, handle, buf, rec, exponent, log));
        return wr.finish();
    }
    const TESK_REGION_DEF* def = handle->meta->region;
    const int id = def && def->iono ? def->iono->region_id : 1;
    // Same id - 1 coding as the reader, and an id of 0 or below is sent as 0.
    wr.esc(id > 0 ? id - 1 : 0, 8);
    // Only tag 3 carries the IOD, matching tesk_dataz2reg_sv_iono_regions.
    if (rec->tag == 3) wr.esc(def && def->iono ? def->iono->region_iod : 0, 3);
    if (wr.ok()) wr.fail(tesk_reg_sv_iono_coeffs2dataz(states, handle, buf, rec, exponent, log));
    // The reader always takes a residual flag: 0 when there is no scale.
    const TESK_REGIONAL_RESIDUALS* res = states->residuals;
    const bool with = rec->res_scale != 0.0 && res && res->present;
    const TESK_SV_META* sv = handle->sv_meta;
    wr.u(1, with);
    for (int w = 0; with && w < GNSS_SYS_COUNT && wr.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int slot = 0; slot < GNSS_SAT_COUNT[sys] && wr.ok(); ++slot) {
            if (!(sv->msg_masks[sys] >> slot & 1)) continue;
            const TESK_SV_RESIDUAL* r = res->sv.has(sys, slot) ? res->sv.item(sys, slot) : nullptr;
            // This inverts the reader: the square root of the variance divided by res_scale, which
            // is nonzero whenever this loop runs.
            const double spread = r && r->value > 0 ? std::sqrt(r->value) / rec->res_scale : 0.0;
            wr.fail(tesk_field_put_log_scale(spread, buf));
        }
    }
    // A closing flag of 0 means one region per message.
    wr.u(1, 0);
    return wr.finish();
}

}  // namespace

int tesk_reg_sv_iono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                           int exponent, TESK_MSG_LOG* log) {
    // The coefficient writer counts the satellites into the log's group part.
    if (log && !log->svgroup) tesk_msg_log_svgroup_new(&log->svgroup);
    const int bits = reg_sv_iono_put(states, handle, sel, buf, exponent, log);
    if (bits > 0 && handle->stats && handle->stats->grid) {
        int nsat = 0;
        for (int s = 0; s < GNSS_SYS_COUNT && handle->sv_meta; ++s)
            nsat += std::popcount(handle->sv_meta->msg_masks[s]);
        tesk_stats_set_size(&handle->stats->grid->size, bits, static_cast<uint16_t>(nsat));
    }
    // Only messages that wrote bits are noted in the log.
    if (bits <= 0 || !log) return bits;
    const TESK_META_REGSVIONO* rec = current_record(handle);
    tesk_msg_log_note(log, rec->tag, states->time.week, states->time.sec, bits);
    if (log->svgroup && sel) log->svgroup->mask = static_cast<int32_t>(sel->group_mask);
    // Tags 2 and 3 also log the region from the definition's iono polygon, or region 1, IOD 0
    // without one.
    if (rec->tag >= 2) {
        const TESK_REGION_DEF* def = handle->meta->region;
        tesk_msg_log_set_region(log, def && def->iono ? def->iono->region_id : 1,
                                def && def->iono ? def->iono->region_iod : 0);
    }
    return bits;
}

// ----------------------------------------------------------------- ZM015

int GetMetaRegSvIonoFromZM015(BITBUF* buf, TESK_META* meta) {
    if (!meta) return TESK_ERR_META;
    if (!meta->region || !meta->region->iono) return TESK_ERR_REGION_DEF;
    // The slot is the meta's current iod.
    const int slot = meta->iod;
    if (slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    // The model goes into a new record that takes over the slot's timing.
    TESK_META_REGSVIONO* rec = record_alloc(slot);
    if (!rec || !rec->model || !rec->timing) {
        record_release(&rec);
        return TESK_ERR_NO_MEMORY;
    }
    int rc = tesk_meta_dataz2reg_sv_iono_model(buf, rec);
    // Expansion and mask check run only when the model read succeeded, and either failure drops
    // the new record.
    const int chk = rc < 0 ? rc : expand_and_check(rec);
    if (chk < 0) {
        record_release(&rec);
        return chk;
    }
    TESK_META_REGSVIONO* old = tesk_meta_have_reg_sv_iono(meta, slot) ? meta->regsviono.slots[slot] : nullptr;
    if (old) {
        // The swap moves the slot's timing list into the new record and the new, empty list into
        // the old one. The old tag is kept as well.
        std::swap(rec->timing, old->timing);
        rec->tag = old->tag;
    }
    // Region id and IOD come from the definition's iono polygon, not from the block.
    rec->region_id = meta->region->iono->region_id;
    rec->region_iod = meta->region->iono->region_iod;
    rec->no_model = 0;
    // The record has usable timing only when the list it took over has sets.
    rec->no_timing = rec->timing && rec->timing->count ? 0 : 1;
    const int in = record_install(meta, slot, &rec);
    if (in) return in;
    meta->iono_stage_bits = TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO;
    // The result is the model block's bit count. read_window checks the consumed length itself.
    return rc;
}
