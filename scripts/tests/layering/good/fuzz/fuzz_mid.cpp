/*
 * Program whose exit status is zero exactly when mid() returns 2.
 */
#include "low/low.h"
#include "mid_level/mid.h"
#include "../gw/mid-level/tests/mid_test_util.h"
int main() { return mid() - 2; }
