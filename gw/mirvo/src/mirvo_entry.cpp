/*
 * Runs the gateway process from its command line to its exit. MirvoMain reads the arguments in
 * passes: log, relay and daemon options first, then provider modes, then the remaining options. It
 * may daemonize, send stdout and stderr to 60-minute log files and wait out the start-up delays.
 * It then takes the shared runtime and launches the keyboard thread, one input thread per filled
 * source slot, and the observation worker. It polls every 100 ms until the runtime stops or a
 * termination signal arrives, rolling the logs as it goes, then releases the worker, joins the
 * runtime's threads and drops the inputs.
 */
#include "mirvo/mirvo_entry.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <iostream>

#include "cpplib/cpp_kx_fio.h"
#include "cpplib/run_watch.h"
#include "mirvo/mirvo_cmdline.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rcontrol.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo/mirvo_time.h"
#include "rinex_files/kx_rx_nav.h"
#include "rtcm3/rtcm3_eph.h"
#include "ssr_filter/kx_shortcuts.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_kxstop.h"

namespace mirvo {

namespace {

// Sleep step of the start-up waits and of the main loop; one second of start delay is counted as
// ten steps.
constexpr uint32_t kStepMs = 100;
constexpr int kMaintenanceSteps = 100;  // log files are looked at every 10 s
constexpr uint32_t kPlausibleTimePollMs = 1000;
// The clock counts as plausible once its UTC year is past this; until then startup_delays polls it
// once a second.
constexpr int kLastImplausibleYear = 2023;

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The rest of an argument after its option text, one "=" skipped.
std::string rest_after(const std::string& arg, size_t len) {
    std::string v = arg.substr(len);
    // "+dLS=name" and "+dLSname" both give "name"; a bare "+dLS" gives an empty string.
    if (!v.empty() && v[0] == '=') v.erase(0, 1);
    return v;
}

// Returns the whole string when it has no colon; "a:b:c" gives "c".
std::string after_last_colon(const std::string& s) {
    const size_t c = s.rfind(':');
    return c == std::string::npos ? s : s.substr(c + 1);
}

// First pass: daemon mode, log names, the relay and the refused "-uci".
// kArgNext, or the exit code.
int first_pass(const std::vector<std::string>& args, MirvoOpts& opts) {
    // Gathered before the main loop, so a "+rctl" placed ahead of "-insecure" still sees it.
    bool insecure = false;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "-insecure") insecure = true;
    // Arguments are not consumed, so the later passes see the same list; a repeated log option
    // takes its last value.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-daemon") opts.daemonMode = 1;
        if (starts_with(a, "+dLS")) {
            const std::string v = rest_after(a, 4);
            // A bare "+dLS" uses the name "MIRV".
            opts.stdoutLogName = v.empty() ? "MIRV" : v;
        }
        if (starts_with(a, "+dLE")) {
            const std::string v = rest_after(a, 4);
            // A bare "+dLE" sends stderr into the stdout log instead of a file of its own.
            if (v.empty())
                opts.stderrToStdout = 1;
            else
                opts.stderrLogName = v;
        }
        if (starts_with(a, "+rctl")) {
            const std::string v = rest_after(a, 5);
            // The relay starts here, during parsing. A negative result is only reported, and
            // parsing goes on.
            const int rc = RunRControl(v, insecure);
            if (rc < 0) std::fprintf(stderr, "DBG: failed to run rctl, rc=%d\n", rc);
            std::fprintf(stderr, "DBG: rc-server=%s\n", v.c_str());
        }
        // Ends with code 1 where it is met, after the earlier arguments have already taken effect,
        // including any started relay.
        if (a == "-uci" || starts_with(a, "-uci=")) {
            std::fputs("ERROR: -uci option not avaiable\n", stderr);
            return 1;
        }
    }
    return kArgNext;
}

// Second pass: the provider modes. kArgNext, or the exit code.
int mode_pass(const std::vector<std::string>& args, MirvoOpts& opts) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // SetMode returns non-zero when the mode is refused; "-zephra" acts like "-mode=ZEPHRA".
        if (a == "-zephra" && opts.SetMode("ZEPHRA") != 0) {
            std::fputs("usage error: option '-zephra' unsupported\n", stderr);
            return 1;
        }
        if (starts_with(a, "-mode=")) {
            const std::string name = a.substr(6);
            if (opts.SetMode(name.c_str()) != 0) {
                std::fprintf(stderr, "usage error: option '-mode=%s' unsupported\n", name.c_str());
                return 1;
            }
        }
    }
    return kArgNext;
}

void select_receiver_id(MirvoOpts& opts) {
    // Runs only with KX_IP on and no receiver id given. The candidates, in order, are the dgp
    // name, the text after the last colon of the RTCM output address (unless it is "-"), then that
    // of the GGA input address. The id may stay empty.
    if (!opts.kxIpEnabled || !opts.rcvrId.empty()) return;
    std::string id = opts.dgpName;
    if (id.empty() && !opts.rtcmOutputAddr.empty() && opts.rtcmOutputAddr != "-")
        id = after_last_colon(opts.rtcmOutputAddr);
    if (id.empty() && !opts.ggaInputAddr.empty()) id = after_last_colon(opts.ggaInputAddr);
    opts.rcvrId = id;
    std::fprintf(stderr, "DBG: selected KX_IP rcvr_id '%s'\n", id.c_str());
}

// The start-up delays; false when a termination request ended them.
bool startup_delays(const MainSettings& ms, const MirvoOpts& opts) {
    if (ms.startDelay > 0) {
        std::fprintf(stderr, "DGB: waiting %.1f seconds before starting service\n", ms.startDelay);
        // Counted in 100 ms steps so that a termination request cuts the wait short. A delay of
        // 2.5 s gives 25 steps, and any fraction of a step is dropped.
        const long steps = static_cast<long>(ms.startDelay * 10);
        for (long i = 0; i < steps && !TerminationRequested(); ++i) TLWClockSleep(kStepMs);
    }
    if (ms.uptimeWait > 0) {
        std::fprintf(stderr, "DGB: awaiting %.1f seconds system uptime\n", ms.uptimeWait);
        // Whole seconds. Uptime is read after each sleep, so at least one 100 ms sleep happens. A
        // sysinfo failure ends this wait without failing start-up.
        const long want = static_cast<long>(ms.uptimeWait);
        long uptime = 0;
        while (!TerminationRequested() && uptime < want) {
            TLWClockSleep(kStepMs);
            struct sysinfo si {};
            if (sysinfo(&si) != 0) {
                std::fputs("ERROR: sysinfo() failed\n", stderr);
                break;
            }
            uptime = si.uptime;
        }
    }
    // Runs only with a non-negative start delay and system time on. A failed clock read also ends
    // the wait, and dt stays zeroed if the very first read fails.
    if (ms.startDelay >= 0 && opts.systemTime) {
        if (!opts.quiet) std::fputs("DGB: waiting for plausbile system time\n", stderr);
        TLWDateTime dt{};
        while (!TerminationRequested() && TLWClockUtcDateTime(&dt) == 0 && dt.year <= kLastImplausibleYear)
            TLWClockSleep(kPlausibleTimePollMs);
        if (!opts.quiet)
            std::fprintf(stderr, "DGB: it's %i-%02i-%02i %02i:%02i UTC\n", dt.year, dt.month, dt.day, dt.hour,
                         dt.minute);
    }
    // Any wait may have been ended by a signal; MirvoMain then returns 0.
    if (TerminationRequested()) {
        std::fputs("Terminated during startup delay\n", stderr);
        return false;
    }
    return true;
}

using LogWriter = std::shared_ptr<tlwcpplib::CppKxFioWriter>;
constexpr int kLogFileMinutes = 60;

// The hourly writer behind the worker's rover position log.
class KxFioPosLog : public PosLogWriter {
public:
    KxFioPosLog(const std::string& name, const std::string& suffix, int minutes)
        : w_(name.c_str(), suffix.c_str(), minutes) {}
    int OpenByTime(int32_t week, double sow) override { return w_.OpenByTime(week, sow); }
    // The text goes in as a %s argument, so any '%' in it is written as is.
    void Write(const std::string& text) override { w_.Printf("%s", text.c_str()); }
    void Flush() override { w_.Flush(); }

private:
    tlwcpplib::CppKxFioWriter w_;
};

// Log redirection: the stdout and stderr writers asked for by "+dLS"/"+dLE".
void open_log_writers(const MirvoOpts& opts, LogWriter& out, LogWriter& err) {
    // Once stderr goes to a file, cerr stops flushing after each output operation and no longer
    // flushes cout first.
    auto redirected_stderr = [] {
        std::cerr.unsetf(std::ios::unitbuf);
        std::cerr.tie(nullptr);
    };
    if (!opts.stdoutLogName.empty()) {
        out = std::make_shared<tlwcpplib::CppKxFioWriter>(opts.stdoutLogName.c_str(), "out", kLogFileMinutes);
        if (out->RedirectStdout() != 0)
            std::fputs("Error: stdout output redirection failed\n", stderr);
        else
            std::cin.tie(nullptr);
        // With stderr joined to the stdout log, no separate stderr writer is made and err stays
        // empty.
        if (opts.stderrToStdout) {
            if (out->RedirectStderr() != 0)
                std::fputs("Error: stderr output redirection failed\n", stderr);
            else
                redirected_stderr();
            return;
        }
    }
    // Also reached when no stdout log was asked for; stderrToStdout without a stdout log name
    // redirects nothing.
    if (!opts.stderrLogName.empty() && !opts.stderrToStdout) {
        err = std::make_shared<tlwcpplib::CppKxFioWriter>(opts.stderrLogName.c_str(), "err", kLogFileMinutes);
        if (err->RedirectStderr() != 0)
            std::fputs("Error: stderr output redirection failed\n", stderr);
        else
            redirected_stderr();
    }
}

// Starts one input thread per filled slot of a source list.
void start_inputs(const std::vector<InputSourceSpec>& list, int kind, const MirvoOpts& opts,
                  const std::shared_ptr<MirvoRuntime>& runtime, std::vector<std::shared_ptr<Rtcm3InputThread>>& out) {
    // An empty address leaves its slot idle, but the slot still counts for the input name and for
    // the on/off phase spread in InputOptions.
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].address.empty()) continue;
        const MirvoOpts copy = InputOptions(opts, list, i, kind);
        try {
            auto t = std::make_shared<Rtcm3InputThread>(runtime, copy);
            t->SetInputKind(kind);
            // Matched by the ReleaseSelfRef calls in MirvoMain. A thread whose construction or
            // launch throws is reported and skipped.
            t->SetSelfRef(t);
            t->Launch();
            out.push_back(t);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ERROR: input %zu not started: %s\n", i, e.what());
        }
    }
}

// Stops what was started before a failed start-up step.
void stop_started(std::shared_ptr<MirvoRuntime>& runtime) {
    if (!runtime) return;
    // Only a result of 0 from the join drops the runtime and releases the instance; otherwise both
    // are kept.
    if (runtime->JoinWaitThreads(-1) == 0) {
        runtime.reset();
        MirvoRuntime::ReleaseInstance();
    }
}

}  // namespace

void RegisterProcessHooks() {
    static std::once_flag once;
    // call_once makes repeated calls harmless: the encoders, the RINEX writers and the position
    // log factory are registered once per process.
    std::call_once(once, [] {
        RTCM_RegisterEphEncoders();
        KX_RX_RegisterEphRinexWriters();
        SetPosLogWriterFactory([](const std::string& name, const std::string& suffix, int minutes) {
            return std::make_shared<KxFioPosLog>(name, suffix, minutes);
        });
    });
}

void LogWriterMaintenance(const std::shared_ptr<tlwcpplib::CppKxFioWriter>& w, const std::vector<std::string>& args,
                          const std::string& banner) {
    if (!w) return;
    // The calendar date on the GPS week scale (no leap seconds), so that the
    // files change at the UTC hour.
    GpsTime now;
    // No log change happens when the clock cannot be read.
    if (GetSystemUtcAsGpsTimeRc(&now) != 0) return;
    const int r = w->OpenByTime(now.week, now.sec);
    // Only results from 1 to 99 go on to write the header; any other result ends the call here.
    if (r < 1 || r > 99) return;
    // The file starts with the banner and the command line; the line on the
    // change follows (it goes into the new file when standard error does).
    w->Printf("INFO: %s\n", banner.c_str());
    w->Printf("INFO:");
    // Each argument passes through MaskArgument before it is written.
    for (const std::string& a : args) w->Printf(" %s", MaskArgument(a).c_str());
    w->Printf("\n");
    w->Flush();
    std::fprintf(stderr, "DBG: opened next file '%s'\n", w->GetName().c_str());
}

// Builds the options for one slot of list: a copy of opts carrying that source's address,
// mountpoint and credentials, the slot number as input name, and teskDecoderSetting cleared.
MirvoOpts InputOptions(const MirvoOpts& opts, const std::vector<InputSourceSpec>& list, size_t slot, int kind) {
    MirvoOpts copy(opts);
    // at() throws std::out_of_range for a slot past the list.
    const InputSourceSpec& s = list.at(slot);
    copy.inputName = std::to_string(slot);
    copy.srcAddr = s.address;
    copy.srcMountpoint = s.mountpoint;
    copy.srcUser = s.user;
    copy.srcPassword = s.password;
    copy.teskDecoderSetting = 0;
    if (kind == 0) {
        copy.mcGroup = s.mcGroup;
        copy.mcInterface = s.mcInterface;
        // Kind 0 inputs spread their phases over the period, which is split by size + 1 with
        // integer division: a period of 600 with 3 slots gives phases 0, 150 and 300. Other kinds
        // get on/off turned off.
        if (opts.onoffPeriod != 0)
            copy.onoffPhase = opts.onoffPeriod / (static_cast<int32_t>(list.size()) + 1) * static_cast<int32_t>(slot);
    } else {
        copy.onoffPeriod = 0;
    }
    return copy;
}

// Compile date and time of this file, so the banner changes only when it is rebuilt.
std::string Banner() { return std::string("MIRVO ") + __DATE__ + " " + __TIME__; }

std::string PlatformTempDir() {
    // The first non-empty variable of these wins; otherwise "/tmp".
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "/tmp";
}

namespace {

// KX_NO_SHORTCUTS (set to anything but empty or 0) turns the epoch's
// shortcuts off: every epoch is built from its sources, for diagnosing a
// service in the field.
void ApplyShortcutSwitch() {
    const char* v = std::getenv("KX_NO_SHORTCUTS");
    const bool off = v && *v && std::strcmp(v, "0") != 0;
    // Called on every run: 1 when the variable is absent, empty or "0".
    KXShortcutsSet(off ? 0 : 1);
    if (off) std::fputs("DBG: KX_NO_SHORTCUTS: every epoch is built from its sources\n", stderr);
}

}  // namespace

int MirvoMain(int argc, char** argv, const EntryHooks& hooks) {
    RegisterProcessHooks();
    MirvoOpts opts;
    const std::string banner = Banner();
    std::fprintf(stderr, "%s\n", banner.c_str());
    MainSettings ms;
    ms.tmpDir = PlatformTempDir();
    const std::vector<std::string> args(argv, argv + argc);
    // With no arguments, only the usage is printed and 0 is returned.
    if (args.size() < 2) {
        opts.PrintUsage(ms.tmpDir);
        return 0;
    }
    // Character classification follows the environment's locale; the other categories keep the C
    // locale.
    std::setlocale(LC_CTYPE, "");

    // kArgNext means go on; any other value is the exit code.
    int rc = first_pass(args, opts);
    if (rc != kArgNext) return rc;
    ApplyShortcutSwitch();
    // daemon(1, 0) keeps the working directory and points the standard streams at /dev/null, so
    // stderr is flushed first, and the log files are opened only afterwards.
    if (opts.daemonMode) {
        std::fputs("DGB: daemonizing\n", stderr);
        std::fflush(stderr);
        if (daemon(1, 0) != 0) {
            std::perror("mirvo");
            return 1;
        }
    }
    LogWriter outLog, errLog;
    open_log_writers(opts, outLog, errLog);
    // The banner printed at start went to the old stderr, so in daemon mode each new log gets its
    // header at once and the banner again.
    if (opts.daemonMode) {
        if (outLog) {
            LogWriterMaintenance(outLog, args, banner);
            std::fprintf(stdout, "%s\n", banner.c_str());
        }
        if (errLog) {
            LogWriterMaintenance(errLog, args, banner);
            std::fprintf(stderr, "%s\n", banner.c_str());
        }
    }

    rc = mode_pass(args, opts);
    if (rc != kArgNext) return rc;
    rc = RunOptionPass(args, opts, ms);
    if (rc != kArgNext) return rc;
    select_receiver_id(opts);
    // Without teskInput (the message names '-z'), start-up ends with code 1 and the error goes to
    // stdout.
    if (!opts.teskInput) {
        std::printf("ERROR: improper usage, cmdline option '-z' required. Use -? for help.\n");
        return 1;
    }
    // Installed before the waits, so a signal can cut them short.
    if (ms.installSignalHandlers) InstallTerminationHandlers();
    if (!startup_delays(ms, opts)) return 0;

    // From here on, every early return goes through stop_started.
    std::shared_ptr<MirvoRuntime> runtime = MirvoRuntime::GetInstance(true);
    // First header for logs not already started in daemon mode.
    LogWriterMaintenance(outLog, args, banner);
    LogWriterMaintenance(errLog, args, banner);
    if (opts.prof) cRunWatch::SetEnabled(true);
    if (opts.sharedEph && !runtime->GetSharedEphCtls()) {
        std::fputs("ERROR: failed to access shared ephemeris\n", stderr);
        stop_started(runtime);
        return 1;
    }
    if (opts.metaEnabled && opts.streamName.empty())
        std::fputs(
            "WARNING: -meta option requires the input stream(s) being named, use option '-zid'\n"
            "         or ensure the TESK input contains useful StreamID messages\n",
            stderr);
    // Default metadata directory, used only when -meta is on.
    if (ms.metaDir.empty()) ms.metaDir = "mvodata";
    // The runtime keeps the store, loads its leap-second list, and
    // unregisters it once every thread is joined.
    if (opts.metaEnabled) runtime->SetMetaDataDir(ms.metaDir.c_str(), opts.metaCoalesce);
    // An empty path or "NONE" leaves the runtime's temporary path unset.
    if (!ms.tmpDir.empty() && ms.tmpDir != "NONE") {
        if (!opts.quiet) std::fprintf(stderr, "INFO: will store temporary files to '%s'\n", ms.tmpDir.c_str());
        runtime->SetTmpPath(ms.tmpDir);
    }
    // Mode 2 without an explicit file extracts the built-in SV ATX file. An extraction error exits
    // with 5, and an empty path with 6.
    if (opts.svAtxMode == 2 && opts.svAtxFile.empty()) {
        std::string path;
        const int x = runtime->GetBuiltinSvAtxFile(&path);
        if (x != 0) {
            std::fprintf(stderr, "ERROR: failed to extract builtin SV ATX, rc=%d\n", x);
            stop_started(runtime);
            return 5;
        }
        if (path.empty()) {
            std::fputs("ERROR: no builtin default SV ATX file available or metadata path unset\n", stderr);
            stop_started(runtime);
            return 6;
        }
        if (!opts.quiet) std::fprintf(stderr, "INFO: using temporary SV ATX file '%s'\n", path.c_str());
        opts.svAtxFile = path;
    }

    const TLWThreadHandle kb = LaunchKeyboardThread(&opts, runtime.get(), hooks.beginKeyboardThread);
    // A zero handle means the launch failed; exit code 2.
    if (kb == 0) {
        std::fputs("ERROR: failed to launch KeyboardThread\n", stderr);
        stop_started(runtime);
        return 2;
    }
    std::fprintf(stderr, "DBG: launched KeyboardThread, tid=%llu\n", static_cast<unsigned long long>(kb));

    std::vector<std::shared_ptr<Rtcm3InputThread>> inputs;
    // TESK sources are kind 0 and ephemeris sources kind 1; both add to one list of started
    // threads.
    start_inputs(ms.teskSources, 0, opts, runtime, inputs);
    start_inputs(ms.ephSources, 1, opts, runtime, inputs);

    std::shared_ptr<MirvoThreadKXMVO> worker;
    try {
        // The makeWorker hook, when set, replaces the default worker; any exception leaves worker
        // empty.
        worker = hooks.makeWorker ? hooks.makeWorker(runtime, opts) : std::make_shared<MirvoThreadKXMVO>(runtime, opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: observation worker not constructed: %s\n", e.what());
    } catch (...) {
        std::fputs("ERROR: observation worker not constructed\n", stderr);
    }
    if (!worker) {
        stop_started(runtime);
        // The started inputs drop their self-references here too, matching start_inputs.
        for (auto& t : inputs) t->ReleaseSelfRef();
        return 1;
    }
    worker->SetSelfRef(worker);
    worker->LaunchThread();

    // k counts 100 ms steps, so k % 100 == 0 every 10 s. The loop ends when anything clears the
    // running flag, or on a signal, which clears it here.
    for (int k = 0; runtime->IsRunning();) {
        TLWClockSleep(kStepMs);
        ++k;
        if (k % kMaintenanceSteps == 0) {
            LogWriterMaintenance(outLog, args, banner);
            LogWriterMaintenance(errLog, args, banner);
        }
        if (TerminationRequested()) {
            std::fputs("\nDBG: received termination request by signal\n", stderr);
            runtime->SetRunning(false);
            break;
        }
    }

    int exitCode = 0;
    // Exit code 3 when the worker stopped without being asked to; 0 otherwise.
    if (worker->EndedOnItsOwn()) {
        std::fputs("ERROR: the observation worker ended on its own, stopping the service\n", stderr);
        exitCode = 3;
    }
    // The worker goes first, then the runtime's threads are joined; the runtime is kept if the
    // join does not return 0.
    worker->Release();
    worker.reset();
    if (runtime->JoinWaitThreads(-1) == 0) {
        runtime.reset();
        MirvoRuntime::ReleaseInstance();
    }
    ConsoleRestore();
    // The input threads have ended: their objects go too.
    for (auto& t : inputs) t->ReleaseSelfRef();
    inputs.clear();
    // The profiling report goes to stdout, which may be the stdout log, so it comes before the
    // writers are dropped.
    if (opts.prof) cRunWatch::Report(stdout);
    std::fputs("Exit ...\n", stderr);
    // Flushes every C stream before the log writers are released.
    std::fflush(nullptr);
    outLog.reset();
    errLog.reset();
    return exitCode;
}

}  // namespace mirvo
