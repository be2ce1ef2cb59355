// Time library TLW_LEAPSEC: calendar, GPS time and the process leap table.
#include "gnss_base/tlw_leapsec.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec_testing.h"
#include "gnss_sha1.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_thread.h"
#include "tlw_leapsec_internal.h"

namespace {

// Seconds per day; used both for NTP second counts and for fractions of a day.
constexpr int64_t kDay = 86400;

// Fields of the process table are read without the mutex while a writer
// holding it may change them; every such access is atomic.
template <class T>
T load_acquire(const T& x) {
    // atomic_ref needs a non-const object, hence the cast; nothing is ever written through it.
    return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
}
template <class T>
void store_release(T& x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// Rounds toward negative infinity, unlike C++ '/', which truncates: floor_div(-1, 86400) is -1
// where -1/86400 is 0, and floor_mod(-1, 86400) is 86399, so a time before an epoch still splits
// into a day and a non-negative second of day.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Built-in table, newest first; NTP = week*604800 + floor(sec) - (TAI-UTC - 19) + GPS epoch.
constexpr LeapEntry builtin(int32_t tai, int32_t week, double sec, LeapEntry* next) {
    // Subtracting TAI-UTC minus 19 turns the GPS second of the step into its UTC second, so ntp is
    // the UTC key of the change; e.g. tai 20, week 77, sec 259201 gives 77*604800 + 259200 seconds
    // after the GPS epoch, a whole day boundary. The trailing 0 marks the entry as not
    // heap-allocated.
    return LeapEntry{week * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(sec) - (tai - 19) + TLW_NTP_GPS_EPOCH,
                     tai,
                     week,
                     sec,
                     next,
                     0};
}

// Each element points at the next one, newest first, down to the entry with TAI-UTC 19 whose
// GPS-UTC of 0 holds from week 0; constinit puts the whole chain in place before any code runs, so
// lookups work without TLWLeapSec_Init.
constinit LeapEntry g_builtin[19] = {
    builtin(37, 1930, 18, &g_builtin[1]),
    builtin(36, 1851, 259217, &g_builtin[2]),
    builtin(35, 1695, 16, &g_builtin[3]),
    builtin(34, 1512, 345615, &g_builtin[4]),
    builtin(33, 1356, 14, &g_builtin[5]),
    builtin(32, 990, 432013, &g_builtin[6]),
    builtin(31, 912, 172812, &g_builtin[7]),
    builtin(30, 834, 86411, &g_builtin[8]),
    builtin(29, 755, 432010, &g_builtin[9]),
    builtin(28, 703, 345609, &g_builtin[10]),
    builtin(27, 651, 259208, &g_builtin[11]),
    builtin(26, 573, 172807, &g_builtin[12]),
    builtin(25, 521, 86406, &g_builtin[13]),
    builtin(24, 416, 432005, &g_builtin[14]),
    builtin(23, 286, 86404, &g_builtin[15]),
    builtin(22, 181, 432003, &g_builtin[16]),
    builtin(21, 129, 345602, &g_builtin[17]),
    builtin(20, 77, 259201, &g_builtin[18]),
    builtin(19, 0, 0, nullptr),
};

// The process table starts with the built-in header values and g_builtin as its list; installs and
// announced changes replace or extend it under g_mutex.
constinit LeapTable g_table = {4007750339LL, 3982262400LL, 61405.99930555555, 61111.0, &g_builtin[0], {0, 0, 0, 0, 0}};

// Changes of the process table; lookups never take it.
TLWLocalMutex g_mutex = PTHREAD_MUTEX_INITIALIZER;

// Lists replaced by an install stay allocated (readers may still walk them);
// they are kept reachable here for the life of the process.
std::vector<LeapEntry*>& retired() {
    // Allocated and never deleted, so the vector stays valid even during static destruction.
    static auto* lists = new std::vector<LeapEntry*>;
    return *lists;
}

// Keeps a list that left the process table reachable.
void retire(LeapEntry* list) {
    // Only the head is kept, since the rest of a list stays reachable through its next pointers; a
    // list whose head is not allocated, such as the built-in one, needs no keeping.
    if (!list || !list->allocated) return;
    try {
        retired().push_back(list);
    } catch (const std::bad_alloc&) {
        // Left allocated and unreferenced: readers may still walk it.
    }
}

// Splits with floor division so negative counts stay correct: ntp = 2*86400 + 43200 gives
// TLW_MJD_NTP_EPOCH + 2.5.
double ntp_to_mjd(int64_t ntp) {
    return static_cast<double>(floor_div(ntp, kDay) + TLW_MJD_NTP_EPOCH) +
           static_cast<double>(floor_mod(ntp, kDay)) / kDay;
}

// Whole days only; the result is 00:00 UTC of that MJD.
int64_t mjd_to_ntp(int64_t mjd) { return (mjd - TLW_MJD_NTP_EPOCH) * kDay; }

// Feeds the decimal text of v, without terminator, to the digest; reader and writer both hash
// numbers this way, so their digests compare.
void hash_number(Sha1& sha, long v) {
    char t[32];
    const int n = std::snprintf(t, sizeof t, "%ld", v);
    if (n > 0) sha.Update(t, static_cast<size_t>(n));
}

// Frees only the allocated prefix of a list and stops at the first built-in entry, so a list with
// announced entries in front of g_builtin loses just those entries.
void free_entries(LeapEntry* e) {
    while (e && e->allocated) {
        LeapEntry* next = e->next;
        delete e;
        e = next;
    }
}

// month must already be 1..12 since it indexes kLen. Gregorian rule: 2000 has a 29-day February,
// 1900 does not.
bool days_in_month_valid(int year, int month, int day) {
    static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int len = kLen[month - 1];
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) len = 29;
    return day >= 1 && day <= len;
}

// Integer MJD of a date without checks (Gregorian; year > -4700).
int64_t mjd_of(int64_t year, int64_t month, int64_t day) {
    // (12 - month) / 10 is 1 only for January and February, so those months count in the previous
    // year and each leap day ends a counted year. Worked: mjd_of(1858, 11, 17) gives d = 1858 and
    // 17 + 2399692 + 245 - 50 - 2399904 = 0.
    const int64_t d = year - (12 - month) / 10;
    return day + (1461 * d + 6884232) / 4 + (((month + 9) % 12) * 306 + 5) / 10 - (3 * ((d + 4900) / 100)) / 4 -
           2399904;
}

// Calendar date of an integer MJD (Richards' algorithm on the Julian day number).
void civil_of(int64_t mjd, int64_t* year, int64_t* month, int64_t* day) {
    // Worked: MJD 0 gives j = 2400001, f = 2401414, g = 261, h = 1307, hence day 17, month 11 and
    // year 1858, the inverse of the mjd_of example. Floor division keeps this right for negative
    // MJDs.
    const int64_t j = mjd + 2400001;
    const int64_t f = j + 1401 + floor_div(floor_div(4 * j + 274277, 146097) * 3, 4) - 38;
    const int64_t e = 4 * f + 3;
    const int64_t g = floor_div(floor_mod(e, 1461), 4);
    const int64_t h = 5 * g + 2;
    *day = floor_div(floor_mod(h, 153), 5) + 1;
    *month = floor_mod(floor_div(h, 153) + 2, 12) + 1;
    *year = floor_div(e, 1461) - 4716 + (14 - *month) / 12;
}

// Both comparisons fail for NaN, so NaN is rejected as well.
bool mjd_in_range(double mjd) { return mjd > -2395520.0 && mjd < 1e9; }

// Bounded text writer: a piece that does not fit fails the whole text.
struct TextOut {
    // buf and size are the caller's; len counts bytes written so far, without the terminator.
    char* buf;
    size_t size;
    size_t len = 0;
    // Once false it stays false, so later pieces are skipped and a cut text is never reported as
    // complete.
    bool ok = true;
    template <class... A>
    void Put(const char* fmt, A... a) {
        if (!ok) return;
        int n;
        if constexpr (sizeof...(A) == 0)
            n = std::snprintf(buf + len, size - len, "%s", fmt);  // a plain line is text, not a format
        else
            n = std::snprintf(buf + len, size - len, fmt, a...);
        // n equal to the remaining room means snprintf cut the piece to leave space for the
        // terminator; treating it as failure keeps len below size.
        if (n < 0 || static_cast<size_t>(n) >= size - len) {
            ok = false;
            return;
        }
        len += static_cast<size_t>(n);
    }
};

// Parses a decimal number; false without digits.
bool parse_long(const char* s, const char** end, long* v) {
    char* e = nullptr;
    // Cleared first because strtol sets errno only on overflow, so a stale ERANGE would otherwise
    // reject a good number.
    errno = 0;
    const long x = std::strtol(s, &e, 10);
    // On failure *v and *end are left untouched.
    if (e == s || errno == ERANGE) return false;
    *v = x;
    *end = e;
    return true;
}

}  // namespace

// The process table is built at compile time, so there is nothing to set up; always 0.
int TLWLeapSec_Init(void) { return 0; }

// ------------------------------------------------------------------ calendar

int TLWLeapSec_YmdToMjd(int year, int month, int day, int32_t* mjd) {
    // Return codes: 1 for the year, 2 for the month, 3 for a day outside the month. With 3 the MJD
    // is still written, counted on from day 1: 2021-02-30 gives the MJD of 2021-03-02.
    if (year < -4699) return 1;
    if (month < 1 || month > 12) return 2;
    if (mjd) *mjd = static_cast<int32_t>(mjd_of(year, month, day));
    return days_in_month_valid(year, month, day) ? 0 : 3;
}

int TLWLeapSec_YmdToMjdF(int year, int month, int day, double* mjd) {
    int32_t m = 0;
    const int rc = TLWLeapSec_YmdToMjd(year, month, day, &m);
    // A result of 3 still writes the value, as in the integer version.
    if ((rc == 0 || rc == 3) && mjd) *mjd = m;
    return rc;
}

int TLWLeapSec_MjdToYmd(double mjd, int16_t* year, uint8_t* month, uint8_t* day, double* frac) {
    if (!mjd_in_range(mjd)) return -1;
    // floor, not truncation, so MJD -0.25 yields the date of MJD -1 with frac 0.75.
    const double fl = std::floor(mjd);
    int64_t y, m, d;
    civil_of(static_cast<int64_t>(fl), &y, &m, &d);
    if (year) *year = static_cast<int16_t>(y);
    if (month) *month = static_cast<uint8_t>(m);
    if (day) *day = static_cast<uint8_t>(d);
    if (frac) *frac = mjd - fl;
    return 0;
}

int TLWLeapSec_MjdToYdoy(double mjd, int16_t* year, int16_t* doy, double* frac) {
    if (!mjd_in_range(mjd)) return -1;
    const double fl = std::floor(mjd);
    int64_t y, m, d;
    civil_of(static_cast<int64_t>(fl), &y, &m, &d);
    if (year) *year = static_cast<int16_t>(y);
    // Day of year by subtracting the MJD of 1 January of the same year: 1 February gives 32.
    if (doy) *doy = static_cast<int16_t>(static_cast<int64_t>(fl) - mjd_of(y, 1, 1) + 1);
    if (frac) *frac = mjd - fl;
    return 0;
}

void TLWLeapSec_DayFracToHms(double f, uint8_t* hour, uint8_t* minute, double* sec) {
    // Each step takes off the part already counted; f = 0.75 gives hour 18, minute 0 and 0
    // seconds.
    const double h = std::floor(24.0 * f);
    const double m = std::floor(1440.0 * (f - h / 24.0));
    if (hour) *hour = static_cast<uint8_t>(h);
    if (minute) *minute = static_cast<uint8_t>(m);
    if (sec) *sec = 86400.0 * (f - h / 24.0 - m / 1440.0);
}

int TLWLeapSec_MjdToDecYear(double mjd, double* year) {
    if (!(mjd < 1e9) || mjd <= -2395520.0) return -1;
    const double fl = std::floor(mjd);
    const int64_t j = static_cast<int64_t>(fl) + 2400001;
    // g is the Gregorian correction in days, found with floor divisions; b/1461 then turns
    // four-year cycles of 1461 days into years, and the day fraction adds as a share of 365.25
    // days.
    const int64_t g = floor_div(floor_div(floor_div(4 * j - 17918, 146097) * 6, 4) + 1, 2);
    const int64_t b = 4 * (j + g - 37);
    if (year) *year = static_cast<double>(b) / 1461.0 - 4712.0 + (mjd - fl) / 365.25;
    return 0;
}

void TLWLeapSec_GpsToMjd(int16_t week, double sec, int32_t* mjd, double* frac) {
    // Flooring the day count lets sec run outside one week: week 0 with sec -1 gives the MJD
    // before the GPS epoch and frac just under 1.
    const double x = sec / 86400.0;
    const double fl = std::floor(x);
    if (mjd) *mjd = static_cast<int32_t>(fl) + 7 * week + TLW_MJD_GPS_EPOCH;
    if (frac) *frac = x - fl;
}

int TLWLeapSec_GpsToMjdRc(int16_t week, double sec, int32_t* mjd, double* frac) {
    TLWLeapSec_GpsToMjd(week, sec, mjd, frac);
    return 0;
}

void TLWLeapSec_MjdToGps(int32_t mjd, double frac, int16_t* week, double* sec) {
    // Example: 10 days and frac 0.5 after the GPS epoch give week 1 and sec 3.5*86400 = 302400.
    const int32_t a = mjd - TLW_MJD_GPS_EPOCH;
    const int32_t w = a / 7;
    if (week) *week = static_cast<int16_t>(w);
    if (sec) *sec = (a - 7 * w + frac) * 86400.0;
}

namespace {
void normalise_week(int32_t* week, double* sec) {
    // Example: sec 604805 becomes week+1 and sec 5; sec -1 becomes week-1 and sec 604799.
    if (*sec >= 0.0 && *sec < GNSS_SECONDS_PER_WEEK) return;
    const double k = std::floor(*sec / GNSS_SECONDS_PER_WEEK);
    *week += static_cast<int32_t>(k);
    *sec -= k * GNSS_SECONDS_PER_WEEK;
}
}  // namespace

void TLWLeapSec_UtcToGps(const TLWDateTime* utc, TLWGpsTime* gps) {
    if (!utc || !gps) return;
    int32_t mjd = 0;
    // The return code is not checked: an out-of-month day still yields a counted-on MJD, and a bad
    // year or month leaves mjd at 0.
    TLWLeapSec_YmdToMjd(utc->year, utc->month, utc->day, &mjd);
    // Hour, minute and second fold into a fraction of the UTC day; until the offset is added, sec
    // is UTC counted on the GPS week scale.
    const double frac = (((utc->second + utc->fraction) / 60.0 + utc->minute) / 60.0 + utc->hour) / 24.0;
    int16_t w16 = 0;
    double sec = 0.0;
    TLWLeapSec_MjdToGps(mjd, frac, &w16, &sec);
    int32_t week = w16;
    // The table is keyed on the UTC second of each change, so looking the
    // offset up at the UTC instant is exact, also in the first second after
    // a leap second.
    sec += TLWLeapSec_GetGpsUtcSec(week, sec);
    // Adding the offset can push sec past the end of the week.
    normalise_week(&week, &sec);
    gps->week = static_cast<int16_t>(week);
    gps->sec = sec;
}

int TLWLeapSec_UtcToGpsRc(const TLWDateTime* utc, TLWGpsTime* gps) {
    TLWLeapSec_UtcToGps(utc, gps);
    return 0;
}

int TLWLeapSec_NowGps(TLWGpsTime* gps) {
    TLWDateTime now{};
    // A failed clock read is passed on and *gps is not written.
    const int rc = TLWGetUtcDateTime(&now);
    if (rc != 0) return rc;
    TLWLeapSec_UtcToGps(&now, gps);
    return 0;
}

// ------------------------------------------------------------------- lookups

int leap_gps_utc_in(const LeapTable* t, int32_t week, double sec) {
    // Entries are newest first, so the first one at or before the time is the one in force; before
    // the oldest entry the result is 0. Entry week/sec are GPS time, so the argument is compared
    // as GPS time.
    for (const LeapEntry* e = load_acquire(t->entries); e; e = load_acquire(e->next)) {
        if (e->week < week || (e->week == week && sec >= e->sec)) return load_acquire(e->tai_utc) - 19;
    }
    return 0;
}

int TLWLeapSec_GetGpsUtc(int32_t week, double sec) { return leap_gps_utc_in(&g_table, week, sec); }

// The week is narrowed to 16 bits before the lookup.
int TLWLeapSec_GpsUtc(int32_t week, double sec) { return TLWLeapSec_GetGpsUtc(static_cast<int16_t>(week), sec); }

int TLWLeapSec_GetGpsUtcSec(int32_t week, double sec) {
    // Counts UTC seconds since the NTP epoch, the same key as e->ntp, so the argument is read as a
    // UTC time given in GPS week and seconds.
    const int64_t ntp =
        static_cast<int64_t>(week) * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(std::floor(sec)) + TLW_NTP_GPS_EPOCH;
    for (const LeapEntry* e = load_acquire(g_table.entries); e; e = load_acquire(e->next))
        if (e->ntp <= ntp) return load_acquire(e->tai_utc) - 19;
    return 0;
}

void TLWLeapSec_ExpiryGps(int32_t* week, double* sec) {
    // Whole days from the GPS epoch to the expiry day; the time of day is dropped, so sec is
    // always a multiple of 86400.
    const int64_t d = static_cast<int64_t>(std::floor(load_acquire(g_table.expiry_mjd))) - TLW_MJD_GPS_EPOCH;
    if (week) *week = static_cast<int32_t>(d / 7);
    if (sec) *sec = static_cast<double>((d % 7) * kDay);
}

void TLWLeapSec_ExpiryDate(int* year, int* month, int* day) {
    int64_t y, m, d;
    civil_of(static_cast<int64_t>(std::floor(load_acquire(g_table.expiry_mjd))), &y, &m, &d);
    if (year) *year = static_cast<int>(y);
    if (month) *month = static_cast<int>(m);
    if (day) *day = static_cast<int>(d);
}

void TLWLeapSec_LastChangeDate(int* year, int* month, int* day) {
    int64_t y = 0, m = 0, d = 0;
    const LeapEntry* e = load_acquire(g_table.entries);
    if (e) {
        // Walks from the newest entry through the run of older entries that share its TAI-UTC and
        // stops at the oldest of that run.
        for (const LeapEntry* n = load_acquire(e->next); n && load_acquire(n->tai_utc) == load_acquire(e->tai_utc);
             n = load_acquire(e->next))
            e = n;
        // ntp - 1 is the last second before the step, so the date is the last day under the old
        // offset; a step at 00:00 of 1 January reports 31 December.
        civil_of(floor_div(e->ntp - 1, kDay) + TLW_MJD_NTP_EPOCH, &y, &m, &d);
    }
    if (year) *year = static_cast<int>(y);
    if (month) *month = static_cast<int>(m);
    if (day) *day = static_cast<int>(d);
}

// ------------------------------------------------------------------- changes

int leap_install_into(LeapTable* dst, LeapTable* parsed, LeapEntry** old_list) {
    *old_list = nullptr;
    // A table without entries is never installed and stays with its caller.
    if (!parsed->entries) return 1;
    const LeapEntry* cur = dst->entries;
    // Newer means a later expiry, an empty current list, or a newest change later than the current
    // one; a table with the same expiry and the same latest change is refused.
    const bool newer = parsed->expiry_ntp > dst->expiry_ntp || !cur || cur->ntp < parsed->entries->ntp;
    if (!newer) return 1;
    // Each field is stored with release order because lookups read them without the mutex;
    // TLWLeapSec_Install calls this under g_mutex, so plain reads of dst are enough here.
    store_release(dst->expiry_ntp, parsed->expiry_ntp);
    store_release(dst->update_ntp, parsed->update_ntp);
    store_release(dst->expiry_mjd, parsed->expiry_mjd);
    store_release(dst->update_mjd, parsed->update_mjd);
    for (int i = 0; i < 5; ++i) store_release(dst->hash[i], parsed->hash[i]);
    *old_list = dst->entries;
    store_release(dst->entries, parsed->entries);
    // Zeroing parsed hands its list over, so a later TLWLeapSec_FreeTable on it frees nothing; on
    // refusal parsed keeps its list.
    std::memset(parsed, 0, sizeof *parsed);
    return 0;
}

int TLWLeapSec_Install(LeapTable* parsed) {
    if (!parsed) return -1;
    // Only writers lock; readers run concurrently, which is why the replaced list is retired
    // instead of freed.
    TLWLocalMutexGuard lock(&g_mutex);
    LeapEntry* old = nullptr;
    const int rc = leap_install_into(&g_table, parsed, &old);
    // retire ignores a null or built-in list.
    retire(old);
    return rc;
}

LeapTable TLWLeapSec_TestKeepTable() {
    TLWLocalMutexGuard lock(&g_mutex);
    // The copy shares the entry list with the process table; no entries are duplicated.
    return g_table;
}

void TLWLeapSec_TestRestoreTable(const LeapTable& kept) {
    TLWLocalMutexGuard lock(&g_mutex);
    LeapEntry* old = g_table.entries;
    store_release(g_table.expiry_ntp, kept.expiry_ntp);
    store_release(g_table.update_ntp, kept.update_ntp);
    store_release(g_table.expiry_mjd, kept.expiry_mjd);
    store_release(g_table.update_mjd, kept.update_mjd);
    for (int i = 0; i < 5; ++i) store_release(g_table.hash[i], kept.hash[i]);
    store_release(g_table.entries, kept.entries);
    // Restoring the list already in place must not record it as retired while it is in use.
    if (old != kept.entries) retire(old);
}

int leap_add_announced_to(LeapTable* t, int year, int month, int v, int w, int exp_year, int exp_month) {
    // Returns -1 for bad months or years before 1900, 1 when neither the list nor the expiry
    // changes, 0 otherwise.
    if (month < 1 || month > 12 || year < 1900 || exp_month < 1 || exp_month > 12 || exp_year < 1900) return -1;
    // 00:00 UTC of the first day of the month after (year, month).
    const int64_t mjd = month == 12 ? mjd_of(year + 1, 1, 1) : mjd_of(year, month + 1, 1);
    const int64_t ntp = mjd_to_ntp(mjd);
    const int64_t days = mjd - TLW_MJD_GPS_EPOCH;
    int32_t week = static_cast<int32_t>(floor_div(days, 7));
    // v is added so that sec is the GPS time of the step, matching how TLWLeapSec_ParseLsList
    // fills entry->sec.
    double sec = static_cast<double>(floor_mod(days, 7) * kDay + v);
    normalise_week(&week, &sec);
    const int32_t tai = v + 19;

    bool changed = false;
    LeapEntry* prev = nullptr;
    // Walk newest first: an entry at the same instant has its offset rewritten in place; the first
    // older entry marks where the new one goes, directly in front of it.
    for (LeapEntry* e = t->entries; e; prev = e, e = e->next) {
        if (e->ntp == ntp) {
            if (e->tai_utc != tai) {
                store_release(e->tai_utc, tai);
                changed = true;
            }
            break;
        }
        if (e->ntp < ntp) {
            // With v equal to w and the older entry already at this offset, no entry is added.
            if (v == w && e->tai_utc == tai) break;
            // Marked allocated so free_entries and retire handle it, even when its next is a
            // built-in entry; a failed allocation leaves the list as it was.
            auto* n = new (std::nothrow) LeapEntry{ntp, tai, week, sec, e, 1};
            if (!n) break;
            // The entry is complete before it is linked, so a reader sees it whole or not at all.
            if (prev)
                store_release(prev->next, n);
            else
                store_release(t->entries, n);
            changed = true;
            break;
        }
    }

    // 00:00 UTC of the last day of (exp_year, exp_month).
    const int64_t exp_mjd = (exp_month == 12 ? mjd_of(exp_year + 1, 1, 1) : mjd_of(exp_year, exp_month + 1, 1)) - 1;
    const int64_t exp_ntp = mjd_to_ntp(exp_mjd);
    // Without a change to the list the expiry only moves forward.
    if (!changed && exp_ntp <= t->expiry_ntp) return 1;
    store_release(t->expiry_ntp, exp_ntp);
    store_release(t->expiry_mjd, static_cast<double>(exp_mjd));
    // Both update stamps move on by one second to mark the change.
    store_release(t->update_ntp, t->update_ntp + 1);
    store_release(t->update_mjd, t->update_mjd + 1.0 / kDay);
    store_release(t->hash[0], uint32_t{0});
    return 0;
}

int TLWLeapSec_AddAnnounced(int year, int month, int v, int w, int exp_year, int exp_month) {
    // Lookups keep running meanwhile; each step of leap_add_announced_to leaves the list readable.
    TLWLocalMutexGuard lock(&g_mutex);
    return leap_add_announced_to(&g_table, year, month, v, w, exp_year, exp_month);
}

// ------------------------------------------------------ leap-seconds.list text

int TLWLeapSec_ParseLsList(LeapTable* target, const char* text, size_t len) {
    // Returns -1 without target, -40 without text, -45 on allocation failure or a missing or
    // mismatched hash, -46 or -47 when the last-update or expiry line is missing, 1 when the
    // digest equals target's hash, 0 when target was replaced.
    if (!target) return -1;
    if (!text || len == 0) return -40;
    Sha1 sha;
    LeapEntry* head = nullptr;
    int64_t update = 0, expiry = 0;
    uint32_t words[5] = {0, 0, 0, 0, 0};
    bool have_hash = false, alloc_failed = false;

    size_t pos = 0;
    while (pos < len && !alloc_failed) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && text[end] != '\0') ++end;
        size_t n = end - pos;
        // A CR is dropped only before a LF, so CRLF and LF line ends parse the same.
        if (n > 0 && end < len && text[end] == '\n' && text[end - 1] == '\r') --n;
        const size_t next = end + 1;
        if (n > 63) n = 63;  // only the first 63 characters count
        char line[64];
        std::memcpy(line, text + pos, n);
        line[n] = '\0';
        // The rest of an over-long line is skipped, not carried into the next line.
        pos = next;
        if (n == 0) continue;

        if (line[0] == '#') {
            // "#$" carries the last update and "#@" the expiry as NTP seconds, "#h" the five hash
            // words; any other comment line is ignored and not hashed.
            if (line[1] == '$' || line[1] == '@') {
                const char* e;
                long v;
                // A zero or unreadable value is neither kept nor hashed.
                if (parse_long(line + 2, &e, &v) && v != 0) {
                    (line[1] == '$' ? update : expiry) = v;
                    hash_number(sha, v);
                }
            } else if (line[1] == 'h') {
                have_hash = true;
                const char* p = line + 2;
                // Reads up to five hex words; missing ones stay 0.
                for (int i = 0; i < 5; ++i) {
                    char* e = nullptr;
                    const unsigned long x = std::strtoul(p, &e, 16);
                    if (e == p) break;
                    words[i] = static_cast<uint32_t>(x);
                    p = e;
                }
            }
            continue;
        }

        const char* e;
        long ntp, tai;
        // A data line needs a nonzero NTP count followed by a blank and more text; other lines are
        // skipped without hashing.
        if (!parse_long(line, &e, &ntp) || ntp == 0 || (*e != ' ' && *e != '\t') || e[1] == '\0') continue;
        // tai must fit int32_t with room to subtract 19 without overflow.
        if (!parse_long(e + 1, &e, &tai) || tai < INT32_MIN + 19 || tai > INT32_MAX) continue;
        // Hashed before the date check below, so a line dropped for its date still counts in the
        // digest.
        hash_number(sha, ntp);
        hash_number(sha, tai);
        const int64_t days = floor_div(ntp, kDay) - 29224;
        // Lines whose day count falls outside this range get no entry.
        if (days < 0 || days > 2147439403) continue;
        auto* entry = new (std::nothrow) LeapEntry;
        if (!entry) {
            alloc_failed = true;
            break;
        }
        entry->ntp = ntp;
        entry->tai_utc = static_cast<int32_t>(tai);
        entry->week = static_cast<int32_t>(days / 7);
        // The GPS second of the step within its week: time of day plus day of week in seconds,
        // plus GPS-UTC; a step at 00:00 of day 3 with tai 20 gives 259201.
        entry->sec = (static_cast<double>(floor_mod(ntp, kDay)) / kDay + static_cast<double>(days % 7)) * kDay +
                     static_cast<double>(tai - 19);
        entry->allocated = 1;
        // Prepending reverses file order, so a file listed oldest first becomes the newest-first
        // list the lookups need.
        entry->next = head;
        head = entry;
    }

    uint32_t digest[5];
    sha.Final(digest);
    // Nothing is kept unless the text matches its own hash.
    if (alloc_failed || !have_hash || std::memcmp(digest, words, sizeof digest) != 0) {
        free_entries(head);
        return -45;
    }
    if (update == 0 || expiry == 0) {
        free_entries(head);
        return update == 0 ? -46 : -47;
    }
    // Same hash means the same content: target keeps its list and the new one is freed.
    if (std::memcmp(target->hash, digest, sizeof digest) == 0) {
        free_entries(head);
        return 1;
    }
    // Frees only target's allocated entries; built-in entries are never freed.
    free_entries(target->entries);
    target->expiry_ntp = expiry;
    target->update_ntp = update;
    target->expiry_mjd = ntp_to_mjd(expiry);
    target->update_mjd = ntp_to_mjd(update);
    target->entries = head;
    std::memcpy(target->hash, digest, sizeof digest);
    return 0;
}

int read_lsf_file(LeapTable* target, const char* path) {
    // Returns -2 without target, -3 without path, -10 for a missing file, -20 without permission,
    // -30 for other open errors (also printed), -31 to -34 for stat, size, memory and short read;
    // otherwise the parser's result.
    if (!target) return -2;
    if (!path || !*path) return -3;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        // errno is saved because fprintf may change it before perror reports it.
        const int err = errno;
        if (err == ENOENT) return -10;
        if (err == EACCES) return -20;
        std::fprintf(stderr, "Error in read_lsf_file(%s):\n", path);
        errno = err;
        std::perror("read_lsf_file");
        return -30;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) {
        std::fclose(f);
        return -31;
    }
    if (st.st_size > TLW_LEAPSEC_MAX_FILE) {
        std::fclose(f);
        return -32;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // At least one byte so an empty file still gets a buffer; the parser then rejects the zero
    // length with -40.
    char* buf = static_cast<char*>(std::malloc(size ? size : 1));
    if (!buf) {
        std::fclose(f);
        return -33;
    }
    const size_t got = std::fread(buf, 1, size, f);
    std::fclose(f);
    const int rc = got < size ? -34 : TLWLeapSec_ParseLsList(target, buf, size);
    std::free(buf);
    return rc;
}

namespace {
// Warning texts of a failed load, then the install of a good one.
int install_parsed(int rc, LeapTable* parsed, const char* path) {
    // A failed parse leaves parsed untouched, so there is nothing to free.
    if (rc < 0) {
        if (path)
            std::fprintf(stderr, "WARNING: corrupt/missing leapseconds file '%s', rc=%i\n", path, rc);
        else
            std::fprintf(stderr, "WARNING: currupt leapseconds file, rc=%i\n", rc);
        return rc;
    }
    // A table without entries is freed and reported as -2.
    if (!parsed->entries) {
        if (path)
            std::fprintf(stderr, "WARNING: empty leapseconds file %s\n", path);
        else
            std::fprintf(stderr, "WARNING: empty leapseconds file\n");
        TLWLeapSec_FreeTable(parsed);
        return -2;
    }
    // 0 when installed, 1 when the process table is at least as new.
    rc = TLWLeapSec_Install(parsed);
    TLWLeapSec_FreeTable(parsed);  // nothing left when installed
    return rc;
}
}  // namespace

int TLWLeapSec_UpdateFromLsList(const char* text, size_t len) {
    if (!text || len == 0) return -1;
    // Starts zeroed, so the parser finds no earlier list to free.
    LeapTable parsed{};
    return install_parsed(TLWLeapSec_ParseLsList(&parsed, text, len), &parsed, nullptr);
}

int TLWLeapSec_LoadLsFile(const char* path) {
    if (!path || !*path) return -1;
    LeapTable parsed{};
    return install_parsed(read_lsf_file(&parsed, path), &parsed, path);
}

// Returns -1 on bad arguments, allocation failure or text that does not fit; after a failure that
// occurs once writing has begun, buf holds an empty string.
int TLWLeapSec_WriteLsList(const LeapTable* t, char* buf, size_t size, size_t* len) {
    if (!t || !buf || size == 0 || !len) return -1;
    std::vector<const LeapEntry*> oldest_first;
    try {
        // Pointers are collected first, in list order (newest first), so the lines can be written
        // in reverse.
        for (const LeapEntry* e = load_acquire(t->entries); e; e = load_acquire(e->next)) oldest_first.push_back(e);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    Sha1 sha;
    TextOut out{buf, size};
    const long update = static_cast<long>(load_acquire(t->update_ntp));
    const long expiry = static_cast<long>(load_acquire(t->expiry_ntp));
    out.Put("#\tThis leap-seconds.list file is like IERS Bulletin C\n#\n");
    out.Put("#\tlast update\n#$\t%ld\n", update);
    out.Put("#\texpires\n#@\t%ld\n", expiry);
    out.Put("#\n#NTP Time       DTAI # GPS_wn GPS_t\n");
    // The digest covers update, expiry and then each ntp and TAI-UTC in written order, the order
    // in which TLWLeapSec_ParseLsList hashes them on reading, so the output parses back with a
    // matching hash.
    hash_number(sha, update);
    hash_number(sha, expiry);
    // Walks the collected pointers backwards, so the text lists the oldest change first.
    for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) {
        const LeapEntry* e = *it;
        const int tai = load_acquire(e->tai_utc);
        out.Put("%ld      %i   # %4u % 7.0f\n", static_cast<long>(e->ntp), tai, static_cast<unsigned>(e->week), e->sec);
        hash_number(sha, static_cast<long>(e->ntp));
        hash_number(sha, tai);
    }
    uint32_t d[5];
    sha.Final(d);
    out.Put("#\thash value\n#h\t%08x %08x %08x %08x %08x\n", d[0], d[1], d[2], d[3], d[4]);
    if (!out.ok) {
        // No partial text is left behind.
        buf[0] = '\0';
        return -1;
    }
    *len = out.len;
    return 0;
}

int TLWLeapSec_ExportLsList(char* buf, size_t size, size_t* len) {
    if (!buf || size == 0 || !len) return -1;
    // The lock keeps the list from changing between the walk and the hashing.
    TLWLocalMutexGuard lock(&g_mutex);
    return TLWLeapSec_WriteLsList(&g_table, buf, size, len);
}

void TLWLeapSec_FreeTable(LeapTable* t) {
    if (!t) return;
    // Only allocated entries are freed; zeroing leaves t empty, so a second call does nothing.
    free_entries(t->entries);
    std::memset(t, 0, sizeof *t);
}
