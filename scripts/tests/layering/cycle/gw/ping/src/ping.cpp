/*
 * Defines ping() by forwarding to pong(), so it returns whatever pong() returns.
 */
#include "ping/ping.h"
#include "pong/pong.h"
int ping() { return pong(); }
