// Bit-buffer reads and Rice decoding of the TESK codec.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"

namespace {

// The fixed seed gives the same bytes in every run.
std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_RawGetBits(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const auto data = random_bytes(1 << 16);
    // The last 64 bits are left out of the field count. Width 13 gives (524288 - 64) / 13 = 40324
    // fields, and width 32 gives 16382.
    const int fields = static_cast<int>((data.size() * 8 - 64) / static_cast<size_t>(width));
    for (auto _ : state) {
        // The byte and bit cursors restart at zero in every iteration, so each pass reads the same
        // fields.
        int b = 0, bit = 0;
        uint64_t sum = 0;
        for (int j = 0; j < fields; ++j) sum += bitbuf_raw_get_bits(data.data(), &b, &bit, width);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * fields);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_RawGetBits)->Arg(1)->Arg(7)->Arg(13)->Arg(32);

void BM_BitbufGetUint(benchmark::State& state) {
    auto data = random_bytes(1 << 16);
    // The whole buffer is used: 524288 / 13 = 40329 fields of 13 bits each. Overruns are reported
    // through err rather than avoided.
    const int fields = static_cast<int>(data.size() * 8 / 13);
    int failed = 0;
    for (auto _ : state) {
        BITBUF view{};
        // Attaching inside the loop resets the view's read position for every pass.
        bitbuf_attach(data.data(), nullptr, nullptr, &view, static_cast<int>(data.size() * 8));
        uint64_t sum = 0;
        int err = 0;
        for (int j = 0; j < fields; ++j) sum += bitbuf_get_uint(&view, 13, &err);
        failed |= err;
        benchmark::DoNotOptimize(sum);
    }
    if (failed) state.SkipWithError("a field ran past the data");
    state.SetItemsProcessed(state.iterations() * fields);
}
BENCHMARK(BM_BitbufGetUint);

// One Rice-coded array of 4096 values, as a large ZM002 body would carry.
void BM_RiceDecodeArray(benchmark::State& state) {
    const int count = 4096;
    std::mt19937 rng(3);
    // The spread is range times 0.001, so Arg 10 gives 0.01 and Arg 1000 gives 1.0. The wider
    // spread should show in bits_per_value.
    std::normal_distribution<double> dist(0.0, static_cast<double>(state.range(0)) * 0.001);
    std::vector<double> vals(count);
    for (auto& v : vals) v = dist(rng);
    TESK_RICE_PARAMS p{0.001, 2};
    std::vector<uint8_t> buf(1 << 20);
    int b = 0, bit = 0;
    const int bits =
        tesk_rice_put_values(vals.data(), count, &p, buf.data(), &b, &bit, static_cast<int>(buf.size()), 0, nullptr);
    std::vector<double> out(count);
    bool failed = bits <= 0;
    for (auto _ : state) {
        int rb = 0, rbit = 0;
        // b + 1 bytes covers the partly filled last byte. A read only counts as whole if it
        // consumes exactly as many bits as were written.
        failed |= tesk_rice_get_values(out.data(), count, &p, buf.data(), &rb, &rbit, b + 1) != bits;
    }
    if (failed) state.SkipWithError("the array was not read back whole");
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["bits_per_value"] = static_cast<double>(bits) / count;
}
BENCHMARK(BM_RiceDecodeArray)->Arg(10)->Arg(1000);

void BM_EscGet(benchmark::State& state) {
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(1 << 16);
    int b = 0, bit = 0, count = 0;
    // Writing stops once b is within 16 bytes of the buffer end. count records how many codes were
    // written, so the reader reads back exactly those.
    while (b < static_cast<int>(buf.size()) - 16) {
        // Values are drawn from 0 to 299. Writer and reader use the same 2, 1, 5 arguments.
        tesk_esc_put_raw(buf.data(), &b, &bit, rng() % 300, 2, 1, 5);
        ++count;
    }
    int failed = 0;
    for (auto _ : state) {
        int rb = 0, rbit = 0;
        uint32_t v = 0, sum = 0;
        for (int j = 0; j < count; ++j) {
            // A negative return counts as failure. v is summed so the reads are not optimised
            // away.
            failed |= tesk_esc_get(buf.data(), static_cast<int>(buf.size()), &rb, &rbit, 2, 1, 5, &v) < 0;
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    if (failed) state.SkipWithError("a code was not read");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EscGet);

}  // namespace
