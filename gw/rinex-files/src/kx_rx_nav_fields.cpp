// Number fields and the header reader of RINEX navigation files.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gnss_base/gnss_strcopy.h"
#include "kx_fio/kx_fio.h"
#include "kx_rx_nav_internal.h"
#include "rinex_files/kx_rx_fields.h"
#include "rinex_files/kx_rx_nav.h"
#include "rinex_files/kx_rx_obs.h"

// Writes v as a 19-character navigation number plus terminator, so buf needs 20 bytes.
void KX_RX_FormatNavNumber(char* buf, double v) {
    char t[64];
    std::snprintf(t, sizeof t, "%20.12E", v);
    // Drop the last decimal in front of the exponent letter so that a two-
    // or three-digit exponent stays whole in 19 characters.
    const char* e = std::strchr(t, 'E');
    const size_t len = std::strlen(t);
    // For 1.0, "%20.12E" yields "  1.000000000000E+00" with E at index 16, so the digit at 15 goes
    // and "  1.00000000000E+00" is left. A three-digit exponent puts E at 15 and drops index 14
    // instead.
    if (e && len == 20 && e - t >= 3 && (e - t == 16 || e - t == 15)) {
        const size_t at = static_cast<size_t>(e - t) - 1;
        std::memmove(t + at, t + at + 1, len - at);
    }
    // Results where no digit was dropped are cut to their first 19 characters.
    std::memcpy(buf, t, 19);
    buf[19] = 0;
}

namespace {

// Lays out lead blanks, then n numbers of 19 columns each, then a newline; n is clamped to 1..4.
// The returned length excludes the terminator, so a four-number line with lead 4 is 81 characters
// and buf needs 82 bytes.
int format_line(char* buf, int lead, int n, const double* v) {
    if (n < 1) n = 1;
    if (n > 4) n = 4;
    int len = 0;
    for (; len < lead; ++len) buf[len] = ' ';
    for (int i = 0; i < n; ++i, len += 19) KX_RX_FormatNavNumber(buf + len, v[i]);
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

}  // namespace

int KX_RX_FormatNavFirstNumbers(char* buf, double a, double b, double c) {
    const double v[3] = {a, b, c};
    // Has no lead blanks: 57 columns plus the newline make 58 characters.
    return format_line(buf, 0, 3, v);
}

int KX_RX_FormatNavLineV3(char* buf, int n, double a, double b, double c, double d) {
    const double v[4] = {a, b, c, d};
    // Version 3 data lines are indented four columns.
    return format_line(buf, 4, n, v);
}

int KX_RX_FormatNavLineV2(char* buf, int n, double a, double b, double c, double d) {
    const double v[4] = {a, b, c, d};
    // Version 2 data lines are indented three columns.
    return format_line(buf, 3, n, v);
}

int KX_RX_ReadNavNumbers(const char* line, int version, double* v) {
    char t[81];
    // A blank-padded 80-column copy makes columns past the end of a short line read as blank
    // fields, which read as 0.
    std::memset(t, ' ', 80);
    t[80] = 0;
    size_t n = line ? std::strlen(line) : 0;
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
    std::memcpy(t, line, n < 80 ? n : 80);
    // The four 19-column fields span columns 5 to 80 for version 3 and columns 4 to 79 for version
    // 2.
    const int start = version < 300 ? 3 : 4;
    for (int i = 0; i < 4; ++i) {
        // Fields before a bad one are already stored in v.
        if (KX_RX_ReadFloatField(t + start + 19 * i, 19, &v[i]) != 0) return KX_RX_NAV_BAD_NUMBER;
    }
    return 0;
}

bool kx_rx_nav_read_line(FILE* f, NavLine* l) {
    if (!f || !std::fgets(l->text, 512, f)) return false;
    size_t n = std::strlen(l->text);
    // A line longer than the buffer has its rest discarded, so the next call starts at the next
    // line.
    if (n > 0 && l->text[n - 1] != '\n') {
        for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
        }
    }
    KX_RX_StripLine(l->text);
    n = std::strlen(l->text);
    l->len = static_cast<int>(n);
    while (n < 80) l->text[n++] = ' ';
    // text holds 512 + 81 bytes, so 80 padded columns plus the terminator always fit.
    l->text[n] = 0;
    return true;
}

int kx_rx_nav_label(const NavLine& l) {
    // Labels start at column 61, so lines of 60 characters or fewer have none.
    if (l.len <= 60) return -1;
    char t[600];
    // The observation header label lookup sees only the stripped text, without the padding.
    std::memcpy(t, l.text, static_cast<size_t>(l.len));
    t[l.len] = 0;
    return KX_RX_ObsLabelId(t);
}

namespace {

// Reads n fields of the given width at 1-based columns. out changes only when all n fields read;
// otherwise it keeps its old values.
bool read_reals(const NavLine& l, const int* cols, int n, int width, double* out) {
    double v[4];
    for (int i = 0; i < n; ++i)
        if (KX_RX_ReadFloatField(l.text + cols[i] - 1, width, &v[i]) != 0) return false;
    for (int i = 0; i < n; ++i) out[i] = v[i];
    return true;
}

// Reads reals one by one, stopping at the first that does not read.
void read_reals_partial(const NavLine& l, const int* cols, int n, int width, double* out) {
    for (int i = 0; i < n; ++i)
        if (KX_RX_ReadFloatField(l.text + cols[i] - 1, width, &out[i]) != 0) return;
}

void header_line(KX_RX_NavHandle* h, int label, const NavLine& l) {
    KX_RX_NavHeaderValues& v = h->header;
    switch (label) {
        case KX_RX_NL_LEAP: {
            int leap = 0;
            // The leap-second count sits in the first six columns.
            if (KX_RX_ReadIntField(l.text, 6, &leap) == 0) {
                h->leap_seconds = leap;
                h->leap_valid = 1;
            }
            break;
        }
        case KX_RX_NL_ION_ALPHA:
        case KX_RX_NL_ION_BETA: {
            static constexpr int cols[4] = {3, 15, 27, 39};
            read_reals_partial(l, cols, 4, 12, label == KX_RX_NL_ION_ALPHA ? v.ion_alpha : v.ion_beta);
            // Counted even when none of the four values read.
            ++v.ion_count;
            break;
        }
        case KX_RX_NL_DELTA_UTC: {
            double a0 = 0, a1 = 0;
            int t = 0, w = 0;
            // A0 and A1 fill columns 4 to 41, then T and W take nine columns each.
            if (KX_RX_ReadFloatField(l.text + 3, 19, &a0) == 0 && KX_RX_ReadFloatField(l.text + 22, 19, &a1) == 0 &&
                KX_RX_ReadIntField(l.text + 41, 9, &t) == 0 && KX_RX_ReadIntField(l.text + 50, 9, &w) == 0) {
                v.utc_a0 = a0;
                v.utc_a1 = a1;
                v.utc_t = t;
                // Only the low eight bits of the week are kept, so 2100 is stored as 52.
                v.utc_w = static_cast<uint8_t>(w & 0xff);
                v.utc_valid = 1;
            }
            break;
        }
        case KX_RX_NL_IONO_CORR: {
            static constexpr int cols[4] = {6, 18, 30, 42};
            if (std::strncmp(l.text, "GPSA", 4) == 0 || std::strncmp(l.text, "GPSB", 4) == 0) {
                // Column 4 tells alpha (GPSA) from beta (GPSB).
                if (read_reals(l, cols, 4, 12, l.text[3] == 'A' ? v.ion_alpha : v.ion_beta)) ++v.ion_count;
            } else if (std::strncmp(l.text, "GAL ", 4) == 0) {
                double g[3];
                if (read_reals(l, cols, 3, 12, g)) {
                    v.gal_ion[0] = g[0];
                    v.gal_ion[1] = g[1];
                    v.gal_ion[2] = g[2];
                    // Three Galileo coefficients are read, and the fourth slot is set to 0.
                    v.gal_ion[3] = 0;
                    ++v.gal_ion_count;
                }
            }
            break;
        }
        default: break;
    }
}

}  // namespace

int KX_RX_ReadNavHeader(KX_RX_NavHandle* h) {
    if (!h) return KX_RX_NAV_HEADER_EOF;
    NavLine l;
    while (kx_rx_nav_read_line(h->file, &l)) {
        ++h->line_no;
        const int label = kx_rx_nav_label(l);
        // Before version 2.00 the header ends at a line whose first 60 columns are all blank.
        if (h->version < 200 && l.len <= 60 && std::strspn(l.text, " ") >= 60) return 0;
        // Unknown labels, and lines too short to carry a label, are recorded as an error but do
        // not stop reading; a later one overwrites an earlier one.
        if (label <= KX_RX_NL_DUMMY) {
            KX_RX_NavHeaderValues& v = h->header;
            v.error = KX_RX_NAV_UNKNOWN_HEADER;
            std::snprintf(v.error_text, sizeof v.error_text, "Unknown Header in Line %d\n", h->line_no);
            std::memcpy(v.error_line, l.text, 80);
            v.error_line[80] = 0;
            v.error_line_no = h->line_no;
            continue;
        }
        // The end label ends the header only from version 2.00 on.
        if (label == KX_RX_NL_END && h->version > 199) return 0;
        header_line(h, label, l);
    }
    // Reaching the end of the file inside the header closes the file unless it is stdin or stdout,
    // and clears the fio's pointer so it does not keep the closed stream.
    if (h->file && h->file != stdin && h->file != stdout) std::fclose(h->file);
    if (h->fio && h->fio->file == h->file) h->fio->file = nullptr;
    h->file = nullptr;
    return KX_RX_NAV_HEADER_EOF;
}
