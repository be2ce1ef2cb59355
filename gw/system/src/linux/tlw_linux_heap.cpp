// Heap hooks, guarded blocks, counted buffers and the configuration
// directory on the C library heap and the password database.
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linux/tlw_linux_heap_internal.h"
#include "system/tlw_sys_heap.h"
#include "system/tlw_sys_thread.h"

// ------------------------------------------------------------ heap hooks

int TLWSysHeapCreate(const char*, uint64_t, uint64_t, TLWHeapHandle* heap) {
    // The name and both sizes are ignored; every heap is the C library heap under handle 1, and
    // the other hooks treat handle 0 as no heap.
    if (!heap) return TLW_SYS_INVALID_PARAMETER;
    *heap = 1;
    return TLW_SYS_OK;
}

int TLWSysHeapDestroy(TLWHeapHandle heap) { return heap == 0 ? TLW_SYS_ERROR : TLW_SYS_OK; }

// Any nonzero handle is accepted, not only 1; handle 0 gives null without allocating.
void* TLWSysHeapAlloc(TLWHeapHandle heap, size_t size) { return heap == 0 ? nullptr : std::malloc(size); }

void* TLWSysHeapCalloc(TLWHeapHandle heap, size_t size) { return heap == 0 ? nullptr : std::calloc(1, size); }

void* TLWSysHeapRealloc(TLWHeapHandle heap, void* mem, size_t new_size) {
    // realloc rules pass through: a null mem allocates, and on failure null comes back while the
    // old block stays valid.
    return heap == 0 ? nullptr : std::realloc(mem, new_size);
}

void TLWSysHeapFree(TLWHeapHandle heap, void* mem) {
    if (heap != 0 && mem) std::free(mem);
}

// Prints a warning, writes fixed values into whichever outputs are non-null and reports success.
int TLWSysHeapCheck(int* a, int64_t* b, int* c, int64_t* d) {
    std::fprintf(stderr, "WARNING: TLWSysHeapCheck - not implemented\n");
    if (a) *a = 0;
    if (b) *b = 0;
    if (c) *c = 1000000;
    if (d) *d = 1000000000;
    return TLW_SYS_OK;
}

// All four outputs are required; they are zeroed and the result is always
// TLW_SYS_HEAP_BAD_UNKNOWN.
int TLWLibHeapCheck(int* a, int64_t* b, int* c, int64_t* d) {
    if (!a || !b || !c || !d) return TLW_SYS_INVALID_PARAMETER;
    *a = 0;
    *b = 0;
    *c = 0;
    *d = 0;
    return TLW_SYS_HEAP_BAD_UNKNOWN;
}

// -------------------------------------------------------- guarded blocks

namespace {

// On release the live guards are overwritten with the freed pair, so a released block no longer
// matches the head and tail checks.
constexpr char kHeadGuard[] = "TLWS";
constexpr char kTailGuard[] = "tlws";
constexpr char kFreedHeadGuard[] = "TL_S";
constexpr char kFreedTailGuard[] = "tl_s";
// The comparisons use 4 bytes, while the copies also write the terminating zero, so each stored
// guard takes 5 bytes.
constexpr size_t kGuardLen = 4;

// Head of a guarded block, in front of the caller's bytes.
struct GuardHead {
    char guard[kGuardLen + 1];          // kHeadGuard, or kFreedHeadGuard once freed
    char unused[28 - (kGuardLen + 1)];  // zero
    uint32_t length;                    // the caller's byte count
};
// The head is pinned at 32 bytes with the length in its last 4, so the caller's data starts 32
// bytes into the block.
static_assert(offsetof(GuardHead, length) == 28, "length at bytes 28-31");
static_assert(sizeof(GuardHead) == kTLWGuardHeadSize, "guard head is 32 bytes");

// data must have come from TLWGuardedAlloc; its head lies 32 bytes before it.
GuardHead* head_of(void* data) {
    return reinterpret_cast<GuardHead*>(static_cast<unsigned char*>(data) - sizeof(GuardHead));
}
// The tail is found through the stored length, so a damaged length moves the place where the tail
// is looked for.
unsigned char* tail_of(GuardHead* head) { return reinterpret_cast<unsigned char*>(head + 1) + head->length; }

void release_to_heap(void* head) { std::free(head); }
size_t heap_capacity(void* head) { return malloc_usable_size(head); }

}  // namespace

// Layout: 32-byte head, len caller bytes, tail guard. For len 10 the pointer returned is head + 32
// and the tail starts at byte 42. The length is stored in 32 bits, so a larger len is refused.
void* TLWGuardedAlloc(size_t len) {
    if (len > UINT32_MAX) return nullptr;
    auto* head = static_cast<GuardHead*>(std::malloc(sizeof(GuardHead) + len + kTLWGuardTailSize));
    if (!head) return nullptr;
    // Clears the unused bytes; the caller's bytes stay uninitialised.
    std::memset(head, 0, sizeof *head);
    std::memcpy(head->guard, kHeadGuard, sizeof head->guard);
    head->length = static_cast<uint32_t>(len);
    std::memcpy(tail_of(head), kTailGuard, kGuardLen + 1);
    return head + 1;
}

// Checks the head guard, then (with capacity) the block size, then the tail guard, and only then
// rewrites both guards and releases. Any mismatch prints an error and returns 0 with nothing
// freed; null data returns 0.
int TLWGuardedRelease(void* data, void (*release)(void* head), size_t (*capacity)(void* head)) {
    if (!data) return 0;
    GuardHead* head = head_of(data);
    if (std::memcmp(head->guard, kHeadGuard, kGuardLen) != 0) {
        std::printf("HEAP ERROR guard - start corrupt at %#08" PRIxPTR " <%-4.4s>\n", reinterpret_cast<uintptr_t>(head),
                    head->guard);
        return 0;
    }
    // The block must hold head, data and the 5 tail bytes: for length 10 at least 32 + 10 + 5 = 47
    // bytes.
    if (capacity && capacity(head) < sizeof(GuardHead) + size_t{head->length} + kGuardLen + 1) {
        std::printf("HEAP ERROR guard -  end  corrupt at %#08" PRIxPTR " <%-4.4s>\n", reinterpret_cast<uintptr_t>(head),
                    "\?\?\?\?");
        return 0;
    }
    unsigned char* tail = tail_of(head);
    if (std::memcmp(tail, kTailGuard, kGuardLen) != 0) {
        std::printf("HEAP ERROR guard -  end  corrupt at %#08" PRIxPTR " <%-4.4s>\n", reinterpret_cast<uintptr_t>(head),
                    reinterpret_cast<const char*>(tail));
        return 0;
    }
    std::memcpy(head->guard, kFreedHeadGuard, kGuardLen + 1);
    std::memcpy(tail, kFreedTailGuard, kGuardLen + 1);
    release(head);
    return 1;
}

void TLWGuardedFree(void* data) { TLWGuardedRelease(data, release_to_heap, heap_capacity); }

// -------------------------------------------------------- counted buffers

namespace {

// The header lies 16 bytes before the data pointer the caller holds; capacity counts data bytes
// only, and a nonzero fixed forbids growth. This file only zeroes word1, word2 and reserved,
// through calloc at creation.
struct BufHeader {
    uint32_t capacity;
    uint32_t word1;
    uint32_t word2;
    uint16_t fixed;
    uint16_t reserved;
};
static_assert(sizeof(BufHeader) == kTLWBufHeaderSize, "counted buffer header is 16 bytes");

BufHeader* header_of(void* data) { return reinterpret_cast<BufHeader*>(static_cast<char*>(data) - kTLWBufHeaderSize); }
void* data_of(BufHeader* h) { return reinterpret_cast<char*>(h) + kTLWBufHeaderSize; }

// Grows the buffer to exactly cap bytes of data.
int grow(void** buf, uint32_t cap) {
    // realloc may move the block, so *buf is rewritten; on failure the old buffer stays valid and
    // unchanged.
    BufHeader* h = header_of(*buf);
    if (h->fixed) return TLW_SYS_NO_MEMORY;
    auto* grown = static_cast<BufHeader*>(std::realloc(h, kTLWBufHeaderSize + cap));
    if (!grown) return TLW_SYS_NO_MEMORY;
    grown->capacity = cap;
    *buf = data_of(grown);
    return TLW_SYS_OK;
}

}  // namespace

// A null *buf becomes an empty buffer of capacity 0. step is both the minimum capacity and the
// rounding unit: with capacity 0, len 10 and step 8, it first grows to 8, then rounds 10 up to 16
// and grows to 16.
int TLWBufReserve(void** buf, uint32_t len, uint32_t step) {
    if (!buf) return TLW_SYS_INVALID_PARAMETER;
    if (!*buf) {
        auto* h = static_cast<BufHeader*>(std::calloc(1, kTLWBufHeaderSize));
        if (!h) return TLW_SYS_NO_MEMORY;
        *buf = data_of(h);
    }
    if (step > 0 && header_of(*buf)->capacity < step) {
        int rc = grow(buf, step);
        if (rc != TLW_SYS_OK) return rc;
    }
    uint32_t capacity = header_of(*buf)->capacity;
    if (capacity >= len) return TLW_SYS_OK;
    uint64_t need = len;
    // The rounding is done in 64 bits so a len near UINT32_MAX cannot wrap.
    if (step > 1 && need % step != 0) need += step - need % step;
    if (capacity >= need) return TLW_SYS_OK;
    // Header plus data must still fit in 32 bits.
    if (need > UINT32_MAX - kTLWBufHeaderSize) return TLW_SYS_NO_MEMORY;
    return grow(buf, static_cast<uint32_t>(need));
}

uint32_t TLWBufCapacity(const void* buf) {
    if (!buf) return 0;
    const auto* h = reinterpret_cast<const BufHeader*>(static_cast<const char*>(buf) - kTLWBufHeaderSize);
    return h->capacity;
}

// Sets *buf to null, so a second call does nothing.
void TLWBufFree(void** buf) {
    if (!buf || !*buf) return;
    std::free(header_of(*buf));
    *buf = nullptr;
}

// ----------------------------------------------- configuration directory

namespace {

// Home directory of the named user, or of the effective user for null, from
// the password database. 0 or 3001.
int home_directory(const char* user, std::unique_ptr<char[]>& scratch, const char** home) {
    // sysconf returns -1 when there is no fixed limit, hence the 16384 fallback. The home pointer
    // returned points into scratch, which the caller must keep alive while using it.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
    scratch.reset(new (std::nothrow) char[size]);
    if (!scratch) return TLW_SYS_ERROR;
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = user ? getpwnam_r(user, &entry, scratch.get(), size, &found)
                  : getpwuid_r(geteuid(), &entry, scratch.get(), size, &found);
    // A missing user gives rc 0 with found null; an empty home directory is refused as well.
    if (rc != 0 || !found || !found->pw_dir || !found->pw_dir[0]) return TLW_SYS_ERROR;
    *home = found->pw_dir;
    return TLW_SYS_OK;
}

// Writes "<home>/.<word>" (or "/etc/<word>" when system is set) and creates it.
int make_user_dir(char* buf, size_t size, const char* word, const char* user, bool system) {
    if (!buf || size < 2 || !word) return TLW_SYS_INVALID_PARAMETER;
    buf[0] = '\0';
    int n;
    if (system) {
        n = std::snprintf(buf, size, "/etc/%s", word);
    } else {
        std::unique_ptr<char[]> scratch;
        const char* home = nullptr;
        int rc = home_directory(user, scratch, &home);
        if (rc != TLW_SYS_OK) return rc;
        n = std::snprintf(buf, size, "%s/.%s", home, word);
    }
    // On truncation buf is left empty and the size is reported as invalid.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return TLW_SYS_INVALID_PARAMETER;
    }
    return TLWMkDir(buf);
}

}  // namespace

// An empty but non-null user selects "/etc/<word>"; a null user means the effective user's home
// and a name means that user's home.
int TLWGetConfigDir(char* buf, size_t size, const char* word, const char* user) {
    return make_user_dir(buf, size, word, user, user && !user[0]);
}

// Always the home form; an empty user name is taken as null, which means the effective user.
int TLWGetTallwickDir(char* buf, size_t size, const char* user) {
    return make_user_dir(buf, size, "tallwick", user && user[0] ? user : nullptr, false);
}
