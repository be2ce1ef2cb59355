// The observation worker's output epoch (ThreadFuncDoConv) on the synthetic
// test stream's corrections: 35 satellites of GPS, GLONASS, Galileo and
// BeiDou on three signals each (105 signals; the MSM messages carry two of
// GLONASS and BeiDou), taken in by the program's TESK decoder, for a rover
// inside the stream's network; RTCM MSM output.
//
// BM_WorkerDoConvEpoch: one iteration is one output epoch a second later
// than the last; the stream is fed up to it outside the timing, every second
// (as it arrives: each epoch takes a new snapshot of the generator states)
// or every 5 s (four of five epochs are predicted from the last snapshot).
// The epochs with a snapshot are reported apart from the plain ones (ms per
// epoch). The stream's metadata has no grid here.
//
// BM_ServedEpoch: the epoch as the running service's worker thread spends
// it, on the stream as the stream command serves it (its grid of 10 x 10
// sites in the metadata, so the store holds the gridded ionosphere and
// troposphere): snapshot, observation model, RTCM encoding, serialisation
// and the write to a TCP client on loopback, timed in the thread's CPU time
// (what the service's -prof table shows). Arguments: satellites (up to 70),
// grid sites per side (the same area), paced (1: as in the service, the
// stream is taken in by another thread and each epoch follows a pause;
// 0: epochs back to back, for comparing growth). Counters: the -prof scopes per epoch
// (ms), the allocations per epoch, the fewest satellites of an epoch. Every
// timed epoch must succeed and carry each satellite due, whole.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../gw/mirvo/tests/stream_worker.h"
#include "alloc_count.h"
#include "cpplib/run_watch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_ssrgenctl.h"

namespace {

using Steady = std::chrono::steady_clock;

void BM_WorkerDoConvEpoch(benchmark::State& state) {
    teststream::SyntheticConfig cfg;
    cfg.span = 3600.0;  // GLONASS sets for the hour the iterations cover
    mirvo::StreamWorker sw(cfg);
    if (!sw.ok()) {
        state.SkipWithError("stream or worker not made");
        return;
    }
    // Until the first complete epoch has been taken over.
    double t = cfg.start;
    std::shared_ptr<mirvo::RtcmEpoch> out;
    int rc = 1;
    {
        mirvo::StdQuiet quiet;
        for (; rc != 0 && t < cfg.start + 60.0; t += 1.0)
            if (sw.FeedTo(t) == 0) rc = sw.Conv(t, out);
    }
    if (rc != 0 || !out) {
        state.SkipWithError("no output epoch within a minute of stream");
        return;
    }
    double plain = 0.0, snap = 0.0;
    long plainCount = 0, snapCount = 0, failed = 0;
    unsigned sats = 0;
    mirvo::GpsTime last{-1, 0.0};
    sw.worker().ChosenSsrGenCtl()->GetCompleteEpochTime(&last);
    const int feedEvery = static_cast<int>(state.range(0));
    long n = 0;
    for (auto _ : state) {
        if (n++ % feedEvery == 0) sw.FeedTo(t);
        mirvo::GpsTime s{-1, 0.0};
        sw.worker().ChosenSsrGenCtl()->GetCompleteEpochTime(&s);
        const bool snapshot = s.week != last.week || s.sec != last.sec;
        last = s;
        const auto t0 = Steady::now();
        rc = sw.Conv(t, out);
        const double dt = std::chrono::duration<double>(Steady::now() - t0).count();
        state.SetIterationTime(dt);
        if (rc != 0 || !out) ++failed;
        if (out) sats = out->SatCount();
        (snapshot ? snap : plain) += dt;
        ++(snapshot ? snapCount : plainCount);
        t += 1.0;
    }
    if (failed) state.SkipWithError("an epoch failed");
    // Signals with a code in the last epoch.
    ObsCtl* obs = nullptr;
    int signals = 0;
    if (sw.worker().Internal()->kxmvo->GetCurrentObsCtl(0, &obs) == 0) {
        GnssObsIter it = *obs->cur;
        int sys = -1, slot = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &sys, &slot, &frq, &sig) == 0)
            signals += (GnssObsSigObs(&it)->flags & GNSS_OBS_SIG_CODE) ? 1 : 0;
    }
    state.counters["signals"] = signals;
    state.counters["sats"] = sats;
    state.counters["plain_ms"] = plainCount ? 1e3 * plain / plainCount : 0.0;
    state.counters["snapshot_ms"] = snapCount ? 1e3 * snap / snapCount : 0.0;
    state.counters["snapshots"] = static_cast<double>(snapCount);
}
BENCHMARK(BM_WorkerDoConvEpoch)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Satellites of the worker's current epoch: those due for output (in the
// epoch before too), those of them whole (not disabled, three signals, each
// with a code) and every whole satellite (a satellite that has just risen
// may go out in its first epoch). The output must carry exactly the whole
// ones, and each satellite due must be whole.
struct EpochSats {
    int due = 0, due_whole = 0, whole = 0;
};

EpochSats epoch_sats(mirvo::StreamWorker& sw) {
    EpochSats n;
    ObsCtl* obs = nullptr;
    if (sw.worker().Internal()->kxmvo->GetCurrentObsCtl(0, &obs) != 0 || !obs || !obs->cur) return n;
    GnssObsIter it = *obs->cur;
    int sys = -1, slot = -1, frq = -1, sig = -1, lastSys = -1, lastSlot = -1;
    int signals = 0, codes = 0;
    uint16_t flags = 0;
    auto close_sat = [&] {
        if (lastSys < 0) return;
        const bool due = flags & GNSS_OBS_SAT_IN_PREVIOUS;
        const bool whole = !(flags & mirvo::KXMVO_SAT_DISABLED) && signals == 3 && codes == signals;
        n.due += due;
        n.due_whole += due && whole;
        n.whole += whole;
    };
    while (GnssObsNextSysSatFrqSig(&it, &sys, &slot, &frq, &sig) == 0) {
        if (sys != lastSys || slot != lastSlot) {
            close_sat();
            lastSys = sys, lastSlot = slot;
            signals = codes = 0;
            flags = GnssObsSatObs(&it)->flags;
        }
        ++signals;
        codes += (GnssObsSigObs(&it)->flags & GNSS_OBS_SIG_CODE) ? 1 : 0;
    }
    close_sat();
    return n;
}

// Reads whatever arrives on a socket until told to stop; counts the bytes.
class Drain {
public:
    explicit Drain(nettest::Socket s) : s_(std::move(s)), t_([this] { Run(); }) {}
    ~Drain() {
        stop_ = true;
        t_.join();
    }
    long bytes() const { return bytes_; }

private:
    void Run() {
        static char buf[1 << 16];
        while (!stop_) {
            pollfd p{s_.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            const ssize_t n = recv(s_.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            bytes_ += n;
        }
    }
    nettest::Socket s_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::thread t_;
};

// The pause before each paced epoch: the service's worker runs once a
// second, and an epoch that does not follow the last one directly costs
// nearly twice as much CPU here, whether the core idles or spins in between
// (its caches and predictors no longer hold the epoch's data and paths); a
// tenth of a second gives what the service shows.
constexpr int kPauseMs = 100;

// Feeds the stream on a thread of its own, as the service's input thread
// takes it in: the worker then finds the store written by another core.
class Feeder {
public:
    explicit Feeder(mirvo::StreamWorker& sw) : sw_(sw), t_([this] { Run(); }) {}
    ~Feeder() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    // Feeds up to sow and waits for it; the feed's result.
    int FeedTo(double sow) {
        std::unique_lock<std::mutex> l(m_);
        target_ = sow;
        pending_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !pending_; });
        return rc_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return pending_ || stop_; });
            if (stop_) return;
            rc_ = sw_.FeedTo(target_);
            pending_ = false;
            cv_.notify_all();
        }
    }
    mirvo::StreamWorker& sw_;
    std::mutex m_;
    std::condition_variable cv_;
    double target_ = 0.0;
    bool pending_ = false, stop_ = false;
    int rc_ = 0;
    std::thread t_;
};

void BM_ServedEpoch(benchmark::State& state) {
    const int sats = static_cast<int>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    teststream::SyntheticConfig cfg;
    cfg.span = 3600.0;
    cfg.gps = sats * 10 / 35, cfg.glo = sats * 8 / 35, cfg.gal = sats * 9 / 35;
    cfg.bds = sats - cfg.gps - cfg.glo - cfg.gal;
    // The same area, more densely covered.
    cfg.grid_rows = cfg.grid_cols = side;
    cfg.grid_step = 0.5 * 9.0 / (side - 1);
    int port = 0;
    nettest::Socket listener = nettest::Socket::Listen(&port);
    const std::string out = "127.0.0.1:" + std::to_string(port);
    mirvo::StreamWorker sw(
        cfg, [&](mirvo::MirvoOpts& o) { o.rtcmOutputAddr = out; }, mirvo::RoverPosition(), true);
    bool fresh = false;
    if (!sw.ok() || !listener.ok() || sw.worker().ConnectIo(&fresh) != 0) {
        state.SkipWithError("stream, worker or output connection not made");
        return;
    }
    Drain drain(listener.Accept(5000));
    double t = cfg.start;
    std::shared_ptr<mirvo::RtcmEpoch> epoch;
    // Until an epoch has satellites to send, from the second gridded values
    // on: the stream's first ones may come before the receiver has selected
    // the grid (with the second ZM002, in the first epoch when the
    // satellites take several) and go unused; the next come 30 s later.
    int rc = 1;
    {
        mirvo::StdQuiet quiet;
        for (; (t <= cfg.start + 30.0 || rc != 0 || epoch_sats(sw).whole == 0) && t < cfg.start + 90.0; t += 1.0)
            if (sw.FeedTo(t) == 0) rc = sw.Conv(t, epoch);
    }
    if (rc != 0 || !epoch || epoch_sats(sw).whole == 0) {
        state.SkipWithError("no output epoch within 90 s of stream");
        return;
    }
    cRunWatch::SetEnabled(true);
    cRunWatch::Reset();
    long allocs = 0, n = 0;
    int fewest = 1 << 30;
    bool failed = false;
    const bool paced = state.range(2) != 0;
    Feeder feeder(sw);
    for (auto _ : state) {
        if ((paced ? feeder.FeedTo(t) : sw.FeedTo(t)) != 0) failed = true;
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        const long a0 = g_allocs;
        const double c0 = thread_cpu();
        rc = sw.Conv(t, epoch);
        const int orc = rc == 0 ? sw.worker().ThreadFuncDoRtcmOut(epoch) : -1;
        const double dt = thread_cpu() - c0;
        allocs += g_allocs - a0;
        state.SetIterationTime(dt);
        // Every satellite due, whole, in the output.
        const EpochSats got = epoch_sats(sw);
        if (rc != 0 || orc != 0 || !epoch || got.due_whole != got.due || epoch->SatCount() != unsigned(got.whole))
            failed = true;
        fewest = std::min(fewest, got.whole);
        ++n;
        t += 1.0;
    }
    cRunWatch::SetEnabled(false);
    if (failed) state.SkipWithError("an epoch failed or left a satellite out");
    auto per_epoch_ms = [&](const char* scope) {
        for (const cRunWatch::Stats& st : cRunWatch::Snapshot())
            if (st.name == scope) return n ? 1e3 * st.cpu_total / static_cast<double>(n) : 0.0;
        return 0.0;
    };
    state.counters["sats"] = fewest;
    state.counters["snapshot_ms"] = per_epoch_ms("KXMVOGen2UseSt");
    state.counters["model_ms"] = per_epoch_ms("KXMVOUseSt2Obs");
    state.counters["rtcm_ms"] = per_epoch_ms("ThreadFuncDoConv:ConvToRtcmMsmEpoch");
    state.counters["out_ms"] = per_epoch_ms("ThreadFuncDoRtcmOut");
    state.counters["allocs"] = n ? static_cast<double>(allocs) / static_cast<double>(n) : 0.0;
    state.counters["out_bytes"] = static_cast<double>(drain.bytes());
}
// The goal's epoch (35 satellites, 100 sites), paced as in the service and
// back to back, and how it grows (back to back): half the
// satellites and a quarter of the sites (from below), twice the satellites
// (70: the stream sends a ZM002 per group of 5), and the largest grids one
// grid can be here (about 2x the points): a grid definition must fit one
// frame (ZM013, some 5 bytes a point; 225 points do not fit) and the gridded
// values of a group one ZM003, so larger grids take smaller groups, at most
// 32 of them (14 x 14 sites with 35 satellites in groups of 2; 13 x 13 with
// 70 in groups of 3, and 35 in groups of 3 to compare).
BENCHMARK(BM_ServedEpoch)
    ->Args({35, 10, 1})
    ->Args({35, 10, 0})
    ->Args({17, 10, 0})
    ->Args({35, 5, 0})
    ->Args({70, 10, 0})
    ->Args({35, 13, 0})
    ->Args({70, 13, 0})
    ->Args({35, 14, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace
