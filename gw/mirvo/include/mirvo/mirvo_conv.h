// Strict text-to-number conversions of the command line and the NMEA parsers.
#pragma once

#include <stdexcept>
#include <string>

namespace mirvo {

// A number that cannot be read: the text is the conversion's name and the
// offending text, e.g. convToInt("12a").
class BadConversion : public std::runtime_error {
public:
    explicit BadConversion(const std::string& what) : std::runtime_error(what) {}
};

// Reads the number with a standard input string stream. Throws BadConversion
// when nothing can be read and, in strict mode, when anything other than
// white space follows the number.
int convToInt(const std::string& text, bool strict = true);
double convToDouble(const std::string& text, bool strict = true);

}  // namespace mirvo
