// Text dumps of the RTCM-SSR records and of STEC polynomial records.
#include <cmath>
#include <cstdarg>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_dump.h"
#include "rtcm3/rtcm3_ssr_dump.h"
#include "rtcm3_dump_form.h"

namespace {

// Converts the yaw and yaw-rate fields, held in radians, for the phase-bias dump.
constexpr double kRadToDeg = 180.0 / GNSS_PI;
// Metres of delay per TECU on the GPS L1/L2 ionosphere-free pair:
// 40.3e16 / (f_L1 f_L2) with 1575.42 MHz and 1227.60 MHz.
constexpr double kMetresPerTecu = 0.2083779743070599;
// Quality values above this limit print as "> limit" rather than the value itself.
constexpr double kQualityLimitTecu = 25.54;

// fmod keeps the dividend's sign; this wraps into [0, period). Example: -10 with 86400 gives
// 86390.
double positive_mod(double x, double period) {
    const double r = std::fmod(x, period);
    return r < 0.0 ? r + period : r;
}

// One letter per system index 0..6; any other index prints '?'.
char system_letter(int sys) { return sys >= 0 && sys < 7 ? "GRESJCI"[sys] : '?'; }

void print_sat(FILE* fp, int sys, int sat) { std::fprintf(fp, " %c%3d", system_letter(sys), sat); }

// Turns a nullptr from an out-of-range system or id into an empty string so printf never gets a
// null %s. Because %s stops at the row's embedded zero, only the two-character code prints.
const char* signal_code(int sys, int id) {
    const char* code = RTCM_SsrSignalCode(sys, id);
    return code ? code : "";
}

// The format must take exactly one %s, the system name; snprintf truncates the title to 95
// characters. The caller's header and va_list go on to print_title, which is the only thing that
// consumes the list.
void vtitle(FILE* fp, const char* format, int sys, const char* header, va_list ap) {
    char title[96];
    std::snprintf(title, sizeof title, format, RTCM_SystemName(sys));
    rtcm3_dump::print_title(fp, title, header, ap);
}

// Chooses which optional lines print_common adds after SolutionId.
enum class Extra { None, Datum, Consistency };

// Header lines shared by every SSR record dump, up to the satellite count.
void print_common(FILE* fp, const RTCM_SSR_HEADER& h, Extra extra, uint8_t datum, uint8_t disp, uint8_t mw) {
    std::fprintf(fp, " Version:                   %d\n", h.version);
    std::fprintf(fp, " System:                    %d (%s)\n", h.system, RTCM_SystemName(h.system));
    RTCM_PrintSsrEpochTime(fp, h.system, h.gps_week, h.epoch_time);
    std::fprintf(fp, " Update Interval [s]:       %d [idx=%d] (offset: %ds)\n", h.update_interval,
                 RTCM_SsrIntervalToCode(h.update_interval), h.interval_offset);
    std::fprintf(fp, " MultipleMessageInd:        %d\n", h.multiple_msg);
    std::fprintf(fp, " IOD SSR:                   %d\n", h.iod_ssr);
    std::fprintf(fp, " ProviderId:                %d (%s)\n", h.provider_id, RTCM_SsrProviderName(h.provider_id));
    std::fprintf(fp, " SolutionId:                %d\n", h.solution_id);
    // Datum records print the datum and still print the Reserved line. Only Consistency replaces
    // Reserved with the two indicators.
    if (extra == Extra::Datum)
        std::fprintf(fp, " Reference Datum            %d (%s)\n", datum, datum == 0 ? "ITRF" : "regional");
    if (extra == Extra::Consistency) {
        std::fprintf(fp, " DispersiveSignalIndicator: %d\n", disp);
        std::fprintf(fp, " MWConsistencyIndicator:    %d\n", mw);
    } else {
        std::fprintf(fp, " Reserved:                  %d\n", h.legacy_field);
    }
    std::fprintf(fp, " Number of satellites:      %d\n", h.num_sats);
}

// Clamps the raw 6-bit count to the array size so a count above RTCM_SSR_MAX_SATS never indexes
// past sats.
int rows(const RTCM_SSR_HEADER& h) { return h.num_sats < RTCM_SSR_MAX_SATS ? h.num_sats : RTCM_SSR_MAX_SATS; }

void print_orbit_columns(FILE* fp, int sys, const RTCM_SSR_ORBIT_SAT& e) {
    print_sat(fp, sys, e.sat);
    // System index 1 prints a signed channel column, and channel values above 999 print as "unk".
    // Other systems print blanks so the columns stay aligned.
    if (sys == 1) {
        if (e.glo_channel > 999)
            std::fputs(" unk", fp);
        else
            std::fprintf(fp, " %+3d", e.glo_channel);
    } else {
        std::fputs("    ", fp);
    }
    // SBAS: the IOD part of the IOD word (IODCRC in the low bits).
    const unsigned iod = sys == 3 ? e.iod >> 24 : e.iod;
    // For SBAS the IOD shifted right by 24 bits is printed. Example: 0x05000123 prints 5.
    std::fprintf(fp, " %4u %1d", iod, e.legacy_flag);
    std::fprintf(fp, " %+8.4f %+8.4f %+8.4f", e.radial, e.along, e.cross);
    // Rates are multiplied by 1000 for the mm/s column. Example: 0.0012 prints +1.200.
    std::fprintf(fp, "  %+8.3f %+8.3f %+8.3f", e.dot_radial * 1000.0, e.dot_along * 1000.0, e.dot_cross * 1000.0);
}

void print_clock_columns(FILE* fp, const RTCM_SSR_CLOCK_SAT& e) {
    // c1 is multiplied by 1000 for mm/s, matching the A1 column.
    std::fprintf(fp, "  %+8.4f %+8.3f %+10.5f", e.c0, e.c1 * 1000.0, e.c2 * 1e6);
}

constexpr const char* kOrbitHeader = " SVnr FCN  IOD P Radial AlongTrk CrossTrk[m]   DotDelta[mm/s]";
constexpr const char* kClockHeader = " SVnr    A0[m]  A1[mm/s]  A2[mm/s^2]";

// Code bias: 14-bit field's not-available code.
bool code_bias_invalid(double bias) { return std::isfinite(bias) && std::llround(bias / -0.01) == 8192; }

// Shared body for both STEC dumps; origin decides whether the ground-point lines appear. The
// va_list is handed to vtitle once.
void print_stec(FILE* fp, const RTCM_SSR_STEC* r, bool origin, const char* header, va_list ap) {
    vtitle(fp, "RTCM 3 - SSR SVION Message (%s)", r->system, header, ap);
    std::fprintf(fp, " Version:                     %d\n", r->version);
    std::fprintf(fp, " System:                      %d (%s)\n", r->system, RTCM_SystemName(r->system));
    const bool glo = r->system == 1;
    // GLONASS prints the time of day padded to 5 digits and other systems the time of week padded
    // to 6. "day " carries a space to match the width of "week", and the raw epoch follows in
    // parentheses.
    std::fprintf(fp, " Time of %s [s]:            %0*.0f (%06.0f)\n", glo ? "day " : "week", glo ? 5 : 6,
                 positive_mod(r->epoch_time, glo ? 86400.0 : 604800.0), r->epoch_time);
    std::fprintf(fp, " Update Interval [s]:         %d [idx=%d] (offset: %ds)\n", r->update_interval,
                 RTCM_SsrIntervalToCode(r->update_interval), r->interval_offset);
    std::fprintf(fp, " MultipleMessageInd:          %d\n", r->multiple_msg);
    std::fprintf(fp, " ModelIndicator:              %d\n", r->model_ind);
    std::fprintf(fp, " PolynomialTypeIndicator:     %d\n", r->poly_type);
    if (origin) {
        std::fprintf(fp, " STEC GroundPointOrigin Flag: %d\n", r->origin_flag);
        if (r->origin_flag) {
            std::fputs(" LatitudeOfOrigin [deg]:      n/a\n", fp);
            std::fputs(" LongitudeOfOrigin [deg]:     n/a\n", fp);
        } else {
            std::fprintf(fp, " LatitudeOfOrigin [deg]:      %+d\n", r->origin_lat_deg);
            std::fprintf(fp, " LongitudeOfOrigin [deg]:     %+d\n", r->origin_lon_deg);
        }
    }
    std::fprintf(fp, " STEC QualityIndicator Flag:  %d\n", r->quality_flag);
    // Four cases: flag 0 prints n/a, 0.0 prints unknown, values above the limit print the limit
    // with ">", and anything else prints the value. Example: 10 TECU prints 10.00 (2.08m).
    if (!r->quality_flag)
        std::fputs(" STEC QualityIndicator[TECU]: n/a\n", fp);
    else if (r->quality_tecu == 0.0)
        std::fputs(" STEC QualityIndicator[TECU]: 0 (unknown)\n", fp);
    else if (r->quality_tecu > kQualityLimitTecu)
        std::fprintf(fp, " STEC QualityIndicator[TECU]: >%.2f (>%.2fm)\n", kQualityLimitTecu,
                     kQualityLimitTecu * kMetresPerTecu);
    else
        std::fprintf(fp, " STEC QualityIndicator[TECU]: %.2f (%.2fm)\n", r->quality_tecu,
                     r->quality_tecu * kMetresPerTecu);
    std::fprintf(fp, " Height [km]:                 %d\n", r->height_km);
    std::fprintf(fp, " Number of satellites:        %d\n", r->num_sats);
    std::fputs(" SVnr  flag a00[TECU] a10[TECU] a01[TECU] a11[TECU] a20[TECU] a02[TECU]\n", fp);
    const int n = r->num_sats < RTCM_SSR_MAX_SATS ? r->num_sats : RTCM_SSR_MAX_SATS;
    for (int i = 0; i < n; ++i) {
        const RTCM_SSR_STEC_SAT& e = r->sats[i];
        // Each STEC satellite carries its own system, which is printed instead of the record's.
        print_sat(fp, e.system, e.sat);
        std::fprintf(fp, " %2d  %+8.3f", e.flag, e.a00);
        // poly_type 0 prints only a00, 1 adds a10, a01 and a11, and 2 or more also adds a20 and
        // a02.
        if (r->poly_type >= 1) std::fprintf(fp, "  %+8.3f  %+8.3f  %+8.3f", e.a10, e.a01, e.a11);
        if (r->poly_type >= 2) std::fprintf(fp, "  %+8.3f  %+8.3f", e.a20, e.a02);
        std::fputc('\n', fp);
    }
}

}  // namespace

const char* RTCM_SsrProviderName(int provider_id) {
    static const char* const kRegistered[12] = {
        "registered provider 256", "registered provider 257", "registered provider 258", "registered provider 259",
        "registered provider 260", "registered provider 261", "registered provider 262", "registered provider 263",
        "registered provider 264", "registered provider 265", "registered provider 266", "registered provider 267",
    };
    if (provider_id < 256) return "experimental ProviderId";
    if (provider_id <= 267) return kRegistered[provider_id - 256];
    if (provider_id < 65535) return "reserved ProviderId";
    return "N/A";
}

// GLONASS adds 3 h and subtracts the GPS-UTC difference from the leap-second table when the week
// is known. BDS subtracts 14 s when the week is known. Week 0 skips both corrections. Example: BDS
// tow 10 with a known week gives 604796.
void RTCM_PrintSsrEpochTime(FILE* fp, int sys, int week, double tow) {
    std::fprintf(fp, " GPS Time of week [s]:      %06.0f", tow);
    if (sys == 1) {
        const double gps_utc = week != 0 ? TLWLeapSec_GpsUtc(week, tow) : 0.0;
        std::fprintf(fp, " [%s SSR EpochTime=%05.0f (UTC+3h)]\n", "GLONASS",
                     positive_mod(tow + 10800.0 - gps_utc, 86400.0));
    } else if (sys == 5) {
        std::fprintf(fp, " [%s SSR EpochTime=%06.0f]\n", "BDS",
                     positive_mod(tow - (week != 0 ? 14.0 : 0.0) + 604800.0, 604800.0));
    } else {
        std::fprintf(fp, " [%s SSR EpochTime=%06.0f]\n", RTCM_SystemName(sys), positive_mod(tow, 604800.0));
    }
}

void RTCM_PrintSsrOrbit(FILE* fp, const RTCM_SSR_ORBIT* r, const char* header, ...) {
    va_list ap;
    // The variadic header arguments are only needed for the title, so va_end comes before the body
    // is printed.
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s Orbit Message", r->system, header, ap);
    va_end(ap);
    // Orbit records show the reference datum line. Phase-bias indicators are passed as 0 because
    // Extra::Datum ignores them.
    print_common(fp, *r, Extra::Datum, r->ref_datum, 0, 0);
    std::fprintf(fp, "%s\n", kOrbitHeader);
    for (int i = 0; i < rows(*r); ++i) {
        print_orbit_columns(fp, r->system, r->sats[i]);
        std::fputc('\n', fp);
    }
}

void RTCM_PrintSsrClock(FILE* fp, const RTCM_SSR_CLOCK* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s Clock Message", r->system, header, ap);
    va_end(ap);
    print_common(fp, *r, Extra::None, 0, 0, 0);
    std::fprintf(fp, "%s\n", kClockHeader);
    for (int i = 0; i < rows(*r); ++i) {
        print_sat(fp, r->system, r->sats[i].sat);
        print_clock_columns(fp, r->sats[i]);
        std::fputc('\n', fp);
    }
}

void RTCM_PrintSsrOrbitClock(FILE* fp, const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s Orbit+Clock Message", o->system, header, ap);
    va_end(ap);
    // The row count comes from the orbit record alone, and c->sats is read at the same index. The
    // clock record therefore needs at least as many entries, in the same satellite order.
    print_common(fp, *o, Extra::Datum, o->ref_datum, 0, 0);
    // Extends the orbit column header with the clock columns that print_clock_columns adds.
    std::fprintf(fp, "%s              A0[m]  A1[mm/s]  A2[mm/s^2]\n", kOrbitHeader);
    for (int i = 0; i < rows(*o); ++i) {
        print_orbit_columns(fp, o->system, o->sats[i]);
        print_clock_columns(fp, c->sats[i]);
        std::fputc('\n', fp);
    }
}

void RTCM_PrintSsrCodeBias(FILE* fp, const RTCM_SSR_CODE_BIAS* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s Code Bias Message", r->system, header, ap);
    va_end(ap);
    print_common(fp, *r, Extra::None, 0, 0, 0);
    std::fputs(" SVnr  n  Type[RX] CBias[m] Type[RX] CBias[m]   ...\n", fp);
    for (int i = 0; i < rows(*r); ++i) {
        const RTCM_SSR_CODE_BIAS_SAT& e = r->sats[i];
        print_sat(fp, r->system, e.sat);
        std::fprintf(fp, " %2d ", e.num_biases);
        // Clamps each satellite's bias count to the array size, like rows does for satellites.
        const int k = e.num_biases < RTCM_SSR_MAX_BIASES ? e.num_biases : RTCM_SSR_MAX_BIASES;
        for (int j = 0; j < k; ++j) {
            const RTCM_SSR_CODE_BIAS_ITEM& b = e.biases[j];
            // A bias that rounds to 8192 steps of -0.01 m, i.e. -81.92 m, prints as "invalid"
            // instead of a number.
            if (code_bias_invalid(b.bias))
                std::fprintf(fp, "  %2d [%2s] invalid ", b.signal_id, signal_code(r->system, b.signal_id));
            else
                std::fprintf(fp, "  %2d [%2s] %+7.2f ", b.signal_id, signal_code(r->system, b.signal_id), b.bias);
        }
        std::fputc('\n', fp);
    }
}

void RTCM_PrintSsrUra(FILE* fp, const RTCM_SSR_URA* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s SV URA Message", r->system, header, ap);
    va_end(ap);
    print_common(fp, *r, Extra::None, 0, 0, 0);
    std::fputs(" SVnr    URA[m]\n", fp);
    for (int i = 0; i < rows(*r); ++i) {
        // Re-encodes the value to show its class and value fields. Example: 0.01 m shows class=2,
        // value=1. Code 0 (zero, negative or not-a-number input) is labelled unknown.
        const int code = RTCM_SsrUraToCode(r->sats[i].value);
        print_sat(fp, r->system, r->sats[i].sat);
        std::fprintf(fp, "  %+8.4f  [class=%d,value=%d]%s\n", r->sats[i].value, code / 8, code % 8,
                     code == 0 ? " unknown" : "");
    }
}

void RTCM_PrintSsrHrClock(FILE* fp, const RTCM_SSR_HR_CLOCK* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s HR Clock Message", r->system, header, ap);
    va_end(ap);
    print_common(fp, *r, Extra::None, 0, 0, 0);
    std::fputs(" SVnr    HRclk[m]\n", fp);
    for (int i = 0; i < rows(*r); ++i) {
        print_sat(fp, r->system, r->sats[i].sat);
        std::fprintf(fp, " %+10.4f\n", r->sats[i].value);
    }
}

void RTCM_PrintSsrPhaseBias(FILE* fp, const RTCM_SSR_PHASE_BIAS* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    vtitle(fp, "RTCM 3 - SSR %s Phase Bias Message", r->system, header, ap);
    va_end(ap);
    // Phase bias has no datum, so 0 is passed for it; the two consistency indicators replace the
    // Reserved line.
    print_common(fp, *r, Extra::Consistency, 0, r->disp_bias_ind, r->mw_ind);
    std::fputs(" PRN IODE Yaw[deg] YawRate n  Type[RX] i w dis PBias[m]  Type[RX] i w dis PBias[m]  ...\n", fp);
    for (int i = 0; i < rows(*r); ++i) {
        const RTCM_SSR_PHASE_BIAS_SAT& e = r->sats[i];
        print_sat(fp, r->system, e.sat);
        // Phase bias records hold no IOD.
        std::fprintf(fp, " %4s %8.3f %+7.4f %d ", "n/a", e.yaw * kRadToDeg, e.yaw_rate * kRadToDeg, e.num_biases);
        const int k = e.num_biases < RTCM_SSR_MAX_BIASES ? e.num_biases : RTCM_SSR_MAX_BIASES;
        for (int j = 0; j < k; ++j) {
            const RTCM_SSR_PHASE_BIAS_ITEM& b = e.biases[j];
            // Per signal: id, two-character code, integer indicator, wide-lane integer indicator,
            // discontinuity counter, then the bias in metres.
            std::fprintf(fp, "  %2d [%2s] %1u %1u %3u %+8.4f ", b.signal_id, signal_code(r->system, b.signal_id),
                         b.integer_ind, b.wl_integer_ind, b.discontinuity, b.bias);
        }
        std::fputc('\n', fp);
    }
}

void RTCM_PrintSsrStec(FILE* fp, const RTCM_SSR_STEC* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    // The origin variant prints the ground-point origin flag and the latitude and longitude lines.
    print_stec(fp, r, true, header, ap);
    va_end(ap);
}

void RTCM_PrintSsrStecNoOrigin(FILE* fp, const RTCM_SSR_STEC* r, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    // Same dump without the ground-point origin lines, for records that do not carry them.
    print_stec(fp, r, false, header, ap);
    va_end(ap);
}
