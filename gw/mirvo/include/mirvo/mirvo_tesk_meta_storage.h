// Metadata store of one TESK correction input: caches of the grids, regions,
// satellite groups and metadata blocks received or read once, a state record
// per metadata file, and the persistent copy of each item in the storage area
// "mvometa", reached through the runtime's storage callbacks. The store is
// used only by its decoder's input thread and has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_tesk_grid.h"
#include "tesk/tesk_types.h"

namespace mirvo {

class MirvoRuntime;
class MirvoOpts;

// One metadata block of a ZM012 (or read back from its file) as its raw bits.
class ZMBxxxBinary {
public:
    ZMBxxxBinary(int32_t kind, int32_t iod, int32_t tag) : type(kind), iod(iod), tag(tag) {}
    virtual ~ZMBxxxBinary() = default;

    int32_t type;
    int32_t iod;
    int32_t tag;
    std::vector<uint8_t> bytes;  // left-aligned, zero after the last bit
    uint32_t nbits = 0;
};

// One decoded set of satellite groups. Takes over the two group lists of the
// record it is made from (the caller must not free them).
class MirvoTeskSVGrps {
public:
    MirvoTeskSVGrps(int32_t iod, int32_t tag, TESK_SVGROUPS* src);
    virtual ~MirvoTeskSVGrps();
    MirvoTeskSVGrps(const MirvoTeskSVGrps&) = delete;
    MirvoTeskSVGrps& operator=(const MirvoTeskSVGrps&) = delete;

    int32_t iod;
    int32_t tag;
    std::unique_ptr<TESK_SVGROUPS> groups;
};

// Thin holders that let a parsed JSON document or value cross the store's
// interface without naming the JSON library; the pointee is not owned.
class JsonDocument {
public:
    JsonDocument() = default;
    explicit JsonDocument(void* d) : doc(d) {}
    virtual ~JsonDocument() = default;
    void* doc = nullptr;
};

class JsonValue {
public:
    JsonValue() = default;
    explicit JsonValue(void* v) : value(v) {}
    virtual ~JsonValue() = default;
    void* value = nullptr;
};

// What the store knows of one metadata file. A name without a record reads
// as all zero.
struct TeskMetaFileState {
    uint8_t present = 0;       // read successfully or written by this store
    uint8_t write_failed = 0;  // never written again
    uint8_t unverified = 0;    // read but not validated, or unreadable: never read again
    int32_t crc = 0;           // CRC-16 of the item's bits as last read or written
};

// Decoding parameters of a grid message header, stored with each grid.
struct TeskGridDefParams {
    double res_rad = 0.0;
    double res_height_m = 0.0;
    int32_t do_height = 0;
};

// Block name of a metadata block type ("ZMB002"), null for a type that has
// no file.
const char* ZMBxxxName(int type);
// CRC-16 of the metadata files: reflected 0x8408, initial 0, no final XOR.
uint32_t TeskMetaCrc16(const uint8_t* bytes, size_t count);
// Longest metadata file name.
constexpr size_t kTeskMetaMaxFileName = 127;
// Largest metadata file the store writes and reads (bytes): room for any
// metadata block and grid a stream can send; files up to 2048 bytes are read
// with one read.
constexpr uint32_t kTeskMetaMaxFile = 65536;
// Result of a store whose file would be larger.
constexpr int kTeskMetaTooLarge = -37;
// A stream name that can begin file names: no "/", no control character, no
// leading ".", and short enough that every file name of the store fits.
bool TeskMetaStorageNameOk(const std::string& name);

class TeskMetaStorage {
public:
    TeskMetaStorage(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts* opts);
    virtual ~TeskMetaStorage();
    TeskMetaStorage(const TeskMetaStorage&) = delete;
    TeskMetaStorage& operator=(const TeskMetaStorage&) = delete;

    // The storage area of the metadata files (and of the leap-second file).
    static const char* DefaultArea();

    virtual bool IsEnabled();
    // Fixes the file-name prefix (name + "_") and the storage kind once:
    // 0, -10 already enabled, -11 empty name.
    virtual int Enable(const std::string& name);
    // Makes pending coalesced writes durable; 0, or -3 not enabled or no
    // callback of the store's kind.
    virtual int CommitMetaStore();

    // Cache inserts: 1 inserted, 0 for an empty pointer or a key already
    // cached (the first object stays). Lookups empty out first and set it
    // when the key is cached.
    virtual int AddGrid2Cache(const std::shared_ptr<MirvoTeskGrid>& grid, bool rebuild);
    virtual void GetGridFromCache(uint32_t gridId, uint32_t iod, std::shared_ptr<MirvoTeskGrid>& out);
    virtual int AddRegion2Cache(const std::shared_ptr<MirvoTeskRegion>& region, bool rebuild);
    virtual void GetRegionFromCache(uint32_t regionId, uint32_t iod, std::shared_ptr<MirvoTeskRegion>& out);
    virtual int AddSVGroups2Cache(const std::shared_ptr<MirvoTeskSVGrps>& groups);
    virtual void GetSVGroupsFromCache(uint32_t iod, std::shared_ptr<MirvoTeskSVGrps>& out);
    // Copies nbits of the message from bit offset into the block before it is cached.
    virtual int AddZMBxxx2Cache(const std::shared_ptr<ZMBxxxBinary>& block, const uint8_t* bytes, int32_t offset,
                                uint32_t nbits);
    virtual void GetZMBxxxFromCache(uint32_t type, uint32_t iod, std::shared_ptr<ZMBxxxBinary>& out);

    // 1 the record is stored now, 0 the old one was kept (overwrite false).
    virtual int SetFileState(const std::string& name, const TeskMetaFileState& state, bool overwrite);
    // 0 with *out set, -10 unknown name (*out untouched).
    virtual int GetFileState(const std::string& name, TeskMetaFileState* out);

    // Store and read of the metadata files, by kind.
    virtual int StoreZMBxxx(int type, int tag, int iod, int32_t* crc, const uint8_t* bytes, int32_t offset,
                            uint32_t nbits);
    virtual int GetZMBxxx(int type, int iod, int* tag, uint32_t* crc, std::vector<uint8_t>* bytes, uint32_t* nbits);
    virtual int StoreGridDefZDB012(int tag, int gridId, int iod, const TeskGridDefParams& params, int32_t* crc,
                                   const uint8_t* bytes, int32_t offset, uint32_t nbits);
    virtual int GetGridDefZDB012(int gridId, int iod, int* tag, TeskGridDefParams* params, uint32_t* crc,
                                 std::vector<uint8_t>* bytes);
    virtual int StoreRegionDefZM015(const std::shared_ptr<MirvoTeskRegion>& region, int32_t* crc, const uint8_t* bytes,
                                    int32_t offset, uint32_t nbits);
    virtual int GetRegionDefZM015(int regionId, int iod, int* tag, std::shared_ptr<MirvoTeskRegion>& out);

    // 1 and above prints the "DBG: " lines, 2 and above also the skipped writes.
    virtual void SetDebugLevel(int32_t level);

    // Generic file layer of the store and read operations above.
    virtual int ReadJsonFile(int kind, const std::string& area, const std::string& name, uint32_t bufSize, int32_t* crc,
                             std::string* type, JsonDocument* doc);
    virtual int CheckFileChanged(const char* block, int id, int iod, int32_t* crc, const uint8_t* bytes, int32_t offset,
                                 uint32_t nbits, std::vector<uint8_t>* base64, TeskMetaFileState* state,
                                 std::string* fileName);
    virtual int WriteFile(int32_t crc, TeskMetaFileState* state, const std::string& fileName, const char* text,
                          uint32_t length);
    virtual int ReadMetaFile(const char* block, int id, int iod, JsonDocument* doc, std::string* type,
                             TeskMetaFileState* state, std::string* fileName);
    virtual int DecodeObj(const std::string& base64, uint32_t crc, TeskMetaFileState* state,
                          const std::string& fileName, std::vector<uint8_t>* out);

    int32_t GetStorageKind() const { return kind_; }
    const std::string& GetPrefix() const { return prefix_; }
    // The name the store was enabled with.
    const std::string& GetName() const { return name_; }
    int32_t GetDebugLevel() const { return debug_; }

private:
    int32_t kind_ = 1;
    const MirvoOpts* opts_;
    std::shared_ptr<MirvoRuntime> runtime_;
    int32_t debug_ = 0;
    uint8_t enabled_ = 0;
    std::string area_;
    std::string prefix_;
    std::string name_;
    std::map<uint32_t, std::shared_ptr<MirvoTeskGrid>> grids_;
    std::map<uint32_t, std::shared_ptr<MirvoTeskRegion>> regions_;
    std::map<uint32_t, std::shared_ptr<MirvoTeskSVGrps>> svGroups_;
    std::map<uint32_t, std::shared_ptr<ZMBxxxBinary>> blocks_;
    std::map<std::string, TeskMetaFileState> fileStates_;
};

}  // namespace mirvo
