// Meteorology, zenith delays, geoid and mapping functions against published
// and hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "tropolib_state.h"
#include "tropolibcpp/tropolib_models.h"

using namespace tropolib;

namespace {

double rad(double deg) { return deg / GNSS_RAD_TO_DEG; }

// Rows of the table `name` of a model-constants file ("table NAME NROWS
// NCOLS", a "columns" line, then the rows); empty when the file or table is
// missing.
std::vector<std::vector<double>> read_table(const std::string& file, const std::string& name) {
    std::ifstream in(std::string(MIRVO_SHARED_DATA) + "/models/" + file);
    std::vector<std::vector<double>> rows;
    std::string line, tname;
    size_t nrows = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word)) continue;
        if (rows.size() < nrows && word != "columns" && word[0] != '#') {
            std::istringstream vs(line);
            rows.emplace_back();
            for (double v; vs >> v;) rows.back().push_back(v);
        } else if (word == "table" && ls >> tname >> nrows && tname != name) {
            nrows = 0;
        }
        if (nrows && rows.size() == nrows) break;
    }
    return rows;
}

void expect_meteo(const MeteoVec& m, double T, double e, double P, double tol = 1e-9) {
    EXPECT_NEAR(m.T, T, tol);
    EXPECT_NEAR(m.e, e, tol);
    EXPECT_NEAR(m.P, P, tol);
}

}  // namespace

TEST(TropoMeteo, StandardAtmosphere) {
    expect_meteo(sthwth(0.0), 288.0, 10.3, 1013.25, 1e-6);
    // The lapse rate is the single-precision 0.0065.
    expect_meteo(sthwth(1000.0), 281.49999986589, 6.88394247843322, 899.322583657672);
}

TEST(TropoMeteo, SeasonalVariantsOnHandValues) {
    struct Case {
        const char* what;
        MeteoVec got;
        double T, e, P;
    };
    const Case cases[] = {
        // radians compared with degrees: always the 15-degree column, no season
        {"mobswthr 10 deg", mobswthr(rad(10.0), 500.0, 100.0), 296.5, 23.7789608280055, 956.970491831798},
        {"mobswthr2 45", mobswthr2(45.0, 500.0, 100.0), 276.25058366509, 7.63653687223233, 955.979799558708},
        {"mobswthr2 -37.5", mobswthr2(-37.5, 1200.0, 200.5), 269.454054443858, 4.6481807960823, 878.462678223253},
        {"variant 3 45", mobswthr4parm(45.0, 500.0, 100.0, 3), 277.294244956496, 7.53877786701448, 955.996697604729},
        {"variant 4 45", mobswthr4parm(45.0, 500.0, 100.0, 4), 276.824597375363, 7.53743879750353, 955.94704259212},
        {"variant 4 -67", mobswthr4parm(-67.0, 2000.0, 10.0, 4), 270.869885117899, 4.42727713030257, 789.824575951852},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_meteo(c.got, c.T, c.e, c.P);
    }
}

TEST(TropoMeteo, SeasonalModelProperties) {
    // mobswthr: same at 10 and 50 degrees (in radians) but for the gravity
    // term, and the same on every day.
    const MeteoVec a = mobswthr(rad(10.0), 1000.0, 17.0);
    const MeteoVec b = mobswthr(rad(50.0), 1000.0, 211.0);
    EXPECT_DOUBLE_EQ(a.T, b.T);
    EXPECT_NE(a.P, b.P);
    EXPECT_NEAR(a.P, b.P, 0.5);
    // Variants 3 and 4 agree at 15 degrees and where the season term is 0.
    const double quarter = 28.0 + 365.25 / 4.0;
    for (double lat : {15.0, 45.0, -60.0}) {
        const double day = lat == 15.0 ? 150.0 : (lat > 0 ? quarter : 211.0 + 365.25 / 4.0);
        const MeteoVec v3 = mobswthr4parm(lat, 800.0, day, 3);
        const MeteoVec v4 = mobswthr4parm(lat, 800.0, day, 4);
        EXPECT_NEAR(v3.T, v4.T, 1e-9) << lat;
        EXPECT_NEAR(v3.P, v4.P, 1e-9) << lat;
    }
    // Sea-level record of mobswthr4parm.
    double sl[5];
    mobswthr4parm(45.0, 0.0, 28.0, 4, sl);
    EXPECT_DOUBLE_EQ(sl[0], 1015.75 + 2.25);
    EXPECT_DOUBLE_EQ(sl[1], 283.15 - 11.0);
    EXPECT_NEAR(sl[3], (5.58 - 0.32) / 1000.0, 1e-15);
    // The vapour pressure never exceeds saturation.
    for (double h : {0.0, 3000.0, 8000.0}) {
        for (double day : {1.0, 120.0, 250.0}) {
            for (double lat : {-80.0, -20.0, 5.0, 33.0, 71.0}) {
                const MeteoVec m2 = mobswthr2(lat, h, day);
                const MeteoVec m4 = mobswthr4parm(lat, h, day, 4);
                EXPECT_LE(m2.e, esat(m2.T - 273.15));
                EXPECT_LE(m4.e, esat(m4.T - 273.15));
            }
        }
    }
}

TEST(TropoMeteo, HumidityAndZenithDelays) {
    EXPECT_DOUBLE_EQ(esat(0.0), 6.11);
    EXPECT_NEAR(esat(20.0), 23.4452395892816, 1e-12);
    EXPECT_NEAR(relhum(20.0, vapour_from_rh(20.0, 0.6)), 0.6, 1e-15);
    EXPECT_NEAR(saastamoinen_zhd(1013.25, rad(45.0), 0.0), 2.3070, 5e-5);

    // Wet variants at 30 degrees, 1000 m with the standard atmosphere at sea level.
    const MeteoVec m = sthwth(0.0);
    const double rh = relhum(m.T - 273.15, m.e);
    const double f = 1.0 - 0.00266 * std::cos(rad(60.0)) - 2.8e-7 * 1000.0;
    EXPECT_DOUBLE_EQ(gravity_factor(rad(30.0), 1000.0), f);
    const double k = 0.0022768 * (1255.0 / 288.0 + 0.05) * m.e;
    EXPECT_NEAR(saastamoinen_zwd(0, m, rh, rad(30.0), 1000.0), k * rh / f, 1e-15);
    EXPECT_NEAR(saastamoinen_zwd(1, m, rh, rad(30.0), 1000.0), k / f, 1e-15);
    EXPECT_NEAR(saastamoinen_zwd(2, m, rh, rad(30.0), 1000.0), k, 1e-15);
    EXPECT_NEAR(saastamoinen_zwd(3, m, rh, rad(30.0), 1000.0), k, 1e-15);

    const HopfieldParams hp = hopfield_params(m);
    EXPECT_NEAR(hp.hd, 40152.0 + 147.95 * 14.85, 1e-9);
    EXPECT_EQ(hp.hw, 10000.0);
    EXPECT_NEAR(hp.dry_zen, 2.31238205758437, 1e-12);
    EXPECT_NEAR(hp.wet_zen, 0.0926384083512757, 1e-12);
}

TEST(TropoGeoid, GridNodesAndInterpolation) {
    struct Case {
        double lat, lon, n;
    };
    const Case cases[] = {
        {0.0, 0.0, 18.0},     {90.0, 123.0, 13.0}, {-90.0, -77.0, -30.0}, {40.0, 100.0, -50.0},
        {-30.0, 280.0, 9.0},  {0.0, 355.0, 19.0},  {0.0, -5.0, 19.0},     {5.0, 5.0, 18.75},
        {-15.0, 15.0, 13.75}, {10.0, 710.0, 33.0}, {85.0, 0.0, 23.0},     {-85.0, 0.0, -17.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(geoidwgs(rad(c.lat), rad(c.lon)), c.n, 1e-9) << c.lat << " " << c.lon;
    }
    EXPECT_EQ(geoidwgs(NAN, 0.0), 0.0);
}

// The compiled coefficient tables are the published ones of the shared
// model-constants files, number for number.
TEST(TropoMapping, CoefficientTablesMatchThePublishedFiles) {
    const auto nmf = read_table("nmf.txt", "nmf");
    const auto gmf = read_table("gmf.txt", "gmf");
    if (nmf.empty() || gmf.empty()) GTEST_SKIP() << "shared model constants not present";
    ASSERT_EQ(nmf.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::vector<double>& r = nmf[i];
        ASSERT_EQ(r.size(), 10u);
        const double want[] = {kNiellHydro.lat[i],   kNiellHydro.a_avg[i], kNiellHydro.b_avg[i], kNiellHydro.c_avg[i],
                               kNiellHydro.a_amp[i], kNiellHydro.b_amp[i], kNiellHydro.c_amp[i], kNiellWet.a[i],
                               kNiellWet.b[i],       kNiellWet.c[i]};
        for (int k = 0; k < 10; ++k) EXPECT_EQ(r[k], want[k]) << "column " << k;
        EXPECT_EQ(kNiellWet.lat[i], r[0]);
    }
    // Rows n, m by degree then order; columns ah, bh mean and amplitude, aw, bw
    // mean and amplitude, as the eight coefficient sets.
    ASSERT_EQ(gmf.size(), 55u);
    int i = 0;
    for (int n = 0; n <= 9; ++n) {
        for (int m = 0; m <= n; ++m, ++i) {
            const std::vector<double>& r = gmf[i];
            ASSERT_EQ(r.size(), 10u);
            EXPECT_EQ(r[0], n);
            EXPECT_EQ(r[1], m);
            for (int k = 0; k < 8; ++k) EXPECT_EQ(kGmf.coef[k][i], r[2 + k]) << n << " " << m << " set " << k;
        }
    }
}

TEST(TropoMapping, GmfIersTestCase) {
    // IERS GMF test: MJD 55055, NRAO Green Bank. The routine counts the day
    // from 1980-01-01 (MJD 44239 + 1); that count gives the same annual phase.
    const double day = 55055.0 - 44239.0 + 1.0;
    const DelayPair g = gmf_gw(day, 0.6708665767, -1.393397187, 844.715, 1.278564131);
    EXPECT_NEAR(g.dry, 3.425245519339138678, 1e-9);
    EXPECT_NEAR(g.wet, 3.449589116182419257, 1e-9);
}

TEST(TropoMapping, AllMappingsAreOneAtZenith) {
    const double zen = 90.0 / GNSS_RAD_TO_DEG;
    EXPECT_EQ(cfa22(1013.25, 0.5, 15.0, zen), 1.0);
    EXPECT_EQ(chao(zen), 1.0);
    for (double lat : {-80.0, -45.0, 0.0, 37.0, 75.0}) {
        EXPECT_NEAR(hmf(200.0, lat, 1500.0, zen), 1.0, 1e-15) << lat;
        EXPECT_NEAR(wmf(lat, zen), 1.0, 1e-15) << lat;
        const DelayPair g = gmf_gw(200.0, rad(lat), rad(10.0), 1500.0, 0.0);
        EXPECT_NEAR(g.dry, 1.0, 1e-15) << lat;
        EXPECT_NEAR(g.wet, 1.0, 1e-15) << lat;
    }
    // The elevation model keeps its correction term at the zenith.
    const MeteoVec m = sthwth(0.0);
    const HopfieldParams hp = hopfield_params(m);
    const DelayPair d = trrco1(6371000.0, zen, m, hp);
    EXPECT_NEAR(d.dry / hp.dry_zen, 1.0 - 1.92 / 8100.6, 1e-14);
    EXPECT_NEAR(d.wet / hp.wet_zen, 1.0 - 1.92 / 8100.6, 1e-14);
    const DelayPair d0 = trrco1(6371000.0, 0.0, m, hp);
    EXPECT_TRUE(std::isfinite(d0.dry) && std::isfinite(d0.wet));
}

TEST(TropoMapping, NiellAtAndBetweenTableLatitudes) {
    struct Case {
        double doy, lat, h, elev_deg, m;
    };
    const Case hydro[] = {
        {100.0, 45.0, 0.0, 5.0, 10.1361446978502},
        {100.0, 45.0, 0.0, 30.0, 1.99270315991555},
        {200.0, 37.4, 1500.0, 10.0, 5.55280943596971},  // becomes 37: between 30 and 45
        {28.0, 75.0, 0.0, 5.0, 10.1996761163702},
        {50.0, 80.2, 300.0, 7.0, 7.68168711474879},  // above 75: 75 row with season
        {100.0, -50.0, 0.0, 5.0, 10.1283752124946},
    };
    for (const Case& c : hydro) {
        EXPECT_NEAR(hmf(c.doy, c.lat, c.h, rad(c.elev_deg)), c.m, 1e-11) << c.lat;
    }
    const Case wet[] = {
        {0, 45.0, 0, 5.0, 10.7508842103927},
        {0, 37.4, 0, 10.0, 5.65839103902131},
        {0, 10.0, 0, 5.0, 10.750678455611},
        {0, 80.0, 0, 7.0, 7.90718841462969},
    };
    for (const Case& c : wet) {
        EXPECT_NEAR(wmf(c.lat, rad(c.elev_deg)), c.m, 1e-11) << c.lat;
    }
    // Whole-degree latitude; southern season shifted by half a year; no
    // season below 15 degrees.
    EXPECT_EQ(hmf(100.0, 44.6, 0.0, rad(5.0)), hmf(100.0, 45.4, 0.0, rad(5.0)));
    EXPECT_DOUBLE_EQ(hmf(100.0, -50.0, 0.0, rad(5.0)), hmf(282.625, 50.0, 0.0, rad(5.0)));
    EXPECT_EQ(hmf(1.0, 10.0, 0.0, rad(5.0)), hmf(180.0, 15.0, 0.0, rad(5.0)));
}

TEST(TropoMapping, CfaAndChao) {
    EXPECT_NEAR(cfa22(1013.25, 0.5, 15.0, rad(10.0)), 5.55509983007486, 1e-11);
    EXPECT_NEAR(chao(rad(10.0)), 5.69935074538195, 1e-11);
}
