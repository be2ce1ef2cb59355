/*
 * Fuzz entry exits zero when low() returns 1; its second include reaches into the mid test
 * directory by relative path.
 */
#include "low/low.h"
#include "../gw/mid/tests/mid_test_util.h"
int main() { return low() - 1; }
