// MAC network correction dumps on made records: header-only records, the
// L1/L2 split with the GPS and GLONASS ratios, missing values, the double
// differences against a reference satellite, the PRC offsets and the
// auxiliary-station selections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "rtcm3/rtcm3_mac_dump.h"
#include "rtcm3_test_util.h"

namespace {

using rtcm3_test::capture_dump;

// Header lines of the correction-difference records below.
const std::string kGpsHead = R"x( System:          0 (GPS)
 Network ID:      12
 SubNetwork ID:   3
 Time:            345600.0  (GPS second of week)
 MultiMsgInd:     0
 Master ID:       0017
 AUX_ID:          0042
 NumOfSats        3
)x";
// The GLONASS header prints the UTC+3 time of day (3723.5 s as 03723.5) where the GPS one prints
// seconds of week.
const std::string kGloHead = R"x( System:          1 (GLONASS)
 Network ID:      12
 SubNetwork ID:   3
 Time:            03723.5 (UTC+3)
 MultiMsgInd:     0
 Master ID:       0017
 AUX_ID:          0042
 NumOfSats        3
)x";

// Builds three satellites for system sys. The first two have presence 3 and carry L0 and Li; the
// third has presence 1 and carries L0 alone, so every dump has one n/a row. The leading GLONASS
// flag of each satellite picks its G or R prefix.
RTCM_MAC_CORR_DIFF corr_diff(int sys) {
    RTCM_MAC_CORR_DIFF d{};
    d.sys = static_cast<uint8_t>(sys);
    d.network_id = 12;
    d.subnetwork_id = 3;
    d.time = sys == 1 ? 3723.5 : 345600.0;
    d.multi_msg = 0;
    d.master_id = 17;
    d.aux_id = 42;
    const uint8_t glo = sys == 1 ? 1 : 0;
    // satellite, IODE, ambiguity status, non-sync, L0, Li, presence
    d.sat[0] = {glo, 5, 77, 1, 0, 0.1234f, -0.0500f, 3};
    d.sat[1] = {glo, 8, 12, 2, 1, -0.2500f, 0.2000f, 3};
    d.sat[2] = {glo, 13, 3, 0, 0, 0.0625f, 0.0f, 1};  // L0 alone
    d.num_sats = 3;
    return d;
}

TEST(RtcmMacDump, ZeroSatellitesGiveTheHeaderLinesOnly) {
    RTCM_MAC_CORR_DIFF d = corr_diff(0);
    d.num_sats = 0;
    std::string head = kGpsHead;
    // 18 is the length of the replaced text, so only the count changes.
    head.replace(head.find("NumOfSats        3"), 18, "NumOfSats        0");
    // A format and its arguments after the record add the <...> tag to the title line, so "Type
    // %d" with 1017 prints <Type 1017>; nullptr leaves the tag off.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDiff(fp, &d, "Type %d", 1017); }),
              "RTCM 3 - MAC AUX correction differences <Type 1017>\n" + head);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCombCorrDiff(fp, &d, nullptr); }),
              "RTCM 3 - MAC AUX comb.correction differences\n" + head);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacIonoCorrDiff(fp, &d, nullptr); }),
              "RTCM 3 - MAC AUX iono correction differences\n" + head);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacGeomCorrDiff(fp, &d, nullptr); }),
              "RTCM 3 - MAC AUX geom. correction differences\n" + head);
    // With no satellites the double-difference dump prints no RefSat line, even when given
    // reference code 5.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDoubleDiff(fp, &d, 5, nullptr); }),
              "RTCM 3 - MAC AUX correction double differences\n" + head);
}

TEST(RtcmMacDump, CorrectionDifferencesGps) {
    // Worked row G05: L1 = 0.1234 + (60/77)(-0.05) = 0.0844 and L2 = 0.1234 - 0.05·77/60 = 0.0592.
    // G13 has no Li, so Li, L1 and L2 print n/a, while the geometric dump still shows its L0.
    const RTCM_MAC_CORR_DIFF d = corr_diff(0);
    // GPS ratio 60/77: L1 = L0 + k Li, L2 = L0 + Li / k.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDiff(fp, &d, nullptr); }),
              R"x(RTCM 3 - MAC AUX correction differences
)x" + kGpsHead + R"x(       PRN IODE AS NSC   L0[m]    Li[m]  (  L1[m]    L2[m])
       G05   77  1  0  +0.1234  -0.0500 ( +0.0844  +0.0592)
       G08   12  2  1  -0.2500  +0.2000 ( -0.0942  +0.0067)
       G13    3  0  0  +0.0625      n/a (     n/a      n/a)
)x");
    // The combined dump repeats the L1/L2 split of the plain one, with an arrow column added.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCombCorrDiff(fp, &d, nullptr); }),
              R"x(RTCM 3 - MAC AUX comb.correction differences
)x" + kGpsHead + R"x(       PRN IODE AS NSC   L0[m]    Li[m]   -> (  L1[m]    L2[m])
       G05   77  1  0  +0.1234  -0.0500   -> ( +0.0844  +0.0592)
       G08   12  2  1  -0.2500  +0.2000   -> ( -0.0942  +0.0067)
       G13    3  0  0  +0.0625      n/a   -> (     n/a      n/a)
)x");
    // The iono dump shows only Li, with ambiguity status and non-sync count. The geometric dump
    // below shows L0 and IODE, and for G13 its L0 still prints.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacIonoCorrDiff(fp, &d, nullptr); }),
              R"x(RTCM 3 - MAC AUX iono correction differences
)x" + kGpsHead + R"x(       PRN AmbStat NonSyncCount  Li[m]
       G05       1            0  -0.0500
       G08       2            1  +0.2000
       G13       0            0      n/a
)x");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacGeomCorrDiff(fp, &d, nullptr); }),
              R"x(RTCM 3 - MAC AUX geom. correction differences
)x" + kGpsHead + R"x(       PRN AmbStat NonSyncCount  L0[m]   IODE
       G05       1            0  +0.1234   77
       G08       2            1  -0.2500   12
       G13       0            0  +0.0625    3
)x");
}

TEST(RtcmMacDump, CorrectionDifferencesGlonass) {
    // With 7/9 the G05 values give L1 = 0.1234 - 0.05·7/9 = 0.0845 and L2 = 0.1234 - 0.05·9/7 =
    // 0.0591, one digit off the GPS row.
    const RTCM_MAC_CORR_DIFF d = corr_diff(1);
    // GLONASS ratio 7/9 and the UTC+3 time of day.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDiff(fp, &d, nullptr); }),
              R"x(RTCM 3 - MAC AUX correction differences
)x" + kGloHead + R"x(       PRN IODE AS NSC   L0[m]    Li[m]  (  L1[m]    L2[m])
       R05   77  1  0  +0.1234  -0.0500 ( +0.0845  +0.0591)
       R08   12  2  1  -0.2500  +0.2000 ( -0.0944  +0.0071)
       R13    3  0  0  +0.0625      n/a (     n/a      n/a)
)x");
}

TEST(RtcmMacDump, DoubleDifferences) {
    // Reference code 40: GLONASS satellite 8.
    const RTCM_MAC_CORR_DIFF g = corr_diff(1);
    // Each row is taken against the reference R08 (L0 -0.25, Li 0.2), which gets no row itself.
    // R05 gives ddL0 0.3734, ddLi -0.25, ddL1 0.3734 - 0.25·7/9 = 0.1790 and ddL2 0.3734 -
    // 0.25·9/7 = 0.0520. R13 has no Li, so only its ddL0 = 0.0625 + 0.25 = 0.3125 prints.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDoubleDiff(fp, &g, 40, "DD"); }),
              R"x(RTCM 3 - MAC AUX correction double differences <DD>
)x" + kGloHead + R"x( RefSat:          R8
MAC-DD GPS-Time  AUX Mast PRN Ref IODE AS NSC ddL0[m]  ddLi[m]  -> (ddL1[m]  ddL2[m])
MAC-DD 003723.5 0042 0017 R05 R08   77  1  0  +0.3734  -0.2500 -> ( +0.1790  +0.0520)
MAC-DD 003723.5 0042 0017 R13 R08    3  0  0  +0.3125      n/a -> (     n/a      n/a)
)x");
    // Reference code 5: GPS satellite 5; G13 has L0 only.
    const RTCM_MAC_CORR_DIFF p = corr_diff(0);
    // Against G05 (L0 0.1234, Li -0.05), G08 gives ddL0 -0.3734 and ddLi +0.25, and G13 gives ddL0
    // 0.0625 - 0.1234 = -0.0609. The time column is six integer digits, 345600.0.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCorrDoubleDiff(fp, &p, 5, nullptr); }),
              R"x(RTCM 3 - MAC AUX correction double differences
)x" + kGpsHead + R"x( RefSat:          G5
MAC-DD GPS-Time  AUX Mast PRN Ref IODE AS NSC ddL0[m]  ddLi[m]  -> (ddL1[m]  ddL2[m])
MAC-DD 345600.0 0042 0017 G08 G05   12  2  1  -0.3734  +0.2500 -> ( -0.1786  -0.0526)
MAC-DD 345600.0 0042 0017 G13 G05    3  0  0  -0.0609      n/a -> (     n/a      n/a)
)x");
}

// Per satellite: GLONASS flag, satellite, IODE, L0V, LiV and presence. No system is set here; each
// printer below takes it as the argument after the record.
RTCM_MAC_PRC_DIFF prc_diff() {
    RTCM_MAC_PRC_DIFF d{};
    d.network_id = 7;
    d.subnetwork_id = 1;
    d.time = 1800.0;
    d.multi_msg = 1;
    d.master_id = 100;
    d.aux_id = 101;
    d.res_clock_bias_ind = 2;
    d.p1or = 3.0;
    d.dpor = -2.0;
    d.sat[0] = {0, 4, 33, 1.25f, -0.75f, 3};
    d.sat[1] = {1, 9, 21, 0.5f, 0.0f, 1};  // L0V alone
    d.num_sats = 2;
    return d;
}

TEST(RtcmMacDump, PrcDifferences) {
    // Worked G04: LiV -0.75 - 1.53125·(-2) = 2.3125 and L0V 1.25 + 3 + 1.53125·(-2) = 1.1875. R09
    // gives 0.5 + 3 - 3.0625 = 0.4375, and its LiV prints n/a because presence is 1.
    const RTCM_MAC_PRC_DIFF d = prc_diff();
    // Offsets: L0 = L0V + P1OR + 1.53125 DPOR, Li = LiV - 1.53125 DPOR; the
    // L1/L2 split uses 7/9 and 9/7 whatever the system.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacIonoPrcDiff(fp, &d, 0, nullptr); }),
              R"x(RTCM 3 - MAC AUX iono.PRC differences
 System:                  0 (GPS)
 Network ID:              7
 SubNetwork ID:           1
 Time:                    001800.0  (GPS second of week)
 MultiMsgInd:             1
 Master ID:               0100
 AUX_ID:                  0101
 NumOfSats                2
 ResClckBiasInd:          2
 L1L2 PRCD offs (DPOR)[m]:-2
       PRN   LiV[m]    -> (LiV-1.53125*DPOR)
       G04    -0.75    ->  +2.3125
       R09      n/a    ->      n/a
)x");
    // System 1 changes only the header lines (GLONASS, UTC+3 time); the prefixes G04 and R09 still
    // come from each satellite's flag.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacGeomPrcDiff(fp, &d, 1, nullptr); }),
              R"x(RTCM 3 - MAC AUX geom.PRC differences
 System:                  1 (GLONASS)
 Network ID:              7
 SubNetwork ID:           1
 Time:                    01800.0 (UTC+3)
 MultiMsgInd:             1
 Master ID:               0100
 AUX_ID:                  0101
 NumOfSats                2
 ResClckBiasInd:          2
 L1 PRCD offs (P1OR) [m]: 3
       PRN IODE   L0V[m]    -> (L0V+P1OR+1.53125*DPOR)
       G04   33    +1.25    ->  +1.1875
       R09   21    +0.50    ->  +0.4375
)x");
    // Combined G04: L1 = 1.1875 + 2.3125·7/9 = 2.9861 and L2 = 1.1875 + 2.3125·9/7 = 4.1607, using
    // 7/9 even though the header says GPS.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacCombPrcDiff(fp, &d, 0, "%04d", 12); }),
              R"x(RTCM 3 - MAC AUX comb.PRC differences <0012>
 System:                  0 (GPS)
 Network ID:              7
 SubNetwork ID:           1
 Time:                    001800.0  (GPS second of week)
 MultiMsgInd:             1
 Master ID:               0100
 AUX_ID:                  0101
 NumOfSats                2
 ResClckBiasInd:          2
 L1 PRCD offs (P1OR) [m]: 3
 L1L2 PRCD offs (DPOR)[m]:-2
       PRN IODE   L0V[m]    LiV[m]  -> (L0V+offs LiV+offs) -> (   L1[m]    L2[m])
       G04   33  +1.2500  -0.7500  ->  +1.1875  +2.3125 -> ( +2.9861  +4.1607)
       R09   21  +0.5000      n/a  ->  +0.4375      n/a -> (     n/a      n/a)
)x");
}

// Two auxiliary stations: 11 with two GPS satellites and 12 with one GLONASS satellite. Each
// satellite lists its GLONASS flag, satellite, IODE, ambiguity status, non-sync count, dl0 and
// dli.
RTCM_MAC_AUX aux_record() {
    RTCM_MAC_AUX a{};
    a.network_id = 5;
    a.subnetwork_id = 2;
    a.master_id = 1;
    a.time = 518400.0;
    a.num_aux = 2;
    a.aux[0].id = 11;
    a.aux[0].num_sats = 2;
    a.aux[0].sat[0] = {0, 3, 40, 1, 0, 0.0125, -0.0075};
    a.aux[0].sat[1] = {0, 17, 41, 2, 3, -1.5, 0.25};
    a.aux[1].id = 12;
    a.aux[1].num_sats = 1;
    a.aux[1].sat[0] = {1, 6, 0, 1, 1, 0.5, 0.125};
    return a;
}

TEST(RtcmMacDump, AuxiliaryStations) {
    const RTCM_MAC_AUX a = aux_record();
    // The full dump prints the station count, then each station in array order under its "has N
    // SVs" line.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacAux(fp, &a, 0, nullptr); }),
              R"x(RTCM 3 - MAC AUX correction differences
 System:          0 (GPS)
 Network ID:      5
 SubNetwork ID:   2
 Time:            518400.0  (GPS second of week)
 Master ID:       0001
 # AUX stations:  2
 auxID PRN IODE AS NSC  dl0[m]   dli[m]
 0011 has 2 SVs
       G 3   40  1  0  +0.0125  -0.0075
       G17   41  2  3  -1.5000  +0.2500
 0012 has 1 SVs
       R 6    0  1  1  +0.5000  +0.1250
)x");
    // Index 1 selects the second station, id 0012. The single-station form drops the count line
    // and puts the id on the row itself.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintMacAuxStation(fp, &a, 1, 0, nullptr); }),
              R"x(RTCM 3 - MAC AUX correction differences
 System:          0 (GPS)
 Network ID:      5
 SubNetwork ID:   2
 Time:            518400.0  (GPS second of week)
 Master ID:       0001
 auxID PRN IODE AS NSC  dl0[m]   dli[m]
  0012 R 6    0  1  1  +0.5000  +0.1250
)x");
    // A station index beyond the count: the header lines only.
    const std::string beyond = capture_dump([&](FILE* fp) { RTCM_PrintMacAuxStation(fp, &a, 2, 0, nullptr); });
    // Index 2 equals num_aux, so no table is printed and the output ends with the Master ID line.
    EXPECT_EQ(beyond.find("auxID"), std::string::npos) << beyond;
    EXPECT_EQ(beyond.substr(beyond.rfind(" Master")), " Master ID:       0001\n");
}

}  // namespace
