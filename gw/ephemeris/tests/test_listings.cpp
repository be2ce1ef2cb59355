/*
 * Checks the text listings of ephemeris records. It covers the result codes and buffer handling of
 * kx_eph_print_set_gnss and its file-path variant, and the lines particular to each system:
 * satellite labels, times of day, the GLONASS channel, and the Galileo kind and health. It also
 * checks that every broadcast control's print slots produce the same text as the per-system
 * function, and it covers the almanac, Tchebycheff and precise listing tables. Records are built
 * with the system's initialiser and then given a few fields by hand, so each expected line depends
 * only on those fields.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_print.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"
#include "kx_eph_print_slots.h"

namespace {

// With buf null the call allocates the text itself. The reported length must equal the string
// length, and the buffer is released here with free, so callers get a plain std::string.
std::string listing(int gnss, const void* rec, const char* caption = "T") {
    char* buf = nullptr;
    int len = -1;
    EXPECT_EQ(kx_eph_print_set_gnss(&buf, &len, gnss, rec, caption), 0);
    std::string s = buf ? buf : "";
    EXPECT_EQ(len, static_cast<int>(s.size()));
    std::free(buf);
    return s;
}

bool has(const std::string& s, const std::string& line) { return s.find(line) != std::string::npos; }

TEST(Listings, BuffersAndResults) {
    GPS_KXEPH g;
    kx_eph_init_gps_set(&g);
    // A caller-supplied 4096-byte buffer for a GPS listing is refused with KX_EPH_NO_MEMORY.
    // System index 7 lies past the seven systems 0 to 6 and gives KX_EPH_BAD_GNSS, even with a
    // null length pointer.
    char small[4096];
    char* p = small;
    int len = 4096;
    EXPECT_EQ(kx_eph_print_set_gnss(&p, &len, 0, &g, nullptr), KX_EPH_NO_MEMORY);
    char* none = nullptr;
    EXPECT_EQ(kx_eph_print_set_gnss(&none, nullptr, 7, &g, nullptr), KX_EPH_BAD_GNSS);
    EXPECT_EQ(kx_eph_print_set_path_gnss("/nonexistent-dir/x/list.txt", 0, &g, nullptr), KX_EPH_LISTING_FILE);

    // mkstemp replaces the six X's with a unique name and creates the file. The descriptor is
    // closed at once because only the path is passed on.
    char path[] = "/tmp/kxephlistXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(kx_eph_print_set_path_gnss(path, 0, &g, "one"), 0);
    ASSERT_EQ(kx_eph_print_set_path_gnss(path, 0, &g, "two"), 0);  // appends
    std::string text;
    FILE* f = std::fopen(path, "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) text += line;
    if (f) std::fclose(f);
    std::remove(path);
    // Two calls on one path must leave exactly the two listings in call order, so the second call
    // must not overwrite the first.
    EXPECT_EQ(text, listing(0, &g, "one") + listing(0, &g, "two"));
    // A null caption prints as empty angle brackets in the title line.
    EXPECT_TRUE(has(listing(0, &g, nullptr), "GPS D/NAV Ephemeris: <>\n"));
}

TEST(Listings, SystemLines) {
    GPS_KXEPH g;
    kx_eph_init_gps_set(&g);
    g.PRN = 5;
    g.T0E = 9000;
    g.T0C = 86399;
    const std::string gps = listing(0, &g);
    EXPECT_TRUE(has(gps, " PRN    : G05\n"));
    // 9000 s is 2*3600 + 1800, so it prints as 02:30:00. 86399 is the last second of the day,
    // 23:59:59. The clock time follows 27 spaces after the unit.
    EXPECT_TRUE(has(gps, " T0E    : 9000 [s]" + std::string(27, ' ') + "02:30:00\n"));
    EXPECT_TRUE(has(gps, " T0C    : 86399 [s]" + std::string(27, ' ') + "23:59:59\n"));

    GLO_KXEPH r;
    kx_eph_init_glo_set(&r);
    // The initialiser leaves FREQ_NUMBER at -255, outside the printed range -7...13, and the value
    // is still shown as it is.
    EXPECT_TRUE(has(listing(1, &r), " FREQ_NUMBER: -255 [-7...13]\n"));
    r.FREQ_NUMBER = -3;
    EXPECT_TRUE(has(listing(1, &r), " FREQ_NUMBER: -3 [-7...13]\n"));

    QZSS_KXEPH j;
    kx_eph_init_qzss_set(&j);
    j.PRN = 193;
    j.IODC = 301;
    j.IODE = 45;
    j.T0C = 7200;
    const std::string qzss = listing(4, &j);
    // PRN 193 prints both as J193 and as J01 in brackets.
    EXPECT_TRUE(has(qzss, " PRN   : J193 (J01)\n"));
    EXPECT_TRUE(has(qzss, " IODC  : 301\n T0C   : 7200 [s]\n"));
    EXPECT_TRUE(has(qzss, " IODE  : 45 [-]\n DN    :"));

    IRNSS_KXEPH i;
    kx_eph_init_irnss_set(&i);
    i.IODEC_C = 12;
    i.IODEC = 13;
    const std::string irnss = listing(6, &i);
    // IRNSS shows IODEC twice: IODEC_C without a unit just before T0C, and IODEC with [-] just
    // before DN.
    EXPECT_TRUE(has(irnss, " IODEC : 12\n T0C   :"));
    EXPECT_TRUE(has(irnss, " IODEC : 13 [-]\n DN    :"));

    // Galileo and BeiDou print their clock lines alike.
    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    c.T0C = 3600;
    c.AF0 = 0.5;
    const std::string bds = listing(5, &c);
    // BeiDou pads its labels to a wider column. AF0 0.5 prints in exponent form with six decimals.
    EXPECT_TRUE(has(bds, " T0C     :  3600 [s]\n AF2     :"));
    EXPECT_TRUE(has(bds, " AF0     :  5.000000e-01 [s]\n DN      :"));

    // Galileo: the kind from the data source, the health lines of that kind
    // with each signal's two-bit status in full.
    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    // clang-format off
    const struct { int ds, health; const char* title; const char* present; const char* absent; } cases[] = {
        {258, 0,   "GALILEO Ephemeris (F/NAV)", " H/DV E5A:  0/0\n", " H/DV E1B"},
        {517, 1,   "GALILEO Ephemeris (I/NAV)", " H/DV E1B:  1/0\n", " H/DV E5A"},   // out of service shows 1
        {517, 3,   "GALILEO Ephemeris (I/NAV)", " H/DV E1B:  3/0\n", " H/DV E5A"},
        {517, 385, "GALILEO Ephemeris (I/NAV)", " H/DV E5B:  2/1\n", " H/DV E5A"},
        {3,   0,   "GALILEO Ephemeris (?/NAV)", " data_src: 0x3 [-] (?/NAV)\n", " H/DV"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case sets the data source and health together. The title follows the source, and
        // only the health lines of that kind may appear.
        e.DATA_SOURCE = c.ds;
        e.HEALTH = c.health;
        const std::string s = listing(2, &e);
        EXPECT_TRUE(has(s, c.title)) << c.ds;
        EXPECT_TRUE(has(s, c.present)) << s;
        EXPECT_FALSE(has(s, c.absent)) << s;
    }

    // Every listing of extreme values stays within the buffer.
    for (int gnss = 0; gnss < 7; ++gnss) {
        // Bytes of 0x7f give huge values in every field. The same bytes are read as each system's
        // record in turn, and a 9000-character caption must still leave the listing under 8192
        // characters.
        GLO_KXEPH big;  // the largest record
        std::memset(&big, 0x7f, sizeof big);
        const std::string s = listing(gnss, &big, std::string(9000, 'c').c_str());
        EXPECT_LT(s.size(), 8192u);
    }
}

TEST(Listings, BroadcastControlSlots) {
    EphTestCollection col;
    for (int g = 0; g < EPH_NGNSS; ++g) {
        Eph_Control* c = col.be(g);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->m.print_set, nullptr);
        ASSERT_NE(c->m.fprint_set, nullptr);
        ASSERT_NE(c->m.print_set_path, nullptr);
        // new_set allocates a record of the control's own type, and it is given back through
        // free_set. The slot must print exactly what the per-system function prints for the same
        // system index.
        void* rec = c->m.new_set();
        char* buf = nullptr;
        int len = 0;
        EXPECT_EQ(c->m.print_set(&buf, &len, rec, "slot"), 0);
        EXPECT_EQ(std::string(buf), listing(g, rec, "slot"));
        std::free(buf);
        c->m.free_set(rec);
    }
}

}  // namespace

namespace {

// Works like listing() but goes through a slot table, and keeps exactly len bytes of the buffer.
std::string own_listing(const EphListingSlots& slots, const void* rec, const char* caption) {
    char* buf = nullptr;
    int len = -1;
    EXPECT_EQ(slots.print_set(&buf, &len, rec, caption), 0);
    std::string s = buf ? std::string(buf, static_cast<size_t>(len)) : "";
    std::free(buf);
    return s;
}

TEST(Listings, AlmanacAndTchebycheff) {
    Eph_Almanac a{};
    a.sys_letter = 'G';
    a.prn = 7;
    // Pi/4 radians must print as 45.000000, so the almanac listing shows this angle in degrees.
    a.i = 3.141592653589793 / 4;
    const std::string alm = own_listing(kEphAlmanacListing, &a, "A");
    EXPECT_TRUE(has(alm, "TLW Almanac: <A>\nPRN   : G07\n")) << alm;
    EXPECT_TRUE(has(alm, "i     : 45.000000\n")) << alm;

    Eph_TcbSet s{};
    s.SYS = 'c';
    s.PRN = 3;
    s.KIND = 2;
    s.CLOCK_ORDER = 1;
    s.ORBIT_ORDER = 1000;  // beyond the layout: the lines stop at its end
    kx_eph_tcb_clk(&s)[1] = 2e-9;
    const std::string tcb = own_listing(kEphTcbListing, &s, nullptr);
    // The lower-case system letter 'c' yields the BDS title and the label c03.
    EXPECT_TRUE(has(tcb, "Tchebycheff BDS Ephemeris Representation: <>\n PRN        : c03\n")) << tcb;
    // Clock coefficient 1 set to 2e-9 s prints as 2.000000 under P01 in nanoseconds.
    EXPECT_TRUE(has(tcb, " P01 [ns]    :         2.000000\n")) << tcb;
    EXPECT_TRUE(has(tcb, " ORBIT-XYZ  : \n PXYZ00 [m]    :")) << tcb;
    // KIND 7 is not one of the listed kinds, so the listing must end at the S_Z line.
    s.KIND = 7;
    const std::string invalid = own_listing(kEphTcbListing, &s, nullptr);
    const std::string last = " S_Z    [m] : 0.00000\n";  // a set of invalid kind ends here
    ASSERT_GT(invalid.size(), last.size());
    EXPECT_EQ(invalid.substr(invalid.size() - last.size()), last) << invalid;
    // The precise table has no buffer slot. Its path slot still reports a file that cannot be
    // opened.
    EXPECT_EQ(kEphPreciseListing.print_set, nullptr);
    EXPECT_EQ(kEphPreciseListing.print_set_path("/nonexistent-dir/x/list.txt", &s, nullptr), KX_EPH_LISTING_FILE);
}

}  // namespace
