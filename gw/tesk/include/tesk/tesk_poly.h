// Coefficient order of the bivariate polynomial models, the conversion of
// degree masks into coefficient masks, and the degree-selection lists.
//
// Coefficient (first, second) of total degree t sits at t(t + 1)/2 + first.
// Coefficient masks are 64 bits: triangles up to degree 9 and rectangles with
// (a + 1)(b + 1) <= 64 are supported; larger models are refused with -1.
#pragma once

#include "tesk/tesk_types.h"

int tesk_coeff_count(int n);
int tesk_coeff_count_ab(int a, int b);
int tesk_coeff_pair(int k, int* first, int* second, int A, int B);
int tesk_coeff_rect_list(uint8_t** list, int a, int b);
int tesk_degree_mask_to_coeffs(uint64_t degree_mask, uint64_t* coeff_mask);
int tesk_degree_mask_to_coeffs_ab(uint64_t degree_mask, uint64_t* coeff_mask, int a, int b, const uint8_t* rect_list);
int tesk_degree_list_to_coeffs(TESK_MODEL_RECORD* model);
int tesk_degree_list_to_coeffs_ab(TESK_MODEL_RECORD* model);
// Bounded by size (payload bytes); bits consumed or a failure code.
int tesk_dataz2degree_list(TESK_MODEL_RECORD* model, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_degree_list2dataz(const TESK_MODEL_RECORD* model, BITBUF* buf);
int tesk_degree_list_expand(TESK_MODEL_RECORD* model);
