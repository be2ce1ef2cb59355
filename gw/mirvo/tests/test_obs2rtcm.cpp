/*
 * Drives the observation-to-RTCM converter through a helper that builds a converter from options,
 * hands it the fixture epoch's control block and an optional virtual receiver, runs either the
 * legacy or the MSM conversion into a fresh epoch, and captures what it prints on stderr. The
 * tests then read the resulting epoch back. They cover which systems are switched on, error codes
 * when control data is absent, station and residual records, time conversions, the satellite
 * filter and the split of large systems over several MSM messages. Some tests serialize the epoch
 * and decode the bytes to check fields as they go on the wire.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "mirvo/mirvo_obs2rtcm.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_netres.h"
#include "rtcm3/rtcm3_obs_legacy.h"
#include "rtcm3/rtcm3_station.h"
#include "vrs_epoch_fixture.h"

namespace mirvo {
namespace {

// Result of one conversion: the return code, the epoch the converter left behind and the captured
// stderr text. The error tests show that the epoch is null after a failing call.
struct Converted {
    int rc = 0;
    std::shared_ptr<RtcmEpoch> epoch;
    std::string err;
};

// A converter is built per call, so no state carries over between cases. A null fixture passes a
// null control pointer, and the receiver defaults to none, which leaves the epoch without the
// receiver-derived records. The epoch goes in as a reference to a shared pointer, so the converter
// may replace or reset it.
Converted convert(VrsEpoch* v, const MirvoOpts& o, bool msm, std::shared_ptr<VirtRcvrAnt> rcvr = nullptr) {
    GnssObs2Rtcm conv(o);
    conv.SetObsCtl(v ? &v->ctl : nullptr);
    conv.SetVirtRcvrAnt(std::move(rcvr));
    Converted c;
    c.epoch = std::make_shared<RtcmEpoch>();  // any earlier epoch is dropped
    // Stderr is captured only around the conversion call, so err holds just the converter's own
    // messages, such as the invalid-ARP report.
    testing::internal::CaptureStderr();
    c.rc = msm ? conv.ConvToRtcmMsmEpoch(c.epoch, nullptr) : conv.ConvToRtcmEpoch(c.epoch);
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Sums NoOfSatellites over every MSM record of one system, giving the satellite count however the
// system was split over messages.
int msm_sats(const RtcmEpoch& e, int sys) {
    int n = 0;
    for (const auto& m : e.MsmList(sys)) n += m->NoOfSatellites;
    return n;
}

TEST(GnssObs2Rtcm, SystemSwitches) {
    MirvoOpts o;
    // Default options enable indices 0, 1, 2 and 5 only. Indices outside 0..6 are reported off.
    GnssObs2Rtcm def(o);
    // clang-format off
    const bool want_default[] = {true, true, true, false, false, true, false};
    // clang-format on
    for (int s = 0; s < 7; ++s) EXPECT_EQ(def.IsGnssEnabled(s), want_default[s]) << s;
    EXPECT_FALSE(def.IsGnssEnabled(-1));
    EXPECT_FALSE(def.IsGnssEnabled(7));
    // Turning off the four default systems and turning QZSS on leaves index 4 as the only enabled
    // one.
    o.disGps = o.disGlo = o.disGal = o.disBds = 1;
    o.disQzs = 0;
    GnssObs2Rtcm qzs(o);
    for (int s = 0; s < 7; ++s) EXPECT_EQ(qzs.IsGnssEnabled(s), s == 4) << s;
    // The getter hands back the raw pointer of the shared receiver, null until one is set.
    EXPECT_EQ(qzs.GetVirtRcvrAnt(), nullptr);
    auto v = std::make_shared<VirtRcvrAnt>();
    qzs.SetVirtRcvrAnt(v);
    EXPECT_EQ(qzs.GetVirtRcvrAnt(), v.get());
}

TEST(GnssObs2Rtcm, NoControlOrEpoch) {
    MirvoOpts o;
    for (bool msm : {false, true}) {
        // Without a control block both forms return -10. With a control block whose current
        // pointer is null they return -11. In both cases the epoch comes back null although
        // convert allocated one, so callers must check it before use.
        EXPECT_EQ(convert(nullptr, o, msm).rc, -10);
        Converted c = convert(nullptr, o, msm);
        EXPECT_EQ(c.epoch, nullptr);
        VrsEpoch v(2000, 0);
        v.ctl.cur = nullptr;
        c = convert(&v, o, msm);
        EXPECT_EQ(c.rc, -11);
        EXPECT_EQ(c.epoch, nullptr);
    }
}

// The cases of the conversion, each with what the epoch must hold.
TEST(GnssObs2Rtcm, Conversions) {
    // Each case names itself for the trace, sets the week and seconds of the fixture epoch,
    // adjusts options and satellites in setup, picks MSM or legacy form and checks the result.
    struct Case {
        const char* what;
        int week;
        double sec;
        std::function<void(MirvoOpts&, VrsEpoch&)> setup;
        bool msm;
        std::function<void(const Converted&)> check;
    };
    const Case cases[] = {
        {"all systems off in MSM form: station records only", 2000, 345600.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             // GPS, GLONASS, Galileo and BeiDou are off here and QZSS is off by default, so no
             // system remains. The GPS satellites added must not appear, and no residual record is
             // made even though residuals are asked for.
             o.disGps = o.disGlo = o.disGal = o.disBds = 1;
             o.rtcmResiduals = 1;
             v.AddSats(0, 4);
         },
         true,
         [](const Converted& c) {
             for (int s = 0; s < 7; ++s) {
                 EXPECT_TRUE(c.epoch->MsmList(s).empty()) << s;
                 EXPECT_EQ(c.epoch->GetNetResiduals(false, s), nullptr) << s;
             }
             EXPECT_TRUE(c.epoch->msmForm);
             // The station position, antenna, receiver/antenna text and GLONASS bias records come
             // from the station and the virtual receiver, so they are produced with no enabled
             // system.
             ASSERT_NE(c.epoch->ArpEcef(), nullptr);
             EXPECT_NE(c.epoch->Antenna(), nullptr);
             EXPECT_NE(c.epoch->RcvAntDesc(), nullptr);
             EXPECT_NE(c.epoch->GloCpBias(), nullptr);
         }},
        {"-dis-GLO in legacy form: only GPS, synchronous flag 0", 2000, 345600.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             // Legacy GPS gets synchronous flag 0 here because no GLONASS message follows it in
             // the epoch.
             o.disGlo = 1;
             v.AddSats(0, 5);
             v.AddSats(1, 5);
         },
         false,
         [](const Converted& c) {
             ASSERT_NE(c.epoch->GetObsGps(false), nullptr);
             EXPECT_EQ(c.epoch->GetObsGps(false)->num_sats, 5);
             EXPECT_EQ(c.epoch->GetObsGps(false)->sync_flag, 0);
             EXPECT_EQ(c.epoch->GetObsGps(false)->station_id, 1);
             EXPECT_EQ(c.epoch->GetObsGlo(false), nullptr);
             EXPECT_FALSE(c.epoch->msmForm);
         }},
        {"legacy form with GLONASS: GPS synchronous flag 1", 2000, 345600.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             o.disGps = 1;  // legacy GPS goes out whatever -dis-GPS says
             v.AddSats(0, 5);
             v.AddSats(1, 4);
         },
         false,
         [](const Converted& c) {
             // GPS carries flag 1 because the GLONASS message follows in the same epoch, while
             // GLONASS, the last, carries 0. The epoch holds 5 + 4 = 9 satellites.
             EXPECT_EQ(c.epoch->GetObsGps(false)->num_sats, 5);
             EXPECT_EQ(c.epoch->GetObsGps(false)->sync_flag, 1);
             EXPECT_EQ(c.epoch->GetObsGlo(false)->num_sats, 4);
             EXPECT_EQ(c.epoch->GetObsGlo(false)->sync_flag, 0);
             EXPECT_EQ(c.epoch->SatCount(), 9u);
         }},
        {"ARP at the geocentre: reported, the record kept", 2000, 345600.0,
         [](MirvoOpts&, VrsEpoch& v) { v.SetStation(0, 0, 0); }, true,
         [](const Converted& c) {
             // A position of (0,0,0) is reported on stderr but is not a failure: rc stays 0 and
             // the record keeps the zero coordinates.
             EXPECT_EQ(c.err, "ERROR: invalid ARP position\n");
             ASSERT_NE(c.epoch->ArpEcef(), nullptr);
             EXPECT_EQ(c.epoch->ArpEcef()->x, 0.0);
         }},
        {"station record of the virtual station", 2000, 345600.0, [](MirvoOpts&, VrsEpoch&) {}, false,
         [](const Converted& c) {
             EXPECT_EQ(c.err, "");
             // The expected coordinates and indicator values are those the fixture gives its
             // station by default.
             const RTCM_ARP_ECEF& a = *c.epoch->ArpEcef();
             EXPECT_EQ(a.gps_ind, 1);
             EXPECT_EQ(a.glo_ind, 1);
             EXPECT_EQ(a.gal_ind, 0);
             EXPECT_EQ(a.ref_station_ind, 1);
             EXPECT_EQ(a.single_osc_ind, 0);
             EXPECT_EQ(a.quarter_cycle_ind, 2);
             EXPECT_EQ(a.itrf_year, 0);
             EXPECT_EQ(a.height, 0.0);
             EXPECT_NEAR(a.x, 4027893.7, 1e-6);
             EXPECT_NEAR(a.y, 307045.6, 1e-6);
             EXPECT_NEAR(a.z, 4919475.2, 1e-6);
         }},
        {"33 flagged satellites: the first 32 in slot order", 2000, 345600.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             o.rtcmResiduals = 1;
             // 36 GPS slots are added and slot 3 lacks the residual flag. The record keeps only
             // the first 32 flagged satellites, in slot order.
             for (int slot = 0; slot < 36; ++slot) {
                 GnssObsSatRec* s = v.AddSat(0, slot);
                 // slot 3 has no residual values
                 if (slot != 3) s->flags |= GNSS_OBS_SAT_NET_RESIDUALS;
                 // Residuals differ per slot (0.01 × slot), so the check can tell which slot
                 // landed in which entry.
                 s->net_residuals[0] = 0.01f * static_cast<float>(slot);
                 s->net_residuals[2] = 2.0f;
                 s->iono_scale = 1.5;
             }
         },
         true,
         [](const Converted& c) {
             const auto r = c.epoch->GetNetResiduals(false, 0);
             ASSERT_NE(r, nullptr);
             ASSERT_EQ(r->num_sats, 32);
             EXPECT_EQ(r->num_ref_stations, 5);
             EXPECT_EQ(r->station_id, 2);
             EXPECT_EQ(r->epoch_time, 345600u);
             for (int k = 0; k < 32; ++k) {
                 // Entries skip slot 3: k = 0..2 hold slots 0..2, k = 3 holds slot 4, and k = 31
                 // holds slot 32. The satellite numbers therefore run 1, 2, 3, 5 … 33.
                 const int slot = k < 3 ? k : k + 1;
                 EXPECT_EQ(r->sats[k].satellite, slot + 1);
                 EXPECT_DOUBLE_EQ(r->sats[k].s_oc, 0.01f * static_cast<float>(slot));
                 // The fixture's net_residuals[2] of 2.0 is scaled by the constant factor and by
                 // the satellite's iono_scale of 1.5.
                 EXPECT_DOUBLE_EQ(r->sats[k].s_lc, 2.0 * 0.16237244751199473 * 1.5);
                 EXPECT_EQ(r->sats[k].s_od, 0.0);
                 EXPECT_EQ(r->sats[k].s_oh, 0.0);
                 EXPECT_EQ(r->sats[k].s_ld, 0.0);
             }
             // Systems without satellites keep a record of none.
             EXPECT_EQ(c.epoch->GetNetResiduals(false, 1)->num_sats, 0);
         }},
        {"GLONASS residual time at 600000 s with 18 leap seconds", 2000, 600000.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             // The GLONASS time traces from 600000 s: minus 18 leap seconds plus 10800 s gives
             // 610782 s, which wraps past the 604800 s week to 5982 s.
             o.rtcmResiduals = 1;
             v.AddSat(1, 2, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_NET_RESIDUALS);
         },
         true, [](const Converted& c) { EXPECT_EQ(c.epoch->GetNetResiduals(false, 1)->epoch_time, 5982u); }},
        {"BeiDou residual time at 10 s", 2000, 10.0,
         [](MirvoOpts& o, VrsEpoch& v) {
             // BeiDou time runs 14 s behind GPS time, so 10 s of the GPS week becomes −4 s and
             // wraps to 604796 s.
             o.rtcmResiduals = 1;
             v.AddSat(5, 2, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_NET_RESIDUALS);
         },
         true, [](const Converted& c) { EXPECT_EQ(c.epoch->GetNetResiduals(false, 5)->epoch_time, 604796u); }},
        {"seconds -5 of week 2000", 2000, -5.0, [](MirvoOpts&, VrsEpoch&) {}, false,
         [](const Converted& c) {
             // A negative second count moves into the previous week: −5 s of week 2000 becomes
             // 604795 s of week 1999.
             EXPECT_EQ(c.epoch->time.week, 1999);
             EXPECT_DOUBLE_EQ(c.epoch->time.sec, 604795.0);
         }},
        {"the satellite filter", 2000, 345600.0,
         [](MirvoOpts&, VrsEpoch& v) {
             // Only slots 0 and 4 pass. Slot 1 has no flags, slot 2 is marked excluded and slot 3
             // has a nonzero second flag word. The PRN is slot + 1, hence 1 and 5.
             v.AddSat(0, 0);
             v.AddSat(0, 1, 0);                                               // no usable observations
             v.AddSat(0, 2, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_EXCLUDED);  // incomplete
             v.AddSat(0, 3)->check = 0x10;                                    // second flag word
             v.AddSat(0, 4);
         },
         true,
         [](const Converted& c) {
             const auto m = c.epoch->GetMsm(false, 0);
             ASSERT_NE(m, nullptr);
             ASSERT_EQ(m->NoOfSatellites, 2);
             EXPECT_EQ(m->Sat[0].Prn, 1);
             EXPECT_EQ(m->Sat[1].Prn, 5);
         }},
    };
    // Each case starts from fresh defaults and a fresh fixture epoch and gets its own virtual
    // receiver, so receiver records exist in every case. The captured stderr is shown if the
    // conversion fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MirvoOpts o;
        VrsEpoch v(c.week, c.sec);
        c.setup(o, v);
        const Converted r = convert(&v, o, c.msm, std::make_shared<VirtRcvrAnt>());
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_NE(r.epoch, nullptr);
        c.check(r);
    }
}

// Every satellite of every enabled system reaches the epoch: a system of
// 35 satellites with three signals fills two MSM records, in order.
TEST(GnssObs2Rtcm, EverySatelliteInMsmRecords) {
    MirvoOpts o;
    // QZSS is switched on so that index 4 contributes. Indices 3 and 6 stay off and get no
    // satellites.
    o.disQzs = 0;
    VrsEpoch v(2000, 345600.0);
    const int counts[7] = {35, 24, 30, 0, 7, 35, 0};
    // The counts sum to 35 + 24 + 30 + 7 + 35 = 131 satellites over the five enabled systems.
    for (int s = 0; s < 7; ++s) v.AddSats(s, counts[s]);
    const Converted c = convert(&v, o, true);
    ASSERT_EQ(c.rc, 0);
    for (int s = 0; s < 7; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(msm_sats(*c.epoch, s), counts[s]);
        std::set<int> prns;
        int last = 0;
        for (const auto& m : c.epoch->MsmList(s))
            for (int k = 0; k < m->NoOfSatellites; ++k) {
                // Insertion fails on a repeated PRN, so each satellite must appear once across a
                // system's messages. The PRNs must keep rising across message boundaries too.
                EXPECT_TRUE(prns.insert(m->Sat[k].Prn).second);
                EXPECT_GT(m->Sat[k].Prn, last);
                last = m->Sat[k].Prn;
                // One MSM message holds at most 64 satellite-signal cells. With three signals that
                // is 21 satellites (63 cells), since 22 would need 66.
                EXPECT_LE(m->NoOfSatellites * m->NoOfSignals, 64);
            }
    }
    // 21 satellites of three signals fill a message.
    const size_t msgs[7] = {2, 2, 2, 0, 1, 2, 0};
    // The systems split as 35 = 21 + 14, 24 = 21 + 3, 30 = 21 + 9 and 35 = 21 + 14, each in two
    // messages, while 7 fit in one. That makes nine MSM messages.
    for (int s = 0; s < 7; ++s) EXPECT_EQ(c.epoch->MsmList(s).size(), msgs[s]) << s;
    EXPECT_EQ(c.epoch->SatCount(), 131u);
    // Without a virtual receiver: no 1008, 1033 or 1230.
    EXPECT_EQ(c.epoch->Antenna(), nullptr);
    EXPECT_EQ(c.epoch->GloCpBias(), nullptr);
    // Serialize turns the records into wire messages, and MsgCount and MsgAt are read only after
    // it.
    c.epoch->Serialize();
    // 1006 and 9 MSM messages, all but the last with the multiple-message bit.
    ASSERT_EQ(c.epoch->MsgCount(), 10u);
    // Message 0 is the station record. Each following MSM message is decoded from its bytes, and
    // only the last one of the epoch has the multiple-message bit cleared.
    for (size_t i = 1; i < 10; ++i) {
        static RTCM_MSM m;
        ASSERT_EQ(RTCM_1xxx_TO_MSM(&m, c.epoch->MsgAt(i)->data.data(), nullptr), 0);
        EXPECT_EQ(m.MultipleMessageBit, i < 9 ? 1 : 0) << i;
    }
}

// The epoch holds copies of the virtual receiver's records.
TEST(GnssObs2Rtcm, ReceiverRecordsCopied) {
    MirvoOpts o;
    VrsEpoch v(2000, 345600.0);
    auto rcvr = std::make_shared<VirtRcvrAnt>();
    const Converted c = convert(&v, o, false, rcvr);
    ASSERT_EQ(c.rc, 0);
    // The receiver is changed after the conversion, yet the epoch's records keep their
    // conversion-time values, so they are copies and not views of the receiver's.
    ASSERT_EQ(rcvr->SetGloBiasClass("SEP1"), 0);
    rcvr->SetStationId(9);
    EXPECT_EQ(c.epoch->GloCpBias()->fdma_mask, 9);
    EXPECT_EQ(c.epoch->Antenna()->station_id, 0);
    // The text combines the default receiver descriptor with the default GLONASS bias class, not
    // the "SEP1" set afterwards.
    EXPECT_STREQ(c.epoch->RcvAntDesc()->receiver, "Tallwick ORVANE (GLO=TLW)");
    EXPECT_STREQ(c.epoch->Antenna()->descriptor, "TLWNULLANTENNA");
}

// GLONASS residual time: the record holds the time of week, message 1031
// carries the time of day.
TEST(GnssObs2Rtcm, GlonassResidualTimeOnTheWire) {
    MirvoOpts o;
    o.rtcmResiduals = 1;
    // The time of week 100000 s becomes 100000 − 18 + 10800 = 110782 s in the record.
    VrsEpoch v(2000, 100000.0);
    v.AddSat(1, 4, GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_NET_RESIDUALS);
    const Converted c = convert(&v, o, true);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.epoch->GetNetResiduals(false, 1)->epoch_time, 110782u);
    c.epoch->Serialize();
    bool found = false;
    for (size_t i = 0; i < c.epoch->MsgCount(); ++i) {
        const uint8_t* f = c.epoch->MsgAt(i)->data.data();
        if (RTCM_PeekMsgNumber(f) != 1031) continue;
        // Reading starts past the 3-byte frame header, skips the 12-bit message number and takes
        // the 17-bit time field. That field holds the time of day: 110782 − 86400 = 24382 s.
        int64_t bp = 3;
        int32_t bi = 0;
        RTCM_GetBits(f, &bp, &bi, 12);
        EXPECT_EQ(RTCM_GetBits(f, &bp, &bi, 17), 24382u);
        found = true;
    }
    // found fails the test if the epoch held no 1031 message at all.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace mirvo
