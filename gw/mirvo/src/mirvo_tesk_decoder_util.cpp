// Checks and time rules of the TESK decoder that need none of its state: the
// decode-length check, the 900 s time ambiguity, the time-tag completion, the
// stream-id bookkeeping and the guard of leap-second announcements.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_types.h"

namespace mirvo {

namespace {

// Seconds in a GPS week; both the normalisation and the ambiguity shift count in it.
constexpr int64_t kWeek = 604800;

// Bytes needed to hold a bit count, rounded up for non-negative counts: 17 bits give 3 bytes and
// 16 bits give 2.
int64_t ceil_div8(int64_t bits) { return bits >= 0 ? (bits + 7) / 8 : -((-bits) / 8); }

void print_byte_line(int64_t bytePos, int64_t bitPos) {
    std::fprintf(stderr, "ERROR: decoded wrong number of bytes, byte_pos=%" PRId64 ", bit_pos=%" PRId64 "\n", bytePos,
                 bitPos);
}

// Seconds of week into [0, 604800) with the week carried.
void normalise(int64_t* week, double* sec) {
    // Whole weeks held in sec are floored, so a negative time moves into the week before: sec =
    // -10 gives k = -1, week - 1 and sec 604790.
    const double k = std::floor(*sec / static_cast<double>(kWeek));
    *week += static_cast<int64_t>(k);
    *sec -= k * static_cast<double>(kWeek);
    // These two checks catch floating rounding in the subtraction, which can leave sec equal to a
    // full week or just below zero.
    if (*sec >= static_cast<double>(kWeek)) {
        *week += 1;
        *sec -= static_cast<double>(kWeek);
    }
    if (*sec < 0.0) {
        *week -= 1;
        *sec += static_cast<double>(kWeek);
    }
}

}  // namespace

// A negative rc is passed on as the error, clamped to the int range. Otherwise two things are
// checked: the bits consumed from the start position must round up to exactly end bytes, and the
// cursor must stand at end. Example: start at byte 2, bit 3, with rc 61 gives bits = 3 + 16 + 61 =
// 80, which is 10 bytes, so end must be 10.
int CheckTeskDecodeResult64(int verbose, int64_t rc, int64_t bytePos, int64_t bitPos, int64_t startByte,
                            int64_t startBit, int64_t end) {
    if (rc < 0) {
        if (verbose) std::fprintf(stderr, "WARNING: TESK decoding failed, lrc=%" PRId64 "\n", rc);
        return static_cast<int>(rc < INT32_MIN ? INT32_MIN : rc);
    }
    const int64_t bits = startBit + 8 * startByte + rc;
    // A partial byte of the cursor counts as a whole one: bytePos 9 with bitPos 4 reaches 10.
    const bool atEnd = bytePos + ceil_div8(bitPos) == end;
    if (ceil_div8(bits) != end) {
        if (verbose)
            std::fprintf(stderr, "ERROR: decoded wrong number of bits: %" PRId64 " != %" PRId64 "\n", bits, 8 * end);
        // A wrong bit count with the cursor at end gives TESK_LEN_BITS; if the cursor is also off,
        // the cursor result wins.
        if (atEnd) return TESK_LEN_BITS;
        if (verbose) print_byte_line(bytePos, bitPos);
        return TESK_LEN_NOT_AT_END;
    }
    if (atEnd) return TESK_LEN_OK;
    if (verbose) print_byte_line(bytePos, bitPos);
    return TESK_LEN_NOT_AT_END;
}

// 32-bit entry point that widens every argument and defers to the 64-bit check.
int CheckTeskDecodeResult(int verbose, int rc, int bytePos, int bitPos, int startByte, int startBit, int end) {
    return CheckTeskDecodeResult64(verbose, rc, bytePos, bitPos, startByte, startBit, end);
}

// Moves statesTime, which is known only modulo period seconds, to the multiple nearest the
// reference. It returns -1 and leaves statesTime untouched on a negative reference week, a null
// pointer, a non-positive period, a non-finite or unplaceable time, or a residual over a third of
// the period.
int FixTimeAmbigutity(const GpsTime& reference, TESK_TIME* statesTime, int period) {
    if (reference.week < 0 || !statesTime || period <= 0) return -1;
    // The stored week is read as a signed 16-bit value, so a set top bit gives a negative week.
    int64_t week = static_cast<int16_t>(statesTime->week);
    double sec = statesTime->sec;
    const double d0 = static_cast<double>(week - reference.week) * static_cast<double>(kWeek) + sec - reference.sec;
    // A time that is no number, or further away than any week number reaches,
    // cannot be placed.
    const bool placeable = std::isfinite(sec) && std::isfinite(reference.sec) && std::fabs(d0) < 1e13;
    int64_t n = 0;
    if (placeable) {
        normalise(&week, &sec);
        const double d = static_cast<double>(week - reference.week) * static_cast<double>(kWeek) + sec - reference.sec;
        // This is the number of periods the time lies from the reference. Example: period 900,
        // reference sec 1000, states sec 1850, same week: d = 850 and n = 1; the residual 50 is
        // within 300; sec becomes 950.
        n = std::llround(d / period);
        // The limit uses integer division (900 gives 300); INT64_MIN marks the failure.
        if (std::fabs(d - static_cast<double>(n) * period) > static_cast<double>(period / 3)) n = INT64_MIN;
    }
    if (!placeable || n == INT64_MIN) {
        std::fputs("DBG: warning, TeskDecoder::FixTimeAmbigutity() failed, rc=-1\n", stderr);
        return -1;
    }
    // The shift is split into whole weeks, n / k, and leftover periods, n % k; with a period of
    // 900, k is 672.
    const int64_t k = kWeek / period;
    week -= n / k;
    sec -= static_cast<double>((n % k) * period);
    normalise(&week, &sec);
    // The week is written back as an unsigned 16-bit value, so it wraps modulo 65536.
    statesTime->week = static_cast<uint16_t>(week);
    statesTime->sec = sec;
    return 0;
}

// Adds the system time elapsed since the tag was decoded to the tag time. It returns 1 on any
// negative week, a null out, or an elapsed time outside (-60, 300) s. Elapsed times from -60 to 0
// add nothing: a tag at sec 100 with 12.5 s elapsed gives 112.5, and with -5 s gives 100.
int TimeFromTimeTag(const GpsTime& tag, const GpsTime& decodedAt, const GpsTime& now, GpsTime* out) {
    if (tag.week < 0 || decodedAt.week < 0 || now.week < 0 || !out) return 1;
    const double elapsed =
        static_cast<double>(now.week - decodedAt.week) * static_cast<double>(kWeek) + now.sec - decodedAt.sec;
    if (!(elapsed > -60.0 && elapsed < 300.0)) return 1;
    int64_t week = tag.week;
    double sec = tag.sec + (elapsed > 0.0 ? elapsed : 0.0);
    normalise(&week, &sec);
    out->week = static_cast<int32_t>(week);
    out->sec = sec;
    return 0;
}

// A stored id of -1 means none yet. TESK_SID_ACCEPT is set only when a missing stored id was
// filled from the received one. TESK_SID_CHANGE is set when a stored id differs from the received
// one. A stored provider is never replaced. Example: stored (-1, 5) and received (3, 6) store
// provider 3, keep stream 5 and return both flags.
int TeskStreamIdStep(int32_t* providerId, int32_t* streamId, int receivedProvider, int receivedStream) {
    const bool haveP = *providerId >= 0;
    const bool haveS = *streamId >= 0;
    if (!haveP) {
        *providerId = receivedProvider;
        if (!haveS) {
            *streamId = receivedStream;
            return TESK_SID_ACCEPT;
        }
        return receivedStream == *streamId ? TESK_SID_ACCEPT : TESK_SID_CHANGE | TESK_SID_ACCEPT;
    }
    if (*providerId == receivedProvider) {
        if (!haveS) {
            *streamId = receivedStream;
            return TESK_SID_ACCEPT;
        }
        return receivedStream == *streamId ? 0 : TESK_SID_CHANGE;
    }
    if (!haveS) {
        *streamId = receivedStream;
        return TESK_SID_CHANGE | TESK_SID_ACCEPT;
    }
    return TESK_SID_CHANGE;
}

// Returns 0 with why set to empty, or a negative code with a reason; why may be null.
int CheckLeapSecAnnounce(const TLW_TESK_LEAPSEC_ANNOUNCE& a, const char** why) {
    const char* dummy = nullptr;
    const char** w = why ? why : &dummy;
    if (a.change < -1 || a.change > 1) {
        *w = "change code";
        return -1;
    }
    if (a.month < 1 || a.month > 12 || a.year < 1972 || a.year > 9999) {
        *w = "date";
        return -2;
    }
    if (a.change != 0 && a.month != 6 && a.month != 12) {
        *w = "leap second not at the end of June or December";
        return -3;
    }
    int y = 0, m = 0, d = 0;
    TLWLeapSec_LastChangeDate(&y, &m, &d);
    int32_t lastDay = 0;
    if (y == 0 || TLWLeapSec_YmdToMjd(y, m, d, &lastDay) != 0) {
        *w = "no table";
        return -4;
    }
    // The table's last change date is the final day before the newest value applies.
    const int32_t newest = lastDay + 1;  // first day of the newest value
    int32_t announced = 0;
    // This is the day the announced value applies, the first day after the announced month: June
    // 2017 gives 1 July 2017, and December gives 1 January of the next year.
    TLWLeapSec_YmdToMjd(a.month == 12 ? a.year + 1 : a.year, a.month == 12 ? 1 : a.month + 1, 1, &announced);
    // GPS-UTC of the newest entry: any time far after it.
    const int current = TLWLeapSec_GetGpsUtcSec(100000, 0.0);
    if (announced < newest) {
        *w = "before the newest entry";
        return -5;
    }
    // An announcement at the newest entry must repeat the table's value. A later one must be that
    // value plus its change: with the table at 18 s, a later +1 announcement must carry 19.
    if (announced == newest ? a.leap_seconds != current : a.leap_seconds - a.change != current) {
        *w = "value does not follow the table";
        return -6;
    }
    *w = "";
    return 0;
}

}  // namespace mirvo
