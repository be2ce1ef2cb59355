/*
 * Runs one worker thread that turns the states of a chosen SSR generator into virtual-station
 * observations and, when enabled, RTCM epochs. The constructor builds the core control (KXMVOCtl),
 * the RTCM converter, optional debug and log writers and the satellite antenna file fetcher;
 * ThreadFuncSetup then loads datum parameters before epochs are processed. For each epoch,
 * ThreadFuncDoConv selects a generator with SelectSsrGenCtl, takes a new state snapshot through
 * Gen2UseSt only when the generator's complete-epoch time changes, computes observations with
 * UseSt2Obs, and applies optional iono aiding and STEC post-filtering. It then sets a station
 * descriptor and converts the observations to RTCM. The state kept across epochs is lastCtlId_,
 * kx_->snapshot, refSeqNo_ and ionoFail_, and a generator switch resets it.
 */
#include "mirvo/mirvo_kxmvo.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <boost/thread/locks.hpp>

#include "cpplib/cpp_kx_fio.h"
#include "cpplib/run_watch.h"
#include "gnss_base/datum.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_obsctl/gnss_stec.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_kxmvo_select.h"
#include "mirvo/mirvo_obs2rtcm.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo_thread_internal.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "ssr_filter/ssr_gen.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace mirvo {

namespace {

// Week-plus-seconds differences become plain seconds: from week 2000 sec 604790 to week 2001 sec
// 10 is 1*604800 + 10 - 604790 = 20 s.
constexpr double kWeekSeconds = 604800.0;
constexpr double kExtrapolatedAge = 21.0;  // s: older states are marked " Ext"
// File length in minutes handed to the ssi log writer, which opens the next file by epoch time.
constexpr int kSsiFileMinutes = 60;

// Three-decimal text for debug lines; snprintf truncates any output longer than the buffer instead
// of overrunning it.
std::string fixed3(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// Frees every item the core control still holds in its collected SSR epoch.
void free_collected_epoch(KXMVO_Control* ctl) {
    // Does nothing unless the whole chain from control to collected epoch exists.
    if (!ctl || !ctl->merged || !ctl->merged->epoch) return;
    GnssrSSRGenFreeEpochComponents(ctl->merged->epoch);
}

}  // namespace

// Releases the converter, the core control and the log writer in that order. The STEC post-filter
// is freed by address, and only when it was ever created.
MirvoThreadInternalKXMVO::~MirvoThreadInternalKXMVO() {
    conv.reset();
    kxmvo.reset();
    ssiWriter.reset();
    if (stecFilter) GnssObsFreeSTECPostfilter(&stecFilter);
    ionoObs.reset();
}

// Throws std::runtime_error if the core control cannot be created or its satellite antenna table
// cannot be allocated; the partly built objects are held by smart pointers and are released as the
// exception leaves.
MirvoThreadKXMVO::MirvoThreadKXMVO(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts)
    : MirvoThread(runtime, opts) {
    auto kx = std::make_unique<MirvoThreadInternalKXMVO>();
    auto ctl = std::make_shared<KXMVOCtl>();
    int rc = KXMVONewCtl(&ctl->ctl, 1, 1);
    if (rc != 0 || !ctl->ctl) {
        std::cerr << "ERROR: KXMVONewCtl() failed, rc=" << rc << "\n";
        throw std::runtime_error("KXMVONewCtl() failed");
    }
    KXMVO_Control* core = ctl->ctl;
    // snprintf truncates to the fixed field and always terminates it, here and for the
    // ocean-loading file name below.
    std::snprintf(core->sta_name, sizeof core->sta_name, "%s", "mirvo");
    core->site_kind = 0;
    std::snprintf(core->blq_file, sizeof core->blq_file, "%s", opts.oceanLoadingFile.c_str());
    // Frees any antenna table the new control already holds and allocates a fresh one.
    if (ctl->ReallocSvAnts() != 0) throw std::runtime_error("KXMVOAllocSvAnts() failed");

    // Options are read from the copy kept by the base class, not from the constructor argument.
    const MirvoOpts& o = *opts_;
    if (o.quiet) ctl->quiet = 1;
    // The whole option block is copied only when both sides exist; otherwise the core keeps the
    // defaults KXMVONewCtl gave it.
    if (o.kxmvoOptions && core->options) {
        *core->options = *o.kxmvoOptions;
        // Any nonzero ionoAiding turns aiding on as 1, and bit 4 of it adds 2: ionoAiding 5 gives
        // 3, ionoAiding 2 gives 1.
        if (o.ionoAiding != 0) {
            core->options->iono_aiding = 1;
            if (o.ionoAiding & 4) core->options->iono_aiding |= 2;
        }
        // A negative movingVrsDist leaves the moving-station flag as the copied options set it.
        if (o.movingVrsDist >= 0) core->options->moving_station = 1;
        if (!ctl->quiet) {
            std::cerr << "DBG: using KXMVO_Control options:\n";
            KXMVOPrintOptions(core);
        }
    } else if (!ctl->quiet) {
        std::cerr << "DBG: using default KXMVO_Control options\n";
    }
    // kx_ is empty until this move, so nothing above may use it.
    kx->kxmvo = ctl;
    kx->conv = std::make_shared<GnssObs2Rtcm>(o);
    kx_ = std::move(kx);

    // Per-epoch debugging raises the level but closes any debug file, so output goes only to
    // standard error.
    if (dbgEpoch_) {
        ctl->debugLevel = 1;
        ctl->CloseDebugFile();
    }
    // Debug bit 4096: the core writes to a duplicate of the stderr descriptor, so closing the
    // debug FILE later (SetDebugFile, the destructor) closes only the duplicate and never stderr.
    // If fdopen fails, the duplicate is closed and no debug file is set.
    if (o.debugMask & 4096) {
        std::cerr << "INFO: MirvoDbg_KXMVO enabled\n";
        ctl->debugLevel = 2;
        const int fd = ::fileno(stderr);
        if (fd > 0) {
            const int dup = ::dup(fd);
            std::FILE* f = dup >= 0 ? ::fdopen(dup, "w") : nullptr;
            if (!f && dup >= 0) ::close(dup);
            ctl->SetDebugFile(f);
        }
        // The stderr log name is used when stderr is not merged into stdout and a name is set;
        // otherwise the stdout log name is used. An empty result means no ssi writer.
        const std::string& name = !o.stderrToStdout && !o.stderrLogName.empty() ? o.stderrLogName : o.stdoutLogName;
        if (!name.empty())
            kx_->ssiWriter = std::make_shared<tlwcpplib::CppKxFioWriter>(name.c_str(), "ssi", kSsiFileMinutes);
    }
    // Debug bit 8192 turns on debugging of the GNSS observation library for the whole process.
    if (o.debugMask & 8192) {
        std::cerr << "INFO: MirvoDbg_GNSS_OBS enabled\n";
        GnssObsSetDebug(1);
    }
    // The ephemeris controls and database are borrowed from the shared input; the core does not
    // own them.
    ctl->SetEphCtls(in_->ephCtls);
    ctl->SetEphDb(in_->ephDb);
    // The GLONASS bias class of the virtual receiver is set only when RTCM output is enabled.
    if (o.rtcmEnabled && in_->virtRcvr) in_->virtRcvr->SetGloBiasClass("SEP1");
    kx_->conv->SetVirtRcvrAnt(in_->virtRcvr);

    std::string atx = o.svAtxFile;
    // With providerFlagA and no file given, the name "NONE" makes LoadSvAtx treat the antenna
    // model as null PCV instead of fetching a built-in file.
    if (o.providerFlagA && atx.empty()) atx = "NONE";
    auto fetcher = std::make_shared<BuiltinAtxFileFetcher>();
    fetcher->quiet = ctl->quiet;
    fetcher->fileName = atx;
    // nameGiven later decides builtinAtx in LoadSvAtx, which sets whether a failed load stops the
    // epochs.
    fetcher->nameGiven = o.svAtxFile.empty() ? 0 : 1;
    fetcher->runtime = runtime_;
    // The fetcher is used only when LoadSvAtx first runs, during the first state snapshot.
    ctl->fetcher = fetcher;
}

// kx_, which owns the core control, is released before the reference to the chosen generator is
// dropped.
MirvoThreadKXMVO::~MirvoThreadKXMVO() {
    const bool quiet = opts_ && opts_->quiet;
    if (!quiet) std::cerr << "DBG: ~MirvoThreadKXMVO() ...\n";
    kx_.reset();
    if (!quiet) std::cerr << "DBG: ~MirvoThreadKXMVO() done\n";
    chosen_.reset();
}

// Returns 0 on success and -49 on any datum failure. The printed code tells the cause: -102, -103
// and -104 for a missing reference name, SSR name or definition file; -10 when the file cannot be
// opened; -11 when its definitions are bad.
int MirvoThreadKXMVO::ThreadFuncSetup() {
    const MirvoOpts& o = *opts_;
    if (o.refDatumSet) {
        int code = 0;
        if (o.refDatum.empty())
            code = -102;
        else if (o.ssrDatum.empty())
            code = -103;
        else if (o.datumDefFile.empty())
            code = -104;
        if (code == 0) {
            auto datum = std::make_shared<GLOBAL_DATUM>();
            // read_datum_file reports -1 when it cannot open the file; any other nonzero value
            // means missing or invalid definitions.
            const int r = read_datum_file(datum.get(), o.datumDefFile.c_str(), o.refDatum.c_str(), o.ssrDatum.c_str());
            if (r == -1) {
                std::cerr << "ERROR: could not open Datum File: '" << o.datumDefFile << "'\n";
                code = -10;
            } else if (r != 0) {
                std::cerr << "ERROR: File: '" << o.datumDefFile << "' invalid/missing defs\n";
                code = -11;
            } else {
                KXMVOCtl& k = *kx_->kxmvo;
                // KXMVOCtl keeps the datum alive while the receiver holds only a raw pointer to
                // it; the KXMVOCtl destructor clears that pointer before dropping the datum.
                k.datum = datum;
                if (k.ctl && k.ctl->rx) k.ctl->rx->datum = datum.get();
                std::cerr << "DBG: SSR->Local Datum Trafo: " << o.ssrDatum << " to " << o.refDatum << "\n";
            }
        }
        if (code != 0) {
            std::cerr << "ERROR: kxmvo->LoadDatumParameters(" << o.ssrDatum << ":" << o.refDatum
                      << ") failed, rc=" << code << "\n";
            return -49;
        }
    }
    // DGP mode changes the site kind from the 0 set in the constructor to 1, and an optional name
    // becomes the receiver name used by UseSt2Obs.
    if (o.dgpEnabled) {
        KXMVOCtl& k = *kx_->kxmvo;
        if (k.ctl) k.ctl->site_kind = 1;
        if (!o.dgpName.empty()) k.rcvrName = o.dgpName;
    }
    return 0;
}

// The stored maximum prediction time later bounds the age window in ThreadFuncDoConv and is
// written into the core options each epoch.
void MirvoThreadKXMVO::SetSsrGenCtl(const std::shared_ptr<MirvoSsrGenCtl>& ctl, double maxPrediction) {
    chosen_ = ctl;
    maxPrediction_ = maxPrediction;
}

void MirvoThreadKXMVO::ReleaseSsrGenCtl() { chosen_.reset(); }

// Returns 0 and stores a generator when one is chosen. It returns 1, with no generator held, when
// the runtime lists no instances, the chooser rejects them all or the choice is not a generator.
// Candidates are indexed in parallel with the instance list, so instances that are not generators
// stay as default entries with a null control.
int MirvoThreadKXMVO::SelectSsrGenCtl(int /*currentId*/, GpsTime t, SsrGenCtlInfo* info) {
    std::vector<std::shared_ptr<MirvoInstanceObj>> list;
    if (runtime_) runtime_->GetInstanceList(&list);
    std::vector<SsrGenCandidate> cands(list.size());
    std::vector<std::shared_ptr<MirvoSsrGenCtl>> ctls(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        auto gen = std::dynamic_pointer_cast<MirvoSsrGenCtl>(list[i]);
        if (!gen) continue;
        ctls[i] = gen;
        GpsTime complete, input;
        gen->GetCompleteEpochTime(&complete);
        gen->GetInputTime(&input, true);
        // A candidate's age is measured from the earlier of its complete-epoch and input times:
        // complete sec 100 and input sec 130 in the same week, at t = sec 160, give age 60.
        const bool completeEarlier =
            complete.week < input.week || (complete.week == input.week && complete.sec < input.sec);
        const GpsTime ref = completeEarlier ? complete : input;
        SsrGenCandidate& c = cands[i];
        c.age = (t.week - ref.week) * kWeekSeconds + t.sec - ref.sec;
        c.usable = gen->HasUsableStates();
        c.degraded = gen->IsDegraded();
        c.lband = gen->IsLBandInput();
    }
    SsrGenChoice choice;
    const bool provider = opts_->providerFlagA != 0;
    // The chosen index is checked against the null entries left for instances that are not
    // generators.
    if (list.empty() || ChooseSsrGenCandidate(cands, opts_->maxa, provider, &choice) != 0 ||
        !ctls[static_cast<size_t>(choice.index)]) {
        ReleaseSsrGenCtl();
        return 1;
    }
    const std::shared_ptr<MirvoSsrGenCtl>& gen = ctls[static_cast<size_t>(choice.index)];
    SetSsrGenCtl(gen, choice.maxPrediction);
    // The info fields come from fresh calls on the chosen generator, not from the candidate
    // snapshot.
    if (info) {
        info->lband = gen->IsLBandInput() ? 1 : 0;
        info->providerId = gen->GetProviderId();
        info->streamId = gen->GetStreamId();
        info->degraded = gen->IsDegraded() ? 1 : 0;
        info->forcedDegraded = gen->IsDegradedForced() ? 1 : 0;
    }
    return 0;
}

// Sets the virtual receiver descriptor and returns a base code for StationIdentifier. Type 1 on
// L-band is promoted to type 2; type 3 never gets the extrapolation suffix. For example, prefix
// "", type 2, IP, extrapolated gives "SSR2 IP Ext" and returns 1000, while type 1 without L-band
// returns 0.
int MirvoThreadKXMVO::BuildDescriptor(const char* prefix, const char* extText, int type, bool lband,
                                      bool extrapolated) {
    const char* middle;
    const char* tail;
    if (type == 1 && lband) {
        type = 2;
        middle = "LBR";
        tail = extrapolated ? extText : "";
    } else {
        tail = extrapolated && type != 3 ? extText : "";
        middle = lband ? "LBR" : "IP";
    }
    char text[32];
    // The longest text, "Zephra SSR2 LBR Bridging", fits the buffer; longer text would be
    // truncated by snprintf.
    std::snprintf(text, sizeof text, "%sSSR%i %s%s", prefix, type, middle, tail);
    if (in_->virtRcvr) in_->virtRcvr->SetRcvrDescriptor(text, 0);
    switch (type) {
        case 1: return 0;
        case 2: return lband ? 1100 : 1000;
        case 3: return lband ? 2100 : 2000;
        default: return 0;
    }
}

int MirvoThreadKXMVO::BuildStationDescriptor(int type, bool lband, bool extrapolated) {
    return BuildDescriptor("", " Ext", type, lband, extrapolated);
}

int MirvoThreadKXMVO::BuildStationDescriptorZephra(int type, bool lband, bool extrapolated) {
    return BuildDescriptor("Zephra ", " Bridging", type, lband, extrapolated);
}

// Example: type 2 at age 22 s is extrapolated; type 2 at 21 s and type 3 at any age are not.
bool MirvoThreadKXMVO::IsExtrapolated(int type, double age) { return type != 3 && age > kExtrapolatedAge; }

// The age must lie between -minAge and maxPrediction: with maxPrediction 85 and minAge 5, ages
// from -5 to 85 pass.
bool MirvoThreadKXMVO::InAgeWindow(double age, double maxPrediction, double minAge) {
    return age <= maxPrediction && -age <= minAge;
}

// Aiding counts as failed on a nonzero rc, or when more than six satellites were visited but at
// most four were aided: 7 visited with 4 aided fails, while 6 visited with 0 aided passes.
bool MirvoThreadKXMVO::IonoAidingFailed(int rc, int aided, int visited) {
    return rc != 0 || (visited > 6 && aided <= 4);
}

// With a descriptor code, the last two digits of s are added: k 1100 and s 1234 give 1134. Without
// one, s%99+1 is used: 1234 gives 47.
int MirvoThreadKXMVO::StationIdentifier(int k, int32_t s) { return k != 0 ? k + s % 100 : s % 99 + 1; }

void MirvoThreadKXMVO::SetEphCtls(Eph_Gnss_Ctls* eph) {
    in_->ephCtls = eph;
    if (kx_ && kx_->kxmvo) kx_->kxmvo->SetEphCtls(eph);
}

// The lookup is cached once it succeeds. While the ObsCtl is missing, each call searches again,
// prints the message and returns 1.
int MirvoThreadKXMVO::FindIonoAidingObsCtl() {
    if (kx_->ionoObs) return 0;
    const std::string& name = opts_->ionoObsCtlName;
    if (runtime_) kx_->ionoObs = runtime_->FindObsCtl(name.c_str());
    if (kx_->ionoObs) return 0;
    std::cerr << "DBG: missing, no iono-aiding Obs '" << name << "'\n";
    return 1;
}

// The iono ObsCtl's mutex is held for the whole aiding call, and boost::lock_error is thrown if it
// has none. A failure records the snapshot time in ionoFail_, which stops aiding until the
// snapshot changes.
void MirvoThreadKXMVO::RunIonoAiding(ObsCtl* obs, GpsTime s) {
    IonoAidingParams p{};
    p.mode = (opts_->ionoAiding & 2) ? 1 : 0;
    p.verbosity = 0;
    p.max_dt = 3.1;
    p.age_limit = 10;
    boost::mutex* m = kx_->ionoObs->GetLock();
    if (!m) throw boost::lock_error(1, "boost unique_lock has no mutex");
    boost::unique_lock<boost::mutex> lock(*m);
    int aided = 0, visited = 0, age = 0;
    // A copy of the iterator, so obs->cur is not moved.
    GnssObsIter it = *obs->cur;
    const int rc = IonoAiding(&it, kx_->ionoObs->GetStecRover(), &p, &aided, &visited, &age);
    char line[96];
    if (IonoAidingFailed(rc, aided, visited)) {
        ionoFail_ = s;
        std::snprintf(line, sizeof line, "WARNING: IonoAiding FAIL rc=%u  %u/%u age %d\n", unsigned(rc),
                      unsigned(aided), unsigned(visited), age);
        std::cerr << line;
    } else if (!opts_->quiet) {
        std::snprintf(line, sizeof line, "DBG: IonoAiding %u/%u age %d\n", unsigned(aided), unsigned(visited), age);
        std::cerr << line;
    }
}

// out is reset first, so every early return leaves the caller without an epoch. Returns 1 when no
// generator is available, -2 without a core control, the Gen2UseSt code on a failed snapshot, -20
// outside the age window, and otherwise the UseSt2Obs, GetCurrentObsCtl or conversion result.
int MirvoThreadKXMVO::ThreadFuncDoConv(GpsTime e, std::shared_ptr<RtcmEpoch>& out) {
    out.reset();
    cRunWatch watch("ThreadFuncDoConv");
    const MirvoOpts& o = *opts_;

    SsrGenCtlInfo info;
    int rc = SelectSsrGenCtl(lastCtlId_, e, &info);
    if (rc != 0) {
        if (dbgEpoch_) std::cerr << "DBG: no SsrGenCtl input available\n";
        return rc;
    }
    const int32_t id = chosen_->GetId();
    KXMVOCtl* kxmvo = kx_ ? kx_->kxmvo.get() : nullptr;
    // On a generator switch, the snapshot time is invalidated so the next Gen2UseSt runs with
    // reset. A new reference sequence number is taken, the collected epoch is freed and any
    // recorded iono failure is cleared.
    if (id != lastCtlId_) {
        kx_->snapshot = GpsTime{-1, 0.0};
        if (runtime_) refSeqNo_ = runtime_->NextMsgSeqNo();
        if (kxmvo) free_collected_epoch(kxmvo->ctl);
        lastCtlId_ = id;
        if (!o.quiet) std::cerr << "INFO: switched to SsrGenCtl Id=" << id << "\n";
        ionoFail_ = GpsTime{-1, 0.0};
    }
    if (kx_->ssiWriter) {
        // A result from 1 to 99 is taken as a new file being opened. The debug file then moves to
        // a duplicate of that file's descriptor, but only if a debug file was already set.
        const int r = kx_->ssiWriter->OpenByTime(e.week, e.sec);
        if (r >= 1 && r <= 99) {
            std::cerr << "DBG: opened next file '" << kx_->ssiWriter->GetName() << "'\n";
            if (kxmvo && kxmvo->debugFile) {
                kxmvo->CloseDebugFile();
                const int fd = kx_->ssiWriter->FileNo();
                if (fd > 0) {
                    const int dup = ::dup(fd);
                    std::FILE* f = dup >= 0 ? ::fdopen(dup, "w") : nullptr;
                    if (!f && dup >= 0) ::close(dup);
                    kxmvo->SetDebugFile(f);
                }
            }
        }
    }
    if (!kxmvo) return -2;

    GpsTime s;
    chosen_->GetCompleteEpochTime(&s);
    {
        std::ostringstream line;
        line << "DBG: ThreadFuncDoConv() epo_wnt=" << e.week << "," << fixed3(e.sec) << ", gstates_wnt=" << s.week
             << "," << fixed3(s.sec);
        line << '\n';
        const std::string text = line.str();
        // One write: standard error is unbuffered, each insertion a system call.
        if (!o.quiet) std::cerr << text;
        if (kx_->ssiWriter) {
            kx_->ssiWriter->Printf("%s", text.c_str());
            kx_->ssiWriter->Flush();
        }
    }

    GpsTime& snap = kx_->snapshot;
    // The snapshot is rebuilt only when the generator's complete-epoch time changes. It runs with
    // reset when the stored week is -1, which is the case first and after a switch.
    if (s.week != snap.week || s.sec != snap.sec) {
        rc = kxmvo->Gen2UseSt(s, chosen_, snap.week == -1);
        if (rc != 0 || dbgEpoch_)
            std::cerr << (rc != 0 ? "ERROR" : "DBG") << ": _kxmvo->Gen2UseSt(" << s.week << "," << fixed3(s.sec)
                      << "), rc=" << rc << "\n";
        // On failure the stored snapshot stays as it was, so the next epoch retries the same time.
        if (rc != 0) return rc;
        snap = s;
        int leap = 0;
        s.GetLeapSeconds(&leap);
        NotifyStatesTime(s.week, static_cast<uint32_t>(leap), s.sec);
        NotifyConvStart(0);
    }

    // Age of the epoch against the snapshot: snapshot week 2000 sec 100 and epoch sec 130 give 30
    // s.
    const double age = (e.week - snap.week) * kWeekSeconds + e.sec - snap.sec;
    if (!InAgeWindow(age, maxPrediction_, o.minaNeg)) return -20;

    if (kxmvo->ctl && kxmvo->ctl->options) kxmvo->ctl->options->max_prediction = maxPrediction_;
    if (dbgEpoch_) std::cerr << "DBG: kxmvo->SetMaxPredictionTime(" << static_cast<int>(maxPrediction_) << ")\n";

    uint32_t flags = 0;
    const double pos[3] = {refLat_, refLon_, refHgt_};
    // Receiver index 0 at the reference position; flags receive the terms the core could model.
    int r = kxmvo->UseSt2Obs(e, pos, 0, &flags, o.rtcmResiduals != 0);
    if (r != 0 || dbgEpoch_) {
        std::cerr << "DBG: _kxmvo->UseSt2Obs(" << e.week << "," << fixed3(e.sec);
        if (r == KXMVO_TOO_OLD)
            std::cerr << "), max prediction time exceeded\n";
        else
            std::cerr << "), rc=" << r << "\n";
    }
    // Listeners are told the result and age even when UseSt2Obs failed.
    NotifyConvResult(r);
    NotifyEpochInfo(static_cast<int32_t>(flags), 0, age);

    ObsCtl* obs = nullptr;
    // Observations are taken only after a successful UseSt2Obs; a GetCurrentObsCtl failure becomes
    // the return code.
    if (r == 0) {
        const int g = kxmvo->GetCurrentObsCtl(0, &obs);
        if (g != 0) {
            std::cerr << "DBG: GetCurrentObsCtl() failed, rc" << g << "\n";
            r = g;
            obs = nullptr;
        }
    }
    // A recorded iono failure holds only while the snapshot time matches the time it was recorded
    // for.
    if (ionoFail_.week != -1 && (ionoFail_.week != s.week || ionoFail_.sec != s.sec)) ionoFail_ = GpsTime{-1, 0.0};

    if (obs) {
        if (o.ionoAiding != 0 && FindIonoAidingObsCtl() == 0 && ionoFail_.week == -1) RunIonoAiding(obs, s);
        if (o.ionoFilter != 0) {
            // The post-filter is created on first use and kept for later epochs. A creation or
            // filter failure is only reported and does not change the return code.
            if (!kx_->stecFilter) GnssObsNewSTECPostfilter(&kx_->stecFilter);
            GnssObsIter it = *obs->cur;
            const int f = kx_->stecFilter ? GnssObsApplySTECPostfilter(&it, kx_->stecFilter) : KXMVO_NO_MEMORY;
            if (f != 0)
                std::cerr << "DBG: Warning, GnssObsApplySTECPostfilter() failed, rc=" << static_cast<unsigned>(f)
                          << "\n";
            else if (dbgEpoch_)
                std::cerr << "DBG: GnssObsApplySTECPostfilter() OK\n";
        }
    }

    int stationId = 0;
    if (o.rtcmStationId == 0) {
        // The descriptor type is 3 for a degraded stream, 1 when the grid iono term was modelled,
        // and 2 otherwise. Building it also sets the receiver descriptor as a side effect.
        const int type = info.degraded ? 3 : (flags & KXMVO_TERM_GRID_IONO) ? 1 : 2;
        const bool ext = IsExtrapolated(type, age);
        const int k = o.providerFlagA ? BuildStationDescriptorZephra(type, info.lband != 0, ext)
                                      : BuildStationDescriptor(type, info.lband != 0, ext);
        stationId = StationIdentifier(k, refSeqNo_);
    }
    // Without observations or with RTCM disabled, r is returned with out still null; r can be 0
    // here.
    if (!obs || !o.rtcmEnabled) return r;

    kx_->conv->SetObsCtl(obs);
    if (o.rtcmMsm) {
        cRunWatch w("ThreadFuncDoConv:ConvToRtcmMsmEpoch");
        r = kx_->conv->ConvToRtcmMsmEpoch(out, in_->ephCtls);
        if (r != 0) std::cerr << "DBG: ConvToRtcmMsmEpoch() failed, rc" << r << "\n";
    } else {
        cRunWatch w("ThreadFuncDoConv:ConvToRtcmEpoch");
        r = kx_->conv->ConvToRtcmEpoch(out);
        if (r != 0) std::cerr << "DBG: ConvToRtcmEpoch() failed, rc" << r << "\n";
    }
    // The station id stays 0 when a fixed rtcmStationId is configured.
    if (out) out->stationId = stationId;
    return r;
}

// Static trampoline for the thread library; arg must be the thread object, and a null arg returns
// 1.
int MirvoThreadKXMVO::Entry(void* arg) {
    if (!arg) return 1;
    return static_cast<MirvoThreadKXMVO*>(arg)->ThreadFuncApi();
}

TLWThreadFunc MirvoThreadKXMVO::GetThreadEntry() { return &Entry; }

// endedOnItsOwn_ is set when the base loop throws (the exception is passed on), returns nonzero,
// or returns while the runtime is still running.
int MirvoThreadKXMVO::ThreadFunc() {
    int rc = 0;
    try {
        rc = MirvoThread::ThreadFunc();
    } catch (...) {
        endedOnItsOwn_ = true;
        throw;
    }
    if (rc != 0 || (runtime_ && runtime_->IsRunning())) endedOnItsOwn_ = true;
    return rc;
}

}  // namespace mirvo
