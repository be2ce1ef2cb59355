// The observation worker's owner of the observation core: snapshot of an SSR
// generator control's newest complete states into a use state (with the
// satellite antenna table kept in the mode the stream requires), the
// observations of the virtual reference station for one epoch with the
// incomplete satellites removed and the network residual values filled, and
// the loading of the satellite antenna (ANTEX) file, configured or built in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_time.h"

struct KXMVO_Control;
struct KXMVO_RcvrState;
struct Eph_Gnss_Ctls;
struct KXEPHDB_Ctl;
struct GLOBAL_DATUM;
struct ObsCtl;

namespace mirvo {

class MirvoRuntime;
class MirvoSsrGenCtl;
class SsrNetResidualsSet;

// Where the satellite antenna file comes from: the configured name, or the
// service's built-in file, extracted once on first need.
struct BuiltinAtxFileFetcher {
    uint8_t quiet = 0;
    int fetchResult = 0;  // non-zero: the extraction failed, no file name
    std::string fileName;
    uint8_t nameGiven = 0;  // the name came from the configuration
    std::shared_ptr<MirvoRuntime> runtime;
};

// Satellite record flags of the observation epoch used here.
constexpr uint16_t KXMVO_SAT_DISABLED = 0x4000;
constexpr uint16_t KXMVO_SAT_NET_RESIDUALS = 0x8000;

class KXMVOCtl {
public:
    // Antenna status values.
    enum : int { kAtxNone = 0, kAtxLoaded = 1, kAtxNullPcv = 2, kAtxNoFile = -1 };
    // Results of Gen2UseSt for a failed satellite antenna load.
    static constexpr int kAtxModeFailed = -77;
    static constexpr int kAtxFileFailed = -88;

    KXMVOCtl() = default;
    virtual ~KXMVOCtl();
    KXMVOCtl(const KXMVOCtl&) = delete;
    KXMVOCtl& operator=(const KXMVOCtl&) = delete;

    // -1 when no table results, else 0.
    virtual int ReallocSvAnts();
    // Loads the satellite antennas for mode (0, 1, 2) at t (week -1: entries
    // without end of validity): 0, -1 (no file), or the loader's code.
    virtual int LoadSvAtx(GpsTime t, int mode);
    // Snapshot of the control's states at s into the next use state: 0, -2 no
    // control, -3 no core generator control, -77 or -88 antenna failure, or
    // the snapshot's or filter's code.
    virtual int Gen2UseSt(GpsTime s, const std::shared_ptr<MirvoSsrGenCtl>& gen, bool reset);
    // Observations of receiver n at e for the position (lat, lon rad, height
    // m); termFlags takes the OR of the satellites' term flags.
    // Antenna part of a snapshot, for the mode the stream requires: a mode
    // change frees the table; then loads when nothing is loaded and judges
    // the outcome (0, -77, -88).
    void CheckAtxModeSwitch(int required);
    int JudgeSvAtx(int required);
    virtual int UseSt2Obs(GpsTime e, const double pos[3], int n, uint32_t* termFlags, bool residuals);
    virtual int DisableIncompleteSvs(KXMVO_RcvrState* rs, uint32_t required, int* count);
    // Clears flag 0x8000 and the residual values of every satellite; the
    // fills below then set only their own value and OR the flag.
    int ClearNetResiduals(KXMVO_RcvrState* rs);
    virtual int FillIonoResidual2Obs(SsrNetResidualsSet* set, KXMVO_RcvrState* rs);
    virtual int FillTropoResidual2Obs(SsrNetResidualsSet* set, KXMVO_RcvrState* rs, bool apply);
    // -1 null out; -80 no receiver state, -81 no observation control, -82 no
    // current epoch; 0.
    virtual int GetCurrentObsCtl(int n, ObsCtl** out);
    virtual void SetEphCtls(Eph_Gnss_Ctls* eph);
    virtual void SetEphDb(KXEPHDB_Ctl* db);

    // Replaces the debug file (owned), also in the core control.
    void SetDebugFile(std::FILE* f);
    void CloseDebugFile();

    int debugLevel = 0;
    uint8_t quiet = 0;
    std::FILE* debugFile = nullptr;
    KXMVO_Control* ctl = nullptr;  // owned
    Eph_Gnss_Ctls* eph = nullptr;
    std::shared_ptr<GLOBAL_DATUM> datum;
    std::vector<KXMVO_RcvrState*> rcvrStates;  // owned records
    std::string rcvrName = "ROVE";
    std::shared_ptr<SsrNetResidualsSet> residuals;
    int atxLoadedMode = 0;
    int atxStatus = kAtxNone;
    uint8_t builtinAtx = 0;
    std::shared_ptr<BuiltinAtxFileFetcher> fetcher;
};

}  // namespace mirvo
