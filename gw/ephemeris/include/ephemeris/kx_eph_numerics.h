// Orbit numerics of the ephemeris library: Kepler functions and almanac
// elements, state vector to elements, the almanac builders, Chebyshev
// least-squares fits and rotations about the Earth's axis.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnss_base/gnss_consts.h"

constexpr double KX_EPH_GM = 3.986005e14;           // m^3/s^2
constexpr double KX_EPH_OMEGA_E = 7.2921151467e-5;  // rad/s
constexpr double KX_EPH_TWO_PI = 2.0 * GNSS_PI;

// Almanac set record of the almanac controls (144 bytes, stored format).
struct Eph_Almanac {
    char sys_letter;  // "GRESJCI"
    uint8_t gnss;     // index of the letter; 255 for another letter
    uint8_t reserved0[2];
    int32_t prn;  // satellite number (GLONASS: slot)
    int32_t flags;
    int32_t week;  // GPS week of the reference time
    double time;   // GPS s of week of the reference time
    double a;      // m
    double e;
    double node;       // rad, in the frame fixed to the Earth at the start of the week
    double i;          // rad
    double omega;      // rad, argument of perigee
    double M;          // rad at the reference time
    double node_rate;  // rad/s (J2)
    double reserved1;
    uint8_t reserved2[8];
    double reserved3;
    uint8_t reserved4[4];
    int32_t node_week;  // GPS week of the ascending-node passage
    double node_time;   // GPS s of week of that passage
    double node_lon;    // rad in [0, 2 pi), Earth-fixed
    double node_shift;  // rad per revolution
    double period;      // s
};
static_assert(sizeof(Eph_Almanac) == 144 && offsetof(Eph_Almanac, node_week) == 108 &&
              offsetof(Eph_Almanac, period) == 136);

// Kepler functions.
double kep_mean_motion(double a, double gm);
double kep_solve(double e, double M, double* sin_e, double* cos_e);
double kep_radius(double a, double e, double cos_e);
double kep_true_anomaly(double e, double sin_e, double cos_e);
int kep_eval_pos(const Eph_Almanac* alm, int32_t week, double sow, double pos[3]);

// Inertial state to elements: 0, or 1 after printing its message.
int xtokep(const double r[3], const double v[3], double gm, double* a, double* e, double* node, double* incl,
           double* omega, double* M, double* period, double* t_perigee, double* node_rate);
int state_to_kep(int32_t week, char sys_letter, int32_t prn, const double pos[3], const double vel[3], Eph_Almanac* alm,
                 double sow);
int kep_to_ephem(Eph_Almanac* alm);
// Elements 3..9 receive a, e, node, i, omega, M and node rate.
void glo_state_to_kep(int32_t week, char sys_letter, int32_t prn, const double pos[3], const double vel[3],
                      double out[10], double sow);

// Almanac builders: evaluate the broadcast set at its own reference time and
// convert; 0, or the evaluator's or state_to_kep's result.
int kx_eph_gps_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_qzss_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_irnss_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_gal_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_bds_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_sbas_make_alm(const void* rec, Eph_Almanac* alm);
int kx_eph_glo_make_alm(void* rec, Eph_Almanac* alm);  // integrates: writes the set's cache

// Chebyshev least squares. Kind 1 fits values, kind 2 values and first
// derivatives (the derivative rows weighted by 1/x). The normal matrix is
// packed (upper triangle by columns, (n+1)(n+2)/2 doubles) and returned
// inverted; the design matrix holds (N - L) * kind rows of n + 1 values.
// The optional second matrix ((n+1)^2 doubles, column k at k*(n+1))
// receives, per degree k, the column of the degree-k inverse scaled by its
// diagonal: the change of the lower coefficients per unit change of c_k.
int cheb_fit_normals(int n, int nodes, int left_out, int kind, double* normal, double* design, double x_scale,
                     double* second);
// 0, or 15001 without memory (coefficients unchanged).
int cheb_fit(int n, int nodes, int left_out, int kind, const double* inv_normal, const double* design, double x_scale,
             double q, double* samples, double* coefs, double* sigma, double* rms_value, double* rms_rate,
             const double* second);
int cheb_eval_xyz(int n, const double* const coefs[3], double pos[3], double vel[3], double tau, double half_span,
                  double acc[3]);
int cheb_eval_1(int n, const double* coefs, double* value, double* rate, double* rate2, double tau, double half_span);

// Rotation about the Earth's axis: earth_rot_pos turns by +omega_e t;
// earth_rot_pva takes a state of the Earth-fixed frame of t0 into that of
// t0 + t (velocity and acceleration may be null).
void earth_rot_pos(double pos[3], double t);
void earth_rot_pva(double pos[3], double vel[3], double acc[3], double t);
