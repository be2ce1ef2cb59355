// Bridge of satellite corrections: copies the orbit, clock, high-rate clock,
// code-bias and phase-bias corrections of a decoded TESK message into one
// epoch slot of the SSR generation store, item by item. Phase-bias integers
// that wrap at the message's width are turned into one continuous integer
// per satellite signal with the control table TLW_TESK_PB_CTL, which lives
// as long as the generator control.
//
// The caller holds the generator control's mutex. Results: 0 (also when
// there was nothing to copy); -1 for missing states or epoch (clocks,
// orbits) or a control entry that cannot be allocated.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_ctl.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_types.h"

// Continuity of one satellite signal's phase-bias integer.
struct TLW_TESK_PB_ENTRY {
    int32_t last;    // last integer value received
    int32_t wraps;   // wrap count
    int32_t epoch;   // epoch number of the last value
    int32_t resets;  // reset count
};

// Per satellite: one row table of entries per frequency and signal.
struct TLW_TESK_PB_SAT {
    TLW_TESK_PB_ENTRY*** rows;  // [frequency][signal in frequency]
};

struct TLW_TESK_PB_CTL {
    TLW_TESK_PB_SAT*** sats;  // [system][slot]
};

int GnssrSSR_TESK2Clocks(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                         const GnssrSSRGenKey* key, const uint64_t* excl);
int GnssrSSR_TESK2Orbits(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                         const GnssrSSRGenKey* key, const uint64_t* excl);
int GnssrSSR_TESK2HrClocks(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                           const GnssrSSRGenKey* key, const uint64_t* excl);
int GnssrSSR_TESK2Cbs(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                      const GnssrSSRGenKey* key, const uint64_t* excl);
// table: the pointer held by the TLW_TESK_PB_CTL (by address); null table
// address: no unwrapping (reference ambiguities then carry sequence 0).
int GnssrSSR_TESK2Pbs(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                      const GnssrSSRGenKey* key, Eph_Gnss_Ctls* ephs, TLW_TESK_PB_SAT**** table, int ref_amb,
                      const uint64_t* excl);
// Creates on demand what leads to the entry of (system, satellite bit,
// frequency, signal in frequency); 0, or -1 (no memory or out of range).
int GnssrSSR_GetPbCtlEntry(TLW_TESK_PB_SAT**** table, int sys, int bit, int frq, int sig, TLW_TESK_PB_SAT** holder,
                           TLW_TESK_PB_ENTRY** entry);
void GnssrSSR_FreePbCtl(TLW_TESK_PB_CTL* ctl);
