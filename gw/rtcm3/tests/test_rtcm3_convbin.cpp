// Interoperability: frames encoded here (MSM4, MSM7, 1004/1012 with 1006,
// 1008 and 1033) turned into RINEX observations by Debian's convbin agree
// with the input epoch within the resolution of each message, and the RINEX
// header carries the station position and descriptors. Skipped when convbin
// is not installed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_convbin_testing.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3/rtcm3_station.h"
#include "rtcm3_test_util.h"

namespace {

namespace fs = std::filesystem;
using rtcm3_test::Bytes;
using rtcm3_test::have_convbin;
using rtcm3_test::Rinex;
using rtcm3_test::TempDir;

// Speed of light in m/s; divided by 1000 it gives metres per millisecond, the unit the MSM
// tolerances below are scaled by.
constexpr double kC = 299792458.0;
// 2022-12-13 01:00:00 GPS time.
constexpr int kWeek = 2240;
// Two days and one hour into week kWeek; kTime names the same instant in the form passed to
// run_convbin.
constexpr double kSow = 2 * 86400.0 + 3600.0;
constexpr const char* kTime = "2022/12/13 01:00:00";
// ECEF antenna reference point in metres, written into the 1006 frame and expected back in the
// RINEX header within 1 mm.
constexpr double kArp[3] = {-3586489.3125, 3566327.8371, 3733364.7093};

// Owns one observation epoch. The constructor fills 8 GPS and 8 GLONASS satellites with two bands
// each, and the destructor frees the slot. Copying is deleted so that slot is freed only once.
struct Epoch {
    GnssObsIter it{};
    Epoch() {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        EXPECT_EQ(ObsResetEpoch(&it), 0);
        GnssObsSetEpochTime(kWeek, kSow, it.epoch->time);
        // Slot 3 gives a GPS 1C range of 2.05e7 + 3 x 2.3456789e5 = 21203703.67 m and a 2W range
        // 4.321 m longer. GLONASS slots 0..7 get channels -7..0.
        for (int s = 0; s < 8; ++s) {
            add(0, s, 0, 0, 2.05e7 + 2.3456789e5 * s, 0);             // GPS 1C
            add(0, s, 1, 2, 2.05e7 + 2.3456789e5 * s + 4.321, 0);     // GPS 2W
            add(1, s, 0, 0, 1.95e7 + 1.9876543e5 * s, s - 7);         // GLONASS 1C
            add(1, s, 1, 1, 1.95e7 + 1.9876543e5 * s + 3.21, s - 7);  // GLONASS 2P
        }
    }
    ~Epoch() { ObsFreeEpochSlot(&it, nullptr); }
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;
    // Calls GnssObsSelectSig with 1 where find passes 0, and requires it to succeed. A failed
    // ASSERT returns from add alone. Phase in metres is the range plus 1.234 m plus 0.1 m per
    // band, so each band's phase sits a fixed offset from its code.
    void add(int sys, int slot, int frq, int sig, double range, int chn) {
        ASSERT_EQ(GnssObsSelectSig(&it, 1, sys, slot, frq, sig), 0);
        GnssObsSatRec* s = GnssObsSatObs(&it);
        s->flags |= GNSS_OBS_SAT_REF_RANGE;
        s->glo_chn = static_cast<int8_t>(chn);
        GnssObsSigRec* o = GnssObsSigObs(&it);
        o->code = range;
        o->phase = range + 1.234 + 0.1 * frq;
        o->cno = 47.25f;
        o->lock_time = 900000;
        o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CNO;
    }
    // Returns the first signal of the band that GnssObsSelectSig finds, or nullptr. Each band
    // holds one signal here, so that is the one add stored.
    const GnssObsSigRec* find(int sys, int slot, int frq) {
        for (int sig = 0; sig < GNSS_MAX_SIG; ++sig)
            if (GnssObsSelectSig(&it, 0, sys, slot, frq, sig) == 0) return GnssObsSigObs(&it);
        return nullptr;
    }
};

// The ASSERT turns a zero or negative encoder length into a test failure and returns from append
// only, so nothing is appended for that frame.
void append(Bytes* s, const uint8_t* f, int n) {
    ASSERT_GT(n, 0);
    s->insert(s->end(), f, f + n);
}

// Station id 2 in all three descriptors equals the reference station id passed to the observation
// encoders. The antenna and receiver strings are what check_header searches the RINEX header for.
Bytes descriptors() {
    Bytes s;
    uint8_t buf[RTCM3_MAX_FRAME];
    RTCM_ARP_ECEF arp{};
    arp.station_id = 2;
    arp.gps_ind = arp.glo_ind = 1;
    arp.ref_station_ind = 1;
    arp.x = kArp[0];
    arp.y = kArp[1];
    arp.z = kArp[2];
    append(&s, buf, RTCM_ARP_TO_1006(&arp, buf));
    RTCM_ANTENNA ant{};
    ant.station_id = 2;
    std::strcpy(ant.descriptor, "TRM59800.00     NONE");
    std::strcpy(ant.serial, "12345");
    append(&s, buf, RTCM_ANTENNA_TO_1008(&ant, buf));
    RTCM_RCVANT_DESC d{};
    d.station_id = 2;
    std::strcpy(d.antenna, "TRM59800.00     NONE");
    std::strcpy(d.receiver, "MIRVO VRS");
    std::strcpy(d.firmware, "1.0");
    append(&s, buf, RTCM_RCVANT_TO_1033(&d, buf));
    return s;
}

// The observations of one satellite and band agree with the epoch.
void check(Rinex& r, Epoch& e, int sys, int slot, int frq, double code_tol, double phase_tol, const std::string& what) {
    char id[16];
    // Slot 0 gives number 01 and slot 7 gives 08 after the system letter; the modulo keeps the
    // number at two digits.
    std::snprintf(id, sizeof id, "%c%02d", GNSS_SYS_LETTER[sys], (slot + 1) % 100);
    const GnssObsSigRec* o = e.find(sys, slot, frq);
    ASSERT_NE(o, nullptr);
    const auto it = r.obs.find(id);
    ASSERT_NE(it, r.obs.end()) << what << " " << id;
    // frq 0 selects observation types whose band digit is 1, and frq 1 those with 2.
    const char band = static_cast<char>('1' + frq);
    bool code = false, phase = false;
    for (const auto& [type, v] : it->second) {
        if (type[1] != band) continue;
        // GLONASS wavelengths depend on the channel slot - 7, the same channel add stored for that
        // satellite.
        const double wl = GnssWavelength(sys, frq, sys == 1 ? slot - 7 : 0);
        if (type[0] == 'C') {
            EXPECT_NEAR(v, o->code, code_tol) << what << " " << id << " " << type;
            code = true;
        }
        if (type[0] == 'L') {
            // RINEX phase is in cycles, so it is scaled to metres first; the extra thousandth of a
            // cycle covers phase written with three decimals.
            EXPECT_NEAR(v * wl, o->phase, phase_tol + 0.001 * wl) << what << " " << id << " " << type;
            phase = true;
        }
        if (type[0] == 'S') {
            EXPECT_NEAR(v, 47.25, 1.0) << what << " " << id << " " << type;
        }
    }
    // Each band must show both a code and a phase type; a missing signal-strength type does not
    // fail the check.
    EXPECT_TRUE(code && phase) << what << " " << id;
}

void check_header(const Rinex& r, const std::string& what) {
    // A non-zero status is reported, but the helper still runs on to the position assertion, which
    // then stops it if no position was read.
    EXPECT_EQ(r.status, 0) << what;
    double xyz[3];
    ASSERT_TRUE(rtcm3_test::approx_position(r, xyz)) << what;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], kArp[i], 0.001) << what << " " << i;
    EXPECT_NE(r.header.find("TRM59800.00     NONE"), std::string::npos) << what << "\n" << r.header;
    EXPECT_NE(r.header.find("MIRVO VRS"), std::string::npos) << what << "\n" << r.header;
}

TEST(ConvbinInterop, MsmAndLegacyFramesBecomeTheEpoch) {
    if (!have_convbin()) GTEST_SKIP() << "convbin not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Epoch e;
    uint8_t buf[RTCM3_MAX_FRAME];

    // The reader takes station descriptors only once it knows the time, so
    // they follow the observations of the epoch.
    for (int type : {4, 7}) {
        Bytes s;
        // GLONASS MSM4 carries no channel: GPS only there.
        for (int sys : type == 4 ? std::vector<int>{0} : std::vector<int>{0, 1}) {
            auto m = std::make_unique<RTCM_MSM>();
            // Must return 0. type - 1 indexes RTCM_MSM_CONTENT, so MSM4 uses entry 3 and MSM7
            // entry 6.
            ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, sys, nullptr, 2, RTCM_MSM_CONTENT[type - 1],
                                             type == 7 && sys == 0, 0, 0, 0x2, 0x4000, nullptr),
                      0);
            append(&s, buf, RTCM_MSM_TO_1xxx(m.get(), buf));
        }
        // Descriptors are appended after the observation frames, the order the comment above
        // requires.
        const Bytes desc = descriptors();
        s.insert(s.end(), desc.begin(), desc.end());
        const std::string what = "MSM" + std::to_string(type);
        Rinex r = rtcm3_test::run_convbin(dir.path, what, s, kTime);
        check_header(r, what);
        // MSM7 code: 2^-30 ms x 299792.458 m/ms = 0.28 mm plus 1 mm. MSM4 code: 2^-25 ms gives 8.9
        // mm plus 1 mm. Phase uses 2^-32 and 2^-30 ms, 0.07 mm and 0.28 mm, each plus 1 mm.
        const double pr_tol = (type == 7 ? std::ldexp(1.0, -30) : std::ldexp(1.0, -25)) * kC / 1000 + 0.001;
        const double ph_tol = (type == 7 ? std::ldexp(1.0, -32) : std::ldexp(1.0, -30)) * kC / 1000 + 0.001;
        for (int slot = 0; slot < 8; ++slot)
            for (int frq = 0; frq < 2; ++frq) {
                check(r, e, 0, slot, frq, pr_tol, ph_tol, what);
                // GLONASS is checked only for MSM7, because the MSM4 run sent GPS alone.
                if (type == 7) check(r, e, 1, slot, frq, pr_tol, ph_tol, what);
            }
    }

    Bytes s;
    for (int sys : {1, 0}) {
        RTCM_OBS o{};
        GnssObsExclusionMasks ex{};
        // Each call must report all 8 satellites; GLONASS is encoded before GPS.
        ASSERT_EQ(RTCM_KXOBS_TO_RTCMOBS(&o, &e.it, sys, &ex, nullptr, nullptr, 2, 1, 0, sys == 1, 0, 0x2, 0x4000), 8);
        append(&s, buf, sys == 0 ? RTCM_OBS_TO_1004(&o, buf) : RTCM_OBS_TO_1012(&o, buf));
    }
    const Bytes desc = descriptors();
    s.insert(s.end(), desc.begin(), desc.end());
    Rinex r = rtcm3_test::run_convbin(dir.path, "legacy", s, kTime);
    check_header(r, "1004/1012");
    // 0.02 m is the 1004/1012 pseudorange step and 0.0005 m the phase step; each tolerance adds a
    // margin on top.
    for (int slot = 0; slot < 8; ++slot)
        for (int frq = 0; frq < 2; ++frq)
            for (int sys : {0, 1}) check(r, e, sys, slot, frq, 0.02 + 0.001, 0.0005 + 0.011, "1004/1012");
}

}  // namespace
