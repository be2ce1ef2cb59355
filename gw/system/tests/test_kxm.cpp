// kxm_ block heap and kxm_htab handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "system/kxm_heap.h"
#include "system/tlw_sys_result.h"

namespace {

// Exact warning texts, printed on stdout, that the tests compare the captured output against.
constexpr char kWrongFree[] = "WARNING: kxm_free_private() called with wrong pointer !\n";
constexpr char kWrongRealloc[] = "WARNING: kxm_realloc() called with wrong pointer !\n";
constexpr char kDoubleFree[] = "WARNING: double kxm_free() for memory block ?\n";

// Snapshot of the heap counters. Counters such as chunks_taken and chunks_returned grow over the
// whole run, so tests compare them with base_.
kxm_heap_stats Stats() {
    kxm_heap_stats s{};
    kxm_heap_get_stats(&s);
    return s;
}

// kxm_heap_check gives 0 on a consistent heap and otherwise fills msg, so "" means no problem and
// a failing ASSERT_EQ prints the message.
std::string HeapProblem() {
    char msg[256];
    return kxm_heap_check(msg, sizeof msg) == 0 ? std::string() : std::string(msg);
}

// Every test starts and must end with an empty, consistent heap, so that
// chunk counts are exact and leaks show.
class KxmHeap : public ::testing::Test {
protected:
    // Requires an empty, consistent heap before each test, so absolute counts such as
    // blocks_in_use and free_blocks refer to this test alone.
    void SetUp() override {
        ASSERT_EQ(HeapProblem(), "");
        ASSERT_EQ(Stats().blocks_in_use, 0);
        ASSERT_EQ(Stats().chunks_held, 0);
        base_ = Stats();
    }
    // Runs after every test, so a leak or damage fails the test that caused it.
    void TearDown() override {
        EXPECT_EQ(HeapProblem(), "");
        EXPECT_EQ(Stats().blocks_in_use, 0);
        EXPECT_EQ(Stats().chunks_held, 0);
    }
    kxm_heap_stats base_{};
};

// Size 0 yields KXM_ZERO_SIZE_PTR without taking a chunk, and freeing it or null prints nothing. A
// realloc from it acts as malloc: 100 bytes plus the 80-byte header is 180, rounded up to 184.
TEST_F(KxmHeap, ZeroSizeUsesSpecialAddress) {
    EXPECT_EQ(kxm_malloc(0), KXM_ZERO_SIZE_PTR);
    EXPECT_EQ(kxm_realloc(nullptr, 0), KXM_ZERO_SIZE_PTR);
    testing::internal::CaptureStdout();
    kxm_free_private(KXM_ZERO_SIZE_PTR);
    kxm_free_private(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Stats().chunks_taken, base_.chunks_taken);

    void* p = kxm_realloc(KXM_ZERO_SIZE_PTR, 100);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p, KXM_ZERO_SIZE_PTR);
    EXPECT_EQ(kxm_block_size(p), 184);
    std::memset(p, 0x5a, 100);
    // Resizing to 0 frees the block and gives the special address again.
    EXPECT_EQ(kxm_realloc(p, 0), KXM_ZERO_SIZE_PTR);
    EXPECT_EQ(Stats().blocks_in_use, 0);
}

// Block size is the request plus 80, rounded up to 8, with at least 160. For example, 81 gives
// 161, which becomes 168, and 65456 gives exactly 65536, the standard chunk size. Data pointers
// are 8-aligned.
TEST_F(KxmHeap, BlockSizeIsHeaderPlusRequestRoundedToEightAtLeast160) {
    const struct {
        size_t request;
        int64_t block;
    } cases[] = {{1, 160}, {79, 160}, {80, 160}, {81, 168}, {88, 168}, {89, 176}, {1000, 1080}, {65456, 65536}};
    for (const auto& c : cases) {
        void* p = kxm_malloc(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kxm_block_size(p), c.block) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        kxm_free_private(p);
    }
}

// The second free of b prints one warning and changes nothing: two blocks stay in use, and the
// next 300-byte request gets b's place back.
TEST_F(KxmHeap, DoubleFreeWarnsOnceAndLeavesHeapIntact) {
    void* a = kxm_malloc(300);
    void* b = kxm_malloc(300);
    void* c = kxm_malloc(300);
    testing::internal::CaptureStdout();
    kxm_free_private(b);
    kxm_free_private(b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kDoubleFree);
    EXPECT_EQ(HeapProblem(), "");
    EXPECT_EQ(Stats().blocks_in_use, 2);
    // The freed place is reused normally.
    void* d = kxm_malloc(300);
    EXPECT_EQ(d, b);
    for (void* p : {a, c, d}) kxm_free_private(p);
}

// A pointer inside a block (p + 8) or one from the stack is reported and ignored, and a realloc of
// a wrong pointer returns null.
TEST_F(KxmHeap, WrongPointersAreReportedAndIgnored) {
    char* p = static_cast<char*>(kxm_malloc(500));
    std::memset(p, 1, 500);
    int on_stack = 0;
    testing::internal::CaptureStdout();
    kxm_free_private(p + 8);
    kxm_free_private(&on_stack);
    EXPECT_EQ(kxm_realloc(p + 16, 1000), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kWrongFree) + kWrongFree + kWrongRealloc);

    // A wrong pointer with size 0 is a free and warns as one.
    testing::internal::CaptureStdout();
    // With size 0, realloc takes the free path, so it prints the free warning yet still returns
    // the zero-size address.
    EXPECT_EQ(kxm_realloc(p + 8, 0), KXM_ZERO_SIZE_PTR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kWrongFree);

    // p is untouched: 500 plus 80 is 580, rounded to 584.
    EXPECT_EQ(kxm_block_size(p), 584);
    EXPECT_EQ(HeapProblem(), "");
    kxm_free_private(p);

    // A freed block can no longer be resized.
    void* q = kxm_malloc(500);
    void* keep = kxm_malloc(500);  // keeps the chunk, so q's header stays a block
    kxm_free_private(q);
    testing::internal::CaptureStdout();
    // q's header is now a free block, so the realloc is refused with its own warning.
    EXPECT_EQ(kxm_realloc(q, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kWrongRealloc);
    kxm_free_private(keep);
}

// 50 blocks of 1080 are 54000 bytes and fit in one 65536-byte chunk. The shuffled order, fixed by
// seed 7, shows the chunk returns only at the last free, whatever the order.
TEST_F(KxmHeap, FreeingEveryBlockOfAChunkReturnsIt) {
    std::vector<void*> blocks;
    for (int i = 0; i < 50; ++i) blocks.push_back(kxm_malloc(1000));  // 50 x 1080 bytes
    kxm_heap_stats s = Stats();
    EXPECT_EQ(s.chunks_taken - base_.chunks_taken, 1);
    EXPECT_EQ(s.last_chunk_size, 65536);
    EXPECT_EQ(s.chunk_bytes, 65536);

    std::mt19937 rng(7);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        kxm_free_private(blocks[i]);
        ASSERT_EQ(Stats().chunks_returned, base_.chunks_returned) << "returned early at " << i;
    }
    kxm_free_private(blocks.back());
    EXPECT_EQ(Stats().chunks_returned - base_.chunks_returned, 1);
    EXPECT_EQ(Stats().chunk_bytes, 0);
}

// 100000 plus 80 is 100080, more than a standard chunk, so the chunk has exactly the block's size
// and leaves no free rest. Freeing it returns the chunk at once.
TEST_F(KxmHeap, LargeRequestGetsChunkOfExactlyItsBlockSize) {
    void* p = kxm_malloc(100000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Stats().last_chunk_size, 100080);
    EXPECT_EQ(kxm_block_size(p), 100080);
    EXPECT_EQ(Stats().free_blocks, 0);  // nothing left over to split off
    std::memset(p, 0xee, 100000);
    kxm_free_private(p);
    EXPECT_EQ(Stats().chunks_returned - base_.chunks_returned, 1);
}

// p takes 4080 bytes; q (280) and r follow, and free_blocks counts only the rest of the chunk.
TEST_F(KxmHeap, ShrinkStaysInPlaceAndMergesTail) {
    char* p = static_cast<char*>(kxm_malloc(4000));  // block 4080
    void* q = kxm_malloc(200);                       // right behind p
    void* r = kxm_malloc(200);                       // keeps q's neighbour in use
    for (int i = 0; i < 4000; ++i) p[i] = static_cast<char>(i);
    ASSERT_EQ(Stats().free_blocks, 1);  // rest of the chunk

    // Shrinking by little keeps the block whole.
    EXPECT_EQ(kxm_realloc(p, 3900), p);
    // 3900 needs 3980, which leaves 100 spare bytes, fewer than the 160 of the smallest block, so
    // the block stays at 4080.
    EXPECT_EQ(kxm_block_size(p), 4080);
    EXPECT_EQ(Stats().free_blocks, 1);

    // Shrinking with q in use leaves a separate free tail.
    EXPECT_EQ(kxm_realloc(p, 2000), p);
    // 2000 needs 2080, and the 2000 bytes split off form a free block of their own, next to the
    // chunk's rest.
    EXPECT_EQ(kxm_block_size(p), 2080);
    EXPECT_EQ(Stats().free_blocks, 2);
    EXPECT_EQ(HeapProblem(), "");

    // Freeing q merges it with the tail in front of it; shrinking p again
    // merges the new tail with that free block.
    kxm_free_private(q);
    // q's 280 bytes join the 2000-byte tail, so the count stays 2.
    EXPECT_EQ(Stats().free_blocks, 2);
    EXPECT_EQ(kxm_realloc(p, 100), p);
    // 100 needs 184, and the 1896 bytes split off join the free block behind them, so there are
    // still two.
    EXPECT_EQ(kxm_block_size(p), 184);
    EXPECT_EQ(Stats().free_blocks, 2);
    EXPECT_EQ(HeapProblem(), "");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], static_cast<char>(i));

    // A block placed in the merged gap lands right behind p.
    void* s = kxm_malloc(2000);
    // The merged gap holds 1896 + 2000 + 280 = 4176 bytes, enough for s's 2080.
    EXPECT_EQ(s, p + 184);
    for (void* b : {s, static_cast<void*>(p), r}) kxm_free_private(b);
}

// 300 gives a block of 384, and the shrink to 200 stays in place. Growing to 250 needs only 330,
// yet the block still moves. Only the first 200 bytes are compared, because the shrink made the
// rest undefined.
TEST_F(KxmHeap, GrowMovesAndCopies) {
    char* p = static_cast<char*>(kxm_malloc(300));  // block 384: room for more, still moves
    for (int i = 0; i < 300; ++i) p[i] = static_cast<char>(i * 7);
    ASSERT_EQ(kxm_realloc(p, 200), p);
    char* q = static_cast<char*>(kxm_realloc(p, 250));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(q[i], static_cast<char>(i * 7));
    // A block size of 0 here shows that the old address now holds a free block.
    EXPECT_EQ(kxm_block_size(p), 0);  // old block is free
    EXPECT_EQ(Stats().blocks_in_use, 1);
    kxm_free_private(q);
}

// Sizes whose header and rounding would overflow are refused with null. A realloc to such a size,
// as from a negative length, keeps p and its data, and the heap stays consistent.
TEST_F(KxmHeap, RejectsImpossibleSize) {
    EXPECT_EQ(kxm_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(kxm_malloc(SIZE_MAX - 100), nullptr);
    // A length that went negative before it became a size: refused, block kept.
    auto* p = static_cast<char*>(kxm_malloc(100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 7, 100);
    EXPECT_EQ(kxm_realloc(p, static_cast<size_t>(-5)), nullptr);
    EXPECT_EQ(kxm_realloc(p, size_t{1} << 63), nullptr);
    EXPECT_EQ(p[99], 7);
    char msg[256] = {};
    EXPECT_EQ(kxm_heap_check(msg, sizeof msg), 0) << msg;
    kxm_free_private(p);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the bytes of a block beyond the requested size are
// poisoned, so overruns inside a block are caught too.
TEST(KxmHeapDeathTest, WriteBeyondRequestedSizeIsCaught) {
    // The threadsafe style re-executes the binary for the death test instead of forking a process
    // that may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* p = static_cast<volatile char*>(kxm_malloc(20));
    p[19] = 1;
    // Byte 24 lies inside the 160-byte block but past the 20 bytes requested, so it is poisoned;
    // byte 19 is the last one allowed.
    EXPECT_DEATH(p[24] = 1, "use-after-poison");
    kxm_free_private(const_cast<char*>(p));
}
#endif

// Pattern byte of live block id at offset i.
unsigned char PatternByte(uint32_t id, size_t i) { return static_cast<unsigned char>(id * 131u + i * 7u + (i >> 8)); }

// Model of a live block: its address, the requested length and an id that seeds its byte pattern.
struct Live {
    unsigned char* p;
    size_t n;
    uint32_t id;
};

void Fill(const Live& b) {
    for (size_t i = 0; i < b.n; ++i) b.p[i] = PatternByte(b.id, i);
}
// Checks only the first n bytes, because after a shrink only those are kept.
bool Intact(const Live& b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (b.p[i] != PatternByte(b.id, i)) return false;
    return true;
}

// 60% of sizes are 1 to 300, 35% are 1 to 6000, and 5% are 60000 to 209999. The last kind often
// exceeds a standard chunk and forces chunks of their own.
size_t RandomSize(std::mt19937& rng) {
    uint32_t kind = rng() % 100;
    if (kind < 60) return 1 + rng() % 300;
    if (kind < 95) return 1 + rng() % 6000;
    return 60000 + rng() % 150000;  // beyond a standard chunk now and then
}

// Random allocate, free and resize against a model of the live blocks, with
// contents checked and the heap checked every few steps.
void RandomWorkload(uint32_t seed, int steps, int check_every) {
    std::mt19937 rng(seed);
    std::vector<Live> live;
    uint32_t next_id = 1;
    for (int step = 0; step < steps; ++step) {
        // Ops 0 to 3 allocate, 4 to 6 free and 7 to 9 resize. With no live block the step always
        // allocates.
        uint32_t op = rng() % 10;
        if (live.empty() || op < 4) {
            Live b{nullptr, RandomSize(rng), next_id++};
            b.p = static_cast<unsigned char*>(kxm_malloc(b.n));
            ASSERT_NE(b.p, nullptr);
            Fill(b);
            live.push_back(b);
        } else if (op < 7) {
            size_t k = rng() % live.size();
            ASSERT_TRUE(Intact(live[k], live[k].n)) << "step " << step;
            kxm_free_private(live[k].p);
            // Moves the last entry into the hole, so each free costs O(1); the order of live does
            // not matter.
            live[k] = live.back();
            live.pop_back();
        } else {
            Live& b = live[rng() % live.size()];
            // Half the resizes take a random size; the other half shrink to 1 + n/k for k from 2
            // to 5, which covers shrinking in place.
            size_t n = (rng() % 2) ? RandomSize(rng) : 1 + b.n / (2 + rng() % 4);
            auto* q = static_cast<unsigned char*>(kxm_realloc(b.p, n));
            ASSERT_NE(q, nullptr);
            if (n <= b.n) {
                EXPECT_EQ(q, b.p) << "shrink moved at step " << step;
            }
            b.p = q;
            // Both lengths are checked against the old pattern before the refill writes the block
            // again for its new length.
            ASSERT_TRUE(Intact(b, std::min(n, b.n))) << "resize lost data at step " << step;
            b.n = n;
            Fill(b);
        }
        // A check_every of 0 turns off the checks in the middle of the run.
        if (check_every > 0 && step % check_every == 0) {
            ASSERT_EQ(HeapProblem(), "") << "step " << step;
        }
    }
    for (const Live& b : live) {
        ASSERT_TRUE(Intact(b, b.n));
        kxm_free_private(b.p);
    }
}

// Three seeds run one after another, and each must hand back every chunk. More than three chunks
// taken overall shows the large sizes did force extra chunks.
TEST_F(KxmHeap, RandomSequencesKeepContentsAndInvariants) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        RandomWorkload(seed, 6000, 25);
        ASSERT_EQ(HeapProblem(), "");
        ASSERT_EQ(Stats().chunks_held, 0) << "seed " << seed;
    }
    EXPECT_GT(Stats().chunks_taken - base_.chunks_taken, 3);
}

TEST_F(KxmHeap, ThreadsShareTheHeap) {
    std::vector<std::thread> threads;
    // Four threads with their own seeds work the heap at once without checks in the run; TearDown
    // then confirms it is empty and consistent.
    for (uint32_t t = 0; t < 4; ++t) threads.emplace_back([t] { RandomWorkload(100 + t, 3000, 0); });
    for (auto& th : threads) th.join();
}

// ---------------------------------------------------------------- htab

class KxmHtab : public KxmHeap {};

// Keys count up from the base given to create: 2000, 2001, 2002. The deleted 2001 is not handed
// out again, so the next key is 2003. Negative keys and keys below the base are invalid handles.
// Find accepts a null data pointer.
TEST_F(KxmHtab, KeysCountUpAndAreNotReused) {
    kxm_htab t;
    ASSERT_EQ(kxm_htab_create(&t, 2000), 0);
    int vals[4] = {10, 11, 12, 13};
    int32_t key = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kxm_htab_insert(&t, &key, &vals[i]), 0);
        EXPECT_EQ(key, 2000 + i);
    }
    void* data = nullptr;
    ASSERT_EQ(kxm_htab_find(&t, 2001, &data), 0);
    EXPECT_EQ(data, &vals[1]);
    EXPECT_EQ(kxm_htab_find(&t, 2002, nullptr), 0);

    EXPECT_EQ(kxm_htab_delete(&t, 2001), 0);
    EXPECT_EQ(kxm_htab_find(&t, 2001, &data), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(kxm_htab_delete(&t, 2001), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(kxm_htab_find(&t, -1, &data), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(kxm_htab_delete(&t, -1), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(kxm_htab_find(&t, 1999, &data), TLW_SYS_INVALID_HANDLE);

    ASSERT_EQ(kxm_htab_insert(&t, &key, &vals[3]), 0);
    EXPECT_EQ(key, 2003);
    ASSERT_EQ(kxm_htab_find(&t, 2000, &data), 0);
    EXPECT_EQ(data, &vals[0]);
    EXPECT_EQ(kxm_htab_destroy(&t, nullptr), 0);
}

// Create takes two blocks. 63 inserts still fit, and the 64th takes a third block. After 60
// deletes, 122 inserts reuse those 60 nodes and put 62 more on the second page, which already held
// one entry, so no fourth block is taken.
TEST_F(KxmHtab, SixtyFourthEntryTakesSecondPage) {
    kxm_htab t;
    ASSERT_EQ(kxm_htab_create(&t, 1), 0);
    EXPECT_EQ(Stats().blocks_in_use, 2);  // control block and first page
    int32_t key;
    for (int i = 0; i < 63; ++i) ASSERT_EQ(kxm_htab_insert(&t, &key, nullptr), 0);
    EXPECT_EQ(Stats().blocks_in_use, 2);
    ASSERT_EQ(kxm_htab_insert(&t, &key, nullptr), 0);
    EXPECT_EQ(Stats().blocks_in_use, 3);
    EXPECT_EQ(kxm_block_size(t.ctl), 176);
    // Deleted nodes are reused before another page is taken.
    for (int32_t k = 1; k <= 60; ++k) ASSERT_EQ(kxm_htab_delete(&t, k), 0);
    for (int i = 0; i < 60 + 62; ++i) ASSERT_EQ(kxm_htab_insert(&t, &key, nullptr), 0);
    EXPECT_EQ(Stats().blocks_in_use, 3);
    EXPECT_EQ(kxm_htab_destroy(&t, nullptr), 0);
}

// A zero-filled table or a null one is refused with 3003 on every call. After destroy the magic no
// longer matches, so later calls and a second destroy are refused too.
TEST_F(KxmHtab, WrongMagicGives3003) {
    kxm_htab never{};
    int32_t key;
    void* data;
    EXPECT_EQ(kxm_htab_insert(&never, &key, nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(kxm_htab_find(&never, 1, &data), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(kxm_htab_delete(&never, 1), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(kxm_htab_destroy(&never, nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(kxm_htab_insert(nullptr, &key, nullptr), TLW_SYS_INVALID_PARAMETER);

    kxm_htab t;
    ASSERT_EQ(kxm_htab_create(&t, 5), 0);
    EXPECT_EQ(t.magic, 0x42415448u);
    t.magic = 0x42415449u;
    EXPECT_EQ(kxm_htab_find(&t, 5, &data), TLW_SYS_INVALID_PARAMETER);
    // Restores the magic so that destroy can free the table's blocks.
    t.magic = KXM_HTAB_MAGIC;
    ASSERT_EQ(kxm_htab_destroy(&t, nullptr), 0);
    EXPECT_EQ(kxm_htab_find(&t, 5, &data), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(kxm_htab_destroy(&t, nullptr), TLW_SYS_INVALID_PARAMETER);
}

std::vector<intptr_t> g_destroyed;
// Destroy callback that records the entry values in the order they arrive.
void RecordDestroyed(void* data) { g_destroyed.push_back(reinterpret_cast<intptr_t>(data)); }

// Random inserts, deletes and finds against std::map; destroy hands the
// remaining entries out in key order.
TEST_F(KxmHtab, RandomOperationsMatchAMapAndDestroyInKeyOrder) {
    kxm_htab t;
    ASSERT_EQ(kxm_htab_create(&t, 2000), 0);
    std::map<int32_t, intptr_t> model;
    // Kept with deleted keys too, so finds and deletes also test keys that are gone.
    std::vector<int32_t> keys;  // every key handed out, deleted or not
    std::mt19937 rng(42);
    int32_t expected_key = 2000;
    for (int step = 0; step < 20000; ++step) {
        uint32_t op = rng() % 10;
        if (keys.empty() || op < 4) {
            intptr_t value = static_cast<intptr_t>(rng());
            int32_t key;
            ASSERT_EQ(kxm_htab_insert(&t, &key, reinterpret_cast<void*>(value)), 0);
            ASSERT_EQ(key, expected_key++);
            model[key] = value;
            keys.push_back(key);
        } else {
            // Op 9 deletes a random key from 0 to 29999. Such keys may lie below the base of 2000,
            // may never have been handed out, or may already be gone.
            int32_t key = (op == 9) ? static_cast<int32_t>(rng() % 30000) : keys[rng() % keys.size()];
            bool present = model.count(key) != 0;
            int want = present ? 0 : TLW_SYS_INVALID_HANDLE;
            if (op < 7) {
                void* data = nullptr;
                ASSERT_EQ(kxm_htab_find(&t, key, &data), want) << "key " << key;
                if (present) {
                    ASSERT_EQ(reinterpret_cast<intptr_t>(data), model[key]);
                }
            } else {
                ASSERT_EQ(kxm_htab_delete(&t, key), want) << "key " << key;
                model.erase(key);
            }
        }
    }
    // More than 1000 entries remain, so the destroy order is a real test.
    ASSERT_GT(model.size(), 1000u);
    g_destroyed.clear();
    ASSERT_EQ(kxm_htab_destroy(&t, RecordDestroyed), 0);
    std::vector<intptr_t> expected;
    // std::map iterates in ascending key order, so expected holds the values in the order destroy
    // must hand them out.
    for (const auto& [key, value] : model) expected.push_back(value);
    EXPECT_EQ(g_destroyed, expected);
}

}  // namespace
