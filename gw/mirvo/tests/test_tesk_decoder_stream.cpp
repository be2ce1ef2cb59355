// The synthetic test stream's satellite messages fed as byte blocks to an
// input channel with the program's TESK decoder: the message time against
// the time of the low-rate messages, and the satellite antenna metadata that
// a negative required mode makes a must.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "system/tlw_sys_clock.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

using mirvo::GpsTime;
using mirvo::MirvoRuntime;

namespace {

constexpr int kWeek = 2400;

struct TeskDecoderStream : testing::Test {
    TLWManualClock clock{1000000};
    TLWClockScope scope{&clock};
    teststream::SyntheticConfig cfg;
    std::unique_ptr<teststream::Synthetic> syn;
    std::unique_ptr<teststream::SyntheticSource> src;
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    std::unique_ptr<teststream::Stream> stream;
    std::shared_ptr<MirvoRuntime> rt;
    mirvo::MirvoOpts opts;
    std::unique_ptr<mirvo::Rtcm3InputThread> ch;

    void SetUp() override {
        cfg.start = 36000.0;
        cfg.span = 3600.0;
        syn = std::make_unique<teststream::Synthetic>(cfg);
        src = std::make_unique<teststream::SyntheticSource>(*syn);
        std::vector<teststream::SatTruth> sats;
        ASSERT_EQ(syn->Corrections(cfg.start, &sats), 0);
        testing::internal::CaptureStdout();
        enc = std::make_unique<teststream::SatelliteStreamEncoder>(
            sats, [this](double t) { return syn->MetadataIod(t); }, syn->ephemerides());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(enc->status(), 0);
        stream = std::make_unique<teststream::Stream>(
            *src,
            [this](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc->Encode(e, sow, out); });
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        testing::internal::GetCapturedStderr();
        opts.quiet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        ch.reset();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    void Make() {
        testing::internal::CaptureStderr();
        ch = std::make_unique<mirvo::Rtcm3InputThread>(rt, opts, std::make_shared<mirvo::Rtcm3InputParts>());
        testing::internal::GetCapturedStderr();
    }
    // The stream's epoch at sow, handed to the channel while the rover time
    // reads sow + skew; what the channel printed.
    std::string Epoch(double sow, double skew) {
        std::vector<uint8_t> bytes;
        testing::internal::CaptureStdout();
        EXPECT_EQ(stream->Epoch(sow, &bytes), 0);
        GpsTime t{kWeek, sow + skew};
        rt->SetCurrentGpsTime(&t);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ch->ProcessRawInput(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
    // Latest input time of the channel's control (s of week, -1 none).
    double Input() {
        std::vector<std::shared_ptr<mirvo::MirvoInstanceObj>> list;
        rt->GetInstanceList(&list);
        for (auto& o : list)
            if (auto c = std::dynamic_pointer_cast<mirvo::TeskSsrGenCtl>(o)) {
                GpsTime t;
                c->GetInputTime(&t, false);
                return t.week == kWeek ? t.sec : -1.0;
            }
        return -1.0;
    }
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST_F(TeskDecoderStream, MessageTimesWithinAThirdOfThePeriod) {
    Make();
    std::string out = Epoch(cfg.start, 0.4);
    EXPECT_FALSE(contains(out, "TESK decoding failed")) << out;
    EXPECT_EQ(Input(), cfg.start);
    // Rover time 400 s ahead of the stream: the low-rate time cannot be
    // placed and is not taken.
    for (int k = 1; k <= 5; ++k) out = Epoch(cfg.start + k, 400.0);
    EXPECT_TRUE(contains(out, "DBG: warning, TeskDecoder::FixTimeAmbigutity() failed, rc=-1\n")) << out;
    EXPECT_EQ(Input(), cfg.start);
    // 299 s ahead: placed at the stream's time.
    for (int k = 6; k <= 10; ++k) out = Epoch(cfg.start + k, 299.0);
    EXPECT_FALSE(contains(out, "FixTimeAmbigutity")) << out;
    EXPECT_EQ(Input(), cfg.start + 10.0);
}

TEST_F(TeskDecoderStream, NegativeRequiredAntennaModeNeedsItsMetadata) {
    opts.apiValueA = -1;
    Make();
    const std::string out = Epoch(cfg.start, 0.4);
    EXPECT_TRUE(contains(out, "WARNING: missing SV ATC mode meta data\n")) << out;
    EXPECT_TRUE(contains(out, "WARNING: TESK decoding failed, lrc=-46011\n")) << out;
    EXPECT_EQ(Input(), -1.0);
}
