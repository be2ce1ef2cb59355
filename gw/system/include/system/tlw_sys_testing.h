// Test seam of the system layer: lets a test see how code copes with a lock
// that cannot be taken. The service never calls it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

// The next `count` lock attempts on `object` (a TLWHandle* or a
// TLWLocalMutex*; null: any object) fail with 3001 without locking: the
// blocking, timed and try forms of mutexes, read/write locks and the checked
// local-mutex locks. 0 ends it.
void TLWTestFailLocks(const void* object, int count);

// The named handle area of this process is detached (without removing it)
// and the next named operation attaches the area of `base` (its semaphore
// is `base` + "_SEM"; null: the service's names), waiting at most wait_ms
// for the semaphore. Tests use their own area so they disturb no other
// process of the user.
void TLWTestHandlesShmBase(const char* base, uint32_t wait_ms);
// Uses `image` (the area's size, with the header's length, magic and table
// sizes filled in) as this process's area without semaphore or segment;
// null detaches it. For fuzzing the area's look-up and release.
void TLWTestHandlesShmImage(void* image);
// Called when this process has opened the existing area's semaphore and is
// about to wait for it (null: none): lets a test act as other processes in
// between.
void TLWTestHandlesShmAttachHook(void (*hook)(void));

// Sets (value null: unsets) an environment variable for its lifetime and
// puts the former state back.
class TLWTestEnv {
public:
    TLWTestEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~TLWTestEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    TLWTestEnv(const TLWTestEnv&) = delete;
    TLWTestEnv& operator=(const TLWTestEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Called (null: not any more) at every step of a change to a shared ring or
// store (every logged store, the copy of the bytes, the commit), with the
// step's name: a test stops a process there to see the next one cope.
void TLWTestShmSeam(void (*fn)(const char* where));
