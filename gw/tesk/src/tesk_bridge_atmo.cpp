// Bridge of atmosphere corrections and model metadata into the SSR
// generation store and its filter.
#include "tesk/tesk_bridge_atmo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gnss_base/geometry.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_poly.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_bridge_internal.h"

using tesk_detail::each_sat;
using tesk_detail::satellite_number;

namespace {

// Value 2 is bit 1 alone, the component whose record sits at grid[1];
// GnssrSSR_SiteTropoMetaTESK2SsrGenCtl requires grid_bits to equal it exactly, so the wet bit
// alongside any other bit is refused.
constexpr uint16_t kTropoWet = 2;  // gridded component bits of a wet-only site model

// Troposphere block of the current slot; with presence, only when its bit is set.
TESK_META_TROPO* tropo_block(const TESK_META* m, bool presence) {
    // The current slot is meta->iod. An IOD of 4 or more, or a slot array not yet made, yields
    // null before any indexing; with presence the slot's mask bit must also be set, e.g. iod 2
    // with mask 0x3 yields null.
    const int s = m->iod;
    if (s >= TESK_IOD_SLOTS || !m->tropo.slots) return nullptr;
    if (presence && !(m->tropo.mask >> s & 1)) return nullptr;
    return m->tropo.slots[s];
}

// Index of the lowest set bit, e.g. 0x000A gives 1, and -1 for an empty mask; each caller here
// checks the mask for zero first, so -1 never reaches an array index.
int first_bit(uint16_t mask) { return mask ? __builtin_ctz(mask) : -1; }

// Site k lives in word k / 64 at bit k % 64, e.g. k 70 is bit 6 of word 1; a null bitmap reads as
// no site, and k must stay within the words the bitmap holds.
bool site_bit(const uint64_t* bitmap, int k) { return bitmap && (bitmap[k / 64] >> (k % 64) & 1); }

// Buffer of doubles owned for one call.
struct Doubles {
    double* v = nullptr;
    // A count of zero still asks for one element, so the callers' null test reports only a failed
    // allocation and not an empty request.
    explicit Doubles(size_t n) : v(static_cast<double*>(std::calloc(n ? n : 1, sizeof(double)))) {}
    ~Doubles() { std::free(v); }
    // The buffer has a single owner that frees it in the destructor; a copy would free it twice.
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;
};

// Integer and double vectors of the model library (counted arrays).
struct Vectors {
    // Filled through out-pointers by the KXMDL conversion functions; the destructor releases both
    // arrays, so every early return after a conversion frees them.
    uint8_t type = 0, byte = 0;
    uint32_t ni = 0, nd = 0;
    int32_t* ints = nullptr;
    double* dbls = nullptr;
    Vectors() = default;
    Vectors(const Vectors&) = delete;
    Vectors& operator=(const Vectors&) = delete;
    ~Vectors() {
        DynArrFreeT(&ints);
        DynArrFreeT(&dbls);
    }
};

// Address of the filter's model-parameter pointer, as the KXFilterSet functions take it; reading
// *model_params(c) afterwards sees the record they stored. The caller must already have checked
// c->filter.
KXFilterModelParameters** model_params(GnssrSSRGenControl* c) { return &c->filter->model_params; }

// Frees the epoch's regional troposphere and drops its present flag, so an epoch cannot keep
// values from an earlier state.
void clear_regional_tropo(GnssrSSRGenEpoch* e) {
    GnssrSSRGenFreeRegionalTropo(e);
    e->regional_tropo_present = 0;
}

}  // namespace

// ------------------------------------------------------------ corrections

int GnssrSSR_TESK2GrdSvIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                            const GnssrSSRGenKey* key, const uint64_t* excl) {
    // Null inputs give -1; a state without a grid ionosphere table adds nothing and returns 0. For
    // each satellite that each_sat hands over, every site set in the bitmap whose point has values
    // contributes only its first value, stored with site index k out of npoints.
    if (!st || !e || !c) return -1;
    if (!st->grid_iono.table) return 0;
    each_sat(st->grid_iono, excl, [&](int sys, int slot, const TESK_GRID_IONO_ITEM& it) {
        const int sat = satellite_number(sys, slot);
        for (int k = 0; k < it.npoints; ++k) {
            if (!site_bit(it.bitmap, k) || !it.points || !it.points[k]) continue;
            const TESK_GRID_IONO_POINT* p = it.points[k];
            if (!p->nvalues || !p->values) continue;
            GnssrSSRGenSiteIono item{};
            if (key) item.key = *key;
            item.value = p->values[0];
            GnssrSSRGenAddSiteSvIono(c, e, sys, sat, static_cast<uint32_t>(k), static_cast<uint32_t>(it.npoints),
                                     &item);
        }
    });
    return 0;
}

// Takes the model of the lowest present gridded component and turns its description into a site
// troposphere model when it has no model object yet. Only model types 0, 1, 3, 6 and 7 and exactly
// one state per site are accepted. Then grid[1], whatever the first component was, gets a
// one-entry map to position 0 and nvalues 1. Returns 0 without touching any map when there are no
// components, no model or no grid[1].
int GnssrSSR_SetupGrdTropoMap(TESK_META_TROPO* block) {
    if (!block || !block->grid_bits) return 0;
    TESK_GRID_TROPO_META* first = block->grid[first_bit(block->grid_bits)];
    if (!first || !first->model) return 0;
    if (!KXFilterModelObject(first->model)) {
        const int rc = KXMDL_KXFIntFloatModelToSiteTropo(first->model);
        if (rc) return rc;
    }
    const uint8_t type = first->model->model_type;
    if (type != 0 && type != 1 && type != 3 && type != 6 && type != 7) {
        std::printf("ERROR: Unexpected TLWN_SITE_TROPO_MODEL in MC Stream.\n");
        return TESK_ERR_MODEL;
    }
    const KXMDL_SiteTropo* site = KXMDL_SiteTropoOf(KXFilterModelObject(first->model));
    const uint32_t v = site ? site->state_count : 0;
    // No flag of the block admits site models of more than one value.
    if (v != 1) return TESK_ERR_MODEL;
    TESK_GRID_TROPO_META* wet = block->grid[1];
    if (!wet) return 0;
    // Both pieces are allocated before the old map is released, so a failed allocation leaves the
    // previous map in place.
    auto* map = static_cast<TESK_COMPONENT_MAP*>(std::calloc(1, sizeof(TESK_COMPONENT_MAP)));
    // The zeroed single byte is position 0: the one value of a site goes to the first slot of the
    // site buffer.
    auto* pos = static_cast<uint8_t*>(std::calloc(1, 1));
    if (!map || !pos) {
        std::free(map);
        std::free(pos);
        return TESK_ERR_NO_MEMORY;
    }
    map->length = 1;
    map->positions = pos;
    // The old positions are freed before the map that points to them.
    if (wet->map) std::free(wet->map->positions);
    std::free(wet->map);
    wet->map = map;
    wet->nvalues = static_cast<uint8_t>(v);
    return 0;
}

// Walks the gridded components in bit order. For each site it builds a buffer of nvalues doubles:
// zeros, then (from the second listed component on) the site's values already stored in the epoch,
// then this component's values placed at the map positions. With the one-entry map of
// GnssrSSR_SetupGrdTropoMap, a site's single value lands in buf[0] and one value per site goes to
// the store.
int GnssrSSR_TESK2GrdTropo(const TLW_TESK_USE_STATES* st, TESK_HANDLE* handle, GnssrSSRGenEpoch* e,
                           GnssrSSRGenControl* c, const GnssrSSRGenKey* key) {
    if (!st || !e || !c) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    TESK_META_TROPO* block = tropo_block(handle->meta, true);
    if (!block) return TESK_ERR_META_TROPO;
    if (!block->grid_bits) return TESK_ERR_META_TROPOGRID;
    if (!st->grid_tropo_present) return 0;
    int listed = 0;
    for (int comp = 0; comp < 16; ++comp) {
        if (!(block->grid_bits >> comp & 1)) continue;
        // i counts every listed component, including one skipped below for lack of state values,
        // and decides whether earlier stored values are merged in.
        const int i = listed++;
        TESK_GRID_TROPO_META* meta = block->grid[comp];
        if (!meta) return TESK_ERR_META_TROPOGRID;
        const TESK_GRID_TROPO_COMP* values = st->grid_tropo_bits >> comp & 1 ? st->grid_tropo[comp] : nullptr;
        if (!values) continue;
        const int m = meta->nvalues;
        if (m == 0) return TESK_ERR_META_TROPOGRID;
        // The map is made on first use. Setup installs a map only at grid[1], so any other
        // component still without one ends in TESK_ERR_MC_MISMATCH.
        if (!meta->map) {
            const int rc = GnssrSSR_SetupGrdTropoMap(block);
            if (rc) return rc;
            if (!meta->map) return TESK_ERR_MC_MISMATCH;
        }
        const TESK_COMPONENT_MAP* map = meta->map;
        // Every position must be below nvalues, or the writes below would run past the buffer;
        // this is checked once before any site.
        for (int j = 0; j < map->length; ++j)
            if (!map->positions || map->positions[j] >= m) return TESK_ERR_MC_MISMATCH;
        Doubles buf(static_cast<size_t>(m));
        if (!buf.v) return TESK_ERR_NO_MEMORY;
        for (int s = 0; s < values->npoints; ++s) {
            if (!site_bit(values->bitmap, s) || !values->points || !values->points[s]) continue;
            const TESK_GRID_TROPO_POINT* p = values->points[s];
            // Each site starts from zeros, or from its values of an earlier component.
            std::fill(buf.v, buf.v + m, 0.0);
            const GnssrSSRGenSiteTable* have = e->site_tropo;
            // Earlier values are taken only when the site lies within the stored table, its bit is
            // set and it has an item; at most m are copied, and the rest stay zero.
            if (i > 0 && have && static_cast<uint32_t>(s) < have->count && site_bit(have->bitmap, s) && have->items &&
                have->items[s]) {
                const auto* prev = static_cast<const GnssrSSRGenValueList*>(have->items[s]);
                std::copy(prev->values, prev->values + std::min<uint32_t>(prev->count, static_cast<uint32_t>(m)),
                          buf.v);
            }
            // Stops at the shorter of the map and the point's value count, so missing values leave
            // zeros or the earlier values in place.
            for (int j = 0; j < map->length && j < p->nvalues && p->values; ++j)
                buf.v[map->positions[j]] = p->values[j];
            GnssrSSRGenValueList item{};
            if (key) item.key = *key;
            item.count = static_cast<uint32_t>(m);
            item.values = buf.v;
            GnssrSSRGenAddSiteTropo(c, e, static_cast<uint32_t>(s), static_cast<uint32_t>(values->npoints), &item);
        }
    }
    return 0;
}

int GnssrSSR_TESK2GloIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                          const GnssrSSRGenKey* key) {
    if (!st || !e || !c) return -1;
    // An absent, empty or valueless global list returns 0 without touching the epoch.
    if (!st->glo_iono_present || !st->glo_iono || st->glo_iono->count <= 0 || !st->glo_iono->values) return 0;
    GnssrSSRGenValueList item{};
    if (key) item.key = *key;
    item.count = static_cast<uint32_t>(st->glo_iono->count);
    item.values = st->glo_iono->values;  // the store copies the list
    GnssrSSRGenSetGlobalIono(c, e, &item);
    return 0;
}

// Model type 9 sends each satellite's coefficients as they are. Any other type needs ncoeff equal
// to tesk_coeff_count(n) and turns each list in two passes with the Chebyshev matrix of order n. A
// satellite whose list has another count sets rc; the remaining satellites are skipped and the
// error is returned, while those already added stay in the epoch.
int GnssrSSR_TESK2RegSvIono(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                            const GnssrSSRGenKey* key, TESK_HANDLE* handle, const uint64_t* excl) {
    if (!st || !e || !c) return -1;
    if (!st->reg_sv_iono.present || !st->reg_sv_iono.table) return 0;
    TESK_META* m = handle ? handle->meta : nullptr;
    // The record is used only when tesk_meta_have_reg_sv_iono confirms the current slot; a null
    // handle also ends in the error below.
    TESK_META_REGSVIONO* rec = m && tesk_meta_have_reg_sv_iono(m, m->iod) ? m->regsviono.slots[m->iod] : nullptr;
    if (!rec || !rec->model || !rec->model->desc) return TESK_ERR_META_REG_SV_IONO;
    const bool power = rec->model->desc->model_type == 9;
    const int n = rec->model->n;
    const int count = tesk_coeff_count(n);
    if (!power) {
        if (rec->ncoeff != count) return TESK_ERR_META_REG_SV_IONO;
        // The matrix is cached in the record and rebuilt only when it is missing or was made for
        // another order.
        if (!rec->cheb || rec->cheb_order != n) {
            std::free(rec->cheb);
            rec->cheb = static_cast<double*>(std::calloc(static_cast<size_t>(count), sizeof(double)));
            if (!rec->cheb) return TESK_ERR_NO_MEMORY;
            cheb_powcoefs(n, rec->cheb);
            rec->cheb_order = n;
        }
    }
    // For type 9 both buffers are requested with zero size and hold one element each, so the null
    // test below does not fail.
    Doubles work(power ? 0 : static_cast<size_t>(count)), out(power ? 0 : static_cast<size_t>(count));
    if (!work.v || !out.v) return TESK_ERR_NO_MEMORY;
    int rc = 0;
    each_sat(st->reg_sv_iono, excl, [&](int sys, int slot, const TESK_COUNTED_LIST& l) {
        // After the first failure each remaining satellite returns at once, since the walk itself
        // cannot be stopped.
        if (rc || !l.values) return;
        GnssrSSRGenValueList item{};
        if (key) item.key = *key;
        item.count = static_cast<uint32_t>(l.count);
        if (power) {
            item.values = l.values;
        } else {
            if (l.count != count) {
                rc = TESK_ERR_META_REG_SV_IONO;
                return;
            }
            // The first pass writes into work and the second reads work and writes out; out is
            // reused for every satellite.
            cheb2d_pow_first(n, l.values, work.v, rec->cheb);
            cheb2d_pow_second(n, work.v, out.v, rec->cheb);
            item.values = out.v;
        }
        GnssrSSRGenAddSvRegionalIono(c, e, sys, satellite_number(sys, slot), &item);
    });
    return rc;
}

namespace {

// Copies at most n values of a component's list to buf[at..at + n), inside
// the buffer of N values.
void place(double* buf, uint32_t total, uint32_t at, uint32_t n, const TESK_COUNTED_LIST* l) {
    // Copies k = min(n, list count, total - at) values; e.g. total 10, at 8, n 4 and a list of 5
    // give k 2, which fills buf[8] and buf[9].
    if (!l || !l->values || l->count <= 0 || at >= total) return;
    const uint32_t k = std::min({n, static_cast<uint32_t>(l->count), total - at});
    std::copy(l->values, l->values + k, buf + at);
}

// A component whose state bit is clear gives null, so place writes nothing and its part of the
// buffer stays zero.
const TESK_COUNTED_LIST* comp_list(const TLW_TESK_USE_STATES* st, int bit) {
    return st->reg_tropo_bits >> bit & 1 ? st->reg_tropo[bit] : nullptr;
}

// The caller's key is not used here; the item carries a zero key and the store's result is
// returned.
int set_regional(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, uint32_t total, const double* buf) {
    GnssrSSRGenValueList item{};  // zero key
    item.count = total;
    item.values = const_cast<double*>(buf);
    return GnssrSSRGenSetRegionalTropo(c, e, &item);
}

}  // namespace

// The epoch is cleared first, so every later failure leaves it without regional troposphere.
// Layout: hydrostatic h values from 0, wet h values after them (or from 0 without hydrostatic),
// bit 3 f values after those present. With g 2, h 2, k 1 (h = 4), elevations 3 and height powers 2
// (f = 6), total 14 with both gives 0..3, 4..7 and 8..13. Any other component bit fails with
// TESK_ERR_MODEL.
int GnssrSSR_TESK2RegTropoLegacy(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                                 const GnssrSSRGenKey*, TESK_HANDLE* handle) {
    if (!st || !e || !c) return -1;
    clear_regional_tropo(e);
    if (!st->reg_tropo_present) return 0;
    TESK_META_TROPO* block = handle && handle->meta ? tropo_block(handle->meta, true) : nullptr;
    if (!block || !block->reg_bits) return TESK_ERR_META_REG_TROPO;
    const TESK_REG_TROPO_COMP* first = block->reg[first_bit(block->reg_bits)];
    const KXMDL_RegionalTropoOld* o = first && first->model && first->model->desc
                                          ? KXMDL_RegionalTropoOldOf(KXFilterModelObject(first->model->desc))
                                          : nullptr;
    if (!o) return TESK_ERR_META_REG_TROPO;
    // Sizes in full width, checked against the total.
    const uint64_t total = o->state_count;
    const uint64_t h = o->size_g * o->size_h * o->size_k;
    const uint64_t f = o->elev_count * o->height_powers;
    // Products are formed in 64 bits; a total above 65535, or a block larger than the total, is
    // refused before the buffer is made.
    if (total > UINT16_MAX || h > total || f > total) return TESK_ERR_META_REG_TROPO;
    Doubles buf(total);
    if (!buf.v) return TESK_ERR_NO_MEMORY;
    // The offsets follow the metadata's component bits, not which lists the state carries, so a
    // missing list leaves a zero gap.
    const bool hydro = block->reg_bits & 1, wet = block->reg_bits & 2;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(block->reg_bits >> bit & 1)) continue;
        const TESK_COUNTED_LIST* l = comp_list(st, bit);
        const uint32_t N = static_cast<uint32_t>(total);
        if (bit == 0)
            place(buf.v, N, 0, static_cast<uint32_t>(h), l);
        else if (bit == 1)
            place(buf.v, N, hydro ? static_cast<uint32_t>(h) : 0, static_cast<uint32_t>(h), l);
        else if (bit == 3)
            place(buf.v, N, static_cast<uint32_t>((hydro ? h : 0) + (wet ? h : 0)), static_cast<uint32_t>(f), l);
        else
            return TESK_ERR_MODEL;
    }
    return set_regional(c, e, static_cast<uint32_t>(total), buf.v);
}

// Unlike the legacy path, the epoch is cleared here only when the state has no regional
// troposphere. Every listed component needs both metadata and a state list, or the call fails.
// Bits other than 0, 1 and 3 pass without writing anything.
int GnssrSSR_TESK2RegTropo(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                           const GnssrSSRGenKey* key, TESK_HANDLE* handle) {
    if (!st || !e || !c) return -1;
    if (!handle || !handle->meta) return TESK_ERR_META_REG_TROPO;
    if (!st->reg_tropo_present) {
        clear_regional_tropo(e);
        return 0;
    }
    TESK_META_TROPO* block = tropo_block(handle->meta, true);
    if (!block || !block->reg_bits) return TESK_ERR_META_REG_TROPO;
    const TESK_REG_TROPO_COMP* first = block->reg[first_bit(block->reg_bits)];
    if (!first) return TESK_ERR_META_REG_TROPO;
    // The high byte of word is the metadata tag; tag 2 on either the component or the block
    // selects the legacy layout.
    if ((first->word >> 8) == 2 || block->reg_tag == 2) return GnssrSSR_TESK2RegTropoLegacy(st, e, c, key, handle);
    const KXFIntFloatModel* desc = first->model ? first->model->desc : nullptr;
    if (!desc || desc->model_type <= 3) return TESK_ERR_META_REG_TROPO;
    const KXMDL_RegionalTropo4* b = KXMDL_RegionalTropo4Of(KXFilterModelObject(desc));
    if (!b) return TESK_ERR_META_REG_TROPO;
    // Fixed offsets whatever is present: hydrostatic from 0, wet from nh, bit 3 from nh + nw; e.g.
    // nh 3, nw 3, nx 4 put bit 3 at 6..9. There is no size check against total here; place clips
    // each copy at total.
    const uint32_t total = b->state_count, nh = b->hydro_count, nw = b->wet_count, nx = b->elev_state_count;
    Doubles buf(total);
    if (!buf.v) return TESK_ERR_NO_MEMORY;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(block->reg_bits >> bit & 1)) continue;
        const TESK_COUNTED_LIST* l = comp_list(st, bit);
        if (!block->reg[bit] || !l) return TESK_ERR_META_REG_TROPO;
        if (bit == 0) place(buf.v, total, 0, nh, l);
        if (bit == 1) place(buf.v, total, nh, nw, l);
        if (bit == 3) place(buf.v, total, nh + nw, nx, l);
    }
    return set_regional(c, e, total, buf.v);
}

// ----------------------------------------------------------------- metadata

int GnssrSSR_GridMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c) {
    // Each grid id set in current_ids turns every position of its definition into a grid point
    // with site point_offset + i and a 1-based, three-digit name; e.g. offset 10 and i 2 give site
    // 12, named S013. coord holds latitude, longitude and height in that order.
    if (!c) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    const TESK_GRID_STORE* store = handle->meta->grids;
    if (!store) {
        std::printf("ERROR no grids\n");
        return TESK_ERR_META_GRIDS;
    }
    // Both the current definitions and their id set are needed; the id set selects which entries
    // of current are read.
    if (!store->current || !store->current_ids) return TESK_ERR_META_GRIDS;
    const TESK_BITS* ids = store->current_ids;
    for (int bit = 0; bit < TESK_GRID_IDS; ++bit) {
        if (!tesk_bits_test(ids, bit)) continue;
        const TESK_GRID_DEF* def = store->current[bit];
        if (!def || !def->positions) return TESK_ERR_META_GRID;
        for (int i = 0; i < def->positions->count; ++i) {
            const NamedPosEntry& p = def->positions->entries[i];
            GnssrSSRGenGridPoint gp{};
            const int site = def->point_offset + i;
            std::snprintf(gp.name, sizeof gp.name, "S%03i", site + 1);
            gp.lat = p.coord[0];
            gp.lon = p.coord[1];
            gp.height = p.coord[2];
            gp.site = static_cast<uint16_t>(site);
            GnssrSSRGenSetGrid(c, &gp);
        }
    }
    return 0;
}

int GnssrSSR_GloIonoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c) {
    if (!c || !c->filter) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    const TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    // A current slot that was never introduced, or an IOD of 4 or more, returns 0 and leaves the
    // filter as it was.
    if (m->iod >= TESK_IOD_SLOTS || !(m->gloiono.mask >> m->iod & 1)) return 0;
    const TESK_META_GLOIONO* g = m->gloiono.slots ? m->gloiono.slots[m->iod] : nullptr;
    if (!g || !g->model) return TESK_ERR_META_GLO_IONO;
    KXFIntFloatModel* rec = nullptr;
    // The parameters are set from a copy of the stored description; the copy is freed on every
    // path after the attempt, and only then is the filter's own global record turned into its
    // model.
    int rc = tesk_CopyFltGloIono(&rec, g->model);
    if (!rc && rec)
        rc = KXFilterSetGlobalIonoModelParameters(model_params(c), rec->model_type, rec->model_byte, rec->int_count,
                                                  rec->ints, rec->dbl_count, rec->dbls, nullptr);
    KXFilterFreeIntFloatModel(&rec);
    if (!rc && (*model_params(c))->global_iono)
        rc = KXMDL_KXFIntFloatModelToGlobalIono((*model_params(c))->global_iono);
    return rc;
}

// Needs iono_stage_bits exactly 4 and a regional satellite ionosphere model object. That object is
// turned back into integer and double vectors, stored as the satellite regional ionosphere
// parameters, filter parameters are set with zeros, and finally the stored record at
// KXF_SATMODEL_REGION_IONO is turned into its model; the record is read only after it has been
// set.
int GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c) {
    if (!c || !c->filter) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    TESK_META_REGSVIONO* rec = tesk_meta_have_reg_sv_iono(m, m->iod) ? m->regsviono.slots[m->iod] : nullptr;
    if (!rec || !rec->model) return TESK_ERR_META_REG_SV_IONO;
    if (m->iono_stage_bits != TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO) {
        std::printf("ERROR: iono_stage_bits!=TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO\n");
        return TESK_ERR_META_REG_SV_IONO;
    }
    if (!rec->model->desc) {
        std::printf("ERROR: !flt in GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl\n");
        return TESK_ERR_META_REG_SV_IONO;
    }
    const KXMDL_Model* model = KXFilterModelObject(rec->model->desc);
    if (!KXMDL_RegionalSVIonoOf(model)) {
        std::printf("ERROR GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl(): invalid m\n");
        return TESK_ERR_META_REG_SV_IONO;
    }
    Vectors v;
    int rc = KXMDL_RegionalSVIonoToKXFIntFloatModel(model, &v.type, &v.byte, &v.ni, &v.ints, &v.nd, &v.dbls);
    if (rc) {
        std::printf("ERROR KXMDL_RegionalSVIonoToKXFIntFloatModel() rc=%i\n", rc);
        return rc;
    }
    rc = KXFilterSetSatRegionalIonoModelParameters(model_params(c), v.type, v.byte, static_cast<int>(v.ni), v.ints,
                                                   static_cast<int>(v.nd), v.dbls, nullptr);
    if (rc) {
        std::printf("ERROR: KXFilterSetSatRegionalIonoModelParameters() failed, rc=%i\n", rc);
        return rc;
    }
    // Filter parameters are created only when the filter has none yet.
    if (!c->filter->filter_params) rc = KXFilterNewFilterParameters(&c->filter->filter_params);
    if (!rc) rc = KXFilterSetSatRegionalIonoFilterParameters(c->filter->filter_params, 0, 0, 0);
    if (rc) {
        std::printf("ERROR: KXFilterSetSatRegionalIonoFilterParameters() failed, rc=%i\n", rc);
        return rc;
    }
    KXFIntFloatModel* stored = (*model_params(c))->sat ? (*model_params(c))->sat[KXF_SATMODEL_REGION_IONO] : nullptr;
    rc = stored ? KXMDL_KXFIntFloatModelToRegionalSVIono(stored) : TESK_ERR_META_REG_SV_IONO;
    if (rc) std::printf("ERROR: KXMDL_KXFIntFloatModelToRegionalSVIono() failed, rc=%i\n", rc);
    return rc;
}

int GnssrSSR_SiteTropoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c) {
    if (!c || !c->filter) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    // Without presence, the record of the current slot is used even when its mask bit is clear.
    TESK_META_TROPO* block = tropo_block(handle->meta, false);
    if (!block) return TESK_ERR_META_TROPO;
    if (block->grid_bits != kTropoWet) {
        std::printf("ERROR: tropo_comp_bits!=TLW_TESK_TROPO_COMPONENT_BITS_WET\n");
        return TESK_ERR_META_TROPO;
    }
    const TESK_GRID_TROPO_META* wet = block->grid[1];
    if (!wet) {
        std::printf("ERROR: !grd_tropo\n");
        return TESK_ERR_META_TROPO;
    }
    const KXFIntFloatModel* r = wet->model;
    if (!r) {
        std::printf("ERROR: !flt in GnssrSSR_SiteTropoMetaTESK2SsrGenCtl\n");
        return TESK_ERR_META_TROPO;
    }
    // The wet component's stored vectors go to the filter unchanged, and the filter's own site
    // troposphere record is then turned into its model.
    int rc = KXFilterSetSiteTropoModelParameters(model_params(c), r->model_type, r->model_byte, r->int_count, r->ints,
                                                 r->dbl_count, r->dbls, nullptr);
    if (rc) return rc;
    return KXMDL_KXFIntFloatModelToSiteTropo((*model_params(c))->site_tropo);
}

int GnssrSSR_RegTropoMetaTESK2SsrGenCtl(TESK_HANDLE* handle, GnssrSSRGenControl* c) {
    if (!c || !c->filter) return -1;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    TESK_META_TROPO* block = tropo_block(handle->meta, true);
    if (!block) return TESK_ERR_META_TROPO;
    if (!block->reg_bits) return TESK_ERR_META_REG_TROPO;
    // The first listed component must be the hydrostatic, wet or the third
    // one; after the error line the conversion fails.
    const int first = first_bit(block->reg_bits);
    if (first > 2) {
        std::printf("ERROR: tropo_comp_bits!=TLW_TESK_TROPO_COMPONENT_BITS_DRY/WET/DRYWET\n");
        return TESK_ERR_META_REG_TROPO;
    }
    const TESK_REG_TROPO_COMP* comp = block->reg[first];
    if (!comp) return TESK_ERR_META_REG_TROPO;
    if (!comp->model || !comp->model->desc) {
        std::printf("ERROR: !zflt in GnssrSSR_RegTropoMetaTESK2SsrGenCtl\n");
        return TESK_ERR_META_REG_TROPO;
    }
    // Either the newer or the older regional form is accepted; both are turned into vectors by the
    // same conversion and stored as regional troposphere parameters.
    const KXMDL_Model* model = KXFilterModelObject(comp->model->desc);
    if (!KXMDL_RegionalTropo4Of(model) && !KXMDL_RegionalTropoOldOf(model)) {
        std::printf("ERROR GnssrSSR_RegTropoMetaTESK2SsrGenCtl(): invalid m\n");
        return TESK_ERR_META_REG_TROPO;
    }
    Vectors v;
    int rc = KXMDL_RegionalTropoToKXFIntFloatModel(model, &v.type, &v.byte, &v.ni, &v.ints, &v.nd, &v.dbls);
    if (rc) {
        std::printf("ERROR KXMDL_RegionalTropoToKXFIntFloatModel() rc=%i\n", rc);
        return rc;
    }
    rc = KXFilterSetRegionalTropoModelParameters(model_params(c), v.type, v.byte, static_cast<int>(v.ni), v.ints,
                                                 static_cast<int>(v.nd), v.dbls, nullptr);
    if (rc) return rc;
    rc = KXMDL_KXFIntFloatModelToRegionalTropo((*model_params(c))->regional_tropo);
    if (rc) std::printf("ERROR: KXMDL_KXFIntFloatModelToRegionalTropo() failed, rc=%i\n", rc);
    return rc;
}

int GnssrSSR_AtxPcvMetaTESK_GetMode(TESK_HANDLE* handle, int* mode, uint32_t* second) {
    if (!handle) return TESK_ERR_HANDLE;
    const TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    // The mode record is read only after tesk_meta_have_sv_atc_mode confirms the current slot.
    // Each output is written only when its pointer is given, so a caller may ask for either value
    // alone.
    if (!tesk_meta_have_sv_atc_mode(m, m->iod)) return TESK_ERR_ATX_MODE;
    const TESK_ATX_MODE* a = m->atx_modes[m->iod];
    if (mode) *mode = a->mode;
    if (second) *second = a->second_mode;
    return 0;
}
