// SSRM2T converter driver: scale levels that fit the buffer, produce and
// output masks, instance timing of interval and repeated messages, the
// framed-only flag, the decoding check (and its failure), output lines and
// value blanking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "enc_epoch_fixture.h"
#include "enc_handles.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_4090.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/ssr_gen.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/ssrm2t.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace {

using tesk_enc_test::kSatCount;
using tesk_enc_test::kSignals;
using tesk_enc_test::kSystems;

// Flushes first because the converter writes through stdio buffers. Reading to EOF leaves the
// position at the end, so later writes by the converter append after what was read.
std::string file_text(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    return s;
}

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    // The search restarts one past each hit, so overlapping occurrences are counted too.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Builds encoder and decoder handles, a generator control, two temporary files and a transmitter
// with an 8192-byte buffer and 4090.7 framing. ZM001, ZM002 and ZM009 are marked both produced and
// output.
class Driver : public ::testing::Test, protected tesk_enc_test::EncHandles {
protected:
    void SetUp() override {
        // build() prints setup noise, which is captured and dropped. The result is asserted only
        // after the capture is ended, so an early ASSERT return cannot leave stdout captured.
        testing::internal::CaptureStdout();
        const bool ok = build();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        ASSERT_TRUE(tesk_enc_test::new_control(&c, &flags));
        file = std::tmpfile();
        log = std::tmpfile();
        ctx.handle = enc;
        ctx.states = &st;
        ctx.dec_handle = dec;
        ctx.dec_states = &dst;
        ctx.file = file;
        ctx.log = log;
        ASSERT_EQ(ssrm2t_trans_new(&ctx.trans, 8192, TESK_FRAME_4090_7), 0);
        // Message number m maps to bit m-1 of word 0 in both masks, so ZM002 is bit 1 (value 2).
        for (int m : {1, 2, 9}) {
            ctx.trans->produce[0] |= uint64_t{1} << (m - 1);
            ctx.trans->output[0] |= uint64_t{1} << (m - 1);
        }
    }
    void TearDown() override {
        ssrm2t_trans_free(&ctx.trans);
        std::free(ctx.out);
        tesk_states_free_all(&st);
        tesk_states_free_all(&dst);
        GnssrSSRGenFreeControl(&c);
        std::fclose(file);
        std::fclose(log);
        release();
    }
    // An epoch of GPS, Galileo and BeiDou satellites (GPS only: one RTCM
    // frame holds the message) with every low-rate item.
    void fill_epoch(uint32_t t, bool gps_only = false) {
        ASSERT_GE(GnssrSSRGenNewEpoch(c, &e, 0, 2300, t), 0);
        // Every item of the epoch carries this one key, derived from t.
        const GnssrSSRGenKey key{GnssrSSRGenEpochNumber(t, 5, 0), 0, {0, 0, 0}};
        for (int i = 0; i < 3; ++i) {
            if (gps_only && i) break;
            const int sys = kSystems[i];
            for (int k = 0; k < kSatCount; ++k) {
                const int prn = GNSS_FIRST_PRN[sys] + k;
                // x grows with satellite and system, so no two satellites share values. The sin(t)
                // term makes the clock change from epoch to epoch.
                const double x = 0.01 * (k + 1) * (i + 1);
                GnssrSSRGenOrbit o{key, static_cast<uint32_t>(k * 3 % 256), {x, -2 * x, 0.5 * x, 0, 0, 0}};
                // The clock reuses the orbit's IOD, k*3 % 256, so both refer to the same broadcast
                // set.
                GnssrSSRGenClock cl{key, o.iod, {-x + 1e-3 * std::sin(t), 0, 0}};
                ASSERT_EQ(GnssrSSRGenAddOrbit(c, e, sys, prn, &o), 0);
                ASSERT_EQ(GnssrSSRGenAddClock(c, e, sys, prn, &cl), 0);
                for (int j = 0; j < 3; ++j) {
                    const int f = kSignals[i][j][0], s = kSignals[i][j][1];
                    GnssrSSRGenCodeBias cb{key, 0.37 * j - x};
                    GnssrSSRGenPhaseBias pb{key, {}, 0.01 * (k + j)};
                    GnssrSSRGenRa ra{key, 3, 5, 1, 5, 0, 0.0, 0.0};
                    ASSERT_EQ(GnssrSSRGenAddCodeBias(c, e, sys, prn, f, s, &cb), 0);
                    ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, e, sys, prn, f, s, &pb), 0);
                    ASSERT_EQ(GnssrSSRGenAddRa(c, e, sys, prn, f, s, &ra), 0);
                }
            }
        }
        ctx.epoch = e;
    }
    SSRM2T_INSTANCE instance(uint32_t interval, uint32_t offset) {
        SSRM2T_INSTANCE in{};
        in.interval = interval;
        in.offset = offset;
        return in;
    }
    SSRM2T_INSTANCE repeated(uint32_t every, uint32_t offset) {
        SSRM2T_INSTANCE in{};
        in.repeated = 1;
        in.repeat_interval = every;
        in.offset = offset;
        return in;
    }
    // Captures the driver's stdout warnings for the caller and discards the status output.
    int encode(int m, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        int32_t status = 0;
        const int rc = ssrm2t_EncodeTeskMsg(&ctx, m, &status);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return rc;
    }

    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    KXFilterStateFlags flags{};
    TLW_TESK_USE_STATES st{}, dst{};
    SSRM2T_CONTEXT ctx{};
    FILE* file = nullptr;
    FILE* log = nullptr;
};

// First encodes ZM002's content at three exponent sets into a large buffer to learn their sizes.
// It then shrinks the driver's buffer to the third size so that only the third level fits.
TEST_F(Driver, LowRateTakesTheFinestLevelThatFits) {
    fill_epoch(500);
    const SSRM2T_INSTANCE in = instance(5, 0);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    // Sizes of the first three levels (exponents of the driver's table) with a large buffer.
    std::vector<int> bytes;
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(GnssrSSR_SsrGen2TeskLowrate(&ctx, 5), 0);
        testing::internal::GetCapturedStdout();
        const int exps[3][5] = {{0, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 1, 0, 1, 0}};
        TESK_SV_MSG_HANDLE sel = selection();
        for (const auto& x : exps) {
            std::vector<uint8_t> bytes_(8192);
            BITBUF b{};
            int zero = 0;
            // Capacity in bits: 8192 bytes times 8.
            bitbuf_attach(bytes_.data(), &zero, &zero, &b, 8192 * 8);
            const int bits = tesk_lowrate2dataz(&st, enc, &sel, &b, x);
            ASSERT_GT(bits, 0);
            // Bits are rounded up to whole bytes, e.g. 1001 bits give 126 bytes.
            bytes.push_back((bits + 7) / 8);
        }
    }
    ASSERT_GT(bytes[0], bytes[2]);
    ASSERT_GT(bytes[1], bytes[2]);
    // Without framing, the level's raw size is what must fit the buffer.
    ctx.trans->framing = TESK_FRAME_NONE;
    ctx.trans->buffer_size = bytes[2];
    std::string text;
    const int rc = encode(2, &text);
    EXPECT_EQ(rc, bytes[2]);
    EXPECT_EQ(count_of(text, "SSRM2T WARNING: Msg ZM002 with scale level [1/13] is too large and not transmitted!\n"),
              1u);
    EXPECT_EQ(count_of(text, "SSRM2T WARNING: Msg ZM002 with scale level [2/13] is too large and not transmitted!\n"),
              1u);
    EXPECT_EQ(count_of(text, "too large"), 2u);
    // sent_levels has only bit 2 set, for the third level. The two larger levels appear as the
    // [1/13] and [2/13] warnings. too_large stays 0 because a level was sent.
    EXPECT_EQ(ctx.trans->instances[1][0]->sent_levels, 1u << 2);
    EXPECT_EQ(ctx.trans->instances[1][0]->too_large, 0);
    EXPECT_EQ(file_text(file).size(), static_cast<size_t>(bytes[2]));  // written once
}

TEST_F(Driver, MasksAndInstanceTiming) {
    fill_epoch(500, true);
    // Interval 10, offset 5: due only when t % 10 == 5, so at 505 s and 525 s but not at 500 s.
    const SSRM2T_INSTANCE in = instance(10, 5);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    // Outside both produce masks: nothing.
    ctx.trans->produce[0] &= ~uint64_t{2};
    EXPECT_EQ(encode(2), 0);
    ctx.trans->produce[0] |= 2;
    // 500 s: 500 % 10 = 0, not the offset 5.
    EXPECT_EQ(encode(2), 0);
    EXPECT_TRUE(file_text(file).empty());
    fill_epoch(505, true);
    const int n = encode(2);
    EXPECT_GT(n, 8);
    const std::string bytes = file_text(file);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(n));
    // 0xD3 is the RTCM 3 frame preamble.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xD3);  // a 4090.7 frame
    // Its log line names the frame and the instance.
    EXPECT_EQ(count_of(file_text(log), "RTCM TESK 4090.7.02 [ 0] "), 1u);
    // A second due instance: the output buffer holds both messages in order.
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    fill_epoch(525, true);
    const int both = encode(2);
    ASSERT_GT(both, n);
    const std::string all = file_text(file);
    ASSERT_EQ(all.size(), static_cast<size_t>(n + both));
    // ctx.out holds only this call's bytes, which equal the tail the file gained after the first n
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.out), static_cast<size_t>(both)), all.substr(n));
    EXPECT_EQ(count_of(file_text(log), "RTCM TESK 4090.7.02 [ 1] "), 1u);
    // Produced but not written: encoded, then 0.
    ctx.trans->output[0] &= ~uint64_t{2};
    fill_epoch(535, true);
    const size_t before = file_text(file).size();
    EXPECT_EQ(encode(2), 0);
    EXPECT_EQ(file_text(file).size(), before);
}

// One instance per satellite group: a message number takes 32 instances
// (a group list holds 32 groups), no more.
TEST_F(Driver, InstancesUpToOnePerGroup) {
    const SSRM2T_INSTANCE in = instance(5, 0);
    // Indices 0 to 31 succeed. The 33rd gives TESK_ERR_GENERIC and the count stays 32.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 3, &in), 0) << i;
    EXPECT_EQ(ssrm2t_trans_add_instance(ctx.trans, 3, &in), TESK_ERR_GENERIC);
    EXPECT_EQ(ctx.trans->ninstances[2], 32);
}

TEST_F(Driver, RepeatedMessageFromItsOffsetThenEveryInterval) {
    fill_epoch(500);
    // Repeated, every 10 s from offset 3. Traced: 500, 501 and 505 are not due; 503 is the first
    // send; 512 is 9 s after it; 513 and 523 are 10 s apart.
    const SSRM2T_INSTANCE in = repeated(10, 3);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 9, &in), 0);
    struct Step {
        uint32_t t;
        bool sent;
    };
    // clang-format off
    const Step steps[] = {{500, false}, {501, false}, {503, true}, {505, false}, {512, false}, {513, true}, {523, true}};
    // clang-format on
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        fill_epoch(s.t);
        std::string text;
        const int rc = encode(9, &text);
        EXPECT_EQ(rc > 0, s.sent);
        if (s.sent) {
            EXPECT_EQ(ctx.trans->instances[8][0]->sent_levels, 1u);  // one level only
        }
        EXPECT_EQ(count_of(text, "too large"), 0u);
    }
    // The instance keeps the time of its last transmission, which is what the 10 s interval is
    // measured from.
    EXPECT_EQ(ctx.trans->instances[8][0]->last_sent.sec, 523.0);
}

TEST_F(Driver, FramedOnlyWithoutFramedLevelWritesNothing) {
    fill_epoch(500);
    const SSRM2T_INSTANCE in = instance(5, 0);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    struct Case {
        int32_t framing;
        uint8_t framed_only;
        bool written;
    };
    // clang-format off
    const Case cases[] = {
        {TESK_FRAME_NONE,   1, false},  // no level is framed
        {TESK_FRAME_NONE,   0, true},   // the encoded message goes out
        {TESK_FRAME_4090_7, 1, false},  // longer than one RTCM frame at every level
        {TESK_FRAME_4090_7, 0, false},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.framing << " " << int(k.framed_only));
        ctx.trans->framing = k.framing;
        ctx.trans->framed_only = k.framed_only;
        // The file accumulates across cases, so each case compares against its own starting size.
        const long before = static_cast<long>(file_text(file).size());
        std::string text;
        const int rc = encode(2, &text);
        EXPECT_EQ(static_cast<long>(file_text(file).size()) > before, k.written);
        EXPECT_EQ(rc > 0, k.written);
        // With all three systems the 4090.7 message is too long for one frame at every one of the
        // 13 levels. Each level warns once, the instance warns once, and nothing is written.
        if (k.framing == TESK_FRAME_4090_7) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count_of(text, "SSRM2T WARNING: Msg ZM002 + Framing with scale level ["), 13u) << text;
            EXPECT_EQ(count_of(text, "TESK WARNING ZM002[ 0]: not sent - message size too large.\n"), 1u);
        }
    }
}

// An atmosphere message has more scale levels than the instance has
// buffers: one that fits no buffer is tried at every buffer, then left out.
TEST_F(Driver, AtmosphereMessageFittingNoLevelStopsAtTheLastBuffer) {
    KXMDL_Model* model = nullptr;
    // A global ionosphere model with one layer, which is stored as slot 0 of the encoder's
    // metadata. select_iod makes it current.
    ASSERT_EQ(KXMDL_NewGlobalIono(&model, 4), 0);
    KXMDL_SetGlobalIonoLayer(model, 0, 15, 15, 450.0);
    auto* desc = static_cast<KXFIntFloatModel*>(std::calloc(1, sizeof(KXFIntFloatModel)));
    ASSERT_NE(desc, nullptr);
    desc->category = 2;
    desc->sub_category = 1;
    desc->model_type = 4;
    KXFilterAttachModelObject(desc, model);
    ASSERT_EQ(tesk_meta_new_globaliono(enc->meta, 0), 0);
    TESK_META_GLOIONO* r = enc->meta->gloiono.slots[0];
    r->tag = 2;
    r->coding = 1;  // Golomb-Rice
    r->resolution = 0.001;
    ASSERT_EQ(tesk_CopyFltGloIono(&r->model, desc), 0);
    // desc is freed once its model has gone into r->model by tesk_CopyFltGloIono.
    KXFilterFreeIntFloatModel(&desc);
    ASSERT_EQ(tesk_meta_select_iod(enc), 0);
    ASSERT_NE(enc->meta->gloiono.current, nullptr);

    fill_epoch(500);
    std::vector<double> vtec(256);
    // Far beyond what the coefficients' codes can hold at any level.
    for (size_t j = 0; j < vtec.size(); ++j) vtec[j] = 1e9 / (1.0 + static_cast<double>(j));
    const GnssrSSRGenKey key{GnssrSSRGenEpochNumber(500, 5, 0), 0, {0, 0, 0}};
    GnssrSSRGenValueList l{key, static_cast<uint32_t>(vtec.size()), vtec.data(), 0};
    ASSERT_EQ(GnssrSSRGenSetGlobalIono(c, e, &l), 0);
    SSRM2T_INSTANCE in = instance(5, 0);
    // Layer mask 1 selects layer 0. ZM006 is bit 5 of both masks.
    in.params.layer_mask = 1;
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 6, &in), 0);
    ctx.trans->produce[0] |= uint64_t{1} << 5;
    ctx.trans->output[0] |= uint64_t{1} << 5;
    const long before = static_cast<long>(file_text(file).size());
    std::string text;
    // Each of TESK_ENC_LEVELS tries fails, the last naming [25/25]. The call returns 0, writes
    // nothing and sets too_large.
    EXPECT_EQ(encode(6, &text), 0);
    EXPECT_EQ(count_of(text, "SSRM2T WARNING: Msg ZM006 + Framing with scale level ["),
              static_cast<size_t>(TESK_ENC_LEVELS))
        << text;
    EXPECT_EQ(count_of(text, "[25/25] is too large"), 1u) << text;
    EXPECT_EQ(count_of(text, "TESK WARNING ZM006[ 0]: not sent - message size too large.\n"), 1u) << text;
    EXPECT_EQ(static_cast<long>(file_text(file).size()), before);
    EXPECT_EQ(ctx.trans->instances[5][0]->too_large, 1);  // the caller can tell it was lost
}

TEST_F(Driver, DecodingCheckReadsBackWhatWasSent) {
    testing::internal::CaptureStdout();
    // Gives the decoder the metadata it needs. Its output is discarded.
    const int learnt = teach_decoder();
    testing::internal::GetCapturedStdout();
    ASSERT_GT(learnt, 0) << "decoder learns the metadata";
    fill_epoch(500, true);
    const SSRM2T_INSTANCE in = instance(5, 0);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    // With check set the driver decodes its own output into dst, and prints one "Decoded message"
    // line on success.
    ctx.check = 1;
    std::string text;
    ASSERT_GT(encode(2, &text), 0);
    EXPECT_EQ(count_of(text, "Decoded message ZM002 with "), 1u) << text;
    // Every satellite sent decodes to its value within half a step.
    ASSERT_TRUE(dst.clock.present);
    // Only GPS, index 0, because the epoch was filled with gps_only.
    for (int i : {0})
        for (int k = 0; k < kSatCount; ++k) {
            const int sys = kSystems[i];
            ASSERT_TRUE(st.clock.has(sys, k));
            ASSERT_TRUE(dst.clock.has(sys, k)) << sys << " " << k;
            // The tolerances are half a resolution step: 0.5e-4 for the clock and 2e-4 for the
            // orbit, each plus a rounding margin.
            EXPECT_NEAR(dst.clock.item(sys, k)->clock[0], st.clock.item(sys, k)->clock[0], 0.5e-4 + 1e-12);
            EXPECT_NEAR(dst.orbit.item(sys, k)->orbit[1], st.orbit.item(sys, k)->orbit[1], 2e-4 + 1e-12);
            EXPECT_EQ(dst.orbit.item(sys, k)->iod, st.orbit.item(sys, k)->iod);
            // Signal bit of the second signal (j = 1) of GPS. Only the low 10 bits of n are
            // compared.
            const int bit = GNSS_SIG_OFFSET[sys][kSignals[i][1][0]] + kSignals[i][1][1];
            EXPECT_EQ(dst.phase_bias.item(sys, k)->pb[bit].n & 0x3FF, st.phase_bias.item(sys, k)->pb[bit].n & 0x3FF);
        }
}

TEST_F(Driver, DecodingCheckReturnsTheReadersFailure) {
    // A 4090.7 frame around a ZM002 that the decoder cannot read (it knows
    // no metadata): the failure is returned, not 0.
    fill_epoch(500, true);
    const SSRM2T_INSTANCE in = instance(5, 0);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    ctx.check = 1;
    std::string text;
    const int rc = encode(2, &text);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(count_of(text, "SSRM2T ERROR decoding message ZM002 rc="), 1u) << text;
    // Bytes that are not a frame at all are taken as the message; missing
    // arguments are refused.
    EXPECT_EQ(ssrm2t_DecodeTeskMsg(nullptr, 2, nullptr), -1);
    EXPECT_EQ(ssrm2t_DecodeTeskMsg(&ctx, 2, nullptr), TESK_ERR_BUFFER);
}

TEST(DriverOutput, WriteLinesUseTheServiceClock) {
    // The manual clock stands at a Monday 00:00 UTC. GPS seconds of week are 86400 (one day after
    // the week's Sunday start) plus 18 leap seconds, which gives the 086418.0 stamp.
    TLWManualClock clock{0, TLWUtcTime{1704067200, 0}};  // 2024-01-01 00:00 UTC, a Monday
    TLWClockScope scope{&clock};
    FILE* f = std::tmpfile();
    FILE* lg = std::tmpfile();
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(ssrm2t_WriteOutput(data, 10, nullptr, 1, f, nullptr, nullptr, lg), 0);
    EXPECT_EQ(file_text(f).size(), 10u);
    // The log line is stamped with the clock installed by the scope above, not the system time.
    EXPECT_EQ(file_text(lg), "T086418.0: wrote 10 bytes of binary data to file\n");  // GPS = UTC + 18 s
    std::fclose(f);
    std::fclose(lg);
}

TEST_F(Driver, BlankingZeroesValuesAndKeepsTheStructure) {
    fill_epoch(500);
    testing::internal::CaptureStdout();
    ASSERT_EQ(GnssrSSR_SsrGen2TeskLowrate(&ctx, 5), 0);
    testing::internal::GetCapturedStdout();
    SSRM2T_BLANKING blank{};
    // Blanking kinds 0 and 3. Clocks are zeroed and orbits left alone; phase-bias signals keep
    // their mask bit with n set to 0.
    blank.kind[0] = blank.kind[3] = 1;
    ASSERT_EQ(ssrm2t_ZeroStateValues(&st, &blank), 0);
    EXPECT_EQ(st.clock.item(0, 3)->clock[0], 0.0);
    EXPECT_NE(st.orbit.item(0, 3)->orbit[0], 0.0);  // not blanked
    const int bit = 0;                              // GPS 1C
    EXPECT_TRUE(st.phase_bias.item(0, 3)->sig_mask >> bit & 1);
    EXPECT_EQ(st.phase_bias.item(0, 3)->pb[bit].n, 0);
    // gap reads 500 after blanking.
    EXPECT_EQ(st.phase_bias.item(0, 3)->pb[bit].gap, 500);
    // A null states pointer or a null blanking pointer each give -1.
    EXPECT_EQ(ssrm2t_ZeroStateValues(nullptr, &blank), -1);
    EXPECT_EQ(ssrm2t_ZeroStateValues(&st, nullptr), -1);
}

}  // namespace

namespace {

TEST_F(Driver, MetadataFollowsWhatTheStreamSends) {
    const SSRM2T_INSTANCE in = instance(5, 0);
    ASSERT_EQ(ssrm2t_trans_add_instance(ctx.trans, 2, &in), 0);
    // Only ZM002 is produced. Syncing removes the metadata of the other eight message kinds, each
    // logged once, and ZM001's removal clears both the high-rate record and message handle 0.
    ctx.trans->produce[0] = uint64_t{1} << 1;  // ZM002 only
    int32_t progress = 0;
    ASSERT_EQ(ssrm2t_SyncMetaWithMcStream(&ctx, &progress, log), 0);
    // Progress records how far the sync got: 4108 on success, 4102 where it stops below.
    EXPECT_EQ(progress, 4108);
    const std::string text = file_text(log);
    EXPECT_EQ(count_of(text, "SSRM2T Info: Remove metadata for ZM"), 8u);
    EXPECT_EQ(count_of(text, " SSRM2T Info: Remove metadata for ZM001 based on sync with MC stream.\n"), 1u);
    EXPECT_EQ(count_of(text, "ZM002"), 0u);
    EXPECT_EQ(enc->meta->highrate.current, nullptr);  // kind 1 removed with its message handle
    EXPECT_EQ(enc->msg_handles[0], nullptr);
    EXPECT_NE(enc->meta->lowrate.current, nullptr);  // kind 2 kept
    EXPECT_NE(enc->msg_handles[1], nullptr);

    // A produced kind without instances, and a gap in an instance list.
    ctx.trans->produce[0] |= uint64_t{1} << 2;
    EXPECT_EQ(ssrm2t_SyncMetaWithMcStream(&ctx, &progress, log), TESK_ERR_TIMING_SET);
    EXPECT_EQ(progress, 4102);
    ctx.trans->produce[0] = uint64_t{1} << 1;
    // A count of 2 with only one stored entry gives TESK_ERR_TIMING. A null progress pointer is
    // accepted. The count is reset so TearDown frees a consistent list.
    ctx.trans->ninstances[1] = 2;  // the second entry is missing
    EXPECT_EQ(ssrm2t_SyncMetaWithMcStream(&ctx, nullptr, log), TESK_ERR_TIMING);
    ctx.trans->ninstances[1] = 1;
}

}  // namespace
