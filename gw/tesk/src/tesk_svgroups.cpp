// Satellite groups: group codes, ZM011, group sets and their import.
#include "tesk/tesk_svgroups.h"

#include <cstdlib>
#include <cstring>

#include "tesk/tesk_handle.h"
#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_result.h"

using tesk_detail::BitReader;

namespace {

// Returned when a system's satellite count exceeds GNSS_SAT_COUNT for that system.
constexpr int TESK_ERR_GROUP_INVALID_PRN = -46072;

// Reads one group: a 16-bit system mask, a 7-bit satellite count for each system present, a 4-bit
// mode, and for mode 0 one mask bit per satellite. Wire bit b maps to the internal system
// TESK_WIRE_SYS[b]. Counts and masks are cleared first, so absent systems stay zero.
int read_group(BitReader& r, TESK_SVGROUP* g) {
    std::memset(g->counts, 0, sizeof g->counts);
    std::memset(g->masks, 0, sizeof g->masks);
    if (!r.have(16)) return BITBUF_ERR_SPACE;
    const uint32_t sysbits = r.get(16);  // wire bit 0 first = most significant
    bool on[GNSS_SYS_COUNT] = {};
    // Wire bit 0 is the most significant bit. For example, sysbits 0xC000 turns on wire systems 0
    // and 1.
    for (int b = 0; b < GNSS_SYS_COUNT; ++b) on[b] = (sysbits >> (15 - b)) & 1;
    for (int b = 0; b < GNSS_SYS_COUNT; ++b) {
        if (!on[b]) continue;
        if (!r.have(7)) return BITBUF_ERR_SPACE;
        const int sys = TESK_WIRE_SYS[b];
        const uint32_t c = r.get(7);
        // Bounding each count by its system's satellite count keeps the later mask bits within
        // that system.
        if (c > static_cast<uint32_t>(GNSS_SAT_COUNT[sys])) return TESK_ERR_GROUP_INVALID_PRN;
        g->counts[sys] = static_cast<uint8_t>(c);
    }
    if (!r.have(4)) return BITBUF_ERR_SPACE;
    g->mode = static_cast<uint8_t>(r.get(4));
    if (g->mode == 0) {
        for (int b = 0; b < GNSS_SYS_COUNT; ++b) {
            const int sys = TESK_WIRE_SYS[b];
            if (!on[b] || !g->counts[sys]) continue;
            // Mode 0 sends the explicit bits system by system in wire order. Bit k of the mask
            // stands for satellite k + 1.
            if (!r.have(g->counts[sys])) return BITBUF_ERR_SPACE;
            for (int k = 0; k < g->counts[sys]; ++k)
                if (r.get(1)) g->masks[sys] |= 1ull << k;
        }
    }
    (void)tesk_svgroup_expand_mode(g);  // modes without a pattern keep their bits
    return 0;
}

// Reads a group count and then that many groups, giving each group its position as its index. On
// error, *list stays allocated with *count complete groups, so the caller must still free it.
int read_group_list(BitReader& r, int tag, uint8_t* count, TESK_SVGROUP** list) {
    if (!r.have(5)) return BITBUF_ERR_SPACE;
    // Tag 1 sends the count as is and allows zero groups. Other tags send count minus one, so a
    // coded 4 under tag 2 gives 5 groups.
    const int n = static_cast<int>(r.get(5)) + (tag == 1 ? 0 : 1);
    *count = 0;
    *list = nullptr;
    if (n == 0) return 0;
    *list = static_cast<TESK_SVGROUP*>(std::calloc(static_cast<size_t>(n), sizeof(TESK_SVGROUP)));
    if (!*list) return TESK_ERR_NO_MEMORY;
    for (int i = 0; i < n; ++i) {
        (*list)[i].index = static_cast<uint8_t>(i);
        const int rc = read_group(r, &(*list)[i]);
        if (rc) return rc;
        *count = static_cast<uint8_t>(i + 1);
    }
    return 0;
}

}  // namespace

// Rebuilds every system's mask from its count, testing each satellite number n = k + 1. Mode 1
// takes even n, 2 odd n, 3 multiples of 3, 4 n with remainder 2 mod 3, 5 odd n that are not
// multiples of 3, and 6 all. For example, a count of 6 in mode 5 sets satellites 1 and 5, giving
// mask 0x11.
int tesk_svgroup_expand_mode(TESK_SVGROUP* g) {
    if (!g) return TESK_ERR_META_GROUP;
    // Mode 0 and modes above 6 return an error and leave the masks as they were.
    if (g->mode == 0 || g->mode > 6) return TESK_ERR_GROUP_MODE;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        uint64_t m = 0;
        // Counts are capped at GNSS_MAX_SAT, so a larger count never shifts past the mask bits
        // that exist.
        const int c = g->counts[sys] > GNSS_MAX_SAT ? GNSS_MAX_SAT : g->counts[sys];
        for (int k = 0; k < c; ++k) {
            const int n = k + 1;
            bool set = false;
            switch (g->mode) {
                case 1: set = n % 2 == 0; break;
                case 2: set = n % 2 == 1; break;
                case 3: set = n % 3 == 0; break;
                case 4: set = n % 3 == 2; break;
                case 5: set = n % 2 == 1 && n % 3 != 0; break;
                default: set = true; break;
            }
            if (set) m |= 1ull << k;
        }
        g->masks[sys] = m;
    }
    return 0;
}

// Reads one group from raw data and returns the bits consumed. The caller's position advances only
// on success.
int tesk_dataz2svgroup(TESK_SVGROUP* group, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!group) return TESK_ERR_META_GROUP;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    const int rc = read_group(r, group);
    if (rc) return rc;
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

// Reads the ZM011 header: the number must decode to 10 (message 11), then an escape-coded tag up
// to 0xFFFF. A 2-bit slot follows only when the tag is above 2; otherwise the slot is 0. Returns
// the header bits.
int tesk_meta_dataz2groups(uint16_t* tag, uint8_t* slot, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    uint32_t number = 0, t = 0;
    int rc = tesk_detail::esc_read(r, 2, 1, 5, &number);
    if (rc) return rc;
    if (number + 1 != 11) return TESK_ERR_GENERIC;
    rc = tesk_detail::esc_read(r, 8, 0, 0, &t);
    if (rc) return rc;
    if (t > 0xFFFF) return TESK_ERR_VALUE_OUT_OF_BITS;
    uint8_t s = 0;
    if (t > 2) {
        if (!r.have(2)) return BITBUF_ERR_SPACE;
        s = static_cast<uint8_t>(r.get(2));
    }
    if (tag) *tag = static_cast<uint16_t>(t);
    if (slot) *slot = s;
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

// Frees both lists and zeroes both counts; the slot field is left as it was.
void tesk_svgroups_free_lists(TESK_SVGROUPS* g) {
    if (!g) return;
    std::free(g->lr);
    std::free(g->hr);
    g->lr = g->hr = nullptr;
    g->lr_count = g->hr_count = 0;
}

// Decodes the low-rate list, then the high-rate list, for tags 1 to 3; tag 0 reads nothing and
// returns 0. On full success the decoded lists replace those in *out. With a null out they are
// freed, but the position still advances and the bit count is returned. On error, partial lists
// are freed and the position is kept.
int tesk_meta_dataz2svgroupsX(int tag, int slot, const uint8_t* data, int size, int* byte_pos, int* bit_pos,
                              TESK_SVGROUPS* out) {
    if (tag == 0) return 0;
    if (tag < 1 || tag > 3) return TESK_ERR_TAG;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    TESK_SVGROUPS g{};
    g.slot = static_cast<uint8_t>(slot);
    int rc = read_group_list(r, tag, &g.lr_count, &g.lr);
    if (!rc) rc = read_group_list(r, tag, &g.hr_count, &g.hr);
    if (rc || !out) {
        tesk_svgroups_free_lists(&g);
        if (rc) return rc;
    } else {
        tesk_svgroups_free_lists(out);
        *out = g;
    }
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

// Copies a group into the set of the given slot, at the group's index, creating the slot array and
// the set when needed. Re-adding an index overwrites its copy. union_masks and systems only gain
// bits, so bits from an overwritten group remain.
int tesk_svgroupset_add(TESK_SVGROUP_SET*** sets, int slot, const TESK_SVGROUP* group, FILE* text) {
    if (!sets || !group || slot < 0 || slot >= TESK_GROUP_SLOTS) return TESK_ERR_META_GROUP;
    const int g = group->index;
    if (g >= TESK_MAX_GROUPS) return TESK_ERR_META_GROUP;
    if (!*sets) {
        *sets = static_cast<TESK_SVGROUP_SET**>(std::calloc(TESK_GROUP_SLOTS, sizeof(TESK_SVGROUP_SET*)));
        if (!*sets) return TESK_ERR_NO_MEMORY;
    }
    TESK_SVGROUP_SET*& set = (*sets)[slot];
    if (!set) {
        set = static_cast<TESK_SVGROUP_SET*>(std::calloc(1, sizeof(TESK_SVGROUP_SET)));
        if (!set) return TESK_ERR_NO_MEMORY;
    }
    // Groups must arrive in index order: every lower index must already be defined. For g = 3 the
    // mask is 0b111, so groups 0 to 2 are required. The g == 32 branch avoids a shift by the full
    // word width.
    const uint32_t lower = g == 0 ? 0u : (g == 32 ? ~0u : ((1u << g) - 1));
    if ((set->defined & lower) != lower) {
        if (text) std::fprintf(text, "SSRM2T ERROR: sv groups with lower id must defined first.\n");
        return TESK_ERR_META_GROUP;
    }
    if (!set->groups[g]) {
        set->groups[g] = static_cast<TESK_SVGROUP*>(std::malloc(sizeof(TESK_SVGROUP)));
        if (!set->groups[g]) return TESK_ERR_NO_MEMORY;
    }
    *set->groups[g] = *group;
    set->defined |= 1u << g;
    // Under the order rule, the defined bits are contiguous from 0, so the count is also the
    // highest index plus one.
    set->count = static_cast<uint8_t>(__builtin_popcount(set->defined));
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        set->union_masks[s] |= group->masks[s];
        if (group->masks[s]) set->systems |= static_cast<uint16_t>(1u << s);
    }
    return 0;
}

// Frees every group of every slot set, then each set, then the slot array, and nulls the caller's
// pointer.
void tesk_svgroupsets_free(TESK_SVGROUP_SET*** sets) {
    if (!sets || !*sets) return;
    for (int s = 0; s < TESK_GROUP_SLOTS; ++s) {
        TESK_SVGROUP_SET* set = (*sets)[s];
        if (!set) continue;
        for (auto* g : set->groups) std::free(g);
        std::free(set);
    }
    std::free(*sets);
    *sets = nullptr;
}

int tesk_meta_add_lr_svgroup(TESK_META* meta, int slot, const TESK_SVGROUP* group, FILE* text) {
    if (!meta) return TESK_ERR_META;
    const int rc = tesk_svgroupset_add(&meta->groups_b, slot, group, text);
    // Low-rate groups go to groups_b, and groups_b_count takes one bit per slot that holds a set.
    if (!rc) meta->groups_b_count |= 1ull << slot;
    return rc;
}

int tesk_meta_add_hr_svgroup(TESK_META* meta, int slot, const TESK_SVGROUP* group, FILE* text) {
    if (!meta) return TESK_ERR_META;
    const int rc = tesk_svgroupset_add(&meta->groups_a, slot, group, text);
    // High-rate groups go to groups_a, with one bit per slot in groups_a_count.
    if (!rc) meta->groups_a_count |= 1ull << slot;
    return rc;
}

// Adds the decoded lists to the metadata, creating it when needed; code -2 from
// tesk_handle_malloc_meta becomes TESK_ERR_NO_MEMORY. Once a list is added, that slot's set
// becomes the current set for its rate. A failure partway leaves the groups added so far.
int tesk_meta_import_svgroups(TESK_HANDLE* handle, const TESK_SVGROUPS* groups) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!groups) return TESK_ERR_META_GROUP;
    if (!handle->meta) {
        const int rc = tesk_handle_malloc_meta(handle);
        if (rc) return rc == -2 ? TESK_ERR_NO_MEMORY : rc;
    }
    TESK_META* m = handle->meta;
    const int slot = groups->slot;
    for (int i = 0; i < groups->lr_count; ++i) {
        const int rc = tesk_meta_add_lr_svgroup(m, slot, &groups->lr[i], nullptr);
        if (rc) return rc;
    }
    if (groups->lr_count) m->groups_b_current = m->groups_b[slot];
    for (int i = 0; i < groups->hr_count; ++i) {
        const int rc = tesk_meta_add_hr_svgroup(m, slot, &groups->hr[i], nullptr);
        if (rc) return rc;
    }
    if (groups->hr_count) m->groups_a_current = m->groups_a[slot];
    return 0;
}

int tesk_meta_tag_dataz2svgroups(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                 int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    TESK_SVGROUPS g{};
    // Decodes from a copy of the position. The caller's position is updated only after both
    // decoding and importing succeed.
    int b = byte_pos ? *byte_pos : 0, bit = bit_pos ? *bit_pos : 0;
    const int bits = tesk_meta_dataz2svgroupsX(tag, slot, data, size, &b, &bit, &g);
    if (bits < 0) return bits;
    const int rc = tag ? tesk_meta_import_svgroups(handle, &g) : 0;
    // The sets hold their own copies of the groups, so the decoded lists are always freed here.
    tesk_svgroups_free_lists(&g);
    if (rc) return rc;
    if (byte_pos) *byte_pos = b;
    if (bit_pos) *bit_pos = bit;
    return bits;
}

// Reads a complete ZM011: the header, then the body. The tag is stored in msg_handles[10], where
// tesk_groups2dataz reads it back. Returns the header bits plus the body bits.
int tesk_meta_dataz2groups_msg(TESK_HANDLE* handle, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    int b = byte_pos ? *byte_pos : 0, bit = bit_pos ? *bit_pos : 0;
    uint16_t tag = 0;
    uint8_t slot = 0;
    const int head = tesk_meta_dataz2groups(&tag, &slot, data, size, &b, &bit);
    if (head < 0) return head;
    TESK_MSG_HANDLE*& mh = handle->msg_handles[10];
    if (!mh) {
        mh = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
        if (!mh) return TESK_ERR_NO_MEMORY;
    }
    mh->tag = tag;
    const int body = tesk_meta_tag_dataz2svgroups(handle, tag, slot, data, size, &b, &bit);
    if (body < 0) return body;
    if (byte_pos) *byte_pos = b;
    if (bit_pos) *bit_pos = bit;
    return head + body;
}

// Returns 0 when there are no low-rate sets at all, and 1 when the slot's low-rate set exists and
// is the current one. Otherwise it returns -1, for example when another slot is current.
int tesk_meta_have_svgroups(const TESK_META* meta, int slot) {
    if (!meta || !meta->groups_b || !meta->groups_b_count) return 0;
    if (slot >= 0 && slot < TESK_GROUP_SLOTS && meta->groups_b[slot] && meta->groups_b[slot] == meta->groups_b_current)
        return 1;
    return -1;
}

// ------------------------------------------------------------------ writers

int tesk_svgroup2dataz(const TESK_SVGROUP* g, BITBUF* buf) {
    // Writes one group in the layout read_group expects and returns the bits written. A system is
    // flagged when its mask is non-zero, not when its count is, so a system with a count but an
    // empty mask is left out.
    if (!g) return TESK_ERR_META_GROUP;
    bitbuf_update_used(buf);
    const int start = buf ? buf->used : 0;
    uint32_t sysbits = 0;
    for (int b = 0; b < GNSS_SYS_COUNT; ++b)
        if (g->masks[TESK_WIRE_SYS[b]]) sysbits |= 1u << (15 - b);
    int rc = bitbuf_put_uint(buf, 16, sysbits);
    for (int b = 0; !rc && b < GNSS_SYS_COUNT; ++b)
        if (sysbits >> (15 - b) & 1) rc = bitbuf_put_uint(buf, 7, g->counts[TESK_WIRE_SYS[b]]);
    if (!rc) rc = bitbuf_put_uint(buf, 4, g->mode);
    if (!rc && g->mode == 0) {
        for (int b = 0; !rc && b < GNSS_SYS_COUNT; ++b) {
            const int sys = TESK_WIRE_SYS[b];
            if (!(sysbits >> (15 - b) & 1)) continue;
            // Explicit bits are capped at GNSS_MAX_SAT per system, the same cap
            // tesk_svgroup_expand_mode uses.
            const int c = g->counts[sys] > GNSS_MAX_SAT ? GNSS_MAX_SAT : g->counts[sys];
            for (int k = 0; !rc && k < c; ++k) rc = bitbuf_put_uint(buf, 1, (g->masks[sys] >> k) & 1);
        }
    }
    if (rc) return rc;
    return buf->used - start;
}

namespace {

// Writes the group count, then groups 0 to count - 1 in index order. Every index below the count
// must be present.
int put_group_set(const TESK_SVGROUP_SET* set, int tag, BITBUF* buf) {
    const int count = set ? set->count : 0;
    if (tag != 1 && count == 0) return TESK_ERR_META_GROUPS;  // tags 2 and 3 carry at least one
    // Under tag 1 the count goes into 5 bits as is, so at most 31 groups fit. Other tags send
    // count minus one, which allows up to 32, bounded also by TESK_MAX_GROUPS.
    if (count > TESK_MAX_GROUPS || (tag == 1 && count > 31)) return TESK_ERR_META_GROUPS;
    int rc = bitbuf_put_uint(buf, 5, static_cast<uint32_t>(tag == 1 ? count : count - 1));
    for (int g = 0; !rc && g < count; ++g) {
        if (!set->groups[g]) return TESK_ERR_META_GROUP;
        const int w = tesk_svgroup2dataz(set->groups[g], buf);
        if (w < 0) rc = w;
    }
    return rc;
}

}  // namespace

// Writes only the slot 0 sets: low-rate first, then high-rate. Tag 0 returns 0 before any check.
// Tags outside 1 to 3 pass the metadata checks and then write nothing. Returns the bits written.
int tesk_svgroups2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (tag == 0) return 0;
    if (!handle) return TESK_ERR_HANDLE;
    const TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    if (!m->groups_b || !m->groups_a || !m->groups_b_count || !m->groups_a_count) return TESK_ERR_META_GROUPS;
    if (tag < 1 || tag > 3) return 0;
    bitbuf_update_used(buf);
    const int start = buf ? buf->used : 0;
    int rc = put_group_set(m->groups_b[0], tag, buf);
    if (!rc) rc = put_group_set(m->groups_a[0], tag, buf);
    if (rc) return rc;
    return buf->used - start;
}

// Writes ZM011. The header has the coded number 10 and the tag from msg_handles[10], plus the low
// two bits of stream_iod as the slot when the tag is above 2. A body result below 1 is returned
// instead of the total. That includes the 0 for tag 0, even though the header was written.
int tesk_groups2dataz(TESK_HANDLE* handle, BITBUF* buf, FILE* text) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    if (text && handle->stream_iod != handle->meta->iod)
        std::fprintf(text, "SSRM2T Info ZM011: Set metadata IOD (ZDF005) to <%d> in stream but used <%d> internally.\n",
                     handle->stream_iod, handle->meta->iod);
    bitbuf_update_used(buf);
    const int start = buf ? buf->used : 0;
    const int tag = handle->msg_handles[10] ? handle->msg_handles[10]->tag : 0;
    int rc = tesk_esc_put(buf, 10, 2, 1, 5);
    if (!rc) rc = tesk_esc_put(buf, tag, 8, 0, 0);
    if (!rc && tag > 2) rc = bitbuf_put_uint(buf, 2, handle->stream_iod & 3u);
    if (rc) return rc;
    const int body = tesk_svgroups2dataz(handle, tag, buf);
    if (body < 1) return body;
    return buf->used - start;
}
