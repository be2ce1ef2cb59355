// Legacy observation messages, station descriptors, network residuals and
// GLONASS bias classes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_globias.h"
#include "rtcm3/rtcm3_netres.h"
#include "rtcm3/rtcm3_obs_legacy.h"
#include "rtcm3/rtcm3_station.h"
#include "rtcm3_scan.h"
#include "rtcm3_test_util.h"

namespace {

using namespace rtcm3_test;

// Speed of light in m/s; dividing 1500·kC by a carrier frequency gives the phase roll-over length
// that the round-trip checks compare modulo.
constexpr double kC = 299792458.0;

// Reads n bits at a payload bit offset (0 = first bit of the message number).
int64_t field(const uint8_t* f, int offset, int n, bool sign = false) {
    // The 3 frame-header bytes (preamble and 10-bit length) come before the payload, so a payload
    // bit offset maps to byte 3 + offset/8 and bit offset%8; for example, offset 24 is byte 6, bit
    // 0.
    int64_t bp = 3 + offset / 8;
    int32_t bi = offset % 8;
    const uint64_t v = RTCM_GetBits64(f, &bp, &bi, n);
    // When sign is set, the n-bit value is sign-extended as two's complement; this is how fields
    // such as the 14-bit L2 difference read back -8192.
    return sign ? RTCM_SignExtend64(v, n) : static_cast<int64_t>(v);
}

RTCM_OBS gps_obs() {
    RTCM_OBS o{};
    o.system = 0;
    o.station_id = 1;
    o.time = 345600.5;
    o.num_sats = 1;
    o.sats[0].sat = 5;
    return o;
}

TEST(LegacyObs, Tables) {
    // Pairs of lock time in seconds and expected indicator, taken at the edges of each step, such
    // as 71→47 and 72→48.
    const uint32_t lock[][2] = {{0, 0},    {23, 23},  {24, 24},   {71, 47},   {72, 48},   {167, 71}, {168, 72},
                                {359, 95}, {360, 96}, {743, 119}, {744, 120}, {936, 126}, {937, 127}};
    for (const auto& c : lock) EXPECT_EQ(RTCM_ObsLockIndicator(c[0]), static_cast<int>(c[1])) << c[0];
    // Every indicator from 0 to 127 must survive the trip through RTCM_ObsLockTime and back
    // unchanged.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(RTCM_ObsLockIndicator(RTCM_ObsLockTime(i)), i) << i;
    // Pairs of smoothing interval and expected 3-bit code; the decoding direction is checked only
    // for codes 7 (65535) and 2 (45).
    const uint16_t sm[][2] = {{0, 0}, {1, 1}, {29, 1}, {30, 2}, {60, 3}, {120, 4}, {480, 5}, {481, 6}, {65535, 7}};
    for (const auto& c : sm) EXPECT_EQ(RTCM_ObsSmoothingCode(c[0]), c[1]) << c[0];
    EXPECT_EQ(RTCM_ObsSmoothingInterval(7), 65535);
    EXPECT_EQ(RTCM_ObsSmoothingInterval(2), 45);
}

TEST(LegacyObs, GpsFieldsAndRollOver) {
    RTCM_OBS o = gps_obs();
    RTCM_OBS_SAT& s = o.sats[0];
    s.l1_flags = RTCM_OBS_PR | RTCM_OBS_PHASE;
    s.l1_pseudorange = 21000000.123;
    // r splits 21000000.123 m into 70 units of 299792.458 m plus 726403 steps of 0.02 m, which is
    // 21000000.12 m.
    const double r = 70 * 299792.458 + 0.02 * 726403;
    // A 300 m phase–range difference does not fit the 20-bit field at 0.0005 m (about ±262 m), so
    // 1500 L1 cycles (285.44 m) are taken off and about 14.56 m is stored.
    s.l1_phase = r + 300.0;  // one roll-over of 1500 cycles
    s.l1_cnr = 70.0;         // above 63.75: clamped
    uint8_t buf[RTCM3_MAX_FRAME];
    const int n = RTCM_OBS_TO_1004(&o, buf);
    // The 64-bit 1004 header plus one 125-bit satellite record is rounded up to 24 bytes, and 6
    // bytes of framing bring it to 30.
    ASSERT_EQ(n, (64 + 125 + 7) / 8 + 6);
    EXPECT_EQ(field(buf, 24, 30), 345600500);
    // The satellite record opens with a 6-bit satellite id and a 1-bit code indicator, so the
    // 24-bit modulo pseudorange begins at bit 7.
    EXPECT_EQ(field(buf, 64 + 7, 24), 726403);
    EXPECT_NEAR(field(buf, 64 + 31, 20, true) * 0.0005, 300 - 285.4405091975473, 0.0005);
    EXPECT_EQ(field(buf, 64 + 58, 8), 70);   // ambiguity
    EXPECT_EQ(field(buf, 64 + 66, 8), 255);  // C/N0 clamped
    EXPECT_EQ(field(buf, 64 + 76, 14, true), -8192);
    EXPECT_EQ(field(buf, 64 + 90, 20, true), -524288);

    RTCM_OBS d{};
    ASSERT_EQ(RTCM_10xx_TO_OBS(&d, buf), 0);
    // Only the 0.02 m resolution is kept, so the .003 of the input is lost.
    EXPECT_NEAR(d.sats[0].l1_pseudorange, 21000000.12, 1e-6);
    // The CNR bit comes back even though the input flags lacked it, because the encoder wrote a
    // C/N0 value from l1_cnr.
    EXPECT_EQ(d.sats[0].l1_flags, RTCM_OBS_PR | RTCM_OBS_PHASE | RTCM_OBS_CNR);
    EXPECT_EQ(d.sats[0].l2_flags, 0);

    // 1001 has no ambiguity field: bit 3 set.
    ASSERT_GT(RTCM_OBS_TO_1001(&o, buf), 0);
    ASSERT_EQ(RTCM_1001_TO_OBS(&d, buf), 0);
    EXPECT_TRUE(d.sats[0].l1_flags & RTCM_OBS_NO_AMB);

    // More than 31 satellites: 31 written.
    o.num_sats = 40;
    // The 5-bit count field read at bit 55 stops at 31; 31 records of 58 bits give (64 + 1798 +
    // 7)/8 = 233 bytes, and 239 with framing.
    EXPECT_EQ(RTCM_OBS_TO_1001(&o, buf), (64 + 31 * 58 + 7) / 8 + 6);
    EXPECT_EQ(field(buf, 55, 5), 31);
    // The other system's record: nothing.
    o.system = 1;
    // A record with system 1 given to the GPS encoder produces no bytes and returns 0.
    EXPECT_EQ(RTCM_OBS_TO_1004(&o, buf), 0);
    // Wrong preamble through the dispatcher: -300.
    buf[0] = 0;
    EXPECT_EQ(RTCM_10xx_TO_OBS(&d, buf), RTCM_ERR_TYPE);
    // Called directly, the type-specific decoder checks the preamble itself and gives
    // RTCM_ERR_PREAMBLE, not a type error.
    EXPECT_EQ(RTCM_1004_TO_OBS(&d, buf), RTCM_ERR_PREAMBLE);
}

TEST(LegacyObs, ValuesThatDoNotFitAreInvalid) {
    // Each case gives input ranges and whether L1 pseudorange, L1 phase and L2 pseudorange should
    // still be flagged valid after a 1004 round trip; 76447 km is 255 ambiguity units and 163.82 m
    // is the 14-bit limit at 0.02 m.
    struct Case {
        const char* what;
        double p1, phase, p2;
        bool p1_ok, ph_ok, p2_ok;
    } cases[] = {
        {"fits", 2.2e7, 2.2e7 + 10, 2.2e7 + 5, true, true, true},
        {"negative P1", -1, 0, 0, false, false, false},
        {"P1 beyond 76447 km", 8e7, 8e7, 8e7, false, false, false},
        {"L2 beyond 163.82 m", 2.2e7, 2.2e7, 2.2e7 + 200, true, true, false},
        {"phase of 2^31 m", 2.2e7, 2.2e7 + 2147483648.0, 2.2e7, true, false, true},
        {"not a number", 2.2e7, NAN, NAN, true, false, false},
    };
    for (const Case& c : cases) {
        RTCM_OBS o = gps_obs();
        RTCM_OBS_SAT& s = o.sats[0];
        s.l1_flags = s.l2_flags = RTCM_OBS_PR | RTCM_OBS_PHASE;
        s.l1_pseudorange = c.p1;
        s.l1_phase = c.phase;
        s.l2_pseudorange = c.p2;
        // L2 phase is set to the L1 pseudorange, so its difference from L1 stays within range in
        // every case except the NaN one.
        s.l2_phase = c.p1;
        uint8_t buf[RTCM3_MAX_FRAME];
        // A frame is produced even for values that do not fit; they are carried as invalid field
        // values that the decoder turns into cleared flags.
        ASSERT_GT(RTCM_OBS_TO_1004(&o, buf), 0) << c.what;
        RTCM_OBS d{};
        ASSERT_EQ(RTCM_1004_TO_OBS(&d, buf), 0);
        EXPECT_EQ((d.sats[0].l1_flags & RTCM_OBS_PR) != 0, c.p1_ok) << c.what;
        EXPECT_EQ((d.sats[0].l1_flags & RTCM_OBS_PHASE) != 0, c.ph_ok) << c.what;
        EXPECT_EQ((d.sats[0].l2_flags & RTCM_OBS_PR) != 0, c.p2_ok) << c.what;
    }
}

TEST(LegacyObs, RandomRoundTripsOfAllEightMessages) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int msg : {1001, 1002, 1003, 1004, 1009, 1010, 1011, 1012}) {
        // 1009–1012 are GLONASS; the even numbers carry ambiguity and C/N0; (msg-1)%4 >= 2 selects
        // the L2 messages, for example 1003 → 2 and 1002 → 1.
        const bool glo = msg >= 1009;
        const bool amb = msg % 2 == 0;
        const bool l2 = (msg - 1) % 4 >= 2;
        RTCM_OBS o{};
        o.system = glo ? 1 : 0;
        o.station_id = 4000;
        o.time = glo ? 50000.123 : 500000.123;
        o.smoothing_interval = 65535;
        o.num_sats = 12;
        for (int i = 0; i < o.num_sats; ++i) {
            RTCM_OBS_SAT& s = o.sats[i];
            s.sat = static_cast<uint8_t>(i + 1);
            // GLONASS satellites get channels -7 to 4 across the 12 records.
            s.glo_channel = glo ? static_cast<int16_t>(-7 + i) : 0;
            s.l1_flags = s.l2_flags = RTCM_OBS_PR | RTCM_OBS_PHASE;
            s.l1_code_ind = 1;
            s.l2_code_ind = 3;
            s.l1_pseudorange = 2.2e7 + 3e6 * u(rng);
            s.l1_phase = s.l1_pseudorange + 100 * u(rng);
            s.l2_pseudorange = s.l1_pseudorange + 100 * u(rng);
            s.l2_phase = s.l1_pseudorange + 100 * u(rng);
            s.l1_lock_time = static_cast<uint16_t>(rng() % 1000);
            s.l2_lock_time = static_cast<uint16_t>(rng() % 1000);
            s.l1_cnr = 30 + 20 * (u(rng) + 1) / 2;
            s.l2_cnr = 30 + 20 * (u(rng) + 1) / 2;
        }
        uint8_t buf[RTCM3_MAX_FRAME];
        // The last argument is the variant from 1 to 4, for example 1011 - 1008 = 3.
        const int n = RTCM_OBS_TO_10xx(&o, buf, msg - (glo ? 1008 : 1000));
        ASSERT_GT(n, 0);
        // CRC-24Q over a whole frame, including its own CRC bytes, is 0 when the CRC is correct.
        EXPECT_EQ(crc24q(buf, static_cast<size_t>(n)), 0);
        EXPECT_EQ(RTCM_PeekMsgNumber(buf), msg);
        RTCM_OBS d{};
        ASSERT_EQ(RTCM_10xx_TO_OBS(&d, buf), 0) << msg;
        ASSERT_EQ(d.num_sats, o.num_sats);
        EXPECT_NEAR(d.time, o.time, 0.0005);
        EXPECT_EQ(d.smoothing_interval, 65535);
        for (int i = 0; i < o.num_sats; ++i) {
            const RTCM_OBS_SAT& a = o.sats[i];
            const RTCM_OBS_SAT& b = d.sats[i];
            EXPECT_EQ(b.sat, a.sat);
            EXPECT_EQ(b.glo_channel, a.glo_channel);
            // Without the ambiguity only the range modulo its unit comes back.
            const double unit = glo ? 599584.916 : 299792.458;
            // For example, a GPS range of 2.2e7 m gives floor(73.38)·299792.458 = 21884849.43 m,
            // which is added back to the decoded modulo range.
            const double shift = amb ? 0 : std::floor(a.l1_pseudorange / unit) * unit;
            EXPECT_NEAR(b.l1_pseudorange + shift, a.l1_pseudorange, 0.01 + 1e-6) << msg;
            // Phases come back modulo 1500 cycles.
            const double w1 = 1500 * kC / (glo ? 1602e6 + a.glo_channel * 0.5625e6 : 1575.42e6);
            const double dphi = std::remainder((b.l1_phase + shift) - a.l1_phase, w1);
            EXPECT_NEAR(dphi, 0, 0.011) << msg;
            // A decoded lock time must never be above the input lock time.
            EXPECT_LE(b.l1_lock_time, a.l1_lock_time);
            if (amb) {
                // C/N0 is only sent in the ambiguity messages; its 0.25 dB-Hz step allows an error
                // of 0.125.
                EXPECT_NEAR(b.l1_cnr, a.l1_cnr, 0.125);
            }
            if (l2) {
                EXPECT_NEAR(b.l2_pseudorange + shift, a.l2_pseudorange, 0.021) << msg;
                const double w2 = 1500 * kC / (glo ? 1246e6 + a.glo_channel * 0.4375e6 : 1227.60e6);
                EXPECT_NEAR(std::remainder((b.l2_phase + shift) - a.l2_phase, w2), 0, 0.011) << msg;
                EXPECT_EQ(b.l2_code_ind, 3);
            }
        }
    }
}

TEST(LegacyObs, GlonassChannelAndShortFrames) {
    RTCM_OBS o{};
    o.system = 1;
    // GLONASS time 0 is written as 10800000 ms, an offset of 3 hours, in the 27-bit field.
    o.time = 0;  // 03:00 Moscow time
    o.num_sats = 1;
    o.sats[0].sat = 3;
    o.sats[0].glo_channel = -8;
    o.sats[0].l1_flags = RTCM_OBS_PR;
    o.sats[0].l1_pseudorange = 2e7;
    o.sats[0].l1_cnr = 40;
    uint8_t buf[RTCM3_MAX_FRAME];
    const int n = RTCM_OBS_TO_1012(&o, buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(field(buf, 24, 27), 10800000);
    // The GLONASS header is 61 bits long; a channel of -8 is written as 31 in the 5-bit channel
    // field, and the decoder then drops C/N0.
    EXPECT_EQ(field(buf, 61 + 7, 5), 31);
    EXPECT_EQ(field(buf, 61 + 12, 25), 524288);
    EXPECT_EQ(field(buf, 61 + 71, 8), 0);  // C/N0 not sent without a channel
    // A frame announcing more satellites than its payload holds.
    Bytes f(buf, buf + n);
    // Payload byte 6, mask 0x08, is bit 52, which is the top bit of the GLONASS satellite count;
    // this makes the count 17 while the payload holds a single record.
    f[3 + 6] |= 0x08;  // satellite count 1 -> 17
    RTCM_OBS d{};
    EXPECT_EQ(RTCM_1012_TO_OBS(&d, f.data()), RTCM_ERR_LENGTH);
}

TEST(StationMessages, Arp1006) {
    RTCM_ARP_ECEF a{};
    a.station_id = 2;
    a.x = -4052051.7654;
    a.y = 4212836.2;
    a.z = -2545106.0;
    uint8_t buf[64];
    struct Case {
        double h;
        int64_t field;
    } cases[] = {{1.23456, 12346}, {-0.1, 0}, {7.0, 65535}, {NAN, 0}};
    for (const Case& c : cases) {
        a.height = c.h;
        ASSERT_EQ(RTCM_ARP_TO_1006(&a, buf), 27);
        EXPECT_EQ(field(buf, 152, 16), c.field) << c.h;
    }
    // The ECEF coordinates are 38-bit signed values in 0.0001 m, for example -4052051.7654 →
    // -40520517654.
    EXPECT_EQ(field(buf, 34, 38, true), -40520517654);
    EXPECT_EQ(field(buf, 74, 38, true), 42128362000);
    EXPECT_EQ(crc24q(buf, 27), 0);
}

TEST(StationMessages, Descriptors1008And1033AndText1029) {
    RTCM_ANTENNA a{};
    std::memset(a.descriptor, 'A', 31);
    // descriptor_len is cut to 31, so the frame is the 12 bytes of an empty 1008 plus 31 bytes.
    a.descriptor_len = 40;  // longer than the field: 31 characters
    a.setup_id = 3;
    uint8_t buf[300];
    ASSERT_EQ(RTCM_ANTENNA_TO_1008(&a, buf), 12 + 31);
    EXPECT_EQ(field(buf, 24, 8), 31);
    a.descriptor[0] = 0;
    a.descriptor_len = 0;
    ASSERT_EQ(RTCM_ANTENNA_TO_1008(&a, buf), 12);
    // With a zero-length descriptor, the setup id sits at bit 32, just behind the 8-bit length at
    // bit 24.
    EXPECT_EQ(field(buf, 32, 8), 3);  // setup id right behind the empty descriptor

    RTCM_RCVANT_DESC d{};
    ASSERT_EQ(RTCM_RCVANT_TO_1033(&d, buf), 15);
    std::strcpy(d.antenna, "TRM59800.00     NONE");
    std::strcpy(d.receiver, "MIRVO");
    // An empty 1033 takes 15 bytes; the 20-character antenna and 5-character receiver strings add
    // exactly their lengths.
    ASSERT_EQ(RTCM_RCVANT_TO_1033(&d, buf), 15 + 20 + 5);

    RTCM_UTF8_DATA t{};
    t.num_chars = 5;
    t.num_units = 4;
    // Claiming more characters than code units is rejected.
    EXPECT_EQ(RTCM_TEXT_TO_1029(&t, buf), RTCM_ERR_LENGTH);
    t.num_chars = 200;
    t.num_units = 200;
    ASSERT_EQ(RTCM_TEXT_TO_1029(&t, buf), 215);
    // With 200 code units the frame is 215 bytes, and the 7-bit character count at bit 57
    // saturates at 127.
    EXPECT_EQ(field(buf, 57, 7), 127);
}

TEST(NetworkResiduals, LayoutsClampsAndCounts) {
    RTCM_GNSS_NETWORK_RESIDUALS r{};
    uint8_t buf[RTCM3_MAX_FRAME];
    EXPECT_EQ(RTCM_NETRES_TO_1030(&r, buf), 13);
    r.num_sats = 3;
    EXPECT_EQ(RTCM_NETRES_TO_1030(&r, buf), 26 + 6);
    // 1303 returns 0 for this record, whose system is 0.
    EXPECT_EQ(RTCM_NETRES_TO_1303(&r, buf), 0);

    struct Case {
        double s_oc;
        int64_t want;
    } cases[] = {{0.2, 254}, {0.00024, 0}, {0.00025, 1}, {-0.3, 0}, {NAN, 0}};
    for (const Case& c : cases) {
        r.num_sats = 1;
        r.sats[0].s_oc = c.s_oc;
        r.sats[0].s_ld = -1;
        ASSERT_GT(RTCM_NETRES_TO_1030(&r, buf), 0);
        EXPECT_EQ(field(buf, 62, 8), c.want) << c.s_oc;
        // An s_ld of -1 is written as 0 in the 10-bit field.
        EXPECT_EQ(field(buf, 62 + 33, 10), 0);
    }

    r.system = 1;
    r.epoch_time = 97200;
    ASSERT_GT(RTCM_NETRES_TO_1031(&r, buf), 0);
    // The 17-bit epoch field receives 97200 - 86400 = 10800 s.
    EXPECT_EQ(field(buf, 12, 17), 10800);

    r.system = 4;
    r.sats[0].satellite = 197;
    ASSERT_EQ(RTCM_NETRES_TO_QZSS(&r, buf), (56 + 47 + 7) / 8 + 6);
    EXPECT_EQ(RTCM_PeekMsgNumber(buf), 38);
    // Satellite 197 is written as 5 in the 4-bit field; the frame is (56 + 47 + 7)/8 + 6 = 19
    // bytes.
    EXPECT_EQ(field(buf, 56, 4), 5);

    // 32 entries: one message of 31, never a count that wraps.
    r.system = 0;
    r.num_sats = 32;
    // 32 entries are cut to 31 records of 49 bits, giving 197 bytes plus framing, and the count
    // field shows 31 instead of wrapping to 0.
    ASSERT_EQ(RTCM_NETRES_TO_1030(&r, buf), (56 + 31 * 49 + 7) / 8 + 6);
    EXPECT_EQ(field(buf, 51, 5), 31);
}

TEST(GloBiasClasses, BuiltInUserClassesAndListing) {
    // The environment is read once, on the first lookup of the process.
    setenv("KX_ADD_GLOBIAS_CLASS", "ABC1,first,1,2,3,4", 1);
    setenv("KX_ADD_GLOBIAS_CLASS_00", "ABC1,again,5,6,7,8", 1);
    setenv("KX_ADD_GLOBIAS_CLASS_01", "SEP1,own,1,1,1,1", 1);
    setenv("KX_ADD_GLOBIAS_CLASS_02", "BAD,five,1,2,3", 1);
    setenv("KX_ADD_GLOBIAS_CLASS_03", "NOCOMMAS", 1);
    double cb[3], pb[3], cpb[3];
    // Lookup ignores case: "abc1" finds user class 19, which comes after the built-in classes.
    EXPECT_EQ(get_glo_bias_class_cpb("abc1", cpb), 19);
    EXPECT_DOUBLE_EQ(cpb[0], -2);
    EXPECT_DOUBLE_EQ(cpb[1], -2);
    EXPECT_DOUBLE_EQ(cpb[2], 0);
    EXPECT_EQ(load_user_glo_bias_classes(), 2);
    EXPECT_EQ(get_glo_bias_class_biases("ABC1", cb, pb), 19);
    EXPECT_DOUBLE_EQ(cb[0], 5);
    EXPECT_EQ(find_glo_bias_class("SEP1"), 20);
    EXPECT_EQ(find_glo_bias_class("BAD"), 0);
    setenv("KX_ADD_GLOBIAS_CLASS_04", "LATE,later,1,2,3,4", 1);
    // LATE was set after the first lookup had already read the environment, so it is not found.
    EXPECT_EQ(find_glo_bias_class("LATE"), 0);

    EXPECT_EQ(get_glo_bias_class_biases("trm", cb, pb), 8);
    EXPECT_DOUBLE_EQ(cb[2], 135);
    EXPECT_DOUBLE_EQ(pb[0], 112.5);
    // Exact lookup does not match a prefix: "SE" gives 0, while prefix lookup is tested separately
    // below.
    EXPECT_EQ(get_glo_bias_class_biases("SE", cb, pb), 0);
    EXPECT_EQ(find_glo_bias_class_by_prefix("TPS"), 13);
    EXPECT_EQ(find_glo_bias_class_by_prefix("ASH"), 12);
    EXPECT_EQ(find_glo_bias_class_by_prefix("SEP"), 20);  // the user class SEP1 is seen first

    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    ASSERT_NE(mem, nullptr);
    print_glo_bias_classes(mem);
    std::fclose(mem);
    const std::string s(text, len);
    std::free(text);
    // The listing must open with its header line and contain the built-in TRM row and the user
    // class ABC1.
    EXPECT_EQ(s.rfind("CLAS TLW: CB-L1CA", 0), 0u);
    EXPECT_NE(s.find("TRM      +135.000 +135.000  +112.500 +112.500      +22.500  +22.500"), std::string::npos) << s;
    EXPECT_NE(s.find("ABC1"), std::string::npos);

    char dst[4];
    // strncpy_term copies at most size-1 bytes and terminates the copy: "ABCDEF" into 4 bytes
    // gives "ABC".
    strncpy_term(dst, "ABCDEF", sizeof dst);
    EXPECT_STREQ(dst, "ABC");
}

}  // namespace

namespace {

// Each recorded legacy observation frame must decode without error and re-encode to the same
// length; the run then counts the frames that match byte for byte.
TEST(LegacyObs, RecordedFramesDecodeAndReencode) {
    int frames = 0, exact = 0;
    for (const char* name : {"testglo-20091218.rtcm3", "pyrtcm-NTRIP-USCL00CHL0.log", "hiroshima-20190529.rtcm"}) {
        Bytes s;
        if (!read_file(testdata_path(name), &s)) continue;
        for (const Bytes& f : scan_frames(s)) {
            const int msg = RTCM_PeekMsgNumber(f.data());
            if (!((msg >= 1001 && msg <= 1004) || (msg >= 1009 && msg <= 1012))) continue;
            ++frames;
            RTCM_OBS d{};
            ASSERT_EQ(RTCM_10xx_TO_OBS(&d, f.data()), 0) << name << " " << msg;
            uint8_t buf[RTCM3_MAX_FRAME];
            const int n = RTCM_OBS_TO_10xx(&d, buf, msg - (msg <= 1004 ? 1000 : 1008));
            ASSERT_EQ(n, static_cast<int>(f.size())) << name << " " << msg;
            if (Bytes(buf, buf + n) == f) ++exact;
        }
    }
    // The test is skipped, not passed, when none of the recordings exist.
    if (frames == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    std::printf("%d legacy observation frames, %d re-encoded byte for byte\n", frames, exact);
    EXPECT_EQ(exact, frames);
}

}  // namespace
