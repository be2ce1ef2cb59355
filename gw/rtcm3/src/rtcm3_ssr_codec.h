// Shared machinery of the RTCM-SSR codec: per-system constants, header
// layouts, a bounded frame reader and a frame writer.
#pragma once

#include <cmath>
#include <cstdint>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_ssr.h"

namespace rtcm3_ssr {

enum Sys : int { kGps = 0, kGlo = 1, kGal = 2, kSbas = 3, kQzss = 4, kBds = 5 };

// Header layouts of the GPS and GLONASS messages; the other systems always
// use the current one.
enum Layout : int { kLegacy = 3, kV4 = 4, kCurrent = 5 };

inline Layout layout_of(int sys, int version) {
    if (sys != kGps && sys != kGlo) return kCurrent;
    if (version >= 5) return kCurrent;
    return version == 4 ? kV4 : kLegacy;
}

// clang-format off
inline constexpr int kSatBits[RTCM_SSR_SYSTEMS]   = {6, 5, 6, 6, 4, 6};
inline constexpr int kSatOffset[RTCM_SSR_SYSTEMS] = {0, 0, 0, 0, 192, 0};
// IOD field bits of orbit entries (SBAS: 9-bit IOD + 24-bit IODCRC; BeiDou:
// 10-bit toe field + 8-bit IOD).
inline constexpr int kIodBits[RTCM_SSR_SYSTEMS]   = {8, 8, 10, 33, 8, 18};
// clang-format on
inline constexpr int kOrbitTermBits = 22 + 20 + 20 + 21 + 19 + 19;
inline constexpr int kLegacyOrbitBits = 27 + 25 + 25 + 1 + 1;
inline constexpr int kClockTermBits = 22 + 21 + 27;

inline int epoch_bits(int sys) { return sys == kGlo ? 17 : 20; }

// Header bits from the message number through the satellite count.
inline int header_bits(int kind, int sys, Layout layout) {
    int ids;
    if (kind == RTCM_SSR_KIND_PHASE_BIAS)
        ids = 24 + 2;
    else if (layout != kCurrent)
        ids = 5;
    else if (kind == RTCM_SSR_KIND_ORBIT || kind == RTCM_SSR_KIND_ORBIT_CLOCK)
        ids = 25;
    else
        ids = 24;
    return 12 + epoch_bits(sys) + 4 + 1 + ids + 6;
}

inline int orbit_entry_bits(int sys, Layout layout) {
    return kSatBits[sys] + kIodBits[sys] + kOrbitTermBits + (layout == kLegacy ? kLegacyOrbitBits : 0);
}

// Satellite limit of orbit (cap 60, legacy 38) and combined (cap 39, legacy
// 28) messages: never more entries than fit into the payload limit.
inline int orbit_sat_limit(int kind, int sys, Layout layout) {
    const bool combined = kind == RTCM_SSR_KIND_ORBIT_CLOCK;
    const int entry = orbit_entry_bits(sys, layout) + (combined ? kClockTermBits : 0);
    const int cap = combined ? (layout == kLegacy ? 28 : 39) : (layout == kLegacy ? 38 : 60);
    const int fit = (RTCM3_MAX_PAYLOAD * 8 - header_bits(kind, sys, layout)) / entry;
    return fit < cap ? fit : cap;
}

// Low n bits of floor(value / resolution + 0.5); 0 when that does not fit
// 32 bits (or the value is not a number).
inline uint32_t rounded_low_bits(double value, double resolution) {
    const double x = value / resolution;
    if (!(std::fabs(x) <= 2147483647.0)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(std::floor(x + 0.5)));
}

// Writes a frame from the preamble on; fields most significant bit first.
class Writer {
public:
    explicit Writer(uint8_t* buf) : buf_(buf) {}
    void put(int n, uint32_t v) { RTCM_PutBits(buf_, &byte_, &bit_, n, v); }
    void scaled(int n, double v, double r) { RTCM_PutScaled(buf_, &byte_, &bit_, n, v, r); }
    // Frame header: preamble, 6 reserved bits, the payload length.
    void begin(int payload_bits) {
        buf_[0] = RTCM3_PREAMBLE;
        buf_[1] = 0;
        payload_bytes_ = (payload_bits + 7) / 8;
        payload_bits_ = payload_bits;
        put(6, 0);
        put(10, static_cast<uint32_t>(payload_bytes_));
    }
    // Length check and CRC: the frame length, or -200.
    int finish();

private:
    uint8_t* buf_;
    int64_t byte_ = 1;
    int32_t bit_ = 0;
    int payload_bytes_ = 0;
    int payload_bits_ = 0;
};

// Reads fields of a frame; the caller checks that the payload covers each
// field before reading it (covers()).
class Reader {
public:
    explicit Reader(const uint8_t* frame) : f_(frame), len_(RTCM_FrameLength(frame)) {}
    int length() const { return len_; }
    // True when the payload holds `bits` bits from the message number on.
    bool covers(int64_t bits) const { return bits <= int64_t{len_} * 8; }
    uint32_t get(int n) { return RTCM_GetBits(f_, &byte_, &bit_, n); }
    int32_t sget(int n) { return RTCM_SignExtend(RTCM_GetBits(f_, &byte_, &bit_, n), n); }
    double scaled(int n, double r) { return sget(n) * r; }

private:
    const uint8_t* f_;
    int len_;
    int64_t byte_ = 3;
    int32_t bit_ = 0;
};

// Preamble, length and message number of a frame: 0, -100, -200 or -300.
int open_frame(Reader* rd, const uint8_t* frame, int msg);

// Common header. `ref_datum` only for orbit and combined; `disp`/`mw` only
// for phase bias. The reader checks that the payload covers the header.
void write_header(Writer* w, int kind, int sys, Layout layout, const RTCM_SSR_HEADER& h, uint8_t ref_datum,
                  uint8_t disp, uint8_t mw, int nsat);
int read_header(Reader* rd, int kind, int sys, Layout layout, RTCM_SSR_HEADER* h, uint8_t* ref_datum, uint8_t* disp,
                uint8_t* mw);

// Satellite field: -400 when the number does not fit the system's field.
bool sat_fits(int sys, int sat);
void write_sat(Writer* w, int sys, int sat);
uint8_t read_sat(Reader* rd, int sys);
// Channel of a decoded entry: from the table for GLONASS, 0 otherwise.
int16_t glo_channel_of(int sys, const int16_t* glo_channels, int sat);

}  // namespace rtcm3_ssr
