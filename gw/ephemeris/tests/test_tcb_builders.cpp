// Headers of the Tchebycheff sets the six builders make: reference time and
// week per system (sub-span 0 and 1), layout kind, issues of data, accuracy,
// span and series degrees, health; and the reference times' week wrap.
#include <cstring>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// The GPS orbit of the fixture under another system's numbering.
template <typename T>
void copy_orbit(const GPS_KXEPH& g, T* e) {
    // Only the Keplerian elements, the harmonic corrections and the first two clock coefficients
    // are copied. Every other field keeps the value its init call gave it, so each test sets PRN,
    // week, reference times and issues itself.
    e->DN = g.DN;
    e->M0 = g.M0;
    e->E = g.E;
    e->ROOTA = g.ROOTA;
    e->CIC = g.CIC;
    e->CRC = g.CRC;
    e->CIS = g.CIS;
    e->CRS = g.CRS;
    e->CUC = g.CUC;
    e->CUS = g.CUS;
    e->OMEGA0 = g.OMEGA0;
    e->OMEGA = g.OMEGA;
    e->I0 = g.I0;
    e->OMEGADOT = g.OMEGADOT;
    e->IDOT = g.IDOT;
    e->AF0 = g.AF0;
    e->AF1 = g.AF1;
}

// Expected header for one builder. For GPS, QZSS, NavIC and BeiDou, time1 is time0 plus the span;
// for Galileo it equals time0.
struct Expect {
    int32_t week;
    double time0, time1;  // TIME with sub-span 0 and 1
    uint8_t kind;
    char sys;
    uint32_t iode, iodc;
    float ura;
    // In every case below, half is span/2 plus the 300 s overlap, e.g. 14400/2 + 300 = 7500.
    double span, half;
    int32_t orbit, rel;
};

// Builds sub-spans 0 and 1 from the same record with one workspace pointer. The first build leaves
// ws set and the second reuses it, so it is freed only after the loop.
void check(const char* what, int (*make)(Eph_Control*, void*, Eph_FitWs**, uint32_t, Eph_TcbSet*), void* rec,
           const Expect& x) {
    SCOPED_TRACE(what);
    Eph_FitWs* ws = nullptr;
    for (uint32_t iods = 0; iods < 2; ++iods) {
        Eph_TcbSet t{};
        // The control argument is null, so the builders get only the record, the workspace, the
        // sub-span number and the output set.
        ASSERT_EQ(make(nullptr, rec, &ws, iods, &t), 0);
        EXPECT_EQ(t.WEEK, x.week);
        EXPECT_EQ(t.TIME, iods ? x.time1 : x.time0);
        EXPECT_EQ(t.IODS, iods);
        EXPECT_EQ(t.KIND, x.kind);
        EXPECT_EQ(t.SYS, x.sys);
        EXPECT_EQ(t.FLAGS, 1);
        EXPECT_EQ(t.IODE, x.iode);
        EXPECT_EQ(t.IODC, x.iodc);
        // URA is compared exactly, so the expectations hold the float of the accuracy field: DURA
        // 2.8 is expected as 2.8f.
        EXPECT_EQ(t.URA, x.ura);
        EXPECT_EQ(t.T_SPAN, x.span);
        EXPECT_EQ(t.T_OVERLAP, 300.0);
        EXPECT_EQ(t.T_HALF, x.half);
        EXPECT_EQ(t.CLOCK_ORDER, 2);
        EXPECT_EQ(t.ORBIT_ORDER, x.orbit);
        EXPECT_EQ(t.REL_ORDER, x.rel);
        EXPECT_EQ(t.HEALTH, 0);
        // The fit residual of the x coordinate must stay under 1 cm.
        EXPECT_LT(t.S_X, 0.01);
    }
    kx_eph_fitws_free(&ws);
}

TEST(TcbBuilders, HeadersPerSystem) {
    const GPS_KXEPH g0 = gps_from_row(kNavG02);
    GPS_KXEPH g = g0;
    g.WEEK = 1590;
    g.DURA = 2.8;
    check("GPS", kx_eph_gps_make_tcb, &g, {1590, 352800, 352800 + 14400, 0, 'G', 101, 101, 2.8f, 14400, 7500, 13, 4});

    QZSS_KXEPH j;
    kx_eph_init_qzss_set(&j);
    copy_orbit(g0, &j);
    j.PRN = 195;
    j.WEEK = 1590;
    j.T0E = j.T0C = 352800;
    j.IODE = 12;
    j.IODC = 524;
    j.DURA = 4.85;
    check("QZSS", kx_eph_qzss_make_tcb, &j, {1590, 352800, 352800 + 7200, 4, 'J', 12, 524, 4.85f, 7200, 3900, 11, 4});

    IRNSS_KXEPH n;
    kx_eph_init_irnss_set(&n);
    copy_orbit(g0, &n);
    n.PRN = 3;
    // NavIC week 566 comes out as GPS week 1590, 1024 weeks on, and the centre is 3600 s past T0E,
    // at 356400.
    n.WEEK = 566;
    n.T0E = n.T0C = 352800;
    n.IODEC = n.IODEC_C = 17;
    n.DURA = 6.7;
    check("NavIC", kx_eph_irnss_make_tcb, &n, {1590, 356400, 356400 + 7200, 6, 'I', 17, 17, 6.7f, 7200, 3900, 11, 4});

    // Galileo: the sub-span does not move the set.
    GAL_KXEPH e;
    kx_eph_init_gal_set(&e);
    copy_orbit(g0, &e);
    e.PRN = 11;
    e.WEEK = 566;
    e.T0E = e.T0C = 352800;
    e.IODNAV = 77;
    e.DSISA = 3.12;
    e.DATA_SOURCE = 517;
    // Galileo week 566 likewise gives 1590. The centre 358200 is T0E plus half the 10800 s span,
    // for both sub-spans.
    check("Galileo", kx_eph_gal_make_tcb, &e, {1590, 358200, 358200, 3, 'E', 77, 77, 3.12f, 10800, 5700, 14, 4});

    // BeiDou: its time is GPS time - 14 s.
    BDS_KXEPH c;
    kx_eph_init_bds_set(&c);
    copy_orbit(g0, &c);
    c.PRN = 21;
    c.WEEK = 234;
    // 352784 + 14 = 352798 in GPS time, and plus 3600 gives the expected centre 356398. Week 234
    // becomes 1590.
    c.T0E = c.T0C = 352784;
    c.IOD = 99;
    c.DURA = 2.4;
    check("BeiDou", kx_eph_bds_make_tcb, &c, {1590, 356398, 356398 + 7200, 5, 'C', 99, 99, 2.4f, 7200, 3900, 11, 4});
    // A reference time that the 14 s carry into the next GPS week.
    c.T0E = c.T0C = 604792;
    // 604792 + 14 = 604806 passes the week's 604800 s, giving week 1591 and 6 s; plus 3600 gives
    // 3606.
    check("BeiDou at the week's end", kx_eph_bds_make_tcb, &c,
          {1591, 3606, 3606 + 7200, 5, 'C', 99, 99, 2.4f, 7200, 3900, 11, 4});
}

TEST(TcbBuilders, GlonassHeaderAndHealth) {
    GLO_KXEPH r = glo_slot9_record();
    // Fills the derived fields, among them WEEK and TOEC, from week 2348 and the receive time; the
    // header is compared with those fields.
    kx_eph_glo_complete_set(&r, 2348, 464718.0);
    Eph_FitWs* ws = nullptr;
    Eph_TcbSet t{};
    ASSERT_EQ(kx_eph_glo_make_tcb(nullptr, &r, &ws, 0, &t), 0);
    EXPECT_EQ(t.WEEK, r.WEEK);
    EXPECT_EQ(t.TIME, static_cast<double>(r.TOEC));
    EXPECT_EQ(t.IODE, 49u);  // 44100 / 900
    EXPECT_EQ(t.IODC, 49u);
    EXPECT_EQ(t.SYS, 'R');
    EXPECT_EQ(t.KIND, EPH_TCB_KIND_GLO);
    // The GLONASS set carries FLAGS 3 and the frequency number, where the other systems carry
    // FLAGS 1.
    EXPECT_EQ(t.FLAGS, 3);
    EXPECT_EQ(t.FREQ_NUMBER, -2);
    // The accuracy comes from DFT.
    EXPECT_EQ(t.URA, static_cast<float>(r.DFT));
    // T_HALF 1200 is 1800/2 plus the 300 s overlap.
    EXPECT_EQ(t.T_SPAN, 1800.0);
    EXPECT_EQ(t.T_HALF, 1200.0);
    EXPECT_EQ(t.ORBIT_ORDER, 7);
    EXPECT_EQ(t.REL_ORDER, 0);
    kx_eph_fitws_free(&ws);

    // An unhealthy broadcast set gives an unhealthy representation.
    GPS_KXEPH g = gps_from_row(kNavG02);
    g.WEEK = 1590;
    // A broadcast health of 1 must come out as -1 in the representation.
    g.HEALTH = 1;
    ASSERT_EQ(kx_eph_gps_make_tcb(nullptr, &g, &ws, 0, &t), 0);
    EXPECT_EQ(t.HEALTH, -1);
    kx_eph_fitws_free(&ws);
}

}  // namespace
