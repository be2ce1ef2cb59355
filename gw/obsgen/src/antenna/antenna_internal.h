// Shared between the antenna record and index sources.
#pragma once

#include "obsgen_antenna/antenna.h"

// Frees the lookups and sorted lists of a record (the index).
void antenna_free_index(AntennaRec* r);
