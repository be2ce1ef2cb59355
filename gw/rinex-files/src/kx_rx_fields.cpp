/*
 * Parses and trims the fixed-width columns of RINEX-style lines. KX_RX_ReadIntField and
 * KX_RX_ReadFloatField scan at most width characters of a field, accept leading blanks, an
 * optional sign and trailing blanks up to a line end, and read an empty field as 0. Both return 0
 * on success and -1 on any other character or on a value out of range, and write *out only when
 * they return 0. KX_RX_StripLine and KX_RX_CutField only trim text in place.
 */
#include "rinex_files/kx_rx_fields.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

bool is_line_end(char c) { return c == 0 || c == '\n' || c == '\r'; }

// The rest of the field from i must be blanks, or end with a line end.
bool rest_is_blank(const char* f, int i, int width) {
    for (; i < width; ++i) {
        if (is_line_end(f[i])) return true;
        if (f[i] != ' ') return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void KX_RX_StripLine(char* line) {
    if (!line) return;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line[n] = 0;
}

void KX_RX_CutField(char* field, int width) {
    if (!field || width < 0) return;
    // Writes a terminator at index width, so field must hold at least width + 1 bytes; trailing
    // blanks and line ends are then removed.
    field[width] = 0;
    KX_RX_StripLine(field);
}

int KX_RX_ReadIntField(const char* f, int width, int* out) {
    if (!f || !out || width < 0) return -1;
    int i = 0;
    while (i < width && f[i] == ' ') ++i;
    // A field of only blanks, or one cut short by a line end, reads as 0.
    if (i >= width || is_line_end(f[i])) {
        *out = 0;
        return 0;
    }
    bool negative = false;
    if (f[i] == '+' || f[i] == '-') {
        negative = f[i] == '-';
        ++i;
        // Blanks may sit between the sign and the digits, so "- 12" reads as -12.
        if (i >= width || f[i] == 0) return -1;
        while (i < width && f[i] == ' ') ++i;
        if (i >= width || !is_digit(f[i])) return -1;
    }
    if (!is_digit(f[i])) return -1;
    long long v = 0;
    for (; i < width && is_digit(f[i]); ++i) {
        v = v * 10 + (f[i] - '0');
        // Allowing one past INT_MAX lets "-2147483648" reach the negation; an unsigned
        // "2147483648" is rejected by the range check below.
        if (v > static_cast<long long>(INT_MAX) + 1) return -1;
    }
    if (!rest_is_blank(f, i, width)) return -1;
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return -1;
    *out = static_cast<int>(v);
    return 0;
}

int KX_RX_ReadFloatField(const char* f, int width, double* out) {
    if (!f || !out || width < 0) return -1;
    int i = 0;
    while (i < width && f[i] == ' ') ++i;
    if (i >= width || is_line_end(f[i])) {
        *out = 0;
        return 0;
    }
    double sign = 1.0;
    if (f[i] == '+' || f[i] == '-') {
        sign = f[i] == '-' ? -1.0 : 1.0;
        ++i;
        while (i < width && f[i] == ' ') ++i;
        // A lone sign with nothing after it also reads as 0.
        if (i >= width || is_line_end(f[i])) {
            *out = 0;
            return 0;
        }
    }
    double integer = 0, fraction = 0;
    int k = 0;
    bool nonzero = false, any_digit = false;
    for (; i < width && is_digit(f[i]); ++i) {
        integer = integer * 10 + (f[i] - '0');
        nonzero |= f[i] != '0';
        any_digit = true;
    }
    if (i < width && f[i] == '.') {
        for (++i; i < width && is_digit(f[i]); ++i) {
            fraction = fraction * 10 + (f[i] - '0');
            nonzero |= f[i] != '0';
            any_digit = true;
            ++k;
        }
    }
    int e = 0;
    if (i < width && (f[i] == 'D' || f[i] == 'E' || f[i] == 'd' || f[i] == 'e')) {
        if (!any_digit) return -1;
        ++i;
        if (i >= width || is_line_end(f[i])) return -1;
        int esign = 1;
        if (f[i] == '+' || f[i] == '-') {
            esign = f[i] == '-' ? -1 : 1;
            ++i;
        }
        bool edigit = false;
        for (; i < width && is_digit(f[i]); ++i) {
            // The exponent stops growing once it reaches 100000, so a long run of exponent digits
            // cannot overflow int.
            if (e < 100000) e = e * 10 + (f[i] - '0');
            edigit = true;
        }
        if (!edigit) return -1;
        e *= esign;
    }
    if (!rest_is_blank(f, i, width)) return -1;
    if (!any_digit && i < width && !is_line_end(f[i])) return -1;
    // An all-zero mantissa returns 0 before any scaling, so "0.0D+400" gives 0 rather than zero
    // times an infinite power.
    if (!nonzero) {
        *out = 0;
        return 0;
    }
    // Example: "  1.25D+02" gives integer 1, fraction 25 with k = 2, so 1.25, which the exponent
    // then scales to 125.
    double v = sign * (integer + (k ? fraction / std::pow(10.0, k) : 0.0));
    if (e > 0) v *= std::pow(10.0, e);
    if (e < 0) v /= std::pow(10.0, -e);
    if (!std::isfinite(v)) return -1;
    *out = v;
    return 0;
}
