/*
 * Renders one text line per epoch for a frequency band: a 25-character timestamp, then per system
 * a 4-character label and one 4-character column per satellite. A column function fills each
 * column: signal count, lock time, arc, quality, indicator or flag position. The public formatters
 * differ only in the column function they pass to format. Lines can also be split into tokens in
 * place, and a per-system, per-frequency default signal table filled or freed.
 */
#include "gnss_base/gnss_obs_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"

namespace {

constexpr char kBlank[] = "    ";
constexpr char kOver[] = " ^^^";
constexpr char kBar[] = "  | ";

// Appends 4-character pieces while at least 5 bytes are left.
struct Line {
    char* buf;
    size_t size;
    size_t len;
    bool ok;
    void Put(const char* four) {
        // Once a piece does not fit, ok stays false and later pieces are dropped, so format
        // reports the failure once at the end.
        if (!ok || size - len < 5) {
            ok = false;
            return;
        }
        std::memcpy(buf + len, four, 4);
        len += 4;
        buf[len] = '\0';
    }
};

// Column text of one satellite for the current frequency (4 characters and
// a NUL).
typedef void (*ColumnFunc)(GnssObsIter* it, char out[32]);

template <typename F>
void for_signals(GnssObsIter* it, F f) {
    for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) f(*GnssObsSigObs(it));
}

void blank(char out[32]) { std::memcpy(out, kBlank, 5); }
void format_over(char out[32]) { std::memcpy(out, kOver, 5); }

void sig_count(GnssObsIter* it, char out[32]) {
    int n = 0;
    for_signals(it, [&](const GnssObsSigRec&) { ++n; });
    std::snprintf(out, 32, " %3d", n > 999 ? 999 : n);
}

void LockTime(GnssObsIter* it, char out[32]) {
    bool any = false;
    uint32_t lock = 0;
    for_signals(it, [&](const GnssObsSigRec& s) {
        if (!(s.flags & GNSS_OBS_SIG_PHASE)) return;
        // Takes the smallest lock time of the phase signals and shows it in thousands, so 45300
        // appears as " 45"; above 999999 it shows " ^^^".
        if (!any || s.lock_time < lock) lock = s.lock_time;
        any = true;
    });
    if (!any) return blank(out);
    if (lock > 999999u) return format_over(out);
    std::snprintf(out, 32, " %3u", lock / 1000u);
}

void format_arc(GnssObsIter* it, char out[32]) {
    int arc = -1;
    for_signals(it, [&](const GnssObsSigRec& s) {
        if ((s.flags & GNSS_OBS_SIG_PHASE) && s.arc > arc) arc = s.arc;
    });
    if (arc < 0) return blank(out);
    // From 1000 on the arc is shown in thousands with a k: 12345 gives " 12k".
    if (arc < 1000)
        std::snprintf(out, 32, " %3d", arc);
    else
        std::snprintf(out, 32, " %2dk", arc / 1000);
}

// Mean over the signals with a valid code and flag 0x100 of a value, only for
// satellites marked for the quality columns.
template <typename V>
void marked_mean(GnssObsIter* it, char out[32], V value, int limit) {
    if (!(GnssObsSatObs(it)->flags & GNSS_OBS_SAT_QUALITY_MARK)) return blank(out);
    double sum = 0.0;
    int n = 0;
    for_signals(it, [&](const GnssObsSigRec& s) {
        if ((s.flags & 0x101u) != 0x101u) return;
        sum += value(s);
        ++n;
    });
    if (!n) return blank(out);
    const double mean = sum / n;
    // The negated test also turns a NaN mean into " ^^^"; otherwise the mean is truncated toward
    // zero.
    if (!(mean < limit) || mean <= -1000.0) return format_over(out);
    std::snprintf(out, 32, "%4d", static_cast<int>(mean));
}

void format_quality(GnssObsIter* it, char out[32]) {
    // Quality is scaled by 100, so 0.873 prints as "  87".
    marked_mean(
        it, out, [](const GnssObsSigRec& s) { return 100.0 * s.quality; }, 1000);
}

void format_indicator(GnssObsIter* it, char out[32]) {
    marked_mean(
        it, out, [](const GnssObsSigRec& s) { return double(s.indicator); }, 1000);
}

void flag_position(GnssObsIter* it, char out[32], uint32_t flag) {
    // Counts signals before the first one with the flag: the flag on the third signal gives "
    // 1/2"; no flag gives " 0/n" with n capped at 9.
    int before = 0, seen = 0;
    for_signals(it, [&](const GnssObsSigRec& s) {
        if (seen) return;
        if (s.flags & flag)
            seen = 1;
        else
            ++before;
    });
    std::snprintf(out, 32, " %1d/%1d", seen, before > 9 ? 9 : before);
}

void line_a(GnssObsIter* it, char out[32]) { flag_position(it, out, 0x10000u); }
void line_b(GnssObsIter* it, char out[32]) { flag_position(it, out, 0x200000u); }

int format(GnssObsIter* it, char band, size_t size, char* buf, ColumnFunc column) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    // The timestamp "yy mm dd hh mm ss.fffffff" is 25 characters, so with the NUL at least 26
    // bytes are needed.
    if (size <= 25 || !it || !it->epoch || !it->epoch->time) return -1;
    const GnssObsEpochTime& t = *it->epoch->time;
    // Rounded to 1e-7 s and clamped so a fraction near 1 never prints an eighth digit.
    int frac = static_cast<int>(std::floor(t.second_fraction * 1e7 + 0.5));
    if (frac < 0) frac = 0;
    if (frac > 9999999) frac = 9999999;
    const int n = std::snprintf(buf, size, "%2.2d %2.2d %2.2d %2.2d %2.2d %2.2d.%7.7d", t.year % 100, t.month, t.day,
                                t.hour, t.minute, t.second, frac);
    if (n < 0 || size_t(n) >= size) {
        buf[0] = '\0';
        return -1;
    }
    Line line{buf, size, size_t(n), true};
    for (int s = GnssObsNextSys(it, -1); s >= 0 && line.ok; s = GnssObsNextSys(it, s)) {
        int f = -1;
        // The last frequency with this RINEX band character wins; a system without one gets a bar
        // and blank columns.
        for (int k = 0; k < GNSS_FRQ_COUNT[s]; ++k)
            if (GNSS_FRQ_RNX_CHAR[s][k] == band) f = k;
        if (f < 0) {
            line.Put(kBar);
        } else {
            const char label[5] = {' ', ' ', GNSS_FRQ_NAME[s][f][0], GNSS_FRQ_NAME[s][f][1], '\0'};
            line.Put(label);
        }
        for (int v = GnssObsNextSat(it, -1); v >= 0 && line.ok; v = GnssObsNextSat(it, v)) {
            char col[32];
            // A satellite without this frequency gets a blank column; otherwise the cursor stays
            // on the frequency for the column function.
            if (f < 0 || GnssObsSelectFrq(it, 0, s, f))
                blank(col);
            else
                column(it, col);
            line.Put(col);
        }
    }
    // Closing bar; if any piece failed to fit, the buffer is emptied and −1 returned.
    line.Put(kBar);
    if (!line.ok) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

}  // namespace

int GnssObsFormatEpochSigCount(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, sig_count);
}
int GnssObsFormatEpochLockTime(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, LockTime);
}
int GnssObsFormatEpochArc(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, format_arc);
}
int GnssObsFormatEpochQuality(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, format_quality);
}
int GnssObsFormatEpochIndicator(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, format_indicator);
}
int GnssObsFormatEpochLineA(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, line_a);
}
int GnssObsFormatEpochLineB(GnssObsIter* it, char band, size_t size, char* buf) {
    return format(it, band, size, buf, line_b);
}

namespace {

// The splitter of both token rules; with blanks_separate a run of blanks and
// tabs outside quotes ends a token too (together with a ',' or '=' that
// follows it: one separator).
int split_tokens(char* line, char*** tokens, bool blanks_separate) {
    // Tokens point into line, which is cut up with NULs in place; returns the token count, 0 for a
    // null or empty line, −1 on allocation failure.
    if (!tokens) return -1;
    if (!*tokens && DynArrNewT(tokens, 9)) return -1;
    DynArrClear(*tokens);
    if (!line) return 0;
    char* p = line;
    auto add = [&](char* start) { return DynArrAppendT(tokens, &start) == 0; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto skip_blanks = [&]() {
        while (blank(*p)) *p++ = '\0';
    };
    skip_blanks();
    if (*p == '\r') *p = '\0';
    if (!*p) return 0;
    for (;;) {
        // p is the start of a token.
        if (*p == '"' || *p == '\'') {
            // A quoted token starts after the quote and ends at the matching one; text after the
            // closing quote up to the separator is not part of it.
            const char q = *p;
            *p++ = '\0';
            if (!add(p)) return -1;
            while (*p && *p != q) ++p;
            if (*p == q) *p++ = '\0';
        } else if (!add(p)) {
            return -1;
        }
        // Rest of the token up to a separator, a carriage return or the end.
        while (*p && *p != ',' && *p != '=' && *p != '\r' && !(blanks_separate && blank(*p))) ++p;
        // With blanks_separate, a blank run followed by more text starts a new token, so "a b"
        // gives two tokens.
        if (blanks_separate && blank(*p)) {
            skip_blanks();
            if (*p != ',' && *p != '=') {
                if (*p && *p != '\r') continue;
                *p = '\0';
                return static_cast<int>(DynArrCount(*tokens));
            }
        }
        // Only blanks after a separator are removed, so without blanks_separate "a ,b" keeps "a ";
        // "a,,b" gives "a", "", "b" and a trailing comma adds an empty last token.
        if (*p == ',' || *p == '=') {
            *p++ = '\0';
            skip_blanks();
            continue;
        }
        *p = '\0';
        return static_cast<int>(DynArrCount(*tokens));
    }
}

}  // namespace

int GnssObsSplitTokens(char* line, char*** tokens) { return split_tokens(line, tokens, false); }

int GnssObsSplitColumns(char* line, char*** tokens) { return split_tokens(line, tokens, true); }

int GnssObsDefaultSigTable(unsigned char*** table) {
    if (!table) return GNSS_OBS_NO_MEMORY;
    if (!*table) {
        void* t = nullptr;
        if (GnssTabNewFrqTable(&t, 1, nullptr)) return GNSS_OBS_NO_MEMORY;
        *table = static_cast<unsigned char**>(t);
    }
    // Fills every system and frequency with its default signal, overwriting a table passed in.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) (*table)[s][f] = static_cast<unsigned char>(GNSS_DEF_SIG[s][f]);
    return 0;
}

int GnssObsFreeFrqTable(unsigned char*** table) {
    if (table && *table) {
        void* t = *table;
        // Null pointers are accepted; the result is always 0.
        GnssTabFree(&t);
        *table = nullptr;
    }
    return 0;
}
