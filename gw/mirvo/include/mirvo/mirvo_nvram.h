// Storage callbacks: the interface through which the service keeps small
// named files (TESK metadata, the leap-second list), and the plain-file
// implementation that keeps each file as one file under a directory.
#pragma once

#include <cstdint>
#include <string>

namespace mirvo {

// Every call comes through the runtime, which holds its storage lock for the
// whole call; an object needs no lock of its own.
class MirvoNVRamCbApi {
public:
    enum : int {
        kFlagCommits = 1,  // buffers writes; takes part in commits
        kFlagWrapMe = 2,   // asks to be wrapped in the write-back layer
    };
    virtual ~MirvoNVRamCbApi() = default;
    virtual void Release() = 0;  // the object deletes itself
    virtual int GetApiVersion() = 0;
    virtual int GetFlags() = 0;
    // Sets *length to 0 first. 0 with length 0: no such file; 0 with length
    // n: n bytes read; -1 with length n: the file holds n bytes, more than
    // `size`, nothing read; other negative values are errors.
    virtual int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) = 0;
    // Replaces the whole file; 0 or a negative error.
    virtual int WriteFile(const char* area, const char* name, const void* data, uint32_t size, uint8_t flag) = 0;
    virtual int Commit(const char* area, const char* pattern) = 0;
    // -1: the object does not coalesce.
    virtual int Coalesce(const char* area, const char* unused, uint32_t mode, const char* prefix) = 0;
};

class MirvoNVRamFilesysImpl : public MirvoNVRamCbApi {
public:
    MirvoNVRamFilesysImpl() = default;
    void Release() override { delete this; }
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return 0; }
    int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) override;
    int WriteFile(const char* area, const char* name, const void* data, uint32_t size, uint8_t flag) override;
    int Commit(const char*, const char*) override { return 0; }
    int Coalesce(const char*, const char*, uint32_t, const char*) override { return -1; }

    // Null or empty: no directory (0). An existing directory is kept (0);
    // anything else prints a warning with -10 missing, -20 no permission, -30
    // other, 0 not a directory, and gives -5.
    int SetPath(const char* path);
    // directory + "/" (when set) + area + "/" (when set) + name. False when
    // the area or name could leave the directory (absolute, or a ".."
    // component): such names are refused.
    bool BuildPath(const char* area, const char* name, std::string* out) const;

private:
    std::string dir_;
};

// Temporaries of the plain-file writes begin with this; no stored name does.
constexpr const char* kNVRamTmpPrefix = ".mvotmp.";
// Removes the write temporaries a killed process left in directory dir;
// the number removed.
int RemoveNVRamTemporaries(const std::string& dir);

// Test seams of the plain-file storage: a hook run between the write of the
// temporary and its rename, and an errno with which every open then fails
// (0: none).
void SetNVRamWriteHook(void (*hook)(const std::string& tmpPath));
void SetNVRamInjectedErrno(int err);

// Creates every missing directory before the last "/" of `path` with mode
// 0770 (the last component is never created). 1 when a prefix cannot be
// examined for lack of permission, else 0.
int mkpath(const std::string& path);

}  // namespace mirvo
