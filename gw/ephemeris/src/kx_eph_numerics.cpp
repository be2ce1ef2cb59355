// Kepler functions, element conversions, Chebyshev fits and Earth rotation.
#include "ephemeris/kx_eph_numerics.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ephemeris/kx_eph_result.h"
#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter_core/kx_packed.h"

// n = sqrt(GM / a³).
double kep_mean_motion(double a, double gm) { return std::sqrt(gm / (a * a * a)); }

// Solves E - e·sin E = M with a fixed gain 1 + e·cos M in place of the Newton derivative. It stops
// once the step is at most 1e-12 or after 201 passes. Without convergence, the last E is still
// returned. For e = 0, the first pass gives E = M.
double kep_solve(double e, double M, double* sin_e, double* cos_e) {
    const double k = 1.0 + e * std::cos(M);
    double E = M;
    for (int i = 0; i < 201; ++i) {
        const double d = M - (E - e * std::sin(E));
        E += k * d;
        if (std::fabs(d) <= 1e-12) break;
    }
    if (sin_e) *sin_e = std::sin(E);
    if (cos_e) *cos_e = std::cos(E);
    return E;
}

double kep_radius(double a, double e, double cos_e) { return a * (1.0 - e * cos_e); }

double kep_true_anomaly(double e, double sin_e, double cos_e) {
    return std::atan2(sin_e * std::sqrt(1.0 - e * e), cos_e - e);
}

// Propagates from the almanac time. The node is turned by Earth rotation as well as its own drift,
// so pos comes out in Earth-fixed axes. The call always returns 0.
int kep_eval_pos(const Eph_Almanac* alm, int32_t week, double sow, double pos[3]) {
    const double dt = (static_cast<double>(week) - alm->week) * GNSS_WEEK_SECONDS + sow - alm->time;
    const double n = kep_mean_motion(alm->a, KX_EPH_GM);
    double se, ce;
    kep_solve(alm->e, alm->M + n * dt, &se, &ce);
    const double r = kep_radius(alm->a, alm->e, ce);
    const double node = (alm->node_rate - KX_EPH_OMEGA_E) * dt + alm->node - KX_EPH_OMEGA_E * alm->time;
    const double u = kep_true_anomaly(alm->e, se, ce) + alm->omega;
    const double cu = std::cos(u), su = std::sin(u), cn = std::cos(node), sn = std::sin(node);
    const double ci = std::cos(alm->i), si = std::sin(alm->i);
    pos[0] = r * (cu * cn - su * ci * sn);
    pos[1] = r * (cu * sn + su * ci * cn);
    pos[2] = r * su * si;
    return 0;
}

// Osculating elements from r and v. Failures print r and v with a code and return 1, leaving
// outputs already written as they are.
int xtokep(const double r[3], const double v[3], double gm, double* a, double* e, double* node, double* incl,
           double* omega, double* M, double* period, double* t_perigee, double* node_rate) {
    double h[3];
    gnss::cross3(r, v, h);
    const double hn = gnss::norm3(h);
    auto fail = [&](int which) {
        std::printf(" Error %d in xtokep %.3lf %.3lf %.3lf %.3lf %.3lf %.3lf\n", which, r[0], r[1], r[2], v[0], v[1],
                    v[2]);
        std::fflush(stdout);
        return 1;
    };
    if (!(hn > 0.0)) return fail(0);
    // When the horizontal part of h is at most 1 in summed magnitude, the orbit is taken as
    // equatorial and the node is set to 0.
    const double om = std::fabs(h[0]) + std::fabs(h[1]) > 1.0 ? std::atan2(h[0], -h[1]) : 0.0;
    const double inc = std::atan2(std::sqrt(h[0] * h[0] + h[1] * h[1]), h[2]);
    *node = om;
    *incl = inc;
    const double rn = gnss::norm3(r);
    const double v2 = gnss::dot3(v, v);
    // Vis-viva: a = GM·r / (2GM - r·v²).
    const double sa = gm * rn / (2.0 * gm - rn * v2);
    *a = sa;
    double e2 = 1.0 - hn * hn / (sa * gm);
    // A circular orbit can give a negative square at the rounding level.
    if (e2 < 0.0 && e2 > -1e-10) e2 = 0.0;
    if (e2 < 0.0) return fail(1);
    const double ee = std::sqrt(e2);
    *e = ee;
    double se = 0.0, ce = 1.0;
    if (ee > 0.0) {
        if (sa * gm <= 0.0) return fail(2);
        // With E the eccentric anomaly, sin E = r·v / (e·sqrt(a·GM)) and cos E = (1 - r/a) / e. A
        // circular orbit keeps E = 0.
        se = gnss::dot3(r, v) / (ee * std::sqrt(sa * gm));
        ce = (1.0 - rn / sa) / ee;
    }
    const double den = 1.0 - ee * ce;
    const double nu = std::atan2(std::sqrt(1.0 - e2) * se / den, (ce - ee) / den);
    const double so = std::sin(om), co = std::cos(om), si = std::sin(inc), ci = std::cos(inc);
    // Argument of latitude from the position in the orbit plane. Subtracting the true anomaly
    // gives the argument of perigee.
    const double u = std::atan2(-r[0] * so * ci + r[1] * co * ci + r[2] * si, r[0] * co + r[1] * so);
    *omega = u - nu;
    // Kepler's equation gives the mean anomaly from E.
    const double mm = std::atan2(se, ce) - ee * se;
    *M = mm;
    const double n = std::sqrt(gm / (sa * sa * sa));
    *period = KX_EPH_TWO_PI / n;
    *t_perigee = -mm / n;
    // Node drift scales with n, (GNSS_WGS84_A/a)², cos i and 1/(1-e²)², with the constant as
    // written.
    const double q = GNSS_WGS84_A / sa;
    *node_rate = n * (-0.00324789) * q * q * 0.5 / ((1.0 - e2) * (1.0 - e2)) * ci;
    return 0;
}

namespace {

// Earth-fixed state at GPS seconds of week to inertial axes of the week start.
void ecef_to_inertial(const double pos[3], const double vel[3], double sow, double r[3], double v[3]) {
    // Rotates about z by ω_E·sow. The velocity gains the ω × r term of the rotating frame.
    const double th = std::fmod(KX_EPH_OMEGA_E * sow, KX_EPH_TWO_PI);
    const double c = std::cos(th), s = std::sin(th);
    r[0] = pos[0] * c - pos[1] * s;
    r[1] = pos[0] * s + pos[1] * c;
    r[2] = pos[2];
    v[0] = vel[0] * c - vel[1] * s - KX_EPH_OMEGA_E * r[1];
    v[1] = vel[0] * s + vel[1] * c + KX_EPH_OMEGA_E * r[0];
    v[2] = vel[2];
}

}  // namespace

// On an xtokep failure, its code is returned and the almanac keeps whatever elements were already
// written.
int state_to_kep(int32_t week, char sys_letter, int32_t prn, const double pos[3], const double vel[3], Eph_Almanac* alm,
                 double sow) {
    double r[3], v[3], period, tp;
    ecef_to_inertial(pos, vel, sow, r, v);
    const int rc = xtokep(r, v, KX_EPH_GM, &alm->a, &alm->e, &alm->node, &alm->i, &alm->omega, &alm->M, &period, &tp,
                          &alm->node_rate);
    if (rc) return rc;
    alm->week = week;
    alm->time = sow;
    alm->flags = 0;
    alm->reserved1 = 0.0;
    alm->reserved3 = 0.0;
    alm->sys_letter = sys_letter;
    const char* p = std::strchr(GNSS_SYS_LETTER, sys_letter);
    // The system index is the letter's position in GNSS_SYS_LETTER. A zero letter is excluded
    // first, since strchr would otherwise match the terminator; any unmatched letter gives 255.
    alm->gnss = (sys_letter && p) ? static_cast<uint8_t>(p - GNSS_SYS_LETTER) : 255;
    alm->reserved0[0] = alm->reserved0[1] = 0;
    alm->prn = prn;
    return kep_to_ephem(alm);
}

// Derives the node crossing from the elements. The crossing lies -(ω + M)/n from the reference
// time, and its longitude is wrapped into [0, 2π).
int kep_to_ephem(Eph_Almanac* alm) {
    const double n = std::sqrt(KX_EPH_GM / (alm->a * alm->a * alm->a));
    const double t_node = -(alm->omega + alm->M) / n;
    double lon = (alm->node_rate - KX_EPH_OMEGA_E) * t_node + alm->node - KX_EPH_OMEGA_E * alm->time;
    lon = std::fmod(lon, KX_EPH_TWO_PI);
    if (lon < 0.0) lon += KX_EPH_TWO_PI;
    alm->node_lon = lon;
    alm->period = KX_EPH_TWO_PI / n;
    alm->node_shift = (alm->node_rate - KX_EPH_OMEGA_E) * alm->period;
    alm->node_week = alm->week;
    // A negative crossing time is moved forward by whole weeks. For time 100 and t_node -1000, t =
    // -900 becomes 603900 with node_week one less. A non-finite t is stored as is.
    double t = alm->time + t_node;
    if (t < 0.0 && std::isfinite(t)) {
        const double w = std::ceil(-t / GNSS_WEEK_SECONDS);
        t += w * GNSS_WEEK_SECONDS;
        alm->node_week -= static_cast<int32_t>(w);
    }
    alm->node_time = t;
    return 0;
}

// Writes out[3..9] only. It ignores the xtokep result and discards period and perigee time.
void glo_state_to_kep(int32_t, char, int32_t, const double pos[3], const double vel[3], double out[10], double sow) {
    double r[3], v[3];
    ecef_to_inertial(pos, vel, sow, r, v);
    double period, tp;
    xtokep(r, v, KX_EPH_GM, &out[3], &out[4], &out[5], &out[6], &out[7], &out[8], &period, &tp, &out[9]);
}

// Builds and inverts in place the packed normal matrix, with (r, c) for r ≤ c at c(c+1)/2 + r.
// Only the first nodes - left_out nodes are used.
int cheb_fit_normals(int n, int nodes, int left_out, int kind, double* normal, double* design, double x_scale,
                     double* second) {
    const int m = n + 1;
    const int used = nodes - left_out;
    std::memset(normal, 0, sizeof(double) * m * (m + 1) / 2);
    std::vector<double> t(m), td(m);
    const double wd = 1.0 / x_scale;
    int row = 0;
    for (int j = 0; j < used; ++j) {
        // Node j sits at tau = 2/(nodes-1)·(j - nodes/2). For nodes = 5 this gives -1, -0.5, 0,
        // 0.5, 1.
        const double tau = 2.0 / (nodes - 1) * (j - nodes / 2);
        if (kind == 2) {
            cheb_td(n, t.data(), td.data(), tau);
        } else {
            cheb_t(n, t.data(), tau);
        }
        std::memcpy(design + static_cast<size_t>(row++) * m, t.data(), sizeof(double) * m);
        for (int c = 0; c < m; ++c)
            for (int r = 0; r <= c; ++r) normal[c * (c + 1) / 2 + r] += t[r] * t[c];
        // Kind 2 interleaves a derivative row, scaled by 1/x_scale, after each value row. design
        // must then hold twice as many rows.
        if (kind == 2) {
            double* drow = design + static_cast<size_t>(row++) * m;
            for (int k = 0; k < m; ++k) drow[k] = td[k] * wd;
            for (int c = 0; c < m; ++c)
                for (int r = 0; r <= c; ++r) normal[c * (c + 1) / 2 + r] += drow[r] * drow[c];
        }
    }
    ptrinv(m, normal);
    // Each row k of second is column k of the inverse, reduced to degrees 0..k, divided by its
    // diagonal. cheb_fit uses it to carry a change of coefficient k into the lower ones.
    if (second) {
        // Full copy of the inverse, reduced degree by degree.
        std::vector<double> w(static_cast<size_t>(m) * m);
        for (int c = 0; c < m; ++c)
            for (int r = 0; r < m; ++r)
                w[c * m + r] = r <= c ? normal[c * (c + 1) / 2 + r] : normal[r * (r + 1) / 2 + c];
        for (int k = n; k >= 0; --k) {
            const double dkk = w[k * m + k];
            for (int i = 0; i <= k; ++i) second[k * m + i] = dkk != 0.0 ? w[k * m + i] / dkk : 0.0;
            for (int i = k + 1; i < m; ++i) second[k * m + i] = 0.0;
            // Schur step removing coefficient k.
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < k; ++i)
                    if (dkk != 0.0) w[j * m + i] -= w[k * m + i] * w[j * m + k] / dkk;
        }
    }
    return 0;
}

// Least-squares fit with one refinement pass. samples is overwritten: on return it holds the
// residuals of the stored coefficients.
int cheb_fit(int n, int nodes, int left_out, int kind, const double* inv_normal, const double* design, double x_scale,
             double q, double* samples, double* coefs, double* sigma, double* rms_value, double* rms_rate,
             const double* second) {
    const int m = n + 1;
    const int rows = (nodes - left_out) * (kind == 2 ? 2 : 1);
    std::vector<double> g, c, dc;
    try {
        g.assign(m, 0.0);
        c.assign(m, 0.0);
        dc.assign(m, 0.0);
    } catch (...) {
        // Allocation failure returns before samples is touched.
        return KX_EPH_NO_MEMORY;
    }
    const double wd = 1.0 / x_scale;
    // Derivative samples are scaled to match the scaled design rows.
    if (kind == 2)
        for (int r = 1; r < rows; r += 2) samples[r] *= wd;
    auto atb = [&](const double* y, double* out) {
        for (int k = 0; k < m; ++k) out[k] = 0.0;
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < m; ++k) out[k] += design[static_cast<size_t>(r) * m + k] * y[r];
    };
    auto sub_ac = [&](const double* cc) {
        for (int r = 0; r < rows; ++r) {
            double s = 0.0;
            for (int k = 0; k < m; ++k) s += design[static_cast<size_t>(r) * m + k] * cc[k];
            samples[r] -= s;
        }
    };
    atb(samples, g.data());
    ptr_mat_vec(m, inv_normal, g.data(), c.data());
    sub_ac(c.data());
    // s is the residual sum of squares after the first solve. s - g·dc is the sum after adding the
    // refinement dc.
    double s = 0.0;
    for (int r = 0; r < rows; ++r) s += samples[r] * samples[r];
    atb(samples, g.data());
    ptr_mat_vec(m, inv_normal, g.data(), dc.data());
    double gdc = 0.0;
    for (int k = 0; k < m; ++k) {
        c[k] += dc[k];
        gdc += g[k] * dc[k];
    }
    const int f = rows - m;
    // Degrees of freedom are rows - m; with none left, sigma is 0.
    const double sig = f > 0 ? std::sqrt(std::fmax(s - gdc, 0.0) / f) : 0.0;
    // From the highest degree down, each coefficient is rounded to a multiple of q and the lower
    // ones absorb the change. For q = 0.01, 0.123 becomes 0.12 with d = -0.003. d also goes into
    // dc, so the residuals reflect the rounded set.
    if (second && q > 0.0) {
        for (int k = n; k >= 0; --k) {
            const double nv = std::floor(c[k] / q + 0.5) * q;
            const double d = nv - c[k];
            c[k] = nv;
            dc[k] += d;
            for (int i = 0; i < k; ++i) {
                c[i] += second[k * m + i] * d;
                dc[i] += second[k * m + i] * d;
            }
        }
    }
    sub_ac(dc.data());
    // Kind 2 rescales rate residuals back and gives separate RMS values for value and rate rows.
    // Otherwise both RMS outputs follow sigma and 0.
    if (kind == 2) {
        double sv = 0.0, sr = 0.0;
        const int pts = rows / 2;
        for (int r = 0; r < rows; r += 2) {
            samples[r + 1] *= x_scale;
            sv += samples[r] * samples[r];
            sr += samples[r + 1] * samples[r + 1];
        }
        if (rms_value) *rms_value = pts > 0 ? std::sqrt(sv / pts) : 0.0;
        if (rms_rate) *rms_rate = pts > 0 ? std::sqrt(sr / pts) : 0.0;
    } else {
        if (rms_value) *rms_value = sig;
        if (rms_rate) *rms_rate = 0.0;
    }
    if (sigma) *sigma = sig;
    std::memcpy(coefs, c.data(), sizeof(double) * m);
    return 0;
}

// Derivatives with respect to tau become time rates by dividing by half_span, and by half_span²
// for the second derivative.
int cheb_eval_xyz(int n, const double* const coefs[3], double pos[3], double vel[3], double tau, double half_span,
                  double acc[3]) {
    double v[3], d1[3], d2[3];
    cheb_eval_multi(n, 3, coefs, v, d1, d2, tau);
    for (int i = 0; i < 3; ++i) {
        if (pos) pos[i] = v[i];
        if (vel) vel[i] = d1[i] / half_span;
        if (acc) acc[i] = d2[i] / (half_span * half_span);
    }
    return 0;
}

int cheb_eval_1(int n, const double* coefs, double* value, double* rate, double* rate2, double tau, double half_span) {
    double v, d1, d2;
    cheb_eval_multi(n, 1, &coefs, &v, &d1, &d2, tau);
    if (value) *value = v;
    if (rate) *rate = d1 / half_span;
    if (rate2) *rate2 = d2 / (half_span * half_span);
    return 0;
}

namespace {
// Angle ω_E·t folded into [0, 2π).
double rot_angle(double t) {
    double th = std::fmod(KX_EPH_OMEGA_E * t, KX_EPH_TWO_PI);
    if (th < 0.0) th += KX_EPH_TWO_PI;
    return th;
}
}  // namespace

// Turns x and y by +θ in place; z is unchanged.
void earth_rot_pos(double pos[3], double t) {
    const double th = rot_angle(t), c = std::cos(th), s = std::sin(th);
    const double x = pos[0], y = pos[1];
    pos[0] = x * c - y * s;
    pos[1] = x * s + y * c;
}

// Turns by -θ, the opposite sense to earth_rot_pos. Velocity uses the already turned position, and
// acceleration adds the Coriolis and centrifugal terms. acc is only touched when vel is given.
void earth_rot_pva(double pos[3], double vel[3], double acc[3], double t) {
    const double w = KX_EPH_OMEGA_E;
    const double th = rot_angle(t), c = std::cos(th), s = std::sin(th);
    const double x = pos[0], y = pos[1];
    pos[0] = x * c + y * s;
    pos[1] = -x * s + y * c;
    if (!vel) return;
    const double rx = vel[0] * c + vel[1] * s, ry = -vel[0] * s + vel[1] * c;
    vel[0] = rx + w * pos[1];
    vel[1] = ry - w * pos[0];
    if (!acc) return;
    const double ax = acc[0], ay = acc[1];
    acc[0] = ax * c + ay * s + 2.0 * w * ry - w * w * pos[0];
    acc[1] = -ax * s + ay * c - 2.0 * w * rx - w * w * pos[1];
}
