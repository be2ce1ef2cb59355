// Synthetic fixture: a correction stream made from a seed and a start time,
// with its own broadcast ephemerides. Every value is a smooth function of
// time (sums of slow sines with amplitudes and phases drawn from the seed),
// so the same seed gives the same stream bit for bit.
//
// Content per 1 s epoch: GPS, GLONASS (known channels), Galileo and BeiDou
// satellites (up to 70), each with orbit, clock, high-rate clock and on three
// signals (the default signal of its first three frequencies) code bias,
// phase bias and a reference ambiguity that passes the encoder's satellite
// selection (all network stations fixed); a grid of about 100 points with a
// site troposphere value and the site-satellite ionosphere of every
// satellite; the coefficients of a global VTEC model of degree 15; a region
// with a troposphere model and a degree-2 ionosphere model per satellite.
// The metadata issue of data changes halfway through the configured span.
//
// Conventions as for the real-products fixture: corrections in the
// broadcast state's radial/along/cross frame, precise = broadcast +
// correction, values at the epoch time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tesk_teststream/gen_epoch.h"

struct Eph_Gnss_Ctls;

namespace teststream {

struct SyntheticConfig {
    uint64_t seed = 1;
    int32_t week = 2400;                      // GPS week of the start
    double start = 36000.0;                   // s of week
    double span = 600.0;                      // s; the metadata issue of data changes at start + span / 2
    int gps = 10, glo = 8, gal = 9, bds = 8;  // satellites per system (70 at most together)
    int grid_rows = 10, grid_cols = 10;       // grid points
    double grid_lat = 47.0, grid_lon = 8.0;   // deg, south-west corner
    double grid_step = 0.5;                   // deg
    int global_iono_degree = 15;
};

struct GridSite {
    double lat, lon, height;  // deg, deg, m
};

class Synthetic {
public:
    explicit Synthetic(const SyntheticConfig& cfg);
    ~Synthetic();
    Synthetic(const Synthetic&) = delete;
    Synthetic& operator=(const Synthetic&) = delete;

    const SyntheticConfig& config() const { return cfg_; }
    // The collection with the stream's own broadcast sets (0 when every set
    // was entered).
    int status() const { return status_; }
    Eph_Gnss_Ctls* ephemerides();
    const std::vector<GridSite>& grid() const { return grid_; }

    // Metadata issue of data at sow: 0 in the first half of the span, 1 after.
    int MetadataIod(double sow) const;
    // Satellite corrections at sow, with the issue of data of the set the
    // collection has in force then.
    int Corrections(double sow, std::vector<SatTruth>* out) const;
    // Atmosphere at sow for the satellites of sats.
    void Atmosphere(double sow, const std::vector<SatTruth>& sats, AtmoTruth* out) const;
    // RTCM frames (1019, 1020, 1046, 1042) of the sets in force at sow,
    // appended; the number of frames.
    int EphemerisFrames(double sow, std::vector<uint8_t>* out) const;

private:
    struct Internal;
    std::unique_ptr<Internal> in_;
    SyntheticConfig cfg_;
    std::vector<GridSite> grid_;
    int status_ = 0;
};

}  // namespace teststream
