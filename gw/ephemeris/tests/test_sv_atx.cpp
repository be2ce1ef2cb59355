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
#include <vector>

#include "cpplib/base64.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_atx/kx_eph_sv_atx.h"
#include "ephemeris_testing/precise_products.h"
#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_antex_testing.h"
#include "tesk_bits/tesk_bitbuf.h"

namespace {

using kxrx_testing::AntexFile;
using kxrx_testing::AntexHeader;
using kxrx_testing::AntexLine;

// Builds a minimal satellite entry: type, serial and SVN in columns of 20, 20 and 10, and one G01
// frequency with an up offset of 1000 mm and a NOAZI row of three values for zeniths 0, 5 and 10.
std::string SvEntry(const char* type, const char* serial, const char* svn = "") {
    char ts[64];
    std::snprintf(ts, sizeof ts, "%-20s%-20s%-10s", type, serial, svn);
    return AntexLine("", "START OF ANTENNA") + AntexLine(ts, "TYPE / SERIAL NO") + AntexLine("     0.0", "DAZI") +
           AntexLine("     0.0  10.0   5.0", "ZEN1 / ZEN2 / DZEN") + AntexLine("   G01", "START OF FREQUENCY") +
           AntexLine("      1.00      2.00   1000.00", "NORTH / EAST / UP") + "   NOAZI    1.00    2.00    3.00\n" +
           AntexLine("   G01", "END OF FREQUENCY") + AntexLine("", "END OF ANTENNA");
}

// Owns one record pointer per system row and slot; the destructor frees each one, so loaded
// records are released when a test ends.
struct Table {
    AntennaRec* t[EPH_NGNSS][GNSS_MAX_SAT] = {};
    ~Table() {
        for (auto& row : t)
            for (AntennaRec*& r : row) AntennaRecFree(&r);
    }
    // Counts the filled slots, used to see what a load added or replaced.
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
        // Row -1 is the value left when nothing is filed.
        int row = -1, slot = 0;
        // Each letter maps to a row (G 0, R 1, E 2, J 4, C 5, I 6) and the number to slot number -
        // 1. Refused are numbers past a system's range (G65, E37, J11, I15), SBAS, a GLONASS type
        // with a G serial, and a serial with no number; lower case is accepted.
        const bool filed = kx_eph_sv_atx_slot(c.type, c.serial, &row, &slot);
        EXPECT_EQ(filed, c.row >= 0) << c.type << " " << c.serial;
        if (filed) {
            // row * 100 + slot compares both in one expectation.
            EXPECT_EQ(row * 100 + slot, c.row * 100 + c.slot) << c.type << " " << c.serial;
        }
    }
}

TEST(SvAtxTable, LoadFilesEntriesAndTheLastWins) {
    // Nine entries, of which five are filed: G32, G05 (twice), J01, C19 and I05; G65, S20 and the
    // GLONASS-M entry with a G serial are skipped.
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
    // The second G05 entry overwrote the first.
    EXPECT_STREQ(t.t[0][4]->svn, "second");
    EXPECT_NE(t.t[4][0], nullptr);
    EXPECT_NE(t.t[5][18], nullptr);
    EXPECT_NE(t.t[6][4], nullptr);
    // No case files into row 3.
    for (AntennaRec* r : t.t[3]) EXPECT_EQ(r, nullptr);
    // Flags 0: as read (value and offset untouched).
    EXPECT_DOUBLE_EQ(t.t[0][31]->blocks[0]->offset[2], 1.0);
    // The first NOAZI value, 1.00 mm, is stored as -0.001 m: converted to metres with the sign
    // reversed.
    EXPECT_FLOAT_EQ(t.t[0][31]->blocks[0]->values[0], -0.001f);

    // A second load replaces the satellites found and keeps the others.
    AntexFile g(AntexHeader() + SvEntry("BLOCK IIR-M", "G32", "again"));
    // Reloading with KX_EPH_SV_ATX_SHIFT_REF replaces only G32, so the count stays 5.
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, g.path(), KX_EPH_SV_ATX_SHIFT_REF, 0), 0);
    EXPECT_EQ(t.Count(), 5);
    EXPECT_STREQ(t.t[0][31]->svn, "again");
    EXPECT_FLOAT_EQ(t.t[0][31]->blocks[0]->values[0], 0.0f);  // zenith value removed
}

TEST(SvAtxTable, RefusalsLeaveTheTableEmpty) {
    Table t;
    // A RINEX observation header is refused by its file type.
    AntexFile obs(AntexLine("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE"));
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, obs.path(), 0, 0), KX_RX_BAD_FILE_TYPE);
    AntexFile empty("");
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, empty.path(), 0, 0), KX_RX_EMPTY_FILE);
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, "/nonexistent/sv.atx", 0, 0), KX_RX_CANNOT_OPEN);
    // An ANTEX version line with no end of header runs into the end of the file.
    AntexFile no_end(AntexLine("     1.4            M", "ANTEX VERSION / SYST"));
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(t.t, no_end.path(), 0, 0), KX_RX_EOF_IN_ENTRY);
    // A null table gives KX_EPH_SV_ATX_NO_TABLE rather than the file-type refusal, so the table is
    // checked first.
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(nullptr, obs.path(), 0, 0), KX_EPH_SV_ATX_NO_TABLE);
    // None of the refusals filed anything.
    EXPECT_EQ(t.Count(), 0);
}

TEST(SvAtxTable, ReadErrorIsReportedAndWhatWasLoadedKept) {
    const std::string good = AntexHeader() + SvEntry("BLOCK IIR-M", "G32");
    // Truncated: a new entry after the good one stops before END OF ANTENNA.
    const std::string truncated =
        good + AntexLine("", "START OF ANTENNA") + AntexLine("BLOCK IIA           G05", "TYPE / SERIAL NO");
    // Corrupt: a negative DAZI in an entry that follows two good ones.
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
        // The error is returned, but the G32 entry filed before it stays in the table.
        EXPECT_NE(t.t[0][31], nullptr);
    }
}

TEST(SvAtxTable, CollectionReleasesTheRecords) {
    AntexFile f(AntexHeader() + SvEntry("BLOCK IIR-M", "G32") + SvEntry("GALILEO-2", "E12"));
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcvr", 4), 0);
    // sv_atx belongs to the collection; E12 files at row 2, slot 11.
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(c->sv_atx, f.path(), 0, 0), 0);
    EXPECT_NE(c->sv_atx[2][11], nullptr);
    EXPECT_EQ(kx_eph_gnss_free_ctls(&c), 0);  // the leak check sees the records freed
    // Freeing also nulls the caller's pointer.
    EXPECT_EQ(c, nullptr);
}

// ------------------------------------------------------------- real files

std::string TestFile(const char* name) { return std::string(MIRVO_SHARED_TESTDATA) + "/antex/" + name; }

// One frequency of a satellite entry as the text gives it.
struct TextFreq {
    std::string id;  // "G01"
    // In millimetres as written; compared after dividing by 1000.
    double neu[3] = {};
    std::vector<double> noazi;  // mm
};

// The frequencies of the satellite's entry valid on the date, read from the
// text independently of the reader (the last valid entry wins, as in the
// table).
bool TextEntry(const std::string& path, const std::string& serial, int date, std::vector<TextFreq>* out) {
    std::ifstream in(path);
    std::string line;
    bool in_entry = false, match = false, found = false;
    // Dates are yyyymmdd integers; 99999999 stands for an entry with no VALID UNTIL.
    int from = 0, until = 99999999;
    std::vector<TextFreq> freqs;
    auto ymd = [](const std::string& l) {
        int a = 0, b = 0, c = 0;
        // Reads year, month and day from the start of the line, so 2010 7 1 becomes 20100701.
        std::sscanf(l.c_str(), "%d %d %d", &a, &b, &c);
        return a * 10000 + b * 100 + c;
    };
    while (std::getline(in, line)) {
        // ANTEX labels start at column 61; shorter lines have none.
        const std::string label = line.size() > 60 ? line.substr(60) : "";
        // rfind at position 0 is a prefix test.
        auto is = [&](const char* l) { return label.rfind(l, 0) == 0; };
        if (is("START OF ANTENNA")) {
            // Each entry starts with open validity and no frequencies.
            in_entry = true, match = false, from = 0, until = 99999999;
            freqs.clear();
        } else if (!in_entry) {
            continue;
        } else if (is("TYPE / SERIAL NO")) {
            // The serial sits in columns 21 to 24; the trailing blank keeps a three-character
            // serial from matching a longer one.
            match = line.substr(20, 4) == serial + " ";
        } else if (is("VALID FROM")) {
            from = ymd(line);
        } else if (is("VALID UNTIL")) {
            until = ymd(line);
        } else if (is("START OF FREQUENCY")) {
            freqs.emplace_back();
            // The frequency code, such as G01, sits in columns 4 to 6.
            freqs.back().id = line.substr(3, 3);
        } else if (is("NORTH / EAST / UP") && !freqs.empty()) {
            std::sscanf(line.c_str(), "%lf %lf %lf", &freqs.back().neu[0], &freqs.back().neu[1], &freqs.back().neu[2]);
        } else if (line.rfind("   NOAZI", 0) == 0 && !freqs.empty()) {
            std::istringstream row(line.substr(8));
            for (double v; row >> v;) freqs.back().noazi.push_back(v);
        } else if (is("END OF ANTENNA")) {
            // Validity is half-open, from <= date < until, and a later valid entry replaces an
            // earlier one.
            if (match && from <= date && date < until) {
                *out = freqs;
                found = true;
            }
            in_entry = false;
        }
    }
    return found;
}

// Packs a block's grid as 32-bit differences (scale 1e5 per metre of PCV).
std::vector<uint8_t> PackGrid(const AntennaFreq* b) {
    // The NOAZI row plus nazi azimuth rows, nzen values each; the buffer holds 6 header bytes and
    // then 4 bytes per value.
    const int n = (b->nazi + 1) * b->nzen;
    std::vector<uint8_t> out(6 + 4 * static_cast<size_t>(n), 0);
    out[0] = 32;
    out[3] = 32;
    int byte = 6, bit = 0;
    for (int k = 0; k < n; ++k) {
        // The first nzen values (the NOAZI row) go in as they are; every later value is stored as
        // its difference from the NOAZI value at the same zenith.
        const double v = k < b->nzen ? b->values[k] : b->values[k] - b->values[k % b->nzen];
        // At 1e5 counts per metre, -0.001 m becomes -100; lround and the unsigned cast keep the
        // two's-complement bits of negative values.
        bitbuf_raw_put_bits(out.data(), &byte, &bit, 32, static_cast<uint32_t>(std::lround(v * 1e5)));
    }
    return out;
}

// An extended file with the entries of the table, the grids packed.
std::string ExtendedFile(AntennaRec* const table[EPH_NGNSS][GNSS_MAX_SAT]) {
    // true asks for the extended header.
    std::string text = AntexHeader(true);
    char l[128];
    for (int row = 0; row < EPH_NGNSS; ++row)
        for (int slot = 0; slot < GNSS_MAX_SAT; ++slot) {
            const AntennaRec* r = table[row][slot];
            if (!r) continue;
            std::snprintf(l, sizeof l, "%-20s%-20s%-10s", r->type, r->serial, r->svn);
            text += AntexLine("", "START OF ANTENNA") + AntexLine(l, "TYPE / SERIAL NO");
            std::snprintf(l, sizeof l, "  %6.1f", r->dazi);
            text += AntexLine(l, "DAZI");
            std::snprintf(l, sizeof l, "  %6.1f%6.1f%6.1f", r->zen1, r->zen2, r->dzen);
            text += AntexLine(l, "ZEN1 / ZEN2 / DZEN");
            for (uint16_t i = 0; i < r->n_blocks; ++i) {
                const AntennaFreq* b = r->blocks[i];
                const std::vector<uint8_t> packed = PackGrid(b);
                // Maps the row index to a system letter, in the same order as the rows in
                // RowsAndSlots.
                const char letter = "GRESJCI"[b->sys];
                // GPS frequency index 2 is written as band 5 and every other index as index + 1,
                // so index 0 becomes 01.
                const int band = b->sys == 0 ? (b->frq == 2 ? 5 : b->frq + 1) : b->frq + 1;
                // Offsets go back to millimetres; the last field is the packed size in bytes.
                std::snprintf(l, sizeof l, "   %c%02d%10.2f%10.2f%10.2f%10zu", letter, band, b->offset[0] * 1000,
                              b->offset[1] * 1000, b->offset[2] * 1000, packed.size());
                text += AntexLine(l, "START OF PCV");
                // Sized with one spare byte; only the len characters written are kept.
                std::string b64(mirvo::Base64EncodedLength(packed.size()) + 1, '\0');
                size_t len = 0;
                mirvo::Base64Encode(packed.size(), packed.data(), &len, b64.data());
                text += b64.substr(0, len) + "\n";
                std::snprintf(l, sizeof l, "   %c%02d", letter, band);
                text += AntexLine(l, "END OF PCV");
            }
            text += AntexLine("", "END OF ANTENNA");
        }
    return text;
}

TEST(SvAtxTable, Igs05LoadsForADate) {
    const std::string path = TestFile("igs05.atx");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "absent: " << path;
    Table t;
    const double mjd_2010_07_01 = 55378.0;
    // Only entries valid on that date are filed.
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, path.c_str(), 0, mjd_2010_07_01), 0);
    std::ifstream in(path);
    std::vector<ephtest::AtxSatAntenna> fixture;
    std::string err;
    // A second, independent reader supplies the offsets per frequency code.
    ASSERT_EQ(ephtest::atx_sat_read(in, &fixture, &err), 0) << err;
    const double t_fixture = ephtest::gps_seconds_of(2010, 7, 1, 0, 0, 0);
    int gps = 0;
    for (int s = 0; s < 32; ++s) {
        char serial[8];
        std::snprintf(serial, sizeof serial, "G%02d", s + 1);
        std::vector<TextFreq> freqs;
        // A satellite with no valid entry on the date must leave its slot empty.
        if (!TextEntry(path, serial, 20100701, &freqs)) {
            EXPECT_EQ(t.t[0][s], nullptr) << serial;
            continue;
        }
        const AntennaRec* rec = t.t[0][s];
        ASSERT_NE(rec, nullptr) << serial;
        ++gps;
        // The record's blocks follow the entry's frequencies in order.
        ASSERT_EQ(rec->n_blocks, freqs.size()) << serial;
        const ephtest::AtxSatAntenna* fx = ephtest::atx_sat_find(fixture, ephtest::sat_name('G', s + 1), t_fixture);
        ASSERT_NE(fx, nullptr) << serial;
        for (size_t f = 0; f < freqs.size(); ++f) {
            const AntennaFreq* b = rec->blocks[f];
            const ephtest::AtxFreqOffset* fo = fx->offset(freqs[f].id.c_str());
            ASSERT_NE(fo, nullptr) << serial << " " << freqs[f].id;
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(b->offset[i], freqs[f].neu[i] / 1000.0, 1e-12) << serial;
                // Both the text values (in mm) and the fixture values (in m) must agree with the
                // record.
                EXPECT_NEAR(b->offset[i], fo->neu_m[i], 1e-12) << serial;
            }
            // These entries carry only NOAZI rows.
            EXPECT_EQ(b->nazi, 0);
            ASSERT_EQ(static_cast<size_t>(b->nzen), freqs[f].noazi.size()) << serial;
            // Each value is -0.001 times the millimetres in the text.
            for (int c = 0; c < b->nzen; ++c) EXPECT_FLOAT_EQ(b->values[c], -0.001f * freqs[f].noazi[c]) << serial;
        }
    }
    // At least 28 of G01 to G32 must have a valid entry.
    EXPECT_GE(gps, 28);

    // The same grids in an extended file load to the same records.
    AntexFile ext(ExtendedFile(t.t), "ext.atx");
    Table u;
    ASSERT_EQ(kx_eph_gnss_load_sv_atx(u.t, ext.path(), 0, 0), 0);
    for (int row = 0; row < EPH_NGNSS; ++row)
        for (int slot = 0; slot < GNSS_MAX_SAT; ++slot) {
            const AntennaRec *a = t.t[row][slot], *b = u.t[row][slot];
            ASSERT_EQ(a == nullptr, b == nullptr) << row << "/" << slot;
            if (!a) continue;
            EXPECT_STREQ(a->svn, b->svn);
            ASSERT_EQ(a->n_blocks, b->n_blocks);
            for (uint16_t i = 0; i < a->n_blocks; ++i) {
                const AntennaFreq *x = a->blocks[i], *y = b->blocks[i];
                // System and frequency are compared together.
                EXPECT_EQ(x->sys * 100 + x->frq, y->sys * 100 + y->frq);
                EXPECT_EQ(x->nzen, y->nzen);
                EXPECT_EQ(x->nazi, y->nazi);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(x->offset[k], y->offset[k], 1e-9);
                for (int k = 0; k < (x->nazi + 1) * x->nzen; ++k) EXPECT_NEAR(x->values[k], y->values[k], 1e-7);
            }
        }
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
        // The C19 entry filed depends on the date: C201 on the first, C102 on the second.
        ASSERT_EQ(kx_eph_gnss_load_sv_atx(t.t, path.c_str(), 0, c.mjd), 0);
        ASSERT_NE(t.t[5][18], nullptr);
        EXPECT_STREQ(t.t[5][18]->svn, c.c19_svn);
        ASSERT_NE(t.t[4][0], nullptr);  // J01, no VALID UNTIL
        // An entry without VALID UNTIL gets 99999999.
        EXPECT_DOUBLE_EQ(t.t[4][0]->valid_until, 99999999.0);
        EXPECT_NE(t.t[6][0], nullptr);  // I01
        EXPECT_NE(t.t[6][2], nullptr);  // I03
    }
    // Every entry reads cleanly, receiver antennas included.
    KX_RX_Antex* h = nullptr;
    ASSERT_EQ(KX_RX_OpenAntex(path.c_str(), &h), 0);
    AntennaRec* rec = nullptr;
    int n = 0, rc;
    // Reads every entry of the file with the raw reader, freeing each record before the next.
    while ((rc = KX_RX_ReadAntexAntenna(h, &rec, nullptr, "*", -1)) == 0) {
        ++n;
        if (std::strcmp(rec->type, "AERAT1675_120   SPKE") == 0) {  // 21 frequencies announced for 2 blocks
            EXPECT_EQ(rec->n_frq, 21);
            ASSERT_EQ(rec->n_blocks, 2);
            EXPECT_EQ(rec->blocks[1]->sys * 100 + rec->blocks[1]->frq, 6 * 100 + 1);  // I05
        }
        AntennaRecFree(&rec);
    }
    // The loop must end on NO_MORE_ANTENNA, not on an error, after 16 entries.
    EXPECT_EQ(rc, KX_RX_NO_MORE_ANTENNA);
    EXPECT_EQ(n, 16);
    KX_RX_CloseAntex(&h);
}

}  // namespace
