// Broadcast orbit and clock evaluation of the Kepler systems and SBAS, and
// the almanac builders that sample them at a set's reference time.
#include "ephemeris/kx_eph_eval.h"

#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_check.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_consts.h"

namespace {

// Half of GNSS_WEEK_SECONDS; wrap_week's range is centred on zero with this bound.
constexpr double HALF_WEEK_S = GNSS_WEEK_SECONDS / 2;

// Difference brought into (-302400, 302400] (whole weeks at once, so a
// far-off or non-finite time cannot keep the loop going).
double wrap_week(double d) {
    // Example: d = 700000 gives floor(1002400 / 604800) = 1, so d becomes 95200; d = -400000 gives
    // floor(-97600 / 604800) = -1, so d becomes 204800.
    if (d > HALF_WEEK_S || d <= -HALF_WEEK_S)
        d -= GNSS_WEEK_SECONDS * std::floor((d + HALF_WEEK_S) / GNSS_WEEK_SECONDS);
    // The whole-week shift can land exactly on the open lower bound, e.g. d = -907200 becomes
    // -302400, so one more week moves it to 302400 and keeps the interval half-open.
    if (d <= -HALF_WEEK_S) d += GNSS_WEEK_SECONDS;
    return d;
}

// Per-system constants read by kepler_eval: gm sets the mean motion, we is the rotation rate used
// for the node and the GEO turn, and f scales the eccentricity clock term; sys and trace are
// copied out unchanged.
struct KepConst {
    double gm, we, f;
    uint16_t sys;
    int32_t trace;
    int32_t week_offset;  // subtracted from the GPS week (0 GPS/QZSS)
    double time_offset;   // subtracted from GPS seconds (BeiDou 14 s)
    bool normalise;       // bring the seconds into [0, 604800) first
};

// week_offset and time_offset are the inverses of what the *_make_alm builders add to a set's WEEK
// and T0E, so evaluating at a set's own reference gives tk = 0.
const KepConst kGps = {3.986005e14, 7.2921151467e-5, -4.442807633e-10, EPH_SV_SYS_GPS, 11000000, 0, 0.0, false};
const KepConst kQzss = {3.986005e14, 7.2921151467e-5, -4.442807633e-10, EPH_SV_SYS_QZSS, 12000000, 0, 0.0, false};
const KepConst kIrnss = {3.986005e14, 7.2921151467e-5, -4.442807633e-10, EPH_SV_SYS_IRNSS, 13000000, 1024, 0.0, true};
const KepConst kGal = {3.986004418e14, 7.2921151467e-5, -4.442807309e-10, EPH_SV_SYS_GAL, 14000000, 1024, 0.0, true};
const KepConst kBds = {3.986004418e14, 7.292115e-5, -4.442807309e-10, EPH_SV_SYS_BDS, 15000000, 1356, 14.0, true};

// System week and seconds of a GPS time.
void system_time(const KepConst& k, int32_t gps_week, double gps_sow, int32_t* week, double* sow) {
    // Example for BeiDou: GPS week 2000, sow 5 gives s = -9, n = -1, so s = 604791, the week
    // becomes 1999, and after the offset it is 643.
    double s = gps_sow - k.time_offset;
    int64_t w = gps_week;
    const double n = std::floor(s / GNSS_WEEK_SECONDS);
    // The bound keeps the cast to int64 in range; a NaN fails the test and is passed through
    // unnormalised. Without normalise, out-of-week seconds stay as given and week_diff in
    // kepler_eval absorbs them.
    if (k.normalise && std::fabs(n) < 1e9) {
        s -= n * GNSS_WEEK_SECONDS;
        w += static_cast<int64_t>(n);
    }
    // Saturated: weeks this far off match no set anyway.
    w -= k.week_offset;
    *week = static_cast<int32_t>(w < INT32_MIN ? INT32_MIN : (w > INT32_MAX ? INT32_MAX : w));
    *sow = s;
}

// bias is the af polynomial's value, drift its first derivative and rate its second derivative at
// dt.
struct ClockTerms {
    double bias, drift, rate;
};

// Clock polynomial at dt from T0C; with the clock flag the reading is
// corrected by the offset, which *shift receives.
ClockTerms clock_poly(double af0, double af1, double af2, double dt, int clk_flag, double* shift) {
    // Example: af0 = 1e-4, af1 = 1e-11, af2 = 0, dt = 100 gives bias 1.00001e-4 and drift 1e-11.
    ClockTerms c;
    c.rate = 2.0 * af2;
    c.drift = 2.0 * af2 * dt + af1;
    c.bias = (af2 * dt + af1) * dt + af0;
    *shift = 0.0;
    if (clk_flag) {
        // A second-order Taylor step evaluates the polynomial at dt minus the bias instead of
        // evaluating it again; drift is then moved to that corrected time as well.
        c.bias = c.bias - (c.drift + 0.5 * c.rate * c.bias) * c.bias;
        c.drift = c.drift - c.rate * c.bias;
        *shift = c.bias;
    }
    return c;
}

// Attitude is always set; yaw needs a controller and a sun position lookup that returns 0, and
// both use the GPS time, not the system time.
void finish_state(Eph_Control* ctl, Eph_SvState* st, int32_t gps_week, double gps_sow) {
    kx_eph_sv_attitude(st);
    if (ctl) {
        Eph_SunPos sun;
        if (kx_eph_sun_pos_cached(&ctl->sun_cache, gps_week, &sun, gps_sow) == 0) kx_eph_sv_yaw(st, &sun);
    }
}

// Returns -1 only when the Kepler denominator is zero, after sys, prn, week and tow have been
// written; otherwise it fills clock, position and velocity and returns 0.
template <typename T>
int kepler_eval(const KepConst& k, bool geo, Eph_Control* ctl, int32_t gps_week, int clk_flag, const T* e,
                Eph_SvState* st, int32_t* trace, double gps_sow) {
    if (trace) *trace = k.trace;
    int32_t week;
    double sow;
    system_time(k, gps_week, gps_sow, &week, &sow);
    st->sys = k.sys;
    st->prn = static_cast<uint16_t>(e->PRN);
    st->week = week;
    st->tow = sow;
    // Whole-week difference in seconds, so that dtc and tk stay continuous across a week change.
    // Example: one week after the set, sow 100 and T0C 604700 give dtc = 200.
    const double week_diff = (static_cast<double>(week) - e->WEEK) * GNSS_WEEK_SECONDS;
    const double dtc = wrap_week(week_diff + sow - e->T0C);
    double shift;
    const ClockTerms c = clock_poly(e->AF0, e->AF1, e->AF2, dtc, clk_flag, &shift);
    // The reported tow and the orbit time tk both use the clock-corrected time, so orbit and clock
    // refer to the same instant.
    st->tow = sow - shift;
    const double tk = wrap_week(week_diff + sow - shift - e->T0E);

    const double A = e->ROOTA * e->ROOTA;
    const double n = std::sqrt(k.gm / (A * A * A)) + e->DN;
    const double M = e->M0 + n * tk;
    const double ecc = e->E;
    // Fixed-point iteration of E = M + e sin E, with at most nine more passes; no convergence
    // failure is reported, and the last E is used as it stands.
    double E = M + ecc * std::sin(M);
    for (int i = 0; i < 9; ++i) {
        if (std::fabs(E - M - ecc * std::sin(E)) < 5e-12) break;
        E = M + ecc * std::sin(E);
    }
    const double sE = std::sin(E), cE = std::cos(E);
    const double den = 1.0 - ecc * cE;
    if (den == 0.0) return -1;
    // rel_rate is the time derivative of rel, because dE/dt = n / den.
    const double rel = k.f * ecc * e->ROOTA * sE;
    const double rel_rate = k.f * ecc * e->ROOTA * cE * n / den;
    st->clk_bias = c.bias + rel;
    st->clk_drift = c.drift + rel_rate;
    st->clk_drift_rate = c.rate;
    st->rel_clk = rel;
    st->rel_clk_rate = rel_rate;
    st->rel_clk_rate2 = 0.0;

    const double sq = std::sqrt(1.0 - ecc * ecc);
    // True anomaly from its sine and cosine, each divided by den.
    const double v = std::atan2(sq * sE / den, (cE - ecc) / den);
    const double phi = v + e->OMEGA;
    const double c2 = std::cos(2.0 * phi), s2 = std::sin(2.0 * phi);
    const double u = phi + e->CUC * c2 + e->CUS * s2;
    const double r = e->CRC * c2 + e->CRS * s2 + A * den;
    const double inc = e->I0 + e->CIC * c2 + e->CIS * s2 + e->IDOT * tk;
    // For a GEO set the node rate keeps its broadcast value, and the earth rotation is applied
    // afterwards by the rotation in the geo block.
    const double omdot = geo ? e->OMEGADOT : e->OMEGADOT - k.we;
    const double node = omdot * tk + e->OMEGA0 - k.we * e->T0E;
    const double cu = std::cos(u), su = std::sin(u), cn = std::cos(node), sn = std::sin(node);
    const double ci = std::cos(inc), si = std::sin(inc);
    const double xp = r * cu, yp = r * su;
    double pos[3] = {xp * cn - yp * ci * sn, xp * sn + yp * ci * cn, yp * si};

    // vdot is the rate of the true anomaly; kk = 2 vdot because the harmonic terms depend on 2
    // phi.
    const double vdot = n * sq / (den * den);
    const double kk = 2.0 * vdot;
    const double udot = vdot + kk * (e->CUS * c2 - e->CUC * s2);
    // The first term is A e sinE times dE/dt, the rate of A * den.
    const double rdot = A * ecc * sE * n / den + kk * (e->CRS * c2 - e->CRC * s2);
    const double idot = e->IDOT + kk * (e->CIS * c2 - e->CIC * s2);
    const double xpd = rdot * cu - yp * udot, ypd = rdot * su + xp * udot;
    // Derivative of the node and inclination rotation, which includes the omdot and idot terms.
    double vel[3] = {xpd * cn - xp * omdot * sn - ypd * ci * sn + yp * (idot * si * sn - omdot * ci * cn),
                     xpd * sn + xp * omdot * cn + ypd * ci * cn - yp * (idot * si * cn + omdot * ci * sn),
                     ypd * si + yp * idot * ci};
    if (geo) {
        // c5 and s5 tilt the frame about the x axis, then the angle we * tk turns it about z; each
        // velocity gets the extra term from differentiating that time-varying z turn.
        const double c5 = 0.9961946980917455, s5 = -0.08715574274765817;
        const double ph = k.we * tk, cp = std::cos(ph), sp = std::sin(ph);
        const double y1 = pos[1] * c5 + pos[2] * s5, z = pos[2] * c5 - pos[1] * s5;
        const double vy1 = vel[1] * c5 + vel[2] * s5, vz = vel[2] * c5 - vel[1] * s5;
        const double xg = pos[0], vxg = vel[0];
        pos[0] = xg * cp + y1 * sp;
        pos[1] = -xg * sp + y1 * cp;
        pos[2] = z;
        vel[0] = vxg * cp + vy1 * sp + k.we * (-xg * sp + y1 * cp);
        vel[1] = -vxg * sp + vy1 * cp + k.we * (-xg * cp - y1 * sp);
        vel[2] = vz;
    }
    // Acceleration is zeroed and is not flagged valid for the Kepler systems.
    for (int i = 0; i < 3; ++i) {
        st->pos[i] = pos[i];
        st->vel[i] = vel[i];
        st->acc[i] = 0.0;
    }
    st->valid = EPH_SV_VALID_POS_VEL | EPH_SV_VALID_CLOCK;
    finish_state(ctl, st, gps_week, gps_sow);
    return 0;
}

}  // namespace

// BeiDou PRNs 1 to 5 and 59 to 63 take the GEO branch in kepler_eval.
bool kx_eph_bds_is_geo(int prn) { return (prn >= 1 && prn <= 5) || (prn >= 59 && prn <= 63); }

int kx_eph_gps_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow) {
    const auto* e = static_cast<const GPS_KXEPH*>(rec);
    // Issue of data, accuracy and health are filled before kepler_eval, so they are set even when
    // kepler_eval returns -1.
    st->iode = e->IODE;
    st->iodc = st->iod_ref = e->IODC;
    st->ura = e->DURA;
    st->health = kx_eph_gps_health(e);
    return kepler_eval(kGps, false, ctl, week, clk_flag, e, st, trace, sow);
}

int kx_eph_qzss_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                     double sow) {
    const auto* e = static_cast<const QZSS_KXEPH*>(rec);
    st->iode = e->IODE;
    st->iodc = st->iod_ref = e->IODC;
    st->ura = e->DURA;
    st->health = kx_eph_qzss_health(e);
    return kepler_eval(kQzss, false, ctl, week, clk_flag, e, st, trace, sow);
}

int kx_eph_irnss_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                      double sow) {
    const auto* e = static_cast<const IRNSS_KXEPH*>(rec);
    // IRNSS supplies IODEC for iode and IODEC_C for both iodc and iod_ref.
    st->iode = e->IODEC;
    st->iodc = st->iod_ref = e->IODEC_C;
    st->ura = e->DURA;
    st->health = kx_eph_irnss_health(e);
    return kepler_eval(kIrnss, false, ctl, week, clk_flag, e, st, trace, sow);
}

int kx_eph_gal_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow) {
    const auto* e = static_cast<const GAL_KXEPH*>(rec);
    // Galileo has a single IODNAV, which fills all three issue-of-data fields.
    st->iode = st->iodc = st->iod_ref = e->IODNAV;
    st->ura = e->DSISA;
    st->health = kx_eph_gal_health(e);
    return kepler_eval(kGal, false, ctl, week, clk_flag, e, st, trace, sow);
}

int kx_eph_bds_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow) {
    const auto* e = static_cast<const BDS_KXEPH*>(rec);
    st->iode = st->iodc = st->iod_ref = e->IOD;
    st->ura = e->DURA;
    st->health = kx_eph_bds_health(e);
    // Whether the set is GEO follows from the PRN alone.
    return kepler_eval(kBds, kx_eph_bds_is_geo(e->PRN), ctl, week, clk_flag, e, st, trace, sow);
}

int kx_eph_sbas_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                     double sow) {
    const auto* e = static_cast<const SBAS_KXEPH*>(rec);
    if (trace) *trace = 17000000;
    st->sys = EPH_SV_SYS_SBAS;
    st->prn = static_cast<uint16_t>(e->PRN);
    st->week = week;
    st->iode = st->iodc = st->iod_ref = e->IODN;
    st->ura = e->DURA;
    st->health = kx_eph_sbas_health(e);
    // The reference time is DOW days plus T0 into the set's week; the difference is wrapped like
    // dtc in kepler_eval.
    const double dt = wrap_week((static_cast<double>(week) - e->WEEK) * GNSS_WEEK_SECONDS + sow -
                                (static_cast<double>(e->DOW) * 86400.0 + e->T0));
    // The clock is linear with no second-order term, so the correction below reduces to bias -
    // drift * bias.
    ClockTerms c{e->AF0 + e->AF1 * dt, e->AF1, 0.0};
    double t = dt;
    st->tow = sow;
    if (clk_flag) {
        c.bias = c.bias - (c.drift + 0.5 * c.rate * c.bias) * c.bias;
        c.drift = c.drift - c.rate * c.bias;
        st->tow = sow - c.bias;
        // Position uses the corrected time t, while tow holds the corrected seconds.
        t = dt - c.bias;
    }
    st->clk_bias = c.bias;
    st->clk_drift = c.drift;
    st->clk_drift_rate = 0.0;
    const double p[3] = {e->X, e->Y, e->Z}, v[3] = {e->XDOT, e->YDOT, e->ZDOT};
    const double a[3] = {e->XDOTDOT, e->YDOTDOT, e->ZDOTDOT};
    for (int i = 0; i < 3; ++i) {
        // Quadratic propagation from the set's state. Example: t = 10 gives X + 10 XDOT + 50
        // XDOTDOT.
        st->pos[i] = p[i] + v[i] * t + 0.5 * a[i] * t * t;
        st->vel[i] = v[i] + a[i] * t;
        st->acc[i] = a[i];
    }
    st->rel_clk = st->rel_clk_rate = st->rel_clk_rate2 = 0.0;
    // Unlike the Kepler systems, SBAS flags the acceleration valid, because it comes from the set.
    st->valid = EPH_SV_VALID_POS_VEL | EPH_SV_VALID_CLOCK | EPH_SV_VALID_ACC;
    finish_state(ctl, st, week, sow);
    return 0;
}

// ------------------------------------------------------------ almanac builders
namespace {

// Evaluates with no controller, so there is no yaw, with clk_flag 0 and no trace; a nonzero result
// from eval is returned unchanged, otherwise state_to_kep turns the position and velocity into the
// almanac.
int make_alm(EphEval eval, void* rec, int32_t week, double sow, char letter, int32_t prn, Eph_Almanac* alm) {
    Eph_SvState st;
    std::memset(&st, 0, sizeof st);
    const int rc = eval(nullptr, week, 0, rec, &st, nullptr, sow);
    if (rc) return rc;
    return state_to_kep(week, letter, prn, st.pos, st.vel, alm, sow);
}

// Week and seconds with the seconds in [0, 604800).
void norm_time(int32_t& week, double& sow) {
    // Example: BeiDou T0E 604795 plus 14 gives 604809, so n = 1, s = 9 and the week goes up by
    // one. Here n is not bounded as it is in system_time.
    const double n = std::floor(sow / GNSS_WEEK_SECONDS);
    sow -= n * GNSS_WEEK_SECONDS;
    week += static_cast<int32_t>(n);
}

}  // namespace

int kx_eph_gps_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const GPS_KXEPH*>(rec);
    // GPS and QZSS have zero offsets, so the set's WEEK and T0E are passed straight through.
    return make_alm(kx_eph_gps_eval, const_cast<void*>(rec), e->WEEK, e->T0E, 'G', e->PRN, alm);
}
int kx_eph_qzss_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const QZSS_KXEPH*>(rec);
    return make_alm(kx_eph_qzss_eval, const_cast<void*>(rec), e->WEEK, e->T0E, 'J', e->PRN, alm);
}
int kx_eph_irnss_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const IRNSS_KXEPH*>(rec);
    // Adding 1024 undoes the week_offset that system_time subtracts, so the evaluation lands on
    // the set's own week.
    int32_t w = e->WEEK + 1024;
    double s = e->T0E;
    norm_time(w, s);
    return make_alm(kx_eph_irnss_eval, const_cast<void*>(rec), w, s, 'I', e->PRN, alm);
}
int kx_eph_gal_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const GAL_KXEPH*>(rec);
    int32_t w = e->WEEK + 1024;
    double s = e->T0E;
    norm_time(w, s);
    return make_alm(kx_eph_gal_eval, const_cast<void*>(rec), w, s, 'E', e->PRN, alm);
}
int kx_eph_bds_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const BDS_KXEPH*>(rec);
    int32_t w = e->WEEK + 1356;
    // Adding 14 undoes the time_offset; norm_time carries any overflow past the week's end into
    // the week.
    double s = e->T0E + 14.0;
    norm_time(w, s);
    return make_alm(kx_eph_bds_eval, const_cast<void*>(rec), w, s, 'C', e->PRN, alm);
}
int kx_eph_sbas_make_alm(const void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const SBAS_KXEPH*>(rec);
    // At this reference time dt is 0, so the almanac comes from the set's X, Y, Z and its
    // velocities.
    return make_alm(kx_eph_sbas_eval, const_cast<void*>(rec), e->WEEK, static_cast<double>(e->DOW) * 86400.0 + e->T0,
                    'S', e->PRN, alm);
}
int kx_eph_glo_make_alm(void* rec, Eph_Almanac* alm) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    // The GLONASS evaluator writes to the set's integration cache, so this builder takes a
    // non-const record.
    return make_alm(kx_eph_glo_eval, rec, e->WEEK, e->TOEC, 'R', e->SV_NUMBER, alm);
}
