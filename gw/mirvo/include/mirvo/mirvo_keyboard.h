// The stop paths of the service: the termination signals, which only set a
// flag that main polls, and the keyboard thread, which reads single-letter
// commands from the console and watches the external stop request ("q", "Q"
// and the stop request clear the runtime's run flag).
#pragma once

#include <signal.h>

#include <functional>
#include <memory>

#include "mirvo/mirvo_opts.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

class MirvoRuntime;

// ------------------------------------------------------------------ signals

// Sets the termination flag; nothing else (safe in a signal context).
void SignalHandler(int sig);
// Installs `action` for `sig` unless the signal is ignored at this moment
// (a pre-ignored signal stays ignored). 0, or -1 when the system refused.
int InstallSignal(int sig, const struct sigaction& action);
// Installs SignalHandler for SIGINT and then SIGTERM: empty mask, no flags,
// so an interrupted blocking call returns instead of restarting.
void InstallTerminationHandlers();
// The termination flag (0 until a signal arrived).
int TerminationRequested();
// Clears the flag (tests and a service restarted in one process).
void ClearTerminationRequest();

// ----------------------------------------------------------- keyboard thread

// What the keyboard thread reads: the external stop request (waits up to ms),
// the number of waiting console bytes, and the next console byte (-1: none).
struct KeyboardIo {
    std::function<bool(uint32_t ms)> stopReceived;
    std::function<int()> kbhit;
    std::function<int()> getch;
};
// The stop events and console keys of the system layer.
KeyboardIo DefaultKeyboardIo();
// Replaces what every keyboard thread started later reads (empty members:
// the default ones).
void SetKeyboardIo(KeyboardIo io);

// Start argument of the keyboard thread; the thread owns it once started.
struct KeyboardThreadArg {
    MirvoOpts* opts = nullptr;
    MirvoRuntime* runtime = nullptr;
};

class KeyboardThread {
public:
    KeyboardThread(MirvoRuntime* runtime, const MirvoOpts& opts);
    virtual ~KeyboardThread() = default;
    // Reads commands until a stop or until the run flag is cleared elsewhere.
    virtual void Run();

private:
    MirvoRuntime* runtime_;
    MirvoOpts opts_;
    KeyboardIo io_;
};

// Starts the keyboard thread as main does (joinable, 1 MiB stack) through
// `begin` (TLWLibBeginThread when null) and registers it with the runtime
// before the thread can remove itself. The thread handle, or 0 when no thread
// started (the argument is then freed).
using BeginThreadFn = TLWThreadHandle (*)(int mode, TLWThreadFunc func, uint32_t stack_size, void* arg);
TLWThreadHandle LaunchKeyboardThread(MirvoOpts* opts, MirvoRuntime* runtime, BeginThreadFn begin = nullptr);

// Thread entry: 0 normal end, 9 no argument, 10 no options or ended by a
// standard exception, 11 ended by another exception. Removes the calling
// thread from the runtime's registry.
int KeyboardThreadFunc(void* arg);

}  // namespace mirvo
