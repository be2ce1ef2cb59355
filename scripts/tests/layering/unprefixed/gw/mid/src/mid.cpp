/*
 * Includes low.h without its low/ prefix, so it resolves only if low/include/low is on the include
 * path; mid() returns low() plus one.
 */
#include "low.h"
int mid() { return low() + 1; }
