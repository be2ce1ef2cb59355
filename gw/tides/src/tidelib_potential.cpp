// Tidal-potential model over the 486-harmonic catalogue.
#include <algorithm>
#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "tidelib_cte.h"
#include "tides/tidelib_potential.h"

namespace tidelib {

// clang-format off
const TidblkConstants blockdata_tidblk = {
    {0.0, 0.2299715081, 0.0172027908, 0.001944361853, 0.00092421885, 8.2184063e-7},
    {3.803041373, 0.3878297876, 1.049278507, 4.739703906, 3.295539071, 4.926352209},
    detail::CTE486_COUNT,
};
// clang-format on

namespace {

constexpr double kTwoPi = 2.0 * GNSS_PI;
constexpr double kPotDr = 0.01745329251993;        // degrees to radians of the potential
constexpr double kDispDr = 0.01745329251994329;    // and of the up correction
constexpr double kPiAsWritten = 3.14159265358979;  // the hour angle's pi
constexpr double kGravity = 9.8;
constexpr double kMinCosLat = 1e-15;
constexpr double kArgEpochMjd = 37076.5;
constexpr double kArcsecPerRad = 206264.80624709636;
constexpr double kRevolutionArcsec = 1296000.0;

// Love and Shida numbers of the displacement.
constexpr double kH2 = 0.6067, kH3 = 0.29, kL2 = 0.0844, kL3 = 0.0152;

double mod_2pi(double v) {
    const double r = std::fmod(v, kTwoPi);
    return r < 0.0 ? r + kTwoPi : r;
}

double frac(double v) { return v - std::trunc(v); }

// Geocentric latitude (rad) of a geodetic latitude (degrees), by series.
double geocentric_lat(double lat, double dr) {
    return lat * dr - 0.003358544749 * std::sin(2.0 * lat * dr) + 5.62104867e-6 * std::sin(4.0 * lat * dr);
}

// Latitude functions f and their north derivatives g of the seven (degree,
// order) pairs, in the order of CTE486_GROUPS.
struct LatFunctions {
    double f[7], g[7];
};

LatFunctions lat_functions(double t, double u) {
    LatFunctions l{};
    l.f[0] = 0.6307831305050401 * (1.5 * t * t - 0.5);
    l.g[0] = 1.8923493915151202 * t * u;
    l.f[1] = -0.772548404046379 * t * u;
    l.g[1] = -0.772548404046379 * (1.0 - 2.0 * t * t);
    l.f[2] = 0.3862742020231895 * u * u;
    l.g[2] = -0.772548404046379 * t * u;
    l.f[3] = 0.7463526651802308 * t * (2.5 * t * t - 1.5);
    l.g[3] = 0.7463526651802308 * u * (7.5 * t * t - 1.5);
    l.f[4] = -0.32318018411415067 * u * (5.0 * t * t - 1.0);
    l.g[4] = -0.32318018411415067 * t * (10.0 * u * u - 5.0 * t * t + 1.0);
    l.f[5] = 1.0219854764332825 * u * u * t;
    l.g[5] = 1.0219854764332825 * u * (1.0 - 3.0 * t * t);
    l.f[6] = -0.41722382363278404 * u * u * u;
    l.g[6] = 1.2516714708983523 * u * u * t;
    return l;
}

}  // namespace

void tidpot_arguments(const double& mjd, const double& lon, double args[6]) {
    const TidblkConstants& b = blockdata_tidblk;
    const double v = mjd - kArgEpochMjd;
    for (int i = 1; i < 6; ++i) args[i] = mod_2pi(b.phases[i] + b.rates[i] * v);
    // The fractional day keeps the sign of v: whole days drop out modulo 2 pi
    // on either side of the epoch.
    const double greenwich = mod_2pi(kTwoPi * frac(v) + (b.rates[2] - b.rates[1]) * v + b.phases[0]);
    args[0] = mod_2pi(lon * kPotDr + greenwich);
}

void tidpot(const double& lat, const double& lon, const double& mjd, double& v2, double& v3, double& north2,
            double& east2, double& north3, double& east3, const int& keep_permanent) {
    const double psi = geocentric_lat(lat, kPotDr);
    const LatFunctions l = lat_functions(std::sin(psi), std::cos(psi));
    double args[6];
    tidpot_arguments(mjd, lon, args);

    // Kc and Ks per (degree, order) group.
    double kc[7] = {}, ks[7] = {};
    for (int gi = 0; gi < 7; ++gi) {
        const detail::Cte486Group& g = detail::CTE486_GROUPS[gi];
        // The constant term's argument is not evaluated.
        const int first = g.first == 0 ? 1 : g.first;
        for (int k = first; k < g.end; ++k) {
            const detail::Cte486Harmonic& hm = detail::kCte486[k];
            double alpha = 0.0;
            for (int i = 0; i < 5; ++i) alpha += hm.k[i] * args[i + 1];
            alpha = mod_2pi(mod_2pi(alpha) + g.order * args[0]);
            kc[gi] += hm.amp * std::cos(alpha);
            ks[gi] += hm.amp * std::sin(alpha);
        }
    }
    if (keep_permanent) kc[0] += detail::kCte486[0].amp;

    const double g = kGravity;
    v2 = l.f[0] * kc[0] * g;
    north2 = l.g[0] * kc[0] * g;
    v2 += l.f[1] * ks[1] * g;
    east2 = l.f[1] * kc[1] * g;
    north2 += l.g[1] * ks[1] * g;
    v2 += l.f[2] * kc[2] * g;
    north2 += l.g[2] * kc[2] * g;
    east2 -= 2.0 * l.f[2] * ks[2] * g;

    v3 = l.f[3] * ks[3] * g;
    north3 = l.g[3] * ks[3] * g;
    v3 += l.f[4] * kc[4] * g;
    north3 += l.g[4] * kc[4] * g;
    east3 = -l.f[4] * ks[4] * g;
    v3 += l.f[5] * ks[5] * g;
    north3 += l.g[5] * ks[5] * g;
    east3 += 2.0 * l.f[5] * kc[5] * g;
    v3 += l.f[6] * kc[6] * g;
    north3 += l.g[6] * kc[6] * g;
    east3 -= 3.0 * l.f[6] * ks[6] * g;
}

void tide_angles(const double& jd, double angles[6]) {
    // clang-format off
    static constexpr double kCoef[5][5] = {
        // constant, T, T^2, T^3 (arc seconds), whole revolutions per century
        { 485866.733,   715922.633,  31.31,   0.064, 1325.0},  // l
        {1287099.804,  1292581.224,  -0.577, -0.012,   99.0},  // l'
        { 335778.877,   295263.137, -13.257,  0.011, 1342.0},  // F
        {1072261.307,  1105601.328,  -6.891,  0.019, 1236.0},  // D
        { 450160.28,   -482890.539,   7.455,  0.008,   -5.0},  // Omega
    };
    // clang-format on
    const double t = (jd - 2451545.0) / 36525.0;
    for (int i = 0; i < 5; ++i) {
        const double* c = kCoef[i];
        double v = c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t + frac(c[4] * t) * kRevolutionArcsec;
        v = std::fmod(v, kRevolutionArcsec);
        if (v < 0.0) v += kRevolutionArcsec;
        angles[i] = v / kArcsecPerRad;
    }
    const double jd0 = std::floor(jd - 0.5) + 0.5;
    const double tu = (jd0 - 2451545.0) / 36525.0;
    const double gm = frac((24110.54841 + 8640184.81266 * tu + 0.093104 * tu * tu - 6.2e-6 * tu * tu * tu) / 86400.0);
    const double rate = 1.002737909350795 + 5.9006e-11 * tu - 5.9e-15 * tu * tu;
    angles[5] = (gm + rate * (jd - jd0)) * kTwoPi + GNSS_PI;
}

void potdisp(const double& lat, const double& lon, const int& mjd_day, const double& fraction, double& east,
             double& north, double& up, const int& keep_permanent) {
    const double mjd = mjd_day + fraction;
    double v2 = 0, v3 = 0, n2 = 0, e2 = 0, n3 = 0, e3 = 0;
    tidpot(lat, lon, mjd, v2, v3, n2, e2, n3, e3, keep_permanent);
    // The east derivatives are taken along the longitude: a distance towards
    // the east divides them by the cosine of the geocentric latitude. The
    // latitude functions of the east terms all hold that cosine, so the
    // quotient stays finite towards the poles.
    const double cos_psi = std::max(std::cos(geocentric_lat(lat, kPotDr)), kMinCosLat);
    up = (kH2 * v2 + kH3 * v3) / kGravity;
    east = (kL2 * e2 + kL3 * e3) / (kGravity * cos_psi);
    north = (kL2 * n2 + kL3 * n3) / kGravity;

    // Frequency dependence of the diurnal band in the up component.
    double ang[6];
    tide_angles(mjd + 2400000.5, ang);
    const double l1 = ang[1], f = ang[2], d = ang[3], om = ang[4];
    const double a = ang[5] - kPiAsWritten + lon * kDispDr;
    const double psi = geocentric_lat(lat, kDispDr);
    const double p = std::sin(psi) * std::cos(psi);
    up += p * (0.001 * std::sin(a + l1) - 0.0035 * std::sin(a - om) - 0.0239 * std::sin(a) + 0.0004 * std::sin(a + om) +
               0.0025 * std::sin(a + 2.0 * d - 2.0 * f - 2.0 * om) + 0.0008 * std::sin(a - 2.0 * f - 2.0 * om));
}

}  // namespace tidelib
