// State store internals shared by the store's own sources.
#pragma once

#include "ssr_filter/kx_states.h"

namespace kxstates {

// Appends the source's sets with states, in list order, to a destination
// just cleared, each as KXStatesAddSetX adds it with the source's values and
// model reference and the set's own epoch (creation epoch week/seconds).
// The destination's statistics are left for the caller. Only for a
// destination whose additions call no model initialisation.
int append_copies(KXStates* dst, const KXStates* src, int week, double seconds);

}  // namespace kxstates
