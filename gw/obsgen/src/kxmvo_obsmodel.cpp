// Observation model of the virtual reference station: the SSR terms of every
// satellite and signal of one epoch, the ionosphere-aiding reference, the
// network-residual statistics, then the epoch corrections.
#include "obsgen/kxmvo_obsmodel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_debug.h"
#include "obsgen/kxmvo_rinex.h"
#include "obsgen/kxmvo_sigcopy.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen/obs_corrections.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_obs_model.h"
#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_guard.h"
#include "tropolibcpp/tropolib.h"

namespace {

// Minimum capacity of the design-row buffer and the size of grt_row; common_term copies out at
// most this many coefficients.
constexpr uint32_t kRowRoom = 100;
constexpr double kRadToDeg = 57.29577951308232;

// Seconds from epoch b to epoch a across week boundaries, e.g. week 2 at 10 s minus week 1 at
// 604790 s gives 604800 + 10 - 604790 = 20.
double epoch_diff(int week_a, double sec_a, int week_b, double sec_b) {
    return double(week_a - week_b) * GNSS_WEEK_SECONDS + sec_a - sec_b;
}

// Ionosphere kinds in evaluation order.
enum IonoKind { GVI = 0, GSI, RSI, GRI, IONO_KINDS };
// Indexed by IonoKind, so each evaluated kind sets its matching term flag in the satellite record.
constexpr uint32_t kIonoFlag[IONO_KINDS] = {KXMVO_TERM_GLOBAL_IONO, KXMVO_TERM_SAT_GLOBAL_IONO,
                                            KXMVO_TERM_SAT_REGIONAL_IONO, KXMVO_TERM_GRID_IONO};

// Everything one call works with.
struct Call {
    KXMVO_Control* ctl = nullptr;
    KXMVO_UseState* us = nullptr;
    KXMVO_RcvrState* rs = nullptr;
    KXFilterObsModel* model = nullptr;
    double* row = nullptr;  // design-row buffer (DynArr of doubles)
    KXMVO_CsvSet* csv = nullptr;
    // Optional progress word that mark writes the current step into.
    uint32_t* progress = nullptr;
    // Only the low 16 bits of the caller's week are kept here.
    int week = 0;
    double sec = 0.0;
    uint16_t rcv = 0;

    void mark(uint32_t step) const {
        if (progress) *progress = step;
    }
    KXStates* states() const { return us->states; }
    KXFilter* filter() const { return us->filter; }

    // Room for n coefficients from position at on; the buffer may move.
    double* room(uint32_t at, uint32_t n) {
        // Reserving from at to at + n can reallocate, so pointers taken from row before this call
        // may no longer be valid afterwards.
        if (DynArrReserveT(&row, at + n) != 0) return nullptr;
        return row + at;
    }
    // Returns 0 when the set is unknown, which callers treat as an empty row.
    uint32_t states_of(uint32_t set) const {
        const KXStateSet* p = KXStatesGetSet(us->states, set);
        return p ? p->states : 0;
    }
    // Clears the model and both running sums, so the next term or observation is evaluated on its
    // own.
    void reset_model() {
        KXFilterResetObsModel(model, 0, 0, 0, 0);
        model->nondisp_sum = model->iono_sum = 0.0;
    }
};

// One common (non-dispersive or ionosphere) term: its value, or false when a
// step failed. coefs/count receive the row when asked for.
bool common_term(Call& c, const KXMVO_ModelCtx& ctx, int32_t set, bool iono, double* value, double* coefs = nullptr,
                 int* count = nullptr) {
    // At least one slot is reserved, so a set with no states still gets a valid row pointer.
    const uint32_t n = c.states_of(uint32_t(set));
    double* row = c.room(0, n ? n : 1);
    if (!row) return false;
    int k = 0;
    if (KXStatesCallModel(c.states(), uint32_t(set), &ctx, &k, row) != 0) return false;
    // A count that is negative or above the set's state count is treated as zero coefficients.
    if (k < 0 || uint32_t(k) > n) k = 0;
    const int rc =
        iono ? KXFilterObsModelAddIonoTerm(c.model, k, row, set) : KXFilterObsModelAddNonDispTerm(c.model, k, row, set);
    // The term is evaluated alone, so the model's running sum is exactly this term's value.
    if (rc != 0 || KXFilterObsModelEval(c.filter(), c.model) != 0) return false;
    *value = iono ? c.model->iono_sum : c.model->nondisp_sum;
    if (coefs && count) {
        *count = k;
        // Only the first kRowRoom coefficients are copied, which matches the size of grt_row in
        // satellite.
        for (int i = 0; i < k && i < int(kRowRoom); ++i) coefs[i] = row[i];
    }
    // Runs only on success; a failing path returns with the model still holding its term.
    c.reset_model();
    return true;
}

// Sum of the four ionosphere kinds present (ids[k] != 0); false on failure.
bool iono_sum(Call& c, const KXMVO_ModelCtx& ctx, const int32_t ids[IONO_KINDS], double parts[IONO_KINDS]) {
    // Stops at the first failing kind, so parts after it are left unwritten; absent kinds
    // contribute 0.
    for (int k = 0; k < IONO_KINDS; ++k) {
        parts[k] = 0.0;
        if (ids[k] && !common_term(c, ctx, ids[k], true, &parts[k])) return false;
    }
    return true;
}

// The set's ambiguity counter: the first 32-bit word of its model block.
uint16_t ambiguity_counter(KXStates* s, uint32_t set) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    // Returns 0 when the set, its block, or the block storage is missing, or when the block is
    // shorter than one word.
    if (!p || p->block_b_length < sizeof(int32_t) || !s->block_b) return 0;
    int32_t v = 0;
    std::memcpy(&v, s->block_b + p->block_b_offset, sizeof v);
    // Only the low 16 bits of the word become the counter written into phase records.
    return uint16_t(uint32_t(v) & 0xffffu);
}

// Pointer to the set's first value in X; p->first is 1-based, and 0 means the set has no values.
double* state_values(KXStates* s, uint32_t set) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    return (p && p->first > 0 && s->X) ? s->X + (p->first - 1) : nullptr;
}

// Per-satellite working data for one epoch: the model context, the CSV record, the reference-epoch
// state used for ionosphere aiding, and the residual statistics passed into written records.
struct SatCtx {
    int g, slot, chn;
    KXMVO_VrsSat* vs;
    KXMVO_SatTerms* t;
    KXMVO_CsvRec* csv;
    KXMVO_ModelCtx ctx;
    Eph_SvState ref_st;
    Eph_RcvSvGeom ref_geom;
    double stat_a = 0, stat_b = 0, iono_sigma = 0, iono_resid = 0;
    bool aiding_values = false;
    int16_t aiding_age = 0;
};

// Satellite, frequency and signal records of one signal written into the
// open epoch; false when the epoch refuses the signal.
void write_signal(Call& c, SatCtx& s, int frq, int sig, bool code, double value, uint16_t counter) {
    GnssObsIter* it = c.rs->obs->open;
    int ins = 0;
    // Returns without writing when no epoch is open or the signal cannot be selected; ins reports
    // which enclosing records this selection newly inserted.
    if (!it || GnssObsSelectSig(it, 1, s.g, s.slot, frq, sig, &ins) != 0) return;
    GnssObsSigRec* r = GnssObsSigObs(it);
    if (code) {
        r->code = value;
        r->flags |= GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_CNO;
    } else {
        r->phase = value;
        r->arc = counter;
        r->flags |= GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CNO;
    }
    r->cno = KXMVO_SYNTH_CNO;
    // Geometric range minus the satellite clock bias in metres.
    const double range = s.vs->geom.range - GNSS_SPEED_OF_LIGHT * s.vs->st.clk_bias;
    // The satellite record is filled only by the first signal that creates it.
    if (ins & GNSS_OBS_INS_SAT) {
        GnssObsSatRec* sat = GnssObsSatObs(it);
        sat->glo_chn = int8_t(s.chn);
        sat->ref_range = range;
        sat->eph_iod = uint16_t(s.vs->st.iode);
        sat->flags |= GNSS_OBS_SAT_REF_RANGE | GNSS_OBS_SAT_RANGE_PENDING;
        if (code) {
            // The slant ionosphere is stored only when the signal that creates the record is a
            // code signal.
            sat->slant_iono = s.t->iono;
            sat->flags |= GNSS_OBS_SAT_SLANT_IONO;
        }
        if (c.ctl->options->network_residuals) {
            sat->net_residuals[0] = float(s.stat_a);
            sat->net_residuals[1] = float(s.iono_sigma);
            sat->net_residuals[2] = float(s.stat_b);
            sat->net_residuals[3] = float(s.iono_resid);
            sat->flags |= GNSS_OBS_SAT_NET_RESIDUALS;
        }
        if (s.aiding_values) {
            sat->iono_model_change = float(s.vs->stec_change);
            sat->iono_age = s.aiding_age;
            sat->iono_flags |= 0x1;
        }
    }
    // The frequency's reference code is set only when this signal created the frequency record.
    if (ins & GNSS_OBS_INS_FRQ) {
        GnssObsFrqRec* f = GnssObsFrqObs(it);
        f->ref_code = range;
        f->flags |= GNSS_OBS_FRQ_REF_CODE;
    }
}

// Copies of one signal's value into the signals that the control's copy
// table lists for it; a signal with a bias of its own keeps its own value.
void copy_signal(Call& c, SatCtx& s, int bit, bool code, uint32_t own, double value, uint16_t counter) {
    // Signals in own have a bias of their own and are written by the main loop, so they are
    // removed from the copy targets.
    for (uint32_t m = KXMVOSigCopyTargets(c.ctl, s.g, s.slot, bit, code) & ~own; m; m &= m - 1) {
        // Index of the lowest set bit; m &= m - 1 then clears that bit, so each target is visited
        // once.
        const int to = __builtin_ctz(m);
        int frq = 0, sig = 0;
        if (GnssSigOfBit(s.g, to, &frq, &sig))
            write_signal(c, s, frq, sig, code, KXMVOSigCopyValue(c.ctl, s.g, to, code, value), counter);
    }
}

// Code and phase signals of one satellite; false when a step failed.
bool satellite_signals(Call& c, SatCtx& s) {
    KXFilter* f = c.filter();
    // A missing mask table means no signals of that kind for the satellite.
    const uint32_t code_mask = c.us->code_masks ? c.us->code_masks[s.g][s.slot] : 0;
    const uint32_t phase_mask = c.us->phase_masks ? c.us->phase_masks[s.g][s.slot] : 0;
    // Pass 0 writes the code signals, and pass 1 the phase signals.
    for (int pass = 0; pass < 2; ++pass) {
        const bool code = pass == 0;
        for (uint32_t m = code ? code_mask : phase_mask; m; m &= m - 1) {
            const int bit = __builtin_ctz(m);
            int frq = 0, sig = 0;
            if (!GnssSigOfBit(s.g, bit, &frq, &sig)) continue;
            // The amplitude scale and ionosphere factor of the context are set per signal before
            // the bias and ambiguity models are called.
            const double k = GnssIonoFactor(s.g, frq, s.chn);
            const double lambda = GnssWavelength(s.g, frq, s.chn);
            s.ctx.amb_scale = lambda;
            s.ctx.iono_factor = k;
            const int32_t bias = code ? KXFilterGetSatCodeBiasId(f, s.g, s.slot, frq, sig)
                                      : KXFilterGetSatPhaseBiasId(f, s.g, s.slot, frq, sig);
            // A signal without a satellite bias state produces no observation and no copies.
            if (!bias) continue;
            const int32_t ra = code ? 0 : KXFilterGetSatRaId(f, s.g, s.slot, frq, sig);
            const uint32_t nb = c.states_of(uint32_t(bias)), nr = ra ? c.states_of(uint32_t(ra)) : 0;
            // Both rows stay borrowed by the model until its evaluation: the
            // buffer is sized for both before either is made.
            if (!c.room(0, nb + nr + 1)) return false;
            // Code gets the ionosphere factor k and phase gets -k; the returned index is 1-based,
            // and 0 or below means failure.
            const int obs = KXFilterObsModelAddObs(f, c.model, uint8_t(frq), uint8_t(sig), 0.0f, code ? k : -k, lambda,
                                                   0.0, 0.0, 0.0);
            if (obs <= 0) return false;
            int n = 0;
            if (KXStatesCallModel(c.states(), uint32_t(bias), &s.ctx, &n, c.row) != 0) return false;
            // A count that is negative or above the bias set's state count is treated as zero
            // coefficients.
            if (n < 0 || uint32_t(n) > nb) n = 0;
            if (KXFilterObsModelAddObsTerm(f, c.model, uint32_t(obs), n, c.row, bias) != 0) return false;
            s.t->flags |= code ? KXMVO_TERM_CODE_BIAS : KXMVO_TERM_PHASE_BIAS;
            uint16_t counter = 0;
            if (ra) {
                // Wraps the first ambiguity value into [-P/2, P/2) with P the period; for example,
                // 1.7P gives floor(2.2) = 2 and becomes -0.3P.
                if (double* x = state_values(c.states(), uint32_t(ra)))
                    x[0] -= KXMVO_RA_PERIOD * std::floor(x[0] / KXMVO_RA_PERIOD + 0.5);
                counter = ambiguity_counter(c.states(), uint32_t(ra));
                // The ambiguity row follows the bias row in the same buffer, so both rows stay
                // valid until the evaluation below.
                double* row2 = c.row + n;
                int n2 = 0;
                if (KXStatesCallModel(c.states(), uint32_t(ra), &s.ctx, &n2, row2) != 0) return false;
                if (n2 < 0 || uint32_t(n2) > nr) n2 = 0;
                if (KXFilterObsModelAddObsTerm(f, c.model, uint32_t(obs), n2, row2, ra) != 0) return false;
                s.t->flags |= KXMVO_TERM_REF_AMB;
            }
            if (KXFilterObsModelEvalObs(f, c.model, uint32_t(obs)) != 0) return false;
            // The observation's own sum is the bias plus ambiguity value; obs is 1-based, hence
            // obs - 1.
            const double b = c.model->obs[obs - 1]->own_sum;
            s.t->last_bias = b;
            c.reset_model();
            if (s.csv) {
                if (code) {
                    // The mask bit is below 32 because the masks are 32-bit, so the shift is in
                    // range.
                    s.csv->code_mask |= 1u << bit;
                    s.csv->code_bias[bit] = b;
                    s.csv->stec_m[bit] = s.t->iono * k;
                } else {
                    s.csv->phase_mask |= 1u << bit;
                    s.csv->phase_bias[bit] = b;
                }
                s.csv->wavelength[bit] = lambda;
            }
            // The ionosphere delays code and advances phase, so k times the slant ionosphere is
            // added for code and subtracted for phase.
            const double value = code ? s.t->nondisp + k * s.t->iono + b : s.t->nondisp - k * s.t->iono + b;
            write_signal(c, s, frq, sig, code, value, counter);
            copy_signal(c, s, bit, code, code ? code_mask : phase_mask, value, counter);
        }
    }
    return true;
}

// Ionosphere-aiding reference after one ionosphere kind of the satellite.
void aiding_reference(Call& c, SatCtx& s, int32_t set, bool later_kind) {
    // Moves the satellite's aiding reference to the set's epoch, rounded to whole seconds.
    const KXStateSet* p = KXStatesGetSet(c.states(), uint32_t(set));
    if (!p) return;
    const double dt = std::floor(epoch_diff(p->week, p->seconds, s.vs->ref_week, s.vs->ref_sec) + 0.5);
    // With bit 2 of the option set, the reference only moves forward. Otherwise it moves on any
    // change, but only for the last kind present, so that kind's epoch becomes the reference.
    const bool move = (c.ctl->options->iono_aiding & 2) ? dt > 0.0 : (dt != 0.0 && !later_kind);
    if (!move) return;
    s.vs->ref_week = p->week;
    s.vs->ref_sec = p->seconds;
    // ref_changed makes satellite recompute the reference slant ionosphere at the new epoch.
    s.vs->ref_changed = 1;
}

// Terms of one satellite, then its signals; false when a step failed. *terms
// is the satellite's term record when its terms were computed in this epoch,
// else null.
bool satellite(Call& c, int g, int slot, const int32_t global_ids[2], int32_t grid_tropo,
               const KXMVO_SatTerms** terms) {
    *terms = nullptr;
    SatCtx s{};
    s.g = g;
    s.slot = slot;
    s.vs = c.rs->vrs->sats ? c.rs->vrs->sats[g][slot] : nullptr;
    // A satellite without a VRS record is skipped without error and without a term record.
    if (!s.vs) return true;
    c.mark(12500);
    if (c.csv) {
        KXMVO_CsvRec*& rec = c.csv->recs[g][slot];
        if (!rec && KXMVONewCsvRec(&rec) != 0) return false;
        // The CSV record is allocated once per slot and cleared each epoch; the satellite's bit in
        // the system's mask marks it for output.
        KXMVOClearCsvRec(rec);
        c.csv->masks[g] |= uint64_t(1) << slot;
        rec->week = uint16_t(c.week);
        rec->sec = c.sec;
        rec->sys = uint8_t(g);
        rec->slot = uint8_t(slot);
        rec->azimuth = s.vs->geom.azim * kRadToDeg;
        rec->elevation = s.vs->geom.elev * kRadToDeg;
        rec->range = s.vs->geom.range;
        rec->state = s.vs->st;
        s.csv = rec;
    }
    c.mark(12600);
    s.chn = 0;
    if (g == GNSS_SYS_GLO) {
        s.chn = c.ctl->eph ? kx_eph_gnss_get_glo_frq(c.ctl->eph, slot + GNSS_FIRST_PRN[g]) : GLO_CHN_UNKNOWN;
        // A GLONASS satellite with an unknown or out-of-range channel is skipped, since its
        // wavelengths cannot be formed.
        if (s.chn < GLO_CHN_MIN || s.chn > GLO_CHN_MAX) return true;
    }
    // No receiver at the station could track a satellite below its horizon.
    if (s.vs->geom.elev < 0.0) return true;
    c.mark(12300);
    // The term table is created on first use; each slot's record is allocated once and zeroed
    // every epoch, so sums start from 0.
    if (!c.rs->terms &&
        GnssTabNewSatTable(reinterpret_cast<void**>(&c.rs->terms), sizeof(KXMVO_SatTerms*), nullptr) != 0)
        return false;
    KXMVO_SatTerms*& tr = c.rs->terms[g][slot];
    if (!tr && !(tr = static_cast<KXMVO_SatTerms*>(std::calloc(1, sizeof(KXMVO_SatTerms))))) return false;
    std::memset(tr, 0, sizeof *tr);
    s.t = tr;
    *terms = tr;

    // Slant troposphere, kept as eleven values in the satellite record.
    c.mark(12700);
    const tropolib_ctx* tropo = c.rs->vrs->tropo;
    KXObsTropo& ot = s.vs->tropo;
    double partials[4] = {0, 0, 0, 0}, deriv[2] = {0, 0};
    // The slant delay fills the hydrostatic and wet parts and their crossed values; the four
    // partials and two derivatives are stored next to them.
    ot.t0 = tropolib_slant_delay(tropo, c.week, &ot.hydro, &ot.wet, &ot.hydro_cross, &ot.wet_cross, s.vs->geom.elev,
                                 c.sec, partials, deriv);
    ot.d1 = partials[0];
    ot.d2 = partials[1];
    ot.t_north = partials[2];
    ot.t_east = partials[3];
    ot.t_up = deriv[0];
    ot.k = deriv[1];
    if (c.ctl->debug) {
        KXMVOLogSvx(c.ctl, c.week, c.sec, c.rcv, g, slot, &s.vs->st);
        KXMVOLogElazr(c.ctl, c.week, c.sec, c.rcv, g, slot, s.vs->geom.elev * kRadToDeg, s.vs->geom.azim * kRadToDeg,
                      s.vs->geom.range);
        KXMVOLogTropo(c.ctl, c.week, c.sec, c.rcv, g, slot, ot.t0, ot.hydro, ot.wet);
    }

    // Model context of the satellite.
    KXMVO_ModelCtx& ctx = s.ctx;
    ctx.gnss = uint8_t(g);
    ctx.slot = uint8_t(slot);
    ctx.reserved = 0;
    ctx.frq_channel = int8_t(s.chn);
    ctx.week = c.week;
    ctx.seconds = c.sec;
    ctx.receiver = c.rs->vrs->pos;
    ctx.satellite = &s.vs->st;
    ctx.geometry = &s.vs->geom;
    ctx.tropo = &s.vs->tropo;
    ctx.rcv_model = tropo;
    ctx.ephs = c.ctl->eph;
    // Placeholder scale and factor for the common terms; satellite_signals overwrites both for
    // each signal.
    ctx.amb_scale = 0.2;
    ctx.iono_factor = 1.0;
    KXFilter* f = c.filter();
    // Global, satellite-global, satellite-regional, then grid ionosphere; an id of 0 means the
    // kind is absent.
    const int32_t iono_ids[IONO_KINDS] = {global_ids[0], KXFilterGetSatGlobalIonoId(f, g, slot),
                                          KXFilterGetSatRegionalIonoId(f, g, slot), int32_t(s.vs->iono_set)};
    const int32_t orbit = KXFilterGetSatOrbitId(f, g, slot);
    const int32_t clock = KXFilterGetSatClockId(f, g, slot);
    const int32_t hr_clock = KXFilterGetSatHrClockId(f, g, slot);

    // The model is created on the first satellite and reused by later ones and, through the
    // caller, across epochs.
    if (!c.model) {
        if (KXFilterNewObsModel(f, &c.model, 4) != 0 || !c.model) return false;
        KXFilterSetObsModelHeader(c.model, 0, 0, 0, 0);
    } else {
        c.reset_model();
    }

    // Non-dispersive terms.
    struct Nd {
        int32_t id;
        double* value;
        uint32_t flag;
        uint32_t step;
    };
    // Each present term adds to the non-dispersive sum; only the grid troposphere row is kept for
    // the residual statistics.
    const Nd nd[] = {{orbit, &tr->orbit, KXMVO_TERM_ORBIT, 11700},
                     {clock, &tr->clock, KXMVO_TERM_CLOCK, 11800},
                     {hr_clock, &tr->hr_clock, KXMVO_TERM_HR_CLOCK, 11900},
                     {global_ids[1], &tr->rt, KXMVO_TERM_REGIONAL_TROPO, 12000},
                     {grid_tropo, &tr->grt, KXMVO_TERM_GRID_TROPO, 12100}};
    // Receives at most kRowRoom grid troposphere coefficients from common_term.
    double grt_row[kRowRoom];
    int grt_n = 0;
    for (const Nd& t : nd) {
        if (!t.id) continue;
        c.mark(t.step);
        const bool grid = t.flag == KXMVO_TERM_GRID_TROPO;
        if (!common_term(c, ctx, t.id, false, t.value, grid ? grt_row : nullptr, grid ? &grt_n : nullptr)) return false;
        tr->nondisp += *t.value;
        tr->flags |= t.flag;
    }
    c.mark(12200);
    const KXMVO_VrsStation* vrs = c.rs->vrs;
    if (c.ctl->options->network_residuals) {
        double sa = 0.0, sb = 0.0;
        // Root-sum-square of the per-coefficient sigma, and separately the residual, each scaled
        // by the grid row, over the shorter of the two lengths.
        for (int i = 0; i < grt_n && i < vrs->tropo_n; ++i) {
            if (vrs->tropo_sigma) sa += (vrs->tropo_sigma[i] * grt_row[i]) * (vrs->tropo_sigma[i] * grt_row[i]);
            if (vrs->tropo_resid) sb += (vrs->tropo_resid[i] * grt_row[i]) * (vrs->tropo_resid[i] * grt_row[i]);
        }
        s.stat_a = std::sqrt(sa);
        s.stat_b = std::sqrt(sb);
    }

    // Ionosphere terms with the aiding reference.
    double* parts[IONO_KINDS] = {&tr->gvi, &tr->gsi, &tr->rsi, &tr->gri};
    const int aiding = c.ctl->options->iono_aiding;
    for (int k = 0; k < IONO_KINDS; ++k) {
        if (!iono_ids[k]) continue;
        // The progress step advances by 300 per ionosphere kind.
        c.mark(12800 + 300u * uint32_t(k));
        if (!common_term(c, ctx, iono_ids[k], true, parts[k])) return false;
        tr->iono += *parts[k];
        tr->flags |= kIonoFlag[k];
        if (aiding) {
            bool later = false;
            // later is true when any kind after k is present, which decides whether this kind may
            // move the reference.
            for (int j = k + 1; j < IONO_KINDS; ++j) later = later || iono_ids[j] != 0;
            aiding_reference(c, s, iono_ids[k], later);
        }
    }
    // Only the first grid ionosphere sigma and residual are passed on.
    if (iono_ids[GRI] && c.ctl->options->network_residuals && s.vs->iono_sigma && s.vs->iono_resid &&
        s.vs->iono_n > 0) {
        s.iono_sigma = s.vs->iono_sigma[0];
        s.iono_resid = s.vs->iono_resid[0];
    }
    // The reference slant ionosphere is re-evaluated with the satellite's state and geometry at
    // the reference epoch, using the same ionosphere sets.
    if (s.vs->ref_changed) {
        c.mark(13800);
        int r = 0;
        KXMVOVrsSatAtRefEpoch(c.ctl, c.rs->vrs, g, slot + GNSS_FIRST_PRN[g],
                              KXMVOVrsIode(c.rs->vrs, c.us->iod, g, slot), &r, &s.ref_st, &s.ref_geom);
        ctx.week = s.vs->ref_week;
        ctx.seconds = s.vs->ref_sec;
        ctx.satellite = &s.ref_st;
        ctx.geometry = &s.ref_geom;
        double ref[IONO_KINDS];
        if (!iono_sum(c, ctx, iono_ids, ref)) return false;
        s.vs->ref_stec = ref[0] + ref[1] + ref[2] + ref[3];
        s.vs->ref_changed = 0;
    }
    // A zero reference week means no reference has been set yet, so no aiding values are written.
    if (aiding && s.vs->ref_week != 0) {
        s.vs->stec_change = tr->iono - s.vs->ref_stec;
        s.aiding_values = true;
        // The aiding age is the epoch minus the reference time, rounded to whole seconds.
        s.aiding_age = int16_t(std::floor(epoch_diff(c.week, c.sec, s.vs->ref_week, s.vs->ref_sec) + 0.5));
    }
    if (s.csv) {
        KXMVO_CsvRec* r = s.csv;
        r->orbit = tr->orbit;
        r->clock = tr->clock;
        r->hr_clock = tr->hr_clock;
        r->iono[0] = tr->iono;
        r->iono[1] = tr->gvi;
        r->iono[2] = tr->gsi;
        r->iono[3] = tr->rsi;
        r->iono[4] = tr->gri;
        r->gt = tr->gt;
        r->rt = tr->rt;
        r->grt = tr->grt;
        r->ztd_dry = tropo ? tropo->dry[TROPOLIB_NELEV - 1] : 0.0;
        r->ztd_wet = tropo ? tropo->wet[TROPOLIB_NELEV - 1] : 0.0;
        r->std_dry = ot.hydro;
        r->std_wet = ot.wet;
        r->tropo = tr->gt + tr->rt + tr->grt + ot.hydro + ot.wet;
    }
    // A satellite with no ionosphere term keeps its terms but gets no signals and stays out of
    // sat_mask.
    if (!(tr->flags &
          (KXMVO_TERM_GLOBAL_IONO | KXMVO_TERM_SAT_GLOBAL_IONO | KXMVO_TERM_SAT_REGIONAL_IONO | KXMVO_TERM_GRID_IONO)))
        return true;
    c.rs->sat_mask[g] |= uint64_t(1) << slot;
    // The signals use the epoch's satellite state, not the reference one.
    ctx.week = c.week;
    ctx.seconds = c.sec;
    c.mark(13900);
    if (!satellite_signals(c, s)) return false;
    c.mark(13910);
    return true;
}

}  // namespace

int KXMVOUseSt2Obs(KXMVO_Control* ctl, KXMVO_UseState* us, int week, const KXMVO_RcvrRec* rcv, uint16_t rcvNumber,
                   KXMVO_RcvrState* rs, double sec, KXFilterObsModel** model, uint32_t* progress, uint32_t* flags) {
    // Outputs are reset first, so every early return leaves them defined.
    if (flags) *flags = 0;
    if (progress) *progress = 11000;
    if (!ctl || !ctl->options || !us || !rs) return KXMVO_NO_CONTROL;
    if (!us->states || !us->states->stats) return KXMVO_NO_STATES;
    if (!us->filter) return KXMVO_NO_FILTER;
    // The epoch must be within max_prediction of the filter's state epoch, either before or after
    // it.
    const double age = epoch_diff(week & 0xffff, sec, us->states->stats->week, us->states->stats->seconds);
    if (std::fabs(age) > ctl->options->max_prediction) return KXMVO_TOO_OLD;

    Call c;
    c.ctl = ctl;
    c.us = us;
    c.rs = rs;
    c.progress = progress;
    c.week = week & 0xffff;
    c.sec = sec;
    c.rcv = rcvNumber;
    // A model passed in by the caller is reused and handed back at the end.
    c.model = model ? *model : nullptr;
    int rc = 0;
    // The CSV set exists only in debug mode and is freed at the end.
    if (ctl->debug && (rc = KXMVONewCsvSet(&c.csv)) != 0) return rc;
    uint32_t union_flags = 0;
    do {
        if (!rcv) {
            rc = KXMVO_NO_RECEIVER;
            break;
        }
        // The satellite mask is cleared each epoch and rebuilt by satellite.
        std::memset(rs->sat_mask, 0, sizeof rs->sat_mask);
        // The row buffer is created with room for at least kRowRoom values.
        if (DynArrNewT(&c.row, 16) != 0 || DynArrReserveT(&c.row, kRowRoom) != 0) {
            rc = KXMVO_EPOCH_ABANDONED;
            break;
        }
        c.mark(11100);
        rc = KXMVOVrsPrepare(ctl, us, rcv, rs, rcvNumber, c.week, sec);
        if (rc != 0) {
            // A failed observation control keeps its own code; the rest abandons.
            if (!(rs->vrs && !rs->obs)) rc = KXMVO_EPOCH_ABANDONED;
            break;
        }
        c.mark(11500);
        if (ctl->debug) {
            TLWMutexGuard lock(ctl->log_mutex);
            KXStatesPrint(us->states, ctl->debug, "States", nullptr, "STS ");
        }
        KXMVO_VrsStation* vrs = rs->vrs;
        // A station with no satellites is given satellites from the clock states.
        if (!KXMVOVrsStationHasSats(vrs)) KXMVOVrsStationAddClockSats(ctl, us->states, vrs, us->iod);
        const int32_t global_ids[2] = {KXFilterGetGlobalIonoId(us->filter), KXFilterGetRegionalTropoId(us->filter)};
        const int32_t grid_tropo = int32_t(vrs->tropo_set);

        c.mark(12400);
        // Opens the new epoch that write_signal fills.
        if ((rc = ObsNextEpochDefault(rs->obs)) != 0) break;
        GnssObsSetEpochMode(&rs->obs->params, 2);
        GnssObsIter* open = rs->obs->open;
        GnssObsSetEpochTime(int16_t(c.week), sec, open->epoch->time);
        open->epoch->header->flags |= GNSS_OBS_HDR_EPH_BY_IOD;
        if (c.csv) {
            KXMVODebugCsvHeader(c.csv, ctl);
            KXMVOClearCsvSet(c.csv);
        }

        bool ok = true;
        // Walks each system's ionosphere-mask slots from lowest to highest; a slot beyond the
        // system's count ends that system, since every later bit is higher.
        for (int g = 0; g < GNSS_SYS_COUNT && ok; ++g)
            for (uint64_t m = vrs->iono_mask[g]; m && ok; m &= m - 1) {
                const int slot = __builtin_ctzll(m);
                if (slot >= GNSS_SAT_COUNT[g]) break;
                const KXMVO_SatTerms* t = nullptr;
                ok = satellite(c, g, slot, global_ids, grid_tropo, &t);
                // A satellite skipped without terms adds no flags to the union.
                if (!ok || !t) continue;
                union_flags |= t->flags;
                if (ctl->debug) {
                    const double iono[5] = {t->iono, t->gvi, t->gsi, t->rsi, t->gri};
                    KXMVOLogTerms(ctl, c.week, sec, rcvNumber, g, slot, iono, t->nondisp, t->orbit, t->clock,
                                  t->hr_clock, t->gt, t->rt, t->grt);
                }
            }
        // The first failing satellite abandons the whole epoch.
        if (!ok) {
            rc = KXMVO_EPOCH_ABANDONED;
            break;
        }

        // Completion and the epoch corrections.
        c.mark(13990);
        // Completing the epoch makes it the current epoch, which the corrections below operate on.
        if ((rc = ObsCompleteEpoch(rs->obs, 0, 0)) != 0) break;
        GnssObsEpoch* e = rs->obs->cur ? rs->obs->cur->epoch : nullptr;
        if (!e) {
            rc = KXMVO_EPOCH_ABANDONED;
            break;
        }
        // The station position is copied into the epoch so it carries its own copy.
        if (rs->obs->station) {
            if (StaPosNew(&e->station) != 0) {
                rc = KXMVO_EPOCH_ABANDONED;
                break;
            }
            *e->station = *rs->obs->station;
        }
        c.mark(13991);
        // The geometry and ephemeris marks are cleared so the steps below recompute them for the
        // new epoch.
        GnssObsClearGeometryDone(rs->obs);
        GnssObsClearEphDone(rs->obs);
        // The troposphere model only serves satellites with geometry, and the
        // model range only those with a troposphere: the fresh epoch has none
        // yet, so its satellites are evaluated first.
        ObsEnsureGeometry(rs->obs->cur, ctl->eph);
        ObsTropoModel(rs->obs, ctl->eph);
        ObsTropoCorrection(rs->obs->cur);
        ObsSortAndCarryOver(rs->obs);
        c.mark(13992);
        // The control's antenna table is used first, with the ephemeris table as the fallback.
        ObsSvAntennaTable ants = ctl->sv_ants ? ctl->sv_ants : (ctl->eph ? ctl->eph->sv_atx : nullptr);
        ObsCorrectEpoch(rs->obs, ants);
        KXMVOOceanLoadingRefusal(rs->obs);
        c.mark(13993);
        if (c.csv) {
            KXMVOCsvTakeWindup(c.csv, rs->obs);
            KXMVOCsvTakeRelativity(c.csv, rs->obs);
            KXMVOCsvTakeTide(c.csv, rs->obs);
            KXMVOCsvTakeOceanLoading(c.csv, rs->obs);
            KXMVODebugCsvWrite(c.csv, ctl);
        }
        c.mark(13994);
        GnssObsApplySatFrqCorrections(rs->obs->cur);
        c.mark(13995);
        KXMVORinexOutput(ctl, rcv, rs);
        // Flags are reported only for a completed epoch.
        if (flags) *flags = union_flags;
        rc = 0;
    } while (false);

    // Clean-up on every return after the debug set.
    if (c.model) {
        if (model) {
            c.reset_model();
            *model = c.model;
        } else {
            KXFilterFreeObsModel(us->filter, &c.model);
        }
    }
    // Runs on every path after the CSV set was made, including failures.
    DynArrFreeT(&c.row);
    if (c.csv) KXMVOFreeCsvSet(&c.csv);
    return rc;
}
