// Grid value blocks of the gridded ionosphere and troposphere messages.
#pragma once

#include <cstdint>

#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk_bits/tesk_numbers.h"

// One value block of a grid: out holds one value per grid point (only points
// with a value are written and their bits set); flag receives the prediction
// flag. Bits consumed or a negative code; nothing is written on failure.
int tesk_dataz2grid_values(double* out, TESK_BITS* points, const TESK_GRID_DEF* grid, const TESK_RICE_PARAMS* params,
                           int* flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
