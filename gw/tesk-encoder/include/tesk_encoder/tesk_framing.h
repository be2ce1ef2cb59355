// Framing of encoded TESK messages for output: RTCM 3 message 4090 of
// sub-type 7 or 9, a container byte in front of the message, or the
// partner's LBPF packet frame.
#pragma once

#include <cstdint>

#include "tesk/tesk_owned.h"
#include "tesk/tesk_types.h"
#include "tesk_bits/tesk_bitbuf.h"

constexpr int TESK_ENC_LEVELS = 25;

// Buffers of one message instance of the encoder: the encoded message per
// scale level and its framed form (25 pointers made on first use).
struct TESK_ENC_MSG {
    BITBUF* encoded[TESK_ENC_LEVELS];
    BITBUF** framed;
    uint16_t framed_levels;  // bit = level framed
};

// LBPF frame: 19 header bytes before the payload, CRC-32 and end byte after.
constexpr int TESK_LBPF_HEAD = 19;
constexpr int TESK_LBPF_TAIL = 5;

// Frames the encoded buffer of one level into the instance's framed buffer
// of that level (capacity `size` bytes); the LBPF time is the service
// clock's GPS time. 0; -46048; -46127 a buffer is missing or the level is
// outside 0..24; -24003 no room for the container byte or the LBPF frame;
// -46164 LBPF without the handle's partner framing record; or the code of
// a bit-buffer or RTCM function. The status word is not read.
int tesk_AddFramingToTeskMessage(TESK_ENC_MSG* instance, int msg_number, int level, int32_t framing, int size,
                                 TESK_HANDLE* handle, int verbose, int32_t status);
// Releases the framed buffers of an instance (the encoded ones stay with
// their owner).
void tesk_enc_msg_free_framed(TESK_ENC_MSG* instance);
