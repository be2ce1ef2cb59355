// Satellite antenna table: filing of satellite entries, file-type refusal,
// errors while reading, release with the collection, and the real files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_atx/kx_eph_sv_atx.h"
#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_antex_testing.h"

namespace {

using kxrx_testing::AntexFile;
using kxrx_testing::AntexHeader;
using kxrx_testing::AntexLine;

std::string SvEntry(const char* type, const char* serial, const char* svn = "") {
    char ts[64];
    std::snprintf(ts, sizeof ts, "%-20s%-20s%-10s", type, serial, svn);
    return AntexLine("", "START OF ANTENNA") + AntexLine(ts, "TYPE / SERIAL NO") + AntexLine("     0.0", "DAZI") +
           AntexLine("     0.0  10.0   5.0", "ZEN1 / ZEN2 / DZEN") + AntexLine("   G01", "START OF FREQUENCY") +
           AntexLine("      1.00      2.00   1000.00", "NORTH / EAST / UP") + "   NOAZI    1.00    2.00    3.00\n" +
           AntexLine("   G01", "END OF FREQUENCY") + AntexLine("", "END OF ANTENNA");
}

struct Table {
    AntennaRec* t[EPH_NGNSS][GNSS_MAX_SAT] = {};
    ~Table() {
        for (auto& row : t)
            for (AntennaRec*& r : row) AntennaRecFree(&r);
    }
    int Count() const {
        int n = 0;
        for (auto& row : t)
            for (AntennaRec* r : row) n += r != nullptr;
        return n;
    }
};

TEST(SvAtxTable, RowsAndSlots) {
    // clang-format off
    const struct { const char* type; const char* serial; int row; int slot; } cases[] = {
        {"BLOCK IIR-M", "G32", 0, 31}, {"BLOCK IIF", "G65", -1, 0},   {"GLONASS-M", "R01", 1, 0},
        {"GLONASS-M", "G01", -1, 0},   {"GALILEO-2", "E36", 2, 35},   {"GALILEO-2", "E37", -1, 0},
        {"QZSS", "J01", 4, 0},         {"QZSS-2A", "J10", 4, 9},      {"QZSS", "J11", -1, 0},
        {"BEIDOU-3M-CAST", "C19", 5, 18}, {"IRNSS-1IGSO", "I05", 6, 4}, {"IRNSS-1IGSO", "I15", -1, 0},
        {"SBAS", "S20", -1, 0},        {"block iia", "g05", 0, 4},    {"BLOCK IIA", "G", -1, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        int row = -1, slot = 0;
        const bool filed = kx_eph_sv_atx_slot(c.type, c.serial, &row, &slot);
        EXPECT_EQ(filed, c.row >= 0) << c.type << " " << c.serial;
        if (filed) {
            EXPECT_EQ(row * 100 + slot, c.row * 100 + c.slot) << c.type << " " << c.serial;
        }
    }
}

TEST(SvAtxTable, LoadFilesEntriesAndTheLastWins) {
    const std::string text = AntexHeader() + SvEntry("BLOCK IIR-M", "G32") + SvEntry("BLOCK IIF", "G65") +
                             SvEntry("BLOCK IIA", "G05", "first") + SvEntry("BLOCK IIA", "G05", "second") +
                             SvEntry("QZSS", "J01") + SvEntry("BEIDOU-3M", "C19") + SvEntry("IRNSS-1IGSO", "I05") +
                             SvEntry("SBAS", "S20") + SvEntry("GLONASS-M", "G01");
    AntexFile f(text);
    Table t;
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, f.path(), 0, 0), 0);
    EXPECT_EQ(t.Count(), 5);
    ASSERT_NE(t.t[0][31], nullptr);
    ASSERT_NE(t.t[0][4], nullptr);
    EXPECT_STREQ(t.t[0][4]->svn, "second");
    EXPECT_NE(t.t[4][0], nullptr);
    EXPECT_NE(t.t[5][18], nullptr);
    EXPECT_NE(t.t[6][4], nullptr);
    for (AntennaRec* r : t.t[3]) EXPECT_EQ(r, nullptr);
    // Flags 0: as read (value and offset untouched).
    EXPECT_DOUBLE_EQ(t.t[0][31]->blocks[0]->offset[2], 1.0);
    EXPECT_FLOAT_EQ(t.t[0][31]->blocks[0]->values[0], -0.001f);

    // A second load replaces the satellites found and keeps the others.
    AntexFile g(AntexHeader() + SvEntry("BLOCK IIR-M", "G32", "again"));
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, g.path(), KX_EPH_SV_ATX_SHIFT_REF, 0), 0);
    EXPECT_EQ(t.Count(), 5);
    EXPECT_STREQ(t.t[0][31]->svn, "again");
    EXPECT_FLOAT_EQ(t.t[0][31]->blocks[0]->values[0], 0.0f);  // zenith value removed
}

TEST(SvAtxTable, RefusalsLeaveTheTableEmpty) {
    Table t;
    AntexFile obs(AntexLine("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE"));
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, obs.path(), 0, 0), KX_RX_BAD_FILE_TYPE);
    AntexFile empty("");
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, empty.path(), 0, 0), KX_RX_EMPTY_FILE);
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, "/nonexistent/sv.atx", 0, 0), KX_RX_CANNOT_OPEN);
    AntexFile no_end(AntexLine("     1.4            M", "ANTEX VERSION / SYST"));
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, no_end.path(), 0, 0), KX_RX_EOF_IN_ENTRY);
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(nullptr, obs.path(), 0, 0), KX_EPH_SV_ATX_NO_TABLE);
    EXPECT_EQ(t.Count(), 0);
}

TEST(SvAtxTable, ReadErrorIsReportedAndWhatWasLoadedKept) {
    const std::string good = AntexHeader() + SvEntry("BLOCK IIR-M", "G32");
    const std::string truncated =
        good + AntexLine("", "START OF ANTENNA") + AntexLine("BLOCK IIA           G05", "TYPE / SERIAL NO");
    const std::string corrupt =
        good + SvEntry("BLOCK IIA", "G05") + AntexLine("", "START OF ANTENNA") + AntexLine("    -5.0", "DAZI");
    const struct {
        const std::string* text;
        int rc;
    } cases[] = {{&truncated, KX_RX_EOF_IN_ENTRY}, {&corrupt, KX_RX_INVALID_DAZI}};
    for (const auto& c : cases) {
        AntexFile f(*c.text);
        Table t;
        EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, f.path(), 0, 0), c.rc);
        EXPECT_NE(t.t[0][31], nullptr);
    }
}

TEST(SvAtxTable, CollectionReleasesTheRecords) {
    AntexFile f(AntexHeader() + SvEntry("BLOCK IIR-M", "G32") + SvEntry("GALILEO-2", "E12"));
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcvr", 4), 0);
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(c->sv_atx, f.path(), 0, 0), 0);
    EXPECT_NE(c->sv_atx[2][11], nullptr);
    EXPECT_EQ(kx_eph_gnss_free_ctls(&c), 0);  // the leak check sees the records freed
    EXPECT_EQ(c, nullptr);
}

// ------------------------------------------------------------- real files

std::string TestFile(const char* name) { return std::string(MIRVO_SHARED_TESTDATA) + "/antex/" + name; }

// First NORTH / EAST / UP of the G01 frequency of the entry of a satellite
// valid at the date, read from the text independently of the reader.
bool TextOffset(const std::string& path, const std::string& serial, int y, int m, int d, double neu[3]) {
    std::ifstream in(path);
    std::string line;
    bool in_entry = false, match = false, in_g01 = false;
    int from = 0, until = 99999999;
    auto ymd = [](const std::string& l) {
        int a = 0, b = 0, c = 0;
        std::sscanf(l.c_str(), "%d %d %d", &a, &b, &c);
        return a * 10000 + b * 100 + c;
    };
    const int date = y * 10000 + m * 100 + d;
    double found[3] = {0, 0, 0};
    bool have = false, result = false;
    while (std::getline(in, line)) {
        const std::string label = line.size() > 60 ? line.substr(60) : "";
        if (label.rfind("START OF ANTENNA", 0) == 0) {
            in_entry = true, match = false, have = false, from = 0, until = 99999999;
        } else if (in_entry && label.rfind("TYPE / SERIAL NO", 0) == 0) {
            match = line.substr(20, 20).rfind(serial + " ", 0) == 0;
        } else if (in_entry && label.rfind("VALID FROM", 0) == 0) {
            from = ymd(line);
        } else if (in_entry && label.rfind("VALID UNTIL", 0) == 0) {
            until = ymd(line);
        } else if (in_entry && label.rfind("START OF FREQUENCY", 0) == 0) {
            in_g01 = line.substr(3, 3) == "G01";
        } else if (in_entry && in_g01 && !have && label.rfind("NORTH / EAST / UP", 0) == 0) {
            std::sscanf(line.c_str(), "%lf %lf %lf", &found[0], &found[1], &found[2]);
            have = true;
        } else if (label.rfind("END OF ANTENNA", 0) == 0) {
            if (in_entry && match && have && from <= date && date < until) {
                for (int i = 0; i < 3; ++i) neu[i] = found[i] / 1000.0;
                result = true;  // the last valid entry wins, as in the table
            }
            in_entry = false;
        }
    }
    return result;
}

TEST(SvAtxTable, Igs05LoadsForADate) {
    const std::string path = TestFile("igs05.atx");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "absent: " << path;
    Table t;
    const double mjd_2010_07_01 = 55378.0;
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, path.c_str(), 0, mjd_2010_07_01), 0);
    int gps = 0;
    for (int s = 0; s < 32; ++s) {
        char serial[8];
        std::snprintf(serial, sizeof serial, "G%02d", s + 1);
        double neu[3];
        if (!TextOffset(path, serial, 2010, 7, 1, neu)) {
            EXPECT_EQ(t.t[0][s], nullptr) << serial;
            continue;
        }
        ASSERT_NE(t.t[0][s], nullptr) << serial;
        ++gps;
        double pco[3];
        AntennaGetPco(t.t[0][s], 0, 0, pco);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pco[i], neu[i], 1e-9) << serial;
    }
    EXPECT_GE(gps, 28);
}

TEST(SvAtxTable, Igs20SmallFillsQzssBeidouNavic) {
    const std::string path = TestFile("igs20-small.atx");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "absent: " << path;
    const struct {
        double mjd;
        const char* c19_svn;
    } cases[] = {{58119.0, "C201"}, {58331.0, "C102"}};  // 2018-01-01, 2018-08-01
    for (const auto& c : cases) {
        Table t;
        ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, path.c_str(), 0, c.mjd), 0);
        ASSERT_NE(t.t[5][18], nullptr);
        EXPECT_STREQ(t.t[5][18]->svn, c.c19_svn);
        EXPECT_NE(t.t[4][0], nullptr);  // J01, no VALID UNTIL
        EXPECT_NE(t.t[6][0], nullptr);  // I01
        EXPECT_NE(t.t[6][2], nullptr);  // I03
    }
    // Every entry reads cleanly, receiver antennas included.
    KX_RX_Antex* h = nullptr;
    ASSERT_EQ(KX_RX_OpenAntex(path.c_str(), &h), 0);
    AntennaRec* rec = nullptr;
    int n = 0, rc;
    while ((rc = KX_RX_ReadAntexAntenna(h, &rec, nullptr, "*", -1)) == 0) {
        ++n;
        AntennaRecFree(&rec);
    }
    EXPECT_EQ(rc, KX_RX_NO_MORE_ANTENNA);
    EXPECT_EQ(n, 16);
    KX_RX_CloseAntex(&h);
}

}  // namespace
