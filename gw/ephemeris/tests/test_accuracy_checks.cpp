// Accuracy tables, quantisation, set completion and validity checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_check.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// A valid GPS record (G02, 2010-07-01 02:00).
TEST(Accuracy, IndexTables) {
    // m is reused across calls, so each check of m reads the value written by the get_ call just
    // before it.
    double m = 0;
    EXPECT_EQ(kx_eph_ura_m(14), 4096);
    EXPECT_EQ(kx_eph_ura_m(15), 8192);
    // Index 16 lies past the end of the table: the get_ form returns 15048 yet still writes the
    // last entry, 8192 m, and index -1 returns the same code.
    EXPECT_EQ(kx_eph_get_ura_m(16, &m), 15048);
    EXPECT_EQ(m, 8192);
    EXPECT_EQ(kx_eph_get_ura_m(-1, &m), 15048);
    // A valid index with a null output pointer still returns 0.
    EXPECT_EQ(kx_eph_get_ura_m(3, nullptr), 0);
    EXPECT_EQ(kx_eph_ura_bound_m(15), 12288);
    // The bound table behaves the same way: index 99 returns 15048 and writes the last bound,
    // 12288 m.
    EXPECT_EQ(kx_eph_get_ura_bound_m(99, &m), 15048);
    EXPECT_EQ(m, 12288);
    // The BDS and GPS tables differ at index 1 (2.828 m against 2.8 m), so the two lookups are not
    // interchangeable.
    EXPECT_EQ(kx_eph_bds_ura_m(1), 2.828);
    EXPECT_EQ(kx_eph_ura_m(1), 2.8);
    // The GLONASS FT table is not increasing at its start: index 0 gives 2.5 m and index 1 gives
    // 2.0 m; out-of-range index 16 writes 1024 m.
    EXPECT_EQ(kx_eph_glo_ft_m(0), 2.5);
    EXPECT_EQ(kx_eph_glo_ft_m(1), 2.0);
    EXPECT_EQ(kx_eph_get_glo_ft_m(16, &m), 15048);
    EXPECT_EQ(m, 1024);
    // The SISA step widens between 125 and 126 (6.0 m to 7.0 m), and the last index 255 maps to
    // 255.0 m instead of continuing after 135.0 m at 254.
    EXPECT_DOUBLE_EQ(kx_eph_gal_sisa_m(125), 6.0);
    EXPECT_DOUBLE_EQ(kx_eph_gal_sisa_m(126), 7.0);
    EXPECT_DOUBLE_EQ(kx_eph_gal_sisa_m(254), 135.0);
    EXPECT_DOUBLE_EQ(kx_eph_gal_sisa_m(255), 255.0);
    // Only indices 0 to 255 are accepted; 256 and -1 both return 15048.
    EXPECT_EQ(kx_eph_get_gal_sisa_m(256, &m), 15048);
    EXPECT_EQ(kx_eph_get_gal_sisa_m(-1, &m), 15048);
}

// Each case gives a value in metres and the GPS URA and Galileo SISA indices it must map to.
TEST(Accuracy, MetresToIndex) {
    const struct {
        double m;
        int ura, sisa;
    } cases[] = {{2.4, 0, 102}, {2.41, 1, 102}, {6144, 14, 255}, {6144.1, 15, 255}, {0.49, 0, 49}, {0.5, 0, 50},
                 {6.0, 3, 125}, {-1, 0, 255},   {300, 10, 255},  {NAN, 15, 255},    {7.0, 4, 126}, {135.0, 9, 254}};
    for (const auto& c : cases) {
        EXPECT_EQ(kx_eph_gps_ura_index(c.m), c.ura) << c.m;
        EXPECT_EQ(kx_eph_gal_sisa_index(c.m), c.sisa) << c.m;
    }
    // 3.0 m is above the 2.828 m of BDS index 1 yet maps to index 1.
    EXPECT_EQ(kx_eph_bds_ura_index(3.0), 1);
    // Index -> metres -> index is the identity over the whole SISA table.
    for (int i = 0; i <= 255; ++i) EXPECT_EQ(kx_eph_gal_sisa_index(kx_eph_gal_sisa_m(i)), i) << i;
}

// The cases show the fit length depends on both IODC and the fit flag: with flag 1 it is 21600 s
// for IODC 100 and 1021 but 28800 s for 240, and with flag 0 it is 14400 s for IODC 100 and 510,
// while other IODC bands give longer spans, from 50400 s at 250 and 496 up to 525600 s at 1020.
TEST(Completion, GpsFitIntervalFromIodc) {
    const struct {
        int iodc, fit;
        double len;
    } cases[] = {{100, 1, 21600},   {100, 0, 14400},   {250, 0, 50400},  {240, 1, 28800},  {496, 0, 50400},
                 {497, 0, 93600},   {509, 0, 180000},  {511, 0, 266400}, {756, 0, 266400}, {763, 0, 352800},
                 {1010, 0, 439200}, {1020, 0, 525600}, {1021, 1, 21600}, {510, 0, 14400}};
    for (const auto& c : cases) EXPECT_EQ(kx_eph_gps_fit_length(c.iodc, c.fit), c.len) << c.iodc;
    GPS_KXEPH e = gps_from_row(kNavG02);
    e.IODC = 250;
    e.FIT = 0;
    // Completion writes FIT_LENGTH from the same rule as the table above, here IODC 250 with flag
    // 0 giving 50400 s.
    kx_eph_gps_complete_set(&e, 1590, 352800);
    EXPECT_EQ(e.FIT_LENGTH, 50400);
    EXPECT_EQ(e.DURA, 2.4);
}

// Each case gives the 10-bit broadcast week, t0e, the approximate full GPS week a and the
// reception seconds of week x; completion writes the full week into WEEK.
TEST(Completion, WeekResolution) {
    struct Case {
        int week10, t0e, a;
        double x;
        int want;
    };
    // 2348 mod 1024 is 300, but reception at 600000 s near the end of week 2348 with t0e of 7200 s
    // early in a week puts the set in week 2349. In the last case, week 0 received at 604000 s of
    // week 2047 resolves to 2048.
    const Case gps[] = {{300, 7200, 2348, 600000, 2349},  // received late in the previous week
                        {300, 7200, 2348, 7000, 2348},
                        {566, 352800, 1590, 352000, 1590},
                        {1023, 600000, 2047, 600000, 2047},
                        {0, 3600, 2047, 604000, 2048}};  // across the 1024-week roll-over
    for (const Case& c : gps) {
        GPS_KXEPH e = gps_from_row(kNavG02);
        e.WEEK = c.week10;
        e.T0E = c.t0e;
        kx_eph_gps_complete_set(&e, c.a, c.x);
        EXPECT_EQ(e.WEEK, c.want) << c.week10 << " " << c.t0e;
    }
    // Galileo keeps its own numbering; a set of the last hours of a week
    // received early in the next week belongs to the previous week.
    GAL_KXEPH g{};
    g.WEEK = 1324;
    g.T0E = 600000;
    // T0E 600000 received at 600100 s of GPS week 2348 keeps Galileo week 1324, which is 2348 -
    // 1024.
    kx_eph_gal_complete_set(&g, 2348, 600100);
    EXPECT_EQ(g.WEEK, 1324);
    // A week 4096 below the right one is brought back to 1324.
    g.WEEK = 1324 - 4096;  // roll-over of a 12-bit week
    kx_eph_gal_complete_set(&g, 2348, 600100);
    EXPECT_EQ(g.WEEK, 1324);
    IRNSS_KXEPH i{};
    i.WEEK = 300;  // 10-bit NavIC week
    i.T0E = 7200;
    // 1324 is 2348 - 1024, and 1324 mod 1024 is 300, so the 10-bit value resolves to the week 1024
    // behind the GPS week of reception.
    kx_eph_irnss_complete_set(&i, 2348, 7000);
    EXPECT_EQ(i.WEEK, 1324);
    SBAS_KXEPH s;
    kx_eph_init_sbas_set(&s);
    s.T0 = 3600;
    // With an approximate week of 0, WEEK and DOW are left at -1.
    kx_eph_sbas_complete_set(&s, 0, 90000);
    EXPECT_EQ(s.WEEK, -1);
    EXPECT_EQ(s.DOW, -1);
    // Reception at 604400 s is late on the last day and T0 of 3600 s of day is just after the next
    // midnight, so the set lands on day 0 of week 2349 while TOW keeps the reception seconds.
    kx_eph_sbas_complete_set(&s, 2348, 86400 * 6 + 86000.0);  // reference time of day just after midnight
    EXPECT_EQ(s.WEEK, 2349);
    EXPECT_EQ(s.DOW, 0);
    EXPECT_EQ(s.TOW, 86400 * 6 + 86000);
}

TEST(Completion, QuantisesToBroadcastResolution) {
    GPS_KXEPH e = gps_from_row(kNavG02);
    // 2147483648 is 2^31, so AF0 is expected rounded to the nearest multiple of 2^-31.
    e.AF0 = 1.23456789e-4;
    e.AF1 = (12345.5) * std::ldexp(1.0, -43);  // exactly half a step rounds up
    kx_eph_gps_complete_set(&e, 1590, 352800);
    EXPECT_EQ(e.AF0, std::floor(1.23456789e-4 * 2147483648.0 + 0.5) / 2147483648.0);
    EXPECT_EQ(e.AF1, 12346 * std::ldexp(1.0, -43));
    // M0 is stored as a whole number of steps of 3.1415926535898 times 2^-31, so the scaled value
    // is an integer to within 1e-6.
    const double sc = e.M0 / 3.1415926535898 * 2147483648.0;
    EXPECT_NEAR(sc, std::round(sc), 1e-6);
    // A completed record completes to itself.
    GPS_KXEPH again = e;
    // Completing an already completed record must not change any byte of it.
    kx_eph_gps_complete_set(&again, 1590, 352800);
    EXPECT_EQ(std::memcmp(&again, &e, sizeof e), 0);

    BDS_KXEPH b{};
    b.TGD1 = 1.23456e-9;
    b.T0C = 172800 + 7200;
    // TGD1 of 1.23456e-9 s becomes 1.2e-9 s, and a T0C of 180000 s gives IOD 10 and FIT_LENGTH
    // 7200 s.
    kx_eph_bds_complete_set(&b, 2348, 0);
    EXPECT_DOUBLE_EQ(b.TGD1, 12.0e-10);
    EXPECT_EQ(b.IOD, 10);
    EXPECT_EQ(b.FIT_LENGTH, 7200);
}

TEST(Completion, Glonass) {
    // Each case gives reception seconds in GPS week 2348, the broadcast T_B and T_K in seconds of
    // day, and the expected day number, TOEC and output T_B and T_K.
    struct Case {
        double rx_sow;  // reception, GPS week 2348 (2025-01-10)
        int t_b, t_k;
        int day, toec, t_b_out, t_k_out;
    };
    const Case cases[] = {
        {464718.0, 44100, 1799, 376, 465318, 44100, 1770},  // 12:05 Moscow, T_B 12:15
        {507318.0, 900, 30, 377, 508518, 900, 30},          // 23:55 Moscow, T_B 00:15 next day
        {464718.0, 44999, 0, 376, 465318, 44100, 0},        // T_B truncated to the quarter hour
    };
    for (const Case& c : cases) {
        GLO_KXEPH e;
        kx_eph_init_glo_set(&e);
        e.SV_NUMBER = 3;
        e.T_B = c.t_b;
        e.T_K = c.t_k;
        e.X = 10000.0;
        e.FT = 1;
        kx_eph_glo_complete_set(&e, 2348, c.rx_sow);
        EXPECT_EQ(e.T_B, c.t_b_out);
        EXPECT_EQ(e.T_K, c.t_k_out);
        EXPECT_EQ(e.DAY_NUMBER, c.day);
        // N4YEAR 8 and LEAP_SECOND 18 hold for every case of week 2348.
        EXPECT_EQ(e.N4YEAR, 8);
        EXPECT_EQ(e.WEEK, 2348);
        EXPECT_EQ(e.TOEC, c.toec);
        EXPECT_EQ(e.LEAP_SECOND, 18);
        // IODE and IODE_RTCM21 count quarter hours of T_B, e.g. 44100 / 900 = 49.
        EXPECT_EQ(e.IODE, c.t_b_out / 900);
        EXPECT_EQ(e.IODE_RTCM21, c.t_b_out / 900);
        // IODE_RTCM23 counts 30 s steps of T_K modulo 120, e.g. 1770 / 30 = 59.
        EXPECT_EQ(e.IODE_RTCM23, (c.t_k_out / 30) % 120);
        EXPECT_EQ(e.IODE_TALLWICK % 4, (c.t_b_out / 900) % 4);
        // DFT of 2.0 for FT 1 agrees with kx_eph_glo_ft_m(1) above.
        EXPECT_EQ(e.DFT, 2.0);
        EXPECT_EQ(e.FIT_LENGTH, 1800);
        // The integration cache is reset: status -1, cache time at the output T_B, and the first
        // state value equal to X.
        EXPECT_EQ(e.integ.status, -1);
        EXPECT_EQ(e.integ.cache_time, c.t_b_out);
        EXPECT_EQ(e.integ.state[0], 10000.0);
    }
    // A day number already known stays.
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.T_B = 44100;
    // Day 375 is set although the reception time would give 376, and completion keeps it.
    e.DAY_NUMBER = 375;
    kx_eph_glo_complete_set(&e, 2348, 464718.0);
    EXPECT_EQ(e.DAY_NUMBER, 375);
}

// ------------------------------------------------------------------ checks

TEST(Checks, GpsAndQzssTable) {
    // Each case changes one field of the valid G02 record and gives the codes the GPS and QZSS
    // checks must return.
    struct Case {
        const char* what;
        void (*mutate)(GPS_KXEPH&);
        int gps, qzss;
    };
    // clang-format off
    const Case cases[] = {
        {"valid", [](GPS_KXEPH&) {}, 0, 0},
        {"t0e at the end", [](GPS_KXEPH& e) { e.T0E = 604784; }, 0, 0},
        {"t0e a week", [](GPS_KXEPH& e) { e.T0E = 604800; }, 15019, 15019},
        {"t0e off grid", [](GPS_KXEPH& e) { e.T0E = 7208; }, 15019, 15019},
        {"negative t0e", [](GPS_KXEPH& e) { e.T0E = -16; }, 15019, 15019},
        {"t0c", [](GPS_KXEPH& e) { e.T0C = 3; }, 15020, 15020},
        {"negative iode", [](GPS_KXEPH& e) { e.IODE = -1; }, 15068, 15068},
        {"iodc", [](GPS_KXEPH& e) { e.IODC = 1024; }, 15069, 15069},
        {"tgd", [](GPS_KXEPH& e) { e.TGD = 1.3e-7; }, 15067, 15067},
        {"e 0.031", [](GPS_KXEPH& e) { e.E = 0.031; }, 15029, 0},
        {"health 64", [](GPS_KXEPH& e) { e.HEALTH = 64; }, 0, 0},
        {"health 65", [](GPS_KXEPH& e) { e.HEALTH = 65; }, 15043, 15043},
        {"ura 16", [](GPS_KXEPH& e) { e.URA = 16; }, 15048, 15048},
        {"roota", [](GPS_KXEPH& e) { e.ROOTA = 79.0; }, 15030, 15030},
        {"idot", [](GPS_KXEPH& e) { e.IDOT = 1e-8; }, 15041, 15041},
        {"omegadot", [](GPS_KXEPH& e) { e.OMEGADOT = 4e-6; }, 15040, 15040},
        // Values that are not finite fail the test of their field.
        {"af0 NaN", [](GPS_KXEPH& e) { e.AF0 = NAN; }, 15026, 15026},
        {"af2 inf", [](GPS_KXEPH& e) { e.AF2 = INFINITY; }, 15024, 15024},
        {"e NaN", [](GPS_KXEPH& e) { e.E = NAN; }, 15029, 15029},
        {"roota NaN", [](GPS_KXEPH& e) { e.ROOTA = NAN; }, 15030, 15030},
        {"cus NaN", [](GPS_KXEPH& e) { e.CUS = NAN; }, 15034, 15034},
        {"i0 -inf", [](GPS_KXEPH& e) { e.I0 = -INFINITY; }, 15039, 15039},
        {"idot NaN", [](GPS_KXEPH& e) { e.IDOT = NAN; }, 15041, 15041},
        {"tgd NaN", [](GPS_KXEPH& e) { e.TGD = NAN; }, 15067, 15067},
    };
    // clang-format on
    for (const Case& c : cases) {
        GPS_KXEPH e = gps_from_row(kNavG02);
        c.mutate(e);
        EXPECT_EQ(kx_eph_gps_check_set(&e), c.gps) << c.what;
        // PRN 193 lets the same record go through the QZSS check.
        e.PRN = 193;
        EXPECT_EQ(kx_eph_qzss_check_set(&e), c.qzss) << c.what;
        e.PRN = 65;
        // PRN 65 gives 15017 for every case, even with a bad field, so the PRN is tested before
        // the other fields.
        EXPECT_EQ(kx_eph_gps_check_set(&e), 15017) << c.what;
    }
}

// A minimal Galileo set that passes its check; all fields not set are zero.
GAL_KXEPH valid_gal() {
    GAL_KXEPH g{};
    g.PRN = 11;
    g.WEEK = 1324;
    g.T0E = g.T0C = 600;
    g.IODNAV = 100;
    g.E = 0.0002;
    g.ROOTA = 5440.6;
    g.I0 = 0.97;
    g.SISA = 107;
    return g;
}

BDS_KXEPH valid_bds() {
    BDS_KXEPH b{};
    b.PRN = 20;
    b.T0E = b.T0C = 3600;
    b.E = 0.001;
    b.ROOTA = 5282.6;
    b.I0 = 0.96;
    return b;
}

TEST(Checks, OtherSystems) {
    GAL_KXEPH g = valid_gal();
    EXPECT_EQ(kx_eph_gal_check_set(&g), 0);
    // 982980 is 16383 x 60 and passes, while 982981 and 630, off the 60 s grid, fail.
    g.T0E = 982980;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 0);
    g.T0E = 982981;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 15019);
    g.T0E = 630;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 15019);
    // T0E is still 630 here, yet the code is 15018, so the week is tested before t0e.
    g.WEEK = 511;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 15018);
    g = valid_gal();
    g.BGD5BE1 = NAN;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 15023);
    g = valid_gal();
    g.SISA = 256;
    EXPECT_EQ(kx_eph_gal_check_set(&g), 15042);

    BDS_KXEPH b = valid_bds();
    EXPECT_EQ(kx_eph_bds_check_set(&b), 0);
    // 3592 is rejected where 3600 passes.
    b.T0E = 3592;
    EXPECT_EQ(kx_eph_bds_check_set(&b), 15090);
    b = valid_bds();
    // A semi-major axis of 6000^2 m, 36000 km, fails, while the geostationary radius of 42164 km
    // passes.
    b.ROOTA = 6000;
    EXPECT_EQ(kx_eph_bds_check_set(&b), 15049);
    b.ROOTA = std::sqrt(42164000.0);
    EXPECT_EQ(kx_eph_bds_check_set(&b), 0);
    b.TGD2 = 6e-8;
    EXPECT_EQ(kx_eph_bds_check_set(&b), 15047);
    b = valid_bds();
    b.HEALTH = 2;
    EXPECT_EQ(kx_eph_bds_check_set(&b), 15043);

    // A zeroed set with only PRN, ROOTA and E passes.
    IRNSS_KXEPH i{};
    i.PRN = 3;
    i.ROOTA = 6493.0;
    i.E = 0.002;
    EXPECT_EQ(kx_eph_irnss_check_set(&i), 0);
    i.SFLAG = 2;
    EXPECT_EQ(kx_eph_irnss_check_set(&i), 15096);
    // With both flags at 2 the L5FLAG code wins, and IODEC_C 256 wins over both, which shows the
    // order of the tests.
    i.L5FLAG = 2;
    EXPECT_EQ(kx_eph_irnss_check_set(&i), 15095);
    i.IODEC_C = 256;
    EXPECT_EQ(kx_eph_irnss_check_set(&i), 15069);

    SBAS_KXEPH s{};
    s.X = 42164e3;
    EXPECT_EQ(kx_eph_sbas_check_set(&s), 0);
    // A position radius of 30000 km fails with the same code as NaN.
    s.X = 30000e3;
    EXPECT_EQ(kx_eph_sbas_check_set(&s), 15065);
    s.X = NAN;
    EXPECT_EQ(kx_eph_sbas_check_set(&s), 15065);
}

// Lengths in km and velocities in km/s: the satellite sits on the X axis, and w times r is
// subtracted from YDOT to take the Earth's rotation out of the inertial velocity.
GLO_KXEPH glo_state(double v_inertial) {
    // Inclined orbit at 25500 km, velocity turned into the Earth-fixed frame.
    const double r = 25500.0, inc = 64.8 * M_PI / 180.0, w = 7.2921151467e-5;
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = 7;
    e.T_B = 2700;
    e.X = r;
    e.YDOT = v_inertial * std::cos(inc) - w * r;
    e.ZDOT = v_inertial * std::sin(inc);
    return e;
}

// sqrt(398600.44 / 25500) is the circular speed, about 3.95 km/s.
GLO_KXEPH circular_glo() { return glo_state(std::sqrt(398600.44 / 25500.0)); }

TEST(Checks, Glonass) {
    const double vc = std::sqrt(398600.44 / 25500.0);
    GLO_KXEPH e = glo_state(vc);
    EXPECT_EQ(kx_eph_glo_check_set(&e), 0);
    // T_B 1800 fails while the 2700 of glo_state passes.
    e.T_B = 1800;
    EXPECT_EQ(kx_eph_glo_check_set(&e), 15074);
    e = glo_state(vc);
    // A radius of 19000 km fails the position test, and a ZDOT of 5 km/s fails the velocity test.
    e.X = 19000.0;
    EXPECT_EQ(kx_eph_glo_check_set(&e), 15065);
    e = glo_state(vc);
    e.ZDOT = 5.0;
    EXPECT_EQ(kx_eph_glo_check_set(&e), 15066);
    e = glo_state(vc);
    e.Y = NAN;
    EXPECT_EQ(kx_eph_glo_check_set(&e), 15065);
    // At perigee v^2 = mu (1 + e) / r, so a speed sqrt(1.2) times the circular one gives e = 0.2,
    // which the check rejects and prints.
    e = glo_state(vc * std::sqrt(1.2));  // perigee of an orbit with e = 0.2
    testing::internal::CaptureStdout();
    EXPECT_EQ(kx_eph_glo_check_set(&e), 15106);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("GLO 7 Invalid eccentricity 0.2"), std::string::npos);
}

// Fields that no bound covers but the evaluators use: a value that is not a
// number fails with the code of the nearest field, so no set can give a
// state of non-numbers.
TEST(Checks, NonFiniteEvaluatedTermsFail) {
    // Each lambda puts the value into one field of a valid set and returns the check code.
    struct Case {
        const char* what;
        int (*check)(double);
        int code;
    };
    // clang-format off
    const Case cases[] = {
        {"gal idot", [](double v) { GAL_KXEPH g = valid_gal(); g.IDOT = v; return kx_eph_gal_check_set(&g); }, 15041},
        {"glo xdotdot", [](double v) { GLO_KXEPH e = circular_glo(); e.XDOTDOT = v; return kx_eph_glo_check_set(&e); }, 15066},
        {"glo zdotdot", [](double v) { GLO_KXEPH e = circular_glo(); e.ZDOTDOT = v; return kx_eph_glo_check_set(&e); }, 15066},
        {"glo tau", [](double v) { GLO_KXEPH e = circular_glo(); e.TAU = v; return kx_eph_glo_check_set(&e); }, 15026},
        {"glo dt_utc", [](double v) { GLO_KXEPH e = circular_glo(); e.DT_UTC_GLO = v; return kx_eph_glo_check_set(&e); }, 15026},
        {"glo gamma", [](double v) { GLO_KXEPH e = circular_glo(); e.GAMMA = v; return kx_eph_glo_check_set(&e); }, 15025},
        {"sbas ydot", [](double v) { SBAS_KXEPH s{}; s.X = 42164e3; s.YDOT = v; return kx_eph_sbas_check_set(&s); }, 15066},
        {"sbas zdotdot", [](double v) { SBAS_KXEPH s{}; s.X = 42164e3; s.ZDOTDOT = v; return kx_eph_sbas_check_set(&s); }, 15066},
        {"sbas af0", [](double v) { SBAS_KXEPH s{}; s.X = 42164e3; s.AF0 = v; return kx_eph_sbas_check_set(&s); }, 15026},
        {"sbas af1", [](double v) { SBAS_KXEPH s{}; s.X = 42164e3; s.AF1 = v; return kx_eph_sbas_check_set(&s); }, 15025},
    };
    // clang-format on
    for (const Case& c : cases) {
        // 1e-12 passes, so only non-finite values fail these fields.
        EXPECT_EQ(c.check(1e-12), 0) << c.what;  // a small finite value passes
        EXPECT_EQ(c.check(NAN), c.code) << c.what;
        EXPECT_EQ(c.check(INFINITY), c.code) << c.what;
        EXPECT_EQ(c.check(-INFINITY), c.code) << c.what;
    }
}

TEST(Checks, HealthTests) {
    GPS_KXEPH q = gps_from_row(kNavG02);
    // 0x11 passes the QZSS health test but fails the GPS one, and 2 fails the QZSS test.
    q.HEALTH = 0x11;
    EXPECT_EQ(kx_eph_qzss_health(&q), 0);
    EXPECT_EQ(kx_eph_gps_health(&q), -1);
    q.HEALTH = 2;
    EXPECT_EQ(kx_eph_qzss_health(&q), -1);
    GAL_KXEPH g{};
    g.HEALTH = 0x100;
    EXPECT_EQ(kx_eph_gal_health(&g), -1);
    GLO_KXEPH r;
    kx_eph_init_glo_set(&r);
    // A freshly initialised GLONASS set is healthy, and HEALTH2 of 1 alone makes it unhealthy.
    EXPECT_EQ(kx_eph_glo_health(&r), 0);
    r.HEALTH2 = 1;
    EXPECT_EQ(kx_eph_glo_health(&r), -1);
}

}  // namespace
