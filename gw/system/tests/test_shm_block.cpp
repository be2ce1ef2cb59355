// Shared segments and blocks: names and modes, the creator's lock, growth
// seen by another process, posts that wake another process, and a lock
// holder that dies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>

#include "shm_helper_run.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_shm.h"
#include "system/tlw_sys_thread.h"

namespace {

// Gives only the permission bits (0777 mask) of the segment's file under /dev/shm, so tests can
// check for 0600. The system name is appended directly, so it must carry its own leading slash. A
// failed stat gives 0, so a missing segment fails any mode check.
unsigned Mode(const std::string& sys_name) {
    struct stat st {};
    if (stat(("/dev/shm" + sys_name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(ShmSegment, OpenKeepsTheSizeOfAnExistingSegment) {
    ShmName n("seg");
    TLWShmSegment s{nullptr, 0};
    ASSERT_EQ(TLWShmSegmentOpen((n.base + ".shm").c_str(), &s, 100), 0);
    EXPECT_EQ(s.len, 100u);
    // Four bytes copies the terminating NUL too, so the second mapping can be compared as a C
    // string.
    std::memcpy(s.addr, "seg", 4);
    EXPECT_EQ(Mode(ShmSysName(n.base + ".shm")), 0600u);
    TLWShmSegment t{nullptr, 0};
    // Asking for 5000 bytes on an existing segment still maps its 100 bytes, and the data written
    // through the first mapping is visible there.
    ASSERT_EQ(TLWShmSegmentOpen((n.base + ".shm").c_str(), &t, 5000), 0);
    EXPECT_EQ(t.len, 100u);
    EXPECT_STREQ(static_cast<const char*>(t.addr), "seg");
    EXPECT_EQ(TLWShmSegmentClose(&t), 0);
    EXPECT_EQ(TLWShmSegmentClose(&s), 0);
    // A second close of the same handle is rejected rather than unmapping again.
    EXPECT_EQ(TLWShmSegmentClose(&s), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWShmSegmentOpen("", &s, 10), TLW_SYS_INVALID_PARAMETER);
    EXPECT_EQ(TLWShmSegmentOpen(std::string(300, 'x').c_str(), &s, 10), TLW_SYS_INVALID_PARAMETER);
}

TEST(ShmBlock, NamesModesAndTheCreatorsLock) {
    ShmName n("blk");
    TLWShmBlock* a = nullptr;
    // A versioned block keeps its control data in ".ctl" and its data in numbered segments
    // starting at ".shm.0", so no plain ".shm" appears.
    ASSERT_EQ(TLWShmBlockOpen(n.base.c_str(), &a, 64, 1, TLW_SHM_VERSIONED, 0), 0);
    for (const char* suffix : {".ctl", ".shm.0"}) EXPECT_EQ(Mode(ShmSysName(n.base + suffix)), 0600u) << suffix;
    EXPECT_FALSE(n.Exists(".shm"));
    // The creator holds the lock until it finishes; an opener gets the
    // creator's flags and size.
    const auto try_lock = [](TLWShmBlock* blk) {
        // The attempt runs on its own thread, so it contends with the lock as a different holder.
        // Any lock it gets is released at once, so the probe leaves the block as it found it.
        int rc = -1;
        std::thread t([&] {
            rc = TLWShmBlockLockTimeout(blk, 20);
            if (rc == 0) TLWShmBlockUnlock(blk);
        });
        t.join();
        return rc;
    };
    // Until FinishCreate, the creator's lock makes other lockers time out after 20 ms.
    EXPECT_EQ(try_lock(a), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWShmBlockFinishCreate(a, 0), 0);
    EXPECT_EQ(try_lock(a), 0);
    TLWShmBlock* b = nullptr;
    // The opener asks for 999 bytes and no flags, yet gets the creator's size and flags.
    // TLW_SYS_NOT_LOCKED is the expected result for a block that already existed.
    ASSERT_EQ(TLWShmBlockOpen(n.base.c_str(), &b, 999, 0, 0, 0), TLW_SYS_NOT_LOCKED);
    EXPECT_EQ(TLWShmBlockFlags(b), TLW_SHM_VERSIONED);
    EXPECT_EQ(TLWShmBlockSize(b), 64u);
    // Both handles in this process count as attachments. Closing b drops the count back to 1.
    EXPECT_EQ(TLWShmBlockAttachCount(b), 2u);
    std::memcpy(TLWShmBlockData(a), "shared", 7);
    EXPECT_STREQ(static_cast<const char*>(TLWShmBlockData(b)), "shared");
    ASSERT_EQ(TLWShmBlockLock(a), 0);
    // While a holds the write lock, b cannot take it either.
    EXPECT_EQ(try_lock(b), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWShmBlockUnlock(a), 0);
    ASSERT_EQ(TLWShmBlockReadLock(b), 0);
    EXPECT_EQ(TLWShmBlockReadUnlock(b), 0);
    TLWShmBlockClose(&b);
    EXPECT_EQ(TLWShmBlockAttachCount(a), 1u);
    TLWShmBlockClose(&a);
    EXPECT_EQ(a, nullptr);
    // Unversioned: one segment "<base>.shm".
    ShmName m("blk");
    ASSERT_EQ(TLWShmBlockOpen(m.base.c_str(), &a, 32, 0, TLW_SHM_POST_COUNTER, 0), 0);
    EXPECT_TRUE(m.Exists(".shm"));
    EXPECT_EQ(Mode(ShmSysName(m.base + ".shm")), 0600u);
    // A block opened without TLW_SHM_VERSIONED refuses to grow.
    EXPECT_EQ(TLWShmBlockResize(a, 64, 0, 0), TLW_SYS_INVALID_HANDLE);
    TLWShmBlockClose(&a);
}

TEST(ShmBlock, ExistingOnlyOfAnAbsentBlockLeavesNothing) {
    ShmName n("blk");
    TLWShmBlock* b = nullptr;
    // The last argument set to 1 only opens an existing block: it fails, leaves the handle null,
    // and creates no files.
    EXPECT_EQ(TLWShmBlockOpen(n.base.c_str(), &b, 64, 0, 0, 1), TLW_SYS_NOT_FOUND);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(n.Exists(".ctl"));
    EXPECT_FALSE(n.Exists(".shm"));
    // `%` binds tighter than `|`, so the expected exit status is (TLW_SYS_NOT_FOUND % 128) | 1.
    EXPECT_EQ(RunHelper({"block-grow", n.base, "128"}), TLW_SYS_NOT_FOUND % 128 | 1);
    EXPECT_FALSE(n.Exists(".ctl"));
}

TEST(ShmBlock, AGrownBlockIsRemappedByTheOtherProcess) {
    ShmName n("blk");
    TLWShmBlock* b = nullptr;
    ASSERT_EQ(TLWShmBlockOpen(n.base.c_str(), &b, 64, 0, TLW_SHM_VERSIONED, 0), 0);
    std::memcpy(TLWShmBlockData(b), "before", 7);
    ASSERT_EQ(RunHelper({"block-grow", n.base, "8192"}), 0);
    // The grow made by the helper is not seen until the data is fetched. Fetching it remaps the
    // block, bumps the change count, and keeps the old bytes plus the helper's "GROWN" marker 8
    // bytes before the new end.
    EXPECT_EQ(TLWShmBlockChangeCount(b), 0u);
    auto* d = static_cast<const char*>(TLWShmBlockData(b));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TLWShmBlockChangeCount(b), 1u);
    EXPECT_EQ(TLWShmBlockSize(b), 8192u);
    EXPECT_STREQ(d, "before");
    EXPECT_STREQ(d + 8192 - 8, "GROWN");
    // The old segment stays; this process grows it once more itself.
    EXPECT_TRUE(n.Exists(".shm.0"));
    // Growing again makes segment ".shm.2" and bumps the count to 2, while the earlier contents
    // stay in place.
    ASSERT_EQ(TLWShmBlockResize(b, 9000, 0, 0), 0);
    EXPECT_EQ(TLWShmBlockChangeCount(b), 2u);
    EXPECT_STREQ(static_cast<const char*>(TLWShmBlockData(b)) + 8192 - 8, "GROWN");
    EXPECT_EQ(Mode(ShmSysName(n.base + ".shm.2")), 0600u);
    EXPECT_EQ(TLWShmBlockResize(b, 100, 0, 0), 0);  // large enough already
    EXPECT_EQ(TLWShmBlockChangeCount(b), 2u);
    TLWShmBlockClose(&b);
}

TEST(ShmBlock, APostWakesTheWaiterOfAnotherProcess) {
    ShmName n("blk");
    TLWShmBlock* b = nullptr;
    ASSERT_EQ(TLWShmBlockOpen(n.base.c_str(), &b, 64, 0, TLW_SHM_VERSIONED | TLW_SHM_POST_COUNTER, 0), 0);
    // The helper prints "waiting" before blocking for up to 20000 ms, then prints its wait result.
    ShmHelper waiter({"block-wait", n.base, "20000"});
    ASSERT_EQ(waiter.Line(), "waiting");
    const uint64_t start = TLWGetClockMs();
    ASSERT_EQ(TLWNotifyCounterEvent(b), 0);
    EXPECT_EQ(waiter.Line(), "0");
    EXPECT_EQ(waiter.Wait(), 0);
    // Returning well under the helper's 20000 ms timeout shows the post woke it, rather than the
    // timeout.
    EXPECT_LT(TLWGetClockMs() - start, 10000u);
    TLWShmBlockClose(&b);
}

TEST(ShmBlock, WaitsOfOneProcess) {
    TLWShmBlock* b = nullptr;
    // A null name gives a block of this process only.
    ASSERT_EQ(TLWShmBlockOpen(nullptr, &b, 16, 0, TLW_SHM_POST_COUNTER, 0), 0);
    // The third argument resets the post count and the fourth skips the first check. With no post
    // yet, the wait times out.
    EXPECT_EQ(TLWShmBlockWait(b, 10, 1, 0), TLW_SYS_TIMEOUT);
    ASSERT_EQ(TLWNotifyCounterEvent(b), 0);
    EXPECT_EQ(TLWShmBlockPostCount(b), 1u);
    // A non-resetting wait keeps returning; a resetting one takes the post.
    EXPECT_EQ(TLWShmBlockWait(b, 10, 0, 0), 0);
    EXPECT_EQ(TLWShmBlockWait(b, 10, 0, 0), 0);
    EXPECT_EQ(TLWShmBlockWait(b, 10, 1, 0), 0);
    EXPECT_EQ(TLWShmBlockWait(b, 10, 1, 0), TLW_SYS_TIMEOUT);
    // Skipping the first check ignores posts made before the call.
    ASSERT_EQ(TLWNotifyCounterEvent(b), 0);
    EXPECT_EQ(TLWShmBlockWait(b, 10, 1, 1), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWShmBlockWait(b, 10, 1, 0), 0);
    // A block of this process only grows in place of its data.
    std::memcpy(TLWShmBlockData(b), "local", 6);
    EXPECT_EQ(TLWShmBlockResize(b, 4096, 0, 0), TLW_SYS_INVALID_HANDLE);
    TLWShmBlockClose(&b);
    // An empty name with TLW_SHM_VERSIONED gives a local block that can grow and keeps its data.
    ASSERT_EQ(TLWShmBlockOpen("", &b, 16, 0, TLW_SHM_VERSIONED, 0), 0);
    std::memcpy(TLWShmBlockData(b), "local", 6);
    ASSERT_EQ(TLWShmBlockResize(b, 4096, 0, 0), 0);
    EXPECT_EQ(TLWShmBlockSize(b), 4096u);
    EXPECT_STREQ(static_cast<const char*>(TLWShmBlockData(b)), "local");
    TLWShmBlockClose(&b);
    // With the existing-only flag, a local block is never found.
    EXPECT_EQ(TLWShmBlockOpen(nullptr, &b, 16, 0, 0, 1), TLW_SYS_NOT_FOUND);
    EXPECT_EQ(TLWShmBlockWait(nullptr, 0, 0, 0), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(TLWNotifyCounterEvent(nullptr), TLW_SYS_INVALID_HANDLE);
}

TEST(ShmBlock, AHolderThatDiesLocksNoOneOut) {
    ShmName n("blk");
    TLWShmBlock* b = nullptr;
    ASSERT_EQ(TLWShmBlockOpen(n.base.c_str(), &b, 64, 0, TLW_SHM_VERSIONED, 0), 0);
    // The helper takes the block's lock and prints "locked" while still holding it.
    ShmHelper holder({"block-hold", n.base});
    ASSERT_EQ(holder.Line(), "locked");
    EXPECT_EQ(TLWShmBlockLockTimeout(b, 20), TLW_SYS_TIMEOUT);
    holder.Kill();
    // The killed helper exits with status 128 + SIGKILL.
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    // The lock of the dead holder becomes available within 5000 ms. The following quick lock shows
    // it was left unlocked afterwards.
    ASSERT_EQ(TLWShmBlockLockTimeout(b, 5000), 0);
    ASSERT_EQ(TLWShmBlockUnlock(b), 0);
    ASSERT_EQ(TLWShmBlockLockTimeout(b, 20), 0);
    ASSERT_EQ(TLWShmBlockUnlock(b), 0);
    TLWShmBlockClose(&b);
}

}  // namespace
