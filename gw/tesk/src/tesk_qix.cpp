// Quality indicators ZM008 and their metadata.
#include "tesk/tesk_qix.h"

#include <cstdlib>
#include <cstring>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"

using namespace tesk_detail;

namespace {

// Resolution codes count units of 1e-5.
constexpr double kQixUnit = 1e-5;
constexpr int kSatCountBits = 7;

// Type 1 selects the phase block; any other type selects the code block.
const TESK_QIX_BLOCK* block_of(const TESK_META_QIX* md, int type) { return type == 1 ? md->qix_pb : md->qix_cb; }

// Returns the other type's flag: pb_on for type 0, cb_on otherwise.
bool other_announced(const TESK_META_QIX* md, int type) { return type == 0 ? md->pb_on : md->cb_on; }

}  // namespace

int tesk_meta_new_qix(TESK_META* meta, int slot) { return tesk_meta_malloc_qix(meta, slot); }

namespace {

void read_qix_block(Rd& rd, TESK_QIX_BLOCK** block) {
    // A code of 0 means no block: b stays null and the old block is freed below.
    const uint32_t code = rd.esc(7);
    TESK_QIX_BLOCK* b = nullptr;
    if (rd.ok() && code) {
        const uint32_t count = rd.esc_max(255, 2);
        b = static_cast<TESK_QIX_BLOCK*>(std::calloc(1, sizeof(TESK_QIX_BLOCK)));
        if (!b) rd.fail(TESK_ERR_NO_MEMORY);
        if (b && count) {
            b->entries = static_cast<TESK_QIX_ENTRY*>(std::calloc(count, sizeof(TESK_QIX_ENTRY)));
            if (!b->entries) rd.fail(TESK_ERR_NO_MEMORY);
        }
        if (rd.ok()) {
            b->resolution = code * kQixUnit;
            b->count = static_cast<uint8_t>(count);
        }
        for (uint32_t j = 0; j < count && rd.ok(); ++j) {
            TESK_QIX_ENTRY& e = b->entries[j];
            read_signal_masks(rd, e.signals);
            // union_signals collects every signal used by any entry of the block.
            for (int s = 0; s < GNSS_SYS_COUNT; ++s) b->union_signals[s] |= e.signals[s];
            e.params.rice_k = static_cast<uint8_t>(rd.esc_max(255, 2));
            e.params.resolution = b->resolution;
        }
    }
    // On any read or allocation failure the new block is discarded and *block keeps its old
    // contents.
    if (!rd.ok()) {
        if (b) std::free(b->entries);
        std::free(b);
        return;
    }
    if (*block) std::free((*block)->entries);
    std::free(*block);
    *block = b;
}

int read_qix_meta(TESK_HANDLE* handle, int tag, int slot, Rd& rd) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    if (tag == 0) return 0;
    // Tag 0 reads nothing. Other tags need groups_b_current and a valid slot.
    if (!handle->meta->groups_b_current) return TESK_ERR_QIX_GROUPS;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    const int rc = tesk_meta_new_qix(handle->meta, slot);
    if (rc) return rc;
    TESK_META_QIX* rec = handle->meta->qix.slots[slot];
    rec->iod = static_cast<uint8_t>(slot);
    rec->tag = static_cast<uint8_t>(tag);
    // Tag 1 always carries both blocks, code first. Tag 2 first sends two on/off bits and then
    // only the announced blocks.
    if (tag == 1) {
        read_qix_block(rd, &rec->qix_cb);
        read_qix_block(rd, &rec->qix_pb);
    } else {
        rec->cb_on = static_cast<uint8_t>(rd.u(1));
        rec->pb_on = static_cast<uint8_t>(rd.u(1));
        if (rec->cb_on) read_qix_block(rd, &rec->qix_cb);
        if (rec->pb_on) read_qix_block(rd, &rec->qix_pb);
    }
    return rd.err;
}

void read_qix_values(Rd& rd, TLW_TESK_USE_STATES* states, const uint64_t* masks, const TESK_META_QIX* md, int type) {
    const TESK_QIX_BLOCK* blk = md ? block_of(md, type) : nullptr;
    if (!blk) return rd.fail(TESK_ERR_META_QIX);
    const bool zero_other = !other_announced(md, type);
    for (int j = 0; j < blk->count && rd.ok(); ++j) {
        const TESK_QIX_ENTRY& e = blk->entries[j];
        // n counts the values for the selected satellites and the entry's signals; the rice values
        // are read in the same order that each_entry_place visits them.
        const size_t n = entry_value_count(masks, e.signals);
        if (n == 0) continue;
        double* vals = scratch_values(n);
        rd.rice(vals, static_cast<int>(n), &e.params);
        if (!rd.ok()) break;
        size_t i = 0;
        each_entry_place(masks, e.signals, [&](int sys, int k, int bit) {
            const double v = vals[i++];
            int frq = 0, sig = 0;
            // Values equal to TESK_NODATA, and bits with no mapped signal, leave the states
            // untouched.
            if (v == TESK_NODATA || !sig_of_bit(sys, bit, &frq, &sig)) return;
            tesk_states_set_qix(states, sys, k, type, frq, sig, static_cast<float>(v));
            // When the other type is not announced, its value for the same signal is set to 0.
            if (zero_other) tesk_states_set_qix(states, sys, k, 1 - type, frq, sig, 0.0f);
        });
    }
}

}  // namespace

int tesk_meta_dataz2qix_block(TESK_QIX_BLOCK** block, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!block) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    read_qix_block(rd, block);
    return rd.finish(byte_pos, bit_pos);
}

int tesk_meta_dataz2qix(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                        int* bit_pos) {
    Rd rd(data, size, byte_pos, bit_pos);
    const int rc = read_qix_meta(handle, tag, slot, rd);
    // A negative code from the metadata read is returned before the reader finishes.
    return rc < 0 ? rc : rd.finish(byte_pos, bit_pos);
}

int tesk_dataz2qix_values(TLW_TESK_USE_STATES* states, const uint64_t* masks, const TESK_META_QIX* md, int type,
                          const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!md || !masks) return TESK_ERR_META_QIX;
    Rd rd(data, size, byte_pos, bit_pos);
    read_qix_values(rd, states, masks, md, type);
    return rd.finish(byte_pos, bit_pos);
}

int tesk_dataz2qix(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int slot, BITBUF* buf) {
    // A failed message leaves no values of an earlier one behind.
    tesk_states_reset_qix(states);
    if (!handle) return TESK_ERR_HANDLE;
    if (!states) return TESK_ERR_GENERIC;
    Rd rd = Rd::of(buf);
    // Message layout: number 7, a flag for inline metadata, the system mask, a 7-bit satellite
    // count per system, satellite mask bits, then the code and phase value blocks.
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != 7) return TESK_ERR_GENERIC;
    if (rd.u(1)) {
        const uint32_t tag = rd.esc_max(0xFFFF, 8);
        if (!rd.ok()) return rd.err;
        const int64_t before = rd.r.pos();
        const int m = read_qix_meta(handle, static_cast<int>(tag), slot, rd);
        if (m < 0) return m;
        // When the metadata body consumed no bits, as with tag 0, the call returns 0 with buf
        // unchanged. Otherwise the slot just read becomes current.
        if (rd.r.pos() == before) return 0;
        handle->meta->qix.current = handle->meta->qix.slots[slot];
    }
    if (!rd.ok()) return rd.err;
    const TESK_META_QIX* md = handle->meta ? handle->meta->qix.current : nullptr;
    if (!md) return TESK_ERR_META_QIX;
    const uint16_t systems = read_system_mask(rd);
    if (!rd.ok()) return rd.err;
    if (!systems) return 0;
    int counts[GNSS_SYS_COUNT] = {};
    bool any = false;
    for (int w = 0; w < GNSS_SYS_COUNT && rd.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!(systems >> sys & 1)) continue;
        counts[sys] = static_cast<int>(rd.u(kSatCountBits));
        // A count larger than the system's satellite total is rejected.
        if (counts[sys] > GNSS_SAT_COUNT[sys]) return TESK_ERR_GROUP_PRN;
        any |= counts[sys] > 0;
    }
    if (!rd.ok()) return rd.err;
    if (!any) return 0;
    uint64_t masks[GNSS_SYS_COUNT] = {};
    // Unannounced systems have count 0, so they read no mask bits here.
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int k = 0; k < counts[sys]; ++k)
            if (rd.u(1)) masks[sys] |= 1ull << k;
    }
    for (int type = 0; type < 2 && rd.ok(); ++type) {
        if (!(type == 0 ? md->cb_on : md->pb_on)) continue;
        read_qix_values(rd, states, masks, md, type);
    }
    if (!rd.ok()) {
        // States are cleared again so a failed message leaves no partial values.
        tesk_states_reset_qix(states);
        return rd.err;
    }
    rd.r.store(buf);
    return rd.bits();
}

// ----------------------------------------------------------------- writers

int tesk_meta_qix_block2dataz(const TESK_QIX_BLOCK* block, BITBUF* buf) {
    Wr wr(buf);
    // A null block is written as code 0, which the reader turns back into no block.
    const int64_t code = block ? tesk_quantize(block->resolution, kQixUnit) : 0;
    wr.esc(code, 7);
    if (code > 0) {
        wr.esc(block->count, 2);
        for (int j = 0; j < block->count && wr.ok(); ++j) {
            write_signal_masks(wr, block->entries[j].signals);
            wr.esc(block->entries[j].params.rice_k, 2);
        }
    }
    return wr.finish();
}

int tesk_meta_qix2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_META;
    // This writes the current record, not a slot, with the same tag layout the reader expects.
    const TESK_META_QIX* md = handle->meta->qix.current;
    if (!md) return TESK_ERR_META_QIX;
    if (tag == 0) return 0;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    Wr wr(buf);
    if (tag == 2) {
        wr.u(1, md->cb_on ? 1 : 0);
        wr.u(1, md->pb_on ? 1 : 0);
    }
    if (wr.ok() && (tag == 1 || md->cb_on)) wr.fail(tesk_meta_qix_block2dataz(md->qix_cb, buf));
    if (wr.ok() && (tag == 1 || md->pb_on)) wr.fail(tesk_meta_qix_block2dataz(md->qix_pb, buf));
    return wr.finish();
}

int tesk_qix_values2dataz(const TLW_TESK_USE_STATES* states, const uint64_t* masks, const TESK_META_QIX* md, int type,
                          BITBUF* buf, TESK_RICE_STATS* stats) {
    if (!md || !masks || !states) return TESK_ERR_META_QIX;
    const TESK_QIX_BLOCK* blk = block_of(md, type);
    if (!blk) return TESK_ERR_META_QIX;
    Wr wr(buf);
    for (int j = 0; j < blk->count && wr.ok(); ++j) {
        const TESK_QIX_ENTRY& e = blk->entries[j];
        const size_t n = entry_value_count(masks, e.signals);
        if (n == 0) continue;
        double* vals = scratch_values(n);
        size_t i = 0;
        each_entry_place(masks, e.signals, [&](int sys, int k, int bit) {
            const TESK_QIX_ITEM* it = states->qix.has(sys, k) ? states->qix.item(sys, k) : nullptr;
            // Satellites or signals with no stored value are sent as TESK_NODATA, in the order the
            // reader assigns values.
            vals[i++] = it && (it->sig_mask[type] >> bit & 1) ? it->q[type][bit] : TESK_NODATA;
        });
        put_rice_values(wr, vals, n, &e.params, 0, stats ? &stats[j] : nullptr);
    }
    return wr.finish();
}

int tesk_qix2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_SV_MSG_HANDLE* sel, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_META_QIX;
    TESK_META_QIX* md = handle->meta->qix.current;
    if (!md) return TESK_ERR_META_QIX;
    if (md->off) return 0;
    if (!states || !sel) return TESK_ERR_SV_MSG_HANDLE;
    uint64_t masks[GNSS_SYS_COUNT];
    bool announced[GNSS_SYS_COUNT];
    bool any = false;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        // Only satellites that have values and are also selected are sent. If none remain, nothing
        // is written.
        masks[s] = states->qix.masks[s] & sel->sv_mask[s];
        announced[s] = masks[s] != 0;
        any |= announced[s];
    }
    if (!any) return 0;
    Wr wr(buf);
    wr.esc(7, 2, 1, 5);
    // Flag 1 means the metadata follows inline; a meta_apart record writes 0 and skips it.
    wr.u(1, md->meta_apart ? 0 : 1);
    if (!md->meta_apart) {
        wr.esc(md->tag, 8);
        if (wr.ok()) {
            const int m = tesk_meta_qix2dataz(handle, md->tag, buf);
            // Only a positive bit count from the metadata writer lets the message continue.
            if (m < 1) return m;
        }
    }
    write_system_mask(wr, announced);
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        // The count is the highest set satellite index plus one. Mask 0b1010 gives count 4 and the
        // bits 0,1,0,1, lowest first, matching the reader.
        if (announced[sys]) wr.u(kSatCountBits, static_cast<uint32_t>(64 - __builtin_clzll(masks[sys])));
    }
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!announced[sys]) continue;
        const int n = 64 - __builtin_clzll(masks[sys]);
        for (int k = 0; k < n; ++k) wr.u(1, static_cast<uint32_t>(masks[sys] >> k & 1));
    }
    // Rice statistics are kept per block entry. Epoch and size are recorded only when bits were
    // written, with nsat counting every sent satellite.
    TESK_STATS_QUALITY* st = handle->stats ? handle->stats->quality : nullptr;
    for (int type = 0; type < 2 && wr.ok(); ++type) {
        // The current record's flags choose the value blocks, code before phase, as the reader
        // does.
        if (!(type == 0 ? md->cb_on : md->pb_on)) continue;
        const TESK_QIX_BLOCK* blk = block_of(md, type);
        TESK_RICE_STATS* rs =
            st && blk ? tesk_stats_list_rice(type == 0 ? &st->code_bias : &st->phase_bias, blk->count) : nullptr;
        wr.fail(tesk_qix_values2dataz(states, masks, md, type, buf, rs));
    }
    const int bits = wr.finish();
    if (st && bits > 0) {
        int nsat = 0;
        for (const uint64_t m : masks) nsat += __builtin_popcountll(m);
        st->epoch = states->time;
        tesk_stats_set_size(&st->size, bits, static_cast<uint16_t>(nsat));
    }
    return bits;
}
