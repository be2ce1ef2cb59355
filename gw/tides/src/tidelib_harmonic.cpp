// Harmonic solid-earth tide model over the 505-wave catalogue.
#include <cmath>
#include <iterator>

#include "tidelib_cte.h"
#include "tides/tidelib_harmonic.h"

namespace tidelib {
namespace {

// Ellipsoid, Earth and Moon constants of the model.
constexpr double kA = 6378137.0;
constexpr double kF = 0.0033528131778969143;  // 1 / 298.257
constexpr double kE2 = 0.006694384999587949;
constexpr double kGM = 3.986005e14;
constexpr double kOmega = 7.292115e-5;
constexpr double kMoonParallaxArcsec = 3422.451;
constexpr double kEarthMoonMassRatio = 81.3;
constexpr double kDr = 0.0174532925199;  // degrees to radians, as the model has it
constexpr double kRd = 57.2957795131;    // radians to degrees

// Station vectors this long are refused; shorter than the lower bound they
// are latitude, longitude and height, in between Earth-fixed X, Y, Z.
constexpr double kMaxStationLength = 1e8;
constexpr double kCartesianLength = 1e5;

// Love and Shida numbers, and the factors of the degree-3 waves: their
// numbers are 0.64 x 0.473 = 0.303 and 0.1 x 0.169 = 0.0169. (Dividing by
// these factors would give 1.35 and 0.59, and put millimetres of degree-3
// displacement where the conventional model has a fraction of one.)
constexpr double kLoveH = 0.64;
constexpr double kShidaL = 0.1;
constexpr double kDeg3Up = 0.473;
constexpr double kDeg3Horiz = 0.169;

// Dynamical minus universal time (s), entry j for the year 1900 + j.
// clang-format off
constexpr float kDtMinusUt[83] = {
    -3.9f,  -2.87f, -0.58f, 0.71f,  1.8f,   3.08f,  4.63f,  5.86f,  7.21f,  8.58f,
    10.5f,  12.1f,  12.49f, 14.41f, 15.59f, 15.81f, 17.52f, 19.01f, 18.39f, 19.55f,
    20.36f, 21.01f, 21.81f, 21.76f, 22.35f, 22.68f, 22.94f, 22.93f, 22.69f, 22.94f,
    23.2f,  23.31f, 23.63f, 23.47f, 23.68f, 23.62f, 23.53f, 23.59f, 23.99f, 23.8f,
    24.2f,  24.99f, 24.97f, 25.72f, 26.21f, 26.37f, 26.89f, 27.68f, 28.13f, 28.94f,
    29.42f, 29.66f, 30.29f, 30.96f, 31.09f, 31.59f, 31.52f, 31.92f, 32.45f, 32.91f,
    33.39f, 33.8f,  34.23f, 34.73f, 35.4f,  36.14f, 36.99f, 37.87f, 38.75f, 39.7f,
    40.7f,  41.68f, 42.82f, 43.96f, 45.f,   45.98f, 47.f,   48.03f, 49.1f,  50.1f,
    50.97f, 52.f,   53.f,
};
// clang-format on
constexpr int kDtEntries = static_cast<int>(std::size(kDtMinusUt));

KxltidConstants derive_constants() {
    const double ep2 = kE2 / (1.0 - kE2);
    const double ep = std::sqrt(ep2);
    const double m = kOmega * kOmega * kA * kA * kA * (1.0 - kF) / kGM;
    const double q0 = 0.5 * ((1.0 + 3.0 / ep2) * std::atan(ep) - 3.0 / ep);
    const double q0p = 3.0 * (1.0 + 1.0 / ep2) * (1.0 - std::atan(ep) / ep) - 1.0;
    KxltidConstants c{};
    c.gravity_equator = kGM / (kA * kA * (1.0 - kF)) * (1.0 - m - m * ep * q0p / (6.0 * q0));
    c.gravity_pole = kGM / (kA * kA) * (1.0 + m * ep * q0p / (3.0 * q0));
    c.somigliana_k = (1.0 - kF) * c.gravity_pole / c.gravity_equator - 1.0;
    c.mean_radius = kA * (1.0 - kE2 / 6.0 - 5.0 * kE2 * kE2 / 72.0 - 55.0 * kE2 * kE2 * kE2 / 1296.0);
    const double parallax = kMoonParallaxArcsec / 3600.0 * kDr;
    c.doodson = 0.75 * (kGM / kEarthMoonMassRatio) * c.mean_radius * c.mean_radius * std::pow(parallax / kA, 3);
    return c;
}

// Station terms: geometry and the north, east, up coefficients of the seven
// (degree, order) pairs, indexed (degree - 1)^2 + order.
struct StationTerms {
    bool present = false;
    int valid = 0;
    double lon = 0, geod_lat = 0, geoc_lat = 0;  // degrees
    double u = 0, t = 0;                         // cos and sin of the geocentric latitude
    double coef[8][3] = {};                      // north, east, up
};

// Kept per thread: mode 3 reuses what the last mode-2 call on its thread
// computed.
thread_local StationTerms t_station;

void station_terms(const double& gravity, const double station[3], StationTerms& st) {
    double x = 0, y = 0, z = 0, radius = 0, height = 0, cg = 0, sg = 0, cd = 0, sd = 0;
    st.present = true;
    kxlcor(x, y, z, st.geoc_lat, st.lon, station, radius, st.geod_lat, height, cg, sg, cd, sd, st.valid);
    if (!st.valid) return;
    const KxltidConstants& k = kxltid_constants();
    double g = gravity;
    if (!(g >= 1.0))
        g = k.gravity_equator * (1.0 + k.somigliana_k * sd * sd) / std::sqrt(1.0 - kE2 * sd * sd) - 3.081e-6 * height;
    const double rr = radius / k.mean_radius;
    const double q2 = k.doodson * rr * rr / g;
    const double q3 = k.doodson * rr * rr * rr / g;
    const double u = cg, t = sg;
    st.u = u;
    st.t = t;
    // clang-format off
    const double c[8][3] = {
        {0, 0, 0},
        {-3.0 * u * t * q2,                      0.0,                               0.5 * (1.0 - 3.0 * t * t) * q2},
        {2.0 * (u * u - t * t) * q2,             -2.0 * t * q2,                     2.0 * t * u * q2},
        {-2.0 * t * u * q2,                      -2.0 * u * q2,                     u * u * q2},
        {3.35409 * u * (1.0 - 5.0 * t * t) * q3, 0.0,                               1.11803 * t * (3.0 - 5.0 * t * t) * q3},
        {0.72618 * t * (4.0 - 15.0 * u * u) * q3, -0.72618 * (1.0 - 5.0 * t * t) * q3, 0.72618 * u * (1.0 - 5.0 * t * t) * q3},
        {2.59808 * u * (3.0 * u * u - 2.0) * q3, -5.19616 * t * u * q3,             2.59808 * t * u * u * q3},
        {-3.0 * t * u * u * q3,                  -3.0 * u * u * q3,                 u * u * u * q3},
    };
    // clang-format on
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 3; ++j) st.coef[i][j] = c[i][j];
}

double reduce360(double v) {
    const double r = std::fmod(v, 360.0);
    return r < 0.0 ? r + 360.0 : r;
}

}  // namespace

const KxltidConstants& kxltid_constants() {
    static const KxltidConstants kConstants = derive_constants();
    return kConstants;
}

double kxltid_dt_minus_ut(double g) {
    // The index is limited while still a floating-point number, so that no
    // time (however far off, or not a number) makes an out-of-range integer.
    double jf = std::floor(g + 0.5);
    if (!(jf >= 1.0)) return kDtMinusUt[0];
    if (jf >= kDtEntries) return kDtMinusUt[kDtEntries - 1];
    const int j = static_cast<int>(jf);
    return kDtMinusUt[j - 1] + (g - j) * (double(kDtMinusUt[j]) - double(kDtMinusUt[j - 1]));
}

void kxlcor(double& x, double& y, double& z, double& geoc_lat, double& lon, const double station[3], double& radius,
            double& geod_lat, double& height, double& cos_geoc, double& sin_geoc, double& cos_geod, double& sin_geod,
            int& valid) {
    x = station[0];
    y = station[1];
    z = station[2];
    radius = std::sqrt(x * x + y * y + z * z);
    valid = 1;
    if (!(radius < kMaxStationLength)) {
        valid = 0;
        return;
    }
    if (radius < kCartesianLength) {
        const double phi = station[0], lam = station[1], h = station[2];
        const double sp = std::sin(phi * kDr), cp = std::cos(phi * kDr);
        const double n = kA / std::sqrt(1.0 - kE2 * sp * sp);
        const double zn = (1.0 - kE2) * n + h;
        radius = std::sqrt(cp * cp * (n + h) * (n + h) + sp * sp * zn * zn);
        const double psi = std::atan(zn * sp / ((n + h) * cp));
        x = radius * std::cos(psi) * std::cos(lam * kDr);
        y = radius * std::cos(psi) * std::sin(lam * kDr);
        z = radius * std::sin(psi);
        geoc_lat = psi * kRd;
        lon = lam;
        geod_lat = phi;
        height = h;
    } else {
        // Earth-fixed input: geodetic latitude and height by iteration from
        // the geocentric latitude and height 0.
        const double p = std::sqrt(x * x + y * y);
        lon = std::atan2(y, x) * kRd;
        const double psi = std::atan2(z, p);
        geoc_lat = psi * kRd;
        double phi = psi, h = 0.0;
        if (p < 1e-9 * radius) {
            phi = z < 0.0 ? -90.0 * kDr : 90.0 * kDr;
            h = std::fabs(z) - kA * std::sqrt(1.0 - kE2);
        } else {
            for (int it = 0; it < 50; ++it) {
                const double sp = std::sin(phi);
                const double n = kA / std::sqrt(1.0 - kE2 * sp * sp);
                const double h_new = p / std::cos(phi) - n;
                const double phi_new = std::atan(z / ((1.0 - kE2 * n / (n + h_new)) * p));
                const bool done = std::fabs(h_new - h) < 1e-4 && std::fabs(phi_new - phi) * kRd < 1e-7;
                h = h_new;
                phi = phi_new;
                if (done) break;
            }
        }
        geod_lat = phi * kRd;
        height = h;
    }
    cos_geoc = std::cos(geoc_lat * kDr);
    sin_geoc = std::sin(geoc_lat * kDr);
    cos_geod = std::cos(geod_lat * kDr);
    sin_geod = std::sin(geod_lat * kDr);
}

void kxltid(const int& mode, const double& gravity, const double station[3], const double time[3], double geocentric[3],
            double xyz[3], double geodetic[3]) {
    if (mode != 2 && mode != 3) return;
    StationTerms& st = t_station;
    // Mode 3 on a thread without station terms computes them as mode 2 does.
    if (mode == 2 || !st.present) station_terms(gravity, station, st);
    if (!st.valid) {
        for (int i = 0; i < 3; ++i) geocentric[i] = xyz[i] = geodetic[i] = 0.0;
        return;
    }

    const double yr = time[0], day = time[1], hours = time[2];
    const double dt = kxltid_dt_minus_ut(yr + day / 365.0);
    const double tc = (365.0 * yr + std::floor((yr - 1.0) / 4.0) + day + hours / 24.0 - 0.5) / 36525.0;
    const double T = tc + dt / 3.15576e9;
    const double T2 = T * T, T3 = T2 * T;

    const double w1 = 0.550376 - 1.173312 * T;
    const double w2 = 0.306592 + 0.144564 * T;
    const double w3 = 0.143033 + 1.028749 * T;

    double arg[6];
    arg[0] = 9.262514 - 445267.1142167 * T + 0.0014358 * T2 - 1.9e-6 * T3 + st.lon + 15.0 * hours;
    arg[1] = reduce360(270.434164 + 481267.8831417 * T - 0.0011333 * T2 + 1.9e-6 * T3);
    arg[2] = reduce360(279.696678 + 36000.768925 * T + 3.025e-4 * T2);
    arg[3] = reduce360(334.329556 + 4069.0340333 * T - 0.010325 * T2 - 1.25e-5 * T3);
    arg[4] = reduce360(100.816725 + 1934.1420083 * T - 0.0020778 * T2 - 2.2e-6 * T3);
    arg[5] = reduce360(281.220833 + 1.719175 * T + 4.528e-4 * T2 + 3.3e-6 * T3);
    // tau is only raised to a non-negative angle (in one step, so that no
    // time can keep a loop of 360-degree steps running).
    if (arg[0] < 0.0) arg[0] = reduce360(arg[0]);

    double up = 0.0, north = 0.0, east = 0.0;
    for (const detail::Cte505Wave& w : detail::kCte505) {
        const double a = double(w.amp[0]) * w1 + double(w.amp[1]) * w2 + double(w.amp[2]) * w3;
        double theta = 90.0 * w.phase;
        for (int i = 0; i < 6; ++i) theta += w.k[i] * arg[i];
        const double* c = st.coef[(w.degree - 1) * (w.degree - 1) + w.k[0]];
        const double cth = std::cos(theta * kDr);
        double du = a * c[2] * kLoveH * cth;
        double dn = a * c[0] * kShidaL * cth;
        // East of the station: the coefficients are those of the derivative
        // towards the east, so the wave enters as cos(theta - 90) = sin(theta)
        // (cos(theta + 90) would turn every east term to the west).
        double de = a * c[1] * kShidaL * std::cos((theta - 90.0) * kDr);
        if (w.degree == 3) {
            du *= kDeg3Up;
            dn *= kDeg3Horiz;
            de *= kDeg3Horiz;
        }
        up += du;
        north += dn;
        east += de;
    }

    geocentric[0] = up;
    geocentric[1] = north;
    geocentric[2] = east;
    const double cl = std::cos(st.lon * kDr), sl = std::sin(st.lon * kDr);
    xyz[0] = up * st.u * cl - north * st.t * cl - east * sl;
    xyz[1] = up * st.u * sl - north * st.t * sl + east * cl;
    xyz[2] = up * st.t + north * st.u;
    const double d = (st.geod_lat - st.geoc_lat) * kDr;
    geodetic[0] = up * std::cos(d) + north * std::sin(d);
    geodetic[1] = north * std::cos(d) - up * std::sin(d);
    geodetic[2] = east;
}

}  // namespace tidelib
