// Encoders of the station descriptors 1006, 1008, 1029 and 1033.
#include <cmath>
#include <cstring>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_station.h"

namespace {

// Builds an RTCM frame in buf: preamble, 6 zero bits, a 10-bit payload byte count and the 12-bit
// message number, which already counts toward payload_bits. Fields then follow at byte bp and bit
// bi.
struct Writer {
    uint8_t* buf;
    // bp starts at 1 because buf[0] holds the preamble and is set directly.
    int64_t bp = 1;
    int32_t bi = 0;
    int payload_bits;

    Writer(uint8_t* b, int bits, int msg) : buf(b), payload_bits(bits) {
        buf[0] = RTCM3_PREAMBLE;
        put(6, 0);
        // The payload length in whole bytes is rounded up. For example, 168 bits gives 21 bytes.
        put(10, static_cast<uint32_t>((bits + 7) / 8));
        put(12, static_cast<uint32_t>(msg));
    }
    void put(int n, uint32_t v) { RTCM_PutBits(buf, &bp, &bi, n, v); }
    void put64(int n, uint64_t v) { RTCM_PutBits64(buf, &bp, &bi, n, v); }
    void chars(const char* s, int n) {
        for (int i = 0; i < n; ++i) put(8, static_cast<uint8_t>(s[i]));
    }
    int finish() {
        // The bits written must equal the 24 header bits plus the declared payload. A message
        // function whose fields do not add up to the size it declared returns RTCM_ERR_LENGTH.
        if (bp * 8 + bi != 24 + payload_bits) return RTCM_ERR_LENGTH;
        // The CRC covers every byte written so far, counting a partly filled last byte as whole.
        return crc24q_append(buf, static_cast<int>(bp + (bi ? 1 : 0)));
    }
};

// Characters sent of a string field: the stored length, or the string's
// own length when that is 0, at most 31 and never beyond the terminator
// of the 32-byte field.
int str_len(uint8_t stored, const char* s) {
    // strnlen stops at 32 bytes, so a field with no terminator is never read past its size.
    const int own = static_cast<int>(strnlen(s, 32));
    // A non-zero stored length takes priority over the string's own length, and both are capped at
    // 31.
    int n = stored ? stored : own;
    if (n > 31) n = 31;
    return n;
}

// 38-bit coordinate in 0.1 mm.
uint64_t coord(double v) {
    // Rounds to the nearest 0.0001 step. For example, 1.23456789 gives floor(12345.6789 + 0.5) =
    // 12346.
    const double q = std::floor(v / 0.0001 + 0.5);
    const double lim = 137438953471.0;  // 2^37 - 1
    // The negated comparison is also true for NaN, so NaN and values beyond ±(2^37 − 1) steps are
    // sent as 0.
    if (!(std::fabs(q) <= lim)) return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(q));
}

}  // namespace

// The 168 payload bits are 12 (number) + 12 + 6 + 4 + 38 + 2 + 38 + 2 + 38 + 16, which matches the
// field writes below.
int RTCM_ARP_TO_1006(const RTCM_ARP_ECEF* a, uint8_t* buf) {
    Writer w(buf, 168, 1006);
    w.put(12, a->station_id);
    w.put(6, a->itrf_year);
    w.put(1, a->gps_ind);
    w.put(1, a->glo_ind);
    w.put(1, a->gal_ind);
    w.put(1, a->ref_station_ind);
    w.put64(38, coord(a->x));
    w.put(1, a->single_osc_ind);
    w.put(1, a->reserved);
    w.put64(38, coord(a->y));
    w.put(2, a->quarter_cycle_ind);
    w.put64(38, coord(a->z));
    uint32_t h = 0;
    // Height is sent in 0.0001 steps in 16 bits. Values above 6.5535 clamp to 65535, and negative
    // values give 0.
    if (a->height > 6.5535)
        h = 65535;
    else if (a->height >= 0)  // also refuses NaN
        h = static_cast<uint32_t>(std::floor(a->height / 0.0001 + 0.5));
    if (h > 65535) h = 65535;
    w.put(16, h);
    return w.finish();
}

int RTCM_ANTENNA_TO_1008(const RTCM_ANTENNA* a, uint8_t* buf) {
    const int n = str_len(a->descriptor_len, a->descriptor);
    const int m = str_len(a->serial_len, a->serial);
    // The payload is 48 fixed bits (number, station, two counters and setup id) plus 8 bits per
    // character of the two strings.
    Writer w(buf, (6 + n + m) * 8, 1008);
    w.put(12, a->station_id);
    w.put(8, static_cast<uint32_t>(n));
    w.chars(a->descriptor, n);
    w.put(8, a->setup_id);
    w.put(8, static_cast<uint32_t>(m));
    w.chars(a->serial, m);
    return w.finish();
}

int RTCM_TEXT_TO_1029(const RTCM_UTF8_DATA* t, uint8_t* buf) {
    // Refused when there are fewer UTF-8 code units than characters. The character count itself is
    // sent in 7 bits, clamped to 127.
    if (t->num_units < t->num_chars) return RTCM_ERR_LENGTH;
    // The payload is 72 fixed bits (number, station, mjd, seconds and the two counts) plus one
    // byte per code unit.
    Writer w(buf, (9 + t->num_units) * 8, 1029);
    w.put(12, t->station_id);
    w.put(16, t->mjd);
    w.put(17, t->seconds_of_day);
    w.put(7, t->num_chars >= 128 ? 127u : t->num_chars);
    w.put(8, t->num_units);
    for (int i = 0; i < t->num_units; ++i) w.put(8, t->units[i]);
    return w.finish();
}

int RTCM_RCVANT_TO_1033(const RTCM_RCVANT_DESC* d, uint8_t* buf) {
    const int n1 = str_len(d->antenna_len, d->antenna);
    const int n2 = str_len(d->antenna_serial_len, d->antenna_serial);
    const int n3 = str_len(d->receiver_len, d->receiver);
    const int n4 = str_len(d->firmware_len, d->firmware);
    const int n5 = str_len(d->receiver_serial_len, d->receiver_serial);
    // The payload is 72 fixed bits (number, station, five counters and setup id) plus 8 bits per
    // character of the five strings.
    Writer w(buf, (9 + n1 + n2 + n3 + n4 + n5) * 8, 1033);
    w.put(12, d->station_id);
    w.put(8, static_cast<uint32_t>(n1));
    w.chars(d->antenna, n1);
    w.put(8, d->setup_id);
    w.put(8, static_cast<uint32_t>(n2));
    w.chars(d->antenna_serial, n2);
    w.put(8, static_cast<uint32_t>(n3));
    w.chars(d->receiver, n3);
    w.put(8, static_cast<uint32_t>(n4));
    w.chars(d->firmware, n4);
    w.put(8, static_cast<uint32_t>(n5));
    w.chars(d->receiver_serial, n5);
    return w.finish();
}
