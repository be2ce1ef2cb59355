// Small geometric and numerical functions shared by the orbit, filter,
// ionosphere and observation models: ionospheric pierce point, positions
// relative to a reference direction (plain, Sun-fixed rotation, stereographic),
// Chebyshev bases, polynomial origin shifts, uniform cubic B-spline weights,
// carrier-phase wind-up, Shapiro delay, C/N0 map lookup and horizon masks.
// Vectors are three doubles, angles radians unless stated.
#pragma once

#include <cstdint>

// Unit vector of the pierce point on a shell (Earth radius + height, km; a
// radius below 1000 km means 6370 km) and the slant factor 1/cos(zenith) at
// the pierce point. Receiver direction and factor 1 when the line has no
// length or does not reach the shell.
void iono_pierce_point(const double rcv[3], const double sat[3], double unit[3], double* slant, double earth_radius_km,
                       double height_km);

// Angles of point p along and across the reference direction r (unit vectors).
void sph_relpos(const double r[3], const double p[3], double* along, double* across);
// As sph_relpos, with p first turned about Z by t * 2pi/86400 rad (t seconds).
void sph_relpos_rot(const double r[3], const double p[3], double* along, double* across, double t);
// Stereographic north/east of p about r, scaled; returns north.
double stereo_relpos_rot(const double r[3], const double p[3], double* north, double* east, double t, double scale);

// Chebyshev polynomials of the first kind T0..Tn at x (T0 and T1 always written).
void cheb_t(int n, double* t, double x);
void cheb_td(int n, double* t, double* dt, double x);
// For m series of n+1 coefficients: value, first and second derivative at x.
void cheb_eval_multi(int n, int m, const double* const* coefs, double* val, double* d1, double* d2, double x);
// Packed triangle (row k at k(k+1)/2): power-basis coefficients of T_k.
void cheb_powcoefs(int n, double* tri);
// Packed triangle: Chebyshev coefficients of x^k.
void cheb_powcoefs_half(int n, double* tri);
// Two-variable polynomials of order n as packed triangles, coefficient
// (i, j) of the two coordinates at (i+j)(i+j+1)/2 + i. With the matrix A of
// cheb_powcoefs (Chebyshev to power) or cheb_powcoefs_half (power to
// Chebyshev), first then second converts both coordinates:
// first: W(i, j) = sum over k = i..n-j of c(k, j) A(k, i);
// second: P(i, a) = sum over k = a..n-i of W(i, k) A(k, a).
void cheb2d_pow_first(int n, const double* in, double* out, const double* A);
void cheb2d_pow_second(int n, const double* in, double* out, const double* A);

// Row k, entry j = C(k, j) x^(k-j).
void poly_shift_coefs(int n, double* tri, double x);
// dst = src with entry j of row k times x^(k-j).
void poly_scale_packed(int n, const double* src, double* dst, double x);
// C = A (S' B), S' = S scaled by x; upper-triangular products (c_trimul).
// 0, or 23001 when the scratch triangle cannot be allocated.
int poly_shift_packed(int n, const double* A, const double* B, const double* S, double* C, double x);

// Uniform cubic B-spline on [0, 4].
double bspline3(double x);
// Periodic nodes 0..n-1: 4 indices and weights; returns 4 (3 when exactly on a node).
int bspline3_periodic(int n, int idx[4], double w[4], double pos, double spacing);
// Clamped at node 0: returns the number of weights used (1..4).
int bspline3_clamped(int idx[4], double w[4], double pos, double spacing);

// Carrier-phase wind-up in cycles, nearest to the previous value.
double phase_windup(const double sat_pos[3], const double sat_y[3], const double sat_x[3], const double rcv_pos[3],
                    const double rcv_x[3], const double rcv_y[3], double prev);

// Relativistic path delay (m) for geocentric distances r1, r2 and distance r12.
double shapiro_delay(double r1, double r2, double r12);

// C/N0 map over elevation and azimuth (owned and filled by the observation
// generator). Rows 0..last_row, row k at zenith distance k * el_step; row 0 is the zenith.
struct CnoMapRow {
    uint32_t cells;  // azimuth cells of the row
    int32_t first;   // index of the row's first cell
    float az_step;   // degrees
};

struct CnoMap {
    float el_step;      // degrees
    float el_min;       // lowest elevation, degrees
    uint32_t last_row;  // index n of the last row
    const CnoMapRow* rows;
    // Lookup result.
    uint32_t row;        // r
    int32_t cell[2][2];  // [row r, r+1][two neighbouring cells]
    double el_w[2];      // weights of rows r and r+1
    double az_w[2][2];   // azimuth weights per row
    // Cell statistics, indexed by cell.
    const float* weight;
    const float* mean;
    const float* mean_sq;
};

constexpr int CNO_MAP_OUT_OF_RANGE = 53007;
constexpr int CNO_MAP_NO_DATA = 53010;

int cno_map_cell(CnoMap* map, double elevation, double azimuth);
int cno_map_mean(const CnoMap* map, float* weight, double* mean, double* mean_sq, double* variance);

// Horizon mask: polygons of (elevation, azimuth) vertices in radians.
struct MaskPolygon {
    int count;
    const double (*vertex)[2];
};
struct HorizonMask {
    int count;
    const MaskPolygon* polygon;
};

// 1 when the direction lies inside one of the polygons, else 0.
int mask_polygon_inside(const HorizonMask* mask, double elevation, double azimuth);
