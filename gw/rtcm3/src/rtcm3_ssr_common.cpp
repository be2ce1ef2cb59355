// RTCM-SSR conversion functions, signal table and the frame, header and
// satellite-field machinery that every SSR message shares.
#include <cfloat>
#include <cmath>

#include "gnss_base/gnss_crc.h"
#include "rtcm3_ssr_codec.h"

namespace {

// The 4-bit update-interval code is the index into this table and the value is seconds, so code 3
// means 10 s. Both RTCM_SsrIntervalToCode and RTCM_SsrCodeToInterval use it.
constexpr int kIntervals[16] = {1, 2, 5, 10, 15, 30, 60, 120, 240, 300, 600, 900, 1800, 3600, 7200, 10800};
// Powers of three indexed by URA class 0..7. Class c with value v stands for (3^c * (1 + v/4) - 1)
// millimetres, and the URA converters in both directions use that formula.
constexpr double kPow3[8] = {1, 3, 9, 27, 81, 243, 729, 2187};

// A few ulps of a value's magnitude: URA codes must survive code -> metres
// -> code although metres are not exact binary numbers.
double ulps(double x) { return 16.0 * DBL_EPSILON * (std::fabs(x) > 1.0 ? std::fabs(x) : 1.0); }

// Each row: the two-character code, a zero, the description. Unassigned
// ids share one row.
constexpr const char kReserved[] = "\0reserved";
// clang-format off
const char* const kSignals[RTCM_SSR_SYSTEMS][32] = {
    {   // GPS
        "1C\0L1 C/A", "1P\0L1 P", "1W\0L1 Z-tracking or similar (AS on)", nullptr, nullptr,
        "2C\0L2 C/A", "2D\0L2 L1(C/A)+(P2-P1)(semi-codeless)", "2S\0L2 L2C (M)", "2L\0L2 L2C (L)",
        "2X\0L2 L2C (M+L)", "2P\0L2 P", "2W\0L2 Z-tracking or similar (AS on)", nullptr, nullptr,
        "5I\0L5 I", "5Q\0L5 Q", "5X\0L5 I+Q",
    },
    {   // GLONASS
        "1C\0G1 C/A", "1P\0G1 P", "2C\0G2 C/A (GLONASS M)", "2P\0G2 P",
    },
    {   // Galileo
        "1A\0E1 A - PRS", "1B\0E1 B - I/NAV OS/CS/SoL", "1C\0E1 C - no data", "1X\0E1 B+C", "1Z\0E1 A+B+C",
        "5I\0E5a I - F/NAV OS", "5Q\0E5a Q - no data", "5X\0E5a I+Q", "7I\0E5b I - I/NAV OS/CS/SoL.",
        "7Q\0E5b Q - no data", "7X\0E5b I+Q", "8I\0E5 I", "8Q\0E5 Q", "8X\0E5 I+Q", "6A\0E6 A - PRS",
        "6B\0E6 B - C/NAV CS", "6C\0E6 C - no data", "6X\0E6 B+C", "6Z\0E6 A+B+C",
    },
    {   // SBAS
        "1C\0L1 C/A", "5I\0L5 I", "5Q\0L5 Q", "5X\0L5 I+Q",
    },
    {   // QZSS
        "1C\0L1 C/A", "1S\0L1C D", "1L\0L1C P", "2S\0L2C (M)", "2L\0L2C (L)", "2X\0L2C (M+L)", "5I\0L5 I",
        "5Q\0L5 Q", "5X\0L5 I+Q", "6S\0LEX S", "6L\0LEX L", "6X\0LEX S+L", "1X\0L1C D+P", "1Z\0L1 SAIF",
        "5D\0L5S I", "5P\0L5S Q", "5Z\0L5S I+Q", "6S\0LEX S", "6L\0LEX L",
    },
    {   // BeiDou
        "2I\0B1-2 I", "2Q\0B1-2 Q", "2X\0B1-2 I+Q", "6I\0B3 I", "6Q\0B3 Q", "6X\0B3 I+Q", "7I\0B2b I",
        "7Q\0B2b Q", "7X\0B2b I+Q", "1D\0B1C D", "1P\0B1C P", "1X\0B1C D+P", "5D\0B2a D", "5P\0B2a P",
        "5X\0B2a D+P",
    },
};
// clang-format on

}  // namespace

// Linear search for an exact match. A number of seconds that is not in the table, such as 20,
// returns code 0, the same code as 1 s.
int RTCM_SsrIntervalToCode(int seconds) {
    for (int c = 0; c < 16; ++c)
        if (kIntervals[c] == seconds) return c;
    return 0;
}

// A negative code gives 0 s, which is not a table entry. Codes above 15 clamp to the last entry,
// 10800 s. For example, code 6 gives 60 s.
int RTCM_SsrCodeToInterval(int code) {
    if (code < 0) return 0;
    return code > 15 ? kIntervals[15] : kIntervals[code];
}

// Picks the smallest class whose top value (value 7, 3^c * 2.75 - 1 mm) is not below the input,
// then rounds the value up. Example: 0.01 m is u = 10 mm. Class 1 tops at 7.25 and class 2 at
// 23.75, so c = 2. Then v = (10 + 1 - 9) * 4 / 9 = 0.89, which rounds up to 1, giving code 17.
// Code 17 decodes to 10.25 mm, so the decoded value is never below the input.
int RTCM_SsrUraToCode(double metres) {
    // Zero, negative and not-a-number inputs give code 0, and RTCM_SsrCodeToUra turns 0 back into
    // 0.0.
    if (!(metres > 0.0)) return 0;  // also not-a-number
    // 5.4665 m is what code 62 decodes to (class 7, value 6: 2187 * 2.5 - 1 mm), so anything
    // larger goes to the top code 63.
    if (metres > 5.4665 + ulps(5.4665)) return 63;
    // Works in millimetres because the kPow3 class formula is in millimetres.
    const double u = metres * 1000.0;
    int c = 0;
    while (c < 7 && u > kPow3[c] * 2.75 - 1.0 + ulps(kPow3[c] * 2.75)) ++c;
    // Rounded up; a remainder within the tolerance is a binary artefact.
    const double v = (u + 1.0 - kPow3[c]) * 4.0 / kPow3[c];
    // Subtracting a few ulps stops a value meant to be exactly 1 but computed as 1.0000000002 from
    // rounding up to 2. Without it, a code would not survive the code -> metres -> code round
    // trip.
    const double up = std::ceil(v - ulps(v));
    const int value = static_cast<int>(up < 0.0 ? 0.0 : (up > 7.0 ? 7.0 : up));
    // The class goes in bits 3-5 and the value in bits 0-2, which RTCM_SsrCodeToUra takes apart
    // with >> 3 and & 7.
    return (value % 8) + 8 * c;
}

// Inverse of RTCM_SsrUraToCode. Codes of zero or below give 0.0 m, and codes above 63 clamp to 63.
// Example: code 17 gives (9 * 1.25 - 1) * 0.001 = 0.01025 m.
double RTCM_SsrCodeToUra(int code) {
    if (code <= 0) return 0.0;
    if (code > 63) code = 63;
    const int c = code >> 3;
    const int v = code & 7;
    return (kPow3[c] * (1.0 + v / 4.0) - 1.0) * 0.001;
}

// Rounds |metres| to units of 0.1 mm and returns floor(log2(n)), or 0 when n <= 1. Example: 0.05 m
// gives n = 500, and 256 <= 500 < 512, so the class is 8. Below the overflow check the loop
// reaches at most 14, so 15 only comes from values above 3.2767 m or not-a-number.
int RTCM_SsrScaleClass(double metres) {
    const double a = std::floor(std::fabs(metres) * 10000.0 + 0.5);
    if (!(a <= 32767.0)) return 15;  // also not-a-number
    const int n = static_cast<int>(a);
    if (n <= 1) return 0;
    int c = 0;
    while ((n >> (c + 1)) != 0) ++c;
    return c;
}

// Returns 2^class * 0.1 mm with the class clamped to 0..15, the lower bound of what
// RTCM_SsrScaleClass maps to that class. Class 8 gives 0.0256 m.
double RTCM_SsrScaleClassValue(int scale_class) {
    if (scale_class < 0) scale_class = 0;
    if (scale_class > 15) scale_class = 15;
    return std::ldexp(1.0, scale_class) * 0.0001;
}

// Out-of-range arguments give nullptr. Ids with no entry get the shared reserved row, including
// ids past a row's initialisers, which the language zero-fills to nullptr. Read as a C string, a
// row stops at its embedded zero, so callers see only the two-character code.
const char* RTCM_SsrSignalCode(int system, int signal_id) {
    if (system < 0 || system >= RTCM_SSR_SYSTEMS || signal_id < 0 || signal_id > 31) return nullptr;
    const char* row = kSignals[system][signal_id];
    return row ? row : kReserved;
}

namespace rtcm3_ssr {

// The bit cursor minus the first byte must equal 16 plus the declared payload bits. The bytes
// touched, counting a partly filled last byte, must equal the header length plus the payload
// bytes. Only when both agree is the CRC appended over the used bytes, and crc24q_append's result
// is returned.
int Writer::finish() {
    const int64_t written = byte_ * 8 + bit_ - 8;
    if (written != 16 + payload_bits_) return RTCM_ERR_LENGTH;
    const int64_t used = byte_ + (bit_ > 0 ? 1 : 0);
    if (used != RTCM3_HEADER_LEN + payload_bytes_) return RTCM_ERR_LENGTH;
    return crc24q_append(buf_, static_cast<int>(used));
}

// Checks run in order: preamble, nonzero length, 12 readable bits, then message number. A zero
// length reports RTCM_ERR_TYPE, not RTCM_ERR_LENGTH. On success the reader sits just past the
// message number, where read_header expects to start.
int open_frame(Reader* rd, const uint8_t* frame, int msg) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    if (rd->length() == 0) return RTCM_ERR_TYPE;
    if (!rd->covers(12)) return RTCM_ERR_LENGTH;
    if (static_cast<int>(rd->get(12)) != msg) return RTCM_ERR_TYPE;
    return RTCM_OK;
}

namespace {

// Epoch field: seconds of week rounded, modulo the week (GLONASS: seconds of
// the GLONASS day, UTC + 3 h, modulo the day).
uint32_t epoch_field(int sys, double t) {
    // A non-finite epoch is written as 0.
    if (!std::isfinite(t)) return 0;
    const double period = sys == kGlo ? 86400.0 : 604800.0;
    // GLONASS shifts by 3 h before reducing to the day, while other systems only round. Example:
    // GLONASS t = 80000 gives 90800 mod 86400 = 4400.
    double q = sys == kGlo ? std::floor(std::fmod(t + 10800.0, period) + 0.5) : std::floor(t + 0.5);
    // Rounding can reach the period itself, for example GPS 604799.6 becomes 604800, so it wraps
    // to 0.
    q = std::fmod(q, period);
    // fmod keeps the sign, so GPS t = -1 gives -1 here and 604799 after the correction.
    if (q < 0.0) q += period;
    return static_cast<uint32_t>(q);
}

}  // namespace

// The field order must match read_header bit for bit: number, epoch, interval code,
// multiple-message flag, a layout-dependent block, then the satellite count. The current layout
// and every phase-bias message use IOD, provider and solution, plus the datum bit for orbit kinds
// and two indicator bits for phase bias. The kV4 orbit layout uses the datum and a 4-bit legacy
// field; all other cases use a 5-bit legacy field.
void write_header(Writer* w, int kind, int sys, Layout layout, const RTCM_SSR_HEADER& h, uint8_t ref_datum,
                  uint8_t disp, uint8_t mw, int nsat) {
    w->put(12, static_cast<uint32_t>(RTCM_SSR_MSG_NUMBERS[kind][sys]));
    w->put(epoch_bits(sys), epoch_field(sys, h.epoch_time));
    // An interval not in kIntervals is written as code 0.
    w->put(4, static_cast<uint32_t>(RTCM_SsrIntervalToCode(h.update_interval)));
    w->put(1, h.multiple_msg);
    const bool orbit = kind == RTCM_SSR_KIND_ORBIT || kind == RTCM_SSR_KIND_ORBIT_CLOCK;
    if (layout == kCurrent || kind == RTCM_SSR_KIND_PHASE_BIAS) {
        if (orbit) w->put(1, ref_datum);
        w->put(4, h.iod_ssr);
        w->put(16, h.provider_id);
        w->put(4, h.solution_id);
        if (kind == RTCM_SSR_KIND_PHASE_BIAS) {
            w->put(1, disp);
            w->put(1, mw);
        }
    } else if (layout == kV4 && orbit) {
        w->put(1, ref_datum);
        w->put(4, h.legacy_field);
    } else {
        w->put(5, h.legacy_field);
    }
    // Counts of 64 or more do not fit this 6-bit field.
    w->put(6, static_cast<uint32_t>(nsat));
}

int read_header(Reader* rd, int kind, int sys, Layout layout, RTCM_SSR_HEADER* h, uint8_t* ref_datum, uint8_t* disp,
                uint8_t* mw) {
    // Checks the whole header length up front, so none of the unchecked reads below can run past
    // the frame.
    if (!rd->covers(header_bits(kind, sys, layout))) return RTCM_ERR_LENGTH;
    const uint32_t ep = rd->get(epoch_bits(sys));
    if (sys == kGlo) {
        // Undoes the 3 h shift of epoch_field, wrapping within the day. Example: 4400 becomes
        // -6400, then 80000.
        double t = static_cast<double>(ep) - 10800.0;
        if (t < 0.0) t += 86400.0;
        h->epoch_time = t;
    } else {
        h->epoch_time = ep;
    }
    h->update_interval = static_cast<uint16_t>(RTCM_SsrCodeToInterval(static_cast<int>(rd->get(4))));
    // The epoch's offset inside the interval. Example: epoch 90 with a 60 s interval gives 30.
    h->interval_offset =
        h->update_interval ? static_cast<uint16_t>(static_cast<int64_t>(h->epoch_time) % h->update_interval) : 0;
    h->multiple_msg = static_cast<uint8_t>(rd->get(1));
    // Fields that the layout does not carry are cleared so that values from an earlier record do
    // not remain.
    h->iod_ssr = 0;
    h->provider_id = 0;
    h->solution_id = 0;
    h->legacy_field = 0;
    const bool orbit = kind == RTCM_SSR_KIND_ORBIT || kind == RTCM_SSR_KIND_ORBIT_CLOCK;
    // ref_datum is only written for orbit kinds, and disp and mw only for phase bias, so other
    // kinds never touch those pointers.
    if (orbit) *ref_datum = 0;
    if (layout == kCurrent || kind == RTCM_SSR_KIND_PHASE_BIAS) {
        if (orbit) *ref_datum = static_cast<uint8_t>(rd->get(1));
        h->iod_ssr = static_cast<uint8_t>(rd->get(4));
        h->provider_id = static_cast<uint16_t>(rd->get(16));
        h->solution_id = static_cast<uint8_t>(rd->get(4));
        if (kind == RTCM_SSR_KIND_PHASE_BIAS) {
            *disp = static_cast<uint8_t>(rd->get(1));
            *mw = static_cast<uint8_t>(rd->get(1));
        }
    } else if (layout == kV4 && orbit) {
        *ref_datum = static_cast<uint8_t>(rd->get(1));
        h->legacy_field = static_cast<uint8_t>(rd->get(4));
    } else {
        h->legacy_field = static_cast<uint8_t>(rd->get(5));
    }
    // This is the raw 6-bit count, 0..63; the dump code clamps it to RTCM_SSR_MAX_SATS before
    // indexing.
    h->num_sats = static_cast<uint8_t>(rd->get(6));
    return RTCM_OK;
}

// The satellite number minus the system offset must fit in kSatBits bits. write_sat does not check
// this, so callers test here first.
bool sat_fits(int sys, int sat) {
    const int v = sat - kSatOffset[sys];
    return v >= 0 && v < (1 << kSatBits[sys]);
}

void write_sat(Writer* w, int sys, int sat) { w->put(kSatBits[sys], static_cast<uint32_t>(sat - kSatOffset[sys])); }

// Adds the offset back, the inverse of write_sat.
uint8_t read_sat(Reader* rd, int sys) { return static_cast<uint8_t>(rd->get(kSatBits[sys]) + kSatOffset[sys]); }

// Non-GLONASS systems get 0, and GLONASS without a table gets RTCM_SSR_GLO_CHANNEL_UNKNOWN. The
// table is indexed by sat & 31, so it needs 32 entries.
int16_t glo_channel_of(int sys, const int16_t* glo_channels, int sat) {
    if (sys != kGlo) return 0;
    return glo_channels ? glo_channels[sat & 31] : RTCM_SSR_GLO_CHANNEL_UNKNOWN;
}

}  // namespace rtcm3_ssr
