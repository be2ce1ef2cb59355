/*
 * Carries phase tracking from the previous epoch into the current one. GnssObsCarryOver runs once
 * per epoch header, guarded by a header flag. It sets the header's data interval and then starts
 * fresh arcs for every satellite or, when the previous epoch is close enough, walks system,
 * satellite, frequency and signal, matching each in prev. GnssObsSelect* calls return 0 when prev
 * has the item. Matched signals with an unbroken phase get the tracked cycle offset, arc number
 * and summed lock time. Other phase-valid signals get a new arc through GnssObsResetPhaseArc,
 * which aligns the phase to the reference range by whole cycles and may report the event through
 * the control's callback.
 */
#include "gnss_base/gnss_obs_carry.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include "gnss_base/gnss_consts.h"

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_tables.h"

namespace {

// Ceiling for lock times and the stored data interval.
constexpr uint32_t kMaxLock = 0xFFFFFFFFu;

double epoch_seconds(const GnssObsEpochTime* t) { return double(t->week) * GNSS_WEEK_SECONDS + t->seconds; }

// Wavelength of a frequency of the satellite at the cursor; 0 for a GLONASS
// FDMA band without channel.
double wavelength_of(const GnssObsIter* it, int sys, int frq) {
    return GnssWavelength(sys, frq, GnssObsSatObs(it)->glo_chn);
}

// A GLONASS satellite with an unknown channel has no wavelength, so its phases are dropped instead
// of aligned.
bool no_channel(const GnssObsIter* it, int sys) {
    return sys == GNSS_SYS_GLO && GnssObsSatObs(it)->glo_chn == GLO_CHN_UNKNOWN;
}

// Phases of the current frequency become invalid unless the control keeps
// them.
void drop_phases(GnssObsIter* it) {
    if (it->control && it->control->keep_phase) return;
    for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g))
        GnssObsSigObs(it)->flags &= ~uint32_t(GNSS_OBS_SIG_PHASE);
}

// A new arc for every phase-valid signal of the current frequency (the
// tracking part stands on that frequency).
int new_arcs(GnssObsIter* it, int sys, int slot, int frq) {
    const double wl = wavelength_of(it, sys, frq);
    const double ref = GnssObsSatObs(it)->ref_range;
    for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) {
        // The tracking cursor must stand on the signal before its track record is read; a failure
        // aborts the whole carry-over.
        const int rc = GnssObsTrackSelectSig(it, 1, g);
        if (rc) return rc;
        GnssObsSigRec* s = GnssObsSigObs(it);
        if (!(s->flags & GNSS_OBS_SIG_PHASE)) continue;
        GnssObsTrackSigRec* t = GnssObsTrackSigObs(it);
        t->last_lock = s->arc;
        GnssObsResetPhaseArc(it, s, t, 0, GNSS_OBS_ARC_NEW, sys, ref, wl, slot, frq, g);
    }
    return 0;
}

// Every frequency of the current satellite as on a new satellite.
int new_satellite(GnssObsIter* it, int sys, int slot) {
    // Satellites without a reference range get no arcs, and their phases stay as they are.
    if (!(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_REF_RANGE)) return 0;
    for (int f = GnssObsNextFrq(it, -1); f >= 0; f = GnssObsNextFrq(it, f)) {
        int rc = GnssObsTrackSelectFrq(it, 1, sys, f);
        if (rc) return rc;
        if (no_channel(it, sys)) {
            drop_phases(it);
            continue;
        }
        if ((rc = new_arcs(it, sys, slot, f))) return rc;
    }
    return 0;
}

uint32_t add_lock(int64_t dtms, uint32_t prev) {
    // Clamped to 0..kMaxLock. Example: prev 4000 and dtms 1000 give 5000.
    const int64_t v = dtms + int64_t(prev);
    return v < 0 ? 0 : (v > int64_t(kMaxLock) ? kMaxLock : uint32_t(v));
}

bool is_slip(uint32_t mode, const GnssObsSigRec* s, const GnssObsTrackSigRec* t, int64_t dtms) {
    // Slip test by mode. The loss-of-lock flag, an arc indicator other than the last one seen, or
    // a lock time shorter than the epoch gap counts as a slip. Example: lock 800 ms with a gap of
    // 1000 ms is a slip. Unknown modes never slip.
    switch (mode & GNSS_OBS_SLIP_MODE_BITS) {
        case GNSS_OBS_SLIP_LOSS_FLAG: return (s->flags & GNSS_OBS_SIG_LOSS_OF_LOCK) != 0;
        case GNSS_OBS_SLIP_INDICATOR: return t->last_lock != s->arc;
        case GNSS_OBS_SLIP_LOCK_TIME: return int64_t(s->lock_time) < dtms;
        default: return false;
    }
}

// Signals of a frequency present in both epochs; the tracking part stands on
// the frequency, prev on the same frequency.
int carry_signals(GnssObsIter* cur, GnssObsIter* prev, int sys, int slot, int frq, int64_t dtms) {
    const double wl = wavelength_of(cur, sys, frq);
    const double ref = GnssObsSatObs(cur)->ref_range;
    const uint32_t mode = cur->control ? cur->control->mode : 0;
    for (int g = GnssObsNextSig(cur, -1); g >= 0; g = GnssObsNextSig(cur, g)) {
        const int rc = GnssObsTrackSelectSig(cur, 1, g);
        if (rc) return rc;
        GnssObsSigRec* s = GnssObsSigObs(cur);
        GnssObsTrackSigRec* t = GnssObsTrackSigObs(cur);
        // Nonzero means prev lacks this signal, so a phase-valid signal starts a new arc.
        if (GnssObsSelectSigOfFrq(prev, 0, sys, frq, g)) {
            if (s->flags & GNSS_OBS_SIG_PHASE) {
                t->last_lock = s->arc;
                GnssObsResetPhaseArc(cur, s, t, 0, GNSS_OBS_ARC_NEW, sys, ref, wl, slot, frq, g);
            }
            continue;
        }
        const GnssObsSigRec* p = GnssObsSigObs(prev);
        s->flags |= GNSS_OBS_SIG_IN_PREVIOUS;
        const bool code_change = (s->flags & GNSS_OBS_SIG_CODE) && (p->flags & GNSS_OBS_SIG_CODE);
        const double dcode = code_change ? s->code - p->code : 0.0;
        if (!(s->flags & GNSS_OBS_SIG_PHASE)) continue;
        if (!(p->flags & GNSS_OBS_SIG_PHASE)) {
            t->last_lock = s->arc;
            GnssObsResetPhaseArc(cur, s, t, 0, GNSS_OBS_ARC_NEW, sys, ref, wl, slot, frq, g);
            continue;
        }
        // Tested before last_lock is overwritten, because the indicator mode compares the two.
        const bool slip = is_slip(mode, s, t, dtms);
        t->last_lock = s->arc;
        if (slip) {
            GnssObsResetPhaseArc(cur, s, t, 0, GNSS_OBS_ARC_SLIP, sys, ref, wl, slot, frq, g);
            continue;
        }
        // An unbroken arc keeps the whole-cycle offset found at its last reset, so the phase
        // continues near the reference range.
        s->phase += double(t->cycle_offset) * wl;
        s->arc = static_cast<uint16_t>(t->arc_counter);
        s->lock_time = add_lock(dtms, p->lock_time);
        // On continuous tracking, code and phase change alike, so jump stays near zero. A large
        // value is only printed when debugging is on.
        const double jump = dcode - (s->phase - p->phase);
        // A phase that has drifted past the limit from the reference range is realigned, adding to
        // the stored offset instead of replacing it.
        if (std::fabs(s->phase - ref) > GNSS_OBS_REALIGN_LIMIT)
            GnssObsResetPhaseArc(cur, s, t, 1, GNSS_OBS_ARC_REALIGN, sys, ref, wl, slot, frq, g);
        if (code_change && GnssObsGetDebug() >= 1 && std::fabs(jump) > GNSS_OBS_MSEC_JUMP_LIMIT)
            std::printf("%s Possible MSec Jump at: %010.3lf with %.3lf %.3lf\n",
                        cur->control ? cur->control->station : "", cur->epoch->time->seconds, dcode, jump);
    }
    return 0;
}

// Frequencies of a satellite present in both epochs (prev stands on it).
int carry_frequencies(GnssObsIter* cur, GnssObsIter* prev, int sys, int slot, int64_t dtms) {
    for (int f = GnssObsNextFrq(cur, -1); f >= 0; f = GnssObsNextFrq(cur, f)) {
        int rc = GnssObsTrackSelectFrq(cur, 1, sys, f);
        if (rc) return rc;
        if (no_channel(cur, sys)) {
            drop_phases(cur);
            continue;
        }
        if (GnssObsSelectFrq(prev, 0, sys, f)) {
            if ((rc = new_arcs(cur, sys, slot, f))) return rc;
            continue;
        }
        GnssObsFrqObs(cur)->flags |= GNSS_OBS_FRQ_IN_PREVIOUS;
        if ((rc = carry_signals(cur, prev, sys, slot, f, dtms))) return rc;
    }
    return 0;
}

int carry_from_previous(GnssObsIter* cur, GnssObsIter* prev, int64_t dtms) {
    int rc;
    for (int s = GnssObsNextSys(cur, -1); s >= 0; s = GnssObsNextSys(cur, s)) {
        if ((rc = GnssObsTrackSelectSys(cur, 1, s))) return rc;
        const bool prev_sys = GnssObsSelectSys(prev, 0, s) == 0;
        for (int v = GnssObsNextSat(cur, -1); v >= 0; v = GnssObsNextSat(cur, v)) {
            if ((rc = GnssObsTrackSelectSat(cur, 1, s, v))) return rc;
            if (!prev_sys || GnssObsSelectSat(prev, 0, s, v)) {
                if ((rc = new_satellite(cur, s, v))) return rc;
                continue;
            }
            GnssObsSatRec* sat = GnssObsSatObs(cur);
            sat->flags |= GNSS_OBS_SAT_IN_PREVIOUS;
            if (!(sat->flags & GNSS_OBS_SAT_REF_RANGE)) continue;
            if (!(GnssObsSatObs(prev)->flags & GNSS_OBS_SAT_REF_RANGE))
                rc = new_satellite(cur, s, v);
            else
                rc = carry_frequencies(cur, prev, s, v, dtms);
            if (rc) return rc;
        }
    }
    return 0;
}

int start_all(GnssObsIter* cur) {
    int rc;
    for (int s = GnssObsNextSys(cur, -1); s >= 0; s = GnssObsNextSys(cur, s)) {
        if ((rc = GnssObsTrackSelectSys(cur, 1, s))) return rc;
        for (int v = GnssObsNextSat(cur, -1); v >= 0; v = GnssObsNextSat(cur, v)) {
            if (!(GnssObsSatObs(cur)->flags & GNSS_OBS_SAT_REF_RANGE)) continue;
            if ((rc = GnssObsTrackSelectSat(cur, 1, s, v))) return rc;
            if ((rc = new_satellite(cur, s, v))) return rc;
        }
    }
    return 0;
}

}  // namespace

int64_t GnssObsTimeToMs(int week, double seconds, double step) {
    // Rounds to the step and then wraps into the week. Example: step 0.01 and 12.3449 s give 12.34
    // s and 12340 ms into the week.
    double t = step > 0.0 ? std::floor(seconds / step + 0.5) * step : seconds;
    int64_t w = week;
    if (t < 0.0 || t >= GNSS_WEEK_SECONDS) {
        const double k = std::floor(t / GNSS_WEEK_SECONDS);
        w += int64_t(k);
        t -= GNSS_WEEK_SECONDS * k;
    }
    return w * GNSS_MS_PER_WEEK + int64_t(std::floor(1000.0 * t + 0.5));
}

void GnssObsResetPhaseArc(GnssObsIter* it, GnssObsSigRec* sig, GnssObsTrackSigRec* track, int add, int reason, int sys,
                          double ref_range, double wavelength, int slot, int frq, int sig_index) {
    if (!sig || !track) return;
    int64_t n = 0;
    if (wavelength > 0.0) {
        // Whole cycles that bring the phase nearest the reference range. Example: reference 1000,
        // phase 10 and wavelength 0.2 give 4950 cycles, so the phase becomes 1000. Non-finite or
        // huge counts stay 0, so the int64_t conversion stays in range.
        const double cycles = std::floor((ref_range - sig->phase) / wavelength + 0.5);
        if (std::isfinite(cycles) && std::fabs(cycles) < 9e15) n = int64_t(cycles);
    }
    track->cycle_offset = add ? track->cycle_offset + n : n;
    sig->phase += double(n) * wavelength;
    ++track->arc_counter;
    sig->arc = static_cast<uint16_t>(track->arc_counter);
    // Every reset marks loss of lock and restarts the lock time at 1.
    sig->flags |= GNSS_OBS_SIG_LOSS_OF_LOCK;
    sig->lock_time = 1;

    const GnssObsCtlParams* c = it ? it->control : nullptr;
    // The event is sent only when the callback is enabled and the system, frequency and signal
    // fall inside the tables' ranges.
    if (!c || !c->reset_enabled || !c->reset_func || sys < 0 || sys >= GNSS_SYS_COUNT) return;
    if (frq < 0 || frq >= GNSS_FRQ_COUNT[sys] || sig_index < 0 || sig_index >= GNSS_SIG_COUNT[sys][frq]) return;
    GnssObsPhaseEvent ev{};
    ev.event = 256;
    ev.reason = static_cast<uint8_t>(reason);
    ev.sys = static_cast<uint8_t>(sys);
    ev.sys_letter = GNSS_SYS_LETTER[sys];
    if (it->epoch && it->epoch->time) {
        ev.week = static_cast<uint16_t>(it->epoch->time->week);
        ev.seconds = it->epoch->time->seconds;
    }
    std::snprintf(ev.station, sizeof ev.station, "%s", c->station);
    // The satellite number is the slot plus the system's first PRN; frequency and signal are sent
    // 1-based.
    ev.sat_number = static_cast<uint16_t>(slot + GNSS_FIRST_PRN[sys]);
    ev.frq = static_cast<uint8_t>(frq + 1);
    ev.sig = static_cast<uint8_t>(sig_index + 1);
    c->reset_func(c->reset_user, &ev);
}

int GnssObsCarryOver(GnssObsIter* cur, GnssObsIter* prev) {
    if (!cur || !cur->epoch || !cur->epoch->header) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = cur->epoch->header;
    // A header already carried over returns at once, so repeated calls do not advance the arcs
    // twice.
    if (h->flags & GNSS_OBS_HDR_CARRIED_OVER) return 0;
    if (!cur->track) return GNSS_OBS_NO_CURSOR;
    h->flags |= GNSS_OBS_HDR_CARRIED_OVER;
    // Positions may be stale when the container was emptied meanwhile.
    GnssObsClearPos(&cur->track_pos);

    const GnssObsEpochTime* tn = cur->epoch->time;
    const GnssObsEpochTime* tp = (prev && prev->epoch) ? prev->epoch->time : nullptr;
    const double dt = tp ? epoch_seconds(tn) - epoch_seconds(tp) : 0.0;
    // No previous time, a previous week of 0, or a gap not below the limit starts every arc
    // afresh. The negated comparison also catches a NaN gap.
    if (!tp || tp->week == 0 || !(std::fabs(dt) < GNSS_OBS_PREV_MAX_DT)) return start_all(cur);

    const int64_t dtms = int64_t(std::floor(1000.0 * dt + 0.5));
    // Difference in ms after rounding both times to 10 ms.
    const int64_t d = GnssObsTimeToMs(tn->week, tn->seconds, 0.01) - GnssObsTimeToMs(tp->week, tp->seconds, 0.01);
    const uint32_t pi = prev->epoch->header->data_interval;
    // Keeps the previous interval when the difference is not positive or the previous nonzero
    // interval is smaller; otherwise it stores the difference, clamped.
    if (d <= 0 || (pi != 0 && pi < d))
        h->data_interval = pi;
    else
        h->data_interval = d > int64_t(kMaxLock) ? kMaxLock : uint32_t(d);
    return carry_from_previous(cur, prev, dtms);
}
