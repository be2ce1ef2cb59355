// Calendar functions of the file-name builders and the RINEX code.
#include "gnss_base/gnss_calendar.h"

#include <cmath>
#include "gnss_base/gnss_consts.h"

#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_thread.h"

namespace {
// Rounds toward minus infinity: floor_div(-1, 7) is -1, where -1 / 7 is 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

int64_t md_to_doy(int64_t year, int64_t month, int64_t day) {
    // Treats every month as 30 days, then corrects. Example: 1 March in a year with year % 4 != 0
    // gives 1 + 60 + 1 - 2 = 60. 1 September gives 1 + 240 + 4 - 2 + 1 = 244. Only year % 4
    // decides the leap day.
    int64_t doy = day + 30 * (month - 1) + month / 2;
    if (month >= 3) doy += (year % 4 == 0 ? 1 : 0) - 2;
    if (month >= 9 && month % 2 == 1) doy += 1;
    return doy;
}

void doy_to_md(int64_t year, int64_t doy, int64_t* month, int64_t* day) {
    // Guesses the month from 30-day months and steps back while the day would fall below 1;
    // md_to_doy(year, m, 0) is the number of days before month m. Example: doy 59 gives m = 2, 31
    // days before, so 28 February. Doy 31 gives day 0 in February, steps back, and yields 31
    // January.
    int64_t m = doy / 30 + 1;
    // Stops at January so that a day of year below 1 cannot walk on for ever.
    while (m > 1 && doy - md_to_doy(year, m, 0) < 1) --m;
    if (month) *month = m;
    if (day) *day = doy - md_to_doy(year, m, 0);
}

int doy_to_md_rc(int64_t year, int64_t doy, int64_t* month, int64_t* day) {
    doy_to_md(year, doy, month, day);
    // Always reports success.
    return 0;
}

double gps_to_ydoyhms(int64_t week, double sow, int64_t* year, int64_t* doy, int64_t* hour, int64_t* minute,
                      double* sec) {
    // c is the seconds into the day. fmod keeps the sign, so a negative sow gives a negative c.
    const double c = std::fmod(sow, 86400.0);
    const double days = std::floor((sow - c) / 86400.0 + 0.5);
    // f counts days from 1 January 1980: week 0 and sow 0 give f = 5, so year 1980 and doy 6. The
    // 365.25 division places f = 366 at 1981 doy 1.
    const double f = 7.0 * static_cast<double>(week) + days + 5.0;
    const double yrs = std::floor(f / 365.25);
    const double s = std::fmod(std::fmod(c, 3600.0), 60.0);
    if (year) *year = 1980 + static_cast<int64_t>(yrs);
    if (doy) *doy = static_cast<int64_t>(std::floor(f - yrs * 365.25 + 1.0));
    if (hour) *hour = static_cast<int64_t>(std::floor(c / 3600.0));
    if (minute) *minute = static_cast<int64_t>(std::floor(std::fmod(c, 3600.0) / 60.0));
    if (sec) *sec = s;
    return s;
}

double gps_to_ymdhms(int64_t week, double sow, int64_t* year, int64_t* month, int64_t* day, int64_t* hour,
                     int64_t* minute, double* sec) {
    int64_t y = 0, doy = 0;
    const double s = gps_to_ydoyhms(week, sow, &y, &doy, hour, minute, sec);
    if (year) *year = y;
    doy_to_md(y, doy, month, day);
    return s;
}

namespace {
void days_to_gps(int64_t days, int64_t hour, int64_t minute, double sec, int64_t* week, double* sow) {
    // Floor division keeps the day of week in 0..6 for negative day counts. Example: days -1 gives
    // week -1 and day 6 of that week.
    const int64_t w = floor_div(days, 7);
    if (week) *week = w;
    if (sow) *sow = static_cast<double>((days - 7 * w) * 86400 + 3600 * hour + 60 * minute) + sec;
}
}  // namespace

void ydoyhms_to_gps(int64_t year, int64_t doy, int64_t hour, int64_t minute, double sec, int64_t* week, double* sow) {
    // Two-digit years 0..80 become 2000..2080 and 81..99 become 1981..1999.
    if (year < 81)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // Days since 1980 doy 6. Example: 1980 doy 6 gives 6 + 722700 + 19 - 722725 = 0, so week 0 and
    // sow 0.
    const int64_t days = doy + 365 * year + floor_div(year - 1901, 4) - 722725;
    days_to_gps(days, hour, minute, sec, week, sow);
}

void ymdhms_to_gps(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, double sec, int64_t* week,
                   double* sow) {
    ydoyhms_to_gps(year, md_to_doy(year, month, day), hour, minute, sec, week, sow);
}

void gps_ydoy_convert(int64_t* week, double* sow, int64_t* year, int64_t* doy, int64_t* hour, int64_t* minute,
                      double* sec, int direction) {
    // All seven pointers are required; if any is null, nothing is changed.
    if (!week || !sow || !year || !doy || !hour || !minute || !sec) return;
    // A direction below 2 converts GPS to calendar after moving sow back by at most one week into
    // range. Otherwise it converts calendar to GPS. Here two-digit years below 80 go to the 2000s.
    if (direction < 2) {
        if (*sow < 0.0) {
            *sow += GNSS_WEEK_SECONDS;
            *week -= 1;
        } else if (*sow >= GNSS_WEEK_SECONDS) {
            *sow -= GNSS_WEEK_SECONDS;
            *week += 1;
        }
        gps_to_ydoyhms(*week, *sow, year, doy, hour, minute, sec);
        return;
    }
    int64_t y = *year;
    if (y < 80)
        y += 2000;
    else if (y < 100)
        y += 1900;
    const int64_t days = 365 * y + *doy + static_cast<int64_t>(std::floor((y - 1901) * 0.25)) - 722725;
    days_to_gps(days, *hour, *minute, *sec, week, sow);
    if (*sow < 0.0) {
        *sow += GNSS_WEEK_SECONDS;
        *week -= 1;
    } else if (*sow >= GNSS_WEEK_SECONDS) {
        *sow -= GNSS_WEEK_SECONDS;
        *week += 1;
    }
}

void daterec_to_gps(const TLWSysTime* t, int64_t* week, double* sow) {
    if (!t) return;
    // Years below 1900 are taken as offsets from 1900.
    const int64_t year = t->wYear < 1900 ? t->wYear + 1900 : t->wYear;
    ymdhms_to_gps(year, t->wMonth, t->wDay, t->wHour, t->wMinute, t->wSecond + t->wMilliseconds / 1000.0, week, sow);
}

int mjd_to_gps(int64_t mjd, double frac, int16_t* week, double* sow) {
    const int64_t a = mjd - TLW_MJD_GPS_EPOCH;
    // Truncating division: an MJD before the GPS epoch gives a negative remainder, so sow is below
    // 0. The week is narrowed to int16_t and the function always returns 0.
    const int64_t w = a / 7;
    if (week) *week = static_cast<int16_t>(w);
    if (sow) *sow = (static_cast<double>(a - 7 * w) + frac) * 86400.0;
    return 0;
}

int mjd_to_ymd(int64_t mjd, int64_t* year, int64_t* month, int64_t* day) {
    // MJDs above 999999999 are rejected before conversion.
    if (mjd > 999999999) return -1;
    int16_t y = 0;
    uint8_t m = 0, d = 0;
    if (TLWLeapSec_MjdToYmd(static_cast<double>(mjd), &y, &m, &d, nullptr) != 0) return -1;
    if (year) *year = y;
    if (month) *month = m;
    if (day) *day = d;
    return 0;
}

int64_t tai_utc_by_mjd(int64_t mjd) {
    // MJD after which each TAI-UTC value holds, 1972..2009.
    static constexpr int64_t kSteps[] = {41498, 41682, 42047, 42412, 42777, 43143, 43508, 43873,
                                         44238, 44785, 45150, 45515, 46246, 47160, 47891, 48256,
                                         48803, 49168, 49533, 50082, 50629, 51178, 53735, 54831};
    // After MJD 56108 the value comes from the leap-second module's GPS-UTC plus the fixed 19 s
    // between TAI and GPS. Before MJD 41317 it is 0.
    if (mjd > 56108) {
        // 00:00 UTC of the day, compared with the UTC instants of the table's
        // steps, so that the day of a change already has the new value.
        int16_t week = 0;
        double sow = 0.0;
        mjd_to_gps(mjd, 0.0, &week, &sow);
        return TLWLeapSec_GetGpsUtcSec(week, sow) + 19;
    }
    if (mjd < 41317) return 0;
    int64_t v = 10;
    // Starts at 10 and adds one for each step the MJD is strictly past. Example: 41498 gives 10
    // and 41499 gives 11. After the last step the value is 34.
    for (int64_t step : kSteps) {
        if (mjd <= step) break;
        ++v;
    }
    return v;
}

int64_t gps_utc_by_mjd(int64_t mjd) { return tai_utc_by_mjd(mjd) - 19; }

// The week is narrowed to int32_t for the leap-second module.
int64_t gps_utc_at(int64_t week, double sow) { return TLWLeapSec_GpsUtc(static_cast<int32_t>(week), sow); }
