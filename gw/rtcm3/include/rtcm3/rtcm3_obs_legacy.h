// Legacy RTCM 3 observation messages: GPS 1001-1004 and GLONASS 1009-1012
// (L1 and L2 code and carrier phase of one epoch), their record RTCM_OBS,
// encoders, decoders and dispatchers.
#pragma once

#include <cstdint>

#include "rtcm3/rtcm3_frame.h"

// The record holds every satellite a message can carry (5-bit count).
inline constexpr int RTCM_OBS_MAX_SATS = 31;

// Flag bits of l1_flags / l2_flags.
enum : uint8_t {
    RTCM_OBS_PR = 0x01,
    RTCM_OBS_PHASE = 0x02,
    RTCM_OBS_DOPPLER = 0x04,
    RTCM_OBS_NO_AMB = 0x08,  // integer ambiguity unknown
    RTCM_OBS_CNR = 0x20,
};

struct RTCM_OBS_SAT {
    uint8_t sat;          // satellite number
    int16_t glo_channel;  // -7..+13; 0 for GPS
    uint8_t l1_flags;
    uint8_t l2_flags;
    uint8_t l1_code_ind;
    uint8_t l2_code_ind;
    double l1_pseudorange;  // m
    double l2_pseudorange;
    double l1_phase;  // m
    double l2_phase;
    uint16_t l1_lock_time;  // s
    uint16_t l2_lock_time;
    double l1_cnr;  // dB-Hz
    double l2_cnr;
    int16_t l1_aux;
    int16_t l2_aux;
    double l1_doppler;
    double l2_doppler;
};

struct RTCM_OBS {
    uint16_t station_id;
    uint16_t week;  // not encoded
    double time;    // GPS: GPS seconds of week; GLONASS: UTC seconds
    uint8_t sync_flag;
    uint8_t num_sats;
    uint8_t smoothing_indicator;
    uint16_t smoothing_interval;  // s; 0xFFFF unlimited
    uint8_t system;               // 0 GPS, 1 GLONASS
    RTCM_OBS_SAT sats[RTCM_OBS_MAX_SATS];
};

// 7-bit lock time indicator of a lock time in seconds, and the smallest lock
// time of an indicator.
int RTCM_ObsLockIndicator(uint32_t seconds);
uint32_t RTCM_ObsLockTime(int indicator);
// Smoothing interval code (3 bits) of an interval in seconds, and back.
int RTCM_ObsSmoothingCode(uint16_t seconds);
uint16_t RTCM_ObsSmoothingInterval(int code);

// Encoders: frame length, 0 for a record of the other system (nothing
// written), -200. At most 31 satellites are written.
int RTCM_OBS_TO_1001(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1002(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1003(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1004(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1009(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1010(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1011(const RTCM_OBS* obs, uint8_t* buf);
int RTCM_OBS_TO_1012(const RTCM_OBS* obs, uint8_t* buf);
// system 0 -> 1000 + kind, else 1008 + kind; a kind outside 1..4 picks 1004/1012.
int RTCM_OBS_TO_10xx(const RTCM_OBS* obs, uint8_t* buf, int kind);

// Decoders of whole frames, read no further than the stated payload: 0;
// -100 preamble; -300 length 0 or another number; -200 the payload is
// shorter than the satellites it announces.
int RTCM_1001_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1002_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1003_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1004_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1009_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1010_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1011_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
int RTCM_1012_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
// -300 for any other number and whenever the number cannot be read.
int RTCM_10xx_TO_OBS(RTCM_OBS* obs, const uint8_t* frame);
