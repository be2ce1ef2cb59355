// The whole service in process under a stepped service clock, for the
// end-to-end tests: the synthetic test stream served on loopback, a
// simulated rover feeding ZDA and GGA of a fixed position at a fixed date,
// the worker's epochs recorded as it hands them to the base, and the RTCM
// output on the rover connection, decoded by convbin and framed apart.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_entry.h"
#include "mirvo/mirvo_keyboard.h"
#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_runtime.h"
#include "net_test_util.h"
#include "obsgen/kxmvo_ctl.h"
#include "rtcm3/rtcm3_convbin_testing.h"
#include "rtcm3/rtcm3_msm.h"
#include "sim_rover.h"
#include "synthetic_stream.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

constexpr int64_t kGpsToUnix = 315964800;

// A service clock only the test moves: a sleep waits until the test has
// advanced the clock past its end (or a little real time has passed, so that
// nothing hangs once the test stops stepping), so every thread of the service
// sees stream, rover and its own timers on one time line.
class SteppedClock : public TLWServiceClock {
public:
    SteppedClock(uint64_t ms, TLWUtcTime utc) : ms_(ms), utc_(utc) {}
    uint64_t ClockMs() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ms_;
    }
    void SleepMs(uint32_t ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t until = ms_ + ms;
        cv_.wait_for(lock, std::chrono::milliseconds(ms == 0 ? 1 : 50), [&] { return ms_ >= until; });
    }
    int Utc(TLWUtcTime* out) override {
        if (!out) return TLW_SYS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        *out = utc_;
        return TLW_SYS_OK;
    }
    void Advance(uint32_t ms) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ms_ += ms;
            utc_.nsec += static_cast<int32_t>(ms) * 1000000;
            utc_.sec += utc_.nsec / 1000000000;
            utc_.nsec %= 1000000000;
        }
        cv_.notify_all();
    }
    int64_t UtcSec() {
        std::lock_guard<std::mutex> lock(mutex_);
        return utc_.sec;
    }
    // Another date, before the service starts.
    void SetUtc(TLWUtcTime utc) {
        std::lock_guard<std::mutex> lock(mutex_);
        utc_ = utc;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t ms_;
    TLWUtcTime utc_;
};

// Observations of one satellite: RINEX 3 type ("C1C", "L1C") -> value.
using SatObs = std::map<std::string, double>;

// One decoded epoch of the output: GPS time (s since the GPS epoch) and the
// observations by satellite ("G05").
struct DecodedEpoch {
    std::string time;  // "yyyy mm dd hh mm ss.sssssss"
    double gps = 0.0;
    std::map<std::string, SatObs> obs;
    std::set<char> systems() const {
        std::set<char> s;
        for (const auto& [sat, o] : obs) s.insert(sat[0]);
        return s;
    }
};

struct Decoded {
    int status = -1;
    std::string header;
    std::vector<DecodedEpoch> epochs;
};

// The epochs of a RINEX 3 observation file (status 0, or -1 when it cannot
// be opened).
inline Decoded read_rinex3_obs(const std::filesystem::path& path) {
    Decoded d;
    std::ifstream f(path);
    d.status = f ? 0 : -1;
    std::string line;
    std::map<char, std::vector<std::string>> types;
    char cur = 0;
    bool body = false;
    int skip = 0;
    while (std::getline(f, line)) {
        if (!body) {
            d.header += line + "\n";
            if (line.find("SYS / # / OBS TYPES") != std::string::npos) {
                if (line[0] != ' ') cur = line[0];
                std::istringstream ss(line.substr(7, 53));
                std::string t;
                while (ss >> t) types[cur].push_back(t);
            }
            body = line.find("END OF HEADER") != std::string::npos;
        } else if (skip > 0) {
            --skip;  // a header record of an event epoch
        } else if (line.size() > 32 && (line[0] == '>' || line[0] == ' ') && line[31] >= '2' && line[31] <= '5') {
            // An event (flag 2..5, time may be blank) with a count of header
            // records that follow, such as a new station's.
            skip = std::atoi(line.substr(32, 3).c_str());
        } else if (!line.empty() && line[0] == '>') {
            DecodedEpoch e;
            e.time = line.substr(2, 27);
            std::tm tm{};
            double sec = 0.0;
            if (std::sscanf(e.time.c_str(), "%d %d %d %d %d %lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                            &tm.tm_min, &sec) == 6) {
                tm.tm_year -= 1900;
                tm.tm_mon -= 1;
                e.gps = static_cast<double>(timegm(&tm) - kGpsToUnix) + sec;
            }
            d.epochs.push_back(e);
        } else if (line.size() > 3 && !d.epochs.empty()) {
            const std::string sat = line.substr(0, 3);
            SatObs& o = d.epochs.back().obs[sat];
            const auto& ts = types[sat[0]];
            for (size_t k = 0; k < ts.size(); ++k) {
                const size_t at = 3 + 16 * k;
                if (at + 14 > line.size()) break;
                const std::string v = line.substr(at, 14);
                if (v.find_first_not_of(' ') != std::string::npos) o[ts[k]] = std::atof(v.c_str());
            }
        }
    }
    return d;
}

// What convbin (RINEX 3.04) makes of the bytes; approx "yyyy/mm/dd hh:mm:ss".
inline Decoded decode_with_convbin(const std::filesystem::path& dir, const std::string& bytes,
                                   const std::string& approx) {
    const auto in = dir / "out.rtcm3", out = dir / "out.obs";
    std::ofstream(in, std::ios::binary) << bytes;
    const std::string cmd =
        "convbin -r rtcm3 -tr " + approx + " -v 3.04 -o '" + out.string() + "' '" + in.string() + "' >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    Decoded d = read_rinex3_obs(out);
    d.status = status;
    return d;
}

// An RTCM 3 frame with a valid CRC: message type, reference station id, and
// where its payload lies in the bytes (offset, length).
struct FrameId {
    int type = 0;
    int station = 0;
    size_t payload = 0;
    size_t length = 0;
};

inline std::vector<FrameId> frame_ids(const std::string& bytes) {
    std::vector<FrameId> out;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t i = 0;
    while (i + 6 <= bytes.size()) {
        const size_t len = (static_cast<size_t>(b[i + 1] & 3) << 8) | b[i + 2];
        if (b[i] != 0xD3 || len < 2 || i + len + 6 > bytes.size() ||
            crc24q(b + i, len + 3) != ((b[i + len + 3] << 16) | (b[i + len + 4] << 8) | b[i + len + 5])) {
            ++i;
            continue;
        }
        out.push_back({(b[i + 3] << 4) | (b[i + 4] >> 4), ((b[i + 4] & 0x0F) << 8) | b[i + 5], i + 3, len});
        i += len + 6;
    }
    return out;
}

// What the model applied to a satellite's observations (m; slant
// ionosphere in TECU) and its elevation (rad).
struct SatTerms {
    double tropo = 0.0, displacement = 0.0, further = 0.0, iono = 0.0, elevation = 0.0;
    double windup = 0.0;  // cycles
};

// An output epoch as the worker handed it to the base: GPS time (s since the
// GPS epoch), reference station identifier, and per satellite the code (m)
// and phase (cycles) of each signal under its RINEX types, and the terms.
struct WorkerEpoch {
    double gps = 0.0;
    int stationId = 0;
    double oceanLoading[3] = {};  // m, north, east, up of the station
    std::map<std::string, SatObs> obs;
    std::map<std::string, SatTerms> terms;
};

// The current epoch of an observation control in the form convbin gives it.
inline WorkerEpoch worker_epoch(ObsCtl* ctl, GpsTime t) {
    WorkerEpoch w;
    w.gps = t.week * 604800.0 + t.sec;
    if (!ctl || !ctl->cur || !ctl->cur->epoch) return w;
    if (const GnssObsHeader* h = ctl->cur->epoch->header)
        for (int k = 0; k < 3; ++k) w.oceanLoading[k] = h->ocean_loading[k];
    GnssObsIter it = *ctl->cur;
    int sys = -1, slot = -1, frq = -1, sig = -1;
    while (GnssObsNextSysSatFrqSig(&it, &sys, &slot, &frq, &sig) == 0) {
        const GnssObsSatRec* s = GnssObsSatObs(&it);
        const GnssObsSigRec* o = GnssObsSigObs(&it);
        const int sid = RTCM_MsmSignalIdOf(sys, frq, sig);
        if ((s->flags & GNSS_OBS_SAT_EXCLUDED) || sid <= 0) continue;
        char id[8];
        std::snprintf(id, sizeof id, "%c%02d", GNSS_SYS_LETTER[sys], slot + 1);
        const std::string code = RTCM_MsmSignalTable[sys][sid - 1].Code;
        SatTerms& terms = w.terms[id];
        terms.tropo = s->tropo_total;
        terms.displacement = s->displacement_corr;
        terms.further = s->further_corr;
        terms.iono = s->slant_iono;
        terms.elevation = s->elevation;
        terms.windup = s->windup;
        SatObs& so = w.obs[id];
        if (o->flags & GNSS_OBS_SIG_CODE) so["C" + code] = o->code;
        if (o->flags & GNSS_OBS_SIG_PHASE)
            so["L" + code] =
                (o->flags & GNSS_OBS_SIG_CYCLES) ? o->phase : o->phase / GnssWavelength(sys, frq, s->glo_chn);
    }
    return w;
}

// The service's worker, recording every epoch it hands to the base and
// counting the rover lines it has read.
class RecordingWorker : public MirvoThreadKXMVO {
public:
    struct Log {
        std::mutex mutex;
        std::vector<WorkerEpoch> epochs;
        std::atomic<int64_t> linesRead{0};
        // Not empty: the core also writes the virtual station's RINEX
        // observation files there (the service leaves that output off).
        std::string rinexDir;
    };
    RecordingWorker(const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& o, Log* log)
        : MirvoThreadKXMVO(rt, o), log_(log) {}
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override {
        if (!log_->rinexDir.empty()) EnableRinex();
        const int rc = MirvoThreadKXMVO::ThreadFuncDoConv(t, out);
        ObsCtl* obs = nullptr;
        if (rc == 0 && out && Internal()->kxmvo->GetCurrentObsCtl(0, &obs) == 0) {
            WorkerEpoch w = worker_epoch(obs, t);
            w.stationId = out->stationId;
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->epochs.push_back(std::move(w));
        }
        return rc;
    }
    int ReadGgaZda(int timeoutMs, int32_t* elapsedMs, GGARecord* out) override {
        const int rc = MirvoThreadKXMVO::ReadGgaZda(timeoutMs, elapsedMs, out);
        if (rc == 0 || rc == -2) ++log_->linesRead;  // a GGA, or any other whole line
        return rc;
    }

private:
    void EnableRinex() {
        const KXMVOCtl* k = Internal() ? Internal()->kxmvo.get() : nullptr;
        KXMVO_RxSetup* rx = k && k->ctl ? k->ctl->rx : nullptr;
        if (!rx || rx->enable) return;
        rx->enable = 1;
        rx->file_length = 60;
        rx->interval = 0;
        std::snprintf(rx->path, sizeof rx->path, "%s/", log_->rinexDir.c_str());
    }

    Log* log_;
};

// The service with the stream of cfg served on loopback and the simulated
// rover; run() drives both in steps of 100 ms of the service clock.
class ServiceEndToEnd : public testing::Test {
protected:
    static constexpr double kStart = 36000.0;  // s of GPS week 2400: 2026-01-04 10:00:00 GPS time

    LeapTableKeeper keep_;
    rtcm3_test::TempDir dir_;
    static constexpr TLWUtcTime kStartUtc{kGpsToUnix + int64_t{2400} * 604800 + static_cast<int64_t>(kStart) - 18, 0};
    SteppedClock clock_{1000000, kStartUtc};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    int rc_ = -1;
    std::thread service_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    RecordingWorker::Log log_;
    bool withMeta_ = true;  // RunPhases gives "-meta" (the metadata store)

    void SetUp() override {
        RegisterProcessHooks();
        signal(SIGPIPE, SIG_IGN);
        KeyboardIo io;  // no console; the test's stop request
        io.stopReceived = [this](uint32_t ms) {
            TLWClockSleep(ms);
            return stop_.load();
        };
        io.kbhit = [] { return 0; };
        SetKeyboardIo(io);
    }
    void TearDown() override {
        StopService();
        SetKeyboardIo({});
    }

    // Runs MirvoMain with the arguments on a thread of its own; the worker
    // records its epochs into log_.
    void StartService(std::vector<std::string> args) {
        args_ = std::move(args);
        for (std::string& a : args_) argv_.push_back(a.data());
        service_ = std::thread([this] {
            EntryHooks hooks;
            hooks.makeWorker = [this](const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& o) {
                return std::make_shared<RecordingWorker>(rt, o, &log_);
            };
            rc_ = MirvoMain(static_cast<int>(argv_.size()), argv_.data(), hooks);
            ended_ = true;
        });
    }
    // Asks the service to stop and steps the clock until it has ended (up to
    // 30 s of real time).
    void StopService() {
        if (!service_.joinable()) return;
        stop_ = true;
        const auto t0 = std::chrono::steady_clock::now();
        while (!ended_ && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
            clock_.Advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (ended_)
            service_.join();
        else
            service_.detach();  // reported by the caller's check of ended_
    }
    // Ready for another run of the service in the same test: the one before
    // stopped, the clock back at the start, the work folder emptied and
    // nothing recorded. False when the service did not stop.
    bool ResetForAnotherRun() {
        StopService();
        if (!ended_) return false;
        stop_ = false;
        ended_ = false;
        rc_ = -1;
        args_.clear();
        argv_.clear();
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            log_.epochs.clear();
            log_.linesRead = 0;
        }
        clock_.SetUtc(kStartUtc);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path)) std::filesystem::remove_all(e.path());
        return true;
    }
    std::vector<WorkerEpoch> WorkerEpochs() {
        std::lock_guard<std::mutex> lock(log_.mutex);
        return log_.epochs;
    }

    // One phase of a run: until `until` s after the start (on the rover's
    // UTC seconds) the stream (none: nothing) is served on input channel
    // `input` ("-z", "-z1").
    struct Phase {
        teststream::Stream* stream = nullptr;
        int input = 0;
        int until = 0;
    };
    struct Run {
        bool roverConnected = false;
        std::vector<bool> connected;  // per phase: its channel connected at its end
        std::vector<size_t> output;   // per phase: output bytes received by its end
        size_t streamed = 0;
        std::string err;  // the service's standard error
    };

    // The service with `inputs` correction channels and the rover on "-i"
    // (output "-o=-" in MSM form, further arguments args), driven in steps of
    // stepMs of the service clock: the rover's lines at every whole second,
    // each phase's stream epochs as the clock reaches them (kept until the
    // service connects; a phase's stream starts with the phase and its
    // connection closes at its end).
    Run RunPhases(SimRover& rover, const std::vector<Phase>& phases, int inputs = 1, uint32_t stepMs = 100,
                  const std::vector<std::string>& extra = {}) {
        Run r;
        TLWClockScope scope(&clock_);
        std::vector<int> ports(static_cast<size_t>(inputs), 0);
        std::vector<nettest::Socket> casters, tesk(static_cast<size_t>(inputs));
        for (int& port : ports) casters.push_back(nettest::Socket::Listen(&port));
        for (const nettest::Socket& c : casters)
            if (!c.ok()) return r;
        if (!rover.listening()) return r;

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        std::vector<std::string> args = {"mirvo", "-H",       "-i=" + rover.address(),     "-o=-",
                                         "-rtcm", "-rtcmmsm", "-tmp=" + dir_.path.string()};
        if (withMeta_) args.push_back("-meta=" + (dir_.path / "meta").string());
        for (size_t k = 0; k < ports.size(); ++k)
            args.push_back((k == 0 ? "-z=" : "-z" + std::to_string(k) + "=") + "127.0.0.1:" + std::to_string(ports[k]));
        args.insert(args.end(), extra.begin(), extra.end());
        StartService(args);
        r.roverConnected = rover.Accept(10000);

        const int64_t t0 = clock_.UtcSec();
        int64_t fed = t0 - 1;
        int64_t linesSent = log_.linesRead;
        size_t atFeed = 0;
        bool expecting = false;  // an epoch came in the last rover second
        for (const Phase& ph : phases) {
            std::string pending;
            if (ph.stream) ph.stream->Start(1.0);
            const size_t in = static_cast<size_t>(ph.input);
            while (r.roverConnected && clock_.UtcSec() < t0 + ph.until) {
                clock_.Advance(stepMs);
                if (clock_.UtcSec() > fed) {
                    fed = clock_.UtcSec();
                    if (rover.Feed(fed)) linesSent += 2;
                    // The service's network waits run in real time while the
                    // test moves the clock: the worker reads the second's
                    // lines before the clock moves on (bounded), since an
                    // epoch falls due 0.8 s after its GGA is read and a read
                    // that slips past the next second loses it; once epochs
                    // come, the run also waits (bounded) for this second's
                    // epoch, as the time a computation takes would.
                    const auto read = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                    while (log_.linesRead < linesSent && std::chrono::steady_clock::now() < read)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    if (log_.linesRead < linesSent) linesSent = log_.linesRead;  // not read: go on
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                    while (expecting && rover.Collect(5).size() <= atFeed && std::chrono::steady_clock::now() < until) {
                    }
                    expecting = rover.CollectNow().size() > atFeed;
                    atFeed = rover.received().size();
                }
                for (size_t k = 0; k < tesk.size(); ++k)
                    if (!tesk[k].ok()) tesk[k] = casters[k].Accept(0);
                if (ph.stream) {
                    std::vector<uint8_t> bytes;
                    ph.stream->Poll(&bytes);
                    pending.append(bytes.begin(), bytes.end());
                    if (tesk[in].ok() && !pending.empty() && tesk[in].SendAll(pending)) {
                        r.streamed += pending.size();
                        pending.clear();
                    }
                }
                rover.Collect(3);
            }
            r.connected.push_back(tesk[in].ok());
            r.output.push_back(rover.received().size());
            if (ph.stream) tesk[in].Close();  // the stream stops
        }
        StopService();
        testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }

    // A run of two streams: the first served from the start for firstEnd s,
    // then none until secondStart, then the second until end (the test
    // streams start on a full minute), and what it gave.
    struct TwoStreams {
        int firstEnd = 60, secondStart = 120, end = 160;
        bool roverConnected = false, firstConnected = false, secondConnected = false;
        size_t streamed = 0;
        size_t firstOutput = 0;  // output bytes when the first stream stopped
        size_t afterStop = 0;    // when the second started
        std::string err;         // the service's standard error
    };

    // The second stream comes on the same "-z" address as the first (the
    // channel reconnects), or with twoInputs on a second channel "-z1" that
    // the service keeps connected from the start.
    TwoStreams RunTwoStreams(SimRover& rover, SyntheticStream& first, SyntheticStream& second) {
        return RunTwoStreams(rover, first, second, false, TwoStreams());
    }
    TwoStreams RunTwoStreams(SimRover& rover, SyntheticStream& first, SyntheticStream& second, bool twoInputs,
                             TwoStreams r) {
        if (!first.ok() || !second.ok()) return r;
        const int in2 = twoInputs ? 1 : 0;
        const Run run = RunPhases(
            rover,
            {{first.stream.get(), 0, r.firstEnd}, {nullptr, in2, r.secondStart}, {second.stream.get(), in2, r.end}},
            twoInputs ? 2 : 1);
        r.roverConnected = run.roverConnected;
        if (run.connected.size() == 3) {
            r.firstConnected = run.connected[0];
            r.secondConnected = run.connected[2];
            r.firstOutput = run.output[0];
            r.afterStop = run.output[1];
        }
        r.streamed = run.streamed;
        r.err = run.err;
        return r;
    }
};

}  // namespace mirvo
