/*
 * Tests the pole-tide routines in three parts. poletide_displacement is checked against a local
 * restatement of the conventional formula. Its per-station context is checked for when it
 * recomputes and when it reuses its cached station terms and result. poletide_update_eop is driven
 * over a ten-day pole table to check interpolation, extrapolation past either end and refusal
 * beyond that. Each displacement call owns its context through the Ctx guard. The context compares
 * the record's update counter with the counter it last saw to decide whether its cached result is
 * stale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tides/tidelib_poletide.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

// Conventional pole-tide displacement (m) with the colatitude theta and the
// pole offsets m1 = xp - mean xp, m2 = -(yp - mean yp) of the conventions:
// radial -33 sin 2theta (m1 cos l + m2 sin l) mm, towards south
// -9 cos 2theta (m1 cos l + m2 sin l) mm, east 9 cos theta (m1 sin l - m2 cos l) mm.
void conventional(double lat, double lon, double m1, double m2_conv, double neu[3]) {
    // At latitude 0 theta is pi/2, so cos 2theta = -1 and the north term is -0.009 f; at 45
    // degrees cos 2theta = 0 and sin 2theta = 1. SpecialLatitudes relies on both cases.
    const double th = M_PI / 2 - lat;
    // f is the factor shared by the north and up terms, so the ratio of those two components
    // depends only on theta.
    const double f = m1 * std::cos(lon) + m2_conv * std::sin(lon);
    neu[0] = 0.009 * std::cos(2 * th) * f;  // north = -south
    neu[1] = 0.009 * std::cos(th) * (m1 * std::sin(lon) - m2_conv * std::cos(lon));
    neu[2] = -0.033 * std::sin(2 * th) * f;
}

// Only the pole offsets and the counter are set; table and count stay zero, so poletide_update_eop
// refuses such a record.
poletide_eop record_with(double m1, double m2, int counter = 1) {
    poletide_eop e{};
    e.m1 = m1;
    e.m2 = m2;
    e.update_counter = counter;
    return e;
}

// Frees the context on scope exit; poletide_free also accepts a slot that is already null.
struct Ctx {
    poletide_ctx* c = nullptr;
    ~Ctx() { poletide_free(&c); }
};

// Each station gets a fresh context, so every call computes rather than reusing an earlier result.
TEST(PoleTide, AgainstTheConventionalFormula) {
    const poletide_eop eop = record_with(0.1, 0.3);
    struct Station {
        double lat, lon;
    };
    for (const Station s : {Station{0.0, 10.0}, Station{45.0, -75.0}, Station{-60.0, 140.0}, Station{80.0, 200.0}}) {
        SCOPED_TRACE(s.lat);
        Ctx ctx;
        double got[3] = {}, want[3];
        // The record holds m2 = 0.3 but the formula gets -0.3: the record stores the yp offset,
        // and the conventional m2 is its negation.
        ASSERT_EQ(poletide_displacement(&ctx.c, &eop, s.lat * kDeg, s.lon * kDeg, 100.0, 0, got), POLETIDE_COMPUTED);
        conventional(s.lat * kDeg, s.lon * kDeg, 0.1, -0.3, want);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
        // Up to a few millimetres.
        const double size = std::hypot(got[0], got[1], got[2]);
        EXPECT_GT(size, 2e-4);
        EXPECT_LT(size, 0.012);
    }
    // Real pole offsets stay below about 25 mm anywhere: at most 0.5 arcsecond
    // each way gives at most 0.033 x 0.71 = 23 mm.
    const poletide_eop big = record_with(0.5, -0.5);
    double largest = 0.0;
    for (double lat = -90; lat <= 90; lat += 5)
        for (double lon = 0; lon < 360; lon += 15) {
            Ctx ctx;
            double d[3];
            poletide_displacement(&ctx.c, &big, lat * kDeg, lon * kDeg, 0.0, 0, d);
            largest = std::max(largest, std::hypot(d[0], d[1], d[2]));
        }
    EXPECT_GT(largest, 0.02);
    EXPECT_LT(largest, 0.025);
}

TEST(PoleTide, SpecialLatitudes) {
    const double m1 = 0.2, m2 = -0.1, lon = 30 * kDeg;
    const poletide_eop eop = record_with(m1, m2);
    // The minus sign turns the record's m2 into the conventional one.
    const double f = m1 * std::cos(lon) - m2 * std::sin(lon);
    Ctx a, b;
    double d[3];
    poletide_displacement(&a.c, &eop, 45 * kDeg, lon, 0.0, 0, d);
    EXPECT_NEAR(d[0], 0.0, 1e-18);
    EXPECT_DOUBLE_EQ(d[2], -0.033 * f);
    // At the equator the east and up components must be exactly zero, not just tiny rounding
    // residues.
    poletide_displacement(&b.c, &eop, 0.0, lon, 0.0, 0, d);
    EXPECT_DOUBLE_EQ(d[0], -0.009 * f);
    EXPECT_EQ(d[1], 0.0);
    EXPECT_EQ(d[2], 0.0);
}

// A result code of 0 means the call reused the cached result instead of computing a new one.
TEST(PoleTide, ContextCachesStationTermsAndResult) {
    poletide_eop eop = record_with(0.1, 0.3);
    Ctx ctx;
    double d[3] = {7, 7, 7};
    // No record: nothing written, no context.
    EXPECT_EQ(poletide_displacement(&ctx.c, nullptr, 0.7, 0.2, 0.0, 1, d), POLETIDE_NO_EOP);
    EXPECT_EQ(ctx.c, nullptr);
    EXPECT_EQ(d[0], 7.0);

    struct Step {
        const char* what;
        double lat;
        int recheck;
        int bump;  // records an update before the call
        int rc;
        double terms_lat;  // latitude of the station terms afterwards
    };
    // Worked thresholds: a move of 0.003 rad from 0.7 keeps the terms at 0.7, while a move of
    // 0.005 rad rebuilds them at 0.705. With recheck 0 even a move to 0.8 is not looked at. A
    // counter bump forces a recompute, but it reuses the station terms still at 0.705.
    const Step steps[] = {
        {"first call", 0.7, 1, 0, POLETIDE_COMPUTED, 0.7}, {"repeat", 0.7, 1, 0, 0, 0.7},
        {"moved 0.003 rad", 0.703, 1, 0, 0, 0.7},          {"moved 0.005 rad", 0.705, 1, 0, POLETIDE_COMPUTED, 0.705},
        {"moved, no re-check", 0.8, 0, 0, 0, 0.705},       {"record updated", 0.8, 0, 1, POLETIDE_COMPUTED, 0.705},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        eop.update_counter += s.bump;
        double out[3];
        EXPECT_EQ(poletide_displacement(&ctx.c, &eop, s.lat, 0.2, 10.0, s.recheck, out), s.rc);
        ASSERT_NE(ctx.c, nullptr);
        EXPECT_EQ(ctx.c->lat, s.terms_lat);
        double want[3];
        // The expected value is taken at the latitude of the station terms, not the requested
        // latitude, because a reused result reflects those terms.
        conventional(s.terms_lat, 0.2, eop.m1, -eop.m2, want);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], want[i], 1e-12) << i;
        EXPECT_EQ(ctx.c->counter_seen, eop.update_counter);
    }
    // A longitude move counts with the cosine of the latitude.
    const double dlon = 0.004 / std::cos(0.705);
    EXPECT_EQ(poletide_displacement(&ctx.c, &eop, 0.705, 0.2 + 0.99 * dlon, 0.0, 1, nullptr), 0);
    EXPECT_EQ(poletide_displacement(&ctx.c, &eop, 0.705, 0.2 + 1.01 * dlon, 0.0, 1, nullptr), POLETIDE_COMPUTED);
    poletide_free(&ctx.c);
    EXPECT_EQ(ctx.c, nullptr);
    // A second free on the now-null slot must be harmless.
    poletide_free(&ctx.c);
}

TEST(PoleTide, MeanPole) {
    double x = 0, y = 0;
    EXPECT_EQ(poletide_mean_pole(x, y, 51544.0), 0);
    EXPECT_DOUBLE_EQ(x, 0.054);
    EXPECT_DOUBLE_EQ(y, 0.357);
    poletide_mean_pole(x, y, 58849.0);
    EXPECT_DOUBLE_EQ(x, 0.07060034086942236);
    EXPECT_DOUBLE_EQ(y, 0.43600162220990163);
}

// Ten days of pole coordinates from MJD 58849.
std::vector<poletide_eop_entry> pole_table() {
    std::vector<poletide_eop_entry> t;
    // xp rises linearly while yp falls quadratically, so every interval has a different slope. The
    // values are stored as float.
    for (int i = 0; i < 10; ++i) t.push_back({58849.0 + i, float(0.07 + 0.001 * i), float(0.37 - 0.0005 * i * i)});
    return t;
}

TEST(PoleTide, RecordUpdates) {
    const std::vector<poletide_eop_entry> table = pole_table();
    poletide_eop eop{};
    // A null record and a record without a table are both refused.
    EXPECT_EQ(poletide_update_eop(nullptr, 58850.0), POLETIDE_NO_EOP);
    EXPECT_EQ(poletide_update_eop(&eop, 58850.0), POLETIDE_NO_EOP);  // no table
    EXPECT_EQ(poletide_check_eop(nullptr, 58850.0), POLETIDE_NO_EOP);
    eop.table = table.data();
    eop.count = uint32_t(table.size());

    struct Step {
        const char* what;
        double mjd;
        int rc;
        int index;  // current index afterwards
    };
    // Dates 1.6 day after the last entry and 1.4 day before the first are still served by
    // extrapolating the end intervals. Dates 2.5 and 2.4 days out are refused. A date 0.2 day
    // after the last update is not reprocessed.
    const Step steps[] = {
        {"first update", 58851.3, POLETIDE_UPDATED, 2},
        {"within 0.25 day", 58851.5, 0, 2},
        {"next interval", 58855.75, POLETIDE_UPDATED, 6},
        {"last entry", 58858.0, POLETIDE_UPDATED, 8},
        {"extrapolated after the table", 58859.9, POLETIDE_UPDATED, 8},
        {"k = n + 1", 58860.6, POLETIDE_UPDATED, 8},
        {"k = n + 2: outside", 58861.5, POLETIDE_NO_EOP, 8},
        {"before the table, k = 0", 58848.6, POLETIDE_UPDATED, 0},
        {"k = -1: first interval extrapolated", 58847.6, POLETIDE_UPDATED, 0},
        {"k = -2: outside", 58846.6, POLETIDE_NO_EOP, 0},
        {"not a number", std::nan(""), POLETIDE_NO_EOP, 0},
    };
    int counter = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Refused calls must leave the offsets, the counter and the current index exactly as they
        // were.
        const poletide_eop before = eop;
        EXPECT_EQ(poletide_update_eop(&eop, s.mjd), s.rc);
        EXPECT_EQ(eop.current_index, s.index);
        if (s.rc != POLETIDE_UPDATED) {
            EXPECT_EQ(eop.m1, before.m1);
            EXPECT_EQ(eop.m2, before.m2);
            EXPECT_EQ(eop.update_counter, counter);
            continue;
        }
        // The counter advances by exactly one per successful update.
        EXPECT_EQ(eop.update_counter, ++counter);
        EXPECT_EQ(eop.last_update_mjd, s.mjd);
        const poletide_eop_entry& a = table[size_t(s.index)];
        const poletide_eop_entry& b = table[size_t(s.index) + 1];
        // The slope is rounded through float, as the routine does, so the comparison holds to
        // double precision. s.mjd - a.mjd can exceed one day when the date is extrapolated.
        const double xp = a.xp + double(float(b.xp - a.xp)) * (s.mjd - a.mjd);
        const double yp = a.yp + double(float(b.yp - a.yp)) * (s.mjd - a.mjd);
        double mx, my;
        poletide_mean_pole(mx, my, s.mjd);
        // The stored offsets are not negated; the sign change for m2 happens only in the
        // displacement.
        EXPECT_DOUBLE_EQ(eop.m1, xp - mx);
        EXPECT_DOUBLE_EQ(eop.m2, yp - my);
        EXPECT_EQ(poletide_check_eop(&eop, s.mjd + 0.25), 0);
        // Moving backwards by more than 0.25 day also makes an update due.
        EXPECT_EQ(poletide_check_eop(&eop, s.mjd - 0.26), POLETIDE_UPDATED);
    }
    // A table of one entry has no interval.
    poletide_eop one{};
    one.table = table.data();
    one.count = 1;
    // With one entry no interval exists, so every date is refused, including the entry's own date.
    for (double t : {58848.5, 58849.0, 58849.5, 58850.5}) EXPECT_EQ(poletide_update_eop(&one, t), POLETIDE_NO_EOP) << t;
}

}  // namespace
