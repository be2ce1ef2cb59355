// Correction steps on the signals of an epoch: receiver signal biases,
// exclusions, phases in metres, per-satellite and per-frequency terms, and
// the quarter-cycle statistics between the phases of one band.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obs_internal.h"

namespace {

constexpr double kLight = 299792458.0;
// GLONASS FDMA carriers: base and channel step (Hz) of the two bands.
constexpr double kGloBase[2] = {1602e6, 1246e6};
// Channel k of band 0 is 1602 MHz + k × 0.5625 MHz. Channel 1 gives 1602.5625 MHz and a wavelength
// of about 0.1871 m.
constexpr double kGloStep[2] = {0.5625e6, 0.4375e6};

bool is_fdma(int sys, int frq) { return sys == GNSS_SYS_GLO && frq < GLO_FRQ_COUNT && GLO_FRQ_FDMA[frq]; }

// Phase (and Doppler) of a signal in cycles to metres.
void to_metres(GnssObsSigRec* s, double wl) {
    s->phase *= wl;
    if (s->flags & GNSS_OBS_SIG_DOPPLER) s->doppler = float(s->doppler * wl);
    s->flags &= ~uint32_t(GNSS_OBS_SIG_CYCLES);
}

// True only when the phase is present and still flagged as cycles.
bool phase_in_cycles(const GnssObsSigRec* s) {
    return (s->flags & (GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CYCLES)) == (GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CYCLES);
}

// Ties go up: -0.5 gives 0 and 0.5 gives 1.
double round_half_up(double x) { return std::floor(x + 0.5); }
// Triangular index of the pair i < j. (0,1) gives 1, (0,2) gives 3 and (1,2) gives 4, so cells 0,
// 2 and 5 are never used.
int pair_cell(int i, int j) { return j * (j + 1) / 2 + i; }

// Inserts the collected signals missing from the list at their sorted
// places, moving the cells of the known pairs with them.
void merge_signals(GnssObsAlignStats* st, const int* sigs, int n) {
    uint8_t list[OBS_ALIGN_MAX_SIGNALS];
    int count = st->count;
    std::memcpy(list, st->signals, sizeof list);
    for (int k = 0; k < n; ++k) {
        bool known = false;
        for (int i = 0; i < count; ++i) known = known || list[i] == sigs[k];
        if (known || count == OBS_ALIGN_MAX_SIGNALS) continue;
        int at = count;
        while (at > 0 && list[at - 1] > sigs[k]) --at;
        std::memmove(list + at + 1, list + at, size_t(count - at));
        list[at] = uint8_t(sigs[k]);
        ++count;
    }
    // Nothing is moved when no signal was added.
    if (count == st->count) return;
    GnssObsAlignStats old = *st;
    int moved[OBS_ALIGN_MAX_SIGNALS];
    for (int i = 0; i < old.count; ++i)
        for (int j = 0; j < count; ++j)
            if (list[j] == old.signals[i]) moved[i] = j;
    std::memset(st->mean, 0, sizeof st->mean);
    std::memset(st->mean_square, 0, sizeof st->mean_square);
    std::memset(st->samples, 0, sizeof st->samples);
    for (int j = 1; j < old.count; ++j)
        for (int i = 0; i < j; ++i) {
            const int from = pair_cell(i, j);
            const int to = pair_cell(moved[i], moved[j]);
            st->mean[to] = old.mean[from];
            st->mean_square[to] = old.mean_square[from];
            st->samples[to] = old.samples[from];
        }
    st->count = uint8_t(count);
    std::memcpy(st->signals, list, sizeof list);
}

// Returns -1 for a signal that was not added to the full list.
int list_pos(const GnssObsAlignStats* st, int sig) {
    for (int i = 0; i < st->count; ++i)
        if (st->signals[i] == sig) return i;
    return -1;
}

// d is the fractional phase difference in [-0.5, 0.5) cycles, and q is its nearest quarter. d =
// -0.45 gives q = -2 and is shifted to 0.55 with q = 2, so q stays in -1..2.
void add_sample(GnssObsAlignStats* st, int pa, int pb, double phase_a, double phase_b) {
    double d = phase_b - phase_a;
    d -= round_half_up(d);
    double q = round_half_up(4 * d);
    if (q < -1) {
        d += 1;
        q += 4;
    }
    // Only differences within 0.075 cycles of a quarter are used. For 100.00 and 100.26 cycles, d
    // = 0.26 and q = 1, accepted with u = 1.04 quarters.
    if (!(std::fabs(d - 0.25 * q) <= 0.075)) return;
    const double u = 4 * d;
    const int cell = pa < pb ? pair_cell(pa, pb) : pair_cell(pb, pa);
    const int n = st->samples[cell];
    // After the first sample, a value more than half a quarter from the pair's mean is skipped.
    // Mean and mean square are running averages over the samples kept.
    if (n != 0 && !(std::fabs(u - st->mean[cell]) <= 0.5)) return;
    st->mean[cell] = (st->mean[cell] * n + u) / (n + 1);
    st->mean_square[cell] = (st->mean_square[cell] * n + u * u) / (n + 1);
    st->samples[cell] = n + 1;
}

void report_alignment(const ObsCtl* c, const GnssObsEpoch* e) {
    if (GnssObsGetDebug() < 1) return;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
            const GnssObsAlignStats* st = c->align[s][f];
            if (!st) continue;
            for (int j = 1; j < st->count; ++j)
                for (int i = 0; i < j; ++i) {
                    const int cell = pair_cell(i, j);
                    const double m = st->mean[cell];
                    // The variance is mean square minus squared mean, with negative values printed
                    // as a sigma of 0.
                    const double var = st->mean_square[cell] - m * m;
                    std::printf("%s Auto Align at: %010.3lf %c %s-%s NUM %d Quarter: %.3lf Sigma: %.3lf\n",
                                c->params.station, e->time->seconds, GNSS_SYS_LETTER[s],
                                GNSS_SIG_CODE[s][f][st->signals[i]], GNSS_SIG_CODE[s][f][st->signals[j]],
                                st->samples[cell], m, std::sqrt(var > 0 ? var : 0.0));
                }
        }
}

}  // namespace

// Runs once per epoch. When the control has no bias table the flags are still set. Codes lose
// value[0]. Phases are first brought to metres, then lose value[1] and value[2] quarter cycles.
int GnssObsApplySigBiases(GnssObsIter* it) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = it->epoch->header;
    if (h->flags & GNSS_OBS_HDR_SIG_BIASES) return 0;
    ObsCtl* c = obs_ctl_of(it);
    if (c && c->biases) {
        int sys = -1, slot = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(it, &sys, &slot, &frq, &sig) == 0) {
            const ObsSigBias* b = c->biases[sys][frq][sig];
            if (!b) continue;
            GnssObsSatRec* sat = GnssObsSatObs(it);
            obs_complete_glo_channel(sat, c->eph);
            GnssObsSigRec* s = GnssObsSigObs(it);
            if (s->flags & GNSS_OBS_SIG_CODE) s->code -= b->value[0];
            const double wl = GnssWavelength(sys, frq, sat->glo_chn);
            // A signal without phase, or with no positive wavelength, keeps only its code
            // correction.
            if (!(s->flags & GNSS_OBS_SIG_PHASE) || wl <= 0) continue;
            if (s->flags & GNSS_OBS_SIG_CYCLES) to_metres(s, wl);
            s->phase -= b->value[1];
            s->phase -= b->value[2] * wl * 0.25;
            // GLONASS FDMA phases also lose value[0] + value[3] unless glo_phase_bias is set.
            if (is_fdma(sys, frq) && c->glo_phase_bias == 0) s->phase -= double(b->value[0]) + b->value[3];
        }
    }
    h->flags |= GNSS_OBS_HDR_SIG_BIASES | GNSS_OBS_HDR_QUARTER_CYCLES;
    return 0;
}

// Bits select a system, a satellite slot, a frequency, and a signal at GNSS_SIG_OFFSET[sys][frq] +
// sig. A signal is marked when its own bit or its system, satellite or frequency is excluded. The
// frequency record gets a flag only from its own bit.
int GnssObsApplyExclusions(GnssObsIter* it) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = it->epoch->header;
    if (h->flags & GNSS_OBS_HDR_EXCLUSIONS) return 0;
    const ObsCtl* c = obs_ctl_of(it);
    const ObsExclusions* x = c ? c->exclusions : nullptr;
    if (x) {
        for (int sys = GnssObsNextSys(it, -1); sys >= 0; sys = GnssObsNextSys(it, sys)) {
            const bool sys_out = x->sys_mask & (1u << sys);
            if (sys_out) GnssObsSysObs(it)->flags |= GNSS_OBS_SYS_EXCLUDED;
            for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
                GnssObsSatRec* sat = GnssObsSatObs(it);
                const bool sat_out = sys_out || (x->sats[sys] >> slot & 1u);
                if (sat_out) {
                    sat->flags |= GNSS_OBS_SAT_EXCLUDED;
                    sat->check |= 0x10;
                }
                for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
                    const bool frq_out = x->frqs[sys] >> frq & 1u;
                    if (frq_out) GnssObsFrqObs(it)->flags |= GNSS_OBS_FRQ_EXCLUDED;
                    for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                        const bool sig_out = x->sigs[sys] >> (GNSS_SIG_OFFSET[sys][frq] + sig) & 1u;
                        if (sig_out || sat_out || frq_out) GnssObsSigObs(it)->flags |= GNSS_OBS_SIG_EXCLUDED;
                    }
                }
            }
        }
    }
    h->flags |= GNSS_OBS_HDR_EXCLUSIONS;
    return 0;
}

// Runs once per epoch. Table wavelengths apply to every band except GLONASS FDMA bands, whose
// wavelength is computed from the satellite's channel.
int GnssObsPhaseToMetres(GnssObsIter* it, Eph_Gnss_Ctls* eph) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsHeader* h = it->epoch->header;
    if (h->flags & GNSS_OBS_HDR_PHASE_METRES) return 0;
    const ObsCtl* c = obs_ctl_of(it);
    const bool keep_phase = c && c->params.keep_phase;
    int sys = -1, slot = -1;
    while (GnssObsNextSysSat(it, &sys, &slot) == 0) {
        GnssObsSatRec* sat = GnssObsSatObs(it);
        obs_complete_glo_channel(sat, eph);
        for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
            double wl = GNSS_FRQ_WAVELENGTH[sys][frq];
            if (is_fdma(sys, frq)) {
                // Without a channel, keep_phase leaves the phases in cycles. Otherwise their phase
                // flag is removed, so later steps ignore them.
                if (sat->glo_chn == GLO_CHN_UNKNOWN) {
                    if (keep_phase) continue;
                    for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                        GnssObsSigRec* s = GnssObsSigObs(it);
                        if (phase_in_cycles(s)) s->flags &= ~uint32_t(GNSS_OBS_SIG_PHASE);
                    }
                    continue;
                }
                wl = kLight / (kGloBase[frq] + sat->glo_chn * kGloStep[frq]);
            }
            for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                GnssObsSigRec* s = GnssObsSigObs(it);
                if (phase_in_cycles(s)) to_metres(s, wl);
            }
        }
    }
    h->flags |= GNSS_OBS_HDR_PHASE_METRES;
    return 0;
}

// There is no done flag, so each call applies the terms again. Codes and phases both gain the
// satellite's displacement and further corrections and lose their biases. Phases also lose the
// wind-up in cycles times the wavelength.
int GnssObsApplySatFrqCorrections(GnssObsIter* it) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    const ObsCtl* c = obs_ctl_of(it);
    int sys = -1, slot = -1;
    while (GnssObsNextSysSat(it, &sys, &slot) == 0) {
        GnssObsSatRec* sat = GnssObsSatObs(it);
        const double sum = sat->displacement_corr + sat->further_corr;
        obs_complete_glo_channel(sat, c ? c->eph : nullptr);
        for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
            const GnssObsFrqRec* f = GnssObsFrqObs(it);
            double pb = f->phase_bias, cb = f->code_bias;
            if (f->flags & GNSS_OBS_FRQ_EXTRA_BIASES) {
                pb += f->extra_phase_bias;
                cb += f->extra_code_bias;
            }
            // Receiver and satellite antenna, where their steps ran. Each
            // step stores its antenna's total offset . e + value (value =
            // minus the file's pattern), which added to an observed range
            // gives the geometric one; a range computed from geometry takes
            // it off, and so carries the pattern with the file's sign as a
            // real antenna measures it.
            double ant_phase = 0.0, ant_code = 0.0;
            if (f->flags & GNSS_OBS_FRQ_RCV_PCV) {
                ant_phase += f->rcv_pcv;
                ant_code += f->rcv_gdv;
            }
            if (f->flags & GNSS_OBS_FRQ_SV_PCV) {
                ant_phase += f->sv_pcv;
                ant_code += f->sv_gdv;
            }
            const double wl = GnssWavelength(sys, frq, sat->glo_chn);
            for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                GnssObsSigRec* s = GnssObsSigObs(it);
                if (s->flags & GNSS_OBS_SIG_CODE) s->code = s->code - cb + sum - ant_code;
                if (s->flags & GNSS_OBS_SIG_PHASE) s->phase = s->phase - pb - wl * sat->windup + sum - ant_phase;
            }
        }
    }
    return 0;
}

// The first call creates the table and records its start time. Phases are taken in cycles,
// dividing metres by the wavelength. A phase in metres is skipped for a GLONASS satellite without
// a channel or when no wavelength exists. Each frequency needs at least two phases.
int GnssObsAutoAlign(GnssObsIter* it) {
    ObsCtl* c = obs_ctl_of(it);
    if (!c || !it->epoch || !it->track) return GNSS_OBS_NO_CURSOR;
    const GnssObsEpoch* e = it->epoch;
    if (!c->align) {
        if (GnssTabNewFrqTable(reinterpret_cast<void**>(&c->align), sizeof(GnssObsAlignStats*), nullptr) != 0)
            return GNSS_OBS_NO_MEMORY;
        c->align_week = e->time->week;
        c->align_seconds = e->time->seconds;
    }
    for (int sys = GnssObsNextSys(it, -1); sys >= 0; sys = GnssObsNextSys(it, sys)) {
        if (GnssObsSysObs(it)->flags & GNSS_OBS_SYS_EXCLUDED) continue;
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
            const GnssObsSatRec* sat = GnssObsSatObs(it);
            if (sat->flags & GNSS_OBS_SAT_EXCLUDED) continue;
            const bool no_chn = sys == GNSS_SYS_GLO && sat->glo_chn == GLO_CHN_UNKNOWN;
            for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
                if (GnssObsFrqObs(it)->flags & GNSS_OBS_FRQ_EXCLUDED) continue;
                const double wl = GnssWavelength(sys, frq, sat->glo_chn);
                int sigs[GNSS_MAX_SIG];
                double cycles[GNSS_MAX_SIG];
                int n = 0;
                for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                    const GnssObsSigRec* s = GnssObsSigObs(it);
                    if (!(s->flags & GNSS_OBS_SIG_PHASE)) continue;
                    if (s->flags & GNSS_OBS_SIG_CYCLES) {
                        cycles[n] = s->phase;
                    } else {
                        if (no_chn || wl <= 0) continue;
                        cycles[n] = s->phase / wl;
                    }
                    sigs[n++] = sig;
                }
                // At least two phases are needed to form a pair.
                if (n < 2) continue;
                GnssObsAlignStats*& st = c->align[sys][frq];
                if (!st) {
                    st = static_cast<GnssObsAlignStats*>(std::calloc(1, sizeof(GnssObsAlignStats)));
                    if (!st) return GNSS_OBS_NO_MEMORY;
                }
                merge_signals(st, sigs, n);
                for (int a = 0; a < n; ++a) {
                    const int pa = list_pos(st, sigs[a]);
                    if (pa < 0) continue;
                    for (int b = a + 1; b < n; ++b) {
                        const int pb = list_pos(st, sigs[b]);
                        if (pb >= 0) add_sample(st, pa, pb, cycles[a], cycles[b]);
                    }
                }
            }
        }
    }
    // Once more seconds than align_interval have passed since the start, the statistics are
    // printed once. align_interval is then set to 0, which stops ObsCompleteNextEpoch from calling
    // this step.
    const double since = (e->time->week - c->align_week) * 604800.0 + (e->time->seconds - c->align_seconds);
    if (since > double(c->align_interval)) {
        report_alignment(c, e);
        c->align_interval = 0;
    }
    return 0;
}
