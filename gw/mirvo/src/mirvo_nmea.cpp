// NMEA 0183 GGA and ZDA records.
#include "mirvo/mirvo_nmea.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "gnss_base/gnss_consts.h"
#include "mirvo/mirvo_conv.h"
#include "mirvo/mirvo_numtext.h"
#include "mirvo_nmea_fields.h"

namespace mirvo {

namespace {

// The same six whitespace characters as the C locale's isspace; they trim sentences at both ends
// and follow a number that strtod has read.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Longest plain texts read directly: nine digits always fit an int; a number
// without an exponent this long is neither out of range nor subnormal.
constexpr size_t kMaxPlainIntDigits = 9;
// A number text longer than 32 characters always goes through convToDouble, whatever its
// characters.
constexpr size_t kMaxPlainNumberChars = 32;

// The digits of a plain decimal text: an optional sign, one digit or more
// and, when `fraction`, an optional point with digits after it. npos for any
// other text.
size_t plain_digits(const std::string& t, bool fraction) {
    // One leading '+' or '-' is skipped and digits are counted from there. Examples: "0123" gives
    // 4; "-12.50" with fraction gives 2; "12." with fraction also gives 2, since the digits after
    // the point may be none; "1e3" and ".5" give npos.
    size_t i = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    const size_t first = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A lone sign, an empty text or a text starting with the point has no digits here and gives
    // npos.
    if (i == first) return std::string::npos;
    const size_t digits = i - first;
    if (fraction && i < t.size() && t[i] == '.')
        for (++i; i < t.size() && is_digit(t[i]);) ++i;
    return i == t.size() ? digits : std::string::npos;
}

// A structure error of a sentence: a plain standard exception.
[[noreturn]] void fail() { throw std::exception(); }

// Characters 1 and 2 hold the talker and are overwritten before the comparison, so "$GPGGA" and
// "$GNGGA" both become "$XXGGA" and match. Any other length or sentence type fails.
void check_talker(const std::string& field, const char* wanted) {
    if (field.size() < 6) fail();
    std::string t = field;
    t[1] = 'X';
    t[2] = 'X';
    if (t != wanted) fail();
}

// The field is hhmmss with any decimals of the seconds. "123456.70" gives 12 h, 34 min and the
// text "56.70", which is kept as text so that Write reproduces it unchanged.
void parse_time(const std::string& f, int32_t* hours, int32_t* minutes, std::string* seconds) {
    if (f.size() < 6) fail();
    *hours = NmeaFieldInt(f.substr(0, 2));
    *minutes = NmeaFieldInt(f.substr(2, 2));
    *seconds = f.substr(4);
}

// Upper- and lowercase hex digits are both accepted; -1 marks any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// XOR of the bytes in [from, to). Verification and NmeaChecksum both start at index 1, leaving out
// the first character.
unsigned xor_of(const char* s, size_t from, size_t to) {
    unsigned x = 0;
    for (size_t i = from; i < to; ++i) x ^= static_cast<unsigned char>(s[i]);
    return x;
}

// Returns 0 when no '*' comes before the trailing whitespace, so a sentence without a checksum
// passes. Returns -1 when the '*' is first, when it is not followed by exactly two hex digits and
// then only whitespace, or when the XOR of the bytes after the first one up to the '*' differs.
// Example: "$A*41" passes because 'A' is 0x41.
int verify_checksum(const char* s, size_t size) {
    size_t end = size;
    while (end > 0 && is_space(s[end - 1])) --end;
    const char* found = static_cast<const char*>(std::memchr(s, '*', size));
    if (!found || static_cast<size_t>(found - s) >= end) return 0;
    const size_t star = static_cast<size_t>(found - s);
    // A star at position 0 leaves no body to check; end != star + 3 refuses one hex digit, three
    // hex digits, or text after them.
    if (star == 0 || end != star + 3) return -1;
    const int hi = hex_value(s[star + 1]);
    const int lo = hex_value(s[star + 2]);
    if (hi < 0 || lo < 0) return -1;
    return xor_of(s, 1, star) == static_cast<unsigned>(hi * 16 + lo) ? 0 : -1;
}

// Longest sentence checked in place; NMEA allows 82 characters.
constexpr size_t kMaxCheckedInPlace = 256;

// The sentence again from its fields: the splitter keeps every byte between
// the separators, so this is the trimmed input line.
void check_sentence(const std::vector<std::string>& fields) {
    // The commas add fields-1, so size is exactly the joined length. Above 256 the line is built
    // in a std::string; otherwise it goes into the stack buffer below, which a size of exactly 256
    // fills completely.
    size_t size = fields.empty() ? 0 : fields.size() - 1;
    for (const std::string& f : fields) size += f.size();
    if (size > kMaxCheckedInPlace) {
        std::string line;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) line += ',';
            line += fields[i];
        }
        if (NmeaVerifyChecksum(line) != 0) fail();
        return;
    }
    char line[kMaxCheckedInPlace];
    size_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line[at++] = ',';
        std::memcpy(line + at, fields[i].data(), fields[i].size());
        at += fields[i].size();
    }
    // Throwing here is what makes Parse refuse a sentence whose checksum does not match.
    if (verify_checksum(line, at) != 0) fail();
}

// Heights a rover can have (m, ellipsoidal).
constexpr double kMinRoverHeight = -1000.0;
// An ellipsoidal height outside [-1000, 20000] m makes Compute throw NmeaRangeError with the
// height in the message.
constexpr double kMaxRoverHeight = 20000.0;

// The number of a coordinate or height text. A text that reads only as an
// infinite or undefined number ("inf", "nan", "1e999") is out of range.
double number_of(const std::string& text, const char* what) {
    try {
        // The strict conversion's refusal is rethrown unchanged unless strtod reads the whole text
        // as an infinite or NaN value. Example: "1e999" reads as inf and becomes an NmeaRangeError
        // naming what; "12x" stops early, so the BadConversion is rethrown.
        return NmeaFieldNumber(text);
    } catch (const BadConversion&) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        while (end && is_space(*end)) ++end;
        // end != text.c_str() requires strtod to have read something, and trailing whitespace is
        // allowed after the number.
        if (end != text.c_str() && end && *end == '\0' && !std::isfinite(v))
            throw NmeaRangeError(std::string(what) + " not finite (" + text + ")");
        throw;
    }
}

// Seconds since midnight of a parsed UTC time field. A time outside one day
// (a leap second included) or seconds that are not finite could not be dated:
// refused with the reason.
double time_of_day(int32_t hours, int32_t minutes, const std::string& seconds) {
    const double s = number_of(seconds, "seconds");
    // The negated seconds test also refuses NaN, and the bound 61 admits a leap second of 60.x.
    // Example: 12, 34, "56.5" gives 43200 + 2040 + 56.5 = 45296.5 s.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || !(s >= 0.0 && s < 61.0))
        throw NmeaRangeError("time of day out of range (" + std::to_string(hours) + " h " + std::to_string(minutes) +
                             " min " + seconds + " s)");
    return hours * 3600.0 + minutes * 60.0 + s;
}

// A date field: a text that is there but reads as no whole number (too
// long, "nan") is a date no clock has, refused with the reason.
int32_t date_field(const std::string& text, const char* what) {
    try {
        return NmeaFieldInt(text);
    } catch (const BadConversion&) {
        // An empty field keeps the BadConversion, so a missing date is a structure error rather
        // than a range error.
        if (text.empty()) throw;
        throw NmeaRangeError(std::string(what) + " out of range (" + text + ")");
    }
}

// An angle of whole degrees and a minutes text: degrees 0..maxDegrees,
// minutes in [0, 60), the angle at most maxDegrees.
double angle_of(int32_t degrees, const std::string& minutesText, int32_t maxDegrees, const char* what) {
    const double minutes = number_of(minutesText, what);
    // Example: 48 and "07.038" give 48 + 7.038 / 60 = 48.1173 degrees. 90 and "00.5" give 90.0083,
    // which exceeds the latitude limit. The negated minutes test also refuses NaN.
    const double value = degrees + minutes / 60.0;
    if (degrees < 0 || degrees > maxDegrees || !(minutes >= 0.0 && minutes < 60.0) || value > maxDegrees)
        throw NmeaRangeError(std::string(what) + " out of range (" + std::to_string(degrees) + " deg " + minutesText +
                             " min)");
    return value;
}

void write_sentence(std::ostream& os, std::string s) {
    NmeaChecksum(s);
    os << s << "\r\n";
}

}  // namespace

int NmeaFieldInt(const std::string& text) {
    const size_t digits = plain_digits(text, false);
    // Texts of at most nine digits are summed here without overflow. Longer ones, an empty text, a
    // lone sign or any non-decimal text fall to convToInt, which decides between the value and a
    // refusal. Example: "-045" gives -45.
    if (digits > kMaxPlainIntDigits) return convToInt(text);
    int value = 0;
    // The digits are the last `digits` characters, so an optional sign at position 0 is skipped.
    for (size_t i = text.size() - digits; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
    return text[0] == '-' ? -value : value;
}

double NmeaFieldNumber(const std::string& text) {
    // Anything that is not plain decimal ("1e3", " 5", "nan") goes to convToDouble.
    if (text.size() > kMaxPlainNumberChars || plain_digits(text, true) == std::string::npos) return convToDouble(text);
    // Correctly rounded as the stream's conversion; from_chars takes no '+'.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(first, last, value);
    // If from_chars fails or stops before the end, convToDouble decides between a value and a
    // refusal.
    if (r.ec != std::errc() || r.ptr != last) return convToDouble(text);
    return value;
}

// Returns 1 for a blank line with no fields, 2 for a '#' comment kept whole as the only field, and
// 0 for a line split into fields. Trailing whitespace is cut, leading whitespace skipped, and
// every other byte between separators kept. Example: "$GPZDA,1,,2 \r\n" gives "$GPZDA", "1", "",
// "2".
int NmeaSplitFields(const std::string& line, char separator, std::vector<std::string>* fields) {
    fields->clear();
    try {
        size_t end = line.size();
        while (end > 0 && is_space(line[end - 1])) --end;
        if (end == 0) return 1;
        size_t pos = 0;
        while (pos < end && is_space(line[pos])) ++pos;
        if (line[pos] == '#') {
            fields->push_back(line.substr(pos, end - pos));
            return 2;
        }
        for (;;) {
            size_t sep = line.find(separator, pos);
            if (sep == std::string::npos || sep >= end) {
                fields->push_back(line.substr(pos, end - pos));
                break;
            }
            fields->push_back(line.substr(pos, sep - pos));
            pos = sep + 1;
            // With a space separator, runs of spaces count as one, so "a   b" gives two fields;
            // other separators keep their empty fields.
            if (separator == ' ')
                while (pos < end && line[pos] == ' ') ++pos;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR occured while processing input: %s\n", e.what());
        throw std::exception();
    }
}

void NmeaChecksum(std::string& sentence) {
    // An empty or one-character sentence gets checksum 0. Example: "$A" becomes "$A*41\r\n". The
    // mask keeps the value to two hex digits.
    const unsigned x = sentence.size() > 1 ? xor_of(sentence.data(), 1, sentence.size()) : 0;
    char buf[8];
    std::snprintf(buf, sizeof buf, "*%02X\r\n", x & 0xFF);
    sentence += buf;
}

int NmeaVerifyChecksum(const std::string& sentence) { return verify_checksum(sentence.data(), sentence.size()); }

// Fields by position: 0 tag, 1 time, 2/3 latitude and hemisphere, 4/5 longitude and hemisphere, 6
// quality, 7 satellites, 8 HDOP, 9 altitude, 11 geoid separation, 13 age. Fields 10 and 12 are not
// kept, and field 14 ends in the three-character checksum. Only the time and degrees become
// numbers here; Compute converts the texts stored here.
GGARecord* GGARecord::Parse(const std::vector<std::string>& fields, GGARecord* out) {
    if (fields.size() < 15) fail();
    check_talker(fields[0], "$XXGGA");
    check_sentence(fields);
    out->tag = fields[0];
    parse_time(fields[1], &out->hours, &out->minutes, &out->seconds);
    // Latitude is ddmm.mmm: two degree characters, then the minutes text. Longitude at 308 has
    // three degree characters, hence its larger minimum.
    if (fields[2].size() < 4) fail();
    out->latDegrees = NmeaFieldInt(fields[2].substr(0, 2));
    out->latMinutes = fields[2].substr(2);
    out->latHemisphere = fields[3];
    if (fields[4].size() < 5) fail();
    out->lonDegrees = NmeaFieldInt(fields[4].substr(0, 3));
    out->lonMinutes = fields[4].substr(3);
    out->lonHemisphere = fields[5];
    out->qualityText = fields[6];
    out->satellitesText = fields[7];
    out->hdopText = fields[8];
    out->altitudeText = fields[9];
    out->geoidSepText = fields[11];
    out->ageText = fields[13];
    const std::string& last = fields[14];
    if (last.size() < 3) fail();
    // Example: "0000*5C" splits into station "0000" and checksum "*5C"; with no station the field
    // is still required to hold the three checksum characters.
    out->refStationId = last.substr(0, last.size() - 3);
    out->checksum = last.substr(last.size() - 3);
    return out;
}

// A hemisphere other than N/S or E/W in either case is a structure error through fail(). Values
// out of range throw NmeaRangeError. A missing satellite count, quality or HDOP becomes -1, and a
// missing geoid separation becomes 0.
void GGARecord::Compute() {
    timeOfDay = time_of_day(hours, minutes, seconds);
    latitude = angle_of(latDegrees, latMinutes, 90, "latitude");
    if (latHemisphere == "S" || latHemisphere == "s")
        latitude = -latitude;
    else if (latHemisphere != "N" && latHemisphere != "n")
        fail();
    longitude = angle_of(lonDegrees, lonMinutes, 180, "longitude");
    if (lonHemisphere == "W" || lonHemisphere == "w")
        longitude = -longitude;
    else if (lonHemisphere != "E" && lonHemisphere != "e")
        fail();
    const double altitude = number_of(altitudeText, "altitude");
    geoidSep = geoidSepText.empty() ? 0.0 : number_of(geoidSepText, "geoid separation");
    height = altitude + geoidSep;
    if (!(height >= kMinRoverHeight && height <= kMaxRoverHeight)) {
        char text[64];
        std::snprintf(text, sizeof text, "height out of range (%.3f m)", height);
        throw NmeaRangeError(text);
    }
    satellites = satellitesText.empty() ? -1 : NmeaFieldInt(satellitesText);
    quality = qualityText.empty() ? -1 : NmeaFieldInt(qualityText);
    hdop = hdopText.empty() ? -1.0 : NmeaFieldNumber(hdopText);
}

std::ostream& GGARecord::Write(std::ostream& os, const GGARecord& r) {
    // The integer parts are reprinted zero-padded (hour 7 gives "07", longitude 7 gives "007").
    // Every other field is written back as its parsed text, with the units as a literal "M".
    std::string s = r.tag + "," + FormatInt(r.hours, 0, 2, true, false) + FormatInt(r.minutes, 0, 2, true, false) +
                    r.seconds + "," + FormatInt(r.latDegrees, 0, 2, true, false) + r.latMinutes + "," +
                    r.latHemisphere + "," + FormatInt(r.lonDegrees, 0, 3, true, false) + r.lonMinutes + "," +
                    r.lonHemisphere + "," + r.qualityText + "," + r.satellitesText + "," + r.hdopText + "," +
                    r.altitudeText + ",M," + r.geoidSepText + ",M," + r.ageText + "," + r.refStationId;
    write_sentence(os, std::move(s));
    return os;
}

// Fields: 0 tag, 1 time, 2 day, 3 month, 4 year, 5 zone hours, 6 zone minutes followed by the
// checksum. The date is converted here, so a bad date already refuses in Parse.
ZDARecord* ZDARecord::Parse(const std::vector<std::string>& fields, ZDARecord* out) {
    if (fields.size() < 7) fail();
    check_talker(fields[0], "$XXZDA");
    check_sentence(fields);
    out->tag = fields[0];
    parse_time(fields[1], &out->hours, &out->minutes, &out->seconds);
    out->day = date_field(fields[2], "day");
    out->month = date_field(fields[3], "month");
    out->year = date_field(fields[4], "year");
    out->zoneHoursText = fields[5];
    const std::string& last = fields[6];
    if (last.size() < 3) fail();
    out->zoneMinutesText = last.substr(0, last.size() - 3);
    out->checksum = last.substr(last.size() - 3);
    return out;
}

void ZDARecord::Compute() {
    timeOfDay = time_of_day(hours, minutes, seconds);
    // A missing zone field becomes -1.
    zoneHours = zoneHoursText.empty() ? -1 : NmeaFieldInt(zoneHoursText);
    zoneMinutes = zoneMinutesText.empty() ? -1 : NmeaFieldInt(zoneMinutesText);
}

std::ostream& ZDARecord::Write(std::ostream& os, const ZDARecord& r) {
    std::string s = r.tag + "," + FormatInt(r.hours, 0, 2, true, false) + FormatInt(r.minutes, 0, 2, true, false) +
                    r.seconds + "," + FormatInt(r.day, 0, 2, true, false) + "," +
                    FormatInt(r.month, 0, 2, true, false) + "," + FormatInt(r.year, 0, 4, true, false) + "," +
                    r.zoneHoursText + "," + r.zoneMinutesText;
    write_sentence(os, std::move(s));
    return os;
}

void BuildGpgga(std::string* out, int quality, int satellites, double timeOfDay, double latitude, double longitude,
                double altitude, double geoidSeparation, double hdop) {
    // fmod wraps the time into one day before it is turned into hours, so one day plus 10 s is
    // written as ten seconds past midnight.
    const std::string t = DmsFormat::Enc(3, 0x2C7, std::fmod(timeOfDay, GNSS_DAY_SECONDS) / 3600.0);
    const std::string a = DmsFormat::Enc(6, 0x6C5, latitude);
    const std::string o = DmsFormat::Enc(6, 0x6C9, longitude);
    // The first character of each angle text goes into the hemisphere field and the rest into the
    // value field; the age and station fields are left empty.
    std::string s = "$GPGGA," + t + "," + a.substr(1) + "," + a.substr(0, 1) + "," + o.substr(1) + "," +
                    o.substr(0, 1) + "," + std::to_string(quality) + "," + std::to_string(satellites) + "," +
                    FormatDouble(2, -1, false, false, hdop) + "," + FormatDouble(3, -1, false, false, altitude) +
                    ",M," + FormatDouble(3, -1, false, false, geoidSeparation) + ",M,,";
    NmeaChecksum(s);
    *out = std::move(s);
}

}  // namespace mirvo
