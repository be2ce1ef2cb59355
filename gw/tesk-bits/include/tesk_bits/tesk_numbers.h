// TESK number codes: escape codes, the message number, quantisation, the TESK
// Golomb-Rice code, the Rice coder with its value arrays and statistics, and
// the coefficient mask of one spherical-harmonic degree.
//
// Every reader here is bounded: it is given the real payload length (bytes
// for a raw cursor, the record's capacity for a BITBUF), fails with
// BITBUF_ERR_SPACE when the data end, and leaves the cursor where it was on
// any failure.
#pragma once

#include <cstdint>

#include "tesk_bits/tesk_bitbuf.h"

// No-data value of decoded arrays and of arrays to be encoded.
constexpr double TESK_NODATA = -9999.0;

struct TESK_RICE_PARAMS {
    double resolution;  // value units per step
    uint8_t rice_k;     // base Rice parameter
};

struct TESK_RICE_STATS {
    double step;
    int32_t rice_k;       // parameter chosen
    int32_t rice_k_stat;  // parameter suggested by the statistics
    double mean;
    double stddev;
    int32_t bits;  // estimated bit count
    int32_t count;
    uint8_t exponent;
    uint8_t offset;
};

// Escape codes. esc(w) is esc(w, +0, 0). Values are 32-bit; a code whose sum
// does not fit fails with TESK_ERR_VALUE_OUT_OF_BITS.
int tesk_esc_fixed_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int w, uint32_t* value);
int tesk_esc_fixed_put(uint8_t* data, int* byte_pos, int* bit_pos, int64_t value, int w);
int tesk_esc_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int w, int i, int m, uint32_t* value);
uint32_t tesk_esc_get_buf(BITBUF* buf, int* err, int w, int i, int m);
int tesk_esc_put_raw(uint8_t* data, int* byte_pos, int* bit_pos, int64_t value, int w, int i, int m);
int tesk_esc_put(BITBUF* buf, int64_t value, int w, int i, int m);

// Message number field: the raw esc(2, +1, 5) value (message number - 1).
int tesk_get_msg_number(const uint8_t* data, int size, int* byte_pos, int* bit_pos, uint32_t* value);

int tesk_bits_between(int end_byte, int end_bit, int start_byte, int start_bit);
int64_t tesk_quantize(double value, double step);
double tesk_quantize_value(double value, double step);

// TESK Golomb-Rice code of one signed value. A parameter of 63 or more, or a
// run too long for a 64-bit magnitude, fails with TESK_ERR_RICE_DECODING.
int tesk_golomb_rice_get(const uint8_t* data, int size, int* byte_pos, int* bit_pos, int k, int64_t* value,
                         uint8_t* nodata);
int tesk_golomb_rice_put(BITBUF* buf, int64_t value, int k, int nodata);

// Rice coder (sign bit first). size = bytes of the array the cursor runs in.
int rice_encode(int k, uint8_t* data, int* byte_pos, int* bit_pos, int size, double value, double step);
int rice_encode_nodata(int k, uint8_t* data, int* byte_pos, int* bit_pos, int size);
// 0 with the value, 1 for the no-data code, -1 when the bits run out,
// TESK_ERR_RICE_DECODING for a parameter of 64 or more or a run that overflows.
int rice_decode(int k, double* value, const uint8_t* data, int* byte_pos, int* bit_pos, int size, double step);
int rice_code_length(int k, double value, double step);
int rice_parameter(double a, double b);

// Rice-coded value arrays. The reader returns the bits consumed; an array that
// runs past its data fails with BITBUF_ERR_SPACE (a parameter of 64 or more
// with TESK_ERR_RICE_DECODING) and leaves every value of the array at
// TESK_NODATA, never a previous message's value.
int tesk_rice_get_values(double* out, int count, const TESK_RICE_PARAMS* params, const uint8_t* data, int* byte_pos,
                         int* bit_pos, int size);
// The same bounded by limit_bits from the start of data (for payloads that end
// inside a byte).
int tesk_rice_get_values_bits(double* out, int count, const TESK_RICE_PARAMS* params, const uint8_t* data,
                              int* byte_pos, int* bit_pos, int64_t limit_bits);
int tesk_rice_put_array(const double* values, int count, int k, int exponent, int offset, uint8_t* data, int* byte_pos,
                        int* bit_pos, double step, int size);
int tesk_rice_put_values(const double* values, int count, const TESK_RICE_PARAMS* params, uint8_t* data, int* byte_pos,
                         int* bit_pos, int room, int exponent, TESK_RICE_STATS* stats);
int tesk_value_stats(const double* values, int count, double* mean, double* stddev, double step);
int tesk_esc_code_bits(const double* values, int count, int p, double step);
void tesk_rice_stats_set(TESK_RICE_STATS* stats, double step, int rice_k, int rice_k_stat, double mean, double stddev,
                         int bits, int count, uint8_t exponent, uint8_t offset);

// Coefficients of degree n (0..9) in triangular order; 0 for a larger degree.
uint64_t tesk_degree_mask(int n);
