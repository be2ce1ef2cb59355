// Fixed-decimal number text and degree/minute/second angle text with the
// exact layouts of the NMEA sentences.
#pragma once

#include <string>

namespace mirvo {

// A real number with `decimals` digits after the point (< 0: six significant
// digits), right-aligned to `width` (< 0: no width), with leading zeros when
// `zeros` is set and a "+" before non-negative numbers when `plus` is set.
std::string FormatDouble(int decimals, int width, bool zeros, bool plus, double value);

// The same for an integer; `decimals` is accepted and ignored.
std::string FormatInt(int value, int decimals, int width, bool zeros, bool plus);

// Angle (or hour) text in degrees, minutes and seconds.
class DmsFormat {
public:
    enum : unsigned {
        kMinutes = 0x001,       // with minutes
        kSeconds = 0x002,       // with 0x001: whole minutes and decimal seconds
        kLatitude = 0x004,      // angle mode, degree width 2, N/S
        kLongitude = 0x008,     // angle mode, degree width 3, E/W
        kNoZeros = 0x010,       // no leading zeros in the parts
        kFreeWidth = 0x020,     // minutes and seconds without minimum width
        kDegWidth = 0x040,      // degrees with a minimum width
        kSeparators = 0x080,    // unit separators from a separator set
        kSymbols = 0x100,       // with 0x080: degree sign, apostrophe, double quote
        kNoSymbols = 0x200,     // with 0x080 and 0x040: empty separators
        kHemisphere = 0x400,    // angle mode: hemisphere letter instead of a sign
        kLeadingMinus = 0x800,  // a leading "-" for negative values
    };
    // The text of `value` with `decimals` digits in its smallest part (< 0:
    // 20), rounded half-up with carry into the larger parts. Throws
    // std::runtime_error ("ERROR, BUG: ...") should a part come out negative.
    static std::string Enc(int decimals, unsigned flags, double value);
};

}  // namespace mirvo
