// Regional troposphere metadata (kind 7): the block reader and writer, the
// region model that tags 3 and 4 and ZM015 region definitions carry, and the
// ZM015 troposphere half.
//
// The regional part of a slot's troposphere record is read into a record of
// its own and moved into the slot only when the block is complete, so a block
// that fails keeps the earlier model (and never touches the gridded part,
// which kind 4 owns in the same record).
//
// Component masks: the metadata sends degree masks; the records keep the
// coefficient masks the messages use (tag 2: the rectangle of orders p, q;
// region models: the triangle of degree p). The writers derive the degree
// masks back; a coefficient mask that is not a union of whole degrees is
// refused.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_timing.h"
#include "tesk_atmo_internal.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

constexpr int kRegTropoKind = 7;
// Number of component slots in `reg` and of bits in the 16-bit `reg_bits`; the readers and
// `check_components` walk components 0 to 15.
constexpr int kComps = 16;
constexpr int kWork = 32;  // coefficients a component's message list can hold
// Highest horizontal degree a triangle component may have: `read_poly_component` refuses a larger
// p, and `degrees_of` tries only degrees 0 to 9 for triangle masks.
constexpr int kMaxTriangleDegree = 9;
// Degrees-to-radians factor: readers multiply stream angles by it, and writers divide model angles
// by it before sending.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// ------------------------------------------------------------ records

void comp_free(TESK_REG_TROPO_COMP** c) {
    // Accepts an empty slot; frees the block list and the model record before the struct, and
    // nulls the caller's pointer so a second call returns at once.
    if (!*c) return;
    tesk_group_list_free(&(*c)->groups);
    tesk_model_record_free(&(*c)->model);
    std::free(*c);
    *c = nullptr;
}

// Clears all 16 components and the bit mask but leaves `timing_reg` alone, so a region can be read
// again without losing the timing list.
void part_free_components(TESK_META_TROPO* t) {
    for (auto*& c : t->reg) comp_free(&c);
    t->reg_bits = 0;
}

// Releases the whole regional part but not the record itself; `Part` frees the record after this.
void part_free(TESK_META_TROPO* t) {
    if (!t) return;
    part_free_components(t);
    tesk_timing_list_free(&t->timing_reg);
}

// A standalone record that holds only a regional part.
struct Part {
    // `calloc` may return null, so every user checks `part.t` first; the destructor copes with
    // null because `part_free` returns early on it.
    TESK_META_TROPO* t = static_cast<TESK_META_TROPO*>(std::calloc(1, sizeof(TESK_META_TROPO)));
    Part() = default;
    // Copying is deleted so the record and its components are freed exactly once.
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    ~Part() {
        part_free(t);
        std::free(t);
    }
};

// Replaces the regional components (and, with timing, the timing list) of
// dst by those of src; src keeps nothing of them.
void move_components(TESK_META_TROPO* dst, TESK_META_TROPO* src) {
    // Frees dst's own components first, then takes src's pointers; zeroing src keeps the `Part`
    // destructor from freeing the moved components a second time.
    part_free_components(dst);
    std::memcpy(dst->reg, src->reg, sizeof dst->reg);
    std::memset(src->reg, 0, sizeof src->reg);
    dst->reg_bits = src->reg_bits;
    src->reg_bits = 0;
}

// Kept apart from `move_components` so tag 5 can take the timing list while the earlier model
// stays in the slot.
void move_timing(TESK_META_TROPO* dst, TESK_META_TROPO* src) {
    tesk_timing_list_free(&dst->timing_reg);
    dst->timing_reg = src->timing_reg;
    src->timing_reg = nullptr;
}

// Replaces any component already at c; the bit is set only when the allocation succeeds, so
// `reg_bits` never names an empty slot because of a failed `calloc`.
TESK_REG_TROPO_COMP* comp_new(TESK_META_TROPO* t, int c) {
    comp_free(&t->reg[c]);
    t->reg[c] = static_cast<TESK_REG_TROPO_COMP*>(std::calloc(1, sizeof(TESK_REG_TROPO_COMP)));
    if (t->reg[c]) t->reg_bits = static_cast<uint16_t>(t->reg_bits | 1u << c);
    return t->reg[c];
}

// The slot's troposphere record, made when missing (the gridded part of an
// existing record stays).
TESK_META_TROPO* slot_record(TESK_META* m, int slot, bool make) {
    // An existing record is returned only when the slot array, the mask bit and the pointer are
    // all present; with make false a missing record gives null, and a nonzero return from
    // `tesk_meta_malloc_tropo` counts as failure.
    if (m->tropo.slots && m->tropo.mask >> slot & 1 && m->tropo.slots[slot]) return m->tropo.slots[slot];
    if (!make || tesk_meta_malloc_tropo(m, slot)) return nullptr;
    TESK_META_TROPO* r = m->tropo.slots[slot];
    r->iod = static_cast<uint8_t>(slot);
    return r;
}

// Lowest set bit, or -1 for an empty mask because `__builtin_ctz` of 0 is undefined; for example,
// mask 0b1010 gives 1.
int first_component(uint16_t mask) { return mask ? __builtin_ctz(mask) : -1; }

// Model of the first component: a description with its attached model.
KXMDL_Model* model_object(const TESK_META_TROPO* t) {
    // The model hangs only on the first present component (see `attach_model` and `read_tag2`), so
    // the lookup never looks at the others.
    const int f = first_component(t->reg_bits);
    const TESK_REG_TROPO_COMP* c = f >= 0 ? t->reg[f] : nullptr;
    return c && c->model && c->model->desc ? KXFilterModelObject(c->model->desc) : nullptr;
}

// Every coefficient of a component's blocks must lie below its count and the
// message's work array.
bool blocks_fit(const TESK_REG_TROPO_COMP* c) {
    // The limit is the smaller of ncoeff and 32; any block bit at or above it fails. For example,
    // with ncoeff 10 a block mask with bit 10 set gives `mask >> 10 != 0`, which is refused. A
    // component without groups passes, but any block with a limit of 0 fails.
    const int limit = c->ncoeff < kWork ? c->ncoeff : kWork;
    for (int i = 0; c->groups && i < c->groups->count; ++i)
        if (limit <= 0 || c->groups->entries[i].mask >> limit) return false;
    return true;
}

// ------------------------------------------------ degree <-> coefficient

int triangle_to_coeffs(TESK_GROUP_LIST* g) {
    // Rewrites each block's degree mask as its coefficient mask in place; on failure the earlier
    // entries stay converted and the error is returned.
    for (int i = 0; g && i < g->count; ++i) {
        uint64_t coeffs = 0;
        if (tesk_degree_mask_to_coeffs(g->entries[i].mask, &coeffs)) return TESK_ERR_META_REG_TROPO;
        g->entries[i].mask = coeffs;
    }
    return 0;
}

// Same as `triangle_to_coeffs`, but for the rectangle of orders p and q that tag-2 components use.
int rect_to_coeffs(TESK_GROUP_LIST* g, int p, int q) {
    for (int i = 0; g && i < g->count; ++i) {
        uint64_t coeffs = 0;
        if (tesk_degree_mask_to_coeffs_ab(g->entries[i].mask, &coeffs, p, q, nullptr)) return TESK_ERR_META_REG_TROPO;
        g->entries[i].mask = coeffs;
    }
    return 0;
}

// Degree mask of a coefficient mask of the triangle (or of the rectangle of
// orders p, q when rect); false when the mask is not a union of whole degrees.
bool degrees_of(uint64_t coeffs, bool rect, int p, int q, uint64_t* degrees) {
    // Each degree whose coefficient row overlaps coeffs is taken into d, and d is then expanded
    // back; a mask that covers only part of some degree's row expands to more bits than it holds,
    // the comparison fails, and the writer refuses it.
    uint64_t d = 0;
    const int top = rect ? p + q : kMaxTriangleDegree;
    // The bound t < 64 keeps `1ull << t` defined when p + q is large.
    for (int t = 0; t <= top && t < 64; ++t) {
        uint64_t row = 0;
        if (rect) {
            if (tesk_degree_mask_to_coeffs_ab(1ull << t, &row, p, q, nullptr)) return false;
        } else if (tesk_degree_mask_to_coeffs(1ull << t, &row)) {
            return false;
        }
        if (coeffs & row) d |= 1ull << t;
    }
    uint64_t back = 0;
    const int rc = rect ? tesk_degree_mask_to_coeffs_ab(d, &back, p, q, nullptr) : tesk_degree_mask_to_coeffs(d, &back);
    if (rc || back != coeffs) return false;
    *degrees = d;
    return true;
}

// A copy of the component's block list with degree masks, to write.
struct DegreeList {
    // Copies the source list header but points it at its own entry array, so the stored
    // coefficient masks are never changed by writing.
    TESK_GROUP_LIST list{};
    TESK_GROUP_ENTRY* entries = nullptr;
    int rc = 0;
    DegreeList(const TESK_GROUP_LIST* g, bool rect, int p, int q) {
        // An empty or missing block list is an error, so a component without blocks is never
        // written.
        if (!g || !g->count) {
            rc = TESK_ERR_META_REG_TROPO;
            return;
        }
        entries = static_cast<TESK_GROUP_ENTRY*>(std::calloc(g->count, sizeof(TESK_GROUP_ENTRY)));
        if (!entries) {
            rc = TESK_ERR_NO_MEMORY;
            return;
        }
        list = *g;
        list.entries = entries;
        // Stops at the first entry that is not a union of whole degrees, leaving rc set for the
        // writer to report.
        for (int i = 0; i < g->count && !rc; ++i) {
            entries[i] = g->entries[i];
            if (!degrees_of(g->entries[i].mask, rect, p, q, &entries[i].mask)) rc = TESK_ERR_META_REG_TROPO;
        }
    }
    DegreeList(const DegreeList&) = delete;
    DegreeList& operator=(const DegreeList&) = delete;
    // Frees only the copied array; the source list still owns its entries.
    ~DegreeList() { std::free(entries); }
};

// ------------------------------------------------------- model set-up

// Description of type 4 carrying the attached model.
int attach_model(TESK_REG_TROPO_COMP* c, KXMDL_Model** model) {
    // Takes ownership of *model: on an allocation failure it is released here, and on success the
    // description holds it and the caller's pointer is nulled.
    tesk_model_record_free(&c->model);
    c->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    if (c->model) c->model->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!c->model || !c->model->desc) {
        KXMDL_Release(model);
        return TESK_ERR_NO_MEMORY;
    }
    // Type 4 marks the description as carrying a regional troposphere model object.
    c->model->desc->model_type = 4;
    KXFilterAttachModelObject(c->model->desc, *model);
    *model = nullptr;
    return 0;
}

struct RegionModel {
    // Filled by `read_region_model` with the latitude and longitude already converted from
    // degrees.
    double ref[3];  // latitude, longitude (radians), height
    // Stream scales passed as `height_scale` and `horiz_scale`; the writer refuses a
    // `height_scale` below 100.
    double vscale, hscale;
};

// The type-4 model of a region: hydrostatic part from component 0 and wet
// part from component 1 (horizontal degree p, height order q), elevation
// terms from the form-3 component (a x b terms below the cutoff angle).
int setup_model(TESK_META_TROPO* t, const RegionModel& rm) {
    // The finished model is attached to the lowest present component, so at least one component is
    // needed even if it is neither 0 nor 1.
    const int f = first_component(t->reg_bits);
    TESK_REG_TROPO_COMP* first = f >= 0 ? t->reg[f] : nullptr;
    if (!first) return TESK_ERR_META_REG_TROPO;
    KXMDL_RegionalTropoSetup s{};
    // Part flag bit 0 marks the hydrostatic part and bit 1 the wet part; each takes its orders
    // from the p and q of its component.
    s.basis = 1;
    if (const TESK_REG_TROPO_COMP* h = t->reg[0]) {
        s.part_flags |= 1;
        s.nh = h->p;
        s.mh = h->q;
    }
    if (const TESK_REG_TROPO_COMP* w = t->reg[1]) {
        s.part_flags |= 2;
        s.nw = w->p;
        s.mw = w->q;
    }
    if (const TESK_REG_TROPO_COMP* x = t->reg[3]) {
        // The elevation term count is a times b; the component's angle is divided by `kDeg` to
        // give the cutoff in degrees.
        s.elev_terms = static_cast<uint32_t>(x->a) * x->b;
        s.cutoff_deg = x->angle / kDeg;
    }
    s.horiz_scale = rm.hscale;
    s.height_scale = rm.vscale;
    KXMDL_Model* model = nullptr;
    // A failed creation is reported as a memory error; the release also covers a partly made
    // model.
    if (KXMDL_NewRegionalTropo(&model, 4)) {
        KXMDL_Release(&model);
        return TESK_ERR_NO_MEMORY;
    }
    if (KXMDL_SetupRegionalTropo(model, &s, nullptr)) {
        KXMDL_Release(&model);
        return TESK_ERR_MODEL;
    }
    // The reference position goes in as radians, radians and height, the same order that
    // `write_region_model` reads back as `ref_lat`, `ref_lon` and `ref_height`.
    KXMDL_SetRegionalTropoRefPos(model, rm.ref);
    return attach_model(first, &model);
}

// ----------------------------------------------------------- readers

// Polynomial component of a region model: orders, resolution, blocks of
// p + 1 degree bits, flag; the list holds (q + 1) triangles of degree p.
void read_poly_component(Rd& rd, TESK_META_TROPO* t, int comp, int tag, int slot) {
    // The word packs the tag into the high byte and the slot into the low byte; for example, tag 4
    // in slot 3 gives 0x0403.
    TESK_REG_TROPO_COMP* c = comp_new(t, comp);
    if (!c) return rd.fail(TESK_ERR_NO_MEMORY);
    c->word = static_cast<uint16_t>(tag << 8 | slot);
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_reg_tropo_comp(c, b); });
    if (!rd.ok()) return;
    // Degrees above 9 are refused before any coefficient counting or mask conversion depends on p.
    if (c->p > kMaxTriangleDegree) return rd.fail(TESK_ERR_META_REG_TROPO);
    // One triangle of degree p for each height order 0 to q; `blocks_fit` later compares every
    // block against this count.
    c->ncoeff = static_cast<uint16_t>((c->q + 1) * tesk_coeff_count(c->p));
    // Degree masks from the stream become coefficient masks here; a mask that cannot be converted
    // fails the read.
    rd.fail(triangle_to_coeffs(c->groups));
}

void read_form3_component(Rd& rd, TESK_META_TROPO* t, int tag, int slot) {
    TESK_REG_TROPO_COMP* c = comp_new(t, 3);
    if (!c) return rd.fail(TESK_ERR_NO_MEMORY);
    c->word = static_cast<uint16_t>(tag << 8 | slot);
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_reg_tropo_comp3(c, b); });
    // A form-3 component has a times b coefficients, and its blocks stay as coefficient masks with
    // no degree conversion.
    c->ncoeff = static_cast<uint16_t>(c->a * c->b);
}

uint16_t read_component_bits(Rd& rd) {
    uint16_t bits = 0;
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_component_bits(&bits, b); });
    return bits;
}

// Components must fit the message's lists.
void check_components(Rd& rd, const TESK_META_TROPO* t) {
    // Stops at the first component whose blocks reach past its coefficient count or past the
    // 32-entry work list.
    for (int c = 0; c < kComps && rd.ok(); ++c)
        if (t->reg[c] && !blocks_fit(t->reg[c])) rd.fail(TESK_ERR_META_REG_TROPO);
}

// One region model into t (tag 3, 4 or 5; tags 4 and 5 carry residual scales).
void read_region_model(Rd& rd, TESK_META_TROPO* t, int tag, int slot) {
    // Fields come in wire order: the reference position, the two scales, three residual values for
    // tags 4 and 5 only, then the component bits.
    RegionModel rm{};
    double lat = 0, lon = 0, height = 0, res[3] = {};
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_latitude(&lat, b); });
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_longitude(&lon, b); });
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_height(&height, b); });
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_vertical_scale(&rm.vscale, b); });
    via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_horizontal_scale(&rm.hscale, b); });
    if (tag == 4 || tag == 5)
        for (double& r : res) via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_tropo_value(&r, b); });
    const uint16_t bits = read_component_bits(rd);
    // Nothing in t changes until every header field has been read, so a short buffer leaves the
    // earlier components in place.
    if (!rd.ok()) return;
    rm.ref[0] = lat * kDeg;
    rm.ref[1] = lon * kDeg;
    rm.ref[2] = height;
    part_free_components(t);  // a second region overwrites the first
    // The old components are already cleared, so a region that names no component fails with t
    // empty.
    if (!bits) return rd.fail(TESK_ERR_META_REG_TROPO);
    for (int c = 0; c < kComps && rd.ok(); ++c) {
        if (!(bits >> c & 1)) continue;
        // Bit 2 fails the whole read with `TESK_ERR_MODEL` and skips the remaining components.
        if (c == 2) return rd.fail(TESK_ERR_MODEL);
        if (c == 0 || c == 1)
            read_poly_component(rd, t, c, tag, slot);
        else if (c == 3)
            read_form3_component(rd, t, tag, slot);
        else if (!comp_new(t, c))
            rd.fail(TESK_ERR_NO_MEMORY);
        // The same three residual values go to every component; for tag 3 they stay zero.
        if (rd.ok()) std::memcpy(t->reg[c]->res_scale, res, sizeof res);
    }
    // The model is built only after every component passes the size check, so `setup_model` never
    // sees an oversized list.
    check_components(rd, t);
    if (rd.ok()) rd.fail(setup_model(t, rm));
}

// Short-form handle of ZM007 from an interval pair.
int set_short_handle(TESK_HANDLE* handle, uint32_t interval, uint32_t offset) {
    // Only the interval and offset are set; the kind is passed as `kRegTropoKind - 1`.
    TESK_MSG_HANDLE src{};
    src.interval = static_cast<int32_t>(interval);
    src.offset = static_cast<int32_t>(offset);
    return tesk_handle_set_msg_timing(handle, kRegTropoKind - 1, &src);
}

int handle_from_timing(TESK_HANDLE* handle, const TESK_TIMING_LIST* list) {
    // A missing or empty timing list leaves the handle as it is and counts as success.
    if (!list || !list->count || !list->sets[0]) return 0;
    return set_short_handle(handle, list->sets[0]->interval, list->sets[0]->offset);
}

// Timing list of one set: the interval pair of a tag-2 block.
int single_timing(TESK_TIMING_LIST** list, uint32_t interval, uint32_t offset) {
    // Any earlier list is freed first; count becomes 1 only after the set exists, so a half-built
    // list has count 0.
    tesk_timing_list_free(list);
    *list = static_cast<TESK_TIMING_LIST*>(std::calloc(1, sizeof(TESK_TIMING_LIST)));
    if (!*list) return TESK_ERR_NO_MEMORY;
    (*list)->sets[0] = static_cast<TESK_TIMING_SET*>(std::calloc(1, sizeof(TESK_TIMING_SET)));
    if (!(*list)->sets[0]) return TESK_ERR_NO_MEMORY;
    (*list)->sets[0]->interval = interval;
    (*list)->sets[0]->offset = offset;
    (*list)->count = 1;
    return 0;
}

// Tag 2: one model without a region, from its description (older layout).
void read_tag2(Rd& rd, TESK_META_TROPO* t, int slot, uint32_t* interval, uint32_t* offset) {
    *interval = rd.u(6);
    *offset = rd.u(6);
    // The tag-2 layout is the 6-bit interval, the 6-bit offset, the component bits, the model
    // description, then the bodies of the components.
    const uint16_t bits = read_component_bits(rd);
    if (!rd.ok()) return;
    if (!bits) return rd.fail(TESK_ERR_META_REG_TROPO);
    // The description is stored on the lowest named component, matching where `model_object`
    // looks.
    const int first = first_component(bits);
    TESK_REG_TROPO_COMP* fc = comp_new(t, first);
    if (!fc) return rd.fail(TESK_ERR_NO_MEMORY);
    fc->model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    if (fc->model) fc->model->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!fc->model || !fc->model->desc) return rd.fail(TESK_ERR_NO_MEMORY);
    // The description is parsed straight from rd's buffer and moves rd's byte and bit positions; a
    // negative return is an error.
    const int mrc = tesk_dataz2model(fc->model->desc, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (mrc < 0) return rd.fail(mrc);
    // The position is checked against rd's limit after parsing, because the parser knows only the
    // total size.
    if (rd.r.pos() > rd.r.limit) return rd.fail(BITBUF_ERR_SPACE);
    const int crc = KXMDL_KXFIntFloatModelToRegionalTropo(fc->model->desc);
    // A positive conversion failure becomes `TESK_ERR_MODEL`, and a negative one is passed on as
    // it is.
    if (crc) return rd.fail(crc > 0 ? TESK_ERR_MODEL : crc);
    // The older layout's three sizes are the dimensions d, e, f of the
    // polynomial components; its elevation terms those of the form-3 one.
    const KXMDL_RegionalTropoOld* o = KXMDL_RegionalTropoOldOf(KXFilterModelObject(fc->model->desc));
    if (!o) return rd.fail(TESK_ERR_MODEL);
    const uint64_t d = o->size_g, e = o->size_h, f = o->size_k;
    // d times e must fit a 64-bit mask, d + e - 1 degree bits must fit 64, and d times e times f
    // must fit the 16-bit ncoeff. For example, d 3, e 2 and f 1 give p 2, q 1, ncoeff 6 and 4
    // degree bits per block.
    if (d < 1 || e < 1 || f < 1 || d * e > 64 || d + e - 1 > 64 || d * e * f > UINT16_MAX)
        return rd.fail(TESK_ERR_META_REG_TROPO);
    const uint64_t n3 = o->elev_count * o->height_powers;
    for (int c = 0; c < kComps && rd.ok(); ++c) {
        if (!(bits >> c & 1)) continue;
        if (c == 2) return rd.fail(TESK_ERR_MODEL);
        // The first component already exists and holds the model, so it is reused instead of being
        // replaced.
        TESK_REG_TROPO_COMP* cr = t->reg[c] ? t->reg[c] : comp_new(t, c);
        if (!cr) return rd.fail(TESK_ERR_NO_MEMORY);
        cr->word = static_cast<uint16_t>(2 << 8 | slot);
        if (c == 0 || c == 1) {
            cr->p = static_cast<uint8_t>(d - 1);
            cr->q = static_cast<uint8_t>(e - 1);
            cr->f = static_cast<uint8_t>(f - 1);
            cr->ncoeff = static_cast<uint16_t>(d * e * f);
            via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_tropo_value(&cr->resolution, b); });
            via_bitbuf(rd, [&](BITBUF* b) {
                // Blocks are read with d + e - 1 degree bits, the degrees 0 to p + q of the
                // rectangle.
                return tesk_field_get_group_list(&cr->groups, static_cast<int>(d + e - 1), cr->resolution, b);
            });
            via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_flag(&cr->flag, b); });
            if (rd.ok()) rd.fail(rect_to_coeffs(cr->groups, cr->p, cr->q));
        } else if (c == 3) {
            if (n3 < 1 || n3 > 64) return rd.fail(TESK_ERR_META_REG_TROPO);
            cr->form = 3;
            cr->ncoeff = static_cast<uint16_t>(n3);
            // Form 3 uses the finer resolution field and n3-bit blocks that are already
            // coefficient masks.
            via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_fine_value(&cr->resolution, b); });
            via_bitbuf(rd, [&](BITBUF* b) {
                return tesk_field_get_group_list(&cr->groups, static_cast<int>(n3), cr->resolution, b);
            });
        }
    }
    check_components(rd, t);
}

}  // namespace

// ---------------------------------------------------------- interface

namespace {

// A region model read aside and moved into the record when complete.
int region_model_into(TESK_META_TROPO* rec, BITBUF* buf, int tag, int slot) {
    // Read into a scratch record: on failure rec and buf's position stay unchanged; on success buf
    // is advanced and the components replace rec's, while rec's timing list stays.
    Part part;
    if (!part.t) return TESK_ERR_NO_MEMORY;
    Rd rd = Rd::of(buf);
    read_region_model(rd, part.t, tag, slot);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    move_components(rec, part.t);
    // Returns the number of bits consumed, which `GetMetaRegTropoFromZM015` passes on to its
    // caller.
    return rd.bits();
}

}  // namespace

// Checks the handle, the slot and tags 3 to 5, then creates the slot record if needed, keeping any
// gridded part already in it.
int tesk_meta_dataz2reg_tropo_model(TESK_HANDLE* handle, int slot, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag < 3 || tag > 5) return TESK_ERR_META_TAG;
    TESK_META_TROPO* rec = slot_record(handle->meta, slot, true);
    if (!rec) return TESK_ERR_NO_MEMORY;
    return region_model_into(rec, buf, tag, slot);
}

int tesk_meta_dataz2regionaltropo(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                  int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag < 2 || tag > 5) return TESK_ERR_META_TAG;
    // Everything is read into a scratch record first; only after `rd.finish` succeeds does the
    // slot record change.
    Part part;
    if (!part.t) return TESK_ERR_NO_MEMORY;
    TESK_META_TROPO* t = part.t;
    Rd rd(data, size, byte_pos, bit_pos);
    uint32_t interval = 0, offset = 0;
    if (tag == 2) {
        read_tag2(rd, t, slot, &interval, &offset);
        if (rd.ok()) rd.fail(single_timing(&t->timing_reg, interval, offset));
    } else {
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_timing_list_regions(&t->timing_reg, b); });
        // Tag 5 carries only the region timing list. Tags 3 and 4 read an id and a model for each
        // round and continue while the continuation bit is 1, and each round replaces the previous
        // region's components.
        for (int round = 0; tag != 5 && rd.ok(); ++round) {
            if (round == 1) std::fprintf(stderr, "ERROR, BUG, cannot handle multiple Tropo Regions meta\n");
            t->region_id = static_cast<int32_t>(rd.esc_max(INT32_MAX - 1, 8) + 1);
            read_region_model(rd, t, tag, slot);
            if (!rd.u(1)) break;
        }
    }
    // The finished positions are written back to the caller before the slot is touched; a negative
    // result returns with the slot unchanged.
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    TESK_META_TROPO* rec = slot_record(m, slot, true);
    if (!rec) return TESK_ERR_NO_MEMORY;
    // The timing list is always replaced, tag 5 included.
    move_timing(rec, t);
    rec->reg_tag = static_cast<uint8_t>(tag);
    // With tag 5 the skip flags change only in two cases: region id 0 sets skip[0], and a timing
    // list that names the region clears skip[1]; otherwise they stay as they were.
    if (tag == 5) {
        // Only the timing: the model (from tag 3 or 4 or a region definition) stays.
        if (rec->region_id == 0)
            rec->skip[0] = 1;
        else if (tesk_timing_has_region(rec->timing_reg, rec->region_id))
            rec->skip[1] = 0;
    } else {
        move_components(rec, t);
        // Tag 2 has no region field, so it always gets region 1.
        rec->region_id = tag == 2 ? 1 : t->region_id;
        rec->region_iod = 0;
        rec->skip[0] = rec->skip[1] = 0;
    }
    // A handle failure takes precedence over the read result; otherwise the consumed-bit result of
    // `rd.finish` is returned.
    const int hrc = tag == 2 ? set_short_handle(handle, interval, offset) : handle_from_timing(handle, rec->timing_reg);
    return hrc ? hrc : rc;
}

int GetMetaRegTropoFromZM015(BITBUF* buf, TESK_HANDLE* handle) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    // The region id and IOD come from the region definition, so it must hold a troposphere part.
    if (!m->region || !m->region->tropo) return TESK_ERR_REGION_DEF;
    const int slot = m->iod;
    if (slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    // The record is not created here: kind-7 metadata must already have made it for the current
    // IOD.
    TESK_META_TROPO* rec = slot_record(m, slot, false);
    if (!rec) return TESK_ERR_META_TROPO;
    // The residual scales come with the tags that carry residuals.
    const int tag = rec->reg_tag == 4 || rec->reg_tag == 5 ? rec->reg_tag : 3;
    const int bits = region_model_into(rec, buf, tag, slot);
    if (bits < 0) return bits;
    // Tags 0 and 2 are raised to 3 because the record now holds a region model.
    if (rec->reg_tag < 3) rec->reg_tag = 3;
    rec->region_id = m->region->tropo->region_id;
    rec->region_iod = m->region->tropo->region_iod;
    // Without timing the region is skipped; with timing, skip[1] is set when the list does not
    // name this region.
    if (!rec->timing_reg || !rec->timing_reg->count) {
        rec->skip[0] = 1;
    } else {
        rec->skip[0] = 0;
        rec->skip[1] = tesk_timing_has_region(rec->timing_reg, rec->region_id) ? 0 : 1;
    }
    return bits;
}

// ----------------------------------------------------------- writers

namespace {

TESK_META_TROPO* current_record(const TESK_HANDLE* handle) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    // Only the handle's current record counts, and only when `tesk_meta_have_regionaltropo`
    // confirms regional data for its IOD.
    if (!m || !m->tropo.current || !tesk_meta_have_regionaltropo(m, m->tropo.current->iod)) return nullptr;
    return m->tropo.current;
}

void write_poly_component(Wr& wr, const TESK_REG_TROPO_COMP* c, bool rect, BITBUF* buf) {
    if (!wr.ok()) return;
    const DegreeList dl(c->groups, rect, c->p, c->q);
    if (dl.rc) return wr.fail(dl.rc);
    // A shallow copy whose groups point at the degree list, so the stored component keeps its
    // coefficient masks.
    TESK_REG_TROPO_COMP copy = *c;
    copy.groups = const_cast<TESK_GROUP_LIST*>(&dl.list);
    // Triangle components go out as one field; the rectangle path below writes the resolution,
    // blocks of p + q + 1 degree bits and the flag, mirroring `read_tag2`.
    if (!rect) return wr.fail(tesk_field_put_reg_tropo_comp(&copy, buf));
    wr.fail(tesk_field_put_tropo_value(c->resolution, buf));
    if (wr.ok()) wr.fail(tesk_field_put_group_list(&dl.list, c->p + c->q + 1, buf));
    if (wr.ok()) wr.fail(tesk_field_put_flag(c->flag, buf));
}

int write_region_model(BITBUF* buf, int tag, const TESK_META_TROPO* rec) {
    // The reference position and scales come from the attached model object, not from the
    // components.
    const KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(model_object(rec));
    if (!b) return TESK_ERR_META_REG_TROPO;
    if (b->height_scale < 100) return TESK_ERR_REG_TROPO_VSCALE;
    // The residual scales are taken from the first component; the reader copied the same three
    // values into every component.
    const TESK_REG_TROPO_COMP* fc = rec->reg[first_component(rec->reg_bits)];
    Wr wr(buf);
    if (wr.ok()) wr.fail(tesk_field_put_latitude(b->ref_lat / kDeg, buf));
    if (wr.ok()) wr.fail(tesk_field_put_longitude(b->ref_lon / kDeg, buf));
    if (wr.ok()) wr.fail(tesk_field_put_height(b->ref_height, buf));
    if (wr.ok()) wr.fail(tesk_field_put_vertical_scale(b->height_scale, buf));
    if (wr.ok()) wr.fail(tesk_field_put_horizontal_scale(b->horiz_scale, buf));
    for (int k = 0; (tag == 4 || tag == 5) && k < 3 && wr.ok(); ++k)
        wr.fail(tesk_field_put_tropo_value(fc->res_scale[k], buf));
    if (wr.ok()) wr.fail(tesk_field_put_component_bits(rec->reg_bits, buf));
    // All of `reg_bits` is sent, but bodies are written only for components 0, 1 and 3, as the
    // reader reads bodies for those alone.
    for (int c = 0; c < 4 && wr.ok(); ++c) {
        const TESK_REG_TROPO_COMP* comp = rec->reg_bits >> c & 1 ? rec->reg[c] : nullptr;
        if (!comp) continue;
        if (c == 2) return TESK_ERR_MODEL;
        if (c == 3)
            wr.fail(tesk_field_put_reg_tropo_comp3(comp, buf));
        else
            write_poly_component(wr, comp, false, buf);
    }
    return wr.finish();
}

}  // namespace

int tesk_AddMetaRegTropoToRegionDefinition_tag2(BITBUF* buf, int tag, TESK_HANDLE* handle) {
    const TESK_META_TROPO* rec = current_record(handle);
    if (!rec) return TESK_ERR_META_REG_TROPO;
    // Tag 0 chooses the form the same way the ZM015 reader does: the stored tag when it is 4 or 5,
    // otherwise 3.
    if (tag == 0) tag = rec->reg_tag == 4 || rec->reg_tag == 5 ? rec->reg_tag : 3;
    return write_region_model(buf, tag, rec);
}

int tesk_meta_regionaltropo2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_TROPO* rec = current_record(handle);
    // With no current record or no components nothing is written, and 0 is returned.
    if (!rec || !rec->reg_bits) return 0;
    Wr wr(buf);
    if (tag == 2) {
        const TESK_TIMING_LIST* t = rec->timing_reg;
        if (!t) return TESK_ERR_TIMING_SET;
        // Tag 2 can carry only one interval pair, so several timing sets are refused and an empty
        // list is an error.
        if (t->count > 1) return TESK_ERR_MODEL;
        if (!t->count || !t->sets[0]) return TESK_ERR_TIMING;
        wr.u(6, t->sets[0]->interval);
        wr.u(6, t->sets[0]->offset);
        if (wr.ok()) wr.fail(tesk_field_put_component_bits(rec->reg_bits, buf));
        const TESK_REG_TROPO_COMP* fc = rec->reg[first_component(rec->reg_bits)];
        if (!fc || !fc->model || !fc->model->desc) return TESK_ERR_META_REG_TROPO;
        if (wr.ok()) {
            const int rc = tesk_model2dataz(fc->model->desc, buf);
            if (rc < 0) wr.fail(rc);
        }
        // Bodies follow in the `read_tag2` order: rectangle components with degree masks, then
        // form 3 with its resolution and ncoeff-bit blocks.
        for (int c = 0; c < 4 && wr.ok(); ++c) {
            const TESK_REG_TROPO_COMP* comp = rec->reg_bits >> c & 1 ? rec->reg[c] : nullptr;
            if (!comp) continue;
            if (c == 2) return TESK_ERR_MODEL;
            if (c < 2) {
                write_poly_component(wr, comp, true, buf);
            } else {
                wr.fail(tesk_field_put_fine_value(comp->resolution, buf));
                if (wr.ok()) wr.fail(tesk_field_put_group_list(comp->groups, comp->ncoeff, buf));
            }
        }
        return wr.finish();
    }
    if (tag < 3 || tag > 5) return TESK_ERR_META_TAG;
    if (wr.ok()) wr.fail(tesk_field_put_timing_list_regions(rec->timing_reg, buf));
    // Tag 5 sends only the timing list, matching its reader.
    if (tag == 5) return wr.finish();
    const TESK_REGION_DEF* def = handle->meta->region;
    // The id comes from the region definition when there is one, otherwise the record's positive
    // id, otherwise 1.
    const int id = def && def->tropo ? def->tropo->region_id : (rec->region_id > 0 ? rec->region_id : 1);
    wr.esc(id > 0 ? id - 1 : 0, 8);
    if (wr.ok()) {
        const int rc = write_region_model(buf, tag, rec);
        if (rc < 0) wr.fail(rc);
    }
    // The continuation bit 0 ends the list after a single region.
    wr.u(1, 0);
    return wr.finish();
}

int tesk_meta_regionaltropo2dataz_buf(TESK_HANDLE* handle, int tag, uint8_t* data, int size, int* byte_pos,
                                      int* bit_pos) {
    if (!data || size <= 0) return BITBUF_ERR_NODATA;
    // The start offset in bits; for example, byte_pos 2 and bit_pos 3 give 19, and the window gets
    // size * 8 - 19 bits.
    const int64_t start = static_cast<int64_t>(byte_pos ? *byte_pos : 0) * 8 + (bit_pos ? *bit_pos : 0);
    if (start < 0 || start >= static_cast<int64_t>(size) * 8) return BITBUF_ERR_SPACE;
    BITBUF win{};
    if (bitbuf_attach(data, byte_pos, bit_pos, &win, static_cast<int>(static_cast<int64_t>(size) * 8 - start)))
        return BITBUF_ERR_SPACE;
    const int rc = tesk_meta_regionaltropo2dataz(handle, tag, &win);
    // The positions are updated only on success, split from `win.used`; for example, 27 gives byte
    // 3 and bit 3.
    if (rc >= 0) {
        if (byte_pos) *byte_pos = win.used / 8;
        if (bit_pos) *bit_pos = win.used % 8;
    }
    return rc;
}
