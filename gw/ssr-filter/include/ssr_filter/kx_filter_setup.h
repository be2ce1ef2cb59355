// Connection of a filter's state store with the filter object: registration
// of the state kinds enabled by the state-type flags (descriptors and
// definitions, recorded in the definition index), the rebuild of the
// filter-ID index from the sets of the store, and the removal of old sets.
#pragma once

#include <cstdint>

#include "ssr_filter/kx_filter.h"

enum : int {
    KXFILTER_NO_STATES = 25033,
};

// Registers every enabled kind the store does not define yet; entry 0 of the
// definition index counts completed runs. 0, 32002 (a model of a type the
// kind does not take) or the first failing code of the store (22001, 22002)
// or of the record serialisation (25002).
int KXFilterSetupModels(KXFilter* f);
// Clears the filter-ID index and records every set of the store in it.
// locked: the caller holds the filter's and the store's locks. progress (may
// be null) receives how far the rebuild got (102000..102802). 0 or 25033.
int KXFilterFilterIDsFromStatesX(KXFilter* f, int locked, int32_t* progress);
int KXFilterFilterIDsFromStates(KXFilter* f, int locked);
// Removes the sets older than the age limit whose index entry holds them and
// clears those entries. An entry whose set cannot be removed stays; the
// first removal failure is returned, otherwise 0.
int KXFilterRemoveOldStates(KXFilter* f, uint32_t week, uint32_t max_age_ms, double seconds);
