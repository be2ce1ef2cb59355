// Satellite message handles, group and satellite selection, and the timing
// rule of the current low-rate set.
#include "tesk/tesk_msghandle.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "gnss_base/gnss_consts.h"

#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_section.h"

using tesk_detail::BitReader;

namespace {

// Index of the handle used by the low-rate timing functions; kind 2 in
// tesk_meta_dataz2sv_msg_handles lands here because it stores at kind - 1.
constexpr int kLowrateSlot = 1;  // ZM002

// Creates a zeroed handle on first use and keeps it in h. Returns null only when that allocation
// fails.
TESK_MSG_HANDLE* ensure_msg_handle(TESK_HANDLE* h, int slot) {
    TESK_MSG_HANDLE*& mh = h->msg_handles[slot];
    if (!mh) mh = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
    return mh;
}

// Output is cleared first, so a null list or an empty group mask gives empty masks. Only groups
// below TESK_MAX_GROUPS whose bit is set and whose pointer is non-null add their satellites.
void union_of_groups(uint32_t group_mask, const TESK_SVGROUP_SET* list, uint64_t* masks) {
    std::memset(masks, 0, sizeof(uint64_t) * GNSS_SYS_COUNT);
    if (!list) return;
    for (int j = 0; j < TESK_MAX_GROUPS; ++j) {
        if (!(group_mask >> j & 1) || !list->groups[j]) continue;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) masks[s] |= list->groups[j]->masks[s];
    }
}

// Counts the set bits over all systems, which is also the number of one-bit satellite fields on
// the wire.
int count_sats(const uint64_t* masks) {
    int n = 0;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) n += __builtin_popcountll(masks[s]);
    return n;
}

// A null handle or null meta gives no list. The readers then take zero group bits.
const TESK_SVGROUP_SET* lowrate_groups(const TESK_HANDLE* h) {
    return h && h->meta ? h->meta->groups_b_current : nullptr;
}

}  // namespace

int tesk_handle_set_msg_timing(TESK_HANDLE* handle, int slot, const TESK_MSG_HANDLE* src) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!src || slot < 0 || slot >= TESK_MSG_SLOTS) return TESK_ERR_GENERIC;
    TESK_MSG_HANDLE* mh = ensure_msg_handle(handle, slot);
    if (!mh) return TESK_ERR_NO_MEMORY;
    mh->interval = src->interval;
    mh->offset = src->offset;
    mh->tag = src->tag;
    // A source interval2 of 0 falls back to the primary interval.
    mh->interval2 = src->interval2 ? src->interval2 : src->interval;
    return 0;
}

// Entries grow one at a time. Index c may name an existing entry or the one just past the end;
// anything further is refused. The first call creates a single entry with count 1, so both c 0 and
// c 1 are then accepted.
int tesk_handle_set_teskSvMsgHdl(TESK_HANDLE* handle, int slot, int c, const TESK_SV_MSG_HANDLE* src) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!src || slot < 0 || slot >= TESK_MSG_SLOTS || c < 0) return TESK_ERR_GENERIC;
    if (src->interval <= 0) return TESK_ERR_TIMING;  // an interval of 0 cannot time anything
    TESK_MSG_HANDLE* mh = ensure_msg_handle(handle, slot);
    if (!mh) return TESK_ERR_NO_MEMORY;
    if (!mh->entries) {
        mh->entries = static_cast<TESK_SV_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_SV_MSG_HANDLE)));
        if (!mh->entries) return TESK_ERR_NO_MEMORY;
        mh->NoOfSvMsgHdl = 1;
    }
    // Capping c at 254 keeps the new count c+1 within the uint8_t NoOfSvMsgHdl.
    if (c > mh->NoOfSvMsgHdl || c > 254) {
        std::fprintf(stderr, "ERROR, BUG in tesk_handle_set_teskSvMsgHdl()\n");
        return TESK_ERR_NO_MEMORY;
    }
    if (c == mh->NoOfSvMsgHdl) {
        void* grown = std::realloc(mh->entries, (static_cast<size_t>(c) + 1) * sizeof(TESK_SV_MSG_HANDLE));
        if (!grown) return TESK_ERR_NO_MEMORY;
        mh->entries = static_cast<TESK_SV_MSG_HANDLE*>(grown);
        std::memset(&mh->entries[c], 0, sizeof(TESK_SV_MSG_HANDLE));
        mh->NoOfSvMsgHdl = static_cast<uint8_t>(c + 1);
    }
    TESK_SV_MSG_HANDLE& e = mh->entries[c];
    e.interval = src->interval;
    e.offset = src->offset;
    // A source validity of 0 keeps the entry's earlier validity.
    if (src->validity) e.validity = src->validity;
    // The unsigned compare sends 0 and negative values past the interval as well. Example: with
    // interval 30, validity 0 or 45 becomes 30, while 10 stays.
    if (static_cast<uint32_t>(e.validity - 1) >= static_cast<uint32_t>(e.interval)) e.validity = e.interval;
    // Groups, count and satellites are overwritten only when the source names at least one group.
    if (src->group_mask) {
        e.group_mask = src->group_mask;
        e.count = src->count;
        std::memcpy(e.sv_mask, src->sv_mask, sizeof e.sv_mask);
    }
    // The handle takes its interval from the first entry that sets one.
    if (mh->interval == 0) mh->interval = e.interval;
    return 0;
}

// Reads the timing of one message kind from the bit stream. Kinds 1, 2, 3 and 5 carry a list of
// group entries; the other kinds carry a single interval/offset pair. Returns the bits consumed,
// and only a complete read moves the caller's position. Entries stored before a failing one stay
// stored.
int tesk_meta_dataz2sv_msg_handles(TESK_HANDLE* handle, int kind, int slot, const uint8_t* data, int size,
                                   int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (kind < 1 || kind > TESK_MSG_SLOTS) return TESK_ERR_GENERIC;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    if (kind == 1 || kind == 2 || kind == 3 || kind == 5) {
        if (!r.have(10)) return BITBUF_ERR_SPACE;
        // Both 5-bit fields are sent minus one. Example: raw 3 means 4 group bits per entry, and
        // raw 0 means one entry.
        const int w = static_cast<int>(r.get(5)) + 1;
        const int n = static_cast<int>(r.get(5)) + 1;
        const TESK_SVGROUP_SET* groups = lowrate_groups(handle);
        for (int i = 0; i < n; ++i) {
            // Each entry holds a 6-bit interval, a 6-bit offset and a w-bit group mask.
            if (!r.have(12 + w)) return BITBUF_ERR_SPACE;
            TESK_SV_MSG_HANDLE e{};
            e.interval = static_cast<int32_t>(r.get(6));
            e.offset = static_cast<int32_t>(r.get(6));
            e.group_mask = r.get(w);
            if (e.interval == 0) return TESK_ERR_TIMING;
            // Every group the entry names must be defined and present in the low-rate list,
            // otherwise the whole read fails.
            for (int j = 0; j < w; ++j) {
                if (!(e.group_mask >> j & 1)) continue;
                if (!groups || !(groups->defined >> j & 1) || !groups->groups[j]) return TESK_ERR_META_GROUP;
            }
            e.count = groups ? groups->count : 0;
            union_of_groups(e.group_mask, groups, e.sv_mask);
            // Kind 2 also records its interval/offset pair in the meta timing table under the
            // given IOD slot.
            if (kind == 2) {
                TESK_TIMING_SET key{};
                key.interval = static_cast<uint32_t>(e.interval);
                key.offset = static_cast<uint32_t>(e.offset);
                const int rc = tesk_meta_add_timing(handle->meta, 2, slot, &key, nullptr);
                if (rc) return rc;
            }
            // Entries are stored in order 0..n-1, which meets the one-at-a-time growth rule of
            // tesk_handle_set_teskSvMsgHdl.
            const int rc = tesk_handle_set_teskSvMsgHdl(handle, kind - 1, i, &e);
            if (rc) return rc;
        }
    } else {
        if (!r.have(12)) return BITBUF_ERR_SPACE;
        TESK_MSG_HANDLE src{};
        src.interval = static_cast<int32_t>(r.get(6));
        src.offset = static_cast<int32_t>(r.get(6));
        const int rc = tesk_handle_set_msg_timing(handle, kind - 1, &src);
        if (rc) return rc;
    }
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

// Reads one bit per group of the list, with bit j selecting group j. The selection is rebuilt from
// scratch and its satellite union recomputed. Returns the non-negative group mask, or a negative
// error with sel untouched. With no list, it reads nothing and returns 0.
int64_t tesk_get_group_bits(TESK_SV_MSG_HANDLE* sel, const TESK_SVGROUP_SET* list, const uint8_t* data, int size,
                            int* byte_pos, int* bit_pos) {
    if (!sel) return TESK_ERR_GENERIC;
    const int n = list ? list->count : 0;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    if (!r.have(n)) return BITBUF_ERR_SPACE;
    std::memset(sel, 0, sizeof *sel);
    sel->count = static_cast<uint8_t>(n);
    for (int j = 0; j < n; ++j)
        if (r.get(1)) sel->group_mask |= 1u << j;
    union_of_groups(sel->group_mask, list, sel->sv_mask);
    r.store(byte_pos, bit_pos);
    return sel->group_mask;
}

int tesk_put_group_bits(const TESK_SV_MSG_HANDLE* sel, BITBUF* buf) {
    if (!sel) return TESK_ERR_GENERIC;
    // Writes the same bit order the reader expects, capped at TESK_MAX_GROUPS bits.
    const int n = sel->count > TESK_MAX_GROUPS ? TESK_MAX_GROUPS : sel->count;
    const int rc = bitbuf_check_space(buf, n);
    if (rc) return rc;
    for (int j = 0; j < n; ++j) bitbuf_put_uint(buf, 1, sel->group_mask >> j & 1);
    return 0;
}

// Reads one bit per satellite in sel->sv_mask. Systems come in TESK_WIRE_SYS order and satellites
// in ascending order within each system. Satellites outside the selection take no bits and stay
// clear in masks, which is zeroed only after the space check passes.
int tesk_get_satellite_bits(const TESK_SV_MSG_HANDLE* sel, uint64_t* masks, const uint8_t* data, int size,
                            int* byte_pos, int* bit_pos) {
    if (!sel || !masks) return TESK_ERR_GENERIC;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    if (!r.have(count_sats(sel->sv_mask))) return BITBUF_ERR_SPACE;
    std::memset(masks, 0, sizeof(uint64_t) * GNSS_SYS_COUNT);
    for (int b = 0; b < GNSS_SYS_COUNT; ++b) {
        const int sys = TESK_WIRE_SYS[b];
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k)
            if (sel->sv_mask[sys] >> k & 1 && r.get(1)) masks[sys] |= 1ull << k;
    }
    r.store(byte_pos, bit_pos);
    return 0;
}

// Mirrors the reader's order exactly. Bits of send outside sel->sv_mask are not written.
int tesk_put_satellite_bits(const uint64_t* send, const TESK_SV_MSG_HANDLE* sel, BITBUF* buf) {
    if (!send || !sel) return TESK_ERR_GENERIC;
    const int rc = bitbuf_check_space(buf, count_sats(sel->sv_mask));
    if (rc) return rc;
    for (int b = 0; b < GNSS_SYS_COUNT; ++b) {
        const int sys = TESK_WIRE_SYS[b];
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k)
            if (sel->sv_mask[sys] >> k & 1) bitbuf_put_uint(buf, 1, send[sys] >> k & 1);
    }
    return 0;
}

namespace {

// Gives the whole second of the week. Null, non-finite or negative times give 0.
int seconds_of(const TESK_TIME* t) {
    if (!t || !std::isfinite(t->sec) || t->sec < 0) return 0;
    return static_cast<int>(std::fmod(std::trunc(t->sec), GNSS_WEEK_SECONDS));
}

void refresh_lr_flag(TESK_SV_META* sv) { sv->lr_present = tesk_detail::any_mask(sv->lr_masks) ? 1 : 0; }

}  // namespace

// For each low-rate entry, an active entry whose age reached its interval expires and removes its
// satellites from the low-rate set. With activate set, an entry whose offset matches the current
// second is (re)armed. Expiry is checked before activation, so an entry that expires in a due
// second is armed again at once.
int tesk_lowrate_timing_update(const TESK_TIME* t, TESK_HANDLE* handle, int modulo, int activate) {
    if (!handle) return TESK_ERR_HANDLE;
    if (modulo <= 0) modulo = TESK_LOWRATE_MODULO;
    TESK_MSG_HANDLE* mh = handle->msg_handles[kLowrateSlot];
    TESK_SV_META* sv = handle->sv_meta;
    if (!mh || !mh->entries || !mh->NoOfSvMsgHdl) return 0;
    const int s = seconds_of(t) % modulo;
    for (int j = 0; j < mh->NoOfSvMsgHdl; ++j) {
        TESK_SV_MSG_HANDLE& e = mh->entries[j];
        if (e.interval <= 0) continue;
        if (e.active) {
            const int at = static_cast<int>(e.active_time);
            // Age wraps around the modulo. Example: modulo 60, armed at 50 and now 10 gives an age
            // of 60 - 50 + 10 = 20.
            const int age = s >= at ? s - at : modulo - at + s;
            if (age >= e.interval) {
                if (sv) {
                    for (int k = 0; k < GNSS_SYS_COUNT; ++k) sv->lr_masks[k] &= ~e.sv_mask[k];
                    refresh_lr_flag(sv);
                }
                e.active = 0;
            }
        }
        if (activate && s % e.interval == e.offset) {
            e.active = 1;
            e.active_time = s;
        }
    }
    return 0;
}

namespace {

// Removes the selection's satellites from the current low-rate set and the
// low-rate clock copies, and resets their phase-bias records.
void drop_selection(TESK_SV_META* sv, const TESK_SV_MSG_HANDLE* sel) {
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        sv->lr_masks[s] &= ~sel->sv_mask[s];
        sv->lr_clock.masks[s] &= ~sel->sv_mask[s];
        // Only satellites that hold a phase-bias record are visited. A null item still has its
        // mask bit dropped.
        const uint64_t pb = sv->pb.masks[s] & sel->sv_mask[s];
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
            if (!(pb >> k & 1)) continue;
            if (TESK_PB_ITEM* it = sv->pb.item(s, k)) it->sig_mask = 0;
            sv->pb.masks[s] &= ~(1ull << k);
        }
    }
}

void activate_due_entries(const TESK_TIME* t, TESK_HANDLE* handle, const TESK_SV_MSG_HANDLE* sel) {
    TESK_MSG_HANDLE* mh = handle->msg_handles[kLowrateSlot];
    if (!mh || !mh->entries) return;
    const int tsec = seconds_of(t);
    for (int j = 0; j < mh->NoOfSvMsgHdl; ++j) {
        TESK_SV_MSG_HANDLE& e = mh->entries[j];
        // The offset test uses the full second of the week, not the wrapped value used by
        // tesk_lowrate_timing_update.
        if (e.interval <= 0 || tsec % e.interval != e.offset) continue;
        if (t && t->week != 0) {
            std::fprintf(stderr, "ERROR, BUG 3431\n");
            e.active = t->week;
            e.active_time = t->sec;
        } else {
            e.active = 1;
            e.active_time = tsec % TESK_LOWRATE_MODULO;
        }
        // An entry with no groups of its own takes the groups, count and satellites of the
        // selection.
        if (e.group_mask == 0) {
            std::fprintf(stderr, "ERROR, BUG 3434\n");
            e.group_mask = sel->group_mask;
            e.count = sel->count;
            std::memcpy(e.sv_mask, sel->sv_mask, sizeof e.sv_mask);
        }
    }
}

}  // namespace

// msg_masks must already hold the satellites sent. The new set is (lr & ~selection) | sent.
// Example: low-rate {1,2,5}, selection {1,2,3} and sent {2,3} give {2,3,5}.
int tesk_lowrate_merge_selection(const TESK_TIME* t, TESK_HANDLE* handle, const TESK_SV_MSG_HANDLE* sel) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!sel || !handle->sv_meta) return TESK_ERR_GENERIC;
    TESK_SV_META* sv = handle->sv_meta;
    drop_selection(sv, sel);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) sv->lr_masks[s] = (sv->lr_masks[s] & ~sel->sv_mask[s]) | sv->msg_masks[s];
    refresh_lr_flag(sv);
    activate_due_entries(t, handle, sel);
    return 0;
}

// Reads into local copies, so a failing read leaves sel, the satellite masks and the caller's
// positions unchanged. Both group and satellite bits must be read before anything changes.
int tesk_lowrate_selection_get(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                               int size, int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!sel || !handle->sv_meta) return TESK_ERR_GENERIC;
    int b = byte_pos ? *byte_pos : 0, bit = bit_pos ? *bit_pos : 0;
    TESK_SV_MSG_HANDLE got{};
    const int64_t g = tesk_get_group_bits(&got, lowrate_groups(handle), data, size, &b, &bit);
    if (g < 0) return static_cast<int>(g);
    uint64_t msg[GNSS_SYS_COUNT];
    const int rc = tesk_get_satellite_bits(&got, msg, data, size, &b, &bit);
    if (rc) return rc;
    // Only a complete selection changes the working record.
    *sel = got;
    TESK_SV_META* sv = handle->sv_meta;
    std::memcpy(sv->msg_masks, msg, sizeof msg);
    sv->msg_count = count_sats(msg);
    tesk_lowrate_timing_update(t, handle, TESK_LOWRATE_MODULO, 1);
    tesk_lowrate_merge_selection(t, handle, sel);
    if (byte_pos) *byte_pos = b;
    if (bit_pos) *bit_pos = bit;
    return 0;
}

int tesk_lowrate_selection_put(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel,
                               const TLW_TESK_USE_STATES* states, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!sel || !handle->sv_meta || !states) return TESK_ERR_GENERIC;
    TESK_SV_META* sv = handle->sv_meta;
    // The reader takes one satellite bit per satellite of the selected groups
    // of its low-rate list: the writer takes the same satellites, not masks
    // of the selection that may no longer match the list.
    TESK_SV_MSG_HANDLE use = *sel;
    union_of_groups(sel->group_mask, lowrate_groups(handle), use.sv_mask);
    // The total covers the group bits plus one bit per selected satellite. It is checked before
    // any state changes, so a full buffer leaves sv untouched.
    const int bits = use.count + count_sats(use.sv_mask);
    const int space = bitbuf_check_space(buf, bits);
    if (space) return space;
    tesk_lowrate_timing_update(t, handle, TESK_LOWRATE_MODULO, 1);
    drop_selection(sv, &use);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        // A satellite is sent only if it lies in a selected group and has both orbit and clock
        // states.
        sv->msg_masks[s] = use.sv_mask[s] & states->orbit.masks[s] & states->clock.masks[s];
        sv->lr_masks[s] = (sv->lr_masks[s] & ~use.sv_mask[s]) | sv->msg_masks[s];
    }
    refresh_lr_flag(sv);
    sv->msg_count = count_sats(sv->msg_masks);
    activate_due_entries(t, handle, &use);
    int rc = tesk_put_group_bits(&use, buf);
    if (!rc) rc = tesk_put_satellite_bits(sv->msg_masks, &use, buf);
    return rc;
}

// Sends only those satellites of the chosen groups that are still in the low-rate set.
int tesk_highrate_select_satellites(const TESK_SV_MSG_HANDLE* sel, const TESK_SVGROUP_SET* list, TESK_SV_META* sv) {
    if (!sel || !sv) return TESK_ERR_GENERIC;
    uint64_t u[GNSS_SYS_COUNT];
    union_of_groups(sel->group_mask, list, u);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) sv->msg_masks[s] = u[s] & sv->lr_masks[s];
    sv->msg_count = count_sats(sv->msg_masks);
    return 0;
}

// Runs expiry without activation before reading, so expiry applies even when the read then fails.
// Returns the number of satellites selected, or a negative error.
int tesk_group_selection_get(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                             int size, int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!sel || !handle->sv_meta) return TESK_ERR_GENERIC;
    tesk_lowrate_timing_update(t, handle, TESK_LOWRATE_MODULO, 0);
    const int64_t g = tesk_get_group_bits(sel, lowrate_groups(handle), data, size, byte_pos, bit_pos);
    if (g < 0) return static_cast<int>(g);
    TESK_SV_META* sv = handle->sv_meta;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) sv->msg_masks[s] = sel->sv_mask[s] & sv->lr_masks[s];
    sv->msg_count = count_sats(sv->msg_masks);
    return sv->msg_count;
}

int tesk_group_selection_put(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!sel || !handle->sv_meta) return TESK_ERR_GENERIC;
    // The reader takes one group bit per group of the current low-rate list and
    // the satellites of those groups: a selection made for a list of another
    // size would write a message that reads back shifted, and the satellites
    // come from the list, not from a mask that may no longer match it.
    const TESK_SVGROUP_SET* list = lowrate_groups(handle);
    if (sel->count != (list ? list->count : 0)) return TESK_ERR_META_GROUP;
    tesk_lowrate_timing_update(t, handle, TESK_LOWRATE_MODULO, 0);
    TESK_SV_META* sv = handle->sv_meta;
    uint64_t groups[GNSS_SYS_COUNT];
    union_of_groups(sel->group_mask, list, groups);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) sv->msg_masks[s] = groups[s] & sv->lr_masks[s];
    sv->msg_count = count_sats(sv->msg_masks);
    // msg_masks and msg_count are already updated when this error is returned, and no bits have
    // been written.
    if (sv->msg_count == 0) return TESK_ERR_MISSING_LOWRATE;
    return tesk_put_group_bits(sel, buf);
}
