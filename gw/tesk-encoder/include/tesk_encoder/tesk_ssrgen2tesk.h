// Generator epoch to TESK states: the encoder's direction of the bridge.
// Before a message is written, these functions fill the encoder's
// TLW_TESK_USE_STATES from the SSR corrections of one generator epoch:
// satellite corrections (with satellite selection and continuous phase-bias
// integers), ionosphere, gridded and regional troposphere, and the
// regional residuals that the regional messages send.
//
// Grid point mapping of the producer: entry idx0 of a grid point's map is
// its index in the TESK states (teskState), idx1 its index among the sites
// of the generator epoch (MC index).
//
// Results: 0 or a negative TESK code (tesk_bits/tesk_result.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_ephdb.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_types.h"

struct SSRM2T_CONTEXT;

// Debug bit of the phase-bias selection lines (with a log file).
constexpr uint32_t SSRM2T_DBG_SVSEL = 1u << 4;

// Satellite corrections -------------------------------------------------

int GnssrSSR_SsrGen2TeskLowrate(SSRM2T_CONTEXT* ctx, uint32_t interval);
int GnssrSSR_SsrGen2TeskClocks(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskOrbits(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
// interval: the update interval of the low-rate message (epoch gaps).
int GnssrSSR_SsrGen2TeskPbs(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, uint32_t interval, const GnssrSSRGenEpoch* e,
                            KXEPHDB_Ctl* ephdb, Eph_Gnss_Ctls* ephs, FILE* log, uint32_t debug, int integrator,
                            int keep_sequence);
int GnssrSSR_SsrGen2TeskCbs(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskRas(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskHrClocks(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskSvGloIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_GetLrBiasMeta(const TESK_HANDLE* h, TESK_LR_BIAS** bias);

// Reference of a phase-bias integer sequence, kept per satellite signal in
// the 32-byte signal records of the handle's satellite working record.
struct TESK_PB_SEQ_REF {
    TESK_TIME time;  // epoch at which the sequence began
    int32_t n;       // integer value then
    uint32_t sequence;
    uint8_t net_fixed;
};
// The reference of a satellite signal; false when none is kept.
bool tesk_pb_seq_ref(const TESK_HANDLE* h, int sys, int slot, int sig_bit, TESK_PB_SEQ_REF* ref);

// Ionosphere and gridded troposphere ------------------------------------

int GnssrSSR_SsrGen2TeskGrdSvIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e, FILE* log);
int GnssrSSR_SsrGen2TeskGrdTropo(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e, FILE* log);
int GnssrSSR_SsrGen2TeskGloIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskRegSvIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_RestrictRegSvIonoToResiduals(TLW_TESK_USE_STATES* st);

// Regional troposphere --------------------------------------------------

int GnssrSSR_SsrGen2TeskRegTropo(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
int GnssrSSR_SsrGen2TeskRegTropoLegacy(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e);
// Power to Chebyshev form of a legacy component's rectangular list, in place.
int ssrm2t_LegacyRegTropo_Algebraic2Tscheby(TESK_COUNTED_LIST* list, TESK_REG_TROPO_COMP* comp);

// Power to Chebyshev form of a packed triangle of order n with the matrix
// of cheb_powcoefs_half (kept with the model record, built on first use).
int tesk_model_power_to_cheb(TESK_MODEL_RECORD* model, int n, const double* power, double* cheb);

// Regional residuals ----------------------------------------------------

int tesk_compute_regional_residuals(TESK_REGIONAL_RESIDUALS** rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h,
                                    const KXTrackFixSet* tf, FILE* log, int iono, int tropo);
int tesk_compute_rsi_residuals(TESK_REGIONAL_RESIDUALS* rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h,
                               const KXTrackFixSet* tf, FILE* log);
int tesk_compute_tropo_residual(TESK_REGIONAL_RESIDUALS* rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h);
