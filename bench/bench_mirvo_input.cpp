// Throughput of an input channel's block intake and routing: the Hiroshima
// station recording, concatenated to at least 10 MB, fed through
// ProcessRawInput in 2048-byte blocks as the input thread reads them, with
// every system enabled and ionosphere aiding on, so that each ephemeris and
// MSM frame reaches the (counting) intake.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_testdata.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kMinBytes = 10u << 20;

const std::vector<uint8_t>* stream() {
    static std::vector<uint8_t> s;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::ifstream in(testdata_dir() + "/rtcm3/hiroshima-20221213-010900.rtcm", std::ios::binary);
        const std::vector<uint8_t> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!one.empty() && s.size() < kMinBytes) s.insert(s.end(), one.begin(), one.end());
    }
    return s.empty() ? nullptr : &s;
}

// A channel whose ephemeris and MSM intake only count.
class CountingChannel : public mirvo::Rtcm3InputThread {
public:
    using Rtcm3InputThread::Rtcm3InputThread;
    int DecodeStoreRtcm3Ephem(const boost::shared_ptr<tlwcpplib::RcvrMsg>&, const mirvo::GpsTime&, int, int,
                              int) override {
        ++eph;
        return 0;
    }
    int NewIonoObsCtl() override { return 0; }
    int DecodeStoreRtcm3Meas(const boost::shared_ptr<tlwcpplib::RcvrMsg>&, const mirvo::GpsTime&, int) override {
        ++msm;
        return 0;
    }
    long eph = 0;
    long msm = 0;
};

void BM_RouteRecording(benchmark::State& state) {
    const std::vector<uint8_t>* s = stream();
    if (!s) {
        state.SkipWithError("recording hiroshima-20221213-010900.rtcm absent");
        return;
    }
    auto rt = mirvo::MirvoRuntime::GetInstance(true);
    mirvo::MirvoOpts opts;
    opts.quiet = 1;
    opts.disQzs = 0;
    opts.disSbas = 0;
    opts.disNavic = 0;
    opts.ionoAiding = 1;
    CountingChannel ch(rt, opts, std::make_shared<mirvo::Rtcm3InputParts>());
    long routed = -1;
    for (auto _ : state) {
        const long before = ch.eph + ch.msm;
        for (size_t off = 0; off < s->size(); off += kBlock) {
            const size_t len = std::min(kBlock, s->size() - off);
            if (ch.ProcessRawInput(s->data() + off, static_cast<uint32_t>(len)) != 0)
                state.SkipWithError("a block was refused");
        }
        const long n = ch.eph + ch.msm - before;
        if (routed >= 0 && n != routed) state.SkipWithError("routed frame count differs between passes");
        routed = n;
    }
    if (routed <= 0) state.SkipWithError("no frame routed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->size()));
    state.counters["routed_frames"] = static_cast<double>(routed);
}
BENCHMARK(BM_RouteRecording)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
