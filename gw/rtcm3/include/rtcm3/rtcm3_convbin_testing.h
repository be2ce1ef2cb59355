// Test support: Debian's convbin as an independent decoder for the interop
// tests: a temporary directory, the run and the RINEX 3 observations it
// writes. Not used by the service.
#pragma once

#include <cstdint>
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

struct Rinex {
    int status = -1;  // of the convbin run, 0 when it succeeded
    std::string header;
    // satellite -> observation type -> value
    std::map<std::string, std::map<std::string, double>> obs;
};

// Writes the stream to <dir>/<name>.rtcm3 and reads what convbin makes of
// it (RINEX 3.04; approx_time "yyyy/mm/dd hh:mm:ss" resolves the week).
inline Rinex run_convbin(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& stream,
                         const std::string& approx_time) {
    Rinex r;
    const std::filesystem::path in = dir / (name + ".rtcm3");
    const std::filesystem::path out = dir / (name + ".obs");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string cmd = "convbin -r rtcm3 -tr " + approx_time + " -v 3.04 -o '" + out.string() + "' '" +
                            in.string() + "' >/dev/null 2>&1";
    r.status = std::system(cmd.c_str());
    std::ifstream f(out);
    std::string line;
    std::map<char, std::vector<std::string>> types;
    char cur = 0;
    bool body = false;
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
        if (line.empty() || line[0] == '>') continue;
        const std::string sat = line.substr(0, 3);
        const auto& ts = types[sat[0]];
        for (size_t k = 0; k < ts.size(); ++k) {
            const size_t at = 3 + 16 * k;
            if (at + 14 > line.size()) break;
            const std::string v = line.substr(at, 14);
            if (v.find_first_not_of(' ') == std::string::npos) continue;
            r.obs[sat][ts[k]] = std::atof(v.c_str());
        }
    }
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
