// Costs of the worker's queue and profiler: an uncontended push and pop of a
// shared buffer, and a profiler scope switched off and on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "cpplib/rt_msg_queue.h"
#include "cpplib/run_watch.h"

static void BM_QueuePushPop(benchmark::State& state) {
    tlwcpplib::RtMsgQueue<std::shared_ptr<std::vector<unsigned char>>> q(32);
    auto buf = std::make_shared<std::vector<unsigned char>>(200);
    std::shared_ptr<std::vector<unsigned char>> out;
    using Pop = tlwcpplib::RtMsgQueue<std::shared_ptr<std::vector<unsigned char>>>::PopResult;
    bool failed = false;
    for (auto _ : state) {
        q.Push(buf);
        failed |= q.Pop(out, std::chrono::milliseconds(0)) != Pop::kItem;
    }
    if (failed || out != buf) state.SkipWithError("a pop returned no item");
}
BENCHMARK(BM_QueuePushPop);

static void BM_RunWatchScope(benchmark::State& state) {
    cRunWatch::SetEnabled(state.range(0) != 0);
    for (auto _ : state) {
        cRunWatch w("ConvSsrToOsrRtcm:Serialize");
        benchmark::ClobberMemory();
    }
    cRunWatch::SetEnabled(false);
    cRunWatch::Reset();
}
BENCHMARK(BM_RunWatchScope)->Arg(0)->Arg(1);
