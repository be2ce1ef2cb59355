// RTCM-SSR messages: orbit, clock, code bias, combined orbit and clock, URA,
// high-rate clock and phase bias corrections of GPS, GLONASS, Galileo, SBAS,
// QZSS and BeiDou, between plain records and RTCM 3 frames.
//
// Encoders take the record and a buffer of RTCM3_MAX_FRAME bytes and return
// the frame length, 0 when nothing was written (a record of another system,
// a frame that would exceed the payload limit, records that do not pair), or
// a negative code (-200 length mismatch, -400 a satellite number that does
// not fit its field). Decoders take the frame as cut from a stream (starting
// at the preamble, CRC already checked by the frame reader) and return 0,
// -100 (preamble), -200 (length does not fit the counts) or -300 (length 0 or
// another message number); they never read past the frame's stated length.
//
// GPS and GLONASS messages come in layout versions: 5 and above is the
// current layout, 4 and 3-and-below are older ones. The plain entry points
// use 5; the _V forms take the version. GLONASS decoders take an optional
// table of frequency channels indexed by slot number 0..31 (null: every
// channel is RTCM_SSR_GLO_CHANNEL_UNKNOWN).
#pragma once

#include <cstdint>

// Message numbers by kind and system index (0 GPS, 1 GLONASS, 2 Galileo,
// 3 SBAS, 4 QZSS, 5 BeiDou).
enum RTCM_SsrKind : int {
    RTCM_SSR_KIND_ORBIT = 0,
    RTCM_SSR_KIND_CLOCK = 1,
    RTCM_SSR_KIND_CODE_BIAS = 2,
    RTCM_SSR_KIND_ORBIT_CLOCK = 3,
    RTCM_SSR_KIND_URA = 4,
    RTCM_SSR_KIND_HR_CLOCK = 5,
    RTCM_SSR_KIND_PHASE_BIAS = 6,
};
inline constexpr int RTCM_SSR_KINDS = 7;
inline constexpr int RTCM_SSR_SYSTEMS = 6;
// clang-format off
inline constexpr int RTCM_SSR_MSG_NUMBERS[RTCM_SSR_KINDS][RTCM_SSR_SYSTEMS] = {
    //  GPS   GLO   GAL   SBAS  QZSS  BDS
    {1057, 1063, 1240, 1252, 1246, 1258},  // orbit
    {1058, 1064, 1241, 1253, 1247, 1259},  // clock
    {1059, 1065, 1242, 1254, 1248, 1260},  // code bias
    {1060, 1066, 1243, 1255, 1249, 1261},  // orbit and clock
    {1061, 1067, 1244, 1256, 1250, 1262},  // URA
    {1062, 1068, 1245, 1257, 1251, 1263},  // high-rate clock
    {1265, 1266, 1267, 1269, 1268, 1270},  // phase bias
};
// clang-format on

inline constexpr int RTCM_SSR_MAX_SATS = 64;
inline constexpr int RTCM_SSR_MAX_BIASES = 29;
inline constexpr int RTCM_SSR_CURRENT_VERSION = 5;
// GLONASS channel of an entry whose channel is not known.
inline constexpr int16_t RTCM_SSR_GLO_CHANNEL_UNKNOWN = 1000;

// Header fields that every SSR record shares.
struct RTCM_SSR_HEADER {
    uint8_t version;           // layout version (0 for systems without versions and for phase bias)
    uint8_t system;            // GNSS system index 0..5
    uint16_t gps_week;         // not carried; used by the dumps
    double epoch_time;         // seconds of week (GLONASS: seconds of the UTC day)
    uint16_t update_interval;  // seconds
    uint16_t interval_offset;  // epoch time modulo the interval (decoders only)
    uint8_t multiple_msg;      // multiple message indicator
    uint8_t iod_ssr;
    uint16_t provider_id;
    uint8_t solution_id;
    uint8_t legacy_field;  // older layouts' header field in place of the three above
    uint8_t num_sats;
};

struct RTCM_SSR_ORBIT_SAT {
    uint8_t sat;
    int16_t glo_channel;
    // IOD of the broadcast set; SBAS: IOD in bits 24-31, IODCRC in bits 0-23.
    uint32_t iod;
    // BeiDou: the 10-bit field ahead of the IOD (ephemeris toe modulo).
    uint16_t bds_toe_mod;
    double radial, along, cross;              // metres
    double dot_radial, dot_along, dot_cross;  // metres per second
    // Layout versions 3 and below only.
    double legacy_radial, legacy_along, legacy_cross;
    uint8_t legacy_flag;
};

struct RTCM_SSR_CLOCK_SAT {
    uint8_t sat;
    int16_t glo_channel;
    uint16_t iod;  // copy of the orbit IOD (combined messages only)
    double c0;     // metres
    double c1;     // metres per second
    double c2;     // metres per second squared
};

struct RTCM_SSR_CODE_BIAS_ITEM {
    uint8_t signal_id;  // SSR signal and tracking-mode id
    double bias;        // metres
};

struct RTCM_SSR_CODE_BIAS_SAT {
    uint8_t sat;
    int16_t glo_channel;
    uint8_t num_biases;  // items held (at most RTCM_SSR_MAX_BIASES)
    RTCM_SSR_CODE_BIAS_ITEM biases[RTCM_SSR_MAX_BIASES];
};

struct RTCM_SSR_VALUE_SAT {
    uint8_t sat;
    int16_t glo_channel;
    double value;  // metres
};

struct RTCM_SSR_PHASE_BIAS_ITEM {
    uint8_t signal_id;
    uint8_t integer_ind;
    uint8_t wl_integer_ind;
    uint8_t discontinuity;
    double bias;  // metres
};

struct RTCM_SSR_PHASE_BIAS_SAT {
    uint8_t sat;
    int16_t glo_channel;
    uint8_t num_biases;  // items held (at most RTCM_SSR_MAX_BIASES)
    double yaw;          // radians
    double yaw_rate;     // radians per second
    RTCM_SSR_PHASE_BIAS_ITEM biases[RTCM_SSR_MAX_BIASES];
};

struct RTCM_SSR_ORBIT : RTCM_SSR_HEADER {
    uint8_t ref_datum;  // 0 ITRF, 1 regional
    RTCM_SSR_ORBIT_SAT sats[RTCM_SSR_MAX_SATS];
};

struct RTCM_SSR_CLOCK : RTCM_SSR_HEADER {
    RTCM_SSR_CLOCK_SAT sats[RTCM_SSR_MAX_SATS];
};

struct RTCM_SSR_CODE_BIAS : RTCM_SSR_HEADER {
    RTCM_SSR_CODE_BIAS_SAT sats[RTCM_SSR_MAX_SATS];
};

struct RTCM_SSR_URA : RTCM_SSR_HEADER {
    RTCM_SSR_VALUE_SAT sats[RTCM_SSR_MAX_SATS];  // URA in metres
};

struct RTCM_SSR_HR_CLOCK : RTCM_SSR_HEADER {
    RTCM_SSR_VALUE_SAT sats[RTCM_SSR_MAX_SATS];  // high-rate clock correction in metres
};

struct RTCM_SSR_PHASE_BIAS : RTCM_SSR_HEADER {
    uint8_t disp_bias_ind;  // dispersive bias consistency indicator
    uint8_t mw_ind;         // Melbourne-Wuebbena consistency indicator
    RTCM_SSR_PHASE_BIAS_SAT sats[RTCM_SSR_MAX_SATS];
};

// Conversion functions ------------------------------------------------------
// Code 0..15 of an update interval in seconds; 0 for any other value.
int RTCM_SsrIntervalToCode(int seconds);
// Seconds of an update-interval code; 0 below 0, 10800 above 15.
int RTCM_SsrCodeToInterval(int code);
// 6-bit URA code (class in bits 5-3, value in bits 2-0) of metres.
int RTCM_SsrUraToCode(double metres);
double RTCM_SsrCodeToUra(int code);
// 4-bit scale class of older URA layouts: class c stands for 2^c x 0.1 mm.
int RTCM_SsrScaleClass(double metres);
double RTCM_SsrScaleClassValue(int scale_class);
// Two-character observation code of an SSR signal id ("" for unassigned
// ids), its description right behind the terminating zero; null for a
// system above 5 or an id above 31.
const char* RTCM_SsrSignalCode(int system, int signal_id);

// Orbit ---------------------------------------------------------------------
int RTCM_SSR_ORBIT_TO_1057(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_TO_1057_V(const RTCM_SSR_ORBIT* rec, uint8_t* buf, int version);
int RTCM_SSR_ORBIT_TO_1063(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_TO_1063_V(const RTCM_SSR_ORBIT* rec, uint8_t* buf, int version);
int RTCM_SSR_ORBIT_TO_1240(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_TO_1246(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_TO_1252(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_TO_1258(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_1057_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);
int RTCM_1057_TO_SSR_ORBIT_V(RTCM_SSR_ORBIT* rec, const uint8_t* frame, int version);
int RTCM_1063_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1063_TO_SSR_ORBIT_V(RTCM_SSR_ORBIT* rec, const uint8_t* frame, const int16_t* glo_channels, int version);
int RTCM_1240_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);
int RTCM_1246_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);
int RTCM_1252_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);
int RTCM_1258_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);

// Clock ---------------------------------------------------------------------
int RTCM_SSR_CLOCK_TO_1058(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1058_V(const RTCM_SSR_CLOCK* rec, uint8_t* buf, int version);
int RTCM_SSR_CLOCK_TO_1064(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1064_V(const RTCM_SSR_CLOCK* rec, uint8_t* buf, int version);
int RTCM_SSR_CLOCK_TO_1241(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1247(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1253(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1259(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_1058_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);
int RTCM_1058_TO_SSR_CLOCK_V(RTCM_SSR_CLOCK* rec, const uint8_t* frame, int version);
int RTCM_1064_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1064_TO_SSR_CLOCK_V(RTCM_SSR_CLOCK* rec, const uint8_t* frame, const int16_t* glo_channels, int version);
int RTCM_1241_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);
int RTCM_1247_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);
int RTCM_1253_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);
int RTCM_1259_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);

// Code bias -----------------------------------------------------------------
int RTCM_SSR_CODE_BIAS_TO_1059(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1059_V(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf, int version);
int RTCM_SSR_CODE_BIAS_TO_1065(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1065_V(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf, int version);
int RTCM_SSR_CODE_BIAS_TO_1242(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1248(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1254(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1260(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_1059_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);
int RTCM_1059_TO_SSR_CODE_BIAS_V(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame, int version);
int RTCM_1065_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1065_TO_SSR_CODE_BIAS_V(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame, const int16_t* glo_channels,
                                 int version);
int RTCM_1242_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);
int RTCM_1248_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);
int RTCM_1254_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);
int RTCM_1260_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);

// Combined orbit and clock: the orbit record's satellites from `start` on,
// each with the clock entry of the same satellite number (values marked not
// available when the clock record has none).
int RTCM_SSR_ORBIT_CLOCK_TO_1060(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1060_V(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf,
                                   int version);
int RTCM_SSR_ORBIT_CLOCK_TO_1066(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1066_V(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf,
                                   int version);
int RTCM_SSR_ORBIT_CLOCK_TO_1243(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1249(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1255(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1261(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_1060_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);
int RTCM_1060_TO_SSR_ORBIT_CLOCK_V(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame, int version);
int RTCM_1066_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame,
                                 const int16_t* glo_channels);
int RTCM_1066_TO_SSR_ORBIT_CLOCK_V(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame,
                                   const int16_t* glo_channels, int version);
int RTCM_1243_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);
int RTCM_1249_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);
int RTCM_1255_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);
int RTCM_1261_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);

// URA -----------------------------------------------------------------------
int RTCM_SSR_URA_TO_1061(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_URA_TO_1061_V(const RTCM_SSR_URA* rec, uint8_t* buf, int version);
int RTCM_SSR_URA_TO_1067(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_URA_TO_1067_V(const RTCM_SSR_URA* rec, uint8_t* buf, int version);
int RTCM_SSR_URA_TO_1244(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_URA_TO_1250(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_URA_TO_1256(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_URA_TO_1262(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_1061_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);
int RTCM_1061_TO_SSR_URA_V(RTCM_SSR_URA* rec, const uint8_t* frame, int version);
int RTCM_1067_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1067_TO_SSR_URA_V(RTCM_SSR_URA* rec, const uint8_t* frame, const int16_t* glo_channels, int version);
int RTCM_1244_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);
int RTCM_1250_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);
int RTCM_1256_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);
int RTCM_1262_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);

// High-rate clock -----------------------------------------------------------
int RTCM_SSR_HR_CLOCK_TO_1062(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1062_V(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf, int version);
int RTCM_SSR_HR_CLOCK_TO_1068(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1068_V(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf, int version);
int RTCM_SSR_HR_CLOCK_TO_1245(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1251(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1257(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1263(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_1062_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);
int RTCM_1062_TO_SSR_HR_CLOCK_V(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame, int version);
int RTCM_1068_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1068_TO_SSR_HR_CLOCK_V(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame, const int16_t* glo_channels, int version);
int RTCM_1245_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);
int RTCM_1251_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);
int RTCM_1257_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);
int RTCM_1263_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);

// Phase bias (current layout only) ------------------------------------------
int RTCM_SSR_PHASE_BIAS_TO_1265(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1266(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1267(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1268(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1269(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1270(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_1265_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);
int RTCM_1266_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame, const int16_t* glo_channels);
int RTCM_1267_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);
int RTCM_1268_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);
int RTCM_1269_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);
int RTCM_1270_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);

// Dispatchers: encoders pick the system's encoder by the record's system
// (0 for a system above 5), decoders the system's decoder by the frame's
// message number (-300 for a frame without preamble or a number of another
// kind). GPS and GLONASS in layout version 5, GLONASS without channel table.
int RTCM_SSR_ORBIT_TO_1xxx(const RTCM_SSR_ORBIT* rec, uint8_t* buf);
int RTCM_SSR_CLOCK_TO_1xxx(const RTCM_SSR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_CODE_BIAS_TO_1xxx(const RTCM_SSR_CODE_BIAS* rec, uint8_t* buf);
int RTCM_SSR_ORBIT_CLOCK_TO_1xxx(const RTCM_SSR_ORBIT* orb, const RTCM_SSR_CLOCK* clk, unsigned start, uint8_t* buf);
int RTCM_SSR_URA_TO_1xxx(const RTCM_SSR_URA* rec, uint8_t* buf);
int RTCM_SSR_HR_CLOCK_TO_1xxx(const RTCM_SSR_HR_CLOCK* rec, uint8_t* buf);
int RTCM_SSR_PHASE_BIAS_TO_1xxx(const RTCM_SSR_PHASE_BIAS* rec, uint8_t* buf);
int RTCM_1xxx_TO_SSR_ORBIT(RTCM_SSR_ORBIT* rec, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_CLOCK(RTCM_SSR_CLOCK* rec, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* rec, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* orb, RTCM_SSR_CLOCK* clk, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_URA(RTCM_SSR_URA* rec, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* rec, const uint8_t* frame);
int RTCM_1xxx_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* rec, const uint8_t* frame);
