// Rotating output files (hour changes, going back, open modes, year
// suffixes, files that never end, re-open period, hooks) and the input file
// search (next file, empty files, split and day files, session variants).
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "kx_fio/kx_fio.h"
#include "kx_fio_test_util.h"
#include "system/tlw_sys_clock.h"

using namespace kxfio_test;

namespace {

// Fixture for the output-file tests. Each test builds one control with make() in its own temporary
// directory. KX_DATA is unset, so names go only to that directory. TearDown frees whatever control
// is left over.
class KxFioFiles : public testing::Test {
protected:
    // Tests that rebuild the control in a loop free the old one themselves before calling make(),
    // so only the last control is released here.
    void TearDown() override {
        if (c_) kx_free_fio_control(&c_);
    }
    // A failing ASSERT inside this void helper returns only from make(). c_ then stays null and
    // the test goes on, so later checks fail instead of crashing on an old control.
    void make(int64_t length, int64_t mode, const char* suffix = "rxo", kx_fio_hooks* hooks = nullptr,
              int64_t reopen = 0) {
        ASSERT_EQ(kx_new_fio_control(&c_, "abcd", suffix, length, reopen, dir_.path().c_str(), nullptr, mode, hooks, 0),
                  0);
    }
    // The return codes these tests expect: 0 keeps the current file, 1 opens an existing file, 2
    // starts a new file, 100 means the file cannot be opened, and 101 means the name is too long.
    // When the file changes, the previous name is written into prev_.
    int open(double sow, int64_t week = kWeek, int year_suffix = 0) {
        return kx_open_next_file(c_, week, prev_, nullptr, year_suffix, sow);
    }
    // The flush makes read_file see the text at once, while the control still holds the file open.
    void put(const char* text) {
        ASSERT_NE(c_->file, nullptr);
        fputs(text, c_->file);
        fflush(c_->file);
    }
    std::string name() const { return c_->name; }

    // Members are built in declaration order, so KX_DATA is cleared before the directory and the
    // control exist.
    EnvScope no_data_{"KX_DATA", nullptr};
    TempDir dir_;
    kx_fio_control* c_ = nullptr;
    // Starts as "unset" so the tests can see that the first opening writes an empty previous name.
    char prev_[256] = "unset";
};

// The time at(10, 20) falls in hour k of day 123, and the file ends at the next full hour.
// num_files counts every opening, including a re-opened one.
TEST_F(KxFioFiles, HourlyRotation) {
    make(60, 0);
    EXPECT_EQ(open(at(10, 20)), 2);
    EXPECT_EQ(name(), dir_ / "abcd123k.rxo");
    EXPECT_STREQ(prev_, "");
    EXPECT_NEAR(c_->end_time, at(11, 0), 1e-6);
    EXPECT_STREQ(c_->ses, "K");
    EXPECT_EQ(c_->num_files, 1);
    put("ten\n");
    // 0.01 s is added before the hour is taken. 59:59.98 gives 59:59.99 and stays in hour k, while
    // 59:59.995 gives 60:00.005 and moves to hour l.
    EXPECT_EQ(open(at(10, 59, 59.98)), 0);
    EXPECT_STREQ(prev_, "");
    EXPECT_EQ(open(at(10, 59, 59.995)), 2);
    EXPECT_EQ(std::string(prev_), dir_ / "abcd123k.rxo");
    EXPECT_EQ(name(), dir_ / "abcd123l.rxo");
    put("eleven\n");
    // Back in time: the earlier hour's file is appended to.
    EXPECT_EQ(open(at(10, 30)), 1);
    EXPECT_EQ(name(), dir_ / "abcd123k.rxo");
    put("again\n");
    EXPECT_EQ(read_file(dir_ / "abcd123k.rxo"), "ten\nagain\n");
    // Three openings so far: k, then l, then k again.
    EXPECT_EQ(c_->num_files, 3);
    // A day later is outdated too.
    EXPECT_EQ(open(at(10, 30) + 86400.0), 2);
    // A different day means a new name, even at the same hour letter.
    EXPECT_EQ(name(), dir_ / "abcd124k.rxo");
}

// Modes 0 and 1 append to a non-empty existing file and return 1. Mode 2 truncates it and returns
// 2. A file that is empty or absent counts as new in every mode.
TEST_F(KxFioFiles, OpenModesOnExistingFiles) {
    struct Row {
        int64_t mode;
        const char* before;
        int result;
        const char* after;
    };
    // clang-format off
    const Row rows[] = {
        {0, "old\n", 1, "old\nnew\n"},
        {1, "old\n", 1, "old\nnew\n"},  // update keeps the content, writes after it
        {2, "old\n", 2, "new\n"},
        {0, "",      2, "new\n"},
        {1, "",      2, "new\n"},
        {1, nullptr, 2, "new\n"},
        {2, nullptr, 2, "new\n"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " before " << (r.before ? r.before : "(none)"));
        // The file is removed and the control rebuilt for each row, so each row starts from only
        // its own "before" content.
        std::filesystem::remove(dir_ / "abcd123k.rxo");
        if (r.before) write_file(dir_ / "abcd123k.rxo", r.before);
        if (c_) kx_free_fio_control(&c_);
        make(60, r.mode);
        EXPECT_EQ(open(at(10, 20)), r.result);
        put("new\n");
        EXPECT_EQ(read_file(dir_ / "abcd123k.rxo"), r.after);
    }
}

// For hourly files, year_suffix 1 puts the two-digit year and the type letter in the suffix and
// changes c_->suffix. Split files use the suffix for their interval code: 60 / 15 = 4 files per
// hour, and minute 20 / 15 = index 1, giving "41o". There, only year_suffix 2 changes c_->suffix.
TEST_F(KxFioFiles, YearSuffix) {
    struct Row {
        int64_t length;
        int year_suffix;
        const char* name;
        const char* suffix;
    };
    // clang-format off
    const Row rows[] = {
        {60, 0, "abcd123k.rxo", "rxo"},
        {60, 1, "abcd123k.24o", "24o"},
        {15, 1, "abcd123k.41o", "rxo"},  // split names keep the suffix
        {15, 2, "abcd123k.41o", "24o"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.length << " " << r.year_suffix);
        if (c_) kx_free_fio_control(&c_);
        make(r.length, 0);
        EXPECT_EQ(open(at(10, 20), kWeek, r.year_suffix), 2);
        EXPECT_EQ(name(), dir_ / r.name);
        EXPECT_STREQ(c_->suffix, r.suffix);
    }
}

// Opening backward sets end_time to the start of the hour (10:00). A time of 10:05 stays in the
// current file, while 9:50 lies before that boundary and switches to hour j.
TEST_F(KxFioFiles, BackwardOpeningKeepsEarlierTimesCurrent) {
    make(60, 0);
    EXPECT_EQ(kx_open_prev_file(c_, kWeek, prev_, nullptr, 0, at(10, 20)), 2);
    EXPECT_EQ(name(), dir_ / "abcd123k.rxo");
    EXPECT_NEAR(c_->end_time, at(10, 0), 1e-6);
    EXPECT_EQ(kx_open_prev_file(c_, kWeek, prev_, nullptr, 0, at(10, 5)), 0);
    EXPECT_EQ(kx_open_prev_file(c_, kWeek, prev_, nullptr, 0, at(9, 50)), 2);
    EXPECT_EQ(name(), dir_ / "abcd123j.rxo");
    EXPECT_EQ(std::string(prev_), dir_ / "abcd123k.rxo");
}

// Length -1 gives a day-style name with no hour letter and never sets an end. Later times, even
// three days on, return 0 and keep the same FILE*. So in mode 2 the header is never truncated.
TEST_F(KxFioFiles, NeverEndingFileStaysOpen) {
    for (int64_t mode : {0, 2}) {
        SCOPED_TRACE(mode);
        if (c_) kx_free_fio_control(&c_);
        std::filesystem::remove(dir_ / "abcd123.rxo");
        make(-1, mode);
        EXPECT_EQ(open(at(10, 20)), 2);
        EXPECT_EQ(c_->end_week, KX_FIO_NEVER_WEEK);
        put("header\n");
        FILE* first = c_->file;
        EXPECT_EQ(open(at(11, 20)), 0);
        EXPECT_EQ(open(at(10, 20) + 3 * 86400.0), 0);
        EXPECT_EQ(c_->file, first);
        put("record\n");
        EXPECT_EQ(read_file(dir_ / "abcd123.rxo"), "header\nrecord\n");
    }
}

// The re-open period counts seconds from the opening at 10:20:00. At 20 s the same FILE* is kept.
// At 31 s the file is re-opened. Mode 1 makes that re-opening append, which gives "ab".
TEST_F(KxFioFiles, ReopenPeriod) {
    make(60, 1, "rxo", nullptr, 30);
    EXPECT_EQ(open(at(10, 20)), 2);
    put("a");
    FILE* before = c_->file;
    EXPECT_EQ(open(at(10, 20, 20)), 0);
    EXPECT_EQ(c_->file, before);
    EXPECT_EQ(open(at(10, 20, 31)), 0);  // re-opened under the same name, at its end
    put("b");
    EXPECT_EQ(read_file(dir_ / "abcd123k.rxo"), "ab");
    EXPECT_EQ(c_->reopen_time, static_cast<int64_t>(at(10, 20, 31)));
}

// Each hook returns its new count, so the tests can read how often each hook ran.
int g_new = 0, g_existing = 0, g_close = 0;
int on_new(kx_fio_control*) { return ++g_new; }
int on_existing(kx_fio_control*) { return ++g_existing; }
int on_close(kx_fio_control*) { return ++g_close; }

// The existing file "abcdXY123l.rxo" makes the hour-l opening take the existing-file hook and
// return 1, while hour k goes through the new-file hook. Leaving k for l runs the close hook once.
// The owner extra "XY" goes right after the owner in the name.
TEST_F(KxFioFiles, HooksAndOwnerExtra) {
    kx_fio_hooks hooks{on_new, on_existing, on_close, nullptr, 0};
    g_new = g_existing = g_close = 0;
    write_file(dir_ / "abcdXY123l.rxo", "x");
    make(60, 0, "rxo", &hooks);
    EXPECT_EQ(kx_open_next_file(c_, kWeek, prev_, "XY", 0, at(10, 20)), 2);
    EXPECT_EQ(name(), dir_ / "abcdXY123k.rxo");
    EXPECT_EQ(kx_open_next_file(c_, kWeek, prev_, "XY", 0, at(11, 20)), 1);
    EXPECT_EQ(g_new, 1);
    EXPECT_EQ(g_existing, 1);
    EXPECT_EQ(g_close, 1);
    kx_close_fio_file(c_);
    EXPECT_EQ(g_close, 2);
    EXPECT_EQ(c_->file, nullptr);
    kx_close_fio_file(c_);  // nothing open: no hook
    EXPECT_EQ(g_close, 2);
}

// The directory under /proc cannot be made, so the opening returns 100 and no FILE* is kept.
TEST_F(KxFioFiles, UnopenableFileGives100) {
    ASSERT_EQ(kx_new_fio_control(&c_, "abcd", "rxo", 60, 0, "/proc/no/such/dir", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(open(at(10, 20)), 100);
    EXPECT_EQ(c_->file, nullptr);
    // An owner extra that makes the name too long is refused, not cut.
    if (c_) kx_free_fio_control(&c_);
    make(60, 0);
    const std::string extra(300, 'e');
    EXPECT_EQ(kx_open_next_file(c_, kWeek, prev_, extra.c_str(), 0, at(10, 20)), 101);
}

// Year 2024, day 123 at 14:20:01.5 lands in kWeek at the same time of week as at(14, 20, 1.5).
// kx_file_size reports -1 for an absent file.
TEST(KxFioTimes, YdoySecondsAndFileSize) {
    int64_t week = 0;
    double sow = 0.0;
    kx_ydoy_secs_to_gps(&week, &sow, 2024, 123, 14 * 3600.0 + 20 * 60.0 + 1.5);
    EXPECT_EQ(week, kWeek);
    EXPECT_NEAR(sow, at(14, 20, 1.5), 1e-9);
    TempDir tmp;
    write_file(tmp / "f", "12345");
    EXPECT_EQ(kx_file_size((tmp / "f").c_str()), 5);
    EXPECT_EQ(kx_file_size((tmp / "none").c_str()), -1);
}

// ------------------------------------------------------------ input search

class KxFioSearch : public KxFioFiles {
protected:
    // Sets where the input search starts: year 2024, the given day, and the session letter in
    // ses[0].
    void start_at(int64_t day, char ses) {
        c_->year = 2024;
        c_->day = day;
        c_->ses[0] = ses;
    }
};

// Mode 5 skips the empty hour-k file and finds m. With a second argument of 1, the search moves
// past the session just found, so it returns o and not m again.
TEST_F(KxFioSearch, NextInputFileSkipsEmptyFiles) {
    write_file(dir_ / "abcd123k.rxo", "");  // empty: skipped
    write_file(dir_ / "abcd123m.rxo", "data");
    write_file(dir_ / "abcd123o.rxo", "data");
    make(60, 5);
    start_at(123, 'k');
    EXPECT_EQ(kx_find_next_input_file(c_, 0), 0);
    EXPECT_EQ(name(), dir_ / "abcd123m.rxo");
    EXPECT_STREQ(c_->ses, "m");
    EXPECT_EQ(c_->file, nullptr);  // found, not opened
    EXPECT_EQ(kx_find_next_input_file(c_, 1), 0);
    EXPECT_EQ(name(), dir_ / "abcd123o.rxo");
    // Five more sessions hold nothing.
    EXPECT_EQ(kx_find_next_input_file(c_, 1), 100);
    // A day file is found without a size test.
    write_file(dir_ / "abcd124.rxo", "");
    // Starting at x, the last hour, the search moves to day 124. There the empty day file is
    // accepted, and new_file_time becomes 0. With mode -1 nothing is found.
    start_at(123, 'x');
    EXPECT_EQ(kx_find_next_input_file(c_, 0), 0);
    EXPECT_EQ(name(), dir_ / "abcd124.rxo");
    EXPECT_EQ(c_->new_file_time, 0);
    c_->mode = -1;
    EXPECT_EQ(kx_find_next_input_file(c_, 0), 100);
}

// With end_time at minute 31, the interval index is 31 / 15 = 2 at 4 files per hour, which gives
// suffix "42o". The empty split file is still accepted.
TEST_F(KxFioSearch, SplitFilesSuffixListAndYearSuffix) {
    write_file(dir_ / "abcd123k.42o", "");  // split files need no content
    make(15, 0);
    start_at(123, 'k');
    c_->end_time = at(10, 31);  // kept minute 31
    EXPECT_EQ(kx_find_next_input_file_ex4(c_, 0, 1, 0, 0, 0, 0.0, 0.0, 0, nullptr), 0);
    EXPECT_EQ(name(), dir_ / "abcd123k.42o");
    EXPECT_EQ(c_->new_file_time, 15);

    // The suffix list has "rxn" and "rxg". The file "…24n" is found only when the fourth argument
    // is 1, which tries the year-suffix form. c_->suffix then takes that form.
    write_file(dir_ / "abcd123l.24n", "nav");
    if (c_) kx_free_fio_control(&c_);
    make(60, 0, "rxo");
    start_at(123, 'l');
    const char* list[] = {"rxn", "rxg", nullptr};
    EXPECT_EQ(kx_find_next_input_file_ex4(c_, 0, 0, 0, 0, 0, 0.0, 0.0, 0, list), 100);
    EXPECT_EQ(kx_find_next_input_file_ex4(c_, 0, 0, 1, 0, 0, 0.0, 0.0, 0, list), 0);
    EXPECT_EQ(name(), dir_ / "abcd123l.24n");
    EXPECT_STREQ(c_->suffix, "24n");
}

// Longname callback: it records the bare file name of each name the search tries and returns 0 to
// let the search go on.
std::vector<std::string> g_tried;
int record_name(kx_fio_control* c, int64_t, int64_t, int64_t, int64_t, void*, double) {
    g_tried.push_back(std::filesystem::path(c->name).filename().string());
    return 0;
}

// The callback shows the order of names. At the first session of each day, the hour name is
// followed by the two day-file forms. Later sessions of that day try only their hour name. When
// nothing is found, c_->name keeps the last session's hour name.
TEST_F(KxFioSearch, SessionSearchTriesEachDayFileOncePerDay) {
    kx_fio_longname ln{nullptr, record_name, nullptr};
    kx_fio_hooks hooks{nullptr, nullptr, nullptr, &ln, 0};
    g_tried.clear();
    make(60, 3, "rxo", &hooks);
    start_at(123, 'w');
    EXPECT_EQ(kx_open_next_input_file4(c_, 0, 0, 0, 15, 0, 0), 100);
    const std::vector<std::string> want = {
        "abcd123w.rxo", "abcd123.rxo", "abcd1230.rxo",  // hour w and the two day files
        "abcd123x.rxo",                                 // hour x: day files not again
        "abcd124a.rxo", "abcd124.rxo", "abcd1240.rxo",  // next day
        "abcd124b.rxo",
    };
    EXPECT_EQ(g_tried, want);
    EXPECT_EQ(name(), dir_ / "abcd124b.rxo");  // the first name of the last session

    // The search continues from session b. It finds c and opens it for reading, which the first
    // character read back confirms.
    write_file(dir_ / "abcd124c.rxo", "obs");
    g_tried.clear();
    EXPECT_EQ(kx_open_next_input_file4(c_, 0, 0, 0, 15, 0, 0), 0);
    EXPECT_EQ(name(), dir_ / "abcd124c.rxo");
    ASSERT_NE(c_->file, nullptr);  // opened for reading
    EXPECT_EQ(fgetc(c_->file), 'o');
}

// The limit of day 123 hour e stops the forward search with 1, a value apart from 0 (found) and
// 100 (nothing found).
TEST_F(KxFioSearch, SessionSearchLimitAndBackward) {
    write_file(dir_ / "abcd001x.rxo", "obs");
    make(60, 50);
    start_at(123, 'c');
    // Forward with a limit of day 123 hour e (a session letter as the hour).
    EXPECT_EQ(kx_open_next_input_file4(c_, 2024, 123, 'e', 2, 0, 0), 1);
    // Backward over the start of the year into the last day of 2023.
    if (c_) kx_free_fio_control(&c_);
    make(60, 50);
    c_->year = 2024;
    c_->day = 2;
    c_->ses[0] = 'b';
    write_file(dir_ / "abcd365x.rxo", "old year");
    // The fifth argument 1 searches backward. From day 2, session b, it finds day 1 and then
    // crosses into day 365 of the previous year, which updates c_->year.
    EXPECT_EQ(kx_open_nextprev_input_file4(c_, 0, 0, 0, 2, 1, 0, 0), 0);
    EXPECT_EQ(name(), dir_ / "abcd001x.rxo");
    EXPECT_EQ(kx_open_nextprev_input_file4(c_, 0, 0, 0, 2, 1, 0, 0), 0);
    EXPECT_EQ(name(), dir_ / "abcd365x.rxo");
    EXPECT_EQ(c_->year, 2023);
}

// When the year is 0, it comes from the installed clock, here day 123. Day 200 lies after that day
// and takes the previous year. Day 100 takes the clock's year.
TEST_F(KxFioSearch, UnknownYearComesFromTheServiceClock) {
    TLWManualClock clock(0, {1714659600, 0});  // 2024-05-02 14:20 UTC, day 123
    TLWClockScope scope(&clock);
    write_file(dir_ / "abcd100a.rxo", "x");
    make(60, 0);
    c_->year = 0;
    c_->day = 200;  // after today: last year's day
    c_->ses[0] = 'a';
    kx_find_next_input_file(c_, 0);
    EXPECT_EQ(c_->year, 2023);
    c_->year = 0;
    c_->day = 100;
    EXPECT_EQ(kx_find_next_input_file(c_, 0), 0);
    EXPECT_EQ(c_->year, 2024);
}

TEST_F(KxFioSearch, SessionSearchRetriesWithYearSuffix) {
    write_file(dir_ / "abcd123k.24o", "obs");
    // Retry values 1 and 2 both find the year-suffix file. Only 2 writes that suffix into
    // c_->suffix. With 0, the search returns 100.
    for (int retry : {1, 2}) {
        SCOPED_TRACE(retry);
        if (c_) kx_free_fio_control(&c_);
        make(60, 2);
        start_at(123, 'k');
        EXPECT_EQ(kx_open_next_input_file4(c_, 0, 0, 0, 1, 0, retry), 0);
        EXPECT_EQ(name(), dir_ / "abcd123k.24o");
        EXPECT_STREQ(c_->suffix, retry == 2 ? "24o" : "rxo");
    }
    if (c_) kx_free_fio_control(&c_);
    make(60, 2);
    start_at(123, 'k');
    EXPECT_EQ(kx_open_next_input_file4(c_, 0, 0, 0, 1, 0, 0), 100);  // without the retry
}

// kx_fio_debug is set back to 0 right after capture, so later tests print no traces. Setting mode
// 1 at session k makes the search report its session change from k to l.
TEST_F(KxFioFiles, DebugTraces) {
    make(60, 0);
    kx_fio_debug = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(at(10, 20)), 2);
    c_->ses[0] = 'k';
    c_->year = 2024;
    c_->day = 123;
    c_->mode = 1;
    kx_find_next_input_file(c_, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    kx_fio_debug = 0;
    EXPECT_NE(err.find("kx_fio: kx_open_nextprev_file init\n"), std::string::npos) << err;
    EXPECT_NE(err.find("kx_fio: finding file for week=2312, time=382800.000 ...\n"), std::string::npos);
    EXPECT_NE(err.find("kx_fio: opened next (non-existing) file: " + (dir_ / "abcd123k.rxo") + "\n"),
              std::string::npos);
    EXPECT_NE(err.find("kx_fio: adjust session 'k' -> 'l'\n"), std::string::npos);
}

}  // namespace
