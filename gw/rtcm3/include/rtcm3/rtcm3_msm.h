// RTCM 3 Multiple Signal Messages (MSM1-7 of all seven systems): the record
// RTCM_MSM, the MSM signal table and its lookups, quantisation, encoders,
// header and body readers and decoders.
//
// A record holds every quantity twice: as a physical value (metres, m/s,
// dB-Hz, ms) and as the integer field the message carries. Cells are placed
// in one of two ways:
//  - filled by the readers: slot j of a satellite belongs to the j-th signal
//    of the signal mask (empty slots keep Valid = 0);
//  - filled for encoding: the satellite's cells stand in slots 0..NoOfCells-1
//    in the order of the set bits of its cell row.
// A reader-filled record therefore re-encodes correctly only when every
// satellite has a cell on every signal.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_frame.h"

// Valid bits of a cell.
enum : uint8_t {
    RTCM_MSM_VALID_CODE = 0x01,
    RTCM_MSM_VALID_PHASE = 0x02,  // with lock time and half-cycle indicator
    RTCM_MSM_VALID_RATE = 0x04,
    RTCM_MSM_VALID_CNR = 0x08,
};

// Content mask bits (note: CNR 0x04 and rate 0x08 are swapped against Valid).
enum : uint8_t {
    RTCM_MSM_CM_CODE = 0x01,
    RTCM_MSM_CM_PHASE = 0x02,
    RTCM_MSM_CM_CNR = 0x04,
    RTCM_MSM_CM_RATE = 0x08,
    RTCM_MSM_CM_INTMS = 0x10,
    RTCM_MSM_CM_EXTENDED = 0x20,
    RTCM_MSM_CM_EXTINFO = 0x40,
};

// Content masks of MSM1..MSM7 (index type - 1).
inline constexpr uint8_t RTCM_MSM_CONTENT[7] = {1, 2, 3, 23, 95, 55, 127};

// Invalid codes of the cell fields and of the satellite fields.
inline constexpr int32_t RTCM_MSM_INVALID_FINE_PR = -16384;        // DF400
inline constexpr int32_t RTCM_MSM_INVALID_FINE_PR_EXT = -524288;   // DF405
inline constexpr int32_t RTCM_MSM_INVALID_FINE_PH = -2097152;      // DF401
inline constexpr int32_t RTCM_MSM_INVALID_FINE_PH_EXT = -8388608;  // DF406
inline constexpr int32_t RTCM_MSM_INVALID_FINE_RATE = -16384;      // DF404
inline constexpr uint8_t RTCM_MSM_INVALID_INTMS = 255;             // DF397
inline constexpr int16_t RTCM_MSM_INVALID_ROUGH_RATE = -8192;      // DF399

inline constexpr int RTCM_MSM_MAX_SATS = 64;
inline constexpr int RTCM_MSM_MAX_SIGS = 32;
inline constexpr int RTCM_MSM_MAX_CELLS = 64;
// Fixed header bits including the 12-bit message number.
inline constexpr int RTCM_MSM_HEADER_BITS = 169;

struct RTCM_MSM_CELL {
    uint8_t SignalId;
    uint8_t Valid;
    double PseudoRange;     // m
    double PhaseRange;      // m
    uint32_t LockTime;      // ms
    double PhaseRangeRate;  // m/s
    double Cnr;             // dB-Hz
    uint8_t Band;
    double PhaseShift;  // cycles
    int32_t FinePseudoRange;
    int32_t FinePhaseRange;
    uint16_t LockTimeIndicator;
    int32_t FinePhaseRangeRate;
    int16_t CnrRaw;
    uint8_t HalfCycle;
};

struct RTCM_MSM_SAT {
    uint8_t Prn;
    int16_t GloChannel;     // -7..+6, -128 unknown; 0 outside GLONASS
    double RoughRange;      // m
    double RoughRangeRate;  // m/s
    uint8_t NoOfCells;
    uint32_t CellRow;
    RTCM_MSM_CELL Cell[RTCM_MSM_MAX_SIGS];
    uint8_t SatId;
    uint8_t IntegerMs;
    uint16_t RoughRangeMod1ms;
    int16_t RoughRangeRateRaw;
    uint8_t ExtSatInfo;
};

struct RTCM_MSM {
    uint16_t ReferenceStationID;
    uint16_t EpochWeek;
    double EpochTime;
    uint8_t TimeFrame;
    uint32_t EpochTimeField;
    uint8_t ContentMask;
    uint8_t NoOfSatellites;
    uint8_t NoOfSignals;
    uint8_t NoOfCellFields;
    uint8_t System;
    uint8_t Reserved;
    uint8_t MultipleMessageBit;
    uint8_t IssueOfDataStation;
    uint8_t ClockSteeringIndicator;
    uint8_t ExternalClockIndicator;
    uint8_t DivFreeSmoothingIndicator;
    uint8_t SmoothingInterval;
    uint64_t SatelliteMask;
    uint32_t SignalMask;
    uint64_t CellMask;
    RTCM_MSM_SAT Sat[RTCM_MSM_MAX_SATS];
};

// --------------------------------------------------------------- signal table

struct RTCM_MsmSignalRow {
    int8_t SignalId;
    uint8_t Band;
    double PhaseShift;  // cycles
    int8_t FreqIndex;   // -1 none
    int8_t SigIndex;    // -1 none
    char Code[3];       // "" for no code
    const char* Description;
};

// Row id-1 of each system.
extern const RTCM_MsmSignalRow (&RTCM_MsmSignalTable)[GNSS_SYS_COUNT][RTCM_MSM_MAX_SIGS];

// Band of (system, signal id); 0 outside the table.
int RTCM_MsmSignalBand(int sys, int signal_id);
// 0 outside the table (nothing written); else writes the indices and returns
// 1 when both are >= 0, -1 otherwise.
int RTCM_MsmSignalIndices(int sys, int signal_id, int* frq, int* sig);
// 0 system above 6; the first id whose indices match; -1 none.
int RTCM_MsmSignalIdOf(int sys, int frq, int sig);

int RTCM_CountBits32(uint32_t value, int first, int count);
int RTCM_CountBits64(uint64_t value, int first, int count);
int RTCM_MsmPrnToSatId(int sys, int prn);
int RTCM_MsmSatIdToPrn(int sys, int sat_id);
uint32_t RTCM_MsmSignalMaskBit(int signal_id);
uint64_t RTCM_MsmSatMaskBit(int sat_id);
// MSM type 1..7 of a content mask; -1 for any other value.
int RTCM_MsmContentToType(int content_mask);
// Converts the epoch of a record in GPS time (TimeFrame 0) into its
// system's time scale once; sets TimeFrame = System. 0.
int RTCM_MsmGpsToSystemTime(RTCM_MSM* msm);

// Lock time indicators and the lower lock time of an indicator.
int RTCM_MsmLockTimeIndicator4(uint32_t lock_ms);
int RTCM_MsmLockTimeIndicator10(uint32_t lock_ms);
uint32_t RTCM_MsmLockTimeFrom4(int indicator);
uint32_t RTCM_MsmLockTimeFrom10(int indicator);

// ------------------------------------------------------------------ encoders

// Quantises the record's physical values into its integer fields. A value
// that its field cannot carry clears the cell's Valid bit (the encoder then
// writes the field's invalid code); C/N0 is clamped into its field.
void RTCM_MsmToInteger(RTCM_MSM* msm);
void RTCM_PutMsmHeader(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, const RTCM_MSM* msm);
void RTCM_PutMsmBody(uint8_t* buf, int64_t* byte_pos, int32_t* bit_pos, const RTCM_MSM* msm);
// Frame length; -300 unknown content mask or system; -200 inconsistent record
// (cell counts, more than 64 cells). The buffer holds RTCM3_MAX_FRAME bytes.
int RTCM_MSM_TO_1xxx(const RTCM_MSM* msm, uint8_t* buf);

#define RTCM_MSM_ENCODER_DECL(n) int RTCM_MSM_TO_##n(const RTCM_MSM* msm, uint8_t* buf);
// clang-format off
#define RTCM_MSM_ENCODER_DECL7(a, b, c, d, e, f, g)                                          \
    RTCM_MSM_ENCODER_DECL(a) RTCM_MSM_ENCODER_DECL(b) RTCM_MSM_ENCODER_DECL(c)              \
    RTCM_MSM_ENCODER_DECL(d) RTCM_MSM_ENCODER_DECL(e) RTCM_MSM_ENCODER_DECL(f)              \
    RTCM_MSM_ENCODER_DECL(g)
// clang-format on
RTCM_MSM_ENCODER_DECL7(1071, 1072, 1073, 1074, 1075, 1076, 1077)
RTCM_MSM_ENCODER_DECL7(1081, 1082, 1083, 1084, 1085, 1086, 1087)
RTCM_MSM_ENCODER_DECL7(1091, 1092, 1093, 1094, 1095, 1096, 1097)
RTCM_MSM_ENCODER_DECL7(1101, 1102, 1103, 1104, 1105, 1106, 1107)
RTCM_MSM_ENCODER_DECL7(1111, 1112, 1113, 1114, 1115, 1116, 1117)
RTCM_MSM_ENCODER_DECL7(1121, 1122, 1123, 1124, 1125, 1126, 1127)
RTCM_MSM_ENCODER_DECL7(1131, 1132, 1133, 1134, 1135, 1136, 1137)
#undef RTCM_MSM_ENCODER_DECL7
#undef RTCM_MSM_ENCODER_DECL

// ------------------------------------------------------------------- readers
//
// The cursor stands right behind the message number; len is the number of
// frame bytes that may be read (frame without CRC). System and ContentMask of
// the record are set by the caller. Nothing is read at or past len.

// 0; -20 too short for the fixed header; -21 cell mask does not fit in the
// frame, or more than 64 cells; -401 (header read) epoch time field beyond
// the week, for GLONASS beyond the day.
int RTCM_MsmGetHeader(const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, RTCM_MSM* msm, int64_t len,
                      const uint64_t* glo_channel_table);
void RTCM_MsmGetHeaderNoFcn(const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, RTCM_MSM* msm, int64_t len);
// 0; -20 the frame ends before a field group or a cell value.
int RTCM_MsmGetBody(const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, RTCM_MSM* msm, int64_t len);
void RTCM_MsmToPhysical(RTCM_MSM* msm);

// ------------------------------------------------------------------ decoders

// 0 with system and type; -300 (the system may already be written).
int RTCM_MsmNumberToType(int msg_no, int32_t* sys, int32_t* type);
int RTCM_PeekMsmType(const uint8_t* frame, int32_t* sys, int32_t* type);
int RTCM_1xxx_TO_MSM_HEADER(RTCM_MSM* msm, const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, int64_t len,
                            const uint64_t* glo_channel_table);
int RTCM_1xxx_TO_MSM_DATA(RTCM_MSM* msm, const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, int64_t len);
// Whole-frame decoders: the frame is read only up to the end of the payload
// its length field states. 0; -100; -300; -20/-21 when the masks ask for
// more than the payload holds or for more than 64 cells; -401 epoch time
// field out of range.
int RTCM_1xxx_TO_MSM(RTCM_MSM* msm, const uint8_t* frame, const uint64_t* glo_channel_table);

#define RTCM_MSM_DECODER_DECL(n) int RTCM_##n##_TO_MSM(RTCM_MSM* msm, const uint8_t* frame);
#define RTCM_MSM_DECODER_DECL_GLO(n) \
    int RTCM_##n##_TO_MSM(RTCM_MSM* msm, const uint8_t* frame, const uint64_t* glo_channel_table);
#define RTCM_MSM_DECODER_DECL7(M, a, b, c, d, e, f, g) M(a) M(b) M(c) M(d) M(e) M(f) M(g)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1071, 1072, 1073, 1074, 1075, 1076, 1077)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL_GLO, 1081, 1082, 1083, 1084, 1085, 1086, 1087)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1091, 1092, 1093, 1094, 1095, 1096, 1097)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1101, 1102, 1103, 1104, 1105, 1106, 1107)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1111, 1112, 1113, 1114, 1115, 1116, 1117)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1121, 1122, 1123, 1124, 1125, 1126, 1127)
RTCM_MSM_DECODER_DECL7(RTCM_MSM_DECODER_DECL, 1131, 1132, 1133, 1134, 1135, 1136, 1137)
#undef RTCM_MSM_DECODER_DECL7
#undef RTCM_MSM_DECODER_DECL_GLO
#undef RTCM_MSM_DECODER_DECL
