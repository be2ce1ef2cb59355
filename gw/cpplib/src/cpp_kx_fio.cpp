// CppKxFio and CppKxFioWriter over the kx_fio layer.
#include "cpplib/cpp_kx_fio.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace tlwcpplib {

namespace {

constexpr double kWeekSeconds = 604800.0;

// Normalises a week/seconds-of-week pair into 0 <= sow < 604800; e.g. week 100, sow -10 becomes
// week 99, sow 604790.
void wrap_week(int64_t* week, double* sow) {
    while (*sow < 0.0) {
        *sow += kWeekSeconds;
        --*week;
    }
    while (*sow >= kWeekSeconds) {
        *sow -= kWeekSeconds;
        ++*week;
    }
}

// Hour of the control's session letter (either case); 0 when invalid.
int session_hour(const kx_fio_control& c) {
    // The inverse of the letter set in kx_get_file_name: 'c' or 'C' gives hour 2.
    const char s = c.ses[0];
    if (s >= 'a' && s <= 'x') return s - 'a';
    if (s >= 'A' && s <= 'X') return s - 'A';
    return 0;
}

// Start of the hour of the current (hourly) file.
void hour_start(const kx_fio_control& c, int64_t* week, double* sow) {
    *week = c.end_week;
    *sow = c.end_time - 3600.0;
    // Subtracting the hour may cross the start of the week, hence the wrap.
    wrap_week(week, sow);
}

}  // namespace

// ================================================================ CppKxFio

CppKxFio::CppKxFio(const char* owner, const char* suffix, int64_t length, bool split) {
    // The control block is zeroed by calloc and released with free in the destructor.
    ctl_ = static_cast<KxFioControlEx*>(calloc(1, sizeof(KxFioControlEx)));
    if (!ctl_) throw std::bad_alloc();
    kx_init_fio_control(&ctl_->c, owner, suffix, length, 0, "", nullptr, 0, nullptr, 0);
    // Splitting is only taken for 1 to 59 minute lengths; any other length leaves the plain
    // naming.
    if (split && length >= 1 && length <= 59) {
        ctl_->split = 1;
        ctl_->split_length = static_cast<int>(length);
        // Split names are derived from an hourly name, matching the 60 passed to hhxname_x below.
        ctl_->c.new_file_time = 60;
    }
}

// Closes any open file before releasing the control.
CppKxFio::~CppKxFio() {
    if (!ctl_) return;
    kx_close_fio_file(&ctl_->c);
    free(ctl_);
    ctl_ = nullptr;
}

int CppKxFio::kx_get_file_name(int64_t week, double sow) {
    kx_fio_control& c = ctl_->c;
    if (debug_) {
        std::cerr << "CppKxFio::kx_get_file_name() building name for stat " << c.owner << " time " << week << " " << sow
                  << " suffix " << c.suffix << " split "
                  << (ctl_->split ? ctl_->split_length : static_cast<int>(c.new_file_time)) << "\n";
    }
    // Unsplit controls use the layer's own name building and its return value.
    if (!ctl_->split) {
        const int rc = kx_build_stat_name(&c, week, sow);
        if (debug_) std::cerr << "CppKxFio::kx_get_file_name() build name: " << c.name << "\n";
        return rc;
    }
    char hourly[KX_FIO_NAME_SIZE];
    int64_t hour = 0;
    // When the hourly name cannot be built the name is emptied and 0 returned, the same as for a
    // file that does not exist.
    if (hhxname_x(week, &c.year, &c.day, &hour, 60, &c.end_week, sow, &c.end_time, c.pfad, c.owner, c.suffix,
                  sizeof(hourly), hourly, 0) != 0) {
        c.name[0] = 0;
        return 0;
    }
    // Stores the hour as a session letter so session_hour and GetSession can recover it.
    c.ses[0] = static_cast<char>('a' + hour);
    c.ses[1] = 0;
    int64_t hw = 0;
    double hs = 0.0;
    hour_start(c, &hw, &hs);
    // The same 0.01 s as the hour of the name, so both agree at a boundary.
    const double into = static_cast<double>(week - hw) * kWeekSeconds + sow + 0.01 - hs;
    const int len = ctl_->split_length;
    // Minutes into the hour rounded down to a multiple of the split length; e.g. length 15, into
    // 1830.01 s gives 30 minutes, 30/15 = 2, offset 30.
    int offset = len * (static_cast<int>(std::floor(into)) / 60 / len);
    // An offset outside one hour falls back to the first split file.
    if (offset < 0 || offset > 59) offset = 0;
    ctl_->split_offset = offset;
    // Split code is the session letter and two-digit offset, e.g. "c30".
    snprintf(ctl_->split_code, sizeof(ctl_->split_code), "%c%02d", c.ses[0], offset);
    const char* dot = strrchr(hourly, '.');
    const size_t stem = dot ? static_cast<size_t>(dot - hourly) : strlen(hourly);
    char name[KX_FIO_NAME_SIZE + 8];
    // The offset goes between the hourly stem and the suffix; e.g. stem "S", offset 30, suffix
    // "log" gives "S30.log".
    snprintf(name, sizeof(name), "%.*s%02d.%s", static_cast<int>(stem), hourly, offset, c.suffix);
    // A name that does not fit is dropped rather than truncated.
    if (strlen(name) >= sizeof(c.name)) {
        c.name[0] = 0;
        return 0;
    }
    memcpy(c.name, name, strlen(name) + 1);
    if (debug_) std::cerr << "CppKxFio::kx_get_file_name() build name: " << c.name << "\n";
    struct stat st;
    // 1 only when the built file exists; OpenNextInput depends on this.
    return stat(c.name, &st) == 0 ? 1 : 0;
}

int CppKxFio::OpenNextInput(bool next) {
    kx_fio_control& c = ctl_->c;
    // Unsplit controls are handled by the layer.
    if (!ctl_->split) return kx_find_next_input_file(&c, next ? 1 : 0);
    int64_t week = 0;
    double start = 0.0;
    int offset = ctl_->split_offset;
    // Moving on starts from the current hour plus one split length; otherwise the search starts at
    // the current session hour and the current offset.
    if (next) {
        hour_start(c, &week, &start);
        offset += ctl_->split_length;
    } else {
        kx_ydoy_secs_to_gps(&week, &start, c.year, c.day, session_hour(c) * 3600.0);
    }
    // c.mode bounds how many candidate split files are tried; with mode 0 none is and 100 is
    // returned.
    for (int64_t i = 0; i < c.mode; ++i) {
        // Offsets past the hour roll into the next one; e.g. offset 45 + 15 = 60 becomes offset 0
        // and start + 3600 s.
        while (offset >= 60) {
            offset -= 60;
            start += 3600.0;
        }
        wrap_week(&week, &start);
        // Returns 0 at the first candidate whose file exists.
        if (kx_get_file_name(week, start + offset * 60.0) == 1) return 0;
        offset += ctl_->split_length;
    }
    return 100;
}

std::string CppKxFio::GetName() { return ctl_->c.name; }

FileInfo CppKxFio::GetFileInfo() {
    FileInfo fi;
    const kx_fio_control& c = ctl_->c;
    fi.name = c.name;
    fi.path = c.pfad;
    fi.owner = c.owner;
    fi.suffix = c.suffix;
    // Year and day are only filled when the control has files or a year; otherwise FileInfo keeps
    // its defaults.
    if (c.num_files != 0 || c.year != 0) {
        fi.year = static_cast<int>(c.year);
        fi.day = static_cast<int>(c.day);
    }
    fi.session = GetSession();
    fi.ext_value = static_cast<int>(ctl_->ext_value);
    fi.ext_count = static_cast<int>(ctl_->ext_count);
    return fi;
}

std::string CppKxFio::GetPath() { return ctl_->c.pfad; }
std::string CppKxFio::GetOwner() { return ctl_->c.owner; }
std::string CppKxFio::GetSuffix() { return ctl_->c.suffix; }

// For a split file the end time is hour start + (offset + length) minutes; e.g. offset 30, length
// 15 gives hour start + 2700 s, wrapped into the week.
double CppKxFio::GetFileSow() {
    if (!ctl_->split) return ctl_->c.end_time;
    int64_t week = 0;
    double sow = 0.0;
    hour_start(ctl_->c, &week, &sow);
    sow += (ctl_->split_offset + ctl_->split_length) * 60.0;
    wrap_week(&week, &sow);
    return sow;
}

int64_t CppKxFio::GetFileWeek() {
    // Same computation as GetFileSow, returning the week instead.
    if (!ctl_->split) return ctl_->c.end_week;
    int64_t week = 0;
    double sow = 0.0;
    hour_start(ctl_->c, &week, &sow);
    sow += (ctl_->split_offset + ctl_->split_length) * 60.0;
    wrap_week(&week, &sow);
    return week;
}

// The start of the current file: session hour plus split offset from year and day, turned into GPS
// week and seconds; returns the seconds and fills either pointer when given.
double CppKxFio::GetFileTime(int64_t* week, double* sow) {
    const kx_fio_control& c = ctl_->c;
    double seconds = session_hour(c) * 3600.0;
    if (ctl_->split) seconds += ctl_->split_offset * 60.0;
    int64_t w = 0;
    double s = 0.0;
    kx_ydoy_secs_to_gps(&w, &s, c.year, c.day, seconds);
    if (week) *week = w;
    if (sow) *sow = s;
    return s;
}

double CppKxFio::GetFileTimeSow() { return GetFileTime(nullptr, nullptr); }

int64_t CppKxFio::GetFileTimeWeek() {
    int64_t week = 0;
    GetFileTime(&week, nullptr);
    return week;
}

int CppKxFio::GetYear() { return static_cast<int>(ctl_->c.year); }
int CppKxFio::GetDay() { return static_cast<int>(ctl_->c.day); }

// Split files report the three-character split code, others the single session character.
std::string CppKxFio::GetSession() { return ctl_->split ? ctl_->split_code : std::string(ctl_->c.ses, 1); }

int CppKxFio::GetSplitMinutes() {
    if (ctl_->split) return ctl_->split_length;
    // A new_file_time below 1 is reported as 0.
    return ctl_->c.new_file_time < 1 ? 0 : static_cast<int>(ctl_->c.new_file_time);
}

bool CppKxFio::IsSplit() { return ctl_->split != 0; }

void CppKxFio::SetPath(const char* path) {
    // The path is cut to fit pfad with its zero; a null or empty path clears it.
    const size_t n = path ? strnlen(path, sizeof(ctl_->c.pfad) - 1) : 0;
    if (n) memcpy(ctl_->c.pfad, path, n);
    ctl_->c.pfad[n] = 0;
}

void CppKxFio::SetOpenMode(int mode) { ctl_->c.mode = mode; }

// Only modes 0 to 2 are accepted and remembered in mode_; SetOpenMode writes any value to the
// control.
int CppKxFio::SetMode(int mode) {
    if (mode < 0 || mode > 2) return -1;
    SetOpenMode(mode);
    mode_ = mode;
    return 0;
}

// ========================================================== CppKxFioWriter

CppKxFioWriter::CppKxFioWriter(const char* owner, const char* suffix, int64_t length)
    : CppKxFio(owner, suffix, length, false) {
    // The writer is its own stream buffer; output collects in buffer_ until write_put_area sends
    // it to the file.
    buffer_ = new char[buffer_size_];
    setp(buffer_, buffer_ + buffer_size_);
    // The previous hooks are kept to be restored in the destructor; the new hooks and user_data
    // let the static callbacks reach this object.
    saved_hooks_ = ctl_->c.hooks;
    hooks_ = new kx_fio_hooks{on_open, on_open, on_close, nullptr, 0};
    ctl_->c.hooks = hooks_;
    ctl_->c.user_data = this;
}

// Order matters: the stream flushes into the put area, sync writes it to the file, the file closes
// while the hooks still reach this object, and only then are the old hooks restored.
CppKxFioWriter::~CppKxFioWriter() {
    if (stream_) {
        stream_->flush();
        delete stream_;
        stream_ = nullptr;
    }
    sync();
    setp(nullptr, nullptr);
    delete[] buffer_;
    buffer_ = nullptr;
    kx_close_fio_file(&ctl_->c);
    ctl_->c.hooks = saved_hooks_;
    delete hooks_;
    hooks_ = nullptr;
}

int CppKxFioWriter::on_open(kx_fio_control*) { return 0; }

int CppKxFioWriter::on_close(kx_fio_control* c) {
    // When the layer runs the close hook, pending output is flushed into the file.
    if (c && c->user_data) static_cast<CppKxFioWriter*>(c->user_data)->Flush();
    return 0;
}

std::ostream& CppKxFioWriter::GetStream() {
    // Created on first use and deleted by the destructor.
    if (!stream_) stream_ = new std::ostream(this);
    return *stream_;
}

int CppKxFioWriter::OpenByTime(int64_t week, double sow) {
    const int rc = backward_ ? kx_open_prev_file(&ctl_->c, week, nullptr, nullptr, 0, sow)
                             : kx_open_next_file(&ctl_->c, week, nullptr, nullptr, 0, sow);
    // Return values 1 and 2 are taken as a new file; any requested redirections move stdout and
    // stderr to its descriptor.
    if (rc == 1 || rc == 2) {
        // A stream that failed while there was no file (a failed opening)
        // writes again into the new one instead of staying silent for good.
        if (stream_) stream_->clear();
        const int fd = FileNo();
        if (fd >= 0) {
            if (redirect_stdout_) redirect_stdxxx(1, fd, ctl_->c.name);
            if (redirect_stderr_) redirect_stdxxx(2, fd, ctl_->c.name);
        }
    }
    return rc;
}

int CppKxFioWriter::OpenNextPrev(int64_t year, int64_t day, double seconds_of_day) {
    int64_t week = 0;
    double sow = 0.0;
    kx_ydoy_secs_to_gps(&week, &sow, year, day, seconds_of_day);
    return OpenByTime(week, sow);
}

int CppKxFioWriter::Flush() {
    if (stream_) {
        stream_->flush();
        // With the stream still on this buffer its bad state is the result; otherwise the own put
        // area is synced.
        if (stream_->rdbuf() == this) return stream_->bad() ? -1 : 0;
    }
    return sync();
}

int CppKxFioWriter::Printf(const char* format, ...) {
    // An empty format or no open file writes nothing and returns 0.
    if (!format || !format[0] || !ctl_->c.file) return 0;
    // Buffered stream output goes out first so that it stays ahead of the formatted text.
    if (!write_put_area()) return 0;
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(ctl_->c.file, format, ap);
    va_end(ap);
    return n;
}

void CppKxFioWriter::SetBackward(bool backward) { backward_ = backward; }

int CppKxFioWriter::FileNo() {
    if (!ctl_) return -1;
    if (!ctl_->c.file) return -2;
    const int fd = fileno(ctl_->c.file);
    return fd < 0 ? -3 : fd;
}

int CppKxFioWriter::RedirectStdout() {
    const int fd = FileNo();
    if (fd >= 0 && redirect_stdxxx(1, fd, ctl_->c.name) != 0) return -1;
    redirect_stdout_ = true;
    return 0;
}

int CppKxFioWriter::RedirectStderr() {
    const int fd = FileNo();
    if (fd >= 0 && redirect_stdxxx(2, fd, ctl_->c.name) != 0) return -1;
    redirect_stderr_ = true;
    return 0;
}

// True when nothing is pending or all of it was written; a short write keeps the rest and gives
// false.
bool CppKxFioWriter::write_put_area() {
    const std::ptrdiff_t n = pptr() - pbase();
    if (n <= 0) return true;
    if (!ctl_ || !ctl_->c.file) return false;
    char* base = pbase();
    const size_t written = fwrite(base, 1, static_cast<size_t>(n), ctl_->c.file);
    // Resets the put pointer to the buffer start before re-adding any unwritten rest.
    setp(base, epptr());
    if (written == static_cast<size_t>(n)) return true;
    // Keep what did not go out for the next attempt.
    const size_t rest = static_cast<size_t>(n) - written;
    memmove(base, base + written, rest);
    // E.g. 100 bytes pending, 60 written: the last 40 move to the front and the put pointer stands
    // at 40.
    pbump(static_cast<int>(rest));
    return false;
}

CppKxFioWriter::int_type CppKxFioWriter::overflow(int_type ch) {
    if (!write_put_area()) return traits_type::eof();
    // EOF only drains the buffer.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
    if (pptr() < epptr()) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }
    // With the buffer still full the character goes straight to the file.
    if (!ctl_->c.file || fputc(ch, ctl_->c.file) == EOF) return traits_type::eof();
    return ch;
}

int CppKxFioWriter::sync() {
    if (!write_put_area()) return -1;
    if (!ctl_ || !ctl_->c.file) return -1;
    return fflush(ctl_->c.file) == 0 ? 0 : -1;
}

std::streamsize CppKxFioWriter::xsputn(const char* data, std::streamsize n) {
    if (n <= 0) return 0;
    // Data that fits is buffered; larger data drains the buffer first and then goes directly to
    // the file, returning the count fwrite reports.
    if (n <= epptr() - pptr()) {
        memcpy(pptr(), data, static_cast<size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    if (pptr() > pbase() && !write_put_area()) return 0;
    if (!ctl_->c.file) return 0;
    return static_cast<std::streamsize>(fwrite(data, 1, static_cast<size_t>(n), ctl_->c.file));
}

std::basic_streambuf<char>* CppKxFioWriter::setbuf(char* buffer, std::streamsize n) {
    // The new buffer is only taken after pending output was flushed; this is returned in both
    // cases.
    if (sync() == 0) setp(buffer, buffer + n);
    return this;
}

// Flushes the standard stream, writes a notice line to its current target, then makes std_fd refer
// to the file; -1 only when dup2 fails.
int redirect_stdxxx(int std_fd, int file_fd, const char* name) {
    if (std_fd == 1) fflush(stdout);
    if (std_fd == 2) fflush(stderr);
    if (name && name[0]) {
        std::string line = std::string("Info: output redirection into '") + name + "'\n";
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t w = write(std_fd, p, left);
            if (w <= 0) break;  // the old target is gone: the redirection still goes ahead
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    if (dup2(file_fd, std_fd) < 0) {
        perror("redirect_stdxxx()");
        return -1;
    }
    return 0;
}

}  // namespace tlwcpplib
