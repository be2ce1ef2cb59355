// The wrapper classes the input threads hold.
#include <gtest/gtest.h>

#include "rtcm3/tlwparser_cpp.h"
#include "rtcm3_test_util.h"

namespace {

using namespace rtcm3_test;

TEST(TlwParser, FeedTakeAndOutliveTheParser) {
    boost::shared_ptr<tlwcpplib::RcvrMsg> kept;
    const Bytes f1005 = make_frame(make_payload(1005, 19, 1));
    const Bytes f4090 = make_frame({0xFF, 0xA7, 0x40, 0x00, 0x01});
    {
        tlwparser_cpp::TlwParserLib parser;
        ASSERT_EQ(parser.StartProtocol(KXRCVR_PROTO_RTCM3), 0);
        boost::shared_ptr<tlwcpplib::RcvrMsg> m(new tlwcpplib::RcvrMsg);
        const int32_t no_wait = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parser.MsgGet(m, &no_wait), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(m);

        Bytes s = f1005;
        s.insert(s.end(), f4090.begin(), f4090.end());
        ASSERT_EQ(parser.FeedInput(s.data(), static_cast<uint32_t>(s.size()), 0), 0);
        EXPECT_EQ(parser.MsgCount(), 2);
        ASSERT_EQ(parser.MsgGet(kept, &no_wait), 0);
        ASSERT_EQ(parser.MsgGet(m, nullptr), 0);
        EXPECT_EQ(m->msg_no, 4090);
        EXPECT_EQ(m->sub_id, 7 + 0x40 * 256);
        EXPECT_EQ(m->IdString(), "4090.7.2");
        EXPECT_EQ(parser.MsgCount(), 0);

        ASSERT_EQ(parser.FeedInput(f1005.data(), static_cast<uint32_t>(f1005.size()), 0), 0);
        EXPECT_EQ(parser.MsgFlush(), 0);
        EXPECT_EQ(parser.MsgCount(), 0);
        parser.StopProtocol(KXRCVR_PROTO_RTCM3);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->protocol_id, KXRCVR_PROTO_RTCM3);
    EXPECT_EQ(kept->msg_no, 1005);
    EXPECT_EQ(Bytes(kept->frame, kept->frame + kept->frame_len), f1005);
    EXPECT_EQ(kept->IdString(), "1005");
    kept.reset();  // frees the frame without the parser
}

TEST(TlwParser, StartProtocolFailureIsReported) {
    tlwparser_cpp::TlwParserLib parser;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.StartProtocol(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: KXRCVR_StartProtocol() failed, rc=3003\n");
}

TEST(TlwParser, IdStringFallsBackToNumberAndSubId) {
    KXRCVR_MSG rec;
    rec.protocol_id = 3;  // a protocol without an id formatter
    rec.msg_no = 64;
    rec.sub_id = 1;
    tlwparser_cpp::TlwRcvrMsg m(rec);
    EXPECT_EQ(rec.protocol_id, -1);
    EXPECT_EQ(m.IdString(), "64:1");
}

TEST(TlwParser, BaseInterfaceDefaults) {
    tlwcpplib::MsgParser base;
    EXPECT_EQ(base.StartProtocol(14), 1);
    boost::shared_ptr<tlwcpplib::RcvrMsg> m(new tlwcpplib::RcvrMsg);
    EXPECT_EQ(base.MsgGet(m, nullptr), 1);
    EXPECT_FALSE(m);
}

}  // namespace
