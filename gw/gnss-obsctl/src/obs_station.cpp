// Station and site information of an observation control: the station
// record, the reference and marker positions, the site-information message,
// the receiver signal biases of sub-record 20, C/N0 thresholds and the
// observation selection of the RINEX code.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obs_internal.h"
#include "system/tlw_sys_sync.h"

namespace {

constexpr double kEccMin = 1e-5;   // m, shorter eccentricities are none
constexpr double kRefMove = 1e-4;  // m, reference position recomputed beyond
// Radius used to turn latitude and longitude differences of the reference position into metres.
constexpr double kRefRadius = 6378135.0;
constexpr double kSiteMove = 100.0;  // m, site change reported beyond
// Radius used to measure how far the site moved between change notes.
constexpr double kSiteRadius = 6378137.0;
// Latitude must lie within ±kHalfPi, and longitude within ±4·kHalfPi (±2π).
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kMaxHeight = 1e7;  // m

void get3(const uint8_t* p, size_t off, double v[3]) {
    for (int i = 0; i < 3; ++i) v[i] = ObsSiteGetF64(p, off + 8 * i);
}
void put3(uint8_t* p, size_t off, const double v[3]) {
    for (int i = 0; i < 3; ++i) ObsSitePutF64(p, off + 8 * i, v[i]);
}
double len3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void count_change(ObsSiteIndex* idx) {
    uint8_t* sta = ObsSiteRec(idx, OBS_SITE_STATION);
    // The change counter lives inside the station record, so a message that overwrites that record
    // can change it too. ObsSetSiteInfoMsg relies on this.
    if (sta) ObsSitePutU32(sta, OBS_SITE_STA_CHANGES, ObsSiteGetU32(sta, OBS_SITE_STA_CHANGES) + 1);
}
uint32_t change_count(const ObsSiteIndex* idx) {
    const uint8_t* sta = ObsSiteRec(idx, OBS_SITE_STATION);
    return sta ? ObsSiteGetU32(sta, OBS_SITE_STA_CHANGES) : 0;
}

// Keeps the station name of the log lines in step with sub-record 23.
void sync_station_name(ObsCtl* c) {
    const uint8_t* sta = ObsSiteRec(c->site, OBS_SITE_STATION);
    if (!sta) return;
    char* dst = c->params.station;
    // The length is capped at the destination size minus one, so dst is always terminated even
    // when the source field fills its whole width.
    const size_t n = strnlen(reinterpret_cast<const char*>(sta + OBS_SITE_STA_STATION), sizeof c->params.station - 1);
    std::memcpy(dst, sta + OBS_SITE_STA_STATION, n);
    dst[n] = 0;
}

void set_ref_pos(ObsSiteIndex* idx, double lat, double lon, double hgt) {
    uint8_t* r = ObsSiteRec(idx, OBS_SITE_REFPOS);
    if (!r) return;
    double old[3];
    get3(r, OBS_SITE_REF_ELL, old);
    // North, east and height differences in metres, taking the angles in radians; a latitude step
    // of 1e-11 rad is about 6.4e-5 m, below kRefMove.
    const double neu[3] = {std::fabs(lat - old[0]) * kRefRadius, std::cos(lat) * kRefRadius * std::fabs(lon - old[1]),
                           std::fabs(hgt - old[2])};
    // A zero component in the stored position counts as never set and forces XYZ to be computed.
    // Otherwise XYZ is kept unless some component moved more than 0.1 mm, while the ellipsoidal
    // values are always stored.
    const bool recompute =
        old[0] == 0 || old[1] == 0 || old[2] == 0 || neu[0] > kRefMove || neu[1] > kRefMove || neu[2] > kRefMove;
    const double ell[3] = {lat, lon, hgt};
    put3(r, OBS_SITE_REF_ELL, ell);
    if (recompute) {
        double xyz[3];
        StaEll2Xyz(ell, xyz);
        put3(r, OBS_SITE_REF_XYZ, xyz);
    }
}

// Copies a 32-character name of a sub-record (always terminated).
void take_name(const ObsSiteIndex* idx, uint16_t type, size_t off, char out[OBS_SITE_NAME_SIZE]) {
    std::memset(out, 0, OBS_SITE_NAME_SIZE);
    const uint8_t* r = ObsSiteRec(idx, type);
    // When the sub-record is absent, the name is left empty.
    if (r) std::memcpy(out, r + off, OBS_SITE_NAME_SIZE - 1);
}

void note_site_change(ObsCtl* c) {
    ObsSiteChange* sc = c->site_change;
    if (!sc) return;
    const StaPos* sp = GnssObsGetStation(c);
    if (sp) {
        // Flat north/east/up approximation. It compares with the last stored position, not the
        // previous call, so many small moves are finally reported once their sum passes 100 m.
        const double dn = (sp->ell[0] - sc->ell[0]) * kSiteRadius;
        const double de = (sp->ell[1] - sc->ell[1]) * kSiteRadius * std::cos(sp->ell[0]);
        const double dh = sp->ell[2] - sc->ell[2];
        if (std::sqrt(dn * dn + de * de + dh * dh) > kSiteMove) std::memcpy(sc->ell, sp->ell, sizeof sc->ell);
    }
    // Names are refreshed, and changes is raised, on every call, whether or not the position was
    // taken.
    take_name(c->site, OBS_SITE_OPERATOR, OBS_SITE_OP_NAME, sc->names[0]);
    take_name(c->site, OBS_SITE_RECEIVER, OBS_SITE_RCV_NAME, sc->names[1]);
    take_name(c->site, OBS_SITE_ANTENNA, OBS_SITE_ANT_NAME, sc->names[2]);
    take_name(c->site, OBS_SITE_SOFTWARE, OBS_SITE_SW_NAME, sc->names[3]);
    ++sc->changes;
}

// Directory of a site-information image that fits its payload: every
// offset and sub-record size lies inside. Returns false otherwise.
bool sound_directory(const uint8_t* p, uint32_t len) {
    ObsSiteIndex tmp{};
    // Indexes into a throwaway ObsSiteIndex, so the control's own index is left untouched.
    return ObsIndexSiteBlock(&tmp, const_cast<uint8_t*>(p), len) == 0;
}

}  // namespace

void obs_free_sig_biases(ObsCtl* c) {
    if (!c->biases) return;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) GnssTabFreeSysSigPtrs(reinterpret_cast<void***>(c->biases[s]), s);
    GnssTabFree(reinterpret_cast<void**>(&c->biases));
    // quarter_count counts table entries, so it is reset together with the table.
    c->quarter_count = 0;
}

int ObsBuildSigBiases(ObsCtl* c) {
    if (!c) return OBS_NO_CONTROL;
    obs_free_sig_biases(c);
    const uint8_t* r = ObsSiteRec(c->site, OBS_SITE_BIASES);
    if (!r) return 0;
    // ObsSiteRec returned a record, so the type index here is not negative.
    const int size = c->site->rec_size[ObsSiteTypeIndex(OBS_SITE_BIASES)];
    // Entries that fit after the entry area's start. If 37 bytes follow and an entry takes 8, room
    // is 4. A record shorter than the entry offset gives a negative room, and the function returns
    // with no table.
    const int room = (size - int(OBS_SITE_BIAS_ENTRIES)) / int(OBS_SITE_BIAS_ENTRY);
    int count = ObsSiteGetU16(r, OBS_SITE_BIAS_COUNT);
    if (count > room) count = room;
    if (count <= 0) return 0;
    if (GnssTabNewSigTable(reinterpret_cast<void**>(&c->biases), sizeof(ObsSigBias*), nullptr) != 0)
        return GNSS_OBS_NO_MEMORY;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = r + OBS_SITE_BIAS_ENTRIES + size_t(i) * OBS_SITE_BIAS_ENTRY;
        // Entry layout: system, frequency, signal and kind in bytes 0–3, then a float value at
        // byte 4. Entries out of range or with kind outside 1–4 are skipped.
        const int sys = e[0], frq = e[1], sig = e[2], kind = e[3];
        if (sys >= GNSS_SYS_COUNT || frq >= GNSS_FRQ_COUNT[sys] || sig >= GNSS_SIG_COUNT[sys][frq] || kind < 1 ||
            kind > 4)
            continue;
        // A reference to the table slot, so a new allocation is stored in place; a later entry of
        // the same kind overwrites the earlier value.
        ObsSigBias*& b = c->biases[sys][frq][sig];
        if (!b) {
            b = static_cast<ObsSigBias*>(std::calloc(1, sizeof(ObsSigBias)));
            // Entries already made stay in c->biases and are released by the next
            // obs_free_sig_biases.
            if (!b) return GNSS_OBS_NO_MEMORY;
        }
        b->value[kind - 1] = ObsSiteGetF32(e, 4);
        b->flags |= uint16_t(1u << (kind - 1));
    }
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f)
            for (int g = 0; g < GNSS_SIG_COUNT[s][f]; ++g)
                if (c->biases[s][f][g] && c->biases[s][f][g]->value[2] != 0.0f) ++c->quarter_count;
    return 0;
}

int ObsSetStaLatLonHgt(ObsSiteIndex* idx, double lat, double lon, double hgt) {
    if (!idx) return OBS_NO_CONTROL;
    // The update runs whether or not the lock was taken; it is released only when taken.
    const bool locked = idx->lock && TLWWriteLock(idx->lock) == 0;
    set_ref_pos(idx, lat, lon, hgt);
    if (locked) TLWWriteUnlock(idx->lock);
    return 0;
}

int ObsSetRcvrPos(ObsCtl* c, const double ell[3], const double* vel_neu, double ref_mjd) {
    if (!c || !ell) return OBS_NO_CONTROL;
    // The station is set first; if that fails, the site block is not touched.
    int rc = StaPosSet(&c->station, ell, nullptr);
    if (rc) return rc;
    StaPos* sp = c->station;
    // Velocity is applied only when it is nonzero and its reference MJD is positive.
    if (vel_neu && len3(vel_neu) != 0 && ref_mjd > 0) StaPosSetVelocity(sp, vel_neu, nullptr, ref_mjd);
    const bool locked = c->site->lock && TLWWriteLock(c->site->lock) == 0;
    if (uint8_t* ecc = ObsSiteRec(c->site, OBS_SITE_ANT_ECC)) {
        const size_t neu_off[2] = {OBS_SITE_ECC_A_NEU, OBS_SITE_ECC_B_NEU};
        const size_t xyz_off[2] = {OBS_SITE_ECC_A_XYZ, OBS_SITE_ECC_B_XYZ};
        // Both eccentricities A and B are rotated from NEU to XYZ through sp->rot. One shorter
        // than kEccMin, such as (0, 0, 5e-6), is stored as zero XYZ.
        for (int k = 0; k < 2; ++k) {
            double neu[3], xyz[3] = {0, 0, 0};
            get3(ecc, neu_off[k], neu);
            if (len3(neu) > kEccMin) {
                c_mat3vec(sp->rot, neu, xyz);
                // Only eccentricity B moves the station, and only once per control, as tracked by
                // bit 2 of shift_applied. The marker uses bit 1, so repeated calls do not shift
                // the station again.
                if (k == 1 && !(c->shift_applied & 2)) {
                    StaPosShift(sp, xyz);
                    c->shift_applied |= 2;
                }
            }
            put3(ecc, xyz_off[k], xyz);
        }
    }
    if (uint8_t* mrk = ObsSiteRec(c->site, OBS_SITE_MARKER)) {
        double neu[3], xyz[3] = {0, 0, 0};
        get3(mrk, OBS_SITE_MRK_ECC_NEU, neu);
        if (len3(neu) > kEccMin) {
            c_mat3vec(sp->rot, neu, xyz);
            if (!(c->shift_applied & 1)) {
                StaPosShift(sp, xyz);
                c->shift_applied |= 1;
            }
        }
        put3(mrk, OBS_SITE_MRK_ECC_XYZ, xyz);
        // The marker stores the station position after any shifts, which ObsSetStaFromSiteInfo
        // later reads back.
        put3(mrk, OBS_SITE_MRK_ELL, sp->ell);
    }
    if (c->site_change) {
        std::memcpy(c->site_change->ell, sp->ell, sizeof sp->ell);
        ++c->site_change->changes;
    }
    count_change(c->site);
    if (locked) TLWWriteUnlock(c->site->lock);
    return 0;
}

int ObsSetStaFromSiteInfo(ObsCtl* c) {
    if (!c) return OBS_NO_CONTROL;
    const uint8_t* mrk = ObsSiteRec(c->site, OBS_SITE_MARKER);
    if (!mrk) return GNSS_OBS_NO_STATION;
    double ell[3];
    get3(mrk, OBS_SITE_MRK_ELL, ell);
    // A zero component means the marker position was never set.
    if (ell[0] == 0 || ell[1] == 0 || ell[2] == 0) return GNSS_OBS_NO_STATION;
    // A marker from a message that is no place on Earth makes no station.
    if (!(std::fabs(ell[0]) <= kHalfPi) || !(std::fabs(ell[1]) <= 4 * kHalfPi) || !(std::fabs(ell[2]) < kMaxHeight))
        return GNSS_OBS_NO_STATION;
    return StaPosSet(&c->station, ell, nullptr);
}

int ObsSetSiteKind(ObsCtl* c, int kind) {
    // The kind is checked before the control, so a bad kind is reported even when c is null.
    if (kind < 1 || kind > 4) return OBS_BAD_SITE_KIND;
    if (!c) return OBS_NO_CONTROL;
    uint8_t* sta = ObsSiteRec(c->site, OBS_SITE_STATION);
    // An unchanged kind leaves the change counter and site_change as they are.
    if (!sta || sta[OBS_SITE_STA_KIND] == kind) return 0;
    const bool locked = c->site->lock && TLWWriteLock(c->site->lock) == 0;
    sta[OBS_SITE_STA_KIND] = uint8_t(kind);
    count_change(c->site);
    if (c->site_change) {
        c->site_change->kind = uint8_t(kind);
        ++c->site_change->changes;
    }
    if (locked) TLWWriteUnlock(c->site->lock);
    return 0;
}

int ObsSetSiteInfoMsg(ObsCtl* c, const uint8_t* msg, size_t msg_size) {
    if (!c) return OBS_NO_CONTROL;
    constexpr size_t kHeader = 12;
    // 12-byte header: byte 2 must be 1, and bytes 4–7 hold the payload length in native byte
    // order.
    if (!msg || msg_size < kHeader || msg[2] != 1) return OBS_BAD_SITE_MSG;
    uint32_t len;
    std::memcpy(&len, msg + 4, sizeof len);
    // msg_size is at least 12 here, so the subtraction cannot wrap.
    if (len > msg_size - kHeader) return OBS_BAD_SITE_MSG;
    const uint8_t* payload = msg + kHeader;
    ObsSiteIndex* idx = c->site;
    // A whole block is copied as it stands; single sub-records are found
    // through the payload's directory, which must fit the payload.
    if (len != 0 && len != idx->size && !sound_directory(payload, len)) return OBS_BAD_SITE_MSG;
    const bool locked = idx->lock && TLWWriteLock(idx->lock) == 0;
    const uint32_t before = change_count(idx);
    // A length equal to the indexed total replaces the whole block. A zero length changes nothing,
    // though the event below is still signalled.
    if (len == idx->size) {
        std::memcpy(idx->block, payload, len);
    } else if (len != 0) {
        const uint32_t count = ObsSiteGetU32(payload, OBS_SITE_HDR_COUNT);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t off = ObsSiteGetU32(payload, OBS_SITE_HDR_DIR + 4 * i);
            const int k = ObsSiteTypeIndex(ObsSiteGetU16(payload, off));
            // Unknown types, and types missing from the local block, are skipped. Each copy is
            // clipped to the smaller of the two sizes, so local offsets and sizes stay fixed.
            if (k < 0 || !idx->rec[k]) continue;
            const uint16_t size = ObsSiteGetU16(payload, off + 4);
            std::memcpy(idx->rec[k], payload + off, size < idx->rec_size[k] ? size : idx->rec_size[k]);
        }
    }
    // Follow-up work runs only when the station record's change counter differs after the copy,
    // that is, when the payload brought a different counter value.
    if (change_count(idx) != before) {
        sync_station_name(c);
        // The marker position becomes the station only in station mode 0; its result is not
        // checked.
        if (ObsGetStaMode(c) == 0) ObsSetStaFromSiteInfo(c);
        ObsBuildSigBiases(c);
        note_site_change(c);
    }
    // The event is signalled for every accepted message while the control is shared.
    if (c->shared && c->counter_event) TLWSetEvent(c->counter_event);
    if (locked) TLWWriteUnlock(idx->lock);
    return 0;
}

void ObsMarkSiteInfoChanged(ObsCtl* c) {
    if (c && c->site_change) c->site_change->changed = 1;
}

int ObsFillSigDefaults(ObsCnoTable* t) {
    if (!t) return OBS_NO_CNO_TABLE;
    float& global = t->value[0][0][0];
    // Defaults cascade: an unset value (zero or below) takes 20 globally, and each lower level
    // takes its parent's value. With global 0, a system at 35 and its frequencies unset, those
    // frequencies and their signals all become 35.
    if (global <= 0) global = 20.0f;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        float& sv = t->value[s + 1][0][0];
        if (sv <= 0) sv = global;
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
            // Index 0 on each level holds that level's default, which is why the table indices are
            // offset by one.
            float& fv = t->value[s + 1][f + 1][0];
            if (fv <= 0) fv = sv;
            for (int g = 0; g < GNSS_SIG_COUNT[s][f]; ++g) {
                float& gv = t->value[s + 1][f + 1][g + 1];
                if (gv <= 0) gv = fv;
            }
        }
    }
    return 0;
}

float ObsCnoThreshold(const ObsCnoTable* t, int sys, int frq, int sig, float* value) {
    // Out-of-range arguments, or a null table, yield 0.
    float v = 0.0f;
    if (t && sys >= 0 && sys < GNSS_SYS_COUNT && frq >= 0 && frq < GNSS_FRQ_COUNT[sys] && sig >= 0 &&
        sig < GNSS_SIG_COUNT[sys][frq])
        v = t->value[sys + 1][frq + 1][sig + 1];
    if (value) *value = v;
    return v;
}

void ObsSelInit(ObsSel* sel) {
    // Resets every mask to zero.
    if (sel) *sel = ObsSel{};
}
void ObsSelAddSys(ObsSel* sel, int sys) {
    if (sel && sys >= 0 && sys < GNSS_SYS_COUNT) sel->systems |= uint16_t(1u << sys);
}
void ObsSelAddFrq(ObsSel* sel, int sys, int frq) {
    if (sel && sys >= 0 && sys < GNSS_SYS_COUNT && frq >= 0 && frq < GNSS_FRQ_COUNT[sys])
        sel->frqs[sys] |= uint16_t(1u << frq);
}
void ObsSelAddKind(ObsSel* sel, int kind) {
    // Only kinds 0–3 are accepted.
    if (sel && kind >= 0 && kind < 4) sel->kinds |= uint16_t(1u << kind);
}

namespace {
uint32_t* sel_word(ObsSel* sel, int sys, int frq, int sig, int kind, uint32_t* bit) {
    if (!sel || sys < 0 || sys >= GNSS_SYS_COUNT || frq < 0 || frq >= GNSS_FRQ_COUNT[sys] || sig < 0 ||
        sig >= GNSS_SIG_COUNT[sys][frq] || kind < 0 || kind >= 4)
        return nullptr;
    *bit = 1u << (GNSS_SIG_OFFSET[sys][frq] + sig);
    return &sel->sigs[sys][kind];
}
}  // namespace

void ObsSelAddSig(ObsSel* sel, int sys, int frq, int sig, int kind) {
    uint32_t bit = 0;
    // Invalid arguments leave the selection unchanged.
    if (uint32_t* w = sel_word(sel, sys, frq, sig, kind, &bit)) *w |= bit;
}
void ObsSelDelSig(ObsSel* sel, int sys, int frq, int sig, int kind) {
    uint32_t bit = 0;
    if (uint32_t* w = sel_word(sel, sys, frq, sig, kind, &bit)) *w &= ~bit;
}
