// The wrapper classes the input threads hold.
#include <string>

#include <gtest/gtest.h>

#include "rtcm3/tlwparser_cpp.h"
#include "rtcm3_test_util.h"
#include "system/tlw_sys_result.h"

namespace {

using namespace rtcm3_test;

// The two frames are fed as one buffer and taken in arrival order. The first is held in kept past
// the parser's scope, so its frame bytes must outlive the parser that produced them.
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
        // Taking from an empty queue without waiting returns 1, prints nothing and clears m, so a
        // stale message cannot be mistaken for a new one.
        EXPECT_EQ(parser.MsgGet(m, &no_wait), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(m);

        Bytes s = f1005;
        s.insert(s.end(), f4090.begin(), f4090.end());
        ASSERT_EQ(parser.FeedInput(s.data(), static_cast<uint32_t>(s.size()), 0), 0);
        EXPECT_EQ(parser.MsgCount(), 2);
        // The 1005 frame comes out first because frames queue in the order they were fed.
        ASSERT_EQ(parser.MsgGet(kept, &no_wait), 0);
        ASSERT_EQ(parser.MsgGet(m, nullptr), 0);
        // The message number is the payload's first 12 bits: 0xFF followed by the high nibble 0xA
        // gives 0xFFA = 4090.
        EXPECT_EQ(m->msg_no, 4090);
        // The expected sub_id joins the low nibble 7 with the next byte 0x40 placed above it: 7 +
        // 64 * 256 = 16391.
        EXPECT_EQ(m->sub_id, 7 + 0x40 * 256);
        EXPECT_EQ(m->IdString(), "4090.7.2");
        EXPECT_EQ(parser.MsgCount(), 0);

        ASSERT_EQ(parser.FeedInput(f1005.data(), static_cast<uint32_t>(f1005.size()), 0), 0);
        // Flush discards the fed 1005 frame without handing it out, leaving the count at 0.
        EXPECT_EQ(parser.MsgFlush(), 0);
        EXPECT_EQ(parser.MsgCount(), 0);
        parser.StopProtocol(KXRCVR_PROTO_RTCM3);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->protocol_id, KXRCVR_PROTO_RTCM3);
    EXPECT_EQ(kept->msg_no, 1005);
    EXPECT_EQ(Bytes(kept->frame, kept->frame + kept->frame_len), f1005);
    EXPECT_EQ(kept->IdString(), "1005");
    // Dropping the last reference releases the frame after the parser is already gone.
    kept.reset();  // frees the frame without the parser
}

// The input's queue is bounded: a 2048-byte block of the shortest frames
// fits whole, while a block of 1 MiB of them queues kMaxQueuedMsgs frames
// and reports the rest as refused.
TEST(TlwParser, QueueIsBounded) {
    const Bytes empty = make_frame({});
    // An empty payload still carries the 3-byte header and the 3-byte CRC.
    ASSERT_EQ(empty.size(), 6u);
    struct Case {
        const char* what;
        size_t bytes;
        int rc;
        int32_t queued;
    } cases[] = {
        {"2048-byte block", 2048, 0, 2048 / 6},
        {"1 MiB block", size_t{1} << 20, TLW_SYS_TIMEOUT, tlwparser_cpp::TlwParserLib::kMaxQueuedMsgs},
    };
    for (const Case& c : cases) {
        Bytes block;
        while (block.size() + empty.size() <= c.bytes) block.insert(block.end(), empty.begin(), empty.end());
        // For 1 MiB this is 1048576 / 6 = 174762 frames. For 2048 bytes it is 341 frames, using
        // 2046 bytes.
        const int32_t frames = static_cast<int32_t>(block.size() / empty.size());
        tlwparser_cpp::TlwParserLib parser;
        ASSERT_EQ(parser.StartProtocol(KXRCVR_PROTO_RTCM3), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parser.FeedInput(block.data(), static_cast<uint32_t>(block.size()), 0), c.rc) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parser.MsgCount(), c.queued) << c.what;
        if (c.rc != 0) {
            // The refused count is every frame fed beyond what the queue took.
            const std::string refused = std::to_string(frames - c.queued) + " frames refused";
            EXPECT_NE(err.find(refused), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find("ERROR: KXRCVR_FeedInput() failed, rc=3010\n"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(err, "") << c.what;
        }
        int32_t taken = 0;
        const int32_t no_wait = 0;
        boost::shared_ptr<tlwcpplib::RcvrMsg> m;
        // Draining without waiting stops at the first nonzero return, so taken counts exactly what
        // was queued, with each frame checked to be the empty one.
        while (parser.MsgGet(m, &no_wait) == 0) {
            ASSERT_EQ(Bytes(m->frame, m->frame + m->frame_len), empty);
            ++taken;
        }
        EXPECT_EQ(taken, c.queued) << c.what;
    }
}

TEST(TlwParser, StartProtocolFailureIsReported) {
    tlwparser_cpp::TlwParserLib parser;
    testing::internal::CaptureStderr();
    // Protocol 0 is not accepted: the failure is returned as 1 and also logged to stderr with the
    // system code.
    EXPECT_EQ(parser.StartProtocol(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: KXRCVR_StartProtocol() failed, rc=3003\n");
}

TEST(TlwParser, IdStringFallsBackToNumberAndSubId) {
    KXRCVR_MSG rec;
    rec.protocol_id = 3;  // a protocol without an id formatter
    rec.msg_no = 64;
    rec.sub_id = 1;
    // With no formatter for the protocol, IdString joins msg_no and sub_id with a colon, so 64 and
    // 1 give "64:1". Building the wrapper also sets the source record's protocol_id to -1.
    tlwparser_cpp::TlwRcvrMsg m(rec);
    EXPECT_EQ(rec.protocol_id, -1);
    EXPECT_EQ(m.IdString(), "64:1");
}

TEST(TlwParser, BaseInterfaceDefaults) {
    // The base parser starts no protocol and yields no messages: both calls return 1, and MsgGet
    // clears the pointer it was given.
    tlwcpplib::MsgParser base;
    EXPECT_EQ(base.StartProtocol(14), 1);
    boost::shared_ptr<tlwcpplib::RcvrMsg> m(new tlwcpplib::RcvrMsg);
    EXPECT_EQ(base.MsgGet(m, nullptr), 1);
    EXPECT_FALSE(m);
}

}  // namespace
