// Metadata store of a TESK stream: enabling with its prefix and storage kind,
// commits, the four caches and the file-state records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "tesk/tesk_region.h"

namespace mirvo {
namespace {

// A storage object that only records what it is asked to do.
struct RecordingCb : MirvoNVRamCbApi {
    // 0 for the plain callback; SetUp gives the coalescing one kMeta's kFlagCommits.
    int flags = 0;
    // Returned by Commit, so a test can check that the store goes on after a failed commit.
    int commitResult = 0;
    // Every write, commit and coalesce request is logged in call order with its arguments. Reads
    // are not logged.
    std::vector<std::string> calls;
    void Release() override {}
    int GetApiVersion() override { return 1; }
    int GetFlags() override { return flags; }
    // Reads find nothing stored.
    int ReadFile(const char*, const char*, void*, uint32_t, int32_t* length) override {
        *length = 0;
        return 0;
    }
    int WriteFile(const char*, const char* name, const void*, uint32_t, uint8_t) override {
        calls.push_back(std::string("write ") + name);
        return 0;
    }
    int Commit(const char* area, const char* pattern) override {
        calls.push_back(std::string("commit ") + area + " " + pattern);
        return commitResult;
    }
    int Coalesce(const char* area, const char* text, uint32_t mode, const char* prefix) override {
        // A null text is logged as "null", matching the Coalesce calls expected from Enable.
        calls.push_back(std::string("coalesce ") + area + " " + (text ? text : "null") + " " + std::to_string(mode) +
                        " " + prefix);
        return 0;
    }
};

// Gives each test a fresh runtime and two recording callbacks. Register notes each registration,
// and TearDown removes them before the callbacks, which are fixture members, are destroyed.
struct MetaStorageFixture : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    // Stores are built with &opts, so the options must outlive every store; this fixture member
    // does.
    MirvoOpts opts;
    RecordingCb plain, coalescing;
    std::vector<MirvoNVRamCbApi*> registered;

    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        coalescing.flags = MirvoNVRamCbApi::kFlagCommits;
    }
    void TearDown() override {
        for (MirvoNVRamCbApi* cb : registered) rt->UnregisterNVRamCbInterfaceLocked(cb);
        testing::internal::CaptureStderr();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // An ASSERT failure here returns from Register only, not from the test, so the test keeps
    // running.
    void Register(int kind, RecordingCb* cb) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(rt->RegisterNVRamCbInterface(kind, cb, nullptr, 0), 0);
        testing::internal::GetCapturedStderr();
        registered.push_back(cb);
    }
};

// An empty name gives -11 and no store. A second name gives -10 and keeps the first prefix.
// Without coalescing the storage kind is 1.
TEST_F(MetaStorageFixture, EnableFixesPrefixAndKindOnce) {
    TeskMetaStorage store(rt, &opts);
    EXPECT_FALSE(store.IsEnabled());
    // The area that every Coalesce and Commit call in these tests is addressed to.
    EXPECT_STREQ(TeskMetaStorage::DefaultArea(), "mvometa");
    EXPECT_EQ(store.Enable(""), -11);
    EXPECT_FALSE(store.IsEnabled()) << "an empty name leaves the store disabled";
    EXPECT_EQ(store.Enable("P3S12"), 0);
    EXPECT_TRUE(store.IsEnabled());
    EXPECT_EQ(store.GetPrefix(), "P3S12_");
    EXPECT_EQ(store.Enable("other"), -10);
    EXPECT_EQ(store.GetPrefix(), "P3S12_");
    EXPECT_EQ(store.GetStorageKind(), 1);

    // Without stream-specific names the prefix is empty and so may the name be.
    MirvoOpts general;
    general.metaFlagB = 0;
    TeskMetaStorage g(rt, &general);
    // With metaFlagB cleared, the empty name is accepted and the prefix gets no underscore.
    EXPECT_EQ(g.Enable(""), 0);
    EXPECT_EQ(g.GetPrefix(), "");
}

// metaCoalesce selects kind 2 only if a kind-2 callback is registered when Enable runs. Enable
// then sends one Coalesce per name group, with null text and mode 100.
TEST_F(MetaStorageFixture, CoalescingOnlyWithItsCallback) {
    opts.metaCoalesce = 1;
    Register(1, &plain);
    TeskMetaStorage a(rt, &opts);
    ASSERT_EQ(a.Enable("S"), 0);
    EXPECT_EQ(a.GetStorageKind(), 1) << "-meta_co without a kind-2 callback stays on plain files";
    EXPECT_TRUE(plain.calls.empty());

    Register(2, &coalescing);
    TeskMetaStorage b(rt, &opts);
    ASSERT_EQ(b.Enable("S"), 0);
    EXPECT_EQ(b.GetStorageKind(), 2);
    EXPECT_EQ(coalescing.calls,
              (std::vector<std::string>{"coalesce mvometa null 100 S_Z", "coalesce mvometa null 100 S_LRU"}));
    EXPECT_TRUE(plain.calls.empty()) << "kind 2 only";

    // The kind-2 callback is still registered, but without the option the store stays on kind 1.
    opts.metaCoalesce = 0;
    TeskMetaStorage c(rt, &opts);
    ASSERT_EQ(c.Enable("S"), 0);
    EXPECT_EQ(c.GetStorageKind(), 1) << "without -meta_co nothing is registered";
}

// -3 when the store is not enabled or no callback of its kind exists. Otherwise both patterns,
// prefix + "Z*" and prefix + "LRU*", are committed even when the first fails, and the result is 0
// regardless. Failures are printed; success is silent.
TEST_F(MetaStorageFixture, CommitBothGroupsWhateverTheResult) {
    opts.metaCoalesce = 1;
    TeskMetaStorage store(rt, &opts);
    EXPECT_EQ(store.CommitMetaStore(), -3) << "not enabled";
    ASSERT_EQ(store.Enable("P3S12"), 0);
    EXPECT_EQ(store.CommitMetaStore(), -3) << "no callback of the kind";

    Register(2, &coalescing);
    TeskMetaStorage co(rt, &opts);
    ASSERT_EQ(co.Enable("P3S12"), 0);
    // Drops the two Coalesce calls made by Enable, so only the commits are compared.
    coalescing.calls.clear();
    coalescing.commitResult = -7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(co.CommitMetaStore(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DBG: comitting files 'P3S12_Z*', rc=-7\nDBG: comitting files 'P3S12_LRU*', rc=-7\n");
    EXPECT_EQ(coalescing.calls, (std::vector<std::string>{"commit mvometa P3S12_Z*", "commit mvometa P3S12_LRU*"}));
    coalescing.commitResult = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(co.CommitMetaStore(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet on success without debug level";
}

// Each cache keeps the first object under a key. Add returns 1 when it stores the object and 0
// when the key is taken or the input is unusable. Get sets the pointer to null when the key is
// absent.
TEST_F(MetaStorageFixture, CachesKeepTheFirstObject) {
    TeskMetaStorage store(rt, &opts);  // caches work before Enable

    // Grids: key id x 1000 + IOD; a rebuild only for an object that is cached.
    auto g1 = std::make_shared<MirvoTeskGrid>(12, 3);
    EXPECT_EQ(store.AddGrid2Cache(g1, false), 1);
    auto g2 = std::make_shared<MirvoTeskGrid>(12, 3);
    g2->points.resize(2);  // a rebuild would fail and keep these
    // Same id and IOD as g1, key 12003: refused, and because g2 itself is not cached it is not
    // rebuilt, so its two points remain.
    EXPECT_EQ(store.AddGrid2Cache(g2, true), 0);
    EXPECT_EQ(g2->points.size(), 2u);
    std::shared_ptr<MirvoTeskGrid> g;
    store.GetGridFromCache(12, 3, g);
    EXPECT_EQ(g, g1);
    store.GetGridFromCache(12, 4, g);
    EXPECT_EQ(g, nullptr) << "an uncached key empties the pointer";
    EXPECT_EQ(store.AddGrid2Cache(nullptr, true), 0);

    // Regions: rebuilt from their record when asked.
    auto r1 = std::make_shared<MirvoTeskRegion>(2, 1, 1);
    {
        auto poly = r1->LockDefinition();
        tesk_region_polygon_set_count(poly.get(), 3);
        tesk_region_polygon_set_point(poly.get(), 0, 10, 10);
        tesk_region_polygon_set_point(poly.get(), 1, 20, 10);
        tesk_region_polygon_set_point(poly.get(), 2, 15, 20);
    }
    EXPECT_EQ(store.AddRegion2Cache(r1, true), 1);
    EXPECT_EQ(r1->polygon.size(), 3u);
    // Same id and IOD as r1; the differing third argument is not part of the key.
    EXPECT_EQ(store.AddRegion2Cache(std::make_shared<MirvoTeskRegion>(2, 1, 2), false), 0);
    std::shared_ptr<MirvoTeskRegion> r;
    store.GetRegionFromCache(2, 1, r);
    EXPECT_EQ(r, r1);
    store.GetRegionFromCache(1, 2, r);
    EXPECT_EQ(r, nullptr);

    // Satellite groups take over the record's lists (freed once, by the holder).
    TESK_SVGROUPS rec{};
    rec.slot = 2;
    rec.lr_count = 1;
    // Allocated with calloc because the holder takes over the pointer itself, as the equality
    // check below shows.
    rec.lr = static_cast<TESK_SVGROUP*>(std::calloc(1, sizeof(TESK_SVGROUP)));
    auto s1 = std::make_shared<MirvoTeskSVGrps>(2, 1, &rec);
    EXPECT_EQ(s1->groups->lr, rec.lr);
    EXPECT_EQ(store.AddSVGroups2Cache(s1), 1);
    // Slot 2 is already cached, even with a different second argument and no record.
    EXPECT_EQ(store.AddSVGroups2Cache(std::make_shared<MirvoTeskSVGrps>(2, 3, nullptr)), 0);
    std::shared_ptr<MirvoTeskSVGrps> s;
    store.GetSVGroupsFromCache(2, s);
    EXPECT_EQ(s, s1);
    store.GetSVGroupsFromCache(1, s);
    EXPECT_EQ(s, nullptr);

    // Metadata blocks: the bits are copied at their offset, left-aligned.
    const uint8_t msg[3] = {0xAB, 0xCD, 0xEF};
    auto b1 = std::make_shared<ZMBxxxBinary>(2, 3, 1);
    // Offset 4 and 12 bits of AB CD EF take the nibbles B, C, D; left-aligned and zero-padded they
    // give BC D0.
    EXPECT_EQ(store.AddZMBxxx2Cache(b1, msg, 4, 12), 1);
    EXPECT_EQ(b1->nbits, 12u);
    EXPECT_EQ(b1->bytes, (std::vector<uint8_t>{0xBC, 0xD0}));
    auto b2 = std::make_shared<ZMBxxxBinary>(2, 3, 2);
    // Kind 2 and IOD 3 are already cached, so the new block is refused and left empty.
    EXPECT_EQ(store.AddZMBxxx2Cache(b2, msg, 0, 8), 0);
    EXPECT_TRUE(b2->bytes.empty()) << "a block under a cached key is not filled";
    auto empty = std::make_shared<ZMBxxxBinary>(23, 0, 1);
    // Zero bits need no message and are accepted.
    EXPECT_EQ(store.AddZMBxxx2Cache(empty, nullptr, 0, 0), 1) << "a block without bits";
    EXPECT_EQ(store.AddZMBxxx2Cache(std::make_shared<ZMBxxxBinary>(1, 0, 1), nullptr, 0, 8), 0)
        << "bits without a message";
    EXPECT_EQ(store.AddZMBxxx2Cache(std::make_shared<ZMBxxxBinary>(1, 1, 1), msg, -1, 8), 0) << "negative offset";
    std::shared_ptr<ZMBxxxBinary> b;
    store.GetZMBxxxFromCache(2, 3, b);
    EXPECT_EQ(b, b1);
    store.GetZMBxxxFromCache(23, 0, b);
    EXPECT_EQ(b, empty);
    store.GetZMBxxxFromCache(1, 0, b);
    EXPECT_EQ(b, nullptr);
}

TEST_F(MetaStorageFixture, FileStateRecords) {
    TeskMetaStorage store(rt, &opts);
    TeskMetaFileState st{1, 0, 1, 0x1234};
    // An unknown name gives -10.
    EXPECT_EQ(store.GetFileState("a.tesk", &st), -10);
    EXPECT_EQ(st.crc, 0x1234) << "unknown name leaves the record alone";
    EXPECT_EQ(store.SetFileState("a.tesk", {1, 0, 1, 0x1234}, false), 1);
    // Without the overwrite flag the first record stays: 0.
    EXPECT_EQ(store.SetFileState("a.tesk", {0, 1, 0, 7}, false), 0) << "kept";
    TeskMetaFileState got;
    ASSERT_EQ(store.GetFileState("a.tesk", &got), 0);
    EXPECT_EQ(got.crc, 0x1234);
    EXPECT_EQ(got.unverified, 1);
    // The overwrite flag replaces the whole record and returns 1.
    EXPECT_EQ(store.SetFileState("a.tesk", {0, 1, 0, 7}, true), 1);
    ASSERT_EQ(store.GetFileState("a.tesk", &got), 0);
    EXPECT_EQ(got.write_failed, 1);
    EXPECT_EQ(got.crc, 7);
}

// Before Enable, every store and get returns -3. Outputs are still reset: the crc becomes 0, bytes
// are cleared and the region pointer is set to null. Nothing reaches the registered kind-1
// callback.
TEST_F(MetaStorageFixture, FileSlotsAnswerNoStorageBeforeEnable) {
    Register(1, &plain);
    TeskMetaStorage store(rt, &opts);
    const uint8_t bits[2] = {0xFF, 0xFF};
    int32_t crc = 5;
    EXPECT_EQ(store.StoreZMBxxx(2, 1, 0, &crc, bits, 0, 16), -3);
    EXPECT_EQ(crc, 0);
    int tag = 5;
    uint32_t ucrc = 5, nbits = 5;
    std::vector<uint8_t> bytes{1};
    EXPECT_EQ(store.GetZMBxxx(2, 0, &tag, &ucrc, &bytes, &nbits), -3);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(store.StoreGridDefZDB012(1, 1, 0, {}, &crc, bits, 0, 16), -3);
    EXPECT_EQ(store.GetGridDefZDB012(1, 0, &tag, nullptr, &ucrc, &bytes), -3);
    auto region = std::make_shared<MirvoTeskRegion>(1, 0, 1);
    region->polygonBits = {1};
    EXPECT_EQ(store.StoreRegionDefZM015(region, &crc, bits, 0, 16), -3);
    std::shared_ptr<MirvoTeskRegion> out = region;
    EXPECT_EQ(store.GetRegionDefZM015(1, 0, &tag, out), -3);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(plain.calls.empty()) << "nothing reaches storage";
}

}  // namespace
}  // namespace mirvo
