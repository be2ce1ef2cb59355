// RTCM-SSR codec: conversion functions, the edge cases of every message
// family, the dispatchers, and round trips of made records of every message
// and layout.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_ssr.h"
#include "rtcm3_ssr_test_util.h"

using namespace rtcm3_ssr_test;

namespace {

using Buf = std::vector<uint8_t>;

// Every byte starts as 0xAA rather than zero, so a decoder or a comparison that reads a byte no
// encoder wrote sees a non-zero pattern instead of a zero that happens to look right.
Buf buffer() { return Buf(RTCM3_MAX_FRAME, 0xAA); }

// Reads the 10-bit payload length from the three header bytes; the encoders' return values are
// this payload plus 6, the 3 header bytes and 3 trailing bytes, as the payload tests check.
int payload_len(const Buf& f) { return RTCM_FrameLength(f.data()); }

// Raw field of a frame: n bits at `bit` bits behind the message number's start.
uint32_t field(const Buf& f, int bit, int n) {
    // Bit 0 is the first bit of the 12-bit message number, which follows the three header bytes
    // (preamble, 6 reserved bits, 10-bit length); e.g. bit 68 becomes byte 3 + 8 = 11, bit 68 % 8
    // = 4.
    int64_t byte = 3 + bit / 8;
    int32_t b = bit % 8;
    // The byte and bit cursors are locals, so whatever RTCM_GetBits does to them is dropped and
    // each call starts fresh from the given offset.
    return RTCM_GetBits(f.data(), &byte, &b, n);
}

// Reads the same raw field and sign-extends its top bit; e.g. a 14-bit raw 0x3FFB comes back as
// -5.
int32_t sfield(const Buf& f, int bit, int n) { return RTCM_SignExtend(field(f, bit, n), n); }

// A frame cut to its own length, so that ASan sees any read behind it.
Buf exact(const Buf& f, int len) { return Buf(f.begin(), f.begin() + len); }

// Builds a deterministic orbit record with fixed header values and per-satellite terms that grow
// with the index; num_sats keeps the requested n even above RTCM_SSR_MAX_SATS, while the loop
// fills only the slots the record has, so tests can ask for more satellites than fit.
void fill_orbit(RTCM_SSR_ORBIT* o, int sys, int n, double epoch) {
    o->system = static_cast<uint8_t>(sys);
    o->epoch_time = epoch;
    o->update_interval = 5;
    o->num_sats = static_cast<uint8_t>(n);
    o->iod_ssr = 3;
    o->provider_id = 1234;
    o->solution_id = 7;
    for (int i = 0; i < n && i < RTCM_SSR_MAX_SATS; ++i) {
        auto& e = o->sats[i];
        // QZSS (system 4) gets numbers 193..202 and every other system 1..30, so numbers repeat
        // once n passes 10 or 30.
        e.sat = static_cast<uint8_t>(sys == 4 ? 193 + i % 10 : 1 + i % 30);
        e.iod = static_cast<uint32_t>(i * 7 + 1);
        e.radial = 0.1234 * (i + 1);
        e.along = -0.2 * i;
        e.cross = 0.0512;
        e.dot_radial = 0.000123 * i;
        e.dot_along = -0.000044;
        e.dot_cross = 0.000008 * i;
    }
}

// Copies system, epoch, interval, count and satellite numbers from the orbit record, so a pair
// built this way passes the combined encoder's matching checks (epoch, interval and system, as
// SplittingAndPairing shows); c0 falls by 0.01 per satellite.
void fill_clock(RTCM_SSR_CLOCK* c, const RTCM_SSR_ORBIT& o) {
    c->system = o.system;
    c->epoch_time = o.epoch_time;
    c->update_interval = o.update_interval;
    c->num_sats = o.num_sats;
    for (int i = 0; i < o.num_sats && i < RTCM_SSR_MAX_SATS; ++i) {
        c->sats[i].sat = o.sats[i].sat;
        c->sats[i].c0 = 1.5 - 0.01 * i;
        c->sats[i].c1 = 0.000321;
        c->sats[i].c2 = -0.00000004;
    }
}

// ---------------------------------------------------------------- conversions

TEST(RtcmSsrConversions, IntervalCodes) {
    // The 16 interval codes in order; each must map code to seconds and back.
    const int table[16] = {1, 2, 5, 10, 15, 30, 60, 120, 240, 300, 600, 900, 1800, 3600, 7200, 10800};
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(RTCM_SsrCodeToInterval(c), table[c]);
        EXPECT_EQ(RTCM_SsrIntervalToCode(table[c]), c);
    }
    // Intervals that are not in the table, zero and negative ones included, all give code 0.
    EXPECT_EQ(RTCM_SsrIntervalToCode(20), 0);
    EXPECT_EQ(RTCM_SsrIntervalToCode(0), 0);
    EXPECT_EQ(RTCM_SsrIntervalToCode(-5), 0);
    // Codes above 15 clamp to the longest interval and negative codes give 0 seconds.
    EXPECT_EQ(RTCM_SsrCodeToInterval(16), 10800);
    EXPECT_EQ(RTCM_SsrCodeToInterval(-1), 0);
}

// Zero, negative and NaN accuracies give code 0, and anything at or above 5.47 m, infinity
// included, saturates at 63; 0.00175 and 0.0018 sit on either side of the 7/8 step and 5.4665 and
// 5.47 on either side of the 62/63 step.
TEST(RtcmSsrConversions, UraCodes) {
    struct Case {
        double metres;
        int code;
    } cases[] = {{0.0, 0},   {-1.0, 0}, {NAN, 0},  {0.00175, 7}, {0.0018, 8},   {5.4665, 62},
                 {5.47, 63}, {6.0, 63}, {1.0, 50}, {0.05, 28},   {INFINITY, 63}};
    for (const auto& c : cases) EXPECT_EQ(RTCM_SsrUraToCode(c.metres), c.code) << c.metres;
    EXPECT_DOUBLE_EQ(RTCM_SsrCodeToUra(8), 0.002);
    EXPECT_DOUBLE_EQ(RTCM_SsrCodeToUra(63), 6.01325);
    EXPECT_DOUBLE_EQ(RTCM_SsrCodeToUra(50), 1.0925);
    EXPECT_DOUBLE_EQ(RTCM_SsrCodeToUra(0), 0.0);
    // Every code survives code -> metres -> code.
    for (int code = 0; code < 64; ++code) EXPECT_EQ(RTCM_SsrUraToCode(RTCM_SsrCodeToUra(code)), code) << code;
}

// The expectations fit 0.0001 m doubled per class: class 0 is 0.0001, class 1 0.0002, class 2
// 0.0004 (the sign of -0.0004 is dropped), class 13 is 0.0001 × 8192 = 0.8192, so 1.0 m is class
// 13; 3.3 m and NaN saturate at 15.
TEST(RtcmSsrConversions, ScaleClasses) {
    struct Case {
        double metres;
        int cls;
    } cases[] = {{0.0001, 0}, {0.0, 0}, {0.0002, 1}, {3.3, 15}, {1.0, 13}, {-0.0004, 2}, {NAN, 15}};
    for (const auto& c : cases) EXPECT_EQ(RTCM_SsrScaleClass(c.metres), c.cls) << c.metres;
    for (int c = 0; c < 16; ++c) EXPECT_EQ(RTCM_SsrScaleClass(RTCM_SsrScaleClassValue(c)), c);
    EXPECT_DOUBLE_EQ(RTCM_SsrScaleClassValue(13), 0.8192);
}

// Reserved ids have an empty code and the description "reserved"; QZSS ids 9 and 17 share the row
// "6S".
TEST(RtcmSsrConversions, SignalTable) {
    struct Case {
        int sys, id;
        const char* code;
        const char* desc;
    } cases[] = {{0, 0, "1C", "L1 C/A"},
                 {0, 2, "1W", "L1 Z-tracking or similar (AS on)"},
                 {0, 3, "", "reserved"},
                 {0, 6, "2D", "L2 L1(C/A)+(P2-P1)(semi-codeless)"},
                 {1, 2, "2C", "G2 C/A (GLONASS M)"},
                 {2, 0, "1A", "E1 A - PRS"},
                 {2, 8, "7I", "E5b I - I/NAV OS/CS/SoL."},
                 {3, 3, "5X", "L5 I+Q"},
                 {4, 1, "1S", "L1C D"},
                 {4, 9, "6S", "LEX S"},
                 {4, 17, "6S", "LEX S"},
                 {5, 0, "2I", "B1-2 I"},
                 {5, 12, "5D", "B2a D"},
                 {5, 31, "", "reserved"}};
    for (const auto& c : cases) {
        const char* row = RTCM_SsrSignalCode(c.sys, c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row, c.code);
        // The table row holds the code string, its NUL, and then the description string in the
        // same memory, so the description starts one byte past the code's end.
        EXPECT_STREQ(row + std::strlen(row) + 1, c.desc);
    }
    // A system above 5, a signal id of 32 or more, or a negative system gives no row at all.
    EXPECT_EQ(RTCM_SsrSignalCode(6, 0), nullptr);
    EXPECT_EQ(RTCM_SsrSignalCode(0, 32), nullptr);
    EXPECT_EQ(RTCM_SsrSignalCode(-1, 0), nullptr);
}

// ---------------------------------------------------------------- orbit and clock

TEST(RtcmSsrOrbit, SatelliteLimitsAndPayloads) {
    // Each case asks for more satellites than the frame may hold and expects the count actually
    // written. The 10-bit length caps a payload at 1023 bytes; e.g. BeiDou needs 145 bits per
    // entry, so 56 entries take 68 + 56 × 145 = 8188 bits, 1024 bytes, one byte too many, and 55
    // are written in 1006 bytes.
    struct Case {
        int sys, nsat, written, payload;
    } cases[] = {
        {0, 61, 60, 1021},  // GPS: ceil((68 + 60 x 135) / 8)
        {2, 60, 59, 1019},  // Galileo: ceil((68 + 59 x 137) / 8)
        {3, 1, 1, 29},      // SBAS: 228 bits, half-filled last byte
        {5, 64, 55, 1006},  // BeiDou
        {1, 64, 60, 1014},  // GLONASS
        {4, 10, 10, 175},   // QZSS
    };
    for (const auto& c : cases) {
        auto r = make_records();
        fill_orbit(&r->orbit, c.sys, c.nsat, 1000);
        // Every slot, not only the first n, gets a number valid for the system (193 for QZSS, 1
        // otherwise), so only the length limit decides how many entries are written.
        for (int i = 0; i < RTCM_SSR_MAX_SATS; ++i) r->orbit.sats[i].sat = static_cast<uint8_t>(c.sys == 4 ? 193 : 1);
        Buf f = buffer();
        const int n = ssr_encode(RTCM_SSR_KIND_ORBIT, c.sys, 5, *r, f.data());
        // The encoder's return counts the payload plus 6 bytes of header and trailer.
        ASSERT_EQ(n, c.payload + 6) << c.sys;
        EXPECT_EQ(payload_len(f), c.payload);
        // The satellite count is the last 6 bits of the header, which is 65 bits long for GLONASS
        // and 68 for the others.
        const int hdr = c.sys == 1 ? 65 : 68;
        EXPECT_EQ(static_cast<int>(field(f, hdr - 6, 6)), c.written);
        auto d = make_records();
        Buf e = exact(f, n);
        ASSERT_EQ(ssr_decode(RTCM_SSR_KIND_ORBIT, c.sys, 5, d.get(), e.data()), 0);
        EXPECT_EQ(d->orbit.num_sats, c.written);
    }
}

TEST(RtcmSsrOrbit, SatelliteFieldsAndIods) {
    // QZSS 193 travels as 1; a BeiDou frame carries its toe field; SBAS
    // splits the IOD word; a number outside its field is refused.
    auto r = make_records();
    fill_orbit(&r->orbit, 4, 1, 100);
    r->orbit.sats[0].sat = 193;
    Buf f = buffer();
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1246(&r->orbit, f.data()), 0);
    // The QZSS satellite field is 4 bits at the start of the first entry: 193 is written as 1 and
    // read back as 193. The bad cases below show the field covers 192..207.
    EXPECT_EQ(field(f, 68, 4), 1u);
    auto d = make_records();
    ASSERT_EQ(RTCM_1246_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.sats[0].sat, 193);

    fill_orbit(&r->orbit, 5, 1, 100);
    r->orbit.sats[0].bds_toe_mod = 316;
    r->orbit.sats[0].iod = 201;
    // A BeiDou entry carries a 6-bit satellite number, then the 10-bit toe field at bit 74, then
    // an 8-bit IOD at bit 84.
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1258(&r->orbit, f.data()), 0);
    EXPECT_EQ(field(f, 68 + 6, 10), 316u);
    EXPECT_EQ(field(f, 68 + 16, 8), 201u);
    // The target is filled with values the frame does not hold, so the checks below prove the
    // decoder overwrote them.
    d->orbit.sats[0].iod = 0xFFFFFFFF;
    d->orbit.sats[0].bds_toe_mod = 999;
    ASSERT_EQ(RTCM_1258_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.sats[0].iod, 201u);
    EXPECT_EQ(d->orbit.sats[0].bds_toe_mod, 316);

    fill_orbit(&r->orbit, 3, 1, 100);
    r->orbit.sats[0].sat = 20;
    r->orbit.sats[0].iod = (0xABu << 24) | 0x123456u;
    // An SBAS entry splits the 32-bit IOD word: its top byte 0xAB goes into a 9-bit field and its
    // low 24 bits into the following 24-bit field; the decoder joins them into the same word.
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1252(&r->orbit, f.data()), 0);
    EXPECT_EQ(field(f, 68 + 6, 9), 0xABu);
    EXPECT_EQ(field(f, 68 + 15, 24), 0x123456u);
    ASSERT_EQ(RTCM_1252_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.sats[0].iod, r->orbit.sats[0].iod);

    // Each number lies outside what that system's satellite field can carry: 64 in the 6-bit GPS
    // and Galileo fields, 32 in GLONASS's, and QZSS numbers below 192 or above 207. The dispatcher
    // returns RTCM_ERR_DATA for each.
    struct Bad {
        int sys, sat;
    } bad[] = {{0, 64}, {1, 32}, {4, 192 + 16}, {4, 191}, {2, 64}};
    for (const auto& b : bad) {
        fill_orbit(&r->orbit, b.sys, 1, 100);
        r->orbit.sats[0].sat = static_cast<uint8_t>(b.sat);
        EXPECT_EQ(ssr_encode(RTCM_SSR_KIND_ORBIT, b.sys, 5, *r, f.data()), RTCM_ERR_DATA) << b.sys << " " << b.sat;
    }
}

// The epoch field follows the 12-bit message number: 20 bits of week seconds, or 17 bits for
// GLONASS. GLONASS writes (t + 10800) mod 86400, so 86000 becomes 10400 and 0 becomes 10800.
// Rounding wraps: 604799.6 rounds to 604800 and is written as 0; 75599.7 rounds to 75600, 75600 +
// 10800 = 86400 is written as 0 and decodes back as 75600.
TEST(RtcmSsrOrbit, EpochTimes) {
    struct Case {
        int sys;
        double epoch;
        uint32_t field;
        double decoded;
    } cases[] = {
        {0, 604799.6, 0, 0},  // rounds to the week's end: written modulo the week
        {0, 604799.4, 604799, 604799},
        {0, 12345.0, 12345, 12345},
        {1, 86000.0, 10400, 86000},  // GLONASS day seconds (UTC + 3 h)
        {1, 0.0, 10800, 0},
        {1, 75599.7, 0, 75600},  // rounds to the day's end
    };
    for (const auto& c : cases) {
        auto r = make_records();
        fill_orbit(&r->orbit, c.sys, 1, c.epoch);
        Buf f = buffer();
        ASSERT_GT(ssr_encode(RTCM_SSR_KIND_ORBIT, c.sys, 5, *r, f.data()), 0);
        EXPECT_EQ(field(f, 12, c.sys == 1 ? 17 : 20), c.field) << c.epoch;
        auto d = make_records();
        ASSERT_EQ(ssr_decode(RTCM_SSR_KIND_ORBIT, c.sys, 5, d.get(), f.data()), 0);
        // Decoded epochs are compared modulo the day or week, because the wrapped cases read back
        // as 0.
        EXPECT_DOUBLE_EQ(d->orbit.epoch_time, std::fmod(c.decoded, c.sys == 1 ? 86400 : 604800)) << c.epoch;
    }
    // Interval 10800 s survives (code 15); the offset of 12345 s at 300 s is 45.
    auto r = make_records();
    fill_orbit(&r->orbit, 0, 1, 12345);
    r->orbit.update_interval = 10800;
    Buf f = buffer();
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1057(&r->orbit, f.data()), 0);
    // The 4-bit interval code sits right after the 20-bit epoch, at bit 12 + 20 = 32.
    EXPECT_EQ(field(f, 32, 4), 15u);
    auto d = make_records();
    ASSERT_EQ(RTCM_1057_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.update_interval, 10800);
    r->orbit.update_interval = 300;
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1057(&r->orbit, f.data()), 0);
    ASSERT_EQ(RTCM_1057_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    // The decoder derives interval_offset from epoch and interval; 12345 = 41 × 300 + 45.
    EXPECT_EQ(d->orbit.interval_offset, 45);
}

// Layout 4 has a 48-bit header and 135-bit entries. Layout 3 has 214-bit entries with legacy terms
// behind the same 135 bits; legacy_along is a 25-bit field 27 bits into them, in steps of 8e-8, so
// 8e-8 × 1000 is written as raw 1000. The second entry starts at 48 + 214.
TEST(RtcmSsrOrbit, LayoutVersionSwitch) {
    auto r = make_records();
    fill_orbit(&r->orbit, 0, 3, 500);
    r->orbit.legacy_field = 9;
    r->orbit.sats[1].legacy_along = 8e-8 * 1000;
    Buf v4 = buffer(), v3 = buffer();
    const int n4 = RTCM_SSR_ORBIT_TO_1057_V(&r->orbit, v4.data(), 4);
    const int n3 = RTCM_SSR_ORBIT_TO_1057_V(&r->orbit, v3.data(), 3);
    // 48 + 405 = 453 bits, 57 payload bytes; for layout 3, 48 + 642 = 690 bits, 87 bytes.
    ASSERT_EQ(n4, 6 + (48 + 3 * 135 + 7) / 8);
    ASSERT_EQ(n3, 6 + (48 + 3 * 214 + 7) / 8);
    EXPECT_EQ(sfield(v3, 48 + 135 + 214 + 27, 25), 1000);  // legacy along-track term of the second entry
    struct Case {
        const Buf* frame;
        int asked, version;
    } cases[] = {{&v4, 3, 4}, {&v3, 4, 3}, {&v4, 4, 4}, {&v3, 2, 2}};
    for (const auto& c : cases) {
        auto d = make_records();
        ASSERT_EQ(RTCM_1057_TO_SSR_ORBIT_V(&d->orbit, c.frame->data(), c.asked), 0);
        EXPECT_EQ(d->orbit.version, c.version);
        const bool legacy = c.version <= 3;
        EXPECT_DOUBLE_EQ(d->orbit.sats[1].legacy_along, legacy ? 8e-8 * 1000 : 0.0);
    }
    // A current-layout frame fits neither older layout.
    Buf v5 = buffer();
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1057(&r->orbit, v5.data()), 0);
    auto d = make_records();
    // The current layout's 68-bit header makes the same three satellites 473 bits, 60 bytes,
    // matching neither 57 nor 87. A layout-3 frame asked as version 5 is also refused rather than
    // switched.
    EXPECT_EQ(RTCM_1057_TO_SSR_ORBIT_V(&d->orbit, v5.data(), 3), RTCM_ERR_LENGTH);
    EXPECT_EQ(RTCM_1057_TO_SSR_ORBIT_V(&d->orbit, v3.data(), 5), RTCM_ERR_LENGTH);
}

TEST(RtcmSsrOrbit, GlonassChannels) {
    auto r = make_records();
    fill_orbit(&r->orbit, 1, 2, 500);
    r->orbit.sats[0].sat = 5;
    r->orbit.sats[1].sat = 6;
    Buf f = buffer();
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1063(&r->orbit, f.data()), 0);
    auto d = make_records();
    // Without a channel table every GLONASS entry gets channel 1000; with one, the channel is
    // looked up by satellite number.
    ASSERT_EQ(RTCM_1063_TO_SSR_ORBIT(&d->orbit, f.data(), nullptr), 0);
    EXPECT_EQ(d->orbit.sats[0].glo_channel, 1000);
    EXPECT_EQ(d->orbit.sats[1].glo_channel, 1000);
    int16_t table[32] = {};
    table[5] = -3;
    table[6] = 4;
    ASSERT_EQ(RTCM_1063_TO_SSR_ORBIT(&d->orbit, f.data(), table), 0);
    EXPECT_EQ(d->orbit.sats[0].glo_channel, -3);
    EXPECT_EQ(d->orbit.sats[1].glo_channel, 4);
}

// Clock entries are 6 + 22 + 21 + 27 = 76 bits after a 67-bit header. c0 is in steps of 0.0001, so
// 209.7152 is 2097152 = 2^21, one past the 22-bit maximum, and c1 is in steps of 0.000001, so
// 1.048576 is 2^20, one past the 21-bit maximum. Both are written as their field's most negative
// code and decode as the negated value; -0.5 fits its 27-bit field and survives.
TEST(RtcmSsrClock, OutOfRangeTermsAreNotAvailable) {
    auto r = make_records();
    fill_orbit(&r->orbit, 0, 1, 100);
    fill_clock(&r->clock, r->orbit);
    r->clock.sats[0].c0 = 209.7152;
    r->clock.sats[0].c1 = 1.048576;
    r->clock.sats[0].c2 = -0.5;
    Buf f = buffer();
    // 67 + 76 = 143 bits, 18 payload bytes after rounding up.
    ASSERT_EQ(RTCM_SSR_CLOCK_TO_1058(&r->clock, f.data()), 6 + (67 + 76 + 7) / 8);
    EXPECT_EQ(sfield(f, 67 + 6, 22), -(1 << 21));
    EXPECT_EQ(sfield(f, 67 + 28, 21), -(1 << 20));
    auto d = make_records();
    ASSERT_EQ(RTCM_1058_TO_SSR_CLOCK(&d->clock, f.data()), 0);
    EXPECT_DOUBLE_EQ(d->clock.sats[0].c0, -209.7152);
    EXPECT_DOUBLE_EQ(d->clock.sats[0].c1, -1.048576);
    EXPECT_NEAR(d->clock.sats[0].c2, -0.5, 1e-8);
}

// ---------------------------------------------------------------- code bias

TEST(RtcmSsrCodeBias, LengthsAndValues) {
    auto r = make_records();
    auto& cb = r->code_bias;
    cb.system = 0;
    cb.num_sats = 1;
    cb.sats[0].sat = 3;
    cb.sats[0].num_biases = 2;
    cb.sats[0].biases[0] = {0, 0.016};
    cb.sats[0].biases[1] = {11, -0.016};
    Buf f = buffer();
    // 67 header bits, 11 bits of satellite number and bias count, and two 19-bit items (5-bit
    // signal, 14-bit bias) make 116 bits, 15 bytes. Biases are in 0.01 m steps, so 0.016 rounds to
    // 2 and decodes as 0.02.
    ASSERT_EQ(RTCM_SSR_CODE_BIAS_TO_1059(&cb, f.data()), 6 + 15);
    EXPECT_EQ(sfield(f, 67 + 11 + 5, 14), 2);
    EXPECT_EQ(sfield(f, 67 + 11 + 19 + 5, 14), -2);
    auto d = make_records();
    ASSERT_EQ(RTCM_1059_TO_SSR_CODE_BIAS(&d->code_bias, f.data()), 0);
    EXPECT_DOUBLE_EQ(d->code_bias.sats[0].biases[0].bias, 0.02);
    EXPECT_EQ(d->code_bias.sats[0].biases[1].signal_id, 11);

    struct Value {
        double bias;
        int code;
    } values[] = {{-0.004, 0}, {81.91, 8191}, {81.92, -8192}, {-1000.0, -8192}, {NAN, -8192}};
    for (const auto& v : values) {
        cb.sats[0].biases[0].bias = v.bias;
        ASSERT_GT(RTCM_SSR_CODE_BIAS_TO_1059(&cb, f.data()), 0);
        EXPECT_EQ(sfield(f, 67 + 11 + 5, 14), v.code) << v.bias;
    }

    // Without satellites: the header alone (GLONASS 8, legacy 6 bytes).
    cb.num_sats = 0;
    // The GPS header of 67 bits needs 9 bytes, layout 4's 48-bit header 6, and GLONASS's 64-bit
    // header 8.
    EXPECT_EQ(RTCM_SSR_CODE_BIAS_TO_1059(&cb, f.data()), 6 + 9);
    EXPECT_EQ(RTCM_SSR_CODE_BIAS_TO_1059_V(&cb, f.data(), 4), 6 + 6);
    cb.system = 1;
    EXPECT_EQ(RTCM_SSR_CODE_BIAS_TO_1065(&cb, f.data()), 6 + 8);
    ASSERT_EQ(RTCM_1065_TO_SSR_CODE_BIAS(&d->code_bias, f.data(), nullptr), 0);
    EXPECT_EQ(d->code_bias.num_sats, 0);

    // 63 satellites with a full bias list do not fit a frame.
    cb.system = 0;
    // 67 + 63 × (11 + 31 × 19) = 37867 bits, far beyond 1023 bytes, so the encoder writes nothing
    // and returns 0.
    cb.num_sats = 63;
    for (int i = 0; i < 63; ++i) {
        cb.sats[i].sat = static_cast<uint8_t>(i + 1);
        cb.sats[i].num_biases = 31;
    }
    EXPECT_EQ(RTCM_SSR_CODE_BIAS_TO_1059(&cb, f.data()), 0);
}

// A frame written by hand with 31 biases on one satellite and a second
// satellite behind it.
Buf code_bias_frame_31() {
    // Payload of (67 + 22 + 32 × 19 + 7) / 8 = 88 bytes for two satellite headers and 32 items,
    // plus 6 for header and trailer; the vector starts zeroed and the three trailing bytes are
    // never filled.
    Buf p((67 + 2 * 11 + 32 * 19 + 7) / 8 + 6, 0);
    // The cursor starts at byte 1, right after the preamble: 6 reserved bits, the 10-bit length,
    // then the message fields.
    int64_t byte = 1;
    int32_t bit = 0;
    auto put = [&](int n, uint32_t v) { RTCM_PutBits(p.data(), &byte, &bit, n, v); };
    p[0] = 0xD3;
    put(6, 0);
    put(10, static_cast<uint32_t>(p.size() - 6));
    put(12, 1059);
    // Epoch 100, interval code 2, multiple-message bit 0, then 24 zero bits for the IOD-SSR,
    // provider and solution fields, then a count of 2 satellites.
    put(20, 100);
    put(4, 2);
    put(1, 0);
    put(24, 0);
    put(6, 2);
    // Satellite 7 lists 31 items whose bias raw values are j + 1.
    put(6, 7);
    put(5, 31);
    for (int j = 0; j < 31; ++j) {
        put(5, static_cast<uint32_t>(j));
        put(14, static_cast<uint32_t>(j + 1));
    }
    // Satellite 9 follows with one item whose bias is -5 as 14-bit two's complement.
    put(6, 9);
    put(5, 1);
    put(5, 2);
    put(14, static_cast<uint32_t>(-5) & 0x3FFF);
    return p;
}

TEST(RtcmSsrCodeBias, ItemsBeyondTheRecordStayAligned) {
    Buf f = code_bias_frame_31();
    auto d = make_records();
    ASSERT_EQ(RTCM_1059_TO_SSR_CODE_BIAS(&d->code_bias, f.data()), 0);
    // The record keeps RTCM_SSR_MAX_BIASES items, 29 as the re-encoded count shows; item 28 holds
    // raw 29, i.e. 0.29 m. The two items past that limit are still read over, so satellite 9
    // decodes at the right offset with -5 × 0.01 = -0.05.
    EXPECT_EQ(d->code_bias.sats[0].num_biases, RTCM_SSR_MAX_BIASES);
    EXPECT_DOUBLE_EQ(d->code_bias.sats[0].biases[28].bias, 0.29);
    EXPECT_EQ(d->code_bias.sats[1].sat, 9);
    EXPECT_EQ(d->code_bias.sats[1].num_biases, 1);
    EXPECT_DOUBLE_EQ(d->code_bias.sats[1].biases[0].bias, -0.05);
    // Written back with the 29 items kept and a matching count.
    Buf g = buffer();
    const int n = RTCM_SSR_CODE_BIAS_TO_1059(&d->code_bias, g.data());
    // 29 + 1 items: (67 + 22 + 570 + 7) / 8 = 83 payload bytes.
    ASSERT_EQ(n, 6 + (67 + 2 * 11 + 30 * 19 + 7) / 8);
    EXPECT_EQ(field(g, 67 + 6, 5), 29u);
}

// Three Galileo satellites with four items each give the true payload length n - 6; every smaller
// length is tried.
TEST(RtcmSsrCodeBias, ShortFramesAreRefusedWithoutReadingPastThem) {
    auto r = make_records();
    auto& cb = r->code_bias;
    cb.system = 2;
    cb.num_sats = 3;
    for (int i = 0; i < 3; ++i) {
        cb.sats[i].sat = static_cast<uint8_t>(i + 1);
        cb.sats[i].num_biases = 4;
    }
    Buf f = buffer();
    const int n = RTCM_SSR_CODE_BIAS_TO_1242(&cb, f.data());
    ASSERT_GT(n, 0);
    // Every shorter length field, the frame cut right behind it.
    for (int len = 1; len < n - 6; ++len) {
        // Keeps only the header and len payload bytes, rewrites the length field to len, and
        // appends three zero bytes, so the frame is complete for its stated length but too short
        // for its content.
        Buf g(f.begin(), f.begin() + 3 + len);
        RTCM_SetFrameLength(g.data(), len);
        g.resize(3 + len + 3, 0);
        auto d = make_records();
        EXPECT_EQ(RTCM_1242_TO_SSR_CODE_BIAS(&d->code_bias, g.data()), RTCM_ERR_LENGTH) << len;
    }
}

// ---------------------------------------------------------------- combined

TEST(RtcmSsrOrbitClock, SplittingAndPairing) {
    // Combined GPS entries are 205 bits: 68 + 39 × 205 = 8063 bits fits 1008 bytes, but a 40th
    // entry would need 1034, so 50 satellites split into calls starting at 0 and at 39.
    auto r = make_records();
    fill_orbit(&r->orbit, 0, 50, 2000);
    for (int i = 0; i < 50; ++i) r->orbit.sats[i].sat = static_cast<uint8_t>(i + 1);
    fill_clock(&r->clock, r->orbit);
    Buf f = buffer();
    auto written = [&](unsigned start) {
        const int n = RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, start, f.data());
        // The count field sits at bit 62, the last 6 bits of the 68-bit header; a failed encode
        // passes its return value through.
        return n > 0 ? static_cast<int>(field(f, 62, 6)) : n;
    };
    EXPECT_EQ(written(0), 39);
    EXPECT_EQ(written(39), 11);
    // A start equal to the count writes a header-only frame of 9 payload bytes; any start past the
    // count, the largest unsigned one included, writes nothing.
    EXPECT_EQ(written(50), 0);  // the header alone
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 50, f.data()), 6 + 9);
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 51, f.data()), 0);
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 0xFFFFFFFFu, f.data()), 0);

    // Orbit and clock must share epoch, interval and system; each mismatch below makes the encoder
    // return 0, and every field is restored before the next case.
    r->clock.epoch_time += 1;
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 0, f.data()), 0);
    r->clock.epoch_time -= 1;
    r->orbit.update_interval = 5;
    r->clock.update_interval = 10;
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 0, f.data()), 0);
    r->clock.update_interval = 5;
    r->clock.system = 2;
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 0, f.data()), 0);

    // SBAS: 40 satellites are written with 35 (1015 payload bytes).
    fill_orbit(&r->orbit, 3, 40, 2000);
    fill_clock(&r->clock, r->orbit);
    // One SBAS orbit entry takes 228 - 68 = 160 bits and its clock terms 70, 230 per entry: 68 +
    // 35 × 230 = 8118 bits fits 1015 bytes, while 36 entries would need 1044.
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1255(&r->orbit, &r->clock, 0, f.data()), 6 + 1015);
}

TEST(RtcmSsrOrbitClock, MissingClocksAndIodCopies) {
    auto r = make_records();
    fill_orbit(&r->orbit, 0, 2, 2000);
    r->orbit.sats[0].sat = 4;
    r->orbit.sats[1].sat = 5;
    r->orbit.sats[1].iod = 77;
    fill_clock(&r->clock, r->orbit);
    // The clock record now lacks satellite 4, so its entry is written with the most negative code
    // in each clock field, and these decode as -209.7152, -1.048576 and -2^26 × 2e-8 =
    // -1.34217728.
    r->clock.sats[0].sat = 9;  // no clock for satellite 4
    Buf f = buffer();
    const int n = RTCM_SSR_ORBIT_CLOCK_TO_1060(&r->orbit, &r->clock, 0, f.data());
    ASSERT_EQ(n, 6 + (68 + 2 * 205 + 7) / 8);
    auto d = make_records();
    ASSERT_EQ(RTCM_1060_TO_SSR_ORBIT_CLOCK(&d->orbit, &d->clock, f.data()), 0);
    EXPECT_DOUBLE_EQ(d->clock.sats[0].c0, -209.7152);
    EXPECT_DOUBLE_EQ(d->clock.sats[0].c1, -1.048576);
    EXPECT_DOUBLE_EQ(d->clock.sats[0].c2, -1.34217728);
    EXPECT_DOUBLE_EQ(d->clock.sats[1].c0, r->clock.sats[1].c0);
    // The decoded clock takes its IOD from the orbit entry and its satellite, count and epoch from
    // the shared header.
    EXPECT_EQ(d->clock.sats[1].iod, 77);
    EXPECT_EQ(d->clock.sats[1].sat, 5);
    EXPECT_EQ(d->clock.num_sats, 2);
    EXPECT_EQ(d->clock.epoch_time, 2000);

    // Legacy layout and its switch.
    Buf g = buffer();
    const int m = RTCM_SSR_ORBIT_CLOCK_TO_1060_V(&r->orbit, &r->clock, 0, g.data(), 3);
    // Layout 3 uses a 48-bit header and 284-bit entries: (48 + 568 + 7) / 8 = 77 bytes.
    ASSERT_EQ(m, 6 + (48 + 2 * 284 + 7) / 8);
    // The two records report different versions: the orbit record reports layout 3 both when 4 and
    // when 2 is asked, while the clock record keeps the asked 4.
    ASSERT_EQ(RTCM_1060_TO_SSR_ORBIT_CLOCK_V(&d->orbit, &d->clock, g.data(), 4), 0);
    EXPECT_EQ(d->orbit.version, 3);
    EXPECT_EQ(d->clock.version, 4);
    ASSERT_EQ(RTCM_1060_TO_SSR_ORBIT_CLOCK_V(&d->orbit, &d->clock, g.data(), 2), 0);
    EXPECT_EQ(d->orbit.version, 3);
}

// ---------------------------------------------------------------- URA and high-rate clock

TEST(RtcmSsrUra, CodesAndLegacyLayouts) {
    auto r = make_records();
    auto& u = r->ura;
    u.system = 0;
    u.num_sats = 4;
    // Each URA entry is a 6-bit satellite number and a 6-bit code. The decoded value is the code's
    // own metres, so 1.0 m comes back as 1.0925 and 6.0 m as 6.01325.
    const double metres[4] = {1.0, 0.05, 0.0, 6.0};
    const int codes[4] = {50, 28, 0, 63};
    const double back[4] = {1.0925, 0.053, 0.0, 6.01325};
    for (int i = 0; i < 4; ++i) {
        u.sats[i].sat = static_cast<uint8_t>(i + 1);
        u.sats[i].value = metres[i];
    }
    Buf f = buffer();
    ASSERT_EQ(RTCM_SSR_URA_TO_1061(&u, f.data()), 6 + (67 + 4 * 12 + 7) / 8);
    auto d = make_records();
    ASSERT_EQ(RTCM_1061_TO_SSR_URA(&d->ura, f.data()), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(field(f, 67 + 12 * i + 6, 6), static_cast<uint32_t>(codes[i]));
        EXPECT_NEAR(d->ura.sats[i].value, back[i], 1e-12);
    }
    // Legacy: 1.0 m is scale class 13, read back as 0.8192 m.
    u.num_sats = 1;
    // Layout 3 entries are 10 bits, satellite and 4-bit scale class: 48 + 10 = 58 bits, 8 bytes.
    ASSERT_EQ(RTCM_SSR_URA_TO_1061_V(&u, f.data(), 3), 6 + (48 + 10 + 7) / 8);
    EXPECT_EQ(field(f, 48 + 6, 4), 13u);
    ASSERT_EQ(RTCM_1061_TO_SSR_URA_V(&d->ura, f.data(), 3), 0);
    EXPECT_DOUBLE_EQ(d->ura.sats[0].value, 0.8192);
    // Two satellites: 9 payload bytes with either entry width; the asked version stays.
    u.num_sats = 2;
    // Two entries take 48 + 24 = 72 bits with 12-bit entries or 48 + 20 = 68 bits with 10-bit
    // ones, 9 bytes either way, so the length cannot tell the layouts apart and the asked version
    // is reported.
    ASSERT_EQ(RTCM_SSR_URA_TO_1061_V(&u, f.data(), 4), 6 + 9);
    ASSERT_EQ(RTCM_1061_TO_SSR_URA_V(&d->ura, f.data(), 3), 0);
    EXPECT_EQ(d->ura.version, 3);
    // Three satellites tell the widths apart: each asked older version switches.
    u.num_sats = 3;
    // 1067 takes GLONASS records only, so a GPS record gives 0.
    EXPECT_EQ(RTCM_SSR_URA_TO_1067_V(&u, f.data(), 4), 0);  // a GPS record
    u.system = 1;
    ASSERT_GT(RTCM_SSR_URA_TO_1067_V(&u, f.data(), 4), 0);
    ASSERT_EQ(RTCM_1067_TO_SSR_URA_V(&d->ura, f.data(), nullptr, 3), 0);
    EXPECT_EQ(d->ura.version, 4);
    ASSERT_GT(RTCM_SSR_URA_TO_1067_V(&u, f.data(), 3), 0);
    ASSERT_EQ(RTCM_1067_TO_SSR_URA_V(&d->ura, f.data(), nullptr, 4), 0);
    EXPECT_EQ(d->ura.version, 3);
    EXPECT_EQ(RTCM_1067_TO_SSR_URA_V(&d->ura, f.data(), nullptr, 5), RTCM_ERR_LENGTH);
}

TEST(RtcmSsrHrClock, ValuesAndLimits) {
    auto r = make_records();
    auto& h = r->hr_clock;
    h.system = 2;
    h.num_sats = 64;
    // Satellite numbers repeat after 36, and 64 entries exceed what the 6-bit count can hold.
    for (int i = 0; i < 64; ++i) h.sats[i].sat = static_cast<uint8_t>(i % 36 + 1);
    struct Case {
        double value;
        int code;
    } cases[] = {{-0.00004, 0}, {0.00016, 2}, {209.7151, 2097151}, {209.7152, -2097152}, {-300.0, -2097152}};
    for (int i = 0; i < 5; ++i) h.sats[i].value = cases[i].value;
    Buf f = buffer();
    // 63 entries of 28 bits after the 67-bit header: 1831 bits, 229 payload bytes; the count field
    // at bit 61 reads 63.
    ASSERT_EQ(RTCM_SSR_HR_CLOCK_TO_1245(&h, f.data()), 6 + (67 + 63 * 28 + 7) / 8);  // 64 written as 63
    EXPECT_EQ(field(f, 61, 6), 63u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sfield(f, 67 + 28 * i + 6, 22), cases[i].code) << cases[i].value;
    auto d = make_records();
    ASSERT_EQ(RTCM_1245_TO_SSR_HR_CLOCK(&d->hr_clock, f.data()), 0);
    EXPECT_DOUBLE_EQ(d->hr_clock.sats[1].value, 0.0002);
}

// ---------------------------------------------------------------- phase bias

TEST(RtcmSsrPhaseBias, YawRatesAndBiases) {
    auto r = make_records();
    auto& p = r->phase_bias;
    p.system = 0;
    p.num_sats = 1;
    p.sats[0].sat = 12;
    p.sats[0].num_biases = 2;
    // GPS phase-bias frames have a 69-bit header, entries of 28 bits (satellite, count, 9-bit yaw,
    // 8-bit yaw rate) and 32-bit items: 69 + 28 + 64 = 161 bits, 21 bytes.
    p.sats[0].biases[0] = {3, 1, 2, 9, 0.12346};
    p.sats[0].biases[1] = {5, 0, 1, 15, 52.4288};
    struct Yaw {
        double yaw;
        uint32_t field;
        double back;
    } yaws[] = {{M_PI, 256, M_PI},
                {-M_PI / 2, 384, 3 * M_PI / 2},
                {2 * M_PI - M_PI / 1024, 0, 0.0},
                {0.0, 0, 0.0},
                {NAN, 0, 0.0}};
    Buf f = buffer();
    auto d = make_records();
    for (const auto& y : yaws) {
        p.sats[0].yaw = y.yaw;
        ASSERT_EQ(RTCM_SSR_PHASE_BIAS_TO_1265(&p, f.data()), 6 + 21);
        EXPECT_EQ(field(f, 69 + 11, 9), y.field) << y.yaw;
        ASSERT_EQ(RTCM_1265_TO_SSR_PHASE_BIAS(&d->phase_bias, f.data()), 0);
        EXPECT_NEAR(d->phase_bias.sats[0].yaw, y.back, 1e-12);
    }
    struct Rate {
        double rate;
        int code;
    } rates[] = {{10 * M_PI / 8192, 10}, {-M_PI / 8192, -1}, {0.1, -128}, {-0.1, -128}};
    for (const auto& q : rates) {
        p.sats[0].yaw_rate = q.rate;
        ASSERT_GT(RTCM_SSR_PHASE_BIAS_TO_1265(&p, f.data()), 0);
        EXPECT_EQ(sfield(f, 69 + 20, 8), q.code) << q.rate;
    }
    ASSERT_EQ(RTCM_1265_TO_SSR_PHASE_BIAS(&d->phase_bias, f.data()), 0);
    // Item biases are in 0.0001 steps in 20 bits after 12 bits of flags: 0.12346 rounds to 1235,
    // and 52.4288 is 2^19, one past the maximum, so it is written as the most negative code.
    EXPECT_EQ(sfield(f, 69 + 28 + 12, 20), 1235);
    EXPECT_EQ(sfield(f, 69 + 28 + 32 + 12, 20), -(1 << 19));
    const auto& b = d->phase_bias.sats[0].biases[0];
    EXPECT_EQ(b.signal_id, 3);
    EXPECT_EQ(b.integer_ind, 1);
    EXPECT_EQ(b.wl_integer_ind, 2);
    EXPECT_EQ(b.discontinuity, 9);
    EXPECT_DOUBLE_EQ(b.bias, 0.1235);
}

TEST(RtcmSsrPhaseBias, PayloadLengths) {
    struct Case {
        int sys, nsat, nbias, payload;
    } cases[] = {
        {0, 1, 2, 21}, {4, 1, 1, 16}, {1, 2, 0, 15}, {2, 0, 0, 9}, {5, 3, 29, (69 + 3 * (28 + 29 * 32) + 7) / 8}};
    for (const auto& c : cases) {
        auto r = make_records();
        auto& p = r->phase_bias;
        p.system = static_cast<uint8_t>(c.sys);
        p.num_sats = static_cast<uint8_t>(c.nsat);
        for (int i = 0; i < c.nsat; ++i) {
            p.sats[i].sat = static_cast<uint8_t>(c.sys == 4 ? 193 + i : i + 1);
            p.sats[i].num_biases = static_cast<uint8_t>(c.nbias);
        }
        Buf f = buffer();
        const int n = ssr_encode(RTCM_SSR_KIND_PHASE_BIAS, c.sys, 5, *r, f.data());
        ASSERT_EQ(n, 6 + c.payload) << c.sys;
        Buf e = exact(f, n);
        auto d = make_records();
        ASSERT_EQ(ssr_decode(RTCM_SSR_KIND_PHASE_BIAS, c.sys, 5, d.get(), e.data()), 0) << c.sys;
        EXPECT_EQ(d->phase_bias.num_sats, c.nsat);
    }
}

// ---------------------------------------------------------------- frames and dispatchers

TEST(RtcmSsrFrames, PreambleLengthAndType) {
    auto r = make_records();
    fill_orbit(&r->orbit, 4, 2, 100);
    Buf f = buffer();
    const int n = RTCM_SSR_ORBIT_TO_1246(&r->orbit, f.data());
    ASSERT_GT(n, 0);
    auto d = make_records();
    // Through the entry: decoded as QZSS.
    ASSERT_EQ(RTCM_1xxx_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.system, 4);
    EXPECT_EQ(d->orbit.sats[0].sat, 193);
    EXPECT_EQ(RTCM_1xxx_TO_SSR_CLOCK(&d->clock, f.data()), RTCM_ERR_TYPE);
    EXPECT_EQ(RTCM_1247_TO_SSR_CLOCK(&d->clock, f.data()), RTCM_ERR_TYPE);
    // With a wrong preamble the generic entry reports RTCM_ERR_TYPE while the message-specific
    // decoder reports RTCM_ERR_PREAMBLE.
    f[0] = 0xD2;
    EXPECT_EQ(RTCM_1xxx_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_TYPE);
    EXPECT_EQ(RTCM_1246_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_PREAMBLE);
    f[0] = 0xD3;
    // A zero length gives RTCM_ERR_TYPE; a length of 1, or of 8 bytes, too few for the header,
    // gives RTCM_ERR_LENGTH.
    RTCM_SetFrameLength(f.data(), 0);
    EXPECT_EQ(RTCM_1246_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_TYPE);
    RTCM_SetFrameLength(f.data(), 1);
    EXPECT_EQ(RTCM_1246_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_LENGTH);
    RTCM_SetFrameLength(f.data(), 8);  // shorter than the header
    EXPECT_EQ(RTCM_1246_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_LENGTH);

    // A clock frame to the orbit entry; a GLONASS frame without channel table.
    fill_orbit(&r->orbit, 0, 2, 100);
    fill_clock(&r->clock, r->orbit);
    ASSERT_GT(RTCM_SSR_CLOCK_TO_1xxx(&r->clock, f.data()), 0);
    EXPECT_EQ(RTCM_1xxx_TO_SSR_ORBIT(&d->orbit, f.data()), RTCM_ERR_TYPE);
    fill_orbit(&r->orbit, 1, 2, 100);
    ASSERT_GT(RTCM_SSR_ORBIT_TO_1xxx(&r->orbit, f.data()), 0);
    ASSERT_EQ(RTCM_1xxx_TO_SSR_ORBIT(&d->orbit, f.data()), 0);
    EXPECT_EQ(d->orbit.sats[0].glo_channel, 1000);
    EXPECT_EQ(d->orbit.sats[1].glo_channel, 1000);
    // Records of another system or of NavIC.
    EXPECT_EQ(RTCM_SSR_ORBIT_TO_1057(&r->orbit, f.data()), 0);
    r->orbit.system = 6;
    EXPECT_EQ(RTCM_SSR_ORBIT_TO_1xxx(&r->orbit, f.data()), 0);
    EXPECT_EQ(RTCM_SSR_ORBIT_CLOCK_TO_1xxx(&r->orbit, &r->clock, 0, f.data()), 0);
    r->ura.system = 6;
    EXPECT_EQ(RTCM_SSR_URA_TO_1xxx(&r->ura, f.data()), 0);
}

// ---------------------------------------------------------------- round trips

// Values of every field, within each field's range, from a small generator.
struct Gen {
    // A 32-bit linear congruential generator; unsigned overflow supplies the modulo 2^32.
    uint32_t s;
    double uniform(double lo, double hi) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of the state divided by 2^24 give a fraction in [0, 1).
        return lo + (hi - lo) * ((s >> 8) / 16777216.0);
    }
    uint32_t bits(int n) {
        s = s * 1664525u + 1013904223u;
        // Takes n bits starting at bit 4 of the new state; n is at most 24 in this file.
        return (s >> 4) & ((1u << n) - 1);
    }
};

// Fills every record kind from one seed, whichever kind is tested, with 1 to 8 satellites and an
// integer epoch inside the day or week. Values stay on exact codes where the codec quantizes in
// steps (URA, scale class, yaw, interval) so that they come back unchanged.
void make_set(SsrRecords* r, int kind, int sys, int version, uint32_t seed) {
    Gen g{seed};
    const int nsat = 1 + static_cast<int>(g.bits(3));
    const bool legacy = version <= 3;
    const double epoch = sys == 1 ? std::floor(g.uniform(0, 86399)) : std::floor(g.uniform(0, 604799));
    auto head = [&](RTCM_SSR_HEADER* h) {
        h->system = static_cast<uint8_t>(sys);
        h->epoch_time = epoch;
        h->update_interval = static_cast<uint16_t>(RTCM_SsrCodeToInterval(static_cast<int>(g.bits(4))));
        h->multiple_msg = static_cast<uint8_t>(g.bits(1));
        h->num_sats = static_cast<uint8_t>(nsat);
        // Layouts 5 and later, phase bias and every system other than GPS and GLONASS carry the
        // IOD-SSR, provider and solution fields; older GPS and GLONASS layouts carry legacy_field
        // instead, 4 bits wide for layout-4 orbit messages and 5 bits otherwise. Each header call
        // draws new values from the generator.
        if (version >= 5 || kind == RTCM_SSR_KIND_PHASE_BIAS || (sys != 0 && sys != 1)) {
            h->iod_ssr = static_cast<uint8_t>(g.bits(4));
            h->provider_id = static_cast<uint16_t>(g.bits(16));
            h->solution_id = static_cast<uint8_t>(g.bits(4));
        } else {
            h->legacy_field = static_cast<uint8_t>(
                g.bits(version == 4 && (kind == RTCM_SSR_KIND_ORBIT || kind == RTCM_SSR_KIND_ORBIT_CLOCK) ? 4 : 5));
        }
    };
    auto sat = [&](int i) {
        // Distinct numbers that fit every system's field (at most 8 satellites).
        return static_cast<uint8_t>((sys == 4 ? 192 : 0) + i * 2 + static_cast<int>(g.bits(1)));
    };
    head(&r->orbit);
    r->orbit.ref_datum = static_cast<uint8_t>(g.bits(1));
    head(&r->clock);
    for (int i = 0; i < nsat; ++i) {
        auto& o = r->orbit.sats[i];
        o.sat = sat(i);
        // SBAS draws an 8-bit top byte and a 24-bit low part, Galileo a 10-bit IOD, and every
        // other system 8 bits.
        o.iod = sys == 3 ? (g.bits(8) << 24) | g.bits(24) : g.bits(sys == 2 || sys == 5 ? (sys == 2 ? 10 : 8) : 8);
        o.bds_toe_mod = static_cast<uint16_t>(sys == 5 ? g.bits(10) : 0);
        o.radial = g.uniform(-209, 209);
        o.along = g.uniform(-209, 209);
        o.cross = g.uniform(-209, 209);
        o.dot_radial = g.uniform(-1, 1);
        o.dot_along = g.uniform(-1, 1);
        o.dot_cross = g.uniform(-1, 1);
        if (legacy) {
            o.legacy_radial = g.uniform(-1, 1);
            o.legacy_along = g.uniform(-1.3, 1.3);
            o.legacy_cross = g.uniform(-1.3, 1.3);
            o.legacy_flag = static_cast<uint8_t>(g.bits(1));
        }
        auto& c = r->clock.sats[i];
        c.sat = o.sat;
        c.c0 = g.uniform(-209, 209);
        c.c1 = g.uniform(-1, 1);
        c.c2 = g.uniform(-1.3, 1.3);
        // Only the combined message carries a clock IOD, which it copies from the orbit entry.
        if (kind == RTCM_SSR_KIND_ORBIT_CLOCK) c.iod = static_cast<uint16_t>(o.iod);
    }
    head(&r->code_bias);
    head(&r->ura);
    head(&r->hr_clock);
    head(&r->phase_bias);
    r->phase_bias.disp_bias_ind = static_cast<uint8_t>(g.bits(1));
    r->phase_bias.mw_ind = static_cast<uint8_t>(g.bits(1));
    for (int i = 0; i < nsat; ++i) {
        const uint8_t s = r->orbit.sats[i].sat;
        auto& cb = r->code_bias.sats[i];
        cb.sat = s;
        cb.num_biases = static_cast<uint8_t>(g.bits(3));
        for (int j = 0; j < cb.num_biases; ++j) cb.biases[j] = {static_cast<uint8_t>(g.bits(5)), g.uniform(-81, 81)};
        r->ura.sats[i].sat = s;
        // Legacy layouts store a scale class and newer ones a URA code, so the value is taken
        // straight from the matching table.
        r->ura.sats[i].value = legacy ? RTCM_SsrScaleClassValue(static_cast<int>(g.bits(4)))
                                      : RTCM_SsrCodeToUra(static_cast<int>(g.bits(6)));
        r->hr_clock.sats[i].sat = s;
        r->hr_clock.sats[i].value = g.uniform(-209, 209);
        auto& pb = r->phase_bias.sats[i];
        pb.sat = s;
        pb.num_biases = static_cast<uint8_t>(g.bits(3));
        pb.yaw = g.bits(9) * M_PI / 256;
        pb.yaw_rate = (static_cast<int>(g.bits(8)) - 127) * M_PI / 8192;
        for (int j = 0; j < pb.num_biases; ++j)
            pb.biases[j] = {static_cast<uint8_t>(g.bits(5)), static_cast<uint8_t>(g.bits(1)),
                            static_cast<uint8_t>(g.bits(2)), static_cast<uint8_t>(g.bits(4)), g.uniform(-52, 52)};
    }
    // The decoder is given no channel table, so it sets channel 1000 on GLONASS entries, and the
    // expected records must match.
    if (sys == 1) {  // decoded channels: none without a table
        for (int i = 0; i < nsat; ++i) {
            r->orbit.sats[i].glo_channel = r->clock.sats[i].glo_channel = r->code_bias.sats[i].glo_channel = 1000;
            r->ura.sats[i].glo_channel = r->hr_clock.sats[i].glo_channel = r->phase_bias.sats[i].glo_channel = 1000;
        }
    }
}

TEST(RtcmSsrRoundTrip, MadeRecordsOfEveryMessageAndLayout) {
    int checked = 0;
    for (int kind = 0; kind < RTCM_SSR_KINDS; ++kind)
        for (int sys = 0; sys < RTCM_SSR_SYSTEMS; ++sys) {
            // Only GPS and GLONASS messages other than phase bias are tried in layouts 4 and 3 as
            // well as 5.
            const bool versions = (sys == 0 || sys == 1) && kind != RTCM_SSR_KIND_PHASE_BIAS;
            for (int version : {5, 4, 3}) {
                if (!versions && version != 5) continue;
                for (uint32_t seed = 1; seed <= 4; ++seed) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << kind << " sys " << sys << " version " << version << " seed " << seed);
                    auto r = make_records();
                    make_set(r.get(), kind, sys, version, seed * 7919 + kind * 31 + sys);
                    // The combined message has one header that decodes into both records, so the
                    // expected clock header must equal the orbit one.
                    if (kind == RTCM_SSR_KIND_ORBIT_CLOCK)  // decoded into both records
                        static_cast<RTCM_SSR_HEADER&>(r->clock) = r->orbit;
                    Buf f = buffer();
                    const int n = ssr_encode(kind, sys, version, *r, f.data());
                    ASSERT_GT(n, 0);
                    Buf e = exact(f, n);
                    auto d = make_records();
                    ASSERT_EQ(ssr_decode(kind, sys, version, d.get(), e.data()), 0);
                    // The decoder's own header fields.
                    for (RTCM_SSR_HEADER* h :
                         {static_cast<RTCM_SSR_HEADER*>(&r->orbit), static_cast<RTCM_SSR_HEADER*>(&r->clock),
                          static_cast<RTCM_SSR_HEADER*>(&r->code_bias), static_cast<RTCM_SSR_HEADER*>(&r->ura),
                          static_cast<RTCM_SSR_HEADER*>(&r->hr_clock), static_cast<RTCM_SSR_HEADER*>(&r->phase_bias)}) {
                        // Fields the decoder fills itself: the version, reported only for the
                        // versioned messages, and the epoch modulo the interval.
                        h->version = static_cast<uint8_t>(versions ? version : 0);
                        h->interval_offset = static_cast<uint16_t>(
                            h->update_interval ? static_cast<int64_t>(h->epoch_time) % h->update_interval : 0);
                    }
                    SsrCompare cmp(0.5, 0);
                    EXPECT_EQ(cmp.diff(kind, *r, *d), "");
                    Buf f2 = buffer();
                    // Encoding the decoded records must give the same length and the same bytes as
                    // the first encoding.
                    ASSERT_EQ(ssr_encode(kind, sys, version, *d, f2.data()), n);
                    EXPECT_TRUE(std::equal(f.begin(), f.begin() + n, f2.begin()));
                    ++checked;
                }
            }
        }
    // 7 kinds × 6 systems in layout 5, plus 6 kinds × 2 systems × 2 older layouts, each with 4
    // seeds: 4 × (42 + 24) = 264 cases.
    EXPECT_EQ(checked, 4 * (7 * 6 + 6 * 2 * 2));
}

}  // namespace
