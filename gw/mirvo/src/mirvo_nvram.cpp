// Plain-file storage callbacks.
#include "mirvo/mirvo_nvram.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace mirvo {

namespace {

// True when a relative path stays below its starting directory.
bool is_contained(const std::string& part) {
    if (part.empty()) return true;
    if (part[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = part.find('/', start);
        if (part.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void system_error_report(const char* label) { std::fprintf(stderr, "%s: %s\n", label, std::strerror(errno)); }

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

}  // namespace

int MirvoNVRamFilesysImpl::SetPath(const char* path) {
    if (!path || !*path) {
        dir_.clear();
        return 0;
    }
    struct stat st;
    int code = 0;
    if (stat(path, &st) != 0)
        code = errno == ENOENT ? -10 : (errno == EACCES ? -20 : -30);
    else if (S_ISDIR(st.st_mode)) {
        dir_ = path;
        return 0;
    }
    std::fprintf(stderr, "WARNING: MirvoNVRamFilesysImpl::SetPath(%s), rc=%d\n", path, code);
    return -5;
}

bool MirvoNVRamFilesysImpl::BuildPath(const char* area, const char* name, std::string* out) const {
    const std::string a = area ? area : "";
    const std::string n = name ? name : "";
    out->clear();
    if (!is_contained(a) || !is_contained(n)) return false;
    if (!dir_.empty()) *out += dir_ + "/";
    if (!a.empty()) *out += a + "/";
    *out += n;
    return true;
}

int MirvoNVRamFilesysImpl::ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) {
    int32_t dummy = 0;
    if (!length) length = &dummy;
    *length = 0;
    if (!name || !*name) return 0;
    std::string path;
    if (!BuildPath(area, name, &path) || path.empty()) return -3;
    const FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        if (errno == ENOENT) return 0;
        if (errno == EACCES) return -20;
        std::fprintf(stderr, "Error in read_whole_file(%s):\n", path.c_str());
        system_error_report("read_whole_file");
        return -30;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fileno(f.get()), &st) != 0) {
        rc = -2;
    } else if (static_cast<uint64_t>(st.st_size) > size) {
        if (st.st_size <= std::numeric_limits<int32_t>::max()) {
            *length = static_cast<int32_t>(st.st_size);
            rc = -1;
        } else {
            std::fprintf(stderr, "ERROR: file %s tooo large\n", path.c_str());
            rc = -2;
        }
    } else if (st.st_size > 0) {
        const size_t n = std::fread(buffer, 1, static_cast<size_t>(st.st_size), f.get());
        if (n != static_cast<size_t>(st.st_size))
            rc = -4;
        else
            *length = static_cast<int32_t>(n);
    }
    return rc;
}

int MirvoNVRamFilesysImpl::WriteFile(const char* area, const char* name, const void* data, uint32_t size,
                                     uint8_t /*flag*/) {
    if (!name || !*name) return -1;
    std::string path;
    if (!BuildPath(area, name, &path) || path.empty()) return -1;
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        if (errno == EACCES) return -20;
        std::fprintf(stderr, "Error in write_whole_file(%s):\n", path.c_str());
        system_error_report("write_whole_file");
        return -30;
    }
    int rc = 0;
    if (size > 0 && (!data || std::fwrite(data, 1, size, f.get()) != size)) rc = -4;
    if (std::fclose(f.release()) != 0 && rc == 0) rc = -4;  // its result counts
    return rc;
}

int mkpath(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (access(prefix.c_str(), F_OK) == 0) continue;
        if (errno == EACCES) return 1;
        mkdir(prefix.c_str(), 0770);  // a failed creation shows in the later use
    }
    return 0;
}

}  // namespace mirvo
