// Shared hash lists: layout, entry rules, iteration, and processes that share
// a list, one of which dies in the middle of a change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/tlw_sys_named.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_shmlist.h"

namespace {

uint32_t Word(TLWShmList* l, size_t off) {
    uint32_t v;
    std::memcpy(&v, TLWShmListHeader(l) + off, 4);
    return v;
}

std::string SysName(const std::string& base) {
    char name[256];
    EXPECT_EQ(TLWMakeShmName(base.c_str(), name, sizeof name), 0);
    return name;
}

// A private list name for each test; every segment under it is removed at the
// start (what a killed run of an earlier process with this id left) and at the
// end.
struct ListName {
    std::string base;
    ListName() {
        static int serial = 0;
        base = "p43list_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        Remove();
    }
    ~ListName() { Remove(); }
    void Remove() const {
        shm_unlink(SysName(base + ".shm").c_str());
        for (int k = 0; k < 64; ++k) shm_unlink(SysName(base + "_" + std::to_string(k) + ".shm").c_str());
    }
};

TLWShmList* Open(const ListName& n, uint32_t per_segment = 4, uint32_t name_size = 16, uint32_t data_size = 8,
                 uint32_t flags = 0, int* created = nullptr) {
    TLWShmList* l = nullptr;
    EXPECT_EQ(TLWShmListOpen(n.base.c_str(), "test list", flags, nullptr, &l, 7, per_segment, name_size, data_size,
                             created, 0),
              0);
    return l;
}

std::string DumpText(TLWShmList* l) {
    const std::string path = ::testing::TempDir() + "/shmlist_dump_" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    EXPECT_EQ(TLWShmListDump(l, "TITLE", path.c_str()), 0);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::remove(path.c_str());
    return s.str();
}

TEST(ShmList, BucketsOfNames) {
    // clang-format off
    const struct { const char* name; uint32_t bucket; } cases[] = {
        {"", 791}, {"a", 302}, {"abc", 804}, {"127.0.0.1", 264}, {"hosts", 395}, {"//./.tallwick/root", 95}, {"Z", 879},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(TLWShmListBucket(c.name), c.bucket) << c.name;
}

TEST(ShmList, HeaderLayoutAndMode) {
    ListName n;
    int created = 0;
    TLWShmList* l = Open(n, 4, 16, 8, 0, &created);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(TLWShmListHeader(l)), n.base.c_str());
    // clang-format off
    const struct { size_t off; uint32_t value; } words[] = {
        {TLW_SHMLIST_H_KIND, 7}, {TLW_SHMLIST_H_NAME_SIZE, 16}, {TLW_SHMLIST_H_DATA_SIZE, 8},
        {TLW_SHMLIST_H_ENTRY_SIZE, 64}, {TLW_SHMLIST_H_SEG_SIZE, 256}, {TLW_SHMLIST_H_PER_SEG, 4},
        {TLW_SHMLIST_H_SEGMENTS, 1}, {TLW_SHMLIST_H_COUNT, 0}, {TLW_SHMLIST_H_FREE_HEAD, 1},
        {TLW_SHMLIST_H_FREE_TAIL, 4}, {TLW_SHMLIST_H_UPDATE, 0},
    };
    // clang-format on
    for (const auto& w : words) EXPECT_EQ(Word(l, w.off), w.value) << w.off;
    EXPECT_STREQ(reinterpret_cast<const char*>(TLWShmListHeader(l) + TLW_SHMLIST_H_DESCR), "test list");
    uint64_t h = 0;
    ASSERT_EQ(TLWShmListPut(l, "abc", 3, "xyz", 0, &h), 0);
    EXPECT_EQ(Word(l, TLW_SHMLIST_H_HEADS + 4 * 804), 1u);
    EXPECT_EQ(Word(l, TLW_SHMLIST_H_TAILS + 4 * 804), 1u);
    EXPECT_EQ(Word(l, TLW_SHMLIST_H_COUNT), 1u);
    EXPECT_EQ(Word(l, TLW_SHMLIST_H_FREE_HEAD), 2u);
    EXPECT_EQ(h, (uint64_t(Word(l, TLW_SHMLIST_H_CHANGES)) << 32) | 1);
    for (const std::string& seg : {n.base + ".shm", n.base + "_0.shm"}) {
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm" + SysName(seg)).c_str(), &st), 0) << seg;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << seg;
    }
    TLWShmListClose(&l);
    // Reopened, the list is still there, with its one segment.
    l = Open(n, 99, 99, 99, 0, &created);
    EXPECT_EQ(created, 2);
    EXPECT_EQ(TLWShmListNameSize(l), 16u);
    EXPECT_EQ(TLWShmListFind(l, "abc"), 0);
    TLWShmListClose(&l);
}

TEST(ShmList, EntryRules) {
    ListName n;
    TLWShmList* l = Open(n);
    ASSERT_NE(l, nullptr);
    uint64_t h1 = 0, h2 = 0;
    EXPECT_EQ(TLWShmListPut(l, std::string(15, 'n').c_str(), 0, nullptr, 0, &h1), 0);
    EXPECT_EQ(TLWShmListPut(l, std::string(16, 'n').c_str(), 0, nullptr, 0, &h1), TLW_SYS_SHM_LIST_NAME_TOO_LARGE);
    EXPECT_EQ(TLWShmListPut(l, "big", 9, "123456789", 0, &h1), TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE);
    ASSERT_EQ(TLWShmListPut(l, "a", 2, "v1", 0, &h1), 0);
    EXPECT_EQ(TLWShmListPut(l, "a", 2, "v2", 0, &h2), TLW_SYS_SHM_LIST_DUPLICATE);
    char buf[8] = {};
    uint32_t len = 0;
    uint64_t h = 0;
    ASSERT_EQ(TLWShmListGet(l, "a", sizeof buf, &len, buf, &h), 0);
    EXPECT_EQ(std::string(buf, len), "v1");
    EXPECT_EQ(h, h1);
    EXPECT_EQ(TLWShmListGet(l, "a", 1, &len, buf, &h), TLW_SYS_SHM_LIST_OBJECT_TOO_LARGE);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(h, h1);
    ASSERT_EQ(TLWShmListPut(l, "a", 3, "v22", TLW_SHMLIST_REPLACE, &h2), 0);
    EXPECT_NE(h2, h1);
    EXPECT_EQ(TLWShmListCheck(l, h1), TLW_SYS_SHM_LIST_ENTRY_CHANGED);
    EXPECT_EQ(TLWShmListCheck(l, h2), 0);
    EXPECT_EQ(TLWShmListSetData(l, h1, 1, "x", 0), TLW_SYS_SHM_LIST_ENTRY_CHANGED);
    EXPECT_EQ(TLWShmListSetData(l, h2, 1, "x", 0), 0);
    EXPECT_EQ(TLWShmListCheck(l, h2), 0);  // the generation stays
    EXPECT_EQ(TLWShmListDelete(l, "zz"), TLW_SYS_SHM_LIST_ENTRY_NOT_FOUND);
    // Deleted: the old handle reports it, and the entry is taken again first.
    const uint32_t index = static_cast<uint32_t>(h2);
    ASSERT_EQ(TLWShmListDelete(l, "a"), 0);
    EXPECT_EQ(TLWShmListCheck(l, h2), TLW_SYS_SHM_LIST_ENTRY_DELETED);
    EXPECT_EQ(TLWShmListFind(l, "a"), TLW_SYS_SHM_LIST_ENTRY_NOT_FOUND);
    uint64_t h3 = 0;
    ASSERT_EQ(TLWShmListPut(l, "b", 0, nullptr, 0, &h3), 0);
    EXPECT_EQ(static_cast<uint32_t>(h3), index);
    EXPECT_EQ(TLWShmListCheck(l, h2), TLW_SYS_SHM_LIST_ENTRY_CHANGED);
    char name[16];
    ASSERT_EQ(TLWShmListGetByHandle(l, h3, sizeof name, name, sizeof buf, &len, buf, &h), 0);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(
        TLWShmListGetByHandle(l, (h3 & 0xFFFFFFFF00000000ull) | 4000, sizeof name, name, sizeof buf, &len, buf, &h),
        TLW_SYS_SHM_LIST_CORRUPTED);
    uint32_t changes = 0;
    EXPECT_EQ(TLWShmListChanged(l, &changes), TLW_SYS_SHM_LIST_CHANGED);
    EXPECT_EQ(TLWShmListChanged(l, &changes), 0);
    TLWShmListClose(&l);
}

TEST(ShmList, ExistingOnlyOfAnAbsentListLeavesNothing) {
    ListName n;
    TLWShmList* l = nullptr;
    EXPECT_EQ(TLWShmListOpen(n.base.c_str(), "", 0, nullptr, &l, 1, 4, 16, 8, nullptr, 1), TLW_SYS_SHM_LIST_NOT_FOUND);
    EXPECT_EQ(l, nullptr);
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + SysName(n.base + ".shm")).c_str(), &st), 0);
}

TEST(ShmList, GrowsSortsIteratesAndSnapshots) {
    ListName n;
    TLWShmList* l = Open(n);
    ASSERT_NE(l, nullptr);
    TLWShmList* other = Open(n);  // a second record that must map the new segments itself
    uint32_t count = 0;
    TLWShmListRecord* recs = nullptr;
    EXPECT_EQ(TLWShmListSnapshot(l, &count, &recs, nullptr, nullptr, 1), TLW_SYS_SHM_LIST_EMPTY);
    EXPECT_EQ(recs, nullptr);
    const std::vector<std::string> names = {"m", "c", "x", "a", "q", "b", "z", "k", "d", "e"};
    for (const std::string& s : names) ASSERT_EQ(TLWShmListPut(l, s.c_str(), 1, s.c_str(), 0, nullptr), 0) << s;
    EXPECT_EQ(TLWShmListSegments(l), 3u);
    EXPECT_EQ(TLWShmListCount(other), 10u);
    for (const std::string& s : names) EXPECT_EQ(TLWShmListFind(other, s.c_str()), 0) << s;
    EXPECT_EQ(TLWShmListMappedSegments(other), 3u);
    ASSERT_EQ(TLWShmListSnapshot(other, &count, &recs, nullptr, nullptr, 1), 0);
    ASSERT_EQ(count, 10u);
    for (uint32_t i = 1; i < count; ++i) EXPECT_LT(std::strcmp(recs[i - 1].name, recs[i].name), 0);
    TLWShmListFreeSnapshot(count, &recs);
    auto only_vowels = [](const void* data, uint32_t, void*) {
        return std::strchr("aeiou", *static_cast<const char*>(data)) ? 1 : 0;
    };
    ASSERT_EQ(TLWShmListSnapshot(other, &count, &recs, only_vowels, nullptr, 0), 0);
    EXPECT_EQ(count, 2u);
    TLWShmListFreeSnapshot(count, &recs);
    uint32_t cursor = 0, nl = 0, dl = 0;
    char name[16], data[8];
    std::string order;
    int rc;
    while ((rc = TLWShmListNext(l, &cursor, sizeof name, &nl, name, sizeof data, &dl, data, nullptr, nullptr,
                                nullptr)) == 0)
        order += name;
    EXPECT_EQ(rc, TLW_SYS_SHM_LIST_NO_MORE_ENTRIES);
    EXPECT_EQ(order, "mcxaqbzkde");  // index order
    EXPECT_EQ(cursor, 0u);
    ASSERT_EQ(TLWShmListNext(l, &cursor, sizeof name, &nl, name, sizeof data, &dl, data, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(TLWShmListEndIteration(l, &cursor), 0);
    EXPECT_NE(DumpText(l).find("NUM_ERROR: 0\nFREE:"), std::string::npos);
    TLWShmListClose(&other);
    TLWShmListClose(&l);
}

// The update flag left set by a change cut short makes the next user repair
// the list; damaged links are rebuilt from the entries.
TEST(ShmList, AFlagLeftSetIsRepaired) {
    ListName n;
    TLWShmList* l = Open(n);
    ASSERT_NE(l, nullptr);
    for (const char* s : {"a", "b", "c", "d", "e"}) ASSERT_EQ(TLWShmListPut(l, s, 1, s, 0, nullptr), 0);
    ASSERT_EQ(TLWShmListDelete(l, "c"), 0);
    uint8_t* h = TLWShmListHeader(l);
    const uint32_t wild = 0x7FFFFFF0;
    std::memcpy(h + TLW_SHMLIST_H_HEADS + 4 * TLWShmListBucket("a"), &wild, 4);
    std::memcpy(h + TLW_SHMLIST_H_FREE_HEAD, &wild, 4);
    EXPECT_NE(DumpText(l).find("-3020"), std::string::npos);  // the dump shows the damage
    ASSERT_EQ(TLWShmListSetUpdateFlag(l, 1), 0);
    EXPECT_EQ(TLWShmListFind(l, "a"), 0);
    EXPECT_EQ(TLWShmListUpdateFlag(l), 0);
    EXPECT_EQ(TLWShmListCount(l), 4u);
    const std::string dump = DumpText(l);
    EXPECT_NE(dump.find("Total found: 4 total shall: 4 Total: 8 NUM_ERROR: 0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Avail: 4 NUM_ERROR: 0"), std::string::npos) << dump;
    EXPECT_EQ(dump.find('!'), std::string::npos);
    TLWShmListClose(&l);
}

// A child process dies (SIGKILL) while it holds the list's lock in the middle
// of a change: the parent is not locked out, repairs, and finds every entry.
TEST(ShmList, AProcessKilledInAChangeLocksNoOneOut) {
    for (bool damage : {false, true}) {
        ListName n;
        TLWShmList* l = Open(n);
        ASSERT_NE(l, nullptr);
        for (const char* s : {"p", "q", "r"}) ASSERT_EQ(TLWShmListPut(l, s, 1, s, 0, nullptr), 0);
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TLWShmList* c = nullptr;
            if (TLWShmListOpen(n.base.c_str(), "", 0, nullptr, &c, 7, 4, 16, 8, nullptr, 1) != 0) _exit(2);
            if (TLWShmListPut(c, "s", 1, "s", 0, nullptr) != 0) _exit(3);
            if (TLWShmListLock(c) != 0) _exit(4);
            uint8_t* h = TLWShmListHeader(c);
            const uint32_t one = 1, wild = 12345;
            std::memcpy(h + TLW_SHMLIST_H_UPDATE, &one, 4);
            if (damage) std::memcpy(h + TLW_SHMLIST_H_HEADS + 4 * TLWShmListBucket("q"), &wild, 4);
            const char ready = 'r';
            (void)!write(pipefd[1], &ready, 1);
            raise(SIGKILL);
            _exit(5);
        }
        close(pipefd[1]);
        char ready = 0;
        ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
        close(pipefd[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const char* s : {"p", "q", "r", "s"}) EXPECT_EQ(TLWShmListFind(l, s), 0) << s;
        EXPECT_EQ(TLWShmListCount(l), 4u);
        const std::string dump = DumpText(l);
        EXPECT_NE(dump.find("NUM_ERROR: 0\nFREE:"), std::string::npos) << dump;
        EXPECT_EQ(dump.find('!'), std::string::npos) << dump;
        EXPECT_EQ(TLWShmListPut(l, "t", 1, "t", 0, nullptr), 0);
        TLWShmListClose(&l);
    }
}

TEST(ShmList, ARootListRegistersNewLists) {
    ListName rn, n;
    TLWShmList* root = nullptr;
    ASSERT_EQ(TLWShmListOpen(rn.base.c_str(), "Root", 0, nullptr, &root, 1, 64, 256, 136, nullptr, 0), 0);
    TLWShmList* l = nullptr;
    ASSERT_EQ(TLWShmListOpen(n.base.c_str(), "member list", 3, root, &l, 7, 4, 16, 8, nullptr, 0), 0);
    uint8_t data[136] = {};
    uint32_t len = 0;
    ASSERT_EQ(TLWShmListGet(root, n.base.c_str(), sizeof data, &len, data, nullptr), 0);
    EXPECT_EQ(len, 136u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(data + 8), "member list");
    EXPECT_EQ(Word(l, TLW_SHMLIST_H_ROOT), 1u);
    TLWShmListClose(&l);
    TLWShmListClose(&root);
}

// The element segments of a list of 4 entries of 64 bytes per segment,
// mapped by the test to plant damage in its entries.
struct EntryMap {
    static constexpr size_t kSegBytes = 4 * 64;
    std::vector<uint8_t*> segs;
    EntryMap(const ListName& n, int count) {
        for (int k = 0; k < count; ++k) {
            const int fd = shm_open(SysName(n.base + "_" + std::to_string(k) + ".shm").c_str(), O_RDWR, 0600);
            EXPECT_GE(fd, 0);
            void* p = mmap(nullptr, kSegBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            EXPECT_NE(p, MAP_FAILED);
            segs.push_back(static_cast<uint8_t*>(p));
        }
    }
    ~EntryMap() {
        for (uint8_t* p : segs) munmap(p, kSegBytes);
    }
    void Put(uint32_t index, size_t field, uint32_t value) {
        std::memcpy(segs[(index - 1) / 4] + (index - 1) % 4 * 64 + field, &value, 4);
    }
};

// Most entries on one chain line of a dump ("HASH: b" or "FREE:" followed by
// "prev-index-next" per entry).
size_t LongestDumpChain(const std::string& dump) {
    size_t most = 0;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("HASH:", 0) != 0 && line.rfind("FREE:", 0) != 0) continue;
        std::istringstream words(line);
        size_t n = 0;
        for (std::string w; words >> w;) n += std::isdigit(static_cast<unsigned char>(w[0])) && w.find('-') != w.npos;
        most = std::max(most, n);
    }
    return most;
}

// Any word of a list can be left damaged by another process or a crash in
// the middle of a write: a count beyond the segments that exist, a link into
// the entry itself, a link out of the list. Every walk ends within the
// entries the list holds with the damage error, whatever the segment count
// claims; a repair makes the list whole; other lists never notice.
TEST(ShmList, DamagedCountsAndLinksEndEveryWalk) {
    // A name that sorts after "a" in its bucket: its walk follows the links of "a".
    std::string after_a;
    for (int k = 0; after_a.empty(); ++k) {
        const std::string s = "a" + std::to_string(k);
        if (TLWShmListBucket(s.c_str()) == TLWShmListBucket("a")) after_a = s;
    }
    constexpr uint32_t kNoEntry = 0, kHugeCount = 0x00FFFFFF, kNext = 4;
    constexpr int kOk = 0, kBad = TLW_SYS_SHM_LIST_CORRUPTED, kAbsent = TLW_SYS_SHM_LIST_ENTRY_NOT_FOUND,
                  kEnd = TLW_SYS_SHM_LIST_NO_MORE_ENTRIES;
    const size_t head_a = TLW_SHMLIST_H_HEADS + 4 * TLWShmListBucket("a");
    // Damage in the header (off) or in an entry (entry, field), optionally with
    // a segment count far beyond the two segments; then the results of a look-up
    // after "a", an iteration, a snapshot and a delete.
    // clang-format off
    const struct Case {
        const char* what; size_t off; uint32_t entry; size_t field; uint32_t value; bool huge;
        int find, next, snapshot, erase; bool dump_shows;
    } cases[] = {
        {"segment count beyond",   TLW_SHMLIST_H_SEGMENTS, kNoEntry, 0, kHugeCount, false, kAbsent, kBad, kBad, kOk, false},
        {"bucket link to itself",  0, 1, kNext, 1, true,                                  kBad, kBad, kBad, kOk, true},
        {"bucket link out",        0, 1, kNext, 9, false,                                 kBad, kEnd, kOk, kOk, true},
        {"bucket head out",        head_a, kNoEntry, 0, 0xFFFFFFFF, true,                 kBad, kBad, kBad, kOk, true},
        {"free link to itself",    0, 2, kNext, 2, true,                                  kAbsent, kBad, kBad, kBad, true},
        {"free head out",          TLW_SHMLIST_H_FREE_HEAD, kNoEntry, 0, 0x7FFFFFF0, false, kAbsent, kEnd, kOk, kBad, true},
    };
    // clang-format on
    ListName other_name;
    TLWShmList* other = Open(other_name, 4, 32);
    ASSERT_NE(other, nullptr);
    for (const Case& c : cases) {
        ListName n;
        TLWShmList* l = Open(n);
        ASSERT_NE(l, nullptr);
        // Entries 1..6 in two segments; "b" deleted: the free list is 2, 7, 8.
        for (const char* s : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(TLWShmListPut(l, s, 1, s, 0, nullptr), 0);
        ASSERT_EQ(TLWShmListDelete(l, "b"), 0);
        ASSERT_EQ(TLWShmListSegments(l), 2u);
        {
            EntryMap entries(n, 2);
            if (c.entry) entries.Put(c.entry, c.field, c.value);
        }
        uint8_t* h = TLWShmListHeader(l);
        if (c.off) std::memcpy(h + c.off, &c.value, 4);
        if (c.huge) std::memcpy(h + TLW_SHMLIST_H_SEGMENTS, &kHugeCount, 4);

        EXPECT_EQ(TLWShmListFind(l, after_a.c_str()), c.find) << c.what;
        uint32_t cursor = 0, nl = 0, dl = 0;
        char name[16], data[8];
        int rc, seen = 0;
        while ((rc = TLWShmListNext(l, &cursor, sizeof name, &nl, name, sizeof data, &dl, data, nullptr, nullptr,
                                    nullptr)) == 0 &&
               ++seen < 100) {
        }
        EXPECT_EQ(rc, c.next) << c.what;
        EXPECT_EQ(seen, 5) << c.what;
        EXPECT_EQ(cursor, 0u) << c.what;  // the lock is given back
        uint32_t count = 0;
        TLWShmListRecord* recs = nullptr;
        EXPECT_EQ(TLWShmListSnapshot(l, &count, &recs, nullptr, nullptr, 0), c.snapshot) << c.what;
        TLWShmListFreeSnapshot(count, &recs);
        const std::string dump = DumpText(l);
        EXPECT_EQ(dump.find(" -3020") != std::string::npos, c.dump_shows) << c.what << "\n" << dump;
        EXPECT_LE(LongestDumpChain(dump), 8u) << c.what;  // no chain longer than the entries
        EXPECT_EQ(TLWShmListDelete(l, "f"), c.erase) << c.what;

        // Repaired, the list holds its entries again and grows.
        EXPECT_EQ(TLWShmListRepair(l, 0), 0) << c.what;
        EXPECT_EQ(TLWShmListSegments(l), 2u) << c.what;
        for (const char* s : {"a", "c", "d", "e"}) EXPECT_EQ(TLWShmListFind(l, s), 0) << c.what << " " << s;
        const std::string after = DumpText(l);
        EXPECT_NE(after.find("NUM_ERROR: 0\nFREE:"), std::string::npos) << c.what << "\n" << after;
        EXPECT_NE(after.find("Avail: 4 NUM_ERROR: 0"), std::string::npos) << c.what << "\n" << after;
        for (const std::string& s : {after_a, std::string("g"), std::string("h"), std::string("i")})
            EXPECT_EQ(TLWShmListPut(l, s.c_str(), 1, "x", 0, nullptr), 0) << c.what << " " << s;
        EXPECT_EQ(TLWShmListFind(l, after_a.c_str()), 0) << c.what;
        // Another list of the process works throughout.
        EXPECT_EQ(TLWShmListPut(other, c.what, 0, nullptr, 0, nullptr), kOk) << c.what;
        EXPECT_EQ(TLWShmListFind(other, c.what), kOk) << c.what;
        TLWShmListClose(&l);
    }
    EXPECT_EQ(TLWShmListCount(other), std::size(cases));
    TLWShmListClose(&other);
}

}  // namespace
