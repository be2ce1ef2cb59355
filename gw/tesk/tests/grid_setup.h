// Handles of the gridded-message tests, benchmark and fuzz target: the
// satellite-message set-up plus gridded ionosphere and troposphere metadata
// in the encoder, the message handles of ZM003 and ZM004, the same grids in
// both stores, and a decoder that learned the metadata from ZM012. The
// current low-rate set is the 35 GPS satellites.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

#include "satmsg_setup.h"
#include "ssr_filter/kx_model_params.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_timing.h"

namespace tesk_test {

// A grid definition of rows of the given sizes; with chain lists every point
// from 1 on names up to three earlier points of its row (i - 1, i - 2, i - 3
// from point 3 on).
inline TESK_GRID_DEF* make_grid(int id, int iod, const std::vector<int>& rows, bool chain) {
    auto* d = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
    d->id = static_cast<uint16_t>(id);
    d->iod = static_cast<uint8_t>(iod);
    d->nrows = static_cast<int32_t>(rows.size());
    d->rows = static_cast<TESK_GRID_ROW*>(std::calloc(rows.size(), sizeof(TESK_GRID_ROW)));
    named_pos_list_new(&d->positions);
    int n = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        TESK_GRID_ROW& row = d->rows[r];
        row.npoints = static_cast<uint8_t>(rows[r]);
        row.points = static_cast<TESK_GRID_POINT*>(std::calloc(static_cast<size_t>(rows[r]), sizeof(TESK_GRID_POINT)));
        for (int i = 0; i < rows[r]; ++i, ++n) {
            TESK_GRID_POINT& p = row.points[i];
            p.position[0] = 0.8 + 0.001 * static_cast<double>(r);
            p.position[1] = 0.2 + 0.001 * i;
            named_pos_list_add(d->positions, "", p.position[0], p.position[1], 0);
            if (!chain || i == 0) continue;
            p.nneighbours = i < 3 ? i : 3;
            for (int j = 0; j < p.nneighbours; ++j) p.neighbours[j] = i < 3 ? j : i - 1 - j;
        }
    }
    d->npoints = static_cast<uint16_t>(n);
    return d;
}

// Adds the grid to the handle's store (made when missing); false on failure.
inline bool add_grid(TESK_HANDLE* h, int id, int iod, const std::vector<int>& rows, bool chain) {
    if (!h->meta->grids && tesk_grids_malloc(&h->meta->grids)) return false;
    TESK_GRID_DEF* d = make_grid(id, iod, rows, chain);
    const int rc = tesk_grids_add_definition(h->meta->grids, d);
    tesk_grid_free_definition(&d);
    return rc == 0;
}

inline const TESK_GRID_DEF* current_grid(const TESK_HANDLE* h, int id) {
    return h->meta->grids ? h->meta->grids->current[id - 1] : nullptr;
}

struct GridMsgSetup : SatMsgSetup {
    static constexpr double kT = 120.0;
    uint64_t kinds = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 7 | 1u << 10 | 1u << 24;

    // Encoder metadata with the given kind-3 and kind-4 tags; grid 3 (7
    // points) and grid 9 of the given rows in the encoder's store.
    bool build_grids(const std::vector<int>& rows, bool chain, int tag3 = 1, int tag4 = 2) {
        if (!build()) return false;
        TESK_META* m = enc->meta;
        if (tesk_meta_malloc_ionogrid(m, 0)) return false;
        TESK_META_IONOGRID* ig = m->ionogrid.slots[0];
        ig->params = {0.01, 2};
        if (tesk_group_list_malloc(&ig->groups, 1, 1)) return false;
        ig->groups->entries[0] = {1, {0.01, 3}};
        if (!add_grid_timing(&ig->timing, 30, 0, {9}) || !add_grid_timing(&ig->timing, 60, 10, {3, 9})) return false;
        m->ionogrid.current = ig;
        if (tesk_meta_malloc_tropo(m, 0)) return false;
        TESK_META_TROPO* tr = m->tropo.slots[0];
        const int32_t ints[4] = {1, 0, 0, 0};
        for (int c = 0; c < 2; ++c) {
            auto* g = static_cast<TESK_GRID_TROPO_META*>(std::calloc(1, sizeof(TESK_GRID_TROPO_META)));
            tr->grid[c] = g;
            g->params = {c == 0 ? 1e-4 : 2e-5, static_cast<uint8_t>(1 + c)};
            if (KXFilterNewIntFloatModel(&g->model, 15, 2, 0, 0, 0, 0, 4, ints, 0, nullptr, nullptr)) return false;
        }
        tr->grid_bits = 3;
        if (tesk_group_list_malloc(&tr->grid_groups, 1, 1)) return false;
        tr->grid_groups->entries[0] = {1, {1e-4, 1}};
        m->tropo.current = tr;
        TESK_SV_MSG_HANDLE e = selection();
        e.interval = 30;
        TESK_MSG_HANDLE short_form{};
        short_form.interval = 30;
        short_form.offset = 0;
        if (tesk_handle_set_teskSvMsgHdl(enc, 2, 0, &e) || tesk_handle_set_msg_timing(enc, 3, &short_form))
            return false;
        if (tesk_handle_AddMetadataTagX(enc, 3, tag3, 0) || tesk_handle_AddMetadataTagX(enc, 4, tag4, 0)) return false;
        if (!add_grid(enc, 3, 0, {7}, true) || !add_grid(enc, 9, 1, rows, chain)) return false;
        set_lowrate_set(enc);
        return true;
    }

    // Adds the timing (interval, offset) naming the given grid ids.
    static bool add_grid_timing(TESK_TIMING_LIST** list, uint32_t interval, uint32_t offset,
                                std::initializer_list<int> ids) {
        TESK_TIMING_SET key{};
        key.interval = interval;
        key.offset = offset;
        key.id_lists = TESK_IDL_GRIDS;
        if (tesk_bits_malloc(&key.grids, 16)) return false;
        for (int id : ids) tesk_bits_set(key.grids, id - 1);
        const int rc = tesk_AddTimingParametersX(list, &key, nullptr);
        tesk_bits_free(&key.grids);
        return rc == 0;
    }

    static void set_lowrate_set(TESK_HANDLE* h) {
        h->sv_meta->lr_masks[GNSS_SYS_GPS] = (1ull << kSats) - 1;
        h->sv_meta->lr_present = 1;
    }

    std::vector<uint8_t> zm012_grids() {
        Buf out;
        if (tesk_meta2dataz_ZM012(enc, &kinds, &out.b, nullptr) <= 0) return {};
        return out.data();
    }

    // The decoder learns the metadata from ZM012 and gets the same grids.
    bool learn(const std::vector<int>& rows, bool chain) {
        const std::vector<uint8_t> z = zm012_grids();
        if (z.empty() || tesk_handle_malloc_handle(&dec) || tesk_handle_malloc_meta(dec) ||
            tesk_handle_malloc_sv_meta(dec) || decode_zm012(dec, z) <= 0)
            return false;
        tesk_meta_select_iod(dec);
        set_lowrate_set(dec);
        return add_grid(dec, 3, 0, {7}, true) && add_grid(dec, 9, 1, rows, chain);
    }

    // Slant ionosphere values of grid 9 for the GPS satellites: smooth or
    // noisy; every seventh point of a satellite has none.
    void fill_iono(TLW_TESK_USE_STATES* st, bool smooth) const {
        st->time = {0, kT};
        const TESK_GRID_DEF* g = current_grid(enc, 9);
        const int total = static_cast<int>(enc->meta->grids->total_points);
        for (int k = 0; k < kSats; ++k)
            for (int i = 0; i < g->npoints; ++i) {
                if ((i + k) % 7 == 3) continue;
                const double v = smooth ? 1.0 + 0.02 * k + 0.003 * i : std::sin(1.7 * i + k) * 3.0;
                tesk_states_set_grid_iono_value(st, GNSS_SYS_GPS, k, g->point_offset + i, total, v);
            }
    }

    void fill_tropo(TLW_TESK_USE_STATES* st) const {
        st->time = {0, kT};
        const TESK_GRID_DEF* g = current_grid(enc, 9);
        const int total = static_cast<int>(enc->meta->grids->total_points);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < g->npoints; ++i)
                if (i % 5 != 4 || c == 0)
                    tesk_states_set_grid_tropo(st, c, g->point_offset + i, total, 0, 1, 2.3 - 0.01 * c + 1e-3 * i);
    }
};

}  // namespace tesk_test
