// Readable dumps of master-auxiliary (MAC) network correction records: the
// correction differences of auxiliary stations relative to the master,
// split into the geometric (L0) and ionospheric (Li) parts, and the PRC
// difference records with their offsets. There is no decoder for them; the
// records hold what the dumps print. Each dump writes a title line (with an
// optional printf-formatted header in angle brackets), one line per field,
// and flushes the stream.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr int RTCM_MAC_MAX_SATS = 64;
inline constexpr int RTCM_MAC_MAX_AUX = 32;

// Presence bits of a satellite's values.
inline constexpr uint8_t RTCM_MAC_L0_PRESENT = 0x1;
inline constexpr uint8_t RTCM_MAC_LI_PRESENT = 0x2;

struct RTCM_MAC_CORR_SAT {
    uint8_t glo;  // 0 GPS, else GLONASS
    uint8_t sat;
    uint16_t iode;
    uint8_t amb_status;
    uint8_t non_sync;
    float l0;  // geometric difference, m
    float li;  // ionospheric difference, m
    uint8_t present;
};

// Correction differences of one auxiliary station.
struct RTCM_MAC_CORR_DIFF {
    uint8_t sys;  // GNSS system index
    uint16_t network_id;
    uint8_t subnetwork_id;
    double time;  // s
    uint8_t multi_msg;
    uint16_t master_id;
    uint16_t aux_id;
    uint8_t num_sats;  // rows beyond RTCM_MAC_MAX_SATS are not printed
    RTCM_MAC_CORR_SAT sat[RTCM_MAC_MAX_SATS];
};

struct RTCM_MAC_AUX_SAT {
    uint8_t glo;
    uint8_t sat;
    uint16_t iode;
    uint8_t amb_status;
    uint8_t non_sync;
    double dl0;  // m
    double dli;  // m
};

struct RTCM_MAC_AUX_STATION {
    uint16_t id;
    uint8_t num_sats;
    RTCM_MAC_AUX_SAT sat[RTCM_MAC_MAX_SATS];
};

// Auxiliary stations of one master.
struct RTCM_MAC_AUX {
    uint16_t network_id;
    uint8_t subnetwork_id;
    uint16_t master_id;
    double time;
    uint8_t num_aux;  // stations beyond RTCM_MAC_MAX_AUX are not printed
    RTCM_MAC_AUX_STATION aux[RTCM_MAC_MAX_AUX];
};

struct RTCM_MAC_PRC_SAT {
    uint8_t glo;
    uint8_t sat;
    uint16_t iode;
    float l0v;  // m
    float liv;  // m
    uint8_t present;
};

// PRC differences with their offset terms.
struct RTCM_MAC_PRC_DIFF {
    uint16_t network_id;
    uint8_t subnetwork_id;
    double time;
    uint8_t multi_msg;
    uint16_t master_id;
    uint16_t aux_id;
    uint8_t num_sats;
    uint8_t res_clock_bias_ind;
    double p1or;  // L1 offset, m
    double dpor;  // L1/L2 offset, m
    RTCM_MAC_PRC_SAT sat[RTCM_MAC_MAX_SATS];
};

void RTCM_PrintMacAux(FILE* fp, const RTCM_MAC_AUX* aux, int sys, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
// Only the station at `index` (nothing below the header lines when the record has no such station).
void RTCM_PrintMacAuxStation(FILE* fp, const RTCM_MAC_AUX* aux, int index, int sys, const char* header, ...)
    __attribute__((format(printf, 5, 6)));
void RTCM_PrintMacCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintMacCombCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintMacIonoCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintMacGeomCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
// ref_sat: 1..32 GPS, 33..64 GLONASS (number = (ref_sat - 1) mod 32 + 1).
void RTCM_PrintMacCorrDoubleDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, int ref_sat, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
void RTCM_PrintMacIonoPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
void RTCM_PrintMacGeomPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
void RTCM_PrintMacCombPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
