// Corrections of a test stream at one SSR epoch, per satellite, and the
// generator epoch (the SSR generation store's epoch record) they fill: the
// input of the TESK encoder's converter.
//
// Units: orbit corrections in metres along the radial, along-track and
// cross-track axes of the broadcast state (their rates in m/s); clock
// polynomial in metres (A0), m/s and m/s^2; biases in metres. The sign is
// precise = broadcast + correction for the orbit and c dt = c clk_bias + A0
// (+ the high-rate clock) for the clock.
#pragma once

#include <cstdint>
#include <vector>

#include "ssr_filter/ssr_gen.h"

namespace teststream {

constexpr int kMaxSignals = 3;

// One signal of a satellite: code and phase bias with the reference
// ambiguity that the encoder's satellite selection looks at.
struct SignalTruth {
    int frq = 0;              // frequency index of the system
    int sig = 0;              // signal in frequency
    double code_bias = 0.0;   // m
    double phase_bias = 0.0;  // m
    uint32_t sequence = 0;    // integer sequence of the ambiguity
    uint8_t net_fixed = 0;
    uint8_t net_tracked = 0;
    double ambiguity = 0.0;  // cycles
};

struct SatTruth {
    int sys = 0;  // system index (0 GPS, 1 GLONASS, 2 Galileo, 5 BeiDou)
    int prn = 0;
    uint32_t iod = 0;  // issue of data of the broadcast set the corrections refer to
    double orbit[3] = {};
    double orbit_rate[3] = {};
    double clock[3] = {};
    double hr_clock = 0.0;  // m, on top of A0
    int signals = 0;
    SignalTruth signal[kMaxSignals];
};

// Site values of the network (indexed like the grid points of the stream).
struct AtmoTruth {
    std::vector<double> site_tropo;              // m, zenith wet delay per site
    std::vector<std::vector<double>> site_iono;  // [satellite of the list][site], TECU
    std::vector<double> global_iono;             // coefficients of the global VTEC model
    std::vector<double> regional_tropo;          // coefficients of the region's troposphere
    std::vector<double> regional_iono_degree2;   // per satellite of the list: 6 coefficients each
};

// Owned generator epoch: the components are allocated on first use and
// reused by every later fill.
class GenEpoch {
public:
    GenEpoch();
    ~GenEpoch();
    GenEpoch(const GenEpoch&) = delete;
    GenEpoch& operator=(const GenEpoch&) = delete;

    // Clears the epoch and stores the corrections of one time under the
    // item key of a 1 s group (index 0). With atmo, also its site values
    // (the sites count as the grid's points) and model coefficients. 0, or
    // the first failing adder's code.
    int Fill(uint16_t week, double seconds, const std::vector<SatTruth>& sats, const AtmoTruth* atmo = nullptr);
    GnssrSSRGenEpoch* get() { return &e_; }
    const GnssrSSRGenEpoch* get() const { return &e_; }

private:
    GnssrSSRGenEpoch e_{};
};

// Sign convention as a function, shared by fixtures and tests: the precise
// position from the broadcast one and the orbit correction in the broadcast
// state's frame.
void apply_orbit(const double brdc[3], const double e_radial[3], const double e_along[3], const double e_cross[3],
                 const double orbit[3], double out[3]);

}  // namespace teststream
