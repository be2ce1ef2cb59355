// Ephemeris and MSM intake of an input channel: one epoch of MSM7 from six
// systems through decoding, epoch resolution, filling, completion and the
// STEC values of the shared "IONO" control; one ephemeris frame through
// decoding and the collection, as a set already known (the steady state of
// a stream that repeats its broadcasts) and as a new set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "../gw/mirvo/tests/intake_frames.h"
#include "ephemeris/kx_eph_ctl.h"
#include "gnss_obsctl/gnss_stec.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"

namespace {

constexpr int32_t kWeek = 2240;
constexpr double kTue0109 = 2 * 86400.0 + 4140.0 + 18.0;

struct Channel {
    std::shared_ptr<mirvo::MirvoRuntime> rt;
    std::unique_ptr<mirvo::Rtcm3InputThread> ch;
    explicit Channel(bool allSystems) {
        rt = mirvo::MirvoRuntime::GetInstance(true);
        mirvo::GpsTime now{kWeek, kTue0109};
        rt->SetCurrentGpsTime(&now);
        mirvo::MirvoOpts opts;
        opts.quiet = 1;
        opts.ionoAiding = 1;
        if (allSystems) opts.disQzs = opts.disNavic = 0;
        ch = std::make_unique<mirvo::Rtcm3InputThread>(rt, opts);
    }
    ~Channel() {
        ch.reset();
        rt.reset();
        mirvo::MirvoRuntime::ReleaseInstance();
    }
    // 0, or the channel's code for a refused block.
    int Feed(const intaketest::Bytes& b) { return ch->ProcessRawInput(b.data(), static_cast<uint32_t>(b.size())); }
    // Broadcast sets of GPS in the runtime's collection.
    int GpsSets() {
        const Eph_Gnss_Ctls* c = rt->GetEphCtls();
        const Eph_Control* be = c ? c->be_ctl[0] : nullptr;
        int n = 0;
        if (be)
            for (int sv = 0; sv < be->hdr->max_sv; ++sv) n += static_cast<int>(be->hdr->sv[sv].n_sets);
        return n;
    }
};

// One epoch: MSM7 of GPS, GLONASS, Galileo, QZSS, NavIC and BeiDou (the
// last one closes it), 10 satellites of two signals each (QZSS 4, NavIC 6),
// GLONASS and BeiDou in their own time frames.
intaketest::Bytes six_system_epoch(double t) {
    const double glo = std::fmod(t - 18.0 + 10800.0, 86400.0) + 2 * 86400.0;
    const std::vector<int> ten = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
    intaketest::Bytes b;
    for (const intaketest::Bytes& f :
         {intaketest::MsmFrame(0, 7, t, 1, ten, ~0u, 1.0), intaketest::MsmFrame(1, 7, glo, 1, ten, ~0u, 1.0),
          intaketest::MsmFrame(2, 7, t, 1, ten, ~0u, 1.0), intaketest::MsmFrame(4, 7, t, 1, {1, 2, 3, 4}, ~0u, 1.0),
          intaketest::MsmFrame(6, 7, t, 1, {1, 2, 3, 4, 5, 6}, ~0u, 1.0),
          intaketest::MsmFrame(5, 7, t - 14.0, 0, ten, ~0u, 1.0)})
        b.insert(b.end(), f.begin(), f.end());
    return b;
}

void BM_MsmEpochSixSystems(benchmark::State& state) {
    std::freopen("/dev/null", "w", stderr);
    auto c = std::make_unique<Channel>(true);
    // Epochs one second apart, prepared before timing.
    std::vector<intaketest::Bytes> epochs;
    for (int i = 0; i < 600; ++i) epochs.push_back(six_system_epoch(kTue0109 + i));
    size_t k = 0;
    int failed = 0;
    for (auto _ : state) {
        failed |= c->Feed(epochs[k % epochs.size()]);
        if (++k % epochs.size() == 0) {
            // A fresh control, so the epochs can come again.
            state.PauseTiming();
            c.reset();
            c = std::make_unique<Channel>(true);
            state.ResumeTiming();
        }
    }
    // Each epoch completed and reached the rover: as many rover epochs as fed
    // since the last fresh control (up to the ring's 90).
    auto io = c->rt->FindObsCtl("IONO");
    const GnssObsSTECRover* r = io ? io->GetStecRover() : nullptr;
    const size_t fed = k % epochs.size();
    if (failed || !r || static_cast<size_t>(r->filled) != std::min<size_t>(fed, 90))
        state.SkipWithError("an epoch was refused or did not reach the rover");
    state.counters["rover_epochs"] = r ? r->filled : 0;
    state.counters["fed"] = static_cast<double>(fed);
}
BENCHMARK(BM_MsmEpochSixSystems)->Unit(benchmark::kMicrosecond);

void BM_EphemerisFrameKnown(benchmark::State& state) {
    std::freopen("/dev/null", "w", stderr);
    Channel c(false);
    const intaketest::Bytes f = intaketest::Gps1019();
    int failed = c.Feed(f);  // stored once; every later frame is already known
    for (auto _ : state) failed |= c.Feed(f);
    if (failed || c.GpsSets() != 1) state.SkipWithError("a frame was refused or its set not stored once");
}
BENCHMARK(BM_EphemerisFrameKnown)->Unit(benchmark::kMicrosecond);

// A new set each time: the same frame for satellites 1..32 in turn, into a
// fresh collection every 32 frames (decoding, checks, storage and the sets
// the collection derives from a new broadcast set).
void BM_EphemerisFrameNew(benchmark::State& state) {
    std::freopen("/dev/null", "w", stderr);
    std::vector<intaketest::Bytes> frames;
    for (uint32_t prn = 1; prn <= 32; ++prn) {
        intaketest::Bytes f = intaketest::Gps1019();
        intaketest::PatchPayloadBits(f, 12, 6, prn);
        frames.push_back(f);
    }
    auto c = std::make_unique<Channel>(false);
    size_t k = 0;
    int failed = 0;
    for (auto _ : state) {
        failed |= c->Feed(frames[k % frames.size()]);
        if (++k % frames.size() == 0) {
            state.PauseTiming();
            c.reset();
            c = std::make_unique<Channel>(false);
            state.ResumeTiming();
        }
    }
    // A set for each frame since the last fresh collection.
    if (failed || c->GpsSets() < static_cast<int>(k % frames.size()))
        state.SkipWithError("a frame was refused or its set not stored");
}
BENCHMARK(BM_EphemerisFrameNew)->Unit(benchmark::kMicrosecond);

}  // namespace
