// Satellite states from the ephemeris collection: the state at a GPS time,
// at the transmission time of a signal received at a position, or from the
// set with a given issue of data; Earth-rotation correction over the signal
// travel; attitude frame and nominal yaw with eclipse flags;
// receiver-satellite geometry; the per-control Sun cache; the almanac
// evaluator; GLONASS frequency channels.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_ctl.h"

struct StaPos;

struct Eph_SunPos {
    int32_t week;
    double tow;
    double pos[3];  // m, Earth-fixed
    double vel[3];  // m/s
};

// Hourly Sun positions over one day, each node turned back by the mean solar
// day rate so that they vary slowly and interpolate linearly.
constexpr int SUN_CACHE_NODES = 25;
struct SunCache {
    TLWHandle* rwlock;
    int32_t week;  // of the first node; 0 = empty
    double tow;
    double span;
    int32_t count;
    double step;
    double node[SUN_CACHE_NODES][3];
    uint64_t gen;  // counts refills and failed lookups (read without the lock)
};
constexpr double SUN_CACHE_RATE = 7.27220521664304e-5;  // rad/s, mean solar day

// Passes of the light-time iteration before it gives up (it converges in
// three or four for every system).
constexpr int EPH_LIGHT_TIME_MAX_PASSES = 10;

// State queries: 0, 15008 lock failure, 15011 no control, set or state;
// the light-time forms also 15107 when the iteration does not converge.
int kx_eph_gnss_get_eval_ctl(Eph_Gnss_Ctls* ctls, int gnss, Eph_Control** ctl);
int kx_eph_gnss_sv_state(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, int clk_flag, Eph_SvState* st,
                         double sow);
int kx_eph_gnss_sv_state_rcv(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, const double rcv[3], Eph_SvState* st,
                             double sow);
int kx_eph_gnss_sv_state_geo(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, Eph_SvState* st, double sow);
int kx_eph_gnss_sv_state_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week, int clk_flag,
                              double sow, Eph_SvState* st);
int kx_eph_gnss_sv_state_rcv_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week,
                                  const double rcv[3], double sow, Eph_SvState* st);
int kx_eph_gnss_sv_state_geo_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week, Eph_SvState* st,
                                  double sow);
int kx_eph_ctl_sv_state(Eph_Control* ctl, int prn, int32_t week, int clk_flag, Eph_SvState* st, double sow);
int kx_eph_ctl_sv_state_iode(Eph_Control* ctl, int prn, uint32_t iode, int32_t week, int clk_flag, Eph_SvState* st,
                             double sow);
int kx_eph_ctl_eval_cached(Eph_Control* ctl, int prn, void* rec, Eph_SvState* cached, int32_t week, int clk_flag,
                           double sow, Eph_SvState* st);
// Reuse of repeated evaluations in the state queries (on for a new control):
// an evaluation of the same set at the same time with the same Sun table, or
// a move of the same stored state to the same time, is copied from the
// previous one, bit for bit what the evaluation gives; the set's stored state
// is left as the evaluation leaves it. Controls with system data (GLONASS
// channels, antenna offsets) never reuse. Off frees what is kept. Not while
// other threads query the control. 0; 15002 without a control, 15001 when
// the table cannot be made.
int kx_eph_ctl_use_eval_memo(Eph_Control* ctl, int on);

// Geometry and attitude.
int kx_eph_earth_rot(const double pos[3], const double* vel, const double* acc, double* pos_out, double* vel_out,
                     double* acc_out, double range, double range_rate, double range_acc);
int kx_eph_sagnac_rotate(const double rcv[3], double sv_pos[3], double* sv_vel, double* sv_acc, double* pos_out,
                         double* vel_out, double* acc_out);
int kx_eph_sv_attitude(Eph_SvState* st);
int kx_eph_sv_yaw(Eph_SvState* st, const Eph_SunPos* sun);
int kx_eph_rcv_sv_geometry(const Eph_SvState* st, const StaPos* sta, Eph_RcvSvGeom* geom);
int kx_eph_alm_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);

// Sun cache.
int kx_eph_sun_cache_new(SunCache** cache);
int kx_eph_sun_cache_free(SunCache** cache);
int kx_eph_sun_pos_cached(SunCache** cache, int32_t week, Eph_SunPos* sun, double sow);

// GLONASS channels: of the set under a satellite's cursor (-255 without a
// set; 15010 for a number outside 1..64 or a control that is not GLONASS
// broadcast), and as recorded in the collection (-128 unknown).
int kx_eph_ctl_get_glo_frq(Eph_Control* ctl, int prn);
int kx_eph_gnss_get_glo_frq(Eph_Gnss_Ctls* ctls, int prn);
