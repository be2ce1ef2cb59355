// Decoding of the TESK atmosphere messages: ZM005 of 140 satellites at
// degree 2 (six coefficients each, with residual spreads) and ZM006 at degree
// and order 15 (256 coefficients, Golomb-Rice and sign-magnitude lists).
#include <benchmark/benchmark.h>

#include <vector>

#include "../gw/tesk/tests/atmo_setup.h"

using namespace tesk_test;

namespace {

// A writer and a reader that share the metadata of the tests.
struct Pair {
    // Setup metadata shared by the encoding and decoding handles.
    SatMsgSetup s;
    std::vector<uint8_t> msg;
    int bits = 0;
    // The destructor releases the setup on every return path, including the early skips.
    ~Pair() { s.release(); }
};

// False when the block was not written or not read.
bool copy_block(TESK_HANDLE* from, TESK_HANDLE* to, int tag, int (*write)(TESK_HANDLE*, int, BITBUF*),
                int (*read)(TESK_HANDLE*, int, int, const uint8_t*, int, int*, int*)) {
    Buf b;
    // Both write and read return a bit count, and zero or less is treated as failure.
    if (write(from, tag, &b.b) <= 0) return false;
    std::vector<uint8_t> d = b.data();
    int bp = 0, bit = 0;
    if (read(to, tag, 0, d.data(), static_cast<int>(d.size()), &bp, &bit) <= 0) return false;
    // select_iod runs on the receiving handle only after its block was read successfully.
    tesk_meta_select_iod(to);
    return true;
}

void BM_DecodeZM005(benchmark::State& state) {
    Pair p;
    // The steps run in order and the chain stops at the first failure. The decoder learns the
    // metadata only through copy_block.
    if (!p.s.build() || !share_lowrate_groups(p.s) || !reg_iono_record(p.s.enc, 2, 6, 2, {0x1, 0x6}) ||
        !copy_block(p.s.enc, p.s.dec, 2, tesk_meta_reg_sv_iono2dataz, tesk_meta_dataz2reg_sv_iono))
        return state.SkipWithError("metadata not shared");
    TLW_TESK_USE_STATES in{};
    in.time = {0, 300.0};
    // Residual storage is allocated before any residual is set.
    tesk_states_malloc_regional_residuals(&in.residuals);
    for (int sys : kSys)
        for (int k = 0; k < kSats; ++k) {
            double c[6];
            // Example: k = 0, j = 0 gives (0 - 20) × 0.002 = -0.04, and k = 1, j = 1 gives (10 -
            // 20) × 0.002 = -0.02. All values lie between -0.04 and 0.04.
            for (int j = 0; j < 6; ++j) c[j] = ((k * 7 + j * 3) % 41 - 20) * 0.002;
            tesk_states_set_reg_sv_iono(&in, sys, k, 6, c);
            // Residual spreads cycle through 0, 1e-4, 2e-4, 3e-4 and 4e-4 by satellite index.
            tesk_states_set_sv_residual(&in, sys, k, &in.time, 1e-4 * (k % 5));
        }
    Buf out;
    TESK_SV_MSG_HANDLE sel = p.s.enc->msg_handles[4]->entries[0];
    p.bits = tesk_reg_sv_iono2dataz(&in, p.s.enc, &sel, &out.b, 0);
    p.msg = out.data();
    tesk_states_free_all(&in);
    if (p.bits <= 0) return state.SkipWithError("message not written");
    TLW_TESK_USE_STATES st{};
    bool failed = false;
    for (auto _ : state) {
        int bp = 0, bit = 0;
        // st is decoded into again and again without being freed. It is freed once after the loop.
        // A pass counts only if it consumes exactly p.bits.
        failed |= tesk_dataz2reg_sv_iono(&st, p.s.dec, p.msg.data(), &bp, &bit, p.bits) != p.bits;
        benchmark::DoNotOptimize(st.reg_sv_iono.table);
    }
    // Besides whole reads, the decoder's message count must equal 4 * kSats.
    if (failed || p.s.dec->sv_meta->msg_count != 4 * kSats) state.SkipWithError("a message was not read whole");
    state.counters["bits"] = p.bits;
    state.counters["satellites"] = p.s.dec->sv_meta->msg_count;
    tesk_states_free_all(&st);
}
BENCHMARK(BM_DecodeZM005)->Unit(benchmark::kMicrosecond);

// Argument: coding 0 sign-magnitude, 1 Golomb-Rice.
void BM_DecodeZM006(benchmark::State& state) {
    TESK_HANDLE *enc = nullptr, *dec = nullptr;
    const int coding = static_cast<int>(state.range(0));
    // The chain stops at the first failure. The malloc calls return nonzero on failure, and the
    // record helpers return false.
    if (tesk_handle_malloc_handle(&enc) || tesk_handle_malloc_meta(enc) || tesk_handle_malloc_handle(&dec) ||
        tesk_handle_malloc_meta(dec) || !glo_iono_record(enc, 2, glo_iono_description({{15, 15, 450}}), coding, 1e-3) ||
        !copy_block(enc, dec, 2, tesk_meta_globaliono2dataz, tesk_meta_dataz2globaliono)) {
        tesk_handle_free_handle(&enc);
        tesk_handle_free_handle(&dec);
        return state.SkipWithError("metadata not shared");
    }
    TLW_TESK_USE_STATES in{};
    in.time = {0, 300.0};
    std::vector<double> c(256);
    // Example: j = 0 gives -11 × 0.037 = -0.407, and j = 22 gives 0.407. The pattern repeats every
    // 23 coefficients.
    for (int j = 0; j < 256; ++j) c[j] = (j % 23 - 11) * 0.037;
    tesk_states_set_glo_iono(&in, 256, c.data());
    Buf out;
    const int bits = tesk_globaliono2dataz(&in, enc, 0, &out.b, 0);
    std::vector<uint8_t> msg = out.data();
    tesk_states_free_all(&in);
    TLW_TESK_USE_STATES st{};
    // A message of 16 bits or fewer counts as not written.
    bool failed = bits <= 16;
    for (auto _ : state) {
        BITBUF b{};
        int zero = 0;
        // zero is declared inside the loop and passed for both position arguments, so each attach
        // starts from its initial value.
        bitbuf_attach(msg.data(), &zero, &zero, &b, bits);
        failed |= tesk_dataz2globaliono(&st, dec, &b) != bits;
        benchmark::DoNotOptimize(st.glo_iono);
    }
    if (failed) state.SkipWithError("the message was not written or not read whole");
    state.counters["bits"] = bits;
    tesk_states_free_all(&st);
    tesk_handle_free_handle(&enc);
    tesk_handle_free_handle(&dec);
}
// The two arguments decode the same coefficients once as a sign-magnitude list and once as a
// Golomb-Rice list.
BENCHMARK(BM_DecodeZM006)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
