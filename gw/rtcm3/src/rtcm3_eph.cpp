// Encoders and decoders of the RTCM 3 ephemeris messages 1019, 1041, 1042,
// 1044, 1045, 1046 and 4090.8.1 (Keplerian elements), 1020 (GLONASS) and
// 1043 (SBAS), and the rtcm_encode members of the broadcast controls.
//
// Each message is a table of its fields in message order (width,
// conversion, record member). One walker writes a table and one reads it,
// so every field is stated once for both directions. What a row cannot say
// (satellite-number maps, split or packed health words, the GLONASS time of
// frame, fields the decoders set by themselves) stays explicit in the
// message's encoder and decoder.
#include "rtcm3/rtcm3_eph.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_result.h"
#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_frame.h"
#include "system/tlw_sys_guard.h"

namespace {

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

// 2^k, exact for every exponent of these messages.
constexpr double pow2(int k) {
    double p = 1.0;
    for (; k > 0; --k) p *= 2.0;
    for (; k < 0; ++k) p /= 2.0;
    return p;
}

// How a record member becomes the integer of its field.
enum class Conv : uint8_t {
    Int,       // int member: (value - offset) / unit sent; field x unit + offset received
    Scaled,    // double member, two's complement field of value x 2^k
    Unsigned,  // double member, unsigned field of value x 2^k
    Semi,      // double member in radians, two's complement field in semicircles x 2^k
    Res,       // double member, two's complement field of value / resolution
    SignMag,   // double member, sign-magnitude field of value x 2^k
    Zero,      // reserved or spare bits: written 0, skipped when read
};

// One field of a message. lsb is the value of one count (2^-k, or the
// resolution); scale is 2^k. Multiplying by these exact powers of two gives
// the same bits as scaling the exponent.
template <typename T>
struct Field {
    uint8_t bits = 0;
    Conv conv = Conv::Zero;
    int32_t T::*i = nullptr;  // Int
    double T::*d = nullptr;   // all other conversions but Zero
    double lsb = 1.0;
    double scale = 1.0;
    int32_t unit = 1;
    int32_t offset = 0;
};

// Row makers: u integer (with time unit or number offset), s scaled, us
// unsigned scaled, sc semicircles, r by resolution, sm sign-magnitude, zero.
template <typename T>
constexpr Field<T> u(int bits, int32_t T::*m, int32_t unit = 1, int32_t offset = 0) {
    return {static_cast<uint8_t>(bits), Conv::Int, m, nullptr, 1.0, 1.0, unit, offset};
}
// Maker of the power-of-two rows of one conversion.
template <Conv K>
struct Pow2Row {
    template <typename T>
    constexpr Field<T> operator()(int bits, double T::*m, int k) const {
        return {static_cast<uint8_t>(bits), K, nullptr, m, pow2(-k), pow2(k), 1, 0};
    }
};
constexpr Pow2Row<Conv::Scaled> s;
constexpr Pow2Row<Conv::Unsigned> us;
constexpr Pow2Row<Conv::Semi> sc;
constexpr Pow2Row<Conv::SignMag> sm;
template <typename T>
constexpr Field<T> r(int bits, double T::*m, double res) {
    return {static_cast<uint8_t>(bits), Conv::Res, nullptr, m, res, 1.0, 1, 0};
}
template <typename T>
constexpr Field<T> zero(int bits) {
    return {static_cast<uint8_t>(bits), Conv::Zero, nullptr, nullptr, 1.0, 1.0, 1, 0};
}

template <typename P>
struct RowCount : std::integral_constant<std::size_t, 1> {};
template <typename T, std::size_t N>
struct RowCount<std::array<Field<T>, N>> : std::integral_constant<std::size_t, N> {};

// A table from rows and groups of rows, in order.
template <typename T, typename... P>
constexpr auto join(const P&... parts) {
    std::array<Field<T>, (RowCount<P>::value + ...)> out{};
    std::size_t n = 0;
    auto add = [&](const auto& p) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(p)>, Field<T>>)
            out[n++] = p;
        else
            for (const Field<T>& f : p) out[n++] = f;
    };
    (add(parts), ...);
    return out;
}

template <typename T, std::size_t N>
constexpr int bits_of(const std::array<Field<T>, N>& rows) {
    int n = 0;
    for (const Field<T>& f : rows) n += f.bits;
    return n;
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
    // The fields of a table, taken from the record.
    template <typename T, std::size_t N>
    void fields(const T* e, const std::array<Field<T>, N>& rows) {
        for (const Field<T>& f : rows) field(e, f);
    }
    // Compares the bits written with 24 + payload bits, zero-fills up to the
    // fixed length and appends the CRC: the frame length, or -200.
    int finish(int payload_bits) {
        if (by_ * 8 + bi_ != 24 + payload_bits) return RTCM_ERR_LENGTH;
        for (int64_t i = by_ + (bi_ ? 1 : 0); i < 3 + n_; ++i) f_[i] = 0;
        return crc24q_append(f_, 3 + n_);
    }

private:
    // Values too large for the field keep their low bits.
    template <typename T>
    void field(const T* e, const Field<T>& f) {
        switch (f.conv) {
            case Conv::Int: u(f.bits, (int64_t{e->*f.i} - f.offset) / f.unit); break;
            case Conv::Scaled:
            case Conv::Unsigned: put(f.bits, qround(e->*f.d * f.scale)); break;
            case Conv::Semi: put(f.bits, qround(e->*f.d / PI * f.scale)); break;
            case Conv::Res: put(f.bits, qround(e->*f.d / f.lsb)); break;
            case Conv::SignMag: sign_mag(f.bits, qround(e->*f.d * f.scale)); break;
            case Conv::Zero: u(f.bits, 0); break;
        }
    }
    void put(int n, int64_t q) {
        if (n == 32)
            RTCM_PutBits32(f_, &by_, &bi_, static_cast<uint64_t>(q));
        else
            u(n, q);
    }
    void sign_mag(int n, int64_t q) {
        if (n == 5) {
            RTCM_PutSignMag5(f_, &by_, &bi_, static_cast<int>(q));
            return;
        }
        const uint64_t mag = q < 0 ? 0 - static_cast<uint64_t>(q) : static_cast<uint64_t>(q);
        u(1, q < 0 ? 1 : 0);
        RTCM_PutBits64(f_, &by_, &bi_, n - 1, mag);
    }
    uint8_t* f_;
    int n_;
    int64_t by_ = 1;
    int32_t bi_ = 0;
};

// Field reader of one frame; fields are read only after header() passed.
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
    // The fields of a table, stored in the record.
    template <typename T, std::size_t N>
    void fields(T* e, const std::array<Field<T>, N>& rows) {
        for (const Field<T>& f : rows) field(e, f);
    }

private:
    int32_t i(int n) { return RTCM_SignExtend(u(n), n); }
    template <typename T>
    void field(T* e, const Field<T>& f) {
        switch (f.conv) {
            case Conv::Int: e->*f.i = static_cast<int32_t>(int64_t{u(f.bits)} * f.unit + f.offset); break;
            case Conv::Scaled:
            case Conv::Res: e->*f.d = static_cast<double>(i(f.bits)) * f.lsb; break;
            case Conv::Unsigned: e->*f.d = static_cast<double>(u(f.bits)) * f.lsb; break;
            case Conv::Semi: e->*f.d = static_cast<double>(i(f.bits)) * f.lsb * PI; break;
            case Conv::SignMag: {
                const bool neg = u(1) != 0;
                const double mag = static_cast<double>(RTCM_GetBits64(f_, &by_, &bi_, f.bits - 1));
                e->*f.d = (neg ? -mag : mag) * f.lsb;
                break;
            }
            case Conv::Zero:
                by_ += (bi_ + f.bits) / 8;
                bi_ = (bi_ + f.bits) % 8;
                break;
        }
    }
    const uint8_t* f_;
    int64_t by_ = 1;
    int32_t bi_ = 0;
};

// ---- field tables --------------------------------------------------------
//
// Each static_assert adds the message number, the table and the explicit
// fields up to the payload bits of the message.

// Orbit of the GPS-like messages, Crs to OMEGADOT in message order; the
// radial (r) and angular (a) harmonic terms and the reference time differ
// in width and scale by system.
template <typename T>
constexpr auto orbit_rows(int r_bits, int r_k, int a_bits, int a_k, int toe_bits, int toe_unit) {
    return join<T>(s(r_bits, &T::CRS, r_k), sc(16, &T::DN, 43), sc(32, &T::M0, 31), s(a_bits, &T::CUC, a_k),
                   us(32, &T::E, 33), s(a_bits, &T::CUS, a_k), us(32, &T::ROOTA, 19), u(toe_bits, &T::T0E, toe_unit),
                   s(a_bits, &T::CIC, a_k), sc(32, &T::OMEGA0, 31), s(a_bits, &T::CIS, a_k), sc(32, &T::I0, 31),
                   s(r_bits, &T::CRC, r_k), sc(32, &T::OMEGA, 31), sc(24, &T::OMEGADOT, 43));
}

using G = GPS_KXEPH;  // also QZSS_KXEPH

constexpr auto kGpsClock = join<G>(u(16, &G::T0C, 16), s(8, &G::AF2, 55), s(16, &G::AF1, 43), s(22, &G::AF0, 31));
constexpr auto kGpsOrbit = orbit_rows<G>(16, 5, 16, 29, 16, 16);

// 1019 behind the satellite id.
constexpr auto k1019 =
    join<G>(u(10, &G::WEEK), u(4, &G::URA), u(2, &G::CODE_L2), sc(14, &G::IDOT, 43), u(8, &G::IODE), kGpsClock,
            u(10, &G::IODC), kGpsOrbit, s(8, &G::TGD, 31), u(6, &G::HEALTH), u(1, &G::L2PDATA), u(1, &G::FIT));
static_assert(12 + 6 + bits_of(k1019) == 488);

// QZSS satellite id 1 is the system's first number.
constexpr int32_t kQzssIdOffset = GNSS_FIRST_PRN[GNSS_SYS_QZSS] - 1;
constexpr auto k1044 = join<G>(u(4, &G::PRN, 1, kQzssIdOffset), kGpsClock, u(8, &G::IODE), kGpsOrbit,
                               sc(14, &G::IDOT, 43), u(2, &G::CODE_L2), u(10, &G::WEEK), u(4, &G::URA),
                               u(6, &G::HEALTH), s(8, &G::TGD, 31), u(10, &G::IODC), u(1, &G::FIT));
static_assert(12 + bits_of(k1044) == 485);

using E = GAL_KXEPH;

// 1045 up to its health bits; 1046 adds the E5b group delay.
constexpr auto k1045 = join<E>(u(6, &E::PRN), u(12, &E::WEEK), u(10, &E::IODNAV), u(8, &E::SISA), sc(14, &E::IDOT, 43),
                               u(14, &E::T0C, 60), s(6, &E::AF2, 59), s(21, &E::AF1, 46), s(31, &E::AF0, 34),
                               orbit_rows<E>(16, 5, 16, 29, 14, 60), s(10, &E::BGD5AE1, 32));
constexpr auto k1046 = join<E>(k1045, s(10, &E::BGD5BE1, 32));
static_assert(12 + bits_of(k1045) + 3 + 7 == 496);  // health 3, reserved 7
static_assert(12 + bits_of(k1046) + 6 + 2 == 504);  // health 6, reserved 2

using C = BDS_KXEPH;

constexpr auto k1042 =
    join<C>(u(6, &C::PRN), u(13, &C::WEEK), u(4, &C::URA), sc(14, &C::IDOT, 43), u(5, &C::AODE), u(17, &C::T0C, 8),
            s(11, &C::AF2, 66), s(22, &C::AF1, 50), s(24, &C::AF0, 33), u(5, &C::AODC),
            orbit_rows<C>(18, 6, 18, 31, 17, 8), r(10, &C::TGD1, 1e-10), r(10, &C::TGD2, 1e-10), u(1, &C::HEALTH));
static_assert(12 + bits_of(k1042) == 511);

using I = IRNSS_KXEPH;

// NavIC groups of 1041 and 4090.8.1, which place the satellite id, the
// reserved bits and the spares differently.
constexpr auto kIrnssClock =
    join<I>(u(10, &I::WEEK), s(22, &I::AF0, 31), s(16, &I::AF1, 43), s(8, &I::AF2, 55), u(4, &I::URA),
            u(16, &I::T0C, 16), s(8, &I::TGD, 31), sc(22, &I::DN, 41), u(8, &I::IODEC));
constexpr auto kIrnssHarmonics =
    join<I>(u(1, &I::L5FLAG), u(1, &I::SFLAG), s(15, &I::CUC, 28), s(15, &I::CUS, 28), s(15, &I::CIC, 28),
            s(15, &I::CIS, 28), s(15, &I::CRC, 4), s(15, &I::CRS, 4), sc(14, &I::IDOT, 43));
constexpr auto kIrnssOrbit =
    join<I>(sc(32, &I::M0, 31), u(16, &I::T0E, 16), us(32, &I::E, 33), us(32, &I::ROOTA, 19), sc(32, &I::OMEGA0, 31),
            sc(32, &I::OMEGA, 31), sc(22, &I::OMEGADOT, 41), sc(32, &I::I0, 31));

constexpr auto k1041 =
    join<I>(u(6, &I::PRN), kIrnssClock, zero<I>(10), kIrnssHarmonics, kIrnssOrbit, zero<I>(2), zero<I>(2));
static_assert(12 + bits_of(k1041) == 482);

// 4090.8.1 behind the sub-type and sub-sub-type.
constexpr auto k4090_8_1 =
    join<I>(u(4, &I::PRN), kIrnssClock, u(10, &I::RESERVED_BITS), kIrnssHarmonics, zero<I>(2), kIrnssOrbit, zero<I>(2));
// The layout fills the 61 payload bytes exactly, so the decoder never reads
// beyond them.
static_assert(12 + 4 + 4 + bits_of(k4090_8_1) == 61 * 8);

using R = GLO_KXEPH;

// 1020 up to the time of frame, which goes out as hours, minutes and a
// 30 s flag, followed by the health bit Bn (both explicit).
constexpr auto k1020Head =
    join<R>(u(6, &R::SV_NUMBER), u(5, &R::FREQ_NUMBER, 1, -7), zero<R>(1), zero<R>(1), u(2, &R::FLAG_P1));
constexpr auto k1020Body =
    join<R>(u(1, &R::FLAG_P2), u(7, &R::T_B, 900), sm(24, &R::XDOT, 20), sm(27, &R::X, 11), sm(5, &R::XDOTDOT, 30),
            sm(24, &R::YDOT, 20), sm(27, &R::Y, 11), sm(5, &R::YDOTDOT, 30), sm(24, &R::ZDOT, 20), sm(27, &R::Z, 11),
            sm(5, &R::ZDOTDOT, 30), u(1, &R::FLAG_P3), sm(11, &R::GAMMA, 40), u(2, &R::FLAG_P), u(1, &R::HEALTH2),
            sm(22, &R::TAU, 30), sm(5, &R::DELTA_TAU, 30), u(5, &R::AGE), u(1, &R::FLAG_P4), u(4, &R::FT),
            u(11, &R::DAY_NUMBER), u(2, &R::MODIFICATION));
// Additional data, behind its flag and the 11 bits of NA.
constexpr auto k1020Additional = join<R>(sm(32, &R::DT_UTC_GLO, 31), u(5, &R::N4YEAR));
// Time of frame 12 and Bn 1; additional-data flag 1, NA 11, tau GPS 22,
// ln 1 and 7 reserved.
static_assert(12 + bits_of(k1020Head) + 12 + 1 + bits_of(k1020Body) + 1 + 11 + bits_of(k1020Additional) + 22 + 1 + 7 ==
              360);

using S = SBAS_KXEPH;

// SBAS satellite id 0 is the system's first number.
constexpr int32_t kSbasIdOffset = GNSS_FIRST_PRN[GNSS_SYS_SBAS];
constexpr auto k1043 =
    join<S>(u(6, &S::PRN, 1, kSbasIdOffset), u(8, &S::IODN), u(13, &S::T0, 16), u(4, &S::URA), r(30, &S::X, 0.08),
            r(30, &S::Y, 0.08), r(25, &S::Z, 0.4), r(17, &S::XDOT, 0.000625), r(17, &S::YDOT, 0.000625),
            r(18, &S::ZDOT, 0.004), r(10, &S::XDOTDOT, 0.0000125), r(10, &S::YDOTDOT, 0.0000125),
            r(10, &S::ZDOTDOT, 0.0000625), s(12, &S::AF0, 31), s(8, &S::AF1, 40), zero<S>(2));
static_assert(12 + bits_of(k1043) == 232);

constexpr double kGloFt[15] = {1, 2, 2.5, 4, 5, 7, 10, 12, 14, 16, 32, 64, 128, 256, 512};

}  // namespace

// ---- encoders ----------------------------------------------------------

int RTCM_GPS_KXEPH_TO_1019(const GPS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1019);
    w.u(6, RTCM_PrnToEphSatId(GNSS_SYS_GPS, e->PRN));
    w.fields(e, k1019);
    return w.finish(488);
}

int RTCM_QZSS_KXEPH_TO_1044(const QZSS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1044);
    w.fields(e, k1044);
    return w.finish(485);
}

int RTCM_GAL_KXEPH_TO_1045(const GAL_KXEPH* e, uint8_t* frame) {
    if (!(e->DATA_SOURCE & 0x2)) return 0;
    Writer w(frame, 62);
    w.u(12, 1045);
    w.fields(e, k1045);
    w.u(2, e->HEALTH >> 3);
    w.u(1, e->HEALTH >> 5);
    w.u(7, 0);
    return w.finish(496);
}

int RTCM_GAL_KXEPH_TO_1046(const GAL_KXEPH* e, uint8_t* frame) {
    if (!(e->DATA_SOURCE & 0x5)) return 0;
    Writer w(frame, 63);
    w.u(12, 1046);
    w.fields(e, k1046);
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
    w.fields(e, k1042);
    return w.finish(511);
}

int RTCM_IRNSS_KXEPH_TO_1041(const IRNSS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 61);
    w.u(12, 1041);
    w.fields(e, k1041);
    return w.finish(482);
}

int RTCM_GLO_KXEPH_TO_1020(const GLO_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 45);
    w.u(12, 1020);
    w.fields(e, k1020Head);
    w.u(5, e->T_K / 3600);
    w.u(6, (e->T_K % 3600) / 60);
    w.u(1, (e->T_K % 60) / 30);
    w.u(1, e->HEALTH_BITS >> 2);
    w.fields(e, k1020Body);
    w.u(1, 0);   // no additional data announced
    w.u(11, 0);  // NA
    w.fields(e, k1020Additional);
    w.u(22, 0);  // tau GPS
    w.u(1, 0);   // ln of the fifth string
    w.u(7, 0);
    return w.finish(360);
}

int RTCM_SBAS_KXEPH_TO_1043(const SBAS_KXEPH* e, uint8_t* frame) {
    Writer w(frame, 29);
    w.u(12, 1043);
    w.fields(e, k1043);
    return w.finish(232);
}

// ---- decoders ----------------------------------------------------------

int RTCM_1019_TO_GPS_KXEPH(GPS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(61, 1019)) return rc;
    e->PRN = RTCM_EphSatIdToPrn(GNSS_SYS_GPS, static_cast<int>(r.u(6)));
    r.fields(e, k1019);
    e->TOW = 0;
    return 0;
}

int RTCM_1044_TO_QZSS_KXEPH(QZSS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(61, 1044)) return rc;
    r.fields(e, k1044);
    e->TOW = 0;
    return 0;
}

int RTCM_1045_TO_GAL_KXEPH(GAL_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(62, 1045)) return rc;
    r.fields(e, k1045);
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
    r.fields(e, k1046);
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
    r.fields(e, k1042);
    return 0;
}

int RTCM_4090_8_01_TO_IRNSS_KXEPH(IRNSS_KXEPH* e, const uint8_t* frame) {
    Reader r(frame);
    if (const int rc = r.header(61, 4090)) return rc;
    if (r.u(4) != 8) return RTCM_ERR_SUBTYPE;
    if (r.u(4) != 1) return RTCM_ERR_SUBSUBTYPE;
    r.fields(e, k4090_8_1);
    e->IODEC_C = e->IODEC;
    e->HEALTH = 2 * e->L5FLAG + e->SFLAG;
    return 0;
}

int RTCM_1020_TO_GLO_KXEPH(GLO_KXEPH* e, const uint8_t* frame) { return RTCM_1020_TO_GLO_KXEPH_X(e, frame, nullptr); }

int RTCM_1020_TO_GLO_KXEPH_X(GLO_KXEPH* e, const uint8_t* frame, int32_t* additional) {
    Reader r(frame);
    if (const int rc = r.header(45, 1020)) return rc;
    r.fields(e, k1020Head);
    const int h = static_cast<int>(r.u(5));
    const int m = static_cast<int>(r.u(6));
    const int f30 = static_cast<int>(r.u(1));
    e->T_K = h * 3600 + m * 60 + f30 * 30;
    e->HEALTH_BITS = static_cast<int32_t>(r.u(1)) * 4;
    r.fields(e, k1020Body);
    e->DFT = RTCM_GloFtToMeters(static_cast<uint32_t>(e->FT));
    const int32_t add = static_cast<int32_t>(r.u(1));
    if (add) {
        r.u(11);
        r.fields(e, k1020Additional);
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
    r.fields(e, k1043);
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
    const int s =
        3 * (b(G, 0) + b(G, 1) + b(G, 2) + (b(G, 3) & 7) + b(H, 0) + b(H, 1) + b(H, 2) + static_cast<int>(A & 31)) +
        b(E, 0) + b(E, 1) + (b(E, 2) & 63) + b(F, 0) + (b(F, 1) & 7);
    return ((t_b / 900) % 4) + 4 * (s % 64);
}

// ---- rtcm_encode members -----------------------------------------------

namespace {

template <typename T>
int encode_member(const void* rec, int* len, uint8_t** buf, int size, int (*enc)(const T*, uint8_t*)) {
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
    kx_eph_gps_rtcm_encode,  kx_eph_glo_rtcm_encode, kx_eph_gal_rtcm_encode,  kx_eph_sbas_rtcm_encode,
    kx_eph_qzss_rtcm_encode, kx_eph_bds_rtcm_encode, kx_eph_irnss_rtcm_encode};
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
    TLWWriteGuard guard(ctls->rwlock);
    if (!guard.owns_lock()) return KX_EPH_LOCK_FAILED;
    const uint32_t n = ctls->n_ctls < EPH_MAX_CTLS ? ctls->n_ctls : EPH_MAX_CTLS;
    for (uint32_t i = 0; i < n; ++i)
        if (ctls->ctls[i]) RTCM_AttachEphEncoders(ctls->ctls[i]);
    return 0;
}
