// Generator epoch to TESK states: clocks, orbits, high-rate clocks, code
// biases, phase biases with satellite selection and continuous integers,
// reference ambiguities and satellite global ionosphere.
#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_enc_internal.h"
#include "tesk_encoder/ssrm2t.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace {

using tesk_enc::each_bit;
using tesk_enc::reset_section;
using tesk_enc::reset_signal_section;
using tesk_enc::sat_valid_slot;

// Bit of the frequency's default signal inside the system's signal mask: the frequency's offset
// plus the index of its default signal. Folded signals use it to find the bias they refer to.
int ref_signal_bit(int sys, int frq) { return GNSS_SIG_OFFSET[sys][frq] + GNSS_DEF_SIG[sys][frq]; }

// Returns null when the table or the system's row is missing. The slot entry is passed on as it
// is, so it may be null.
const void* bias_value(GnssrSSRGenSatBias*** table, int sys, int slot, int frq, int sig) {
    if (!table || !table[sys]) return nullptr;
    return GnssrSSRGenSatBiasValue(table[sys][slot], frq, sig);
}

// Returns 0 when the table, the system's row or the slot entry is missing, so callers treat an
// absent satellite as having no signals.
uint32_t bias_mask(GnssrSSRGenSatBias*** table, int sys, int slot) {
    if (!table || !table[sys] || !table[sys][slot]) return 0;
    return table[sys][slot]->mask;
}

// Quality flag: the current quality metadata says that no ZM008 is written,
// so further signals are folded into the biases.
int quality_flag(const TESK_HANDLE* h) {
    // Returns 0 when the handle, its metadata or the current quality record is missing. It returns
    // 1 only when that record's off field is set.
    if (!h || !h->meta || !h->meta->qix.current) return 0;
    return h->meta->qix.current->off ? 1 : 0;
}

// Null unless quality states are present and hold an item for this system and slot.
const TESK_QIX_ITEM* qix_of(const TLW_TESK_USE_STATES* st, int sys, int slot) {
    return st->qix.present && st->qix.has(sys, slot) ? st->qix.item(sys, slot) : nullptr;
}

TESK_TIME epoch_time(const GnssrSSRGenEpoch* e) { return {e->week, e->seconds}; }

// Whole seconds from a to b across weeks.
int64_t seconds_between(const TESK_TIME& a, const TESK_TIME& b) {
    // Each time is rounded to the nearest whole second and counted from week zero at 604800 s per
    // week. Example: a = week 2300 at 499.6 s and b = week 2301 at 4.4 s give (604800 + 4) - 500 =
    // 604304.
    const int64_t ta = static_cast<int64_t>(a.week) * 604800 + static_cast<int64_t>(std::floor(a.sec + 0.5));
    const int64_t tb = static_cast<int64_t>(b.week) * 604800 + static_cast<int64_t>(std::floor(b.sec + 0.5));
    return tb - ta;
}

// True as soon as any system's mask is non-zero. It is used to rebuild the present flags after
// masks are narrowed.
bool any_mask(const uint64_t* m) {
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        if (m[s]) return true;
    return false;
}

}  // namespace

// Uses the context's own epoch first, then the first source's epoch. Returns null when neither
// exists.
GnssrSSRGenEpoch* ssrm2t_epoch(const SSRM2T_CONTEXT* ctx) {
    if (!ctx) return nullptr;
    if (ctx->epoch) return ctx->epoch;
    if (ctx->sources && ctx->nsources > 0) return ctx->sources[0].epoch;
    return nullptr;
}

// The output is cleared first, so the caller sees null after every error. Each missing level
// (handle, metadata, current low-rate record, bias block) returns its own code, and 0 means found.
int GnssrSSR_GetLrBiasMeta(const TESK_HANDLE* h, TESK_LR_BIAS** bias) {
    if (bias) *bias = nullptr;
    if (!h) return TESK_ERR_HANDLE;
    if (!h->meta) return TESK_ERR_META;
    const TESK_META_LOWRATE* lr = h->meta->lowrate.current;
    if (!lr) return TESK_ERR_META_LOWRATE;
    if (!lr->bias) return TESK_ERR_META_LR_BIAS;
    if (bias) *bias = lr->bias;
    return 0;
}

// Returns -1 for a null argument and 0 otherwise. When the epoch carries no clocks, the freshly
// reset section is left empty.
int GnssrSSR_SsrGen2TeskClocks(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    reset_section(st->clock);
    if (!e->clock_present || !e->clocks) return 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->clock_mask[sys], [&](int slot) {
            // A set mask bit does not guarantee a record, so a slot without a record or outside
            // the valid slots is skipped.
            const GnssrSSRGenClock* c = e->clocks[sys] ? e->clocks[sys][slot] : nullptr;
            if (!c || !sat_valid_slot(sys, slot)) return;
            tesk_states_set_clock(st, sys, slot, c->c);
            tesk_states_set_clock_iod(st, sys, slot, static_cast<int32_t>(c->iod));
        });
    return 0;
}

int GnssrSSR_SsrGen2TeskOrbits(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    reset_section(st->orbit);
    if (!e->orbit_present || !e->orbits) return 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->orbit_mask[sys], [&](int slot) {
            const GnssrSSRGenOrbit* o = e->orbits[sys] ? e->orbits[sys][slot] : nullptr;
            if (!o || !sat_valid_slot(sys, slot)) return;
            // The record's v array is passed as two pointers, at element 0 and element 3.
            tesk_states_set_orbit(st, sys, slot, o->v, o->v + 3);
            tesk_states_set_orbit_iod(st, sys, slot, static_cast<int32_t>(o->iod));
        });
    return 0;
}

int GnssrSSR_SsrGen2TeskHrClocks(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    // With high-rate items, only the first component carries the clock and the other two are zero.
    tesk_states_reset_highrate(st);
    if (e->hr_clock_present && e->hr_clocks) {
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            each_bit(e->hr_clock_mask[sys], [&](int slot) {
                const GnssrSSRGenHrClock* c = e->hr_clocks[sys] ? e->hr_clocks[sys][slot] : nullptr;
                if (!c || !sat_valid_slot(sys, slot)) return;
                const double v[3] = {c->c, 0.0, 0.0};
                tesk_states_set_highrate(st, sys, slot, v);
            });
        return 0;
    }
    // Without high-rate items: the low-rate clock against the copy the last
    // low-rate message left in the working record.
    const TESK_SV_META* sv = h->sv_meta;
    // Returns 0 without writing when the epoch has no clocks or no stored low-rate clock copy
    // exists.
    if (!e->clock_present || !e->clocks || !sv || !sv->lr_clock.table) return 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->clock_mask[sys] & sv->lr_clock.masks[sys], [&](int slot) {
            const GnssrSSRGenClock* c = e->clocks[sys] ? e->clocks[sys][slot] : nullptr;
            const TESK_CLOCK_ITEM* copy = sv->lr_clock.item(sys, slot);
            if (!c || !copy) return;
            // Example: epoch clock 0.50 and stored copy 0.48 give a high-rate value of 0.02. Only
            // the first clock component is compared.
            const double v[3] = {c->c[0] - copy->clock[0], 0.0, 0.0};
            tesk_states_set_highrate(st, sys, slot, v);
        });
    return 0;
}

int GnssrSSR_SsrGen2TeskCbs(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    reset_signal_section(st->code_bias);
    if (!e->code_bias_present || !e->code_biases) return 0;
    // Folding happens only when the quality flag is set, so otherwise the quality states are
    // ignored.
    const int qflag = quality_flag(h);
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->code_bias_mask[sys], [&](int slot) {
            if (!sat_valid_slot(sys, slot)) return;
            const uint32_t item_mask = bias_mask(e->code_biases, sys, slot);
            const TESK_QIX_ITEM* q = qflag ? qix_of(st, sys, slot) : nullptr;
            // The signals to write are the item's own signals plus, under the flag, those in the
            // quality item's first signal mask.
            const uint32_t signals = item_mask | (q ? q->sig_mask[0] : 0u);
            each_bit(signals, [&](int bit) {
                int frq = 0, sig = 0;
                // A bit that maps to no frequency and signal is skipped.
                if (!GnssSigOfBit(sys, bit, &frq, &sig)) return;
                const auto* v =
                    static_cast<const GnssrSSRGenCodeBias*>(bias_value(e->code_biases, sys, slot, frq, sig));
                // A signal present in the item is written from its own record and never folded,
                // even when the quality mask also lists it.
                if (item_mask >> bit & 1) {
                    if (v) tesk_states_set_code_bias(st, sys, slot, frq, sig, v->bias);
                    return;
                }
                if (!q || !(q->sig_mask[0] >> bit & 1)) return;
                // A folded signal needs its frequency's default signal in the item. Without it,
                // the folded signal is dropped.
                const int rb = ref_signal_bit(sys, frq);
                if (!(item_mask >> rb & 1)) return;
                const auto* r = static_cast<const GnssrSSRGenCodeBias*>(
                    bias_value(e->code_biases, sys, slot, frq, GNSS_DEF_SIG[sys][frq]));
                // Example: reference bias 1.25 and q[0][bit] = 0.25 give 1.0 for the folded
                // signal.
                if (r) tesk_states_set_code_bias(st, sys, slot, frq, sig, r->bias - static_cast<double>(q->q[0][bit]));
            });
        });
    return 0;
}

int GnssrSSR_SsrGen2TeskRas(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    // Unlike the other converters, a null argument returns 0 here.
    if (!st || !h || !e) return 0;
    reset_signal_section(st->ref_ambiguity);
    if (!e->ra_present || !e->ras) return 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->ra_mask[sys], [&](int slot) {
            if (!sat_valid_slot(sys, slot)) return;
            each_bit(bias_mask(e->ras, sys, slot), [&](int bit) {
                int frq = 0, sig = 0;
                if (!GnssSigOfBit(sys, bit, &frq, &sig)) return;
                const auto* ra = static_cast<const GnssrSSRGenRa*>(bias_value(e->ras, sys, slot, frq, sig));
                if (!ra) return;
                TESK_REF_AMBIGUITY rec{};
                // The record's bytes hold four bytes of the key's epoch followed by four bytes of
                // the sequence number.
                std::memcpy(rec.bytes, &ra->key.epoch, 4);
                std::memcpy(rec.bytes + 4, &ra->sequence, 4);
                tesk_states_set_ref_ambiguity(st, sys, slot, frq, sig, &rec);
            });
        });
    return 0;
}

bool tesk_pb_seq_ref(const TESK_HANDLE* h, int sys, int slot, int sig_bit, TESK_PB_SEQ_REF* ref) {
    // Returns false when the handle, its satellite metadata or the output is missing, or when the
    // bit is outside 0 to TESK_SIG_BITS - 1. It also returns false when the satellite has no
    // stored signal record or that bit is unset. On success it copies the leading bytes of the
    // 32-byte record.
    if (!h || !h->sv_meta || !ref || sig_bit < 0 || sig_bit >= TESK_SIG_BITS) return false;
    const TESK_SV_META* sv = h->sv_meta;
    if (!sv->sig32.has(sys, slot)) return false;
    const TESK_SIG32_ITEM* it = sv->sig32.item(sys, slot);
    if (!it || !(it->sig_mask >> sig_bit & 1)) return false;
    static_assert(sizeof(TESK_PB_SEQ_REF) <= sizeof it->rec[0], "reference fits a signal record");
    std::memcpy(ref, it->rec[sig_bit], sizeof *ref);
    return true;
}

int GnssrSSR_SsrGen2TeskPbs(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, uint32_t interval, const GnssrSSRGenEpoch* e,
                            KXEPHDB_Ctl* ephdb, Eph_Gnss_Ctls* ephs, FILE* log, uint32_t debug, int integrator,
                            int keep_sequence) {
    // A null handle is reported by GnssrSSR_GetLrBiasMeta as TESK_ERR_HANDLE.
    if (!st || !e) return -1;
    TESK_LR_BIAS* b = nullptr;
    const int rc = GnssrSSR_GetLrBiasMeta(h, &b);
    if (rc) return rc;
    // pb_bits must be 1 to 31 so that the shift below fits an int32. The !(x > 0.0) tests also
    // reject NaN scale and ratio.
    if (!b->pb_gap || !b->pb_bits || b->pb_bits > 31 || !b->pb_min_fixed || !(b->pb_scale > 0.0) ||
        !(b->pb_min_ratio > 0.0))
        return TESK_ERR_META_LR_BIAS;
    if (!h->sv_meta) return TESK_ERR_HANDLE;
    // Example: pb_bits 8 gives half = 128. An integer that moves 128 or more from the stored
    // reference restarts the sequence.
    const int32_t half = int32_t{1} << (b->pb_bits - 1);
    reset_signal_section(st->phase_bias);
    // Phase biases need reference ambiguities. Without them the section stays reset and the call
    // returns 0.
    if (!e->ra_present || !e->ras) return 0;
    const int qflag = quality_flag(h);
    const TESK_TIME now = epoch_time(e);
    // Selection reasons are logged only when the SVSEL debug bit is set.
    FILE* sel_log = (debug & SSRM2T_DBG_SVSEL) ? log : nullptr;
    // Ephemeris sets are loaded at most once per call, at the first GLONASS satellite.
    bool loaded = false;

    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        each_bit(e->ra_mask[sys], [&](int slot) {
            if (!sat_valid_slot(sys, slot)) return;
            const uint32_t ra_mask = bias_mask(e->ras, sys, slot);
            if (!ra_mask) return;
            const int prn = GNSS_FIRST_PRN[sys] + slot;
            const char letter = GNSS_SYS_LETTER[sys];
            const int num = prn - GNSS_NUM_OFFSET[sys];
            // Non-GLONASS systems keep channel 0 for the wavelength lookup.
            int chn = 0;
            if (sys == GNSS_SYS_GLO) {
                if (ephdb && ephs && !loaded) {
                    KXEPHDB_LoadEphSets(ephdb, ephs, e->week, e->seconds);
                    loaded = true;
                }
                // Without ephemeris controls the channel is GLO_CHN_UNKNOWN. Any channel outside
                // the valid range skips the whole satellite.
                chn = ephs ? kx_eph_gnss_get_glo_frq(ephs, prn) : GLO_CHN_UNKNOWN;
                if (chn < GLO_CHN_MIN || chn > GLO_CHN_MAX) {
                    std::printf("SSRM2T WARNING: Missing %1c%02d ephemeris (no PB) \n", 'R', prn);
                    return;
                }
            }
            // Without the flag, a signal with a reference ambiguity but no phase-bias item is
            // still written, using a bias of 0.
            const uint32_t pb_mask = e->phase_bias_present ? bias_mask(e->phase_biases, sys, slot) : 0u;
            // With the quality flag a satellite without phase-bias item sends
            // no phase biases: its further signals have nothing to refer to.
            if (qflag && !pb_mask) return;
            const TESK_QIX_ITEM* q = qflag ? qix_of(st, sys, slot) : nullptr;
            const uint32_t signals = ra_mask | (q ? q->sig_mask[1] : 0u);
            each_bit(signals, [&](int bit) {
                int frq = 0, sig = 0;
                if (!GnssSigOfBit(sys, bit, &frq, &sig)) return;
                // Phase-bias record and the offset taken off it.
                const GnssrSSRGenPhaseBias* pb = nullptr;
                double offset = 0.0;
                // Three cases: the signal's own record; a folded signal that uses the default
                // signal's record minus q[1][bit]; or no record with offset 0.
                if (pb_mask >> bit & 1) {
                    pb = static_cast<const GnssrSSRGenPhaseBias*>(bias_value(e->phase_biases, sys, slot, frq, sig));
                } else if (q && (q->sig_mask[1] >> bit & 1)) {
                    const int rb = ref_signal_bit(sys, frq);
                    if (pb_mask >> rb & 1) {
                        pb = static_cast<const GnssrSSRGenPhaseBias*>(
                            bias_value(e->phase_biases, sys, slot, frq, GNSS_DEF_SIG[sys][frq]));
                        offset = static_cast<double>(q->q[1][bit]);
                    }
                }
                // Reference ambiguity of the signal (a folded signal uses its
                // frequency's reference signal).
                const GnssrSSRGenRa* ra = nullptr;
                // The signal's own ambiguity is tried first, then its frequency's default signal.
                // A signal with neither is skipped.
                if (ra_mask >> bit & 1)
                    ra = static_cast<const GnssrSSRGenRa*>(bias_value(e->ras, sys, slot, frq, sig));
                else if (ra_mask >> ref_signal_bit(sys, frq) & 1)
                    ra = static_cast<const GnssrSSRGenRa*>(bias_value(e->ras, sys, slot, frq, GNSS_DEF_SIG[sys][frq]));
                if (!ra) return;
                if (ra->net_fixed == 0) {
                    if (sel_log) std::fprintf(sel_log, "SVSEL %1c%02d not used - net_fixed=0\n", letter, num);
                    return;
                }
                // Tests run in order: net_fixed zero, then fewer than pb_min_fixed, then the
                // ratio, then the integrator.
                if (ra->net_fixed < b->pb_min_fixed) {
                    if (sel_log)
                        std::fprintf(sel_log, "SVSEL: %1c%02d not used - net_fixed = %d < %d\n", letter, num,
                                     ra->net_fixed, static_cast<int>(b->pb_min_fixed));
                    return;
                }
                // The signal is rejected when net_tracked × pb_min_ratio ≥ net_fixed. Example with
                // ratio 0.6: 3 fixed of 5 tracked gives 3.0 ≥ 3 and fails, while 4 fixed passes.
                if (ra->net_tracked * b->pb_min_ratio >= ra->net_fixed) {
                    if (sel_log)
                        std::fprintf(sel_log, "SVSEL %1c%02d not used - net_fixed/net_tracked = %5.3f <= %5.3f\n",
                                     letter, num, ra->net_tracked ? double(ra->net_fixed) / ra->net_tracked : 0.0,
                                     b->pb_min_ratio);
                    return;
                }
                // A non-zero integrator argument waives the per-record integrator_fixed
                // requirement.
                if (!integrator && !ra->integrator_fixed) {
                    if (sel_log)
                        std::fprintf(sel_log, "SVSEL %1c%02d not used - integrator_fixed = %d\n", letter, num,
                                     ra->integrator_fixed);
                    return;
                }
                const double wl = GnssWavelength(sys, frq, chn);
                // The GLONASS wavelength depends on the channel. A non-positive or NaN wavelength
                // skips the signal.
                if (!(wl > 0.0)) return;
                TESK_PB_RECORD rec{};
                rec.time = now;
                if (pb) std::memcpy(rec.item_words, pb->indicators, sizeof rec.item_words);
                // Example: bias 0.3 m, ambiguity value 0.2, wavelength 0.19 m and offset 0 give
                // 0.3 - 0.019 = 0.281 m, which is about 1.479 cycles.
                rec.bias_m = (pb ? pb->bias : 0.0) - 0.5 * ra->value * wl - offset;
                rec.bias_cyc = rec.bias_m / wl;
                rec.n = static_cast<int32_t>(tesk_quantize(rec.bias_cyc, b->pb_scale));
                rec.scale = b->pb_scale;
                rec.width = 0;
                // Continuity of the integer sequence.
                TESK_PB_SEQ_REF ref{};
                const bool have = tesk_pb_seq_ref(h, sys, slot, bit, &ref);
                // keep_sequence forces continuation. Otherwise the stored sequence must equal the
                // ambiguity's, and the stored net_fixed must be non-zero.
                const bool same = keep_sequence || (ref.sequence == ra->sequence && ref.net_fixed != 0);
                if (have && same && std::llabs(int64_t{rec.n} - ref.n) < half && interval > 0) {
                    // The stored reference is not refreshed while the sequence continues, so gap
                    // counts intervals from the sequence start. Example: reference at 500 s, now
                    // 515 s and interval 5 give gap 3.
                    rec.gap = static_cast<int32_t>(seconds_between(ref.time, now) / static_cast<int64_t>(interval));
                } else {
                    rec.gap = 0;
                    // A restart stores this epoch's time, integer, sequence and net_fixed as the
                    // new reference. It is padded into a zeroed 32-byte signal record.
                    TESK_PB_SEQ_REF nref{now, rec.n, ra->sequence, ra->net_fixed};
                    uint8_t raw[32] = {};
                    std::memcpy(raw, &nref, sizeof nref);
                    tesk_svmeta_set_signal32(h->sv_meta, sys, slot, frq, sig, raw);
                }
                tesk_states_set_phase_bias(st, sys, slot, frq, sig, &rec);
            });
        });
    return 0;
}

int GnssrSSR_SsrGen2TeskSvGloIono(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const GnssrSSRGenEpoch* e) {
    if (!st || !h || !e) return -1;
    reset_section(st->sv_glo_iono);
    // Missing metadata is an error. A missing current record only means no ionosphere is sent.
    if (!h->meta) return TESK_ERR_META;
    const TESK_MODEL_RECORD* rec = h->meta->svgloiono.current;
    if (!rec) return 0;
    if (!rec->desc) return TESK_ERR_META_SV_IONO;
    if (!e->sv_global_iono_present || !e->sv_global_iono) return 0;
    const KXFIntFloatModel* d = rec->desc;
    // Any model type other than 1 is skipped without error. Type 1 needs at least one integer
    // parameter of at least 1.
    if (d->model_type != 1) return 0;
    if (d->int_count < 1 || !d->ints || d->ints[0] < 1) return TESK_ERR_GENERIC;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        int rc = 0;
        each_bit(e->sv_global_iono_mask[sys], [&](int slot) {
            const GnssrSSRGenValueList* v = e->sv_global_iono[sys] ? e->sv_global_iono[sys][slot] : nullptr;
            // After the first failure, the remaining slots of that system are skipped, and the
            // code is returned before the next system.
            if (rc || !v || !v->values || !sat_valid_slot(sys, slot)) return;
            rc = tesk_states_set_sv_glo_iono(st, sys, slot, static_cast<int>(v->count), v->values);
        });
        if (rc) return rc;
    }
    return 0;
}

int GnssrSSR_SsrGen2TeskLowrate(SSRM2T_CONTEXT* ctx, uint32_t interval) {
    if (!ctx || !ctx->states) return -1;
    TLW_TESK_USE_STATES* st = ctx->states;
    // These flags are cleared first, so any early return leaves the four sections marked absent.
    st->clock.present = st->orbit.present = st->code_bias.present = st->phase_bias.present = 0;
    const GnssrSSRGenEpoch* e = ssrm2t_epoch(ctx);
    if (!e) return -1;
    // The low-rate epoch needs both orbits and clocks.
    if (!e->orbit_present || !e->clock_present) return 0;
    st->time = TESK_TIME{0, e->seconds};  // the low-rate time tag has no week
    TESK_HANDLE* h = ctx->handle;
    // Order of conversion: clocks, orbits, phase biases, code biases, reference ambiguities, then
    // ionosphere. The first non-zero code stops the chain.
    int rc = GnssrSSR_SsrGen2TeskClocks(st, h, e);
    if (!rc) rc = GnssrSSR_SsrGen2TeskOrbits(st, h, e);
    if (!rc)
        rc = GnssrSSR_SsrGen2TeskPbs(st, h, interval, e, ctx->ephdb, ctx->ephs, ctx->log, ctx->debug, ctx->integrator,
                                     ctx->keep_sequence);
    if (!rc) rc = GnssrSSR_SsrGen2TeskCbs(st, h, e);
    if (!rc) rc = GnssrSSR_SsrGen2TeskRas(st, h, e);
    if (!rc) rc = GnssrSSR_SsrGen2TeskSvGloIono(st, h, e);
    if (rc) return rc;
    // A satellite without phase biases is not sent at all.
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        // Example: phase-bias mask 0b0101 and clock mask 0b0111 leave clock mask 0b0101.
        const uint64_t keep = st->phase_bias.masks[sys];
        st->clock.masks[sys] &= keep;
        st->orbit.masks[sys] &= keep;
        st->code_bias.masks[sys] &= keep;
        st->ref_ambiguity.masks[sys] &= keep;
        st->sv_glo_iono.masks[sys] &= keep;
    }
    // Present flags are rebuilt from the narrowed masks, so a section left with no satellites is
    // not sent.
    st->clock.present = any_mask(st->clock.masks);
    st->orbit.present = any_mask(st->orbit.masks);
    st->code_bias.present = any_mask(st->code_bias.masks);
    st->phase_bias.present = any_mask(st->phase_bias.masks);
    st->sv_glo_iono.present = any_mask(st->sv_glo_iono.masks);
    return 0;
}
