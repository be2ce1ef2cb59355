// Framing a 1000-byte TESK message as RTCM 3 message 4090.7 and as an LBPF
// frame (with the service clock read for its time); grid chains built from
// 400 points.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk_encoder/grid_chain_build.h"
#include "tesk_encoder/tesk_framing.h"

namespace {

void frame_1000_bytes(benchmark::State& state, int32_t framing) {
    TESK_HANDLE* h = nullptr;
    tesk_handle_malloc_handle(&h);
    h->framing = static_cast<TESK_FRAMING*>(std::calloc(1, sizeof(TESK_FRAMING)));
    TESK_ENC_MSG inst{};
    bitbuf_malloc(&inst.encoded[0], 1024);
    for (int i = 0; i < 1000; ++i) inst.encoded[0]->data[i] = static_cast<uint8_t>(i * 7);
    inst.encoded[0]->data[0] = 0x41;
    inst.encoded[0]->byte_pos = 1000;
    for (auto _ : state) {
        const int rc = tesk_AddFramingToTeskMessage(&inst, 2, 0, framing, 1100, h, 0, 0);
        if (rc != 0) state.SkipWithError("framing failed");
        benchmark::DoNotOptimize(inst.framed[0]->data);
    }
    tesk_enc_msg_free_framed(&inst);
    bitbuf_free(&inst.encoded[0]);
    tesk_handle_free_handle(&h);
}

void BM_Frame4090_7(benchmark::State& state) { frame_1000_bytes(state, TESK_FRAME_4090_7); }
void BM_FrameLbpf(benchmark::State& state) { frame_1000_bytes(state, TESK_FRAME_LBPF); }

// 400 points over 0.02 x 0.02 rad, in plane and spherical mode, with a
// maximum distance that joins most of them into large groups.
void BM_GridChainsBuild400(benchmark::State& state) {
    std::mt19937 rng(400);
    std::uniform_real_distribution<double> u(0.0, 0.02);
    std::vector<double> pts;
    for (int i = 0; i < 400; ++i) pts.insert(pts.end(), {0.8 + u(rng), 0.1 + u(rng), 0.0});
    for (auto _ : state) {
        GRID_CHAIN_SET* set = nullptr;
        if (grid_chains_build(400, pts.data(), static_cast<int>(state.range(0)), &set, 1e-5, 0.003) != 0)
            state.SkipWithError("build failed");
        benchmark::DoNotOptimize(set);
        grid_chain_free(&set);
    }
}

}  // namespace

BENCHMARK(BM_GridChainsBuild400)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame4090_7);
BENCHMARK(BM_FrameLbpf);
BENCHMARK_MAIN();
