// Interoperation: frames written by our ephemeris encoders (1019, 1020,
// 1041, 1042, 1044, 1045, 1046), read by an independent decoder (convbin of
// the rtklib package) into a RINEX 3 navigation file, give back the values
// of the records. SBAS 1043 is left out: that decoder does not read it.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_eph.h"
#include "rtcm3_eph_test_util.h"

using namespace rtcm3_eph_test;

namespace {

// Records decoded from frames of the Hiroshima 2022 recording, changed a
// little so that the frames cannot be the received ones.
const char* kHex[] = {
    "d3003d3fb08c004185152bf1000011acfd6415032f335be10dd10803080a48e36b0615a10d85ef2bf1ff7fd2fa14a200072763b1f8"
    "2975c8d2f75fffa169da00985348",
    "d3002d3fc30c0424111b8ad7c660760098bda018d34c0026b7564210503300010316d1c0086c00000000000000000000763247",
    "d30040412506e8002f84ac44003fc5f669da6d0fce104bf2f5a7ae8deb11801ef38a891a54a2a1a7a5622001144a1ccdbc002127974b"
    "ae0bff7b17a1983fee0f4c4310c9c291",
    "d3003d41432bf200fff8ff245f147a286fe3bf69020c4d4c9a453827c2f72bb6d230afcbf9071d0f02a4009473ca298cbe6303db1bff"
    "ff830fef28c0103ffc58a6e168",
    "d3003f4163d300216b0304b4a03ffe9c02df66e01c1475867886c9fc154400b16c04028ea8135b5cb4afffed3069df9ffea28aff3662"
    "c01c0828e0bffc2010601a00fd472f",
};

// std::system returns 0 only when the shell finds convbin on the PATH; its output is discarded.
// The test is skipped rather than failed when convbin is missing.
bool have_convbin() { return std::system("command -v convbin >/dev/null 2>&1") == 0; }

// Reads one 19-character RINEX field starting at column at. The Fortran 'D' exponent is changed to
// 'E' so that strtod parses it. A line too short for the field gives NaN, and NaN fails every
// near() check.
double num(const std::string& l, size_t at) {
    if (l.size() < at + 19) return NAN;
    std::string s = l.substr(at, 19);
    for (char& c : s)
        if (c == 'D') c = 'E';
    return std::strtod(s.c_str(), nullptr);
}

// One navigation record: its first line's three numbers, then four per line
// (RINEX keeps 12 significant digits: values agree to a few parts in 1e12).
struct NavRec {
    char sys;
    int prn;
    std::vector<double> v;
};

// Skips the header up to END OF HEADER. Each line whose first column is not a space starts a
// record: the system letter, a two-digit PRN from columns 1 and 2, and three fields at columns 23,
// 42 and 61. The continuation lines that follow hold four fields each, starting at column 4.
std::vector<NavRec> read_nav(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find("END OF HEADER") != std::string::npos) break;
    std::vector<NavRec> out;
    while (std::getline(in, line)) {
        if (line.size() < 23 || line[0] == ' ') continue;
        NavRec r{line[0], std::atoi(line.substr(1, 2).c_str()), {}};
        for (int k = 0; k < 3; ++k) r.v.push_back(num(line, 23 + 19 * k));
        // GLONASS and SBAS records have 3 continuation lines, the others 7. So v holds 3 + 12 = 15
        // or 3 + 28 = 31 values, and indices up to 30 are valid for the Kepler systems.
        const int lines = r.sys == 'R' || r.sys == 'S' ? 3 : 7;
        for (int l = 0; l < lines && std::getline(in, line); ++l)
            for (int k = 0; k < 4; ++k) r.v.push_back(num(line, 4 + 19 * k));
        out.push_back(r);
    }
    return out;
}

// The tolerance is relative, 5e-12 of the wanted value. For example, want = 1e-9 allows 5e-21. The
// 1e-25 term lets a wanted 0 pass only on an essentially exact zero.
void near(double got, double want, const char* what) {
    EXPECT_NEAR(got, want, std::fabs(want) * 5e-12 + 1e-25) << what;
}

// Kepler elements at their RINEX 3 places (index in NavRec::v).
template <typename T>
void check_kepler(const NavRec& n, const T& e) {
    // Index 3 (IODE, IODnav or IODEC) and the system-specific entries from 20 on are not checked
    // here. Each system checks them itself below.
    near(n.v[0], e.AF0, "af0");
    near(n.v[1], e.AF1, "af1");
    near(n.v[2], e.AF2, "af2");
    near(n.v[4], e.CRS, "crs");
    near(n.v[5], e.DN, "dn");
    near(n.v[6], e.M0, "m0");
    near(n.v[7], e.CUC, "cuc");
    near(n.v[8], e.E, "e");
    near(n.v[9], e.CUS, "cus");
    near(n.v[10], e.ROOTA, "sqrtA");
    near(n.v[11], e.T0E, "toe");
    near(n.v[12], e.CIC, "cic");
    near(n.v[13], e.OMEGA0, "omega0");
    near(n.v[14], e.CIS, "cis");
    near(n.v[15], e.I0, "i0");
    near(n.v[16], e.CRC, "crc");
    near(n.v[17], e.OMEGA, "omega");
    near(n.v[18], e.OMEGADOT, "omegadot");
    near(n.v[19], e.IDOT, "idot");
}

TEST(EphInterop, ConvbinReadsOurFrames) {
    if (!have_convbin()) GTEST_SKIP() << "convbin (rtklib) not installed";
    // mkdtemp replaces the trailing XXXXXX of dir in place, so the two file paths below are built
    // from the directory it actually created.
    char dir[] = "/tmp/mirvo_convbin_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string rtcm = std::string(dir) + "/eph.rtcm3", nav = std::string(dir) + "/eph.nav";

    GPS_KXEPH g{};
    GLO_KXEPH r{};
    BDS_KXEPH c{};
    QZSS_KXEPH j{};
    GAL_KXEPH e{};
    // The records start from real decodes, so every field is one that the frames can carry. Only
    // the fields overwritten next are changed.
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&g, from_hex(kHex[0]).data()), 0);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&r, from_hex(kHex[1]).data()), 0);
    ASSERT_EQ(RTCM_1042_TO_BDS_KXEPH(&c, from_hex(kHex[2]).data()), 0);
    ASSERT_EQ(RTCM_1044_TO_QZSS_KXEPH(&j, from_hex(kHex[3]).data()), 0);
    ASSERT_EQ(RTCM_1046_TO_GAL_KXEPH(&e, from_hex(kHex[4]).data()), 0);
    // These values make each record easy to find in the output. IODE = IODC = 99 is read back at
    // v[3] and v[26]. AF0 is an exact multiple of 2^-31.
    g.PRN = 7;
    g.IODE = g.IODC = 99;
    g.AF0 = std::ldexp(-12345.0, -31);
    r.SV_NUMBER = 21;
    // -12345.6787109375 is an exact multiple of 2^-10 (0.6787109375 × 1024 = 695), so it lies
    // exactly on a binary grid.
    r.X = -12345.6787109375;
    c.PRN = 33;
    c.TGD1 = 1.7e-9;
    // PRN 199 is listed in RINEX 3 as J7 (199 − 192).
    j.PRN = 199;
    e.PRN = 27;
    e.IODNAV = 101;
    // F/NAV from the same orbit under another satellite.
    GAL_KXEPH ef = e;
    ef.PRN = 28;
    ef.IODNAV = 102;
    ef.DATA_SOURCE = 258;
    ef.BGD5BE1 = 0;
    ef.HEALTH = 0;
    // NavIC from the GPS orbit; the record compared is the one read back
    // from our own 1041 frame (through the 4090.8.1 layout, the system's
    // only NavIC reader), so every value lies on the 1041 grid.
    IRNSS_KXEPH n{};
    {
        // The NavIC record takes the GPS orbit with PRN 5 and IODEC 40. Encoding it to 1041 and
        // decoding it back quantizes n, so n is what is compared.
        IRNSS_KXEPH w{};
        w.PRN = 5;
        w.WEEK = g.WEEK;
        w.T0E = w.T0C = g.T0E;
        w.IODEC = 40;
        w.URA = 3;
        w.AF0 = g.AF0;
        w.AF1 = g.AF1;
        w.TGD = g.TGD;
        w.DN = g.DN;
        w.M0 = g.M0;
        w.E = g.E;
        w.ROOTA = g.ROOTA;
        w.OMEGA0 = g.OMEGA0;
        w.OMEGA = g.OMEGA;
        w.OMEGADOT = g.OMEGADOT;
        w.I0 = g.I0;
        w.IDOT = g.IDOT;
        w.CUC = g.CUC;
        w.CUS = g.CUS;
        w.CIC = g.CIC;
        w.CIS = g.CIS;
        w.CRC = g.CRC;
        w.CRS = g.CRS;
        uint8_t f1041[RTCM_1041_FRAME_LEN];
        ASSERT_EQ(RTCM_IRNSS_KXEPH_TO_1041(&w, f1041), RTCM_1041_FRAME_LEN);
        ASSERT_EQ(RTCM_4090_8_01_TO_IRNSS_KXEPH(&n, navic_1041_as_4090(f1041).data()), 0);
    }

    // The seven frames are concatenated into one stream. Each encoder's return value is asserted
    // to be exactly its frame length; the largest, 70, fits in the 80-byte buffer.
    std::vector<uint8_t> bytes;
    uint8_t f[80];
    ASSERT_EQ(RTCM_GPS_KXEPH_TO_1019(&g, f), 67);
    bytes.insert(bytes.end(), f, f + 67);
    ASSERT_EQ(RTCM_GLO_KXEPH_TO_1020(&r, f), 51);
    bytes.insert(bytes.end(), f, f + 51);
    ASSERT_EQ(RTCM_BDS_KXEPH_TO_1042(&c, f), 70);
    bytes.insert(bytes.end(), f, f + 70);
    ASSERT_EQ(RTCM_QZSS_KXEPH_TO_1044(&j, f), 67);
    bytes.insert(bytes.end(), f, f + 67);
    ASSERT_EQ(RTCM_GAL_KXEPH_TO_1046(&e, f), 69);
    bytes.insert(bytes.end(), f, f + 69);
    ASSERT_EQ(RTCM_GAL_KXEPH_TO_1045(&ef, f), 68);
    bytes.insert(bytes.end(), f, f + 68);
    ASSERT_EQ(RTCM_IRNSS_KXEPH_TO_1041(&n, f), 67);
    bytes.insert(bytes.end(), f, f + 67);
    {
        std::ofstream out(rtcm, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // -tr gives convbin an approximate time for resolving the week and day. -v 3.04 selects the
    // RINEX version and -n names the navigation output.
    const std::string cmd =
        "convbin -r rtcm3 -tr 2022/12/13 01:09:00 -v 3.04 -n " + nav + " " + rtcm + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::map<std::string, NavRec> recs;
    // The key is the system letter plus the PRN, for example "G7". A later record with the same
    // key overwrites an earlier one.
    for (const auto& n : read_nav(nav)) recs[std::string(1, n.sys) + std::to_string(n.prn)] = n;
    // The temporary files are removed before the checks, so a failed check below leaves nothing
    // behind.
    std::remove(rtcm.c_str());
    std::remove(nav.c_str());
    rmdir(dir);

    ASSERT_EQ(recs.count("G7"), 1u);
    const NavRec& ng = recs["G7"];
    check_kepler(ng, g);
    EXPECT_EQ(ng.v[3], 99.0);
    EXPECT_EQ(ng.v[26], 99.0);  // IODC
    near(ng.v[25], g.TGD, "tgd");
    // v[21] is the GPS week. It is compared modulo 1024 with the record's week.
    EXPECT_EQ(static_cast<int>(ng.v[21]) % 1024, g.WEEK);

    ASSERT_EQ(recs.count("J7"), 1u);  // QZSS 199 in RINEX 3
    check_kepler(recs["J7"], j);

    ASSERT_EQ(recs.count("C33"), 1u);
    const NavRec& nc = recs["C33"];
    check_kepler(nc, c);
    near(nc.v[25], c.TGD1, "tgd1");
    near(nc.v[26], c.TGD2, "tgd2");

    ASSERT_EQ(recs.count("E27"), 1u);
    const NavRec& ne = recs["E27"];
    check_kepler(ne, e);
    EXPECT_EQ(ne.v[3], 101.0);
    // Galileo BGD E5a/E1 and E5b/E1 sit at v[25] and v[26], where GPS keeps TGD and IODC.
    near(ne.v[25], e.BGD5AE1, "bgd e5a");
    near(ne.v[26], e.BGD5BE1, "bgd e5b");

    ASSERT_EQ(recs.count("E28"), 1u);
    const NavRec& nf = recs["E28"];
    check_kepler(nf, ef);
    EXPECT_EQ(nf.v[3], 102.0);
    EXPECT_EQ(static_cast<int>(nf.v[20]) & 0x7, 2);  // data source: F/NAV
    near(nf.v[25], ef.BGD5AE1, "bgd e5a");

    ASSERT_EQ(recs.count("I5"), 1u);
    const NavRec& ni = recs["I5"];
    check_kepler(ni, n);
    EXPECT_EQ(ni.v[3], 40.0);  // IODEC
    near(ni.v[25], n.TGD, "tgd");

    ASSERT_EQ(recs.count("R21"), 1u);
    const NavRec& nr = recs["R21"];
    // GLONASS lines hold X, Xdot, Xdotdot and health at v[3..6], Y at v[7..10] with the frequency
    // number at v[10], and Z from v[11]. RINEX stores −TauN at v[0], hence the sign.
    near(nr.v[0], -r.TAU, "-tau");
    near(nr.v[1], r.GAMMA, "gamma");
    near(nr.v[3], r.X, "x");
    near(nr.v[4], r.XDOT, "xdot");
    near(nr.v[5], r.XDOTDOT, "xdotdot");
    near(nr.v[7], r.Y, "y");
    near(nr.v[11], r.Z, "z");
    EXPECT_EQ(static_cast<int>(nr.v[10]), r.FREQ_NUMBER);
}

}  // namespace
