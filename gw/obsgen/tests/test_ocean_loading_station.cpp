// Ocean loading of a virtual station from a BLQ file: the station whose
// receiver name has a block gets the block's displacement on every line of
// sight; a station the file cannot serve is refused once with a clear line
// and goes on without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obsgen_testing/blq_block.h"
#include "obsgen_testing/two_stations.h"
#include "ol/ol_station.h"

namespace {

using obsgen_testing::TwoStations;

const std::string kNav = std::string(MIRVO_SHARED_TESTDATA) + "/rinex/brdc1820.10n";
// Onsala on the Swedish west coast, where the ocean tides move the ground by
// millimetres to a centimetre.
constexpr double kLat = 57.3958, kLon = 11.9264, kHgt = 45.0;

// A BLQ file with one block of the given name at (lat, lon) degrees, with
// Onsala's coefficients; "" as name writes a block broken in its amplitudes.
std::string blq_file(const std::string& tag, const char* name, double lat, double lon) {
    const std::string path = ::testing::TempDir() + "ol_station_" + tag + "_" + std::to_string(getpid()) + ".blq";
    std::ofstream(path) << obsgen_testing::OnsalaBlqFile(*name ? name : "ROVE", lat, lon, !*name);
    return path;
}

// Code of L1 of a GPS satellite (slot) in the station's current epoch; NAN
// without one.
double l1_code(TwoStations& ts, int i, int slot, const GnssObsSatRec** sat = nullptr) {
    GnssObsIter it = *ts.Current(i);
    if (GnssObsSelectSig(&it, 0, 0, slot, 0, 0) != 0) return NAN;
    if (sat) *sat = GnssObsSatObs(&it);
    return GnssObsSigObs(&it)->code;
}

struct Station {
    TwoStations ts;
    std::string err;
    bool ok = false;
    // Both stations at Onsala: station 0 named name with the file, station 1
    // without a file.
    Station(const std::string& file, const char* name) {
        const double p[3] = {kLat * GNSS_DEG_TO_RAD, kLon * GNSS_DEG_TO_RAD, kHgt};
        ok = ts.Load(kNav, p, p, &err);
        if (!ok) return;
        std::snprintf(ts.st[0].rcv.name, sizeof ts.st[0].rcv.name, "%s", name);
        std::snprintf(ts.ctl->blq_file, sizeof ts.ctl->blq_file, "%s", file.c_str());
    }
    // Runs station 0 then station 1 (whose control is made without the file)
    // at sow.
    int Run(double sow) {
        int rc = ts.Run(0, sow);
        const std::string keep = ts.ctl->blq_file;
        ts.ctl->blq_file[0] = 0;
        if (rc == 0) rc = ts.Run(1, sow);
        std::snprintf(ts.ctl->blq_file, sizeof ts.ctl->blq_file, "%s", keep.c_str());
        return rc;
    }
};

// The block of the station's name moves every code and phase by the
// displacement of the ocean-loading library projected on the line of sight:
// held against a station without the file at the same place.
TEST(OceanLoadingStation, BlockOfTheNameMovesCodesAndPhases) {
    const std::string file = blq_file("good", "ROVE", kLat, kLon);
    Station s(file, "ROVE");
    if (!s.ok) GTEST_SKIP() << s.err;
    ol_station* ol = nullptr;
    ASSERT_EQ(ol_blq_load_station(file.c_str(), "ROVE", &ol), 0);
    double largest = 0.0;
    int checked = 0;
    for (double sow = TwoStations::kStart + 1.0; sow <= TwoStations::kStart + 3.0 * 3600.0; sow += 3600.0) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(s.Run(sow), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const GnssObsHeader* h = s.ts.Current(0)->epoch->header;
        ASSERT_TRUE(h->flags & GNSS_OBS_HDR_OCEAN_LOADING);
        // By hand: north, east, up of the library, rotated into X, Y, Z.
        double neu[3];
        ASSERT_EQ(ol_displacement_neu(ol, obsmodel_scene::kWeek, neu, sow), 0);
        const StaPos* sta = GnssObsGetStation(s.ts.st[0].rs.obs);
        ASSERT_NE(sta, nullptr);
        double xyz[3] = {};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) xyz[r] += sta->rot[c * 3 + r] * neu[c];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(h->ocean_loading[3 + k], xyz[k], 1e-9);
        for (int slot = 0; slot < 32; ++slot) {
            const GnssObsSatRec* sat = nullptr;
            const double with = l1_code(s.ts, 0, slot, &sat), without = l1_code(s.ts, 1, slot);
            if (std::isnan(with) || std::isnan(without)) continue;
            const double* e = sat->geom.los;
            const double projected = -(xyz[0] * e[0] + xyz[1] * e[1] + xyz[2] * e[2]);
            EXPECT_NEAR(with - without, projected, 1e-6) << "G" << slot + 1 << " at " << sow;
            GnssObsIter a = *s.ts.Current(0), b = *s.ts.Current(1);
            ASSERT_EQ(GnssObsSelectSig(&a, 0, 0, slot, 1, 0), 0);
            ASSERT_EQ(GnssObsSelectSig(&b, 0, 0, slot, 1, 0), 0);
            EXPECT_NEAR(GnssObsSigObs(&a)->phase - GnssObsSigObs(&b)->phase, projected, 1e-6);
            largest = std::max(largest, std::fabs(projected));
            ++checked;
        }
    }
    ol_free_station(&ol);
    std::printf("%d lines of sight checked, largest ocean-loading term %.4f m\n", checked, largest);
    EXPECT_GT(checked, 10);
    EXPECT_GT(largest, 0.001);  // a coastal site: millimetres, not nothing
}

struct Refusal {
    const char* what;
    std::string file;
    const char* name;
    const char* line;  // what the error line says
};

// A station the file cannot serve: one clear line at the first epoch, no
// ocean loading, and the epochs go on exactly as without a file.
TEST(OceanLoadingStation, StationTheFileCannotServeIsRefusedOnce) {
    const double km10 = 10000.5 / 6378137.0 / GNSS_DEG_TO_RAD;
    const Refusal cases[] = {
        {"missing file", "/nonexistent/dir/coast.blq", "ROVE", "the file cannot be opened (rc=23038)"},
        {"no block of the name", blq_file("other", "ONSA", kLat, kLon), "ROVE",
         "the file has no sound block of that name (rc=23040)"},
        {"broken block", blq_file("broken", "", kLat, kLon), "ROVE",
         "the file has no sound block of that name (rc=23040)"},
        {"block 10 km off", blq_file("far", "ROVE", kLat + km10, kLon), "ROVE",
         "the block's position lies more than 10000 m from the station (rc=23041)"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Station s(c.file, c.name);
        if (!s.ok) GTEST_SKIP() << s.err;
        for (int k = 0; k < 3; ++k) {
            const double sow = TwoStations::kStart + 1.0 + k;
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            ASSERT_EQ(s.Run(sow), 0);
            testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            if (k == 0)
                EXPECT_EQ(err, "ERROR: no ocean loading for station '" + std::string(c.name) + "' from BLQ file '" +
                                   c.file + "': " + c.line + "\n");
            else
                EXPECT_EQ(err, "");
            EXPECT_FALSE(s.ts.Current(0)->epoch->header->flags & GNSS_OBS_HDR_OCEAN_LOADING);
            int same = 0;
            for (int slot = 0; slot < 32; ++slot) {
                const double a = l1_code(s.ts, 0, slot), b = l1_code(s.ts, 1, slot);
                if (std::isnan(a) || std::isnan(b)) continue;
                EXPECT_EQ(a, b) << "G" << slot + 1;
                ++same;
            }
            EXPECT_GT(same, 4);
        }
    }
}

}  // namespace
