// Reference ranges from the precise products of the real-products fixture,
// computed independently of the service: what a receiver at a fixed
// Earth-fixed point sees of a GPS satellite's L1 phase centre, for tests that
// hold the service's observations against geodetic truth.
#pragma once

#include "tesk_teststream/real_products.h"

namespace teststream {

struct PreciseRange {
    double geometric = 0.0;   // m, receiver to the L1 phase centre at transmission, Earth rotation included
    double light_time = 0.0;  // s, of the geometric range
    double sat_clock = 0.0;   // s, precise clock plus the relativistic term -2 r.v/c^2
    double relativity = 0.0;  // s, the relativistic term alone
    double shapiro = 0.0;     // m, gravitational delay
    double sat_pos[3] = {};   // m, phase centre at transmission in the frame of reception
    // What the code of a perfect receiver with a zero clock measures without
    // atmosphere, tides and biases.
    double code() const;
};

// Range of satellite prn seen from rx (Earth-fixed, m) at GPS seconds of week
// sow of reception: SP3 positions by ten-point Lagrange interpolation at the
// transmission time from a light-time iteration, moved to the L1 phase
// centre along the yaw-steering axes of the broadcast state in force,
// rotated by the Earth's rotation during the light time; the fixture's
// clock. false when a product or a broadcast set is missing.
bool ComputePreciseRange(RealProducts& rp, int prn, double sow, const double rx[3], PreciseRange* out);

}  // namespace teststream
