// Bit fields, frame peeks, satellite maps and result texts of the RTCM 3 codec.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3_test_util.h"

namespace {

using rtcm3_test::Bytes;
using rtcm3_test::make_frame;

// Tests the RTCM 3 bit primitives and frame helpers. These cover MSB-first field writers and
// readers driven by a byte and bit cursor pair, scaled and sign-magnitude encoders, and frame
// peeks at message number, length and station id. The satellite id maps and the result texts are
// tested too. Writers clear a byte whenever a field enters it at bit 0, but keep any bits before a
// mid-byte cursor. The final test decodes the 1005 example field by field and re-encodes it byte
// for byte with crc24q_append.
TEST(Rtcm3Bits, FieldAtOddCursor) {
    uint8_t buf[8];
    std::memset(buf, 0xFF, sizeof buf);
    int64_t bp = 1;
    int32_t b = 6;
    buf[1] = 0xFC;  // the 6 bits before the cursor are kept
    RTCM_PutBits(buf, &bp, &b, 12, 0xABC);
    // 0xABC is 1010 1011 1100. The bits 10 fill bits 6-7 of byte 1 (0xFC -> 0xFE), 1010 1111
    // becomes byte 2 = 0xAF, and the final 00 starts byte 3.
    EXPECT_EQ(buf[1], 0xFE);  // low 2 bits: 1, 0
    EXPECT_EQ(buf[2], 0xAF);
    EXPECT_EQ(buf[3] & 0xC0, 0x00);
    // The cursor ends 12 bits later, at byte 3, bit 2.
    EXPECT_EQ(bp, 3);
    EXPECT_EQ(b, 2);
    bp = 1;
    b = 6;
    EXPECT_EQ(RTCM_GetBits(buf, &bp, &b, 12), 0xABCu);
    EXPECT_EQ(bp, 3);
    EXPECT_EQ(b, 2);
}

TEST(Rtcm3Bits, ByteIsClearedWhenAFieldEntersIt) {
    uint8_t buf[4];
    std::memset(buf, 0xFF, sizeof buf);
    int64_t bp = 1;
    int32_t b = 0;
    // Entering byte 1 at bit 0 clears all 8 of its bits, not only the 3 written; byte 2 stays
    // untouched.
    RTCM_PutBits(buf, &bp, &b, 3, 0);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0xFF);

    // Width 0 touches neither the buffer nor the cursor.
    std::memset(buf, 0xFF, sizeof buf);
    bp = 2;
    b = 0;
    RTCM_PutBits(buf, &bp, &b, 0, 0);
    RTCM_PutBits64(buf, &bp, &b, 0, 0);
    EXPECT_EQ(buf[2], 0xFF);
    EXPECT_EQ(bp, 2);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(RTCM_GetBits(buf, &bp, &b, 0), 0u);
    EXPECT_EQ(RTCM_GetBits64(buf, &bp, &b, 0), 0u);
    EXPECT_EQ(bp, 2);
}

// Random fields of 1..64 bits written back to back at random starting
// offsets, then read back with both readers.
TEST(Rtcm3Bits, RandomRoundTrips) {
    // A fixed seed makes any failure repeatable.
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 400; ++round) {
        // 1200 bytes leave room for a last field that starts just below byte 1100 and spans up to
        // 64 bits.
        std::vector<uint8_t> buf(1200, 0xA5);
        const int64_t start_byte = static_cast<int64_t>(rng() % 8);
        const int32_t start_bit = static_cast<int32_t>(rng() % 8);
        // Bits behind the cursor of a started byte are 0 (the byte was
        // cleared when its first field entered it); those before it are kept.
        buf[static_cast<size_t>(start_byte)] &= static_cast<uint8_t>(~(0xFFu >> start_bit));
        struct Field {
            int n;
            uint64_t v;
            int kind;
        };
        std::vector<Field> fields;
        int64_t bp = start_byte;
        int32_t b = start_bit;
        while (bp < 1100) {
            const int n = 1 + static_cast<int>(rng() % 64);
            const uint64_t v = rng();
            // kind 1 uses the 32-bit writer and kind 2 uses PutBits32, which applies only when n
            // is 32; every other field goes through PutBits64.
            const int kind = (n <= 32) ? static_cast<int>(rng() % 3) : 0;
            if (kind == 1)
                RTCM_PutBits(buf.data(), &bp, &b, n, static_cast<uint32_t>(v));
            else if (kind == 2 && n == 32)
                RTCM_PutBits32(buf.data(), &bp, &b, v);
            else
                RTCM_PutBits64(buf.data(), &bp, &b, n, v);
            fields.push_back({n, v, kind});
        }
        const int64_t end_byte = bp;
        const int32_t end_bit = b;
        bp = start_byte;
        b = start_bit;
        for (const Field& f : fields) {
            // Only the low n bits of v are expected back; n = 64 is handled separately because a
            // 64-bit shift is undefined.
            const uint64_t want = f.n == 64 ? f.v : (f.v & ((uint64_t{1} << f.n) - 1));
            // Fields of up to 32 bits are read at random by either reader, so both readers decode
            // the same stream.
            if (f.n <= 32 && (rng() & 1)) {
                ASSERT_EQ(RTCM_GetBits(buf.data(), &bp, &b, f.n), static_cast<uint32_t>(want)) << f.n;
            } else {
                ASSERT_EQ(RTCM_GetBits64(buf.data(), &bp, &b, f.n), want) << f.n;
            }
        }
        EXPECT_EQ(bp, end_byte);
        EXPECT_EQ(b, end_bit);
    }
}

TEST(Rtcm3Bits, ScaledAndSignMagnitude) {
    struct Case {
        int n;
        double value;
        double res;
        uint32_t code;
    };
    // clang-format off
    const Case cases[] = {
        {8, 1.0, 0.1, 10},       {8, 12.8, 0.1, 0x80},    {8, -12.7, 0.1, 0x81},
        {8, -12.8, 0.1, 0x80},   {8, -0.25, 0.1, 0xFE},   {8, -0.26, 0.1, 0xFD},
        {8, -0.25, 1.0, 0x00},   {16, 3e12, 1.0, 0x8000}, {8, std::nan(""), 1.0, 0x80},
        {32, 2147483647.0, 1.0, 0x7FFFFFFF},              {32, -2147483648.0, 1.0, 0x80000000},
        {1, 0.4, 1.0, 0},        {1, 0.6, 1.0, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        uint8_t buf[8] = {};
        int64_t bp = 0;
        int32_t b = 0;
        // Each case takes exactly n bits and stores value/res rounded: 1.0/0.1 -> 10 and -12.7/0.1
        // -> -127 = 0x81. -2.5 gives 0xFE (-2) and -2.6 gives 0xFD (-3), so halves round upward.
        // Out-of-range values and NaN give the lone sign-bit code, 0x80 or 0x8000.
        RTCM_PutScaled(buf, &bp, &b, c.n, c.value, c.res);
        EXPECT_EQ(bp * 8 + b, c.n);
        bp = 0;
        b = 0;
        EXPECT_EQ(RTCM_GetBits(buf, &bp, &b, c.n), c.code) << c.value << "/" << c.res << " in " << c.n;
    }
    const struct {
        int v;
        uint32_t code;
    } sm[] = {{0, 0x00}, {5, 0x05}, {-5, 0x15}, {15, 0x0F}, {-15, 0x1F}, {17, 0x01}};
    for (const auto& c : sm) {
        uint8_t buf[2] = {};
        int64_t bp = 0;
        int32_t b = 0;
        // The sign is the top of the 5 bits and the magnitude the low 4: -5 -> 0x10 | 5 = 0x15,
        // and 17 keeps only 17 & 15 = 1.
        RTCM_PutSignMag5(buf, &bp, &b, c.v);
        EXPECT_EQ(bp * 8 + b, 5);
        bp = 0;
        b = 0;
        EXPECT_EQ(RTCM_GetBits(buf, &bp, &b, 5), c.code) << c.v;
    }
    // The top bit of the n-bit value is the sign: 0xFFF in 12 bits is -1, and bit 37 alone in 38
    // bits is -2^37.
    EXPECT_EQ(RTCM_SignExtend(0xFFF, 12), -1);
    EXPECT_EQ(RTCM_SignExtend(0x7FF, 12), 2047);
    EXPECT_EQ(RTCM_SignExtend64(uint64_t{1} << 37, 38), -(int64_t{1} << 37));
}

TEST(Rtcm3Frame, MessageNumberLengthAndStationId) {
    // The second make_frame argument fills the 6 reserved bits in front of the length.
    Bytes f = make_frame(rtcm3_test::make_payload(1077, 20, 1), 0x2A);
    EXPECT_EQ(RTCM_PeekMsgNumber(f.data()), 1077);
    int32_t msg = -1;
    EXPECT_EQ(RTCM_GetMsgNumber(f.data(), &msg), 0);
    EXPECT_EQ(msg, 1077);
    EXPECT_EQ(RTCM_GetMsgNumber(f.data(), nullptr), 0);

    // The length is rewritten, the reserved bits 101010 stay.
    EXPECT_EQ(RTCM_SetFrameLength(f.data(), 0x2F1), 0);
    // 0x2F1 >> 8 = 2 goes into the low 2 bits of byte 1 below 0x2A << 2, and the low byte 0xF1
    // fills byte 2.
    EXPECT_EQ(f[1], (0x2A << 2) | 0x02);
    EXPECT_EQ(f[2], 0xF1);
    EXPECT_EQ(RTCM_FrameLength(f.data()), 0x2F1);

    const Bytes empty = make_frame({});
    // An empty payload reads as message number 0, which has no station id, so RTCM_ERR_TYPE.
    EXPECT_EQ(RTCM_PeekMsgNumber(empty.data()), 0);
    msg = -1;
    EXPECT_EQ(RTCM_GetMsgNumber(empty.data(), &msg), 0);
    EXPECT_EQ(msg, 0);
    uint16_t sta = 0;
    EXPECT_EQ(RTCM_GetStationId(empty.data(), &sta), RTCM_ERR_TYPE);

    Bytes bad = f;
    bad[0] = 0xD2;
    EXPECT_EQ(RTCM_PeekMsgNumber(bad.data()), RTCM_ERR_PREAMBLE);
    EXPECT_EQ(RTCM_GetMsgNumber(bad.data(), &msg), RTCM_ERR_PREAMBLE);
    EXPECT_EQ(RTCM_SetFrameLength(bad.data(), 3), RTCM_ERR_PREAMBLE);
    EXPECT_EQ(RTCM_GetStationId(bad.data(), &sta), RTCM_ERR_PREAMBLE);

    // Station id 0xABC placed behind the skipped bits of each message kind.
    const struct {
        int msg;
        int skip;
        int rc;
    } cases[] = {
        {1004, 0, 0},
        {1012, 0, 0},
        {1029, 0, 0},
        {1033, 0, 0},
        {1077, 0, 0},
        {1137, 0, 0},
        {24, 0, 0},
        {1014, 17, 0},
        {1031, 17, 0},
        {1015, 36, 0},
        {1018, 36, 0},
        {1030, 20, 0},
        {1037, 33, 0},
        {1039, 33, 0},
        {1019, 0, RTCM_ERR_TYPE},
        {1036, 0, RTCM_ERR_TYPE},
        {1078, 0, RTCM_ERR_TYPE},
        {1070, 0, RTCM_ERR_TYPE},
        {4090, 0, RTCM_ERR_TYPE},
    };
    for (const auto& c : cases) {
        uint8_t pay[16] = {};
        int64_t bp = 0;
        int32_t b = 0;
        // The skip bits are all set, so a wrong offset would read ones instead of 0xABC.
        RTCM_PutBits(pay, &bp, &b, 12, static_cast<uint32_t>(c.msg));
        RTCM_PutBits64(pay, &bp, &b, c.skip, ~uint64_t{0});
        RTCM_PutBits(pay, &bp, &b, 12, 0xABC);
        const Bytes fr = make_frame(Bytes(pay, pay + sizeof pay));
        sta = 0;
        EXPECT_EQ(RTCM_GetStationId(fr.data(), &sta), c.rc) << c.msg;
        if (c.rc == 0) {
            EXPECT_EQ(sta, 0xABC) << c.msg;
        }
    }
    // A payload too short for the field is refused instead of read past.
    const Bytes shortf = make_frame({0x3F, 0x00});
    // 0x3F, 0x00 give message number 1008 in the first 12 bits, but the 16-bit payload ends before
    // bits 12-23; with a null output the call returns 0.
    EXPECT_EQ(RTCM_GetStationId(shortf.data(), &sta), RTCM_ERR_LENGTH);
    EXPECT_EQ(RTCM_GetStationId(shortf.data(), nullptr), 0);
}

TEST(Rtcm3Frame, SatelliteMaps) {
    const struct {
        int prn, obs;
    } obs[] = {{1, 1},    {32, 32},   {39, 39},  {40, 40},  {120, 40},
               {138, 58}, {139, 139}, {193, 59}, {197, 63}, {198, 198}};
    for (const auto& c : obs) {
        // PRN 1-39 keep their number, 120-138 become 40-58, and 193-197 become 59-63; 40, 139 and
        // 198 pass through unchanged.
        EXPECT_EQ(RTCM_PrnToObsSatId(c.prn), c.obs) << c.prn;
        // The reverse is checked only inside the mapped ranges, since PRN 40 and PRN 120 share id
        // 40.
        if (c.prn < 40 || (c.prn >= 120 && c.prn <= 138) || (c.prn >= 193 && c.prn <= 197)) {
            EXPECT_EQ(RTCM_ObsSatIdToPrn(c.obs), c.prn) << c.obs;
        }
    }
    const struct {
        int gnss, prn, id;
    } eph[] = {{0, 1, 1},     {0, 32, 32}, {0, 193, 59}, {0, 197, 63},  {0, 198, 54},  {0, 202, 58},
               {0, 203, 203}, {4, 193, 1}, {4, 202, 10}, {4, 203, 203}, {1, 193, 193}, {2, 7, 7}};
    for (const auto& c : eph) {
        // For gnss 0, PRN 193-197 map to 59-63 and 198-202 to 54-58; for gnss 4, 193-202 map to
        // 1-10; PRN 203 and gnss 1 and 2 are left unchanged.
        EXPECT_EQ(RTCM_PrnToEphSatId(c.gnss, c.prn), c.id) << c.gnss << "/" << c.prn;
        if (c.id != c.prn) {
            EXPECT_EQ(RTCM_EphSatIdToPrn(c.gnss, c.id), c.prn);
        }
    }
    // Ids outside the mapped ranges come back unchanged.
    EXPECT_EQ(RTCM_EphSatIdToPrn(0, 33), 33);
    EXPECT_EQ(RTCM_EphSatIdToPrn(4, 11), 11);
}

TEST(Rtcm3Frame, ResultTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {-100, "wrong preamble"},
        {-200, "inconsistent length"},
        {-300, "inconsistent type"},
        {-301, "inconsistent sub-type"},
        {-302, "inconsistent sub-sub-type"},
        {-400, "error in data"},
        {-401, "invalid time"},
        {-402, "invalid degree/order"},
        {-403, "invalid number of layers"},
        {-404, "invalid aux station"},
        {-500, "version error"},
        {-600, "no frequency"},
        {-700, "CRC checksum error"},
        {-800, "msg type not supported"},
        {-900, "unexpected TimeFrame type"},
        {-20, "unknown error"},
        {1, "unknown error"},
        {-101, "unknown error"},
    };
    // Codes without a text, positive ones and -101 included, give "unknown error".
    for (const auto& c : cases) EXPECT_STREQ(RTCM_ErrorText(c.code), c.text) << c.code;
}

// The example 1005 frame of the RTCM 3 standard: station 2003.
TEST(Rtcm3Frame, Example1005DecodesAndReencodes) {
    const Bytes frame = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                         0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    ASSERT_EQ(crc24q(frame.data(), frame.size()), 0);
    struct Field {
        int n;
        uint64_t v;
    };
    // 168 bits in total: 6 reserved, 10 length, 12 message number, 12 station, then the remaining
    // fields, with the 38-bit ECEF coordinates at indices 9, 12 and 14.
    const int widths[] = {6, 10, 12, 12, 6, 1, 1, 1, 1, 38, 1, 1, 38, 2, 38};
    std::vector<Field> fields;
    int64_t bp = 1;
    int32_t b = 0;
    for (int n : widths) fields.push_back({n, RTCM_GetBits64(frame.data(), &bp, &b, n)});
    // Reading starts at byte 1, behind the preamble, and 168 bits later reaches byte 22, the end
    // of the 19-byte payload.
    EXPECT_EQ(bp, 3 + 19);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(fields[1].v, 19u);
    EXPECT_EQ(fields[2].v, 1005u);
    EXPECT_EQ(fields[3].v, 2003u);
    uint16_t sta = 0;
    EXPECT_EQ(RTCM_GetStationId(frame.data(), &sta), 0);
    EXPECT_EQ(sta, 2003);
    // ECEF in 0.1 mm: 1114104.5999, -4850729.7108, 3975521.4643 m.
    EXPECT_EQ(RTCM_SignExtend64(fields[9].v, 38), 11141045999);
    EXPECT_EQ(RTCM_SignExtend64(fields[12].v, 38), -48507297108);
    EXPECT_EQ(RTCM_SignExtend64(fields[14].v, 38), 39755214643);

    std::vector<uint8_t> out(RTCM3_MAX_FRAME, 0xEE);
    out[0] = RTCM3_PREAMBLE;
    bp = 1;
    b = 0;
    for (const Field& f : fields) RTCM_PutBits64(out.data(), &bp, &b, f.n, f.v);
    // b must be 0 so that the payload ends on a byte boundary before the CRC.
    ASSERT_EQ(b, 0);
    // crc24q_append adds 3 CRC bytes after bp bytes and returns the new length, 25 here.
    const int len = crc24q_append(out.data(), static_cast<int>(bp));
    out.resize(static_cast<size_t>(len));
    EXPECT_EQ(out, frame);
}

}  // namespace
