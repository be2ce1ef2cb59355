/*
 * Exercises the RINEX observation epoch writer from signal lists to finished text. Each test
 * builds satellite signals, turns them into an epoch through the fixture's receiver control, hands
 * that epoch to an output handle and compares the lines after END OF HEADER. The Writer helper
 * owns the environment, temporary directory, receiver control and handle of one test. Its Write
 * calls must come in time order, because the handle carries state from epoch to epoch: the epoch
 * count, the observed spacing, the known observation types and GLONASS channels, and the site
 * number. Other tests call the record formatters, the strength banding and the version table
 * directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gnss_obsctl/obs_site.h"
#include "kx_fio/kx_fio.h"
#include "rinex_files/kx_rx_obs.h"
#include "rx_obs_fixture.h"

namespace {

using namespace rxtest;

// Short aliases for the system constants keep each signal initialiser on one line.
constexpr int G = GNSS_SYS_GPS, R = GNSS_SYS_GLO, E = GNSS_SYS_GAL, C = GNSS_SYS_BDS;

// GPS satellite slot with L1 C/A code and phase, and L2 W code and phase.
std::vector<Sig> GpsL1L2(int slot) {
    // Sig fields as used here are system, slot, frequency index, signal index, code and phase. The
    // satellite is written as slot plus one, so slot 4 becomes G05. Values grow with the slot so
    // that records of different satellites differ, and the L2 code is 3 m above L1.
    return {{G, slot, 0, 0, 2.0e7 + slot, 1.05e8 + slot}, {G, slot, 1, 2, 2.0e7 + slot + 3, 8.2e7 + slot}};
}

// Satellites keep the order of the parts, so the epoch line lists them in that order.
std::vector<Sig> Concat(std::vector<std::vector<Sig>> parts) {
    std::vector<Sig> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The lines after END OF HEADER.
std::vector<std::string> Body(const std::string& text) {
    // Labels occupy columns 61 to 80, so the label is matched from index 60. Text without an END
    // OF HEADER line gives an empty body.
    const auto lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() > 60 && lines[i].substr(60) == "END OF HEADER")
            return std::vector<std::string>(lines.begin() + long(i) + 1, lines.end());
    return {};
}

// Members are built in declaration order, so dir exists before path is formed from it and rx
// exists before NewOut reads rx.ctl. Reordering the fields would use them unbuilt.
struct Writer {
    HeaderEnv env;
    TempDir dir;
    RxCtl rx;
    KX_RX_ObsOut* h = nullptr;
    std::string path;
    explicit Writer(int version) : path(dir / "out.rxo") { h = NewOut(rx.ctl, version, path); }
    // The handle is freed through its address; the lifecycle test shows the pointer is left null.
    ~Writer() { KX_RX_FreeObsOut(&h); }
    // Seconds count from kMonday of kWeek. The result is the writer's status, 0 or
    // KX_RX_EPOCH_TRUNCATED in these tests.
    int Write(double sec, const std::vector<Sig>& sigs, int glo_chn = GLO_CHN_UNKNOWN) {
        GnssObsEpoch* ep = rx.Epoch(kWeek, kMonday + sec, sigs, glo_chn);
        KX_RX_SetEpochSource(h, ep);
        return KX_RX_WriteObsEpoch(h);
    }
    std::string Text() {
        // read_file opens the path separately, so data still buffered in the handle's stream must
        // be flushed first or the text would be cut short.
        std::fflush(h->file);
        return read_file(path);
    }
};

// With a 1 s grid and 0.005 s tolerance, 10.004 and 9.996 lie 0.004 from a grid point and are
// written, while 10.006 lies 0.006 away and is dropped. 12 s is 2 s off a 5 s grid. An interval of
// 0 turns the grid off, so 10.006 is written. A fresh Writer per case keeps the epoch count at 0
// or 1.
TEST(RxObsEpoch, IntervalGridWithTolerance) {
    struct Case {
        double interval, sec;
        int written;
    };
    // clang-format off
    const Case cases[] = {
        {1.0, 10.004, 1},
        {1.0, 10.006, 0},
        {1.0,  9.996, 1},
        {5.0, 12.0,   0},
        {0.0, 10.006, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        Writer w(304);
        KX_RX_SetInterval(w.h, c.interval, 0.005);
        EXPECT_EQ(w.Write(c.sec, GpsL1L2(0)), 0);
        EXPECT_EQ(w.h->epochs, c.written) << c.interval << " " << c.sec;
    }
}

// The first epoch opens the file and writes the header, with the types in order C1C L1C C2W L2W. A
// third frequency in the second epoch must not rewrite the header. The test expects flag-4 event
// records instead, one holding the grown type list and one holding the three phase-shift lines,
// before the epoch itself. That gives 2 + 2 + 4 + 2 = 10 body lines.
TEST(RxObsEpoch, FirstEpochHeaderAndNewSignalMidFileV3) {
    Writer w(304);
    ASSERT_EQ(w.Write(30.0, GpsL1L2(4)), 0);
    std::string text = w.Text();
    EXPECT_EQ(Labelled(text, "TIME OF FIRST OBS")[0].substr(0, 51),
              "  2026     5     4     0     0   30.0000000     GPS");
    EXPECT_EQ(Labelled(text, "SYS / # / OBS TYPES")[0].substr(0, 22), "G    4 C1C L1C C2W L2W");
    EXPECT_EQ(Labelled(text, "LEAP SECONDS")[0].substr(0, 6), "    18");
    // A new signal (L5 Q) in the next epoch: an event record and the whole type block.
    auto sigs = GpsL1L2(4);
    sigs.push_back({G, 4, 2, 1, 2.0e7 + 9, 7.9e7});
    ASSERT_EQ(w.Write(31.0, sigs), 0);
    const auto body = Body(w.Text());
    ASSERT_EQ(body.size(), 10u);
    // The epoch line ends with epoch flag 0 and satellite count 1.
    EXPECT_EQ(body[0], "> 2026  5  4  0  0 30.0000000  0  1");
    EXPECT_EQ(body[1].substr(0, 3), "G05");
    EXPECT_EQ(body[2], ">                              4  1");
    EXPECT_EQ(body[3].substr(0, 30), "G    6 C1C L1C C2W L2W C5Q L5Q");
    EXPECT_EQ(body[3].substr(60), "SYS / # / OBS TYPES");
    EXPECT_EQ(body[4], ">                              4  3") << "then the phase shifts";
    EXPECT_EQ(body[5], "G L1C" + std::string(55, ' ') + "SYS / PHASE SHIFT");
    EXPECT_EQ(body[6].substr(0, 14), "G L2W" + std::string(9, ' ')) << "2W is the default signal of L2";
    EXPECT_EQ(body[7].substr(0, 14), "G L5Q" + std::string(9, ' '));
    EXPECT_EQ(body[8], "> 2026  5  4  0  0 31.0000000  0  1");
    // The record is the three-character satellite name plus one 16-character field for each of the
    // six types: 14 for the value and one each for the two indicators.
    EXPECT_EQ(body[9].size(), 3u + 6 * 16) << "the record now holds six columns";
    // 31 s minus 30 s gives the 1 s spacing.
    EXPECT_EQ(w.h->observed_interval, 1.0);
    EXPECT_EQ(w.h->epochs, 2);
}

// In 2.11 the GPS 1C signal yields C1 and L1, 1W yields P1 only, and 2W yields P2 and L2. That
// makes five 16-character columns. In RINEX 2 the mid-file event line has 26 blanks in place of
// the date.
TEST(RxObsEpoch, NewSignalMidFileV2AndCodesOf211) {
    Writer w(211);
    // GPS 1C, 1W, 2W: C1 L1 P1 P2 L2, no second L1 column for 1W.
    std::vector<Sig> sigs = {
        {G, 0, 0, 0, 2.1e7, 1.1e8}, {G, 0, 0, 2, 2.1e7 + 1, 1.1e8 + 1}, {G, 0, 1, 2, 2.1e7 + 2, 8.6e7}};
    ASSERT_EQ(w.Write(0.0, sigs), 0);
    std::string text = w.Text();
    EXPECT_EQ(Labelled(text, "# / TYPES OF OBSERV")[0].substr(0, 36), "     5    C1    L1    P1    P2    L2");
    auto body = Body(text);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0], " 26  5  4  0  0  0.0000000  0  1G01");
    EXPECT_EQ(body[1], "  21000000.000   110000000.000    21000001.000    21000002.000    86000000.000  ");
    sigs.push_back({G, 0, 2, 1, 2.1e7 + 5, 8.0e7});
    ASSERT_EQ(w.Write(1.0, sigs), 0);
    body = Body(w.Text());
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body[2], std::string(26, ' ') + "  4  1");
    EXPECT_EQ(body[3].substr(0, 48), "     7    C1    L1    P1    P2    L2    C5    L5");
    EXPECT_EQ(body[3].substr(60), "# / TYPES OF OBSERV");
}

// A RINEX 2 epoch line holds at most 12 satellite names. The 13th continues on a line indented by
// 32 blanks.
TEST(RxObsEpoch, ThirteenSatellitesInRinex2) {
    Writer w(212);
    std::vector<std::vector<Sig>> parts;
    for (int s = 0; s < 13; ++s) parts.push_back(GpsL1L2(s));
    ASSERT_EQ(w.Write(0.0, Concat(parts)), 0);
    const auto body = Body(w.Text());
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], " 26  5  4  0  0  0.0000000  0 13G01G02G03G04G05G06G07G08G09G10G11G12");
    EXPECT_EQ(body[1], std::string(32, ' ') + "G13");
}

// Four satellites against a minimum of 5 leave the epoch out and print the message. Stdout is
// captured around Write because the message is only checked afterwards.
TEST(RxObsEpoch, MinimumSatellitesSkipsTheEpochAfterTheHeader) {
    Writer w(304);
    KX_RX_SetMinSvs(w.h, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.Write(0.0, Concat({GpsL1L2(0), GpsL1L2(1), GpsL1L2(2), GpsL1L2(3)})), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RXO: insufficient number of SVs have 4 need 5 - skiping epoch\n");
    const std::string text = w.Text();
    EXPECT_EQ(Labelled(text, "END OF HEADER").size(), 1u) << "the header is written all the same";
    EXPECT_TRUE(Body(text).empty());
    EXPECT_EQ(w.h->epochs, 0);
}

// Both versions get four types from the first epoch. In the second epoch the phase 1.0e11 needs
// more than 14 characters, so its field is left blank. The L2 pair is absent too. RINEX 3 stops
// the line after the code, while RINEX 2 pads every missing column with blanks.
TEST(RxObsEpoch, MissingTrailingColumnsAndWideValues) {
    for (int version : {304, 212}) {
        Writer w(version);
        // First epoch: L1 and L2; second: L1 only, with a phase too wide for its field.
        ASSERT_EQ(w.Write(0.0, GpsL1L2(0)), 0);
        ASSERT_EQ(w.Write(1.0, {{G, 0, 0, 0, 2.0e7, 1.0e11}}), 0);
        const auto body = Body(w.Text());
        ASSERT_GE(body.size(), 4u);
        if (version == 304) {
            EXPECT_EQ(body[3], "G01  20000000.000  ") << "ends after the last present value";
        } else {
            EXPECT_EQ(body[3], "  20000000.000  " + std::string(3 * 16, ' ')) << "padded, the wide phase missing";
        }
    }
}

// Without a channel the phase field is blank, and the strength still fills its own column. Once
// channel 3 arrives for R03, the test expects a flag-4 record carrying one slot line, with the
// channel stored in glo_chn at slot index 2. From then on the phase is written, with loss-of-lock
// indicator 1 and strength indicator 7.
TEST(RxObsEpoch, GlonassChannelsAndStrength) {
    Writer w(304);
    Sig l1{R, 2, 0, 0, 2.2e7, 1.2e8, 0, 45.3f, 0x40 | GNSS_OBS_SIG_LOSS_OF_LOCK};
    ASSERT_EQ(w.Write(0.0, {l1}), 0);  // channel unknown: the phase is missing
    ASSERT_EQ(w.Write(1.0, {l1}, 3), 0);
    const std::string text = w.Text();
    const auto body = Body(text);
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body[1], "R03  22000000.000  " + std::string(16, ' ') + "        45.300  ");
    EXPECT_EQ(body[2], ">                              4  1") << "the slot learned is announced";
    EXPECT_EQ(body[3].substr(0, 10), "  1 R03  3");
    EXPECT_EQ(body[5], "R03  22000000.000   120000000.00017        45.300  ")
        << "loss of lock 1, strength 7 from 45.3 dB-Hz";
    EXPECT_EQ(w.h->header->glo_chn[2], 3);
}

TEST(RxObsEpoch, IndicatorsAndStrengthBands) {
    struct Case {
        double cno;
        int want;
    };
    // clang-format off
    const Case cases[] = {{0.0, 1}, {11.9, 1}, {12.0, 2}, {17.9, 2}, {18.0, 3}, {45.3, 7}, {53.9, 8}, {54.0, 9}, {80.0, 9}};
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(KX_RX_SnrIndicator(c.cno), c.want) << c.cno;

    TempDir dir;
    const std::string path = dir / "rec";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const double values[3] = {1.5, 0.0, -2.25};
    const int lli[3] = {12, 0, -3}, ssi[3] = {0, 0, 5};
    // A zero value is written as a blank 16-character field.
    EXPECT_EQ(KX_RX_WriteObsRecordV3(f, 3, 'E', 11, values, lli, ssi), 0);
    // A count of 0 writes nothing, so the file holds only the V3 line and its newline.
    EXPECT_EQ(KX_RX_WriteObsRecordV2(f, 0, values, lli, ssi), 0);
    std::fclose(f);
    EXPECT_EQ(read_file(path), "E11         1.5009 " + std::string(16, ' ') + "        -2.25035\n");
}

// In 3.02 the BDS B1 signal at frequency index 0 is listed as C2I and L2I, and a header comment
// says so. Excluding GPS band 2 drops C2W and L2W, which leaves two GPS types, and the epoch still
// holds both satellites.
TEST(RxObsEpoch, BeidouNoteIn302AndExclusions) {
    Writer w(302);
    const char no_l2[][4] = {{'G', ' ', '2', ' '}};
    KX_RX_ExcludeBands(w.h, 1, no_l2);
    ASSERT_EQ(w.Write(0.0, Concat({GpsL1L2(0), {{C, 6, 0, 0, 2.3e7, 1.2e8}}})), 0);
    const std::string text = w.Text();
    EXPECT_EQ(Labelled(text, "COMMENT")[0].substr(0, 50), "NOTE: BDS B1 observations are stored in FrqChn '2'");
    EXPECT_EQ(Labelled(text, "SYS / # / OBS TYPES")[0].substr(0, 14), "G    2 C1C L1C");
    EXPECT_EQ(Labelled(text, "SYS / # / OBS TYPES")[1].substr(0, 14), "C    2 C2I L2I");
    EXPECT_EQ(Body(text)[0], "> 2026  5  4  0  0  0.0000000  0  2");
}

// 64 GPS plus 36 Galileo satellites make 100. Only 28 BeiDou satellites then fit under the 128
// cap, so the last line is C28 and the status reports truncation. The epoch line gives the count
// as 128 in its three-character field.
TEST(RxObsEpoch, MoreThan128SatellitesWritesTheFirst128) {
    Writer w(304);
    std::vector<Sig> sigs;
    for (int s = 0; s < 64; ++s) sigs.push_back({G, s, 0, 0, 2.0e7 + s, 0});
    for (int s = 0; s < 36; ++s) sigs.push_back({E, s, 0, 2, 2.1e7 + s, 0});
    for (int s = 0; s < 64; ++s) sigs.push_back({C, s, 0, 0, 2.2e7 + s, 0});
    EXPECT_EQ(w.Write(0.0, sigs), KX_RX_EPOCH_TRUNCATED);
    const auto body = Body(w.Text());
    ASSERT_EQ(body.size(), 129u);
    EXPECT_EQ(body[0], "> 2026  5  4  0  0  0.0000000  0128");
    EXPECT_EQ(body[128].substr(0, 3), "C28");
}

// Two runs share the directory and the receiver control but each gets its own fio control and
// handle, so run 1 acts as a restart. Run 1 finds the hourly file of run 0 and continues it
// without a second header. The test expects event records for the types (flag 4 with 1 line) and
// the phase shifts (flag 4 with 2 lines) before 00:00:02. That gives 4 + 2 + 3 + 2 = 11 lines. The
// 3600 s epoch opens a new file, and the log of the first file then holds only the continued part.
TEST(RxObsEpoch, RotationWritesTheLogAndARestartContinuesWithEvents) {
    HeaderEnv env;
    TempDir dir;
    RxCtl rx;
    std::string first_name;
    for (int run = 0; run < 2; ++run) {
        kx_fio_control* fio = nullptr;
        ASSERT_EQ(kx_new_fio_control(&fio, "vrs1", "rxo", 60, 0, (dir.path() + "/").c_str(), nullptr, 1, nullptr, 1),
                  0);
        KX_RX_ObsOut* h = NewOut(rx.ctl, 304, "");
        KX_RX_SetFio(h, fio);
        KX_RX_SetLrx(h, 1);
        // run 0: 00:00:00 and 00:00:01 in the first hour; run 1 (a restart): 00:00:02 in the same hour, then 01:00:00.
        const std::vector<double> secs = run == 0 ? std::vector<double>{0, 1} : std::vector<double>{2, 3600};
        for (double s : secs) {
            KX_RX_SetEpochSource(h, rx.Epoch(kWeek, kMonday + s, GpsL1L2(0)));
            ASSERT_EQ(KX_RX_WriteObsEpoch(h), 0) << run << " " << s;
            // h->path names the current file, so it is copied at the first epoch, before the
            // rotation replaces it.
            if (run == 0 && s == 0) first_name = h->path;
        }
        if (run == 1) {
            const std::string text = read_file(first_name);
            EXPECT_EQ(Labelled(text, "END OF HEADER").size(), 1u);
            const auto body = Body(text);
            ASSERT_EQ(body.size(), 11u);
            EXPECT_EQ(body[4], ">                              4  1") << "the continued file announces its types";
            EXPECT_EQ(body[5].substr(60), "SYS / # / OBS TYPES");
            EXPECT_EQ(body[6], ">                              4  2");
            EXPECT_EQ(body[9], "> 2026  5  4  0  0  2.0000000  0  1");
            // The log's name is the first file's name with its last four characters replaced by
            // .lrx.
            const std::string lrx = first_name.substr(0, first_name.size() - 4) + ".lrx";
            const auto log = Lines(read_file(lrx));
            ASSERT_EQ(log.size(), 11u) << lrx;
            EXPECT_EQ(log[4], "# " + first_name);
            EXPECT_EQ(log[6], "Epochen :  1    ") << "epochs of the continued file";
            EXPECT_EQ(log[7], "Taktrate:  0.0  ") << "no spacing observed in it";
            EXPECT_EQ(log[8], "von:       2026-05-04 00:00:02");
            EXPECT_EQ(log[10], "Station:   vrs1");
            EXPECT_NE(std::string(h->path), first_name);
        }
        KX_RX_FreeObsOut(&h);
        kx_free_fio_control(&fio);
    }
}

// Station mode 2 is set in the site record before any epoch is written. The test expects a flag-3
// block of three site lines before the first epoch. Repeating site 5 adds nothing. At site 6 with
// a nonzero station byte there is a flag-2 line with no lines after it, before the third epoch.
// That gives 4 + 3×2 + 1 lines, and the handle keeps site number 6.
TEST(RxObsEpoch, SiteEventsOfStationMode2) {
    for (int version : {304, 211}) {
        Writer w(version);
        uint8_t* sta = ObsSiteRec(w.rx.ctl->site, OBS_SITE_STATION);
        ASSERT_NE(sta, nullptr);
        sta[OBS_SITE_STA_MODE] = 2;
        struct Site {
            int number, kind;
        };
        const Site sites[3] = {{5, 0}, {5, 0}, {6, 1}};
        for (int k = 0; k < 3; ++k) {
            GnssObsEpoch* ep = w.rx.Epoch(kWeek, kMonday + k, GpsL1L2(0));
            std::memcpy(ep->header->station, "VRS1", 4);
            ep->header->site_number = sites[k].number;
            ep->header->antenna_height = 1.25f;
            ep->header->station_byte = uint8_t(sites[k].kind);
            KX_RX_SetEpochSource(w.h, ep);
            ASSERT_EQ(KX_RX_WriteObsEpoch(w.h), 0);
        }
        const auto body = Body(w.Text());
        const std::string t0 = version == 304 ? "> 2026  5  4  0  0  0.0000000" : " 26  5  4  0  0  0.0000000";
        const std::string t2 = version == 304 ? "> 2026  5  4  0  0  2.0000000" : " 26  5  4  0  0  2.0000000";
        // Site block, then three epochs of one satellite (an epoch line and a
        // record each) with the moving-antenna event before the third.
        ASSERT_EQ(body.size(), 4u + 3 * 2 + 1) << version;
        EXPECT_EQ(body[0], t0 + "  3  3");
        EXPECT_EQ(body[1], "VRS1" + std::string(56, ' ') + "MARKER NAME");
        EXPECT_EQ(body[2], "5" + std::string(59, ' ') + "MARKER NUMBER");
        EXPECT_EQ(body[3].substr(0, 14), "        1.2500");
        EXPECT_EQ(body[3].substr(60), "ANTENNA: DELTA H/E/N");
        EXPECT_EQ(body[8], t2 + "  2  0") << "the antenna starts moving";
        EXPECT_EQ(w.h->site_number, 6);
    }
}

// Allowed pairs give 0 and signals outside a version give KX_RX_SIG_NOT_IN_VERSION. The last three
// cases, system 7, GPS frequency index 3 and GPS signal 12, expect other nonzero results, each
// distinct.
TEST(RxObsEpoch, SignalsByVersion) {
    struct Case {
        int version, sys, frq, sig, want;
    };
    // clang-format off
    const Case cases[] = {
        {300, G, 0, 6, KX_RX_SIG_NOT_IN_VERSION},  // 1S from 3.01
        {301, G, 0, 6, 0},
        {302, G, 0, 9, KX_RX_SIG_NOT_IN_VERSION},  // blank attribute up to 3.01
        {211, G, 0, 7, KX_RX_SIG_NOT_IN_VERSION},  // 1L from 2.12
        {212, G, 0, 7, 0},
        {211, G, 1, 9, 0},                         // 2D
        {303, R, 3, 0, KX_RX_SIG_NOT_IN_VERSION},  // 4A from 3.04
        {304, R, 3, 0, 0},
        {305, C, 5, 3, KX_RX_SIG_NOT_IN_VERSION},  // 1A only 3.04
        {304, C, 5, 3, 0},
        {212, C, 2, 3, KX_RX_SIG_NOT_IN_VERSION},  // 7D never in RINEX 2
        {212, C, 2, 0, 0},
        {212, GNSS_SYS_QZSS, 0, 0, KX_RX_SIG_NOT_IN_VERSION},
        {304, 7, 0, 0, 23007},
        {304, G, 3, 0, 23011},
        {304, G, 0, 12, 23013},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(KX_RX_SigInVersion(c.version, c.sys, c.frq, c.sig), c.want)
            << c.version << " " << c.sys << " " << c.frq << " " << c.sig;
}

}  // namespace
