#include "tesk_teststream/stream_meta.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_qix.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_sys.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/grid_chain_build.h"

namespace teststream {

namespace {

constexpr int kSlots = 2;
constexpr int kLowRateInterval = 5;  // s
constexpr int kHighRateInterval = 1;
constexpr int kAtmosphereInterval = 30;
constexpr int kGroupsInterval = 60;  // ZM011
// Low-rate groups after group 0: 5 satellites each, fewer with a grid of
// more than 104 points, so that a ZM003 of a group (some 14 bits per value)
// keeps to a frame; at most 31 such groups (a group list holds 32).
constexpr int kSatsPerGroup = 5;
constexpr int kGridValuesPerMessage = 520;
constexpr int kMaxGroups = 32;
constexpr uint16_t kProviderId = 1;  // ZM010
constexpr uint16_t kStreamId = 1;
// Global ionosphere: one layer of degree and order 15 at 450 km, plain
// coefficient list (tag 2) with 0.001 TECU steps.
constexpr int kGlobalIonoDegree = 15;
constexpr double kGlobalIonoHeight = 450.0;  // km
constexpr int kGlobalIonoTag = 2;
constexpr double kGlobalIonoResolution = 0.001;
// Regional satellite ionosphere (ZM005, tag 2): region 1 around the
// synthetic network's centre, degree 2 (6 coefficients per satellite); the
// degree-0 term is up to some 10 TECU, the others below 1.
constexpr int kRegionId = 1;
constexpr int kRegIonoTag = 2;
constexpr int kRegIonoDegree = 2;
constexpr int kRegIonoCoefficients = 6;
constexpr double kRegIonoResolution = 0.002;
constexpr double kRegionLat = 49.25, kRegionLon = 10.25, kRegionHeight = 500.0;  // deg, deg, m
constexpr double kShellHeight = 450.0;                                           // km
constexpr double kCoordScale = 63.7;
// Regional troposphere (ZM007, tag 3) of the same region: hydrostatic and
// wet parts each a plane (degree 1, one height layer: 3 coefficients), the
// six values of the generator's regional troposphere.
constexpr int kRegTropoTag = 3;
constexpr double kRegTropoResolution = 1e-4;  // m
constexpr double kVerticalScale = 1100.0, kHorizontalScale = 300.0;
// Grid 1 of the network's sites: coded in steps of about 1.5 m, points
// within 200 km join a chain.
constexpr int kGridId = 1;
constexpr double kGridResolution = 2.4e-7;  // rad
constexpr double kGridJoin = 200e3 / 6371e3;
// Gridded values of grid 1 every 30 s: the site-satellite ionosphere
// (ZM003, one message per low-rate group after group 0, so that each
// fits one frame; kind 3 tag 2: a group entry per such group) in 0.01 TECU steps, and the
// wet site troposphere (ZM004, kind 4 tag 2, component 1: the one-value
// site model) in 0.1 mm steps. The Rice parameters suit the differences
// between neighbouring sites, which the value prediction sends.
constexpr int kGridIonoTag = 2;
constexpr TESK_RICE_PARAMS kGridIonoParams{0.01, 6};
constexpr int kGridTropoTag = 2;
constexpr int kWetComponent = 1;
constexpr TESK_RICE_PARAMS kGridTropoParams{1e-4, 6};
// Kinds of the ZM012: satellite messages, regional and global ionosphere,
// regional troposphere, quality indicators, groups, signals.
constexpr uint64_t kKinds = 1u << 0 | 1u << 1 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 10 | 1u << 24;
// Quality metadata (kind 8, tag 2): code-bias and phase-bias quality of the
// stream's signals in 0.001 steps, announced in ZM012 only; the stream sends
// no ZM008 (and has no quality values to fold into the biases).
constexpr int kQualityTag = 2;
constexpr TESK_RICE_PARAMS kQualityParams{0.001, 2};
// With a grid also the gridded ionosphere and troposphere, and the grid.
constexpr uint64_t kGridKinds = 1u << 2 | 1u << 3 | 1u << 12;
// A grid of more points leaves the other metadata no room in ZM012's frame:
// its definition goes in ZM013 alone.
constexpr int kGridPointsInMetadata = 100;
// Satellite selection of the encoder: fixed network stations and their
// ratio to the tracked ones; the fixtures' reference ambiguities pass both.
constexpr uint32_t kMinNetFixed = 3;
constexpr double kMinFixedRatio = 0.5;

// Rice block of ncomp components for the systems, one group of systems.
TESK_RICE_BLOCK* make_block(int ncomp, const double* res, uint16_t systems) {
    auto* b = static_cast<TESK_RICE_BLOCK*>(std::calloc(1, sizeof(TESK_RICE_BLOCK)));
    if (!b) return nullptr;
    b->ncomp = static_cast<uint8_t>(ncomp);
    b->nsysgrp = 1;
    b->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(std::calloc(1, sizeof(TESK_RICE_SYSGROUP)));
    if (!b->sysgrps) {
        std::free(b);
        return nullptr;
    }
    b->sysgrps[0].systems = systems;
    for (int c = 0; c < ncomp; ++c) {
        b->resolution[c] = res[c];
        b->sysgrps[0].params[c] = {res[c], 2};
    }
    return b;
}

struct Layout {
    uint16_t systems = 0;
    uint64_t sats[GNSS_SYS_COUNT] = {};     // satellite slots per system
    uint32_t signals[GNSS_SYS_COUNT] = {};  // signal bits per system
    int counts[GNSS_SYS_COUNT] = {};
};

Layout layout_of(const std::vector<SatTruth>& sats) {
    Layout l;
    for (const SatTruth& s : sats) {
        if (s.sys < 0 || s.sys >= GNSS_SYS_COUNT) continue;
        const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
        if (slot < 0 || slot >= 64) continue;
        l.systems |= static_cast<uint16_t>(1u << s.sys);
        l.sats[s.sys] |= uint64_t{1} << slot;
        for (int k = 0; k < s.signals && k < kMaxSignals; ++k)
            l.signals[s.sys] |= 1u << tesk_sig_bit(s.sys, s.signal[k].frq, s.signal[k].sig);
    }
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        l.counts[s] = l.sats[s] ? 64 - __builtin_clzll(l.sats[s]) : 0;  // slots up to the highest
    return l;
}

// Adds to a timing list the 30 s set naming one region (regions) or one
// grid (grids).
int add_atmosphere_timing(TESK_TIMING_LIST** list, TESK_BITS* TESK_TIMING_SET::*ids, uint8_t id_lists, int id) {
    TESK_TIMING_SET key{};
    key.interval = kAtmosphereInterval;
    key.id_lists = id_lists;
    int rc = tesk_bits_malloc(&(key.*ids), id);
    if (rc != 0) return rc;
    tesk_bits_set(key.*ids, id - 1);
    rc = tesk_AddTimingParametersX(list, &key, nullptr);
    tesk_bits_free(&(key.*ids));
    return rc;
}

// The global ionosphere record of a slot: the model of the generator's
// global VTEC coefficients.
int add_global_iono(TESK_META* m, int slot) {
    KXMDL_Model* model = nullptr;
    int rc = KXMDL_NewGlobalIono(&model, 4);
    if (rc != 0) return rc;
    KXMDL_SetGlobalIonoLayer(model, 0, kGlobalIonoDegree, kGlobalIonoDegree, kGlobalIonoHeight);
    auto* desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!desc) {
        KXMDL_FreeGlobalIono(&model);
        return TESK_ERR_NO_MEMORY;
    }
    desc->category = 2;
    desc->sub_category = 1;
    desc->model_type = 4;
    KXFilterAttachModelObject(desc, model);
    rc = tesk_meta_new_globaliono(m, slot);
    TESK_META_GLOIONO* r = rc == 0 ? m->gloiono.slots[slot] : nullptr;
    if (r) {
        r->tag = kGlobalIonoTag;
        r->iod = static_cast<uint8_t>(slot);
        r->coding = 0;
        r->resolution = kGlobalIonoResolution;
        rc = tesk_CopyFltGloIono(&r->model, desc);
    }
    KXFilterFreeIntFloatModel(&desc);
    return rc;
}

// The regional satellite ionosphere record of a slot: the model of degree 2
// at the region's reference point, a block for degree 0 and one for degrees
// 1 and 2, and a 30 s timing list naming the region.
int add_regional_iono(TESK_META* m, int slot) {
    int rc = tesk_meta_new_reg_sv_iono(m, slot);
    if (rc != 0) return rc;
    TESK_META_REGSVIONO* r = m->regsviono.slots[slot];
    r->iod = static_cast<uint8_t>(slot);
    r->tag = kRegIonoTag;
    r->region_id = kRegionId;
    r->no_model = r->no_timing = 0;
    r->ncoeff = kRegIonoCoefficients;
    r->res_scale = 0.01;
    KXMDL_Model* model = nullptr;
    if ((rc = KXMDL_NewRegionalSVIono(&model, 8)) != 0) return rc;
    const double pos[3] = {kRegionLat * GNSS_PI / 180.0, kRegionLon * GNSS_PI / 180.0, kRegionHeight};
    const KXMDL_PolyNoise noise{};
    KXMDL_SetupRegionalSVIono(KXMDL_RegionalSVIonoOf(model), 3, kRegIonoDegree, pos, 1, 0, kShellHeight, kCoordScale,
                              &noise, 0, nullptr);
    TESK_MODEL_RECORD* mr = r->model;
    mr->desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    if (!mr->desc) {
        KXMDL_FreeRegionalSVIono(&model);
        return TESK_ERR_NO_MEMORY;
    }
    mr->desc->model_type = 8;
    KXFilterAttachModelObject(mr->desc, model);
    mr->a = mr->b = mr->n = kRegIonoDegree;
    mr->degree_resolution = kRegIonoResolution;
    mr->degrees.count = 2;
    mr->degrees.entries = static_cast<TESK_DEGREE_ENTRY*>(std::calloc(2, sizeof(TESK_DEGREE_ENTRY)));
    if (!mr->degrees.entries) return TESK_ERR_NO_MEMORY;
    mr->degrees.entries[0] = {0x1, 0, {kRegIonoResolution, 12}};
    mr->degrees.entries[1] = {0x6, 0, {kRegIonoResolution, 8}};
    if ((rc = tesk_degree_list_expand(mr)) != 0) return rc;
    return add_atmosphere_timing(&r->timing, &TESK_TIMING_SET::regions, TESK_IDL_REGIONS, kRegionId);
}

// The regional troposphere record of a slot, read from its kind-7 block of
// tag 3 (the timing list naming the region, the region and its model), as a
// receiver reads it.
int add_regional_tropo(TESK_HANDLE* h, int slot) {
    std::vector<uint8_t> bytes(512, 0);
    BITBUF b{};
    int zero = 0;
    bitbuf_attach(bytes.data(), &zero, &zero, &b, static_cast<int>(bytes.size()) * 8);
    TESK_TIMING_LIST* timing = nullptr;
    int rc = add_atmosphere_timing(&timing, &TESK_TIMING_SET::regions, TESK_IDL_REGIONS, kRegionId);
    if (rc == 0) rc = tesk_field_put_timing_list_regions(timing, &b);
    tesk_timing_list_free(&timing);
    if (rc == 0) rc = tesk_esc_put(&b, kRegionId - 1, 8, 0, 0);
    if (rc == 0) rc = tesk_field_put_latitude(kRegionLat, &b);
    if (rc == 0) rc = tesk_field_put_longitude(kRegionLon, &b);
    if (rc == 0) rc = tesk_field_put_height(kRegionHeight, &b);
    if (rc == 0) rc = tesk_field_put_vertical_scale(kVerticalScale, &b);
    if (rc == 0) rc = tesk_field_put_horizontal_scale(kHorizontalScale, &b);
    if (rc == 0) rc = tesk_field_put_component_bits(0x3, &b);
    for (int c = 0; c < 2 && rc == 0; ++c) {
        // Degree 0 in one block, degree 1 in another (values of 0.1 and 0.01 m).
        TESK_GROUP_ENTRY entries[2] = {{0x1, {kRegTropoResolution, 10}}, {0x2, {kRegTropoResolution, 7}}};
        TESK_GROUP_LIST groups{};
        groups.tag = 1;
        groups.count = 2;
        groups.entries = entries;
        TESK_REG_TROPO_COMP comp{};
        comp.p = 1;
        comp.q = 0;
        comp.resolution = kRegTropoResolution;
        comp.groups = &groups;
        comp.flag = static_cast<uint8_t>(c);
        rc = tesk_field_put_reg_tropo_comp(&comp, &b);
    }
    if (rc == 0) rc = bitbuf_put_uint(&b, 1, 0);
    if (rc != 0) return rc;
    bitbuf_update_used(&b);
    int bp = 0, bit = 0;
    const int read = tesk_meta_decode_block(h, 7, kRegTropoTag, slot, b.used, bytes.data(),
                                            static_cast<int>(bytes.size()), &bp, &bit);
    if (read != b.used) return read < 0 ? read : TESK_ERR_META_TROPO;
    h->meta->tropo.slots[slot]->iod = static_cast<uint8_t>(slot);
    return 0;
}

// The region definition of ZM015 (tag 2: polygon and both regional models):
// the rectangle around the synthetic network, for ionosphere and troposphere.
int add_region(TESK_META* m) {
    int rc = tesk_region_definition_malloc(&m->region);
    if (rc != 0) return rc;
    TESK_REGION_DEF* def = m->region;
    def->content = TESK_REGION_BOTH;
    // clang-format off
    const double corners[4][2] = {{kRegionLat - 3, kRegionLon - 3}, {kRegionLat - 3, kRegionLon + 3},
                                  {kRegionLat + 3, kRegionLon + 3}, {kRegionLat + 3, kRegionLon - 3}};
    // clang-format on
    for (TESK_REGION_POLYGON** p : {&def->iono, &def->tropo}) {
        if ((rc = tesk_region_polygon_malloc(p)) != 0) return rc;
        (*p)->region_id = kRegionId;
        (*p)->region_iod = 0;
        if ((rc = tesk_region_polygon_set_count(*p, 4)) != 0) return rc;
        for (int k = 0; k < 4 && rc == 0; ++k) rc = tesk_region_polygon_set_point(*p, k, corners[k][0], corners[k][1]);
        if (rc != 0) return rc;
    }
    return 0;
}

// Grid 1 of the sites in the handle's grid store: the chains of the
// encoder's chain builder turned into a grid definition, with the point map
// of the producer: each point's store number (its teskState index and the
// source index of the value writer) and the index of its site among the
// generator epoch's sites (the site nearest to the point the chains place).
int add_grid(TESK_META* m, const std::vector<std::array<double, 3>>& sites) {
    const int n = static_cast<int>(sites.size());
    std::vector<double> points(static_cast<std::size_t>(n) * 3);
    for (int k = 0; k < n; ++k) {
        points[k * 3] = sites[k][0] * GNSS_PI / 180.0;
        points[k * 3 + 1] = sites[k][1] * GNSS_PI / 180.0;
        points[k * 3 + 2] = sites[k][2];
    }
    GRID_CHAIN_SET* set = nullptr;
    int rc = grid_chains_build(n, points.data(), 1, &set, kGridResolution, kGridJoin);
    if (rc != 0 || !set) return rc < 0 ? rc : TESK_ERR_META_GRID;
    auto* def = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
    if (!def) {
        grid_chain_free(&set);
        return TESK_ERR_NO_MEMORY;
    }
    def->id = kGridId;
    def->iod = 0;
    rc = grid_chains_to_griddef(set, kGridResolution, 0, 0.0, def);
    grid_chain_free(&set);
    if (rc == 0 && !m->grids) rc = tesk_grids_malloc(&m->grids);
    if (rc == 0) rc = tesk_grids_add_definition(m->grids, def);
    tesk_grid_free_definition(&def);
    TESK_GRID_DEF* g = rc == 0 && m->grids->current ? m->grids->current[kGridId - 1] : nullptr;
    if (rc != 0 || !g) return rc != 0 ? rc : TESK_ERR_META_GRID;
    auto* map =
        static_cast<TESK_GRID_POINT_MAP*>(std::calloc(g->npoints ? g->npoints : 1, sizeof(TESK_GRID_POINT_MAP)));
    if (!map) return TESK_ERR_NO_MEMORY;
    int p = 0;
    for (int r = 0; r < g->nrows; ++r)
        for (int i = 0; i < g->rows[r].npoints && p < g->npoints; ++i, ++p) {
            const double* x = g->rows[r].points[i].position;
            int best = 0;
            double best_d = 1e300;
            for (int k = 0; k < n; ++k) {
                const double dlat = points[k * 3] - x[0];
                const double dlon = (points[k * 3 + 1] - x[1]) * std::cos(x[0]);
                const double d = dlat * dlat + dlon * dlon;
                if (d < best_d) {
                    best_d = d;
                    best = k;
                }
            }
            const auto store = static_cast<uint16_t>(g->point_offset + p);
            map[p] = {{store, static_cast<uint16_t>(best), store}, 7};
        }
    std::free(g->point_map);
    g->point_map = map;
    return 0;
}

// The gridded ionosphere record of a slot: the value parameters, the
// group-entry list of the low-rate groups after group 0 (one entry each) and
// the timing list naming grid 1 (sent with the tag-2 metadata).
int add_grid_iono(TESK_META* m, int slot) {
    int rc = tesk_meta_malloc_ionogrid(m, slot);
    if (rc != 0) return rc;
    TESK_META_IONOGRID* r = m->ionogrid.slots[slot];
    r->iod = static_cast<uint8_t>(slot);
    r->params = kGridIonoParams;
    const int groups = m->groups_b[slot] ? m->groups_b[slot]->count : 0;
    if (groups < 2) return TESK_ERR_META_LR_GROUPS;
    if ((rc = tesk_group_list_malloc(&r->groups, 1, groups - 1)) != 0) return rc;
    for (int j = 1; j < groups; ++j) r->groups->entries[j - 1] = {uint64_t{1} << j, kGridIonoParams};
    return add_atmosphere_timing(&r->timing, &TESK_TIMING_SET::grids, TESK_IDL_GRIDS, kGridId);
}

// The wet gridded troposphere component of a slot's troposphere record (the
// regional part is already there): one value per site of a site model with
// one state, on grid 1.
int add_grid_tropo(TESK_META* m, int slot) {
    TESK_META_TROPO* t = m->tropo.slots ? m->tropo.slots[slot] : nullptr;
    if (!t) return TESK_ERR_META_TROPO;
    auto* c = static_cast<TESK_GRID_TROPO_META*>(std::calloc(1, sizeof(TESK_GRID_TROPO_META)));
    if (!c) return TESK_ERR_NO_MEMORY;
    t->grid[kWetComponent] = c;
    t->grid_bits = static_cast<uint16_t>(t->grid_bits | 1u << kWetComponent);
    c->params = kGridTropoParams;
    c->nvalues = 1;
    c->entry = 4;
    // Site model of type 1: selector 2 (the wet zenith delay alone), no
    // gradients, no further states.
    const int32_t ints[4] = {1, 2, 0, 0};
    if (KXFilterNewIntFloatModel(&c->model, 15, 2, 0, 0, 1, 0, 4, ints, 0, nullptr, nullptr) != 0)
        return TESK_ERR_NO_MEMORY;
    const int rc = tesk_bits_malloc(&c->ids, kGridId);
    if (rc == 0) tesk_bits_set(c->ids, kGridId - 1);
    return rc;
}

// The quality metadata of a slot: one block per kind of bias, one entry of
// the stream's signals each.
int add_quality(TESK_META* m, const Layout& l, int slot) {
    int rc = tesk_meta_new_qix(m, slot);
    if (rc != 0) return rc;
    TESK_META_QIX* q = m->qix.slots[slot];
    q->iod = static_cast<uint8_t>(slot);
    q->tag = kQualityTag;
    q->cb_on = q->pb_on = 1;
    q->meta_apart = 1;
    q->off = 1;
    for (TESK_QIX_BLOCK** b : {&q->qix_cb, &q->qix_pb}) {
        *b = static_cast<TESK_QIX_BLOCK*>(std::calloc(1, sizeof(TESK_QIX_BLOCK)));
        if (!*b) return TESK_ERR_NO_MEMORY;
        (*b)->entries = static_cast<TESK_QIX_ENTRY*>(std::calloc(1, sizeof(TESK_QIX_ENTRY)));
        if (!(*b)->entries) return TESK_ERR_NO_MEMORY;
        (*b)->resolution = kQualityParams.resolution;
        (*b)->count = 1;
        (*b)->entries[0].params = kQualityParams;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) (*b)->entries[0].signals[s] = (*b)->union_signals[s] = l.signals[s];
    }
    return 0;
}

int fill_slot(TESK_HANDLE* h, const Layout& l, int slot, int per_group) {
    TESK_META* m = h->meta;
    TESK_SVGROUP g{};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        g.counts[s] = static_cast<uint8_t>(l.counts[s]);
        g.masks[s] = l.sats[s];
    }
    int rc = tesk_meta_add_lr_svgroup(m, slot, &g, nullptr);
    if (rc == 0) rc = tesk_meta_add_hr_svgroup(m, slot, &g, nullptr);
    // Low-rate groups 1.. split the satellites, in system and slot order, into
    // groups small enough that a message per group fits one frame.
    int n = 0;
    TESK_SVGROUP part{};
    for (int s = 0; s < GNSS_SYS_COUNT && rc == 0; ++s)
        for (int b = 0; b < 64 && rc == 0; ++b) {
            if (!(l.sats[s] >> b & 1)) continue;
            if (n % per_group == 0) {
                part = g;
                std::memset(part.masks, 0, sizeof part.masks);
            }
            part.index = static_cast<uint8_t>(1 + n / per_group);
            if (part.index >= kMaxGroups) return TESK_ERR_META_LR_GROUPS;
            part.masks[s] |= uint64_t{1} << b;
            if (++n % per_group == 0) rc = tesk_meta_add_lr_svgroup(m, slot, &part, nullptr);
        }
    if (rc == 0 && n % per_group != 0) rc = tesk_meta_add_lr_svgroup(m, slot, &part, nullptr);
    if (rc == 0) rc = tesk_meta_malloc_lowrate(m, slot);
    if (rc != 0) return rc;
    TESK_META_LOWRATE* lr = m->lowrate.slots[slot];
    lr->iod = static_cast<uint8_t>(slot);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) lr->iode_bits[s] = 8;
    lr->lr_esc = 1;
    const double clk[3] = {1e-4, 1e-5, 1e-6}, orb[3] = {1e-4, 4e-4, 4e-4}, rate[3] = {1e-6, 1e-6, 1e-6};
    lr->clock = make_block(3, clk, l.systems);
    lr->orbit = make_block(3, orb, l.systems);
    lr->orbit_rate = make_block(3, rate, l.systems);
    lr->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
    if (!lr->clock || !lr->orbit || !lr->orbit_rate || !lr->bias) return TESK_ERR_NO_MEMORY;
    TESK_LR_BIAS* b = lr->bias;
    b->cb_resolution = 0.01;
    b->ncb = 1;
    b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(1, sizeof(TESK_LR_BIAS::Entry)));
    if (!b->cb) return TESK_ERR_NO_MEMORY;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        b->cb[0].signals[s] = l.signals[s];
        b->pb_signals[s] = l.signals[s];
    }
    b->cb[0].params = {0.01, 3};
    b->pb_num = 1;
    b->pb_bits = 10;
    b->pb_gap = 10;
    b->pb_scale = 1.0 / 1024;
    b->pb_min_fixed = kMinNetFixed;
    b->pb_min_ratio = kMinFixedRatio;
    rc = tesk_meta_malloc_highrate(m, slot);
    if (rc != 0) return rc;
    m->highrate.slots[slot]->iod = static_cast<uint8_t>(slot);
    const double hr[1] = {1e-4};
    m->highrate.slots[slot]->hr_clock = make_block(1, hr, l.systems);
    if (!m->highrate.slots[slot]->hr_clock) return TESK_ERR_NO_MEMORY;
    if ((rc = add_global_iono(m, slot)) != 0) return rc;
    if ((rc = add_regional_iono(m, slot)) != 0) return rc;
    if ((rc = add_regional_tropo(h, slot)) != 0) return rc;
    if ((rc = add_quality(m, l, slot)) != 0) return rc;
    if ((rc = tesk_handle_AddMetadataTagX(h, 8, kQualityTag, slot)) != 0) return rc;
    for (int kind : {1, 2, 11, 25})
        if ((rc = tesk_handle_AddMetadataTagX(h, kind, 1, slot)) != 0) return rc;
    if ((rc = tesk_handle_AddMetadataTagX(h, 6, kGlobalIonoTag, slot)) != 0) return rc;
    if ((rc = tesk_handle_AddMetadataTagX(h, 5, kRegIonoTag, slot)) != 0) return rc;
    h->msg_masks[slot] = kKinds;
    return 0;
}

}  // namespace

int make_satellite_metadata(TESK_HANDLE** h, const std::vector<SatTruth>& sats,
                            const std::vector<std::array<double, 3>>& sites) {
    int rc = tesk_handle_malloc_handle(h);
    if (rc == 0) rc = tesk_handle_malloc_meta(*h);
    if (rc == 0) rc = tesk_handle_malloc_sv_meta(*h);
    const Layout l = layout_of(sats);
    const int points = static_cast<int>(sites.size());
    const int per_group = points ? std::clamp(kGridValuesPerMessage / points, 1, kSatsPerGroup) : kSatsPerGroup;
    for (int slot = 0; slot < kSlots && rc == 0; ++slot) rc = fill_slot(*h, l, slot, per_group);
    if (rc == 0) rc = add_region((*h)->meta);
    if (rc == 0 && !sites.empty()) {
        rc = add_grid((*h)->meta, sites);
        for (int slot = 0; slot < kSlots && rc == 0; ++slot) {
            rc = add_grid_iono((*h)->meta, slot);
            if (rc == 0) rc = add_grid_tropo((*h)->meta, slot);
            if (rc == 0) rc = tesk_handle_AddMetadataTagX(*h, 13, 3, slot);
            if (rc == 0) rc = tesk_handle_AddMetadataTagX(*h, 3, kGridIonoTag, slot);
            if (rc == 0) rc = tesk_handle_AddMetadataTagX(*h, 4, kGridTropoTag, slot);
            (*h)->msg_masks[slot] |= points > kGridPointsInMetadata ? kGridKinds & ~(1u << 12) : kGridKinds;
        }
        // ZM013 in its tag-3 layout.
        if (rc == 0) {
            TESK_MSG_HANDLE t{};
            t.interval = 60;
            t.tag = 3;
            rc = tesk_handle_set_msg_timing(*h, 12, &t);
        }
        // ZM004 every 30 s.
        if (rc == 0) {
            TESK_MSG_HANDLE t{};
            t.interval = kAtmosphereInterval;
            rc = tesk_handle_set_msg_timing(*h, 3, &t);
        }
    }
    // A selection counts the groups of the list its group bits refer to: the
    // high-rate list for ZM001, the low-rate list for the others.
    const TESK_META* m = rc == 0 ? (*h)->meta : nullptr;
    const uint8_t lr_groups = m && m->groups_b[0] ? m->groups_b[0]->count : 0;
    const uint8_t hr_groups = m && m->groups_a[0] ? m->groups_a[0]->count : 0;
    // One message handle each for ZM001 and ZM002: every satellite of group 1.
    for (int k = 0; k < 2 && rc == 0; ++k) {
        TESK_SV_MSG_HANDLE e{};
        e.interval = k == 0 ? kHighRateInterval : kLowRateInterval;
        e.count = k == 0 ? hr_groups : lr_groups;
        e.group_mask = 1;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) e.sv_mask[s] = l.sats[s];
        rc = tesk_handle_set_teskSvMsgHdl(*h, k, 0, &e);
    }
    // ZM003, with a grid: one message handle per low-rate group after group 0.
    for (int j = 1; rc == 0 && !sites.empty() && j < lr_groups; ++j) {
        const TESK_SV_MSG_HANDLE e = group_selection(*h, j, kAtmosphereInterval);
        rc = tesk_handle_set_teskSvMsgHdl(*h, 2, j - 1, &e);
    }
    // ZM005 for every satellite of group 1.
    if (rc == 0) {
        TESK_SV_MSG_HANDLE e{};
        e.interval = kAtmosphereInterval;
        e.count = lr_groups;
        e.group_mask = 1;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) e.sv_mask[s] = l.sats[s];
        rc = tesk_handle_set_teskSvMsgHdl(*h, 4, 0, &e);
    }
    // ZM011 sends the groups in its tag-1 layout for the same selection.
    if (rc == 0) {
        TESK_SV_MSG_HANDLE e{};
        e.interval = kGroupsInterval;
        e.count = lr_groups;
        e.group_mask = 1;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) e.sv_mask[s] = l.sats[s];
        rc = tesk_handle_set_teskSvMsgHdl(*h, 10, 0, &e);
        if (rc == 0) (*h)->msg_handles[10]->tag = 1;
    }
    if (rc == 0) {
        TESK_MSG_HANDLE t{};
        t.interval = kAtmosphereInterval;
        rc = tesk_handle_set_msg_timing(*h, 5, &t);
    }
    if (rc == 0) rc = tesk_stream_id_malloc(&(*h)->stream_id);
    if (rc == 0) {
        (*h)->stream_id->provider_id = kProviderId;
        (*h)->stream_id->stream_id = kStreamId;
    }
    if (rc == 0) rc = select_metadata_iod(*h, 0);
    if (rc != 0) tesk_handle_free_handle(h);
    return rc;
}

TESK_SV_MSG_HANDLE group_selection(const TESK_HANDLE* h, int j, int32_t interval) {
    TESK_SV_MSG_HANDLE e{};
    const TESK_SVGROUP_SET* groups = h && h->meta ? h->meta->groups_b[0] : nullptr;
    if (!groups || j < 0 || j >= groups->count || j >= 32) return e;
    e.interval = interval;
    e.count = groups->count;
    e.group_mask = 1u << j;
    const TESK_SVGROUP* g = groups->groups[j];
    for (int s = 0; s < GNSS_SYS_COUNT && g; ++s) e.sv_mask[s] = g->masks[s];
    return e;
}

int add_sv_antenna_mode(TESK_HANDLE* h, uint8_t mode) {
    if (!h || !h->meta) return TESK_ERR_META;
    TESK_META* m = h->meta;
    if (m->atx_modes_count < kSlots) {
        void* grown = std::realloc(m->atx_modes, kSlots * sizeof(TESK_ATX_MODE*));
        if (!grown) return TESK_ERR_NO_MEMORY;
        m->atx_modes = static_cast<TESK_ATX_MODE**>(grown);
        for (int s = m->atx_modes_count; s < kSlots; ++s) m->atx_modes[s] = nullptr;
        m->atx_modes_count = kSlots;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        tesk_atx_mode_free(&m->atx_modes[slot]);
        auto* rec = static_cast<TESK_ATX_MODE*>(std::calloc(1, sizeof(TESK_ATX_MODE)));
        if (!rec) return TESK_ERR_NO_MEMORY;
        rec->mode = mode;
        m->atx_modes[slot] = rec;
        const int rc = tesk_handle_AddMetadataTagX(h, 23, 1, slot);
        if (rc != 0) return rc;
        h->msg_masks[slot] |= uint64_t{1} << 22;
    }
    return 0;
}

int select_metadata_iod(TESK_HANDLE* h, int iod) {
    if (!h || !h->meta || iod < 0 || iod >= kSlots) return TESK_ERR_META_IOD;
    h->meta->iod = static_cast<uint8_t>(iod);
    const int rc = tesk_meta_select_iod(h);
    if (rc != 0) return rc;
    // The satellite groups of the slot are the message handles' groups.
    h->meta->groups_b_current = h->meta->groups_b[iod];
    h->meta->groups_a_current = h->meta->groups_a[iod];
    h->stream_iod = static_cast<uint8_t>(iod);
    return 0;
}

std::vector<uint8_t> write_zm012(TESK_HANDLE* h) {
    std::vector<uint8_t> bytes(8192, 0);
    BITBUF b{};
    int zero = 0;
    bitbuf_attach(bytes.data(), &zero, &zero, &b, static_cast<int>(bytes.size()) * 8);
    const uint64_t kinds = h->msg_masks[h->meta ? h->meta->iod & 3 : 0];
    if (tesk_meta2dataz_ZM012(h, &kinds, &b, nullptr) <= 0) return {};
    bitbuf_update_used(&b);
    bytes.resize(static_cast<std::size_t>((b.used + 7) / 8));
    return bytes;
}

}  // namespace teststream
