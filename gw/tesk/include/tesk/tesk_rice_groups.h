// Encoder side: one Rice-coded array per component and satellite system group.
#pragma once

#include "tesk/tesk_types.h"

// Writes the values of the working record for the message satellite set
// (no-data for satellites without values) and clears the value masks.
// stats, when given, holds ncomp x nsysgrp records (index comp * nsysgrp + group).
// Returns the buffer's used bits or the first failure.
int tesk_rice_put_group_arrays(TESK_SV_META* sv, const TESK_RICE_BLOCK* block, TESK_RICE_STATS* stats, BITBUF* buf,
                               int exponent);
