// Small geodetic and calendar steps of the table computation.
#pragma once

#include <cstdint>

namespace tropolib::detail {

struct Ellipsoid {
    double a;   // semi-major axis, m
    double e2;  // first eccentricity squared
};

// Ellipsoid from semi-major axis a and first eccentricity e.
Ellipsoid ellipsoid_ae(double a, double e);
// Ellipsoidal (lat, lon radians, h metres) to Cartesian.
void ell_to_xyz(const double ell[3], double xyz[3], const Ellipsoid& el);
// Cartesian to ellipsoidal, iterated to full precision.
void xyz_to_ell(const double xyz[3], double ell[3], const Ellipsoid& el);
// Local north, east and up unit vectors in Cartesian coordinates, stored
// column by column (neu[0..2] north, neu[3..5] east, neu[6..8] up).
void neu_matrix(const double ell[3], double neu[9]);

// Fractional day of year (1.0 = 1 January 0 h) of a GPS week and seconds,
// on the GPS time scale: day of year + (hour + minute/60 + second/3600)/24.
double gps_fractional_doy(int64_t week, double sec);

}  // namespace tropolib::detail
