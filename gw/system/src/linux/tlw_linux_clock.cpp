// The service clock: the real clock, the installed one and the manual clock of tests.
#include <atomic>
#include <ctime>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_clock.h"

namespace {

class RealClock : public TLWServiceClock {
public:
    uint64_t ClockMs() override { return TLWGetClockMs(); }
    void SleepMs(uint32_t ms) override { TLWSleep(ms); }
    int Utc(TLWUtcTime* out) override {
        if (!out) return TLW_SYS_INVALID_PARAMETER;
        struct timespec ts;
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return TLW_SYS_ERROR;
        out->sec = static_cast<int64_t>(ts.tv_sec);
        out->nsec = static_cast<int32_t>(ts.tv_nsec);
        return TLW_SYS_OK;
    }
};

// The installed clock read on every call; null while the real clock is in use,
// so reading the real clock costs one atomic load more than the system call.
std::atomic<TLWServiceClock*> g_current{nullptr};
// Open scopes in the order they were opened; the last one's clock is in use.
std::mutex g_scope_mutex;
TLWClockScope* g_last_scope = nullptr;

// Moves a manual clock's tick and UTC time on by ms.
void advance(uint64_t ms, uint64_t* clock_ms, TLWUtcTime* utc) {
    *clock_ms += ms;
    utc->sec += static_cast<int64_t>(ms / 1000);
    utc->nsec += static_cast<int32_t>(ms % 1000) * 1000000;
    if (utc->nsec >= 1000000000) {
        utc->sec += 1;
        utc->nsec -= 1000000000;
    }
}

}  // namespace

TLWServiceClock& TLWRealClock(void) {
    // Never destroyed: threads may still read it while the process exits.
    static RealClock* const real = new RealClock;
    return *real;
}

TLWServiceClock& TLWCurrentClock(void) {
    TLWServiceClock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : TLWRealClock();
}

uint64_t TLWClockMs(void) {
    TLWServiceClock* c = g_current.load(std::memory_order_acquire);
    return c ? c->ClockMs() : TLWGetClockMs();
}

uint32_t TLWClockTickMs(void) { return static_cast<uint32_t>(TLWClockMs()); }

void TLWClockSleep(uint32_t ms) {
    TLWServiceClock* c = g_current.load(std::memory_order_acquire);
    if (c)
        c->SleepMs(ms);
    else
        TLWSleep(ms);
}

int TLWClockUtc(TLWUtcTime* out) { return TLWCurrentClock().Utc(out); }

int TLWClockUtcDateTime(TLWDateTime* dt) {
    if (!dt) return TLW_SYS_INVALID_PARAMETER;
    TLWUtcTime utc;
    int rc = TLWClockUtc(&utc);
    if (rc != TLW_SYS_OK) return rc;
    TLWSysTime st;
    rc = tlw_fill_systime(static_cast<time_t>(utc.sec), utc.nsec, 0, &st);
    if (rc != TLW_SYS_OK) return rc;
    TLWSysTimeToDateTime(st, dt);
    return TLW_SYS_OK;
}

TLWClockScope::TLWClockScope(TLWServiceClock* clock) : clock_(clock) {
    std::lock_guard<std::mutex> lock(g_scope_mutex);
    prev_ = g_last_scope;
    if (prev_) prev_->next_ = this;
    g_last_scope = this;
    g_current.store(clock_, std::memory_order_release);
}

TLWClockScope::~TLWClockScope() {
    std::lock_guard<std::mutex> lock(g_scope_mutex);
    if (prev_) prev_->next_ = next_;
    if (next_)
        next_->prev_ = prev_;
    else
        g_last_scope = prev_;
    g_current.store(g_last_scope ? g_last_scope->clock_ : nullptr, std::memory_order_release);
}

uint64_t TLWManualClock::ClockMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ms_;
}

void TLWManualClock::SleepMs(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sleep_count_;
    slept_ms_ += ms;
    advance(ms, &ms_, &utc_);
}

int TLWManualClock::Utc(TLWUtcTime* out) {
    if (!out) return TLW_SYS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = utc_;
    return TLW_SYS_OK;
}

void TLWManualClock::Advance(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance(ms, &ms_, &utc_);
}

void TLWManualClock::SetUtc(TLWUtcTime utc) {
    std::lock_guard<std::mutex> lock(mutex_);
    utc_ = utc;
}

uint64_t TLWManualClock::SleepCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleep_count_;
}

uint64_t TLWManualClock::SleptMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_ms_;
}
