// Solid-earth tide displacement: step 1 (degree 2 and 3, out-of-phase parts,
// latitude dependence), step 2 (diurnal and long-period frequency
// dependence) and the permanent-tide removal.
#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>

#include "gnss_base/gnss_consts.h"
#include "tidelib_step2_tables.h"
#include "tides/tidelib_solid.h"

namespace tidelib {
namespace {

// Nominal Love and Shida numbers and the body factors of the 2003 constants.
constexpr double kH20 = 0.6078;
// The degree-2 numbers are adjusted for latitude in tide; the degree-3 numbers are used there as
// they are.
constexpr double kL20 = 0.0847;
constexpr double kH3 = 0.292;
constexpr double kL3 = 0.015;
// The Earth radius and the Sun/Earth and Moon/Earth mass ratios form the degree-2 and degree-3
// scale factors in tide.
constexpr double kEarthRadius = 6378136.55;
constexpr double kMassRatioSun = 332945.943062;
constexpr double kMassRatioMoon = 0.012300034;

// Only the step-2 angle conversions use this value.
constexpr double kDegToRad = 0.0174532925;  // step-2 routines
// sqrt(5 / (4 pi)), a factor in the permanent-tide removal in tide.
constexpr double kSqrt5Over4Pi = 0.6307831304638585;
constexpr double kMinCosLat = 1e-15;

// Geocentric latitude and longitude terms of a station. The cosine of the
// latitude is bounded below so that a station on the polar axis gets
// longitude terms of 0 instead of a division by zero.
struct StaGeom {
    double r, sinphi, cosphi, sinla, cosla;
};

// r is the geocentric distance; sinla and cosla are Y and X divided by r cos(phi), both 0 for a
// station on the axis.
StaGeom sta_geom(const double xsta[3]) {
    StaGeom g{};
    g.r = norm8(xsta);
    g.sinphi = xsta[2] / g.r;
    g.cosphi = std::max(std::sqrt(xsta[0] * xsta[0] + xsta[1] * xsta[1]) / g.r, kMinCosLat);
    g.sinla = xsta[1] / g.cosphi / g.r;
    g.cosla = xsta[0] / g.cosphi / g.r;
    return g;
}

// Radial, north and east to X, Y, Z (added to out).
void add_rne(const StaGeom& g, double dr, double dn, double de, double out[3]) {
    // Adds to out rather than overwriting it, so callers zero out first; the rotation uses the
    // geocentric latitude and longitude in g.
    out[0] += dr * g.cosla * g.cosphi - de * g.sinla - dn * g.sinphi * g.cosla;
    out[1] += dr * g.sinla * g.cosphi + de * g.cosla - dn * g.sinphi * g.sinla;
    out[2] += dr * g.sinphi + dn * g.cosphi;
}

double sq(double v) { return v * v; }

// Terms of one body for the out-of-phase and latitude-dependence parts.
struct BodyTerms {
    double z_xy_sin;  // z (x sin la - y cos la) / r^2
    double z_xy_cos;  // z (x cos la + y sin la) / r^2
    double xy2_sin2;  // ((x^2 - y^2) sin 2la - 2xy cos 2la) / r^2
    double xy2_cos2;  // ((x^2 - y^2) cos 2la + 2xy sin 2la) / r^2
};

// Each term is divided by the body's squared distance; the station enters only through its
// longitude terms.
BodyTerms body_terms(const StaGeom& g, const double x[3]) {
    const double r2 = sq(norm8(x));
    // Double-angle longitude terms built from the cosine and sine of the station longitude.
    const double cos2la = sq(g.cosla) - sq(g.sinla);
    const double sin2la = 2.0 * g.cosla * g.sinla;
    BodyTerms t{};
    t.z_xy_sin = x[2] * (x[0] * g.sinla - x[1] * g.cosla) / r2;
    t.z_xy_cos = x[2] * (x[0] * g.cosla + x[1] * g.sinla) / r2;
    t.xy2_sin2 = ((sq(x[0]) - sq(x[1])) * sin2la - 2.0 * x[0] * x[1] * cos2la) / r2;
    t.xy2_cos2 = ((sq(x[0]) - sq(x[1])) * cos2la + 2.0 * x[0] * x[1] * sin2la) / r2;
    return t;
}

// Sums c[k] * t^k with coefficients in ascending powers; for example, poly(2, {1, 3, 5}) = 1 + 6 +
// 20 = 27.
double poly(double t, std::initializer_list<double> c) {
    double v = 0.0, p = 1.0;
    for (double k : c) {
        v += k * p;
        p *= t;
    }
    return v;
}

// Rounds a constant through float, giving the value that a single-precision literal holds.
constexpr double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// Fundamental angles of step 2 in degrees, reduced with fmod (sign kept).
struct Step2Angles {
    double s, tau, h, p, zns, ps;
};

// Step-2 fundamental angles in degrees at t Julian centuries from J2000 and the given hours of
// day; single_pr rounds the precession coefficients through float. tau uses s before the
// precession term is added to s, so the order of these lines matters. fmod keeps the sign, so a
// negative t gives negative angles, which sin and cos accept.
Step2Angles step2_angles(double t, double hours, bool single_pr) {
    Step2Angles a{};
    a.s = poly(t, {218.31664563, 481267.88194, -0.0014663889, 0.00000185139});
    a.tau = poly(t, {280.4606184, 36000.7700536, 0.00038793, -0.0000000258}) + 15.0 * hours - a.s;
    const double pr = single_pr ? poly(t, {0.0, f32(1.396971278), f32(0.000308889), f32(0.000000021), f32(0.000000007)})
                                : poly(t, {0.0, 1.396971278, 0.000308889, 0.000000021, 0.000000007});
    a.s += pr;
    a.h = poly(t, {280.46645, 36000.7697489, 0.00030322222, f32(0.000000020), f32(-0.00000000654)});
    a.p = poly(t, {83.35324312, 4069.01363525, -0.01032172222, -0.0000124991, 0.00000005263});
    a.zns = poly(t, {234.95544499, 1934.13626197, -0.00207561111, -0.00000213944, 0.00000001650});
    a.ps = poly(t, {282.93734098, 1.71945766667, 0.00045688889, -0.00000001778, -0.00000000334});
    a.s = std::fmod(a.s, 360.0);
    a.tau = std::fmod(a.tau, 360.0);
    a.h = std::fmod(a.h, 360.0);
    a.p = std::fmod(a.p, 360.0);
    a.zns = std::fmod(a.zns, 360.0);
    a.ps = std::fmod(a.ps, 360.0);
    return a;
}

// Sum of the row's five multipliers times s, h, p, the node and ps; step2diu adds tau to it.
double row_angle(const detail::Step2Row& row, const Step2Angles& a) {
    return row.mult[0] * a.s + row.mult[1] * a.h + row.mult[2] * a.p + row.mult[3] * a.zns + row.mult[4] * a.ps;
}

// TT-UTC (s) after each tabulated decimal year.
struct DutcEntry {
    double year, dt;
};
// clang-format off
constexpr DutcEntry kDutc[] = {
    {1955.5, 31.59},      {1956.5, 32.06},      {1957.5, 31.81999},   {1958.5, 32.68999},
    {1959.5, 33.04999},   {1960.5, 33.15999},   {1961.5, 33.59},      {1962.0, 34.032},
    {1962.5, 34.235},     {1963.0, 34.441},     {1963.5, 34.644},     {1964.0, 34.95},
    {1964.5, 35.28599},   {1965.0, 35.72499},   {1965.5, 36.15999},   {1966.0, 36.498},
    {1966.5, 36.96799},   {1967.0, 37.444},     {1967.5, 37.91299},   {1968.0, 38.38999},
    {1968.25, 38.526},    {1968.5, 38.75999},   {1968.75, 39.0},      {1969.0, 39.23799},
    {1969.25, 39.472},    {1969.5, 39.707},     {1969.75, 39.94599},  {1970.0, 40.185},
    {1970.25, 40.41999},  {1970.5, 40.65399},   {1970.75, 40.89199},  {1971.0, 41.131},
    {1971.085, 41.21099}, {1971.162, 41.284},   {1971.247, 41.36399}, {1971.329, 41.442},
    {1971.414, 41.52199}, {1971.496, 41.59999}, {1971.581, 41.68},    {1971.666, 41.761},
    {1971.748, 41.838},   {1971.833, 41.91899}, {1971.915, 41.99599}, {1971.99999, 42.18399},
    {1972.0, 42.18399},   {1972.49999, 42.18399}, {1972.5, 43.18399}, {1972.99999, 43.18399},
    {1973.0, 44.18399},   {1973.99999, 44.18399}, {1974.0, 45.18399}, {1974.99999, 45.18399},
    {1975.0, 46.18399},   {1975.99999, 46.18399}, {1976.0, 47.18399}, {1976.99999, 47.18399},
    {1977.0, 48.18399},   {1977.99999, 48.18399}, {1978.0, 49.18399}, {1978.99999, 49.18399},
    {1979.0, 50.18399},   {1979.99999, 50.18399}, {1980.0, 51.18399}, {1981.49999, 51.18399},
    {1981.5, 52.18399},   {1982.49999, 52.18399}, {1982.5, 53.18399}, {1983.49999, 53.18399},
    {1983.5, 54.18399},   {1985.49999, 54.18399}, {1985.5, 55.18399}, {1987.99999, 55.18399},
    {1988.0, 56.18399},   {1989.99999, 56.18399}, {1990.0, 57.18399}, {1990.99999, 57.18399},
    {1991.0, 58.18399},   {1992.49999, 58.18399}, {1992.5, 59.18399}, {1993.49999, 59.18399},
    {1993.5, 60.18399},   {1994.49999, 60.18399}, {1995.99999, 61.18399}, {1996.0, 62.18399},
    {1997.5, 63.18399},   {1999.0, 64.18399},   {2006.0, 65.18399},   {2009.0, 66.18399},
    {2012.5, 67.18399},   {2015.5, 68.18399},   {2017.0, 69.18399},
};
// clang-format on
static_assert(std::size(kDutc) == 91);

}  // namespace

// Returns both lengths and the dot product; tide divides the dot product by both lengths to get
// the cosine.
void sprod(const double a[3], const double b[3], double& scal, double& ra, double& rb) {
    ra = norm8(a);
    rb = norm8(b);
    scal = gnss::dot3(a, b);
}

double norm8(const double a[3]) { return gnss::norm3(a); }

void zero_vec8(double a[3]) { a[0] = a[1] = a[2] = 0.0; }

// Out-of-phase diurnal correction of step 1, written (not added) to xcorsta as X, Y, Z.
void st1idiu(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
             const double& fac2mon, double xcorsta[3]) {
    constexpr double dhi = -0.0025, dli = -0.0007;
    const StaGeom g = sta_geom(xsta);
    const double cos2phi = sq(g.cosphi) - sq(g.sinphi);
    const BodyTerms s = body_terms(g, xsun), m = body_terms(g, xmon);
    const double sum_sin = fac2sun * s.z_xy_sin + fac2mon * m.z_xy_sin;
    const double sum_cos = fac2sun * s.z_xy_cos + fac2mon * m.z_xy_cos;
    // Radial, north and east parts; the bracketed sums are the body terms weighted by each body's
    // degree-2 factor.
    const double dr = -3.0 * dhi * g.sinphi * g.cosphi * sum_sin;
    const double dn = -3.0 * dli * cos2phi * sum_sin;
    const double de = -3.0 * dli * g.sinphi * sum_cos;
    zero_vec8(xcorsta);
    add_rne(g, dr, dn, de, xcorsta);
}

// Out-of-phase semi-diurnal counterpart of st1idiu, built from the double-longitude terms.
void st1isem(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
             const double& fac2mon, double xcorsta[3]) {
    constexpr double dhi = -0.0022, dli = -0.0007;
    const StaGeom g = sta_geom(xsta);
    const BodyTerms s = body_terms(g, xsun), m = body_terms(g, xmon);
    const double sum_sin2 = fac2sun * s.xy2_sin2 + fac2mon * m.xy2_sin2;
    const double sum_cos2 = fac2sun * s.xy2_cos2 + fac2mon * m.xy2_cos2;
    const double dr = -0.75 * dhi * sq(g.cosphi) * sum_sin2;
    const double dn = 1.5 * dli * g.sinphi * g.cosphi * sum_sin2;
    const double de = -1.5 * dli * g.cosphi * sum_cos2;
    zero_vec8(xcorsta);
    add_rne(g, dr, dn, de, xcorsta);
}

// Latitude dependence of the Shida number in the diurnal and semi-diurnal bands; there are only
// north and east parts, so each add_rne call passes a zero radial part.
void st1l1(const double xsta[3], const double xsun[3], const double xmon[3], const double& fac2sun,
           const double& fac2mon, double xcorsta[3]) {
    constexpr double l1d = 0.0012, l1sd = 0.0024;
    const StaGeom g = sta_geom(xsta);
    const BodyTerms s = body_terms(g, xsun), m = body_terms(g, xmon);
    zero_vec8(xcorsta);

    // Diurnal band.
    double dn = 3.0 * (-l1d * sq(g.sinphi) * (fac2sun * s.z_xy_cos + fac2mon * m.z_xy_cos));
    double de = 3.0 * (l1d * g.sinphi * (sq(g.cosphi) - sq(g.sinphi)) * (fac2sun * s.z_xy_sin + fac2mon * m.z_xy_sin));
    add_rne(g, 0.0, dn, de, xcorsta);

    // Semi-diurnal band.
    dn = 3.0 * (-l1sd / 2.0 * g.sinphi * g.cosphi * (fac2sun * s.xy2_cos2 + fac2mon * m.xy2_cos2));
    de = 3.0 * (-l1sd / 2.0 * sq(g.sinphi) * g.cosphi * (fac2sun * s.xy2_sin2 + fac2mon * m.xy2_sin2));
    add_rne(g, 0.0, dn, de, xcorsta);
}

// Diurnal frequency-dependence correction: each table row is evaluated at tau plus its angle plus
// the station longitude zla, converted to X, Y, Z and summed. Any revision other than 0 flips the
// sign of the corr[3] east term.
void step2diu(const double& hours, const double& t, const int& revision, const double xsta[3], double xcorsta[3]) {
    const Step2Angles a = step2_angles(t, hours, true);
    const StaGeom g = sta_geom(xsta);
    const double zla = std::atan2(xsta[1], xsta[0]);
    const double east_op_sign = revision == 0 ? 1.0 : -1.0;
    zero_vec8(xcorsta);
    for (const detail::Step2Row& row : detail::kStep2Diurnal) {
        const double thetaf = (a.tau + row_angle(row, a)) * kDegToRad;
        const double sn = std::sin(thetaf + zla), cs = std::cos(thetaf + zla);
        const double dr = 2.0 * g.sinphi * g.cosphi * (row.corr[0] * sn + row.corr[1] * cs);
        const double dn = (sq(g.cosphi) - sq(g.sinphi)) * (row.corr[2] * sn + row.corr[3] * cs);
        const double de = g.sinphi * (row.corr[2] * cs + east_op_sign * row.corr[3] * sn);
        add_rne(g, dr, dn, de, xcorsta);
    }
    // The table corrections are in thousandths of the output unit, so the sum is scaled to metres
    // here.
    for (int i = 0; i < 3; ++i) xcorsta[i] /= 1000.0;
}

// Long-period counterpart of step2diu with no tau and no longitude, hours fixed at 0 and
// full-precision precession; it has only radial and north parts.
void step2lon(const double& t, const double xsta[3], double xcorsta[3]) {
    const Step2Angles a = step2_angles(t, 0.0, false);
    const StaGeom g = sta_geom(xsta);
    zero_vec8(xcorsta);
    for (const detail::Step2Row& row : detail::kStep2LongPeriod) {
        const double thetaf = row_angle(row, a) * kDegToRad;
        const double sn = std::sin(thetaf), cs = std::cos(thetaf);
        const double dr = (3.0 * sq(g.sinphi) - 1.0) / 2.0 * (row.corr[0] * cs + row.corr[2] * sn);
        const double dn = 2.0 * g.cosphi * g.sinphi * (row.corr[1] * cs + row.corr[3] * sn);
        add_rne(g, dr, dn, 0.0, xcorsta);
    }
    for (int i = 0; i < 3; ++i) xcorsta[i] /= 1000.0;
}

// Picks TT-UTC for the decimal year t = year + month/12 + day/365.25: the value of the last entry
// strictly before t, or the first or last entry when t lies outside the table. For example,
// 2000-01-01 gives t = 2000.086, after 1999.0 and before 2006.0, so 64.18399 s.
void dutc(const int& year, const int& month, const int& day, double& tt_utc) {
    const double t = year + month / 12.0 + day / 365.25;
    if (t < kDutc[0].year) {
        tt_utc = kDutc[0].dt;
        return;
    }
    if (t > kDutc[std::size(kDutc) - 1].year) {
        tt_utc = kDutc[std::size(kDutc) - 1].dt;
        return;
    }
    tt_utc = kDutc[0].dt;
    // The table is ordered by year, so the break stops the scan at the first entry not before t;
    // an entry equal to t is not taken.
    for (const DutcEntry& e : kDutc) {
        if (e.year >= t) break;
        tt_utc = e.dt;
    }
}

// Thin wrapper over ERFA; status is passed back as ERFA returns it.
void iau_cal2jd(const int& year, const int& month, const int& day, double& djm0, double& djm, int& status) {
    status = eraCal2jd(year, month, day, &djm0, &djm);
}

void iau_dat(const int& year, const int& month, const int& day, const double& fraction, double& tai_utc, int& status) {
    status = eraDat(year, month, day, fraction, &tai_utc);
}

// Julian date from a calendar date and decimal hours; dates after 1582-10-15 get the Gregorian
// correction. For 2000-01-01 at 12 h: y = 1999, m = 13, and 2452653 + 428 + 1 - 1524.5 + 0.5 =
// 2451558, which the correction of -13 turns into 2451545.0.
double julian_date(const int& year, const int& month, const int& day, const double& hours) {
    int y = year, m = month;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    double jd = static_cast<double>(static_cast<long>(365.25 * (y + 4716) + 0.1)) +
                static_cast<double>(static_cast<long>(30.6 * (m + 1) + 0.1)) + day - 1524.5 + hours / 24.0;
    if (year * 10000L + month * 100L + day > 15821015L) jd += 2 - (y / 100) + (y / 400);
    return jd;
}

// Total solid-earth tide in X, Y, Z (metres) at xsta for the Earth-fixed Sun and Moon positions.
// It sums the degree-2 and degree-3 parts, the three step-1 corrections and the two step-2
// corrections, and removes the permanent tide when keep_permanent is 0. On the revision-0 path
// hours is changed in place.
void tide(const int& year, const int& month, const int& day, double& hours, const int& keep_permanent,
          const double xsta[3], const double xsun[3], const double xmon[3], double dxtide[3], const int& revision) {
    double scs, rsta, rsun, scm, rmon;
    sprod(xsta, xsun, scs, rsta, rsun);
    sprod(xsta, xmon, scm, rsta, rmon);
    // Cosines of the angles between the station and each body.
    const double scsun = scs / rsta / rsun;
    const double scmon = scm / rsta / rmon;

    // Latitude-dependent degree-2 Love and Shida numbers.
    const double cosphi = std::sqrt(xsta[0] * xsta[0] + xsta[1] * xsta[1]) / rsta;
    // q is -0.5 at the equator and 1 at the poles; at the equator this gives h2 = 0.6081 and l2 =
    // 0.0846.
    const double q = 1.0 - 1.5 * cosphi * cosphi;
    const double h2 = kH20 - 0.0006 * q;
    const double l2 = kL20 + 0.0002 * q;

    // The p terms scale the station direction and the x terms the body direction, for degree 2 and
    // degree 3 of each body.
    const double p2sun = 3.0 * (h2 / 2.0 - l2) * scsun * scsun - h2 / 2.0;
    const double p2mon = 3.0 * (h2 / 2.0 - l2) * scmon * scmon - h2 / 2.0;
    const double p3sun = 2.5 * (kH3 - 3.0 * kL3) * scsun * scsun * scsun + 1.5 * (kL3 - kH3) * scsun;
    const double p3mon = 2.5 * (kH3 - 3.0 * kL3) * scmon * scmon * scmon + 1.5 * (kL3 - kH3) * scmon;
    const double x2sun = 3.0 * l2 * scsun;
    const double x2mon = 3.0 * l2 * scmon;
    const double x3sun = 1.5 * kL3 * (5.0 * scsun * scsun - 1.0);
    const double x3mon = 1.5 * kL3 * (5.0 * scmon * scmon - 1.0);

    // Degree-2 scale in metres; degree 3 adds one more factor of R / r.
    const double fac2sun = kMassRatioSun * kEarthRadius * std::pow(kEarthRadius / rsun, 3);
    const double fac2mon = kMassRatioMoon * kEarthRadius * std::pow(kEarthRadius / rmon, 3);
    const double fac3sun = fac2sun * (kEarthRadius / rsun);
    const double fac3mon = fac2mon * (kEarthRadius / rmon);

    for (int i = 0; i < 3; ++i) {
        dxtide[i] = fac2sun * (x2sun * xsun[i] / rsun + p2sun * xsta[i] / rsta) +
                    fac2mon * (x2mon * xmon[i] / rmon + p2mon * xsta[i] / rsta) +
                    fac3sun * (x3sun * xsun[i] / rsun + p3sun * xsta[i] / rsta) +
                    fac3mon * (x3mon * xmon[i] / rmon + p3mon * xsta[i] / rsta);
    }

    double corr[3];
    auto add = [&]() {
        for (int i = 0; i < 3; ++i) dxtide[i] += corr[i];
    };
    // The step-1 corrections use the same degree-2 scale factors.
    st1idiu(xsta, xsun, xmon, fac2sun, fac2mon, corr);
    add();
    st1isem(xsta, xsun, xmon, fac2sun, fac2mon, corr);
    add();
    st1l1(xsta, xsun, xmon, fac2sun, fac2mon, corr);
    add();

    // Time of step 2.
    double t;
    if (revision == 0) {
        // Revision 0 takes t in Julian centuries of the UTC-based date, then shifts hours by the
        // table TT-UTC for the diurnal tau.
        t = (julian_date(year, month, day, hours) - 2451545.0) / 36525.0;
        double dtt;
        dutc(year, month, day, dtt);
        hours += dtt / 3600.0;
    } else {
        double djm0 = 0.0, djm = 0.0, dat = 0.0;
        int status = 0;
        iau_cal2jd(year, month, day, djm0, djm, status);
        const double fhrd = hours / 24.0;
        // Other revisions take t from ERFA's two-part date and advance it by TAI-UTC + 32.184 s
        // over 36525 * 86400 = 3155760000 s per century; hours is left unchanged.
        t = ((djm0 - 2451545.0) + djm + fhrd) / 36525.0;
        iau_dat(year, month, day, fhrd, dat, status);
        t += (dat + 32.184) / 3155760000.0;
    }
    step2diu(hours, t, revision, xsta, corr);
    add();
    step2lon(t, xsta, corr);
    add();

    if (keep_permanent == 0) {
        const StaGeom g = sta_geom(xsta);
        // Permanent degree-2 radial and north parts at the latitude-adjusted h2 and l2; the lines
        // below turn them into X, Y, Z with signs opposite to add_rne's, so they are subtracted.
        const double dr = -kSqrt5Over4Pi * h2 * 0.3146 * (1.5 * sq(g.sinphi) - 0.5);
        const double dn = -kSqrt5Over4Pi * l2 * 0.3146 * 3.0 * g.cosphi * g.sinphi;
        dxtide[0] += -dr * g.cosla * g.cosphi + dn * g.cosla * g.sinphi;
        dxtide[1] += -dr * g.sinla * g.cosphi + dn * g.sinla * g.sinphi;
        dxtide[2] += -dr * g.sinphi - dn * g.cosphi;
    }
}

}  // namespace tidelib
