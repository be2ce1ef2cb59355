// Framing throughput of rcvr_in on a real RTCM 3 recording (the Hiroshima
// station stream, concatenated to at least 10 MB), fed in 2048-byte blocks
// as the input threads do, every frame taken and released. The counter
// allocs_per_frame counts calls of malloc during the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_testdata.h"
#include "rtcm3/rcvr_in.h"
#include "rtcm3/tlwparser_cpp.h"

// Count every malloc of the process (operator new included) and hand it on;
// sanitizer builds keep their own allocator and report no count.
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNT_MALLOC 0
#endif
#endif
#ifndef BENCH_COUNT_MALLOC
#define BENCH_COUNT_MALLOC 1
#endif

static std::atomic<long> g_mallocs{0};
#if BENCH_COUNT_MALLOC
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kMinBytes = 10u << 20;

struct Stream {
    std::vector<uint8_t> bytes;
    long frames = 0;  // frames in the whole stream
};

const Stream* stream() {
    static Stream s;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::ifstream in(testdata_dir() + "/rtcm3/hiroshima-20221213-010900.rtcm", std::ios::binary);
        const std::vector<uint8_t> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!one.empty()) {
            while (s.bytes.size() < kMinBytes) {
                s.bytes.insert(s.bytes.end(), one.begin(), one.end());
                s.frames += 769;  // CRC-valid frames of the recording
            }
        }
    }
    return s.bytes.empty() ? nullptr : &s;
}

void BM_FrameRecording(benchmark::State& state) {
    const Stream* s = stream();
    if (!s) {
        state.SkipWithError("recording hiroshima-20221213-010900.rtcm absent");
        return;
    }
    int32_t h = -1;
    KXRCVR_CreateInput(&h);
    KXRCVR_StartProtocol(h, KXRCVR_PROTO_RTCM3);
    KXRCVR_SetMaxMsgs(h, -1);
    long frames = 0;
    long mallocs = 0;
    for (auto _ : state) {
        const long m0 = g_mallocs.load();
        long n = 0;
        for (size_t off = 0; off < s->bytes.size(); off += kBlock) {
            const size_t len = std::min(kBlock, s->bytes.size() - off);
            KXRCVR_FeedInput(h, s->bytes.data() + off, static_cast<int64_t>(len), 0);
            for (;;) {
                KXRCVR_MSG msg;
                int32_t wait = 0;
                if (KXRCVR_MsgGet(h, &msg, &wait) != 0) break;
                benchmark::DoNotOptimize(msg.frame[msg.frame_len - 1]);
                KXRCVR_MsgRelease(h, &msg);
                ++n;
            }
        }
        mallocs += g_mallocs.load() - m0;
        frames += n;
        if (n != s->frames) state.SkipWithError("frame count differs from the recording's");
    }
    KXRCVR_ReleaseInput(&h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes.size()));
    state.counters["frames"] = static_cast<double>(s->frames);
    if (BENCH_COUNT_MALLOC)
        state.counters["allocs_per_frame"] = frames ? static_cast<double>(mallocs) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_FrameRecording)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same through the wrapper classes, as the input threads use them.
void BM_FrameRecordingWrapper(benchmark::State& state) {
    const Stream* s = stream();
    if (!s) {
        state.SkipWithError("recording hiroshima-20221213-010900.rtcm absent");
        return;
    }
    tlwparser_cpp::TlwParserLib parser;
    parser.StartProtocol(KXRCVR_PROTO_RTCM3);
    const int32_t no_wait = 0;
    long frames = 0;
    long mallocs = 0;
    for (auto _ : state) {
        const long m0 = g_mallocs.load();
        long n = 0;
        for (size_t off = 0; off < s->bytes.size(); off += kBlock) {
            const size_t len = std::min(kBlock, s->bytes.size() - off);
            parser.FeedInput(s->bytes.data() + off, static_cast<uint32_t>(len), 0);
            while (parser.MsgCount() > 0) {
                boost::shared_ptr<tlwcpplib::RcvrMsg> msg;
                if (parser.MsgGet(msg, &no_wait) != 0) break;
                benchmark::DoNotOptimize(msg->frame[msg->frame_len - 1]);
                ++n;
            }
        }
        mallocs += g_mallocs.load() - m0;
        frames += n;
        if (n != s->frames) state.SkipWithError("frame count differs from the recording's");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes.size()));
    if (BENCH_COUNT_MALLOC)
        state.counters["allocs_per_frame"] = frames ? static_cast<double>(mallocs) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_FrameRecordingWrapper)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Worst case for the hypotheses: every byte a false sync announcing 979
// bytes, so each byte position costs a whole frame's copy and CRC.
void BM_SyncFlood(benchmark::State& state) {
    const std::vector<uint8_t> flood(1u << 20, 0xD3);
    int32_t h = -1;
    KXRCVR_CreateInput(&h);
    KXRCVR_StartProtocol(h, KXRCVR_PROTO_RTCM3);
    for (auto _ : state) {
        for (size_t off = 0; off < flood.size(); off += kBlock)
            KXRCVR_FeedInput(h, flood.data() + off, static_cast<int64_t>(kBlock), 0);
        int32_t n = 0;
        KXRCVR_MsgCount(h, &n, 0);
        if (n != 0) state.SkipWithError("a frame out of a flood of sync bytes");
    }
    KXRCVR_ReleaseInput(&h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flood.size()));
}
BENCHMARK(BM_SyncFlood)->Unit(benchmark::kMillisecond);

}  // namespace
