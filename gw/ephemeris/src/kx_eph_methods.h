// Method tables of the controls per system, ephemeris type and representation.
#pragma once

#include "ephemeris/kx_eph_ctl.h"

// Fills the slots of a new control: 0, 15006 (SBAS asked for a Tchebycheff
// or precise control) or 15007 (representation not allowed).
int kx_eph_fill_methods(Eph_Control* ctl, int gnss, int eph_type, int rep_type);
// The registered rtcm_encode_rep member of the precise controls (null
// before the RTCM library registered its encoders).
EphRtcmEncodeRep kx_eph_rep_rtcm_encoder();
// Galileo sub-type of a record's data source: 0 I/NAV, 1 F/NAV, 255 invalid.
int kx_eph_gal_data_source_type(int data_source);
// Members of a system's broadcast control before a control is made (no
// registered encoder or writer, no listings); gnss 0..6.
const Eph_Methods& kx_eph_be_members(int gnss);
