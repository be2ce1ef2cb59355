/*
 * Exercises the log file that KX_RX_WriteLrx writes beside a RINEX observation file. The first
 * test covers the on/off switch and the log name taken from the RINEX name: per the cases, a .26o
 * ending becomes .lrx, while a name without it, or no name at all, gives noname.lrx. It also
 * covers an explicit log path set with KX_RX_SetLrxFile, and KX_RX_NO_LRX when the path cannot be
 * opened. The second test fills header fields and a rotating-file control, then checks the
 * twelve-line log for each KX_LRX_LANG value, the seconds rounding of the first and last epochs,
 * which interval is shown and the station name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kx_fio/kx_fio.h"
#include "rinex_files/kx_rx_obs.h"
#include "rx_obs_fixture.h"

namespace {

using namespace rxtest;

// Runs in a temporary directory (the default name is relative) and goes back.
struct InDir {
    // Working directory before the change, restored by the destructor; getcwd fails rather than
    // truncate if the path exceeds these 1024 bytes.
    char old[1024] = {};
    explicit InDir(const std::string& dir) {
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDir() { EXPECT_EQ(chdir(old), 0); }
};

TEST(RxLrx, NamesAndSwitch) {
    HeaderEnv env;
    TempDir dir;
    // Declared after dir, so it is destroyed first and returns to the old directory before the
    // temporary directory is removed.
    InDir in(dir.path());
    KX_RX_ObsOut* h = nullptr;
    ASSERT_EQ(KX_RX_NewObsOut(&h), 0);
    char name[512] = "";
    // A fresh output handle has logging off, so nothing is written and the call returns
    // KX_RX_NO_LRX instead of 0.
    EXPECT_EQ(KX_RX_WriteLrx(h, "stat3450.26o", name), KX_RX_NO_LRX) << "switched off";
    KX_RX_SetLrx(h, 1);
    struct Case {
        const char* rinex;
        const char* lrx;
    };
    // clang-format off
    const Case cases[] = {
        {"stat3450.26o", "stat3450.lrx"},
        {"a.26o",        "a.lrx"},
        {"a.26",         "noname.lrx"},
        {nullptr,        "noname.lrx"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The names are relative, so each log lands in the temporary directory, which is checked
        // for a non-empty file of the expected name.
        ASSERT_EQ(KX_RX_WriteLrx(h, c.rinex, name), 0);
        EXPECT_STREQ(name, c.lrx);
        EXPECT_FALSE(read_file(dir / c.lrx).empty());
    }
    // An explicit log file overrides the name derived from the RINEX name.
    KX_RX_SetLrxFile(h, "own.log");
    ASSERT_EQ(KX_RX_WriteLrx(h, "x.26o", name), 0);
    EXPECT_STREQ(name, "own.log");
    // A path into directories that do not exist cannot be opened, which is reported as
    // KX_RX_NO_LRX.
    KX_RX_SetLrxFile(h, (dir / "missing/dir/x.lrx").c_str());
    EXPECT_EQ(KX_RX_WriteLrx(h, "x.26o", name), KX_RX_NO_LRX);
    KX_RX_FreeObsOut(&h);
}

TEST(RxLrx, TextLanguagesRoundingAndStation) {
    HeaderEnv env;
    TempDir dir;
    KX_RX_ObsOut* h = nullptr;
    ASSERT_EQ(KX_RX_NewObsOut(&h), 0);
    KX_RX_SetLrx(h, 1);
    std::strcpy(h->header->program, "GEN 1");
    // The 59.6 s rounds up to the next whole minute, which is why the expected "von:" line shows
    // 12:01:00.
    h->header->first_obs = {2026, 5, 4, 12, 0, 59.6};
    // Half a second before midnight on the last day of the year rounds across the day, month and
    // year boundary.
    h->header->prev_epoch = {2026, 12, 31, 23, 59, 59.5};
    h->epochs = 720;
    h->observed_interval = 5.0;
    kx_fio_control* fio = nullptr;
    // The only value this control contributes to the checks is the station name "vrs9", shown
    // while no marker name is set.
    ASSERT_EQ(kx_new_fio_control(&fio, "vrs9", "rxo", 60, 0, "", nullptr, 1, nullptr, 1), 0);
    h->fio = fio;
    struct Case {
        const char* lang;
        const char* epochs;
        const char* from;
    };
    // clang-format off
    const Case cases[] = {
        {nullptr, "Epochen :  720  ", "von:       2026-05-04 12:01:00"},
        {"de",    "Epochen :  720  ", "von:       2026-05-04 12:01:00"},
        {"DE",    "Epochs:    720  ", "from:      2026-05-04 12:01:00"},
        {"en",    "Epochs:    720  ", "from:      2026-05-04 12:01:00"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Sets KX_LRX_LANG for this iteration only; per the cases, unset or exactly "de" gives
        // German labels, while "DE" and "en" give English.
        EnvScope lang("KX_LRX_LANG", c.lang);
        // Each language gets its own RINEX name, so each iteration reads a log that earlier
        // iterations did not write.
        const std::string rinex = dir / (std::string("f") + (c.lang ? c.lang : "unset") + "0.26o");
        char name[512];
        ASSERT_EQ(KX_RX_WriteLrx(h, rinex.c_str(), name), 0);
        const auto lines = Lines(read_file(name));
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(lines[1], "# Tallwick RINEX Logging");
        EXPECT_EQ(lines[2], "# Generator: GEN 1");
        EXPECT_EQ(lines[5], "# " + rinex);
        EXPECT_EQ(lines[7], c.epochs);
        // With no configured interval, the interval line ends with the observed interval 5.0
        // followed by two blanks.
        EXPECT_EQ(lines[8].substr(lines[8].size() - 5), "5.0  ") << "the observed interval";
        EXPECT_EQ(lines[9], c.from);
        // From column 11 on, the line holds the last epoch after rounding.
        EXPECT_EQ(lines[10].substr(11), "2027-01-01 00:00:00");
        EXPECT_EQ(lines[11], "Station:   vrs9") << "no marker: the rotating-file owner";
    }
    // A configured interval wins; a marker name names the station.
    KX_RX_SetInterval(h, 1.0, 0.005);
    std::strcpy(h->header->marker_name, "MARK");
    const std::string rinex = dir / "g0.26o";
    char name[512];
    ASSERT_EQ(KX_RX_WriteLrx(h, rinex.c_str(), name), 0);
    const auto lines = Lines(read_file(name));
    EXPECT_EQ(lines[8], "Taktrate:  1.0  ");
    EXPECT_EQ(lines[11], "Station:   MARK");
    KX_RX_FreeObsOut(&h);
    // The fio control was created by this test and only handed to h, so the test frees it itself
    // after the output handle.
    kx_free_fio_control(&fio);
}

}  // namespace
