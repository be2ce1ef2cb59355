// Debian's rtklib as an independent receiver of virtual-station output:
// convbin turns the RTCM 3 streams of a rover and a base into RINEX, and
// rnx2rtkp solves the static baseline between them (GPS L1/L2, broadcast
// orbits, base position from its RINEX header, integer ambiguities).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace obsgen_testing {

// Both convbin and rnx2rtkp are on the path.
bool HaveRtklib();

struct StaticSolution {
    std::string error;                         // empty when every step ran
    int epochs = 0;                            // solutions written
    int fixed = 0;                             // of them with fixed ambiguities
    double base[3] = {};                       // base position from its RINEX header
    std::vector<std::array<double, 3>> rover;  // ECEF of every fixed solution
};

// Writes both streams into dir, converts them with convbin (approx_time
// "yyyy/mm/dd hh:mm:ss" resolves the week; RINEX in dir/rover.obs and
// dir/base.obs) and runs rnx2rtkp in static mode with the navigation file
// and the elevation mask (degrees).
StaticSolution SolveStaticBaseline(const std::filesystem::path& dir, const std::vector<uint8_t>& rover,
                                   const std::vector<uint8_t>& base, const std::string& nav_file,
                                   const std::string& approx_time, int elevation_mask = 15);
// The same solution from RINEX observation files of rover and base (the
// base position from the base file's header); the work files go to dir.
StaticSolution SolveStaticRinex(const std::filesystem::path& dir, const std::filesystem::path& rover_obs,
                                const std::filesystem::path& base_obs, const std::string& nav_file,
                                int elevation_mask = 15);

}  // namespace obsgen_testing
