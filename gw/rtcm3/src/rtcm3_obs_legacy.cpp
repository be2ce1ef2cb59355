// Legacy observation messages 1001-1004 (GPS) and 1009-1012 (GLONASS): the
// four messages of a system differ only in the blocks each satellite
// carries, so one encoder and one decoder serve all eight.
#include <cmath>

#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_obs_legacy.h"

namespace {

constexpr double kGpsAmb = 299792.458;  // one light millisecond
constexpr double kGloAmb = 599584.916;  // two light milliseconds
// 255 times kGpsAmb: the largest P1 that the 8-bit GPS ambiguity field can express.
constexpr double kMaxP1 = 76447076.79;
// 524287 × 0.0005 m, the largest magnitude of the signed 20-bit phase difference.
constexpr double kPhaseLim = 262.1435;
// 8191 × 0.02 m, the largest magnitude of the signed 14-bit L2-L1 range difference.
constexpr double kL2Lim = 163.82;
// Markers sent for a missing value: kInvPr in the unsigned P1 field, and the most negative value
// of the signed 20-bit and 14-bit fields; the decoder tests for the same numbers.
constexpr int32_t kInvPr = 524288;
constexpr int32_t kInvPhase = -524288;
constexpr int32_t kInvL2Pr = -8192;

// Per-message layout that kind_of derives from the message number; sat_bits is the size of one
// satellite block.
struct Kind {
    int sys;   // 0 GPS, 1 GLONASS
    bool amb;  // ambiguity and L1 C/N0
    bool l2;   // L2 block (with C/N0 when amb)
    int sat_bits;
};

Kind kind_of(int msg) {
    // Satellite block sizes: GPS 1001 is 6+1+24+20+7 = 58 bits, 1002 adds the 8-bit ambiguity and
    // 8-bit C/N0 (74), 1003 adds the 43-bit L2 block (101), and 1004 has both plus L2 C/N0 (125).
    // GLONASS adds a 5-bit channel and one bit of P1 but has a 7-bit ambiguity (64, 79, 107, 130).
    static const int bits[8] = {58, 74, 101, 125, 64, 79, 107, 130};
    // Maps 1001..1004 to 0..3 and 1009..1012 to 4..7; e.g. 1011 gives i = 6 and k = 2, so GLONASS
    // with L2 but without ambiguity or C/N0. Callers pass only these eight numbers.
    const int i = msg <= 1004 ? msg - 1001 : msg - 1009 + 4;
    const int k = i % 4;  // 0: L1, 1: L1 full, 2: L1+L2, 3: full
    return Kind{msg <= 1004 ? 0 : 1, k == 1 || k == 3, k >= 2, bits[i]};
}

// Rounds halves up; a value outside the signed n-bit range gives false.
bool round_fit(double x, int n, int32_t* out) {
    // lim is 2^(n-1) - 1 (524287 for n = 20), so the most negative n-bit value is never produced
    // and stays free for the invalid markers.
    const double lim = std::ldexp(1.0, n - 1) - 1;
    // Rejects NaN and huge values before floor and the int cast; on false *out keeps its previous
    // value, which the encoder has set to the invalid marker.
    if (!(std::fabs(x) <= lim + 0.5)) return false;
    const double r = std::floor(x + 0.5);
    if (r > lim || r < -lim) return false;
    *out = static_cast<int32_t>(r);
    return true;
}

// Brings a phase difference into +-262.1435 m by whole multiples of w; false
// for a value that is no phase at all (not a number, beyond 1e9 m).
bool roll_phase(double d, double w, double* out) {
    if (!(std::fabs(d) < 1e9) || !(w > 0)) return false;
    // Steps by the smallest whole number of w that brings d inside the limit; e.g. GPS L1 with w
    // about 285.44 m (1500 cycles) and d = 300 m gives trunc(0.13) + 1 = 1 step, so d = 14.56 m.
    if (d > kPhaseLim) d -= (std::trunc((d - kPhaseLim) / w) + 1) * w;
    if (d < -kPhaseLim) d += (std::trunc((-d - kPhaseLim) / w) + 1) * w;
    *out = d;
    return true;
}

// C/N0 in 0.25 dB-Hz units, rounded half up; e.g. 45.3 dB-Hz gives 181, and NaN or a negative
// value gives 0.
uint32_t cnr_field(double cnr) {
    // Clamped into 8 bits (0..63.75 dB-Hz).
    double r = std::isnan(cnr) ? 0.0 : std::floor(4.0 * cnr + 0.5);
    if (r < 0) r = 0;
    if (r > 255) r = 255;
    return static_cast<uint32_t>(r);
}

// GPS sends milliseconds of the week; GLONASS sends milliseconds of the day after adding 3 hours,
// so a time of 0 s gives 10800000. fmod keeps the sign of its argument, so negative results are
// wrapped up. A non-finite time is sent as 0.
uint32_t epoch_field(const RTCM_OBS* obs, int sys) {
    if (!std::isfinite(obs->time)) return 0;
    const double ms = std::floor(obs->time / 0.001 + 0.5);
    if (sys == 0) {
        double r = std::fmod(ms, 604800000.0);
        if (r < 0) r += 604800000.0;
        return static_cast<uint32_t>(r);
    }
    double r = std::fmod(ms + 10800000.0, 86400000.0);
    if (r < 0) r += 86400000.0;
    return static_cast<uint32_t>(r);
}

// Returns 0 when obs->system does not match the message's system, RTCM_ERR_LENGTH when the written
// bits differ from the planned size, else the frame length. The header is 64 bits for GPS and 61
// for GLONASS, whose epoch field is 27 bits instead of 30.
int encode(const RTCM_OBS* obs, uint8_t* buf, int msg) {
    const Kind k = kind_of(msg);
    if (obs->system != k.sys) return 0;
    const int n = obs->num_sats > RTCM_OBS_MAX_SATS ? RTCM_OBS_MAX_SATS : obs->num_sats;
    const int head = k.sys == 0 ? 64 : 61;
    const int bits = head + n * k.sat_bits;
    const int payload = (bits + 7) / 8;

    buf[0] = RTCM3_PREAMBLE;
    int64_t bp = 1;
    int32_t bi = 0;
    RTCM_PutBits(buf, &bp, &bi, 6, 0);
    RTCM_PutBits(buf, &bp, &bi, 10, static_cast<uint32_t>(payload));
    RTCM_PutBits(buf, &bp, &bi, 12, static_cast<uint32_t>(msg));
    RTCM_PutBits(buf, &bp, &bi, 12, obs->station_id);
    RTCM_PutBits(buf, &bp, &bi, k.sys == 0 ? 30 : 27, epoch_field(obs, k.sys));
    RTCM_PutBits(buf, &bp, &bi, 1, obs->sync_flag);
    RTCM_PutBits(buf, &bp, &bi, 5, static_cast<uint32_t>(n));
    RTCM_PutBits(buf, &bp, &bi, 1, obs->smoothing_indicator);
    RTCM_PutBits(buf, &bp, &bi, 3, static_cast<uint32_t>(RTCM_ObsSmoothingCode(obs->smoothing_interval)));

    const double amb_unit = k.sys == 0 ? kGpsAmb : kGloAmb;
    for (int i = 0; i < n; ++i) {
        const RTCM_OBS_SAT& s = obs->sats[i];
        // Every value starts as its invalid marker and is replaced only when it is computed and
        // fits, so a satellite without a usable P1 still takes its full block.
        int32_t res = kInvPr, amb = 0, ph1 = kInvPhase, dpr2 = kInvL2Pr, ph2 = kInvPhase;
        uint32_t lock1 = s.l1_lock_time, lock2 = s.l2_lock_time;
        uint32_t cnr1 = cnr_field(s.l1_cnr), cnr2 = cnr_field(s.l2_cnr);
        double w1 = 0, w2 = 0;
        bool ok = true;
        if (k.sys == 0) {
            // Wavelength times 1500 cycles: roll_phase moves phase differences by whole multiples
            // of this.
            w1 = 1500.0 * GNSS_SPEED_OF_LIGHT / 1575.42e6;
            w2 = 1500.0 * GNSS_SPEED_OF_LIGHT / 1227.60e6;
        } else {
            // Channels -7..13 map to the 5-bit values 0..20. Outside that range the satellite is
            // sent with every measurement invalid and with lock and C/N0 zeroed.
            const int ch = s.glo_channel + 7;
            if (ch < 0 || ch > 20) {
                ok = false;
                lock1 = lock2 = cnr1 = cnr2 = 0;
            } else {
                w1 = 1500.0 * GNSS_SPEED_OF_LIGHT / (1602.0e6 + s.glo_channel * 0.5625e6);
                w2 = 1500.0 * GNSS_SPEED_OF_LIGHT / (1246.0e6 + s.glo_channel * 0.4375e6);
            }
        }
        const double p1 = s.l1_pseudorange;
        if (ok && (s.l1_flags & RTCM_OBS_PR) && p1 >= 0 && p1 <= kMaxP1) {
            // P1 splits into whole ambiguity units (truncated) and a remainder in 0.02 m units;
            // e.g. GPS P1 = 20000000 m gives amb = 66 (19786302.228 m) and res = floor(10684888.6
            // + 0.5) = 10684889.
            amb = static_cast<int32_t>(p1 / amb_unit);
            res = static_cast<int32_t>(std::floor((p1 - amb * amb_unit) / 0.02 + 0.5));
            // r is P1 as the decoder rebuilds it (20000000.008 m in the example), so the phase and
            // L2 differences are taken against the sent value.
            const double r = amb * amb_unit + 0.02 * res;
            double d;
            // A failed fit leaves ph1 at kInvPhase.
            if ((s.l1_flags & RTCM_OBS_PHASE) && roll_phase(s.l1_phase - r, w1, &d)) round_fit(d / 0.0005, 20, &ph1);
            if (s.l2_flags & RTCM_OBS_PR) {
                const double x = (s.l2_pseudorange - r) / 0.02;
                if (std::fabs(x) < 1e9) {
                    // The L2 range difference is rounded to 0.02 m; beyond 163.82 m it stays
                    // kInvL2Pr.
                    const double dd = 0.02 * std::floor(x + 0.5);
                    if (std::fabs(dd) <= kL2Lim) round_fit(dd / 0.02, 14, &dpr2);
                }
            }
            if ((s.l2_flags & RTCM_OBS_PHASE) && roll_phase(s.l2_phase - r, w2, &d)) round_fit(d / 0.0005, 20, &ph2);
        }
        RTCM_PutBits(buf, &bp, &bi, 6, static_cast<uint32_t>(RTCM_PrnToObsSatId(s.sat)));
        RTCM_PutBits(buf, &bp, &bi, 1, s.l1_code_ind);
        // GLONASS only: the channel plus 7, the same shift that the decoder undoes.
        if (k.sys == 1) RTCM_PutBits(buf, &bp, &bi, 5, static_cast<uint32_t>(s.glo_channel + 7));
        RTCM_PutBits(buf, &bp, &bi, k.sys == 0 ? 24 : 25, static_cast<uint32_t>(res));
        RTCM_PutBits(buf, &bp, &bi, 20, static_cast<uint32_t>(ph1));
        RTCM_PutBits(buf, &bp, &bi, 7, static_cast<uint32_t>(RTCM_ObsLockIndicator(lock1)));
        // Ambiguity and L1 C/N0 appear only in 1002, 1004, 1010 and 1012.
        if (k.amb) {
            RTCM_PutBits(buf, &bp, &bi, k.sys == 0 ? 8 : 7, static_cast<uint32_t>(amb));
            RTCM_PutBits(buf, &bp, &bi, 8, cnr1);
        }
        if (k.l2) {
            RTCM_PutBits(buf, &bp, &bi, 2, s.l2_code_ind);
            RTCM_PutBits(buf, &bp, &bi, 14, static_cast<uint32_t>(dpr2));
            RTCM_PutBits(buf, &bp, &bi, 20, static_cast<uint32_t>(ph2));
            RTCM_PutBits(buf, &bp, &bi, 7, static_cast<uint32_t>(RTCM_ObsLockIndicator(lock2)));
            if (k.amb) RTCM_PutBits(buf, &bp, &bi, 8, cnr2);
        }
    }
    if (bp * 8 + bi != 24 + bits) return RTCM_ERR_LENGTH;
    return crc24q_append(buf, static_cast<int>(bp + (bi ? 1 : 0)));
}

// Returns RTCM_ERR_PREAMBLE, or RTCM_ERR_TYPE for an unknown length or a wrong message number. It
// returns RTCM_ERR_LENGTH when the payload is shorter than the header or than the announced
// satellites, else RTCM_OK. Fields of obs are written as they are read, so after a length failure
// part of obs is already overwritten.
int decode(RTCM_OBS* obs, const uint8_t* f, int msg) {
    if (f[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    const int len = RTCM_FrameLength(f);
    if (len == 0) return RTCM_ERR_TYPE;
    // The 12-bit message number spans f[3] and the high nibble of f[4].
    if (len < 2 || ((f[3] << 4) | (f[4] >> 4)) != msg) return RTCM_ERR_TYPE;
    const Kind k = kind_of(msg);
    const int head = k.sys == 0 ? 64 : 61;
    if (len * 8 < head) return RTCM_ERR_LENGTH;
    // Reading starts at byte 4, bit 4: just behind the message number.
    int64_t bp = 4;
    int32_t bi = 4;
    obs->station_id = static_cast<uint16_t>(RTCM_GetBits(f, &bp, &bi, 12));
    if (k.sys == 0) {
        obs->time = RTCM_GetBits(f, &bp, &bi, 30) * 0.001;
    } else {
        // Undoes the encoder's 3-hour shift; e.g. a field of 5000000 ms gives -5800000, wrapped to
        // 80600000 ms.
        int64_t ms = static_cast<int64_t>(RTCM_GetBits(f, &bp, &bi, 27)) - 10800000;
        if (ms < 0) ms += 86400000;
        obs->time = ms * 0.001;
    }
    obs->sync_flag = static_cast<uint8_t>(RTCM_GetBits(f, &bp, &bi, 1));
    const int n = static_cast<int>(RTCM_GetBits(f, &bp, &bi, 5));
    obs->smoothing_indicator = static_cast<uint8_t>(RTCM_GetBits(f, &bp, &bi, 1));
    obs->smoothing_interval = RTCM_ObsSmoothingInterval(static_cast<int>(RTCM_GetBits(f, &bp, &bi, 3)));
    obs->system = static_cast<uint8_t>(k.sys);
    // The stated payload must hold every satellite it announces.
    if (len * 8 < head + n * k.sat_bits) return RTCM_ERR_LENGTH;
    obs->num_sats = static_cast<uint8_t>(n);

    const double amb_unit = k.sys == 0 ? kGpsAmb : kGloAmb;
    for (int i = 0; i < n; ++i) {
        RTCM_OBS_SAT& s = obs->sats[i];
        // Cleared first, so flags and values from an earlier decode into the same record never
        // carry over.
        s = RTCM_OBS_SAT{};
        s.sat = static_cast<uint8_t>(RTCM_ObsSatIdToPrn(static_cast<int>(RTCM_GetBits(f, &bp, &bi, 6))));
        s.l1_code_ind = static_cast<uint8_t>(RTCM_GetBits(f, &bp, &bi, 1));
        if (k.sys == 1) s.glo_channel = static_cast<int16_t>(static_cast<int>(RTCM_GetBits(f, &bp, &bi, 5)) - 7);
        const int32_t res = static_cast<int32_t>(RTCM_GetBits(f, &bp, &bi, k.sys == 0 ? 24 : 25));
        const int32_t ph1 = RTCM_SignExtend(RTCM_GetBits(f, &bp, &bi, 20), 20);
        s.l1_lock_time = static_cast<uint16_t>(RTCM_ObsLockTime(static_cast<int>(RTCM_GetBits(f, &bp, &bi, 7))));
        int32_t amb = 0;
        if (k.amb) {
            amb = static_cast<int32_t>(RTCM_GetBits(f, &bp, &bi, k.sys == 0 ? 8 : 7));
            s.l1_cnr = RTCM_GetBits(f, &bp, &bi, 8) * 0.25;
        }
        // Messages without C/N0 leave l1_cnr at 0, so the flag stays off; a sent value of 0 is
        // treated the same way.
        if (s.l1_cnr != 0) s.l1_flags |= RTCM_OBS_CNR;
        const bool p1_ok = res != kInvPr;
        double p1 = 0;
        if (p1_ok) {
            p1 = amb * amb_unit + 0.02 * res;
            s.l1_pseudorange = p1;
            s.l1_flags |= RTCM_OBS_PR;
            // 1001, 1003, 1009 and 1011 carry no ambiguity, so amb stays 0 and P1 is only the
            // remainder within one ambiguity unit; NO_AMB marks this. A sent ambiguity of 0 is
            // flagged the same way.
            if (amb == 0) s.l1_flags |= RTCM_OBS_NO_AMB;
            if (ph1 != kInvPhase) {
                s.l1_phase = p1 + ph1 * 0.0005;
                s.l1_flags |= RTCM_OBS_PHASE;
            }
        }
        if (k.l2) {
            s.l2_code_ind = static_cast<uint8_t>(RTCM_GetBits(f, &bp, &bi, 2));
            const int32_t d2 = RTCM_SignExtend(RTCM_GetBits(f, &bp, &bi, 14), 14);
            const int32_t ph2 = RTCM_SignExtend(RTCM_GetBits(f, &bp, &bi, 20), 20);
            s.l2_lock_time = static_cast<uint16_t>(RTCM_ObsLockTime(static_cast<int>(RTCM_GetBits(f, &bp, &bi, 7))));
            if (k.amb) s.l2_cnr = RTCM_GetBits(f, &bp, &bi, 8) * 0.25;
            if (s.l2_cnr != 0) s.l2_flags |= RTCM_OBS_CNR;
            if (p1_ok && d2 != kInvL2Pr) {
                // L2 values are rebuilt from P1, so they exist only when P1 is valid.
                s.l2_pseudorange = p1 + d2 * 0.02;
                s.l2_flags |= RTCM_OBS_PR;
                if (amb == 0) s.l2_flags |= RTCM_OBS_NO_AMB;
            }
            // The phase is given against P1: without P1 it has no value.
            if (p1_ok && ph2 != kInvPhase) {
                s.l2_phase = p1 + ph2 * 0.0005;
                s.l2_flags |= RTCM_OBS_PHASE;
            }
        }
    }
    return RTCM_OK;
}

}  // namespace

// Maps a lock time to the 7-bit indicator, with coarser steps for longer times; e.g. 100 gives
// 100/4 + 30 = 55, and 937 or more gives 127.
int RTCM_ObsLockIndicator(uint32_t t) {
    if (t < 24) return static_cast<int>(t);
    if (t < 72) return static_cast<int>(t / 2 + 12);
    if (t < 168) return static_cast<int>(t / 4 + 30);
    if (t < 360) return static_cast<int>(t / 8 + 51);
    if (t < 744) return static_cast<int>((t + 1176) / 16);
    if (t < 937) return static_cast<int>((t + 3096) / 32);
    return 127;
}

// Inverse of RTCM_ObsLockIndicator, giving the smallest lock time of each indicator; e.g. 55 gives
// 4*55 - 120 = 100, and 30 gives 36 (whose indicator is 30). Negative input gives 0.
uint32_t RTCM_ObsLockTime(int i) {
    if (i < 0) return 0;
    if (i < 24) return static_cast<uint32_t>(i);
    if (i < 48) return static_cast<uint32_t>(2 * i - 24);
    if (i < 72) return static_cast<uint32_t>(4 * i - 120);
    if (i < 96) return static_cast<uint32_t>(8 * i - 408);
    if (i < 120) return static_cast<uint32_t>(16 * i - 1176);
    if (i < 127) return static_cast<uint32_t>(32 * i - 3096);
    return 937;
}

// Smoothing interval to the 3-bit code; e.g. 45 gives 2, 500 gives 6, and 65535 gives 7.
int RTCM_ObsSmoothingCode(uint16_t s) {
    if (s == 0) return 0;
    if (s < 30) return 1;
    if (s < 60) return 2;
    if (s < 120) return 3;
    if (s < 240) return 4;
    if (s <= 480) return 5;
    if (s == 65535) return 7;
    return 6;
}

// Gives one representative interval per code, which RTCM_ObsSmoothingCode maps back to the same
// code (15 gives 1, 360 gives 5). Codes outside 0..7 give 0.
uint16_t RTCM_ObsSmoothingInterval(int code) {
    static const uint16_t kInterval[8] = {0, 15, 45, 90, 180, 360, 720, 65535};
    return (code >= 0 && code < 8) ? kInterval[code] : 0;
}

int RTCM_OBS_TO_1001(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1001); }
int RTCM_OBS_TO_1002(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1002); }
int RTCM_OBS_TO_1003(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1003); }
int RTCM_OBS_TO_1004(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1004); }
int RTCM_OBS_TO_1009(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1009); }
int RTCM_OBS_TO_1010(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1010); }
int RTCM_OBS_TO_1011(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1011); }
int RTCM_OBS_TO_1012(const RTCM_OBS* obs, uint8_t* buf) { return encode(obs, buf, 1012); }

// kind 1..4 picks the message within a system, and any other value picks the full one. System 0
// uses 1000+kind and any other system 1008+kind, so system 1 with kind 3 sends 1011; for a system
// other than 0 or 1, encode returns 0.
int RTCM_OBS_TO_10xx(const RTCM_OBS* obs, uint8_t* buf, int kind) {
    if (kind < 1 || kind > 4) kind = 4;
    return encode(obs, buf, (obs->system == 0 ? 1000 : 1008) + kind);
}

int RTCM_1001_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1001); }
int RTCM_1002_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1002); }
int RTCM_1003_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1003); }
int RTCM_1004_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1004); }
int RTCM_1009_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1009); }
int RTCM_1010_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1010); }
int RTCM_1011_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1011); }
int RTCM_1012_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) { return decode(obs, frame, 1012); }

// Dispatches only the eight legacy numbers; any other number, or a failed read, gives
// RTCM_ERR_TYPE.
int RTCM_10xx_TO_OBS(RTCM_OBS* obs, const uint8_t* frame) {
    int32_t msg = 0;
    if (RTCM_GetMsgNumber(frame, &msg) != 0) return RTCM_ERR_TYPE;
    if ((msg >= 1001 && msg <= 1004) || (msg >= 1009 && msg <= 1012)) return decode(obs, frame, msg);
    return RTCM_ERR_TYPE;
}
