/*
 * Declares mid(); including it also exposes low() and the mid_level types header.
 */
#pragma once
#include "low/low.h"
#include "mid_level/types.h"
int mid();
