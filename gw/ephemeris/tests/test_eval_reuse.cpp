// Reuse of repeated satellite evaluations: every query gives, and leaves in
// the sets' stored states, exactly what it gives without reuse, and a changed
// input (time, set, recycled node, Sun table, satellite) is evaluated anew.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "system/tlw_sys_testing.h"

namespace {

constexpr uint16_t kWeek = 1590;
constexpr double kRx = 352800.0 - 3000.0;
// The generator's reference point and the station, Earth-fixed (m).
constexpr double kRef[3] = {4.0e6, 6.0e5, 4.9e6};
constexpr double kStation[3] = {4.01e6, 6.1e5, 4.89e6};

using Query = std::function<int(Eph_Gnss_Ctls*, Eph_SvState*)>;

// Two collections with the same sets, the first evaluating with reuse, the
// second without; every query goes to both.
struct Pair {
    Eph_Gnss_Ctls* with = nullptr;
    Eph_Gnss_Ctls* without = nullptr;
    explicit Pair(uint16_t kept = 4) {
        EXPECT_EQ(kx_eph_gnss_new_ctls(&with, 0, "t", "r", kept), 0);
        EXPECT_EQ(kx_eph_gnss_new_ctls(&without, 0, "t", "r", kept), 0);
    }
    ~Pair() {
        for (Eph_Gnss_Ctls** c : {&with, &without}) {
            kx_eph_gnss_free_fit_ws(*c);
            kx_eph_gnss_free_ctls(c);
        }
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // The broadcast record into both (and its Tchebycheff set).
    void add(const GPS_KXEPH& e) {
        GPS_KXEPH a = e, b = e;
        ASSERT_EQ(kx_eph_gnss_add_eph_set(with, 'G', 1, 0, uint16_t(e.PRN), &a, kRx, kWeek, 0, 0, nullptr), 0);
        ASSERT_EQ(kx_eph_gnss_add_eph_set(without, 'G', 1, 0, uint16_t(e.PRN), &b, kRx, kWeek, 0, 0, nullptr), 0);
        for (Eph_Control* c : {without->be_ctl[0], without->be_rep_ctl[0]}) {
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(kx_eph_ctl_use_eval_memo(c, 0), 0);
        }
    }

    // The query on both: the same result code, state and stored states.
    void check(const std::string& what, const Query& q) {
        Eph_SvState a, b;
        std::memset(&a, 0x5a, sizeof a);
        std::memset(&b, 0x5a, sizeof b);
        const int ra = q(with, &a), rb = q(without, &b);
        EXPECT_EQ(ra, rb) << what;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << ": state differs";
        for (int k = 0; k < 2; ++k) {
            const Eph_Control* ca = k ? with->be_rep_ctl[0] : with->be_ctl[0];
            const Eph_Control* cb = k ? without->be_rep_ctl[0] : without->be_ctl[0];
            ASSERT_NE(ca, nullptr);
            ASSERT_NE(cb, nullptr);
            for (int sv = 0; sv < ca->hdr->max_sv; ++sv) {
                const Eph_Set* na = kx_eph_node(ca, sv, ca->hdr->sv[sv].newest);
                const Eph_Set* nb = kx_eph_node(cb, sv, cb->hdr->sv[sv].newest);
                for (; na && nb; na = kx_eph_node(ca, sv, na->older), nb = kx_eph_node(cb, sv, nb->older))
                    EXPECT_EQ(std::memcmp(&na->state, &nb->state, sizeof na->state), 0)
                        << what << ": stored state of satellite " << sv + 1 << " differs";
                EXPECT_EQ(na == nullptr, nb == nullptr) << what;
            }
        }
        ++checked;
        if (ra == 0) ++found;
    }
    int checked = 0, found = 0;
};

// What the service asks per output epoch: the ionosphere reference at the
// item epoch (current set), the station's state by issue of data at the
// epoch, the observation epoch's same query, the state below the satellite,
// and the clock-corrected state at the transmission time.
std::vector<std::pair<std::string, Query>> epoch_queries(int prn, uint32_t iode, double t, double item) {
    return {
        {"reference",
         [=](Eph_Gnss_Ctls* c, Eph_SvState* s) { return kx_eph_gnss_sv_state_rcv(c, 0, prn, kWeek, kRef, s, item); }},
        {"station",
         [=](Eph_Gnss_Ctls* c, Eph_SvState* s) {
             return kx_eph_gnss_sv_state_rcv_iode(c, 0, prn, iode, kWeek, kStation, t, s);
         }},
        {"observation",
         [=](Eph_Gnss_Ctls* c, Eph_SvState* s) {
             return kx_eph_gnss_sv_state_rcv_iode(c, 0, prn, iode, kWeek, kStation, t, s);
         }},
        {"below", [=](Eph_Gnss_Ctls* c,
                      Eph_SvState* s) { return kx_eph_gnss_sv_state_geo_iode(c, 0, prn, iode, kWeek, s, item); }},
        {"clock",
         [=](Eph_Gnss_Ctls* c, Eph_SvState* s) { return kx_eph_gnss_sv_state(c, 0, prn, kWeek, 1, s, t - 0.072); }},
    };
}

GPS_KXEPH other_content(GPS_KXEPH e, int toe_shift) {
    e.T0E += toe_shift;
    e.T0C += toe_shift;
    e.M0 += 0.25;
    e.AF0 += 1e-6;
    return e;
}

TEST(EvalReuse, EpochsGiveWhatEvaluationsWithoutReuseGive) {
    Pair p;
    p.add(gps_from_row(kNavG02));
    p.add(gps_from_row(kNavG05));
    for (int k = 0; k < 40; ++k) {
        const double t = 353000.0 + k;
        const double item = 10.0 * std::floor(t / 10.0);
        // Midway the set of G02 is followed by one with the same issue of
        // data and other content.
        if (k == 25) p.add(other_content(gps_from_row(kNavG02), 3600));
        for (int prn : {2, 5})
            for (const auto& [name, q] : epoch_queries(prn, prn == 2 ? 101u : 66u, t, item))
                p.check(name + " G0" + std::to_string(prn) + " at " + std::to_string(t), q);
    }
    EXPECT_EQ(p.found, p.checked);
}

TEST(EvalReuse, RecycledNodeIsEvaluatedForItsNewRecord) {
    Pair p(2);  // two sets kept: the third takes the first one's node
    const GPS_KXEPH a = gps_from_row(kNavG02);
    GPS_KXEPH b = other_content(a, 7200);
    b.IODE = b.IODC = 102;
    p.add(a);
    p.add(b);
    Eph_Control* be = p.with->be_ctl[0];
    void* first = nullptr;
    ASSERT_EQ(kx_eph_ctl_get_set_iode(be, 2, 101, &first, nullptr), 0);
    const Query by_iode = [](Eph_Gnss_Ctls* c, Eph_SvState* s) {
        return kx_eph_ctl_sv_state_iode(c->be_ctl[0], 2, 101, kWeek, 0, s, 353000.0);
    };
    const Query station = [](Eph_Gnss_Ctls* c, Eph_SvState* s) {
        return kx_eph_gnss_sv_state_rcv_iode(c, 0, 2, 101, kWeek, kStation, 353000.0, s);
    };
    p.check("broadcast set", by_iode);
    p.check("Tchebycheff set", station);
    p.check("broadcast set again", by_iode);
    p.add(other_content(a, 14400));  // issue of data 101 again, in the first set's node
    void* third = nullptr;
    ASSERT_EQ(kx_eph_ctl_get_set_iode(be, 2, 101, &third, nullptr), 0);
    ASSERT_EQ(third, first);
    p.check("recycled broadcast set", by_iode);
    p.check("recycled Tchebycheff set", station);
    EXPECT_EQ(p.found, 4);  // the recycled Tchebycheff set does not reach the time
}

TEST(EvalReuse, RefilledSunTableIsEvaluatedAnew) {
    Pair p;
    p.add(gps_from_row(kNavG02));
    const auto at = [](double t) {
        return [t](Eph_Gnss_Ctls* c, Eph_SvState* s) { return kx_eph_ctl_sv_state(c->be_ctl[0], 2, kWeek, 0, s, t); };
    };
    const auto tcb_at = [](double t) {
        return [t](Eph_Gnss_Ctls* c, Eph_SvState* s) { return kx_eph_gnss_sv_state(c, 0, 2, kWeek, 0, s, t); };
    };
    p.check("first", at(353000.0));
    p.check("first, Tchebycheff", tcb_at(353000.0));
    p.check("elsewhere", at(354000.0));
    p.check("elsewhere, Tchebycheff", tcb_at(354000.0));
    p.check("again", at(353000.0));
    p.check("again, Tchebycheff", tcb_at(353000.0));
    // Before the Sun table's day: the table starts an hour earlier.
    p.check("earlier", at(352000.0));
    p.check("earlier, Tchebycheff", tcb_at(352000.0));
    p.check("after the refill", at(353000.0));
    p.check("after the refill, Tchebycheff", tcb_at(353000.0));
    EXPECT_EQ(p.found, p.checked);
}

// Times about the stored state (reuse interval 0.2 s): the same time moved
// from another stored state, or with the other clock flag, is not the same.
TEST(EvalReuse, MovesFromTheStoredStateTheyWereMadeFrom) {
    Pair p;
    p.add(gps_from_row(kNavG02));
    const double t0 = 353000.0;
    const struct {
        double dt;
        int clk;
    } steps[] = {{0.0, 0},  {0.1, 0}, {0.25, 0}, {0.1, 0},  {0.0, 0},  {0.1, 0},  {0.1, 1},
                 {0.25, 1}, {0.1, 1}, {0.1, 0},  {-0.1, 0}, {-0.1, 0}, {0.25, 0}, {0.1, 0}};
    for (const auto& s : steps)
        p.check("t0 + " + std::to_string(s.dt) + " clock flag " + std::to_string(s.clk),
                [&](Eph_Gnss_Ctls* c, Eph_SvState* st) {
                    return kx_eph_gnss_sv_state(c, 0, 2, kWeek, s.clk, st, t0 + s.dt);
                });
    EXPECT_EQ(p.found, p.checked);
}

// A lookup of the Sun that cannot take its lock leaves the yaw out: that
// evaluation is not kept for the next query at the time.
TEST(EvalReuse, EvaluationWithoutTheSunIsNotKept) {
    Pair p;
    p.add(gps_from_row(kNavG02));
    const auto at = [](double t) {
        return [t](Eph_Gnss_Ctls* c, Eph_SvState* s) { return kx_eph_gnss_sv_state(c, 0, 2, kWeek, 0, s, t); };
    };
    p.check("Sun table filled", at(352900.0));
    Eph_SvState a{}, b{};
    for (Eph_Gnss_Ctls* c : {p.with, p.without}) {
        TLWTestFailLocks(c->be_rep_ctl[0]->sun_cache->rwlock, 1);
        EXPECT_EQ(at(353000.0)(c, c == p.with ? &a : &b), 0);
        TLWTestFailLocks(nullptr, 0);
    }
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    p.check("elsewhere", at(353010.0));
    Eph_SvState again{};
    p.check("again with the Sun", [&](Eph_Gnss_Ctls* c, Eph_SvState* s) {
        const int rc = at(353000.0)(c, s);
        if (c == p.without) again = *s;
        return rc;
    });
    EXPECT_EQ(std::hypot(a.e_y_sun[0], a.e_y_sun[1], a.e_y_sun[2]), 0.0);  // no yaw without the Sun
    EXPECT_NEAR(std::hypot(again.e_y_sun[0], again.e_y_sun[1], again.e_y_sun[2]), 1.0, 1e-9);
    EXPECT_EQ(p.found, p.checked);
}

TEST(EvalReuse, SwitchedOffAndOn) {
    EXPECT_EQ(kx_eph_ctl_use_eval_memo(nullptr, 1), KX_EPH_MISSING_ARG);
    Pair p;
    p.add(gps_from_row(kNavG02));
    Eph_Control* rep = p.with->be_rep_ctl[0];
    const Query q = [](Eph_Gnss_Ctls* c, Eph_SvState* s) {
        return kx_eph_gnss_sv_state(c, 0, 2, kWeek, 0, s, 353000.0);
    };
    p.check("on", q);
    EXPECT_EQ(kx_eph_ctl_use_eval_memo(rep, 0), 0);
    EXPECT_EQ(rep->eval_memo, nullptr);
    p.check("off", q);
    EXPECT_EQ(kx_eph_ctl_use_eval_memo(rep, 1), 0);
    EXPECT_NE(rep->eval_memo, nullptr);
    p.check("on again", q);
    EXPECT_EQ(p.found, 3);
    // A control whose evaluation reads system data keeps no table.
    Eph_Control* glo = nullptr;
    ASSERT_EQ(kx_eph_new_ctl(p.with, &glo, 1, EPH_TYPE_BE, EPH_REP_ORG, 1, "GLO", 1, "ITRF", 0, 4, 0), 0);
    EXPECT_NE(glo->sys_data, nullptr);
    EXPECT_EQ(glo->eval_memo, nullptr);
    kx_eph_free_ctl(&glo);
}

}  // namespace
