// Readable text dumps of decoded RTCM-SSR records in the common dump form
// (title, optional header in angle brackets, one line per field, a table of
// satellites), with the SSR epoch-time line and the provider names. They do
// not flush the stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rtcm3/rtcm3_ssr.h"

// Satellite entry of an STEC polynomial record.
struct RTCM_SSR_STEC_SAT {
    uint8_t system;  // GNSS system index of the satellite
    uint8_t sat;
    uint8_t flag;                         // STEC quality flag of the satellite
    double a00, a10, a01, a11, a20, a02;  // TECU
};

// STEC polynomials of a decoded ionosphere message: the fields the dump
// prints.
struct RTCM_SSR_STEC {
    uint8_t version;
    uint8_t system;
    double epoch_time;  // seconds of week (GLONASS: seconds of day)
    uint16_t update_interval;
    uint16_t interval_offset;
    uint8_t multiple_msg;
    uint8_t model_ind;
    uint8_t poly_type;       // 0: a00; 1: also a10, a01, a11; 2: also a20, a02
    uint8_t origin_flag;     // ground point origin flag (set: no origin given)
    int16_t origin_lat_deg;  // whole degrees
    int16_t origin_lon_deg;  // whole degrees
    uint8_t quality_flag;    // quality indicator given
    double quality_tecu;
    int16_t height_km;
    uint8_t num_sats;
    RTCM_SSR_STEC_SAT sats[RTCM_SSR_MAX_SATS];
};

// Name of an SSR provider identifier; never null.
const char* RTCM_SsrProviderName(int provider_id);

// " GPS Time of week [s]: ..." with the epoch in the system's own time scale.
void RTCM_PrintSsrEpochTime(FILE* fp, int sys, int week, double tow);

void RTCM_PrintSsrOrbit(FILE* fp, const RTCM_SSR_ORBIT* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrClock(FILE* fp, const RTCM_SSR_CLOCK* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
// Rows pair the orbit entry with the clock entry of the same index, as the
// combined decoder fills them.
void RTCM_PrintSsrOrbitClock(FILE* fp, const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
void RTCM_PrintSsrCodeBias(FILE* fp, const RTCM_SSR_CODE_BIAS* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrUra(FILE* fp, const RTCM_SSR_URA* rec, const char* header, ...) __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrHrClock(FILE* fp, const RTCM_SSR_HR_CLOCK* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrPhaseBias(FILE* fp, const RTCM_SSR_PHASE_BIAS* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrStec(FILE* fp, const RTCM_SSR_STEC* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintSsrStecNoOrigin(FILE* fp, const RTCM_SSR_STEC* rec, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
