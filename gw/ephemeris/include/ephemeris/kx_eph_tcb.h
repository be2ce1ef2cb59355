// Tchebycheff representation of ephemeris sets: Chebyshev series of the
// Earth-fixed orbit (in the frame fixed to the Earth at the set's centre
// time), the satellite clock and a small relativistic clock correction,
// fitted by least squares to broadcast evaluations over a span around the
// broadcast set's reference time. The same record carries the precise
// orbit and clock polynomial sets (layout kind 2) of message 4090.8.2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ephemeris_records/eph_records.h"

struct Eph_Control;

// Layout kinds.
enum : uint8_t {
    EPH_TCB_KIND_GPS = 0,
    EPH_TCB_KIND_GLO = 1,
    EPH_TCB_KIND_PRECISE = 2,
    EPH_TCB_KIND_GAL = 3,
    EPH_TCB_KIND_QZSS = 4,
    EPH_TCB_KIND_BDS = 5,
    EPH_TCB_KIND_IRNSS = 6,
};
// FLAGS bits.
enum : uint8_t {
    EPH_TCB_HAS_CLOCK = 0x1,
    EPH_TCB_NO_REL = 0x2,
};

// Stored byte for byte (little-endian): a fixed part of 192 bytes, then the
// coefficient arrays at the offsets of the layout kind. The struct is large
// enough for every kind; a control stores only its kind's record size.
struct Eph_TcbSet {
    uint32_t PRN;  // satellite number (GLONASS slot)
    int32_t WEEK;  // GPS week of TIME
    double TIME;   // GPS s of week of the centre of the span
    uint32_t IODE;
    uint32_t IODC;
    uint32_t IODS;       // sub-span number
    char SYS;            // "GRESJCI"; blank counts as GPS
    uint8_t KIND;        // layout kind, above 6 invalid
    uint8_t FLAGS;       // EPH_TCB_*
    int8_t FREQ_NUMBER;  // GLONASS channel, 0 otherwise
    double T_SPAN;       // s
    double T_OVERLAP;    // s on each side
    double T_HALF;       // T_SPAN / 2 + T_OVERLAP
    float URA;           // m
    int32_t CLOCK_ORDER;
    int32_t ORBIT_ORDER;
    int32_t REL_ORDER;  // 0 = no relativistic series
    double S_CLOCK;
    uint8_t reserved0[16];
    double S_X;
    uint8_t reserved1[16];
    double S_Y;
    uint8_t reserved2[16];
    double S_Z;
    uint8_t reserved3[16];
    double S_REL;
    int32_t HEALTH;  // 0 healthy, -1 unhealthy
    uint8_t reserved4[12];
    double coef[53];  // CLK_COEF from offset 192, then the kind's arrays
};
static_assert(offsetof(Eph_TcbSet, T_SPAN) == 32 && offsetof(Eph_TcbSet, URA) == 56 &&
              offsetof(Eph_TcbSet, S_CLOCK) == 72 && offsetof(Eph_TcbSet, S_X) == 96 &&
              offsetof(Eph_TcbSet, S_REL) == 168 && offsetof(Eph_TcbSet, HEALTH) == 176 &&
              offsetof(Eph_TcbSet, coef) == 192 && sizeof(Eph_TcbSet) == 616);

// Record size of a layout kind (0 for an invalid kind; kind 2: 536).
int kx_eph_tcb_size(int kind);
// Whether a set of bytes length (from outside) can be evaluated: a kind of
// 0..6 whose record fits the length, orders from 0 that keep every series
// inside its kind's array, 0 < T_HALF <= one week, a span and overlap of at
// most a week, TIME within two weeks of the week's start, and finite scales
// and used coefficients.
bool kx_eph_tcb_set_in_range(const void* set, size_t bytes);
// Coefficient arrays of a set by its kind (null for an invalid kind or a
// series the kind does not have).
double* kx_eph_tcb_clk(Eph_TcbSet* s);
double* kx_eph_tcb_axis(Eph_TcbSet* s, int axis);  // 0 X, 1 Y, 2 Z
double* kx_eph_tcb_rel(Eph_TcbSet* s);
const double* kx_eph_tcb_clk(const Eph_TcbSet* s);
const double* kx_eph_tcb_axis(const Eph_TcbSet* s, int axis);
const double* kx_eph_tcb_rel(const Eph_TcbSet* s);

// Fit workspace of one system (the collection's tcb_ws).
struct Eph_FitWs {
    int32_t orbit_degree;
    int32_t clock_degree;
    int32_t rel_degree;
    uint32_t nodes;
    int32_t left_out;
    int32_t quantise;
    double span;
    double overlap;
    double half_span;
    double orbit_step;
    double clock_step;
    double* orbit_design;
    double* orbit_normal;
    double* orbit_second;
    double* clock_design;
    double* clock_normal;
    double* clock_second;
    double* rel_design;
    double* rel_normal;
    double* rel_second;
    double* x;
    double* y;
    double* z;
    double* clk;
    double* rel;
};

// Workspace creators: free an existing one, set the system's parameters and
// build the matrices; 0 or 15001.
int kx_eph_fitws_new_gps(Eph_FitWs** ws);
int kx_eph_fitws_new_qzss(Eph_FitWs** ws);
int kx_eph_fitws_new_irnss(Eph_FitWs** ws);
int kx_eph_fitws_new_bds(Eph_FitWs** ws);
int kx_eph_fitws_new_gal(Eph_FitWs** ws);
int kx_eph_fitws_new_glo(Eph_FitWs** ws);
int kx_eph_fitws_setup(Eph_FitWs** ws, int quantise, double orbit_step, double clock_step);
int kx_eph_fitws_free(Eph_FitWs** ws);

// Builders: fit a set from a broadcast record (its control gives the Sun
// cache to the evaluator); 0, 15001, or the first nonzero evaluator result.
int kx_eph_gps_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);
int kx_eph_qzss_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);
int kx_eph_irnss_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);
int kx_eph_gal_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);
int kx_eph_bds_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);
int kx_eph_glo_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out);

// The eval slot of the Tchebycheff and precise controls: 0, -1 outside the
// accepted span, -3 for a kind above 6.
int kx_eph_tcb_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow);
