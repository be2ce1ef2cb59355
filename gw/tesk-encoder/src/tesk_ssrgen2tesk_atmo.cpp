// Generator epoch to TESK states: gridded, global and regional satellite
// ionosphere, gridded troposphere and regional troposphere (also in the
// legacy layout).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/geometry.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_bridge_atmo.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_enc_internal.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace {

using tesk_enc::each_bit;

// Gives the number of coefficients in a two-dimensional triangle of total degree n; for example, n
// = 2 gives 6.
int tri_count(int n) { return (n + 1) * (n + 2) / 2; }

// Ids (1-based) named by the grid bits of a timing list.
std::vector<int> timing_grid_ids(const TESK_TIMING_LIST* tl) {
    std::vector<int> ids;
    if (!tl) return ids;
    // Takes the union of the grid bits of all timing sets, so each id appears once and the ids
    // come out in ascending order.
    uint64_t seen[TESK_GRID_IDS / 64] = {};
    for (int s = 0; s < tl->count && s < TESK_TIMING_MAX; ++s) {
        const TESK_TIMING_SET* set = tl->sets[s];
        if (!set || !set->grids || !set->grids->words) continue;
        for (int i = 0; i < set->grids->nbits && i < TESK_GRID_IDS; ++i)
            if (set->grids->words[i / 64] >> (i % 64) & 1) seen[i / 64] |= uint64_t{1} << (i % 64);
    }
    for (int i = 0; i < TESK_GRID_IDS; ++i)
        if (seen[i / 64] >> (i % 64) & 1) ids.push_back(i + 1);
    return ids;
}

std::vector<int> bits_ids(const TESK_BITS* b) {
    std::vector<int> ids;
    if (!b || !b->words) return ids;
    for (int i = 0; i < b->nbits && i < TESK_GRID_IDS; ++i)
        if (b->words[i / 64] >> (i % 64) & 1) ids.push_back(i + 1);
    return ids;
}

// Takes a 1-based id and returns null when the id is out of range or no current store exists.
const TESK_GRID_DEF* current_grid(const TESK_HANDLE* h, int id) {
    const TESK_GRID_STORE* gs = h->meta ? h->meta->grids : nullptr;
    if (!gs || !gs->current || id < 1 || id > TESK_GRID_IDS) return nullptr;
    return gs->current[id - 1];
}

// teskState and MC index of a grid point; false when either is missing.
int point_indices(const TESK_GRID_DEF* g, int p, int* tesk_idx, int* mc_idx) {
    // Returns an error only when the first mapping reports TESK_ERR_GRIDPOINT_MAP. The callers
    // ignore the return value and check each index for −1 instead.
    int a = -1, b = -1;
    const int ra = tesk_gridpoint_map_idx0(g, p, &a);
    const int rb = tesk_gridpoint_map_idx1(g, p, &b);
    *tesk_idx = ra == 0 ? a : -1;
    *mc_idx = rb == 0 ? b : -1;
    return ra == TESK_ERR_GRIDPOINT_MAP ? TESK_ERR_GRIDPOINT_MAP : 0;
}

// A true result can still give a null item, so callers test the item as well.
bool site_item(const GnssrSSRGenSiteTable* t, int k, const void** item) {
    if (!t || k < 0 || static_cast<uint32_t>(k) >= t->count || static_cast<uint32_t>(k) >= t->capacity || !t->bitmap ||
        !t->items)
        return false;
    if (!(t->bitmap[k / 64] >> (k % 64) & 1)) return false;
    *item = t->items[k];
    return true;
}

// Power-to-Chebyshev matrix of order n kept with a model record.
const double* cheb_matrix(TESK_MODEL_RECORD* m, int n) {
    // The cached matrix is reused only while the order matches. On a change, the new matrix is
    // allocated before the old one is freed, so an allocation failure leaves the old cache in
    // place.
    if (m->cheb_half && m->cheb_order == n) return m->cheb_half;
    auto* a = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(tri_count(n))));
    if (!a) return nullptr;
    cheb_powcoefs_half(n, a);
    std::free(m->cheb_half);
    m->cheb_half = a;
    m->cheb_order = static_cast<uint8_t>(n);
    return a;
}

}  // namespace

// The power coefficients are converted in two passes that share the matrix A: the first writes
// into work and the second into cheb. Both power and cheb must hold tri_count(n) values.
int tesk_model_power_to_cheb(TESK_MODEL_RECORD* model, int n, const double* power, double* cheb) {
    if (!model || !power || !cheb || n < 0 || n > 62) return TESK_ERR_GENERIC;
    const double* A = cheb_matrix(model, n);
    if (!A) return TESK_ERR_NO_MEMORY;
    std::vector<double> work(static_cast<size_t>(tri_count(n)));
    cheb2d_pow_first(n, power, work.data(), A);
    cheb2d_pow_second(n, work.data(), cheb, A);
    return 0;
}

// ------------------------------------------------------------ ionosphere

int GnssrSSR_SsrGen2TeskGrdSvIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e, FILE* log) {
    if (!st || !h || !e) return -1;
    if (!e->site_sv_iono_present || !e->site_sv_iono) return 0;
    // States are cleared before the timing ids are checked, so a missing timing list leaves them
    // cleared and returns TESK_ERR_BITMASK.
    tesk_states_clear_grid_iono(st);
    const TESK_META_IONOGRID* ig = h->meta ? h->meta->ionogrid.current : nullptr;
    const std::vector<int> ids = timing_grid_ids(ig ? ig->timing : nullptr);
    if (ids.empty()) return TESK_ERR_BITMASK;
    const TESK_GRID_STORE* gs = h->meta->grids;
    // npoints is the total point count of the whole store, passed to each setter call as the size
    // of the state.
    const int npoints = gs ? static_cast<int>(gs->total_points) : 0;
    std::vector<uint8_t> updated(ids.size(), 0);
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        int rc = 0;
        each_bit(e->site_sv_iono_mask[sys], [&](int slot) {
            if (rc || !e->site_sv_iono[sys] || slot >= GNSS_SAT_COUNT[sys]) return;
            const GnssrSSRGenSiteTable* tab = e->site_sv_iono[sys][slot];
            if (!tab) return;
            for (size_t gi = 0; gi < ids.size() && !rc; ++gi) {
                const TESK_GRID_DEF* g = current_grid(h, ids[gi]);
                if (!g) continue;
                // One grid without a point map ends the whole conversion with an error.
                if (!g->point_map) {
                    rc = TESK_ERR_GRIDPOINT_MAP;
                    return;
                }
                for (int p = 0; p < g->npoints && !rc; ++p) {
                    int ti = -1, mi = -1;
                    point_indices(g, p, &ti, &mi);
                    const void* item = nullptr;
                    // Points that lack either index or a present site value are skipped without a
                    // log line.
                    if (ti < 0 || mi < 0 || !site_item(tab, mi, &item) || !item) continue;
                    const double v = static_cast<const GnssrSSRGenSiteIono*>(item)->value;
                    rc = tesk_states_set_grid_iono(st, sys, slot, ti, npoints, 1, &v, g->id, g->iod);
                    if (!rc) updated[gi] = 1;
                }
            }
        });
        if (rc) return rc;
    }
    if (log)
        for (size_t gi = 0; gi < ids.size(); ++gi)
            if (!updated[gi])
                std::fprintf(log, "SSRM2T Info: T%04d %08.1f: no GRI updates for grid ID=%d\n", e->week, e->seconds,
                             ids[gi]);
    return 0;
}

int GnssrSSR_SsrGen2TeskGloIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    (void)h;
    if (!st || !e) return -1;
    // The present flag is cleared first, so an epoch without global data leaves none set.
    st->glo_iono_present = 0;
    if (!e->global_iono_present || !e->global_iono || !e->global_iono->values) return 0;
    return tesk_states_set_glo_iono(st, static_cast<int>(e->global_iono->count), e->global_iono->values);
}

int GnssrSSR_SsrGen2TeskRegSvIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    tesk_states_reset_reg_sv_iono(st);
    if (!e->sv_regional_iono_present || !e->sv_regional_iono) return 0;
    TESK_META_REGSVIONO* rm = h->meta ? h->meta->regsviono.current : nullptr;
    TESK_MODEL_RECORD* model = rm ? rm->model : nullptr;
    if (!model || !model->desc) return TESK_ERR_META_REG_SV_IONO;
    const int n = model->n;
    // For example, n = 3 needs 10 coefficients per satellite.
    const int k = tri_count(n);
    // Values of model type 9 are stored as given. Every other type needs exactly k power
    // coefficients, which are converted to Chebyshev form.
    const bool plain = model->desc->model_type == 9;
    std::vector<double> cheb(static_cast<size_t>(k));
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        int rc = 0;
        each_bit(e->sv_regional_iono_mask[sys], [&](int slot) {
            const GnssrSSRGenValueList* v = e->sv_regional_iono[sys] ? e->sv_regional_iono[sys][slot] : nullptr;
            if (rc || !v || !v->values || slot >= GNSS_SAT_COUNT[sys]) return;
            if (plain) {
                rc = tesk_states_set_reg_sv_iono(st, sys, slot, static_cast<int>(v->count), v->values);
                return;
            }
            if (static_cast<int>(v->count) != k) {
                rc = TESK_ERR_META_REG_SV_IONO;
                return;
            }
            rc = tesk_model_power_to_cheb(model, n, v->values, cheb.data());
            if (!rc) rc = tesk_states_set_reg_sv_iono(st, sys, slot, k, cheb.data());
        });
        if (rc) return rc;
    }
    return 0;
}

int GnssrSSR_RestrictRegSvIonoToResiduals(TLW_TESK_USE_STATES* st) {
    // Masks are ANDed, so a satellite keeps its regional ionosphere only when it also has a
    // residual entry.
    if (!st || !st->reg_sv_iono.present || !st->residuals) return 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) st->reg_sv_iono.masks[sys] &= st->residuals->sv.masks[sys];
    return 0;
}

// ---------------------------------------------------- gridded troposphere

int GnssrSSR_SsrGen2TeskGrdTropo(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e, FILE* log) {
    if (!st) return TESK_ERR_STATES;
    if (!h) return TESK_ERR_HANDLE;
    if (!h->meta) return TESK_ERR_META;
    TESK_META_TROPO* tm = h->meta->tropo.current;
    if (!tm) return TESK_ERR_META_TROPO;
    if (!tm->grid_bits) return TESK_ERR_META_TROPOGRID;
    if (!e || !e->site_tropo_present || !e->site_tropo) return 0;
    tesk_states_reset_grid_tropo(st);
    // The first set grid bit decides whether the component maps still need to be built.
    const int first = __builtin_ctz(tm->grid_bits);
    // The component map comes from the stream's site troposphere model.
    if (!tm->grid[first] || !tm->grid[first]->map) {
        const int rc = GnssrSSR_SetupGrdTropoMap(tm);
        if (rc) return rc;
    }
    // Each component bit c from 0 to 15 selects which values of a site's list fill the component's
    // slots j, using its map's positions.
    for (int c = 0; c < 16; ++c) {
        if (!(tm->grid_bits >> c & 1)) continue;
        TESK_GRID_TROPO_META* gm = tm->grid[c];
        if (!gm || !gm->map || !gm->map->positions) return TESK_ERR_MC_MISMATCH;
        const TESK_COMPONENT_MAP* map = gm->map;
        const TESK_GRID_STORE* gs = h->meta->grids;
        const int npoints = gs ? static_cast<int>(gs->total_points) : 0;
        // Each grid id named in the component's bits must have a current definition and a point
        // map, or the call fails.
        for (int id : bits_ids(gm->ids)) {
            const TESK_GRID_DEF* g = current_grid(h, id);
            if (!g) return TESK_ERR_META_GRID;
            if (!g->point_map) return TESK_ERR_GRIDPOINT_MAP;
            bool updated = false;
            for (int p = 0; p < g->npoints; ++p) {
                int ti = -1, mi = -1;
                point_indices(g, p, &ti, &mi);
                if (ti < 0) {
                    if (log) std::fprintf(log, "DBGGRT2Z Info: grid[%02d]->%3d has unmapped igp_teskState\n", id, p);
                    continue;
                }
                if (mi < 0) {
                    if (log) std::fprintf(log, "DBGGRT2Z Info: grid[%02d]->%3d has unmapped igp_mc\n", id, p);
                    continue;
                }
                const void* item = nullptr;
                // A site missing from this epoch is skipped without a log line.
                if (!site_item(e->site_tropo, mi, &item)) continue;
                const auto* v = static_cast<const GnssrSSRGenValueList*>(item);
                if (!v || !v->values) return TESK_ERR_STATES;
                for (int j = 0; j < map->length; ++j) {
                    const int pos = map->positions[j];
                    if (pos >= static_cast<int>(v->count)) return TESK_ERR_MC_MISMATCH;
                    const double value = v->values[pos];
                    // Example: with positions {0, 2} and length 2, values[0] goes to slot 0 and
                    // values[2] goes to slot 1.
                    const int rc = tesk_states_set_grid_tropo(st, c, ti, npoints, j, map->length, value);
                    if (rc) return rc;
                    if (log)
                        std::fprintf(log, "DBGGRT2Z T%04d %08.1f grid[%d]->%d %9.4f[%2d] (MC->%3d teskStates->%3d)\n",
                                     e->week, e->seconds, id, p, value, j, mi, ti);
                }
                updated = true;
            }
            if (!updated && log)
                std::fprintf(log, "SSRM2T Info: T%04d %08.1f: no GRT updates for grid ID=%d\n", e->week, e->seconds,
                             id);
        }
    }
    return 0;
}

// ---------------------------------------------------- regional troposphere

int GnssrSSR_SsrGen2TeskRegTropo(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    if (!e->regional_tropo_present || !e->regional_tropo || !e->regional_tropo->values) {
        st->reg_tropo_present = 0;
        return 0;
    }
    TESK_META_TROPO* tm = h->meta ? h->meta->tropo.current : nullptr;
    // Tag 2 selects the legacy layout. Otherwise the epoch list holds nh hydrostatic values, then
    // nw wet values, then the remaining nx.
    if (tm && tm->reg_tag == 2) return GnssrSSR_SsrGen2TeskRegTropoLegacy(st, h, e);
    if (!tm || !tm->reg_bits) return TESK_ERR_META_REG_TROPO;
    const int first = __builtin_ctz(tm->reg_bits);
    const TESK_REG_TROPO_COMP* fc = tm->reg[first];
    const KXFIntFloatModel* d = fc && fc->model ? fc->model->desc : nullptr;
    const KXMDL_RegionalTropo4* m4 = d ? KXMDL_RegionalTropo4Of(static_cast<const KXMDL_Model*>(d->model)) : nullptr;
    if (!m4) return TESK_ERR_META_REG_TROPO;
    const int nh = static_cast<int>(m4->hydro_count), nw = static_cast<int>(m4->wet_count);
    const int N = static_cast<int>(m4->state_count);
    const int nx = N - nh - nw;
    const GnssrSSRGenValueList* in = e->regional_tropo;
    if (N <= 0 || nx < 0) return TESK_ERR_META_REG_TROPO;
    std::vector<double> buf;
    try {
        buf.assign(static_cast<size_t>(N), 0.0);
    } catch (...) {
        return TESK_ERR_NO_MEMORY;
    }
    // Value j of the epoch's list, 0 beyond its count.
    auto value = [&](int j) { return j < static_cast<int>(in->count) ? in->values[j] : 0.0; };
    tesk_states_reset_reg_tropo(st);
    // Bits 1 to 16 map to components, but only components 1, 2 and 4 are filled and the rest are
    // skipped. The setter index is 0, 1 and 3 for these.
    for (int c = 1; c <= 16; ++c) {
        if (!(tm->reg_bits >> (c - 1) & 1)) continue;
        TESK_REG_TROPO_COMP* comp = tm->reg[c - 1];
        if (!comp) return TESK_ERR_META_REG_TROPO;
        std::fill(buf.begin(), buf.end(), 0.0);
        int count = 0, from = 0, order = 0;
        // Example: nh = 6, nw = 6, N = 14 makes component 1 read values 0–5, component 2 read
        // 6–11, and component 4 read 12–13.
        if (c == 1) {
            count = nh;
            order = static_cast<int>(m4->nh);
        } else if (c == 2) {
            count = nw;
            from = nh;
            order = static_cast<int>(m4->nw);
        } else if (c == 4) {
            count = nx;
            from = nh + nw;
        } else {
            continue;
        }
        for (int j = 0; j < count; ++j) buf[static_cast<size_t>(j)] = value(from + j);
        // A Chebyshev model takes its horizontal polynomials in Chebyshev
        // form: each whole triangle of the part is converted.
        if ((c == 1 || c == 2) && m4->basis != 1 && count > 3 && comp->model) {
            // Only whole triangles of tri_count(order) values are converted; any tail after the
            // last full triangle stays in power form. For example, order 1 gives k = 3, so a count
            // of 6 is converted at offsets 0 and 3.
            const int k = tri_count(order);
            std::vector<double> out(static_cast<size_t>(k));
            for (int at = 0; at + k <= count; at += k) {
                const int rc = tesk_model_power_to_cheb(comp->model, order, &buf[static_cast<size_t>(at)], out.data());
                if (rc) return rc;
                std::copy(out.begin(), out.end(), buf.begin() + at);
            }
        }
        const int rc = tesk_states_set_reg_tropo(st, c == 4 ? 3 : c - 1, count, buf.data());
        if (rc) return rc;
    }
    return 0;
}

// The legacy layout has counts g·h·k for the hydrostatic and wet parts and g·h for component 4,
// each cut to 8 bits. For example, sizes 2, 2, 2 give 8 and 4.
int GnssrSSR_SsrGen2TeskRegTropoLegacy(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    st->reg_tropo_present = 0;
    if (!e->regional_tropo_present || !e->regional_tropo || !e->regional_tropo->values) return 0;
    TESK_META_TROPO* tm = h->meta ? h->meta->tropo.current : nullptr;
    if (!tm || !tm->reg_bits) return TESK_ERR_META_REG_TROPO;
    const TESK_REG_TROPO_COMP* fc = tm->reg[__builtin_ctz(tm->reg_bits)];
    const KXFIntFloatModel* d = fc && fc->model ? fc->model->desc : nullptr;
    const KXMDL_RegionalTropoOld* mo =
        d ? KXMDL_RegionalTropoOldOf(static_cast<const KXMDL_Model*>(d->model)) : nullptr;
    if (!mo) return TESK_ERR_META_REG_TROPO;
    const int hcount = static_cast<uint8_t>(mo->size_g * mo->size_h * mo->size_k);
    const int fcount = static_cast<uint8_t>(mo->size_g * mo->size_h);
    const int N = static_cast<int>(mo->state_count);
    if (N <= 0) return TESK_ERR_META_REG_TROPO;
    const GnssrSSRGenValueList* in = e->regional_tropo;
    // The buffer holds at least 255 entries, because the counts are capped at 255 by the 8-bit
    // casts.
    std::vector<double> buf(static_cast<size_t>(N > 255 ? N : 255), 0.0);
    auto value = [&](int j) { return j < static_cast<int>(in->count) ? in->values[j] : 0.0; };
    const bool has1 = tm->reg_bits & 1, has2 = tm->reg_bits >> 1 & 1;
    tesk_states_reset_reg_tropo(st);
    int rc = 0;
    for (int g = 1; g <= 16 && !rc; ++g) {
        if (!(tm->reg_bits >> (g - 1) & 1)) continue;
        TESK_REG_TROPO_COMP* comp = tm->reg[g - 1];
        int count = 0, from = 0;
        if (g == 1) {
            count = hcount;
        } else if (g == 2) {
            count = hcount;
            // Offsets skip the parts whose bit is clear. For example, with only bits 2 and 4 set,
            // the wet part starts at 0 and component 4 starts at hcount.
            from = has1 ? hcount : 0;
        } else if (g == 4) {
            count = fcount;
            from = (has1 ? hcount : 0) + (has2 ? hcount : 0);
        } else {
            // Here any bit other than 1, 2 or 4 ends the call with TESK_ERR_MODEL, unlike the
            // non-legacy path, which skips such bits.
            return TESK_ERR_MODEL;
        }
        for (int j = 0; j < count; ++j) buf[static_cast<size_t>(j)] = value(from + j);
        TESK_COUNTED_LIST list{count, buf.data()};
        // Conversion runs only when one of the rectangle sizes a or b exceeds 1.
        if ((g == 1 || g == 2) && comp && (comp->a > 1 || comp->b > 1)) {
            rc = ssrm2t_LegacyRegTropo_Algebraic2Tscheby(&list, comp);
            if (rc) break;
        }
        rc = tesk_states_set_reg_tropo(st, g == 4 ? 3 : g - 1, count, buf.data());
    }
    return rc;
}

// Puts the (a+1)(b+1) rectangular coefficients into the triangle positions given by rect_list,
// converts them, and writes them back in place. Entries whose position is k or more, and values
// beyond the rectangle, are left unchanged. The values are printed to stdout before and after.
int ssrm2t_LegacyRegTropo_Algebraic2Tscheby(TESK_COUNTED_LIST* list, TESK_REG_TROPO_COMP* comp) {
    if (!list || !comp || !comp->model) return TESK_ERR_META_REG_TROPO;
    TESK_MODEL_RECORD* m = comp->model;
    const int n = m->n;
    const int k = static_cast<uint8_t>(tri_count(n));
    if (k == 0 || n > 20) return TESK_ERR_META_REG_TROPO;
    const int a = comp->a, b = comp->b;
    const int rect = (a + 1) * (b + 1);
    // rect_list is built once per model record and reused by later calls, whatever their a and b.
    if (!m->rect_list) {
        const int rc = tesk_coeff_rect_list(&m->rect_list, a, b);
        if (rc) return rc;
    }
    std::printf("ssrm2t_LegacyRegTropo_Algebraic2Tscheby()");
    for (int i = 0; i < list->count; ++i) std::printf(" %.8f", list->values[i]);
    std::printf("\n");
    std::vector<double> power(static_cast<size_t>(k), 0.0), cheb(static_cast<size_t>(k), 0.0);
    const int used = list->count < rect ? list->count : rect;
    for (int i = 0; i < used; ++i)
        if (m->rect_list[i] < k) power[m->rect_list[i]] = list->values[i];
    const int rc = tesk_model_power_to_cheb(m, n, power.data(), cheb.data());
    if (rc) return rc;
    for (int i = 0; i < used; ++i)
        if (m->rect_list[i] < k) list->values[i] = cheb[m->rect_list[i]];
    for (int i = 0; i < list->count; ++i) std::printf(" %.8f", list->values[i]);
    std::printf("\n");
    return 0;
}
