// Ephemeris database control and load: making and freeing the control, the
// argument results, the once-per-minute rule, the day cache and its paths.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ephemeris/kx_ephdb.h"
#include "ephemeris_testing/eph_test_util.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_testing.h"

namespace {

// 2024-03-01 (day 61, MJD 60370) is Friday of GPS week 2303.
constexpr int32_t kWeek = 2303;
constexpr double kFriday = 5 * 86400.0;
constexpr double kNoon = kFriday + 12 * 3600.0;
constexpr int32_t kMjd = 60370;

struct DbCtl {
    KXEPHDB_Ctl* ctl = nullptr;
    explicit DbCtl(const std::string& dir = "/data/edb", int32_t verbose = 0) {
        EXPECT_EQ(KXEPHDB_NewDbCtl(&ctl, dir.c_str(), verbose), KXEPHDB_OK);
    }
    ~DbCtl() { KXEPHDB_FreeDbCtl(&ctl); }
    DbCtl(const DbCtl&) = delete;
    DbCtl& operator=(const DbCtl&) = delete;

    int days() const {
        int n = 0;
        for (const KXEPHDB_DayDb* d : ctl->day) n += d != nullptr;
        return n;
    }
};

TEST(EphDbCtl, NewKeepsCopyOfDirectoryAndStartsEmpty) {
    std::string dir = "/data/edb";
    DbCtl db(dir, 3);
    ASSERT_NE(db.ctl, nullptr);
    dir[1] = 'X';
    EXPECT_STREQ(db.ctl->dir, "/data/edb");
    EXPECT_EQ(db.ctl->verbose, 3);
    EXPECT_NE(db.ctl->mutex, nullptr);
    for (int i = 0; i < KXEPHDB_DAY_SLOTS; ++i) {
        EXPECT_EQ(db.ctl->day[i], nullptr);
        EXPECT_EQ(db.ctl->day_key[i], 0);
    }
    EXPECT_EQ(db.ctl->last_minute, 0);
}

TEST(EphDbCtl, NewReplacesHeldControlAndFreeNullsAndIgnoresNull) {
    EphTestCollection col;
    KXEPHDB_Ctl* ctl = nullptr;
    ASSERT_EQ(KXEPHDB_NewDbCtl(&ctl, "/a", 0), KXEPHDB_OK);
    // A control with a cached day is freed whole when replaced (ASan).
    EXPECT_EQ(KXEPHDB_LoadEphSets(ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
    ASSERT_EQ(KXEPHDB_NewDbCtl(&ctl, "/b", 0), KXEPHDB_OK);
    ASSERT_NE(ctl, nullptr);
    EXPECT_STREQ(ctl->dir, "/b");
    EXPECT_EQ(ctl->day[0], nullptr);
    KXEPHDB_FreeDbCtl(&ctl);
    EXPECT_EQ(ctl, nullptr);
    KXEPHDB_FreeDbCtl(&ctl);
    KXEPHDB_FreeDbCtl(nullptr);
}

TEST(EphDbCtl, NullArgumentsOfNewAreRefused) {
    EXPECT_EQ(KXEPHDB_NewDbCtl(nullptr, "/a", 0), KXEPHDB_NO_MEMORY);
    KXEPHDB_Ctl* ctl = nullptr;
    ASSERT_EQ(KXEPHDB_NewDbCtl(&ctl, "/a", 0), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_NewDbCtl(&ctl, nullptr, 0), KXEPHDB_NO_MEMORY);
    EXPECT_EQ(ctl, nullptr);
}

TEST(EphDbLoad, MissingControlOrCollection) {
    EphTestCollection col;
    DbCtl db;
    struct Case {
        bool ctl, ctls;
        int rc;
    } cases[] = {
        {false, false, KXEPHDB_NO_CONTROL},
        {false, true, KXEPHDB_NO_CONTROL},
        {true, false, KXEPHDB_NO_COLLECTION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KXEPHDB_LoadEphSets(c.ctl ? db.ctl : nullptr, c.ctls ? col.ctls : nullptr, kWeek, kNoon), c.rc)
            << c.ctl << c.ctls;
    }
    // Neither counts as a load of the minute.
    EXPECT_EQ(db.ctl->last_minute, 0);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
}

TEST(EphDbLoad, AtMostOncePerGpsMinute) {
    EphTestCollection col;
    DbCtl db;
    const int64_t minute = (int64_t{kWeek} * 604800 + static_cast<int64_t>(kNoon)) / 60;
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 10.9), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.ctl->last_minute, minute);
    // Forget the cached day: a load that does any work opens it again and
    // answers 30004; one in the same minute does nothing.
    db.ctl->day_key[0] = 0;
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 50.0), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 59.99), KXEPHDB_OK);
    EXPECT_EQ(db.days(), 1);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 60.0), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.ctl->last_minute, minute + 1);
    EXPECT_EQ(db.days(), 2);
    // The week counts only in its low 16 bits.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek + 65536, kNoon + 60.0), KXEPHDB_OK);
}

TEST(EphDbLoad, MissingDayFileAnswers30004OnceWhileTheDayIsCached) {
    EphTestCollection col;
    DbCtl db;
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
    ASSERT_NE(db.ctl->day[0], nullptr);
    EXPECT_EQ(db.ctl->day_key[0], kMjd);
    EXPECT_STREQ(db.ctl->day[0]->path, "/data/edb/2024/kx_eph_2024_061.edb");
    EXPECT_EQ(db.ctl->day[0]->n_tables, 0);
    // Later minutes of the same day find it cached and load nothing.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 60.0), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kFriday + 86399.0), KXEPHDB_OK);
    EXPECT_EQ(db.days(), 1);
    // The next day goes into the next slot.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kFriday + 86400.0), KXEPHDB_OPEN_FAILED);
    ASSERT_NE(db.ctl->day[1], nullptr);
    EXPECT_EQ(db.ctl->day_key[1], kMjd + 1);
    EXPECT_STREQ(db.ctl->day[1]->path, "/data/edb/2024/kx_eph_2024_062.edb");
}

TEST(EphDbLoad, DayOfTheRequestedTime) {
    struct Case {
        int32_t week;
        double sow;
        const char* path;
    } cases[] = {
        // Negative seconds reach back into the previous week.
        {2300, -10.0, "/d/2024/kx_eph_2024_034.edb"},
        {2299, 604790.0, "/d/2024/kx_eph_2024_034.edb"},
        // The day is taken at the rounded second.
        {kWeek, kFriday - 0.5, "/d/2024/kx_eph_2024_061.edb"},
        {kWeek, kFriday - 0.6, "/d/2024/kx_eph_2024_060.edb"},
        // 2024 is a leap year; its last day is Tuesday of week 2347.
        {2347, 3 * 86400.0 - 1.0, "/d/2024/kx_eph_2024_366.edb"},
        {2347, 3 * 86400.0, "/d/2025/kx_eph_2025_001.edb"},
    };
    EphTestCollection col;
    for (const Case& c : cases) {
        DbCtl db("/d");
        EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, c.week, c.sow), KXEPHDB_OPEN_FAILED);
        ASSERT_NE(db.ctl->day[0], nullptr);
        EXPECT_STREQ(db.ctl->day[0]->path, c.path) << c.week << " " << c.sow;
    }
}

TEST(EphDbLoad, PathLongerThanTheLimitIsRefused) {
    // "/2024/kx_eph_2024_061.edb" adds 25 characters to the directory.
    EphTestCollection col;
    const std::string fits(KXEPHDB_MAX_PATH - 25, 'd');
    DbCtl ok(fits);
    EXPECT_EQ(KXEPHDB_LoadEphSets(ok.ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
    ASSERT_NE(ok.ctl->day[0], nullptr);
    EXPECT_EQ(std::string(ok.ctl->day[0]->path), fits + "/2024/kx_eph_2024_061.edb");

    DbCtl longer(fits + "d");
    EXPECT_EQ(KXEPHDB_LoadEphSets(longer.ctl, col.ctls, kWeek, kNoon), KXEPHDB_PATH_TOO_LONG);
    ASSERT_NE(longer.ctl->day[0], nullptr);
    EXPECT_STREQ(longer.ctl->day[0]->path, "");
    // The day keeps its slot; later loads of it load nothing.
    EXPECT_EQ(KXEPHDB_LoadEphSets(longer.ctl, col.ctls, kWeek, kNoon + 60.0), KXEPHDB_OK);

    DbCtl huge(std::string(100000, 'x'));
    EXPECT_EQ(KXEPHDB_LoadEphSets(huge.ctl, col.ctls, kWeek, kNoon), KXEPHDB_PATH_TOO_LONG);
}

TEST(EphDbLoad, FullCacheReusesTheSlotOfTheFarthestDay) {
    EphTestCollection col;
    DbCtl db;
    for (int i = 0; i < KXEPHDB_DAY_SLOTS; ++i)
        EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 86400.0 * i), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.days(), KXEPHDB_DAY_SLOTS);
    // An eighth day after them replaces the first.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 86400.0 * 7), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.days(), KXEPHDB_DAY_SLOTS);
    EXPECT_EQ(db.ctl->day_key[0], kMjd + 7);
    for (int i = 1; i < KXEPHDB_DAY_SLOTS; ++i) EXPECT_EQ(db.ctl->day_key[i], kMjd + i);
    // A cached day is found again; a day before them all replaces the
    // farthest, the newest.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 86400.0 * 3), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon - 86400.0), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.ctl->day_key[0], kMjd - 1);
}

TEST(EphDbLoad, ConcurrentLoadsOfOneMinuteDoTheWorkOnce) {
    EphTestCollection col;
    DbCtl db("/data/edb", 1);
    std::atomic<int> opened{0}, skipped{0}, other{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // All start together, so the loads overlap.
            ready++;
            while (ready < 8) std::this_thread::yield();
            const int rc = KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + i);
            (rc == KXEPHDB_OPEN_FAILED ? opened : rc == KXEPHDB_OK ? skipped : other)++;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(skipped, 7);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(db.days(), 1);
    EXPECT_EQ(db.ctl->day[0]->verbose, 1);
}

TEST(EphDbLoad, MutexThatCannotBeTakenLeavesTheMinuteUnused) {
    EphTestCollection col;
    DbCtl db;
    TLWTestFailLocks(db.ctl->mutex, 1);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), TLW_SYS_ERROR);
    TLWTestFailLocks(nullptr, 0);
    EXPECT_EQ(db.ctl->last_minute, 0);
    EXPECT_EQ(db.days(), 0);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
}

}  // namespace
