// Helpers of the ephemeris message tests: hex frames, bit edits of a
// payload, the decoders by message number and the recordings with their
// reception times.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3/rtcm3_frame.h"

namespace rtcm3_eph_test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string& h) {
    Bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Payload bit access (bit 0 = first bit after the 3 header bytes).
inline uint32_t get_bits(const Bytes& f, int from, int n) {
    int64_t by = 3 + from / 8;
    int32_t bi = from % 8;
    return RTCM_GetBits(f.data(), &by, &bi, n);
}
inline void put_bits(Bytes& f, int from, int n, uint32_t v) {
    for (int k = 0; k < n; ++k) {
        const int b = from + k;
        const size_t byte = 3 + static_cast<size_t>(b / 8);
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        const int shift = n - 1 - k;
        if (shift < 32 && ((v >> shift) & 1u))
            f[byte] |= mask;
        else
            f[byte] = static_cast<uint8_t>(f[byte] & ~mask);
    }
}
inline void fix_crc(Bytes& f) { crc24q_append(f.data(), static_cast<int>(f.size()) - 3); }

// A NavIC 1041 frame as the 4090.8.1 frame that carries the same
// ephemeris: the system reads NavIC only from 4090.8.1, whose layout is
// that of 1041 with a 4-bit satellite id after the sub-types and two spare
// bits after IDOT instead of at the end.
inline Bytes navic_1041_as_4090(const uint8_t* f1041) {
    const Bytes in(f1041, f1041 + RTCM_1041_FRAME_LEN);
    Bytes out(RTCM_4090_8_01_FRAME_LEN, 0);
    out[0] = 0xD3;
    out[2] = 61;
    put_bits(out, 0, 12, 4090);
    put_bits(out, 12, 4, 8);
    put_bits(out, 16, 4, 1);
    put_bits(out, 20, 4, get_bits(in, 12, 6));
    auto copy = [&](int from, int to, int n) {
        for (int k = 0; k < n; k += 16) {
            const int w = n - k < 16 ? n - k : 16;
            put_bits(out, to + k, w, get_bits(in, from + k, w));
        }
    };
    copy(18, 24, 230);    // week .. IDOT
    copy(248, 256, 230);  // M0 .. i0
    fix_crc(out);
    return out;
}

// The ephemeris decoders by message number (63 = BeiDou under its old
// number); a record area as the ephemeris input gives it.
struct AnyEph {
    alignas(8) unsigned char raw[sizeof(GLO_KXEPH)];
};
inline int decode_any(int msg, const uint8_t* f, AnyEph* out, char* letter, int* be_type) {
    std::memset(out, 0, sizeof *out);
    *be_type = 0;
    switch (msg) {
        case 1019: *letter = 'G'; return RTCM_1019_TO_GPS_KXEPH(reinterpret_cast<GPS_KXEPH*>(out->raw), f);
        case 1020: *letter = 'R'; return RTCM_1020_TO_GLO_KXEPH(reinterpret_cast<GLO_KXEPH*>(out->raw), f);
        case 1042:
        case 63: *letter = 'C'; return RTCM_1042_TO_BDS_KXEPH(reinterpret_cast<BDS_KXEPH*>(out->raw), f);
        case 1043: *letter = 'S'; return RTCM_1043_TO_SBAS_KXEPH(reinterpret_cast<SBAS_KXEPH*>(out->raw), f);
        case 1044: *letter = 'J'; return RTCM_1044_TO_QZSS_KXEPH(reinterpret_cast<QZSS_KXEPH*>(out->raw), f);
        case 1045:
            *letter = 'E';
            *be_type = 1;
            return RTCM_1045_TO_GAL_KXEPH(reinterpret_cast<GAL_KXEPH*>(out->raw), f);
        case 1046: *letter = 'E'; return RTCM_1046_TO_GAL_KXEPH(reinterpret_cast<GAL_KXEPH*>(out->raw), f);
        case 4090: *letter = 'I'; return RTCM_4090_8_01_TO_IRNSS_KXEPH(reinterpret_cast<IRNSS_KXEPH*>(out->raw), f);
        case 1041: {
            *letter = 'I';
            if (RTCM_FrameLength(f) != 61) return -200;
            const Bytes g = navic_1041_as_4090(f);
            return RTCM_4090_8_01_TO_IRNSS_KXEPH(reinterpret_cast<IRNSS_KXEPH*>(out->raw), g.data());
        }
        default: return -300;
    }
}
inline int encode_any(int msg, const AnyEph& in, uint8_t* f) {
    switch (msg) {
        case 1019: return RTCM_GPS_KXEPH_TO_1019(reinterpret_cast<const GPS_KXEPH*>(in.raw), f);
        case 1020: return RTCM_GLO_KXEPH_TO_1020(reinterpret_cast<const GLO_KXEPH*>(in.raw), f);
        case 1042:
        case 63: return RTCM_BDS_KXEPH_TO_1042(reinterpret_cast<const BDS_KXEPH*>(in.raw), f);
        case 1043: return RTCM_SBAS_KXEPH_TO_1043(reinterpret_cast<const SBAS_KXEPH*>(in.raw), f);
        case 1044: return RTCM_QZSS_KXEPH_TO_1044(reinterpret_cast<const QZSS_KXEPH*>(in.raw), f);
        case 1045: return RTCM_GAL_KXEPH_TO_1045(reinterpret_cast<const GAL_KXEPH*>(in.raw), f);
        case 1046: return RTCM_GAL_KXEPH_TO_1046(reinterpret_cast<const GAL_KXEPH*>(in.raw), f);
        case 1041: return RTCM_IRNSS_KXEPH_TO_1041(reinterpret_cast<const IRNSS_KXEPH*>(in.raw), f);
        default: return -300;
    }
}

inline bool is_eph_msg(int msg) {
    return msg == 1019 || msg == 1020 || msg == 1041 || msg == 1042 || msg == 63 || msg == 1043 || msg == 1044 ||
           msg == 1045 || msg == 1046;
}

// The frame the encoder gives back for a received one: the fields that no
// record holds are written 0 (1020: almanac health and its availability
// flag, additional-data flag, NA, tau GPS, fifth-string ln, reserved; tau c
// and N4 only come back when the frame announced them; 1045/1046 reserved
// bits; 1041 reserved and spare bits, which the 1041 encoder writes 0 even
// though the record keeps the reserved bits), BeiDou number 63 comes back as
// 1042, and a sign-magnitude zero with the sign bit set (GLONASS) comes
// back as +0.
inline Bytes expected_reencoding(int msg, Bytes f) {
    if (msg == 63) put_bits(f, 0, 12, 1042);
    if (msg == 1045) put_bits(f, 489, 7, 0);
    if (msg == 1046) put_bits(f, 502, 2, 0);
    if (msg == 1041) {
        put_bits(f, 132, 10, 0);
        put_bits(f, 478, 4, 0);
    }
    if (msg == 1020) {
        put_bits(f, 23, 2, 0);
        const bool additional = get_bits(f, 281, 1) != 0;
        put_bits(f, 281, 12, 0);
        if (!additional) put_bits(f, 293, 37, 0);
        put_bits(f, 330, 30, 0);
        // Sign-magnitude fields: (payload bit, width).
        static const int sm[][2] = {{48, 24},  {72, 27}, {99, 5},   {104, 24}, {128, 27}, {155, 5}, {160, 24},
                                    {184, 27}, {211, 5}, {217, 11}, {231, 22}, {253, 5},  {293, 32}};
        for (const auto& s : sm)
            if (get_bits(f, s[0] + 1, s[1] - 1) == 0 && s[1] - 1 <= 32) put_bits(f, s[0], 1, 0);
    }
    fix_crc(f);
    return f;
}

struct Recording {
    const char* file;
    uint16_t week;  // GPS week and seconds of reception, from the file's date
    double sow;
};
// Dates from the recordings: Hiroshima 2022-12-13 01:09 UTC (Tuesday),
// 2019-05-29 ~03:00 (Wednesday), GMSD7 2012-10-13 23:5x, just before the
// rollover to week 1710, testglo 2009-12-18 ~23:20 (Friday), USCL00CHL0
// a Wednesday of GPS week 2305 (its 1019 gives week 257 and toe 18:00).
inline const Recording kRecordings[] = {
    {"hiroshima-20221213-010900.rtcm", 2240, 176958.0}, {"hiroshima-20190529.rtcm", 2055, 270000.0},
    {"gmsd7-20121014.rtcm3", 1709, 604600.0},           {"testglo-20091218.rtcm3", 1562, 516000.0},
    {"pyrtcm-NTRIP-USCL00CHL0.log", 2305, 320400.0},
};

}  // namespace rtcm3_eph_test
