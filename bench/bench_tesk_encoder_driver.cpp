// One converter epoch with every message of the encoding handle due: ZM012
// metadata, ZM011 satellite groups, ZM010 stream identification, ZM009 time
// tag, ZM002 low-rate corrections and ZM001 high-rate clocks of 36
// satellites (GPS, Galileo, BeiDou, three signals each), converted from the
// generator epoch, encoded at the finest level that fits, framed as 4090.7,
// written to a file and decoded back as the check.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "../gw/tesk-encoder/tests/enc_handles.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_states.h"
#include "tesk_encoder/ssrm2t.h"

namespace {

using tesk_enc_test::kSignals;
using tesk_enc_test::kSystems;

constexpr int kSats = 12;
constexpr int kMessages[] = {12, 11, 10, 9, 2, 1};

void fill(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, uint32_t t) {
    const GnssrSSRGenKey key{GnssrSSRGenEpochNumber(t, 1, 0), 0, {0, 0, 0}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < kSats; ++k) {
            const int sys = kSystems[i], prn = GNSS_FIRST_PRN[sys] + k;
            const double x = 0.01 * (k + 1) * (i + 1);
            GnssrSSRGenOrbit o{key, static_cast<uint32_t>(k * 3), {x, -2 * x, 0.5 * x, 0, 0, 0}};
            GnssrSSRGenClock cl{key, o.iod, {-x, 0, 0}};
            GnssrSSRGenHrClock hr{key, 0.01 * std::sin(k + i)};
            GnssrSSRGenAddOrbit(c, e, sys, prn, &o);
            GnssrSSRGenAddClock(c, e, sys, prn, &cl);
            GnssrSSRGenAddHrClock(c, e, sys, prn, &hr);
            for (int j = 0; j < 3; ++j) {
                const int f = kSignals[i][j][0], s = kSignals[i][j][1];
                GnssrSSRGenCodeBias cb{key, 0.37 * j - x};
                GnssrSSRGenPhaseBias pb{key, {}, 0.01 * (k + j)};
                GnssrSSRGenRa ra{key, 3, 5, 1, 5, 0, 0.0, 0.0};
                GnssrSSRGenAddCodeBias(c, e, sys, prn, f, s, &cb);
                GnssrSSRGenAddPhaseBias(c, e, sys, prn, f, s, &pb);
                GnssrSSRGenAddRa(c, e, sys, prn, f, s, &ra);
            }
        }
}

void BM_ConverterEpochAllDue(benchmark::State& state) {
    tesk_enc_test::EncHandles hs;
    hs.sats = kSats;
    // The converter's lines go to /dev/null while it runs; the report needs
    // standard output back.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    if (!hs.build()) state.SkipWithError("handles");
    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenNewControl(&c);
    GnssrSSRGenGroupDef d{};
    d.interval = 1;
    d.key = 1;
    d.count = 1;
    d.types[0] = {11, 6, 0, 0};
    KXFilterStateFlags flags{};
    uint32_t n = 0;
    int created = 0;
    GnssrSSRGenAddGroup(c, &d, &flags, &n, &created);
    GnssrSSRGenEpoch* e = nullptr;
    GnssrSSRGenNewEpoch(c, &e, 0, 2300, 500);
    fill(c, e, 500);
    TLW_TESK_USE_STATES st{}, dst{};
    SSRM2T_CONTEXT ctx{};
    ctx.handle = hs.enc;
    ctx.states = &st;
    ctx.dec_handle = hs.dec;
    ctx.dec_states = &dst;
    ctx.epoch = e;
    ctx.check = 1;
    ctx.file = std::tmpfile();
    ssrm2t_trans_new(&ctx.trans, 4096, TESK_FRAME_4090_7);
    for (int m : kMessages) {
        ctx.trans->produce[0] |= uint64_t{1} << (m - 1);
        ctx.trans->output[0] |= uint64_t{1} << (m - 1);
        SSRM2T_INSTANCE in{};
        in.interval = 1;
        in.repeated = m >= 8;
        in.repeat_interval = 1;
        ssrm2t_trans_add_instance(ctx.trans, m, &in);
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        e->seconds += 1.0;  // every message due again
        for (int m : kMessages) {
            const int rc = ssrm2t_EncodeTeskMsg(&ctx, m, nullptr);
            if (rc <= 0) {
                state.SkipWithError("message not written");
                break;
            }
            bytes += rc;
        }
        std::rewind(ctx.file);
    }
    state.counters["bytes_per_epoch"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null_fd);
    std::fclose(ctx.file);
    ssrm2t_trans_free(&ctx.trans);
    std::free(ctx.out);
    tesk_states_free_all(&st);
    tesk_states_free_all(&dst);
    GnssrSSRGenFreeControl(&c);
    hs.release();
}

}  // namespace

BENCHMARK(BM_ConverterEpochAllDue)->Unit(benchmark::kMillisecond);
