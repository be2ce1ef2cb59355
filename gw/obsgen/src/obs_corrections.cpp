// Station and satellite corrections of an observation epoch.
#include "obsgen/obs_corrections.h"

#include <cmath>
#include <cstdio>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obsgen_antenna/antenna.h"
#include "ol/ol_station.h"
#include "tropolibcpp/tropolib.h"

namespace {

// Model number used when the control sets none.
constexpr int TROPO_DEFAULT_MODEL = 46;

GnssObsEpoch* current_epoch(const ObsCtl* c) { return (c && c->cur) ? c->cur->epoch : nullptr; }

// Station of an epoch slot: for the control's current slot the control's
// choice, else the slot's own record, the epoch's, the default one.
StaPos* slot_station(ObsCtl* c, GnssObsIter* slot) {
    if (c && slot == c->cur) return GnssObsGetStation(c);
    if (slot->station) return slot->station;
    if (slot->epoch->station) return slot->epoch->station;
    return c ? c->station : nullptr;
}

// An empty string when there is no control, so the debug lines still format.
const char* site_name(const ObsCtl* c) { return c ? c->params.station : ""; }

// Calls fn(sat, sys, slot) for each satellite of the slot in tree order,
// with an iterator positioned on the satellite.
template <class Fn>
void for_each_sat(GnssObsIter* slot, Fn&& fn) {
    // Walks a copy, leaving the caller's iterator where it was.
    GnssObsIter it = *slot;
    int sys = -1, sat = -1;
    while (GnssObsNextSysSat(&it, &sys, &sat) == 0) fn(it, *GnssObsSatObs(&it), sys, sat);
}

void sat_line(const char* what, const ObsCtl* c, const GnssObsEpoch* e, int sys, int slot, double value) {
    // These lines print only at debug level 3 or higher; PCV lines print at any nonzero level.
    // Satellites print as slot+1, so slot 4 of system G prints as G05.
    if (GnssObsGetDebug() < 3) return;
    std::printf("%s %s Correction: %d,%08.1lf SV: %c%2.2d DR: %.3lf\n", site_name(c), what, int(e->time->week),
                e->time->seconds, GNSS_SYS_LETTER[sys], slot + 1, value);
}

void pcv_line(const char* what, const ObsCtl* c, const GnssObsEpoch* e, int sys, int slot, int frq, double pcv,
              double gdv) {
    if (GnssObsGetDebug() == 0) return;
    std::printf("%s %s Correction: %d,%08.1lf SV: %c%2.2d FRQ: %d PCV: %.4lf GDV: %.3lf\n", site_name(c), what,
                int(e->time->week), e->time->seconds, GNSS_SYS_LETTER[sys], slot + 1, frq, pcv, gdv);
}

// Whether the antenna has a delay-variation calibration that serves frequency
// f of the system. Where it has none (the IGS files have none) the codes take
// the antenna's phase values, offset and pattern, as common practice has it:
// a code measures the same phase centre, only without its own calibration.
bool calibrates_codes(const AntennaRec* a, int sys, int f) {
    // True only when the system has a GDV lookup with entries for f; an f beyond the system's
    // frequency count gives false.
    const AntennaSysLookup* l = a->lookups[ANT_KIND_GDV][sys];
    return l && l->map && f < GNSS_FRQ_COUNT[sys] && l->map[f].count > 0;
}

double relativity_of(const StaPos* sta, const GnssObsSatRec& sat) {
    return shapiro_delay(sta->radius, sat.state.radius, sat.geom.range);
}

// Relativistic delay of every satellite with geometry.
void relativity_all(ObsCtl* c, StaPos* sta) {
    // The header flag is set even when no satellite had geometry, so this epoch is not tried
    // again.
    GnssObsEpoch* e = c->cur->epoch;
    for_each_sat(c->cur, [&](GnssObsIter&, GnssObsSatRec& sat, int sys, int slot) {
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY)) return;
        sat.relativity = relativity_of(sta, sat);
        sat.flags |= GNSS_OBS_SAT_RELATIVITY;
        sat_line("Relativity", c, e, sys, slot, sat.relativity);
    });
    e->header->flags |= GNSS_OBS_HDR_RELATIVITY;
}

// The satellite's wind-up in the control's previous epoch when it continues
// there (less than OBS_WINDUP_MAX_GAP seconds back), else 0.
double previous_windup(const ObsCtl* c, int sys, int slot) {
    const GnssObsEpoch* e = c->cur->epoch;
    // Gives 0 when there is no previous epoch, or when prev is the current slot.
    if (!c->prev || !c->prev->epoch || c->prev == c->cur) return 0.0;
    const GnssObsEpoch* p = c->prev->epoch;
    if (!p->header || !p->time || !(p->header->flags & GNSS_OBS_HDR_WINDUP)) return 0.0;
    // Gap in seconds across a week boundary: week W at 604799 s followed by week W+1 at 1 s gives
    // 2 s.
    const double gap = (e->time->week - p->time->week) * GNSS_WEEK_SECONDS + (e->time->seconds - p->time->seconds);
    if (!(gap > 0.0 && gap < OBS_WINDUP_MAX_GAP)) return 0.0;
    GnssObsIter it = *c->prev;
    if (GnssObsSelectSys(&it, 0, sys) != 0 || GnssObsSelectSat(&it, 0, sys, slot) != 0) return 0.0;
    const GnssObsSatRec* s = GnssObsSatObs(&it);
    // A non-finite stored wind-up counts as no previous value.
    if (!s || !(s->flags & GNSS_OBS_SAT_GEOMETRY) || !std::isfinite(s->windup)) return 0.0;
    return s->windup;
}

}  // namespace

// Rejects when there is no map, selecting the cell for this elevation and azimuth fails,
// cno_map_mean fails, or the mean is below min_cno; 0 means accepted.
int ObsCheckCnoMap(const ObsCnoCheck* check, double elevation, double azimuth) {
    if (GnssObsGetDebug() != 0) std::printf("Checking CNO map for ele %f azi %f\n", elevation, azimuth);
    if (!check || !check->map) return OBS_CORR_CNO_REJECTED;
    double mean = 0.0;
    if (cno_map_cell(check->map, elevation, azimuth) != 0) return OBS_CORR_CNO_REJECTED;
    if (cno_map_mean(check->map, nullptr, &mean, nullptr, nullptr) != 0) return OBS_CORR_CNO_REJECTED;
    return mean < check->min_cno ? OBS_CORR_CNO_REJECTED : 0;
}

// Computes each satellite's geometry from its state against the slot's station, after first
// computing the ephemeris if the header lacks it, and refreshes the horizon and C/N0 mask bits.
// Runs once per epoch: the header's GEOMETRY flag makes later calls return 0. Each satellite's
// geometry flag is cleared first, so a satellite whose state is missing or whose geometry fails
// ends up without it.
int ObsEpochGeometry(GnssObsIter* slot, Eph_Gnss_Ctls* eph) {
    if (!slot || !slot->epoch || !slot->epoch->header) return GNSS_OBS_NO_CURSOR;
    ObsCtl* c = obs_ctl_of(slot);
    // The control's ephemeris is used when none is passed.
    if (!eph && c) eph = c->eph;
    GnssObsHeader* h = slot->epoch->header;
    if (h->flags & GNSS_OBS_HDR_GEOMETRY) return 0;
    StaPos* sta = slot_station(c, slot);
    if (!sta) return GNSS_OBS_NO_STATION;
    if (!(h->flags & GNSS_OBS_HDR_EPHEMERIS)) {
        const int rc = GnssObsCompEphemeris(slot, eph);
        if (rc != 0) return rc;
    }
    for_each_sat(slot, [&](GnssObsIter&, GnssObsSatRec& sat, int, int) {
        sat.flags &= uint16_t(~GNSS_OBS_SAT_GEOMETRY);
        if (!(sat.flags & GNSS_OBS_SAT_STATE)) return;
        if (kx_eph_rcv_sv_geometry(&sat.state, sta, &sat.geom) != 0) return;
        for (int k = 0; k < 3; ++k) sat.los[k] = sat.geom.los[k];
        sat.elevation = sat.geom.elev;
        sat.elevation_rate = sat.geom.elev_rate;
        sat.flags |= GNSS_OBS_SAT_GEOMETRY;
        // Mask bits are set or cleared only when a horizon or C/N0 check is configured; otherwise
        // earlier bits stay as they were.
        if (c && c->horizon) {
            if (mask_polygon_inside(c->horizon, sat.geom.elev, sat.geom.azim))
                sat.mask |= GNSS_OBS_MASK_HORIZON;
            else
                sat.mask &= uint16_t(~GNSS_OBS_MASK_HORIZON);
        }
        if (c && c->cno_check) {
            if (ObsCheckCnoMap(c->cno_check, sat.geom.elev, sat.geom.azim) == OBS_CORR_CNO_REJECTED)
                sat.mask |= GNSS_OBS_MASK_CNO;
            else
                sat.mask &= uint16_t(~GNSS_OBS_MASK_CNO);
        }
    });
    h->flags |= GNSS_OBS_HDR_GEOMETRY;
    return 0;
}

int ObsEnsureGeometry(GnssObsIter* slot, Eph_Gnss_Ctls* eph) { return ObsEpochGeometry(slot, eph); }

// Geometry of the current epoch when it is not done yet.
static int ensure_current(ObsCtl* c) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    if (e->header->flags & GNSS_OBS_HDR_GEOMETRY) return 0;
    return ObsEnsureGeometry(c->cur, c->eph);
}

// Slant delays for every satellite with geometry at the control's station; satellites without
// geometry lose their tropo flag. The model number is written to the header even when the station
// is missing and the call fails.
int ObsTropoModel(ObsCtl* c, Eph_Gnss_Ctls* /*eph*/) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_TROPO) return 0;
    const int model = c->tropo_model != 0 ? c->tropo_model : TROPO_DEFAULT_MODEL;
    h->tropo_model = uint8_t(model);
    const StaPos* sta = GnssObsGetStation(c);
    if (!sta) return GNSS_OBS_NO_STATION;
    const int week = e->time->week;
    const double sec = e->time->seconds;
    // The context is made on first use and checked after the update, so GNSS_OBS_NO_MEMORY comes
    // back only when it is still missing at that point.
    if (!c->tropo) tropolib_new_ctx(&c->tropo);
    tropolib_update(&c->tropo, model, sta->ell[0], sta->ell[1], sta->ell[2], week, sec);
    if (!c->tropo) return GNSS_OBS_NO_MEMORY;
    for_each_sat(c->cur, [&](GnssObsIter&, GnssObsSatRec& sat, int, int) {
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY)) {
            sat.flags &= uint16_t(~GNSS_OBS_SAT_TROPO);
            return;
        }
        double partials[4] = {0, 0, 0, 0}, deriv[2] = {0, 0};
        sat.tropo_total = tropolib_slant_delay(c->tropo, week, &sat.tropo_dry, &sat.tropo_wet, &sat.tropo_map_dry,
                                               &sat.tropo_map_wet, sat.geom.elev, sec, partials, deriv);
        // partials[0..2] are the three tropo partials; partials[3] is the derivative by elevation
        // that ObsTropoCorrection uses for Doppler.
        for (int k = 0; k < 3; ++k) sat.tropo_partials[k] = partials[k];
        sat.tropo_d_elev = partials[3];
        sat.tropo_dry_d_elev = deriv[0];
        sat.tropo_wet_d_elev = deriv[1];
        sat.flags |= GNSS_OBS_SAT_TROPO;
    });
    h->flags |= GNSS_OBS_HDR_TROPO;
    return 0;
}

// Adds the modelled range to each pending satellite's observations: range, satellite clock as
// -c·clk_bias, header and system range offsets, and the slant tropo. Runs only while the header
// has EPH_BY_IOD and clears that flag first, so a second call does nothing. Dopplers get the range
// rate, clock drift, header rate offset and tropo elevation rate.
int ObsTropoCorrection(GnssObsIter* slot) {
    if (!slot || !slot->epoch || !slot->epoch->header) return GNSS_OBS_NO_CURSOR;
    ObsCtl* c = obs_ctl_of(slot);
    GnssObsHeader* h = slot->epoch->header;
    if (!(h->flags & GNSS_OBS_HDR_TROPO) && c) ObsTropoModel(c, c->eph);
    if (!(h->flags & GNSS_OBS_HDR_EPH_BY_IOD)) return 0;
    h->flags &= ~uint32_t(GNSS_OBS_HDR_EPH_BY_IOD);
    Eph_Gnss_Ctls* eph = c ? c->eph : nullptr;
    for_each_sat(slot, [&](GnssObsIter& it, GnssObsSatRec& sat, int sys, int sv) {
        // A GLONASS satellite with an unknown channel takes it from the ephemeris for PRN sv+1, if
        // the value is within the valid range. Without a channel the satellite is skipped and
        // keeps its pending flag.
        if (sys == GNSS_SYS_GLO && sat.glo_chn == GLO_CHN_UNKNOWN) {
            if (!eph) return;
            const int chn = kx_eph_gnss_get_glo_frq(eph, sv + 1);
            if (chn >= GLO_CHN_MIN && chn <= GLO_CHN_MAX) sat.glo_chn = int8_t(chn);
        }
        if (sat.glo_chn == GLO_CHN_UNKNOWN) return;
        constexpr uint16_t need = GNSS_OBS_SAT_TROPO | GNSS_OBS_SAT_RANGE_PENDING;
        // Both the tropo and the pending flags are needed; clearing pending keeps a satellite from
        // getting the model twice.
        if ((sat.flags & need) != need) return;
        sat.flags &= uint16_t(~GNSS_OBS_SAT_RANGE_PENDING);
        // A clk_bias of 1e-6 s gives -299.79 m.
        const double clock = -GNSS_SPEED_OF_LIGHT * sat.state.clk_bias;
        const double drift = -GNSS_SPEED_OF_LIGHT * sat.state.clk_drift;
        GnssObsIter sys_it = it;
        double sys_offset = 0.0;
        if (GnssObsSelectSys(&sys_it, 0, sys) == 0) sys_offset = GnssObsSysObs(&sys_it)->range_offset;
        const double model = sat.geom.range + clock + h->range_offset + sys_offset + sat.tropo_total;
        for (int frq = GnssObsNextFrq(&it, -1); frq >= 0; frq = GnssObsNextFrq(&it, frq))
            for (int sig = GnssObsNextSig(&it, -1); sig >= 0; sig = GnssObsNextSig(&it, sig)) {
                GnssObsSigRec* s = GnssObsSigObs(&it);
                if (s->flags & GNSS_OBS_SIG_CODE) s->code += model;
                if (s->flags & GNSS_OBS_SIG_PHASE) s->phase += model;
                if (s->flags & GNSS_OBS_SIG_DOPPLER) {
                    // Summed in float steps, matching the float storage of doppler.
                    float d = float(s->doppler + sat.geom.range_rate);
                    d = float(d + drift);
                    d = float(d + h->range_rate_offset);
                    s->doppler = float(d + sat.tropo_d_elev * sat.geom.elev_rate);
                }
            }
    });
    return 0;
}

// Loads the station's BLQ block on first use, by alt_name or else by the station name, and checks
// its distance once when the station asks for it. It then adds the NEU displacement and its XYZ
// rotation to the header's totals and clears DISPL_PROJECTED, so the displacement is projected
// again.
int ObsOceanLoadingCorrection(ObsCtl* c, Eph_Gnss_Ctls* /*eph*/) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_OCEAN_LOADING) return 0;
    if (!c->blq_file[0]) return OBS_CORR_NO_BLQ_FILE;
    if (c->ocean_refusal != 0) return OBS_CORR_OCEAN_REFUSED;
    if (!c->ocean) {
        const char* name = c->corr_site.alt_name[0] ? c->corr_site.alt_name : c->params.station;
        const int r = ol_blq_load_station(c->blq_file, name, &c->ocean);
        // Loader codes -2 to -5 map to OBS_CORR_BLQ_TOO_FAR + r, so r = -2 gives TOO_FAR - 2; any
        // other failure becomes BLQ_NO_STATION.
        if (r != 0) return (r >= -5 && r <= -2) ? OBS_CORR_BLQ_TOO_FAR + r : OBS_CORR_BLQ_NO_STATION;
    }
    const StaPos* sta = GnssObsGetStation(c);
    if (!sta) return GNSS_OBS_NO_STATION;
    // A failed check keeps the block loaded, and ol_set_checked is not reached, so the test runs
    // again every epoch until it passes.
    if ((sta->flags & OBS_STA_BLQ_CHECK) && !ol_is_checked(c->ocean)) {
        const double d = ol_station_distance(c->ocean, sta->ell);
        // Written as a negated range test, so a negative or NaN distance also counts as too far.
        if (!(d >= 0.0 && d <= OBS_BLQ_MAX_DISTANCE)) return OBS_CORR_BLQ_TOO_FAR;
        ol_set_checked(c->ocean);
    }
    // d[0..2] receive the NEU displacement, and d[3..5] the XYZ displacement from sta->rot times
    // NEU.
    double d[6];
    if (ol_displacement_neu(c->ocean, e->time->week, d, e->time->seconds) != 0) return OBS_CORR_BLQ_FAILED;
    c_matmul(3, 3, 1, sta->rot, d, d + 3);
    if (GnssObsGetDebug() != 0)
        std::printf("%s Ocean Loading: %d,%08.1lf DNEU: %.3lf %.3lf %.3lf DXYZ: %.3lf %.3lf %.3lf\n", site_name(c),
                    int(e->time->week), e->time->seconds, d[0], d[1], d[2], d[3], d[4], d[5]);
    for (int k = 0; k < 6; ++k) {
        h->ocean_loading[k] = d[k];
        // Added rather than set, so total_displacement collects several displacements before
        // ObsDisplacementCorrection projects them.
        h->total_displacement[k] += d[k];
    }
    h->flags |= GNSS_OBS_HDR_OCEAN_LOADING;
    h->flags &= ~uint32_t(GNSS_OBS_HDR_DISPL_PROJECTED);
    return 0;
}

int ObsRelativityCorrection(ObsCtl* c, Eph_Gnss_Ctls* /*eph*/) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    if (e->header->flags & GNSS_OBS_HDR_RELATIVITY) return 0;
    StaPos* sta = GnssObsGetStation(c);
    if (!sta) return GNSS_OBS_NO_STATION;
    relativity_all(c, sta);
    return 0;
}

// Projects the XYZ part of the total displacement onto each line of sight as displacement_corr =
// -(D·los). For D = (0,0,0.01) m and a los z of 0.5 this gives -0.005 m.
int ObsDisplacementCorrection(ObsCtl* c, Eph_Gnss_Ctls* /*eph*/) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_DISPL_PROJECTED) return 0;
    const bool relativity_missing = !(h->flags & GNSS_OBS_HDR_RELATIVITY);
    const double* D = h->total_displacement + 3;
    for_each_sat(c->cur, [&](GnssObsIter&, GnssObsSatRec& sat, int sys, int slot) {
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY)) return;
        sat.displacement_corr = -(D[0] * sat.geom.los[0] + D[1] * sat.geom.los[1] + D[2] * sat.geom.los[2]);
        sat.flags |= GNSS_OBS_SAT_DISPL;
        sat_line("Displacement", c, e, sys, slot, sat.displacement_corr);
    });
    // Relativity is filled in here if it was missing before the loop, so it runs after the
    // projections.
    if (relativity_missing)
        if (StaPos* sta = GnssObsGetStation(c)) relativity_all(c, sta);
    h->flags |= GNSS_OBS_HDR_DISPL_PROJECTED;
    return 0;
}

int ObsRcvrPcvCorrection(ObsCtl* c) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    if (e->header->flags & GNSS_OBS_HDR_RCV_ANTENNA) return 0;
    if (!c->antenna) return OBS_CORR_NO_ANTENNA;
    const ObsAntOrientation& o = c->corr_site.orientation;
    for_each_sat(c->cur, [&](GnssObsIter& it, GnssObsSatRec& sat, int sys, int slot) {
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY)) return;
        double azimuth = sat.geom.azim;
        // The azimuth is turned only for an orientation that has a pure azimuth; any other tilt
        // angle leaves it as it is.
        if (o.present && o.angle2 == 0.0 && o.angle3 == 0.0) azimuth -= o.azimuth;
        AntennaPcvResult res{};
        AntennaPcvEval(c->antenna, sys, &res, sat.geom.elev, azimuth);
        for (int f = GnssObsNextFrq(&it, -1); f >= 0; f = GnssObsNextFrq(&it, f)) {
            const double* p = res.res[ANT_KIND_PCV][f];
            const double* g = res.res[ANT_KIND_GDV][f];
            double pcv, gdv;
            // rcv_pcv_mode picks the components summed: by default [0]+[2], mode 1 [0]+[1], mode 2
            // [0] only, mode 3 none.
            switch (c->rcv_pcv_mode) {
                case 1: pcv = p[0] + p[1], gdv = g[0] + g[1]; break;
                case 2: pcv = p[0], gdv = g[0]; break;
                case 3: pcv = 0.0, gdv = 0.0; break;
                default: pcv = p[0] + p[2], gdv = g[0] + g[2]; break;
            }
            if (!calibrates_codes(c->antenna, sys, f)) gdv = pcv;
            GnssObsFrqRec* fr = GnssObsFrqObs(&it);
            fr->rcv_pcv = float(pcv);
            fr->rcv_gdv = float(gdv);
            fr->flags |= GNSS_OBS_FRQ_RCV_PCV;
            pcv_line("PCV", c, e, sys, slot, f, pcv, gdv);
        }
    });
    e->header->flags |= GNSS_OBS_HDR_RCV_ANTENNA;
    return 0;
}

int ObsWindupCorrection(ObsCtl* c) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    // The flag set after the loop is the one previous_windup tests on the prior epoch.
    if (e->header->flags & GNSS_OBS_HDR_WINDUP) return 0;
    const StaPos* sta = GnssObsGetStation(c);
    if (!sta) return GNSS_OBS_NO_STATION;
    // Receiver dipole: x to the north, y to the west.
    const double north[3] = {sta->rot[0], sta->rot[1], sta->rot[2]};
    const double west[3] = {-sta->rot[3], -sta->rot[4], -sta->rot[5]};
    for_each_sat(c->cur, [&](GnssObsIter&, GnssObsSatRec& sat, int sys, int slot) {
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY)) return;
        const double prev = previous_windup(c, sys, slot);
        sat.windup = phase_windup(sat.state.pos, sat.state.e_y, sat.state.e_x, sta->xyz, north, west, prev);
        sat_line("Windup", c, e, sys, slot, sat.windup);
    });
    e->header->flags |= GNSS_OBS_HDR_WINDUP;
    return 0;
}

int ObsSvPcvCorrection(ObsCtl* c, ObsSvAntennaTable table) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !e->header || !e->time) return GNSS_OBS_NO_CURSOR;
    if (e->header->flags & GNSS_OBS_HDR_SAT_ANTENNA) return 0;
    if (!c->eph) return OBS_CORR_NO_ANTENNA;
    for_each_sat(c->cur, [&](GnssObsIter& it, GnssObsSatRec& sat, int sys, int slot) {
        // The slot must lie below GNSS_MAX_SAT to index the table; satellites without an antenna
        // record keep whatever PCV they had.
        if (!(sat.flags & GNSS_OBS_SAT_GEOMETRY) || !table || slot >= GNSS_MAX_SAT) return;
        AntennaRec* ant = table[sys][slot];
        if (!ant) return;
        AntennaPcvResult res{};
        // Evaluated at the nadir turned into an elevation, π/2 - nadir, and the body-frame
        // azimuth; a nadir of 0.2 rad gives an elevation of 1.371 rad.
        AntennaPcvEval(ant, sys, &res, GNSS_PI / 2 - sat.geom.nadir, sat.geom.azim_body);
        // Offsets relative to the system's first frequency.
        const double p0 = res.res[ANT_KIND_PCV][0][3], g0 = res.res[ANT_KIND_GDV][0][3];
        for (int f = GnssObsNextFrq(&it, -1); f >= 0; f = GnssObsNextFrq(&it, f)) {
            double pcv = 0.0, gdv = 0.0;
            // Mode 3 writes zeros but still sets the frequency flag.
            if (c->sv_pcv_mode != 3) {
                // For f = 0, component [3] equals p0, so only [1] remains.
                pcv = res.res[ANT_KIND_PCV][f][1] + res.res[ANT_KIND_PCV][f][3] - p0;
                gdv = calibrates_codes(ant, sys, f) ? res.res[ANT_KIND_GDV][f][1] + res.res[ANT_KIND_GDV][f][3] - g0
                                                    : pcv;
            }
            GnssObsFrqRec* fr = GnssObsFrqObs(&it);
            fr->sv_pcv = float(pcv);
            fr->sv_gdv = float(gdv);
            fr->flags |= GNSS_OBS_FRQ_SV_PCV;
            pcv_line("SV PCV", c, e, sys, slot, f, pcv, gdv);
        }
    });
    e->header->flags |= GNSS_OBS_HDR_SAT_ANTENNA;
    return 0;
}

// Runs the corrections in a fixed order once geometry exists. Ocean loading adds to the total
// displacement before ObsDisplacementCorrection projects it, and relativity runs before it, so it
// is not computed twice. Only the geometry result is returned; the return values of the later
// steps are ignored.
int ObsCorrectEpoch(ObsCtl* c, ObsSvAntennaTable table) {
    const int rc = ensure_current(c);
    if (rc != 0) return rc;
    GnssObsSolidEarthTide(c);
    GnssObsPoleTide(c);
    ObsOceanLoadingCorrection(c, c->eph);
    ObsRelativityCorrection(c, c->eph);
    GnssObsSiteVelocity(c);
    GnssObsCorrNop();
    GnssObsDatumDisplacement(c);
    ObsDisplacementCorrection(c, c->eph);
    ObsRcvrPcvCorrection(c);
    ObsWindupCorrection(c);
    // The ephemeris' satellite antenna table is used when none is passed; without either, the SV
    // PCV step is skipped.
    if (!table && c->eph) table = c->eph->sv_atx;
    if (table) ObsSvPcvCorrection(c, table);
    return 0;
}
