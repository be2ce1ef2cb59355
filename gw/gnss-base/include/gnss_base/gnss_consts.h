// Physical and calendar constants shared by every numeric library, and the
// small 3-vector helpers they all need. The per-system satellite, frequency
// and signal counts live in gnss_tables.h.
#pragma once

#include <cmath>
#include <cstdint>

inline constexpr int64_t GNSS_SECONDS_PER_WEEK = 604800;
inline constexpr double GNSS_WEEK_SECONDS = 604800.0;
inline constexpr int64_t GNSS_MS_PER_WEEK = 604800000;
inline constexpr double GNSS_DAY_SECONDS = 86400.0;

inline constexpr double GNSS_PI = 3.14159265358979323846;
inline constexpr double GNSS_DEG_TO_RAD = GNSS_PI / 180.0;
inline constexpr double GNSS_RAD_TO_DEG = 180.0 / GNSS_PI;
// pi of every conversion between the semicircles of the broadcast navigation
// messages and radians (not the double-precision pi).
inline constexpr double GNSS_BROADCAST_PI = 3.1415926535898;

// WGS-84 (and GRS80) semi-major axis, metres.
inline constexpr double GNSS_WGS84_A = 6378137.0;

namespace gnss {

inline double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm3(const double a[3]) { return std::sqrt(dot3(a, a)); }
// c = a x b; c may be a or b.
inline void cross3(const double a[3], const double b[3], double c[3]) {
    const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
    c[0] = x;
    c[1] = y;
    c[2] = z;
}

}  // namespace gnss
