// Ephemeris database control and load: making and freeing the control, the
// argument results, the once-per-minute rule, the day cache and its paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ephdb_fixture.h"
#include "ephemeris/kx_ephdb.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/ephdb_writer.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_testing.h"

namespace {

using ephdb_fixture::DbCtl;
using ephdb_test::TempDir;

// 2024-03-01 (day 61, MJD 60370) is Friday of GPS week 2303.
constexpr int32_t kWeek = 2303;
constexpr double kFriday = 5 * 86400.0;
constexpr double kNoon = kFriday + 12 * 3600.0;
constexpr int32_t kMjd = 60370;

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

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
    TempDir tmp;
    KXEPHDB_Ctl* ctl = nullptr;
    ASSERT_EQ(KXEPHDB_NewDbCtl(&ctl, tmp.path.c_str(), 0), KXEPHDB_OK);
    // A control with a cached day (an open file) is freed whole when
    // replaced (ASan).
    int slot = -1, opened = 0;
    KXEPHDB_DayDb* day = nullptr;
    ASSERT_EQ(KXEPHDB_GetDayDb(ctl, kWeek, &slot, &day, KXEPHDB_OPEN_CREATE, &opened, kNoon), KXEPHDB_OK);
    ASSERT_NE(ctl->day[0], nullptr);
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
    TempDir tmp;
    EphTestCollection col;
    DbCtl db(tmp.path);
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

// The loader opens day files read-write without creating them: a missing
// file answers 30004 in every minute that looks for it, and a minute that
// was loaded once is not loaded again.
TEST(EphDbLoad, AtMostOncePerGpsMinuteAndMissingFileRetriedNextMinute) {
    TempDir tmp;
    EphTestCollection col;
    DbCtl db(tmp.path);
    const int64_t minute = (int64_t{kWeek} * 604800 + static_cast<int64_t>(kNoon)) / 60;
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 10.9), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.ctl->last_minute, minute);
    // The day that could not be opened does not keep a slot.
    EXPECT_EQ(db.days(), 0);
    EXPECT_EQ(db.ctl->day_key[0], 0);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 50.0), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 59.99), KXEPHDB_OK);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon + 60.0), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.ctl->last_minute, minute + 1);
    // The week counts only in its low 16 bits.
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek + 65536, kNoon + 60.0), KXEPHDB_OK);
    // Read-write opening creates no file, only the directory of the year.
    EXPECT_FALSE(exists(ephdb_test::day_path(tmp.path, 2024, 61)));
    EXPECT_TRUE(exists(tmp.path + "/2024"));
}

TEST(EphDbLoad, DayOfTheRequestedTime) {
    struct Case {
        int32_t week;
        double sow;
        int year, doy, mjd;
    } cases[] = {
        {kWeek, kNoon, 2024, 61, kMjd},
        // Negative seconds reach back into the previous week.
        {2300, -10.0, 2024, 34, 60343},
        {2299, 604790.0, 2024, 34, 60343},
        // The day is taken at the rounded second.
        {kWeek, kFriday - 0.5, 2024, 61, kMjd},
        {kWeek, kFriday - 0.6, 2024, 60, kMjd - 1},
        // 2024 is a leap year; its last day is Tuesday of week 2347.
        {2347, 3 * 86400.0 - 1.0, 2024, 366, 60675},
        {2347, 3 * 86400.0, 2025, 1, 60676},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.week << " " << c.sow);
        TempDir tmp;
        DbCtl db(tmp.path);
        int slot = -1, opened = 0;
        KXEPHDB_DayDb* day = nullptr;
        ASSERT_EQ(KXEPHDB_GetDayDb(db.ctl, c.week, &slot, &day, KXEPHDB_OPEN_CREATE, &opened, c.sow), KXEPHDB_OK);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(slot, 0);
        ASSERT_EQ(day, db.ctl->day[0]);
        const std::string path = ephdb_test::day_path(tmp.path, c.year, c.doy);
        EXPECT_EQ(std::string(day->path), path);
        EXPECT_EQ(db.ctl->day_key[0], c.mjd);
        // The directory of the year was made and the file created with its
        // master tables.
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(KXEPHDB_TableExists("KXEPHDB_Master", day->db), 1);
        EXPECT_EQ(KXEPHDB_TableExists("KXEPHDB_MasterMaster", day->db), 1);
        // Asked again, the day comes from the cache.
        ASSERT_EQ(KXEPHDB_GetDayDb(db.ctl, c.week, &slot, &day, KXEPHDB_OPEN_CREATE, &opened, c.sow), KXEPHDB_OK);
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(db.days(), 1);
    }
}

TEST(EphDbLoad, PathLongerThanTheLimitIsRefused) {
    // "/2024/kx_eph_2024_061.edb" adds 25 characters to the directory.
    TempDir tmp;
    EphTestCollection col;
    const std::string fits = tmp.path + "/" + std::string(KXEPHDB_MAX_PATH - 25 - tmp.path.size() - 1, 'd');
    DbCtl ok(fits);
    int slot = -1, opened = 0;
    KXEPHDB_DayDb* day = nullptr;
    ASSERT_EQ(KXEPHDB_GetDayDb(ok.ctl, kWeek, &slot, &day, KXEPHDB_OPEN_CREATE, &opened, kNoon), KXEPHDB_OK);
    EXPECT_EQ(std::string(day->path), fits + "/2024/kx_eph_2024_061.edb");
    EXPECT_EQ(std::string(day->path).size(), size_t{KXEPHDB_MAX_PATH});

    DbCtl longer(fits + "d");
    EXPECT_EQ(KXEPHDB_LoadEphSets(longer.ctl, col.ctls, kWeek, kNoon), KXEPHDB_PATH_TOO_LONG);
    EXPECT_EQ(longer.days(), 0);
    // Tried again in the next minute.
    EXPECT_EQ(KXEPHDB_LoadEphSets(longer.ctl, col.ctls, kWeek, kNoon + 60.0), KXEPHDB_PATH_TOO_LONG);

    DbCtl huge(std::string(100000, 'x'));
    EXPECT_EQ(KXEPHDB_LoadEphSets(huge.ctl, col.ctls, kWeek, kNoon), KXEPHDB_PATH_TOO_LONG);
}

TEST(EphDbLoad, FullCacheReusesTheSlotOfTheFarthestDay) {
    TempDir tmp;
    DbCtl db(tmp.path);
    auto get = [&](double sow) {
        int slot = -1, opened = 0;
        KXEPHDB_DayDb* day = nullptr;
        EXPECT_EQ(KXEPHDB_GetDayDb(db.ctl, kWeek, &slot, &day, KXEPHDB_OPEN_CREATE, &opened, sow), KXEPHDB_OK);
        return opened;
    };
    for (int i = 0; i < KXEPHDB_DAY_SLOTS; ++i) EXPECT_EQ(get(kNoon + 86400.0 * i), 1);
    EXPECT_EQ(db.days(), KXEPHDB_DAY_SLOTS);
    // An eighth day after them replaces the first.
    EXPECT_EQ(get(kNoon + 86400.0 * 7), 1);
    EXPECT_EQ(db.days(), KXEPHDB_DAY_SLOTS);
    EXPECT_EQ(db.ctl->day_key[0], kMjd + 7);
    for (int i = 1; i < KXEPHDB_DAY_SLOTS; ++i) EXPECT_EQ(db.ctl->day_key[i], kMjd + i);
    // A cached day is found again; a day before them all replaces the
    // farthest, the newest.
    EXPECT_EQ(get(kNoon + 86400.0 * 3), 0);
    EXPECT_EQ(get(kNoon - 86400.0), 1);
    EXPECT_EQ(db.ctl->day_key[0], kMjd - 1);
    EXPECT_STREQ(db.ctl->day[0]->path, ephdb_test::day_path(tmp.path, 2024, 60).c_str());
}

TEST(EphDbLoad, ConcurrentLoadsOfOneMinuteDoTheWorkOnce) {
    TempDir tmp;
    EphTestCollection col;
    DbCtl db(tmp.path, 1);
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
}

TEST(EphDbLoad, MutexThatCannotBeTakenLeavesTheMinuteUnused) {
    TempDir tmp;
    EphTestCollection col;
    DbCtl db(tmp.path);
    TLWTestFailLocks(db.ctl->mutex, 1);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), TLW_SYS_ERROR);
    TLWTestFailLocks(nullptr, 0);
    EXPECT_EQ(db.ctl->last_minute, 0);
    EXPECT_EQ(db.days(), 0);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, kWeek, kNoon), KXEPHDB_OPEN_FAILED);
}

TEST(EphDbOpen, ModesAndRefusals) {
    TempDir tmp;
    const std::string path = tmp.path + "/x/y/day.edb";
    sqlite3* db = nullptr;
    EXPECT_EQ(KXEPHDB_OpenDb(path.c_str(), &db, 3), KXEPHDB_BAD_OPEN_MODE);
    EXPECT_NE(KXEPHDB_OpenDb(path.c_str(), &db, KXEPHDB_OPEN_READWRITE), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(KXEPHDB_OpenDb(path.c_str(), &db, KXEPHDB_OPEN_READONLY), 0);
    EXPECT_FALSE(exists(path));
    // Creating makes the directories and the file.
    KXEPHDB_DayDb* day = nullptr;
    EXPECT_EQ(KXEPHDB_OpenDay(&day, path.c_str(), 0, KXEPHDB_OPEN_CREATE), KXEPHDB_OK);
    ASSERT_NE(day, nullptr);
    EXPECT_TRUE(exists(path));
    // A day that has a connection is not opened again.
    EXPECT_EQ(KXEPHDB_OpenDay(&day, path.c_str(), 0, KXEPHDB_OPEN_CREATE), KXEPHDB_EXISTS);
    KXEPHDB_CloseDay(&day);
    EXPECT_EQ(day, nullptr);
    KXEPHDB_CloseDay(&day);
    KXEPHDB_CloseDay(nullptr);
    // Read-only: the masters are there, nothing is written.
    EXPECT_EQ(KXEPHDB_OpenDay(&day, path.c_str(), 0, KXEPHDB_OPEN_READONLY), KXEPHDB_OK);
    EXPECT_EQ(day->n_tables, 0);
    KXEPHDB_CloseDay(&day);
    // Null arguments of the table helpers.
    EXPECT_EQ(KXEPHDB_PrepareSetTable(nullptr, nullptr), KXEPHDB_NO_TABLE_ARG);
    EXPECT_EQ(KXEPHDB_TableExists("KXEPHDB_Master", nullptr), 0);
    int n = 1;
    KXEPHDB_Row** rows = nullptr;
    EXPECT_EQ(KXEPHDB_QuerySets(nullptr, 0, kWeek, &n, &rows, kNoon), KXEPHDB_NO_TABLE);
    EXPECT_EQ(n, 0);
    KXEPHDB_FreeRows(0, &rows);
    KXEPHDB_FreeRows(0, nullptr);
}

}  // namespace
