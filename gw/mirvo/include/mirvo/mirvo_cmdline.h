// The service's command line: the option table of the third pass over the
// arguments, which fills the option object and the settings of main.
#pragma once

#include <string>
#include <vector>

#include "mirvo/mirvo_opts.h"

namespace mirvo {

// One correction or ephemeris source, indexed by its channel number.
struct InputSourceSpec {
    std::string address;
    std::string mountpoint;
    std::string user;
    std::string password;
    std::string mcGroup;
    std::string mcInterface;
};

// Channel numbers of "-z", "-eph", "-N", "-NE" and "-MC".
constexpr int kMaxSourceChannel = 99;

// Settings of main that the command line sets beside the option object.
struct MainSettings {
    bool installSignalHandlers = true;  // "-H" clears it
    double startDelay = -1.0;           // "-dly", s
    double uptimeWait = 0.0;            // "-uptime", s
    std::string metaDir;                // "-meta=dir"
    std::string tmpDir;                 // "-tmp=dir"; "NONE" = none
    std::vector<InputSourceSpec> teskSources;
    std::vector<InputSourceSpec> ephSources;
    // Lists the known GLONASS bias classes ("-glo=?"); nothing when unset.
    void (*listGloBiasClasses)() = nullptr;
};

// The argument as it may be shown: the NTRIP password of "-N"/"-NE"
// ("-N[n]=mp,user:password") replaced by "***".
std::string MaskArgument(const std::string& arg);

// Result of one argument: go on with the next one; any other value is the
// process exit code.
constexpr int kArgNext = -1;

// Applies the first row of the option table that matches `arg`; arguments no
// row takes are offered to the interpolation options. May throw
// BadConversion for a bad number.
int HandleOptionArg(const std::string& arg, MirvoOpts& opts, MainSettings& main);

// The third pass over args[1..]: each argument inside its own exception
// guard ("ERROR: argument '...': ..."). kArgNext when every argument was
// taken, else the exit code.
int RunOptionPass(const std::vector<std::string>& args, MirvoOpts& opts, MainSettings& main);

}  // namespace mirvo
