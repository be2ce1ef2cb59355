/*
 * Computes the precise range from a receiver to a GPS satellite using the real products. The light
 * time is iterated: each pass takes the phase centre at the transmission time and rotates it into
 * the Earth-fixed frame of the reception time. The satellite clock then gets the relativistic term
 * from the SP3 position and velocity, and the range gets the Shapiro delay.
 */
#include "tesk_teststream/precise_range.h"

#include <cmath>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"

namespace teststream {
namespace {

constexpr double kOmegaE = 7.2921151467e-5;  // rad/s
constexpr double kGm = 3.986004418e14;       // m^3/s^2
constexpr int kLightTimeIterations = 10;

// Phase centre at sow of transmission in the Earth-fixed frame of that time.
bool phase_centre(RealProducts& rp, int prn, double sow, double apc[3]) {
    // The set in force at transmission supplies the IODE, and the broadcast state of that set
    // supplies the axes the antenna offset is applied along.
    Eph_SvState in_force{};
    if (kx_eph_gnss_sv_state(rp.ephemerides(), 0, prn, RealProducts::kWeek, 0, &in_force, sow) != 0) return false;
    Eph_SvState st{};
    return rp.Broadcast(prn, in_force.iode, sow, &st) && rp.PrecisePhaseCentre(prn, sow, st, apc);
}

}  // namespace

// sat_clock already contains the relativistic term, so this code range is geometry, clock and
// Shapiro together.
double PreciseRange::code() const { return geometric - GNSS_SPEED_OF_LIGHT * sat_clock + shapiro; }

bool ComputePreciseRange(RealProducts& rp, int prn, double sow, const double rx[3], PreciseRange* out) {
    // Starts near a GPS light time; about 20,000 km divided by c is roughly 0.067 s.
    double tau = 0.075, rho = 0.0, rot[3] = {};
    for (int k = 0; k < kLightTimeIterations; ++k) {
        double apc[3];
        if (!phase_centre(rp, prn, sow - tau, apc)) return false;
        // The frame turns by the Earth's rotation while the signal travels.
        const double a = kOmegaE * tau;
        // Rotation about z by omega times tau: at 0.075 s the angle is about 5.5e-6 rad, roughly
        // 145 m at orbit radius.
        rot[0] = std::cos(a) * apc[0] + std::sin(a) * apc[1];
        rot[1] = -std::sin(a) * apc[0] + std::cos(a) * apc[1];
        rot[2] = apc[2];
        const double d[3] = {rot[0] - rx[0], rot[1] - rx[1], rot[2] - rx[2]};
        rho = gnss::norm3(d);
        const double next = rho / GNSS_SPEED_OF_LIGHT;
        // Converged once tau changes by less than 1e-13 s; after ten passes the last tau is used
        // even if it has not converged.
        const bool done = std::fabs(next - tau) < 1e-13;
        tau = next;
        if (done) break;
    }
    const double t_tx = sow - tau;
    // Velocity of the centre of mass by central differences of the
    // interpolated orbit; r.v is the same in the Earth-fixed frame.
    const ephtest::SatName name = ephtest::sat_name('G', prn);
    const double t = RealProducts::kWeek * GNSS_WEEK_SECONDS + t_tx;
    double r0[3], rm[3], rp1[3];
    if (!ephtest::sp3_position(rp.sp3(), name, t, r0) || !ephtest::sp3_position(rp.sp3(), name, t - 0.5, rm) ||
        !ephtest::sp3_position(rp.sp3(), name, t + 0.5, rp1))
        return false;
    // A difference over 1 s is already in m/s, so no division is needed.
    const double v[3] = {rp1[0] - rm[0], rp1[1] - rm[1], rp1[2] - rm[2]};
    double clk = 0.0;
    if (!rp.PreciseClock(prn, t_tx, &clk)) return false;
    const double c2 = GNSS_SPEED_OF_LIGHT * GNSS_SPEED_OF_LIGHT;
    out->geometric = rho;
    out->light_time = tau;
    // Uses the unrotated centre of mass; as the comment above says, r.v is the same in either
    // frame.
    out->relativity = -2.0 * gnss::dot3(r0, v) / c2;
    out->sat_clock = clk + out->relativity;
    const double rs = gnss::norm3(rot), rr = gnss::norm3(rx);
    // Uses the rotated satellite radius, so it matches the geometric range rho.
    out->shapiro = 2.0 * kGm / c2 * std::log((rs + rr + rho) / (rs + rr - rho));
    for (int i = 0; i < 3; ++i) out->sat_pos[i] = rot[i];
    return true;
}

}  // namespace teststream
