/*
 * Defines pong() to return 1, so ping() also yields 1 through it.
 */
#include "pong/pong.h"
int pong() { return 1; }
