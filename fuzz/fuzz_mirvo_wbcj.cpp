// Fuzz target: the ".wbcj" loader of the coalescing layer. The input is the
// stored combined file; reads, a replacement, an addition, a removal and the
// write-back run without a crash, and a file written into a usable document
// reads back the same after a restart. Odd first bytes feed the raw bytes;
// even ones overwrite a few bytes of a sound document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "mirvo/mirvo_wbcoalesce.h"

namespace {

const char kSound[] =
    "{\n\t\"keep\": 1,\n\t\"files\": [\n\t\t{\n\t\t\t\"name\": \"Pa\",\n\t\t\t\"sz\": 2,\n\t\t\t"
    "\"data\": \"x\\u0000\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"Pb\",\n\t\t\t\"sz\": 1,\n\t\t\t"
    "\"data\": \"\\\"\"\n\t\t}\n\t]\n}";

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Mem : mirvo::MirvoNVRamCbApi {
    std::map<std::string, std::string> files;
    void Release() override {}
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return 0; }
    int ReadFile(const char*, const char* name, void* buffer, uint32_t size, int32_t* length) override {
        *length = 0;
        const auto it = files.find(name);
        if (it == files.end()) return 0;
        *length = static_cast<int32_t>(it->second.size());
        if (it->second.size() > size) return -1;
        it->second.copy(static_cast<char*>(buffer), it->second.size());
        return 0;
    }
    int WriteFile(const char*, const char* name, const void* data, uint32_t size, uint8_t) override {
        files[name].assign(static_cast<const char*>(data), size);
        return 0;
    }
    int Commit(const char*, const char*) override { return 0; }
    int Coalesce(const char*, const char*, uint32_t, const char*) override { return -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text;
    if (data[0] & 1) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = kSound;
        for (size_t i = 1; i + 1 < size && i < 16; i += 2) text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
    }
    Mem mem;
    mem.files["P.wbcj"] = text;
    const std::string fresh("n\"\\\x01", 4);
    bool usable = false;
    {
        mirvo::WBCoalesceFilesysImpl layer(&mem);
        layer.Coalesce("a", nullptr, 100, "P");
        char buf[64];
        int32_t len = 0;
        // The first read loads the document; only a wholly indexed one is usable.
        const int load = layer.ReadFile("a", "Pa", buf, sizeof buf, &len);
        for (const char* name : {"Pa", "Pb", "Pc", ""}) {
            const int rc = layer.ReadFile("a", name, buf, sizeof buf, &len);
            Check(rc != 0 || (len >= 0 && len <= static_cast<int32_t>(sizeof buf)));
        }
        layer.WriteFile("a", "Pa", "1", 1, 0);
        layer.WriteFile("a", "Pb", "", 0, 0);
        const int w = layer.WriteFile("a", "Pn", fresh.data(), static_cast<uint32_t>(fresh.size()), 0);
        usable = (load == 0 || load == -1) && w == 0;
        layer.Commit("a", "P*");
    }
    if (usable) {
        mirvo::WBCoalesceFilesysImpl again(&mem);
        again.Coalesce("a", nullptr, 100, "P");
        char buf[64];
        int32_t len = 0;
        Check(again.ReadFile("a", "Pn", buf, sizeof buf, &len) == 0);
        Check(std::string(buf, static_cast<size_t>(len)) == fresh);
    }
    return 0;
}
