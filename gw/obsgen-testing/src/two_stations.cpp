/*
 * Drives two virtual stations from the single core control and use state of obsmodel_scene::Base.
 * Load must succeed before Run. It reads the GPS broadcast sets, creates the satellite state sets
 * with their constant values, registers their IDs in the use state's filter and opens a VRS
 * station for each receiver. Run writes the SSR epoch that is due, shared by both stations, and
 * then computes one station's epoch. Current and EncodeRtcm read that epoch.
 */
#include "obsgen_testing/two_stations.h"

#include <cmath>
#include <fstream>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_options.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3/rtcm3_station.h"
#include "ssr_filter/kx_model_funcs.h"

namespace obsgen_testing {

namespace {

using obsmodel_scene::kWeek;
using obsmodel_scene::unit_row;

void append(std::vector<uint8_t>* out, const uint8_t* buf, int n) { out->insert(out->end(), buf, buf + n); }

}  // namespace

TwoStations::TwoStations() : msm_(std::make_unique<RTCM_MSM>()) {}

TwoStations::~TwoStations() {
    for (Station& s : st) KXMVOFreeRcvrState(&s.rs, nullptr);
    // The control frees an eph that is still set, so the link to nav_'s collection is cleared
    // here.
    ctl->eph = nullptr;
}

double TwoStations::ClockCorrection(int prn, double ssr_sow) {
    // The correction is a sinusoid with a 5 cm amplitude and a 900 s period counted from kStart,
    // with the PRN as a phase offset. At kStart, PRN 1 gets 0.05·sin(1) ≈ 0.042 m.
    return 0.05 * std::sin(2.0 * GNSS_PI * (ssr_sow - kStart) / 900.0 + prn);
}

bool TwoStations::Load(const std::string& nav_file, const double p[3], const double q[3], std::string* err) {
    std::ifstream nav(nav_file);
    if (!nav) {
        *err = "cannot read " + nav_file;
        return false;
    }
    int n = 0;
    for (const NavRow& r : read_rinex2_gps_nav(nav)) {
        // Sets from another week, or with a toe more than 7200 s from kStart, are skipped.
        if (r.week10 + 1024 != kWeek || r.toe < kStart - 7200.0 || r.toe > kStart + 7200.0) continue;
        GPS_KXEPH e = gps_from_row(r);
        // Only sets the collection accepts are counted; each is added with a time 30 s before its
        // toe.
        if (kx_eph_ctl_add_set_chk(nav_.gps(), &e, kWeek, "t", "t", 0, r.toe - 30.0, nullptr) == 0) ++n;
    }
    if (n == 0) {
        *err = nav_file + ": no GPS sets of 2010-07-01 00:00 to 02:00";
        return false;
    }
    ctl->eph = nav_.ctls;

    const uint32_t orbit = definition(20, 3, KXRowOrbit), clock = definition(21, 1, KXRowSatClock),
                   iono = definition(26, 1, unit_row), cb = definition(29, 1, KXRowSatBias),
                   pb = definition(30, 1, KXRowSatBias), ra = definition(31, 1, KXRowAmbiguity);
    const double zero3[3] = {}, zero = 0.0;
    KXFilter* f = us->filter;
    // One global ionosphere set holding a single zero is made first and registered as the filter's
    // global ionosphere ID. It also goes into sets_, so every SSR epoch moves its time.
    sets_.push_back(add(definition(25, 1, unit_row), 0, 0, 5, 0, &zero, kStart));
    KXFilterSetGlobalIonoId(f, int32_t(sets_.back()));
    const double* pos[2] = {p, q};
    for (int i = 0; i < 2; ++i) {
        // Both stations start from the scene's receiver record and take their own geodetic
        // position. xyz is the ECEF form that the 1006 message carries.
        st[i].rcv = rcv;
        for (int k = 0; k < 3; ++k) st[i].rcv.pos[k] = pos[i][k];
        StaEll2Xyz(pos[i], st[i].xyz);
        KXMVONewVrsStation(&st[i].rs.vrs, pos[i]);
        KXMVOVrsStationNewEpoch(st[i].rs.vrs, 7, kWeek, kStart);
    }
    // Sets keep their identifiers; each SSR epoch moves their epoch and
    // writes the clock values.
    auto keep = [this](uint32_t set) {
        sets_.push_back(set);
        return int32_t(set);
    };
    for (int prn = 1; prn <= 32; ++prn) {
        const int slot = prn - 1;
        bool ok = true;
        for (Station& s : st) {
            int r = 0;
            // A satellite counts only if both stations accept it. The ionosphere mask bit is set
            // on both stations either way, with PRN 1 on bit 0.
            KXMVOVrsSatAdd(ctl, s.rs.vrs, 0, prn, KXMVO_IODE_CURRENT, &r);
            ok = ok && r == 0;
            s.rs.vrs->iono_mask[0] |= uint64_t(1) << slot;
        }
        // A skipped satellite gets no state sets and no bit in sats.
        if (!ok) continue;
        sats |= uint64_t(1) << slot;
        // keep records each set ID in sets_, so SsrEpoch moves its epoch. The clock set is also
        // remembered with its PRN as sets_.back() right after keep.
        KXFilterSetSatOrbitId(f, 0, slot, keep(add(orbit, 0, slot, 0, 0, zero3, kStart)));
        KXFilterSetSatClockId(f, 0, slot, keep(add(clock, 0, slot, 1, 0, &zero, kStart)));
        clocks_.push_back({prn, sets_.back()});
        // Every satellite gets its own Tecu value: PRN 10 gets 5 + 0.2·10 = 7 TECU.
        const double tec = Tecu(prn);
        KXFilterSetSatGlobalIonoId(f, 0, slot, keep(add(iono, 0, slot, 6, 0, &tec, kStart)));
        // The first signal of L1 and of L2.
        for (int bit = 0, done = 0; bit < 32 && done < 2; ++bit) {
            int frq = 0, sig = 0;
            if (!GnssSigOfBit(0, bit, &frq, &sig) || frq != done) continue;
            ++done;
            const double c = CodeBias(frq), b = PhaseBias(frq), a = Ambiguity(frq);
            KXFilterSetSatCodeBiasId(f, 0, slot, frq, sig, keep(add(cb, 0, slot, 9, uint16_t(bit), &c, kStart)));
            KXFilterSetSatPhaseBiasId(f, 0, slot, frq, sig, keep(add(pb, 0, slot, 10, uint16_t(bit), &b, kStart)));
            KXFilterSetSatRaId(f, 0, slot, frq, sig, keep(add(ra, 0, slot, 11, uint16_t(bit), &a, kStart)));
            // These bits mark the signal as carrying code and phase terms for this satellite in
            // the use state.
            us->code_masks[0][slot] |= 1u << bit;
            us->phase_masks[0][slot] |= 1u << bit;
        }
    }
    us->interpolated = 1;
    // Sets may have loaded, but Load still fails when no satellite was accepted.
    if (!sats) {
        *err = nav_file + ": no satellite took its broadcast set";
        return false;
    }
    return true;
}

void TwoStations::SsrEpoch(double ssr_sow) {
    KXStates* s = us->states;
    // The states' own epoch and every set's epoch move to the SSR time, and only the clock values
    // change. A set's first index is 1-based, and a set whose first index is 0 is left alone.
    KXStatesSetEpoch(s, kWeek, ssr_sow);
    for (uint32_t set : sets_) KXStatesSetSetEpoch(s, set, kWeek, ssr_sow);
    for (const auto& [prn, set] : clocks_) {
        const KXStateSet* p = KXStatesGetSet(s, set);
        if (p && p->first > 0) s->X[p->first - 1] = ClockCorrection(prn, ssr_sow);
    }
    ssr_sow_ = ssr_sow;
}

int TwoStations::Run(int i, double sow) {
    // due is the latest 5 s boundary from kStart that is not after sow, so kStart+12.3 gives
    // kStart+10. SsrEpoch runs only when due differs from the last written epoch, so a second
    // station at the same time reuses it. The initial -1 forces the first write.
    const double due = kStart + std::floor((sow - kStart) / kSsrInterval) * kSsrInterval;
    if (due != ssr_sow_) SsrEpoch(due);
    uint32_t progress = 0, flags = 0;
    return KXMVOUseSt2Obs(ctl, us, kWeek, &st[i].rcv, 3, &st[i].rs, sow, nullptr, &progress, &flags);
}

GnssObsIter* TwoStations::Current(int i) {
    ObsCtl* o = st[i].rs.obs;
    // The result is null until the station has an observation control with a current iterator that
    // holds an epoch.
    return o && o->cur && o->cur->epoch ? o->cur : nullptr;
}

int TwoStations::EncodeRtcm(int i, uint16_t station_id, std::vector<uint8_t>* out) {
    GnssObsIter* cur = Current(i);
    if (!cur) return -1;
    uint8_t buf[RTCM3_MAX_FRAME];
    RTCM_ARP_ECEF arp{};
    arp.station_id = station_id;
    arp.gps_ind = 1;
    arp.ref_station_ind = 1;
    arp.x = st[i].xyz[0];
    arp.y = st[i].xyz[1];
    arp.z = st[i].xyz[2];
    // The 1006 frame goes first and the MSM7 frames follow.
    int n = RTCM_ARP_TO_1006(&arp, buf);
    if (n < 0) return n;
    append(out, buf, n);

    const GnssObsExclusionMasks excl{};
    int counter = 0;
    // Messages are encoded until KXObs2MSM leaves counter at zero. Each pass works on a copy of
    // the current iterator, so the station's own iterator is not advanced.
    do {
        GnssObsIter it = *cur;
        const int rc = KXObs2MSM(msm_.get(), &it, 0, &excl, station_id, RTCM_MSM_CONTENT[6], 0, 0, 0,
                                 GNSS_OBS_SAT_REF_RANGE, GNSS_OBS_SAT_EXCLUDED, &counter, 0);
        // A negative result ends encoding, and any frames already appended stay in out.
        if (rc < 0) return rc;
        n = RTCM_MSM_TO_1xxx(msm_.get(), buf);
        if (n < 0) return n;
        append(out, buf, n);
    } while (counter != 0);
    return 0;
}

}  // namespace obsgen_testing
