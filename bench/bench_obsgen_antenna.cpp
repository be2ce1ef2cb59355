// Evaluation of a receiver antenna for the satellites of one epoch: 40
// directions, GPS L1/L2/L5 PCV blocks and two GDV blocks on a 5-degree grid
// with azimuth rows (the target is well under 20 us per epoch).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "obsgen_antenna/antenna.h"

namespace {

AntennaFreq* block(int kind, int sys, int frq) {
    AntennaFreq* b = nullptr;
    AntennaFreqNew(&b);
    b->kind = static_cast<uint8_t>(kind);
    b->sys = static_cast<uint8_t>(sys);
    b->frq = static_cast<uint8_t>(frq);
    b->az2 = 360.0;
    b->dazi = 5.0;
    b->zen2 = 90.0;
    b->dzen = 5.0;
    b->nazi = 73;
    b->nzen = 19;
    b->offset[2] = 0.06 + 0.01 * frq;
    b->values = static_cast<float*>(std::malloc(sizeof(float) * 74 * 19));
    for (int i = 0; i < 74 * 19; ++i) b->values[i] = static_cast<float>(0.001 * std::sin(0.01 * i + frq));
    return b;
}

void BM_AntennaPcvEval40(benchmark::State& state) {
    AntennaRec* rec = nullptr;
    AntennaRecNew(&rec);
    const int spec[][3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}};
    rec->n_blocks = 5;
    rec->blocks = static_cast<AntennaFreq**>(std::malloc(sizeof(AntennaFreq*) * 5));
    for (int i = 0; i < 5; ++i) rec->blocks[i] = block(spec[i][0], spec[i][1], spec[i][2]);
    AntennaBuildIndex(rec, 1);
    double el[40], az[40];
    for (int i = 0; i < 40; ++i) {
        el[i] = (5.0 + 2.1 * i) / 57.29577951308232;
        az[i] = (9.0 * i) / 57.29577951308232;
    }
    AntennaPcvResult res;
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 40; ++i) {
            failed |= AntennaPcvEval(rec, i % 4 == 3 ? 5 : i % 3 == 2 ? 2 : 0, &res, el[i], az[i]);
            benchmark::DoNotOptimize(res);
        }
    }
    if (failed) state.SkipWithError("a direction fell outside the blocks");
    AntennaRecFree(&rec);
}
BENCHMARK(BM_AntennaPcvEval40)->Unit(benchmark::kMicrosecond);

}  // namespace
