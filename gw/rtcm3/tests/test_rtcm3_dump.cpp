/*
 * Checks the exact text that the RTCM_Print* and RTCM_ErrorText functions produce for hand-built
 * records: a station position, GLONASS code-phase biases, a text message, antenna and receiver
 * descriptors, legacy and MSM observations. Each test fills a record and lets capture_dump run the
 * printer on a FILE* and return what was written. It then compares the whole string or searches it
 * for lines. The expected strings fix column widths, signs and decimal counts, so any change to a
 * format string shows up here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "rtcm3/rtcm3_dump.h"
#include "rtcm3_test_util.h"

namespace {

using rtcm3_test::capture_dump;

// Only the ECEF coordinates vary. Reference station indicator 1 prints as non-physical and
// quarter-cycle indicator 2 as phase unchanged in the dump below.
RTCM_ARP_ECEF vrs_arp(double x, double y, double z) {
    RTCM_ARP_ECEF a{};
    a.station_id = 2;
    a.gps_ind = 1;
    a.glo_ind = 1;
    a.ref_station_ind = 1;
    a.quarter_cycle_ind = 2;
    a.x = x;
    a.y = y;
    a.z = z;
    return a;
}

TEST(RtcmDump, ArpOfTheVirtualStation) {
    const RTCM_ARP_ECEF a = vrs_arp(4027893.7, 307045.6, 4919475.2);
    // The flag 1 and the format arguments yield the bracketed Type 1006 title. Latitude, longitude
    // and height are derived from the ECEF values, and with antenna height 0 the marker line
    // equals the ARP line.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintArp(fp, &a, 1, "Type %d", 1006); }),
              "RTCM 3 - ARP <Type 1006>\n"
              " ReferenceStationID:        0002\n"
              " ITRFEpochYear:             0.00\n"
              " GPS Indicator:             1\n"
              " GLONASS Indicator:         1\n"
              " Galileo Indicator:         0\n"
              " ReferenceStationIndicator: 1 (non-physical)\n"
              " SingleRcvOscIndicator:     0\n"
              " Reserved Bit:              0\n"
              " QuarterCycleIndicator:     2 (phase unchanged)\n"
              " ECEF ARP [m]:              X=+4027893.7000  Y= +307045.6000  Z=+4919475.2000\n"
              " Antenna Height [m]:        0.0000\n"
              " LLH ARP:                   (Lat=+50.797818931  Lon= +4.359216057  Hgt=+149.698)\n"
              " LLH MARKER:                (Lat=+50.797818931  Lon= +4.359216057  Hgt=+149.698)\n");
    // At the geocentre, and without a header: no bracket, no LLH lines.
    const RTCM_ARP_ECEF zero = vrs_arp(0, 0, 0);
    const std::string z = capture_dump([&](FILE* fp) { RTCM_PrintArp(fp, &zero, 0, nullptr); });
    // Only the title line is compared; a null format leaves the bracket out.
    EXPECT_EQ(z.substr(0, z.find('\n') + 1), "RTCM 3 - ARP\n");
    EXPECT_EQ(z.find("LLH"), std::string::npos);
    // The flag 0 drops the Antenna Height line as well.
    EXPECT_EQ(z.find("Antenna Height"), std::string::npos);
}

TEST(RtcmDump, GloBiasMask9) {
    RTCM_GLO_CPBIAS b{};
    b.station_id = 17;
    // Mask 9 is 1001 in four bits. Its highest bit selects bias[0], printed as L1 C/A, and its
    // lowest selects bias[3], printed as L2 P. The two entries in between print nothing.
    b.fdma_mask = 9;
    b.bias[0] = 0.96;
    b.bias[3] = -2.4;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintGloCpBias(fp, &b, "sending RTCM3 1230"); }),
              "RTCM 3 - GLONASS CodePhase Bias Information Message <sending RTCM3 1230>\n"
              " ReferenceStationID    :    0017\n"
              " GloCodePhaseBiasInd   :    <0> (GLO Pseudorange and PhaseRange are NOT aligned)\n"
              " reserved              :    <0>\n"
              " FDMASignalMask        :    <9> (1001)\n"
              " GLONASS CodePhaseBias L1 C/A  :    +0.96 [m]\n"
              " GLONASS CodePhaseBias L2 P    :    -2.40 [m]\n");
}

TEST(RtcmDump, StatusText) {
    RTCM_UTF8_DATA t{};
    t.station_id = 4464;
    t.mjd = 58244;
    // 86400 prints as 24:00:00 and is not carried into the next day.
    t.seconds_of_day = 86400;
    const char text[] = "SSR_BASED_VRS, status=0";
    // 23 characters plus the terminating zero that memcpy copies with sizeof text make 24 bytes.
    // All 24 appear in the hex line, which ends in 00.
    t.num_chars = 23;
    t.num_units = 24;
    std::memcpy(t.units, text, sizeof text);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintText(fp, &t, "Type 1029"); }),
              "RTCM 3 - Text Message <Type 1029>\n"
              " StationID           : 4464\n"
              " Modified Julian Day : 58244 (2018-05-06)\n"
              " Seconds of Day (UTC): 86400 (24:00:00), (GPS: 2000-000018)\n"
              " numUTF8Chars        : 23\n"
              " numBytes            : 24\n"
              " Text                : <SSR_BASED_VRS, status=0>\n"
              " Bytes (hex)         : 53 53 52 5f 42 41 53 45 44 5f 56 52 53 2c 20 73 74 61 74 75 73 3d 30 00\n");
}

// Antenna and receiver texts print at most their 32-byte field, whatever the
// length byte claims.
TEST(RtcmDump, AntennaTextsBoundedByField) {
    RTCM_RCVANT_DESC d{};
    d.station_id = 5;
    std::memcpy(d.antenna, "TLWNULLANTENNA", 14);
    d.antenna_len = 14;
    // The receiver field is filled with no terminator, and its length 200 exceeds the field. The
    // printer shows 32 characters and puts the claimed length in brackets.
    std::memset(d.receiver, 'R', sizeof d.receiver);
    d.receiver_len = 200;
    // A zero length prints as empty quotes with [0], and so do the serial numbers left zeroed.
    d.firmware_len = 0;
    const std::string s = capture_dump([&](FILE* fp) { RTCM_PrintRcvAnt(fp, &d, nullptr); });
    EXPECT_EQ(s,
              "RTCM 3 - RCV ANT\n"
              " ReferenceStationID:        0005\n"
              " AntennaDescriptor:         \"TLWNULLANTENNA\" [14]\n"
              " AntennaSetupId:            0                               \n"
              " AntennaSerialNumber:       \"\" [0]\n"
              " ReceiverTypeDescriptor:    \"" +
                  std::string(32, 'R') +
                  "\" [200]\n"
                  " ReceiverFirmwareVersion:   \"\" [0]\n"
                  " ReceiverSerialNumber:      \"\" [0]\n");
    RTCM_ANTENNA a{};
    std::memset(a.descriptor, 'A', sizeof a.descriptor);
    a.descriptor_len = 255;
    std::memset(a.serial, 'S', sizeof a.serial);
    // 33 is one past the 32-byte field, so again only 32 characters print.
    a.serial_len = 33;
    const std::string t = capture_dump([&](FILE* fp) { RTCM_PrintAntenna(fp, &a, 1, "sending RTCM3 %s", "1008"); });
    EXPECT_NE(t.find("\"" + std::string(32, 'A') + "\" [255]\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\"" + std::string(32, 'S') + "\" [33]\n"), std::string::npos) << t;
    // With the flag 0 the serial number line is left out.
    const std::string no_serial = capture_dump([&](FILE* fp) { RTCM_PrintAntenna(fp, &a, 0, nullptr); });
    EXPECT_EQ(no_serial.find("AntennaSerialNumber"), std::string::npos);
}

TEST(RtcmDump, LegacyObservations) {
    RTCM_OBS o{};
    o.station_id = 1;
    o.week = 2000;
    o.time = 345600.0;
    o.num_sats = 1;
    // 0xFFFF prints as interval 7 (unlimited).
    o.smoothing_interval = 0xFFFF;
    RTCM_OBS_SAT& s = o.sats[0];
    s.sat = 5;
    s.l1_flags = RTCM_OBS_PR | RTCM_OBS_PHASE;
    s.l2_flags = RTCM_OBS_PR | RTCM_OBS_PHASE;
    s.l2_code_ind = 1;
    s.l1_pseudorange = 21000000.0;
    s.l1_phase = 21000000.5;
    s.l2_pseudorange = 21000001.0;
    s.l2_phase = 21000001.25;
    s.l1_lock_time = 100;
    s.l2_lock_time = 30;
    s.l1_cnr = 45.25;
    s.l2_cnr = 40.0;
    // Raw row: 21000000 m is 70 light milliseconds (20985472.06 m) plus 14527.94 m, which is
    // 726397 steps of 0.02 m. The phase offset 0.5 m is 1000 steps of 0.0005 m, and the L2
    // differences 1.0 m and 1.25 m give 50 and 2500. CN0 45.25 and 40.0 in 0.25 steps give 181 and
    // 160, and lock times 100 and 30 give indicators 55 and 27. In the decoded row, 45.25 prints
    // as 45.2.
    const std::string out = capture_dump([&](FILE* fp) { RTCM_PrintObs(fp, &o, 0, 2, 1, "1004"); });
    EXPECT_EQ(out,
              "RTCM 3 - Raw Observations <1004>\n"
              " System:                 0 (GPS)\n"
              " ReferenceStationID:     0001\n"
              " Epoch:                  345600.000 (GPS time) (2000 345600.000)\n"
              " SynchronousMessageFlag: 0 (epoch complete)\n"
              " SmoothingIndicator:     0\n"
              " SmoothingInterval:      7 (unlimited)\n"
              " #SVs:                   1\n"
              " raw data bits:\n"
              " PRN CH  L1 CodeType L1PseudoRg  ms PhR-L1PR    LTI  CN0  L2 CodeType  L2PR-L1PR   L2PhR-L1PR    "
              "LTI  CN0\n"
              " G05 +0  CP 0-C/A        726397  70      1000   55 181  CP 1-P dir.         50      2500   27 160\n"
              " decoded data:\n"
              " PRN CH  L1 CodeType  CodeRange   PhaseRange  lockT  CN0  L2 CodeType    CodeRange   PhaseRange  "
              "lockT  CN0\n"
              " G05 +0  CP 0-C/A  21000000.000 21000000.500    100 45.2  CP 1-P dir. 21000001.000 21000001.250     30 "
              "40.0\n");
    // GLONASS: time of day in UTC+3; a channel out of range leaves the raw row empty.
    o.sats[0].glo_channel = 20;
    // 345600 s is four whole days, so the day time is 0 and UTC+3 gives 10800. The week time shows
    // 345600 + 10800 = 356400.
    o.sats[0].sat = 3;
    const std::string glo = capture_dump([&](FILE* fp) { RTCM_PrintObs(fp, &o, 1, 1, 0, "1012"); });
    EXPECT_NE(glo.find(" Epoch:                  10800.000 (UTC+3) (2000 356400.000)\n"), std::string::npos) << glo;
    EXPECT_NE(glo.find(" R03 +20 n/a\n"), std::string::npos) << glo;
}

TEST(RtcmDump, MsmHeaderAndCells) {
    // Being static, the record lives outside the test's stack frame; every field the expected text
    // depends on is set below.
    static RTCM_MSM m{};
    m.System = 0;
    m.ReferenceStationID = 2;
    m.ContentMask = 23;
    m.EpochWeek = 2000;
    m.EpochTime = 345600.0;
    m.EpochTimeField = 345600000;
    m.MultipleMessageBit = 1;
    m.SmoothingInterval = 1;
    m.NoOfSatellites = 1;
    // Bit 63 stands for satellite 1, so bit 59 is satellite 5, the fifth character of the printed
    // mask.
    m.SatelliteMask = 1ull << 59;            // satellite 5
    // In the 32-bit mask bit 31 is signal 1, so bits 30 and 16 are signals 2 and 16.
    m.SignalMask = (1u << 30) | (1u << 16);  // signals 2 and 16
    // Two set bits, one per cell, printed as 11.
    m.CellMask = 3;
    m.NoOfCellFields = 2;
    RTCM_MSM_SAT& s = m.Sat[0];
    s.Prn = 5;
    s.NoOfCells = 2;
    s.IntegerMs = 70;
    s.RoughRangeMod1ms = 48;
    s.Cell[0].SignalId = 2;
    s.Cell[0].Valid = RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_PHASE | RTCM_MSM_VALID_CNR;
    s.Cell[0].FinePseudoRange = -120;
    s.Cell[0].PseudoRange = 21000000.0;
    s.Cell[0].FinePhaseRange = 3000;
    s.Cell[0].PhaseRange = 21000000.5;
    s.Cell[0].LockTimeIndicator = 9;
    // Lock time is in milliseconds: 1024000 prints as 1024.000.
    s.Cell[0].LockTime = 1024000;
    s.Cell[0].CnrRaw = 45;
    s.Cell[0].Cnr = 45;
    s.Cell[1].SignalId = 16;
    // The second cell is valid for code only. Phase, lock time and CNR print as n/a, - or zero,
    // and its unset pseudorange prints as 0.000.
    s.Cell[1].Valid = RTCM_MSM_VALID_CODE;
    const std::string out = capture_dump([&](FILE* fp) { RTCM_PrintMsm(fp, &m, "MSM[%i]", 0); });
    EXPECT_EQ(out,
              "RTCM 3 - MSM Observations <MSM[0]>\n"
              " System:                    GPS\n"
              " ReferenceStationID:        0002\n"
              " GNSS Epoch Time:           345600.000 (GPS time)\n"
              " Epoch Week:                2000\n"
              " Epoch Time:                345600.000 (GPS time)\n"
              " MultipleMessageBit:        1\n"
              " IssueOfDataStation:        0\n"
              " Reserved (7bits):          0x00\n"
              " ClockSteeringIndicator:    0\n"
              " ExternalClockIndicator:    0\n"
              " DivFreeSmoothingIndicator: 0\n"
              " SmoothingInterval:         1 (10-20s)\n"
              " SatelliteMask (bits):      00001000000000000000000000000000 00000000000000000000000000000000 (PRN "
              "1..32 33..64)\n"
              " SignalMask (bits):         01000000000000010000000000000000 = SignalIDs: 2 16\n"
              " CellMask (bits):           11 \n"
              " #max. Cells/msg:           2\n"
              " #used Signals/msg:         2\n"
              " #max. Signals/SV:          2\n"
              " #SVs:                      1\n"
              "  PRN #ms  rRge  rDop Ext sig    raw PseudoRange[m]      raw  PhaseRange[m]  LTI  CumLockT H   "
              "CNR[dBHz]    raw Doppl[m/s]  Type SignalDescription\n"
              "  G 5  70    48n/a n/a   2    -120  21000000.000    +3000  21000000.5000    9  1024.000 0   45  45.00 "
              "    +0    +0.0000  (1C) L1 C/A\n"
              "                           16      +0         0.000      n/a            n/a  n/a       n/a -    0   "
              "0.00     +0    +0.0000  (2L) L2 L2C(L)\n");
}

// Codes not in the table give unknown error, whether they fall between entries, are positive or
// lie below the last entry.
TEST(RtcmDump, ErrorTexts) {
    // clang-format off
    const struct { int code; const char* text; } cases[] = {
        {0, "ok"}, {-100, "wrong preamble"}, {-200, "inconsistent length"}, {-300, "inconsistent type"},
        {-301, "inconsistent sub-type"}, {-302, "inconsistent sub-sub-type"}, {-400, "error in data"},
        {-401, "invalid time"}, {-402, "invalid degree/order"}, {-403, "invalid number of layers"},
        {-404, "invalid aux station"}, {-500, "version error"}, {-600, "no frequency"},
        {-700, "CRC checksum error"}, {-800, "msg type not supported"}, {-900, "unexpected TimeFrame type"},
        {-20, "unknown error"}, {1, "unknown error"}, {-1000, "unknown error"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_STREQ(RTCM_ErrorText(c.code), c.text) << c.code;
}

}  // namespace
