// The per-user named handle area: hash and shared names, names of 63 and 64
// characters, references and deletion, one name per type, seventeen names in
// one slot, a second process (attachment count, cleanup, objects shared
// between processes), incompatible and stuck areas, access rights, forged
// handles, entry claims, the dump and locks left by a dead process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "named_area_fixture.h"
#include "system/tlw_sys_sync.h"

namespace {

TEST(NamedNames, HashGoldens) {
    struct Row {
        const char* bytes;
        int64_t len;
        uint32_t hash;
    };
    // Computed by a separate implementation of the hash.
    // clang-format off
    const Row rows[] = {
        {"a", 1, 0x4866210Bu},
        {"ab", 2, 0x8D55535Eu},
        {"abc", 3, 0xF0823C17u},
        {"abcd", 4, 0xAE89E12Cu},
        {"abcde", 5, 0x2F68C8DAu},
        {"os2ev_KXRT_BASE_STOP", 20, 0xD8B837FAu},
        {"os2ev_KXRT_BASE_STOP_GUARD", 26, 0x7E4AC3E5u},
        {"\xff", 1, 0x00000000u},
        {"\x80\x81\xfe", 3, 0xF79942ABu},
        {"\x01\x02\xfe\xff\x90", 5, 0xEA6590A0u},
        {"", 0, 0u},
    };
    // clang-format on
    for (const Row& r : rows) EXPECT_EQ(TLWNameHash(r.bytes, r.len), r.hash) << r.len;
    EXPECT_EQ(TLWNameHash(std::string(63, 'n').c_str(), 63), 0x7A6B8CE3u);
    EXPECT_EQ(TLWNameHash(nullptr, 5), 0u);
    EXPECT_EQ(TLWNameHash("abc", -1), 0u);
}

TEST(NamedNames, SharedNames) {
    const std::string uid = std::to_string(geteuid());
    struct Row {
        const char* base;
        std::string name;
    };
    const Row rows[] = {
        {"TLW_HANDLES_SHM", "/UID_" + uid + "_V2_TLW_HANDLES_SHM"},
        {"TLW_HANDLES_SHM_SEM", "/UID_" + uid + "_V2_TLW_HANDLES_SHM_SEM"},
        {"a/b\\c", "/UID_" + uid + "_V2_a_b_c"},
        {"", ""},
    };
    char out[128];
    for (const Row& r : rows) {
        EXPECT_EQ(TLWMakeShmName(r.base, out, sizeof(out)), 0);
        EXPECT_EQ(out, r.name);
    }
    char small[12] = "x";
    EXPECT_EQ(TLWMakeShmName("TLW_HANDLES_SHM", small, sizeof(small)), TLW_SYS_INVALID_PARAMETER);
    EXPECT_STREQ(small, "");
}

TEST_F(NamedAreaTest, NamesReferencesAndTypes) {
    testing::internal::CaptureStdout();
    const std::string n63(63, 'q');
    TLWHandle* a = nullptr;
    TLWHandle* b = nullptr;
    EXPECT_EQ(TLWOpenNamedHandle(n63.c_str(), &a, TLW_HANDLE_EVENT, 0), 0);
    EXPECT_EQ(TLWOpenNamedHandle(std::string(64, 'q').c_str(), &b, TLW_HANDLE_EVENT, 0), TLW_SYS_INVALID_NAME);
    EXPECT_EQ(TLWOpenNamedHandle("", &b, TLW_HANDLE_EVENT, 0), TLW_SYS_ERROR);
    EXPECT_EQ(TLWOpenNamedHandle(nullptr, &b, TLW_HANDLE_EVENT, 0), TLW_SYS_ERROR);
    EXPECT_EQ(TLWOpenNamedHandle("x", nullptr, TLW_HANDLE_EVENT, 0), TLW_SYS_INVALID_PARAMETER);
    // Same name and type: the same object.
    ASSERT_EQ(TLWCreateEvent(n63.c_str(), &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_GE(a->idx, 0);
    // Same name, other type: another object.
    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMutex(n63.c_str(), &m), 0);
    EXPECT_NE(m, a);
    EXPECT_EQ(m->type, TLW_HANDLE_MUTEX);
    EXPECT_EQ(TLWSetEvent(a), 0);
    EXPECT_EQ(TLWWaitEvent(b, 0), 0);
    // The first release leaves the object, the second deletes it.
    EXPECT_EQ(TLWCloseEvent(&b), 0);
    EXPECT_EQ(b, nullptr);
    TLWHandle* again = nullptr;
    ASSERT_EQ(TLWCreateEvent(n63.c_str(), &again), 0);
    EXPECT_EQ(again, a);
    EXPECT_EQ(TLWWaitEvent(again, 0), 0);  // still signalled: the same object
    EXPECT_EQ(TLWCloseEvent(&again), 0);
    const int64_t idx = a->idx;
    EXPECT_EQ(TLWCloseEvent(&a), 0);
    EXPECT_EQ(TLWCloseMutex(&m), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("didn't find handle '" + n63 + "', type 5, creating new one\n"), std::string::npos);
    EXPECT_NE(out.find("handle at idx=" + std::to_string(idx) + " is still used by other processes, name=" + n63),
              std::string::npos);
    EXPECT_NE(out.find("deleting handle at idx=" + std::to_string(idx) + ", name=" + n63 + "\n"), std::string::npos);
    // Deleted: a new open creates a fresh, unsignalled event.
    testing::internal::CaptureStdout();
    ASSERT_EQ(TLWCreateEvent(n63.c_str(), &a), 0);
    EXPECT_EQ(TLWWaitEvent(a, 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWCloseEvent(&a), 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(NamedAreaTest, LockedCreation) {
    testing::internal::CaptureStdout();
    TLWHandle* m = nullptr;
    ASSERT_EQ(TLWCreateMutexLocked("locked_mutex", &m), 0);
    int other = -1;
    std::thread([&] { other = TLWTryLockMutex(m); }).join();
    EXPECT_EQ(other, TLW_SYS_ERROR);  // held by this thread
    TLWHandle* m2 = nullptr;
    EXPECT_EQ(TLWCreateMutexLocked("locked_mutex", &m2), TLW_SYS_NOT_LOCKED);
    EXPECT_EQ(m2, m);
    EXPECT_EQ(TLWUnlockMutex(m), 0);
    TLWHandle* rw = nullptr;
    ASSERT_EQ(TLWCreateRWLockWriteLocked("locked_rw", &rw), 0);
    std::thread([&] { other = TLWReadLockTimeout(rw, 0); }).join();
    EXPECT_EQ(other, TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWWriteUnlock(rw), 0);
    EXPECT_EQ(TLWCloseMutex(&m2), 0);
    EXPECT_EQ(TLWCloseMutex(&m), 0);
    EXPECT_EQ(TLWCloseRWLock(&rw), 0);
    TLWHandle* c = nullptr;
    EXPECT_EQ(TLWCreateCounter("counter", &c), 0);
    int64_t v = 0;
    EXPECT_EQ(TLWAddCounter(c, 1), 0);
    EXPECT_EQ(TLWGetCounter(c, &v), 0);
    EXPECT_EQ(v, TLW_COUNTER_START + 1);
    EXPECT_EQ(TLWCloseCounter(&c), 0);
    testing::internal::GetCapturedStdout();
}

// Names that fall into one hash slot.
std::vector<std::string> names_in_one_slot(size_t n) {
    std::map<uint32_t, std::vector<std::string>> slots;
    for (int i = 0;; ++i) {
        std::string s = "slot" + std::to_string(i);
        auto& v = slots[TLWNameHash(s.data(), static_cast<int64_t>(s.size())) & (TLW_HANDLES_HASH_ENTRIES - 1)];
        v.push_back(s);
        if (v.size() == n) return v;
    }
}

TEST_F(NamedAreaTest, SeventeenNamesPerSlot) {
    const std::vector<std::string> names = names_in_one_slot(18);
    testing::internal::CaptureStdout();
    std::vector<TLWHandle*> h(18, nullptr);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(TLWCreateCounter(names[i].c_str(), &h[i]), 0) << i;
    EXPECT_EQ(TLWCreateCounter(names[17].c_str(), &h[17]), TLW_SYS_ERROR);
    EXPECT_EQ(h[17], nullptr);
    // Each is found again; releasing one in the overflow list makes room.
    for (int i = 0; i < 17; ++i) {
        TLWHandle* again = nullptr;
        EXPECT_EQ(TLWCreateCounter(names[i].c_str(), &again), 0);
        EXPECT_EQ(again, h[i]);
        EXPECT_EQ(TLWCloseCounter(&again), 0);
    }
    EXPECT_EQ(TLWCloseCounter(&h[5]), 0);
    EXPECT_EQ(TLWCreateCounter(names[17].c_str(), &h[17]), 0);
    // The direct entry of the slot is freed and taken again.
    EXPECT_EQ(TLWCloseCounter(&h[0]), 0);
    EXPECT_EQ(TLWCreateCounter(names[0].c_str(), &h[0]), 0);
    for (TLWHandle*& x : h) {
        if (x) {
            EXPECT_EQ(TLWCloseCounter(&x), 0);
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(NamedAreaTest, SecondProcessSharesTheArea) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("shared_event", &ev), 0);
    const Child child = in_child([] {
        TLWHandle* e = nullptr;
        if (TLWCreateEvent("shared_event", &e) != 0) return 1;
        if (TLWSetEventValue(e, 42) != 0) return 2;
        TLWDumpHandlesShm(nullptr);
        if (TLWCloseEvent(&e) != 0) return 3;
        tlwposix_cleanup_handles_shm();
        return 0;
    });
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(err.find("creating new shared memory area of size 1933648\n"), std::string::npos) << err;
    EXPECT_NE(child.out.find("using existing shared memory area \n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("           ->pcnt            2\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("tlwposix_cleanup_handles_shm(): 1 processes still using handles_shm\n"),
              std::string::npos);
    // The child's set reached this process's object.
    EXPECT_EQ(TLWWaitEventReset(ev, 0), 0);
    EXPECT_EQ(ev->obj.ev.value, 42);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    // The last process removes both names.
    testing::internal::CaptureStderr();
    tlwposix_cleanup_handles_shm();
    const std::string last = testing::internal::GetCapturedStderr();
    EXPECT_NE(last.find(std::string("tlwposix_cleanup_handles_shm(): unlinking ") + sem_name_ + " and " + shm_name_),
              std::string::npos)
        << last;
    EXPECT_FALSE(area_exists());
    sem_t* s = sem_open(sem_name_, 0);
    EXPECT_EQ(s, SEM_FAILED);
    if (s != SEM_FAILED) sem_close(s);
}

TEST_F(NamedAreaTest, CreatedOwnerOnly) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("rights", &ev), 0);
    struct stat st;
    ASSERT_EQ(stat((std::string("/dev/shm") + shm_name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((std::string("/dev/shm/sem.") + (sem_name_ + 1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(NamedAreaTest, IncompatibleSegmentIsNotUsed) {
    struct Row {
        uint32_t magic;
        int64_t len;       // stored length; -1: the segment's size
        size_t size;       // segment size
        const char* line;  // warning
        int code;
    };
    // clang-format off
    const Row rows[] = {
        {0x12345678u,      -1, TLW_HANDLES_SHM_SIZE, "WARNING: wrong shared handles memory magic\n", 1},
        {TLW_HANDLES_SHM_MAGIC, 4096, TLW_HANDLES_SHM_SIZE, "WARNING: wrong shared handles memory size, A: 1933648 != 4096\n", 2},
        {TLW_HANDLES_SHM_MAGIC, -1, 8192, "WARNING: wrong shared handles memory size, B: 8192 != 1933648\n", 3},
        {TLW_HANDLES_SHM_MAGIC, -1, 8, "WARNING: wrong shared handles memory size, A: 8 != 1933648\n", 2},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        TLWTestHandlesShmBase(base_.c_str(), kWaitMs);
        const int fd = shm_open(shm_name_, O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(r.size)), 0);
        if (r.size >= 16) {
            void* m = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(m, MAP_FAILED);
            const int64_t len = r.len < 0 ? static_cast<int64_t>(r.size) : r.len;
            memcpy(m, &len, 8);
            memcpy(static_cast<char*>(m) + 8, &r.magic, 4);
            if (r.size >= 80) {  // table sizes of the real area
                const uint32_t tables[2] = {TLW_HANDLES_HASH_ENTRIES, TLW_HANDLES_ENTRIES};
                memcpy(static_cast<char*>(m) + 72, tables, 8);
            }
            munmap(m, r.size);
        }
        close(fd);
        sem_t* s = sem_open(sem_name_, O_CREAT, 0600, 1);
        ASSERT_NE(s, SEM_FAILED);
        sem_close(s);
        testing::internal::CaptureStderr();
        TLWHandle* ev = nullptr;
        EXPECT_EQ(TLWCreateEvent("never", &ev), TLW_SYS_ERROR);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        EXPECT_NE(err.find("ERROR: incompatible shared memory, " + std::to_string(r.code) + "\n"), std::string::npos);
        EXPECT_NE(err.find("FATAL ERROR: tlwposix_create_handles_shm() returned: 3001\n"), std::string::npos);
        EXPECT_TRUE(area_exists());  // left as it was
        shm_unlink(shm_name_);
        sem_unlink(sem_name_);
    }
}

// Leaves an area as a killed process of an older build did: the real header,
// and a read/write lock (write-locked for ever, or free) in the lock slot;
// its semaphore free. The mapping, or null.
unsigned char* plant_stale_area(const char* shm_name, const char* sem_name, bool held) {
    const int fd = shm_open(shm_name, O_CREAT | O_RDWR, 0600);
    if (fd < 0) return nullptr;
    void* m = ftruncate(fd, TLW_HANDLES_SHM_SIZE) == 0
                  ? mmap(nullptr, TLW_HANDLES_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    if (m == MAP_FAILED) return nullptr;
    auto* old = static_cast<unsigned char*>(m);
    const int64_t len = TLW_HANDLES_SHM_SIZE;
    const uint32_t head[2] = {TLW_HANDLES_SHM_MAGIC, 1};
    const uint32_t tables[2] = {TLW_HANDLES_HASH_ENTRIES, TLW_HANDLES_ENTRIES};
    memcpy(old, &len, 8);
    memcpy(old + 8, head, 8);
    memcpy(old + 72, tables, 8);
    auto* rw = reinterpret_cast<pthread_rwlock_t*>(old + 16);
    pthread_rwlockattr_t ra;
    pthread_rwlockattr_init(&ra);
    pthread_rwlockattr_setpshared(&ra, PTHREAD_PROCESS_SHARED);
    const bool ok = pthread_rwlock_init(rw, &ra) == 0 && (!held || pthread_rwlock_wrlock(rw) == 0);
    pthread_rwlockattr_destroy(&ra);
    sem_t* s = sem_open(sem_name, O_CREAT, 0600, 1);
    if (!ok || s == SEM_FAILED) {
        munmap(m, TLW_HANDLES_SHM_SIZE);
        return nullptr;
    }
    sem_close(s);
    return old;
}

// Such an area is replaced by a new area of this build, not locked as if it
// held ours (which hung every later process). The old segment keeps its
// bytes for whoever still maps it.
TEST_F(NamedAreaTest, AreaOfABuildWithAnotherLockIsReplaced) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "write-locked" : "free");
        TLWTestHandlesShmBase(base_.c_str(), kWaitMs);
        unsigned char* old = plant_stale_area(shm_name_, sem_name_, held);
        ASSERT_NE(old, nullptr);
        unsigned char before[56];
        memcpy(before, old + 16, sizeof(before));

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        alarm(10);
        TLWHandle* ev = nullptr;
        EXPECT_EQ(TLWCreateEvent("after_replacement", &ev), 0);
        alarm(0);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find("using existing shared memory area \n"
                           "WARNING: shared handles memory of a build with another area lock, replacing it\n"
                           "creating new shared memory area of size 1933648\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(memcmp(before, old + 16, sizeof(before)), 0);  // the old area untouched
        munmap(old, TLW_HANDLES_SHM_SIZE);
        // The names now carry a new area with this build's lock kind.
        const int nfd = shm_open(shm_name_, O_RDONLY, 0);
        ASSERT_GE(nfd, 0);
        uint64_t kind = 0;
        EXPECT_EQ(pread(nfd, &kind, 8, 16 + TLW_AREA_LOCK_KIND_OFFSET), 8);
        close(nfd);
        EXPECT_EQ(kind, TLW_AREA_LOCK_KIND);
        EXPECT_EQ(TLWCloseEvent(&ev), 0);
        TLWTestHandlesShmBase(nullptr, kWaitMs);
        shm_unlink(shm_name_);
        sem_unlink(sem_name_);
    }
}

// Processes that meet such an area at the same moment (a service and its
// tools starting together) all end up in one new area: a counter each of
// them adds to reaches the number of processes.
TEST_F(NamedAreaTest, ProcessesMeetingAStaleAreaTogetherShareOneNewArea) {
    unsigned char* old = plant_stale_area(shm_name_, sem_name_, true);
    ASSERT_NE(old, nullptr);
    constexpr int kProcesses = 6;
    int go[2], done[2], end[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(end), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(stdout);
    fflush(stderr);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            alarm(20);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(1);  // all start together
            TLWTestHandlesShmBase(base_.c_str(), 5000);
            TLWHandle* h = nullptr;
            if (TLWCreateCounter("met", &h) != 0 || TLWAddCounter(h, 1) != 0) _exit(2);
            if (write(done[1], "d", 1) != 1) _exit(3);
            if (read(end[0], &c, 1) != 1) _exit(4);  // stay attached until the count is read
            _exit(0);
        }
        pids.push_back(pid);
    }
    ASSERT_EQ(write(go[1], "gggggg", kProcesses), kProcesses);
    alarm(20);
    for (int i = 0; i < kProcesses; ++i) {
        char c;
        ASSERT_EQ(read(done[0], &c, 1), 1);
    }
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    TLWHandle* h = nullptr;
    ASSERT_EQ(TLWCreateCounter("met", &h), 0);
    int64_t value = 0;
    EXPECT_EQ(TLWGetCounter(h, &value), 0);
    EXPECT_EQ(value, INT64_C(-2147483648) + kProcesses);
    EXPECT_EQ(TLWCloseCounter(&h), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(write(end[1], "eeeeee", kProcesses), kProcesses);
    for (const pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    alarm(0);
    munmap(old, TLW_HANDLES_SHM_SIZE);
    for (const int fd : {go[0], go[1], done[0], done[1], end[0], end[1]}) close(fd);
}

// A test run gives its processes an area of their own through the
// environment; the test seam's base wins over it.
TEST_F(NamedAreaTest, BaseNameFromTheEnvironment) {
    const Child child = in_child([this] {
        TLWTestEnv env("TLW_HANDLES_SHM_BASE", base_.c_str());
        TLWTestHandlesShmBase(nullptr, kWaitMs);
        TLWHandle* ev = nullptr;
        if (TLWCreateEvent("env_named", &ev) != 0) return 1;
        TLWDumpHandlesShm(nullptr);
        if (TLWCloseEvent(&ev) != 0) return 2;
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(child.out.find(std::string("           ->shm_name        ") + shm_name_ + "\n"), std::string::npos)
        << child.out;
}

TEST_F(NamedAreaTest, DamagedHeaderCountsAsAbsent) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("before", &ev), 0);
    // Another process of the user damages the area's header.
    const int fd = shm_open(shm_name_, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* m = mmap(nullptr, TLW_HANDLES_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    uint32_t magic = 0;
    memcpy(&magic, static_cast<char*>(m) + 8, 4);
    const uint32_t broken = 0xDEADBEEF;
    memcpy(static_cast<char*>(m) + 8, &broken, 4);
    TLWHandle* other = nullptr;
    EXPECT_EQ(TLWCreateEvent("after", &other), TLW_SYS_ERROR);
    EXPECT_EQ(TLWCloseEvent(&ev), TLW_SYS_ERROR);  // not released into a damaged area
    EXPECT_NE(ev, nullptr);
    memcpy(static_cast<char*>(m) + 8, &magic, 4);
    munmap(m, TLW_HANDLES_SHM_SIZE);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(NamedAreaTest, StuckSemaphoreDoesNotHang) {
    // A creator that died before releasing the semaphore.
    sem_t* s = sem_open(sem_name_, O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    TLWHandle* ev = nullptr;
    EXPECT_EQ(TLWCreateEvent("os2ev_KXRT_BASE_STOP", &ev), TLW_SYS_ERROR);
    EXPECT_EQ(TLWCreateEvent("os2ev_KXRT_BASE_STOP", &ev), TLW_SYS_ERROR);  // no second wait
    const auto waited = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(waited, std::chrono::seconds(3));
    size_t warnings = 0;
    for (size_t p = err.find("WARNING: "); p != std::string::npos; p = err.find("WARNING: ", p + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << err;
    EXPECT_NE(err.find("working without named handles"), std::string::npos);
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_EQ(TLWDumpHandlesShm(nullptr), TLW_SYS_ERROR);
}

TEST_F(NamedAreaTest, ForgedHandlesAreRefused) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("real", &ev), 0);
    TLWHandle fake = *ev;  // same index, but not in the area
    EXPECT_EQ(TLWReleaseNamedHandle(&fake), TLW_SYS_ERROR);
    fake.idx = 99999;
    EXPECT_EQ(TLWReleaseNamedHandle(&fake), TLW_SYS_ERROR);
    const int64_t real_idx = ev->idx;
    ev->idx = real_idx + 1;  // index and address disagree
    EXPECT_EQ(TLWReleaseNamedHandle(ev), TLW_SYS_ERROR);
    ev->idx = real_idx;
    EXPECT_EQ(TLWReleaseNamedHandle(nullptr), TLW_SYS_ERROR);
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    TLWHandle* gone = ev;
    EXPECT_EQ(gone, nullptr);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(NamedAreaTest, EntryClaimAndDump) {
    testing::internal::CaptureStderr();
    int64_t idx = 7;
    EXPECT_EQ(TLWReserveHandleEntry("x", 0, nullptr, 1), TLW_SYS_INVALID_PARAMETER);
    ASSERT_EQ(TLWReserveHandleEntry("", 41, &idx, 0x77), 0);
    EXPECT_EQ(idx, 42);
    int64_t second = -1;
    ASSERT_EQ(TLWReserveHandleEntry("", 41, &second, 0x77), 0);
    EXPECT_EQ(second, 43);  // the next free one
    const int64_t by_name = (TLWNameHash("claim", 5) + 1) & (TLW_HANDLES_ENTRIES - 1);
    ASSERT_EQ(TLWReserveHandleEntry("claim", 0, &idx, 0x99), 0);
    EXPECT_EQ(idx, by_name);
    testing::internal::CaptureStdout();
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("dumped", &ev), 0);
    testing::internal::GetCapturedStdout();
    char* text = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&text, &size);
    ASSERT_EQ(TLWDumpHandlesShm(mem), 0);
    fclose(mem);
    const std::string dump(text, size);
    free(text);
    EXPECT_NE(dump.find("\n---- Dump of TLW Handles Shared Memory Area ----\n"), std::string::npos);
    EXPECT_NE(dump.find("handles_shm->len             1933648\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("           ->handles_entries 4096\n"), std::string::npos);
    EXPECT_NE(dump.find("           ->shm_name        " + std::string(shm_name_) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("hdl_entry[042]->se.flags = 0077\n"), std::string::npos);
    EXPECT_NE(dump.find("              ->se.name   = dumped\n              ->se.h.idx  = " + std::to_string(ev->idx) +
                        "\n              ->se.h.type = 5\n              ->se.h.ref_cnt_sem = 0\n"
                        "              ->se.h.muxlist = -1\n"),
              std::string::npos)
        << dump;
    const uint32_t slot = TLWNameHash("dumped", 6) & (TLW_HANDLES_HASH_ENTRIES - 1);
    char line[64];
    snprintf(line, sizeof(line), "hash[%05u]: VALID=%ld \n", slot, static_cast<long>(ev->idx));
    EXPECT_NE(dump.find(line), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(NamedAreaTest, ExplicitUnlink) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    tlwposix_unlink_handles_shm();  // nothing attached yet
    TLWHandle* ev = nullptr;
    ASSERT_EQ(TLWCreateEvent("unlinked", &ev), 0);
    EXPECT_TRUE(area_exists());
    tlwposix_unlink_handles_shm();
    EXPECT_FALSE(area_exists());
    EXPECT_EQ(TLWSetEvent(ev), 0);  // the mapping stays usable
    EXPECT_EQ(TLWCloseEvent(&ev), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tlwposix_unlink_handles_shm() internal error, handles_shm invalid !!!\n"), std::string::npos);
}

TEST_F(NamedAreaTest, MultipleWaitMembers) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TLWHandle* mux = nullptr;
    ASSERT_EQ(TLWCreateMultipleWaitEvent("mux", &mux), 0);
    // 26 members: the list of the multiple-wait event grows by a second record.
    std::vector<TLWHandle*> ev(26, nullptr);
    for (size_t i = 0; i < ev.size(); ++i) {
        ASSERT_EQ(TLWCreateEvent(("member" + std::to_string(i)).c_str(), &ev[i]), 0);
        const TLWMultipleWaitPair pair{ev[i], static_cast<int64_t>(100 + i)};
        ASSERT_EQ(TLWAddEventToMultipleWait(mux, &pair), 0) << i;
    }
    int64_t id = 0;
    EXPECT_EQ(TLWWaitMultipleEventReset(mux, 0, &id), TLW_SYS_TIMEOUT);
    EXPECT_EQ(id, -1);
    // A set names its member; the resetting wait consumes both.
    ASSERT_EQ(TLWSetEvent(ev[25]), 0);
    EXPECT_EQ(TLWWaitMultipleEventReset(mux, 0, &id), 0);
    EXPECT_EQ(id, 125);
    EXPECT_EQ(TLWWaitEvent(ev[25], 0), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWWaitMultipleEventReset(mux, 0, &id), TLW_SYS_TIMEOUT);
    // The plain wait leaves the member set: the next wait finds it again.
    ASSERT_EQ(TLWSetEvent(ev[3]), 0);
    EXPECT_EQ(TLWWaitMultipleEvent(mux, 0, &id), 0);
    EXPECT_EQ(id, 103);
    EXPECT_EQ(TLWWaitMultipleEvent(mux, 0, &id), 0);
    EXPECT_EQ(id, 103);
    ASSERT_EQ(TLWResetEvent(ev[3]), 0);
    // Set from another process while this one waits.
    const Child setter = in_child([] {
        TLWHandle* e = nullptr;
        if (TLWCreateEvent("member7", &e) != 0) return 1;
        usleep(20000);
        return TLWSetEvent(e) == 0 ? 0 : 2;
    });
    EXPECT_EQ(setter.code, 0) << setter.out;
    EXPECT_EQ(TLWWaitMultipleEventReset(mux, 2000, &id), 0);
    EXPECT_EQ(id, 107);
    // Set directly: no member to name.
    ASSERT_EQ(TLWSetEvent(mux), 0);
    EXPECT_EQ(TLWWaitMultipleEventReset(mux, 0, &id), 0);
    EXPECT_EQ(id, -1);
    // A member cannot be closed while it belongs to the multiple-wait event.
    TLWHandle* keep = ev[0];
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWCloseEvent(&ev[0]), TLW_SYS_ERROR);
    EXPECT_EQ(ev[0], keep);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: tried to Close Event which still belongs to 1 mux events !\n");
    testing::internal::GetCapturedStdout();
}

// A process that dies holding the lock of a shared event, counter or mutex
// (exit or SIGKILL) must not lock out the processes after it: each lock is
// taken over once with a warning and the objects keep working. The alarm
// turns a hang into a failure.
TEST_F(NamedAreaTest, LockOfDeadProcessIsTakenOver) {
    for (const bool kill_it : {false, true}) {
        SCOPED_TRACE(kill_it ? "SIGKILL" : "_exit");
        // The dead child's references keep its objects: fresh names per round.
        const std::string evn = kill_it ? "killed_event" : "exited_event";
        const std::string cntn = kill_it ? "killed_counter" : "exited_counter";
        const std::string mtxn = kill_it ? "killed_mutex" : "exited_mutex";
        TLWHandle *ev = nullptr, *cnt = nullptr, *mtx = nullptr;
        ASSERT_EQ(TLWCreateEvent(evn.c_str(), &ev), 0);
        ASSERT_EQ(TLWCreateCounter(cntn.c_str(), &cnt), 0);
        ASSERT_EQ(TLWCreateMutex(mtxn.c_str(), &mtx), 0);
        const Child child = in_child([&] {
            TLWHandle *e = nullptr, *c = nullptr, *m = nullptr;
            if (TLWCreateEvent(evn.c_str(), &e) != 0 || TLWCreateCounter(cntn.c_str(), &c) != 0 ||
                TLWCreateMutex(mtxn.c_str(), &m) != 0)
                return 1;
            // As if killed in the middle of a set or a count.
            if (pthread_mutex_lock(&e->obj.ev.mutex) != 0 || pthread_mutex_lock(&c->obj.cnt.mutex) != 0) return 2;
            if (TLWLockMutex(m) != 0) return 3;
            if (kill_it) raise(SIGKILL);
            return 0;
        });
        EXPECT_EQ(child.code, kill_it ? -1 : 0) << child.out;
        testing::internal::CaptureStderr();
        alarm(10);
        EXPECT_EQ(TLWSetEvent(ev), 0);
        EXPECT_EQ(TLWWaitEventReset(ev, 100), 0);
        EXPECT_EQ(TLWWaitEventReset(ev, 0), TLW_SYS_TIMEOUT);
        EXPECT_EQ(TLWAddCounter(cnt, 1), 0);
        int64_t value = 0;
        EXPECT_EQ(TLWGetCounter(cnt, &value), 0);
        EXPECT_EQ(value, TLW_COUNTER_START + 1);
        EXPECT_EQ(TLWLockMutexTimeout(mtx, 1000), 0);
        EXPECT_EQ(TLWUnlockMutex(mtx), 0);
        EXPECT_EQ(TLWTryLockMutex(mtx), 0);
        EXPECT_EQ(TLWUnlockMutex(mtx), 0);
        EXPECT_EQ(TLWCloseEvent(&ev), 0);
        EXPECT_EQ(TLWCloseCounter(&cnt), 0);
        EXPECT_EQ(TLWCloseMutex(&mtx), 0);
        alarm(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: tlw_sys took over a shared event lock whose holder died\n"
                  "WARNING: tlw_sys took over a shared counter lock whose holder died\n"
                  "WARNING: tlw_sys took over a shared mutex lock whose holder died\n");
    }
}

}  // namespace

namespace {

// The lock of a slot's overflow list in a mapped area, or null.
TLWAreaLock* overflow_lock(void* area, const std::string& name) {
    const uint32_t slot = TLWNameHash(name.data(), static_cast<int64_t>(name.size())) & (TLW_HANDLES_HASH_ENTRIES - 1);
    auto* bytes = static_cast<unsigned char*>(area);
    uint16_t hi = 0;
    memcpy(&hi, bytes + TLW_HANDLES_HASH_OFFSET + 4 * slot + 2, sizeof(hi));
    if (!(hi & 1)) return nullptr;
    return reinterpret_cast<TLWAreaLock*>(bytes + TLW_HANDLES_ENTRY_OFFSET + (hi >> 1) * TLW_HANDLES_ENTRY_SIZE + 72);
}

}  // namespace

// Every process takes the area lock when it opens a name. A process that
// ends while one of its threads is inside, or is killed holding an overflow
// list's lock, must not hang the processes after it: the lock is taken over
// once with a warning and names are found and created as before. The alarm
// turns a hang into a failure.
TEST_F(NamedAreaTest, AreaLockOfDeadProcessIsTakenOver) {
    const std::vector<std::string> names = names_in_one_slot(3);
    testing::internal::CaptureStdout();
    TLWHandle* first = nullptr;
    TLWHandle* second = nullptr;
    ASSERT_EQ(TLWCreateCounter(names[0].c_str(), &first), 0);
    ASSERT_EQ(TLWCreateCounter(names[1].c_str(), &second), 0);  // the slot's overflow list
    struct Case {
        const char* what;
        bool list;
        const char* warning;
    };
    // clang-format off
    const Case cases[] = {
        {"exit with a thread inside the area lock", false, "WARNING: tlw_sys took over a shared handle area lock whose holder died\n"},
        {"SIGKILL holding an overflow list lock",   true,  "WARNING: tlw_sys took over a shared handle list lock whose holder died\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Child child = in_child([&] {
            sem_t* sem = nullptr;
            void* area = nullptr;
            TLWAreaLock* lock = nullptr;
            if (tlwposix_create_handles_shm(&sem, &area, &lock) != 0) return 1;
            if (c.list) {
                TLWAreaLock* l = overflow_lock(area, names[1]);
                if (!l || pthread_mutex_lock(&l->mutex) != 0) return 2;
                raise(SIGKILL);
            }
            std::atomic<bool> inside{false};
            std::thread([&] {
                if (pthread_mutex_lock(&lock->mutex) == 0) inside = true;
                for (;;) pause();
            }).detach();
            while (!inside) std::this_thread::yield();
            exit(0);
        });
        EXPECT_EQ(child.code, c.list ? -1 : 0) << child.out;
        testing::internal::CaptureStderr();
        alarm(10);
        TLWHandle* again = nullptr;
        EXPECT_EQ(TLWCreateCounter(names[1].c_str(), &again), 0);
        EXPECT_EQ(again, second);
        EXPECT_EQ(TLWCloseCounter(&again), 0);
        alarm(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
    // The area goes on working: a new name in the same slot, and releases.
    TLWHandle* third = nullptr;
    EXPECT_EQ(TLWCreateCounter(names[2].c_str(), &third), 0);
    for (TLWHandle* h : {first, second, third}) EXPECT_EQ(TLWCloseCounter(&h), 0);
    testing::internal::GetCapturedStdout();
}

namespace {

// What the other processes do while the test's process waits to attach.
struct AttachRace {
    char shm[128] = {0};
    char sem[128] = {0};
    int go = -1, done = -1;  // pipes to and from the process making a new area
    int calls = 0;
};
AttachRace* g_race = nullptr;

void attach_race_hook() {
    AttachRace& r = *g_race;
    ++r.calls;
    if (r.calls > 2) return;
    if (r.calls == 2) {
        // That creator gives up (its names go, its semaphore is released)...
        sem_t* s = sem_open(r.sem, 0);
        if (s != SEM_FAILED) {
            sem_post(s);
            sem_close(s);
        }
    }
    // The last attached process leaves and removes both names.
    shm_unlink(r.shm);
    sem_unlink(r.sem);
    if (r.calls == 1) {
        // Another process has begun a new area: its semaphore not yet
        // released, its segment sized but not filled in.
        sem_t* s = sem_open(r.sem, O_CREAT | O_EXCL, 0600, 0);
        const int fd = shm_open(r.shm, O_CREAT | O_RDWR, 0600);
        if (s == SEM_FAILED || fd < 0 || ftruncate(fd, TLW_HANDLES_SHM_SIZE) != 0) ADD_FAILURE() << "race set-up";
        if (fd >= 0) close(fd);
        if (s != SEM_FAILED) sem_close(s);
        return;
    }
    // ...and another process makes a whole new area with a name in it and
    // stays.
    char c = 'g';
    if (write(r.go, &c, 1) != 1 || read(r.done, &c, 1) != 1 || c != '0') ADD_FAILURE() << "the other process failed";
}

}  // namespace

// A process that opened the area's semaphore just before the last attached
// process removed the area waits on a semaphore that guards nothing any
// more. It must not attach the segment now under the name (possibly half
// made by its new creator) but start again with the new semaphore.
TEST_F(NamedAreaTest, AttachingWhileTheAreaIsRemovedAndRemade) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TLWHandle* first = nullptr;
    ASSERT_EQ(TLWCreateCounter("first", &first), 0);
    TLWTestHandlesShmBase(base_.c_str(), kWaitMs);  // detached; the area stays
    AttachRace race;
    memcpy(race.shm, shm_name_, sizeof(race.shm));
    memcpy(race.sem, sem_name_, sizeof(race.sem));
    int go[2], done[2], end[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(end), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t other = fork();
    if (other == 0) {
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(1);
        TLWTestHandlesShmBase(base_.c_str(), 1000);
        TLWHandle* h = nullptr;
        c = TLWCreateCounter("made_by_the_other", &h) == 0 ? '0' : '1';
        if (write(done[1], &c, 1) != 1) _exit(1);
        pause();  // stays attached until the test ends
        _exit(0);
    }
    race.go = go[1];
    race.done = done[0];
    g_race = &race;
    TLWTestHandlesShmAttachHook(attach_race_hook);
    alarm(10);
    TLWHandle* mine = nullptr;
    const int rc = TLWCreateCounter("mine", &mine);
    alarm(0);
    TLWTestHandlesShmAttachHook(nullptr);
    g_race = nullptr;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(race.calls, 3) << err;
    EXPECT_EQ(err.find("wrong shared handles memory"), std::string::npos) << err;
    // Attached to the other process's new area: its name is there.
    TLWHandle* made = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(TLWCreateCounter("made_by_the_other", &made), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("didn't find handle"), std::string::npos);
    for (TLWHandle* h : {made, mine}) {
        if (h) {
            EXPECT_EQ(TLWCloseCounter(&h), 0);
        }
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}
