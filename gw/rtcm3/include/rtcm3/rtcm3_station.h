// Descriptive messages of a reference station: 1006 (antenna reference
// point with height), 1008 (antenna descriptor and serial number), 1029
// (Unicode text) and 1033 (antenna and receiver descriptors). Encoders only.
#pragma once

#include <cstdint>

#include "rtcm3/rtcm3_frame.h"

struct RTCM_ARP_ECEF {
    uint16_t station_id;
    uint8_t itrf_year;  // 6 bits
    uint8_t gps_ind;
    uint8_t glo_ind;
    uint8_t gal_ind;
    uint8_t ref_station_ind;  // 0 real, 1 non-physical
    uint8_t single_osc_ind;
    uint8_t reserved;
    uint8_t quarter_cycle_ind;  // 2 bits
    double x, y, z;             // m, ECEF
    double height;              // m above the marker
};

// A length of 0 means the length of the zero-terminated string; at most 31
// characters are sent.
struct RTCM_ANTENNA {
    uint16_t station_id;
    uint8_t descriptor_len;
    char descriptor[32];
    uint8_t setup_id;
    uint8_t serial_len;
    char serial[32];
};

struct RTCM_RCVANT_DESC {
    uint16_t station_id;
    uint8_t antenna_len;
    char antenna[32];
    uint8_t setup_id;
    uint8_t antenna_serial_len;
    char antenna_serial[32];
    uint8_t receiver_len;
    char receiver[32];
    uint8_t firmware_len;
    char firmware[32];
    uint8_t receiver_serial_len;
    char receiver_serial[32];
};

struct RTCM_UTF8_DATA {
    uint16_t station_id;
    uint16_t mjd;
    uint32_t seconds_of_day;  // 17 bits
    uint8_t num_chars;        // 7 bits; 128 or more written as 127
    uint8_t num_units;        // UTF-8 bytes that follow
    uint8_t units[256];
};

// Frame length (27), or -200.
int RTCM_ARP_TO_1006(const RTCM_ARP_ECEF* arp, uint8_t* buf);
// Frame length 12 + n + m, or -200.
int RTCM_ANTENNA_TO_1008(const RTCM_ANTENNA* ant, uint8_t* buf);
// Frame length 15 + code units; -200 when the characters exceed the units.
int RTCM_TEXT_TO_1029(const RTCM_UTF8_DATA* text, uint8_t* buf);
// Frame length 15 + the five string lengths, or -200.
int RTCM_RCVANT_TO_1033(const RTCM_RCVANT_DESC* desc, uint8_t* buf);
