// Message 4090: sub-type reader with escapes, delta transformation, TESK
// carriers with their length and size checks, and the orbit and clock
// polynomial set.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_result.h"
#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3_eph_test_util.h"

using namespace rtcm3_eph_test;

namespace {

// Tests the message 4090 codec using hand-built frames. frame_with allocates payload_len payload
// bytes plus the 3-byte header and 3-byte CRC. It writes the listed fields back to back from
// payload bit 0, with the first field taking width_first bits, then sets the CRC. Later put_bits
// offsets therefore count payload bits, and any later put_bits needs another fix_crc. Buf pairs a
// BITBUF with its own zeroed vector, giving size in bytes and capacity in bits. precise_set
// supplies a GPS polynomial set that each encoder test copies and then changes one field at a
// time.
Bytes frame_with(int payload_len, std::initializer_list<std::pair<int, uint32_t>> fields, int width_first = 12) {
    Bytes f(static_cast<size_t>(payload_len) + 6, 0);
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>((payload_len >> 8) & 3);
    f[2] = static_cast<uint8_t>(payload_len & 0xFF);
    int pos = 0;
    bool first = true;
    for (const auto& [width, value] : fields) {
        put_bits(f, pos, first ? width_first : width, value);
        pos += first ? width_first : width;
        first = false;
    }
    fix_crc(f);
    return f;
}

// A bit buffer over a vector.
struct Buf {
    explicit Buf(size_t n) : bytes(n, 0) {
        b.data = bytes.data();
        b.size = static_cast<int32_t>(n);
        b.capacity = static_cast<int32_t>(n * 8);
    }
    std::vector<uint8_t> bytes;
    BITBUF b{};
};

TEST(Msg4090, SubTypeReader) {
    struct Case {
        Bytes f;
        int rc, subtype;
    } cases[] = {
        {frame_with(10, {{12, 4090}, {4, 15}, {4, 0}, {4, 3}}), 0, 35},
        {frame_with(10, {{12, 4090}, {4, 15}, {4, 4}}), 0, 35},
        {frame_with(10, {{12, 4090}, {4, 7}}), 0, 7},
        {frame_with(27, {{12, 4092}, {4, 1}}), 0, 1},
        {frame_with(26, {{12, 4092}, {4, 1}}), -300, -1},
        {frame_with(10, {{12, 1019}, {4, 1}}), -300, -1},
        {frame_with(0, {}), -300, -1},
    };
    for (auto& c : cases) {
        int st = -1;
        // Every failing case leaves st at -1. After the escape value 15, two different bit layouts
        // are both expected to give sub-type 35. Message 4092 is accepted with a 27-byte payload
        // but refused with -300 at 26 bytes.
        EXPECT_EQ(RTCM_Get4090SubType(c.f.data(), &st), c.rc);
        EXPECT_EQ(st, c.subtype);
    }
    Bytes bad = cases[0].f;
    bad[0] = 0xD2;
    // With the preamble byte changed to 0xD2 the reader returns -100, here called with a null
    // output pointer.
    EXPECT_EQ(RTCM_Get4090SubType(bad.data(), nullptr), -100);
}

TEST(Msg4090, DeltaTransformation) {
    const int64_t lat = 3181818181LL;  // 35.0 deg / 1.1e-8
    Bytes f = frame_with(27, {{12, 4090}, {4, 1}, {8, 7}, {32, 0xA5A5A5A5u}});
    // latitude 34 bits, longitude 35, height 25, deltas 20, 20, 26.
    put_bits(f, 56, 2, static_cast<uint32_t>(lat >> 32));
    // The 34-bit latitude is split into its top 2 bits at 56 and its low 32 at 58; lat >> 32 is 0
    // here because 3181818181 is below 2^32.
    put_bits(f, 58, 32, static_cast<uint32_t>(lat));
    put_bits(f, 90, 3, 7);  // longitude negative: top bits
    // Three plus 32 set bits form the 35-bit pattern of -1, which scales to -1.1e-8 deg.
    put_bits(f, 93, 32, 0xFFFFFFFFu);
    // The 12.345 m expectation shows the height unit is 1 mm.
    put_bits(f, 125, 25, 12345);
    // 2^20 - 10 is -10 in 20-bit two's complement; at 3e-5 arcsec per unit that is -3e-4 arcsec,
    // and the +10 of dlon gives +3e-4.
    put_bits(f, 150, 20, (1u << 20) - 10);
    put_bits(f, 170, 20, 10);
    // All 26 bits set is -1, so dh = -0.001 m.
    put_bits(f, 190, 26, (1u << 26) - 1);
    // The direct put_bits calls invalidate the CRC that frame_with set.
    fix_crc(f);
    RTCM_DELTATRAFO d{};
    ASSERT_EQ(RTCM_4090_1_TO_DELTATRAFO(&d, f.data()), 0);
    EXPECT_EQ(d.provider_id, 7);
    EXPECT_EQ(d.flags, 0xA5A5A5A5u);
    // lat and lon come back in radians; dlat and dlon are in radians too and are converted here
    // with arcseconds per radian.
    EXPECT_NEAR(d.lat * 57.29577951308232, 35.0, 1e-8);
    EXPECT_NEAR(d.lon * 57.29577951308232, -1.1e-8, 1e-15);
    EXPECT_DOUBLE_EQ(d.height, 12.345);
    EXPECT_NEAR(d.dlat * 206264.80624709636, -10 * 3e-5, 1e-12);
    EXPECT_NEAR(d.dlon * 206264.80624709636, 10 * 3e-5, 1e-12);
    EXPECT_DOUBLE_EQ(d.dh, -0.001);
    Bytes g = f;
    put_bits(g, 0, 12, 4092);
    EXPECT_EQ(RTCM_4090_1_TO_DELTATRAFO(&d, g.data()), -300);
    Bytes h = frame_with(26, {{12, 4090}, {4, 1}});
    // The fields need 216 bits, or 27 bytes, so a 26-byte payload is a length error.
    EXPECT_EQ(RTCM_4090_1_TO_DELTATRAFO(&d, h.data()), -200);
}

TEST(Msg4090, TeskCarriersRoundTrip) {
    // A 100-bit TESK message whose id is 13 (11 111 0010); the unused bits
    // of its last byte hold garbage that must not reach the frame.
    Buf tesk(16);
    int by = 0, bi = 0;
    bitbuf_raw_put_bits(tesk.bytes.data(), &by, &bi, 9, 0x1F2);
    for (int i = 0; i < 91; ++i) bitbuf_raw_put_bits(tesk.bytes.data(), &by, &bi, 1, i & 1);
    tesk.b.byte_pos = by;
    tesk.b.bit_pos = bi;
    // used counts data bits, while byte_pos and bit_pos hold the cursor the raw writer left: byte
    // 12, bit 4.
    tesk.b.used = 100;
    tesk.bytes[12] |= 0x0F;
    Buf out(64);
    // 21 bytes = 3 header + 15 payload (16 bits of message number and sub-type plus the 13 TESK
    // bytes) + 3 CRC.
    const int n = RTCM_TESK_TO_4090_7(&tesk.b, &out.b);
    ASSERT_EQ(n, 21);
    const Bytes f(out.bytes.begin(), out.bytes.begin() + n);
    EXPECT_EQ(RTCM_FrameLength(f.data()), 15);
    // f[5] is the first TESK byte, so f[17] is the last, partly used byte.
    EXPECT_EQ(f[5 + 12] & 0x0F, 0);
    // crc24q over a whole frame, its CRC included, is 0.
    EXPECT_EQ(crc24q(f.data(), f.size()), 0);

    Buf frame(64);
    std::memcpy(frame.bytes.data(), f.data(), f.size());
    frame.b.byte_pos = n;
    frame.b.used = n * 8;
    Buf back(64);
    // The last argument is the TESK id the frame must carry: 13 matches, 16 gives -302, and giving
    // a 4090.7 frame to the 4090.9 decoder gives -301.
    ASSERT_EQ(RTCM_4090_7_TO_TESK(&back.b, &frame.b, 13), 0);
    // The output is whole bytes: 104 bits rather than the 100 originally used.
    EXPECT_EQ(back.b.used, 13 * 8);
    EXPECT_EQ(0, std::memcmp(back.bytes.data(), f.data() + 5, 12));
    EXPECT_EQ(RTCM_4090_7_TO_TESK(&back.b, &frame.b, 16), -302);
    EXPECT_EQ(RTCM_4090_9_TO_TESK(&back.b, &frame.b, 13), -301);

    // 4090.9 with content type 1 unwraps whatever follows.
    Buf payload(8);
    payload.bytes[0] = 1;
    payload.bytes[1] = 0xFF;
    payload.b.byte_pos = 2;
    payload.b.used = 16;
    // 10 bytes = 3 header + 2 bytes of message number and sub-type + 2 carried bytes + 3 CRC.
    const int n9 = RTCM_TESK_TO_4090_9(&payload.b, &out.b);
    ASSERT_EQ(n9, 10);
    std::memcpy(frame.bytes.data(), out.bytes.data(), 10);
    // Only used is reset; the first 10 bytes now hold the 4090.9 frame.
    frame.b.used = 80;
    ASSERT_EQ(RTCM_4090_9_TO_TESK(&back.b, &frame.b, 5), 0);
    EXPECT_EQ(back.b.used, 16);
    // Content type 0: the TESK id is compared (0 00... is id 1).
    frame.bytes[5] = 0;
    frame.bytes[6] = 0x00;
    EXPECT_EQ(RTCM_4090_9_TO_TESK(&back.b, &frame.b, 2), -302);
    EXPECT_EQ(RTCM_4090_9_TO_TESK(&back.b, &frame.b, 1), 0);
}

TEST(Msg4090, TeskCarriersCheckLengthsAndSizes) {
    // A payload longer than the 10-bit length can carry.
    Buf big(1100);
    // 1022 bytes plus the 2-byte 4090 header exceed 1023, the largest 10-bit length; 1021 reaches
    // exactly 1023 and yields a 1029-byte frame.
    big.b.byte_pos = 1022;
    big.b.used = 1022 * 8;
    Buf out(1100);
    EXPECT_EQ(RTCM_TESK_TO_4090_7(&big.b, &out.b), -200);
    big.b.byte_pos = 1021;
    big.b.used = 1021 * 8;
    EXPECT_EQ(RTCM_TESK_TO_4090_7(&big.b, &out.b), 1029);
    // Header writes that do not fit are reported by both wrappers.
    Buf tiny(2);
    Buf small(4);
    small.b.used = 8;
    // The 2-byte tiny buffer cannot even hold the 3-byte frame header.
    EXPECT_EQ(RTCM_TESK_TO_4090_7(&small.b, &tiny.b), -24003);
    EXPECT_EQ(RTCM_TESK_TO_4090_9(&small.b, &tiny.b), -24003);
    // A null input gives -24001; an output BITBUF whose data pointer is zero-initialized gives
    // -24002.
    EXPECT_EQ(RTCM_TESK_TO_4090_7(nullptr, &out.b), -24001);
    BITBUF nodata{};
    EXPECT_EQ(RTCM_TESK_TO_4090_7(&small.b, &nodata), -24002);

    // A frame whose bytes end before its length field says.
    Buf frame(16);
    const Bytes f = frame_with(40, {{12, 4090}, {4, 7}, {2, 0}});
    std::memcpy(frame.bytes.data(), f.data(), 16);
    frame.b.used = 16 * 8;
    Buf back(64);
    // The length field claims 40 payload bytes, but only 16 frame bytes are copied and marked
    // used.
    EXPECT_EQ(RTCM_4090_7_TO_TESK(&back.b, &frame.b, 1), -200);
    // The output too small for the payload.
    Buf whole(64);
    std::memcpy(whole.bytes.data(), f.data(), f.size());
    whole.b.used = static_cast<int32_t>(f.size() * 8);
    Buf little(8);
    // The carried bytes do not fit the 8-byte little buffer, but they do fit the 64-byte back
    // buffer.
    EXPECT_EQ(RTCM_4090_7_TO_TESK(&little.b, &whole.b, 1), -24003);
    EXPECT_EQ(RTCM_4090_7_TO_TESK(&back.b, &whole.b, 1), 0);
    whole.bytes[0] = 0xD2;
    EXPECT_EQ(RTCM_4090_7_TO_TESK(&back.b, &whole.b, 1), -100);
}

// A GPS set for PRN 7, with clock order 1 and orbit order 2.
Eph_TcbSet precise_set() {
    Eph_TcbSet s{};
    s.PRN = 7;
    s.WEEK = 2300;
    s.TIME = 3600.4;
    s.IODE = 12;
    s.IODS = 3;
    s.SYS = 'G';
    s.KIND = EPH_TCB_KIND_PRECISE;
    s.FLAGS = 1;
    s.T_SPAN = 900;
    s.T_OVERLAP = 60;
    s.URA = 0.05f;
    s.CLOCK_ORDER = 1;
    s.ORBIT_ORDER = 2;
    s.coef[0] = 1e-6;
    s.coef[1] = -2e-12;
    // Orbit coefficient k of axis a sits at coef[4 + 13*a + k]: 1e6, 5e5 and 333333.3 for X, and
    // two and three times those for Y and Z.
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k <= 2; ++k) s.coef[4 + 13 * a + k] = (a + 1) * 1.0e6 / (k + 1);
    return s;
}

TEST(Msg4090, OrbitClockSet) {
    Eph_TcbSet s = precise_set();
    std::vector<uint8_t> buf(RTCM_4090_8_02_BUF_LEN, 0xEE);
    // Returns the frame length written into buf, or a negative code.
    const int n = RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data());
    ASSERT_GT(n, 0);
    Bytes f(buf.begin(), buf.begin() + n);
    EXPECT_EQ(crc24q(f.data(), f.size()), 0);
    // The 10-bit length is n minus the 3 header and 3 CRC bytes.
    EXPECT_EQ(RTCM_FrameLength(f.data()), n - 6);
    EXPECT_EQ(get_bits(f, 12, 4), 8u);
    EXPECT_EQ(get_bits(f, 16, 4), 2u);
    EXPECT_EQ(get_bits(f, 22, 2), 0u);  // high-orbit flag: 3.7e6 m
    // The name length is 3 for "ORB", with 8-bit characters from bit 28, so the fields after the
    // name start at p = 28 + 3*8.
    EXPECT_EQ(get_bits(f, 24, 4), 3u);
    EXPECT_EQ(get_bits(f, 28, 8), static_cast<uint32_t>('O'));
    const int p = 28 + 24;
    EXPECT_EQ(get_bits(f, p, 4), 0u);      // GPS
    EXPECT_EQ(get_bits(f, p + 4, 6), 6u);  // PRN 7
    EXPECT_EQ(get_bits(f, p + 10, 14), 2300u);
    // TIME 3600.4 is written as its whole seconds, 3600.
    EXPECT_EQ(get_bits(f, p + 24, 20), 3600u);
    EXPECT_EQ(get_bits(f, p + 76, 32), 3u);  // IODS
    const int q = p + 108 + 4 + 8 + 5 + 16 + 10;
    EXPECT_EQ(get_bits(f, q, 7), 6u);  // 50 mm -> log2 5.64 -> 6
    EXPECT_EQ(get_bits(f, q + 7, 6), 1u);
    EXPECT_EQ(get_bits(f, q + 13, 6), 2u);
    // Both clock terms come out as value / 1e-12: 1e-6 becomes 1000000, and -2e-12 becomes -2 in
    // 22 bits.
    EXPECT_EQ(get_bits(f, q + 19, 32), 1000000u);
    EXPECT_EQ(RTCM_SignExtend(get_bits(f, q + 51, 22), 22), -2);

    // Letters in either case; an unknown one writes nothing.
    s.SYS = 'c';
    ASSERT_GT(RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data()), 0);
    // Lower-case 'c' is accepted and yields GNSS id 5.
    EXPECT_EQ(get_bits(Bytes(buf.begin(), buf.end()), p, 4), 5u);
    s.SYS = 'x';
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data()), -400);
    // A refused set leaves buf untouched.
    EXPECT_EQ(buf[0], 0xEE);

    // Clock order -1: the field is 63 and no clock coefficient follows.
    s = precise_set();
    s.CLOCK_ORDER = -1;
    s.URA = 0.0f;  // clamped: no logarithm of 0
    const int m = RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data());
    ASSERT_GT(m, 0);
    const Bytes g(buf.begin(), buf.begin() + m);
    EXPECT_EQ(get_bits(g, q, 7), 0u);
    EXPECT_EQ(get_bits(g, q + 7, 6), 63u);
    // Leaving out the clock coefficient shortens the frame.
    EXPECT_LT(m, n);
    s.URA = -1.0f;
    ASSERT_GT(RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data()), 0);
    // A negative URA is also coded 0.
    EXPECT_EQ(get_bits(Bytes(buf.begin(), buf.end()), q, 7), 0u);

    // Coefficients that no longer fit make the encoder fail, never a frame
    // with coefficients missing.
    s = precise_set();
    s.coef[4 + 2] = 1e11;  // index 2 of X with k = 31: far beyond 509 bytes
    EXPECT_EQ(RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data()), -200);
    s = precise_set();
    s.ORBIT_ORDER = 13;
    EXPECT_EQ(RTCM_ORBCLK_TO_4090_8_02(&s, "ORB", buf.data()), -402);
}

// The rtcm_encode_rep member writes the set under its control's name.
TEST(Msg4090, PreciseControlEncoderMember) {
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "t", "r", 4), 0);
    Eph_Control* pe = nullptr;
    ASSERT_EQ(kx_eph_new_ctl(c, &pe, 0, EPH_TYPE_PE, EPH_REP_TCB, 1, "ORBX", 1, "ITRF", 64, 4, 0), 0);
    Eph_TcbSet s = precise_set();
    uint8_t* buf = nullptr;
    int len = -1;
    // The control allocates the frame and returns it through buf and len; the caller releases it
    // with free.
    ASSERT_EQ(kx_eph_tcb_rtcm_encode_rep(pe, &s, &len, &buf), 0);
    ASSERT_NE(buf, nullptr);
    const Bytes f(buf, buf + len);
    // The control name "ORBX" gives a name length of 4, with its last character at bit 28 + 3*8 =
    // 52.
    EXPECT_EQ(get_bits(f, 24, 4), 4u);
    EXPECT_EQ(get_bits(f, 28, 8), static_cast<uint32_t>('O'));
    EXPECT_EQ(get_bits(f, 52, 8), static_cast<uint32_t>('X'));
    s.SYS = 'x';
    EXPECT_EQ(kx_eph_tcb_rtcm_encode_rep(pe, &s, &len, &buf), KX_EPH_RTCM_REFUSED);
    // A refused set reports length 0.
    EXPECT_EQ(len, 0);
    std::free(buf);
    kx_eph_free_ctl(&pe);
    kx_eph_gnss_free_ctls(&c);
}

}  // namespace
