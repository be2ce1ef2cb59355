// GLONASS evaluator: numerical integration of the PZ-90 equations of motion
// from the broadcast state, continued from the set's integration cache.
#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_check.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_calendar.h"

// Derivative of the six-element state (position then velocity). The first three entries are the
// velocities. x and y get f times their position plus a cross term in the other velocity
// component, z uses its own coefficient without the constant in f, and each gets the set's fixed
// acceleration. The time argument is ignored, and the result is always 0.
int glo_deriv(const double y[6], const double acc[3], double, double dy[6]) {
    const double r2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
    const double r = std::sqrt(r2);
    const double c = 5.0 * y[2] * y[2] / r2;
    const double e = -26332671177.69 / (r2 * r2 * r);
    const double b = -398600.44 / (r2 * r);
    const double f = (1.0 - c) * e + b + 5.3174941173225e-9;
    dy[0] = y[3];
    dy[1] = y[4];
    dy[2] = y[5];
    dy[3] = 0.0001458423 * y[4] + f * y[0] + acc[0];
    dy[4] = f * y[1] - 0.0001458423 * y[3] + acc[1];
    dy[5] = ((3.0 - c) * e + b) * y[2] + acc[2];
    return 0;
}

namespace {

// too_small treats a step as vanishing when |h| <= |t| * TINY, so the limit scales with the
// current time.
constexpr double TINY = 1.7763568394002505e-15;  // 2^-49

// One classical Runge-Kutta step of h from y (derivative f0 given) into out.
void rk4(const double y[6], const double f0[6], double h, const double acc[3], double out[6], GLO_INTEG_CACHE* ws) {
    // ws->stage_sum accumulates f0 + 2 k2 + 2 k3, and ws->stage_arg is left with the last stage
    // argument, so every call overwrites both cache fields.
    double k[6], arg[6];
    double* sum = ws->stage_sum;
    for (int i = 0; i < 6; ++i) {
        sum[i] = f0[i];
        arg[i] = y[i] + 0.5 * h * f0[i];
    }
    glo_deriv(arg, acc, 0, k);
    for (int i = 0; i < 6; ++i) {
        sum[i] += 2.0 * k[i];
        arg[i] = y[i] + 0.5 * h * k[i];
    }
    glo_deriv(arg, acc, 0, k);
    for (int i = 0; i < 6; ++i) {
        sum[i] += 2.0 * k[i];
        arg[i] = y[i] + h * k[i];
    }
    glo_deriv(arg, acc, 0, k);
    // out = y + h / 6 * (k1 + 2 k2 + 2 k3 + k4), with k1 = f0.
    for (int i = 0; i < 6; ++i) out[i] = y[i] + h / 6.0 * (sum[i] + k[i]);
    std::memcpy(ws->stage_arg, arg, sizeof arg);
}

}  // namespace

// Start from (t, y) with f = hist[4] = f(t, y): three steps of h (history
// f0..f3 in hist[1..4], the last one evaluated after acceptance) and one
// step of 3h; the three-step state goes to corrected, the 3h one to predicted.
static void glo_ode_start(double t, const double y[6], double h, const double acc[3], GLO_INTEG_CACHE* ws) {
    // The caller must have written f(t, y) into hist[4]. The three h steps are compared with one
    // 3h step from the same y, and glo_ode_integrate scales their difference by 0.0125 as the
    // error of a start.
    double f0[6], cur[6], nxt[6];
    std::memcpy(f0, ws->hist[4], sizeof f0);
    std::memcpy(ws->stage_start, y, sizeof cur);
    std::memcpy(cur, y, sizeof cur);
    std::memcpy(ws->hist[1], f0, sizeof f0);
    for (int s = 0; s < 3; ++s) {
        double fs[6];
        if (s == 0) {
            std::memcpy(fs, f0, sizeof fs);
        } else {
            // The time passed here is ignored by glo_deriv.
            glo_deriv(cur, acc, t + s * h, fs);
            std::memcpy(ws->hist[1 + s], fs, sizeof fs);
        }
        rk4(cur, fs, h, acc, nxt, ws);
        std::memcpy(cur, nxt, sizeof cur);
    }
    std::memcpy(ws->corrected, cur, sizeof cur);
    // This second rk4 call overwrites the stage fields left by the three-step pass.
    rk4(y, f0, 3.0 * h, acc, ws->predicted, ws);
}

// Needs hist[1..4] to hold f at four points spaced by h and ending at (t, y). The Adams-Bashforth
// predictor feeds a single derivative evaluation into the Adams-Moulton corrector.
static void glo_abm4_step(const double y[6], double h, const double acc[3], GLO_INTEG_CACHE* ws) {
    double(*f)[6] = ws->hist;  // f[4] = f(n), f[3] = f(n-1), ...
    double fp[6];
    for (int i = 0; i < 6; ++i)
        ws->predicted[i] = y[i] + h / 24.0 * (55 * f[4][i] - 59 * f[3][i] + 37 * f[2][i] - 9 * f[1][i]);
    glo_deriv(ws->predicted, acc, 0, fp);
    for (int i = 0; i < 6; ++i) ws->corrected[i] = y[i] + h / 24.0 * (9 * fp[i] + 19 * f[4][i] - 5 * f[3][i] + f[2][i]);
}

// Always returns 0 and reports through *status: 5 when already at target, 0 when target is reached
// or the start step is too small, 1 when stopping one step short with a usable history, 2 when
// more than 500 evaluations are used, and 3 when halving makes the step too small.
int glo_ode_integrate(double* t, double y[6], double* h, int32_t* status, double target, const double acc[3],
                      GLO_INTEG_CACHE* ws) {
    if (*t == target) {
        *status = 5;
        return 0;
    }
    int evals = 0;
    // The comparison follows the direction of integration given by the sign of h.
    auto reached = [&](double tt) { return *h > 0 ? tt >= target : tt <= target; };
    auto too_small = [&](double hh) { return std::fabs(hh) <= std::fabs(*t) * TINY; };
    // Start with step choice; false when the step has become too small.
    auto start_choice = [&]() {
        const double h_old = *h;
        // A start covers 3h, so a third of the remaining interval keeps it from overshooting.
        // Example: 30 s left and |h| = 20 give hn = 10.
        double hn = std::fmin(std::fmin(std::fabs(target - *t) / 3.0, GLO_MAX_STEP), std::fabs(*h));
        hn = target >= *t ? hn : -hn;
        if (too_small(hn)) {
            *h = h_old;
            return false;
        }
        *h = hn;
        glo_ode_start(*t, y, *h, acc, ws);
        evals += 13;
        ws->step_kind = 0;
        return true;
    };
    // Status 1 means the previous call left hist and h valid at (t, y), so the multistep method
    // continues without restarting.
    if (*status == 1) {
        glo_abm4_step(y, *h, acc, ws);
        evals += 2;
        ws->step_kind = 1;
    } else {
        glo_deriv(y, acc, *t, ws->hist[4]);
        ++evals;
        if (!start_choice()) {
            *status = 0;
            return 0;
        }
    }
    while (evals <= 500) {
        double eps[6], m = 0.0, ymax = 0.0;
        const double* cand = ws->corrected;
        for (int i = 0; i < 6; ++i) {
            // 0.0125 scales the start's two-result difference and -19/270 the predictor-corrector
            // difference; step_kind selects which one applies.
            eps[i] = ws->step_kind == 0 ? (ws->corrected[i] - ws->predicted[i]) * 0.0125
                                        : (ws->corrected[i] - ws->predicted[i]) * (-19.0 / 270.0);
            m = std::fmax(m, std::fabs(eps[i]));
            ymax = std::fmax(ymax, std::fabs(cand[i]));
        }
        std::memcpy(ws->error, eps, sizeof eps);
        // An absolute tolerance plus a part relative to the largest state component; the negated
        // test also rejects a NaN error.
        const double z = GLO_ABS_TOL + 2.220446049250313e-15 * ymax;
        if (!(m < z)) {
            *h *= 0.5;
            if (too_small(*h)) {
                *status = 3;
                return 0;
            }
            // Halving changes the spacing of the history, so a fresh start from the current point
            // is required.
            glo_ode_start(*t, y, *h, acc, ws);  // history restarts at the current point
            evals += 13;
            ws->step_kind = 0;
            continue;
        }
        const double adv = ws->step_kind == 0 ? 3.0 * *h : *h;
        // The accepted state adds the error estimate to the corrected value.
        for (int i = 0; i < 6; ++i) y[i] = cand[i] + eps[i];
        *t += adv;
        ws->integ_time = *t;
        // After an ABM step the oldest derivative is dropped. After a start, hist[1..3] already
        // hold f at t, t+h and t+2h, so writing hist[4] completes the four values.
        if (ws->step_kind == 1) std::memmove(ws->hist[0], ws->hist[1], sizeof(double) * 6 * 4);
        glo_deriv(y, acc, *t, ws->hist[4]);
        ++evals;
        // When the error is at most 2% of the tolerance, h doubles, and the new spacing forces
        // another start.
        if (m <= 0.02 * z) {
            *h *= 2.0;
            if (reached(*t)) {
                *status = 0;
                return 0;
            }
            if (!start_choice()) {
                *status = 0;
                return 0;
            }
            continue;
        }
        // The function stops short of the target instead of stepping past it, and the caller's
        // final approach covers what remains.
        if (reached(*t + *h)) {
            *status = too_small(*h) ? 0 : 1;
            return 0;
        }
        glo_abm4_step(y, *h, acc, ws);
        evals += 2;
        ws->step_kind = 1;
    }
    *status = 2;
    return 0;
}

int kx_eph_glo_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow) {
    auto* e = static_cast<GLO_KXEPH*>(rec);
    if (trace) *trace = 18000000;
    st->tow = sow;
    st->week = week;
    st->sys = EPH_SV_SYS_GLO;
    st->prn = static_cast<uint16_t>(e->SV_NUMBER);
    st->valid = 0;
    if (!(std::fabs(sow) < 1e9)) return -2;  // not a time near any set
    // +0.005 in the truncation makes a time within 5 ms below a day boundary count as the next day
    // with a small negative sod. Example: s = 86399.996 gives sod = -0.004.
    const double s = sow + 10800.0 - e->LEAP_SECOND;
    double sod = s - 86400.0 * std::trunc((s + 0.005) / 86400.0);
    int64_t year = 0, doy = 0;
    gps_to_ydoyhms(week, s, &year, &doy, nullptr, nullptr, nullptr);
    // Day count within the four-year cycle. Example: year % 4 == 1 and doy 10 give nt = 376.
    const int64_t nt = year % 4 == 0 ? doy : 365 * (year % 4) + 1 + doy;
    double g = static_cast<double>(nt - e->DAY_NUMBER) * 86400.0 + sod - e->T_B;
    // Times more than 1500 s from T_B are rejected with -2, and a NaN fails the test too.
    if (!(std::fabs(g) <= 1500.0)) return -2;  // also a time that is not a number
    if (clk_flag) {
        // The same offset d moves sod, g and the reported tow together.
        const double d = e->DT_UTC_GLO + e->TAU - e->GAMMA * g + e->GAMMA * (e->GAMMA * g - e->TAU);
        sod += d;
        g += d;
        st->tow = sow + d;
    }
    GLO_INTEG_CACHE& c = e->integ;
    // The cached state is discarded when its status is negative, its day differs, or its time is
    // more than 900 s from the target or farther from it than |g|.
    if (c.status < 0 || c.cache_day != nt || std::fabs(c.cache_time - sod) > 900.0 ||
        std::fabs(c.cache_time - sod) > std::fabs(g))
        kx_eph_glo_reset_integ(e);
    // With status 0 each evaluation begins with a starting step rather than continuing the
    // previous history.
    c.status = 0;
    const double acc[3] = {e->XDOTDOT, e->YDOTDOT, e->ZDOTDOT};
    double t = static_cast<double>(c.cache_day - nt) * 86400.0 + c.cache_time;
    // start_choice takes the minimum with |h|, so the first step is at most 1 s, and later steps
    // grow only by doubling.
    double h = 1.0;
    int32_t status = c.status;
    int calls = 0;
    // Calls continue while the 500-evaluation budget runs out, up to 100 calls.
    do {
        glo_ode_integrate(&t, c.state, &h, &status, sod, acc, &c);
    } while (status == 2 && ++calls < 100);
    // Final approach: the remaining interval as the step.
    for (int k = 0; k < 100 && std::fabs(sod - t) > 1e-9; ++k) {
        const double before = t;
        h = sod - t;
        glo_ode_integrate(&t, c.state, &h, &status, sod, acc, &c);
        // Stops when a call makes no progress, e.g. when the step is too small relative to t.
        if (std::fabs(t - before) < 1e-11) break;
    }
    // The reached time and state are saved in the set, so the next evaluation near this time can
    // start from them.
    c.status = status;
    c.cache_time = t;
    c.cache_day = e->DAY_NUMBER;
    for (int i = 0; i < 3; ++i) {
        // The integrated state is scaled by 1000 for the output.
        st->pos[i] = c.state[i] * 1000.0;
        st->vel[i] = c.state[3 + i] * 1000.0;
        st->acc[i] = 0.0;
    }
    // The clock is linear in g, with GAMMA as its rate.
    st->clk_bias = e->GAMMA * g - e->TAU;
    st->clk_drift = e->GAMMA;
    st->clk_drift_rate = st->rel_clk = st->rel_clk_rate = st->rel_clk_rate2 = 0.0;
    st->iode = st->iodc = static_cast<uint32_t>(e->IODE);
    st->iod_ref = static_cast<uint32_t>(e->IODE_TALLWICK);
    st->glo_iode21 = static_cast<uint32_t>(e->IODE_RTCM21);
    st->glo_iode23 = static_cast<uint32_t>(e->IODE_RTCM23);
    st->ura = e->DFT;
    st->health = kx_eph_glo_health(e);
    st->valid |= EPH_SV_VALID_POS_VEL | EPH_SV_VALID_CLOCK;
    kx_eph_sv_attitude(st);
    // Trace values mark progress: one after attitude and another after the optional yaw.
    if (trace) *trace = 18009200;
    if (ctl) {
        Eph_SunPos sun;
        if (kx_eph_sun_pos_cached(&ctl->sun_cache, week, &sun, sow) == 0) kx_eph_sv_yaw(st, &sun);
    }
    if (trace) *trace = 18009300;
    return 0;
}
