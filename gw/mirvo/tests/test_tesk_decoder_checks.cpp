// The TESK decoder's stand-alone rules: decode-length check, time ambiguity,
// time-tag completion, stream-id bookkeeping and the leap-second guard.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gnss_base/tlw_leapsec.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_types.h"

using mirvo::GpsTime;

namespace {

double abs_seconds(int64_t week, double sec) { return static_cast<double>(week) * 604800.0 + sec; }

}  // namespace

TEST(TeskDecoderChecks, DecodeLengthCheck) {
    struct Case {
        const char* what;
        int rc, bytePos, bitPos, startByte, startBit, end;
        int expect;
        const char* lines;  // expected standard error of the verbose check
    };
    // clang-format off
    const Case cases[] = {
        {"reader failure",               -46008, 5, 0, 5, 0, 10, -46008, "WARNING: TESK decoding failed, lrc=-46008\n"},
        {"ends on the end byte",             40, 10, 0, 5, 0, 10, 0, ""},
        {"ends inside the last byte",        33,  9, 1, 5, 0, 10, 0, ""},
        {"start bit counts",                 36, 10, 0, 5, 4, 10, 0, ""},
        {"a whole spare byte",               32,  9, 0, 5, 0, 10, 2,
         "ERROR: decoded wrong number of bits: 72 != 80\nERROR: decoded wrong number of bytes, byte_pos=9, bit_pos=0\n"},
        {"cursor at the end, count short",   32, 10, 0, 5, 0, 10, 1, "ERROR: decoded wrong number of bits: 72 != 80\n"},
        {"count right, cursor short",        40,  9, 0, 5, 0, 10, 2, "ERROR: decoded wrong number of bytes, byte_pos=9, bit_pos=0\n"},
        {"read past the end",                48, 11, 0, 5, 0, 10, 2,
         "ERROR: decoded wrong number of bits: 88 != 80\nERROR: decoded wrong number of bytes, byte_pos=11, bit_pos=0\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mirvo::CheckTeskDecodeResult(1, c.rc, c.bytePos, c.bitPos, c.startByte, c.startBit, c.end), c.expect);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mirvo::CheckTeskDecodeResult(0, c.rc, c.bytePos, c.bitPos, c.startByte, c.startBit, c.end), c.expect);
        EXPECT_EQ(mirvo::CheckTeskDecodeResult64(0, c.rc, c.bytePos, c.bitPos, c.startByte, c.startBit, c.end),
                  c.expect);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the quiet check prints nothing";
    }
    // The 64-bit twin takes ends beyond 32 bits.
    EXPECT_EQ(mirvo::CheckTeskDecodeResult64(0, int64_t{8} << 32, int64_t{1} << 32, 0, 0, 0, int64_t{1} << 32), 0);
}

TEST(TeskDecoderChecks, TimeAmbiguityPlacesWithinAThirdOfThePeriod) {
    const GpsTime ref{2400, 1000.25};
    const char* const failLine = "DBG: warning, TeskDecoder::FixTimeAmbigutity() failed, rc=-1\n";
    struct Case {
        double offset;  // from the reference, modulo 900
        bool accepted;
    };
    // clang-format off
    const Case cases[] = {
        {0.0, true}, {299.0, true}, {300.0, true}, {301.0, false},
        {-299.0, true}, {-300.0, true}, {-301.0, false}, {450.0, false},
    };
    // clang-format on
    // The container's time as the readers give it: with the full week, with
    // week 0 (the time tag carried none), periods away, across week ends.
    const double periodsAway[] = {0, 1, -1, 5, -672, 3000};
    for (const Case& c : cases) {
        for (const double k : periodsAway) {
            for (const bool weekZero : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "offset " << c.offset << ", periods " << k << ", week0 " << weekZero);
                double abs = abs_seconds(ref.week, ref.sec) + c.offset + k * 900.0;
                TESK_TIME t{};
                int64_t w = static_cast<int64_t>(std::floor(abs / 604800.0));
                t.sec = abs - static_cast<double>(w) * 604800.0;
                t.week = weekZero ? 0 : static_cast<uint16_t>(w);
                const TESK_TIME before = t;
                testing::internal::CaptureStderr();
                const int rc = mirvo::FixTimeAmbigutity(ref, &t, 900);
                const std::string err = testing::internal::GetCapturedStderr();
                if (!c.accepted) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(err, failLine);
                    EXPECT_EQ(t.week, before.week);
                    EXPECT_EQ(t.sec, before.sec);
                    continue;
                }
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(err, "");
                EXPECT_NEAR(abs_seconds(t.week, t.sec), abs_seconds(ref.week, ref.sec) + c.offset, 1e-6);
                EXPECT_GE(t.sec, 0.0);
                EXPECT_LT(t.sec, 604800.0);
            }
        }
    }
    // Across the week start: reference just after it, container just before.
    TESK_TIME t{0, 604700.0};
    EXPECT_EQ(mirvo::FixTimeAmbigutity(GpsTime{2401, 100.0}, &t, 900), 0);
    EXPECT_EQ(t.week, 2400);
    EXPECT_DOUBLE_EQ(t.sec, 604700.0);
    // No reference week, or a time that is no number: refused.
    t = TESK_TIME{2400, 10.0};
    EXPECT_EQ(mirvo::FixTimeAmbigutity(GpsTime{-1, 10.0}, &t, 900), -1);
    t.sec = NAN;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mirvo::FixTimeAmbigutity(ref, &t, 900), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), failLine);
}

TEST(TeskDecoderChecks, TimeTagCompletesTheMessageTime) {
    const GpsTime tag{2400, 604790.0};
    const GpsTime decodedAt{2400, 50000.0};
    struct Case {
        double elapsed;  // system time since the tag was decoded
        int rc;
        double added;  // seconds added to the tag
    };
    // clang-format off
    const Case cases[] = {
        {0.0, 0, 0.0}, {20.5, 0, 20.5}, {299.9, 0, 299.9}, {300.0, 1, 0.0},
        {-59.9, 0, 0.0}, {-60.0, 1, 0.0}, {-3600.0, 1, 0.0}, {1e6, 1, 0.0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        GpsTime now = decodedAt;
        now.sec += c.elapsed;
        now.Normalise();
        GpsTime out{-1, 0.0};
        EXPECT_EQ(mirvo::TimeFromTimeTag(tag, decodedAt, now, &out), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(out.week, -1);
            continue;
        }
        EXPECT_NEAR(abs_seconds(out.week, out.sec), abs_seconds(tag.week, tag.sec) + c.added, 1e-6);
        EXPECT_LT(out.sec, 604800.0);
    }
    GpsTime out{-1, 0.0};
    EXPECT_EQ(mirvo::TimeFromTimeTag(GpsTime{-1, 0.0}, decodedAt, decodedAt, &out), 1);
    EXPECT_EQ(mirvo::TimeFromTimeTag(tag, GpsTime{-1, 0.0}, decodedAt, &out), 1);
}

TEST(TeskDecoderChecks, StreamIdMachine) {
    constexpr int A = mirvo::TESK_SID_ACCEPT;
    constexpr int C = mirvo::TESK_SID_CHANGE;
    struct Case {
        const char* what;
        int32_t p0, s0;  // stored before
        int p, s;        // received
        int result;
        int32_t p1, s1;  // stored after
    };
    // clang-format off
    const Case cases[] = {
        {"first ids",                        -1, -1, 3, 12, A,     3, 12},
        {"repeat",                            3, 12, 3, 12, 0,     3, 12},
        {"other stream, same provider",       3, 12, 3, 13, C,     3, 12},
        {"other provider",                    3, 12, 4, 12, C,     3, 12},
        {"provider unset, stream matches",   -1, 12, 3, 12, A,     3, 12},
        {"provider unset, stream differs",   -1, 12, 3, 13, C | A, 3, 12},
        {"stream unset, same provider",       3, -1, 3, 12, A,     3, 12},
        {"stream unset, other provider",      3, -1, 4, 12, C | A, 3, 12},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t p = c.p0, s = c.s0;
        EXPECT_EQ(mirvo::TeskStreamIdStep(&p, &s, c.p, c.s), c.result);
        EXPECT_EQ(p, c.p1);
        EXPECT_EQ(s, c.s1);
    }
}

TEST(TeskDecoderChecks, LeapSecondAnnouncementsOnlyExtendTheTable) {
    // The built-in table: newest step to GPS-UTC 18 on 2017-01-01.
    int y = 0, m = 0, d = 0;
    TLWLeapSec_LastChangeDate(&y, &m, &d);
    ASSERT_EQ(y * 10000 + m * 100 + d, 20161231) << "test needs the built-in table";
    struct Case {
        int year, month, leap, change;
        int rc;
    };
    // clang-format off
    const Case cases[] = {
        {2026, 12, 19, +1, 0},   // a new step after the newest
        {2027,  6, 17, -1, 0},   // a negative one
        {2026,  9, 18,  0, 0},   // nothing changes: confirms the value, extends the expiry
        {2016, 12, 18, +1, 0},   // the newest step announced again
        {2026, 11, 19, +1, -3},  // a step not at the end of June or December
        {2016,  6, 18,  0, -5},  // before the newest entry
        {2015,  6, 17, +1, -5},  // rewriting an old step
        {2016, 12, 17, -1, -6},  // the newest step with another value
        {2026, 12, 20, +1, -6},  // a value that does not follow the table
        {2026, 12, 19,  0, -6},  // a change of value without a step
        {2026, 12, 19,  2, -1},  // no such change code
        {2026, 13, 19, +1, -2},
        {1900, 12, 19, +1, -2},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << " " << c.leap << " " << c.change);
        const TLW_TESK_LEAPSEC_ANNOUNCE a{c.year, c.month, c.leap, c.change};
        const char* why = nullptr;
        EXPECT_EQ(mirvo::CheckLeapSecAnnounce(a, &why), c.rc);
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(std::string(why).empty(), c.rc == 0);
    }
}
