/*
 * Exit code is zero only when mid() returns 2; mid is declared in mid_test_util.h.
 */
#include "mid_test_util.h"
#include "../../low/tests/low_test_util.h"
int main() { return mid() - 2; }
