// Fuzz target: NMEA GGA and ZDA lines of the rover input. Any bytes are split,
// parsed and computed without a crash; a sentence that parses is written
// again and must parse back into the same record. Odd first bytes feed the
// raw bytes; even ones overwrite a few bytes of a sound sentence, so that
// random inputs also reach the conversions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mirvo/mirvo_nmea.h"

namespace {

const char kGga[] = "$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*77";
const char kZda[] = "$GPZDA,201530.00,04,07,2002,00,00*60";

void Check(bool ok) {
    if (!ok) std::abort();
}

template <typename Rec>
bool TryParse(const std::string& line, Rec* rec) {
    std::vector<std::string> fields;
    try {
        if (mirvo::NmeaSplitFields(line, ',', &fields) != 0) return false;
        Rec::Parse(fields, rec);
    } catch (...) {
        return false;
    }
    try {
        rec->Compute();
    } catch (...) {
    }
    return true;
}

void RoundTrip(const std::string& line) {
    mirvo::GGARecord g;
    if (TryParse(line, &g)) {
        std::ostringstream os;
        mirvo::GGARecord::Write(os, g);
        mirvo::GGARecord again;
        Check(TryParse(os.str(), &again));
        Check(again.tag == g.tag && again.hours == g.hours && again.minutes == g.minutes &&
              again.seconds == g.seconds && again.latDegrees == g.latDegrees && again.latMinutes == g.latMinutes &&
              again.lonDegrees == g.lonDegrees && again.lonMinutes == g.lonMinutes &&
              again.refStationId == g.refStationId && again.altitudeText == g.altitudeText);
    }
    mirvo::ZDARecord z;
    if (TryParse(line, &z)) {
        std::ostringstream os;
        mirvo::ZDARecord::Write(os, z);
        mirvo::ZDARecord again;
        Check(TryParse(os.str(), &again));
        Check(again.day == z.day && again.month == z.month && again.year == z.year && again.seconds == z.seconds &&
              again.zoneMinutesText == z.zoneMinutesText);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        RoundTrip(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    std::string line = (data[0] & 2) ? kZda : kGga;
    if (data[0] & 4) line = line.substr(0, line.find('*'));  // without checksum
    for (size_t i = 1; i + 1 < size && i < 16; i += 2) line[data[i] % line.size()] = static_cast<char>(data[i + 1]);
    RoundTrip(line);
    return 0;
}
