// Helpers of the RTCM-SSR tests and fuzz target: one record set for every
// kind, encoding and decoding through each named entry point by kind,
// system and layout version, and a field-by-field record comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_ssr.h"

namespace rtcm3_ssr_test {

// One record of each SSR kind, so a single set can be handed to any encoder or decoder below; the
// combined orbit-and-clock messages use the orbit and clock members together.
struct SsrRecords {
    RTCM_SSR_ORBIT orbit;
    RTCM_SSR_CLOCK clock;
    RTCM_SSR_CODE_BIAS code_bias;
    RTCM_SSR_URA ura;
    RTCM_SSR_HR_CLOCK hr_clock;
    RTCM_SSR_PHASE_BIAS phase_bias;
};

// The empty parentheses of make_unique value-initialise the aggregate, so every field starts at
// zero without a memset, and the record set lives on the heap.
inline std::unique_ptr<SsrRecords> make_records() { return std::make_unique<SsrRecords>(); }  // value-initialised

// Kind and system of an SSR message number; false for other numbers.
inline bool ssr_kind_system(int msg, int* kind, int* sys) {
    // Scans the table kind by kind, then system by system, and stops at the first match; the
    // outputs are written only on a match and stay untouched when false is returned.
    for (int k = 0; k < RTCM_SSR_KINDS; ++k)
        for (int s = 0; s < RTCM_SSR_SYSTEMS; ++s)
            if (RTCM_SSR_MSG_NUMBERS[k][s] == msg) {
                *kind = k;
                *sys = s;
                return true;
            }
    return false;
}

// Encodes the record of `kind` with the system's own encoder (the _V form
// for GPS and GLONASS).
inline int ssr_encode(int kind, int sys, int version, const SsrRecords& r, uint8_t* buf, unsigned start = 0) {
    const RTCM_SSR_ORBIT* o = &r.orbit;
    const RTCM_SSR_CLOCK* c = &r.clock;
    // The case key packs the kind into the tens digit and the system into the units digit; for
    // example kind 3 and system 1 give 31, the 1066 encoder. This packing only works while the
    // system index stays below 10.
    switch (kind * 10 + sys) {
        // clang-format off
        case 0: return RTCM_SSR_ORBIT_TO_1057_V(o, buf, version);
        // Only systems 0 and 1 take `version`, through the _V encoders; every other case ignores
        // it.
        case 1: return RTCM_SSR_ORBIT_TO_1063_V(o, buf, version);
        // The message number does not rise with the system index: systems 2 to 5 map to 1240,
        // 1252, 1246 and 1258, in the order of the shown cases.
        case 2: return RTCM_SSR_ORBIT_TO_1240(o, buf);
        case 3: return RTCM_SSR_ORBIT_TO_1252(o, buf);
        case 4: return RTCM_SSR_ORBIT_TO_1246(o, buf);
        case 5: return RTCM_SSR_ORBIT_TO_1258(o, buf);
        case 10: return RTCM_SSR_CLOCK_TO_1058_V(c, buf, version);
        case 11: return RTCM_SSR_CLOCK_TO_1064_V(c, buf, version);
        case 12: return RTCM_SSR_CLOCK_TO_1241(c, buf);
        case 13: return RTCM_SSR_CLOCK_TO_1253(c, buf);
        case 14: return RTCM_SSR_CLOCK_TO_1247(c, buf);
        case 15: return RTCM_SSR_CLOCK_TO_1259(c, buf);
        case 20: return RTCM_SSR_CODE_BIAS_TO_1059_V(&r.code_bias, buf, version);
        case 21: return RTCM_SSR_CODE_BIAS_TO_1065_V(&r.code_bias, buf, version);
        case 22: return RTCM_SSR_CODE_BIAS_TO_1242(&r.code_bias, buf);
        case 23: return RTCM_SSR_CODE_BIAS_TO_1254(&r.code_bias, buf);
        case 24: return RTCM_SSR_CODE_BIAS_TO_1248(&r.code_bias, buf);
        case 25: return RTCM_SSR_CODE_BIAS_TO_1260(&r.code_bias, buf);
        // `start` is passed on only to the combined orbit-and-clock encoders; every other case
        // ignores it.
        case 30: return RTCM_SSR_ORBIT_CLOCK_TO_1060_V(o, c, start, buf, version);
        case 31: return RTCM_SSR_ORBIT_CLOCK_TO_1066_V(o, c, start, buf, version);
        case 32: return RTCM_SSR_ORBIT_CLOCK_TO_1243(o, c, start, buf);
        case 33: return RTCM_SSR_ORBIT_CLOCK_TO_1255(o, c, start, buf);
        case 34: return RTCM_SSR_ORBIT_CLOCK_TO_1249(o, c, start, buf);
        case 35: return RTCM_SSR_ORBIT_CLOCK_TO_1261(o, c, start, buf);
        case 40: return RTCM_SSR_URA_TO_1061_V(&r.ura, buf, version);
        case 41: return RTCM_SSR_URA_TO_1067_V(&r.ura, buf, version);
        case 42: return RTCM_SSR_URA_TO_1244(&r.ura, buf);
        case 43: return RTCM_SSR_URA_TO_1256(&r.ura, buf);
        case 44: return RTCM_SSR_URA_TO_1250(&r.ura, buf);
        case 45: return RTCM_SSR_URA_TO_1262(&r.ura, buf);
        case 50: return RTCM_SSR_HR_CLOCK_TO_1062_V(&r.hr_clock, buf, version);
        case 51: return RTCM_SSR_HR_CLOCK_TO_1068_V(&r.hr_clock, buf, version);
        case 52: return RTCM_SSR_HR_CLOCK_TO_1245(&r.hr_clock, buf);
        case 53: return RTCM_SSR_HR_CLOCK_TO_1257(&r.hr_clock, buf);
        case 54: return RTCM_SSR_HR_CLOCK_TO_1251(&r.hr_clock, buf);
        case 55: return RTCM_SSR_HR_CLOCK_TO_1263(&r.hr_clock, buf);
        // Phase bias encoders take no version for any system, and systems 3 and 4 map to 1269 and
        // 1268 in that order.
        case 60: return RTCM_SSR_PHASE_BIAS_TO_1265(&r.phase_bias, buf);
        case 61: return RTCM_SSR_PHASE_BIAS_TO_1266(&r.phase_bias, buf);
        case 62: return RTCM_SSR_PHASE_BIAS_TO_1267(&r.phase_bias, buf);
        case 63: return RTCM_SSR_PHASE_BIAS_TO_1269(&r.phase_bias, buf);
        case 64: return RTCM_SSR_PHASE_BIAS_TO_1268(&r.phase_bias, buf);
        case 65: return RTCM_SSR_PHASE_BIAS_TO_1270(&r.phase_bias, buf);
            // clang-format on
    }
    // Sentinel for a kind and system pair with no case, so a caller can tell an unmapped pair from
    // an encoder result.
    return -9999;
}

// Decodes with the system's own decoder (the _V form for GPS and GLONASS).
inline int ssr_decode(int kind, int sys, int version, SsrRecords* r, const uint8_t* f, const int16_t* glo = nullptr) {
    // The decoders write into the caller's record set; `r` must point to a valid set.
    RTCM_SSR_ORBIT* o = &r->orbit;
    RTCM_SSR_CLOCK* c = &r->clock;
    switch (kind * 10 + sys) {
        // clang-format off
        case 0: return RTCM_1057_TO_SSR_ORBIT_V(o, f, version);
        // The decoders for system 1 take the optional `glo` table; null is forwarded as it is, and
        // what a decoder does with it is up to that decoder.
        case 1: return RTCM_1063_TO_SSR_ORBIT_V(o, f, glo, version);
        case 2: return RTCM_1240_TO_SSR_ORBIT(o, f);
        case 3: return RTCM_1252_TO_SSR_ORBIT(o, f);
        case 4: return RTCM_1246_TO_SSR_ORBIT(o, f);
        case 5: return RTCM_1258_TO_SSR_ORBIT(o, f);
        case 10: return RTCM_1058_TO_SSR_CLOCK_V(c, f, version);
        case 11: return RTCM_1064_TO_SSR_CLOCK_V(c, f, glo, version);
        case 12: return RTCM_1241_TO_SSR_CLOCK(c, f);
        case 13: return RTCM_1253_TO_SSR_CLOCK(c, f);
        case 14: return RTCM_1247_TO_SSR_CLOCK(c, f);
        case 15: return RTCM_1259_TO_SSR_CLOCK(c, f);
        case 20: return RTCM_1059_TO_SSR_CODE_BIAS_V(&r->code_bias, f, version);
        case 21: return RTCM_1065_TO_SSR_CODE_BIAS_V(&r->code_bias, f, glo, version);
        case 22: return RTCM_1242_TO_SSR_CODE_BIAS(&r->code_bias, f);
        case 23: return RTCM_1254_TO_SSR_CODE_BIAS(&r->code_bias, f);
        case 24: return RTCM_1248_TO_SSR_CODE_BIAS(&r->code_bias, f);
        case 25: return RTCM_1260_TO_SSR_CODE_BIAS(&r->code_bias, f);
        case 30: return RTCM_1060_TO_SSR_ORBIT_CLOCK_V(o, c, f, version);
        case 31: return RTCM_1066_TO_SSR_ORBIT_CLOCK_V(o, c, f, glo, version);
        case 32: return RTCM_1243_TO_SSR_ORBIT_CLOCK(o, c, f);
        case 33: return RTCM_1255_TO_SSR_ORBIT_CLOCK(o, c, f);
        case 34: return RTCM_1249_TO_SSR_ORBIT_CLOCK(o, c, f);
        case 35: return RTCM_1261_TO_SSR_ORBIT_CLOCK(o, c, f);
        case 40: return RTCM_1061_TO_SSR_URA_V(&r->ura, f, version);
        case 41: return RTCM_1067_TO_SSR_URA_V(&r->ura, f, glo, version);
        case 42: return RTCM_1244_TO_SSR_URA(&r->ura, f);
        case 43: return RTCM_1256_TO_SSR_URA(&r->ura, f);
        case 44: return RTCM_1250_TO_SSR_URA(&r->ura, f);
        case 45: return RTCM_1262_TO_SSR_URA(&r->ura, f);
        case 50: return RTCM_1062_TO_SSR_HR_CLOCK_V(&r->hr_clock, f, version);
        case 51: return RTCM_1068_TO_SSR_HR_CLOCK_V(&r->hr_clock, f, glo, version);
        case 52: return RTCM_1245_TO_SSR_HR_CLOCK(&r->hr_clock, f);
        case 53: return RTCM_1257_TO_SSR_HR_CLOCK(&r->hr_clock, f);
        case 54: return RTCM_1251_TO_SSR_HR_CLOCK(&r->hr_clock, f);
        case 55: return RTCM_1263_TO_SSR_HR_CLOCK(&r->hr_clock, f);
        case 60: return RTCM_1265_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
        // Like the phase bias encoders, these decoders take no version; only 1266 receives `glo`.
        case 61: return RTCM_1266_TO_SSR_PHASE_BIAS(&r->phase_bias, f, glo);
        case 62: return RTCM_1267_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
        case 63: return RTCM_1269_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
        case 64: return RTCM_1268_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
        case 65: return RTCM_1270_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
            // clang-format on
    }
    // Same sentinel as ssr_encode for an unmapped pair.
    return -9999;
}

// Header of the record of `kind` (the orbit record for combined messages).
inline const RTCM_SSR_HEADER& header_of(int kind, const SsrRecords& r) {
    // Each record converts to a header reference, so the result points into `r` and is valid only
    // while `r` lives. Orbit, combined orbit-and-clock and any unlisted kind all fall to the orbit
    // record.
    switch (kind) {
        case RTCM_SSR_KIND_CLOCK: return r.clock;
        case RTCM_SSR_KIND_CODE_BIAS: return r.code_bias;
        case RTCM_SSR_KIND_URA: return r.ura;
        case RTCM_SSR_KIND_HR_CLOCK: return r.hr_clock;
        case RTCM_SSR_KIND_PHASE_BIAS: return r.phase_bias;
        default: return r.orbit;
    }
}

// Field-by-field comparison of the decoded parts of two record sets; the
// first difference as text, "" when equal. Values agree within `tol` times
// their field's resolution (0: exactly). `epoch_period` > 0 compares epoch
// times modulo that period.
class SsrCompare {
public:
    // `tol` scales each field's resolution into an allowed difference; `epoch_period` of 0 or less
    // turns the modulo epoch comparison off.
    SsrCompare(double tol, double epoch_period) : tol_(tol), period_(epoch_period) {}

    // why_ is cleared first and every check below only records a difference while why_ is still
    // empty, so the order of the checks decides which single difference is reported.
    std::string diff(int kind, const SsrRecords& a, const SsrRecords& b) {
        why_.clear();
        header(header_of(kind, a), header_of(kind, b));
        switch (kind) {
            case RTCM_SSR_KIND_ORBIT: orbit(a.orbit, b.orbit); break;
            case RTCM_SSR_KIND_CLOCK: clock(a.clock, b.clock, false); break;
            // The orbit header is compared through header_of above; the clock record's own header
            // is compared here as well, then the clock values with their IOD.
            case RTCM_SSR_KIND_ORBIT_CLOCK:
                orbit(a.orbit, b.orbit);
                header(a.clock, b.clock);
                clock(a.clock, b.clock, true);
                break;
            case RTCM_SSR_KIND_CODE_BIAS: code_bias(a.code_bias, b.code_bias); break;
            // A resolution of 0.0 makes values compare URA values by table code instead of by
            // distance.
            case RTCM_SSR_KIND_URA: values(a.ura.sats, b.ura.sats, a.ura.num_sats, 0.0); break;
            case RTCM_SSR_KIND_HR_CLOCK: values(a.hr_clock.sats, b.hr_clock.sats, a.hr_clock.num_sats, 0.0001); break;
            case RTCM_SSR_KIND_PHASE_BIAS: phase_bias(a.phase_bias, b.phase_bias); break;
        }
        // Empty when no check found a difference; for a kind with no case only the orbit header
        // has been compared.
        return why_;
    }

private:
    // The comparison is on integers; the conversion to double is only for the text of the note.
    void eq(const char* what, int i, long long x, long long y) {
        if (why_.empty() && x != y) why_ = note(what, i, static_cast<double>(x), static_cast<double>(y));
    }
    void near(const char* what, int i, double x, double y, double res) {
        // The limit is the scaled resolution plus a relative allowance. For example tol 1, res
        // 0.0001 and x 2.5 give 0.0001 + 2.5e-9. With tol 0 only the relative part remains, so
        // "exactly" still allows 1e-9 of |x|. Writing !(d <= lim) makes a NaN difference count as
        // a mismatch.
        const double lim = tol_ * res + 1e-9 * std::fabs(x);
        if (why_.empty() && !(std::fabs(x - y) <= lim)) why_ = note(what, i, x, y);
    }
    // The text is cut off at 159 characters by snprintf; an index of -1 marks a header or
    // record-level field rather than a satellite.
    static std::string note(const char* what, int i, double x, double y) {
        char t[160];
        std::snprintf(t, sizeof t, "%s[%d]: %.9g vs %.9g", what, i, x, y);
        return t;
    }
    void header(const RTCM_SSR_HEADER& a, const RTCM_SSR_HEADER& b) {
        eq("version", -1, a.version, b.version);
        eq("system", -1, a.system, b.system);
        // fmod keeps the sign of its first argument; with a period of 86400, epochs 90000 and 3600
        // both become 3600 and then agree.
        double ea = a.epoch_time, eb = b.epoch_time;
        if (period_ > 0) {
            ea = std::fmod(ea, period_);
            eb = std::fmod(eb, period_);
        }
        // The epoch is compared with a resolution of 1, so tol also widens the epoch comparison.
        near("epoch", -1, ea, eb, 1.0);
        eq("interval", -1, a.update_interval, b.update_interval);
        eq("offset", -1, a.interval_offset, b.interval_offset);
        eq("mmi", -1, a.multiple_msg, b.multiple_msg);
        eq("iod_ssr", -1, a.iod_ssr, b.iod_ssr);
        eq("provider", -1, a.provider_id, b.provider_id);
        eq("solution", -1, a.solution_id, b.solution_id);
        eq("legacy", -1, a.legacy_field, b.legacy_field);
        // When the satellite counts differ this reports nsat; the loops that follow still iterate
        // a's count but can no longer replace the reported difference.
        eq("nsat", -1, a.num_sats, b.num_sats);
    }
    void orbit(const RTCM_SSR_ORBIT& a, const RTCM_SSR_ORBIT& b) {
        eq("datum", -1, a.ref_datum, b.ref_datum);
        // The count is also bounded by RTCM_SSR_MAX_SATS, so a count beyond the arrays' size
        // cannot make the loop index past them.
        for (int i = 0; i < a.num_sats && i < RTCM_SSR_MAX_SATS; ++i) {
            const auto &x = a.sats[i], &y = b.sats[i];
            eq("sat", i, x.sat, y.sat);
            eq("channel", i, x.glo_channel, y.glo_channel);
            eq("iod", i, x.iod, y.iod);
            eq("toe_mod", i, x.bds_toe_mod, y.bds_toe_mod);
            // Each near call passes its field's resolution; tol multiplies it into the allowed
            // difference.
            near("radial", i, x.radial, y.radial, 0.0001);
            near("along", i, x.along, y.along, 0.0004);
            near("cross", i, x.cross, y.cross, 0.0004);
            near("dot_radial", i, x.dot_radial, y.dot_radial, 0.000001);
            near("dot_along", i, x.dot_along, y.dot_along, 0.000004);
            near("dot_cross", i, x.dot_cross, y.dot_cross, 0.000004);
            near("legacy_radial", i, x.legacy_radial, y.legacy_radial, 2e-8);
            near("legacy_along", i, x.legacy_along, y.legacy_along, 8e-8);
            near("legacy_cross", i, x.legacy_cross, y.legacy_cross, 8e-8);
            eq("legacy_flag", i, x.legacy_flag, y.legacy_flag);
        }
    }
    // `with_iod` is true only for the combined message, where the clock entries' IOD is part of
    // what is compared.
    void clock(const RTCM_SSR_CLOCK& a, const RTCM_SSR_CLOCK& b, bool with_iod) {
        for (int i = 0; i < a.num_sats && i < RTCM_SSR_MAX_SATS; ++i) {
            const auto &x = a.sats[i], &y = b.sats[i];
            eq("sat", i, x.sat, y.sat);
            eq("channel", i, x.glo_channel, y.glo_channel);
            if (with_iod) eq("clock_iod", i, x.iod, y.iod);
            near("c0", i, x.c0, y.c0, 0.0001);
            near("c1", i, x.c1, y.c1, 0.000001);
            near("c2", i, x.c2, y.c2, 0.00000002);
        }
    }
    // Also bounded by RTCM_SSR_MAX_SATS, like orbit and clock.
    void code_bias(const RTCM_SSR_CODE_BIAS& a, const RTCM_SSR_CODE_BIAS& b) {
        for (int i = 0; i < a.num_sats && i < RTCM_SSR_MAX_SATS; ++i) {
            const auto &x = a.sats[i], &y = b.sats[i];
            eq("sat", i, x.sat, y.sat);
            eq("channel", i, x.glo_channel, y.glo_channel);
            eq("nbias", i, x.num_biases, y.num_biases);
            // Iterates a's bias count, bounded by RTCM_SSR_MAX_BIASES; a different count has
            // already been reported as nbias. The satellite index, not the bias index, goes into
            // the note.
            for (int j = 0; j < x.num_biases && j < RTCM_SSR_MAX_BIASES; ++j) {
                eq("signal", i, x.biases[j].signal_id, y.biases[j].signal_id);
                near("cbias", i, x.biases[j].bias, y.biases[j].bias, 0.01);
            }
        }
    }
    // Shared by URA and high-rate clock, whose per-satellite entries have the same type; `n` is
    // a's count, bounded by RTCM_SSR_MAX_SATS.
    void values(const RTCM_SSR_VALUE_SAT* x, const RTCM_SSR_VALUE_SAT* y, int n, double res) {
        for (int i = 0; i < n && i < RTCM_SSR_MAX_SATS; ++i) {
            eq("sat", i, x[i].sat, y[i].sat);
            eq("channel", i, x[i].glo_channel, y[i].glo_channel);
            // URA values are exact table values: compare as codes.
            if (res == 0.0)
                eq("ura_code", i, RTCM_SsrUraToCode(x[i].value), RTCM_SsrUraToCode(y[i].value));
            else
                near("value", i, x[i].value, y[i].value, res);
        }
    }
    // The two record-level indicators are compared before any satellite, so a difference in them
    // is the one reported.
    void phase_bias(const RTCM_SSR_PHASE_BIAS& a, const RTCM_SSR_PHASE_BIAS& b) {
        eq("disp", -1, a.disp_bias_ind, b.disp_bias_ind);
        eq("mw", -1, a.mw_ind, b.mw_ind);
        for (int i = 0; i < a.num_sats && i < RTCM_SSR_MAX_SATS; ++i) {
            const auto &x = a.sats[i], &y = b.sats[i];
            eq("sat", i, x.sat, y.sat);
            eq("channel", i, x.glo_channel, y.glo_channel);
            eq("nbias", i, x.num_biases, y.num_biases);
            // Yaw and yaw rate are compared with resolutions pi/256 and pi/8192.
            near("yaw", i, x.yaw, y.yaw, M_PI / 256);
            near("yaw_rate", i, x.yaw_rate, y.yaw_rate, M_PI / 8192);
            // Bias loop bounded by a's count and RTCM_SSR_MAX_BIASES, as in code_bias; the
            // satellite index is what goes into the note.
            for (int j = 0; j < x.num_biases && j < RTCM_SSR_MAX_BIASES; ++j) {
                const auto &p = x.biases[j], &q = y.biases[j];
                eq("signal", i, p.signal_id, q.signal_id);
                eq("int", i, p.integer_ind, q.integer_ind);
                eq("wl", i, p.wl_integer_ind, q.wl_integer_ind);
                eq("disc", i, p.discontinuity, q.discontinuity);
                near("pbias", i, p.bias, q.bias, 0.0001);
            }
        }
    }

    // Multiplier applied to each field's resolution.
    double tol_;
    // Epoch modulo period; 0 or less compares epochs directly.
    double period_;
    // The first difference found since the last diff call; empty means none yet.
    std::string why_;
};

}  // namespace rtcm3_ssr_test
