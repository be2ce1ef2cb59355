// Proprietary message 4090: sub-type reader, delta transformation, TESK
// carriers 4090.7 / 4090.9 and the named orbit and clock polynomial set
// 4090.8.2.
#include "rtcm3/rtcm3_4090.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_result.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_frame.h"
#include "tesk_bits/tesk_numbers.h"

namespace {

constexpr int kMsg4090 = 4090;
constexpr int kMsg4092 = 4092;
// This is arcseconds per radian. Dividing an arcsecond value by it gives radians, as the delta
// fields of 4090.1 need.
constexpr double kArcsecPerRad = 3600.0 * GNSS_RAD_TO_DEG;
// Payload bytes of a wrapped frame besides the TESK bytes (number, sub-type).
constexpr int kWrapHeaderBytes = 2;

// The field is read as n unsigned bits and then sign-extended, so a set top bit of the field makes
// the result negative.
int64_t get_signed64(const uint8_t* f, int64_t* by, int32_t* bi, int n) {
    return RTCM_SignExtend64(RTCM_GetBits64(f, by, bi, n), n);
}

// TESK message id from its prefix code, read from `n` bytes at `p`; -1 when
// the bytes end inside the code.
int tesk_msg_id(const uint8_t* p, int n) {
    // The prefix code is read in three stages. A 2-bit value 0..2 gives ids 1..3, and 3 escapes to
    // 3 more bits. Values 0..6 there give ids 4..10, and 7 escapes to 4 more bits. Values 0..14
    // there give ids 11..25, and 15 gives 0. For example, bits 11 010 give 2 + 4 = 6. Before each
    // read, `have` checks that the bits end within the n bytes.
    int by = 0, bi = 0;
    auto have = [&](int bits) { return by * 8 + bi + bits <= n * 8; };
    if (!have(2)) return -1;
    const uint32_t v = bitbuf_raw_get_bits(p, &by, &bi, 2);
    if (v < 3) return static_cast<int>(v) + 1;
    if (!have(3)) return -1;
    const uint32_t w = bitbuf_raw_get_bits(p, &by, &bi, 3);
    if (w < 7) return static_cast<int>(w) + 4;
    if (!have(4)) return -1;
    const uint32_t x = bitbuf_raw_get_bits(p, &by, &bi, 4);
    return x < 15 ? static_cast<int>(x) + 11 : 0;
}

// Id that an expected TESK message number accepts (numbers 16..22 accept
// none); -2 for a number outside 1..25.
int accepted_id(int expected) {
    // The return values 99 and -2 lie outside the -1..25 that tesk_msg_id can return. The id
    // checks in unwrap therefore always fail for such expected numbers.
    if (expected < 1 || expected > 25) return -2;
    return expected >= 16 && expected <= 22 ? 99 : expected;
}

// This builds a whole frame in `out`. The header is the preamble, 6 zero bits, the 10-bit payload
// length, 4090 and the 4-bit sub-type. The payload bits, zero padding to the byte and a CRC-24Q
// follow. On success it returns the frame length in bytes.
int wrap(BITBUF* payload, BITBUF* out, int subtype) {
    if (!payload || !out) return BITBUF_ERR_NULL;
    if (!payload->data || !out->data) return BITBUF_ERR_NODATA;
    // The payload's used bits are clamped to 0..size*8, so a bad `used` cannot make the copy or
    // the length reach outside the payload array.
    int bits = payload->used;
    if (bits < 0) bits = 0;
    if (bits > payload->size * 8) bits = payload->size * 8;
    // The payload length is the bytes rounded up plus the two header bytes. For example, 13 bits
    // give 2 + 2 = 4.
    const int n = (bits + 7) / 8 + kWrapHeaderBytes;
    // The length has to fit RTCM3_MAX_PAYLOAD before anything is written, so `out` is left
    // untouched on this error.
    if (n > RTCM3_MAX_PAYLOAD) return RTCM_ERR_LENGTH;
    bitbuf_clear(out);
    int rc = bitbuf_put_uint(out, 8, RTCM3_PREAMBLE);
    if (!rc) rc = bitbuf_put_uint(out, 6, 0);
    if (!rc) rc = bitbuf_put_uint(out, 10, static_cast<uint32_t>(n));
    if (!rc) rc = bitbuf_put_uint(out, 12, kMsg4090);
    if (!rc) rc = bitbuf_put_uint(out, 4, static_cast<uint32_t>(subtype));
    if (rc) return rc;
    if ((rc = bitbuf_append(out, payload)) != 0) return rc;
    // A non-zero bit_pos means the appended payload ended inside a byte. The mask keeps that
    // byte's top bit_pos bits. For example, bit_pos 3 gives 0xFF00 >> 3 = 0x1FE0, and as a byte
    // that is 0xE0.
    if (out->bit_pos != 0) {
        // Zero padding to the byte: clear what a byte copy brought along.
        out->data[out->byte_pos] &= static_cast<uint8_t>(0xFF00u >> out->bit_pos);
        ++out->byte_pos;
        out->bit_pos = 0;
        bitbuf_update_used(out);
    }
    // crc24q_append writes 3 bytes right after byte_pos. The space for them is checked first.
    if ((rc = bitbuf_check_space(out, 24)) != 0) return rc;
    crc24q_append(out->data, out->byte_pos);
    out->byte_pos += 3;
    bitbuf_update_used(out);
    // The result is the whole frame in bytes: the 3-byte header, the payload and the 3-byte CRC.
    return (out->used + 7) / 8;
}

// The frame is checked from its header down to the TESK id, and the bytes after the two wrap
// header bytes are copied into `out`. It returns 0 or an error code. `out` is cleared first, so it
// is empty after any failure before the copy.
int unwrap(BITBUF* out, BITBUF* frame, int expected, int subtype) {
    if (!out || !frame) return BITBUF_ERR_NULL;
    if (!out->data || !frame->data) return BITBUF_ERR_NODATA;
    bitbuf_clear(out);
    // The frame's bytes: its used bits, bounded by its array.
    int avail = (frame->used + 7) / 8;
    if (avail > frame->size) avail = frame->size;
    const uint8_t* f = frame->data;
    if (avail < 1) return RTCM_ERR_LENGTH;
    if (f[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    if (avail < RTCM3_HEADER_LEN) return RTCM_ERR_LENGTH;
    // n is the payload length from the header. Zero is reported as a type error. n must cover the
    // two wrap header bytes and must fit inside the available bytes together with the 3-byte
    // header.
    const int n = RTCM_FrameLength(f);
    if (n == 0) return RTCM_ERR_TYPE;
    if (n < kWrapHeaderBytes || RTCM3_HEADER_LEN + n > avail) return RTCM_ERR_LENGTH;
    // Reading starts at byte 3 to skip the preamble, the 6 reserved bits and the 10-bit length.
    int by = 3, bi = 0;
    if (bitbuf_raw_get_bits(f, &by, &bi, 12) != kMsg4090) return RTCM_ERR_TYPE;
    if (static_cast<int>(bitbuf_raw_get_bits(f, &by, &bi, 4)) != subtype) return RTCM_ERR_SUBTYPE;
    const uint8_t* body = f + RTCM3_HEADER_LEN + kWrapHeaderBytes;
    const int body_len = n - kWrapHeaderBytes;
    const int want = accepted_id(expected);
    // For sub-type 7 the TESK id is checked before the copy. On a mismatch `out` stays cleared.
    if (subtype == 7 && tesk_msg_id(body, body_len) != want) return RTCM_ERR_SUBSUBTYPE;
    if (const int rc = bitbuf_check_space(out, body_len * 8)) return rc;
    std::memcpy(out->data, body, static_cast<size_t>(body_len));
    out->byte_pos = body_len;
    out->bit_pos = 0;
    bitbuf_update_used(out);
    // Sub-type 9 is checked after the copy. Only a body whose first byte is 0 has its id checked,
    // starting at the next byte. Any other body is accepted as it is, and even on a mismatch `out`
    // already holds the bytes.
    if (subtype == 9) {
        if (body_len < 1 || body[0] != 0) return 0;
        if (tesk_msg_id(body + 1, body_len - 1) != want) return RTCM_ERR_SUBSUBTYPE;
    }
    return 0;
}

// Rice parameters of the orbit coefficients by index.
constexpr uint8_t kRiceK[2][16] = {
    {33, 33, 31, 28, 25, 21, 17, 14, 10, 6, 3, 2, 1, 1, 1, 0},
    {34, 33, 29, 25, 21, 17, 13, 9, 5, 2, 2, 1, 1, 1, 1, 0},
};
// Each axis has 13 orbit coefficients. In set->coef they start at index 4, as x, y and z blocks of
// 13 each.
constexpr int kPreciseOrbitCoefs = 13;
// This value is handed to rice_encode as the limit on written bytes, so the frame still has room
// for its 3 CRC bytes.
constexpr int kOrbClkLimit = 509;  // frame bytes before the CRC

// floor(x + 0.5) rounds halves upward: 2.5 gives 3 and -2.5 gives -2. NaN gives 0, and the clamp
// keeps the cast inside the int64 range.
int64_t round_half_up(double x) {
    const double r = std::floor(x + 0.5);
    if (!(r == r)) return 0;
    return static_cast<int64_t>(std::clamp(r, -9.2e18, 9.2e18));
}

// Accuracy code: the accuracy in millimetres as a power of 2, 0..127.
uint32_t accuracy_code(float ura) {
    // For example, 0.05 m is 50 mm, log2 of that is about 5.64, and floor(6.14) gives code 6,
    // which is 64 mm. Codes above 127 are capped.
    const double mm = static_cast<double>(ura) * 1000.0;
    if (!(mm >= 1.0)) return 0;  // 0, negative, NaN, or below 1 mm
    const double c = std::floor(std::log2(mm) + 0.5);
    return c > 127.0 ? 127u : static_cast<uint32_t>(c);
}

}  // namespace

// After 4090 comes a 4-bit sub-type, where 15 escapes to a 4-bit h. A non-zero h gives h + 31, and
// h = 0 gives 32 plus another 4 bits. For example, 15 then 3 gives 34. A 4092 frame counts as
// sub-type 1 only when its sub-type field is 1 and its payload is 27 bytes. The frame must already
// hold these header bytes.
int RTCM_Get4090SubType(const uint8_t* frame, int* subtype) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    const int n = RTCM_FrameLength(frame);
    if (n == 0) return RTCM_ERR_TYPE;
    int64_t by = 3;
    int32_t bi = 0;
    const int msg = static_cast<int>(RTCM_GetBits(frame, &by, &bi, 12));
    int st;
    if (msg == kMsg4090) {
        st = static_cast<int>(RTCM_GetBits(frame, &by, &bi, 4));
        if (st == 15) {
            const int h = static_cast<int>(RTCM_GetBits(frame, &by, &bi, 4));
            st = h != 0 ? h + 31 : 32 + static_cast<int>(RTCM_GetBits(frame, &by, &bi, 4));
        }
    } else if (msg == kMsg4092) {
        if (RTCM_GetBits(frame, &by, &bi, 4) != 1 || n != 27) return RTCM_ERR_TYPE;
        st = 1;
    } else {
        return RTCM_ERR_TYPE;
    }
    if (subtype) *subtype = st;
    return 0;
}

// The payload must be exactly 27 bytes, because the fields take 12+4+8+32+34+35+25+20+20+26 = 216
// bits.
int RTCM_4090_1_TO_DELTATRAFO(RTCM_DELTATRAFO* out, const uint8_t* frame) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    const int n = RTCM_FrameLength(frame);
    if (n == 0) return RTCM_ERR_TYPE;
    if (n != 27) return RTCM_ERR_LENGTH;
    int64_t by = 3;
    int32_t bi = 0;
    if (RTCM_GetBits(frame, &by, &bi, 12) != kMsg4090) return RTCM_ERR_TYPE;
    if (RTCM_GetBits(frame, &by, &bi, 4) != 1) return RTCM_ERR_TYPE;
    out->provider_id = static_cast<uint8_t>(RTCM_GetBits(frame, &by, &bi, 8));
    out->flags = RTCM_GetBits(frame, &by, &bi, 32);
    // Latitude and longitude counts are steps of 1.1e-8 degrees, turned into radians by dividing
    // by degrees per radian. Heights are counts of 0.001 m.
    out->lat = static_cast<double>(get_signed64(frame, &by, &bi, 34)) * 1.1e-8 / GNSS_RAD_TO_DEG;
    out->lon = static_cast<double>(get_signed64(frame, &by, &bi, 35)) * 1.1e-8 / GNSS_RAD_TO_DEG;
    out->height = static_cast<double>(get_signed64(frame, &by, &bi, 25)) * 0.001;
    // Latitude and longitude deltas are steps of 3e-5 arcseconds, converted to radians.
    out->dlat = static_cast<double>(get_signed64(frame, &by, &bi, 20)) * 3e-5 / kArcsecPerRad;
    out->dlon = static_cast<double>(get_signed64(frame, &by, &bi, 20)) * 3e-5 / kArcsecPerRad;
    out->dh = static_cast<double>(get_signed64(frame, &by, &bi, 26)) * 0.001;
    return 0;
}

// The four carriers differ only in sub-type. The id checks in unwrap are what differ between 7 and
// 9.
int RTCM_TESK_TO_4090_7(BITBUF* tesk, BITBUF* out) { return wrap(tesk, out, 7); }
int RTCM_TESK_TO_4090_9(BITBUF* payload, BITBUF* out) { return wrap(payload, out, 9); }
int RTCM_4090_7_TO_TESK(BITBUF* out, BITBUF* frame, int expected) { return unwrap(out, frame, expected, 7); }
int RTCM_4090_9_TO_TESK(BITBUF* out, BITBUF* frame, int expected) { return unwrap(out, frame, expected, 9); }

int RTCM_ORBCLK_TO_4090_8_02(const Eph_TcbSet* set, const char* name, uint8_t* buf) {
    // Clearing bit 0x20 turns a lowercase ASCII letter into uppercase. The system index is then
    // the letter's offset in GNSS_SYS_LETTER, and a letter not found there is refused.
    const char letter = static_cast<char>(set->SYS & ~0x20);
    int gnss;
    if (letter == 0) {
        gnss = 0;  // blank
    } else {
        const char* p = std::strchr(GNSS_SYS_LETTER, letter);
        if (!p) return RTCM_ERR_DATA;
        gnss = static_cast<int>(p - GNSS_SYS_LETTER);
    }
    const int c = set->CLOCK_ORDER, o = set->ORBIT_ORDER;
    // An order of -1 means no coefficients. The clock can have up to 4 terms (kClkBits has four
    // widths), and the orbit up to kPreciseOrbitCoefs terms.
    if (c < -1 || c > 3 || o < -1 || o >= kPreciseOrbitCoefs) return RTCM_ERR_DEGREE_ORDER;
    // The name is cut to 15 characters, the most its 4-bit length field can state.
    const int n = name ? static_cast<int>(std::min<size_t>(std::strlen(name), 15)) : 0;
    const double* clk = kx_eph_tcb_clk(set);
    const double* xyz[3] = {set->coef + 4, set->coef + 4 + kPreciseOrbitCoefs, set->coef + 4 + 2 * kPreciseOrbitCoefs};
    const double pos0[3] = {xyz[0][0], xyz[1][0], xyz[2][0]};
    // The norm of the constant position terms picks the `high` flag. That flag is written in a
    // 2-bit field and also selects the kRiceK row.
    const double e = gnss::norm3(pos0);
    const int high = e > 3e7 ? 1 : 0;

    // buf[0] is set directly, so writing starts at byte 1. The 10-bit length written as 0 is a
    // placeholder, filled in by RTCM_SetFrameLength once the end is known.
    int by = 1, bi = 0;
    auto put = [&](int bits, uint32_t v) { bitbuf_raw_put_bits(buf, &by, &bi, bits, v); };
    buf[0] = RTCM3_PREAMBLE;
    put(6, 0);
    put(10, 0);
    put(12, kMsg4090);
    // The values 8 and 2 are the sub-type and sub-sub-type of 4090.8.2.
    put(4, 8);
    put(4, 2);
    put(2, 0);
    put(2, static_cast<uint32_t>(high));
    put(4, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) put(8, static_cast<uint8_t>(name[i]));
    put(4, static_cast<uint32_t>(gnss));
    // The PRN is stored relative to the first PRN of its system, in 6 bits.
    put(6, static_cast<uint32_t>(static_cast<int>(set->PRN) - GNSS_FIRST_PRN[gnss]));
    put(14, static_cast<uint32_t>(set->WEEK));
    put(20, static_cast<uint32_t>(round_half_up(set->TIME)));
    put(32, set->IODE);
    put(32, set->IODS);
    put(4, set->KIND);
    put(8, set->FLAGS);
    // The frequency number is offset by 8 to fit an unsigned 5-bit field. For example, -7 is
    // written as 1.
    put(5, static_cast<uint32_t>(set->FREQ_NUMBER + 8));
    put(16, static_cast<uint32_t>(round_half_up(set->T_SPAN)));
    put(10, static_cast<uint32_t>(round_half_up(set->T_OVERLAP)));
    put(7, accuracy_code(set->URA));
    put(6, static_cast<uint32_t>(c));
    put(6, static_cast<uint32_t>(o));
    static const int kClkBits[4] = {32, 22, 8, 8};
    // Clock terms are written in units of 1e-12 with widths 32, 22, 8 and 8. Only the low bits of
    // each rounded value go into its field.
    for (int k = 0; k <= c; ++k) put(kClkBits[k], static_cast<uint32_t>(round_half_up(clk[k] / 1e-12)));
    // Each orbit coefficient is Rice coded with resolution 0.0005, using the parameter for its
    // index. An order of -1 skips all three axes.
    for (int axis = 0; axis < 3 && o >= 0; ++axis)
        for (int k = 0; k <= o; ++k)
            if (rice_encode(kRiceK[high][k], buf, &by, &bi, kOrbClkLimit, xyz[axis][k], 0.0005) != 0)
                return RTCM_ERR_LENGTH;  // a frame with a coefficient missing is no frame
    // The last byte is padded with zeros so the length and the CRC cover whole bytes.
    if (bi) {
        put(8 - bi, 0);
    }
    // The payload length is the bytes written past the 3-byte header.
    RTCM_SetFrameLength(buf, by - 3);
    // The result of crc24q_append is the function's result. kx_eph_tcb_rtcm_encode_rep takes a
    // non-negative value as the frame length.
    return crc24q_append(buf, by);
}

// When *buf is null, a buffer of RTCM_4090_8_02_BUF_LEN bytes is allocated with malloc and left in
// *buf for the caller. It stays there even when encoding is refused. *len is 0 unless encoding
// succeeds.
int kx_eph_tcb_rtcm_encode_rep(Eph_Control* ctl, const void* set, int* len, uint8_t** buf) {
    if (len) *len = 0;
    if (!ctl || !set || !len || !buf) return KX_EPH_MISSING_ARG;
    if (!*buf) {
        *buf = static_cast<uint8_t*>(std::malloc(RTCM_4090_8_02_BUF_LEN));
        if (!*buf) return KX_EPH_NO_MEMORY;
    }
    // The header name is copied into a buffer one byte longer and terminated.
    // RTCM_ORBCLK_TO_4090_8_02 measures it with strlen, which needs that terminator.
    char name[sizeof ctl->hdr->name + 1];
    std::memcpy(name, ctl->hdr->name, sizeof ctl->hdr->name);
    name[sizeof ctl->hdr->name] = 0;
    const int n = RTCM_ORBCLK_TO_4090_8_02(static_cast<const Eph_TcbSet*>(set), name, *buf);
    if (n < 0) return KX_EPH_RTCM_REFUSED;
    *len = n;
    return 0;
}
