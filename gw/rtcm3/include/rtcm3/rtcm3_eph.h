// RTCM 3 broadcast-ephemeris messages: encoders and decoders between one
// complete frame and one ephemeris record of the ephemeris library.
//
// 1019 GPS, 1044 QZSS, 1045 Galileo F/NAV, 1046 Galileo I/NAV, 1042 BeiDou
// (also under number 63), 1041 NavIC (encoder only), 4090.8.1 NavIC
// (decoder only), 1020 GLONASS and 1043 SBAS.
//
// Encoders write the whole frame (header, fields, zero bits up to the fixed
// payload length, CRC-24Q) and return its length, or -200. Values too large
// for their field keep their low bits. Decoders return 0, -100 (preamble),
// -200 (length other than the message's), -300 (length 0 or another message
// number) and for 4090 -301 / -302 (sub-type / sub-sub-type), and write no
// record field before every header check passed. They do not check the CRC
// (the stream framing hands out only frames with a correct one) and read no
// byte beyond the fixed frame length once the length field matched.
#pragma once

#include <cstdint>

#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"

struct Eph_Control;
struct Eph_Gnss_Ctls;

// Fixed frame lengths (payload + 6).
inline constexpr int RTCM_1019_FRAME_LEN = 67;
inline constexpr int RTCM_1044_FRAME_LEN = 67;
inline constexpr int RTCM_1045_FRAME_LEN = 68;
inline constexpr int RTCM_1046_FRAME_LEN = 69;
inline constexpr int RTCM_1042_FRAME_LEN = 70;
inline constexpr int RTCM_1041_FRAME_LEN = 67;
inline constexpr int RTCM_4090_8_01_FRAME_LEN = 67;
inline constexpr int RTCM_1020_FRAME_LEN = 51;
inline constexpr int RTCM_1043_FRAME_LEN = 35;

// pi of every conversion between semicircles and radians (the broadcast one).
inline constexpr double RTCM_EPH_PI = GNSS_BROADCAST_PI;

// Encoders.
int RTCM_GPS_KXEPH_TO_1019(const GPS_KXEPH* eph, uint8_t* frame);
int RTCM_QZSS_KXEPH_TO_1044(const QZSS_KXEPH* eph, uint8_t* frame);
// 0 without writing anything unless bit 1 of DATA_SOURCE is set.
int RTCM_GAL_KXEPH_TO_1045(const GAL_KXEPH* eph, uint8_t* frame);
// 0 without writing anything unless bit 0 or bit 2 of DATA_SOURCE is set.
int RTCM_GAL_KXEPH_TO_1046(const GAL_KXEPH* eph, uint8_t* frame);
int RTCM_BDS_KXEPH_TO_1042(const BDS_KXEPH* eph, uint8_t* frame);
int RTCM_IRNSS_KXEPH_TO_1041(const IRNSS_KXEPH* eph, uint8_t* frame);
int RTCM_GLO_KXEPH_TO_1020(const GLO_KXEPH* eph, uint8_t* frame);
int RTCM_SBAS_KXEPH_TO_1043(const SBAS_KXEPH* eph, uint8_t* frame);

// Decoders. Record fields the message does not carry keep the caller's
// values except: 1019/1044 TOW = 0; 1045 TOW = 0, BGD5BE1 = 0,
// DATA_SOURCE = 258, FIT_LENGTH = 0; 1046 TOW = 0, DATA_SOURCE = 517,
// FIT_LENGTH = 0; 4090.8.1 IODEC_C = IODEC, HEALTH = 2 L5FLAG + SFLAG;
// 1020 DFT and the issue-of-data fields.
int RTCM_1019_TO_GPS_KXEPH(GPS_KXEPH* eph, const uint8_t* frame);
int RTCM_1044_TO_QZSS_KXEPH(QZSS_KXEPH* eph, const uint8_t* frame);
int RTCM_1045_TO_GAL_KXEPH(GAL_KXEPH* eph, const uint8_t* frame);
int RTCM_1046_TO_GAL_KXEPH(GAL_KXEPH* eph, const uint8_t* frame);
int RTCM_1042_TO_BDS_KXEPH(BDS_KXEPH* eph, const uint8_t* frame);
int RTCM_4090_8_01_TO_IRNSS_KXEPH(IRNSS_KXEPH* eph, const uint8_t* frame);
// Writes only the first 216 bytes of the record (not the integration cache).
int RTCM_1020_TO_GLO_KXEPH(GLO_KXEPH* eph, const uint8_t* frame);
// As above; *additional (when given) receives the additional-data flag.
int RTCM_1020_TO_GLO_KXEPH_X(GLO_KXEPH* eph, const uint8_t* frame, int32_t* additional);
int RTCM_1043_TO_SBAS_KXEPH(SBAS_KXEPH* eph, const uint8_t* frame);

// GLONASS accuracy index FT in metres (1, 2, 2.5, 4, 5, 7, 10, 12, 14, 16,
// 32, 64, 128, 256, 512; 1024 above 14).
double RTCM_GloFtToMeters(uint32_t ft);
// GLONASS issue of data 0..255 from the x-axis and clock terms.
int RTCM_GloEphIod(int32_t t_b, double x, double xdot, double xdotdot, double tau, double gamma);

// Members of the rtcm_encode slot of the broadcast controls: allocate the
// buffer when *buf is null (15001 when that fails), encode, and return 0
// with the frame length, or 15104 when the encoder refuses the record.
int kx_eph_gps_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_glo_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_gal_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_sbas_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_qzss_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_bds_rtcm_encode(const void* rec, int* len, uint8_t** buf);
int kx_eph_irnss_rtcm_encode(const void* rec, int* len, uint8_t** buf);

// The ephemeris library sits below this codec and fills the RTCM 3 encoder
// slots of its controls from what this codec registers with it: a broadcast
// control (ephemeris type BE, representation ORG) gets its system's
// rtcm_encode member above, a precise control (PE or PEP, Tchebycheff) the
// rtcm_encode_rep member of rtcm3_4090.h, other controls none.
// Registers these members for every control created afterwards, in any
// collection of the process; calling it again is harmless.
void RTCM_RegisterEphEncoders();
// Fill the same slots of controls that already exist (made before the
// registration); other controls are left as they are. 0, or 15002 without
// a control. The collection form walks every control under the
// collection's write lock (15008 when it cannot be taken).
int RTCM_AttachEphEncoders(Eph_Control* ctl);
int RTCM_AttachEphEncodersAll(Eph_Gnss_Ctls* ctls);
