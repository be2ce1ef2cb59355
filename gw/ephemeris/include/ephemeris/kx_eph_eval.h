// Evaluators of the broadcast ephemeris sets (the eval slot of the
// broadcast controls): position, velocity, acceleration, clock with its
// relativistic term, issue numbers, health and accuracy at a GPS time, then
// the attitude frame and, with a control, the yaw model from its Sun cache.
//
// Results: 0; -1 degenerate Kepler orbit (1 - e cos E = 0); -2 GLONASS set
// more than 1500 s from the requested time.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_records/kx_eph_records.h"

int kx_eph_gps_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);
int kx_eph_qzss_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                     double sow);
int kx_eph_irnss_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                      double sow);
int kx_eph_gal_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);
int kx_eph_bds_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);
int kx_eph_sbas_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                     double sow);
int kx_eph_glo_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);

// BeiDou geostationary satellites: 1..5 and 59..63.
bool kx_eph_bds_is_geo(int prn);

// GLONASS orbit integration.
constexpr double GLO_MAX_STEP = 100.0;
constexpr double GLO_ABS_TOL = 1e-13;
int glo_deriv(const double y[6], const double acc[3], double t, double dy[6]);
// Integrates the cache's state from *t towards target with a 4th-order
// Runge-Kutta start and Adams-Bashforth-Moulton steps.
int glo_ode_integrate(double* t, double y[6], double* h, int32_t* status, double target, const double acc[3],
                      GLO_INTEG_CACHE* ws);
