/*
 * Test whose exit code is zero only when mid() returns 2; mid is declared through mid_test_util.h.
 */
#include "low/low.h"
#include "mid_internal.h"
#include "mid_test_util.h"
int main() { return mid() - 2; }
