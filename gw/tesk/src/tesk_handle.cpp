// TESK decoder handle, metadata record with its per-kind IOD slots, and the
// records shared by the per-kind metadata.
#include "tesk/tesk_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssr_filter/kx_model_params.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_section.h"
#include "tesk_stash.h"

using namespace tesk_detail;

// ------------------------------------------------------ owned records

namespace {

// Frees the pointee and nulls the caller's pointer, so a second call frees nothing. Returns -1
// only when the outer pointer itself is null, and 0 otherwise, including when *p is already null.
template <class T>
int free_plain(T** p) {
    if (!p) return -1;
    std::free(*p);
    *p = nullptr;
    return 0;
}

}  // namespace

int tesk_meta_log_free(TESK_META_LOG** log) { return free_plain(log); }
// The tags array hangs off the record, so it must be freed while the record is still reachable,
// before free_plain releases the record and nulls the pointer.
int tesk_trans_free(TESK_TRANS** trans) {
    if (trans && *trans) std::free((*trans)->tags);
    return free_plain(trans);
}
// The stream-id and framing freers turn a null outer pointer into their own error codes instead of
// -1. tesk_handle_free_handle passes those results on.
int tesk_stream_id_free(TESK_STREAM_ID** sid) { return sid ? free_plain(sid) : TESK_ERR_STREAM_ID_HANDLE; }
int tesk_framing_free(TESK_FRAMING** framing) { return framing ? free_plain(framing) : TESK_ERR_QUORVEL_HANDLE; }
int tesk_atx_mode_free(TESK_ATX_MODE** mode) { return free_plain(mode); }

int tesk_grid_store_free(TESK_GRID_STORE** store) { return tesk_grids_free(store); }

// Any nonzero result from the region definition freer collapses to -1.
int tesk_region_free(TESK_REGION_DEF** region) {
    if (!region) return -1;
    return tesk_region_definition_free(region) ? -1 : 0;
}

// ----------------------------------------------- shared metadata records

int tesk_group_list_malloc(TESK_GROUP_LIST** list, int tag, int count) {
    // count is capped at 255 because count and tag are stored as uint8_t. An existing list header
    // is reused and its old entries are dropped. Example: count 3 gives three zeroed entries,
    // count 3 and valid 1. Count 0 leaves entries null but still marks the list valid.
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
        // On failure the header stays allocated and owned by the caller, with count 0, entries
        // null and valid unchanged.
        if (!l->entries) return TESK_ERR_NO_MEMORY;
    }
    l->tag = static_cast<uint8_t>(tag);
    l->count = static_cast<uint8_t>(count);
    l->valid = 1;
    return 0;
}

// Grows the array by exactly one entry per call. The tag is taken only from the first entry
// appended; later tags are ignored. Example: count 2 reallocs to 3 entries, copies *entry into
// index 2 and leaves count at 3.
int tesk_group_list_append(TESK_GROUP_LIST* list, int tag, const TESK_GROUP_ENTRY* entry) {
    if (!list || !entry) return TESK_ERR_META;
    if (list->count == 255) return TESK_ERR_NO_MEMORY;
    void* grown = std::realloc(list->entries, (static_cast<size_t>(list->count) + 1) * sizeof(TESK_GROUP_ENTRY));
    // realloc failure leaves the old array in place and count unchanged, so the list stays
    // consistent.
    if (!grown) return TESK_ERR_NO_MEMORY;
    list->entries = static_cast<TESK_GROUP_ENTRY*>(grown);
    if (list->count == 0) list->tag = static_cast<uint8_t>(tag);
    list->entries[list->count++] = *entry;
    list->valid = 1;
    return 0;
}

// Null-safe at both levels. The entries array is owned by the list and goes first.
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

// Only the two value arrays are freed. The flt struct is embedded in its owner and is not freed
// here. Nulling the pointers makes a repeat call harmless.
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

// A null or already-freed record returns 0. While flt.model is set, the record is left untouched
// and *model stays non-null. slot_free relies on this to tell a kept record from a freed one.
int tesk_model_record_free(TESK_MODEL_RECORD** model) {
    if (!model || !*model) return 0;
    TESK_MODEL_RECORD* m = *model;
    if (m->flt.model) {
        std::printf("ERROR flt->model still there\n");
        return TESK_ERR_GENERIC;
    }
    KXFilterFreeIntFloatModel(&m->desc);
    tesk_group_list_free(&m->groups);
    flt_model_free(&m->flt);
    std::free(m->degrees.entries);
    std::free(m->rect_list);
    std::free(m->cheb_half);
    component_map_free(&m->map);
    tesk_timing_list_free(&m->timing);
    std::free(m);
    *model = nullptr;
    return 0;
}

// --------------------------------------------------- per-kind records

namespace {

// Each free_rec overload releases what a per-kind record owns but not the record itself;
// free_slot_record frees that afterwards. Each overload returns 0 unless a nested model record is
// kept.
int free_rec(TESK_META_LOWRATE* r) {
    tesk_rice_block_free(&r->clock);
    tesk_rice_block_free(&r->orbit);
    tesk_rice_block_free(&r->orbit_rate);
    // bias may be null. Its cb array must be freed before bias itself.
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
    tesk_bits_free(&r->grid_ids);
    tesk_group_list_free(&r->groups);
    tesk_timing_list_free(&r->timing);
    return 0;
}

int free_rec(TESK_META_GLOIONO* r) {
    // layers is a fixed array. Each entry is reset to zero after its blocks are freed, so no stale
    // pointer survives.
    for (auto& l : r->layers) {
        std::free(l.blocks);
        l = {};
    }
    KXFilterFreeIntFloatModel(&r->model);
    tesk_timing_list_free(&r->timing);
    return 0;
}

int free_rec(TESK_META_REGSVIONO* r) {
    // The model freer's result is returned so that a refused free reaches slot_free. Timing and
    // cheb are released regardless.
    const int rc = tesk_model_record_free(&r->model);
    tesk_timing_list_free(&r->timing);
    std::free(r->cheb);
    r->cheb = nullptr;
    return rc;
}

int free_rec(TESK_META_TROPO* r) {
    // reg and grid are fixed arrays of cell pointers. Every non-null cell is freed and nulled. rc
    // keeps the last nonzero model result while the loop carries on through the remaining cells.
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
        KXFilterFreeIntFloatModel(&g->model);
        component_map_free(&g->map);
        std::free(g);
        g = nullptr;
    }
    tesk_group_list_free(&r->grid_groups);
    tesk_timing_list_free(&r->timing_grid);
    tesk_timing_list_free(&r->timing_reg);
    tesk_timing_list_free(&r->timing_regions);
    return rc;
}

// The outer pointer is dereferenced unchecked; only the record it points to may be null.
void qix_block_free(TESK_QIX_BLOCK** b) {
    if (!*b) return;
    std::free((*b)->entries);
    std::free(*b);
    *b = nullptr;
}

int free_rec(TESK_META_QIX* r) {
    qix_block_free(&r->qix_cb);
    qix_block_free(&r->qix_pb);
    qix_block_free(&r->qix_third);
    return 0;
}

// The model record is the slot record itself: it is released by its freer.
int free_slot_record(TESK_MODEL_RECORD** r) { return tesk_model_record_free(r); }

// Null is a no-op. The model-record overload above is a non-template exact match, so overload
// resolution picks it for model-record slots, and this template serves every other record type.
template <class Rec>
int free_slot_record(Rec** r) {
    if (!*r) return 0;
    const int rc = free_rec(*r);
    std::free(*r);
    *r = nullptr;
    return rc;
}

// slot_free: an out-of-range slot returns TESK_ERR_META_IOD, and an empty slot only clears its
// mask bit. current is cleared only when it pointed at the freed record. Example: slot 2 with mask
// 0b101 leaves 0b001.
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

// The pointer-to-member lets one template serve all eight kinds. The slot array is created lazily
// with TESK_IOD_SLOTS null entries. Any old record is freed first; if it is kept, that error is
// returned and no new record is made. Example: slot 3 sets mask bit 0x08.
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
    // On failure the slot stays null and its bit stays clear, because slot_free already cleared
    // it.
    if (!blk.slots[slot]) return TESK_ERR_NO_MEMORY;
    blk.mask |= static_cast<uint8_t>(1u << slot);
    return 0;
}

template <class Rec>
int slot_free_meta(TESK_META* meta, TESK_META_SLOTS<Rec> TESK_META::*member, int slot) {
    if (!meta) return -1;
    return slot_free(meta->*member, slot);
}

// Tries every slot and remembers the first error. It then frees the pointer array and resets mask
// and current whatever the results were.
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
    // Both the mask bit and a non-null pointer are required. The bounds test comes first, so the
    // shift count is always in range.
    return slot >= 0 && slot < TESK_IOD_SLOTS && (blk.mask >> slot) & 1 && blk.slots && blk.slots[slot];
}

}  // namespace

// Each wrapper binds one TESK_META slot block to the generic allocator; s is the IOD slot index.
int tesk_meta_malloc_lowrate(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::lowrate, s); }
int tesk_meta_malloc_highrate(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::highrate, s); }
int tesk_meta_malloc_ionogrid(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::ionogrid, s); }
int tesk_meta_malloc_gloiono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::gloiono, s); }
int tesk_meta_malloc_svgloiono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::svgloiono, s); }
int tesk_meta_malloc_regsviono(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::regsviono, s); }
int tesk_meta_malloc_tropo(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::tropo, s); }
int tesk_meta_malloc_qix(TESK_META* m, int s) { return slot_alloc(m, &TESK_META::qix, s); }
// Each wrapper binds one TESK_META slot block to the generic slot freer. A null meta returns -1.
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
    // Negative codes say how far the lookup got: -3 no low-rate slot array, -2 no low-rate slot
    // marked, -1 nothing selected. current is set by tesk_meta_select_iod.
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

// Reports a tropo grid only when the shared tropo slot exists and at least one grid cell is
// allocated. The regional check below works the same way on reg.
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
    // ATX modes are indexed within atx_modes_count, independently of the IOD slots.
    return m && s >= 0 && s < m->atx_modes_count && m->atx_modes && m->atx_modes[s];
}

namespace {

template <class Rec>
void select_slot(TESK_META_SLOTS<Rec>& blk, int s) {
    // No bounds check here; the caller checks s first.
    blk.current = blk.slots ? blk.slots[s] : nullptr;
}

}  // namespace

// Uses meta->iod as the slot index for every kind and points each block's current at that slot's
// record, which may be null. svgloiono is selected only when the low-rate slot array exists;
// otherwise it is cleared. This keeps it tied to the low-rate record it is stashed with.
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
    // An existing handle is released before a new zeroed one is made. valid marks the handle live,
    // and tesk_handle_free_handle clears it first. Allocation failure returns -2.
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
    // Any previous meta has already been released, so the new record starts from zero.
    handle->meta = static_cast<TESK_META*>(std::calloc(1, sizeof(TESK_META)));
    if (!handle->meta) return -2;
    // calloc leaves week 0. Each lr_time entry is set to TESK_WEEK_NONE instead.
    for (auto& t : handle->meta->lr_time) t.week = TESK_WEEK_NONE;
    return 0;
}

int tesk_handle_free_meta(TESK_HANDLE* handle) {
    if (!handle) return -1;
    TESK_META* m = handle->meta;
    if (!m) return 0;
    // After each group-set list is freed, its count and current are reset so nothing points into
    // freed memory. Return codes of the per-part freers are ignored; once meta exists the result
    // is always 0.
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
        // Every ATX mode entry is freed before the array that holds them.
        for (int s = 0; s < m->atx_modes_count; ++s) tesk_atx_mode_free(&m->atx_modes[s]);
        std::free(m->atx_modes);
    }
    std::free(m);
    handle->meta = nullptr;
    return 0;
}

namespace {

// Releases each owned section, then the record.
void free_sv_meta_record(TESK_SV_META* sv) {
    section_free(sv->values);
    section_free(sv->lr_clock);
    section_free(sv->pb);
    section_free(sv->sig32);
    section_free(sv->sig16);
    std::free(sv);
}

}  // namespace

// Any previous record is released first. Returns -2 when the allocation fails.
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
    TESK_STATS* st = handle->stats;
    if (!st) return 0;
    tesk_stats_free_highrate(st);
    tesk_stats_free_lowrate(st);
    tesk_stats_free_grid(st);
    tesk_stats_free_comp_a(st);
    tesk_stats_free_buffer_a(st);
    tesk_stats_free_buffer_b(st);
    tesk_stats_free_comp_b(st);
    tesk_stats_free_quality(st);
    tesk_stats_free_buffer_c(st);
    std::free(st);
    handle->stats = nullptr;
    return 0;
}

// Slots outside 0..TESK_MSG_SLOTS-1 return TESK_ERR_GENERIC. The entries array is owned by the
// message handle.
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

// valid is cleared before anything is released. The result is the stream-id freer's code, or the
// framing freer's code if the stream-id one returned 0.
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

// ------------------------------------------------------ metadata stash

namespace {

using tesk_detail::HeldSlot;
using tesk_detail::MetaStash;

// Moves the slot's record into h without freeing it and notes its mask bit and whether it was
// current. The slot is left empty, so the next decode allocates a fresh record. Example: slot 1
// with mask 0b011 gives h.bit 0b010 and mask 0b001.
template <class Rec>
void stash_detach(TESK_META_SLOTS<Rec>& blk, int s, HeldSlot& h) {
    h.rec = blk.slots ? blk.slots[s] : nullptr;
    h.bit = static_cast<uint8_t>(blk.mask & (1u << s));
    h.current = h.rec && blk.current == h.rec;
    if (blk.slots) blk.slots[s] = nullptr;
    blk.mask &= static_cast<uint8_t>(~(1u << s));
    if (h.current) blk.current = nullptr;
}

// Discards whatever the failed decode put into the slot, then reinstates the held record. If the
// slot array is missing or the slot is still occupied by a kept record, the held record is freed
// instead. h.bit is either 0 or the slot's own bit, so clearing bit s and OR-ing h.bit restores
// exactly the saved state.
template <class Rec>
void stash_put_back(TESK_META_SLOTS<Rec>& blk, int s, HeldSlot& h) {
    slot_free(blk, s);
    if (h.rec && blk.slots && !blk.slots[s]) {
        blk.slots[s] = static_cast<Rec*>(h.rec);
        if (h.current) blk.current = blk.slots[s];
    } else if (h.rec) {
        Rec* r = static_cast<Rec*>(h.rec);
        free_slot_record(&r);
    }
    blk.mask = static_cast<uint8_t>((blk.mask & ~(1u << s)) | h.bit);
    h.rec = nullptr;
}

template <class Rec>
void stash_release(HeldSlot& h) {
    Rec* r = static_cast<Rec*>(h.rec);
    if (r) free_slot_record(&r);
    h.rec = nullptr;
}

// Makes a deep copy: the header is copied whole, then NoOfSvMsgHdl entries are duplicated, so the
// copy shares no array with src. A zero count or null entries gives a copy with null entries.
TESK_MSG_HANDLE* msg_handle_copy(const TESK_MSG_HANDLE* src) {
    auto* c = static_cast<TESK_MSG_HANDLE*>(std::malloc(sizeof(TESK_MSG_HANDLE)));
    if (!c) return nullptr;
    *c = *src;
    c->entries = nullptr;
    if (src->entries && src->NoOfSvMsgHdl) {
        const size_t n = src->NoOfSvMsgHdl * sizeof(TESK_SV_MSG_HANDLE);
        c->entries = static_cast<TESK_SV_MSG_HANDLE*>(std::malloc(n));
        if (!c->entries) {
            std::free(c);
            return nullptr;
        }
        std::memcpy(c->entries, src->entries, n);
    }
    return c;
}

void msg_handle_release(TESK_MSG_HANDLE** mh) {
    if (!*mh) return;
    std::free((*mh)->entries);
    std::free(*mh);
    *mh = nullptr;
}

void group_set_release(TESK_SVGROUP_SET** set) {
    if (!*set) return;
    // groups is a fixed array of pointers; null entries pass through free as no-ops.
    for (auto* g : (*set)->groups) std::free(g);
    std::free(*set);
    *set = nullptr;
}

// A null src is not a failure: it returns null with *ok true. Every non-null group is duplicated.
// If any malloc fails, the partial copy is released, null is returned and *ok is false.
TESK_SVGROUP_SET* group_set_copy(const TESK_SVGROUP_SET* src, bool* ok) {
    *ok = true;
    if (!src) return nullptr;
    auto* c = static_cast<TESK_SVGROUP_SET*>(std::calloc(1, sizeof(TESK_SVGROUP_SET)));
    if (!c) {
        *ok = false;
        return nullptr;
    }
    *c = *src;
    for (auto*& g : c->groups) {
        if (!g) continue;
        const TESK_SVGROUP* from = g;
        g = static_cast<TESK_SVGROUP*>(std::malloc(sizeof(TESK_SVGROUP)));
        if (!g)
            *ok = false;
        else
            *g = *from;
    }
    if (!*ok) group_set_release(&c);
    return c;
}

// The group set lists of one rate: 0 low rate (groups_b), 1 high rate (groups_a).
struct GroupSide {
    // Addresses inside TESK_META, so restore can null-check the per-slot set array, index it and
    // write back current and count.
    TESK_SVGROUP_SET*** sets;
    TESK_SVGROUP_SET** current;
    uint64_t* count;
};

GroupSide group_side(TESK_META* m, int which) {
    // 0 selects the low-rate side; any other value selects the high-rate side.
    if (which == 0) return {&m->groups_b, &m->groups_b_current, &m->groups_b_count};
    return {&m->groups_a, &m->groups_a_current, &m->groups_a_count};
}

// Kind 4 shares the troposphere record with the regional kind 7: only its
// gridded part is held aside, in a record of its own.
void tropo_grid_detach(TESK_META* m, int slot, MetaStash* st) {
    // had_tropo notes whether the slot existed before the block. The grid pointers are moved by
    // memcpy and then zeroed in place, so the decoder starts with an empty grid while the regional
    // cells stay.
    TESK_META_TROPO* r = m->tropo.slots ? m->tropo.slots[slot] : nullptr;
    st->had_tropo = r != nullptr;
    if (!r) return;
    auto* held = static_cast<TESK_META_TROPO*>(std::calloc(1, sizeof(TESK_META_TROPO)));
    if (!held) return;  // nothing held: a failed block then keeps what it read
    std::memcpy(held->grid, r->grid, sizeof r->grid);
    held->grid_bits = r->grid_bits;
    held->grid_groups = r->grid_groups;
    std::memset(r->grid, 0, sizeof r->grid);
    r->grid_bits = 0;
    r->grid_groups = nullptr;
    st->tropo_grid = held;
}

// The held record owns only grid cells and grid_groups; its other fields are zero from calloc.
void tropo_grid_release(MetaStash* st) {
    if (!st->tropo_grid) return;
    free_rec(st->tropo_grid);
    std::free(st->tropo_grid);
    st->tropo_grid = nullptr;
}

void tropo_grid_put_back(TESK_META* m, int slot, MetaStash* st) {
    // Three outcomes. A record made only by the failed block is dropped whole. When both the old
    // grid and a current record exist, the new grid is freed and the held one moved back.
    // Otherwise the held grid is simply freed.
    TESK_META_TROPO* r = m->tropo.slots ? m->tropo.slots[slot] : nullptr;
    if (r && !st->had_tropo) {
        // Made by the failed block alone.
        slot_free(m->tropo, slot);
    } else if (r && st->tropo_grid) {
        // This zeroed temporary holds only the failed block's grid pointers, so free_rec frees
        // those and leaves the regional cells alone.
        TESK_META_TROPO got{};
        std::memcpy(got.grid, r->grid, sizeof r->grid);
        got.grid_groups = r->grid_groups;
        free_rec(&got);
        std::memcpy(r->grid, st->tropo_grid->grid, sizeof r->grid);
        r->grid_bits = st->tropo_grid->grid_bits;
        r->grid_groups = st->tropo_grid->grid_groups;
        // Zeroing the held record means tropo_grid_release below frees nothing that was just moved
        // back.
        std::memset(st->tropo_grid, 0, sizeof *st->tropo_grid);
    }
    tropo_grid_release(st);
}

}  // namespace

namespace tesk_detail {

// Saves what a block of this kind could overwrite in this slot, so that restore can roll it back
// or drop can commit it. st is zeroed first so restore and drop are harmless even when nothing was
// taken. An invalid handle or slot returns 0 with nothing held.
int meta_stash_take(TESK_HANDLE* h, int kind, int slot, MetaStash* st) {
    std::memset(st, 0, sizeof *st);
    st->kind = kind;
    st->slot = slot;
    if (!h || !h->meta || slot < 0 || slot >= TESK_IOD_SLOTS) return 0;
    TESK_META* m = h->meta;
    // Kinds 1 to TESK_MSG_SLOTS also own message handle kind-1, which is deep-copied here.
    if (kind >= 1 && kind <= TESK_MSG_SLOTS && h->msg_handles[kind - 1]) {
        st->mh = msg_handle_copy(h->msg_handles[kind - 1]);
        if (!st->mh) return TESK_ERR_NO_MEMORY;
        st->have_mh = true;
    }
    // Kind 11 copies both sides' group set for this slot, the side's count, and whether current
    // pointed at that set.
    if (kind == 11) {
        for (int w = 0; w < 2; ++w) {
            const GroupSide gs = group_side(m, w);
            const TESK_SVGROUP_SET* cur = *gs.sets ? (*gs.sets)[slot] : nullptr;
            bool ok = true;
            st->sets[w] = group_set_copy(cur, &ok);
            if (!ok) {
                // drop frees the message-handle copy and any set already copied.
                meta_stash_drop(h, st);
                return TESK_ERR_NO_MEMORY;
            }
            st->set_current[w] = cur && *gs.current == cur;
            st->set_counts[w] = *gs.count;
        }
    }
    // Kinds map as: 1 high rate; 2 low rate plus svgloiono; 3 ionogrid; 4 tropo grid; 6 gloiono; 8
    // qix; 25 the slot's message mask. Other kinds keep only the handle copy.
    switch (kind) {
        case 1: stash_detach(m->highrate, slot, st->held[0]); break;
        case 2:
            stash_detach(m->lowrate, slot, st->held[0]);
            stash_detach(m->svgloiono, slot, st->held[1]);
            st->iono_stage_svglo = m->iono_stage_svglo;
            break;
        case 6:
            stash_detach(m->gloiono, slot, st->held[0]);
            st->iono_stage_glo = m->iono_stage_glo;
            break;
        case 3: stash_detach(m->ionogrid, slot, st->held[0]); break;
        case 4: tropo_grid_detach(m, slot, st); break;
        case 8: stash_detach(m->qix, slot, st->held[0]); break;
        case 25: st->msg_mask = h->msg_masks[slot]; break;
        default: break;
    }
    return 0;
}

// Rolls back a failed block. The message handle built by the block is released and the saved copy
// installed, which may be null. Then drop frees whatever restore left unconsumed, since every
// pointer it used was nulled.
void meta_stash_restore(TESK_HANDLE* h, MetaStash* st) {
    if (!h || !h->meta || st->slot < 0 || st->slot >= TESK_IOD_SLOTS) return;
    TESK_META* m = h->meta;
    const int slot = st->slot;
    if (st->kind >= 1 && st->kind <= TESK_MSG_SLOTS) {
        TESK_MSG_HANDLE*& mh = h->msg_handles[st->kind - 1];
        msg_handle_release(&mh);
        mh = st->mh;
        st->mh = nullptr;
    }
    switch (st->kind) {
        case 1: stash_put_back(m->highrate, slot, st->held[0]); break;
        case 2:
            stash_put_back(m->lowrate, slot, st->held[0]);
            stash_put_back(m->svgloiono, slot, st->held[1]);
            m->iono_stage_svglo = st->iono_stage_svglo;
            break;
        case 6:
            stash_put_back(m->gloiono, slot, st->held[0]);
            m->iono_stage_glo = st->iono_stage_glo;
            break;
        case 3: stash_put_back(m->ionogrid, slot, st->held[0]); break;
        case 4: tropo_grid_put_back(m, slot, st); break;
        case 8: stash_put_back(m->qix, slot, st->held[0]); break;
        case 25: h->msg_masks[slot] = st->msg_mask; break;
        // current is cleared if it points at the set being replaced, and re-pointed at the
        // restored copy when it was current before. If the set array no longer exists, only the
        // count is restored and drop frees the copy.
        case 11:
            for (int w = 0; w < 2; ++w) {
                const GroupSide gs = group_side(m, w);
                if (*gs.sets) {
                    TESK_SVGROUP_SET*& at = (*gs.sets)[slot];
                    if (*gs.current == at) *gs.current = nullptr;
                    group_set_release(&at);
                    at = st->sets[w];
                    st->sets[w] = nullptr;
                    if (st->set_current[w]) *gs.current = at;
                }
                *gs.count = st->set_counts[w];
            }
            break;
        default: break;
    }
    meta_stash_drop(h, st);
}

// Commits a successful block by freeing the stashed old state, leaving meta as decoded. held[1]
// for kind 2 is a model record, matching the svgloiono slots. Kinds 11 and 25 free only their set
// copies or nothing.
void meta_stash_drop(TESK_HANDLE* h, MetaStash* st) {
    (void)h;
    msg_handle_release(&st->mh);
    switch (st->kind) {
        case 1: stash_release<TESK_META_HIGHRATE>(st->held[0]); break;
        case 2:
            stash_release<TESK_META_LOWRATE>(st->held[0]);
            stash_release<TESK_MODEL_RECORD>(st->held[1]);
            break;
        case 3: stash_release<TESK_META_IONOGRID>(st->held[0]); break;
        case 4: tropo_grid_release(st); break;
        case 6: stash_release<TESK_META_GLOIONO>(st->held[0]); break;
        case 8: stash_release<TESK_META_QIX>(st->held[0]); break;
        default: break;
    }
    group_set_release(&st->sets[0]);
    group_set_release(&st->sets[1]);
}

}  // namespace tesk_detail
