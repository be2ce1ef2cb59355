// Frame routing of an input channel: the routing table by message number,
// 4090 sub-type and container content type, L-band frames (protocol 1000)
// and other protocols, decoder creation with the
// registration of its control, the rebuild after -71 (the new decoder decodes
// the frame again), the one time per block,
// the counters with their notifications, and the block intake's debug dump.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "input_standins.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_stream.h"
#include "tesk_bits/tesk_bitbuf.h"

using inputtest::Bytes;
using inputtest::CountingInput;
using inputtest::Msg;
using inputtest::StandinParts;
using mirvo::GpsTime;
using mirvo::MirvoOpts;
using mirvo::MirvoRuntime;

namespace {

struct InputRouting : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    std::shared_ptr<StandinParts> parts = std::make_shared<StandinParts>();
    std::unique_ptr<CountingInput> in;

    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        opts.quiet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        in.reset();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    CountingInput& Make() {
        in = std::make_unique<CountingInput>(rt, opts, parts);
        return *in;
    }
    // Feeds the bytes and returns what the channel printed.
    std::string Feed(const Bytes& b) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(in->ProcessRawInput(b.data(), static_cast<uint32_t>(b.size())), 0);
        return testing::internal::GetCapturedStderr();
    }
};

struct RouteCase {
    const char* name;
    Bytes frame;
    std::function<void(MirvoOpts&)> setup;
    std::vector<int> teskIds;  // decoder calls: TESK id each
    int extraBytes;            // of the first decoder call
    std::vector<int> eph;      // intake calls: message numbers
    std::vector<int> msm;      // MSM intake calls: message numbers
    const char* debugLine;     // with debug on (nullptr: none expected)
    const char* warning;       // always printed (nullptr: nothing)
};

TEST_F(InputRouting, RoutingTable) {
    auto none = [](MirvoOpts&) {};
    const std::vector<RouteCase> cases = {
        {"4090.7 id 3", Msg(4090, 7, {0x80, 0x00}), none, {3}, 0, {}, {}, "DBG: RTCM3: 4090.7.3, len: 10\n", nullptr},
        {"4090.7 id 10", Msg(4090, 7, {0xF0, 0x00}), none, {10}, 0, {}, {}, "4090.7.10,", nullptr},
        {"4090.7 id 16", Msg(4090, 7, {0xFA, 0x80}), none, {16}, 0, {}, {}, "4090.7.16,", nullptr},
        {"container, plain TESK", Msg(4090, 9, {0x00, 0xF0, 0x00}), none, {10}, 1, {}, {}, "4090.7.10,", nullptr},
        {"container type 2",
         Msg(4090, 9, {0x02, 0x00}),
         none,
         {},
         0,
         {},
         {},
         "4090.9.-1,",
         "WARNING: unsupported CZM content type 2\n"},
        {"container type 200",
         Msg(4090, 9, {200, 0x00}),
         none,
         {},
         0,
         {},
         {},
         nullptr,
         "WARNING: unsupported CZM content type 192\n"},
        {"container type 3",
         Msg(4090, 9, {0x03, 0x00}),
         none,
         {},
         0,
         {},
         {},
         nullptr,
         "WARNING: unsupported CZM content type -10\n"},
        {"4090.8.1 NavIC off", Msg(4090, 8, {0x10, 0x00}), none, {}, 0, {}, {}, "4090.8.1,", nullptr},
        {"4090.8.1 NavIC on",
         Msg(4090, 8, {0x10, 0x00}),
         [](MirvoOpts& o) { o.disNavic = 0; },
         {},
         0,
         {4090},
         {},
         nullptr,
         nullptr},
        {"4090.8.3", Msg(4090, 8, {0x30, 0x00}), [](MirvoOpts& o) { o.disNavic = 0; }, {}, 0, {}, {}, nullptr, nullptr},
        {"4090.3 other sub-type", Msg(4090, 3, {0x5A}), none, {}, 0, {}, {}, "4090.3.90,", nullptr},
        {"4090.15 escape", Msg(4090, 15, {0x80}), none, {}, 0, {}, {}, "4090.15.-2,", nullptr},
        {"1019 GPS", Msg(1019, 0, Bytes(20, 0)), none, {}, 0, {1019}, {}, nullptr, nullptr},
        {"1019 GPS off",
         Msg(1019, 0, Bytes(20, 0)),
         [](MirvoOpts& o) { o.disGps = 1; },
         {},
         0,
         {},
         {},
         nullptr,
         nullptr},
        {"1044 QZSS off by default", Msg(1044, 0, Bytes(20, 0)), none, {}, 0, {}, {}, nullptr, nullptr},
        {"1044 QZSS on",
         Msg(1044, 0, Bytes(20, 0)),
         [](MirvoOpts& o) { o.disQzs = 0; },
         {},
         0,
         {1044},
         {},
         nullptr,
         nullptr},
        {"1077 without -IA", Msg(1077, 0, Bytes(20, 0)), none, {}, 0, {}, {}, nullptr, nullptr},
        {"1077 with -IA",
         Msg(1077, 0, Bytes(20, 0)),
         [](MirvoOpts& o) { o.ionoAiding = 1; },
         {},
         0,
         {},
         {1077},
         nullptr,
         nullptr},
        {"1071 MSM1",
         Msg(1071, 0, Bytes(20, 0)),
         [](MirvoOpts& o) { o.ionoAiding = 1; },
         {},
         0,
         {},
         {},
         nullptr,
         nullptr},
        {"1005 other", Msg(1005, 0, Bytes(17, 0)), none, {}, 0, {}, {}, nullptr, nullptr},
        {"4090.7 too short for an id", Msg(4090, 7, {}), none, {-1}, 0, {}, {}, "4090.7.-1,", nullptr},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        parts = std::make_shared<StandinParts>();
        opts = MirvoOpts();
        opts.quiet = 1;
        c.setup(opts);
        CountingInput& ch = Make();
        testing::internal::CaptureStderr();
        ch.SetDebugFlags(1024);
        testing::internal::GetCapturedStderr();
        const std::string out = Feed(c.frame);
        std::vector<int> ids;
        if (auto d = parts->Decoder(0))
            for (const auto& call : d->calls) ids.push_back(call.teskId);
        EXPECT_EQ(ids, c.teskIds);
        if (!c.teskIds.empty()) {
            EXPECT_EQ(parts->Decoder(0)->calls[0].extraBytes, c.extraBytes);
            EXPECT_EQ(parts->Decoder(0)->calls[0].payloadOnly, 0);  // whole RTCM 3 frames
        }
        EXPECT_EQ(ch.EphMsgNos(), c.eph);
        EXPECT_EQ(ch.MsmMsgNos(), c.msm);
        if (c.debugLine) {
            EXPECT_NE(out.find(c.debugLine), std::string::npos) << out;
        }
        if (c.warning) {
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("WARNING: unsupported"), std::string::npos) << out;
        }
        if (c.name == std::string("4090.8.1 NavIC on")) {
            EXPECT_EQ(ch.eph[0].subType, 8);
            EXPECT_EQ(ch.eph[0].subSubType, 1);
        } else if (!ch.eph.empty()) {
            EXPECT_EQ(ch.eph[0].subType, -1);
            EXPECT_EQ(ch.eph[0].subSubType, -1);
        }
    }
}

// A frame record as a frame source other than the RTCM 3 parser hands it over.
boost::shared_ptr<tlwcpplib::RcvrMsg> record(int protocol, int type, int subType, const Bytes& bytes) {
    auto m = boost::make_shared<tlwcpplib::RcvrMsg>();
    m->protocol_id = protocol;
    m->msg_no = type;
    m->sub_id = subType;
    m->frame = bytes.data();
    m->frame_len = static_cast<int32_t>(bytes.size());
    return m;
}

// L-band frames (protocol 1000) of type 0 hold one TESK message without an
// RTCM 3 frame: routed to the decoder with the payload-only flag, the id read
// from the record's first bits for sub-type 7, else -2. Other types are
// dropped with a warning, other protocols silently.
TEST_F(InputRouting, LBandFramesAndOtherProtocols) {
    struct SsrBytes : mirvo::SsrInThreadCbApi {
        std::vector<uint32_t> ssr;
        void OnSsrBytes(uint32_t v) override { ssr.push_back(v); }
    } cb;
    CountingInput& ch = Make();
    ch.RegisterThreadCb(&cb);
    const GpsTime now{2300, 100.0};
    const Bytes tesk{0xF0, 0x00, 0x00};  // id bits 11 110: ZM010
    auto route = [&](const boost::shared_ptr<tlwcpplib::RcvrMsg>& m) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ch.ProcessRtcmMessage(now, m, 0), 0);
        return testing::internal::GetCapturedStderr();
    };

    // Without debug output nothing is printed but the warning.
    EXPECT_EQ(route(record(1000, 5, 7, tesk)), "WARNING: unsupported LBand frame, typ=5\n");
    EXPECT_EQ(route(record(2, 4090, 7, tesk)), "");
    EXPECT_EQ(route(record(2, 0, 7, tesk)), "");
    EXPECT_EQ(parts->DecoderCount(), 0u);
    EXPECT_TRUE(ch.eph.empty());
    EXPECT_TRUE(cb.ssr.empty());

    testing::internal::CaptureStderr();
    ch.SetDebugFlags(1024);
    testing::internal::GetCapturedStderr();
    const std::string out = route(record(1000, 0, 7, tesk));
    EXPECT_NE(out.find("DBG: RTCM3: 4090.7.10, len: 3\n"), std::string::npos) << out;
    EXPECT_EQ(route(record(1000, 0, 3, tesk)).find("WARNING"), std::string::npos);
    EXPECT_EQ(route(record(1000, 0, 7, {})).find("WARNING"), std::string::npos);  // too short for an id
    EXPECT_NE(route(record(1000, 9, 7, tesk)).find("WARNING: unsupported LBand frame, typ=9\n"), std::string::npos);
    ASSERT_EQ(parts->DecoderCount(), 1u);
    auto d = parts->Decoder(0);
    ASSERT_EQ(d->calls.size(), 3u);
    const int ids[3] = {10, -2, -1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d->calls[i].teskId, ids[i]) << i;
        EXPECT_EQ(d->calls[i].payloadOnly, 1) << i;
        EXPECT_EQ(d->calls[i].extraBytes, 0) << i;
        EXPECT_EQ(d->calls[i].now.week, 2300) << i;
    }
    EXPECT_EQ(cb.ssr, (std::vector<uint32_t>{3, 6, 6}));
    ch.UnregisterThreadCb(&cb);
}

// The same route into the program's decoder: a stream-id message (ZM010) in
// an L-band frame is read from the record's first byte.
TEST_F(InputRouting, LBandFrameReachesTheProgramDecoder) {
    in = std::make_unique<CountingInput>(rt, opts, std::make_shared<mirvo::Rtcm3InputParts>());
    Bytes ids(64, 0);
    BITBUF b{};
    b.data = ids.data();
    b.size = static_cast<int32_t>(ids.size());
    b.capacity = 8 * b.size;
    ASSERT_GE(tesk_streamId2dataz(&b, 3, 12, 1), 0);
    ids.resize(static_cast<size_t>((8 * b.byte_pos + b.bit_pos + 7) / 8));
    testing::internal::CaptureStderr();
    EXPECT_EQ(in->ProcessRtcmMessage(GpsTime{}, record(1000, 0, 7, ids), 0), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: received stream IDs 3:12\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

TEST_F(InputRouting, FirstTeskFrameCreatesAndRegistersTheDecoderBeforeDecoding) {
    opts.quiet = 0;
    Make();
    // Ephemerides alone make no decoder.
    Feed(Msg(1019, 0, Bytes(20, 0)));
    EXPECT_EQ(parts->DecoderCount(), 0u);
    std::vector<std::shared_ptr<mirvo::MirvoInstanceObj>> list;
    rt->GetInstanceList(&list);
    EXPECT_TRUE(list.empty());

    opts.zephraSsr3 = 1;
    opts.teskDecoderSetting = 1;
    Make();
    const std::string out = Feed(Msg(4090, 7, {0x80, 0x00}));
    EXPECT_NE(out.find("DBG: creating new TeskDecoder instance\n"), std::string::npos);
    ASSERT_EQ(parts->DecoderCount(), 1u);
    auto d = parts->Decoder(0);
    ASSERT_EQ(d->calls.size(), 1u);
    EXPECT_TRUE(d->calls[0].ctlRegistered);
    EXPECT_NE(d->ctl->GetId(), 0);
    EXPECT_NE(d->ephCtls, nullptr);  // attached before the decoder was made
    EXPECT_EQ(d->lband, 1);
    EXPECT_EQ(d->degraded, 1);
    rt->GetInstanceList(&list);
    EXPECT_EQ(list.size(), 1u);
    Feed(Msg(4090, 7, {0x80, 0x00}));
    EXPECT_EQ(parts->DecoderCount(), 1u);
    EXPECT_EQ(d->calls.size(), 2u);
}

// The new decoder continues the old one's stream and decodes the frame that
// changed the groups (the first of the new issue) again, so that the rest of
// that epoch is not lost.
TEST_F(InputRouting, ChangedSatelliteGroupsBuildANewDecoderThatDecodesTheFrameAgain) {
    Make();
    Feed(Msg(4090, 7, {0x80, 0x00}));
    auto first = parts->Decoder(0);
    first->answer = -71;
    const std::string out = Feed(Msg(4090, 7, {0xF0, 0x00}));
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    ASSERT_EQ(parts->DecoderCount(), 2u);
    auto second = parts->Decoder(1);
    EXPECT_EQ(second->continues, first.get());
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->calls[0].teskId, first->calls[1].teskId);
    EXPECT_TRUE(second->calls[0].ctlRegistered);
    EXPECT_NE(second->ctl->GetId(), first->ctl->GetId());
    Feed(Msg(4090, 7, {0x80, 0x00}));
    EXPECT_EQ(first->calls.size(), 2u);
    EXPECT_EQ(second->calls.size(), 2u);
    // Another failure is only reported.
    second->answer = -4;
    EXPECT_NE(Feed(Msg(4090, 7, {0x80, 0x00})).find("WARNING: DecodeAddTeskMsg() failed, rc=-4\n"), std::string::npos);
    EXPECT_EQ(parts->DecoderCount(), 2u);
}

TEST_F(InputRouting, FramesOfOneBlockShareOneTime) {
    TLWManualClock clock(5000000);
    TLWClockScope scope(&clock);
    rt->SetTickSource(&TLWClockTickMs);
    GpsTime t;
    t.week = 2300;
    t.sec = 100.6;
    rt->SetCurrentGpsTime(&t);
    CountingInput& ch = Make();
    // The first frame takes 700 ms: the block straddles a second.
    struct Slow : mirvo::SsrInThreadCbApi {
        TLWManualClock* c;
        void OnSsrBytes(uint32_t) override { c->Advance(700); }
    } slow;
    slow.c = &clock;
    ch.RegisterThreadCb(&slow);
    Bytes block = Msg(4090, 7, {0x80, 0x00});
    const Bytes eph = Msg(1019, 0, Bytes(20, 0));
    block.insert(block.end(), eph.begin(), eph.end());
    Feed(block);
    auto d = parts->Decoder(0);
    ASSERT_EQ(d->calls.size(), 1u);
    ASSERT_EQ(ch.eph.size(), 1u);
    EXPECT_EQ(d->calls[0].now.week, 2300);
    EXPECT_DOUBLE_EQ(d->calls[0].now.sec, 100.6);
    EXPECT_EQ(ch.eph[0].now.week, 2300);
    EXPECT_DOUBLE_EQ(ch.eph[0].now.sec, 100.6);
    // The next block takes the time anew.
    Feed(eph);
    EXPECT_DOUBLE_EQ(ch.eph[1].now.sec, 101.3);
    ch.UnregisterThreadCb(&slow);
}

TEST_F(InputRouting, SystemClockStampsFramesWithoutRoverTime) {
    // 2025-01-01 00:00:00 UTC: GPS-UTC 18 s.
    const int64_t unix = 1735689600;
    TLWManualClock clock(1000, {unix, 0});
    TLWClockScope scope(&clock);
    Make();
    Feed(Msg(1019, 0, Bytes(20, 0)));
    ASSERT_EQ(in->eph.size(), 1u);
    EXPECT_EQ(in->eph[0].now.week, -1);  // no rover time, no +syst

    opts.systemTime = 1;
    Make();
    Feed(Msg(1019, 0, Bytes(20, 0)));
    ASSERT_EQ(in->eph.size(), 1u);
    const int64_t gps = unix - 315964800 + 18;
    EXPECT_EQ(in->eph[0].now.week, gps / 604800);
    EXPECT_DOUBLE_EQ(in->eph[0].now.sec, static_cast<double>(gps % 604800));
}

TEST_F(InputRouting, CountersAndNotifications) {
    struct Counts : mirvo::SsrInThreadCbApi {
        std::vector<uint32_t> ssrBytes, ssrEpochs, ephBytes, ephStored;
        void OnSsrBytes(uint32_t v) override { ssrBytes.push_back(v); }
        void OnSsrEpoch(uint32_t v) override { ssrEpochs.push_back(v); }
        void OnEphBytes(uint32_t v) override { ephBytes.push_back(v); }
        void OnEphStored(uint32_t v) override { ephStored.push_back(v); }
    } cb;
    CountingInput& ch = Make();
    EXPECT_EQ(ch.RegisterThreadCb(nullptr), -1);
    EXPECT_EQ(ch.RegisterThreadCb(&cb), 0);
    EXPECT_EQ(ch.RegisterThreadCb(&cb), 0);         // once only
    const Bytes tesk = Msg(4090, 7, {0x80, 0x00});  // 10 bytes
    Feed(tesk);
    auto d = parts->Decoder(0);
    d->ctl->Set(2300, 30.0);
    Feed(tesk);
    Feed(tesk);  // same complete epoch: no new one
    d->ctl->Set(2300, 35.0);
    Feed(tesk);
    EXPECT_EQ(cb.ssrBytes, (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(cb.ssrEpochs, (std::vector<uint32_t>{1, 2}));

    const Bytes eph = Msg(1019, 0, Bytes(20, 0));  // 28 bytes
    Feed(eph);
    ch.ephAnswer = -3;
    EXPECT_NE(Feed(eph).find("WARNING: DecodeStoreRtcm3Ephem() failed, rc=-3\n"), std::string::npos);
    EXPECT_EQ(cb.ephBytes, (std::vector<uint32_t>{28, 56}));  // counted after a failed decode too
    EXPECT_EQ(cb.ephStored, (std::vector<uint32_t>{1}));

    EXPECT_EQ(ch.UnregisterThreadCb(&cb), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ch.UnregisterThreadCb(&cb), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: UnregisterThreadCb() invalid arg\n");
    EXPECT_EQ(ch.UnregisterThreadCb(nullptr), -1);
}

// A block of more frames than the parser queues (512) is routed whole: no
// frame is refused for a full queue, and the channel takes the next block as
// before.
TEST_F(InputRouting, BlocksOfManyFramesAreRoutedWhole) {
    const Bytes frame = Msg(1019, 0, {});  // 8 bytes
    for (const size_t n : {size_t{513}, size_t{5000}, size_t{100000}}) {
        CountingInput& ch = Make();
        Bytes block;
        block.reserve(n * frame.size());
        for (size_t i = 0; i < n; ++i) block.insert(block.end(), frame.begin(), frame.end());
        EXPECT_EQ(Feed(block), "") << n;  // no refusal, no error
        EXPECT_EQ(ch.eph.size(), n);
        EXPECT_EQ(Feed(frame), "") << n;
        EXPECT_EQ(ch.eph.size(), n + 1);
    }
}

TEST_F(InputRouting, DebugDumpOfTextEscapesControlCharacters) {
    CountingInput& ch = Make();
    testing::internal::CaptureStderr();
    ch.SetDebugFlags(1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO: MirvoDbg_RTCM3IN enabled\n");
    const std::string text = "SOURCETABLE 200 OK\r\n\x1b[2J\x7f\\";
    const std::string out = Feed(Bytes(text.begin(), text.end()));
    EXPECT_EQ(out, "DBG: Rtcm3InputThread::ThreadFuncSetup()\nDBG: Rtcm3InputThread got " +
                       std::to_string(text.size()) +
                       " bytes input\nDBG RECEIVED:\nSOURCETABLE 200 OK\\r\\n\\x1B[2J\\x7F\\\\\n");
    // Binary blocks are not dumped.
    const std::string bin = Feed(Msg(1005, 0, Bytes(17, 0)));
    EXPECT_EQ(bin.find("DBG RECEIVED"), std::string::npos);
    // The ephemeris kind has its own debug area.
    ch.SetInputKind(1);
    testing::internal::CaptureStderr();
    ch.SetDebugFlags(1024);
    ch.SetDebugFlags(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO: MirvoDbg_Ephem enabled\n");
}

// The rover position goes to a caster as a GGA sentence with the UTC time of
// day; past the expiry of the leap-second table its last GPS-UTC still holds.
TEST_F(InputRouting, RoverGgaForTheCaster) {
    CountingInput& ch = Make();
    EXPECT_EQ(ch.SendRoverGga(), -1);  // no rover position yet
    testing::internal::CaptureStderr();
    ch.SetDebugFlags(1024);
    for (int32_t week : {2300, 2460}) {  // 2024 and 2027, after the built-in table's expiry
        GpsTime t;
        t.week = week;
        t.sec = 2 * 86400 + 6 * 3600 + 12.5;  // GPS 06:00:12.5
        mirvo::RoverPosRecord pos{0.6, 2.3, 40.0};
        rt->SetRoverPosition(&t, &pos);
        EXPECT_EQ(ch.SendRoverGga(), 0);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string line = "DBG: sending $GPGGA,055954.5";
    const size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;
}

}  // namespace
