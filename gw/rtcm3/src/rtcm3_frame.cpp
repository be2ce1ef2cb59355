// RTCM 3 frame peeks, satellite-number maps and result texts.
#include "rtcm3/rtcm3_frame.h"

// Only the low 10 bits of n are stored, and byte 1 keeps its top six bits. For n = 300 (0x12C),
// the low two bits of byte 1 become 1 and byte 2 becomes 0x2C.
int RTCM_SetFrameLength(uint8_t* frame, int n) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    frame[1] = static_cast<uint8_t>((frame[1] & 0xFC) | ((n >> 8) & 0x03));
    frame[2] = static_cast<uint8_t>(n & 0xFF);
    return RTCM_OK;
}

// Returns the preamble error, 0 when the frame's length reads zero, or else the 12-bit number from
// byte 3 and the top nibble of byte 4. For example, bytes 0x3E and 0xD0 give 0x3ED = 1005.
int RTCM_PeekMsgNumber(const uint8_t* frame) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    if (RTCM_FrameLength(frame) == 0) return 0;
    return (frame[3] << 4) | (frame[4] >> 4);
}

// A negative peek result is passed on unchanged. Otherwise the number is stored when msg_no is
// non-null and RTCM_OK is returned; that number is 0 for an empty frame.
int RTCM_GetMsgNumber(const uint8_t* frame, int32_t* msg_no) {
    const int rc = RTCM_PeekMsgNumber(frame);
    if (rc < 0) return rc;
    if (msg_no) *msg_no = rc;
    return RTCM_OK;
}

namespace {

// Bits between the message number and the station id, -1 when the message
// has none at a known place.
int station_id_offset(int msg) {
    if ((msg >= 1001 && msg <= 1013) || msg == 1029 || (msg >= 1032 && msg <= 1035)) return 0;
    if (msg >= 21 && msg <= 27) return 0;  // NavIC MSM1-7
    // In 1071–1137 only a last digit of 1–7 puts the id right after the number: 1077 gives 0 and
    // 1078 gives -1.
    if (msg >= 1071 && msg <= 1137) {
        const int unit = msg % 10;
        return (unit >= 1 && unit <= 7) ? 0 : -1;
    }
    // The remaining types carry fixed-width fields ahead of the id, and the value returned is
    // their width in bits.
    if (msg == 1014 || msg == 1031) return 17;
    if (msg >= 1015 && msg <= 1018) return 36;
    if (msg == 1030) return 20;
    if (msg >= 1037 && msg <= 1039) return 33;
    return -1;
}

}  // namespace

// A null station_id returns RTCM_OK without looking at the frame. The error checks then run in
// order: preamble, zero length, unknown type, and too short.
int RTCM_GetStationId(const uint8_t* frame, uint16_t* station_id) {
    if (!station_id) return RTCM_OK;
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    const int len = RTCM_FrameLength(frame);
    if (len == 0) return RTCM_ERR_TYPE;
    const int msg = RTCM_PeekMsgNumber(frame);
    const int skip = station_id_offset(msg);
    if (skip < 0) return RTCM_ERR_TYPE;
    // A payload too short to hold the field would send the read past the frame.
    if (len * 8 < 12 + skip + 12) return RTCM_ERR_LENGTH;
    // For 1030 the 12-bit number plus 20 skipped bits plus the 12-bit id need 44 bits, so a length
    // of 5 (40 bits) is refused and a length of 6 passes.
    int64_t byte_pos = 3;
    int32_t bit_pos = 0;
    RTCM_GetBits(frame, &byte_pos, &bit_pos, 12);
    // The 64-bit reader is used because a skip can reach 36 bits, which is too wide for a 32-bit
    // read.
    RTCM_GetBits64(frame, &byte_pos, &bit_pos, skip);
    *station_id = static_cast<uint16_t>(RTCM_GetBits(frame, &byte_pos, &bit_pos, 12));
    return RTCM_OK;
}

// 120–138 map to 40–58 and 193–197 map to 59–63, so 131 gives 51 and 195 gives 61. Every other
// value passes through.
int RTCM_PrnToObsSatId(int prn) {
    if (prn >= 120 && prn <= 138) return prn - 80;
    if (prn >= 193 && prn <= 197) return prn - 134;
    return prn;
}

// Inverse of RTCM_PrnToObsSatId. Any id in 40–63 maps back into a PRN range, so an unmapped PRN
// that already lay in 40–63 does not come back unchanged.
int RTCM_ObsSatIdToPrn(int sat_id) {
    if (sat_id >= 40 && sat_id <= 58) return sat_id + 80;
    if (sat_id >= 59 && sat_id <= 63) return sat_id + 134;
    return sat_id;
}

namespace {
constexpr int kGps = 0;
constexpr int kQzss = 4;
}  // namespace

// For GPS, 193–197 map to 59–63 and 198–202 map to 54–58, so 200 gives 56. For QZSS, 193–202 map
// to 1–10, so 200 gives 8. Any other system or value passes through.
int RTCM_PrnToEphSatId(int gnss, int prn) {
    if (gnss == kGps) {
        if (prn >= 193 && prn <= 197) return prn - 134;
        if (prn >= 198 && prn <= 202) return prn - 144;
    } else if (gnss == kQzss) {
        if (prn >= 193 && prn <= 202) return prn - 192;
    }
    return prn;
}

// Inverse of RTCM_PrnToEphSatId for the same system codes. Ids outside the mapped ranges come back
// unchanged.
int RTCM_EphSatIdToPrn(int gnss, int sat_id) {
    if (gnss == kGps) {
        if (sat_id >= 54 && sat_id <= 58) return sat_id + 144;
        if (sat_id >= 59 && sat_id <= 63) return sat_id + 134;
    } else if (gnss == kQzss) {
        if (sat_id >= 1 && sat_id <= 10) return sat_id + 192;
    }
    return sat_id;
}

// Each result is a string literal with static lifetime, so the caller must not free it. Codes not
// listed give "unknown error".
const char* RTCM_ErrorText(int code) {
    switch (code) {
        case RTCM_OK: return "ok";
        case RTCM_ERR_PREAMBLE: return "wrong preamble";
        case RTCM_ERR_LENGTH: return "inconsistent length";
        case RTCM_ERR_TYPE: return "inconsistent type";
        case RTCM_ERR_SUBTYPE: return "inconsistent sub-type";
        case RTCM_ERR_SUBSUBTYPE: return "inconsistent sub-sub-type";
        case RTCM_ERR_DATA: return "error in data";
        case RTCM_ERR_TIME: return "invalid time";
        case RTCM_ERR_DEGREE_ORDER: return "invalid degree/order";
        case RTCM_ERR_LAYERS: return "invalid number of layers";
        case RTCM_ERR_AUX_STATION: return "invalid aux station";
        case RTCM_ERR_VERSION: return "version error";
        case RTCM_ERR_NO_FREQUENCY: return "no frequency";
        case RTCM_ERR_CRC: return "CRC checksum error";
        case RTCM_ERR_NOT_SUPPORTED: return "msg type not supported";
        case RTCM_ERR_TIMEFRAME: return "unexpected TimeFrame type";
        default: return "unknown error";
    }
}
