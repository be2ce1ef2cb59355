// STEC rover, ionosphere aiding and the STEC post-filter.
#include "gnss_obsctl/gnss_stec.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fixed_text.h"
#include "gnss_base/gnss_consts.h"
#include "ssr_filter_core/kx_kf.h"

namespace {

// An update whose epoch lies less than this after the previous rover epoch returns
// GNSS_OBS_STEC_NOT_NEWER, after the ring has already advanced to an empty entry with the new
// time.
constexpr double kMinEpochStep = 0.00051;  // s between two rover epochs
// A satellite's arc stays continuous only while its STEC changes by less than this between
// consecutive rover epochs; a larger step restarts its continuity at 0 ms.
constexpr double kContinuityJump = 0.25;   // TECU
constexpr double kDefaultMaxDt = 2.1;      // s
// Process noise, rate time constant and measurement variance that the post-filter passes to
// GnssObsUpdateSTECFilter for every satellite.
constexpr double kPostfilterQ = 1e-4;      // (TECU/s)^2
constexpr double kPostfilterTau = 300.0;   // s
constexpr double kPostfilterR = 0.25;      // TECU^2
// Enters only the mapping-rate column of the SPF lines, never the filter or the observations.
constexpr double kMappingRateFactor = 0.9409158050221565;

// a minus b in seconds across week boundaries; with 604800 s per week, week 2001 at 10 s minus
// week 2000 at 604790 s gives 604800 + (10 - 604790) = 20 s.
double time_diff(uint16_t week_a, double sec_a, uint16_t week_b, double sec_b) {
    return (double(week_a) - double(week_b)) * GNSS_WEEK_SECONDS + (sec_a - sec_b);
}

// floor(1000 dt + 0.5) in milliseconds, saturated to the 32-bit range.
uint32_t to_ms(double dt) {
    const double ms = std::floor(1000.0 * dt + 0.5);
    // Negative and NaN gaps give 0; 0.0014 s gives floor(1.4 + 0.5) = 1 ms.
    if (!(ms > 0.0)) return 0;
    return ms >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(ms);
}

// The slot must be below 64, the width of a system's mask.
bool has_sat(const uint64_t* sets, int sys, int slot) { return (sets[sys] >> slot) & 1u; }

int sat_number(int sys, int slot) { return slot + GNSS_FIRST_PRN[sys] - GNSS_NUM_OFFSET[sys]; }

// Time of the cursor's epoch in the rover's form.
void epoch_time(const GnssObsIter* it, uint16_t* week, double* seconds) {
    const GnssObsEpochTime* t = GnssObsGetEpochTime(it);
    *week = uint16_t(t->week);
    *seconds = t->seconds;
}

// Value records are released through the table before the table itself, then the entry.
void free_epoch(GnssObsSTECRoverEpoch* e) {
    if (!e) return;
    if (e->values) {
        GnssTabFreeSatPtrs(reinterpret_cast<void***>(e->values));
        GnssTabFree(reinterpret_cast<void**>(&e->values));
    }
    std::free(e);
}

// Entries are added in ring order, so only the first filled ones exist; resetting the counters
// leaves a rover that reads as having no ring.
void free_ring(GnssObsSTECRover* r) {
    if (r->ring)
        for (int i = 0; i < r->filled; ++i) free_epoch(r->ring[i]);
    std::free(r->ring);
    r->ring = nullptr;
    r->capacity = r->filled = r->current = 0;
}

// Records of satellites no longer in the mask may still hold old values, so the mask decides, not
// the pointer.
const GnssObsSTECValue* value_of(const GnssObsSTECRoverEpoch* e, int sys, int slot) {
    return has_sat(e->sats, sys, slot) ? e->values[sys][slot] : nullptr;
}

// The ring entry closest in time to t: scanning back from the current entry
// until an entry is not closer than the best so far. Null for an empty ring.
const GnssObsSTECRoverEpoch* closest_entry(const GnssObsSTECRover* r, uint16_t week, double seconds, double* dist) {
    const GnssObsSTECRoverEpoch* best = nullptr;
    double best_d = 0.0;
    if (r && r->ring)
        for (int k = 0; k < r->filled; ++k) {
            // Walks backwards from the current entry with wrap-around, newest first; k = 1 with
            // current 0 and capacity 60 gives entry 59.
            const GnssObsSTECRoverEpoch* e = r->ring[(r->current + r->capacity - k) % r->capacity];
            const double d = std::fabs(time_diff(e->week, e->seconds, week, seconds));
            // Times rise along the ring, so the distance falls and then rises; the first entry
            // that is not closer ends the scan. Times 10, 11, 12 and t = 10.8 give 1.2, 0.2, 0.8
            // and pick 11. On a tie the newer entry is kept.
            if (best && !(d < best_d)) break;
            best = e;
            best_d = d;
        }
    *dist = best_d;
    return best;
}

// The time t minus age seconds as week and seconds of week.
void time_minus(uint16_t week, double seconds, int age, uint16_t* w, double* s) {
    // Week 2000 at 5 s less age 10 gives -5 s, normalised to 604795 s of week 1999; a negative age
    // moves forward and the second loop handles that roll-over.
    double sec = seconds - age;
    int wk = week;
    while (sec < 0.0) {
        sec += GNSS_WEEK_SECONDS;
        --wk;
    }
    while (sec >= GNSS_WEEK_SECONDS) {
        sec -= GNSS_WEEK_SECONDS;
        ++wk;
    }
    *w = uint16_t(wk);
    *s = sec;
}

// The post-filter's lines of one epoch, written to stdout in blocks.
struct LineBuffer {
    // The buffer holds four line rooms; a line is only started while a whole room is free.
    static constexpr int kLineRoom = 4096;  // one line with six numbers of any size
    char buf[4 * kLineRoom];
    int n = 0;
    // Lines still held are written when the buffer leaves scope, early returns of the post-filter
    // included.
    ~LineBuffer() { flush(); }
    void flush() {
        if (n) std::fwrite(buf, 1, size_t(n), stdout);
        n = 0;
    }
};

// Appends "SPF %.3f  %c%2.2d  %.4f  %.4f  %.8f %.9f  %.4f\n", built without
// printf: it is printed for every satellite of every epoch.
void spf_line(LineBuffer& out, double seconds, int sys, int slot, double raw, double vertical, double m, double rate,
              double filtered) {
    using gnss_obsctl_detail::put_fixed;
    // Flushing first guarantees the line about to be built has kLineRoom bytes behind it.
    if (out.n > int(sizeof(out.buf)) - LineBuffer::kLineRoom) out.flush();
    char* line = out.buf + out.n;
    const int cap = LineBuffer::kLineRoom;
    int n = 0;
    auto text = [&](const char* t) {
        while (*t) line[n++] = *t++;
    };
    auto number = [&](double v, int d) { n += put_fixed(line + n, 400, v, d); };
    text("SPF ");
    number(seconds, 3);
    text("  ");
    line[n++] = GNSS_SYS_LETTER[sys];
    const int num = sat_number(sys, slot);
    // Fast path for two-digit numbers; other values, such as 123 or a negative one, still get
    // printf's "%2.2d" form.
    if (num >= 0 && num < 100) {
        line[n++] = char('0' + num / 10);
        line[n++] = char('0' + num % 10);
    } else {
        n += std::snprintf(line + n, size_t(cap - n), "%2.2d", num);
    }
    text("  ");
    number(raw, 4);
    text("  ");
    number(vertical, 4);
    text("  ");
    number(m, 8);
    text(" ");
    number(rate, 9);
    text("  ");
    number(filtered, 4);
    text("\n");
    // The line is committed only once complete.
    out.n += n;
}

// Moves every code of the satellite at the cursor by the delay of tec TECU
// and every phase by its negative; phases held in cycles move by the delay
// over the wavelength. GLONASS FDMA bands of a satellite without channel
// have no delay factor (0) and stay as they are.
void apply_iono(GnssObsIter* it, double tec) {
    const GnssObsSatRec* sat = GnssObsSatObs(it);
    const int sys = sat->sys;
    for (int f = GnssObsNextFrq(it, -1); f >= 0; f = GnssObsNextFrq(it, f)) {
        // Delay of tec TECU in metres on this band; a zero factor leaves the band unchanged.
        const double delay = GnssIonoFactor(sys, f, sat->glo_chn) * tec;
        for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) {
            GnssObsSigRec* s = GnssObsSigObs(it);
            if (s->flags & GNSS_OBS_SIG_PHASE) {
                // Phases in metres move by the delay itself, phases in cycles by delay over
                // wavelength; a non-positive wavelength leaves a cycle phase unchanged.
                if (!(s->flags & GNSS_OBS_SIG_CYCLES)) {
                    s->phase -= delay;
                } else {
                    const double lambda = GnssWavelength(sys, f, sat->glo_chn);
                    if (lambda > 0.0) s->phase -= delay / lambda;
                }
            }
            // Tested independently of the phase flag, so a signal carrying both has both moved.
            if (s->flags & GNSS_OBS_SIG_CODE) s->code += delay;
        }
    }
}

// The phase pair of the satellite at the cursor: the first signal with a
// valid phase of the first and of the last such frequency. Phases in metres.
struct PhasePair {
    int frq[2];
    const GnssObsSigRec* sig[2];
    double phase[2];
};

bool phase_pair(GnssObsIter* it, PhasePair* p) {
    int count = 0;
    // One entry per frequency: slot 0 keeps the first frequency with a phase and slot 1 is
    // overwritten by each later one, so it ends on the last; the break leaves the signal loop
    // after the frequency's first phase.
    for (int f = GnssObsNextFrq(it, -1); f >= 0; f = GnssObsNextFrq(it, f))
        for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) {
            const GnssObsSigRec* s = GnssObsSigObs(it);
            if (!(s->flags & GNSS_OBS_SIG_PHASE)) continue;
            const int k = count ? 1 : 0;
            p->frq[k] = f;
            p->sig[k] = s;
            ++count;
            break;
        }
    // Fewer than two frequencies with a phase give no geometry-free pair.
    if (count < 2) return false;
    const GnssObsSatRec* sat = GnssObsSatObs(it);
    for (int k = 0; k < 2; ++k) {
        const GnssObsSigRec* s = p->sig[k];
        const bool cycles = (s->flags & GNSS_OBS_SIG_CYCLES) != 0;
        // A GLONASS satellite without a known channel cannot convert cycles, and an FDMA band of
        // it has no delay factor, so such a pair is refused.
        if (sat->sys == GNSS_SYS_GLO && sat->glo_chn == GLO_CHN_UNKNOWN &&
            (cycles || (p->frq[k] < GLO_FRQ_COUNT && GLO_FRQ_FDMA[p->frq[k]])))
            return false;
        p->phase[k] = cycles ? s->phase * GnssWavelength(sat->sys, p->frq[k], sat->glo_chn) : s->phase;
    }
    return true;
}

// The value record of a satellite in a new ring epoch: its own, else one of
// a satellite this entry holds neither now nor from a revolution ago, else a
// new one. Zeroed; null when memory runs out.
GnssObsSTECValue* take_value(GnssObsSTECRoverEpoch* e, int sys, int slot) {
    // Reuse order: the satellite's own record, then a record of a satellite absent from both sats
    // and old_sats, so no record still read through old_sats is taken, then a fresh allocation.
    GnssObsSTECValue* v = e->values[sys][slot];
    if (!v)
        v = static_cast<GnssObsSTECValue*>(
            GnssTabTakeFirstUnmasked(reinterpret_cast<void***>(e->values), e->sats, e->old_sats));
    if (!v) v = static_cast<GnssObsSTECValue*>(std::malloc(sizeof(GnssObsSTECValue)));
    if (!v) return nullptr;
    *v = GnssObsSTECValue{};
    e->values[sys][slot] = v;
    return v;
}

}  // namespace

// ------------------------------------------------------------------ rover

int GnssObsInitSTECRoverRing(uint16_t length, GnssObsSTECRover* rover) {
    // Checked before freeing, so a rover asked for length 0 keeps its current ring.
    if (!rover || length == 0) return GNSS_OBS_NO_STEC_RING;
    free_ring(rover);
    rover->ring = static_cast<GnssObsSTECRoverEpoch**>(std::calloc(length, sizeof(GnssObsSTECRoverEpoch*)));
    // The old ring is already gone here, so the rover is left without ring and with capacity 0.
    if (!rover->ring) return GNSS_OBS_NO_MEMORY;
    rover->capacity = length;
    return 0;
}

int GnssObsNewSTECRover(uint16_t length, GnssObsSTECRover** rover) {
    // Any earlier rover is released first, so on every failure *rover is null.
    GnssObsFreeSTECRover(rover);
    if (length == 0) return GNSS_OBS_NO_STEC_RING;
    auto* r = static_cast<GnssObsSTECRover*>(std::calloc(1, sizeof(GnssObsSTECRover)));
    if (!r) return GNSS_OBS_NO_MEMORY;
    const int rc = GnssObsInitSTECRoverRing(length, r);
    if (rc != 0) {
        GnssObsFreeSTECRover(&r);
        return rc;
    }
    *rover = r;
    return 0;
}

void GnssObsFreeSTECRover(GnssObsSTECRover** rover) {
    if (!rover || !*rover) return;
    free_ring(*rover);
    std::free(*rover);
    *rover = nullptr;
}

int GnssObsNextSTECRoverEpoch(GnssObsSTECRover* r, uint16_t week, double seconds, GnssObsSTECRoverEpoch** out,
                              GnssObsSTECRoverEpoch** prev) {
    *out = nullptr;
    *prev = nullptr;
    // out and prev are cleared first, so callers see null on every error.
    if (!r || !r->ring || r->capacity == 0) return GNSS_OBS_NO_STEC_RING;
    // The entry current before advancing; in a full ring of one entry it is also the entry
    // returned.
    if (r->filled) *prev = r->ring[r->current];
    GnssObsSTECRoverEpoch* e;
    // While growing, a new entry is appended and becomes current; once full, the entry after the
    // current one is the oldest and is reused with its value table.
    if (r->filled < r->capacity) {
        e = static_cast<GnssObsSTECRoverEpoch*>(std::calloc(1, sizeof(GnssObsSTECRoverEpoch)));
        if (!e) return GNSS_OBS_NO_MEMORY;
        if (GnssTabNewSatTable(reinterpret_cast<void**>(&e->values), sizeof(GnssObsSTECValue*), nullptr) != 0) {
            std::free(e);
            return GNSS_OBS_NO_MEMORY;
        }
        r->current = r->filled;
        r->ring[r->filled++] = e;
    } else {
        r->current = uint16_t((r->current + 1) % r->capacity);
        e = r->ring[r->current];
    }
    // The sets move to old_sats, so records of a revolution ago stay reachable while the new
    // epoch's satellites are filled.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        e->old_sats[s] = e->sats[s];
        e->sats[s] = 0;
    }
    e->week = week;
    e->seconds = seconds;
    *out = e;
    return 0;
}

int GnssObsUpdateSTECRover(GnssObsIter* it, GnssObsSTECRover** rover) {
    if (!rover) return GNSS_OBS_NO_STEC_RING;
    if (!*rover) {
        const int rc = GnssObsNewSTECRover(GNSS_STEC_RING_DEFAULT, rover);
        if (rc != 0) return rc;
    }
    uint16_t week;
    double seconds;
    epoch_time(it, &week, &seconds);
    GnssObsSTECRover* r = *rover;
    // The previous entry's time and sets are read before the ring advances:
    // a ring of one entry reuses it for the new epoch.
    const bool had_prev = r->ring && r->filled;
    const uint16_t prev_week = had_prev ? r->ring[r->current]->week : 0;
    const double prev_seconds = had_prev ? r->ring[r->current]->seconds : 0.0;
    GnssObsSTECRoverEpoch* e;
    GnssObsSTECRoverEpoch* prev;
    const int rc = GnssObsNextSTECRoverEpoch(r, week, seconds, &e, &prev);
    if (rc != 0) return rc;
    uint32_t dtms = 0;
    if (prev) {
        const double dt = time_diff(week, seconds, prev_week, prev_seconds);
        if (dt < kMinEpochStep) return GNSS_OBS_STEC_NOT_NEWER;
        dtms = to_ms(dt);
    }
    // With a ring of one entry, prev is e and its sets were just cleared, so the previous epoch's
    // satellites are found in old_sats.
    const uint64_t* prev_sats = !prev ? nullptr : prev == e ? e->old_sats : prev->sats;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        // A system that cannot be selected is skipped.
        if (GnssObsSelectSys(it, 0, sys) != 0) continue;
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
            PhasePair p;
            if (!phase_pair(it, &p)) continue;
            const int chn = GnssObsSatObs(it)->glo_chn;
            const double k1 = GnssIonoFactor(sys, p.frq[0], chn);
            const double k2 = GnssIonoFactor(sys, p.frq[1], chn);
            // Equal factors, both 0 for instance, would divide by zero.
            if (k2 == k1) continue;  // no geometry-free combination
            // A phase is shortened by k times the TEC, so L2 - L1 = -(k2 - k1) TEC plus constant
            // terms of the arc; aiding therefore uses only differences along a continuous arc.
            const double stec = -(p.phase[1] - p.phase[0]) / (k2 - k1);
            const GnssObsSTECValue* before =
                prev_sats && has_sat(prev_sats, sys, slot) ? prev->values[sys][slot] : nullptr;
            // Both signals must have been locked for at least the epoch gap: with dtms 1000, a
            // lock time of 800 ms breaks the arc, as does a step of 0.25 TECU or more.
            const bool continuous = before && p.sig[0]->lock_time >= dtms && p.sig[1]->lock_time >= dtms &&
                                    std::fabs(stec - before->stec) < kContinuityJump;
            // Saturates: a satellite in view for ever (geostationary) stays
            // continuous instead of wrapping after 49 days.
            const uint64_t continuity = continuous ? uint64_t(before->continuity_ms) + dtms : 0;
            // Continuity and STEC are computed before this call, because the record taken may be
            // the same one before points to, and it is zeroed.
            GnssObsSTECValue* v = take_value(e, sys, slot);
            if (!v) return GNSS_OBS_NO_MEMORY;
            v->continuity_ms = continuity > UINT32_MAX ? UINT32_MAX : uint32_t(continuity);
            v->stec = stec;
            e->sats[sys] |= uint64_t(1) << slot;
        }
    }
    return 0;
}

int GnssObsCalcEpoSatValuesSTECRover(GnssObsIter* it, GnssObsSTECRover** rover) {
    if (rover && *rover && (*rover)->ring && (*rover)->filled) {
        const GnssObsSTECRoverEpoch* cur = (*rover)->ring[(*rover)->current];
        uint16_t week;
        double seconds;
        epoch_time(it, &week, &seconds);
        // Exact time equality avoids adding the same epoch twice.
        if (cur->week == week && cur->seconds == seconds) return 0;
    }
    return GnssObsUpdateSTECRover(it, rover);
}

// ----------------------------------------------------------------- aiding

int IonoAiding(GnssObsIter* it, const GnssObsSTECRover* rover, const IonoAidingParams* params, int* aided, int* visited,
               int* max_age) {
    const IonoAidingParams defaults{0, 0, kDefaultMaxDt, 0};
    const IonoAidingParams& par = params ? *params : defaults;
    const double max_dt = par.max_dt > 0.0 ? par.max_dt : kDefaultMaxDt;
    int n_aided = 0, n_visited = 0, largest_age = 0;

    uint16_t week;
    double seconds;
    epoch_time(it, &week, &seconds);
    double dist;
    // The ring epoch nearest the virtual epoch; beyond max_dt it is dropped, and then no satellite
    // can be aided.
    const GnssObsSTECRoverEpoch* ref = closest_entry(rover, week, seconds, &dist);
    if (ref && dist > max_dt) ref = nullptr;
    if (par.verbosity > 1) std::printf("IonoAiding at %.3f\n", seconds);

    // Consecutive satellites with equal age reuse one lookup; INT_MIN forces the first, and at_age
    // and dtms carry over between satellites and systems.
    int last_age = INT_MIN;
    const GnssObsSTECRoverEpoch* at_age = nullptr;
    uint32_t dtms = 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        if (GnssObsSelectSys(it, 0, sys) != 0) continue;
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
            GnssObsSatRec* sat = GnssObsSatObs(it);
            // Excluded satellites are neither counted nor changed.
            if (sat->flags & GNSS_OBS_SAT_EXCLUDED) continue;
            ++n_visited;
            bool done = false, keep = false;
            const GnssObsSTECValue* vr = ref ? value_of(ref, sys, slot) : nullptr;
            if ((sat->iono_flags & GNSS_OBS_IONO_AIDABLE) && vr) {
                const int age = sat->iono_age;
                if (age != last_age) {
                    last_age = age;
                    uint16_t aw;
                    double as;
                    time_minus(week, seconds, age, &aw, &as);
                    double adist;
                    at_age = closest_entry(rover, aw, as, &adist);
                    if (at_age && adist <= max_dt) {
                        // dtms is the span between the two ring epochs; the satellite's arc at ref
                        // must cover it.
                        dtms = to_ms(std::fabs(time_diff(ref->week, ref->seconds, at_age->week, at_age->seconds)));
                        // Only ages that found a ring epoch count toward the largest age.
                        if (age > largest_age) largest_age = age;
                        if (par.verbosity) std::printf("IonoAiding at %.3f, age %d\n", seconds, age);
                    } else {
                        at_age = nullptr;
                        if (par.verbosity) std::printf("IonoAiding at %.3f, impossible, age %d\n", seconds, age);
                    }
                }
                keep = par.age_limit != 0 && age <= par.age_limit;
                const GnssObsSTECValue* va = at_age ? value_of(at_age, sys, slot) : nullptr;
                // Both times fall on the same ring epoch, so there is no change to add, yet the
                // satellite counts as aided.
                if (va && at_age == ref) {
                    done = true;
                } else if (va && vr->continuity_ms >= dtms) {
                    const double d = vr->stec - va->stec;
                    // A rover change d of 0.30 TECU with a model change of 0.10 gives 0.20 TECU
                    // added: codes lengthen, phases shorten.
                    const double corr = d - sat->iono_model_change;
                    done = true;
                    if (par.verbosity > 1)
                        std::printf("%c%2.2d  %10.3f  %7.3f  % 3d   %+6.1f %+6.1f %+6.1f\n", GNSS_SYS_LETTER[sys],
                                    sat_number(sys, slot), at_age->seconds, ref->seconds, age, 100.0 * d,
                                    100.0 * sat->iono_model_change, 100.0 * corr);
                    apply_iono(it, corr);
                }
            }
            // An unaided satellite is excluded only in mode 0 and only outside the age limit;
            // other modes leave it as it is.
            if (done)
                ++n_aided;
            else if (par.mode == 0 && !keep)
                sat->flags |= GNSS_OBS_SAT_EXCLUDED;
        }
    }
    if (aided) *aided = n_aided;
    if (visited) *visited = n_visited;
    if (max_age) *max_age = largest_age;
    return 0;
}

// ------------------------------------------------------------ STEC filter

int GnssObsNewSTECFilter(GnssObsSTECFilter** filter) {
    GnssObsFreeSTECFilter(filter);
    auto* f = static_cast<GnssObsSTECFilter*>(std::calloc(1, sizeof(GnssObsSTECFilter)));
    if (!f) return GNSS_OBS_NO_MEMORY;
    f->states = 2;
    // Initial variances: 10000 TECU^2 (a sigma of 100 TECU) on the TEC and 1 (TECU/s)^2 on its
    // rate.
    f->initial_variance[0] = 10000.0;
    f->initial_variance[1] = 1.0;
    // The one observation row: coefficient 1 on the TEC (parameter 1).
    static const double kTecCoef = 1.0;
    static const int64_t kTecParam = 1;
    // Any failure in the chain frees the partly built filter.
    if (kf_new(&f->filter, f->states, 1) != 0 ||
        kf_add_params(f->filter, f->states, 0, nullptr, f->initial_variance) < 1 ||
        kf_obs_new(&f->obs, 1, nullptr) != 0 ||
        kf_obs_add_segment(f->obs, 1, &kTecCoef, int64_t(reinterpret_cast<intptr_t>(&kTecParam))) != 0) {
        GnssObsFreeSTECFilter(&f);
        return GNSS_OBS_NO_MEMORY;
    }
    *filter = f;
    return 0;
}

void GnssObsFreeSTECFilter(GnssObsSTECFilter** filter) {
    if (!filter || !*filter) return;
    kf_obs_free(&(*filter)->obs);
    kf_free(&(*filter)->filter);
    std::free(*filter);
    *filter = nullptr;
}

int GnssObsUpdateSTECFilter(GnssObsSTECFilter* filter, uint16_t week, double seconds, double q, double tau, double z,
                            double r) {
    if (!filter || !filter->filter || !filter->obs) return GNSS_OBS_NO_STEC_FILTER;
    kf_filter* kf = filter->filter;
    double* X = kf->X;
    double* P = kf->P;
    // A filter that has never been updated has no time to propagate from,
    // and a time before the last update is not propagated backwards.
    const bool has_time = filter->week != 0 || filter->seconds != 0.0;
    double dt = has_time ? time_diff(week, seconds, filter->week, filter->seconds) : 0.0;
    if (!(dt > 0.0)) dt = 0.0;
    // g = exp(-dt/tau); dt 1 s and tau 300 s give about 0.99667, dt 0 gives 1 and nothing moves,
    // and below exp(-10) g is taken as 0.
    const double g = -dt / tau < -10.0 ? 0.0 : std::exp(-dt / tau);

    // The TEC advances with the rate before it decays; swapping these lines would change the
    // prediction.
    X[0] += X[1] * dt;
    X[1] *= g;

    // P' = F P F' + diag(0, (1 - g^2) q) with F = [[1, dt], [0, g]]: the
    // rate is a first-order Gauss-Markov process of variance q.
    const double p00 = P[kf_pidx(0, 0)], p01 = P[kf_pidx(0, 1)], p11 = P[kf_pidx(1, 1)];
    P[kf_pidx(0, 0)] = p00 + 2.0 * dt * p01 + dt * dt * p11;
    P[kf_pidx(0, 1)] = g * (p01 + dt * p11);
    // For large dt, g tends to 0 and the rate variance to q.
    P[kf_pidx(1, 1)] = g * g * p11 + (1.0 - g * g) * q;

    kf_obs_set(filter->obs, z, r);
    kf_obs_predict(kf, filter->obs);
    kf_obs_update(kf);
    return 0;
}

// ------------------------------------------------------------ post-filter

int GnssObsNewSTECPostfilter(GnssObsSTECPostfilter** pf) {
    GnssObsFreeSTECPostfilter(pf);
    auto* p = static_cast<GnssObsSTECPostfilter*>(std::calloc(1, sizeof(GnssObsSTECPostfilter)));
    if (!p) return GNSS_OBS_NO_MEMORY;
    if (GnssTabNewSatTable(reinterpret_cast<void**>(&p->filters), sizeof(GnssObsSTECFilter*), nullptr) != 0) {
        std::free(p);
        return GNSS_OBS_NO_MEMORY;
    }
    *pf = p;
    return 0;
}

void GnssObsFreeSTECPostfilter(GnssObsSTECPostfilter** pf) {
    if (!pf || !*pf) return;
    GnssObsSTECPostfilter* p = *pf;
    if (p->filters) {
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int i = 0; i < GNSS_SAT_COUNT[s]; ++i) GnssObsFreeSTECFilter(&p->filters[s][i]);
        GnssTabFree(reinterpret_cast<void**>(&p->filters));
    }
    std::free(p);
    *pf = nullptr;
}

int GnssObsApplySTECPostfilter(GnssObsIter* it, GnssObsSTECPostfilter* pf) {
    if (!pf || !pf->filters) return GNSS_OBS_NO_STEC_FILTER;
    uint16_t week;
    double seconds;
    epoch_time(it, &week, &seconds);
    // The header and the buffered lines both go to stdout, so the header appears before the
    // satellite lines.
    std::printf("STECPostfilter at %.3f\n", seconds);
    LineBuffer lines;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        if (GnssObsSelectSys(it, 0, sys) != 0) continue;
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
            const GnssObsSatRec* sat = GnssObsSatObs(it);
            // Only satellites carrying a slant ionosphere are filtered.
            if (!(sat->flags & GNSS_OBS_SAT_SLANT_IONO)) continue;
            const double m = sat->mapping;
            const double raw = sat->slant_iono;
            // Without a usable mapping factor the vertical value is not
            // finite and would spoil the satellite's filter for good.
            if (!(m > 0.0) || !std::isfinite(m) || !std::isfinite(raw)) continue;
            // A reference into the table, so a new filter is stored in place.
            GnssObsSTECFilter*& f = pf->filters[sys][slot];
            if (!f) {
                // Returning here leaves satellites already handled shifted; their lines are still
                // written by the buffer's destructor.
                if (GnssObsNewSTECFilter(&f) != 0) return GNSS_OBS_NO_MEMORY;
                pf->sats[sys] |= uint64_t(1) << slot;
            }
            const double vertical = raw / m;
            const int rc =
                GnssObsUpdateSTECFilter(f, week, seconds, kPostfilterQ, kPostfilterTau, vertical, kPostfilterR);
            if (rc != 0) return rc;
            // The time is stored after the update, as the update needs the previous one.
            f->week = week;
            f->seconds = seconds;
            // Slant value back from the filtered vertical TEC.
            const double filtered = f->filter->X[0] * m;
            const double mapping_rate = -m * m * m * kMappingRateFactor * 0.5 *
                                        std::sin(2.0 * (GNSS_PI / 2.0 - sat->elevation)) * sat->elevation_rate;
            spf_line(lines, seconds, sys, slot, raw, vertical, m, mapping_rate, filtered);
            // Raw 10.0 and filtered 9.8 TECU move by -0.2 TECU: codes shorten, phases lengthen,
            // and the observations carry the filtered value.
            apply_iono(it, filtered - raw);
        }
    }
    return 0;
}
