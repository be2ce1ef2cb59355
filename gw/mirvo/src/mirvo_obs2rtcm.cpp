/*
 * Converts the current epoch of an observation control into an RtcmEpoch, either in MSM form
 * (ConvToRtcmMsmEpoch) or in legacy observation form (ConvToRtcmEpoch). GnssObs2Rtcm forwards to a
 * hidden GnssObs2RtcmInternal, which holds the options read at construction, the observation
 * control and the optional virtual receiver. SetObsCtl must be called before either conversion, or
 * both return -10. Each conversion builds a normalised epoch time and lets the rtcm3 converters
 * fill one record per enabled system. It then adds the station position and, when a virtual
 * receiver is set, that receiver's antenna, descriptor and GLONASS bias records.
 */
#include "mirvo/mirvo_obs2rtcm.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3/rtcm3_netres.h"
#include "rtcm3/rtcm3_station.h"

namespace mirvo {

namespace {

constexpr uint16_t kStationPlaceholderMsm = 2;
constexpr uint16_t kStationPlaceholderObs = 1;
constexpr uint8_t kContentMsm4 = 23;
// Satellite filter: usable observations, not disabled as incomplete, no
// mark in the second flag word.
constexpr uint16_t kAllow = 0;
constexpr uint16_t kRequire = GNSS_OBS_SAT_REF_RANGE;
constexpr uint16_t kForbid = GNSS_OBS_SAT_EXCLUDED;
// Metres of L1 delay per TECU: 40.3e16 / (1575.42 MHz)^2.
constexpr double kL1MetresPerTecu = 0.16237244751199473;
constexpr double kWeekSec = 604800.0;

}  // namespace

// Holds the converter's state; it is deleted through GnssObs2RtcmInternal_Delete when the last
// owner goes away.
class GnssObs2RtcmInternal {
public:
    // Read here but never freed here; while it is null, both conversions return -10.
    ObsCtl* obsCtl = nullptr;
    std::shared_ptr<VirtRcvrAnt> virtRcvr;
    uint8_t residuals = 0;
    // A nonzero entry makes IsGnssEnabled skip that system; indexed by the GNSS_SYS_ values.
    uint8_t disabled[GNSS_SYS_COUNT] = {};
    // Zero-initialised and passed by address to every converter call; nothing in this file changes
    // it.
    GnssObsExclusionMasks excl{};

    // The current epoch's cursor; -10 / -11 when there is none.
    int Current(GnssObsIter** it) const {
        if (!obsCtl) return -10;
        if (!obsCtl->cur || !obsCtl->cur->epoch || !obsCtl->cur->epoch->time) return -11;
        *it = obsCtl->cur;
        return 0;
    }
    std::shared_ptr<RtcmEpoch> NewEpoch(GnssObsIter* it) const;
    int FillResiduals(RtcmEpoch& e, GnssObsIter* it, int sys) const;
    void AddStationRecords(RtcmEpoch& e) const;
};

namespace {

// Custom deleter for the shared owner: drops the virtual receiver before deleting the state, and
// ignores null.
void GnssObs2RtcmInternal_Delete(GnssObs2RtcmInternal* p) {
    if (!p) return;
    p->virtRcvr.reset();
    delete p;
}

}  // namespace

std::shared_ptr<RtcmEpoch> GnssObs2RtcmInternal::NewEpoch(GnssObsIter* it) const {
    GpsTime t;
    t.week = it->epoch->time->week;
    t.sec = it->epoch->time->seconds;
    // Moves whole weeks between seconds and week so the seconds end in [0, 604800): week 2000 with
    // -10 s becomes week 1999 with 604790 s.
    if (t.sec < 0 || t.sec >= kWeekSec) {
        const double n = std::floor(t.sec / kWeekSec);
        t.week += static_cast<int32_t>(n);
        t.sec -= n * kWeekSec;
    }
    return std::make_shared<RtcmEpoch>(t);
}

// Fills one system's network-residual record from the satellites flagged
// GNSS_OBS_SAT_NET_RESIDUALS. Returns -15 only when the record cannot be made, and 0 with no
// satellites when the system cannot be selected.
int GnssObs2RtcmInternal::FillResiduals(RtcmEpoch& e, GnssObsIter* it, int sys) const {
    auto r = e.GetNetResiduals(true, sys);
    if (!r) return -15;
    // Cleared first, so a system that fails selection still leaves an empty record, which
    // serialization skips.
    r->num_sats = 0;
    if (GnssObsSelectSys(it, 0, sys) != 0) return 0;
    const GnssObsEpochTime* tm = it->epoch->time;
    r->station_id = kStationPlaceholderMsm;
    r->system = static_cast<uint8_t>(sys);
    r->num_ref_stations = 5;
    const double sec = tm->seconds;
    double et = std::trunc(sec);
    // GLONASS time is UTC plus three hours, so 10800 s is added and the GPS-UTC offset removed:
    // sec 100 with offset 18 gives 10882. A result past the week end is wrapped back.
    if (sys == GNSS_SYS_GLO) {
        et = std::trunc(sec + 10800.0 - tm->gps_utc);
        if (et >= kWeekSec) et -= kWeekSec;
    } else if (sys == GNSS_SYS_BDS) {
        et = std::trunc(sec - 14.0);
        if (sec < 14.0) et += kWeekSec;
    }
    // A negative result is stored as 0 rather than wrapping the unsigned field.
    r->epoch_time = et > 0 ? static_cast<uint32_t>(et) : 0;
    // Stops at RTCM_NETRES_MAX_SATS so the fixed sats array is never overrun; further flagged
    // satellites are dropped.
    for (int slot = GnssObsNextSat(it, -1); slot >= 0 && r->num_sats < RTCM_NETRES_MAX_SATS;
         slot = GnssObsNextSat(it, slot)) {
        const GnssObsSatRec* s = GnssObsSatObs(it);
        if (!(s->flags & GNSS_OBS_SAT_NET_RESIDUALS)) continue;
        RTCM_NETRES_SAT& x = r->sats[r->num_sats++];
        x = RTCM_NETRES_SAT{};
        x.system = static_cast<uint8_t>(sys);
        // Slots are zero-based within the system; adding the system's first PRN gives the
        // satellite number.
        x.satellite = static_cast<uint8_t>(slot + GNSS_FIRST_PRN[sys]);
        x.s_oc = s->net_residuals[0];
        // The third residual is in TECU: 1 TECU with iono_scale 1 gives about 0.162 m of L1 delay.
        x.s_lc = s->net_residuals[2] * kL1MetresPerTecu * s->iono_scale;
    }
    return 0;
}

// Adds the station records to every epoch. The ARP position comes from the observation control's
// station, or stays at the origin when there is none.
void GnssObs2RtcmInternal::AddStationRecords(RtcmEpoch& e) const {
    RTCM_ARP_ECEF arp{};
    arp.gps_ind = 1;
    arp.glo_ind = 1;
    arp.ref_station_ind = 1;
    arp.quarter_cycle_ind = 2;
    if (const StaPos* sp = GnssObsGetStation(obsCtl)) {
        arp.x = sp->xyz[0];
        arp.y = sp->xyz[1];
        arp.z = sp->xyz[2];
    }
    // A squared length under 3.6e13 is under 6e6 from the earth's centre, which covers the origin
    // left by a missing station. The record is still set after the message.
    if (arp.x * arp.x + arp.y * arp.y + arp.z * arp.z < 3.6e13) std::fputs("ERROR: invalid ARP position\n", stderr);
    e.SetArpEcef(arp);
    // The antenna, receiver-antenna descriptor and GLONASS bias are copied only when the virtual
    // receiver supplies them.
    if (!virtRcvr) return;
    std::shared_ptr<RTCM_ANTENNA> ant;
    std::shared_ptr<RTCM_RCVANT_DESC> desc;
    std::shared_ptr<RTCM_GLO_CPBIAS> bias;
    virtRcvr->GetAntenna(ant);
    virtRcvr->GetRcvAntDesc(desc);
    virtRcvr->GetGloCpBias(bias);
    if (ant) e.SetAntenna(*ant);
    if (desc) e.SetRcvAntDesc(*desc);
    if (bias) e.SetGloCpBias(*bias);
}

GnssObs2Rtcm::GnssObs2Rtcm(const MirvoOpts& o)
    : in_(new GnssObs2RtcmInternal), owner_(in_, GnssObs2RtcmInternal_Delete) {
    in_->residuals = o.rtcmResiduals;
    in_->disabled[GNSS_SYS_GPS] = o.disGps;
    in_->disabled[GNSS_SYS_GLO] = o.disGlo;
    in_->disabled[GNSS_SYS_GAL] = o.disGal;
    in_->disabled[GNSS_SYS_BDS] = o.disBds;
    in_->disabled[GNSS_SYS_QZSS] = o.disQzs;
    // SBAS and IRNSS are never converted, whatever the options say.
    in_->disabled[GNSS_SYS_SBAS] = 1;
    in_->disabled[GNSS_SYS_IRNSS] = 1;
}

GnssObs2Rtcm::~GnssObs2Rtcm() = default;

void GnssObs2Rtcm::SetObsCtl(ObsCtl* ctl) { in_->obsCtl = ctl; }

void GnssObs2Rtcm::SetVirtRcvrAnt(std::shared_ptr<VirtRcvrAnt> rcvr) { in_->virtRcvr = std::move(rcvr); }

VirtRcvrAnt* GnssObs2Rtcm::GetVirtRcvrAnt() { return in_->virtRcvr.get(); }

// System numbers out of range count as disabled.
bool GnssObs2Rtcm::IsGnssEnabled(int sys) const { return sys >= 0 && sys < GNSS_SYS_COUNT && in_->disabled[sys] == 0; }

// On any failure out stays null. Returns -14 when an MSM record cannot be got, and -15 when the
// converter or the residuals fail.
int GnssObs2Rtcm::ConvToRtcmMsmEpoch(std::shared_ptr<RtcmEpoch>& out, Eph_Gnss_Ctls* /*eph*/) {
    out.reset();
    GnssObsIter* it = nullptr;
    if (const int rc = in_->Current(&it)) return rc;
    std::shared_ptr<RtcmEpoch> e = in_->NewEpoch(it);
    // Marks the epoch so that SatCount and Serialize use the MSM lists rather than the legacy
    // records.
    e->msmForm = 1;
    for (int i = 0; i < GNSS_SYS_COUNT; ++i) {
        if (!IsGnssEnabled(i)) continue;
        // One message holds at most 64 cells: the converter hands out the
        // system's further satellites while its counter is not 0.
        int counter = 0;
        bool first = true;
        do {
            // The first message of a system reuses its existing first record; each further round
            // appends a new one.
            std::shared_ptr<RTCM_MSM> m = first ? e->GetMsm(true, i) : e->AddMsm(i);
            if (!m) return -14;
            first = false;
            const int rc = RTCM_KXOBS_TO_RTCM3MSM(m.get(), it, i, &in_->excl, kStationPlaceholderMsm, kContentMsm4, 1,
                                                  1, kAllow, kRequire, kForbid, &counter);
            if (rc < 0) {
                std::fprintf(stderr, "DBG: RTCM_KXOBS_TO_RTCM3MSM() failed, rc=%d\n", rc);
                return -15;
            }
        } while (counter != 0);
        // A system's residuals follow its MSM records and are filled only when the rtcmResiduals
        // option is set.
        if (in_->residuals && in_->FillResiduals(*e, it, i) != 0) return -15;
    }
    in_->AddStationRecords(*e);
    out = std::move(e);
    return 0;
}

// Legacy form: a GPS record is always made and filled, and a GLONASS record only when that system
// is enabled. out stays null on failure.
int GnssObs2Rtcm::ConvToRtcmEpoch(std::shared_ptr<RtcmEpoch>& out) {
    out.reset();
    GnssObsIter* it = nullptr;
    if (const int rc = in_->Current(&it)) return rc;
    std::shared_ptr<RtcmEpoch> e = in_->NewEpoch(it);
    const bool glo = IsGnssEnabled(GNSS_SYS_GLO);
    struct Pass {
        std::shared_ptr<RTCM_OBS> rec;
        int sys;
        int sync;
    };
    // The GPS pass gets sync 1 when a GLONASS message follows in the same epoch. Serialize later
    // rewrites both flags to match the order in which it writes them.
    const Pass passes[2] = {{e->GetObsGps(true), GNSS_SYS_GPS, glo ? 1 : 0},
                            {glo ? e->GetObsGlo(true) : nullptr, GNSS_SYS_GLO, 0}};
    for (const Pass& p : passes) {
        // A null record is the GLONASS pass when that system is disabled.
        if (!p.rec) continue;
        const int rc = RTCM_KXOBS_TO_RTCMOBS(p.rec.get(), it, p.sys, &in_->excl, nullptr, nullptr,
                                             kStationPlaceholderObs, 0, 0, p.sync, kAllow, kRequire, kForbid);
        if (rc < 0) {
            std::fprintf(stderr, "DBG: RTCM_KXOBS_TO_RTCMOBS() failed, rc=%d\n", rc);
            return -15;
        }
    }
    in_->AddStationRecords(*e);
    out = std::move(e);
    return 0;
}

}  // namespace mirvo
