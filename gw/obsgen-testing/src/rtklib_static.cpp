/*
 * Runs rtklib's command-line tools as an outside check of generated observations.
 * SolveStaticBaseline turns the rover and base RTCM 3 streams into RINEX with convbin and passes
 * the files on to SolveStaticRinex. SolveStaticRinex reads the base position from the base file's
 * header, writes a processing configuration, runs rnx2rtkp and parses its solution file. All work
 * files go into the given directory, and failures come back as text in StaticSolution::error
 * rather than as codes.
 */
#include "obsgen_testing/rtklib_static.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rtcm3/rtcm3_convbin_testing.h"

namespace obsgen_testing {

namespace {

// Static relative positioning of GPS L1/L2 with continuous integer
// ambiguity resolution; the base stands where its RINEX header says. The
// elevation mask follows.
constexpr const char* kConfig =
    "pos1-posmode       =static\n"
    "pos1-frequency     =l1+l2\n"
    "pos1-soltype       =forward\n"
    "pos1-navsys        =1\n"
    "pos1-ionoopt       =brdc\n"
    "pos1-tropopt       =saas\n"
    "pos1-sateph        =brdc\n"
    "pos2-armode        =continuous\n"
    "pos2-arthres       =3\n"
    "ant2-postype       =rinexhead\n"
    "out-solformat      =xyz\n"
    "out-outhead        =on\n"
    "out-timesys        =gpst\n"
    "out-timeform       =hms\n";

}  // namespace

// convbin must be available, and the shell's command -v must find rnx2rtkp on the PATH; its output
// is discarded.
bool HaveRtklib() { return rtcm3_test::have_convbin() && std::system("command -v rnx2rtkp >/dev/null 2>&1") == 0; }

StaticSolution SolveStaticBaseline(const std::filesystem::path& dir, const std::vector<uint8_t>& rover,
                                   const std::vector<uint8_t>& base, const std::string& nav_file,
                                   const std::string& approx_time, int elevation_mask) {
    const rtcm3_test::Rinex r = rtcm3_test::run_convbin(dir, "rover", rover, approx_time);
    const rtcm3_test::Rinex b = rtcm3_test::run_convbin(dir, "base", base, approx_time);
    // If either conversion fails or yields an empty observation text, the function stops here,
    // before rnx2rtkp is run on missing or stale files.
    if (r.status != 0 || b.status != 0 || r.obs.empty() || b.obs.empty()) {
        StaticSolution s;
        s.error = "convbin gave no observations";
        return s;
    }
    // The conversions name their RINEX files after the second argument of run_convbin:
    // dir/rover.obs and dir/base.obs.
    return SolveStaticRinex(dir, dir / "rover.obs", dir / "base.obs", nav_file, elevation_mask);
}

StaticSolution SolveStaticRinex(const std::filesystem::path& dir, const std::filesystem::path& rover_obs,
                                const std::filesystem::path& base_obs, const std::string& nav_file,
                                int elevation_mask) {
    StaticSolution s;
    rtcm3_test::Rinex b;
    {
        // Only the header lines before END OF HEADER are collected, since the header is all
        // approx_position reads. A missing file leaves the header empty.
        std::ifstream in(base_obs);
        std::string line;
        while (std::getline(in, line) && line.find("END OF HEADER") == std::string::npos) b.header += line + "\n";
    }
    if (!rtcm3_test::approx_position(b, s.base)) {
        s.error = "base RINEX header without a position";
        return s;
    }
    const std::filesystem::path conf = dir / "static.conf", pos = dir / "baseline.pos";
    // The elevation mask is appended after kConfig, so each call sets its own. The temporary
    // stream is closed at the end of the statement, before rnx2rtkp reads the file.
    std::ofstream(conf) << kConfig << "pos1-elmask        =" << elevation_mask << "\n";
    // rnx2rtkp takes the configuration with -k and the output file with -o, then the rover, base
    // and navigation files in that order; its console output is discarded.
    const std::string cmd = "rnx2rtkp -k '" + conf.string() + "' -o '" + pos.string() + "' '" + rover_obs.string() +
                            "' '" + base_obs.string() + "' '" + nav_file + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        s.error = "rnx2rtkp failed";
        return s;
    }
    std::ifstream in(pos);
    std::string line;
    while (std::getline(in, line)) {
        // The header lines that out-outhead writes start with '%'.
        if (line.empty() || line[0] == '%') continue;
        std::istringstream ss(line);
        std::string date, time;
        std::array<double, 3> x{};
        int q = 0;
        // With the xyz format and hms time, a line reads date, time, X, Y, Z and then the quality
        // flag. Lines that do not parse this way are skipped and not counted.
        if (!(ss >> date >> time >> x[0] >> x[1] >> x[2] >> q)) continue;
        ++s.epochs;
        // Quality 1 is rtklib's fixed solution, so only fixed epochs yield rover positions. For
        // example, 120 solutions of which 100 are fixed give epochs 120, fixed 100 and 100 rover
        // entries.
        if (q == 1) {
            ++s.fixed;
            s.rover.push_back(x);
        }
    }
    // A run that succeeds but writes no parsable line still reports an error, so an empty error
    // means there was at least one solution.
    if (s.epochs == 0) s.error = "rnx2rtkp wrote no solution";
    return s;
}

}  // namespace obsgen_testing
