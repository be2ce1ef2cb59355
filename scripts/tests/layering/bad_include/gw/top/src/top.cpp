/*
 * Defines top() as mid() plus low(), which is 3 with mid 2, low 1.
 */
#include "mid/mid.h"
#include "low/low.h"
int top() { return mid() + low(); }
