// Geocentric Earth-fixed positions of the Sun and the Moon for the tide models
// and the satellite attitude. The epoch is a Modified Julian Date in GPS time;
// callers pass GPS-UTC from the leap-second table and usually zero for the
// Earth orientation parameters. Positions are in metres.
#pragma once

namespace tidelib {

constexpr double TIDELIB_AU_M = 149597870700.0;

// gps_utc: GPS-UTC (s); mjd: MJD in GPS time; xp1/yp1, xp2/yp2: pole
// coordinates in arcseconds (summed); ut1_utc: UT1-UTC (s). Always 0.
int sun_position_ecef(double gps_utc, double pos[3], double mjd, double xp1, double yp1, double ut1_utc,
                      double xp2 = 0.0, double yp2 = 0.0);
int moon_position_ecef(double gps_utc, double pos[3], double mjd, double xp1, double yp1, double ut1_utc,
                       double xp2 = 0.0, double yp2 = 0.0);

}  // namespace tidelib
