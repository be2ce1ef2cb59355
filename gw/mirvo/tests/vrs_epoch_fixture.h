// The current observation epoch of a virtual station for the conversion
// tests and the benchmark: a control whose current cursor is one epoch
// slot, filled with satellites of three signals each (code and phase in
// metres, distinct per satellite and signal).
#pragma once

#include <cstdint>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "rtcm3/rtcm3_msm.h"

struct VrsSignal {
    int frq;
    int sig;
};

// Up to three signals of a system that MSM messages carry, on distinct
// frequencies where the system has them.
inline std::vector<VrsSignal> vrs_signals(int sys) {
    std::vector<VrsSignal> out;
    for (int pass = 0; pass < 2 && out.size() < 3; ++pass)
        for (int f = 0; f < GNSS_FRQ_COUNT[sys] && out.size() < 3; ++f) {
            int taken = 0;
            for (const VrsSignal& v : out) taken += v.frq == f;
            for (int s = 0; s < GNSS_SIG_COUNT[sys][f] && out.size() < 3; ++s) {
                bool dup = false;
                for (const VrsSignal& v : out) dup |= v.frq == f && v.sig == s;
                if (dup || taken > pass || RTCM_MsmSignalIdOf(sys, f, s) <= 0) continue;
                out.push_back({f, s});
                ++taken;
            }
        }
    return out;
}

inline double vrs_code(int sys, int slot, int k) { return 2.05e7 + 1.0e6 * sys + 2.3456789e4 * slot + 3.21 * k; }
inline double vrs_phase(int sys, int slot, int k) { return vrs_code(sys, slot, k) + 1.234 + 0.1 * k; }

struct VrsEpoch {
    GnssObsIter it{};
    ObsCtl ctl{};
    StaPos* station = nullptr;

    VrsEpoch(int week, double sec, int leap = 18) {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        ObsResetEpoch(&it);
        GnssObsSetEpochTime(static_cast<int16_t>(week), sec, it.epoch->time);
        it.epoch->time->gps_utc = static_cast<int8_t>(leap);
        ctl.cur = &it;
        SetStation(4027893.7, 307045.6, 4919475.2);
    }
    ~VrsEpoch() {
        ObsFreeEpochSlot(&it, nullptr);
        StaPosFree(&station);
    }
    VrsEpoch(const VrsEpoch&) = delete;
    VrsEpoch& operator=(const VrsEpoch&) = delete;

    void SetStation(double x, double y, double z) {
        const double xyz[3] = {x, y, z};
        StaPosSet(&station, nullptr, xyz);
        ctl.station = station;
    }
    // A satellite with the system's signals; flags of a usable satellite.
    GnssObsSatRec* AddSat(int sys, int slot, uint16_t flags = GNSS_OBS_SAT_REF_RANGE) {
        const std::vector<VrsSignal> sigs = vrs_signals(sys);
        for (size_t k = 0; k < sigs.size(); ++k) {
            if (GnssObsSelectSig(&it, 1, sys, slot, sigs[k].frq, sigs[k].sig) != 0) return nullptr;
            GnssObsSigRec* o = GnssObsSigObs(&it);
            o->code = vrs_code(sys, slot, static_cast<int>(k));
            o->phase = vrs_phase(sys, slot, static_cast<int>(k));
            o->cno = 47.25f;
            o->lock_time = 900000;
            o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CNO;
        }
        GnssObsSatRec* s = GnssObsSatObs(&it);
        s->flags = flags;
        s->glo_chn = static_cast<int8_t>(sys == GNSS_SYS_GLO ? slot % 14 - 7 : 0);
        return s;
    }
    void AddSats(int sys, int count) {
        for (int slot = 0; slot < count; ++slot) AddSat(sys, slot);
    }
};
