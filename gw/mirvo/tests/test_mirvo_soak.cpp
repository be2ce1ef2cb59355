// Hours of service in fast time under the faults of a day: caster restarts,
// stream switches, a rover that jumps, falls silent and sends broken lines,
// a GPS week boundary with 00:00 UTC, and a stop by SIGTERM with a new start
// on the same metadata store and ephemeris day files. Every second must bring an output epoch or
// fall in a gap a fault explains; descriptors and threads must come back to
// their values and memory must stay flat. The suite runs one hour; the long
// run is scripts/soak (hours in MIRVO_SOAK_HOURS, default 24).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "condev_fanout/simplex_server.h"
#include "ephemeris_records/kx_eph_records.h"
#include "ephemeris_testing/ephdb_writer.h"
#include "mirvo/condev_ss.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_keyboard.h"
#include "mirvo/mirvo_runtime.h"
#include "rover_lines.h"
#include "rtcm3/rtcm3_eph.h"
#include "service_e2e.h"
#include "soak_run.h"
#include "str2str_caster.h"

namespace mirvo {
namespace {

using soak::Excuse;
using soak::Gap;
using soak::ProcSample;
using soak::Schedule;

// The real worker, which counts the rover lines it has read, so that the
// test can let it read each second's lines before it moves the clock on.
class SoakWorker : public MirvoThreadKXMVO {
public:
    SoakWorker(const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& o, std::atomic<int64_t>* linesRead)
        : MirvoThreadKXMVO(rt, o), linesRead_(linesRead) {}
    int ReadGgaZda(int timeoutMs, int32_t* elapsedMs, GGARecord* out) override {
        const int rc = MirvoThreadKXMVO::ReadGgaZda(timeoutMs, elapsedMs, out);
        if (rc == 0 || rc == -2) ++*linesRead_;  // a GGA, or any other whole line
        return rc;
    }
    // The clients of its fan-out server ("-oss"); -1 without one.
    int64_t FanOutClients() { return _ss_rtcm ? kxcv_GetSimplexClientCount(_ss_rtcm->GetServer()) : -1; }

private:
    std::atomic<int64_t>* linesRead_;
};

// One caster of the run on a fixed port: Debian's rtklib str2str as NTRIP
// caster (a new process at each start) or, without it, a plain TCP
// listener. Either forwards what comes while the service is connected and
// keeps nothing for it otherwise.
class SoakCaster {
public:
    SoakCaster(bool ntrip, std::string mount) : ntrip_(ntrip), mount_(std::move(mount)) {}
    // Listens on port (0: a free one, kept from then on).
    bool Up() {
        if (ntrip_) {
            if (port_ == 0) port_ = nettest::FreePort();
            str2str_ = std::make_unique<nettest::Caster>(port_, mount_, "user:pwd");
            return str2str_->ok();
        }
        if (port_ == 0) port_ = nettest::FreePort();
        listener_ = nettest::Socket::ListenAt(port_, &port_);
        return listener_.ok();
    }
    void Down() {
        str2str_.reset();
        client_.Close();
        listener_.Close();
    }
    // The service's connection ends (the stream stops, the service stops).
    void Drop() { client_.Close(); }
    void Serve(const std::vector<uint8_t>& bytes) {
        const std::string data(bytes.begin(), bytes.end());
        if (ntrip_) {
            if (str2str_ && !data.empty()) str2str_->Feed(data);
            return;
        }
        if (!client_.ok() && listener_.ok()) client_ = listener_.Accept(0);
        if (client_.ok() && !data.empty() && !client_.SendAll(data)) client_.Close();
    }
    // Accepts the service's connection when it is waiting (plain TCP only).
    void Accept() {
        if (!ntrip_ && !client_.ok() && listener_.ok()) client_ = listener_.Accept(0);
    }
    int port() const { return port_; }
    // The service's option for this channel ("-z" or "-z1"): its address and
    // for NTRIP the mount point with the credentials.
    std::vector<std::string> Options(const std::string& channel) const {
        std::vector<std::string> o = {"-z" + channel + "=127.0.0.1:" + std::to_string(port_)};
        if (ntrip_) o.push_back("-N" + channel + "=" + mount_ + ",user:pwd");
        return o;
    }

private:
    bool ntrip_;
    std::string mount_;
    int port_ = 0;
    std::unique_ptr<nettest::Caster> str2str_;
    nettest::Socket listener_, client_;
};

class ServiceSoak : public ServiceEndToEnd {
protected:
    std::atomic<int64_t> linesRead_{0};  // by the running service's worker
    std::mutex runtimeMutex_;
    std::shared_ptr<MirvoRuntime> runtime_;  // of the running service, from its start
    SoakWorker* worker_ = nullptr;           // of the running service (main holds it)

    // The service with its real worker (nothing recorded: a day of epochs
    // would be the test's memory, not the service's).
    void StartPlain(const std::vector<std::string>& args) {
        stop_ = false;
        ended_ = false;
        linesRead_ = 0;
        args_ = args;
        argv_.clear();
        for (std::string& a : args_) argv_.push_back(a.data());
        service_ = std::thread([this] {
            EntryHooks hooks;
            hooks.makeWorker = [this](const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& o) {
                auto w = std::make_shared<SoakWorker>(rt, o, &linesRead_);
                std::lock_guard<std::mutex> lock(runtimeMutex_);
                runtime_ = rt;
                worker_ = w.get();
                return w;
            };
            rc_ = MirvoMain(static_cast<int>(argv_.size()), argv_.data(), hooks);
            ended_ = true;
        });
    }
    std::shared_ptr<MirvoRuntime> Runtime() {
        std::lock_guard<std::mutex> lock(runtimeMutex_);
        return runtime_;
    }
    int64_t FanOutClients() {
        std::lock_guard<std::mutex> lock(runtimeMutex_);
        return worker_ ? worker_->FanOutClients() : -1;
    }
    // Before the service is asked to stop: its worker goes with it.
    void DropRuntime() {
        std::lock_guard<std::mutex> lock(runtimeMutex_);
        runtime_.reset();
        worker_ = nullptr;
    }
    // SIGTERM to the process: the service's handler asks it to stop (up to
    // 30 s of real time). Meanwhile the clock runs at the pace of real time:
    // the stop waits out socket reads of up to 1.5 s of real time, which the
    // fast clock would stretch to over a minute of service time.
    bool Terminate() {
        raise(SIGTERM);
        const auto t0 = std::chrono::steady_clock::now();
        auto moved = t0;
        while (!ended_ && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - moved);
            clock_.Advance(static_cast<uint32_t>(ms.count()));
            moved += ms;
        }
        if (!ended_) return false;
        service_.join();
        ClearTerminationRequest();
        return true;
    }
    // A run of the given hours of service with the day's faults, its
    // accounting and its checks.
    void Run(double hours, bool ntrip);
};

// The stream's low-rate correction interval (s), and how far an output
// epoch's time tag runs ahead of the second whose rover lines bring it.
constexpr int64_t kCorrectionInterval = 5;
constexpr int64_t kEpochLead = 1;

double soak_hours() {
    const char* h = std::getenv("MIRVO_SOAK_HOURS");
    const double v = h ? std::atof(h) : 24.0;
    return v > 0.0 ? v : 24.0;
}

std::string rover_lines(int64_t utc, const RoverPosition& pos, bool gga) {
    const time_t sec = static_cast<time_t>(utc);
    std::tm tm{};
    gmtime_r(&sec, &tm);
    std::string s = zda_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) + "\r\n";
    if (gga) s += gga_line("GP", tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, pos.lat, pos.lon, pos.hgt) + "\r\n";
    return s;
}

// One stream of the run: its encoder's configuration and the seconds of the
// run it is served in.
struct StreamSpan {
    teststream::SyntheticConfig cfg;
    int64_t from = 0, to = 0;  // GPS s
};

// A broadcast table of the day files: one per system the stream sends.
struct DayTable {
    int frameType, gnss;
    const char* name;
    const char* origin;
    int size;
};

// clang-format off
constexpr DayTable kDayTables[] = {
    {1019, 0, "KX_EPH_G_BE_GPS_D_ORG", "GPS_D", static_cast<int>(sizeof(GPS_KXEPH))},
    {1020, 1, "KX_EPH_R_BE_GLO_ORG",   "GLO",   static_cast<int>(sizeof(GLO_KXEPH))},
    {1046, 2, "KX_EPH_E_BE_GAL_I_ORG", "GAL_I", static_cast<int>(sizeof(GAL_KXEPH))},
    {1042, 5, "KX_EPH_C_BE_BDS_ORG",   "BDS",   static_cast<int>(sizeof(BDS_KXEPH))},
};
// clang-format on

// The record of one ephemeris frame (the whole frame) as the stream's
// receiver decodes it, its satellite and table; false for other frames.
bool decode_ephemeris(const uint8_t* frame, int type, std::vector<uint8_t>* rec, int* prn, const DayTable** table) {
    const auto as = [rec](const auto& r) {
        const auto* b = reinterpret_cast<const uint8_t*>(&r);
        rec->assign(b, b + sizeof r);
    };
    for (const DayTable& t : kDayTables)
        if (t.frameType == type) *table = &t;
    switch (type) {
        case 1019: {
            GPS_KXEPH e;
            kx_eph_init_gps_set(&e);
            if (RTCM_1019_TO_GPS_KXEPH(&e, frame) != 0) return false;
            *prn = e.PRN;
            as(e);
            return true;
        }
        case 1020: {
            GLO_KXEPH e;
            kx_eph_init_glo_set(&e);
            if (RTCM_1020_TO_GLO_KXEPH(&e, frame) != 0) return false;
            *prn = e.SV_NUMBER;
            as(e);
            return true;
        }
        case 1046: {
            GAL_KXEPH e;
            kx_eph_init_gal_set(&e);
            if (RTCM_1046_TO_GAL_KXEPH(&e, frame) != 0) return false;
            *prn = e.PRN;
            as(e);
            return true;
        }
        case 1042: {
            BDS_KXEPH e;
            kx_eph_init_bds_set(&e);
            if (RTCM_1042_TO_BDS_KXEPH(&e, frame) != 0) return false;
            *prn = e.PRN;
            as(e);
            return true;
        }
        default: return false;
    }
}

// The ephemeris day files of the run, as a writer that records the streams
// keeps them: each set as decoded from the stream's frames (sent once a
// minute), valid from its first reception to the end of its stream, in the
// file of every UTC day that window touches. Written before the service
// starts (a day the service has opened is not read again for new tables).
bool write_day_files(const std::string& dir, const std::vector<StreamSpan>& streams, int64_t leap) {
    std::map<std::string, std::unique_ptr<ephdb_test::DayFile>> files;
    std::map<std::pair<const ephdb_test::DayFile*, std::string>, int64_t> tseq;
    const auto file_of = [&](int64_t gps) -> ephdb_test::DayFile* {
        const time_t utc = static_cast<time_t>(gps - leap + kGpsToUnix);
        std::tm tm{};
        gmtime_r(&utc, &tm);
        const std::string path = ephdb_test::day_path(dir, tm.tm_year + 1900, tm.tm_yday + 1);
        auto& f = files[path];
        if (!f) {
            f = std::make_unique<ephdb_test::DayFile>(path);
            if (!f->db()) return nullptr;
            f->exec("BEGIN;");
            for (const DayTable& t : kDayTables) {
                ephdb_test::TableDef d;
                d.name = t.name;
                d.gnss = t.gnss;
                d.origin = t.origin;
                d.sz_of_set = t.size;
                if (!f->add_table(d)) return nullptr;
            }
        }
        return f.get();
    };
    for (const StreamSpan& s : streams) {
        teststream::Synthetic syn(s.cfg);
        if (syn.status() != 0) return false;
        std::set<std::vector<uint8_t>> seen;
        for (int64_t at = s.from; at < s.to; at += 60) {
            std::vector<uint8_t> bytes;
            syn.EphemerisFrames(static_cast<double>(at - int64_t{s.cfg.week} * soak::kWeekSec), &bytes);
            for (size_t i = 0; i + 6 <= bytes.size();) {
                const size_t len = (static_cast<size_t>(bytes[i + 1] & 3) << 8) | bytes[i + 2];
                if (i + len + 6 > bytes.size()) break;
                const uint8_t* frame = bytes.data() + i;
                const int type = (frame[3] << 4) | (frame[4] >> 4);
                i += len + 6;
                std::vector<uint8_t> rec;
                int prn = 0;
                const DayTable* table = nullptr;
                if (!decode_ephemeris(frame, type, &rec, &prn, &table) || !table || !seen.insert(rec).second) continue;
                ephdb_test::SetRow row;
                row.t_from = at;
                row.t_to = s.to;
                row.sv_idx = prn;
                row.w_appr = static_cast<int>(at / soak::kWeekSec);
                row.t_appr = static_cast<double>(at % soak::kWeekSec);
                row.set = rec.data();
                row.len = static_cast<int>(rec.size());
                // A stream lasts at most a few hours: its window touches one or two days.
                ephdb_test::DayFile* days[2] = {file_of(row.t_from - 60), file_of(row.t_to + 60)};
                for (int d = 0; d < 2; ++d) {
                    ephdb_test::DayFile* f = days[d];
                    if (!f) return false;
                    if (d == 1 && f == days[0]) continue;  // the same day
                    row.tseq = ++tseq[{f, table->name}];
                    if (!f->add_set(table->name, row)) return false;
                }
            }
        }
    }
    for (auto& [path, f] : files)
        if (!f->exec("COMMIT;")) return false;
    return true;
}

// The newest complete SSR epoch of all the service's correction inputs (GPS
// s since the GPS epoch), -1 when none has one.
int64_t newest_complete_epoch(MirvoRuntime& rt) {
    std::vector<std::shared_ptr<MirvoInstanceObj>> list;
    rt.GetInstanceList(&list);
    int64_t newest = -1;
    for (const auto& o : list)
        if (const auto c = std::dynamic_pointer_cast<MirvoSsrGenCtlApi>(o)) {
            GpsTime t;
            t.week = -1;
            c->GetCompleteEpochTime(&t);
            if (t.week >= 0) newest = std::max<int64_t>(newest, t.week * soak::kWeekSec + std::llround(t.sec));
        }
    return newest;
}

void ServiceSoak::Run(double hours, bool ntrip) {
    const Schedule sc(hours);
    // The run starts so that the week boundary falls where the schedule has it.
    const int64_t t0 = int64_t{2400} * soak::kWeekSec - sc.weekAt;  // GPS s of second 0
    const int64_t leap = 18;
    clock_.SetUtc({kGpsToUnix + t0 - leap, 0});
    TLWClockScope scope(&clock_);

    SimRover rover;
    ASSERT_TRUE(rover.listening());
    SoakCaster casters[2] = {SoakCaster(ntrip, "SOAK0"), SoakCaster(ntrip, "SOAK1")};
    ASSERT_TRUE(casters[0].Up() && casters[1].Up());

    // The epochs also go to two clients of the fan-out server.
    const int ossPort = nettest::FreePort();
    nettest::Socket fan[2];
    const auto connect_fan_out = [&] {
        for (nettest::Socket& f : fan) f = nettest::Socket::Connect(ossPort);
        return fan[0].ok() && fan[1].ok();
    };
    // Without "-H": the service installs its SIGTERM handler, as the program does.
    std::vector<std::string> args = {"mirvo",
                                     "-i=" + rover.address(),
                                     "-o=-",
                                     "-rtcm",
                                     "-rtcmmsm",
                                     "-meta=" + (dir_.path / "meta").string(),
                                     "-zid=SOAK",  // names the store's files
                                     "-tmp=" + dir_.path.string(),
                                     "-oss=" + std::to_string(ossPort)};
    for (int k = 0; k < 2; ++k)
        for (const std::string& o : casters[k].Options(k == 0 ? "" : "1")) args.push_back(o);
    // MIRVO_SOAK_DEBUG: the service's debug mask (with MIRVO_SOAK_VERBOSE).
    if (const char* d = std::getenv("MIRVO_SOAK_DEBUG")) args.push_back(std::string("-debug=") + d);
    // The metadata issue of each stream changes at half its span, on a full
    // minute two minutes before the middle of its time (away from the
    // caster's outages).
    const int64_t streamSpan = sc.switchEvery - 240;
    const auto stream_config = [&](int64_t at) {
        const int64_t gps = t0 + at;
        teststream::SyntheticConfig c =
            SyntheticStream::Config(1, static_cast<double>(gps % soak::kWeekSec), static_cast<double>(streamSpan));
        c.week = static_cast<int32_t>(gps / soak::kWeekSec);
        return c;
    };
    std::unique_ptr<SyntheticStream> stream;
    int active = 0;                   // the channel the current stream is served on
    std::vector<int64_t> iodChanges;  // s of the run
    // Each channel's stream has its own stream identifier (1, 2); the streams
    // send a grid and its gridded values, so that a new decoder and the
    // restarted service take the grid from the store too.
    const auto new_stream = [&](int64_t at) {
        stream = std::make_unique<SyntheticStream>(stream_config(at), true);
        if (!stream->ok()) return;
        stream->enc->SetStreamId(static_cast<uint16_t>(1 + active));
        stream->stream->Start(1.0);
        if (at + streamSpan / 2 < sc.length) iodChanges.push_back(at + streamSpan / 2);
    };
    // The ephemeris day files hold what the streams send, so that a new
    // start has the orbits at once rather than at the stream's next minute.
    {
        std::vector<StreamSpan> spans;
        for (int64_t at = 0; at < sc.length; at += sc.switchEvery)
            spans.push_back({stream_config(at), t0 + at, t0 + std::min(at + sc.switchEvery, sc.length)});
        const std::string edb = (dir_.path / "edb").string();
        ASSERT_TRUE(write_day_files(edb, spans, leap));
        args.push_back("-edb=" + edb);
    }
    // The stream repeats its metadata and ephemerides at every full minute
    // (and atmosphere every 30 s); a service that joins in between has to
    // wait for them, unless its store has the metadata.
    const auto next_minute = [&](int64_t at) { return ((t0 + at) / 60 + 1) * 60 - t0; };
    const auto next_half_minute = [&](int64_t at) { return ((t0 + at) / 30 + 1) * 30 - t0; };

    // The accounting takes its memory before the run.
    std::vector<Excuse> excuses;
    excuses.reserve(static_cast<size_t>(sc.length / sc.casterEvery * 2 + 16));
    std::vector<ProcSample> samples;
    samples.reserve(static_cast<size_t>(sc.length / 600 + 2));
    std::vector<std::string> problems;
    soak::OutputEpochs out(t0, sc.length + 120), fanOut0(t0, sc.length + 120), fanOut1(t0, sc.length + 120);
    RoverPosition pos;
    int64_t casterUpAt = -1;  // the caster's listener comes back
    size_t epochsAtFeed = 0;
    bool expecting = false;
    int pollFailures = 0;
    int64_t restartedAt = -1;
    int64_t firstCompleteAfterRestart = -1;  // GPS s
    int lateReads = 0, unreadLines = 0;
    int64_t linesSent = 0;  // to the running service
    double slowestReadMs = 0.0;
    std::shared_ptr<MirvoRuntime> rt;  // the running service's

    // A day of the service's lines goes nowhere (MIRVO_SOAK_VERBOSE keeps them).
    std::unique_ptr<StdQuiet> quiet;
    if (!std::getenv("MIRVO_SOAK_VERBOSE")) quiet = std::make_unique<StdQuiet>();
    StartPlain(args);
    ASSERT_TRUE(rover.Accept(10000));
    rt = Runtime();  // made before the worker connects
    ASSERT_TRUE(rt);
    ASSERT_TRUE(connect_fan_out());
    // The reference sequence number wraps (4095 to 1) at the run's second
    // draw: the first stream choice draws 4095, the first stream switch 1
    // (a reference position placed for TESK input keeps its number).
    for (int k = 0; k < 4094; ++k) rt->NextMsgSeqNo();
    new_stream(0);
    ASSERT_TRUE(stream->ok());
    // A new input counts as continuous from its second low-rate epoch (5 s
    // after the first) on; only then is it selected.
    excuses.push_back({0, next_minute(0) + 5 + 2, "start: the stream's next metadata, then one low-rate interval"});

    const auto wall0 = std::chrono::steady_clock::now();
    int64_t sec = -1;  // the second last fed
    const uint32_t stepMs = 200;
    while (sec < sc.length) {
        clock_.Advance(stepMs);
        const int64_t now = (clock_.UtcSec() + leap - kGpsToUnix) - t0;
        if (now > sec) {
            sec = now;
            if (!quiet)
                std::fprintf(
                    stderr, "soak: second %lld (%.0f ms)\n", static_cast<long long>(sec),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count());
            if (sec > 0 && sec % sc.casterEvery == 0 && sec % sc.switchEvery != 0) {
                // The caster restarts on the same port: a new listener.
                const bool longOne = sec % sc.casterLongEvery == sc.casterLongAt;
                casters[active].Down();
                casterUpAt = sec + (longOne ? sc.casterLongDown : 1);
                excuses.push_back({sec, casterUpAt + 4 + 5 + 2, longOne ? "caster down 10 s" : "caster restart"});
            }
            if (casterUpAt == sec) {
                if (!casters[active].Up()) problems.push_back("caster port not free again at " + std::to_string(sec));
                casterUpAt = -1;
            }
            if (sec > 0 && sec % sc.switchEvery == 0 && sec < sc.length) {
                // The stream stops; another takes over on the other channel.
                casters[active].Drop();
                active ^= 1;
                new_stream(sec);
                if (!stream->ok()) problems.push_back("stream not made at " + std::to_string(sec));
                excuses.push_back({sec, sec + 15, "stream switch: no complete SSR epoch of the new stream yet"});
            }
            if (sec == sc.jump1 || sec == sc.jump2) {
                pos.lat += sec == sc.jump1 ? 2.7 : -2.7;  // 300 km
                excuses.push_back({sec, sec + 5, "rover jumped 300 km: the reference position moves"});
            }
            if (sec == sc.dropAt)  // epochs go on for 60 s after the last rover time
                excuses.push_back(
                    {sec - 1 + 60, sec + sc.dropFor + 5, "rover GGA silent 90 s: no rover time for 60 s"});
            if (sec == sc.restartAt) {
                rt.reset();
                DropRuntime();
                ASSERT_TRUE(Terminate()) << "the service did not stop on SIGTERM";
                EXPECT_EQ(rc_, 0);
                casters[0].Drop();
                casters[1].Drop();
                StartPlain(args);
                linesSent = 0;
                ASSERT_TRUE(rover.Reconnect(10000));
                rt = Runtime();
                ASSERT_TRUE(rt);
                ASSERT_TRUE(connect_fan_out());  // the old server dropped its clients
                restartedAt = sec;
                // (whether the store served the metadata and the day files the
                // ephemerides is checked on its own below)
                excuses.push_back({sec, next_half_minute(sec) + kCorrectionInterval + kEpochLead,
                                   "service stopped by SIGTERM and started again: the stream's next atmosphere "
                                   "completes an SSR epoch"});
            }
            const bool gga = sec < sc.dropAt || sec >= sc.dropAt + sc.dropFor;
            rover.Send(rover_lines(t0 + sec - leap + kGpsToUnix, pos, gga));
            linesSent += gga ? 2 : 1;
            if (sec % sc.malformedEvery == 0) {
                rover.Send("$GPGGA,12x,4807.0,N,01130.0,E,1,08,0.9,500.0,M,,,,*00\r\n");
                ++linesSent;
            }
            // The worker reads the second's lines before the clock moves on:
            // an epoch falls due 0.8 s after its GGA is read, and a read that
            // slips past the next second loses it (the next GGA starts the
            // count anew; without GGA the epoch is skipped as late).
            {
                const auto t = std::chrono::steady_clock::now();
                while (linesRead_ < linesSent && std::chrono::steady_clock::now() - t < std::chrono::seconds(2))
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
                slowestReadMs = std::max(slowestReadMs, ms);
                if (ms > 10.0) ++lateReads;
                if (linesRead_ < linesSent) {
                    ++unreadLines;
                    problems.push_back("rover lines of second " + std::to_string(sec) + " not read within 2 s");
                    linesSent = linesRead_;
                }
            }
            // The epoch of the previous second went out before these lines were
            // read; wait (bounded) until it has arrived.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            for (;;) {
                rover.CollectNow();
                out.Add(rover.Drain(), t0 + sec);
                if (!expecting || out.count() > epochsAtFeed || std::chrono::steady_clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            expecting = out.count() > epochsAtFeed;
            epochsAtFeed = out.count();
            fanOut0.Add(fan[0].ReceiveNow(1 << 20), t0 + sec);
            fanOut1.Add(fan[1].ReceiveNow(1 << 20), t0 + sec);
            if (restartedAt >= 0 && firstCompleteAfterRestart < 0) {
                const int64_t c = newest_complete_epoch(*rt);
                if (c >= t0 + restartedAt) firstCompleteAfterRestart = c;
            }
            if (sec % 600 == 300) {
                samples.push_back(soak::proc_sample(sec));
                samples.back().clients = FanOutClients();
            }
        }
        for (SoakCaster& c : casters) c.Accept();
        if (stream && stream->ok()) {
            // A caster forwards what comes while a client is connected; nothing
            // is kept for one that is not.
            std::vector<uint8_t> bytes;
            const int prc = stream->stream->Poll(&bytes);
            if (prc < 0 && pollFailures++ == 0)
                problems.push_back("stream Poll " + std::to_string(prc) + " at " + std::to_string(sec));
            casters[active].Serve(bytes);
            if (prc > 0) {
                // Fast time must not outrun the decoding: wait (briefly: the
                // service may lack the metadata yet or not be connected) until
                // the second's epoch is complete before the clock moves on.
                const auto t = std::chrono::steady_clock::now();
                while (newest_complete_epoch(*rt) < t0 + sec &&
                       std::chrono::steady_clock::now() - t < std::chrono::milliseconds(100))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        rover.CollectNow();
        out.Add(rover.Drain(), t0 + sec);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    rt.reset();
    DropRuntime();
    const bool stopped = Terminate();
    quiet.reset();

    // The accounting. A metadata IOD change may cost one output interval.
    for (const int64_t c : iodChanges) excuses.push_back({c, c + 1, "metadata IOD change: one output interval"});
    const std::vector<Gap> gaps = soak::gaps_of(out, t0, 0, sc.length, excuses);
    std::map<int64_t, std::vector<const Gap*>> gapsPerHour;
    for (const Gap& g : gaps) gapsPerHour[g.from / 3600].push_back(&g);
    std::string table = "hour  RSS kB  heap kB   fds days threads gaps\n";
    for (int64_t h = 0; h * 3600 < sc.length; ++h) {
        const ProcSample* s = nullptr;
        for (const ProcSample& p : samples)
            if (p.at / 3600 == h) s = &p;  // the hour's last sample
        char row[96];
        std::snprintf(row, sizeof row, "%4lld %8ld %8ld %5d %4d %7d ", static_cast<long long>(h), s ? s->rssKb : 0L,
                      s ? s->heapKb : 0L, s ? s->fds : 0, s ? s->dayFiles : 0, s ? s->threads : 0);
        table += row;
        for (const Gap* g : gapsPerHour[h])
            table += "[" + std::to_string(g->from) + ".." + std::to_string(g->to) + " " +
                     (g->reason.empty() ? "NO REASON" : g->reason) + "] ";
        table += "\n";
    }
    std::printf("soak: %.2f simulated h in %.0f s wall, %zu output epochs, %zu frames, %d stream poll failures\n%s",
                static_cast<double>(sc.length) / 3600.0, wall, out.count(), out.frames(), pollFailures, table.c_str());
    std::printf("samples (s, RSS kB, heap kB, fds, open day files, threads, fan-out clients):");
    for (const ProcSample& p : samples)
        std::printf(" %lld/%ld/%ld/%d/%d/%d/%lld", static_cast<long long>(p.at), p.rssKb, p.heapKb, p.fds, p.dayFiles,
                    p.threads, static_cast<long long>(p.clients));
    std::printf("\nreference station ids (s, id):");
    for (const auto& [t, id] : out.stations()) std::printf(" %lld/%d", static_cast<long long>(t - t0), id);
    std::printf("\nrover lines read later than 10 ms: %d (slowest %.1f ms), not read within 2 s: %d\n", lateReads,
                slowestReadMs, unreadLines);
    // Each metadata IOD change with the output epochs missing around it.
    std::vector<int64_t> iodGaps;
    for (const int64_t c : iodChanges) {
        int64_t missing = 0;
        for (int64_t k = c - 2; k <= c + 10; ++k) missing += out.Has(t0 + k) ? 0 : 1;
        iodGaps.push_back(missing);
        std::printf("metadata IOD change at %lld: %lld output epochs missing\n", static_cast<long long>(c),
                    static_cast<long long>(missing));
    }
    if (restartedAt >= 0)
        std::printf(
            "restart at %lld: first complete SSR epoch %lld s later, first output epoch %lld s later, stream's next "
            "metadata and ephemerides %lld s later\n",
            static_cast<long long>(restartedAt), static_cast<long long>(firstCompleteAfterRestart - (t0 + restartedAt)),
            static_cast<long long>(out.FirstFrom(t0 + restartedAt) - (t0 + restartedAt)),
            static_cast<long long>(next_minute(restartedAt) - restartedAt));

    EXPECT_TRUE(stopped) << "the service did not stop at the end";
    EXPECT_FALSE(iodChanges.empty());
    for (size_t k = 0; k < iodGaps.size(); ++k)
        EXPECT_LE(iodGaps[k], 1) << "output epochs missing at the metadata IOD change at " << iodChanges[k];
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    EXPECT_EQ(pollFailures, 0);
    EXPECT_EQ(unreadLines, 0) << "rover lines the service did not read within 2 s";
    for (const Gap& g : gaps) EXPECT_FALSE(g.reason.empty()) << "gap without a reason: " << g.from << ".." << g.to;
    // Descriptors and threads come back to the values of the first sample
    // after each caster restart and stream switch. The service keeps one day
    // file open per UTC day it has loaded since its start.
    ASSERT_FALSE(samples.empty());
    const auto utc_day = [&](int64_t at) { return (t0 + at - leap + kGpsToUnix) / 86400; };
    const int days = static_cast<int>(utc_day(sc.length) - utc_day(0)) + 1;
    for (const ProcSample& p : samples) {
        EXPECT_EQ(p.fds, samples.front().fds) << "descriptors at " << p.at;
        EXPECT_GE(p.dayFiles, 1) << "no day file open at " << p.at;
        EXPECT_LE(p.dayFiles, days) << "day files open at " << p.at;
        EXPECT_EQ(p.threads, samples.front().threads) << "threads at " << p.at;
        EXPECT_EQ(p.clients, 2) << "fan-out clients at " << p.at;
    }
    // The fan-out clients receive every epoch of the output (they come back
    // after the restart before its first epoch).
    int64_t fanOutMissing = 0;
    for (int64_t k = 0; k < sc.length; ++k)
        if (out.Has(t0 + k) && !(fanOut0.Has(t0 + k) && fanOut1.Has(t0 + k))) ++fanOutMissing;
    EXPECT_EQ(fanOutMissing, 0) << "epochs the fan-out clients did not receive";
    // Memory stays flat after the first hour (runs of three hours and more):
    // what the process holds allocated, by the allocator's count. The resident
    // memory is no measure of it: it also holds the freed blocks the allocator
    // keeps, which come and go by megabytes with the arenas of the service's
    // threads, and the restart's second service runs in this same process.
    if (sc.length >= 3 * 3600) {
        const ProcSample* first = nullptr;
        for (const ProcSample& p : samples)
            if (p.at >= 3600 && !first) first = &p;
        const ProcSample& last = samples.back();
        ASSERT_NE(first, nullptr);
        EXPECT_LT(last.heapKb - first->heapKb, 1024)
            << "allocated memory grew from " << first->heapKb << " kB to " << last.heapKb << " kB (resident "
            << first->rssKb << " kB to " << last.rssKb << " kB)";
    }
    // After the restart the metadata come from the store: an SSR epoch is
    // complete before the stream repeats its metadata. The ephemerides come
    // from the day files: the first output epoch follows the first complete
    // SSR epoch within one correction interval (and the output epoch's time
    // tag one second ahead), before the stream repeats its ephemerides.
    if (restartedAt >= 0) {
        const int64_t meta = t0 + next_minute(restartedAt);
        ASSERT_GE(firstCompleteAfterRestart, 0) << "no complete SSR epoch after the restart";
        EXPECT_LT(firstCompleteAfterRestart, meta) << "the restarted service waited for the stream's metadata";
        const int64_t first = out.FirstFrom(t0 + restartedAt);
        ASSERT_GE(first, 0) << "no output after the restart";
        EXPECT_LE(first, firstCompleteAfterRestart + kCorrectionInterval + kEpochLead)
            << "first epoch after the restart: " << first - firstCompleteAfterRestart
            << " s after the first complete SSR epoch";
        EXPECT_LT(first, meta) << "the restarted service waited for the stream's ephemerides";
    }
    // The reference sequence number wraps from 4095 to 1: the first epochs
    // carry the identifier of 4095, those after the first new generator
    // control (the first metadata IOD change: a new decoder with its own
    // control) that of 1 (type 1: s mod 99 + 1; the other types: a thousands
    // code + s mod 100). The first stream switch brings a new one again.
    const auto& ids = out.stations();
    ASSERT_GE(ids.size(), 3u);
    ASSERT_FALSE(iodChanges.empty());
    EXPECT_GE(ids[1].first - t0, iodChanges.front()) << "a new reference station before the first IOD change";
    EXPECT_LE(ids[1].first - t0, iodChanges.front() + 2) << "no new reference station at the first IOD change";
    // (An idle NTRIP caster answers nothing, so the standby channel times
    // out its answer every 10 s and may just be reconnecting when the new
    // stream starts; it then waits for the stream's next atmosphere.)
    bool atSwitch = false;
    for (const auto& [t, id] : ids)
        atSwitch = atSwitch || (t - t0 >= sc.switchEvery && t - t0 <= sc.switchEvery + (ntrip ? 35 : 15));
    EXPECT_TRUE(atSwitch) << "no new reference station at the first stream switch";
    if (ids[0].second < 1000) {
        EXPECT_EQ(ids[0].second, 4095 % 99 + 1);
        EXPECT_EQ(ids[1].second, 1 % 99 + 1);
    } else {
        EXPECT_EQ(ids[0].second % 100, 4095 % 100);
        EXPECT_EQ(ids[1].second, ids[0].second - 4095 % 100 + 1);
    }
    // Epoch times wrap at the week: the last epoch before the boundary is at
    // the end of the week, the next at its start.
    if (sc.weekAt > 0 && sc.weekAt < sc.length) {
        ASSERT_GE(out.wrapFrom(), 0) << "no week boundary in the output";
        EXPECT_GE(out.wrapFrom(), 604790000);
        EXPECT_LE(out.wrapTo(), 10000);
    }
}

// One hour of the day's faults in the suite (about a minute under ASan).
TEST_F(ServiceSoak, OneHourUnderFaults) { Run(1.0, false); }

// The long run of scripts/soak (MIRVO_SOAK_HOURS, default 24).
TEST_F(ServiceSoak, DISABLED_HoursOfServiceUnderFaults) { Run(soak_hours(), nettest::FindProgram("str2str")); }

}  // namespace
}  // namespace mirvo
