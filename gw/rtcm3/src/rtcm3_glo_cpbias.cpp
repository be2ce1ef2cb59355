// Encoder of message 1230.
#include <cmath>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm.h"

// Rounds to units of 0.02 half up, so 0.5 gives 25. The negated test also rejects NaN, and the
// accepted range is ±655.34.
bool RTCM_GloCpBiasCode(double bias, int32_t* code) {
    const double q = std::floor(bias / 0.02 + 0.5);
    if (!(std::fabs(q) <= 32767.0)) return false;
    *code = static_cast<int32_t>(q);
    return true;
}

// Mask bit 3 is entry 0. The length field counts 4 bytes of fixed fields plus 2 bytes per set bit.
// With two bits set, the length is 8.
int RTCM_GLO_CPBIAS_TO_1230(const RTCM_GLO_CPBIAS* rec, uint8_t* buf) {
    const uint32_t mask = rec->fdma_mask & 0x0Fu;
    const int n = RTCM_CountBits32(mask, 0, 4);
    // A bias wrapped into 16 bits would tell the rover the opposite of the
    // truth, so the whole message is refused instead.
    int32_t codes[4] = {};
    // Every code is checked before buf is written, so a refusal leaves the output untouched.
    for (int k = 0; k < 4; ++k)
        if (((mask >> (3 - k)) & 1u) && !RTCM_GloCpBiasCode(rec->bias[k], &codes[k])) return RTCM_ERR_DATA;
    buf[0] = RTCM3_PREAMBLE;
    int64_t bp = 1;
    int32_t bi = 0;
    RTCM_PutBits(buf, &bp, &bi, 6, 0);
    RTCM_PutBits(buf, &bp, &bi, 10, static_cast<uint32_t>(4 + 2 * n));
    RTCM_PutBits(buf, &bp, &bi, 12, 1230);
    RTCM_PutBits(buf, &bp, &bi, 12, rec->station_id);
    RTCM_PutBits(buf, &bp, &bi, 1, rec->cpb_indicator);
    RTCM_PutBits(buf, &bp, &bi, 3, 0);
    RTCM_PutBits(buf, &bp, &bi, 4, mask);
    for (int k = 0; k < 4; ++k)
        if ((mask >> (3 - k)) & 1u) RTCM_PutBits(buf, &bp, &bi, 16, static_cast<uint32_t>(codes[k]));
    // Header plus fixed fields plus the biases: with n = 2 that is 24 + 32 + 32 = 88 bits, or 11
    // bytes, before the CRC.
    if (bp * 8 + bi != 24 + 32 + 16 * n) return RTCM_ERR_LENGTH;
    return crc24q_append(buf, static_cast<int>(bp));
}
