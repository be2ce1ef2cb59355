// Storage callback object held in memory for tests, counting what reaches it.
#pragma once

#include <map>
#include <string>

#include "mirvo/mirvo_nvram.h"

namespace mirvo {

struct MemNVRamCb : MirvoNVRamCbApi {
    std::map<std::string, std::string> files;  // "area/name" -> content
    int reads = 0, writes = 0, writeResult = 0, flags = 0;
    void Release() override {}
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return flags; }
    int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) override {
        *length = 0;
        ++reads;
        const auto it = files.find(Key(area, name));
        // A missing file is not an error: the call returns 0 with *length left at 0, so it reads
        // like an empty file.
        if (it == files.end()) return 0;
        *length = static_cast<int32_t>(it->second.size());
        // When the content is larger than the buffer, *length already holds the full size but
        // nothing is copied and -1 comes back, so a caller can learn the size it needs.
        if (it->second.size() > size) return -1;
        it->second.copy(static_cast<char*>(buffer), it->second.size());
        return 0;
    }
    int WriteFile(const char* area, const char* name, const void* data, uint32_t size, uint8_t) override {
        ++writes;
        // A nonzero writeResult makes every write fail with that code; the write is still counted,
        // but files stays unchanged.
        if (writeResult != 0) return writeResult;
        files[Key(area, name)].assign(static_cast<const char*>(data), size);
        return 0;
    }
    int Commit(const char*, const char*) override { return 0; }
    int Coalesce(const char*, const char*, uint32_t, const char*) override { return -1; }
    // A null area or name counts as empty, e.g. Key(nullptr, "x") gives "/x".
    static std::string Key(const char* area, const char* name) {
        return std::string(area ? area : "") + "/" + (name ? name : "");
    }
};

}  // namespace mirvo
