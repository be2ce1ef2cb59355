// The TESK decoder object: unwrapping of 4090 frames, the library handle, the
// completion of the message time on the service clock, the stream-id
// machine, "-meta_dis", the leap-second announcements, unknown ids and the
// life of the object with its generator control.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "cpplib/tlw_msg_parser.h"
#include "gnss_base/tlw_leapsec.h"
#include "input_standins.h"
#include "leap_table_keeper.h"
#include "mem_nvram_cb.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"

using mirvo::GpsTime;
using mirvo::MirvoOpts;
using mirvo::MirvoRuntime;
using mirvo::TeskDecoder;

namespace {

using Bytes = std::vector<uint8_t>;

// 2026-12-12 00:00:00 UTC.
constexpr int64_t kUnixStart = 1796774400;

// TESK message bytes written by the given writer.
template <typename W>
Bytes tesk_bytes(W write) {
    Bytes data(512, 0);
    BITBUF b{};
    b.data = data.data();
    b.size = static_cast<int32_t>(data.size());
    b.capacity = 8 * b.size;
    EXPECT_GE(write(&b), 0);
    data.resize(static_cast<size_t>((8 * b.byte_pos + b.bit_pos + 7) / 8));
    return data;
}

Bytes time_tag(int week, double sec) {
    return tesk_bytes([&](BITBUF* b) {
        const TESK_TIME t{static_cast<uint16_t>(week), sec};
        return tesk_time_tag2dataz(&t, 6, b);
    });
}

Bytes stream_ids(int p, int s) {
    return tesk_bytes([&](BITBUF* b) { return tesk_streamId2dataz(b, p, s, 1); });
}

Bytes leap_second(int year, int month, int leap, int change) {
    return tesk_bytes([&](BITBUF* b) {
        const TLW_TESK_LEAPSEC_ANNOUNCE a{year, month, leap, change};
        return tesk_leapsec2dataz(&a, b);
    });
}

// A record of the frame of a TESK message (4090.7).
boost::shared_ptr<tlwcpplib::RcvrMsg> frame_record(const Bytes& tesk, Bytes* keep) {
    *keep = inputtest::Msg(4090, 7, tesk);
    auto m = boost::make_shared<tlwcpplib::RcvrMsg>();
    m->frame = keep->data();
    m->frame_len = static_cast<int32_t>(keep->size());
    return m;
}

struct TeskDecoderTest : testing::Test {
    TLWManualClock clock{1000000, {kUnixStart, 0}};
    TLWClockScope scope{&clock};
    std::shared_ptr<MirvoRuntime> rt;
    std::shared_ptr<MirvoOpts> opts = std::make_shared<MirvoOpts>();
    std::unique_ptr<TeskDecoder> dec;

    void SetUp() override {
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
    TeskDecoder& Make() {
        testing::internal::CaptureStderr();
        dec.reset();
        dec = std::make_unique<TeskDecoder>(rt, opts);
        testing::internal::GetCapturedStderr();
        return *dec;
    }
    // Decodes one message as the router hands it over; its result and what
    // was printed.
    std::pair<int, std::string> Decode(const Bytes& tesk, int id, GpsTime t = GpsTime{}) {
        Bytes keep;
        auto m = frame_record(tesk, &keep);
        testing::internal::CaptureStderr();
        const int rc = dec->DecodeAddTeskMsg(m, t, id, 0, 0, 0, 0);
        return {rc, testing::internal::GetCapturedStderr()};
    }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST_F(TeskDecoderTest, UnwrapsFramesPayloadsAndContainers) {
    Make();
    const GpsTime now{2400, 1000.0};
    const Bytes ids = stream_ids(3, 12);
    Bytes keep;
    auto full = frame_record(ids, &keep);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec->DecodeAddTeskMsg(nullptr, now, 10, 0, 0, 0, 0), -1);
    auto empty = boost::make_shared<tlwcpplib::RcvrMsg>();
    EXPECT_EQ(dec->DecodeAddTeskMsg(empty, now, 10, 0, 0, 0, 0), -2);
    auto tiny = boost::make_shared<tlwcpplib::RcvrMsg>();
    tiny->frame = keep.data();
    tiny->frame_len = 2;
    EXPECT_EQ(dec->DecodeAddTeskMsg(tiny, now, 10, 0, 0, 0, 0), -3);
    tiny->frame_len = 8;  // header and message number, no TESK byte
    EXPECT_EQ(dec->DecodeAddTeskMsg(tiny, now, 10, 0, 0, 0, 0), -3);
    EXPECT_EQ(dec->DecodeAddTeskMsg(full, now, 10, 1, 0, 0, 0), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "frame problems are the router's to print";

    // The same ZM010 as a full frame, as a bare payload, and behind the
    // container's content-type byte: each is read exactly to its end.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec->DecodeAddTeskMsg(full, now, 10, 0, 0, 0, 0), 0);
    auto payload = boost::make_shared<tlwcpplib::RcvrMsg>();
    payload->frame = ids.data();
    payload->frame_len = static_cast<int32_t>(ids.size());
    EXPECT_EQ(dec->DecodeAddTeskMsg(payload, now, 10, 0, 0, 1, 0), 0);
    Bytes withType{0x00};
    withType.insert(withType.end(), ids.begin(), ids.end());
    Bytes keep2;
    auto container = frame_record(withType, &keep2);
    EXPECT_EQ(dec->DecodeAddTeskMsg(container, now, 10, 0, 0, 0, 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "DBG: received stream IDs 3:12\n") << "one acceptance, then repeats; no length complaints";
}

TEST_F(TeskDecoderTest, NoLibraryHandleMeansNoDecoding) {
    struct NoHandle : TeskDecoder {
        using TeskDecoder::TeskDecoder;
        int InitHandle() override {
            ++attempts;
            return -2;
        }
        int attempts = 0;
    };
    testing::internal::CaptureStderr();
    NoHandle d(rt, opts);
    testing::internal::GetCapturedStderr();
    Bytes keep;
    auto m = frame_record(stream_ids(1, 2), &keep);
    for (int id : {9, 10, 2, 24}) EXPECT_EQ(d.DecodeAddTeskMsg(m, GpsTime{2400, 0.0}, id, 0, 0, 0, 0), -4);
    EXPECT_EQ(d.attempts, 4) << "every message tries again";
    // The real one reports a failure of the library with its line.
    Make();
    EXPECT_EQ(Decode(stream_ids(1, 2), 10, GpsTime{2400, 0.0}).first, 0);
}

TEST_F(TeskDecoderTest, MessageTimeFromTimeTagOrRoverTime) {
    opts->debugMask = 2048;
    Make();
    // Without any time, a correction message is discarded; ZM009 and ZM010
    // are decoded all the same.
    auto r = Decode(Bytes{0x00, 0x00}, 1);
    EXPECT_EQ(r.first, -1);
    EXPECT_TRUE(contains(r.second, "DBG: discarding TESK message, absolute time unknown yet ...\n")) << r.second;
    r = Decode(time_tag(2400, 604790.0), 9);
    EXPECT_EQ(r.first, 0);
    EXPECT_FALSE(contains(r.second, "WARNING")) << r.second;

    struct Case {
        const char* what;
        int64_t stepMs;  // service clock after the tag was decoded
        bool rover;      // the runtime has a rover time
        int rc;
        double expect;  // absolute seconds of the completed time
    };
    const double tagAbs = 2400 * 604800.0 + 604790.0;
    const double roverAbs = 2401 * 604800.0 + 5000.0;
    // clang-format off
    const Case cases[] = {
        {"fresh tag",                  0,      false, 0, tagAbs},
        {"tag plus elapsed",           20500,  false, 0, tagAbs + 20.5},
        {"tag even with rover time",   299000, true,  0, tagAbs + 299.0},
        {"tag too old, rover time",    300000, true,  0, roverAbs},
        {"tag too old, nothing",       300000, false, -1, 0.0},
        {"clock back 59 s",            -59000, false, 0, tagAbs},
        {"clock back 60 s, rover",     -60000, true,  0, roverAbs},
        {"clock back 60 s, nothing",   -60000, false, -1, 0.0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A runtime without rover time, and a decoder with a fresh tag.
        dec.reset();
        TearDown();
        SetUp();
        Make();
        clock.SetUtc({kUnixStart, 0});
        ASSERT_EQ(Decode(time_tag(2400, 604790.0), 9).first, 0);
        const int64_t ms = kUnixStart * 1000 + c.stepMs;
        clock.SetUtc({ms / 1000, static_cast<int32_t>((ms % 1000) * 1000000)});
        if (c.rover) {
            const GpsTime rover{2401, 5000.0};
            rt->SetCurrentGpsTime(&rover);
        }
        GpsTime t;
        EXPECT_EQ(dec->ResolveAbsoluteTime(&t), c.rc);
        if (c.rc == 0) {
            EXPECT_NEAR(t.week * 604800.0 + t.sec, c.expect, 1e-3);
            EXPECT_LT(t.sec, 604800.0);
        }
        // A known week is left alone.
        GpsTime given{2000, 1.0};
        EXPECT_EQ(dec->ResolveAbsoluteTime(&given), 0);
        EXPECT_EQ(given.week, 2000);
    }
}

TEST_F(TeskDecoderTest, StreamIdsStopTheDecoderWhenTheyChange) {
    Make();
    const GpsTime t{2400, 100.0};
    auto r = Decode(stream_ids(3, 12), 10, t);
    EXPECT_EQ(r, std::make_pair(0, std::string("DBG: received stream IDs 3:12\n")));
    EXPECT_EQ(dec->GetTeskSsrGenCtl()->GetProviderId(), 3);
    EXPECT_EQ(dec->GetTeskSsrGenCtl()->GetStreamId(), 12);
    r = Decode(stream_ids(3, 12), 10, t);
    EXPECT_EQ(r, std::make_pair(0, std::string()));
    r = Decode(stream_ids(3, 13), 10, t);
    EXPECT_EQ(r, std::make_pair(0, std::string("ERROR: received changed stream IDs!3:13\n")));
    EXPECT_EQ(dec->IsStopped(), 1);
    EXPECT_EQ(dec->GetTeskSsrGenCtl()->GetStreamId(), 12) << "a change is not accepted";
    for (int id : {10, 9, 2, 24}) {
        r = Decode(stream_ids(3, 12), id, t);
        EXPECT_EQ(r, std::make_pair(-1, std::string("DBG: discarding TESK message, stopped_decoder=1\n")));
    }
}

TEST_F(TeskDecoderTest, MetaDisIgnoresOnlyTheMetadataMessages) {
    opts->metaDiscard = 1;
    Make();
    const GpsTime t{2400, 100.0};
    for (int id : {11, 12, 13, 15})
        EXPECT_EQ(Decode(Bytes{0xFF, 0xFF}, id, t), std::make_pair(0, std::string("DBG: IGNORING META DATA INPUT\n")));
    EXPECT_EQ(Decode(stream_ids(5, 6), 10, t), std::make_pair(0, std::string("DBG: received stream IDs 5:6\n")));
    LeapTableKeeper keep;
    const auto r = Decode(leap_second(2026, 12, 19, +1), 24, t);
    EXPECT_EQ(r.first, 0);
    EXPECT_TRUE(contains(r.second, "DBG: added leapsecond 2026-12, 19, +1\n")) << r.second;
}

TEST_F(TeskDecoderTest, LeapSecondAnnouncementsExtendTheTableOnly) {
    LeapTableKeeper keep;
    Make();
    const GpsTime t{2400, 100.0};
    // A GPS week after 2027-01-01, the announced step.
    const int32_t weekAfter = 2452;
    ASSERT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter, 0.0), 18);
    // A step at the end of 2026: added, with the expiry moved to mid-2027.
    auto r = Decode(leap_second(2026, 12, 19, +1), 24, t);
    EXPECT_EQ(r.first, 0);
    EXPECT_TRUE(contains(r.second, "DBG: added leapsecond 2026-12, 19, +1\n")) << r.second;
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter, 0.0), 19);
    int y = 0, m = 0, d = 0;
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    EXPECT_EQ(y * 100 + m, 202706);
    // The same again changes nothing and prints nothing.
    r = Decode(leap_second(2026, 12, 19, +1), 24, t);
    EXPECT_EQ(r, std::make_pair(0, std::string()));
    // The new step with another value, a step in another month, a value that
    // does not follow: refused with a warning, the table as it was.
    for (const Bytes& bad :
         {leap_second(2026, 12, 20, +1), leap_second(2027, 3, 20, +1), leap_second(2027, 6, 22, +1)}) {
        r = Decode(bad, 24, t);
        EXPECT_EQ(r.first, 0);
        EXPECT_TRUE(contains(r.second, "WARNING: leapsecond announce ")) << r.second;
        EXPECT_FALSE(contains(r.second, "added")) << r.second;
    }
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(2000, 0.0), 18);
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter, 0.0), 19);
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter + 30, 0.0), 19);
}

// Change code 2 of an announcement (no writer sends it): the stored
// leap-second file is cleared when storage is registered; the table in use
// stays as it is either way.
TEST_F(TeskDecoderTest, LeapSecondChangeTwoClearsTheStoredFile) {
    LeapTableKeeper keep;
    Make();
    const GpsTime t{2400, 100.0};
    int used = 0;
    Bytes clear = tesk_bytes([&](BITBUF* b) {
        const TLW_TESK_LEAPSEC_ANNOUNCE a{2026, 12, 19, 0};
        const int rc = tesk_leapsec2dataz(&a, b);
        used = 8 * b->byte_pos + b->bit_pos;
        return rc;
    });
    // The change field, the message's last two bits: 00 becomes 10.
    clear[size_t(used - 2) / 8] |= uint8_t(0x80u >> ((used - 2) % 8));
    const int32_t weekAfter = 2452;
    auto r = Decode(clear, 24, t);
    EXPECT_EQ(r, std::make_pair(0, std::string()));
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter, 0.0), 18);

    auto* store = new mirvo::MemNVRamCb;
    testing::internal::CaptureStderr();
    ASSERT_EQ(rt->RegisterNVRamCbInterface(1, store, nullptr, 0), 0);
    testing::internal::GetCapturedStderr();
    store->files["mvometa/leap-seconds.list"] = "# stored table\n";
    r = Decode(clear, 24, t);
    EXPECT_EQ(r.first, 0);
    EXPECT_TRUE(contains(r.second, "WARNING: cleared leapsec file, rc=0\n")) << r.second;
    EXPECT_EQ(store->files["mvometa/leap-seconds.list"], "");
    EXPECT_EQ(TLWLeapSec_GetGpsUtcSec(weekAfter, 0.0), 18);
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(store), 0);
    delete store;
}

TEST_F(TeskDecoderTest, FailuresEndInTheFinalCheck) {
    Make();
    const GpsTime t{2400, 100.0};
    // An id without a case.
    auto r = Decode(Bytes{0x00, 0x00}, 16, t);
    EXPECT_EQ(r, std::make_pair(0, std::string("WARNING, TESK msg id 16 unsupported\n"
                                               "WARNING: TESK decoding failed, lrc=-1\n")));
    // A ZM015 region definition with tag 3.
    const Bytes zm015 = tesk_bytes([](BITBUF* b) {
        int rc = tesk_esc_put(b, 14, 2, 1, 5);  // coded as number - 1
        if (rc >= 0) rc = tesk_esc_put(b, 3, 8, 0, 0);
        if (rc >= 0) rc = tesk_esc_put(b, 6, 8, 0, 0);
        if (rc >= 0) rc = tesk_esc_put(b, 1, 3, 0, 0);
        return rc;
    });
    r = Decode(zm015, 15, t);
    EXPECT_EQ(r, std::make_pair(0, std::string("WARNING: TESK decoding failed, lrc=-46108\n")));
    // A time tag with a spare byte behind it.
    Bytes tag = time_tag(2400, 5.0);
    tag.push_back(0);
    r = Decode(tag, 9, t);
    EXPECT_EQ(r.first, 0);
    EXPECT_TRUE(contains(r.second, "ERROR: decoded wrong number of bits: ")) << r.second;
    // Correction messages before the first decodable low-rate message are
    // dropped without a word.
    for (int id : {1, 3, 4, 5, 6, 7}) EXPECT_EQ(Decode(Bytes{0x00, 0x00}, id, t), std::make_pair(0, std::string()));
}

TEST_F(TeskDecoderTest, ConstructionSetsUpTheControlAndDestructionUnregistersIt) {
    struct Case {
        const char* what;
        void (*set)(MirvoOpts&);
        uint64_t gps, glo, gal, qzs, bds;
    };
    const uint64_t all = ~uint64_t{0};
    // clang-format off
    const Case cases[] = {
        {"defaults",        [](MirvoOpts&) {},                                 0,   0,   0,   all, 0},
        {"-dis-GLO -dis-BDS", [](MirvoOpts& o) { o.disGlo = 1; o.disBds = 1; }, 0,   all, 0,   all, all},
        {"-dis-GPS -en-QZS", [](MirvoOpts& o) { o.disGps = 1; o.disQzs = 0; }, all, 0,   0,   0,   0},
        {"-dis-GAL",        [](MirvoOpts& o) { o.disGal = 1; },                0,   0,   all, all, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *opts = MirvoOpts();
        c.set(*opts);
        Make();
        const auto ctl = dec->GetTeskSsrGenCtl();
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_GPS), c.gps);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_GLO), c.glo);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_GAL), c.gal);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_QZSS), c.qzs);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_BDS), c.bds);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_SBAS), all);
        EXPECT_EQ(ctl->GetExcludedSats(GNSS_SYS_IRNSS), all);
        EXPECT_EQ(ctl->GetRequiredAtxSvMode(), 0);
    }
    // Debug areas 2048 and 2, and the line of the destructor.
    opts->debugMask = 2048 | 2;
    testing::internal::CaptureStderr();
    dec = std::make_unique<TeskDecoder>(rt, opts);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "INFO: MirvoDbg_TESKDEC enabled\nINFO: MirvoDbg_SsrStore enabled\n");
    EXPECT_EQ(dec->GetTeskSsrGenCtl()->GetDebugFlags(), 1u);
    // The router registers the control; the decoder's end takes it out again.
    rt->AddInstance(dec->GetTeskSsrGenCtl());
    std::vector<std::shared_ptr<mirvo::MirvoInstanceObj>> list;
    rt->GetInstanceList(&list);
    EXPECT_EQ(list.size(), 1u);
    std::weak_ptr<mirvo::TeskSsrGenCtl> ctl = dec->GetTeskSsrGenCtl();
    testing::internal::CaptureStderr();
    dec.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: ~TeskDecoder() ...\nDBG: ~TeskDecoder() done\n");
    list.clear();
    rt->GetInstanceList(&list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(ctl.expired()) << "nobody else holds the control";
}
