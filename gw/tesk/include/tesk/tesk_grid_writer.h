// Encoder side of the grid definitions: resolution codes, Rice blocks, the
// ZDB012 and ZMB013 blocks and the ZM013 message, in the formats the grid
// readers take back.
#pragma once

#include <cstdio>

#include "tesk/tesk_grids.h"
#include "tesk/tesk_idbits.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"

// Resolution code of d digits (cut, not rounded); 0, or -46088 outside
// [minimum, maximum].
int tesk_put_resolution_code(int digits, BITBUF* buf, double value, double maximum, double minimum);

// esc(4) of the Rice parameter that makes the block shortest, then every value
// (TESK_NODATA as the no-data code). The block takes at most size_bytes bytes
// from where it starts. Bits written, -46001 (a value does not fit) or -46006
// (a no-data code does not fit).
int tesk_rice_put_block(const double* values, int count, BITBUF* buf, int size_bytes, double step,
                        TESK_RICE_STATS* stats);

// Heights of one row quantised to step: the first as a block of one value,
// then the n - 1 differences as a block. Bits written or a code.
int tesk_griddef_put_heights(const TESK_GRID_ROW* row, BITBUF* buf, double step);

// One ZDB012 (header and body). Each point's diff and excess hold what the
// row codes: the first point's latitude and longitude, the second point's
// differences from it, the later points' side codes. Bits written or a code.
int tesk_griddef2dataz_ZDB012(const TESK_GRID_DEF* def, int tag, BITBUF* buf);

// ZMB013 block of every current grid of the handle's store (ZM012 kind 13).
int tesk_griddefs2dataz_ZMB013(TESK_HANDLE* handle, int tag, BITBUF* buf);

// ZM013 message of the grids whose bits (id - 1) are set in ids, with the tag
// of the ZM013 message handle; messages go to text (standard output when
// null). Bits written or a code.
int grids2dataz(TESK_HANDLE* handle, TESK_BITS* ids, BITBUF* buf, FILE* text);
