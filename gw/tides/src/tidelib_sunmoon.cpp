// Sun from the ERFA Earth ephemeris, Moon from a short analytical lunar
// series; both rotated into the terrestrial frame with the IAU 2000A
// CIO-based celestial-to-terrestrial matrix.
#include "tides/tidelib_sunmoon.h"

#include <erfa.h>

#include <cmath>

#include "gnss_base/gnss_consts.h"
namespace tidelib {
namespace {

// Added to an MJD, this gives the Julian date. ERFA takes it as the first half of its two-part
// dates.
constexpr double MJD_ZERO = 2400000.5;
// Seconds added to a GPS-time MJD to get TT.
constexpr double TT_MINUS_GPS_S = 51.184;
constexpr double RAD_PER_ARCSEC = 4.84813681109536e-06;
constexpr double ARCSEC_PER_RAD = 206264.80624709636;
constexpr double SIN_EPS = 0.3977771559141214;
constexpr double COS_EPS = 0.9174820620768958;

// Celestial-to-terrestrial rotation at the GPS epoch.
void c2t_matrix(double gps_utc, double mjd, double xp_as, double yp_as, double ut1_utc, double rc2t[3][3]) {
    // mjd is on the GPS time scale.
    const double tt = mjd + TT_MINUS_GPS_S / 86400.0;
    // gps_utc is GPS minus UTC in seconds. Example: gps_utc = 18 and ut1_utc = -0.1 give ut1 = mjd
    // - 18.1/86400.
    const double ut1 = mjd + (ut1_utc - gps_utc) / 86400.0;
    // ERFA takes the pole coordinates in radians. The matrix it returns takes celestial vectors to
    // terrestrial ones.
    eraC2t00a(MJD_ZERO, tt, MJD_ZERO, ut1, xp_as * RAD_PER_ARCSEC, yp_as * RAD_PER_ARCSEC, rc2t);
}

// std::fmod keeps the sign, so a negative argument stays negative. The sines and cosines taken
// afterwards are unaffected.
double arcsec_arg(double v) { return std::fmod(v, 1296000.0); }

}  // namespace

// Always returns 0. The two pole offsets are summed before the rotation is built.
int sun_position_ecef(double gps_utc, double pos[3], double mjd, double xp1, double yp1, double ut1_utc, double xp2,
                      double yp2) {
    double rc2t[3][3];
    c2t_matrix(gps_utc, mjd, xp1 + xp2, yp1 + yp2, ut1_utc, rc2t);
    double pvh[2][3], pvb[2][3];
    // pvh[0] is the heliocentric position of the Earth in astronomical units.
    eraEpv00(MJD_ZERO, mjd + TT_MINUS_GPS_S / 86400.0, pvh, pvb);
    // Negating the Earth's heliocentric position gives the Sun as seen from the geocentre.
    double sun[3] = {-pvh[0][0], -pvh[0][1], -pvh[0][2]};
    double r[3];
    eraRxp(rc2t, sun, r);
    for (int i = 0; i < 3; ++i) pos[i] = r[i] * TIDELIB_AU_M;
    return 0;
}

// The arguments l, l', F and D are built in arcseconds, reduced to one revolution, then turned
// into radians. Longitude and latitude are summed in arcseconds and distance in kilometres. Always
// returns 0.
int moon_position_ecef(double gps_utc, double pos[3], double mjd, double xp1, double yp1, double ut1_utc, double xp2,
                       double yp2) {
    double rc2t[3][3];
    c2t_matrix(gps_utc, mjd, xp1 + xp2, yp1 + yp2, ut1_utc, rc2t);

    const double mjd_tt = mjd + TT_MINUS_GPS_S / 86400.0;
    // t is in Julian centuries of TT from MJD 51544.5.
    const double t = (mjd_tt - 51544.5) / 36525.0;
    const double t2 = t * t, t3 = t2 * t, t4 = t3 * t;
    const double l = arcsec_arg(485868.249036 + 1717915923.2178 * t + 31.8792 * t2 + 0.051635 * t3 - 0.0002447 * t4) /
                     ARCSEC_PER_RAD;
    const double lp =
        arcsec_arg(1287104.79305 + 129596581.0481 * t - 0.5532 * t2 + 0.000136 * t3 - 0.00001149 * t4) / ARCSEC_PER_RAD;
    const double f = arcsec_arg(335779.526232 + 1739527262.8478 * t - 12.7512 * t2 - 0.001037 * t3 + 0.00000417 * t4) /
                     ARCSEC_PER_RAD;
    const double d =
        arcsec_arg(1072260.70369 + 1602961601.209 * t - 6.3706 * t2 + 0.006593 * t3 - 0.00003169 * t4) / ARCSEC_PER_RAD;
    // Kept in arcseconds until it is added to F below.
    const double n_as = arcsec_arg(450160.398036 - 6962890.5431 * t + 7.4722 * t2 + 0.007702 * t3 - 0.00005939 * t4);

    // dl is a longitude correction in arcseconds.
    const double dl = 22640 * std::sin(l) + 769 * std::sin(2 * l) - 4586 * std::sin(l - 2 * d) +
                      2370 * std::sin(2 * d) - 668 * std::sin(lp) - 412 * std::sin(2 * f) -
                      212 * std::sin(2 * l - 2 * d) - 206 * std::sin(l + lp - 2 * d) + 192 * std::sin(l + 2 * d) -
                      165 * std::sin(lp - 2 * d) + 148 * std::sin(l - lp) - 125 * std::sin(d) - 110 * std::sin(l + lp) -
                      55 * std::sin(2 * f - 2 * d);
    // F plus the node argument gives the mean longitude in degrees, and dl/3600 adds the
    // correction.
    const double lambda_deg = std::fmod((f + n_as / ARCSEC_PER_RAD) * GNSS_RAD_TO_DEG + dl / 3600.0, 360.0);
    const double s = f + (dl + 412 * std::sin(2 * f) + 541 * std::sin(lp)) / 3600.0 / GNSS_RAD_TO_DEG;
    const double h = f - 2 * d;
    const double beta_deg =
        (18520 * std::sin(s) - 526 * std::sin(h) + 44 * std::sin(l + h) - 31 * std::sin(h - l) - 23 * std::sin(h + lp) +
         11 * std::sin(h - lp) - 25 * std::sin(f - 2 * l) + 21 * std::sin(f - l)) /
        3600.0;
    // The series is in kilometres, and the factor of 1000 gives metres.
    const double r_m = 1000.0 * (385000 - 20905 * std::cos(l) - 3699 * std::cos(2 * d - l) - 2956 * std::cos(2 * d) -
                                 570 * std::cos(2 * l) + 246 * std::cos(2 * l - 2 * d) - 205 * std::cos(lp - 2 * d) -
                                 171 * std::cos(l + 2 * d) - 152 * std::cos(l + lp - 2 * d));
    const double lam = lambda_deg / GNSS_RAD_TO_DEG, bet = beta_deg / GNSS_RAD_TO_DEG;
    // Ecliptic to equatorial about the x axis by the mean obliquity. The
    // series is referred to the mean equinox of date: take it back to the
    // celestial reference frame before the CIO-based terrestrial rotation
    // (left out, the position would be off by the precession since J2000,
    // about 0.014 degree per year).
    double equ[3];
    equ[0] = r_m * std::cos(lam) * std::cos(bet);
    equ[1] = r_m * (COS_EPS * std::sin(lam) * std::cos(bet) - SIN_EPS * std::sin(bet));
    equ[2] = r_m * (SIN_EPS * std::sin(lam) * std::cos(bet) + COS_EPS * std::sin(bet));
    double bp[3][3], gcrs[3];
    // eraPmat06 returns the matrix from the celestial frame to the mean frame of date. eraTrxp
    // applies its transpose, which takes the vector back.
    eraPmat06(MJD_ZERO, mjd_tt, bp);
    eraTrxp(bp, equ, gcrs);
    eraRxp(rc2t, gcrs, pos);
    return 0;
}

}  // namespace tidelib
