// Geodetic conversions and the day of year used by the table computation.
#include "tropolib_geodesy.h"

#include <cmath>

#include "gnss_calendar.h"

namespace tropolib::detail {

// Stores the square of e, which is all the conversions use; e = 0.0818191908426 gives e2 ≈
// 0.0066944.
Ellipsoid ellipsoid_ae(double a, double e) {
    return Ellipsoid{a, e * e};
}

void ell_to_xyz(const double ell[3], double xyz[3], const Ellipsoid& el) {
    const double sl = std::sin(ell[0]);
    const double cl = std::cos(ell[0]);
    const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
    xyz[0] = (n + ell[2]) * cl * std::cos(ell[1]);
    xyz[1] = (n + ell[2]) * cl * std::sin(ell[1]);
    xyz[2] = (n * (1.0 - el.e2) + ell[2]) * sl;
}

void xyz_to_ell(const double xyz[3], double ell[3], const Ellipsoid& el) {
    const double p = std::hypot(xyz[0], xyz[1]);
    // Within 10 micrometres of the centre, latitude and longitude are undefined, so the centre
    // maps to latitude 0, longitude 0 and height -a.
    if (p + std::fabs(xyz[2]) < 1e-5) {
        ell[0] = 0.0;
        ell[1] = 0.0;
        ell[2] = -el.a;
        return;
    }
    double lat = std::atan2(xyz[2], p * (1.0 - el.e2));
    double h = 0.0;
    // Each pass takes the height from the current latitude, then the latitude from that height; it
    // stops once a pass moves the latitude by less than 1e-15 rad, or after 30 passes.
    for (int it = 0; it < 30; ++it) {
        const double sl = std::sin(lat);
        const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
        h = p * std::cos(lat) + xyz[2] * sl - el.a * el.a / n;
        const double next = std::atan2(xyz[2], p * (1.0 - el.e2 * n / (n + h)));
        const bool done = std::fabs(next - lat) < 1e-15;
        lat = next;
        if (done) break;
    }
    // The height is taken again from the final latitude so that it agrees with the latitude
    // returned.
    const double sl = std::sin(lat);
    const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
    ell[0] = lat;
    ell[1] = std::atan2(xyz[1], xyz[0]);
    ell[2] = p * std::cos(lat) + xyz[2] * sl - el.a * el.a / n;
}

void neu_matrix(const double ell[3], double neu[9]) {
    const double sp = std::sin(ell[0]), cp = std::cos(ell[0]);
    const double sl = std::sin(ell[1]), cl = std::cos(ell[1]);
    neu[0] = -sp * cl;
    neu[1] = -sp * sl;
    neu[2] = cp;
    neu[3] = -sl;
    neu[4] = cl;
    neu[5] = 0.0;
    neu[6] = cp * cl;
    neu[7] = cp * sl;
    neu[8] = sp;
}

double gps_fractional_doy(int64_t week, double sec) {
    // The negated test also catches NaN, which fails every comparison.
    if (!(std::fabs(sec) < 1e15)) sec = 0.0;  // not finite or absurd: week start
    int64_t year = 0, doy = 0, hour = 0, minute = 0;
    double s = 0.0;
    gps_ydoy_convert(&week, &sec, &year, &doy, &hour, &minute, &s, 0);
    return static_cast<double>(doy) + (static_cast<double>(hour) + minute / 60.0 + s / 3600.0) / 24.0;
}

}  // namespace tropolib::detail
