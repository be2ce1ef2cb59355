// The program entry of the service: banner, the three passes over the
// command line, daemon mode and hourly log files, the relay, start-up delays,
// the runtime with its metadata store, temporary directory and built-in
// antenna file, the keyboard, input and worker threads, the supervision loop
// and the orderly shutdown.
//
// Exit codes: 0 normal end, usage, "-glo=?", stop during the delays; 1 a
// refused argument or mode, no "-z", no shared ephemeris, daemon() failed,
// the worker could not be constructed; 2 the keyboard thread did not start;
// 3 the worker ended on its own; 5 the built-in antenna file could not be
// extracted; 6 there is none, or no temporary directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_cmdline.h"
#include "mirvo/mirvo_keyboard.h"

namespace tlwcpplib {
class CppKxFioWriter;
}

namespace mirvo {

class MirvoRuntime;
class MirvoThreadKXMVO;

// The process-wide registrations every service process makes once, before
// the runtime creates its ephemeris collections. main and every in-process
// service test call it; calling it again does nothing more.
void RegisterProcessHooks();

// "MIRVO" with the build date and time ("MIRVO Dec  3 2026 10:04:59").
std::string Banner();

// The first of TMPDIR, TMP, TEMP, TEMPDIR that is set, else "/tmp".
std::string PlatformTempDir();

// Lets an hourly log writer (none: nothing) open the file of the current
// hour of the service clock; a new file starts with "INFO: " and the banner
// and a line of the arguments (passwords masked), and "DBG: opened next file"
// names it on standard error.
void LogWriterMaintenance(const std::shared_ptr<tlwcpplib::CppKxFioWriter>& writer,
                          const std::vector<std::string>& args, const std::string& banner);

// The private options of the input thread of slot `slot` of a source list:
// kind 0 corrections, 1 ephemerides.
MirvoOpts InputOptions(const MirvoOpts& opts, const std::vector<InputSourceSpec>& list, size_t slot, int kind);

// Replaceable steps of the entry (empty members: the real ones).
struct EntryHooks {
    BeginThreadFn beginKeyboardThread = nullptr;
    std::function<std::shared_ptr<MirvoThreadKXMVO>(const std::shared_ptr<MirvoRuntime>&, const MirvoOpts&)> makeWorker;
};

// Runs the service; the process exit code.
int MirvoMain(int argc, char** argv, const EntryHooks& hooks = {});

}  // namespace mirvo
