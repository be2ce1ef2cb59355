// Test support on the broadcast ephemeris records: typed broadcast records, a
// small RINEX 2 GPS navigation reader and a collection with broadcast controls.
#pragma once

#include <cmath>
#include <cstdlib>
#include <istream>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_records/kx_eph_records.h"

// One GPS navigation record as a RINEX file gives it (10-bit week).
struct NavRow {
    // week10 is the week with 1024 already taken off, and toe and toc are seconds of week. acc_m
    // is the accuracy in metres, which gps_from_row turns into a URA index.
    int prn, week10, toe, toc, iode, iodc, health;
    // The values come straight from the file, in its units: seconds and their rates for the clock
    // terms, metres for the radial and along-track harmonics, and radians for the angles.
    double tgd, af2, af1, af0, dn, m0, e, roota, cic, crc, cis, crs, cuc, cus, omega0, omega, i0, omegadot, idot, acc_m;
    // fit is 0 when the file's fit interval is at most 4 hours and 1 otherwise, as
    // read_rinex2_gps_nav sets it.
    int fit;
};

// GPS 02 and 05 of 2010-07-01 02:00 (broadcast file of that day).
inline constexpr NavRow kNavG02 = {2,
                                   566,
                                   352800,
                                   352800,
                                   101,
                                   101,
                                   0,
                                   -1.722946763040e-08,
                                   0.0,
                                   3.183231456210e-12,
                                   2.691317349670e-04,
                                   5.190930352230e-09,
                                   2.707841338840e+00,
                                   9.606440085920e-03,
                                   5.153599622730e+03,
                                   -2.179294824600e-07,
                                   2.439687500000e+02,
                                   5.774199962620e-08,
                                   3.478125000000e+01,
                                   1.782551407810e-06,
                                   6.563961505890e-06,
                                   -1.274648128180e+00,
                                   3.097511687110e+00,
                                   9.393498703670e-01,
                                   -8.248200344950e-09,
                                   1.203621508020e-10,
                                   2.0,
                                   0};
// This row shares week, toe and toc with kNavG02, so tests can use both satellites at one epoch.
inline constexpr NavRow kNavG05 = {5,
                                   566,
                                   352800,
                                   352800,
                                   66,
                                   66,
                                   0,
                                   -8.847564458850e-09,
                                   0.0,
                                   -2.728484105320e-12,
                                   -1.069763675330e-05,
                                   4.627692895550e-09,
                                   -1.943024358400e+00,
                                   1.815700903540e-03,
                                   5.153730506900e+03,
                                   -3.166496753690e-08,
                                   2.486250000000e+02,
                                   -3.725290298460e-09,
                                   -1.365625000000e+01,
                                   -6.593763828280e-07,
                                   6.791204214100e-06,
                                   -2.146429554610e-01,
                                   2.427728337430e-01,
                                   9.581346279590e-01,
                                   -8.081050495430e-09,
                                   -4.268034814460e-10,
                                   2.0,
                                   0};

// A broadcast GLONASS state (km, km/s) of a satellite in its orbit.
inline void set_glo_test_state(GLO_KXEPH* e) {
    // The units are km and km/s, as the GLONASS record holds them.
    e->X = 7003.0087890625;
    e->Y = -12206.626953125;
    e->Z = 21280.765625;
    e->XDOT = 0.7835416793823242;
    e->YDOT = 2.804253101348877;
    e->ZDOT = 1.352514982223511;
}

// A broadcast GLONASS record of slot 9, channel -2, t_b 12:15, in that orbit.
inline GLO_KXEPH glo_slot9_record() {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = 9;
    e.FREQ_NUMBER = -2;
    // T_B 44100 s is 12*3600 + 15*60, that is 12:15, and T_K 43200 s is 12:00.
    e.T_B = 44100;
    e.T_K = 43200;
    set_glo_test_state(&e);
    return e;
}

// The record is initialised first, so any field not copied from the row keeps its init value. WEEK
// stays the 10-bit week of the row.
inline GPS_KXEPH gps_from_row(const NavRow& r) {
    GPS_KXEPH e;
    kx_eph_init_gps_set(&e);
    e.PRN = r.prn;
    e.WEEK = r.week10;
    e.T0E = r.toe;
    e.T0C = r.toc;
    e.IODE = r.iode;
    e.IODC = r.iodc;
    e.HEALTH = r.health;
    e.TGD = r.tgd;
    e.AF2 = r.af2;
    e.AF1 = r.af1;
    e.AF0 = r.af0;
    e.DN = r.dn;
    e.M0 = r.m0;
    e.E = r.e;
    e.ROOTA = r.roota;
    e.CIC = r.cic;
    e.CRC = r.crc;
    e.CIS = r.cis;
    e.CRS = r.crs;
    e.CUC = r.cuc;
    e.CUS = r.cus;
    e.OMEGA0 = r.omega0;
    e.OMEGA = r.omega;
    e.I0 = r.i0;
    e.OMEGADOT = r.omegadot;
    e.IDOT = r.idot;
    // The file's accuracy in metres is turned into the broadcast URA index.
    e.URA = kx_eph_gps_ura_index(r.acc_m);
    e.FIT = r.fit;
    return e;
}

// A NavIC record of satellite 3 in the orbit of a GPS record (NavIC weeks
// count like Galileo's: GPS week - 1024).
inline IRNSS_KXEPH irnss_from_gps(const GPS_KXEPH& g, int32_t gps_week) {
    // The record is value-initialised and then given its init values, so fields not copied here,
    // AF2 among them, take what init gives them.
    IRNSS_KXEPH n{};
    kx_eph_init_irnss_set(&n);
    n.PRN = 3;
    // For example, GPS week 1590 becomes NavIC week 566.
    n.WEEK = gps_week - 1024;
    // Both times are taken from the GPS T0E, so the clock reference equals the ephemeris epoch
    // even when the GPS T0C differs from it.
    n.T0E = n.T0C = g.T0E;
    n.IODEC = n.IODEC_C = 17;
    n.TGD = g.TGD;
    n.AF0 = g.AF0;
    n.AF1 = g.AF1;
    n.DN = g.DN;
    n.M0 = g.M0;
    n.E = g.E;
    n.ROOTA = g.ROOTA;
    n.CIC = g.CIC;
    n.CRC = g.CRC;
    n.CIS = g.CIS;
    n.CRS = g.CRS;
    n.CUC = g.CUC;
    n.CUS = g.CUS;
    n.OMEGA0 = g.OMEGA0;
    n.OMEGA = g.OMEGA;
    n.I0 = g.I0;
    n.OMEGADOT = g.OMEGADOT;
    n.IDOT = g.IDOT;
    n.URA = 2;
    return n;
}

// Reads a 19-column field starting at column at, turning the Fortran D exponent into E so strtod
// accepts it. A short line or unreadable text gives 0.0, which cannot be told apart from a real
// zero.
inline double rinex_num(const std::string& l, size_t at) {
    if (l.size() < at + 19) return 0.0;
    std::string s = l.substr(at, 19);
    for (char& c : s)
        if (c == 'D' || c == 'd') c = 'E';
    return std::strtod(s.c_str(), nullptr);
}

// GPS records of a RINEX 2 navigation file.
inline std::vector<NavRow> read_rinex2_gps_nav(std::istream& in) {
    std::vector<NavRow> rows;
    std::string line;
    // The header is skipped up to END OF HEADER. Without that line the whole stream is used up and
    // no rows come back.
    while (std::getline(in, line))
        if (line.find("END OF HEADER") != std::string::npos) break;
    std::string b[8];
    // Each record is eight lines long. A record cut short at the end of the stream, or a first
    // line shorter than 22 characters, ends reading without an error.
    while (std::getline(in, b[0])) {
        bool ok = true;
        for (int k = 1; k < 8 && ok; ++k) ok = static_cast<bool>(std::getline(in, b[k]));
        if (!ok || b[0].size() < 22) break;
        double v[31] = {};
        for (int k = 0; k < 3; ++k) v[k] = rinex_num(b[0], 22 + 19 * k);
        for (int l = 1; l < 8; ++l)
            for (int k = 0; k < 4; ++k) v[3 + (l - 1) * 4 + k] = rinex_num(b[l], 3 + 19 * k);
        const int hh = std::atoi(b[0].substr(11, 3).c_str());
        const int day = std::atoi(b[0].substr(8, 3).c_str());
        NavRow r{};
        r.prn = std::atoi(b[0].substr(0, 2).c_str());
        // For example, file week 1590 becomes week10 566.
        r.week10 = static_cast<int>(v[21]) - 1024;
        r.toe = static_cast<int>(v[11]);
        // The clock time is rebuilt from the epoch line's day (columns 8-10), hour and minute, and
        // its seconds are left out. For example, day 1 at 02:00 gives 345600 + 0 + 7200 = 352800,
        // as in kNavG02.
        r.toc = 345600 + (day - 1) * 86400 + hh * 3600 + std::atoi(b[0].substr(14, 3).c_str()) * 60;
        r.iode = static_cast<int>(v[3]);
        r.iodc = static_cast<int>(v[26]);
        r.health = static_cast<int>(v[24]);
        r.tgd = v[25], r.af2 = v[2], r.af1 = v[1], r.af0 = v[0], r.dn = v[5], r.m0 = v[6];
        r.e = v[8], r.roota = v[10], r.cic = v[12], r.crc = v[16], r.cis = v[14], r.crs = v[4];
        r.cuc = v[7], r.cus = v[9], r.omega0 = v[13], r.omega = v[17], r.i0 = v[15];
        r.omegadot = v[18], r.idot = v[19], r.acc_m = v[23];
        // v[28] is the fit interval in hours.
        r.fit = v[28] <= 4 ? 0 : 1;
        rows.push_back(r);
    }
    return rows;
}

// A local collection whose broadcast controls are entered in its tables.
struct EphTestCollection {
    // The controls are owned: they are created by the constructor and freed by the destructor, so
    // copying is deleted to avoid a double free.
    Eph_Gnss_Ctls* ctls = nullptr;
    explicit EphTestCollection(uint16_t sets_kept = 4) { kx_eph_gnss_new_ctls(&ctls, 0, "mirvo", "xxxx", sets_kept); }
    ~EphTestCollection() { kx_eph_gnss_free_ctls(&ctls); }
    EphTestCollection(const EphTestCollection&) = delete;
    EphTestCollection& operator=(const EphTestCollection&) = delete;

    // Creates the broadcast control of one system on first use and returns the cached one after
    // that. It gives nullptr when creation fails. gnss indexes the seven-entry names table, so it
    // must lie in 0..6.
    Eph_Control* be(int gnss) {
        if (ctls->be_ctl[gnss]) return ctls->be_ctl[gnss];
        static const char* names[7] = {"GPS_D", "GLO", "GAL_I", "SBAS", "QZSS_D", "BDS", "IRNSS"};
        Eph_Control* c = nullptr;
        if (kx_eph_new_ctl(ctls, &c, static_cast<uint8_t>(gnss), EPH_TYPE_BE, EPH_REP_ORG, 1, names[gnss], 1, "ITRF", 0,
                           ctls->sets_kept, 0) != 0)
            return nullptr;
        // The new control is entered in the control list, the per-system table and type row 0 of
        // the per-type table, so lookups through any of them find it.
        ctls->ctls[ctls->n_ctls++] = c;
        ctls->be_ctl[gnss] = c;
        ctls->be_type_ctl[0][gnss] = c;
        return c;
    }
    // System index 0 is the GPS entry of names.
    Eph_Control* gps() { return be(0); }
};
