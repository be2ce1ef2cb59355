// Clocks, time records, sleep, directories and process facts of tlw_sys.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_thread.h"

namespace {

// Clock of TLWGetClockMs, chosen on a thread's first call.
thread_local bool t_clock_unset = true;
// Each thread chooses its clock once, on its first TLWGetClockMs call; the initial CLOCK_MONOTONIC
// is never read before that choice.
thread_local clockid_t t_clock_id = CLOCK_MONOTONIC;

// Prefers CLOCK_BOOTTIME, which keeps counting through suspend, then CLOCK_MONOTONIC, then
// CLOCK_REALTIME; with none readable the process aborts instead of returning an error.
clockid_t choose_clock() {
    struct timespec res;
    if (clock_getres(CLOCK_BOOTTIME, &res) == 0) return CLOCK_BOOTTIME;
    if (clock_getres(CLOCK_MONOTONIC, &res) == 0) return CLOCK_MONOTONIC;
    if (clock_getres(CLOCK_REALTIME, &res) == 0) return CLOCK_REALTIME;
    fprintf(stderr, "FATAL: no clock can be read\n");
    abort();
}

struct SystemFacts {
    long conf_processors;
    long online_processors;
    long page_size;
    long phys_pages;
};

SystemFacts g_facts;
pthread_once_t g_facts_once = PTHREAD_ONCE_INIT;

void read_system_facts() {
    g_facts.conf_processors = sysconf(_SC_NPROCESSORS_CONF);
    g_facts.online_processors = sysconf(_SC_NPROCESSORS_ONLN);
    g_facts.page_size = sysconf(_SC_PAGESIZE);
    g_facts.phys_pages = sysconf(_SC_PHYS_PAGES);
}

// pthread_once runs read_system_facts once per process, and concurrent first callers wait until
// the fields are filled.
const SystemFacts& facts() {
    pthread_once(&g_facts_once, read_system_facts);
    return g_facts;
}

// Copies at most max characters of src behind buf's current text and keeps
// the buffer terminated.
void append_bounded(char* buf, const char* src, size_t max) {
    // The caller must provide room for strlen(buf) + max + 1 bytes.
    size_t len = strlen(buf);
    size_t n = strnlen(src, max);
    memcpy(buf + len, src, n);
    buf[len + n] = '\0';
}

}  // namespace

// Example: now 5.900000000 s and ms 250 give 5 s + 1150000000 ns, carried to 6.150000000 s; one
// carry suffices because both nanosecond parts are below 1e9.
bool tlw_monotonic_deadline(uint32_t ms, struct timespec* deadline) {
    if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) return false;
    deadline->tv_sec += ms / 1000;
    deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
    return true;
}

#if defined(__SANITIZE_THREAD__)
// Defined for ThreadSanitizer builds, through GCC's macro or Clang's feature test; those builds
// use the realtime timed calls below.
#define TLW_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TLW_TSAN_BUILD 1
#endif
#endif

#ifdef TLW_TSAN_BUILD
namespace {

// The realtime deadline as far from now as the monotonic one (now when it has passed).
struct timespec realtime_deadline(const struct timespec* monotonic) {
    // Converts by time remaining: a monotonic deadline 1.5 s ahead becomes realtime now + 1.5 s,
    // and a deadline already passed becomes realtime now, so the timed call does not wait.
    struct timespec now_mono, rt;
    clock_gettime(CLOCK_MONOTONIC, &now_mono);
    clock_gettime(CLOCK_REALTIME, &rt);
    int64_t left = (static_cast<int64_t>(monotonic->tv_sec) - now_mono.tv_sec) * 1000000000LL +
                   (monotonic->tv_nsec - now_mono.tv_nsec);
    if (left < 0) left = 0;
    rt.tv_sec += static_cast<time_t>(left / 1000000000LL);
    rt.tv_nsec += static_cast<long>(left % 1000000000LL);
    if (rt.tv_nsec >= 1000000000L) {
        rt.tv_sec += 1;
        rt.tv_nsec -= 1000000000L;
    }
    return rt;
}

}  // namespace

int tlw_mutex_clocklock(pthread_mutex_t* m, const struct timespec* deadline) {
    const struct timespec rt = realtime_deadline(deadline);
    return pthread_mutex_timedlock(m, &rt);
}

int tlw_rwlock_clockrdlock(pthread_rwlock_t* rw, const struct timespec* deadline) {
    const struct timespec rt = realtime_deadline(deadline);
    return pthread_rwlock_timedrdlock(rw, &rt);
}

int tlw_rwlock_clockwrlock(pthread_rwlock_t* rw, const struct timespec* deadline) {
    const struct timespec rt = realtime_deadline(deadline);
    return pthread_rwlock_timedwrlock(rw, &rt);
}

int tlw_clockjoin(pthread_t tid, void** ret, const struct timespec* deadline) {
    const struct timespec rt = realtime_deadline(deadline);
    return pthread_timedjoin_np(tid, ret, &rt);
}
#else
// deadline must be an absolute CLOCK_MONOTONIC time, as tlw_monotonic_deadline produces; results
// are pthread error numbers such as ETIMEDOUT.
int tlw_mutex_clocklock(pthread_mutex_t* m, const struct timespec* deadline) {
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
}

int tlw_rwlock_clockrdlock(pthread_rwlock_t* rw, const struct timespec* deadline) {
    return pthread_rwlock_clockrdlock(rw, CLOCK_MONOTONIC, deadline);
}

int tlw_rwlock_clockwrlock(pthread_rwlock_t* rw, const struct timespec* deadline) {
    return pthread_rwlock_clockwrlock(rw, CLOCK_MONOTONIC, deadline);
}

int tlw_clockjoin(pthread_t tid, void** ret, const struct timespec* deadline) {
    return pthread_clockjoin_np(tid, ret, CLOCK_MONOTONIC, deadline);
}
#endif

// Truncates to whole milliseconds: 12 s + 345678901 ns gives 12345.
uint64_t TLWGetClockMs(void) {
    if (t_clock_unset) {
        t_clock_id = choose_clock();
        t_clock_unset = false;
    }
    struct timespec ts;
    if (clock_gettime(t_clock_id, &ts) != 0) {
        fprintf(stderr, "FATAL: clock_gettime() failed\n");
        abort();
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Low 32 bits of TLWGetClockMs, wrapping about every 49.7 days; compare such ticks only through
// TLWTickDiffMs.
uint32_t TLWGetTickMs(void) { return static_cast<uint32_t>(TLWGetClockMs()); }

// Example: start 0xFFFFFF00 and end 0x00000100 give 0x200, i.e. 512 ms.
uint32_t TLWTickDiffMs(uint32_t start, uint32_t end) {
    return end - start;  // modulo 2^32, right across a wrap of the tick
}

uint32_t TLWGetElapsedMs(uint32_t start) { return TLWTickDiffMs(start, TLWGetTickMs()); }

// An end before start yields 0 rather than a wrapped huge value.
uint64_t TLWClockDiffMs64(uint64_t start, uint64_t end) { return end < start ? 0 : end - start; }

uint64_t TLWGetElapsedMs64(uint64_t start) { return TLWClockDiffMs64(start, TLWGetClockMs()); }

// The fallback divides clock() by 1e6, the POSIX CLOCKS_PER_SEC, and gives 0.0 when clock() fails
// too.
double TLWGetCpuSeconds(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    clock_t c = clock();
    if (c == static_cast<clock_t>(-1)) return 0.0;
    return static_cast<double>(c) / 1000000.0;
}

// Months become 1..12 and years tm_year + 1900; wTimeZone is timezone (seconds west of UTC) in
// minutes and wDstBias is -60 only during DST, both 0 for UTC. nsec 250000000 gives wMilliseconds
// 250 and wNanoseconds 250000000.
int tlw_fill_systime(time_t sec, long nsec, int local, TLWSysTime* st) {
    struct tm tm;
    if (local ? localtime_r(&sec, &tm) == nullptr : gmtime_r(&sec, &tm) == nullptr) return TLW_SYS_ERROR;
    st->wHour = tm.tm_hour;
    st->wMinute = tm.tm_min;
    st->wSecond = tm.tm_sec;
    st->wMilliseconds = static_cast<int32_t>(nsec / 1000000L);
    st->wDay = tm.tm_mday;
    st->wMonth = tm.tm_mon + 1;
    st->wYear = tm.tm_year + 1900;
    st->wTimeZone = local ? static_cast<int32_t>(timezone / 60) : 0;
    st->wDayOfWeek = tm.tm_wday;
    st->wDayOfYear = tm.tm_yday;
    st->wDstBias = (tm.tm_isdst > 0 ? 1 : 0) * -60;
    st->wNanoseconds = static_cast<int32_t>(nsec);
    return TLW_SYS_OK;
}

int TLWGetTime(TLWSysTime* st, int local) {
    if (!st) return TLW_SYS_INVALID_PARAMETER;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return TLW_SYS_ERROR;
    return tlw_fill_systime(ts.tv_sec, ts.tv_nsec, local, st);
}

// Null dt is ignored; 250 ms becomes fraction 0.25.
void TLWSysTimeToDateTime(TLWSysTime st, TLWDateTime* dt) {
    if (!dt) return;
    dt->year = static_cast<int16_t>(st.wYear);
    dt->month = static_cast<uint8_t>(st.wMonth);
    dt->day = static_cast<uint8_t>(st.wDay);
    dt->hour = static_cast<uint8_t>(st.wHour);
    dt->minute = static_cast<uint8_t>(st.wMinute);
    dt->second = static_cast<uint8_t>(st.wSecond);
    dt->fraction = st.wMilliseconds / 1000.0;
}

int TLWGetUtcDateTime(TLWDateTime* dt) {
    if (!dt) return TLW_SYS_INVALID_PARAMETER;
    TLWSysTime st;
    int rc = TLWGetTime(&st, 0);
    if (rc != TLW_SYS_OK) return rc;
    TLWSysTimeToDateTime(st, dt);
    return TLW_SYS_OK;
}

// Setting the clock is not supported; every call returns TLW_SYS_TIME_NOT_SET.
int TLWSetTime(void) { return TLW_SYS_TIME_NOT_SET; }

// On EINTR nanosleep leaves the unslept time in rem, which becomes the next request, so signals do
// not shorten the sleep; any other error ends it without a report.
void TLWSleep(uint32_t ms) {
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) return;
        req = rem;
    }
}

int TLWIsDirectory(const char* path) {
    if (!path) return 0;
    // Only the part before the first comma is tested: "/data,ro" checks "/data".
    const char* comma = strchr(path, ',');
    char* copy = nullptr;
    if (comma) {
        copy = strndup(path, static_cast<size_t>(comma - path));
        if (!copy) return 0;
        path = copy;
    }
    struct stat sb;
    // stat follows symbolic links, and any stat failure counts as not a directory.
    int is_dir = stat(path, &sb) == 0 && S_ISDIR(sb.st_mode) ? 1 : 0;
    free(copy);
    return is_dir;
}

int TLWMkDir(const char* path) {
    if (!path) return TLW_SYS_INVALID_PARAMETER;
    // The mode 0770 is further reduced by the process umask.
    if (mkdir(path, 0770) == 0) return TLW_SYS_OK;
    int err = errno;
    if (err != EEXIST) {
        char text[256];
        fprintf(stderr, "Error, mkdir(%s) failed: %s\n", path, strerror_r(err, text, sizeof text));
        return err == EACCES ? TLW_SYS_ACCESS_DENIED : TLW_SYS_ERROR;
    }
    // On EEXIST, a failing stat (for example a dangling symbolic link) or a non-directory is an
    // error; an existing directory counts as success.
    struct stat sb;
    if (stat(path, &sb) != 0) {
        fprintf(stderr, "Error, mkdir(%s) failed: directory seems to be a blind link !\n", path);
        return TLW_SYS_ERROR;
    }
    if (!S_ISDIR(sb.st_mode)) {
        fprintf(stderr, "Error, mkdir(%s) failed: already exists and is not directory !\n", path);
        return TLW_SYS_ERROR;
    }
    return TLW_SYS_OK;
}

// Each part is cut to fit and rc becomes TLW_SYS_ERROR when a part's length reaches its room, but
// buf always ends terminated. Example: size 10, dir "abc", name "hi" gives "abc/hi"; a null or
// empty dir gives "/hi".
int TLWJoinPath(char* buf, int size, const char* dir, const char* name) {
    if (!buf || size < 2) return TLW_SYS_INVALID_PARAMETER;
    int rc = TLW_SYS_OK;
    buf[0] = '\0';
    if (dir && dir[0]) {
        size_t max = static_cast<size_t>(size - 2);
        if (strlen(dir) >= max) rc = TLW_SYS_ERROR;
        append_bounded(buf, dir, max);
    }
    size_t len = strlen(buf);
    buf[len] = '/';
    buf[len + 1] = '\0';
    if (name && name[0]) {
        // Room after "abc/" in size 10 is 10 - 3 - 2 = 5 characters, the 2 being the '/' and the
        // terminator.
        long room = static_cast<long>(size) - static_cast<long>(len) - 2;
        size_t max = room > 0 ? static_cast<size_t>(room) : 0;
        if (strlen(name) >= max) rc = TLW_SYS_ERROR;
        append_bounded(buf, name, max);
    }
    return rc;
}

// Non-blocking poll; exit_code and reserved must both be non-null. TLW_SYS_RETRY means no final
// state yet, an interrupted call, or a stop or continue report; TLW_SYS_OK means finished, with
// exit_code holding the exit status or -1 after a signal.
int TLWCheckChildExit(pid_t pid, int* exit_code, void* reserved) {
    if (!exit_code || !reserved) return TLW_SYS_INVALID_PARAMETER;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (r < 0) {
        int err = errno;
        if (err == EINTR) return TLW_SYS_RETRY;
        // ECHILD also covers a child already reaped by an earlier call.
        if (err == ECHILD || err == EINVAL) return TLW_SYS_INVALID_PARAMETER;
        char text[256];
        fprintf(stderr, "tlw_sys library, waitpid(): %s\n", strerror_r(err, text, sizeof text));
        return TLW_SYS_ERROR;
    }
    if (r == 0) return TLW_SYS_RETRY;
    // With pid 0 or below, another child may be reported; that counts as an error.
    if (r != pid) return TLW_SYS_ERROR;
    if (WIFEXITED(status)) {
        *exit_code = WEXITSTATUS(status);
        return TLW_SYS_OK;
    }
    if (WIFSIGNALED(status)) {
        *exit_code = -1;
        return TLW_SYS_OK;
    }
    if (WIFSTOPPED(status) || WIFCONTINUED(status)) return TLW_SYS_RETRY;
    fprintf(stderr, "tlw_sys library, waitpid(): Unexpected status (0x%x)\n", static_cast<unsigned>(status));
    *exit_code = -1;
    return TLW_SYS_OK;
}

// Falls back to 1 when sysconf reports -1 or 0.
uint32_t TLWGetProcessorCount(void) {
    long n = facts().online_processors;
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

// Falls back to 4096 when sysconf reports no page size.
uint32_t TLWGetPageSize(void) {
    long n = facts().page_size;
    return n > 0 ? static_cast<uint32_t>(n) : 4096u;
}

int TLWSysNop(void) { return TLW_SYS_OK; }
