// kxm_ block heap: best fit over a size-ordered red-black tree of free
// blocks, an address-ordered red-black tree of all blocks, chunks from the
// system allocator that go back as soon as they are entirely free.
#include "system/kxm_heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "kxm_rbtree.h"
#include "system/tlw_sys_guard.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, clang only through __has_feature. That
// test sits in a nested #if so that compilers without __has_feature never see the call.
#define KXM_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KXM_WITH_ASAN 1
#endif
#endif

#if defined(KXM_WITH_ASAN)
#include <sanitizer/asan_interface.h>
#define KXM_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define KXM_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
// Without AddressSanitizer the macros only evaluate and discard their arguments, so callers
// compile the same and no memory is marked.
#define KXM_POISON(addr, size) ((void)(addr), (void)(size))
#define KXM_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

using kxm_detail::RbTree;

// A block is its 80-byte header followed by the caller's data. Sizes are multiples of 8 and at
// least 160, so a free block always has room for its size-tree node. Chunks are at least 64 KiB; a
// larger request gets a chunk of exactly its block size.
constexpr int64_t kHeaderSize = 80;
constexpr int64_t kMinBlock = 160;  // header plus one size-tree node
constexpr int64_t kChunkSize = 65536;
constexpr int64_t kAlign = 8;
// Only these two states are valid: kxm_heap_check rejects any other value, and free_locked detects
// a double free by the state not being in use.
constexpr int32_t kStateFree = 1;
constexpr int32_t kStateInUse = 2;

// Block header, directly before the caller's memory. A free block keeps its
// size-tree node, in the same layout, in the first 80 bytes of its data area.
struct KxmBlock {
    int32_t state;
    int32_t reserved0;
    int64_t size;        // block bytes including the header
    int64_t chunk_size;  // whole chunk for a chunk's first block, else 0
    // left, parent, right and colour link this header into the address tree; the copy at the start
    // of a free block's data links that block into the size tree.
    KxmBlock* left;
    KxmBlock* parent;
    KxmBlock* right;
    int32_t colour;
    int32_t reserved1;
    // Set to 0 on free; realloc uses it as the copy length when it moves a block, and poison_block
    // as the limit of what stays touchable.
    int64_t requested;  // bytes the caller asked for
    int64_t reserved2[2];
};
static_assert(sizeof(KxmBlock) == kHeaderSize, "block header is 80 bytes");
static_assert(2 * sizeof(KxmBlock) == kMinBlock, "smallest block is header plus node");

char* Bytes(KxmBlock* b) { return reinterpret_cast<char*>(b); }
KxmBlock* block_at(char* p) { return reinterpret_cast<KxmBlock*>(p); }
// The size-tree node is a KxmBlock at the data start, 80 bytes after the header; block_of_node
// undoes that offset, so a node the tree hands back can be turned into its block.
KxmBlock* node_of(KxmBlock* b) { return block_at(Bytes(b) + kHeaderSize); }
KxmBlock* block_of_node(KxmBlock* n) { return block_at(Bytes(n) - kHeaderSize); }
void* data_of(KxmBlock* b) { return Bytes(b) + kHeaderSize; }

// Orders headers by address, so an in-order walk visits blocks as they lie in memory and Next/Prev
// give physical neighbours.
struct AddressLess {
    bool operator()(const KxmBlock* a, const KxmBlock* b) const {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }
};
// Size-tree nodes sit at a fixed offset in their blocks, so node order by
// address is block order by address.
struct SizeLess {
    // Size first, so find_free can walk toward the smallest fitting block; the address tie-break
    // keeps equal-sized free blocks distinct as keys.
    bool operator()(const KxmBlock* a, const KxmBlock* b) const {
        if (a->size != b->size) return a->size < b->size;
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }
};

// One process-wide heap whose mutex guards both trees and the counters; addr_nil and size_nil are
// the sentinels the trees use in place of null links.
struct Heap {
    TLWLocalMutex mutex;
    KxmBlock addr_nil;
    KxmBlock size_nil;
    KxmBlock* addr_root;
    KxmBlock* size_root;
    kxm_heap_stats stats;
};

// Zero at load; init_heap runs once, from heap_mutex, which every public entry calls before it
// touches the trees.
Heap g_heap;
std::once_flag g_heap_once;

void init_heap() {
    TLWInitLocalMutex(&g_heap.mutex);
    // Each sentinel links to itself and is black; an empty tree is a root equal to its sentinel.
    for (KxmBlock* nil : {&g_heap.addr_nil, &g_heap.size_nil}) {
        std::memset(nil, 0, sizeof(*nil));
        nil->left = nil->right = nil->parent = nil;
        nil->colour = kxm_detail::kBlack;
    }
    g_heap.addr_root = &g_heap.addr_nil;
    g_heap.size_root = &g_heap.size_nil;
}

// The heap's mutex, the heap set up on first use.
TLWLocalMutex* heap_mutex() {
    // call_once makes concurrent first callers wait until init_heap has finished, so no thread
    // locks an uninitialised mutex.
    std::call_once(g_heap_once, init_heap);
    return &g_heap.mutex;
}

RbTree<KxmBlock, AddressLess> addr_tree() { return {g_heap.addr_root, &g_heap.addr_nil}; }
RbTree<KxmBlock, SizeLess> size_tree() { return {g_heap.size_root, &g_heap.size_nil}; }

// Block size for a request of n > 0 bytes; -1 when it cannot be represented.
int64_t block_size_for(size_t n) {
    // Rejects an n that would overflow int64_t once the header and rounding slack are added;
    // callers turn -1 into a null result.
    if (n > static_cast<size_t>(std::numeric_limits<int64_t>::max() - kHeaderSize - kAlign)) return -1;
    // Adds the header and rounds up to 8: n = 100 gives 180, rounded to 184; n = 1 gives 88,
    // raised to 160.
    int64_t b = (static_cast<int64_t>(n) + kHeaderSize + kAlign - 1) & ~(kAlign - 1);
    return b < kMinBlock ? kMinBlock : b;
}

// Under AddressSanitizer only the header (and a free block's node, or an
// in-use block's requested bytes) may be touched; the rest is poisoned.
void unpoison(KxmBlock* b, int64_t n) { KXM_UNPOISON(Bytes(b), static_cast<size_t>(n)); }
void poison_block(KxmBlock* b) {
    // Marks the whole data area unusable, then reopens the header plus either the node of a free
    // block or exactly the requested bytes of an in-use one, so a read or write past the request
    // is reported.
    KXM_POISON(Bytes(b) + kHeaderSize, static_cast<size_t>(b->size - kHeaderSize));
    unpoison(b, b->state == kStateFree ? kMinBlock : kHeaderSize + b->requested);
}

// Writes a fresh header at p (the memory may be poisoned).
KxmBlock* new_header(char* p, int32_t state, int64_t size, int64_t chunk_size) {
    KxmBlock* b = block_at(p);
    // Unpoisons header plus node room before memset writes the header; the caller's poison_block
    // narrows this again.
    unpoison(b, kMinBlock);
    std::memset(b, 0, sizeof(*b));
    b->state = state;
    b->size = size;
    b->chunk_size = chunk_size;
    return b;
}

// Exact-address lookup: a pointer that is not the start of some block's data, including one into
// the middle of a block, gives null. The address is only compared, never dereferenced.
KxmBlock* find_block(uintptr_t header) {
    KxmBlock* nil = &g_heap.addr_nil;
    KxmBlock* x = g_heap.addr_root;
    while (x != nil) {
        uintptr_t a = reinterpret_cast<uintptr_t>(x);
        if (header == a) return x;
        x = header < a ? x->left : x->right;
    }
    return nullptr;
}

// Physical neighbours, null at either end; a neighbour may belong to another chunk, which callers
// tell by its chunk_size.
KxmBlock* next_block(KxmBlock* b) {
    auto tree = addr_tree();
    KxmBlock* n = tree.Next(b);
    return n == tree.Nil() ? nullptr : n;
}
KxmBlock* prev_block(KxmBlock* b) {
    auto tree = addr_tree();
    KxmBlock* p = tree.Prev(b);
    return p == tree.Nil() ? nullptr : p;
}

// Writes a fresh node keyed by the block's current size, so a block whose size changes must leave
// the size tree first and be inserted again.
void size_insert(KxmBlock* b) {
    KxmBlock* node = node_of(b);
    unpoison(node, kHeaderSize);
    std::memset(node, 0, sizeof(*node));
    node->state = kStateFree;
    node->size = b->size;
    size_tree().Insert(node);
    ++g_heap.stats.free_blocks;
}
// Must run while the node still matches its place in the tree, that is before the block's size
// changes or the block is handed out.
void size_erase(KxmBlock* b) {
    size_tree().Erase(node_of(b));
    --g_heap.stats.free_blocks;
}

// Smallest free block of at least b bytes; an exact fit met on the way wins.
KxmBlock* find_free(int64_t b) {
    KxmBlock* nil = &g_heap.size_nil;
    KxmBlock* best = nullptr;
    for (KxmBlock* x = g_heap.size_root; x != nil;) {
        if (x->size == b) return block_of_node(x);
        // Too small: only larger sizes lie to the right. Otherwise this node fits and becomes the
        // best so far, and the left side may hold a tighter fit; with free sizes 160, 240 and 400
        // and b = 200, 240 is chosen.
        if (x->size < b) {
            x = x->right;
        } else {
            best = x;
            x = x->left;
        }
    }
    return best ? block_of_node(best) : nullptr;
}

bool take_chunk(int64_t b) {
    // Small requests share a 64 KiB chunk; a larger block gets a chunk of its own exact size.
    int64_t size = b > kChunkSize ? b : kChunkSize;
    void* mem = std::malloc(static_cast<size_t>(size));
    // On malloc failure the heap is left unchanged.
    if (!mem) return false;
    // The chunk starts as one free block whose nonzero chunk_size marks it as the chunk's first
    // block.
    KxmBlock* blk = new_header(static_cast<char*>(mem), kStateFree, size, size);
    addr_tree().Insert(blk);
    size_insert(blk);
    poison_block(blk);
    ++g_heap.stats.chunks_taken;
    ++g_heap.stats.chunks_held;
    g_heap.stats.chunk_bytes += size;
    g_heap.stats.last_chunk_size = size;
    return true;
}

// blk spans its whole chunk and has left both trees.
void return_chunk(KxmBlock* blk) {
    // Only a chunk's first block has a nonzero chunk_size, so blk is the pointer malloc returned;
    // the whole chunk is unpoisoned before it goes back.
    int64_t size = blk->chunk_size;
    unpoison(blk, size);
    std::free(blk);
    ++g_heap.stats.chunks_returned;
    --g_heap.stats.chunks_held;
    g_heap.stats.chunk_bytes -= size;
}

void* alloc_locked(size_t n) {
    int64_t b = block_size_for(n);
    if (b < 0) return nullptr;
    KxmBlock* blk = find_free(b);
    if (!blk) {
        if (!take_chunk(b)) return nullptr;
        // The new chunk alone holds at least b bytes, so this search succeeds; it may still pick
        // an older, tighter block.
        blk = find_free(b);
    }
    // The block leaves the size tree before the split below changes its size.
    size_erase(blk);
    blk->state = kStateInUse;
    blk->requested = static_cast<int64_t>(n);
    // Splits only when more than 160 bytes would remain; a remainder of 160 or less stays in the
    // block as slack and counts in bytes_in_use. A 65536-byte chunk with b = 184 leaves a free
    // rest of 65352.
    if (blk->size - b > kMinBlock) {
        // The rest is a mid-chunk block (chunk_size 0), so it can never be handed back to the
        // system on its own.
        KxmBlock* rest = new_header(Bytes(blk) + b, kStateFree, blk->size - b, 0);
        blk->size = b;
        addr_tree().Insert(rest);
        size_insert(rest);
        poison_block(rest);
    }
    poison_block(blk);
    ++g_heap.stats.blocks_in_use;
    g_heap.stats.bytes_in_use += blk->size;
    return data_of(blk);
}

uintptr_t header_address(const void* p) { return reinterpret_cast<uintptr_t>(p) - kHeaderSize; }
// KXM_ZERO_SIZE_PTR is what a zero-byte request returns; like null, it owns no block and free
// ignores it.
bool is_no_block(const void* p) { return p == nullptr || p == KXM_ZERO_SIZE_PTR; }

// If the block after blk is free and in the same chunk, takes it into blk.
void absorb_next_free(KxmBlock* blk) {
    KxmBlock* next = next_block(blk);
    // chunk_size 0 means next lies in blk's chunk; a chunk's first block belongs to another
    // malloc'd chunk, even when adjacent in memory, and must not be merged.
    if (next && next->state == kStateFree && next->chunk_size == 0) {
        // next leaves both trees; its header simply becomes data inside blk.
        size_erase(next);
        addr_tree().Erase(next);
        blk->size += next->size;
    }
}

void free_locked(void* p) {
    if (is_no_block(p)) return;
    KxmBlock* blk = find_block(header_address(p));
    // An unknown pointer only prints a warning; the heap is untouched.
    if (!blk) {
        std::printf("WARNING: kxm_free_private() called with wrong pointer !\n");
        return;
    }
    if (blk->state != kStateInUse) {
        std::printf("WARNING: double kxm_free() for memory block ?\n");
        return;
    }
    // The counters take the block's size before merging, which is what alloc_locked added.
    --g_heap.stats.blocks_in_use;
    g_heap.stats.bytes_in_use -= blk->size;
    blk->state = kStateFree;
    blk->requested = 0;
    // Merges forward first and then backward; afterwards blk is the surviving block, which is not
    // yet in the size tree.
    absorb_next_free(blk);
    // Only a mid-chunk block can have a previous block in the same chunk.
    if (blk->chunk_size == 0) {
        KxmBlock* prev = prev_block(blk);
        if (prev && prev->state == kStateFree) {
            // prev's size changes, so it leaves the size tree; its address-tree place stays valid
            // because its address does not change.
            size_erase(prev);
            addr_tree().Erase(blk);
            prev->size += blk->size;
            blk = prev;
        }
    }
    // A free block that starts its chunk and covers all of it goes back to the system instead of
    // the size tree.
    if (blk->chunk_size != 0 && blk->size == blk->chunk_size) {
        addr_tree().Erase(blk);
        return_chunk(blk);
        return;
    }
    size_insert(blk);
    poison_block(blk);
}

// Keeps b bytes of an in-use block and frees the tail, merged with a free
// block that follows in the same chunk.
void shrink_locked(KxmBlock* blk, int64_t b) {
    // Taken before the following free block is absorbed, so only the bytes the in-use block gives
    // up leave bytes_in_use: a block of 400, b = 184 and a free neighbour of 200 give a 416-byte
    // tail, but bytes_in_use falls by 216.
    int64_t tail_size = blk->size - b;
    absorb_next_free(blk);
    KxmBlock* tail = new_header(Bytes(blk) + b, kStateFree, blk->size - b, 0);
    blk->size = b;
    addr_tree().Insert(tail);
    size_insert(tail);
    poison_block(tail);
    g_heap.stats.bytes_in_use -= tail_size;
}

void* realloc_locked(void* p, size_t n) {
    // Null or the zero-size pointer acts as malloc: n = 0 gives the zero-size pointer, else a
    // fresh block.
    if (is_no_block(p)) return n == 0 ? KXM_ZERO_SIZE_PTR : alloc_locked(n);
    // n = 0 on a real block frees it and returns the zero-size pointer.
    if (n == 0) {
        free_locked(p);
        return KXM_ZERO_SIZE_PTR;
    }
    KxmBlock* blk = find_block(header_address(p));
    if (!blk || blk->state != kStateInUse) {
        std::printf("WARNING: kxm_realloc() called with wrong pointer !\n");
        return nullptr;
    }
    if (block_size_for(n) < 0) return nullptr;  // cannot be represented; the block stays
    // Shrinking keeps the block and its address; the tail is split off only when more than 160
    // bytes would be freed, the same rule as in alloc_locked.
    if (static_cast<int64_t>(n) <= blk->requested) {
        blk->requested = static_cast<int64_t>(n);
        int64_t b = block_size_for(n);
        if (blk->size - b > kMinBlock) shrink_locked(blk, b);
        poison_block(blk);
        return p;
    }
    // Any growth goes to a new block, even when the block's slack would hold it. Allocating before
    // freeing keeps the old bytes readable for the copy; on failure null is returned and p stays
    // valid.
    void* q = alloc_locked(n);
    if (!q) return nullptr;
    std::memcpy(q, p, static_cast<size_t>(blk->requested));
    free_locked(p);
    return q;
}

}  // namespace

// Routed through kxm_realloc, so a zero-byte request yields the zero-size pointer.
void* kxm_malloc(size_t n) { return kxm_realloc(nullptr, n); }

void* kxm_realloc(void* p, size_t n) {
    TLWLocalMutexGuard lock(heap_mutex());
    return realloc_locked(p, n);
}

void* kxm_realloc_private(void* p, size_t n) { return kxm_realloc(p, n); }

// Null and the zero-size pointer return before locking, so they neither take the mutex nor set up
// the heap.
void kxm_free_private(void* p) {
    if (is_no_block(p)) return;
    TLWLocalMutexGuard lock(heap_mutex());
    free_locked(p);
}

void kxm_heap_get_stats(kxm_heap_stats* stats) {
    if (!stats) return;
    TLWLocalMutexGuard lock(heap_mutex());
    *stats = g_heap.stats;
}

int64_t kxm_block_size(const void* p) {
    if (is_no_block(p)) return 0;
    TLWLocalMutexGuard lock(heap_mutex());
    KxmBlock* blk = find_block(header_address(p));
    // Reports the whole block size, header and slack included, not the requested bytes; 0 for any
    // pointer that is not an in-use block.
    return blk && blk->state == kStateInUse ? blk->size : 0;
}

namespace {

// Writes the message only when there is room and returns -1, so callers can return its result
// directly.
int check_fail(char* msg, size_t msg_size, const char* what, const void* where) {
    if (msg && msg_size > 0) std::snprintf(msg, msg_size, "%s (block %p)", what, where);
    return -1;
}
int check_fail_in(char* msg, size_t msg_size, const char* tree, const char* what) {
    if (msg && msg_size > 0) std::snprintf(msg, msg_size, "%s: %s", tree, what);
    return -1;
}

// Rebuilds every counter by walking the address tree and compares it with g_heap.stats; the first
// violation fills msg and ends the check.
int check_locked(char* msg, size_t msg_size) {
    const char* what = nullptr;
    auto addr = addr_tree();
    auto size = size_tree();
    if (addr.Validate(&what) < 0) return check_fail_in(msg, msg_size, "address tree", what);
    if (size.Validate(&what) < 0) return check_fail_in(msg, msg_size, "size tree", what);

    kxm_heap_stats seen{};
    char* chunk_end = nullptr;
    KxmBlock* prev = nullptr;
    for (KxmBlock* b = addr.First(); b != addr.Nil(); b = addr.Next(b)) {
        char* start = Bytes(b);
        if (b->state != kStateFree && b->state != kStateInUse) return check_fail(msg, msg_size, "bad block state", b);
        if (b->size < kMinBlock || b->size % kAlign != 0) return check_fail(msg, msg_size, "bad block size", b);
        // A chunk's first block: the previous chunk must end exactly with its last block, and this
        // chunk must not start inside it.
        if (b->chunk_size != 0) {
            if (chunk_end && start < chunk_end) return check_fail(msg, msg_size, "chunks overlap", b);
            if (prev && chunk_end != Bytes(prev) + prev->size)
                return check_fail(msg, msg_size, "chunk not tiled to its end", prev);
            if (b->chunk_size < kChunkSize || b->chunk_size % kAlign != 0)
                return check_fail(msg, msg_size, "bad chunk size", b);
            chunk_end = start + b->chunk_size;
            ++seen.chunks_held;
            seen.chunk_bytes += b->chunk_size;
        } else {
            // Inside a chunk each block starts where the previous one ends, and free neighbours
            // must have been merged.
            if (!prev || Bytes(prev) + prev->size != start)
                return check_fail(msg, msg_size, "gap or overlap between blocks", b);
            if (prev->state == kStateFree && b->state == kStateFree)
                return check_fail(msg, msg_size, "two free neighbours not merged", b);
        }
        // chunk_end is the end of the current chunk; a block running past it is corrupt.
        if (start + b->size > chunk_end) return check_fail(msg, msg_size, "block beyond its chunk", b);
        if (b->state == kStateFree) {
            // A free block that spans its chunk should already have been handed back by
            // free_locked.
            if (b->chunk_size == b->size) return check_fail(msg, msg_size, "free chunk not returned", b);
            KxmBlock* node = node_of(b);
            if (node->state != kStateFree || node->size != b->size)
                return check_fail(msg, msg_size, "free block node out of date", b);
            ++seen.free_blocks;
        } else {
            if (b->requested <= 0 || b->requested + kHeaderSize > b->size)
                return check_fail(msg, msg_size, "requested size does not fit block", b);
            ++seen.blocks_in_use;
            seen.bytes_in_use += b->size;
        }
        prev = b;
    }
    // Tiling is checked only when a new chunk starts, so the last chunk is checked here.
    if (prev && chunk_end != Bytes(prev) + prev->size)
        return check_fail(msg, msg_size, "last chunk not tiled to its end", prev);

    int64_t size_nodes = 0;
    // Each size-tree node must belong to a block in the address tree that is free; the count then
    // catches free blocks missing from the size tree.
    for (KxmBlock* n = size.First(); n != size.Nil(); n = size.Next(n)) {
        KxmBlock* b = block_of_node(n);
        if (find_block(reinterpret_cast<uintptr_t>(b)) != b || b->state != kStateFree)
            return check_fail(msg, msg_size, "size tree holds a block that is not free", b);
        ++size_nodes;
    }
    const kxm_heap_stats& st = g_heap.stats;
    if (size_nodes != seen.free_blocks || st.free_blocks != seen.free_blocks)
        return check_fail_in(msg, msg_size, "counters", "free block count differs");
    // Held chunks must match the walk, and taken minus returned must equal held.
    if (st.chunks_held != seen.chunks_held || st.chunk_bytes != seen.chunk_bytes ||
        st.chunks_taken - st.chunks_returned != st.chunks_held)
        return check_fail_in(msg, msg_size, "counters", "chunk counters differ");
    if (st.blocks_in_use != seen.blocks_in_use || st.bytes_in_use != seen.bytes_in_use)
        return check_fail_in(msg, msg_size, "counters", "in-use counters differ");
    return 0;
}

}  // namespace

// msg is cleared first, so a passing check leaves it empty; the result is 0, or -1 with msg
// describing the first inconsistency.
int kxm_heap_check(char* msg, size_t msg_size) {
    if (msg && msg_size > 0) msg[0] = '\0';
    TLWLocalMutexGuard lock(heap_mutex());
    return check_locked(msg, msg_size);
}
