/*
 * Checks the observation header reader, KX_RX_ReadObsHeader, against headers written by the
 * library, recorded RINEX 2.10 files and small handmade texts. Each test writes text into a
 * temporary directory, reads it back into a KX_RX_ObsOut and checks the parsed fields, the RINEX 2
 * and 3 type tables, the GLONASS slots and the error codes and texts. Lab builds header lines in
 * the fixed layout the reader expects: content in columns 1 to 60, then the label. Every handle is
 * freed with KX_RX_FreeObsOut. The one that read from standard input is closed first, and standard
 * input stays open.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "rinex_files/kx_rx_filetype.h"
#include "rinex_files/kx_rx_obs.h"
#include "rx_obs_fixture.h"

namespace {

using namespace rxtest;

// Pads or cuts the text to exactly 60 characters so the label starts in column 61. Lab("", "END OF
// HEADER") is 60 blanks, the label and a newline.
std::string Lab(const std::string& text, const char* label) {
    std::string t = text;
    t.resize(60, ' ');
    return t + label + "\n";
}

const std::string kV211 = Lab("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
const std::string kV304 = Lab("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE");
const std::string kEnd = Lab("", "END OF HEADER");

// Reads only the header; the reader leaves the file open on success for the records that follow.
int Read(const std::string& path, KX_RX_ObsOut** h) { return KX_RX_ReadObsHeader(path.c_str(), h, nullptr); }

// Each call overwrites the same in.obs, so cases in one directory never see an earlier text.
int ReadText(const TempDir& dir, const std::string& text, KX_RX_ObsOut** h) {
    const std::string path = dir / "in.obs";
    write_file(path, text);
    return Read(path, h);
}

// Writes a fully filled header at 2.11 and at 3.04, then reads it back and compares field by
// field.
TEST(RxObsRead, WrittenHeadersReadBack) {
    HeaderEnv env;
    for (int version : {211, 304}) {
        TempDir dir;
        KX_RX_ObsOut* w = nullptr;
        ASSERT_EQ(KX_RX_NewObsOut(&w), 0);
        w->version = version;
        KX_RX_ObsHeader* hdr = w->header;
        std::strcpy(hdr->marker_name, "A MARKER NAME");
        std::strcpy(hdr->marker_number, "10001M001");
        std::strcpy(hdr->rec_number, "R1");
        std::strcpy(hdr->rec_type, "RTYPE X");
        std::strcpy(hdr->rec_version, "5.1");
        std::strcpy(hdr->ant_number, "A1");
        std::strcpy(hdr->ant_type, "ANT TYPE NONE");
        std::strcpy(hdr->observer, "OBSERVER");
        std::strcpy(hdr->agency, "AN AGENCY");
        // This position is the first recorded file's, so both tests use the same coordinates.
        KX_RX_SetApproxPos(hdr, -3976219.5082, 3382372.5671, 3652512.9849);
        hdr->ant_delta[0] = 0.25;
        hdr->ant_delta[1] = -0.125;
        hdr->ant_delta[2] = 1.5;
        KX_RX_SetHeaderInterval(hdr, 30.0);
        // Year, month, day, hour, minute and seconds; the fractional 12.5 s checks that seconds
        // keep their fraction.
        hdr->first_obs = {2005, 4, 2, 0, 0, 12.5};
        std::strcpy(hdr->time_system, "GPS");
        ASSERT_EQ(KX_RX_AddComment(hdr, "first comment"), 0);
        ASSERT_EQ(KX_RX_AddComment(hdr, "second"), 0);
        // Slots 0 to 11 get channels -7 to 4, and the remaining slots are left as they are.
        for (int s = 0; s < 12; ++s) hdr->glo_chn[s] = int8_t(s - 7);
        KX_RX_SetGloCodePhaseBias(hdr, 1.25, -2.5, 0.125, 3.0);
        const std::string path = dir / "w.obs";
        std::snprintf(w->path, sizeof w->path, "%s", path.c_str());
        // The header must be complete on disk once the file is closed, because the read below
        // follows only these two calls.
        ASSERT_EQ(KX_RX_OpenObsOutput(w), 0);
        KX_RX_CloseFile(w);

        KX_RX_ObsOut* r = nullptr;
        ASSERT_EQ(Read(path, &r), 0) << version;
        const KX_RX_ObsHeader* g = r->header;
        EXPECT_EQ(r->version, version);
        using P = std::pair<const char*, const char*>;
        for (auto [a, b] : {P{g->marker_name, hdr->marker_name},
                            {g->marker_number, hdr->marker_number},
                            {g->rec_number, hdr->rec_number},
                            {g->rec_type, hdr->rec_type},
                            {g->rec_version, hdr->rec_version},
                            {g->ant_number, hdr->ant_number},
                            {g->ant_type, hdr->ant_type},
                            {g->observer, hdr->observer},
                            {g->agency, hdr->agency},
                            {g->program, "Tallwick ZEDIRAZ V3"},
                            {g->time_system, "GPS"}})
            EXPECT_STREQ(a, b);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(g->approx[i], hdr->approx[i], 1e-4);
            EXPECT_NEAR(g->ant_delta[i], hdr->ant_delta[i], 1e-4);
        }
        EXPECT_EQ(g->interval, 30.0);
        EXPECT_EQ(g->first_obs.year, 2005);
        EXPECT_EQ(g->first_obs.month, 4);
        EXPECT_EQ(g->first_obs.day, 2);
        EXPECT_DOUBLE_EQ(g->first_obs.seconds, 12.5);
        ASSERT_EQ(g->n_comments, 2);
        EXPECT_STREQ(g->comments[1], "second");
        // GLONASS slot and code-phase-bias lines are checked only for 3.04. Every slot past the 12
        // set here must read back as unknown.
        if (version == 304) {
            for (int s = 0; s < 64; ++s) EXPECT_EQ(g->glo_chn[s], s < 12 ? s - 7 : GLO_CHN_UNKNOWN) << s;
            EXPECT_EQ(g->glo_cpb[0], 1.25);
            EXPECT_EQ(g->glo_cpb[1], -2.5);
            EXPECT_EQ(g->glo_cpb[3], 3.0);
        }
        // A header read must stop at its single END OF HEADER line.
        EXPECT_EQ(r->n_end_of_header, 1);
        KX_RX_FreeObsOut(&r);
        KX_RX_FreeObsOut(&w);
    }
}

// GTEST_SKIP ends the whole test, so a missing first file also skips the second case.
TEST(RxObsRead, RecordedRinex210Headers) {
    const std::string root = "/work/shared/testdata/rinex/";
    struct Case {
        const char* file;
        const char* marker;
        double x, y, z;
    };
    const Case cases[] = {{"07590920.05o", "0759", -3976219.5082, 3382372.5671, 3652512.9849},
                          {"30400920.05o", "3040", -3978242.4348, 3382841.1715, 3649902.7667}};
    for (const Case& c : cases) {
        const std::string path = root + c.file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
        KX_RX_ObsOut* r = nullptr;
        ASSERT_EQ(Read(path, &r), 0);
        const KX_RX_ObsHeader* g = r->header;
        EXPECT_EQ(r->version, 210);
        EXPECT_STREQ(g->marker_name, c.marker);
        EXPECT_STREQ(g->rec_type, "TRIMBLE 5700");
        EXPECT_STREQ(g->rec_version, "1.24");
        EXPECT_STREQ(g->ant_type, "TRM29659.00");
        EXPECT_STREQ(g->agency, "GEOGRAPHICAL SURVEY INSTITUTE, JAPAN");
        EXPECT_DOUBLE_EQ(g->approx[0], c.x);
        EXPECT_DOUBLE_EQ(g->approx[1], c.y);
        EXPECT_DOUBLE_EQ(g->approx[2], c.z);
        EXPECT_EQ(g->interval, 30.0);
        EXPECT_EQ(g->first_obs.year, 2005);
        EXPECT_EQ(g->first_obs.month, 4);
        EXPECT_EQ(g->first_obs.day, 2);
        EXPECT_EQ(g->n_comments, 4);
        // Four types fit on one line, so each satellite's record takes a single line.
        ASSERT_EQ(g->n_v2, 4);
        EXPECT_EQ(r->v2_lines_per_record, 1);
        // L1 C1 L2 P2: with C1 listed L1 is the C/A phase; L2 stays P (no C2).
        const char* codes[4] = {"L1", "C1", "L2", "P2"};
        const int frq[4] = {0, 0, 1, 1}, sig[4] = {0, 0, 1, 1}, kind[4] = {1, 0, 1, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_STREQ(g->v2[i].code, codes[i]);
            const KX_RX_ObsTypeEntry& e = g->v3[GNSS_SYS_GPS][i];
            EXPECT_EQ(e.frq, frq[i]) << codes[i];
            EXPECT_EQ(e.sig, sig[i]) << codes[i];
            EXPECT_EQ(e.kind, kind[i]) << codes[i];
        }
        EXPECT_EQ(g->v3[GNSS_SYS_GPS][2].alt_sig, 12) << "L2: the third blank of L2 as the 2.11 alternative";
        EXPECT_NE(r->file, nullptr) << "the file stays open after success";
        KX_RX_CloseFile(r);
        KX_RX_FreeObsOut(&r);
    }
}

// Each case reads a header made only of a version line, a type line and END OF HEADER. It then
// checks how one RINEX 2 type maps into the given system's RINEX 3 table. The same type list maps
// differently per system and per version: L2 is sig 1 for GPS beside P2, but 12 beside C2.
TEST(RxObsRead, Rinex2TypeMappings) {
    struct Case {
        const char* version;
        const char* types;
        const char* code;
        int sys, frq, sig;
    };
    // clang-format off
    const Case cases[] = {
        {"2.11", "     5    C1    P1    L1    L2    P2", "L1", GNSS_SYS_GPS, 0, 0},
        {"2.11", "     5    C1    P1    L1    L2    P2", "L2", GNSS_SYS_GPS, 1, 1},
        {"2.11", "     5    C1    P1    L1    L2    C2", "L2", GNSS_SYS_GPS, 1, 12},
        {"2.11", "     5    C1    P1    L1    L2    C2", "L2", GNSS_SYS_GLO, 1, 0},
        {"2.11", "     2    P1    L1",                   "L1", GNSS_SYS_GPS, 0, 1},
        {"2.12", "     3    C2    L2    CA",             "L2", GNSS_SYS_GPS, 1, 9},
        {"2.12", "     3    C2    L2    CA",             "C2", GNSS_SYS_GPS, 1, 9},
        {"2.12", "     3    C2    L2    CA",             "CA", GNSS_SYS_GLO, 0, 0},
        {"2.12", "     2    C1    LQ",                   "LA", GNSS_SYS_GPS, 0, 0},
        {"2.12", "     2    C1    LQ",                   "C1", GNSS_SYS_GPS, 255, 255},
        {"2.12", "     2    C1    LQ",                   "C1", GNSS_SYS_GAL, 0, 5},
        {"2.11", "     2    C5    L7",                   "C5", GNSS_SYS_GAL, 4, 3},
        {"2.11", "     2    C5    L7",                   "L7", GNSS_SYS_GAL, 2, 3},
        {"2.11", "     2    C5    X7",                   "X7", GNSS_SYS_GAL, 255, 255},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir dir;
        KX_RX_ObsOut* r = nullptr;
        // The version starts in column 6 and the file type 'O' sits in column 21.
        const std::string text = Lab(std::string("     ") + c.version + "           O", "RINEX VERSION / TYPE") +
                                 Lab(c.types, "# / TYPES OF OBSERV") + kEnd;
        ASSERT_EQ(ReadText(dir, text, &r), 0) << c.types;
        // The last position with a matching code wins, and a code not in the list leaves pos at
        // -1.
        int pos = -1;
        for (int i = 0; i < r->header->n_v2; ++i)
            if (std::strcmp(r->header->v2[i].code, c.code) == 0) pos = i;
        ASSERT_GE(pos, 0) << c.code;
        // A frq and sig of 255, as for X7, mark a type that has no signal in that system.
        const KX_RX_ObsTypeEntry& e = r->header->v3[c.sys][pos];
        EXPECT_EQ(e.frq, c.frq) << c.version << " " << c.types << " " << c.code;
        EXPECT_EQ(e.sig, c.sig) << c.version << " " << c.types << " " << c.code;
        KX_RX_FreeObsOut(&r);
    }
}

// A 3.04 header with a type continuation line, a BeiDou list, a slot line with an out-of-range
// channel and one unknown label.
TEST(RxObsRead, Rinex3TypesSlotsAndMarkerType) {
    TempDir dir;
    KX_RX_ObsOut* r = nullptr;
    // The count says 14 but the line holds 13 types. The continuation line below adds L1W as the
    // 14th, at index 13.
    std::string types = "G   14 C1C L1C D1C S1C C2W L2W C5Q L5Q C1X Q1C C9Z C2D L2D";
    const std::string text = kV304 + Lab("non_geodetic", "MARKER TYPE") + Lab(types, "SYS / # / OBS TYPES") +
                             Lab("       L1W", "SYS / # / OBS TYPES") + Lab("C    1 C1I", "SYS / # / OBS TYPES") +
                             Lab("  3 R01  1 R02 13 R00  4", "GLONASS SLOT / FRQ #") + Lab("just text", "NOT A LABEL") +
                             kEnd;
    ASSERT_EQ(ReadText(dir, text, &r), 0);
    const KX_RX_ObsHeader* g = r->header;
    // A MARKER TYPE of non_geodetic gives flag 0, and GEODETIC in the 3.02 text gives 1.
    EXPECT_EQ(r->marker_type_flag, 0);
    ASSERT_EQ(g->n_v3[GNSS_SYS_GPS], 14);
    EXPECT_STREQ(g->v3[0][5].code, "L2W");
    EXPECT_EQ(g->v3[0][5].frq, 1);
    EXPECT_EQ(g->v3[0][5].sig, 2);
    EXPECT_EQ(g->v3[0][5].kind, 1);
    // Q is not a known kind letter, so kind is 255 while the type is still kept.
    EXPECT_EQ(g->v3[0][9].kind, 255) << "unknown kind letter Q";
    EXPECT_EQ(g->v3[0][10].frq, 255) << "C9Z is no GPS signal";
    EXPECT_STREQ(g->v3[0][13].code, "L1W");
    EXPECT_EQ(g->v3[0][13].sig, 2);
    EXPECT_EQ(g->v3[GNSS_SYS_BDS][0].frq, 255) << "C1I is not a BeiDou signal outside 3.02";
    EXPECT_EQ(g->glo_chn[0], 1);
    EXPECT_EQ(g->glo_chn[1], GLO_CHN_UNKNOWN) << "channel 13 passed over";
    EXPECT_EQ(r->header_error, KX_RX_UNKNOWN_HEADER);
    EXPECT_EQ(r->header_error_line_no, 7);
    KX_RX_FreeObsOut(&r);
    // 3.02 reads BeiDou band 1 as band 2; GEODETIC sets the marker-type flag.
    const std::string v302 = Lab("     3.02           O", "RINEX VERSION / TYPE") + Lab("GEODETIC", "MARKER TYPE") +
                             Lab("C    1 C1I", "SYS / # / OBS TYPES") + kEnd;
    ASSERT_EQ(ReadText(dir, v302, &r), 0);
    EXPECT_EQ(r->marker_type_flag, 1);
    // In 3.02 the same C1I that stays unmapped in 3.04 gets frq 0 and sig 0.
    EXPECT_EQ(r->header->v3[GNSS_SYS_BDS][0].frq, 0);
    EXPECT_EQ(r->header->v3[GNSS_SYS_BDS][0].sig, 0);
    KX_RX_FreeObsOut(&r);
}

TEST(RxObsRead, StandardInputAndEventHeaders) {
    TempDir dir;
    const std::string path = dir / "stdin.obs";
    // The lines after END OF HEADER form an event's header records, read later by
    // KX_RX_ReadObsHeaderBody.
    write_file(path, kV304 + Lab("FROM STDIN", "MARKER NAME") + kEnd + Lab("MOVED", "MARKER NAME") +
                         Lab("2", "MARKER NUMBER") + Lab("", "COMMENT"));
    FILE* saved = stdin;
    // freopen reuses the stdin stream, so the reader given "-" reads the file through stdin.
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    KX_RX_ObsOut* r = nullptr;
    EXPECT_EQ(KX_RX_ReadObsHeader("-", &r, nullptr), 0);
    EXPECT_STREQ(r->header->marker_name, "FROM STDIN");
    EXPECT_EQ(r->file, stdin);
    // The header records of an event: a budget of two lines, then mode 2 (moving antenna).
    EXPECT_EQ(KX_RX_ReadObsHeaderBody(r, 2, 2), 0);
    // With a budget of two lines, the two MARKER lines are taken and the COMMENT line stays
    // unread.
    EXPECT_STREQ(r->header->marker_name, "MOVED");
    EXPECT_STREQ(r->header->marker_number, "2");
    EXPECT_EQ(r->n_event_headers, 1);
    EXPECT_EQ(r->marker_type_flag, 1);
    KX_RX_CloseFile(r);  // standard input stays open
    EXPECT_EQ(r->file, nullptr);
    KX_RX_FreeObsOut(&r);
    // stdin still points to the same stream, because the close left it open.
    EXPECT_EQ(stdin, saved);
}

// Each case checks the return code and error_text. Only failures on the first line set a text;
// later structural errors leave it empty.
TEST(RxObsRead, ErrorCodes) {
    // The count of 20 needs a second line, so any text other than a continuation after this line
    // is an error.
    const std::string g20 = Lab("G   20 C1C L1C D1C S1C C2W L2W C5Q L5Q C1X L1X D1X S1X C2L", "SYS / # / OBS TYPES");
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* error_text;
    };
    // clang-format off
    const Case cases[] = {
        {"empty",          "",                                              KX_RX_EMPTY_FILE,  "KX_RX: Invalid First Line!"},
        {"no version",     Lab("x", "MARKER NAME") + kEnd,                  KX_RX_BAD_FIRST_LINE, "KX_RX: Invalid First Line!"},
        {"bad version",    Lab("     x.11           O", "RINEX VERSION / TYPE") + kEnd, KX_RX_BAD_VERSION, "KX_RX: Invalid RINEX Version!"},
        {"cols 10-20",     Lab("     2.11  x        O", "RINEX VERSION / TYPE") + kEnd, KX_RX_BAD_VERSION, "KX_RX: Invalid RINEX Version!"},
        {"navigation",     Lab("     2.11           N", "RINEX VERSION / TYPE") + kEnd, KX_RX_BAD_FILE_TYPE, "KX_RX: Invalid RINEX File Type (expecting 'O')!"},
        {"no end",         kV304 + Lab("M", "MARKER NAME"),                 KX_RX_SKELETON_EOF, ""},
        {"eof in types",   kV304 + g20,                                     KX_RX_EOF_IN_ENTRY, ""},
        {"other label",    kV304 + g20 + Lab("M", "MARKER NAME") + kEnd,    KX_RX_TYPES_CONTINUATION, ""},
        {"129 types",      kV304 + Lab("G  129 C1C", "SYS / # / OBS TYPES") + kEnd, KX_RX_TYPES_CONTINUATION, ""},
        {"128 v2 types",   kV211 + Lab("   128    C1", "# / TYPES OF OBSERV") + kEnd, KX_RX_TYPES_CONTINUATION, ""},
        {"v2 continuation", kV211 + Lab("    10    C1    L1    D1    S1    P1    P2    L2    D2    S2", "# / TYPES OF OBSERV") + kEnd, KX_RX_TYPES_CONTINUATION, ""},
        {"slots",          kV304 + Lab("  9 R01  1", "GLONASS SLOT / FRQ #") + kEnd, KX_RX_SLOTS_CONTINUATION, ""},
        {"negative count", kV304 + Lab("G   -1 C1C", "SYS / # / OBS TYPES") + kEnd, KX_RX_TYPES_CONTINUATION, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir dir;
        KX_RX_ObsOut* r = nullptr;
        // The handle is allocated even when reading fails, so error_text can be read and the
        // handle freed.
        EXPECT_EQ(ReadText(dir, c.text, &r), c.rc) << c.name;
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->error_text, c.error_text) << c.name;
        // Reaching the end of the file without END OF HEADER also closes the file.
        if (c.rc == KX_RX_SKELETON_EOF) {
            EXPECT_EQ(r->file, nullptr) << "closed at the end of the file";
        }
        KX_RX_CloseFile(r);
        KX_RX_FreeObsOut(&r);
    }
    TempDir dir;
    KX_RX_ObsOut* r = nullptr;
    // A navigation file: refused here, typed by KX_RX_FileType.
    for (const char* v : {"2.11", "3.04"}) {
        const std::string nav = dir / "nav";
        write_file(nav, Lab(std::string("     ") + v + "           N", "RINEX VERSION / TYPE") + kEnd);
        EXPECT_EQ(Read(nav, &r), KX_RX_BAD_FILE_TYPE);
        KX_RX_CloseFile(r);
        int type = -1, version = 0;
        char ft = 0, sys = 0;
        EXPECT_EQ(KX_RX_FileType(nav.c_str(), &type, &ft, &sys, &version), 0);
        EXPECT_EQ(type, v[0] == '2' ? 3 : 2);
    }
    KX_RX_FreeObsOut(&r);
    // Only the exact path "-" means standard input. Here "-x" is a missing file in the directory,
    // so the open fails.
    EXPECT_EQ(Read(dir / "-x", &r), KX_RX_CANNOT_OPEN) << "a path of -x is a file name";
    EXPECT_STREQ(r->error_text, "KX_RX: Could Not Open RXO Input File!");
    KX_RX_FreeObsOut(&r);
}

}  // namespace
