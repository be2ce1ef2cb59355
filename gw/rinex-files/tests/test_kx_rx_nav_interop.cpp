// RINEX navigation files against real data and an independent program:
// the broadcast file of 2010-07-01 (read, stored, rewritten as 2.11 and 3.04,
// its states against the IGS final orbits and clocks), the 2005 files of two
// GSI stations (headers; single-point solutions of Debian's rnx2rtkp with the
// original file and ours) and convbin's navigation files of a 2022 RTCM 3
// recording against the records our RTCM decoders make of the same frames.
// Every test skips when its data or rtklib is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/precise_products.h"
#include "gnss_base/gnss_crc.h"
#include "rinex_files/kx_rx_nav.h"
#include "rtcm3/rtcm3_convbin_testing.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3/rtcm3_frame.h"

namespace {

namespace fs = std::filesystem;

// Real files are read by the library reader from memory (read_nav_text over fmemopen) and
// rewritten with its writers into memory (write_nav over open_memstream). They are then compared
// field by field, as printed record texts, or through outside programs run by std::system in a
// temporary directory. Brdc1820 and HiroshimaConvbin load their inputs once in SetUp. convbin_nav
// turns the RTCM recording into RINEX files, and its observation file is reused by the rnx2rtkp
// test, so it must run before that file is read. Decoded RTCM sets and read RINEX records meet by
// system letter, satellite number and set_key.
const std::string kData = std::string(MIRVO_SHARED_TESTDATA);

// One record as the reader returns it. sys chooses which member of rec is meaningful (gps, gal,
// bds, irnss, glo or sbas, as write_record shows), and week and sow are the week and seconds of
// week the reader reports.
struct NavEntry {
    char sys = 0;
    int prn = 0;
    KX_RX_NavRecord rec{};
    int64_t week = 0;
    double sow = 0;
};

// The result of reading a whole file. h keeps the header values the reader filled in, even after
// the stream is closed, and recs holds every record read before rc became nonzero.
struct NavFile {
    int rc = -1;  // result that ended the reading
    KX_RX_NavHandle h{};
    std::vector<NavEntry> recs;
};

NavFile read_nav_text(const std::string& text) {
    NavFile out;
    // fmemopen reads straight from the string's buffer in read mode, so text must stay alive until
    // the stream is closed below.
    out.h.file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // These are starting values only: Headers2005 expects the header's own version and system
    // after reading, so the reader replaces them.
    out.h.version = 304;
    out.h.system = 'M';
    // One entry is reused for every read. Each successful read (rc 0) is copied into recs, and the
    // first nonzero rc ends the loop and stays in out.rc. KX_RX_NAV_EOF there means a clean end.
    NavEntry e;
    while ((out.rc = KX_RX_ReadNavFile(&out.h, &e.sys, &e.prn, &e.rec, &e.week, &e.sow)) == 0) out.recs.push_back(e);
    // Closed and cleared so the returned handle carries header values but no stream.
    if (out.h.file) std::fclose(out.h.file);
    out.h.file = nullptr;
    return out;
}

bool slurp(const std::string& path, std::string* text) {
    // Binary mode keeps the bytes unchanged, which the RTCM recording needs. The function returns
    // false only when the file cannot be opened, so an existing empty file gives true with empty
    // text.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

int write_record(char sys, const KX_RX_NavRecord& r, char** text, int version) {
    // GPS and QZSS share the gps layout. Any other letter returns -1, which record_text turns into
    // an empty text.
    switch (sys) {
        case 'G': return KX_RX_WriteNavRecordG(&r.gps, text, version);
        case 'J': return KX_RX_WriteNavRecordJ(&r.gps, text, version);
        case 'E': return KX_RX_WriteNavRecordE(&r.gal, text, version);
        case 'C': return KX_RX_WriteNavRecordC(&r.bds, text, version);
        case 'I': return KX_RX_WriteNavRecordI(&r.irnss, text, version);
        case 'R': return KX_RX_WriteNavRecordR(&r.glo, text, version);
        case 'S': return KX_RX_WriteNavRecordS(&r.sbas, text, version);
        default: return -1;
    }
}

std::string record_text(const NavEntry& e, int version) {
    char* text = nullptr;
    // A failed write gives an empty string, so callers can compare texts without checking a return
    // code. The writer's buffer is handed back to KX_RX_FreeNavText either way.
    std::string s = write_record(e.sys, e.rec, &text, version) == 0 ? text : "";
    KX_RX_FreeNavText(text);
    return s;
}

// A navigation file of our writers: header and the records of the systems
// the version can carry.
std::string write_nav(const std::vector<NavEntry>& recs, int version, char system, const char* only = nullptr) {
    // only, when given, is a string of system letters, and records of other systems are left out.
    // A record whose writer fails adds an expectation failure but no text, and the rest of the
    // file is still written.
    char* mem = nullptr;
    size_t n = 0;
    KX_RX_NavHandle h{};
    // open_memstream grows mem as text is put. mem and n are only valid after fclose, which is why
    // the copy into s follows it.
    h.file = open_memstream(&mem, &n);
    h.version = version;
    h.system = system;
    EXPECT_EQ(KX_RX_WriteNavHeader(&h), 0);
    for (const NavEntry& e : recs) {
        if (only && !std::strchr(only, e.sys)) continue;
        const std::string t = record_text(e, version);
        EXPECT_FALSE(t.empty()) << e.sys << e.prn;
        std::fputs(t.c_str(), h.file);
    }
    std::fclose(h.file);
    std::string s(mem, n);
    std::free(mem);
    return s;
}

bool near_digits(double a, double b) {
    // Equal to about eleven significant digits: the allowed gap is 1e-11 of the larger magnitude,
    // and the 1e-30 lets two zeros pass. For 1.1180e-08 the allowed gap is about 1.1e-19.
    return std::fabs(a - b) <= 1e-11 * std::max(std::fabs(a), std::fabs(b)) + 1e-30;
}

// ------------------------------------------------------------------ brdc1820

class Brdc1820 : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing file skips each test of the fixture; otherwise the text is kept and its
        // records are read once per test.
        if (!slurp(kData + "/rinex/brdc1820.10n", &text_)) GTEST_SKIP() << "no shared rinex/brdc1820.10n";
        nav_ = read_nav_text(text_);
    }
    std::string text_;
    NavFile nav_;
};

// Every record reads, is stored, and comes back equal from our 2.11 and 3.04
// files (equal texts: every field within the printed digits).
TEST_F(Brdc1820, ReadsStoresAndRewrites) {
    EXPECT_EQ(nav_.rc, KX_RX_NAV_EOF);
    ASSERT_GT(nav_.recs.size(), 300u);
    // One record per epoch line (data lines begin with three blanks).
    size_t records = 0;
    // Counting starts at the END OF HEADER line, which the first getline drops. Each later line
    // that does not begin with three blanks opens a record, so this count does not depend on the
    // reader.
    std::istringstream lines(text_.substr(text_.find("END OF HEADER")));
    std::string l;
    std::getline(lines, l);
    while (std::getline(lines, l)) records += l.rfind("   ", 0) != 0;
    EXPECT_EQ(nav_.recs.size(), records);

    EphTestCollection col;
    int stored = 0, dup = 0;
    for (NavEntry& e : nav_.recs) {
        ASSERT_EQ(e.sys, 'G');
        // Each set goes to the GPS store with its week and seconds of week. 15009 is the code
        // counted as a repeated set; any other nonzero code fails the test.
        const int rc =
            kx_eph_ctl_add_set_chk(col.gps(), &e.rec.gps, static_cast<int32_t>(e.week), "t", "t", 0, e.sow, nullptr);
        if (rc == 0)
            ++stored;
        else if (rc == 15009)
            ++dup;  // the file repeats some sets
        else
            ADD_FAILURE() << "G" << e.prn << " " << e.sow << " rc " << rc;
    }
    EXPECT_GT(stored, 300);
    RecordProperty("stored", stored);
    RecordProperty("repeated", dup);

    // Records read back from either version are printed with the 3.04 writer. A field that the
    // 2.11 text rounds differently therefore shows up as a text difference. The round trip keeps
    // record order, so index i pairs the same record.
    for (const int version : {211, 304}) {
        const NavFile back = read_nav_text(write_nav(nav_.recs, version, 'G'));
        EXPECT_EQ(back.rc, KX_RX_NAV_EOF) << version;
        ASSERT_EQ(back.recs.size(), nav_.recs.size()) << version;
        for (size_t i = 0; i < back.recs.size(); ++i) {
            EXPECT_EQ(back.recs[i].week, nav_.recs[i].week);
            EXPECT_NEAR(back.recs[i].sow, nav_.recs[i].sow, 1e-6);
            EXPECT_EQ(record_text(back.recs[i], 304), record_text(nav_.recs[i], 304)) << version << " record " << i;
        }
    }
}

// States of the stored sets at every epoch of the day against the IGS final
// orbit (centre of mass) and clock: positions within 6 m, clocks within 15 ns
// of the SP3 clocks and of the clock file (where it has samples: the shared
// copy holds the first hour) after the common offset of each epoch is
// removed.
TEST_F(Brdc1820, StatesAgainstIgsFinal) {
    std::ifstream sp3_in(kData + "/rinex/igs15904.sp3"), clk_in(kData + "/rinex/igs15904.clk");
    if (!sp3_in || !clk_in) GTEST_SKIP() << "no shared igs15904.sp3/.clk";
    ephtest::Sp3Products sp3;
    ephtest::ClkProducts clk;
    std::string err;
    ASSERT_EQ(ephtest::sp3_read(sp3_in, &sp3, &err), 0) << err;
    ASSERT_EQ(ephtest::clk_read(clk_in, &clk, &err), 0) << err;

    EphTestCollection col(32);  // the whole day's sets of a satellite
    // Return codes are not checked here; storing is tested by ReadsStoresAndRewrites.
    for (NavEntry& e : nav_.recs)
        kx_eph_ctl_add_set_chk(col.gps(), &e.rec.gps, static_cast<int32_t>(e.week), "t", "t", 0, e.sow, nullptr);

    std::vector<double> pos_err;
    double worst_clk = 0;
    int epochs = 0, clk_epochs = 0;
    // Largest deviation from the epoch's mean offset.
    auto spread = [&](const std::vector<double>& d, double sow) {
        // Only the spread around the mean is held to 15 ns. Callers pass only non-empty vectors,
        // so the division never meets a zero count.
        double mean = 0;
        for (double x : d) mean += x;
        mean /= static_cast<double>(d.size());
        for (double x : d) {
            EXPECT_LT(std::fabs(x - mean), 15e-9) << "epoch " << sow;
            worst_clk = std::max(worst_clk, std::fabs(x - mean));
        }
    };
    for (size_t k = 0; k < sp3.times.size(); ++k) {
        const double t = sp3.times[k];
        // SP3 times are continuous GPS seconds, and truncating by the week length splits them. For
        // example, t = 1590*604800 + 345600 gives week 1590 and sow 345600.
        const int32_t week = static_cast<int32_t>(t / 604800.0);
        const double sow = t - week * 604800.0;
        std::vector<double> d_sp3, d_clk;
        for (size_t s = 0; s < sp3.sats.size(); ++s) {
            const ephtest::SatName& name = sp3.sats[s];
            const ephtest::Sp3Sample& x = sp3.at(k, s);
            // G01 has no precise clock that day and its precise orbit is of
            // another satellite than the one that broadcast G01.
            if (name[0] != 'G' || !x.has_pos || !x.has_clk) continue;
            Eph_SvState st{};
            // Satellites whose state cannot be formed from the stored sets, or whose state is
            // flagged unhealthy, are left out of both the position check and the clock check.
            if (kx_eph_gnss_sv_state(col.ctls, 0, std::atoi(&name[1]), week, 0, &st, sow) != 0 || st.health != 0)
                continue;
            pos_err.push_back(std::hypot(st.pos[0] - x.pos[0], st.pos[1] - x.pos[1], st.pos[2] - x.pos[2]));
            EXPECT_LT(pos_err.back(), 6.0) << name.data() << " at " << sow;
            // The clock compared is the state's bias without its relativistic term. d_sp3 and
            // d_clk hold broadcast minus precise for each satellite.
            const double bc = st.clk_bias - st.rel_clk;
            d_sp3.push_back(bc - x.clk);
            double truth = 0;
            // clk_bias returns false where the clock file has no sample at t, so d_clk stays empty
            // outside the hour the file covers.
            if (ephtest::clk_bias(clk, name, t, &truth)) d_clk.push_back(bc - truth);
        }
        // Comma operator: the counter rises and the spread is checked only for epochs with at
        // least one satellite.
        if (!d_sp3.empty()) ++epochs, spread(d_sp3, sow);
        if (!d_clk.empty()) ++clk_epochs, spread(d_clk, sow);
    }
    // Every SP3 epoch must have had at least one usable GPS satellite.
    EXPECT_EQ(epochs, static_cast<int>(sp3.times.size()));
    EXPECT_GT(clk_epochs, 0);
    ASSERT_GT(pos_err.size(), 2000u);
    // After sorting, index size*95/100 is the 95th percentile; with 2400 samples it is element
    // 2280.
    std::sort(pos_err.begin(), pos_err.end());
    EXPECT_LT(pos_err[pos_err.size() * 95 / 100], 3.4);
    RecordProperty("satellite_epochs", static_cast<int>(pos_err.size()));
    RecordProperty("p95_mm", static_cast<int>(pos_err[pos_err.size() * 95 / 100] * 1000));
    RecordProperty("max_mm", static_cast<int>(pos_err.back() * 1000));
    RecordProperty("worst_clock_ps", static_cast<int>(worst_clk * 1e12));
}

// ------------------------------------------------------------------ GSI 2005

// The headers of the 2005 files read as their text says (the UTC reference
// week is kept modulo 256).
TEST(KxRxNavInterop, Headers2005) {
    // Both files are held to one table of expected header values. A missing file skips the whole
    // test, including checks of the other file.
    for (const char* name : {"07590920.05n", "30400920.05n"}) {
        std::string text;
        if (!slurp(kData + "/rinex/" + name, &text)) GTEST_SKIP() << "no shared rinex/" << name;
        const NavFile nav = read_nav_text(text);
        EXPECT_EQ(nav.rc, KX_RX_NAV_EOF) << name;
        EXPECT_GT(nav.recs.size(), 10u);
        const KX_RX_NavHeaderValues& v = nav.h.header;
        EXPECT_EQ(nav.h.version, 210);
        EXPECT_EQ(nav.h.system, 'G');
        EXPECT_EQ(v.ion_count, 2);
        // clang-format off
        const double alpha[4] = {1.1180e-08, 1.4900e-08, -5.9600e-08, -5.9600e-08};
        const double beta[4]  = {8.8060e+04, 1.6380e+04, -1.9660e+05, -1.3110e+05};
        // clang-format on
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(near_digits(v.ion_alpha[i], alpha[i])) << name << " alpha " << i << " " << v.ion_alpha[i];
            EXPECT_TRUE(near_digits(v.ion_beta[i], beta[i])) << name << " beta " << i << " " << v.ion_beta[i];
        }
        EXPECT_EQ(v.utc_valid, 1);
        EXPECT_TRUE(near_digits(v.utc_a0, -2.793967723850e-09)) << v.utc_a0;
        EXPECT_TRUE(near_digits(v.utc_a1, -5.329070518200e-15)) << v.utc_a1;
        EXPECT_EQ(v.utc_t, 61440);
        // Reference week 1061 is therefore expected as 37.
        EXPECT_EQ(v.utc_w, 1061 % 256);
        EXPECT_EQ(nav.h.leap_valid, 1);
        EXPECT_EQ(nav.h.leap_seconds, 13);
        // Sets of 2005-04-02 (the last day of GPS week 1316) and of the next
        // morning.
        const double day = 1316 * 604800.0 + 6 * 86400.0;
        for (const NavEntry& e : nav.recs) {
            const double t = static_cast<double>(e.week) * 604800.0 + e.sow;
            EXPECT_TRUE(t >= day - 7200 && t < day + 86400 + 7200) << name << " " << e.week << " " << e.sow;
        }
    }
}

// Both tools must be callable: convbin through the shared helper, and rnx2rtkp through a shell
// lookup that exits with 0 only when the command is found.
bool have_rtklib() { return rtcm3_test::have_convbin() && std::system("command -v rnx2rtkp >/dev/null 2>&1") == 0; }

// Single-point solutions of rnx2rtkp: time tag -> ECEF.
std::map<std::string, std::array<double, 3>> solve_single(const fs::path& dir, const std::string& obs,
                                                          const std::string& nav, const std::string& extra = "") {
    // The configuration and result files live in dir and are overwritten by each call, so calls
    // that share dir must run one after another.
    const fs::path conf = dir / "single.conf", pos = dir / "single.pos";
    // Without ionosphere and with the standard troposphere model: the
    // solution then depends on nothing but the orbits and clocks.
    std::ofstream(conf) << "pos1-posmode       =single\n"
                           "pos1-elmask        =10\n"
                           "pos1-ionoopt       =off\n"
                           "pos1-tropopt       =saas\n"
                           "pos1-sateph        =brdc\n"
                           "out-solformat      =xyz\n"
                           "out-timesys        =gpst\n";
    // The old result is removed first, so a run that writes nothing cannot hand back the previous
    // call's solutions.
    std::filesystem::remove(pos);
    const std::string cmd = "rnx2rtkp -k '" + conf.string() + "' " + extra + " -o '" + pos.string() + "' '" + obs +
                            "' '" + nav + "' >/dev/null 2>&1";
    std::map<std::string, std::array<double, 3>> out;
    // A failing command yields an empty map, which the callers' size and epoch checks turn into
    // failures.
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(pos);
    for (std::string line; std::getline(in, line);) {
        // Lines starting with % are the output header. Each solution line gives date, time and x,
        // y, z, keyed by the date and time text so that the epochs of two runs match exactly.
        if (line.empty() || line[0] == '%') continue;
        std::istringstream ss(line);
        std::string date, time;
        std::array<double, 3> x{};
        if (ss >> date >> time >> x[0] >> x[1] >> x[2]) out[date + " " + time] = x;
    }
    return out;
}

// Largest distance between the solutions of the same epochs; -1 when the
// epochs differ.
double largest_difference(const std::map<std::string, std::array<double, 3>>& a,
                          const std::map<std::string, std::array<double, 3>>& b) {
    // Two empty maps give 0. For one epoch 3 mm off in x and 4 mm off in y, with all other epochs
    // equal, the result is 0.005.
    if (a.size() != b.size()) return -1;
    double worst = 0;
    for (const auto& [t, x] : a) {
        const auto it = b.find(t);
        if (it == b.end()) return -1;
        worst = std::max(worst, std::hypot(x[0] - it->second[0], x[1] - it->second[1], x[2] - it->second[2]));
    }
    return worst;
}

TEST(KxRxNavInterop, Rnx2rtkpWithOurNavigationFiles) {
    if (!have_rtklib()) GTEST_SKIP() << "rtklib (convbin, rnx2rtkp) not installed";
    const std::string obs = kData + "/rinex/07590920.05o", nav = kData + "/rinex/07590920.05n";
    std::string text;
    if (!fs::exists(obs) || !slurp(nav, &text)) GTEST_SKIP() << "no shared rinex/07590920.05o/.05n";
    rtcm3_test::TempDir dir;
    const NavFile ours = read_nav_text(text);
    ASSERT_EQ(ours.rc, KX_RX_NAV_EOF);
    // The solutions with the original navigation file are the reference for both rewrites.
    const auto original = solve_single(dir.path, obs, nav);
    ASSERT_GT(original.size(), 50u);
    for (const int version : {211, 304}) {
        // Each version gets its own file name in the shared directory, so the two rewrites never
        // overwrite each other.
        const fs::path mine = dir.path / ("ours" + std::to_string(version) + ".nav");
        std::ofstream(mine) << write_nav(ours.recs, version, 'G');
        const double d = largest_difference(original, solve_single(dir.path, obs, mine.string()));
        EXPECT_GE(d, 0) << version << ": other epochs solved";
        EXPECT_LT(d, 0.001) << version;
        // Recorded in micrometres: a difference of 0.0004 m is stored as 400.
        RecordProperty("largest_difference_um_" + std::to_string(version), static_cast<int>(d * 1e6));
    }
}

// ------------------------------------------------------------------ convbin

std::vector<std::vector<uint8_t>> frames_of(const std::string& s) {
    // The scan looks byte by byte for a 0xD3 byte whose ten-bit length n and CRC check out. A
    // frame is 3 header bytes, n payload bytes and 3 CRC bytes, so n = 19 gives 25 bytes. crc24q
    // over a whole frame, its CRC included, is 0 when the frame is intact. On any mismatch the
    // scan moves on one byte, so bytes between frames are skipped.
    std::vector<std::vector<uint8_t>> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t i = 0;
    // i + 3 <= size guards the two length bytes. The frame-size test then keeps the whole frame
    // inside the text before the CRC runs.
    while (i + 3 <= s.size()) {
        const size_t n = ((p[i + 1] & 0x03u) << 8) | p[i + 2];
        if (p[i] == 0xD3 && i + n + 6 <= s.size() && crc24q(p + i, n + 6) == 0) {
            out.emplace_back(p + i, p + i + n + 6);
            i += n + 6;
        } else {
            ++i;
        }
    }
    return out;
}

// Records of our decoders, by system letter and satellite; NavIC frames
// (1041, which we only encode) are kept as frames.
struct Decoded {
    // Keyed by system letter and satellite number. Each satellite's sets keep stream order,
    // repeats included.
    std::map<std::pair<char, int>, std::vector<KX_RX_NavRecord>> recs;
    // Whole frames as received, so that encoded records can be compared bit by bit.
    std::vector<std::vector<uint8_t>> navic_frames;
};

Decoded decode_ephemerides(const std::string& stream) {
    Decoded d;
    for (const auto& f : frames_of(stream)) {
        KX_RX_NavRecord r{};
        int rc = -1;
        char sys = 0;
        int prn = 0;
        // The message number picks the decoder. Each set is initialised before decoding, and a
        // record is kept only when its decoder returns 0. rc stays -1 for 1041 and for all other
        // messages, so they add no record.
        switch (RTCM_PeekMsgNumber(f.data())) {
            case 1019:
                kx_eph_init_gps_set(&r.gps);
                rc = RTCM_1019_TO_GPS_KXEPH(&r.gps, f.data());
                sys = 'G', prn = r.gps.PRN;
                break;
            case 1044:
                kx_eph_init_qzss_set(&r.gps);
                rc = RTCM_1044_TO_QZSS_KXEPH(&r.gps, f.data());
                sys = 'J', prn = r.gps.PRN;
                break;
            case 1045:
            case 1046:
                kx_eph_init_gal_set(&r.gal);
                // 1045 and 1046 both fill the Galileo layout; the message number is read again to
                // choose between the two decoders.
                rc = RTCM_PeekMsgNumber(f.data()) == 1045 ? RTCM_1045_TO_GAL_KXEPH(&r.gal, f.data())
                                                          : RTCM_1046_TO_GAL_KXEPH(&r.gal, f.data());
                sys = 'E', prn = r.gal.PRN;
                break;
            case 1042:
                kx_eph_init_bds_set(&r.bds);
                rc = RTCM_1042_TO_BDS_KXEPH(&r.bds, f.data());
                sys = 'C', prn = r.bds.PRN;
                break;
            case 1020:
                kx_eph_init_glo_set(&r.glo);
                rc = RTCM_1020_TO_GLO_KXEPH(&r.glo, f.data());
                // GLONASS sets are keyed by SV_NUMBER.
                sys = 'R', prn = r.glo.SV_NUMBER;
                break;
            case 1041: d.navic_frames.push_back(f); break;
            default: break;
        }
        if (rc == 0) d.recs[{sys, prn}].push_back(r);
    }
    return d;
}

// The 1041 frame of a NavIC record equals the received one but for the
// spare bits (payload bits 132-141 and 478-481), which carry nothing.
bool same_navic_frame(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Bits count from the first payload byte, after the 3 header bytes, and the 3 CRC bytes are
    // not compared. For example, bit 140 lies in byte 3 + 17 = 20 at shift 7 - 4 = 3 and is
    // skipped as spare. Every bit from 478 on is skipped too.
    if (a.size() != b.size()) return false;
    for (size_t bit = 0; bit < (a.size() - 6) * 8; ++bit) {
        if ((bit >= 132 && bit < 142) || bit >= 478) continue;
        const size_t byte = 3 + bit / 8;
        const int sh = 7 - static_cast<int>(bit % 8);
        if (((a[byte] >> sh) & 1) != ((b[byte] >> sh) & 1)) return false;
    }
    return true;
}

// Fields both sides carry, compared within the printed digits; the week
// modulo 1024 where the message carries only ten bits.
std::string differences(char sys, const KX_RX_NavRecord& ours, const KX_RX_NavRecord& cb) {
    // Each mismatch appends its field name and both values, so an empty result means every
    // compared field agrees. num compares with near_digits, and integer compares exactly.
    std::ostringstream out;
    auto num = [&](const char* name, double a, double b) {
        if (!near_digits(a, b)) out << ' ' << name << ' ' << a << " vs " << b;
    };
    auto integer = [&](const char* name, long a, long b) {
        if (a != b) out << ' ' << name << ' ' << a << " vs " << b;
    };
    // kepler works on any set layout with these field names, so GPS/QZSS, Galileo and BeiDou share
    // one list of orbit and clock fields.
    auto kepler = [&](const auto& a, const auto& b) {
        integer("T0E", a.T0E, b.T0E);
        integer("T0C", a.T0C, b.T0C);
        num("AF0", a.AF0, b.AF0), num("AF1", a.AF1, b.AF1), num("AF2", a.AF2, b.AF2);
        num("DN", a.DN, b.DN), num("M0", a.M0, b.M0), num("E", a.E, b.E), num("ROOTA", a.ROOTA, b.ROOTA);
        num("CIC", a.CIC, b.CIC), num("CRC", a.CRC, b.CRC), num("CIS", a.CIS, b.CIS), num("CRS", a.CRS, b.CRS);
        num("CUC", a.CUC, b.CUC), num("CUS", a.CUS, b.CUS), num("OMEGA0", a.OMEGA0, b.OMEGA0);
        num("OMEGA", a.OMEGA, b.OMEGA), num("I0", a.I0, b.I0), num("OMEGADOT", a.OMEGADOT, b.OMEGADOT);
        num("IDOT", a.IDOT, b.IDOT);
        integer("HEALTH", a.HEALTH, b.HEALTH);
    };
    switch (sys) {
        case 'G':
        case 'J':
            kepler(ours.gps, cb.gps);
            // Weeks 2241 and 193, for example, both reduce to 193.
            integer("WEEK%1024", ours.gps.WEEK % 1024, cb.gps.WEEK % 1024);
            integer("IODE", ours.gps.IODE, cb.gps.IODE), integer("IODC", ours.gps.IODC, cb.gps.IODC);
            num("TGD", ours.gps.TGD, cb.gps.TGD);
            integer("URA", ours.gps.URA, cb.gps.URA);
            break;
        case 'E':
            kepler(ours.gal, cb.gal);
            integer("WEEK", ours.gal.WEEK, cb.gal.WEEK);
            integer("IODNAV", ours.gal.IODNAV, cb.gal.IODNAV);
            integer("DATA_SOURCE", ours.gal.DATA_SOURCE, cb.gal.DATA_SOURCE);
            num("BGD5AE1", ours.gal.BGD5AE1, cb.gal.BGD5AE1), num("BGD5BE1", ours.gal.BGD5BE1, cb.gal.BGD5BE1);
            break;
        case 'C':
            kepler(ours.bds, cb.bds);
            integer("WEEK", ours.bds.WEEK, cb.bds.WEEK);
            integer("AODE", ours.bds.AODE, cb.bds.AODE), integer("AODC", ours.bds.AODC, cb.bds.AODC);
            num("TGD1", ours.bds.TGD1, cb.bds.TGD1), num("TGD2", ours.bds.TGD2, cb.bds.TGD2);
            break;
        case 'R': {
            const GLO_KXEPH &a = ours.glo, &b = cb.glo;
            integer("FREQ_NUMBER", a.FREQ_NUMBER, b.FREQ_NUMBER);
            integer("T_B", a.T_B, b.T_B);
            num("X", a.X, b.X), num("Y", a.Y, b.Y), num("Z", a.Z, b.Z);
            num("XDOT", a.XDOT, b.XDOT), num("YDOT", a.YDOT, b.YDOT), num("ZDOT", a.ZDOT, b.ZDOT);
            num("XDOTDOT", a.XDOTDOT, b.XDOTDOT), num("YDOTDOT", a.YDOTDOT, b.YDOTDOT);
            num("ZDOTDOT", a.ZDOTDOT, b.ZDOTDOT);
            num("TAU", a.TAU, b.TAU), num("GAMMA", a.GAMMA, b.GAMMA);
            integer("HEALTH_BITS", a.HEALTH_BITS, b.HEALTH_BITS);
            break;
        }
        // An unexpected letter makes the result non-empty, so the caller's expectation fails.
        default: out << " unexpected system";
    }
    return out.str();
}

// The issue of data that identifies a set on both sides.
long set_key(char sys, const KX_RX_NavRecord& r) {
    // The issue of data is packed above the time of ephemeris, so two sets match only when both
    // agree. For GPS IODE 45 and T0E 7200 the key is 45007200.
    switch (sys) {
        case 'G':
        case 'J': return r.gps.IODE * 1000000L + r.gps.T0E;
        case 'E': return r.gal.IODNAV * 100000000L + r.gal.DATA_SOURCE * 1000000L + r.gal.T0E;
        // BeiDou sets are told apart by T0E alone and GLONASS sets by T_B alone; any other system
        // gives 0 for every set.
        case 'C': return r.bds.T0E;
        case 'R': return r.glo.T_B;
        default: return 0;
    }
}

// Fixture over one RTCM 3 recording. SetUp copies it into a temporary directory for convbin and
// decodes its ephemeris frames once with our decoders. convbin_nav then runs convbin on the copy
// for each requested RINEX version.
class HiroshimaConvbin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
        if (!slurp(kData + "/rtcm3/hiroshima-20221213-010900.rtcm", &stream_))
            GTEST_SKIP() << "no shared rtcm3/hiroshima-20221213-010900.rtcm";
        in_ = dir_.path / "h.rtcm3";
        // Binary mode, so the RTCM bytes reach convbin unchanged.
        std::ofstream(in_, std::ios::binary) << stream_;
        decoded_ = decode_ephemerides(stream_);
    }
    // convbin's navigation file(s) of the recording in one version.
    std::vector<std::string> convbin_nav(const std::string& version) {
        // -n and -g name the navigation outputs, and only those that exist and are non-empty are
        // returned, n before g. The observation file h.obs is the same path for every version and
        // is rewritten on each call.
        const fs::path n = dir_.path / ("n" + version), g = dir_.path / ("g" + version), o = dir_.path / "h.obs";
        const std::string cmd = "convbin -r rtcm3 -tr 2022/12/13 01:09:00 -v " + version + " -o '" + o.string() +
                                "' -n '" + n.string() + "' -g '" + g.string() + "' '" + in_.string() +
                                "' >/dev/null 2>&1";
        std::vector<std::string> out;
        // A failed run returns no files, which each caller's ASSERT turns into a failure.
        if (std::system(cmd.c_str()) != 0) return out;
        for (const fs::path& p : {n, g}) {
            std::string t;
            if (slurp(p.string(), &t) && !t.empty()) out.push_back(t);
        }
        return out;
    }
    rtcm3_test::TempDir dir_;
    std::string stream_;
    fs::path in_;
    Decoded decoded_;
};

// convbin's RINEX 3.04 and 2.11 navigation files read into the records our
// decoders make of the same frames; NavIC records encode back into the
// received 1041 frames.
TEST_F(HiroshimaConvbin, NavigationFilesMatchOurDecoders) {
    // Counts compared records per system across both versions; each of the six systems must be
    // compared at least once.
    std::map<char, int> compared;
    for (const std::string version : {"3.04", "2.11"}) {
        const std::vector<std::string> files = convbin_nav(version);
        ASSERT_FALSE(files.empty()) << version;
        for (const std::string& text : files) {
            const NavFile nav = read_nav_text(text);
            EXPECT_EQ(nav.rc, KX_RX_NAV_EOF) << version;
            for (const NavEntry& e : nav.recs) {
                SCOPED_TRACE(version + " " + e.sys + std::to_string(e.prn));
                if (e.sys == 'I') {
                    // NavIC records are not compared field by field. Each one is encoded into a
                    // 1041 frame, and some received frame must agree with it outside the spare
                    // bits.
                    uint8_t frame[RTCM_1041_FRAME_LEN];
                    ASSERT_EQ(RTCM_IRNSS_KXEPH_TO_1041(&e.rec.irnss, frame), RTCM_1041_FRAME_LEN);
                    const std::vector<uint8_t> mine(frame, frame + RTCM_1041_FRAME_LEN);
                    bool found = false;
                    for (const auto& f : decoded_.navic_frames) found = found || same_navic_frame(mine, f);
                    EXPECT_TRUE(found);
                    ++compared['I'];
                    continue;
                }
                const auto it = decoded_.recs.find({e.sys, e.prn});
                ASSERT_NE(it, decoded_.recs.end());
                const KX_RX_NavRecord* match = nullptr;
                for (const KX_RX_NavRecord& r : it->second)
                    if (set_key(e.sys, r) == set_key(e.sys, e.rec)) match = &r;
                ASSERT_NE(match, nullptr) << "no decoded set with key " << set_key(e.sys, e.rec);
                // The decoded set is passed first and convbin's record, as read by our reader,
                // second, matching the ours/cb order of differences.
                EXPECT_EQ(differences(e.sys, *match, e.rec), "");
                ++compared[e.sys];
            }
        }
    }
    for (const char s : {'G', 'R', 'E', 'J', 'C', 'I'}) EXPECT_GT(compared[s], 0) << s;
    for (const auto& [s, n] : compared) RecordProperty(std::string("records_") + s, n);
}

// Galileo health: the SV-health field convbin writes equals our record's
// health converted to the RINEX bits, and our reader gives the record's
// layout back.
TEST_F(HiroshimaConvbin, GalileoHealthAgrees) {
    const std::vector<std::string> files = convbin_nav("3.04");
    ASSERT_FALSE(files.empty());
    // The reader reads every record of the mixed file in order; the text of
    // each is taken apart independently.
    const NavFile nav = read_nav_text(files[0]);
    std::vector<std::vector<std::string>> texts;
    std::istringstream lines(files[0]);
    // Lines up to and including END OF HEADER are skipped. After it, a line starting with a
    // non-blank opens a record and blank-led lines continue it, so texts[i] pairs with
    // nav.recs[i].
    bool body = false;
    for (std::string l; std::getline(lines, l);) {
        if (!body) {
            body = l.find("END OF HEADER") != std::string::npos;
            continue;
        }
        if (!l.empty() && l[0] != ' ')
            texts.push_back({l});
        else if (!texts.empty())
            texts.back().push_back(l);
    }
    ASSERT_EQ(texts.size(), nav.recs.size());
    int n = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const NavEntry& e = nav.recs[i];
        if (e.sys != 'E') continue;
        // A Galileo record here is the epoch line plus seven broadcast-orbit lines, so index 6 is
        // broadcast orbit 6.
        ASSERT_EQ(texts[i].size(), 8u);
        // Broadcast orbit 6, second field: SV health.
        std::string field = texts[i][6].substr(4 + 19, 19);
        // D exponents are turned into E so that atof reads them; lround then gives the integer
        // health value.
        std::replace(field.begin(), field.end(), 'D', 'E');
        const int rinex_health = static_cast<int>(std::lround(std::atof(field.c_str())));
        const auto it = decoded_.recs.find({'E', e.prn});
        ASSERT_NE(it, decoded_.recs.end());
        const KX_RX_NavRecord* match = nullptr;
        for (const KX_RX_NavRecord& r : it->second)
            if (set_key('E', r) == set_key('E', e.rec)) match = &r;
        ASSERT_NE(match, nullptr) << "E" << e.prn;
        // The RINEX field must equal our conversion of the decoded health, and the reader must
        // restore the decoded HEALTH layout from that text.
        EXPECT_EQ(KX_RX_GalHealthToRinex(match->gal.HEALTH), rinex_health) << "E" << e.prn;
        EXPECT_EQ(e.rec.gal.HEALTH, match->gal.HEALTH) << "E" << e.prn;
        ++n;
    }
    EXPECT_GT(n, 10);
    RecordProperty("galileo_records", n);
}

// rnx2rtkp solves convbin's observations alike with convbin's navigation
// file and with our rewrite of it.
TEST_F(HiroshimaConvbin, Rnx2rtkpSolvesAlikeWithOurRewrite) {
    if (!have_rtklib()) GTEST_SKIP() << "rnx2rtkp not installed";
    // convbin_nav also writes h.obs, which this test reads below. files[0] is the first navigation
    // file convbin produced.
    const std::vector<std::string> files = convbin_nav("3.04");
    ASSERT_FALSE(files.empty());
    const fs::path theirs = dir_.path / "theirs.nav", ours = dir_.path / "ours.nav";
    std::ofstream(theirs) << files[0];
    const NavFile nav = read_nav_text(files[0]);
    // Rewritten with system 'M', the mixed-file setting.
    std::ofstream(ours) << write_nav(nav.recs, 304, 'M');
    const std::string obs = (dir_.path / "h.obs").string();
    // GPS, GLONASS, Galileo, QZSS and BeiDou.
    const auto a = solve_single(dir_.path, obs, theirs.string(), "-sys G,R,E,J,C");
    ASSERT_GT(a.size(), 30u);
    const double d = largest_difference(a, solve_single(dir_.path, obs, ours.string(), "-sys G,R,E,J,C"));
    EXPECT_GE(d, 0) << "other epochs solved";
    // Both runs must solve the same epochs and agree within 1 mm.
    EXPECT_LT(d, 0.001);
    RecordProperty("largest_difference_um", static_cast<int>(d * 1e6));
}

}  // namespace
