// Readers of precise orbit and clock products for tests and test streams:
// SP3-c orbits (positions and clocks per epoch), RINEX clock files (satellite
// clock biases, "AS" records) and the satellite blocks of an ANTEX file
// (phase-centre offsets and non-azimuth patterns per frequency with their
// validity; receiver antennas too where asked for). The files come
// from outside: every reader bounds its line length, record counts and
// numbers and fails with a text instead of reading on.
//
// Times are GPS seconds since the GPS epoch (week * 604800 + seconds of
// week); both product files of a day are in GPS time.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace ephtest {

// Limits of the readers: a longer line, or more of a kind, fails the file.
constexpr std::size_t kProductMaxLine = 256;
constexpr std::size_t kProductMaxSats = 256;
constexpr std::size_t kProductMaxEpochs = 200000;
constexpr std::size_t kProductMaxRecords = 2000000;

// Satellite name as the products spell it ("G01"): system letter and number.
using SatName = std::array<char, 4>;
SatName sat_name(char sys, int prn);

// One satellite at one SP3 epoch; a missing position or clock (the file's
// 0.000000 or 999999.999999) has its flag clear.
struct Sp3Sample {
    double pos[3] = {};  // m, Earth-fixed, centre of mass
    double clk = 0.0;    // s
    bool has_pos = false;
    bool has_clk = false;
};

struct Sp3Products {
    std::vector<SatName> sats;    // as the header lists them
    std::vector<double> times;    // GPS seconds of each epoch, increasing
    std::vector<Sp3Sample> data;  // times.size() x sats.size(), epoch-major
    double interval = 0.0;        // s, from the header
    std::string pcv_model;        // "IGS05_1585" from a "/* PCV:" comment, or empty
    int sat_index(const SatName& s) const;
    const Sp3Sample& at(std::size_t epoch, std::size_t sat) const { return data[epoch * sats.size() + sat]; }
};

// 0, or -1 with a text in err.
int sp3_read(std::istream& in, Sp3Products* out, std::string* err);
// Position at t by Lagrange interpolation over the ten nearest epochs (fewer
// near the ends) that have one; false when t lies outside the epochs or a
// needed sample is missing.
bool sp3_position(const Sp3Products& p, const SatName& sat, double t, double pos[3]);
// Clock at t, linear between the two epochs around it; false outside.
bool sp3_clock(const Sp3Products& p, const SatName& sat, double t, double* clk);

struct ClkProducts {
    std::vector<SatName> sats;
    // Per satellite (index as in sats) the samples (GPS seconds, bias in s)
    // in increasing time.
    std::vector<std::vector<std::pair<double, double>>> samples;
    int sat_index(const SatName& s) const;
};

// Reads the "AS" records of a RINEX clock file (version 2 or 3). 0, or -1
// with a text in err; records out of time order fail the file.
int clk_read(std::istream& in, ClkProducts* out, std::string* err);
// Bias at t, linear between the samples around it (exact at a sample);
// false outside the samples.
bool clk_bias(const ClkProducts& p, const SatName& sat, double t, double* bias);

// Phase-centre offset and non-azimuth pattern of one frequency of a
// satellite antenna.
struct AtxFreqOffset {
    std::string freq;           // "G01", "G02", ...
    double neu_m[3] = {};       // m, in the satellite body frame: x, y, z
    std::vector<double> noazi;  // mm, the NOAZI row at ZEN1, ZEN1 + DZEN, ...
};

// One satellite antenna block of an ANTEX file (or a receiver antenna's,
// where asked for).
struct AtxSatAntenna {
    std::string type;               // "BLOCK IIR-M"; a receiver antenna's with its radome
    SatName sat{};                  // "G01"; all zero for a receiver antenna
    std::string svn;                // "G049"
    double zen1 = 0.0, dzen = 0.0;  // deg, angle of the rows' first value and their step
    double valid_from = 0.0;        // GPS seconds
    double valid_until = 0.0;       // GPS seconds; no end: a very large value
    std::string sinex;              // "IGS05_1627"
    std::vector<AtxFreqOffset> offsets;
    const AtxFreqOffset* offset(const char* freq) const;
};

// Reads the satellite antenna blocks (receiver antennas are passed over).
// 0, or -1 with a text in err.
int atx_sat_read(std::istream& in, std::vector<AtxSatAntenna>* out, std::string* err);
// The same with the receiver antennas too: every antenna in file order.
int atx_read_all(std::istream& in, std::vector<AtxSatAntenna>* out, std::string* err);
// The block of the satellite valid at t, or nullptr.
const AtxSatAntenna* atx_sat_find(const std::vector<AtxSatAntenna>& list, const SatName& sat, double t);
// The pattern of frequency freq at angle deg off the antenna's axis (a
// satellite's nadir angle, a receiver's zenith angle), in mm as the file
// writes it (observed range = range to the phase centre + pattern), linear
// between the row's values; false without the frequency or outside its row.
bool atx_pattern(const AtxSatAntenna& a, const char* freq, double deg, double* mm);

// GPS seconds of a calendar date and time in GPS time.
double gps_seconds_of(int year, int month, int day, int hour, int minute, double sec);

}  // namespace ephtest
