// NMEA 0183 GGA and ZDA records of the rover input: field splitting, parsing
// of any talker, writing with a fresh checksum, and the "$GPGGA" sentence
// sent to an NTRIP caster.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirvo {

// Splits a line at `separator`: 0 fields were split; 1 the line is empty or
// white space only (no fields); 2 a comment ("#" first): one field from the
// "#" to the end. Trailing white space is cut, leading white space dropped.
int NmeaSplitFields(const std::string& line, char separator, std::vector<std::string>* fields);

// Appends "*", the XOR of every byte after the first as two upper-case hex
// digits, and "\r\n".
void NmeaChecksum(std::string& sentence);

// Checks the "*hh" of a sentence: 0 when it matches or when the sentence has
// no "*"; -1 when the digits are missing, malformed or wrong.
int NmeaVerifyChecksum(const std::string& sentence);

// A number that reads but lies outside what a rover can report: a position
// off the globe or a height no rover has. The line is refused.
class NmeaRangeError : public std::range_error {
public:
    using std::range_error::range_error;
};

class GGARecord {
public:
    std::string tag = "$GPGGA";
    int32_t hours = 0;
    int32_t minutes = 0;
    std::string seconds;
    std::string latHemisphere;
    int32_t latDegrees = 0;
    std::string latMinutes;
    std::string lonHemisphere;
    int32_t lonDegrees = 0;
    std::string lonMinutes;
    std::string qualityText, satellitesText, hdopText, altitudeText, geoidSepText, ageText, refStationId;
    std::string checksum;
    double timeOfDay = 0.0;
    double latitude = 0.0;
    double longitude = 0.0;
    double height = 0.0;
    double geoidSep = 0.0;
    int32_t satellites = -1;
    int32_t quality = -1;
    double hdop = -1.0;

    // Fills the texts and integers from split fields; throws when the fields
    // do not form a GGA sentence or carry a wrong checksum.
    static GGARecord* Parse(const std::vector<std::string>& fields, GGARecord* out);
    // Fills the numbers from the texts; throws on a bad hemisphere or number,
    // NmeaRangeError on a latitude beyond 90 degrees, a longitude beyond 180,
    // minutes outside [0, 60) or a height outside [-1000, 20000] m.
    virtual void Compute();
    // The record as a sentence with a fresh checksum, followed by an empty line.
    static std::ostream& Write(std::ostream& os, const GGARecord& rec);
};

class ZDARecord {
public:
    std::string tag;
    int32_t hours = 0;
    int32_t minutes = 0;
    std::string seconds;
    int32_t day = 0;
    int32_t month = 0;
    int32_t year = 0;
    std::string zoneHoursText;
    std::string zoneMinutesText;
    std::string checksum;
    double timeOfDay = 0.0;
    int32_t zoneHours = -1;
    int32_t zoneMinutes = -1;

    static ZDARecord* Parse(const std::vector<std::string>& fields, ZDARecord* out);
    virtual void Compute();
    static std::ostream& Write(std::ostream& os, const ZDARecord& rec);
};

// Replaces *out with a complete "$GPGGA" sentence with checksum and "\r\n".
// Time of day in seconds (modulo 86400), angles in degrees (north and east
// positive), heights in metres.
void BuildGpgga(std::string* out, int quality, int satellites, double timeOfDay, double latitude, double longitude,
                double altitude, double geoidSeparation, double hdop);

}  // namespace mirvo
