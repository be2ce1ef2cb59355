// Rotating output files and the search for input files.
#include <sys/stat.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "kx_fio/kx_fio.h"
#include "kx_fio_internal.h"
#include "system/tlw_sys_clock.h"

using namespace kxfio;

namespace {

// True when a hooks table is installed and its own_file entry is set. The hook then owns the FILE
// pointer, so the code here skips its own fopen and fclose and judges success only by c->file.
bool own_file(const kx_fio_control* c) { return c->hooks && c->hooks->own_file; }

// The pointer-to-member picks which hook to run. A missing hooks table or a null entry means
// nothing is called.
void call_hook(kx_fio_control* c, kx_fio_hook_fn kx_fio_hooks::*member) {
    if (c->hooks && c->hooks->*member) (c->hooks->*member)(c);
}

// fopen mode with "t" or "b".
void open_mode(const kx_fio_control* c, const char* base, char* out) {
    // out must hold at least 8 bytes, and snprintf truncates to that. For example, base "a+" with
    // KX_FIO_TEXT set gives "a+t", and without it gives "a+b".
    snprintf(out, 8, "%s%s", base, (c->flags & KX_FIO_TEXT) ? "t" : "b");
}

void report_open_error(const char* name) {
    // errno is read here, straight after the failed fopen, so the message shows that failure's
    // cause.
    if (kx_fio_debug) fprintf(stderr, "Error opening Next Output File \"%s\": %s\n", name, strerror(errno));
}

// Re-opens the current file after the re-open period; 0 or 100.
int reopen_current(kx_fio_control* c, double sow) {
    // An owned file is left alone. Otherwise the close hook runs, the file is closed, and it is
    // opened again in the same mode as a first open.
    if (own_file(c)) return 0;
    if (kx_fio_debug) fprintf(stderr, "kx_fio: closing/re-opening file: %s\n", c->name);
    call_hook(c, &kx_fio_hooks::close);
    if (c->file) fclose(c->file);
    char m[8];
    open_mode(c, c->mode == 0 ? "a+" : "r+", m);
    c->file = fopen(c->name, m);
    // The reopen time is reset before the failure check, so a failed re-open also waits a full
    // period before the next try.
    c->reopen_time = static_cast<int64_t>(sow);
    if (!c->file) {
        report_open_error(c->name);
        return 100;
    }
    // "r+" starts at offset 0. The seek puts new records after the old content instead of over it.
    // "a+" appends by itself.
    if (c->mode != 0) fseek(c->file, 0, SEEK_END);
    return 0;
}

// Rewrites the first two characters of the suffix as the two-digit year.
void year_suffix_at(char* suffix, int64_t week, double sow) {
    int64_t year = 0, doy = 0, h = 0, m = 0;
    double s = 0.0;
    gps_to_ydoyhms(week, sow, &year, &doy, &h, &m, &s);
    // The third character is read before snprintf overwrites the buffer. A suffix shorter than
    // three characters gives 0, which ends the string after the two digits. suffix must have room
    // for 8 bytes.
    const char third = strlen(suffix) >= 3 ? suffix[2] : 0;
    snprintf(suffix, 8, "%02d%c", static_cast<int>(year % 100), third);
}

// The order matches the kWhat message table below. Only kExisting makes kx_open_nextprev_file
// return 1.
enum OpenState { kNew, kOverwritten, kEmpty, kExisting };

}  // namespace

// Always returns 0. The close hook runs even for an owned file, but only a file this code opened
// is closed and cleared; an owned c->file stays set.
int kx_close_fio_file(kx_fio_control* c) {
    if (!c || !c->file) return 0;
    call_hook(c, &kx_fio_hooks::close);
    if (!own_file(c) && c->file) {
        fclose(c->file);
        c->file = nullptr;
    }
    return 0;
}

// Keeps the current file while the time still falls inside it, re-opening it after reopen_period
// seconds. Otherwise it closes the file, builds the next name, and opens it. Returns 0 when the
// file is kept, 1 for an existing non-empty file, and 2 for a new, overwritten or empty one. It
// returns 100 on a null control or open failure, and 101 when the owner text overflows.
int kx_open_nextprev_file(kx_fio_control* c, int64_t week, char* previous_name, const char* owner_extra,
                          int year_suffix, int backward, double sow) {
    if (!c) return 100;
    if (kx_fio_debug) {
        if (c->num_files == 0) fprintf(stderr, "kx_fio: kx_open_nextprev_file init\n");
        kx_dump_fio_control(c);
        fprintf(stderr, "kx_fio: finding file for week=%ld, time=%010.3f ...\n", static_cast<long>(week), sow);
    }
    normalize(&week, &sow);
    // This is the number of seconds left until the current file's end. Subtracting 0.01 makes a
    // time exactly at the end count as past it: with end_time 3600 in the same week and sow 3600,
    // remaining is -0.01.
    double remaining = static_cast<double>(c->end_week - week) * GNSS_WEEK_SECONDS + (c->end_time - sow) - 0.01;
    if (backward) remaining = -remaining;
    bool closed = false;
    if (c->file && c->num_files != 0) {
        // new_file_time is in minutes; zero or less means one day. With 15 the limit is 900 s.
        // More than a whole file length left means the time lies before this file, which also
        // forces a switch.
        const double limit = c->new_file_time > 0 ? static_cast<double>(c->new_file_time) * 60.0 : 86400.0;
        // A file that never ends stays for every time.
        const bool outdated = c->end_week != KX_FIO_NEVER_WEEK && (remaining > limit || remaining < 0.0);
        if (!outdated) {
            if (previous_name) previous_name[0] = 0;
            if (c->reopen_period > 0) {
                // Seconds since the last open or re-open. Going backward, the sign is flipped so
                // that the same range test applies.
                double elapsed = std::floor(sow - static_cast<double>(c->reopen_time));
                if (backward) elapsed = -elapsed;
                if (elapsed < 0.0 || elapsed > static_cast<double>(c->reopen_period)) return reopen_current(c, sow);
            }
            return 0;
        }
        if (c->num_files > 0) {
            // The finished file's name goes to the caller. On every other path previous_name is
            // emptied.
            if (previous_name) copy_cut(previous_name, c->name, KX_FIO_NAME_SIZE - 1);
            kx_close_fio_file(c);
            closed = true;
        }
    }
    if (!closed && previous_name) previous_name[0] = 0;

    NameBuf owner;
    owner.add(c->owner, strnlen(c->owner, sizeof(c->owner)));
    if (owner_extra) owner.add(owner_extra, strlen(owner_extra));
    // Overflow is checked before any name is built, so the control keeps its old name.
    if (owner.overflow) return 101;

    const int64_t len = c->new_file_time;
    // A year_suffix of 2 always rewrites the suffix. A value of 1 rewrites it only for files that
    // are not 1 to 59 minutes long.
    if (year_suffix == 2 || (year_suffix == 1 && !(len >= 1 && len <= 59))) year_suffix_at(c->suffix, week, sow);

    int64_t hour = 0;
    // make_dirs is 1 here, and the session hour comes back in hour. Any nonzero result is reported
    // as an open error.
    if (build_control_name(c, week, sow, len, owner.b, c->suffix, c->name, 1, &hour) != 0) {
        report_open_error(c->name);
        return 100;
    }
    if (c->hooks && c->hooks->long_name && c->hooks->long_name->fn) {
        int64_t split_minute = 0;
        // For files shorter than an hour, the minute inside the hour is rounded to the nearest
        // minute and then cut down to a multiple of len. For example, 1000 s gives 17.17, so 17,
        // and with len 15 that becomes 15. Longer files use minute 0.
        if (len < 60) {
            const double m = std::floor(std::fmod(sow, 3600.0) / 60.0 + 0.5);
            split_minute = static_cast<int64_t>(m);
            if (len > 0) split_minute -= split_minute % len;
        }
        if (c->hooks->long_name->fn(c, week, hour, split_minute, len, c->hooks->long_name->value, sow) > 0 &&
            kx_fio_debug)
            fprintf(stderr, "kx_fio: using long output filename: %s\n", c->name);
    }
    // Going backward, the end moves back by one file length (15 minutes is 900 s). normalize
    // carries any borrow into the week.
    if (backward && len > 0) {
        c->end_time -= static_cast<double>(len) * 60.0;
        normalize(&c->end_week, &c->end_time);
    }
    // The session letter is uppercase: hour 0 gives 'A' and hour 23 gives 'X'.
    c->ses[0] = static_cast<char>('A' + hour);
    c->ses[1] = 0;

    OpenState state = kNew;
    struct stat st;
    const bool exists = stat(c->name, &st) == 0;
    if (!exists) {
        // Modes 1 and 2 open with "r+", which fails on a missing file, so the file is created
        // empty first.
        if (c->mode == 1 || c->mode == 2) {
            if (FILE* f = fopen(c->name, "a+")) fclose(f);
        }
    } else if (c->mode == 2) {
        // Mode 2 truncates an existing file, which then counts as new for the header.
        if (FILE* f = fopen(c->name, "w+")) fclose(f);
        state = kOverwritten;
    } else {
        // An empty existing file gets the open_new hook, just like a missing one.
        state = st.st_size == 0 ? kEmpty : kExisting;
    }
    if (!own_file(c)) {
        char m[8];
        open_mode(c, c->mode == 0 ? "a+" : "r+", m);
        if (kx_fio_debug) fprintf(stderr, "kx_fio: opening file: %s (%s)\n", c->name, m);
        c->file = fopen(c->name, m);
        if (!c->file) {
            report_open_error(c->name);
            return 100;
        }
        // Update mode keeps what is there: a header goes only into a new
        // or empty file, records go after the old content.
        if (state == kExisting && c->mode == 1) fseek(c->file, 0, SEEK_END);
    }
    // An owned file always gets open_new. Only a non-empty existing file that this code opened
    // gets open_existing.
    if (state == kExisting && !own_file(c))
        call_hook(c, &kx_fio_hooks::open_existing);
    else
        call_hook(c, &kx_fio_hooks::open_new);
    // After its hook has run, an owned file must have c->file set, or this counts as a failure.
    if (own_file(c) && !c->file) return 100;
    if (kx_fio_debug) {
        static const char* const kWhat[] = {"non-existing", "overwriting", "zero size", "already existing"};
        fprintf(stderr, "kx_fio: opened next (%s) file: %s\n", kWhat[state], c->name);
    }
    c->num_files++;
    // The re-open period counts from this open.
    c->reopen_time = static_cast<int64_t>(sow);
    return state == kExisting ? 1 : 2;
}

int kx_open_next_file(kx_fio_control* c, int64_t week, char* previous_name, const char* owner_extra, int year_suffix,
                      double sow) {
    // Forward search: backward is 0.
    return kx_open_nextprev_file(c, week, previous_name, owner_extra, year_suffix, 0, sow);
}

int kx_open_prev_file(kx_fio_control* c, int64_t week, char* previous_name, const char* owner_extra, int year_suffix,
                      double sow) {
    // Backward search: backward is 1, so the end time moves back one file length after each
    // switch.
    return kx_open_nextprev_file(c, week, previous_name, owner_extra, year_suffix, 1, sow);
}

void kx_ydoy_secs_to_gps(int64_t* week, double* sow, int64_t year, int64_t day, double seconds_of_day) {
    // The seconds of the day are split into hour, minute and seconds. For example, 3725.5 gives
    // hour 1, rest 125.5, minute 2 and 5.5 s. Null outputs are skipped.
    const int64_t hour = static_cast<int64_t>(std::floor(seconds_of_day / 3600.0));
    const double rest = seconds_of_day - static_cast<double>(hour) * 3600.0;
    const int64_t minute = static_cast<int64_t>(std::floor(rest / 60.0));
    int64_t w = 0;
    double s = 0.0;
    to_gps(year, day, hour, minute, rest - static_cast<double>(minute) * 60.0, &w, &s);
    if (week) *week = w;
    if (sow) *sow = s;
}

int kx_file_size(const char* path) {
    struct stat st;
    // Returns -1 for a null path or a failed stat. Otherwise the size is narrowed to int.
    if (!path || stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_size);
}

// ------------------------------------------------------------ input search

namespace {

// Hour of a session letter; an invalid letter becomes "A" (hour 0).
int64_t session_hour(kx_fio_control* c) {
    // Letters 'a' to 'x' and 'A' to 'X' map to hours 0 to 23. Any other value is rewritten to "A"
    // in the control.
    const char s = c->ses[0];
    if (s >= 'a' && s <= 'x') return s - 'a';
    if (s >= 'A' && s <= 'X') return s - 'A';
    c->ses[0] = 'A';
    c->ses[1] = 0;
    return 0;
}

void init_year(kx_fio_control* c) {
    // A year already set is kept. Otherwise the year is taken from the current UTC clock.
    if (c->year != 0) return;
    TLWUtcTime now{};
    TLWClockUtc(&now);
    const int64_t days = now.sec / 86400;  // since 1970-01-01
    int64_t w = 0, y = 0, doy = 0, h = 0, m = 0;
    double sow = 0.0, s = 0.0;
    // 1970-01-01 is 3657 days before the GPS epoch.
    w = (days - 3657) / 7;
    // The days left over after whole weeks become seconds of the week.
    sow = static_cast<double>((days - 3657) - 7 * w) * 86400.0;
    normalize(&w, &sow);
    gps_to_ydoyhms(w, sow, &y, &doy, &h, &m, &s);
    // A day of year later than today's must belong to last year. For example, with today at day
    // 10, a control day of 300 gives the previous year.
    c->year = c->day > doy ? y - 1 : y;
}

// Next (or previous) session from the kept end time; the letter keeps its case.
void advance_session(kx_fio_control* c, int64_t end_week, double end_time, bool backward) {
    // The letter's case is kept. A letter outside both ranges gives lowercase.
    const bool upper = c->ses[0] >= 'A' && c->ses[0] <= 'X';
    const bool lower = c->ses[0] >= 'a' && c->ses[0] <= 'x';
    const char base = upper ? 'A' : 'a';
    const int64_t old_year = c->year, old_day = c->day;
    const char old_ses = c->ses[0];
    if (!backward) {
        int64_t y = 0, d = 0, h = 0, m = 0;
        double s = 0.0;
        // Forward, the next session starts where the last one ended, so year, day and hour come
        // from that end time.
        gps_to_ydoyhms(end_week, end_time, &y, &d, &h, &m, &s);
        c->year = y;
        c->day = d;
        c->ses[0] = static_cast<char>((upper || lower ? base : 'a') + h);
    } else {
        int64_t h = (upper || lower) ? c->ses[0] - base : 0;
        // Backward, the hour steps down. Below 0 it wraps to 23 of the previous day, and before
        // day 1 to the last day of the previous year. Here a year divisible by 4 is taken to have
        // 366 days.
        if (--h < 0) {
            h = 23;
            if (--c->day < 1) {
                --c->year;
                c->day = (c->year % 4 == 0) ? 366 : 365;
            }
        }
        c->ses[0] = static_cast<char>((upper || lower ? base : 'a') + h);
    }
    c->ses[1] = 0;
    if (kx_fio_debug >= 2) {
        if (old_year != c->year)
            fprintf(stderr, "kx_fio: adjust year  %4ld  -> %ld\n", static_cast<long>(old_year),
                    static_cast<long>(c->year));
        if (old_day != c->day)
            fprintf(stderr, "kx_fio: adjust day    %03ld  -> %03ld\n", static_cast<long>(old_day),
                    static_cast<long>(c->day));
        fprintf(stderr, "kx_fio: adjust session '%c' -> '%c'\n", old_ses, c->ses[0]);
    }
}

// Name of the session's file of one length at the kept minute and second;
// the control's end is set by it.
bool session_name(kx_fio_control* c, int64_t length, const char* suffix, int64_t minute, double sec, char* name,
                  int make_dirs) {
    int64_t w = 0, h = 0;
    double s = 0.0;
    const int64_t year = c->year, day = c->day;
    // The time is built from the session's year, day and hour plus the kept minute and second. The
    // result is true only when build_control_name returns 0.
    to_gps(year, day, session_hour(c), minute, sec, &w, &s);
    const bool ok = build_control_name(c, w, s, length, c->owner, suffix, name, make_dirs, &h) == 0;
    c->year = year;  // the session stays where the search put it
    c->day = day;
    return ok;
}

bool begins_with_year(const char* suffix, int64_t year) {
    char yy[4];
    // For example, a year whose value mod 100 is 5 must start with "05".
    snprintf(yy, sizeof(yy), "%02d", static_cast<int>(year % 100));
    return strncmp(suffix, yy, 2) == 0;
}

void yy_suffix(char* out, const char* suffix, int64_t year) {
    // out needs 8 bytes. The entry's third character stays after the two digits.
    const char third = strlen(suffix) >= 3 ? suffix[2] : 0;
    snprintf(out, 8, "%02d%c", static_cast<int>(year % 100), third);
}

void kept_minute(const kx_fio_control* c, int64_t* minute, double* sec) {
    // These are the minute and second inside the hour of the end time. For example, 7530 s gives
    // 330, so minute 5 and second 30.
    const double t = std::fmod(c->end_time, 3600.0);
    *minute = static_cast<int64_t>(std::floor(t / 60.0));
    *sec = std::fmod(t, 60.0);
}

}  // namespace

// Searches session by session for an input file, trying several file lengths per session. Returns
// 0 when a file is open, 1 once the session passes the max limit, and 100 for a null control or
// when too many sessions fail.
int kx_open_nextprev_input_file4(kx_fio_control* c, int64_t max_year, int64_t max_day, int64_t max_hour, int sess_flag,
                                 int backward, int find_split, int retry_with_yy) {
    if (!c) return 100;
    if (kx_fio_debug >= 2)
        fprintf(stderr, "kx_fio: input search max %ld/%ld/%ld sess_flag %d backward %d split %d yy %d\n",
                static_cast<long>(max_year), static_cast<long>(max_day), static_cast<long>(max_hour), sess_flag,
                backward, find_split, retry_with_yy);
    bool advance = false;
    // An open file means its session has been read, so the first pass already moves to the next
    // session.
    if (c->file && c->num_files != 0) {
        kx_close_fio_file(c);
        advance = true;
    }
    int64_t minute = 0;
    double sec = 0.0;
    if (find_split && c->new_file_time <= 59) kept_minute(c, &minute, &sec);
    init_year(c);
    if (max_day && !max_year) max_year = c->year;
    int64_t limit_hour = max_hour;
    // Values above 24 are taken as a session letter: 'C' gives 2. Any other value stays as given.
    if (max_hour > 24) {
        if (max_hour - 'A' >= 0 && max_hour - 'A' <= 23)
            limit_hour = max_hour - 'A';
        else if (max_hour - 'a' >= 0 && max_hour - 'a' <= 23)
            limit_hour = max_hour - 'a';
    }
    // mode counts the failed sessions allowed; 0 means 10.
    const int64_t max_attempts = c->mode == 0 ? 10 : c->mode;
    int64_t attempts = 0;
    // These remember the day and session already tried. A day file is tried once per day, even
    // though every session of that day maps to it.
    int64_t hourly_day = -1, day_day = -1, day0_day = -1;
    char hourly_ses = 0;
    int64_t kept_week = c->end_week;
    double kept_end = c->end_time;
    char first[KX_FIO_NAME_SIZE];
    char alt[KX_FIO_NAME_SIZE];
    char m[8];
    open_mode(c, "r", m);
    for (;;) {
        if (advance) {
            if (kx_fio_debug >= 2) fprintf(stderr, "kx_fio: check for increment session %c\n", c->ses[0]);
            advance_session(c, kept_week, kept_end, backward != 0);
            if (max_day) {
                const int64_t h = session_hour(c);
                // The key orders dates: day 45 at hour 3 gives year*100000 + 4503.
                const auto key = [](int64_t y, int64_t d, int64_t hh) { return (y * 1000 + d) * 100 + hh; };
                const int64_t now = key(c->year, c->day, h), lim = key(max_year, max_day, limit_hour);
                if (backward ? now < lim : now > lim) return 1;
            }
        }
        advance = true;
        first[0] = 0;
        int flags = sess_flag;
        const int64_t len = c->new_file_time;
        bool tried_any = false;
        // The variants run in this order: the bare length (only when sess_flag is 0), then own,
        // hourly, one-day and 1440-minute files.
        for (int bit : {0, int{KX_SESS_OWN}, int{KX_SESS_HOURLY}, int{KX_SESS_DAY}, int{KX_SESS_DAY0}}) {
            int64_t l;
            if (bit == 0) {
                if (sess_flag != 0) continue;
                l = len;
            } else {
                if (!(flags & bit)) continue;
                flags &= ~bit;
                if (bit == KX_SESS_OWN) {
                    l = len;
                    // Flags for later variants whose name would repeat the own length are dropped.
                    if (len == 60) flags &= ~KX_SESS_HOURLY;
                    if (len == 0 || len < -1439) flags &= ~KX_SESS_DAY;
                    if (len >= 1440) flags &= ~KX_SESS_DAY0;
                } else if (bit == KX_SESS_HOURLY) {
                    if (hourly_day == c->day && hourly_ses == c->ses[0]) continue;
                    hourly_day = c->day;
                    hourly_ses = c->ses[0];
                    l = 60;
                } else if (bit == KX_SESS_DAY) {
                    if (day_day == c->day) continue;
                    day_day = c->day;
                    l = 0;
                } else {
                    if (day0_day == c->day) continue;
                    day0_day = c->day;
                    l = 1440;
                }
            }
            // Lengths under an hour become 60 unless find_split is set without retry_with_yy. For
            // example, 15 becomes 60.
            if (l != 0 && l < 60 && !(find_split && !retry_with_yy)) l = 60;
            // Each variant starts from the same end. A miss restores it below.
            const int64_t save_week = c->end_week;
            const double save_end = c->end_time;
            if (!session_name(c, l, c->suffix, minute, sec, c->name, 1)) continue;
            // Only when the name is missing and the suffix does not already start with the year is
            // the two-digit year tried.
            if (retry_with_yy && !file_exists(c->name) && !begins_with_year(c->suffix, c->year)) {
                char yy[8];
                yy_suffix(yy, c->suffix, c->year);
                if (kx_fio_debug >= 2)
                    fprintf(stderr, "kx_fio: retry with year suffix %02ld\n", static_cast<long>(c->year % 100));
                const int64_t w2 = c->end_week;
                const double e2 = c->end_time;
                if (session_name(c, l, yy, minute, sec, alt, 1) && file_exists(alt)) {
                    memcpy(c->name, alt, sizeof(alt));
                    // A retry_with_yy of 2 keeps the year suffix for later searches.
                    if (retry_with_yy == 2) memcpy(c->suffix, yy, sizeof(c->suffix));
                } else {
                    // The extra session_name moved the end, so a miss puts it back.
                    c->end_week = w2;
                    c->end_time = e2;
                }
            }
            if (c->hooks && c->hooks->long_name && c->hooks->long_name->fn)
                c->hooks->long_name->fn(c, c->end_week, session_hour(c), minute, l, c->hooks->long_name->value, 0.0);
            // The first name tried and its end are kept. They show in the control on failure and
            // are where the next session starts.
            if (!tried_any) {
                tried_any = true;
                memcpy(first, c->name, sizeof(first));
                kept_week = c->end_week;
                kept_end = c->end_time;
            }
            if (own_file(c)) {
                call_hook(c, &kx_fio_hooks::open_existing);
            } else {
                c->file = fopen(c->name, m);
                if (c->file) call_hook(c, &kx_fio_hooks::open_existing);
            }
            if (c->file) {
                if (kx_fio_debug >= 2)
                    fprintf(stderr, "kx_fio: found file %s, split=%ldmin, num=%ld\n", c->name, static_cast<long>(l),
                            static_cast<long>(c->num_files + 1));
                c->num_files++;
                return 0;
            }
            c->end_week = save_week;
            c->end_time = save_end;
        }
        // When every variant was skipped, an hourly name built without directories still sets the
        // end.
        if (!tried_any) {
            // Nothing was tried in this session: its end is the next hour.
            session_name(c, 60, c->suffix, minute, sec, first, 0);
            kept_week = c->end_week;
            kept_end = c->end_time;
        } else {
            c->end_week = kept_week;
            c->end_time = kept_end;
        }
        memcpy(c->name, first, sizeof(first));
        if (kx_fio_debug) fprintf(stderr, "Error opening Next Input File \"%s\": %s\n", first, strerror(ENOENT));
        // Each failed session counts once. The search stops after max_attempts + 1 failures.
        if (++attempts > max_attempts) return 100;
    }
}

int kx_open_next_input_file4(kx_fio_control* c, int64_t max_year, int64_t max_day, int64_t max_hour, int sess_flag,
                             int find_split, int retry_with_yy) {
    // Forward input search: backward is 0.
    return kx_open_nextprev_input_file4(c, max_year, max_day, max_hour, sess_flag, 0, find_split, retry_with_yy);
}

namespace {

// True when the file opens; with size_test an empty file does not count.
bool input_exists(const char* name, const char* mode, bool size_test) {
    FILE* f = fopen(name, mode);
    if (!f) return false;
    bool ok = true;
    if (size_test) {
        struct stat st;
        // fstat checks the opened file itself, so a zero-size file reports false.
        ok = fstat(fileno(f), &st) == 0 && st.st_size != 0;
        if (!ok && kx_fio_debug >= 2) fprintf(stderr, "kx_fio: skipping zero-size input file %s\n", name);
    }
    fclose(f);
    return ok;
}

// Suffix of a search pass: the list entry, or in the second pass the
// two-digit year and the entry's third character.
void pass_suffix(char* out, const char* entry, int pass, int64_t year) {
    // Pass 1 puts the two-digit year in front of the entry's third character. Pass 0 uses the
    // entry through copy_cut with a limit of 3.
    if (pass == 1)
        yy_suffix(out, entry, year);
    else
        copy_cut(out, entry, 3);
}

// Records a found input file in the control; 0.
int found_input(kx_fio_control* c, const char* name, int64_t length, const char* suffix, bool from_list,
                const char* what) {
    memcpy(c->name, name, KX_FIO_NAME_SIZE);
    // The length found becomes the control's file length, so later searches start from it. The
    // suffix is stored only when it came from a caller's list.
    c->new_file_time = length;
    c->num_files++;
    if (from_list) copy_cut(c->suffix, suffix, 3);
    if (kx_fio_debug >= 2)
        fprintf(stderr, "kx_fio: found %s %s, split=%ldmin, num=%ld\n", what, name, static_cast<long>(length),
                static_cast<long>(c->num_files));
    return 0;
}

}  // namespace

// Looks for the next input file, trying list suffixes, sub-hour split files and day files, and
// moves through up to mode further sessions. Returns 0 when a name is found (the file is left
// closed), and 100 for a null control, a negative mode, or no match.
int kx_find_next_input_file_ex4(kx_fio_control* c, int contin, int find_split, int find_yy, int sess_flag,
                                int64_t start_week, double start_sow, double end_sow, int64_t end_week,
                                const char* const* suffix_list) {
    if (!c) return 100;
    if (start_week > 0) normalize(&start_week, &start_sow);
    if (end_week > 0) normalize(&end_week, &end_sow);
    char m[8];
    open_mode(c, "r", m);
    const int64_t len = c->new_file_time;
    int64_t minute = 0;
    double sec = 0.0;
    // For split search with sub-hour files, the minute comes from the control's end, and a start
    // time then does not set the session.
    const bool split_start = find_split && len < 60;
    if (split_start) kept_minute(c, &minute, &sec);
    if (start_week > 0 && !split_start) {
        int64_t y = 0, d = 0, h = 0, mi = 0;
        double s = 0.0;
        gps_to_ydoyhms(start_week, start_sow, &y, &d, &h, &mi, &s);
        c->year = y;
        c->day = d;
        // A start time sets year, day and a lowercase session letter.
        c->ses[0] = static_cast<char>('a' + h);
        c->ses[1] = 0;
    }
    init_year(c);
    if (c->mode < 0) return 100;
    // contin skips the session just read, starting from the control's end.
    if (contin) advance_session(c, c->end_week, c->end_time, false);
    if (find_split && start_week > 0) {
        // For example, a start_sow whose value mod 3600 is 1830 gives minute 30 and second 0.
        minute = static_cast<int64_t>(std::floor(std::fmod(start_sow, 3600.0) / 60.0));
        sec = 0.0;
    }
    // Without a list, the control's own suffix is the only entry.
    const char* own_list[2] = {c->suffix, nullptr};
    const char* const* list = suffix_list ? suffix_list : own_list;
    int64_t attempts = 0;
    char name[KX_FIO_NAME_SIZE];
    for (;;) {
        for (int j = 0; j < (find_yy ? 2 : 1); ++j) {
            // Sub-hour lengths are searched as hourly unless find_split is set. Pass 1 always uses
            // at least 60.
            int64_t l = (len >= 60 || find_split) ? len : 60;
            if (j == 1 && l <= 59) l = 60;
            for (const char* const* sp = list; *sp; ++sp) {
                char sfx[8];
                pass_suffix(sfx, *sp, j, c->year);
                const int64_t w0 = c->end_week;
                const double e0 = c->end_time;
                // An empty main file does not count here; split and day files below only need to
                // open.
                if (session_name(c, l, sfx, minute, sec, name, 0) && input_exists(name, m, true))
                    return found_input(c, name, l, sfx, suffix_list, "file");
                c->end_week = w0;
                c->end_time = e0;
                // Suffixes starting "lrx" get no split retry.
                if (j == 0 && find_split && strncmp(sfx, "lrx", 3) != 0) {
                    if (kx_fio_debug >= 2) fprintf(stderr, "kx_fio: retry with fractional hour split files\n");
                    const int64_t hour = session_hour(c);
                    int64_t sw = 0;
                    double hs = 0.0;
                    // sw and hs are the start of the session hour.
                    to_gps(c->year, c->day, hour, 0, 0.0, &sw, &hs);
                    for (int split : {60, 30, 20, 15, 12, 10, 6, 5, 4}) {
                        // The 60-minute split is skipped when the hourly name was already tried.
                        if (split == 60 && len == 60) continue;
                        // By default the last piece is the end of the hour: with split 15, pieces
                        // 0 to 3. When end_sow falls in this hour, it caps the range: 1250 s gives
                        // 20 minutes, so 20/15 = 1.
                        int64_t last = 60 / split - 1;
                        if (end_week > 0 && end_week == sw && end_sow >= hs && end_sow < hs + 3600.0)
                            last = static_cast<int64_t>((end_sow - hs) / 60.0) / split;
                        for (int64_t i = minute / split; i <= last; ++i) {
                            const int64_t y = c->year, d = c->day;
                            int64_t h = 0;
                            const bool ok =
                                build_control_name(c, sw, hs + static_cast<double>(i * split * 60),
                                                   split == 60 ? 60 : split, c->owner, sfx, name, 0, &h) == 0;
                            c->year = y;
                            c->day = d;
                            if (ok && input_exists(name, m, false))
                                return found_input(c, name, split, sfx, suffix_list, "split file");
                            c->end_week = w0;
                            c->end_time = e0;
                        }
                    }
                }
            }
            // A day length (l is 0) has already been tried above.
            if (l != 0) {
                for (int bit : {int{KX_SESS_DAY}, int{KX_SESS_DAY0}}) {
                    if (!(sess_flag & bit)) continue;
                    if (kx_fio_debug >= 2) fprintf(stderr, "kx_fio: retry with day-file\n");
                    const int64_t dl = bit == KX_SESS_DAY ? 0 : 1440;
                    for (const char* const* sp = list; *sp; ++sp) {
                        char sfx[8];
                        pass_suffix(sfx, *sp, j, c->year);
                        const int64_t w0 = c->end_week;
                        const double e0 = c->end_time;
                        if (session_name(c, dl, sfx, minute, sec, name, 0) && input_exists(name, m, false))
                            return found_input(c, name, dl, sfx, suffix_list, "1-day file");
                        c->end_week = w0;
                        c->end_time = e0;
                    }
                }
            }
        }
        // Nothing in this session: its hourly name sets the end to the next hour.
        session_name(c, 60, c->suffix, minute, sec, c->name, 0);
        // mode counts the extra sessions: with 0, only the first session is searched.
        if (++attempts > c->mode) return 100;
        advance_session(c, c->end_week, c->end_time, false);
    }
}

int kx_find_next_input_file(kx_fio_control* c, int contin) {
    // The defaults are own, one-day and 1440-minute files, with no start or end time, no split
    // search and the control's own suffix.
    return kx_find_next_input_file_ex4(c, contin, 0, 0, KX_SESS_OWN | KX_SESS_DAY | KX_SESS_DAY0, 0, 0.0, 0.0, 0,
                                       nullptr);
}
