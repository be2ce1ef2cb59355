// End to end: the synthetic test stream (its broadcast sets and the TESK
// encoder's satellite messages ZM012, ZM002 and ZM001) served on loopback TCP
// to an input channel with the program's TESK decoder, stepped second by
// second on the service clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_standins.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_entry.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "net_test_util.h"
#include "system/tlw_sys_clock.h"
#include "tesk_stream_run.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

using mirvo::GpsTime;
using mirvo::MirvoRuntime;

using tesktest::controls;
using tesktest::wait_for;

TEST(TeskDecoderEndToEnd, SyntheticSatelliteStreamOverTcp) {
    mirvo::RegisterProcessHooks();
    LeapTableKeeper keepLeapTable;  // the stream may announce a leap second
    signal(SIGPIPE, SIG_IGN);
    teststream::SyntheticConfig cfg;
    cfg.start = 35940.0;
    cfg.span = 60.0;  // the metadata IOD changes at 35970
    teststream::Synthetic syn(cfg);
    ASSERT_EQ(syn.status(), 0);
    teststream::SyntheticSource src(syn);
    std::vector<teststream::SatTruth> sats;
    ASSERT_EQ(syn.Corrections(cfg.start, &sats), 0);
    testing::internal::CaptureStdout();
    teststream::SatelliteStreamEncoder enc(
        sats, [&](double t) { return syn.MetadataIod(t); }, syn.ephemerides());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(enc.status(), 0);
    teststream::Stream stream(
        src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc.Encode(e, sow, out); });

    // The stream's start on the service clock (UTC of week 2400, start s).
    const int64_t unix = 315964800 + int64_t{2400} * 604800 + static_cast<int64_t>(cfg.start) - 18;
    inputtest::PacedClock clock(1000000, {unix, 0});
    TLWClockScope scope(&clock);
    testing::internal::CaptureStderr();
    auto rt = MirvoRuntime::GetInstance(true);
    rt->SetTickSource(&TLWClockTickMs);
    rt->SetRunning(true);
    int port = 0;
    nettest::Socket listener = nettest::Socket::Listen(&port);
    ASSERT_TRUE(listener.ok());
    mirvo::MirvoOpts opts;
    opts.quiet = 1;
    opts.rfixSet = 1;
    opts.srcAddr = "127.0.0.1:" + std::to_string(port);
    auto ch = std::make_shared<mirvo::Rtcm3InputThread>(rt, opts, std::make_shared<mirvo::Rtcm3InputParts>());
    tesktest::ChannelCounter counter;
    ch->RegisterThreadCb(&counter);
    ch->SetInputKind(0);
    ch->SetSelfRef(ch);
    ASSERT_EQ(ch->Launch(), 0);
    nettest::Socket peer = listener.Accept(5000);
    ASSERT_TRUE(peer.ok());

    stream.Start(1.0);
    size_t sent = 0;
    std::vector<double> inputTimes;  // latest input time of the registered control after each step
    std::vector<int32_t> ids;        // its runtime id
    bool fed = true;
    // 100 s: the new decoder after the IOD change waits for the next ZM012
    // (a minute after the last one), then takes ZM002 again.
    while (stream.Now() < cfg.start + 100.0 && fed) {
        clock.Advance(1000);
        std::vector<uint8_t> bytes;
        ASSERT_GE(stream.Poll(&bytes), 0);
        // The rover's time, as the worker sets it from ZDA.
        GpsTime now{2400, stream.Now()};
        rt->SetCurrentGpsTime(&now);
        if (!bytes.empty()) {
            fed = peer.SendAll(std::string(bytes.begin(), bytes.end()));
            sent += bytes.size();
            fed = fed && wait_for([&] { return counter.tesk + counter.eph >= sent; }, 10000);
        }
        const auto c = controls(*rt);
        if (c.size() == 1) {
            GpsTime t;
            c[0]->GetInputTime(&t, false);
            inputTimes.push_back(t.week == 2400 ? t.sec : -1.0);
            ids.push_back(c[0]->GetId());
        }
    }
    ch->StopThreadApi();
    ch->ReleaseSelfRef();
    const bool ended = wait_for([&] { return !ch->IsLaunched(); }, 5000);
    rt->JoinWaitThreads(5000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fed) << err.substr(0, 3000);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(inputTimes.empty()) << err.substr(0, 3000);
    // Low-rate epochs every 5 s reach the control; the metadata IOD change
    // halfway makes the channel build a new decoder with a new control, the
    // old one leaves the registry, and the epochs go on.
    EXPECT_GE(inputTimes.back(), cfg.start + 95.0) << err.substr(0, 3000);
    EXPECT_NE(ids.front(), ids.back());
    int changes = 0;
    for (size_t i = 1; i < ids.size(); ++i) changes += ids[i] != ids[i - 1];
    EXPECT_EQ(changes, 1);
    EXPECT_NE(err.find("WARNING: LR message, changed IOD 1 !"), std::string::npos);
    for (size_t i = 1; i < inputTimes.size(); ++i) {
        if (ids[i] == ids[i - 1] && inputTimes[i - 1] >= 0) {
            EXPECT_GE(inputTimes[i], inputTimes[i - 1]);
        }
    }
    // Between the IOD change and the next ZM012 the new decoder lacks the
    // metadata: the low-rate messages of that time are dropped with the
    // warning (one every 5 s), nothing else fails.
    size_t failed = 0, missing = 0;
    for (size_t p = err.find("TESK decoding failed"); p != std::string::npos;
         p = err.find("TESK decoding failed", p + 1))
        ++failed;
    for (size_t p = err.find("WARNING: missing meta data, iod=1, rc=1"); p != std::string::npos;
         p = err.find("WARNING: missing meta data, iod=1, rc=1", p + 1))
        ++missing;
    EXPECT_GT(missing, 0u);
    EXPECT_LE(missing, 12u);
    EXPECT_EQ(failed, missing) << err.substr(0, 3000);
    ch->UnregisterThreadCb(&counter);
    ch.reset();
    rt->SetTickSource(nullptr);
    rt.reset();
    testing::internal::CaptureStderr();
    MirvoRuntime::ReleaseInstance();
    testing::internal::GetCapturedStderr();
}
