// Accuracy tables, quantisation to broadcast resolution and set completion.
#include "ephemeris/kx_eph_accuracy.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "ephemeris/kx_eph_result.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"

namespace {

// URA in metres by 4-bit index. kUraBound holds the upper bound of each index's interval;
// ura_index searches it and the completion functions store it as DURA.
const double kUra[16] = {2.0, 2.8, 4.0, 5.7, 8.0, 11.3, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
const double kUraBound[16] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144, 12288};
const double kBdsUra[16] = {2.0, 2.828, 4.0, 5.657, 8.0, 11.314, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
const double kGloFt[16] = {2.5, 2, 2.5, 4, 5, 7, 10, 12, 14, 16, 32, 64, 128, 256, 512, 1024};

// Looks up idx 0..15. Any other idx gives out_of_range and KX_EPH_BAD_ACCURACY_INDEX, and m may be
// null to test only the index.
int table16(const double* t, double out_of_range, int idx, double* m) {
    const bool ok = idx >= 0 && idx <= 15;
    if (m) *m = ok ? t[idx] : out_of_range;
    return ok ? 0 : KX_EPH_BAD_ACCURACY_INDEX;
}

// SISA in metres for index n, in steps of 0.01 m below 50, 0.02 m to 74, 0.04 m to 99, 0.16 m to
// 125 and 1 m to 254. For example, n = 60 gives 0.7 m, 110 gives 3.6 m and 130 gives 11 m; 255 and
// above give 255.
double sisa_m(unsigned n) {
    if (n < 50) return 0.01 * n;
    if (n < 75) return 0.5 + 0.02 * (n - 50);
    if (n < 100) return 1.0 + 0.04 * (n - 75);
    if (n < 126) return 2.0 + 0.16 * (n - 100);
    if (n < 255) return 6.0 + (n - 125);
    return 255.0;
}

// Returns the first index whose bound is not below m. m = 5 gives 3 (4.85 < 5 ≤ 6.85); values
// above 6144 and NaN give 15.
int ura_index(double m) {
    for (int i = 0; i < 15; ++i)
        if (m <= kUraBound[i]) return i;
    return 15;
}

}  // namespace

int kx_eph_get_ura_m(int idx, double* m) { return table16(kUra, 8192, idx, m); }
// Ignores the status, so an index outside 0..15 yields the table's out-of-range value.
double kx_eph_ura_m(int idx) {
    double m;
    kx_eph_get_ura_m(idx, &m);
    return m;
}
int kx_eph_get_ura_bound_m(int idx, double* m) { return table16(kUraBound, 12288, idx, m); }
double kx_eph_ura_bound_m(int idx) {
    double m;
    kx_eph_get_ura_bound_m(idx, &m);
    return m;
}
int kx_eph_get_bds_ura_m(int idx, double* m) { return table16(kBdsUra, 8192, idx, m); }
double kx_eph_bds_ura_m(int idx) {
    double m;
    kx_eph_get_bds_ura_m(idx, &m);
    return m;
}
int kx_eph_get_glo_ft_m(int idx, double* m) { return table16(kGloFt, 1024, idx, m); }
double kx_eph_glo_ft_m(int idx) {
    double m;
    kx_eph_get_glo_ft_m(idx, &m);
    return m;
}

int kx_eph_get_gal_sisa_m(int idx, double* m) {
    // Negative indices wrap to large unsigned values and so fail like indices above 255.
    const unsigned n = static_cast<unsigned>(idx);
    if (m) *m = n > 255 ? 255.0 : sisa_m(n);
    return n > 255 ? KX_EPH_BAD_ACCURACY_INDEX : 0;
}
double kx_eph_gal_sisa_m(int idx) {
    double m;
    kx_eph_get_gal_sisa_m(idx, &m);
    return m;
}

int kx_eph_gps_ura_index(double m) { return ura_index(m); }
int kx_eph_qzss_ura_index(double m) { return ura_index(m); }
int kx_eph_bds_ura_index(double m) { return ura_index(m); }
int kx_eph_irnss_ura_index(double m) { return ura_index(m); }

int kx_eph_gal_sisa_index(double m) {
    if (!(m >= 0.0) || m >= 255.0) return 255;  // negative, NaN or no prediction
    // Inverse of sisa_m; each piece adds a small bias before truncation against rounding. m = 0.7
    // gives 0.2/0.02 + 0.01 → 10 + 50 = 60, and m = 3.6 gives 110, matching sisa_m.
    if (m < 0.5) return static_cast<int>(m / 0.01 + 0.005);
    if (m < 1.0) return static_cast<int>((m - 0.5) / 0.02 + 0.01) + 50;
    if (m < 2.0) return static_cast<int>((m - 1.0) / 0.04 + 0.02) + 75;
    if (m <= 6.0) return static_cast<int>((m - 2.0) / 0.16 + 0.08) + 100;
    // 1 m steps from 7 m (126) to 135 m (254): the first index not below m.
    const double k = std::ceil(m - 6.0 - 1e-9);
    // m = 11 gives k = 5 and index 130; m = 6.5 gives k = 1 and index 126. Above 134 m, k reaches
    // 129 and the index stays at 254.
    return k >= 129.0 ? 254 : 125 + static_cast<int>(k);
}

// ------------------------------------------------------------ quantisation
namespace {

// count = floor(v / step + 0.5) in 32 or 64 bits; a value that is not finite
// or whose count does not fit stays as it is.
void quant_step(double& v, double step, bool wide) {
    // Example: v = 0.13 with step 0.08 gives floor(1.625 + 0.5) = 2, so v becomes 0.16.
    const double c = std::floor(v / step + 0.5);
    if (!std::isfinite(c)) return;
    const double lim = wide ? 9.2e18 : 2147483647.0;
    if (c > lim || c < -lim - 1.0) return;
    v = wide ? static_cast<double>(static_cast<int64_t>(c)) * step
             : static_cast<double>(static_cast<int32_t>(c)) * step;
}
void q2(double& v, int k, bool wide = false) {
    // Rounds to a multiple of 2^-k: k = 5 turns 1.3 into floor(41.6 + 0.5)/32 = 42/32 = 1.3125.
    const double c = std::floor(std::ldexp(v, k) + 0.5);
    if (!std::isfinite(c)) return;
    const double lim = wide ? 9.2e18 : 2147483647.0;
    if (c > lim || c < -lim - 1.0) return;
    v = std::ldexp(c, -k);
}
// Angles and rates: in semicircles with the broadcast value of pi.
void qsc(double& v, int k, bool wide = false) {
    double s = v / GNSS_BROADCAST_PI;
    const double before = s;
    q2(s, k, wide);
    if (s != before || std::isfinite(s)) v = s * GNSS_BROADCAST_PI;
}

// Power-of-two exponents for the fields whose resolution differs between systems; the other fields
// are fixed in quant_kepler.
struct KeplerRes {
    int af2, af1, af0, dn, cic, crc, omegadot;
};

template <typename T>
void quant_kepler(T* e, const KeplerRes& r) {
    q2(e->AF2, r.af2);
    q2(e->AF1, r.af1);
    q2(e->AF0, r.af0);
    qsc(e->DN, r.dn);
    qsc(e->M0, 31, true);
    // These use 64-bit counts: E·2^33 already passes the 32-bit limit for E above 0.25, where a
    // 32-bit count would leave E unquantised.
    q2(e->E, 33, true);
    q2(e->ROOTA, 19, true);
    q2(e->CIC, r.cic);
    q2(e->CIS, r.cic);
    q2(e->CUC, r.cic);
    q2(e->CUS, r.cic);
    q2(e->CRC, r.crc);
    q2(e->CRS, r.crc);
    qsc(e->OMEGA0, 31, true);
    qsc(e->OMEGA, 31, true);
    qsc(e->I0, 31, true);
    qsc(e->OMEGADOT, r.omegadot);
    qsc(e->IDOT, 43);
}

double round_half(double v) { return std::floor(v + 0.5); }

}  // namespace

// Quantises GPS TGD to 2^-31, then the Kepler fields; QZSS uses the same resolutions.
void kx_eph_quant_gps_set(void* rec) {
    auto* e = static_cast<GPS_KXEPH*>(rec);
    q2(e->TGD, 31);
    quant_kepler(e, {55, 43, 31, 43, 29, 5, 43});
}
void kx_eph_quant_qzss_set(void* rec) { kx_eph_quant_gps_set(rec); }
void kx_eph_quant_gal_set(void* rec) {
    auto* e = static_cast<GAL_KXEPH*>(rec);
    q2(e->BGD5AE1, 32);
    q2(e->BGD5BE1, 32);
    quant_kepler(e, {59, 46, 34, 43, 29, 5, 43});
}
void kx_eph_quant_bds_set(void* rec) {
    auto* e = static_cast<BDS_KXEPH*>(rec);
    // BeiDou group delays use a decimal step of 1e-10 rather than a power of two.
    quant_step(e->TGD1, 1e-10, false);
    quant_step(e->TGD2, 1e-10, false);
    quant_kepler(e, {66, 50, 33, 43, 31, 6, 43});
}
void kx_eph_quant_irnss_set(void* rec) {
    auto* e = static_cast<IRNSS_KXEPH*>(rec);
    q2(e->TGD, 31);
    quant_kepler(e, {55, 43, 31, 41, 28, 4, 41});
}
void kx_eph_quant_sbas_set(void* rec) {
    auto* e = static_cast<SBAS_KXEPH*>(rec);
    q2(e->AF0, 31);
    q2(e->AF1, 40);
    // SBAS positions and rates use decimal steps, coarser for Z than for X and Y.
    quant_step(e->X, 0.08, false);
    quant_step(e->Y, 0.08, false);
    quant_step(e->Z, 0.4, false);
    quant_step(e->XDOT, 0.000625, false);
    quant_step(e->YDOT, 0.000625, false);
    quant_step(e->ZDOT, 0.004, false);
    quant_step(e->XDOTDOT, 0.0000125, false);
    quant_step(e->YDOTDOT, 0.0000125, false);
    quant_step(e->ZDOTDOT, 0.0000625, false);
}
void kx_eph_quant_glo_set(void* rec) {
    auto* e = static_cast<GLO_KXEPH*>(rec);
    q2(e->GAMMA, 40);
    q2(e->TAU, 30);
    q2(e->DELTA_TAU, 30);
    q2(e->X, 11);
    q2(e->Y, 11);
    q2(e->Z, 11);
    q2(e->XDOT, 20);
    q2(e->YDOT, 20);
    q2(e->ZDOT, 20);
    q2(e->XDOTDOT, 30);
    q2(e->YDOTDOT, 30);
    q2(e->ZDOTDOT, 30);
    q2(e->DT_UTC_GLO, 31, true);
    // Integer division snaps T_K down to a multiple of 30 s and T_B to a multiple of 900 s, e.g.
    // T_B 1000 becomes 900.
    e->T_K = e->T_K / 30 * 30;
    e->T_B = e->T_B / 900 * 900;
}

// ------------------------------------------------------------- completion

double kx_eph_gps_fit_length(int32_t iodc, int32_t fit) {
    // Fit interval in seconds chosen by IODC range, e.g. IODC 250 gives 50400. Any other IODC
    // gives 21600 when the fit flag is set and 14400 otherwise.
    if (iodc >= 240 && iodc <= 247) return 28800;
    if ((iodc >= 248 && iodc <= 255) || iodc == 496) return 50400;
    if (iodc >= 497 && iodc <= 503) return 93600;
    if (iodc >= 504 && iodc <= 509) return 180000;
    if (iodc == 511 || (iodc >= 752 && iodc <= 756)) return 266400;
    if (iodc >= 757 && iodc <= 763) return 352800;
    if ((iodc >= 764 && iodc <= 767) || (iodc >= 1008 && iodc <= 1010)) return 439200;
    if (iodc >= 1011 && iodc <= 1020) return 525600;
    return fit != 0 ? 21600 : 14400;
}

namespace {

// Full GPS week of a 10-bit broadcast week (GPS, QZSS).
void resolve_gps_week(GPS_KXEPH* e, int32_t a, double x) {
    // n is the number of 1024-week rollovers that brings the set's week nearest the reference week
    // a and time x. WEEK 200 with a = 2248 and x near T0E gives n = 2 and week 2248.
    const double n = round_half(((x - e->T0E) / GNSS_WEEK_SECONDS + (static_cast<double>(a) - e->WEEK)) / 1024.0);
    int64_t w = e->WEEK + 1024 * static_cast<int64_t>(n);
    // A T0E in the first 7200 s of the week, with the reference more than half a week later,
    // belongs to the next week. Example: a = w, T0E = 0, x = 600000 gives 600000 > 302400, so week
    // + 1.
    if (e->T0E <= 7200 && (a - w) * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(x) - e->T0E > 302400) w += 1;
    e->WEEK = static_cast<int32_t>(w);
}

// Week (GPS numbering) and time of week of a reference time beyond the week.
void normalise_week(int64_t& w, int64_t& t) {
    // The unsigned cast lets one test catch both negative t and t of a week or more. floor keeps t
    // in [0, week): t = -100 gives w - 1 and t = 604700.
    if (static_cast<uint64_t>(t) >= static_cast<uint64_t>(GNSS_SECONDS_PER_WEEK)) {
        const int64_t k = static_cast<int64_t>(std::floor(t / GNSS_WEEK_SECONDS));
        w += k;
        t -= k * GNSS_SECONDS_PER_WEEK;
    }
}

}  // namespace

int kx_eph_gps_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<GPS_KXEPH*>(rec);
    resolve_gps_week(e, week, sow);
    kx_eph_quant_gps_set(e);
    e->FIT_LENGTH = kx_eph_gps_fit_length(e->IODC, e->FIT);
    e->DURA = kx_eph_ura_bound_m(e->URA);
    return 0;
}

int kx_eph_qzss_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<QZSS_KXEPH*>(rec);
    resolve_gps_week(e, week, sow);
    kx_eph_quant_qzss_set(e);
    e->FIT_LENGTH = e->FIT != 0 ? 14400 : 7200;
    e->DURA = kx_eph_ura_bound_m(e->URA);
    return 0;
}

int kx_eph_gal_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<GAL_KXEPH*>(rec);
    int64_t w = static_cast<int64_t>(e->WEEK) + 1024, t = e->T0E;
    normalise_week(w, t);
    const int64_t a = week;
    // When the broadcast week plus 1024 lies more than 512 weeks from the reference, whole
    // multiples of 1024 are taken from WEEK to bring it nearest.
    if (std::abs(w - a) > 512)
        e->WEEK -= static_cast<int32_t>(1024 * round_half(((w - a) + (t - sow) / GNSS_WEEK_SECONDS) / 1024.0));
    // For a T0E in the last 10800 s of the week, a toe more than half a week after the reference
    // belongs to the previous week.
    if (GNSS_SECONDS_PER_WEEK - static_cast<int64_t>(e->T0E) <= 10800) {
        double tt = static_cast<double>(t);
        if (w != a) tt += static_cast<double>(w - a) * GNSS_WEEK_SECONDS;
        if (tt - sow > 302400.0) e->WEEK -= 1;
    }
    kx_eph_quant_gal_set(e);
    e->FIT_LENGTH = 7200;
    e->DSISA = kx_eph_gal_sisa_m(e->SISA);
    return 0;
}

int kx_eph_bds_complete_set(void* rec, int32_t, double) {
    auto* e = static_cast<BDS_KXEPH*>(rec);
    kx_eph_quant_bds_set(e);
    // Gives T0C/720 modulo 240 for non-negative T0C, since 172800/720 = 240: T0C 180000 gives 250
    // - 240 = 10. Week and sow are not used.
    e->IOD = e->T0C / 720 - (e->T0C / 172800) * 240;
    e->FIT_LENGTH = 7200;
    e->DURA = kx_eph_bds_ura_m(e->URA);
    return 0;
}

int kx_eph_irnss_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<IRNSS_KXEPH*>(rec);
    int64_t w = static_cast<int64_t>(e->WEEK) + 1024, t = e->T0E;
    normalise_week(w, t);
    // Full week: the multiple of 1024 that puts w - 1024 nearest to the reference week and time.
    e->WEEK = static_cast<int32_t>(
        w - 1024 + 1024 * static_cast<int64_t>(round_half(((sow - t) / GNSS_WEEK_SECONDS + (week - w)) / 1024.0)));
    kx_eph_quant_irnss_set(e);
    e->FIT_LENGTH = 7200;
    // Bit 1 comes from L5FLAG's low bit and bit 0 from SFLAG's: L5FLAG 1 with SFLAG 0 gives 2.
    e->HEALTH = ((e->L5FLAG * 2) & 2) | (e->SFLAG & 1);
    e->DURA = kx_eph_ura_bound_m(e->URA);
    return 0;
}

int kx_eph_sbas_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<SBAS_KXEPH*>(rec);
    kx_eph_quant_sbas_set(e);
    e->FIT_LENGTH = 360;
    e->DURA = kx_eph_ura_bound_m(e->URA);
    // With week 0 the time fields are left as they are.
    if (week != 0) {
        // Finds the time of week with time of day T0 nearest sow: sow 86000 with T0 200 gives
        // 86600 and DOW 1. A result outside the week moves into the next or previous week.
        int64_t s = static_cast<int64_t>(round_half((sow - e->T0) / 86400.0)) * 86400 + e->T0;
        int64_t a = week;
        if (s < 0 || s >= GNSS_SECONDS_PER_WEEK) {
            const int64_t k = static_cast<int64_t>(std::floor(s / GNSS_WEEK_SECONDS));
            a += k;
            s -= k * GNSS_SECONDS_PER_WEEK;
        }
        e->TOW = static_cast<int32_t>(sow);
        e->WEEK = static_cast<int32_t>(a);
        e->DOW = static_cast<int32_t>(s / 86400);
    }
    return 0;
}

namespace {

// Every fourth year is a leap year; there is no century rule.
bool leap_year(int64_t y) { return y % 4 == 0; }

// Bits lo..hi of v.
int64_t bits(int64_t v, int lo, int hi) {
    // Example: bits(0x1234, 8, 15) = 0x12. Negative values are taken in two's complement.
    return (static_cast<uint64_t>(v) >> lo) & ((uint64_t{1} << (hi - lo + 1)) - 1);
}

// Truncation toward zero into 64 bits, saturating at the range ends (a value
// that is not a number counts 0), so that any record gives a defined sum.
int64_t trunc64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int32_t glo_tallwick_iode(const GLO_KXEPH* e) {
    // The scales 2^11, 2^20, 2^30, 2^30 and 2^40 match the resolutions in kx_eph_quant_glo_set, so
    // after quantisation these are whole counts.
    const int64_t X = trunc64(e->X * 2048 + 0.5);
    const int64_t V = trunc64(e->XDOT * 1048576.0 + 0.5);
    const int64_t A = trunc64(e->XDOTDOT * 1073741824.0 + 0.5);
    const int64_t T = trunc64(e->TAU * 1073741824.0 + 0.5);
    const int64_t G = trunc64(e->GAMMA * 1099511627776.0 + 0.5);
    const int64_t s = 3 * (bits(X, 0, 7) + bits(X, 8, 15) + bits(X, 16, 23) + bits(X, 24, 26) + bits(V, 0, 7) +
                           bits(V, 8, 15) + bits(V, 16, 23) + bits(A, 0, 4)) +
                      bits(T, 0, 7) + bits(T, 8, 15) + bits(T, 16, 21) + bits(G, 0, 7) + bits(G, 8, 10);
    // s is non-negative, so the result is 4·(0..63) + (0..3), within 0..255.
    return static_cast<int32_t>(4 * (s % 64) + ((e->T_B / 900) % 4));
}

}  // namespace

int kx_eph_glo_complete_set(void* rec, int32_t week, double sow) {
    auto* e = static_cast<GLO_KXEPH*>(rec);
    kx_eph_quant_glo_set(e);
    e->FIT_LENGTH = 1800;
    // Moscow calendar day of the reception time, as day within the four-year period.
    int64_t year = 0, doy = 0, hour = 0, minute = 0;
    double sec = 0;
    gps_to_ydoyhms(week, sow + 10800.0, &year, &doy, &hour, &minute, &sec);
    // Day within the four-year period, with the leap year first. In the year after it, doy 10
    // gives 10 + 365 + 1 = 376.
    int64_t nt = leap_year(year) ? doy : doy + (year % 4) * 365 + 1;
    // Counts quarter hours from T_B to the reception time of day; more than 48 (12 h) means T_B
    // belongs to the next day. Reception at 23:50 (index 95) with T_B 900 (index 1) gives 94, so
    // the next day.
    int64_t k = (minute / 15 + hour * 4) - e->T_B / 900;
    while (k > 48) {
        if (++nt > 1461) {  // day 1 of the next period, in the next year
            nt = 1;
            ++year;
        }
        k -= 96;
    }
    while (k < -47) {
        if (--nt < 1) {  // day 1461 of the previous period
            nt = 1461;
            --year;
        }
        k += 96;
    }
    // Back to a day of year of that year (it may lie beyond the year's end).
    const int64_t dd = leap_year(year) ? nt : nt - ((year % 4) * 365 + 1);
    // A day outside 1..1461 (0 is what receivers send when they do not know
    // it) is unknown, like -1: the set would never be evaluable with it.
    if (e->DAY_NUMBER < 1 || e->DAY_NUMBER > 1461) e->DAY_NUMBER = static_cast<int32_t>(nt);
    // N4YEAR is set only when it is 0, to (year - 1996)/4 + 1.
    if (e->N4YEAR == 0) e->N4YEAR = static_cast<int32_t>((year - 1996) / 4 + 1);
    int64_t gweek = 0;
    double gsow = 0;
    // Converts the Moscow date with T_B's hours and minutes to GPS week and seconds. It then moves
    // back by the 10800 s added above, borrowing a week when the seconds go negative.
    ydoyhms_to_gps(year, dd, e->T_B / 3600, (e->T_B % 3600) / 60, 0.0, &gweek, &gsow);
    gsow -= 10800.0;
    if (gsow < 0) {
        gsow += GNSS_WEEK_SECONDS;
        gweek -= 1;
    }
    const int gps_utc = TLWLeapSec_GpsUtc(static_cast<int32_t>(gweek), gsow);
    e->LEAP_SECOND = gps_utc;
    e->WEEK = static_cast<int32_t>(gweek);
    // TOEC adds the GPS-UTC leap seconds looked up at that time.
    e->TOEC = static_cast<int32_t>(gsow + gps_utc);
    e->IODE = e->IODE_RTCM21 = e->IODE_RTCM22 = e->T_B / 900;
    // IODE_RTCM23 counts T_K in 30 s units, modulo 120.
    e->IODE_RTCM23 = (e->T_K / 30) % 120;
    e->IODE_TALLWICK = glo_tallwick_iode(e);
    e->DFT = kx_eph_glo_ft_m(e->FT);
    kx_eph_glo_reset_integ(e);
    return 0;
}
