// Per-site delay tables: agreement with direct model evaluation, partials,
// recompute rule, lookup edges, the library lock and concurrent use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "system/tlw_sys_result.h"
#include "tropolib_internal.h"
#include "tropolibcpp/tropolib.h"
#include "tropolibcpp/tropolib_models.h"

using namespace tropolib;

namespace {

double rad(double deg) { return deg / GNSS_RAD_TO_DEG; }

// GPS week 2300 + 3 days 6 h = 2024-02-07 06:00, day of year 38.25.
constexpr int64_t kWeek = 2300;
constexpr double kSec = 3 * 86400.0 + 6 * 3600.0;
constexpr double kDoy = 38.25;

struct Site {
    double lat, lon, h;
};
const Site kMunich{rad(48.1), rad(11.6), 520.0};

Ellipsoid table_ellipsoid() {
    Ellipsoid el;
    c_inell(ELL_SEL_ECCENTRICITY, &el, 6378137.0, 0.0818191908426);
    return el;
}
const Ellipsoid kGrs80 = table_ellipsoid();

// The models of a code evaluated directly at one elevation.
DelayPair direct_delay(int model, const Site& s, double doy, double elev) {
    const int tens = model / 10, units = model % 10;
    const int sel = model <= 19 ? 0 : model <= 29 ? 1 : model <= 39 ? 2 : 3;
    const double lat_deg = s.lat * GNSS_RAD_TO_DEG;
    const double h_orth = s.h - geoidwgs(s.lat, s.lon);
    MeteoVec m;
    switch (tens) {
        case 0: m = sthwth(s.h); break;
        case 1: m = mobswthr(s.lat, h_orth, doy); break;
        case 2: m = mobswthr2(lat_deg, h_orth, doy); break;
        case 3: m = mobswthr4parm(lat_deg, h_orth, doy, 3); break;
        default: m = mobswthr4parm(lat_deg, h_orth, doy, 4); break;
    }
    if (units == 1) {
        const double ell[3] = {s.lat, s.lon, s.h};
        double xyz[3];
        c_ellxyz(ell, xyz, &kGrs80);
        return trrco1(std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]), elev, m, hopfield_params(m));
    }
    const double t = m.T - 273.15;
    const double rh = relhum(t, m.e);
    const double zd = saastamoinen_zhd(m.P, s.lat, s.h);
    const double zw = saastamoinen_zwd(sel, m, rh, s.lat, s.h);
    double md, mw;
    switch (units) {
        case 3:
            md = cfa22(m.P, rh, t, elev);
            mw = chao(elev);
            break;
        case 4:
            md = hmf(100.0, lat_deg, h_orth, elev);
            mw = wmf(lat_deg, elev);
            break;
        case 5:
            md = hmf(doy, lat_deg, h_orth, elev);
            mw = wmf(lat_deg, elev);
            break;
        default: {
            const DelayPair g = gmf_gw(doy, s.lat, s.lon, s.h, M_PI / 2 - elev);
            md = g.dry;
            mw = g.wet;
        }
    }
    return DelayPair{zd * md, zw * mw};
}

// 0.1 mm from 10 degrees up. Below, quadratic interpolation in quarter-degree
// steps cannot reach it (the mapping's third derivative grows as 1/E^4: about
// 1.3 mm at 3 degrees, 4.4 mm for CfA-2.2); there the bound is the
// interpolation error, at most 1/16 of the third difference around the centre.
double lookup_tolerance(const double* y, double elev_deg) {
    if (elev_deg >= 10.0) return 1e-4;
    const int j = static_cast<int>(std::lround(elev_deg * 4.0));
    const double d3a = std::fabs(y[j + 2] - 3 * y[j + 1] + 3 * y[j] - y[j - 1]);
    const double d3b = std::fabs(y[j + 1] - 3 * y[j] + 3 * y[j - 1] - y[j - 2]);
    return std::max(1e-4, 0.1 * std::max(d3a, d3b));
}

struct Ctx {
    tropolib_ctx* p = nullptr;
    ~Ctx() { tropolib_free_ctx(&p); }
};

double slant(const tropolib_ctx* c, double elev, int64_t week = kWeek, double sec = kSec, double* partials = nullptr,
             double* deriv = nullptr) {
    return tropolib_slant_delay(c, week, nullptr, nullptr, nullptr, nullptr, elev, sec, partials, deriv);
}

}  // namespace

TEST(TropoCalendar, FractionalDayOfYear) {
    EXPECT_DOUBLE_EQ(detail::gps_fractional_doy(0, 0.0), 6.0);
    EXPECT_DOUBLE_EQ(detail::gps_fractional_doy(kWeek, kSec), kDoy);
    EXPECT_DOUBLE_EQ(detail::gps_fractional_doy(2345, 43200.0), 350.5);      // 2024-12-15 12:00
    EXPECT_DOUBLE_EQ(detail::gps_fractional_doy(2347, 2 * 86400.0), 366.0);  // 2024-12-31
    EXPECT_DOUBLE_EQ(detail::gps_fractional_doy(2347, 3 * 86400.0 + 900.0), 1.0 + 900.0 / 86400.0);
}

TEST(TropoTables, LookupAgreesWithDirectModels) {
    const int models[] = {46, 41, 43, 44, 45, 6, 16, 26, 36, 1, 3};
    for (int model : models) {
        SCOPED_TRACE(model);
        Ctx c;
        ASSERT_EQ(tropolib_update(&c.p, model, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
        EXPECT_EQ(c.p->model, model);
        const double doy = model > 4 ? kDoy : 0.0;
        double worst = 0.0;
        for (double e = 3.0; e <= 90.0; e += 0.0371) {
            double dry, wet;
            const double total =
                tropolib_slant_delay(c.p, kWeek, &dry, &wet, nullptr, nullptr, rad(e), kSec, nullptr, nullptr);
            const DelayPair d = direct_delay(model, kMunich, doy, rad(e));
            ASSERT_NEAR(dry, d.dry, lookup_tolerance(c.p->dry, e)) << e;
            ASSERT_NEAR(wet, d.wet, lookup_tolerance(c.p->wet, e)) << e;
            ASSERT_EQ(total, dry + wet);
            worst = std::max(worst, std::fabs(total - d.dry - d.wet));
        }
        EXPECT_GT(worst, 0.0);
        // Table entries themselves are the models; the zenith entry is the zenith delay.
        const DelayPair z = direct_delay(model, kMunich, doy, rad(90.0));
        EXPECT_NEAR(c.p->dry[360], z.dry, 1e-12);
        EXPECT_NEAR(c.p->wet[360], z.wet, 1e-12);
        for (int i = 0; i < TROPOLIB_NELEV; ++i) {
            ASSERT_TRUE(std::isfinite(c.p->dry_off[i]) && std::isfinite(c.p->wet_off[i])) << i;
        }
        EXPECT_EQ(c.p->dry_off[360], 0.0);
        EXPECT_EQ(c.p->wet_off[360], 0.0);
    }
}

TEST(TropoTables, TimeDependenceAndDailyChange) {
    struct Case {
        int model;
        int time_dep;
    };
    const Case cases[] = {{46, 1}, {4, 0}, {5, 1}, {6, 1}, {3, 0}, {1, 0}, {14, 1}, {21, 1}};
    for (const Case& cs : cases) {
        Ctx c;
        ASSERT_EQ(tropolib_update(&c.p, cs.model, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
        EXPECT_EQ(c.p->time_dep, cs.time_dep) << cs.model;
        if (!cs.time_dep) {
            for (int i = 0; i < TROPOLIB_NELEV; ++i) ASSERT_EQ(c.p->dry_daily[i], 0.0);
        }
    }

    // Model 46: the daily change is the table one day later; six hours after
    // the table epoch a quarter of it is added to dry and wet.
    Ctx c;
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
    const double e = rad(7.3);
    double d0, w0, d6, w6, off0, off6, p0[4], p6[4];
    tropolib_slant_delay(c.p, kWeek, &d0, &w0, &off0, nullptr, e, kSec, p0, nullptr);
    tropolib_slant_delay(c.p, kWeek, &d6, &w6, &off6, nullptr, e, kSec + 6 * 3600.0, p6, nullptr);
    double daily_d, daily_w;
    {
        // Interpolated daily change at 7.3 degrees (x = 29.2, centre 29).
        const int j = 29;
        const double u = 0.2;
        auto q = [&](const double* y) {
            return y[j] + (u / 2) * ((y[j + 1] - y[j - 1]) + u * (y[j + 1] - 2 * y[j] + y[j - 1]));
        };
        daily_d = q(c.p->dry_daily);
        daily_w = q(c.p->wet_daily);
    }
    EXPECT_NEAR(d6 - d0, 0.25 * daily_d, 1e-15);
    EXPECT_NEAR(w6 - w0, 0.25 * daily_w, 1e-15);
    EXPECT_NE(daily_d, 0.0);
    EXPECT_EQ(off0, off6);  // offsets and partials come from the base tables
    EXPECT_EQ(p0[2], p6[2]);
    // ... and one day later the linear change matches the models to 0.1 mm.
    const DelayPair next = direct_delay(46, kMunich, kDoy + 1.0, e);
    double d24, w24;
    tropolib_slant_delay(c.p, kWeek, &d24, &w24, nullptr, nullptr, e, kSec + 86400.0, nullptr, nullptr);
    EXPECT_NEAR(d24 - d0, next.dry - direct_delay(46, kMunich, kDoy, e).dry, 1e-6);
    EXPECT_NEAR(w24 - w0, next.wet - direct_delay(46, kMunich, kDoy, e).wet, 1e-6);
}

TEST(TropoTables, PartialsAgreeWithFiniteDifferences) {
    for (int model : {46, 43, 1, 15}) {
        SCOPED_TRACE(model);
        Ctx c;
        ASSERT_EQ(tropolib_update(&c.p, model, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
        const double doy = model > 4 ? kDoy : 0.0;

        // Position: central differences of the direct models over +-5 m.
        const double ell[3] = {kMunich.lat, kMunich.lon, kMunich.h};
        double xyz[3], neu[9];
        c_ellxyz(ell, xyz, &kGrs80);
        c_neumat(ell, neu, nullptr, &kGrs80);
        for (double e_deg : {10.0, 25.0, 60.0}) {
            double partials[4];
            slant(c.p, rad(e_deg), kWeek, kSec, partials);
            for (int a = 0; a < 3; ++a) {
                double tot[2];
                for (int k = 0; k < 2; ++k) {
                    const double step = k == 0 ? 5.0 : -5.0;
                    const double moved_xyz[3] = {xyz[0] + step * neu[3 * a], xyz[1] + step * neu[3 * a + 1],
                                                 xyz[2] + step * neu[3 * a + 2]};
                    double moved[3];
                    c_xyzell(moved_xyz, moved, &kGrs80);
                    const DelayPair d = direct_delay(model, Site{moved[0], moved[1], moved[2]}, doy, rad(e_deg));
                    tot[k] = d.dry + d.wet;
                }
                const double fd = (tot[0] - tot[1]) / 10.0;
                EXPECT_NEAR(partials[a], fd, 2e-3 * std::fabs(fd) + 1e-9) << e_deg << " axis " << a;
            }
            EXPECT_LT(partials[2], 0.0);  // the delay shrinks going up
        }
        EXPECT_NEAR(c.p->zen_dry_change[2] + c.p->zen_wet_change[2], c.p->partial[2][360], 1e-15);

        // Elevation: the derivative against central differences of the models.
        // The derivative belongs to the centre entry of the lookup.
        for (double e_deg : {10.0, 20.25, 45.0, 80.0}) {
            double partials[4], deriv[2];
            slant(c.p, rad(e_deg + 0.1), kWeek, kSec, partials, deriv);
            const double h = rad(0.01);
            const DelayPair up = direct_delay(model, kMunich, doy, rad(e_deg) + h);
            const DelayPair dn = direct_delay(model, kMunich, doy, rad(e_deg) - h);
            const double fd_dry = (up.dry - dn.dry) / (2 * h);
            const double fd_wet = (up.wet - dn.wet) / (2 * h);
            EXPECT_NEAR(deriv[0], fd_dry, 5e-3 * std::fabs(fd_dry) + 1e-6) << e_deg;
            EXPECT_NEAR(deriv[1], fd_wet, 5e-3 * std::fabs(fd_wet) + 1e-6) << e_deg;
            EXPECT_EQ(partials[3], deriv[0] + deriv[1]);
        }
    }
}

TEST(TropoTables, LookupAtTheTableEnds) {
    Ctx c;
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
    const tropolib_ctx& t = *c.p;
    const double f = GNSS_RAD_TO_DEG;
    struct Case {
        double elev;
        int entry;
        double deriv_dry;
    };
    const Case cases[] = {
        {0.0, 0, (t.dry[2] - t.dry[0]) * 2 * f},              // centre 1, u = -1
        {rad(90.0), 360, (t.dry[360] - t.dry[358]) * 2 * f},  // centre 359, u = 1
        {rad(-1.0), 0, (t.dry[1] - t.dry[0]) * 4 * f},        // forward difference
        {rad(95.0), 360, (t.dry[360] - t.dry[359]) * 4 * f},  // backward difference
        {NAN, 0, (t.dry[1] - t.dry[0]) * 4 * f},
    };
    for (const Case& cs : cases) {
        double dry, wet, doff, woff, p[4], d[2];
        tropolib_slant_delay(c.p, kWeek, &dry, &wet, &doff, &woff, cs.elev, kSec, p, d);
        auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fabs(b) + 1e-9; };
        EXPECT_PRED2(near, dry, t.dry[cs.entry]) << cs.elev;
        EXPECT_PRED2(near, wet, t.wet[cs.entry]) << cs.elev;
        EXPECT_PRED2(near, doff, t.dry_off[cs.entry]) << cs.elev;
        EXPECT_PRED2(near, p[2], t.partial[2][cs.entry]) << cs.elev;
        EXPECT_PRED2(near, d[0], cs.deriv_dry) << cs.elev;
    }

    // A context that was never computed gives zero everywhere.
    Ctx empty;
    ASSERT_EQ(tropolib_new_ctx(&empty.p), 0);
    double dry = 1, wet = 1, p[4] = {1, 1, 1, 1}, d[2] = {1, 1};
    EXPECT_EQ(tropolib_slant_delay(empty.p, kWeek, &dry, &wet, nullptr, nullptr, rad(30.0), kSec, p, d), 0.0);
    EXPECT_EQ(dry + wet + p[0] + p[1] + p[2] + p[3] + d[0] + d[1], 0.0);
    EXPECT_EQ(tropolib_slant_delay(nullptr, kWeek, nullptr, nullptr, nullptr, nullptr, 0.5, kSec, nullptr, nullptr),
              0.0);
}

TEST(TropoUpdate, RecomputeRule) {
    Ctx c;
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
    const double dry_before = c.p->dry[100];

    // Same day, 8 m north and 0.9 m up: nothing.
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat + 8.0 / 6370000.0, kMunich.lon, kMunich.h + 0.9, kWeek,
                              kSec + 20 * 3600.0),
              0);
    EXPECT_EQ(c.p->sec, kSec);
    EXPECT_EQ(c.p->lat, kMunich.lat);

    // 1.5 days later: recomputed for the new epoch.
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec + 1.5 * 86400.0), 0);
    EXPECT_EQ(c.p->sec, kSec + 1.5 * 86400.0);
    EXPECT_DOUBLE_EQ(c.p->doy, kDoy + 1.5);
    EXPECT_NE(c.p->dry[100], dry_before);

    // 11 m east: recomputed.
    const double east = kMunich.lon + 11.0 / (6370000.0 * std::cos(kMunich.lat));
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, east, kMunich.h, kWeek, kSec + 1.5 * 86400.0), 0);
    EXPECT_EQ(c.p->lon, east);

    // A new model code at the same site and time: recomputed with it.
    ASSERT_EQ(tropolib_update(&c.p, 45, kMunich.lat, east, kMunich.h, kWeek, kSec + 1.5 * 86400.0), 0);
    EXPECT_EQ(c.p->model, 45);
    const DelayPair d = direct_delay(45, Site{kMunich.lat, east, kMunich.h}, kDoy + 1.5, rad(30.0));
    EXPECT_NEAR(slant(c.p, rad(30.0), kWeek, kSec + 1.5 * 86400.0), d.dry + d.wet, 1e-4);

    // Time-independent code: other days change nothing.
    ASSERT_EQ(tropolib_update(&c.p, 4, kMunich.lat, east, kMunich.h, kWeek, kSec), 0);
    ASSERT_EQ(c.p->model, 4);
    ASSERT_EQ(tropolib_update(&c.p, 4, kMunich.lat, east, kMunich.h, kWeek + 3, kSec), 0);
    EXPECT_EQ(c.p->week, kWeek);
}

TEST(TropoUpdate, RejectedCodeKeepsContext) {
    tropolib_ctx* p = nullptr;
    EXPECT_EQ(tropolib_update(&p, 42, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), TROPOLIB_BAD_MODEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hgt, -1000.0);
    EXPECT_EQ(p->model, 0);
    for (int bad : {0, 2, 7, 8, 9, 40, -46, -1}) {
        EXPECT_EQ(tropolib_compute_tables(p, bad, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), TROPOLIB_BAD_MODEL)
            << bad;
    }
    // The lock was released each time: a valid code computes.
    EXPECT_EQ(tropolib_update(&p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
    EXPECT_EQ(p->hgt, kMunich.h);
    const double dry = p->dry[200];
    EXPECT_EQ(tropolib_update(&p, 47, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), TROPOLIB_BAD_MODEL);
    EXPECT_EQ(p->model, 46);
    EXPECT_EQ(p->dry[200], dry);

    // A new context replaces the one held (the old one is freed, no leak).
    EXPECT_EQ(tropolib_new_ctx(&p), 0);
    EXPECT_EQ(p->hgt, -1000.0);
    EXPECT_EQ(p->time_dep, 0);
    EXPECT_EQ(tropolib_free_ctx(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(tropolib_free_ctx(&p), TROPOLIB_ALREADY_FREE);
}

TEST(TropoUpdate, LimitedHeightsAndDateLineDoNotRecompute) {
    struct Case {
        const char* what;
        Site first, second;
        double stored_h;
    };
    const Case cases[] = {
        {"above 9000 m", {rad(27.98), rad(86.92), 9500.0}, {rad(27.98), rad(86.92), 9600.0}, 9000.0},
        {"below -450 m", {rad(31.5), rad(35.5), -600.0}, {rad(31.5), rad(35.5), -700.0}, -450.0},
        {"across 180 deg", {rad(-17.0), M_PI - 2e-7, 10.0}, {rad(-17.0), -M_PI + 2e-7, 10.0}, 10.0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        Ctx c;
        ASSERT_EQ(tropolib_update(&c.p, 46, cs.first.lat, cs.first.lon, cs.first.h, kWeek, kSec), 0);
        EXPECT_EQ(c.p->hgt, cs.stored_h);
        ASSERT_EQ(tropolib_update(&c.p, 46, cs.second.lat, cs.second.lon, cs.second.h, kWeek, kSec + 600.0), 0);
        EXPECT_EQ(c.p->sec, kSec) << "recomputed";
        EXPECT_EQ(c.p->lon, cs.first.lon);
    }
}

TEST(TropoLock, FailingLockIsReportedAndLeavesTables) {
    Ctx c;
    ASSERT_EQ(tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec), 0);
    const tropolib_ctx before = *c.p;

    detail::g_lock = [](TLWLocalMutexGuard&) { return static_cast<int>(TLW_SYS_ERROR); };
    const int rc = tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec + 3 * 86400.0);
    detail::g_lock = detail::lock_guard;
    EXPECT_EQ(rc, TROPOLIB_LOCK_FAILED);
    EXPECT_EQ(std::memcmp(&before, c.p, sizeof before), 0);

    // With a working lock the computation runs.
    const int rc2 = tropolib_update(&c.p, 46, kMunich.lat, kMunich.lon, kMunich.h, kWeek, kSec + 3 * 86400.0);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(c.p->sec, kSec + 3 * 86400.0);
}

TEST(TropoLock, ConcurrentContextsMatchSingleThread) {
    const Site sites[] = {
        kMunich, {rad(-33.9), rad(151.2), 40.0}, {rad(64.1), rad(-21.9), 30.0}, {rad(1.3), rad(103.8), 15.0}};
    const int models[] = {46, 45, 36, 1};
    constexpr int kN = 4;

    std::vector<tropolib_ctx*> ref(kN, nullptr);
    for (int i = 0; i < kN; ++i) {
        ASSERT_EQ(tropolib_update(&ref[i], models[i], sites[i].lat, sites[i].lon, sites[i].h, kWeek, kSec), 0);
    }

    std::vector<tropolib_ctx*> got(2 * kN, nullptr);
    auto worker = [&](int first) {
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < kN; ++i) {
                tropolib_ctx*& p = got[first + i];
                tropolib_free_ctx(&p);
                tropolib_update(&p, models[i], sites[i].lat, sites[i].lon, sites[i].h, kWeek, kSec);
            }
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, kN);
    a.join();
    b.join();
    for (int i = 0; i < 2 * kN; ++i) {
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(std::memcmp(got[i], ref[i % kN], sizeof(tropolib_ctx)), 0) << i;
        tropolib_free_ctx(&got[i]);
    }
    for (tropolib_ctx*& p : ref) tropolib_free_ctx(&p);
}

namespace {

// FNV-1a over the bit patterns of entries 1..360 of every table and the
// zenith changes: what lies above the horizon entry.
uint64_t above_horizon_hash(const tropolib_ctx& c) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int k = 0; k < 8; ++k) {
            h ^= (bits >> (8 * k)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    const double* tables[] = {c.dry,     c.wet,        c.dry_daily,  c.wet_daily, c.dry_off,
                              c.wet_off, c.partial[0], c.partial[1], c.partial[2]};
    for (const double* t : tables)
        for (int i = 1; i < TROPOLIB_NELEV; ++i) add(t[i]);
    for (int a = 0; a < 3; ++a) {
        add(c.zen_dry_change[a]);
        add(c.zen_wet_change[a]);
    }
    return h;
}

constexpr double kHorizonHeights[] = {0.0, 100.0, 480.0, 2000.0, 4000.0};

}  // namespace

// Near the horizon the slant delay interpolates with the table's first entry
// (up to 0.375 degrees). That entry is finite at every height: the mapping's
// height term takes the sine of the first entry above it, so the delay at the
// horizon stays a delay (tens of metres, as at sea level) and falls with the
// elevation. At 0.375 degrees the three-point interpolation moves its centre
// from entry 1 to entry 2, and the two parabolas meet with a step of minus an
// eighth of the third difference of entries 0..3: near sea level a few
// centimetres up (8 cm at 0 m, before the floor as after it, since the floor
// does not act there), higher up a step down. There the test holds the step
// to that size and the delay below the one at 0.3 degrees.
TEST(TropoTables, HorizonDelaysAreFiniteAndFallWithElevation) {
    const double elevs[] = {-1.0, 0.0, 0.1, 0.25, 0.3, 0.374, 0.375, 1.0, 5.0};
    for (int model : {46, 45, 6}) {
        for (double h : kHorizonHeights) {
            SCOPED_TRACE(testing::Message() << "model " << model << " height " << h);
            Ctx c;
            ASSERT_EQ(tropolib_update(&c.p, model, kMunich.lat, kMunich.lon, h, kWeek, kSec), 0);
            const tropolib_ctx& t = *c.p;
            double y[4];
            for (int i = 0; i < 4; ++i) y[i] = t.dry[i] + t.wet[i];
            const double seam = -(y[3] - 3 * y[2] + 3 * y[1] - y[0]) / 8;
            double prev = NAN, at_03 = NAN;
            std::string row;
            for (double e : elevs) {
                double dry, wet, doff, woff, p[4], d[2];
                const double v = tropolib_slant_delay(c.p, kWeek, &dry, &wet, &doff, &woff, rad(e), kSec, p, d);
                row += " " + std::to_string(v);
                ASSERT_TRUE(std::isfinite(v) && std::isfinite(dry) && std::isfinite(wet) && std::isfinite(doff) &&
                            std::isfinite(woff))
                    << e;
                for (double x : p) ASSERT_TRUE(std::isfinite(x)) << e;
                ASSERT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1])) << e;
                EXPECT_GT(v, 0.0) << e;
                if (e <= 0.0) {
                    EXPECT_LT(v, 150.0) << e;
                }
                if (e == 0.0) {
                    EXPECT_EQ(v, prev) << "below the horizon the horizon entry holds";
                } else if (e == 0.375) {
                    EXPECT_LT(std::fabs(seam), 1.0);
                    EXPECT_LE(v - prev, std::max(seam, 0.0)) << "more than the interpolation's seam";
                    EXPECT_LT(v, at_03);
                } else if (e > 0.0) {
                    EXPECT_LT(v, prev) << e;
                }
                if (e == 0.3) at_03 = v;
                prev = v;
            }
            if (model == 46) std::printf("model 46 at %6.0f m, -1 .. 5 deg:%s\n", h, row.c_str());
        }
    }
}

// The horizon entry is the only one the height-term floor touches: every
// table above it is bit for bit what it was before the floor (hashes taken
// with the earlier tables, model 46 at each height and models 45, 44 and 6).
TEST(TropoTables, HorizonFloorLeavesTheOtherEntries) {
    struct Case {
        int model;
        double h;
        uint64_t hash;
    };
    const Case cases[] = {
        {46, 0.0, 0x968b39f8e9288943ull},    {46, 100.0, 0x982e5408debcd8a8ull},  {46, 480.0, 0x897d9a24336ce1ffull},
        {46, 2000.0, 0x40b36b0a76a5b391ull}, {46, 4000.0, 0x2493b5bb3e8ef797ull}, {45, 480.0, 0xa08e460162e10d15ull},
        {44, 480.0, 0xeb7199e7b2a01adeull},  {6, 480.0, 0x055b6c4cafbec5deull},
    };
    for (const Case& cs : cases) {
        Ctx c;
        ASSERT_EQ(tropolib_update(&c.p, cs.model, kMunich.lat, kMunich.lon, cs.h, kWeek, kSec), 0);
        EXPECT_EQ(above_horizon_hash(*c.p), cs.hash) << cs.model << " at " << cs.h << " m";
    }
}
