/*
 * Tests how RtcmEpoch turns one epoch of records into RTCM frames. Each test fills the epoch with
 * station records, MSM or legacy observations from the VrsEpoch fixture, network residuals or
 * status text, then may call SetStationIdAll, and then calls Serialize. The helpers decode every
 * produced frame back into a Wire value: its message number, station id, multiple-message bit or
 * synchronous flag, and the last flag. The tests can then compare the whole message sequence at
 * once. Records must exist before SetStationIdAll, and frames exist only after Serialize.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3/rtcm3_netres.h"
#include "rtcm3/rtcm3_obs_legacy.h"
#include "rtcm3/rtcm3_station.h"
#include "vrs_epoch_fixture.h"

namespace mirvo {
namespace {

// What the rover sees of one message: number, station id, and the
// multiple-message bit (MSM) or synchronous flag (1004/1012), else -1.
struct Wire {
    // Message number read from the frame header.
    int msg;
    // Station id read back from the frame, or -1 where frame_station cannot locate it.
    int station;
    // MultipleMessageBit for MSM frames, sync_flag for 1004/1012, otherwise -1.
    int more;
    // The epoch's own last mark on the message, not a field of the frame.
    bool last;
    // The defaulted equality lets EXPECT_EQ compare whole vectors, and operator<< below prints
    // them when they differ.
    bool operator==(const Wire&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Wire& w) {
    return os << "{" << w.msg << " id " << w.station << " more " << w.more << (w.last ? " last}" : "}");
}

// The codec's look-up is tried first; only the message numbers listed below fall back to reading
// raw bits.
int frame_station(const std::vector<uint8_t>& f) {
    uint16_t id = 0;
    if (RTCM_GetStationId(f.data(), &id) == 0) return id;
    // Reading starts at position 3, after the frame header; the first 12-bit read skips the
    // message number, so the second read returns the 12 bits that follow it.
    int64_t bp = 3;
    int32_t bi = 0;
    RTCM_GetBits(f.data(), &bp, &bi, 12);
    // The codec's look-up knows no place of the id in these two; the
    // residual messages of BeiDou, Galileo and QZSS give -1.
    const int msg = RTCM_PeekMsgNumber(f.data());
    if (msg == 1230 || msg == 1006 || msg == 1008) return static_cast<int>(RTCM_GetBits(f.data(), &bp, &bi, 12));
    // Every other frame the codec cannot place, such as the residual messages of BeiDou, Galileo
    // and QZSS, reports -1.
    return -1;
}

// Decodes each serialized message in MsgAt order, checking the frame size and pulling out the flag
// that tells the rover whether more messages follow.
std::vector<Wire> wire(RtcmEpoch& e) {
    std::vector<Wire> out;
    for (size_t i = 0; i < e.MsgCount(); ++i) {
        const std::vector<uint8_t>& f = e.MsgAt(i)->data;
        // A frame is its payload length plus 6 bytes: the 3-byte header and the 24-bit CRC.
        EXPECT_EQ(f.size(), static_cast<size_t>(RTCM_FrameLength(f.data()) + 6));
        Wire w{RTCM_PeekMsgNumber(f.data()), frame_station(f), -1, e.MsgAt(i)->last != 0};
        int32_t sys = 0, type = 0;
        if (RTCM_PeekMsmType(f.data(), &sys, &type) == 0) {
            // A static buffer, reused by every call; each decode overwrites it before its field is
            // read.
            static RTCM_MSM m;
            EXPECT_EQ(RTCM_1xxx_TO_MSM(&m, f.data(), nullptr), 0);
            w.more = m.MultipleMessageBit;
        } else if (w.msg == 1004 || w.msg == 1012) {
            static RTCM_OBS o;
            EXPECT_EQ(RTCM_10xx_TO_OBS(&o, f.data()), 0);
            w.more = o.sync_flag;
        }
        out.push_back(w);
    }
    return out;
}

// The station records of a virtual receiver, as the converter sets them.
void add_station(RtcmEpoch& e) {
    RTCM_ARP_ECEF arp{};
    arp.gps_ind = arp.glo_ind = arp.ref_station_ind = 1;
    arp.quarter_cycle_ind = 2;
    arp.x = 4027893.7;
    arp.y = 307045.6;
    arp.z = 4919475.2;
    e.SetArpEcef(arp);
    VirtRcvrAnt v;
    std::shared_ptr<RTCM_ANTENNA> a;
    std::shared_ptr<RTCM_RCVANT_DESC> d;
    std::shared_ptr<RTCM_GLO_CPBIAS> b;
    v.GetAntenna(a);
    v.GetRcvAntDesc(d);
    v.GetGloCpBias(b);
    e.SetAntenna(*a);
    e.SetRcvAntDesc(*d);
    e.SetGloCpBias(*b);
}

// MSM records of the given systems, each from an epoch of n satellites.
void add_msm(RtcmEpoch& e, VrsEpoch& v, int sys, int n) {
    v.AddSats(sys, n);
    int counter = 0;
    bool first = true;
    do {
        auto m = first ? e.GetMsm(true, sys) : e.AddMsm(sys);
        first = false;
        ASSERT_GE(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &v.it, sys, nullptr, 2, 23, 1, 1, 0, 2, 0x4000, &counter), 0);
    } while (counter != 0);
}

void add_legacy(RtcmEpoch& e, VrsEpoch& v, int sys, int n) {
    v.AddSats(sys, n);
    // System 0 fills the GPS record; any other value fills the GLONASS one.
    auto o = sys == 0 ? e.GetObsGps(true) : e.GetObsGlo(true);
    // The converter returns the number of satellites taken, which must equal n.
    ASSERT_EQ(RTCM_KXOBS_TO_RTCMOBS(o.get(), &v.it, sys, nullptr, nullptr, nullptr, 1, 0, 0, 1, 0, 2, 0x4000), n);
}

void add_residuals(RtcmEpoch& e, int sys, int n) {
    // Assigning a fresh record replaces any earlier call for the same system, so a later call with
    // n = 0 empties that system.
    auto r = e.GetNetResiduals(true, sys);
    *r = RTCM_GNSS_NETWORK_RESIDUALS{};
    r->system = static_cast<uint8_t>(sys);
    r->num_ref_stations = 5;
    r->num_sats = static_cast<uint16_t>(n);
    for (int k = 0; k < n; ++k) {
        r->sats[k].system = static_cast<uint8_t>(sys);
        r->sats[k].satellite = static_cast<uint8_t>(k + 1);
        r->sats[k].s_oc = 0.01 * k;
    }
}

GpsTime at(int week, double sec) {
    GpsTime t;
    t.week = week;
    t.sec = sec;
    return t;
}

constexpr int kId = 70000 & 0xFFFF;  // 4464
// 4464 & 0xFFF = 368 is the id the wire carries, while the records keep 4464.
constexpr int k12 = kId & 0xFFF;     // the 12 bits of the messages

// The station messages always come first, in this order; 1230 is left out when GLONASS is off.
std::vector<Wire> station_wire(bool with1230 = true) {
    std::vector<Wire> w = {{1006, k12, -1, false}, {1008, k12, -1, false}, {1033, k12, -1, false}};
    if (with1230) w.push_back({1230, k12, -1, false});
    return w;
}

// Sets last only on the final element of the joined list, so the joined list must not be empty.
std::vector<Wire> with(std::vector<Wire> a, const std::vector<Wire>& b) {
    a.insert(a.end(), b.begin(), b.end());
    a.back().last = true;
    return a;
}

TEST(RtcmEpoch, WireOrderAndFlags) {
    struct Case {
        const char* what;
        void (*fill)(RtcmEpoch&, VrsEpoch&);
        std::vector<Wire> want;
    };
    const Case cases[] = {
        {"station records only", [](RtcmEpoch&, VrsEpoch&) {}, with(station_wire(), {})},
        {"MSM of GPS and GLONASS",
         [](RtcmEpoch& e, VrsEpoch& v) {
             // msmForm = 1 selects MSM output; without it the epoch serializes legacy records.
             e.msmForm = 1;
             add_msm(e, v, 0, 5);
             add_msm(e, v, 1, 4);
         },
         with(station_wire(), {{1074, k12, 1, false}, {1084, k12, 0, false}})},
        {"an empty MSM is not sent and does not count",
         [](RtcmEpoch& e, VrsEpoch& v) {
             e.msmForm = 1;
             add_msm(e, v, 0, 5);
             // A system with no satellites gives an empty record, which adds no frame, so the GPS
             // MSM becomes the end with bit 0.
             add_msm(e, v, 2, 0);
         },
         with(station_wire(), {{1074, k12, 0, false}})},
        {"residuals: SBAS and NavIC never, the others before the MSM by system",
         [](RtcmEpoch& e, VrsEpoch& v) {
             e.msmForm = 1;
             for (int s : {0, 1, 2, 3, 4, 5, 6}) add_residuals(e, s, 3);
             // System 2 is reset to zero satellites, so only four residual frames appear out of
             // the systems that may send them.
             add_residuals(e, 2, 0);
             add_msm(e, v, 5, 6);
         },
         with(station_wire(), {{1030, k12, -1, false},
                               {1031, k12, -1, false},
                               {RTCM_NETRES_QZSS_MSG, -1, -1, false},
                               {1303, -1, -1, false},
                               {1124, k12, 0, false}})},
        {"legacy GLONASS only", [](RtcmEpoch& e, VrsEpoch& v) { add_legacy(e, v, 1, 6); },
         with(station_wire(), {{1012, k12, 0, false}})},
        {"legacy GPS and GLONASS: 1012 first",
         [](RtcmEpoch& e, VrsEpoch& v) {
             add_legacy(e, v, 0, 7);
             add_legacy(e, v, 1, 6);
         },
         with(station_wire(), {{1012, k12, 1, false}, {1004, k12, 0, false}})},
        {"legacy without satellites: nothing but the station",
         [](RtcmEpoch& e, VrsEpoch& v) {
             add_legacy(e, v, 0, 0);
             add_legacy(e, v, 1, 0);
         },
         with(station_wire(), {})},
        {"GLONASS off: no 1230",
         [](RtcmEpoch& e, VrsEpoch& v) {
             e.no1230 = true;
             e.msmForm = 1;
             add_msm(e, v, 0, 3);
         },
         with(station_wire(false), {{1074, k12, 0, false}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VrsEpoch v(2000, 345600.0);
        RtcmEpoch e(at(2000, 345600.0));
        add_station(e);
        c.fill(e, v);
        // The id is set after the fill so SetStationIdAll reaches every record built above; 70000
        // is kept as 4464 in the records and 368 on the wire.
        e.stationId = 70000;
        EXPECT_EQ(e.SetStationIdAll(), 0);
        EXPECT_EQ(e.Serialize(), 0);
        EXPECT_EQ(wire(e), c.want);
    }
}

// SetStationIdAll reaches every record, the residual and text records too.
TEST(RtcmEpoch, StationIdIntoEveryRecord) {
    VrsEpoch v(2000, 345600.0);
    RtcmEpoch e(at(2000, 345600.0));
    add_station(e);
    add_msm(e, v, 0, 3);
    add_legacy(e, v, 1, 2);
    add_residuals(e, 4, 1);
    e.BuildStatusText();
    e.stationId = 70000;
    e.SetStationIdAll();
    EXPECT_EQ(e.ArpEcef()->station_id, kId);
    EXPECT_EQ(e.Antenna()->station_id, kId);
    EXPECT_EQ(e.RcvAntDesc()->station_id, kId);
    EXPECT_EQ(e.GloCpBias()->station_id, kId);
    EXPECT_EQ(e.Text()->station_id, kId);
    EXPECT_EQ(e.GetMsm(false, 0)->ReferenceStationID, kId);
    EXPECT_EQ(e.GetObsGlo(false)->station_id, kId);
    EXPECT_EQ(e.GetNetResiduals(false, 4)->station_id, kId);
    // Records that were never created come back as nullptr when create is false.
    EXPECT_EQ(e.GetObsGps(false), nullptr);
    EXPECT_EQ(e.GetMsm(false, 7), nullptr);
    // A negative system yields nullptr even when create is true.
    EXPECT_EQ(e.GetNetResiduals(true, -1), nullptr);
}

TEST(RtcmEpoch, StatusText) {
    RtcmEpoch e(at(2000, 86399.6));
    EXPECT_EQ(e.BuildStatusText(), 0);
    EXPECT_EQ(e.StatusText(), "SSR_BASED_VRS, status=0");
    const RTCM_UTF8_DATA& t = *e.Text();
    // GPS week 2000, day 0 is MJD 44244 + 2000 × 7 = 58244, and 86399.6 s is counted as 86400 in
    // the same day rather than rolled over to the next.
    EXPECT_EQ(t.mjd, 58244);
    EXPECT_EQ(t.seconds_of_day, 86400u);
    // "SSR_BASED_VRS, status=0" is 23 characters; the units hold 24 bytes because they include the
    // terminating NUL.
    EXPECT_EQ(t.num_chars, 23);
    EXPECT_EQ(t.num_units, 24);
    EXPECT_EQ(std::memcmp(t.units, "SSR_BASED_VRS, status=0\0", 24), 0);
    e.SetStatus(-17);
    e.BuildStatusText();
    EXPECT_EQ(e.StatusText(), "SSR_BASED_VRS, status=-17");
    // Rebuilding the text after SetStatus keeps the same date fields.
    EXPECT_EQ(e.Text()->mjd, 58244);
    add_station(e);
    e.Serialize();
    const std::vector<Wire> w = wire(e);
    // The text message 1029 comes before the four station messages.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].msg, 1029);
}

// A system of 35 satellites with 3 signals goes out in two messages, and
// the last MSM that went out always ends the epoch (multiple-message bit
// 0), also when the encoder refuses a record in the middle or at the end.
TEST(RtcmEpoch, SplitSystemAndFailingEncoder) {
    {
        VrsEpoch v(2000, 345600.0);
        RtcmEpoch e(at(2000, 345600.0));
        e.msmForm = 1;
        add_msm(e, v, 2, 35);
        // No SetStationIdAll is called in this test, so the frames carry id 2 instead of 368.
        ASSERT_EQ(e.MsmList(2).size(), 2u);
        EXPECT_EQ(e.MsmList(2)[0]->NoOfSatellites, 21);
        EXPECT_EQ(e.MsmList(2)[1]->NoOfSatellites, 14);
        EXPECT_EQ(e.SatCount(), 35u);
        e.Serialize();
        EXPECT_EQ(wire(e), with({}, {{1094, 2, 1, false}, {1094, 2, 0, false}}));
    }
    struct Case {
        const char* what;
        std::vector<int> broken;  // systems whose record the encoder refuses
        std::vector<Wire> want;
        std::string err;
    };
    const Case cases[] = {
        {"none", {}, {{1074, 2, 1, false}, {1084, 2, 1, false}, {1094, 2, 0, true}}, ""},
        {"middle", {1}, {{1074, 2, 1, false}, {1094, 2, 0, true}}, "ERROR: RTCM_MSM_TO_1xxx(1) failed, rc=-300\n"},
        {"end", {2}, {{1074, 2, 1, false}, {1084, 2, 0, true}}, "ERROR: RTCM_MSM_TO_1xxx(2) failed, rc=-300\n"},
        {"middle and end",
         {1, 2},
         {{1074, 2, 0, true}},
         "ERROR: RTCM_MSM_TO_1xxx(1) failed, rc=-300\nERROR: RTCM_MSM_TO_1xxx(2) failed, rc=-300\n"},
        {"all", {0, 1, 2}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VrsEpoch v(2000, 345600.0);
        RtcmEpoch e(at(2000, 345600.0));
        e.msmForm = 1;
        for (int s : {0, 1, 2}) add_msm(e, v, s, 4);
        // A zero ContentMask makes the MSM encoder refuse that system's record with rc=-300, and
        // the previous MSM that did go out must then carry bit 0.
        for (int s : c.broken) e.GetMsm(false, s)->ContentMask = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(e.Serialize(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // An empty expected string skips the comparison, so the "all" case does not check stderr.
        if (!c.err.empty()) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(wire(e), c.want);
    }
}

// Legacy form: when the 1004 is refused the 1012 before it ends the epoch.
TEST(RtcmEpoch, LegacyFailingGpsMessage) {
    VrsEpoch v(2000, 345600.0);
    RtcmEpoch e(at(2000, 345600.0));
    add_legacy(e, v, 0, 3);
    add_legacy(e, v, 1, 3);
    // Marking the GPS record as GLONASS makes the 1004 encoder fail, so 1012 is left to end the
    // epoch with sync flag 0.
    e.GetObsGps(false)->system = 1;  // the GPS encoder refuses a GLONASS record
    testing::internal::CaptureStderr();
    e.Serialize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: RTCM_OBS_TO_1004() failed, rc=0\n");
    EXPECT_EQ(wire(e), with({}, {{1012, 1, 0, false}}));
}

TEST(RtcmEpoch, SatCountAndRepeatedSerialize) {
    VrsEpoch v(2000, 345600.0);
    RtcmEpoch e(at(2000, 345600.0));
    add_legacy(e, v, 0, 7);
    add_msm(e, v, 1, 5);
    // Without msmForm only the legacy records are counted, so the 5 MSM satellites are ignored
    // here.
    EXPECT_EQ(e.SatCount(), 7u);  // legacy form counts the legacy records
    add_legacy(e, v, 1, 5);
    EXPECT_EQ(e.SatCount(), 12u);
    e.msmForm = 1;
    // After switching to MSM form, only the MSM satellites count.
    EXPECT_EQ(e.SatCount(), 5u);
    EXPECT_EQ(RtcmEpoch(at(2000, 0)).SatCount(), 0u);
    e.Serialize();
    const size_t n = e.MsgCount();
    e.Serialize();
    // Serialize appends to the message list rather than clearing it, so a second call doubles
    // MsgCount.
    EXPECT_EQ(e.MsgCount(), 2 * n);
}

TEST(RtcmEpoch, DebugPrint) {
    VrsEpoch v(2000, 345600.0);
    RtcmEpoch e(at(2000, 345600.0));
    add_station(e);
    e.BuildStatusText();
    e.msmForm = 1;
    add_msm(e, v, 1, 2);
    e.SetDebugPrint(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    e.Serialize();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Debug output prints the ARP coordinates cut to whole metres and counts 6 messages: the text,
    // the four station messages and one MSM.
    EXPECT_EQ(err, "DBG: ARP ECEF X:4027893 Y:307045 Z:4919475\nDBG: RtcmEpoch::Serialize() num RTCM msgs: 6\n");
    size_t at_pos = 0;
    for (const char* s : {"RTCM 3 - Text Message <Type 1029>\n", "RTCM 3 - ARP <Type 1006>\n",
                          "RTCM 3 - ANT <sending RTCM3 1008>\n", "RTCM 3 - RCV ANT <sending RTCM3 1033>\n",
                          "RTCM 3 - GLONASS CodePhase Bias Information Message <sending RTCM3 1230>\n",
                          "DBG: RTCM MSM raw GPS observations:\nRTCM 3 - MSM Observations <MSM[1]>\n"}) {
        // Each search starts where the previous block was found, so the blocks must appear in this
        // order.
        const size_t p = out.find(s, at_pos);
        EXPECT_NE(p, std::string::npos) << s;
        if (p != std::string::npos) at_pos = p;
    }
    RtcmEpoch quiet(at(2000, 345600.0));
    add_station(quiet);
    testing::internal::CaptureStdout();
    // Without SetDebugPrint, Serialize writes nothing to stdout.
    quiet.Serialize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace mirvo
