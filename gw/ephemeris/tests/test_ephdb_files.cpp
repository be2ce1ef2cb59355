// Ephemeris day files: sets of every system through a file into a
// collection, the window of a load, reopening, the master tables, and files
// with hostile names, wrong records and bad Tchebycheff sets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ephdb_fixture.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris/kx_ephdb.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/ephdb_writer.h"

namespace {

using namespace ephdb_fixture;
using ephdb_test::DayFile;
using ephdb_test::SetRow;
using ephdb_test::TableDef;
using ephdb_test::TempDir;

// GPS 02 of 2010-07-01 (day 182) and the time of its load.
SysRecord gps02() { return seven_systems()[0]; }

// A GPS record of the same orbit for another satellite.
std::vector<unsigned char> gps_for(int prn) {
    GPS_KXEPH g = gps_from_row(kNavG02);
    g.PRN = prn;
    return bytes_of(g);
}

// Every system's set goes through a day file into a collection and is stored
// as the intake stores it from a stream (the same completed record, the
// derived Tchebycheff and almanac sets); a second load of another minute
// adds nothing; a new control (a restarted service) loads the same file
// again.
TEST(EphDbFiles, SetsOfEverySystemRoundTrip) {
    for (const SysRecord& r : seven_systems()) {
        SCOPED_TRACE(r.letter);
        EphTestCollection direct;
        std::vector<unsigned char> rec = r.bytes;
        ASSERT_EQ(kx_eph_gnss_add_eph_set_x(direct.ctls, r.letter, 1, 0, static_cast<uint16_t>(r.prn), rec.data(),
                                            r.sow, static_cast<uint16_t>(r.week), 0, 0, nullptr, "writer", "rcv1"),
                  0);
        TempDir tmp;
        {
            DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
            ASSERT_TRUE(f.add_table(broadcast_table(r)));
            ASSERT_TRUE(f.add_set(broadcast_table(r).name, row_of(r, 1)));
        }
        for (int restart = 0; restart < 2; ++restart) {
            EphTestCollection col;
            DbCtl db(tmp.path);
            ASSERT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OK);
            Eph_Control* be = col.ctls->be_ctl[r.gnss];
            ASSERT_NE(be, nullptr);
            const unsigned char* got = newest_set(be, r.prn);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::memcmp(got, newest_set(direct.ctls->be_ctl[r.gnss], r.prn), r.bytes.size()), 0);
            const int sv = be->m.sv_of_prn(r.prn);
            Eph_Set* node = kx_eph_node(be, sv, be->hdr->sv[sv].newest);
            EXPECT_STREQ(node->originator_proc, "writer");
            EXPECT_STREQ(node->originator_rcvr_id, "rcv1");
            EXPECT_EQ(n_sets(col.ctls->be_rep_ctl[r.gnss], r.prn), n_sets(direct.ctls->be_rep_ctl[r.gnss], r.prn));
            EXPECT_EQ(n_sets(col.ctls->alm_ctl[r.gnss], r.prn), n_sets(direct.ctls->alm_ctl[r.gnss], r.prn));
            // The table got the collection's broadcast control.
            ASSERT_EQ(db.days(), 1);
            EXPECT_EQ(db.ctl->day[0]->tables[0]->ctl, be);
            // The next minute finds the set stored already: nothing added.
            ASSERT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow + 60.0), KXEPHDB_OK);
            EXPECT_EQ(n_sets(be, r.prn), 1);
        }
    }
}

int g_new_sets = 0;
void count_new_set(Eph_Control*, const void*, uint16_t, const char*, const char*, uint32_t, double, void*) {
    ++g_new_sets;
}

// An almanac table goes through the table's own control and tells the
// collection's new-set callback; an almanac with a time that is not finite
// is skipped; with verbose on, a line for the table that added sets.
TEST(EphDbFiles, AlmanacTableTellsTheNewSetCallback) {
    const SysRecord r = gps02();
    EphTestCollection direct;
    std::vector<unsigned char> rec = r.bytes;
    ASSERT_EQ(kx_eph_gnss_add_eph_set_x(direct.ctls, 'G', 1, 0, 2, rec.data(), r.sow, 1590, 0, 0, nullptr, "w", "r"),
              0);
    const unsigned char* alm = newest_set(direct.ctls->alm_ctl[0], 2);
    ASSERT_NE(alm, nullptr);
    std::vector<unsigned char> good(alm, alm + sizeof(Eph_Almanac));
    std::vector<unsigned char> bad = good;
    Eph_Almanac* a = reinterpret_cast<Eph_Almanac*>(bad.data());
    a->prn = 5;
    a->time = std::nan("");
    TempDir tmp;
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        TableDef t;
        t.name = "KX_EPH_GPS_ALM_GPS_D_ALM";
        t.eph_type = 0;
        t.rep_type = 2;
        t.sz_of_set = static_cast<int>(sizeof(Eph_Almanac));
        ASSERT_TRUE(f.add_table(t));
        SetRow row = row_of(r, 1);
        row.set = good.data();
        row.len = t.sz_of_set;
        ASSERT_TRUE(f.add_set(t.name, row));
        row.tseq = 2;
        row.sv_idx = 5;
        row.set = bad.data();
        ASSERT_TRUE(f.add_set(t.name, row));
    }
    EphTestCollection col;
    col.ctls->new_set_cb = count_new_set;
    g_new_sets = 0;
    DbCtl db(tmp.path, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_BAD_ALM_SET);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("1590-349800.0 1 Eph Sets Added for G 0 0\n"), std::string::npos) << out;
    ASSERT_NE(col.ctls->alm_ctl[0], nullptr);
    EXPECT_EQ(std::memcmp(newest_set(col.ctls->alm_ctl[0], 2), good.data(), good.size()), 0);
    EXPECT_EQ(n_sets(col.ctls->alm_ctl[0], 5), 0);
    EXPECT_EQ(g_new_sets, 1);
}

// A set is loaded when its window touches the two minutes around the time:
// t_from <= T + 60 and t_to > T - 60.
TEST(EphDbFiles, WindowOfALoad) {
    const SysRecord r = gps02();
    const int64_t T = gps_seconds(r.week, r.sow);
    struct Case {
        int prn;
        int64_t from, to;
        bool loaded;
    } cases[] = {
        {3, T + 60, T + 7200, true},    {4, T + 61, T + 7200, false}, {5, T - 7200, T - 60, false},
        {6, T - 7200, T - 59, true},    {7, T - 60, T + 60, true},    {8, T + 3600, T + 7200, false},
        {9, T - 7200, T - 3600, false},
    };
    TempDir tmp;
    std::vector<std::vector<unsigned char>> recs;
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        ASSERT_TRUE(f.add_table(broadcast_table(r)));
        int seq = 1;
        for (const Case& c : cases) {
            recs.push_back(gps_for(c.prn));
            SetRow row = row_of(r, seq++);
            row.sv_idx = c.prn;
            row.t_from = c.from;
            row.t_to = c.to;
            row.set = recs.back().data();
            ASSERT_TRUE(f.add_set(broadcast_table(r).name, row));
        }
    }
    EphTestCollection col;
    DbCtl db(tmp.path);
    ASSERT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OK);
    for (const Case& c : cases) EXPECT_EQ(n_sets(col.ctls->be_ctl[0], c.prn), c.loaded ? 1 : 0) << c.prn;
}

// Seconds of week below zero query the end of the previous week.
TEST(EphDbFiles, NegativeSecondsQueryThePreviousWeek) {
    TempDir tmp;
    const int64_t T = int64_t{2299} * 604800 + 604790;
    const SysRecord r = gps02();
    const std::vector<unsigned char>& rec = r.bytes;
    {
        DayFile f(ephdb_test::day_path(tmp.path, 2024, 34));
        TableDef t = broadcast_table(r);
        ASSERT_TRUE(f.add_table(t));
        SetRow row = row_of(r, 1);
        row.t_from = T + 60;
        row.t_to = T + 600;
        ASSERT_TRUE(f.add_set(t.name, row));
        row.tseq = 2;
        row.t_from = T + 61;
        ASSERT_TRUE(f.add_set(t.name, row));
    }
    DbCtl db(tmp.path);
    int slot = -1, opened = 0;
    KXEPHDB_DayDb* day = nullptr;
    ASSERT_EQ(KXEPHDB_GetDayDb(db.ctl, 2300, &slot, &day, KXEPHDB_OPEN_READWRITE, &opened, -10.0), KXEPHDB_OK);
    int n = 0;
    KXEPHDB_Row** rows = nullptr;
    ASSERT_EQ(KXEPHDB_QuerySets(day, 0, 2300, &n, &rows, -10.0), KXEPHDB_OK);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(rows[0]->tseq, 1);
    EXPECT_EQ(rows[0]->t_from, T + 60);
    EXPECT_EQ(rows[0]->eph_set_len, static_cast<int32_t>(rec.size()));
    EXPECT_EQ(std::memcmp(rows[0]->eph_set, rec.data(), rec.size()), 0);
    EXPECT_STREQ(rows[0]->originator_proc, "writer");
    EXPECT_EQ(rows[0]->originator_proc_len, 7);
    KXEPHDB_FreeRows(n, &rows);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(KXEPHDB_QuerySets(day, 1, 2300, &n, &rows, -10.0), KXEPHDB_NO_TABLE);
}

// A file created after the first load of its day is read in the next minute.
TEST(EphDbFiles, DayFileAppearingAMinuteLateIsRead) {
    const SysRecord r = gps02();
    TempDir tmp;
    EphTestCollection col;
    DbCtl db(tmp.path);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OPEN_FAILED);
    EXPECT_EQ(db.days(), 0);
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        ASSERT_TRUE(f.add_table(broadcast_table(r)));
        ASSERT_TRUE(f.add_set(broadcast_table(r).name, row_of(r, 1)));
    }
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow + 30.0), KXEPHDB_OK);  // same minute
    EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 0);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow + 60.0), KXEPHDB_OK);
    EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 1);
    EXPECT_EQ(db.days(), 1);
}

// The master tables: created when missing (the exact statement, one
// version row), an empty version table refuses the file, a system above 6 is
// never attached, rows past the 84th are ignored, duplicates count as known.
TEST(EphDbFiles, MasterTables) {
    const SysRecord r = gps02();
    const std::string path_of_day = ephdb_test::day_path("", r.year, r.doy);
    auto sql_of = [](sqlite3* db, const char* name) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name=?;", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    {
        // A file with the version table only gets the master table; an empty
        // file gets both.
        for (const bool version_table : {true, false}) {
            TempDir tmp;
            {
                DayFile f(tmp.path + path_of_day, false);
                if (version_table) {
                    f.exec("CREATE TABLE KXEPHDB_MasterMaster (tversion integer);");
                    f.exec("INSERT INTO KXEPHDB_MasterMaster VALUES(7);");
                }
            }
            EphTestCollection col;
            DbCtl db(tmp.path);
            EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OK);
            ASSERT_EQ(db.days(), 1);
            EXPECT_EQ(db.ctl->day[0]->n_tables, 0);
            DayFile f(tmp.path + path_of_day, false);
            EXPECT_EQ(sql_of(f.db(), "KXEPHDB_Master") + ";", ephdb_test::kMasterCreate);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(f.db(), "SELECT tversion FROM KXEPHDB_MasterMaster;", -1, &st, nullptr);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(st, 0), version_table ? 7 : 1);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
    }
    {
        TempDir tmp;
        {
            DayFile f(tmp.path + path_of_day);
            f.exec("DELETE FROM KXEPHDB_MasterMaster;");
        }
        EphTestCollection col;
        DbCtl db(tmp.path);
        EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), SQLITE_DONE);
        EXPECT_EQ(db.days(), 0);
    }
    {
        TempDir tmp;
        {
            DayFile f(tmp.path + path_of_day);
            TableDef t = broadcast_table(r);
            ASSERT_TRUE(f.add_table(t));
            ASSERT_TRUE(f.add_set(t.name, row_of(r, 1)));
            SetRow dup = row_of(r, 2);
            ASSERT_TRUE(f.add_set(t.name, dup));
            TableDef g7 = t;
            g7.name = "KX_EPH_SYS7";
            g7.gnss = 7;
            ASSERT_TRUE(f.add_table(g7));
            ASSERT_TRUE(f.add_set(g7.name, row_of(r, 1)));
            // Rows up to 90 in all; only the first 84 are kept.
            for (int i = 0; i < 88; ++i) {
                TableDef more = t;
                more.name = "EXTRA_" + std::to_string(i);
                more.be_type = 10 + i;
                ASSERT_TRUE(f.add_table(more, false));
            }
        }
        EphTestCollection col;
        DbCtl db(tmp.path);
        EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OK);
        ASSERT_EQ(db.days(), 1);
        const KXEPHDB_DayDb* day = db.ctl->day[0];
        EXPECT_EQ(day->n_tables, KXEPHDB_MAX_TABLES);
        EXPECT_EQ(day->tables[1]->gnss, 7);
        EXPECT_EQ(day->tables[1]->ctl, nullptr);
        EXPECT_STREQ(day->tables[83]->name, "EXTRA_81");
        // The tables that do not exist in the file have no statements.
        EXPECT_EQ(day->tables[2]->stmt[KXEPHDB_STMT_ALL_VALID], nullptr);
        EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 1);
        EXPECT_EQ(col.ctls->be_ctl[0]->hdr->n_added, 1u);
    }
}

// A file that is not a database gives the SQLite result, a clear line, and
// no slot; a file without tables loads nothing.
TEST(EphDbFiles, CorruptFileGivesAClearError) {
    const SysRecord r = gps02();
    TempDir tmp;
    const std::string path = ephdb_test::day_path(tmp.path, r.year, r.doy);
    { DayFile f(path); }
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string junk(4096, 'Z');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    EphTestCollection col;
    DbCtl db(tmp.path);
    testing::internal::CaptureStderr();
    const int rc = KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, SQLITE_NOTADB);
    EXPECT_NE(err.find("ERROR: KXEPHDB: day file " + path + " not read, rc=26"), std::string::npos) << err;
    EXPECT_EQ(db.days(), 0);
}

// Table names of the master table are checked before they go into any
// statement: names not of the allowed form are skipped, the rest loads, and
// the file is unchanged.
TEST(EphDbFiles, HostileTableNamesAreSkipped) {
    const SysRecord r = gps02();
    TempDir tmp;
    const char* hostile[] = {
        "KXEPHDB_Master; DROP TABLE KXEPHDB_MasterMaster", "a\"b", "1abc", "", "x y", "t--",
        "KX_EPH_GPS_BE_GPS_D_ORG\" WHERE 1=1 --",
    };
    const std::string too_long(256, 'a');
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        int be = 1;
        for (const char* name : hostile) {
            TableDef t = broadcast_table(r);
            t.name = name;
            t.be_type = be++;
            ASSERT_TRUE(f.add_table(t, false)) << name;
        }
        TableDef t = broadcast_table(r);
        t.name = too_long;
        t.be_type = be++;
        ASSERT_TRUE(f.add_table(t, false));
        ASSERT_TRUE(f.add_table(broadcast_table(r)));
        ASSERT_TRUE(f.add_set(broadcast_table(r).name, row_of(r, 1)));
    }
    EphTestCollection col;
    DbCtl db(tmp.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("names not allowed skipped"), std::string::npos) << err;
    ASSERT_EQ(db.days(), 1);
    ASSERT_EQ(db.ctl->day[0]->n_tables, 1);
    EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 1);
    // The existence test binds the name: quotes in it are only text.
    EXPECT_EQ(KXEPHDB_TableExists("x\" OR name LIKE \"%", db.ctl->day[0]->db), 0);
    EXPECT_EQ(KXEPHDB_TableExists("KXEPHDB_MasterMaster", db.ctl->day[0]->db), 1);
    // Statements of a table whose name is not allowed are never made.
    KXEPHDB_Table bad{};
    std::strcpy(bad.name, "a\"b");
    EXPECT_EQ(KXEPHDB_PrepareSetTable(db.ctl->day[0], &bad), KXEPHDB_NO_TABLE_ARG);
}

// Rows whose record is not one record long and tables whose set size is not
// the record size are skipped with their codes; the other sets load.
TEST(EphDbFiles, WrongRecordSizesAreSkipped) {
    const SysRecord r = gps02();
    TempDir tmp;
    const std::vector<unsigned char> big(5000, 0x55);
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        TableDef t = broadcast_table(r);
        ASSERT_TRUE(f.add_table(t));
        const int lens[] = {215, 217, 0, 1};
        std::vector<unsigned char> padded = r.bytes;
        padded.resize(300, 0);
        int seq = 1;
        for (const int len : lens) {
            SetRow row = row_of(r, seq++);
            row.set = padded.data();
            row.len = len;
            if (len == 0) row.set = nullptr;
            ASSERT_TRUE(f.add_set(t.name, row));
        }
        SetRow huge = row_of(r, seq++);
        huge.set = big.data();
        huge.len = static_cast<int>(big.size());
        ASSERT_TRUE(f.add_set(t.name, huge));
        SetRow good = row_of(r, seq++);
        const std::vector<unsigned char> g5 = gps_for(5);
        good.sv_idx = 5;
        good.set = g5.data();
        ASSERT_TRUE(f.add_set(t.name, good));
        // A GLONASS table that claims the GPS record size: its rows would be
        // read as 888-byte records.
        TableDef glo = t;
        glo.name = "KX_EPH_GLO_BE_GLO_ORG";
        glo.gnss = 1;
        glo.origin = "GLO";
        ASSERT_TRUE(f.add_table(glo));
        SetRow short_glo = row_of(r, 1);
        ASSERT_TRUE(f.add_set(glo.name, short_glo));
    }
    EphTestCollection col;
    DbCtl db(tmp.path);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_BAD_TABLE_SIZE);
    EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 5), 1);
    EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 0);
    EXPECT_EQ(n_sets(col.ctls->be_ctl[1], 9), 0);

    // The rows one by one: the record size, then the time.
    KXEPHDB_Table* t = db.ctl->day[0]->tables[0];
    struct Case {
        int len;
        double t_appr;
        int rc;
    } cases[] = {
        {215, r.sow, KXEPHDB_BAD_SET_SIZE},
        {5000, r.sow, KXEPHDB_BAD_SET_SIZE},
        {216, std::numeric_limits<double>::infinity(), KXEPHDB_BAD_SET_TIME},
        {216, 1e300, KXEPHDB_BAD_SET_TIME},
        {216, r.sow, KX_EPH_ALREADY_STORED},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(static_cast<size_t>(c.len), 0);
        std::memcpy(bytes.data(), gps_for(5).data(), std::min<size_t>(bytes.size(), 216));
        KXEPHDB_Row row{};
        row.eph_set_len = c.len;
        row.eph_set = c.len <= KXEPHDB_MAX_SET_BYTES ? bytes.data() : nullptr;
        row.sv_idx = 5;
        row.w_appr = r.week;
        row.t_appr = c.t_appr;
        EXPECT_EQ(KXEPHDB_AddRow(t, col.ctls, &row), c.rc) << c.len << " " << c.t_appr;
    }
}

// A precise set of GPS 02 at 2010-07-01 02:00 (layout kind 2), stored in the
// precise control's record size.
constexpr int kPreciseSize = 544;
Eph_TcbSet precise_set() {
    Eph_TcbSet p{};
    p.PRN = 2;
    p.WEEK = 1590;
    p.TIME = 352800.0;
    p.IODS = 1590u * 604800u + 352800u;
    p.SYS = 'G';
    p.KIND = EPH_TCB_KIND_PRECISE;
    p.FLAGS = EPH_TCB_HAS_CLOCK;
    p.T_SPAN = 900.0;
    p.T_HALF = 450.0;
    p.CLOCK_ORDER = 2;
    p.ORBIT_ORDER = 5;
    p.S_CLOCK = p.S_X = p.S_Y = p.S_Z = 1.0;
    for (int axis = 0; axis < 3; ++axis) kx_eph_tcb_axis(&p, axis)[0] = 1.5e7 + axis;
    kx_eph_tcb_clk(&p)[0] = 1e-4;
    return p;
}

TableDef precise_table() {
    TableDef t;
    t.name = "KX_EPH_GPS_PEP_ORB_TCB";
    t.gnss = 0;
    t.eph_type = 3;
    t.rep_type = 1;
    t.origin = "ORB";
    // The header kx_eph_gnss_add_pe_set gives a control it makes, so the
    // table and an intake of the same name share one control.
    t.has_clock = 0;
    t.max_sv = 64;
    t.sz_of_set = kPreciseSize;
    return t;
}

// Tchebycheff sets out of range are skipped before they reach the
// collection; a good one in the same table loads.
TEST(EphDbFiles, BadTchebycheffSetsAreSkipped) {
    struct Case {
        const char* what;
        void (*spoil)(Eph_TcbSet*);
    } cases[] = {
        {"kind 7", [](Eph_TcbSet* p) { p->KIND = 7; }},
        {"kind larger than the record", [](Eph_TcbSet* p) { p->KIND = EPH_TCB_KIND_GPS; }},
        {"orbit order past its array", [](Eph_TcbSet* p) { p->ORBIT_ORDER = 13; }},
        {"largest orbit order", [](Eph_TcbSet* p) { p->ORBIT_ORDER = std::numeric_limits<int32_t>::max(); }},
        {"clock order past its array", [](Eph_TcbSet* p) { p->CLOCK_ORDER = 4; }},
        {"negative clock order", [](Eph_TcbSet* p) { p->CLOCK_ORDER = -1; }},
        {"negative relativistic order", [](Eph_TcbSet* p) { p->REL_ORDER = -1; }},
        {"half span 0", [](Eph_TcbSet* p) { p->T_HALF = 0.0; }},
        {"half span NaN", [](Eph_TcbSet* p) { p->T_HALF = std::nan(""); }},
        {"infinite time", [](Eph_TcbSet* p) { p->TIME = std::numeric_limits<double>::infinity(); }},
        {"time far from the week", [](Eph_TcbSet* p) { p->TIME = 2e300; }},
        {"span of two weeks", [](Eph_TcbSet* p) { p->T_SPAN = 1209600.0; }},
        {"NaN coefficient", [](Eph_TcbSet* p) { kx_eph_tcb_axis(p, 2)[5] = std::nan(""); }},
    };
    const Eph_TcbSet good = precise_set();
    EXPECT_TRUE(kx_eph_tcb_set_in_range(&good, kPreciseSize));
    EXPECT_FALSE(kx_eph_tcb_set_in_range(&good, 535));
    EXPECT_FALSE(kx_eph_tcb_set_in_range(nullptr, kPreciseSize));
    // A coefficient past the used orders may be anything.
    Eph_TcbSet unused = good;
    kx_eph_tcb_axis(&unused, 0)[12] = std::nan("");
    EXPECT_TRUE(kx_eph_tcb_set_in_range(&unused, kPreciseSize));

    const SysRecord r = gps02();
    TempDir tmp;
    std::vector<Eph_TcbSet> bad;
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        ASSERT_TRUE(f.add_table(precise_table()));
        SetRow row = row_of(r, 1);
        row.set = &good;
        row.len = kPreciseSize;
        ASSERT_TRUE(f.add_set(precise_table().name, row));
        bad.reserve(std::size(cases));
        for (const Case& c : cases) {
            bad.push_back(good);
            c.spoil(&bad.back());
            bad.back().PRN = 3;
            EXPECT_FALSE(kx_eph_tcb_set_in_range(&bad.back(), kPreciseSize)) << c.what;
            row.tseq += 1;
            row.set = &bad.back();
            ASSERT_TRUE(f.add_set(precise_table().name, row));
        }
    }
    EphTestCollection col;
    DbCtl db(tmp.path);
    EXPECT_EQ(KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow), KXEPHDB_BAD_TCB_SET);
    Eph_Control* pe = col.ctls->pe_ctls[0][0];
    ASSERT_NE(pe, nullptr);
    EXPECT_STREQ(pe->hdr->name, "ORB");
    EXPECT_EQ(db.ctl->day[0]->tables[0]->ctl, pe);
    EXPECT_EQ(n_sets(pe, 2), 1);
    EXPECT_EQ(n_sets(pe, 3), 0);
    EXPECT_EQ(pe->hdr->n_added, 1u);
}

// A day-file load on one thread and two input threads' intake on others add
// to one collection at once: each precise control (found by system and name)
// is made once, under the collection's write lock, and every set arrives.
TEST(EphDbFiles, LoadAndIntakeOnSeveralThreads) {
    const SysRecord r = gps02();
    TempDir tmp;
    const Eph_TcbSet good = precise_set();
    // Systems whose satellite numbers start at 1 (the set is of number 2).
    const char letters[] = "GRECI";
    constexpr int kSystems = 5;
    {
        DayFile f(ephdb_test::day_path(tmp.path, r.year, r.doy));
        for (int k = 0; k < kSystems; ++k) {
            TableDef t = precise_table();
            t.name = std::string("KX_EPH_PEP_ORB_") + letters[k];
            t.gnss = static_cast<int>(std::strchr(GNSS_SYS_LETTER, letters[k]) - GNSS_SYS_LETTER);
            t.time_sys = t.gnss == 1 ? 1 : 0;
            t.max_sv = GNSS_SAT_COUNT[t.gnss];
            ASSERT_TRUE(f.add_table(t));
            SetRow row = row_of(r, 1);
            row.set = &good;
            row.len = kPreciseSize;
            ASSERT_TRUE(f.add_set(t.name, row));
        }
        ASSERT_TRUE(f.add_table(broadcast_table(r)));
        ASSERT_TRUE(f.add_set(broadcast_table(r).name, row_of(r, 1)));
    }
    const char* names[] = {"ORB", "P1", "P2", "P3", "P4", "P5"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EphTestCollection col;
        DbCtl db(tmp.path);
        std::atomic<int> ready{0};
        auto start = [&] {
            ready++;
            while (ready < 3) std::this_thread::yield();
        };
        int load_rc = -1;
        std::thread loader([&] {
            start();
            load_rc = KXEPHDB_LoadEphSets(db.ctl, col.ctls, r.week, r.sow);
        });
        auto intake = [&](int from) {
            start();
            for (int k = 0; k < kSystems; ++k)
                for (int i = 0; i < 6; ++i) {
                    const char* name = names[(from + i) % 6];
                    Eph_TcbSet p = good;
                    const int rc = kx_eph_gnss_add_pe_set(col.ctls, letters[k], name, 2, &p, 1590, r.sow, 0);
                    EXPECT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << letters[k] << name << " " << rc;
                }
        };
        std::thread in1(intake, 0), in2(intake, 3);
        loader.join();
        in1.join();
        in2.join();
        EXPECT_EQ(load_rc, KXEPHDB_OK);
        // One control per system and name, each in the collection's list once.
        for (int k = 0; k < kSystems; ++k) {
            const int g = static_cast<int>(std::strchr(GNSS_SYS_LETTER, letters[k]) - GNSS_SYS_LETTER);
            for (const char* name : names) {
                int found = 0;
                for (int i = 0; i < EPH_PE_SLOTS; ++i) {
                    Eph_Control* c = col.ctls->pe_ctls[i][g];
                    if (!c || std::strcmp(c->hdr->name, name) != 0) continue;
                    ++found;
                    int listed = 0;
                    for (uint32_t n = 0; n < col.ctls->n_ctls; ++n) listed += col.ctls->ctls[n] == c;
                    EXPECT_EQ(listed, 1) << letters[k] << name;
                    EXPECT_EQ(c->hdr->n_added, 1u) << letters[k] << name;
                }
                EXPECT_EQ(found, 1) << letters[k] << name;
            }
        }
        EXPECT_EQ(n_sets(col.ctls->be_ctl[0], 2), 1);
    }
}

TEST(EphDbNames, TableNameOfAControlHeader) {
    struct Case {
        uint32_t gnss, type, be, rep;
        const char* name;
        const char* table;
    } cases[] = {
        {0, 1, 0, 0, "GPS_D", "KX_EPH_GPS_BE_GPS_D_ORG"},
        {2, 1, 1, 0, "GAL_F", "KX_EPH_GAL_BE__GAL_F_ORG"},
        {1, 1, 0, 1, "GLO", "KX_EPH_GLO_BE_GLO_TCB"},
        {5, 0, 0, 2, "BDS", "KX_EPH_BDS_ALM_BDS_ALM"},
        {6, 2, 0, 1, "ORB", "KX_EPH_IRNSS_PE_ORB_TCB"},
        {3, 3, 0, 1, "S", "KX_EPH_SBAS_PEP_S_TCB"},
        {4, 1, 3, 0, "QZSS_L1C", "KX_EPH_QZSS_BE____QZSS_L1C_ORG"},
        {9, 7, 0, 5, "X", "KX_EPH_UNK_UNK_X_UNK"},
    };
    for (const Case& c : cases) {
        Eph_CtlHeader h{};
        h.id = c.gnss | c.type << 8 | c.be << 16 | c.rep << 24;
        std::strncpy(h.name, c.name, sizeof h.name - 1);
        char out[256];
        ASSERT_EQ(KXEPHDB_TableName(&h, out, sizeof out), KXEPHDB_OK);
        EXPECT_STREQ(out, c.table);
    }
    // A full 16-character name, a sub-type of 255 and a short buffer.
    Eph_CtlHeader h{};
    h.id = 0 | 1u << 8 | 255u << 16;
    std::memset(h.name, 'N', sizeof h.name);
    char out[400];
    ASSERT_EQ(KXEPHDB_TableName(&h, out, sizeof out), KXEPHDB_OK);
    EXPECT_EQ(std::strlen(out), 7 + 4 + 3 + 255 + 16 + 4);
    char small[10];
    ASSERT_EQ(KXEPHDB_TableName(&h, small, sizeof small), KXEPHDB_OK);
    EXPECT_STREQ(small, "KX_EPH_GP");
    EXPECT_EQ(KXEPHDB_TableName(nullptr, out, sizeof out), KXEPHDB_NO_TABLE_ARG);
}

}  // namespace
