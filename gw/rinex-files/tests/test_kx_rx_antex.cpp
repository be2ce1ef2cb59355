/*
 * Tests the ANTEX reader and the RINEX file-type check. Helpers build ANTEX text from labelled
 * lines, write it to a temporary file, open it with KX_RX_OpenAntex, and read antenna entries one
 * at a time into an AntennaRec with KX_RX_ReadAntexAntenna. Reader owns both the handle and the
 * record and frees the record first. The cases cover header fields, choosing entries by type,
 * serial and validity time, standard and Base64-packed extended grids, and the error code each
 * malformed line gives.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpplib/base64.h"
#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_antex_testing.h"
#include "rinex_files/kx_rx_filetype.h"

namespace {

using kxrx_testing::AntexFile;
using kxrx_testing::AntexHeader;
using kxrx_testing::AntexLine;

std::string Row(const char* head, const std::vector<double>& values) {
    std::string s = head;
    char v[32];
    for (double x : values) {
        std::snprintf(v, sizeof v, "%8.2f", x);
        s += v;
    }
    return s + "\n";
}

// A GPS entry with a 0..10 by 5 zenith grid (NZEN 3).
std::string Entry(const std::string& body, const char* serial = "G01", const char* dazi = "     0.0",
                  const char* type = "BLOCK IIA") {
    // Type and serial are each left-justified in 20-character fields. The grid 0..10 step 5 gives
    // nzen 3.
    char ts[64];
    std::snprintf(ts, sizeof ts, "%-20s%-20s", type, serial);
    return AntexLine("", "START OF ANTENNA") + AntexLine(ts, "TYPE / SERIAL NO") + AntexLine(dazi, "DAZI") +
           AntexLine("     0.0  10.0   5.0", "ZEN1 / ZEN2 / DZEN") + body + AntexLine("", "END OF ANTENNA");
}

std::string Block(const char* id, const std::string& rows, const char* start = "START OF FREQUENCY",
                  const char* end = "END OF FREQUENCY", const char* end_id = nullptr) {
    // end_id lets a test close the block with a different or empty id.
    return AntexLine(std::string("   ") + id, start) + rows +
           AntexLine(std::string("   ") + (end_id ? end_id : id), end);
}

// Up 300 mm is read as offset[2] = 0.3 m.
const std::string kNeu = AntexLine("      1.00      2.00    300.00", "NORTH / EAST / UP");
const std::string kNoazi = Row("   NOAZI", {0.0, 1.0, 3.10});

// Extended block line: system letter, band, offsets (mm), byte count.
std::string ExtStart(const char* id, int bytes, const char* label) {
    char s[64];
    // Each offset fills 10 columns, followed by the byte count of the packed data that follows.
    std::snprintf(s, sizeof s, "   %-3s%10.2f%10.2f%10.2f%10d", id, 1.0, 2.0, 300.0, bytes);
    return AntexLine(s, label);
}

// Packed grid of constant rows: b0 = b1 = 0, offsets o0 and o1.
std::string Packed(int16_t o0, int16_t o1) {
    // Each int16 is stored low byte first after the zero byte. The six bytes encode to eight
    // Base64 characters, which fit in text.
    const uint8_t raw[6] = {0, static_cast<uint8_t>(o0 & 0xff), static_cast<uint8_t>((o0 >> 8) & 0xff),
                            0, static_cast<uint8_t>(o1 & 0xff), static_cast<uint8_t>((o1 >> 8) & 0xff)};
    char text[16];
    mirvo::Base64Encode(6, raw, nullptr, text);
    return std::string(text) + "\n";
}

// The destructor frees the record before the handle. Next passes the same rec slot on each call.
struct Reader {
    KX_RX_Antex* h = nullptr;
    AntennaRec* rec = nullptr;
    ~Reader() {
        AntennaRecFree(&rec);
        KX_RX_CloseAntex(&h);
    }
    int Open(const char* path) { return KX_RX_OpenAntex(path, &h); }
    // t = -1 reads entries without a time filter, as the validity test shows.
    int Next(const char* type = nullptr, const char* serial = nullptr, double t = -1) {
        return KX_RX_ReadAntexAntenna(h, &rec, type, serial, t);
    }
};

// First antenna of a file: open status, then read status.
int ReadFirst(const std::string& text, Reader* r) {
    AntexFile f(text);
    const int rc = r->Open(f.path());
    return rc ? rc : r->Next();
}

TEST(KxRxAntex, OpenReadsTheHeader) {
    {
        Reader r;
        AntexFile f(AntexLine("     1.4            M", "ANTEX VERSION / SYST") + AntexLine("comment one", "COMMENT") +
                    "short line\n" + AntexLine("A                   REFTYPE             REFSER", "PCV TYPE / REFANT") +
                    AntexLine("", "END OF HEADER"));
        ASSERT_EQ(r.Open(f.path()), 0);
        EXPECT_EQ(r.h->version, 14);
        EXPECT_EQ(r.h->system, 'M');
        EXPECT_EQ(r.h->extended, 0);
        EXPECT_EQ(r.h->pcv_type, 'A');
        EXPECT_STREQ(r.h->ref_type, "REFTYPE");
        EXPECT_STREQ(r.h->ref_serial, "REFSER");
        ASSERT_EQ(r.h->n_comments, 1);
        EXPECT_STREQ(r.h->comments[0], "comment one");
        EXPECT_EQ(r.h->warning_code, KX_RX_UNKNOWN_HEADER);
        EXPECT_EQ(r.h->warning_line_no, 3);
        EXPECT_STREQ(r.h->warning_text, "Unknown Header in Line 3\n");
        EXPECT_EQ(r.h->first_antenna_line, 5);
        // A header with no entries ends reading at once.
        EXPECT_EQ(r.Next(), KX_RX_NO_MORE_ANTENNA);
    }
    Reader ext;
    AntexFile f(AntexHeader(true));
    ASSERT_EQ(ext.Open(f.path()), 0);
    EXPECT_EQ(ext.h->extended, 1);
}

// A failed open still leaves a handle for the error fields, with no file held. Only the wrong
// first line reports a line number.
TEST(KxRxAntex, OpenFailures) {
    const std::string hdr_end = AntexLine("", "END OF HEADER");
    struct Case {
        std::string text;
        int rc;
        int error_line_no;
    } cases[] = {
        {"", KX_RX_EMPTY_FILE, 0},
        {AntexLine("     2.11           O", "RINEX VERSION / TYPE"), KX_RX_BAD_FIRST_LINE, 1},
        {AntexLine("     1.4  x         M", "ANTEX VERSION / SYST") + hdr_end, KX_RX_BAD_VERSION, 0},
        {AntexLine("     1.4            M", "ANTEX VERSION / SYST"), KX_RX_EOF_IN_ENTRY, 0},
    };
    for (const Case& c : cases) {
        Reader r;
        AntexFile f(c.text);
        EXPECT_EQ(r.Open(f.path()), c.rc) << c.text;
        ASSERT_NE(r.h, nullptr);
        EXPECT_EQ(r.h->file, nullptr);
        EXPECT_EQ(r.h->error_line_no, c.error_line_no);
    }
    Reader r;
    EXPECT_EQ(r.Open("/nonexistent/dir/x.atx"), KX_RX_CANNOT_OPEN);
}

// The line count belongs to the new handle alone.
TEST(KxRxAntex, OpenOnAFilledSlotClosesTheOldHandle) {
    AntexFile f(AntexHeader());
    Reader r;
    ASSERT_EQ(r.Open(f.path()), 0);
    KX_RX_Antex* first = r.h;
    ASSERT_NE(first->file, nullptr);
    ASSERT_EQ(r.Open(f.path()), 0);  // the first handle and its file are released (leak check)
    EXPECT_EQ(r.h->line_count, 3);
}

// "?" matches exactly one character and "*" matches any run, including an empty one.
TEST(KxRxAntex, WildcardMatch) {
    // clang-format off
    const struct { const char* text; const char* pattern; int match; } cases[] = {
        {"G01", "???", 1}, {"G001", "???", 0}, {"G1", "???", 0}, {"", "???", 0},
        {"BLOCK IIR-M", "BLOCK*", 1}, {"BLOCK IIF", "*IIF", 1}, {"ABxAB", "AB*", 0},
        {"BLOCK IIF", "BLOCK*F", 1}, {"BLOCK IIF", "*LOCK*", 1}, {"GLONASS-M", "BLOCK*", 0},
        {"ABC", "ABC", 1}, {"ABC", "ABD", 0}, {"XABC", "ABC", 0}, {"ABC", "A?C", 1},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(KX_RX_WildcardMatch(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
}

TEST(KxRxAntex, PatternsChooseEntries) {
    const std::string text = AntexHeader() + Entry("", "G01") + Entry("", "G001") + Entry("", "") +
                             Entry("", "R05", "     0.0", "GLONASS-M");
    AntexFile f(text);
    const struct {
        const char* type;
        const char* serial;
        std::vector<std::string> serials;
    } cases[] = {
        {nullptr, "???", {"G01", "R05"}},
        {nullptr, "*", {"G01", "G001", "", "R05"}},
        {nullptr, "", {""}},
        {nullptr, nullptr, {"G01", "G001", "", "R05"}},
        {"BLOCK*", "???", {"G01"}},
        {"", "???", {"G01", "R05"}},
    };
    for (const auto& c : cases) {
        Reader r;
        ASSERT_EQ(r.Open(f.path()), 0);
        std::vector<std::string> got;
        while (r.Next(c.type, c.serial) == 0) got.push_back(r.rec->serial);
        EXPECT_EQ(got, c.serials) << (c.type ? c.type : "-") << " " << (c.serial ? c.serial : "null");
    }
}

// Times are MJD. The VALID UNTIL of midday gives 59001.5, and VALID FROM is inclusive at jan1.
// jul1 is past G02's end, and the day before jan1 matches neither entry.
TEST(KxRxAntex, ValidityChoosesEntries) {
    const std::string from = AntexLine("  2020     1     1     0     0    0.0000000", "VALID FROM");
    const std::string until = AntexLine("  2020     6     1    12     0    0.0000000", "VALID UNTIL");
    AntexFile f(AntexHeader() + Entry(from, "G01") + Entry(from + until, "G02"));
    const double jan1 = 58849.0, feb1 = 58880.0, jul1 = 59031.0;
    const struct {
        double t;
        std::vector<std::string> serials;
    } cases[] = {
        {0, {"G01"}},           {-1, {"G01", "G02"}}, {feb1, {"G01", "G02"}},
        {jan1, {"G01", "G02"}}, {jul1, {"G01"}},      {jan1 - 1, {}},
    };
    for (const auto& c : cases) {
        Reader r;
        ASSERT_EQ(r.Open(f.path()), 0);
        std::vector<std::string> got;
        while (r.Next(nullptr, "???", c.t) == 0) got.push_back(r.rec->serial);
        EXPECT_EQ(got, c.serials) << c.t;
    }
    Reader r;
    ASSERT_EQ(r.Open(f.path()), 0);
    ASSERT_EQ(r.Next(nullptr, "G02", -1), 0);
    EXPECT_DOUBLE_EQ(r.rec->valid_from, jan1);
    EXPECT_DOUBLE_EQ(r.rec->valid_until, 59001.5);
}

TEST(KxRxAntex, StandardBlocksFillTheGrid) {
    const std::string rms = Block("G01", Row("   NOAZI", {0, 0, 3.10}), "START OF FREQ RMS", "END OF FREQ RMS");
    const std::string body = AntexLine("     2", "# OF FREQUENCIES") + Block("G01", kNeu + kNoazi) +
                             Block("G02", kNoazi, "START OF GDV", "END OF GDV") + rms +
                             Block("G05", kNoazi, "START OF FREQ RMS", "END OF FREQ RMS");  // no such block: dropped
    Reader r;
    ASSERT_EQ(ReadFirst(AntexHeader() + Entry(body), &r), 0);
    ASSERT_EQ(r.rec->n_blocks, 2);
    EXPECT_EQ(r.rec->n_frq, 2);
    const AntennaFreq* pcv = r.rec->blocks[0];
    EXPECT_EQ(pcv->kind, ANT_KIND_PCV);
    EXPECT_EQ(pcv->sys, 0);
    EXPECT_EQ(pcv->frq, 0);
    EXPECT_EQ(pcv->nzen, 3);
    EXPECT_EQ(pcv->nazi, 0);
    EXPECT_FLOAT_EQ(pcv->values[2], -0.0031f);
    EXPECT_FLOAT_EQ(pcv->values[1], -0.001f);
    EXPECT_TRUE(pcv->has_offset);
    EXPECT_DOUBLE_EQ(pcv->offset[2], 0.3);
    ASSERT_NE(pcv->rms, nullptr);
    EXPECT_FLOAT_EQ(pcv->rms[2], 0.0031f);
    const AntennaFreq* gdv = r.rec->blocks[1];
    EXPECT_EQ(gdv->kind, ANT_KIND_GDV);
    EXPECT_EQ(gdv->frq, 1);
    EXPECT_FLOAT_EQ(gdv->values[2], -0.031f);
    EXPECT_EQ(gdv->rms, nullptr);
}

// Entry's own ZEN line comes first, and the later 0..90 step 5 line wins, giving 19 zenith values.
// The PCO height of 12.50 mm is read as 0.0125 m.
TEST(KxRxAntex, EntryHeaderFields) {
    const std::string body =
        AntexLine("ROBOT" + std::string(15, ' ') + "AGENCY" + std::string(14, ' ') + "     3    01-JAN-20",
                  "METH / BY / # / DATE") +
        AntexLine("IGS20_2270", "SINEX CODE") + AntexLine("entry note", "COMMENT") +
        AntexLine("     12.50", "REFERENCE PCO HEIGHT") + AntexLine("         4", "# OF CALIBRATIONS") +
        AntexLine("     0.0  90.0   5.0", "ZEN1 / ZEN2 / DZEN") +
        Block("G01", Row("   NOAZI", std::vector<double>(19, 1.0)));
    Reader r;
    ASSERT_EQ(ReadFirst(AntexHeader() + Entry(body), &r), 0);
    EXPECT_STREQ(r.rec->method, "ROBOT");
    EXPECT_STREQ(r.rec->agency, "AGENCY");
    EXPECT_EQ(r.rec->n_individual, 3);
    EXPECT_STREQ(r.rec->date, "01-JAN-20");
    EXPECT_STREQ(r.rec->sinex, "IGS20_2270");
    ASSERT_EQ(r.rec->n_comments, 1);
    EXPECT_STREQ(r.rec->comments[0], "entry note");
    EXPECT_DOUBLE_EQ(r.rec->ref_offset_height, 0.0125);
    EXPECT_EQ(r.rec->n_calibrations, 4);
    EXPECT_EQ(r.rec->blocks[0]->nzen, 19);  // the later grid definition holds
    EXPECT_FLOAT_EQ(r.rec->blocks[0]->values[18], -0.001f);
}

// DAZI 5 gives 360 / 5 + 1 = 73 azimuth rows after row 0, which is NOAZI. Azimuth 0 goes to row 1
// and 355 to row 72. Row 73, for 360, is not given and stays 0.
TEST(KxRxAntex, AzimuthRowsAndGridDefinitions) {
    const std::string rows = kNoazi + Row("     0.0", {1, 2, 3}) + Row("   355.0", {4, 5, 6});
    Reader r;
    ASSERT_EQ(ReadFirst(AntexHeader() + Entry(Block("G01", rows), "G01", "     5.0"), &r), 0);
    const AntennaFreq* b = r.rec->blocks[0];
    EXPECT_DOUBLE_EQ(r.rec->dazi, 5.0);
    EXPECT_EQ(b->nazi, 73);
    EXPECT_FLOAT_EQ(b->values[1 * 3 + 0], -0.001f);
    EXPECT_FLOAT_EQ(b->values[72 * 3 + 2], -0.006f);
    EXPECT_FLOAT_EQ(b->values[73 * 3 + 0], 0.0f);
}

// The second RMS grid replaces the first. 2 mm is read as 0.002.
TEST(KxRxAntex, ReplacedRmsGridIsReleased) {
    const std::string rms1 = Block("G01", Row("   NOAZI", {1, 1, 1}), "START OF FREQ RMS", "END OF FREQ RMS");
    const std::string rms2 = Block("G01", Row("   NOAZI", {2, 2, 2}), "START OF FREQ RMS", "END OF FREQ RMS");
    Reader r;
    ASSERT_EQ(ReadFirst(AntexHeader() + Entry(Block("G01", kNoazi) + rms1 + rms2), &r), 0);
    EXPECT_FLOAT_EQ(r.rec->blocks[0]->rms[0], 0.002f);  // the first grid is freed (leak check)
}

// A DAZI of 7, a negative DAZI or a tiny DAZI is refused. The zenith range must step evenly from
// low to high and give no more than the allowed point count. Azimuth rows need a DAZI above 0 and
// an azimuth within 0..360. A frequency block before the zenith grid, or ids that differ between
// start and end, are refused.
TEST(KxRxAntex, FormatErrors) {
    const std::string pcv = Block("G01", kNoazi);
    const std::string from = "  2020     1     1     0     0    0.0000000";
    // clang-format off
    const struct { const char* name; std::string text; int rc; } cases[] = {
        {"dazi malformed",     Entry("", "G01", "    x.0"),                    KX_RX_BAD_DAZI},
        {"dazi 7",             Entry("", "G01", "     7.0"),                   KX_RX_INVALID_DAZI},
        {"dazi negative",      Entry("", "G01", "    -5.0"),                   KX_RX_INVALID_DAZI},
        {"dazi tiny",          Entry("", "G01", " 0.00001"),                   KX_RX_INVALID_DAZI},
        {"zen off step",       Entry(AntexLine("     0.0  90.2   5.0", "ZEN1 / ZEN2 / DZEN")), KX_RX_INVALID_ZEN},
        {"zen reversed",       Entry(AntexLine("    10.0   0.0   5.0", "ZEN1 / ZEN2 / DZEN")), KX_RX_INVALID_ZEN},
        {"zen too many",       Entry(AntexLine("     0.0  90.0  0.01", "ZEN1 / ZEN2 / DZEN")), KX_RX_INVALID_ZEN},
        {"zen malformed",      Entry(AntexLine("     0.0   a.0   5.0", "ZEN1 / ZEN2 / DZEN")), KX_RX_BAD_ZEN},
        {"nfrq malformed",     Entry(AntexLine("    x", "# OF FREQUENCIES")),  KX_RX_BAD_NFRQ},
        {"nfrq negative",      Entry(AntexLine("    -1", "# OF FREQUENCIES")), KX_RX_NEGATIVE_NFRQ},
        {"date field",         Entry(AntexLine("  2020     x", "VALID FROM")),  KX_RX_BAD_DATE},
        {"date range",         Entry(AntexLine("  2020    13     1     0     0    0.0000000", "VALID FROM")), KX_RX_DATE_RANGE},
        {"second 61",          Entry(AntexLine("  2020    12     1     0     0   61.0000000", "VALID UNTIL")), KX_RX_DATE_RANGE},
        {"pco height nan",     Entry(AntexLine("       nan", "REFERENCE PCO HEIGHT")), KX_RX_BAD_PCO_HEIGHT},
        {"calibrations overflow", Entry(AntexLine("9999999999", "# OF CALIBRATIONS")), KX_RX_BAD_PCO_HEIGHT},
        {"calibrations negative", Entry(AntexLine("        -1", "# OF CALIBRATIONS")), KX_RX_BAD_PCO_HEIGHT},
        {"meth number",        Entry(AntexLine("ROBOT               AGENCY                 x", "METH / BY / # / DATE")), KX_RX_BAD_METH},
        {"block before grid",  AntexLine("", "START OF ANTENNA") + pcv + AntexLine("", "END OF ANTENNA"), KX_RX_BLOCK_BEFORE_GRID},
        {"end names G02",      Entry(Block("G01", kNoazi, "START OF FREQUENCY", "END OF FREQUENCY", "G02")), KX_RX_BLOCK_ID_CHANGED},
        {"end without id",     Entry(Block("G01", kNoazi, "START OF FREQUENCY", "END OF FREQUENCY", "")), KX_RX_BAD_BLOCK_ID},
        {"start without id",   Entry(Block("", kNoazi)),                        KX_RX_BAD_BLOCK_ID},
        {"end label wrong",    Entry(Block("G01", kNoazi, "START OF FREQUENCY", "END OF FREQ RMS")), KX_RX_BAD_BLOCK_END},
        {"rms end label wrong", Entry(pcv + Block("G01", kNoazi, "START OF FREQ RMS", "END OF FREQUENCY")), KX_RX_BAD_RMS_END},
        {"grid value",         Entry(Block("G01", "   NOAZI    0.00    x.00    1.00\n")), KX_RX_BAD_GRID_VALUE},
        {"neu malformed",      Entry(Block("G01", AntexLine("      x.00", "NORTH / EAST / UP"))), KX_RX_BAD_NEU},
        {"azimuth malformed",  Entry(Block("G01", Row("     x.0", {1, 2, 3})), "G01", "     5.0"), KX_RX_BAD_BLOCK_LINE},
        {"azimuth beyond 360", Entry(Block("G01", Row("   400.0", {1, 2, 3})), "G01", "     5.0"), KX_RX_BAD_BLOCK_LINE},
        {"azimuth negative",   Entry(Block("G01", Row("   -10.0", {1, 2, 3})), "G01", "     5.0"), KX_RX_BAD_BLOCK_LINE},
        {"azimuth, dazi 0",    Entry(Block("G01", Row("     0.0", {1, 2, 3}))), KX_RX_BAD_BLOCK_LINE},
        {"file ends in block", AntexLine("", "START OF ANTENNA") + AntexLine("     0.0", "DAZI") +
                               AntexLine("     0.0  10.0   5.0", "ZEN1 / ZEN2 / DZEN") + AntexLine("   G01", "START OF FREQUENCY"), KX_RX_BAD_BLOCK_LINE},
    };
    // clang-format on
    for (const auto& c : cases) {
        Reader r;
        EXPECT_EQ(ReadFirst(AntexHeader() + c.text, &r), c.rc) << c.name;
    }
    (void)from;
}

// The part of the entry read before the end of the file is still returned and must be freed by the
// caller. The next read reports that no antenna is left.
TEST(KxRxAntex, FileEndingInsideAnEntry) {
    AntexFile f(AntexHeader() + AntexLine("", "START OF ANTENNA") +
                AntexLine("BLOCK IIA           G01", "TYPE / SERIAL NO"));
    Reader r;
    ASSERT_EQ(r.Open(f.path()), 0);
    EXPECT_EQ(r.Next(), KX_RX_EOF_IN_ENTRY);
    ASSERT_NE(r.rec, nullptr);
    EXPECT_STREQ(r.rec->serial, "G01");
    AntennaRecFree(&r.rec);
    EXPECT_EQ(r.Next(), KX_RX_NO_MORE_ANTENNA);
}

// DAZI 180 gives 3 azimuth rows. Packed sizes are kept. Row 0 is 100 / 1e5 m, and the last value
// is (100 + 30) / 1e5 m. The CNV RMS block does not add a block.
TEST(KxRxAntex, ExtendedBlocks) {
    // 6 packed bytes: row 0 holds 100 / 1e5 m, the azimuth rows 30 / 1e5 m more.
    const std::string pcv = ExtStart("G01", 6, "START OF PCV") + Packed(100, 30) + AntexLine("   G01", "END OF PCV");
    const std::string rms =
        ExtStart("G01", 6, "START OF PCV RMS") + Packed(5, 0) + AntexLine("   G01", "END OF PCV RMS");
    const std::string rms2 =
        ExtStart("G01", 6, "START OF PCV RMS") + Packed(7, 0) + AntexLine("   G01", "END OF PCV RMS");
    const std::string cnv_rms =
        ExtStart("G01", 6, "START OF CNV RMS") + Packed(7, 0) + AntexLine("   G01", "END OF CMV RMS");  // spelt so
    const std::string std_block = Block("G02", kNoazi);  // no effect in an extended file
    Reader r;
    ASSERT_EQ(ReadFirst(AntexHeader(true) + Entry(pcv + rms + rms2 + cnv_rms + std_block, "G01", "   180.0"), &r), 0);
    ASSERT_EQ(r.rec->n_blocks, 1);
    const AntennaFreq* b = r.rec->blocks[0];
    EXPECT_EQ(b->nazi, 3);
    EXPECT_EQ(b->nzen, 3);
    EXPECT_EQ(b->packed_size, 6);
    EXPECT_TRUE(b->has_offset);
    EXPECT_DOUBLE_EQ(b->offset[2], 0.3);
    EXPECT_FLOAT_EQ(b->values[0], 0.001f);
    EXPECT_FLOAT_EQ(b->values[3 * 3 + 2], 0.0013f);
    ASSERT_NE(b->rms, nullptr);
    EXPECT_FLOAT_EQ(b->rms[0], 0.00007f);  // the second RMS replaced the first (leak check)

    // In a standard file, the extended PCV block is ignored, and the G02 frequency block becomes
    // the only block, with frq 1.
    Reader s;  // an extended block has no effect in a standard file
    ASSERT_EQ(ReadFirst(AntexHeader() + Entry(pcv + Block("G02", kNoazi)), &s), 0);
    ASSERT_EQ(s.rec->n_blocks, 1);
    EXPECT_EQ(s.rec->blocks[0]->frq, 1);
}

// A zero, negative or oversized byte count, a count above the 6 bytes that decode, a character
// outside Base64, and a malformed id all give KX_RX_BAD_EXT_BLOCK. A missing or changed end line
// has its own code.
TEST(KxRxAntex, ExtendedFormatErrors) {
    const std::string end = AntexLine("   G01", "END OF PCV");
    // clang-format off
    const struct { const char* name; std::string body; int rc; } cases[] = {
        {"byte count 0",       ExtStart("G01", 0, "START OF PCV") + "\n" + end,                       KX_RX_BAD_EXT_BLOCK},
        {"byte count negative", ExtStart("G01", -6, "START OF PCV") + Packed(1, 1) + end,             KX_RX_BAD_EXT_BLOCK},
        {"byte count too big", ExtStart("G01", 1000, "START OF PCV") + Packed(1, 1) + end,            KX_RX_BAD_EXT_BLOCK},
        {"decodes short",      ExtStart("G01", 9, "START OF PCV") + Packed(1, 1) + end,               KX_RX_BAD_EXT_BLOCK},
        {"not base64",         ExtStart("G01", 6, "START OF PCV") + "AAA*AAAA\n" + end,               KX_RX_BAD_EXT_BLOCK},
        {"start malformed",    AntexLine("   G0x", "START OF PCV") + Packed(1, 1) + end,              KX_RX_BAD_EXT_BLOCK},
        {"end missing",        ExtStart("G01", 6, "START OF PCV") + Packed(1, 1) + AntexLine("", "COMMENT"), KX_RX_BAD_EXT_END},
        {"end names G02",      ExtStart("G01", 6, "START OF PCV") + Packed(1, 1) + AntexLine("   G02", "END OF PCV"), KX_RX_BLOCK_ID_CHANGED},
        {"rms end missing",    ExtStart("G01", 6, "START OF PCV") + Packed(1, 1) + end +
                               ExtStart("G01", 6, "START OF PCV RMS") + Packed(1, 1) + end,            KX_RX_BAD_EXT_RMS_END},
    };
    // clang-format on
    for (const auto& c : cases) {
        Reader r;
        EXPECT_EQ(ReadFirst(AntexHeader(true) + Entry(c.body), &r), c.rc) << c.name;
    }
    // The text is cut before END OF ANTENNA, so the file ends right after the start line.
    const std::string cut = Entry(ExtStart("G01", 6, "START OF PCV"));
    Reader r;  // the file ends where the Base64 line should be
    EXPECT_EQ(ReadFirst(AntexHeader(true) + cut.substr(0, cut.rfind(AntexLine("", "END OF ANTENNA"))), &r),
              KX_RX_BAD_BLOCK_LINE);
}

// The version is kept times 100 for RINEX (2.11 is 211) and times 10 for ANTEX (1.4 is 14). An
// unknown type letter fails, but the letter and version are still filled. A malformed version
// returns 0 with type 0.
TEST(KxRxFileType, RecognisesFilesByTheirFirstLine) {
    // clang-format off
    const struct { std::string line; int rc; int type; char letter; char sys; int version; } cases[] = {
        {AntexLine("     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE"), 0, 1, 'O', 'G', 211},
        {AntexLine("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE"),     0, 3, 'N', ' ', 211},
        {AntexLine("     3.04           N: GNSS NAV DATA    M: Mixed", "RINEX VERSION / TYPE"), 0, 2, 'N', 'M', 304},
        {AntexLine("     2.10           g", "RINEX VERSION / TYPE"),                     0, 4, 'g', ' ', 210},
        {AntexLine("     2.10           H", "RINEX VERSION / TYPE"),                     0, 6, 'H', ' ', 210},
        {AntexLine("     3.05           M", "RINEX VERSION / TYPE"),                     0, 9, 'M', ' ', 305},
        {AntexLine("     3.05           X", "RINEX VERSION / TYPE"),                     KX_RX_BAD_FILE_TYPE, 0, 'X', ' ', 305},
        {AntexLine("     x.05           O", "RINEX VERSION / TYPE"),                     0, 0, ' ', ' ', 0},
        {AntexLine("     1.4            M", "ANTEX VERSION / SYST"),                     0, 7, ' ', 'M', 14},
        {AntexLine("     1.4            G", "TLW ANTEX VERSION"),                        0, 12, ' ', 'G', 14},
        {AntexLine("     1.4   x        G", "ANTEX VERSION / SYST"),                     KX_RX_BAD_FILE_TYPE, 0, ' ', ' ', 0},
        {"hello\n",                                                                       KX_RX_BAD_FILE_TYPE, 0, ' ', ' ', 0},
        {"",                                                                              KX_RX_EMPTY_FILE, -1, 0, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        AntexFile f(c.line);
        int type = -1, version = -1;
        char letter = 0, sys = 0;
        EXPECT_EQ(KX_RX_FileType(f.path(), &type, &letter, &sys, &version), c.rc) << c.line;
        // An empty file fills no outputs, so only its status is checked.
        if (c.rc == KX_RX_EMPTY_FILE) continue;
        EXPECT_EQ(type, c.type) << c.line;
        EXPECT_EQ(letter, c.letter) << c.line;
        EXPECT_EQ(sys, c.sys) << c.line;
        EXPECT_EQ(version, c.version) << c.line;
    }
    int type = 0;
    // Null output pointers are passed when the file cannot be opened.
    EXPECT_EQ(KX_RX_FileType("/nonexistent/x.atx", &type, nullptr, nullptr, nullptr), KX_RX_CANNOT_OPEN);
}

}  // namespace
