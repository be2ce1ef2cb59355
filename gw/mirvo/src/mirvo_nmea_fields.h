// The numbers of NMEA fields: the plain decimal texts receivers send read
// directly, every other text by the strict stream conversions, so that both
// ways give one value or one refusal.
#pragma once

#include <string>

namespace mirvo {

// As convToInt(text): the value, or BadConversion.
int NmeaFieldInt(const std::string& text);
// As convToDouble(text): the value, or BadConversion.
double NmeaFieldNumber(const std::string& text);

}  // namespace mirvo
