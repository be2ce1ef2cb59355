// Bit buffer of the TESK and RTCM codecs: raw cursor operations on any byte
// array, and the bounded BITBUF record. Bits are stored most significant first.
#pragma once

#include <cstdint>
#include <cstdio>

struct BITBUF {
    uint8_t* data;     // owned after bitbuf_malloc, borrowed after bitbuf_attach
    int32_t size;      // bytes of data
    int32_t capacity;  // bits that may be used
    int32_t used;      // byte_pos * 8 + bit_pos, refreshed by bounded operations
    int32_t byte_pos;
    int32_t bit_pos;  // 0..7 after normalisation
};

enum : int {
    BITBUF_ERR_NULL = -24001,    // record pointer is null
    BITBUF_ERR_NODATA = -24002,  // record has no byte array
    BITBUF_ERR_SPACE = -24003,   // not enough bits
};

// Raw cursor operations: unbounded, the caller keeps the cursor inside its array.
void bitbuf_raw_put_bits(uint8_t* data, int* byte_pos, int* bit_pos, int n, uint32_t value);
void bitbuf_raw_put_bits64(uint8_t* data, int* byte_pos, int* bit_pos, int n, uint64_t value);
void bitbuf_raw_put_sm(uint8_t* data, int* byte_pos, int* bit_pos, int n, int32_t value);
void bitbuf_raw_put_float(uint8_t* data, int* byte_pos, int* bit_pos, float value);
uint32_t bitbuf_raw_get_bits(const uint8_t* data, int* byte_pos, int* bit_pos, int n);
uint64_t bitbuf_raw_get_bits64(const uint8_t* data, int* byte_pos, int* bit_pos, int n);
int32_t bitbuf_raw_get_int(const uint8_t* data, int* byte_pos, int* bit_pos, int n);
int64_t bitbuf_raw_get_int64(const uint8_t* data, int* byte_pos, int* bit_pos, int n);
int32_t bitbuf_raw_get_sm(const uint8_t* data, int* byte_pos, int* bit_pos, int n);
float bitbuf_raw_get_float(const uint8_t* data, int* byte_pos, int* bit_pos);
void bitbuf_raw_skip(int* byte_pos, int* bit_pos, int n);

// Record operations.
int bitbuf_malloc(BITBUF** buf, int size);
int bitbuf_free(BITBUF** buf);
int bitbuf_clear(BITBUF* buf);
int bitbuf_attach(uint8_t* data, const int* start_byte, const int* start_bit, BITBUF* buf, int n);
int bitbuf_get_position(BITBUF* buf, const uint8_t* data, int* byte_pos, int* bit_pos);
int bitbuf_check_space(BITBUF* buf, int n);
void bitbuf_normalize(BITBUF* buf);
void bitbuf_update_used(BITBUF* buf);
int bitbuf_put_uint(BITBUF* buf, int n, uint32_t value);
int bitbuf_put_sm(BITBUF* buf, int n, int32_t value);
uint32_t bitbuf_get_uint(BITBUF* buf, int n, int* err);
int32_t bitbuf_get_sm(BITBUF* buf, int n, int* err);
int bitbuf_append(BITBUF* dst, BITBUF* src);
void bitbuf_dump_hex(const BITBUF* buf, FILE* out, const char* caption, int bytes_per_line);
