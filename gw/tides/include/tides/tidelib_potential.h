// Tidal-potential solid-earth tide model (model 3 of the tide driver): the
// tide-generating potential of degrees 2 and 3 at a station and its
// derivatives towards north and east from the 486 harmonics of the
// Cartwright-Tayler-Edden development (Cartwright-Tayler normalisation),
// turned into displacement with fixed Love and Shida numbers, and a
// frequency-dependent correction of the up component in the diurnal band.
//
// Times are MJD on the caller's time scale, used without conversion. The
// catalogue and the coefficient tables are constants; the routines keep no
// state and may run on several threads.
#pragma once

namespace tidelib {

// Potentials V2, V3 (m^2/s^2) at latitude and longitude (degrees) and MJD,
// with their derivatives with respect to the geocentric latitude (north2,
// north3) and the longitude (east2, east3; not divided by the cosine of the
// latitude), per radian. keep_permanent 0 leaves the constant term out.
void tidpot(const double& lat, const double& lon, const double& mjd, double& v2, double& v3, double& north2,
            double& east2, double& north3, double& east3, const int& keep_permanent);

// Displacement east, north, up (m) at latitude and longitude (degrees) and
// MJD day + fraction; keep_permanent as for tidpot.
void potdisp(const double& lat, const double& lon, const int& mjd_day, const double& fraction, double& east,
             double& north, double& up, const int& keep_permanent);

// Fundamental arguments l, l', F, D, Omega and the Greenwich sidereal angle
// plus pi, in radians, at the Julian date jd.
void tide_angles(const double& jd, double angles[6]);

// The argument rates (rad/day) and phases (rad at MJD 37076.5) of tau, s, h,
// p, N' and p_s that tidpot runs its harmonics with (the rate of tau is not
// used), and the catalogue size.
struct TidblkConstants {
    double rates[6];
    double phases[6];
    int count;
};
extern const TidblkConstants blockdata_tidblk;

// Local tau, s, h, p, N' and p_s (rad, in [0, 2 pi)) of tidpot at MJD and
// longitude (degrees).
void tidpot_arguments(const double& mjd, const double& lon, double args[6]);

}  // namespace tidelib
