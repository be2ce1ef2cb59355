// Encoders and decoders of the RTCM 3 ephemeris messages 1019, 1041, 1042,
// 1044, 1045, 1046 and 4090.8.1 (Keplerian elements), 1020 (GLONASS) and
// 1043 (SBAS), and the rtcm_encode members of the broadcast controls.
#include "rtcm3/rtcm3_eph.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_crc.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_result.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_frame.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "system/tlw_sys_sync.h"

namespace {

constexpr int kGps = 0;
constexpr double PI = RTCM_EPH_PI;

// floor(x + 0.5) as a 64-bit integer; a value beyond that range (or NaN)
// is clamped (NaN gives 0), so no record can make the conversion undefined.
int64_t qround(double x) {
    const double r = std::floor(x + 0.5);
    if (!(r == r)) return 0;
    if (r >= 9.2233720368547758e18) return INT64_MAX;
    if (r <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(r);
}

// Field writer of one frame; the cursor starts behind the preamble.
class Writer {
public:
    Writer(uint8_t* f, int payload) : f_(f), n_(payload) {
        f_[0] = RTCM3_PREAMBLE;
        u(6, 0);
        u(10, static_cast<uint32_t>(payload));
    }
    void u(int n, int64_t v) { RTCM_PutBits(f_, &by_, &bi_, n, static_cast<uint32_t>(v)); }
    // Scaled signed field: value x 2^k (k may be negative).
    void s(int n, double value, int k) { put(n, qround(std::ldexp(value, k))); }
    // Semicircle field from radians.
    void sc(int n, double rad, int k) { put(n, qround(std::ldexp(rad / PI, k))); }
    // Field by resolution.
    void r(int n, double value, double res) { put(n, qround(value / res)); }
    // Sign-magnitude field of n bits: value x 2^k.
    void sm(int n, double value, int k) {
        const int64_t q = qround(std::ldexp(value, k));
        if (n == 5) {
            RTCM_PutSignMag5(f_, &by_, &bi_, static_cast<int>(q));
            return;
        }
        const uint64_t mag = q < 0 ? 0 - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
        u(1, q < 0 ? 1 : 0);
        RTCM_PutBits64(f_, &by_, &bi_, n - 1, mag);
    }
    // Compares the bits written with 24 + payload bits, zero-fills up to the
    // fixed length and appends the CRC: the frame length, or -200.
    int finish(int payload_bits) {
        if (by_ * 8 + bi_ != 24 + payload_bits) return RTCM_ERR_LENGTH;
        for (int64_t i = by_ + (bi_ ? 1 : 0); i < 3 + n_; ++i) f_[i] = 0;
        return crc24q_append(f_, 3 + n_);
    }

private:
    void put(int n, int64_t q) {
        if (n == 32)
            RTCM_PutBits32(f_, &by_, &bi_, static_cast<uint64_t>(q));
        else
            u(n, q);
    }
    uint8_t* f_;
    int n_;
    int64_t by_ = 1;
    int32_t bi_ = 0;
};

// Field reader of one frame whose header has been checked.
class Reader {
public:
    explicit Reader(const uint8_t* f) : f_(f) {}
    // Header checks: preamble, length, message number (alt: a second
    // accepted number, or -1).
    int header(int payload, int msg, int alt = -1) {
        if (f_[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
        u(6);
        const int len = static_cast<int>(u(10));
        if (len == 0) return RTCM_ERR_TYPE;
        if (len != payload) return RTCM_ERR_LENGTH;
        const int m = static_cast<int>(u(12));
        if (m != msg && m != alt) return RTCM_ERR_TYPE;
        return 0;
    }
    uint32_t u(int n) { return RTCM_GetBits(f_, &by_, &bi_, n); }
    int32_t i(int n) { return RTCM_SignExtend(u(n), n); }
    double s(int n, int k) { return std::ldexp(static_cast<double>(i(n)), -k); }
    double us(int n, int k) { return std::ldexp(static_cast<double>(u(n)), -k); }
    double sc(int n, int k) { return std::ldexp(static_cast<double>(i(n)), -k) * PI; }
    double r(int n, double res) { return static_cast<double>(i(n)) * res; }
    double sm(int n, int k) {
        const bool neg = u(1) != 0;
        const double mag = static_cast<double>(RTCM_GetBits64(f_, &by_, &bi_, n - 1));
        return std::ldexp(neg ? -mag : mag, -k);
    }

private:
    const uint8_t* f_;
    int64_t by_ = 1;
    int32_t bi_ = 0;
};

// Orbit fields shared by the GPS-like messages, from Crs to OMEGADOT in the
// order of 1019/1044/1045/1046 (Crs, dn, M0, Cuc, e, Cus, sqrtA, toe, Cic,
// OMEGA0, Cis, i0, Crc, omega, OMEGADOT).
template <typename T>
void put_orbit(Writer& w, const T* e, int toe_unit) {
    w.s(16, e->CRS, 5);
    w.sc(16, e->DN, 43);
    w.sc(32, e->M0, 31);
    w.s(16, e->CUC, 29);
    w.s(32, e->E, 33);
    w.s(16, e->CUS, 29);
    w.s(32, e->ROOTA, 19);
    w.u(16 - (toe_unit == 60 ? 2 : 0), e->T0E / toe_unit);
    w.s(16, e->CIC, 29);
    w.sc(32, e->OMEGA0, 31);
    w.s(16, e->CIS, 29);
    w.sc(32, e->I0, 31);
    w.s(16, e->CRC, 5);
    w.sc(32, e->OMEGA, 31);
    w.sc(24, e->OMEGADOT, 43);
}

template <typename T>
void get_orbit(Reader& r, T* e, int toe_unit) {
    e->CRS = r.s(16, 5);
    e->DN = r.sc(16, 43);
    e->M0 = r.sc(32, 31);
    e->CUC = r.s(16, 29);
    e->E = r.us(32, 33);
    e->CUS = r.s(16, 29);
    e->ROOTA = r.us(32, 19);
    e->T0E = static_cast<int32_t>(r.u(16 - (toe_unit == 60 ? 2 : 0))) * toe_unit;
    e->CIC = r.s(16, 29);
    e->OMEGA0 = r.sc(32, 31);
    e->CIS = r.s(16, 29);
    e->I0 = r.sc(32, 31);
    e->CRC = r.s(16, 5);
    e->OMEGA = r.sc(32, 31);
    e->OMEGADOT = r.sc(24, 43);
}

// Galileo fields 1 to 26 (common to 1045 and 1046).
void put_gal_common(Writer& w, const GAL_KXEPH* e, int msg) {
    w.u(12, msg);
    w.u(6, e->PRN);
    w.u(12, e->WEEK);
    w.u(10, e->IODNAV);
    w.u(8, e->SISA);
    w.sc(14, e->IDOT, 43);
    w.u(14, e->T0C / 60);
    w.s(6, e->AF2, 59);
    w.s(21, e->AF1, 46);
    w.s(31, e->AF0, 34);
    put_orbit(w, e, 60);
    w.s(10, e->BGD5AE1, 32);
}

void get_gal_common(Reader& r, GAL_KXEPH* e) {
    e->PRN = static_cast<int32_t>(r.u(6));
    e->WEEK = static_cast<int32_t>(r.u(12));
    e->IODNAV = static_cast<int32_t>(r.u(10));
    e->SISA = static_cast<int32_t>(r.u(8));
    e->IDOT = r.sc(14, 43);
    e->T0C = static_cast<int32_t>(r.u(14)) * 60;
    e->AF2 = r.s(6, 59);
    e->AF1 = r.s(21, 46);
    e->AF0 = r.s(31, 34);
    get_orbit(r, e, 60);
    e->BGD5AE1 = r.s(10, 32);
}

constexpr double kGloFt[15] = {1, 2, 2.5, 4, 5, 7, 10, 12, 14, 16, 32, 64, 128, 256, 512};

}  // namespace

// ---- encoders ----------------------------------------------------------

int RTCM_GPS_KXEPH_TO_1019(const GPS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1019);
    w.u(6, RTCM_PrnToEphSatId(kGps, e->PRN));
    w.u(10, e->WEEK);
    w.u(4, e->URA);
    w.u(2, e->CODE_L2);
    w.sc(14, e->IDOT, 43);
    w.u(8, e->IODE);
    w.u(16, e->T0C / 16);
    w.s(8, e->AF2, 55);
    w.s(16, e->AF1, 43);
    w.s(22, e->AF0, 31);
    w.u(10, e->IODC);
    put_orbit(w, e, 16);
    w.s(8, e->TGD, 31);
    w.u(6, e->HEALTH);
    w.u(1, e->L2PDATA);
    w.u(1, e->FIT);
    return w.finish(488);
}

int RTCM_QZSS_KXEPH_TO_1044(const QZSS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1044);
    w.u(4, e->PRN - 192);
    w.u(16, e->T0C / 16);
    w.s(8, e->AF2, 55);
    w.s(16, e->AF1, 43);
    w.s(22, e->AF0, 31);
    w.u(8, e->IODE);
    put_orbit(w, e, 16);
    w.sc(14, e->IDOT, 43);
    w.u(2, e->CODE_L2);
    w.u(10, e->WEEK);
    w.u(4, e->URA);
    w.u(6, e->HEALTH);
    w.s(8, e->TGD, 31);
    w.u(10, e->IODC);
    w.u(1, e->FIT);
    return w.finish(485);
}

int RTCM_GAL_KXEPH_TO_1045(const GAL_KXEPH* e, uint8_t* frame) {
    if (!(e->DATA_SOURCE & 0x2)) return 0;
    Writer w(frame, 62);
    put_gal_common(w, e, 1045);
    w.u(2, e->HEALTH >> 3);
    w.u(1, e->HEALTH >> 5);
    w.u(7, 0);
    return w.finish(496);
}

int RTCM_GAL_KXEPH_TO_1046(const GAL_KXEPH* e, uint8_t* frame) {
    if (!(e->DATA_SOURCE & 0x5)) return 0;
    Writer w(frame, 63);
    put_gal_common(w, e, 1046);
    w.s(10, e->BGD5BE1, 32);
    w.u(2, e->HEALTH >> 6);
    w.u(1, e->HEALTH >> 8);
    w.u(2, e->HEALTH);
    w.u(1, e->HEALTH >> 2);
    w.u(2, 0);
    return w.finish(504);
}

int RTCM_BDS_KXEPH_TO_1042(const BDS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 64);
    w.u(12, 1042);
    w.u(6, e->PRN);
    w.u(13, e->WEEK);
    w.u(4, e->URA);
    w.sc(14, e->IDOT, 43);
    w.u(5, e->AODE);
    w.u(17, e->T0C / 8);
    w.s(11, e->AF2, 66);
    w.s(22, e->AF1, 50);
    w.s(24, e->AF0, 33);
    w.u(5, e->AODC);
    w.s(18, e->CRS, 6);
    w.sc(16, e->DN, 43);
    w.sc(32, e->M0, 31);
    w.s(18, e->CUC, 31);
    w.s(32, e->E, 33);
    w.s(18, e->CUS, 31);
    w.s(32, e->ROOTA, 19);
    w.u(17, e->T0E / 8);
    w.s(18, e->CIC, 31);
    w.sc(32, e->OMEGA0, 31);
    w.s(18, e->CIS, 31);
    w.sc(32, e->I0, 31);
    w.s(18, e->CRC, 6);
    w.sc(32, e->OMEGA, 31);
    w.sc(24, e->OMEGADOT, 43);
    w.r(10, e->TGD1, 1e-10);
    w.r(10, e->TGD2, 1e-10);
    w.u(1, e->HEALTH);
    return w.finish(511);
}

int RTCM_IRNSS_KXEPH_TO_1041(const IRNSS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1041);
    w.u(6, e->PRN);
    w.u(10, e->WEEK);
    w.s(22, e->AF0, 31);
    w.s(16, e->AF1, 43);
    w.s(8, e->AF2, 55);
    w.u(4, e->URA);
    w.u(16, e->T0C / 16);
    w.s(8, e->TGD, 31);
    w.sc(22, e->DN, 41);
    w.u(8, e->IODEC);
    w.u(10, 0);
    w.u(1, e->L5FLAG);
    w.u(1, e->SFLAG);
    w.s(15, e->CUC, 28);
    w.s(15, e->CUS, 28);
    w.s(15, e->CIC, 28);
    w.s(15, e->CIS, 28);
    w.s(15, e->CRC, 4);
    w.s(15, e->CRS, 4);
    w.sc(14, e->IDOT, 43);
    w.sc(32, e->M0, 31);
    w.u(16, e->T0E / 16);
    w.s(32, e->E, 33);
    w.s(32, e->ROOTA, 19);
    w.sc(32, e->OMEGA0, 31);
    w.sc(32, e->OMEGA, 31);
    w.sc(22, e->OMEGADOT, 41);
    w.sc(32, e->I0, 31);
    w.u(2, 0);
    w.u(2, 0);
    return w.finish(482);
}

int RTCM_GLO_KXEPH_TO_1020(const GLO_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 45);
    w.u(12, 1020);
    w.u(6, e->SV_NUMBER);
    w.u(5, e->FREQ_NUMBER + 7);
    w.u(1, 0);
    w.u(1, 0);
    w.u(2, e->FLAG_P1);
    w.u(5, e->T_K / 3600);
    w.u(6, (e->T_K % 3600) / 60);
    w.u(1, (e->T_K % 60) / 30);
    w.u(1, e->HEALTH_BITS >> 2);
    w.u(1, e->FLAG_P2);
    w.u(7, e->T_B / 900);
    w.sm(24, e->XDOT, 20);
    w.sm(27, e->X, 11);
    w.sm(5, e->XDOTDOT, 30);
    w.sm(24, e->YDOT, 20);
    w.sm(27, e->Y, 11);
    w.sm(5, e->YDOTDOT, 30);
    w.sm(24, e->ZDOT, 20);
    w.sm(27, e->Z, 11);
    w.sm(5, e->ZDOTDOT, 30);
    w.u(1, e->FLAG_P3);
    w.sm(11, e->GAMMA, 40);
    w.u(2, e->FLAG_P);
    w.u(1, e->HEALTH2);
    w.sm(22, e->TAU, 30);
    w.sm(5, e->DELTA_TAU, 30);
    w.u(5, e->AGE);
    w.u(1, e->FLAG_P4);
    w.u(4, e->FT);
    w.u(11, e->DAY_NUMBER);
    w.u(2, e->MODIFICATION);
    w.u(1, 0);   // no additional data announced
    w.u(11, 0);  // NA
    w.sm(32, e->DT_UTC_GLO, 31);
    w.u(5, e->N4YEAR);
    w.u(22, 0);  // tau GPS
    w.u(1, 0);   // ln of the fifth string
    w.u(7, 0);
    return w.finish(360);
}

int RTCM_SBAS_KXEPH_TO_1043(const SBAS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 29);
    w.u(12, 1043);
    w.u(6, e->PRN - 120);
    w.u(8, e->IODN);
    w.u(13, e->T0 / 16);
    w.u(4, e->URA);
    w.r(30, e->X, 0.08);
    w.r(30, e->Y, 0.08);
    w.r(25, e->Z, 0.4);
    w.r(17, e->XDOT, 0.000625);
    w.r(17, e->YDOT, 0.000625);
    w.r(18, e->ZDOT, 0.004);
    w.r(10, e->XDOTDOT, 0.0000125);
    w.r(10, e->YDOTDOT, 0.0000125);
    w.r(10, e->ZDOTDOT, 0.0000625);
    w.s(12, e->AF0, 31);
    w.s(8, e->AF1, 40);
    w.u(2, 0);
    return w.finish(232);
}

// ---- decoders ----------------------------------------------------------

int RTCM_1019_TO_GPS_KXEPH(GPS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(61, 1019)) return rc;
    e->PRN = RTCM_EphSatIdToPrn(kGps, static_cast<int>(r.u(6)));
    e->WEEK = static_cast<int32_t>(r.u(10));
    e->URA = static_cast<int32_t>(r.u(4));
    e->CODE_L2 = static_cast<int32_t>(r.u(2));
    e->IDOT = r.sc(14, 43);
    e->IODE = static_cast<int32_t>(r.u(8));
    e->T0C = static_cast<int32_t>(r.u(16)) * 16;
    e->AF2 = r.s(8, 55);
    e->AF1 = r.s(16, 43);
    e->AF0 = r.s(22, 31);
    e->IODC = static_cast<int32_t>(r.u(10));
    get_orbit(r, e, 16);
    e->TGD = r.s(8, 31);
    e->HEALTH = static_cast<int32_t>(r.u(6));
    e->L2PDATA = static_cast<int32_t>(r.u(1));
    e->FIT = static_cast<int32_t>(r.u(1));
    e->TOW = 0;
    return 0;
}

int RTCM_1044_TO_QZSS_KXEPH(QZSS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(61, 1044)) return rc;
    e->PRN = static_cast<int32_t>(r.u(4)) + 192;
    e->T0C = static_cast<int32_t>(r.u(16)) * 16;
    e->AF2 = r.s(8, 55);
    e->AF1 = r.s(16, 43);
    e->AF0 = r.s(22, 31);
    e->IODE = static_cast<int32_t>(r.u(8));
    get_orbit(r, e, 16);
    e->IDOT = r.sc(14, 43);
    e->CODE_L2 = static_cast<int32_t>(r.u(2));
    e->WEEK = static_cast<int32_t>(r.u(10));
    e->URA = static_cast<int32_t>(r.u(4));
    e->HEALTH = static_cast<int32_t>(r.u(6));
    e->TGD = r.s(8, 31);
    e->IODC = static_cast<int32_t>(r.u(10));
    e->FIT = static_cast<int32_t>(r.u(1));
    e->TOW = 0;
    return 0;
}

int RTCM_1045_TO_GAL_KXEPH(GAL_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(62, 1045)) return rc;
    get_gal_common(r, e);
    const int hs = static_cast<int>(r.u(2));
    const int dv = static_cast<int>(r.u(1));
    e->HEALTH = hs * 8 + dv * 32;
    e->TOW = 0;
    e->BGD5BE1 = 0.0;
    e->DATA_SOURCE = 258;
    e->FIT_LENGTH = 0.0;
    return 0;
}

int RTCM_1046_TO_GAL_KXEPH(GAL_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(63, 1046)) return rc;
    get_gal_common(r, e);
    e->BGD5BE1 = r.s(10, 32);
    const int e5b_hs = static_cast<int>(r.u(2));
    const int e5b_dv = static_cast<int>(r.u(1));
    const int e1_hs = static_cast<int>(r.u(2));
    const int e1_dv = static_cast<int>(r.u(1));
    e->HEALTH = e5b_hs * 64 + e5b_dv * 256 + e1_hs + e1_dv * 4;
    e->TOW = 0;
    e->DATA_SOURCE = 517;
    e->FIT_LENGTH = 0.0;
    return 0;
}

int RTCM_1042_TO_BDS_KXEPH(BDS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(64, 1042, 63)) return rc;
    e->PRN = static_cast<int32_t>(r.u(6));
    e->WEEK = static_cast<int32_t>(r.u(13));
    e->URA = static_cast<int32_t>(r.u(4));
    e->IDOT = r.sc(14, 43);
    e->AODE = static_cast<int32_t>(r.u(5));
    e->T0C = static_cast<int32_t>(r.u(17)) * 8;
    e->AF2 = r.s(11, 66);
    e->AF1 = r.s(22, 50);
    e->AF0 = r.s(24, 33);
    e->AODC = static_cast<int32_t>(r.u(5));
    e->CRS = r.s(18, 6);
    e->DN = r.sc(16, 43);
    e->M0 = r.sc(32, 31);
    e->CUC = r.s(18, 31);
    e->E = r.us(32, 33);
    e->CUS = r.s(18, 31);
    e->ROOTA = r.us(32, 19);
    e->T0E = static_cast<int32_t>(r.u(17)) * 8;
    e->CIC = r.s(18, 31);
    e->OMEGA0 = r.sc(32, 31);
    e->CIS = r.s(18, 31);
    e->I0 = r.sc(32, 31);
    e->CRC = r.s(18, 6);
    e->OMEGA = r.sc(32, 31);
    e->OMEGADOT = r.sc(24, 43);
    e->TGD1 = r.r(10, 1e-10);
    e->TGD2 = r.r(10, 1e-10);
    e->HEALTH = static_cast<int32_t>(r.u(1));
    return 0;
}

int RTCM_4090_8_01_TO_IRNSS_KXEPH(IRNSS_KXEPH* e, const uint8_t* frame) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    int by = 1, bi = 0;
    auto u = [&](int n) { return bitbuf_raw_get_bits(frame, &by, &bi, n); };
    auto i = [&](int n) { return bitbuf_raw_get_int(frame, &by, &bi, n); };
    auto s = [&](int n, int k) { return std::ldexp(static_cast<double>(i(n)), -k); };
    auto sc = [&](int n, int k) { return std::ldexp(static_cast<double>(i(n)), -k) * PI; };
    auto us = [&](int n, int k) { return std::ldexp(static_cast<double>(u(n)), -k); };
    u(6);
    const int len = static_cast<int>(u(10));
    if (len == 0) return RTCM_ERR_TYPE;
    if (len != 61) return RTCM_ERR_LENGTH;
    if (u(12) != 4090) return RTCM_ERR_TYPE;
    if (u(4) != 8) return RTCM_ERR_SUBTYPE;
    if (u(4) != 1) return RTCM_ERR_SUBSUBTYPE;
    IRNSS_KXEPH t;
    std::memcpy(&t, e, sizeof t);
    t.PRN = static_cast<int32_t>(u(4));
    t.WEEK = static_cast<int32_t>(u(10));
    t.AF0 = s(22, 31);
    t.AF1 = s(16, 43);
    t.AF2 = s(8, 55);
    t.URA = static_cast<int32_t>(u(4));
    t.T0C = static_cast<int32_t>(u(16)) * 16;
    t.TGD = s(8, 31);
    t.DN = sc(22, 41);
    t.IODEC = static_cast<int32_t>(u(8));
    t.RESERVED_BITS = static_cast<int32_t>(u(10));
    t.L5FLAG = static_cast<int32_t>(u(1));
    t.SFLAG = static_cast<int32_t>(u(1));
    t.CUC = s(15, 28);
    t.CUS = s(15, 28);
    t.CIC = s(15, 28);
    t.CIS = s(15, 28);
    t.CRC = s(15, 4);
    t.CRS = s(15, 4);
    t.IDOT = sc(14, 43);
    u(2);
    t.M0 = sc(32, 31);
    t.T0E = static_cast<int32_t>(u(16)) * 16;
    t.E = us(32, 33);
    t.ROOTA = us(32, 19);
    t.OMEGA0 = sc(32, 31);
    t.OMEGA = sc(32, 31);
    t.OMEGADOT = sc(22, 41);
    t.I0 = sc(32, 31);
    u(2);
    // Payload bytes touched behind the 3 header bytes.
    if ((by - 3) + (bi ? 1 : 0) > 61) return RTCM_ERR_LENGTH;
    t.IODEC_C = t.IODEC;
    t.HEALTH = 2 * t.L5FLAG + t.SFLAG;
    std::memcpy(e, &t, sizeof t);
    return 0;
}

int RTCM_1020_TO_GLO_KXEPH(GLO_KXEPH* e, const uint8_t* frame) {
    return RTCM_1020_TO_GLO_KXEPH_X(e, frame, nullptr);
}

int RTCM_1020_TO_GLO_KXEPH_X(GLO_KXEPH* e, const uint8_t* frame, int32_t* additional) {
    Reader r(frame);
    if (const int rc = r.header(45, 1020)) return rc;
    e->SV_NUMBER = static_cast<int32_t>(r.u(6));
    e->FREQ_NUMBER = static_cast<int32_t>(r.u(5)) - 7;
    r.u(2);
    e->FLAG_P1 = static_cast<int32_t>(r.u(2));
    const int h = static_cast<int>(r.u(5));
    const int m = static_cast<int>(r.u(6));
    const int f30 = static_cast<int>(r.u(1));
    e->T_K = h * 3600 + m * 60 + f30 * 30;
    e->HEALTH_BITS = static_cast<int32_t>(r.u(1)) * 4;
    e->FLAG_P2 = static_cast<int32_t>(r.u(1));
    e->T_B = static_cast<int32_t>(r.u(7)) * 900;
    e->XDOT = r.sm(24, 20);
    e->X = r.sm(27, 11);
    e->XDOTDOT = r.sm(5, 30);
    e->YDOT = r.sm(24, 20);
    e->Y = r.sm(27, 11);
    e->YDOTDOT = r.sm(5, 30);
    e->ZDOT = r.sm(24, 20);
    e->Z = r.sm(27, 11);
    e->ZDOTDOT = r.sm(5, 30);
    e->FLAG_P3 = static_cast<int32_t>(r.u(1));
    e->GAMMA = r.sm(11, 40);
    e->FLAG_P = static_cast<int32_t>(r.u(2));
    e->HEALTH2 = static_cast<int32_t>(r.u(1));
    e->TAU = r.sm(22, 30);
    e->DELTA_TAU = r.sm(5, 30);
    e->AGE = static_cast<int32_t>(r.u(5));
    e->FLAG_P4 = static_cast<int32_t>(r.u(1));
    e->FT = static_cast<int32_t>(r.u(4));
    e->DFT = RTCM_GloFtToMeters(static_cast<uint32_t>(e->FT));
    e->DAY_NUMBER = static_cast<int32_t>(r.u(11));
    e->MODIFICATION = static_cast<int32_t>(r.u(2));
    const int32_t add = static_cast<int32_t>(r.u(1));
    if (add) {
        r.u(11);
        e->DT_UTC_GLO = r.sm(32, 31);
        e->N4YEAR = static_cast<int32_t>(r.u(5));
    } else {
        e->DT_UTC_GLO = 0.0;
        e->N4YEAR = 0;
    }
    if (additional) *additional = add;
    e->IODE = e->IODE_RTCM21 = e->IODE_RTCM22 = e->T_B / 900;
    e->IODE_RTCM23 = (e->T_K / 30) % 120;
    e->IODE_TALLWICK = RTCM_GloEphIod(e->T_B, e->X, e->XDOT, e->XDOTDOT, e->TAU, e->GAMMA);
    return 0;
}

int RTCM_1043_TO_SBAS_KXEPH(SBAS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(29, 1043)) return rc;
    e->PRN = static_cast<int32_t>(r.u(6)) + 120;
    e->IODN = static_cast<int32_t>(r.u(8));
    e->T0 = static_cast<int32_t>(r.u(13)) * 16;
    e->URA = static_cast<int32_t>(r.u(4));
    e->X = r.r(30, 0.08);
    e->Y = r.r(30, 0.08);
    e->Z = r.r(25, 0.4);
    e->XDOT = r.r(17, 0.000625);
    e->YDOT = r.r(17, 0.000625);
    e->ZDOT = r.r(18, 0.004);
    e->XDOTDOT = r.r(10, 0.0000125);
    e->YDOTDOT = r.r(10, 0.0000125);
    e->ZDOTDOT = r.r(10, 0.0000625);
    e->AF0 = r.s(12, 31);
    e->AF1 = r.s(8, 40);
    return 0;
}

double RTCM_GloFtToMeters(uint32_t ft) { return ft < 15 ? kGloFt[ft] : 1024.0; }

int RTCM_GloEphIod(int32_t t_b, double x, double xdot, double xdotdot, double tau, double gamma) {
    // Truncation towards zero after adding 0.5, on the two's-complement form.
    auto q = [](double v) -> uint64_t {
        const double t = std::trunc(v + 0.5);
        if (!(t == t)) return 0;
        if (t >= 9.2233720368547758e18) return static_cast<uint64_t>(INT64_MAX);
        if (t <= -9.2233720368547758e18) return static_cast<uint64_t>(INT64_MIN);
        return static_cast<uint64_t>(static_cast<int64_t>(t));
    };
    auto b = [](uint64_t v, int k) { return static_cast<int>((v >> (8 * k)) & 255u); };
    const uint64_t G = q(x * 2048.0), H = q(std::ldexp(xdot, 20)), A = q(std::ldexp(xdotdot, 30));
    const uint64_t E = q(std::ldexp(tau, 30)), F = q(std::ldexp(gamma, 40));
    const int s = 3 * (b(G, 0) + b(G, 1) + b(G, 2) + (b(G, 3) & 7) + b(H, 0) + b(H, 1) + b(H, 2) +
                       static_cast<int>(A & 31)) +
                  b(E, 0) + b(E, 1) + (b(E, 2) & 63) + b(F, 0) + (b(F, 1) & 7);
    return ((t_b / 900) % 4) + 4 * (s % 64);
}

// ---- rtcm_encode members -----------------------------------------------

namespace {

template <typename T>
int encode_member(const void* rec, int* len, uint8_t** buf, int size,
                  int (*enc)(const T*, uint8_t*)) {
    if (len) *len = 0;
    if (!rec || !len || !buf) return KX_EPH_MISSING_ARG;
    if (!*buf) {
        *buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (!*buf) return KX_EPH_NO_MEMORY;
    }
    const int n = enc(static_cast<const T*>(rec), *buf);
    if (n < 0) return KX_EPH_RTCM_REFUSED;
    *len = n;
    return 0;
}

// I/NAV (bit 0 or 2 without bit 1) selects 1046; everything else 1045.
bool gal_is_inav(int ds) { return (ds & 0x5) != 0 && (ds & 0x2) == 0; }

int gps_1019_from_week_before(const GPS_KXEPH* e, uint8_t* frame) {
    if (e->T0E != 0) return RTCM_GPS_KXEPH_TO_1019(e, frame);
    // A set whose toe is the start of its week is broadcast in the week before.
    GPS_KXEPH c = *e;
    c.WEEK -= 1;
    return RTCM_GPS_KXEPH_TO_1019(&c, frame);
}

}  // namespace

int kx_eph_gps_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<GPS_KXEPH>(rec, len, buf, 68, gps_1019_from_week_before);
}
int kx_eph_glo_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<GLO_KXEPH>(rec, len, buf, 52, RTCM_GLO_KXEPH_TO_1020);
}
int kx_eph_gal_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    const bool inav = rec && gal_is_inav(static_cast<const GAL_KXEPH*>(rec)->DATA_SOURCE);
    return encode_member<GAL_KXEPH>(rec, len, buf, inav ? 70 : 69,
                                    inav ? RTCM_GAL_KXEPH_TO_1046 : RTCM_GAL_KXEPH_TO_1045);
}
int kx_eph_sbas_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<SBAS_KXEPH>(rec, len, buf, 36, RTCM_SBAS_KXEPH_TO_1043);
}
int kx_eph_qzss_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<QZSS_KXEPH>(rec, len, buf, 68, RTCM_QZSS_KXEPH_TO_1044);
}
int kx_eph_bds_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<BDS_KXEPH>(rec, len, buf, 75, RTCM_BDS_KXEPH_TO_1042);
}
int kx_eph_irnss_rtcm_encode(const void* rec, int* len, uint8_t** buf) {
    return encode_member<IRNSS_KXEPH>(rec, len, buf, 68, RTCM_IRNSS_KXEPH_TO_1041);
}

namespace {
// The broadcast members by GNSS index.
constexpr EphRtcmEncode kBroadcast[EPH_NGNSS] = {
    kx_eph_gps_rtcm_encode,  kx_eph_glo_rtcm_encode, kx_eph_gal_rtcm_encode,
    kx_eph_sbas_rtcm_encode, kx_eph_qzss_rtcm_encode, kx_eph_bds_rtcm_encode,
    kx_eph_irnss_rtcm_encode};
}  // namespace

void RTCM_RegisterEphEncoders() { kx_eph_set_rtcm_encoders(kBroadcast, kx_eph_tcb_rtcm_encode_rep); }

int RTCM_AttachEphEncoders(Eph_Control* ctl) {
    if (!ctl || !ctl->hdr) return KX_EPH_MISSING_ARG;
    const uint32_t id = ctl->hdr->id;
    const unsigned gnss = id & 0xff, eph_type = (id >> 8) & 0xff, rep = (id >> 24) & 0xff;
    if (gnss >= EPH_NGNSS) return 0;
    if (eph_type == EPH_TYPE_BE && rep == EPH_REP_ORG)
        ctl->m.rtcm_encode = kBroadcast[gnss];
    else if ((eph_type == EPH_TYPE_PE || eph_type == EPH_TYPE_PEP) && rep == EPH_REP_TCB)
        ctl->rtcm_encode_rep = kx_eph_tcb_rtcm_encode_rep;
    return 0;
}

int RTCM_AttachEphEncodersAll(Eph_Gnss_Ctls* ctls) {
    if (!ctls) return KX_EPH_MISSING_ARG;
    if (TLWWriteLock(ctls->rwlock) != 0) return KX_EPH_LOCK_FAILED;
    const uint32_t n = ctls->n_ctls < EPH_MAX_CTLS ? ctls->n_ctls : EPH_MAX_CTLS;
    for (uint32_t i = 0; i < n; ++i)
        if (ctls->ctls[i]) RTCM_AttachEphEncoders(ctls->ctls[i]);
    TLWWriteUnlock(ctls->rwlock);
    return 0;
}
