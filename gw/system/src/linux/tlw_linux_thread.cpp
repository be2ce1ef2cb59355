// Thread creation, join and detach of tlw_sys on POSIX threads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "linux/tlw_linux_internal.h"
#include "system/tlw_sys_thread.h"

namespace {

// Handed from the creating thread to the new one, which frees it.
struct StartRecord {
    // The entry function may be null, in which case the new thread does nothing and reports 0.
    TLWThreadFunc func;
    void* arg;
};

struct DetachedStartRecord {
    TLWDetachedThreadFunc func;
    void* arg;
};

// Copies both fields out and frees the record before calling the function, so the record's
// lifetime ends at thread start. The int result is packed into the pointer through uint32_t so the
// join can recover it: -1 becomes 0xFFFFFFFF and casts back to -1.
void* thread_trampoline(void* p) {
    StartRecord* rec = static_cast<StartRecord*>(p);
    TLWThreadFunc func = rec->func;
    void* arg = rec->arg;
    free(rec);
    int rc = func ? func(arg) : 0;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(rc)));
}

// Adapts a function with no result to the TLWThreadFunc signature; the joinable-style result is
// always 0.
int detached_trampoline(void* p) {
    DetachedStartRecord* rec = static_cast<DetachedStartRecord*>(p);
    TLWDetachedThreadFunc func = rec->func;
    void* arg = rec->arg;
    free(rec);
    if (func) func(arg);
    return 0;
}

void restore_cancel_state(int old_state) {
    int dummy;
    int rc = pthread_setcancelstate(old_state, &dummy);
    if (rc != 0) printf("ERROR: pthread_setcancelstate() returned: %i\n", rc);
}

// Scheduling: the middle priority of the attribute's policy.
void set_sched_attributes(pthread_attr_t* attr) {
    int policy = SCHED_OTHER;
    if (pthread_attr_getschedpolicy(attr, &policy) != 0) printf("ERROR: failed to get scheduler policy\n");
    // The midpoint of the policy's priority range, e.g. a range of 1..99 gives (99+1)/2 = 50.
    int prio = (sched_get_priority_max(policy) + sched_get_priority_min(policy)) / 2;
    struct sched_param param {};
    if (pthread_attr_getschedparam(attr, &param) != 0) printf("ERROR: failed to get scheduler params\n");
    param.sched_priority = prio;
    pthread_attr_setschedparam(attr, &param);
    pthread_attr_setschedpolicy(attr, policy);
}

size_t min_stack_size() {
    // sysconf returns -1 when the limit is indeterminate, so the compile-time constant is used
    // then.
    long v = sysconf(_SC_THREAD_STACK_MIN);
    return v > 0 ? static_cast<size_t>(v) : static_cast<size_t>(PTHREAD_STACK_MIN);
}

// Result of a failed join or detach: one diagnostic line, 3007.
int report_join_failure(const char* where, const char* call, int err) {
    // Every errno, including a mere EINVAL warning, collapses to TLW_SYS_INVALID_HANDLE; only the
    // printed line tells them apart.
    switch (err) {
        case ESRCH: fprintf(stderr, "DBG: error, in %s(): %s() failed: invalid thread handle\n", where, call); break;
        case EINVAL: fprintf(stderr, "DBG: warning, in %s(): %s() failed: thread not joinable\n", where, call); break;
        case EDEADLK: fprintf(stderr, "DBG: error, in %s(): %s() failed: deadlock detected\n", where, call); break;
        default: fprintf(stderr, "DBG: error, in %s(): %s() failed: unknown reason\n", where, call); break;
    }
    return TLW_SYS_INVALID_HANDLE;
}

}  // namespace

TLWThreadHandle TLWBeginThreadEx(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg, int* rc_out) {
    int dummy_rc;
    // Callers that pass no rc_out still get a valid target to write into.
    int* rc = rc_out ? rc_out : &dummy_rc;
    *rc = -1;

    int old_cancel = PTHREAD_CANCEL_ENABLE;
    // Cancellation is disabled for the whole setup so that a cancel at a point such as printf
    // cannot abandon attr or the start record; both return paths restore the caller's state.
    int crc = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_cancel);
    if (crc != 0) printf("ERROR: pthread_setcancelstate() returned: %i\n", crc);

    errno = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        restore_cancel_state(old_cancel);
        return 0;
    }
    // Threads always start joinable; detached mode is applied after creation.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    set_sched_attributes(&attr);

    size_t stack = stack_size;
    // A requested size of 0, or any size below the system minimum, is raised to that minimum.
    if (stack < min_stack_size()) stack = min_stack_size();
    int arc = pthread_attr_setstacksize(&attr, stack);
    if (arc != 0) printf("ERROR: pthread_attr_setstacksize failed, rc=%i\n", arc);
    // One page of guard below the stack.
    arc = pthread_attr_setguardsize(&attr, TLWGetPageSize());
    if (arc != 0) printf("ERROR: pthread_attr_setguardsize failed, rc=%i\n", arc);

    TLWThreadHandle handle = 0;
    // The new thread frees this record; it is freed here only when pthread_create fails.
    StartRecord* rec = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    if (rec) {
        rec->func = func;
        rec->arg = arg;
        pthread_t tid;
        int prc = pthread_create(&tid, &attr, thread_trampoline, rec);
        if (prc != 0) {
            free(rec);
            printf("failed to create new thread: rc=%i\n", prc);
            *rc = prc == EINVAL ? -9 : -1;
        } else {
            // On success rc gets the low 31 bits of the handle, so it is never negative, unlike
            // the -1 and -9 (EINVAL) failure codes.
            handle = static_cast<TLWThreadHandle>(tid);
            *rc = static_cast<int>(handle & 0x7FFFFFFF);
        }
    }

    pthread_attr_destroy(&attr);
    restore_cancel_state(old_cancel);

    // The detach result is ignored, and the handle is returned either way.
    if (handle != 0 && mode == TLW_THREAD_DETACHED) TLWDetachThread(handle);
    return handle;
}

TLWThreadHandle TLWBeginThread(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg) {
    return TLWBeginThreadEx(mode, func, stack_size, arg, nullptr);
}

TLWThreadHandle TLWLibBeginThread(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg) {
    return TLWBeginThread(mode, func, stack_size, arg);
}

// The detached start record rides as the argument of an ordinary start, so two records are in
// play: the inner one is freed by thread_trampoline and the outer one by detached_trampoline.
int TLWBeginDetachedThread(TLWDetachedThreadFunc func, uint32_t stack_size, void* arg) {
    DetachedStartRecord* rec = static_cast<DetachedStartRecord*>(malloc(sizeof(DetachedStartRecord)));
    if (!rec) return -1;
    rec->func = func;
    rec->arg = arg;
    int rc = -1;
    TLWThreadHandle h = TLWBeginThreadEx(TLW_THREAD_DETACHED, detached_trampoline, stack_size, rec, &rc);
    // A zero handle means no thread ran, so nothing else will free the record.
    if (h == 0) {
        free(rec);
        return rc > 0 ? -1 : rc;
    }
    return rc;
}

int TLWLibBeginThreadDetached(TLWDetachedThreadFunc func, uint32_t stack_size, void* arg) {
    return TLWBeginDetachedThread(func, stack_size, arg);
}

int TLWDetachThread(TLWThreadHandle h) {
    if (h == 0) return TLW_SYS_INVALID_HANDLE;
    int rc = pthread_detach(static_cast<pthread_t>(h));
    if (rc == 0) return TLW_SYS_OK;
    return report_join_failure("TLWDetachThread", "pthread_detach", rc);
}

// A negative timeout waits without limit and 0 only tries. exit_value is zeroed first, so every
// failure leaves 0 in it.
int TLWJoinThreadTimeout(TLWThreadHandle h, int timeout_ms, int* exit_value) {
    if (exit_value) *exit_value = 0;
    if (h == 0) return TLW_SYS_INVALID_HANDLE;

    pthread_t tid = static_cast<pthread_t>(h);
    void* ret = nullptr;
    int rc;
    const char* call;
    if (timeout_ms < 0) {
        call = "pthread_join";
        rc = pthread_join(tid, &ret);
    } else {
        // A try is a timed join whose deadline has passed already: unlike the
        // platform's try-join it still tells a detached thread from a
        // running one.
        call = "pthread_clockjoin_np";
        struct timespec deadline;
        // If no deadline can be computed, the call fails without joining.
        if (!tlw_monotonic_deadline(static_cast<uint32_t>(timeout_ms), &deadline)) return TLW_SYS_ERROR;
        rc = tlw_clockjoin(tid, &ret, &deadline);
    }
    if (rc == 0) {
        // Undoes the packing done in thread_trampoline.
        if (exit_value) *exit_value = static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ret)));
        return TLW_SYS_OK;
    }
    // EBUSY or ETIMEDOUT means the thread is still running, not that the call failed.
    if (rc == EBUSY || rc == ETIMEDOUT) return TLW_SYS_RETRY;
    return report_join_failure("TLWTryJoinThread", call, rc);
}

int TLWTryJoinThread(TLWThreadHandle h, int* exit_value) { return TLWJoinThreadTimeout(h, 0, exit_value); }

// Joiners of a thread ended this way receive exit value 0.
void TLWEndThread(void) { pthread_exit(nullptr); }

void TLWLibEndThread(void) { TLWEndThread(); }

// On this platform the id and the handle are the same pthread_t value, which is why the two
// conversions below are identities.
TLWThreadHandle TLWGetThreadId(void) { return static_cast<TLWThreadHandle>(pthread_self()); }

TLWThreadHandle TLWGetThreadHandle(void) { return TLWGetThreadId(); }

TLWThreadHandle TLWThreadHandleToId(TLWThreadHandle h) { return h; }

TLWThreadHandle TLWThreadIdToHandle(TLWThreadHandle id) { return id; }

int TLWGetProcessId(void) { return static_cast<int>(getpid()); }

int TLWGetParentProcessId(void) { return static_cast<int>(getppid()); }

// The kernel thread id, which is a different number from the pthread_self value returned by
// TLWGetThreadId.
long tlw_gettid(void) { return static_cast<long>(syscall(SYS_gettid)); }
