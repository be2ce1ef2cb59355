// Broadcast-ephemeris codec: every ephemeris frame of the recordings decoded
// into its record, and every decoded record encoded back into a frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../gw/rtcm3/tests/rtcm3_eph_test_util.h"
#include "../gw/rtcm3/tests/rtcm3_scan.h"
#include "bench_testdata.h"

namespace {

using namespace rtcm3_eph_test;
using rtcm3_test::scan_frames;

// One ephemeris frame kept for the timed loops: its message number, the frame bytes as scanned,
// and the record that decode_any produced from them, which BM_EphEncode encodes back.
struct EphFrame {
    int msg;
    Bytes frame;
    AnyEph rec;
};

// Built once, on the first call, as a function-local static, so every later benchmark reuses the
// same list. A file that cannot be opened yields no bytes and adds nothing, so the list can end up
// empty.
const std::vector<EphFrame>& frames() {
    static std::vector<EphFrame> all = [] {
        std::vector<EphFrame> v;
        for (const auto& r : kRecordings) {
            std::ifstream in(testdata_dir() + "/rtcm3/" + r.file, std::ios::binary);
            const Bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const Bytes& f : scan_frames(s)) {
                const int msg = RTCM_PeekMsgNumber(f.data());
                if (!is_eph_msg(msg) || msg == 1041) continue;
                EphFrame e{msg, f, {}};
                char letter;
                int be;
                // Only frames whose decode returns 0 are kept. BM_EphDecode therefore expects
                // every kept frame to decode again, and BM_EphEncode always has a record to
                // encode.
                if (decode_any(msg, f.data(), &e.rec, &letter, &be) == 0) v.push_back(std::move(e));
            }
        }
        return v;
    }();
    return all;
}

void BM_EphDecode(benchmark::State& state) {
    const auto& fs = frames();
    if (fs.empty()) {
        state.SkipWithError("no ephemeris recordings");
        return;
    }
    AnyEph rec;
    char letter;
    int be;
    int failed = 0;
    // Return codes are ORed into failed, so any nonzero result from any pass marks the run; rec is
    // overwritten by every frame.
    for (auto _ : state)
        for (const auto& e : fs) failed |= decode_any(e.msg, e.frame.data(), &rec, &letter, &be);
    if (failed) state.SkipWithError("a frame was not decoded");
    // Items are frames: the iteration count times the number of kept frames, e.g. 1000 iterations
    // over 500 frames give 500000.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fs.size()));
    state.counters["frames"] = static_cast<double>(fs.size());
}
BENCHMARK(BM_EphDecode)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_EphEncode(benchmark::State& state) {
    const auto& fs = frames();
    if (fs.empty()) {
        state.SkipWithError("no ephemeris recordings");
        return;
    }
    // encode_any gets this 80-byte buffer for every message; a return of 0 or less counts as a
    // failure.
    uint8_t out[80];
    bool failed = false;
    for (auto _ : state)
        for (const auto& e : fs) failed |= encode_any(e.msg, e.rec, out) <= 0;
    if (failed) state.SkipWithError("a record was not encoded");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fs.size()));
}
BENCHMARK(BM_EphEncode)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
