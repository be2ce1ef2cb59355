// Plain-file storage callbacks.
#include "mirvo/mirvo_nvram.h"

#include <dirent.h>
#include <fcntl.h>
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
    // An empty path is contained. An absolute path, or any component that is exactly "..", is not:
    // "a/../b" is refused, while "a..b/c" is accepted.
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

// When set, this hook receives each temporary's path after its data has been synced and before the
// rename.
void (*g_write_hook)(const std::string&) = nullptr;
// When nonzero, ReadFile and WriteFile open nothing and fail as if the open had set this errno.
int g_injected_errno = 0;

void system_error_report(const char* label) { std::fprintf(stderr, "%s: %s\n", label, std::strerror(errno)); }

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

}  // namespace

int MirvoNVRamFilesysImpl::SetPath(const char* path) {
    // A null or empty path clears the base, so later paths are relative to the current directory.
    // A missing, inaccessible or non-directory path returns -5 and keeps the previous base. The
    // warning's rc is -10 for a missing path, -20 for no access, -30 for other stat errors, and 0
    // for an existing non-directory.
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

// Joins dir_, area and name with slashes, leaving out empty parts. It returns false with an empty
// result when area or name could leave the base directory.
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

// Return codes: 0 with length 0 for an empty name or a missing file, so absent data reads as
// empty. -3 for a bad path, -20 for no permission, -30 for other open errors, -2 for a stat
// failure or a size over int32, -1 for a buffer that is too small, -4 for a short read.
int MirvoNVRamFilesysImpl::ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) {
    int32_t dummy = 0;
    if (!length) length = &dummy;
    *length = 0;
    if (!name || !*name) return 0;
    std::string path;
    if (!BuildPath(area, name, &path) || path.empty()) return -3;
    if (g_injected_errno) errno = g_injected_errno;
    const FilePtr f(g_injected_errno ? nullptr : std::fopen(path.c_str(), "rb"));
    if (!f) {
        if (errno == ENOENT) return 0;
        if (errno == EACCES || errno == EPERM) return -20;
        std::fprintf(stderr, "Error in read_whole_file(%s):\n", path.c_str());
        system_error_report("read_whole_file");
        return -30;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fileno(f.get()), &st) != 0) {
        rc = -2;
    } else if (static_cast<uint64_t>(st.st_size) > size) {
        // A buffer that is too small reports the needed size: a 100-byte file read into 64 bytes
        // gives -1 with length 100, so the caller can size the buffer and call again.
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

// A write goes to a temporary of its own in the same directory, reaches the
// disk and then replaces the old file in one rename, so a failed or
// interrupted write leaves the old file whole.
int MirvoNVRamFilesysImpl::WriteFile(const char* area, const char* name, const void* data, uint32_t size,
                                     uint8_t /*flag*/) {
    if (!name || !*name) return -1;
    std::string path;
    if (!BuildPath(area, name, &path) || path.empty()) return -1;
    const size_t slash = path.rfind('/');
    // Example: "nv/cfg" gives directory "nv", base "cfg" and temporary "nv/" + prefix +
    // "cfg.XXXXXX". A path without a slash uses ".", and "/cfg" uses "/".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/" + kNVRamTmpPrefix + base + ".XXXXXX";
    // mkstemp replaces the X characters in place and creates the file with owner-only rights,
    // which the fchmod below changes.
    const int fd = g_injected_errno ? (errno = g_injected_errno, -1) : mkstemp(tmp.data());
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return -20;
        std::fprintf(stderr, "Error in write_whole_file(%s):\n", path.c_str());
        system_error_report("write_whole_file");
        return -30;
    }
    // The old file's access rights stay; a new file gets those of its directory's files.
    struct stat old;
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0660);
    int rc = 0;
    const auto* p = static_cast<const char*>(data);
    for (uint32_t done = 0; rc == 0 && done < size;) {
        // Null data with a nonzero size fails as a write error; a size of 0 writes an empty file.
        const ssize_t n = p ? write(fd, p + done, size - done) : -1;
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin; only interrupted
        // writes are retried.
        if (n <= 0)
            rc = -4;
        else
            done += static_cast<uint32_t>(n);
    }
    if (rc == 0 && fsync(fd) != 0) rc = -4;
    // A close failure also fails the write.
    if (close(fd) != 0 && rc == 0) rc = -4;
    if (rc == 0 && g_write_hook) g_write_hook(tmp);
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
        rc = (errno == EACCES || errno == EPERM) ? -20 : -30;
        if (rc == -30) {
            std::fprintf(stderr, "Error in write_whole_file(%s):\n", path.c_str());
            system_error_report("write_whole_file");
        }
    }
    if (rc != 0) {
        // On any failure the temporary is removed and the target file is left untouched.
        unlink(tmp.c_str());
        return rc;
    }
    // A failure to open or sync the directory does not change the result.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);  // the rename itself reaches the disk
        close(dfd);
    }
    return 0;
}

// Removes regular files in dir whose names start with the temporary prefix, without following
// symbolic links. Other entries and failed removals are skipped. Returns the number removed, or 0
// when the directory cannot be opened.
int RemoveNVRamTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    const size_t n = std::strlen(kNVRamTmpPrefix);
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kNVRamTmpPrefix, n) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

void SetNVRamWriteHook(void (*hook)(const std::string& tmpPath)) { g_write_hook = hook; }
void SetNVRamInjectedErrno(int err) { g_injected_errno = err; }

int mkpath(const std::string& path) {
    // Creates every prefix that ends before a slash, starting the search after position 0 so that
    // the root is not one. "a/b/c" creates "a" and "a/b" but not "c"; "a/b/" creates "a/b" as
    // well. Existing prefixes are skipped, and a prefix that access refuses with EACCES returns 1.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (access(prefix.c_str(), F_OK) == 0) continue;
        if (errno == EACCES) return 1;
        mkdir(prefix.c_str(), 0770);  // a failed creation shows in the later use
    }
    return 0;
}

}  // namespace mirvo
