/*
 * Defines mid() as one more than whatever low() returns.
 */
#include "mid_level/mid.h"
#include "low/low.h"
#include "mid_internal.h"
int mid() { return low() + 1; }
