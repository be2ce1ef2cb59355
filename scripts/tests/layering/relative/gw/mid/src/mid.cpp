/*
 * mid() returns low_twice(), declared in low's src header reached by relative include.
 */
#include "low/low.h"
#include "../../low/src/low_internal.h"
int mid() { return low_twice(); }
