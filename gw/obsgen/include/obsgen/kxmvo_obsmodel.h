// Observation model of the virtual reference station: per output epoch the
// code and carrier-phase observations of one receiver of the core, formed
// from the use state's SSR states (orbit, clocks, troposphere, ionosphere,
// code and phase biases, reference ambiguities) and completed by the epoch
// corrections of the station's observation control.
//
// Per satellite and signal: code = N + k·I + b and phase = N − k·I + b′, with
// N the non-dispersive total (m), I the ionosphere total (TECU), k the
// signal's ionospheric factor (m per TECU), b the code bias and b′ the phase
// bias plus the reference ambiguity.
#pragma once

#include <cstdint>

#include "ssr_filter/kx_obs_context.h"

struct KXMVO_Control;
struct KXMVO_UseState;
struct KXMVO_RcvrRec;
struct KXMVO_RcvrState;
struct KXFilterObsModel;

// C/N0 written with every synthetic signal (dB-Hz).
constexpr float KXMVO_SYNTH_CNO = 42.0f;
// Reference ambiguities are kept within -10..+10 (period 20).
constexpr double KXMVO_RA_PERIOD = 20.0;

// Term flags of a satellite.
enum : uint32_t {
    KXMVO_TERM_ORBIT = 0x1,
    KXMVO_TERM_CLOCK = 0x2,
    KXMVO_TERM_HR_CLOCK = 0x4,
    KXMVO_TERM_CODE_BIAS = 0x8,
    KXMVO_TERM_PHASE_BIAS = 0x10,
    KXMVO_TERM_REF_AMB = 0x20,
    KXMVO_TERM_GLOBAL_IONO = 0x40,
    KXMVO_TERM_SAT_GLOBAL_IONO = 0x100,
    KXMVO_TERM_REGIONAL_TROPO = 0x200,
    KXMVO_TERM_SAT_REGIONAL_IONO = 0x400,
    KXMVO_TERM_GRID_IONO = 0x800,
    KXMVO_TERM_GRID_TROPO = 0x1000,
};

// Terms of one satellite in one epoch: ionosphere in TECU, the rest in m.
struct KXMVO_SatTerms {
    double iono;      // GVI + GSI + RSI + GRI
    double gvi;       // global ionosphere
    double gsi;       // satellite global ionosphere
    double rsi;       // satellite regional ionosphere
    double gri;       // grid ionosphere (interpolated to the station)
    double nondisp;   // orbit + clock + high-rate clock + RT + GRT
    double gt;        // global troposphere: never formed, 0
    double rt;        // regional troposphere
    double grt;       // grid troposphere (interpolated to the station)
    double orbit;     //
    double clock;     //
    double hr_clock;  //
    double last_bias;
    uint32_t flags;  // KXMVO_TERM_*
};

// Context handed to the state model functions of one satellite.
using KXMVO_ModelCtx = KXObsContext;

// One epoch of one receiver at (week, sec). model: optional in/out pointer to
// the caller's observation-model record (reused between calls); progress and
// flags: optional outputs (step marker; OR of the satellites' term flags once
// the epoch is complete). 0, 34008 (use state older or newer than the
// maximum prediction), 34009 (no receiver record), the code of the debug
// set, observation control or epoch creation, or KXMVO_EPOCH_ABANDONED
// (kxmvo_ctl.h).
int KXMVOUseSt2Obs(KXMVO_Control* ctl, KXMVO_UseState* us, int week, const KXMVO_RcvrRec* rcv, uint16_t rcvNumber,
                   KXMVO_RcvrState* rs, double sec, KXFilterObsModel** model, uint32_t* progress, uint32_t* flags);
