// The observation control loads the ephemeris day files when it completes an
// epoch: a service started with a database directory has the orbits of the
// day file before any ephemeris message arrives.
#include <gtest/gtest.h>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_ephdb.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/ephdb_writer.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obs_ctl_fixture.h"

namespace {

TEST(ObsCtlEphDb, CompletedEpochLoadsTheDayFile) {
    // GPS 02 of 2010-07-01 02:00 (day 182), valid two hours either side.
    constexpr int kWeek = 1590;
    constexpr double kToe = 352800.0;
    const GPS_KXEPH g = gps_from_row(kNavG02);
    ephdb_test::TempDir tmp;
    {
        ephdb_test::DayFile f(ephdb_test::day_path(tmp.path, 2010, 182));
        ephdb_test::TableDef t;
        t.name = "KX_EPH_GPS_BE_GPS_D_ORG";
        t.sz_of_set = static_cast<int>(sizeof g);
        ASSERT_TRUE(f.add_table(t));
        ephdb_test::SetRow row;
        row.tseq = 1;
        row.t_from = int64_t{kWeek} * 604800 + static_cast<int64_t>(kToe) - 7200;
        row.t_to = row.t_from + 4 * 3600;
        row.sv_idx = 2;
        row.w_appr = kWeek;
        row.t_appr = kToe - 3000.0;
        row.set = &g;
        row.len = static_cast<int>(sizeof g);
        ASSERT_TRUE(f.add_set(t.name, row));
    }
    EphTestCollection col;
    KXEPHDB_Ctl* db = nullptr;
    ASSERT_EQ(KXEPHDB_NewDbCtl(&db, tmp.path.c_str(), 0), KXEPHDB_OK);
    CtlFixture f;
    f.ctl->eph = col.ctls;
    f.ctl->ephdb = db;
    ASSERT_NE(f.Open(kWeek, kToe - 600.0), nullptr);
    ASSERT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
    Eph_Control* be = col.ctls->be_ctl[0];
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->hdr->sv[1].n_sets, 1u);
    EXPECT_EQ(db->last_minute, (int64_t{kWeek} * 604800 + static_cast<int64_t>(kToe) - 600) / 60);
    f.ctl->ephdb = nullptr;
    KXEPHDB_FreeDbCtl(&db);
}

}  // namespace
