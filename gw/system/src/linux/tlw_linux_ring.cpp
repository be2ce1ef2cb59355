// Message rings and multi-channel message stores (see system/tlw_sys_ring.h).
//
// Every change to a header, descriptor or entry link goes through the
// block's undo log, committed once the ring or store adds up again: after
// each dropped message or entry, and after the new one is linked in. Message
// bytes are only ever copied into free room, so rolling back a write that
// was cut short leaves every stored message intact.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "linux/tlw_linux_shm_internal.h"
#include "linux/tlw_linux_words.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_ring.h"
#include "system/tlw_sys_shm.h"
#include "system/tlw_sys_thread.h"

namespace {

using tlw_words::get32;
using tlw_words::get64;
using tlw_words::put32;
using tlw_words::put64;

// Copies between a ring area of size cap at base and a flat buffer, starting
// at position pos and wrapping at the end.
void copy_in(uint8_t* base, uint32_t cap, uint32_t pos, const void* src, uint32_t len) {
    // Copies len bytes into the ring, splitting the copy at the end of the area. With cap 100, pos
    // 98 and len 4, the first 2 bytes go to positions 98 and 99 and the last 2 go to positions 0
    // and 1. The caller keeps pos below cap and len no larger than cap.
    const uint32_t first = std::min(len, cap - pos);
    std::memcpy(base + pos, src, first);
    if (len > first) std::memcpy(base, static_cast<const uint8_t*>(src) + first, len - first);
}
// Mirrors copy_in in the other direction. A message stored across the end of the area comes out as
// one flat run of bytes.
void copy_out(const uint8_t* base, uint32_t cap, uint32_t pos, void* dst, uint32_t len) {
    const uint32_t first = std::min(len, cap - pos);
    std::memcpy(dst, base + pos, first);
    if (len > first) std::memcpy(static_cast<uint8_t*>(dst) + first, base, len - first);
}

// Grows a caller's malloc'ed buffer to len bytes. false when it cannot.
bool grow(void** buf, uint32_t* size, uint32_t len) {
    // A buffer that is already large enough is kept as it is, so *size reports the buffer's
    // capacity rather than the last message's length, and it never shrinks.
    if (*buf && *size >= len) return true;
    // A length of 0 still allocates 1 byte, so realloc never gets a zero size and the caller
    // always holds a non-null buffer. On failure the old buffer and *size are left as they were.
    void* p = std::realloc(*buf, len ? len : 1);
    if (!p) return false;
    *buf = p;
    *size = len ? len : 1;
    return true;
}

// Remaining milliseconds of a wait that began at start.
bool time_left(uint64_t start, uint32_t ms, uint32_t* left) {
    // Returns false once the whole wait has passed. With ms 0, any caller that finds nothing to
    // read times out straight away.
    const uint64_t elapsed = TLWGetClockMs() - start;
    if (elapsed >= ms) return false;
    *left = static_cast<uint32_t>(ms - elapsed);
    return true;
}

// =================================================================== ring

// The ring's header as read and checked under the lock.
struct RingView {
    // d is the start of the block; area is the first byte of the ring proper, at the header's
    // offset field.
    uint8_t* d;
    uint8_t* area;
    // cap is the ring's size in bytes. wp is where the next message's length word goes, and oldest
    // is where the oldest stored message's length word sits. count is the number of stored
    // messages.
    uint32_t cap, wp, oldest, count;
    // oseq is the sequence number of the oldest stored message, and written is the number of
    // messages written so far. While messages are stored, the newest one has sequence written.
    uint64_t oseq, written;
};

// A message's length word starts at position 0 when it does not fit before
// the end.
uint32_t ring_adjust(uint32_t cap, uint32_t pos) { return cap - pos < 4 ? 0 : pos; }

// Copies the header fields into v and rejects any header that the ring code could not work on
// safely.
int ring_view(TLWRing* r, RingView* v) {
    v->d = static_cast<uint8_t*>(TLWShmBlockData(r->block));
    const size_t len = TLWShmBlockSize(r->block);
    if (!v->d || len < TLW_RING_HEADER_SIZE) return TLW_SYS_ERROR;
    const uint8_t* d = v->d;
    v->cap = get32(d, TLW_RING_H_CAPACITY);
    const uint32_t off = get32(d, TLW_RING_H_OFFSET);
    v->wp = get32(d, TLW_RING_H_WRITE);
    v->oldest = get32(d, TLW_RING_H_OLDEST);
    v->count = get32(d, TLW_RING_H_COUNT);
    v->oseq = get64(d, TLW_RING_H_OLDEST_SEQ);
    v->written = get64(d, TLW_RING_H_WRITTEN);
    // Each message takes at least its 4-byte length word, so count cannot exceed cap / 4. Sequence
    // numbers run without gaps from oseq to written: with oseq 5 and count 3, written must be 7.
    // An empty ring has oseq equal to written + 1.
    if (get32(d, TLW_RING_H_MAGIC) != TLW_RING_MAGIC || get32(d, TLW_RING_H_HEADER_SIZE) != TLW_RING_HEADER_SIZE ||
        get32(d, TLW_RING_H_LEN_SIZE) != 4 || off < TLW_RING_HEADER_SIZE || v->cap < 8 ||
        uint64_t(off) + v->cap > len || v->wp >= v->cap || v->oldest >= v->cap || v->count > v->cap / 4 ||
        v->oseq < 1 || v->oseq + v->count != v->written + 1)
        return TLW_SYS_MESSAGE_CORRUPTED;
    // The area is set only after every check has passed, so a failed view never hands out a
    // pointer into the block.
    v->area = v->d + off;
    return 0;
}

// Length of the message at pos (after adjusting); 3045 when it cannot be.
int ring_msg(const RingView& v, uint32_t* pos, uint32_t* len) {
    *pos = ring_adjust(v.cap, *pos);
    // The length word may itself wrap, so it is read through copy_out. The check that follows
    // makes sure that length word plus message fit in the ring at all.
    uint32_t n;
    copy_out(v.area, v.cap, *pos, &n, 4);
    if (uint64_t(n) + 4 > v.cap) return TLW_SYS_MESSAGE_CORRUPTED;
    *len = n;
    return 0;
}

// Walks the stored messages from the oldest: they must end where the next
// write begins.
int ring_recheck(const RingView& v) {
    // The walk follows each message's length word from the oldest. It adds up the bytes used,
    // counting the tail that is skipped whenever a length word had to move to position 0.
    uint32_t pos = v.oldest;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < v.count; ++i) {
        uint32_t len;
        const uint32_t before = pos;
        if (ring_msg(v, &pos, &len) != 0) return TLW_SYS_MESSAGE_CORRUPTED;
        // If ring_adjust moved pos back to 0, the cap - before bytes left unused at the end count
        // as used. With cap 100 and before 97, that is 3 bytes before the word at 0.
        bytes += (pos < before ? v.cap - before : 0) + 4 + len;
        pos = static_cast<uint32_t>((uint64_t(pos) + 4 + len) % v.cap);
    }
    // Messages whose lengths add up past the ring's capacity cannot all be stored, so at least one
    // length word is damaged.
    if (bytes > v.cap) return TLW_SYS_MESSAGE_CORRUPTED;
    // Both sides go through ring_adjust, since the end of the last message and the write position
    // may differ only by a tail too short for a length word.
    if (v.count > 0 && ring_adjust(v.cap, pos) != ring_adjust(v.cap, v.wp)) return TLW_SYS_MESSAGE_CORRUPTED;
    return 0;
}

// Locks the ring's block and reads its header; a ring whose last writer died
// is walked once more.
int ring_lock(TLWRing* r, RingView* v) {
    // died is set by the lock when the block's last holder ended while holding it. A write may
    // then have been cut short, so the whole message walk is checked once before use.
    bool died = false;
    int rc = tlw_shm_lock(r->block, TLW_SHM_FOREVER, &died);
    if (rc != 0) return rc;
    rc = ring_view(r, v);
    if (rc == 0 && died) rc = ring_recheck(*v);
    // tlw_shm_checked is called only after a successful walk. On any failure the lock is released
    // here, so callers hold it only when rc is 0.
    if (rc == 0 && died) tlw_shm_checked(r->block);
    if (rc != 0) TLWShmBlockUnlock(r->block);
    return rc;
}

// Reports true when every header byte is 0, which is what a block looks like before ring_init has
// run.
bool ring_header_blank(const uint8_t* d) {
    for (size_t i = 0; i < TLW_RING_HEADER_SIZE; ++i)
        if (d[i]) return false;
    return true;
}

// Lays out an empty ring: the header, then the reserved bytes, then the ring area filling the rest
// of the block. The oldest sequence starts at 1 with 0 written, which meets ring_view's rule oseq
// + count == written + 1.
void ring_init(uint8_t* d, size_t len, uint32_t reserved) {
    put32(d, TLW_RING_H_MAGIC, TLW_RING_MAGIC);
    put32(d, TLW_RING_H_HEADER_SIZE, TLW_RING_HEADER_SIZE);
    put32(d, TLW_RING_H_LEN_SIZE, 4);
    // With len 4096, reserved 64 and a header of H bytes, the capacity is 4032 - H, and the ring
    // starts at offset 64 + H.
    put32(d, TLW_RING_H_CAPACITY, static_cast<uint32_t>(len - reserved - TLW_RING_HEADER_SIZE));
    put32(d, TLW_RING_H_OFFSET, reserved + TLW_RING_HEADER_SIZE);
    put32(d, TLW_RING_H_WRITE, 0);
    put32(d, TLW_RING_H_OLDEST, 0);
    put32(d, TLW_RING_H_COUNT, 0);
    put64(d, TLW_RING_H_OLDEST_SEQ, 1);
    put64(d, TLW_RING_H_WRITTEN, 0);
    put64(d, TLW_RING_H_ZERO, 0);
}

// Opens the ring's block (create: with reserved + size bytes) into a new
// holder.
int ring_open(const char* name, TLWRing** out, uint32_t reserved, uint32_t size, bool create) {
    // On every failure *out is left null. On success, and on an existing ring when creating, it
    // holds a new holder that TLWRingClose releases.
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    // size counts the header, so it must leave at least the 8 bytes that ring_view demands of a
    // capacity. The block as a whole must stay under 2^31 bytes, so every offset fits in 32 bits.
    if (create && (size < TLW_RING_HEADER_SIZE + 8 || uint64_t(reserved) + size > 0x7FFFFFFF))
        return TLW_SYS_INVALID_PARAMETER;
    auto* r = new (std::nothrow) TLWRing{nullptr, 0, 0, 0, 0};
    if (!r) return TLW_SYS_NO_MEMORY;
    // When creating, the block is asked for reserved + size bytes. An open passes 0 and takes the
    // block at whatever size it already has.
    int rc = TLWShmBlockOpen(name, &r->block, create ? size_t(reserved) + size : 0, 1,
                             TLW_SHM_VERSIONED | TLW_SHM_POST_COUNTER, create ? 0 : 1);
    if (rc == 0) {
        // This process made the block and holds its lock.
        ring_init(static_cast<uint8_t*>(TLWShmBlockData(r->block)), TLWShmBlockSize(r->block), reserved);
        // The header is written before the creation is finished, so other openers never see a
        // half-made header through ring_view.
        TLWShmBlockFinishCreate(r->block, 0);
        r->reserved_size = reserved;
        *out = r;
        return 0;
    }
    // Results other than 0 and TLW_SYS_NOT_LOCKED are failures. TLW_SYS_NOT_LOCKED goes on to lock
    // the block that was opened and read its header.
    if (rc != TLW_SYS_NOT_LOCKED) {
        delete r;
        return rc;
    }
    rc = TLWShmBlockLock(r->block);
    if (rc == 0) {
        uint8_t* d = static_cast<uint8_t*>(TLWShmBlockData(r->block));
        // A creator that died before it wrote the header left it blank.
        if (d && TLWShmBlockSize(r->block) >= uint64_t(reserved) + size && create && ring_header_blank(d))
            ring_init(d, TLWShmBlockSize(r->block), reserved);
        RingView v;
        rc = ring_view(r, &v);
        // The reserved size is taken from the stored offset, so an opener learns what the creator
        // reserved.
        if (rc == 0) r->reserved_size = get32(v.d, TLW_RING_H_OFFSET) - TLW_RING_HEADER_SIZE;
        TLWShmBlockUnlock(r->block);
    }
    if (rc != 0) {
        TLWShmBlockClose(&r->block);
        delete r;
        return rc;
    }
    *out = r;
    // A create that finds the ring already there still hands back a working holder, along with
    // TLW_SYS_ALREADY_EXISTS.
    return create ? TLW_SYS_ALREADY_EXISTS : 0;
}

// =================================================================== store

struct McView {
    // d is the block's start, len its size in bytes, and n the number of channels.
    uint8_t* d;
    size_t len;
    uint32_t n;
};

// Descriptors follow the header back to back in channel order. Channel c's descriptor starts c *
// TLW_MC_DESCR_SIZE bytes after the header.
uint8_t* descr(const McView& v, uint32_t c) { return v.d + TLW_MC_HEADER_SIZE + size_t(TLW_MC_DESCR_SIZE) * c; }

// Checks the header and every descriptor of the store.
int mc_view(TLWMc* mc, McView* v) {
    // Every later offset is taken from the block, so each one is checked here against the block's
    // size before the callers follow it.
    v->d = static_cast<uint8_t*>(TLWShmBlockData(mc->block));
    v->len = TLWShmBlockSize(mc->block);
    if (!v->d || v->len < TLW_MC_HEADER_SIZE) return TLW_SYS_ERROR;
    const uint8_t* d = v->d;
    v->n = get32(d, TLW_MC_H_CHANNELS);
    // start is where the data area begins, right after the last descriptor. The header's data
    // offset must equal it exactly.
    const uint64_t start = TLW_MC_HEADER_SIZE + uint64_t(TLW_MC_DESCR_SIZE) * v->n;
    if (get32(d, TLW_MC_H_MAGIC) != TLW_MC_MAGIC || v->n == 0 || start > v->len ||
        get32(d, TLW_MC_H_DATA_OFFSET) != start || get32(d, TLW_MC_H_ENTRY_SIZE) != TLW_MC_ENTRY_SIZE)
        return TLW_SYS_MC_CORRUPTED;
    uint64_t stored = 0;
    for (uint32_t c = 0; c < v->n; ++c) {
        const uint8_t* ds = descr(*v, c);
        const uint32_t rs = get32(ds, TLW_MC_D_RING_SIZE), ro = get32(ds, TLW_MC_D_RING_OFFSET);
        const uint32_t fl = get32(ds, TLW_MC_D_FIXED_LEN), fo = get32(ds, TLW_MC_D_FIXED_OFFSET);
        const uint64_t slot = uint64_t(get32(ds, TLW_MC_D_MAX_SIZE)) + TLW_MC_ENTRY_SIZE;
        // Each descriptor must name its own position and describe a ring inside the data area. The
        // ring's size must be exactly slots * (max_size + entry size). Its positions must lie
        // within the ring, and it cannot hold more entries than headers that fit. When present,
        // fixed bytes must lie inside the block.
        if (get32(ds, TLW_MC_D_INDEX) != c || rs < TLW_MC_ENTRY_SIZE || ro < start || uint64_t(ro) + rs > v->len ||
            uint64_t(get32(ds, TLW_MC_D_SLOTS)) * slot != rs || get32(ds, TLW_MC_D_WRITE) >= rs ||
            get32(ds, TLW_MC_D_OLDEST) >= rs || get32(ds, TLW_MC_D_COUNT) > rs / TLW_MC_ENTRY_SIZE ||
            (fl && (fo < start || uint64_t(fo) + fl > v->len)))
            return TLW_SYS_MC_CORRUPTED;
        stored += get32(ds, TLW_MC_D_COUNT);
    }
    // The header's entry count must be the sum of the channel counts, since every entry is on
    // exactly one channel chain.
    if (stored != get32(d, TLW_MC_H_COUNT)) return TLW_SYS_MC_CORRUPTED;
    return 0;
}

// The entry at a block offset, checked to lie in its channel's ring with a
// size that fits it: its header address and channel, or null.
uint8_t* mc_entry(const McView& v, uint32_t off, uint32_t* channel) {
    // Offsets below the descriptor area are rejected, which leaves 0 free to mean "no entry" in
    // every link.
    if (off < TLW_MC_HEADER_SIZE + uint64_t(TLW_MC_DESCR_SIZE) * v.n || uint64_t(off) + TLW_MC_ENTRY_SIZE > v.len)
        return nullptr;
    uint8_t* e = v.d + off;
    const uint32_t c = get32(e, TLW_MC_E_CHANNEL);
    if (c >= v.n) return nullptr;
    const uint8_t* ds = descr(v, c);
    const uint32_t ro = get32(ds, TLW_MC_D_RING_OFFSET), rs = get32(ds, TLW_MC_D_RING_SIZE);
    // The entry header must lie whole inside its channel's ring, since headers are never split
    // across the end of a ring. Only the message bytes after a header wrap. A size larger than the
    // ring minus one header cannot be real.
    if (off < ro || uint64_t(off) + TLW_MC_ENTRY_SIZE > uint64_t(ro) + rs ||
        get32(e, TLW_MC_E_SIZE) > rs - TLW_MC_ENTRY_SIZE)
        return nullptr;
    if (channel) *channel = c;
    return e;
}

// Walks the global chain and every channel chain, bounded by the counts.
int mc_recheck(const McView& v) {
    // The global chain is walked by NEXT, checking that each PREV points back. The count of steps
    // is bounded by the header count, so a link cycle ends in an error rather than an endless
    // loop.
    const uint32_t n_all = get32(v.d, TLW_MC_H_COUNT);
    uint32_t at = get32(v.d, TLW_MC_H_FIRST), prev = 0, seen = 0;
    for (; at; ++seen) {
        uint8_t* e = mc_entry(v, at, nullptr);
        if (!e || seen >= n_all || get32(e, TLW_MC_E_PREV) != prev) return TLW_SYS_MC_CORRUPTED;
        prev = at;
        at = get32(e, TLW_MC_E_NEXT);
    }
    if (seen != n_all || get32(v.d, TLW_MC_H_LAST) != prev) return TLW_SYS_MC_CORRUPTED;
    // Each channel chain is checked the same way through the channel links. Every entry on it must
    // also belong to that channel.
    for (uint32_t c = 0; c < v.n; ++c) {
        const uint8_t* ds = descr(v, c);
        const uint32_t count = get32(ds, TLW_MC_D_COUNT);
        uint32_t ch = 0;
        at = get32(ds, TLW_MC_D_FIRST), prev = 0, seen = 0;
        for (; at; ++seen) {
            uint8_t* e = mc_entry(v, at, &ch);
            if (!e || ch != c || seen >= count || get32(e, TLW_MC_E_PREV_CHN) != prev) return TLW_SYS_MC_CORRUPTED;
            prev = at;
            at = get32(e, TLW_MC_E_NEXT_CHN);
        }
        if (seen != count || get32(ds, TLW_MC_D_LAST) != prev) return TLW_SYS_MC_CORRUPTED;
    }
    return 0;
}

// Works like ring_lock. When the block's last holder died, both kinds of chains are walked before
// the store is used.
int mc_lock(TLWMc* mc, McView* v) {
    bool died = false;
    int rc = tlw_shm_lock(mc->block, TLW_SHM_FOREVER, &died);
    if (rc != 0) return rc;
    rc = mc_view(mc, v);
    if (rc == 0 && died) rc = mc_recheck(*v);
    if (rc == 0 && died) tlw_shm_checked(mc->block);
    if (rc != 0) TLWShmBlockUnlock(mc->block);
    return rc;
}

// Logged stores of the block (offsets from the block's start).
int log32(TLWMc* mc, const McView& v, const uint8_t* at, size_t field, uint32_t value) {
    // The undo log records block offsets, so the field's address is turned into its distance from
    // the start of the block.
    return tlw_shm_log_put(mc->block, size_t(at - v.d) + field, value, 4);
}
int log64(TLWMc* mc, const McView& v, const uint8_t* at, size_t field, uint64_t value) {
    return tlw_shm_log_put(mc->block, size_t(at - v.d) + field, value, 8);
}

// Free room of a channel's ring from its write position to its oldest entry.
uint32_t mc_free(const uint8_t* ds) {
    // An empty channel is wholly free. Otherwise the free room is the gap from the write position
    // forward to the oldest entry: with rs 300, wp 250 and oldest 100, that is 150 bytes.
    const uint32_t rs = get32(ds, TLW_MC_D_RING_SIZE);
    if (get32(ds, TLW_MC_D_COUNT) == 0) return rs;
    const uint32_t wp = get32(ds, TLW_MC_D_WRITE), oldest = get32(ds, TLW_MC_D_OLDEST);
    return (oldest + rs - wp) % rs;
}

// Room a new entry of len bytes needs at the channel's write position (an
// entry header that does not fit before the end starts at 0).
uint64_t mc_need(const uint8_t* ds, uint32_t len) {
    // When fewer than one entry header's bytes remain before the end of the ring, those tail bytes
    // are wasted. They are counted, because the new header then goes at position 0.
    const uint32_t rs = get32(ds, TLW_MC_D_RING_SIZE), wp = get32(ds, TLW_MC_D_WRITE);
    return uint64_t(rs - wp < TLW_MC_ENTRY_SIZE ? rs - wp : 0) + TLW_MC_ENTRY_SIZE + len;
}

// Drops the oldest entry of channel c from both chains.
int mc_drop(TLWMc* mc, const McView& v, uint32_t c) {
    // Only the channel's first entry is dropped, and it must have no channel predecessor. Its
    // neighbours on both chains are checked before any link is changed.
    uint8_t* h = v.d;
    uint8_t* ds = descr(v, c);
    const uint32_t at = get32(ds, TLW_MC_D_FIRST);
    uint32_t ch = 0;
    uint8_t* e = mc_entry(v, at, &ch);
    if (!e || ch != c || get32(e, TLW_MC_E_PREV_CHN) != 0) return TLW_SYS_MC_CORRUPTED;
    const uint32_t gp = get32(e, TLW_MC_E_PREV), gn = get32(e, TLW_MC_E_NEXT), cn = get32(e, TLW_MC_E_NEXT_CHN);
    uint8_t* pe = gp ? mc_entry(v, gp, nullptr) : nullptr;
    uint8_t* ne = gn ? mc_entry(v, gn, nullptr) : nullptr;
    uint8_t* ce = cn ? mc_entry(v, cn, nullptr) : nullptr;
    if ((gp && !pe) || (gn && !ne) || (cn && !ce)) return TLW_SYS_MC_CORRUPTED;
    // Ids rise along both chains: a link back (to the entry itself or an
    // older one) is damage.
    const uint64_t id = get64(e, TLW_MC_E_ID);
    // Checking that a neighbour's id is larger means a link pointing back can never be followed
    // into a loop of drops.
    if ((ne && get64(ne, TLW_MC_E_ID) <= id) || (ce && get64(ce, TLW_MC_E_ID) <= id)) return TLW_SYS_MC_CORRUPTED;
    const uint32_t count = get32(ds, TLW_MC_D_COUNT), all = get32(h, TLW_MC_H_COUNT);
    if (count == 0 || all == 0) return TLW_SYS_MC_CORRUPTED;
    // The entry is unlinked from the global chain first. Its predecessor, or the header's FIRST,
    // takes its next, and its successor, or the header's LAST, takes its previous. Then the
    // channel chain moves on to cn.
    int rc = pe ? log32(mc, v, pe, TLW_MC_E_NEXT, gn) : log32(mc, v, h, TLW_MC_H_FIRST, gn);
    if (rc == 0) rc = ne ? log32(mc, v, ne, TLW_MC_E_PREV, gp) : log32(mc, v, h, TLW_MC_H_LAST, gp);
    if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_FIRST, cn);
    if (rc == 0) rc = ce ? log32(mc, v, ce, TLW_MC_E_PREV_CHN, 0) : log32(mc, v, ds, TLW_MC_D_LAST, 0);
    const uint32_t ro = get32(ds, TLW_MC_D_RING_OFFSET);
    // The channel's oldest position becomes the next channel entry's ring position, cn - ro. When
    // this was the last entry, it becomes the write position.
    if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_OLDEST, ce ? cn - ro : get32(ds, TLW_MC_D_WRITE));
    if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_COUNT, count - 1);
    if (rc == 0) rc = log32(mc, v, h, TLW_MC_H_COUNT, all - 1);
    // When the dropped entry carried the store's oldest id, the oldest id is taken from whatever
    // entry the header's first link now names, or 0 when it names none.
    if (rc == 0 && get64(h, TLW_MC_H_OLDEST_ID) == get64(e, TLW_MC_E_ID)) {
        const uint32_t first = get32(h, TLW_MC_H_FIRST);
        uint8_t* fe = first ? mc_entry(v, first, nullptr) : nullptr;
        rc = log64(mc, v, h, TLW_MC_H_OLDEST_ID, fe ? get64(fe, TLW_MC_E_ID) : 0);
    }
    // Both positions going back to 0 lets the next entry start at the front of the ring.
    if (rc == 0 && count == 1) {
        // An empty channel starts again at the front of its ring.
        rc = log32(mc, v, ds, TLW_MC_D_WRITE, 0);
        if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_OLDEST, 0);
    }
    // Any failure to log is reported as damage and nothing is committed. A change that is left
    // uncommitted is not counted as done.
    if (rc != 0) return TLW_SYS_MC_CORRUPTED;
    tlw_shm_log_commit(mc->block);
    return 0;
}

// Copies the bytes of the entry e (header at ring position pos of channel c).
int mc_copy_out(const McView& v, const uint8_t* e, uint32_t c, void** buf, uint32_t* size, uint32_t* len) {
    const uint8_t* ds = descr(v, c);
    const uint32_t ro = get32(ds, TLW_MC_D_RING_OFFSET), rs = get32(ds, TLW_MC_D_RING_SIZE);
    const uint32_t n = get32(e, TLW_MC_E_SIZE);
    // The message bytes start right after the entry header and wrap within the ring. For an entry
    // header at ring position p, they begin at (p + entry size) % rs.
    const uint32_t pos = static_cast<uint32_t>((uint64_t(e - v.d) - ro + TLW_MC_ENTRY_SIZE) % rs);
    if (!grow(buf, size, n)) return TLW_SYS_NO_MEMORY_BUFFERED;
    copy_out(v.d + ro, rs, pos, *buf, n);
    *len = n;
    return 0;
}

int mc_channel_by_keys(const McView& v, const uint32_t keys[3]) {
    for (uint32_t c = 0; c < v.n; ++c)
        if (std::memcmp(descr(v, c) + TLW_MC_D_KEYS, keys, 12) == 0) return static_cast<int>(c);
    return -1;
}

struct McLayout {
    // total is the block size the definitions need. The vectors hold, per channel, the fixed
    // bytes' offset (0 when there are none), the ring offset and the ring size.
    uint64_t total;
    std::vector<uint32_t> fixed_off, ring_off, ring_size;
};

bool mc_layout(uint32_t n, const TLWMcChannelDef* defs, McLayout* lay) {
    // Each channel's fixed bytes come first, then its ring, packed one after another after the
    // descriptors. With fixed_len 10 at offset S, the ring starts at S + 10.
    uint64_t off = TLW_MC_HEADER_SIZE + uint64_t(TLW_MC_DESCR_SIZE) * n;
    for (uint32_t c = 0; c < n; ++c) {
        const TLWMcChannelDef& d = defs[c];
        // A channel needs at least one slot, and fixed_len needs bytes to copy.
        if (d.slots == 0 || (d.fixed_len && !d.fixed)) return false;
        const uint64_t rs = uint64_t(d.slots) * (uint64_t(d.max_size) + TLW_MC_ENTRY_SIZE);
        lay->fixed_off.push_back(d.fixed_len ? static_cast<uint32_t>(off) : 0);
        off += d.fixed_len;
        lay->ring_off.push_back(static_cast<uint32_t>(off));
        lay->ring_size.push_back(static_cast<uint32_t>(rs));
        off += rs;
        // Checking after each channel keeps every offset and size within 31 bits, so the later
        // 32-bit stores cannot truncate.
        if (rs > 0x7FFFFFFF || off > 0x7FFFFFFF) return false;
    }
    lay->total = off;
    return true;
}

// Writes the header fields and every descriptor, and copies each channel's fixed bytes into place.
// The chain links, counts and positions are not written here.
void mc_init(uint8_t* d, uint32_t n, const TLWMcChannelDef* defs, const McLayout& lay) {
    put32(d, TLW_MC_H_MAGIC, TLW_MC_MAGIC);
    put32(d, TLW_MC_H_CHANNELS, n);
    put32(d, TLW_MC_H_DATA_OFFSET, TLW_MC_HEADER_SIZE + TLW_MC_DESCR_SIZE * n);
    put32(d, TLW_MC_H_ENTRY_SIZE, TLW_MC_ENTRY_SIZE);
    for (uint32_t c = 0; c < n; ++c) {
        uint8_t* ds = d + TLW_MC_HEADER_SIZE + size_t(TLW_MC_DESCR_SIZE) * c;
        const TLWMcChannelDef& def = defs[c];
        std::memcpy(ds + TLW_MC_D_KEYS, def.keys, 16);
        std::memset(ds + TLW_MC_D_NAME, 0, 128);
        // At most 127 bytes of the name are copied into the zeroed 128-byte field, so the stored
        // name always ends in a nul.
        std::memcpy(ds + TLW_MC_D_NAME, def.name, strnlen(def.name, 127));
        put32(ds, TLW_MC_D_ATTR, def.attr);
        put32(ds, TLW_MC_D_MAX_SIZE, def.max_size);
        put32(ds, TLW_MC_D_SLOTS, def.slots);
        put32(ds, TLW_MC_D_FIXED_LEN, def.fixed_len);
        put32(ds, TLW_MC_D_FIXED_OFFSET, lay.fixed_off[c]);
        put32(ds, TLW_MC_D_INDEX, c);
        put32(ds, TLW_MC_D_RING_SIZE, lay.ring_size[c]);
        put32(ds, TLW_MC_D_RING_OFFSET, lay.ring_off[c]);
        if (def.fixed_len) std::memcpy(d + lay.fixed_off[c], def.fixed, def.fixed_len);
    }
}

// Whether an existing store has exactly the layout of the definitions.
bool mc_same_layout(const McView& v, uint32_t n, const TLWMcChannelDef* defs, const McLayout& lay) {
    // A block shorter than the layout needs cannot match. Otherwise each descriptor is compared
    // field by field, including the fixed bytes.
    if (v.n != n || v.len < lay.total) return false;
    for (uint32_t c = 0; c < n; ++c) {
        const uint8_t* ds = descr(v, c);
        const TLWMcChannelDef& def = defs[c];
        const uint32_t fl = get32(ds, TLW_MC_D_FIXED_LEN);
        if (strncmp(reinterpret_cast<const char*>(ds + TLW_MC_D_NAME), def.name, 127) != 0 ||
            std::memcmp(ds + TLW_MC_D_KEYS, def.keys, 16) != 0 || get32(ds, TLW_MC_D_ATTR) != def.attr ||
            get32(ds, TLW_MC_D_MAX_SIZE) != def.max_size || get32(ds, TLW_MC_D_SLOTS) != def.slots ||
            get32(ds, TLW_MC_D_RING_SIZE) != lay.ring_size[c] || fl != def.fixed_len ||
            (fl && std::memcmp(v.d + get32(ds, TLW_MC_D_FIXED_OFFSET), def.fixed, fl) != 0))
            return false;
    }
    return true;
}

}  // namespace

// ============================================================ ring calls

int TLWRingCreate(const char* name, TLWRing** out, uint32_t reserved, uint32_t size) {
    // A ring that already exists comes back opened, with TLW_SYS_ALREADY_EXISTS.
    return ring_open(name, out, reserved, size, true);
}

int TLWRingOpen(const char* name, TLWRing** out) {
    // A null or empty name is refused before any block is touched.
    if (!name || !name[0]) return TLW_SYS_NOT_FOUND;
    return ring_open(name, out, 0, 0, false);
}

int TLWRingClose(TLWRing** ring) {
    // Closing a null holder, or one already closed, does nothing and reports success. *ring is
    // always left null.
    if (!ring || !*ring) return 0;
    TLWShmBlockClose(&(*ring)->block);
    delete *ring;
    *ring = nullptr;
    return 0;
}

void* TLWRingReserved(TLWRing* ring) {
    if (!ring) return nullptr;
    // The reserved bytes sit between the header and the ring area, because the creator set the
    // ring offset to header size plus reserved. The pointer is returned without taking the lock.
    auto* d = static_cast<uint8_t*>(TLWShmBlockData(ring->block));
    return d ? d + TLW_RING_HEADER_SIZE : nullptr;
}

int TLWRingWrite(TLWRing* r, uint32_t len, const void* bytes) {
    if (!r || !r->block) return TLW_SYS_INVALID_HANDLE;
    if (len > 0 && !bytes) return TLW_SYS_INVALID_PARAMETER;
    RingView v;
    int rc = ring_lock(r, &v);
    if (rc != 0) return rc;
    TLWShmBlock* b = r->block;
    auto logw = [&](size_t off, uint64_t value, int width) { return tlw_shm_log_put(b, off, value, width); };
    // A message must fit with its length word in the ring as a whole. Messages that are too large
    // are refused before anything changes.
    if (uint64_t(len) + 4 > v.cap) {
        TLWShmBlockUnlock(b);
        return TLW_SYS_BLOCK_TOO_BIG;
    }
    const auto free_room = [&] { return v.count == 0 ? v.cap : (v.oldest + v.cap - v.wp) % v.cap; };
    // An emptied ring whose positions are not at 0 is reset first, so a lone message never starts
    // near the end.
    if (v.count == 0 && (v.wp != 0 || v.oldest != 0)) {
        // An empty ring starts again at the front.
        rc = logw(TLW_RING_H_WRITE, 0, 4);
        if (rc == 0) rc = logw(TLW_RING_H_OLDEST, 0, 4);
        tlw_shm_log_commit(b);
        v.wp = v.oldest = 0;
    }
    // The stored messages fill the ring from the oldest to the write
    // position; dropping more than that means a damaged length word.
    const uint64_t stored = v.count == 0 ? 0 : v.wp == v.oldest ? v.cap : (v.wp + v.cap - v.oldest) % v.cap;
    uint64_t dropped = 0;
    // Oldest messages are dropped until the free room reaches len + 8. That covers the 4-byte
    // length word and up to 3 tail bytes skipped before a length word that moves to 0, with room
    // to spare.
    while (rc == 0 && v.count > 0 && uint64_t(free_room()) < uint64_t(len) + 8) {
        uint32_t pos = v.oldest, n;
        rc = ring_msg(v, &pos, &n);
        if (rc != 0) break;
        // dropped counts the bytes freed so far, including skipped tails. It may never exceed the
        // bytes that were stored, or a length word has lied.
        dropped += (pos < v.oldest ? v.cap - v.oldest : 0) + 4 + uint64_t(n);
        if (dropped > stored) {
            rc = TLW_SYS_MESSAGE_CORRUPTED;
            break;
        }
        uint32_t next = ring_adjust(v.cap, static_cast<uint32_t>((uint64_t(pos) + 4 + n) % v.cap));
        // Dropping the last message empties the ring, so the oldest and write positions both go
        // back to 0 and the new message starts at the front.
        if (v.count == 1) next = v.wp = 0;
        rc = logw(TLW_RING_H_OLDEST, next, 4);
        if (rc == 0) rc = logw(TLW_RING_H_COUNT, v.count - 1, 4);
        if (rc == 0) rc = logw(TLW_RING_H_OLDEST_SEQ, v.oseq + 1, 8);
        if (rc == 0 && v.count == 1) rc = logw(TLW_RING_H_WRITE, 0, 4);
        if (rc != 0) break;
        // Each drop is committed by itself, so a cut-short write leaves the ring in a consistent
        // state with some messages dropped.
        tlw_shm_log_commit(b);
        v.oldest = next;
        --v.count;
        ++v.oseq;
    }
    if (rc == 0) {
        const uint32_t pos = ring_adjust(v.cap, v.wp);
        // The length word and the bytes go into free room past the write position. Until the
        // header changes below, they are not part of the ring.
        copy_in(v.area, v.cap, pos, &len, 4);
        copy_in(v.area, v.cap, (pos + 4) % v.cap, bytes, len);
        tlw_shm_seam("copied");
        // The header changes are logged only after the copy. Each is a new value computed from the
        // view, so a failure before the commit leaves the old header in force.
        rc = logw(TLW_RING_H_WRITE, static_cast<uint32_t>((uint64_t(pos) + 4 + len) % v.cap), 4);
        if (rc == 0) rc = logw(TLW_RING_H_COUNT, v.count + 1, 4);
        if (rc == 0) rc = logw(TLW_RING_H_WRITTEN, v.written + 1, 8);
        if (rc == 0) tlw_shm_log_commit(b);
    }
    // Only a committed write signals the block's counter event.
    if (rc == 0) TLWNotifyCounterEvent(b);
    TLWShmBlockUnlock(b);
    return rc;
}

int TLWRingRead(TLWRing* r, uint32_t ms, uint32_t* size, uint32_t* len, void** buf, uint32_t* backlog) {
    if (!r || !r->block) return TLW_SYS_INVALID_HANDLE;
    if (!size || !len || !buf) return TLW_SYS_INVALID_PARAMETER;
    *len = 0;
    if (backlog) *backlog = 0;
    // start fixes when the whole wait began, so repeated wakeups share one time limit of ms.
    const uint64_t start = TLWGetClockMs();
    RingView v;
    int rc = ring_lock(r, &v);
    for (;;) {
        if (rc != 0) return rc;
        // First read, or overtaken: go on at the oldest stored message.
        if (r->next_seq == 0 || r->next_seq < v.oseq) {
            r->next_seq = v.oseq;
            r->read_pos = v.oldest;
        }
        // A message with sequence next_seq exists once written has reached it. With written 7 and
        // next_seq 8, the reader unlocks and waits.
        if (v.written >= r->next_seq) break;
        TLWShmBlockUnlock(r->block);
        uint32_t left = 0;
        if (!time_left(start, ms, &left)) return TLW_SYS_TIMEOUT;
        rc = TLWShmBlockWait(r->block, left, 1, 0);
        if (rc != 0) return rc;
        rc = ring_lock(r, &v);
    }
    // read_pos belongs to this holder only and is checked against the shared ring before use.
    uint32_t pos = r->read_pos < v.cap ? r->read_pos : v.cap, n = 0;
    // The message must end by the write position: a damaged length word
    // would otherwise hand out bytes that are no message, again and again.
    const uint32_t from = pos;
    // unread is the number of bytes from the read position up to the write position. With cap 100,
    // wp 40 and from 90, it is 50. When the two positions are equal, the whole ring counts.
    const uint64_t unread = from < v.cap && from != v.wp ? (uint64_t(v.wp) + v.cap - from) % v.cap : v.cap;
    if (pos >= v.cap || ring_msg(v, &pos, &n) != 0 || (pos < from ? v.cap - from : 0) + 4 + uint64_t(n) > unread) {
        rc = TLW_SYS_MESSAGE_CORRUPTED;
        // After damage, next_seq goes back to 0, so the next call starts again at the oldest
        // message.
        r->next_seq = 0;
    } else if (!grow(buf, size, n)) {
        rc = TLW_SYS_NO_MEMORY_BUFFERED;
    } else {
        copy_out(v.area, v.cap, (pos + 4) % v.cap, *buf, n);
        *len = n;
        // The backlog counts the message being returned. With written 10 and next_seq 8, it is 3.
        if (backlog) *backlog = static_cast<uint32_t>(v.written - r->next_seq + 1);
        // The read position moves past the message without adjusting. ring_msg adjusts it on the
        // next read.
        r->read_pos = static_cast<uint32_t>((uint64_t(pos) + 4 + n) % v.cap);
        ++r->next_seq;
    }
    TLWShmBlockUnlock(r->block);
    return rc;
}

// =========================================================== store calls

TLWMcChannelDef* TLWMcAllocChannelDefs(uint32_t count) {
    // A count of 0 still allocates one zeroed definition, so callers get a non-null array. Every
    // fixed pointer starts null.
    return static_cast<TLWMcChannelDef*>(std::calloc(count ? count : 1, sizeof(TLWMcChannelDef)));
}

TLWMcChannelDef* TLWMcGrowChannelDefs(TLWMcChannelDef* defs, uint32_t count, uint32_t new_count) {
    if (new_count <= count) return defs;
    // The new definitions are zeroed so their fixed pointers are null. When realloc fails, null is
    // returned and the old array stays valid and owned by the caller.
    auto* p = static_cast<TLWMcChannelDef*>(std::realloc(defs, size_t(new_count) * sizeof(TLWMcChannelDef)));
    if (!p) return nullptr;
    std::memset(p + count, 0, size_t(new_count - count) * sizeof(TLWMcChannelDef));
    return p;
}

void TLWMcFreeChannelDefs(TLWMcChannelDef** defs, uint32_t count) {
    if (!defs || !*defs) return;
    // Each definition's fixed bytes are freed before the array, so count must cover every filled
    // definition.
    for (uint32_t i = 0; i < count; ++i) std::free((*defs)[i].fixed);
    std::free(*defs);
    *defs = nullptr;
}

int TLWMcFillChannelDef(TLWMcChannelDef* def, const uint32_t keys[4], const char* name, uint32_t attr,
                        uint32_t max_size, uint32_t slots, uint32_t fixed_len, const void* fixed) {
    if (!def || !keys || (fixed_len && !fixed)) return TLW_SYS_INVALID_PARAMETER;
    // The fixed bytes are copied before def is touched, so a failed allocation leaves def as it
    // was. The old copy is freed only after that.
    void* copy = nullptr;
    if (fixed_len) {
        copy = std::malloc(fixed_len);
        if (!copy) return TLW_SYS_NO_MEMORY;
        std::memcpy(copy, fixed, fixed_len);
    }
    std::free(def->fixed);
    std::memcpy(def->keys, keys, sizeof def->keys);
    std::memset(def->name, 0, sizeof def->name);
    // The name is truncated to 127 bytes inside a zeroed field. A null name leaves it empty.
    if (name) std::memcpy(def->name, name, strnlen(name, 127));
    def->attr = attr;
    def->max_size = max_size;
    def->slots = slots;
    def->fixed_len = fixed_len;
    def->fixed = copy;
    return 0;
}

int TLWMcCreate(const char* name, TLWMc** out, uint32_t channels, const TLWMcChannelDef* defs, int refuse_existing) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    McLayout lay;
    // The layout is computed and checked before the block is opened, so bad definitions never
    // create a block.
    if (channels == 0 || !defs || !mc_layout(channels, defs, &lay)) return TLW_SYS_INVALID_PARAMETER;
    auto* mc = new (std::nothrow) TLWMc{};
    if (!mc) return TLW_SYS_NO_MEMORY;
    // A chn_index of -1 means no channel walk is in progress for TLWMcReadChannel.
    mc->chn_index = -1;
    int rc = TLWShmBlockOpen(name, &mc->block, lay.total, 1, TLW_SHM_POST_COUNTER, 0);
    if (rc == 0) {
        mc_init(static_cast<uint8_t*>(TLWShmBlockData(mc->block)), channels, defs, lay);
        TLWShmBlockFinishCreate(mc->block, 0);
        *out = mc;
        return 0;
    }
    // When the store already exists, the holder is kept only when refuse_existing is 0 and the
    // stored layout matches the definitions exactly. Otherwise the block is closed and
    // TLW_SYS_ALREADY_EXISTS_NOT_OPENED is returned.
    if (rc == TLW_SYS_NOT_LOCKED) {
        rc = TLW_SYS_ALREADY_EXISTS_NOT_OPENED;
        McView v;
        if (!refuse_existing && mc_lock(mc, &v) == 0) {
            if (mc_same_layout(v, channels, defs, lay)) rc = TLW_SYS_ALREADY_EXISTS;
            TLWShmBlockUnlock(mc->block);
        }
        if (rc == TLW_SYS_ALREADY_EXISTS) {
            *out = mc;
            return rc;
        }
        TLWShmBlockClose(&mc->block);
    }
    delete mc;
    return rc;
}

int TLWMcClose(TLWMc** mc) {
    // Closing a null holder does nothing. *mc is always left null.
    if (!mc || !*mc) return 0;
    TLWShmBlockClose(&(*mc)->block);
    delete *mc;
    *mc = nullptr;
    return 0;
}

void TLWMcSetDebug(TLWMc* mc, int on) {
    // When debug is on, TLWMcWrite prints the store to stdout before writing and after each drop.
    if (mc) mc->debug = on ? 1 : 0;
}

namespace {

int dump_locked(TLWMc* mc, const McView& v, const char* title, FILE* out) {
    // Prints the header, every descriptor, the global chain and then each channel chain. The walks
    // are bounded by the stored counts, and printing stops at the first entry that fails the
    // checks.
    if (!out) out = stdout;
    const uint8_t* h = v.d;
    std::fprintf(out, "MC_DBG: %s Head: FP %ld LP %ld N %ld NT %ld FID %ld\n", title ? title : "",
                 long(get32(h, TLW_MC_H_FIRST)), long(get32(h, TLW_MC_H_LAST)), long(get32(h, TLW_MC_H_COUNT)),
                 long(get64(h, TLW_MC_H_WRITTEN)), long(get64(h, TLW_MC_H_OLDEST_ID)));
    for (uint32_t c = 0; c < v.n; ++c) {
        const uint8_t* ds = descr(v, c);
        const uint32_t first = get32(ds, TLW_MC_D_FIRST);
        const uint8_t* fe = first ? mc_entry(v, first, nullptr) : nullptr;
        std::fprintf(out, "MC_DBG: Chn: %d SZ: %d SP: %d FP %ld LP %ld FP %ld Ep %ld N %ld NT %ld FID %ld\n", int(c),
                     int(get32(ds, TLW_MC_D_RING_SIZE)), int(get32(ds, TLW_MC_D_RING_OFFSET)), long(first),
                     long(get32(ds, TLW_MC_D_LAST)), long(get32(ds, TLW_MC_D_OLDEST)), long(get32(ds, TLW_MC_D_WRITE)),
                     long(get32(ds, TLW_MC_D_COUNT)), long(get64(ds, TLW_MC_D_WRITTEN)),
                     long(fe ? get64(fe, TLW_MC_E_ID) : 0));
    }
    const auto line = [&](uint32_t at, const uint8_t* e) {
        std::fprintf(out, "B: %d ID: %d Chn: %d SZ: %d Prev: %d Next: %d Prev_Chn: %d Next_Chn: %d\n", int(at),
                     int(get64(e, TLW_MC_E_ID)), int(get32(e, TLW_MC_E_CHANNEL)), int(get32(e, TLW_MC_E_SIZE)),
                     int(get32(e, TLW_MC_E_PREV)), int(get32(e, TLW_MC_E_NEXT)), int(get32(e, TLW_MC_E_PREV_CHN)),
                     int(get32(e, TLW_MC_E_NEXT_CHN)));
    };
    int rc = 0;
    const uint32_t all = get32(h, TLW_MC_H_COUNT);
    uint32_t at = get32(h, TLW_MC_H_FIRST);
    // The count bound stops a looping chain after N entries, so damage ends the dump rather than
    // printing forever.
    for (uint32_t seen = 0; at && rc == 0; ++seen) {
        const uint8_t* e = mc_entry(v, at, nullptr);
        if (!e || seen >= all) {
            rc = TLW_SYS_MC_CORRUPTED;
            break;
        }
        line(at, e);
        at = get32(e, TLW_MC_E_NEXT);
    }
    for (uint32_t c = 0; c < v.n && rc == 0; ++c) {
        std::fprintf(out, "Channel: %d\n", int(c));
        const uint8_t* ds = descr(v, c);
        const uint32_t count = get32(ds, TLW_MC_D_COUNT);
        at = get32(ds, TLW_MC_D_FIRST);
        for (uint32_t seen = 0; at; ++seen) {
            const uint8_t* e = mc_entry(v, at, nullptr);
            if (!e || seen >= count) {
                rc = TLW_SYS_MC_CORRUPTED;
                break;
            }
            line(at, e);
            at = get32(e, TLW_MC_E_NEXT_CHN);
        }
    }
    (void)mc;
    return rc;
}

}  // namespace

int TLWMcDump(TLWMc* mc, const char* title, FILE* out) {
    if (!mc || !mc->block) return TLW_SYS_INVALID_HANDLE;
    McView v;
    // The store is dumped under its lock, so the chains cannot change while they are printed.
    int rc = mc_lock(mc, &v);
    if (rc != 0) return rc;
    rc = dump_locked(mc, v, title, out);
    TLWShmBlockUnlock(mc->block);
    return rc;
}

int TLWMcWrite(TLWMc* mc, uint32_t channel, uint32_t len, const void* bytes, const uint32_t* tick, uint32_t* out_tick,
               uint64_t* id) {
    if (!mc || !mc->block) return TLW_SYS_INVALID_HANDLE;
    if (len > 0 && !bytes) return TLW_SYS_INVALID_PARAMETER;
    McView v;
    int rc = mc_lock(mc, &v);
    if (rc != 0) return rc;
    if (channel >= v.n) {
        TLWShmBlockUnlock(mc->block);
        return TLW_SYS_INVALID_MC_CHANNEL;
    }
    uint8_t* h = v.d;
    uint8_t* ds = descr(v, channel);
    const uint32_t rs = get32(ds, TLW_MC_D_RING_SIZE), ro = get32(ds, TLW_MC_D_RING_OFFSET);
    // An empty message is accepted as a no-op that returns 0 and stores nothing. A message that
    // cannot fit with its entry header in the channel's ring is refused.
    if (len == 0 || uint64_t(len) + TLW_MC_ENTRY_SIZE > rs) {
        TLWShmBlockUnlock(mc->block);
        return len == 0 ? 0 : TLW_SYS_MC_BLOCK_TOO_BIG;
    }
    if (mc->debug) dump_locked(mc, v, "WriteEntry", nullptr);
    // Only this channel's oldest entries are dropped to make room. Each drop is committed by
    // itself, and other channels are never touched.
    while (rc == 0 && get32(ds, TLW_MC_D_COUNT) > 0 && mc_free(ds) < mc_need(ds, len)) {
        rc = mc_drop(mc, v, channel);
        if (rc == 0 && mc->debug) dump_locked(mc, v, "Deleted", nullptr);
    }
    // A channel emptied by the drops may still have its write position elsewhere, so it starts
    // again at the front.
    if (rc == 0 && get32(ds, TLW_MC_D_COUNT) == 0 && get32(ds, TLW_MC_D_WRITE) != 0) {
        rc = log32(mc, v, ds, TLW_MC_D_WRITE, 0);
        if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_OLDEST, 0);
        if (rc == 0) tlw_shm_log_commit(mc->block);
    }
    // The store's last entry and the channel's last entry get the new entry as their successor.
    // They are checked before anything is written.
    const uint32_t last = get32(h, TLW_MC_H_LAST), clast = get32(ds, TLW_MC_D_LAST);
    uint8_t* le = last ? mc_entry(v, last, nullptr) : nullptr;
    uint32_t lch = 0;
    uint8_t* cle = clast ? mc_entry(v, clast, &lch) : nullptr;
    if (rc == 0 && ((last && !le) || (clast && (!cle || lch != channel)))) rc = TLW_SYS_MC_CORRUPTED;
    if (rc == 0) {
        const uint32_t wp = get32(ds, TLW_MC_D_WRITE);
        // The entry header goes at the write position unless fewer than one header's bytes remain
        // before the end, in which case it starts at 0, as mc_need assumed.
        const uint32_t pos = rs - wp < TLW_MC_ENTRY_SIZE ? 0 : wp;
        // Ids come from one counter shared by all channels. The new id is one past the store's
        // written count, so ids rise along the global chain.
        const uint64_t new_id = get64(h, TLW_MC_H_WRITTEN) + 1;
        const uint32_t t = tick ? *tick : TLWClockTickMs();
        uint8_t* e = v.d + ro + pos;
        // The header and bytes are written straight into free room without logging. Until the
        // links are committed, no chain reaches them.
        std::memset(e, 0, TLW_MC_ENTRY_SIZE);
        put64(e, TLW_MC_E_ID, new_id);
        put32(e, TLW_MC_E_TICK, t);
        put32(e, TLW_MC_E_CHANNEL, channel);
        put32(e, TLW_MC_E_SIZE, len);
        put32(e, TLW_MC_E_PREV, last);
        put32(e, TLW_MC_E_PREV_CHN, clast);
        copy_in(v.d + ro, rs, (pos + TLW_MC_ENTRY_SIZE) % rs, bytes, len);
        tlw_shm_seam("copied");
        const uint32_t at = ro + pos;
        rc = le ? log32(mc, v, le, TLW_MC_E_NEXT, at) : log32(mc, v, h, TLW_MC_H_FIRST, at);
        if (rc == 0) rc = log32(mc, v, h, TLW_MC_H_LAST, at);
        // An oldest id of 0 means the store was empty, so the new entry becomes the oldest.
        if (rc == 0 && get64(h, TLW_MC_H_OLDEST_ID) == 0) rc = log64(mc, v, h, TLW_MC_H_OLDEST_ID, new_id);
        if (rc == 0) rc = cle ? log32(mc, v, cle, TLW_MC_E_NEXT_CHN, at) : log32(mc, v, ds, TLW_MC_D_FIRST, at);
        if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_LAST, at);
        if (rc == 0)
            rc =
                log32(mc, v, ds, TLW_MC_D_WRITE, static_cast<uint32_t>((uint64_t(pos) + TLW_MC_ENTRY_SIZE + len) % rs));
        if (rc == 0) rc = log32(mc, v, ds, TLW_MC_D_COUNT, get32(ds, TLW_MC_D_COUNT) + 1);
        if (rc == 0) rc = log64(mc, v, ds, TLW_MC_D_WRITTEN, get64(ds, TLW_MC_D_WRITTEN) + 1);
        if (rc == 0) rc = log32(mc, v, h, TLW_MC_H_COUNT, get32(h, TLW_MC_H_COUNT) + 1);
        // The store's written count becomes the new id. The next write then takes new_id + 1, and
        // TLWMcRead compares against this count.
        if (rc == 0) rc = log64(mc, v, h, TLW_MC_H_WRITTEN, new_id);
        if (rc == 0) {
            tlw_shm_log_commit(mc->block);
            if (out_tick) *out_tick = t;
            if (id) *id = new_id;
        } else {
            rc = TLW_SYS_MC_CORRUPTED;
        }
    }
    if (rc == 0) TLWNotifyCounterEvent(mc->block);
    TLWShmBlockUnlock(mc->block);
    return rc;
}

int TLWMcRead(TLWMc* mc, uint32_t ms, uint32_t* size, void** buf, uint32_t* len, uint32_t* channel, uint32_t* age_ms,
              uint64_t* id, uint32_t* newer) {
    if (!mc || !mc->block) return TLW_SYS_INVALID_HANDLE;
    if (!size || !buf || !len) return TLW_SYS_INVALID_PARAMETER;
    *len = 0;
    const uint64_t start = TLWGetClockMs();
    McView v;
    int rc = mc_lock(mc, &v);
    uint8_t* e = nullptr;
    uint32_t at = 0, c = 0;
    for (;;) {
        if (rc != 0) return rc;
        const uint64_t written = get64(v.d, TLW_MC_H_WRITTEN);
        // A written count below the last id read means the block was made anew, so reading starts
        // over from the beginning.
        if (mc->last_id > written) mc->last_id = 0;  // a store made anew
        if (mc->last_id < written) {
            // On from the last entry read while it is stored, else from the
            // oldest entry newer than it.
            uint8_t* le = mc->last_pos ? mc_entry(v, mc->last_pos, nullptr) : nullptr;
            // The saved position is trusted only while the entry there still carries the last id
            // read. Otherwise the chain is scanned from the oldest for the first larger id.
            if (mc->last_id && le && get64(le, TLW_MC_E_ID) == mc->last_id) {
                at = get32(le, TLW_MC_E_NEXT);
            } else {
                const uint32_t all = get32(v.d, TLW_MC_H_COUNT);
                at = get32(v.d, TLW_MC_H_FIRST);
                for (uint32_t seen = 0; at; ++seen) {
                    uint8_t* x = mc_entry(v, at, nullptr);
                    if (!x || seen >= all) {
                        rc = TLW_SYS_MC_CORRUPTED;
                        break;
                    }
                    if (get64(x, TLW_MC_E_ID) > mc->last_id) break;
                    at = get32(x, TLW_MC_E_NEXT);
                }
            }
            if (rc == 0 && at) {
                e = mc_entry(v, at, &c);
                // The entry found must be newer than the last one read. Otherwise the same entry
                // could be returned again and again.
                if (!e || get64(e, TLW_MC_E_ID) <= mc->last_id) rc = TLW_SYS_MC_CORRUPTED;
                break;
            }
            if (rc == 0) {
                // Everything newer was dropped before it could be read.
                mc->last_id = written;
                mc->last_pos = 0;
            }
        }
        if (rc != 0) break;
        TLWShmBlockUnlock(mc->block);
        uint32_t left = 0;
        if (!time_left(start, ms, &left)) return TLW_SYS_TIMEOUT;
        rc = TLWShmBlockWait(mc->block, left, 1, 0);
        if (rc != 0) return rc;
        rc = mc_lock(mc, &v);
    }
    if (rc == 0) rc = mc_copy_out(v, e, c, buf, size, len);
    if (rc == 0) {
        const uint64_t eid = get64(e, TLW_MC_E_ID);
        if (channel) *channel = c;
        // Ticks are 32-bit unsigned values, so the subtraction still gives the age when the tick
        // counter wraps between write and read.
        if (age_ms) *age_ms = TLWClockTickMs() - get32(e, TLW_MC_E_TICK);
        if (id) *id = eid;
        // newer counts the entries written after this one, whether or not they are still stored.
        if (newer) *newer = static_cast<uint32_t>(get64(v.d, TLW_MC_H_WRITTEN) - eid);
        mc->last_id = eid;
        mc->last_pos = at;
    }
    TLWShmBlockUnlock(mc->block);
    return rc;
}

int TLWMcReadChannel(TLWMc* mc, const uint32_t keys[3], int direction, uint32_t* size, void** buf, uint32_t* len,
                     uint32_t* age_ms, uint64_t* id) {
    if (!mc || !mc->block) return TLW_SYS_INVALID_HANDLE;
    if (!keys || !size || !buf || !len) return TLW_SYS_INVALID_PARAMETER;
    *len = 0;
    McView v;
    int rc = mc_lock(mc, &v);
    if (rc != 0) return rc;
    const int c = mc_channel_by_keys(v, keys);
    if (c < 0) {
        TLWShmBlockUnlock(mc->block);
        return TLW_SYS_INVALID_MC_CHANNEL;
    }
    // Any negative direction walks from newest to oldest; zero or positive walks from oldest to
    // newest.
    const int dir = direction < 0 ? -1 : 1;
    // Switching channel or direction starts a new walk at the chain's first or last entry.
    if (mc->chn_index != c || mc->chn_dir != dir) {
        mc->chn_index = c;
        mc->chn_dir = dir;
        mc->chn_id = 0;
        mc->chn_pos = 0;
    }
    const uint8_t* ds = descr(v, static_cast<uint32_t>(c));
    uint32_t at = 0, ch = 0;
    if (mc->chn_id == 0) {
        at = get32(ds, dir > 0 ? TLW_MC_D_FIRST : TLW_MC_D_LAST);
    } else {
        // The walk continues from the saved entry while it still holds the same id. If that entry
        // was dropped, a forward walk rescans for the oldest newer entry, while a backward walk
        // finds nothing and ends.
        uint8_t* x = mc_entry(v, mc->chn_pos, &ch);
        if (x && ch == uint32_t(c) && get64(x, TLW_MC_E_ID) == mc->chn_id) {
            at = get32(x, dir > 0 ? TLW_MC_E_NEXT_CHN : TLW_MC_E_PREV_CHN);
        } else if (dir > 0) {
            // The last entry returned was dropped: on at the oldest newer one.
            const uint32_t count = get32(ds, TLW_MC_D_COUNT);
            at = get32(ds, TLW_MC_D_FIRST);
            for (uint32_t seen = 0; at; ++seen) {
                x = mc_entry(v, at, &ch);
                if (!x || ch != uint32_t(c) || seen >= count) {
                    rc = TLW_SYS_MC_CORRUPTED;
                    break;
                }
                if (get64(x, TLW_MC_E_ID) > mc->chn_id) break;
                at = get32(x, TLW_MC_E_NEXT_CHN);
            }
        }
    }
    uint8_t* e = nullptr;
    if (rc == 0 && at) {
        e = mc_entry(v, at, &ch);
        // Ids rise along the chain, so a link that does not move on in the
        // direction of the walk is damage; it would return entries forever.
        const uint64_t eid = e ? get64(e, TLW_MC_E_ID) : 0;
        if (!e || ch != uint32_t(c) || (mc->chn_id && (dir > 0 ? eid <= mc->chn_id : eid >= mc->chn_id)))
            rc = TLW_SYS_MC_CORRUPTED;
    }
    // A walk that has passed the end of the chain reports TLW_SYS_MC_NO_MORE_ENTRIES.
    if (rc == 0 && !e) rc = TLW_SYS_MC_NO_MORE_ENTRIES;
    if (rc == 0) rc = mc_copy_out(v, e, ch, buf, size, len);
    if (rc == 0) {
        if (age_ms) *age_ms = TLWClockTickMs() - get32(e, TLW_MC_E_TICK);
        if (id) *id = get64(e, TLW_MC_E_ID);
        mc->chn_id = get64(e, TLW_MC_E_ID);
        mc->chn_pos = at;
    } else {
        // Any failure, including running out of entries, clears the walk, so the next call starts
        // at the chain's end again.
        mc->chn_index = -1;
    }
    TLWShmBlockUnlock(mc->block);
    return rc;
}

int TLWMcChannelDefs(TLWMc* mc, uint32_t* count, TLWMcChannelDef** defs) {
    if (!mc || !mc->block) return TLW_SYS_INVALID_HANDLE;
    if (!count || !defs) return TLW_SYS_INVALID_PARAMETER;
    *count = 0;
    *defs = nullptr;
    McView v;
    int rc = mc_lock(mc, &v);
    if (rc != 0) return rc;
    // The definitions are rebuilt through TLWMcFillChannelDef, which copies the fixed bytes. The
    // result does not point into the block, and the caller frees it with TLWMcFreeChannelDefs.
    TLWMcChannelDef* out = TLWMcAllocChannelDefs(v.n);
    if (!out) rc = TLW_SYS_NO_MEMORY;
    for (uint32_t c = 0; c < v.n && rc == 0; ++c) {
        const uint8_t* ds = descr(v, c);
        uint32_t keys[4];
        std::memcpy(keys, ds + TLW_MC_D_KEYS, 16);
        char name[128];
        // Only 127 name bytes are taken and a nul is set after them, so a stored name without a
        // terminator still gives a valid string.
        std::memcpy(name, ds + TLW_MC_D_NAME, 127);
        name[127] = 0;
        const uint32_t fl = get32(ds, TLW_MC_D_FIXED_LEN);
        rc = TLWMcFillChannelDef(&out[c], keys, name, get32(ds, TLW_MC_D_ATTR), get32(ds, TLW_MC_D_MAX_SIZE),
                                 get32(ds, TLW_MC_D_SLOTS), fl, fl ? v.d + get32(ds, TLW_MC_D_FIXED_OFFSET) : nullptr);
    }
    TLWShmBlockUnlock(mc->block);
    if (rc != 0) {
        // On failure every definition filled so far is released, along with the array. *defs stays
        // null.
        TLWMcFreeChannelDefs(&out, v.n);
        return rc;
    }
    *count = v.n;
    *defs = out;
    return 0;
}
