// The process-wide runtime registry shared by every thread of the service:
// run flag, threads, instance objects, observation controls, the ephemeris
// collections, the current GPS time, the rover position, message sequence
// numbers, and the storage callbacks with the leap-second file, the metadata
// directory, the built-in satellite antenna file and the temporary directory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mirvo/mirvo_time.h"

struct Eph_Gnss_Ctls;

namespace mirvo {

class MirvoNVRamCbApi;
class MirvoObsCtl;
class BuiltinFiles;
struct MirvoRuntimeInternal;

// Latitude and longitude in radians, ellipsoidal height in metres.
struct RoverPosRecord {
    double lat = 0.0;
    double lon = 0.0;
    double hgt = 0.0;
};

// Base of the objects the runtime registers by id.
class MirvoInstanceObj {
public:
    virtual ~MirvoInstanceObj() = default;
    virtual void SetId(int32_t id) { id_ = id; }
    int32_t GetId() const { return id_; }

private:
    int32_t id_ = 0;
};

class MirvoRuntime final {
public:
    struct NVRamEntry {
        int32_t kind;     // 1 plain store, 2 write-back wrapper
        int32_t version;  // the object's interface version
        int32_t flags;    // the object's flags
        MirvoNVRamCbApi* cb;
        MirvoNVRamCbApi* wrapped;  // for a wrapper: the object it wraps
    };
    // Creates the write-back wrapper around a storage object; the runtime owns
    // what it returns (released with Release()).
    using NVRamWrapperFactory = MirvoNVRamCbApi* (*)(MirvoNVRamCbApi* wrapped);
    using TickSource = uint32_t (*)();

    // A copy of the process-wide holder, created first when `create` is set.
    static std::shared_ptr<MirvoRuntime> GetInstance(bool create);
    static void ReleaseInstance();

    ~MirvoRuntime();
    MirvoRuntime(const MirvoRuntime&) = delete;
    MirvoRuntime& operator=(const MirvoRuntime&) = delete;

    // Storage callbacks.
    virtual int RegisterNVRamCbInterface(int kind, MirvoNVRamCbApi* cb, MirvoNVRamCbApi* wrapped, int flags);
    virtual int UnregisterNVRamCbInterfaceLocked(MirvoNVRamCbApi* cb);
    virtual int CountNVRamCbs(int kind);
    virtual int NVRamRead(int kind, const char* area, const char* name, void* buffer, uint32_t size, int32_t* length);
    virtual int NVRamWrite(int kind, const char* area, const char* name, const void* data, uint32_t size, uint8_t flag);
    virtual int NVRamCommit(int kind, const char* area, const char* pattern);
    virtual int NVRamCoalesce(int kind, const char* area, const char* text, uint32_t mode, const char* prefix);
    virtual int StoreLeapSecFile(const char* area, const char* name, int flag);
    virtual int ClearFile(const char* area, const char* name);
    virtual int LoadLeapSecFile(const NVRamEntry* entry, const char* area, const char* name);
    // 1..4095, then 1 again.
    virtual int NextMsgSeqNo();
    virtual void SetRoverPosition(const GpsTime* time, const RoverPosRecord* pos);
    virtual void TouchRoverPosition();
    // 0 with both copied; 1 when no rover time is stored.
    virtual int GetRoverPosition(GpsTime* time, RoverPosRecord* pos);
    virtual bool IsRoverPositionFresh(double maxAgeSec);
    virtual void ReservedSlot() {}
    virtual void ReservedSlot2() {}
    virtual int GetRoverPositionRc();
    virtual int SetMetaDataDir(const char* dir, int coalesce);
    // 0 with the path of the extracted file in *out; 0 with an empty path when
    // there is no temporary directory or no built-in file; otherwise the
    // failure, and -1 on every later call.
    virtual int GetBuiltinSvAtxFile(std::string* out, bool unused = false);
    virtual void SetTmpPath(const std::string& dir);
    virtual int UnregisterNVRamCbInterface(MirvoNVRamCbApi* cb);
    virtual int StartupNVRamFilesys(const NVRamEntry* entry);

    // Run flag.
    bool IsRunning();
    bool SetRunning(bool running);  // returns the previous value

    // Threads: registered by the starter, removed by the thread itself.
    void AddThread(uint64_t id, uint64_t handle, int joinable);
    void RemoveThread(uint64_t id);
    // Clears the run flag and joins every registered thread but the caller;
    // the number of threads still registered (-1: no time limit).
    int JoinWaitThreads(int timeoutMs);

    // Instance objects by id (1, 2, ...).
    void AddInstance(const std::shared_ptr<MirvoInstanceObj>& obj);
    void RemoveInstance(const std::shared_ptr<MirvoInstanceObj>& obj);
    int GetInstanceList(std::vector<std::shared_ptr<MirvoInstanceObj>>* out);

    // Named observation controls; a null name finds the first by name.
    void AddObsCtl(const std::shared_ptr<MirvoObsCtl>& ctl);
    std::shared_ptr<MirvoObsCtl> FindObsCtl(const char* name);

    // The own and the shared ephemeris collection, created on first use
    // (null when the creation failed; the next call tries again).
    Eph_Gnss_Ctls* GetEphCtls();
    Eph_Gnss_Ctls* GetSharedEphCtls();

    // Current GPS time, carried forward by the tick; void after one hour.
    void SetCurrentGpsTime(const GpsTime* t);
    int GetCurrentGpsTime(GpsTime* out);

    // The write-back wrapper of storage objects that ask for one.
    void SetNVRamWrapperFactory(NVRamWrapperFactory factory);
    // Replaces the holder of the built-in files before the first extraction.
    void SetBuiltinFiles(std::unique_ptr<BuiltinFiles> files);
    // The millisecond tick (TLWGetTickMs unless replaced, e.g. by a test).
    void SetTickSource(TickSource tick);

private:
    // Frees an ephemeris collection; an exception is reported, not passed on.
    struct EphCtlsFree {
        void operator()(Eph_Gnss_Ctls* ctls) const;
    };
    using EphCtlsPtr = std::unique_ptr<Eph_Gnss_Ctls, EphCtlsFree>;

    MirvoRuntime();
    Eph_Gnss_Ctls* CreateEphCtls(EphCtlsPtr& slot, uint8_t mode);
    uint32_t Tick() const;
    void RemoveBuiltinExtraction();

    std::unique_ptr<MirvoRuntimeInternal> in_;
    std::mutex ephLock_;
    EphCtlsPtr sharedEph_;
    EphCtlsPtr ownEph_;
};

}  // namespace mirvo
