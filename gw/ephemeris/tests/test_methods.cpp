// Per-type members of the broadcast controls: time order, validity windows,
// satellite numbers, the Galileo data-source rule, and the registered RTCM 3
// encoder slots of every kind of control.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "ephemeris/kx_eph_result.h"
#include "ephemeris_testing/eph_test_util.h"
#include "kx_eph_methods.h"

namespace {

// Each Ctl owns a fresh collection. c is that collection's broadcast control for the given system
// index.
struct Ctl {
    EphTestCollection col;
    Eph_Control* c;
    explicit Ctl(int gnss) : c(col.be(gnss)) {}
};

TEST(Methods, GpsTimeOrderAndWindow) {
    Ctl g(0);
    GPS_KXEPH a, b;
    kx_eph_init_gps_set(&a);
    a.WEEK = 2300;
    a.FIT_LENGTH = 14400;
    b = a;
    a.T0E = a.T0C = 7200;
    b.T0E = b.T0C = 7184;
    a.IODE = 1;
    EXPECT_EQ(g.c->m.cmp_time(&a, &b), 16);  // within 90 s the order is reversed
    b.T0E = b.T0C = 7200 + 3600;
    // Beyond 90 s the result is b minus a: 10800 - 7200 = 3600.
    EXPECT_EQ(g.c->m.cmp_time(&a, &b), 3600);
    b = a;
    EXPECT_EQ(g.c->m.cmp_time(&a, &b), 0);

    int16_t wf, wt;
    double tf, tt;
    int32_t tag = -1;
    // The window is centred on the rounded hour 7200. Half the 14400 s fit gives a start of 0 -
    // 0.1 = -0.1 in week 2300 and an end of 14400.
    a.T0E = 7168;  // 32 s below the hour
    g.c->m.set_window(&a, &wf, &tf, &wt, &tt, &tag);
    EXPECT_EQ(wf, 2300);
    EXPECT_DOUBLE_EQ(tf, -0.1);
    EXPECT_EQ(tt, 14400.0);
    EXPECT_EQ(tag, 4);
    // Centred on T0E instead, the start is 7140 - 7200 = -60 s. That wraps to 604740 - 0.1 in week
    // 2299, and the end is 7140 + 7200 = 14340.
    a.T0E = 7140;  // 60 s below: centred on T0E
    g.c->m.set_window(&a, &wf, &tf, &wt, &tt, &tag);
    EXPECT_DOUBLE_EQ(tf, 7140.0 - 7200.0 + 604800.0 - 0.1);
    EXPECT_EQ(wf, 2299);
    EXPECT_EQ(tt, 14340.0);
    EXPECT_EQ(tag, 0);
    double corr = 0;
    a.T0C = 7200;
    a.AF0 = 1e-3;
    // With only AF0 set in the record, the corrected time is 7300 - 1e-3.
    g.c->m.clk_corr_time(g.c, 2300, &a, &corr, 7300.0);
    EXPECT_DOUBLE_EQ(corr, 7300.0 - 1e-3);
}

TEST(Methods, GalileoWindowAndDataSource) {
    Ctl e(2);
    GAL_KXEPH g{};
    g.WEEK = 1200;
    g.T0E = 600000;
    g.FIT_LENGTH = 14400;
    int16_t wf, wt;
    double tf, tt;
    // The Galileo window opens 0.1 s before T0E and runs for FIT_LENGTH: 600000 + 14400 wraps to
    // 9600 in the next week. The weeks come out as WEEK + 1024, 2224 and 2225.
    e.c->m.set_window(&g, &wf, &tf, &wt, &tt, nullptr);
    EXPECT_EQ(wf, 2224);
    EXPECT_DOUBLE_EQ(tf, 599999.9);
    EXPECT_EQ(wt, 2225);
    EXPECT_EQ(tt, 9600.0);
    // 0x201 and 0x204 give 0 and 0x202 gives 1. 0x203, 0 and 0x200 give 255.
    for (auto [ds, t] : {std::pair{0x201, 0}, {0x204, 0}, {0x202, 1}, {0x203, 255}, {0, 255}, {0x200, 255}})
        EXPECT_EQ(kx_eph_gal_data_source_type(ds), t) << ds;
}

TEST(Methods, SatelliteNumbers) {
    Ctl s(3), q(4);
    // SBAS numbers start at 120 with 39 slots, so 158 is slot 38 and 159 is out of range. QZSS
    // starts at 193 with 10 slots, so slot 9 is 202 and slot 10 is refused.
    EXPECT_EQ(s.c->m.sv_of_prn(158), 38);
    EXPECT_EQ(s.c->m.sv_of_prn(159), -1);
    EXPECT_EQ(q.c->m.prn_of_sv(9), 202);
    EXPECT_EQ(q.c->m.prn_of_sv(10), -1);
    Ctl c(5);
    BDS_KXEPH a{}, b{};
    a.T0E = b.T0E = 3600;
    a.IOD = 1;
    b.IOD = 3;
    // With equal T0E the order comes from the IOD: 3 - 1 = 2.
    EXPECT_EQ(c.c->m.cmp_time(&a, &b), 2);
    EXPECT_EQ(c.c->m.get_iode(&b), 3u);
    // Difference records: b - a, satellite number from a.
    a.PRN = 7;
    b.PRN = 9;
    b.AF0 = 2e-6;
    BDS_KXEPH d{};
    c.c->m.diff_set(&a, &b, &d);
    EXPECT_EQ(d.PRN, 7);
    // The IOD difference is 3 - 1 = 2, and AF0 is 2e-6 - 0.
    EXPECT_EQ(d.IOD, 2);
    EXPECT_EQ(d.AF0, 2e-6);
}

// Every kind of control of every system maps the system's satellite numbers
// onto its slots, and gets the members of its kind.
TEST(Methods, MembersOfEveryControlKind) {
    // First satellite number and slot count for each system index 0 to 6.
    struct Sys {
        int first, count;
    } const sys[7] = {{1, 64}, {1, 64}, {1, 36}, {120, 39}, {193, 10}, {1, 64}, {1, 14}};
    struct Kind {
        uint8_t eph, rep;
    } const kinds[] = {{EPH_TYPE_BE, EPH_REP_ORG},
                       {EPH_TYPE_BE, EPH_REP_TCB},
                       {EPH_TYPE_PEP, EPH_REP_TCB},
                       {EPH_TYPE_ALM, EPH_REP_ALM}};
    EphTestCollection col;
    for (uint8_t g = 0; g < 7; ++g) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(testing::Message() << "system " << +g << " type " << +k.eph << " rep " << +k.rep);
            Eph_Control* c = nullptr;
            const int rc = kx_eph_new_ctl(col.ctls, &c, g, k.eph, k.rep, 1, "X", 1, "ITRF", 0, 4, 0);
            // SBAS, index 3, cannot have Tchebycheff controls.
            if (g == 3 && k.rep == EPH_REP_TCB) {
                EXPECT_EQ(rc, KX_EPH_BAD_GNSS);
                continue;
            }
            ASSERT_EQ(rc, 0);
            const Eph_Methods& m = c->m;
            const int first = sys[g].first, n = sys[g].count;
            EXPECT_EQ(c->hdr->max_sv, n);
            EXPECT_EQ(m.sv_of_prn(first), 0);
            EXPECT_EQ(m.sv_of_prn(first + n - 1), n - 1);
            EXPECT_EQ(m.sv_of_prn(first - 1), -1);
            EXPECT_EQ(m.sv_of_prn(first + n), -1);
            EXPECT_EQ(m.prn_of_sv(0), first);
            EXPECT_EQ(m.prn_of_sv(n - 1), first + n - 1);
            EXPECT_EQ(m.prn_of_sv(n), -1);
            EXPECT_EQ(m.prn_of_sv(-1), -1);
            // The set-handling members exist only for original-representation broadcast controls.
            // clk_corr_time is given only to GPS, on_set_added only to GLONASS, and get_rep_iode
            // only to precise controls.
            const bool be = k.rep == EPH_REP_ORG, precise = k.eph == EPH_TYPE_PEP;
            EXPECT_NE(m.sv_of_set, nullptr);
            EXPECT_NE(m.cmp_time, nullptr);
            EXPECT_NE(m.eval, nullptr);
            EXPECT_NE(m.set_window, nullptr);
            EXPECT_EQ(m.get_iode != nullptr, k.eph != EPH_TYPE_ALM);
            EXPECT_EQ(m.get_accuracy != nullptr, k.eph != EPH_TYPE_ALM);
            for (const void* p : {(const void*)m.cmp_content, (const void*)m.diff_set, (const void*)m.check_set,
                                  (const void*)m.complete_set, (const void*)m.new_set, (const void*)m.free_set})
                EXPECT_EQ(p != nullptr, be);
            EXPECT_EQ(m.clk_corr_time != nullptr, be && g == 0);
            EXPECT_EQ(c->on_set_added != nullptr, be && g == 1);
            EXPECT_EQ(c->get_rep_iode != nullptr, precise);
            kx_eph_free_ctl(&c);
        }
    }
}

// Records at the far ends of their week (GLONASS: four-year period) field
// order by saturated differences, and the evaluators take any pair of weeks:
// no difference of two such fields overflows.
TEST(Methods, FarOffWeeksOrderAndEvaluate) {
    using SetWeek = void (*)(void* rec, int32_t w);
    // Each entry writes the extreme value into that system's week field. For SBAS it also goes
    // into DOW.
    const std::pair<int, SetWeek> systems[] = {
        {0, [](void* r, int32_t w) { static_cast<GPS_KXEPH*>(r)->WEEK = w; }},
        {1, [](void* r, int32_t w) { static_cast<GLO_KXEPH*>(r)->N4YEAR = w; }},
        {2, [](void* r, int32_t w) { static_cast<GAL_KXEPH*>(r)->WEEK = w; }},
        {3,
         [](void* r, int32_t w) {
             static_cast<SBAS_KXEPH*>(r)->WEEK = w;
             static_cast<SBAS_KXEPH*>(r)->DOW = w;
         }},
        {4, [](void* r, int32_t w) { static_cast<QZSS_KXEPH*>(r)->WEEK = w; }},
        {5, [](void* r, int32_t w) { static_cast<BDS_KXEPH*>(r)->WEEK = w; }},
        {6, [](void* r, int32_t w) { static_cast<IRNSS_KXEPH*>(r)->WEEK = w; }},
    };
    for (const auto& [gnss, set_week] : systems) {
        Ctl c(gnss);
        // Zeroed buffers as large as the largest record. The INT32_MIN and INT32_MAX weeks differ
        // by more than an int32 can hold, so the order must saturate to 0x7fffffff.
        alignas(8) unsigned char lo[sizeof(GLO_KXEPH)] = {}, hi[sizeof(GLO_KXEPH)] = {};
        set_week(lo, INT32_MIN);
        set_week(hi, INT32_MAX);
        EXPECT_EQ(c.c->m.cmp_time(lo, hi), 0x7fffffff) << gnss;
        EXPECT_EQ(c.c->m.cmp_time(hi, lo), -0x7fffffff) << gnss;
        if (gnss == 1) continue;  // the GLONASS evaluator refuses such a set by its day
        Eph_SvState st{};
        for (int32_t week : {INT32_MIN, INT32_MAX}) {
            // The results are not checked. The calls must only complete for both extreme weeks.
            c.c->m.eval(nullptr, week, 1, lo, &st, nullptr, 0.0);
            c.c->m.eval(nullptr, week, 1, hi, &st, nullptr, 0.0);
        }
    }
    Ctl g(0);
    GPS_KXEPH e{};
    e.WEEK = INT32_MAX;
    double corr = 0.0;
    // The week gap from INT32_MAX to INT32_MIN must still give a finite correction.
    EXPECT_EQ(g.c->m.clk_corr_time(g.c, INT32_MIN, &e, &corr, 0.0), 0);
    EXPECT_TRUE(std::isfinite(corr));
}

// Encoder slots from the process-wide registration: a control takes the
// members registered when it is created and keeps them; broadcast controls
// (both Galileo sub-types) get their system's member, precise controls the
// precise one, Tchebycheff and almanac controls none.
template <int G>
int fake_encode(const void*, int* len, uint8_t**) {
    *len = G;
    return 0;
}
int fake_encode_rep(Eph_Control*, const void*, int*, uint8_t**) { return 0; }

TEST(Methods, RegisteredRtcmEncodersFillLaterControls) {
    // Resets the registration when the test ends, even after a failed ASSERT, so other tests never
    // see the fake encoders.
    struct Clear {
        ~Clear() { kx_eph_set_rtcm_encoders(nullptr, nullptr); }
    } clear;
    kx_eph_set_rtcm_encoders(nullptr, nullptr);
    EphTestCollection col;
    auto make = [&](uint8_t gnss, uint8_t eph_type, uint8_t be_type, uint8_t rep) {
        Eph_Control* c = nullptr;
        EXPECT_EQ(kx_eph_new_ctl_x(col.ctls, &c, gnss, eph_type, be_type, rep, 1, "X", 1, "ITRF", 0, 4, 0), 0);
        return c;
    };
    Eph_Control* before_be = make(0, EPH_TYPE_BE, 0, EPH_REP_ORG);
    Eph_Control* before_pe = make(0, EPH_TYPE_PE, 0, EPH_REP_TCB);
    EXPECT_EQ(before_be->m.rtcm_encode, nullptr);
    EXPECT_EQ(before_pe->rtcm_encode_rep, nullptr);
    EXPECT_EQ(kx_eph_be_rtcm_encoder(0, EPH_TYPE_BE, 0), nullptr);

    // fake_encode<G> writes G as the length, so each system's slot is a distinct function that can
    // be told apart.
    const EphRtcmEncode be[EPH_NGNSS] = {fake_encode<0>, fake_encode<1>, fake_encode<2>, fake_encode<3>,
                                         fake_encode<4>, fake_encode<5>, fake_encode<6>};
    kx_eph_set_rtcm_encoders(be, fake_encode_rep);
    // Controls made before registration stay empty, so members are copied at creation and not
    // looked up later.
    EXPECT_EQ(before_be->m.rtcm_encode, nullptr);
    EXPECT_EQ(before_pe->rtcm_encode_rep, nullptr);

    std::vector<Eph_Control*> made{before_be, before_pe};
    for (uint8_t g = 0; g < EPH_NGNSS; ++g) {
        SCOPED_TRACE(static_cast<int>(g));
        EXPECT_EQ(kx_eph_be_rtcm_encoder(g, EPH_TYPE_BE, 0), be[g]);
        // Sub-type 1 gets an encoder only for Galileo, index 2.
        EXPECT_EQ(kx_eph_be_rtcm_encoder(g, EPH_TYPE_BE, 1), g == 2 ? be[2] : nullptr);
        EXPECT_EQ(kx_eph_be_rtcm_encoder(g, EPH_TYPE_ALM, 0), nullptr);
        EXPECT_EQ(kx_eph_be_rtcm_encoder(g, EPH_TYPE_PE, 0), nullptr);
        Eph_Control* c = made.emplace_back(make(g, EPH_TYPE_BE, 0, EPH_REP_ORG));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->m.rtcm_encode, be[g]);
        EXPECT_EQ(c->rtcm_encode_rep, nullptr);
        Eph_Control* alm = made.emplace_back(make(g, EPH_TYPE_ALM, 0, EPH_REP_ALM));
        EXPECT_EQ(alm->m.rtcm_encode, nullptr);
        EXPECT_EQ(alm->rtcm_encode_rep, nullptr);
        if (g == 3) continue;  // SBAS has no Tchebycheff or precise controls
        for (const uint8_t t : {EPH_TYPE_BE, EPH_TYPE_PE, EPH_TYPE_PEP}) {
            Eph_Control* r = made.emplace_back(make(g, t, 0, EPH_REP_TCB));
            EXPECT_EQ(r->m.rtcm_encode, nullptr);
            // Tchebycheff controls of the precise kinds get the representation encoder, but
            // broadcast ones do not.
            EXPECT_EQ(r->rtcm_encode_rep, t == EPH_TYPE_BE ? nullptr : fake_encode_rep);
        }
    }
    Eph_Control* fnav = made.emplace_back(make(2, EPH_TYPE_BE, 1, EPH_REP_ORG));
    EXPECT_EQ(fnav->m.rtcm_encode, be[2]);
    EXPECT_EQ(kx_eph_be_rtcm_encoder(7, EPH_TYPE_BE, 0), nullptr);

    // Clearing leaves the controls made meanwhile as they are.
    kx_eph_set_rtcm_encoders(nullptr, nullptr);
    EXPECT_EQ(kx_eph_be_rtcm_encoder(0, EPH_TYPE_BE, 0), nullptr);
    Eph_Control* after = made.emplace_back(make(0, EPH_TYPE_BE, 0, EPH_REP_ORG));
    EXPECT_EQ(after->m.rtcm_encode, nullptr);
    // made[2] is the GPS broadcast control made while the fakes were registered, and it keeps
    // be[0] after the clear.
    EXPECT_EQ(made[2]->m.rtcm_encode, be[0]);
    // kx_eph_free_ctl receives the address of the loop's copy of each pointer.
    for (Eph_Control* c : made) kx_eph_free_ctl(&c);
}

}  // namespace
