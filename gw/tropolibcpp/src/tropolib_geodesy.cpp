// Geodetic conversions and the day of year used by the table computation.
#include "tropolib_geodesy.h"

#include <cmath>

namespace tropolib::detail {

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
    if (p + std::fabs(xyz[2]) < 1e-5) {
        ell[0] = 0.0;
        ell[1] = 0.0;
        ell[2] = -el.a;
        return;
    }
    double lat = std::atan2(xyz[2], p * (1.0 - el.e2));
    double h = 0.0;
    for (int it = 0; it < 30; ++it) {
        const double sl = std::sin(lat);
        const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
        h = p * std::cos(lat) + xyz[2] * sl - el.a * el.a / n;
        const double next = std::atan2(xyz[2], p * (1.0 - el.e2 * n / (n + h)));
        const bool done = std::fabs(next - lat) < 1e-15;
        lat = next;
        if (done) break;
    }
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

namespace {

// Days since 1970-01-01 of 1 January of a proleptic Gregorian year.
int64_t days_from_jan1(int64_t y) {
    y -= 1;  // 1 January lies in the March-based year y - 1
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + 306;  // day 306 of the March year
    return era * 146097 + doe - 719468;
}

// Year of a day count since 1970-01-01.
int64_t year_of_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

}  // namespace

double gps_fractional_doy(int64_t week, double sec) {
    constexpr int64_t kGpsEpochDays = 3657;  // 1980-01-06 since 1970-01-01
    if (!(std::fabs(sec) < 1e15)) sec = 0.0;  // not finite or absurd: week start
    const double whole = std::floor(sec / 86400.0);
    const int64_t days = kGpsEpochDays + week * 7 + static_cast<int64_t>(whole);
    const double sod = sec - whole * 86400.0;
    const int64_t year = year_of_days(days);
    const double doy = static_cast<double>(days - days_from_jan1(year) + 1);
    const double hour = std::floor(sod / 3600.0);
    const double minute = std::floor((sod - hour * 3600.0) / 60.0);
    const double s = sod - hour * 3600.0 - minute * 60.0;
    return doy + (hour + minute / 60.0 + s / 3600.0) / 24.0;
}

}  // namespace tropolib::detail
