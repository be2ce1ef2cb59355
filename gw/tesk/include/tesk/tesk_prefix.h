// Canonical prefix codes for quantised values: table-driven codes for the
// magnitudes of an alphabet, an escape with a unary-and-binary remainder for
// larger ones, raw low bits and a sign bit. The grid triangle chains use them.
#pragma once

#include <cstdint>

// One row of a code table: row r serves the magnitudes 0 .. r + 1.
struct TESK_PREFIX_ROW {
    uint8_t index;       // r
    uint8_t nlengths;    // n, at most 9
    uint8_t shortest;    // L0
    uint8_t longest;     // L0 + n - 1
    uint8_t esc_length;  // bits of the escape code
    uint32_t esc_code;
    uint8_t count[9];   // magnitudes of length L0 + i
    uint32_t first[9];  // lowest code value of length L0 + i
};

constexpr int TESK_PREFIX_ROWS = 256;
constexpr int TESK_PREFIX_MAX_MAGNITUDES = TESK_PREFIX_ROWS + 1;

// Built-in tables A (the no-data codes) and B (the plain codes).
const TESK_PREFIX_ROW* tesk_prefix_table_a();
const TESK_PREFIX_ROW* tesk_prefix_table_b();

struct TESK_PREFIX_CODE {
    uint32_t max_index;  // row index r
    double step;
    double range;  // 0 when made from a size
    int32_t shift;
    int32_t group_size;  // m, a power of two
    int32_t group_bits;  // log2 m
    const TESK_PREFIX_ROW* row;
    int32_t last_index[9];
    int32_t length[TESK_PREFIX_MAX_MAGNITUDES];
    int32_t code[TESK_PREFIX_MAX_MAGNITUDES];
    uint8_t nodata;
};

// Result codes of the prefix code operations.
enum : int {
    TESK_PREFIX_NODATA = 1,   // decoded the no-data code
    TESK_PREFIX_SPACE = 100,  // not enough bits or memory, or no code matches
    TESK_PREFIX_ARG = 200,    // no no-data code, or an argument outside the tables
};

int rice_prefix_code_init(TESK_PREFIX_CODE** code, int nodata, double step, double range);
int rice_prefix_code_init_plain(TESK_PREFIX_CODE** code, double step, double range);
int rice_prefix_code_init_sized(TESK_PREFIX_CODE** code, int shift, int row, int nodata, double step);
int rice_prefix_code_init_sized_plain(TESK_PREFIX_CODE** code, int shift, int row, double step);
int rice_prefix_code_free(TESK_PREFIX_CODE** code);
int rice_prefix_code_encode(const TESK_PREFIX_CODE* code, int* byte_pos, int* bit_pos, uint8_t* data, int size,
                            double value);
int rice_prefix_code_encode_nodata(const TESK_PREFIX_CODE* code, int* byte_pos, int* bit_pos, uint8_t* data, int size);
int rice_prefix_code_decode(const TESK_PREFIX_CODE* code, double* value, int* byte_pos, int* bit_pos,
                            const uint8_t* data, int size);
