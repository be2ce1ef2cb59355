// Broadcast records: unknown values, satellite index mapping, content
// comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ephemeris_records/kx_eph_records.h"

namespace {

// Records from the new_*_set allocators are checked against the values they are expected to hold
// before any broadcast data is filled in. Most of them are -1, but FREQ_NUMBER is -255, FT is 3
// and GPS FIT_LENGTH is 0.0.
TEST(Records, NewRecordsCarryTheirUnknownValues) {
    auto* glo = static_cast<GLO_KXEPH*>(kx_eph_new_glo_set());
    ASSERT_NE(glo, nullptr);
    EXPECT_EQ(glo->FREQ_NUMBER, -255);
    EXPECT_EQ(glo->DAY_NUMBER, -1);
    EXPECT_EQ(glo->WEEK, -1);
    EXPECT_EQ(glo->TOEC, -1);
    EXPECT_EQ(glo->IODE_TALLWICK, -1);
    EXPECT_EQ(glo->FT, 3);
    EXPECT_EQ(glo->integ.status, -1);
    EXPECT_EQ(glo->integ.cache_day, -1);
    kx_eph_free_rec(glo);

    auto* gps = static_cast<GPS_KXEPH*>(kx_eph_new_gps_set());
    EXPECT_EQ(gps->CODE_L2, -1);
    EXPECT_EQ(gps->L2PDATA, -1);
    EXPECT_EQ(gps->FIT_LENGTH, 0.0);
    kx_eph_free_rec(gps);

    auto* sbas = static_cast<SBAS_KXEPH*>(kx_eph_new_sbas_set());
    EXPECT_EQ(sbas->WEEK, -1);
    EXPECT_EQ(sbas->DOW, -1);
    kx_eph_free_rec(sbas);

    IRNSS_KXEPH irn;
    // The 0x5a fill makes any field that init leaves alone keep a non-zero pattern. The checks
    // expect RESERVED_BITS to come through init unchanged while AF0 is reset to zero.
    std::memset(&irn, 0x5a, sizeof irn);
    irn.RESERVED_BITS = 0x3ff;
    kx_eph_init_irnss_set(&irn);
    EXPECT_EQ(irn.RESERVED_BITS, 0x3ff);
    EXPECT_EQ(irn.AF0, 0.0);
    // The test expects freeing a null record to return without effect.
    kx_eph_free_rec(nullptr);
}

// The table covers both ends of the 1..64 range and one value beyond each end: 0 and 65 give -1, 1
// gives 0 and 64 gives 63. The record-based and PRN-based functions must agree on every case.
TEST(Records, SatelliteIndexOfGlonassAndBeidou) {
    GLO_KXEPH g;
    kx_eph_init_glo_set(&g);
    for (auto [n, sv] : {std::pair{0, -1}, {1, 0}, {64, 63}, {65, -1}}) {
        g.SV_NUMBER = n;
        EXPECT_EQ(kx_eph_glo_sv_of_set(&g), sv) << n;
        EXPECT_EQ(kx_eph_sv1_64_of_prn(n), sv) << n;
    }
    EXPECT_EQ(kx_eph_prn1_64_of_sv(63), 64);
    EXPECT_EQ(kx_eph_prn1_64_of_sv(64), -1);
    EXPECT_EQ(kx_eph_prn1_64_of_sv(-1), -1);
    BDS_KXEPH b{};
    b.PRN = 59;
    EXPECT_EQ(kx_eph_bds_sv_of_set(&b), 58);
}

// A comparison returns 0 when the compared fields match, and otherwise a code for the first
// differing field in its comparison order. The first block expects IODE, T0E and DURA to be left
// out of the GPS comparison.
TEST(Records, ContentComparisonOrderAndIgnoredFields) {
    GPS_KXEPH a, b;
    kx_eph_init_gps_set(&a);
    a.AF0 = 1e-4;
    b = a;
    b.IODE = 7;
    b.T0E = 7200;
    b.DURA = 2.4;
    EXPECT_EQ(kx_eph_gps_cmp_content(&a, &b), 0);
    b.AF2 = 1e-20;
    b.TGD = 1e-9;
    EXPECT_EQ(kx_eph_gps_cmp_content(&a, &b), 9);  // AF2 is compared before TGD
    b = a;
    b.L2PDATA = 1;
    // The QZSS comparison runs on GPS records here, and a differing L2PDATA is expected to give
    // 32.
    EXPECT_EQ(kx_eph_qzss_cmp_content(&a, &b), 32);
    b = a;
    // Both sides hold NaN in M0, yet they still differ, because NaN never compares equal to
    // itself.
    a.M0 = b.M0 = NAN;  // NaN never equals
    EXPECT_EQ(kx_eph_gps_cmp_content(&a, &b), 13);

    GLO_KXEPH ga, gb;
    kx_eph_init_glo_set(&ga);
    gb = ga;
    // The GLONASS comparison leaves out FLAG_P3 and T_B, and N4YEAR is reported as 34.
    gb.FLAG_P3 = 1;
    gb.T_B = 900;
    EXPECT_EQ(kx_eph_glo_cmp_content(&ga, &gb), 0);
    gb.N4YEAR = 7;
    EXPECT_EQ(kx_eph_glo_cmp_content(&ga, &gb), 34);

    IRNSS_KXEPH ia{}, ib{};
    // Either L5FLAG or SFLAG alone is expected to give the same code, 30.
    ib.L5FLAG = 1;
    EXPECT_EQ(kx_eph_irnss_cmp_content(&ia, &ib), 30);
    ib = ia;
    ib.SFLAG = 1;
    EXPECT_EQ(kx_eph_irnss_cmp_content(&ia, &ib), 30);

    SBAS_KXEPH sa{}, sb{};
    // Both AF0 and AF1 differ, so 10 shows that AF1 is compared first.
    sb.AF0 = 1e-9;
    sb.AF1 = 1e-12;
    EXPECT_EQ(kx_eph_sbas_cmp_content(&sa, &sb), 10);  // AF1 first

    GAL_KXEPH ea{}, eb{};
    // The Galileo comparison leaves out DATA_SOURCE and DSISA, while SISA gives 28.
    eb.DATA_SOURCE = 517;
    eb.DSISA = 3.0;
    EXPECT_EQ(kx_eph_gal_cmp_content(&ea, &eb), 0);
    eb.SISA = 107;
    EXPECT_EQ(kx_eph_gal_cmp_content(&ea, &eb), 28);

    BDS_KXEPH ba{}, bb{};
    // The BDS comparison leaves out IOD and AODE, while HEALTH gives 30.
    bb.IOD = 3;
    bb.AODE = 1;
    EXPECT_EQ(kx_eph_bds_cmp_content(&ba, &bb), 0);
    bb.HEALTH = 1;
    EXPECT_EQ(kx_eph_bds_cmp_content(&ba, &bb), 30);
}

}  // namespace
