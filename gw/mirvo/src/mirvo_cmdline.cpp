// The option table of the third pass over the command line.
#include "mirvo/mirvo_cmdline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include "mirvo/mirvo_conv.h"
#include "mirvo/mirvo_interp_opts.h"
#include "mirvo_option_table.h"
#include "obsgen/kxmvo_ctl.h"

namespace mirvo {

namespace {

// The -OL row accepts at most kMaxBlqPath - 1 characters, keeping room for the terminator.
constexpr size_t kMaxBlqPath = KXMVO_BLQ_PATH_SIZE;

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The value after an option text, with one "=" skipped when it follows.
std::string value_after(const std::string& arg, size_t len) {
    // Example: arg "-ri=2.5" with len 3 gives "2.5"; "-ri2.5" gives the same, since the "=" is
    // optional.
    std::string v = arg.substr(len);
    if (!v.empty() && v[0] == '=') v.erase(0, 1);
    return v;
}

// Channel digits after an option text: their number (0 without digits) and
// the position after them; -1 when the number is above the channel limit.
int read_channel(const std::string& arg, size_t len, size_t* after) {
    // Example: "-z3=host" with len 2 gives 3 and after 3; "-z=host" gives 0 and after 2. The limit
    // check after each digit stops a long digit run before the int can overflow.
    size_t i = len;
    int n = 0;
    while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') {
        n = n * 10 + (arg[i] - '0');
        if (n > kMaxSourceChannel) return -1;
        ++i;
    }
    *after = i;
    return n;
}

// Grows the list so index n exists, default-constructing the new entries; existing entries keep
// their values, so several options can fill one channel.
InputSourceSpec& Slot(std::vector<InputSourceSpec>& list, int n) {
    if (list.size() <= static_cast<size_t>(n)) list.resize(static_cast<size_t>(n) + 1);
    return list[static_cast<size_t>(n)];
}

// Returns 1 where errorneous_value returns kArgNext; RunOptionPass hands back the first result
// other than kArgNext.
int usage_error(const char* text) {
    std::fputs(text, stderr);
    return 1;
}

// The argument is shown through MaskArgument so an NTRIP password is not printed.
int errorneous_value(const char* option, const std::string& arg) {
    std::fprintf(stderr, "ERROR: errorneous %s%s\n", option, MaskArgument(arg).c_str());
    return kArgNext;
}

// "-N[n]=mp[,user[:pwd]]" and "-NE[n]=...".
int ntrip_source(const OptArg& a, bool eph) {
    // Example: "-N2=MP,u:p" gives channel 2 with mountpoint "MP", user "u" and password "p";
    // "-N2=MP" sets the mountpoint alone. A missing "=" after the digits, or a channel above
    // kMaxSourceChannel, only prints an error.
    const std::string& arg = a.arg;
    size_t pos = 0;
    const int n = read_channel(arg, a.textLen, &pos);
    if (n < 0 || pos >= arg.size() || arg[pos] != '=') return errorneous_value("option: ", arg);
    const std::string value = arg.substr(pos + 1);
    InputSourceSpec& s = Slot(eph ? a.main.ephSources : a.main.teskSources, n);
    const size_t comma = value.find(',');
    s.mountpoint = value.substr(0, comma);
    // User and password are cleared first, so a later option without them drops credentials set
    // earlier for the same channel.
    s.user.clear();
    s.password.clear();
    if (comma != std::string::npos) {
        const std::string up = value.substr(comma + 1);
        const size_t colon = up.find(':');
        s.user = up.substr(0, colon);
        if (colon != std::string::npos) s.password = up.substr(colon + 1);
    }
    if (eph)
        std::fprintf(stderr, "DBG: Ephemeris NTRIP mp:%s, u:%s\n", s.mountpoint.c_str(), s.user.c_str());
    else
        std::fprintf(stderr, "DBG: TESK NTRIP #%d mp:%s, u:%s\n", n, s.mountpoint.c_str(), s.user.c_str());
    return kArgNext;
}

// "-MC[n]=group[,interface]".
int set_multicast(const OptArg& a) {
    const std::string& arg = a.arg;
    size_t pos = 0;
    const int n = read_channel(arg, a.textLen, &pos);
    if (n < 0 || pos >= arg.size() || arg[pos] != '=') return errorneous_value("'-MC' option: ", arg);
    const std::string value = arg.substr(pos + 1);
    InputSourceSpec& s = Slot(a.main.teskSources, n);
    const size_t comma = value.find(',');
    s.mcGroup = value.substr(0, comma);
    // The interface is replaced only when text follows the comma, so "-MC=g," keeps any interface
    // set earlier for that channel.
    if (comma != std::string::npos && comma + 1 < value.size()) s.mcInterface = value.substr(comma + 1);
    std::fprintf(stderr, "DBG: will join Multicast Group %s\n", s.mcGroup.c_str());
    if (!s.mcInterface.empty()) std::fprintf(stderr, "     on interface %s\n", s.mcInterface.c_str());
    return kArgNext;
}

// "-atx_sv_0" and "-atx_sv": "=" and a file name, or nothing.
int sv_antenna_file(const OptArg& a, int mode, const char* usage) {
    const size_t len = a.textLen;
    // "-atx_sv" alone stores an empty file name, "-atx_sv=f" stores "f", and any other character
    // after the option text is a usage error; the mode is set only when the form is valid.
    if (a.arg.size() > len && a.arg[len] != '=') return usage_error(usage);
    a.opts.svAtxFile = a.arg.size() > len ? a.arg.substr(len + 1) : std::string();
    a.opts.svAtxMode = mode;
    return kArgNext;
}

// "-rfix=lat,lon,hgt": each number read from its start; exactly three.
int fixed_position(const std::string& value, MirvoOpts& o) {
    // Example: "48.1,11.5,500" splits into three parts; "1,2" or "1,2,3,4" gives a usage error.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        parts.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const char* usage = "usage error: option '-rfix' requires lat,lon,hgt args\n";
    if (parts.size() != 3) return usage_error(usage);
    double llh[3];
    for (int i = 0; i < 3; ++i) llh[i] = convToDouble(parts[static_cast<size_t>(i)], false);
    try {
        // Only the height is read again with true; a BadConversion from it counts as a usage
        // error, while any exception from the three reads above is not caught here.
        convToDouble(parts[2], true);
    } catch (const BadConversion&) {
        return usage_error(usage);  // text after the height
    }
    o.SetRfixPos(llh);
    o.rfixSet = 1;
    return kArgNext;
}

int say(const char* message) {
    std::fputs(message, stderr);
    return kArgNext;
}

using B = MirvoOptsBase;
using enum OptMatch;
using enum OptValue;
using enum UsageSection;

// Stores the row's value into a field of its type.
template <auto Field>
int set_field(const OptArg& a) {
    // The field's type picks the source at compile time: int32_t takes a.i, double takes a.d, any
    // other type takes a.text.
    auto& field = a.opts.*Field;
    using T = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_same_v<T, int32_t>)
        field = a.i;
    else if constexpr (std::is_same_v<T, double>)
        field = a.d;
    else
        field = a.text;
    return kArgNext;
}

// Sets a field to a fixed value.
template <auto Field, int Value>
int set_fixed(const OptArg& a) {
    // Example: set_fixed<&B::rtsCts, 2> stores 2.
    a.opts.*Field = Value;
    return kArgNext;
}

// Taken by the first or second pass.
int take_nothing(const OptArg&) { return kArgNext; }

// "-dis-IG" and "-dis-TG": "=" and a grid id leaves out that grid; anything
// else leaves out every grid of the kind.
template <auto All, auto Id>
int leave_out_grids(const OptArg& a) {
    // Example: "-dis-IG=7" sets disIGId to 7 and leaves disIG alone; "-dis-IG" sets disIG to 1.
    // strtol stops at the first non-digit, so "-dis-IG=x" stores 0.
    if (a.arg.size() > a.textLen && a.arg[a.textLen] == '=')
        a.opts.*Id = static_cast<int32_t>(std::strtol(a.arg.c_str() + a.textLen + 1, nullptr, 10));
    else
        a.opts.*All = 1;
    return kArgNext;
}

// "-z[n]=address", or "-z[n]" alone.
int tesk_source(const OptArg& a) {
    size_t pos = 0;
    const int n = read_channel(a.arg, a.textLen, &pos);
    // "-z" alone only turns on TESK input; "-z1=host:port" also stores the address for channel 1;
    // text other than "=" after the digits is an error. The "-zid=" and "-zephra" rows come
    // earlier, so those forms do not reach here.
    if (n < 0 || (pos < a.arg.size() && a.arg[pos] != '=')) return errorneous_value("'-z' option: ", a.arg);
    a.opts.teskInput = 1;
    if (pos < a.arg.size()) {
        InputSourceSpec& s = Slot(a.main.teskSources, n);
        s.address = a.arg.substr(pos + 1);
        std::fprintf(stderr, "DBG: TESK source #%d is %s\n", n, s.address.c_str());
    }
    return kArgNext;
}

// "-eph[n]=address".
int ephemeris_source(const OptArg& a) {
    size_t pos = 0;
    const int n = read_channel(a.arg, a.textLen, &pos);
    // Unlike -z, the "=" and an address are required.
    if (n < 0 || pos >= a.arg.size() || a.arg[pos] != '=') return errorneous_value("'-eph' option: ", a.arg);
    InputSourceSpec& s = Slot(a.main.ephSources, n);
    s.address = a.arg.substr(pos + 1);
    std::fprintf(stderr, "DBG: Ephemeris source #%d is %s\n", n, s.address.c_str());
    return kArgNext;
}

template <auto Field>
void show_option(std::FILE* out, const char* format, const MirvoOpts& o, const std::string&) {
    // The format text comes from the row and must suit the field's type.
    std::fprintf(out, format, o.*Field);
}

void show_mina(std::FILE* out, const char* format, const MirvoOpts& o, const std::string&) {
    // minaNeg holds the negated entry, so it is negated back to show the value as the user gives
    // it.
    std::fprintf(out, format, -o.minaNeg);
}

void show_tmp_dir(std::FILE* out, const char* format, const MirvoOpts&, const std::string& tmpDir) {
    std::fprintf(out, format, tmpDir.c_str());
}

// clang-format off
const OptionRow kOptionRows[] = {
    {{"-?"}, kWhole, kNone,
     [](const OptArg& a) {
         // Prints the help and returns 0 instead of kArgNext.
         a.opts.PrintUsage(a.main.tmpDir);
         return 0;
     }},
    {{"-H"}, kWhole, kNone,
     [](const OptArg& a) {
         // Changes the main settings, not the options.
         a.main.installSignalHandlers = false;
         return kArgNext;
     },
     {kGeneral, 38, "  -H           - don't install signal handler"}},
    {{"-pid"}, kPrefix, kInt, set_field<&B::pid>},
    {{"-sid"}, kPrefix, kInt, set_field<&B::sid>},
    {{"-IA"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.ionoAiding = a.i;
         if (a.i) std::fprintf(stderr, "DBG: iono-ading enabled, mode %d\n", a.i);
         return kArgNext;
     },
     {kTeskProcessing, 1, "  -IA=n      - enable/set iono-aiding mode [0|1|2], default is %i",
      show_option<&B::ionoAiding>}},
    {{"-IPF"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.ionoFilter = a.i;
         if (a.i) std::fprintf(stderr, "DBG: iono filter enabled, mode %d\n", a.i);
         return kArgNext;
     },
     {kTeskProcessing, 2, "  -IPF=n     - enable/set iono filter mode [0|1], default is %i",
      show_option<&B::ionoFilter>}},
    {{"-insecure"}, kWhole, kNone, set_fixed<&B::insecure, 1>,
     {kDebug, 10, "  -insecure   - disable SSL/TLS certificate validation"}},
    {{"-i"}, kPrefix, kText,
     [](const OptArg& a) {
         a.opts.ggaInputAddr = a.text;
         std::fprintf(stderr, "DBG: GGA source is %s\n", a.text.c_str());
         return kArgNext;
     },
     {kGeneral, 1,
      "  -i=address   - rover pos and time from GGA+ZDA input [tcp_addr:port,port,comX,...]"}},
    {{"-baud"}, kPrefix, kInt, set_field<&B::baud>,
     {kGeneral, 39, "  -baud=n      - selects serial baudrate"}},
    {{"-rtscts"}, kWhole, kNone, set_fixed<&B::rtsCts, 2>,
     {kGeneral, 40, "  -rtscts      - enable RS232 RTS/CTS handshake"}},
    {{"-zid="}, kPrefix, kRaw,
     [](const OptArg& a) {
         // The row text includes "=", so the name starts right after it; "-zid" without "=" falls
         // through to the "-z" row and is reported as erroneous.
         a.opts.streamName = a.arg.substr(a.textLen);
         return kArgNext;
     },
     {kTeskInput, 1,
      "  -zid=name              - gives the TESK input a name (used also for storage of "
      "metadata and crypto keys)"}},
    {{"-meta_dr"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.metaNoRead = 1;
         return say("DBG: disabling reading TESK metadata from file storage\n");
     },
     {kDebug, 1, "  -meta_dr    - disable reading TESK metadata from file storage"}},
    {{"-meta_dw"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.metaNoWrite = 1;
         return say("DBG: disabling writinig TESK metadata to file storage\n");
     },
     {kDebug, 2, "  -meta_dw    - disable writing TESK metadata to file storage"}},
    {{"-meta_dis"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.metaDiscard = 1;
         return say("DBG: will discard TESK metadata received by TESK input stream\n");
     },
     {kDebug, 3, "  -meta_dis   - ignore/discard TESK metadata received by TESK input stream"}},
    {{"-meta_co"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.metaCoalesce = 1;
         return say("DBG: will coalesce metadata into larger files\n");
     },
     {kDebug, 4, "  -meta_co    - enable coalescing of metadata files"}},
    {{"-meta_ns"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.metaGeneralOnly = 1;
         return say("DBG: won't store stream specific meta-data\n");
     },
     {kDebug, 5,
      "  -meta_ns    - store only general meta-data which is not specific to individual TESK "
      "streams"}},
    {{"-meta"}, kPrefix, kRaw,
     [](const OptArg& a) {
         const size_t n = a.textLen;
         // "-meta" alone enables storage and leaves metaDir as it was; "-meta=dir" also sets it;
         // other text is reported and skipped. The -meta_ rows need an exact match and are placed
         // earlier.
         if (a.arg.size() > n && a.arg[n] != '=') return errorneous_value("'-meta' option: ", a.arg);
         a.opts.metaEnabled = 1;
         if (a.arg.size() > n) a.main.metaDir = a.arg.substr(n + 1);
         return kArgNext;
     },
     {kTeskInput, 10,
      "  -meta[=dir]            - enable metadata storage/cache at filesystem path 'dir', "
      "default='.\\mvodata'"}},
    {{"-tmp"}, kPrefix, kRaw,
     [](const OptArg& a) {
         const size_t n = a.textLen;
         // Unlike -meta, the "=" and a directory are required.
         if (a.arg.size() <= n || a.arg[n] != '=') return errorneous_value("'-tmp' option: ", a.arg);
         a.main.tmpDir = a.arg.substr(n + 1);
         return kArgNext;
     },
     {kTeskInput, 11,
      "  -tmp=dir               - store temporary files into 'dir', \"NONE\" for disable, "
      "default is '%s'",
      show_tmp_dir}},
    {{"-zephra"}, kWhole, kNone, take_nothing},
    {{"-zephrassr3"}, kWhole, kNone, set_fixed<&B::zephraSsr3, 1>},
    {{"-z"}, kPrefix, kRaw, tesk_source,
     {kTeskInput, 2,
      "  -z[n]=address          - activate TESK mode and connect to TESK server address "
      "[tcp_addr:port]\n"
      "                           Use n={0..9} if you want to run multiple TESK input channels.\n"
      "                           Warning: data on all channels will be merged and must be "
      "'coherent'!"}},
    {{"-eph"}, kPrefix, kRaw, ephemeris_source,
     {kTeskInput, 8,
      "  -eph[n]=address        - read ephemerides messages from server address "
      "[tcp_addr:port]\n"
      "                           Use n={0..9} if you want to run multiple input channels."}},
    {{"-nv"}, kPrefix, kInt, set_field<&B::ntripVersion>,
     {kTeskInput, 5,
      "  -nv=(1|2)              - NTRIP version to use on Caster connect [0=default NTRIP2]"}},
    {{"-NE"}, kPrefix, kRaw, [](const OptArg& a) { return ntrip_source(a, true); },
     {kTeskInput, 9,
      "  -NE[n]=name[,user:pwd] - select Ephemeris NTRIP source name with User:Password (for "
      "channel n)"}},
    {{"-N"}, kPrefix, kRaw, [](const OptArg& a) { return ntrip_source(a, false); },
     {kTeskInput, 3,
      "  -N[n]=name[,user:pwd]  - select TESK NTRIP source name with User:Password (for "
      "channel n)"}},
    {{"-MC"}, kPrefix, kRaw, set_multicast,
     {kTeskInput, 4,
      "  -MC[n]=group-addr[,if] - join UDP multicast group on specified interface\n"
      "                           (to be used with '-z=portnumS'), with:\n"
      "                              group-addr - multicast address\n"
      "                              if         - network interface IP address []"}},
    {{"-edb"}, kPrefix, kText,
     [](const OptArg& a) {
         a.opts.ephDbPath = a.text;
         std::fprintf(stderr, "DBG: kx_eph_db database path is %s\n", a.text.c_str());
         return kArgNext;
     },
     {kDebug, 11, "  -edb=PATH   - enable ephemeris database usage, specify path"}},
    {{"-dbcz"}, kPrefix, kDouble, set_field<&B::dbcz>,
     {kTeskInput, 6,
      "  -dbcz=x.x              - detect broken tesk input connection feature, timeout [s], "
      "default 0=disabled"}},
    {{"-dbce"}, kPrefix, kDouble, set_field<&B::dbce>,
     {kTeskInput, 7,
      "  -dbce=x.x              - detect broken ephemeris input connection feature, timeout "
      "[s], default 0=disabled"}},
    {{"-glo"}, kPrefix, kText,
     [](const OptArg& a) {
         if (a.text == "?") {
             // "-glo=?" lists the classes when a lister is set, and returns 0 instead of kArgNext
             // either way.
             if (a.main.listGloBiasClasses) a.main.listGloBiasClasses();
             return 0;
         }
         a.opts.gloBiasClass = a.text;
         std::fprintf(stderr, "INFO: will adjust output for GLONASS bias class: '%s'\n",
                      a.text.c_str());
         return kArgNext;
     },
     {kGeneral, 28,
      "  -glo=xxx     - introduce GLONASS observation biases for GLO Class xxx\n"
      "                 (use -glo=? to show possible GLO classes xxx)"}},
    {{"-g", "-dis-GLO"}, kWhole, kNone, set_fixed<&B::disGlo, 1>,
     {kGeneral, 29, "  -g           - disable GLONASS data output (same as new -dis-GLO option)"}},
    {{"-dis-GPS"}, kWhole, kNone, set_fixed<&B::disGps, 1>,
     {kGeneral, 30, "  -dis-XXX     - disable GNSS: XXX one of [GPS,GLO,GAL,BDS]"}},
    {{"-dis-BDS"}, kWhole, kNone, set_fixed<&B::disBds, 1>},
    {{"-dis-GAL"}, kWhole, kNone, set_fixed<&B::disGal, 1>},
    {{"-en-QZS"}, kPrefix, kNone, set_fixed<&B::disQzs, 0>,
     {kGeneral, 31, "  -en-XXX      - enable GNSS: XXX one of [QZS,...]"}},
    {{"-dis-IG"}, kPrefix, kRaw, leave_out_grids<&B::disIG, &B::disIGId>},
    {{"-dis-TG"}, kPrefix, kRaw, leave_out_grids<&B::disTG, &B::disTGId>},
    {{"-onoff"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.onoffPeriod = a.i;
         // The phase restarts at 0 for the new period.
         a.opts.onoffPhase = 0;
         return kArgNext;
     }},
    {{"-ont"}, kWhole, kNone, set_fixed<&B::fakeNtripServer, 1>,
     {kGeneral, 5, "  -ont         - enable fake NTRIP server on RTCM output server"}},
    {{"-oss"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.ossPort = a.i;
         // Giving an output port also enables RTCM output, as -o and -rtcmmsm do.
         a.opts.rtcmEnabled = 1;
         return kArgNext;
     },
     {kGeneral, 4, "  -oss=port    - RTCM output simplex server port number"}},
    {{"-o"}, kPrefix, kText,
     [](const OptArg& a) {
         a.opts.rtcmOutputAddr = a.text;
         a.opts.rtcmEnabled = 1;
         return kArgNext;
     },
     {kGeneral, 3,
      "  -o=address   - RTCM output address or '-', which means do output to GGA channel"}},
    {{"+syst"}, kWhole, kNone, set_fixed<&B::systemTime, 1>,
     {kGeneral, 2,
      "  +syst        - assume system time beeing correct to a few minutes (then NMEA ZDA not "
      "required)"}},
    {{"-sn"}, kPrefix, kText,
     [](const OptArg& a) {
         a.opts.sdbName = a.text;
         // Marks the name as given by the user.
         a.opts.sdbNameIsDefault = 0;
         return kArgNext;
     }},
    {{"-dly"}, kPrefix, kText,
     [](const OptArg& a) {
         // Text is optional since the row names no required argument: "-dly" alone means 0.0
         // seconds.
         a.main.startDelay = a.text.empty() ? 0.0 : convToDouble(a.text, true);
         return kArgNext;
     },
     {kGeneral, 34,
      "  -dly[=x.x]   - startup delay [0.0]sec. With +syst waits also for plausible system "
      "time."}},
    {{"-uptime"}, kPrefix, kDouble,
     [](const OptArg& a) {
         a.main.uptimeWait = a.d;
         return kArgNext;
     },
     {kGeneral, 35, "  -uptime=x.x  - startup delay until system uptime >= x seconds"}},
    {{"-daemon"}, kWhole, kNone, take_nothing,
     {kGeneral, 36, "  -daemon      - daemoninze after start (detach from controlling terminal)"}},
    {{"-debug"}, kPrefix, kInt, set_field<&B::debugMask>,
     {kDebug, 6,
      "  -debug=n    - enable debug output, n is bitmask for different debug info:\n"
      "                 Epoch=1, SsrStore/SsrSets=2, Ephem=4, SsrToOsr=8, Osr2Dgp=16, "
      "Osr2Rtcm=32,\n"
      "                 GGA/ZDA=64, RtcmEpoch=128, Gpsd=256, KXIP=512, TESK/RTCM3IN=1024,\n"
      "                 TESK_decode=2048, KXMVO=4096, GNSS_OBS=8192, LBand=16384, NVRam=32768"}},
    {{"-quiet"}, kWhole, kNone, set_fixed<&B::quiet, 1>,
     {kGeneral, 37, "  -quiet       - be more quiet on stderr"}},
    {{"+dLS", "+dLE", "+rctl", "-uci"}, kPrefix, kNone, take_nothing,
     {kDebug, 7,
      "  +dLS=NAME   - enable stdout logging (redirection) to file [KX_DATA\\]NAMEddds.out\n"
      "  +dLE=NAME   - enable stderr logging (redirection) to file [KX_DATA\\]NAMEddds.err\n"
      "  +dLE        - redirect stderr output into stdout file/pipe"}},
    {{"-dgp"}, kPrefix, kText,
     [](const OptArg& a) {
         // The row's required text makes an empty name a usage error before this runs.
         a.opts.dgpName = a.text;
         a.opts.dgpEnabled = 1;
         return kArgNext;
     },
     {kGeneral, 9, "  -dgp=NAME    - enable ShrdObs/ShrdDGP output with name NAME"},
     "NAME argument"},
    {{"-sm"}, kWhole, kNone, set_fixed<&B::sharedEph, 1>,
     {kGeneral, 13, "  -sm          - enable shared memory Ephemeris"}},
    {{"-nokxip"}, kWhole, kNone, set_fixed<&B::kxIpEnabled, 0>,
     {kGeneral, 15, "  -nokxip      - don't start KX_IP thread (implies '-C' argument)"}},
    {{"-C"}, kWhole, kNone, set_fixed<&B::connectMain, 0>,
     {kGeneral, 16, "  -C           - do not connect to KXMAIN"}},
    {{"-rtcm"}, kWhole, kNone, set_fixed<&B::rtcmEnabled, 1>,
     {kGeneral, 10, "  -rtcm        - enable RTCM output"}},
    {{"-rtcmmsm"}, kWhole, kNone,
     [](const OptArg& a) {
         a.opts.rtcmEnabled = 1;
         a.opts.rtcmMsm = 1;
         return kArgNext;
     },
     {kGeneral, 11, "  -rtcmmsm     - enable RTCM MSM output (with TESK input only)"}},
    {{"-rtcmid"}, kPrefix, kInt, set_field<&B::rtcmStationId>,
     {kGeneral, 12, "  -rtcmid=n    - set RtcmReferenceStationId to n for RTCM output [0=auto]"}},
    {{"-rtcmres"}, kWhole, kNone, set_fixed<&B::rtcmResiduals, 1>,
     {kGeneral, 33, "  -rtcmres     - enable RTCM Network Residuals messages (experimental)"}},
    {{"-mode="}, kPrefix, kNone, take_nothing,
     {kTeskInput, 12,
      "  -mode=...              - enable vendor/provider specific behavior: 'HALDRIC_NET', ..."}},
    {{"-1029dbg"}, kPrefix, kInt, set_field<&B::dbg1029>,
     {kGeneral, 32,
      "  -1029dbg=n   - enable mirvo epoch status output via RTCM 1029 UTF8 message [%i]",
      show_option<&B::dbg1029>}},
    {{"-ssrdatum"}, kPrefix, kText, set_field<&B::ssrDatum>,
     {kGeneral, 17, "  -ssrdatum=NAME    - assume SSR is in datum NAME"}, "NAME argument"},
    {{"-refdatum"}, kPrefix, kText,
     [](const OptArg& a) {
         a.opts.refDatum = a.text;
         a.opts.refDatumSet = 1;
         return kArgNext;
     },
     {kGeneral, 18, "  -refdatum=NAME    - datum for DGP/RTCM output"}, "NAME argument"},
    {{"-datumdef"}, kPrefix, kText, set_field<&B::datumDefFile>,
     {kGeneral, 19, "  -datumdef=FNAME   - datum trafo defined in file FNAME"},
     "filename argument"},
    {{"-atx_sv_0", "-ATX_SV_0"}, kPrefix, kRaw,
     [](const OptArg& a) { return sv_antenna_file(a, 1, "usage error: option '-atx_sv_0'\n"); },
     {kGeneral, 21,
      "  -atx_sv_0[=FNAME] - set PCV_0 mode, optionally with Antenna corrections from file: "
      "FNAME"}},
    {{"-atx_sv", "-ATX_SV"}, kPrefix, kRaw,
     [](const OptArg& a) { return sv_antenna_file(a, 2, "usage error: option '-atx_sv'\n"); },
     {kGeneral, 20,
      "  -atx_sv[=FNAME]   - read and apply Satellite Antenna PCV corrections from file: FNAME\n"
      "                      Will extract and use builtin ATX file if FNAME not given, see also "
      "'-tmp' option."}},
    {{"-rfix"}, kPrefix, kText, [](const OptArg& a) { return fixed_position(a.text, a.opts); },
     {kGeneral, 27,
      "  -rfix=B,L,h  - fixed virtual reference position [deg,deg,m] with\n"
      "                  B = latitude x.xxxx,  L = longitude x.xxxx, h = ellips. height"}},
    {{"-ri"}, kPrefix, kDouble, set_field<&B::ri>,
     {kGeneral, 6, "  -ri=x.x      - output interval [%.1f]", show_option<&B::ri>}},
    {{"-ro"}, kPrefix, kDouble, set_field<&B::ro>,
     {kGeneral, 7, "  -ro=x.x      - output offset to last GGA [%.1f]", show_option<&B::ro>}},
    {{"-re"}, kPrefix, kDouble, set_field<&B::re>,
     {kGeneral, 8, "  -re=x        - output epoch offset to last GGA [%.1f]", show_option<&B::re>}},
    {{"-maxa"}, kPrefix, kDouble, set_field<&B::maxa>,
     {kGeneral, 22,
      "  -maxa=x.x    - max SSR age (seconds after end of epoch validity) [%.1f]",
      show_option<&B::maxa>}},
    {{"-mina"}, kPrefix, kDouble,
     [](const OptArg& a) {
         // Stored negated: "-mina=5" keeps -5.
         a.opts.minaNeg = -a.d;
         return kArgNext;
     },
     {kGeneral, 23,
      "  -mina=x.x    - min SSR age (seconds before start of epoch validity) [%.1f]", show_mina}},
    {{"-minsv"}, kPrefix, kInt, set_field<&B::minsv>,
     {kGeneral, 24, "  -minsv=n     - minimum number of SVs per GNSS [%d]", show_option<&B::minsv>}},
    {{"-rdist"}, kPrefix, kDouble, set_field<&B::rdist>,
     {kGeneral, 25,
      "  -rdist=n     - distance of virtual reference from user position [%.0fm]",
      show_option<&B::rdist>}},
    {{"-rupd"}, kPrefix, kDouble, set_field<&B::rupd>,
     {kGeneral, 26,
      "  -rupd=x.x    - update virtual reference position at most every x.x s or not at all "
      "[%.1fs]",
      show_option<&B::rupd>}},
    {{"-VRS"}, kPrefix, kDouble, set_field<&B::movingVrsDist>,
     {kTeskProcessing, 3,
      "  -VRS=dist  - moving VRS instead of PRS, with min. update distance dist [m], -1.0=off"}},
    {{"-dnb"}, kWhole, kNone, set_fixed<&B::dnb, 1>},
    {{"-creq"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.creq = a.i;
         // Example: 255 prints as FF, 5 as 05.
         std::printf("SSR types required bitmask set to: %02X\n", static_cast<unsigned>(a.i));
         return kArgNext;
     },
     {}, "integer argument > 0"},
    {{"-cdis"}, kPrefix, kInt,
     [](const OptArg& a) {
         a.opts.cdis = a.i;
         std::printf("SSR types discard bitmask set to: %02X\n", static_cast<unsigned>(a.i));
         return kArgNext;
     },
     {}, "integer argument > 0"},
    {{"-unfix_sv"}, kWhole, kNone, set_fixed<&B::unfixSv, 1>},
    {{"-always_ph"}, kWhole, kNone, set_fixed<&B::alwaysPhase, 1>},
    {{"-ptides"}, kPrefix, kInt, set_field<&B::ptides>, {}, "integer argument"},
    {{"-tropo"}, kPrefix, kInt, set_field<&B::tropoModel>, {}, "integer argument"},
    {{"-OL"}, kPrefix, kText,
     [](const OptArg& a) {
         // The name goes into a fixed field of the observation control.
         if (a.text.size() >= kMaxBlqPath) {
             std::fprintf(stderr, "usage error: option '-OL' file name longer than %zu characters\n",
                          kMaxBlqPath - 1);
             return 1;
         }
         a.opts.oceanLoadingFile = a.text;
         return kArgNext;
     },
     {kTeskProcessing, 4,
      "  -OL=fname  - get ocean loading parameters for OSR station(s) using site name from BLQ file fname"},
     "filename argument"},
    {{"-prof"}, kWhole, kNone, set_fixed<&B::prof, 1>,
     {kDebug, 12, "  -prof       - enable runtime profiling"}},
    {{"-n"}, kPrefix, kText, set_field<&B::rcvrId>,
     {kGeneral, 14,
      "  -n=name      - set KX_IP rcvr_id to name (default: shrd DGP name or TCP/IP output\n"
      "                 server port or process PID"}},
    {{"+dPOS"}, kPrefix, kText,
     [](const OptArg& a) {
         // An empty name falls back to "MIRV".
         a.opts.posLogName = a.text.empty() ? "MIRV" : a.text;
         return kArgNext;
     },
     {kDebug, 8,
      "  +dPOS=NAME  - enable rover position/GGA loggin to file [KX_DATA\\]NAMEddds.log"}},
    {{"+move"}, kPrefix, kDouble,
     [](const OptArg& a) {
         // Rounds half up, then clamps: 12.4 gives 12, 12.5 gives 13, negative values give 0, and
         // anything at or above the int32_t maximum gives that maximum.
         const double v = std::floor(a.d + 0.5);
         a.opts.moveSpeed = v <= 0 ? 0
                            : v >= std::numeric_limits<int32_t>::max()
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(v);
         return kArgNext;
     },
     {kDebug, 9, "  +move=spd   - simulate moving rover with speed spd [km/h]"}},
};
// clang-format on

// Length of the row's text that `arg` matches; 0 when none does.
size_t match_length(const OptionRow& row, const std::string& arg) {
    for (const char* text : row.texts) {
        // A null entry ends the row's list of texts.
        if (!text) break;
        // Whole rows need the exact text; prefix rows accept anything after it, and the matched
        // text's length tells the handler where the value starts.
        if (row.match == kWhole ? arg == text : starts_with(arg, text)) return std::strlen(text);
    }
    return 0;
}

}  // namespace

std::span<const OptionRow> OptionTable() { return kOptionRows; }

// Example: "-N1=mp,u:pw" becomes "-N1=mp,u:***"; without a comma, a colon after it, or text after
// that colon, the argument is returned unchanged. Only arguments starting with "-N", which
// includes "-NE", are masked.
std::string MaskArgument(const std::string& arg) {
    if (!starts_with(arg, "-N")) return arg;
    const size_t comma = arg.find(',');
    if (comma == std::string::npos) return arg;
    const size_t colon = arg.find(':', comma + 1);
    if (colon == std::string::npos || colon + 1 == arg.size()) return arg;
    return arg.substr(0, colon + 1) + "***";
}

// Finds the first matching row, converts its value, and returns its handler's result; arguments no
// row matches go to InterpolationOptionsParse, and a failure there prints a notice and returns 1.
int HandleOptionArg(const std::string& arg, MirvoOpts& o, MainSettings& main) {
    // Rows are tried in table order and the first match wins, so a longer text sharing a start
    // with a prefix row comes before it, as "-NE" before "-N", "-atx_sv_0" before "-atx_sv" and
    // "-onoff" before "-o".
    for (const OptionRow& row : kOptionRows) {
        const size_t len = match_length(row, arg);
        if (len == 0) continue;
        OptArg a{arg, len, o, main, {}, 0, 0.0};
        // kNone and kRaw rows get no value text; kRaw handlers read arg themselves from textLen.
        if (row.value == kInt || row.value == kDouble || row.value == kText) {
            a.text = value_after(arg, len);
            // Example: "-dgp" or "-dgp=" gives empty text, and since that row names a required
            // argument this returns 1 before the handler runs.
            if (row.required && a.text.empty()) {
                std::fprintf(stderr, "usage error: option '%s' requires %s\n", row.texts[0], row.required);
                return 1;
            }
            // Conversion exceptions are not caught here; RunOptionPass reports them against the
            // argument.
            if (row.value == kInt) a.i = convToInt(a.text, true);
            if (row.value == kDouble) a.d = convToDouble(a.text, true);
        }
        return row.handle(a);
    }

    int error = 0;
    // Accepted only when the parser reports success and leaves error at 0.
    if (InterpolationOptionsParse(o.kxmvoOptions.get(), "mirvo", 0, arg.c_str(), &error, stderr) && error == 0)
        return kArgNext;
    std::printf("Invalid Option <%s> (ignored). Use -? for help.\n", MaskArgument(arg).c_str());
    return 1;
}

int RunOptionPass(const std::vector<std::string>& args, MirvoOpts& opts, MainSettings& main) {
    // Starts at 1, so args[0] is never parsed.
    for (size_t i = 1; i < args.size(); ++i) {
        try {
            const int r = HandleOptionArg(args[i], opts, main);
            // The first result other than kArgNext, such as 1 from a usage error or 0 from "-?",
            // is returned at once and the rest of the arguments are left unparsed.
            if (r != kArgNext) return r;
        } catch (const std::exception& e) {
            // An exception becomes 1, with the argument masked as in the other messages.
            std::fprintf(stderr, "ERROR: argument '%s': %s\n", MaskArgument(args[i]).c_str(), e.what());
            return 1;
        } catch (...) {
            std::fprintf(stderr, "ERROR: argument '%s': \n", MaskArgument(args[i]).c_str());
            return 1;
        }
    }
    return kArgNext;
}

}  // namespace mirvo
