// One epoch of the synthetic test stream with everything due: the fixture's
// corrections of 35 satellites (GPS, GLONASS, Galileo, BeiDou, three
// signals) and 100 grid sites into the generator epoch, the broadcast sets
// as RTCM frames, and every message of the stream due at a full minute
// (ZM012, ZM013, ZM015, ZM010, ZM011, ZM024, ZM009, ZM002, ZM001, ZM006, ZM005,
// ZM007, seven ZM003 and a ZM004) converted, encoded at the finest level
// that fits, framed as 4090.7 and decoded back as the check.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

namespace {

void BM_StreamEpochAllDue(benchmark::State& state) {
    // The converter's log lines go to standard output: away with them.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    teststream::SyntheticConfig cfg;
    cfg.span = 3600.0;  // GLONASS sets for the hour the iterations cover
    teststream::Synthetic syn(cfg);
    teststream::SyntheticSource src(syn);
    std::vector<teststream::SatTruth> sats;
    syn.Corrections(cfg.start, &sats);
    std::vector<std::array<double, 3>> sites;
    for (const teststream::GridSite& g : syn.grid()) sites.push_back({g.lat, g.lon, g.height});
    teststream::SatelliteStreamEncoder enc(
        sats, [](double) { return 0; }, syn.ephemerides(), nullptr, sites);
    teststream::Stream stream(
        src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc.Encode(e, sow, out); });
    std::vector<uint8_t> bytes;
    double sow = cfg.start;
    int rc = 0;
    for (auto _ : state) {
        bytes.clear();
        rc |= stream.Epoch(sow, &bytes);  // every minute: all due
        sow += 60.0;
        benchmark::DoNotOptimize(bytes.data());
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    if (rc != 0) state.SkipWithError("stream epoch failed");
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_StreamEpochAllDue)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
