// Ephemeris day files: the first load of a day file that holds two hours of
// broadcast sets of GPS, GLONASS, Galileo and BeiDou (opening the file,
// reading its master table, attaching controls, querying and adding the sets
// valid at the time, one per satellite, through the navigation-message
// intake), and a call in a minute already loaded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_ephdb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/ephdb_writer.h"

namespace {

// 2010-07-01 (day 182) is Thursday of GPS week 1590; the load is at 09:05.
constexpr int32_t kWeek = 1590;
constexpr double kDay = 4 * 86400.0;
constexpr double kLoad = kDay + 9 * 3600.0 + 300.0;
constexpr int64_t kWeekSeconds = int64_t{kWeek} * 604800;
constexpr int kSatellites = 32 + 24 + 30 + 40;

struct Writer {
    ephdb_test::DayFile file;
    int64_t seq = 1;
    explicit Writer(const std::string& path) : file(path) {}
    // A set valid from its time for one interval.
    template <typename R>
    void add(const std::string& table, const R& rec, int prn, double toe, double interval) {
        ephdb_test::SetRow row;
        row.tseq = seq++;
        row.t_from = kWeekSeconds + static_cast<int64_t>(toe);
        row.t_to = row.t_from + static_cast<int64_t>(interval);
        row.sv_idx = prn;
        row.w_appr = kWeek;
        row.t_appr = toe + 30.0;
        row.set = &rec;
        row.len = static_cast<int>(sizeof rec);
        file.add_set(table, row);
    }
    template <typename R>
    void table(const std::string& name, int gnss, const char* origin) {
        ephdb_test::TableDef t;
        t.name = name;
        t.gnss = gnss;
        t.origin = origin;
        t.sz_of_set = static_cast<int>(sizeof(R));
        file.add_table(t);
    }
};

// The day file of 08:00 to 10:00: GPS every two hours, GLONASS every 30 min,
// Galileo every 10 min, BeiDou every hour.
void write_day(const std::string& dir) {
    Writer w(ephdb_test::day_path(dir, 2010, 182));
    w.file.exec("BEGIN;");
    w.table<GPS_KXEPH>("KX_EPH_GPS_BE_GPS_D_ORG", 0, "GPS_D");
    w.table<GLO_KXEPH>("KX_EPH_GLO_BE_GLO_ORG", 1, "GLO");
    w.table<GAL_KXEPH>("KX_EPH_GAL_BE_GAL_I_ORG", 2, "GAL_I");
    w.table<BDS_KXEPH>("KX_EPH_BDS_BE_BDS_ORG", 5, "BDS");
    const double from = kDay + 8 * 3600.0;
    for (int prn = 1; prn <= 32; ++prn) {
        GPS_KXEPH g = gps_from_row(kNavG02);
        g.PRN = prn;
        g.M0 = std::remainder(g.M0 + 0.19 * prn, 2 * M_PI);
        g.T0E = g.T0C = from;
        g.IODE = g.IODC = prn * 7 % 256;
        w.add("KX_EPH_GPS_BE_GPS_D_ORG", g, prn, from, 7200.0);
    }
    for (int prn = 1; prn <= 24; ++prn)
        for (int k = 0; k < 4; ++k) {
            GLO_KXEPH r = glo_slot9_record();
            r.SV_NUMBER = prn;
            r.T_B = 40500 + 1800 * k;  // Moscow time of day of the centre: 08:15 UTC and on
            r.T_K = r.T_B - 900;
            w.add("KX_EPH_GLO_BE_GLO_ORG", r, prn, from + 1800.0 * k + 15.0, 1800.0);
        }
    for (int prn = 1; prn <= 30; ++prn)
        for (int k = 0; k < 12; ++k) {
            GAL_KXEPH e;
            kx_eph_init_gal_set(&e);
            e.PRN = prn;
            e.WEEK = kWeek - 1024;
            e.T0E = e.T0C = static_cast<int32_t>(from) + 600 * k;
            e.IODNAV = (prn * 12 + k) % 1024;
            e.E = 0.0002;
            e.ROOTA = 5440.6;
            e.I0 = 0.97;
            e.M0 = std::remainder(0.21 * prn, 2 * M_PI);
            e.SISA = 107;
            e.DATA_SOURCE = 517;
            w.add("KX_EPH_GAL_BE_GAL_I_ORG", e, prn, from + 600.0 * k, 600.0);
        }
    for (int prn = 6; prn <= 45; ++prn)
        for (int k = 0; k < 2; ++k) {
            BDS_KXEPH c;
            kx_eph_init_bds_set(&c);
            c.PRN = prn;
            c.WEEK = kWeek - 1356;
            c.T0E = c.T0C = static_cast<int32_t>(from) + 3600 * k;  // BeiDou time, 14 s behind
            c.AODE = c.AODC = (prn + k) % 32;
            c.E = 0.001;
            c.ROOTA = 5282.6;
            c.I0 = 0.96;
            c.M0 = std::remainder(0.17 * prn, 2 * M_PI);
            w.add("KX_EPH_BDS_BE_BDS_ORG", c, prn, from + 3600.0 * k + 14.0, 3600.0);
        }
    w.file.exec("COMMIT;");
}

int stored(Eph_Gnss_Ctls* c) {
    int n = 0;
    for (const int g : {0, 1, 2, 5}) {
        const Eph_Control* be = c->be_ctl[g];
        if (be)
            for (int sv = 0; sv < be->hdr->max_sv; ++sv) n += static_cast<int>(be->hdr->sv[sv].n_sets);
    }
    return n;
}

void BM_DayFileLoad(benchmark::State& state) {
    ephdb_test::TempDir tmp;
    write_day(tmp.path);
    int sets = 0;
    bool failed = false;
    for (auto _ : state) {
        state.PauseTiming();
        Eph_Gnss_Ctls* ctls = nullptr;
        kx_eph_gnss_new_ctls(&ctls, 0, "bench", "bench", 4);
        KXEPHDB_Ctl* db = nullptr;
        KXEPHDB_NewDbCtl(&db, tmp.path.c_str(), 0);
        state.ResumeTiming();
        const int rc = KXEPHDB_LoadEphSets(db, ctls, kWeek, kLoad);
        state.PauseTiming();
        sets = stored(ctls);
        // One set per satellite of the file: 32 + 24 + 30 + 40.
        failed |= rc != 0 || sets != kSatellites;
        KXEPHDB_FreeDbCtl(&db);
        kx_eph_gnss_free_fit_ws(ctls);
        kx_eph_gnss_free_ctls(&ctls);
        state.ResumeTiming();
    }
    if (failed) state.SkipWithError("a load failed or missed a satellite");
    state.counters["sets"] = sets;
}
BENCHMARK(BM_DayFileLoad)->Unit(benchmark::kMillisecond);

void BM_SameMinuteCall(benchmark::State& state) {
    ephdb_test::TempDir tmp;
    write_day(tmp.path);
    Eph_Gnss_Ctls* ctls = nullptr;
    kx_eph_gnss_new_ctls(&ctls, 0, "bench", "bench", 4);
    KXEPHDB_Ctl* db = nullptr;
    KXEPHDB_NewDbCtl(&db, tmp.path.c_str(), 0);
    int failed = KXEPHDB_LoadEphSets(db, ctls, kWeek, kLoad) != 0 || stored(ctls) != kSatellites;
    double t = 0.0;
    for (auto _ : state) {
        failed |= KXEPHDB_LoadEphSets(db, ctls, kWeek, kLoad + t);
        t = t < 50.0 ? t + 0.1 : 0.0;
    }
    if (failed) state.SkipWithError("the load or a call failed");
    KXEPHDB_FreeDbCtl(&db);
    kx_eph_gnss_free_fit_ws(ctls);
    kx_eph_gnss_free_ctls(&ctls);
}
BENCHMARK(BM_SameMinuteCall)->Unit(benchmark::kNanosecond);

}  // namespace
