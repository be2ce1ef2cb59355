// Ephemeris messages: real frames decode and re-encode to themselves,
// golden frames, field conventions (rounding, satellite ids, weeks, health
// words, header errors) and the GLONASS issue of data.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_eph.h"
#include "rtcm3_eph_test_util.h"
#include "rtcm3_test_util.h"

using namespace rtcm3_eph_test;

namespace {

// Frames of the Hiroshima 2022 recording.
const char* kGold1019 =
    "d3003d3fb08c004185152bf1000011acfd6415032f335be10dd10803080a48e36b0615a10d85ef2bf1ff7fd2fa14a200072763b1f8"
    "2975c8d2f75fffa169da00985348";
const char* kGold1020 =
    "d3002d3fc30c0424111b8ad7c660760098bda018d34c0026b7564210503300010316d1c0086c00000000000000000000763247";
const char* kGold1042 =
    "d30040412506e8002f84ac44003fc5f669da6d0fce104bf2f5a7ae8deb11801ef38a891a54a2a1a7a5622001144a1ccdbc002127974b"
    "ae0bff7b17a1983fee0f4c4310c9c291";
const char* kGold1044 =
    "d3003d41432bf200fff8ff245f147a286fe3bf69020c4d4c9a453827c2f72bb6d230afcbf9071d0f02a4009473ca298cbe6303db1bff"
    "ff830fef28c0103ffc58a6e168";
const char* kGold1045 =
    "d3003e4153d30021ff0304b4a03ffe9c02df66f81c1475867886c9fc154400b16c04028ea8135b5cb4afffed3069df9ffea28aff3662"
    "c01c0828e0bffc20106000766059";
const char* kGold1046 =
    "d3003f4163d300216b0304b4a03ffe9c02df66e01c1475867886c9fc154400b16c04028ea8135b5cb4afffed3069df9ffea28aff3662"
    "c01c0828e0bffc2010601a00fd472f";

// For each golden frame, decode_any fills one record of the matching type. The encoder must return
// a frame of the same length equal to expected_reencoding, which is the received frame with the
// fields no record keeps set to 0.
TEST(EphMessages, GoldenFramesDecodeAndReencode) {
    struct Case {
        const char* hex;
        int msg;
    } cases[] = {{kGold1019, 1019}, {kGold1020, 1020}, {kGold1042, 1042},
                 {kGold1044, 1044}, {kGold1045, 1045}, {kGold1046, 1046}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        const Bytes f = from_hex(c.hex);
        AnyEph rec;
        char letter;
        int be;
        ASSERT_EQ(decode_any(c.msg, f.data(), &rec, &letter, &be), 0);
        // 80 bytes holds every frame these encoders return in this file, the longest being 70
        // bytes.
        uint8_t out[80];
        const int n = encode_any(c.msg, rec, out);
        ASSERT_EQ(n, static_cast<int>(f.size()));
        EXPECT_EQ(Bytes(out, out + n), expected_reencoding(c.msg, f));
    }
    // A few decoded values, read independently from the bits.
    GPS_KXEPH g{};
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&g, from_hex(kGold1019).data()), 0);
    EXPECT_EQ(g.PRN, 2);
    EXPECT_EQ(g.WEEK, 192);
    EXPECT_EQ(g.IODE, 21);
    EXPECT_EQ(g.T0C, 179984);
    EXPECT_EQ(g.T0E, 179984);
    EXPECT_GT(g.ROOTA, 5150.0);
    EXPECT_LT(g.ROOTA, 5160.0);
    GLO_KXEPH r{};
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&r, from_hex(kGold1020).data()), 0);
    EXPECT_EQ(r.SV_NUMBER, 12);
    EXPECT_EQ(r.FREQ_NUMBER, -1);
    EXPECT_EQ(r.T_B, 15300);
    // X, Y and Z are in km; their length must lie within 200 km of 25500 km.
    const double rad = std::sqrt(r.X * r.X + r.Y * r.Y + r.Z * r.Z);
    EXPECT_NEAR(rad, 25500.0, 200.0);  // km
    GAL_KXEPH e{};
    ASSERT_EQ(RTCM_1046_TO_GAL_KXEPH(&e, from_hex(kGold1046).data()), 0);
    EXPECT_EQ(e.PRN, 15);
    EXPECT_EQ(e.WEEK, 1216);
    EXPECT_EQ(e.IODNAV, 33);
    EXPECT_EQ(e.DATA_SOURCE, 517);
    BDS_KXEPH c{};
    ASSERT_EQ(RTCM_1042_TO_BDS_KXEPH(&c, from_hex(kGold1042).data()), 0);
    EXPECT_EQ(c.PRN, 20);
    EXPECT_EQ(c.WEEK, 884);
    QZSS_KXEPH j{};
    ASSERT_EQ(RTCM_1044_TO_QZSS_KXEPH(&j, from_hex(kGold1044).data()), 0);
    EXPECT_EQ(j.PRN, 195);
    EXPECT_EQ(j.WEEK, 192);
}

// Every ephemeris frame of the recordings decodes, and its record encodes
// back to the frame (with the fields no record holds written 0, see
// expected_reencoding). NavIC ephemerides enter only through 4090.8.1 and
// the system has no 1041 reader, so a received 1041 frame is read through
// the 4090.8.1 frame that carries the same bits; its record must encode back
// into the received 1041 frame.
TEST(EphMessages, RecordingsDecodeAndReencodeByteForByte) {
    // files counts the recordings that could be read; missing ones are skipped by the continue.
    int decoded = 0, files = 0;
    for (const auto& r : kRecordings) {
        rtcm3_test::Bytes data;
        if (!rtcm3_test::read_file(rtcm3_test::testdata_path(r.file), &data)) continue;
        ++files;
        for (const auto& f : rtcm3_test::scan_frames(data)) {
            const int msg = RTCM_PeekMsgNumber(f.data());
            // Only ephemeris message numbers are tested; the other frames of a recording are
            // passed over.
            if (!is_eph_msg(msg)) continue;
            SCOPED_TRACE(std::string(r.file) + " message " + std::to_string(msg));
            AnyEph rec;
            char letter;
            int be;
            ASSERT_EQ(decode_any(msg, f.data(), &rec, &letter, &be), 0);
            uint8_t out[80];
            const int n = encode_any(msg, rec, out);
            ASSERT_EQ(n, static_cast<int>(f.size()));
            EXPECT_EQ(Bytes(out, out + n), expected_reencoding(msg, f));
            ++decoded;
        }
    }
    if (files == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    // The exact count only holds when all five recordings were read.
    if (files == 5) {
        EXPECT_EQ(decoded, 274);
    }
}

TEST(EphMessages, GpsConventions) {
    GPS_KXEPH g{};
    g.PRN = 195;
    // Week 2345 is sent modulo 1024: 2345 - 2048 = 297, both in the field and after decoding.
    g.WEEK = 2345;
    // 7199 s is sent in 16 s steps as 449, so it decodes to 449 x 16 = 7184.
    g.T0C = 7199;
    // In semicircles this is -2^-43, one step below zero, so the 14-bit field holds 0x3FFF.
    g.IDOT = -RTCM_EPH_PI * std::ldexp(1.0, -43);
    g.FIT = 1;
    uint8_t f[RTCM_1019_FRAME_LEN];
    ASSERT_EQ(RTCM_GPS_KXEPH_TO_1019(&g, f), 67);
    EXPECT_EQ(crc24q(f, 67), 0);
    const Bytes b(f, f + 67);
    // Bits 12 to 17 hold the satellite id, and 195 is sent as 61.
    EXPECT_EQ(get_bits(b, 12, 6), 61u);
    EXPECT_EQ(get_bits(b, 18, 10), 297u);
    EXPECT_EQ(get_bits(b, 34, 14), 0x3FFFu);
    EXPECT_EQ(get_bits(b, 56, 16), 449u);
    GPS_KXEPH d{};
    // The decoder resets TOW to 0, while DURA keeps its value and FIT_LENGTH stays 7200.
    d.TOW = 99;
    d.DURA = 2.5;
    d.FIT_LENGTH = 7200;
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, f), 0);
    EXPECT_EQ(d.PRN, 195);
    EXPECT_EQ(d.WEEK, 297);
    EXPECT_EQ(d.T0C, 7184);
    EXPECT_EQ(d.IDOT, g.IDOT);
    EXPECT_EQ(d.FIT, 1);
    EXPECT_EQ(d.TOW, 0);
    EXPECT_EQ(d.DURA, 2.5);  // not carried: left as it was
    EXPECT_EQ(d.FIT_LENGTH, 7200);
    // Satellite ids 55 -> 199, 33 -> 33.
    Bytes m = b;
    put_bits(m, 12, 6, 55);
    fix_crc(m);
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, m.data()), 0);
    EXPECT_EQ(d.PRN, 199);
    put_bits(m, 12, 6, 33);
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, m.data()), 0);
    EXPECT_EQ(d.PRN, 33);
    // A half step is rounded up: AF0 = 2.5 x 2^-31 gives 3.
    g.AF0 = std::ldexp(2.5, -31);
    g.IDOT = 0;
    ASSERT_EQ(RTCM_GPS_KXEPH_TO_1019(&g, f), 67);
    ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, f), 0);
    EXPECT_EQ(d.AF0, std::ldexp(3.0, -31));
}

TEST(EphMessages, NumberOffsetsAtTheLimitsOfTheRecordKeepTheirLowBits) {
    // The satellite-number and channel offsets of 1044, 1043 and 1020 applied
    // to the extremes of an int member: no overflow, the low bits are sent.
    uint8_t f[80];
    // Each field keeps the low bits of the offset value. -2^31 and 192 are both multiples of 16,
    // -2^31 - 120 is 8 modulo 64, and 2^31 - 1 + 7 is 6 modulo 32.
    QZSS_KXEPH q{};
    q.PRN = INT32_MIN;
    ASSERT_EQ(RTCM_QZSS_KXEPH_TO_1044(&q, f), 67);
    EXPECT_EQ(get_bits(Bytes(f, f + 67), 12, 4), 0u);  // (-2^31 - 192) mod 16
    SBAS_KXEPH s{};
    s.PRN = INT32_MIN;
    ASSERT_EQ(RTCM_SBAS_KXEPH_TO_1043(&s, f), 35);
    EXPECT_EQ(get_bits(Bytes(f, f + 35), 12, 6), 8u);  // (-2^31 - 120) mod 64
    GLO_KXEPH g{};
    g.FREQ_NUMBER = INT32_MAX;
    ASSERT_EQ(RTCM_GLO_KXEPH_TO_1020(&g, f), 51);
    EXPECT_EQ(get_bits(Bytes(f, f + 51), 18, 5), 6u);  // (2^31 - 1 + 7) mod 32
}

TEST(EphMessages, HeaderErrorsLeaveTheRecord) {
    GPS_KXEPH g{};
    g.PRN = 5;
    uint8_t f[80];
    ASSERT_EQ(RTCM_GPS_KXEPH_TO_1019(&g, f), 67);
    struct Case {
        int byte;
        uint8_t value;
        int rc;
    } cases[] = {{0, 0xD2, -100}, {2, 60, -200}, {2, 0, -300}};
    // A changed preamble gives -100, a length byte of 60 gives -200 and a length byte of 0 gives
    // -300. In each case PRN keeps 77, so the decoder returns before writing.
    for (const auto& c : cases) {
        Bytes m(f, f + 67);
        m[c.byte] = c.value;
        GPS_KXEPH d{};
        d.PRN = 77;
        EXPECT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, m.data()), c.rc);
        EXPECT_EQ(d.PRN, 77);
    }
    GPS_KXEPH d{};
    // 1044 uses the same 67-byte frame as 1019, so only the message number tells them apart.
    EXPECT_EQ(RTCM_1044_TO_QZSS_KXEPH(&d, f), -300);  // same length, other number
    Bytes m(f, f + 67);
    put_bits(m, 0, 12, 1044);
    EXPECT_EQ(RTCM_1044_TO_QZSS_KXEPH(&d, m.data()), 0);
    // The 1019 decoder rejects message number 1043.
    put_bits(m, 0, 12, 1043);
    EXPECT_EQ(RTCM_1019_TO_GPS_KXEPH(&d, m.data()), -300);
}

TEST(EphMessages, GalileoSourcesAndHealth) {
    GAL_KXEPH e{};
    e.PRN = 11;
    e.DATA_SOURCE = 517;
    uint8_t f[80];
    // Given a data source it does not take, the encoder returns 0 and writes nothing, as the 0xAB
    // left in byte 0 shows. 517 goes to 1046 and 258 to 1045.
    std::memset(f, 0xAB, sizeof f);
    EXPECT_EQ(RTCM_GAL_KXEPH_TO_1045(&e, f), 0);
    EXPECT_EQ(f[0], 0xAB);
    e.DATA_SOURCE = 258;
    EXPECT_EQ(RTCM_GAL_KXEPH_TO_1046(&e, f), 0);
    EXPECT_EQ(f[0], 0xAB);
    e.DATA_SOURCE = 517;
    e.HEALTH = 128 + 256 + 1;  // E5b status 2, E5b validity 1, E1-B status 1
    ASSERT_EQ(RTCM_GAL_KXEPH_TO_1046(&e, f), 69);
    const Bytes b(f, f + 69);
    // The six health bits hold 2 << 4 | 1 << 3 | 1 << 1 = 42, and decoding gives back 128 + 256 +
    // 1 = 385.
    EXPECT_EQ(get_bits(b, 496, 6), (2u << 4) | (1u << 3) | (1u << 1));
    GAL_KXEPH d{};
    ASSERT_EQ(RTCM_1046_TO_GAL_KXEPH(&d, f), 0);
    EXPECT_EQ(d.HEALTH, 385);
    e.DATA_SOURCE = 258;
    // 56 round-trips unchanged through 1045.
    e.HEALTH = 3 * 8 + 32;
    e.BGD5BE1 = 1e-9;
    ASSERT_EQ(RTCM_GAL_KXEPH_TO_1045(&e, f), 68);
    d.BGD5BE1 = 5.0;
    ASSERT_EQ(RTCM_1045_TO_GAL_KXEPH(&d, f), 0);
    EXPECT_EQ(d.HEALTH, 56);
    // 1045 does not carry BGD5BE1, so its decoder writes 0 over the 5.0. The 1019 decoder, by
    // contrast, left DURA alone.
    EXPECT_EQ(d.BGD5BE1, 0.0);
    EXPECT_EQ(d.DATA_SOURCE, 258);
}

TEST(EphMessages, BeiDouUnderNumber63AndGroupDelays) {
    BDS_KXEPH c{};
    c.PRN = 30;
    c.TGD1 = -2.36e-9;
    c.TGD2 = 1.25e-9;
    uint8_t f[80];
    ASSERT_EQ(RTCM_BDS_KXEPH_TO_1042(&c, f), 70);
    Bytes m(f, f + 70);
    // The 1042 decoder also accepts message number 63 and yields the same record.
    put_bits(m, 0, 12, 63);
    BDS_KXEPH d{};
    ASSERT_EQ(RTCM_1042_TO_BDS_KXEPH(&d, m.data()), 0);
    EXPECT_EQ(d.PRN, 30);
    // TGD is sent in 0.1 ns steps: -23.6 rounds to -24, and 12.5 rounds up to 13.
    EXPECT_NEAR(d.TGD1, -2.4e-9, 1e-18);
    EXPECT_NEAR(d.TGD2, 1.3e-9, 1e-18);  // 12.5 rounds up
    put_bits(m, 0, 12, 1043);
    EXPECT_EQ(RTCM_1042_TO_BDS_KXEPH(&d, m.data()), -300);
}

TEST(EphMessages, NavicIn4090AndEncoder1041) {
    IRNSS_KXEPH n{};
    n.PRN = 14;
    n.IODEC = 77;
    n.L5FLAG = 1;
    n.T0E = 3600;
    uint8_t f[80];
    // The 1041 encoder puts satellite 14 in bits 12 to 17.
    ASSERT_EQ(RTCM_IRNSS_KXEPH_TO_1041(&n, f), 67);
    EXPECT_EQ(crc24q(f, 67), 0);
    EXPECT_EQ(get_bits(Bytes(f, f + 67), 12, 6), 14u);
    // A 4090.8.1 frame: header 4090, 8, 1, then the NavIC layout.
    Bytes p(61, 0);
    // put_bits offsets count from the first payload byte; the preamble in byte 0 and the length in
    // byte 2 are set directly.
    Bytes fr(67, 0);
    fr[0] = 0xD3;
    fr[2] = 61;
    put_bits(fr, 0, 12, 4090);
    put_bits(fr, 12, 4, 8);
    put_bits(fr, 16, 4, 1);
    put_bits(fr, 20, 4, 9);    // satellite
    put_bits(fr, 130, 8, 55);  // IODEC
    put_bits(fr, 138, 10, 0x2A5);
    put_bits(fr, 148, 1, 1);  // L5 flag
    put_bits(fr, 149, 1, 0);  // S flag
    fix_crc(fr);
    IRNSS_KXEPH d{};
    // IODEC 55 fills both IODEC and IODEC_C, and L5 flag 1 with S flag 0 gives HEALTH 2.
    ASSERT_EQ(RTCM_4090_8_01_TO_IRNSS_KXEPH(&d, fr.data()), 0);
    EXPECT_EQ(d.PRN, 9);
    EXPECT_EQ(d.IODEC, 55);
    EXPECT_EQ(d.IODEC_C, 55);
    EXPECT_EQ(d.RESERVED_BITS, 0x2A5);
    EXPECT_EQ(d.HEALTH, 2);
    struct Case {
        int from, n;
        uint32_t v;
        int rc;
    } cases[] = {{12, 4, 7, -301}, {16, 4, 2, -302}};
    // Sub-type 7 gives -301 and sub-sub-type 2 gives -302. PRN stays 1 in both cases, so nothing
    // is written on these errors.
    for (const auto& c : cases) {
        Bytes m = fr;
        put_bits(m, c.from, c.n, c.v);
        IRNSS_KXEPH x{};
        x.PRN = 1;
        EXPECT_EQ(RTCM_4090_8_01_TO_IRNSS_KXEPH(&x, m.data()), c.rc);
        EXPECT_EQ(x.PRN, 1);
    }
    Bytes m = fr;
    // A length byte of 60 gives -200.
    m[2] = 60;
    EXPECT_EQ(RTCM_4090_8_01_TO_IRNSS_KXEPH(&d, m.data()), -200);
}

TEST(EphMessages, GlonassFieldsAndIssueOfData) {
    GLO_KXEPH g{};
    g.SV_NUMBER = 3;
    g.FREQ_NUMBER = 12;
    g.T_K = 45015;
    g.T_B = 3600;
    g.X = -12345.6789;
    g.FT = 15;
    g.DT_UTC_GLO = 1e-8;
    g.N4YEAR = 7;
    uint8_t f[60];
    ASSERT_EQ(RTCM_GLO_KXEPH_TO_1020(&g, f), 51);
    const Bytes b(f, f + 51);
    // 45015 s is 12 h 30 min 15 s. Hours 12 go to bit 27 and minutes 30 to bit 32, and the 15 s
    // fall short of the 30 s flag, which stays 0. So T_K decodes to 45000.
    EXPECT_EQ(get_bits(b, 27, 5), 12u);
    EXPECT_EQ(get_bits(b, 32, 6), 30u);
    EXPECT_EQ(get_bits(b, 38, 1), 0u);
    // X: 12345.6789 km x 2^11 = 25283950.38 is kept as 25283950, with the sign bit at 72 set.
    // Back, 25283950 / 2048 = 12345.6787109375 km.
    EXPECT_EQ(get_bits(b, 72, 1), 1u);
    EXPECT_EQ(get_bits(b, 73, 26), 25283950u);
    // Channel 12 is sent with offset 7, as 19.
    EXPECT_EQ(get_bits(b, 18, 5), 19u);
    GLO_KXEPH d{};
    int32_t add = -1;
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH_X(&d, f, &add), 0);
    EXPECT_EQ(add, 0);
    EXPECT_EQ(d.FREQ_NUMBER, 12);
    EXPECT_EQ(d.T_K, 45000);
    EXPECT_DOUBLE_EQ(d.X, -12345.6787109375);
    EXPECT_EQ(d.DFT, 1024.0);
    EXPECT_EQ(d.DT_UTC_GLO, 0.0);  // not announced, so not read back
    EXPECT_EQ(d.N4YEAR, 0);
    EXPECT_EQ(d.IODE, 4);
    EXPECT_EQ(d.IODE_RTCM21, 4);
    EXPECT_EQ(d.IODE_RTCM22, 4);
    EXPECT_EQ(d.IODE_RTCM23, 60);  // 45000 s = 1500 steps of 30 s, 60 within the hour
    // 12 h 30 min 45 s sets the 30 s flag, so T_K decodes to 45030.
    g.T_K = 45045;
    g.T_B = 3600;
    ASSERT_EQ(RTCM_GLO_KXEPH_TO_1020(&g, f), 51);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&d, f), 0);
    EXPECT_EQ(d.T_K, 45030);
    // Announced additional data is read.
    Bytes m(f, f + 51);
    // Bit 281 announces the additional data. With it set, the decoder reports add 1 and reads
    // N4YEAR and DT_UTC_GLO, the latter on a 2^-31 s grid.
    put_bits(m, 281, 1, 1);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH_X(&d, m.data(), &add), 0);
    EXPECT_EQ(add, 1);
    EXPECT_EQ(d.N4YEAR, 7);
    EXPECT_DOUBLE_EQ(d.DT_UTC_GLO, std::ldexp(std::floor(std::ldexp(1e-8, 31) + 0.5), -31));
    g.T_K = 3630;
    ASSERT_EQ(RTCM_GLO_KXEPH_TO_1020(&g, f), 51);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&d, f), 0);
    // 3630 s is 121 steps of 30 s, and 121 modulo 120 gives 1.
    EXPECT_EQ(d.IODE_RTCM23, 1);
    // Channel field 0 gives -7; FT 2 gives 2.5 m.
    EXPECT_EQ(RTCM_GloFtToMeters(2), 2.5);
    EXPECT_EQ(RTCM_GloFtToMeters(0), 1.0);
    m.assign(f, f + 51);
    put_bits(m, 18, 5, 0);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&d, m.data()), 0);
    // A zero channel field decodes as 0 - 7 = -7.
    EXPECT_EQ(d.FREQ_NUMBER, -7);
    EXPECT_EQ(RTCM_GloEphIod(2700, 0, 0, 0, 0, 0), 3);
    EXPECT_EQ(RTCM_GloEphIod(2700, 0, std::ldexp(1.0, -20), 0, 0, 0), 15);
    // The decoder leaves the integration cache alone.
    GLO_KXEPH z;
    // The whole record is filled with 0x5A, so any byte of integ the decoder does not touch keeps
    // that value.
    std::memset(&z, 0x5A, sizeof z);
    ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&z, f), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&z.integ)[0], 0x5A);
}

TEST(EphMessages, SbasFields) {
    SBAS_KXEPH s{};
    s.PRN = 120;
    s.T0 = 4000;
    s.X = -0.04;
    s.Y = -0.05;
    s.AF1 = std::ldexp(-3.0, -40);
    uint8_t f[40];
    ASSERT_EQ(RTCM_SBAS_KXEPH_TO_1043(&s, f), 35);
    SBAS_KXEPH d{};
    d.WEEK = 17;
    ASSERT_EQ(RTCM_1043_TO_SBAS_KXEPH(&d, f), 0);
    EXPECT_EQ(d.PRN, 120);
    EXPECT_EQ(d.T0, 4000);
    // X is -0.04 m, half a 0.08 m step, and rounds up to 0. Y is -0.05 m, -0.625 steps, and
    // becomes -1 step, -0.08 m.
    EXPECT_EQ(d.X, 0.0);
    EXPECT_DOUBLE_EQ(d.Y, -0.08);
    EXPECT_EQ(d.AF1, s.AF1);
    // 1043 does not carry WEEK, so the decoder leaves the 17.
    EXPECT_EQ(d.WEEK, 17);
    Bytes m(f, f + 35);
    // A length byte of 28 gives -200.
    m[2] = 28;
    EXPECT_EQ(RTCM_1043_TO_SBAS_KXEPH(&d, m.data()), -200);
}

TEST(EphMessages, RtcmEncodeMembers) {
    GPS_KXEPH g{};
    g.PRN = 4;
    g.WEEK = 2300;
    g.T0E = 0;
    uint8_t* buf = nullptr;
    int len = -1;
    // With buf null, the encoder allocates the frame and returns it in buf; the test frees it with
    // std::free.
    ASSERT_EQ(kx_eph_gps_rtcm_encode(&g, &len, &buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 67);
    // With T0E 0 the week field carries 2299 modulo 1024, while the record's WEEK stays 2300.
    EXPECT_EQ(get_bits(Bytes(buf, buf + 67), 18, 10), (2299u % 1024));
    EXPECT_EQ(g.WEEK, 2300);
    std::free(buf);
    buf = nullptr;  // a given buffer must hold the frame: the Galileo one is longer
    GAL_KXEPH e{};
    e.DATA_SOURCE = 0x201;
    // buf was reset to null, so this call allocates again; 0x201 selects 1046, 69 bytes.
    ASSERT_EQ(kx_eph_gal_rtcm_encode(&e, &len, &buf), 0);
    EXPECT_EQ(len, 69);
    EXPECT_EQ(RTCM_PeekMsgNumber(buf), 1046);
    e.DATA_SOURCE = 0x202;
    // The 69-byte buffer is passed back in and holds the 68-byte 1045 frame that 0x202 selects.
    ASSERT_EQ(kx_eph_gal_rtcm_encode(&e, &len, &buf), 0);
    EXPECT_EQ(len, 68);
    EXPECT_EQ(RTCM_PeekMsgNumber(buf), 1045);
    std::free(buf);
}

}  // namespace
