// RINEX observation epoch writer: interval grid, observation-type lists kept
// in step with the signals seen, GLONASS channels, file rotation with the
// logging file, header or event records, site events, and the epoch and
// observation records of RINEX 2 and 3.
#include <cmath>
#include <cstring>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_strcopy.h"
#include "kx_fio/kx_fio.h"
#include "kx_rx_obs_internal.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

// Bounds are version codes times 100, inclusive at both ends.
struct Range {
    int16_t lo, hi;  // lo 0: never; hi 0: no upper bound
};

constexpr Range kNever{0, 0};

// Signal flag: report the signal strength with the phase.
constexpr uint32_t kReportSnr = 0x40;

// A signal counts as blank when the second character of its code is a space.
bool blank_attr(int sys, int frq, int sig) { return GNSS_SIG_CODE[sys][frq][sig][1] == ' '; }

// Which blank-attribute entry of its band a signal is (0, 1, 2), or -1.
int blank_rank(int sys, int frq, int sig) {
    if (!blank_attr(sys, frq, sig)) return -1;
    int r = 0;
    // Counts the blank signals that come before sig in the same band. For example, if signals 0
    // and 3 are blank, signal 3 has rank 1.
    for (int s = 0; s < sig; ++s) r += blank_attr(sys, frq, s);
    return r;
}

bool attr_in(int sys, int frq, int sig, const char* letters) {
    const char a = GNSS_SIG_CODE[sys][frq][sig][1];
    // A blank attribute is rejected first, so it never matches the letter list.
    return a != ' ' && std::strchr(letters, a) != nullptr;
}

// Versions (x 100) of RINEX 3 in which a signal may be written.
Range v3_range(int sys, int frq, int sig) {
    const bool blank = blank_attr(sys, frq, sig);
    switch (sys) {
        case GNSS_SYS_GPS:
            if (blank) return {300, 301};
            if (frq == 0 && attr_in(sys, frq, sig, "SLX")) return {301, 0};
            return {300, 0};
        case GNSS_SYS_GLO:
            if (frq <= 1) return blank ? Range{300, 301} : Range{300, 0};
            if (blank) return kNever;
            return frq == 2 ? Range{302, 0} : Range{304, 0};
        case GNSS_SYS_GAL:
        case GNSS_SYS_SBAS: return blank ? Range{300, 301} : Range{300, 0};
        case GNSS_SYS_QZSS:
            if (blank) return kNever;
            if (frq == 1 && attr_in(sys, frq, sig, "EZ")) return {304, 0};
            return {302, 0};
        case GNSS_SYS_BDS:
            if (frq <= 2 || frq == 5) {
                if (blank) return {301, 301};
                // BeiDou band 5 signals with attribute A or N are written in 3.04 only.
                if (frq == 5) return attr_in(sys, frq, sig, "AN") ? Range{304, 304} : Range{304, 0};
                if (frq == 2 && attr_in(sys, frq, sig, "DPZ")) return {304, 0};
                return {301, 0};
            }
            return blank ? kNever : Range{304, 0};
        case GNSS_SYS_IRNSS: return blank ? kNever : Range{303, 0};
        default: return kNever;
    }
}

// Versions of RINEX 2 in which a signal may be written.
Range v2_range(int sys, int frq, int sig) {
    // For example, the third blank GPS band 0 signal is written only from 2.12 on, and GLONASS
    // bands beyond the second are never written in RINEX 2.
    switch (sys) {
        case GNSS_SYS_GPS:
            if (frq == 0) {
                if (attr_in(sys, frq, sig, "S")) return {202, 0};
                if (attr_in(sys, frq, sig, "LX") || blank_rank(sys, frq, sig) == 2) return {212, 0};
                return {200, 0};
            }
            if (frq == 1) {
                if (attr_in(sys, frq, sig, "SLX") || blank_rank(sys, frq, sig) == 2) return {211, 0};
                return {200, 0};
            }
            return {211, 0};
        case GNSS_SYS_GLO:
            if (frq == 0) return {200, 0};
            if (frq == 1) return attr_in(sys, frq, sig, "C") ? Range{211, 0} : Range{200, 0};
            return kNever;
        case GNSS_SYS_GAL:
        case GNSS_SYS_SBAS: return {211, 0};
        case GNSS_SYS_BDS:
            if (frq <= 1 || (frq == 2 && !attr_in(sys, frq, sig, "DPZ"))) return {212, 0};
            return kNever;
        default: return kNever;
    }
}

// 0 gives a blank, -9 to 9 give the digit of the absolute value, and anything else gives 9. For
// example, -3 gives '3' and 15 gives '9'.
char indicator_char(int v) {
    if (v == 0) return ' ';
    if (v >= -9 && v <= 9) return static_cast<char>('0' + (v < 0 ? -v : v));
    return '9';
}

// Zero counts as missing. The bounds keep %14.3f within 14 characters: 9999999999.999 and
// -999999999.999 each fill exactly 14, and larger values are treated as missing.
bool value_fits(double v) { return v != 0 && v > -999999999.9995 && v < 9999999999.9995; }

// A signal whose every kind is excluded is left out as a whole.
bool sig_excluded(const ObsSel& x, int sys, uint32_t bit) {
    // A signal is dropped here only when its bit is set in all four kind masks. A bit in fewer
    // masks drops only those kinds, as rebuild_types checks.
    return (x.sigs[sys][0] & x.sigs[sys][1] & x.sigs[sys][2] & x.sigs[sys][3] & bit) != 0;
}

// A signal is skipped when its system, its band, or all of its kinds are excluded.
bool visited(const KX_RX_ObsOut* h, int sys, int frq, int sig) {
    const ObsSel& x = h->exclusion;
    if (x.systems & (1u << sys)) return false;
    if (x.frqs[sys] & (1u << frq)) return false;
    return !sig_excluded(x, sys, 1u << (GNSS_SIG_OFFSET[sys][frq] + sig));
}

// RINEX 2 code of a signal and kind for a version (2.12 codes from 3.00 on).
void v2_code(int version, int sys, int frq, int sig, int kind, char code[3]) {
    static constexpr char kKind[4] = {'C', 'L', 'D', 'S'};
    // Every version except 211 gets the 2.12 codes, RINEX 3 codes included. In 2.11, the code
    // letter and band digit do not depend on the signal, apart from the code-kind table.
    const bool v212 = version != 211;
    char first = kKind[kind];
    if (kind == KX_RX_KIND_CODE) {
        if (sys == GNSS_SYS_GPS && frq == 0)
            first = "CPPPPPCCCPPC"[sig];
        else if (sys == GNSS_SYS_GPS && frq == 1)
            first = (v212 ? "CPPPPPCCCCPPC" : "CPPPPPCCCPPPC")[sig];
        else if (sys == GNSS_SYS_GLO && frq <= 1)
            first = "CPP"[sig];
    }
    char second = KX_RX_BANDS[sys][frq];
    if (sys == GNSS_SYS_GPS && frq == 0)
        second = v212 ? "A11111BBB11B"[sig] : '1';
    else if (sys == GNSS_SYS_GPS && frq == 1)
        second = v212 ? "A22222CCC222C"[sig] : '2';
    else if (sys == GNSS_SYS_GLO && frq == 0)
        second = v212 ? "A11"[sig] : '1';
    else if (sys == GNSS_SYS_GLO && frq == 1)
        second = v212 ? "D22"[sig] : '2';
    code[0] = first;
    code[1] = second;
    code[2] = 0;
}

KX_RX_DateTime epoch_datetime(const GnssObsEpochTime* t) {
    return {t->year, t->month, t->day, t->hour, t->minute, t->second + t->second_fraction};
}

// A type entry of the writer's lists.
KX_RX_ObsTypeEntry written_type(const char* code, int sys, int frq, int sig, int kind) {
    // mark is set and alt_sig is set to 255 for every entry built here.
    KX_RX_ObsTypeEntry e{};
    std::memcpy(e.code, code, 3);
    e.mark = 1;
    e.sys = uint8_t(sys);
    e.frq = uint8_t(frq);
    e.sig = uint8_t(sig);
    e.kind = uint8_t(kind);
    e.alt_sig = 255;
    return e;
}

// Rebuilds the type lists and column maps from the signals seen.
void rebuild_types(KX_RX_ObsOut* h, const ObsEpochInfo& info, bool* changed) {
    // Counts are reset only for systems seen in this epoch and not excluded; other systems keep
    // their old lists. Column maps are 1-based, with 0 meaning no column.
    KX_RX_ObsHeader* hdr = h->header;
    const ObsSel& x = h->exclusion;
    const int v = h->version;
    hdr->n_v2 = 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        if (!(info.systems & (1u << sys)) || (x.systems & (1u << sys))) continue;
        hdr->n_v3[sys] = 0;
        for (int frq = 0; frq < GNSS_FRQ_COUNT[sys]; ++frq) {
            if (!(info.frequencies[sys] & (1u << frq)) || (x.frqs[sys] & (1u << frq))) continue;
            bool phase_taken = false;
            for (int sig = 0; sig < GNSS_SIG_COUNT[sys][frq]; ++sig) {
                const uint32_t bit = 1u << (GNSS_SIG_OFFSET[sys][frq] + sig);
                if (!(info.signals[sys] & bit) || sig_excluded(x, sys, bit)) continue;
                // Signals not written in this version get no type and no column.
                if (KX_RX_SigInVersion(v, sys, frq, sig) != 0) continue;
                for (int kind = 0; kind < 4; ++kind) {
                    if (!(info.kind_signals[sys][kind] & bit) || (x.kinds & (1u << kind)) || (x.sigs[sys][kind] & bit))
                        continue;
                    // changed is set only when a kind or signal appears that the last info lacked.
                    // One that disappears never sets it.
                    if (!(h->last_info.kind_signals[sys][kind] & bit)) {
                        *changed = true;
                        if (v == 302 && sys == GNSS_SYS_BDS && frq == 0 && kind == KX_RX_KIND_CODE)
                            KX_RX_AddComment(hdr, "NOTE: BDS B1 observations are stored in FrqChn '2'");
                    }
                    KX_RX_ColMap& c2 = h->v2_cols[sys][frq][sig];
                    KX_RX_ColMap& c3 = h->v3_cols[sys][frq][sig];
                    bool gets_v2 = true;
                    // In 2.11 and earlier, the phase signals of a GPS or GLONASS band all get the
                    // same code, so only the first one in the band gets a RINEX 2 column.
                    if (v <= 211 && sys <= GNSS_SYS_GLO && frq <= 1 && kind == KX_RX_KIND_PHASE) {
                        gets_v2 = !phase_taken;
                        phase_taken = true;
                    }
                    if (gets_v2) {
                        char code[3];
                        v2_code(v, sys, frq, sig, kind, code);
                        int pos = 0;
                        while (pos < hdr->n_v2 && std::strcmp(hdr->v2[pos].code, code) != 0) ++pos;
                        if (pos == hdr->n_v2 && pos < KX_RX_MAX_V2_TYPES)
                            hdr->v2[hdr->n_v2++] = written_type(code, sys, frq, sig, kind);
                        if (pos < hdr->n_v2) c2.col[kind] = uint8_t(pos + 1);
                    }
                    const int n3 = hdr->n_v3[sys];
                    // Past KX_RX_MAX_V3_TYPES the signal gets no RINEX 3 column, and its map entry
                    // keeps its old value.
                    if (n3 < KX_RX_MAX_V3_TYPES) {
                        const char code[4] = {"CLDS"[kind], GNSS_SIG_CODE[sys][frq][sig][0],
                                              GNSS_SIG_CODE[sys][frq][sig][1], 0};
                        hdr->v3[sys][n3] = written_type(code, sys, frq, sig, kind);
                        hdr->n_v3[sys] = uint8_t(n3 + 1);
                        c3.col[kind] = uint8_t(n3 + 1);
                    }
                }
            }
        }
    }
}

#define KX_TRY(expr)                     \
    do {                                 \
        const int try_rc_ = (expr);      \
        if (try_rc_ < 0) return try_rc_; \
    } while (0)

int write_type_events(KX_RX_ObsOut* h, FILE* f, bool slots_changed) {
    const KX_RX_ObsHeader* hdr = h->header;
    if (h->version < 300) {
        if (hdr->n_v2 > 0) {
            // Event line with flag 4 and no time. RINEX 2 fits nine types per line, so 10 types
            // need 2 lines.
            KX_TRY(std::fprintf(f, "%26s  %1d%3d\n", "", 4, (hdr->n_v2 + 8) / 9));
            KX_TRY(KX_RX_WriteObsTypesV2(f, hdr));
        }
    } else {
        int lines = 0;
        // Thirteen types fit on a line per system. For example, 14 GPS types and 5 Galileo types
        // need 2+1 = 3 lines.
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) lines += (hdr->n_v3[s] + 12) / 13;
        if (lines > 0) {
            KX_TRY(kx_rx_write_event_line(f, 4, lines));
            KX_TRY(KX_RX_WriteObsTypesV3(f, hdr));
        }
    }
    std::fflush(f);
    if (slots_changed) KX_TRY(KX_RX_WriteGloSlots(f, h, 1));
    // Phase shifts are written with every type event, while GLONASS slots are written only when
    // they changed.
    KX_TRY(KX_RX_WritePhaseShifts(f, h, 1));
    return 0;
}

int write_site_event(KX_RX_ObsOut* h, GnssObsIter* it, FILE* f, const KX_RX_DateTime& t) {
    // Acts only in station mode 2, and only when the site number differs from the last one
    // written.
    if (ObsGetStaMode(h->obs) != 2) return 0;
    int32_t number = 0;
    ObsStationMode2 site{};
    // The number is saved only after both reads succeed, so a failed read is tried again on the
    // next epoch.
    if (ObsGetSiteNumber(it, &number) != 0 || number == h->site_number || ObsGetSiteInfo(it, &site) != 0) return 0;
    h->site_number = number;
    const bool v3 = h->version >= 300;
    // Byte 0 writes an event with flag 3 and the three lines for marker name, number and antenna
    // height. Byte 1 writes an event with flag 2 and no lines, and any other value writes nothing.
    if (site.station_byte == 0) {
        KX_TRY(v3 ? KX_RX_WriteEpochLineV3(f, &t, 3, 3) : KX_RX_WriteEpochLineV2(f, &t, 3, 3));
        char name[sizeof site.name + 1] = {};
        std::memcpy(name, site.name, sizeof site.name);
        KX_TRY(std::fprintf(f, "%-60.60s%s\n", name, "MARKER NAME"));
        char num[16];
        std::snprintf(num, sizeof num, "%d", static_cast<int>(site.site_number));
        KX_TRY(std::fprintf(f, "%-20.20s%-40.40s%s\n", num, "", "MARKER NUMBER"));
        KX_TRY(std::fprintf(f, "%14.4f%14.4f%14.4f%-18.18s%s\n", double(site.antenna_height), 0.0, 0.0, "",
                            "ANTENNA: DELTA H/E/N"));
    } else if (site.station_byte == 1) {
        KX_TRY(v3 ? KX_RX_WriteEpochLineV3(f, &t, 2, 0) : KX_RX_WriteEpochLineV2(f, &t, 2, 0));
    }
    return 0;
}

struct Sat {
    char letter;
    int number;
};

}  // namespace

int KX_RX_SigInVersion(int version, int sys, int frq, int sig) {
    // Indices are range-checked before any table lookup, each with its own error code.
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return GNSS_OBS_BAD_SYS;
    if (frq < 0 || frq >= GNSS_FRQ_COUNT[sys]) return GNSS_OBS_BAD_FRQ;
    if (sig < 0 || sig >= GNSS_SIG_COUNT[sys][frq]) return GNSS_OBS_BAD_SIG;
    const Range r = version < 300 ? v2_range(sys, frq, sig) : v3_range(sys, frq, sig);
    // For example, a blank GPS signal gives {300,301}: version 300 returns 0, and 302 returns
    // KX_RX_SIG_NOT_IN_VERSION.
    return r.lo != 0 && version >= r.lo && (r.hi == 0 || version <= r.hi) ? 0 : KX_RX_SIG_NOT_IN_VERSION;
}

int KX_RX_SnrIndicator(double cno) {
    // NaN gives 0, and anything below 12, including minus infinity, gives 1. Above that it is
    // floor(cno/6) capped at 9, so 12 gives 2, 45 gives 7 and 60 gives 9.
    if (!(cno >= 12)) return std::isnan(cno) ? 0 : 1;
    const double step = std::floor(cno / 6);
    return step >= 9 ? 9 : static_cast<int>(step);
}

// A null time writes blank time columns. Each failing step has its own negative code, and only a
// copy of the time is normalised.
int KX_RX_WriteEpochLineV3(FILE* f, const KX_RX_DateTime* t, int flag, int count) {
    if (t) {
        KX_RX_DateTime n = *t;
        KX_RX_NormaliseDateTime(&n);
        if (std::fprintf(f, "> %4d %2d %2d %2d %2d%11.7f", int(n.year), int(n.month), int(n.day), int(n.hour),
                         int(n.minute), n.seconds) < 0)
            return -1;
    } else if (std::fprintf(f, ">%28s", "") < 0) {
        return -2;
    }
    if (std::fprintf(f, "  %1d%3d", flag, count) < 0) return -3;
    if (std::fputc('\n', f) == EOF) return -5;
    return 0;
}

int KX_RX_WriteEpochLineV2(FILE* f, const KX_RX_DateTime* t, int flag, int count) {
    if (t) {
        KX_RX_DateTime n = *t;
        KX_RX_NormaliseDateTime(&n);
        if (std::fprintf(f, " %02d %2d %2d %2d %2d%11.7f", int(n.year % 100), int(n.month), int(n.day), int(n.hour),
                         int(n.minute), n.seconds) < 0)
            return -1;
    } else if (std::fprintf(f, "%26s", "") < 0) {
        return -2;
    }
    if (std::fprintf(f, "  %1d%3d\n", flag, count) < 0) return -3;
    return 0;
}

int KX_RX_WriteObsRecordV3(FILE* f, int n, char letter, int number, const double* values, const int* lli,
                           const int* ssi) {
    KX_TRY(std::fprintf(f, "%c%2.2d", letter, number));
    // Missing values are written as 16 blanks only when a written value follows them, so missing
    // values at the end shorten the line. For example, values {0, 5.0, 0} give the satellite ID,
    // 16 blanks, one 5.000 field and a newline.
    int pending = 0;
    for (int i = 0; i < n; ++i) {
        if (!value_fits(values[i])) {
            ++pending;
            continue;
        }
        for (; pending > 0; --pending) KX_TRY(std::fprintf(f, "%16s", ""));
        KX_TRY(std::fprintf(f, "%14.3f%c%c", values[i], indicator_char(lli[i]), indicator_char(ssi[i])));
    }
    KX_TRY(std::fputc('\n', f) == EOF ? -1 : 0);
    return 0;
}

int KX_RX_WriteObsRecordV2(FILE* f, int n, const double* values, const int* lli, const int* ssi) {
    for (int i = 0; i < n; ++i) {
        // A value too wide for its field is missing, so later columns keep their place.
        if (value_fits(values[i]))
            KX_TRY(std::fprintf(f, "%14.3f%c%c", values[i], indicator_char(lli[i]), indicator_char(ssi[i])));
        else
            KX_TRY(std::fprintf(f, "%16s", ""));
        // Breaks the line after every fifth value and after the last one. With n of 0 nothing is
        // written, not even a newline.
        if ((i + 1) % 5 == 0 || i + 1 == n) KX_TRY(std::fputc('\n', f) == EOF ? -1 : 0);
    }
    return 0;
}

// The epoch's steps run in order: grid check, type rebuild, channels, rotation, header or events,
// site events, then records. An epoch that returns early only changes the state of the steps
// already done.
int KX_RX_WriteObsEpoch(KX_RX_ObsOut* h) {
    // 1. Inputs.
    if (!h || !h->obs || !h->header) return -1;
    GnssObsEpoch* ep = kx_rx_current_epoch(h);
    if (!ep || !ep->time) return -1;
    ObsCtl* ctl = h->obs;
    KX_RX_ObsHeader* hdr = h->header;
    const GnssObsEpochTime* tm = ep->time;
    GnssObsIter it;
    GnssObsNewIter(&it, ep, ctl->track, &ctl->params);

    // 2. Interval grid.
    if (h->interval != 0) {
        const double t = tm->seconds, iv = h->interval;
        // Keeps only epochs near a multiple of the interval. For example, t=30.02 with interval 1
        // is 0.02 from 30, and the epoch is kept only if the tolerance is at least 0.02.
        if (std::fabs(t - iv * std::trunc(t / iv + 0.5)) > h->tolerance) return 0;
    }

    // 3. Observation types.
    bool types_changed = false, slots_changed = false;
    if (ctl->track) {
        const ObsEpochInfo& info = ctl->track->info;
        // Types are rebuilt only when the change counter moves. last_info is stored afterwards so
        // the next epoch compares against this one.
        if (info.changes != h->last_info.changes) rebuild_types(h, info, &types_changed);
        h->last_info = info;
    }

    // 4. GLONASS channels learned from the satellites.
    for (int sys = -1, sat = -1; GnssObsNextSysSat(&it, &sys, &sat) == 0;) {
        // Only satellite indexes 0 to 63 are used to index glo_chn.
        if (sys != GNSS_SYS_GLO || sat < 0 || sat >= 64) continue;
        const int chn = GnssObsSatObs(&it)->glo_chn;
        // A slot's channel is set once; a later different channel for the same slot is ignored.
        if (hdr->glo_chn[sat] == GLO_CHN_UNKNOWN && chn != GLO_CHN_UNKNOWN) {
            hdr->glo_chn[sat] = int8_t(chn);
            slots_changed = true;
        }
    }

    const KX_RX_DateTime now = epoch_datetime(tm);
    // 5. Rotating file.
    if (h->fio) {
        char closed[KX_FIO_NAME_SIZE] = "";
        const int rc = kx_open_next_file(h->fio, tm->week, closed, nullptr, h->year_suffix, tm->seconds);
        if (rc > 2) {
            h->path[0] = 0;
            h->file = nullptr;
            return -1;
        }
        if (rc == 1 || rc == 2) {
            // The LRX file is written for the file just closed, before the handle moves to the new
            // one.
            if (closed[0] && h->lrx) KX_RX_WriteLrx(h, closed, nullptr);
            h->file = h->fio->file;
            strncpy_term(h->path, h->fio->name, sizeof h->path);
            // Code 2 leaves the header for step 7. Code 1 continues without a full header: it
            // resets first_obs and the epoch count, and forces both type and slot events into the
            // new file.
            if (rc == 2) {
                h->header_written = 0;
            } else {
                hdr->first_obs = now;
                strncpy_term(hdr->time_system, "GPS", sizeof hdr->time_system);
                h->header_written = 1;
                h->epochs = 0;
                types_changed = slots_changed = true;
            }
        }
    }

    // 6. Open.
    if (!h->file) {
        // "-" means stdout; otherwise the path is opened for writing, and an empty or unopenable
        // path fails.
        h->file = std::strcmp(h->path, "-") == 0 ? stdout : std::fopen(h->path, "wt");
        if (!h->file) return -1;
    }
    FILE* f = h->file;

    // 7. Header or events.
    if (!h->header_written) {
        hdr->first_obs = now;
        strncpy_term(hdr->time_system, "GPS", sizeof hdr->time_system);
        // A negative result aborts the epoch. On a header epoch, pending type or slot changes
        // write no events.
        const int rc = KX_RX_OpenObsOutput(h);
        if (rc < 0) return rc;
        h->epochs = 0;
    } else if (types_changed) {
        KX_TRY(write_type_events(h, f, slots_changed));
    } else if (slots_changed) {
        KX_TRY(KX_RX_WriteGloSlots(f, h, 1));
    }

    // 8. Site events.
    KX_TRY(write_site_event(h, &it, f, now));

    // 9. Satellites with at least one signal written in this version.
    Sat sats[KX_RX_MAX_SATS];
    int n_sats = 0;
    bool truncated = false;
    {
        // The first signal that passes marks a satellite as listed, and its other signals are
        // skipped. A satellite whose first signals fail is checked again on later ones.
        int sys = -1, sat = -1, frq = -1, sig = -1, last_sys = -1, last_sat = -1;
        while (GnssObsNextSysSatFrqSig(&it, &sys, &sat, &frq, &sig) == 0) {
            if (sys == last_sys && sat == last_sat) continue;
            if (!visited(h, sys, frq, sig) || KX_RX_SigInVersion(h->version, sys, frq, sig) != 0) continue;
            last_sys = sys;
            last_sat = sat;
            // Satellites past KX_RX_MAX_SATS are not listed; they only set truncated, and the
            // function then returns KX_RX_EPOCH_TRUNCATED.
            if (n_sats == KX_RX_MAX_SATS) {
                truncated = true;
                continue;
            }
            sats[n_sats++] = {GNSS_SYS_LETTER[sys], sat + GNSS_FIRST_PRN[sys] - GNSS_NUM_OFFSET[sys]};
        }
    }

    // 10. Minimum number of satellites.
    if (n_sats < h->min_svs) {
        // The message goes to the stream that is not the output. The epoch is skipped, but any
        // header and events already written stay.
        std::fprintf(f == stdout ? stderr : stdout, "RXO: insufficient number of SVs have %d need %d - skiping epoch\n",
                     n_sats, h->min_svs);
        return 0;
    }

    // 11. Epoch line.
    if (h->version >= 300) {
        KX_TRY(KX_RX_WriteEpochLineV3(f, &now, 0, n_sats));
    } else {
        KX_RX_DateTime t = now;
        KX_RX_NormaliseDateTime(&t);
        // RINEX 2 puts the satellite list on the epoch line, twelve per line, with continuation
        // lines indented 32 columns. For example, 14 satellites give 12 on the first line and 2 on
        // the next.
        KX_TRY(std::fprintf(f, " %02d %2d %2d %2d %2d%11.7f  %1d%3d", int(t.year % 100), int(t.month), int(t.day),
                            int(t.hour), int(t.minute), t.seconds, 0, n_sats));
        for (int i = 0; i < n_sats; ++i) {
            if (i > 0 && i % 12 == 0) KX_TRY(std::fprintf(f, "\n%-32.32s", " "));
            KX_TRY(std::fprintf(f, "%c%2.2d", sats[i].letter, sats[i].number));
        }
        KX_TRY(std::fputc('\n', f) == EOF ? -1 : 0);
    }

    // 12. Spacing and count.
    if (h->epochs > 0 && hdr->prev_epoch.year != 0) {
        // Converts the previous epoch to GPS week and seconds to get the spacing. Only 0 < d <=
        // 3600 is kept, so a 30 s step sets 30, while a two-hour gap keeps the old value.
        const KX_RX_DateTime& p = hdr->prev_epoch;
        int64_t week = 0;
        double sow = 0;
        ymdhms_to_gps(p.year, p.month, p.day, p.hour, p.minute, p.seconds, &week, &sow);
        const double d = double(tm->week - week) * GNSS_WEEK_SECONDS + (tm->seconds - sow);
        if (d > 0 && d <= 3600) h->observed_interval = d;
    }
    hdr->prev_epoch = now;
    ++h->epochs;

    // 13. Observation records.
    double values[KX_RX_MAX_COLUMNS] = {};
    int lli[KX_RX_MAX_COLUMNS] = {}, ssi[KX_RX_MAX_COLUMNS] = {};
    const bool v3 = h->version >= 300;
    int written = 0, cur_sys = -1, cur_sat = -1;
    bool pending = false;
    // Writes one record for the current satellite if any of its signals passed the filters. It
    // uses the header's current column count, then clears the arrays for the next satellite.
    auto flush_sat = [&]() -> int {
        if (!pending) return 0;
        pending = false;
        ++written;
        const int n = v3 ? hdr->n_v3[cur_sys] : hdr->n_v2;
        const int rc =
            v3 ? KX_RX_WriteObsRecordV3(f, n, GNSS_SYS_LETTER[cur_sys],
                                        cur_sat + GNSS_FIRST_PRN[cur_sys] - GNSS_NUM_OFFSET[cur_sys], values, lli, ssi)
               : KX_RX_WriteObsRecordV2(f, n, values, lli, ssi);
        std::memset(values, 0, sizeof values);
        std::memset(lli, 0, sizeof lli);
        std::memset(ssi, 0, sizeof ssi);
        return rc;
    };
    for (int sys = -1, sat = -1, frq = -1, sig = -1; GnssObsNextSysSatFrqSig(&it, &sys, &sat, &frq, &sig) == 0;) {
        if (sys != cur_sys || sat != cur_sat) {
            KX_TRY(flush_sat());
            cur_sys = sys;
            cur_sat = sat;
        }
        // Stops after the n_sats listed satellites, so the number of records matches the epoch
        // line even when the list was truncated.
        if (written >= n_sats) break;
        if (!visited(h, sys, frq, sig) || KX_RX_SigInVersion(h->version, sys, frq, sig) != 0) continue;
        // pending is set before the null check, so a listed satellite with no signal data still
        // gets a record of missing values.
        pending = true;
        const GnssObsSigRec* s = GnssObsSigObs(&it);
        if (!s) continue;
        const int n = v3 ? hdr->n_v3[sys] : hdr->n_v2;
        const uint8_t* col = (v3 ? h->v3_cols : h->v2_cols)[sys][frq][sig].col;
        const bool cycles = (s->flags & GNSS_OBS_SIG_CYCLES) != 0;
        const double wl = GnssWavelength(sys, frq, GnssObsSatObs(&it)->glo_chn);
        // Turns the 1-based column into an index, and rejects 0 or a column past the current
        // count.
        auto slot = [&](int kind) { return col[kind] >= 1 && col[kind] <= n ? col[kind] - 1 : -1; };
        if (const int c = slot(KX_RX_KIND_CODE); c >= 0 && (s->flags & GNSS_OBS_SIG_CODE)) values[c] = s->code;
        if (const int c = slot(KX_RX_KIND_PHASE); c >= 0 && (s->flags & GNSS_OBS_SIG_PHASE)) {
            // Phase already flagged as cycles is kept as it is; otherwise it is divided by the
            // wavelength, so 20.0 m at 0.19 m gives about 105.26. A zero wavelength gives 0, which
            // is then written as missing.
            values[c] = wl == 0 ? 0 : (cycles ? s->phase : s->phase / wl);
            if (s->flags & kReportSnr) ssi[c] = KX_RX_SnrIndicator(s->cno);
            if (s->flags & GNSS_OBS_SIG_LOSS_OF_LOCK) lli[c] |= 1;
        }
        if (const int c = slot(KX_RX_KIND_DOPPLER); c >= 0 && (s->flags & GNSS_OBS_SIG_DOPPLER))
            values[c] = wl == 0 ? 0 : (cycles ? -double(s->doppler) : -double(s->doppler) / wl);
        if (const int c = slot(KX_RX_KIND_SNR); c >= 0 && (s->flags & GNSS_OBS_SIG_CNO)) values[c] = s->cno;
    }
    KX_TRY(flush_sat());
    std::fflush(f);
    return truncated ? KX_RX_EPOCH_TRUNCATED : 0;
}
