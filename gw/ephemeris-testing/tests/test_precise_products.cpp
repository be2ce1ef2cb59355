/*
 * Exercises the readers and lookups for SP3 orbits, RINEX clock files and ANTEX satellite antennas
 * against one day of IGS products from the shared test data, and against hand-built broken inputs.
 * Each reader fills a product structure from a stream and returns 0, or -1 with a message. The
 * lookup calls (sp3_position, sp3_clock, clk_bias, atx_sat_find, atx_pattern) then query that
 * structure by satellite name and GPS seconds. A test whose data file is absent is skipped rather
 * than failed.
 */
#include "ephemeris_testing/precise_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

using namespace ephtest;

namespace {

// Directory prefix built from the shared test-data macro; the file names below are appended to it.
const std::string kRinex = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";
// Midnight of the products' day in GPS seconds, the time origin for every query below.
const double kDayStart = gps_seconds_of(2010, 7, 1, 0, 0, 0.0);

// Opens in binary mode and only reports whether the open succeeded, so callers can skip the test
// when the file is absent.
bool open(const std::string& path, std::ifstream* in) {
    in->open(path, std::ios::binary);
    return in->is_open();
}

// Euclidean distance in the units of the inputs; positions here are metres, so 0.03 means 3 cm.
double dist(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

// The day's IGS orbits: 32 satellites at 96 epochs of 15 min; G01 and G25
// have no clock; the samples are kept exactly and interpolation is smooth:
// an epoch left out is recovered from its neighbours within 3 cm.
TEST(PreciseProducts, Sp3OfTheDay) {
    std::ifstream in;
    if (!open(kRinex + "igs15904.sp3", &in)) GTEST_SKIP() << "no " << kRinex << "igs15904.sp3";
    Sp3Products p;
    std::string err;
    ASSERT_EQ(sp3_read(in, &p, &err), 0) << err;
    EXPECT_EQ(p.sats.size(), 32u);
    EXPECT_EQ(p.times.size(), 96u);
    EXPECT_EQ(p.interval, 900.0);
    EXPECT_EQ(p.pcv_model, "IGS05_1585");
    EXPECT_EQ(p.times.front(), kDayStart);
    EXPECT_EQ(std::fmod(kDayStart, 604800.0), 345600.0);  // Thursday of week 1590
    const int g01 = p.sat_index(sat_name('G', 1)), g02 = p.sat_index(sat_name('G', 2));
    ASSERT_GE(g01, 0);
    ASSERT_GE(g02, 0);
    EXPECT_FALSE(p.at(0, g01).has_clk);
    EXPECT_FALSE(p.at(0, p.sat_index(sat_name('G', 25))).has_clk);
    EXPECT_TRUE(p.at(0, g01).has_pos);
    EXPECT_DOUBLE_EQ(p.at(0, g02).pos[0], -14889160.729);
    EXPECT_DOUBLE_EQ(p.at(0, g02).clk, 269.108429e-6);

    double x[3], c = 0.0;
    // The query falls exactly on the second sample, so interpolation must return that sample to
    // within a micrometre.
    ASSERT_TRUE(sp3_position(p, sat_name('G', 2), kDayStart + 900.0, x));
    EXPECT_LT(dist(x, p.at(1, g02).pos), 1e-6);
    // One second before the first epoch yields false: the lookup does not extrapolate.
    EXPECT_FALSE(sp3_position(p, sat_name('G', 2), kDayStart - 1.0, x));
    EXPECT_FALSE(sp3_position(p, sat_name('G', 33), kDayStart, x));
    ASSERT_TRUE(sp3_clock(p, sat_name('G', 2), kDayStart + 450.0, &c));
    // 450 s is midway through the 900 s interval, so a linear clock gives the mean of samples 0
    // and 1.
    EXPECT_NEAR(c, 0.5 * (p.at(0, g02).clk + p.at(1, g02).clk), 1e-18);
    EXPECT_FALSE(sp3_clock(p, sat_name('G', 1), kDayStart, &c));

    // Leave out one epoch in the first hour and interpolate it back over the
    // doubled gap.
    Sp3Products thin = p;
    // k = 3 is the 00:45 epoch; removing it leaves 00:30 and 01:00 as neighbours, an 1800 s gap.
    const std::size_t k = 3, n = p.sats.size();
    thin.times.erase(thin.times.begin() + k);
    // data is epoch-major with n entries per epoch, so with n = 32 this erases indices 96 to 127,
    // the whole epoch.
    thin.data.erase(thin.data.begin() + k * n, thin.data.begin() + (k + 1) * n);
    for (int s = 0; s < static_cast<int>(n); ++s) {
        ASSERT_TRUE(sp3_position(thin, p.sats[s], p.times[k], x));
        EXPECT_LT(dist(x, p.at(k, s).pos), 0.03) << p.sats[s].data();
    }
}

// The clock file holds 30 satellites every 5 min up to 00:55, the same values
// as the orbit file at its epochs; between samples the bias is linear.
TEST(PreciseProducts, ClockFileOfTheDay) {
    std::ifstream in;
    if (!open(kRinex + "igs15904.clk", &in)) GTEST_SKIP() << "no " << kRinex << "igs15904.clk";
    ClkProducts p;
    std::string err;
    ASSERT_EQ(clk_read(in, &p, &err), 0) << err;
    EXPECT_EQ(p.sats.size(), 30u);
    // Satellites without clock values are absent from the clock file, so their index is negative.
    EXPECT_LT(p.sat_index(sat_name('G', 1)), 0);
    EXPECT_LT(p.sat_index(sat_name('G', 25)), 0);
    const auto& g02 = p.samples[p.sat_index(sat_name('G', 2))];
    // Twelve samples 300 s apart run from 0 s to 3300 s, which is 00:55.
    ASSERT_EQ(g02.size(), 12u);
    EXPECT_EQ(g02.front().first, kDayStart);
    EXPECT_EQ(g02.back().first, kDayStart + 3300.0);
    EXPECT_DOUBLE_EQ(g02.front().second, 2.691084288582e-04);
    double b = 0.0;
    // 150 s lies midway between the first two samples, so linear interpolation gives their mean.
    ASSERT_TRUE(clk_bias(p, sat_name('G', 2), kDayStart + 150.0, &b));
    EXPECT_NEAR(b, 0.5 * (g02[0].second + g02[1].second), 1e-18);
    // One second past the last sample is outside the data and yields false.
    EXPECT_FALSE(clk_bias(p, sat_name('G', 2), kDayStart + 3301.0, &b));
    EXPECT_FALSE(clk_bias(p, sat_name('G', 1), kDayStart, &b));

    std::ifstream sp3in;
    // Returns instead of skipping, so the checks above still count when only the orbit file is
    // absent.
    if (!open(kRinex + "igs15904.sp3", &sp3in)) return;
    Sp3Products sp3;
    ASSERT_EQ(sp3_read(sp3in, &sp3, &err), 0) << err;
    for (const SatName& s : p.sats) {
        double a = 0.0, c = 0.0;
        // 2700 s (00:45) is a multiple of both 300 and 900, so it is a sample in both files and
        // the values must agree.
        ASSERT_TRUE(clk_bias(p, s, kDayStart + 2700.0, &a));
        ASSERT_TRUE(sp3_clock(sp3, s, kDayStart + 2700.0, &c));
        EXPECT_NEAR(a, c, 1e-12) << s.data();
    }
}

// Satellite antennas of igs05.atx: the block in force on the day of the
// products, with its first-frequency offset in metres (x, y, z of the body
// frame); receiver antennas are passed over.
TEST(PreciseProducts, AntexSatelliteBlocks) {
    std::ifstream in;
    if (!open(kAntex, &in)) GTEST_SKIP() << "no " << kAntex;
    std::vector<AtxSatAntenna> list;
    std::string err;
    ASSERT_EQ(atx_sat_read(in, &list, &err), 0) << err;
    EXPECT_EQ(list.size(), 107u);  // 55 GPS, 52 GLONASS
    // Expected block, SVN, and the x and z of the first-frequency offset; y is expected to be zero
    // in every case.
    struct Case {
        int prn;
        const char* type;
        const char* svn;
        double x, z;
    };
    // clang-format off
    const Case cases[] = {
        {1, "BLOCK IIR-M", "G049", 0.0,   0.700},
        {3, "BLOCK IIA",   "G033", 0.279, 2.619},
    };
    // clang-format on
    for (const Case& c : cases) {
        const AtxSatAntenna* a = atx_sat_find(list, sat_name('G', c.prn), kDayStart);
        ASSERT_NE(a, nullptr) << c.prn;
        EXPECT_EQ(a->type, c.type);
        EXPECT_EQ(a->svn, c.svn);
        // The offset is looked up by frequency code; a code the antenna lacks gives null, as the
        // check on G05 shows.
        const AtxFreqOffset* o = a->offset("G01");
        ASSERT_NE(o, nullptr);
        EXPECT_DOUBLE_EQ(o->neu_m[0], c.x);
        EXPECT_DOUBLE_EQ(o->neu_m[1], 0.0);
        EXPECT_DOUBLE_EQ(o->neu_m[2], c.z);
        EXPECT_EQ(a->offset("G05"), nullptr);
    }
    // G01 was SVN 32 until 2008-10-16 and SVN 37 from 2008-10-23; in the week
    // between no block is in force.
    const AtxSatAntenna* old = atx_sat_find(list, sat_name('G', 1), gps_seconds_of(2000, 1, 1, 0, 0, 0.0));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->svn, "G032");
    // This date falls in the week between the two blocks, so no antenna is found.
    EXPECT_EQ(atx_sat_find(list, sat_name('G', 1), gps_seconds_of(2008, 10, 20, 0, 0, 0.0)), nullptr);
    ASSERT_NE(atx_sat_find(list, sat_name('G', 1), gps_seconds_of(2008, 12, 1, 0, 0, 0.0)), nullptr);
    EXPECT_EQ(atx_sat_find(list, sat_name('G', 1), gps_seconds_of(2008, 12, 1, 0, 0, 0.0))->svn, "G037");
    // A date before any G01 block also finds nothing.
    EXPECT_EQ(atx_sat_find(list, sat_name('G', 1), gps_seconds_of(1985, 1, 1, 0, 0, 0.0)), nullptr);
    // G01's pattern (IIR-M, nadir 0..14 deg in steps of 1): 10.70 10.10 8.00
    // ... at the nodes, linear between them; none beyond the row.
    const AtxSatAntenna* g01 = atx_sat_find(list, sat_name('G', 1), kDayStart);
    ASSERT_NE(g01, nullptr);
    double mm = 0.0;
    ASSERT_TRUE(atx_pattern(*g01, "G01", 0.0, &mm));
    EXPECT_DOUBLE_EQ(mm, 10.70);
    // The second frequency's row gives the same 8.00 mm at the 2 deg node.
    ASSERT_TRUE(atx_pattern(*g01, "G02", 2.0, &mm));
    EXPECT_DOUBLE_EQ(mm, 8.00);
    ASSERT_TRUE(atx_pattern(*g01, "G01", 1.25, &mm));
    // 1.25 deg is a quarter of the way from the 1 deg node to the 2 deg node: 10.10 + 0.25 * (8.00
    // - 10.10) = 9.575.
    EXPECT_NEAR(mm, 10.10 + 0.25 * (8.00 - 10.10), 1e-12);
    // 14.5 deg lies beyond the last node at 14 deg, and no value is extrapolated.
    EXPECT_FALSE(atx_pattern(*g01, "G01", 14.5, &mm));
    EXPECT_FALSE(atx_pattern(*g01, "G05", 1.0, &mm));
    // With the receiver antennas: every antenna of the file in its order.
    in.clear();
    in.seekg(0);
    std::vector<AtxSatAntenna> all;
    ASSERT_EQ(atx_read_all(in, &all, &err), 0) << err;
    // 323 antennas in all; 323 - 107 satellite antennas = 216 with an empty satellite name, the
    // count checked next.
    EXPECT_EQ(all.size(), 323u);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const AtxSatAntenna& a) { return a.sat[0] == 0; }), 216);
}

// Broken input fails with a text and never reads past what it was given.
TEST(PreciseProducts, BrokenInputFails) {
    const std::string sp3_head =
        "#cP2010  7  1  0  0  0.00000000      96 ORBIT IGS05 HLM  IGS\n"
        "## 1590 345600.00000000   900.00000000 55378 0.0000000000000\n"
        "+    2   G01G02  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0\n";
    const std::string epoch0 = "*  2010  7  1  0  0  0.00000000\n";
    const std::string p01 = "PG01  18392.619117   7490.690408 -17846.346485 999999.999999\n";
    // Sixty blanks fill the data columns, so the record label that follows starts in column 61.
    const std::string ath = std::string(60, ' ');
    const std::string atx_head = "     1.4            M" + std::string(39, ' ') + "ANTEX VERSION / SYST\n";
    const std::string clk_head =
        "     3.00           C" + std::string(39, ' ') + "RINEX VERSION / TYPE\n" + ath + "END OF HEADER\n";
    struct Case {
        int kind;  // 0 SP3, 1 clock, 2 ANTEX
        std::string text;
        const char* err;
    };
    // Each case breaks one rule of its format; err is the expected message without any line
    // suffix.
    const Case cases[] = {
        {0, "x\n", "not an SP3-c/d file"},
        {0, sp3_head + epoch0 + p01 + std::string(300, 'x') + "\n", "line too long"},
        {0, sp3_head + "*  2010 13  1  0  0  0.00000000\n", "bad epoch line"},
        {0, sp3_head + epoch0 + "PG03  1.0 2.0 3.0 0.0\n", "satellite not in the header"},
        {0, sp3_head + epoch0 + p01 + p01, "satellite twice in an epoch"},
        {0, sp3_head + epoch0 + "PG01  18392.619117   7490.6904xx -17846.346485 999999.999999\n", "bad position"},
        {0, sp3_head + epoch0 + epoch0, "epochs out of order"},
        {0, sp3_head, "no epochs"},
        {0, "#cP2010\n" + epoch0, "epoch before the satellite list"},
        {1, "     2.00           O\n", "not a RINEX clock file (version 2 to 3.02)"},
        {1, clk_head + "AS G02  2010 07 01 00 00  0.000000  2    2.69108428858xe-04\n", "bad clock record"},
        {1,
         clk_head + "AS G02  2010 07 01 00 05  0.000000  2    2.691084288582e-04\n"
                    "AS G02  2010 07 01 00 00  0.000000  2    2.691084288582e-04\n",
         "records out of time order"},
        {1, "     3.00           C" + std::string(39, ' ') + "RINEX VERSION / TYPE\n", "no END OF HEADER"},
        {2, "x\n", "not an ANTEX file"},
        {2, atx_head + ath + "START OF ANTENNA\n" + ath + "START OF ANTENNA\n", "antenna not ended"},
        {2,
         atx_head + ath + "START OF ANTENNA\nBLOCK IIA           G03" + std::string(37, ' ') +
             "TYPE / SERIAL NO\n   G01" + std::string(54, ' ') + "START OF FREQUENCY\n" + ath + "END OF ANTENNA\n",
         "END OF ANTENNA out of place"},
        {2,
         atx_head + ath + "START OF ANTENNA\nBLOCK IIA           G03" + std::string(37, ' ') +
             "TYPE / SERIAL NO\n  1996     3    28     0     0    0.000000x" + std::string(17, ' ') + "VALID FROM\n",
         "bad validity epoch"},
        {2,
         atx_head + ath + "START OF ANTENNA\nBLOCK IIA           G03" + std::string(37, ' ') +
             "TYPE / SERIAL NO\n     0.0  14.0   0.0" + std::string(40, ' ') + "ZEN1 / ZEN2 / DZEN\n",
         "bad zenith grid"},
        {2,
         atx_head + ath + "START OF ANTENNA\nBLOCK IIA           G03" + std::string(37, ' ') +
             "TYPE / SERIAL NO\n   G01" + std::string(54, ' ') + "START OF FREQUENCY\n   NOAZI    1.00    2.x0\n",
         "bad pattern value"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::string err;
        int rc = 0;
        if (c.kind == 0) {
            Sp3Products p;
            rc = sp3_read(in, &p, &err);
        } else if (c.kind == 1) {
            ClkProducts p;
            rc = clk_read(in, &p, &err);
        } else {
            std::vector<AtxSatAntenna> p;
            rc = atx_sat_read(in, &p, &err);
        }
        EXPECT_EQ(rc, -1) << c.err;
        // The reader may append " (line ...)" to its message; substr keeps the text before it, or
        // the whole text when find returns npos.
        EXPECT_EQ(err.substr(0, err.find(" (line")), c.err);
    }
}
