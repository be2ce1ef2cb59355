// TESK state containers (TLW_TESK_USE_STATES): setters, resets and freers,
// and the setters of the handle's satellite working record.
//
// Setters take the system index and satellite slot (0-based) and, for
// per-signal sections, the frequency index and the signal within the
// frequency. They return 0, TESK_ERR_STATES for a null container or an index
// outside the tables, or TESK_ERR_NO_MEMORY; a failed setter never marks a
// value present that it did not store.
#pragma once

#include "tesk/tesk_types.h"

int tesk_states_set_orbit(TLW_TESK_USE_STATES* st, int sys, int slot, const double* orbit, const double* rate);
int tesk_states_set_orbit_iod(TLW_TESK_USE_STATES* st, int sys, int slot, int32_t iod);
int tesk_states_set_clock(TLW_TESK_USE_STATES* st, int sys, int slot, const double* clock);
int tesk_states_set_clock_iod(TLW_TESK_USE_STATES* st, int sys, int slot, int32_t iod);
int tesk_states_set_code_bias(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig, double bias);
int tesk_states_set_phase_bias(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig, const TESK_PB_RECORD* pb);
int tesk_states_set_ref_ambiguity(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig,
                                  const TESK_REF_AMBIGUITY* rec);
int tesk_states_set_highrate(TLW_TESK_USE_STATES* st, int sys, int slot, const double* values);
int tesk_states_set_qix(TLW_TESK_USE_STATES* st, int sys, int slot, int type, int frq, int sig, float q);
int tesk_states_set_grid_iono_value(TLW_TESK_USE_STATES* st, int sys, int slot, int point, int npoints, double value);
int tesk_states_set_grid_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int point, int npoints, int count,
                              const double* values, uint16_t field1, uint16_t field2);
int tesk_states_set_sv_glo_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int count, const double* values);
int tesk_states_set_reg_sv_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int count, const double* values);
int tesk_states_set_glo_iono(TLW_TESK_USE_STATES* st, int count, const double* values);
int tesk_states_set_reg_tropo(TLW_TESK_USE_STATES* st, int comp, int count, const double* values);
int tesk_states_set_grid_tropo(TLW_TESK_USE_STATES* st, int comp, int point, int npoints, int j, int m, double value);
int tesk_states_set_sv_residual(TLW_TESK_USE_STATES* st, int sys, int slot, const TESK_TIME* t, double value);
int tesk_states_set_residual_stats(TLW_TESK_USE_STATES* st, int which, const TESK_TIME* t, double mean,
                                   double variance);

void tesk_states_reset_time_tag(TLW_TESK_USE_STATES* st);
void tesk_states_reset_lowrate(TLW_TESK_USE_STATES* st);
void tesk_states_reset_highrate(TLW_TESK_USE_STATES* st);
void tesk_states_reset_qix(TLW_TESK_USE_STATES* st);
void tesk_states_reset_glo_iono(TLW_TESK_USE_STATES* st);
void tesk_states_reset_reg_sv_iono(TLW_TESK_USE_STATES* st);
void tesk_states_reset_sv_glo_iono(TLW_TESK_USE_STATES* st);
void tesk_states_reset_reg_tropo(TLW_TESK_USE_STATES* st);
void tesk_states_reset_grid_iono(TLW_TESK_USE_STATES* st);
int tesk_states_clear_grid_iono(TLW_TESK_USE_STATES* st);
void tesk_states_reset_grid_tropo(TLW_TESK_USE_STATES* st);
void tesk_states_reset_regional_residuals(TLW_TESK_USE_STATES* st);

int tesk_states_free_lowrate(TLW_TESK_USE_STATES* st);
int tesk_states_free_highrate(TLW_TESK_USE_STATES* st);
int tesk_states_free_qix(TLW_TESK_USE_STATES* st);
int tesk_states_free_sv_glo_iono(TLW_TESK_USE_STATES* st);
int tesk_states_free_reg_sv_iono(TLW_TESK_USE_STATES* st);
int tesk_states_free_glo_iono(TLW_TESK_USE_STATES* st);
int tesk_states_free_reg_tropo(TLW_TESK_USE_STATES* st);
int tesk_states_free_grid_iono(TLW_TESK_USE_STATES* st);
int tesk_states_free_grid_tropo(TLW_TESK_USE_STATES* st);
int tesk_states_free_ref_ambiguity(TLW_TESK_USE_STATES* st);
int tesk_states_malloc_regional_residuals(TESK_REGIONAL_RESIDUALS** rec);
int tesk_states_free_regional_residuals(TESK_REGIONAL_RESIDUALS** rec);
// Releases every section of a container (the container itself stays).
int tesk_states_free_all(TLW_TESK_USE_STATES* st);

// Satellite working record of the handle.
int tesk_svmeta_set_lr_values(TESK_SV_META* sv, int sys, int slot, const double* values);
int tesk_svmeta_set_lr_clock(TESK_SV_META* sv, int sys, int slot, int32_t iod, const double* clock);
int tesk_svmeta_set_pb(TESK_SV_META* sv, int sys, int slot, int frq, int sig, const TESK_PB_RECORD* pb);
int tesk_svmeta_set_signal32(TESK_SV_META* sv, int sys, int slot, int frq, int sig, const uint8_t* rec);
