// Metadata message ZM012: the walk, the metadata tag record, the kind table,
// the shared metadata elements and the block and ZM012 writers.
#include "tesk/tesk_meta.h"

#include <cstdlib>
#include <cstring>

#include "tesk/tesk_atmo.h"
#include "tesk/tesk_grid_writer.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_qix.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"
#include "tesk_stash.h"

using namespace tesk_detail;

// ------------------------------------------------------- metadata tag record

int tesk_handle_AddMetadataTagX(TESK_HANDLE* handle, int kind, int tag, int slot) {
    // Every kind's tag goes into a lazily created table of TESK_TAG_KINDS entries. Kinds 6 and 8
    // also keep the tag per IOD slot in their own record, which is created with iod set to the
    // slot if it is missing. For other kinds the function returns before slot is checked, so slot
    // is ignored for them.
    if (!handle) return TESK_ERR_HANDLE;
    if (kind < 1 || kind > TESK_TAG_KINDS) return TESK_ERR_MSG_ID;
    TESK_TRANS*& tr = handle->trans;
    if (!tr) {
        tr = static_cast<TESK_TRANS*>(std::calloc(1, sizeof(TESK_TRANS)));
        if (!tr) return TESK_ERR_NO_MEMORY;
    }
    if (!tr->tags) {
        tr->tags = static_cast<uint16_t*>(std::calloc(TESK_TAG_KINDS, sizeof(uint16_t)));
        if (!tr->tags) return TESK_ERR_NO_MEMORY;
    }
    tr->tags[kind - 1] = static_cast<uint16_t>(tag);
    std::printf("DBG: tesk_handle_AddMetadataTagX(%i,%i,%i)\n", kind, tag, slot);
    // Only kinds 6 and 8 need the slot, the metadata and a per-slot record beyond this point.
    if (kind != 6 && kind != 8) return 0;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    TESK_META* m = handle->meta;
    if (kind == 6) {
        if (!tesk_meta_have_glo_iono(m, slot)) {
            const int rc = tesk_meta_malloc_gloiono(m, slot);
            if (rc) return rc;
            m->gloiono.slots[slot]->iod = static_cast<uint8_t>(slot);
        }
        m->gloiono.slots[slot]->tag = static_cast<uint16_t>(tag);
    } else {
        if (!tesk_meta_have_qix(m, slot)) {
            const int rc = tesk_meta_new_qix(m, slot);
            if (rc) return rc;
            m->qix.slots[slot]->iod = static_cast<uint8_t>(slot);
        }
        m->qix.slots[slot]->tag = static_cast<uint8_t>(tag);
    }
    return 0;
}

// Kinds 6, 8 and 7 read the tag from their per-slot record; the others read it from the handle's
// table. 0 means no tag, and block_out then writes nothing for that kind.
int tesk_meta_get_tag(const TESK_HANDLE* handle, int kind, int slot) {
    if (!handle) return 0;
    const TESK_META* m = handle->meta;
    if (kind == 6) return m && tesk_meta_have_glo_iono(m, slot) ? m->gloiono.slots[slot]->tag : 0;
    if (kind == 8) return m && tesk_meta_have_qix(m, slot) ? m->qix.slots[slot]->tag : 0;
    if (kind == 7) return m && tesk_meta_have_regionaltropo(m, slot) ? m->tropo.slots[slot]->reg_tag : 0;
    if (kind < 1 || kind > TESK_TAG_KINDS || !handle->trans || !handle->trans->tags) return 0;
    return handle->trans->tags[kind - 1];
}

int tesk_handle_free_trans(TESK_TRANS** trans) {
    if (!trans) return TESK_ERR_TRANS;
    return tesk_trans_free(trans);
}

int tesk_handle_free_meta_log(TESK_HANDLE* handle) {
    if (!handle) return -1;
    return tesk_meta_log_free(&handle->meta_log);
}

// ------------------------------------------------------------ kind table

namespace {

int write_qix_block_of_kind(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    const TESK_META* m = handle ? handle->meta : nullptr;
    // A current record whose IOD slot no longer holds a record is reported as TESK_ERR_META_QIX.
    // That code is in kind 8's absent pair, so block_out silently skips the block.
    if (!m || !m->qix.current || !tesk_meta_have_qix(m, m->qix.current->iod)) return TESK_ERR_META_QIX;
    return tesk_meta_qix2dataz(handle, tag, buf);
}

// clang-format off
// Kind 7 (regional troposphere model) is filled in with its codec; until
// then its blocks are skipped and not written.
const TESK_META_KIND_CODEC kKinds[TESK_TAG_KINDS] = {
    /*  1 */ {tesk_meta_dataz2highrate, tesk_meta_highrate2dataz, {TESK_ERR_META_HIGHRATE, TESK_ERR_META_HIGHRATE}},
    /*  2 */ {tesk_meta_dataz2lowrate, tesk_meta_lowrate2dataz, {TESK_ERR_META_LOWRATE, TESK_ERR_META_LOWRATE}},
    /*  3 */ {tesk_meta_dataz2ionogrid, tesk_meta_ionogrid2dataz, {TESK_ERR_META_IONOGRID, TESK_ERR_META_IONOGRID}},
    /*  4 */ {tesk_meta_dataz2tropogrid, tesk_meta_tropogrid2dataz, {TESK_ERR_META_TROPO, TESK_ERR_META_TROPO}},
    /*  5 */ {tesk_meta_dataz2reg_sv_iono, tesk_meta_reg_sv_iono2dataz, {TESK_ERR_META_REG_SV_IONO, TESK_ERR_HANDLE}},
    /*  6 */ {tesk_meta_dataz2globaliono, tesk_meta_globaliono2dataz, {TESK_ERR_META_GLO_IONO, TESK_ERR_HANDLE}},
    /*  7 */ {tesk_meta_dataz2regionaltropo, tesk_meta_regionaltropo2dataz, {TESK_ERR_META_REG_TROPO, TESK_ERR_HANDLE}},
    /*  8 */ {tesk_meta_dataz2qix, write_qix_block_of_kind, {TESK_ERR_META_QIX, TESK_ERR_QIX_GROUPS}},
    /*  9 */ {nullptr, nullptr, {0, 0}},
    /* 10 */ {nullptr, nullptr, {0, 0}},
    /* 11 */ {tesk_meta_tag_dataz2svgroups, tesk_svgroups2dataz, {TESK_ERR_META_GROUP, TESK_ERR_META_GROUPS}},
    /* 12 */ {nullptr, nullptr, {0, 0}},
    /* 13 */ {tesk_meta_dataz2griddefs_block, tesk_griddefs2dataz_ZMB013, {TESK_ERR_META_GRIDS, TESK_ERR_META_GRID}},
    /* 14 */ {nullptr, nullptr, {0, 0}},
    /* 15 */ {nullptr, nullptr, {0, 0}},
    /* 16 */ {nullptr, nullptr, {0, 0}},
    /* 17 */ {nullptr, nullptr, {0, 0}},
    /* 18 */ {nullptr, nullptr, {0, 0}},
    /* 19 */ {nullptr, nullptr, {0, 0}},
    /* 20 */ {nullptr, nullptr, {0, 0}},
    /* 21 */ {nullptr, nullptr, {0, 0}},
    /* 22 */ {nullptr, nullptr, {0, 0}},
    /* 23 */ {nullptr, tesk_meta_sv_atc_mode2dataz, {TESK_ERR_ATX_MODE, TESK_ERR_ATX_MODE}},
    /* 24 */ {nullptr, nullptr, {0, 0}},
    /* 25 */ {tesk_meta_dataz2msg_mask, tesk_meta_msg_mask2dataz, {0, 0}},
};
// clang-format on

}  // namespace

const TESK_META_KIND_CODEC* tesk_meta_kind_codec(int kind) {
    // The lookup is 1-based, with null outside 1..TESK_TAG_KINDS. Entries with a null read make
    // tesk_meta_decode_block return TESK_ERR_MSG_ID; entries with a null write are skipped by
    // block_out. The absent pair lists writer errors that mean there is nothing to write.
    return kind >= 1 && kind <= TESK_TAG_KINDS ? &kKinds[kind - 1] : nullptr;
}

// ------------------------------------------------------------------- walk

int tesk_meta_dataz2ZM012_header(uint8_t* iod, BITBUF* buf) {
    Rd rd = Rd::of(buf);
    // The wire carries the message number minus one, so ZM012 arrives as 11, the value
    // tesk_meta2dataz_ZM012 writes.
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number + 1 != 12) return TESK_ERR_GENERIC;
    const uint32_t i = rd.esc(2, 2, 0);
    if (!rd.ok()) return rd.err;
    if (i >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    // The cursor is stored back into buf only after every check passes, so a rejected header
    // leaves buf where it was.
    rd.r.store(buf);
    if (iod) *iod = static_cast<uint8_t>(i);
    return 0;
}

int tesk_meta_dataz2block_header(TESK_BLOCK_HEADER* hdr, BITBUF* buf) {
    Rd rd = Rd::of(buf);
    const uint32_t tag = rd.esc(8);
    if (!rd.ok()) return rd.err;
    // Tag 0 ends the block walk and has no kind or length after it.
    if (tag == 0) {
        rd.r.store(buf);
        if (hdr) hdr->tag = 0;
        return 0;
    }
    const uint32_t kind = rd.esc(8);
    // A 13-bit length allows at most 8191 body bits.
    const uint32_t length = rd.u(13);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    if (hdr) {
        // Decoded values are clamped to the widths of the header fields.
        hdr->tag = static_cast<uint16_t>(tag > 0xFFFF ? 0xFFFF : tag);
        hdr->kind = static_cast<uint8_t>(kind > 0xFF ? 0xFF : kind);
        hdr->length = static_cast<uint16_t>(length);
    }
    return 0;
}

namespace {

// This gives 1024 bytes, enough for the largest 8191-bit body.
constexpr int kMaxBlockBytes = (1 << 13) / 8;  // a 13-bit length

// Copies length bits from the cursor into out starting at bit 0 (zero padded).
void copy_bits(const uint8_t* data, int byte_pos, int bit_pos, int length, uint8_t* out) {
    // The positions are copies, so the caller's cursor does not move. A 70-bit copy zeroes 9 bytes
    // and moves 32, 32 and 6 bits.
    std::memset(out, 0, static_cast<size_t>((length + 7) / 8));
    int ob = 0, obit = 0;
    int left = length;
    while (left > 0) {
        const int n = left > 32 ? 32 : left;
        bitbuf_raw_put_bits(out, &ob, &obit, n, bitbuf_raw_get_bits(data, &byte_pos, &bit_pos, n));
        left -= n;
    }
}

void mark_log(uint8_t* log, int kind, int tag) {
    // The log is a table of 16 tags per kind; kinds outside 0..24 and tags outside 0..15 are not
    // recorded.
    if (log && kind >= 0 && kind < 25 && tag >= 0 && tag < 16) log[kind * 16 + tag] = 1;
}

}  // namespace

// The codec reads from a zero-padded copy that holds only the block's bits. The kind's state for
// the slot is stashed first. It is kept only when the codec consumed exactly length bits;
// otherwise it is restored, so a partly read block leaves the earlier metadata in place. The
// cursor always moves past length bits, so the walk can go on to the next block.
int tesk_meta_decode_block(TESK_HANDLE* handle, int kind, int tag, int slot, int length, const uint8_t* data, int size,
                           int* byte_pos, int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (length < 0 || length >= (1 << 13)) return TESK_ERR_GENERIC;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    if (!data || !r.have(length)) return BITBUF_ERR_SPACE;
    const TESK_META_KIND_CODEC* codec = tesk_meta_kind_codec(kind);
    int d = TESK_ERR_MSG_ID;
    if (codec && codec->read) {
        uint8_t window[kMaxBlockBytes];
        copy_bits(data, r.byte_pos, r.bit_pos, length, window);
        MetaStash stash;
        d = meta_stash_take(handle, kind, slot, &stash);
        if (d == 0) {
            int wb = 0, wbit = 0;
            // The codec starts at bit 0 of the window, with a size rounded up to whole bytes.
            d = codec->read(handle, tag, slot, window, (length + 7) / 8, &wb, &wbit);
            const int advance = wb * 8 + wbit;
            if (d >= 0 && d != advance)
                std::printf("BUG: inconsistent rc in tesk_meta_tag_dataz2metadata() %d != %d, st=%d\n", d, advance,
                            length);
            if (d == length)
                meta_stash_drop(handle, &stash);
            else
                meta_stash_restore(handle, &stash);
        }
    }
    bitbuf_raw_skip(&r.byte_pos, &r.bit_pos, length);
    r.store(byte_pos, bit_pos);
    return d;
}

// After the header, blocks are read until tag 0. A block that fails or whose length disagrees is
// logged as failed and skipped. A decoded block has its tag recorded through
// tesk_handle_AddMetadataTagX. A header error ends the walk with that error; otherwise the result
// is the number of bits consumed since start.
int tesk_meta_tag_dataz2metadata(TESK_HANDLE* handle, BITBUF* buf, uint8_t* iod, uint8_t* decoded, uint8_t* failed) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!buf) return BITBUF_ERR_NULL;
    if (!buf->data) return BITBUF_ERR_NODATA;
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    bitbuf_update_used(buf);
    const int start = buf->used;
    uint8_t slot = 0;
    int rc = tesk_meta_dataz2ZM012_header(&slot, buf);
    if (rc) return rc;
    // The IOD from the header becomes the metadata's current slot and is passed to every block.
    handle->meta->iod = slot;
    if (iod) *iod = slot;
    for (;;) {
        TESK_BLOCK_HEADER hdr{};
        rc = tesk_meta_dataz2block_header(&hdr, buf);
        if (rc) return rc;
        if (hdr.tag == 0) break;
        const BitReader v = BitReader::of(buf);
        int b = v.byte_pos, bit = v.bit_pos;
        const int size = static_cast<int>((v.limit + 7) / 8);
        // The whole stated body must be in the buffer before decoding.
        if (!v.have(hdr.length)) return BITBUF_ERR_SPACE;
        const int d = tesk_meta_decode_block(handle, hdr.kind, hdr.tag, slot, hdr.length, buf->data, size, &b, &bit);
        // buf is moved to wherever tesk_meta_decode_block left the cursor, which is always past
        // the stated length.
        buf->byte_pos = b;
        buf->bit_pos = bit;
        bitbuf_update_used(buf);
        // Success means the codec consumed exactly the stated number of bits.
        if (d == hdr.length) {
            mark_log(decoded, hdr.kind, hdr.tag);
            std::printf("DBG: decoded meta message tag %i,%i\n", hdr.kind, hdr.tag);
            rc = tesk_handle_AddMetadataTagX(handle, hdr.kind, hdr.tag, slot);
            if (rc) return rc;
            continue;
        }
        if (d >= 0)
            std::printf("WARNING: TESK Mismatch decoded (%d) and stated bit length (%d). Skip metadata for MSG ID %d\n",
                        d, hdr.length, hdr.kind);
        mark_log(failed, hdr.kind, hdr.tag);
        std::printf("DBG: failed meta message tag %i,%i\n", hdr.kind, hdr.tag);
    }
    return buf->used - start;
}

// ------------------------------------------------------- shared elements

int tesk_meta_dataz2msg_mask(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    Rd rd(data, size, byte_pos, bit_pos);
    uint64_t mask = 0;
    // With tag 1, bit j of the wire sets mask bit j, which stands for kind j+1; for example, bits
    // 1,0,1 select kinds 1 and 3. Other tags read nothing and store a zero mask.
    if (tag == 1)
        for (int j = 0; j < TESK_TAG_KINDS; ++j)
            if (rd.u(1)) mask |= 1ull << j;
    const int rc = rd.finish(byte_pos, bit_pos);
    // The mask is stored only when the read succeeded.
    if (rc >= 0) handle->msg_masks[slot] = mask;
    return rc;
}

int tesk_meta_msg_mask2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    Wr wr(buf);
    if (tag == 1) {
        // The slot is the current metadata IOD, masked to its low two bits.
        const uint64_t mask = handle->msg_masks[handle->meta->iod & 3];
        for (int j = 0; j < TESK_TAG_KINDS; ++j) wr.u(1, static_cast<uint32_t>(mask >> j & 1));
    }
    return wr.finish();
}

// The block holds a 2-bit component count (0..3), one resolution per component, a group count, and
// for each group a system mask and one rice_k per component. units and widths need an entry per
// component. *block is replaced only on success, and the old block is freed then. On failure the
// partial block is freed and *block is left as it was. A count of zero components or groups stores
// null.
int tesk_meta_dataz2rice_block(TESK_RICE_BLOCK** block, const double* units, const int* widths, const uint8_t* data,
                               int size, int* byte_pos, int* bit_pos) {
    if (!block || !units || !widths) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    const int ncomp = static_cast<int>(rd.u(2));
    double res[3] = {0, 0, 0};
    for (int c = 0; c < ncomp; ++c) res[c] = rd.esc(widths[c]) * units[c];
    const uint32_t ngroups = ncomp ? rd.esc_max(255, 2, 1, 5) : 0;
    TESK_RICE_BLOCK* b = nullptr;
    if (rd.ok() && ngroups) {
        b = static_cast<TESK_RICE_BLOCK*>(std::calloc(1, sizeof(TESK_RICE_BLOCK)));
        if (b) b->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(std::calloc(ngroups, sizeof(TESK_RICE_SYSGROUP)));
        if (!b || !b->sysgrps) rd.fail(TESK_ERR_NO_MEMORY);
        for (uint32_t g = 0; g < ngroups && rd.ok(); ++g) {
            TESK_RICE_SYSGROUP& grp = b->sysgrps[g];
            grp.systems = read_system_mask(rd);
            for (int c = 0; c < ncomp; ++c) {
                grp.params[c].rice_k = static_cast<uint8_t>(rd.esc_max(255, 2, 1, 5));
                // Every group shares the block-wide resolution of each component.
                grp.params[c].resolution = res[c];
            }
        }
        if (rd.ok()) {
            b->ncomp = static_cast<uint8_t>(ncomp);
            b->nsysgrp = static_cast<uint8_t>(ngroups);
            std::memcpy(b->resolution, res, sizeof res);
        }
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) {
        tesk_rice_block_free(&b);
        return rc;
    }
    tesk_rice_block_free(block);
    *block = b;
    return 0;
}

int tesk_meta_rice_block2dataz(const TESK_RICE_BLOCK* block, const double* units, const int* widths, BITBUF* buf) {
    if (!units || !widths) return TESK_ERR_GENERIC;
    Wr wr(buf);
    // A null block writes only a zero component count, and counts above 3 are clamped to what the
    // 2-bit field holds.
    const int ncomp = block ? (block->ncomp > 3 ? 3 : block->ncomp) : 0;
    wr.u(2, static_cast<uint32_t>(ncomp));
    if (ncomp > 0) {
        for (int c = 0; c < ncomp; ++c) wr.esc(tesk_quantize(block->resolution[c], units[c]), widths[c]);
        wr.esc(block->nsysgrp, 2, 1, 5);
        for (int g = 0; g < block->nsysgrp && block->sysgrps && wr.ok(); ++g) {
            bool announced[GNSS_SYS_COUNT];
            // The group's system bits are turned into the per-system flags that write_system_mask
            // takes.
            for (int s = 0; s < GNSS_SYS_COUNT; ++s) announced[s] = block->sysgrps[g].systems >> s & 1;
            write_system_mask(wr, announced);
            for (int c = 0; c < ncomp; ++c) wr.esc(block->sysgrps[g].params[c].rice_k, 2, 1, 5);
        }
    }
    return wr.finish();
}

int tesk_get_scaled_esc(int w, const uint8_t* data, int size, int* byte_pos, int* bit_pos, double unit, double* value) {
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t v = rd.esc(w);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    // *value is set only when the read succeeded, and the product is snapped to the unit grid by
    // tesk_quantize_value.
    if (value) *value = tesk_quantize_value(v * unit, unit);
    return 0;
}

double tesk_put_scaled_esc(int w, uint8_t* data, int* byte_pos, int* bit_pos, double value, double unit) {
    const int64_t q = tesk_quantize(value, unit);
    tesk_esc_put_raw(data, byte_pos, bit_pos, q, w, 0, 0);
    // The return is the quantized value actually written, which is the value a reader will
    // reconstruct.
    return static_cast<double>(q) * unit;
}

int tesk_put_scaled_esc_buf(int w, BITBUF* buf, double value, double unit) {
    return tesk_esc_put(buf, tesk_quantize(value, unit), w, 0, 0);
}

namespace {

// A vector of n elements at *v: reused when its count is unchanged.
template <class T>
bool vector_for(T** v, int old_count, int n) {
    // A count of 0 frees the vector and leaves it null. An existing vector with the same count is
    // reused as it is. Otherwise it is reallocated; on failure realloc keeps the old block and the
    // function returns false.
    if (n == 0) {
        std::free(*v);
        *v = nullptr;
        return true;
    }
    if (*v && old_count == n) return true;
    T* grown = static_cast<T*>(std::realloc(*v, static_cast<size_t>(n) * sizeof(T)));
    if (!grown) return false;
    *v = grown;
    return true;
}

}  // namespace

int tesk_dataz2model(KXFIntFloatModel* model, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!model) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    // The layout is: type (8 bits), byte (8), integer count (8), that many 32-bit integers, float
    // count (8), then that many 32-bit float bit patterns.
    const uint32_t type = rd.u(8);
    const uint32_t byte = rd.u(8);
    const int ni = static_cast<int>(rd.u(8));
    // The whole description must be there before anything is changed.
    BitReader probe = rd.r;
    // probe skips the integers to find the float count. For example, ni=2 and nd=3 need 32*5+8 =
    // 168 bits after the first 24.
    bitbuf_raw_skip(&probe.byte_pos, &probe.bit_pos, 32 * ni);
    int nd = 0;
    if (rd.ok() && probe.have(8)) nd = static_cast<int>(probe.get(8));
    if (rd.ok() && !rd.r.have(32 * (ni + nd) + 8)) rd.fail(BITBUF_ERR_SPACE);
    if (!rd.ok()) return rd.err;
    // Each count follows its vector at once, so the record stays consistent
    // when an allocation fails.
    if (!vector_for(&model->ints, model->int_count, ni)) return TESK_ERR_NO_MEMORY;
    model->int_count = static_cast<uint8_t>(ni);
    if (!vector_for(&model->dbls, model->dbl_count, nd)) return TESK_ERR_NO_MEMORY;
    model->dbl_count = static_cast<uint8_t>(nd);
    model->model_type = static_cast<uint8_t>(type);
    model->model_byte = static_cast<uint8_t>(byte);
    for (int j = 0; j < ni; ++j) model->ints[j] = static_cast<int32_t>(rd.u(32));
    // This skips the float count, which the probe has already read.
    rd.u(8);
    for (int j = 0; j < nd; ++j) {
        const uint32_t u = rd.u(32);
        float f;
        std::memcpy(&f, &u, sizeof f);
        // Each 32-bit pattern is read as a float and widened to double.
        model->dbls[j] = f;
    }
    return rd.finish(byte_pos, bit_pos);
}

int tesk_model2dataz(const KXFIntFloatModel* model, BITBUF* buf) {
    if (!model || (model->int_count && !model->ints) || (model->dbl_count && !model->dbls)) return TESK_ERR_GENERIC;
    Wr wr(buf);
    wr.u(8, model->model_type);
    wr.u(8, model->model_byte);
    wr.u(8, model->int_count);
    for (int j = 0; j < model->int_count; ++j) wr.u(32, static_cast<uint32_t>(model->ints[j]));
    wr.u(8, model->dbl_count);
    for (int j = 0; j < model->dbl_count; ++j) {
        // Values are narrowed to float, so a round trip keeps only float precision.
        const float f = static_cast<float>(model->dbls[j]);
        uint32_t u;
        std::memcpy(&u, &f, sizeof u);
        wr.u(32, u);
    }
    return wr.finish();
}

// The int and float vectors are deep copied through vector_for, along with the type, the byte and
// reserved[0].
int tesk_model_copy(const KXFIntFloatModel* src, KXFIntFloatModel* dst) {
    if (!src || !dst) return -1;
    if (!vector_for(&dst->ints, dst->int_count, src->int_count)) return TESK_ERR_NO_MEMORY;
    dst->int_count = src->int_count;
    if (!vector_for(&dst->dbls, dst->dbl_count, src->dbl_count)) return TESK_ERR_NO_MEMORY;
    dst->dbl_count = src->dbl_count;
    if (src->int_count) std::memcpy(dst->ints, src->ints, src->int_count * sizeof(int32_t));
    if (src->dbl_count) std::memcpy(dst->dbls, src->dbls, src->dbl_count * sizeof(double));
    dst->model_type = src->model_type;
    dst->model_byte = src->model_byte;
    dst->reserved[0] = src->reserved[0];
    return 0;
}

int tesk_meta_svmsghdl2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf) {
    if (!handle || kind < 1 || kind > TESK_MSG_SLOTS || !handle->msg_handles[kind - 1]) return TESK_ERR_MSG_HANDLE;
    const TESK_MSG_HANDLE* mh = handle->msg_handles[kind - 1];
    Wr wr(buf);
    // Kinds 1, 2, 3 and 5 need exactly one message-handle entry. They write the group count minus
    // one (5 bits), a zero 5-bit field, the interval and offset (6 bits each), and then a
    // count-bit all-ones group mask. For example, 3 groups write 2 and then 0b111. Kind 1 uses the
    // groups_a set, the other kinds the groups_b set.
    if (kind == 1 || kind == 2 || kind == 3 || kind == 5) {
        const int n = mh->entries ? mh->NoOfSvMsgHdl : 0;
        if (n == 0) {
            std::printf(
                "SSRM2T ERROR: Invalid NoOfSvMsgHdl <%d> MSG ZM%03d - Add message to TESK stream! (option "
                "+ZMSG)\n ",
                0, kind);
            return TESK_ERR_TRANS;
        }
        if (n > 1) {
            std::printf("SSRM2T ERROR: Invalid NoOfSvMsgHdl <%d> MSG ZM%03d! Use newer metadata tag (option +ZTAG)\n ",
                        n, kind);
            return TESK_ERR_TRANS;
        }
        const TESK_SVGROUP_SET* list =
            handle->meta ? (kind == 1 ? handle->meta->groups_a_current : handle->meta->groups_b_current) : nullptr;
        if (!list || list->count == 0) return TESK_ERR_META_GROUPS;
        wr.u(5, list->count - 1u);
        wr.u(5, 0);
        wr.u(6, static_cast<uint32_t>(mh->entries[0].interval));
        wr.u(6, static_cast<uint32_t>(mh->entries[0].offset));
        // From 32 groups up, all 32 bits are set.
        wr.u(list->count, list->count >= 32 ? ~0u : (1u << list->count) - 1);
    } else {
        // Every other kind writes only the handle's interval and offset.
        wr.u(6, static_cast<uint32_t>(mh->interval));
        wr.u(6, static_cast<uint32_t>(mh->offset));
    }
    return wr.finish();
}

// ---------------------------------------------------------------- writers

namespace {

constexpr int kBlockScratchBytes = 1021;

}  // namespace

namespace {

// The body of a kind written into scratch (of scratch_bits), then the block
// header and the body into buf; 0 when the kind has no metadata.
int block_out(TESK_HANDLE* handle, int kind, uint8_t* scratch, int scratch_bits, bool kind_as_esc, BITBUF* buf) {
    // Returns 0 when there is no tag or no writer, and when the writer reports one of its absent
    // codes. A positive bit count is written as a header (tag, kind, 13-bit length) followed by
    // the body, copied from scratch 32 bits at a time. Callers ensure that kind is in range, so
    // codec is non-null.
    const int tag = tesk_meta_get_tag(handle, kind, handle->meta ? handle->meta->iod : 0);
    if (tag == 0) return 0;
    const TESK_META_KIND_CODEC* codec = tesk_meta_kind_codec(kind);
    if (!codec->write) return 0;
    BITBUF body{};
    int zero = 0;
    int rc = bitbuf_attach(scratch, &zero, &zero, &body, scratch_bits);
    if (rc) return rc;
    const int bits = codec->write(handle, tag, &body);
    // An invalid kind and tag pairing is reported and passed back instead of being skipped.
    if (bits == TESK_ERR_TAG) {
        std::printf("TESK ERROR Invalid MSG ID (%d) and TAG (%d) combintation\n", kind, tag);
        return bits;
    }
    if (bits < 0 && (bits == codec->absent[0] || bits == codec->absent[1])) return 0;
    // A body of 0 bits writes nothing and returns 0.
    if (bits <= 0) return bits;
    Wr wr(buf);
    wr.esc(tag, 8);
    // Grid blocks write the kind in escape form; the other blocks write it as 8 raw bits.
    if (kind_as_esc)
        wr.esc(kind, 8);
    else
        wr.u(8, static_cast<uint32_t>(kind));
    wr.u(13, static_cast<uint32_t>(bits));
    int sb = 0, sbit = 0;
    for (int left = bits; left > 0 && wr.ok();) {
        const int n = left > 32 ? 32 : left;
        wr.u(n, bitbuf_raw_get_bits(scratch, &sb, &sbit, n));
        left -= n;
    }
    return wr.finish();
}

}  // namespace

int tesk_meta_block2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    if (kind < 1 || kind > TESK_TAG_KINDS) return TESK_ERR_MSG_ID;
    uint8_t scratch[kBlockScratchBytes] = {};
    // The body is limited to the scratch size of kBlockScratchBytes*8 bits.
    return block_out(handle, kind, scratch, kBlockScratchBytes * 8, false, buf);
}

int tesk_meta_grid_block2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    if (kind != 3 && kind != 4) return TESK_ERR_MSG_ID;
    if (!buf) return BITBUF_ERR_NULL;
    bitbuf_update_used(buf);
    // Room is the smaller of capacity and size in bits, minus what is used. For example, 20000
    // bits with 15000 used gives a 5000-bit scratch, so a grid body that would not fit in buf
    // fails while it is written to scratch.
    const int64_t room =
        static_cast<int64_t>(buf->capacity < buf->size * 8 ? buf->capacity : buf->size * 8) - buf->used;
    // A body is at most what the 13-bit length can state.
    const int bits = static_cast<int>(room < (1 << 13) - 1 ? room : (1 << 13) - 1);
    if (bits < 1) return BITBUF_ERR_SPACE;
    BITBUF* tmp = nullptr;
    if (bitbuf_malloc(&tmp, (bits + 7) / 8)) {
        bitbuf_free(&tmp);
        return TESK_ERR_NO_MEMORY;
    }
    const int rc = block_out(handle, kind, tmp->data, bits, true, buf);
    bitbuf_free(&tmp);
    return rc;
}

int tesk_meta2dataz_ZM012(TESK_HANDLE* handle, const uint64_t* kinds, BITBUF* buf, FILE* text) {
    if (!kinds) return TESK_ERR_MSG_HANDLE;
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    Wr wr(buf);
    // The header writes 11, which the reader checks as 11+1 = 12. It is followed by the stream
    // IOD, which can differ from the internal IOD that the blocks use to look up their tags.
    wr.esc(11, 2, 1, 5);
    wr.esc(handle->stream_iod, 2, 2, 0);
    if (text && handle->stream_iod != handle->meta->iod)
        std::fprintf(text, "SSRM2T Info: Set metadata IOD (ZDF005) to <%d> in stream but used <%d> internally.\n",
                     handle->stream_iod, handle->meta->iod);
    // Blocks are written in this fixed order, each only when bit kind-1 of *kinds is set; the
    // first error stops the loop.
    static const int kOrder[] = {25, 11, 13, 1, 2, 3, 4, 5, 6, 7, 8, 23};
    for (int kind : kOrder) {
        if (!wr.ok()) break;
        if (!(*kinds >> (kind - 1) & 1)) continue;
        if (kind == 3 || kind == 4) {
            bitbuf_update_used(buf);
            // Buffer space is checked before a grid block, because its scratch is sized from the
            // room left.
            wr.fail(bitbuf_check_space(buf, 0));
            if (wr.ok()) wr.fail(tesk_meta_grid_block2dataz(handle, kind, buf));
        } else {
            wr.fail(tesk_meta_block2dataz(handle, kind, buf));
        }
    }
    // Tag 0 ends the block walk in tesk_meta_tag_dataz2metadata.
    wr.esc(0, 8);
    return wr.finish();
}
