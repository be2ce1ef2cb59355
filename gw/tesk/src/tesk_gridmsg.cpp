// Gridded ionosphere ZM003 and gridded troposphere ZM004 with their metadata
// kinds 3 and 4: every row of the named grid is one value block (see
// tesk_grid_values.cpp), per satellite of the message set (ZM003) or per
// gridded component of the metadata (ZM004).
#include "tesk/tesk_gridmsg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_grid_values.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_timing.h"
#include "tesk_atmo_internal.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

// Number of troposphere components, so component masks are 16 bits wide.
constexpr int kComps = 16;
constexpr int kZM003 = 3;
constexpr int kZM004 = 4;
// Kind-4 tag 2: escape width and step of the resolution of components 0..3.
constexpr int kTag2Width[4] = {8, 8, 8, 8};
// The resolution of tag-2 component c is its escaped integer times this step. For example, 25
// gives 2.5e-4 for component 0 and 2.5e-5 for component 3.
constexpr double kTag2Step[4] = {1e-5, 1e-5, 1e-5, 1e-6};

// Per-thread values of one block and its point bits, reused across messages.
struct BlockScratch {
    // values and points are indexed by point of one grid (0 to npoints-1), and points marks which
    // of them the last block filled.
    std::vector<double> values;
    TESK_BITS* points = nullptr;
    ~BlockScratch() { tesk_bits_free(&points); }
};

// The scratch grows to the largest grid seen and never shrinks. Its bits are cleared on every call
// so no point of an earlier block stays marked. When the bits cannot be made, points stays null
// and read_block reports no memory.
BlockScratch& block_scratch(int npoints) {
    thread_local BlockScratch s;
    if (s.values.size() < static_cast<size_t>(npoints)) s.values.resize(static_cast<size_t>(npoints));
    if (!s.points) tesk_bits_malloc(&s.points, npoints > 0 ? npoints : 1);
    if (s.points && s.points->nbits < npoints) tesk_bits_resize(s.points, npoints);
    if (s.points) tesk_bits_zero(s.points);
    return s;
}

// Reads the head shared by ZM003 and ZM004: message number (coded minus one, and it must match
// number), time tag, grid id and 3-bit iod. The outputs are set only when the whole head was read.
int header(int number, int* id, int* iod, TESK_TIME* t, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t n = rd.esc(2, 1, 5);
    // Example: a ZM003 carries 2 here.
    if (rd.ok() && static_cast<int>(n) + 1 != number) return TESK_ERR_GENERIC;
    TESK_TIME tt{};
    if (rd.ok()) rd.fail(tesk_get_time_tag(2, &tt, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
    const uint32_t gid = rd.esc(4);
    const uint32_t giod = rd.u(3);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    // Ids are coded minus one, and a coded value of 0xFFFF or more is held at 0xFFFF.
    if (id) *id = gid >= 0xFFFF ? 0xFFFF : static_cast<int>(gid) + 1;
    if (iod) *iod = static_cast<int>(giod);
    if (t) *t = tt;
    return rc;
}

// The current definition of the grid, with the warnings of a missing one.
const TESK_GRID_DEF* find_grid(const TESK_GRID_STORE* store, int number, int id, int iod) {
    // Ids outside 1..TESK_GRID_ID_COUNT, or a store without current definitions, yield no
    // definition.
    const TESK_GRID_DEF* def = id >= 1 && id <= TESK_GRID_ID_COUNT && store->current ? store->current[id - 1] : nullptr;
    if (!def) {
        std::printf("WARNING ZM%03d: Have no grid definition for ID <%d>\n", number, id);
        return nullptr;
    }
    if (def->iod != iod) {
        std::printf("WARNING ZM%03d: Have no grid definition for ID,IOD <%d,%d>\n", number, id, iod);
        return nullptr;
    }
    // Point numbers stay below the store's total (kept so by the store).
    if (def->point_offset + def->npoints > static_cast<int64_t>(store->total_points)) return nullptr;
    return def;
}

// Records the definition in the message's metadata under slot id-1 and marks its bit. The bit set
// is allocated on first use.
int note_grid(const TESK_GRID_DEF** grids, TESK_BITS** ids, const TESK_GRID_DEF* def) {
    if (!*ids && tesk_bits_malloc(ids, TESK_GRID_ID_COUNT)) return TESK_ERR_NO_MEMORY;
    grids[def->id - 1] = def;
    return tesk_bits_set(*ids, def->id - 1) < 0 ? TESK_ERR_NO_MEMORY : 0;
}

// Reads one value block of the grid into the scratch; bits consumed or a code.
int read_block(Rd& rd, const TESK_GRID_DEF* def, const TESK_RICE_PARAMS* params, BlockScratch** out, int* flag) {
    // The scratch is shared by all blocks of a thread, so a block's values must be used before the
    // next read_block.
    BlockScratch& s = block_scratch(def->npoints);
    if (!s.points) {
        rd.fail(TESK_ERR_NO_MEMORY);
        return TESK_ERR_NO_MEMORY;
    }
    *out = &s;
    // The value decoder works on the Rd cursor directly; its failure is folded into rd so that
    // later reads stop.
    const int rc = tesk_dataz2grid_values(s.values.data(), s.points, def, params, flag, rd.r.data, rd.size,
                                          &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) rd.fail(rc);
    // Reading past the reader's limit counts as running out of data.
    if (rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
    return rc;
}

// Number of groups in the current low-rate group set, or 0 without one. It sizes the group lists
// read and written in this file.
uint8_t lowrate_group_count(const TESK_HANDLE* h) {
    const TESK_SVGROUP_SET* g = h->meta ? h->meta->groups_b_current : nullptr;
    return g ? g->count : 0;
}

}  // namespace

// Same id coding as in header: the value is stored plus one and held at 0xFFFF.
int tesk_get_grid_id(int* id, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t v = rd.esc(4);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc >= 0 && id) *id = v >= 0xFFFF ? 0xFFFF : static_cast<int>(v) + 1;
    return rc;
}

int tesk_get_grid_iod(int* iod, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t v = rd.u(3);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc >= 0 && iod) *iod = static_cast<int>(v);
    return rc;
}

// ------------------------------------------------------------------ ZM003

int tesk_dataz2ionogrid_header(int* id, int* iod, TESK_TIME* t, const uint8_t* data, int size, int* byte_pos,
                               int* bit_pos) {
    return header(kZM003, id, iod, t, data, size, byte_pos, bit_pos);
}

// Blocks are read per system in TESK_WIRE_SYS order, and within a system per satellite whose bit
// is set in sv_meta's msg_masks. This is the order tesk_ionogrid2dataz writes them.
int tesk_dataz2ionogrid_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int id, int iod,
                             const TESK_TIME* t, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m->groups_b_current) return TESK_ERR_META_LR_GROUPS;
    if (!m->grids) return TESK_ERR_META_GRIDS;
    TESK_META_IONOGRID* rec = m->ionogrid.current;
    if (!rec) return TESK_ERR_META_IONOGRID;
    if (!states || !t) return TESK_ERR_GENERIC;
    // sv_meta is allocated on demand.
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    states->time = *t;
    const TESK_GRID_DEF* def = find_grid(m->grids, kZM003, id, iod);
    if (!def) return TESK_ERR_META_GRID;
    // The grid is recorded in the ionosphere metadata before any value is read, so it stays
    // recorded even if the message then fails.
    if (note_grid(rec->grids, &rec->grid_ids, def)) return TESK_ERR_NO_MEMORY;
    // A failed message leaves no values of an earlier one behind.
    tesk_states_reset_grid_iono(states);
    tesk_states_clear_grid_iono(states);

    Rd rd(data, size, byte_pos, bit_pos);
    TESK_SV_MSG_HANDLE got{};
    // The group selection names the satellites, and sel receives it only when it was read cleanly.
    const int nsat = tesk_group_selection_get(t, handle, &got, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (nsat < 0) rd.fail(nsat);
    if (rd.ok() && sel) *sel = got;
    // A positive resolution is needed only when at least one satellite has a block.
    if (rd.ok() && nsat > 0 && !(rec->params.resolution > 0.0)) rd.fail(TESK_ERR_META_IONOGRID);
    const TESK_SV_META* sv = handle->sv_meta;
    const int total = static_cast<int>(m->grids->total_points);
    for (int w = 0; w < GNSS_SYS_COUNT && rd.ok() && nsat > 0; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int k = 0; k < GNSS_SAT_COUNT[sys] && rd.ok(); ++k) {
            if (!(sv->msg_masks[sys] >> k & 1)) continue;
            BlockScratch* s = nullptr;
            int flag = 0;
            // A failed block ends the inner loop, and the outer loop then stops on rd.
            if (read_block(rd, def, &rec->params, &s, &flag) < 0) break;
            // Points the block left unmarked carry no data and are not stored. Point i of the grid
            // is point point_offset+i of the store.
            for (int i = 0; i < def->npoints && rd.ok(); ++i)
                if (tesk_bits_test(s->points, i))
                    rd.fail(tesk_states_set_grid_iono_value(states, sys, k, def->point_offset + i, total,
                                                            s->values[static_cast<size_t>(i)]));
            // The item's predicted flag records whether this satellite's block used prediction.
            if (TESK_GRID_IONO_ITEM* it = states->grid_iono.item(sys, k)) it->predicted = static_cast<uint8_t>(flag);
        }
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    // Any failure removes all ionosphere grid values of this message, not only those after the
    // failing point.
    if (rc < 0) {
        tesk_states_reset_grid_iono(states);
        tesk_states_clear_grid_iono(states);
    }
    return rc;
}

// Header and body work on copies of the cursor. The caller's cursor moves only when both succeed,
// and the result is the sum of the two results.
int tesk_dataz2ionogrid(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int* id,
                        const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!byte_pos || !bit_pos) return TESK_ERR_GENERIC;
    int b = *byte_pos, bit = *bit_pos, gid = 0, giod = 0;
    TESK_TIME t{};
    const int h = tesk_dataz2ionogrid_header(&gid, &giod, &t, data, size, &b, &bit);
    if (h < 0) return h;
    if (id) *id = gid;
    const int rc = tesk_dataz2ionogrid_body(states, handle, sel, gid, giod, &t, data, size, &b, &bit);
    if (rc < 0) return rc;
    *byte_pos = b;
    *bit_pos = bit;
    return h + rc;
}

// ------------------------------------------------------------------ ZM004

int tesk_dataz2tropogrid_header(int* id, int* iod, TESK_TIME* t, const uint8_t* data, int size, int* byte_pos,
                                int* bit_pos) {
    return header(kZM004, id, iod, t, data, size, byte_pos, bit_pos);
}

// Components are read in order of their bit in rec->grid_bits, one block each, with that
// component's own Rice parameters.
int tesk_dataz2tropogrid_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int id, int iod, const TESK_TIME* t,
                              const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m->grids) return TESK_ERR_META_GRIDS;
    TESK_META_TROPO* rec = m->tropo.current;
    if (!rec || !rec->grid_bits) return TESK_ERR_META_TROPO;
    if (!states || !t) return TESK_ERR_GENERIC;
    states->time = *t;
    // States are reset before the grid lookup, so an unknown grid also leaves no earlier values
    // behind.
    tesk_states_reset_grid_tropo(states);
    states->grid_tropo_bits = 0;
    const TESK_GRID_DEF* def = find_grid(m->grids, kZM004, id, iod);
    if (!def) return TESK_ERR_META_GRID;
    const int total = static_cast<int>(m->grids->total_points);

    Rd rd(data, size, byte_pos, bit_pos);
    int store_rc = 0;
    for (int c = 0; c < kComps && rd.ok(); ++c) {
        // grid_bits holds component c at bit c, whereas the metadata message carries component c
        // at bit 15-c.
        if (!(rec->grid_bits >> c & 1)) continue;
        TESK_GRID_TROPO_META* comp = rec->grid[c];
        if (!comp || !(comp->params.resolution > 0.0)) {
            rd.fail(TESK_ERR_META_TROPOGRID);
            break;
        }
        // Each component read records the grid in its own metadata.
        if (note_grid(comp->grids, &comp->ids, def)) {
            rd.fail(TESK_ERR_NO_MEMORY);
            break;
        }
        BlockScratch* s = nullptr;
        int flag = 0;
        if (read_block(rd, def, &comp->params, &s, &flag) < 0) break;
        for (int i = 0; i < def->npoints; ++i) {
            if (!tesk_bits_test(s->points, i)) continue;
            const int r = tesk_states_set_grid_tropo(states, c, def->point_offset + i, total, 0, 1,
                                                     s->values[static_cast<size_t>(i)]);
            // A store failure is kept but does not stop reading, so the cursor still passes the
            // whole message. The last such failure is returned when nothing else failed.
            if (r) store_rc = r;
        }
        // The predicted flag is set only when the component's bit in grid_tropo_bits is set.
        if (states->grid_tropo[c] && (states->grid_tropo_bits >> c & 1))
            states->grid_tropo[c]->predicted = static_cast<uint8_t>(flag);
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    // A read failure drops all troposphere grid values and takes precedence over any store
    // failure.
    if (rc < 0) {
        tesk_states_reset_grid_tropo(states);
        states->grid_tropo_bits = 0;
        return rc;
    }
    return store_rc ? store_rc : rc;
}

// Same cursor handling as tesk_dataz2ionogrid: the caller's cursor moves only after header and
// body both succeed.
int tesk_dataz2tropogrid(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int* id, const uint8_t* data, int size,
                         int* byte_pos, int* bit_pos) {
    if (!byte_pos || !bit_pos) return TESK_ERR_GENERIC;
    int b = *byte_pos, bit = *bit_pos, gid = 0, giod = 0;
    TESK_TIME t{};
    const int h = tesk_dataz2tropogrid_header(&gid, &giod, &t, data, size, &b, &bit);
    if (h < 0) return h;
    if (id) *id = gid;
    const int rc = tesk_dataz2tropogrid_body(states, handle, gid, giod, &t, data, size, &b, &bit);
    if (rc < 0) return rc;
    *byte_pos = b;
    *bit_pos = bit;
    return h + rc;
}

// --------------------------------------------------------------- metadata

namespace {

// The Rice parameter comes as an escape and is held at 255 so that it fits uint8_t.
uint8_t rice_k_of(Rd& rd) { return static_cast<uint8_t>(rd.esc_max(255, 2, 1, 5)); }

// A record is allocated when the slot is empty or its bit in tropo.mask is clear, and its iod is
// set to the slot number.
TESK_META_TROPO* tropo_slot_record(TESK_META* m, int slot) {
    if (!(m->tropo.slots && m->tropo.slots[slot] && (m->tropo.mask >> slot & 1))) {
        if (tesk_meta_malloc_tropo(m, slot)) return nullptr;
        m->tropo.slots[slot]->iod = static_cast<uint8_t>(slot);
    }
    return m->tropo.slots[slot];
}

// Frees everything a component owns and nulls the caller's pointer. A null component is left as it
// is.
void free_grid_comp(TESK_GRID_TROPO_META** c) {
    if (!*c) return;
    tesk_bits_free(&(*c)->ids);
    std::free((*c)->flt.values1);
    std::free((*c)->flt.values2);
    KXFilterFreeIntFloatModel(&(*c)->model);
    if ((*c)->map) std::free((*c)->map->positions);
    std::free((*c)->map);
    std::free(*c);
    *c = nullptr;
}

// Two null models are equal, and one null model is not. Otherwise type, byte and counts must
// match, and the integer arrays (4 bytes each) and double arrays (8 bytes each) are compared
// bytewise.
bool same_model(const KXFIntFloatModel* a, const KXFIntFloatModel* b) {
    if (!a || !b) return a == b;
    return a->model_type == b->model_type && a->model_byte == b->model_byte && a->int_count == b->int_count &&
           a->dbl_count == b->dbl_count && (!a->int_count || !std::memcmp(a->ints, b->ints, a->int_count * 4u)) &&
           (!a->dbl_count || !std::memcmp(a->dbls, b->dbls, a->dbl_count * 8u));
}

}  // namespace

// A slot without a record is not an error. The component's bit is cleared along with its storage.
int tesk_meta_free_tropogrid_comp(TESK_META* meta, int slot, int comp) {
    if (!meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (comp < 0 || comp >= kComps) return TESK_ERR_META_TROPOGRID;
    TESK_META_TROPO* r = meta->tropo.slots ? meta->tropo.slots[slot] : nullptr;
    if (!r) return 0;
    free_grid_comp(&r->grid[comp]);
    r->grid_bits = static_cast<uint16_t>(r->grid_bits & ~(1u << comp));
    return 0;
}

// Frees all 16 components, then the record's group list; the first error stops the loop.
int tesk_meta_free_tropogrid_comps(TESK_META* meta, int slot) {
    for (int c = 0; c < kComps; ++c) {
        const int rc = tesk_meta_free_tropogrid_comp(meta, slot, c);
        if (rc) return rc;
    }
    TESK_META_TROPO* r = meta->tropo.slots ? meta->tropo.slots[slot] : nullptr;
    if (r) tesk_group_list_free(&r->grid_groups);
    return 0;
}

// Meta and the slot record are allocated on demand. Tag 1 carries message handles. Tag 2 carries a
// group list and a timing list, which replace the record's only when both read cleanly. Both tags
// end with the resolution and Rice parameter, stored only when the whole message was read.
int tesk_meta_dataz2ionogrid(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag != 1 && tag != 2) return TESK_ERR_META_IONOGRID;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    TESK_META* m = handle->meta;
    if (!tesk_meta_have_ionogrid(m, slot)) {
        const int rc = tesk_meta_malloc_ionogrid(m, slot);
        if (rc) return rc;
        m->ionogrid.slots[slot]->iod = static_cast<uint8_t>(slot);
    }
    TESK_META_IONOGRID* rec = m->ionogrid.slots[slot];
    Rd rd(data, size, byte_pos, bit_pos);
    if (tag == 1) {
        const int rc =
            tesk_meta_dataz2sv_msg_handles(handle, kZM003, slot, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
    } else {
        // Tag 2 timings are per grid: the list naming the grids of each
        // timing follows the group entries.
        TESK_GROUP_LIST* list = nullptr;
        TESK_TIMING_LIST* timing = nullptr;
        const int n = lowrate_group_count(handle);
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_group_list(&list, n, -1.0, b); });
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_timing_list_grids(&timing, b); });
        if (rd.ok()) {
            tesk_group_list_free(&rec->groups);
            rec->groups = list;
            tesk_timing_list_free(&rec->timing);
            rec->timing = timing;
        } else {
            tesk_group_list_free(&list);
            tesk_timing_list_free(&timing);
        }
    }
    // The resolution comes in thousandths: 20 gives 0.02.
    const double res = rd.esc(4) * 0.001;
    const uint8_t k = rice_k_of(rd);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    rec->params = {res, k};
    return rc;
}

int tesk_meta_dataz2tropogrid(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag != 2 && tag != 3) return TESK_ERR_META_TAG;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    TESK_META* m = handle->meta;
    Rd rd(data, size, byte_pos, bit_pos);
    TESK_GROUP_LIST* list = nullptr;
    KXFIntFloatModel* model = nullptr;
    // A temporary model that the tag-specific reads fill. Each component gets its own copy, and
    // the temporary is freed at the end.
    if (KXFilterNewIntFloatModel(&model, 15, 2, 0, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr)) return TESK_ERR_NO_MEMORY;
    if (tag == 2) {
        const int rc =
            tesk_meta_dataz2sv_msg_handles(handle, kZM004, slot, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
        if (rd.ok()) {
            const int r = tesk_dataz2model(model, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
            if (r < 0) rd.fail(r);
        }
    } else {
        const int n = lowrate_group_count(handle);
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_group_list(&list, n, -1.0, b); });
        via_bitbuf(rd, [&](BITBUF* b) { return tesk_field_get_model_block(model, b); });
    }
    // Component c is flagged at bit 15-c, so the first mask bit on the wire is component 0.
    const uint16_t mask = static_cast<uint16_t>(rd.u(16));
    TESK_RICE_PARAMS params[kComps] = {};
    for (int c = 0; c < kComps && rd.ok(); ++c) {
        if (!(mask >> (15 - c) & 1)) continue;
        // In tag 2, a component past 3 fails the whole message.
        if (tag == 2 && c >= 4) {
            // The widths of tag 2 are known for components 0 to 3 only.
            rd.fail(TESK_ERR_META_TROPOGRID);
            break;
        }
        const uint32_t v = tag == 2 ? rd.esc(kTag2Width[c]) : rd.esc(8);
        // Tag 3 example: 150 gives 1.5e-3.
        params[c].resolution = v * (tag == 2 ? kTag2Step[c] : 1e-5);
        params[c].rice_k = rice_k_of(rd);
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    // The record is fetched or allocated only after a clean read, and a null rec then means no
    // memory.
    TESK_META_TROPO* rec = rc >= 0 ? tropo_slot_record(m, slot) : nullptr;
    int result = rc < 0 ? rc : rec ? 0 : TESK_ERR_NO_MEMORY;
    if (result == 0) {
        // The slot's old components and group list are freed before the new ones go in.
        tesk_meta_free_tropogrid_comps(m, slot);
        rec->grid_groups = list;
        // Ownership moves to the record. Nulling list keeps the free at the end from releasing it.
        list = nullptr;
        // Each component keeps its own copy of the description and of the
        // model built from it.
        const bool converted = KXMDL_KXFIntFloatModelToSiteTropo(model) == 0;
        for (int c = 0; c < kComps && result == 0; ++c) {
            if (!(mask >> (15 - c) & 1)) continue;
            auto* comp = static_cast<TESK_GRID_TROPO_META*>(std::calloc(1, sizeof(TESK_GRID_TROPO_META)));
            if (!comp) {
                result = TESK_ERR_NO_MEMORY;
                break;
            }
            rec->grid[c] = comp;
            rec->grid_bits = static_cast<uint16_t>(rec->grid_bits | 1u << c);
            comp->params = params[c];
            comp->nvalues = 1;
            comp->entry = 4;
            if (KXFilterNewIntFloatModel(&comp->model, model->category, model->sub_category, model->sub_sub_category, 0,
                                         model->model_type, model->model_byte, model->int_count, model->ints,
                                         model->dbl_count, model->dbls, nullptr))
                result = TESK_ERR_NO_MEMORY;
            else if (converted)
                KXMDL_KXFIntFloatModelToSiteTropo(comp->model);
        }
        // A failed allocation drops every component of the slot, including those already made.
        if (result) tesk_meta_free_tropogrid_comps(m, slot);
    }
    tesk_group_list_free(&list);
    KXFilterFreeIntFloatModel(&model);
    return result ? result : rc;
}

// Mirror of tesk_meta_dataz2ionogrid for the current record. The resolution goes out in
// thousandths, so 0.02 is written as 20.
int tesk_meta_ionogrid2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    const TESK_META_IONOGRID* rec = m ? m->ionogrid.current : nullptr;
    if (!rec || (tag != 1 && tag != 2)) return TESK_ERR_META_IONOGRID;
    Wr wr(buf);
    if (tag == 1) {
        wr.fail(tesk_meta_svmsghdl2dataz(handle, kZM003, buf));
    } else {
        // Tag 2 needs the record's group list.
        if (!rec->groups) return TESK_ERR_TIMING_GRIDS;
        wr.fail(tesk_field_put_group_list(rec->groups, lowrate_group_count(handle), buf));
        if (wr.ok()) wr.fail(tesk_field_put_timing_list_grids(rec->timing, buf));
    }
    wr.esc(std::llround(rec->params.resolution / 0.001), 4);
    wr.esc(rec->params.rice_k, 2, 1, 5);
    return wr.finish();
}

// Only one model is written, so all components must share it. Tag 2 allows components 0 to 3; tag
// 3 allows only 0 to 2.
int tesk_meta_tropogrid2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    const TESK_META_TROPO* rec = m ? m->tropo.current : nullptr;
    if (!rec || !rec->grid_bits) return TESK_ERR_META_TROPO;
    if (tag != 2 && tag != 3) return TESK_ERR_META_TAG;
    const KXFIntFloatModel* model = nullptr;
    uint16_t mask = 0;
    for (int c = 0; c < kComps; ++c) {
        if (!(rec->grid_bits >> c & 1)) continue;
        const TESK_GRID_TROPO_META* comp = rec->grid[c];
        if (!comp || !comp->model || c > (tag == 2 ? 3 : 2)) return TESK_ERR_META_TROPOGRID;
        if (model && !same_model(model, comp->model)) return TESK_ERR_META_TROPOGRID;
        model = comp->model;
        // Same bit order as the reader: component c goes at bit 15-c.
        mask = static_cast<uint16_t>(mask | 1u << (15 - c));
    }
    Wr wr(buf);
    if (tag == 2) {
        wr.fail(tesk_meta_svmsghdl2dataz(handle, kZM004, buf));
        if (wr.ok()) wr.fail(tesk_model2dataz(model, buf));
    } else {
        if (!rec->grid_groups) return TESK_ERR_META_TROPOGRID;
        wr.fail(tesk_field_put_group_list(rec->grid_groups, lowrate_group_count(handle), buf));
        if (wr.ok()) wr.fail(tesk_field_put_model_block(model, buf));
    }
    wr.u(16, mask);
    for (int c = 0; c < kComps && wr.ok(); ++c) {
        if (!(rec->grid_bits >> c & 1)) continue;
        const TESK_GRID_TROPO_META* comp = rec->grid[c];
        const double step = tag == 2 ? kTag2Step[c] : 1e-5;
        // Example: a tag-3 resolution of 1.5e-3 is written as 150.
        wr.esc(std::llround(comp->params.resolution / step), tag == 2 ? kTag2Width[c] : 8);
        wr.esc(comp->params.rice_k, 2, 1, 5);
    }
    return wr.finish();
}

// ---------------------------------------------------------------- writers

namespace {

// Source values of the writers, indexed by store point number.
struct SourceScratch {
    // values and bits are indexed by store point number, so one scratch serves grids at any
    // offset.
    std::vector<double> values;
    TESK_BITS* bits = nullptr;
    ~SourceScratch() { tesk_bits_free(&bits); }
};

// Returns null when the bit set cannot be made or grown. On success the bits are cleared.
SourceScratch* source_scratch(int total) {
    thread_local SourceScratch s;
    if (s.values.size() < static_cast<size_t>(total)) s.values.resize(static_cast<size_t>(total));
    if (!s.bits && tesk_bits_malloc(&s.bits, total > 0 ? total : 1)) return nullptr;
    if (s.bits->nbits < total && tesk_bits_resize(s.bits, total)) return nullptr;
    tesk_bits_zero(s.bits);
    return &s;
}

// Copies the first value of each marked point of the item that lies in the grid's range and below
// both the item's and the store's point counts. The bitmap holds point p at bit p%64 of word p/64.
// A point also needs a values array, a nonzero count and bit 0 of value_bits.
template <class Item>
void gather(SourceScratch* s, const TESK_GRID_DEF* def, int total, const Item* it) {
    if (!it || !it->bitmap || !it->points) return;
    const int end = def->point_offset + def->npoints;
    for (int p = def->point_offset; p < end && p < it->npoints && p < total; ++p) {
        if (!(it->bitmap[p / 64] >> (p % 64) & 1) || !it->points[p] || !it->points[p]->values) continue;
        if (!it->points[p]->nvalues || !(it->points[p]->value_bits & 1)) continue;
        s->values[static_cast<size_t>(p)] = it->points[p]->values[0];
        tesk_bits_set(s->bits, p);
    }
}

// Ids outside 1..TESK_GRID_ID_COUNT give no definition.
const TESK_GRID_DEF* current_def(const TESK_META* m, int id) {
    const bool in_range = m->grids && m->grids->current && id >= 1 && id <= TESK_GRID_ID_COUNT;
    return in_range ? m->grids->current[id - 1] : nullptr;
}

// One gridded message being written: its header, value blocks from the
// states and the ending, which puts the buffer back as it was when the
// message fails or is left out for want of values.
struct GridMsgOut {
    BITBUF* buf;
    Wr wr;
    // Cursor at the message start, used by restore.
    int32_t start_byte = 0, start_bit = 0;
    const TESK_GRID_DEF* def;
    SourceScratch* src;
    int total;
    // Points with a value over all blocks, as counted by tesk_grid_values2dataz.
    int values = 0;

    GridMsgOut(BITBUF* b, const TESK_META* m, const TESK_GRID_DEF* d)
        : buf(b), wr(b), def(d), total(static_cast<int>(m->grids->total_points)) {
        start_byte = b->byte_pos;  // the writer has brought the cursor up to date
        start_bit = b->bit_pos;
        src = source_scratch(total);
        if (!src) wr.fail(TESK_ERR_NO_MEMORY);
    }
    // Same head fields, in the same order, as header() reads.
    void header(int number, const TESK_TIME* t) {
        wr.esc(number - 1, 2, 1, 5);
        if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, t, buf));
        wr.esc(def->id - 1, 4);
        wr.u(3, def->iod);
    }
    // A value block from the values of one states item (none: no data).
    template <class Item>
    int block(const Item* it, const TESK_RICE_PARAMS* params, int exponent) {
        // Becomes 1 when the block went out with prediction.
        int flag = 0;
        if (!wr.ok()) return flag;
        // The bits are cleared before each gather so values of an earlier item do not leak in. A
        // null item therefore gives a block with no data.
        tesk_bits_zero(src->bits);
        gather(src, def, total, it);
        // Prediction is always offered here. tesk_grid_values2dataz keeps the shorter of its plain
        // and predicted encodings.
        wr.fail(tesk_grid_values2dataz(src->bits, src->values.data(), def, params, &flag, buf, exponent, 1, &values));
        return flag;
    }
    // Only the cursor positions are put back.
    void restore() {
        buf->byte_pos = start_byte;
        buf->bit_pos = start_bit;
        bitbuf_update_used(buf);
    }
    int end(int drop_empty, TESK_MSG_LOG* log) {
        // A failed message is taken back, and with drop_empty so is one without any value. The
        // empty case returns 0.
        if (!wr.ok() || (values == 0 && drop_empty)) {
            restore();
            return wr.ok() ? 0 : wr.err;
        }
        // When the log can take a grid entry, it records the grid with its point and value counts.
        if (log && tesk_msg_log_set_grid(log, static_cast<int16_t>(def->id), def->iod) == 0) {
            log->grid->grid_points = def->npoints;
            log->grid->grid_values = values;
        }
        return wr.finish();
    }
};

}  // namespace

// Blocks follow the system and satellite order that tesk_dataz2ionogrid_body reads. A satellite
// without a states item still gets a block with no data, which keeps that order.
int tesk_ionogrid2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int grid_id,
                        BITBUF* buf, int exponent, int drop_empty, TESK_MSG_LOG* log) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m->groups_b_current) return TESK_ERR_META_LR_GROUPS;
    const TESK_META_IONOGRID* rec = m->ionogrid.current;
    if (!rec) return TESK_ERR_META_IONOGRID;
    if (!sel) return TESK_ERR_SV_MSG_HANDLE;
    const TESK_GRID_DEF* def = current_def(m, grid_id);
    if (!def) return TESK_ERR_META_GRID;
    if (!states) return TESK_ERR_STATES;
    if (!buf || !buf->data) return BITBUF_ERR_NULL;
    GridMsgOut out(buf, m, def);
    out.header(kZM003, &states->time);
    if (out.wr.ok()) {
        const int sel_rc = tesk_group_selection_put(&states->time, handle, sel, buf);
        // Without low-rate data, the buffer goes to bitbuf_clear instead of being rewound to the
        // message start, and 0 is returned.
        if (sel_rc == TESK_ERR_MISSING_LOWRATE) {
            bitbuf_clear(buf);
            return 0;
        }
        out.wr.fail(sel_rc);
    }
    const TESK_SV_META* sv = handle->sv_meta;
    for (int w = 0; w < GNSS_SYS_COUNT && out.wr.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k)
            if (sv->msg_masks[sys] >> k & 1)
                out.block(states->grid_iono.has(sys, k) ? states->grid_iono.item(sys, k) : nullptr, &rec->params,
                          exponent);
    }
    return out.end(drop_empty, log);
}

int tesk_tropogrid2dataz(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int grid_id, BITBUF* buf, int exponent,
                         int drop_empty, TESK_MSG_LOG* log) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    const TESK_META_TROPO* rec = m->tropo.current;
    if (!rec || !rec->grid_bits) return TESK_ERR_META_TROPO;
    const TESK_GRID_DEF* def = current_def(m, grid_id);
    if (!def) return TESK_ERR_META_GRID;
    if (!states) return TESK_ERR_STATES;
    // Every component in grid_bits must have metadata and a states entry before anything is
    // written.
    for (int c = 0; c < kComps; ++c)
        if ((rec->grid_bits >> c & 1) && (!rec->grid[c] || !states->grid_tropo[c])) return TESK_ERR_META_TROPOGRID;
    if (!buf || !buf->data) return BITBUF_ERR_NULL;
    GridMsgOut out(buf, m, def);
    out.header(kZM004, &states->time);
    for (int c = 0; c < kComps && out.wr.ok(); ++c) {
        if (!(rec->grid_bits >> c & 1)) continue;
        TESK_GRID_TROPO_COMP* comp = states->grid_tropo[c];
        // A component whose bit in grid_tropo_bits is clear gives a block with no data.
        const int flag = out.block(states->grid_tropo_bits >> c & 1 ? comp : nullptr, &rec->grid[c]->params, exponent);
        // The chosen encoding is written back into the states' predicted flag.
        if (out.wr.ok()) comp->predicted = static_cast<uint8_t>(flag);
    }
    return out.end(drop_empty, log);
}
