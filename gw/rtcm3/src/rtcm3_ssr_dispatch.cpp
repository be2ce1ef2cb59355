// One encoder and one decoder entry per RTCM-SSR message kind: the system's
// encoder by the record's system index, the system's decoder by the frame's
// message number (GPS and GLONASS in the current layout, GLONASS without a
// channel table).
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_ssr.h"

namespace {

// System whose message of this kind has the frame's number; -1 otherwise.
int system_of_frame(int kind, const uint8_t* frame) {
    // A frame whose message number cannot be read gives -1. Otherwise the first system in this
    // kind's row of RTCM_SSR_MSG_NUMBERS with the same number wins, and that index selects the
    // decoder table entry.
    int32_t msg = 0;
    if (RTCM_GetMsgNumber(frame, &msg) != RTCM_OK) return -1;
    for (int sys = 0; sys < RTCM_SSR_SYSTEMS; ++sys)
        if (RTCM_SSR_MSG_NUMBERS[kind][sys] == msg) return sys;
    return -1;
}

// The GLONASS decoders take an extra channel-table argument. These wrappers pass nullptr for it so
// the decoders fit the two-argument Dec signature used in the tables.
int glo_orbit(RTCM_SSR_ORBIT* r, const uint8_t* f) { return RTCM_1063_TO_SSR_ORBIT(r, f, nullptr); }
int glo_clock(RTCM_SSR_CLOCK* r, const uint8_t* f) { return RTCM_1064_TO_SSR_CLOCK(r, f, nullptr); }
int glo_code_bias(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return RTCM_1065_TO_SSR_CODE_BIAS(r, f, nullptr); }
int glo_orbit_clock(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) {
    return RTCM_1066_TO_SSR_ORBIT_CLOCK(o, c, f, nullptr);
}
int glo_ura(RTCM_SSR_URA* r, const uint8_t* f) { return RTCM_1067_TO_SSR_URA(r, f, nullptr); }
int glo_hr_clock(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return RTCM_1068_TO_SSR_HR_CLOCK(r, f, nullptr); }
int glo_phase_bias(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return RTCM_1266_TO_SSR_PHASE_BIAS(r, f, nullptr); }

// Shared pointer types for the single-record encoders and decoders of every kind except
// orbit+clock.
template <typename Rec>
using Enc = int (*)(const Rec*, uint8_t*);
template <typename Rec>
using Dec = int (*)(Rec*, const uint8_t*);

// Tables in system-index order: GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou.
// clang-format off
constexpr Enc<RTCM_SSR_ORBIT> kOrbitEnc[] = {RTCM_SSR_ORBIT_TO_1057, RTCM_SSR_ORBIT_TO_1063, RTCM_SSR_ORBIT_TO_1240, RTCM_SSR_ORBIT_TO_1252, RTCM_SSR_ORBIT_TO_1246, RTCM_SSR_ORBIT_TO_1258};
// Decoder entries must sit in the same system order as RTCM_SSR_MSG_NUMBERS, because
// system_of_frame returns an index into that table.
constexpr Dec<RTCM_SSR_ORBIT> kOrbitDec[] = {RTCM_1057_TO_SSR_ORBIT, glo_orbit, RTCM_1240_TO_SSR_ORBIT, RTCM_1252_TO_SSR_ORBIT, RTCM_1246_TO_SSR_ORBIT, RTCM_1258_TO_SSR_ORBIT};
constexpr Enc<RTCM_SSR_CLOCK> kClockEnc[] = {RTCM_SSR_CLOCK_TO_1058, RTCM_SSR_CLOCK_TO_1064, RTCM_SSR_CLOCK_TO_1241, RTCM_SSR_CLOCK_TO_1253, RTCM_SSR_CLOCK_TO_1247, RTCM_SSR_CLOCK_TO_1259};
constexpr Dec<RTCM_SSR_CLOCK> kClockDec[] = {RTCM_1058_TO_SSR_CLOCK, glo_clock, RTCM_1241_TO_SSR_CLOCK, RTCM_1253_TO_SSR_CLOCK, RTCM_1247_TO_SSR_CLOCK, RTCM_1259_TO_SSR_CLOCK};
constexpr Enc<RTCM_SSR_CODE_BIAS> kCodeBiasEnc[] = {RTCM_SSR_CODE_BIAS_TO_1059, RTCM_SSR_CODE_BIAS_TO_1065, RTCM_SSR_CODE_BIAS_TO_1242, RTCM_SSR_CODE_BIAS_TO_1254, RTCM_SSR_CODE_BIAS_TO_1248, RTCM_SSR_CODE_BIAS_TO_1260};
constexpr Dec<RTCM_SSR_CODE_BIAS> kCodeBiasDec[] = {RTCM_1059_TO_SSR_CODE_BIAS, glo_code_bias, RTCM_1242_TO_SSR_CODE_BIAS, RTCM_1254_TO_SSR_CODE_BIAS, RTCM_1248_TO_SSR_CODE_BIAS, RTCM_1260_TO_SSR_CODE_BIAS};
// Orbit+clock takes two records and an extra unsigned start argument, so its tables are spelled
// out rather than using Enc and Dec.
constexpr int (*kOrbitClockEnc[])(const RTCM_SSR_ORBIT*, const RTCM_SSR_CLOCK*, unsigned, uint8_t*) = {RTCM_SSR_ORBIT_CLOCK_TO_1060, RTCM_SSR_ORBIT_CLOCK_TO_1066, RTCM_SSR_ORBIT_CLOCK_TO_1243, RTCM_SSR_ORBIT_CLOCK_TO_1255, RTCM_SSR_ORBIT_CLOCK_TO_1249, RTCM_SSR_ORBIT_CLOCK_TO_1261};
constexpr int (*kOrbitClockDec[])(RTCM_SSR_ORBIT*, RTCM_SSR_CLOCK*, const uint8_t*) = {RTCM_1060_TO_SSR_ORBIT_CLOCK, glo_orbit_clock, RTCM_1243_TO_SSR_ORBIT_CLOCK, RTCM_1255_TO_SSR_ORBIT_CLOCK, RTCM_1249_TO_SSR_ORBIT_CLOCK, RTCM_1261_TO_SSR_ORBIT_CLOCK};
constexpr Enc<RTCM_SSR_URA> kUraEnc[] = {RTCM_SSR_URA_TO_1061, RTCM_SSR_URA_TO_1067, RTCM_SSR_URA_TO_1244, RTCM_SSR_URA_TO_1256, RTCM_SSR_URA_TO_1250, RTCM_SSR_URA_TO_1262};
constexpr Dec<RTCM_SSR_URA> kUraDec[] = {RTCM_1061_TO_SSR_URA, glo_ura, RTCM_1244_TO_SSR_URA, RTCM_1256_TO_SSR_URA, RTCM_1250_TO_SSR_URA, RTCM_1262_TO_SSR_URA};
constexpr Enc<RTCM_SSR_HR_CLOCK> kHrClockEnc[] = {RTCM_SSR_HR_CLOCK_TO_1062, RTCM_SSR_HR_CLOCK_TO_1068, RTCM_SSR_HR_CLOCK_TO_1245, RTCM_SSR_HR_CLOCK_TO_1257, RTCM_SSR_HR_CLOCK_TO_1251, RTCM_SSR_HR_CLOCK_TO_1263};
constexpr Dec<RTCM_SSR_HR_CLOCK> kHrClockDec[] = {RTCM_1062_TO_SSR_HR_CLOCK, glo_hr_clock, RTCM_1245_TO_SSR_HR_CLOCK, RTCM_1257_TO_SSR_HR_CLOCK, RTCM_1251_TO_SSR_HR_CLOCK, RTCM_1263_TO_SSR_HR_CLOCK};
// In system order SBAS maps to 1269 and QZSS to 1268, so the message numbers here are not
// ascending.
constexpr Enc<RTCM_SSR_PHASE_BIAS> kPhaseBiasEnc[] = {RTCM_SSR_PHASE_BIAS_TO_1265, RTCM_SSR_PHASE_BIAS_TO_1266, RTCM_SSR_PHASE_BIAS_TO_1267, RTCM_SSR_PHASE_BIAS_TO_1269, RTCM_SSR_PHASE_BIAS_TO_1268, RTCM_SSR_PHASE_BIAS_TO_1270};
constexpr Dec<RTCM_SSR_PHASE_BIAS> kPhaseBiasDec[] = {RTCM_1265_TO_SSR_PHASE_BIAS, glo_phase_bias, RTCM_1267_TO_SSR_PHASE_BIAS, RTCM_1269_TO_SSR_PHASE_BIAS, RTCM_1268_TO_SSR_PHASE_BIAS, RTCM_1270_TO_SSR_PHASE_BIAS};
// clang-format on

template <typename Rec>
int encode_by_system(const Enc<Rec>* table, const Rec* r, uint8_t* buf) {
    // A system index not below RTCM_SSR_SYSTEMS returns 0 without touching buf. Otherwise the
    // chosen encoder's result is passed through.
    return r->system < RTCM_SSR_SYSTEMS ? table[r->system](r, buf) : 0;
}

template <typename Rec>
int decode_by_number(int kind, const Dec<Rec>* table, Rec* r, const uint8_t* frame) {
    // A frame whose number matches no system of this kind gives RTCM_ERR_TYPE, unlike the
    // encoders, which return 0 for a bad system.
    const int sys = system_of_frame(kind, frame);
    return sys < 0 ? RTCM_ERR_TYPE : table[sys](r, frame);
}

}  // namespace

// The encoders choose the message by the record's system field, so the record must already name
// its system.
int RTCM_SSR_ORBIT_TO_1xxx(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_by_system(kOrbitEnc, r, b); }
int RTCM_SSR_CLOCK_TO_1xxx(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_by_system(kClockEnc, r, b); }
int RTCM_SSR_CODE_BIAS_TO_1xxx(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_by_system(kCodeBiasEnc, r, b); }
int RTCM_SSR_URA_TO_1xxx(const RTCM_SSR_URA* r, uint8_t* b) { return encode_by_system(kUraEnc, r, b); }
int RTCM_SSR_HR_CLOCK_TO_1xxx(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return encode_by_system(kHrClockEnc, r, b); }
int RTCM_SSR_PHASE_BIAS_TO_1xxx(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) {
    return encode_by_system(kPhaseBiasEnc, r, b);
}
// Same dispatch as encode_by_system, with the start argument passed through unchanged.
int RTCM_SSR_ORBIT_CLOCK_TO_1xxx(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned start, uint8_t* b) {
    return o->system < RTCM_SSR_SYSTEMS ? kOrbitClockEnc[o->system](o, c, start, b) : 0;
}

// The decoders choose the system from the frame's message number, not from anything already in the
// record.
int RTCM_1xxx_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_ORBIT, kOrbitDec, r, f);
}
int RTCM_1xxx_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_CLOCK, kClockDec, r, f);
}
int RTCM_1xxx_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_CODE_BIAS, kCodeBiasDec, r, f);
}
int RTCM_1xxx_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_URA, kUraDec, r, f);
}
int RTCM_1xxx_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_HR_CLOCK, kHrClockDec, r, f);
}
int RTCM_1xxx_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) {
    return decode_by_number(RTCM_SSR_KIND_PHASE_BIAS, kPhaseBiasDec, r, f);
}
int RTCM_1xxx_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) {
    // Written out because orbit+clock fills two records, which the single-record decode_by_number
    // cannot pass.
    const int sys = system_of_frame(RTCM_SSR_KIND_ORBIT_CLOCK, f);
    return sys < 0 ? RTCM_ERR_TYPE : kOrbitClockDec[sys](o, c, f);
}
