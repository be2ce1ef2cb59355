// Framing throughput of rcvr_in for the receiver protocols other than RTCM 3:
// the receiver recordings concatenated to at least 10 MB, fed in 2048-byte
// blocks with one protocol started (argument 1-18) or all eighteen
// (argument 0), every frame taken and released; allocs_per_frame counts
// calls of malloc during the timed loop. A sync flood per protocol shows the
// worst case of the hypotheses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "bench_testdata.h"
#include "rtcm3/rcvr_in.h"

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kMinBytes = 10u << 20;

const std::vector<uint8_t>* stream() {
    static std::vector<uint8_t> s;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::vector<uint8_t> one;
        for (const char* name : {"oemv_200911218.gps", "javad_20110115.jps", "ubx_20080526.ubx", "cres_20080526.bin",
                                 "gw10_20110121.sbas", "oem3_20090410.gps", "ss2_20080517.log"}) {
            std::ifstream in(testdata_dir() + "/rcvraw/" + name, std::ios::binary);
            one.insert(one.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        while (!one.empty() && s.size() < kMinBytes) s.insert(s.end(), one.begin(), one.end());
    }
    return s.empty() ? nullptr : &s;
}

// Protocol 18 writes a line for every sync candidate: standard output goes
// to /dev/null while a benchmark runs.
class Quiet {
public:
    Quiet() : saved_(dup(1)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int saved_;
};

int32_t input_with(int proto) {
    int32_t h = -1;
    KXRCVR_CreateInput(&h);
    for (int p = KXRCVR_PROTO_MIN; p <= KXRCVR_PROTO_MAX; ++p)
        if (proto == 0 || proto == p) KXRCVR_StartProtocol(h, p);
    KXRCVR_SetMaxMsgs(h, -1);
    return h;
}

long feed(int32_t h, const std::vector<uint8_t>& s) {
    long n = 0;
    for (size_t off = 0; off < s.size(); off += kBlock) {
        const size_t len = std::min(kBlock, s.size() - off);
        KXRCVR_FeedInput(h, s.data() + off, static_cast<int64_t>(len), 0);
        for (;;) {
            KXRCVR_MSG msg;
            int32_t wait = 0;
            if (KXRCVR_MsgGet(h, &msg, &wait) != 0) break;
            benchmark::DoNotOptimize(msg.frame[msg.frame_len - 1]);
            KXRCVR_MsgRelease(h, &msg);
            ++n;
        }
    }
    return n;
}

void BM_Protocols(benchmark::State& state) {
    const std::vector<uint8_t>* s = stream();
    if (!s) {
        state.SkipWithError("receiver recordings absent");
        return;
    }
    const Quiet quiet;
    const int32_t h = input_with(static_cast<int>(state.range(0)));
    const long first = feed(h, *s);  // steady state: contexts and entries exist
    long frames = 0;
    long allocs = 0;
    bool failed = h < 0 || (state.range(0) == 0 && first == 0);
    for (auto _ : state) {
        const long a0 = g_allocs.load();
        const long n = feed(h, *s);
        allocs += g_allocs.load() - a0;
        frames += n;
        failed |= n != first;  // every pass frames the same recordings
    }
    if (failed) state.SkipWithError("no input, no frame, or a pass framed a different count");
    int32_t hh = h;
    KXRCVR_ReleaseInput(&hh);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->size()));
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_Protocols)->DenseRange(0, 18)->Unit(benchmark::kMillisecond);

// Every byte position a sync candidate of the protocol (its sync pattern
// repeated); no frame may come out.
void BM_SyncFlood(benchmark::State& state) {
    static const char* const patterns[] = {
        "",         "\xAA\x44\x12", "JP055", "\x02",     "\x9C\xAE", "%GE", "$",    "$PASHR",   "DGR8W",    "\x78\x55",
        "\xAD\xBB", "$PTLW",        "!A",    "\xFA\xFF", "\xD3",     "$",   "\xAF", "\x0C\xFC", "\xFE\xFF",
    };
    const int proto = static_cast<int>(state.range(0));
    const std::string pat = patterns[proto];
    std::vector<uint8_t> flood;
    while (flood.size() < (1u << 20)) flood.insert(flood.end(), pat.begin(), pat.end());
    const Quiet quiet;
    const int32_t h = input_with(proto);
    for (auto _ : state) {
        const long n = feed(h, flood);
        if (n != 0) state.SkipWithError("a frame out of a flood of sync bytes");
    }
    int32_t hh = h;
    KXRCVR_ReleaseInput(&hh);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flood.size()));
}
BENCHMARK(BM_SyncFlood)->DenseRange(1, 18)->Unit(benchmark::kMillisecond);

}  // namespace
