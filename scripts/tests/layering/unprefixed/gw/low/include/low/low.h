/*
 * Declares low() and brings in LowRecord through an unprefixed quoted include of types.h beside
 * this header.
 */
#pragma once
#include "types.h"
int low();
