// Attribute record file readers on small fixtures written by the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "gnss_obsctl/obs_attr_files.h"
#include "gnss_obsctl/obs_site.h"

namespace {

// A fixture file in the test's temporary directory, removed afterwards.
struct TextFile {
    // Unique per process and per fixture: the process id keeps parallel test runs apart, and the
    // static serial keeps two files of one test apart, such as f and more in the first Qix test.
    std::string path;
    explicit TextFile(const std::string& text) {
        static int serial = 0;
        path = ::testing::TempDir() + "/attr_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + ".txt";
        // Binary mode keeps newlines and tabs byte for byte. The temporary stream is flushed and
        // closed at the end of this statement, before any reader opens the path.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Each file lives exactly as long as its fixture's scope. A failed remove is ignored.
    ~TextFile() { std::remove(path.c_str()); }
    const char* c_str() const { return path.c_str(); }
};

// The directory does not exist, so the open fails. Each reader then returns its own open-failure
// code, except the CPB reader, which gives the same code as for an absent receiver.
const char* kMissing = "/nonexistent/attr.txt";

// Mask bit of one signal: the system's offset for the band plus the signal's index within the
// band. For example, Bit(0, 0, 2) is system 0, band 0, signal 2.
uint32_t Bit(int sys, int frq, int sig) { return 1u << (GNSS_SIG_OFFSET[sys][frq] + sig); }

TEST(QixFile, ValuesBecomeRelativeToTheBandDefaultSignal) {
    // GPS L1: default 1C, L2: default 2W; L5 has no default-signal value.
    TextFile f(
        "G01,QIX,2024-03-01,12:00:00,C1C,1.5,x\n"
        "G01,QIX,2024-03-01,12:00:00,C1W,4.0,x\n"
        "G01,QIX,2024-03-01,12:00:00,L2W,0.25,x\n"
        "G01,QIX,2024-03-01,12:00:00,L2L,1.0,x\n"
        "G01,QIX,2024-03-01,12:00:00,C5X,9.0,x\n"
        // BeiDou band 7: without its default (7P) the first signal 7I counts.
        "C07,QIX,2024-03-01,12:00:00,C7I,2.0,x\n"
        "C07,QIX,2024-03-01,12:00:00,C7D,3.0,x\n"
        // Skipped: unknown letter, SBAS slot -1, unknown band and attribute,
        // wrong keyword, too few tokens.
        "X01,QIX,2024-03-01,12:00:00,C1C,7,x\n"
        "S19,QIX,2024-03-01,12:00:00,C1C,7,x\n"
        "G02,QIX,2024-03-01,12:00:00,C3C,7,x\n"
        "G02,QIX,2024-03-01,12:00:00,C1Q,7,x\n"
        "G02,QIY,2024-03-01,12:00:00,C1C,7,x\n"
        "G02,QIX,2024-03-01,12:00:00,C1C,7\n"
        "s20,qix,2024-03-01,12:00:00,c1c,0.5,x\n");
    ObsQixResult* r = nullptr;
    // r starts null and comes back usable. Passing the same non-null r again later adds to it
    // rather than starting over.
    ASSERT_EQ(ObsReadQixFile(&r, f.c_str()), 0);
    // sats is indexed by system and zero-based slot, so G01 is [GPS][0] and C07 is [BDS][6]. mask
    // and values take the observation kind first (C is 0, L is 1, S is 2), then band and signal.
    const ObsQixSat& g = r->sats[GNSS_SYS_GPS][0];
    EXPECT_EQ(g.mask[0], Bit(0, 0, 0) | Bit(0, 0, 2));  // L5 code lost its bits
    // C1C is the band's default, so 1.5 - 1.5 = 0. C1W becomes 4.0 - 1.5 = 2.5.
    EXPECT_FLOAT_EQ(g.values[0][0][0], 0.0f);
    EXPECT_FLOAT_EQ(g.values[0][0][2], 2.5f);
    // Phase kind: L2W's 0.25 is the reference, so L2L becomes 1.0 - 0.25 = 0.75, stored at L2L's
    // signal index 7.
    EXPECT_EQ(g.mask[1], Bit(0, 1, 2) | Bit(0, 1, 7));
    EXPECT_FLOAT_EQ(g.values[1][1][7], 0.75f);
    // Without 7P, C7I's 2.0 is the reference, so C7D reads 3.0 - 2.0 = 1.0. C7I and C7D sit at
    // band 2, signals 0 and 3.
    const ObsQixSat& c = r->sats[GNSS_SYS_BDS][6];
    EXPECT_EQ(c.mask[0], Bit(5, 2, 0) | Bit(5, 2, 3));
    EXPECT_FLOAT_EQ(c.values[0][2][3], 1.0f);
    // Every G02 line is rejected for one reason or another, so its mask stays empty.
    EXPECT_EQ(r->sats[GNSS_SYS_GPS][1].mask[0], 0u);
    // The lowercase s20/qix/c1c line is accepted. S20 maps to SBAS slot 0, while S19 would be slot
    // -1 and is dropped.
    EXPECT_EQ(r->sats[GNSS_SYS_SBAS][0].mask[0], Bit(3, 0, 0));  // S20 is slot 0
    // def_sig records the reference signal chosen per system and band: index 2 (2W) for GPS band
    // 1.
    EXPECT_EQ(r->def_sig[GNSS_SYS_GPS][1], 2);
    // A second file adds to the result.
    TextFile more("G03,QIX,2024-03-01,12:00:00,S1C,40,x\n");
    // Reading a second file into the same result merges. G03's C/N0 lands in mask[2], and G01's
    // earlier bits, checked again below, are untouched.
    ASSERT_EQ(ObsReadQixFile(&r, more.c_str()), 0);
    EXPECT_EQ(r->sats[GNSS_SYS_GPS][2].mask[2], Bit(0, 0, 0));
    EXPECT_EQ(g.mask[0], Bit(0, 0, 0) | Bit(0, 0, 2));
    ObsFreeQixResult(&r);
    EXPECT_EQ(r, nullptr);
    // The free that follows covers whatever the failed read left in r.
    EXPECT_EQ(ObsReadQixFile(&r, kMissing), OBS_ATTR_QIX_OPEN);
    ObsFreeQixResult(&r);
}

TEST(QixFile, AllZeroDefaultValuesKeepTheValuesAsRead) {
    TextFile f(
        "G05,QIX,2024-03-01,12:00:00,C1C,0,x\n"
        "G05,QIX,2024-03-01,12:00:00,C1W,4.0,x\n");
    ObsQixResult* r = nullptr;
    ASSERT_EQ(ObsReadQixFile(&r, f.c_str()), 0);
    // With the reference value 0 the subtraction changes nothing: C1W keeps 4.0, and both bits are
    // still set.
    EXPECT_FLOAT_EQ(r->sats[0][4].values[0][0][2], 4.0f);
    EXPECT_EQ(r->sats[0][4].mask[0], Bit(0, 0, 0) | Bit(0, 0, 2));
    ObsFreeQixResult(&r);
}

// A line longer than the buffer is skipped whole, even when its tail would
// read as a valid line of its own.
TEST(QixFile, AnOverlongLineIsSkippedWhole) {
    const std::string tail = "G09,QIX,2024-03-01,12:00:00,C1C,5,x";
    // The prefix is 36 characters of fields and trailing comma plus 219 'p's, 255 in all, so the
    // G09 text starts right after them. A reader that resumed mid-line would take it as a valid
    // line.
    TextFile f("G08,QIX,2024-03-01,12:00:00,C1C,5,x," + std::string(255 - 36, 'p') + tail + "\n" +
               "G10,QIX,2024-03-01,12:00:00,C1C,5,x");  // last line without a newline
    ObsQixResult* r = nullptr;
    ASSERT_EQ(ObsReadQixFile(&r, f.c_str()), 0);
    // Neither G08 nor the embedded G09 counts. G10, on the last line without a newline, is still
    // read.
    EXPECT_EQ(r->sats[0][7].mask[0], 0u);
    EXPECT_EQ(r->sats[0][8].mask[0], 0u);
    EXPECT_EQ(r->sats[0][9].mask[0], Bit(0, 0, 0));
    ObsFreeQixResult(&r);
}

TEST(File125, CodeValuesPerFrequency) {
    TextFile f(
        "E11,125,2024-03-01,12:00:00,C1C,0.5,x\n"
        "E11,125,2024-03-01,12:00:00,C5Q,-1.25,x\n"
        "E11,125,2024-03-01,12:00:00,L5Q,8,x\n"
        "E12,125,2024-03-01,12:00:00,C7Q,2,x\n");
    Obs125Result* r = nullptr;
    // E11's C1C and C5Q set bits 0 and 4, and L5Q is not a code and is dropped. values uses the
    // same bit positions, so values[4] holds -1.25. E12's C7Q sets bit 2.
    ASSERT_EQ(ObsRead125File(&r, f.c_str()), 0);
    EXPECT_EQ(r->sats[GNSS_SYS_GAL][10].mask, (1u << 0) | (1u << 4));
    EXPECT_DOUBLE_EQ(r->sats[GNSS_SYS_GAL][10].values[4], -1.25);
    EXPECT_EQ(r->sats[GNSS_SYS_GAL][11].mask, 1u << 2);
    ObsFree125Result(&r);
    EXPECT_EQ(ObsRead125File(&r, kMissing), OBS_ATTR_125_OPEN);
    ObsFree125Result(&r);
}

// The first field is ignored. The signal token is the system letter, S, band and attribute,
// followed by values first, first+1, …, printed with %g.
std::string RspLine(const char* sig, int values, double first) {
    std::string line = "x,RSP,2024-03-01,12:00:00," + std::string(sig);
    for (int i = 0; i < values; ++i) {
        char v[32];
        std::snprintf(v, sizeof v, ",%g", first + i);
        line += v;
    }
    return line + "\n";
}

TEST(RspFile, RowsOf91ValuesPerSignal) {
    // Only rows of 91 values count: RS2P with 90 is dropped, and ES9X names no usable band. The
    // lowercase attribute in CS7d is still read for BeiDou, and the second GS1C row overwrites the
    // first, ending in 0.5 + 90.
    TextFile f(RspLine("GS1C", 91, 1) + RspLine("RS2P", 90, 1) + RspLine("ES9X", 91, 1) + RspLine("CS7d", 91, 100) +
               RspLine("GS1C", 91, 0.5));
    ObsRspResult* r = nullptr;
    ASSERT_EQ(ObsReadRspFile(&r, f.c_str()), 0);
    EXPECT_EQ(r->sys[GNSS_SYS_GPS].mask, Bit(0, 0, 0));
    EXPECT_FLOAT_EQ(r->sys[GNSS_SYS_GPS].rows[0][0][90], 90.5f);  // the later row replaces the first
    EXPECT_EQ(r->sys[GNSS_SYS_GLO].mask, 0u);
    EXPECT_EQ(r->sys[GNSS_SYS_GAL].mask, 0u);
    EXPECT_FLOAT_EQ(r->sys[GNSS_SYS_BDS].rows[2][3][0], 100.0f);
    ObsFreeRspResult(&r);
    EXPECT_EQ(ObsReadRspFile(&r, kMissing), OBS_ATTR_RSP_OPEN);
    ObsFreeRspResult(&r);
}

TEST(SsbCnvFile, ValuesPerSatelliteAndListsPerBlockType) {
    TextFile f(
        "R05,SSB,2024-03-01,12:00:00,S1C,44.5,x\n"
        "R05,SSB,2024-03-01,12:00:00,C1C,1,x\n"  // not C/N0
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S5Q,2,1.5,a,2.5,b\n"
        // A later line with more values re-sizes the list.
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S5Q,4,1,a,2,b,3,c,4,d\n"
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S1C,0,1,a\n"        // count below 1
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S1W,3,1,a,2,b,3\n"  // too few tokens
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S2W,1,7,a\n");
    ObsSsbCnvResult* r = nullptr;
    ASSERT_EQ(ObsReadSsbCnvFile(&r, f.c_str()), 0);
    // R05's S1C sets GLONASS slot 4. The C1C line is not C/N0 and leaves no bit.
    EXPECT_EQ(r->sats[GNSS_SYS_GLO][4].mask, Bit(1, 0, 0));
    EXPECT_FLOAT_EQ(r->sats[GNSS_SYS_GLO][4].values[0][0], 44.5f);
    // Index 7 is where the GPS-IIF block type sits. S5Q sets band 2 signal 1 and S2W band 1 signal
    // 2, while the S1C (count 0) and S1W (short) lines add nothing.
    const ObsCnvType& t = r->types[GNSS_SYS_GPS][7];
    EXPECT_EQ(t.mask, Bit(0, 2, 1) | Bit(0, 1, 2));
    const float* list = t.lists[2][1];
    ASSERT_NE(list, nullptr);
    // A list holds its count first, then the values. After the second S5Q line re-sizes it,
    // list[0] is the count 4 and list[4] is the fourth value.
    EXPECT_FLOAT_EQ(list[0], 4.0f);
    EXPECT_FLOAT_EQ(list[4], 4.0f);
    ObsFreeSsbCnvResult(&r);

    TextFile bad(
        "G,GPS-IIF,CNV,2024-03-01,12:00:00,S5Q,1,1,a\n"
        "G,GPS-XX,CNV,2024-03-01,12:00:00,S5Q,1,1,a\n"
        "R05,SSB,2024-03-01,12:00:00,S1C,44.5,x\n");
    // An unknown block type ends the read with OBS_ATTR_BAD_TYPE, so the valid SSB line after it
    // is never reached.
    ASSERT_EQ(ObsReadSsbCnvFile(&r, bad.c_str()), OBS_ATTR_BAD_TYPE);
    EXPECT_EQ(r->sats[GNSS_SYS_GLO][4].mask, 0u);  // reading stopped at the unknown type
    ObsFreeSsbCnvResult(&r);
    EXPECT_EQ(ObsReadSsbCnvFile(&r, kMissing), OBS_ATTR_SSB_OPEN);
    ObsFreeSsbCnvResult(&r);
}

// Zeroed buffer for the site bias record. count reads the 16-bit field at OBS_SITE_BIAS_COUNT, and
// entry(i) steps OBS_SITE_BIAS_ENTRY bytes per entry from OBS_SITE_BIAS_ENTRIES. The bias float
// sits at byte 4 of an entry.
struct BiasRec {
    uint8_t bytes[1952] = {};
    int count() const { return ObsSiteGetU16(bytes, OBS_SITE_BIAS_COUNT); }
    const uint8_t* entry(int i) const { return bytes + OBS_SITE_BIAS_ENTRIES + size_t(i) * OBS_SITE_BIAS_ENTRY; }
};

// Attribute files are columns: blanks and tabs separate tokens as commas do,
// and a quoted receiver name keeps its blank.
TEST(AttrFiles, BlankSeparatedLinesReadAsCommaSeparatedOnes) {
    TextFile f(
        "G01 QIX 2024-03-01 12:00:00 C1C 1.5 x\n"
        "G01\tQIX\t2024-03-01\t12:00:00\tC1W\t4.0\tx\n"
        "  04  qix  2024-03-01  12:00:00  C1C  2.0  x \n"  // blank-lettered GPS
        "G02, QIX , 2024-03-01 ,12:00:00, C1C ,0.5,x\n");
    ObsQixResult* r = nullptr;
    ASSERT_EQ(ObsReadQixFile(&r, f.c_str()), 0);
    const ObsQixSat& g = r->sats[GNSS_SYS_GPS][0];
    // G01 gets C1C 1.5 from the blank line and C1W 4.0 from the tab line. The letterless 04
    // becomes GPS slot 3, and G02's padded commas still parse.
    EXPECT_EQ(g.mask[0], Bit(0, 0, 0) | Bit(0, 0, 2));
    EXPECT_FLOAT_EQ(g.values[0][0][2], 2.5f);  // relative to the band's default 1C
    EXPECT_EQ(r->sats[GNSS_SYS_GPS][3].mask[0], Bit(0, 0, 0));
    EXPECT_EQ(r->sats[GNSS_SYS_GPS][1].mask[0], Bit(0, 0, 0));
    ObsFreeQixResult(&r);
    TextFile cpb(
        "\"RCV 1\" G 1C CB 1.5\n"
        "RCV 1 G 2W CB 9\n");  // unquoted: receiver "RCV"
    BiasRec b;
    ASSERT_EQ(ObsReadCpbFile(b.bytes, cpb.c_str(), "RCV 1"), 0);
    // Only the quoted line names RCV 1, so it gives the single entry.
    ASSERT_EQ(b.count(), 1);
    EXPECT_FLOAT_EQ(ObsSiteGetF32(b.entry(0), 4), 1.5f);
}

TEST(CpbFile, BiasesOfTheNamedReceiver) {
    TextFile f(
        "OTHER,G,1C,CB,9\n"
        "RCV1,G,1C,CB,1.5\n"
        "RCV1,E,5Q,PB,-0.5\n"
        "RCV1,C,7I,PA,0.25\n"
        "RCV1,R,1C,CPB,2\n"
        "RCV1,G,2W,XX,3\n"
        "RCV1,G,1C,CB,2.5\n"  // the same bias again: replaced
        "RCV1,X,1C,CB,3\n");  // unknown system: found, no entry
    BiasRec b;
    ASSERT_EQ(ObsReadCpbFile(b.bytes, f.c_str(), "RCV1"), 0);
    // OTHER's line is skipped. The repeated G 1C CB overwrites its entry instead of adding one,
    // and the X line finds the receiver but adds nothing, leaving five entries.
    ASSERT_EQ(b.count(), 5);
    // clang-format off
    const int want[5][4] = {{0, 0, 0, 1}, {2, 4, 1, 2}, {5, 2, 0, 3}, {1, 0, 0, 4}, {0, 1, 2, 255}};
    // clang-format on
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(b.entry(i)[k], want[i][k]) << i << " " << k;
    EXPECT_FLOAT_EQ(ObsSiteGetF32(b.entry(0), 4), 2.5f);
    // Receiver names match whole, so RCV does not pick up RCV1's lines. A missing file gives the
    // same OBS_ATTR_CPB_NONE.
    EXPECT_EQ(ObsReadCpbFile(b.bytes, f.c_str(), "RCV"), OBS_ATTR_CPB_NONE);
    EXPECT_EQ(ObsReadCpbFile(b.bytes, kMissing, "RCV1"), OBS_ATTR_CPB_NONE);
    TextFile only_unknown("RCV2,X,1C,CB,3\n");
    BiasRec e;
    // The receiver is found even though its only line adds no entry, so the read succeeds with
    // count 0.
    EXPECT_EQ(ObsReadCpbFile(e.bytes, only_unknown.c_str(), "RCV2"), 0);
    EXPECT_EQ(e.count(), 0);
}

TEST(CpbFile, A244thEntryIsRefused) {
    std::string text;
    int n = 0;
    // Walks every system, band and signal, skipping codes whose second character is blank, and
    // writes one line per bias kind. This yields 244 distinct biases, so none can merge with
    // another.
    for (int sys = 0; sys < GNSS_SYS_COUNT && n < 244; ++sys)
        for (int f = 0; f < GNSS_FRQ_COUNT[sys] && n < 244; ++f)
            for (int s = 0; s < GNSS_SIG_COUNT[sys][f] && n < 244; ++s)
                for (const char* kind : {"CB", "PB", "PA", "CPB"}) {
                    const char* code = GNSS_SIG_CODE[sys][f][s];
                    // The range-for over kinds cannot stop early, so n is checked again here to
                    // keep exactly 244 lines.
                    if (code[1] == ' ' || n >= 244) continue;
                    text += std::string("RCV,") + GNSS_SYS_LETTER[sys] + "," + code + "," + kind + ",1\n";
                    ++n;
                }
    ASSERT_EQ(n, 244);
    TextFile f(text);
    BiasRec b;
    // The reader stops at OBS_ATTR_CPB_MAX entries and reports OBS_ATTR_CPB_FULL for the one left
    // over.
    EXPECT_EQ(ObsReadCpbFile(b.bytes, f.c_str(), "RCV"), OBS_ATTR_CPB_FULL);
    EXPECT_EQ(b.count(), OBS_ATTR_CPB_MAX);
}

}  // namespace
