// Service time functions: the service layer's GPS time record with
// normalisation, printing, leap seconds guarded by the expiry of the
// leap-second table, UTC to GPS across a leap second, MJD, and the system
// clock counted on the GPS week grid.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace mirvo {

// GPS week (negative: no time) and seconds of week, [0, 604800) once
// normalised. The same layout holds UTC on the GPS week grid.
struct GpsTime {
    int32_t week = -1;
    double sec = 0.0;

    // Carries whole weeks between the seconds and the week.
    void Normalise();
    // 0 and GPS-UTC (s) at this time in *leap; -2 when the time lies after the
    // expiry of the leap-second table.
    int GetLeapSeconds(int* leap) const;
    // This time, held as UTC, becomes GPS time: 0; -2 with the time unchanged
    // when the time lies after the table's expiry (unless ignore_expiry).
    int UtcToGps(bool ignore_expiry);
    // MJD day and day fraction (each may be null); 0.
    int ToMjd(int32_t* mjd, double* frac) const;
};

// "week,seconds" with three decimals; leaves the stream fixed, precision 3.
std::ostream& operator<<(std::ostream& os, const GpsTime& t);
// The same on standard error.
void PrintGpsTimeErr(const GpsTime& t);

// Expiry of the leap-second table as GPS week and seconds, loaded once per
// process; "DBG: Leapseconds until %i %.0f" on standard error.
void LoadLeapSecExpiry();
// Loads it again; called after the table was replaced or extended.
void ReloadLeapSecExpiry();

// The UTC time of the service clock as week and seconds, without leap seconds (week -1
// when the clock cannot be read).
void GetSystemUtcAsGpsTime(GpsTime* out);
// As above; 0, or the system layer's code.
int GetSystemUtcAsGpsTimeRc(GpsTime* out);

}  // namespace mirvo
