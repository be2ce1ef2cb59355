// Scratch objects of the shortcuts' checks (ssr_filter/kx_shortcuts.h): one
// of each per thread, made by the check that first needs it and freed with
// the thread. The general way each check runs on them makes its result from
// its sources alone, so what an object held before does not matter (the
// comparisons leave out capacities and counters).
#pragma once

#include "ssr_filter/kx_shortcuts.h"

struct GnssrSSRGenMergedEpoch;

namespace kxshortcuts {

KXStates*& copy_twin();                 // a snapshot made the general way
KXFilter*& refresh_twin();              // a generator refreshed the general way, with its own store
KXTrackFixSet*& marks_twin();           // its track-fix marks
KXFilter*& index_twin();                // an index rebuilt in full; its store borrowed for the rebuild
GnssrSSRGenMergedEpoch*& merge_twin();  // a merge made the general way

// Whether the index a rebuild (or a refresh) makes for f comes from the
// store alone: the clear before it keeps no entries (sat_keep_level,
// kind_b_keep and kind_b_sat_keep 0, as the service's filters have them).
bool index_from_store(const KXFilter* f);

}  // namespace kxshortcuts
