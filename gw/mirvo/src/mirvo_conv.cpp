// Strict text-to-number conversions.
#include "mirvo/mirvo_conv.h"

#include <sstream>

namespace mirvo {

namespace {

template <typename T>
T convert(const std::string& text, bool strict, const char* name) {
    std::istringstream is(text);
    T value{};
    char rest = 0;
    // Fails on unparsable or out-of-range text. In strict mode it also fails when any non-space
    // character follows the number, because >> skips blanks: "12x" throws, while "12 " passes.
    if (!(is >> value) || (strict && is >> rest)) throw BadConversion(std::string(name) + "(\"" + text + "\")");
    return value;
}

}  // namespace

int convToInt(const std::string& text, bool strict) { return convert<int>(text, strict, "convToInt"); }

double convToDouble(const std::string& text, bool strict) { return convert<double>(text, strict, "convToDouble"); }

}  // namespace mirvo
