// Fixed-decimal number text and degree/minute/second angle text.
#include "mirvo/mirvo_numtext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace mirvo {

namespace {

std::string pad_left(const std::string& s, int width, char fill) {
    // A width of zero or less, or one not above the text length, returns the text unchanged.
    if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
    return std::string(static_cast<size_t>(width) - s.size(), fill) + s;
}

// Applies the width, zero and plus rules to the text of a finite number:
// `mag` is the text of its magnitude, `negative` its sign.
std::string layout(const std::string& mag, bool negative, int width, bool zeros, bool plus) {
    // Examples with width 3: -5 with zeros gives "-05", because the sign takes one place of the
    // width; without zeros it gives " -5". A width below 0 means no padding at all.
    const std::string sign = negative ? "-" : (plus ? "+" : "");
    if (width < 0) return sign + mag;
    if (zeros) {
        if (sign.empty()) return pad_left(mag, width, '0');
        return sign + pad_left(mag, std::max(width - 1, 0), '0');
    }
    return pad_left(sign + mag, width, ' ');
}

std::string magnitude_text(int decimals, double mag) {
    // Decimals are capped at 100. The largest double has 309 integer digits, so the fixed text
    // stays within 512 characters. Negative decimals choose %g, with six significant digits.
    char buf[512];
    if (decimals >= 0)
        std::snprintf(buf, sizeof buf, "%.*f", std::min(decimals, 100), mag);
    else
        std::snprintf(buf, sizeof buf, "%g", mag);
    return buf;
}

}  // namespace

std::string FormatDouble(int decimals, int width, bool zeros, bool plus, double value) {
    // NaN and the infinities are padded with spaces only, never with zeros or a '+'.
    if (std::isnan(value)) return width >= 1 ? pad_left("nan", width, ' ') : "nan";
    if (std::isinf(value)) {
        const std::string t = value < 0 ? "-inf" : "inf";
        return width > 0 ? pad_left(t, width, ' ') : t;
    }
    const bool negative = value < 0;
    // -0.0 is not below zero, so it is written without a minus sign.
    return layout(magnitude_text(decimals, negative ? -value : std::fabs(value)), negative, width, zeros, plus);
}

std::string FormatInt(int value, int /*decimals*/, int width, bool zeros, bool plus) {
    const bool negative = value < 0;
    // The value is negated as a long long so that the magnitude of the smallest int fits.
    const long long mag = negative ? -static_cast<long long>(value) : value;
    return layout(std::to_string(mag), negative, width, zeros, plus);
}

std::string DmsFormat::Enc(int decimals, unsigned f, double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    const bool withMin = (f & kMinutes) != 0;
    const bool withSec = withMin && (f & kSeconds) != 0;
    const int extra = withSec ? 4 : (withMin ? 2 : 0);
    const bool angle = (f & (kLatitude | kLongitude)) != 0;
    int d = decimals < 0 ? 20 : decimals;

    int n;
    if (angle) {
        // n is the number of decimals of the last part. Its cap falls by two for each minute or
        // second part and, for non-angles, by the number of integer digits. Example: 123.4 in
        // plain degrees has magnitude 3, so it gets at most 12 decimals.
        n = std::min(d, 13 - extra);
    } else {
        // Zero has no magnitude; it is given the full number of decimals.
        const double mag = x == 0.0 ? 0.0 : std::ceil(std::log10(std::fabs(x)));
        n = std::min(d, 15 - static_cast<int>(mag) - extra);
    }
    if (n < 0) n = 0;

    const double unit = withSec ? 3600.0 : (withMin ? 60.0 : 1.0);
    const double scale = unit * std::pow(10.0, n);

    // Angles are brought into (-180, 180]: 190 becomes -170, -190 becomes 170, and 180 stays.
    if (angle) x = x - 360.0 * std::ceil((x - 180.0) / 360.0);

    double deg = 0.0, frac = 0.0;
    int sigma = 1;
    auto split = [&](double v) {
        deg = std::floor(v);
        // The fraction of a degree is rounded to n decimals of the last unit, carrying into a
        // whole degree. Example: unit 60, n = 2, v = 10.99999: 0.99999 × 6000 + 0.5 floors to
        // 6000, so deg becomes 11 and frac 0.
        frac = std::floor((v - deg) * scale + 0.5) / scale;
        if (frac >= 1.0) {
            deg += 1.0;
            frac -= 1.0;
        }
    };
    if (x >= 0) {
        split(x);
    } else {
        split(-x);
        sigma = -1;
        // Rounding can carry a value just above -180 up to 180 degrees. It is then encoded from x
        // + 360 as a positive angle, so -180 is never written.
        if (angle && deg >= 180.0) {
            split(x + 360.0);
            sigma = 1;
        }
    }
    if (frac < 0) throw std::runtime_error("ERROR, BUG: fdeg<0 within DmsFormat::Enc");

    double mm = 0.0, ss = 0.0;
    if (withSec) {
        mm = std::floor(frac * 60.0);
        ss = (frac * 60.0 - mm) * 60.0;
        // A minute that falls just short of a whole number in binary must not
        // leave 60 seconds on the text.
        if (ss >= 60.0 - 0.5 * std::pow(10.0, -n)) {
            mm += 1.0;
            ss = std::max(ss - 60.0, 0.0);
        }
        if (ss < 0) throw std::runtime_error("ERROR, BUG: ss<0 within DmsFormat::Enc");
    } else if (withMin) {
        mm = frac * 60.0;
    }
    if (mm < 0) throw std::runtime_error("ERROR, BUG: mm<0 within DmsFormat::Enc");

    std::string out;
    // Signs of the parts: only one part (or the prefix) carries the sign.
    double sDeg = deg, sMin = mm, sSec = ss;
    if (angle && (f & kHemisphere)) {
        if (f & kLatitude)
            out += sigma > 0 ? "N" : "S";
        else
            out += sigma > 0 ? "E" : "W";
    } else if (withMin && (f & kLeadingMinus)) {
        if (sigma < 0) out += "-";
    } else if (withMin) {
        // Without a hemisphere or a leading minus, the sign goes on the first nonzero part. -0.5
        // degrees with minutes only gives degrees 0 and minutes -30.
        if (sigma < 0) {
            if (std::floor(deg) != 0)
                sDeg = -deg;
            else if (std::floor(mm) != 0 || !withSec)
                sMin = -mm;
            else
                sSec = -ss;
        }
    } else if (sigma < 0) {
        out += "-";
    }

    int degWidth = -1;
    if (f & kDegWidth) degWidth = (f & kLatitude) ? 2 : 3;
    const bool zeros = (f & kNoZeros) == 0;
    const bool freeWidth = (f & kFreeWidth) != 0;

    const char* seps[3] = {"d", "m", "s"};
    if ((f & kSeparators) && (f & kSymbols)) {
        seps[0] = "\xC2\xB0";
        seps[1] = "'";
        seps[2] = "\"";
    }
    if ((f & kDegWidth) && (f & kSeparators) && (f & kNoSymbols)) seps[0] = seps[1] = seps[2] = "";
    const bool useSeps = (f & kSeparators) != 0;
    // A minutes or seconds part with decimals takes two integer digits, the point and n decimals:
    // n = 4 gives width 7, as in "07.0383". Without decimals the width is 2.
    const int fracWidth = freeWidth ? -1 : (n == 0 ? 2 : n + 3);

    if (!withMin) {
        // In degrees-only form the width adds the point and n decimals to the degree digits.
        out += FormatDouble(n, degWidth < 0 ? -1 : degWidth + n + 1, zeros, false, deg + frac);
        if (useSeps) out += seps[0];
        return out;
    }
    out += FormatDouble(0, degWidth, zeros, false, sDeg);
    // Without separators the parts are joined by single spaces, and nothing follows the last part.
    out += useSeps ? seps[0] : " ";
    if (!withSec) {
        out += FormatDouble(n, fracWidth, zeros, false, sMin);
        if (useSeps) out += seps[1];
        return out;
    }
    out += FormatDouble(0, freeWidth ? -1 : 2, zeros, false, sMin);
    out += useSeps ? seps[1] : " ";
    out += FormatDouble(n, fracWidth, zeros, false, sSec);
    if (useSeps) out += seps[2];
    return out;
}

}  // namespace mirvo
