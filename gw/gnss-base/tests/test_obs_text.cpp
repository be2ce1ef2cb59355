/*
 * Checks the epoch text formatters and the line splitters against fixed expected strings. The
 * fixture fills one epoch slot with three satellites, and each formatter is called through one
 * function-pointer type with the iterator, a band character, the buffer size and the buffer. A
 * formatter returns 0 when the line fits and -1 when it does not fit or there is no iterator. The
 * splitters share one helper, which reuses a single dynamic token array across all cases and frees
 * it once at the end. The default signal table test covers allocation, rewriting an existing table
 * and a second free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_text.h"
#include "gnss_base/gnss_tables.h"
#include "obs_test_fixture.h"

namespace {

// G03 with two L1 signals, G10 with an L2 signal only, R05 with one L1 signal.
struct TextEpoch : ::testing::Test {
    // Each Sig call takes the system, a zero-based satellite slot (2 is G03 by the comment above),
    // a frequency index and a signal index. It returns that signal's record and leaves slot.it on
    // it, so GnssObsSatObs(&slot.it) then reaches that signal's satellite.
    ObsSlot slot;
    void SetUp() override {
        // 3661.5 s of the week is 1 h 1 min 1.5 s, which is the last three fields of the expected
        // time prefix below.
        GnssObsSetEpochTime(2000, 3661.5, slot.epoch()->time);
        GnssObsSigRec* s = slot.Sig(GNSS_SYS_GPS, 2, 0, 0);
        *s = GnssObsSigRec{};
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | 0x100;
        s->lock_time = 12345;
        s->arc = 3;
        s->quality = 0.456f;
        s->indicator = 12;
        // Only G03 gets the quality mark, and only G03 shows a number in the quality and indicator
        // columns; R05's column there stays blank.
        GnssObsSatObs(&slot.it)->flags |= GNSS_OBS_SAT_QUALITY_MARK;
        s = slot.Sig(GNSS_SYS_GPS, 2, 0, 2);
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | 0x100 | 0x10000;
        s->lock_time = 5000;
        s->arc = 1200;
        s->quality = 0.5f;
        s->indicator = 20;
        s = slot.Sig(GNSS_SYS_GPS, 9, 1, 0);
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE;
        s = slot.Sig(GNSS_SYS_GLO, 4, 0, 0);
        s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | 0x100;
        s->lock_time = 2000000;
        s->arc = 42;
    }
};

// Arguments are the iterator, the band digit, the buffer size including the terminator, and the
// buffer.
typedef int (*Formatter)(GnssObsIter*, char, size_t, char*);

TEST_F(TextEpoch, LinesAgainstGoldens) {
    // The time prefix is 25 characters, the figure used as the base length in the too-small-buffer
    // test.
    const std::string t = "18 05 06 01 01 01.5000000";
    const struct {
        const char* name;
        Formatter f;
        char band;
        std::string line;
    } cases[] = {
        {"signal count", GnssObsFormatEpochSigCount, '1', t + "  L1   2      L1   1  | "},
        {"lock time", GnssObsFormatEpochLockTime, '1', t + "  L1   5      L1 ^^^  | "},
        {"arc", GnssObsFormatEpochArc, '1', t + "  L1  1k      L1  42  | "},
        {"quality", GnssObsFormatEpochQuality, '1', t + "  L1  47      L1      | "},
        {"indicator", GnssObsFormatEpochIndicator, '1', t + "  L1  16      L1      | "},
        {"line A", GnssObsFormatEpochLineA, '1', t + "  L1 1/1      L1 0/1  | "},
        {"line B", GnssObsFormatEpochLineB, '1', t + "  L1 0/2      L1 0/1  | "},
        {"band 2", GnssObsFormatEpochSigCount, '2', t + "  L2       1  L2      | "},
        {"band without GLONASS", GnssObsFormatEpochSigCount, '5', t + "  L5          |       | "},
    };
    // Each expected line is the prefix plus 4-character columns: a band label per system, one per
    // satellite, and a closing bar. In "band 2", G03 is blank and G10 shows 1. In "band without
    // GLONASS", the GLONASS label column becomes a bar. In ColumnLimits, lock times of 999999 ms
    // appear as 999 and arcs of 65535 appear as 65k.
    for (const auto& c : cases) {
        char buf[128];
        // Filling with 'x' lets any byte the formatter failed to write, including a missing
        // terminator, show up in the string comparison.
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(c.f(&slot.it, c.band, sizeof buf, buf), 0) << c.name;
        EXPECT_EQ(std::string(buf), c.line) << c.name;
    }
}

// A formatter that runs out of room leaves an empty, terminated buffer.
TEST_F(TextEpoch, TooSmallBufferLeavesAnEmptyString) {
    // 25 + 24 = 49 characters, so len + 1 is the smallest buffer that holds the line and its
    // terminator.
    const size_t len = 25 + 4 * 6;  // time, two labels, three satellites, bar
    for (Formatter f : {GnssObsFormatEpochSigCount, GnssObsFormatEpochArc, GnssObsFormatEpochLineB}) {
        std::vector<char> buf(len + 1, 'x');
        EXPECT_EQ(f(&slot.it, '1', len + 1, buf.data()), 0);
        EXPECT_EQ(std::strlen(buf.data()), len);
        // Every size below len + 1 must fail with -1 and still write the terminator at buf[0]. At
        // size 1 there is room for that byte only.
        for (size_t size : {len, size_t(30), size_t(26), size_t(25), size_t(1)}) {
            std::fill(buf.begin(), buf.end(), 'x');
            EXPECT_EQ(f(&slot.it, '1', size, buf.data()), -1) << size;
            EXPECT_EQ(buf[0], '\0') << size;
        }
        buf[0] = 'x';
        // With size 0 there is no byte the formatter may touch, so buf[0] keeps its 'x'.
        EXPECT_EQ(f(&slot.it, '1', 0, buf.data()), -1);
        EXPECT_EQ(buf[0], 'x');  // no byte to write
    }
    char buf[64];
    // A null iterator fails, but the buffer still gets its empty terminator.
    EXPECT_EQ(GnssObsFormatEpochArc(nullptr, '1', sizeof buf, buf), -1);
    EXPECT_EQ(buf[0], '\0');
}

// Puts one Galileo E1 signal at or past the three-digit limit of each column. A value that does
// not fit prints as ^^^.
TEST(ObsText, ColumnLimits) {
    ObsSlot slot;
    GnssObsSetEpochTime(2000, 0.0, slot.epoch()->time);
    GnssObsSigRec* s = slot.Sig(GNSS_SYS_GAL, 0, 0, 0);
    s->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | 0x100;
    s->arc = 65535;
    s->lock_time = 999999;
    // The quality column is scaled by 100, so 10.0 becomes 1000, which needs four digits.
    s->quality = 10.0f;  // 1000
    s->indicator = 999;
    GnssObsSatObs(&slot.it)->flags |= GNSS_OBS_SAT_QUALITY_MARK;
    const std::string t = "18 05 06 00 00 00.0000000  E1";
    char buf[64];
    ASSERT_EQ(GnssObsFormatEpochArc(&slot.it, '1', sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), t + " 65k  | ");
    ASSERT_EQ(GnssObsFormatEpochLockTime(&slot.it, '1', sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), t + " 999  | ");
    ASSERT_EQ(GnssObsFormatEpochQuality(&slot.it, '1', sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), t + " ^^^  | ");
    ASSERT_EQ(GnssObsFormatEpochIndicator(&slot.it, '1', sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), t + " 999  | ");
    // Indicator 1000 overflows the column. Clearing the phase flag shows that the indicator is
    // printed without phase, while the arc column goes blank.
    s->indicator = 1000;
    s->flags &= ~uint32_t(GNSS_OBS_SIG_PHASE);
    ASSERT_EQ(GnssObsFormatEpochIndicator(&slot.it, '1', sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), t + " ^^^  | ");
    ASSERT_EQ(GnssObsFormatEpochArc(&slot.it, '1', sizeof buf, buf), 0);  // no phase: no arc
    EXPECT_EQ(std::string(buf), t + "      | ");
}

struct SplitCase {
    const char* line;
    std::vector<std::string> tokens;
};

// Each line split by `split` gives the case's tokens.
void expect_split(int (*split)(char*, char***), const std::vector<SplitCase>& cases) {
    // One token array serves every case. The splitter gets its address and must fill it afresh
    // each time, with DynArrCount equal to the returned count.
    char** tok = nullptr;
    for (const auto& c : cases) {
        // The splitter takes a writable char*, so each literal is copied together with its
        // terminator.
        std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
        const int n = split(line.data(), &tok);
        ASSERT_EQ(n, int(c.tokens.size())) << c.line;
        ASSERT_EQ(DynArrCount(tok), uint32_t(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(tok[i]), c.tokens[i]) << c.line;
    }
    DynArrFreeT(&tok);
    // Null arguments must be rejected with -1.
    EXPECT_EQ(split(nullptr, nullptr), -1);
}

TEST(ObsText, SplitTokens) {
    // These cases show the rules. ',' and '=' separate, while blanks and tabs inside a token stay.
    // Leading blanks are dropped but trailing ones kept. A quoted token keeps its separators, and
    // text after the closing quote up to the next separator is dropped. '\r' ends the line, an
    // unclosed quote runs to the end, and an empty or blank-only line gives no tokens.
    expect_split(GnssObsSplitTokens, {
                                         {"a,,b", {"a", "", "b"}},
                                         {"'x,y'=z", {"x,y", "z"}},
                                         {"\"q\" rest,next", {"q", "next"}},
                                         {"  lead  , tail", {"lead  ", "tail"}},
                                         {"a b\tc", {"a b\tc"}},
                                         {"k=v", {"k", "v"}},
                                         {"a,", {"a", ""}},
                                         {"one\rtwo,three", {"one"}},
                                         {"\rtwo", {}},
                                         {"\"open", {"open"}},
                                         {"", {}},
                                         {" \t ", {}},
                                     });
}

// The column splitter of the record files: blanks and tabs separate as well,
// a run of them with one ',' or '=' is one separator, quotes keep blanks.
TEST(ObsText, SplitColumns) {
    expect_split(GnssObsSplitColumns,
                 {
                     {"G01 QIX\t2024-03-01  12:00:00 C1C 1.5", {"G01", "QIX", "2024-03-01", "12:00:00", "C1C", "1.5"}},
                     {"  lead  , tail ", {"lead", "tail"}},
                     {"a ,, b", {"a", "", "b"}},
                     {"k = v", {"k", "v"}},
                     {"a ,", {"a", ""}},
                     {"\"RCV 1\" G 1C", {"RCV 1", "G", "1C"}},
                     {"one two\rthree", {"one", "two"}},
                     {"one \r", {"one"}},
                     {" \t ", {}},
                 });
}

// The table holds one row per system with one entry per frequency, copied from GNSS_DEF_SIG.
TEST(ObsText, DefaultSignalTable) {
    unsigned char** table = nullptr;
    ASSERT_EQ(GnssObsDefaultSigTable(&table), 0);
    ASSERT_NE(table, nullptr);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) EXPECT_EQ(table[s][f], GNSS_DEF_SIG[s][f]);
    unsigned char** same = table;
    // One entry is changed so the second call can be seen to rewrite the values in the same table
    // instead of allocating a new one.
    table[0][1] = 9;
    ASSERT_EQ(GnssObsDefaultSigTable(&table), 0);
    EXPECT_EQ(table, same);
    EXPECT_EQ(table[0][1], GNSS_DEF_SIG[0][1]);
    EXPECT_EQ(GnssObsFreeFrqTable(&table), 0);
    EXPECT_EQ(table, nullptr);
    // Freeing a table that is already null still returns 0.
    EXPECT_EQ(GnssObsFreeFrqTable(&table), 0);
}

}  // namespace
