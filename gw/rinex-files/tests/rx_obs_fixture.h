// Helpers of the RINEX observation tests: an observation control whose
// epochs are filled signal by signal, a handle bound to it, a manual UTC
// clock for the creation date, and the environment variables of the header
// cleared for the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"
#include "gnss_obsctl/obs_ctl.h"
#include "kx_fio_test_util.h"
#include "rinex_files/kx_rx_obs.h"
#include "system/tlw_sys_clock.h"

namespace rxtest {

using kxfio_test::EnvScope;
using kxfio_test::read_file;
using kxfio_test::TempDir;
using kxfio_test::write_file;

// 2026-05-04 10:20:30 UTC (a May date, for "MAI").
constexpr int64_t kUtcSec = 1777890030;

// The header's environment cleared, UTC fixed.
struct HeaderEnv {
    EnvScope runby{"KX_RUNBY", nullptr};
    EnvScope observer{"KX_OBSERVER", nullptr};
    EnvScope agency{"KX_AGENCY", nullptr};
    EnvScope decimals{"KX_RINEX_XYZ_DECIMALS", nullptr};
    EnvScope lang{"KX_LRX_LANG", nullptr};
    TLWManualClock clock{0, TLWUtcTime{kUtcSec, 0}};
    TLWClockScope scope{&clock};
};

// 2026-05-04 00:00:00 GPS is 86400 s into GPS week 2417.
constexpr int kWeek = 2417;
constexpr double kMonday = 86400.0;

struct Sig {
    int sys, slot, frq, sig;
    double code, cycles;
    float doppler = 0, cno = 0;
    uint32_t extra_flags = 0;
};

struct RxCtl {
    ObsCtl* ctl = nullptr;
    RxCtl() {
        EXPECT_EQ(ObsNewCtl(&ctl, nullptr, "op", "rcv", "ant", "sw", nullptr, 0, 3, OBS_API_MAGIC, OBS_API_VERSION,
                            OBS_API_MODE),
                  0);
    }
    ~RxCtl() { ObsFreeCtl(&ctl); }
    RxCtl(const RxCtl&) = delete;
    RxCtl& operator=(const RxCtl&) = delete;

    // Opens, fills and completes an epoch; the completed epoch (registered
    // with the control's tracking container).
    GnssObsEpoch* Epoch(int week, double sec, const std::vector<Sig>& sigs, int glo_chn = GLO_CHN_UNKNOWN) {
        if (ObsNextEpoch(ctl, 0, 0) != 0) return nullptr;
        GnssObsSetEpochTime(int16_t(week), sec, ctl->open->epoch->time);
        ctl->open->epoch->time->gps_utc = 18;
        for (const Sig& s : sigs) {
            if (GnssObsSelectSig(ctl->open, 1, s.sys, s.slot, s.frq, s.sig) != 0) continue;
            GnssObsSigRec* r = GnssObsSigObs(ctl->open);
            if (s.sys == GNSS_SYS_GLO) GnssObsSatObs(ctl->open)->glo_chn = int8_t(glo_chn);
            r->code = s.code;
            r->phase = s.cycles;
            r->doppler = s.doppler;
            r->cno = s.cno;
            r->flags = s.extra_flags | GNSS_OBS_SIG_CYCLES;
            if (s.code != 0) r->flags |= GNSS_OBS_SIG_CODE;
            if (s.cycles != 0) r->flags |= GNSS_OBS_SIG_PHASE;
            if (s.doppler != 0) r->flags |= GNSS_OBS_SIG_DOPPLER;
            if (s.cno != 0) r->flags |= GNSS_OBS_SIG_CNO;
        }
        EXPECT_EQ(ObsCompleteEpoch(ctl, 0, 0), 0);
        EXPECT_EQ(GnssObsRegisterEpoch(ctl->cur), 0);
        return ctl->cur->epoch;
    }
};

// A handle bound to the control, writing to path in the given version.
inline KX_RX_ObsOut* NewOut(ObsCtl* ctl, int version, const std::string& path) {
    KX_RX_ObsOut* h = nullptr;
    EXPECT_EQ(KX_RX_NewObsOut(&h), 0);
    h->obs = ctl;
    h->version = version;
    snprintf(h->path, sizeof h->path, "%s", path.c_str());
    return h;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// The lines of a file that carry the label (columns 61 on).
inline std::vector<std::string> Labelled(const std::string& text, const std::string& label) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(text))
        if (l.size() > 60 && l.substr(60) == label) out.push_back(l);
    return out;
}

}  // namespace rxtest
