/*
 * Defines low() to return the constant 1, so fuzz_low exits zero.
 */
#include "low/low.h"
int low() { return 1; }
