// Accuracy indices of the broadcast messages in metres and back, the
// quantisation of records to their broadcast resolution, and the set
// completion (full week, fit length, accuracy, derived issue numbers).
#pragma once

#include <cstdint>

// Index to metres: 0, or 15048 with the table's out-of-range value.
int kx_eph_get_ura_m(int idx, double* m);
double kx_eph_ura_m(int idx);
int kx_eph_get_ura_bound_m(int idx, double* m);
double kx_eph_ura_bound_m(int idx);
int kx_eph_get_bds_ura_m(int idx, double* m);
double kx_eph_bds_ura_m(int idx);
int kx_eph_get_glo_ft_m(int idx, double* m);
double kx_eph_glo_ft_m(int idx);
int kx_eph_get_gal_sisa_m(int idx, double* m);
double kx_eph_gal_sisa_m(int idx);

// Metres to index.
int kx_eph_gps_ura_index(double m);
int kx_eph_qzss_ura_index(double m);
int kx_eph_bds_ura_index(double m);
int kx_eph_irnss_ura_index(double m);
int kx_eph_gal_sisa_index(double m);

// Rounds every parameter of a record to its broadcast resolution.
void kx_eph_quant_gps_set(void* rec);
void kx_eph_quant_qzss_set(void* rec);
void kx_eph_quant_gal_set(void* rec);
void kx_eph_quant_bds_set(void* rec);
void kx_eph_quant_irnss_set(void* rec);
void kx_eph_quant_sbas_set(void* rec);
void kx_eph_quant_glo_set(void* rec);

// Set completion with the reception time (GPS week, seconds of week); 0.
int kx_eph_gps_complete_set(void* rec, int32_t week, double sow);
int kx_eph_qzss_complete_set(void* rec, int32_t week, double sow);
int kx_eph_gal_complete_set(void* rec, int32_t week, double sow);
int kx_eph_bds_complete_set(void* rec, int32_t week, double sow);
int kx_eph_irnss_complete_set(void* rec, int32_t week, double sow);
int kx_eph_sbas_complete_set(void* rec, int32_t week, double sow);
int kx_eph_glo_complete_set(void* rec, int32_t week, double sow);

// GPS fit interval in seconds from IODC and the FIT flag.
double kx_eph_gps_fit_length(int32_t iodc, int32_t fit);
