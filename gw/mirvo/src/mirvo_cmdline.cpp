// The option table of the third pass over the command line.
#include "mirvo/mirvo_cmdline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "mirvo/mirvo_conv.h"
#include "mirvo/mirvo_interp_opts.h"

namespace mirvo {

namespace {

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The value after an option text, with one "=" skipped when it follows.
std::string ValueAfter(const std::string& arg, size_t len) {
    std::string v = arg.substr(len);
    if (!v.empty() && v[0] == '=') v.erase(0, 1);
    return v;
}

// Channel digits after an option text: their number (0 without digits) and
// the position after them; -1 when the number is above the channel limit.
int ReadChannel(const std::string& arg, size_t len, size_t* after) {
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

InputSourceSpec& Slot(std::vector<InputSourceSpec>& list, int n) {
    if (list.size() <= static_cast<size_t>(n)) list.resize(static_cast<size_t>(n) + 1);
    return list[static_cast<size_t>(n)];
}

int UsageError(const char* text) {
    std::fputs(text, stderr);
    return 1;
}

int Errorneous(const char* option, const std::string& arg) {
    std::fprintf(stderr, "ERROR: errorneous %s%s\n", option, arg.c_str());
    return kArgNext;
}

// "-N[n]=mp[,user[:pwd]]" and "-NE[n]=...".
int NtripSource(const std::string& arg, MainSettings& main) {
    const bool eph = StartsWith(arg, "-NE");
    size_t pos = 0;
    const int n = ReadChannel(arg, eph ? 3 : 2, &pos);
    if (n < 0 || pos >= arg.size() || arg[pos] != '=') return Errorneous("option: ", arg);
    const std::string value = arg.substr(pos + 1);
    InputSourceSpec& s = Slot(eph ? main.ephSources : main.teskSources, n);
    const size_t comma = value.find(',');
    s.mountpoint = value.substr(0, comma);
    s.user.clear();
    s.password.clear();
    if (comma != std::string::npos) {
        const std::string up = value.substr(comma + 1);
        const size_t colon = up.find(':');
        s.user = up.substr(0, colon);
        if (colon != std::string::npos) s.password = up.substr(colon + 1);
    }
    if (eph)
        std::fprintf(stderr, "DBG: Ephemeris NTRIP mp:%s, u:%s\n", s.mountpoint.c_str(),
                     s.user.c_str());
    else
        std::fprintf(stderr, "DBG: TESK NTRIP #%d mp:%s, u:%s\n", n, s.mountpoint.c_str(),
                     s.user.c_str());
    return kArgNext;
}

int Multicast(const std::string& arg, MainSettings& main) {
    size_t pos = 0;
    const int n = ReadChannel(arg, 3, &pos);
    if (n < 0 || pos >= arg.size() || arg[pos] != '=') return Errorneous("'-MC' option: ", arg);
    const std::string value = arg.substr(pos + 1);
    InputSourceSpec& s = Slot(main.teskSources, n);
    const size_t comma = value.find(',');
    s.mcGroup = value.substr(0, comma);
    if (comma != std::string::npos && comma + 1 < value.size()) s.mcInterface = value.substr(comma + 1);
    std::fprintf(stderr, "DBG: will join Multicast Group %s\n", s.mcGroup.c_str());
    if (!s.mcInterface.empty()) std::fprintf(stderr, "     on interface %s\n", s.mcInterface.c_str());
    return kArgNext;
}

// "-atx_sv_0" and "-atx_sv": "=" and a file name, or nothing.
int SvAntennaFile(const std::string& arg, size_t len, int mode, const char* usage, MirvoOpts& o) {
    if (arg.size() > len && arg[len] != '=') return UsageError(usage);
    o.svAtxFile = arg.size() > len ? arg.substr(len + 1) : std::string();
    o.svAtxMode = mode;
    return kArgNext;
}

// "-rfix=lat,lon,hgt": each number read from its start; exactly three.
int FixedPosition(const std::string& value, MirvoOpts& o) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        parts.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const char* usage = "usage error: option '-rfix' requires lat,lon,hgt args\n";
    if (parts.size() != 3) return UsageError(usage);
    double llh[3];
    for (int i = 0; i < 3; ++i) llh[i] = convToDouble(parts[static_cast<size_t>(i)], false);
    try {
        convToDouble(parts[2], true);
    } catch (const BadConversion&) {
        return UsageError(usage);  // text after the height
    }
    o.SetRfixPos(llh);
    o.rfixSet = 1;
    return kArgNext;
}

struct Flag {
    const char* text;
    uint8_t MirvoOptsBase::*field;
    uint8_t value;
    const char* message;  // printed to standard error, or null
};

// Whole-argument switches of the metadata store and of the GNSS.
const Flag kEarlyFlags[] = {
    {"-meta_dr", &MirvoOptsBase::metaNoRead, 1, "DBG: disabling reading TESK metadata from file storage\n"},
    {"-meta_dw", &MirvoOptsBase::metaNoWrite, 1, "DBG: disabling writinig TESK metadata to file storage\n"},
    {"-meta_dis", &MirvoOptsBase::metaDiscard, 1, "DBG: will discard TESK metadata received by TESK input stream\n"},
    {"-meta_co", &MirvoOptsBase::metaCoalesce, 1, "DBG: will coalesce metadata into larger files\n"},
    {"-meta_ns", &MirvoOptsBase::metaGeneralOnly, 1, "DBG: won't store stream specific meta-data\n"},
};

const Flag kSystemFlags[] = {
    {"-g", &MirvoOptsBase::disGlo, 1, nullptr},
    {"-dis-GLO", &MirvoOptsBase::disGlo, 1, nullptr},
    {"-dis-GPS", &MirvoOptsBase::disGps, 1, nullptr},
    {"-dis-BDS", &MirvoOptsBase::disBds, 1, nullptr},
    {"-dis-GAL", &MirvoOptsBase::disGal, 1, nullptr},
};

bool ApplyFlag(const Flag* flags, size_t count, const std::string& arg, MirvoOpts& o) {
    for (size_t i = 0; i < count; ++i) {
        if (arg != flags[i].text) continue;
        o.*(flags[i].field) = flags[i].value;
        if (flags[i].message) std::fputs(flags[i].message, stderr);
        return true;
    }
    return false;
}

}  // namespace

int HandleOptionArg(const std::string& arg, MirvoOpts& o, MainSettings& main) {
    auto val = [&](size_t len) { return ValueAfter(arg, len); };
    auto intOf = [&](size_t len) { return convToInt(val(len), true); };
    auto dblOf = [&](size_t len) { return convToDouble(val(len), true); };

    if (arg == "-?") {
        o.PrintUsage(main.tmpDir);
        return 0;
    }
    if (arg == "-H") {
        main.installSignalHandlers = false;
        return kArgNext;
    }
    if (StartsWith(arg, "-pid")) { o.pid = intOf(4); return kArgNext; }
    if (StartsWith(arg, "-sid")) { o.sid = intOf(4); return kArgNext; }
    if (StartsWith(arg, "-IA")) {
        o.ionoAiding = intOf(3);
        if (o.ionoAiding) std::fprintf(stderr, "DBG: iono-ading enabled, mode %d\n", o.ionoAiding);
        return kArgNext;
    }
    if (StartsWith(arg, "-IPF")) {
        o.ionoFilter = intOf(4);
        if (o.ionoFilter) std::fprintf(stderr, "DBG: iono filter enabled, mode %d\n", o.ionoFilter);
        return kArgNext;
    }
    if (arg == "-insecure") { o.insecure = 1; return kArgNext; }
    if (StartsWith(arg, "-i")) {
        o.ggaInputAddr = val(2);
        std::fprintf(stderr, "DBG: GGA source is %s\n", o.ggaInputAddr.c_str());
        return kArgNext;
    }
    if (StartsWith(arg, "-baud")) { o.baud = intOf(5); return kArgNext; }
    if (arg == "-rtscts") { o.rtsCts = 2; return kArgNext; }
    if (StartsWith(arg, "-zid=")) { o.streamName = arg.substr(5); return kArgNext; }
    if (ApplyFlag(kEarlyFlags, sizeof kEarlyFlags / sizeof kEarlyFlags[0], arg, o)) return kArgNext;
    if (StartsWith(arg, "-meta")) {
        if (arg.size() > 5 && arg[5] != '=') return Errorneous("'-meta' option: ", arg);
        o.metaEnabled = 1;
        if (arg.size() > 5) main.metaDir = arg.substr(6);
        return kArgNext;
    }
    if (StartsWith(arg, "-tmp")) {
        if (arg.size() <= 4 || arg[4] != '=') return Errorneous("'-tmp' option: ", arg);
        main.tmpDir = arg.substr(5);
        return kArgNext;
    }
    if (arg == "-zephra") return kArgNext;
    if (arg == "-zephrassr3") { o.zephraSsr3 = 1; return kArgNext; }
    if (StartsWith(arg, "-z")) {
        size_t pos = 0;
        const int n = ReadChannel(arg, 2, &pos);
        if (n < 0 || (pos < arg.size() && arg[pos] != '=')) return Errorneous("'-z' option: ", arg);
        o.teskInput = 1;
        if (pos < arg.size()) {
            InputSourceSpec& s = Slot(main.teskSources, n);
            s.address = arg.substr(pos + 1);
            std::fprintf(stderr, "DBG: TESK source #%d is %s\n", n, s.address.c_str());
        }
        return kArgNext;
    }
    if (StartsWith(arg, "-eph")) {
        size_t pos = 0;
        const int n = ReadChannel(arg, 4, &pos);
        if (n < 0 || pos >= arg.size() || arg[pos] != '=') return Errorneous("'-eph' option: ", arg);
        InputSourceSpec& s = Slot(main.ephSources, n);
        s.address = arg.substr(pos + 1);
        std::fprintf(stderr, "DBG: Ephemeris source #%d is %s\n", n, s.address.c_str());
        return kArgNext;
    }
    if (StartsWith(arg, "-nv")) { o.ntripVersion = intOf(3); return kArgNext; }
    if (StartsWith(arg, "-N")) return NtripSource(arg, main);
    if (StartsWith(arg, "-MC")) return Multicast(arg, main);
    if (StartsWith(arg, "-edb")) {
        o.ephDbPath = val(4);
        std::fprintf(stderr, "DBG: kx_eph_db database path is %s\n", o.ephDbPath.c_str());
        return kArgNext;
    }
    if (StartsWith(arg, "-dbcz")) { o.dbcz = dblOf(5); return kArgNext; }
    if (StartsWith(arg, "-dbce")) { o.dbce = dblOf(5); return kArgNext; }
    if (StartsWith(arg, "-glo")) {
        const std::string v = val(4);
        if (v == "?") {
            if (main.listGloBiasClasses) main.listGloBiasClasses();
            return 0;
        }
        o.gloBiasClass = v;
        std::fprintf(stderr, "INFO: will adjust output for GLONASS bias class: '%s'\n", v.c_str());
        return kArgNext;
    }
    if (ApplyFlag(kSystemFlags, sizeof kSystemFlags / sizeof kSystemFlags[0], arg, o)) return kArgNext;
    if (StartsWith(arg, "-en-QZS")) { o.disQzs = 0; return kArgNext; }
    if (StartsWith(arg, "-dis-IG") || StartsWith(arg, "-dis-TG")) {
        const bool iono = arg[5] == 'I';
        if (arg.size() > 7 && arg[7] == '=')
            (iono ? o.disIGId : o.disTGId) = static_cast<int32_t>(std::strtol(arg.c_str() + 8, nullptr, 10));
        else
            (iono ? o.disIG : o.disTG) = 1;
        return kArgNext;
    }
    if (StartsWith(arg, "-onoff")) { o.onoffPeriod = intOf(6); o.onoffPhase = 0; return kArgNext; }
    if (arg == "-ont") { o.fakeNtripServer = 1; return kArgNext; }
    if (StartsWith(arg, "-oss")) { o.ossPort = intOf(4); o.rtcmEnabled = 1; return kArgNext; }
    if (StartsWith(arg, "-o")) { o.rtcmOutputAddr = val(2); o.rtcmEnabled = 1; return kArgNext; }
    if (arg == "+syst") { o.systemTime = 1; return kArgNext; }
    if (StartsWith(arg, "-sn")) { o.sdbName = val(3); o.sdbNameIsDefault = 0; return kArgNext; }
    if (StartsWith(arg, "-dly")) {
        const std::string v = val(4);
        main.startDelay = v.empty() ? 0.0 : convToDouble(v, true);
        return kArgNext;
    }
    if (StartsWith(arg, "-uptime")) { main.uptimeWait = dblOf(7); return kArgNext; }
    if (arg == "-daemon") return kArgNext;
    if (StartsWith(arg, "-debug")) { o.debugMask = intOf(6); return kArgNext; }
    if (arg == "-quiet") { o.quiet = 1; return kArgNext; }
    for (const char* p : {"+dLS", "+dLE", "+rctl", "-uci"})
        if (StartsWith(arg, p)) return kArgNext;
    if (StartsWith(arg, "-dgp")) {
        const std::string v = val(4);
        if (v.empty()) return UsageError("usage error: option '-dgp' requires NAME argument\n");
        o.dgpName = v;
        o.dgpEnabled = 1;
        return kArgNext;
    }
    if (arg == "-sm") { o.sharedEph = 1; return kArgNext; }
    if (arg == "-nokxip") { o.kxIpEnabled = 0; return kArgNext; }
    if (arg == "-C") { o.connectMain = 0; return kArgNext; }
    if (arg == "-rtcm") { o.rtcmEnabled = 1; return kArgNext; }
    if (arg == "-rtcmmsm") { o.rtcmEnabled = 1; o.rtcmMsm = 1; return kArgNext; }
    if (StartsWith(arg, "-rtcmid")) { o.rtcmStationId = intOf(7); return kArgNext; }
    if (arg == "-rtcmres") { o.rtcmResiduals = 1; return kArgNext; }
    if (StartsWith(arg, "-mode=")) return kArgNext;
    if (StartsWith(arg, "-1029dbg")) { o.dbg1029 = intOf(8); return kArgNext; }
    if (StartsWith(arg, "-ssrdatum")) {
        const std::string v = val(9);
        if (v.empty()) return UsageError("usage error: option '-ssrdatum' requires NAME argument\n");
        o.ssrDatum = v;
        return kArgNext;
    }
    if (StartsWith(arg, "-refdatum")) {
        const std::string v = val(9);
        if (v.empty()) return UsageError("usage error: option '-refdatum' requires NAME argument\n");
        o.refDatum = v;
        o.refDatumSet = 1;
        return kArgNext;
    }
    if (StartsWith(arg, "-datumdef")) {
        const std::string v = val(9);
        if (v.empty()) return UsageError("usage error: option '-datumdef' requires filename argument\n");
        o.datumDefFile = v;
        return kArgNext;
    }
    if (StartsWith(arg, "-atx_sv_0") || StartsWith(arg, "-ATX_SV_0"))
        return SvAntennaFile(arg, 9, 1, "usage error: option '-atx_sv_0'\n", o);
    if (StartsWith(arg, "-atx_sv") || StartsWith(arg, "-ATX_SV"))
        return SvAntennaFile(arg, 7, 2, "usage error: option '-atx_sv'\n", o);
    if (StartsWith(arg, "-rfix")) return FixedPosition(val(5), o);
    if (StartsWith(arg, "-ri")) { o.ri = dblOf(3); return kArgNext; }
    if (StartsWith(arg, "-ro")) { o.ro = dblOf(3); return kArgNext; }
    if (StartsWith(arg, "-re")) { o.re = dblOf(3); return kArgNext; }
    if (StartsWith(arg, "-maxa")) { o.maxa = dblOf(5); return kArgNext; }
    if (StartsWith(arg, "-mina")) { o.minaNeg = -dblOf(5); return kArgNext; }
    if (StartsWith(arg, "-minsv")) { o.minsv = intOf(6); return kArgNext; }
    if (StartsWith(arg, "-rdist")) { o.rdist = dblOf(6); return kArgNext; }
    if (StartsWith(arg, "-rupd")) { o.rupd = dblOf(5); return kArgNext; }
    if (StartsWith(arg, "-VRS")) { o.movingVrsDist = dblOf(4); return kArgNext; }
    if (arg == "-dnb") { o.dnb = 1; return kArgNext; }
    if (StartsWith(arg, "-creq") || StartsWith(arg, "-cdis")) {
        const bool req = arg[2] == 'r';
        const std::string v = val(5);
        if (v.empty())
            return UsageError(req ? "usage error: option '-creq' requires integer argument > 0\n"
                                  : "usage error: option '-cdis' requires integer argument > 0\n");
        const int mask = convToInt(v, true);
        (req ? o.creq : o.cdis) = mask;
        std::printf(req ? "SSR types required bitmask set to: %02X\n"
                        : "SSR types discard bitmask set to: %02X\n",
                    static_cast<unsigned>(mask));
        return kArgNext;
    }
    if (arg == "-unfix_sv") { o.unfixSv = 1; return kArgNext; }
    if (arg == "-always_ph") { o.alwaysPhase = 1; return kArgNext; }
    if (StartsWith(arg, "-ptides") || StartsWith(arg, "-tropo")) {
        const bool ptides = arg[1] == 'p';
        const std::string v = val(ptides ? 7 : 6);
        if (v.empty())
            return UsageError(ptides ? "usage error: option '-ptides' requires integer argument\n"
                                     : "usage error: option '-tropo' requires integer argument\n");
        (ptides ? o.ptides : o.tropoModel) = convToInt(v, true);
        return kArgNext;
    }
    if (arg == "-prof") { o.prof = 1; return kArgNext; }
    if (StartsWith(arg, "-n")) { o.rcvrId = val(2); return kArgNext; }
    if (StartsWith(arg, "+dPOS")) {
        const std::string v = val(5);
        o.posLogName = v.empty() ? "MIRV" : v;
        return kArgNext;
    }
    if (StartsWith(arg, "+move")) {
        const double v = std::floor(dblOf(5) + 0.5);
        o.moveSpeed = v <= 0 ? 0
                      : v >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                 : static_cast<int32_t>(v);
        return kArgNext;
    }

    int error = 0;
    if (InterpolationOptionsParse(o.kxmvoOptions.get(), "mirvo", 0, arg.c_str(), &error, stderr) &&
        error == 0)
        return kArgNext;
    std::printf("Invalid Option <%s> (ignored). Use -? for help.\n", arg.c_str());
    return 1;
}

int RunOptionPass(const std::vector<std::string>& args, MirvoOpts& opts, MainSettings& main) {
    for (size_t i = 1; i < args.size(); ++i) {
        try {
            const int r = HandleOptionArg(args[i], opts, main);
            if (r != kArgNext) return r;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ERROR: argument '%s': %s\n", args[i].c_str(), e.what());
            return 1;
        } catch (...) {
            std::fprintf(stderr, "ERROR: argument '%s': \n", args[i].c_str());
            return 1;
        }
    }
    return kArgNext;
}

}  // namespace mirvo
