// Two virtual stations of one core from the same use states: synthetic SSR
// epochs every 5 s over the GPS broadcast orbits of 2010-07-01 (zero orbit
// corrections, a clock correction that moves from SSR epoch to SSR epoch)
// with spatially constant ionosphere, code and phase biases and reference
// ambiguities on L1 and L2 of every satellite. Each station keeps its
// receiver state, and so its phase arcs, for as long as it runs; its epochs
// can be written as RTCM 3 (1006 and GPS MSM7).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ephemeris_testing/eph_test_util.h"
#include "obsgen_testing/obsmodel_scene.h"

struct GnssObsIter;
struct RTCM_MSM;

namespace obsgen_testing {

class TwoStations : public obsmodel_scene::Base {
public:
    static constexpr double kStart = 345600.0;  // 2010-07-01 00:00 GPS, seconds of week
    static constexpr double kSsrInterval = 5.0;

    struct Station {
        KXMVO_RcvrState rs{};
        KXMVO_RcvrRec rcv{};
        double xyz[3] = {};  // ECEF of the station, m
    };

    TwoStations();
    ~TwoStations();

    // Reads the GPS broadcast sets of the first hours of the day from a
    // RINEX 2 navigation file and sets up the states and both stations
    // (latitude, longitude in rad, height in m); false with a message when
    // the file gives no usable set.
    bool Load(const std::string& nav_file, const double p[3], const double q[3], std::string* err);

    // Computes station i (0 or 1) at sow, after writing the SSR epoch that
    // is due there; KXMVOUseSt2Obs's result.
    int Run(int i, double sow);
    // The station's current epoch (null before its first one).
    GnssObsIter* Current(int i);
    // Appends the station's current epoch as 1006 and GPS MSM7 frames of the
    // given station id; 0, else the failing encoder's negative result.
    int EncodeRtcm(int i, uint16_t station_id, std::vector<uint8_t>* out);

    // The spatially constant terms every satellite gets.
    static double Tecu(int prn) { return 5.0 + 0.2 * prn; }
    static double CodeBias(int frq) { return 0.5 + 0.3 * frq; }
    static double PhaseBias(int frq) { return -0.2 + 0.1 * frq; }
    static double Ambiguity(int frq) { return 2.0 + frq; }
    // The clock correction of the SSR epoch at ssr_sow (m).
    static double ClockCorrection(int prn, double ssr_sow);

    Station st[2];
    uint64_t sats = 0;  // GPS satellites with states (bit = slot)

private:
    // Writes the SSR epoch at ssr_sow: the states' epoch, every set's epoch
    // and the clock corrections.
    void SsrEpoch(double ssr_sow);

    EphTestCollection nav_;
    std::vector<uint32_t> sets_;
    std::vector<std::pair<int, uint32_t>> clocks_;  // prn, set
    double ssr_sow_ = -1.0;
    std::unique_ptr<RTCM_MSM> msm_;
};

}  // namespace obsgen_testing
