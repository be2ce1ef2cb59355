// RTCM-SSR dumps: the epoch-time line, provider names, goldens of every
// record kind on made records, and goldens of the first frame of each
// message number of the recordings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_ssr_dump.h"
#include "rtcm3_scan.h"
#include "rtcm3_ssr_test_util.h"
#include "rtcm3_test_util.h"

using namespace rtcm3_ssr_test;

namespace {

using rtcm3_test::capture_dump;

// Each case prints one epoch-time line, and the bracket shows the epoch as the given system counts
// it. For GLONASS, week 0 gives 10 + 10800 = 10810 (the UTC+3h shift), while week 2200 gives 18 s
// less, 10792. For BDS with week 2200, tow 5 becomes 604791, 14 s back across the week start,
// while week 0 leaves it at 5. Galileo wraps 604800 to 000000, and system 9 prints an empty name.
TEST(RtcmSsrDump, EpochTimeLines) {
    struct Case {
        int sys, week;
        double tow;
        const char* line;
    } cases[] = {
        {1, 2200, 10, " GPS Time of week [s]:      000010 [GLONASS SSR EpochTime=10792 (UTC+3h)]\n"},
        {1, 0, 10, " GPS Time of week [s]:      000010 [GLONASS SSR EpochTime=10810 (UTC+3h)]\n"},
        {5, 2200, 5, " GPS Time of week [s]:      000005 [BDS SSR EpochTime=604791]\n"},
        {5, 0, 5, " GPS Time of week [s]:      000005 [BDS SSR EpochTime=000005]\n"},
        {0, 2200, 345600, " GPS Time of week [s]:      345600 [GPS SSR EpochTime=345600]\n"},
        {2, 2200, 604800, " GPS Time of week [s]:      604800 [GALILEO SSR EpochTime=000000]\n"},
        {6, 2200, 7, " GPS Time of week [s]:      000007 [IRNSS SSR EpochTime=000007]\n"},
        {9, 2200, 7, " GPS Time of week [s]:      000007 [ SSR EpochTime=000007]\n"},
    };
    // capture_dump runs the lambda on a FILE and returns what it wrote, so each expected line must
    // match byte for byte, trailing newline included.
    for (const auto& c : cases)
        EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrEpochTime(fp, c.sys, c.week, c.tow); }), c.line);
}

// The cases sit on both sides of each boundary: 0 and 255 are experimental, 256 and 267
// registered, 268 and 65534 reserved, and 65535 and anything above it (70000) N/A.
TEST(RtcmSsrDump, ProviderNames) {
    struct Case {
        int id;
        const char* name;
    } cases[] = {{0, "experimental ProviderId"},
                 {255, "experimental ProviderId"},
                 {256, "registered provider 256"},
                 {267, "registered provider 267"},
                 {268, "reserved ProviderId"},
                 {65534, "reserved ProviderId"},
                 {65535, "N/A"},
                 {70000, "N/A"}};
    // Streaming the id names the failing case, because several cases expect the same name.
    for (const auto& c : cases) EXPECT_STREQ(RTCM_SsrProviderName(c.id), c.name) << c.id;
}

// Made records: two satellites each, headers with every field set.
std::unique_ptr<SsrRecords> made(int sys) {
    // Builds two satellites per record kind with every header field non-zero, so each header line
    // of the dumps shows a distinct value. Only sys 1 also gives the rows GLONASS channel numbers.
    auto r = make_records();
    RTCM_SSR_HEADER h{};
    h.version = 5;
    h.system = static_cast<uint8_t>(sys);
    h.gps_week = 2200;
    h.epoch_time = 345605;
    h.update_interval = 10;
    h.interval_offset = 5;
    h.multiple_msg = 1;
    h.iod_ssr = 7;
    h.provider_id = 255;
    h.solution_id = 2;
    h.num_sats = 2;
    // The static_casts to RTCM_SSR_HEADER* need each record type to have the header as a base.
    // Assigning through the base pointer copies only the header part, so the per-kind fields keep
    // what make_records gave them.
    for (RTCM_SSR_HEADER* x :
         {static_cast<RTCM_SSR_HEADER*>(&r->orbit), static_cast<RTCM_SSR_HEADER*>(&r->clock),
          static_cast<RTCM_SSR_HEADER*>(&r->code_bias), static_cast<RTCM_SSR_HEADER*>(&r->ura),
          static_cast<RTCM_SSR_HEADER*>(&r->hr_clock), static_cast<RTCM_SSR_HEADER*>(&r->phase_bias)})
        *x = h;
    r->orbit.ref_datum = 1;
    // This must come after the header copy, which set version to 5. The phase-bias golden then
    // expects "Version: 0".
    r->phase_bias.version = 0;
    r->phase_bias.mw_ind = 1;
    // -3 prints as a channel, while 1000 (above 999) prints as " unk". Every other system gets 0.
    const int16_t channels[2] = {-3, 1000};
    for (int i = 0; i < 2; ++i) {
        // Satellites 5 and 12, printed as "G  5" and "G 12".
        const uint8_t sat = static_cast<uint8_t>(5 + i * 7);
        const int16_t ch = sys == 1 ? channels[i] : 0;
        // IOD 33 + i gives 33 and 34 in the two rows. The dot values 0.000123 and -0.000456 m/s
        // print as +0.123 and -0.456 mm/s.
        r->orbit.sats[i] = {sat, ch, 33u + i, 0, 0.1234, -0.5678, 1.25, 0.000123, -0.000456, 0.0, 0, 0, 0, 0};
        r->clock.sats[i] = {sat, ch, 0, -1.2345, 0.000321, 0.00000004};
        auto& cb = r->code_bias.sats[i];
        cb.sat = sat;
        cb.num_biases = 2;
        cb.biases[0] = {0, 1.23};
        // Signal 11 prints [2W], while 3 prints an empty [  ]. -81.92 is -8192 steps of 0.01 m,
        // the most negative 14-bit value, and the dump prints it as invalid.
        cb.biases[1] = {static_cast<uint8_t>(i == 0 ? 11 : 3), -81.92};
        // 1.0925 m is URA class 6, value 2: (3^6 × (1 + 2/4) − 1) mm = 1092.5 mm. A value of 0.0
        // prints as class 0, value 0, with "unknown".
        r->ura.sats[i] = {sat, ch, i == 0 ? 1.0925 : 0.0};
        r->hr_clock.sats[i] = {sat, ch, -0.0123};
        auto& pb = r->phase_bias.sats[i];
        pb.sat = sat;
        pb.num_biases = 1;
        // A yaw of π/2 prints as 90.000 deg. A yaw_rate of −π/8192 rad/s is −180/8192 ≈ −0.0220
        // deg/s.
        pb.yaw = M_PI / 2;
        pb.yaw_rate = -M_PI / 8192;
        pb.biases[0] = {2, 1, 2, 7, 0.4321};
    }
    return r;
}

// The header block shared by every GPS dump of made(0): update interval 10 s shows idx=3, and
// provider 255 is named experimental.
const char* const kHeaderGps =
    " Version:                   5\n"
    " System:                    0 (GPS)\n"
    " GPS Time of week [s]:      345605 [GPS SSR EpochTime=345605]\n"
    " Update Interval [s]:       10 [idx=3] (offset: 5s)\n"
    " MultipleMessageInd:        1\n"
    " IOD SSR:                   7\n"
    " ProviderId:                255 (experimental ProviderId)\n"
    " SolutionId:                2\n";

// Dumps every kind from the same GPS records. The label argument is printf-style, so "msg %d" with
// 1057 puts "<msg 1057>" in the title, and nullptr leaves the label out.
TEST(RtcmSsrDump, MadeRecordsOfEveryKind) {
    auto g = made(0);
    const std::string h = kHeaderGps;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrOrbit(fp, &g->orbit, "msg %d", 1057); }),
              "RTCM 3 - SSR GPS Orbit Message <msg 1057>\n" + h +
                  " Reference Datum            1 (regional)\n"
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr FCN  IOD P Radial AlongTrk CrossTrk[m]   DotDelta[mm/s]\n"
                  " G  5       33 0  +0.1234  -0.5678  +1.2500    +0.123   -0.456   +0.000\n"
                  " G 12       34 0  +0.1234  -0.5678  +1.2500    +0.123   -0.456   +0.000\n");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrClock(fp, &g->clock, nullptr); }),
              "RTCM 3 - SSR GPS Clock Message\n" + h +
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr    A0[m]  A1[mm/s]  A2[mm/s^2]\n"
                  " G  5   -1.2345   +0.321   +0.04000\n"
                  " G 12   -1.2345   +0.321   +0.04000\n");
    // The combined dump takes the orbit and clock records together and appends the clock columns
    // to each orbit row.
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrOrbitClock(fp, &g->orbit, &g->clock, nullptr); }),
              "RTCM 3 - SSR GPS Orbit+Clock Message\n" + h +
                  " Reference Datum            1 (regional)\n"
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr FCN  IOD P Radial AlongTrk CrossTrk[m]   DotDelta[mm/s]              A0[m]  A1[mm/s]  "
                  "A2[mm/s^2]\n"
                  " G  5       33 0  +0.1234  -0.5678  +1.2500    +0.123   -0.456   +0.000   -1.2345   +0.321   "
                  "+0.04000\n"
                  " G 12       34 0  +0.1234  -0.5678  +1.2500    +0.123   -0.456   +0.000   -1.2345   +0.321   "
                  "+0.04000\n");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrCodeBias(fp, &g->code_bias, nullptr); }),
              "RTCM 3 - SSR GPS Code Bias Message\n" + h +
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr  n  Type[RX] CBias[m] Type[RX] CBias[m]   ...\n"
                  " G  5  2    0 [1C]   +1.23   11 [2W] invalid \n"
                  " G 12  2    0 [1C]   +1.23    3 [  ] invalid \n");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrUra(fp, &g->ura, nullptr); }),
              "RTCM 3 - SSR GPS SV URA Message\n" + h +
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr    URA[m]\n"
                  " G  5   +1.0925  [class=6,value=2]\n"
                  " G 12   +0.0000  [class=0,value=0] unknown\n");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrHrClock(fp, &g->hr_clock, nullptr); }),
              "RTCM 3 - SSR GPS HR Clock Message\n" + h +
                  " Reserved:                  0\n"
                  " Number of satellites:      2\n"
                  " SVnr    HRclk[m]\n"
                  " G  5    -0.0123\n"
                  " G 12    -0.0123\n");
    // Phase bias prints its own version, 0, so the expected text replaces the first header line
    // and reuses kHeaderGps from " System" on. The dispersive and MW indicator lines take the
    // place of the Reserved line.
    const std::string pb = capture_dump([&](FILE* fp) { RTCM_PrintSsrPhaseBias(fp, &g->phase_bias, nullptr); });
    EXPECT_EQ(pb,
              "RTCM 3 - SSR GPS Phase Bias Message\n"
              " Version:                   0\n" +
                  h.substr(h.find(" System")) +
                  " DispersiveSignalIndicator: 0\n"
                  " MWConsistencyIndicator:    1\n"
                  " Number of satellites:      2\n"
                  " PRN IODE Yaw[deg] YawRate n  Type[RX] i w dis PBias[m]  Type[RX] i w dis PBias[m]  ...\n"
                  " G  5  n/a   90.000 -0.0220 1    2 [1W] 1 2   7  +0.4321 \n"
                  " G 12  n/a   90.000 -0.0220 1    2 [1W] 1 2   7  +0.4321 \n");

    // GLONASS rows: the channel, or " unk" above 999.
    auto r = made(1);
    // Only fragments are checked here, because the GLONASS EpochTime depends on the week
    // conversion that EpochTimeLines covers.
    const std::string glo = capture_dump([&](FILE* fp) { RTCM_PrintSsrOrbit(fp, &r->orbit, nullptr); });
    EXPECT_NE(glo.find("RTCM 3 - SSR GLONASS Orbit Message\n"), std::string::npos);
    EXPECT_NE(glo.find(" GPS Time of week [s]:      345605 [GLONASS SSR EpochTime="), std::string::npos);
    EXPECT_NE(glo.find("\n R  5  -3   33 0"), std::string::npos);
    EXPECT_NE(glo.find("\n R 12 unk   34 0"), std::string::npos);
}

// A GLONASS epoch of 90000 s prints as time of day 03600 (90000 − 86400) with the raw value in
// brackets. Further down, a GPS record prints it as time of week 090000.
TEST(RtcmSsrDump, StecRecords) {
    RTCM_SSR_STEC s{};
    s.system = 1;
    s.epoch_time = 90000;
    s.update_interval = 30;
    s.interval_offset = 0;
    s.poly_type = 2;
    s.quality_flag = 1;
    // 30 TECU prints as ">25.54 (>5.32m)". The metre figures come to about 0.208 m per TECU, which
    // the 10 TECU → 2.08 m case below confirms.
    s.quality_tecu = 30;
    s.height_km = 350;
    s.num_sats = 1;
    s.sats[0] = {1, 9, 3, 1.5, -0.25, 0.125, 0.0, 0.001, -0.002};
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintSsrStec(fp, &s, "x"); }),
              "RTCM 3 - SSR SVION Message (GLONASS) <x>\n"
              " Version:                     0\n"
              " System:                      1 (GLONASS)\n"
              " Time of day  [s]:            03600 (090000)\n"
              " Update Interval [s]:         30 [idx=5] (offset: 0s)\n"
              " MultipleMessageInd:          0\n"
              " ModelIndicator:              0\n"
              " PolynomialTypeIndicator:     2\n"
              " STEC GroundPointOrigin Flag: 0\n"
              " LatitudeOfOrigin [deg]:      +0\n"
              " LongitudeOfOrigin [deg]:     +0\n"
              " STEC QualityIndicator Flag:  1\n"
              " STEC QualityIndicator[TECU]: >25.54 (>5.32m)\n"
              " Height [km]:                 350\n"
              " Number of satellites:        1\n"
              " SVnr  flag a00[TECU] a10[TECU] a01[TECU] a11[TECU] a20[TECU] a02[TECU]\n"
              " R  9  3    +1.500    -0.250    +0.125    +0.000    +0.001    -0.002\n");
    // Flag 0 prints n/a whatever tecu holds. Flag 1 with 0 prints "unknown", and flag 1 with 10
    // prints the value and its metres.
    struct Quality {
        int flag;
        double tecu;
        const char* line;
    } qualities[] = {{0, 5, " STEC QualityIndicator[TECU]: n/a\n"},
                     {1, 0, " STEC QualityIndicator[TECU]: 0 (unknown)\n"},
                     {1, 10, " STEC QualityIndicator[TECU]: 10.00 (2.08m)\n"}};
    // Switching to GPS with poly_type 0 and origin_flag 1 checks three things: the time-of-week
    // line, the n/a latitude, and that a type-0 row ends after a00.
    s.system = 0;
    s.poly_type = 0;
    s.origin_flag = 1;
    for (const auto& q : qualities) {
        s.quality_flag = static_cast<uint8_t>(q.flag);
        s.quality_tecu = q.tecu;
        const std::string with = capture_dump([&](FILE* fp) { RTCM_PrintSsrStec(fp, &s, nullptr); });
        EXPECT_NE(with.find(q.line), std::string::npos) << with;
        EXPECT_NE(with.find(" LatitudeOfOrigin [deg]:      n/a\n"), std::string::npos);
        EXPECT_NE(with.find(" Time of week [s]:            090000 (090000)\n"), std::string::npos);
        EXPECT_NE(with.find("\n R  9  3    +1.500\n"), std::string::npos);
        // The NoOrigin variant must print the same quality line but no line that mentions Origin.
        const std::string without = capture_dump([&](FILE* fp) { RTCM_PrintSsrStecNoOrigin(fp, &s, nullptr); });
        EXPECT_EQ(without.find("Origin"), std::string::npos);
        EXPECT_NE(without.find(q.line), std::string::npos);
    }
}

// The first frame of each message number of the recordings, decoded and
// dumped, against the golden file beside this test. MIRVO_WRITE_GOLDEN=1
// rewrites it.
TEST(RtcmSsrDump, FirstFrameOfEachMessageOfTheRecordings) {
    // Keyed by message number, this keeps the first frame seen across the recordings in the order
    // they are listed. std::map iterates in ascending message number, so the order of the output
    // is fixed.
    std::map<int, std::pair<std::string, std::vector<uint8_t>>> first;
    for (const char* name : {"madoca-20210101.rtcm", "pyrtcm-1240-1264.log", "pyrtcm-NTRIP-1300-1302.log"}) {
        std::vector<uint8_t> data;
        // One absent recording skips the whole test, since the golden holds frames from all three.
        if (!rtcm3_test::read_file(std::string(MIRVO_SHARED_TESTDATA) + "/rtcm-ssr/" + name, &data))
            GTEST_SKIP() << "recording " << name << " absent in shared testdata";
        for (const auto& f : rtcm3_test::scan_frames(data)) {
            const int msg = RTCM_PeekMsgNumber(f.data());
            if (!first.count(msg)) first[msg] = {name, f};
        }
    }
    std::string out;
    for (const auto& [msg, src] : first) {
        int kind = 0, sys = 0;
        // Frames that are not SSR messages are left out of the golden.
        if (!ssr_kind_system(msg, &kind, &sys)) continue;
        auto r = make_records();
        if (ssr_decode(kind, sys, 5, r.get(), src.second.data()) != 0) continue;  // QZSS frames of the older count
        // Setting one week on every header fixes the GLONASS and BDS epoch conversions that depend
        // on it, as EpochTimeLines shows.
        for (RTCM_SSR_HEADER* h :
             {static_cast<RTCM_SSR_HEADER*>(&r->orbit), static_cast<RTCM_SSR_HEADER*>(&r->clock),
              static_cast<RTCM_SSR_HEADER*>(&r->code_bias), static_cast<RTCM_SSR_HEADER*>(&r->ura),
              static_cast<RTCM_SSR_HEADER*>(&r->hr_clock), static_cast<RTCM_SSR_HEADER*>(&r->phase_bias)})
            h->gps_week = 2138;  // the week of 2021-01-01
        // The label "%d %s" puts the message number and recording name inside each title's <...>,
        // so each golden block can be traced to its source.
        out += capture_dump([&](FILE* fp) {
            const char* f = src.first.c_str();
            switch (kind) {
                case RTCM_SSR_KIND_ORBIT: RTCM_PrintSsrOrbit(fp, &r->orbit, "%d %s", msg, f); break;
                case RTCM_SSR_KIND_CLOCK: RTCM_PrintSsrClock(fp, &r->clock, "%d %s", msg, f); break;
                case RTCM_SSR_KIND_CODE_BIAS: RTCM_PrintSsrCodeBias(fp, &r->code_bias, "%d %s", msg, f); break;
                case RTCM_SSR_KIND_ORBIT_CLOCK:
                    RTCM_PrintSsrOrbitClock(fp, &r->orbit, &r->clock, "%d %s", msg, f);
                    break;
                case RTCM_SSR_KIND_URA: RTCM_PrintSsrUra(fp, &r->ura, "%d %s", msg, f); break;
                case RTCM_SSR_KIND_HR_CLOCK: RTCM_PrintSsrHrClock(fp, &r->hr_clock, "%d %s", msg, f); break;
                case RTCM_SSR_KIND_PHASE_BIAS: RTCM_PrintSsrPhaseBias(fp, &r->phase_bias, "%d %s", msg, f); break;
            }
        });
    }
    const std::string path = MIRVO_TEST_DIR "/ssr_dumps_recordings.txt";
    // In write mode the test writes the file and skips, so it never compares against what it just
    // wrote.
    if (std::getenv("MIRVO_WRITE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << out;
        GTEST_SKIP() << "golden written to " << path;
    }
    // Binary mode on both sides keeps newlines as written, so the string comparison is exact.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(out, golden.str());
    EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '<')), 20);  // one dump per message number
}

}  // namespace
