// Data-field codecs of the TESK header and metadata fields: one writer and
// one reader per field on a BITBUF. Writers return 0 or the first failure
// (a bit-buffer space code, -1 for a negative escape value, or the field's
// own code); readers return 0 or a failure code and leave the cursor where
// it was when the field does not fit. Values are quantised with
// tesk_quantize before coding. Readers refuse a value that does not fit
// their output with TESK_ERR_VALUE_OUT_OF_BITS.
#pragma once

#include "ssr_filter/kx_model_params.h"
#include "tesk/tesk_types.h"

// Single fields.
int tesk_field_put_msg_number(int number, BITBUF* buf);
int tesk_field_get_msg_number(uint8_t* number, BITBUF* buf);
int tesk_field_put_meta_kind(int kind, BITBUF* buf);
int tesk_field_get_meta_kind(uint8_t* kind, BITBUF* buf);
// Metadata IODs above 3 are refused with TESK_ERR_META_IOD both ways.
int tesk_field_put_meta_iod(int iod, BITBUF* buf);
int tesk_field_get_meta_iod(uint8_t* iod, BITBUF* buf);
int tesk_field_put_meta_tag(int tag, BITBUF* buf);
int tesk_field_get_meta_tag(uint16_t* tag, BITBUF* buf);
int tesk_field_put_block_length(int bits, BITBUF* buf);
int tesk_field_get_block_length(uint16_t* bits, BITBUF* buf);
int tesk_field_put_grid_id(int id, BITBUF* buf);
int tesk_field_get_grid_id(uint16_t* id, BITBUF* buf);
int tesk_field_put_grid_id_bits(TESK_BITS* ids, int n, BITBUF* buf);
int tesk_field_get_grid_id_bits(TESK_BITS* ids, BITBUF* buf);
int tesk_field_put_region_id(int id, BITBUF* buf);
int tesk_field_get_region_id(uint16_t* id, BITBUF* buf);
int tesk_field_put_region_id_bits(TESK_BITS* ids, int n, BITBUF* buf);
int tesk_field_get_region_id_bits(TESK_BITS* ids, BITBUF* buf);
int tesk_field_put_region_iod(int iod, BITBUF* buf);
int tesk_field_get_region_iod(uint16_t* iod, BITBUF* buf);
int tesk_field_put_flag(int flag, BITBUF* buf);
int tesk_field_get_flag(uint8_t* flag, BITBUF* buf);
int tesk_field_put_small_signed(double x, BITBUF* buf);
int tesk_field_get_small_signed(double* x, BITBUF* buf);
int tesk_field_put_log_scale(double x, BITBUF* buf);
int tesk_field_get_log_scale(double* x, BITBUF* buf);
int tesk_field_put_group_count(int count, BITBUF* buf);
int tesk_field_get_group_count(uint8_t* count, BITBUF* buf);
int tesk_field_put_rice_k(int k, BITBUF* buf);
int tesk_field_get_rice_k(TESK_RICE_PARAMS* params, BITBUF* buf);
// n satellites (at most 64) of a mask, bit 0 first.
int tesk_field_put_sat_bits(uint64_t mask, int n, BITBUF* buf);
int tesk_field_get_sat_bits(uint64_t* mask, int n, BITBUF* buf);
int tesk_field_put_time2(const TESK_TIME* t, BITBUF* buf);
int tesk_field_put_interval_pair(uint32_t a, uint32_t b, BITBUF* buf);
int tesk_field_get_interval_pair(uint32_t* a, uint32_t* b, BITBUF* buf);
// A timing interval of 0 is refused with TESK_ERR_TIMING both ways.
int tesk_field_put_timing_interval(uint32_t interval, BITBUF* buf);
int tesk_field_get_timing_interval(uint32_t* interval, BITBUF* buf);
int tesk_field_put_timing_offset(uint32_t offset, BITBUF* buf);
int tesk_field_get_timing_offset(uint32_t* offset, BITBUF* buf);
int tesk_field_put_set_count(int count, BITBUF* buf);
int tesk_field_get_set_count(uint8_t* count, BITBUF* buf);
int tesk_field_put_grid_resolution(double x, BITBUF* buf);
int tesk_field_get_grid_resolution(double* x, BITBUF* buf);
int tesk_field_put_tropo_value(double x, BITBUF* buf);
int tesk_field_get_tropo_value(double* x, BITBUF* buf);
int tesk_field_put_fine_value(double x, BITBUF* buf);
int tesk_field_get_fine_value(double* x, BITBUF* buf);
int tesk_field_put_value_milli(double x, BITBUF* buf);
int tesk_field_get_value_milli(double* x, BITBUF* buf);
int tesk_field_put_grid_id_minus_one(int id, BITBUF* buf);
int tesk_field_put_grid_iod(int iod, BITBUF* buf);
int tesk_field_put_small_count(int count, BITBUF* buf);
int tesk_field_get_small_count(uint8_t* count, BITBUF* buf);
int tesk_field_put_dist_scale(double x, BITBUF* buf);
int tesk_field_get_dist_scale(double* x, BITBUF* buf);
int tesk_field_put_iono_height(double x, BITBUF* buf);
int tesk_field_get_iono_height(double* x, BITBUF* buf);
int tesk_field_put_latitude(double deg, BITBUF* buf);
int tesk_field_get_latitude(double* deg, BITBUF* buf);
int tesk_field_put_longitude(double deg, BITBUF* buf);
int tesk_field_get_longitude(double* deg, BITBUF* buf);
int tesk_field_put_coarse_height(double m, BITBUF* buf);
int tesk_field_get_coarse_height(double* m, BITBUF* buf);
int tesk_field_put_height(double m, BITBUF* buf);
int tesk_field_get_height(double* m, BITBUF* buf);
int tesk_field_put_model_id(uint32_t id, BITBUF* buf);
int tesk_field_get_model_id(uint32_t* id, BITBUF* buf);
int tesk_field_put_poly_order(int order, BITBUF* buf);
int tesk_field_get_poly_order(uint8_t* order, BITBUF* buf);
int tesk_field_put_angle(double deg, BITBUF* buf);
int tesk_field_get_angle(double* deg, BITBUF* buf);
int tesk_field_put_vertical_scale(double x, BITBUF* buf);
int tesk_field_get_vertical_scale(double* x, BITBUF* buf);
int tesk_field_put_horizontal_scale(double x, BITBUF* buf);
int tesk_field_get_horizontal_scale(double* x, BITBUF* buf);
int tesk_field_put_component_bits(uint16_t bits, BITBUF* buf);
int tesk_field_get_component_bits(uint16_t* bits, BITBUF* buf);
int tesk_field_put_year(int year, BITBUF* buf);
int tesk_field_get_year(int* year, BITBUF* buf);
int tesk_field_put_month(int month, BITBUF* buf);
int tesk_field_get_month(int* month, BITBUF* buf);
int tesk_field_put_leap_seconds(int leap, BITBUF* buf);
int tesk_field_get_leap_seconds(int* leap, BITBUF* buf);
int tesk_field_put_leap_change(int change, BITBUF* buf);
int tesk_field_get_leap_change(int* change, BITBUF* buf);
int tesk_field_put_stream_version(int version, BITBUF* buf);
int tesk_field_get_stream_version(uint8_t* version, BITBUF* buf);
int tesk_field_put_stream_id(int id, BITBUF* buf);  // provider id and stream id
int tesk_field_get_stream_id(uint16_t* id, BITBUF* buf);
int tesk_field_put_ext_flag(int flag, BITBUF* buf);
int tesk_field_get_ext_flag(uint16_t* flag, BITBUF* buf);
int tesk_field_put_ext_length(int bytes, BITBUF* buf);
int tesk_field_get_ext_length(uint32_t* bytes, BITBUF* buf);
int tesk_field_put_global_flag(int flag, BITBUF* buf);

// Composites.
int tesk_field_put_group_entry(const TESK_GROUP_ENTRY* e, int n, BITBUF* buf);
int tesk_field_get_group_entry(TESK_GROUP_ENTRY* e, int n, BITBUF* buf);
int tesk_field_put_group_list(const TESK_GROUP_LIST* list, int n, BITBUF* buf);
// Allocates the list (tag 1); a non-negative resolution is stored in every entry.
int tesk_field_get_group_list(TESK_GROUP_LIST** list, int n, double resolution, BITBUF* buf);
int tesk_field_put_timing_pair(const TESK_TIMING_SET* set, BITBUF* buf);
int tesk_field_get_timing_pair(TESK_TIMING_SET* set, BITBUF* buf);
int tesk_field_put_timing_list_grids(const TESK_TIMING_LIST* list, BITBUF* buf);
int tesk_field_get_timing_list_grids(TESK_TIMING_LIST** list, BITBUF* buf);
int tesk_field_put_timing_list_regions(const TESK_TIMING_LIST* list, BITBUF* buf);
int tesk_field_get_timing_list_regions(TESK_TIMING_LIST** list, BITBUF* buf);
int tesk_field_put_reg_tropo_comp(const TESK_REG_TROPO_COMP* c, BITBUF* buf);
int tesk_field_get_reg_tropo_comp(TESK_REG_TROPO_COMP* c, BITBUF* buf);
int tesk_field_put_reg_tropo_comp3(const TESK_REG_TROPO_COMP* c, BITBUF* buf);
int tesk_field_get_reg_tropo_comp3(TESK_REG_TROPO_COMP* c, BITBUF* buf);

// Model description of the metadata (an IntFloat model record without its
// category bytes): model type, model byte, integers and single-precision
// values, 32 x (integers + values + 1) bits; the codec of tesk_meta.h.
int tesk_field_put_model_block(const KXFIntFloatModel* m, BITBUF* buf);
int tesk_field_get_model_block(KXFIntFloatModel* m, BITBUF* buf);
// Frees the vectors of a record held by value and sets its counts to 0.
void tesk_model_block_free(KXFIntFloatModel* m);
