// Encoders of the network residual messages 1030, 1031, 1303, 1304 and 38.
#include <cmath>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_netres.h"

namespace {

// floor(min(max(v, 0), top) / unit + 0.5): a standard deviation is never
// negative, and a value beyond the field is sent as the field's largest.
uint32_t sigma(double v, double top, double unit) {
    if (!(v > 0)) return 0;  // also NaN
    if (v > top) v = top;
    return static_cast<uint32_t>(std::floor(v / unit + 0.5));
}

// Returns 0 when the record's system is not sys, else the frame length from crc24q_append. The
// payload has 56 fixed bits (53 for message 1031, whose epoch field is 17 bits instead of 20) and
// 49 bits per satellite (47 for the QZSS message, whose satellite field is 4 bits): GPS with 3
// satellites gives 56 + 147 = 203 bits, sent as 26 bytes.
int encode(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf, int sys, int msg) {
    buf[0] = RTCM3_PREAMBLE;
    if (r->system != sys) return 0;
    // Satellites beyond RTCM_NETRES_MSG_SATS are dropped; the count field and the length both use
    // the capped n.
    const int n = r->num_sats > RTCM_NETRES_MSG_SATS ? RTCM_NETRES_MSG_SATS : r->num_sats;
    const bool glo = msg == 1031;
    const bool qzss = msg == RTCM_NETRES_QZSS_MSG;
    const int bits = (glo ? 53 : 56) + n * (qzss ? 47 : 49);
    int64_t bp = 1;
    int32_t bi = 0;
    RTCM_PutBits(buf, &bp, &bi, 6, 0);
    RTCM_PutBits(buf, &bp, &bi, 10, static_cast<uint32_t>((bits + 7) / 8));
    RTCM_PutBits(buf, &bp, &bi, 12, static_cast<uint32_t>(msg));
    RTCM_PutBits(buf, &bp, &bi, glo ? 17 : 20, glo ? r->epoch_time % 86400 : r->epoch_time % 604800);
    RTCM_PutBits(buf, &bp, &bi, 12, r->station_id);
    RTCM_PutBits(buf, &bp, &bi, 7, r->num_ref_stations);
    RTCM_PutBits(buf, &bp, &bi, 5, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
        const RTCM_NETRES_SAT& s = r->sats[i];
        RTCM_PutBits(buf, &bp, &bi, qzss ? 4 : 6, s.satellite);
        // Example: s_oc 0.01 m gives 20 units of 0.0005 m; 0.2 m is clamped to 0.127 and sent as
        // 254.
        RTCM_PutBits(buf, &bp, &bi, 8, sigma(s.s_oc, 0.127, 0.0005));
        RTCM_PutBits(buf, &bp, &bi, 9, sigma(s.s_od, 5.11, 0.01));
        RTCM_PutBits(buf, &bp, &bi, 6, sigma(s.s_oh, 5.1, 0.1));
        RTCM_PutBits(buf, &bp, &bi, 10, sigma(s.s_lc, 0.511, 0.0005));
        RTCM_PutBits(buf, &bp, &bi, 10, sigma(s.s_ld, 10.23, 0.01));
    }
    // bp*8+bi counts from the buffer start, so it must equal the 24 frame-header bits plus the
    // computed payload bits.
    if (bp * 8 + bi != 24 + bits) return RTCM_ERR_LENGTH;
    return crc24q_append(buf, static_cast<int>(bp + (bi ? 1 : 0)));
}

}  // namespace

int RTCM_NETRES_TO_1030(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf) { return encode(r, buf, 0, 1030); }
int RTCM_NETRES_TO_1031(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf) { return encode(r, buf, 1, 1031); }
int RTCM_NETRES_TO_1304(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf) { return encode(r, buf, 2, 1304); }
int RTCM_NETRES_TO_QZSS(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf) {
    return encode(r, buf, 4, RTCM_NETRES_QZSS_MSG);
}
int RTCM_NETRES_TO_1303(const RTCM_GNSS_NETWORK_RESIDUALS* r, uint8_t* buf) { return encode(r, buf, 5, 1303); }
