// Regional residuals of the encoder: how well the regional models can
// represent the gridded values of a generator epoch, per satellite for the
// ionosphere and as one mean and variance for the troposphere.
#include <cstdio>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_enc_internal.h"
#include "tesk_encoder/ssrm2t.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace {

using tesk_enc::each_bit;

// Residual of a satellite that cannot be computed.
constexpr double kNoResidual = 10000.0;

// Sets the residual through a states wrapper around the record.
int set_sv_residual(TESK_REGIONAL_RESIDUALS* rec, int sys, int slot, const TESK_TIME& t, double v) {
    // Only the residuals pointer of the wrapper is set and every other member stays zeroed, so the
    // states setter works on this record alone.
    TLW_TESK_USE_STATES st{};
    st.residuals = rec;
    return tesk_states_set_sv_residual(&st, sys, slot, &t, v);
}

// True only when the table has both a bitmap and an item array, k is below the capacity, bit k is
// set in bitmap word k/64, and the item pointer is non-null. For example, k = 70 tests bit 6 of
// word 1.
bool site_present(const GnssrSSRGenSiteTable* t, uint32_t k) {
    return t->bitmap && t->items && k < t->capacity && (t->bitmap[k / 64] >> (k % 64) & 1) && t->items[k];
}

}  // namespace

// Allocates the record on first use and keeps it through the caller's pointer for later epochs.
// The ionosphere pass runs before the troposphere pass, and the first nonzero code ends the chain,
// so a failing ionosphere pass leaves the troposphere untouched.
int tesk_compute_regional_residuals(TESK_REGIONAL_RESIDUALS** rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h,
                                    const KXTrackFixSet* tf, FILE* log, int iono, int tropo) {
    // A null outer pointer leaves nowhere to store a newly allocated record.
    if (!rec) return TESK_ERR_REG_RESIDUALS;
    if (!*rec) {
        const int rc = tesk_states_malloc_regional_residuals(rec);
        if (rc) return rc;
    }
    if (iono) {
        const int rc = tesk_compute_rsi_residuals(*rec, e, h, tf, log);
        if (rc) return rc;
    }
    if (tropo) return tesk_compute_tropo_residual(*rec, e, h);
    return 0;
}

// For each satellite with gridded values, the residual is the sum of squared deviations of its
// site values from their mean, divided by k − p. Here k is the number of kept sites and p is the
// coefficient count of the current regional satellite ionosphere model.
int tesk_compute_rsi_residuals(TESK_REGIONAL_RESIDUALS* rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h,
                               const KXTrackFixSet* tf, FILE* log) {
    if (!rec || !e || !h) return TESK_ERR_REG_RESIDUALS;
    const TESK_TIME t{e->week, e->seconds};
    // Missing gridded data is not treated as an error: it is logged, 0 is returned, and the record
    // is left as it was.
    if (!e->site_sv_iono_present || !e->site_sv_iono) {
        if (log)
            std::fprintf(log, "Info: %04d-%08.1f no gridded data for region residual computation\n", e->week,
                         e->seconds);
        return 0;
    }
    // Without a current regional model there is no coefficient count p to test against, so nothing
    // is computed.
    if (!h->meta || !h->meta->regsviono.current) return 0;
    const int p = h->meta->regsviono.current->ncoeff;
    uint32_t min_fixed = 0;
    double min_ratio = 0.0;
    TESK_LR_BIAS* bias = nullptr;
    // When the bias metadata is absent, both thresholds stay 0, which switches off the
    // minimum-fixed test and the ratio test.
    if (GnssrSSR_GetLrBiasMeta(h, &bias) == 0 && bias) {
        min_fixed = bias->pb_min_fixed;
        min_ratio = bias->pb_min_ratio;
    }
    // Present and masks are cleared before the loop, so only satellites written in this epoch stay
    // flagged.
    rec->present = 0;
    tesk_enc::reset_section(rec->sv);
    if (!tf && log) std::fprintf(log, "Info: RSI-RESIDUAL are computed without tracking-fixing information\n");

    std::vector<double> values;
    uint32_t M = 0;
    bool first = true;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        const char letter = GNSS_SYS_LETTER[sys];
        int rc = 0;
        each_bit(e->site_sv_iono_mask[sys], [&](int slot) {
            if (rc || !e->site_sv_iono[sys] || slot >= GNSS_SAT_COUNT[sys]) return;
            const GnssrSSRGenSiteTable* tab = e->site_sv_iono[sys][slot];
            if (!tab || tab->count == 0) return;
            const int num = GNSS_FIRST_PRN[sys] + slot - GNSS_NUM_OFFSET[sys];
            // The first non-empty table fixes M and the reserve size. Later tables may be smaller
            // than M, but a larger one ends the whole call with SSRM2T_ERR_GRID_SITES.
            if (first) {
                M = tab->count;
                first = false;
                values.reserve(M);
            } else if (tab->count > M) {
                if (log)
                    std::fprintf(log,
                                 "ERROR maximum number of allocated GRI grid points per SV differs in MC stream. "
                                 "%04d-%08.1f %1c%02d %d != %d\n",
                                 e->week, e->seconds, letter, num, static_cast<int>(tab->count), static_cast<int>(M));
                rc = SSRM2T_ERR_GRID_SITES;
                return;
            }
            values.clear();
            int k = 0, tracked = 0;
            const int sat = GNSS_FIRST_PRN[sys] + slot;
            // k counts the values kept. With tracking information, tracked counts every present
            // site, so k/tracked is the share of sites that are fixed.
            for (uint32_t s = 0; s < tab->count; ++s) {
                if (!site_present(tab, s)) continue;
                const double v = static_cast<const GnssrSSRGenSiteIono*>(tab->items[s])->value;
                if (tf) {
                    ++tracked;
                    int n_fixed = 0;
                    // A site is kept only when its status query succeeds and reports at least two
                    // fixed values.
                    if (KXTrackFixGetSatStatus(tf, s, sys, sat, nullptr, nullptr, nullptr, &n_fixed, nullptr) != 0 ||
                        n_fixed <= 1)
                        continue;
                }
                values.push_back(v);
                ++k;
            }
            if (!tf) tracked = k;
            // The residual stays kNoResidual unless three tests pass in order: more values than
            // coefficients, a fixed ratio of at least min_ratio, and at least min_fixed kept
            // sites. For example, k = 7 with tracked = 10 and min_ratio = 0.8 fails the ratio
            // test, since 0.7 < 0.8.
            double residual = kNoResidual;
            if (k <= p) {
                if (log)
                    std::fprintf(log,
                                 "Info: RSI-RESIDUAL %04d-%08.1f %1c%02d tracked/fixed gridpoints<=numPolynomials < "
                                 "%d/%d >.\n",
                                 e->week, e->seconds, letter, num, k, p);
            } else if (tf && min_ratio != 0.0 && min_ratio > static_cast<double>(k) / tracked) {
                if (log)
                    std::fprintf(log,
                                 "Info: RSI-RESIDUAL %04d-%08.1f %1c%02d ratio tracked/fixed lower than requested < "
                                 "%d/%d<%.2f >.\n",
                                 e->week, e->seconds, letter, num, k, tracked, min_ratio);
            } else if (tf && static_cast<uint32_t>(k) < min_fixed) {
                if (log)
                    std::fprintf(log,
                                 "Info: RSI-RESIDUAL %04d-%08.1f %1c%02d fixed stations lower than min fixed stations "
                                 "needed < %d<%d >.\n",
                                 e->week, e->seconds, letter, num, k, static_cast<int>(min_fixed));
            } else {
                // Worked example: values 1, 2, 3, 4 with p = 2 give a mean of 2.5, ss = 5, and a
                // residual of 5/2 = 2.5.
                double sum = 0.0;
                for (double v : values) sum += v;
                const double mean = sum / k;
                double ss = 0.0;
                for (double v : values) ss += (v - mean) * (v - mean);
                // k > p holds here, so k − p is at least 1. The k > 1 guard only matters when p is
                // 0 and k is 1, and then it gives 0.
                residual = k > 1 ? ss / (k - p) : 0.0;
            }
            // Every satellite with a non-empty table gets an entry, including those left at
            // kNoResidual. A nonzero rc makes the remaining bits of this system return early.
            rc = set_sv_residual(rec, sys, slot, t, residual);
        });
        if (rc) return rc;
    }
    return 0;
}

// Stores one mean and one variance built from the first value of each present site's list. The
// divisor is j − q, where q is the coefficient count of the regional troposphere component at the
// lowest set bit.
int tesk_compute_tropo_residual(TESK_REGIONAL_RESIDUALS* rec, const GnssrSSRGenEpoch* e, TESK_HANDLE* h) {
    if (!rec || !e || !h) return TESK_ERR_REG_RESIDUALS;
    const TESK_META_TROPO* tm = h->meta ? h->meta->tropo.current : nullptr;
    if (!tm || !tm->reg_bits) return TESK_ERR_META_REG_TROPO;
    // The lowest set bit picks the component; for example, reg_bits 0b110 picks reg[1].
    const TESK_REG_TROPO_COMP* c = tm->reg[__builtin_ctz(tm->reg_bits)];
    if (!c) return TESK_ERR_META_REG_TROPO;
    const int q = c->ncoeff;
    const GnssrSSRGenSiteTable* tab = e->site_tropo;
    // Metadata is checked before the data, so missing metadata is an error even in an epoch
    // without troposphere data.
    if (!e->site_tropo_present || !tab) return 0;
    std::vector<double> values;
    for (uint32_t s = 0; s < tab->count; ++s) {
        if (!site_present(tab, s)) continue;
        const auto* v = static_cast<const GnssrSSRGenValueList*>(tab->items[s]);
        if (v->count > 0 && v->values) values.push_back(v->values[0]);
    }
    const int j = static_cast<int>(values.size());
    // With no more sites than coefficients, the call returns 0 without storing anything, and
    // earlier statistics stay in the record.
    if (j <= q) return 0;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / j;
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    // Worked example: values 2.0, 2.4, 2.6 with q = 1 give a mean of about 2.333, ss of about
    // 0.1867, and a variance of about 0.0933.
    const double variance = j > 1 ? ss / (j - q) : 0.0;
    TLW_TESK_USE_STATES st{};
    st.residuals = rec;
    const TESK_TIME t{e->week, e->seconds};
    return tesk_states_set_residual_stats(&st, 0, &t, mean, variance);
}
