// Coalesced file storage: the ".wbcj" text, round trips through a restart,
// removal, pass-through names, broken stored files, and write-back at
// release (of the layer and of a metadata store).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mem_nvram_cb.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "mirvo/mirvo_wbcoalesce.h"

namespace mirvo {
namespace {

// Each test gets in-memory storage and a layer over it; `Stored()` reads or writes the combined
// file directly, so tests can compare its text or plant broken documents.
struct CoalesceFixture : testing::Test {
    MemNVRamCb mem;
    std::unique_ptr<WBCoalesceFilesysImpl> layer;

    void SetUp() override { layer = Restart(); }
    // A new layer over the same storage, with prefix "P" in area "a".
    std::unique_ptr<WBCoalesceFilesysImpl> Restart() {
        // The old layer is released before the new one is built, so its dirty files are written
        // back into `mem` before the new layer reads them.
        layer.reset();
        auto l = std::make_unique<WBCoalesceFilesysImpl>(&mem);
        testing::internal::CaptureStderr();
        EXPECT_EQ(l->Coalesce("a", nullptr, 100, "P"), 0);
        // The captured text is compared exactly, so any other output during registration fails
        // every test that uses the fixture.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: will coalesce 'P*' in 'a'\n");
        return l;
    }
    int Write(const std::string& name, const std::string& data, uint8_t flag = 0) {
        return layer->WriteFile("a", name.c_str(), data.data(), static_cast<uint32_t>(data.size()), flag);
    }
    int Read(const std::string& name, std::string* out, uint32_t cap = 256) {
        // The buffer has one spare byte, and `len` starts at -5, so a length the layer never sets
        // stays visible.
        std::vector<char> buf(cap + 1, '#');
        int32_t len = -5;
        const int rc = layer->ReadFile("a", name.c_str(), buf.data(), cap, &len);
        out->assign(buf.data(), rc == 0 ? static_cast<size_t>(len) : 0);
        // A -1 result is folded with the reported length into one value. Example: a 21-byte file
        // read into 5 bytes gives -1 and length 21, so this returns -1021.
        return rc == -1 ? -1000 - len : rc;
    }
    // The combined file of prefix "P" in area "a" is the prefix followed by ".wbcj".
    std::string& Stored() { return mem.files["a/P.wbcj"]; }
};

TEST_F(CoalesceFixture, WrittenTextGoldens) {
    ASSERT_EQ(Write("Pa", "xy"), 0);
    EXPECT_TRUE(mem.files.empty()) << "nothing reaches storage before the commit";
    ASSERT_EQ(layer->Commit("a", "P*"), 0);
    EXPECT_EQ(
        Stored(),
        "{\n\t\"files\": [\n\t\t{\n\t\t\t\"name\": \"Pa\",\n\t\t\t\"sz\": 2,\n\t\t\t\"data\": \"xy\"\n\t\t}\n\t]\n}");
    ASSERT_EQ(Write("Pb", "1"), 0);
    ASSERT_EQ(Write("Pc", "q\"\\"), 0);
    // With flag 1, exactly one storage write happens, and it also carries the buffered "Pb" and
    // "Pc".
    const int writes = mem.writes;
    ASSERT_EQ(Write("Pa", "z", 1), 0) << "rewritten in place, written through";
    EXPECT_EQ(mem.writes, writes + 1);
    EXPECT_EQ(Stored(),
              "{\n\t\"files\": [\n"
              "\t\t{\n\t\t\t\"name\": \"Pa\",\n\t\t\t\"sz\": 1,\n\t\t\t\"data\": \"z\"\n\t\t},\n"
              "\t\t{\n\t\t\t\"name\": \"Pb\",\n\t\t\t\"sz\": 1,\n\t\t\t\"data\": \"1\"\n\t\t},\n"
              "\t\t{\n\t\t\t\"name\": \"Pc\",\n\t\t\t\"sz\": 3,\n\t\t\t\"data\": \"q\\\"\\\\\"\n\t\t}\n"
              "\t]\n}");
    // Writing empty content removes a file, so after the commit the files array is empty.
    for (const char* n : {"Pa", "Pb", "Pc"}) ASSERT_EQ(Write(n, ""), 0);
    ASSERT_EQ(layer->Commit("a", "P*"), 0);
    EXPECT_EQ(Stored(), "{\n\t\"files\": []\n}");
    const int after = mem.writes;
    EXPECT_EQ(layer->Commit("a", "P*"), 0);
    EXPECT_EQ(mem.writes, after) << "a clean commit writes nothing";
}

TEST_F(CoalesceFixture, ContentRoundTripsAndRemoval) {
    // The content holds a quote, a backslash, control bytes, DEL, a UTF-8 pair and an embedded
    // NUL. `sizeof raw - 1` drops only the terminator, so `content` is 21 bytes and keeps the NUL.
    static const char raw[] = "q\"uote\\back\x01\n\t\x7f\xc3\xa9\0end";
    const std::string content(raw, sizeof raw - 1);
    ASSERT_EQ(Write("Pbin", content), 0);
    ASSERT_EQ(Write("Pgone", "x"), 0);
    layer = Restart();  // released: the dirty file reaches storage
    std::string got;
    ASSERT_EQ(Read("Pbin", &got), 0);
    EXPECT_EQ(got, content);
    EXPECT_EQ(Read("Pbin", &got, 5), -1000 - static_cast<int>(content.size())) << "short buffer: -1 with the length";
    ASSERT_EQ(Write("Pgone", ""), 0);
    // Before the commit, a removed name still reads back as success with no bytes; only the commit
    // drops its element.
    EXPECT_EQ(Read("Pgone", &got), 0);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(layer->Commit("a", "P*"), 0);
    EXPECT_EQ(Stored().find("Pgone"), std::string::npos);
    // Length 0 for a name not stored: nothing changes, nothing is created.
    MemNVRamCb empty;
    // This layer is over separate empty storage, so nothing the fixture stored can hide a file
    // being created.
    WBCoalesceFilesysImpl fresh(&empty);
    testing::internal::CaptureStderr();
    fresh.Coalesce("a", nullptr, 100, "Q");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.WriteFile("a", "Qx", "", 0, 1), 0);
    EXPECT_TRUE(empty.files.empty());
}

TEST_F(CoalesceFixture, PassThroughAndRegistration) {
    ASSERT_EQ(Write("other", "plain"), 0);
    EXPECT_EQ(mem.files["a/other"], "plain");
    std::string got;
    EXPECT_EQ(Read("other", &got), 0);
    EXPECT_EQ(got, "plain");
    // Area "b" has no prefix registered, so the name goes straight to `"b/Px"` even though it
    // starts with "P".
    EXPECT_EQ(layer->WriteFile("b", "Px", "1", 1, 0), 0) << "another area";
    EXPECT_EQ(mem.files["b/Px"], "1");
    // A second registration on area "a" with another prefix and 99 returns -1; a null prefix
    // returns -2.
    EXPECT_EQ(layer->Coalesce("a", nullptr, 99, "R"), -1);
    EXPECT_EQ(layer->Coalesce("a", nullptr, 100, nullptr), -2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(layer->Coalesce("a", nullptr, 100, "P"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a registered prefix changes nothing";
    // With no storage beneath it, the layer answers reads with -97, and `GetFlags` reports 1.
    WBCoalesceFilesysImpl unwrapped(nullptr);
    int32_t len = 0;
    EXPECT_EQ(unwrapped.ReadFile("a", "x", nullptr, 0, &len), -97);
    EXPECT_EQ(unwrapped.GetFlags(), 1);
}

TEST_F(CoalesceFixture, StoredDocumentsKeptAndOddElements) {
    // The document is planted after the fixture's layer exists, and the first `Read` picks it up.
    // It has an unknown top-level key, a duplicate "Pd" with an extra key, an empty name and a
    // number as data.
    Stored() = R"({"keep":[1],"files":[{"name":"Pd","sz":1,"data":"1","extra":true},{"name":"Pd","sz":1,"data":"2"},)"
               R"({"name":"","sz":1,"data":"e"},{"name":"Pn","sz":1,"data":7}]})";
    std::string got;
    ASSERT_EQ(Read("Pd", &got), 0);
    EXPECT_EQ(got, "1") << "the first of two";
    EXPECT_EQ(Read("", &got), 0);
    EXPECT_TRUE(got.empty()) << "an empty name cannot be read";
    // A named element whose data is not a string gives -38 when read.
    EXPECT_EQ(Read("Pn", &got), -38);
    ASSERT_EQ(Write("Pd", "3"), 0);
    ASSERT_EQ(Write("Pnew", "4"), 0);
    ASSERT_EQ(layer->Commit("a", "P*"), 0);
    const std::string& s = Stored();
    EXPECT_NE(s.find("\"keep\""), std::string::npos);
    EXPECT_EQ(s.find("\"extra\""), std::string::npos) << "the rewritten element holds name, sz and data";
    EXPECT_NE(s.find("\"data\": \"2\""), std::string::npos);
    EXPECT_NE(s.find("\"data\": \"e\""), std::string::npos);
    // The rewritten "Pd" keeps the position of its first element and holds only name, sz and data.
    // The second "Pd", the empty-named element and "keep" stay as they were, and new names go at
    // the end.
    EXPECT_LT(s.find("\"data\": \"3\""), s.find("\"data\": \"2\"")) << "replaced in place";
    EXPECT_LT(s.find("\"data\": \"e\""), s.find("Pnew")) << "appended";
}

TEST_F(CoalesceFixture, BrokenStoredFiles) {
    // clang-format off
    struct Case { const char* what; const char* text; int load; };
    // `load` is the code of the first read. A -14 (unparseable) or -36 (root or files of the wrong
    // shape) leaves the document unusable for writes. A bad element (-16) still lets writes
    // through.
    const Case cases[] = {
        {"not JSON",              R"({"files":[)",                    -14},
        {"trailing text",         R"({"files":[]} x)",                -14},
        {"files not an array",    R"({"files":{}})",                  -36},
        {"root an array",         R"([{"name":"Px"}])",               -36},
        {"root a string",         R"("files")",                       -36},
        {"element not an object", R"({"files":[1]})",                 -16},
        {"name not a string",     R"({"files":[{"name":5}]})",        -16},
        {"unnamed element",       R"({"files":[{"data":"x"}]})",      -16},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each case starts from a new layer, so the planted text is what that layer loads first.
        layer = Restart();
        Stored() = c.text;
        std::string got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Read("Px", &got), c.load) << c.what;
        // After a failed load, the name reads as not found (0, no bytes), and storage is not read
        // again.
        EXPECT_EQ(Read("Px", &got), 0) << c.what << ": afterwards not found";
        const int w = Write("Px", "1");
        testing::internal::GetCapturedStderr();
        if (c.load == -14 || c.load == -36)
            EXPECT_EQ(w, -26) << c.what << ": no write into an unusable document";
        else
            EXPECT_EQ(w, 0) << c.what;
        // The flag-0 write stays buffered, so the stored text is unchanged whatever the write
        // returned.
        EXPECT_EQ(Stored(), c.text) << c.what;
    }
    // A stored file read back with another length is never read again.
    struct Shrinking : MemNVRamCb {
        int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) override {
            const int rc = MemNVRamCb::ReadFile(area, name, buffer, size, length);
            // Every successful read reports one byte fewer than it delivered, so the layer sees a
            // length that differs from the one it first got.
            if (buffer && rc == 0 && *length > 0) --*length;
            return rc;
        }
    } shrinking;
    shrinking.files["a/P.wbcj"] = R"({"files":[]})";
    WBCoalesceFilesysImpl l(&shrinking);
    testing::internal::CaptureStderr();
    l.Coalesce("a", nullptr, 100, "P");
    testing::internal::GetCapturedStderr();
    int32_t len = 0;
    char buf[8];
    EXPECT_EQ(l.ReadFile("a", "Px", buf, sizeof buf, &len), -12);
    const int reads = shrinking.reads;
    // The first mismatch gives -12. After it, reads give -11 without touching storage, as the
    // unchanged `reads` count shows.
    EXPECT_EQ(l.ReadFile("a", "Px", buf, sizeof buf, &len), -11);
    EXPECT_EQ(shrinking.reads, reads);
}

TEST_F(CoalesceFixture, FailedWriteBackStaysDirty) {
    ASSERT_EQ(Write("Pa", "1"), 0);
    // Storage writes now fail with -30. `Commit` passes that code on and logs it, and the file
    // stays dirty, so the commit after the failure is cleared writes it.
    mem.writeResult = -30;
    testing::internal::CaptureStderr();
    EXPECT_EQ(layer->Commit("a", "P*"), -30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: WBCFile Commit-Write failed, rc=-30\n");
    mem.writeResult = 0;
    EXPECT_EQ(layer->Commit("a", "P*"), 0);
    EXPECT_NE(Stored().find("\"Pa\""), std::string::npos);
}

// The runtime wraps a plain object that asks for coalescing; a metadata
// store with "-meta_co" writes into the combined file, which reaches storage
// when the store is released.
TEST(CoalesceRuntime, StoreReleaseCommits) {
    testing::internal::CaptureStderr();
    auto rt = MirvoRuntime::GetInstance(true);
    MemNVRamCb mem;
    ASSERT_EQ(rt->RegisterNVRamCbInterface(1, &mem, nullptr, 1), 0);
    MirvoOpts opts;
    // With `metaCoalesce` set, the store reports storage kind 2, and items go into the combined
    // file rather than files of their own.
    opts.metaCoalesce = 1;
    auto store = std::make_unique<TeskMetaStorage>(rt, &opts);
    ASSERT_EQ(store->Enable("P1S1"), 0);
    EXPECT_EQ(store->GetStorageKind(), 2);
    const uint8_t bits[] = {0xAB, 0xCD};
    int32_t crc = 0;
    ASSERT_EQ(store->StoreZMBxxx(2, 1, 0, &crc, bits, 0, 16), 1);
    // Nothing reaches storage until the store is released by `reset()`.
    EXPECT_EQ(mem.files.count("mvometa/P1S1_Z.wbcj"), 0u);
    store.reset();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(mem.files.count("mvometa/P1S1_Z.wbcj"), 1u);
    EXPECT_NE(mem.files["mvometa/P1S1_Z.wbcj"].find("\"name\": \"P1S1_ZMB002_0_0.tesk\""), std::string::npos);
    // The item exists only as an element named like its plain file, inside "mvometa/P1S1_Z.wbcj".
    EXPECT_EQ(mem.files.count("mvometa/P1S1_ZMB002_0_0.tesk"), 0u);

    // Restarted: the item is read from the combined file.
    testing::internal::CaptureStderr();
    // A new store over the same storage finds the item in the combined file alone.
    auto again = std::make_unique<TeskMetaStorage>(rt, &opts);
    ASSERT_EQ(again->Enable("P1S1"), 0);
    int tag = 0;
    uint32_t ucrc = 0, nbits = 0;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(again->GetZMBxxx(2, 0, &tag, &ucrc, &bytes, &nbits), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
    again.reset();
    // The storage interface is unregistered before the runtime and its instance are released, and
    // `mem` outlives all three.
    rt->UnregisterNVRamCbInterfaceLocked(&mem);
    rt.reset();
    MirvoRuntime::ReleaseInstance();
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace mirvo
