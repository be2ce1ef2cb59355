/*
 * Computes, for every satellite of one system in the current epoch, a linear combination of its
 * observations on one or two frequencies: single, iono-free, ionosphere in TECU, wide-lane,
 * narrow-lane or Melbourne-Wuebbena. GnssObsLinComb walks the satellites through the iterator.
 * make_terms turns the combination type into up to four weighted terms, and term_value moves the
 * cursor to each term's frequency and signal to read its value. A per-term reference can be
 * subtracted before the weighted sum is stored by satellite slot. The reference comes from the
 * highest satellite, a given PRN or a circular mean.
 */
#include "gnss_base/gnss_obs_comb.h"

#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"

namespace {

constexpr double kTwoPi = 2.0 * GNSS_PI;

struct Term {
    int frq, sig, kind;
    double coef;
};

// True when value has every req bit and no ref bit; e.g. with req 0b101 and ref 0b010, value 0b101
// passes and 0b111 fails.
template <typename T>
bool pass(T value, T req, T ref) {
    return (value & req) == req && (value & ref) == 0;
}

// One term's value at the current satellite, false when it is missing or
// filtered out.
bool term_value(GnssObsIter* it, int sys, const Term& t, int options, const GnssObsCombFilter* flt, double* out) {
    // Moves the cursor down to frequency and signal; the satellite loop in GnssObsLinComb is
    // unaffected because GnssObsNextSat resumes from the satellite key under the unchanged system
    // node.
    if (GnssObsSelectFrq(it, 0, sys, t.frq)) return false;
    const GnssObsFrqRec* fr = GnssObsFrqObs(it);
    if (flt && !pass<int>(fr->flags, uint16_t(flt->frq_req), uint16_t(flt->frq_ref))) return false;
    if (GnssObsSelectSigOfFrq(it, 0, sys, t.frq, t.sig)) return false;
    const GnssObsSigRec* s = GnssObsSigObs(it);
    if (flt && !pass<uint32_t>(s->flags, uint32_t(flt->sig_req), uint32_t(flt->sig_ref))) return false;
    int chn = GnssObsSatObs(it)->glo_chn;
    if (chn == GLO_CHN_UNKNOWN) chn = 0;
    const double wl = GnssWavelength(sys, t.frq, chn);
    switch (t.kind) {
        case 0:
            if (!(s->flags & GNSS_OBS_SIG_CODE)) return false;
            *out = s->code;
            return true;
        case 1: {
            // Phase is taken as metres and divided by the wavelength; a record already flagged as
            // cycles is refused, not converted.
            if (!(s->flags & GNSS_OBS_SIG_PHASE) || (s->flags & GNSS_OBS_SIG_CYCLES) || wl <= 0.0) return false;
            double cyc = s->phase / wl;
            // Keeps only the distance to the nearest whole cycle: 1234.7 cycles becomes -0.3, so
            // the result lies in [-0.5, 0.5).
            if (options & GNSS_OBS_COMB_OPT_FRACTION) cyc -= std::floor(cyc + 0.5);
            *out = (options & GNSS_OBS_COMB_OPT_CYCLES) ? cyc : cyc * wl;
            return true;
        }
        case 2:
            if (!(s->flags & GNSS_OBS_SIG_DOPPLER) || (s->flags & GNSS_OBS_SIG_CYCLES) || wl <= 0.0) return false;
            *out = (options & GNSS_OBS_COMB_OPT_CYCLES) ? s->doppler / wl : s->doppler;
            return true;
        case 3:
            if (!(s->flags & GNSS_OBS_SIG_CNO)) return false;
            *out = s->cno;
            return true;
        default: return false;
    }
}

// Terms of the combination for a satellite with the given channel.
int make_terms(int type, int sys, int chn, int fa, int sa, int fb, int sb, int kind, Term* t) {
    if (chn == GLO_CHN_UNKNOWN) chn = 0;
    const double f_a = GnssCarrierHz(sys, fa, chn), f_b = GnssCarrierHz(sys, fb, chn);
    const double l_a = f_a > 0 ? GNSS_SPEED_OF_LIGHT / f_a : 0.0;
    const double l_b = f_b > 0 ? GNSS_SPEED_OF_LIGHT / f_b : 0.0;
    if (type == GNSS_OBS_COMB_SINGLE) {
        t[0] = {fa, sa, kind, 1.0};
        return 1;
    }
    // Dual-frequency types need two distinct known carriers; returning 0 terms marks the satellite
    // as missing.
    if (f_a <= 0 || f_b <= 0 || f_a == f_b) return 0;
    switch (type) {
        case GNSS_OBS_COMB_IONO_FREE: {
            // Gives f_a²/(f_a²−f_b²) and −f_b²/(f_a²−f_b²); with 1575.42 and 1227.60 MHz, k ≈
            // 1.546, so the coefficients are about 2.546 and −1.546.
            const double k = f_b * f_b / (f_a * f_a - f_b * f_b);
            t[0] = {fa, sa, kind, 1.0 + k};
            t[1] = {fb, sb, kind, -k};
            return 2;
        }
        case GNSS_OBS_COMB_IONO_TECU: {
            const double ia = GnssIonoFactor(sys, fa, chn);
            if (ia == 0.0) return 0;
            const double h = f_b * f_b / (f_a * f_a - f_b * f_b) / ia;
            t[0] = {fa, sa, kind, h};
            t[1] = {fb, sb, kind, -h};
            return 2;
        }
        case GNSS_OBS_COMB_WIDE_LANE:
            // c/(f_a−f_b)/l_a reduces to f_a/(f_a−f_b), so the terms are f_a/(f_a−f_b) and
            // −f_b/(f_a−f_b); narrow lane below uses f_a+f_b and both signs positive.
            t[0] = {fa, sa, kind, GNSS_SPEED_OF_LIGHT / (f_a - f_b) / l_a};
            t[1] = {fb, sb, kind, -GNSS_SPEED_OF_LIGHT / (f_a - f_b) / l_b};
            return 2;
        case GNSS_OBS_COMB_NARROW_LANE:
            t[0] = {fa, sa, kind, GNSS_SPEED_OF_LIGHT / (f_a + f_b) / l_a};
            t[1] = {fb, sb, kind, GNSS_SPEED_OF_LIGHT / (f_a + f_b) / l_b};
            return 2;
        default:  // Melbourne-Wuebbena: narrow-lane code minus wide-lane phase
            // The kind argument is ignored here: phase terms (kind 1) get the negated wide-lane
            // weights and code terms (kind 0) the narrow-lane weights.
            t[0] = {fa, sa, 1, -GNSS_SPEED_OF_LIGHT / (f_a - f_b) / l_a};
            t[1] = {fb, sb, 1, GNSS_SPEED_OF_LIGHT / (f_a - f_b) / l_b};
            t[2] = {fa, sa, 0, GNSS_SPEED_OF_LIGHT / (f_a + f_b) / l_a};
            t[3] = {fb, sb, 0, GNSS_SPEED_OF_LIGHT / (f_a + f_b) / l_b};
            return 4;
    }
}

struct SatTerms {
    int n;  // terms, 0 = missing
    Term t[4];
    double v[4];
    double elevation;
};

}  // namespace

int GnssObsLinComb(GnssObsIter* it, int sys, int frq_a, int sig_a, int kind, int options, double min_elevation,
                   uint64_t* sat_set, double* values, const GnssObsCombFilter* filter, int ref_mode, int type,
                   int frq_b, int sig_b) {
    // Argument errors return codes; after sat_set is zeroed, an out-of-range, filtered or absent
    // system returns success with an empty set.
    if (type < GNSS_OBS_COMB_SINGLE || type > GNSS_OBS_COMB_MELBOURNE_WUEBBENA) return GNSS_OBS_BAD_COMB;
    if (type != GNSS_OBS_COMB_SINGLE && frq_a == frq_b) return GNSS_OBS_SAME_FRQ;
    if (!it || !it->epoch || !sat_set || !values) return GNSS_OBS_NO_CURSOR;
    *sat_set = 0;
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return 0;
    if (filter && !pass<uint32_t>(it->epoch->header->flags, uint32_t(filter->header_req), uint32_t(filter->header_ref)))
        return 0;
    if (GnssObsSelectSys(it, 0, sys)) return 0;
    if (filter && !pass<int>(GnssObsSysObs(it)->flags, uint16_t(filter->sys_req), uint16_t(filter->sys_ref))) return 0;

    SatTerms sats[GNSS_MAX_SAT];
    for (auto& s : sats) s.n = 0;
    for (int v = GnssObsNextSat(it, -1); v >= 0; v = GnssObsNextSat(it, v)) {
        const GnssObsSatRec* sat = GnssObsSatObs(it);
        if (sat->elevation < min_elevation) continue;
        if (filter && (!pass<int>(sat->flags, uint16_t(filter->sat_req), uint16_t(filter->sat_ref)) ||
                       !pass<int>(sat->check, uint16_t(filter->check_req), uint16_t(filter->check_ref))))
            continue;
        SatTerms& st = sats[v];
        const int n = make_terms(type, sys, sat->glo_chn, frq_a, sig_a, frq_b, sig_b, kind, st.t);
        st.elevation = sat->elevation;
        bool all = n > 0;
        // A satellite counts only if every term is read; one missing or filtered signal drops it
        // entirely.
        for (int i = 0; all && i < n; ++i) all = term_value(it, sys, st.t[i], options, filter, &st.v[i]);
        st.n = all ? n : 0;
    }

    double ref[4] = {0, 0, 0, 0};
    if (ref_mode != GNSS_OBS_COMB_REF_NONE) {
        int found = -1;
        // Takes the complete satellite with the greatest elevation; on equal elevation the lower
        // slot stays because the comparison is strict.
        if (ref_mode == GNSS_OBS_COMB_REF_HIGHEST) {
            for (int v = 0; v < GNSS_MAX_SAT; ++v)
                if (sats[v].n && (found < 0 || sats[v].elevation > sats[found].elevation)) found = v;
            if (found < 0) return 0;
            for (int i = 0; i < sats[found].n; ++i) ref[i] = sats[found].v[i];
        } else if (ref_mode == GNSS_OBS_COMB_REF_CIRCULAR_MEAN) {
            // Values are treated as cycles on a circle: atan2 of the sin/cos sums divided by 2π
            // lies in (−0.5, 0.5]; e.g. 0.45 and −0.45 give 0.5, not 0.
            double sn[4] = {0, 0, 0, 0}, cs[4] = {0, 0, 0, 0};
            for (int v = 0; v < GNSS_MAX_SAT; ++v) {
                if (!sats[v].n) continue;
                found = v;
                for (int i = 0; i < sats[v].n; ++i) {
                    sn[i] += std::sin(kTwoPi * sats[v].v[i]);
                    cs[i] += std::cos(kTwoPi * sats[v].v[i]);
                }
            }
            if (found < 0) return 0;
            for (int i = 0; i < 4; ++i) ref[i] = std::atan2(sn[i], cs[i]) / kTwoPi;
        } else {
            // Any other mode is a PRN: slot is the PRN minus the system's first PRN, and that
            // satellite must have a complete result.
            const int slot = ref_mode - GNSS_FIRST_PRN[sys];
            if (slot < 0 || slot >= GNSS_SAT_COUNT[sys] || !sats[slot].n) return 0;
            for (int i = 0; i < sats[slot].n; ++i) ref[i] = sats[slot].v[i];
        }
    }

    for (int v = 0; v < GNSS_MAX_SAT; ++v) {
        const SatTerms& st = sats[v];
        if (!st.n) continue;
        double sum = 0.0;
        // Sum of coef × (value − reference); the reference satellite itself yields 0 in the
        // highest and PRN modes, and only slots with a result get a bit and a value.
        for (int i = 0; i < st.n; ++i) sum += st.t[i].coef * (st.v[i] - ref[i]);
        *sat_set |= uint64_t(1) << v;
        values[v] = sum;
    }
    return 0;
}
