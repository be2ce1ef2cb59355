// Interop: output epochs of the virtual station (MSM4 with network residuals
// and one system split over two messages, and the legacy form) read by
// Debian's convbin give back every satellite's observations within the
// messages' resolution, the 1006 position and the 1008/1033 texts. Skipped
// when convbin is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mirvo/mirvo_obs2rtcm.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "rtcm3/rtcm3_convbin_testing.h"
#include "rtcm3/rtcm3_msm.h"
#include "vrs_epoch_fixture.h"

namespace mirvo {
namespace {

// 2022-12-13 01:00:00 GPS time.
constexpr int kWeek = 2240;
constexpr double kSow = 2 * 86400.0 + 3600.0;
constexpr const char* kTime = "2022/12/13 01:00:00";
constexpr double kArp[3] = {-3586489.3125, 3566327.8371, 3733364.7093};

// Two consecutive epochs: convbin takes the station descriptors only once
// it knows the time, so those of the second epoch count.
std::vector<uint8_t> stream(const MirvoOpts& o, bool msm, const int* counts) {
    std::vector<uint8_t> out;
    auto rcvr = std::make_shared<VirtRcvrAnt>();
    for (int k = 0; k < 2; ++k) {
        VrsEpoch v(kWeek, kSow + k);
        v.SetStation(kArp[0], kArp[1], kArp[2]);
        for (int sys = 0; sys < 7; ++sys)
            for (int slot = 0; slot < counts[sys]; ++slot) {
                GnssObsSatRec* s = v.AddSat(sys, slot, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_NET_RESIDUALS);
                s->net_residuals[0] = 0.01f;
                s->iono_scale = 1.0;
            }
        GnssObs2Rtcm conv(o);
        conv.SetObsCtl(&v.ctl);
        conv.SetVirtRcvrAnt(rcvr);
        std::shared_ptr<RtcmEpoch> e;
        EXPECT_EQ(msm ? conv.ConvToRtcmMsmEpoch(e, nullptr) : conv.ConvToRtcmEpoch(e), 0);
        if (!e) return out;
        e->stationId = 2;
        e->SetStationIdAll();
        e->Serialize();
        for (size_t i = 0; i < e->MsgCount(); ++i)
            out.insert(out.end(), e->MsgAt(i)->data.begin(), e->MsgAt(i)->data.end());
    }
    return out;
}

void check_header(const rtcm3_test::Rinex& r, const std::string& what) {
    EXPECT_EQ(r.status, 0) << what;
    double xyz[3];
    ASSERT_TRUE(rtcm3_test::approx_position(r, xyz)) << what;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], kArp[i], 0.001) << what << " " << i;
    EXPECT_NE(r.header.find("TLWNULLANTENNA"), std::string::npos) << what << "\n" << r.header;
    // The receiver type field of RINEX holds 20 characters of the 1033 text.
    const size_t rec = r.header.find("REC # / TYPE / VERS");
    ASSERT_NE(rec, std::string::npos) << what;
    const size_t rs = r.header.rfind('\n', rec) + 1;
    EXPECT_EQ(r.header.substr(rs + 20, 20), std::string("Tallwick ORVANE (GLO=TLW)").substr(0, 20)) << what;
}

// Every satellite of the system with the code and phase of each of its
// signals (the last epoch: time kSow + 1).
void check_system(const rtcm3_test::Rinex& r, int sys, int count, bool phase, double code_tol, double phase_tol,
                  const std::string& what) {
    const bool legacy = what == "legacy";
    const std::vector<VrsSignal> sigs = vrs_signals(sys);
    for (int slot = 0; slot < count; ++slot) {
        char id[16];
        std::snprintf(id, sizeof id, "%c%02d", GNSS_SYS_LETTER[sys], slot + 1);
        const auto it = r.obs.find(id);
        ASSERT_NE(it, r.obs.end()) << what << " " << id;
        for (size_t k = 0; k < sigs.size(); ++k) {
            const int sid = RTCM_MsmSignalIdOf(sys, sigs[k].frq, sigs[k].sig);
            std::string code = RTCM_MsmSignalTable[sys][sid - 1].Code;
            if (legacy) {
                // One code and phase per band, L1 and L2 only, with the
                // attribute the reader gives the code indicator.
                bool band_done = false;
                for (size_t j = 0; j < k; ++j) band_done |= sigs[j].frq == sigs[k].frq;
                if (sigs[k].frq > 1 || band_done) continue;
                for (const auto& [type, value] : it->second)
                    if (type[0] == 'C' && type[1] == code[0]) code = type.substr(1);
            }
            const auto c = it->second.find("C" + code);
            ASSERT_NE(c, it->second.end()) << what << " " << id << " C" << code;
            EXPECT_NEAR(c->second, vrs_code(sys, slot, static_cast<int>(k)), code_tol) << what << " " << id << code;
            const auto l = it->second.find("L" + code);
            if (!phase) continue;
            ASSERT_NE(l, it->second.end()) << what << " " << id << " L" << code;
            const double wl = GnssWavelength(sys, sigs[k].frq, sys == 1 ? slot % 14 - 7 : 0);
            EXPECT_NEAR(l->second * wl, vrs_phase(sys, slot, static_cast<int>(k)), phase_tol + 0.001 * wl)
                << what << " " << id << " L" << code;
        }
    }
}

TEST(ConvbinInterop, OutputEpochsBecomeTheObservations) {
    if (!rtcm3_test::have_convbin()) GTEST_SKIP() << "convbin not installed";
    rtcm3_test::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    MirvoOpts o;
    o.rtcmResiduals = 1;
    // GPS has 25 satellites of three signals: two MSM messages.
    const int counts[7] = {25, 10, 12, 0, 0, 11, 0};
    const rtcm3_test::Rinex msm = rtcm3_test::run_convbin(dir.path, "msm4", stream(o, true, counts), kTime);
    check_header(msm, "MSM4");
    const double pr_tol = std::ldexp(1.0, -24) * 299792.458 + 0.001;
    const double ph_tol = std::ldexp(1.0, -29) * 299792.458 + 0.001;
    for (int sys : {0, 2, 5}) check_system(msm, sys, counts[sys], true, pr_tol, ph_tol, "MSM4");
    // MSM4 carries no GLONASS channel, so the reader has no wavelength for the phase.
    check_system(msm, 1, counts[1], false, pr_tol, ph_tol, "MSM4");

    const int legacy_counts[7] = {12, 10, 0, 0, 0, 0, 0};
    const rtcm3_test::Rinex leg = rtcm3_test::run_convbin(dir.path, "legacy", stream(o, false, legacy_counts), kTime);
    check_header(leg, "legacy");
    for (int sys : {0, 1}) check_system(leg, sys, legacy_counts[sys], true, 0.02 + 0.001, 0.0005 + 0.011, "legacy");
}

}  // namespace
}  // namespace mirvo
