#include "gnss_base/tlw_leapsec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/tlw_leapsec_testing.h"
#include "gnss_sha1.h"
#include "system/tlw_sys_thread.h"
#include "tlw_leapsec_internal.h"

namespace {

std::string Export() {
    std::vector<char> buf(4096);
    size_t len = 0;
    EXPECT_EQ(TLWLeapSec_ExportLsList(buf.data(), buf.size(), &len), 0);
    return std::string(buf.data(), len);
}

// Text of a table with the given header values (hash line computed).
std::string Write(const LeapTable& t) {
    std::vector<char> buf(8192);
    size_t len = 0;
    EXPECT_EQ(TLWLeapSec_WriteLsList(&t, buf.data(), buf.size(), &len), 0);
    return std::string(buf.data(), len);
}

// Parses body followed by the "#h" line of the SHA-1 of the given number texts.
int ParseWithHash(LeapTable* t, const std::string& body, const std::vector<std::string>& numbers) {
    Sha1 sha;
    for (const std::string& n : numbers) sha.Update(n.data(), n.size());
    uint32_t d[5];
    sha.Final(d);
    char line[80];
    std::snprintf(line, sizeof line, "#h\t%08x %08x %08x %08x %08x\n", d[0], d[1], d[2], d[3], d[4]);
    const std::string text = body + line;
    return TLWLeapSec_ParseLsList(t, text.data(), text.size());
}

std::vector<std::string> DataLines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

int EntryCount(const LeapTable& t) {
    int n = 0;
    for (const LeapEntry* e = t.entries; e; e = e->next) ++n;
    return n;
}

TLWDateTime Utc(int y, int mo, int d, int h, int mi, int s, double frac = 0.0) {
    TLWDateTime t{};
    t.year = static_cast<int16_t>(y);
    t.month = static_cast<uint8_t>(mo);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(h);
    t.minute = static_cast<uint8_t>(mi);
    t.second = static_cast<uint8_t>(s);
    t.fraction = frac;
    return t;
}

TEST(LeapSecCalendar, YmdMjdGoldens) {
    int32_t mjd = -1;
    EXPECT_EQ(TLWLeapSec_YmdToMjd(2000, 1, 1, &mjd), 0);
    EXPECT_EQ(mjd, 51544);
    EXPECT_EQ(TLWLeapSec_YmdToMjd(2000, 2, 30, &mjd), 3);
    EXPECT_EQ(mjd, 51604);
    mjd = -1;
    EXPECT_EQ(TLWLeapSec_YmdToMjd(2000, 13, 1, &mjd), 2);
    EXPECT_EQ(TLWLeapSec_YmdToMjd(-4700, 1, 1, &mjd), 1);
    EXPECT_EQ(mjd, -1);
    EXPECT_EQ(TLWLeapSec_YmdToMjd(2000, 2, 29, &mjd), 0);
    EXPECT_EQ(TLWLeapSec_YmdToMjd(1900, 2, 29, &mjd), 3);
    EXPECT_EQ(TLWLeapSec_YmdToMjd(1980, 1, 6, &mjd), 0);
    EXPECT_EQ(mjd, 44244);
    double f = 0;
    EXPECT_EQ(TLWLeapSec_YmdToMjdF(2018, 5, 6, &f), 0);
    EXPECT_EQ(f, 58244.0);

    // Inverse over a wide range, every 97th day.
    for (int32_t m = -600000; m < 200000; m += 97) {
        int16_t y;
        uint8_t mo, d;
        double fr;
        ASSERT_EQ(TLWLeapSec_MjdToYmd(m + 0.25, &y, &mo, &d, &fr), 0);
        int32_t back = 0;
        ASSERT_EQ(TLWLeapSec_YmdToMjd(y, mo, d, &back), 0) << m;
        ASSERT_EQ(back, m);
        EXPECT_EQ(fr, 0.25);
    }
    int16_t y = 0, doy = 0;
    double fr = 0;
    EXPECT_EQ(TLWLeapSec_MjdToYdoy(58244.5, &y, &doy, &fr), 0);
    EXPECT_EQ(y, 2018);
    EXPECT_EQ(doy, 126);
    EXPECT_EQ(fr, 0.5);
    EXPECT_EQ(TLWLeapSec_MjdToYmd(-2395520.0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TLWLeapSec_MjdToYmd(1e9, nullptr, nullptr, nullptr, nullptr), -1);

    uint8_t h = 0, mi = 0;
    double s = 0;
    TLWLeapSec_DayFracToHms(0.75 + 90.5 / 86400.0, &h, &mi, &s);
    EXPECT_EQ(h, 18);
    EXPECT_EQ(mi, 1);
    EXPECT_NEAR(s, 30.5, 1e-6);

    double dy = 0;
    EXPECT_EQ(TLWLeapSec_MjdToDecYear(51544.0, &dy), 0);
    EXPECT_DOUBLE_EQ(dy, 2000.0);
    for (double m : {15080.0, 40000.5, 58244.25, 88068.0}) {
        EXPECT_EQ(TLWLeapSec_MjdToDecYear(m, &dy), 0);
        EXPECT_NEAR(dy, 2000.0 + (m - 51544.0) / 365.25, 1e-9) << m;
    }
    EXPECT_EQ(TLWLeapSec_MjdToDecYear(1e9, &dy), -1);
}

TEST(LeapSecCalendar, GpsWeekAndMjd) {
    int32_t mjd = 0;
    double frac = -1;
    TLWLeapSec_GpsToMjd(2000, 0.0, &mjd, &frac);
    EXPECT_EQ(mjd, 58244);
    EXPECT_EQ(frac, 0.0);
    EXPECT_EQ(TLWLeapSec_GpsToMjdRc(2000, 3 * 86400 + 21600, &mjd, &frac), 0);
    EXPECT_EQ(mjd, 58247);
    EXPECT_EQ(frac, 0.25);
    int16_t week = 0;
    double sec = 0;
    TLWLeapSec_MjdToGps(58247, 0.25, &week, &sec);
    EXPECT_EQ(week, 2000);
    EXPECT_EQ(sec, 3 * 86400 + 21600);

    int64_t y, doy, h, mi;
    double s;
    gps_to_ydoyhms(2000, 0.0, &y, &doy, &h, &mi, &s);
    EXPECT_EQ(y, 2018);
    EXPECT_EQ(doy, 126);
    int64_t mo, d;
    gps_to_ymdhms(2000, 86400 + 3723.5, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 20180507);
    EXPECT_EQ(h * 100 + mi, 102);
    EXPECT_DOUBLE_EQ(s, 3.5);
    int64_t w;
    double sow;
    ydoyhms_to_gps(18, 126, 0, 0, 0.0, &w, &sow);
    EXPECT_EQ(w, 2000);
    EXPECT_EQ(sow, 0.0);
    ymdhms_to_gps(2018, 5, 7, 1, 2, 3.5, &w, &sow);
    EXPECT_EQ(w, 2000);
    EXPECT_DOUBLE_EQ(sow, 86400 + 3723.5);
    int16_t w16;
    EXPECT_EQ(mjd_to_gps(58244, 0.5, &w16, &sow), 0);
    EXPECT_EQ(w16, 2000);
    EXPECT_EQ(sow, 43200.0);
    EXPECT_EQ(mjd_to_ymd(58244, &y, &mo, &d), 0);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 20180506);
    EXPECT_EQ(mjd_to_ymd(1000000000, &y, &mo, &d), -1);

    TLWSysTime st{};
    st.wYear = 118;  // years below 1900 get 1900 added
    st.wMonth = 5;
    st.wDay = 6;
    st.wHour = 1;
    st.wMilliseconds = 250;
    daterec_to_gps(&st, &w, &sow);
    EXPECT_EQ(w, 2000);
    EXPECT_DOUBLE_EQ(sow, 3600.25);
}

TEST(LeapSecCalendar, OlderCalendarFunctions) {
    // Day of year and back over a leap and a common year.
    for (int64_t year : {2019, 2020}) {
        int64_t doy = 0;
        for (int64_t m = 1; m <= 12; ++m) {
            const int64_t len = m == 2 ? (year % 4 == 0 ? 29 : 28) : (m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31);
            for (int64_t d = 1; d <= len; ++d) {
                ASSERT_EQ(md_to_doy(year, m, d), ++doy);
                int64_t mo = 0, da = 0;
                doy_to_md(year, doy, &mo, &da);
                ASSERT_EQ(mo * 100 + da, m * 100 + d);
            }
        }
    }
    int64_t mo = 0, da = 0;
    EXPECT_EQ(doy_to_md_rc(2020, 0, &mo, &da), 0);  // stays in January, no endless walk
    EXPECT_EQ(mo, 1);

    // Year 80: 2080 for ydoyhms_to_gps, 1980 for gps_ydoy_convert.
    int64_t w;
    double sow;
    ydoyhms_to_gps(80, 1, 0, 0, 0.0, &w, &sow);
    int64_t w2080;
    double s2080;
    ymdhms_to_gps(2080, 1, 1, 0, 0, 0.0, &w2080, &s2080);
    EXPECT_EQ(w, w2080);
    int64_t week = 0, year = 80, doy = 6, h = 0, mi = 0;
    double sec = 0.0;
    gps_ydoy_convert(&week, &sow, &year, &doy, &h, &mi, &sec, 2);
    EXPECT_EQ(week, 0);
    EXPECT_EQ(sow, 0.0);
    week = 1999;
    sow = 604800.0;  // one week on
    gps_ydoy_convert(&week, &sow, &year, &doy, &h, &mi, &sec, 0);
    EXPECT_EQ(week, 2000);
    EXPECT_EQ(year, 2018);
    EXPECT_EQ(doy, 126);

    EXPECT_EQ(tai_utc_by_mjd(41316), 0);
    EXPECT_EQ(tai_utc_by_mjd(41317), 10);
    EXPECT_EQ(tai_utc_by_mjd(41499), 11);
    EXPECT_EQ(tai_utc_by_mjd(54832), 34);
    EXPECT_EQ(tai_utc_by_mjd(57753), 36);
    EXPECT_EQ(tai_utc_by_mjd(57754), 37);  // 2017-01-01
    EXPECT_EQ(gps_utc_by_mjd(57754), 18);
    EXPECT_EQ(gps_utc_at(1930, 18.0), 18);
}

TEST(LeapSecLookup, GpsUtcAroundLeapSecond) {
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(1930, 17.0), 17);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(1930, 18.0), 18);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(-1, 0.0), 0);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(0, 0.0), 0);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(100, 0.0), 1);
    EXPECT_EQ(TLWLeapSec_GpsUtc(1930 + 65536, 18.0), 18);  // week cut to 16 bits
    // Whole-second comparison of NTP seconds: the week and seconds count UTC.
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(1929, 604799.9), 17);
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(1930, 0.0), 18);
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(1851, 259199.5), 16);
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(1851, 259200.0), 17);
    int y, m, d;
    TLWLeapSec_LastChangeDate(&y, &m, &d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20161231);
}

TEST(LeapSecLookup, UtcToGpsAcrossLeapSecond) {
    struct Case {
        TLWDateTime utc;
        int week;
        double sec;
    };
    const Case cases[] = {
        {Utc(2016, 12, 31, 23, 59, 50), 1930, 7.0},  // before: +17, stays
        {Utc(2016, 12, 31, 23, 59, 59, 0.5), 1930, 16.5},
        {Utc(2017, 1, 1, 0, 0, 0), 1930, 18.0},  // first second after: +18
        {Utc(2017, 1, 1, 0, 0, 0, 0.5), 1930, 18.5},
        {Utc(2017, 1, 1, 0, 0, 1), 1930, 19.0},
        {Utc(2017, 1, 1, 0, 0, 5), 1930, 23.0},
        {Utc(2015, 7, 1, 0, 0, 2), 1851, 259219.0},
        {Utc(2018, 5, 6, 0, 0, 0), 2000, 18.0},
        {Utc(2018, 5, 5, 23, 59, 50), 2000, 8.0},  // crosses the week
    };
    for (const Case& c : cases) {
        TLWGpsTime g{};
        EXPECT_EQ(TLWLeapSec_UtcToGpsRc(&c.utc, &g), 0);
        EXPECT_EQ(g.week, c.week);
        EXPECT_DOUBLE_EQ(g.sec, c.sec) << int(c.utc.year) << "-" << int(c.utc.month) << " " << int(c.utc.second);
    }
    TLWGpsTime now{};
    EXPECT_EQ(TLWLeapSec_NowGps(&now), 0);
    EXPECT_GE(now.sec, 0.0);
    EXPECT_LT(now.sec, 604800.0);
}

TEST(LeapSecText, ExportOfBuiltInTableRoundTrips) {
    const std::string text = Export();
    const auto lines = DataLines(text);
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines.front().rfind("2524953600      19   #", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("3692217600      37   # 1930      18", 0), 0u) << lines.back();

    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), text.size()), 0);
    EXPECT_EQ(EntryCount(t), 19);
    EXPECT_EQ(t.entries->ntp, 3692217600);
    EXPECT_EQ(t.entries->week, 1930);
    EXPECT_EQ(t.entries->sec, 18.0);
    EXPECT_EQ(t.entries->tai_utc, 37);
    EXPECT_EQ(t.entries->allocated, 1);
    for (const LeapEntry* e = t.entries; e; e = e->next) {
        // Every parsed entry agrees with the process table at its own instant.
        EXPECT_EQ(TLWLeapSec_GetGpsUtc(e->week, e->sec), e->tai_utc - 19);
    }
    // The same text again into the same table: same hash, nothing changes.
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), text.size()), 1);
    EXPECT_EQ(Write(t), text);  // written again word for word
    TLWLeapSec_FreeTable(&t);
    EXPECT_EQ(t.entries, nullptr);

    // Too small a buffer: -1 and nothing past it.
    char small[64];
    std::memset(small, 'x', sizeof small);
    size_t len = 0;
    EXPECT_EQ(TLWLeapSec_ExportLsList(small, 40, &len), -1);
    EXPECT_EQ(small[40], 'x');
    EXPECT_EQ(TLWLeapSec_ExportLsList(nullptr, 40, &len), -1);
    EXPECT_EQ(TLWLeapSec_ExportLsList(small, 40, nullptr), -1);
}

TEST(LeapSecText, MalformedTexts) {
    const std::string good = Export();
    LeapTable t{};
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, nullptr, 5), -40);
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, good.data(), 0), -40);
    EXPECT_EQ(TLWLeapSec_ParseLsList(nullptr, good.data(), good.size()), -1);

    // One bit of the hash line flipped.
    std::string bad = good;
    const size_t h = bad.find("#h\t");
    ASSERT_NE(h, std::string::npos);
    bad[h + 3] = bad[h + 3] == '0' ? '1' : '0';
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, bad.data(), bad.size()), -45);
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(bad.data(), bad.size()), -45);
    EXPECT_EQ(t.entries, nullptr);

    // No hash line; a changed data value.
    std::string nohash = good.substr(0, h);
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, nohash.data(), nohash.size()), -45);
    std::string changed = good;
    const size_t p = changed.find("      37");
    changed[p + 7] = '8';
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, changed.data(), changed.size()), -45);

    // Header lines missing, hash right.
    EXPECT_EQ(ParseWithHash(&t, "#@\t4007750339\n", {"4007750339"}), -46);
    EXPECT_EQ(ParseWithHash(&t, "#$\t3982262400\n", {"3982262400"}), -47);
    EXPECT_EQ(ParseWithHash(&t, "#$\t0\n#@\t4007750339\n", {"4007750339"}), -46);  // 0 is no value
    EXPECT_EQ(t.entries, nullptr);
    // Data lines of the wrong form are neither kept nor hashed.
    EXPECT_EQ(ParseWithHash(&t,
                            "#$ 3982262400\n#@ 4007750339\n3692217600 37 # ok\n3692217600x37\n"
                            "0 37\n3692217600 \nabc 1\n3692217600 x\n",
                            {"3982262400", "4007750339", "3692217600", "37"}),
              0);
    EXPECT_EQ(EntryCount(t), 1);
    TLWLeapSec_FreeTable(&t);

    // A good text without entries parses but is refused as an update.
    LeapTable none{};
    none.update_ntp = 3982262400;
    none.expiry_ntp = 4100000000;
    const std::string empty = Write(none);
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, empty.data(), empty.size()), 0);
    EXPECT_EQ(t.entries, nullptr);
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(empty.data(), empty.size()), -2);
    TLWLeapSec_FreeTable(&t);

    // Binary noise, overlong lines, NUL bytes and CR line ends never read past the text.
    std::string noise(3000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 256);
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, noise.data(), noise.size()), -45);
    std::string crlf;
    for (char c : good) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, crlf.data(), crlf.size()), 0);
    EXPECT_EQ(EntryCount(t), 19);
    TLWLeapSec_FreeTable(&t);
    std::string nul = good;
    std::replace(nul.begin(), nul.end(), '\n', '\0');
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, nul.data(), nul.size()), 0);
    TLWLeapSec_FreeTable(&t);
    std::string long_comment = "#" + std::string(500, 'c') + "\n" + good;
    EXPECT_EQ(TLWLeapSec_ParseLsList(&t, long_comment.data(), long_comment.size()), 0);
    TLWLeapSec_FreeTable(&t);
    // A text cut in the middle of a line.
    EXPECT_LT(TLWLeapSec_ParseLsList(&t, good.data(), good.size() / 2), 0);
    EXPECT_EQ(t.entries, nullptr);
}

TEST(LeapSecText, FileReader) {
    LeapTable t{};
    EXPECT_EQ(read_lsf_file(nullptr, "x"), -2);
    EXPECT_EQ(read_lsf_file(&t, nullptr), -3);
    EXPECT_EQ(read_lsf_file(&t, ""), -3);
    EXPECT_EQ(read_lsf_file(&t, "/nonexistent/leap-seconds.list"), -10);
    EXPECT_EQ(TLWLeapSec_LoadLsFile(nullptr), -1);
    EXPECT_EQ(TLWLeapSec_LoadLsFile("/nonexistent/leap-seconds.list"), -10);

    const std::string big_path = ::testing::TempDir() + "gnss_leap_big.list";
    {
        std::ofstream f(big_path, std::ios::binary);
        f << std::string(65537, '#');
    }
    EXPECT_EQ(read_lsf_file(&t, big_path.c_str()), -32);
    std::remove(big_path.c_str());

    const std::string path = ::testing::TempDir() + "gnss_leap_ok.list";
    {
        std::ofstream f(path, std::ios::binary);
        f << Export();
    }
    EXPECT_EQ(read_lsf_file(&t, path.c_str()), 0);
    EXPECT_EQ(EntryCount(t), 19);
    TLWLeapSec_FreeTable(&t);
    EXPECT_EQ(TLWLeapSec_LoadLsFile(path.c_str()), 1);  // not newer than the process table
    std::remove(path.c_str());
}

TEST(LeapSecTable, DebianList) {
    const char* path = "/usr/share/zoneinfo/leap-seconds.list";
    std::ifstream f(path, std::ios::binary);
    if (!f) GTEST_SKIP() << path << " not installed";
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), text.size()), 0);
    // 1972..1979 are hashed but not kept: 1981-07-01 .. 2017-01-01.
    EXPECT_EQ(EntryCount(t), 18);
    EXPECT_EQ(t.entries->ntp, 3692217600);
    EXPECT_EQ(t.entries->tai_utc, 37);
    EXPECT_EQ(t.entries->week, 1930);
    EXPECT_EQ(t.entries->sec, 18.0);
    // Whether the list replaces the built-in table depends only on its expiry
    // (both end with the step of 2017-01-01), so the test follows the tzdata
    // that is installed instead of the date it was written on.
    constexpr int64_t kBuiltinExpiry = 4007750339;  // 2026-12-31
    if (t.expiry_ntp <= kBuiltinExpiry) {
        TLWLeapSec_FreeTable(&t);
        // Older than the built-in table: not installed.
        EXPECT_EQ(TLWLeapSec_UpdateFromLsList(text.data(), text.size()), 1);
        EXPECT_EQ(TLWLeapSec_LoadLsFile(path), 1);
        return;
    }
    // A later list replaces the built-in table; shown on a private copy of it so
    // that the process table stays as the other tests expect it.
    const std::string own = Export();
    LeapTable builtin{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&builtin, own.data(), own.size()), 0);
    builtin.expiry_ntp = kBuiltinExpiry;
    LeapEntry* old = nullptr;
    EXPECT_EQ(leap_install_into(&builtin, &t, &old), 0);
    EXPECT_EQ(builtin.entries->ntp, 3692217600);
    LeapTable gone{};
    gone.entries = old;
    TLWLeapSec_FreeTable(&gone);
    TLWLeapSec_FreeTable(&builtin);
    TLWLeapSec_FreeTable(&t);
}

// Every change of the process table in one place, in a fixed order; the
// table is put back at the end.
TEST(LeapSecTable, InstallAndAnnounceOnProcessTable) {
    const TLWLeapSecTableKeeper keep;
    int y, m, d;
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    int32_t week = 0;
    double sec = 0;
    TLWLeapSec_ExpiryGps(&week, &sec);
    if (y == 2026) {  // built-in table still in place
        EXPECT_EQ(y * 10000 + m * 100 + d, 20261231);
        EXPECT_EQ(week, 2451);
        EXPECT_EQ(sec, 345600.0);
    }

    // A list with a later expiry (2100-06-28) and the same entries is installed.
    const std::string text = Export();
    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), text.size()), 0);
    int32_t exp_mjd = 0;
    TLWLeapSec_YmdToMjd(2100, 6, 28, &exp_mjd);
    t.expiry_ntp = (exp_mjd - 15020) * int64_t{86400};
    const std::string later = Write(t);
    TLWLeapSec_FreeTable(&t);
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(later.data(), later.size()), 0);
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 21000628);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(1930, 18.0), 18);
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(1930, 17.0), 17);
    EXPECT_EQ(Export(), later);  // export -> parse round trip
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(later.data(), later.size()), 1);
    // A still later list replaces the installed one, which stays allocated.
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, later.data(), later.size()), 0);
    t.expiry_ntp += 86400;
    const std::string latest = Write(t);
    TLWLeapSec_FreeTable(&t);
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(latest.data(), latest.size()), 0);
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 21000629);

    EXPECT_EQ(TLWLeapSec_Install(nullptr), -1);
    LeapTable empty{};
    empty.expiry_ntp = INT64_MAX;
    EXPECT_EQ(TLWLeapSec_Install(&empty), 1);  // never replaces the list by nothing
    EXPECT_EQ(TLWLeapSec_UpdateFromLsList(nullptr, 3), -1);

    // Announcements without a change and with an earlier expiry change nothing.
    EXPECT_EQ(TLWLeapSec_AddAnnounced(2016, 12, 18, 18, 2017, 6), 1);
    EXPECT_EQ(TLWLeapSec_AddAnnounced(2016, 13, 18, 19, 2017, 6), -1);
    EXPECT_EQ(TLWLeapSec_AddAnnounced(1899, 12, 18, 19, 2017, 6), -1);
    EXPECT_EQ(DataLines(Export()).size(), 19u);
}

// Announcement and install rules on a table of the test's own.
TEST(LeapSecTable, AnnounceAndInstallRules) {
    const std::string text = Export();
    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), text.size()), 0);
    const int64_t update = t.update_ntp;

    // An expiry month or year outside the calendar changes nothing.
    EXPECT_EQ(leap_add_announced_to(&t, 2090, 12, 19, 20, 2091, 13), -1);
    EXPECT_EQ(leap_add_announced_to(&t, 2090, 12, 19, 20, 1899, 6), -1);
    EXPECT_EQ(EntryCount(t), 19);
    EXPECT_EQ(t.update_ntp, update);

    // December 2090, +1: new entry at 2091-01-01 00:00 UTC, expiry 2091-06-30 00:00 UTC.
    ASSERT_EQ(leap_add_announced_to(&t, 2090, 12, 19, 20, 2091, 6), 0);
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(2091, 1, 1, &mjd);
    ASSERT_EQ(EntryCount(t), 20);
    EXPECT_EQ(t.entries->ntp, (mjd - 15020) * int64_t{86400});
    EXPECT_EQ(t.entries->tai_utc, 38);
    EXPECT_EQ(t.entries->allocated, 1);
    TLWLeapSec_YmdToMjd(2091, 6, 30, &mjd);
    EXPECT_EQ(t.expiry_mjd, mjd);
    EXPECT_EQ(t.expiry_ntp, (mjd - 15020) * int64_t{86400});
    EXPECT_EQ(t.update_ntp, update + 1);
    EXPECT_EQ(t.hash[0], 0u);
    const LeapEntry* e = t.entries;
    EXPECT_EQ(leap_gps_utc_in(&t, e->week, e->sec), 19);
    EXPECT_EQ(leap_gps_utc_in(&t, e->week, e->sec - 1.0), 18);

    // The same announcement again: nothing to change; a new value at the same instant changes it.
    EXPECT_EQ(leap_add_announced_to(&t, 2090, 12, 19, 20, 2091, 6), 1);
    EXPECT_EQ(leap_add_announced_to(&t, 2090, 12, 20, 21, 2091, 6), 0);
    EXPECT_EQ(t.entries->tai_utc, 39);
    EXPECT_EQ(EntryCount(t), 20);
    // No change announced and the value already in force: nothing added, later expiry taken.
    EXPECT_EQ(leap_add_announced_to(&t, 2095, 5, 20, 20, 2096, 12), 0);
    EXPECT_EQ(EntryCount(t), 20);
    // Written and parsed again, the announced table is whole.
    const std::string again = Write(t);
    LeapTable u{};
    EXPECT_EQ(TLWLeapSec_ParseLsList(&u, again.data(), again.size()), 0);
    EXPECT_EQ(EntryCount(u), 20);

    // Install rules: later expiry, or a newer newest entry; else 1.
    LeapTable dst{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&dst, text.data(), text.size()), 0);
    LeapEntry* old = nullptr;
    LeapTable older{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&older, text.data(), text.size()), 0);
    older.expiry_ntp -= 86400;
    EXPECT_EQ(leap_install_into(&dst, &older, &old), 1);
    EXPECT_EQ(old, nullptr);
    u.expiry_ntp = dst.expiry_ntp - 86400;  // earlier expiry, newer entry
    EXPECT_EQ(leap_install_into(&dst, &u, &old), 0);
    EXPECT_EQ(u.entries, nullptr);
    EXPECT_EQ(EntryCount(dst), 20);
    LeapTable gone{};
    gone.entries = old;
    TLWLeapSec_FreeTable(&gone);
    TLWLeapSec_FreeTable(&older);
    TLWLeapSec_FreeTable(&dst);
    TLWLeapSec_FreeTable(&t);
}

}  // namespace
