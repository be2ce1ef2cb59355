// Fuzz target: the TESK metadata store's file readers. The input is the
// content of every file the store asks for; each of the three readers and
// the write check parse it without a crash, and whatever a reader accepts
// holds exactly the bits its counts promise. Odd first bytes feed the raw
// bytes; even ones overwrite a few bytes of a sound file of each kind, so
// that random inputs also pass the JSON syntax.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_meta_storage.h"

namespace {

const char* const kSound[] = {
    R"({"type":"ZMB002","tag":1,"iod":0,"crc":275,"nbits":13,"obj":"q8g="})",
    R"({"type":"ZDB012","tag":9,"id":0,"iod":0,"res_rad":0.5,"res_height_m":10.25,"do_height":1,"crc":43981,"obj":"q80="})",
    R"({"type":"ZM015","tag":7,"id":0,"iod":0,"crc":1,"l_iono":5,"l_tropo":4,"poly":"EjRW","model":"VYA="})",
};

void Check(bool ok) {
    if (!ok) std::abort();
}

// Answers every read with the same content.
struct OneFile : mirvo::MirvoNVRamCbApi {
    std::string content;
    void Release() override {}
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return 0; }
    int ReadFile(const char*, const char*, void* buffer, uint32_t size, int32_t* length) override {
        *length = static_cast<int32_t>(content.size());
        if (content.size() > size) return -1;
        content.copy(static_cast<char*>(buffer), content.size());
        return 0;
    }
    int WriteFile(const char*, const char*, const void*, uint32_t, uint8_t) override { return 0; }
    int Commit(const char*, const char*) override { return 0; }
    int Coalesce(const char*, const char*, uint32_t, const char*) override { return -1; }
};

struct Setup {
    std::shared_ptr<mirvo::MirvoRuntime> rt = mirvo::MirvoRuntime::GetInstance(true);
    OneFile file;
    mirvo::MirvoOpts opts;
    Setup() { rt->RegisterNVRamCbInterface(1, &file, nullptr, 0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup();
    if (size == 0) return 0;
    std::string text;
    if (data[0] & 1) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = kSound[(data[0] >> 1) % 3];
        for (size_t i = 1; i + 1 < size && i < 16; i += 2) text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
    }
    setup->file.content = text;
    mirvo::TeskMetaStorage store(setup->rt, &setup->opts);
    Check(store.Enable("F") == 0);

    int tag = 0;
    uint32_t crc = 0, nbits = 0;
    std::vector<uint8_t> bytes;
    if (store.GetZMBxxx(2, 0, &tag, &crc, &bytes, &nbits) == 0) Check(bytes.size() * 8 >= nbits);
    mirvo::TeskGridDefParams params;
    store.GetGridDefZDB012(0, 0, &tag, &params, &crc, &bytes);
    std::shared_ptr<mirvo::MirvoTeskRegion> region;
    if (store.GetRegionDefZM015(0, 0, &tag, region) == 0) {
        Check(region != nullptr);
        const uint64_t bits = static_cast<uint64_t>(region->ionoMetaLen) + region->tropoMetaLen;
        Check(bits == 0 || region->metaBits.size() * 8 >= bits);
    }
    // The write check compares with the stored "crc" of a file it reads.
    int32_t wcrc = 0;
    const uint8_t bits[] = {0xAB, 0xCD};
    store.StoreZMBxxx(3, 1, 0, &wcrc, bits, 0, 13);
    return 0;
}
