// Grid value blocks of the gridded ionosphere and troposphere messages.
#pragma once

#include <cstdint>

#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"

// One value block of a grid: out holds one value per grid point (only points
// with a value are written and their bits set); flag receives the prediction
// flag. Bits consumed or a negative code; nothing is written on failure.
int tesk_dataz2grid_values(double* out, TESK_BITS* points, const TESK_GRID_DEF* grid, const TESK_RICE_PARAMS* params,
                           int* flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos);

// Writes one value block of a grid. The value of grid point i is the source
// value named by the third index of the grid's point map; a grid without a
// point map takes source index point_offset + i (the store numbering). A
// point without a source value (bit clear in src_bits) is sent as no data.
// The block is written plain and, when allow_prediction is set, also as
// residuals of the neighbour prediction; the shorter form is appended and its
// flag returned in *flag. *counter (when given) grows by the points with a
// value. Bits written or a negative code; nothing is written on failure.
int tesk_grid_values2dataz(const TESK_BITS* src_bits, const double* src_values, const TESK_GRID_DEF* grid,
                           const TESK_RICE_PARAMS* params, int* flag, BITBUF* buf, int exponent, int allow_prediction,
                           int* counter);
