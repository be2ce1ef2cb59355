// Tchebycheff sets against the broadcast evaluation, span edges, and the
// navigation-message intake: result codes per system, derived sets,
// progress markers and the GLONASS store order.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

constexpr uint16_t kGpsWeek = 1590;  // 2010-07-01
// Receive time 3000 s before 352800, the centre the GPS sets of kNavG02 are expected to have.
constexpr double kGpsRx = 352800.0 - 3000.0;

// GLONASS record for slot 9 with frequency number -2, reference time tb and T_K 900 s earlier. The
// test helper sets the state vector; the accelerations and clock terms are set here. Slot 9 is
// held at index 8 in every control.
GLO_KXEPH glo_set(int tb) {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = 9;
    e.FREQ_NUMBER = -2;
    e.T_B = tb;
    e.T_K = tb - 900;
    set_glo_test_state(&e);
    e.YDOTDOT = 1.862645149230957e-09;
    e.ZDOTDOT = -5.587935447692871e-09;
    e.TAU = 3.5e-5;
    e.GAMMA = 1.8e-12;
    return e;
}
constexpr uint16_t kGloWeek = 2348;  // 2025-01-10
constexpr double kGloRx = 464718.0;

struct Collection {
    // kept is the number of sets each control keeps per satellite. A creation failure is recorded
    // as a test failure and does not abort.
    explicit Collection(uint16_t kept = 4) { EXPECT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcv", kept), 0); }
    ~Collection() {
        // The fit workspaces are freed before the controls they serve.
        kx_eph_gnss_free_fit_ws(c);
        kx_eph_gnss_free_ctls(&c);
    }
    // Gives 0 for a control that was never created, so derived controls can be counted without a
    // null test. sv is the zero-based index, e.g. PRN 2 is 1.
    int n_sets(Eph_Control* ctl, int sv) const { return ctl ? static_cast<int>(ctl->hdr->sv[sv].n_sets) : 0; }
    Eph_Gnss_Ctls* c = nullptr;
};

// Largest distance between the Tchebycheff and the broadcast state over the
// accepted span, in steps of 30 s; also the clock difference.
struct Agreement {
    double pos = 0, clk = 0;
};
// With the GPS numbers, half = 7200 + 300 = 7500 s, and the loop samples 501 instants from -7500
// to +7500.
Agreement compare(Eph_Control* be, void* rec, Eph_Control* rep, Eph_TcbSet* set) {
    Agreement a;
    const double half = set->T_SPAN / 2 + set->T_OVERLAP;
    for (double dt = -half; dt <= half; dt += 30.0) {
        int32_t week = set->WEEK;
        double sow = set->TIME + dt;
        // Times before the week's start move into the previous week, because the evaluators take
        // week and seconds of week.
        if (sow < 0) {
            sow += 604800;
            --week;
        }
        Eph_SvState b{}, t{};
        // Both evaluations must succeed at every sample. A failure is recorded, but the loop goes
        // on.
        EXPECT_EQ(be->m.eval(be, week, 0, rec, &b, nullptr, sow), 0);
        EXPECT_EQ(kx_eph_tcb_eval(rep, week, 0, set, &t, nullptr, sow), 0);
        double d2 = 0;
        for (int i = 0; i < 3; ++i) d2 += (b.pos[i] - t.pos[i]) * (b.pos[i] - t.pos[i]);
        a.pos = std::fmax(a.pos, std::sqrt(d2));
        a.clk = std::fmax(a.clk, std::fabs(b.clk_bias - t.clk_bias));
    }
    return a;
}

Eph_TcbSet* newest_tcb(Eph_Control* rep, int sv) {
    // Returns null when the satellite has no newest node; otherwise the stored bytes are read as a
    // Tchebycheff set.
    Eph_Set* s = kx_eph_node(rep, sv, rep->hdr->sv[sv].newest);
    return s ? reinterpret_cast<Eph_TcbSet*>(s->set) : nullptr;
}

TEST(Tcheb, GpsSetFollowsTheBroadcastOrbitAndClock) {
    Collection col;
    GPS_KXEPH g = gps_from_row(kNavG02);
    // Storing the GPS set also builds its Tchebycheff set in be_rep_ctl[0], where PRN 2 is index
    // 1.
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    Eph_Control* be = col.c->be_ctl[0];
    Eph_Control* rep = col.c->be_rep_ctl[0];
    ASSERT_NE(rep, nullptr);
    Eph_TcbSet* t = newest_tcb(rep, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->KIND, EPH_TCB_KIND_GPS);
    EXPECT_EQ(t->WEEK, 1590);
    EXPECT_EQ(t->TIME, 352800.0);
    EXPECT_EQ(t->T_HALF, 7500.0);
    EXPECT_EQ(t->ORBIT_ORDER, 13);
    EXPECT_EQ(t->REL_ORDER, 4);
    EXPECT_EQ(t->IODE, 101u);
    EXPECT_LT(t->S_X, 1e-3);
    EXPECT_LT(t->S_CLOCK, 1e-12);
    Eph_Set* node = kx_eph_node(be, 1, be->hdr->sv[1].newest);
    const Agreement a = compare(be, node->set, rep, t);
    const double sig = std::fmax(t->S_X, std::fmax(t->S_Y, t->S_Z));
    // The orbit bound is four times the largest coordinate sigma, plus 0.1 mm.
    EXPECT_LT(a.pos, 4 * sig + 1e-4) << "sigma " << sig;
    // The clock bound uses the sum of the clock and relativistic sigmas.
    EXPECT_LT(a.clk, 4 * (t->S_CLOCK + t->S_REL) + 1e-12);
    // The relativistic term is reproduced.
    Eph_SvState b{}, s{};
    // 353000 is 200 s past the centre, inside the span.
    ASSERT_EQ(be->m.eval(be, 1590, 0, node->set, &b, nullptr, 353000.0), 0);
    ASSERT_EQ(kx_eph_tcb_eval(rep, 1590, 0, t, &s, nullptr, 353000.0), 0);
    EXPECT_NEAR(s.rel_clk, b.rel_clk, 1e-11);
    // Both bits of mask 0x5 must be set in the state's valid word.
    EXPECT_EQ(s.valid & 0x5u, 0x5u);
}

TEST(Tcheb, SpanEdgesAndInvalidKind) {
    Collection col;
    GPS_KXEPH g = gps_from_row(kNavG02);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    Eph_Control* rep = col.c->be_rep_ctl[0];
    Eph_TcbSet t{};  // the control stores the GPS record size only
    std::memcpy(&t, newest_tcb(rep, 1), rep->hdr->sz_of_set);
    // For GPS, 7200 + 300 + 0.2 = 7500.2 s. Evaluation is accepted up to this distance and refused
    // with -1 one millisecond beyond it, on both sides.
    const double edge = t.T_SPAN / 2 + t.T_OVERLAP + 0.2;
    Eph_SvState s{};
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK, 0, &t, &s, nullptr, t.TIME + edge), 0);
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK, 0, &t, &s, nullptr, t.TIME - edge), 0);
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK, 0, &t, &s, nullptr, t.TIME + edge + 0.001), -1);
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK, 0, &t, &s, nullptr, t.TIME - edge - 0.001), -1);
    // Across the week boundary the week counts.
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK + 1, 0, &t, &s, nullptr, t.TIME - 604800.0), 0);
    t.KIND = 7;
    std::memset(&s, 0, sizeof s);
    // An unknown KIND returns -3, yet the state still carries the week, time and system of the
    // request.
    EXPECT_EQ(kx_eph_tcb_eval(rep, t.WEEK, 0, &t, &s, nullptr, t.TIME + 10), -3);
    EXPECT_EQ(s.week, t.WEEK);
    EXPECT_EQ(s.tow, t.TIME + 10);
    EXPECT_EQ(s.sys, EPH_SV_SYS_GPS);
}

TEST(Tcheb, SetAtTheStartOfTheWeekSamplesTheWeekBefore) {
    Collection col;
    GPS_KXEPH g = gps_from_row(kNavG02);
    kx_eph_gps_complete_set(&g, kGpsWeek, kGpsRx);
    // With reference times at 0 s, the span starts 7500 s back, in week 1589.
    g.T0E = g.T0C = 0;
    Eph_TcbSet t{};
    Eph_FitWs* ws = nullptr;
    ASSERT_EQ(kx_eph_gps_make_tcb(nullptr, &g, &ws, 0, &t), 0);
    EXPECT_EQ(t.WEEK, 1590);
    EXPECT_EQ(t.TIME, 0.0);
    Eph_SvState b{}, s{};
    // 604800 - 7500 in week 1589 is the first instant of the span.
    ASSERT_EQ(kx_eph_gps_eval(nullptr, 1589, 0, &g, &b, nullptr, 604800.0 - 7500.0), 0);
    ASSERT_EQ(kx_eph_tcb_eval(nullptr, 1589, 0, &t, &s, nullptr, 604800.0 - 7500.0), 0);
    EXPECT_LT(std::fabs(b.pos[0] - s.pos[0]), 0.01);
    // IODS 1 centres the set one span later.
    Eph_TcbSet t1{};
    ASSERT_EQ(kx_eph_gps_make_tcb(nullptr, &g, &ws, 1, &t1), 0);
    // Sub-span 1 is centred one span later: 0 + 14400.
    EXPECT_EQ(t1.TIME, 14400.0);
    EXPECT_EQ(t1.IODS, 1u);
    kx_eph_fitws_free(&ws);
    // Freeing sets the workspace pointer to null.
    EXPECT_EQ(ws, nullptr);
}

TEST(Tcheb, GlonassSetHasNoRelativisticTerm) {
    Collection col;
    GLO_KXEPH e = glo_set(44100);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 9, &e, kGloRx, kGloWeek, 0, 0, nullptr), 0);
    // GLONASS uses index 1 of the per-system controls.
    Eph_Control* rep = col.c->be_rep_ctl[1];
    ASSERT_NE(rep, nullptr);
    Eph_TcbSet* t = newest_tcb(rep, 8);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->FLAGS, 3);
    EXPECT_EQ(t->FREQ_NUMBER, -2);
    EXPECT_EQ(t->REL_ORDER, 0);
    Eph_SvState s{};
    ASSERT_EQ(kx_eph_tcb_eval(rep, t->WEEK, 0, t, &s, nullptr, t->TIME + 100), 0);
    EXPECT_EQ(s.rel_clk, 0.0);
    double c, c1, c2;
    // The clock is the Tchebycheff series alone, evaluated at the normalised time 100/T_HALF, so
    // it must equal the evaluator's bias exactly.
    cheb_eval_1(t->CLOCK_ORDER, kx_eph_tcb_clk(t), &c, &c1, &c2, 100 / t->T_HALF, t->T_HALF);
    EXPECT_EQ(s.clk_bias, c);
    Eph_Control* be = col.c->be_ctl[1];
    Eph_Set* node = kx_eph_node(be, 8, be->hdr->sv[8].newest);
    const Agreement a = compare(be, node->set, rep, t);
    // The GLONASS bound adds 1 mm, where the GPS bound adds 0.1 mm.
    EXPECT_LT(a.pos, 4 * std::fmax(t->S_X, std::fmax(t->S_Y, t->S_Z)) + 1e-3);
}

// The almanac derived on intake: elements of the broadcast orbit, and a
// position within the J2-only model's error of the broadcast one at the
// reference time.
TEST(Intake, AlmanacFromGpsSet) {
    Collection col;
    GPS_KXEPH g = gps_from_row(kNavG05);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 5, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    // Intake of the first GPS set creates the almanac control.
    Eph_Control* alm = col.c->alm_ctl[0];
    ASSERT_NE(alm, nullptr);
    EXPECT_STREQ(alm->hdr->name, "GPS_A");
    Eph_Set* n = kx_eph_node(alm, 4, alm->hdr->sv[4].newest);
    ASSERT_NE(n, nullptr);
    const auto* a = reinterpret_cast<const Eph_Almanac*>(n->set);
    EXPECT_EQ(a->prn, 5);
    EXPECT_EQ(a->sys_letter, 'G');
    // The semi-major axis must lie within 20 km of ROOTA squared, and eccentricity and inclination
    // within 2e-3.
    EXPECT_NEAR(a->a, g.ROOTA * g.ROOTA, 20e3);
    EXPECT_NEAR(a->e, g.E, 2e-3);
    EXPECT_NEAR(a->i, g.I0, 2e-3);
    Eph_SvState s{}, b{};
    // Both positions are evaluated at the almanac's own week and time.
    ASSERT_EQ(alm->m.eval(alm, a->week, 0, n->set, &s, nullptr, a->time), 0);
    Eph_Control* be = col.c->be_ctl[0];
    ASSERT_EQ(be->m.eval(be, a->week, 0, kx_eph_node(be, 4, be->hdr->sv[4].newest)->set, &b, nullptr, a->time), 0);
    double d2 = 0;
    for (int i = 0; i < 3; ++i) d2 += (b.pos[i] - s.pos[i]) * (b.pos[i] - s.pos[i]);
    EXPECT_LT(std::sqrt(d2), 5e3);
}

TEST(Intake, ArgumentsAndControlsPerSystem) {
    Collection col;
    int counter = 2000;
    GPS_KXEPH g = gps_from_row(kNavG02);
    // A zero in the argument after the letter gives 15099.
    EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'G', 0, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr, nullptr, nullptr,
                                            &counter),
              15099);
    // A sub-type of 255 gives 15076.
    EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'G', 1, 255, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr, nullptr,
                                            nullptr, &counter),
              15076);
    // Both refusals leave the progress marker at its starting value of 2000.
    EXPECT_EQ(counter, 2000);
    // Control-only calls.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 0, nullptr, 0, 0, 0, 0, nullptr), 0);
    ASSERT_NE(col.c->be_ctl[1], nullptr);
    EXPECT_STREQ(col.c->be_ctl[1]->hdr->name, "GLO");
    const uint32_t n = col.c->n_ctls;
    // Repeating the call creates no further control.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 0, nullptr, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(col.c->n_ctls, n);
    // An unknown letter with a set also returns 0.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'X', 1, 0, 1, &g, 0, 0, 0, 0, nullptr), 0);
    // Sub-types that cannot be created or are refused.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 2, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 15004);
    EXPECT_EQ(col.c->be_type_ctl[2][0], nullptr);
    struct Case {
        char letter;
        uint8_t be;
    } refused[] = {{'G', 4}, {'J', 4}, {'R', 1}, {'C', 1}, {'I', 1}, {'S', 1}, {'E', 2}};
    // Each of these letter and sub-type pairs is refused with 15076.
    for (const auto& c : refused)
        EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, c.letter, 1, c.be, 0, nullptr, 0, 0, 0, 0, nullptr), 15076)
            << c.letter;
    // Galileo: the sub-type from the data source.
    GAL_KXEPH e{};
    e.DATA_SOURCE = 0x3;
    // With sub-type 254 the sub-type comes from DATA_SOURCE. 0x3 is refused, as is a null set,
    // while 0x2 creates the control at be_type_ctl[1][2].
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'E', 1, 254, 0, &e, 0, 0, 0, 0, nullptr), 15076);
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'E', 1, 254, 0, nullptr, 0, 0, 0, 0, nullptr), 15076);
    e.DATA_SOURCE = 0x2;
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'E', 1, 254, 0, &e, 0, 0, 0, 0, nullptr), 0);
    ASSERT_NE(col.c->be_type_ctl[1][2], nullptr);
    EXPECT_STREQ(col.c->be_type_ctl[1][2]->hdr->name, "GAL_F");
    // SBAS keeps 16 times the collection's sets.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'S', 1, 0, 0, nullptr, 0, 0, 0, 0, nullptr), 0);
    // With 4 kept sets per collection, 16 × 4 = 64.
    EXPECT_EQ(col.c->be_ctl[3]->hdr->sets_kept, 64);
    // A stored GPS set, then the same again.
    counter = 2000;
    EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'G', 1, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr, nullptr, nullptr,
                                            &counter),
              0);
    // Success also leaves the marker unchanged.
    EXPECT_EQ(counter, 2000);
    GPS_KXEPH again = gps_from_row(kNavG02);
    // A second identical set returns 15009 and adds no almanac or representation.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 2, &again, kGpsRx, kGpsWeek, 0, 0, nullptr), 15009);
    EXPECT_EQ(col.n_sets(col.c->alm_ctl[0], 1), 1);
    EXPECT_EQ(col.n_sets(col.c->be_rep_ctl[0], 1), 1);
    // A set that fails its checks.
    GPS_KXEPH bad = gps_from_row(kNavG05);
    bad.E = 0.5;
    // An eccentricity of 0.5 fails the checks, and nothing is stored at index 4.
    EXPECT_NE(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 5, &bad, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    EXPECT_EQ(col.n_sets(col.c->be_ctl[0], 4), 0);
}

TEST(Intake, CollectionFlagsSkipDerivedSets) {
    Collection col;
    // With both flags set, the derived controls are never created, while the broadcast set is
    // still stored.
    col.c->flags |= EPH_FLAG_NO_BE_REP | EPH_FLAG_NO_BE_ALM;
    GPS_KXEPH g = gps_from_row(kNavG02);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'G', 1, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    EXPECT_EQ(col.c->be_rep_ctl[0], nullptr);
    EXPECT_EQ(col.c->alm_ctl[0], nullptr);
    EXPECT_EQ(col.n_sets(col.c->be_ctl[0], 1), 1);
}

// Number of new-set callbacks; the test that uses it resets it first.
int g_callbacks = 0;
void count_cb(Eph_Control*, const void*, uint16_t, const char*, const char*, uint32_t, double, void*) { ++g_callbacks; }

// GLONASS: a duplicate and a set the store refuses leave nothing behind;
// the markers show where the call ended.
TEST(Intake, GlonassStoreComesFirst) {
    // Two kept sets per satellite, so after two stores the list is full.
    Collection col(2);
    col.c->new_set_cb = count_cb;
    g_callbacks = 0;
    int counter = 2000;
    GLO_KXEPH a = glo_set(44100);
    ASSERT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'R', 1, 0, 9, &a, kGloRx, kGloWeek, 0, 0, nullptr, nullptr, nullptr,
                                            &counter),
              0);
    EXPECT_EQ(counter, 2000);
    // Each stored set gives one callback.
    EXPECT_EQ(g_callbacks, 1);
    GLO_KXEPH dup = glo_set(44100);
    EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'R', 1, 0, 9, &dup, kGloRx, kGloWeek, 0, 0, nullptr, nullptr,
                                            nullptr, &counter),
              15009);
    // The duplicate ends with marker 2360 and gives no callback.
    EXPECT_EQ(counter, 2360);
    EXPECT_EQ(g_callbacks, 1);
    GLO_KXEPH b = glo_set(45900);  // T_B an odd number of quarter hours
    // The receive time is 1800 s later, matching the later T_B.
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 9, &b, kGloRx + 1800, kGloWeek, 0, 0, nullptr), 0);
    EXPECT_EQ(g_callbacks, 2);
    Eph_Control* be = col.c->be_ctl[1];
    const int alm_before = col.n_sets(col.c->alm_ctl[1], 8);
    const int rep_before = col.n_sets(col.c->be_rep_ctl[1], 8);
    EXPECT_EQ(col.n_sets(be, 8), 2);
    // Older than the oldest kept set of the full list: the store refuses it.
    GLO_KXEPH old = glo_set(42300);
    counter = 2000;
    EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'R', 1, 0, 9, &old, kGloRx, kGloWeek, 0, 0, nullptr, nullptr,
                                            nullptr, &counter),
              15009);
    // Refusal by the store ends with marker 2430, distinct from the duplicate's 2360, and leaves
    // the almanac and representation counts as they were.
    EXPECT_EQ(counter, 2430);
    EXPECT_EQ(g_callbacks, 2);
    EXPECT_EQ(col.n_sets(be, 8), 2);
    EXPECT_EQ(col.n_sets(col.c->alm_ctl[1], 8), alm_before);
    EXPECT_EQ(col.n_sets(col.c->be_rep_ctl[1], 8), rep_before);
    // A set that fails its checks.
    GLO_KXEPH bad = glo_set(47700);
    // An X of 1e6 fails the checks, and no callback follows.
    bad.X = 1e6;
    EXPECT_NE(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 9, &bad, kGloRx, kGloWeek, 0, 0, nullptr), 0);
    EXPECT_EQ(g_callbacks, 2);
}

}  // namespace

namespace {

// Members of the Tchebycheff and precise controls.
TEST(TcbMembers, TimeOrderWindowsAndIssues) {
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "t", "r", 4), 0);
    Eph_Control* gps = nullptr;
    Eph_Control* pe = nullptr;
    // Creates a broadcast control and a precise control with the Tchebycheff representation
    // directly, without intake.
    ASSERT_EQ(kx_eph_new_ctl(c, &gps, 0, EPH_TYPE_BE, EPH_REP_TCB, 1, "GPS_D", 1, "ITRF", 64, 4, 0), 0);
    ASSERT_EQ(kx_eph_new_ctl(c, &pe, 0, EPH_TYPE_PE, EPH_REP_TCB, 1, "ORB", 1, "ITRF", 64, 4, 0), 0);
    // Creation fills the members; filling them again changes nothing.
    EXPECT_EQ(gps->m.eval, kx_eph_tcb_eval);
    EXPECT_EQ(pe->m.eval, kx_eph_tcb_eval);
    // Only the precise control gets get_rep_iode; the broadcast one leaves it null, as checked at
    // the end.
    ASSERT_NE(pe->get_rep_iode, nullptr);
    ASSERT_EQ(kx_eph_tcb_fill_methods(gps), 0);
    ASSERT_EQ(kx_eph_tcb_fill_methods(pe), 0);
    Eph_TcbSet a{}, b{};
    a.PRN = b.PRN = 3;
    a.WEEK = b.WEEK = 2000;
    a.T_SPAN = b.T_SPAN = 14400;
    a.TIME = 7200;
    b.TIME = 7184;
    // PRN 3 maps to index 2.
    EXPECT_EQ(gps->m.sv_of_set(&a), 2);
    EXPECT_EQ(gps->m.cmp_time(&a, &a), 0);
    // The result is a.TIME - b.TIME = 7200 - 7184.
    EXPECT_EQ(gps->m.cmp_time(&a, &b), 16);  // within 90 s: reversed
    b.TIME = 10800;
    // Beyond 90 s the result is b minus a: 10800 - 7200 = 3600.
    EXPECT_EQ(gps->m.cmp_time(&a, &b), 3600);
    b.WEEK = 2001;
    b.TIME = 0;
    // Across weeks: (2001, 0) minus (2000, 7200) gives 604800 - 7200 = 597600.
    EXPECT_EQ(gps->m.cmp_time(&a, &b), 604800 - 7200);
    // GPS window about the nearest full hour, the start 0.1 s early.
    a.TIME = 7168;
    a.T_SPAN = 14400;
    int16_t wf, wt;
    double tf, tt;
    int32_t tag = -1;
    // 7168 rounds to the hour 7200. Subtracting half of 14400 gives 0, and the 0.1 s shift gives
    // -0.1; the end is 7200 + 7200 = 14400.
    ASSERT_EQ(gps->m.set_window(&a, &wf, &tf, &wt, &tt, &tag), 0);
    EXPECT_EQ(wf, 2000);
    EXPECT_DOUBLE_EQ(tf, -0.1);  // taken off after the normalisation
    EXPECT_DOUBLE_EQ(tt, 14400);
    a.TIME = 3600 + 7200;
    // 10800 is already a full hour, so the window runs from 3600 - 0.1 to 18000. The GPS tag is 0.
    ASSERT_EQ(gps->m.set_window(&a, &wf, &tf, &wt, &tt, &tag), 0);
    EXPECT_EQ(wf, 2000);
    EXPECT_DOUBLE_EQ(tf, 3600 - 0.1);
    EXPECT_DOUBLE_EQ(tt, 3600 + 14400);
    EXPECT_EQ(tag, 0);
    // Precise sets: the sub-span number decides first.
    Eph_TcbSet p = a, q = a;
    p.IODS = 1;
    q.IODS = 2;
    // With equal times, IODS 1 against IODS 2 gives 1 and the reverse gives -1. Equal IODS and
    // times give 0.
    EXPECT_EQ(pe->m.cmp_time(&p, &q), 1);
    EXPECT_EQ(pe->m.cmp_time(&q, &p), -1);
    q.IODS = 1;
    EXPECT_EQ(pe->m.cmp_time(&p, &q), 0);
    ASSERT_EQ(pe->m.set_window(&p, &wf, &tf, &wt, &tt, &tag), 0);
    // For the precise set with IODS 1, the tag is 1, and so is get_rep_iode.
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(pe->get_rep_iode(&p), 1);
    p.IODE = 44;
    p.URA = 0.25f;
    // get_iode returns IODE, and get_accuracy returns URA widened to double; 0.25 is exact in
    // float.
    EXPECT_EQ(pe->m.get_iode(&p), 44u);
    EXPECT_EQ(pe->m.get_accuracy(&p), 0.25);
    EXPECT_EQ(gps->get_rep_iode, nullptr);
    // Controls made with kx_eph_new_ctl are freed on their own, before the collection.
    kx_eph_free_ctl(&gps);
    kx_eph_free_ctl(&pe);
    kx_eph_gnss_free_ctls(&c);
}

// The collection's release alone frees everything the intake made, the fit
// workspaces of the Tchebycheff sets included (the leak check sees the
// rest), and a precise set enters a new control without further setup.
TEST(TcbMembers, CollectionReleaseFreesFitWorkspaces) {
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "t", "r", 4), 0);
    GPS_KXEPH g = gps_from_row(kNavG02);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(c, 'G', 1, 0, 2, &g, kGpsRx, kGpsWeek, 0, 0, nullptr), 0);
    GLO_KXEPH r = glo_set(44100);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(c, 'R', 1, 0, 9, &r, kGloRx, kGloWeek, 0, 0, nullptr), 0);
    // A workspace per system exists once a GPS set and a GLONASS set have been fitted.
    ASSERT_NE(c->tcb_ws[0], nullptr);
    ASSERT_NE(c->tcb_ws[1], nullptr);
    ASSERT_NE(c->be_rep_ctl[0], nullptr);
    Eph_TcbSet p{};
    p.PRN = 2;
    p.WEEK = kGpsWeek;
    p.TIME = 352800.0;
    p.T_SPAN = 900.0;
    p.IODS = 1;
    // Only PRN, week, time, span and IODS are set, and the call returns 0.
    EXPECT_EQ(kx_eph_gnss_add_pe_set(c, 'G', "ORB", 2, &p, kGpsWeek, kGpsRx, 0), 0);
    kx_eph_gnss_free_ctls(&c);
    // Freeing sets the collection pointer to null.
    EXPECT_EQ(c, nullptr);
}

}  // namespace

namespace {

// NavIC and SBAS sets enter with their derived sets (SBAS has no
// representation); the NavIC set is the orbit of a GPS set under NavIC
// numbering, which the NavIC evaluator handles alike.
TEST(Intake, NavicAndSbasSets) {
    Collection col;
    const GPS_KXEPH g = gps_from_row(kNavG02);
    // The NavIC record carries the GPS orbit for GPS week 1590.
    IRNSS_KXEPH n = irnss_from_gps(g, kGpsWeek);
    int counter = 0;
    ASSERT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'I', 1, 0, 3, &n, kGpsRx, kGpsWeek, 0, 0, nullptr, nullptr, nullptr,
                                            &counter),
              0);
    // Successful storing leaves the marker at 0.
    EXPECT_EQ(counter, 0);
    // NavIC uses per-system index 6, and PRN 3 is index 2.
    ASSERT_NE(col.c->be_rep_ctl[6], nullptr);
    Eph_TcbSet* t = newest_tcb(col.c->be_rep_ctl[6], 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->KIND, EPH_TCB_KIND_IRNSS);
    EXPECT_EQ(t->WEEK, 1590);
    // The centre is 3600 s past 352800, as in the builder test.
    EXPECT_EQ(t->TIME, 352800.0 + 3600.0);
    EXPECT_EQ(col.n_sets(col.c->alm_ctl[6], 2), 1);

    SBAS_KXEPH s;
    kx_eph_init_sbas_set(&s);
    s.PRN = 137;
    s.IODN = 5;
    s.T0 = 3600;
    // The position lies on the geostationary radius at 2.4 rad in the x-y plane.
    s.X = 42164e3 * std::cos(2.4);
    s.Y = 42164e3 * std::sin(2.4);
    counter = 0;
    ASSERT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'S', 1, 0, 137, &s, kGpsRx, kGpsWeek, 0, 0, nullptr, nullptr,
                                            nullptr, &counter),
              0);
    EXPECT_EQ(counter, 0);
    // SBAS PRN 137 is index 17 in control 3, and no representation control is made.
    EXPECT_EQ(col.n_sets(col.c->be_ctl[3], 17), 1);
    EXPECT_EQ(col.c->be_rep_ctl[3], nullptr);
    SBAS_KXEPH far = s;
    far.X = 1e6;
    // An X of 1e6 with the same Y is refused with 15065.
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.c, 'S', 1, 0, 137, &far, kGpsRx, kGpsWeek, 0, 0, nullptr), 15065);
}

}  // namespace
