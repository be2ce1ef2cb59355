// Decoding and intake of TESK low-rate messages by the decoder object of a
// correction input: a ZM002 of 4 systems x 35 satellites x 3 signals (clocks,
// orbits with rates, code and phase biases) per iteration, each of a new
// epoch, through unwrapping, time completion, metadata check, reading, the
// time ambiguity, the timing look-up and the generator control's intake with
// its completeness check. The counter allocs_per_msg counts heap allocations
// per message after the first epochs (it must stay 0); taken is 1 when the
// control took the last message's epoch.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../fuzz/tesk_sat_stream.h"
#include "alloc_count.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"

namespace {

using mirvo::GpsTime;

constexpr int kWeek = 2400;
constexpr int kInterval = 30;             // low-rate update interval of the set-up (s)
constexpr int kEpochs = 900 / kInterval;  // one message per epoch of a 900 s period

struct Setup {
    std::unique_ptr<teskstream::SatStream> stream;
    std::vector<teskstream::Bytes> lowrate;  // one per epoch of the period
    std::shared_ptr<mirvo::MirvoRuntime> rt;
    std::unique_ptr<mirvo::TeskDecoder> dec;
};

// The set-up's lines (standard output and error) are kept from the
// benchmark's output.
struct Quiet {
    Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        out = dup(1);
        err = dup(2);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
    }
    int out, err;
};

void run(benchmark::State& state) {
    Setup s;
    double base = 0.0;
    int64_t n = 0;
    bool ok = true;
    {
        Quiet q;
        s.stream = std::make_unique<teskstream::SatStream>();
        ok = s.stream->Ok();
        for (int k = 0; k < kEpochs && ok; ++k) {
            s.lowrate.push_back(s.stream->Lowrate(k * kInterval));
            ok = !s.lowrate.back().empty();
        }
        s.rt = mirvo::MirvoRuntime::GetInstance(true);
        auto opts = std::make_shared<mirvo::MirvoOpts>();
        opts->quiet = 1;
        s.dec = std::make_unique<mirvo::TeskDecoder>(s.rt, opts);
        const GpsTime t0{kWeek, 0.0};
        ok = ok && teskstream::Feed(*s.dec, s.stream->Metadata(), 12, t0) == 0;
        // Warm-up: the first epochs fill the generator's ring.
        for (int k = 0; k < 8 && ok; ++k) {
            ok = teskstream::Feed(*s.dec, s.lowrate[static_cast<size_t>(k)], 2, GpsTime{kWeek, k * 1.0 * kInterval}) ==
                 0;
            n = k + 1;
        }
        GpsTime c;
        s.dec->GetTeskSsrGenCtl()->GetInputTime(&c, false);
        ok = ok && c.week == kWeek && c.sec == (n - 1) * 1.0 * kInterval;
    }
    if (!ok) {
        state.SkipWithError("the low-rate messages do not reach the generator control");
        return;
    }
    // One frame record, as the router keeps its own.
    auto rec = boost::make_shared<tlwcpplib::RcvrMsg>();
    const long before = g_allocs.load();
    int failed = 0;
    for (auto _ : state) {
        const int64_t k = n % kEpochs;
        if (k == 0 && n > 0) base += 900.0;
        GpsTime t{kWeek, base + static_cast<double>(k * kInterval)};
        t.Normalise();
        failed |= teskstream::Feed(*s.dec, s.lowrate[static_cast<size_t>(k)], 2, t, rec);
        ++n;
    }
    state.counters["allocs_per_msg"] =
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
    // Every message was taken: the control's input time is the last one's.
    GpsTime c;
    s.dec->GetTeskSsrGenCtl()->GetInputTime(&c, false);
    const int64_t last = (n - 1) % kEpochs;
    const bool taken = c.sec == std::fmod(base + static_cast<double>(last * kInterval), 604800.0);
    if (failed || !taken) state.SkipWithError("a message was refused or its epoch not taken");
    state.counters["taken"] = taken ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
    Quiet q;
    s.dec.reset();
    s.rt.reset();
    mirvo::MirvoRuntime::ReleaseInstance();
}

void BM_TeskDecoderLowrateIntake(benchmark::State& state) { run(state); }
BENCHMARK(BM_TeskDecoderLowrateIntake)->Unit(benchmark::kMicrosecond);

}  // namespace
