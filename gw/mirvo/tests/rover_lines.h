// NMEA lines a rover sends, with their checksums, and the UTC seconds of a
// calendar time, for tests that feed the worker's rover input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "gnss_base/tlw_leapsec.h"
#include "mirvo/mirvo_nmea.h"

namespace mirvo {

inline std::string with_checksum(std::string body) {
    NmeaChecksum(body);
    return body.substr(0, body.size() - 2);  // without "\r\n"
}

// A GGA line of the given talker ("GP", "GN", ...) at a UTC time of day.
inline std::string gga_line(const std::string& talker, double tod, double lat = 48.1, double lon = 11.5,
                            double hgt = 500.0) {
    std::string s;
    BuildGpgga(&s, 1, 8, tod, lat, lon, hgt, 0.0, 1.0);
    s = s.substr(0, s.find('*'));
    s.replace(1, 2, talker);
    return with_checksum(s);
}

inline std::string zda_line(int y, int mo, int d, int h, int mi, int s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "$GPZDA,%02d%02d%02d.00,%02d,%02d,%04d,00,00", h, mi, s, d, mo, y);
    return with_checksum(buf);
}

inline int64_t unix_seconds(int y, int mo, int d, int h, int mi, int s) {
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(y, mo, d, &mjd);
    return (mjd - 40587) * int64_t{86400} + h * 3600 + mi * 60 + s;
}

}  // namespace mirvo
