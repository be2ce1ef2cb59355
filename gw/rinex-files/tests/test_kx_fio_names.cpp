// Names of time-named files: length codes, split codes, hour boundaries,
// directory templates, bounded names, the control record and mkpath.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <filesystem>
#include <string>

#include "kx_fio/kx_fio.h"
#include "kx_fio_test_util.h"

using namespace kxfio_test;

namespace {

// Collects everything hhxname gives back: the status, the name, the year, day and hour of the
// time, and the week and seconds where the file ends.
struct Named {
    int rc;
    std::string name;
    int64_t year, day, hour, end_week;
    double end_time;
};

// The buffer is read back even when hhxname fails. On failure it leaves an empty string there, as
// the refusal test checks.
Named name_of(double sow, int64_t length, const char* tmpl = nullptr, int four = 0, const char* owner = "abcd",
              const char* suffix = "rxo", int64_t week = kWeek) {
    Named n{};
    char buf[256];
    n.rc = hhxname(week, &n.year, &n.day, &n.hour, length, &n.end_week, sow, &n.end_time, tmpl, owner, suffix,
                   sizeof(buf), buf, 0, four);
    n.name = buf;
    return n;
}

// Length 60 names the hour by letter (14 is o) and ends at the next hour. Length 1440 adds "0" and
// length 0 adds nothing, and both end at midnight. Lengths -1, -2 and -3 never end, with end week
// 9999. Split example: length 15 at 10:37 gives 4 files per hour and index 37 / 15 = 2, so "42o",
// ending at 10:45.
TEST(KxFioNames, LengthCodes) {
    EnvScope no_data("KX_DATA", nullptr);
    struct Row {
        double sow;
        int64_t length;
        int four;
        const char* name;
        int64_t end_week;
        double end_time;
    };
    // clang-format off
    const Row rows[] = {
        {at(14, 20),   60,   0, "abcd123o.rxo",     kWeek, at(15, 0)},
        {at(14, 20),   60,   1, "abcd2024123o.rxo", kWeek, at(15, 0)},
        {at(14, 20), 1440,   0, "abcd1230.rxo",     kWeek, at(24, 0)},
        {at(14, 20),    0,   0, "abcd123.rxo",      kWeek, at(24, 0)},
        {at(14, 20),   -1,   0, "abcd123.rxo",      9999,  0.0},
        {at(14, 20),   -2,   0, "abcd1230.rxo",     9999,  0.0},
        {at(14, 20),   -3,   0, "abcd123o.rxo",     9999,  0.0},
        {at(14, 20),  -60,   0, "abcd123o.rxo",     kWeek, at(15, 0)},
        {at(14, 20),-1440,   0, "abcd123.rxo",      kWeek, at(24, 0)},
        {at(5, 30),   120,   0, "abcd123f.rxo",     kWeek, at(6, 0)},
        {at(5, 30),    90,   0, "abcd123f.rxo",     kWeek, at(9, 0)},
        {at(14, 20), 2880,   0, "abcd1230.rxo",     kWeek, at(24, 0)},
        // split files: files per hour, interval index, third suffix character
        {at(10, 37),   15,   0, "abcd123k.42o",     kWeek, at(10, 45)},
        {at(10, 37),    1,   0, "abcd123k.f9o",     kWeek, at(10, 40)},
        {at(10, 37),    7,   0, "abcd123k.63o",     kWeek, at(10, 40)},
        {at(10, 37),   30,   0, "abcd123k.21o",     kWeek, at(11, 0)},
        {at(10, 37),   59,   0, "abcd123k.10o",     kWeek, at(11, 0)},
        // hour boundaries: 0.01 s are added before the hour is taken
        {at(13, 59, 59.98),  60, 0, "abcd123n.rxo", kWeek, at(14, 0)},
        {at(13, 59, 59.995), 60, 0, "abcd123o.rxo", kWeek, at(15, 0)},
        // the last hour of the week ends at the start of the next week
        {604800.0 - 1800.0, 60, 0, "abcd125x.rxo",  kWeek + 1, 0.0},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "length " << r.length << " sow " << r.sow);
        const Named n = name_of(r.sow, r.length, nullptr, r.four);
        EXPECT_EQ(n.rc, 0);
        EXPECT_EQ(n.name, r.name);
        EXPECT_EQ(n.end_week, r.end_week);
        EXPECT_NEAR(n.end_time, r.end_time, 1e-6);
    }
}

// 259199.995 plus 0.01 s passes midnight into day 1, hour a, of the next year. The hour just
// before midnight keeps last year's day 366 and ends at 259200 s.
TEST(KxFioNames, YearEndAndOutputs) {
    EnvScope no_data("KX_DATA", nullptr);
    // 2024-12-31 23:59:59.995 GPS belongs to 2025 day 1, hour a.
    const Named n = name_of(259199.995, 60, nullptr, 1, "abcd", "rxo", 2347);
    EXPECT_EQ(n.name, "abcd2025001a.rxo");
    EXPECT_EQ(n.year, 2025);
    EXPECT_EQ(n.day, 1);
    EXPECT_EQ(n.hour, 0);
    const Named last = name_of(259199.0 - 1800.0, 60, nullptr, 1, "abcd", "rxo", 2347);
    EXPECT_EQ(last.name, "abcd2024366x.rxo");
    EXPECT_NEAR(last.end_time, 259200.0, 1e-6);
    // A time given with seconds outside the week is moved by whole weeks.
    EXPECT_EQ(name_of(at(14, 20) + 604800.0, 60, nullptr, 0, "abcd", "rxo", kWeek - 1).name, "abcd123o.rxo");
}

// A null template, an empty one, or one that starts with a space uses KX_DATA. Any other template
// is the directory. Commas split it into path parts, where tokens such as YEAR expand. Unknown
// tokens like "foo" and "junk" are dropped, "YEARx" still gives the year, and backslashes are kept
// when the template uses them.
TEST(KxFioNames, DirectoryTemplates) {
    EnvScope data("KX_DATA", "/kx/data");
    struct Row {
        const char* tmpl;
        const char* name;
    };
    // clang-format off
    const Row rows[] = {
        {nullptr,               "/kx/data/abcd123o.rxo"},
        {"",                    "/kx/data/abcd123o.rxo"},
        {" ignored",            "/kx/data/abcd123o.rxo"},
        {"logs",                "logs/abcd123o.rxo"},
        {"logs/",               "logs/abcd123o.rxo"},
        {"/data,YEAR,DAY",      "/data/2024/123/abcd123o.rxo"},
        {",YEAR,DAY",           "2024/123/abcd123o.rxo"},
        {"C:\\data\\x",         "C:\\data\\x\\abcd123o.rxo"},
        {"C:\\gps,YEAR,DAY",    "C:\\gps\\2024\\123\\abcd123o.rxo"},
        {"/b,WEEK,MN,MONTH,MON,DM,HOUR,SES,STAT,junk", "/b/2312/05/May/May/02/14/o/abcd/abcd123o.rxo"},
        {"/b,YEARx,foo,DAY",    "/b/2024/123/abcd123o.rxo"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tmpl ? r.tmpl : "(null)");
        EXPECT_EQ(name_of(at(14, 20), 60, r.tmpl).name, r.name);
    }
    // An empty KX_DATA leaves the bare name with no directory.
    EnvScope empty("KX_DATA", "");
    EXPECT_EQ(name_of(at(14, 20), 60, nullptr).name, "abcd123o.rxo");
}

// 243 + 1 + 12 = 256 characters leave no room for the terminator in 256 bytes, so the name is
// refused and the buffer emptied. 255 characters fit.
TEST(KxFioNames, NameThatDoesNotFitIsRefused) {
    EnvScope no_data("KX_DATA", nullptr);
    const std::string dir(243, 'd');  // dir + "/" + "abcd123o.rxo" = 256 characters
    Named n = name_of(at(14, 20), 60, dir.c_str());
    EXPECT_EQ(n.rc, -1);
    EXPECT_EQ(n.name, "");
    n = name_of(at(14, 20), 60, dir.substr(1).c_str());  // 255 characters fit
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.name.size(), 255u);
    // The caller's buffer bounds the name as well.
    char small[8] = "xxxxxxx";
    int64_t y, d, h, ew;
    double et;
    EXPECT_EQ(hhxname(kWeek, &y, &d, &h, 60, &ew, at(14, 20), &et, nullptr, "abcd", "rxo", sizeof(small), small, 0, 0),
              -1);
    EXPECT_STREQ(small, "");
    // A template expansion that overflows (many tokens) is refused too.
    std::string many = "/x";
    // Seventy expanded month parts overflow the name, so the whole name is refused.
    for (int i = 0; i < 70; ++i) many += ",MONTH";
    EXPECT_EQ(name_of(at(14, 20), 60, many.c_str()).rc, -1);
}

// The owner is cut to 7 characters, the suffix to 3, and the directory to 255. The session starts
// at "a". Re-initialising with "sub,YEAR" and the four-digit flag makes kx_build_stat_name create
// the year directory. It returns 0 while the file is absent and 1 once it exists.
TEST(KxFioControl, InitNewFreeAndStatName) {
    EnvScope no_data("KX_DATA", nullptr);
    const std::string long_pfad(300, 'p');
    kx_fio_control* c = nullptr;
    ASSERT_EQ(kx_new_fio_control(&c, "station1", "rxoX", 60, 5, long_pfad.c_str(), &c, 1, nullptr, KX_FIO_TEXT), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->owner, "station");
    EXPECT_STREQ(c->suffix, "rxo");
    EXPECT_STREQ(c->ses, "a");
    EXPECT_EQ(strlen(c->pfad), 255u);
    EXPECT_EQ(c->new_file_time, 60);
    EXPECT_EQ(c->reopen_period, 5);
    EXPECT_EQ(c->mode, 1);
    EXPECT_EQ(c->flags, KX_FIO_TEXT);
    EXPECT_EQ(c->file, nullptr);

    TempDir tmp;
    kx_init_fio_control(c, "abcd", "rxo", 60, 0, (tmp / "sub,YEAR").c_str(), nullptr, 0, nullptr,
                        KX_FIO_FOUR_DIGIT_YEAR);
    EXPECT_EQ(kx_build_stat_name(c, kWeek, at(14, 20)), 0);
    EXPECT_EQ(std::string(c->name), tmp / "sub/2024/abcd2024123o.rxo");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "sub/2024"));  // made on the way
    EXPECT_EQ(c->year, 2024);
    EXPECT_EQ(c->day, 123);
    EXPECT_STREQ(c->ses, "o");
    EXPECT_NEAR(c->end_time, at(15, 0), 1e-6);
    write_file(c->name, "x");
    EXPECT_EQ(kx_build_stat_name(c, kWeek, at(14, 59)), 1);

    // A null control fills only the returned copy.
    const kx_fio_control copy = kx_init_fio_control(nullptr, "o", "s", 1, 0, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(copy.owner, "o");

    // Freeing nulls the caller's pointer. So a second free, like a null argument, returns -1.
    EXPECT_EQ(kx_free_fio_control(&c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(kx_free_fio_control(&c), -1);
    EXPECT_EQ(kx_free_fio_control(nullptr), -1);
}

// kx_dump_fio_control writes nothing while kx_fio_debug is 0. Once debug is set, it prints each
// field, with the day padded to three digits.
TEST(KxFioControl, DumpOnlyWithDebug) {
    kx_fio_control c = kx_init_fio_control(nullptr, "abcd", "rxo", 60, 0, "/p", nullptr, 0, nullptr, 0);
    c.year = 2024;
    c.day = 7;
    testing::internal::CaptureStderr();
    kx_dump_fio_control(&c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    kx_fio_debug = 1;
    testing::internal::CaptureStderr();
    kx_dump_fio_control(&c);
    const std::string out = testing::internal::GetCapturedStderr();
    kx_fio_debug = 0;
    EXPECT_NE(out.find("kx_fio: control.pfad          = \"/p\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kx_fio: control.year          = 2024\n"), std::string::npos);
    EXPECT_NE(out.find("kx_fio: control.day           = 007\n"), std::string::npos);
    EXPECT_NE(out.find("kx_fio: control.new_file_time = 60\n"), std::string::npos);
}

// mkpath creates every directory before the last slash, never the last part itself. A trailing
// slash therefore makes the final directory, and a doubled slash is passed over. New directories
// get no more than 0770. A name without a slash, or null, makes nothing and returns 0.
TEST(KxFioMkpath, CreatesDirectoriesBeforeTheLastSlash) {
    TempDir tmp;
    struct Row {
        std::string path;
        std::vector<std::string> made;
        std::string not_made;
    };
    // The 150-character part makes the path longer than mkpath's local buffer, and it is still
    // fully created.
    const std::string deep = tmp / (std::string(150, 'x') + "/y/file");  // longer than the local buffer
    const Row rows[] = {
        {tmp / "a/b/c.txt", {tmp / "a", tmp / "a/b"}, tmp / "a/b/c.txt"},
        {tmp / "d//e/", {tmp / "d", tmp / "d/e"}, ""},
        {deep, {tmp / (std::string(150, 'x') + "/y")}, deep},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(mkpath(r.path.c_str()), 0);
        for (const std::string& d : r.made) EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
        if (!r.not_made.empty()) {
            EXPECT_FALSE(std::filesystem::exists(r.not_made));
        }
    }
    struct stat st;
    ASSERT_EQ(stat((tmp / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0770, 0u);  // never more than 0770
    EXPECT_EQ(mkpath("plainname"), 0);
    EXPECT_FALSE(std::filesystem::exists("plainname"));
    EXPECT_EQ(mkpath(nullptr), 0);
}

// Root is skipped because it could enter the locked directory. The permission is given back after
// the call so TempDir can remove the tree.
TEST(KxFioMkpath, UnreadableParentStopsWithOne) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "locked").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
    EXPECT_EQ(mkpath((tmp / "locked/a/b/f").c_str()), 1);
    chmod((tmp / "locked").c_str(), 0700);
    EXPECT_FALSE(std::filesystem::exists(tmp / "locked/a"));
}

}  // namespace
