/*
 * Tests the text listings that compare two ephemeris records of one system field by field: a
 * caption line, a column header, then one line per field with SET1, SET2 and a difference column.
 * diff_listing lets the printer allocate the text and checks that the reported length matches it;
 * lines_of, values_of and has cut up and search the result. The tests cover the GPS layout, the
 * sign of the difference, buffer and argument rules, each system's widths and units, the Galileo
 * health lines, and that the dispatcher gives the same text as each system's own printer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_print.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_tables.h"

namespace {

std::string diff_listing(int gnss, const void* a, const void* b, const char* caption = "T") {
    char* buf = nullptr;
    uint32_t len = 0;
    // A null buffer asks the printer to allocate, and the caller frees the result with free. The
    // caption appears between the angle brackets of the first line.
    EXPECT_EQ(kx_eph_print_diff(&buf, &len, gnss, a, b, caption), 0);
    std::string s = buf ? buf : "";
    EXPECT_EQ(len, s.size());
    std::free(buf);
    return s;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    // The newline that getline strips is put back, so lines compare equal to format strings ending
    // in "\n".
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
}

bool has(const std::string& s, const std::string& line) { return s.find(line) != std::string::npos; }

// The three value columns of a field line (" [nn] LABEL: v1 v2 v3 [unit]").
std::vector<std::string> values_of(const std::string& line) {
    // The text after the first colon is split into at most three words. The unit in brackets would
    // be the fourth word and is never read.
    std::istringstream in(line.substr(line.find(':') + 1));
    std::vector<std::string> v;
    for (std::string w; v.size() < 3 && in >> w;) v.push_back(w);
    return v;
}

GPS_KXEPH gps_g02() {
    GPS_KXEPH g = gps_from_row(kNavG02);
    g.WEEK = 1590;
    g.URA = 0;
    // URA 0 and DURA 2.0 make the DURA line predictable.
    g.DURA = 2.0;
    return g;
}

TEST(DiffListings, IdenticalGpsSetsDifferOnlyInTheSatellite) {
    const GPS_KXEPH g = gps_g02();
    const std::string s = diff_listing(GNSS_SYS_GPS, &g, &g, "same");
    const std::vector<std::string> lines = lines_of(s);
    // Caption, header, 32 fields and 7 lines in semicircles.
    ASSERT_EQ(lines.size(), 2u + 32u + 7u) << s;
    EXPECT_EQ(lines[0], "GPS D/NAV Ephemeris Difference: <same>\n");
    char want[256];
    std::snprintf(want, sizeof want, " [ID] PARAMETER %26s %26s %26s", "SET1", "SET2", "DIFFERENCE\n");
    EXPECT_EQ(lines[1], want);
    // Each column is 27 characters: 24 spaces before the three-character "G02". The difference
    // column repeats the satellite instead of a number.
    const std::string col = std::string(24, ' ') + "G02";
    EXPECT_EQ(lines[2], " [ 1] PRN     :" + col + col + col + "\n");
    std::snprintf(want, sizeof want, " [%2d] WEEK    : %26ld %26ld %26ld\n", 2, 1590L, 1590L, 0L);
    EXPECT_EQ(lines[3], want);
    // From WEEK on, every field's third value parses as 0. The PRN line is left out because its
    // values do not parse as numbers.
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::vector<std::string> v = values_of(lines[i]);
        ASSERT_EQ(v.size(), 3u) << lines[i];
        EXPECT_EQ(std::strtod(v[2].c_str(), nullptr), 0.0) << lines[i];
    }
    // DN is listed in semicircles, divided by 3.1415926535898, while OMEGADOT stays in radians per
    // second.
    std::snprintf(want, sizeof want, " [%2d] DN      : %26.17e %26.17e %26.17e [sc/s]\n", 12, g.DN / 3.1415926535898,
                  g.DN / 3.1415926535898, 0.0);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] OMEGADOT: %26.17e %26.17e %26.17e [rad/s]\n", 25, g.OMEGADOT, g.OMEGADOT,
                  0.0);
    EXPECT_TRUE(has(s, want)) << s;
    // DURA is printed with one decimal: "2.0" right-aligned in 26 characters in the first column,
    // and in 27 characters with the separating space in the others.
    EXPECT_TRUE(has(s, " [28] DURA    : " + std::string(23, ' ') + "2.0" + std::string(24, ' ') + "2.0" +
                           std::string(24, ' ') + "0.0 [m]\n"))
        << s;
}

TEST(DiffListings, DifferenceColumnIsSet2MinusSet1) {
    const GPS_KXEPH a = gps_g02();
    GPS_KXEPH b = a;
    b.WEEK = 1591;
    b.IODE = 99;
    b.AF0 = a.AF0 + 0.5;
    b.CODE_L2 = -1;
    const std::string s = diff_listing(GNSS_SYS_GPS, &a, &b);
    char want[256];
    // The difference column is SET2 minus SET1: WEEK 1591 - 1590 = 1, and CODE_L2 gives -1 minus
    // SET1's value.
    std::snprintf(want, sizeof want, " [%2d] WEEK    : %26ld %26ld %26ld\n", 2, 1590L, 1591L, 1L);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] IODE    : %26ld %26ld %26ld\n", 5, long(a.IODE), 99L, 99L - a.IODE);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] AF0     : %26.17e %26.17e %26.17e [s]\n", 11, a.AF0, b.AF0, b.AF0 - a.AF0);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] CODE_L2 : %26ld %26ld %26ld [-]\n", 31, long(a.CODE_L2), -1L,
                  -1L - a.CODE_L2);
    EXPECT_TRUE(has(s, want)) << s;
}

// Buffer and argument handling; a refused call leaves no difference record
// behind (the leak checker of the sanitizer build sees every path).
TEST(DiffListings, BuffersAndResults) {
    const GPS_KXEPH g = gps_g02();
    struct Case {
        const char* what;
        uint32_t size;  // 0: no buffer given
        bool give_len;
        int gnss;
        bool null_rec;
        int rc;
    };
    // clang-format off
    const Case cases[] = {
        {"buffer of 8191 bytes",    8191,  true,  0, false, KX_EPH_NO_MEMORY},
        {"buffer of 8192 bytes",    8192,  true,  0, false, 0},
        {"buffer without length",   8192,  false, 0, false, 0},
        {"allocated buffer",        0,     true,  0, false, 0},
        {"GNSS index 7",            0,     true,  7, false, KX_EPH_BAD_GNSS},
        {"GNSS index -1",           0,     true, -1, false, KX_EPH_BAD_GNSS},
        {"no record",               0,     true,  0, true,  KX_EPH_MISSING_ARG},
    };
    // clang-format on
    const std::string full = diff_listing(0, &g, &g, nullptr);
    // The full listing is checked to be shorter than 8192 bytes, yet a caller buffer of 8191 bytes
    // is refused. So the size test is against a fixed minimum of 8192, not against the listing's
    // length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The caller's buffer is filled with 'x' so that any write made before a refusal would
        // show.
        std::vector<char> mine(c.size ? c.size : 1, 'x');
        char* buf = c.size ? mine.data() : nullptr;
        uint32_t len = c.size;
        const int rc =
            kx_eph_print_diff(&buf, c.give_len ? &len : nullptr, c.gnss, &g, c.null_rec ? nullptr : &g, nullptr);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(std::string(buf), full);
            if (c.give_len) {
                EXPECT_EQ(len, full.size());
            }
            EXPECT_LT(full.size(), 8192u);
        } else if (c.size) {
            // A refused call has not written into a caller-given buffer.
            EXPECT_EQ(mine[0], 'x');  // untouched
        }
        // Only buffers the printer allocated are freed here. After a refused call without a
        // buffer, buf may be null.
        if (!c.size) std::free(buf);
    }
    // A null pointer for the buffer itself is refused as a missing argument.
    EXPECT_EQ(kx_eph_print_diff(nullptr, nullptr, 0, &g, &g, nullptr), KX_EPH_MISSING_ARG);
}

TEST(DiffListings, SystemLines) {
    std::string s;
    char want[256];

    BDS_KXEPH c1, c2;
    kx_eph_init_bds_set(&c1);
    c1.PRN = 7;
    c2 = c1;
    c2.AODE = 3;
    // A null caption prints as "<>". BeiDou columns are one character wider than the GPS ones, and
    // no field is listed in semicircles.
    s = diff_listing(GNSS_SYS_BDS, &c1, &c2, nullptr);
    EXPECT_EQ(lines_of(s)[0], "Beidou Ephemeris Difference: <>\n");
    std::snprintf(want, sizeof want, " [ID] PARAMETER  %27s %27s %27s", "SET1", "SET2", "DIFFERENCE\n");
    EXPECT_EQ(lines_of(s)[1], want);
    std::snprintf(want, sizeof want, " [%2d] AODE     : %27ld %27ld %27ld [h]\n", 5, 0L, 3L, 3L);
    EXPECT_TRUE(has(s, want)) << s;
    EXPECT_TRUE(has(s, " [ 1] PRN      : " + std::string(24, ' ') + "C07")) << s;
    EXPECT_FALSE(has(s, "[sc]"));

    GLO_KXEPH r1, r2;
    kx_eph_init_glo_set(&r1);
    r1.SV_NUMBER = 9;
    r1.FREQ_NUMBER = -3;
    r1.X = 12345.678125;
    r2 = r1;
    r2.FREQ_NUMBER = 5;
    r2.X = -1000.5;
    r2.MODIFICATION = 1;
    s = diff_listing(GNSS_SYS_GLO, &r1, &r2);
    EXPECT_EQ(lines_of(s)[0], "GLONASS Ephemeris Difference: <T>\n");
    std::snprintf(want, sizeof want, " [ID] PARAMETER    %27s %27s %27s", "SET1", "SET2", "DIFFERENCE\n");
    EXPECT_EQ(lines_of(s)[1], want);
    // FREQ_NUMBER columns carry an explicit sign, except the difference column. X is listed in
    // kilometres with six decimals.
    std::snprintf(want, sizeof want, " [%2d] FREQ_NUMBER: %+27ld %+27ld %27ld [-7...13]\n", 2, -3L, 5L, 8L);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] X          : %+27.6f %+27.6f %+27.6f [km]\n", 24, r1.X, r2.X, r2.X - r1.X);
    EXPECT_TRUE(has(s, want)) << s;
    // MODIFICATION appears on two lines that both carry number 19, one as SV-Type with a key and
    // one under its own label.
    std::snprintf(want, sizeof want, " [%2d] SV-Type    : %27ld %27ld %27ld [] (1=M)\n", 19, 0L, 1L, 1L);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] MODIFICAT. : %27ld %27ld %27ld []\n", 19, 0L, 1L, 1L);
    EXPECT_TRUE(has(s, want)) << s;
    EXPECT_TRUE(has(s, " [ 1] SV_NUMBER  : " + std::string(24, ' ') + "R09")) << s;

    QZSS_KXEPH j;
    kx_eph_init_qzss_set(&j);
    j.PRN = 193;
    s = diff_listing(GNSS_SYS_QZSS, &j, &j);
    // A QZSS listing has the 32 fields of GPS but no semicircle lines, and its PRN column fits the
    // three-digit J193.
    EXPECT_EQ(lines_of(s).size(), 2u + 32u);  // no lines in semicircles
    EXPECT_TRUE(has(s, " [ 1] PRN     : " + std::string(22, ' ') + "J193")) << s;
    std::snprintf(want, sizeof want, " [%2d] TGD     : %26.17e %26.17e %26.17e\n", 8, 0.0, 0.0, 0.0);
    EXPECT_TRUE(has(s, want)) << s;
    std::snprintf(want, sizeof want, " [%2d] IODE    : %26ld %26ld %26ld [-]\n", 5, 0L, 0L, 0L);
    EXPECT_TRUE(has(s, want)) << s;

    IRNSS_KXEPH i1;
    kx_eph_init_irnss_set(&i1);
    i1.PRN = 3;
    i1.IODEC = 11;
    i1.IODEC_C = 22;
    s = diff_listing(GNSS_SYS_IRNSS, &i1, &i1);
    // IRNSS has 29 fields plus 7 lines in semicircles and no FIT line.
    EXPECT_EQ(lines_of(s).size(), 2u + 29u + 7u);
    std::snprintf(want, sizeof want, " [%2d] IODEC   : %26ld %26ld %26ld\n", 5, 22L, 22L, 0L);
    const size_t clock_iod = s.find(want);
    std::snprintf(want, sizeof want, " [%2d] IODEC   : %26ld %26ld %26ld\n", 5, 11L, 11L, 0L);
    // IODEC is listed twice under number 5: first the clock value IODEC_C (22), then IODEC (11).
    EXPECT_LT(clock_iod, s.find(want)) << s;  // clock issue first, both present
    EXPECT_NE(s.find(want), std::string::npos) << s;
    EXPECT_TRUE(has(s, "[sc/s]"));
    EXPECT_FALSE(has(s, "FIT"));

    SBAS_KXEPH s1;
    kx_eph_init_sbas_set(&s1);
    s1.PRN = 120;
    s1.URA = 4;
    s = diff_listing(GNSS_SYS_SBAS, &s1, &s1);
    EXPECT_EQ(lines_of(s)[0], "SBAS Ephemeris Difference: <T>\n");
    EXPECT_TRUE(has(s, " [ 1] PRN     : " + std::string(23, ' ') + "S120")) << s;
    std::snprintf(want, sizeof want, " [%2d] URA     : %27ld %27ld %27ld [-]\n", 7, 4L, 4L, 0L);
    EXPECT_TRUE(has(s, want)) << s;
    // The SBAS listing numbers DURA 7 as well, like URA.
    EXPECT_TRUE(has(s, " [ 7] DURA    :")) << s;
    std::snprintf(want, sizeof want, " [%2d] ZDotDot : %27.16e %27.16e %27.16e [m/s/s]\n", 19, 0.0, 0.0, 0.0);
    EXPECT_TRUE(has(s, want)) << s;
}

// The health lines follow SET1's kind and show each signal's full two-bit
// status (1, out of service, stays 1).
TEST(DiffListings, GalileoHealth) {
    // For each case, SET1 and SET2 get a data source and a health word. The case lists the lines
    // that must appear and the labels that must not.
    struct Case {
        int ds1, ds2;
        long h1, h2;
        std::vector<std::string> present, absent;
    };
    char e5a[128], e1b[128], e5b[128], src[160];
    // The difference column splits SET2 minus SET1 into the same fields. For example, 0x08 - 0x38
    // = -0x30, which yields 2/0 rather than field-by-field differences of the two statuses.
    std::snprintf(e5a, sizeof e5a, " [30] H/DV E5A: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 3L, 1L, 1L, 0L, 2L, 0L);
    std::snprintf(e1b, sizeof e1b, " [30] H/DV E1B: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 1L, 0L, 3L, 1L, 2L, 1L);
    std::snprintf(e5b, sizeof e5b, " [30] H/DV E5B: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 1L, 1L, 0L, 0L, 3L, 0L);
    // With F/NAV in SET1 and I/NAV in SET2, each source is named and the difference column shows 5
    // - 2 = 3.
    std::snprintf(src, sizeof src, " [ 6] data_src: %#19lx (%s/NAV) %#19lx (%s/NAV) %#27lx\n", 2UL, "F", 5UL, "I", 3UL);
    const std::string src_mixed = src;
    // clang-format off
    const Case cases[] = {
        // F/NAV: E5a status 3 with DV (0x38), status 1 without (0x08).
        {2, 2, 0x38, 0x08, {e5a}, {"E1B", "E5B"}},
        // I/NAV: E1-B status 1 and E5b status 1 with DV in SET1; E1-B 3 with DV in SET2.
        {5, 5, 0x141, 0x07, {e1b, e5b}, {"E5A"}},
        // F/NAV SET1, I/NAV SET2: the data source line names each kind and the absolute difference.
        {2, 5, 0, 0, {src_mixed}, {}},
        // Neither kind: no health lines.
        {0, 0, 0, 0, {" [ 6] data_src:"}, {"H/DV"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        GAL_KXEPH a, b;
        kx_eph_init_gal_set(&a);
        a.PRN = 11;
        b = a;
        a.DATA_SOURCE = c.ds1;
        b.DATA_SOURCE = c.ds2;
        a.HEALTH = static_cast<int32_t>(c.h1);
        b.HEALTH = static_cast<int32_t>(c.h2);
        const std::string s = diff_listing(GNSS_SYS_GAL, &a, &b);
        SCOPED_TRACE(s);
        // The caption line is compared exactly as the code prints it.
        EXPECT_EQ(lines_of(s)[0], "GALILIEO Ephemeris Difference: <T>\n");
        for (const std::string& p : c.present) EXPECT_TRUE(has(s, p)) << p;
        for (const std::string& p : c.absent) EXPECT_FALSE(has(s, p)) << p;
        char hex[160];
        // The raw health word is always listed in hex, with the difference cast to unsigned long
        // as the printer shows it.
        std::snprintf(hex, sizeof hex, " [30] HEALTH  : %#27lx %#27lx %#27lx\n", static_cast<unsigned long>(c.h1),
                      static_cast<unsigned long>(c.h2), static_cast<unsigned long>(c.h2 - c.h1));
        EXPECT_TRUE(has(s, hex));
    }
}

// The dispatcher gives each system's own listing.
TEST(DiffListings, DispatchBySystem) {
    GPS_KXEPH g = gps_g02();
    GLO_KXEPH r;
    kx_eph_init_glo_set(&r);
    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    SBAS_KXEPH sb;
    kx_eph_init_sbas_set(&sb);
    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    IRNSS_KXEPH in;
    kx_eph_init_irnss_set(&in);
    // Indexed in the switch's order of systems. QZSS uses the GPS record, since
    // kx_eph_print_diff_qzss takes the same record type.
    const void* recs[GNSS_SYS_COUNT] = {&g, &r, &e, &sb, &g, &c, &in};
    for (int gnss = 0; gnss < GNSS_SYS_COUNT; ++gnss) {
        char* direct = nullptr;
        int rc = 0;
        switch (gnss) {
            case 0: rc = kx_eph_print_diff_gps(&direct, nullptr, &g, &g, "x"); break;
            case 1: rc = kx_eph_print_diff_glo(&direct, nullptr, &r, &r, "x"); break;
            case 2: rc = kx_eph_print_diff_gal(&direct, nullptr, &e, &e, "x"); break;
            case 3: rc = kx_eph_print_diff_sbas(&direct, nullptr, &sb, &sb, "x"); break;
            case 4: rc = kx_eph_print_diff_qzss(&direct, nullptr, &g, &g, "x"); break;
            case 5: rc = kx_eph_print_diff_bds(&direct, nullptr, &c, &c, "x"); break;
            default: rc = kx_eph_print_diff_irnss(&direct, nullptr, &in, &in, "x"); break;
        }
        ASSERT_EQ(rc, 0);
        // The dispatcher's listing must equal the direct call's text character for character,
        // including the caption.
        EXPECT_EQ(diff_listing(gnss, recs[gnss], recs[gnss], "x"), direct) << gnss;
        std::free(direct);
    }
}

}  // namespace
