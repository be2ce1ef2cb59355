// Time-named data and log files: names built from owner, day of year, hour
// letter and suffix (with an optional directory template), rotation of an
// output file as time moves on, the search for input files by session, and
// the creation of missing directories.
//
// All times are GPS time (full week, seconds of week). Output results: 0 the
// current file stays, 1 an existing file with content was opened for
// appending, 2 a new, overwritten or empty file was opened, 100 no file could
// be opened, 101 no memory. Input results: 0 found, 1 limit passed, 100 not
// found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct kx_fio_control;

typedef int (*kx_fio_hook_fn)(kx_fio_control* control);
// Caller-supplied name builder: (control, week, hour, split minute, length
// code, value, seconds of week); above 0 when it replaced control->name.
typedef int (*kx_fio_longname_fn)(kx_fio_control* control, int64_t week, int64_t hour, int64_t split_minute,
                                  int64_t length, void* value, double sow);

struct kx_fio_longname {
    void* reserved;
    kx_fio_longname_fn fn;
    void* value;
};

// Caller functions around opening and closing. With own_file set the hooks
// open and close the file themselves and the layer never calls fopen/fclose.
struct kx_fio_hooks {
    kx_fio_hook_fn open_new;       // after a new, overwritten or empty file was opened
    kx_fio_hook_fn open_existing;  // after an existing file was opened for appending
    kx_fio_hook_fn close;          // before the file is closed
    kx_fio_longname* long_name;
    int own_file;
};

// flags
constexpr uint64_t KX_FIO_TEXT = 1;  // "t" instead of "b"
constexpr uint64_t KX_FIO_FOUR_DIGIT_YEAR = 1u << 16;
// end_week of a file that never ends
constexpr int64_t KX_FIO_NEVER_WEEK = 9999;
constexpr size_t KX_FIO_NAME_SIZE = 256;

// One rotating file, output or input.
struct kx_fio_control {
    int64_t new_file_time;  // length code in minutes
    int64_t num_files;      // files opened (or found) so far
    FILE* file;
    int64_t end_week;  // end of the current file
    double end_time;
    char owner[8];   // at most 7 characters
    char suffix[8];  // at most 3 characters
    int64_t year;    // 0: not known yet (input search)
    int64_t day;
    char ses[2];  // session letter
    char name[KX_FIO_NAME_SIZE];
    int64_t reopen_period;        // seconds; 0 or less: never
    int64_t reopen_time;          // seconds of week of the last opening
    char pfad[KX_FIO_NAME_SIZE];  // directory template; empty: KX_DATA
    void* user_data;
    int64_t mode;  // output: 0 append, 1 update, 2 overwrite; input: attempts
    kx_fio_hooks* hooks;
    uint64_t flags;
};

// Traces to standard error when not 0 (more of the input search at 2).
extern int kx_fio_debug;

// Fills *control (or a temporary record when null) and returns a copy.
kx_fio_control kx_init_fio_control(kx_fio_control* control, const char* owner, const char* suffix, int64_t length,
                                   int64_t reopen_period, const char* pfad, void* user_data, int64_t mode,
                                   kx_fio_hooks* hooks, uint64_t flags);
// Allocates *control when null (-1 out of memory) and fills it; 0.
int kx_new_fio_control(kx_fio_control** control, const char* owner, const char* suffix, int64_t length,
                       int64_t reopen_period, const char* pfad, void* user_data, int64_t mode, kx_fio_hooks* hooks,
                       uint64_t flags);
// Closes the file, frees the record and nulls the pointer; -1 when null.
int kx_free_fio_control(kx_fio_control** control);
// Prints the record when kx_fio_debug is set; 0.
int kx_dump_fio_control(const kx_fio_control* control);

// Name of the file that holds (week, sow) into name[name_size] (at most 255
// characters). Outputs year, day of year and hour of the time and the end of
// the file. 0; -1 when the name does not fit (name is then empty).
int hhxname(int64_t week, int64_t* year, int64_t* day, int64_t* hour, int64_t length, int64_t* end_week, double sow,
            double* end_time, const char* tmpl, const char* owner, const char* suffix, size_t name_size, char* name,
            int make_dirs, int four_digit_year);
int hhxname_x(int64_t week, int64_t* year, int64_t* day, int64_t* hour, int64_t length, int64_t* end_week, double sow,
              double* end_time, const char* tmpl, const char* owner, const char* suffix, size_t name_size, char* name,
              int make_dirs);
// Builds control->name for (week, sow); 1 when that file exists, else 0.
int kx_build_stat_name(kx_fio_control* control, int64_t week, double sow);
// Creates the missing directories before the last "/" (mode 0770); 0, or 1
// when a directory is not accessible or memory is short.
int mkpath(const char* path);

// Output: the file for (week, sow). previous_name (null or 256 bytes) gets
// the name of a closed file, else "". owner_extra is appended to the owner
// for this name. year_suffix: 0 keep the suffix, 1 put the two-digit year
// into it unless the length is 1..59, 2 always.
int kx_open_nextprev_file(kx_fio_control* control, int64_t week, char* previous_name, const char* owner_extra,
                          int year_suffix, int backward, double sow);
int kx_open_next_file(kx_fio_control* control, int64_t week, char* previous_name, const char* owner_extra,
                      int year_suffix, double sow);
int kx_open_prev_file(kx_fio_control* control, int64_t week, char* previous_name, const char* owner_extra,
                      int year_suffix, double sow);
// Calls the close hook and closes the file; 0.
int kx_close_fio_file(kx_fio_control* control);

// sess_flag bits of the input search
enum : int {
    KX_SESS_OWN = 1,     // the control's own length code
    KX_SESS_HOURLY = 2,  // the hourly file
    KX_SESS_DAY = 4,     // the day file without session letter
    KX_SESS_DAY0 = 8,    // the day file with session letter "0"
};

// Input search by session, opening the file found: 0 opened, 1 limit
// (max_year, max_day, max_hour; none when max_day is 0) passed, 100 not
// found within mode (10 when 0) sessions.
int kx_open_nextprev_input_file4(kx_fio_control* control, int64_t max_year, int64_t max_day, int64_t max_hour,
                                 int sess_flag, int backward, int find_split, int retry_with_yy);
int kx_open_next_input_file4(kx_fio_control* control, int64_t max_year, int64_t max_day, int64_t max_hour,
                             int sess_flag, int find_split, int retry_with_yy);
// Finds the next existing input file (control->name; not left open): 0
// found, 100 not found within mode sessions. suffix_list: null or a
// null-terminated list of three-character suffixes.
int kx_find_next_input_file_ex4(kx_fio_control* control, int contin, int find_split, int find_yy, int sess_flag,
                                int64_t start_week, double start_sow, double end_sow, int64_t end_week,
                                const char* const* suffix_list);
int kx_find_next_input_file(kx_fio_control* control, int contin);

void kx_ydoy_secs_to_gps(int64_t* week, double* sow, int64_t year, int64_t day, double seconds_of_day);
// File size from stat, or -1.
int kx_file_size(const char* path);
