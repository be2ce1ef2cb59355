// Broadcast ephemeris records of the seven systems, as stored in the
// ephemeris controls and byte for byte in the ephemeris database
// (little-endian, the layouts below are a stored format), and the small
// per-record operations: initialisers with the unknown values, satellite
// index mapping and content comparison.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ephemeris_records/eph_records.h"

// GPS LNAV ephemeris (also QZSS, as QZSS_KXEPH). 216 bytes.
struct GPS_KXEPH {
    int32_t PRN;        // 1 satellite number
    int32_t WEEK;       // 2 10-bit week until completion, then the full GPS week
    int32_t T0E;        // 3 s
    int32_t T0C;        // 4 s
    int32_t IODE;       // 5
    int32_t IODC;       // 6
    int32_t TOW;        // 7 s
    int32_t HEALTH;     // 29
    double TGD;         // 8 s
    double AF2;         // 9 s/s^2
    double AF1;         // 10 s/s
    double AF0;         // 11 s
    double DN;          // 12 rad/s
    double M0;          // 13 rad
    double E;           // 14
    double ROOTA;       // 15 m^0.5
    double CIC;         // 16 rad
    double CRC;         // 17 m
    double CIS;         // 18 rad
    double CRS;         // 19 m
    double CUC;         // 20 rad
    double CUS;         // 21 rad
    double OMEGA0;      // 22 rad
    double OMEGA;       // 23 rad
    double I0;          // 24 rad
    double OMEGADOT;    // 25 rad/s
    double IDOT;        // 26 rad/s
    double DURA;        // 28 m (completion)
    int32_t URA;        // 27 index 0..15
    int32_t FIT;        // 30 fit interval flag
    int32_t CODE_L2;    // 31 (-1 unknown)
    int32_t L2PDATA;    // 32 (-1 unknown)
    double FIT_LENGTH;  // s (completion)
};
using QZSS_KXEPH = GPS_KXEPH;

// Galileo I/NAV or F/NAV ephemeris. 216 bytes.
struct GAL_KXEPH {
    int32_t PRN;          // 1
    int32_t WEEK;         // 2 Galileo week (GPS - 1024)
    int32_t T0E;          // 3
    int32_t T0C;          // 4
    int32_t IODNAV;       // 5
    int32_t DATA_SOURCE;  // 6
    int32_t TOW;          // 7
    int32_t HEALTH;       // 30
    double BGD5AE1;       // 8
    double BGD5BE1;       // 9
    double AF2;           // 10
    double AF1;           // 11
    double AF0;           // 12
    double DN;            // 13
    double M0;            // 14
    double E;             // 15
    double ROOTA;         // 16
    double CIC;           // 17
    double CRC;           // 18
    double CIS;           // 19
    double CRS;           // 20
    double CUC;           // 21
    double CUS;           // 22
    double OMEGA0;        // 23
    double OMEGA;         // 24
    double I0;            // 25
    double OMEGADOT;      // 26
    double IDOT;          // 27
    double DSISA;         // 28 m (completion)
    int32_t SISA;         // 28 index 0..255
    int32_t pad0;
    double FIT_LENGTH;  // 31
};

// BeiDou ephemeris. 216 bytes.
struct BDS_KXEPH {
    int32_t PRN;        // 1
    int32_t WEEK;       // 2 BeiDou week
    int32_t T0E;        // 3
    int32_t T0C;        // 4
    int32_t AODE;       // 5
    int32_t AODC;       // 6
    int32_t TOW;        // 7
    int32_t HEALTH;     // 30
    double TGD1;        // 8
    double TGD2;        // 9
    double AF2;         // 10
    double AF1;         // 11
    double AF0;         // 12
    double DN;          // 13
    double M0;          // 14
    double E;           // 15
    double ROOTA;       // 16
    double CIC;         // 17
    double CRC;         // 18
    double CIS;         // 19
    double CRS;         // 20
    double CUC;         // 21
    double CUS;         // 22
    double OMEGA0;      // 23
    double OMEGA;       // 24
    double I0;          // 25
    double OMEGADOT;    // 26
    double IDOT;        // 27
    double DURA;        // 29 m (completion)
    int32_t URA;        // 28
    int32_t IOD;        // derived at completion: (T0C / 720) mod 240
    double FIT_LENGTH;  // 31
};

// NavIC ephemeris. 224 bytes.
struct IRNSS_KXEPH {
    int32_t PRN;            // 1
    int32_t WEEK;           // 2 NavIC week (GPS - 1024)
    int32_t T0E;            // 3
    int32_t T0C;            // 4
    int32_t IODEC;          // 5
    int32_t IODEC_C;        // 5 (clock copy)
    int32_t TOW;            // 6
    int32_t RESERVED_BITS;  // kept as received
    int32_t HEALTH;         // 30 L5FLAG * 2 + SFLAG
    int32_t L5FLAG;         // 30
    int32_t SFLAG;          // 30
    int32_t pad0;
    double TGD;       // 7
    double AF2;       // 8
    double AF1;       // 9
    double AF0;       // 10
    double DN;        // 11
    double M0;        // 12
    double E;         // 13
    double ROOTA;     // 14
    double CIC;       // 15
    double CRC;       // 16
    double CIS;       // 17
    double CRS;       // 18
    double CUC;       // 19
    double CUS;       // 20
    double OMEGA0;    // 21
    double OMEGA;     // 22
    double I0;        // 23
    double OMEGADOT;  // 24
    double IDOT;      // 25
    double DURA;      // 27
    int32_t URA;      // 26
    int32_t pad1;
    double FIT_LENGTH;
};

// SBAS geostationary navigation message. 136 bytes.
struct SBAS_KXEPH {
    int32_t PRN;        // 1 120..158
    int32_t WEEK;       // 2 (-1 until completion)
    int32_t DOW;        // 3 (-1 until completion)
    int32_t T0;         // 4 s of day
    int32_t IODN;       // 5
    int32_t TOW;        // 6
    int32_t URA;        // 7
    int32_t HEALTH;     // 8
    double DURA;        // 7 m (completion)
    double AF0;         // 9
    double AF1;         // 10
    double X;           // 11 m, ECEF
    double Y;           // 12
    double Z;           // 13
    double XDOT;        // 14 m/s
    double YDOT;        // 15
    double ZDOT;        // 16
    double XDOTDOT;     // 17 m/s^2
    double YDOTDOT;     // 18
    double ZDOTDOT;     // 19
    double FIT_LENGTH;  // s (completion)
};

// State of the last numerical integration of a GLONASS set (672 bytes).
struct GLO_INTEG_CACHE {
    int32_t cache_day;  // day within the four-year period of cache_time
    int32_t step_kind;  // 0 error estimate from the Runge-Kutta start, 1 from an Adams step
    int32_t status;     // -1 reset, 0 reached, 1 within next step, 2 limit, 3 step too small, 5 at target
    int32_t reserved0;
    double cache_time;  // s of cache_day
    double reserved1[2];
    double state[6];    // km, km/s, PZ-90 Earth-fixed
    double integ_time;  // time of the integrator's current point
    double hist[5][6];  // derivative history f(n-4)..f(n)
    double stage_start[6];
    double stage_arg[6];
    double stage_sum[6];
    double weighted_sum[6];
    double predicted[6];
    double corrected[6];
    double error[6];
};

// GLONASS ephemeris with its integration cache. 888 bytes.
struct GLO_KXEPH {
    int32_t SV_NUMBER;      // 1 slot 1..64
    int32_t FREQ_NUMBER;    // 2 channel -7..13 (-255 unknown)
    int32_t DAY_NUMBER;     // 3 NT (-1 unknown)
    int32_t T_B;            // 4 s of day, GLONASS time
    int32_t WEEK;           // 5 GPS week of T_B (completion; -1)
    int32_t TOEC;           // 6 GPS s of week of T_B (completion; -1)
    int32_t LEAP_SECOND;    // 7 GPS - UTC used (completion)
    int32_t MODIFICATION;   // 19
    int32_t IODE_TALLWICK;  // 8 (completion; -1)
    int32_t T_K;            // 9
    int32_t HEALTH_BITS;    // 10 Bn
    int32_t HEALTH2;        // 11 ln
    int32_t FLAG_P;         // 12
    int32_t FLAG_P1;        // 13
    int32_t FLAG_P2;        // 14
    int32_t FLAG_P3;        // 15
    int32_t FLAG_P4;        // 16
    int32_t FT;             // 17 (3 unknown)
    int32_t N4YEAR;         // 34
    int32_t AGE;            // 23
    double DFT;             // 18 m (completion)
    double GAMMA;           // 20
    double TAU;             // 21 s
    double DELTA_TAU;       // 22 s
    double X;               // 24 km
    double Y;               // 25
    double Z;               // 26
    double XDOT;            // 27 km/s
    double YDOT;            // 28
    double ZDOT;            // 29
    double XDOTDOT;         // 30 km/s^2
    double YDOTDOT;         // 31
    double ZDOTDOT;         // 32
    double DT_UTC_GLO;      // 33 s
    int32_t IODE;           // 35 T_B / 900 (completion)
    int32_t IODE_RTCM21;
    int32_t IODE_RTCM22;
    int32_t IODE_RTCM23;
    double FIT_LENGTH;
    GLO_INTEG_CACHE integ;
};

static_assert(sizeof(GPS_KXEPH) == 216 && offsetof(GPS_KXEPH, DURA) == 184 && offsetof(GPS_KXEPH, FIT_LENGTH) == 208);
static_assert(sizeof(GAL_KXEPH) == 216 && offsetof(GAL_KXEPH, SISA) == 200 && offsetof(GAL_KXEPH, FIT_LENGTH) == 208);
static_assert(sizeof(BDS_KXEPH) == 216 && offsetof(BDS_KXEPH, IOD) == 204);
static_assert(sizeof(IRNSS_KXEPH) == 224 && offsetof(IRNSS_KXEPH, TGD) == 48 && offsetof(IRNSS_KXEPH, URA) == 208 &&
              offsetof(IRNSS_KXEPH, FIT_LENGTH) == 216);
static_assert(sizeof(SBAS_KXEPH) == 136 && offsetof(SBAS_KXEPH, FIT_LENGTH) == 128);
static_assert(sizeof(GLO_INTEG_CACHE) == 672);
static_assert(sizeof(GLO_KXEPH) == 888 && offsetof(GLO_KXEPH, DFT) == 80 && offsetof(GLO_KXEPH, IODE) == 192 &&
              offsetof(GLO_KXEPH, integ) == 216);

// Unknown values of a GLONASS channel.
constexpr int32_t EPH_GLO_FREQ_UNKNOWN = -255;

// Initialisers: zero the record, then set the unknown values.
void kx_eph_init_gps_set(GPS_KXEPH* e);
void kx_eph_init_qzss_set(QZSS_KXEPH* e);
void kx_eph_init_gal_set(GAL_KXEPH* e);
void kx_eph_init_bds_set(BDS_KXEPH* e);
void kx_eph_init_irnss_set(IRNSS_KXEPH* e);  // keeps RESERVED_BITS
void kx_eph_init_sbas_set(SBAS_KXEPH* e);
void kx_eph_init_glo_set(GLO_KXEPH* e);  // also resets the integration state
// Rebuilds the GLONASS integration state from the broadcast fields.
void kx_eph_glo_reset_integ(GLO_KXEPH* e);

// New initialised records (null without memory); release with kx_eph_free_rec.
void* kx_eph_new_gps_set(void);
void* kx_eph_new_qzss_set(void);
void* kx_eph_new_gal_set(void);
void* kx_eph_new_bds_set(void);
void* kx_eph_new_irnss_set(void);
void* kx_eph_new_sbas_set(void);
void* kx_eph_new_glo_set(void);
void kx_eph_free_rec(void* rec);  // null: nothing

// Satellite index of the GLONASS and BeiDou broadcast controls.
int kx_eph_glo_sv_of_set(const void* rec);
int kx_eph_bds_sv_of_set(const void* rec);
int kx_eph_sv1_64_of_prn(int prn);  // prn - 1 for 1..64, else -1
int kx_eph_prn1_64_of_sv(int sv);   // sv + 1 for 0..63, else -1

// Content comparison: 0 equal, else the field number of the first
// difference (NaN counts as a difference).
int kx_eph_gps_cmp_content(const void* a, const void* b);
int kx_eph_qzss_cmp_content(const void* a, const void* b);
int kx_eph_gal_cmp_content(const void* a, const void* b);
int kx_eph_bds_cmp_content(const void* a, const void* b);
int kx_eph_irnss_cmp_content(const void* a, const void* b);
int kx_eph_sbas_cmp_content(const void* a, const void* b);
int kx_eph_glo_cmp_content(const void* a, const void* b);
