// RINEX output of the virtual station: set-up from the core's RINEX set-up
// record at the first epoch, every later epoch handed to the writer, and the
// release with the receiver state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_iter.h"
#include "kx_fio/kx_fio.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen_testing/rtklib_static.h"
#include "obsgen_testing/two_stations.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

using obsgen_testing::TwoStations;
namespace fs = std::filesystem;

// Both the short tests and the RTKLIB test read this broadcast navigation file; if loading fails,
// the tests are skipped rather than failed.
const std::string kNav = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/brdc1820.10n";

// Unique temporary directory made from the XXXXXX template; if mkdtemp fails, path stays empty and
// the destructor removes nothing.
struct Dir {
    fs::path path;
    Dir() {
        std::string t = (fs::temp_directory_path() / "kxmvo_rx_XXXXXX").string();
        if (mkdtemp(t.data())) path = t;
    }
    ~Dir() {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if removal fails.
        if (!path.empty()) fs::remove_all(path, ec);
    }
    // File names only, without their directories, for every regular file at any depth, sorted so a
    // test can compare them with a fixed list.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(path))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Second station 1e-4 further in latitude, at the same longitude and height as the first.
bool Load(TwoStations& ts, std::string* err) {
    const double p[3] = {obsmodel_scene::kLat, obsmodel_scene::kLon, obsmodel_scene::kHgt};
    const double q[3] = {obsmodel_scene::kLat + 1e-4, obsmodel_scene::kLon, obsmodel_scene::kHgt};
    return ts.Load(kNav, p, q, err);
}

// Interval 0 is turned into 1 s by the set-up (see KxmvoRinex.SetUpAtTheFirstEpochThenEveryEpoch);
// with file_length 60, the hour-long test below gets a new file at 01:00.
void Enable(KXMVO_Control* ctl, const Dir& dir, int version) {
    ctl->rx->enable = 1;
    ctl->rx->version = version;
    ctl->rx->file_length = 60;
    ctl->rx->interval = 0;
    // The trailing slash lets file names be appended directly to the directory; snprintf truncates
    // to the size of path.
    std::snprintf(ctl->rx->path, sizeof ctl->rx->path, "%s/", dir.path.c_str());
}

TEST(KxmvoRinex, OffByDefaultTouchesNoFile) {
    TwoStations ts;
    std::string err;
    if (!Load(ts, &err)) GTEST_SKIP() << err;
    Dir dir;
    // Only the path is set and enable keeps its default, so neither handle may be created and the
    // directory must stay empty.
    std::snprintf(ts.ctl->rx->path, sizeof ts.ctl->rx->path, "%s/", dir.path.c_str());
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(ts.Run(0, TwoStations::kStart + k), 0);
    EXPECT_EQ(ts.st[0].rs.rinex, nullptr);
    EXPECT_EQ(ts.st[0].rs.rinex_fio, nullptr);
    EXPECT_TRUE(dir.Files().empty());
}

TEST(KxmvoRinex, SetUpAtTheFirstEpochThenEveryEpoch) {
    TwoStations ts;
    std::string err;
    if (!Load(ts, &err)) GTEST_SKIP() << err;
    Dir dir;
    Enable(ts.ctl, dir, 304);
    // One band exclusion as four characters: system letter G and band 5, expected to become bit 2
    // of frqs[0].
    const char excl[4] = {'G', ' ', '5', ' '};
    std::memcpy(ts.ctl->rx->excl_bands, excl, 4);
    ts.ctl->rx->n_excl_bands = 1;
    ts.ctl->rx->min_svs = 4;
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(ts.Run(0, TwoStations::kStart + k), 0);
    const KX_RX_ObsOut* h = ts.st[0].rs.rinex;
    ASSERT_NE(h, nullptr);
    ASSERT_NE(ts.st[0].rs.rinex_fio, nullptr);
    EXPECT_STREQ(ts.st[0].rs.rinex_fio->owner, "ROVE");
    EXPECT_STREQ(ts.st[0].rs.rinex_fio->suffix, "10o") << "rxo with the two-digit year";
    EXPECT_EQ(h->interval, 1.0) << "interval 0 in the set-up is 1 s";
    EXPECT_EQ(h->tolerance, 0.005);
    EXPECT_EQ(h->header->interval, 1.0);
    EXPECT_EQ(h->min_svs, 4);
    EXPECT_EQ(h->exclusion.frqs[0], 1u << 2);
    // Three runs give three written epochs, so the first epoch is written as well as used for the
    // set-up.
    EXPECT_EQ(h->epochs, 3);
    const StaPos* sta = ts.st[0].rs.obs->station;
    ASSERT_NE(sta, nullptr);
    // The header's approximate position is the station's xyz, copied exactly.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h->header->approx[i], sta->xyz[i]);
    const auto files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadAll(dir.path / files[0]);
    EXPECT_EQ(text.substr(0, 9), "     3.04");
    // On failure, the first 2000 characters of the file are printed to show the header.
    EXPECT_NE(text.find("G    6 C1C L1C S1C C2C L2C S2C"), std::string::npos) << text.substr(0, 2000);
    // Releasing the receiver state with a null second argument must also release the RINEX handle
    // and its file object, leaving both pointers null.
    KXMVOFreeRcvrState(&ts.st[0].rs, nullptr);
    EXPECT_EQ(ts.st[0].rs.rinex, nullptr);
    EXPECT_EQ(ts.st[0].rs.rinex_fio, nullptr);
}

TEST(KxmvoRinex, SkeletonWithoutPositionKeepsTheStationAndTheVersion) {
    TwoStations ts;
    std::string err;
    if (!Load(ts, &err)) GTEST_SKIP() << err;
    Dir dir;
    Enable(ts.ctl, dir, 303);
    const fs::path skel = dir.path / "skeleton.txt";
    // Pads the text to 60 columns and appends the label, so the label starts in column 61 as RINEX
    // header lines need.
    auto lab = [](std::string t, const char* label) {
        t.resize(60, ' ');
        return t + label + "\n";
    };
    // A version 2.11 skeleton with marker name, observer/agency and observation types; only the
    // marker name and the agency are expected to be taken from it.
    std::ofstream(skel) << lab("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE")
                        << lab("SKEL", "MARKER NAME") << lab("OBSERVER            AGENCY", "OBSERVER / AGENCY")
                        << lab("     2    C1    L1", "# / TYPES OF OBSERV") << lab("", "END OF HEADER");
    std::snprintf(ts.ctl->rx->skeleton, sizeof ts.ctl->rx->skeleton, "%s", skel.c_str());
    ASSERT_EQ(ts.Run(0, TwoStations::kStart + 1), 0);
    const KX_RX_ObsOut* h = ts.st[0].rs.rinex;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->header->marker_name, "SKEL");
    EXPECT_STREQ(h->header->agency, "AGENCY");
    EXPECT_EQ(h->version, 303) << "the set-up's version, not the skeleton's";
    EXPECT_EQ(h->sys_letter, 'M');
    const StaPos* sta = ts.st[0].rs.obs->station;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h->header->approx[i], sta->xyz[i]) << "no position in the skeleton";
    std::string out;
    for (const auto& f : dir.Files())
        if (f != "skeleton.txt") out = ReadAll(dir.path / f);
    EXPECT_NE(out.find("SKEL"), std::string::npos);
    EXPECT_EQ(out.substr(0, 9), "     3.03");
    EXPECT_EQ(out.find("TYPES OF OBSERV"), std::string::npos) << "the skeleton's types are not taken";
}

TEST(KxmvoRinex, RefusedVersionLeavesTheHandleUnconfigured) {
    TwoStations ts;
    std::string err;
    if (!Load(ts, &err)) GTEST_SKIP() << err;
    Dir dir;
    // Version 310 is refused; the system exclusion set below checks that none of the set-up is
    // applied after that.
    Enable(ts.ctl, dir, 310);
    ts.ctl->rx->n_excl_sys = 1;
    std::memcpy(ts.ctl->rx->excl_sys, "R   ", 4);
    for (int k = 1; k <= 2; ++k) ASSERT_EQ(ts.Run(0, TwoStations::kStart + k), 0) << "the epoch's result stays";
    const KX_RX_ObsOut* h = ts.st[0].rs.rinex;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ts.st[0].rs.rinex_fio, nullptr);
    EXPECT_EQ(h->fio, nullptr);
    EXPECT_EQ(h->interval, 0.0);
    EXPECT_EQ(h->exclusion.systems, 0u);
    // lrx still reads 1 even though no file was opened.
    EXPECT_EQ(h->lrx, 1);
    EXPECT_EQ(h->epochs, 0) << "handed every epoch, written none";
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace

namespace {

// Mean of the fixed rover positions minus the base position (m); false without any.
bool MeanBaseline(const obsgen_testing::StaticSolution& s, double out[3]) {
    // Each term is divided as it is added; for example, rover differences of 1.0 and 3.0 give 0.5
    // + 1.5 = 2.0.
    if (s.rover.empty()) return false;
    for (int k = 0; k < 3; ++k) {
        out[k] = 0.0;
        for (const auto& x : s.rover) out[k] += (x[k] - s.base[k]) / double(s.rover.size());
    }
    return true;
}

// Both stations of the two-station scene for an hour at 1 Hz with the RINEX
// output enabled: rnx2rtkp turns the files written here into the same fixed
// baseline as the stations' RTCM 3 through convbin (within 1 mm) and the
// true one (within 1 cm), with the ambiguities fixed in 95 % of the epochs;
// the epoch at 01:00 starts the second hourly file and closes the first,
// which gets its logging file.
TEST(KxmvoRinex, RtklibSolvesTheBaselineFromTheRinexFiles) {
    if (!obsgen_testing::HaveRtklib()) GTEST_SKIP() << "convbin or rnx2rtkp not installed";
    TwoStations ts;
    std::string err;
    const double p[3] = {obsmodel_scene::kLat, obsmodel_scene::kLon, obsmodel_scene::kHgt};
    double x[3];
    StaEll2Xyz(p, x);
    // hypot(x, y) is the distance from the polar axis, and twice asin(2500/r) is the angle whose
    // chord at that radius is 2·r·2500/r = 5000 m, so the rover sits 5 km east along a straight
    // line at the same latitude and height.
    const double q[3] = {p[0], p[1] + 2.0 * std::asin(2500.0 / std::hypot(x[0], x[1])), p[2]};
    if (!ts.Load(kNav, p, q, &err)) GTEST_SKIP() << err;
    Dir dir;
    Enable(ts.ctl, dir, 304);
    // These names become the file prefixes expected below.
    std::strcpy(ts.st[0].rcv.name, "BASE");
    std::strcpy(ts.st[1].rcv.name, "ROVR");
    std::vector<uint8_t> stream[2];
    int epochs = 0;
    // Epochs run from kStart+1 to kStart+3600, which is 3600 epochs per station at 1 Hz.
    for (double sow = TwoStations::kStart + 1.0; sow <= TwoStations::kStart + 3600.0; sow += 1.0, ++epochs) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ts.Run(i, sow), 0) << sow;
            // The last epoch is not encoded to RTCM because it only opens the second hourly file,
            // which the RINEX solution does not use.
            if (sow < TwoStations::kStart + 3600.0) {
                ASSERT_EQ(ts.EncodeRtcm(i, uint16_t(100 + i), &stream[i]), 0) << sow;
            }
        }
    }
    --epochs;  // the one at 01:00 opens the next file and is not solved
    const auto files = dir.Files();
    // Suffix letter a is the first hour and b the second; only the closed first files have their
    // logging file yet.
    const std::vector<std::string> want = {"BASE182a.10o", "BASE182a.lrx", "BASE182b.10o",
                                           "ROVR182a.10o", "ROVR182a.lrx", "ROVR182b.10o"};
    ASSERT_EQ(files, want);
    const std::string lrx = ReadAll(dir.path / "ROVR182a.lrx");
    // 3599 epochs and a last epoch at 00:59:59, because the epoch at 01:00 went into the b file.
    EXPECT_NE(lrx.find("Epochen :  3599"), std::string::npos) << lrx;
    EXPECT_NE(lrx.find("bis:       2010-07-01 00:59:59"), std::string::npos) << lrx;

    // Separate work directories keep the files of the two solver runs apart.
    const fs::path work_rx = dir.path / "rx", work_rtcm = dir.path / "rtcm";
    fs::create_directories(work_rx);
    fs::create_directories(work_rtcm);
    const auto ours =
        obsgen_testing::SolveStaticRinex(work_rx, dir.path / "ROVR182a.10o", dir.path / "BASE182a.10o", kNav);
    const auto theirs =
        obsgen_testing::SolveStaticBaseline(work_rtcm, stream[1], stream[0], kNav, "2010/07/01 00:00:00");
    ASSERT_TRUE(ours.error.empty()) << ours.error;
    ASSERT_TRUE(theirs.error.empty()) << theirs.error;
    double mine[3], ref[3], delta[3];
    ASSERT_TRUE(MeanBaseline(ours, mine));
    ASSERT_TRUE(MeanBaseline(theirs, ref));
    double d_ref = 0.0, d_truth = 0.0;
    for (int k = 0; k < 3; ++k) {
        delta[k] = ts.st[1].xyz[k] - ts.st[0].xyz[k];
        // The largest absolute component difference, against the RTCM path and against the true
        // station difference.
        d_ref = std::max(d_ref, std::fabs(mine[k] - ref[k]));
        d_truth = std::max(d_truth, std::fabs(mine[k] - delta[k]));
    }
    std::printf(
        "RINEX path: %d of %d epochs solved, %d fixed; baseline minus convbin path %.5f m, minus truth %.5f m\n",
        ours.epochs, epochs, ours.fixed, d_ref, d_truth);
    // At least 95 % of the solvable epochs fixed, with 1 mm agreement with the RTCM path and 1 cm
    // agreement with the truth.
    EXPECT_GE(ours.fixed, 0.95 * epochs);
    EXPECT_LE(d_ref, 0.001);
    EXPECT_LE(d_truth, 0.01);
}

}  // namespace
