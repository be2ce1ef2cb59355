// Names of time-named files, the control record and mkpath.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "kx_fio/kx_fio.h"
#include "kx_fio_internal.h"

// Nonzero turns on the stderr traces of kx_dump_fio_control, hhxname and kx_build_stat_name; at
// zero they print nothing.
int kx_fio_debug = 0;

namespace kxfio {

// The test len >= room keeps one byte free for the closing zero. With 3 bytes left, a 2-character
// append fits but a 3-character one fails. Once overflow is set, every later add fails too, so a
// cut name is never assembled piece by piece.
bool NameBuf::add(const char* s, size_t len) {
    if (overflow || len >= sizeof(b) - n) {
        overflow = true;
        return false;
    }
    memcpy(b + n, s, len);
    n += len;
    b[n] = 0;
    return true;
}

// Formats into a 64-byte scratch first. vsnprintf reports the full length, so output needing 64 or
// more characters sets overflow instead of appending a shortened text.
bool NameBuf::addf(const char* fmt, ...) {
    char tmp[64];
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(tmp)) {
        overflow = true;
        return false;
    }
    return add(tmp, static_cast<size_t>(len));
}

// dst must hold max_chars + 1 bytes. A null or empty src gives an empty string, and copying stops
// at src's own zero.
void copy_cut(char* dst, const char* src, size_t max_chars) {
    size_t n = 0;
    if (src)
        while (n < max_chars && src[n]) ++n;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

// floor division lets a negative sow borrow whole weeks. For example, sow -10 gives w = -1, so sow
// becomes 604790 and week drops by one.
void normalize(int64_t* week, double* sow) {
    if (*sow >= 0.0 && *sow < GNSS_WEEK_SECONDS) return;
    const double w = std::floor(*sow / GNSS_WEEK_SECONDS);
    *sow -= w * GNSS_WEEK_SECONDS;
    *week += static_cast<int64_t>(w);
    if (*sow >= GNSS_WEEK_SECONDS) {  // rounding of a value just below a week
        *sow -= GNSS_WEEK_SECONDS;
        *week += 1;
    }
}

// The conversion's result is always passed through normalize, so callers may hand in hour 24 or
// later, as hhxname does, and still get sow in [0, 604800).
void to_gps(int64_t year, int64_t day, int64_t hour, int64_t minute, double sec, int64_t* week, double* sow) {
    ydoyhms_to_gps(year, day, hour, minute, sec, week, sow);
    normalize(week, sow);
}

}  // namespace kxfio

using namespace kxfio;

// The whole record is zeroed first, so any field not set here reads as zero. owner is cut to 7
// characters, suffix to 3 and pfad to its buffer. A null control fills a local record, and the
// copy returned by value is then the only result.
kx_fio_control kx_init_fio_control(kx_fio_control* control, const char* owner, const char* suffix, int64_t length,
                                   int64_t reopen_period, const char* pfad, void* user_data, int64_t mode,
                                   kx_fio_hooks* hooks, uint64_t flags) {
    kx_fio_control tmp;
    kx_fio_control* c = control ? control : &tmp;
    memset(c, 0, sizeof(*c));
    c->new_file_time = length;
    copy_cut(c->owner, owner, 7);
    copy_cut(c->suffix, suffix, 3);
    c->ses[0] = 'a';
    c->reopen_period = reopen_period;
    copy_cut(c->pfad, pfad, sizeof(c->pfad) - 1);
    c->user_data = user_data;
    c->mode = mode;
    c->hooks = hooks;
    c->flags = flags;
    return *c;
}

// Allocates only when *control is null; an existing record is re-initialised in place. Returns -1
// for a null slot or a failed malloc, and 0 otherwise.
int kx_new_fio_control(kx_fio_control** control, const char* owner, const char* suffix, int64_t length,
                       int64_t reopen_period, const char* pfad, void* user_data, int64_t mode, kx_fio_hooks* hooks,
                       uint64_t flags) {
    if (!control) return -1;
    if (!*control) {
        *control = static_cast<kx_fio_control*>(malloc(sizeof(kx_fio_control)));
        if (!*control) return -1;
    }
    kx_init_fio_control(*control, owner, suffix, length, reopen_period, pfad, user_data, mode, hooks, flags);
    return 0;
}

// Closes any open file through kx_close_fio_file before freeing, then nulls the slot, so a second
// call returns -1.
int kx_free_fio_control(kx_fio_control** control) {
    if (!control || !*control) return -1;
    kx_close_fio_file(*control);
    free(*control);
    *control = nullptr;
    return 0;
}

// Prints only when kx_fio_debug is set and c is not null, and returns 0 in every case.
int kx_dump_fio_control(const kx_fio_control* c) {
    if (!kx_fio_debug || !c) return 0;
    fprintf(stderr, "kx_fio: &control=0x%p\n", static_cast<const void*>(c));
    const char* p = "kx_fio: control.";
    fprintf(stderr, "%s%-14s= \"%s\"\n", p, "pfad", c->pfad);
    fprintf(stderr, "%s%-14s= \"%.8s\"\n", p, "owner", c->owner);
    fprintf(stderr, "%s%-14s= %ld\n", p, "year", static_cast<long>(c->year));
    fprintf(stderr, "%s%-14s= %03ld\n", p, "day", static_cast<long>(c->day));
    fprintf(stderr, "%s%-14s= \"%.1s\"\n", p, "ses", c->ses);
    fprintf(stderr, "%s%-14s= \"%.7s\"\n", p, "suffix", c->suffix);
    fprintf(stderr, "%s%-14s= \"%.255s\"\n", p, "name", c->name);
    fprintf(stderr, "%s%-14s= %ld\n", p, "num_files", static_cast<long>(c->num_files));
    fprintf(stderr, "%s%-14s= %ld\n", p, "end_week", static_cast<long>(c->end_week));
    fprintf(stderr, "%s%-14s= %.0f\n", p, "end_time", c->end_time);
    fprintf(stderr, "%s%-14s= %ld\n", p, "new_file_time", static_cast<long>(c->new_file_time));
    fflush(stderr);
    return 0;
}

namespace {

// clang-format off
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Files per hour of the split lengths 1..59 minutes.
const int kSplitFiles[15] = {1, 2, 3, 4, 5, 6, 6, 6, 6, 10, 10, 12, 12, 12, 15};
// clang-format on

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Directory part of a name from the template (or KX_DATA) and the time.
void build_dir(NameBuf& dir, const char* tmpl, int64_t week, int64_t year, int64_t day, int64_t hour,
               const char* owner) {
    // The separator is '/' unless the template's last backslash comes after its last slash. A
    // template taken from KX_DATA keeps '/'.
    char sep = '/';
    // A null or empty template, or one starting with a blank, falls back to the KX_DATA
    // environment variable. If that is unset or empty, the name has no directory part.
    if (!tmpl || !tmpl[0] || tmpl[0] == ' ') {
        tmpl = getenv("KX_DATA");
        if (!tmpl || !tmpl[0]) return;
    } else {
        const char* s = strrchr(tmpl, '/');
        const char* b = strrchr(tmpl, '\\');
        if (b && (!s || b > s)) sep = '\\';
    }
    // Without a comma the whole template is the directory. With commas, the text before the first
    // comma is the base, and each ",KEY" after it adds one component and a separator. For example,
    // "/data,DAY" on day 5 gives "/data/005/".
    const char* comma = strchr(tmpl, ',');
    if (!comma) {
        dir.add(tmpl, strlen(tmpl));
        if (dir.n > 0 && dir.b[dir.n - 1] != sep) dir.add(&sep, 1);
        return;
    }
    dir.add(tmpl, static_cast<size_t>(comma - tmpl));
    if (dir.n > 0 && dir.b[dir.n - 1] != sep) dir.add(&sep, 1);
    int64_t month = 0, mday = 0;
    doy_to_md_rc(year, day, &month, &mday);
    // An out-of-range month falls back to index 0, so the name tables are never indexed outside
    // 0..11.
    const int mi = month >= 1 && month <= 12 ? static_cast<int>(month) - 1 : 0;
    // HOUR and SES are only expanded for hours 0..23; otherwise they add nothing.
    const bool hour_ok = hour >= 0 && hour <= 23;
    // ",MONTH" must be tested before ",MON" because ",MON" is a prefix of it. In the other order,
    // MONTH would come out as the abbreviation followed by nothing.
    for (const char* p = comma; p; p = strchr(p + 1, ',')) {
        bool added = true;
        if (starts_with(p, ",YEAR"))
            dir.addf("%4d", static_cast<int>(year));
        else if (starts_with(p, ",WEEK"))
            dir.addf("%04d", static_cast<int>(week));
        else if (starts_with(p, ",MN"))
            dir.addf("%02d", static_cast<int>(month));
        else if (starts_with(p, ",MONTH"))
            dir.addf("%s", kMonthNames[mi]);
        else if (starts_with(p, ",MON"))
            dir.addf("%s", kMonthAbbr[mi]);
        else if (starts_with(p, ",DM"))
            dir.addf("%02d", static_cast<int>(mday));
        else if (starts_with(p, ",DAY"))
            dir.addf("%03d", static_cast<int>(day));
        else if (starts_with(p, ",HOUR") && hour_ok)
            dir.addf("%02d", static_cast<int>(hour));
        else if (starts_with(p, ",SES") && hour_ok)
            dir.addf("%c", static_cast<char>('a' + hour));
        else if (starts_with(p, ",STAT") && owner && owner[0])
            dir.add(owner, strlen(owner));
        else
            added = false;
        // Unknown keys, and HOUR, SES or STAT without a usable value, add neither a component nor
        // a separator.
        if (added) dir.add(&sep, 1);
    }
}

}  // namespace

// The time is nudged by 0.01 s before being split, so a value a hair below a boundary, such as
// 3599.995 s, is named for the next hour.
int hhxname(int64_t week, int64_t* year_out, int64_t* day_out, int64_t* hour_out, int64_t length, int64_t* end_week_out,
            double sow, double* end_time_out, const char* tmpl, const char* owner, const char* suffix, size_t name_size,
            char* name, int make_dirs, int four_digit_year) {
    sow += 0.01;
    normalize(&week, &sow);
    int64_t year = 0, day = 0, hour = 0, minute = 0;
    double sec = 0.0;
    gps_to_ydoyhms(week, sow, &year, &day, &hour, &minute, &sec);
    // A second of 60 or more carries into the minute, and a minute past 59 carries into the hour.
    if (sec >= 60.0) {
        sec -= 60.0;
        ++minute;
    }
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23) {
        // Through GPS time, so the next day after the last of a year is
        // day 1 of the next year.
        int64_t w = 0;
        double s = 0.0;
        to_gps(year, day, hour, minute, sec, &w, &s);
        gps_to_ydoyhms(w, s, &year, &day, &hour, &minute, &sec);
    }
    // The session letter comes from the hour: hour 0 is 'a' and hour 23 is 'x'.
    const char letter = static_cast<char>('a' + hour);

    // end_week and end_time start at the beginning of the hour. hour_start and hour_week keep that
    // value for the split-file case.
    int64_t end_week = 0;
    double end_time = 0.0;
    to_gps(year, day, hour, 0, 0.0, &end_week, &end_time);
    const double hour_start = end_time;
    const int64_t hour_week = end_week;
    auto day_start = [&](int64_t* w, double* s) { to_gps(year, day, 0, 0, 0.0, w, s); };

    const char* sfx = suffix ? suffix : "";
    char ext[8] = {0};
    copy_cut(ext, sfx, 3);
    char ses[2] = {letter, 0};
    // A length below -1439 is used as its magnitude but without a session character. The values
    // -1, -2 and -3 mean files that never end, named with no session, with '0', and with the hour
    // letter respectively.
    int64_t l = length < -1439 ? -length : length;
    if (length < -1439) ses[0] = 0;
    if (l == -1 || l == -2 || l == -3) {
        ses[0] = l == -1 ? 0 : (l == -2 ? '0' : letter);
        end_week = KX_FIO_NEVER_WEEK;
        end_time = 0.0;
    } else if (l == 0) {
        ses[0] = 0;
        day_start(&end_week, &end_time);
        end_time += 86400.0;
    } else if (l >= 1 && l <= 59) {
        const int n = kSplitFiles[60 / (l < 4 ? 4 : l) - 1];
        const int split = 60 / n;
        const double into = (static_cast<double>(week - hour_week) * GNSS_WEEK_SECONDS + sow) - hour_start;
        int64_t i = static_cast<int64_t>(std::floor(into / (split * 60.0)));
        char third = strlen(sfx) >= 3 ? sfx[2] : 0;
        // A slice index outside 0..15 is written as slice 1, with the end two slices after the
        // hour start.
        if (i < 0 || i > 15) {
            snprintf(ext, sizeof(ext), "%x1%c", n, third);
            end_time = hour_start + 2.0 * split * 60.0;
        } else {
            snprintf(ext, sizeof(ext), "%x%x%c", n, static_cast<int>(i), third);
            end_time = hour_start + static_cast<double>(i + 1) * split * 60.0;
        }
    } else if (l == 60 || (l <= -4 && l >= -1439)) {
        end_time += 3600.0;
    } else if (l >= 61 && l <= 1439) {
        day_start(&end_week, &end_time);
        end_time += static_cast<double>((hour / (l / 60) + 1) * l * 60);
    } else if (l == 1440) {
        if (length >= 0) ses[0] = '0';
        day_start(&end_week, &end_time);
        end_time += 86400.0;
    } else {  // above 1440
        if (length >= 0) ses[0] = '0';
        day_start(&end_week, &end_time);
        end_time += static_cast<double>((l / 86400 + 1) * 86400);
    }
    // The never-ending marker week is left as it is, not normalized.
    if (end_week != KX_FIO_NEVER_WEEK) normalize(&end_week, &end_time);

    // The name is laid out as directory, owner, an optional four-digit year, the three-digit day,
    // the session character, '.', and the extension. For example, owner "abcd" on day 5 at hour 2
    // with length 60 and suffix "obs" gives "abcd005c.obs".
    NameBuf out;
    build_dir(out, tmpl, week, year, day, hour, owner);
    if (owner) out.add(owner, strlen(owner));
    if (four_digit_year & 1) out.addf("%04d", static_cast<int>(year));
    out.addf("%03d", static_cast<int>(day));
    if (ses[0]) out.add(ses, 1);
    out.add(".", 1);
    out.add(ext, strlen(ext));

    // The year, day, hour and end are written out even when the name itself cannot be built.
    if (year_out) *year_out = year;
    if (day_out) *day_out = day;
    if (hour_out) *hour_out = hour;
    if (end_week_out) *end_week_out = end_week;
    if (end_time_out) *end_time_out = end_time;
    // The usable size is capped at KX_FIO_NAME_SIZE. A name that does not fit leaves an empty
    // string and returns -1, and mkpath is not called.
    const size_t cap = name_size < KX_FIO_NAME_SIZE ? name_size : KX_FIO_NAME_SIZE;
    if (!name || cap == 0) return -1;
    if (out.overflow || out.n >= cap) {
        name[0] = 0;
        if (kx_fio_debug) fprintf(stderr, "kx_fio: name too long, not built\n");
        return -1;
    }
    memcpy(name, out.b, out.n + 1);
    // Creates only the directories named before the last '/'; the file itself is not created.
    if (make_dirs) mkpath(name);
    return 0;
}

// Same as hhxname, but the year is never put into the name.
int hhxname_x(int64_t week, int64_t* year, int64_t* day, int64_t* hour, int64_t length, int64_t* end_week, double sow,
              double* end_time, const char* tmpl, const char* owner, const char* suffix, size_t name_size, char* name,
              int make_dirs) {
    return hhxname(week, year, day, hour, length, end_week, sow, end_time, tmpl, owner, suffix, name_size, name,
                   make_dirs, 0);
}

namespace kxfio {

// Writes year, day, end_week and end_time into the control and uses its pfad as the directory
// template. The KX_FIO_FOUR_DIGIT_YEAR flag decides whether the year appears in the name.
int build_control_name(kx_fio_control* c, int64_t week, double sow, int64_t length, const char* owner,
                       const char* suffix, char* name, int make_dirs, int64_t* hour) {
    return hhxname(week, &c->year, &c->day, hour, length, &c->end_week, sow, &c->end_time, c->pfad, owner, suffix,
                   KX_FIO_NAME_SIZE, name, make_dirs, (c->flags & KX_FIO_FOUR_DIGIT_YEAR) ? 1 : 0);
}

// An empty name counts as absent without calling stat.
bool file_exists(const char* name) {
    struct stat st;
    return name[0] && stat(name, &st) == 0;
}

}  // namespace kxfio

// Builds the control's current name, creating its directories as it does so. Returns 1 when that
// file already exists, and 0 otherwise or for a null control. If the name could not be built, it
// is empty and the result is 0.
int kx_build_stat_name(kx_fio_control* c, int64_t week, double sow) {
    if (!c) return 0;
    if (kx_fio_debug) {
        fprintf(stderr, "kx_fio: (_c) building name for stat %.*s time %ld %08.1f extension %s\n", 8, c->owner,
                static_cast<long>(week), sow, c->suffix);
    }
    int64_t hour = 0;
    build_control_name(c, week, sow, c->new_file_time, c->owner, c->suffix, c->name, 1, &hour);
    // The session letter is always set from the hour, whatever the length rule put into the name.
    c->ses[0] = static_cast<char>('a' + hour);
    c->ses[1] = 0;
    if (kx_fio_debug) fprintf(stderr, "kx_fio: (_c) build name: %s\n", c->name);
    return file_exists(c->name) ? 1 : 0;
}

// Creates every directory prefix that ends just before a '/'. For example, "a/b/c.txt" creates "a"
// and then "a/b". Paths of 128 characters or more are copied to the heap. Returns 1 on a
// permission error or an allocation failure, and 0 otherwise.
int mkpath(const char* path) {
    if (!path) return 0;
    const size_t len = strlen(path);
    char local[128];
    char* buf = local;
    if (len >= sizeof(local)) {
        buf = static_cast<char*>(malloc(len + 16));
        if (!buf) {
            fprintf(stderr, "FATAL ERROR: out of mem in mkpath()\n");
            fflush(stderr);
            return 1;
        }
    }
    memcpy(buf, path, len + 1);
    int rc = 0;
    for (char* slash = strchr(buf, '/'); slash; slash = strchr(slash + 1, '/')) {
        if (slash == buf) continue;  // the root of an absolute path
        *slash = 0;
        // Only a missing prefix is created. Errors other than ENOENT and EACCES are passed over.
        if (access(buf, F_OK) != 0) {
            if (errno == ENOENT) {
                mkdir(buf, 0770);  // a failure shows in the later use
            } else if (errno == EACCES) {
                rc = 1;
                *slash = '/';
                break;
            }
        }
        *slash = '/';
    }
    // Only a heap copy is freed; the stack buffer is left alone.
    if (buf != local) free(buf);
    return rc;
}
