// Scoped holders of the system layer's locks. Each takes its lock when made
// (blocking, with a time limit, or later through lock()) and at scope exit
// releases it only when it was taken, so a failed lock is never unlocked and
// an early return never leaves a lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "system/tlw_sys_sync.h"

// Tag of a guard made without taking its lock yet.
struct TLWDeferLock {
    explicit TLWDeferLock() = default;
};
inline constexpr TLWDeferLock kTLWDeferLock{};

enum class TLWLockKind { Mutex, Read, Write };

// Guard of a handle mutex (TLWMutexGuard) or of one side of a read/write
// lock (TLWReadGuard, TLWWriteGuard).
template <TLWLockKind Kind>
class TLWHandleGuard {
public:
    explicit TLWHandleGuard(TLWHandle* h) : h_(h) { (void)lock(); }
    TLWHandleGuard(TLWHandle* h, uint32_t ms) : h_(h) { (void)lock(ms); }
    TLWHandleGuard(TLWHandle* h, TLWDeferLock) : h_(h) {}
    ~TLWHandleGuard() { unlock(); }
    TLWHandleGuard(const TLWHandleGuard&) = delete;
    TLWHandleGuard& operator=(const TLWHandleGuard&) = delete;

    // Takes the lock (blocking); the layer's result code, 0 when held.
    [[nodiscard]] int lock() {
        if (held_) return TLW_SYS_OK;
        rc_ = Kind == TLWLockKind::Mutex  ? TLWLockMutex(h_)
              : Kind == TLWLockKind::Read ? TLWReadLock(h_)
                                          : TLWWriteLock(h_);
        held_ = rc_ == TLW_SYS_OK;
        return rc_;
    }
    // Takes the lock within ms milliseconds (3010 on time-out).
    [[nodiscard]] int lock(uint32_t ms) {
        if (held_) return TLW_SYS_OK;
        rc_ = Kind == TLWLockKind::Mutex  ? TLWLockMutexTimeout(h_, ms)
              : Kind == TLWLockKind::Read ? TLWReadLockTimeout(h_, ms)
                                          : TLWWriteLockTimeout(h_, ms);
        held_ = rc_ == TLW_SYS_OK;
        return rc_;
    }
    // Releases the lock early when it is held; the layer's unlock result.
    int unlock() {
        if (!held_) return TLW_SYS_OK;
        held_ = false;
        return Kind == TLWLockKind::Mutex  ? TLWUnlockMutex(h_)
               : Kind == TLWLockKind::Read ? TLWReadUnlock(h_)
                                           : TLWWriteUnlock(h_);
    }
    // Gives up ownership without unlocking: the caller unlocks (for a lock
    // that outlives the scope on purpose).
    void release() { held_ = false; }

    [[nodiscard]] bool owns_lock() const { return held_; }
    // Result of the last lock attempt (0 before any).
    [[nodiscard]] int result() const { return rc_; }

private:
    TLWHandle* h_;
    int rc_ = TLW_SYS_OK;
    bool held_ = false;
};

using TLWMutexGuard = TLWHandleGuard<TLWLockKind::Mutex>;
using TLWReadGuard = TLWHandleGuard<TLWLockKind::Read>;
using TLWWriteGuard = TLWHandleGuard<TLWLockKind::Write>;

// Guard of a caller-owned mutex. The plain form locks as TLWLockLocalMutex
// does (a failure raises SIGUSR1, so the guard always holds the lock); the
// deferred form takes it through lock() or lock(ms), which report failures.
class TLWLocalMutexGuard {
public:
    explicit TLWLocalMutexGuard(TLWLocalMutex* m) : m_(m), held_(true) { TLWLockLocalMutex(m_); }
    TLWLocalMutexGuard(TLWLocalMutex* m, TLWDeferLock) : m_(m) {}
    ~TLWLocalMutexGuard() { unlock(); }
    TLWLocalMutexGuard(const TLWLocalMutexGuard&) = delete;
    TLWLocalMutexGuard& operator=(const TLWLocalMutexGuard&) = delete;

    [[nodiscard]] int lock() {
        if (held_) return TLW_SYS_OK;
        const int rc = TLWLockLocalMutexChecked(m_);
        held_ = rc == TLW_SYS_OK;
        return rc;
    }
    [[nodiscard]] int lock(uint32_t ms) {
        if (held_) return TLW_SYS_OK;
        const int rc = TLWLockLocalMutexTimeout(m_, ms);
        held_ = rc == TLW_SYS_OK;
        return rc;
    }
    void unlock() {
        if (!held_) return;
        held_ = false;
        TLWUnlockLocalMutex(m_);
    }
    [[nodiscard]] bool owns_lock() const { return held_; }

private:
    TLWLocalMutex* m_;
    bool held_ = false;
};

// Owners of handles: a std::unique_ptr that closes the handle with the close
// function of its kind.
template <int (*Close)(TLWHandle**)>
struct TLWHandleClose {
    void operator()(TLWHandle* h) const { Close(&h); }
};
using TLWMutexPtr = std::unique_ptr<TLWHandle, TLWHandleClose<TLWCloseMutex>>;
using TLWRWLockPtr = std::unique_ptr<TLWHandle, TLWHandleClose<TLWCloseRWLock>>;
using TLWEventPtr = std::unique_ptr<TLWHandle, TLWHandleClose<TLWCloseEvent>>;
