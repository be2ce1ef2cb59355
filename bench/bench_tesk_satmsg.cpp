// Decoding of the TESK satellite messages: a ZM002 of 4 systems x 35
// satellites x 3 signals (clocks, orbits with rates, code and phase biases)
// and a ZM001 of the same satellites, by a decoder that learned the metadata
// from ZM012. The counter allocs_per_msg counts heap allocations per decoded
// message after one warm-up message (it must stay 0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../gw/tesk/tests/satmsg_setup.h"

#include "alloc_count.h"

namespace {

using namespace tesk_test;

struct Messages {
    SatMsgSetup setup;
    std::vector<uint8_t> zm002, zm001;
};

Messages& messages() {
    static Messages* m = [] {
        auto* x = new Messages;
        // The set-up's debug lines are kept from the benchmark's output.
        std::fflush(stdout);
        const int keep = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        bool ok = x->setup.build();
        ok = ok && x->setup.decode_zm012(x->setup.dec, x->setup.zm012()) > 0;
        TLW_TESK_USE_STATES st{};
        Buf b2, b1;
        ok = ok && x->setup.write_zm002(&st, 120, &b2) > 0;
        st.time.sec = 125;
        TESK_SV_MSG_HANDLE sel = SatMsgSetup::selection();
        ok = ok && tesk_highrate2dataz(&st, x->setup.enc, &sel, &b1.b, 0) > 0;
        tesk_states_free_all(&st);
        std::fflush(stdout);
        dup2(keep, 1);
        close(keep);
        close(null_fd);
        if (!ok) std::abort();
        x->zm002 = b2.data();
        x->zm001 = b1.data();
        return x;
    }();
    return *m;
}

int decode(TLW_TESK_USE_STATES* st, bool lowrate) {
    Messages& m = messages();
    const std::vector<uint8_t>& msg = lowrate ? m.zm002 : m.zm001;
    int bp = 0, bit = 0;
    return lowrate ? tesk_dataz2lowrate(st, m.setup.dec, nullptr, msg.data(), static_cast<int>(msg.size()), &bp, &bit)
                   : tesk_dataz2highrate(st, m.setup.dec, nullptr, msg.data(), static_cast<int>(msg.size()), &bp, &bit);
}

void run(benchmark::State& state, bool lowrate) {
    TLW_TESK_USE_STATES lr{}, hr{};
    const int lr_bits = decode(&lr, true), hr_bits = lowrate ? 0 : decode(&hr, false);
    if (lr_bits <= 0 || (!lowrate && hr_bits <= 0)) {
        state.SkipWithError("decoding failed");
        return;
    }
    const int bits = lowrate ? lr_bits : hr_bits;
    const long before = g_allocs.load();
    bool failed = false;
    for (auto _ : state) failed |= decode(lowrate ? &lr : &hr, lowrate) != bits;
    if (failed) state.SkipWithError("a message was not read whole");
    state.counters["allocs_per_msg"] =
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    tesk_states_free_all(&lr);
    tesk_states_free_all(&hr);
}

void BM_Zm002Decode(benchmark::State& state) { run(state, true); }
void BM_Zm001Decode(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_Zm002Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Zm001Decode)->Unit(benchmark::kMicrosecond);

}  // namespace
