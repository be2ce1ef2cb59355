// Records of the ephemeris library that other libraries store without
// linking the library itself.
#pragma once

#include <cstdint>

// System word of a satellite state: system index in the low byte, system
// letter in the high byte.
enum : uint16_t {
    EPH_SV_SYS_GPS = 0x4700,
    EPH_SV_SYS_GLO = 0x5201,
    EPH_SV_SYS_GAL = 0x4502,
    EPH_SV_SYS_SBAS = 0x5303,
    EPH_SV_SYS_QZSS = 0x4A04,
    EPH_SV_SYS_BDS = 0x4305,
    EPH_SV_SYS_IRNSS = 0x4906,
};

// Bits of Eph_SvState::valid.
enum : uint32_t {
    EPH_SV_VALID_POS_VEL = 0x1,
    EPH_SV_VALID_CLOCK = 0x2,
    EPH_SV_VALID_ACC = 0x4,
    EPH_SV_VALID_ATTITUDE = 0x8,
    EPH_SV_VALID_ATT_VAR1 = 0x20,
    EPH_SV_VALID_ATT_VAR2 = 0x40,
};

// Satellite state evaluated from one ephemeris set at one time: Earth-fixed
// position, velocity and acceleration, clock terms with the relativistic
// part they contain, issue numbers, health and the attitude frame. An
// in-memory record, never stored.
struct Eph_SvState {
    uint16_t sys;           // EPH_SV_SYS_*
    uint16_t prn;           // satellite number (GLONASS: slot number)
    int32_t week;           // week of tow (Galileo/NavIC: GPS - 1024; BeiDou: GPS - 1356)
    double tow;             // s of that week (BeiDou: BeiDou time)
    double pos[3];          // m, Earth-fixed
    double vel[3];          // m/s
    double acc[3];          // m/s^2 (0 where the model gives none)
    double clk_bias;        // s, relativistic term included
    double clk_drift;       // s/s, relativistic rate included
    double clk_drift_rate;  // s/s^2
    double rel_clk;         // s, relativistic part of clk_bias
    double rel_clk_rate;    // s/s, its rate
    double rel_clk_rate2;   // s/s^2 (Tchebycheff states only)
    uint32_t iode;          // issue of ephemeris
    uint32_t iodc;          // issue of clock
    uint32_t iod_ref;       // third issue number
    uint32_t glo_iode21;    // GLONASS: RTCM 2.1 style issue of data
    uint32_t glo_iode23;    // GLONASS: RTCM 2.3 style issue of data
    int32_t health;         // 0 healthy, -1 unhealthy
    uint32_t valid;         // EPH_SV_VALID_*
    uint32_t att_flags;     // eclipse and turn flags of the yaw model
    double speed_inertial;  // m/s
    double acc_norm;        // m/s^2, |acc| (Tchebycheff states)
    double orbit_rate;      // rad/s
    double radius;          // m from the geocentre
    double e_radial[3];     // orbit frame
    double e_along[3];
    double e_cross[3];
    double beta;         // rad, Sun elevation above the orbit plane
    double orbit_angle;  // rad
    double yaw;          // rad
    double yaw_rate;     // rad/s
    double e_x[3];       // nominal body axes, e_z towards the geocentre
    double e_y[3];
    double e_z[3];
    double e_y_sun[3];  // yaw-steering axes
    double e_x_sun[3];
    double ura;  // m, accuracy of the set
};

// Receiver-satellite geometry: line of sight, elevation and azimuth (rad),
// range (m) with their rates, nadir angle and the station azimuth in the
// satellite body frame, ionospheric pierce point.
struct Eph_RcvSvGeom {
    double rcv[3];
    double sv_pos[3];
    double sv_vel[3];
    double sv_acc[3];
    double los[3];
    double los_bx;
    double los_by;
    double los_bz;
    double elev;
    double azim;
    double range;
    double elev_rate;
    double azim_rate;
    double range_rate;
    double nadir;
    double azim_body;
    double azim_yaw;
    double ipp[3];
    double ipp_factor;
};
