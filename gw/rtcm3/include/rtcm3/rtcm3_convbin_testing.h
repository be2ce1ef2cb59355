// Test support: Debian's convbin as an independent decoder for the interop
// tests: a temporary directory, the run and the RINEX 3 observations it
// writes. Not used by the service.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace rtcm3_test {

inline bool have_convbin() { return std::system("command -v convbin >/dev/null 2>&1") == 0; }

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/mirvo-convbin-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p) path = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// satellite -> observation type -> value
using RinexSatObs = std::map<std::string, std::map<std::string, double>>;

struct RinexEpoch {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0.0;
    RinexSatObs obs;
};

struct Rinex {
    int status = -1;  // of the convbin run, 0 when it succeeded
    std::string header;
    RinexSatObs obs;                 // the last value of each satellite and type
    std::vector<RinexEpoch> epochs;  // every plain epoch (flag 0 or 1) in file order
};

// Reads a RINEX 3 observation file: header, epochs and values. Event
// records (flags 2..5) and the header lines they carry are passed over.
inline Rinex read_rinex3_obs(const std::filesystem::path& path) {
    Rinex r;
    std::ifstream f(path);
    std::string line;
    std::map<char, std::vector<std::string>> types;
    char cur = 0;
    bool body = false;
    int skip = 0;
    RinexEpoch* epoch = nullptr;
    while (std::getline(f, line)) {
        if (!body) {
            r.header += line + "\n";
            if (line.find("SYS / # / OBS TYPES") != std::string::npos) {
                if (line[0] != ' ') cur = line[0];
                std::istringstream ss(line.substr(7, 53));
                std::string t;
                while (ss >> t) types[cur].push_back(t);
            }
            if (line.find("END OF HEADER") != std::string::npos) body = true;
            continue;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        if (line.empty()) continue;
        if (line[0] == '>') {
            epoch = nullptr;
            if (line.size() > 34 && line[31] >= '2' && line[31] <= '5') {
                skip = std::atoi(line.substr(32, 3).c_str());
                continue;
            }
            RinexEpoch e;
            if (std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &e.year, &e.month, &e.day, &e.hour, &e.minute,
                            &e.second) == 6) {
                r.epochs.push_back(e);
                epoch = &r.epochs.back();
            }
            continue;
        }
        const std::string sat = line.substr(0, 3);
        const auto& ts = types[sat[0]];
        for (size_t k = 0; k < ts.size(); ++k) {
            const size_t at = 3 + 16 * k;
            if (at + 14 > line.size()) break;
            const std::string v = line.substr(at, 14);
            if (v.find_first_not_of(' ') == std::string::npos) continue;
            const double x = std::atof(v.c_str());
            r.obs[sat][ts[k]] = x;
            if (epoch) epoch->obs[sat][ts[k]] = x;
        }
    }
    return r;
}

// Writes the stream to <dir>/<name>.rtcm3 and reads what convbin makes of
// it, <dir>/<name>.obs (RINEX 3.04; approx_time "yyyy/mm/dd hh:mm:ss"
// resolves the week).
inline Rinex run_convbin(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& stream,
                         const std::string& approx_time) {
    const std::filesystem::path in = dir / (name + ".rtcm3");
    const std::filesystem::path out = dir / (name + ".obs");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string cmd = "convbin -r rtcm3 -tr " + approx_time + " -v 3.04 -o '" + out.string() + "' '" +
                            in.string() + "' >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    Rinex r = read_rinex3_obs(out);
    r.status = status;
    return r;
}

// The header's APPROX POSITION XYZ; false when the header has none.
inline bool approx_position(const Rinex& r, double xyz[3]) {
    const size_t p = r.header.find("APPROX POSITION XYZ");
    if (p == std::string::npos) return false;
    const size_t ls = r.header.rfind('\n', p) + 1;
    std::istringstream ss(r.header.substr(ls, p - ls));
    return static_cast<bool>(ss >> xyz[0] >> xyz[1] >> xyz[2]);
}

}  // namespace rtcm3_test
