// RINEX navigation record reader: the mirror of the record writers.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ephemeris/kx_eph_accuracy.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_strcopy.h"
#include "kx_rx_nav_internal.h"
#include "rinex_files/kx_rx_fields.h"
#include "rinex_files/kx_rx_nav.h"

namespace {

// Seconds in one GPS week.
constexpr double kWeek = 604800.0;

// Flags the handle and keeps the message and the first 80 columns of the line. Returns
// KX_RX_NAV_BAD_LINE for the caller to pass on.
int set_error(KX_RX_NavHandle* h, const char* text, const NavLine& l) {
    h->error_flag = 1;
    strncpy_term(h->error_text, text, sizeof h->error_text);
    std::memcpy(h->error_line, l.text, 80);
    h->error_line[80] = 0;
    return KX_RX_NAV_BAD_LINE;
}

int as_int(double v) {
    // Adding 0.1 before flooring absorbs small float error just below a whole number: 12.9999999
    // gives 13, and 12.8 gives 12.
    const double f = std::floor(v + 0.1);
    // NaN and values outside int give 0.
    if (!(f > -2147483648.0 && f < 2147483647.0)) return 0;
    return static_cast<int>(f);
}

bool next_line(KX_RX_NavHandle* h, NavLine* l) {
    // A line held back by skip_record is handed out first. line_no is not counted again, because
    // the line was counted when first read.
    if (h->has_pending) {
        h->has_pending = 0;
        static_assert(sizeof h->pending == sizeof l->text);
        std::memcpy(l->text, h->pending, sizeof l->text);
        l->text[sizeof l->text - 1] = 0;
        // pending holds the padded text, so len is recomputed by trimming the padding blanks.
        l->len = static_cast<int>(std::strlen(l->text));
        while (l->len > 0 && l->text[l->len - 1] == ' ') --l->len;
        return true;
    }
    if (!kx_rx_nav_read_line(h->file, l)) return false;
    ++h->line_no;
    return true;
}

// Reads the data lines of a record into v[line][4]; 0, 12020 or 12031.
int data_lines(KX_RX_NavHandle* h, int n, double (*v)[4]) {
    NavLine l;
    // Line i fills v[i]; on a failure, earlier rows are already filled.
    for (int i = 0; i < n; ++i) {
        if (!next_line(h, &l)) return KX_RX_NAV_EOF_IN_RECORD;
        if (KX_RX_ReadNavNumbers(l.text, h->version, v[i]) != 0)
            return set_error(h, "KX_RX: Invalid Navigation Data Line!", l);
    }
    return 0;
}

// One parsed epoch line: the satellite number, the calendar time, the three numbers after it, and
// the GPS week and seconds of week of that time.
struct Epoch {
    int sat, year, month, day, hour, minute;
    double sec;
    double num[3];
    int64_t week;
    double sow;
};

bool read_int(const char* s, int width, int* v) { return KX_RX_ReadIntField(s, width, v) == 0; }

bool valid_date(const Epoch& e) {
    // Hour 24 and seconds up to 61 pass. Only four-digit years fit the range, so two-digit years
    // must be expanded first.
    return e.year >= 1980 && e.year <= 2099 && e.month >= 1 && e.month <= 12 && e.day >= 1 && e.day <= 31 &&
           e.hour >= 0 && e.hour <= 24 && e.minute >= 0 && e.minute <= 59 && e.sec >= 0 && e.sec <= 61 && e.sat >= 0 &&
           e.sat <= 99;
}

// Parses an epoch line: true with the epoch.
bool parse_epoch(const NavLine& l, bool v2, Epoch* e) {
    const char* t = l.text;
    int start = 0;
    if (v2) {
        // Version 2 epoch lines need at least 79 columns. The satellite, two-digit year, month,
        // day, hour and minute sit in 2-column fields three apart, and the seconds in columns 18
        // to 22.
        if (l.len < 79) return false;
        if (!read_int(t, 2, &e->sat) || !read_int(t + 3, 2, &e->year) || !read_int(t + 6, 2, &e->month) ||
            !read_int(t + 9, 2, &e->day) || !read_int(t + 12, 2, &e->hour) || !read_int(t + 15, 2, &e->minute) ||
            KX_RX_ReadFloatField(t + 17, 5, &e->sec) != 0)
            return false;
        if (e->year < 0 || e->year > 99) return false;
        // Two-digit years from 80 to 99 become 1980 to 1999, and 0 to 79 become 2000 to 2079, so
        // 24 gives 2024.
        e->year += e->year >= 80 ? 1900 : 2000;
        start = 22;
    } else {
        if (l.len < 80) return false;
        // Version 3 lines carry the system letter in column 1 and blanks between the date fields;
        // the seconds are whole numbers.
        if (t[3] != ' ' || t[8] != ' ' || t[11] != ' ' || t[14] != ' ' || t[17] != ' ' || t[20] != ' ') return false;
        int s = 0;
        if (!read_int(t + 1, 2, &e->sat) || !read_int(t + 4, 4, &e->year) || !read_int(t + 9, 2, &e->month) ||
            !read_int(t + 12, 2, &e->day) || !read_int(t + 15, 2, &e->hour) || !read_int(t + 18, 2, &e->minute) ||
            !read_int(t + 21, 2, &s))
            return false;
        e->sec = s;
        start = 23;
    }
    if (!valid_date(*e)) return false;
    // The three epoch-line numbers start at column 23 in version 2 and at column 24 in version 3.
    for (int i = 0; i < 3; ++i)
        if (KX_RX_ReadFloatField(t + start + 19 * i, 19, &e->num[i]) != 0) return false;
    ymdhms_to_gps(e->year, e->month, e->day, e->hour, e->minute, e->sec, &e->week, &e->sow);
    return true;
}

// Warnings go to stderr when the handle's file is stdout, and to stdout otherwise.
FILE* message_stream(const KX_RX_NavHandle* h) { return h->file == stdout ? stderr : stdout; }

void week_message(const KX_RX_NavHandle* h, const char* prefix, int epoch_week, int file_week, const Epoch& e) {
    std::fprintf(message_stream(h),
                 "%sEPO_WEEK %d and eph_Week %d inconsistent Y: %d M: %d D: %d H: %d M: %d S: %.3lf\n", prefix,
                 epoch_week, file_week, e.year, e.month, e.day, e.hour, e.minute, e.sec);
}

// The Kepler elements common to the Kepler records.
template <typename R>
void kepler(R* r, const Epoch& e, double (*v)[4]) {
    // The epoch time becomes the clock reference time and the epoch-line numbers the clock terms;
    // rows 0 to 4 supply the orbit terms in file order.
    r->T0C = as_int(e.sow);
    r->AF0 = e.num[0];
    r->AF1 = e.num[1];
    r->AF2 = e.num[2];
    r->CRS = v[0][1];
    r->DN = v[0][2];
    r->M0 = v[0][3];
    r->CUC = v[1][0];
    r->E = v[1][1];
    r->CUS = v[1][2];
    r->ROOTA = v[1][3];
    r->T0E = as_int(v[2][0]);
    r->CIC = v[2][1];
    r->OMEGA0 = v[2][2];
    r->CIS = v[2][3];
    r->I0 = v[3][0];
    r->CRC = v[3][1];
    r->OMEGA = v[3][2];
    r->OMEGADOT = v[3][3];
    r->IDOT = v[4][0];
    r->FIT_LENGTH = 0;
}

// Reads the lines of a Kepler record: 0 and whether the last line was read.
int kepler_lines(KX_RX_NavHandle* h, bool always_last, double (*v)[4], bool* last) {
    *last = always_last || h->version >= 200;
    // Files before version 2.00 have six data lines per record unless always_last is set; all
    // others have seven.
    return data_lines(h, *last ? 7 : 6, v);
}

void take_tow(double tow, double low, double* sow) {
    // A TOW above low and at most one week replaces the epoch's seconds of week as the reported
    // time; otherwise sow keeps its value.
    if (tow > low && tow <= kWeek) *sow = tow;
}

int read_gj(KX_RX_NavHandle* h, bool qzss, const Epoch& e, GPS_KXEPH* r, double* sow) {
    double v[7][4] = {};
    bool last = false;
    if (const int rc = kepler_lines(h, false, v, &last)) return rc;
    if (qzss)
        kx_eph_init_qzss_set(r);
    else
        kx_eph_init_gps_set(r);
    // QZSS numbers are offset by 192, so J01 is stored as 193.
    r->PRN = qzss ? e.sat + 192 : e.sat;
    kepler(r, e, v);
    r->IODE = as_int(v[0][0]);
    r->CODE_L2 = as_int(v[4][1]);
    const int file_week = as_int(v[4][2]);
    // A week that differs from the epoch's GPS week is only reported; the file's week is kept.
    if (file_week != e.week) week_message(h, qzss ? "QZSS " : "", int(e.week), file_week, e);
    r->WEEK = file_week;
    r->L2PDATA = as_int(v[4][3]);
    r->DURA = v[5][0];
    // The accuracy value is kept as read and is also mapped to an index by the system's own table.
    r->URA = qzss ? kx_eph_qzss_ura_index(v[5][0]) : kx_eph_gps_ura_index(v[5][0]);
    r->HEALTH = as_int(v[5][1]);
    r->TGD = v[5][2];
    r->IODC = as_int(v[5][3]);
    r->FIT = 0;
    if (last) {
        r->TOW = as_int(v[6][0]);
        take_tow(v[6][0], 0, sow);
    }
    return 0;
}

int read_e(KX_RX_NavHandle* h, const Epoch& e, GAL_KXEPH* r, double* sow) {
    double v[7][4] = {};
    bool last = false;
    if (const int rc = kepler_lines(h, false, v, &last)) return rc;
    kx_eph_init_gal_set(r);
    r->PRN = e.sat;
    kepler(r, e, v);
    r->IODNAV = as_int(v[0][0]);
    r->DATA_SOURCE = as_int(v[4][1]);
    const int file_week = as_int(v[4][2]);
    // A week equal to the epoch's GPS week is lowered by 1024, so 2300 becomes 1276; other values
    // are kept.
    r->WEEK = file_week == e.week ? file_week - 1024 : file_week;
    r->DSISA = v[5][0];
    r->SISA = kx_eph_gal_sisa_index(v[5][0]);
    r->HEALTH = KX_RX_GalHealthFromRinex(as_int(v[5][1]));
    r->BGD5AE1 = v[5][2];
    r->BGD5BE1 = v[5][3];
    if (last) {
        r->TOW = as_int(v[6][0]);
        take_tow(v[6][0], 0, sow);
    }
    return 0;
}

int read_c(KX_RX_NavHandle* h, const Epoch& e, BDS_KXEPH* r, double* sow) {
    double v[7][4] = {};
    bool last = false;
    if (const int rc = kepler_lines(h, true, v, &last)) return rc;
    kx_eph_init_bds_set(r);
    r->PRN = e.sat;
    kepler(r, e, v);
    r->AODE = as_int(v[0][0]);
    const int file_week = as_int(v[4][2]);
    // A week of 0, or one equal to the epoch's GPS week, is reported and replaced by the GPS week
    // less 1356, so 2300 gives 944.
    if (file_week == 0 || file_week == e.week) {
        std::fprintf(message_stream(h),
                     "BDS EPO_WEEK %d is GPS Week %d inconsistent Y: %d M: %d D: %d H: %d M: %d S: %.3lf\n", file_week,
                     int(e.week), e.year, e.month, e.day, e.hour, e.minute, e.sec);
        r->WEEK = int(e.week) - 1356;
    } else {
        r->WEEK = file_week;
    }
    r->DURA = v[5][0];
    r->URA = kx_eph_bds_ura_index(v[5][0]);
    r->HEALTH = as_int(v[5][1]);
    r->TGD1 = v[5][2];
    r->TGD2 = v[5][3];
    // BDS records always read the seventh line, so TOW and AODC are always set. Only a TOW above
    // 18.01 becomes the reported time.
    r->TOW = as_int(v[6][0]);
    r->AODC = as_int(v[6][1]);
    take_tow(v[6][0], 18.01, sow);
    return 0;
}

int read_i(KX_RX_NavHandle* h, const Epoch& e, IRNSS_KXEPH* r, double* sow) {
    double v[7][4] = {};
    bool last = false;
    if (const int rc = kepler_lines(h, false, v, &last)) return rc;
    kx_eph_init_irnss_set(r);
    r->PRN = e.sat;
    kepler(r, e, v);
    r->IODEC = as_int(v[0][0]);
    r->IODEC_C = r->IODEC;
    const int file_week = as_int(v[4][2]);
    // As for Galileo, a week equal to the GPS week is lowered by 1024.
    r->WEEK = file_week == e.week ? file_week - 1024 : file_week;
    r->DURA = v[5][0];
    r->URA = kx_eph_irnss_ura_index(v[5][0]);
    r->HEALTH = as_int(v[5][1]);
    // The file's health is L5 flag x 2 + S flag, as the record's own.
    r->L5FLAG = (r->HEALTH >> 1) & 1;
    // For example, a health of 2 gives L5FLAG 1 and SFLAG 0, and 3 sets both flags.
    r->SFLAG = r->HEALTH & 1;
    r->TGD = v[5][2];
    if (last) {
        r->TOW = as_int(v[6][0]);
        take_tow(v[6][0], 0, sow);
    }
    return 0;
}

int read_r(KX_RX_NavHandle* h, const Epoch& e, GLO_KXEPH* r) {
    // Versions 3.05 to 3.99 carry a fourth data line of status fields.
    const bool v305 = h->version >= 305 && h->version <= 399;
    double v[4][4] = {};
    if (const int rc = data_lines(h, v305 ? 4 : 3, v)) return rc;
    kx_eph_init_glo_set(r);
    r->SV_NUMBER = e.sat;
    r->WEEK = int(e.week);
    r->TOEC = as_int(e.sow);
    int64_t y = 0, mo = 0, d = 0, hh = 0, mi = 0;
    double s = 0;
    int64_t w = e.week;
    // The calendar fields use the epoch shifted three hours later, carrying into the next week
    // when the shift passes the week's end.
    double msk = e.sow + 10800.0;
    if (msk >= kWeek) {
        msk -= kWeek;
        ++w;
    }
    gps_to_ymdhms(w, msk, &y, &mo, &d, &hh, &mi, &s);
    const int64_t doy = md_to_doy(y, mo, d);
    // Gives the day number within a four-year span that starts at a leap year. A year with y % 4
    // == 1 adds 366, so its day 10 gives 376; y % 4 == 2 adds 731.
    r->DAY_NUMBER = int(y % 4 == 0 ? doy : doy + (y % 4) * 365 + 1);
    // Four-year spans are counted from 1996 as 1, so 2024 gives 8.
    r->N4YEAR = int((y - 1996) / 4 + 1);
    const double sod = double(hh * 3600 + mi * 60) + s;
    // Rounds the time of day to the nearest 900 s: 3700 s gives 4.11, which rounds to 4, so 3600.
    r->T_B = int(std::floor(sod / 900.0 + 0.5)) * 900;
    // The clock bias is stored with its sign flipped.
    r->TAU = -e.num[0];
    r->GAMMA = e.num[1];
    // Message frame time (UTC seconds of the week) as Moscow time of day.
    r->T_K = as_int(std::fmod(std::fmod(e.num[2] + 10800.0, 86400.0) + 86400.0, 86400.0));
    r->X = v[0][0];
    r->XDOT = v[0][1];
    r->XDOTDOT = v[0][2];
    r->HEALTH_BITS = as_int(v[0][3]);
    r->Y = v[1][0];
    r->YDOT = v[1][1];
    r->YDOTDOT = v[1][2];
    r->FREQ_NUMBER = as_int(v[1][3]);
    r->Z = v[2][0];
    r->ZDOT = v[2][1];
    r->ZDOTDOT = v[2][2];
    r->AGE = as_int(v[2][3]);
    if (v305) {
        // Status bits: 7-8 modification, 6 P4, 5 P3, 4 P2, 2-3 P1, 0-1 P.
        const int st = as_int(v[3][0]);
        r->MODIFICATION = (st >> 7) & 3;
        r->FLAG_P4 = (st >> 6) & 1;
        r->FLAG_P3 = (st >> 5) & 1;
        r->FLAG_P2 = (st >> 4) & 1;
        r->FLAG_P1 = (st >> 2) & 3;
        r->FLAG_P = st & 3;
        r->DELTA_TAU = v[3][1];
        r->FT = as_int(v[3][2]);
        // HEALTH2 is bit 2 of the fourth value.
        r->HEALTH2 = (as_int(v[3][3]) >> 2) & 1;
    }
    return 0;
}

int read_s(KX_RX_NavHandle* h, const Epoch& e, SBAS_KXEPH* r) {
    double v[3][4] = {};
    if (const int rc = data_lines(h, 3, v)) return rc;
    kx_eph_init_sbas_set(r);
    // SBAS numbers are offset by 100, so S20 is stored as 120.
    r->PRN = e.sat + 100;
    r->AF0 = e.num[0];
    r->AF1 = e.num[1];
    r->TOW = as_int(e.num[2]);
    r->WEEK = int(e.week);
    // Splits the epoch's seconds of week into a day of week and the rounded seconds into that day:
    // 90061 s gives day 1 and 3661.
    r->DOW = int(std::floor(e.sow / 86400.0));
    r->T0 = int(std::floor(e.sow - r->DOW * 86400.0 + 0.5));
    // Position, velocity and acceleration are scaled by 1000.
    r->X = v[0][0] * 1000;
    r->XDOT = v[0][1] * 1000;
    r->XDOTDOT = v[0][2] * 1000;
    r->HEALTH = as_int(v[0][3]);
    r->Y = v[1][0] * 1000;
    r->YDOT = v[1][1] * 1000;
    r->YDOTDOT = v[1][2] * 1000;
    const double ura = v[1][3];
    // The accuracy is truncated toward zero rather than rounded like the other integers; NaN and
    // out-of-range values become 0.
    r->URA = ura > -2147483648.0 && ura < 2147483647.0 ? static_cast<int>(ura) : 0;
    r->Z = v[2][0] * 1000;
    r->ZDOT = v[2][1] * 1000;
    r->ZDOTDOT = v[2][2] * 1000;
    r->IODN = as_int(v[2][3]);
    return 0;
}

// strchr would match the terminator for c == 0, hence the extra test. Lower-case letters are not
// read.
bool is_read_letter(char c) { return std::strchr("GCEIJRS", c) != nullptr && c != 0; }

// Passes over the data lines of a record not read; the next epoch line is
// kept for the next call. false at the end of the file.
bool skip_record(KX_RX_NavHandle* h, bool v2) {
    NavLine l;
    const size_t lead = v2 ? 3 : 4;
    while (next_line(h, &l)) {
        // A data line begins with at least lead blanks and has text after them. A version 2 epoch
        // line such as " 5 24 ..." has one leading blank, so it ends the skip.
        if (std::strspn(l.text, " ") >= lead && l.len > static_cast<int>(lead)) continue;
        if (l.len == 0) continue;
        std::memcpy(h->pending, l.text, sizeof h->pending);
        h->has_pending = 1;
        return true;
    }
    return false;
}

void parse_version_line(KX_RX_NavHandle* h, const NavLine& l) {
    double v = 0;
    // A version outside 0 to 10 leaves version and system as they were; 3.04 becomes 304.
    if (KX_RX_ReadFloatField(l.text, 9, &v) != 0 || !(v > 0 && v < 10)) return;
    h->version = static_cast<int>(std::floor(v * 100 + 0.5));
    if (h->version >= 300) {
        // Version 3 takes the system from column 41, with a blank meaning 'G'. Version 2 derives
        // it from the file type in column 21.
        h->system = l.text[40] == ' ' ? 'G' : l.text[40];
    } else {
        // clang-format off
        switch (l.text[20]) {
        case 'N': case 'n': h->system = 'G'; break;
        case 'G': case 'g': h->system = 'R'; break;
        case 'H': case 'h': h->system = 'S'; break;
        default: break;
        }
        // clang-format on
    }
}

}  // namespace

// Reads one record and returns 0 with it, filling only the non-null outputs. Otherwise it returns
// KX_RX_NAV_EOF, the header reader's code, or a record reader's KX_RX_NAV_EOF_IN_RECORD or
// KX_RX_NAV_BAD_LINE. A version line, wherever it appears, resets version and system and reads the
// header before record reading goes on.
int KX_RX_ReadNavFile(KX_RX_NavHandle* h, char* system, int* prn, KX_RX_NavRecord* record, int64_t* week, double* sow) {
    if (!h || !record) return KX_RX_NAV_EOF;
    NavLine l;
    for (;;) {
        if (!next_line(h, &l)) return KX_RX_NAV_EOF;
        const int label = kx_rx_nav_label(l);
        if (label == KX_RX_NL_VERSION) {
            parse_version_line(h, l);
            if (const int rc = KX_RX_ReadNavHeader(h)) return rc;
            continue;
        }
        // Any other known header label among the records is an error.
        if (label > KX_RX_NL_DUMMY) return set_error(h, "KX_RX: Unexpected Header Found!", l);
        if (l.len == 0) continue;
        const bool v2 = h->version < 300;
        // Version 2 records take the system from the header, and version 3 records from column 1
        // of the epoch line.
        char sys = v2 ? h->system : l.text[0];
        // Lower-case letters and a blank pass this check but are not read below, so their records
        // are skipped.
        if (!v2 && !(sys == ' ' || std::strchr("GCEIJRScegijrs", sys)))
            return set_error(h, "KX_RX: Invalid Navigation Epoch Line!", l);
        Epoch e{};
        if (!parse_epoch(l, v2, &e)) return set_error(h, "KX_RX: Invalid Navigation Epoch Line!", l);
        // A version 2 system of 'M' is read as 'G'.
        if (v2 && sys == 'M') sys = 'G';
        if (!is_read_letter(sys)) {
            if (!skip_record(h, v2)) return KX_RX_NAV_EOF;
            continue;
        }
        // s starts as the epoch's seconds of week; the Kepler readers may replace it with the
        // record's TOW.
        double s = e.sow;
        int rc = 0;
        switch (sys) {
            case 'G':
            case 'J': rc = read_gj(h, sys == 'J', e, &record->gps, &s); break;
            case 'E': rc = read_e(h, e, &record->gal, &s); break;
            case 'C': rc = read_c(h, e, &record->bds, &s); break;
            case 'I': rc = read_i(h, e, &record->irnss, &s); break;
            case 'R': rc = read_r(h, e, &record->glo); break;
            // Only 'S' reaches the default, since is_read_letter lets through just these seven
            // letters.
            default: rc = read_s(h, e, &record->sbas); break;
        }
        if (rc) return rc;
        if (system) *system = sys;
        // The reported number carries the same offsets as the stored record: +192 for J and +100
        // for S.
        if (prn) *prn = sys == 'J' ? e.sat + 192 : sys == 'S' ? e.sat + 100 : e.sat;
        if (week) *week = e.week;
        if (sow) *sow = s;
        return 0;
    }
}
