// Virtual station record and per-receiver state: creation, moves, the
// observation control of the station and the steps that prepare an epoch.
#include "obsgen/kxmvo_vrs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_site.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_rinex.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/obs_corrections.h"
#include "obsgen/spatial_interp.h"
#include "ssr_filter/kx_state_types.h"
#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"
#include "tropolibcpp/tropolib.h"

namespace {

// Magic, version and mode passed to ObsNewCtl for every station control made here.
constexpr uint32_t kObsCtlMagic = 0x37FA1092;
constexpr uint32_t kObsCtlVersion = 4;
constexpr uint32_t kObsCtlMode = 6;

// The iono run outputs are freed before the record that holds their pointers; a null record is
// skipped.
void free_sat(KXMVO_VrsSat** rec) {
    if (!*rec) return;
    SpatialInterpFreeRunOutputs(&(*rec)->iono_params, &(*rec)->iono_sigma, &(*rec)->iono_resid, (*rec)->iono_n);
    std::free(*rec);
    *rec = nullptr;
}

// Site number of the observation control's site information (as text).
void set_site_number(ObsCtl* obs, uint16_t number) {
    // Writes number as decimal text into the number field of the antenna eccentricity record, so
    // 42 becomes "42". The write happens under the site lock when there is one, and is skipped
    // when the text already matches.
    if (!obs || !obs->site) return;
    const bool locked = obs->site->lock && TLWWriteLock(obs->site->lock) == 0;
    if (uint8_t* ecc = ObsSiteRec(obs->site, OBS_SITE_ANT_ECC)) {
        char text[32] = {};
        std::snprintf(text, sizeof text, "%u", unsigned(number));
        if (std::strncmp(reinterpret_cast<const char*>(ecc + OBS_SITE_ECC_NUMBER), text, sizeof text) != 0)
            ObsSitePutName(ecc, OBS_SITE_ECC_NUMBER, sizeof text, text);
    }
    if (locked) (void)TLWWriteUnlock(obs->site->lock);
}

int new_obs_ctl(KXMVO_Control* ctl, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs) {
    // "VRSGEN" is used when the control has no station name; an empty second name is passed as
    // null.
    const char* name2 = ctl->sta_name[0] ? ctl->sta_name : "VRSGEN";
    const char* name3 = ctl->sta_name2[0] ? ctl->sta_name2 : nullptr;
    const int rc = ObsNewCtl(&rs->obs, nullptr, nullptr, name2, name3, rcv->name, nullptr, ctl->site_kind ? 2u : 0u, 2,
                             kObsCtlMagic, kObsCtlVersion, kObsCtlMode);
    if (rc != 0) return rc;
    ObsMarkSiteInfoChanged(rs->obs);
    ObsSetSiteKind(rs->obs, 1);
    ObsSetRcvrPos(rs->obs, rcv->pos, nullptr, 0.0);
    if (ctl->blq_file[0]) {
        // Ocean loading from the block of the receiver's name, whose
        // position is tested against the station's once.
        static_assert(sizeof ctl->blq_file == sizeof rs->obs->blq_file);
        std::memcpy(rs->obs->blq_file, ctl->blq_file, sizeof rs->obs->blq_file);
        std::snprintf(rs->obs->corr_site.alt_name, sizeof rs->obs->corr_site.alt_name, "%s", rcv->name);
        if (rs->obs->station) rs->obs->station->flags |= OBS_STA_BLQ_CHECK;
    }
    rs->obs->datum = ctl->rx ? ctl->rx->datum : nullptr;
    if (const int arc = ObsSetAttributes(rs->obs, ctl->attr_word, ctl->attr_text); arc != 0) {
        ObsFreeCtl(&rs->obs);  // made again, attributes and all, by the next epoch
        return arc;
    }
    ObsSetEphCtl(rs->obs, ctl->eph);
    return 0;
}

}  // namespace

// Returns a lasting refusal code once the BLQ setup cannot serve the station, and 0 otherwise. A
// refusal is stored in obs->ocean_refusal and reported to stderr once; later calls return it at
// once. Codes not in the switch, such as a cursor error or BLQ_FAILED, count for this epoch only:
// they return 0 and are not stored.
int KXMVOOceanLoadingRefusal(ObsCtl* obs) {
    if (!obs || !obs->blq_file[0]) return 0;
    if (obs->ocean_refusal != 0) return obs->ocean_refusal;
    const GnssObsEpoch* e = obs->cur ? obs->cur->epoch : nullptr;
    // Nothing to do without an epoch, or when ocean loading is already applied to this epoch.
    if (!e || !e->header || (e->header->flags & GNSS_OBS_HDR_OCEAN_LOADING)) return 0;
    const int r = ObsOceanLoadingCorrection(obs, obs->eph);
    // Done now: the displacement is projected again.
    if (r == 0) {
        ObsDisplacementCorrection(obs, obs->eph);
        return 0;
    }
    const char* why = nullptr;
    switch (r) {
        case OBS_CORR_BLQ_NO_NAME: why = "the station has no name"; break;
        case OBS_CORR_BLQ_NOT_OPENED: why = "the file cannot be opened"; break;
        case OBS_CORR_BLQ_NO_STATION: why = "the file has no sound block of that name"; break;
        case OBS_CORR_BLQ_TOO_FAR: why = "the block's position lies more than 10000 m from the station"; break;
        default: break;
    }
    if (!why) return 0;  // done now, or a failure of this epoch only
    obs->ocean_refusal = r;
    std::fprintf(stderr, "ERROR: no ocean loading for station '%s' from BLQ file '%s': %s (rc=%d)\n",
                 obs->corr_site.alt_name, obs->blq_file, why, r);
    return r;
}

// Replaces any existing station. The new record is stored in *vrs before its parts are built, so
// even after a failure KXMVOFreeVrsStation can release it. A tropo context failure reports
// KXMVO_NO_MEMORY only when the position was set; a position error takes precedence.
int KXMVONewVrsStation(KXMVO_VrsStation** vrs, const double pos[3]) {
    if (!vrs || !pos) return KXMVO_NO_VRS;
    KXMVOFreeVrsStation(vrs);
    auto* v = static_cast<KXMVO_VrsStation*>(std::calloc(1, sizeof(KXMVO_VrsStation)));
    if (!v) return KXMVO_NO_MEMORY;
    *vrs = v;
    const int rc = StaPosSet(&v->pos, pos, nullptr);
    if (tropolib_new_ctx(&v->tropo) != 0 && rc == 0) return KXMVO_NO_MEMORY;
    return rc;
}

void KXMVOFreeVrsStation(KXMVO_VrsStation** vrs) {
    if (!vrs || !*vrs) return;
    KXMVO_VrsStation* v = *vrs;
    StaPosFree(&v->pos);
    if (v->sats) {
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) free_sat(&v->sats[g][s]);
        GnssTabFree(reinterpret_cast<void**>(&v->sats));
    }
    SpatialInterpFreeRunOutputs(&v->tropo_params, &v->tropo_sigma, &v->tropo_resid, v->tropo_n);
    SpatialInterpFree(&v->tropo_fit);
    SpatialInterpFree(&v->iono_fit);
    if (v->tropo) tropolib_free_ctx(&v->tropo);
    std::free(v);
    *vrs = nullptr;
}

// Approximates the move on a sphere of radius 6378137 m from the latitude and longitude
// differences in radians and the height difference; a latitude change of 1e-5 rad is about 63.8 m
// north. Returns 1 only when the distance exceeds KXMVO_VRS_MOVE_LIMIT and the new position was
// set. Returns 0 when the station has not moved, or StaPosSet's error.
int KXMVOVrsStationMoved(KXMVO_VrsStation* vrs, const double pos[3]) {
    if (!vrs || !vrs->pos || !pos) return KXMVO_NO_VRS;
    const double* cur = vrs->pos->ell;
    const double dn = (pos[0] - cur[0]) * 6378137.0;
    const double de = (pos[1] - cur[1]) * std::cos(pos[0]) * 6378137.0;
    const double du = pos[2] - cur[2];
    // Written as a negated comparison, so a NaN distance counts as not moved.
    if (!(std::sqrt(dn * dn + de * de + du * du) > KXMVO_VRS_MOVE_LIMIT)) return 0;
    const int rc = StaPosSet(&vrs->pos, pos, nullptr);
    return rc != 0 ? rc : 1;
}

// Clears both satellite masks, so the following interpolation builds them again.
void KXMVOVrsStationNewEpoch(KXMVO_VrsStation* vrs, uint16_t number, int week, double sec) {
    if (!vrs) return;
    vrs->number = number;
    vrs->week = uint16_t(week);
    vrs->sec = sec;
    std::memset(vrs->sat_mask, 0, sizeof vrs->sat_mask);
    std::memset(vrs->iono_mask, 0, sizeof vrs->iono_mask);
}

// Only the iono mask counts; a satellite set in sat_mask alone does not make this true.
int KXMVOVrsStationHasSats(const KXMVO_VrsStation* vrs) {
    if (!vrs) return 0;
    for (uint64_t m : vrs->iono_mask)
        if (m) return 1;
    return 0;
}

// Finds the satellite clock set and gathers every satellite in its chain of same-epoch sets into
// per-system masks. It then adds each satellite not already in sat_mask, with its IODE from the
// IOD tables. A satellite enters iono_mask only when KXMVOVrsSatAdd reports r == 0, and the first
// failing add stops the loop and returns its code.
int KXMVOVrsStationAddClockSats(KXMVO_Control* ctl, KXStates* states, KXMVO_VrsStation* vrs,
                                const GnssrSSRGenIods* const* iodTables) {
    if (!ctl || !vrs) return KXMVO_NO_VRS;
    uint32_t idx = 0;
    // No clock set, or index 0, means there is nothing to add, and 0 is returned.
    if (!states || KXStatesFindSet(states, KXCAT_SATELLITE, KXSUB_CLOCK, 0, &idx, 0) != 0 || !idx) return 0;
    const KXStateSet* set = KXStatesGetSet(states, idx);
    if (!set) return 0;
    const uint16_t week = set->week;
    const double sec = set->seconds;
    // The satellites of the chain of sets of the same epoch; sets of other
    // categories (sites) carry no satellite in their first identifiers.
    uint64_t masks[GNSS_SYS_COUNT] = {};
    {
        // The chain is walked under the states' read lock; the adds below run after the lock is
        // released.
        TLWReadGuard lock(states->lock);
        for (; set && set->week == week && set->seconds == sec; set = KXStatesGetSet(states, set->next)) {
            if (set->id_count < 2 || set->definition >= DynArrCount(states->defs) ||
                states->defs[set->definition].category != KXCAT_SATELLITE)
                continue;
            // ids[0] is the system and ids[1] the PRN, so slot = PRN - first PRN: a first PRN of 1
            // and PRN 5 give slot 4, bit 4. Slots of 64 or more do not fit the mask and are
            // dropped.
            const int g = set->ids[0], slot = set->ids[1] - (g < GNSS_SYS_COUNT ? GNSS_FIRST_PRN[g] : 0);
            if (g < GNSS_SYS_COUNT && slot >= 0 && slot < GNSS_SAT_COUNT[g] && slot < 64)
                masks[g] |= uint64_t(1) << slot;
        }
    }
    KXMVOVrsStationSsrEphMask(vrs, states);
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (uint64_t m = masks[g] & ~vrs->sat_mask[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            int r = 0;
            const int rc =
                KXMVOVrsSatAdd(ctl, vrs, g, slot + GNSS_FIRST_PRN[g], KXMVOVrsIode(vrs, iodTables, g, slot), &r);
            if (rc != 0) return rc;
            if (r == 0) vrs->iono_mask[g] |= uint64_t(1) << slot;
        }
    return 0;
}

// Frees the writer, the station, the observation control and the term tables, with a progress mark
// between steps. The RINEX writer goes first.
void KXMVOFreeRcvrState(KXMVO_RcvrState* rs, int32_t* progress) {
    if (!rs) return;
    if (progress) *progress = 12740;
    KXMVOFreeRinexOutput(rs);
    KXMVOFreeVrsStation(&rs->vrs);
    if (progress) *progress = 12750;
    if (rs->obs) ObsFreeCtl(&rs->obs);
    if (progress) *progress = 12760;
    // The satellite pointers in terms are freed before the table that holds them.
    if (rs->terms) {
        GnssTabFreeSatPtrs(reinterpret_cast<void***>(rs->terms));
        GnssTabFree(reinterpret_cast<void**>(&rs->terms));
    }
    if (progress) *progress = 12765;
}

// Readies the receiver's virtual station for an epoch of use state us. It makes or moves the
// station, makes sure the observation control exists, updates the tropo context, then interpolates
// the network once per use state. A move clears us->interpolated, so the same call runs a fresh
// interpolation at the new position.
int KXMVOVrsPrepare(KXMVO_Control* ctl, KXMVO_UseState* us, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs,
                    uint16_t rcvNumber, int week, double sec) {
    if (!ctl || !ctl->options || !us || !rs) return KXMVO_NO_CONTROL;
    if (!rcv) return KXMVO_NO_RECEIVER;
    int rc = 0;
    // 1. Virtual station, moved when the receiver is more than 200 m away.
    if (!rs->vrs) {
        rc = KXMVONewVrsStation(&rs->vrs, rcv->pos);
        if (rc != 0) return rc;
    } else if (KXMVOVrsStationMoved(rs->vrs, rcv->pos) == 1) {
        us->interpolated = 0;
        // Only a moving station passes the new position to the observation control; otherwise the
        // control keeps its first position while the station record moves.
        if (ctl->options->moving_station) {
            if (rs->obs)
                ObsSetRcvrPos(rs->obs, rcv->pos, nullptr, 0.0);
            else if ((rc = new_obs_ctl(ctl, rcv, rs)) != 0)
                return rc;
        }
    }
    // 2. Observation control of the station.
    if (!rs->obs && (rc = new_obs_ctl(ctl, rcv, rs)) != 0) return rc;
    KXMVO_VrsStation* vrs = rs->vrs;
    // 3. Troposphere context at the station.
    tropolib_update(&vrs->tropo, KXMVO_TROPO_MODEL, vrs->pos->ell[0], vrs->pos->ell[1], vrs->pos->ell[2], week, sec);
    // 4. Network interpolation once per use state; later epochs re-evaluate
    //    the satellites only.
    if (!us->interpolated) {
        KXMVOVrsStationNewEpoch(vrs, rcvNumber, week, sec);
        double nearest[3] = {0, 0, 0};
        uint16_t nearest_id = 0;
        // Returns the nearest network station: its number becomes the site number and its
        // latitude, longitude and height the site position.
        rc = KXMVONetInterpolate(ctl, us->trackfix, us->states, vrs, us->iod, nearest, &nearest_id);
        if (rc != 0) return rc;
        us->interpolated = 1;
        set_site_number(rs->obs, nearest_id);
        ObsSetStaLatLonHgt(rs->obs->site, nearest[0], nearest[1], nearest[2]);
    } else {
        // Later epochs only stamp the time and refresh the satellites from the IODs; the masks are
        // kept.
        vrs->week = uint16_t(week);
        vrs->sec = sec;
        KXMVOVrsSatsUpdate(ctl, vrs, us->iod);
    }
    return 0;
}
