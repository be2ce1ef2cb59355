// Day-file fixtures of the database tests: one valid broadcast record of each
// system with its time, the GPS-seconds window around it, and a control with
// a collection over a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_ephdb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/ephdb_writer.h"
#include "gnss_base/gnss_consts.h"

namespace ephdb_fixture {

// A broadcast record of one system, its reception time and its day file.
struct SysRecord {
    char letter;
    int gnss;
    int prn;
    int32_t week;
    double sow;
    int year, doy;
    std::vector<unsigned char> bytes;
    const char* origin;
};

inline int64_t gps_seconds(int32_t week, double sow) {
    return int64_t{week} * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(std::floor(sow + 0.5));
}

template <typename R>
std::vector<unsigned char> bytes_of(const R& r) {
    std::vector<unsigned char> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// GPS 02 of 2010-07-01 02:00 and records of the other systems made from
// known-good elements (2010-07-01 is day 182, 2025-01-10 day 10).
inline std::vector<SysRecord> seven_systems() {
    std::vector<SysRecord> v;
    const GPS_KXEPH g = gps_from_row(kNavG02);
    v.push_back({'G', 0, 2, 1590, 349800.0, 2010, 182, bytes_of(g), "GPS_D"});

    GLO_KXEPH r = glo_slot9_record();
    r.YDOTDOT = 1.862645149230957e-09;
    r.ZDOTDOT = -5.587935447692871e-09;
    r.TAU = 3.5e-5;
    r.GAMMA = 1.8e-12;
    v.push_back({'R', 1, 9, 2348, 464718.0, 2025, 10, bytes_of(r), "GLO"});

    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    e.PRN = 11;
    e.WEEK = 1324;  // 2348 - 1024
    e.T0E = e.T0C = 36000;
    e.IODNAV = 100;
    e.E = 0.0002;
    e.ROOTA = 5440.6;
    e.I0 = 0.97;
    e.SISA = 107;
    e.DATA_SOURCE = 517;
    v.push_back({'E', 2, 11, 2348, 35000.0, 2025, 5, bytes_of(e), "GAL_I"});

    SBAS_KXEPH s;
    kx_eph_init_sbas_set(&s);
    s.PRN = 137;
    s.IODN = 5;
    s.T0 = 3600;
    s.X = 42164e3 * std::cos(2.4);
    s.Y = 42164e3 * std::sin(2.4);
    v.push_back({'S', 3, 137, 1590, 349800.0, 2010, 182, bytes_of(s), "SBAS"});

    QZSS_KXEPH j = gps_from_row(kNavG02);
    j.PRN = 194;
    v.push_back({'J', 4, 194, 1590, 349800.0, 2010, 182, bytes_of(j), "QZSS_D"});

    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    c.PRN = 20;
    c.WEEK = 992;  // 2348 - 1356
    c.T0E = c.T0C = 36000;
    c.E = 0.001;
    c.ROOTA = 5282.6;
    c.I0 = 0.96;
    v.push_back({'C', 5, 20, 2348, 35000.0, 2025, 5, bytes_of(c), "BDS"});

    const IRNSS_KXEPH n = irnss_from_gps(g, 1590);
    v.push_back({'I', 6, 3, 1590, 349800.0, 2010, 182, bytes_of(n), "IRNSS"});
    return v;
}

// The broadcast table of a record's system.
inline ephdb_test::TableDef broadcast_table(const SysRecord& r) {
    ephdb_test::TableDef t;
    t.name = std::string("KX_EPH_") + r.letter + "_BE_" + r.origin + "_ORG";
    t.gnss = r.gnss;
    t.origin = r.origin;
    t.sz_of_set = static_cast<int>(r.bytes.size());
    return t;
}

// A set row valid for two hours around the record's time.
inline ephdb_test::SetRow row_of(const SysRecord& r, int64_t tseq) {
    ephdb_test::SetRow row;
    row.tseq = tseq;
    row.t_from = gps_seconds(r.week, r.sow) - 3600;
    row.t_to = gps_seconds(r.week, r.sow) + 3600;
    row.sv_idx = r.prn;
    row.w_appr = r.week;
    row.t_appr = r.sow;
    row.set = r.bytes.data();
    row.len = static_cast<int>(r.bytes.size());
    return row;
}

// The newest stored record of a satellite in a control, or null.
inline const unsigned char* newest_set(Eph_Control* ctl, int prn) {
    if (!ctl || !ctl->m.sv_of_prn) return nullptr;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return nullptr;
    Eph_Set* s = kx_eph_node(ctl, sv, ctl->hdr->sv[sv].newest);
    return s ? s->set : nullptr;
}

inline int n_sets(Eph_Control* ctl, int prn) {
    if (!ctl || !ctl->m.sv_of_prn) return 0;
    const int sv = ctl->m.sv_of_prn(prn);
    return sv < 0 || sv >= ctl->hdr->max_sv ? 0 : static_cast<int>(ctl->hdr->sv[sv].n_sets);
}

// A database control over a directory.
struct DbCtl {
    KXEPHDB_Ctl* ctl = nullptr;
    explicit DbCtl(const std::string& dir, int32_t verbose = 0) {
        EXPECT_EQ(KXEPHDB_NewDbCtl(&ctl, dir.c_str(), verbose), KXEPHDB_OK);
    }
    ~DbCtl() { KXEPHDB_FreeDbCtl(&ctl); }
    DbCtl(const DbCtl&) = delete;
    DbCtl& operator=(const DbCtl&) = delete;

    int days() const {
        int n = 0;
        for (const KXEPHDB_DayDb* d : ctl->day) n += d != nullptr;
        return n;
    }
};

}  // namespace ephdb_fixture
