// Navigation-message intake: one decoded broadcast ephemeris record of any
// system into an ephemeris collection. Creates the system's broadcast
// control on first use, checks, completes and stores the record, tells the
// new-set callback, and from every new legacy-type set derives an almanac
// set and a Tchebycheff representation set, each in its own control.
//
// Results: 0 (also for a control-only call and an unknown letter); 15099
// flag not 1; 15076 sub-type refused; 15009 set already stored (or not newer
// than the oldest kept set of a full list); 15008 lock failure; control
// creation codes; the validity-check code; 15010 / 15001 from the add.
// Callers that replay streams treat 15009 as success.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_ctl.h"

// letter: 'G' 'R' 'E' 'S' 'J' 'C' 'I'; flag must be 1; be_type 255 refused,
// 254 = from the record (Galileo) or 0; prn with low 16 bits 0 or a null
// record only creates the control; (week, sow) = GPS reception time;
// flags and rep as for kx_eph_ctl_add_set; null originator strings = the
// collection's; progress (optional) = trace of how far the call got.
int kx_eph_gnss_add_eph_set_x_xxx(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be_type, int32_t prn,
                                  void* rec, double sow, int32_t week, uint8_t verbose, uint32_t flags,
                                  Eph_ChangeReport** rep, const char* proc, const char* rcvr, int* progress);
int kx_eph_gnss_add_eph_set_x(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be_type, uint16_t prn, void* rec,
                              double sow, uint16_t week, uint8_t verbose, uint32_t flags, Eph_ChangeReport** rep,
                              const char* proc, const char* rcvr);
int kx_eph_gnss_add_eph_set(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be_type, uint16_t prn, void* rec,
                            double sow, uint16_t week, uint8_t verbose, uint32_t flags, Eph_ChangeReport** rep);

// Fills the method slots of a Tchebycheff (eph_type BE) or precise (PE,
// PEP) control; the control's creation calls it. 0, or 15006 for SBAS.
int kx_eph_tcb_fill_methods(Eph_Control* ctl);
// Frees the fit workspaces of a collection (kx_eph_gnss_free_ctls does it
// too; calling both is harmless).
void kx_eph_gnss_free_fit_ws(Eph_Gnss_Ctls* ctls);
