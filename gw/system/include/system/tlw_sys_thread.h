// Threads, clocks, time records, sleep, directories and process services of
// the operating-system layer tlw_sys. Results are 0 or a code of
// tlw_sys_result.h unless a function says otherwise.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "system/tlw_sys_result.h"

// ---------------------------------------------------------------- threads

// Platform thread identifier; 0 means "no thread". The thread id used in log
// lines and registries is the handle itself.
typedef uint64_t TLWThreadHandle;

// Entry of a joinable (or detached) thread; its int result is the exit value.
typedef int (*TLWThreadFunc)(void* arg);
// Entry of a thread started by TLWBeginDetachedThread.
typedef void (*TLWDetachedThreadFunc)(void* arg);

enum : int {
    TLW_THREAD_DETACHED = 1,  // mode 1: the thread is detached after creation
    TLW_THREAD_JOINABLE = 2,  // any other mode: joinable
};

// Thread entry layer for callers outside the system layer.
TLWThreadHandle TLWLibBeginThread(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg);
int TLWLibBeginThreadDetached(TLWDetachedThreadFunc func, uint32_t stack_size, void* arg);
[[noreturn]] void TLWLibEndThread(void);

// Starts a thread; returns its handle or 0. The stack is at least the
// platform minimum; a one-page guard is placed below it.
TLWThreadHandle TLWBeginThread(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg);
// As TLWBeginThread; *rc (may be null) receives the 31-bit thread id on
// success, -9 when the platform refused the attributes, -1 otherwise.
TLWThreadHandle TLWBeginThreadEx(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg, int* rc);
// Starts a detached thread; returns the 31-bit thread id, or -1 / -9.
int TLWBeginDetachedThread(TLWDetachedThreadFunc func, uint32_t stack_size, void* arg);

// 0, or 3007 (no such thread, not joinable, other failure).
int TLWDetachThread(TLWThreadHandle h);
// timeout_ms < 0 waits without limit, 0 tries once, > 0 waits until a
// deadline. *exit_value (may be null) gets the entry's int result.
// 0; 3017 still running (try again later); 3007 handle 0 or join refused.
int TLWJoinThreadTimeout(TLWThreadHandle h, int timeout_ms, int* exit_value);
int TLWTryJoinThread(TLWThreadHandle h, int* exit_value);
// Ends the calling thread with exit value 0.
[[noreturn]] void TLWEndThread(void);

TLWThreadHandle TLWGetThreadId(void);
TLWThreadHandle TLWGetThreadHandle(void);
TLWThreadHandle TLWThreadHandleToId(TLWThreadHandle h);
TLWThreadHandle TLWThreadIdToHandle(TLWThreadHandle id);

int TLWGetProcessId(void);
int TLWGetParentProcessId(void);

// ----------------------------------------------------------------- clocks

// Milliseconds of the boot-time clock (else monotonic, else real-time).
uint64_t TLWGetClockMs(void);
// Low 32 bits of TLWGetClockMs; wraps after about 49.7 days.
uint32_t TLWGetTickMs(void);
// Milliseconds from tick start to tick end, modulo 2^32 (right across a wrap).
uint32_t TLWTickDiffMs(uint32_t start, uint32_t end);
// TLWTickDiffMs(start, TLWGetTickMs()).
uint32_t TLWGetElapsedMs(uint32_t start);
// now - start, or 0 when start lies in the future.
uint64_t TLWGetElapsedMs64(uint64_t start);
// end - start, or 0 when end < start.
uint64_t TLWClockDiffMs64(uint64_t start, uint64_t end);
// Processor time used by the process, in seconds.
double TLWGetCpuSeconds(void);

// ----------------------------------------------------------- time records

struct TLWSysTime {
    int32_t wHour;          // 0-23
    int32_t wMinute;        // 0-59
    int32_t wSecond;        // 0-60
    int32_t wMilliseconds;  // nanoseconds / 1000000
    int32_t wDay;           // 1-31
    int32_t wMonth;         // 1-12
    int32_t wYear;          // four digits
    int32_t wTimeZone;      // minutes west of UTC (standard time); 0 for UTC
    int32_t wDayOfWeek;     // 0 = Sunday
    int32_t wDayOfYear;     // 0-based
    int32_t wDstBias;       // -60 while daylight saving is in force, else 0
    int32_t wNanoseconds;   // nanoseconds of the second
};

struct TLWDateTime {
    int16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    double fraction;  // milliseconds / 1000.0
};

// Current time, local when local != 0, else UTC. 0; 3003 no record; 3001
// clock or conversion failed.
int TLWGetTime(TLWSysTime* st, int local);
// Current UTC time as a date record. 0; 3003; or the code of TLWGetTime.
int TLWGetUtcDateTime(TLWDateTime* dt);
void TLWSysTimeToDateTime(TLWSysTime st, TLWDateTime* dt);
// The system time cannot be set: always 3018.
int TLWSetTime(void);

// Sleeps ms milliseconds; a signal does not shorten the sleep.
void TLWSleep(uint32_t ms);

// --------------------------------------------- directories, process facts

// 1 when the path, cut at its first comma, names an existing directory.
int TLWIsDirectory(const char* path);
// Creates one directory level with mode 0770; an existing directory is 0.
// 0; 3003 no path; 3016 permission denied; 3001 other failure.
int TLWMkDir(const char* path);
// buf = dir + '/' + name, truncated to fit. 0; 3003 no buffer or size < 2;
// 3001 when a part did not fit.
int TLWJoinPath(char* buf, int size, const char* dir, const char* name);
// Non-blocking status of a child process. exit_code: exit status 0-255, or
// -1 when a signal ended it. reserved must be given and is not written.
// 0 ended; 3017 still running (or stopped); 3003 no such child / no out
// pointer; 3001 other failure.
int TLWCheckChildExit(pid_t pid, int* exit_code, void* reserved);

// Online processors, read once per process.
uint32_t TLWGetProcessorCount(void);
// Page size in bytes, read once per process.
uint32_t TLWGetPageSize(void);

// Does nothing; 0.
int TLWSysNop(void);
