// Test support for ANTEX files: lines with their label in columns 61-80 and a
// file written into a temporary directory that lives as long as the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kxrx_testing {

// content padded (or cut) to 60 columns, then the label.
inline std::string AntexLine(const std::string& content, const std::string& label) {
    std::string s = content.substr(0, 60);
    s.resize(60, ' ');
    return s + label + "\n";
}

// Header of a standard (or extended) file, version 1.4, system M.
inline std::string AntexHeader(bool extended = false) {
    return AntexLine("     1.4            M", extended ? "TLW ANTEX VERSION" : "ANTEX VERSION / SYST") +
           AntexLine("A", "PCV TYPE / REFANT") + AntexLine("", "END OF HEADER");
}

class AntexFile {
public:
    explicit AntexFile(const std::string& text, const std::string& name = "test.atx") {
        std::string t = (std::filesystem::temp_directory_path() / "kxrx_XXXXXX").string();
        if (mkdtemp(t.data())) dir_ = t;
        path_ = dir_ + "/" + name;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~AntexFile() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    AntexFile(const AntexFile&) = delete;
    AntexFile& operator=(const AntexFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace kxrx_testing
