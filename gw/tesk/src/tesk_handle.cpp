// TESK decoder handle, metadata record with its per-kind IOD slots, and the
// records shared by the per-kind metadata.
#include "tesk/tesk_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tesk/tesk_owned.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_section.h"

using namespace tesk_detail;

// ------------------------------------------------------ owned records

namespace {

template <class T>
int free_plain(T** p) {
    if (!p) return -1;
    std::free(*p);
    *p = nullptr;
    return 0;
}

}  // namespace

int tesk_meta_log_free(TESK_META_LOG** log) { return free_plain(log); }
int tesk_stats_free(TESK_STATS** stats) { return free_plain(stats); }
int tesk_trans_free(TESK_TRANS** trans) { return free_plain(trans); }
int tesk_stream_id_free(TESK_STREAM_ID** sid) { return sid ? free_plain(sid) : TESK_ERR_STREAM_ID_HANDLE; }
int tesk_framing_free(TESK_FRAMING** framing) { return framing ? free_plain(framing) : TESK_ERR_QUORVEL_HANDLE; }
int tesk_atx_mode_free(TESK_ATX_MODE** mode) { return free_plain(mode); }

int tesk_grid_store_free(TESK_GRID_STORE** store) {
    if (!store) return -1;
    if (*store) tesk_bits_free(&(*store)->ids);
    return free_plain(store);
}

int tesk_region_free(TESK_REGION_DEF** region) {
    if (!region) return -1;
    if (*region) tesk_bits_free(&(*region)->ids);
    return free_plain(region);
}

// ----------------------------------------------- shared metadata records

int tesk_group_list_malloc(TESK_GROUP_LIST** list, int tag, int count) {
    if (!list || count < 0 || count > 255) return -1;
    if (!*list) {
        *list = static_cast<TESK_GROUP_LIST*>(std::calloc(1, sizeof(TESK_GROUP_LIST)));
        if (!*list) return TESK_ERR_NO_MEMORY;
    }
    TESK_GROUP_LIST* l = *list;
    std::free(l->entries);
    l->entries = nullptr;
    l->count = 0;
    if (count > 0) {
        l->entries = static_cast<TESK_GROUP_ENTRY*>(std::calloc(static_cast<size_t>(count), sizeof(TESK_GROUP_ENTRY)));
        if (!l->entries) return TESK_ERR_NO_MEMORY;
    }
    l->tag = static_cast<uint8_t>(tag);
    l->count = static_cast<uint8_t>(count);
    l->valid = 1;
    return 0;
}

int tesk_group_list_append(TESK_GROUP_LIST* list, int tag, const TESK_GROUP_ENTRY* entry) {
    if (!list || !entry) return TESK_ERR_META;
    if (list->count == 255) return TESK_ERR_NO_MEMORY;
    void* grown = std::realloc(list->entries, (static_cast<size_t>(list->count) + 1) * sizeof(TESK_GROUP_ENTRY));
    if (!grown) return TESK_ERR_NO_MEMORY;
    list->entries = static_cast<TESK_GROUP_ENTRY*>(grown);
    if (list->count == 0) list->tag = static_cast<uint8_t>(tag);
    list->entries[list->count++] = *entry;
    list->valid = 1;
    return 0;
}

void tesk_group_list_free(TESK_GROUP_LIST** list) {
    if (!list || !*list) return;
    std::free((*list)->entries);
    std::free(*list);
    *list = nullptr;
}

void tesk_rice_block_free(TESK_RICE_BLOCK** block) {
    if (!block || !*block) return;
    std::free((*block)->sysgrps);
    std::free(*block);
    *block = nullptr;
}

namespace {

void flt_model_free(TESK_FLT_MODEL* f) {
    std::free(f->values1);
    std::free(f->values2);
    f->values1 = f->values2 = nullptr;
}

void component_map_free(TESK_COMPONENT_MAP** map) {
    if (!map || !*map) return;
    std::free((*map)->positions);
    std::free(*map);
    *map = nullptr;
}

}  // namespace

int tesk_model_record_free(TESK_MODEL_RECORD** model) {
    if (!model || !*model) return 0;
    TESK_MODEL_RECORD* m = *model;
    if (m->flt.model) {
        std::printf("ERROR flt->model still there\n");
        return TESK_ERR_GENERIC;
    }
    tesk_group_list_free(&m->groups);
    flt_model_free(&m->flt);
    std::free(m->degrees.entries);
    std::free(m->rect_list);
    component_map_free(&m->map);
    tesk_timing_list_free(&m->timing);
    std::free(m);
    *model = nullptr;
    return 0;
}

// --------------------------------------------------- per-kind records

namespace {

int free_rec(TESK_META_LOWRATE* r) {
    tesk_rice_block_free(&r->clock);
    tesk_rice_block_free(&r->orbit);
    tesk_rice_block_free(&r->orbit_rate);
    if (r->bias) std::free(r->bias->cb);
    std::free(r->bias);
    tesk_timing_list_free(&r->timing);
    return 0;
}

int free_rec(TESK_META_HIGHRATE* r) {
    tesk_rice_block_free(&r->hr_clock);
    tesk_rice_block_free(&r->hr_second);
    tesk_timing_list_free(&r->timing);
    return 0;
}

int free_rec(TESK_META_IONOGRID* r) {
    tesk_group_list_free(&r->groups);
    tesk_timing_list_free(&r->timing);
    return 0;
}

int free_rec(TESK_META_GLOIONO* r) {
    const int rc = tesk_model_record_free(&r->model);
    tesk_timing_list_free(&r->timing);
    return rc;
}

int free_rec(TESK_META_REGSVIONO* r) {
    const int rc = tesk_model_record_free(&r->model);
    tesk_timing_list_free(&r->timing);
    return rc;
}

int free_rec(TESK_META_TROPO* r) {
    int rc = 0;
    for (auto*& c : r->reg) {
        if (!c) continue;
        tesk_group_list_free(&c->groups);
        const int m = tesk_model_record_free(&c->model);
        if (m) rc = m;
        std::free(c);
        c = nullptr;
    }
    for (auto*& g : r->grid) {
        if (!g) continue;
        tesk_bits_free(&g->ids);
        flt_model_free(&g->flt);
        component_map_free(&g->map);
        std::free(g);
        g = nullptr;
    }
    tesk_timing_list_free(&r->timing_grid);
    tesk_timing_list_free(&r->timing_reg);
    tesk_timing_list_free(&r->timing_regions);
    return rc;
}

int free_rec(TESK_META_QIX* r) {
    tesk_group_list_free(&r->groups);
    return 0;
}

// The model record is the slot record itself: it is released by its freer.
int free_slot_record(TESK_MODEL_RECORD** r) { return tesk_model_record_free(r); }

template <class Rec>
int free_slot_record(Rec** r) {
    if (!*r) return 0;
    const int rc = free_rec(*r);
    std::free(*r);
    *r = nullptr;
    return rc;
}

template <class Rec>
int slot_free(TESK_META_SLOTS<Rec>& blk, int slot) {
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (!blk.slots || !blk.slots[slot]) {
        blk.mask &= static_cast<uint8_t>(~(1u << slot));
        return 0;
    }
    Rec* rec = blk.slots[slot];
    const int rc = free_slot_record(&blk.slots[slot]);
    if (blk.slots[slot]) return rc;  // kept: still referenced by an attached model
    if (blk.current == rec) blk.current = nullptr;
    blk.mask &= static_cast<uint8_t>(~(1u << slot));
    return rc;
}

template <class Rec>
int slot_alloc(TESK_META* meta, TESK_META_SLOTS<Rec> TESK_META::*member, int slot) {
    if (!meta) return -1;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    TESK_META_SLOTS<Rec>& blk = meta->*member;
    if (!blk.slots) {
        blk.slots = static_cast<Rec**>(std::calloc(TESK_IOD_SLOTS, sizeof(Rec*)));
        if (!blk.slots) return TESK_ERR_NO_MEMORY;
    }
    const int rc = slot_free(blk, slot);
    if (rc) return rc;
    blk.slots[slot] = static_cast<Rec*>(std::calloc(1, sizeof(Rec)));
    if (!blk.slots[slot]) return TESK_ERR_NO_MEMORY;
    blk.mask |= static_cast<uint8_t>(1u << slot);
    return 0;
}

template <class Rec>
int slot_free_meta(TESK_META* meta, TESK_META_SLOTS<Rec> TESK_META::*member, int slot) {
    if (!meta) return -1;
    return slot_free(meta->*member, slot);
}

template <class Rec>
int slots_free_all(TESK_META_SLOTS<Rec>& blk) {
    int rc = 0;
    if (blk.slots) {
        for (int s = 0; s < TESK_IOD_SLOTS; ++s) {
            const int r = slot_free(blk, s);
            if (r && !rc) rc = r;
        }
        std::free(blk.slots);
    }
    blk.slots = nullptr;
    blk.mask = 0;
    blk.current = nullptr;
    return rc;
}

template <class Rec>
bool slot_present(const TESK_META_SLOTS<Rec>& blk, int slot) {
    return slot >= 0 && slot < TESK_IOD_SLOTS && (blk.mask >> slot) & 1 && blk.slots && blk.slots[slot];
}

}  // namespace

int tesk_meta_malloc_lowrate(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::lowrate, s); }
int tesk_meta_malloc_highrate(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::highrate, s); }
int tesk_meta_malloc_ionogrid(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::ionogrid, s); }
int tesk_meta_malloc_gloiono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::gloiono, s); }
int tesk_meta_malloc_svgloiono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::svgloiono, s); }
int tesk_meta_malloc_regsviono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::regsviono, s); }
int tesk_meta_malloc_tropo(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::tropo, s); }
int tesk_meta_malloc_qix(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::qix, s); }
int tesk_meta_free_lowrate(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::lowrate, s); }
int tesk_meta_free_highrate(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::highrate, s); }
int tesk_meta_free_ionogrid(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::ionogrid, s); }
int tesk_meta_free_gloiono(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::gloiono, s); }
int tesk_meta_free_svgloiono(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::svgloiono, s); }
int tesk_meta_free_regsviono(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::regsviono, s); }
int tesk_meta_free_tropo(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::tropo, s); }
int tesk_meta_free_qix(TESK_META* m, int s) { return slot_free_meta(m, &TESK_META::qix, s); }

// ------------------------------------------------------ presence and IOD

int tesk_meta_get_iod(const TESK_META* meta) {
    if (!meta || !meta->lowrate.slots) return -3;
    if (!meta->lowrate.mask) return -2;
    if (!meta->lowrate.current) return -1;
    return meta->lowrate.current->iod;
}

bool tesk_meta_have_highrate(const TESK_META* m, int s) { return m && slot_present(m->highrate, s); }
bool tesk_meta_have_lowrate(const TESK_META* m, int s) { return m && slot_present(m->lowrate, s); }
bool tesk_meta_have_ionogrid(const TESK_META* m, int s) { return m && slot_present(m->ionogrid, s); }
bool tesk_meta_have_reg_sv_iono(const TESK_META* m, int s) { return m && slot_present(m->regsviono, s); }
bool tesk_meta_have_glo_iono(const TESK_META* m, int s) { return m && slot_present(m->gloiono, s); }
bool tesk_meta_have_qix(const TESK_META* m, int s) { return m && slot_present(m->qix, s); }

bool tesk_meta_have_tropogrid(const TESK_META* m, int s) {
    if (!m || !slot_present(m->tropo, s)) return false;
    for (const auto* c : m->tropo.slots[s]->grid)
        if (c) return true;
    return false;
}

bool tesk_meta_have_regionaltropo(const TESK_META* m, int s) {
    if (!m || !slot_present(m->tropo, s)) return false;
    for (const auto* c : m->tropo.slots[s]->reg)
        if (c) return true;
    return false;
}

bool tesk_meta_have_sv_atc_mode(const TESK_META* m, int s) {
    return m && s >= 0 && s < m->atx_modes_count && m->atx_modes && m->atx_modes[s];
}

namespace {

template <class Rec>
void select_slot(TESK_META_SLOTS<Rec>& blk, int s) {
    blk.current = blk.slots ? blk.slots[s] : nullptr;
}

}  // namespace

int tesk_meta_select_iod(TESK_HANDLE* handle) {
    if (!handle || !handle->meta) return -1;
    TESK_META* m = handle->meta;
    const int s = m->iod;
    if (s >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    select_slot(m->lowrate, s);
    if (m->lowrate.slots)
        select_slot(m->svgloiono, s);
    else
        m->svgloiono.current = nullptr;
    select_slot(m->highrate, s);
    select_slot(m->ionogrid, s);
    select_slot(m->tropo, s);
    select_slot(m->regsviono, s);
    select_slot(m->gloiono, s);
    select_slot(m->qix, s);
    return 0;
}

// ------------------------------------------------------------- handle

int tesk_handle_malloc_handle(TESK_HANDLE** handle) {
    if (!handle) return -1;
    if (*handle) {
        tesk_handle_free_handle(handle);
        if (*handle) return 0;
    }
    TESK_HANDLE* h = static_cast<TESK_HANDLE*>(std::calloc(1, sizeof(TESK_HANDLE)));
    if (!h) return -2;
    h->valid = 1;
    *handle = h;
    return 0;
}

int tesk_handle_malloc_meta(TESK_HANDLE* handle) {
    if (!handle) return -1;
    if (handle->meta) tesk_handle_free_meta(handle);
    handle->meta = static_cast<TESK_META*>(std::calloc(1, sizeof(TESK_META)));
    if (!handle->meta) return -2;
    for (auto& t : handle->meta->lr_time) t.week = TESK_WEEK_NONE;
    return 0;
}

int tesk_handle_free_meta(TESK_HANDLE* handle) {
    if (!handle) return -1;
    TESK_META* m = handle->meta;
    if (!m) return 0;
    tesk_svgroupsets_free(&m->groups_b);
    m->groups_b_count = 0;
    m->groups_b_current = nullptr;
    tesk_svgroupsets_free(&m->groups_a);
    m->groups_a_count = 0;
    m->groups_a_current = nullptr;
    tesk_grid_store_free(&m->grids);
    slots_free_all(m->highrate);
    slots_free_all(m->lowrate);
    slots_free_all(m->svgloiono);
    slots_free_all(m->ionogrid);
    slots_free_all(m->tropo);
    slots_free_all(m->gloiono);
    slots_free_all(m->regsviono);
    slots_free_all(m->qix);
    tesk_region_free(&m->region);
    if (m->atx_modes) {
        for (int s = 0; s < m->atx_modes_count; ++s) tesk_atx_mode_free(&m->atx_modes[s]);
        std::free(m->atx_modes);
    }
    std::free(m);
    handle->meta = nullptr;
    return 0;
}

namespace {

void free_sv_meta_record(TESK_SV_META* sv) {
    section_free(sv->values);
    section_free(sv->lr_clock);
    section_free(sv->pb);
    section_free(sv->sig32);
    section_free(sv->sig16);
    std::free(sv);
}

}  // namespace

int tesk_handle_malloc_sv_meta(TESK_HANDLE* handle) {
    if (!handle) return -1;
    if (handle->sv_meta) tesk_handle_free_sv_meta(handle);
    handle->sv_meta = static_cast<TESK_SV_META*>(std::calloc(1, sizeof(TESK_SV_META)));
    return handle->sv_meta ? 0 : -2;
}

int tesk_handle_free_sv_meta(TESK_HANDLE* handle) {
    if (!handle) return -1;
    if (handle->sv_meta) free_sv_meta_record(handle->sv_meta);
    handle->sv_meta = nullptr;
    return 0;
}

int tesk_handle_free_stats(TESK_HANDLE* handle) {
    if (!handle) return -1;
    return tesk_stats_free(&handle->stats);
}

int tesk_handle_free_msg_handle(TESK_HANDLE* handle, int slot) {
    if (!handle) return -1;
    if (slot < 0 || slot >= TESK_MSG_SLOTS) return TESK_ERR_GENERIC;
    TESK_MSG_HANDLE*& mh = handle->msg_handles[slot];
    if (mh) {
        std::free(mh->entries);
        std::free(mh);
        mh = nullptr;
    }
    return 0;
}

int tesk_handle_free_handle(TESK_HANDLE** handle) {
    if (!handle || !*handle) return 0;
    TESK_HANDLE* h = *handle;
    h->valid = 0;
    tesk_handle_free_meta(h);
    tesk_meta_log_free(&h->meta_log);
    tesk_handle_free_sv_meta(h);
    tesk_handle_free_stats(h);
    for (int s = 0; s < TESK_MSG_SLOTS; ++s) tesk_handle_free_msg_handle(h, s);
    tesk_trans_free(&h->trans);
    int rc = tesk_stream_id_free(&h->stream_id);
    const int rc2 = tesk_framing_free(&h->framing);
    if (!rc) rc = rc2;
    std::free(h);
    *handle = nullptr;
    return rc;
}
