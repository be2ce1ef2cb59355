// GLONASS L1/L2 code-phase biases (message 1230): the record and its encoder.
#pragma once

#include <cstdint>

#include "rtcm3/rtcm3_frame.h"

// Mask bits of fdma_mask and the order of the biases.
enum : uint8_t {
    RTCM_GLO_CPB_L1CA = 0x8,
    RTCM_GLO_CPB_L1P = 0x4,
    RTCM_GLO_CPB_L2CA = 0x2,
    RTCM_GLO_CPB_L2P = 0x1,
};

// Longest frame of message 1230 (four biases).
inline constexpr int RTCM_1230_MAX_FRAME = 18;
// Largest bias the 16-bit field of 0.02 m carries.
inline constexpr double RTCM_1230_MAX_BIAS = 655.34;

struct RTCM_GLO_CPBIAS {
    uint16_t station_id;    // 12 bits sent
    uint8_t cpb_indicator;  // 1: pseudoranges and phases aligned
    uint8_t reserved;       // not sent
    uint8_t fdma_mask;      // low 4 bits: L1 C/A, L1 P, L2 C/A, L2 P
    double bias[4];         // m: L1 C/A, L1 P, L2 C/A, L2 P
};

// 0.02 m units of a bias rounded half up; false when the 16-bit field
// cannot carry it (|bias| beyond 655.34 m or not finite).
bool RTCM_GloCpBiasCode(double bias, int32_t* code);

// Writes the frame (at least RTCM_1230_MAX_FRAME bytes of room): the frame
// length 10 + 2 n (n biases in the mask), -400 for a bias of the mask that
// does not fit its field (nothing usable written), -200.
int RTCM_GLO_CPBIAS_TO_1230(const RTCM_GLO_CPBIAS* rec, uint8_t* buf);
