// Metadata records of the atmosphere message tests, benchmark and fuzz
// target: global ionosphere models and records, regional satellite
// ionosphere models and records, regional troposphere components and the
// decoder's low-rate groups.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "satmsg_setup.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_numbers.h"

namespace tesk_test {

constexpr double kAtmoDeg = 3.14159265358979323846 / 180.0;

struct IonoLayer {
    int degree, order;
    double height;
};

// A description of type 4 carrying the global ionosphere model of the layers.
inline KXFIntFloatModel* glo_iono_description(std::initializer_list<IonoLayer> layers) {
    KXMDL_Model* m = nullptr;
    if (KXMDL_NewGlobalIono(&m, 4)) return nullptr;
    int i = 0;
    for (const IonoLayer& l : layers) KXMDL_SetGlobalIonoLayer(m, i++, l.degree, l.order, l.height);
    auto* d = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    d->category = 2;
    d->sub_category = 1;
    d->model_type = 4;
    KXFilterAttachModelObject(d, m);
    return d;
}

// The global ionosphere record of slot 0 of a writer handle (tags 1..3 take
// the description's lists and a message handle; tag 4 a timing list).
inline TESK_META_GLOIONO* glo_iono_record(TESK_HANDLE* h, int tag, KXFIntFloatModel* desc, int coding,
                                          double resolution) {
    if (tesk_meta_new_globaliono(h->meta, 0)) return nullptr;
    TESK_META_GLOIONO* r = h->meta->gloiono.slots[0];
    r->tag = static_cast<uint16_t>(tag);
    r->coding = static_cast<uint8_t>(coding);
    r->resolution = resolution;
    if (tag == 4) {
        r->model = desc;
        TESK_TIMING_SET key{};
        key.interval = 30;
        key.offset = 5;
        if (tesk_AddTimingParametersX(&r->timing, &key, nullptr)) return nullptr;
    } else {
        const int rc = tesk_CopyFltGloIono(&r->model, desc);
        KXFilterFreeIntFloatModel(&desc);
        if (rc) return nullptr;
        TESK_MSG_HANDLE mh{};
        mh.interval = 30;
        mh.offset = 5;
        if (tesk_handle_set_msg_timing(h, 5, &mh)) return nullptr;
    }
    return tesk_meta_select_iod(h) ? nullptr : r;
}

// A regional satellite ionosphere model of type 8 attached to a new description.
inline KXFIntFloatModel* reg_iono_description(int degree, int model_id) {
    KXMDL_Model* m = nullptr;
    if (KXMDL_NewRegionalSVIono(&m, 8)) return nullptr;
    const double pos[3] = {47.1 * kAtmoDeg, 11.3 * kAtmoDeg, 500.0};
    const KXMDL_PolyNoise noise{};
    KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIonoOf(m), model_id, degree, pos, 1, 0, 450.0, 63.7, &noise, 0, nullptr);
    auto* d = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    d->model_type = 8;
    KXFilterAttachModelObject(d, m);
    return d;
}

// The regional satellite ionosphere record of slot 0 of a writer handle:
// region 1, a timing list naming it, degree masks with Rice parameter 2, and
// the ZM005 message handle over group 0.
inline TESK_META_REGSVIONO* reg_iono_record(TESK_HANDLE* h, int tag, int ncoeff, int degree,
                                            std::initializer_list<uint64_t> degree_masks, double res_scale = 0.01) {
    if (tesk_meta_new_reg_sv_iono(h->meta, 0)) return nullptr;
    TESK_META_REGSVIONO* r = h->meta->regsviono.slots[0];
    r->tag = static_cast<uint8_t>(tag);
    r->region_id = 1;
    r->no_model = r->no_timing = 0;
    r->ncoeff = static_cast<uint16_t>(ncoeff);
    r->res_scale = res_scale;
    TESK_MODEL_RECORD* mr = r->model;
    mr->desc = reg_iono_description(degree, 3);
    mr->a = mr->b = mr->n = static_cast<uint8_t>(degree);
    mr->degree_resolution = 0.002;
    mr->degrees.count = static_cast<uint8_t>(degree_masks.size());
    mr->degrees.entries = static_cast<TESK_DEGREE_ENTRY*>(std::calloc(degree_masks.size(), sizeof(TESK_DEGREE_ENTRY)));
    int j = 0;
    for (uint64_t dm : degree_masks) mr->degrees.entries[j++] = {dm, 0, {0.002, 2}};
    if (tesk_degree_list_expand(mr)) return nullptr;
    TESK_TIMING_SET key{};
    key.interval = 30;
    key.id_lists = TESK_IDL_REGIONS;
    tesk_bits_malloc(&key.regions, 1);
    tesk_bits_set(key.regions, 0);
    const int rc = tesk_AddTimingParametersX(&r->timing, &key, nullptr);
    tesk_bits_free(&key.regions);
    if (rc) return nullptr;
    TESK_SV_MSG_HANDLE e{};
    e.interval = 30;
    e.count = 1;
    e.group_mask = 1;
    for (int s : kSys) e.sv_mask[s] = (1ull << kSats) - 1;
    if (tesk_handle_set_teskSvMsgHdl(h, 4, 0, &e)) return nullptr;
    return tesk_meta_select_iod(h) ? nullptr : r;
}

// The decoder learns the encoder's low-rate group; both see every satellite
// of it as current low-rate data.
inline bool share_lowrate_groups(SatMsgSetup& s) {
    TESK_SVGROUP g{};
    for (int sys : kSys) {
        g.counts[sys] = kSats;
        g.masks[sys] = (1ull << kSats) - 1;
    }
    if (tesk_meta_add_lr_svgroup(s.dec->meta, 0, &g, nullptr)) return false;
    s.dec->meta->groups_b_current = s.dec->meta->groups_b[0];
    for (TESK_HANDLE* h : {s.enc, s.dec})
        for (int sys : kSys) h->sv_meta->lr_masks[sys] = (1ull << kSats) - 1;
    return true;
}

// A regional troposphere component of slot 0 with one block per coefficient
// mask (Rice parameter 2) and residual scales of 0.01.
inline TESK_REG_TROPO_COMP* reg_tropo_component(TESK_META* m, int c, int ncoeff, std::initializer_list<uint64_t> masks,
                                                double resolution) {
    if (tesk_meta_new_reg_tropo_component(m, 0, c)) return nullptr;
    TESK_REG_TROPO_COMP* r = m->tropo.slots[0]->reg[c];
    r->ncoeff = static_cast<uint16_t>(ncoeff);
    r->resolution = resolution;
    r->groups = static_cast<TESK_GROUP_LIST*>(std::calloc(1, sizeof(TESK_GROUP_LIST)));
    if (!r->groups) return nullptr;
    r->groups->entries = static_cast<TESK_GROUP_ENTRY*>(std::calloc(masks.size(), sizeof(TESK_GROUP_ENTRY)));
    if (!r->groups->entries) return nullptr;
    r->groups->count = static_cast<uint8_t>(masks.size());
    int i = 0;
    for (uint64_t mask : masks) r->groups->entries[i++] = {mask, {resolution, 2}};
    r->res_scale[0] = r->res_scale[1] = r->res_scale[2] = 0.01;
    return r;
}

// Slot 0 of the troposphere metadata as the current record, with its tag.
inline TESK_META_TROPO* reg_tropo_select(TESK_META* m, int tag) {
    TESK_META_TROPO* r = m->tropo.slots ? m->tropo.slots[0] : nullptr;
    if (!r) return nullptr;
    r->iod = 0;
    r->reg_tag = static_cast<uint8_t>(tag);
    m->tropo.current = r;
    return r;
}

// A block list of masks with Rice parameter 2 (tag 1: the entry count is sent).
struct GroupsOf {
    TESK_GROUP_LIST l{};
    std::vector<TESK_GROUP_ENTRY> e;
    GroupsOf(std::initializer_list<uint64_t> masks, double res) {
        for (uint64_t m : masks) e.push_back({m, {res, 2}});
        l.tag = 1;
        l.count = static_cast<uint8_t>(e.size());
        l.entries = e.data();
    }
};

// A timing list of one set (30 s, offset 10) naming a region.
struct RegionTiming {
    TESK_TIMING_LIST* list = nullptr;
    explicit RegionTiming(int region) {
        TESK_TIMING_SET key{};
        key.interval = 30;
        key.offset = 10;
        key.id_lists = TESK_IDL_REGIONS;
        tesk_bits_malloc(&key.regions, region);
        tesk_bits_set(key.regions, region - 1);
        tesk_AddTimingParametersX(&list, &key, nullptr);
        tesk_bits_free(&key.regions);
    }
    ~RegionTiming() { tesk_timing_list_free(&list); }
    RegionTiming(const RegionTiming&) = delete;
    RegionTiming& operator=(const RegionTiming&) = delete;
};

// A polynomial component of a regional troposphere region model.
struct RegTropoPoly {
    int p, q;
    std::initializer_list<uint64_t> degree_masks;
};

// A region model (tags 3..5) written field by field: reference 47.3, -11.6,
// 512 m, scales 1100 and 300, residual scales (tags 4, 5), components 0 and 1
// of the bits, and the form-3 component 3 (a = 3, b = 1, 5 degrees). 0 or the
// first failure.
inline int reg_tropo_region_model_bits(BITBUF* b, int tag, uint16_t bits, const RegTropoPoly& c0,
                                       const RegTropoPoly& c1, bool form3) {
    int rc = tesk_field_put_latitude(47.3, b);
    if (!rc) rc = tesk_field_put_longitude(-11.6, b);
    if (!rc) rc = tesk_field_put_height(512, b);
    if (!rc) rc = tesk_field_put_vertical_scale(1100, b);
    if (!rc) rc = tesk_field_put_horizontal_scale(300, b);
    if (tag == 4 || tag == 5)
        for (double s : {0.002, 0.00005, 0.01})
            if (!rc) rc = tesk_field_put_tropo_value(s, b);
    if (!rc) rc = tesk_field_put_component_bits(bits, b);
    for (int c = 0; c < 2 && !rc; ++c) {
        if (!(bits >> c & 1)) continue;
        const RegTropoPoly& pc = c == 0 ? c0 : c1;
        GroupsOf g(pc.degree_masks, 0.0001);
        TESK_REG_TROPO_COMP comp{};
        comp.p = static_cast<uint8_t>(pc.p);
        comp.q = static_cast<uint8_t>(pc.q);
        comp.resolution = 0.0001;
        comp.groups = &g.l;
        comp.flag = static_cast<uint8_t>(c);
        rc = tesk_field_put_reg_tropo_comp(&comp, b);
    }
    if (form3 && !rc) {
        GroupsOf g({0x3, 0x4}, 0.000002);
        TESK_REG_TROPO_COMP comp{};
        comp.a = 3;
        comp.b = 1;
        comp.angle = 5 * kAtmoDeg;
        comp.resolution = 0.000002;
        comp.groups = &g.l;
        rc = tesk_field_put_reg_tropo_comp3(&comp, b);
    }
    return rc;
}

// A kind-7 block of tag 3 or 4: timing list naming the region, the region
// id, its model and the closing flag.
inline int reg_tropo_region_block_bits(BITBUF* b, int tag, int region, uint16_t bits, const RegTropoPoly& c0,
                                       const RegTropoPoly& c1, bool form3) {
    RegionTiming t(region);
    int rc = tesk_field_put_timing_list_regions(t.list, b);
    if (!rc) rc = tesk_esc_put(b, region - 1, 8, 0, 0);
    if (!rc) rc = reg_tropo_region_model_bits(b, tag, bits, c0, c1, form3);
    if (!rc) rc = bitbuf_put_uint(b, 1, 0);
    return rc;
}

// The stepwise ZM015 readers up to the embedded metadata: header, polygon
// (into p, with the header's region) and the two metadata lengths.
inline int read_zm015_steps(BITBUF* b, TESK_REGION_POLYGON* p, uint32_t* iono_bits, uint32_t* tropo_bits) {
    int tag = 0, id = 0, iod = 0;
    int rc = tesk_dataz2region_ZM015_header(b, &tag, &id, &iod);
    if (rc >= 0) rc = tesk_dataz2region_ZM015_polygon(b, p);
    if (rc >= 0) rc = tesk_dataz2region_ZM015_flags(b, iono_bits, tropo_bits);
    if (rc >= 0) {
        p->region_id = id;
        p->region_iod = iod;
    }
    return rc;
}

// A kind-7 block of tag 2 (interval 30 s, offset 7): a description of the
// older layout (type 2, sizes d = 3, e = 2, f = 1, 2 x 1 elevation terms,
// 15 states), components 0 and 1 with degree masks 0 | 1, 2 (four degree
// bits) and component 3 with one block of both coefficients.
inline int reg_tropo_tag2_block_bits(BITBUF* b) {
    const int32_t ints[10] = {15, 2, 1, 3, 2, 1, 2, 0, 0, 1};
    const double dbls[8] = {5.0, 47.0, 11.0, 500.0, 0, 0, 0, 0};
    KXFIntFloatModel* desc = nullptr;
    int rc = KXFilterNewIntFloatModel(&desc, 0, 0, 0, 0, 2, 0, 10, ints, 8, dbls, nullptr);
    if (!rc) rc = bitbuf_put_uint(b, 6, 30);
    if (!rc) rc = bitbuf_put_uint(b, 6, 7);
    if (!rc) rc = tesk_field_put_component_bits(0xB, b);
    if (!rc && tesk_model2dataz(desc, b) <= 0) rc = -1;
    KXFilterFreeIntFloatModel(&desc);
    for (int c = 0; c < 2 && !rc; ++c) {
        GroupsOf g({0x1, 0x6}, 0.0001);
        rc = tesk_field_put_tropo_value(0.0001, b);
        if (!rc) rc = tesk_field_put_group_list(&g.l, 4, b);
        if (!rc) rc = tesk_field_put_flag(0, b);
    }
    GroupsOf g3({0x3}, 0.000002);
    if (!rc) rc = tesk_field_put_fine_value(0.000002, b);
    if (!rc) rc = tesk_field_put_group_list(&g3.l, 2, b);
    return rc;
}

}  // namespace tesk_test
