// Framing of encoded TESK messages: 4090.7 and 4090.9 frames that the RTCM
// side takes apart again, the container byte, and the LBPF frame with its
// CRC-32, time and sequence counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rcvr_in.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_frame.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/tesk_framing.h"

namespace {

// UTC 2024-01-01 00:00:00, GPS-UTC 18 s.
constexpr int64_t kUtc = 1704067200;
constexpr uint64_t kGpsMs = (static_cast<uint64_t>(kUtc) - 315964800u + 18u) * 1000u;

struct FramingFixture : ::testing::Test {
    TLWManualClock clock{0, TLWUtcTime{kUtc, 0}};
    TLWClockScope scope{&clock};
    TESK_ENC_MSG inst{};
    TESK_HANDLE* h = nullptr;

    void SetUp() override { ASSERT_EQ(tesk_handle_malloc_handle(&h), 0); }
    void TearDown() override {
        tesk_enc_msg_free_framed(&inst);
        for (auto*& b : inst.encoded) bitbuf_free(&b);
        EXPECT_EQ(tesk_handle_free_handle(&h), 0);
    }
    // A TESK message of `bits` bits in a buffer of `size` bytes: message
    // number 2 in its first bits (esc(2, +1, 5) of 1: "01" then "00001"), the
    // rest a byte pattern.
    BITBUF* message(int level, int bits, int size) {
        BITBUF*& b = inst.encoded[level];
        EXPECT_EQ(bitbuf_malloc(&b, size), 0);
        for (int i = 0; i < (bits + 7) / 8; ++i) b->data[i] = static_cast<uint8_t>(0x5A + 3 * i);
        if (bits >= 8) b->data[0] = 0x41;  // 01 00001 0: ZM002
        b->byte_pos = bits / 8;
        b->bit_pos = bits % 8;
        if (bits % 8) b->data[bits / 8] &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
        b->used = bits;
        return b;
    }
    void add_framing_record() {
        h->framing = static_cast<TESK_FRAMING*>(calloc(1, sizeof(TESK_FRAMING)));
        h->framing->routing_id = 0x21;
        h->framing->source_id = 0x42;
        h->framing->priority[1] = 7;
        h->framing->msg_byte[1] = 0x99;
        h->framing->sequence = 0xFFFF;
    }
    const BITBUF* framed(int level) const { return inst.framed[level]; }
};

std::vector<uint8_t> bytes_of(const BITBUF* b) { return {b->data, b->data + (b->byte_pos * 8 + b->bit_pos + 7) / 8}; }

// A frame is valid RTCM 3: preamble, length, CRC-24Q, message 4090 of the
// sub-type.
void expect_rtcm_frame(const std::vector<uint8_t>& f, int subtype) {
    ASSERT_GE(f.size(), 6u);
    ASSERT_EQ(f[0], RTCM3_PREAMBLE);
    const int n = RTCM_FrameLength(f.data());
    ASSERT_EQ(static_cast<size_t>(n + 6), f.size());
    const int crc = crc24q(f.data(), static_cast<size_t>(n + 3));
    EXPECT_EQ(static_cast<uint32_t>(crc), (uint32_t{f[n + 3]} << 16) | (uint32_t{f[n + 4]} << 8) | f[n + 5]);
    int st = 0;
    ASSERT_EQ(RTCM_Get4090SubType(f.data(), &st), 0);
    EXPECT_EQ(st, subtype);
}

// Takes the TESK message (message number 2) out of a 4090 frame.
int unwrap(std::vector<uint8_t>& f, int sub, std::vector<uint8_t>* tesk) {
    const int32_t n = static_cast<int32_t>(f.size());
    BITBUF frame{f.data(), n, n * 8, n * 8, 0, 0};
    BITBUF* out = nullptr;
    if (bitbuf_malloc(&out, 1100) != 0) return -1;
    const int rc = sub == 7 ? RTCM_4090_7_TO_TESK(out, &frame, 2) : RTCM_4090_9_TO_TESK(out, &frame, 2);
    tesk->assign(out->data, out->data + out->size);
    bitbuf_free(&out);
    return rc;
}

}  // namespace

TEST_F(FramingFixture, Rtcm4090FramesUnwrapToTheMessage) {
    for (int bits : {8, 100, 1000 * 8}) {
        for (int sub : {7, 9}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, sub-type " << sub);
            message(0, bits, 1100);
            const std::vector<uint8_t> msg(inst.encoded[0]->data, inst.encoded[0]->data + (bits + 7) / 8);
            ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, sub == 7 ? TESK_FRAME_4090_7 : TESK_FRAME_4090_9, 1100,
                                                   h, 0, 0),
                      0);
            EXPECT_EQ(inst.framed_levels & 1, 1);
            std::vector<uint8_t> f = bytes_of(framed(0));
            expect_rtcm_frame(f, sub);
            EXPECT_EQ(f.size(), msg.size() + 8);
            std::vector<uint8_t> tesk;
            EXPECT_EQ(unwrap(f, sub, &tesk), 0);
            EXPECT_EQ(std::vector<uint8_t>(tesk.begin(), tesk.begin() + static_cast<long>(msg.size())), msg);
        }
    }
}

// The frames of both sub-types, with noise around them, go through the RTCM 3
// input parser: it finds each with a valid CRC-24Q, as message 4090 of its
// sub-type, byte for byte, and the unwrapped payload is the message.
TEST_F(FramingFixture, FramesPassTheRtcmInputParser) {
    struct Sent {
        int sub;
        std::vector<uint8_t> frame, msg;
    };
    std::vector<Sent> sent;
    std::vector<uint8_t> stream = {0xD3, 0x00, 0x01, 0x55};  // false sync, then the frames
    for (int bits : {100, 1000 * 8}) {
        for (int sub : {7, 9}) {
            message(0, bits, 1100);
            Sent s{sub, {}, {inst.encoded[0]->data, inst.encoded[0]->data + (bits + 7) / 8}};
            ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, sub == 7 ? TESK_FRAME_4090_7 : TESK_FRAME_4090_9, 1100,
                                                   h, 0, 0),
                      0);
            s.frame = bytes_of(framed(0));
            stream.insert(stream.end(), s.frame.begin(), s.frame.end());
            stream.push_back(0x00);
            sent.push_back(std::move(s));
        }
    }
    int32_t in = -1;
    ASSERT_EQ(KXRCVR_CreateInput(&in), 0);
    ASSERT_EQ(KXRCVR_StartProtocol(in, KXRCVR_PROTO_RTCM3), 0);
    ASSERT_EQ(KXRCVR_FeedInput(in, stream.data(), static_cast<int64_t>(stream.size()), 0), 0);
    for (const Sent& s : sent) {
        SCOPED_TRACE(testing::Message() << s.msg.size() << " bytes, sub-type " << s.sub);
        KXRCVR_MSG got;
        int32_t wait = 0;
        ASSERT_EQ(KXRCVR_MsgGet(in, &got, &wait), 0);
        EXPECT_EQ(got.protocol_id, KXRCVR_PROTO_RTCM3);
        EXPECT_EQ(got.msg_no, 4090);
        EXPECT_EQ(got.sub_id & 0x0F, s.sub);
        std::vector<uint8_t> f(got.frame, got.frame + got.frame_len);
        KXRCVR_MsgRelease(in, &got);
        EXPECT_EQ(f, s.frame);
        std::vector<uint8_t> tesk;
        ASSERT_EQ(unwrap(f, s.sub, &tesk), 0);
        EXPECT_EQ(std::vector<uint8_t>(tesk.begin(), tesk.begin() + static_cast<long>(s.msg.size())), s.msg);
    }
    KXRCVR_MSG none;
    int32_t wait = 0;
    EXPECT_NE(KXRCVR_MsgGet(in, &none, &wait), 0);
    KXRCVR_ReleaseInput(&in);
}

TEST_F(FramingFixture, ContainerByte) {
    // Alone: the framed buffer holds 0 and the message; the message stays.
    message(1, 20, 16);
    ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 1, TESK_FRAME_CONTAINER, 16, h, 0, 0), 0);
    EXPECT_EQ(inst.framed_levels, 1 << 1);
    const std::vector<uint8_t> f = bytes_of(framed(1));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(std::memcmp(f.data() + 1, inst.encoded[1]->data, 3), 0);
    EXPECT_EQ(framed(1)->byte_pos * 8 + framed(1)->bit_pos, 28);
    EXPECT_EQ(inst.encoded[1]->used, 20);

    // With 4090.9 the byte goes into the message itself, and the frame's
    // container byte 0 lets the reader check the message number after it.
    message(2, 100, 64);
    ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 2, TESK_FRAME_CONTAINER | TESK_FRAME_4090_9, 64, h, 0, 0), 0);
    EXPECT_EQ(inst.encoded[2]->used, 108);
    EXPECT_EQ(inst.encoded[2]->data[0], 0);
    std::vector<uint8_t> f9 = bytes_of(framed(2));
    expect_rtcm_frame(f9, 9);
    EXPECT_EQ(RTCM_FrameLength(f9.data()), 14 + 2);
    std::vector<uint8_t> tesk;
    EXPECT_EQ(unwrap(f9, 9, &tesk), 0);

    // A message filling its buffer to the last byte has no room left.
    message(3, 16 * 8 - 4, 16);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 3, TESK_FRAME_CONTAINER | TESK_FRAME_4090_9, 64, h, 0, 0),
              BITBUF_ERR_SPACE);
    message(4, 16 * 8, 16);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 4, TESK_FRAME_CONTAINER, 16, h, 0, 0), BITBUF_ERR_SPACE);
}

TEST_F(FramingFixture, LbpfFrame) {
    add_framing_record();
    message(0, 80, 64);  // 10 bytes
    ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, TESK_FRAME_CONTAINER | TESK_FRAME_LBPF, 64, h, 0, 0), 0);
    std::vector<uint8_t> f = bytes_of(framed(0));
    ASSERT_EQ(f.size(), static_cast<size_t>(TESK_LBPF_HEAD + 11 + TESK_LBPF_TAIL));
    // clang-format off
    const std::vector<uint8_t> head = {
        0xFE, 0xFF, 0x01, 0x00, 17,
        static_cast<uint8_t>(kGpsMs >> 40), static_cast<uint8_t>(kGpsMs >> 32), static_cast<uint8_t>(kGpsMs >> 24),
        static_cast<uint8_t>(kGpsMs >> 16), static_cast<uint8_t>(kGpsMs >> 8), static_cast<uint8_t>(kGpsMs),
        0xFF, 0xFF, 0x00, 0x06, 0x21, 0x42, 7, 0x99,
        0x00, 0x41};  // container byte, then the message
    // clang-format on
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(head.size())), head);
    // CRC-32 computed independently (bitwise, reflected 0xEDB88320).
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < f.size() - 5; ++i) {
        crc ^= f[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const size_t t = f.size() - 5;
    EXPECT_EQ(f[t] | (f[t + 1] << 8) | (f[t + 2] << 16) | (static_cast<uint32_t>(f[t + 3]) << 24), crc);
    EXPECT_EQ(f.back(), 0xFF);

    // The next frame carries the next count (wrapping at 16 bits), and a
    // 4090.7 frame in front stays in the buffer.
    message(0, 100, 64);
    ASSERT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, TESK_FRAME_4090_7 | TESK_FRAME_LBPF, 64, h, 0, 0), 0);
    f = bytes_of(framed(0));
    ASSERT_EQ(f.size(), 21u + TESK_LBPF_HEAD + 13 + TESK_LBPF_TAIL);
    expect_rtcm_frame(std::vector<uint8_t>(f.begin(), f.begin() + 21), 7);
    EXPECT_EQ(f[21 + 11], 0x00);
    EXPECT_EQ(f[21 + 12], 0x00);
    EXPECT_EQ(f[21 + 4], 13 + 6);
    EXPECT_EQ(h->framing->sequence, 1);
}

TEST_F(FramingFixture, Refusals) {
    EXPECT_EQ(tesk_AddFramingToTeskMessage(nullptr, 2, 0, 0, 64, h, 0, 0), 0);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, TESK_FRAME_4090_7, 64, h, 0, 0), TESK_ERR_BUFFER);
    message(0, 100, 64);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 25, TESK_FRAME_4090_7, 64, h, 0, 0), TESK_ERR_BUFFER);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 0, TESK_FRAME_LBPF, 64, h, 0, 0), TESK_ERR_QUORVEL_HANDLE);
    add_framing_record();
    // The LBPF frame does not fit a framed buffer of 30 bytes.
    message(1, 100, 64);
    EXPECT_EQ(tesk_AddFramingToTeskMessage(&inst, 2, 1, TESK_FRAME_LBPF, 30, h, 0, 0), BITBUF_ERR_SPACE);
    EXPECT_EQ(inst.framed_levels, 0);
    EXPECT_EQ(h->framing->sequence, 0xFFFF);
}
