/*
 * Tests the RINEX navigation reader and writer at three levels: single number fields and lines,
 * header values parsed into KX_RX_NavHeaderValues, and whole ephemeris records for seven satellite
 * systems. Records are turned into text by the KX_RX_WriteNavRecord functions and written to
 * temporary files by KX_RX_WriteNavFile. They are then read back with KX_RX_ReadNavFile and
 * written again, and the second text must equal the first. Handles are either built over in-memory
 * text with fmemopen or backed by a mkstemp file that NavFile reopens for reading. Further tests
 * cover lines the reader skips or rejects, a real broadcast file when one is present, and the
 * registration of record writers into ephemeris controls.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_calendar.h"
#include "rinex_files/kx_rx_nav.h"

namespace {

// Formats one value as a 19-character field; the 32-byte buffer leaves room for a three-digit
// exponent and the terminator.
std::string fmt1(double v) {
    char b[32];
    KX_RX_FormatNavNumber(b, v);
    return b;
}

TEST(KxRxNavFields, NumberFields) {
    // Positive values get two leading blanks and negative ones a blank and a minus sign, with 11
    // mantissa decimals. A three-digit exponent uses up one of those leading columns, so the field
    // stays 19 wide.
    EXPECT_EQ(fmt1(12345.678), "  1.23456780000E+04");
    EXPECT_EQ(fmt1(-0.5), " -5.00000000000E-01");
    EXPECT_EQ(fmt1(1e-100), " 1.00000000000E-100");  // three-digit exponent kept whole
    EXPECT_EQ(fmt1(-1e100), "-1.00000000000E+100");
    char buf[128];
    // Count 1 writes only the first value: a 3-blank indent, one 19-wide field and a newline, 23
    // characters; the values past the count are ignored. Four values give 3 + 4×19 + 1 = 80.
    EXPECT_EQ(KX_RX_FormatNavLineV2(buf, 1, 0, 9, 9, 9), 23);
    EXPECT_STREQ(buf, "     0.00000000000E+00\n");
    EXPECT_EQ(KX_RX_FormatNavLineV2(buf, 4, 1, 2, 3, 4), 80);
    // Version 3 lines use a 4-blank indent, so they are one character longer: 24 and 81.
    EXPECT_EQ(KX_RX_FormatNavLineV3(buf, 1, 1, 2, 3, 4), 24);
    EXPECT_EQ(KX_RX_FormatNavLineV3(buf, 4, 1, 2, 3, 4), 81);
    // The three numbers that follow a record's epoch take 3×19 characters plus the newline, 58.
    EXPECT_EQ(KX_RX_FormatNavFirstNumbers(buf, 1, 2, 3), 58);

    double v[4];
    // A 60-character version-2 line: the fourth field is blank and reads 0.
    KX_RX_FormatNavLineV2(buf, 3, 1.5, -2.25, 3e-9, 0);
    // Cutting at 60 keeps the indent and three fields (3 + 3×19) and drops the fourth, which the
    // reader must return as 0.
    buf[60] = 0;
    ASSERT_EQ(KX_RX_ReadNavNumbers(buf, 211, v), 0);
    EXPECT_DOUBLE_EQ(v[0], 1.5);
    EXPECT_DOUBLE_EQ(v[2], 3e-9);
    EXPECT_EQ(v[3], 0.0);
    // Version 3.04 indent, D exponents, a blank field between the two values, and a CR/LF ending,
    // all accepted.
    ASSERT_EQ(KX_RX_ReadNavNumbers("       1.234D-05           1.0D+00\r\n", 304, v), 0);
    EXPECT_DOUBLE_EQ(v[0], 1.234e-05);
    // An unknown exponent letter fails the whole line with KX_RX_NAV_BAD_NUMBER.
    EXPECT_EQ(KX_RX_ReadNavNumbers("    1.234X-05", 304, v), KX_RX_NAV_BAD_NUMBER);
}

// Wraps a string in a read-only stream; fmemopen reads the string's own buffer, so the string must
// outlive the handle.
KX_RX_NavHandle* open_text(const std::string& text, int version) {
    auto* h = new KX_RX_NavHandle{};
    h->file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    h->version = version;
    h->system = 'G';
    return h;
}

// Closes the stream only if one is still there; the header reader may already have closed it and
// set file to null.
void close_handle(KX_RX_NavHandle* h) {
    if (h->file) std::fclose(h->file);
    delete h;
}

// Pads or cuts the body to exactly 60 columns and appends the label, the layout of a RINEX header
// line.
std::string hline(const std::string& body, const char* label) {
    char b[128];
    std::snprintf(b, sizeof b, "%-60.60s%s\n", body.c_str(), label);
    return b;
}

TEST(KxRxNavFields, HeaderValues) {
    const std::string text =
        hline("GPSA   1.1176E-08  1.4901E-08 -5.9605E-08 -1.1921E-07", "IONOSPHERIC CORR") +
        hline("GPSB   1.1264E+05  1.6384E+04 -6.5536E+04 -3.9322E+05", "IONOSPHERIC CORR") +
        hline("GPSA   9.0000E-08  9.0000E-08 -x.xxxxE-08 -9.0000E-07", "IONOSPHERIC CORR") +  // bad: unchanged
        hline("GAL    2.5750E+01  2.3438E-01  1.7242E-02  0.0000E+00", "IONOSPHERIC CORR") +
        hline("    9.0000D-08  9.0000D-08 -x.xxxxD-08", "ION ALPHA") +  // stops at the bad field, still counts
        hline("   1.862645149231D-09 8.881784197001D-15   503808     1590", "DELTA-UTC: A0,A1,T,W") +
        hline("    15", "LEAP SECONDS") + hline("what is this", "NOT A LABEL") + hline("", "END OF HEADER") +
        "G01 2010 07 01 00 00 00\n";
    // The malformed GPSA line must leave the stored values unchanged. ION ALPHA overwrites
    // alpha[0] and alpha[1], then stops at its bad third field.
    KX_RX_NavHandle* h = open_text(text, 304);
    ASSERT_EQ(KX_RX_ReadNavHeader(h), 0);
    const KX_RX_NavHeaderValues& v = h->header;
    // The count is 3: GPSA, GPSB and the partial ION ALPHA line count, and the malformed GPSA line
    // does not.
    EXPECT_EQ(v.ion_count, 3);
    EXPECT_DOUBLE_EQ(v.ion_alpha[0], 9e-08);  // from ION ALPHA
    EXPECT_DOUBLE_EQ(v.ion_alpha[1], 9e-08);
    // alpha[2] still holds the first GPSA value, because ION ALPHA stopped before its third field.
    EXPECT_DOUBLE_EQ(v.ion_alpha[2], -5.9605e-08);
    EXPECT_DOUBLE_EQ(v.ion_beta[3], -3.9322e+05);
    EXPECT_EQ(v.gal_ion_count, 1);
    EXPECT_DOUBLE_EQ(v.gal_ion[0], 25.75);
    EXPECT_EQ(v.gal_ion[3], 0.0);
    EXPECT_EQ(v.utc_valid, 1);
    EXPECT_EQ(v.utc_t, 503808);
    // The week is kept modulo 256: 1590 - 6×256 = 54.
    EXPECT_EQ(v.utc_w, 1590 % 256);
    EXPECT_EQ(h->leap_valid, 1);
    EXPECT_EQ(h->leap_seconds, 15);
    // The unknown label does not stop the header: the error code, the line number 8 and the
    // message are recorded, and reading goes on to END OF HEADER.
    EXPECT_EQ(v.error, KX_RX_NAV_UNKNOWN_HEADER);
    EXPECT_EQ(v.error_line_no, 8);
    EXPECT_STREQ(v.error_text, "Unknown Header in Line 8\n");
    close_handle(h);

    // The header ends with the file: 12018, no file left.
    h = open_text(hline("    15", "LEAP SECONDS"), 304);
    EXPECT_EQ(KX_RX_ReadNavHeader(h), KX_RX_NAV_HEADER_EOF);
    // Without END OF HEADER, the reader closes the file and nulls the pointer, so close_handle
    // skips the fclose.
    EXPECT_EQ(h->file, nullptr);
    close_handle(h);
}

// ------------------------------------------------------------ records

double gps_sow(int y, int mo, int d, int hh, int mi, int s, int64_t* week) {
    // Returns the GPS seconds of week for a calendar time and stores the GPS week through week.
    double sow = 0;
    ymdhms_to_gps(y, mo, d, hh, mi, s, week, &sow);
    return sow;
}

// Sets the clock and orbit fields shared by the record types given to it, with T0E and T0C equal
// and TOW 18 s earlier. The values carry many digits, so the round trip checks the printed
// precision.
template <typename R>
void fill_kepler(R* r, int prn, int week, int t0) {
    r->PRN = prn;
    r->WEEK = week;
    r->T0E = t0;
    r->T0C = t0;
    r->TOW = t0 - 18;
    r->AF0 = -1.2345678901e-4;
    r->AF1 = 3.41060513165e-12;
    r->AF2 = 0;
    r->DN = 4.5e-9;
    r->M0 = 1.23456789012;
    r->E = 0.0123456789;
    r->ROOTA = 5153.6543;
    r->CIC = -1.1e-7;
    r->CRC = 250.5;
    r->CIS = 2.2e-8;
    r->CRS = -33.25;
    r->CUC = -1.5e-6;
    r->CUS = 8.25e-6;
    r->OMEGA0 = -2.5;
    r->OMEGA = 0.75;
    r->I0 = 0.96;
    r->OMEGADOT = -8.1e-9;
    r->IDOT = 1.2e-10;
}

// Temporary navigation file around a handle. The constructor only creates the empty file and
// copies its path into h.path. The stream is opened either by the test or by KX_RX_WriteNavFile,
// and the destructor closes it and removes the file.
struct NavFile {
    char path[64];
    KX_RX_NavHandle h{};
    explicit NavFile(int version, char system) {
        std::snprintf(path, sizeof path, "/tmp/kxrxnav_%d_%c_XXXXXX", version, system);
        const int fd = mkstemp(path);
        // Only the unique name is needed, so the descriptor from mkstemp is closed at once.
        if (fd >= 0) close(fd);
        std::snprintf(h.path, sizeof h.path, "%s", path);
        h.version = version;
        h.system = system;
    }
    ~NavFile() {
        if (h.file) std::fclose(h.file);
        std::remove(path);
    }
    // Requires an open stream. Version and line_no are reset so the reader takes the version from
    // the file's own header, which the round trip then compares with the written version.
    void reopen_for_reading() {
        std::fclose(h.file);
        h.file = std::fopen(path, "r");
        h.version = 0;
        h.line_no = 0;
    }
    // Reads through a separate stream, so the writer's stream must be flushed first, as the tests
    // do.
    std::string text() const {
        std::string s;
        FILE* f = std::fopen(path, "r");
        char b[600];
        while (f && std::fgets(b, sizeof b, f)) s += b;
        if (f) std::fclose(f);
        return s;
    }
};

TEST(KxRxNavWrite, GpsEpochLines) {
    int64_t week = 0;
    const double sow = gps_sow(2024, 5, 1, 2, 0, 0, &week);
    GPS_KXEPH g;
    kx_eph_init_gps_set(&g);
    fill_kepler(&g, 5, int(week), int(sow));
    char* text = nullptr;
    ASSERT_EQ(KX_RX_WriteNavRecordG(&g, &text, 303), 0);
    // A version 3 epoch is the system letter, the two-digit PRN and a four-digit year, 23
    // characters, followed at once by the clock bias field.
    EXPECT_EQ(std::string(text).substr(0, 42), "G05 2024 05 01 02 00 00" + fmt1(g.AF0));
    ASSERT_EQ(KX_RX_WriteNavRecordG(&g, &text, 211), 0);
    // A version 2 epoch has a bare PRN, a two-digit year and the seconds as a decimal number.
    EXPECT_EQ(std::string(text).substr(0, 22), "05 24 05 01 02 00  0.0");
    KX_RX_FreeNavText(text);
    text = nullptr;

    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    char* none = nullptr;
    // Galileo has no version 2 form, so the writer returns KX_RX_NAV_NO_V2_FORM and leaves the
    // output pointer null.
    EXPECT_EQ(KX_RX_WriteNavRecordE(&e, &none, 211), KX_RX_NAV_NO_V2_FORM);
    EXPECT_EQ(none, nullptr);
    // The file writer still writes the header of a new file.
    NavFile f(211, 'G');
    // The handle is a version 2.11 GPS file, so the Galileo record is refused, yet the call
    // returns 0 and the new file still gets its header.
    EXPECT_EQ(KX_RX_WriteNavFile(&f.h, 0, 'E', &e, nullptr, 0), 0);
    std::fflush(f.h.file);
    const std::string t = f.text();
    EXPECT_NE(t.find("END OF HEADER"), std::string::npos);
    // No line starts with E, so no record text was appended.
    EXPECT_EQ(t.find("\nE"), std::string::npos);

    // BeiDou: T0C + 14 s past the week end keeps the date of its own week
    // (Saturday 23:59:55 BeiDou time), not a date one week later.
    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    // T0C 604795 + 14 s passes the 604800-second week end. The expected epoch converts BeiDou week
    // 900 and T0C unshifted, using the week offset 1356, so a date one week later would fail.
    fill_kepler(&c, 7, 900, 604795);
    ASSERT_EQ(KX_RX_WriteNavRecordC(&c, &text, 304), 0);
    int64_t y, mo, d, hh, mi;
    double s;
    gps_to_ymdhms(900 + 1356, 604795, &y, &mo, &d, &hh, &mi, &s);
    char want[32];
    std::snprintf(want, sizeof want, "C07 %4d %02d %02d %02d %02d %02d", int(y), int(mo), int(d), int(hh), int(mi),
                  int(std::lround(s)));
    EXPECT_EQ(std::string(text).substr(0, 23), want);
    KX_RX_FreeNavText(text);
}

TEST(KxRxNavWrite, HeadersAndGlonassLines) {
    for (int version : {211, 304}) {
        NavFile f(version, 'R');
        f.h.leap_valid = 1;
        f.h.leap_seconds = 18;
        f.h.file = std::fopen(f.path, "w");
        ASSERT_EQ(KX_RX_WriteNavHeader(&f.h), 0);
        std::fflush(f.h.file);
        const std::string t = f.text();
        // With leap_valid set, LEAP SECONDS appears in the 2.11 header but not in the 3.04 header.
        EXPECT_EQ(t.find("LEAP SECONDS") != std::string::npos, version == 211) << version;
        EXPECT_NE(t.find("RINEX VERSION / TYPE"), std::string::npos);
    }
    NavFile e(211, 'E');
    e.h.file = std::fopen(e.path, "w");
    // A version 2 file cannot hold Galileo, so the header writer refuses with KX_RX_NAV_V2_SYSTEM.
    EXPECT_EQ(KX_RX_WriteNavHeader(&e.h), KX_RX_NAV_V2_SYSTEM);
    KX_RX_NavHandle none{};
    // A zeroed handle has no stream, which the header writer reports as KX_RX_NAV_NO_FILE.
    EXPECT_EQ(KX_RX_WriteNavHeader(&none), KX_RX_NAV_NO_FILE);

    GLO_KXEPH r;
    kx_eph_init_glo_set(&r);
    // clang-format off
    const struct { int version; int lines; } cases[] = {{304, 4}, {305, 5}, {399, 5}, {150, 5}, {2, 4}, {250, 4}};
    // clang-format on
    for (const auto& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(KX_RX_WriteNavRecordR(&r, &text, c.version), 0);
        int n = 0;
        // Counts newlines to get the number of record lines.
        for (const char* p = text; *p; ++p) n += *p == '\n';
        EXPECT_EQ(n, c.lines) << c.version;
        KX_RX_FreeNavText(text);
    }
}

TEST(KxRxNavWrite, GalileoHealthBits) {
    // Record: E1-B status 0-1, validity 2; E5a 3-5; E5b 6-8. RINEX: validity
    // bit then two status bits per signal.
    // clang-format off
    const struct { int rec, rinex; } cases[] = {
        {0, 0}, {1, 2}, {3, 6}, {4, 1}, {1 << 3, 1 << 4}, {1 << 5, 1 << 3}, {128 + 256 + 1, 256 + 64 + 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(KX_RX_GalHealthToRinex(c.rec), c.rinex) << c.rec;
        // Each pair is checked both ways, so on these values the two functions undo each other.
        EXPECT_EQ(KX_RX_GalHealthFromRinex(c.rinex), c.rec) << c.rinex;
    }
}

// Picks the writer by system letter, and any letter not listed is treated as SBAS. QZSS uses the
// GPS record type.
int write_record(char sys, const void* rec, char** text, int version) {
    // clang-format off
    switch (sys) {
    case 'G': return KX_RX_WriteNavRecordG(static_cast<const GPS_KXEPH*>(rec), text, version);
    case 'J': return KX_RX_WriteNavRecordJ(static_cast<const GPS_KXEPH*>(rec), text, version);
    case 'E': return KX_RX_WriteNavRecordE(static_cast<const GAL_KXEPH*>(rec), text, version);
    case 'C': return KX_RX_WriteNavRecordC(static_cast<const BDS_KXEPH*>(rec), text, version);
    case 'I': return KX_RX_WriteNavRecordI(static_cast<const IRNSS_KXEPH*>(rec), text, version);
    case 'R': return KX_RX_WriteNavRecordR(static_cast<const GLO_KXEPH*>(rec), text, version);
    default:  return KX_RX_WriteNavRecordS(static_cast<const SBAS_KXEPH*>(rec), text, version);
    }
    // clang-format on
}

// Writes one record of each system in every version and reads it back.
TEST(KxRxNavRoundTrip, SevenSystemsEveryVersion) {
    int64_t week = 0;
    const double sow = gps_sow(2024, 5, 1, 2, 0, 0, &week);
    GPS_KXEPH g;
    kx_eph_init_gps_set(&g);
    fill_kepler(&g, 5, int(week), int(sow));
    g.IODE = 77;
    // IODC is IODE plus 256, so both share their low 8 bits, and the check below shows the full
    // IODC survives.
    g.IODC = 77 + 256;
    g.URA = 2;
    g.DURA = kx_eph_ura_m(2);
    g.HEALTH = 0;
    g.TGD = -1.1641532183e-8;
    g.CODE_L2 = 1;
    g.L2PDATA = 0;
    QZSS_KXEPH j = g;
    j.PRN = 194;
    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    // Galileo and IRNSS weeks are set 1024 below the GPS week, and BeiDou's 1356 below with times
    // 14 s earlier, so all seven records refer to the same instant.
    fill_kepler(&e, 11, int(week) - 1024, int(sow));
    e.IODNAV = 90;
    e.DATA_SOURCE = 517;
    e.SISA = 107;
    e.DSISA = kx_eph_gal_sisa_m(107);
    // Health 385 is 256 + 128 + 1, the multi-signal case of the health bit test.
    e.HEALTH = 385;
    e.BGD5AE1 = 2.3e-9;
    e.BGD5BE1 = 2.7e-9;
    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    fill_kepler(&c, 21, int(week) - 1356, int(sow) - 14);
    c.AODE = 1;
    c.AODC = 1;
    c.URA = 2;
    c.DURA = kx_eph_bds_ura_m(2);
    c.TGD1 = 1e-9;
    c.TGD2 = -2e-9;
    IRNSS_KXEPH i;
    kx_eph_init_irnss_set(&i);
    fill_kepler(&i, 3, int(week) - 1024, int(sow));
    i.IODEC = 12;
    i.IODEC_C = 12;
    i.URA = 4;
    i.DURA = kx_eph_ura_m(4);
    i.HEALTH = 1;  // L5 flag x 2 + S flag
    i.SFLAG = 1;
    i.TGD = 5e-9;
    GLO_KXEPH r;
    kx_eph_init_glo_set(&r);
    r.SV_NUMBER = 9;
    r.FREQ_NUMBER = -2;
    r.WEEK = int(week);
    r.LEAP_SECOND = 0;
    r.TOEC = int(sow) + 900;
    // The reader is expected to derive T_B = 7200 + 900 + 10800 = 18900 s from the epoch, so T_K
    // is set 30 s before it to tell the two apart.
    r.T_K = (7200 + 900 + 10800) - 30;
    r.TAU = 1.2e-5;
    r.GAMMA = 9.09e-13;
    r.X = 12345.6789;
    r.Y = -2345.125;
    r.Z = 21000.5;
    r.XDOT = 1.25;
    r.YDOT = -2.5;
    r.ZDOT = 0.125;
    r.XDOTDOT = 1e-9;
    r.HEALTH_BITS = 0;
    r.AGE = 3;
    r.FLAG_P = 3;
    r.FLAG_P1 = 2;
    r.FLAG_P2 = 1;
    r.FLAG_P4 = 1;
    r.MODIFICATION = 1;
    r.FT = 2;
    r.DELTA_TAU = -2.7e-9;
    r.HEALTH2 = 1;
    SBAS_KXEPH s;
    kx_eph_init_sbas_set(&s);
    s.PRN = 123;
    s.WEEK = int(week);
    // DOW is the whole days in the seconds of week; T0 is the seconds into that day plus 16.
    s.DOW = int(sow / 86400);
    s.T0 = int(sow) - s.DOW * 86400 + 16;
    s.TOW = int(sow) + 8;
    s.AF0 = 1e-8;
    s.AF1 = 1e-12;
    s.X = 40000000.5;
    s.Y = -1234567.25;
    s.Z = 100.125;
    s.XDOT = 1.5;
    s.DURA = 4;
    s.URA = 4;
    s.IODN = 200;

    struct Item {
        char sys;
        const void* rec;
    };
    const Item items[] = {{'G', &g}, {'J', &j}, {'E', &e}, {'C', &c}, {'I', &i}, {'R', &r}, {'S', &s}};
    // All versions from 2.11 to 3.05 are written and read back for each system.
    for (int version : {211, 212, 300, 301, 302, 303, 304, 305}) {
        for (const Item& it : items) {
            SCOPED_TRACE(std::string(1, it.sys) + std::to_string(version));
            char* first = nullptr;
            const int wrc = write_record(it.sys, it.rec, &first, version);
            // Version 2 has no form for QZSS, Galileo, BeiDou or IRNSS, so the writer must refuse
            // and the file round trip is skipped.
            if (version < 300 && std::strchr("JECI", it.sys)) {
                EXPECT_EQ(wrc, KX_RX_NAV_NO_V2_FORM);
                continue;
            }
            ASSERT_EQ(wrc, 0);
            // Version 3 files are mixed-system files ('M'), while version 2 files carry the
            // record's own system.
            NavFile f(version, version < 300 ? it.sys : 'M');
            ASSERT_EQ(KX_RX_WriteNavFile(&f.h, 0, it.sys, it.rec, nullptr, 0), 0);
            f.reopen_for_reading();
            KX_RX_NavRecord rec;
            char sys = 0;
            int prn = 0;
            int64_t w = 0;
            double t = 0;
            // On failure the handle's error_text explains why the read failed.
            ASSERT_EQ(KX_RX_ReadNavFile(&f.h, &sys, &prn, &rec, &w, &t), 0) << f.h.error_text;
            EXPECT_EQ(sys, it.sys);
            EXPECT_EQ(f.h.version, version);
            // Written again, the record gives the same text: every written
            // field came back within its printed digits.
            // The SBAS reader keeps the accuracy only as the index URA.
            if (sys == 'S') rec.sbas.DURA = rec.sbas.URA;
            char* again = nullptr;
            ASSERT_EQ(write_record(sys, &rec, &again, version), 0);
            EXPECT_STREQ(again, first);
            KX_RX_FreeNavText(first);
            KX_RX_FreeNavText(again);
            switch (sys) {
                case 'G':
                case 'J':
                    EXPECT_EQ(prn, g.PRN + (sys == 'J' ? 189 : 0));
                    EXPECT_EQ(rec.gps.WEEK, g.WEEK);
                    EXPECT_EQ(rec.gps.IODC, g.IODC);
                    EXPECT_EQ(rec.gps.URA, g.URA);
                    EXPECT_EQ(rec.gps.TOW, g.TOW);
                    EXPECT_EQ(t, g.TOW);
                    EXPECT_EQ(rec.gps.FIT, 0);  // derived: the fit interval is not kept
                    break;
                case 'E':
                    EXPECT_EQ(rec.gal.WEEK, e.WEEK);
                    EXPECT_EQ(rec.gal.HEALTH, e.HEALTH);
                    EXPECT_EQ(rec.gal.DATA_SOURCE, e.DATA_SOURCE);
                    EXPECT_EQ(rec.gal.SISA, e.SISA);
                    break;
                case 'C':
                    EXPECT_EQ(rec.bds.WEEK, c.WEEK);
                    EXPECT_EQ(rec.bds.T0C, c.T0C);
                    EXPECT_EQ(rec.bds.AODC, c.AODC);
                    EXPECT_EQ(rec.bds.URA, c.URA);
                    break;
                case 'I':
                    EXPECT_EQ(rec.irnss.WEEK, i.WEEK);
                    // The IRNSS IODEC comes back in IODEC_C.
                    EXPECT_EQ(rec.irnss.IODEC_C, i.IODEC);
                    // Health 1 and SFLAG 1 return unchanged, and L5FLAG is read back as 0.
                    EXPECT_EQ(rec.irnss.HEALTH, 1);
                    EXPECT_EQ(rec.irnss.SFLAG, 1);
                    EXPECT_EQ(rec.irnss.L5FLAG, 0);
                    break;
                case 'R':
                    // Derived by the reader from the epoch: T_B, the day number and
                    // the four-year interval; the fourth line only from 3.05 on.
                    EXPECT_EQ(prn, r.SV_NUMBER);
                    EXPECT_EQ(rec.glo.T_K, r.T_K);
                    EXPECT_EQ(rec.glo.T_B, 7200 + 900 + 10800);
                    EXPECT_EQ(rec.glo.N4YEAR, 8);
                    EXPECT_EQ(rec.glo.DAY_NUMBER, 122);  // 2024-05-01, a leap year
                    EXPECT_EQ(rec.glo.FREQ_NUMBER, r.FREQ_NUMBER);
                    // The version 3.05 fields come back only when the file is 3.05; older versions
                    // read them as 0.
                    EXPECT_EQ(rec.glo.FLAG_P1, version == 305 ? 2 : 0);
                    EXPECT_EQ(rec.glo.MODIFICATION, version == 305 ? 1 : 0);
                    EXPECT_EQ(rec.glo.HEALTH2, version == 305 ? 1 : 0);
                    break;
                default:
                    EXPECT_EQ(prn, 123);
                    EXPECT_EQ(rec.sbas.T0, s.T0);
                    EXPECT_EQ(rec.sbas.DOW, s.DOW);
                    EXPECT_EQ(rec.sbas.IODN, s.IODN);
                    EXPECT_EQ(rec.sbas.URA, 4);
                    break;
            }
            // Each file holds one record, so the next read must report KX_RX_NAV_EOF.
            EXPECT_EQ(KX_RX_ReadNavFile(&f.h, &sys, &prn, &rec, &w, &t), KX_RX_NAV_EOF);
        }
    }
}

TEST(KxRxNavRead, SkipsSystemsNotReadAndRejectsBadLines) {
    int64_t week = 0;
    const double sow = gps_sow(2024, 5, 1, 2, 0, 0, &week);
    GPS_KXEPH g;
    kx_eph_init_gps_set(&g);
    fill_kepler(&g, 5, int(week), int(sow));
    char* text = nullptr;
    ASSERT_EQ(KX_RX_WriteNavRecordG(&g, &text, 304), 0);
    std::string rec = text;
    KX_RX_FreeNavText(text);
    text = nullptr;
    std::string lower = rec, blank = rec;
    lower[0] = 'g';
    blank[0] = ' ';
    // The same record three times. A lower-case 'g' or a blank in the first column is not taken as
    // a GPS record, so the reader passes over the first two copies and returns only the third.
    std::string file = lower + blank + rec;
    KX_RX_NavHandle* h = open_text(file, 304);
    KX_RX_NavRecord r;
    char sys = 0;
    int prn = 0;
    int64_t w = 0;
    double t = 0;
    ASSERT_EQ(KX_RX_ReadNavFile(h, &sys, &prn, &r, &w, &t), 0);  // the records before are passed over
    EXPECT_EQ(prn, 5);
    EXPECT_EQ(KX_RX_ReadNavFile(h, &sys, &prn, &r, &w, &t), KX_RX_NAV_EOF);
    close_handle(h);

    // Transmission time 0: the epoch's seconds stay.
    g.TOW = 0;
    ASSERT_EQ(KX_RX_WriteNavRecordG(&g, &text, 211), 0);
    std::string v2 = text;
    KX_RX_FreeNavText(text);
    h = open_text(v2, 211);
    ASSERT_EQ(KX_RX_ReadNavFile(h, &sys, &prn, &r, &w, &t), 0);
    // With TOW 0, the returned time is the epoch's seconds of week, sow.
    EXPECT_EQ(t, sow);
    close_handle(h);

    // clang-format off
    const struct { std::string text; int version; int rc; } cases[] = {
        {v2.substr(0, 78) + "\n", 211, KX_RX_NAV_BAD_LINE},                   // one clock number short
        {v2.substr(0, 200), 211, KX_RX_NAV_EOF_IN_RECORD},
        {hline("", "END OF HEADER"), 304, KX_RX_NAV_BAD_LINE},                 // unexpected header
        {"#" + rec.substr(1), 304, KX_RX_NAV_BAD_LINE},
        {"G05 2024 13 01 02 00 00" + rec.substr(23), 304, KX_RX_NAV_BAD_LINE},  // month 13
    };
    // clang-format on
    for (const auto& c : cases) {
        h = open_text(c.text, c.version);
        EXPECT_EQ(KX_RX_ReadNavFile(h, &sys, &prn, &r, &w, &t), c.rc) << c.text.substr(0, 40);
        close_handle(h);
    }
}

TEST(KxRxNavRead, RealBroadcastFile) {
    const std::string path = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/brdc1820.10n";
    FILE* f = std::fopen(path.c_str(), "r");
    // The test is skipped when the shared test data does not hold the file.
    if (!f) GTEST_SKIP() << "no " << path;
    KX_RX_NavHandle h{};
    h.file = f;
    h.version = 211;
    h.system = 'G';
    KX_RX_NavRecord r;
    char sys = 0;
    int prn = 0, n = 0, rc = 0;
    int64_t w = 0;
    double t = 0;
    std::string rewritten;
    while ((rc = KX_RX_ReadNavFile(&h, &sys, &prn, &r, &w, &t)) == 0) {
        ++n;
        EXPECT_EQ(sys, 'G');
        // Every record in this file is in GPS week 1590.
        EXPECT_EQ(w, 1590);
        char* text = nullptr;
        // Each record read as version 2.11 is rewritten as 3.04. Rereading that text below must
        // give the same number of records.
        ASSERT_EQ(KX_RX_WriteNavRecordG(&r.gps, &text, 304), 0);
        rewritten += text;
        KX_RX_FreeNavText(text);
    }
    EXPECT_EQ(rc, KX_RX_NAV_EOF);
    EXPECT_GT(n, 200);
    EXPECT_EQ(h.header.ion_count, 2);
    EXPECT_EQ(h.header.utc_valid, 1);
    std::fclose(h.file);
    KX_RX_NavHandle* back = open_text(rewritten, 304);
    int m = 0;
    while (KX_RX_ReadNavFile(back, &sys, &prn, &r, &w, &t) == 0) ++m;
    EXPECT_EQ(m, n);
    close_handle(back);
}

// The registration fills the rinex_write slot of every broadcast control
// made afterwards with its system's record writer.
TEST(KxRxNavWrite, RegisteredWritersFillControlSlots) {
    // Clears the registration when the test ends, whatever its outcome, so later tests start with
    // empty slots.
    struct Clear {
        ~Clear() { kx_eph_set_rinex_writers(nullptr); }
    } clear;
    kx_eph_set_rinex_writers(nullptr);
    EphTestCollection before;
    ASSERT_NE(before.gps(), nullptr);
    // A control made before registration has a null rinex_write slot.
    EXPECT_EQ(before.gps()->m.rinex_write, nullptr);
    // Only controls made after this call get writers, so a second collection is built.
    KX_RX_RegisterEphRinexWriters();
    EphTestCollection col;
    // GNSS index order: G R E S J C I.
    const char letters[EPH_NGNSS + 1] = "GRESJCI";
    for (int g = 0; g < EPH_NGNSS; ++g) {
        Eph_Control* c = col.be(g);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->m.rinex_write, nullptr) << g;
        void* rec = c->m.new_set();
        ASSERT_NE(rec, nullptr);
        char* via_slot = nullptr;
        char* direct = nullptr;
        // Through the slot and called directly, the same default record must give identical text,
        // and that text starts with the system's letter.
        EXPECT_EQ(c->m.rinex_write(rec, &via_slot, 304), 0);
        EXPECT_EQ(write_record(letters[g], rec, &direct, 304), 0);
        EXPECT_STREQ(via_slot, direct);
        EXPECT_EQ(via_slot[0], letters[g]);
        KX_RX_FreeNavText(via_slot);
        KX_RX_FreeNavText(direct);
        // Each record is freed by the control that made it.
        c->m.free_set(rec);
    }
}

}  // namespace
