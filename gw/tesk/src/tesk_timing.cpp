// Time tags, ZM009 and timing parameter sets.
#include "tesk/tesk_timing.h"

#include <cmath>
#include <cstdlib>
#include "gnss_base/gnss_consts.h"

#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_result.h"

using tesk_detail::BitReader;

namespace {

// Per type of time tag: seconds per coded unit, field width in bits, and the period in seconds
// that the written value wraps at.
struct TimeTagDef {
    int resolution;
    int width;
    int period;
};

// Rows are indexed by tag types 0 to 6. Type 6 also carries a 12-bit week before its field, and
// type 7 has no field.
const TimeTagDef kTimeTags[7] = {
    {30, 7, 3600}, {5, 10, 3600}, {1, 10, 900}, {1, 12, 3600}, {1, 17, 86400}, {1, 20, 604800}, {1, 20, 604800},
};

// Reads a time tag. Type 6 first reads a 12-bit week, then the field is multiplied by the
// resolution; for example, type 1 with a coded 100 gives 500 s. Types 7 and up yield a zero time
// without reading anything.
int read_time_tag(BitReader& r, int type, TESK_TIME* out) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    TESK_TIME t{0, 0.0};
    if (type < 7) {
        if (!r.have(tesk_time_tag_bits(type))) return BITBUF_ERR_SPACE;
        if (type == 6) t.week = static_cast<uint16_t>(r.get(12));
        const uint32_t n = r.get(kTimeTags[type].width);
        t.sec = static_cast<double>(n) * kTimeTags[type].resolution;
        // Seconds past a full week are carried into the week number, so one and a half weeks of
        // seconds become week + 1 and half a week.
        if (t.sec >= GNSS_WEEK_SECONDS) {
            const double weeks = std::floor(t.sec / GNSS_WEEK_SECONDS);
            t.week = static_cast<uint16_t>(t.week + weeks);
            t.sec -= weeks * GNSS_WEEK_SECONDS;
        }
    }
    if (out) *out = t;
    return 0;
}

}  // namespace

// Bits per type are the field width, plus 12 for type 6's week; type 7 has none. So type 0 takes 7
// bits and type 6 takes 32. Out-of-range types give -1.
int tesk_time_tag_bits(int type) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return -1;
    if (type == 7) return 0;
    return kTimeTags[type].width + (type == 6 ? 12 : 0);
}

// Reads from raw data. The caller's position advances only when the tag was read in full.
int tesk_get_time_tag(int type, TESK_TIME* out, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int rc = read_time_tag(r, type, out);
    if (!rc) r.store(byte_pos, bit_pos);
    return rc;
}

int tesk_get_time_tag_buf(int type, TESK_TIME* out, BITBUF* buf) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    // Checking space for the whole tag first means a short buffer fails before any bit is read.
    const int rc = bitbuf_check_space(buf, tesk_time_tag_bits(type));
    if (rc) return rc;
    BitReader r = BitReader::of(buf);
    const int rc2 = read_time_tag(r, type, out);
    if (!rc2) r.store(buf);
    return rc2;
}

namespace {

// Builds the field value. Whole seconds are taken, with negative or non-finite values becoming 0,
// then reduced modulo the period, passed to tesk_quantize with the resolution, and masked to the
// width. For type 0, 4000.7 s becomes 400 s before quantizing. The week is not part of this field.
uint32_t time_field(int type, const TESK_TIME* t) {
    const TimeTagDef& d = kTimeTags[type];
    double whole = std::floor(t->sec);
    if (!std::isfinite(whole) || whole < 0) whole = 0;
    const double in_period = std::fmod(whole, static_cast<double>(d.period));
    const int64_t q = tesk_quantize(in_period, d.resolution);
    return static_cast<uint32_t>(q) & ((1u << d.width) - 1);
}

}  // namespace

// Writes without a space check; tesk_put_time_tag_buf checks before calling here. Type 7 writes
// nothing, and type 6 writes the low 12 bits of the week first.
int tesk_put_time_tag(int type, const TESK_TIME* t, uint8_t* data, int* byte_pos, int* bit_pos) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    if (type == 7) return 0;
    if (!t) return TESK_ERR_GENERIC;
    if (type == 6) bitbuf_raw_put_bits(data, byte_pos, bit_pos, 12, t->week & 0xFFFu);
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, kTimeTags[type].width, time_field(type, t));
    return 0;
}

// After writing through the buffer's raw position, buf->used is refreshed so it counts the new
// bits.
int tesk_put_time_tag_buf(int type, const TESK_TIME* t, BITBUF* buf) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    if (!t) return TESK_ERR_GENERIC;
    const int rc = bitbuf_check_space(buf, tesk_time_tag_bits(type));
    if (rc) return rc;
    const int rc2 = tesk_put_time_tag(type, t, buf->data, &buf->byte_pos, &buf->bit_pos);
    bitbuf_update_used(buf);
    return rc2;
}

// Decodes ZM009: the number must decode to 8, then come the tag type and the time. The type is
// also recorded in the metadata when a metadata record exists. Returns the bits read, and the
// position advances only on success.
int tesk_dataz2time_tag(TESK_TIME* out, TESK_HANDLE* handle, const uint8_t* data, int size, int* byte_pos,
                        int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    uint32_t number = 0, type = 0;
    int rc = tesk_detail::esc_read(r, 2, 1, 5, &number);
    if (rc) return rc;
    if (number != 8) return TESK_ERR_MSG_ID;
    rc = tesk_detail::esc_read(r, 2, 1, 0, &type);
    if (rc) return rc;
    if (type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    rc = read_time_tag(r, static_cast<int>(type), out);
    if (rc) return rc;
    if (handle->meta) handle->meta->time_tag_type = static_cast<uint8_t>(type);
    r.store(byte_pos, bit_pos);
    return static_cast<int>(r.pos() - start);
}

// Encodes ZM009 in the reader's layout and returns the bits this message added.
int tesk_time_tag2dataz(const TESK_TIME* t, int type, BITBUF* buf) {
    if (type < 0 || type >= TESK_TIME_TAG_TYPES) return TESK_ERR_TIME_TAG;
    if (!buf) return BITBUF_ERR_NULL;
    bitbuf_update_used(buf);
    const int start = buf->used;
    int rc = tesk_esc_put(buf, 8, 2, 1, 5);
    if (!rc) rc = tesk_esc_put(buf, type, 2, 1, 0);
    if (!rc) rc = tesk_put_time_tag_buf(type, t, buf);
    if (rc) return rc;
    return buf->used - start;
}

// ------------------------------------------------------------ timing sets

int tesk_LookupTimingParameters(const TESK_TIMING_LIST* list, const TESK_TIMING_SET* key) {
    if (!list || !key) return 0;
    for (int j = 0; j < list->count && j < TESK_TIMING_MAX; ++j) {
        const TESK_TIMING_SET* s = list->sets[j];
        if (s && s->interval == key->interval && s->offset == key->offset) return j + 1;
    }
    return 0;
}

// Frees the three id bit sets, then the set, and nulls the caller's pointer.
void tesk_timing_set_free(TESK_TIMING_SET** set) {
    if (!set || !*set) return;
    tesk_bits_free(&(*set)->groups);
    tesk_bits_free(&(*set)->grids);
    tesk_bits_free(&(*set)->regions);
    std::free(*set);
    *set = nullptr;
}

namespace {

// Makes dst cover src's bit width, creating or growing it, then sets each id that
// tesk_bits_get_list0 lists. In that list, element 0 holds the count. Bits already in dst are
// kept, so the result is the union of both.
int merge_ids(TESK_BITS** dst, TESK_BITS* src) {
    if (!src) return 0;
    if (!*dst) {
        const int rc = tesk_bits_malloc(dst, src->nbits > 0 ? src->nbits : 1);
        if (rc) return rc;
    } else if (src->nbits > (*dst)->nbits) {
        const int rc = tesk_bits_resize(*dst, src->nbits);
        if (rc) return rc;
    }
    const uint16_t* ids = tesk_bits_get_list0(src);
    if (!ids && src->nbits > 0) return TESK_ERR_BITS;
    for (int j = 0; ids && j < ids[0]; ++j) {
        const int rc = tesk_bits_set(*dst, ids[1 + j]);
        if (rc) return rc;
    }
    return 0;
}

// An empty set, marked by interval 0, first takes on the key's interval and offset; after that the
// timing must match. A non-zero key flag replaces the flag. Each id list present in the key is
// merged in, and its bit is recorded in id_lists.
int merge_set(TESK_TIMING_SET* s, const TESK_TIMING_SET* key) {
    if (s->interval == 0) {
        s->interval = key->interval;
        s->offset = key->offset;
    }
    if (s->interval != key->interval || s->offset != key->offset) return TESK_ERR_TIMING;
    if (key->flag) s->flag = key->flag;
    const struct {
        TESK_BITS* TESK_TIMING_SET::*m;
        uint8_t bit;
    } lists[] = {
        {&TESK_TIMING_SET::groups, TESK_IDL_GROUPS},
        {&TESK_TIMING_SET::grids, TESK_IDL_GRIDS},
        {&TESK_TIMING_SET::regions, TESK_IDL_REGIONS},
    };
    for (const auto& l : lists) {
        if (!(key->*l.m)) continue;
        const int rc = merge_ids(&(s->*l.m), key->*l.m);
        if (rc) return rc;
        s->id_lists |= l.bit;
    }
    return 0;
}

}  // namespace

// Merges the key into the set with the same timing, or appends a new set. The fullness check comes
// before the lookup, so a full list refuses even a key that would only merge. If merging into a
// new set fails, that set is freed and the count stays the same.
int tesk_timing_add_or_merge(TESK_TIMING_LIST* list, const TESK_TIMING_SET* key, FILE* dbg) {
    if (!list) return TESK_ERR_TIMING_SET;
    if (!key) return TESK_ERR_TIMING;
    if (list->count > TESK_TIMING_MAX - 1) return TESK_ERR_META;
    const int found = tesk_LookupTimingParameters(list, key);
    if (dbg) std::fprintf(dbg, "tesk_LookupTimingParameters()= %d\n", found);
    if (found) return merge_set(list->sets[found - 1], key);
    TESK_TIMING_SET*& slot = list->sets[list->count];
    // The slot past the count may still hold an old set, so it is freed before the new one is
    // allocated.
    tesk_timing_set_free(&slot);
    slot = static_cast<TESK_TIMING_SET*>(std::calloc(1, sizeof(TESK_TIMING_SET)));
    if (!slot) return TESK_ERR_NO_MEMORY;
    const int rc = merge_set(slot, key);
    if (rc) {
        tesk_timing_set_free(&slot);
        return rc;
    }
    ++list->count;
    return 0;
}

// Creates the list on first use, then adds or merges the key.
int tesk_AddTimingParametersX(TESK_TIMING_LIST** list, const TESK_TIMING_SET* key, FILE* dbg) {
    if (!list) return TESK_ERR_TIMING_SET;
    if (!key) return TESK_ERR_TIMING;
    if (dbg) std::fprintf(dbg, "tesk_AddTimingParametersX()\n");
    if (!*list) {
        *list = static_cast<TESK_TIMING_LIST*>(std::calloc(1, sizeof(TESK_TIMING_LIST)));
        if (!*list) return TESK_ERR_NO_MEMORY;
    }
    return tesk_timing_add_or_merge(*list, key, dbg);
}

void tesk_timing_list_free(TESK_TIMING_LIST** list) {
    if (!list || !*list) return;
    for (auto*& s : (*list)->sets) tesk_timing_set_free(&s);
    std::free(*list);
    *list = nullptr;
}

// Rebuilds dst by adding each set of src. Sets with equal timing merge, so such duplicates in src
// become one set in dst. On failure, dst keeps the sets copied so far.
int tesk_timing_list_copy(TESK_TIMING_LIST** dst, const TESK_TIMING_LIST* src) {
    if (!dst || !src) return TESK_ERR_TIMING;
    tesk_timing_list_free(dst);
    for (int j = 0; j < src->count && j < TESK_TIMING_MAX; ++j) {
        if (!src->sets[j]) continue;
        const int rc = tesk_AddTimingParametersX(dst, src->sets[j], nullptr);
        if (rc) return rc;
    }
    return 0;
}

namespace {

// The list slot of a kind and IOD slot, or a failure code.
int timing_slot(const TESK_META* meta, int kind, int slot, TESK_TIMING_LIST*** out) {
    // Kinds 1 to 7 select a metadata block by IOD slot; kinds 4 and 7 share the tropo block but
    // need its grid or regional bits. Any other kind succeeds with a null list, which callers
    // treat as nothing to do.
    if (!meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    auto rec = [slot](const auto& blk) { return blk.slots ? blk.slots[slot] : nullptr; };
    switch (kind) {
        case 1: {
            auto* r = rec(meta->highrate);
            if (!r) return TESK_ERR_META_HIGHRATE;
            *out = &r->timing;
            return 0;
        }
        case 2: {
            auto* r = rec(meta->lowrate);
            if (!r) return TESK_ERR_META_LOWRATE;
            *out = &r->timing;
            return 0;
        }
        case 3: {
            auto* r = rec(meta->ionogrid);
            if (!r) return TESK_ERR_META_IONOGRID;
            *out = &r->timing;
            return 0;
        }
        case 4:
        case 7: {
            auto* r = rec(meta->tropo);
            if (!r) return TESK_ERR_META_TROPO;
            if (kind == 4 && !r->grid_bits) return TESK_ERR_META_TROPOGRID;
            if (kind == 7 && !r->reg_bits) return TESK_ERR_META_REG_TROPO;
            *out = kind == 4 ? &r->timing_grid : &r->timing_reg;
            return 0;
        }
        case 5: {
            auto* r = rec(meta->regsviono);
            if (!r) return TESK_ERR_META_REG_SV_IONO;
            *out = &r->timing;
            return 0;
        }
        case 6: {
            auto* r = rec(meta->gloiono);
            if (!r) return TESK_ERR_META_GLO_IONO;
            *out = &r->timing;
            return 0;
        }
        default: *out = nullptr; return 0;
    }
}

}  // namespace

// Adds a timing set to the list for the given kind and slot. An unhandled kind only prints a
// warning and returns 0.
int tesk_meta_add_timing(TESK_META* meta, int kind, int slot, const TESK_TIMING_SET* key, FILE* dbg) {
    TESK_TIMING_LIST** list = nullptr;
    const int rc = timing_slot(meta, kind, slot, &list);
    if (rc) return rc;
    if (!list) {
        if (dbg) std::fprintf(dbg, "SSRM2T WARNING: Add TimingParameters for ZM%03d\n", kind);
        return 0;
    }
    return tesk_AddTimingParametersX(list, key, dbg);
}

// Returns null on any failure and for unhandled kinds.
TESK_TIMING_LIST* tesk_meta_get_timing(const TESK_META* meta, int slot, int kind) {
    TESK_TIMING_LIST** list = nullptr;
    if (timing_slot(meta, kind, slot, &list) || !list) return nullptr;
    return *list;
}

// Region ids start at 1 and are tested as bit region_id - 1; ids below 1 are never found.
bool tesk_timing_has_region(const TESK_TIMING_LIST* list, int region_id) {
    if (!list || region_id < 1) return false;
    for (int j = 0; j < list->count && j < TESK_TIMING_MAX; ++j)
        if (list->sets[j] && tesk_bits_test(list->sets[j]->regions, region_id - 1)) return true;
    return false;
}

// Reads a timing block. Type 1 starts with a 5-bit group width minus one; type 2 starts with an
// escape field that is read and skipped. Then comes the set count minus one, and for each set the
// interval minus one, the offset and, for type 1, the group value. Each set is added or merged; an
// error leaves the sets added so far.
int tesk_get_timing_block(TESK_TIMING_LIST** list, int type, BITBUF* buf) {
    if (!list) return TESK_ERR_TIMING_SET;
    if (type < 0 || type > 2) return TESK_ERR_TIMING;
    int err = 0;
    int width = 0;
    if (type == 1) {
        width = static_cast<int>(bitbuf_get_uint(buf, 5, &err)) + 1;
        if (err) return err;
    } else if (type == 2) {
        (void)tesk_esc_get_buf(buf, &err, 4, 0, 0);
        if (err) return err;
    }
    const uint32_t nsets = tesk_esc_get_buf(buf, &err, 3, 0, 0);
    if (err) return err;
    // A coded count of 255 returns at once, with no sets read.
    if (nsets == 255) return 0;
    for (uint32_t j = 0; j <= nsets; ++j) {
        TESK_TIMING_SET key{};
        const uint32_t interval = tesk_esc_get_buf(buf, &err, 6, 0, 0);
        if (err) return err;
        if (interval == UINT32_MAX) return TESK_ERR_TIMING;  // interval would wrap to 0
        // Intervals are sent minus one, so a coded 9 gives an interval of 10.
        key.interval = interval + 1;
        key.offset = tesk_esc_get_buf(buf, &err, 6, 0, 0);
        if (err) return err;
        if (type == 1) {
            const uint32_t group = bitbuf_get_uint(buf, width, &err);
            if (err) return err;
            // The type 1 group value must be non-zero but is not stored in the set.
            if (group == 0) return TESK_ERR_TIMING_GROUPS;
        }
        const int rc = tesk_AddTimingParametersX(list, &key, nullptr);
        if (rc) return rc;
    }
    return 0;
}

// Reads a timing block from raw data through a buffer view. The view's length is the bits left
// after the start position, and 0 is passed when that would overflow an int. The position is
// written back only on success.
int tesk_get_timing_block_raw(TESK_TIMING_LIST** list, int type, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos) {
    const int64_t start = static_cast<int64_t>(byte_pos ? *byte_pos : 0) * 8 + (bit_pos ? *bit_pos : 0);
    const int64_t left = static_cast<int64_t>(size) * 8 - start;
    BITBUF view{};
    // The view never writes: reading through it leaves the payload untouched.
    int rc = bitbuf_attach(const_cast<uint8_t*>(data), byte_pos, bit_pos, &view,
                           left > INT32_MAX - start ? 0 : static_cast<int>(left));
    if (!rc && !data) rc = BITBUF_ERR_NODATA;
    if (!rc) rc = tesk_get_timing_block(list, type, &view);
    if (!rc) bitbuf_get_position(&view, data, byte_pos, bit_pos);
    return rc;
}

// Writes the reverse of tesk_get_timing_block. Types 1 and 2 need a positive width, and type 1
// accepts at most 32. Each set must have a non-zero interval.
int tesk_put_timing_block(const TESK_TIMING_LIST* list, int type, int width, BITBUF* buf) {
    if (!list || list->count == 0 || type < 0 || type > 2) return TESK_ERR_TIMING_SET;
    if ((type == 1 || type == 2) && width <= 0) return TESK_ERR_TIMING_SET;
    if (type == 1 && width > 32) return TESK_ERR_TIMING_SET;
    int rc = 0;
    if (type == 1)
        rc = bitbuf_put_uint(buf, 5, static_cast<uint32_t>(width - 1));
    else if (type == 2)
        rc = tesk_esc_put(buf, width - 1, 4, 0, 0);
    if (!rc) rc = tesk_esc_put(buf, list->count - 1, 3, 0, 0);
    for (int j = 0; !rc && j < list->count; ++j) {
        const TESK_TIMING_SET* s = list->sets[j];
        if (!s || s->interval == 0) return TESK_ERR_TIMING;
        rc = tesk_esc_put(buf, static_cast<int64_t>(s->interval) - 1, 6, 0, 0);
        if (!rc) rc = tesk_esc_put(buf, s->offset, 6, 0, 0);
        if (!rc && type == 1) {
            // The group value: the set's group ids as a bit field of the width.
            const uint64_t word = s->groups && s->groups->nwords ? s->groups->words[0] : 0;
            // The group value is the low width bits of the first word of the set's group bits. For
            // width 3 and word 0b1010 it is 2; a zero value fails.
            const uint32_t value = static_cast<uint32_t>(width >= 32 ? word : word & ((1ull << width) - 1));
            if (!value) return TESK_ERR_TIMING_GROUPS;
            rc = bitbuf_put_uint(buf, width, value);
        }
    }
    return rc;
}

// number is 1-based. On success, *masks points into the stored group, so it is valid only while
// that group stays in the set.
int tesk_group_list_get_sv_masks(const TESK_SVGROUP_SET* set, int number, const uint64_t** masks) {
    if (!set || !masks || number < 1 || number > TESK_MAX_GROUPS || number > set->count) return TESK_ERR_META;
    const TESK_SVGROUP* g = set->groups[number - 1];
    if (!g) return TESK_ERR_META;
    *masks = g->masks;
    return 0;
}
