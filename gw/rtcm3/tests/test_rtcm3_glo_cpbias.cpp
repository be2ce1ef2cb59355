/*
 * Tests the encoder for message 1230 records. A record holds a station, an indicator bit, a
 * four-bit mask and four biases counted in 0.02 m units. The tests check it against hand-built
 * payloads, against biases the 16-bit fields cannot hold, and against recorded frames. make_rec
 * fills a record, and encode runs RTCM_GLO_CPBIAS_TO_1230 and trims the buffer to the returned
 * length. decode reads a frame back field by field, so each recorded frame can be decoded,
 * re-encoded and compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3_scan.h"
#include "rtcm3_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

RTCM_GLO_CPBIAS make_rec(uint16_t station, uint8_t ind, uint8_t mask, double b0, double b1, double b2, double b3) {
    RTCM_GLO_CPBIAS r{};
    r.station_id = station;
    r.cpb_indicator = ind;
    r.fdma_mask = mask;
    r.bias[0] = b0;
    r.bias[1] = b1;
    r.bias[2] = b2;
    r.bias[3] = b3;
    return r;
}

Bytes encode(const RTCM_GLO_CPBIAS& r) {
    // Eight bytes of 0xAA lie beyond the largest frame, so any byte the encoder leaves unwritten
    // inside its reported length shows up as a mismatch. A result of zero or less gives an empty
    // vector, which no expected frame equals.
    Bytes buf(RTCM_1230_MAX_FRAME + 8, 0xAA);
    const int n = RTCM_GLO_CPBIAS_TO_1230(&r, buf.data());
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Reads a whole frame of message 1230 back into a record, field by field.
bool decode(const Bytes& f, RTCM_GLO_CPBIAS* r) {
    // Ten bytes is the smallest frame: 3 header bytes, a 4-byte body with mask 0 and 3 CRC bytes.
    if (f.size() < 10 || f[0] != 0xD3) return false;
    int64_t bp = 1;
    int32_t bi = 0;
    RTCM_GetBits(f.data(), &bp, &bi, 6);
    // The 10-bit length counts only the body, so a whole frame is len + 6 bytes; mask 9, for
    // example, gives len 8 and a 14-byte frame.
    const size_t len = RTCM_GetBits(f.data(), &bp, &bi, 10);
    if (len + 6 != f.size() || RTCM_GetBits(f.data(), &bp, &bi, 12) != 1230) return false;
    *r = RTCM_GLO_CPBIAS{};
    r->station_id = static_cast<uint16_t>(RTCM_GetBits(f.data(), &bp, &bi, 12));
    r->cpb_indicator = static_cast<uint8_t>(RTCM_GetBits(f.data(), &bp, &bi, 1));
    // These three bits are read past and not kept, so recorded frames re-encode identically only
    // if the encoder writes them as they stood, zero here.
    RTCM_GetBits(f.data(), &bp, &bi, 3);
    r->fdma_mask = static_cast<uint8_t>(RTCM_GetBits(f.data(), &bp, &bi, 4));
    // The record was zeroed first, so biases whose mask bits are clear stay 0.0. Mask bit 3
    // belongs to bias[0] and bit 0 to bias[3]; mask 6, for example, carries bias[1] then bias[2],
    // each a signed 16-bit count of 0.02 m.
    for (int k = 0; k < 4; ++k)
        if ((r->fdma_mask >> (3 - k)) & 1)
            r->bias[k] = RTCM_SignExtend(RTCM_GetBits(f.data(), &bp, &bi, 16), 16) * 0.02;
    return true;
}

// Worked case: 0.03 m / 0.02 = 1.5 rounds half up to 2, and -1.5 rounds to -1. Mask 9 (binary
// 1001) sends only bias[0] and bias[3], so the 7s are dropped and the payload is 4 + 2·2 = 8
// bytes. Station 4100 keeps its low 12 bits, 4, and mask 0xF2 keeps 2, so only bias[2] goes out.
// In the last case 1.0 m is 50 units and -1.02 m is -51.
TEST(Rtcm1230, FramesByteForByte) {
    struct Case {
        const char* what;
        RTCM_GLO_CPBIAS rec;
        Bytes payload;  // behind the 3-byte header, without the CRC
    };
    // clang-format off
    const Case cases[] = {
        {"mask 9, +-0.03 m -> codes 2 and -1", make_rec(0, 0, 9, 0.03, 7, 7, -0.03),
         {0x4C, 0xE0, 0x00, 0x09, 0x00, 0x02, 0xFF, 0xFF}},
        {"mask 15, zero biases", make_rec(0, 1, 15, 0, 0, 0, 0),
         {0x4C, 0xE0, 0x00, 0x8F, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mask 0", make_rec(0, 0, 0, 1, 2, 3, 4), {0x4C, 0xE0, 0x00, 0x00}},
        {"station 4100 -> 4, bits above 3 ignored", make_rec(4100, 0, 0xF2, 0, -655.34, 655.34, 0),
         {0x4C, 0xE0, 0x04, 0x02, 0x7F, 0xFF}},
        {"L1 P and L2 C/A", make_rec(7, 1, 6, 0, 1.0, -1.02, 0),
         {0x4C, 0xE0, 0x07, 0x86, 0x00, 0x32, 0xFF, 0xCD}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A single length byte is enough because every payload here is under 256 bytes, so the
        // reserved bits and the top two length bits are zero.
        Bytes want = {0xD3, 0x00, static_cast<uint8_t>(c.payload.size())};
        want.insert(want.end(), c.payload.begin(), c.payload.end());
        // The CRC-24Q covers header and payload and is appended most significant byte first.
        const uint32_t crc = crc24q(want.data(), want.size());
        want.push_back(static_cast<uint8_t>(crc >> 16));
        want.push_back(static_cast<uint8_t>(crc >> 8));
        want.push_back(static_cast<uint8_t>(crc));
        EXPECT_EQ(encode(c.rec), want);
    }
    // The first case as a whole frame, CRC included.
    EXPECT_EQ(encode(make_rec(0, 0, 9, 0.03, 0, 0, -0.03)),
              (Bytes{0xD3, 0x00, 0x08, 0x4C, 0xE0, 0x00, 0x09, 0x00, 0x02, 0xFF, 0xFF, 0x1F, 0x88, 0x17}));
}

// A bias the 16-bit field cannot carry is refused instead of wrapped into
// one of the opposite sign.
TEST(Rtcm1230, BiasBeyondFieldRefused) {
    uint8_t buf[RTCM_1230_MAX_FRAME];
    // -655.35 m still rounds (half up) to the field's -655.34 m.
    const double bad[] = {655.35, -655.37, 1000.0, NAN, INFINITY};
    for (double b : bad) {
        SCOPED_TRACE(b);
        RTCM_GLO_CPBIAS r = make_rec(1, 0, 9, 0, 0, 0, b);
        EXPECT_EQ(RTCM_GLO_CPBIAS_TO_1230(&r, buf), RTCM_ERR_DATA);
        // Mask 8 carries bias[0] alone, so the bad bias[3] is never looked at and the frame is 3 +
        // 4 + 2 + 3 = 12 bytes.
        r.fdma_mask = 8;  // the bad bias is not in the mask
        EXPECT_EQ(RTCM_GLO_CPBIAS_TO_1230(&r, buf), 12);
    }
    int32_t code = 0;
    // ±655.34 m is the largest magnitude accepted, as ±32767 units.
    ASSERT_TRUE(RTCM_GloCpBiasCode(655.34, &code));
    EXPECT_EQ(code, 32767);
    ASSERT_TRUE(RTCM_GloCpBiasCode(-655.34, &code));
    EXPECT_EQ(code, -32767);
}

// The 1230 frames of real recordings, read into records and written again,
// come out byte for byte.
TEST(Rtcm1230, RecordedFramesReencodeIdentically) {
    int seen = 0;
    for (const char* file : {"hiroshima-20221213-010900.rtcm", "pyrtcm-1230.bin", "pyrtcm-NTRIP-USCL00CHL0.log"}) {
        rtcm3_test::Bytes data;
        // A recording that cannot be read is passed over; the skip below handles the case where
        // none yields a frame.
        if (!rtcm3_test::read_file(rtcm3_test::testdata_path(file), &data)) continue;
        for (const Bytes& f : rtcm3_test::scan_frames(data)) {
            if (RTCM_PeekMsgNumber(f.data()) != 1230) continue;
            RTCM_GLO_CPBIAS r;
            ASSERT_TRUE(decode(f, &r)) << file;
            EXPECT_EQ(encode(r), f) << file;
            ++seen;
        }
    }
    if (seen == 0) GTEST_SKIP() << "no recording with message 1230 in the shared test data";
    // Once any recording supplies frames of 1230, at least 8 of them are expected.
    EXPECT_GE(seen, 8);
}

}  // namespace
