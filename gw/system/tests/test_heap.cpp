// Heap hooks, guarded blocks, counted buffers and configuration directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/tlw_linux_heap_internal.h"
#include "system/tlw_sys_heap.h"

namespace {

// Handle 0 means no heap: each call with it fails or does nothing. TLWSysHeapCreate hands out
// handle 1 here, and that handle then works as an ordinary allocator.
TEST(HeapHooks, HandleZeroHasNoHeap) {
    TLWHeapHandle heap = 0;
    ASSERT_EQ(TLWSysHeapCreate(nullptr, 0, 0, &heap), 0);
    EXPECT_EQ(heap, 1u);
    // A null out pointer is refused with invalid parameter, and nothing is written.
    EXPECT_EQ(TLWSysHeapCreate(nullptr, 0, 0, nullptr), TLW_SYS_INVALID_PARAMETER);

    EXPECT_EQ(TLWSysHeapAlloc(0, 16), nullptr);
    EXPECT_EQ(TLWSysHeapCalloc(0, 16), nullptr);
    EXPECT_EQ(TLWSysHeapRealloc(0, nullptr, 16), nullptr);
    TLWSysHeapFree(0, nullptr);

    // Calloc must zero all 64 bytes. The 9 put into the last one then shows that growing to 4096
    // keeps the old contents, even if the block moves.
    auto* p = static_cast<unsigned char*>(TLWSysHeapCalloc(heap, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    p[63] = 9;
    p = static_cast<unsigned char*>(TLWSysHeapRealloc(heap, p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[63], 9);
    TLWSysHeapFree(heap, p);
    void* q = TLWSysHeapAlloc(heap, 10);
    ASSERT_NE(q, nullptr);
    TLWSysHeapFree(heap, q);
    // Freeing a null pointer with a live handle returns without effect.
    TLWSysHeapFree(heap, nullptr);

    // Destroying handle 1 succeeds; destroying handle 0 gives TLW_SYS_ERROR, not invalid
    // parameter.
    EXPECT_EQ(TLWSysHeapDestroy(heap), 0);
    EXPECT_EQ(TLWSysHeapDestroy(0), TLW_SYS_ERROR);
}

// TLWSysHeapCheck warns on stderr and reports the fixed figures 0, 0, 1000000 and 1000000000,
// whatever the heap holds, and it accepts null outputs. TLWLibHeapCheck fails with heap bad
// unknown and rewrites its outputs: the sum is 0 even though c and d last held 1000000 and
// 1000000000. It refuses a null among them with invalid parameter.
TEST(HeapHooks, ChecksReportFixedFigures) {
    int a = -1, c = -1;
    int64_t b = -1, d = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWSysHeapCheck(&a, &b, &c, &d), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: TLWSysHeapCheck - not implemented\n");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1000000);
    EXPECT_EQ(d, 1000000000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TLWSysHeapCheck(nullptr, nullptr, nullptr, nullptr), 0);
    // Ends the capture so the null-pointer call's warning stays out of the log and the next
    // capture can start.
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(TLWLibHeapCheck(&a, &b, &c, &d), TLW_SYS_HEAP_BAD_UNKNOWN);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(TLWLibHeapCheck(&a, nullptr, &c, &d), TLW_SYS_INVALID_PARAMETER);
}

// ------------------------------------------------------------ guarded blocks

// Release function that keeps the memory so that the freed guards can be
// read afterwards; the test frees it itself.
void* g_released = nullptr;
// Gets the block head, not the data pointer, and keeps the memory, so the test can read the
// rewritten guards and then free the head itself with std::free.
void KeepReleased(void* head) { g_released = head; }

class GuardedBlock : public ::testing::Test {
protected:
    void SetUp() override { g_released = nullptr; }
    // The data starts kTLWGuardHeadSize bytes after the head, where the start guard lies.
    static unsigned char* Head(void* data) { return static_cast<unsigned char*>(data) - kTLWGuardHeadSize; }
    // Formats an address as the heap error lines do: 0x-prefixed hex, zero-padded to at least 8
    // characters including the prefix.
    static std::string Addr(const void* p) {
        char text[32];
        std::snprintf(text, sizeof text, "%#08" PRIxPTR, reinterpret_cast<uintptr_t>(p));
        return text;
    }
};

// A 10-byte block has a head that opens with "TLWS" and a zero byte, and it holds the requested
// length as 32 bits at head offset 28. The tail guard "tlws" plus a zero begins right at data +
// 10. Freeing null must also be accepted.
TEST_F(GuardedBlock, AllocatorWritesTheFormat) {
    void* data = TLWGuardedAlloc(10);
    ASSERT_NE(data, nullptr);
    const unsigned char* head = Head(data);
    EXPECT_EQ(std::memcmp(head, "TLWS\0", 5), 0);
    uint32_t len;
    std::memcpy(&len, head + 28, 4);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(data) + 10, "tlws\0", 5), 0);
    TLWGuardedFree(data);
    TLWGuardedFree(nullptr);
}

// Lengths 0, 1 and 37 cover an empty block, a single byte and an odd, unaligned tail. With intact
// guards, release returns 1 and prints nothing. It rewrites the guards to "TL_S" and "tl_s" and
// hands the head to the release function.
TEST_F(GuardedBlock, FreeRewritesGuards) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{37}}) {
        auto* data = static_cast<unsigned char*>(TLWGuardedAlloc(len));
        ASSERT_NE(data, nullptr);
        std::memset(data, 0xab, len);
        testing::internal::CaptureStdout();
        EXPECT_EQ(TLWGuardedRelease(data, KeepReleased), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(g_released, Head(data));
        EXPECT_EQ(std::memcmp(Head(data), "TL_S\0", 5), 0);
        EXPECT_EQ(std::memcmp(data + len, "tl_s\0", 5), 0);
        std::free(g_released);
    }
}

// With a damaged guard, release returns 0 and prints which guard failed, the head address and the
// four bytes it found. It never calls the release function, so the block stays allocated and can
// be repaired.
TEST_F(GuardedBlock, CorruptGuardIsReportedAndBlockKept) {
    auto* data = static_cast<unsigned char*>(TLWGuardedAlloc(16));
    ASSERT_NE(data, nullptr);
    std::memcpy(data + 16, "XYZW", 4);  // tail overwritten
    testing::internal::CaptureStdout();
    EXPECT_EQ(TLWGuardedRelease(data, KeepReleased), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HEAP ERROR guard -  end  corrupt at " + Addr(Head(data)) + " <XYZW>\n");
    EXPECT_EQ(g_released, nullptr);
    // Still allocated and untouched: repair it and free it normally.
    std::memcpy(data + 16, "tlws", 4);

    // Same check for the start guard, through TLWGuardedFree. The tail must stay as repaired.
    std::memcpy(Head(data), "TLXS", 4);  // head overwritten
    testing::internal::CaptureStdout();
    TLWGuardedFree(data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HEAP ERROR guard - start corrupt at " + Addr(Head(data)) + " <TLXS>\n");
    EXPECT_EQ(std::memcmp(data + 16, "tlws", 4), 0);
    // The start guard is restored so that the next case damages only the length.
    std::memcpy(Head(data), "TLWS", 4);

    // An underrun that hits the length field: reported, never read beyond the block.
    data[-1] = 0x40;
    testing::internal::CaptureStdout();
    TLWGuardedFree(data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "HEAP ERROR guard -  end  corrupt at " + Addr(Head(data)) +
                                                          " <???"
                                                          "?>\n");
    // Putting back the 0 the byte held lets the last free go through normally.
    data[-1] = 0;
    TLWGuardedFree(data);
}

// ----------------------------------------------------------- counted buffers

struct BufHeaderView {
    // Capacity as TLWBufCapacity reports it, 16 after reserving 10 with step 8.
    uint32_t capacity;
    uint32_t word1;
    uint32_t word2;
    // A non-zero value turns the buffer into a fixed one that TLWBufReserve will not reallocate.
    uint16_t fixed;
};
// The header sits kTLWBufHeaderSize bytes before the pointer the buffer functions hand out.
BufHeaderView* View(void* buf) { return reinterpret_cast<BufHeaderView*>(static_cast<char*>(buf) - kTLWBufHeaderSize); }

// Reserve rounds the length up to a multiple of the step: 10 with step 8 gives 16. Asking for 5
// then fits, so the pointer and capacity stay. Step 0 gives the exact length (100) and step 1
// rounds nothing (101). 102 with step 256 gives 256, and 300 gives 512. A null buffer has capacity
// 0.
TEST(CountedBuffer, ReserveRoundsToStepAndKeepsContents) {
    void* buf = nullptr;
    EXPECT_EQ(TLWBufCapacity(buf), 0u);
    ASSERT_EQ(TLWBufReserve(&buf, 10, 8), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(TLWBufCapacity(buf), 16u);
    std::memcpy(buf, "0123456789abcdef", 16);
    void* before = buf;
    EXPECT_EQ(TLWBufReserve(&buf, 5, 8), 0);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(TLWBufCapacity(buf), 16u);

    ASSERT_EQ(TLWBufReserve(&buf, 100, 0), 0);  // no step: exact length
    EXPECT_EQ(TLWBufCapacity(buf), 100u);
    EXPECT_EQ(std::memcmp(buf, "0123456789abcdef", 16), 0);
    ASSERT_EQ(TLWBufReserve(&buf, 101, 1), 0);  // step 1 rounds nothing
    EXPECT_EQ(TLWBufCapacity(buf), 101u);
    ASSERT_EQ(TLWBufReserve(&buf, 102, 256), 0);  // below the step: grows to it
    EXPECT_EQ(TLWBufCapacity(buf), 256u);
    ASSERT_EQ(TLWBufReserve(&buf, 300, 256), 0);
    EXPECT_EQ(TLWBufCapacity(buf), 512u);
    EXPECT_EQ(std::memcmp(buf, "0123456789abcdef", 16), 0);

    // Free sets the pointer to null, so a second free is a no-op. A null pointer-to-buffer is
    // refused with invalid parameter.
    TLWBufFree(&buf);
    EXPECT_EQ(buf, nullptr);
    TLWBufFree(&buf);
    EXPECT_EQ(TLWBufReserve(nullptr, 1, 1), TLW_SYS_INVALID_PARAMETER);
}

// A fixed buffer of capacity 16 accepts 12. It refuses 20, and it refuses 8 with step 32, since
// rounding 8 to 32 exceeds 16. Each refusal gives no memory and leaves the pointer and the
// capacity as they were.
TEST(CountedBuffer, FixedBufferRefusesToGrow) {
    void* buf = nullptr;
    ASSERT_EQ(TLWBufReserve(&buf, 10, 8), 0);
    View(buf)->fixed = 1;
    void* before = buf;
    EXPECT_EQ(TLWBufReserve(&buf, 12, 0), 0);  // fits
    EXPECT_EQ(TLWBufReserve(&buf, 20, 8), TLW_SYS_NO_MEMORY);
    EXPECT_EQ(TLWBufReserve(&buf, 8, 32), TLW_SYS_NO_MEMORY);  // below its step
    EXPECT_EQ(buf, before);
    EXPECT_EQ(TLWBufCapacity(buf), 16u);
    TLWBufFree(&buf);
}

// UINT32_MAX with step 4096 fails with no memory, yet the buffer is left allocated with capacity
// 4096, so the caller must still free it.
TEST(CountedBuffer, HugeLengthFailsCleanly) {
    void* buf = nullptr;
    EXPECT_EQ(TLWBufReserve(&buf, UINT32_MAX, 4096), TLW_SYS_NO_MEMORY);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(TLWBufCapacity(buf), 4096u);
    TLWBufFree(&buf);
}

// -------------------------------------------------- configuration directory

std::string EffectiveHome() {
    // Home directory of the effective user from the password database; empty when there is none.
    struct passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The process id keeps runs in parallel from sharing a directory.
std::string UniqueWord() { return "mirvo_cfg_test_" + std::to_string(getpid()); }

// A null buffer, a size of 1 and a null word are invalid parameters. An unknown user gives
// TLW_SYS_ERROR and leaves the buffer empty in place of "stale".
TEST(ConfigDir, RejectsBadArguments) {
    char buf[256];
    EXPECT_EQ(TLWGetConfigDir(nullptr, 100, "x", nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWGetConfigDir(buf, 1, "x", nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWGetConfigDir(buf, sizeof buf, nullptr, nullptr), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWGetTallwickDir(buf, 1, nullptr), TLW_SYS_INVALID_PARAMETER);
    std::strcpy(buf, "stale");
    EXPECT_EQ(TLWGetConfigDir(buf, sizeof buf, "x", "no-such-user-mirvo-test"), TLW_SYS_ERROR);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(TLWGetTallwickDir(buf, sizeof buf, "no-such-user-mirvo-test"), TLW_SYS_ERROR);
}

TEST(ConfigDir, EffectiveUserHomeIsCreated) {
    std::string home = EffectiveHome();
    if (home.empty() || access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "home directory not writable";
    std::string word = UniqueWord();
    std::string expected = home + "/." + word;
    char buf[512];

    // One byte short of the terminator does not fit.
    EXPECT_EQ(TLWGetConfigDir(buf, expected.size(), word.c_str(), nullptr), TLW_SYS_INVALID_PARAMETER);
    // The call that was one byte too short must not have created the directory either.
    EXPECT_FALSE(IsDir(expected));

    // Exactly the path length plus the terminator fits.
    ASSERT_EQ(TLWGetConfigDir(buf, expected.size() + 1, word.c_str(), nullptr), 0);
    EXPECT_EQ(buf, expected);
    EXPECT_TRUE(IsDir(expected));
    // A second call for an existing directory succeeds with the same path.
    ASSERT_EQ(TLWGetConfigDir(buf, sizeof buf, word.c_str(), nullptr), 0);  // exists already
    EXPECT_EQ(buf, expected);
    // The directory is removed so that the by-name call below has to create it again.
    rmdir(expected.c_str());

    // By name, the same user gives the same place.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string name = pw->pw_name;
    ASSERT_EQ(TLWGetConfigDir(buf, sizeof buf, word.c_str(), name.c_str()), 0);
    EXPECT_EQ(buf, expected);
    rmdir(expected.c_str());
}

// An empty user name selects "/etc/" plus the word. The size check runs before the directory is
// made, so the first expectation holds even where /etc is not writable.
TEST(ConfigDir, EmptyUserSelectsSystemDirectory) {
    std::string word = UniqueWord();
    std::string expected = "/etc/" + word;
    char buf[256];
    EXPECT_EQ(TLWGetConfigDir(buf, expected.size(), word.c_str(), ""), TLW_SYS_INVALID_PARAMETER);
    if (access("/etc", W_OK) != 0) GTEST_SKIP() << "/etc not writable";
    ASSERT_EQ(TLWGetConfigDir(buf, sizeof buf, word.c_str(), ""), 0);
    EXPECT_EQ(buf, expected);
    EXPECT_TRUE(IsDir(expected));
    rmdir(expected.c_str());
}

TEST(ConfigDir, TallwickDirInHome) {
    std::string home = EffectiveHome();
    if (home.empty() || access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "home directory not writable";
    std::string expected = home + "/.tallwick";
    // Remembered so that the test removes the directory only if it made it.
    bool existed = IsDir(expected);
    char buf[512];
    ASSERT_EQ(TLWGetTallwickDir(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(buf, expected);
    EXPECT_TRUE(IsDir(expected));
    // An empty name acts like null and gives the effective user's directory.
    ASSERT_EQ(TLWGetTallwickDir(buf, sizeof buf, ""), 0);  // empty name: effective user too
    EXPECT_EQ(buf, expected);
    if (!existed) rmdir(expected.c_str());
}

}  // namespace
