// Proprietary message 4090: the sub-type reader, the delta transformation
// (sub-type 1), the TESK carriers (sub-types 7 and 9) and the named orbit
// and clock polynomial set (sub-type 8, sub-sub-type 2). The NavIC
// ephemeris of sub-type 8.1 is in rtcm3_eph.h.
#pragma once

#include <cstdint>

#include "ephemeris/kx_eph_tcb.h"
#include "tesk_bits/tesk_bitbuf.h"

struct Eph_Control;

// Delta transformation, sub-type 1.
struct RTCM_DELTATRAFO {
    uint8_t provider_id;
    uint32_t flags;
    double lat;     // rad
    double lon;     // rad
    double height;  // m, ellipsoidal
    double dlat;    // rad
    double dlon;    // rad
    double dh;      // m
};

// Sub-type of a 4090 frame (escaped forms 32..47 resolved), or of a 4092
// frame with sub-type 1 and length 27: 0, -100, -300.
int RTCM_Get4090SubType(const uint8_t* frame, int* subtype);
// 0, -100, -300 (length 0, number not 4090 or sub-type not 1), -200 (length not 27).
int RTCM_4090_1_TO_DELTATRAFO(RTCM_DELTATRAFO* out, const uint8_t* frame);

// Wrap the used bits of a TESK message (4090.7) or container payload
// (4090.9) into a frame in out: the frame length, -200 when the payload does
// not fit the 10-bit length, or a bit-buffer error (-24001..-24003).
int RTCM_TESK_TO_4090_7(BITBUF* tesk, BITBUF* out);
int RTCM_TESK_TO_4090_9(BITBUF* payload, BITBUF* out);
// Take the TESK message (or container payload) out of a frame whose bytes
// are the used bytes of `frame` (read from its byte 0). expected = TESK
// message number 1..25. 0; -100; -200 (the frame's bytes end before its
// length says); -300 (length 0 or number not 4090); -301 (sub-type);
// -302 (TESK message id differs); or a bit-buffer error.
int RTCM_4090_7_TO_TESK(BITBUF* out, BITBUF* frame, int expected);
int RTCM_4090_9_TO_TESK(BITBUF* out, BITBUF* frame, int expected);

// Named orbit and clock polynomial set (an Eph_TcbSet of layout kind 2) into
// a frame; buf holds at least 512 bytes. The frame length; -400 for a system
// letter other than G R E S J C I (either case) or blank; -402 for a clock
// order outside -1..3 or an orbit order outside -1..12; -200 when the
// Rice-coded coefficients do not fit the frame.
int RTCM_ORBCLK_TO_4090_8_02(const Eph_TcbSet* set, const char* name, uint8_t* buf);
inline constexpr int RTCM_4090_8_02_BUF_LEN = 512;

// rtcm_encode_rep member of the precise controls: 4090.8.2 with the
// control's name into a 512-byte buffer (allocated when *buf is null);
// 0, 15001, 15104.
int kx_eph_tcb_rtcm_encode_rep(Eph_Control* ctl, const void* set, int* len, uint8_t** buf);
