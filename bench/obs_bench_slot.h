// An observation epoch with its cursor for the benchmarks, without tracking
// container or control.
#pragma once

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"

struct ObsBenchSlot {
    GnssObsIter it{};
    ObsBenchSlot() {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        ObsResetEpoch(&it);
    }
    ~ObsBenchSlot() { ObsFreeEpochSlot(&it, nullptr); }
    ObsBenchSlot(const ObsBenchSlot&) = delete;
    ObsBenchSlot& operator=(const ObsBenchSlot&) = delete;
};
