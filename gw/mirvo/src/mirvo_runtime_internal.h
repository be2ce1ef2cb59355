// Private part of the runtime registry.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_runtime.h"

namespace mirvo {

// Owner of a storage object, which ends with Release().
struct NVRamCbRelease {
    void operator()(MirvoNVRamCbApi* cb) const { cb->Release(); }
};
using NVRamCbPtr = std::unique_ptr<MirvoNVRamCbApi, NVRamCbRelease>;

struct MirvoRuntimeInternal {
    // General lock: run flag, threads, instances, observation controls, GPS
    // time, rover position and sequence counter.
    std::mutex lock;
    bool running = true;
    int32_t runningCount = 0;
    std::map<uint64_t, uint64_t> threads;  // id -> handle (0: nothing to join)
    std::map<uint32_t, std::shared_ptr<MirvoInstanceObj>> instances;
    uint32_t lastInstanceId = 0;
    std::map<std::string, std::shared_ptr<MirvoObsCtl>> obsCtls;
    uint32_t gpsTimeStamp = 0;
    GpsTime gpsTime;
    int32_t seqCounter = 0;
    RoverPosRecord roverPos;
    GpsTime roverTime;
    uint32_t roverStamp = 0;
    MirvoRuntime::TickSource tick = nullptr;

    // Storage lock: the callback list, newest registration first.
    std::mutex nvramLock;
    std::list<MirvoRuntime::NVRamEntry> nvram;
    int32_t nvramCount = 0;
    MirvoRuntime::NVRamWrapperFactory wrapperFactory = nullptr;
    // Made by the runtime, released with their entry; by address.
    std::map<MirvoNVRamCbApi*, NVRamCbPtr> ownedWrappers;

    std::shared_ptr<MirvoNVRamFilesysImpl> metaStore;
    std::string tmpDir;

    // Built-in file lock: the extraction happens at most once.
    std::mutex builtinLock;
    std::unique_ptr<BuiltinFiles> builtin;
    int32_t builtinState = 0;  // 0 not tried, 1 extracted, < 0 failed
    std::string builtinPath;
    std::string builtinDir;  // the private directory made for the extraction
};

}  // namespace mirvo
