// Correction steps on the station of an epoch: satellite states, solid-earth
// tide, pole tide, site velocity, datum shift and displacements given from
// outside. Each displacement is kept in its own header block and added to
// the header's total.
#include <algorithm>
#include <cstdio>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/datum.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obs_internal.h"
#include "tides/tidelib_cache.h"
#include "tides/tidelib_poletide.h"

namespace {

constexpr double kLight = 299792458.0;

// Returns null when there is no control or no current cursor.
GnssObsEpoch* current_epoch(const ObsCtl* c) { return (c && c->cur) ? c->cur->epoch : nullptr; }

// North/east/up -> X/Y/Z and back with the station's rotation (columns
// north, east, up).
void neu_to_xyz(const StaPos* sp, const double neu[3], double xyz[3]) { c_mat3vec(sp->rot, neu, xyz); }
// neu[k] is the dot product of xyz with the k-th triple rot[3k..3k+2].
void xyz_to_neu(const StaPos* sp, const double xyz[3], double neu[3]) {
    for (int k = 0; k < 3; ++k)
        neu[k] = sp->rot[3 * k] * xyz[0] + sp->rot[3 * k + 1] * xyz[1] + sp->rot[3 * k + 2] * xyz[2];
}

// d[0..2] holds north, east and up, and d[3..5] holds X, Y and Z. The fine setting prints four
// decimals instead of three.
void print_displacement(const ObsCtl* c, const GnssObsEpoch* e, const char* what, const double d[6], bool fine) {
    if (GnssObsGetDebug() < 1) return;
    const char* fmt = fine ? "%s %s: %d,%08.1lf DNEU: %.4lf %.4lf %.4lf DXYZ: %.4lf %.4lf %.4lf\n"
                           : "%s %s: %d,%08.1lf DNEU: %.3lf %.3lf %.3lf DXYZ: %.3lf %.3lf %.3lf\n";
    std::printf(fmt, c->params.station, what, int(e->time->week), e->time->seconds, d[0], d[1], d[2], d[3], d[4], d[5]);
}

// Adds a displacement block to the total; the projection must be made again.
void add_total(GnssObsHeader* h, const double d[6]) {
    for (int i = 0; i < 6; ++i) h->total_displacement[i] += d[i];
    h->flags &= ~uint32_t(GNSS_OBS_HDR_DISPL_PROJECTED);
}

const char* station_name(const GnssObsIter* it) {
    const ObsCtl* c = obs_ctl_of(it);
    return c ? c->params.station : "";
}

// The printed satellite number is the slot plus the system's first PRN. Debug level 3 prints every
// computation, and level 1 prints only failures, flushing stdout.
void state_lines(const GnssObsIter* it, const GnssObsSatRec* sat, int sys, int rc) {
    const int dbg = GnssObsGetDebug();
    const int number = sat->slot + GNSS_FIRST_PRN[sys];
    if (dbg >= 3)
        std::printf("%s Computing Ephemeris for: Sys: %d SV %c%2.2d RC: %d\n", station_name(it), sys,
                    GNSS_SYS_LETTER[sys], number, rc);
    if (rc != 0 && dbg >= 1) {
        std::printf("%s Computing Ephemeris for: Sys: %d SV %c%2.2d Failed with %d\n", station_name(it), sys,
                    GNSS_SYS_LETTER[sys], number, rc);
        std::fflush(stdout);
    }
}

}  // namespace

// Priority: the control's override, the cursor's station, the epoch's station, and then the
// default station.
StaPos* GnssObsGetStation(ObsCtl* c) {
    if (!c) return nullptr;
    if (c->station_override) return c->station_override;
    if (c->cur) {
        if (c->cur->station) return c->cur->station;
        if (c->cur->epoch && c->cur->epoch->station) return c->cur->epoch->station;
    }
    return c->station;
}

StaPos* obs_displacement_station(ObsCtl* c) {
    if (c->cur) {
        if (c->cur->station) return c->cur->station;
        if (c->cur->epoch && c->cur->epoch->station) return c->cur->epoch->station;
    }
    return c->station;
}

// Only a GLONASS record with an unknown channel is completed, and only when a collection is given.
// The collection is asked by slot + 1, and a channel outside the valid range leaves it unknown.
void obs_complete_glo_channel(GnssObsSatRec* sat, Eph_Gnss_Ctls* eph) {
    if (sat->sys != GNSS_SYS_GLO || sat->glo_chn != GLO_CHN_UNKNOWN || !eph) return;
    const int chn = kx_eph_gnss_get_glo_frq(eph, sat->slot + 1);
    if (chn >= GLO_CHN_MIN && chn <= GLO_CHN_MAX) sat->glo_chn = int8_t(chn);
}

void GnssObsClearGeometryDone(ObsCtl* c) {
    if (GnssObsEpoch* e = current_epoch(c)) e->header->flags &= ~uint32_t(GNSS_OBS_HDR_GEOMETRY);
}

void GnssObsClearEphDone(ObsCtl* c) {
    if (GnssObsEpoch* e = current_epoch(c)) e->header->flags &= ~uint32_t(GNSS_OBS_HDR_EPHEMERIS);
}

// Runs once per epoch unless GnssObsClearEphDone clears the flag. Only satellites with a reference
// range are computed. The flag is set even when some fail; those satellites simply lack
// GNSS_OBS_SAT_STATE.
int GnssObsCompEphemeris(GnssObsIter* it, Eph_Gnss_Ctls* eph) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsEpoch* e = it->epoch;
    if (e->header->flags & GNSS_OBS_HDR_EPH_BY_IOD) return GnssObsCompEphemerisIod(it, eph);
    if (e->header->flags & GNSS_OBS_HDR_EPHEMERIS) return 0;
    int sys = -1, slot = -1;
    while (GnssObsNextSysSat(it, &sys, &slot) == 0) {
        GnssObsSatRec* sat = GnssObsSatObs(it);
        if (!(sat->flags & GNSS_OBS_SAT_REF_RANGE)) continue;
        // The transmit time is the receive time minus the travel time. A 22,000 km range moves it
        // back by about 0.0734 s.
        const double t = e->time->seconds - sat->ref_range / kLight;
        const int rc = kx_eph_gnss_sv_state(eph, sys, slot + GNSS_FIRST_PRN[sys], e->time->week, 1, &sat->state, t);
        if (rc == 0) sat->flags |= GNSS_OBS_SAT_STATE;
        state_lines(it, sat, sys, rc);
    }
    e->header->flags |= GNSS_OBS_HDR_EPHEMERIS;
    return 0;
}

// Needs the header's IOD flag and a station position. Every satellite is computed with its own
// eph_iod, whether or not it has a reference range.
int GnssObsCompEphemerisIod(GnssObsIter* it, Eph_Gnss_Ctls* eph) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsEpoch* e = it->epoch;
    if (!(e->header->flags & GNSS_OBS_HDR_EPH_BY_IOD)) return GNSS_OBS_NO_IOD_FLAG;
    const StaPos* sp = GnssObsGetStation(obs_ctl_of(it));
    if (!sp) return GNSS_OBS_NO_STATION;
    int sys = -1, slot = -1;
    while (GnssObsNextSysSat(it, &sys, &slot) == 0) {
        GnssObsSatRec* sat = GnssObsSatObs(it);
        const int rc = kx_eph_gnss_sv_state_rcv_iode(eph, sys, slot + GNSS_FIRST_PRN[sys], sat->eph_iod, e->time->week,
                                                     sp->xyz, e->time->seconds, &sat->state);
        if (rc == 0) sat->flags |= GNSS_OBS_SAT_STATE;
        state_lines(it, sat, sys, rc);
    }
    e->header->flags |= GNSS_OBS_HDR_EPHEMERIS;
    return 0;
}

// Uses the displacement station, not the control's override. The result is stored in solid_tide
// and added to the total once.
int GnssObsSolidEarthTide(ObsCtl* c) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_SOLID_TIDE) return 0;
    const StaPos* sp = obs_displacement_station(c);
    if (!sp) return GNSS_OBS_NO_STATION;
    double d[6] = {};
    // The model's keep-permanent-tide argument takes the control's selector.
    const int rc =
        tides_solid_earth(sp->ell, uint16_t(e->time->week), d, d + 3, c->tide_model, &c->tide_cache, e->time->seconds);
    // A failing model leaves the epoch without tide and the step open.
    if (rc != 0) return GNSS_OBS_NO_MEMORY;
    std::copy(d, d + 6, h->solid_tide);
    print_displacement(c, e, "Solid Earth Tide", d, false);
    add_total(h, d);
    h->flags |= GNSS_OBS_HDR_SOLID_TIDE;
    return 0;
}

// Unlike the solid tide, this step uses GnssObsGetStation, so the control's override applies.
int GnssObsPoleTide(ObsCtl* c) {
    if (!c || !c->pole_model) return GNSS_OBS_NO_POLE_MODEL;
    if (!c->pole_data) return GNSS_OBS_NO_POLE_DATA;
    const StaPos* sp = GnssObsGetStation(c);
    if (!sp) return GNSS_OBS_NO_STATION;
    GnssObsEpoch* e = current_epoch(c);
    if (!e) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_POLE_TIDE) return 0;
    double d[6] = {};
    const int moving = c->moving;
    const int rc = c->pole_model(&c->pole_ctx, c->pole_data, sp->ell[0], sp->ell[1], sp->ell[2], moving, d);
    // The model's north/east/up result is turned into X/Y/Z only for return code 0 or
    // POLETIDE_COMPUTED. With any other result the flag is still set and whatever d holds is
    // added.
    if (rc == 0 || rc == POLETIDE_COMPUTED) neu_to_xyz(sp, d, d + 3);
    std::copy(d, d + 6, h->pole_tide);
    print_displacement(c, e, "Pole Tides", d, true);
    add_total(h, d);
    h->flags |= GNSS_OBS_HDR_POLE_TIDE;
    return 0;
}

// Uses only the default station. Without a velocity the step is marked done and adds nothing.
int GnssObsSiteVelocity(ObsCtl* c) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_SITE_VELOCITY) return 0;
    const StaPos* sp = c->station;
    if (sp && (sp->flags & STAPOS_VEL)) {
        // dt is in days since the reference MJD. Epoch MJD 60365 with a day fraction of 0.5
        // against reference 60000 gives 365.5, which scales both velocity vectors.
        const double dt = (e->time->mjd + e->time->day_fraction) - sp->ref_mjd;
        double d[6];
        for (int k = 0; k < 3; ++k) {
            d[k] = sp->vel_neu[k] * dt;
            d[3 + k] = sp->vel_xyz[k] * dt;
        }
        std::copy(d, d + 6, h->site_velocity);
        print_displacement(c, e, "Site Velocity", d, false);
        add_total(h, d);
    }
    h->flags |= GNSS_OBS_HDR_SITE_VELOCITY;
    return 0;
}

int GnssObsCorrNop() { return 0; }

// With no datum set, the call returns 0 without setting the done flag.
int GnssObsDatumDisplacement(ObsCtl* c) {
    if (!c || !c->datum) return 0;
    GnssObsEpoch* e = current_epoch(c);
    if (!e) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = e->header;
    if (h->flags & GNSS_OBS_HDR_DATUM) return 0;
    const StaPos* sp = obs_displacement_station(c);
    if (!sp) return GNSS_OBS_NO_STATION;
    double d[6] = {};
    // The Helmert shift at the epoch's decimal year gives X/Y/Z. It is then projected to
    // north/east/up with the station rotation.
    datum_helmert(c->datum, sp->xyz, nullptr, d + 3, e->time->decimal_year);
    xyz_to_neu(sp, d + 3, d);
    std::copy(d, d + 6, h->datum_displacement);
    print_displacement(c, e, "Datum Displacement", d, false);
    add_total(h, d);
    h->flags |= GNSS_OBS_HDR_DATUM;
    return 0;
}

// There is no done flag and no block of its own. Each call adds the given shift to the total
// again.
int GnssObsSsr3Displ(ObsCtl* c, const double dneu[3]) {
    GnssObsEpoch* e = current_epoch(c);
    if (!e || !dneu) return GNSS_OBS_NO_CURSOR;
    const StaPos* sp = obs_displacement_station(c);
    if (!sp) return GNSS_OBS_NO_STATION;
    double d[6] = {dneu[0], dneu[1], dneu[2]};
    neu_to_xyz(sp, dneu, d + 3);
    print_displacement(c, e, "Ssr3Displ", d, false);
    add_total(e->header, d);
    return 0;
}
