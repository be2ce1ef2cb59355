// The service clock: the one place the service and the libraries below it read
// the millisecond tick, sleep and the system UTC time from. The real clock is
// in use unless a test installs another one (a TLWManualClock) for a scope, so
// timing rules can be checked to the millisecond without waiting.
#pragma once

#include <cstdint>
#include <mutex>

#include "system/tlw_sys_result.h"
#include "system/tlw_sys_thread.h"

// System UTC time: whole seconds since 1970-01-01 00:00:00 UTC and the
// nanoseconds of the second (0..999999999).
struct TLWUtcTime {
    int64_t sec;
    int32_t nsec;
};

// A source of time. Every call may come from any thread.
class TLWServiceClock {
public:
    virtual ~TLWServiceClock() = default;
    // Monotonic milliseconds (TLWGetClockMs of the real clock).
    virtual uint64_t ClockMs() = 0;
    // Low 32 bits of ClockMs; wraps after about 49.7 days.
    uint32_t TickMs() { return static_cast<uint32_t>(ClockMs()); }
    // Waits ms milliseconds of this clock.
    virtual void SleepMs(uint32_t ms) = 0;
    // System UTC time. 0; 3003 no out record; 3001 clock cannot be read.
    virtual int Utc(TLWUtcTime* out) = 0;
};

// The operating system's clocks: TLWGetClockMs, TLWSleep and the real-time clock.
TLWServiceClock& TLWRealClock(void);
// The clock in use: the one installed last whose scope is still open, else the real one.
TLWServiceClock& TLWCurrentClock(void);

// Readers of the clock in use.
uint64_t TLWClockMs(void);
uint32_t TLWClockTickMs(void);
void TLWClockSleep(uint32_t ms);
// 0; 3003 no out record; 3001 clock cannot be read.
int TLWClockUtc(TLWUtcTime* out);
// The clock's UTC time as the date record of TLWGetUtcDateTime (fraction =
// milliseconds / 1000.0). 0; 3003; 3001 clock or conversion failed.
int TLWClockUtcDateTime(TLWDateTime* dt);

// Puts a clock in use for its lifetime. Scopes may be opened and closed from
// any threads and in any order: closing one removes just its clock, and the
// clock in use is then the latest still installed (the real one when none
// is). The clock must outlive every call that may read it, so threads using
// it are stopped before the scope closes.
class TLWClockScope {
public:
    explicit TLWClockScope(TLWServiceClock* clock);
    ~TLWClockScope();
    TLWClockScope(const TLWClockScope&) = delete;
    TLWClockScope& operator=(const TLWClockScope&) = delete;

private:
    TLWServiceClock* clock_;
    TLWClockScope* prev_ = nullptr;
    TLWClockScope* next_ = nullptr;
};

// A clock that moves only when told: SleepMs returns at once and advances
// the clock by ms; Advance moves tick and UTC together; SetUtc places the
// UTC time without moving the tick. Thread-safe.
class TLWManualClock : public TLWServiceClock {
public:
    explicit TLWManualClock(uint64_t start_ms = 0, TLWUtcTime utc = {0, 0}) : ms_(start_ms), utc_(utc) {}

    uint64_t ClockMs() override;
    void SleepMs(uint32_t ms) override;
    int Utc(TLWUtcTime* out) override;

    void Advance(uint64_t ms);
    void SetUtc(TLWUtcTime utc);
    // Number of SleepMs calls and the milliseconds they asked for in all.
    uint64_t SleepCount();
    uint64_t SleptMs();

private:
    std::mutex mutex_;
    uint64_t ms_;
    TLWUtcTime utc_;
    uint64_t sleep_count_ = 0;
    uint64_t slept_ms_ = 0;
};
