// External stop request and console keys for the keyboard thread.
//
// Another program of the same user asks a running service to stop by
// setting the named event "os2ev_KXRT_BASE_STOP"; a supervising program
// declares such requests legitimate with "os2ev_KXRT_BASE_STOP_GUARD".
// KX_STOP_GUARDED ("0"/"false": the guard is not needed) and KX_STOP_ACTIVE
// ("0"/"false": stops are ignored) govern what a request does. Messages go to
// standard output. Only one thread (the keyboard thread) uses these.
#pragma once

#include <cstdint>

constexpr const char* KXSTOP_EVENT_NAME = "os2ev_KXRT_BASE_STOP";
constexpr const char* KXSTOP_GUARD_EVENT_NAME = "os2ev_KXRT_BASE_STOP_GUARD";

// Opens (or creates) both events. 0, or the code of the failed create.
int KXSTOP_OpenEvents(void);
// Closes the open events. 0.
int KXSTOP_CloseEvents(void);
// Waits up to timeout_ms for a stop request. 1 stop; 0 none, or a stop
// ignored (mode < 0, or mode 0 with KX_STOP_ACTIVE off); -2 a stop without
// the guard that was required (consumed). mode > 0 obeys regardless of
// KX_STOP_ACTIVE.
int KXSTOP_Check(uint32_t timeout_ms, int mode);
bool KXSTOP_Received(uint32_t timeout_ms, int mode);

// Bytes waiting on standard input; 0 when the query fails. The first call
// switches the terminal to key-by-key input (echo untouched) and arranges
// that the former settings come back at exit (ConsoleRestore).
int ConsoleKbhit(void);
// The next byte of standard input (waits when there is none).
int ConsoleGetch(void);
// Puts the terminal settings found by the first ConsoleKbhit back; does
// nothing when they were not changed. Safe to call more than once, and from
// a signal handler (it only calls tcsetattr).
void ConsoleRestore(void);
