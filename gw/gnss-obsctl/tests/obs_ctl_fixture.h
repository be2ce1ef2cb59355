// An observation control for the tests, with helpers that open an epoch at
// a time, fill signals and make it the current epoch.
#pragma once

#include <gtest/gtest.h>

#include "gnss_obsctl/obs_ctl.h"

struct CtlFixture {
    ObsCtl* ctl = nullptr;
    explicit CtlFixture(uint32_t ring = 3) {
        EXPECT_EQ(ObsNewCtl(&ctl, nullptr, "operator", "receiver", "antenna", "software", nullptr, 0, ring,
                            OBS_API_MAGIC, OBS_API_VERSION, OBS_API_MODE),
                  0);
    }
    ~CtlFixture() { ObsFreeCtl(&ctl); }
    CtlFixture(const CtlFixture&) = delete;
    CtlFixture& operator=(const CtlFixture&) = delete;

    // Opens the next epoch at the given time; null when it cannot be opened.
    GnssObsIter* Open(int week, double sec) {
        if (ObsNextEpoch(ctl, 0, 0) != 0) return nullptr;
        GnssObsSetEpochTime(int16_t(week), sec, ctl->open->epoch->time);
        return ctl->open;
    }
    GnssObsSigRec* Sig(int sys, int slot, int frq, int sig) {
        return GnssObsSelectSig(ctl->open, 1, sys, slot, frq, sig) == 0 ? GnssObsSigObs(ctl->open) : nullptr;
    }
    // A signal with a valid code (m).
    GnssObsSigRec* Code(int sys, int slot, int frq, int sig, double code) {
        GnssObsSigRec* s = Sig(sys, slot, frq, sig);
        if (s) {
            s->code = code;
            s->flags |= GNSS_OBS_SIG_CODE;
        }
        return s;
    }
    // A signal with a valid phase in cycles.
    GnssObsSigRec* Cycles(int sys, int slot, int frq, int sig, double phase) {
        GnssObsSigRec* s = Sig(sys, slot, frq, sig);
        if (s) {
            s->phase = phase;
            s->flags |= GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CYCLES;
        }
        return s;
    }
    // Completes the open epoch without checks: it becomes the current one.
    GnssObsIter* Current() {
        EXPECT_EQ(ObsCompleteEpoch(ctl, 0, 0), 0);
        return ctl->cur;
    }
    GnssObsHeader* Header() const { return ctl->cur->epoch->header; }
};
