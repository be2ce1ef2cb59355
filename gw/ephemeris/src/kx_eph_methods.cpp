// Per-type members of the control method tables: satellite index mapping,
// time order, validity windows, issue of data, accuracy, difference records
// and the clock-corrected time of GPS sets.
#include "kx_eph_methods.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_check.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_member_helpers.h"
#include "kx_eph_print_slots.h"

namespace {

using kx_eph_members::prn_of_sv;
using kx_eph_members::sv_of_prn;
using kx_eph_members::sv_of_set;
using kx_eph_members::window;

// ---- GPS and QZSS
int gps_cmp_time_impl(const GPS_KXEPH* a, const GPS_KXEPH* b, bool centred) {
    // Sets whose week, both epochs and both issue-of-data values match are the same set and
    // compare 0. Otherwise the result is the signed distance in seconds of b after a.
    if (a->WEEK == b->WEEK && a->T0E == b->T0E && a->T0C == b->T0C && a->IODE == b->IODE && a->IODC == b->IODC)
        return 0;
    // Week distance in seconds, worked in 64 bits so a large week gap cannot overflow before
    // clamping.
    const int64_t weeks = (static_cast<int64_t>(b->WEEK) - a->WEEK) * GNSS_SECONDS_PER_WEEK;
    int64_t d;
    if (centred) {
        // The centred form compares the starts of the fit intervals centred on T0E. It falls back
        // to T0C when those starts coincide. Sets differing only in IODE or IODC still end at d ==
        // 0 and compare equal.
        d = weeks + static_cast<int64_t>((b->T0E - b->FIT_LENGTH / 2) - (a->T0E - a->FIT_LENGTH / 2));
        if (d == 0) d = weeks + static_cast<int64_t>((b->T0C - b->FIT_LENGTH / 2) - (a->T0C - a->FIT_LENGTH / 2));
    } else {
        d = weeks + b->T0E - a->T0E;
        if (d == 0) d = weeks + b->T0C - a->T0C;
    }
    // A distance of at most 90 s in either direction is returned with its sign flipped. For
    // example, b 16 s after a gives -16, while b 3600 s after a gives 3600.
    if (d >= -90 && d <= 90) d = -d;
    // Clamped to ±0x7fffffff so the narrowing to int cannot wrap.
    return static_cast<int>(d > 0 ? std::min<int64_t>(d, 0x7fffffff) : std::max<int64_t>(d, -0x7fffffff));
}
// GPS orders sets by their centred fit intervals.
int gps_cmp_time(const void* a, const void* b) {
    return gps_cmp_time_impl(static_cast<const GPS_KXEPH*>(a), static_cast<const GPS_KXEPH*>(b), true);
}
// QZSS orders sets by the epochs themselves.
int qzss_cmp_time(const void* a, const void* b) {
    return gps_cmp_time_impl(static_cast<const GPS_KXEPH*>(a), static_cast<const GPS_KXEPH*>(b), false);
}
// Same clamp as the GPS comparison: any 64-bit distance beyond the int range becomes ±0x7fffffff.
int clamp_d(int64_t d) { return static_cast<int>(d > 0x7fffffff ? 0x7fffffff : (d < -0x7fffffff ? -0x7fffffff : d)); }
// Ordered by T0E, then T0C. A pair differing only in IODNAV reaches d == 0 and compares equal.
int gal_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const GAL_KXEPH*>(pa);
    const auto* b = static_cast<const GAL_KXEPH*>(pb);
    if (a->WEEK == b->WEEK && a->T0E == b->T0E && a->T0C == b->T0C && a->IODNAV == b->IODNAV) return 0;
    const int64_t weeks = (static_cast<int64_t>(b->WEEK) - a->WEEK) * GNSS_SECONDS_PER_WEEK;
    int64_t d = weeks + b->T0E - a->T0E;
    if (d == 0) d = weeks + b->T0C - a->T0C;
    return clamp_d(d);
}
// Like Galileo, with the issue of data as a last tie-break, so two BeiDou sets with equal epochs
// but different IOD are still ordered.
int bds_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const BDS_KXEPH*>(pa);
    const auto* b = static_cast<const BDS_KXEPH*>(pb);
    if (a->WEEK == b->WEEK && a->T0E == b->T0E && a->T0C == b->T0C && a->IOD == b->IOD) return 0;
    const int64_t weeks = (static_cast<int64_t>(b->WEEK) - a->WEEK) * GNSS_SECONDS_PER_WEEK;
    int64_t d = weeks + b->T0E - a->T0E;
    if (d == 0) d = weeks + b->T0C - a->T0C;
    if (d == 0) d = static_cast<int64_t>(b->IOD) - a->IOD;
    return clamp_d(d);
}
// Only T0E enters the distance. Sets with equal week and T0E but a different T0C or IODEC compare
// 0.
int irnss_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const IRNSS_KXEPH*>(pa);
    const auto* b = static_cast<const IRNSS_KXEPH*>(pb);
    if (a->WEEK == b->WEEK && a->T0E == b->T0E && a->T0C == b->T0C && a->IODEC == b->IODEC && a->IODEC_C == b->IODEC_C)
        return 0;
    return clamp_d((static_cast<int64_t>(b->WEEK) - a->WEEK) * GNSS_SECONDS_PER_WEEK + b->T0E - a->T0E);
}
// Time is week, day of week and T0. For example, DOW 2 against DOW 1 adds 86400 s.
int sbas_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const SBAS_KXEPH*>(pa);
    const auto* b = static_cast<const SBAS_KXEPH*>(pb);
    if (a->WEEK == b->WEEK && a->DOW == b->DOW && a->T0 == b->T0 && a->IODN == b->IODN) return 0;
    return clamp_d((static_cast<int64_t>(b->WEEK) - a->WEEK) * GNSS_SECONDS_PER_WEEK +
                   (static_cast<int64_t>(b->DOW) - a->DOW) * 86400 + b->T0 - a->T0);
}
// Dates are counted in 1461-day periods plus day number plus T_B. One period apart gives 1461 ×
// 86400 = 126230400 s before the T_B difference.
int glo_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const GLO_KXEPH*>(pa);
    const auto* b = static_cast<const GLO_KXEPH*>(pb);
    if (a->N4YEAR == b->N4YEAR && a->DAY_NUMBER == b->DAY_NUMBER && a->T_B == b->T_B) return 0;
    return clamp_d(((static_cast<int64_t>(b->N4YEAR) - a->N4YEAR) * 1461 + b->DAY_NUMBER - a->DAY_NUMBER) * 86400 +
                   b->T_B - a->T_B);
}
// Almanacs within 300 s of each other count as the same. Beyond that, the truncated seconds of b
// after a are returned.
int alm_cmp_time(const void* pa, const void* pb) {
    const auto* a = static_cast<const Eph_Almanac*>(pa);
    const auto* b = static_cast<const Eph_Almanac*>(pb);
    const double x = (b->time - a->time) + (static_cast<double>(b->week) - a->week) * GNSS_WEEK_SECONDS;
    if (std::fabs(x) <= 300.0) return 0;
    return clamp_d(static_cast<int64_t>(x));
}

// The reference epoch is T0E rounded up to the next whole hour when that hour is at most 48 s
// away. For T0E = 7152, ref = 7200 and tag = (7200 - 7152) × 0.125 = 6; an on-the-hour T0E gives
// tag 0. The window is ref ± FIT_LENGTH/2 in the set's week.
int gps_set_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* e = static_cast<const GPS_KXEPH*>(rec);
    double ref = e->T0E;
    const double hour = std::ceil(e->T0E / 3600.0) * 3600.0;
    if (hour - e->T0E <= 48.0) ref = hour;
    if (tag) *tag = static_cast<int32_t>((std::floor(ref + 0.1) - e->T0E) * 0.125);
    return window(ref - e->FIT_LENGTH / 2, e->WEEK, ref + e->FIT_LENGTH / 2, e->WEEK, wf, tf, wt, tt);
}
// Window centred on T0E with no hour rounding, and tag always 0.
int qzss_set_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* e = static_cast<const QZSS_KXEPH*>(rec);
    if (tag) *tag = 0;
    return window(e->T0E - e->FIT_LENGTH / 2, e->WEEK, e->T0E + e->FIT_LENGTH / 2, e->WEEK, wf, tf, wt, tt);
}
// Window centred on TOEC, counted in the record's WEEK.
int glo_set_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    if (tag) *tag = 0;
    return window(e->TOEC - e->FIT_LENGTH / 2, e->WEEK, e->TOEC + e->FIT_LENGTH / 2, e->WEEK, wf, tf, wt, tt);
}
// Window that opens at T0E + TimeOff and lasts FIT_LENGTH. It uses the record week shifted by
// WeekOff, as bound per system in the broadcast table.
template <typename T, int WeekOff, int TimeOff>
int after_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* e = static_cast<const T*>(rec);
    if (tag) *tag = 0;
    const int64_t w = static_cast<int64_t>(e->WEEK) + WeekOff;
    return window(e->T0E + TimeOff, w, e->T0E + e->FIT_LENGTH + TimeOff, w, wf, tf, wt, tt);
}
// The start is rebuilt from day of week and T0. window() then folds any overflow past the week end
// into the next week.
int sbas_set_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* e = static_cast<const SBAS_KXEPH*>(rec);
    if (tag) *tag = 0;
    const double t = static_cast<double>(e->DOW) * 86400.0 + e->T0;
    return window(t, e->WEEK, t + e->FIT_LENGTH, e->WEEK, wf, tf, wt, tt);
}
// Spans from ten weeks before to ten weeks after the almanac time. It bypasses window(), so there
// is neither week normalisation nor the 0.1 s widening.
int alm_set_window(const void* rec, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    const auto* a = static_cast<const Eph_Almanac*>(rec);
    if (tag) *tag = 0;
    *wf = static_cast<int16_t>(static_cast<int64_t>(a->week) - 10);
    *tf = a->time;
    *wt = static_cast<int16_t>(static_cast<int64_t>(a->week) + 10);
    *tt = a->time;
    return 0;
}

// Issue-of-data getters return each system's own field as an unsigned value.
uint32_t gps_iode(const void* r) { return static_cast<uint32_t>(static_cast<const GPS_KXEPH*>(r)->IODE); }
// GLONASS has no issue-of-data field, so T_B / 900 stands in. For example, T_B = 2700 gives 3.
uint32_t glo_iode(const void* r) { return static_cast<uint32_t>(static_cast<const GLO_KXEPH*>(r)->T_B / 900); }
uint32_t gal_iode(const void* r) { return static_cast<uint32_t>(static_cast<const GAL_KXEPH*>(r)->IODNAV); }
uint32_t sbas_iode(const void* r) { return static_cast<uint32_t>(static_cast<const SBAS_KXEPH*>(r)->IODN); }
uint32_t bds_iode(const void* r) { return static_cast<uint32_t>(static_cast<const BDS_KXEPH*>(r)->IOD); }
uint32_t irnss_iode(const void* r) { return static_cast<uint32_t>(static_cast<const IRNSS_KXEPH*>(r)->IODEC); }
// Accuracy getters return each system's own field unchanged.
double gps_acc(const void* r) { return static_cast<const GPS_KXEPH*>(r)->DURA; }
double glo_acc(const void* r) { return static_cast<const GLO_KXEPH*>(r)->DFT; }
double gal_acc(const void* r) { return static_cast<const GAL_KXEPH*>(r)->DSISA; }
double sbas_acc(const void* r) { return static_cast<const SBAS_KXEPH*>(r)->DURA; }
double bds_acc(const void* r) { return static_cast<const BDS_KXEPH*>(r)->DURA; }
double irnss_acc(const void* r) { return static_cast<const IRNSS_KXEPH*>(r)->DURA; }

// Difference record b - a field by field, satellite number from a. A record
// is described by runs of 32-bit integers ('i') and doubles ('d'); padding
// and the GLONASS integration cache stay zero.
struct Run {
    // Byte offsets [from, to) within the record, with kind 'd' for doubles and anything else for
    // 32-bit integers.
    uint16_t from, to;
    char kind;
};

// The output is zeroed first, so bytes no run covers end as zero. Values are moved with memcpy, so
// any offset alignment is accepted.
void* diff_runs(const void* pa, const void* pb, void* out, size_t size, const Run* runs, int n) {
    const auto* a = static_cast<const unsigned char*>(pa);
    const auto* b = static_cast<const unsigned char*>(pb);
    auto* o = static_cast<unsigned char*>(out);
    std::memset(o, 0, size);
    for (int r = 0; r < n; ++r) {
        const size_t step = runs[r].kind == 'd' ? 8 : 4;
        for (size_t off = runs[r].from; off < runs[r].to; off += step) {
            if (step == 8) {
                double x, y;
                std::memcpy(&x, a + off, 8);
                std::memcpy(&y, b + off, 8);
                const double d = y - x;
                std::memcpy(o + off, &d, 8);
            } else {
                int32_t x, y;
                std::memcpy(&x, a + off, 4);
                std::memcpy(&y, b + off, 4);
                // Subtracting as unsigned wraps instead of overflowing a signed int. For example,
                // INT32_MAX - (-1) yields INT32_MIN.
                const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(y) - static_cast<uint32_t>(x));
                std::memcpy(o + off, &d, 4);
            }
        }
    }
    // Must follow the loop. It overwrites the difference written at offset 0 with a's satellite
    // number, so the difference record still maps to a satellite.
    std::memcpy(o, a, 4);
    return out;
}

// Byte layouts per record type. Gaps between runs, such as 204–208 for Galileo, are left zero. The
// run count of each table must equal the N given with it in the broadcast table.
const Run kGpsRuns[] = {{0, 32, 'i'}, {32, 192, 'd'}, {192, 208, 'i'}, {208, 216, 'd'}};
const Run kGalRuns[] = {{0, 32, 'i'}, {32, 200, 'd'}, {200, 204, 'i'}, {208, 216, 'd'}};
const Run kBdsRuns[] = {{0, 32, 'i'}, {32, 200, 'd'}, {200, 208, 'i'}, {208, 216, 'd'}};
const Run kIrnssRuns[] = {{0, 44, 'i'}, {48, 208, 'd'}, {208, 212, 'i'}, {216, 224, 'd'}};
const Run kSbasRuns[] = {{0, 32, 'i'}, {32, 136, 'd'}};
const Run kGloRuns[] = {{0, 80, 'i'}, {80, 192, 'd'}, {192, 208, 'i'}, {208, 216, 'd'}};

// Binds a layout and the record size so the result matches the diff_set member signature. QZSS
// reuses the GPS layout with its own sizeof.
template <typename T, const Run* R, int N>
void* diff_set(const void* a, const void* b, void* out) {
    return diff_runs(a, b, out, sizeof(T), R, N);
}

// dt is the time since T0C, folded into (-302400, 302400]. For week equal, sow 10 and T0C 604790:
// dt = -604780, floor(-0.5) = -1, so dt = 20. The control argument is not used.
int gps_clk_corr_time(Eph_Control*, int32_t week, const void* rec, double* out, double sow) {
    const auto* e = static_cast<const GPS_KXEPH*>(rec);
    double dt = (static_cast<double>(week) - e->WEEK) * GNSS_WEEK_SECONDS + sow - e->T0C;
    if (dt > 302400.0 || dt <= -302400.0) dt -= GNSS_WEEK_SECONDS * std::floor((dt + 302400.0) / GNSS_WEEK_SECONDS);
    // Catches a value left at exactly -302400 by rounding of the fold.
    if (dt <= -302400.0) dt += GNSS_WEEK_SECONDS;
    *out = sow - ((e->AF2 * dt + e->AF1) * dt + e->AF0);
    return 0;
}

// Encoders registered by the RTCM library; each slot is published on its
// own, and a control takes them once, when its methods are filled.
std::atomic<EphRtcmEncode> g_be_encode[EPH_NGNSS];
// A single encoder for the precise representation, shared by all systems.
std::atomic<EphRtcmEncodeRep> g_rep_encode{nullptr};
std::atomic<EphRinexWrite> g_rinex_write[EPH_NGNSS];

// Members of a system's broadcast control (record creation and freeing, and
// the registered encoder, are added when a control is made).
struct BroadcastRow {
    // The system's members without free_set, encoder, writer or listings, which
    // kx_eph_fill_methods adds.
    Eph_Methods m;
    // Copied to the control's on_set_added, and non-null only in the GLONASS row.
    EphOnSetAdded on_set_added;  // GLONASS only
};

// Slots a row leaves out stay null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr BroadcastRow kBroadcast[GNSS_SYS_COUNT] = {
    {{.sv_of_set = sv_of_set<GNSS_SYS_GPS>,
      .sv_of_prn = sv_of_prn<GNSS_SYS_GPS>,
      .prn_of_sv = prn_of_sv<GNSS_SYS_GPS>,
      .cmp_time = gps_cmp_time,
      .cmp_content = kx_eph_gps_cmp_content,
      .diff_set = diff_set<GPS_KXEPH, kGpsRuns, 4>,
      .eval = kx_eph_gps_eval,
      .clk_corr_time = gps_clk_corr_time,
      .check_set = kx_eph_gps_check_set,
      .complete_set = kx_eph_gps_complete_set,
      .set_window = gps_set_window,
      .get_iode = gps_iode,
      .get_accuracy = gps_acc,
      .new_set = kx_eph_new_gps_set},
     nullptr},
    {{.sv_of_set = kx_eph_glo_sv_of_set,
      .sv_of_prn = kx_eph_sv1_64_of_prn,
      .prn_of_sv = kx_eph_prn1_64_of_sv,
      .cmp_time = glo_cmp_time,
      .cmp_content = kx_eph_glo_cmp_content,
      .diff_set = diff_set<GLO_KXEPH, kGloRuns, 4>,
      .eval = kx_eph_glo_eval,
      .check_set = kx_eph_glo_check_set,
      .complete_set = kx_eph_glo_complete_set,
      .set_window = glo_set_window,
      .get_iode = glo_iode,
      .get_accuracy = glo_acc,
      .new_set = kx_eph_new_glo_set},
     kx_eph_glo_on_set_added},
    {{.sv_of_set = sv_of_set<GNSS_SYS_GAL>,
      .sv_of_prn = sv_of_prn<GNSS_SYS_GAL>,
      .prn_of_sv = prn_of_sv<GNSS_SYS_GAL>,
      .cmp_time = gal_cmp_time,
      .cmp_content = kx_eph_gal_cmp_content,
      .diff_set = diff_set<GAL_KXEPH, kGalRuns, 4>,
      .eval = kx_eph_gal_eval,
      .check_set = kx_eph_gal_check_set,
      .complete_set = kx_eph_gal_complete_set,
      .set_window = after_window<GAL_KXEPH, 1024, 0>,
      .get_iode = gal_iode,
      .get_accuracy = gal_acc,
      .new_set = kx_eph_new_gal_set},
     nullptr},
    {{.sv_of_set = sv_of_set<GNSS_SYS_SBAS>,
      .sv_of_prn = sv_of_prn<GNSS_SYS_SBAS>,
      .prn_of_sv = prn_of_sv<GNSS_SYS_SBAS>,
      .cmp_time = sbas_cmp_time,
      .cmp_content = kx_eph_sbas_cmp_content,
      .diff_set = diff_set<SBAS_KXEPH, kSbasRuns, 2>,
      .eval = kx_eph_sbas_eval,
      .check_set = kx_eph_sbas_check_set,
      .complete_set = kx_eph_sbas_complete_set,
      .set_window = sbas_set_window,
      .get_iode = sbas_iode,
      .get_accuracy = sbas_acc,
      .new_set = kx_eph_new_sbas_set},
     nullptr},
    {{.sv_of_set = sv_of_set<GNSS_SYS_QZSS>,
      .sv_of_prn = sv_of_prn<GNSS_SYS_QZSS>,
      .prn_of_sv = prn_of_sv<GNSS_SYS_QZSS>,
      .cmp_time = qzss_cmp_time,
      .cmp_content = kx_eph_qzss_cmp_content,
      .diff_set = diff_set<QZSS_KXEPH, kGpsRuns, 4>,
      .eval = kx_eph_qzss_eval,
      .check_set = kx_eph_qzss_check_set,
      .complete_set = kx_eph_qzss_complete_set,
      .set_window = qzss_set_window,
      .get_iode = gps_iode,
      .get_accuracy = gps_acc,
      .new_set = kx_eph_new_qzss_set},
     nullptr},
    {{.sv_of_set = kx_eph_bds_sv_of_set,
      .sv_of_prn = kx_eph_sv1_64_of_prn,
      .prn_of_sv = kx_eph_prn1_64_of_sv,
      .cmp_time = bds_cmp_time,
      .cmp_content = kx_eph_bds_cmp_content,
      .diff_set = diff_set<BDS_KXEPH, kBdsRuns, 4>,
      .eval = kx_eph_bds_eval,
      .check_set = kx_eph_bds_check_set,
      .complete_set = kx_eph_bds_complete_set,
      .set_window = after_window<BDS_KXEPH, 1356, 14>,
      .get_iode = bds_iode,
      .get_accuracy = bds_acc,
      .new_set = kx_eph_new_bds_set},
     nullptr},
    {{.sv_of_set = sv_of_set<GNSS_SYS_IRNSS>,
      .sv_of_prn = sv_of_prn<GNSS_SYS_IRNSS>,
      .prn_of_sv = prn_of_sv<GNSS_SYS_IRNSS>,
      .cmp_time = irnss_cmp_time,
      .cmp_content = kx_eph_irnss_cmp_content,
      .diff_set = diff_set<IRNSS_KXEPH, kIrnssRuns, 4>,
      .eval = kx_eph_irnss_eval,
      .check_set = kx_eph_irnss_check_set,
      .complete_set = kx_eph_irnss_complete_set,
      .set_window = after_window<IRNSS_KXEPH, 1024, 0>,
      .get_iode = irnss_iode,
      .get_accuracy = irnss_acc,
      .new_set = kx_eph_new_irnss_set},
     nullptr},
};
#pragma GCC diagnostic pop

// Satellite index members of a system's almanac control.
struct AlmanacMembers {
    // The only members an almanac control takes from its system; the rest are common to all
    // almanacs.
    EphSvOfPrn sv_of_prn;
    EphPrnOfSv prn_of_sv;
};

// Built at compile time from the system's satellite-number range.
template <int G>
constexpr AlmanacMembers almanac_members() {
    return {sv_of_prn<G>, prn_of_sv<G>};
}

// Indexed by system value, like kBroadcast, so the row order must follow the GNSS_SYS_ values.
constexpr AlmanacMembers kAlmanac[GNSS_SYS_COUNT] = {
    almanac_members<GNSS_SYS_GPS>(),   almanac_members<GNSS_SYS_GLO>(),  almanac_members<GNSS_SYS_GAL>(),
    almanac_members<GNSS_SYS_SBAS>(),  almanac_members<GNSS_SYS_QZSS>(), almanac_members<GNSS_SYS_BDS>(),
    almanac_members<GNSS_SYS_IRNSS>(),
};

// Uses the system stored in the record itself rather than the control's system. An out-of-range
// system, or a PRN outside that system's range, gives -1.
int alm_sv_of_set(const void* rec) {
    const auto* a = static_cast<const Eph_Almanac*>(rec);
    const int g = a->gnss;
    if (g >= GNSS_SYS_COUNT || a->prn < GNSS_FIRST_PRN[g]) return -1;
    const int sv = a->prn - GNSS_FIRST_PRN[g];
    return sv < GNSS_SAT_COUNT[g] ? sv : -1;
}

}  // namespace

// A null array clears every slot. Slots are stored one by one, so a control filled during this
// call may see some old and some new encoders.
void kx_eph_set_rtcm_encoders(const EphRtcmEncode be[EPH_NGNSS], EphRtcmEncodeRep rep) {
    for (int g = 0; g < EPH_NGNSS; ++g) g_be_encode[g].store(be ? be[g] : nullptr, std::memory_order_release);
    g_rep_encode.store(rep, std::memory_order_release);
}

// Serves broadcast controls only. be_type 0 is accepted for any system, and 1 only for system 2.
// Both get the same per-system slot.
EphRtcmEncode kx_eph_be_rtcm_encoder(uint8_t gnss, uint8_t eph_type, uint8_t be_type) {
    if (eph_type != EPH_TYPE_BE || gnss >= EPH_NGNSS) return nullptr;
    if (be_type != 0 && !(gnss == 2 && be_type == 1)) return nullptr;
    return g_be_encode[gnss].load(std::memory_order_acquire);
}

// A null array clears every writer slot.
void kx_eph_set_rinex_writers(const EphRinexWrite w[EPH_NGNSS]) {
    for (int g = 0; g < EPH_NGNSS; ++g) g_rinex_write[g].store(w ? w[g] : nullptr, std::memory_order_release);
}

// An out-of-range system gets null rather than an index past the array.
EphRinexWrite kx_eph_be_rinex_writer(uint8_t gnss) {
    return gnss < EPH_NGNSS ? g_rinex_write[gnss].load(std::memory_order_acquire) : nullptr;
}

// Read with acquire to pair with the release store in kx_eph_set_rtcm_encoders.
EphRtcmEncodeRep kx_eph_rep_rtcm_encoder() { return g_rep_encode.load(std::memory_order_acquire); }

// There is no range check, so gnss must already be 0..6.
const Eph_Methods& kx_eph_be_members(int gnss) { return kBroadcast[gnss].m; }

// Bits 0 or 2 mark I/NAV and bit 1 marks F/NAV. For example, ds = 5 gives 0 and ds = 2 gives 1. ds
// = 3 (both kinds) and ds = 0 (neither) give 255.
int kx_eph_gal_data_source_type(int ds) {
    const bool inav = (ds & 0x5) != 0, fnav = (ds & 0x2) != 0;
    if (inav) return fnav ? 255 : 0;
    return fnav ? 1 : 255;
}

// Members are zeroed before any check, so a control rejected with an error code is left with all
// slots null.
int kx_eph_fill_methods(Eph_Control* ctl, int gnss, int eph_type, int rep_type) {
    Eph_Methods& m = ctl->m;
    std::memset(&m, 0, sizeof m);
    if (gnss < 0 || gnss >= GNSS_SYS_COUNT) return KX_EPH_BAD_GNSS;
    if (eph_type == EPH_TYPE_ALM) {
        // An almanac of any other representation succeeds with no members at all.
        if (rep_type != EPH_REP_ALM) return 0;  // no members, record size 0
        m.sv_of_set = alm_sv_of_set;
        m.sv_of_prn = kAlmanac[gnss].sv_of_prn;
        m.prn_of_sv = kAlmanac[gnss].prn_of_sv;
        m.cmp_time = alm_cmp_time;
        m.eval = kx_eph_alm_eval;
        m.set_window = alm_set_window;
        m.print_set = kEphAlmanacListing.print_set;
        m.fprint_set = kEphAlmanacListing.fprint_set;
        m.print_set_path = kEphAlmanacListing.print_set_path;
        return 0;
    }
    // Tchebycheff and precise members come from kx_eph_tcb_fill_methods. SBAS is refused before
    // that call.
    if (rep_type == EPH_REP_TCB) {
        // Tchebycheff and precise sets; an almanac control of that
        // representation has no record size and stays without members.
        if (gnss == GNSS_SYS_SBAS) return KX_EPH_BAD_GNSS;
        return eph_type == EPH_TYPE_ALM ? 0 : kx_eph_tcb_fill_methods(ctl);
    }
    // Only broadcast sets in the original representation remain; anything else is refused.
    if (eph_type != EPH_TYPE_BE) return KX_EPH_BAD_REP;
    if (rep_type != EPH_REP_ORG) return KX_EPH_BAD_REP;
    const BroadcastRow& b = kBroadcast[gnss];
    // The encoder and writer are read once, here. A registration made after this call does not
    // reach an existing control.
    m = b.m;
    m.free_set = kx_eph_free_rec;
    m.rtcm_encode = kx_eph_be_rtcm_encoder(static_cast<uint8_t>(gnss), EPH_TYPE_BE, 0);
    m.rinex_write = kx_eph_be_rinex_writer(static_cast<uint8_t>(gnss));
    m.print_set = kEphBroadcastListings[gnss].print_set;
    m.fprint_set = kEphBroadcastListings[gnss].fprint_set;
    m.print_set_path = kEphBroadcastListings[gnss].print_set_path;
    ctl->on_set_added = b.on_set_added;
    return 0;
}
