// Network RTK residual messages: 1030 (GPS), 1031 (GLONASS), 1303 (BeiDou),
// 1304 (Galileo) and the QZSS message of the same layout under the
// experimental number 38 with 4-bit satellite ids. Encoders only.
#pragma once

#include <cstdint>

#include "rtcm3/rtcm3_frame.h"

// Entries a record holds, and at most the entries one message carries
// (5-bit count).
inline constexpr int RTCM_NETRES_MAX_SATS = 32;
inline constexpr int RTCM_NETRES_MSG_SATS = 31;
inline constexpr int RTCM_NETRES_QZSS_MSG = 38;

struct RTCM_NETRES_SAT {
    uint8_t system;     // not encoded
    uint8_t satellite;  // satellite number
    double s_oc;        // m, constant geometric residual
    double s_od;        // ppm, distance-dependent geometric residual
    double s_oh;        // ppm, height-dependent geometric residual
    double s_lc;        // m, constant ionospheric residual
    double s_ld;        // ppm, distance-dependent ionospheric residual
};

struct RTCM_GNSS_NETWORK_RESIDUALS {
    uint16_t station_id;
    uint8_t system;       // 0 GPS, 1 GLONASS, 2 Galileo, 4 QZSS, 5 BeiDou
    uint32_t epoch_time;  // s (GLONASS: GLONASS time, reduced to the day)
    uint16_t num_ref_stations;
    uint16_t num_sats;  // entries used; only the first 31 are sent
    RTCM_NETRES_SAT sats[RTCM_NETRES_MAX_SATS];
};

// Frame length; 0 (nothing but the preamble written) for a record of another
// system; -200. More than 31 entries: the first 31 are sent, with a count of
// 31. Standard deviations are clamped into [0, field maximum].
int RTCM_NETRES_TO_1030(const RTCM_GNSS_NETWORK_RESIDUALS* res, uint8_t* buf);
int RTCM_NETRES_TO_1031(const RTCM_GNSS_NETWORK_RESIDUALS* res, uint8_t* buf);
int RTCM_NETRES_TO_1304(const RTCM_GNSS_NETWORK_RESIDUALS* res, uint8_t* buf);
int RTCM_NETRES_TO_QZSS(const RTCM_GNSS_NETWORK_RESIDUALS* res, uint8_t* buf);
int RTCM_NETRES_TO_1303(const RTCM_GNSS_NETWORK_RESIDUALS* res, uint8_t* buf);
