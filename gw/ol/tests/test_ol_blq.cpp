/*
 * Tests the BLQ reader and the station-record helpers against a ten-line in-memory block, two
 * fixture files in the test directory and one temporary file. read_text feeds a string through
 * fmemopen to ol_blq_read_station. edit_block makes variants of kBlock by replacing one line or
 * cutting the text after one line, so each fault case differs from a good block in exactly one
 * place. The later tests load stations by name, list every name of a file, check the error reports
 * printed for malformed blocks, and check the distance and nearness helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "ol/ol_station.h"

namespace {

// MIRVO_TEST_DIR is a macro fixed at build time, naming the directory that holds good.blq and
// malformed.blq.
const std::string kDir = MIRVO_TEST_DIR;
const std::string kGood = kDir + "/good.blq";
const std::string kMalformed = kDir + "/malformed.blq";

constexpr double kDeg = M_PI / 180.0;

// Ten lines: the name, the model, a comment, the coordinates, then three amplitude rows and three
// phase rows of eleven values each, in the order radial, west, south. ReadsABlock relies on this
// order when it indexes amp_west, amp_south and the phases.
const char kBlock[] =
    "  ONSA\n"
    "$$ CSR4.0_f_PP ID: 2009-06-25\n"
    "$$ Computed by OLMPP\n"
    "$$ ONSA,   RADI TANG  lon/lat:   11.9264   57.3958    0.0000\n"
    "  .00352 .00123 .00080 .00032 .00187 .00112 .00063 .00003 .00082 .00044 .00037\n"
    "  .00144 .00035 .00035 .00008 .00053 .00049 .00018 .00009 .00012 .00005 .00006\n"
    "  .00086 .00023 .00023 .00006 .00029 .00028 .00010 .00007 .00004 .00002 .00001\n"
    "   -64.7  -52.0  -96.2  -55.2  -58.8 -151.4  -65.6 -138.1    8.4    5.2    2.1\n"
    "    85.5  114.5   56.5  113.6   99.4   19.1   94.1  -10.4 -167.4 -170.0 -177.7\n"
    "   109.5  147.0   92.7  148.8   50.5  -55.1   36.4 -170.4  -15.0    2.3    5.2\n";

// Reads the first block of a text; returns the code and the line count.
int read_text(std::string text, ol_station* st, int* line) {
    // Replacing an empty string gives fmemopen a buffer of nonzero size, while the reader still
    // finds no block in it.
    if (text.empty()) text = "\n";  // a blank line: nothing but the end follows
    // fmemopen takes a non-const pointer, but the "r" mode only reads through it. The text must
    // outlive the stream, and it does because the stream is closed before return.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // that return void.
    EXPECT_NE(f, nullptr);
    *line = 0;
    // The reader advances *line once per line it consumes, so the count shows how far parsing got.
    const int rc = ol_blq_read_station(f, st, line);
    std::fclose(f);
    return rc;
}

// The block with line k (1-based) replaced, or cut after line k.
std::string edit_block(int k, const char* replacement, bool cut = false) {
    // Every line of kBlock ends in a newline, so find always succeeds. Example: k = 0 with cut
    // gives an empty string, k = 1 with cut keeps only the name line, and k = 4 with a replacement
    // swaps in a new coordinate line.
    std::string out, text = kBlock;
    size_t pos = 0;
    for (int n = 1; pos < text.size(); ++n) {
        const size_t end = text.find('\n', pos) + 1;
        // The break comes before the append, so line k itself is kept when the text is cut.
        if (cut && n > k) break;
        out += (n == k && replacement) ? std::string(replacement) + "\n" : text.substr(pos, end - pos);
        pos = end;
    }
    return out;
}

// Each test gets a freshly allocated record, and TearDown frees it even when an ASSERT ends the
// test early.
class Blq : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ol_new_station(&st_), 0); }
    void TearDown() override { ol_free_station(&st_); }
    ol_station* st_ = nullptr;
};

TEST_F(Blq, ReadsABlock) {
    int line = 0;
    ASSERT_EQ(read_text(kBlock, st_, &line), OL_BLQ_BLOCK);
    // All ten lines of the block are consumed, so the count ends at 10.
    EXPECT_EQ(line, 10);
    EXPECT_STREQ(st_->name, "ONSA");
    EXPECT_STREQ(st_->model, "CSR4.0_f_PP");
    EXPECT_NEAR(st_->lat, 57.3958 * kDeg, 1e-12);
    EXPECT_NEAR(st_->lon, 11.9264 * kDeg, 1e-12);
    EXPECT_EQ(st_->hgt, 0.0);
    EXPECT_EQ(st_->amp_radial[0], 0.00352);
    EXPECT_EQ(st_->amp_west[10], 0.00006);
    EXPECT_EQ(st_->amp_south[4], 0.00029);
    EXPECT_EQ(st_->ph_radial[0], 64.7);  // lags become negative: signs changed
    EXPECT_EQ(st_->ph_west[9], 170.0);
    EXPECT_EQ(st_->ph_south[10], -5.2);
    EXPECT_EQ(st_->loaded, 0);  // reading alone does not load
}

// Faults line by line: a replaced line, or the text cut short.
TEST_F(Blq, CodesOfMalformedBlocks) {
    // line and cut are passed to edit_block, and code is the expected return. In these cases each
    // of the six value rows has an even code for end of file before it and the next odd code for a
    // bad row: -10 and -11 for the radial amplitudes, up to -20 and -21 for the south phases.
    struct Case {
        const char* what;
        int line;
        const char* replacement;
        bool cut;
        int code;
    };
    // The "latitude beyond the pole" case uses the lat/lon marker, so it also checks that 90.5 is
    // read as a latitude when it comes first. The value 1e999 overflows a double, which makes the
    // reader report it as out of range.
    const Case cases[] = {
        {"empty text", 0, nullptr, true, OL_BLQ_END},
        {"end of file after the name", 1, nullptr, true, OL_BLQ_ERR_MODEL_EOF},
        {"model line without $$", 2, "CSR4.0_f_PP", false, OL_BLQ_ERR_MODEL},
        {"end of file after the model", 2, nullptr, true, OL_BLQ_ERR_COMMENT_EOF},
        {"end of file after the comment", 3, nullptr, true, OL_BLQ_ERR_COORD_EOF},
        {"coordinates without $$", 4, "ONSA, lon/lat: 11.9 57.3 0.0", false, OL_BLQ_ERR_COORD},
        {"no comma after the name", 4, "$$ ONSA lon/lat: 11.9 57.3 0.0", false, OL_BLQ_ERR_COORD},
        {"coordinate name too long", 4, "$$ ABCDEFGHIJKLMNOPQRSTUVWXY, lon/lat: 11.9 57.3 0.0", false,
         OL_BLQ_ERR_COORD},
        {"no lon/lat marker", 4, "$$ ONSA, RADI TANG 11.9 57.3 0.0", false, OL_BLQ_ERR_COORD},
        {"two coordinates", 4, "$$ ONSA, lon/lat: 11.9 57.3", false, OL_BLQ_ERR_COORD},
        {"coordinate not finite", 4, "$$ ONSA, lon/lat: nan 57.3 0.0", false, OL_BLQ_ERR_COORD},
        {"latitude beyond the pole", 4, "$$ ONSA, lat/lon: 90.5 11.9 0.0", false, OL_BLQ_ERR_COORD},
        {"longitude beyond a turn", 4, "$$ ONSA, lon/lat: 1192.64 57.3 0.0", false, OL_BLQ_ERR_COORD},
        {"end of file before radial amplitudes", 4, nullptr, true, -10},
        {"radial amplitudes: ten numbers", 5, " .1 .1 .1 .1 .1 .1 .1 .1 .1 .1", false, -11},
        {"west amplitudes: bad number", 6, " .1 .1 .1 .1 .1 .1 .1 .1 .1 .1 x", false, -13},
        {"south amplitudes: glued text", 7, " .1 .1 .1 .1 .1 .1 .1 .1 .1 .1 .1abc", false, -15},
        {"radial phases: twelve numbers", 8, " 1 1 1 1 1 1 1 1 1 1 1 1", false, -17},
        {"west phases: infinite", 9, " 1 1 1 1 1 1 1 1 1 1 inf", false, -19},
        {"south phases: out of range", 10, " 1 1 1 1 1 1 1 1 1 1 1e999", false, -21},
        {"end of file before south phases", 9, nullptr, true, -20},
    };
    // The same record is reused for every case, so a failed read must not stop the next case from
    // parsing.
    for (const Case& c : cases) {
        const std::string text = edit_block(c.line, c.replacement, c.cut);
        int line = 0;
        EXPECT_EQ(read_text(text, st_, &line), c.code) << c.what;
    }
}

TEST_F(Blq, NamesAndLinesAreBounded) {
    int line = 0;
    // A name line of 40 characters keeps 31; a model word of 40 keeps 31.
    std::string text = edit_block(1, "  ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD");
    ASSERT_EQ(read_text(text, st_, &line), OL_BLQ_BLOCK);
    EXPECT_STREQ(st_->name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    // The expected model shows that the word after "Complete" is the one stored, truncated to 31
    // characters like the name.
    text = edit_block(2, "$$ Complete MODEL_NAME_OF_FORTY_CHARACTERS_ABCDEFGHIJ extra");
    ASSERT_EQ(read_text(text, st_, &line), OL_BLQ_BLOCK);
    EXPECT_STREQ(st_->model, "MODEL_NAME_OF_FORTY_CHARACTERS_");
    // Trailing blanks and tabs of the name line go; an all-blank name is an error.
    text = edit_block(1, "   ABCD  \t\r");
    ASSERT_EQ(read_text(text, st_, &line), OL_BLQ_BLOCK);
    EXPECT_STREQ(st_->name, "ABCD");
    // A name line without a graphic character is skipped, as are the three
    // $$ lines after it; the first values line then stands for the name.
    text = edit_block(1, "\t");
    // After the skip, the second amplitude row sits where the model line is expected, and it lacks
    // $$, so the reader fails with the model code.
    EXPECT_EQ(read_text(text, st_, &line), OL_BLQ_ERR_MODEL);
    // A skipped comment longer than a line buffer is discarded to its end.
    text = "$$ " + std::string(600, 'c') + "\n" + kBlock;
    ASSERT_EQ(read_text(text, st_, &line), OL_BLQ_BLOCK);
    EXPECT_EQ(line, 11);  // the discarded rest of the comment is not a line
    EXPECT_STREQ(st_->name, "ONSA");
}

// The "onsa" case shows that names are matched without regard to case. "reyk00isl" finds REYK by
// its leading four characters, while "REY" is too short to match anything.
TEST(BlqLoad, FindsStationsByName) {
    struct Case {
        const char* wanted;
        int rc;
        const char* name;
    };
    for (const Case& c : {Case{"ONSA", 0, "ONSA"}, Case{"onsa", 0, "ONSA"}, Case{"reyk00isl", 0, "REYK"},
                          Case{"REY", -1, nullptr}, Case{"AFTR", -1, nullptr}, Case{"", OL_ERR_NAME, nullptr}}) {
        SCOPED_TRACE(c.wanted);
        ol_station* st = nullptr;
        EXPECT_EQ(ol_blq_load_station(kGood.c_str(), c.wanted, &st), c.rc);
        if (c.name) {
            ASSERT_NE(st, nullptr);
            EXPECT_STREQ(st->name, c.name);
            EXPECT_EQ(st->loaded, 1);
        } else {
            EXPECT_EQ(st, nullptr);  // a record made by the load is freed again
        }
        ol_free_station(&st);
    }
    ol_station* st = nullptr;
    EXPECT_EQ(ol_blq_load_station(kGood.c_str(), nullptr, &st), OL_ERR_NAME);
    // A file that cannot be opened gets its own code, and the handle stays null.
    EXPECT_EQ(ol_blq_load_station((kDir + "/absent.blq").c_str(), "ONSA", &st), OL_ERR_NO_FILE);
    EXPECT_EQ(st, nullptr);

    // Latitude before longitude, and a longitude above 180 degrees.
    ASSERT_EQ(ol_blq_load_station(kGood.c_str(), "REYK", &st), 0);
    EXPECT_NEAR(st->lat, 64.1388 * kDeg, 1e-12);
    // A longitude above 180 degrees is reduced by a full turn: 338.0445 becomes −21.9555 degrees.
    EXPECT_NEAR(st->lon, (338.0445 - 360.0) * kDeg, 1e-12);
    EXPECT_EQ(st->hgt, 93.0);
    EXPECT_STREQ(st->model, "CSR4.0");
    ol_free_station(&st);
}

TEST(BlqLoad, NameBehindBlanksFoundByLongName) {
    const std::string text = edit_block(1, "  ABCD");
    // The file goes in the gtest temporary directory and is removed at the end of the test. It
    // holds one block whose name line starts with blanks.
    const std::string path = ::testing::TempDir() + "ol_abcd.blq";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ol_station* st = nullptr;
    EXPECT_EQ(ol_blq_load_station(path.c_str(), "abcd00xyz", &st), 0);
    // The second load is given the record made by the first. On a miss that record is kept, not
    // freed, unlike a record the load created itself.
    EXPECT_EQ(ol_blq_load_station(path.c_str(), "ABC", &st), -1);
    EXPECT_EQ(st->loaded, 0);  // the record was given: kept, but holds no station
    ol_free_station(&st);
    std::remove(path.c_str());
}

TEST(BlqLoad, MalformedBlocksAreReportedAndSkipped) {
    const std::string p = kMalformed;
    // Reports go to stdout and carry the path, the line reached and the code. Three bad blocks
    // come before GOOD.
    const std::string msgs = "BLQ ERROR scanning BLQ file \"" + p + "\" line[11]: error(-21)\n" +
                             "BLQ ERROR scanning BLQ file \"" + p + "\" line[22]: error(-21)\n" +
                             "BLQ ERROR scanning BLQ file \"" + p + "\" line[27]: error(-8)\n";
    // This report comes from a block cut short at the end of the file, with -12. It is printed
    // only by scans that read past GOOD.
    const std::string trailing = "BLQ ERROR scanning BLQ file \"" + p + "\" line[44]: error(-12)\n";

    ol_station* st = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ol_blq_load_station(p.c_str(), "GOOD", &st), 0);
    // The search for GOOD stops at the matching block, so the trailing report is missing from its
    // output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), msgs);
    ASSERT_NE(st, nullptr);
    EXPECT_NEAR(st->lon, -10.0 * kDeg, 1e-12);  // 350 degrees
    EXPECT_NEAR(st->lat, -12.5 * kDeg, 1e-12);
    ol_free_station(&st);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ol_blq_load_station(p.c_str(), "TRNC", &st), -1);
    // TRNC is never found because its block is the truncated one, so the whole file is scanned and
    // all four reports are printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), msgs + trailing);
    EXPECT_EQ(st, nullptr);

    char** names = nullptr;
    testing::internal::CaptureStdout();
    const int n = ol_blq_read_all(p.c_str(), &names);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), msgs + trailing);
    // Malformed blocks are left out of the list, leaving only GOOD.
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(names[0], "GOOD");
    ol_blq_free_names(names, n);
}

TEST(BlqLoad, ListsTheStationsOfAFile) {
    char** names = nullptr;
    // ol_blq_read_all returns the number of names and allocates the array, which ol_blq_free_names
    // releases with that count.
    const int n = ol_blq_read_all(kGood.c_str(), &names);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names[0], "ONSA");
    EXPECT_STREQ(names[1], "REYK");
    ol_blq_free_names(names, n);
    EXPECT_EQ(ol_blq_read_all((kDir + "/absent.blq").c_str(), &names), OL_ERR_NO_FILE);
    EXPECT_EQ(names, nullptr);
    // A null array with a nonzero count must be accepted.
    ol_blq_free_names(nullptr, 3);
}

TEST(OlStation, DistanceAndCheck) {
    ol_station* st = nullptr;
    ASSERT_EQ(ol_blq_load_station(kGood.c_str(), "ONSA", &st), 0);
    const double here[2] = {st->lat, st->lon};
    EXPECT_NEAR(ol_station_distance(st, here), 0.0, 1e-6);
    // An offset of 1000/6378137 rad in latitude gives 1000 m, because the distance is scaled by
    // that same radius.
    const double north[2] = {st->lat + 1000.0 / 6378137.0, st->lon};
    EXPECT_NEAR(ol_station_distance(st, north), 1000.0, 1e-6);
    EXPECT_EQ(ol_station_distance(nullptr, here), -4.0);
    EXPECT_EQ(ol_station_distance(st, nullptr), -3.0);

    double d = -1.0;
    // With d = 1000 m, a limit of 1500 gives -1 because 2000 > 1500, and a limit of 900 gives -2.
    // Neither result marks the station.
    EXPECT_EQ(ol_check_station_near(st, north, &d, 1500.0), -1);  // within, but above half
    EXPECT_NEAR(d, 1000.0, 1e-6);
    EXPECT_EQ(ol_check_station_near(st, north, &d, 900.0), -2);
    EXPECT_EQ(ol_is_checked(st), 0);
    EXPECT_EQ(ol_check_station_near(st, north, nullptr, 2100.0), 0);
    EXPECT_EQ(ol_is_checked(st), 1);
    EXPECT_EQ(ol_check_station_near(st, nullptr, nullptr, 1.0), 0);  // checked already
    EXPECT_EQ(ol_check_station_near(nullptr, north, nullptr, 1.0), -4);
    EXPECT_EQ(ol_is_checked(nullptr), 0);
    EXPECT_EQ(ol_set_checked(nullptr), 0);
    // The flag is cleared directly so that the null-position error is reached again.
    st->checked = 0;
    EXPECT_EQ(ol_check_station_near(st, nullptr, nullptr, 1.0), -3);
    EXPECT_EQ(ol_set_checked(st), 1);
    EXPECT_EQ(ol_is_checked(st), 1);
    ol_free_station(&st);
}

}  // namespace
