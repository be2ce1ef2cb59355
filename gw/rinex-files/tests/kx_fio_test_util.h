// Helpers of the time-named file tests: a fresh temporary directory, an
// environment variable set for a scope, and GPS times of the examples.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "system/tlw_sys_testing.h"

namespace kxfio_test {

// 2024-05-02 (day 123) 00:00 is 345600 s into GPS week 2312.
constexpr int64_t kWeek = 2312;
constexpr double kDay123 = 345600.0;
inline double at(int h, int m, double s = 0.0) { return kDay123 + h * 3600.0 + m * 60.0 + s; }

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "kxfio_XXXXXX").string();
        path_ = mkdtemp(t.data()) ? t : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

using EnvScope = TLWTestEnv;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kxfio_test
