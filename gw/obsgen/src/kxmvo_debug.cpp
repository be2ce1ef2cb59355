// Debug output of the observation model: time-stamped lines and the
// per-signal CSV table.
#include "obsgen/kxmvo_debug.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_ctl.h"
#include "system/tlw_sys_clock.h"

namespace {

// Turns the clock terms of the SVX line from seconds into metres.
constexpr double kLight = 299792458.0;

// Bounded line builder: a piece that does not fit is cut, and the line keeps
// room for its terminating newline.
struct Line {
    // buf and cap come from the caller; len is the count of characters written so far.
    char* buf;
    int cap;
    int len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once len reaches cap - 2, only room for the newline and the terminator is left, so
        // nothing more is written.
        if (len >= cap - 2) return;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the full length even when it cuts the piece, so len is capped at cap -
        // 2. For example, cap 10, len 6 and "abcdef" store "ab" and leave len at 8.
        const int n = std::vsnprintf(buf + len, static_cast<size_t>(cap - 1 - len), fmt, ap);
        va_end(ap);
        if (n > 0) len = std::min(len + n, cap - 2);
    }
    void end() {
        // Precondition: len at most cap - 2, which add keeps.
        buf[len++] = '\n';
        buf[len] = 0;
    }
};

// Two-character code of a signal bit of a system; "??" when the bit names none.
const char* sig_code(int sys, int bit) {
    // The signal bits of a system are split into one range per frequency, [offset, offset +
    // count). The code is taken at position bit - offset within the frequency that holds the bit.
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) {
        const int off = GNSS_SIG_OFFSET[sys][f];
        if (bit >= off && bit < off + GNSS_SIG_COUNT[sys][f]) return GNSS_SIG_CODE[sys][f][bit - off];
    }
    return "??";
}

void sat_name(char out[8], int sys, int slot) {
    // The number is slot + 1 modulo 100 in two digits, so slot 4 prints as the system letter
    // followed by 05.
    std::snprintf(out, 8, "%c%2.2d", GNSS_SYS_LETTER[sys], (slot + 1) % 100);
}

// Column order of every CSV line. The last twelve columns are the set's epoch values for tide and
// ocean loading, which KXMVODebugCsvWrite appends.
constexpr const char* kCsvColumns[] = {"SSI",
                                       "week",
                                       "time",
                                       "SAT",
                                       "signal",
                                       "wavelength(m)",
                                       "azimuth(deg)",
                                       "elevation(deg)",
                                       "range(m)",
                                       "X(m)",
                                       "Y(m)",
                                       "Z(m)",
                                       "LowRate clock (m)",
                                       "HighRate clock(m)",
                                       "orbit(m)",
                                       "CodeBias(m)",
                                       "PhaseBias(m)",
                                       "STEC total(m)",
                                       "STEC total(TECU)",
                                       "STEC GVI(TECU)",
                                       "STEC GSI(TECU)",
                                       "STEC RSI(TECU)",
                                       "STEC GRI(TECU)",
                                       "tropo(m)",
                                       "GT(m)",
                                       "RT(m)",
                                       "GRT(m)",
                                       "modelZTDdry(m)",
                                       "modelZTDwet(m)",
                                       "modelSTDdry(m)",
                                       "modelSTDwet(m)",
                                       "windup(cyc)",
                                       "relativity(m)",
                                       "solidEarthTide dN(m)",
                                       "solidEarthTide dE(m)",
                                       "solidEarthTide dU(m)",
                                       "solidEarthTide dX(m)",
                                       "solidEarthTide dY(m)",
                                       "solidEarthTide dZ(m)",
                                       "oceanLoading dN(m)",
                                       "oceanLoading dE(m)",
                                       "oceanLoading dU(m)",
                                       "oceanLoading dX(m)",
                                       "oceanLoading dY(m)",
                                       "oceanLoading dZ(m)"};
// Keeps the header in step with the 45 values per line.
static_assert(sizeof kCsvColumns / sizeof kCsvColumns[0] == 45, "45 CSV columns");

}  // namespace

int KXMVOLog(TLWHandle* mutex, std::FILE* file, const char* format, ...) {
    if (!file) return 0;
    // The service clock, so that the stamps follow a test's manual clock.
    TLWGpsTime now{0, 0.0};
    // If the clock cannot be read, the stamp stays at 0.0 seconds of the week. For example, 12.5
    // prints as T000012.5.
    TLWDateTime utc{};
    if (TLWClockUtcDateTime(&utc) == 0) TLWLeapSec_UtcToGps(&utc, &now);
    // A failed lock still writes, just unlocked, and only a lock actually taken is released.
    const bool locked = mutex && TLWLockMutex(mutex) == 0;
    std::fprintf(file, "T%08.1f: ", now.sec);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(file, format, ap);
    va_end(ap);
    std::fflush(file);
    if (locked) TLWUnlockMutex(mutex);
    return 0;
}

// Frees any set already in the slot. It then makes a satellite table of record pointers and a line
// buffer of KXMVO_CSV_LINE_SIZE; on failure whatever was made is freed again.
int KXMVONewCsvSet(KXMVO_CsvSet** set) {
    if (!set) return KXMVO_NO_CONTROL;
    KXMVOFreeCsvSet(set);
    auto* s = static_cast<KXMVO_CsvSet*>(std::calloc(1, sizeof(KXMVO_CsvSet)));
    if (!s) return KXMVO_NO_MEMORY;
    const int rc = GnssTabNewSatTable(reinterpret_cast<void**>(&s->recs), sizeof(KXMVO_CsvRec*), nullptr);
    if (rc) {
        std::free(s);
        return rc;
    }
    s->line = static_cast<char*>(std::calloc(KXMVO_CSV_LINE_SIZE, 1));
    if (!s->line) {
        GnssTabFree(reinterpret_cast<void**>(&s->recs));
        std::free(s);
        return KXMVO_NO_MEMORY;
    }
    s->line_len = KXMVO_CSV_LINE_SIZE;
    *set = s;
    return 0;
}

// Clears the masks, epoch values and line, while the records stay allocated.
void KXMVOClearCsvSet(KXMVO_CsvSet* set) {
    if (!set) return;
    std::memset(set->masks, 0, sizeof set->masks);
    std::memset(set->epoch, 0, sizeof set->epoch);
    if (set->line) set->line[0] = 0;
}

// Frees every satellite's record, then the table and line, and zeroes the set before freeing it.
int KXMVOFreeCsvSet(KXMVO_CsvSet** set) {
    if (!set || !*set) return 0;
    KXMVO_CsvSet* s = *set;
    if (s->recs)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int i = 0; i < GNSS_SAT_COUNT[g]; ++i) KXMVOFreeCsvRec(&s->recs[g][i]);
    GnssTabFree(reinterpret_cast<void**>(&s->recs));
    std::free(s->line);
    std::memset(s, 0, sizeof *s);
    std::free(s);
    *set = nullptr;
    return 0;
}

// Frees any record already in the slot and allocates a zeroed one.
int KXMVONewCsvRec(KXMVO_CsvRec** rec) {
    if (!rec) return KXMVO_NO_CONTROL;
    KXMVOFreeCsvRec(rec);
    *rec = static_cast<KXMVO_CsvRec*>(std::calloc(1, sizeof(KXMVO_CsvRec)));
    return *rec ? 0 : KXMVO_NO_MEMORY;
}

void KXMVOClearCsvRec(KXMVO_CsvRec* rec) {
    if (rec) std::memset(rec, 0, sizeof *rec);
}

void KXMVOFreeCsvRec(KXMVO_CsvRec** rec) {
    if (!rec || !*rec) return;
    std::free(*rec);
    *rec = nullptr;
}

void KXMVODebugCsvHeader(KXMVO_CsvSet* set, KXMVO_Control* ctl) {
    if (!set || !set->line || !ctl) return;
    // One comma-separated line of all column names, logged through the debug file.
    Line l{set->line, set->line_len};
    for (size_t i = 0; i < sizeof kCsvColumns / sizeof kCsvColumns[0]; ++i) l.add(i ? ",%s" : "%s", kCsvColumns[i]);
    l.end();
    KXMVOLog(ctl->log_mutex, ctl->debug, "%s", set->line);
}

// Writes the signal part of one CSV line and returns its length, with no newline. It returns 0 for
// invalid input or a bit in neither mask. Bias columns stay empty when the bit is missing from
// that mask, and STEC is 0 without the code bit.
int KXMVODebugCsvLine(const KXMVO_CsvRec* r, int bit, char* buf, int len) {
    if (!r || !buf || len < 3 || bit < 0 || bit > 31 || r->sys >= GNSS_SYS_COUNT) return 0;
    const uint32_t b = 1u << bit;
    if (!((r->code_mask | r->phase_mask) & b)) return 0;
    Line l{buf, len};
    l.add("SSI,%d,%.1f,%1c%02d,%s", r->week, r->sec, GNSS_SYS_LETTER[r->sys], r->slot + 1, sig_code(r->sys, bit));
    l.add(",%.9f", r->wavelength[bit]);
    // Azimuth, elevation, range and the X, Y, Z position, in that column order.
    for (double v : {r->azimuth, r->elevation, r->range, r->state.pos[0], r->state.pos[1], r->state.pos[2]})
        l.add(",%.9f", v);
    l.add(",  %.5f,%.5f,%.5f,  ", r->clock, r->hr_clock, r->orbit);
    if (r->code_mask & b) l.add("%.6f", r->code_bias[bit]);
    l.add(",");
    if (r->phase_mask & b) l.add("%.6f", r->phase_bias[bit]);
    l.add("  ,%.6f", r->code_mask & b ? r->stec_m[bit] : 0.0);
    for (double v : r->iono) l.add(",%.6f", v);
    l.add("  ,%.6f,%.6f,%.6f,%.6f", r->tropo, r->gt, r->rt, r->grt);
    l.add("  ,%.6f,%.6f,%.6f,%.6f", r->ztd_dry, r->ztd_wet, r->std_dry, r->std_wet);
    l.add("  ,%.9f,%.9f", r->windup, r->relativity);
    return l.len;
}

int KXMVODebugCsvWrite(KXMVO_CsvSet* set, KXMVO_Control* ctl) {
    if (!set || !set->line || !set->recs || !ctl) return KXMVO_NO_CONTROL;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int i = 0; i < GNSS_SAT_COUNT[g]; ++i) {
            const KXMVO_CsvRec* r = set->recs[g][i];
            // Only satellites marked in masks and holding a record are written.
            if (!(set->masks[g] >> i & 1) || !r) continue;
            const uint32_t sigs = r->code_mask | r->phase_mask;
            for (int bit = 0; bit < 32; ++bit) {
                if (!(sigs >> bit & 1)) continue;
                Line l{set->line, set->line_len};
                // The length returned replaces l.len, so the epoch values append right after the
                // signal part.
                l.len = KXMVODebugCsvLine(r, bit, set->line, set->line_len);
                for (double v : set->epoch) l.add(",%.9f", v);
                // end adds the newline that KXMVODebugCsvLine leaves out.
                l.end();
                KXMVOLog(ctl->log_mutex, ctl->debug, "%s", set->line);
            }
        }
    return 0;
}

GnssObsSatRec* KXMVOFindEpochSat(ObsCtl* obs, int sys, int slot) {
    if (!obs || !obs->cur || !obs->cur->epoch) return nullptr;
    // A copy, so the selections leave obs->cur's position unchanged.
    GnssObsIter it = *obs->cur;
    if (GnssObsSelectSys(&it, 0, sys) != 0 || GnssObsSelectSat(&it, 0, sys, slot) != 0) return nullptr;
    return GnssObsSatObs(&it);
}

// One value of each marked satellite's record in the completed epoch.
static void take_sat_value(KXMVO_CsvSet* set, ObsCtl* obs, double KXMVO_CsvRec::*dst, double GnssObsSatRec::*src) {
    // Member pointers let one loop copy any double field. Satellites missing from the epoch keep
    // their old value.
    if (!set || !set->recs) return;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int i = 0; i < GNSS_SAT_COUNT[g]; ++i) {
            KXMVO_CsvRec* r = set->recs[g][i];
            if (!r || !(set->masks[g] >> i & 1)) continue;
            if (const GnssObsSatRec* s = KXMVOFindEpochSat(obs, g, i)) r->*dst = s->*src;
        }
}

void KXMVOCsvTakeWindup(KXMVO_CsvSet* set, ObsCtl* obs) {
    // Copies each marked satellite's windup from the current epoch.
    take_sat_value(set, obs, &KXMVO_CsvRec::windup, &GnssObsSatRec::windup);
}

void KXMVOCsvTakeRelativity(KXMVO_CsvSet* set, ObsCtl* obs) {
    // Copies each marked satellite's relativity term from the current epoch.
    take_sat_value(set, obs, &KXMVO_CsvRec::relativity, &GnssObsSatRec::relativity);
}

void KXMVOCsvTakeTide(KXMVO_CsvSet* set, ObsCtl* obs) {
    if (!set || !obs || !obs->cur || !obs->cur->epoch || !obs->cur->epoch->header) return;
    // Solid-tide values fill epoch[0..5], the dN to dZ tide columns.
    std::memcpy(set->epoch, obs->cur->epoch->header->solid_tide, 6 * sizeof(double));
}

void KXMVOCsvTakeOceanLoading(KXMVO_CsvSet* set, ObsCtl* obs) {
    if (!set || !obs || !obs->cur || !obs->cur->epoch || !obs->cur->epoch->header) return;
    // Ocean-loading values fill epoch[6..11].
    std::memcpy(set->epoch + 6, obs->cur->epoch->header->ocean_loading, 6 * sizeof(double));
}

void KXMVOLogSvx(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, const Eph_SvState* st) {
    // Writes nothing without a debug file, a state or a valid system.
    if (!ctl || !ctl->debug || !st || sys < 0 || sys >= GNSS_SYS_COUNT) return;
    char sat[8];
    sat_name(sat, sys, slot);
    // Clock bias, drift and drift rate are multiplied by the speed of light.
    KXMVOLog(ctl->log_mutex, ctl->debug,
             "SVX %d-%.3lf for Rcvr: <%d> Sat: %s IOD: %d,%d TXYZ %14.4lf %14.4lf %14.4lf %14.4lf %10.4lf %10.4lf "
             "%10.4lf %10.4lf %8.4lf %8.4lf %8.4lf %8.4lf\n",
             week, sec, rcv, sat, static_cast<int>(st->iodc), static_cast<int>(st->iode), st->clk_bias * kLight,
             st->pos[0], st->pos[1], st->pos[2], st->clk_drift * kLight, st->vel[0], st->vel[1], st->vel[2],
             st->clk_drift_rate * kLight, st->acc[0], st->acc[1], st->acc[2]);
}

void KXMVOLogElazr(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, double el_deg, double az_deg,
                   double range) {
    // Writes nothing without a debug file or with an invalid system.
    if (!ctl || !ctl->debug || sys < 0 || sys >= GNSS_SYS_COUNT) return;
    char sat[8];
    sat_name(sat, sys, slot);
    KXMVOLog(ctl->log_mutex, ctl->debug, "ELAZR %d-%.3lf for Rcvr: <%d> Sat: %s ELAZR %11.6lf %11.6lf %14.4lf\n", week,
             sec, rcv, sat, el_deg, az_deg, range);
}

void KXMVOLogTropo(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, double total, double dry,
                   double wet) {
    // Writes nothing without a debug file or with an invalid system.
    if (!ctl || !ctl->debug || sys < 0 || sys >= GNSS_SYS_COUNT) return;
    char sat[8];
    sat_name(sat, sys, slot);
    KXMVOLog(ctl->log_mutex, ctl->debug,
             "TRP Tropo Corr %d-%.3lf for Rcvr: <%d> Sat: %s TD: %.4lf DD: %.4lf WD: %.4lf\n", week, sec, rcv, sat,
             total, dry, wet);
}

void KXMVOLogTerms(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, const double iono[5],
                   double geom, double orbit, double clock, double hr_clock, double gt, double rt, double grt) {
    // Writes nothing without a debug file, without iono values or with an invalid system; iono
    // must hold five values.
    if (!ctl || !ctl->debug || !iono || sys < 0 || sys >= GNSS_SYS_COUNT) return;
    char sat[8];
    sat_name(sat, sys, slot);
    KXMVOLog(ctl->log_mutex, ctl->debug,
             "X %d-%.3lf for Rcvr: <%d> Sat: %s IONO: %10.3lf %10.3lf %9.3lf %9.3lf %8.3lf GEOM: %8.3lf O: %8.3lf C: "
             "%8.3lf %8.3lf T: %8.3lf %8.3lf %8.3lf\n",
             week, sec, rcv, sat, iono[0], iono[1], iono[2], iono[3], iono[4], geom, orbit, clock, hr_clock, gt, rt,
             grt);
}
