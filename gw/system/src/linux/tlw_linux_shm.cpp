// Shared-memory segments and shared blocks (see system/tlw_sys_shm.h).
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "linux/tlw_linux_internal.h"
#include "linux/tlw_linux_shm_internal.h"
#include "system/tlw_sys_named.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_shm.h"
#include "system/tlw_sys_testing.h"
#include "system/tlw_sys_thread.h"

namespace {

// Control segment of a block: its lock, counts, post word and undo log.
// clang-format off
constexpr uint32_t kCtlMagic   = 0x424C5754;  // written last by the creator
// Byte offsets of the control segment's fields. Each field before C_MUTEX is a 32-bit word read
// and written through load and store. The mutex sits at 32, and the undo log starts at 128.
constexpr size_t C_MAGIC       = 0;
constexpr size_t C_FLAGS       = 4;
constexpr size_t C_CHANGES     = 8;
constexpr size_t C_ATTACH      = 12;
constexpr size_t C_POST        = 16;           // futex word
constexpr size_t C_LOG_COUNT   = 20;
constexpr size_t C_SUSPECT     = 24;           // a holder died; its block is to be checked
constexpr size_t C_MUTEX       = 32;
// Each log entry is 16 bytes. The log ends at 128 + 16 * 240 = 3968 bytes, which the static_assert
// below keeps within the 4096-byte control segment.
constexpr size_t C_LOG         = 128;          // entries: offset u32, width u32, old value u64
constexpr uint32_t kLogEntries = 240;
constexpr size_t kCtlSize      = 4096;
// Bounds both waits in open_ctl: the wait for a creator to size the segment and the wait for its
// magic. Both sleep in 5 ms steps, so each allows up to 1000 sleeps.
constexpr int kOpenWaitMs      = 5000;
// clang-format on
static_assert(C_MUTEX + sizeof(pthread_mutex_t) <= C_LOG, "the lock fits before the log");
static_assert(C_LOG + 16 * kLogEntries <= kCtlSize, "the log fits the control segment");

// Hook that tlw_shm_seam calls with a step name. It stays null until TLWTestShmSeam sets it.
void (*g_seam)(const char*) = nullptr;

// Treats a control word as an atomic. The acquire loads pair with the release stores, so a process
// that sees C_MAGIC also sees the flags and mutex written before it.
std::atomic<uint32_t>* word(uint8_t* ctl, size_t off) { return reinterpret_cast<std::atomic<uint32_t>*>(ctl + off); }
uint32_t load(uint8_t* ctl, size_t off) { return word(ctl, off)->load(std::memory_order_acquire); }
void store(uint8_t* ctl, size_t off, uint32_t v) { word(ctl, off)->store(v, std::memory_order_release); }

// Joins base and suffix and turns the result into a system segment name of at most 255 characters.
// Callers pass a 256-byte buffer.
int name_of(const std::string& base, const std::string& suffix, char* out) {
    return TLWMakeShmName((base + suffix).c_str(), out, 255);
}

// Opens (create: creating it with size when absent) and maps a segment.
// *fresh: made by this call. 0; 3019 absent; 3001.
int map_named(const char* sys_name, size_t size, bool create, TLWShmSegment* seg, bool* fresh) {
    *fresh = false;
    // Tries the existing segment first without O_CREAT. A segment that is already there keeps its
    // own size, which is read with fstat below.
    int fd = shm_open(sys_name, O_RDWR, 0600);
    // Only an absent segment is created. O_EXCL lets just one racing process become its creator
    // and size it.
    if (fd < 0 && errno == ENOENT && create) {
        fd = shm_open(sys_name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            *fresh = true;
            // A fresh segment is sized before anyone can map it. If sizing fails, the segment is
            // unlinked so no empty segment is left under the name.
            if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
                std::printf("ERROR: cannot set size for shared memory %s to %ld\n", sys_name, static_cast<long>(size));
                close(fd);
                shm_unlink(sys_name);
                return TLW_SYS_ERROR;
            }
        } else if (errno == EEXIST) {
            // The process that lost the creation race opens the winner's segment. The winner may
            // not have sized it yet.
            fd = shm_open(sys_name, O_RDWR, 0600);
        }
    }
    if (fd < 0) {
        if (errno == ENOENT) return TLW_SYS_NOT_FOUND;
        std::printf("tlw_sys_lib, shm_open_intern_posix() %s\n", std::strerror(errno));
        return TLW_SYS_ERROR;
    }
    // For a segment that was already there, the size argument is ignored and the segment's real
    // size is mapped.
    if (!*fresh) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            std::printf("ERROR: cannot query size of shared memory %s\n", sys_name);
            std::printf("shm_open_intern_posix %s\n", std::strerror(errno));
            close(fd);
            return TLW_SYS_ERROR;
        }
        size = static_cast<size_t>(st.st_size);
    }
    // A zero size, whether read from another process's segment or asked for by the caller, is
    // reported as TLW_SYS_RETRY. Callers decide whether to wait and try again.
    if (size == 0) {
        // Made by another process that has not sized it (yet).
        close(fd);
        return TLW_SYS_RETRY;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The descriptor can be closed once the segment is mapped, because the mapping stays valid
    // after the close.
    close(fd);
    if (p == MAP_FAILED) {
        std::printf("ERROR: cannot map shared memory %s\n", sys_name);
        return TLW_SYS_ERROR;
    }
    seg->addr = p;
    seg->len = size;
    return 0;
}

// Clears the fields so that a later unmap of the same segment does nothing.
void unmap(TLWShmSegment* s) {
    if (s->addr) munmap(s->addr, s->len);
    s->addr = nullptr;
    s->len = 0;
}

// Zero-filled shared memory with no name, used for blocks whose base is empty. A failure is
// reported as out of memory.
int anon_map(size_t size, TLWShmSegment* seg) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return TLW_SYS_NO_MEMORY;
    seg->addr = p;
    seg->len = size;
    return 0;
}

// Calls the futex system call directly. rel is a relative timeout that only FUTEX_WAIT uses.
long futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const struct timespec* rel) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, rel, nullptr, 0);
}

}  // namespace

// One process's handle on a block: its flags, its mappings and the counts it last saw. The shared
// state lives in the control segment.
struct TLWShmBlock {
    uint32_t flags = 0;
    uint32_t seen_changes = 0;  // change count of the mapped data segment
    uint32_t seen_post = 0;     // post count last seen by this process's waits
    std::string base;           // empty: a block of this process only
    // Mapping of the control segment, always kCtlSize bytes once opened.
    TLWShmSegment ctl{nullptr, 0};
    TLWShmSegment data{nullptr, 0};
};

namespace {

uint8_t* ctl_of(TLWShmBlock* b) { return static_cast<uint8_t*>(b->ctl.addr); }
pthread_mutex_t* mutex_of(TLWShmBlock* b) { return reinterpret_cast<pthread_mutex_t*>(ctl_of(b) + C_MUTEX); }

// A versioned block gets a new data segment name for each change count, for example base +
// ".shm.3" at count 3. An unversioned block keeps base + ".shm".
std::string data_suffix(const TLWShmBlock* b, uint32_t changes) {
    return (b->flags & TLW_SHM_VERSIONED) ? ".shm." + std::to_string(changes) : ".shm";
}

// Maps the data segment of the current change count (creating it with size
// when absent) in place of the one mapped now.
int map_data(TLWShmBlock* b, size_t size) {
    // Names the segment from the shared change count, so a process that lags behind moves to the
    // segment that is current now.
    const uint32_t changes = load(ctl_of(b), C_CHANGES);
    char name[256];
    int rc = name_of(b->base, data_suffix(b, changes), name);
    if (rc != 0) return rc;
    TLWShmSegment seg{nullptr, 0};
    bool fresh = false;
    // A size of 0 means open only. A missing data segment while the control segment exists is then
    // turned into TLW_SYS_ERROR.
    rc = map_named(name, size, size > 0, &seg, &fresh);
    if (rc == TLW_SYS_NOT_FOUND && size == 0) rc = TLW_SYS_ERROR;
    if (rc != 0) return rc;
    // The old mapping is dropped only after the new one succeeded, so a failure leaves the block
    // on its previous data.
    unmap(&b->data);
    b->data = seg;
    b->seen_changes = changes;
    return 0;
}

// Undoes the logged stores of a holder that died. The log stays when the data
// cannot be mapped, for a later locker.
void rollback(TLWShmBlock* b) {
    uint8_t* c = ctl_of(b);
    // The suspect mark is set before anything else, so it is reported to lockers even when the
    // undo must wait for a later locker.
    store(c, C_SUSPECT, 1);
    const uint32_t n = load(c, C_LOG_COUNT);
    // Logged offsets refer to the current data segment, so a missing or stale mapping is replaced
    // first. If that fails, the log is kept as it is.
    if (!b->base.empty() && (!b->data.addr || b->seen_changes != load(c, C_CHANGES)) && map_data(b, 0) != 0) return;
    // A count above kLogEntries can only be damage. Then nothing is undone and the log is just
    // cleared.
    if (n <= kLogEntries && b->data.addr) {
        auto* d = static_cast<uint8_t*>(b->data.addr);
        // Entries are undone newest first, so a word stored twice ends with its oldest value. For
        // example, the entries (off 8, old 1) and (off 8, old 2) write 2 and then 1.
        for (uint32_t i = n; i-- > 0;) {
            const uint8_t* e = c + C_LOG + 16 * size_t(i);
            uint32_t off, width;
            std::memcpy(&off, e, 4);
            std::memcpy(&width, e + 4, 4);
            // Entries with an impossible width, or that reach past the mapped data, are skipped
            // instead of written.
            if ((width != 4 && width != 8) || size_t(off) + width > b->data.len) continue;
            std::memcpy(d + off, e + 8, width);
        }
    }
    // The log is cleared only after every entry has been undone.
    store(c, C_LOG_COUNT, 0);
}

// Sets up a process-shared robust mutex, so the death of a holder makes the next lock return
// EOWNERDEAD instead of hanging.
int init_ctl_mutex(uint8_t* ctl) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return TLW_SYS_ERROR;
    int rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(ctl + C_MUTEX), &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? 0 : TLW_SYS_ERROR;
}

// Unmaps both segments and frees the handle. It does not touch the attach count.
void release(TLWShmBlock* b) {
    unmap(&b->data);
    unmap(&b->ctl);
    delete b;
}

// Opens the control segment. *created: this process made it and holds its
// lock.
int open_ctl(TLWShmBlock* b, uint32_t flags, int existing_only, bool* created) {
    *created = false;
    // An anonymous block cannot be found by name, so this call is always its creator.
    if (b->base.empty()) {
        int rc = anon_map(kCtlSize, &b->ctl);
        if (rc == 0) rc = init_ctl_mutex(ctl_of(b));
        if (rc != 0) return rc;
        // The creator locks before it writes the magic. A process that then sees the magic blocks
        // on the lock until the creator has mapped the data.
        pthread_mutex_lock(mutex_of(b));
        store(ctl_of(b), C_FLAGS, flags);
        store(ctl_of(b), C_MAGIC, kCtlMagic);
        *created = true;
        return 0;
    }
    char name[256];
    int rc = name_of(b->base, ".ctl", name);
    if (rc != 0) return rc;
    bool fresh = false;
    // Retries while map_named reports an unsized segment, every 5 ms for up to kOpenWaitMs. After
    // that the result is turned into TLW_SYS_TIMEOUT.
    for (int waited = 0;; waited += 5) {
        rc = map_named(name, kCtlSize, !existing_only, &b->ctl, &fresh);
        if (rc != TLW_SYS_RETRY || waited >= kOpenWaitMs) break;
        TLWSleep(5);
    }
    if (rc == TLW_SYS_RETRY) rc = TLW_SYS_TIMEOUT;
    if (rc != 0) return rc;
    uint8_t* c = ctl_of(b);
    // The creator of the named segment sets it up in the same order as the anonymous path: mutex,
    // lock, flags, then magic last.
    if (fresh) {
        if (init_ctl_mutex(c) != 0) return TLW_SYS_ERROR;
        pthread_mutex_lock(mutex_of(b));
        store(c, C_FLAGS, flags);
        store(c, C_MAGIC, kCtlMagic);
        *created = true;
        return 0;
    }
    // An existing control segment shorter than 4096 bytes cannot hold the layout and is refused.
    if (b->ctl.len < kCtlSize) return TLW_SYS_ERROR;
    // The segment may be sized but not yet set up by its creator, so this waits until the magic
    // appears.
    for (int waited = 0; load(c, C_MAGIC) != kCtlMagic && waited < kOpenWaitMs; waited += 5) TLWSleep(5);
    return load(c, C_MAGIC) == kCtlMagic ? 0 : TLW_SYS_TIMEOUT;
}

}  // namespace

// ============================================================== segments

int TLWShmSegmentOpen(const char* base, TLWShmSegment* out, size_t size) {
    if (!out || !base) return TLW_SYS_INVALID_PARAMETER;
    out->addr = nullptr;
    out->len = 0;
    char name[256];
    int rc = TLWMakeShmName(base, name, 255);
    // An empty system name is refused, as is a name that cannot be made.
    if (rc != 0 || !name[0]) return TLW_SYS_INVALID_PARAMETER;
    bool fresh = false;
    rc = map_named(name, size, true, out, &fresh);
    // Failures caused by a zero size become an invalid parameter when size is 0, and an error
    // otherwise.
    if (rc == TLW_SYS_RETRY || rc == TLW_SYS_NOT_FOUND) rc = size == 0 ? TLW_SYS_INVALID_PARAMETER : TLW_SYS_ERROR;
    return rc;
}

int TLWShmSegmentClose(TLWShmSegment* seg) {
    // A segment that is not mapped is reported as an invalid handle.
    if (!seg || !seg->addr) return TLW_SYS_INVALID_HANDLE;
    unmap(seg);
    return 0;
}

// ================================================================ blocks

int TLWShmBlockOpen(const char* base, TLWShmBlock** out, size_t size, int keep_locked, uint32_t flags,
                    int existing_only) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    auto* b = new (std::nothrow) TLWShmBlock;
    if (!b) return TLW_SYS_NO_MEMORY;
    b->base = base ? base : "";
    // An anonymous block can be neither found by another process nor made without a size, so these
    // requests are refused.
    if (b->base.empty() && (existing_only || size == 0)) {
        delete b;
        return existing_only ? TLW_SYS_NOT_FOUND : TLW_SYS_INVALID_PARAMETER;
    }
    bool created = false;
    // Only the versioned and post-counter bits are kept in the shared flags.
    int rc = open_ctl(b, flags & (TLW_SHM_VERSIONED | TLW_SHM_POST_COUNTER), existing_only, &created);
    if (rc != 0) {
        release(b);
        return rc;
    }
    // The block's flags are those of its creator; the data segment is mapped
    // under the lock, so it exists and is sized once the creator lets go.
    if (!created) {
        // Joiners take the lock, which they can get only once the creator has mapped the data and
        // released it.
        rc = tlw_shm_lock(b, kOpenWaitMs, nullptr);
        if (rc != 0) {
            release(b);
            return rc;
        }
    }
    uint8_t* c = ctl_of(b);
    // Flags come from the control segment, so a joiner adopts the creator's flags whatever it
    // passed.
    b->flags = load(c, C_FLAGS);
    if (b->base.empty()) {
        rc = anon_map(size, &b->data);
    } else {
        // The creator, or a caller allowed to create, passes size. With existing_only, 0 is
        // passed, so a missing data segment fails instead of being created.
        rc = map_data(b, created || !existing_only ? size : 0);
    }
    if (rc == 0) {
        store(c, C_ATTACH, load(c, C_ATTACH) + 1);
        // Waits start from the post count at open, so posts made earlier do not wake this handle.
        b->seen_post = load(c, C_POST);
    }
    // Only a creator asking for keep_locked returns while holding the lock. Every other path
    // releases it here.
    if (rc != 0 || !created || !keep_locked) pthread_mutex_unlock(mutex_of(b));
    if (rc != 0) {
        release(b);
        return rc;
    }
    *out = b;
    // 0 tells the caller it made the block. TLW_SYS_NOT_LOCKED tells it that it joined one that
    // already existed.
    return created ? 0 : TLW_SYS_NOT_LOCKED;
}

// Unlocks when open_result is 0, that is, after a creating open. Any other result leaves the lock
// alone.
int TLWShmBlockFinishCreate(TLWShmBlock* b, int open_result) {
    if (!b) return TLW_SYS_INVALID_HANDLE;
    if (open_result == 0) pthread_mutex_unlock(mutex_of(b));
    return 0;
}

int TLWShmBlockClose(TLWShmBlock** bp) {
    if (!bp || !*bp) return 0;
    TLWShmBlock* b = *bp;
    // The attach count is lowered only if the lock is taken within kOpenWaitMs. The mappings are
    // released in either case.
    if (tlw_shm_lock(b, kOpenWaitMs, nullptr) == 0) {
        const uint32_t n = load(ctl_of(b), C_ATTACH);
        store(ctl_of(b), C_ATTACH, n ? n - 1 : 0);
        pthread_mutex_unlock(mutex_of(b));
    }
    release(b);
    *bp = nullptr;
    return 0;
}

int TLWShmBlockResize(TLWShmBlock* b, size_t size, int remap, int force) {
    // Only versioned blocks can be resized. Any other block is refused as an invalid handle.
    if (!b || !(b->flags & TLW_SHM_VERSIONED)) return TLW_SYS_INVALID_HANDLE;
    // Nothing is done when the mapping is large enough and current, and neither remap nor force is
    // asked for.
    if (b->data.len >= size && !remap && !force && b->seen_changes == load(ctl_of(b), C_CHANGES)) return 0;
    int rc = tlw_shm_lock(b, TLW_SHM_FOREVER, nullptr);
    if (rc != 0) return rc;
    uint8_t* c = ctl_of(b);
    if (remap) {
        // remap only follows the current change count. An anonymous block has nothing to follow.
        rc = b->base.empty() ? 0 : map_data(b, 0);
    } else if (b->base.empty()) {
        // An anonymous block is copied into a new mapping in this process. The count is raised so
        // the change shows in TLWShmBlockChangeCount.
        TLWShmSegment seg{nullptr, 0};
        rc = anon_map(size, &seg);
        if (rc == 0) {
            std::memcpy(seg.addr, b->data.addr, std::min(size, b->data.len));
            unmap(&b->data);
            b->data = seg;
            store(c, C_CHANGES, load(c, C_CHANGES) + 1);
            b->seen_changes = load(c, C_CHANGES);
        }
    } else {
        // First catches up with a move made by another process, so the copy below comes from the
        // current data.
        if (b->seen_changes != load(c, C_CHANGES)) rc = map_data(b, 0);
        const uint32_t next = load(c, C_CHANGES) + 1;
        char name[256];
        if (rc == 0) rc = name_of(b->base, data_suffix(b, next), name);
        TLWShmSegment seg{nullptr, 0};
        bool fresh = false;
        if (rc == 0) {
            // A segment of that number left by a process that died while
            // moving the block is taken over, at the new size.
            shm_unlink(name);
            // map_named sizes the fresh segment to size, whose new bytes read as zero.
            rc = map_named(name, size, true, &seg, &fresh);
        }
        if (rc == 0) {
            // Copies min(size, old length): a shrink drops the tail, and a grow keeps the old
            // bytes followed by zeros.
            std::memcpy(seg.addr, b->data.addr, std::min(size, b->data.len));
            unmap(&b->data);
            b->data = seg;
            // The new count is published under the lock only after the copy, so any process
            // mapping the new name finds the complete content.
            store(c, C_CHANGES, next);
            b->seen_changes = next;
        }
    }
    pthread_mutex_unlock(mutex_of(b));
    return rc;
}

void* TLWShmBlockData(TLWShmBlock* b) {
    if (!b) return nullptr;
    // Without the lock, follows a move made by another process. It returns null when the new
    // segment cannot be mapped.
    if (!b->base.empty() && b->seen_changes != load(ctl_of(b), C_CHANGES) && map_data(b, 0) != 0) return nullptr;
    return b->data.addr;
}

size_t TLWShmBlockSize(TLWShmBlock* b) { return b ? b->data.len : 0; }
uint32_t TLWShmBlockFlags(TLWShmBlock* b) { return b ? b->flags : 0; }
// The count of this process's mapping, which can lag behind the shared count.
uint32_t TLWShmBlockChangeCount(TLWShmBlock* b) { return b ? b->seen_changes : 0; }
uint32_t TLWShmBlockAttachCount(TLWShmBlock* b) { return b ? load(ctl_of(b), C_ATTACH) : 0; }
uint32_t TLWShmBlockPostCount(TLWShmBlock* b) { return b ? load(ctl_of(b), C_POST) : 0; }

int tlw_shm_lock(TLWShmBlock* b, uint32_t ms, bool* died) {
    if (died) *died = false;
    if (!b) return TLW_SYS_INVALID_HANDLE;
    int rc;
    if (ms == TLW_SHM_FOREVER) {
        rc = pthread_mutex_lock(mutex_of(b));
    } else {
        struct timespec deadline;
        // A timed lock waits until a deadline on the monotonic clock.
        if (!tlw_monotonic_deadline(ms, &deadline)) return TLW_SYS_ERROR;
        rc = tlw_mutex_clocklock(mutex_of(b), &deadline);
    }
    if (rc == ETIMEDOUT) return TLW_SYS_TIMEOUT;
    // A dead owner's half-made change is undone before the mutex is marked consistent. Without
    // that mark, later locks of a robust mutex fail once it is unlocked.
    if (rc == EOWNERDEAD) {
        rollback(b);
        if (pthread_mutex_consistent(mutex_of(b)) != 0) return TLW_SYS_ERROR;
    } else if (rc != 0) {
        return TLW_SYS_ERROR;
    } else if (load(ctl_of(b), C_LOG_COUNT) != 0) {
        // Only a holder that died leaves a log behind.
        rollback(b);
    }
    // C_SUSPECT stays set until tlw_shm_checked, so every locker until then is told that a holder
    // died.
    if (died) *died = load(ctl_of(b), C_SUSPECT) != 0;
    return 0;
}

// Clears the mark that tlw_shm_lock reports through *died.
void tlw_shm_checked(TLWShmBlock* b) { store(ctl_of(b), C_SUSPECT, 0); }

int TLWShmBlockLock(TLWShmBlock* b) { return tlw_shm_lock(b, TLW_SHM_FOREVER, nullptr); }
int TLWShmBlockLockTimeout(TLWShmBlock* b, uint32_t ms) { return tlw_shm_lock(b, ms, nullptr); }
// The read locks take the same exclusive lock as the write locks.
int TLWShmBlockReadLock(TLWShmBlock* b) { return tlw_shm_lock(b, TLW_SHM_FOREVER, nullptr); }
int TLWShmBlockReadLockTimeout(TLWShmBlock* b, uint32_t ms) { return tlw_shm_lock(b, ms, nullptr); }

int TLWShmBlockUnlock(TLWShmBlock* b) {
    if (!b) return TLW_SYS_INVALID_HANDLE;
    return pthread_mutex_unlock(mutex_of(b)) == 0 ? 0 : TLW_SYS_ERROR;
}

int TLWShmBlockReadUnlock(TLWShmBlock* b) { return TLWShmBlockUnlock(b); }

int tlw_shm_log_put(TLWShmBlock* b, size_t off, uint64_t value, int width) {
    uint8_t* c = ctl_of(b);
    const uint32_t n = load(c, C_LOG_COUNT);
    // Nothing is logged or stored when the width is not 4 or 8, the word is outside the data, or
    // the log is full.
    if ((width != 4 && width != 8) || off + size_t(width) > b->data.len || n >= kLogEntries) return TLW_SYS_ERROR;
    uint8_t* e = c + C_LOG + 16 * size_t(n);
    auto* d = static_cast<uint8_t*>(b->data.addr);
    const uint32_t off32 = static_cast<uint32_t>(off), w32 = static_cast<uint32_t>(width);
    std::memcpy(e, &off32, 4);
    std::memcpy(e + 4, &w32, 4);
    // Zeroes the slot first, so that a 4-byte old value is stored with its upper half clear.
    std::memset(e + 8, 0, 8);
    std::memcpy(e + 8, d + off, width);
    // The count goes up before the store. A death between the two then finds an entry whose old
    // value equals the data, and undoing it is harmless.
    store(c, C_LOG_COUNT, n + 1);
    tlw_shm_seam("logged");
    std::memcpy(d + off, &value, width);
    tlw_shm_seam("stored");
    return 0;
}

void tlw_shm_log_commit(TLWShmBlock* b) {
    // Makes the logged data stores visible before the count is cleared, so no locker sees an empty
    // log with stores still pending.
    std::atomic_thread_fence(std::memory_order_release);
    store(ctl_of(b), C_LOG_COUNT, 0);
    tlw_shm_seam("committed");
}

void tlw_shm_seam(const char* where) {
    if (g_seam) g_seam(where);
}

void TLWTestShmSeam(void (*fn)(const char* where)) { g_seam = fn; }

// ========================================================= post and wait

int TLWNotifyCounterEvent(TLWShmBlock* b) {
    if (!b) return TLW_SYS_INVALID_HANDLE;
    // Raises the post count and wakes every futex waiter on it. Waiters in other processes also
    // wake, because they map the same word.
    word(ctl_of(b), C_POST)->fetch_add(1, std::memory_order_acq_rel);
    futex(word(ctl_of(b), C_POST), FUTEX_WAKE, INT_MAX, nullptr);
    return 0;
}

int TLWShmBlockWait(TLWShmBlock* b, uint32_t ms, int resetting, int skip_first_check) {
    if (!b) return TLW_SYS_INVALID_HANDLE;
    std::atomic<uint32_t>* post = word(ctl_of(b), C_POST);
    // With skip_first_check, only posts made after this call count. Otherwise any post since the
    // handle last reset seen_post returns at once.
    const uint32_t seen = skip_first_check ? post->load(std::memory_order_acquire) : b->seen_post;
    const uint64_t start = TLWGetClockMs();
    for (;;) {
        const uint32_t now = post->load(std::memory_order_acquire);
        if (now != seen) {
            // Only a resetting wait records the count, so a non-resetting wait returns again for
            // the same post.
            if (resetting) b->seen_post = now;
            return 0;
        }
        const uint64_t elapsed = TLWGetClockMs() - start;
        // For example, with ms 1500 and 200 ms elapsed, left is 1300, which gives a timeout of 1 s
        // and 300000000 ns.
        if (elapsed >= ms) return TLW_SYS_TIMEOUT;
        const uint64_t left = ms - elapsed;
        const struct timespec rel = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        // FUTEX_WAIT returns at once if the word no longer equals seen, so a post between the load
        // and the wait is not lost. Early wakes just loop.
        futex(post, FUTEX_WAIT, seen, &rel);
    }
}
