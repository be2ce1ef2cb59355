// Shared hash lists (see system/tlw_sys_shmlist.h).
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "linux/tlw_linux_words.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_named.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_shmlist.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

namespace {

// Written into the header by the creator only after the first segment exists. Joiners wait for it
// before trusting the layout.
constexpr uint32_t kInitMagic = 0x544C5753;  // header laid out and lock ready
constexpr size_t kLockOffset = TLW_SHMLIST_H_RESERVED;
// The list mutex occupies the 64 bytes at kLockOffset, as the static_assert checks, and the magic
// follows right after it.
constexpr size_t kMagicOffset = TLW_SHMLIST_H_RESERVED + 64;
constexpr uint32_t kBaseNameMax = 511;
// A cap of 16777216 entries for all segments together, which total_entries and add_segment
// enforce.
constexpr uint32_t kMaxEntries = 1u << 24;  // entries of all segments together
// A cap of 1 GiB per element segment, checked when a list is created and opened.
constexpr uint32_t kMaxSegmentBytes = 1u << 30;
// The bucket used for a null or empty name.
constexpr uint32_t kEmptyBucket = 791;
constexpr int kOpenWaitMs = 5000;

// clang-format off
constexpr size_t E_PREV = 0, E_NEXT = 4, E_NAME_LEN = 8, E_DATA_LEN = 12, E_GEN = 16, E_TIME = 24, E_TICK = 32;
// clang-format on

static_assert(sizeof(pthread_mutex_t) <= 64, "the list lock fits the reserved area");

using tlw_words::get32;
using tlw_words::put32;
using tlw_words::put64;

struct Segment {
    uint8_t* addr = nullptr;
    size_t len = 0;
};

}  // namespace

// One process's view of a list. The shared state lives in the header and element segments, which
// are mapped as they are needed.
struct TLWShmList {
    std::string base;
    TLWHandle* event = nullptr;
    // Guards segs among threads of this process. It is separate from the list mutex in the header,
    // which guards the shared data.
    pthread_mutex_t seg_lock = PTHREAD_MUTEX_INITIALIZER;  // the table of mapped segments
    Segment header;
    std::vector<Segment> segs;
    // Layout read and checked at open; the header's copies are checked
    // against these on every use.
    uint32_t name_size = 0, data_size = 0, entry_size = 0, per_seg = 0, flags = 0;
    uint32_t iter_locked = 0;
};

namespace {

uint8_t* hdr(TLWShmList* l) { return l->header.addr; }
// The process-shared list mutex stored in the header.
pthread_mutex_t* list_mutex(TLWShmList* l) { return reinterpret_cast<pthread_mutex_t*>(hdr(l) + kLockOffset); }

int make_seg_name(const std::string& base, const char* suffix, char* out, size_t size) {
    return TLWMakeShmName((base + suffix).c_str(), out, size);
}

// Opens (creating when allowed) and maps a segment of at least size bytes.
// *fresh: the segment was created by this call.
int map_segment(const char* sys_name, size_t size, bool create, Segment* seg, bool* fresh) {
    *fresh = false;
    // When creating, O_EXCL makes only one process the creator. When not creating, only an
    // existing segment opens.
    int fd = shm_open(sys_name, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd >= 0 && create) {
        *fresh = true;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            std::printf("ERROR: cannot set size for shared memory %s to %ld\n", sys_name, static_cast<long>(size));
            close(fd);
            shm_unlink(sys_name);
            return TLW_SYS_ERROR;
        }
    } else if (fd < 0 && create && errno == EEXIST) {
        fd = shm_open(sys_name, O_RDWR, 0600);
    }
    if (fd < 0) return errno == ENOENT ? TLW_SYS_NOT_FOUND : TLW_SYS_ERROR;
    struct stat st {};
    // A size short of the request gives TLW_SYS_SHM_LIST_CORRUPTED. TLWShmListOpen retries that
    // for the header while its creator finishes sizing it.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
        // A segment another process has only just created may not be sized
        // yet; one that stays too small is not one of ours.
        close(fd);
        return TLW_SYS_SHM_LIST_CORRUPTED;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        std::printf("ERROR: cannot map shared memory %s\n", sys_name);
        return TLW_SYS_ERROR;
    }
    seg->addr = static_cast<uint8_t*>(p);
    seg->len = size;
    return 0;
}

void unmap(Segment* s) {
    if (s->addr) munmap(s->addr, s->len);
    s->addr = nullptr;
    s->len = 0;
}

// Caps the header's segment count so the total stays within kMaxEntries. For example, with per_seg
// 1000 the cap is 16777 segments, or 16777000 entries.
uint32_t total_entries(TLWShmList* l) {
    uint32_t segs = get32(hdr(l), TLW_SHMLIST_H_SEGMENTS);
    if (segs > kMaxEntries / l->per_seg) segs = kMaxEntries / l->per_seg;
    return segs * l->per_seg;
}

// Maps element segment k (caller holds the list lock): 0; 3019 when a
// segment up to k does not exist.
int map_element(TLWShmList* l, uint32_t k) {
    pthread_mutex_lock(&l->seg_lock);
    int rc = 0;
    // Segments are mapped in order from the first one this process lacks up to k, because segs is
    // indexed by segment number.
    while (rc == 0 && l->segs.size() <= k) {
        char name[256];
        // Element segment k is named base + "_k.shm", the same way add_segment names it.
        const std::string suffix = "_" + std::to_string(l->segs.size()) + ".shm";
        Segment s;
        bool fresh = false;
        rc = make_seg_name(l->base, suffix.c_str(), name, sizeof name);
        if (rc == 0) rc = map_segment(name, size_t(l->per_seg) * l->entry_size, false, &s, &fresh);
        if (rc == 0) l->segs.push_back(s);
    }
    pthread_mutex_unlock(&l->seg_lock);
    return rc;
}

// Entry i (1-based) or null when i lies outside the list's segments or its
// segment cannot be mapped.
uint8_t* entry(TLWShmList* l, uint32_t i) {
    if (i < 1 || i > total_entries(l)) return nullptr;
    // For example, with per_seg 100, entry 250 is in segment 2 at slot 49, so at 49 * entry_size
    // bytes.
    const uint32_t k = (i - 1) / l->per_seg;
    // Segments made by other processes are mapped the first time one of their entries is reached.
    if (k >= l->segs.size() && map_element(l, k) != 0) return nullptr;
    return l->segs[k].addr + size_t((i - 1) % l->per_seg) * l->entry_size;
}

// Whether a chain walk has taken more steps than it can without passing an
// entry twice: every entry it reaches is mapped, so a sound chain is never
// longer than the mapped entries, whatever the header's segment count says.
bool walk_too_long(TLWShmList* l, uint32_t steps) {
    // The bound is the smaller of the mapped entries and the header's total, so a damaged count
    // cannot make the walk run longer than the entries it can reach.
    return steps >= std::min<uint64_t>(uint64_t(l->segs.size()) * l->per_seg, total_entries(l));
}

uint32_t name_len_of(TLWShmList* l, const uint8_t* e) {
    // A length of name_size or more is damage and reads as 0, the mark of a free entry.
    const uint32_t n = get32(e, E_NAME_LEN);
    return n < l->name_size ? n : 0;
}
const char* name_of(const uint8_t* e) { return reinterpret_cast<const char*>(e + TLW_SHMLIST_ENTRY_HEAD); }
uint8_t* data_of(TLWShmList* l, uint8_t* e) { return e + TLW_SHMLIST_ENTRY_HEAD + l->name_size; }
uint32_t data_len_of(TLWShmList* l, const uint8_t* e) {
    // A data length above data_size is clamped so that no copy reads past the entry.
    const uint32_t n = get32(e, E_DATA_LEN);
    return n <= l->data_size ? n : l->data_size;
}

// Orders by bytes and then by length, so "ab" sorts before "abc". Bucket chains and sorted
// snapshots rely on this order.
int compare_names(const char* a, uint32_t la, const char* b, uint32_t lb) {
    const int c = std::memcmp(a, b, std::min(la, lb));
    if (c != 0) return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Compares the header's layout fields with the values read at open. A header changed since then is
// treated as corrupted.
bool header_sound(TLWShmList* l) {
    const uint8_t* h = hdr(l);
    return get32(h, TLW_SHMLIST_H_NAME_SIZE) == l->name_size && get32(h, TLW_SHMLIST_H_DATA_SIZE) == l->data_size &&
           get32(h, TLW_SHMLIST_H_ENTRY_SIZE) == l->entry_size && get32(h, TLW_SHMLIST_H_PER_SEG) == l->per_seg;
}

int repair_locked(TLWShmList* l);

// Takes the list's lock; a lock whose owner died, or a change left half
// done, is repaired first.
int lock_list(TLWShmList* l) {
    int rc = pthread_mutex_lock(list_mutex(l));
    if (rc == EOWNERDEAD) {
        // After an owner died, the mutex is made usable again and the update flag is set, so the
        // repair below rebuilds the chains.
        pthread_mutex_consistent(list_mutex(l));
        put32(hdr(l), TLW_SHMLIST_H_UPDATE, 1);
    } else if (rc != 0) {
        return TLW_SYS_ERROR;
    }
    // A layout mismatch releases the lock and fails, so no list code walks entries with the wrong
    // sizes.
    if (!header_sound(l)) {
        pthread_mutex_unlock(list_mutex(l));
        return TLW_SYS_SHM_LIST_CORRUPTED;
    }
    // The update flag is still set when a change was cut short or left as corrupted, and then
    // every chain is rebuilt before the caller goes on.
    if (get32(hdr(l), TLW_SHMLIST_H_UPDATE)) repair_locked(l);
    return 0;
}

void unlock_list(TLWShmList* l) { pthread_mutex_unlock(list_mutex(l)); }

void set_event(TLWShmList* l) {
    // The event is optional. Without it, changes are not signalled.
    if (l->event) TLWSetEvent(l->event);
}

uint64_t handle_of(TLWShmList* l, uint32_t i, const uint8_t* e) {
    // The generation goes in the high 32 bits and the index in the low ones. For example,
    // generation 5 and index 7 give 0x0000000500000007.
    if (l->flags & TLW_SHMLIST_NO_GENERATION) return i;
    return (uint64_t(get32(e, E_GEN)) << 32) | i;
}

// Stores wall-clock seconds in E_TIME and the millisecond tick in E_TICK.
void stamp(uint8_t* e) {
    put64(e, E_TIME, static_cast<uint64_t>(std::time(nullptr)));
    put32(e, E_TICK, TLWClockTickMs());
}

// Appends entry i to the free list.
int free_append(TLWShmList* l, uint32_t i, uint8_t* e) {
    uint8_t* h = hdr(l);
    const uint32_t tail = get32(h, TLW_SHMLIST_H_FREE_TAIL);
    put32(e, E_PREV, tail);
    put32(e, E_NEXT, 0);
    // With a tail, the new entry is linked after it. An empty list gets the entry as its head.
    if (tail) {
        uint8_t* t = entry(l, tail);
        if (!t) return TLW_SYS_SHM_LIST_CORRUPTED;
        put32(t, E_NEXT, i);
    } else {
        put32(h, TLW_SHMLIST_H_FREE_HEAD, i);
    }
    put32(h, TLW_SHMLIST_H_FREE_TAIL, i);
    return 0;
}

// Links entry i into its bucket before the first greater name; 3021 when
// the name is there already.
int bucket_insert(TLWShmList* l, uint32_t i, uint8_t* e) {
    uint8_t* h = hdr(l);
    const uint32_t nl = name_len_of(l, e);
    const uint32_t b = TLWShmListBucket(name_of(e));
    uint32_t at = get32(h, TLW_SHMLIST_H_HEADS + 4 * b);
    uint32_t prev = 0;
    for (uint32_t steps = 0; at; ++steps) {
        uint8_t* x = entry(l, at);
        if (!x || walk_too_long(l, steps)) return TLW_SYS_SHM_LIST_CORRUPTED;
        const int c = compare_names(name_of(x), name_len_of(l, x), name_of(e), nl);
        if (c == 0) return TLW_SYS_SHM_LIST_DUPLICATE;
        if (c > 0) break;
        prev = at;
        at = get32(x, E_NEXT);
    }
    put32(e, E_PREV, prev);
    put32(e, E_NEXT, at);
    if (prev)
        put32(entry(l, prev), E_NEXT, i);
    else
        put32(h, TLW_SHMLIST_H_HEADS + 4 * b, i);
    if (at)
        put32(entry(l, at), E_PREV, i);
    else
        put32(h, TLW_SHMLIST_H_TAILS + 4 * b, i);
    return 0;
}

// Finds a name in its bucket: entry index, 0 when absent, or -3020.
int64_t bucket_find(TLWShmList* l, const char* name, uint32_t nl) {
    // The index is returned as positive and a corruption as negative, so 0 can mean absent.
    uint32_t at = get32(hdr(l), TLW_SHMLIST_H_HEADS + 4 * TLWShmListBucket(name));
    for (uint32_t steps = 0; at; ++steps) {
        uint8_t* x = entry(l, at);
        if (!x || walk_too_long(l, steps)) return -TLW_SYS_SHM_LIST_CORRUPTED;
        const int c = compare_names(name_of(x), name_len_of(l, x), name, nl);
        if (c == 0) return at;
        if (c > 0) return 0;
        at = get32(x, E_NEXT);
    }
    return 0;
}

// Rebuilds every bucket chain and the free list from the entries alone. A named entry is relinked,
// and every other entry is cleared and freed in index order, so the free list comes out ascending.
int repair_locked(TLWShmList* l) {
    uint8_t* h = hdr(l);
    for (uint32_t b = 0; b < TLW_SHMLIST_BUCKETS; ++b) {
        put32(h, TLW_SHMLIST_H_HEADS + 4 * b, 0);
        put32(h, TLW_SHMLIST_H_TAILS + 4 * b, 0);
    }
    put32(h, TLW_SHMLIST_H_FREE_HEAD, 0);
    put32(h, TLW_SHMLIST_H_FREE_TAIL, 0);
    put32(h, TLW_SHMLIST_H_HIGHEST, 0);
    uint32_t used = 0;
    const uint32_t total = total_entries(l);
    for (uint32_t i = 1; i <= total; ++i) {
        uint8_t* e = entry(l, i);
        if (!e) {
            // Segments counted but never made (a damaged count) leave the
            // count, so that the list can grow again.
            const uint32_t k = (i - 1) / l->per_seg;
            // When segment k is missing, the header's count is cut back to k so that add_segment
            // can make the segment again.
            if (map_element(l, k) == TLW_SYS_NOT_FOUND) put32(h, TLW_SHMLIST_H_SEGMENTS, k);
            break;
        }
        const uint32_t nl = get32(e, E_NAME_LEN);
        // An entry counts as named when its length is within the name area and its name bytes hold
        // no NUL.
        const bool named = nl > 0 && nl < l->name_size && std::memchr(name_of(e), 0, nl) == nullptr;
        if (named) {
            // The name is terminated at its length, because name_of and the bucket hash read it as
            // a C string.
            e[TLW_SHMLIST_ENTRY_HEAD + nl] = 0;
            if (get32(e, E_DATA_LEN) > l->data_size) put32(e, E_DATA_LEN, l->data_size);
            const int rc = bucket_insert(l, i, e);
            if (rc == 0) {
                // Because i only rises, HIGHEST ends as the largest linked index.
                put32(h, TLW_SHMLIST_H_HIGHEST, i);
                ++used;
                continue;
            }
            if (rc == TLW_SYS_SHM_LIST_DUPLICATE) {
                std::printf("ERRROR\n");
                continue;
            }
        }
        put32(e, E_NAME_LEN, 0);
        put32(e, E_DATA_LEN, 0);
        e[TLW_SHMLIST_ENTRY_HEAD] = 0;
        free_append(l, i, e);
    }
    // The count follows what the repair found: a change cut short between
    // linking and counting would otherwise leave it wrong for ever.
    put32(h, TLW_SHMLIST_H_COUNT, used);
    put32(h, TLW_SHMLIST_H_UPDATE, 0);
    return 0;
}

// Adds an element segment and chains its entries to the free list.
int add_segment(TLWShmList* l) {
    // The next segment number is the header's count, and its entries become indexes k * per_seg +
    // 1 onward.
    uint8_t* h = hdr(l);
    const uint32_t k = get32(h, TLW_SHMLIST_H_SEGMENTS);
    // No segment is added if it would take the list past kMaxEntries.
    if (uint64_t(k + 1) * l->per_seg > kMaxEntries) return TLW_SYS_NO_MEMORY;
    char name[256];
    const std::string suffix = "_" + std::to_string(k) + ".shm";
    int rc = make_seg_name(l->base, suffix.c_str(), name, sizeof name);
    if (rc != 0) return rc;
    Segment s;
    bool fresh = false;
    pthread_mutex_lock(&l->seg_lock);
    // The new segment is created only if this process has mapped every earlier one. If segs
    // already reaches past k, it is reused as it is.
    if (l->segs.size() == k) {
        rc = map_segment(name, size_t(l->per_seg) * l->entry_size, true, &s, &fresh);
        if (rc == 0) l->segs.push_back(s);
    } else {
        rc = l->segs.size() > k ? 0 : TLW_SYS_SHM_LIST_CORRUPTED;
    }
    pthread_mutex_unlock(&l->seg_lock);
    if (rc != 0) return rc;
    // The segment is zeroed before it is counted and chained, so its entries start free and
    // unnamed.
    std::memset(l->segs[k].addr, 0, l->segs[k].len);
    put32(h, TLW_SHMLIST_H_SEGMENTS, k + 1);
    for (uint32_t j = 0; j < l->per_seg; ++j) {
        // For example, with k = 2 and per_seg 100, j = 0 is entry 201.
        const uint32_t i = k * l->per_seg + j + 1;
        rc = free_append(l, i, entry(l, i));
        if (rc != 0) return rc;
    }
    return 0;
}

// Unlinks entry i from its bucket chain.
int bucket_unlink(TLWShmList* l, uint32_t i, uint8_t* e) {
    uint8_t* h = hdr(l);
    // The bucket comes from the name, so this must run before Delete clears the name.
    const uint32_t b = TLWShmListBucket(name_of(e));
    const uint32_t prev = get32(e, E_PREV), next = get32(e, E_NEXT);
    uint8_t* p = prev ? entry(l, prev) : nullptr;
    uint8_t* n = next ? entry(l, next) : nullptr;
    if ((prev && !p) || (next && !n)) return TLW_SYS_SHM_LIST_CORRUPTED;
    if (p)
        put32(p, E_NEXT, next);
    else
        put32(h, TLW_SHMLIST_H_HEADS + 4 * b, next);
    if (n)
        put32(n, E_PREV, prev);
    else
        put32(h, TLW_SHMLIST_H_TAILS + 4 * b, prev);
    (void)i;
    return 0;
}

// Inserts free entry i into the free list in ascending index order.
int free_insert_sorted(TLWShmList* l, uint32_t i, uint8_t* e) {
    uint8_t* h = hdr(l);
    uint32_t at = get32(h, TLW_SHMLIST_H_FREE_HEAD), prev = 0;
    for (uint32_t steps = 0; at && at < i; ++steps) {
        uint8_t* x = entry(l, at);
        if (!x || walk_too_long(l, steps)) return TLW_SYS_SHM_LIST_CORRUPTED;
        prev = at;
        at = get32(x, E_NEXT);
    }
    put32(e, E_PREV, prev);
    put32(e, E_NEXT, at);
    if (prev)
        put32(entry(l, prev), E_NEXT, i);
    else
        put32(h, TLW_SHMLIST_H_FREE_HEAD, i);
    if (at) {
        uint8_t* x = entry(l, at);
        if (!x) return TLW_SYS_SHM_LIST_CORRUPTED;
        put32(x, E_PREV, i);
    } else {
        put32(h, TLW_SHMLIST_H_FREE_TAIL, i);
    }
    return 0;
}

// Entry of a handle under the lock: 0 and *e, or 3020, 3027, 3028.
int entry_of_handle(TLWShmList* l, uint64_t handle, uint8_t** e) {
    // Only the low 32 bits select the entry. The high bits are compared with its generation below.
    const uint32_t i = static_cast<uint32_t>(handle);
    *e = entry(l, i);
    if (!*e) return TLW_SYS_SHM_LIST_CORRUPTED;
    // A free entry is reported as deleted. An entry whose generation differs has been put again
    // since the handle was issued.
    if (get32(*e, E_NAME_LEN) == 0) return TLW_SYS_SHM_LIST_ENTRY_DELETED;
    if (!(l->flags & TLW_SHMLIST_NO_GENERATION) && get32(*e, E_GEN) != static_cast<uint32_t>(handle >> 32))
        return TLW_SYS_SHM_LIST_ENTRY_CHANGED;
    return 0;
}

int check_name(TLWShmList* l, const char* name, uint32_t* nl) {
    if (!name) return TLW_SYS_INVALID_PARAMETER;
    const size_t n = std::strlen(name);
    // The name must leave room for its NUL. For example, a name_size of 32 allows up to 31
    // characters.
    if (n >= l->name_size) return TLW_SYS_SHM_LIST_NAME_TOO_LARGE;
    *nl = static_cast<uint32_t>(n);
    return 0;
}

std::string event_name(const std::string& base) {
    // A base of up to 59 characters gets ".evt" appended. A longer base is replaced by a hash of
    // it plus its length, which keeps the name under 64 bytes.
    if (base.size() + 4 <= 63) return base + ".evt";
    char buf[64];
    std::snprintf(buf, sizeof buf, "shl_%08x_%zu.evt", TLWNameHash(base.data(), int64_t(base.size())), base.size());
    return buf;
}

void release(TLWShmList* l) {
    for (Segment& s : l->segs) unmap(&s);
    unmap(&l->header);
    if (l->event) TLWCloseEvent(&l->event);
    pthread_mutex_destroy(&l->seg_lock);
    delete l;
}

// The robust, process-shared mutex is recursive, so a thread holding it, as TLWShmListNext does
// between calls, can call the other locking functions.
int init_lock(uint8_t* h) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return TLW_SYS_ERROR;
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(h + kLockOffset), &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? 0 : TLW_SYS_ERROR;
}

}  // namespace

uint32_t TLWShmListBucket(const char* name) {
    const size_t n = name ? std::strlen(name) : 0;
    if (n == 0) return kEmptyBucket;
    uint64_t d = 104729;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t c = static_cast<unsigned char>(name[i]);
        // Each character multiplies the value by its code plus its distance from the end, modulo
        // the bucket count. The result depends on both the characters and the name's length.
        d = d * (n - 1 - i + c) % TLW_SHMLIST_BUCKETS;
    }
    return static_cast<uint32_t>(d % TLW_SHMLIST_BUCKETS);
}

int TLWShmListOpen(const char* name, const char* description, uint32_t flags, TLWShmList* root, TLWShmList** out,
                   uint32_t kind, uint32_t per_segment, uint32_t name_size, uint32_t data_size, int* created,
                   int existing_only) {
    // The base name must be non-empty and at most kBaseNameMax characters.
    if (!out || !name || !name[0] || std::strlen(name) > kBaseNameMax) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    auto* l = new (std::nothrow) TLWShmList;
    if (!l) return TLW_SYS_NO_MEMORY;
    l->base = name;
    char sys_name[256];
    int rc = make_seg_name(l->base, ".shm", sys_name, sizeof sys_name);
    bool fresh = false;
    // The header is created unless existing_only is set. A missing header is reported with the
    // list's own not-found code.
    if (rc == 0) rc = map_segment(sys_name, TLW_SHMLIST_HEADER_SIZE, !existing_only, &l->header, &fresh);
    if (rc == TLW_SYS_NOT_FOUND) rc = TLW_SYS_SHM_LIST_NOT_FOUND;
    // A header that its creator is still sizing is waited for (bounded).
    for (int waited = 0; rc == TLW_SYS_SHM_LIST_CORRUPTED && waited < kOpenWaitMs; waited += 5) {
        TLWSleep(5);
        rc = map_segment(sys_name, TLW_SHMLIST_HEADER_SIZE, false, &l->header, &fresh);
    }
    if (rc != 0) {
        release(l);
        return rc;
    }
    uint8_t* h = hdr(l);
    if (fresh) {
        // Only the creator checks the sizes it was given. A bad size unlinks the header so that no
        // other process joins it.
        if (per_segment < 1 || name_size < 2 || name_size > (1u << 16) || data_size > kMaxSegmentBytes / 2 ||
            uint64_t(per_segment) * (name_size + data_size + TLW_SHMLIST_ENTRY_HEAD) > kMaxSegmentBytes ||
            init_lock(h) != 0) {
            shm_unlink(sys_name);
            release(l);
            return TLW_SYS_INVALID_PARAMETER;
        }
        std::snprintf(reinterpret_cast<char*>(h + TLW_SHMLIST_H_NAME), 512, "%s", name);
        put32(h, TLW_SHMLIST_H_KIND, kind);
        put32(h, TLW_SHMLIST_H_FLAGS, flags);
        // Records whether the list was registered under a root list.
        put32(h, TLW_SHMLIST_H_ROOT, root ? 1 : 0);
        put32(h, TLW_SHMLIST_H_NAME_SIZE, name_size);
        put32(h, TLW_SHMLIST_H_DATA_SIZE, data_size);
        put32(h, TLW_SHMLIST_H_ENTRY_SIZE, name_size + data_size + TLW_SHMLIST_ENTRY_HEAD);
        put32(h, TLW_SHMLIST_H_SEG_SIZE, per_segment * (name_size + data_size + TLW_SHMLIST_ENTRY_HEAD));
        put32(h, TLW_SHMLIST_H_PER_SEG, per_segment);
        std::snprintf(reinterpret_cast<char*>(h + TLW_SHMLIST_H_DESCR), 256, "%s", description ? description : "");
    } else {
        // A joiner waits for the magic, which the creator writes only after the first segment is
        // ready.
        for (int waited = 0; get32(h, kMagicOffset) != kInitMagic && waited < kOpenWaitMs; waited += 5) TLWSleep(5);
        if (get32(h, kMagicOffset) != kInitMagic) {
            release(l);
            return TLW_SYS_SHM_LIST_CORRUPTED;
        }
    }
    // Layout values come from the header, so a joiner uses the creator's sizes whatever it passed.
    l->name_size = get32(h, TLW_SHMLIST_H_NAME_SIZE);
    l->data_size = get32(h, TLW_SHMLIST_H_DATA_SIZE);
    l->entry_size = get32(h, TLW_SHMLIST_H_ENTRY_SIZE);
    l->per_seg = get32(h, TLW_SHMLIST_H_PER_SEG);
    l->flags = get32(h, TLW_SHMLIST_H_FLAGS);
    const uint64_t seg_bytes = uint64_t(l->per_seg) * l->entry_size;
    // A joiner's header must have a consistent layout. An entry size that does not add up, or a
    // segment size that differs from per_seg * entry_size, counts as corrupted.
    if (l->per_seg < 1 || l->name_size < 2 || l->entry_size != uint64_t(l->name_size) + l->data_size + 40 ||
        seg_bytes > kMaxSegmentBytes || get32(h, TLW_SHMLIST_H_SEG_SIZE) != seg_bytes) {
        release(l);
        return TLW_SYS_SHM_LIST_CORRUPTED;
    }
    // A failure to create the event leaves it null. TLWShmListWaitChange then reports an invalid
    // handle.
    if (TLWCreateEvent(event_name(l->base).c_str(), &l->event) != 0) l->event = nullptr;
    if (fresh) {
        rc = add_segment(l);
        if (rc == 0) put32(h, kMagicOffset, kInitMagic);
    } else {
        rc = lock_list(l);
        if (rc == 0) {
            const uint32_t segs = get32(h, TLW_SHMLIST_H_SEGMENTS);
            // A joiner checks that the last counted entry can be mapped, which maps every segment
            // along the way.
            if (segs > 0 && !entry(l, total_entries(l))) rc = TLW_SYS_SHM_LIST_CORRUPTED;
            unlock_list(l);
        }
    }
    if (rc != 0) {
        release(l);
        return rc;
    }
    // *created is 1 for a creator and the segment count plus 1 for a joiner.
    if (created) *created = fresh ? 1 : static_cast<int>(get32(h, TLW_SHMLIST_H_SEGMENTS)) + 1;
    if (fresh && root) {
        // The entry added to the root holds flags & 1 in byte 0, the low byte of flags in byte 1,
        // and the description from byte 8. It is cut to the root's data size, and its result is
        // ignored.
        uint8_t data[136] = {};
        data[0] = static_cast<uint8_t>(flags & 1);
        data[1] = static_cast<uint8_t>(flags & 0xFF);
        std::snprintf(reinterpret_cast<char*>(data + 8), 128, "%s", description ? description : "");
        const uint32_t len = TLWShmListDataSize(root) < sizeof data ? TLWShmListDataSize(root) : sizeof data;
        TLWShmListPut(root, name, len, data, TLW_SHMLIST_REPLACE, nullptr);
    }
    *out = l;
    return 0;
}

void TLWShmListClose(TLWShmList** list) {
    if (!list || !*list) return;
    release(*list);
    *list = nullptr;
}

int TLWShmListPut(TLWShmList* l, const char* name, uint32_t len, const void* data, int mode, uint64_t* handle) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    if (len > l->data_size) return TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE;
    uint32_t nl;
    int rc = check_name(l, name, &nl);
    if (rc != 0) return rc;
    if (len > 0 && !data) return TLW_SYS_INVALID_PARAMETER;
    if ((rc = lock_list(l)) != 0) return rc;
    uint8_t* h = hdr(l);
    // The update flag is set before any change, so a holder dying partway makes the next locker
    // rebuild the list.
    put32(h, TLW_SHMLIST_H_UPDATE, 1);
    const int64_t found = bucket_find(l, name, nl);
    if (found < 0) {
        rc = static_cast<int>(-found);
    } else if (found > 0) {
        if (mode != TLW_SHMLIST_REPLACE) {
            rc = TLW_SYS_SHM_LIST_DUPLICATE;
        } else {
            uint8_t* e = entry(l, static_cast<uint32_t>(found));
            if (len) std::memcpy(data_of(l, e), data, len);
            put32(e, E_DATA_LEN, len);
            // The shared change count also supplies generations, so a replace gives the entry a
            // new generation and earlier handles report it as changed.
            const uint32_t gen = get32(h, TLW_SHMLIST_H_CHANGES) + 1;
            put32(h, TLW_SHMLIST_H_CHANGES, gen);
            put32(e, E_GEN, gen);
            stamp(e);
            if (handle) *handle = handle_of(l, static_cast<uint32_t>(found), e);
        }
    } else {
        // An empty free list is refilled with a new segment. If that fails, rc carries the error
        // and nothing is taken.
        if (get32(h, TLW_SHMLIST_H_FREE_HEAD) == 0) rc = add_segment(l);
        const uint32_t i = get32(h, TLW_SHMLIST_H_FREE_HEAD);
        uint8_t* e = rc == 0 ? entry(l, i) : nullptr;
        if (rc == 0 && !e) rc = TLW_SYS_SHM_LIST_CORRUPTED;
        if (rc == 0) {
            // Off the free list, then filled, then linked into the bucket.
            const uint32_t next = get32(e, E_NEXT);
            uint8_t* n = next ? entry(l, next) : nullptr;
            if (next && !n) {
                rc = TLW_SYS_SHM_LIST_CORRUPTED;
            } else {
                put32(h, TLW_SHMLIST_H_FREE_HEAD, next);
                if (n)
                    put32(n, E_PREV, 0);
                else
                    put32(h, TLW_SHMLIST_H_FREE_TAIL, 0);
                // The name is copied with its terminating NUL, which check_name guarantees fits.
                std::memcpy(e + TLW_SHMLIST_ENTRY_HEAD, name, nl + 1);
                if (len) std::memcpy(data_of(l, e), data, len);
                put32(e, E_NAME_LEN, nl);
                put32(e, E_DATA_LEN, len);
                const uint32_t gen = get32(h, TLW_SHMLIST_H_CHANGES) + 1;
                put32(h, TLW_SHMLIST_H_CHANGES, gen);
                put32(e, E_GEN, gen);
                stamp(e);
                rc = bucket_insert(l, i, e);
                if (rc == 0) {
                    put32(h, TLW_SHMLIST_H_COUNT, get32(h, TLW_SHMLIST_H_COUNT) + 1);
                    if (i > get32(h, TLW_SHMLIST_H_HIGHEST)) put32(h, TLW_SHMLIST_H_HIGHEST, i);
                    if (handle) *handle = handle_of(l, i, e);
                }
            }
        }
    }
    // A corrupted list stays marked, so that the next locker rebuilds it.
    if (rc != TLW_SYS_SHM_LIST_CORRUPTED) put32(h, TLW_SHMLIST_H_UPDATE, 0);
    // Waiters are signalled only for a change that succeeded.
    if (rc == 0) set_event(l);
    unlock_list(l);
    return rc;
}

int TLWShmListDelete(TLWShmList* l, const char* name) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    uint32_t nl;
    int rc = check_name(l, name, &nl);
    if (rc != 0) return rc;
    if ((rc = lock_list(l)) != 0) return rc;
    uint8_t* h = hdr(l);
    put32(h, TLW_SHMLIST_H_UPDATE, 1);
    const int64_t found = bucket_find(l, name, nl);
    if (found < 0) {
        rc = static_cast<int>(-found);
    } else if (found == 0) {
        rc = TLW_SYS_SHM_LIST_ENTRY_NOT_FOUND;
    } else {
        const uint32_t i = static_cast<uint32_t>(found);
        uint8_t* e = entry(l, i);
        // The entry is unlinked while its name is still there, because bucket_unlink hashes the
        // name.
        rc = bucket_unlink(l, i, e);
        if (rc == 0) {
            put32(e, E_NAME_LEN, 0);
            put32(e, E_DATA_LEN, 0);
            e[TLW_SHMLIST_ENTRY_HEAD] = 0;
            // The change count goes up, but the entry keeps its generation. Old handles then see a
            // zero name length and report the entry as deleted.
            put32(h, TLW_SHMLIST_H_CHANGES, get32(h, TLW_SHMLIST_H_CHANGES) + 1);
            const uint32_t count = get32(h, TLW_SHMLIST_H_COUNT);
            put32(h, TLW_SHMLIST_H_COUNT, count ? count - 1 : 0);
            rc = free_insert_sorted(l, i, e);
        }
    }
    if (rc != TLW_SYS_SHM_LIST_CORRUPTED) put32(h, TLW_SHMLIST_H_UPDATE, 0);
    if (rc == 0) set_event(l);
    unlock_list(l);
    return rc;
}

int TLWShmListFind(TLWShmList* l, const char* name) {
    // A Get with size 0 fails with TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE for any entry that has data,
    // which counts as found. Otherwise the full-size Get gives the result.
    return TLWShmListGet(l, name, 0, nullptr, nullptr, nullptr) == TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE
               ? 0
               : TLWShmListGet(l, name, l ? l->data_size : 0, nullptr, nullptr, nullptr);
}

int TLWShmListGet(TLWShmList* l, const char* name, uint32_t size, uint32_t* len, void* buf, uint64_t* handle) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    uint32_t nl;
    int rc = check_name(l, name, &nl);
    if (rc != 0) return rc;
    if ((rc = lock_list(l)) != 0) return rc;
    const int64_t found = bucket_find(l, name, nl);
    if (len) *len = 0;
    if (found < 0) {
        rc = static_cast<int>(-found);
    } else if (found == 0) {
        rc = TLW_SYS_SHM_LIST_ENTRY_NOT_FOUND;
    } else {
        uint8_t* e = entry(l, static_cast<uint32_t>(found));
        const uint32_t dl = data_len_of(l, e);
        // The handle is given even when the data is too large for the caller's buffer.
        if (handle) *handle = handle_of(l, static_cast<uint32_t>(found), e);
        // A size of 0 with a null buffer probes for the entry: it fails only when the entry holds
        // data.
        if (dl > size) {
            rc = TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE;
        } else {
            if (buf && dl) std::memcpy(buf, data_of(l, e), dl);
            if (len) *len = dl;
        }
    }
    unlock_list(l);
    return rc;
}

int TLWShmListGetByHandle(TLWShmList* l, uint64_t handle, uint32_t name_size, char* name, uint32_t data_size,
                          uint32_t* len, void* data, uint64_t* out_handle) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    int rc = lock_list(l);
    if (rc != 0) return rc;
    uint8_t* e;
    rc = entry_of_handle(l, handle, &e);
    if (len) *len = 0;
    if (rc == 0) {
        const uint32_t nl = name_len_of(l, e), dl = data_len_of(l, e);
        if (out_handle) *out_handle = handle_of(l, static_cast<uint32_t>(handle), e);
        // Name space is checked only when a name buffer is given. It must hold the name and its
        // NUL.
        if ((name && nl >= name_size) || dl > data_size) {
            rc = nl >= name_size && name ? TLW_SYS_SHM_LIST_NAME_TOO_LARGE : TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE;
        } else {
            if (name) {
                std::memcpy(name, name_of(e), nl);
                name[nl] = 0;
            }
            if (data && dl) std::memcpy(data, data_of(l, e), dl);
            if (len) *len = dl;
        }
    }
    unlock_list(l);
    return rc;
}

namespace {

// Runs f(entry, code) under the lock on the entry of a handle (code 0, 3020,
// 3027 or 3028; the entry is null only for 3020). The result is f's.
template <typename F>
int with_handle(TLWShmList* l, uint64_t handle, F&& f) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    int rc = lock_list(l);
    if (rc != 0) return rc;
    uint8_t* e;
    rc = entry_of_handle(l, handle, &e);
    // f gets the entry, which may be null only for a corruption, together with the lookup code. f
    // decides the result.
    rc = f(e, rc);
    unlock_list(l);
    return rc;
}

// As with_handle for an entry index without a generation check.
template <typename F>
int with_index(TLWShmList* l, uint32_t index, F&& f) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    int rc = lock_list(l);
    if (rc != 0) return rc;
    // Unlike with_handle, a free entry is passed on with code 0.
    uint8_t* e = entry(l, index);
    rc = f(e, e ? 0 : static_cast<int>(TLW_SYS_SHM_LIST_CORRUPTED));
    unlock_list(l);
    return rc;
}

}  // namespace

int TLWShmListSetData(TLWShmList* l, uint64_t handle, uint32_t len, const void* data, int flags) {
    if (l && len > l->data_size) return TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE;
    return with_handle(l, handle, [&](uint8_t* e, int rc) {
        // A deleted entry is reported to the writer as changed.
        if (rc == TLW_SYS_SHM_LIST_ENTRY_DELETED) return static_cast<int>(TLW_SYS_SHM_LIST_ENTRY_CHANGED);
        if (rc != 0) return rc;
        if (len && data) std::memcpy(data_of(l, e), data, len);
        // Null data sets the length to 0. Neither the change count nor the generation changes.
        put32(e, E_DATA_LEN, data ? len : 0);
        // KEEP_TICK leaves the time and tick alone, and SET_EVENT signals waiters.
        if (!(flags & TLW_SHMLIST_KEEP_TICK)) stamp(e);
        if (flags & TLW_SHMLIST_SET_EVENT) set_event(l);
        return 0;
    });
}

int TLWShmListCheck(TLWShmList* l, uint64_t handle) {
    return with_handle(l, handle, [](uint8_t*, int rc) { return rc; });
}

int TLWShmListTouch(TLWShmList* l, uint64_t handle) {
    return with_handle(l, handle, [](uint8_t* e, int rc) {
        // Only the tick is renewed, not the time.
        if (rc == 0) put32(e, E_TICK, TLWClockTickMs());
        return rc;
    });
}

int TLWShmListTouchIndex(TLWShmList* l, uint32_t index) {
    return with_index(l, index, [](uint8_t* e, int rc) {
        // Touches any entry in range, free or not.
        if (e) put32(e, E_TICK, TLWClockTickMs());
        return rc;
    });
}

uint32_t TLWShmListTick(TLWShmList* l, uint64_t handle, int* code) {
    uint32_t tick = 0;
    const int rc = with_handle(l, handle, [&](uint8_t* e, int r) {
        // Gives a tick of 0 when there is no entry. *code tells the cases apart.
        if (e) tick = get32(e, E_TICK);
        return r;
    });
    if (code) *code = rc;
    return tick;
}

uint32_t TLWShmListTickIndex(TLWShmList* l, uint32_t index, int* code) {
    uint32_t tick = 0;
    const int rc = with_index(l, index, [&](uint8_t* e, int r) {
        if (e) tick = get32(e, E_TICK);
        return r;
    });
    if (code) *code = rc;
    return tick;
}

uint32_t TLWShmListElapsed(TLWShmList* l, uint64_t handle, int* code) {
    const uint32_t tick = TLWShmListTick(l, handle, code);
    // The subtraction is unsigned, so it stays correct across a tick wrap. For example, tick
    // 4294967000 and now 200 give 496.
    return TLWClockTickMs() - tick;
}

int TLWShmListChanged(TLWShmList* l, uint32_t* count) {
    if (!l || !count) return TLW_SYS_INVALID_HANDLE;
    // Read atomically without the list lock. For example, a count of 5 with 7 stored makes *count
    // 7 and returns TLW_SYS_SHM_LIST_CHANGED.
    const uint32_t now = __atomic_load_n(reinterpret_cast<uint32_t*>(hdr(l) + TLW_SHMLIST_H_CHANGES), __ATOMIC_ACQUIRE);
    if (now == *count) return 0;
    *count = now;
    return TLW_SYS_SHM_LIST_CHANGED;
}

int TLWShmListWaitChange(TLWShmList* l, uint32_t ms) {
    if (!l || !l->event) return TLW_SYS_INVALID_HANDLE;
    // The event is set by a successful Put or Delete and by SetData with SET_EVENT. This wait
    // resets it.
    return TLWWaitEventReset(l->event, ms);
}

int TLWShmListSnapshot(TLWShmList* l, uint32_t* count, TLWShmListRecord** records, TLWShmListFilter filter, void* user,
                       int sorted) {
    if (!l || !count || !records) return TLW_SYS_INVALID_HANDLE;
    *count = 0;
    *records = nullptr;
    int rc = lock_list(l);
    if (rc != 0) return rc;
    std::vector<TLWShmListRecord> out;
    const uint32_t total = total_entries(l);
    for (uint32_t i = 1; i <= total && rc == 0; ++i) {
        uint8_t* e = entry(l, i);
        if (!e) {
            rc = TLW_SYS_SHM_LIST_CORRUPTED;
            break;
        }
        const uint32_t nl = name_len_of(l, e), dl = data_len_of(l, e);
        // Free entries and entries the filter rejects are skipped. The filter runs under the list
        // lock.
        if (nl == 0 || (filter && !filter(data_of(l, e), dl, user))) continue;
        TLWShmListRecord r{handle_of(l, i, e),      get32(e, E_GEN), nl, dl, static_cast<char*>(std::malloc(nl + 1)),
                           std::malloc(dl ? dl : 1)};
        if (!r.name || !r.data) {
            std::free(r.name);
            std::free(r.data);
            rc = TLW_SYS_NO_MEMORY;
            break;
        }
        std::memcpy(r.name, name_of(e), nl);
        r.name[nl] = 0;
        std::memcpy(r.data, data_of(l, e), dl);
        out.push_back(r);
    }
    unlock_list(l);
    if (rc == 0 && out.empty()) rc = TLW_SYS_SHM_LIST_EMPTY;
    if (rc == 0) {
        // Sorting by name happens after the lock is released. Unsorted records follow index order.
        if (sorted)
            std::sort(out.begin(), out.end(), [](const TLWShmListRecord& a, const TLWShmListRecord& b) {
                return compare_names(a.name, a.name_len, b.name, b.name_len) < 0;
            });
        *records = static_cast<TLWShmListRecord*>(std::malloc(out.size() * sizeof(TLWShmListRecord)));
        if (!*records) rc = TLW_SYS_NO_MEMORY;
    }
    // On failure, every string copied so far is freed, and the caller gets no records.
    if (rc != 0) {
        for (auto& r : out) {
            std::free(r.name);
            std::free(r.data);
        }
        return rc;
    }
    // The records array is allocated with malloc and holds malloc'd name and data.
    // TLWShmListFreeSnapshot releases all of them.
    std::memcpy(*records, out.data(), out.size() * sizeof(TLWShmListRecord));
    *count = static_cast<uint32_t>(out.size());
    return 0;
}

void TLWShmListFreeSnapshot(uint32_t count, TLWShmListRecord** records) {
    if (!records || !*records) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::free((*records)[i].name);
        std::free((*records)[i].data);
    }
    std::free(*records);
    *records = nullptr;
}

int TLWShmListNext(TLWShmList* l, uint32_t* cursor, uint32_t name_size, uint32_t* name_len, char* name,
                   uint32_t data_size, uint32_t* data_len, void* data, uint64_t* handle, TLWShmListFilter filter,
                   void* user) {
    if (!l || !cursor) return TLW_SYS_INVALID_HANDLE;
    // A cursor of 0 starts an iteration by taking the lock. The lock is then held across calls
    // until the end is reached or TLWShmListEndIteration is called.
    if (*cursor == 0) {
        const int rc = lock_list(l);
        if (rc != 0) return rc;
    }
    const uint32_t total = total_entries(l);
    int rc = TLW_SYS_SHM_LIST_NO_MORE_ENTRIES;
    // Scans in index order from the entry after the cursor, so each entry is returned once per
    // iteration.
    for (uint32_t i = *cursor + 1; i <= total; ++i) {
        uint8_t* e = entry(l, i);
        if (!e) {
            rc = TLW_SYS_SHM_LIST_CORRUPTED;
            break;
        }
        const uint32_t nl = name_len_of(l, e), dl = data_len_of(l, e);
        if (nl == 0 || (filter && !filter(data_of(l, e), dl, user))) continue;
        *cursor = i;
        if (name_len) *name_len = nl;
        if (data_len) *data_len = dl;
        if (handle) *handle = handle_of(l, i, e);
        // The name and data are copied only if they fit, but both lengths are always reported, so
        // the caller can tell when a copy was skipped.
        if (name && nl < name_size) {
            std::memcpy(name, name_of(e), nl);
            name[nl] = 0;
        }
        if (data && dl <= data_size) std::memcpy(data, data_of(l, e), dl);
        return 0;
    }
    *cursor = 0;
    unlock_list(l);
    return rc;
}

int TLWShmListEndIteration(TLWShmList* l, uint32_t* cursor) {
    if (!l || !cursor) return TLW_SYS_INVALID_HANDLE;
    // A nonzero cursor means an iteration still holds the lock.
    if (*cursor != 0) unlock_list(l);
    *cursor = 0;
    return 0;
}

int TLWShmListRepair(TLWShmList* l, int already_locked) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    if (!already_locked) {
        const int rc = lock_list(l);
        if (rc != 0) return rc;
    }
    // With already_locked, the caller must hold the list lock.
    repair_locked(l);
    if (!already_locked) unlock_list(l);
    return 0;
}

int TLWShmListSetUpdateFlag(TLWShmList* l, int on) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    // Taken without the repair that a set flag would trigger.
    const int rc = pthread_mutex_lock(list_mutex(l));
    // The mutex is made usable after an owner died, but no repair is run, unlike lock_list.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(list_mutex(l));
    put32(hdr(l), TLW_SHMLIST_H_UPDATE, on ? 1 : 0);
    unlock_list(l);
    return 0;
}

// Read without the lock.
int TLWShmListUpdateFlag(TLWShmList* l) { return l ? static_cast<int>(get32(hdr(l), TLW_SHMLIST_H_UPDATE)) : 0; }

int TLWShmListSetDescription(TLWShmList* l, const char* text) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    const int rc = lock_list(l);
    if (rc != 0) return rc;
    // The description is truncated to 255 characters.
    std::snprintf(reinterpret_cast<char*>(hdr(l) + TLW_SHMLIST_H_DESCR), 256, "%s", text ? text : "");
    unlock_list(l);
    return 0;
}

int TLWShmListDump(TLWShmList* l, const char* title, const char* path) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    // A path is required. The report is appended to the file.
    FILE* f = path ? std::fopen(path, "a") : nullptr;
    if (!f) return TLW_SYS_COULD_NOT_OPEN_FILE;
    int rc = lock_list(l);
    if (rc != 0) {
        std::fclose(f);
        return rc;
    }
    uint8_t* h = hdr(l);
    const uint32_t total = total_entries(l);
    std::fprintf(f, "%s\nHashTable:\n", title ? title : "");
    int found = 0, errors = 0;
    for (uint32_t b = 0; b < TLW_SHMLIST_BUCKETS; ++b) {
        uint32_t at = get32(h, TLW_SHMLIST_H_HEADS + 4 * b), prev = 0;
        if (!at) continue;
        std::fprintf(f, "HASH: %u", b);
        for (uint32_t steps = 0; at; ++steps) {
            uint8_t* e = entry(l, at);
            if (!e || walk_too_long(l, steps)) {
                std::fprintf(f, " %d", -TLW_SYS_SHM_LIST_CORRUPTED);
                ++errors;
                break;
            }
            const uint32_t p = get32(e, E_PREV), n = get32(e, E_NEXT);
            const int here = name_len_of(l, e) > 0 && TLWShmListBucket(name_of(e)) == b;
            // Each chain entry is printed as prev-index-next-here. '!' marks a back link that is
            // wrong or an entry whose name hashes to another bucket.
            std::fprintf(f, " %u-%u-%u-%d", p, at, n, here);
            if (p != prev || !here) {
                std::fprintf(f, "!");
                ++errors;
            }
            ++found;
            prev = at;
            at = n;
        }
        std::fprintf(f, "\n");
        // The bucket's stored tail must be the last entry the walk reached.
        if (get32(h, TLW_SHMLIST_H_TAILS + 4 * b) != prev) {
            std::fprintf(f, "LAST ERROR %u %u\n", get32(h, TLW_SHMLIST_H_TAILS + 4 * b), prev);
            ++errors;
        }
    }
    std::fprintf(f, "Total found: %d total shall: %u Total: %u NUM_ERROR: %d\n", found, get32(h, TLW_SHMLIST_H_COUNT),
                 total, errors);
    int free_count = 0, free_errors = 0, col = 0;
    uint32_t at = get32(h, TLW_SHMLIST_H_FREE_HEAD), prev = 0;
    std::fprintf(f, "FREE:");
    for (uint32_t steps = 0; at; ++steps) {
        uint8_t* e = entry(l, at);
        if (!e || walk_too_long(l, steps)) {
            std::fprintf(f, " %d", -TLW_SYS_SHM_LIST_CORRUPTED);
            ++free_errors;
            break;
        }
        const uint32_t p = get32(e, E_PREV), n = get32(e, E_NEXT);
        std::fprintf(f, " %u-%u-%u", p, at, n);
        // Free entries must link back correctly and have no name.
        if (p != prev || name_len_of(l, e) != 0) ++free_errors;
        if (++col % 20 == 0) std::fprintf(f, "\n");
        ++free_count;
        prev = at;
        at = n;
    }
    std::fprintf(f, "\n");
    if (get32(h, TLW_SHMLIST_H_FREE_TAIL) != prev) {
        std::fprintf(f, "FREE LAST ERROR %u %u\n", get32(h, TLW_SHMLIST_H_FREE_TAIL), prev);
        ++free_errors;
    }
    // Avail is the total minus the count of named entries.
    std::fprintf(f, "Total tlws_free: %d Total: %u Avail: %u NUM_ERROR: %d\n", free_count, total,
                 total - get32(h, TLW_SHMLIST_H_COUNT), free_errors);
    // Every entry is listed only when some error was found.
    if (errors + free_errors > 0) {
        std::fprintf(f, "Entries: \n");
        for (uint32_t i = 1; i <= total; ++i) {
            uint8_t* e = entry(l, i);
            if (!e) break;
            const uint32_t nl = name_len_of(l, e);
            std::fprintf(f, "Entry: %u Prev: %u Next: %u Name: %u,<%.*s>\n", i, get32(e, E_PREV), get32(e, E_NEXT), nl,
                         static_cast<int>(nl), name_of(e));
        }
    }
    unlock_list(l);
    std::fclose(f);
    return 0;
}

uint32_t TLWShmListCount(TLWShmList* l) { return l ? get32(hdr(l), TLW_SHMLIST_H_COUNT) : 0; }
uint32_t TLWShmListSegments(TLWShmList* l) { return l ? get32(hdr(l), TLW_SHMLIST_H_SEGMENTS) : 0; }
uint32_t TLWShmListMappedSegments(TLWShmList* l) {
    if (!l) return 0;
    // Counts this process's mappings, which can be fewer than the header's TLWShmListSegments.
    pthread_mutex_lock(&l->seg_lock);
    const auto n = static_cast<uint32_t>(l->segs.size());
    pthread_mutex_unlock(&l->seg_lock);
    return n;
}
uint32_t TLWShmListPerSegment(TLWShmList* l) { return l ? l->per_seg : 0; }
uint32_t TLWShmListKind(TLWShmList* l) { return l ? get32(hdr(l), TLW_SHMLIST_H_KIND) : 0; }
uint32_t TLWShmListNameSize(TLWShmList* l) { return l ? l->name_size : 0; }
uint32_t TLWShmListDataSize(TLWShmList* l) { return l ? l->data_size : 0; }
const char* TLWShmListBaseName(TLWShmList* l) { return l ? l->base.c_str() : ""; }
uint8_t* TLWShmListHeader(TLWShmList* l) { return l ? hdr(l) : nullptr; }
// The public lock runs the same checks and repair as the list calls.
int TLWShmListLock(TLWShmList* l) { return l ? lock_list(l) : TLW_SYS_INVALID_HANDLE; }
int TLWShmListUnlock(TLWShmList* l) {
    if (!l) return TLW_SYS_INVALID_HANDLE;
    unlock_list(l);
    return 0;
}
