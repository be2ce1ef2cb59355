// Text dumps of the station, text, GLONASS bias and observation records.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "rtcm3/rtcm3_dump.h"
#include "rtcm3_dump_form.h"

namespace {

constexpr double kRad2Deg = 180.0 / 3.14159265358979323846;
// This is the speed of light in m/s. It turns GLONASS channel frequencies into wavelengths.
constexpr double kC = 299792458.0;

using rtcm3_dump::print_title;

// A text field as "text" [length], never more characters than the field
// holds whatever its length byte says.
void print_text_field(FILE* fp, const char* label, const char* text, int len, int field_size) {
    // The precision caps the printed characters at the field size, while the stated length is
    // shown unchanged. For example, len 40 on a 32-byte field prints 32 characters and "[40]".
    const int n = len < field_size ? len : field_size;
    std::fprintf(fp, "%s\"%.*s\" [%d]\n", label, n, text, len);
}

void print_antenna_part(FILE* fp, uint16_t station, const char* desc, int desc_len, int setup, const char* serial,
                        int serial_len, bool with_serial) {
    std::fprintf(fp, " ReferenceStationID:        %04d\n", station);
    print_text_field(fp, " AntennaDescriptor:         ", desc, desc_len, 32);
    std::fprintf(fp, " AntennaSetupId:            %-32d\n", setup);
    if (with_serial) print_text_field(fp, " AntennaSerialNumber:       ", serial, serial_len, 32);
}

void print_bits(FILE* fp, uint64_t v, int from, int to) {
    // This prints bits from `from` down to `to`, both inclusive.
    for (int b = from; b >= to; --b) std::fputc(((v >> b) & 1u) ? '1' : '0', fp);
}

}  // namespace

const char* RTCM_SystemName(int sys) {
    // Indices 0..6 have names. Any other value gives an empty string, so it can go straight into
    // "%s".
    static const char* const kNames[] = {"GPS", "GLONASS", "GALILEO", "SBAS", "QZSS", "BDS", "IRNSS"};
    return sys >= 0 && sys < 7 ? kNames[sys] : "";
}

void RTCM_PrintArp(FILE* fp, const RTCM_ARP_ECEF* a, int height, const char* header, ...) {
    // The variable arguments belong to the `header` format and are handed to print_title as a
    // va_list. They are ended right after, before the record's own lines.
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - ARP", header, ap);
    va_end(ap);
    static const char* const kQuarter[] = {"unknown", "1/4 cycle applied", "phase unchanged", "reserved"};
    std::fprintf(fp, " ReferenceStationID:        %04d\n", a->station_id);
    std::fprintf(fp, " ITRFEpochYear:             %.2f\n", static_cast<double>(a->itrf_year));
    std::fprintf(fp, " GPS Indicator:             %d\n", a->gps_ind);
    std::fprintf(fp, " GLONASS Indicator:         %d\n", a->glo_ind);
    std::fprintf(fp, " Galileo Indicator:         %d\n", a->gal_ind);
    std::fprintf(fp, " ReferenceStationIndicator: %d (%s)\n", a->ref_station_ind,
                 a->ref_station_ind == 0 ? "real" : "non-physical");
    std::fprintf(fp, " SingleRcvOscIndicator:     %d\n", a->single_osc_ind);
    std::fprintf(fp, " Reserved Bit:              %d\n", a->reserved);
    // The mask keeps the index within the four labels whatever the field holds.
    std::fprintf(fp, " QuarterCycleIndicator:     %d (%s)\n", a->quarter_cycle_ind, kQuarter[a->quarter_cycle_ind & 3]);
    std::fprintf(fp, " ECEF ARP [m]:              X=%+13.4f  Y=%+13.4f  Z=%+13.4f\n", a->x, a->y, a->z);
    if (height) std::fprintf(fp, " Antenna Height [m]:        %.4f\n", a->height);
    // The geodetic position is computed only when some ECEF coordinate is non-zero. The marker
    // height is the ARP height minus the antenna height.
    if (a->x != 0.0 || a->y != 0.0 || a->z != 0.0) {
        const double xyz[3] = {a->x, a->y, a->z};
        double ell[3];
        c_xyzell_grs80(xyz, ell);
        std::fprintf(fp, " LLH ARP:                   (Lat=%+12.9f  Lon=%+13.9f  Hgt=%+8.3f)\n", ell[0] * kRad2Deg,
                     ell[1] * kRad2Deg, ell[2]);
        if (height)
            std::fprintf(fp, " LLH MARKER:                (Lat=%+12.9f  Lon=%+13.9f  Hgt=%+8.3f)\n", ell[0] * kRad2Deg,
                         ell[1] * kRad2Deg, ell[2] - a->height);
    }
}

void RTCM_PrintAntenna(FILE* fp, const RTCM_ANTENNA* a, int serial, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - ANT", header, ap);
    va_end(ap);
    // A non-zero `serial` adds the antenna serial number line.
    print_antenna_part(fp, a->station_id, a->descriptor, a->descriptor_len, a->setup_id, a->serial, a->serial_len,
                       serial != 0);
}

void RTCM_PrintRcvAnt(FILE* fp, const RTCM_RCVANT_DESC* d, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - RCV ANT", header, ap);
    va_end(ap);
    print_antenna_part(fp, d->station_id, d->antenna, d->antenna_len, d->setup_id, d->antenna_serial,
                       d->antenna_serial_len, true);
    print_text_field(fp, " ReceiverTypeDescriptor:    ", d->receiver, d->receiver_len, 32);
    print_text_field(fp, " ReceiverFirmwareVersion:   ", d->firmware, d->firmware_len, 32);
    print_text_field(fp, " ReceiverSerialNumber:      ", d->receiver_serial, d->receiver_serial_len, 32);
}

void RTCM_PrintText(FILE* fp, const RTCM_UTF8_DATA* t, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - Text Message", header, ap);
    va_end(ap);
    int64_t y = 0, m = 0, d = 0;
    // The GPS time uses the same MJD with the day fraction (seconds of day + GPS-UTC offset)
    // modulo 86400, divided by 86400.
    mjd_to_ymd(t->mjd, &y, &m, &d);
    const uint32_t sod = t->seconds_of_day;
    const int64_t leap = gps_utc_by_mjd(t->mjd);
    int16_t week = 0;
    double sow = 0;
    mjd_to_gps(t->mjd, static_cast<double>((sod + leap) % 86400) / 86400.0, &week, &sow);
    std::fprintf(fp, " StationID           : %04d\n", t->station_id);
    std::fprintf(fp, " Modified Julian Day : %-5d (%4d-%02d-%02d)\n", t->mjd, static_cast<int>(y), static_cast<int>(m),
                 static_cast<int>(d));
    std::fprintf(fp, " Seconds of Day (UTC): %05u (%02u:%02u:%02u), (GPS: %04ld-%06.0f)\n", sod, sod / 3600,
                 sod / 60 % 60, sod % 60, static_cast<long>(week), sow);
    std::fprintf(fp, " numUTF8Chars        : %d\n", t->num_chars);
    std::fprintf(fp, " numBytes            : %d\n", t->num_units);
    // The text is printed by its byte count, so no terminator is needed in `units`.
    std::fprintf(fp, " Text                : <%.*s>\n", t->num_units, reinterpret_cast<const char*>(t->units));
    std::fputs(" Bytes (hex)         :", fp);
    for (int i = 0; i < t->num_units; ++i) std::fprintf(fp, " %02x", t->units[i]);
    std::fputc('\n', fp);
    std::fflush(fp);
}

void RTCM_PrintGloCpBias(FILE* fp, const RTCM_GLO_CPBIAS* b, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - GLONASS CodePhase Bias Information Message", header, ap);
    va_end(ap);
    static const char* const kLabels[4] = {
        " GLONASS CodePhaseBias L1 C/A  :    %+.2f [m]\n", " GLONASS CodePhaseBias L1 P    :    %+.2f [m]\n",
        " GLONASS CodePhaseBias L2 C/A  :    %+.2f [m]\n", " GLONASS CodePhaseBias L2 P    :    %+.2f [m]\n"};
    std::fprintf(fp, " ReferenceStationID    :    %04d\n", b->station_id);
    std::fprintf(fp, " GloCodePhaseBiasInd   :    <%d> (GLO Pseudorange and PhaseRange are %saligned)\n",
                 b->cpb_indicator, b->cpb_indicator == 0 ? "NOT " : "");
    std::fprintf(fp, " reserved              :    <%d>\n", b->reserved);
    // Mask bit 3 is L1 C/A, bit 2 L1 P, bit 1 L2 C/A and bit 0 L2 P. Only biases whose bit is set
    // are printed.
    std::fprintf(fp, " FDMASignalMask        :    <%d> (", b->fdma_mask);
    print_bits(fp, b->fdma_mask, 3, 0);
    std::fputs(")\n", fp);
    for (int k = 0; k < 4; ++k)
        if ((b->fdma_mask >> (3 - k)) & 1u) std::fprintf(fp, kLabels[k], b->bias[k]);
    std::fflush(fp);
}

namespace {

// Per frequency the values a legacy observation message carries.
struct ObsFreqView {
    // These are presence flags from the frequency's flag byte. The other fields are that
    // frequency's values.
    bool code, phase;
    int code_ind;
    double code_m, phase_m;
    uint32_t lock_s;
    double cnr;
};

ObsFreqView freq_view(const RTCM_OBS_SAT& s, int f) {
    ObsFreqView v{};
    // f == 0 selects the L1 fields, and any other f selects L2.
    const uint8_t fl = f == 0 ? s.l1_flags : s.l2_flags;
    v.code = (fl & RTCM_OBS_PR) != 0;
    v.phase = (fl & RTCM_OBS_PHASE) != 0;
    v.code_ind = f == 0 ? s.l1_code_ind : s.l2_code_ind;
    v.code_m = f == 0 ? s.l1_pseudorange : s.l2_pseudorange;
    v.phase_m = f == 0 ? s.l1_phase : s.l2_phase;
    v.lock_s = f == 0 ? s.l1_lock_time : s.l2_lock_time;
    v.cnr = f == 0 ? s.l1_cnr : s.l2_cnr;
    return v;
}

int lock_indicator(uint32_t t) {
    // Lock time in seconds is mapped piecewise onto the 0..127 indicator. For example, 100 s falls
    // in the 72..167 band, so (100 + 120) / 4 = 55. Times above 936 s give 127.
    if (t < 24) return static_cast<int>(t);
    if (t < 72) return static_cast<int>((t + 24) / 2);
    if (t < 168) return static_cast<int>((t + 120) / 4);
    if (t < 360) return static_cast<int>((t + 408) / 8);
    if (t < 744) return static_cast<int>((t + 1176) / 16);
    if (t <= 936) return static_cast<int>((t + 3096) / 32);
    return 127;
}

// Phase minus the quantised L1 code, wrapped by whole multiples of 1500
// wavelengths into the field's range.
double phase_field(double diff, double wl) {
    // First the difference is brought within half of 1500 wavelengths, then within ±262.1435 m,
    // and the result is given in 0.0005 m steps. For example, on GPS L1 the span w is 285.44 m, so
    // 300 m becomes 14.56 m, about 29119 steps.
    const double w = 1500.0 * wl;
    diff -= w * std::round(diff / w);
    while (diff > 262.1435) diff -= w;
    while (diff < -262.1435) diff += w;
    return diff / 0.0005;
}

const char* l1_name(int sys, int ind) {
    // Every system gets "P" for a non-zero indicator and "C/A" for zero.
    if (sys == 0) return ind ? "P" : "C/A";
    return ind ? "P" : "C/A";
}

const char* l2_name(int sys, int ind) {
    // Indicators are masked to 0..3. System 1 uses the GLONASS names and any other system the GPS
    // names.
    static const char* const kGps[4] = {"L2C", "P dir.", "P cros", "Corr.P"};
    static const char* const kGlo[4] = {"C/A", "P", "res.", "res."};
    return sys == 1 ? kGlo[ind & 3] : kGps[ind & 3];
}

// Phase field, lock-time indicator and CNR columns of one frequency.
void print_raw_phase_lock_cnr(FILE* fp, const ObsFreqView& v, bool code_ok, double quantised, double wl, int ext) {
    // The phase field is relative to the quantised L1 code, so it is printed only when phase is
    // present and the L1 code is in range. Otherwise the placeholder is shown. The CNR is printed
    // times 4.
    if (v.phase && code_ok)
        std::fprintf(fp, " %9.0f", phase_field(v.phase_m - quantised, wl));
    else
        std::fputs(" (0x80000)", fp);
    std::fprintf(fp, " %4d", lock_indicator(v.lock_s));
    if (ext)
        std::fprintf(fp, " %3.0f", v.cnr * 4);
    else
        std::fputs(" n/a", fp);
}

void print_raw_row(FILE* fp, const RTCM_OBS_SAT& s, int sys, int nfreq, int ext) {
    // This rebuilds the raw message fields from the decoded values.
    const int id = RTCM_PrnToObsSatId(s.sat);
    const char letter = sys == 0 ? (id < 33 ? 'G' : ' ') : sys == 1 ? 'R' : sys == 2 ? 'E' : ' ';
    std::fprintf(fp, " %c%02d %+2d", letter, id, s.glo_channel);
    // A GLONASS channel outside -7..13 has no wavelength here, so the row ends after its channel.
    if (sys == 1 && (s.glo_channel < -7 || s.glo_channel > 13)) {
        std::fputs(" n/a\n", fp);
        return;
    }
    // GLONASS wavelengths follow from the channel: 1602 MHz plus k × 562.5 kHz, and 1246 MHz plus
    // k × 437.5 kHz. For k = 0, L1 is about 0.18714 m. Other systems use fixed L1 and L2
    // wavelengths.
    const double wl1 = sys == 1 ? kC / (1602e6 + s.glo_channel * 562.5e3) : 0.19029367279836487;
    const double wl2 = sys == 1 ? kC / (1246e6 + s.glo_channel * 437.5e3) : 0.24421021342456825;
    // The ambiguity unit is one light-millisecond in metres, or two for GLONASS. That is why the
    // header shows "2ms" for system 1.
    const double amb_unit = sys == 1 ? 599584.916 : 299792.458;
    const ObsFreqView l1 = freq_view(s, 0);
    const bool code_ok = l1.code && l1.code_m >= 0 && l1.code_m <= 76447076.79;
    double quantised = 0;
    if (!l1.code && !l1.phase) {
        std::fprintf(fp, "%49s", "");
    } else {
        std::fprintf(fp, "  %c%c %1d-%-4.4s", l1.code ? 'C' : ' ', l1.phase ? 'P' : ' ', l1.code_ind,
                     l1_name(sys, l1.code_ind));
        if (code_ok) {
            // n counts whole ambiguity units, and the rest is rounded to 0.02 m steps. For
            // example, 21000000.013 m gives n = 70, a field of 726398 and a quantised code of
            // 21000000.02 m. Phase and L2 code are taken relative to that quantised value.
            const int n = static_cast<int>(l1.code_m / amb_unit);
            const double field = std::floor((l1.code_m - n * amb_unit) / 0.02 + 0.5);
            quantised = field * 0.02 + n * amb_unit;
            std::fprintf(fp, " %12.0f", field);
            if (ext)
                std::fprintf(fp, " %3d", n);
            else
                std::fputs(" n/a", fp);
        } else {
            std::fprintf(fp, " %12s %3s", "n/a", "n/a");
        }
        print_raw_phase_lock_cnr(fp, l1, code_ok, quantised, wl1, ext);
    }
    if (nfreq == 2) {
        const ObsFreqView l2 = freq_view(s, 1);
        if (l2.code || l2.phase) {
            std::fprintf(fp, "  %c%c %1d-%-6.6s", l2.code ? 'C' : ' ', l2.phase ? 'P' : ' ', l2.code_ind,
                         l2_name(sys, l2.code_ind));
            const double d = l2.code_m - quantised;
            // The L2 code is shown relative to the quantised L1 code, in 0.02 m steps, only within
            // ±163.82 m. Otherwise the placeholder is printed.
            if (l2.code && code_ok && std::fabs(d) <= 163.82)
                std::fprintf(fp, " %10.0f", std::floor(d / 0.02 + 0.5));
            else
                std::fprintf(fp, " %10s", "(0x2000)");
            print_raw_phase_lock_cnr(fp, l2, code_ok, quantised, wl2, ext);
        }
    }
    std::fputc('\n', fp);
}

void print_decoded_row(FILE* fp, const RTCM_OBS_SAT& s, int sys, int nfreq, int ext) {
    char letter = ' ';
    // For system 0 the satellite number picks the letter: below 33 is G, below 193 is S, and
    // anything higher is J.
    if (sys == 0)
        letter = s.sat < 33 ? 'G' : s.sat < 193 ? 'S' : 'J';
    else if (sys == 1)
        letter = 'R';
    else if (sys == 2)
        letter = 'E';
    std::fprintf(fp, " %c%02d %+1d", letter, s.sat, s.glo_channel);
    for (int f = 0; f < nfreq; ++f) {
        const ObsFreqView v = freq_view(s, f);
        // A frequency with neither code nor phase adds no columns at all, so later columns in that
        // row shift left.
        if (!v.code && !v.phase) continue;
        if (f == 0)
            std::fprintf(fp, "  %c%c %1d-%-4.4s", v.code ? 'C' : ' ', v.phase ? 'P' : ' ', v.code_ind,
                         sys == 1 ? l1_name(1, v.code_ind) : (v.code_ind ? "Pdir" : "C/A"));
        else
            std::fprintf(fp, "  %c%c %1d-%-6.6s", v.code ? 'C' : ' ', v.phase ? 'P' : ' ', v.code_ind,
                         l2_name(sys, v.code_ind));
        if (v.code)
            std::fprintf(fp, " %12.3f", v.code_m);
        else
            std::fprintf(fp, " %12s", "");
        if (v.phase)
            std::fprintf(fp, " %12.3f", v.phase_m);
        else
            std::fprintf(fp, " %12s", "");
        std::fprintf(fp, " %6u", v.lock_s);
        if (ext)
            std::fprintf(fp, " %4.1f", v.cnr);
        else
            std::fputs("  n/a", fp);
    }
    std::fputc('\n', fp);
}

}  // namespace

void RTCM_PrintObs(FILE* fp, const RTCM_OBS* o, int sys, int nfreq, int extended, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - Raw Observations", header, ap);
    va_end(ap);
    // nfreq is clamped to 1..2. Satellites are capped at RTCM_OBS_MAX_SATS for both the raw table
    // and the decoded table.
    if (nfreq < 1) nfreq = 1;
    if (nfreq > 2) nfreq = 2;
    std::fprintf(fp, " System:                 %d (%s)\n", sys, RTCM_SystemName(sys));
    std::fprintf(fp, " ReferenceStationID:     %04d\n", o->station_id);
    // The GLONASS epoch is moved by 10800 s and wrapped to a day, labelled UTC+3. Other systems
    // are wrapped to a 604800 s week.
    if (sys == 1)
        std::fprintf(fp, " Epoch:                  %0*.3f %s (%04d %010.3f)\n", 9,
                     std::fmod(o->time + 10800.0, 86400.0), "(UTC+3)", o->week, o->time + 10800.0);
    else
        std::fprintf(fp, " Epoch:                  %0*.3f %s (%04d %010.3f)\n", 10, std::fmod(o->time, 604800.0),
                     sys == 0 ? "(GPS time)" : "", o->week, o->time);
    std::fprintf(fp, " SynchronousMessageFlag: %d (%s)\n", o->sync_flag,
                 o->sync_flag == 0 ? "epoch complete" : "more obs msg will follow");
    std::fprintf(fp, " SmoothingIndicator:     %d\n", o->smoothing_indicator);
    const unsigned s = o->smoothing_interval;
    // 0xFFFF is printed as code 7. Other intervals are bucketed into codes 0..6. For example, 100
    // s is below 120, so it gives code 3.
    if (s == 0xFFFF) {
        std::fprintf(fp, " SmoothingInterval:      %d (unlimited)\n", 7);
    } else {
        const int code = s == 0 ? 0 : s < 30 ? 1 : s < 60 ? 2 : s < 120 ? 3 : s < 240 ? 4 : s <= 480 ? 5 : 6;
        std::fprintf(fp, " SmoothingInterval:      %d (%ds)\n", code, static_cast<int>(s));
    }
    std::fprintf(fp, " #SVs:                   %d\n", o->num_sats);
    const int n = o->num_sats < RTCM_OBS_MAX_SATS ? o->num_sats : RTCM_OBS_MAX_SATS;
    std::fputs(" raw data bits:\n PRN CH", fp);
    std::fprintf(fp, "  L1 CodeType L1PseudoRg %1sms PhR-L1PR    LTI  CN0", sys == 1 ? "2" : " ");
    if (nfreq == 2) std::fputs("  L2 CodeType  L2PR-L1PR   L2PhR-L1PR    LTI  CN0", fp);
    std::fputc('\n', fp);
    for (int i = 0; i < n; ++i) print_raw_row(fp, o->sats[i], sys, nfreq, extended);
    std::fputs(" decoded data:\n PRN CH  L1 CodeType  CodeRange   PhaseRange  lockT  CN0", fp);
    if (nfreq == 2) std::fputs("  L2 CodeType    CodeRange   PhaseRange  lockT  CN0", fp);
    std::fputc('\n', fp);
    for (int i = 0; i < n; ++i) print_decoded_row(fp, o->sats[i], sys, nfreq, extended);
    std::fflush(fp);
}

void RTCM_PrintMsm(FILE* fp, const RTCM_MSM* m, const char* header, ...) {
    va_list ap;
    va_start(ap, header);
    print_title(fp, "RTCM 3 - MSM Observations", header, ap);
    va_end(ap);
    const int sys = m->System;
    std::fprintf(fp, " System:                    %s\n", sys < 7 ? RTCM_SystemName(sys) : "n/a");
    std::fprintf(fp, " ReferenceStationID:        %04d\n", m->ReferenceStationID);
    if (sys == 1) {
        // The day of the week sits above bit 27, and the low 27 bits hold milliseconds. With any
        // day except 7, time of week and UTC are derived. A time before 10800 s wraps back into
        // the previous day, not the previous week.
        const unsigned long day = m->EpochTimeField >> 27;
        const double t = (m->EpochTimeField & 0x7FFFFFFu) / 1000.0;
        std::fprintf(fp, " GNSS Epoch Time:           %lu %09.3f (GLONASS dow time)", day, t);
        if (day != 7) {
            const double tow = day * 86400.0 + t;
            const double utc = tow < 10800.0 ? tow - 10800.0 + 86400.0 : tow - 10800.0;
            std::fprintf(fp, " (tow = %010.3f MoscowTime = %010.3f UTC)", tow, utc);
        }
        std::fputc('\n', fp);
    } else {
        std::fprintf(fp, " GNSS Epoch Time:           %010.3f (%s time)\n", m->EpochTimeField / 1000.0,
                     RTCM_SystemName(sys));
    }
    std::fprintf(fp, " Epoch Week:                %04d\n", m->EpochWeek);
    std::fprintf(fp, " Epoch Time:                %010.3f (%s time)\n", m->EpochTime, RTCM_SystemName(m->TimeFrame));
    std::fprintf(fp, " MultipleMessageBit:        %d\n", m->MultipleMessageBit);
    std::fprintf(fp, " IssueOfDataStation:        %d\n", m->IssueOfDataStation);
    std::fprintf(fp, " Reserved (7bits):          0x%02x\n", m->Reserved);
    std::fprintf(fp, " ClockSteeringIndicator:    %d\n", m->ClockSteeringIndicator);
    std::fprintf(fp, " ExternalClockIndicator:    %d\n", m->ExternalClockIndicator);
    std::fprintf(fp, " DivFreeSmoothingIndicator: %d\n", m->DivFreeSmoothingIndicator);
    std::fprintf(fp, " SmoothingInterval:         %d", m->SmoothingInterval);
    static const int kSmooth[6][2] = {{0, 0}, {10, 20}, {30, 60}, {60, 120}, {120, 240}, {240, 480}};
    // Codes 1..5 index kSmooth ranges, 6 prints ">480 s", and anything else prints Unlimited.
    if (m->SmoothingInterval == 0)
        std::fputs(" (no smoothing)", fp);
    else if (m->SmoothingInterval <= 5)
        std::fprintf(fp, " (%d-%ds)", kSmooth[m->SmoothingInterval][0], kSmooth[m->SmoothingInterval][1]);
    else if (m->SmoothingInterval == 6)
        std::fprintf(fp, " (>%ds)", 480);
    else
        std::fputs(" (Unlimited)", fp);
    std::fputc('\n', fp);
    std::fputs(" SatelliteMask (bits):      ", fp);
    // The 64-bit satellite mask is printed in two 32-bit groups, top half first.
    print_bits(fp, m->SatelliteMask, 63, 32);
    std::fputc(' ', fp);
    print_bits(fp, m->SatelliteMask, 31, 0);
    std::fputs(" (PRN 1..32 33..64)\n", fp);
    std::fputs(" SignalMask (bits):         ", fp);
    print_bits(fp, m->SignalMask, 31, 0);
    std::fputs(" = SignalIDs:", fp);
    // Bit 31 is signal ID 1 and bit 0 is ID 32.
    for (int b = 31; b >= 0; --b)
        if ((m->SignalMask >> b) & 1u) std::fprintf(fp, " %d", 32 - b);
    std::fputc('\n', fp);
    const int nsig = RTCM_CountBits32(m->SignalMask, 0, 32);
    const int nsat = m->NoOfSatellites < RTCM_MSM_MAX_SATS ? m->NoOfSatellites : RTCM_MSM_MAX_SATS;
    // The cell count nsat × nsig is capped at 64. The mask is printed from bit ncell-1 down to bit
    // 0, with a space after every nsig bits. For example, 3 satellites with 2 signals give 6 bits
    // in three pairs.
    int ncell = nsat * nsig;
    if (ncell > 64) ncell = 64;
    std::fputs(" CellMask (bits):           ", fp);
    for (int k = 0; k < ncell; ++k) {
        std::fputc(((m->CellMask >> (ncell - 1 - k)) & 1u) ? '1' : '0', fp);
        if (nsig > 0 && (k + 1) % nsig == 0) std::fputc(' ', fp);
    }
    std::fputc('\n', fp);
    int max_sig = 0;
    // max_sig is the largest NoOfCells among the shown satellites.
    for (int k = 0; k < nsat; ++k)
        if (m->Sat[k].NoOfCells > max_sig) max_sig = m->Sat[k].NoOfCells;
    std::fprintf(fp, " #max. Cells/msg:           %d\n", ncell);
    std::fprintf(fp, " #used Signals/msg:         %d\n", nsig);
    std::fprintf(fp, " #max. Signals/SV:          %d\n", max_sig);
    std::fprintf(fp, " #SVs:                      %d\n", m->NoOfSatellites);
    std::fprintf(fp,
                 "  PRN #ms  rRge  rDop %3s sig    raw PseudoRange[m]      raw  PhaseRange[m]  LTI  CumLockT H   "
                 "CNR[dBHz]    raw Doppl[m/s]  Type SignalDescription\n",
                 sys == 1 ? "FCN" : "Ext");
    // The format is picked by system. System values of 7 and above use the plain number format.
    static const char* const kSatFmt[7] = {"  G%2d", "  R%2d", "  E%2d", " S%3d", " Q%3d", "  C%2d", "  I%2d"};
    const uint8_t cm = m->ContentMask;
    for (int k = 0; k < nsat; ++k) {
        const RTCM_MSM_SAT& s = m->Sat[k];
        std::fprintf(fp, sys < 7 ? kSatFmt[sys] : "  %3d", s.Prn);
        if (cm & RTCM_MSM_CM_INTMS)
            std::fprintf(fp, " %3d", s.IntegerMs);
        else
            std::fputs("n/a", fp);
        std::fprintf(fp, " %5d", s.RoughRangeMod1ms);
        if (cm & RTCM_MSM_CM_RATE)
            std::fprintf(fp, " %+5d", s.RoughRangeRateRaw);
        else
            std::fputs("n/a", fp);
        if (!(cm & RTCM_MSM_CM_EXTINFO))
            std::fputs(" n/a", fp);
        else if (sys == 1)
            s.ExtSatInfo < 14 ? std::fprintf(fp, " %+3d", s.ExtSatInfo - 7) : std::fprintf(fp, " unk");
        else
            std::fputs(" ---", fp);
        // Cells are capped at RTCM_MSM_MAX_SIGS. Each extra cell starts a new line indented 25
        // spaces so its columns line up under the first cell.
        const int ncells = s.NoOfCells < RTCM_MSM_MAX_SIGS ? s.NoOfCells : RTCM_MSM_MAX_SIGS;
        for (int c = 0; c < ncells; ++c) {
            const RTCM_MSM_CELL& x = s.Cell[c];
            if (c > 0) std::fprintf(fp, "\n%25s", "");
            std::fprintf(fp, "  %2d", x.SignalId);
            std::fprintf(fp, " %+7d %13.3f", x.FinePseudoRange, x.PseudoRange);
            if (x.Valid & RTCM_MSM_VALID_PHASE)
                std::fprintf(fp, " %+8d %14.4f %4d %9.3f %1d", x.FinePhaseRange, x.PhaseRange, x.LockTimeIndicator,
                             x.LockTime / 1000.0, x.HalfCycle);
            else
                std::fprintf(fp, " %8s %14s %4s %9s -", "n/a", "n/a", "n/a", "n/a");
            std::fprintf(fp, " %4d %6.2f", x.CnrRaw, x.Cnr);
            std::fprintf(fp, " %+6d %+10.4f", x.FinePhaseRangeRate, x.PhaseRangeRate);
            const char* code = "";
            const char* desc = "";
            // The signal table is read only for a known system and an ID in range. Code and
            // description stay blank unless that row's SignalId matches the cell's.
            if (sys < GNSS_SYS_COUNT && x.SignalId >= 1 && x.SignalId <= RTCM_MSM_MAX_SIGS) {
                const RTCM_MsmSignalRow& row = RTCM_MsmSignalTable[sys][x.SignalId - 1];
                if (row.SignalId == x.SignalId) {
                    code = row.Code;
                    desc = row.Description ? row.Description : "";
                }
            }
            std::fprintf(fp, "  (%2s) %s", code, desc);
        }
        std::fputc('\n', fp);
    }
    std::fflush(fp);
}
