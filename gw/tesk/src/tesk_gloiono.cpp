// Global VTEC ionosphere ZM006 and its metadata (kind 6).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_timing.h"
#include "tesk_atmo_internal.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace tesk_detail {

// Reads a form-2 time tag with the raw decoder on rd's cursor, skipped once rd has failed. The raw
// decoder only knows rd.size, so the position is checked against rd.r.limit afterwards.
TESK_TIME read_time2(Rd& rd) {
    TESK_TIME t{};
    if (rd.ok()) rd.fail(tesk_get_time_tag(2, &t, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos));
    if (rd.ok() && rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
    return t;
}

}  // namespace tesk_detail

namespace {

constexpr uint32_t kZM006 = 5;       // coded message number (number - 1)
constexpr int kMaxLayerCoeffs = 64;  // one 64-bit mask per block
constexpr int kGloIonoKind = 6;

// Null unless both the record and its model exist; otherwise the model object's global-ionosphere
// form.
const KXMDL_GlobalIono* model_of(const TESK_META_GLOIONO* rec) {
    return rec && rec->model ? KXMDL_GlobalIonoOf(KXFilterModelObject(rec->model)) : nullptr;
}

// 0 for no model, a layer index outside layer_count or a missing layer, so callers can sum counts
// without checks.
int layer_coeffs(const KXMDL_GlobalIono* g, int layer) {
    if (!g || layer < 0 || static_cast<uint64_t>(layer) >= g->layer_count || !g->layers[layer]) return 0;
    return static_cast<int>(g->layers[layer]->coef_count);
}

// Layer offsets: each layer's coefficients follow those of the layers before.
void layer_offsets(const KXMDL_GlobalIono* g, uint16_t* offsets) {
    // Fills all TESK_GLOIONO_LAYERS entries, counting layers beyond the model as 0: coefficient
    // counts 10 and 6 give offsets 0, 10, 16, 16 and so on.
    int sum = 0;
    for (int l = 0; l < TESK_GLOIONO_LAYERS; ++l) {
        offsets[l] = static_cast<uint16_t>(sum);
        sum += layer_coeffs(g, l);
    }
}

void set_layer_offsets(TESK_META_GLOIONO* rec) { layer_offsets(model_of(rec), rec->layer_offset); }

// Returns the current record only when the metadata still holds a global ionosphere set for that
// record's IOD.
TESK_META_GLOIONO* current_record(const TESK_HANDLE* handle) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    if (!m || !m->gloiono.current) return nullptr;
    return tesk_meta_have_glo_iono(m, m->gloiono.current->iod) ? m->gloiono.current : nullptr;
}

}  // namespace

// --------------------------------------------------------------- records

int tesk_meta_new_globaliono(TESK_META* meta, int slot) {
    if (!meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    const int rc = tesk_meta_malloc_gloiono(meta, slot);
    if (rc) return rc;
    // The slot number doubles as the record's IOD.
    meta->gloiono.slots[slot]->iod = static_cast<uint8_t>(slot);
    return 0;
}

int tesk_meta_add_globaliono_block(TESK_META_GLOIONO* rec, int layer, const TESK_GLOIONO_BLOCK* block) {
    if (!rec || !block || layer < 0 || layer >= TESK_GLOIONO_LAYERS) return TESK_ERR_META_GLO_IONO;
    TESK_GLOIONO_LAYER& l = rec->layers[layer];
    // At 255 blocks the layer is full and the call fails with TESK_ERR_NO_MEMORY.
    if (l.count == 255) return TESK_ERR_NO_MEMORY;
    // Grows by one block per call; on failure the old array stays in place. The block is copied by
    // value and the layer's bit is set in layer_mask.
    void* grown = std::realloc(l.blocks, (l.count + 1u) * sizeof(TESK_GLOIONO_BLOCK));
    if (!grown) return TESK_ERR_NO_MEMORY;
    l.blocks = static_cast<TESK_GLOIONO_BLOCK*>(grown);
    l.blocks[l.count++] = *block;
    rec->layer_mask |= static_cast<uint16_t>(1u << layer);
    return 0;
}

// Frees each layer's blocks, the model and the timing list before the record itself, and nulls
// *rec; a null or already-freed record returns 0.
int tesk_meta_free_globaliono(TESK_META_GLOIONO** rec) {
    if (!rec || !*rec) return 0;
    TESK_META_GLOIONO* r = *rec;
    for (auto& l : r->layers) std::free(l.blocks);
    KXFilterFreeIntFloatModel(&r->model);
    tesk_timing_list_free(&r->timing);
    std::free(r);
    *rec = nullptr;
    return 0;
}

int tesk_meta_free_globaliono_all(TESK_META* meta) {
    return free_all_slots(meta, &TESK_META::gloiono, tesk_meta_free_gloiono);
}

int tesk_globaliono_layer_count(const TESK_META_GLOIONO* rec, int* count) {
    const KXMDL_GlobalIono* g = model_of(rec);
    if (count) *count = g ? static_cast<int>(g->layer_count) : 0;
    return 0;
}

// -1 when there is no model or layer is outside layer_count; a present index with a missing layer
// gives a count of 0.
int tesk_globaliono_coeff_count(const TESK_META_GLOIONO* rec, int layer, int* count) {
    const KXMDL_GlobalIono* g = model_of(rec);
    if (!g || layer < 0 || static_cast<uint64_t>(layer) >= g->layer_count) return -1;
    if (count) *count = layer_coeffs(g, layer);
    return 0;
}

int tesk_CopyFltGloIono(KXFIntFloatModel** out, KXFIntFloatModel* desc) {
    if (!out || !desc) return TESK_ERR_GENERIC;
    // A description with no arrays is filled from the model object first: the library's counted
    // arrays are copied into malloc'd ones that desc owns, at least one element each.
    if (desc->int_count == 0 && desc->dbl_count == 0) {
        uint8_t type = 0, byte = 0;
        uint32_t ni = 0, nd = 0;
        int32_t* ints = nullptr;  // counted arrays of the model library
        double* dbls = nullptr;
        int rc = KXMDL_GlobalIonoToKXFIntFloatModel(KXFilterModelObject(desc), &type, &byte, &ni, &ints, &nd, &dbls);
        // Counts are kept in uint8_t fields, so more than 255 integers or doubles is refused.
        if (!rc && (ni > 255 || nd > 255)) rc = KXMDL_BAD_RECORD;
        int32_t* own_ints = nullptr;
        double* own_dbls = nullptr;
        if (!rc) {
            own_ints = static_cast<int32_t*>(std::malloc((ni ? ni : 1) * sizeof(int32_t)));
            own_dbls = static_cast<double*>(std::malloc((nd ? nd : 1) * sizeof(double)));
            if (!own_ints || !own_dbls) rc = TESK_ERR_NO_MEMORY;
        }
        if (!rc) {
            if (ni) std::memcpy(own_ints, ints, ni * sizeof(int32_t));
            if (nd) std::memcpy(own_dbls, dbls, nd * sizeof(double));
        }
        // The library's arrays are released on every path, whether or not the copy succeeded.
        DynArrFreeT(&ints);
        DynArrFreeT(&dbls);
        if (rc) {
            std::free(own_ints);
            std::free(own_dbls);
            std::printf("ERROR: tesk_CopyFltGloIono() failed, rc=%i\n", rc);
            return rc;
        }
        std::free(desc->ints);
        std::free(desc->dbls);
        desc->ints = own_ints;
        desc->dbls = own_dbls;
        desc->int_count = static_cast<uint8_t>(ni);
        desc->dbl_count = static_cast<uint8_t>(nd);
    }
    // Builds the new model from desc's arrays with category 2 and sub-category 1, then converts it
    // to the global ionosphere form.
    const int rc = KXFilterNewIntFloatModel(out, 2, 1, 0, 0, desc->model_type, desc->model_byte, desc->int_count,
                                            desc->ints, desc->dbl_count, desc->dbls, nullptr);
    if (rc) {
        std::printf("ERROR: tesk_CopyFltGloIono() failed, rc=%i\n", rc);
        return rc;
    }
    KXMDL_KXFIntFloatModelToGlobalIono(*out);
    return rc;
}

// ------------------------------------------------------------- metadata

namespace {

// Tags 1..3: message handle, model description, coding and resolution.
void read_described(TESK_HANDLE* handle, TESK_META_GLOIONO* rec, int tag, int slot, Rd& rd) {
    rd.fail(
        tesk_meta_dataz2sv_msg_handles(handle, kGloIonoKind, slot, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos));
    if (!rd.ok()) return;
    // The record owns a zeroed model, tagged category 2 and sub-category 1 before tesk_dataz2model
    // fills the rest.
    rec->model = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!rec->model) return rd.fail(TESK_ERR_NO_MEMORY);
    rec->model->category = 2;
    rec->model->sub_category = 1;
    rd.fail(tesk_dataz2model(rec->model, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos));
    rec->coding = 0;
    // Tag 1 carries no coding field and implies coding 0; tags 2 and 3 read it.
    if (tag >= 2) rec->coding = static_cast<uint8_t>(rd.esc_max(255, 2));
    // Tag 3 reads resolution in 1e-5 steps with width 8, tags 1 and 2 in 0.001 steps with width 4:
    // a coded 5 gives 0.005.
    rec->resolution = tag == 3 ? rd.esc(8) * 1e-5 : rd.esc(4) * 0.001;
}

// Tag 4: timing, resolution, layers and their coefficient blocks.
void read_layers(TESK_META_GLOIONO* rec, Rd& rd) {
    rd.fail(tesk_get_timing_block_raw(&rec->timing, 0, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos));
    rec->resolution = rd.esc(8) * 1e-5;
    // A zero resolution is refused: every block inherits it as its scale.
    if (rd.ok() && rec->resolution == 0.0) return rd.fail(TESK_ERR_META_GLO_IONO);
    // Layer count is sent minus one and cannot exceed TESK_GLOIONO_LAYERS.
    const uint32_t nlayers = rd.esc(2) + 1;
    if (rd.ok() && nlayers > TESK_GLOIONO_LAYERS) return rd.fail(TESK_ERR_GLO_IONO_LAYER);
    if (!rd.ok()) return;
    KXMDL_Model* model = nullptr;
    // Created first and released by hand if it or the record's model cannot be allocated; after
    // KXFilterAttachModelObject it hangs off rec->model.
    if (KXMDL_NewGlobalIono(&model, 4)) {
        KXMDL_Release(&model);
        return rd.fail(TESK_ERR_NO_MEMORY);
    }
    rec->model = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!rec->model) {
        KXMDL_Release(&model);
        return rd.fail(TESK_ERR_NO_MEMORY);
    }
    *rec->model = {};
    rec->model->category = 2;
    rec->model->sub_category = 1;
    rec->model->model_type = 4;
    KXFilterAttachModelObject(rec->model, model);
    // Per layer: height in steps of 10 (width 10), then degree and order (width 6 each).
    for (uint32_t l = 0; l < nlayers && rd.ok(); ++l) {
        const double height = rd.esc(10) * 10.0;
        const uint32_t degree = rd.esc(6);
        const uint32_t order = rd.esc(6);
        if (!rd.ok()) break;
        // Degree and order 0..63, order <= degree, at most 64 coefficients.
        const uint64_t cos = (order + 1ull) * (degree + 1ull) - order * (order + 1ull) / 2;
        // cos counts the (n, m) pairs with m <= order and m <= n <= degree; doubling it and taking
        // away the degree + 1 pairs with m = 0 gives the total checked against 64. Degree 7, order
        // 7: cos = 64 - 28 = 36, total 64, accepted; degree 8, order 7: cos = 44, total 79,
        // refused.
        if (degree > 63 || order > degree || 2 * cos - degree - 1 > kMaxLayerCoeffs)
            return rd.fail(TESK_ERR_GLO_IONO_LAYER);
        if (KXMDL_SetGlobalIonoLayer(model, static_cast<int>(l), static_cast<int>(degree), static_cast<int>(order),
                                     height))
            return rd.fail(TESK_ERR_MODEL);
    }
    const KXMDL_GlobalIono* g = model_of(rec);
    for (uint32_t l = 0; l < nlayers && rd.ok(); ++l) {
        // Each layer then has its block count (minus one) and per block a Rice k and a mask with
        // one bit per layer coefficient, as counted by the model just built.
        const uint32_t nblocks = rd.esc(2) + 1;
        const int n = layer_coeffs(g, static_cast<int>(l));
        for (uint32_t b = 0; b < nblocks && rd.ok(); ++b) {
            TESK_GLOIONO_BLOCK blk{};
            blk.params.rice_k = static_cast<uint8_t>(rd.esc_max(255, 2));
            blk.params.resolution = rec->resolution;
            for (int j = 0; j < n && rd.ok(); ++j)
                if (rd.u(1)) blk.mask |= 1ull << j;
            if (rd.ok()) rd.fail(tesk_meta_add_globaliono_block(rec, static_cast<int>(l), &blk));
        }
    }
    // Offsets are set only after the blocks, from the model's coefficient counts, so the message
    // reader can place layer l's bit j at layer_offset[l] + j.
    set_layer_offsets(rec);
}

}  // namespace

int tesk_meta_dataz2globaliono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                               int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    // Tag 0 reads nothing and allocates nothing; tags above 4 are refused before the slot is
    // touched.
    if (tag == 0) return 0;
    if (tag < 0 || tag > 4) return TESK_ERR_MODEL;
    int rc = tesk_meta_new_globaliono(m, slot);
    if (rc) return rc;
    TESK_META_GLOIONO* rec = m->gloiono.slots[slot];
    rec->tag = static_cast<uint16_t>(tag);
    Rd rd(data, size, byte_pos, bit_pos);
    if (tag == 4) {
        read_layers(rec, rd);
    } else {
        read_described(handle, rec, tag, slot, rd);
        if (rd.ok()) {
            if (KXMDL_KXFIntFloatModelToGlobalIono(rec->model) != 0) return 0;
            // Tags 1..3 must decode to a model of type 4 with a global-ionosphere object, as tag 4
            // builds directly.
            if (!model_of(rec) || rec->model->model_type != 4) return TESK_ERR_MODEL;
            set_layer_offsets(rec);
        }
    }
    rc = rd.finish(byte_pos, bit_pos);
    if (rc >= 0) m->iono_stage_glo = 1;
    return rc;
}

int tesk_meta_globaliono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_GLOIONO* rec = current_record(handle);
    if (!rec || !rec->model) return TESK_ERR_META_GLO_IONO;
    if (tag < 1 || tag > 4) {
        std::printf("SSRM2T ERROR GVI metadata tag %d not yet supported.\n", tag);
        return TESK_ERR_MODEL;
    }
    Wr wr(buf);
    if (tag <= 3) {
        // Tag 1 has no coding field, so only coding 0 can be written with it.
        if (tag == 1 && rec->coding != 0) return TESK_ERR_META_GLO_IONO;
        wr.fail(tesk_meta_svmsghdl2dataz(handle, kGloIonoKind, buf));
        if (wr.ok()) wr.fail(tesk_model2dataz(rec->model, buf));
        if (tag >= 2) wr.esc(rec->coding, 2);
        // Resolution mirrors the reader: 1e-5 steps with width 8 for tag 3, 0.001 steps with width
        // 4 for tags 1 and 2.
        if (tag == 3)
            wr.esc(tesk_quantize(rec->resolution, 1e-5), 8);
        else if (tag == 1 || tag == 2)
            wr.esc(tesk_quantize(rec->resolution, 0.001), 4);
        return wr.finish();
    }
    // Tag 4 layout matches read_layers: timing, resolution, layer count minus one, each layer's
    // height, degree and order, then each layer's blocks.
    if (!rec->timing) return TESK_ERR_TIMING_SET;
    wr.fail(tesk_put_timing_block(rec->timing, 0, 0, buf));
    wr.esc(tesk_quantize(rec->resolution, 1e-5), 8);
    const KXMDL_GlobalIono* g = model_of(rec);
    if (!g || rec->model->model_type != 4 || g->layer_count == 0 || g->layer_count > TESK_GLOIONO_LAYERS)
        return TESK_ERR_META_GLO_IONO;
    const int nlayers = static_cast<int>(g->layer_count);
    wr.esc(nlayers - 1, 2);
    for (int l = 0; l < nlayers && wr.ok(); ++l) {
        const KXMDL_GlobalIonoLayer* lay = g->layers[l];
        if (!lay) return TESK_ERR_META_GLO_IONO;
        // Heights go out in steps of 10, rounded: 450 as 45.
        wr.esc(std::llround(lay->height / 10.0), 10);
        wr.esc(static_cast<int64_t>(lay->degree), 6);
        wr.esc(static_cast<int64_t>(lay->order), 6);
    }
    for (int l = 0; l < nlayers && wr.ok(); ++l) {
        const int n = layer_coeffs(g, l);
        // A layer of more than 64 coefficients cannot be described by a single 64-bit block mask,
        // so it is refused.
        if (n > kMaxLayerCoeffs) {
            std::fprintf(stderr, "SSRM2T ERR: Glo Iono Model not supported - too many coefficents\n");
            return TESK_ERR_META_GLO_IONO;
        }
        const TESK_GLOIONO_LAYER& lay = rec->layers[l];
        if (lay.count == 0 || !lay.blocks) return TESK_ERR_META_GLO_IONO;
        wr.esc(lay.count - 1, 2);
        for (int b = 0; b < lay.count && wr.ok(); ++b) {
            wr.esc(lay.blocks[b].params.rice_k, 2);
            // n mask bits per block, least significant first, the width read_layers expects from
            // the same model.
            for (int j = 0; j < n; ++j) wr.u(1, static_cast<uint32_t>(lay.blocks[b].mask >> j & 1));
        }
    }
    return wr.finish();
}

// -------------------------------------------------------------- message

int tesk_dataz2globaliono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_GLOIONO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_GLO_IONO;
    if (!states) return TESK_ERR_STATES;
    Rd rd = Rd::of(buf);
    // Message number escape-coded like the field codec (2, 1, 5); only message 6, coded 5, is
    // accepted.
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM006) return TESK_ERR_META_GLO_IONO;
    const TESK_TIME t = read_time2(rd);
    if (!rd.ok()) return rd.err;
    // The time is stored before the tag check, so states->time is updated even when the record's
    // tag is refused.
    states->time = t;
    // Tag 1 records cannot be decoded as messages; tags 2 and 3 carry a flat value list, tag 4
    // layered blocks.
    if (rec->tag < 2 || rec->tag > 4) return TESK_ERR_META_TAG;
    const KXMDL_GlobalIono* g = model_of(rec);
    std::vector<double> values;
    if (rec->tag <= 3) {
        const uint32_t flag = rd.u(1);
        if (!rd.ok()) return rd.err;
        // A 0 flag means no values: the cursor is committed and 1 is returned; the states' values
        // stay as they were.
        if (!flag) {
            rd.r.store(buf);
            return 1;
        }
        // Coding 2 and above is not decoded: the cursor is committed after the flag and rd.bits()
        // returned without reading values.
        if (rec->coding >= 2) {
            rd.r.store(buf);
            return rd.bits();
        }
        if (!g || g->layer_count > 1) return -1;
        const int n = layer_coeffs(g, 0);
        if (n == 0) return TESK_ERR_META_GLO_IONO;
        // Coding 1 reads k - 10 with escape (3, 1, 0): a coded 3 gives Rice parameter 13; coding 0
        // uses fixed 16-bit values and no k.
        const int k = rec->coding == 1 ? static_cast<int>(rd.esc(3, 1, 0)) + 10 : 0;
        if (!rd.ok()) return rd.err;
        values.resize(static_cast<size_t>(n));
        for (int j = 0; j < n && rd.ok(); ++j) {
            if (rec->coding == 0) {
                if (!rd.r.have(16)) {
                    rd.fail(BITBUF_ERR_SPACE);
                    break;
                }
                // 16-bit sign-magnitude count times the record resolution; with resolution 0.001,
                // 1234 gives 1.234.
                values[j] = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 16) * rec->resolution;
            } else {
                int64_t v = 0;
                uint8_t nodata = 0;
                // Golomb-Rice code with parameter k; a no-data marker becomes TESK_NODATA instead
                // of a scaled value. The raw decoder only knows rd.size, so the position is
                // checked against the limit.
                rd.fail(tesk_golomb_rice_get(rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos, k, &v, &nodata));
                if (rd.ok() && rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
                values[j] = nodata ? TESK_NODATA : static_cast<double>(v) * rec->resolution;
            }
        }
    } else {
        const int nlayers = g ? static_cast<int>(g->layer_count) : 0;
        uint32_t flags = 0;
        // One flag bit per model layer, layer 0 first; only flagged layers carry blocks.
        for (int l = 0; l < nlayers; ++l) flags |= rd.u(1) << l;
        if (!rd.ok()) return rd.err;
        const int n = g ? static_cast<int>(g->coef_count) : 0;
        if (n == 0) return TESK_ERR_META_GLO_IONO;
        // Values cover all model coefficients and start at 0, so unflagged layers and coefficients
        // without a mask bit are passed on as 0.
        values.assign(static_cast<size_t>(n), 0.0);
        double got[kMaxLayerCoeffs];
        for (int l = 0; l < nlayers && rd.ok(); ++l) {
            if (!(flags >> l & 1)) continue;
            const TESK_GLOIONO_LAYER& lay = rec->layers[l];
            if (!lay.blocks) return TESK_ERR_META_GLO_IONO;
            for (int b = 0; b < lay.count && rd.ok(); ++b) {
                const uint64_t mask = lay.blocks[b].mask;
                // popcount(mask) values are read per block, at most 64, matching the size of got.
                const int m = __builtin_popcountll(mask);
                rd.rice(got, m, &lay.blocks[b].params);
                if (!rd.ok()) break;
                int i = 0;
                for (int j = 0; j < kMaxLayerCoeffs; ++j)
                    if (mask >> j & 1) {
                        // Bit j of a block lands at the layer's offset plus j: offset 10 with mask
                        // bits 0 and 3 fills values[10] and values[13]. Positions at or beyond n
                        // are read but dropped.
                        const int at = rec->layer_offset[l] + j;
                        if (at < n) values[at] = got[i];
                        ++i;
                    }
            }
        }
    }
    if (!rd.ok()) return rd.err;
    // The cursor is committed only after the values are stored in states.
    if (tesk_states_set_glo_iono(states, static_cast<int>(values.size()), values.data())) return -1;
    rd.r.store(buf);
    return rd.bits();
}

int tesk_globaliono_values2dataz(const TLW_TESK_USE_STATES* states, const TESK_META_GLOIONO* meta, BITBUF* buf) {
    if (!states || !meta) return TESK_ERR_META_GLO_IONO;
    Wr wr(buf);
    // Absent values are sent as a single 0 flag bit, which the reader takes as no values.
    if (!states->glo_iono_present || !states->glo_iono) {
        wr.u(1, 0);
        return wr.finish();
    }
    if (meta->coding > 1) return TESK_ERR_META_GLO_IONO;
    const KXMDL_GlobalIono* g = model_of(meta);
    const TESK_COUNTED_LIST* list = states->glo_iono;
    // Only single-layer models whose coefficient count equals the value count can be sent this
    // way.
    if (!g || g->layer_count != 1 || static_cast<uint64_t>(list->count) != g->coef_count) return TESK_ERR_MC_MISMATCH;
    // Written as !(x > 0) so a NaN resolution is refused along with 0 and negatives.
    if (!(meta->resolution > 0.0)) return TESK_ERR_META_GLO_IONO;
    wr.u(1, 1);
    // start is the position just after the flag bit, so start - 1 is where the rollback below
    // rewinds to.
    const int start = buf->used;
    double sum = 0;
    for (int j = 0; j < list->count; ++j) sum += std::fabs(list->values[j]) / meta->resolution;
    // k comes from the mean magnitude in resolution units and is raised to at least 11, so coding
    // 1 always sends k - 10 >= 1: k = 13 goes out as 3 and the reader adds 10.
    int k = list->count ? rice_parameter(sum / list->count, 1.0) : 1;
    if (k < 11) k = 11;
    if (meta->coding == 1) wr.esc(k - 10, 3, 1, 0);
    bool full = false;  // the buffer ran out of room
    for (int j = 0; j < list->count && wr.ok(); ++j) {
        const int64_t q = tesk_quantize(list->values[j], meta->resolution);
        if (meta->coding == 0) {
            // 16-bit sign-magnitude holds ±32767 steps; larger values set an error and end the
            // loop, which the rollback below turns into a message without values.
            if (q > 32767 || q < -32767)
                wr.err = TESK_ERR_VALUE_OUT_OF_BITS;
            else
                wr.err = bitbuf_put_sm(buf, 16, static_cast<int32_t>(q));
            full = wr.err == BITBUF_ERR_SPACE;
        } else {
            const int rc = tesk_golomb_rice_put(buf, q, k, 0);
            wr.err = rc < 0 ? rc : 0;
            // A code within the code's own limits that failed for space.
            const uint64_t mag = q < 0 ? 0 - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
            full = rc == BITBUF_ERR_SPACE && (mag >> k) + 2 + static_cast<uint64_t>(k) <= INT32_MAX;
        }
    }
    // A buffer too small for the values is a failure of the writer (the
    // caller may try a larger buffer or report the message as too large),
    // not a model without data.
    if (full) return BITBUF_ERR_SPACE;
    if (!wr.ok()) {
        // Values that do not fit: no data instead of a broken message.
        // Writers OR bits into the buffer: clear what the values left behind.
        bitbuf_update_used(buf);
        const int from = start - 1, end = buf->used;
        buf->byte_pos = from / 8;
        buf->bit_pos = from % 8;
        // Keeps the bits before the flag in its byte: from = 37 gives byte 4, bit 5, mask 0xFF00
        // >> 5 cast to 0xF8, so the first five bits stay and the flag and later bits are cleared.
        buf->data[from / 8] &= static_cast<uint8_t>(0xFF00 >> (from % 8));
        // Clears whole bytes after that one up to the last byte the values touched.
        if (end > from) std::memset(buf->data + from / 8 + 1, 0, static_cast<size_t>((end + 7) / 8 - from / 8 - 1));
        bitbuf_update_used(buf);
        wr.err = 0;
        // The flag position now holds 0, so the reader sees a model without values.
        wr.u(1, 0);
    }
    return wr.finish();
}

namespace {

int globaliono_put(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, uint16_t layer_mask, BITBUF* buf,
                   int exponent) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_GLOIONO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_GLO_IONO;
    // Tag 0 records and tags 1 or above 4 are refused before anything is written.
    if (rec->tag == 0) return TESK_ERR_TAG;
    if (!states) return TESK_ERR_STATES;
    if (rec->tag == 1 || rec->tag > 4) {
        std::printf("ERROR: invalid GVI metadata tag <%d>\n", rec->tag);
        return TESK_ERR_META_TAG;
    }
    Wr wr(buf);
    // Message number 6, coded 5 with the same escape parameters the reader uses, then the form-2
    // time tag.
    wr.esc(kZM006, 2, 1, 5);
    if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, &states->time, buf));
    if (rec->tag <= 3) {
        if (wr.ok()) wr.fail(tesk_globaliono_values2dataz(states, rec, buf));
        return wr.finish();
    }
    // Tag 4 needs at least one layer flagged; the flags written below are the mask's low bits, one
    // per model layer.
    if (layer_mask == 0) return TESK_ERR_GLO_IONO_LAYER;
    const KXMDL_GlobalIono* g = model_of(rec);
    const int nlayers = g ? static_cast<int>(g->layer_count) : 0;
    const TESK_COUNTED_LIST* list = states->glo_iono_present ? states->glo_iono : nullptr;
    // The offsets follow from the model, as the reader places the values,
    // however the record was made.
    uint16_t offset[TESK_GLOIONO_LAYERS];
    layer_offsets(g, offset);
    for (int l = 0; l < nlayers; ++l) wr.u(1, layer_mask >> l & 1);
    bool sent = false;
    double vals[kMaxLayerCoeffs];
    for (int l = 0; l < nlayers && wr.ok(); ++l) {
        if (!(layer_mask >> l & 1)) continue;
        const TESK_GLOIONO_LAYER& lay = rec->layers[l];
        if (lay.count == 0 || !lay.blocks) return TESK_ERR_META_GLO_IONO;
        for (int b = 0; b < lay.count && wr.ok(); ++b) {
            const uint64_t mask = lay.blocks[b].mask;
            int m = 0;
            for (int j = 0; j < kMaxLayerCoeffs; ++j) {
                if (!(mask >> j & 1)) continue;
                const int at = offset[l] + j;
                // Values come from the state list at the same offsets the reader uses; positions
                // the list lacks, or all of them when no list is present, are sent as TESK_NODATA.
                vals[m++] = list && at < list->count ? list->values[at] : TESK_NODATA;
            }
            if (m) sent = true;
            put_rice_values(wr, vals, static_cast<size_t>(m), &lay.blocks[b].params, exponent);
        }
    }
    // At least one value must be written; flagged layers whose blocks all have empty masks give an
    // error.
    if (wr.ok() && !sent) return TESK_ERR_META_GLO_IONO;
    return wr.finish();
}

}  // namespace

int tesk_globaliono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, uint16_t layer_mask, BITBUF* buf,
                          int exponent, TESK_MSG_LOG* log) {
    const int bits = globaliono_put(states, handle, layer_mask, buf, exponent);
    // Statistics and the message log are updated only for a positive bit count; the stats note the
    // bits and the number of values in the states.
    if (bits > 0 && handle->stats && handle->stats->comp_b) {
        const int n = states->glo_iono_present && states->glo_iono ? states->glo_iono->count : 0;
        tesk_stats_set_size(&handle->stats->comp_b->size, bits, static_cast<uint16_t>(n));
    }
    if (bits > 0 && log) tesk_msg_log_note(log, current_record(handle)->tag, states->time.week, states->time.sec, bits);
    return bits;
}
