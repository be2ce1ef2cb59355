// Helpers shared by the sources of the time-named file layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx_fio/kx_fio.h"

namespace kxfio {

// A name of at most 255 characters; appends that do not fit set overflow.
struct NameBuf {
    char b[KX_FIO_NAME_SIZE] = {0};
    size_t n = 0;
    bool overflow = false;
    bool add(const char* s, size_t len);
    bool addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Copies at most max_chars characters of src (may be null) and a zero.
void copy_cut(char* dst, const char* src, size_t max_chars);
// Brings sow into [0, 604800) by whole weeks.
void normalize(int64_t* week, double* sow);
// Year, day of year and time of day to GPS time in range.
void to_gps(int64_t year, int64_t day, int64_t hour, int64_t minute, double sec, int64_t* week, double* sow);
// hhxname for the control (template, four-digit-year flag), setting its
// year, day and end; the hour of the time into *hour.
int build_control_name(kx_fio_control* c, int64_t week, double sow, int64_t length, const char* owner,
                       const char* suffix, char* name, int make_dirs, int64_t* hour);
bool file_exists(const char* name);

}  // namespace kxfio
