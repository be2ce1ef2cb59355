/*
 * Checks how the RINEX observation header is written, comparing whole headers for 3.04 and 2.11
 * and single lines for other versions. It also covers the helpers around it: version checks and
 * clamping, position decimals taken from the environment, date normalisation, exclusion masks and
 * the handle's defaults and lifecycle. Tests fill the handle's header struct directly, with SetV3
 * and SetV2 building type lists by hand. WriteHeader then opens the output at a fixed path in the
 * temporary directory, closes it and returns the text. Most tests create HeaderEnv before anything
 * else, and environment values must be set before KX_RX_InitObsHeader reads them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rinex_files/kx_rx_obs.h"
#include "rx_obs_fixture.h"

namespace {

using namespace rxtest;

// Replaces the type list of one system with the given codes, appended in order. Codes starting
// with L count as phase and all others as code. Frequency and signal stay 0, so a test wanting
// another signal sets it afterwards. The caller keeps the count within the array's size.
void SetV3(KX_RX_ObsHeader* hdr, int sys, std::initializer_list<const char*> codes) {
    hdr->n_v3[sys] = 0;
    for (const char* c : codes) {
        KX_RX_ObsTypeEntry& e = hdr->v3[sys][hdr->n_v3[sys]++];
        // Value-initialising first zeroes every field not set below, including what is left from
        // earlier use.
        e = KX_RX_ObsTypeEntry{};
        // Exactly three characters are copied, with no terminator added.
        std::memcpy(e.code, c, 3);
        e.sys = uint8_t(sys);
        e.frq = 0;
        e.sig = 0;
        e.kind = c[0] == 'L' ? KX_RX_KIND_PHASE : KX_RX_KIND_CODE;
        e.alt_sig = 255;
    }
}

void SetV2(KX_RX_ObsHeader* hdr, std::initializer_list<const char*> codes) {
    hdr->n_v2 = 0;
    // Only the code is set; the rest of each entry keeps its previous content.
    for (const char* c : codes) std::memcpy(hdr->v2[hdr->n_v2++].code, c, 3);
}

// Each call writes the same path, and the per-case checks below need every call to replace the
// file, not append to it. snprintf cuts the path to the buffer size.
std::string WriteHeader(KX_RX_ObsOut* h, const TempDir& dir) {
    const std::string path = dir / "h.rxo";
    snprintf(h->path, sizeof h->path, "%s", path.c_str());
    // Opening the output is what writes the header; closing flushes it for read_file.
    EXPECT_EQ(KX_RX_OpenObsOutput(h), 0);
    KX_RX_CloseFile(h);
    return read_file(path);
}

// The antenna line prints ant_delta in the order 2, 1, 0, giving 1.5, 0.2, 0.1 under H/E/N. Only
// the two GLONASS slots with a known channel are listed: slot index 0 as R01 1 and index 6 as R07
// -4, count 2. Position values get four decimals, so 500000.5 becomes 500000.5000.
TEST(RxObsHeader, GoldenVersion304) {
    HeaderEnv env;
    TempDir dir;
    RxCtl rx;
    rx.Epoch(kWeek, kMonday, {{GNSS_SYS_GPS, 0, 0, 0, 2.0e7, 1.0e8}});
    KX_RX_ObsOut* h = NewOut(rx.ctl, 304, "");
    KX_RX_ObsHeader* hdr = h->header;
    std::strcpy(hdr->marker_name, "VRS1");
    std::strcpy(hdr->marker_number, "12345");
    std::strcpy(hdr->marker_type, "GEODETIC");
    std::strcpy(hdr->rec_type, "RTYPE");
    std::strcpy(hdr->ant_type, "ATYPE");
    KX_RX_SetApproxPos(hdr, 4000000.1234, 500000.5, 4900000.0);
    hdr->ant_delta[0] = 0.1;
    hdr->ant_delta[1] = 0.2;
    hdr->ant_delta[2] = 1.5;
    KX_RX_SetHeaderInterval(hdr, 1.0);
    hdr->first_obs = {2026, 5, 4, 0, 0, 0.0};
    std::strcpy(hdr->time_system, "GPS");
    hdr->glo_chn[0] = 1;
    hdr->glo_chn[6] = -4;
    SetV3(hdr, GNSS_SYS_GPS, {"C1C", "L1C"});
    SetV3(hdr, GNSS_SYS_GLO, {"C1C", "L1C"});
    ASSERT_EQ(KX_RX_AddComment(hdr, "hello"), 0);
    EXPECT_EQ(WriteHeader(h, dir),
              "     3.04           O                   M                   RINEX VERSION / TYPE\n"
              "Tallwick ZEDIRAZ V3                     20260504 102030 UTC PGM / RUN BY / DATE\n"
              "VRS1                                                        MARKER NAME\n"
              "12345                                                       MARKER NUMBER\n"
              "GEODETIC                                                    MARKER TYPE\n"
              "                                                            OBSERVER / AGENCY\n"
              "                    RTYPE                                   REC # / TYPE / VERS\n"
              "                    ATYPE                                   ANT # / TYPE\n"
              "  4000000.1234   500000.5000  4900000.0000                  APPROX POSITION XYZ\n"
              "        1.5000        0.2000        0.1000                  ANTENNA: DELTA H/E/N\n"
              "     1.000                                                  INTERVAL\n"
              "  2026     5     4     0     0    0.0000000     GPS         TIME OF FIRST OBS\n"
              "G    2 C1C L1C                                              SYS / # / OBS TYPES\n"
              "R    2 C1C L1C                                              SYS / # / OBS TYPES\n"
              "  2 R01  1 R07 -4                                           GLONASS SLOT / FRQ #\n"
              "G L1C                                                       SYS / PHASE SHIFT\n"
              "R L1C                                                       SYS / PHASE SHIFT\n"
              " C1C    0.000 C1P    0.000 C2C    0.000 C2P    0.000        GLONASS COD/PHS/BIS\n"
              "    18                                                      LEAP SECONDS\n"
              "hello                                                       COMMENT\n"
              "                                                            END OF HEADER\n");
    KX_RX_FreeObsOut(&h);
}

// With KX_RUNBY set, the name fills both the run-by field and the observer field. A RINEX 2 date
// is written as day, month abbreviation and two-digit year. The ten types span two lines: nine on
// the first, the tenth on a continuation line.
TEST(RxObsHeader, GoldenVersion211WithRunByAsAgency) {
    HeaderEnv env;
    EnvScope runby("KX_RUNBY", "me");
    TempDir dir;
    KX_RX_ObsOut* h = NewOut(nullptr, 0, "");
    // The header is initialised again after EnvScope has set KX_RUNBY, because that is when the
    // environment is read.
    KX_RX_InitObsHeader(h->header);  // the environment is read here
    std::strcpy(h->header->program, "PROG");
    std::strcpy(h->header->marker_name, "VRS1");
    SetV2(h->header, {"C1", "L1", "D1", "S1", "P1", "P2", "L2", "D2", "S2", "C5"});
    EXPECT_EQ(WriteHeader(h, dir),
              "     2.11           O                   M                   RINEX VERSION / TYPE\n"
              "PROG                me                  04-MAI-26 10:20:30  PGM / RUN BY / DATE\n"
              "VRS1                                                        MARKER NAME\n"
              "                    me                                      OBSERVER / AGENCY\n"
              "                                                            REC # / TYPE / VERS\n"
              "                                                            ANT # / TYPE\n"
              "        0.0000        0.0000        0.0000                  APPROX POSITION XYZ\n"
              "        0.0000        0.0000        0.0000                  ANTENNA: DELTA H/E/N\n"
              "    10    C1    L1    D1    S1    P1    P2    L2    D2    S2# / TYPES OF OBSERV\n"
              "          C5                                                # / TYPES OF OBSERV\n"
              "                                                            END OF HEADER\n");
    EXPECT_EQ(h->version, 211) << "version 0 is clamped to 2.11";
    KX_RX_FreeObsOut(&h);
}

// SetVersion accepts only 211, 212 and 300 to 305, and a refused call keeps the stored value. When
// a header is written from a stored value outside that set, the test expects clamping: 0 and 150
// become 211, 213 and 299 become 212, and 399 becomes 305. The handle then keeps the written
// version.
TEST(RxObsHeader, VersionCheckAndClamping) {
    HeaderEnv env;
    TempDir dir;
    KX_RX_ObsOut* h = NewOut(nullptr, 0, "");
    for (int bad : {310, 210, 0, 306, 213}) EXPECT_EQ(KX_RX_SetVersion(h, bad), KX_RX_BAD_OBS_VERSION) << bad;
    EXPECT_EQ(h->version, 0) << "a refused version leaves the handle unchanged";
    for (int good : {211, 212, 300, 303, 305}) EXPECT_EQ(KX_RX_SetVersion(h, good), 0) << good;
    struct Case {
        int stored, written;
        const char* first;
    };
    // clang-format off
    const Case cases[] = {
        {0,   211, "     2.11"},
        {150, 211, "     2.11"},
        {213, 212, "     2.12"},
        {299, 212, "     2.12"},
        {300, 300, "     3.00"},
        {399, 305, "     3.05"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The field is set directly so that values SetVersion refuses can be stored.
        h->version = c.stored;
        const std::string text = WriteHeader(h, dir);
        EXPECT_EQ(text.substr(0, 9), c.first) << c.stored;
        EXPECT_EQ(h->version, c.written) << c.stored;
    }
    KX_RX_FreeObsOut(&h);
}

// Unset, 7 and -1 all leave four decimals, 0 and a non-number give none, and 3 gives three.
// Rounding follows the decimals: 4000000.12346 becomes .1235 at four and .123 at three. Each field
// stays 14 characters wide.
TEST(RxObsHeader, PositionDecimalsFromTheEnvironment) {
    HeaderEnv env;
    TempDir dir;
    KX_RX_ObsOut* h = NewOut(nullptr, 304, "");
    KX_RX_SetApproxPos(h->header, 4000000.12346, -12.5, 7.0);
    struct Case {
        const char* value;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {nullptr, "  4000000.1235      -12.5000        7.0000                  APPROX POSITION XYZ"},
        {"7",     "  4000000.1235      -12.5000        7.0000                  APPROX POSITION XYZ"},
        {"-1",    "  4000000.1235      -12.5000        7.0000                  APPROX POSITION XYZ"},
        {"0",     "   4000000           -12             7                      APPROX POSITION XYZ"},
        {"x",     "   4000000           -12             7                      APPROX POSITION XYZ"},
        {"3",     "  4000000.123       -12.500         7.000                   APPROX POSITION XYZ"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // EnvScope restores the variable at the end of each pass; a null value leaves it unset.
        EnvScope d("KX_RINEX_XYZ_DECIMALS", c.value);
        const auto lines = Labelled(WriteHeader(h, dir), "APPROX POSITION XYZ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line) << (c.value ? c.value : "(unset)");
    }
    KX_RX_FreeObsOut(&h);
}

TEST(RxObsHeader, VersionDependentLines) {
    HeaderEnv env;
    EnvScope agency("KX_AGENCY", "AG");
    EnvScope observer("KX_OBSERVER", "OBS");
    TempDir dir;
    KX_RX_ObsOut* h = NewOut(nullptr, 300, "");
    // Initialising after the two EnvScopes picks up observer and agency: OBS in the first 20
    // columns and AG from column 20.
    KX_RX_InitObsHeader(h->header);
    std::strcpy(h->header->marker_type, "GEODETIC");
    h->header->glo_chn[2] = 5;
    SetV3(h->header, GNSS_SYS_GPS, {"L1W"});
    // Signal 2 on the GPS L1 entry makes L1W a non-default signal, so from 3.01 its phase shift
    // line carries the value 0.00000.
    h->header->v3[GNSS_SYS_GPS][0].sig = 2;
    // 3.00: no slots, no phase shifts, no biases; the marker type is written.
    std::string text = WriteHeader(h, dir);
    EXPECT_TRUE(Labelled(text, "GLONASS SLOT / FRQ #").empty());
    EXPECT_TRUE(Labelled(text, "SYS / PHASE SHIFT").empty());
    EXPECT_TRUE(Labelled(text, "GLONASS COD/PHS/BIS").empty());
    EXPECT_EQ(Labelled(text, "MARKER TYPE").size(), 1u);
    EXPECT_EQ(Labelled(text, "OBSERVER / AGENCY")[0].substr(0, 60),
              std::string("OBS") + std::string(17, ' ') + "AG" + std::string(38, ' '));
    // 3.01: slots and a phase shift with a value for a non-default signal.
    h->version = 301;
    text = WriteHeader(h, dir);
    EXPECT_EQ(Labelled(text, "GLONASS SLOT / FRQ #")[0].substr(0, 10), "  1 R03  5");
    EXPECT_EQ(Labelled(text, "SYS / PHASE SHIFT")[0].substr(0, 14), "G L1W  0.00000");
    EXPECT_TRUE(Labelled(text, "GLONASS COD/PHS/BIS").empty());
    // 2.12: no marker type, creation date with the German month.
    h->version = 212;
    text = WriteHeader(h, dir);
    EXPECT_TRUE(Labelled(text, "MARKER TYPE").empty());
    EXPECT_EQ(Labelled(text, "PGM / RUN BY / DATE")[0].substr(40, 20), "04-MAI-26 10:20:30  ");
    KX_RX_FreeObsOut(&h);
}

// 59.99999999 s printed with seven decimals would read 60.0000000, so the time rolls over: 31
// December 23:59 becomes 1 January of the next year. The cases check leap years (2024 goes to 29
// February, 2023 to 1 March) and the return value, 1 only when something changed. Neither 59.5 nor
// 30 s moves.
TEST(RxObsHeader, FirstObservationNormalisedToTheNextMinute) {
    HeaderEnv env;
    TempDir dir;
    KX_RX_ObsOut* h = NewOut(nullptr, 304, "");
    h->header->first_obs = {2026, 12, 31, 23, 59, 59.99999999};
    std::strcpy(h->header->time_system, "GPS");
    EXPECT_EQ(Labelled(WriteHeader(h, dir), "TIME OF FIRST OBS")[0].substr(0, 51),
              "  2027     1     1     0     0    0.0000000     GPS");
    KX_RX_FreeObsOut(&h);

    struct Case {
        KX_RX_DateTime in, out;
        int changed;
    };
    // clang-format off
    const Case cases[] = {
        {{2024, 2, 28, 23, 59, 59.99999996}, {2024, 2, 29, 0, 0, 0.0}, 1},
        {{2023, 2, 28, 23, 59, 59.99999996}, {2023, 3, 1, 0, 0, 0.0}, 1},
        {{2026, 5, 4, 10, 20, 59.5},         {2026, 5, 4, 10, 20, 59.5}, 0},
        {{2026, 5, 4, 10, 20, 30.0},         {2026, 5, 4, 10, 20, 30.0}, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        KX_RX_DateTime t = c.in;
        EXPECT_EQ(KX_RX_NormaliseDateTime(&t), c.changed);
        EXPECT_EQ(t.year, c.out.year);
        EXPECT_EQ(t.month, c.out.month);
        EXPECT_EQ(t.day, c.out.day);
        EXPECT_EQ(t.hour, c.out.hour);
        EXPECT_EQ(t.minute, c.out.minute);
        EXPECT_DOUBLE_EQ(t.seconds, c.out.seconds);
    }
}

TEST(RxObsHeader, ExclusionEntries) {
    KX_RX_ObsOut* h = nullptr;
    ASSERT_EQ(KX_RX_NewObsOut(&h), 0);
    // Entries are four characters: system, kind, frequency band, attribute. E5 sets bit 4 and
    // lower-case c1 sets BeiDou bit 5. G3 is ignored, and a blank system counts as GPS, so band 2
    // sets GPS bit 1.
    const char bands[][4] = {{'E', ' ', '5', ' '}, {'c', ' ', '1', ' '}, {'G', ' ', '3', ' '}, {' ', ' ', '2', ' '}};
    KX_RX_ExcludeBands(h, 4, bands);
    EXPECT_EQ(h->exclusion.frqs[GNSS_SYS_GAL], 1u << 4);
    EXPECT_EQ(h->exclusion.frqs[GNSS_SYS_BDS], 1u << 5);
    EXPECT_EQ(h->exclusion.frqs[GNSS_SYS_GPS], 1u << 1) << "G3 ignored, a blank system is GPS";
    const char sys[][4] = {{'R', ' ', ' ', ' '}, {'X', ' ', ' ', ' '}};
    // R sets the GLONASS bit and the unknown X changes nothing.
    KX_RX_ExcludeSystems(h, 2, sys);
    EXPECT_EQ(h->exclusion.systems, 1u << GNSS_SYS_GLO);
    const char kinds[][4] = {{' ', 'd', ' ', ' '}, {' ', 'Q', ' ', ' '}};
    // Lower-case d is taken as Doppler; Q matches no kind and is ignored.
    KX_RX_ExcludeObsKinds(h, 2, kinds);
    EXPECT_EQ(h->exclusion.kinds, 1u << KX_RX_KIND_DOPPLER);
    // The bit of a signal is the system's offset for frequency index 0 plus the signal index, 2
    // for W.
    const uint32_t w1 = 1u << (GNSS_SIG_OFFSET[GNSS_SYS_GPS][0] + 2);  // GPS 1W
    const char all1w[][4] = {{'G', '*', '1', 'w'}};
    // Kind * applies the signal to all four kinds, and lower-case w is accepted.
    KX_RX_ExcludeSignals(h, 1, all1w);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(h->exclusion.sigs[GNSS_SYS_GPS][k], w1) << k;
    const char l1w[][4] = {{'G', 'L', '1', 'W'}};
    // Including L1W clears only the phase kind; the code kind stays excluded.
    KX_RX_IncludeSignals(h, 1, l1w);
    EXPECT_EQ(h->exclusion.sigs[GNSS_SYS_GPS][KX_RX_KIND_PHASE], 0u);
    EXPECT_EQ(h->exclusion.sigs[GNSS_SYS_GPS][KX_RX_KIND_CODE], w1);
    KX_RX_FreeObsOut(&h);
}

// A new handle starts with tolerance 0.005, site number -1, year suffix 1 and every GLONASS
// channel unknown. Initialising the header drops its comments. SetInterval also sets the header
// interval, and a null log name becomes empty. NewObsOut on a held handle frees the old one first.
// Freeing nulls the pointer, and freeing a null handle returns 0.
TEST(RxObsHeader, CommentsAndHandleLifecycle) {
    KX_RX_ObsOut* h = nullptr;
    ASSERT_EQ(KX_RX_NewObsOut(&h), 0);
    EXPECT_EQ(h->tolerance, 0.005);
    EXPECT_EQ(h->site_number, -1);
    EXPECT_EQ(h->year_suffix, 1);
    EXPECT_EQ(h->header->glo_chn[10], GLO_CHN_UNKNOWN);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(KX_RX_AddComment(h->header, "c"), 0);
    EXPECT_EQ(h->header->n_comments, 3);
    KX_RX_InitObsHeader(h->header);
    EXPECT_EQ(h->header->n_comments, 0);
    KX_RX_SetInterval(h, 5.0, 0.01);
    EXPECT_EQ(h->header->interval, 5.0);
    KX_RX_SetLrxFile(h, nullptr);
    EXPECT_STREQ(h->lrx_file, "");
    ASSERT_EQ(KX_RX_NewObsOut(&h), 0) << "a held handle is freed first";
    EXPECT_EQ(KX_RX_FreeObsOut(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(KX_RX_FreeObsOut(&h), 0);
}

}  // namespace
