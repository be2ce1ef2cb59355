// Observation context of the design rows: what one receiver-satellite
// observation looks like to the model functions of the state kinds (which
// satellite and signal, when, the receiver, the satellite's evaluated state
// with its orbit frames, the geometry of the pair and the troposphere terms).
// The observation generator fills one per satellite and signal; the rows only
// read it. Every pointer may be null where no row of the store needs it.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/eph_records.h"
#include "gnss_base/geodesy.h"
#include "tropolibcpp/tropolib.h"

struct Eph_Gnss_Ctls;

// Troposphere terms of the receiver along the slant.
struct KXObsTropo {
    double t0;           // total slant delay term, m
    double hydro;        // hydrostatic slant term H, m
    double wet;          // wet slant term W, m
    double hydro_cross;  // distance (m) at which the slant crosses the hydrostatic layer
    double wet_cross;    // the same for the wet layer
    double d1;           // further slant terms
    double d2;
    double t_north;  // delay change per m north, east and up
    double t_east;
    double t_up;
    double k;  // delay change per radian of elevation
};

struct KXObsContext {
    uint8_t gnss;  // system index 0..6
    uint8_t slot;  // 0-based satellite slot in its system
    uint16_t reserved;
    int8_t frq_channel;  // GLONASS frequency channel
    int32_t week;        // GPS week of the observation
    double seconds;      // seconds of week
    // Receiver (virtual station): ell = latitude, longitude (rad), height (m);
    // xyz; rot = north/east/up -> Earth-fixed.
    const StaPos* receiver;
    // Satellite: first orbit frame e_radial, e_along, e_cross; second frame
    // e_x, e_y, e_z (unit vectors, Earth-fixed).
    const Eph_SvState* satellite;
    // Geometry of the pair: los (receiver to satellite, unit), elev, azim,
    // range, nadir (rad), ipp_factor = ionospheric slant factor.
    const Eph_RcvSvGeom* geometry;
    const KXObsTropo* tropo;
    const tropolib_ctx* rcv_model;  // receiver's tropospheric delay tables
    Eph_Gnss_Ctls* ephs;            // satellite positions of the ionosphere references
    double amb_scale;               // 0.2 in the observation generator
    double iono_factor;             // 1, or the signal's ionospheric factor
    // Receiver-type values: [0] of the code-bias row (times 60), [1] of the
    // second phase-bias row (unscaled).
    double rcv_type[2];
    // Receiver-type value of the first phase-bias row, in millionths: the
    // geometry of the pair carries no receiver-type value, so it sits here.
    double rcv_type_phase;
};
