// The service clock: the real clock by default, a manual clock installed for a
// scope, and installing from several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_thread.h"

namespace {

// Seconds since the epoch of a UTC date record.
int64_t record_seconds(const TLWDateTime& dt) {
    struct tm tm {};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    return static_cast<int64_t>(timegm(&tm));
}

bool real_clock_in_use() { return &TLWCurrentClock() == &TLWRealClock(); }

}  // namespace

TEST(ServiceClock, RealClockIsTheDefaultAndFollowsTheSystem) {
    ASSERT_TRUE(real_clock_in_use());

    uint64_t last = TLWClockMs();
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = TLWClockMs();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_LE(TLWClockDiffMs64(TLWClockMs(), TLWGetClockMs()), 1000u);
    EXPECT_LE(TLWTickDiffMs(TLWClockTickMs(), TLWGetTickMs()), 1000u);

    TLWUtcTime utc{};
    ASSERT_EQ(TLWClockUtc(&utc), 0);
    const int64_t system_now = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(utc.sec > system_now ? utc.sec - system_now : system_now - utc.sec, 2);
    EXPECT_GE(utc.nsec, 0);
    EXPECT_LT(utc.nsec, 1000000000);

    TLWDateTime mine{}, system{};
    ASSERT_EQ(TLWClockUtcDateTime(&mine), 0);
    ASSERT_EQ(TLWGetUtcDateTime(&system), 0);
    const int64_t diff = record_seconds(mine) - record_seconds(system);
    EXPECT_LE(diff < 0 ? -diff : diff, 2);

    // A real sleep lasts at least as long as asked (generous upper bound).
    const uint64_t before = TLWGetClockMs();
    TLWClockSleep(20);
    const uint64_t slept = TLWGetClockMs() - before;
    EXPECT_GE(slept, 20u);
    EXPECT_LT(slept, 10000u);
}

TEST(ServiceClock, NoOutRecordIsRefused) {
    TLWManualClock manual;
    EXPECT_EQ(TLWClockUtc(nullptr), 3003);
    EXPECT_EQ(TLWClockUtcDateTime(nullptr), 3003);
    EXPECT_EQ(TLWRealClock().Utc(nullptr), 3003);
    EXPECT_EQ(manual.Utc(nullptr), 3003);
}

TEST(ServiceClock, ManualClockDrivesTickSleepAndUtc) {
    // Starts 6 ms before the 32-bit tick wraps, 1 ms before 2026-06-18 00:00:00 UTC.
    constexpr uint64_t kStart = 4294967290u;
    TLWManualClock manual(kStart, TLWUtcTime{1781740799, 999000000});
    TLWClockScope scope(&manual);
    ASSERT_EQ(&TLWCurrentClock(), &manual);

    EXPECT_EQ(TLWClockMs(), kStart);
    EXPECT_EQ(TLWClockTickMs(), 4294967290u);

    // An hour's sleep returns at once and moves tick and UTC by exactly the hour.
    const uint64_t real_before = TLWGetClockMs();
    TLWClockSleep(3600000u);
    EXPECT_LT(TLWGetClockMs() - real_before, 60000u);
    EXPECT_EQ(TLWClockMs(), kStart + 3600000u);
    EXPECT_EQ(TLWClockTickMs(), 3599994u);  // across the wrap
    TLWUtcTime utc{};
    ASSERT_EQ(TLWClockUtc(&utc), 0);
    EXPECT_EQ(utc.sec, 1781744399);
    EXPECT_EQ(utc.nsec, 999000000);

    // Milliseconds carry into the second.
    manual.Advance(1);
    ASSERT_EQ(TLWClockUtc(&utc), 0);
    EXPECT_EQ(utc.sec, 1781744400);
    EXPECT_EQ(utc.nsec, 0);
    TLWClockSleep(1250);
    ASSERT_EQ(TLWClockUtc(&utc), 0);
    EXPECT_EQ(utc.sec, 1781744401);
    EXPECT_EQ(utc.nsec, 250000000);
    EXPECT_EQ(manual.SleepCount(), 2u);
    EXPECT_EQ(manual.SleptMs(), 3601250u);
    EXPECT_EQ(TLWClockMs(), kStart + 3601251u);

    // The date record is the one the system time functions give for that instant.
    TLWDateTime dt{};
    ASSERT_EQ(TLWClockUtcDateTime(&dt), 0);
    EXPECT_EQ(dt.year, 2026);
    EXPECT_EQ(dt.month, 6);
    EXPECT_EQ(dt.day, 18);
    EXPECT_EQ(dt.hour, 1);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(dt.second, 1);
    EXPECT_EQ(dt.fraction, 250 / 1000.0);

    // Placing the UTC time leaves the tick where it is.
    manual.SetUtc(TLWUtcTime{1781740799, 500000000});
    ASSERT_EQ(TLWClockUtc(&utc), 0);
    EXPECT_EQ(utc.sec, 1781740799);
    EXPECT_EQ(utc.nsec, 500000000);
    EXPECT_EQ(TLWClockMs(), kStart + 3601251u);
}

TEST(ServiceClock, ClosingScopesInAnyOrderRestoresTheRealClock) {
    TLWManualClock a(1000), b(2000), c(3000);
    {
        auto sa = std::make_unique<TLWClockScope>(&a);
        auto sb = std::make_unique<TLWClockScope>(&b);
        auto sc = std::make_unique<TLWClockScope>(&c);
        EXPECT_EQ(TLWClockMs(), 3000u);
        sb.reset();  // a middle scope closes: the last one stays in use
        EXPECT_EQ(TLWClockMs(), 3000u);
        sc.reset();
        EXPECT_EQ(TLWClockMs(), 1000u);
        {
            TLWClockScope nested(&b);
            EXPECT_EQ(TLWClockMs(), 2000u);
        }
        EXPECT_EQ(TLWClockMs(), 1000u);
    }
    EXPECT_TRUE(real_clock_in_use());
    EXPECT_LE(TLWClockDiffMs64(TLWClockMs(), TLWGetClockMs()), 1000u);
}

TEST(ServiceClock, InstallingFromSeveralThreadsIsSafe) {
    // Every manual clock starts far beyond any boot-time reading, so a reading
    // below kBase comes from the real clock.
    constexpr uint64_t kBase = uint64_t{1} << 40;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::unique_ptr<TLWManualClock>> clocks;
    for (int i = 0; i < kThreads; ++i) clocks.push_back(std::make_unique<TLWManualClock>(kBase * (i + 1)));

    std::vector<int> real_seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                TLWClockScope scope(clocks[i].get());
                if (TLWClockMs() < kBase) ++real_seen[i];
                TLWClockSleep(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    uint64_t sleeps = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(real_seen[i], 0) << "thread " << i << " read the real clock inside its scope";
        sleeps += clocks[i]->SleepCount();
    }
    EXPECT_EQ(sleeps, uint64_t{kThreads} * kRounds);  // every sleep went to a manual clock
    EXPECT_TRUE(real_clock_in_use());
}

TEST(ServiceClock, ManualClockIsSafeUnderConcurrentUse) {
    TLWManualClock manual(0, TLWUtcTime{1781740799, 0});
    constexpr int kThreads = 4;
    constexpr int kSteps = 10000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int s = 0; s < kSteps; ++s) {
                if (i % 2)
                    manual.Advance(1);
                else
                    manual.SleepMs(1);
                (void)manual.ClockMs();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(manual.ClockMs(), uint64_t{kThreads} * kSteps);
    TLWUtcTime utc{};
    ASSERT_EQ(manual.Utc(&utc), 0);
    EXPECT_EQ(utc.sec, 1781740799 + kThreads * kSteps / 1000);
    EXPECT_EQ(utc.nsec, 0);
    EXPECT_EQ(manual.SleepCount(), uint64_t{kThreads / 2} * kSteps);
}
