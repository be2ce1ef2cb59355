// The gridded messages of the synthetic test stream (with its grid sites)
// through the TESK decoder message by message: the grid options, a gridded
// message whose grid definition never came, and a grid the handle already
// holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "input_standins.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "tesk_stream_run.h"

namespace mirvo {
namespace {

constexpr int kWeek = 2400;
constexpr int64_t kUnixStart = 315964800 + int64_t{kWeek} * 604800 + 35940 - 18;

tesktest::StreamRunConfig Config() {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    c.sites = true;
    return c;
}

struct TeskDecoderGrids : testing::Test {
    TLWManualClock clock{1000000, {kUnixStart, 0}};
    TLWClockScope scope{&clock};
    std::unique_ptr<tesktest::StreamRun> run;  // its stream only (not started)
    std::shared_ptr<MirvoRuntime> rt;
    std::shared_ptr<MirvoOpts> opts = std::make_shared<MirvoOpts>();
    std::unique_ptr<TeskDecoder> dec;

    void SetUp() override {
        run = std::make_unique<tesktest::StreamRun>(Config());
        ASSERT_TRUE(run->ok());
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        testing::internal::GetCapturedStderr();
        opts->quiet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        dec.reset();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    void Make() {
        testing::internal::CaptureStderr();
        dec = std::make_unique<TeskDecoder>(rt, opts);
        dec->SetEphCtls(run->syn->ephemerides());
        testing::internal::GetCapturedStderr();
    }
    // The stream's first `seconds` epochs, each TESK message handed to the
    // decoder as the router does (without ZM013 when drop13); what it printed.
    std::string Run(int seconds, bool drop13) {
        testing::internal::CaptureStderr();
        for (int k = 0; k < seconds; ++k) {
            const double sow = run->cfg.start + k;
            std::vector<uint8_t> bytes;
            testing::internal::CaptureStdout();
            EXPECT_EQ(run->stream->Epoch(sow, &bytes), 0);
            testing::internal::GetCapturedStdout();
            for (std::vector<uint8_t>& f : tesktest::frames_of(bytes)) {
                const int n = tesktest::tesk_number(f);
                if (n == 0 || (drop13 && n == 13)) continue;
                auto m = boost::make_shared<tlwcpplib::RcvrMsg>();
                m->frame = f.data();
                m->frame_len = static_cast<int32_t>(f.size());
                EXPECT_EQ(dec->DecodeAddTeskMsg(m, GpsTime{kWeek, sow}, n, 0, 0, 0, 0), 0) << n;
            }
        }
        return testing::internal::GetCapturedStderr();
    }
};

using tesktest::count_of;

}  // namespace

// Without its grid definition every gridded message of grid 1 whose
// metadata is at hand ends with -10000 in the final check.
TEST_F(TeskDecoderGrids, GriddedMessageWithoutItsGridDefinition) {
    Make();
    const std::string out = Run(61, true);
    const size_t gridded = static_cast<size_t>(run->enc->sent(3) + run->enc->sent(4));
    const size_t noMeta = count_of(out, "DBG: missing metadata for TESK ionogrid msg") +
                          count_of(out, "DBG: missing metadata for TESK tropogrid msg");
    EXPECT_GE(gridded - noMeta, 3u);
    EXPECT_EQ(count_of(out, "WARNING: TESK decoding failed, lrc=-10000\n"), gridded - noMeta) << out.substr(0, 3000);
    EXPECT_LT(dec->GetHandleGridIod(1), 0) << "no grid in the handle";
}

// "-dis-IG" and "-dis-TG" with a grid id drop only that grid's messages:
// "=1" those of the stream's grid 1, "=5" none of them; the plain options
// drop every one.
TEST_F(TeskDecoderGrids, DisabledGridIds) {
    struct Case {
        bool tropo;
        uint8_t all;
        int id;
    };
    // clang-format off
    const Case cases[] = {
        {false, 0, 1}, {false, 0, 5}, {false, 1, -1},
        {true,  0, 1}, {true,  0, 5}, {true,  1, -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tropo ? "-dis-TG" : "-dis-IG") + (c.all ? "" : "=" + std::to_string(c.id)));
        opts->disIG = c.tropo ? 0 : c.all;
        opts->disIGId = c.tropo ? -1 : c.id;
        opts->disTG = c.tropo ? c.all : 0;
        opts->disTGId = c.tropo ? c.id : -1;
        run = std::make_unique<tesktest::StreamRun>(Config());  // a fresh stream
        Make();
        const std::string out = Run(61, false);
        const int kind = c.tropo ? 4 : 3;
        const size_t sent = static_cast<size_t>(run->enc->sent(kind));
        // Messages whose metadata the decoder had (the others end before the grid id).
        const size_t read = sent - count_of(out, c.tropo ? "DBG: missing metadata for TESK tropogrid msg"
                                                         : "DBG: missing metadata for TESK ionogrid msg");
        ASSERT_GE(sent, 3u);
        const std::string disabled =
            c.tropo ? "DBG: tropo grid id 1 is disabled\n" : "DBG: iono grid id 1 is disabled\n";
        EXPECT_EQ(count_of(out, disabled), c.id == 1 ? read : 0u);
        EXPECT_EQ(count_of(out, c.tropo ? "DBG: SKIPPED TROPOGRID, disabled by option\n"
                                        : "DBG: SKIPPED IONOGRID, disabled by option\n"),
                  c.all ? sent : 0u);
        EXPECT_GE(read, c.id == 1 ? 2u : 0u);
        EXPECT_EQ(count_of(out, "TESK decoding failed"), 0u) << out.substr(0, 3000);
    }
}

// A grid the handle holds: the same IOD gives 0 without a look into the
// cache, another IOD -79 with its line.
TEST_F(TeskDecoderGrids, GridAlreadyHeldByTheHandle) {
    Make();
    Run(31, false);
    ASSERT_EQ(dec->GetHandleGridIod(1), 0) << "the gridded tropo message introduced grid 1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec->IntroduceGridDefintion(1, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec->IntroduceGridDefintion(1, 1), -79);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR, BUG: grid 1 IOD change TODO\n");
}

}  // namespace mirvo
