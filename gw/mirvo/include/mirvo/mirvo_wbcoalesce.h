// Write-back layer over a storage callback object: all files of an area
// whose names begin with a registered prefix are kept together in one JSON
// document, stored under prefix + ".wbcj", read once per run and written
// back in one piece on commit. Names without a registered prefix pass
// through unchanged. No lock: the runtime serialises every call.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "mirvo/mirvo_nvram.h"

namespace mirvo {

// Marker of a name held in a coalesced file.
class WBCFileEntry {};

struct WBCFileDoc;  // the parsed document

// One coalesced file.
class WBCFile {
public:
    WBCFile(const std::string& area, const std::string& prefix);
    ~WBCFile();
    WBCFile(const WBCFile&) = delete;
    WBCFile& operator=(const WBCFile&) = delete;

    // Loads the stored file, or with create an empty document when there is
    // none. 0; -10 loaded already, -11 an earlier load failed, -12 length
    // read back differs, -14 not JSON, -15 parser exception, -16 an element
    // without "name", -36 "files" not an array, -40 root not an object or
    // an element that is not an object or whose "name" is not a string.
    int InitFromBase(MirvoNVRamCbApi* base, bool create);
    // As MirvoNVRamCbApi::ReadFile: 0 (length 0: not stored), -1 content
    // longer than size (length set), other negative codes for a broken file.
    int Read(MirvoNVRamCbApi* base, const std::string& name, void* buffer, uint32_t size, int32_t* length);
    // Adds, replaces or (length 0) removes a file in the document.
    int Write(MirvoNVRamCbApi* base, const std::string& name, const void* data, uint32_t length);
    // Writes the document back when dirty: 0 or the wrapped object's code.
    int CommitWrite(MirvoNVRamCbApi* base);

    // The document as it is written back ("{}" without one).
    std::string Serialize() const;

    const std::string& Prefix() const { return prefix_; }
    const std::string& FileName() const { return fileName_; }
    bool Dirty() const { return dirty_; }

private:
    bool dirty_ = false;
    bool loadFailed_ = false;
    std::string area_;
    std::string prefix_;
    std::string fileName_;
    std::map<std::string, std::shared_ptr<WBCFileEntry>> entries_;
    std::shared_ptr<WBCFileDoc> doc_;
};

class WBCoalesceFilesysImpl : public MirvoNVRamCbApi {
public:
    // wrapped: not owned; it stays registered on its own.
    explicit WBCoalesceFilesysImpl(MirvoNVRamCbApi* wrapped);
    // Writes back what is dirty, so an orderly stop loses nothing.
    ~WBCoalesceFilesysImpl() override;
    void Release() override { delete this; }
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return kFlagCommits; }
    int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) override;
    int WriteFile(const char* area, const char* name, const void* data, uint32_t size, uint8_t flag) override;
    int Commit(const char* area, const char* pattern) override;
    // Mode 100 only (-1 otherwise); -2 without a prefix.
    int Coalesce(const char* area, const char* unused, uint32_t mode, const char* prefix) override;

private:
    std::list<std::shared_ptr<WBCFile>>& FilesOf(const char* area);

    MirvoNVRamCbApi* wrapped_;
    std::map<std::string, std::list<std::shared_ptr<WBCFile>>> areas_;
};

}  // namespace mirvo
