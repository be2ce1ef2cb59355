/*
 * Tests cRunWatch, a scoped timer: each instance brackets one call of a named scope, and static
 * state shared by all threads (SetEnabled, Reset, Snapshot, Report) accumulates per-name stats.
 * The fixture disables and resets that global state around every test, so no counts leak from one
 * test into the next. The tests show that being enabled when a scope opens, not when it closes,
 * decides whether the call counts. They also check that calls, thread CPU time and wall time add
 * up across threads, and how Report lays out its sorted table.
 */
#include "cpplib/run_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

class RunWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        cRunWatch::SetEnabled(false);
        cRunWatch::Reset();
    }
    void TearDown() override {
        cRunWatch::SetEnabled(false);
        cRunWatch::Reset();
    }
};

// Reads this thread's CPU clock, so time spent by other threads is excluded; the return code is
// ignored.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Spends at least `seconds` of this thread's CPU time.
void burn_cpu(double seconds) {
    // Spins until this thread's CPU clock passes the target; the volatile sink keeps the inner
    // loop from being optimised away.
    const double end = thread_cpu_seconds() + seconds;
    volatile unsigned sink = 0;
    while (thread_cpu_seconds() < end) {
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<unsigned>(i);
    }
}

// Returns a pointer into all, valid only while that vector lives; nullptr when no entry has the
// name.
const cRunWatch::Stats* find_scope(const std::vector<cRunWatch::Stats>& all, const std::string& name) {
    for (const auto& s : all) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

}  // namespace

TEST_F(RunWatchTest, DisabledRecordsNothing) {
    EXPECT_FALSE(cRunWatch::IsEnabled());
    {
        cRunWatch w("off");
        // Enabling after the scope opened does not make its close record anything.
        cRunWatch::SetEnabled(true);  // switched on after the scope opened
    }
    cRunWatch::SetEnabled(false);
    { cRunWatch w("off"); }
    EXPECT_TRUE(cRunWatch::Snapshot().empty());
}

TEST_F(RunWatchTest, ScopeOpenedWhileOnCountsAfterSwitchOff) {
    cRunWatch::SetEnabled(true);
    {
        // The temporary string is gone before Snapshot runs, yet the expected name still comes
        // back.
        cRunWatch w(std::string("late") + "-off");  // the name may be a temporary
        cRunWatch::SetEnabled(false);
    }
    const auto all = cRunWatch::Snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "late-off");
    EXPECT_EQ(all[0].calls, 1u);
}

TEST_F(RunWatchTest, CountsAndTimesAccumulateAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 3;
    constexpr double kBurn = 0.002;
    cRunWatch::SetEnabled(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) {
                cRunWatch outer("outer");
                // The inner watch is destroyed first, so each outer call encloses an inner one.
                cRunWatch inner("outer:inner");
                burn_cpu(kBurn);
            }
        });
    }
    for (auto& t : threads) t.join();

    const auto all = cRunWatch::Snapshot();
    // Scopes with the same name from all four threads merge into one entry each.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "outer") << "sorted by name";
    for (const char* name : {"outer", "outer:inner"}) {
        SCOPED_TRACE(name);
        const cRunWatch::Stats* s = find_scope(all, name);
        ASSERT_NE(s, nullptr);
        // 4 threads × 3 calls = 12 calls per scope.
        EXPECT_EQ(s->calls, static_cast<uint64_t>(kThreads * kCalls));
        // Thread CPU time of each call, not process CPU time: the sum over all
        // calls is at least what they burnt, one call at least one burn.
        EXPECT_GE(s->cpu_total, kThreads * kCalls * kBurn);
        EXPECT_GE(s->cpu_max, kBurn);
        EXPECT_LE(s->cpu_max, s->cpu_total);
        // A 1 µs tolerance absorbs clock granularity: a call's wall time is at least its CPU time.
        EXPECT_GE(s->wall_total + 1e-6, s->cpu_total);
        EXPECT_GE(s->wall_max + 1e-6, s->cpu_max);
        EXPECT_LE(s->wall_max, s->wall_total);
    }
    const cRunWatch::Stats* outer = find_scope(all, "outer");
    const cRunWatch::Stats* inner = find_scope(all, "outer:inner");
    EXPECT_GE(outer->cpu_total, inner->cpu_total) << "the outer scope encloses the inner one";
}

TEST_F(RunWatchTest, ReportListsEveryScope) {
    cRunWatch::SetEnabled(true);
    for (int i = 0; i < 3; ++i) cRunWatch w("ConvSsrToOsrRtcm");
    { cRunWatch w("ThreadFuncDoRtcmOut:Serialize"); }

    char* text = nullptr;
    size_t len = 0;
    // open_memstream writes into a malloc'd buffer; text and len are valid after fclose, and the
    // buffer needs free.
    FILE* f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    cRunWatch::Report(f);
    std::fclose(f);
    const std::string report(text, len);
    free(text);

    const size_t header = report.find("scope");
    const size_t conv = report.find("ConvSsrToOsrRtcm ");
    const size_t rtcm = report.find("ThreadFuncDoRtcmOut:Serialize ");
    ASSERT_EQ(header, 0u) << report;
    ASSERT_NE(conv, std::string::npos) << report;
    ASSERT_NE(rtcm, std::string::npos) << report;
    EXPECT_LT(conv, rtcm) << "sorted by name";
    const std::string conv_line = report.substr(conv, report.find('\n', conv) - conv);
    // The count column of the ConvSsrToOsrRtcm line reads 3, padded by spaces.
    EXPECT_NE(conv_line.find(" 3 "), std::string::npos) << conv_line;
    // Three newlines: the header and one line per scope.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;

    cRunWatch::Report(nullptr);  // no stream: nothing happens
}
