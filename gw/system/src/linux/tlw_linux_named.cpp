// The per-user named handle area: a shared-memory segment holding a hash
// table of names and an array of entries (named objects, hash overflow lists,
// member lists), guarded across processes by a named semaphore (attachment)
// and a process-shared lock (look-ups and changes).
//
// The area lock and the overflow-list locks are robust mutexes in the slots
// the layout gives them: every process of the user takes the area lock when it
// opens a name, and a process that dies holding it (killed, or ending while
// another of its threads is inside) must not hang every later one. The area
// is consistent after each single store (an entry is filled before a hash word
// names it; a released one is unhashed first), so the next locker goes on; at
// worst an entry stays claimed.
//
// Every index read from the area is checked against the table sizes and the
// kind of entry it names before it is used, so a damaged area can refuse an
// operation but never make one reach outside the mapping.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_named.h"
#include "system/tlw_sys_testing.h"
#include "system/tlw_sys_thread.h"

namespace {

// ------------------------------------------------------------ the layout

struct AreaHeader {
    // len is the whole segment size and pcnt the number of attached processes; pcnt changes only
    // while the semaphore is held.
    int64_t len;
    uint32_t magic;
    uint32_t pcnt;
    TLWAreaLock lock;
    // Table sizes recorded by the creator; attached() checks them against this build's sizes.
    uint32_t hash_entries;
    uint32_t handles_entries;
    char sem_name[128];
    char shm_name[128];
};

// The name is zero-terminated in 64 bytes, so a name has at most 63 characters.
struct NamedEntry {
    uint64_t flags;
    char name[64];
    TLWHandle h;
};

// A hash word as its two separately written halves (low: direct entry,
// high: overflow list), little-endian.
struct HashWord {
    // A set half stores index * 2 + 1 and an empty half has its low bit clear: entry 5 is stored
    // as 11.
    uint16_t lo;
    uint16_t hi;
};

// The lo halves of words name named entries; only words[15].hi is followed to a next list.
struct OverflowList {
    uint64_t flags;
    HashWord words[16];
    TLWAreaLock lock;
};

// 24 member slots of entry indexes with their ids, -1 when free; nextlist chains to a further
// list, -1 at the end.
struct MemberList {
    uint64_t flags;
    pthread_rwlock_t lock;
    int64_t nextlist;
    int64_t slot[24];
    int64_t id[24];
};

// Every kind begins with flags at offset 0, so the kind can be read through any member of the
// union.
union Entry {
    uint64_t flags;
    NamedEntry named;
    OverflowList list;
    MemberList members;
    unsigned char raw[TLW_HANDLES_ENTRY_SIZE];
};

struct HandlesShm {
    AreaHeader hdr;
    HashWord hash[TLW_HANDLES_HASH_ENTRIES];
    Entry entries[TLW_HANDLES_ENTRIES];
};

// Other processes map the same bytes, so sizes and offsets are pinned at compile time.
static_assert(sizeof(pthread_rwlock_t) == 56 && sizeof(pthread_mutex_t) == 40 && sizeof(pthread_cond_t) == 48);
static_assert(sizeof(TLWAreaLock) == sizeof(pthread_rwlock_t));
static_assert(sizeof(pthread_mutex_t) <= TLW_AREA_LOCK_KIND_OFFSET);
static_assert(offsetof(AreaHeader, pcnt) == 12 && offsetof(AreaHeader, lock) == 16);
static_assert(offsetof(AreaHeader, hash_entries) == 72 && offsetof(AreaHeader, sem_name) == 80);
static_assert(offsetof(AreaHeader, shm_name) == 208 && sizeof(AreaHeader) == TLW_HANDLES_HASH_OFFSET);
static_assert(offsetof(NamedEntry, h) == 72);
static_assert(offsetof(OverflowList, lock) == 72);
static_assert(offsetof(MemberList, nextlist) == 64 && offsetof(MemberList, slot) == 72);
static_assert(offsetof(MemberList, id) == 264 && sizeof(MemberList) == TLW_HANDLES_ENTRY_SIZE);
static_assert(sizeof(Entry) == TLW_HANDLES_ENTRY_SIZE);
static_assert(offsetof(HandlesShm, entries) == TLW_HANDLES_ENTRY_OFFSET);
static_assert(sizeof(HandlesShm) == TLW_HANDLES_SHM_SIZE);
static_assert(TLW_HANDLES_SHM_SIZE == (TLW_HANDLES_ENTRIES * 114 + TLW_HANDLES_HASH_ENTRIES + 84) * 4);

// entry_of compares flags for equality, so an entry tagged with any other value matches none of
// these kinds.
constexpr uint64_t kKindFree = 0, kKindNamed = 1, kKindList = 2, kKindMembers = 4;
// These masks only equal a modulo when both table sizes are powers of two.
constexpr uint32_t kHashMask = TLW_HANDLES_HASH_ENTRIES - 1;
constexpr uint32_t kEntryMask = TLW_HANDLES_ENTRIES - 1;
// Kept apart from TLW_SYS_RETRY so that TLWInitHandlesShm neither retries nor prints a second
// error for it.
constexpr int kStuckSemaphore = -1;  // internal: the creator never released the semaphore
constexpr uint32_t kDefaultWaitMs = 5000;
constexpr const char* kDefaultBase = "TLW_HANDLES_SHM";  // the user's area

// ------------------------------------------------------ per-process state

struct State {
    // Serialises attaching, clean-up and the test seams within this process.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Makes attaching a single attempt: after a failure area() keeps returning null until a test
    // seam clears this flag.
    bool attempted = false;
    bool image = false;  // a caller's image (fuzzing): no semaphore, no segment
    bool exit_hook = false;
    sem_t* sem = nullptr;
    HandlesShm* area = nullptr;
    std::string base = kDefaultBase;
    bool base_set = false;  // by the test seam
    uint32_t wait_ms = kDefaultWaitMs;
    void (*attach_hook)(void) = nullptr;
};

State g_state;

// The attached area while its header is intact; a damaged one counts as
// absent (3001) rather than being used.
HandlesShm* attached() {
    HandlesShm* a = g_state.area;
    if (!a || a->hdr.magic != TLW_HANDLES_SHM_MAGIC || a->hdr.len != static_cast<int64_t>(TLW_HANDLES_SHM_SIZE) ||
        a->hdr.hash_entries != TLW_HANDLES_HASH_ENTRIES || a->hdr.handles_entries != TLW_HANDLES_ENTRIES)
        return nullptr;
    return a;
}

HandlesShm* area() {
    TLWInitHandlesShm();
    return attached();
}

bool valid(uint32_t idx) { return idx < TLW_HANDLES_ENTRIES; }

// Entry of a hash half with its VALID (or MULTI) bit set and of the given
// kind; null when the half is clear or names something else.
Entry* entry_of(HandlesShm* a, uint16_t half, uint64_t kind) {
    // The low bit marks a set half; the index is checked against the table and the entry's kind
    // before it is used.
    if (!(half & 1)) return nullptr;
    const uint32_t idx = half >> 1;
    if (!valid(idx) || a->entries[idx].flags != kind) return nullptr;
    return &a->entries[idx];
}

bool name_matches(const NamedEntry& e, const char* name, size_t len, int64_t type) {
    // The type takes part in the match, so the same name with another type is a separate object;
    // the stored name must end exactly at len.
    return e.h.type == type && memcmp(e.name, name, len) == 0 && e.name[len] == 0;
}

// Probes linearly from start and wraps past the last entry to index 0; -1 when every entry is
// taken.
int64_t find_free(HandlesShm* a, uint32_t start) {
    for (uint32_t n = 0; n < TLW_HANDLES_ENTRIES; ++n) {
        const uint32_t i = (start + n) & kEntryMask;
        if (a->entries[i].flags == kKindFree) return i;
    }
    return -1;
}

int lock_slot(TLWAreaLock* l, const char* what) { return tlw_robust_lock(&l->mutex, what); }

void unlock_slot(TLWAreaLock* l) { pthread_mutex_unlock(&l->mutex); }

// Looks the name up under the area lock; the entry or null.
NamedEntry* lookup(HandlesShm* a, uint32_t slot, const char* name, size_t len, int64_t type) {
    // Copied once, so both halves come from the same read.
    const HashWord w = a->hash[slot];
    if (Entry* e = entry_of(a, w.lo, kKindNamed); e && name_matches(e->named, name, len, type)) return &e->named;
    Entry* list = entry_of(a, w.hi, kKindList);
    // A chain of overflow lists is bounded by the number of entries.
    for (uint32_t hops = 0; list && hops < TLW_HANDLES_ENTRIES; ++hops) {
        // Each list is locked only while its words and its chain link are read.
        if (lock_slot(&list->list.lock, "handle list") != 0) return nullptr;
        NamedEntry* found = nullptr;
        for (const HashWord& lw : list->list.words) {
            Entry* e = entry_of(a, lw.lo, kKindNamed);
            if (e && name_matches(e->named, name, len, type)) {
                found = &e->named;
                break;
            }
        }
        Entry* next = entry_of(a, list->list.words[15].hi, kKindList);
        unlock_slot(&list->list.lock);
        if (found) return found;
        list = next;
    }
    return nullptr;
}

int init_rwlock_shared(pthread_rwlock_t* rw) {
    pthread_rwlockattr_t ra;
    if (pthread_rwlockattr_init(&ra) != 0) return TLW_SYS_ERROR;
    int rc = pthread_rwlockattr_setpshared(&ra, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_rwlock_init(rw, &ra);
    pthread_rwlockattr_destroy(&ra);
    return rc == 0 ? TLW_SYS_OK : TLW_SYS_ERROR;
}

int init_slot(TLWAreaLock* l) {
    memset(l->raw, 0, sizeof(l->raw));
    memcpy(l->raw + TLW_AREA_LOCK_KIND_OFFSET, &TLW_AREA_LOCK_KIND, sizeof(TLW_AREA_LOCK_KIND));
    return tlw_init_robust_mutex(&l->mutex);
}

// Fills a free entry as the named object; 0 or 3001 (entry left free).
int fill_entry(Entry* e, int64_t idx, const char* name, size_t len, int64_t type, bool locked) {
    // Zeroing first leaves the copied name zero-terminated.
    memset(e->raw, 0, sizeof(e->raw));
    memcpy(e->named.name, name, len);
    TLWHandle* h = &e->named.h;
    // The count starts at 0 for the creator; each later opener posts once. Example: create (0),
    // second open (1), first release takes it back to 0 and keeps the entry, and the second
    // release finds none and deletes it.
    if (sem_init(&h->ref_cnt_sem, 1, 0) != 0) return TLW_SYS_ERROR;
    h->idx = idx;
    h->muxlist = -1;
    h->type = type;
    if (tlw_init_handle_object(h, true, locked) != TLW_SYS_OK) {
        sem_destroy(&h->ref_cnt_sem);
        memset(e->raw, 0, sizeof(e->raw));
        return TLW_SYS_ERROR;
    }
    // The kind is written last, so a half-filled entry still counts as free.
    e->named.flags = kKindNamed;
    return TLW_SYS_OK;
}

// Creates the object under the area's write lock; 0 or 3001.
int create_named(HandlesShm* a, uint32_t slot, const char* name, size_t len, int64_t type, bool locked,
                 TLWHandle** out) {
    HashWord& w = a->hash[slot];
    if (!(w.lo & 1)) {
        // The free search starts at the slot's own index, so entries lie near their hash position.
        const int64_t idx = find_free(a, slot & kEntryMask);
        if (idx < 0 || fill_entry(&a->entries[idx], idx, name, len, type, locked) != TLW_SYS_OK) return TLW_SYS_ERROR;
        // The hash half is written only after the entry is complete.
        w.lo = static_cast<uint16_t>(idx * 2 + 1);
        *out = &a->entries[idx].named.h;
        return TLW_SYS_OK;
    }
    Entry* list = entry_of(a, w.hi, kKindList);
    if (!list) {
        // A set high half that names no list is taken as damage and refused.
        if (w.hi & 1) return TLW_SYS_ERROR;  // names something that is no list
        const int64_t li = find_free(a, (slot + 1) & kEntryMask);
        if (li < 0) return TLW_SYS_ERROR;
        list = &a->entries[li];
        memset(list->raw, 0, sizeof(list->raw));
        if (init_slot(&list->list.lock) != TLW_SYS_OK) return TLW_SYS_ERROR;
        list->list.flags = kKindList;
        // The list is published only after its lock is initialised.
        w.hi = static_cast<uint16_t>(li * 2 + 1);
    }
    for (uint32_t hops = 0; hops < TLW_HANDLES_ENTRIES; ++hops) {
        if (lock_slot(&list->list.lock, "handle list") != 0) return TLW_SYS_ERROR;
        const uint32_t li = static_cast<uint32_t>(list - a->entries);
        for (uint32_t n = 0; n < 16; ++n) {
            HashWord& lw = list->list.words[n];
            if (lw.lo & 1) continue;
            const int64_t idx = find_free(a, (li + n + 1) & kEntryMask);
            int rc = TLW_SYS_ERROR;
            // rc stays an error when there is no free entry or filling fails.
            if (idx >= 0 && (rc = fill_entry(&a->entries[idx], idx, name, len, type, locked)) == TLW_SYS_OK) {
                lw.lo = static_cast<uint16_t>(idx * 2 + 1);
                *out = &a->entries[idx].named.h;
            }
            unlock_slot(&list->list.lock);
            return rc;
        }
        Entry* next = entry_of(a, list->list.words[15].hi, kKindList);
        unlock_slot(&list->list.lock);
        // This function never chains a second list, so a slot holds at most one direct name and 16
        // listed ones.
        if (!next) return TLW_SYS_ERROR;  // the slot holds 17 names
        list = next;
    }
    return TLW_SYS_ERROR;
}

void unlock_area(HandlesShm* a) { unlock_slot(&a->hdr.lock); }

int lock_area(HandlesShm* a) { return lock_slot(&a->hdr.lock, "handle area"); }

// Clears the hash half that names idx in the name's slot (or its overflow
// list), under the area's write lock.
void unhash(HandlesShm* a, const NamedEntry& e, uint32_t idx) {
    // The slot is recomputed from the stored name, so it matches the one used at creation.
    const uint32_t slot = TLWNameHash(e.name, static_cast<int64_t>(strnlen(e.name, sizeof(e.name)))) & kHashMask;
    HashWord& sw = a->hash[slot];
    if ((sw.lo & 1) && (sw.lo >> 1) == idx) {
        sw.lo = 0;
        return;
    }
    Entry* list = entry_of(a, sw.hi, kKindList);
    // Only the first overflow list is searched; create_named never builds a longer chain.
    if (!list || lock_slot(&list->list.lock, "handle list") != 0) return;
    for (HashWord& lw : list->list.words) {
        if ((lw.lo & 1) && (lw.lo >> 1) == idx) {
            lw.lo = 0;
            break;
        }
    }
    unlock_slot(&list->list.lock);
}

// Semaphore wait bounded by ms (retried after signals): 0, ETIMEDOUT or errno.
int bounded_sem_wait(sem_t* sem, uint32_t ms) {
    // The deadline is on the monotonic clock, and a wait cut short by a signal resumes toward the
    // same deadline, so the total wait stays bounded by ms.
    struct timespec deadline;
    if (!tlw_monotonic_deadline(ms, &deadline)) return EINVAL;
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int sem_open_error(int err) {
    switch (err) {
        case EACCES: return TLW_SYS_ACCESS_DENIED;
        case EINVAL:
        case ENAMETOOLONG: return TLW_SYS_INVALID_PARAMETER;
        case EMFILE:
        case ENFILE: return TLW_SYS_TOO_MANY_HANDLES;
        case ENOSPC: return TLW_SYS_NO_MEMORY;
        default: return TLW_SYS_ERROR;
    }
}

// Runs at exit only for a real segment, not for a caller's image.
void at_exit_cleanup() {
    if (g_state.area && !g_state.image) tlwposix_cleanup_handles_shm();
}

void register_exit_cleanup() {
    if (!g_state.exit_hook) {
        g_state.exit_hook = true;
        atexit(at_exit_cleanup);
    }
}

// The base name of the area. A test run gives its processes an area of their
// own through TLW_HANDLES_SHM_BASE, so that they meet neither a running
// service's area nor one that a killed run left behind.
std::string base_from_environment() {
    const char* env = getenv("TLW_HANDLES_SHM_BASE");
    if (!env || !env[0]) return kDefaultBase;
    size_t n = 0;
    // Up to 48 letters, digits or underscores: "run_7" is accepted, "a-b" falls back to the
    // default with a warning.
    for (; env[n]; ++n)
        if (n >= 48 || !(isalnum(static_cast<unsigned char>(env[n])) || env[n] == '_')) {
            fprintf(stderr, "WARNING: TLW_HANDLES_SHM_BASE ignored: 1 to 48 letters, digits or '_'\n");
            return kDefaultBase;
        }
    return env;
}

void make_names(char* sem_name, char* shm_name) {
    // The semaphore's name is the base with "_SEM" appended.
    TLWMakeShmName((g_state.base + "_SEM").c_str(), sem_name, 128);
    TLWMakeShmName(g_state.base.c_str(), shm_name, 128);
}

// Detaches without changing the area (test seam).
void forget_area() {
    if (g_state.area && !g_state.image) munmap(g_state.area, TLW_HANDLES_SHM_SIZE);
    if (g_state.sem) sem_close(g_state.sem);
    g_state.area = nullptr;
    g_state.sem = nullptr;
    g_state.image = false;
}

}  // namespace

// ================================================================ names

uint32_t TLWNameHash(const void* bytes, int64_t length) {
    // Null or empty input hashes to 0.
    if (!bytes || length < 1) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t h = static_cast<uint64_t>(length);
    int64_t n = length;
    for (; n >= 4; n -= 4, p += 4) {
        h += p[0] + 256u * p[1];
        h = (h << 16) ^ h ^ (static_cast<uint64_t>(p[2] + 256u * p[3]) << 11);
        h += h >> 11;
    }
    // The trailing odd bytes are sign-extended, so bytes of 0x80 and above add large values. Every
    // process sharing an area must hash identically, because the slot is a position in shared
    // memory.
    const auto sx = [](unsigned char b) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(b))); };
    switch (n) {
        case 3:
            h += p[0] + 256u * p[1];
            h = (h << 16) ^ h ^ (sx(p[2]) << 18);
            h += h >> 11;
            break;
        case 2:
            h += p[0] + 256u * p[1];
            h ^= h << 11;
            h += h >> 17;
            break;
        case 1:
            h += sx(p[0]);
            h ^= h << 10;
            h += h >> 1;
            break;
        default: break;
    }
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 2;
    h += h >> 15;
    return static_cast<uint32_t>((h << 10) ^ h);
}

int TLWMakeShmName(const char* base, char* out, size_t size) {
    if (!out || size == 0) return TLW_SYS_INVALID_PARAMETER;
    out[0] = 0;
    if (!base || !base[0]) return TLW_SYS_OK;
    // The effective uid is in the name, so each user gets a separate area: uid 1000 and base "X"
    // give "/UID_1000_V2_X".
    const int n = snprintf(out, size, "/UID_%ld_V2_%s", static_cast<long>(geteuid()), base);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = 0;
        return TLW_SYS_INVALID_PARAMETER;
    }
    // Backslashes become slashes and every slash after the first character becomes '_', so only
    // the leading slash remains: base "A/B" gives "/UID_1000_V2_A_B".
    for (char* c = out; *c; ++c) {
        if (*c == '\\') *c = '/';
        if (*c == '/' && c != out) *c = '_';
    }
    return TLW_SYS_OK;
}

// ============================================================ attachment

int tlwposix_create_handles_shm(sem_t** sem_out, void** area_out, TLWAreaLock** lock_out) {
    if (!sem_out || !area_out || !lock_out) return TLW_SYS_INVALID_PARAMETER;
    char sem_name[128], shm_name[128];
    make_names(sem_name, shm_name);
    if (!sem_name[0] || !shm_name[0]) return TLW_SYS_INVALID_PARAMETER;

    sem_t* sem = sem_open(sem_name, O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) {
        fprintf(stderr, "creating new shared memory area of size %i\n", static_cast<int>(TLW_HANDLES_SHM_SIZE));
        const int fd = shm_open(shm_name, O_CREAT | O_RDWR, 0600);
        void* map = MAP_FAILED;
        if (fd >= 0 && ftruncate(fd, TLW_HANDLES_SHM_SIZE) == 0)
            map = mmap(nullptr, TLW_HANDLES_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0) close(fd);
        HandlesShm* a = static_cast<HandlesShm*>(map == MAP_FAILED ? nullptr : map);
        if (!a || init_slot(&a->hdr.lock) != TLW_SYS_OK) {
            if (a) munmap(a, TLW_HANDLES_SHM_SIZE);
            sem_post(sem);
            sem_close(sem);
            return TLW_SYS_ERROR;
        }
        a->hdr.len = static_cast<int64_t>(TLW_HANDLES_SHM_SIZE);
        a->hdr.magic = TLW_HANDLES_SHM_MAGIC;
        a->hdr.pcnt = 1;
        a->hdr.hash_entries = TLW_HANDLES_HASH_ENTRIES;
        a->hdr.handles_entries = TLW_HANDLES_ENTRIES;
        memset(a->hash, 0, sizeof(a->hash));
        // All entries start free; the hash table was cleared on the line before.
        for (Entry& e : a->entries) e.flags = kKindFree;
        memcpy(a->hdr.sem_name, sem_name, sizeof(a->hdr.sem_name));
        memcpy(a->hdr.shm_name, shm_name, sizeof(a->hdr.shm_name));
        // Posting makes the finished area visible to waiting processes.
        sem_post(sem);
        *sem_out = sem;
        *area_out = a;
        *lock_out = &a->hdr.lock;
        return TLW_SYS_OK;
    }
    if (errno != EEXIST) return sem_open_error(errno);

    fprintf(stderr, "using existing shared memory area \n");
    sem = sem_open(sem_name, 0);
    // The name may have gone since the exclusive creation failed (the last
    // user left, or an area of another build was replaced): start again.
    if (sem == SEM_FAILED) return errno == ENOENT ? TLW_SYS_RETRY : sem_open_error(errno);
    if (g_state.attach_hook) g_state.attach_hook();
    // Bounded, so a creator that died before posting cannot hang this process.
    if (bounded_sem_wait(sem, g_state.wait_ms) != 0) {
        // The creator died before releasing the semaphore: waiting longer
        // would hang this process for ever.
        fprintf(stderr,
                "WARNING: semaphore %s of the named handle area not released within %u ms, "
                "working without named handles\n",
                sem_name, g_state.wait_ms);
        sem_close(sem);
        return kStuckSemaphore;
    }
    // Every later failure posts the semaphore again so other processes can go on, and closes it.
    const auto give_up = [&](int rc) {
        sem_post(sem);
        sem_close(sem);
        return rc;
    };
    // While this process waited, the last one attached may have left and
    // removed both names, and another may be creating a new area under them:
    // the semaphore held here then guards nothing, and the segment of that
    // name may still be half made. Only the semaphore that carries the name
    // now serialises with its creator (the same object opens to the same
    // address); otherwise start again.
    sem_t* current = sem_open(sem_name, 0);
    if (current != sem) {
        if (current != SEM_FAILED) sem_close(current);
        return give_up(TLW_SYS_RETRY);
    }
    sem_close(current);
    const int fd = shm_open(shm_name, O_RDWR, 0600);
    if (fd < 0) return give_up(errno == ENOENT ? TLW_SYS_RETRY : TLW_SYS_ERROR);
    struct stat st;
    // The file's own size is mapped; the checks below decide whether it is usable.
    const bool sized = fstat(fd, &st) == 0 && st.st_size > 0;
    void* map =
        sized ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return give_up(TLW_SYS_ERROR);
    const size_t size = static_cast<size_t>(st.st_size);
    int bad = 0;
    const AreaHeader* hdr = static_cast<const AreaHeader*>(map);
    // Checked in order: room for a header (bad 2), magic (1), stored length against file size (2),
    // then the size formula and this build's table sizes (3).
    if (size < sizeof(AreaHeader)) {
        fprintf(stderr, "WARNING: wrong shared handles memory size, A: %ld != %ld\n", static_cast<long>(size),
                static_cast<long>(TLW_HANDLES_SHM_SIZE));
        bad = 2;
    } else if (hdr->magic != TLW_HANDLES_SHM_MAGIC) {
        fprintf(stderr, "WARNING: wrong shared handles memory magic\n");
        bad = 1;
    } else if (static_cast<size_t>(hdr->len) != size) {
        fprintf(stderr, "WARNING: wrong shared handles memory size, A: %ld != %ld\n", static_cast<long>(size),
                static_cast<long>(hdr->len));
        bad = 2;
    } else {
        // The size derived from the header's own counts must equal the file size.
        const uint64_t formula = (static_cast<uint64_t>(hdr->handles_entries) * 114 + hdr->hash_entries + 84) * 4;
        // This layer addresses the area with its own table sizes.
        if (formula != size || hdr->handles_entries != TLW_HANDLES_ENTRIES ||
            hdr->hash_entries != TLW_HANDLES_HASH_ENTRIES) {
            fprintf(stderr, "WARNING: wrong shared handles memory size, B: %ld != %ld\n", static_cast<long>(size),
                    static_cast<long>(formula));
            bad = 3;
        }
    }
    if (bad) {
        fprintf(stderr, "ERROR: incompatible shared memory, %i\n", bad);
        munmap(map, size);
        return give_up(TLW_SYS_ERROR);
    }
    uint64_t lock_kind = 0;
    memcpy(&lock_kind, hdr->lock.raw + TLW_AREA_LOCK_KIND_OFFSET, sizeof(lock_kind));
    if (lock_kind != TLW_AREA_LOCK_KIND) {
        // Left by a build with another area lock: no process of this build
        // can share it. Its names are removed while its semaphore is held, so
        // that every process waiting on it starts again on a new area.
        fprintf(stderr, "WARNING: shared handles memory of a build with another area lock, replacing it\n");
        shm_unlink(shm_name);
        sem_unlink(sem_name);
        munmap(map, size);
        return give_up(TLW_SYS_RETRY);
    }
    HandlesShm* a = static_cast<HandlesShm*>(map);
    // Counted while the semaphore is held, so clean-up in another process sees a consistent
    // number.
    a->hdr.pcnt++;
    if (sem_post(sem) != 0) {
        munmap(map, size);
        sem_close(sem);
        return TLW_SYS_ERROR;
    }
    *sem_out = sem;
    *area_out = a;
    *lock_out = &a->hdr.lock;
    return TLW_SYS_OK;
}

// Up to four attempts while TLW_SYS_RETRY comes back. attempted is set first, so a failure is
// final for the process.
void TLWInitHandlesShm(void) {
    pthread_mutex_lock(&g_state.mutex);
    if (!g_state.attempted) {
        g_state.attempted = true;
        if (!g_state.base_set) g_state.base = base_from_environment();
        sem_t* sem = nullptr;
        void* a = nullptr;
        TLWAreaLock* lock = nullptr;
        int rc = TLW_SYS_RETRY;
        for (int i = 0; i < 4 && rc == TLW_SYS_RETRY; ++i) rc = tlwposix_create_handles_shm(&sem, &a, &lock);
        if (rc == TLW_SYS_OK) {
            g_state.sem = sem;
            g_state.area = static_cast<HandlesShm*>(a);
            register_exit_cleanup();
            fprintf(stderr, "Info: did successful handles_shm init.\n");
        } else if (rc != kStuckSemaphore) {
            fprintf(stderr, "FATAL ERROR: tlwposix_create_handles_shm() returned: %i\n", rc);
        }
    }
    pthread_mutex_unlock(&g_state.mutex);
}

// The last process (pcnt below 2) unlinks both names before posting, so a process waiting on the
// old semaphore sees the name change and starts again. Others only decrement. Either way the
// process detaches, and attempted stays set, so later calls find no area.
void tlwposix_cleanup_handles_shm(void) {
    pthread_mutex_lock(&g_state.mutex);
    fprintf(stderr, "tlwposix_cleanup_handles_shm()\n");
    HandlesShm* a = g_state.area;
    sem_t* sem = g_state.sem;
    if (!a || g_state.image) {
        fprintf(stderr, "tlwposix_cleanup_handles_shm() internal error, handles_shm invalid !!!\n");
    } else if (!sem) {
        fprintf(stderr, "tlwposix_cleanup_handles_shm() internal error, handles_sem invalid !!!\n");
    } else if (const int err = bounded_sem_wait(sem, g_state.wait_ms); err != 0) {
        fprintf(stderr, "tlwposix_cleanup_handles_shm() error: rc1=%i, errno=%i\n", -1, err);
    } else {
        if (a->hdr.pcnt < 2) {
            a->hdr.pcnt = 0;
            char sem_name[128], shm_name[128];
            make_names(sem_name, shm_name);
            fprintf(stderr, "tlwposix_cleanup_handles_shm(): unlinking %s and %s\n", sem_name, shm_name);
            shm_unlink(shm_name);
            sem_unlink(sem_name);
            sem_post(sem);
        } else {
            const unsigned left = --a->hdr.pcnt;
            sem_post(sem);
            fprintf(stderr, "tlwposix_cleanup_handles_shm(): %i processes still using handles_shm\n",
                    static_cast<int>(left));
        }
        forget_area();
    }
    pthread_mutex_unlock(&g_state.mutex);
}

// Removes the names only: the mapping, the semaphore and pcnt stay as they are.
void tlwposix_unlink_handles_shm(void) {
    if (!g_state.area || g_state.image) {
        fprintf(stderr, "tlwposix_unlink_handles_shm() internal error, handles_shm invalid !!!\n");
        return;
    }
    if (!g_state.sem) return;
    char sem_name[128], shm_name[128];
    make_names(sem_name, shm_name);
    shm_unlink(shm_name);
    sem_unlink(sem_name);
}

// ====================================================== named operations

int TLWOpenNamedHandle(const char* name, TLWHandle** out, int64_t type, int locked) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    if (!name || !name[0]) return TLW_SYS_ERROR;
    const size_t len = strlen(name);
    // 63 characters plus the terminator fill the 64-byte name.
    if (len > 63) return TLW_SYS_INVALID_NAME;
    HandlesShm* a = area();
    if (!a) return TLW_SYS_ERROR;
    const uint32_t slot = TLWNameHash(name, static_cast<int64_t>(len)) & kHashMask;

    // Pass 0 looks up, drops the lock and prints; pass 1 relocks and looks again, and when the
    // name is still missing the lock is kept and creation happens under it.
    for (int pass = 0; pass < 2; ++pass) {
        const int lrc = lock_area(a);
        if (lrc != 0) {
            if (pass == 0) printf("rc=%i, %s\n", lrc, strerror(lrc));
            return TLW_SYS_ERROR;
        }
        // Looked up again under the lock: another process may have created
        // the name in between.
        if (NamedEntry* e = lookup(a, slot, name, len, type)) {
            sem_post(&e->h.ref_cnt_sem);
            *out = &e->h;
            unlock_area(a);
            // When the name exists, the caller only gains a reference; asking for it locked yields
            // TLW_SYS_NOT_LOCKED because the caller does not hold its lock.
            return locked ? TLW_SYS_NOT_LOCKED : TLW_SYS_OK;
        }
        if (pass == 1) break;
        unlock_area(a);
        printf("didn't find handle '%s', type %i, creating new one\n", name, static_cast<int>(type));
    }
    const int rc = create_named(a, slot, name, len, type, locked != 0, out);
    unlock_area(a);
    return rc;
}

int TLWReleaseNamedHandle(TLWHandle* h) {
    HandlesShm* a = attached();
    if (!a || !h) return TLW_SYS_ERROR;
    // The handle must be the handle part of a named entry of this area.
    const uintptr_t p = reinterpret_cast<uintptr_t>(h);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&a->entries[0].named.h);
    if (p < first || (p - first) % sizeof(Entry) != 0) return TLW_SYS_ERROR;
    const uint64_t idx = (p - first) / sizeof(Entry);
    if (idx >= TLW_HANDLES_ENTRIES || h->idx != static_cast<int64_t>(idx)) return TLW_SYS_ERROR;
    Entry& e = a->entries[idx];
    if (e.flags != kKindNamed) return TLW_SYS_ERROR;

    // 1 when a reference was taken, 0 when there was none left, -1 on error; interrupted tries
    // repeat.
    const auto take_reference = [&]() {
        for (;;) {
            if (sem_trywait(&h->ref_cnt_sem) == 0) return 1;
            if (errno == EAGAIN) return 0;
            if (errno != EINTR) return -1;
        }
    };
    // While other references remain, release needs no area lock.
    int took = take_reference();
    if (took < 0) return TLW_SYS_ERROR;
    if (took == 0) {
        // Openers add references under the area lock, so finding none while holding it means no
        // one can gain one before the entry is freed.
        if (lock_area(a) != 0) return TLW_SYS_ERROR;
        took = take_reference();
        if (took == 0) {
            printf("deleting handle at idx=%ld, name=%.63s\n", static_cast<long>(idx), e.named.name);
            // Unhashed first, so no lookup can find the entry while it is torn down; the kind is
            // set to free last.
            unhash(a, e.named, static_cast<uint32_t>(idx));
            tlw_destroy_handle_object(h);
            sem_destroy(&h->ref_cnt_sem);
            e.named.name[0] = 0;
            e.flags = kKindFree;
            unlock_area(a);
            return TLW_SYS_OK;
        }
        unlock_area(a);
        if (took < 0) return TLW_SYS_ERROR;
    }
    printf("handle at idx=%ld is still used by other processes, name=%.63s\n", static_cast<long>(idx), e.named.name);
    return TLW_SYS_OK;
}

// Claims a free entry by storing tag as its kind; tag 0 would leave it free and is refused. The
// search starts one past the name's hash, or past seed when the name is null or empty.
int TLWReserveHandleEntry(const char* name, int seed, int64_t* out_index, uint64_t tag) {
    if (!out_index) return TLW_SYS_INVALID_PARAMETER;
    *out_index = -1;
    HandlesShm* a = area();
    if (!a || tag == 0) return TLW_SYS_ERROR;
    const uint32_t start =
        ((name && name[0] ? TLWNameHash(name, static_cast<int64_t>(strlen(name))) : static_cast<uint32_t>(seed)) + 1) &
        kEntryMask;
    if (lock_area(a) != 0) return TLW_SYS_ERROR;
    const int64_t idx = find_free(a, start);
    if (idx >= 0) a->entries[idx].flags = tag;
    unlock_area(a);
    if (idx < 0) return TLW_SYS_ERROR;
    *out_index = idx;
    return TLW_SYS_OK;
}

// Reads the raw area without the area lock or the header check of attached().
int TLWDumpHandlesShm(FILE* out) {
    if (!out) out = stdout;
    HandlesShm* a = g_state.area;
    if (!a) return TLW_SYS_ERROR;
    fprintf(out, "\n---- Dump of TLW Handles Shared Memory Area ----\n");
    fprintf(out, "---- sys time: %.3lf\n", TLWGetTickMs() / 1000.0);
    fprintf(out, "------------------------------------------------\n\n");
    fprintf(out, "handles_shm->len             %ld\n", static_cast<long>(a->hdr.len));
    fprintf(out, "           ->magic           %ld\n", static_cast<long>(a->hdr.magic));
    fprintf(out, "           ->pcnt            %ld\n", static_cast<long>(a->hdr.pcnt));
    fprintf(out, "           ->hash_entries    %ld\n", static_cast<long>(a->hdr.hash_entries));
    fprintf(out, "           ->handles_entries %i\n", static_cast<int>(a->hdr.handles_entries));
    fprintf(out, "           ->sem_name        %.127s\n", a->hdr.sem_name);
    fprintf(out, "           ->shm_name        %.127s\n", a->hdr.shm_name);
    fprintf(out, "----- HANDLE LIST: -------\n");
    for (uint32_t i = 0; i < TLW_HANDLES_ENTRIES; ++i) {
        Entry& e = a->entries[i];
        if (e.flags == 0) continue;
        fprintf(out, "hdl_entry[%03i]->se.flags = %04lX\n", static_cast<int>(i), static_cast<unsigned long>(e.flags));
        // Tests bits rather than equality, so an entry with a tag of several bits prints each
        // matching part.
        if (e.flags & kKindNamed) {
            int value = 0;
            sem_getvalue(&e.named.h.ref_cnt_sem, &value);
            fprintf(out, "              ->se.name   = %.63s\n", e.named.name);
            fprintf(out, "              ->se.h.idx  = %ld\n", static_cast<long>(e.named.h.idx));
            fprintf(out, "              ->se.h.type = %ld\n", static_cast<long>(e.named.h.type));
            fprintf(out, "              ->se.h.ref_cnt_sem = %i\n", value);
            if (e.named.h.type == TLW_HANDLE_EVENT || e.named.h.type == TLW_HANDLE_MULTI_EVENT)
                fprintf(out, "              ->se.h.muxlist = %i\n", static_cast<int>(e.named.h.muxlist));
        }
        if (e.flags & kKindList) {
            for (int n = 0; n < 16; ++n) {
                const HashWord w = e.list.words[n];
                fprintf(out, "                 hash[%02i]: ", n);
                if (w.lo & 1) fprintf(out, "VALID=%i ", w.lo >> 1);
                if (w.hi & 1) fprintf(out, "MULTI=%i ", w.hi >> 1);
                fprintf(out, "\n");
            }
        }
        if (e.flags & kKindMembers) {
            fprintf(out, "              ->le.nextlist   = %ld\n", static_cast<long>(e.members.nextlist));
            for (int n = 0; n < 24; ++n) {
                if (e.members.slot[n] >= 0)
                    fprintf(out, "                 list[%02i]: %i, id=%i\n", n, static_cast<int>(e.members.slot[n]),
                            static_cast<int>(e.members.id[n]));
            }
        }
    }
    fprintf(out, "----- HASH TABLE: -------\n");
    for (uint32_t i = 0; i < TLW_HANDLES_HASH_ENTRIES; ++i) {
        const HashWord w = a->hash[i];
        if (!(w.lo & 1) && !(w.hi & 1)) continue;
        fprintf(out, "hash[%05i]: ", static_cast<int>(i));
        if (w.lo & 1) fprintf(out, "VALID=%i ", w.lo >> 1);
        if (w.hi & 1) fprintf(out, "MULTI=%i ", w.hi >> 1);
        fprintf(out, "\n");
    }
    fprintf(out, "------------------------------------------------\n");
    return TLW_SYS_OK;
}

// ============================================================ member lists

namespace {

constexpr int kLineListLock = 2238;

// The member list an index names, or null.
MemberList* member_list(HandlesShm* a, int64_t idx) {
    // Only an entry whose kind is exactly a member list is returned.
    if (idx < 0 || idx >= TLW_HANDLES_ENTRIES || a->entries[idx].flags != kKindMembers) return nullptr;
    return &a->entries[idx].members;
}

// The named object of a member slot, or null.
TLWHandle* member_handle(HandlesShm* a, int64_t idx) {
    if (idx < 0 || idx >= TLW_HANDLES_ENTRIES || a->entries[idx].flags != kKindNamed) return nullptr;
    return &a->entries[idx].named.h;
}

// The handle belongs to this area's entries.
bool in_area(HandlesShm* a, const TLWHandle* h) {
    // The handle must be the very handle of its own entry, and that entry must be a named one.
    return a && h && h->idx >= 0 && h->idx < TLW_HANDLES_ENTRIES && &a->entries[h->idx].named.h == h &&
           a->entries[h->idx].flags == kKindNamed;
}

// A new, write-locked member list in a free entry searched from `from`;
// its index, or -1. Takes the area's write lock.
int64_t new_member_list(HandlesShm* a, int64_t from) {
    // The area lock is held only while the entry is claimed; the list comes back write-locked and
    // still locked after the area lock is released. Its kind is set last.
    if (lock_area(a) != 0) return -1;
    const int64_t idx = find_free(a, static_cast<uint32_t>(from) & kEntryMask);
    if (idx >= 0) {
        MemberList& l = a->entries[idx].members;
        memset(&l, 0, sizeof(l));
        l.nextlist = -1;
        for (int i = 0; i < 24; ++i) l.slot[i] = l.id[i] = -1;
        if (init_rwlock_shared(&l.lock) != TLW_SYS_OK || pthread_rwlock_wrlock(&l.lock) != 0) {
            fprintf(stderr, "FATAL: tlw_sys internal error at gw/system/src/linux/tlw_linux_sem l.%i\n", kLineListLock);
            unlock_area(a);
            return -1;
        }
        l.flags = kKindMembers;
    }
    unlock_area(a);
    return idx;
}

}  // namespace

// Locks the owner's event mutex, then the lists hand over hand, each next one locked before the
// current one is released. position is 24 x list number + slot: the first list is number 0, so
// slot 3 of the second list gives 27.
int tlw_named_add_member(TLWHandle* owner, TLWHandle* member, int64_t id, int64_t* position) {
    HandlesShm* a = attached();
    if (!in_area(a, owner) || !in_area(a, member)) return TLW_SYS_ERROR;
    if (tlw_robust_lock(&owner->obj.ev.mutex, "event") != 0) return TLW_SYS_ERROR;
    int rc = TLW_SYS_ERROR;
    MemberList* list = nullptr;
    // The first member creates the owner's list, searching from the entry after the owner.
    if (owner->muxlist < 0) {
        const int64_t li = new_member_list(a, owner->idx + 1);
        if (li >= 0) {
            owner->muxlist = li;
            list = &a->entries[li].members;
        }
    } else if ((list = member_list(a, owner->muxlist)) && pthread_rwlock_wrlock(&list->lock) != 0) {
        list = nullptr;
    }
    for (int64_t n = 0; list && n < TLW_HANDLES_ENTRIES; ++n) {
        int free_slot = -1;
        for (int i = 0; i < 24 && free_slot < 0; ++i)
            if (list->slot[i] < 0) free_slot = i;
        if (free_slot >= 0) {
            list->slot[free_slot] = member->idx;
            list->id[free_slot] = id;
            *position = 24 * n + free_slot;
            rc = TLW_SYS_OK;
            pthread_rwlock_unlock(&list->lock);
            break;
        }
        MemberList* next = member_list(a, list->nextlist);
        // At the end of the chain a new list is appended, already write-locked.
        if (!next && list->nextlist < 0) {  // every list is full: append one
            const int64_t li =
                new_member_list(a, static_cast<int64_t>(reinterpret_cast<Entry*>(list) - a->entries) + 1);
            if (li >= 0) {
                list->nextlist = li;
                next = &a->entries[li].members;
            }
        } else if (next && pthread_rwlock_wrlock(&next->lock) != 0) {
            next = nullptr;
        }
        // The current list is released only after the next one is locked.
        pthread_rwlock_unlock(&list->lock);
        list = next;
    }
    pthread_mutex_unlock(&owner->obj.ev.mutex);
    // On success the member gains a reference for its place in the list.
    if (rc == TLW_SYS_OK) sem_post(&member->ref_cnt_sem);
    return rc;
}

// Read locks are taken hand over hand, and fn runs with the current list read-locked, so fn must
// not take a write lock on that list. visited counts occupied slots, including ones whose index
// names no object; fn is not called for those.
int tlw_named_for_members(TLWHandle* owner, const std::function<bool(TLWHandle*, int64_t, int64_t)>& fn) {
    HandlesShm* a = attached();
    if (!in_area(a, owner)) return 0;
    MemberList* list = member_list(a, owner->muxlist);
    if (!list || pthread_rwlock_rdlock(&list->lock) != 0) return 0;
    int visited = 0;
    for (int64_t n = 0; list && n < TLW_HANDLES_ENTRIES; ++n) {
        bool stop = false;
        for (int i = 0; i < 24 && !stop; ++i) {
            if (list->slot[i] < 0) continue;
            ++visited;
            TLWHandle* m = member_handle(a, list->slot[i]);
            // A true result from fn stops the walk after this list.
            stop = m && fn(m, list->id[i], 24 * n + i);
        }
        MemberList* next = stop ? nullptr : member_list(a, list->nextlist);
        if (next && pthread_rwlock_rdlock(&next->lock) != 0) next = nullptr;
        pthread_rwlock_unlock(&list->lock);
        list = next;
    }
    return visited;
}

// member and id are required; the positions are those given out by tlw_named_add_member.
int tlw_named_member_at(TLWHandle* owner, int64_t position, TLWHandle** member, int64_t* id) {
    *member = nullptr;
    *id = -1;
    int found = TLW_SYS_ERROR;
    tlw_named_for_members(owner, [&](TLWHandle* m, int64_t mid, int64_t pos) {
        if (pos != position) return false;
        *member = m;
        *id = mid;
        found = TLW_SYS_OK;
        return true;
    });
    return found;
}

// ============================================================= test seams

void TLWTestHandlesShmBase(const char* base, uint32_t wait_ms) {
    // Detaches without touching pcnt and clears attempted, so the next area() attaches under the
    // new base. A null or empty base restores the default and lets the environment be read again.
    pthread_mutex_lock(&g_state.mutex);
    forget_area();
    g_state.attempted = false;
    g_state.base_set = base && base[0];
    g_state.base = g_state.base_set ? base : kDefaultBase;
    g_state.wait_ms = wait_ms;
    pthread_mutex_unlock(&g_state.mutex);
}

void TLWTestHandlesShmAttachHook(void (*hook)(void)) {
    pthread_mutex_lock(&g_state.mutex);
    g_state.attach_hook = hook;
    pthread_mutex_unlock(&g_state.mutex);
}

// The image is used directly as the area, with no semaphore or segment, and attempted stays set so
// no real attach follows; null detaches and allows a real attach again.
void TLWTestHandlesShmImage(void* image) {
    pthread_mutex_lock(&g_state.mutex);
    forget_area();
    if (image) {
        g_state.area = static_cast<HandlesShm*>(image);
        g_state.image = true;
        g_state.attempted = true;
    } else {
        g_state.attempted = false;
    }
    pthread_mutex_unlock(&g_state.mutex);
}
