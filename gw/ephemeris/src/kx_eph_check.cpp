// Validity checks of decoded broadcast records and health tests.
#include "ephemeris/kx_eph_check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"

namespace {

// Integer tests compare unsigned: a negative value fails an upper bound.
bool above(int32_t v, uint32_t bound) { return static_cast<uint32_t>(v) > bound; }
// |v| within the bound; a value that is not finite fails.
bool abs_ok(double v, double bound) { return std::fabs(v) <= bound; }
// Both ends are inclusive, and a NaN fails both comparisons, so it is rejected.
bool range_ok(double v, double lo, double hi) { return v >= lo && v <= hi; }
// Rates in rad/s compared in semicircles/s.
bool sc_ok(double v, double bound) { return std::fabs(v / GNSS_PI) <= bound; }
// A satellite number outside the range of system g.
bool bad_prn(int32_t prn, int g) { return prn < GNSS_FIRST_PRN[g] || prn - GNSS_FIRST_PRN[g] >= GNSS_SAT_COUNT[g]; }
bool finite3(double x, double y, double z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// Orbit and clock fields shared by the Kepler records, in test order.
struct KeplerBounds {
    // af0, af1 and af2 are the bounds on the clock terms and dn_sc is the DN bound in
    // semicircles/s. e_max is the top of the eccentricity range, and crc bounds both CRC and CRS.
    double af2, af1, af0, dn_sc, e_max, crc;
};

template <typename T>
int check_clock(const T* e, const KeplerBounds& b) {
    // Tests stop at the first failing field, so its code is the only one reported. Moving a test
    // changes which code a record with several bad fields gets.
    if (!abs_ok(e->AF2, b.af2)) return KX_EPH_CHK_AF2;
    if (!abs_ok(e->AF1, b.af1)) return KX_EPH_CHK_AF1;
    if (!abs_ok(e->AF0, b.af0)) return KX_EPH_CHK_AF0;
    return 0;
}

template <typename T>
int check_orbit(const T* e, const KeplerBounds& b, bool idot) {
    // The bounds that are the same for every system are written in place: angles up to 2*pi, the
    // harmonic terms up to 2^-14, and ROOTA from 80 to 8192. Only the values in b change between
    // systems.
    if (!sc_ok(e->DN, b.dn_sc)) return KX_EPH_CHK_DN;
    if (!abs_ok(e->M0, 2 * GNSS_PI)) return KX_EPH_CHK_M0;
    if (!range_ok(e->E, 0.0, b.e_max)) return KX_EPH_CHK_E;
    if (!range_ok(e->ROOTA, 80.0, 8192.0)) return KX_EPH_CHK_ROOTA;
    const double c14 = std::ldexp(1.0, -14);
    if (!abs_ok(e->CIC, c14)) return KX_EPH_CHK_CIC;
    if (!abs_ok(e->CIS, c14)) return KX_EPH_CHK_CIS;
    if (!abs_ok(e->CUC, c14)) return KX_EPH_CHK_CUC;
    if (!abs_ok(e->CUS, c14)) return KX_EPH_CHK_CUS;
    if (!abs_ok(e->CRC, b.crc)) return KX_EPH_CHK_CRC;
    if (!abs_ok(e->CRS, b.crc)) return KX_EPH_CHK_CRS;
    if (!abs_ok(e->OMEGA0, 2 * GNSS_PI)) return KX_EPH_CHK_OMEGA0;
    if (!abs_ok(e->OMEGA, 2 * GNSS_PI)) return KX_EPH_CHK_OMEGA;
    if (!abs_ok(e->I0, 2 * GNSS_PI)) return KX_EPH_CHK_I0;
    if (!sc_ok(e->OMEGADOT, std::ldexp(1.0, -20))) return KX_EPH_CHK_OMEGADOT;
    // Without a bound (Galileo) the rate must still be a number.
    if (idot ? !sc_ok(e->IDOT, std::ldexp(1.0, -30)) : !std::isfinite(e->IDOT)) return KX_EPH_CHK_IDOT;
    return 0;
}

// A time fails when it is negative, above max, or not on the grid. For example, 604784 = 16 *
// 37799 passes with grid 16, but 604790 fails the modulo test. A negative t is caught by above()
// before the modulo is reached.
bool bad_time(int32_t t, uint32_t max, int32_t grid) { return above(t, max) || t % grid != 0; }

// Shared by GPS and QZSS, which differ only in the system used for the number range and in the
// eccentricity limit.
int check_lnav(const GPS_KXEPH* e, int gnss, double e_max) {
    if (bad_prn(e->PRN, gnss)) return KX_EPH_CHK_PRN;
    if (bad_time(e->T0E, 604784, 16)) return KX_EPH_CHK_T0E;
    if (bad_time(e->T0C, 604784, 16)) return KX_EPH_CHK_T0C;
    if (above(e->IODE, 255)) return KX_EPH_CHK_IODE;
    if (above(e->IODC, 1023)) return KX_EPH_CHK_IODC;
    if (!abs_ok(e->TGD, std::ldexp(1.0, -23))) return KX_EPH_CHK_TGD;
    const KeplerBounds b{
        std::ldexp(1.0, -48), std::ldexp(1.0, -28), std::ldexp(1.0, -10), std::ldexp(1.0, -28), e_max, 1024.0};
    if (int rc = check_clock(e, b)) return rc;
    if (int rc = check_orbit(e, b, true)) return rc;
    // A URA above 15 returns the accuracy-index code rather than a KX_EPH_CHK_ code.
    if (above(e->URA, 15)) return KX_EPH_BAD_ACCURACY_INDEX;
    if (above(e->HEALTH, 64)) return KX_EPH_CHK_HEALTH;
    return 0;
}

}  // namespace

// The eccentricity limit is 0.03 here and 0.5 for QZSS.
int kx_eph_gps_check_set(const void* rec) { return check_lnav(static_cast<const GPS_KXEPH*>(rec), GNSS_SYS_GPS, 0.03); }

int kx_eph_qzss_check_set(const void* rec) {
    return check_lnav(static_cast<const QZSS_KXEPH*>(rec), GNSS_SYS_QZSS, 0.5);
}

int kx_eph_irnss_check_set(const void* rec) {
    const auto* e = static_cast<const IRNSS_KXEPH*>(rec);
    if (bad_prn(e->PRN, GNSS_SYS_IRNSS)) return KX_EPH_CHK_PRN;
    if (bad_time(e->T0E, 604784, 16)) return KX_EPH_CHK_T0E;
    if (bad_time(e->T0C, 604784, 16)) return KX_EPH_CHK_T0C;
    // IODEC is checked against the IODE code and IODEC_C against the IODC code.
    if (above(e->IODEC, 255)) return KX_EPH_CHK_IODE;
    if (above(e->IODEC_C, 255)) return KX_EPH_CHK_IODC;
    if (!abs_ok(e->TGD, std::ldexp(1.0, -23))) return KX_EPH_CHK_TGD;
    const KeplerBounds b{
        std::ldexp(1.0, -48), std::ldexp(1.0, -28), std::ldexp(1.0, -10), std::ldexp(1.0, -20), 0.5, 1024.0};
    if (int rc = check_clock(e, b)) return rc;
    if (int rc = check_orbit(e, b, true)) return rc;
    if (above(e->URA, 15)) return KX_EPH_BAD_ACCURACY_INDEX;
    if (above(e->L5FLAG, 1)) return KX_EPH_CHK_L5FLAG;
    if (above(e->SFLAG, 1)) return KX_EPH_CHK_SFLAG;
    return 0;
}

int kx_eph_gal_check_set(const void* rec) {
    const auto* e = static_cast<const GAL_KXEPH*>(rec);
    if (bad_prn(e->PRN, GNSS_SYS_GAL)) return KX_EPH_CHK_PRN;
    // A WEEK below 512 is rejected before any time test.
    if (e->WEEK < 512) return KX_EPH_CHK_GAL_WEEK;
    // Galileo times use a 60 s grid and a higher ceiling: 982980 = 60 * 16383.
    if (bad_time(e->T0E, 982980, 60)) return KX_EPH_CHK_T0E;
    if (bad_time(e->T0C, 982980, 60)) return KX_EPH_CHK_T0C;
    if (above(e->IODNAV, 1023)) return KX_EPH_CHK_IODNAV;
    if (!abs_ok(e->BGD5AE1, std::ldexp(1.0, -23))) return KX_EPH_CHK_BGD5AE1;
    if (!abs_ok(e->BGD5BE1, std::ldexp(1.0, -23))) return KX_EPH_CHK_BGD5BE1;
    const KeplerBounds b{
        std::ldexp(1.0, -55), std::ldexp(1.0, -26), std::ldexp(1.0, -4), std::ldexp(1.0, -28), 0.5, 1024.0};
    if (int rc = check_clock(e, b)) return rc;
    // IDOT has no bound for Galileo and only has to be finite.
    if (int rc = check_orbit(e, b, false)) return rc;
    if (above(e->SISA, 255)) return KX_EPH_CHK_SISA;
    return 0;
}

int kx_eph_bds_check_set(const void* rec) {
    const auto* e = static_cast<const BDS_KXEPH*>(rec);
    if (bad_prn(e->PRN, GNSS_SYS_BDS)) return KX_EPH_CHK_PRN;
    if (bad_time(e->T0E, 604792, 8)) return KX_EPH_CHK_T0E;
    if (bad_time(e->T0C, 604792, 8)) return KX_EPH_CHK_T0C;
    // The clock and orbit reference times must fall in the same whole hour of the week. For
    // example, 3592 and 3608 give hours 0 and 1, so the record fails even though they are 16 s
    // apart.
    if (e->T0C / 3600 != e->T0E / 3600) return KX_EPH_CHK_BDS_HOURS;
    if (!abs_ok(e->TGD1, 5.12e-8)) return KX_EPH_CHK_TGD1;
    if (!abs_ok(e->TGD2, 5.12e-8)) return KX_EPH_CHK_TGD2;
    const KeplerBounds b{
        std::ldexp(1.0, -56), std::ldexp(1.0, -29), std::ldexp(1.0, -10), std::ldexp(1.0, -28), 0.5, 2048.0};
    if (int rc = check_clock(e, b)) return rc;
    if (int rc = check_orbit(e, b, true)) return rc;
    if (above(e->URA, 15)) return KX_EPH_CHK_SISA;
    if (above(e->HEALTH, 1)) return KX_EPH_CHK_HEALTH;
    // ROOTA squared gives the semi-major axis. The record passes only if that axis lies within 1e6
    // of one of the two listed values.
    const double a = e->ROOTA * e->ROOTA;
    if (std::fabs(a - 27906000.0) > 1000000.0 && std::fabs(a - 42164000.0) > 1000000.0) return KX_EPH_CHK_BDS_ORBIT;
    return 0;
}

int kx_eph_sbas_check_set(const void* rec) {
    const auto* e = static_cast<const SBAS_KXEPH*>(rec);
    // Dividing by 1000 turns the position into a radius in thousands of position units, which is
    // then checked against 40000..44000.
    const double r = std::sqrt(e->X * e->X + e->Y * e->Y + e->Z * e->Z) / 1000.0;
    if (!range_ok(r, 40000.0, 44000.0)) return KX_EPH_CHK_RADIUS;
    // The evaluator extrapolates with every term: none may be a non-number.
    if (!finite3(e->XDOT, e->YDOT, e->ZDOT) || !finite3(e->XDOTDOT, e->YDOTDOT, e->ZDOTDOT)) return KX_EPH_CHK_SPEED;
    if (!std::isfinite(e->AF0)) return KX_EPH_CHK_AF0;
    if (!std::isfinite(e->AF1)) return KX_EPH_CHK_AF1;
    return 0;
}

int kx_eph_glo_check_set(const void* rec) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    // T_B must lie in an odd 900-step. For example, 900 gives 1 and passes, while 1800 gives 2 and
    // is rejected.
    if ((e->T_B / 900) % 2 == 0) return KX_EPH_CHK_GLO_TB;
    // Unlike the SBAS check, this radius is not divided by 1000. Position and velocity are instead
    // scaled by 1000 just below, before the Kepler conversion.
    const double r = std::sqrt(e->X * e->X + e->Y * e->Y + e->Z * e->Z);
    if (!range_ok(r, 20000.0, 30000.0)) return KX_EPH_CHK_RADIUS;
    const double v = std::sqrt(e->XDOT * e->XDOT + e->YDOT * e->YDOT + e->ZDOT * e->ZDOT);
    if (!range_ok(v, 3.0, 4.65)) return KX_EPH_CHK_SPEED;
    if (!finite3(e->XDOTDOT, e->YDOTDOT, e->ZDOTDOT)) return KX_EPH_CHK_SPEED;
    const double pos[3] = {e->X * 1000.0, e->Y * 1000.0, e->Z * 1000.0};
    const double vel[3] = {e->XDOT * 1000.0, e->YDOT * 1000.0, e->ZDOT * 1000.0};
    double el[10] = {};
    glo_state_to_kep(0, 'R', e->SV_NUMBER, pos, vel, el, 0.0);
    // The comparison is written negated so that a NaN element also fails and takes the printing
    // path.
    if (!(std::fabs(el[4]) <= 0.1)) {
        std::printf("GLO %d Invalid eccentricity %.6lf\n", e->SV_NUMBER, el[4]);
        std::fflush(stdout);
        return KX_EPH_CHK_GLO_ECC;
    }
    // Clock terms of the evaluator: offsets as AF0, the rate as AF1.
    if (!std::isfinite(e->TAU) || !std::isfinite(e->DT_UTC_GLO)) return KX_EPH_CHK_AF0;
    if (!std::isfinite(e->GAMMA)) return KX_EPH_CHK_AF1;
    return 0;
}

// Each health function returns -1 for unhealthy and 0 for healthy.
int kx_eph_gps_health(const void* rec) { return static_cast<const GPS_KXEPH*>(rec)->HEALTH != 0 ? -1 : 0; }
// For QZSS, bits 0 and 4 (mask 0x11) are ignored; any other set bit marks the record unhealthy.
int kx_eph_qzss_health(const void* rec) { return (static_cast<const QZSS_KXEPH*>(rec)->HEALTH & ~0x11) != 0 ? -1 : 0; }
int kx_eph_irnss_health(const void* rec) { return static_cast<const IRNSS_KXEPH*>(rec)->HEALTH != 0 ? -1 : 0; }
int kx_eph_gal_health(const void* rec) { return static_cast<const GAL_KXEPH*>(rec)->HEALTH != 0 ? -1 : 0; }
int kx_eph_bds_health(const void* rec) { return static_cast<const BDS_KXEPH*>(rec)->HEALTH != 0 ? -1 : 0; }
int kx_eph_sbas_health(const void* rec) { return static_cast<const SBAS_KXEPH*>(rec)->HEALTH != 0 ? -1 : 0; }
int kx_eph_glo_health(const void* rec) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    // Either of the two GLONASS health fields being nonzero marks the record unhealthy.
    return e->HEALTH_BITS != 0 || e->HEALTH2 != 0 ? -1 : 0;
}
