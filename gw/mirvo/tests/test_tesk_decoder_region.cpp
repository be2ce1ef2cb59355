// Region selection of the regional satellite ionosphere (ZM005) whose
// metadata names its region in each message (tag 3): the test stream's
// metadata with its region renumbered 7 and that tag, the region (ZM015)
// and the messages written from it, handed to the decoder.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo_tesk_decoder_internal.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_region.h"
#include "tesk_stream_run.h"
#include "tesk_teststream/stream_meta.h"

namespace mirvo {
namespace {

constexpr int kWeek = 2400;
constexpr double kDeg = M_PI / 180.0;

struct TestDecoder : TeskDecoder {
    using TeskDecoder::TeskDecoder;
    TeskDecoderInternal* internal() { return in_.get(); }
};

// A TESK message (its bits in a bit buffer) as the 4090.7 frame record the
// router hands over.
struct Frame {
    std::vector<uint8_t> bytes;
    boost::shared_ptr<tlwcpplib::RcvrMsg> record;

    explicit Frame(const std::function<int(BITBUF*)>& write) {
        std::vector<uint8_t> tesk(4096);
        bytes.resize(4200);
        BITBUF t{}, f{};
        int zero = 0;
        bitbuf_attach(tesk.data(), &zero, &zero, &t, static_cast<int>(tesk.size()) * 8);
        bitbuf_attach(bytes.data(), &zero, &zero, &f, static_cast<int>(bytes.size()) * 8);
        if (write(&t) <= 0) return;
        bitbuf_update_used(&t);
        const int n = RTCM_TESK_TO_4090_7(&t, &f);
        if (n <= 0) return;
        bytes.resize(static_cast<size_t>(n));
        record = boost::make_shared<tlwcpplib::RcvrMsg>();
        record->frame = bytes.data();
        record->frame_len = n;
    }
};

struct TeskDecoderRegion : testing::Test {
    TLWManualClock clock{1000000};
    TLWClockScope scope{&clock};
    std::unique_ptr<tesktest::StreamRun> run;  // its stream's encoder states only
    TESK_HANDLE* h = nullptr;                  // the renumbered metadata
    std::shared_ptr<MirvoRuntime> rt;
    std::shared_ptr<MirvoOpts> opts = std::make_shared<MirvoOpts>();
    std::unique_ptr<TestDecoder> dec;
    double t = 0.0;  // the regional messages' time

    void SetUp() override {
        tesktest::StreamRunConfig c;
        c.span = 600.0;
        run = std::make_unique<tesktest::StreamRun>(c);
        ASSERT_TRUE(run->ok());
        // One regional message's states from the stream's encoder.
        t = run->cfg.start + 30.0;
        std::vector<uint8_t> bytes;
        testing::internal::CaptureStdout();
        ASSERT_EQ(run->stream->Epoch(run->cfg.start, &bytes), 0);
        ASSERT_EQ(run->stream->Epoch(t, &bytes), 0);
        std::vector<teststream::SatTruth> sats;
        ASSERT_EQ(run->syn->Corrections(run->cfg.start, &sats), 0);
        ASSERT_EQ(teststream::make_satellite_metadata(&h, sats), 0);
        ASSERT_EQ(tesk_handle_AddMetadataTagX(h, 5, 3, 0), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(h->meta && h->meta->region && h->meta->region->iono && h->meta->regsviono.current);
        Renumber(7);
        h->meta->regsviono.current->tag = 3;
        // The satellites of the last low-rate message, as encoding one sets them.
        ASSERT_NE(h->sv_meta, nullptr);
        for (const teststream::SatTruth& s : sats)
            h->sv_meta->lr_masks[s.sys] |= uint64_t{1} << (s.prn - GNSS_FIRST_PRN[s.sys]);

        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        opts->quiet = 1;
        testing::internal::CaptureStderr();
        dec = std::make_unique<TestDecoder>(rt, opts);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        tesk_handle_free_handle(&h);
        testing::internal::CaptureStderr();
        dec.reset();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    void Renumber(int id) {
        h->meta->region->iono->region_id = id;
        if (h->meta->region->tropo) h->meta->region->tropo->region_id = id;
        // The timing list names the region too.
        TESK_TIMING_LIST* timing = h->meta->regsviono.current->timing;
        for (int i = 0; timing && i < timing->count; ++i) {
            TESK_TIMING_SET* set = timing->sets[i];
            if (!set || !set->regions) continue;
            tesk_bits_free(&set->regions);
            ASSERT_EQ(tesk_bits_malloc(&set->regions, id), 0);
            tesk_bits_set(set->regions, id - 1);
        }
        h->meta->regsviono.current->region_id = id;
    }
    std::string Decode(const Frame& f, int id) {
        EXPECT_NE(f.record, nullptr) << id;
        if (!f.record) return "";
        testing::internal::CaptureStderr();
        EXPECT_EQ(dec->DecodeAddTeskMsg(f.record, GpsTime{kWeek, t}, id, 0, 0, 0, 0), 0) << id;
        return testing::internal::GetCapturedStderr();
    }
    Frame Zm005() {
        TESK_SV_MSG_HANDLE* sel = h->msg_handles[4] ? h->msg_handles[4]->entries : nullptr;
        return Frame([&](BITBUF* b) {
            const int rc = tesk_reg_sv_iono2dataz(&run->enc->encoded(), h, sel, b, 0, nullptr);
            return rc;
        });
    }
    void SetRover(double latDeg, double lonDeg) {
        GpsTime now{kWeek, t};
        const RoverPosRecord pos{latDeg * kDeg, lonDeg * kDeg, 500.0};
        rt->SetRoverPosition(&now, &pos);
    }
};

}  // namespace

// The first ZM005 of region 7 selects it only with the rover inside; a
// later one of region 9 is dropped and changes nothing.
TEST_F(TeskDecoderRegion, FirstRegionalMessageSelectsItsRegion) {
    // Metadata (kinds 1, 2, 5 of tag 3, 6, 7, 11, 25) and region 7 with its
    // ionosphere model (ZM015 tag 2); the low-rate metadata made current as
    // a decoded ZM002 does.
    const std::vector<uint8_t> zm012 = teststream::write_zm012(h);
    ASSERT_FALSE(zm012.empty());
    Decode(Frame([&](BITBUF* b) {
               for (size_t i = 0; i < zm012.size(); ++i) bitbuf_put_uint(b, 8, zm012[i]);
               return static_cast<int>(zm012.size() * 8);
           }),
           12);
    Decode(Frame([&](BITBUF* b) { return tesk_region2dataz(b, h, 2, 1, 1, nullptr); }), 15);
    ASSERT_EQ(dec->IntroduceMeta(11, 0, false), 0);
    ASSERT_EQ(dec->IntroduceMeta(2, 0, false), 0);
    TESK_HANDLE* dh = dec->internal()->handle;
    dh->meta->iod = 0;
    ASSERT_EQ(tesk_meta_select_iod(dh), 0);
    dec->internal()->lowrateIod = 0;
    ASSERT_NE(dh->sv_meta, nullptr);
    std::memcpy(dh->sv_meta->lr_masks, h->sv_meta->lr_masks, sizeof h->sv_meta->lr_masks);
    const Frame region7 = Zm005();

    // Rover unknown, then outside the region (50 km east of it): no region.
    std::string out = Decode(region7, 5);
    EXPECT_EQ(dec->internal()->regionId, -1);
    SetRover(49.25, 13.95);
    out = Decode(region7, 5);
    EXPECT_EQ(out.find("switched to RegionId"), std::string::npos) << out;
    EXPECT_EQ(dec->internal()->regionId, -1);

    // Inside: selected.
    SetRover(49.25, 10.25);
    out = Decode(region7, 5);
    EXPECT_EQ(out, "DBG: switched to RegionId 7\n") << "decoded and taken whole";
    EXPECT_EQ(dec->internal()->regionId, 7);
    EXPECT_EQ(dec->GetRegSvIonoMetaRegionId(), 7);

    // Region 9 afterwards: dropped silently, region 7 stays.
    Renumber(9);
    out = Decode(Zm005(), 5);
    EXPECT_EQ(out, "");
    EXPECT_EQ(dec->internal()->regionId, 7);
    EXPECT_EQ(dec->GetRegSvIonoMetaRegionId(), 7);
}

}  // namespace mirvo
