// Harmonic solid-earth tide model (model 2 of the tide driver): the 505
// waves of degrees 2 and 3 of the Cartwright-Tayler-Edden development in
// Doodson's normalisation, each turned into up, north and east displacement
// with the Love and Shida numbers 0.64 and 0.1 (degree-3 waves scaled by
// 0.473 and 0.169). Amplitudes are interpolated in time between the
// catalogue epochs; the arguments run in dynamical time from a yearly table
// of dynamical minus universal time (1901..1983, 53 s after it).
//
// The catalogue and the derived constants are compile-time or immutable
// data; the station terms that mode 3 reuses are kept per thread.
#pragma once

namespace tidelib {

// mode 2: computes the station terms and the displacement; mode 3: reuses
// the station terms of the previous call on this thread (computing them when
// this thread has none); other modes return at once, outputs untouched.
// gravity: station gravity (m/s^2); below 1 asks for normal gravity.
// station: latitude, longitude (degrees) and height (m), or Earth-fixed
// X, Y, Z (m) when its length is from 1e5 to below 1e8.
// time: years since 1900, day of year (1 = 1 January), hours of day, on the
// caller's time scale. Outputs (m): geocentric (up along the radius, north,
// east), Earth-fixed X, Y, Z, and geodetic (up along the normal, north, east).
// A station vector of length 1e8 or more gives zero displacement.
void kxltid(const int& mode, const double& gravity, const double station[3], const double time[3], double geocentric[3],
            double xyz[3], double geodetic[3]);

// Station geometry on the model's ellipsoid (a = 6378137 m, f = 1/298.257):
// Earth-fixed X, Y, Z (m), geocentric latitude and longitude (degrees),
// geocentric radius (m), geodetic latitude (degrees), height (m), cosine and
// sine of the geocentric and the geodetic latitude. valid becomes 0 (and
// nothing else is written) for a station vector of length 1e8 or more.
void kxlcor(double& x, double& y, double& z, double& geoc_lat, double& lon, const double station[3], double& radius,
            double& geod_lat, double& height, double& cos_geoc, double& sin_geoc, double& cos_geod, double& sin_geod,
            int& valid);

// Constants the model derives from its ellipsoid: normal gravity at the
// equator and the pole (m/s^2), the Somigliana constant k, the mean radius R
// (m) and Doodson's constant D (m^2/s^2).
struct KxltidConstants {
    double gravity_equator;
    double gravity_pole;
    double somigliana_k;
    double mean_radius;
    double doodson;
};
const KxltidConstants& kxltid_constants();

// Dynamical minus universal time (s) of the model's table at G = years since
// 1900 + day of year / 365; -3.9 s before the middle of 1900 and 53 s after
// the middle of 1982.
double kxltid_dt_minus_ut(double g);

}  // namespace tidelib
