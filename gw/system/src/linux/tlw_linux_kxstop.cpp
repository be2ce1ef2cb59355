// External stop request (named events) and console keys.
#include <stdio.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "system/tlw_sys_kxstop.h"
#include "system/tlw_sys_sync.h"

namespace {

// Opened lazily by KXSTOP_Check and closed again once a stop has been taken.
TLWHandle* g_stop = nullptr;
TLWHandle* g_guard = nullptr;

// Exactly "0" or "false" (any case).
bool is_off(const char* v) { return v && (strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0); }

// Unset, or any value other than "0"/"false", means a stop also needs the guard event.
bool guarded() { return !is_off(getenv("KX_STOP_GUARDED")); }

struct termios g_saved_tty;
std::atomic<bool> g_console_switched{false};
bool g_tty_changed = false;

}  // namespace

// All or nothing: if the guard event cannot be created, the stop event is closed again.
int KXSTOP_OpenEvents(void) {
    if (!g_stop) {
        const int rc = TLWCreateEvent(KXSTOP_EVENT_NAME, &g_stop);
        if (rc != TLW_SYS_OK) {
            g_stop = nullptr;
            return rc;
        }
    }
    if (!g_guard) {
        const int rc = TLWCreateEvent(KXSTOP_GUARD_EVENT_NAME, &g_guard);
        if (rc != TLW_SYS_OK) {
            g_guard = nullptr;
            TLWCloseEvent(&g_stop);
            g_stop = nullptr;
            return rc;
        }
    }
    return 0;
}

int KXSTOP_CloseEvents(void) {
    if (g_stop) TLWCloseEvent(&g_stop);
    if (g_guard) TLWCloseEvent(&g_guard);
    g_stop = nullptr;
    g_guard = nullptr;
    return 0;
}

// Returns 1 for a stop, 0 for none, an ignored stop or events that cannot be opened, and -2 for a
// stop without a guard, after resetting the stop event. mode > 0 accepts, mode < 0 ignores, and 0
// defers to KX_STOP_ACTIVE. The guard is polled without waiting.
int KXSTOP_Check(uint32_t timeout_ms, int mode) {
    if (!g_stop && KXSTOP_OpenEvents() != 0) return 0;
    if (TLWWaitEvent(g_stop, timeout_ms) != TLW_SYS_OK) return 0;
    if (guarded() && TLWWaitEvent(g_guard, 0) != TLW_SYS_OK) {
        printf("\n>>>>>>>>>>>> WARNING: KXSTOP received without guardian, KXSTOP ignored! <<<<<<<<<<<<\n\n");
        fflush(stdout);
        TLWResetEvent(g_stop);
        return -2;
    }
    // Closed before the mode is applied, so even an ignored stop closes both events; the next
    // check opens them again.
    KXSTOP_CloseEvents();
    if (mode > 0) return 1;
    if (mode < 0) {
        printf("KXSTOP received, but ignored!\n");
        fflush(stdout);
        return 0;
    }
    const char* active = getenv("KX_STOP_ACTIVE");
    if (is_off(active)) {
        printf("KXSTOP received, but ignored! (environment KX_STOP_ACTIVE=%s)\n", active);
        fflush(stdout);
        return 0;
    }
    return 1;
}

bool KXSTOP_Received(uint32_t timeout_ms, int mode) { return KXSTOP_Check(timeout_ms, mode) == 1; }

int ConsoleKbhit(void) {
    // Runs once only. Non-canonical input lets FIONREAD count typed bytes without waiting for a
    // newline, and ConsoleRestore is registered for exit only when the terminal was actually
    // changed.
    if (!g_console_switched.exchange(true)) {
        struct termios t;
        if (tcgetattr(STDIN_FILENO, &t) == 0) {
            g_saved_tty = t;
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) {
                g_tty_changed = true;
                atexit(ConsoleRestore);
            }
        }
        setvbuf(stdin, nullptr, _IONBF, 0);
    }
    int n = 0;
    // The number of bytes waiting on stdin, or 0 when the query fails.
    if (ioctl(STDIN_FILENO, FIONREAD, &n) != 0) return 0;
    return n;
}

int ConsoleGetch(void) { return getchar(); }

void ConsoleRestore(void) {
    if (g_tty_changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
}
