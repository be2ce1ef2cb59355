// A receiver's epoch slot for the observation tests: epoch, cursor, tracking
// container and control settings, with a helper that fills one signal.
#pragma once

#include <gtest/gtest.h>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"

struct ObsSlot {
    GnssObsIter it{};
    explicit ObsSlot(GnssObsTrackSet* track = nullptr, GnssObsCtlParams* ctl = nullptr) {
        GnssObsNewIter(&it, nullptr, track, ctl);
        EXPECT_EQ(ObsResetEpoch(&it), 0);
    }
    ~ObsSlot() { ObsFreeEpochSlot(&it, nullptr); }
    ObsSlot(const ObsSlot&) = delete;
    ObsSlot& operator=(const ObsSlot&) = delete;

    GnssObsEpoch* epoch() const { return it.epoch; }

    // Inserts a signal and returns its record (null on failure).
    GnssObsSigRec* Sig(int sys, int slot, int frq, int sig) {
        return GnssObsSelectSig(&it, 1, sys, slot, frq, sig) == 0 ? GnssObsSigObs(&it) : nullptr;
    }
};

struct ObsReceiver {
    GnssObsTrackSet* track = nullptr;
    GnssObsCtlParams ctl{};
    ObsReceiver() { EXPECT_EQ(ObsNewAttrContainer(&track), 0); }
    ~ObsReceiver() { ObsFreeAttrContainer(&track); }
    ObsReceiver(const ObsReceiver&) = delete;
    ObsReceiver& operator=(const ObsReceiver&) = delete;
};
