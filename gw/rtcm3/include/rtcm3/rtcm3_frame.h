// RTCM 3 frame and bit fields: cursor-based field reading and writing (most
// significant bit first), scaled and sign-magnitude writers, frame peeks,
// satellite-number maps and the codec's result codes.
//
// The field operations never check the buffer end: a caller gives room for
// the whole frame (RTCM3_MAX_FRAME bytes suffice) and, when reading, checks
// the frame's length field first.
#pragma once

#include <cstdint>

// Frame layout.
inline constexpr uint8_t RTCM3_PREAMBLE = 0xD3;
inline constexpr int RTCM3_HEADER_LEN = 3;  // preamble and 16 bits of reserved + length
inline constexpr int RTCM3_CRC_LEN = 3;
inline constexpr int RTCM3_MAX_PAYLOAD = 1023;
inline constexpr int RTCM3_MAX_FRAME = RTCM3_MAX_PAYLOAD + RTCM3_HEADER_LEN + RTCM3_CRC_LEN;  // 1029

// Result codes of the codec.
enum : int {
    RTCM_OK = 0,
    RTCM_ERR_MSM_SHORT = -20,        // frame ends before the MSM header or data
    RTCM_ERR_MSM_NO_CELLMASK = -21,  // frame ends before the MSM cell mask
    RTCM_ERR_PREAMBLE = -100,
    RTCM_ERR_LENGTH = -200,
    RTCM_ERR_TYPE = -300,
    RTCM_ERR_SUBTYPE = -301,
    RTCM_ERR_SUBSUBTYPE = -302,
    RTCM_ERR_DATA = -400,
    RTCM_ERR_TIME = -401,
    RTCM_ERR_DEGREE_ORDER = -402,
    RTCM_ERR_LAYERS = -403,
    RTCM_ERR_AUX_STATION = -404,
    RTCM_ERR_VERSION = -500,
    RTCM_ERR_NO_FREQUENCY = -600,
    RTCM_ERR_CRC = -700,
    RTCM_ERR_NOT_SUPPORTED = -800,
    RTCM_ERR_TIMEFRAME = -900,
};

// Text of a codec result code; "unknown error" for any other code. Never null.
const char* RTCM_ErrorText(int code);

// Field operations. The cursor is a byte index and the number of bits already
// used in that byte (0..7); both advance behind the field. Writers clear a
// byte when a field first enters it, so the buffer need not be zeroed.
void RTCM_PutBits(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, uint32_t value);
uint32_t RTCM_GetBits(const uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n);
void RTCM_PutBits64(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, uint64_t value);
uint64_t RTCM_GetBits64(const uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n);
// Exactly 32 bits of the value (RTCM_PutBits64 with n = 32).
void RTCM_PutBits32(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, uint64_t value);
// value / resolution rounded (halves up) as an n-bit two's-complement field
// (n 1..32); a value out of the field's symmetric range is written as the
// field's most negative code.
void RTCM_PutScaled(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int n, double value, double resolution);
// 5-bit sign-magnitude field: sign bit, then the low 4 bits of |value|.
void RTCM_PutSignMag5(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, int value);

// Sign extension of an n-bit field read with RTCM_GetBits / RTCM_GetBits64.
inline int32_t RTCM_SignExtend(uint32_t v, int n) {
    if (n <= 0 || n >= 32) return static_cast<int32_t>(v);
    const uint32_t m = 1u << (n - 1);
    return static_cast<int32_t>((v ^ m) - m);
}
inline int64_t RTCM_SignExtend64(uint64_t v, int n) {
    if (n <= 0 || n >= 64) return static_cast<int64_t>(v);
    const uint64_t m = 1ull << (n - 1);
    return static_cast<int64_t>((v ^ m) - m);
}

// Frame operations. The frame starts at its preamble and is a whole frame
// as cut from a stream (the payload length field is trusted).
// Rewrites the 10-bit payload length, keeping the reserved bits; 0 or -100.
int RTCM_SetFrameLength(uint8_t* frame, int n);
// Payload length from the header (0..1023); the preamble is not checked.
inline int RTCM_FrameLength(const uint8_t* frame) { return ((frame[1] & 0x03) << 8) | frame[2]; }
// -100 wrong preamble; 0 for payload length 0; else the 12-bit message number.
int RTCM_PeekMsgNumber(const uint8_t* frame);
// 0 and the message number (when msg_no is given), or -100.
int RTCM_GetMsgNumber(const uint8_t* frame, int32_t* msg_no);
// 0 and the 12-bit reference station id; -100 wrong preamble; -300 length 0
// or a message without a station id at a known place; 0 without reading
// when station_id is null.
int RTCM_GetStationId(const uint8_t* frame, uint16_t* station_id);

// Satellite-number maps of the legacy observation and the ephemeris messages.
int RTCM_PrnToObsSatId(int prn);
int RTCM_ObsSatIdToPrn(int sat_id);
int RTCM_PrnToEphSatId(int gnss, int prn);
int RTCM_EphSatIdToPrn(int gnss, int sat_id);
