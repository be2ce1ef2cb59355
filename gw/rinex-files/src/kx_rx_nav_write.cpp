// RINEX navigation writers: the file header, one record of each of the seven
// systems, and the file writer with rotating output.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_strcopy.h"
#include "gnss_base/gnss_tables.h"
#include "kx_fio/kx_fio.h"
#include "rinex_files/kx_rx_nav.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_thread.h"

namespace {

// Seconds in one week; each time that is converted to a calendar date or used to pick an output
// file is first folded into 0..604800 by adding or removing whole weeks.
constexpr double kWeek = 604800.0;

// True for the bare code 2 and for any code from 200 to 299. The record writers use it to pick the
// RINEX 2 line layout, or to refuse systems that have no RINEX 2 form.
bool is_v2(int version) { return version == 2 || (version >= 200 && version <= 299); }

// Version code of a navigation header.
int header_version(int version) {
    // Clamps any request onto a header code that is written. For example, 2 becomes 211, 210
    // becomes 211, 215 becomes 212 and 310 becomes 305. Anything outside the 2xx and 3xx ranges,
    // including 0, becomes 305.
    if (version == 2) return 211;
    if (version >= 200 && version <= 299) return version < 211 ? 211 : (version > 212 ? 212 : version);
    if (version >= 300 && version <= 399) return version > 305 ? 305 : version;
    return 305;
}

// Record text under construction: bounded appends to the 820-byte buffer.
struct Text {
    // buf is the caller's record buffer and len is the count of characters before its terminating
    // NUL.
    char* buf;
    size_t len;
    void put(const char* s) {
        const size_t n = std::strlen(s);
        // An append that would leave no room for the NUL is dropped whole, not cut. A record
        // therefore never ends in a partial line, and a later, shorter put may still fit.
        if (len + n >= KX_RX_NAV_TEXT_SIZE) return;
        // Copies n+1 bytes so the terminator moves with the text and buf stays a C string after
        // every append.
        std::memcpy(buf + len, s, n + 1);
        len += n;
    }
};

// Reuses the caller's buffer when *text is already set; otherwise it allocates KX_RX_NAV_TEXT_SIZE
// bytes, which the caller releases with KX_RX_FreeNavText. Either way the text is reset to empty,
// so a reused buffer is overwritten, not appended to.
int begin_text(char** text, Text* t) {
    if (!*text) {
        *text = static_cast<char*>(std::malloc(KX_RX_NAV_TEXT_SIZE));
        if (!*text) return KX_RX_NAV_NO_MEMORY;
    }
    t->buf = *text;
    t->len = 0;
    t->buf[0] = 0;
    return 0;
}

// Epoch line with the three numbers that follow it.
void epoch_line(Text* t, char letter, int sat, int64_t week, double sow, int version, double a, double b, double c) {
    // For example, week 2000 with sow 605000 becomes week 2001 with sow 400, so the calendar
    // conversion never gets seconds outside one week.
    while (sow >= kWeek) {
        sow -= kWeek;
        ++week;
    }
    while (sow < 0) {
        sow += kWeek;
        --week;
    }
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    char line[128];
    // RINEX 2 writes the satellite number, a two-digit year and seconds with one decimal. RINEX 3
    // writes the system letter, a four-digit year and whole seconds.
    if (is_v2(version)) {
        gps_to_ymdhms(week, sow, &y, &mo, &d, &h, &mi, &s);
        std::snprintf(line, sizeof line, "%2.2d %2.2d %2.2d %2.2d %2.2d %2.2d%5.1lf", sat % 100, int(y % 100), int(mo),
                      int(d), int(h), int(mi), s);
    } else {
        // Whole seconds: round the time before the calendar conversion.
        gps_to_ymdhms(week, std::floor(sow + 0.5), &y, &mo, &d, &h, &mi, &s);
        std::snprintf(line, sizeof line, "%c%2.2d %4.4d %2.2d %2.2d %2.2d %2.2d %2.2d", letter, sat % 100, int(y),
                      int(mo), int(d), int(h), int(mi), int(std::floor(s + 0.5)) % 100);
    }
    t->put(line);
    // After the time fields, the three values passed in as a, b and c go on the same line.
    KX_RX_FormatNavFirstNumbers(line, a, b, c);
    t->put(line);
}

// n tells the formatter how many of a to d to write. Parameters the caller leaves out default to
// zero.
void data_line(Text* t, int version, int n, double a, double b = 0, double c = 0, double d = 0) {
    char line[128];
    if (is_v2(version))
        KX_RX_FormatNavLineV2(line, n, a, b, c, d);
    else
        KX_RX_FormatNavLineV3(line, n, a, b, c, d);
    t->put(line);
}

// The five Kepler orbit lines common to all Kepler records (lines 1 to 4 and
// the first value of line 5).
template <typename R>
void kepler_lines(Text* t, const R* e, int version, double iod) {
    // The caller passes its own issue-of-data field (IODE, IODNAV, AODE or IODEC), so each system
    // puts it in the same first slot ahead of CRS, DN and M0.
    data_line(t, version, 4, iod, e->CRS, e->DN, e->M0);
    data_line(t, version, 4, e->CUC, e->E, e->CUS, e->ROOTA);
    data_line(t, version, 4, e->T0E, e->CIC, e->OMEGA0, e->CIS);
    data_line(t, version, 4, e->I0, e->CRC, e->OMEGA, e->OMEGADOT);
}

int write_gj(const GPS_KXEPH* e, char** text, int version, bool qzss) {
    // A RINEX 2 request for QZSS fails before any buffer is allocated, which leaves *text
    // unchanged.
    if (qzss && is_v2(version)) return KX_RX_NAV_NO_V2_FORM;
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    // QZSS satellite numbers are written as PRN minus 192, so PRN 193 becomes J01.
    epoch_line(&t, qzss ? 'J' : 'G', qzss ? e->PRN - 192 : e->PRN, e->WEEK, e->T0C, version, e->AF0, e->AF1, e->AF2);
    kepler_lines(&t, e, version, e->IODE);
    data_line(&t, version, 4, e->IDOT, e->CODE_L2, e->WEEK, e->L2PDATA);
    // RINEX 2 gets the stored DURA value directly; RINEX 3 gets the URA index converted to metres
    // by kx_eph_ura_m.
    const double acc = is_v2(version) ? e->DURA : kx_eph_ura_m(e->URA);
    data_line(&t, version, 4, acc, e->HEALTH, e->TGD, e->IODC);
    data_line(&t, version, 2, e->TOW, e->FIT);
    return 0;
}

}  // namespace

// Works on three 3-bit groups (bits 0-2, 3-5 and 6-8); higher bits are dropped. Within each group,
// bit 2 moves to bit 0 and bits 0-1 move to bits 1-2. For example, a group of 4 becomes 1 and a
// group of 3 becomes 6.
int KX_RX_GalHealthToRinex(int health) {
    const int e1 = health & 7, e5a = (health >> 3) & 7, e5b = (health >> 6) & 7;
    auto one = [](int s) { return ((s >> 2) & 1) | ((s & 3) << 1); };
    return one(e1) | (one(e5a) << 3) | (one(e5b) << 6);
}

// Undoes KX_RX_GalHealthToRinex group by group: bits 1-2 go back to 0-1 and bit 0 goes back to bit
// 2, so 6 becomes 3 and 1 becomes 4. Applying both functions returns the low nine bits unchanged.
int KX_RX_GalHealthFromRinex(int rinex) {
    const int e1 = rinex & 7, e5a = (rinex >> 3) & 7, e5b = (rinex >> 6) & 7;
    auto one = [](int r) { return ((r >> 1) & 3) | ((r & 1) << 2); };
    return one(e1) | (one(e5a) << 3) | (one(e5b) << 6);
}

int KX_RX_WriteNavRecordG(const GPS_KXEPH* e, char** text, int version) { return write_gj(e, text, version, false); }

// Compiles only because a QZSS_KXEPH pointer converts to const GPS_KXEPH*, so write_gj reads the
// same field set for both systems.
int KX_RX_WriteNavRecordJ(const QZSS_KXEPH* e, char** text, int version) { return write_gj(e, text, version, true); }

int KX_RX_WriteNavRecordE(const GAL_KXEPH* e, char** text, int version) {
    if (is_v2(version)) return KX_RX_NAV_NO_V2_FORM;
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    epoch_line(&t, 'E', e->PRN, int64_t(e->WEEK) + 1024, e->T0C, version, e->AF0, e->AF1, e->AF2);
    kepler_lines(&t, e, version, e->IODNAV);
    data_line(&t, version, 4, e->IDOT, e->DATA_SOURCE, double(e->WEEK) + 1024, 0);
    // SISA is converted to metres, and health is reordered into RINEX bit order before it is
    // written.
    data_line(&t, version, 4, kx_eph_gal_sisa_m(e->SISA), KX_RX_GalHealthToRinex(e->HEALTH), e->BGD5AE1, e->BGD5BE1);
    data_line(&t, version, 1, e->TOW);
    return 0;
}

int KX_RX_WriteNavRecordC(const BDS_KXEPH* e, char** text, int version) {
    if (is_v2(version)) return KX_RX_NAV_NO_V2_FORM;
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    // The epoch is BeiDou time in the BeiDou week: T0C near the week end
    // stays in that week even when it is already the next GPS week.
    epoch_line(&t, 'C', e->PRN, int64_t(e->WEEK) + 1356, e->T0C, version, e->AF0, e->AF1, e->AF2);
    kepler_lines(&t, e, version, e->AODE);
    // Two spare slots are written as zero. The week is written as stored, without the 1356 added
    // for the epoch.
    data_line(&t, version, 4, e->IDOT, 0, e->WEEK, 0);
    data_line(&t, version, 4, kx_eph_bds_ura_m(e->URA), e->HEALTH, e->TGD1, e->TGD2);
    data_line(&t, version, 2, e->TOW, e->AODC);
    return 0;
}

int KX_RX_WriteNavRecordI(const IRNSS_KXEPH* e, char** text, int version) {
    if (is_v2(version)) return KX_RX_NAV_NO_V2_FORM;
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    epoch_line(&t, 'I', e->PRN, int64_t(e->WEEK) + 1024, e->T0C, version, e->AF0, e->AF1, e->AF2);
    kepler_lines(&t, e, version, e->IODEC);
    // This line and the next hold three values each, not four.
    data_line(&t, version, 3, e->IDOT, 0, double(e->WEEK) + 1024);
    data_line(&t, version, 3, kx_eph_ura_m(e->URA), e->HEALTH, e->TGD);
    data_line(&t, version, 1, e->TOW);
    return 0;
}

int KX_RX_WriteNavRecordR(const GLO_KXEPH* e, char** text, int version) {
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    // GLONASS record time is TOEC minus the leap seconds. record_time uses the same difference, so
    // the epoch and the choice of output file agree.
    const double utc = double(e->TOEC) - e->LEAP_SECOND;
    // Message frame time: T_K (Moscow time of day) in UTC, on the day
    // nearest to the record's time.
    const double tk = double(e->T_K) - 10800.0;
    // Picks the day that puts the frame time closest to TOEC. For example, T_K 11000 gives tk 200.
    // With TOEC 86500, (86500-200)/86400+0.5 is about 1.499, which floors to 1, so the frame time
    // is 86600.
    const double frame = tk + 86400.0 * std::floor((double(e->TOEC) - tk) / 86400.0 + 0.5);
    // TAU is written negated, and the third value on the epoch line is the frame time.
    epoch_line(&t, 'R', e->SV_NUMBER, e->WEEK, utc, version, -e->TAU, e->GAMMA, frame);
    data_line(&t, version, 4, e->X, e->XDOT, e->XDOTDOT, e->HEALTH_BITS);
    data_line(&t, version, 4, e->Y, e->YDOT, e->YDOTDOT, e->FREQ_NUMBER);
    data_line(&t, version, 4, e->Z, e->ZDOT, e->ZDOTDOT, e->AGE);
    // The fourth line is written for every version outside the RINEX 2 range except 300 to 304,
    // because header_version maps other codes, including 0, to 305.
    if (!is_v2(version) && header_version(version) >= 305) {
        // Status word layout: FLAG_P in bits 0-1, FLAG_P1 in bits 2-3, P2 in bit 4, P3 in bit 5,
        // P4 in bit 6 and MODIFICATION in bits 7-8. For example, FLAG_P=1, FLAG_P1=2 and
        // MODIFICATION=1 give 1|8|128 = 137.
        const int status = (e->FLAG_P & 3) | ((e->FLAG_P1 & 3) << 2) | ((e->FLAG_P2 & 1) << 4) |
                           ((e->FLAG_P3 & 1) << 5) | ((e->FLAG_P4 & 1) << 6) | ((e->MODIFICATION & 3) << 7);
        data_line(&t, version, 4, status, e->DELTA_TAU, e->FT, (e->HEALTH2 & 1) << 2);
    }
    return 0;
}

int KX_RX_WriteNavRecordS(const SBAS_KXEPH* e, char** text, int version) {
    Text t;
    if (const int rc = begin_text(text, &t)) return rc;
    // Adds whole days to the time of day to get seconds of week. epoch_line carries any overflow
    // into the next week.
    const double tt = double(e->DOW) * 86400.0 + e->T0;
    // SBAS numbers are written as PRN minus 100, so PRN 120 becomes S20. TOW takes the third slot
    // of the epoch line.
    epoch_line(&t, 'S', e->PRN - 100, e->WEEK, tt, version, e->AF0, e->AF1, e->TOW);
    // Position and its two rates are written at one thousandth of the stored values.
    data_line(&t, version, 4, e->X / 1000, e->XDOT / 1000, e->XDOTDOT / 1000, e->HEALTH);
    data_line(&t, version, 4, e->Y / 1000, e->YDOT / 1000, e->YDOTDOT / 1000, e->DURA);
    data_line(&t, version, 4, e->Z / 1000, e->ZDOT / 1000, e->ZDOTDOT / 1000, e->IODN);
    return 0;
}

// Releases a buffer from begin_text. A null pointer is fine, as it is for std::free.
void KX_RX_FreeNavText(char* text) { std::free(text); }

// Writes only the version/type line, the program/run-by/date line, an optional leap-second line
// and the end line. Fails with KX_RX_NAV_NO_FILE when there is no handle or no open file.
int KX_RX_WriteNavHeader(KX_RX_NavHandle* h) {
    if (!h || !h->file) return KX_RX_NAV_NO_FILE;
    const int v = header_version(h->version);
    // Uses the clamped code, so requests such as 0 or 400 get a RINEX 3 header.
    const bool v2 = v < 300;
    FILE* f = h->file;
    if (v2) {
        switch (h->system) {
            case 'G':
                // The single letter after the 11 blanks is the file-type character. For GLONASS it
                // is G, and it runs straight into the text that follows it.
                std::fprintf(f, "%9.2lf%-11.11sN%-19.19s%-20.20s%s\n", v / 100.0, "", ": GPS NAV DATA", "",
                             "RINEX VERSION / TYPE");
                break;
            case 'R':
                std::fprintf(f, "%9.2lf%-11.11sG%-19.19s%-20.20s%s\n", v / 100.0, "", "LONASS NAV DATA", "",
                             "RINEX VERSION / TYPE");
                break;
            case 'S':
                std::fprintf(f, "%9.2lf%-11.11sH%-19.19s%-20.20s%s\n", v / 100.0, "", ": GEO NAV MSG DATA", "",
                             "RINEX VERSION / TYPE");
                break;
            // Any RINEX 2 system other than G, R or S fails here before anything is written.
            default: return KX_RX_NAV_V2_SYSTEM;
        }
    } else {
        // An unknown system letter is still printed, with an empty name after it.
        const char* name = "";
        // clang-format off
        switch (h->system) {
        case 'C': name = ": BDS"; break;
        case 'E': name = ": GALILEO"; break;
        case 'G': name = ": GPS"; break;
        case 'I': name = ": IRNSS"; break;
        case 'J': name = ": QZSS"; break;
        case 'M': name = ": MIXED"; break;
        case 'R': name = ": GLONASS"; break;
        case 'S': name = ": SBAS"; break;
        default: break;
        }
        // clang-format on
        std::fprintf(f, "%9.2lf%-11.11sN%-19.19s%c%-19.19s%s\n", v / 100.0, "", ": GNSS NAV DATA", h->system, name,
                     "RINEX VERSION / TYPE");
    }
    static constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAI", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    TLWDateTime dt{};
    TLWGetUtcDateTime(&dt);
    // A month outside 1..12 falls back to the first table entry instead of indexing out of range.
    const int mon = dt.month >= 1 && dt.month <= 12 ? dt.month - 1 : 0;
    char date[64];
    std::snprintf(date, sizeof date, "%2.2d-%s-%2.2d %2.2d:%2.2d:%2.2d  ", int(dt.day), kMonths[mon],
                  int(dt.year % 100), int(dt.hour), int(dt.minute), int(dt.second));
    // The date is kept in h->date, cut to that field's size, and the header line prints it from
    // there.
    strncpy_term(h->date, date, sizeof h->date);
    std::fprintf(f, "%-20.20s%-20.20s%-20.20s%s\n", h->program[0] ? h->program : "Tallwick ZEDIRAZ V3", h->run_by,
                 h->date, "PGM / RUN BY / DATE");
    // RINEX 2 writes the leap-second line for every system, while RINEX 3 leaves it out for
    // GLONASS files.
    if (h->leap_valid) {
        if (v2)
            std::fprintf(f, "%6ld%-54.54s%s\n", long(h->leap_seconds), "", "LEAP SECONDS");
        else if (h->system != 'R')
            std::fprintf(f, "%6d%6s%6s%6s%-3.3s%-33.33s%s\n", h->leap_seconds, "", "", "", "GPS", "", "LEAP SECONDS");
    }
    std::fprintf(f, "%-60.60s%s\n", "", "END OF HEADER");
    return 0;
}

namespace {

// Converts only ASCII a to z; every other byte is returned unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Output time of a record: GPS week and seconds.
void record_time(char sys, const void* rec, int64_t* week, double* sow) {
    // BeiDou uses T0C plus 14 s with the 1356 week offset. GLONASS and SBAS use the same time as
    // their epoch line. Galileo, IRNSS and the default case, read as GPS_KXEPH and covering G, J
    // and any other letter, use T0E.
    switch (sys) {
        case 'I': {
            auto e = static_cast<const IRNSS_KXEPH*>(rec);
            *week = int64_t(e->WEEK) + 1024;
            *sow = e->T0E;
            break;
        }
        case 'E': {
            auto e = static_cast<const GAL_KXEPH*>(rec);
            *week = int64_t(e->WEEK) + 1024;
            *sow = e->T0E;
            break;
        }
        case 'C': {
            auto e = static_cast<const BDS_KXEPH*>(rec);
            *week = int64_t(e->WEEK) + 1356;
            *sow = e->T0C + 14.0;
            break;
        }
        case 'R': {
            auto e = static_cast<const GLO_KXEPH*>(rec);
            *week = e->WEEK;
            *sow = double(e->TOEC) - e->LEAP_SECOND;
            break;
        }
        case 'S': {
            auto e = static_cast<const SBAS_KXEPH*>(rec);
            *week = e->WEEK;
            *sow = double(e->DOW) * 86400.0 + e->T0;
            break;
        }
        default: {
            auto e = static_cast<const GPS_KXEPH*>(rec);
            *week = e->WEEK;
            *sow = e->T0E;
            break;
        }
    }
    // The same week folding as in epoch_line, so kx_open_next_file always gets sow in 0..604800.
    while (*sow >= kWeek) {
        *sow -= kWeek;
        ++*week;
    }
    while (*sow < 0) {
        *sow += kWeek;
        --*week;
    }
}

// Blank is treated like G, and M or any unknown letter gets p.
char suffix_letter(char sys) {
    // clang-format off
    switch (sys) {
    case 'G': case ' ': return 'n';
    case 'C': return 'f';
    case 'E': return 'l';
    case 'J': return 'q';
    case 'R': return 'g';
    case 'S': return 'h';
    case 'I': return 'i';
    default: return 'p';
    }
    // clang-format on
}

// Letters without a record writer, such as M, return -1, so the caller writes nothing for them.
int record_text(char sys, const void* rec, char** text, int version) {
    // clang-format off
    switch (sys) {
    case 'G': return KX_RX_WriteNavRecordG(static_cast<const GPS_KXEPH*>(rec), text, version);
    case 'J': return KX_RX_WriteNavRecordJ(static_cast<const QZSS_KXEPH*>(rec), text, version);
    case 'I': return KX_RX_WriteNavRecordI(static_cast<const IRNSS_KXEPH*>(rec), text, version);
    case 'E': return KX_RX_WriteNavRecordE(static_cast<const GAL_KXEPH*>(rec), text, version);
    case 'C': return KX_RX_WriteNavRecordC(static_cast<const BDS_KXEPH*>(rec), text, version);
    case 'R': return KX_RX_WriteNavRecordR(static_cast<const GLO_KXEPH*>(rec), text, version);
    case 'S': return KX_RX_WriteNavRecordS(static_cast<const SBAS_KXEPH*>(rec), text, version);
    default: return -1;
    }
    // clang-format on
}

}  // namespace

// Calls run in this order: find the record time, rotate or open the file, write the header once,
// then write the record or the given text. A nonzero week, or a null record, keeps the caller's
// week and sow.
int KX_RX_WriteNavFile(KX_RX_NavHandle* h, int64_t week, char system, const void* record, const char* text,
                       double sow) {
    if (!h) return -1;
    const char sys = upper(system);
    if (record && week == 0) record_time(sys, record, &week, &sow);
    if (h->fio) {
        // The suffix is set once per handle, from the system of the first call that has an fio;
        // later calls keep it.
        if (h->set_suffix) {
            h->fio->suffix[0] = 'r';
            h->fio->suffix[1] = 'x';
            h->fio->suffix[2] = suffix_letter(sys);
            h->fio->suffix[3] = 0;
            h->set_suffix = 0;
        }
        char previous[256] = "";
        // Codes above 2 are failures and detach the file. Codes 1 and 2 mean a new file, and code
        // 2 also asks for a new header. Other codes keep the current file.
        const int rc = kx_open_next_file(h->fio, week, previous, nullptr, h->year_suffix, sow);
        if (rc > 2) {
            h->file = nullptr;
            h->path[0] = 0;
            return -1;
        }
        if (rc == 1 || rc == 2) {
            // The callback runs only when a previous file name came back, so it never runs for the
            // first file.
            if (previous[0] && h->on_file_change) h->on_file_change(h, week, previous, rc, sow);
            h->file = h->fio->file;
            strncpy_term(h->path, h->fio->name, sizeof h->path);
            if (rc == 2) h->header_written = 0;
        }
    }
    if (!h->file) {
        // The path "-" writes to stdout. Any other path is opened in text write mode, which
        // truncates it, and an empty path fails.
        if (std::strcmp(h->path, "-") == 0) {
            h->file = stdout;
        } else {
            if (!h->path[0]) return -1;
            h->file = std::fopen(h->path, "wt");
            if (!h->file) return -1;
        }
    }
    if (!h->header_written) {
        // The flag is set before the header is written and the header's result is ignored, so a
        // failed header is not retried.
        h->header_written = 1;
        KX_RX_WriteNavHeader(h);
    }
    if (record) {
        char* t = nullptr;
        // Writes the record text only when its writer returned 0, and frees the buffer either way.
        if (record_text(sys, record, &t, h->version) == 0) std::fputs(t, h->file);
        KX_RX_FreeNavText(t);
    } else if (text) {
        std::fputs(text, h->file);
    }
    // Flushes on every call, so the file is complete after each record.
    std::fflush(h->file);
    return 0;
}

void KX_RX_RegisterEphRinexWriters() {
    // Indexed by system id. The SBAS-only and unset entries stay null.
    EphRinexWrite w[EPH_NGNSS] = {};
    w[GNSS_SYS_GPS] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordG(static_cast<const GPS_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_GLO] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordR(static_cast<const GLO_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_GAL] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordE(static_cast<const GAL_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_SBAS] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordS(static_cast<const SBAS_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_QZSS] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordJ(static_cast<const QZSS_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_BDS] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordC(static_cast<const BDS_KXEPH*>(r), t, v);
    };
    w[GNSS_SYS_IRNSS] = [](const void* r, char** t, int v) {
        return KX_RX_WriteNavRecordI(static_cast<const IRNSS_KXEPH*>(r), t, v);
    };
    // Hands over the table, indexed by system id, with one writer per system.
    kx_eph_set_rinex_writers(w);
}
