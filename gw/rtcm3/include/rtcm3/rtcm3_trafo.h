// Coordinate transformation messages: decoders of the Helmert and
// Molodenski-Badekas sets (1021, 1022), the residual grids (1023, 1024), the
// projections (1025..1027), the local transformation (1028), the 15-parameter
// set (1301, old number 100), the service CRS (1300, old 99) and the RTCM CRS
// (1302, old 35). There are no encoders.
//
// Every decoder takes a whole frame (from its preamble, with the bytes its
// length field gives plus the CRC) and returns 0; -100 wrong preamble; -300
// payload length 0, another message number or (1025..1027) a projection type
// the message does not carry; -200 the payload length differs from what the
// fields need, or a name or link does not fit in it. Nothing is read beyond
// the stated payload. Angles are radians, lengths metres.
#pragma once

#include <cstdint>

inline constexpr int RTCM_TRAFO_NAME_LEN = 31;  // 5-bit counter
inline constexpr int RTCM_CRS_MAX_LINKS = 7;    // 3-bit counter

// 1021 (Helmert / abridged Molodenski) and 1022 (Molodenski-Badekas).
struct RTCM_TRAFO7P {
    char source_name[RTCM_TRAFO_NAME_LEN + 1];
    char target_name[RTCM_TRAFO_NAME_LEN + 1];
    uint8_t sys_ident;
    uint16_t utilized_msgs;  // bits 0..4: 1023..1027
    uint8_t plate_number;
    uint8_t computation_ind;
    uint8_t height_ind;
    double lat_origin;  // validity area
    double lon_origin;
    double lat_extension;
    double lon_extension;
    double rot_point[3];    // 1022 only, else 0
    double translation[3];  // dX, dY, dZ
    double rotation[3];     // R1, R2, R3
    double scale_ppm;
    double source_major;
    double source_minor;
    double target_major;
    double target_minor;
    uint8_t horiz_quality;
    uint8_t vert_quality;
};

// 1023 (ellipsoidal grid: latitude/longitude, shifts in arc seconds) and
// 1024 (plane grid: northing/easting, shifts in metres). Height shifts are
// stored with the sign reversed.
struct RTCM_TRAFORES {
    uint8_t grid_kind;  // 0 for 1023, 1 for 1024
    uint8_t sys_ident;
    uint32_t mjd;
    uint8_t horiz_shift_ind;
    uint8_t vert_shift_ind;
    uint8_t horiz_interp;
    uint8_t vert_interp;
    uint8_t horiz_quality;
    uint8_t vert_quality;
    double origin[2];     // lat, lon (rad) or northing, easting (m)
    double extension[2];  // likewise
    double mean_shift[2];
    double mean_height_shift;
    double points[16][3];  // first, second, height
};

// 1025, 1026 (LCC2SP), 1027 (OM); each message fills its own fields.
struct RTCM_PROJECTION {
    uint8_t sys_ident;
    uint8_t type;
    double lat_origin;  // natural origin (1025) or projection centre (1027)
    double lon_origin;
    double lat_false_origin;  // 1026
    double lon_false_origin;
    double lat_sp1;
    double lat_sp2;
    double easting;  // false easting (1025) or of the false origin (1026)
    double northing;
    double scale;  // factor (0.993 + code x 1e-11)
    uint8_t rectification;
    double azimuth;
    double skew_angle;
    double easting_centre;
    double northing_centre;
};

// 1028.
struct RTCM_LOCALTRAFO {
    uint8_t sys_ident;
    double north_shift;
    double east_shift;
    double rotation;
    double scale;  // factor
};

// 1301 / 100.
struct RTCM_TRAFO15P {
    char source_name[RTCM_TRAFO_NAME_LEN + 1];
    char target_name[RTCM_TRAFO_NAME_LEN + 1];
    uint8_t sys_ident;
    uint16_t utilized_msgs;
    uint32_t mjd;  // reference epoch t0
    double translation[3];
    double rotation[3];
    double scale_ppm;
    double translation_rate[3];  // m/yr
    double rotation_rate[3];     // rad/yr
    double scale_rate_ppm;       // ppm/yr
};

// 1300 / 99.
struct RTCM_SERVICECRS {
    char name[RTCM_TRAFO_NAME_LEN + 1];
    double coord_epoch;  // decimal year, 0 = current epoch
};

// 1302 / 35.
struct RTCM_RTCMCRS {
    char name[RTCM_TRAFO_NAME_LEN + 1];
    uint8_t anchor;
    uint8_t plate_number;
    uint8_t num_links;
    char links[RTCM_CRS_MAX_LINKS][RTCM_TRAFO_NAME_LEN + 1];
};

int RTCM_1021_TO_TRAFO7P(RTCM_TRAFO7P* out, const uint8_t* frame);
int RTCM_1022_TO_TRAFO7P(RTCM_TRAFO7P* out, const uint8_t* frame);
int RTCM_1023_TO_TRAFORES(RTCM_TRAFORES* out, const uint8_t* frame);
int RTCM_1024_TO_TRAFORES(RTCM_TRAFORES* out, const uint8_t* frame);
int RTCM_1025_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame);
int RTCM_1026_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame);
int RTCM_1027_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame);
int RTCM_1028_TO_LOCALTRAFO(RTCM_LOCALTRAFO* out, const uint8_t* frame);
// Also -200 for a payload shorter than 46 bytes, before the number is read.
int RTCM_1301_TO_TRAFO15P(RTCM_TRAFO15P* out, const uint8_t* frame);
// Also -200 for a payload of 4 bytes or less, before the number is read.
int RTCM_1300_TO_SERVICECRS(RTCM_SERVICECRS* out, const uint8_t* frame);
// Also -200 for a payload of 3 bytes or less; a shortfall or excess at the
// end gives -200 with the record filled.
int RTCM_1302_TO_RTCMCRS(RTCM_RTCMCRS* out, const uint8_t* frame);
