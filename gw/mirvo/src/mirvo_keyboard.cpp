/*
 * Watches three sources for a stop request: SIGINT or SIGTERM, the KXSTOP check, and a 'q' or 'Q'
 * key. The signals only set an atomic flag, which TerminationRequested reads. The other two run on
 * a keyboard thread that calls SetRunning(false) on the runtime. LaunchKeyboardThread starts that
 * thread and registers it with the runtime, and KeyboardThreadFunc removes it again when Run
 * returns. The console and stop checks go through a KeyboardIo. SetKeyboardIo can replace its
 * members, and each KeyboardThread copies them once, in its constructor.
 */
#include "mirvo/mirvo_keyboard.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

#include "mirvo/mirvo_runtime.h"
#include "system/tlw_sys_kxstop.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

namespace {

// Set by the signal handler on whichever thread takes the signal and read by
// the main loop on another: a lock-free atomic is safe in both places.
std::atomic<int> g_termination{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Timeout passed to each stop check. IsRunning is checked again after each one.
constexpr uint32_t kStopPollMs = 200;
constexpr uint32_t kStackBytes = 1048576;

// Held while the thread is started and registered, so that a thread ending
// at once is removed from the runtime after it was added.
std::mutex& launch_lock() {
    static std::mutex m;
    return m;
}

std::mutex& io_lock() {
    static std::mutex m;
    return m;
}
KeyboardIo& io_override() {
    static KeyboardIo io;
    return io;
}

void print_commands() { std::fputs("recognized keyboard commands:\n   q,Q   quit\n", stderr); }

}  // namespace

void SignalHandler(int /*sig*/) { g_termination.store(1); }

int InstallSignal(int sig, const struct sigaction& action) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    // A signal that is already ignored stays ignored, and the call still returns 0.
    if (old.sa_handler == SIG_IGN) return 0;
    return sigaction(sig, &action, nullptr) == 0 ? 0 : -1;
}

void InstallTerminationHandlers() {
    struct sigaction act {};
    act.sa_handler = SignalHandler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    InstallSignal(SIGINT, act);
    InstallSignal(SIGTERM, act);
}

int TerminationRequested() { return g_termination.load(); }

void ClearTerminationRequest() { g_termination.store(0); }

KeyboardIo DefaultKeyboardIo() {
    KeyboardIo io;
    io.stopReceived = [](uint32_t ms) { return KXSTOP_Received(ms, 0); };
    io.kbhit = ConsoleKbhit;
    io.getch = ConsoleGetch;
    return io;
}

// Only the members set in io replace the defaults, and only for KeyboardThreads constructed
// afterwards.
void SetKeyboardIo(KeyboardIo io) {
    std::lock_guard<std::mutex> g(io_lock());
    io_override() = std::move(io);
}

KeyboardThread::KeyboardThread(MirvoRuntime* runtime, const MirvoOpts& opts)
    : runtime_(runtime), opts_(opts), io_(DefaultKeyboardIo()) {
    std::lock_guard<std::mutex> g(io_lock());
    const KeyboardIo& o = io_override();
    if (o.stopReceived) io_.stopReceived = o.stopReceived;
    if (o.kbhit) io_.kbhit = o.kbhit;
    if (o.getch) io_.getch = o.getch;
}

void KeyboardThread::Run() {
    while (runtime_->IsRunning()) {
        if (io_.stopReceived(kStopPollMs)) {
            std::fputs("Termination Request from KXSTOP !\n", stderr);
            runtime_->SetRunning(false);
            return;
        }
        // With no key pressed the loop goes back to the running check.
        if (io_.kbhit() == 0) continue;
        const int c = io_.getch();
        if (c == 'q' || c == 'Q') {
            std::fputs("QUIT received from keyboard\n", stderr);
            runtime_->SetRunning(false);
            return;
        }
        // A -1 from getch is skipped silently. '?' prints just the command list, and any other key
        // prints a warning and then the list.
        if (c == -1) continue;
        if (c != '?') std::fprintf(stderr, "unknown keyboard command: %d\n", c);
        print_commands();
    }
}

TLWThreadHandle LaunchKeyboardThread(MirvoOpts* opts, MirvoRuntime* runtime, BeginThreadFn begin) {
    if (!begin) begin = TLWLibBeginThread;
    // The new thread owns arg and frees it. It is deleted here only if the start fails.
    auto* arg = new KeyboardThreadArg{opts, runtime};
    std::lock_guard<std::mutex> launch(launch_lock());
    const TLWThreadHandle h = begin(TLW_THREAD_JOINABLE, KeyboardThreadFunc, kStackBytes, arg);
    if (h == 0) {
        delete arg;
        return 0;
    }
    if (runtime) runtime->AddThread(h, h, 1);
    return h;
}

int KeyboardThreadFunc(void* arg) {
    if (!arg) {
        std::fputs("ERROR, BUG: KeyboardThreadFunc() missing thread arguments\n", stderr);
        return 9;
    }
    std::unique_ptr<KeyboardThreadArg> a(static_cast<KeyboardThreadArg*>(arg));
    if (!a->opts) {
        std::fputs("ERROR, BUG: KeyboardThreadFunc() missing thread argument mvo opts\n", stderr);
        return 10;
    }
    const bool quiet = a->opts->quiet != 0;
    int result = 0;
    try {
        // A missing runtime goes through the exception path and gives result 10.
        if (!a->runtime) throw std::runtime_error("no runtime");
        KeyboardThread kt(a->runtime, *a->opts);
        kt.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nERROR: KeyboardThread() finished by exception:%s\n", e.what());
        result = 10;
    } catch (...) {
        std::fputs("ERROR: KeyboardThread() finished by exception\n", stderr);
        result = 11;
    }
    if (a->runtime) {
        { std::lock_guard<std::mutex> launch(launch_lock()); }
        a->runtime->RemoveThread(TLWGetThreadId());
    }
    if (!quiet) std::fputs("KeyboardThreadFunc() finished\n", stderr);
    return result;
}

}  // namespace mirvo
