// Metadata introduction of the TESK decoder: ZM012 only fills the cache (and
// paces the commits), introduction takes the handle, then the cache; the
// region outcomes by rover position; the storage name prefix; the bounds on
// untrusted ids, tags and block lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "mirvo_tesk_decoder_internal.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_svgroups.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_teststream/stream_meta.h"
#include "tesk_teststream/synthetic.h"

namespace mirvo {
namespace {

// Factor for turning the degree figures below into the unit of rover positions and region
// distances: 45 * kDeg is 45 / kTeskRadToDeg, and the expected distance 2 * kDeg is the 12 degrees
// east of the rover minus the region's eastern edge at 10.
constexpr double kDeg = 1.0 / kTeskRadToDeg;

// Adds no behaviour; it only opens the decoder's protected state (in_, debug_) so that tests can
// inspect the internal record and the TESK handle and can raise the debug level.
struct TestDecoder : TeskDecoder {
    using TeskDecoder::TeskDecoder;
    TeskDecoderInternal* internal() { return in_.get(); }
    // Dereferences in_, so the internal state object must exist; tests call it only on decoders
    // built by make().
    TESK_HANDLE* handle() { return in_->handle; }
    // Level 1 makes the decoder print the "DBG:" lines that HandOverToTheGeneratorOncePerKind
    // searches for.
    void set_debug(int v) { debug_ = v; }
};

// A coalescing storage object that counts commits.
struct CommitCounter : MirvoNVRamCbApi {
    // Read before and after each ZM012 so the commit test can tell which message triggered a
    // commit.
    int commits = 0;
    void Release() override {}
    int GetApiVersion() override { return 1; }
    // Reports kFlagCommits, like the coalescing callback in the storage tests, and is registered
    // under kind 2, so the store picks it and sends it Commit calls.
    int GetFlags() override { return kFlagCommits; }
    // Every read finds nothing: a zero length and success.
    int ReadFile(const char*, const char*, void*, uint32_t, int32_t* length) override {
        *length = 0;
        return 0;
    }
    // Writes are accepted and dropped; only commits matter here.
    int WriteFile(const char*, const char*, const void*, uint32_t, uint8_t) override { return 0; }
    int Commit(const char*, const char*) override {
        ++commits;
        return 0;
    }
    int Coalesce(const char*, const char*, uint32_t, const char*) override { return 0; }
};

// A bit buffer over its own bytes.
struct Buf {
    std::vector<uint8_t> bytes;
    // Attached to the storage of bytes: zm012() copies a message into bytes after attaching and
    // then reads it through b.
    BITBUF b{};
    // The bit limit is the whole vector, size * 8 bits: Buf(2048) can take 16384 bits.
    explicit Buf(int size) : bytes(static_cast<size_t>(size), 0) {
        int zero = 0;
        bitbuf_attach(bytes.data(), &zero, &zero, &b, size * 8);
    }
    // The written bytes only.
    std::vector<uint8_t> data() {
        // Brings b.used up to date first, so the cut below covers every bit written so far.
        bitbuf_update_used(&b);
        // Rounds a partly used last byte up: 13 bits used give (13 + 7) / 8 = 2 bytes.
        return {bytes.begin(), bytes.begin() + (b.used + 7) / 8};
    }
};

// Each test gets a fresh runtime and an encoder handle that holds the synthetic stream's satellite
// metadata. The runtime's start and release messages are captured and discarded, so tests can
// compare captured stderr exactly.
struct MetaIntroFixture : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    std::shared_ptr<MirvoOpts> opts = std::make_shared<MirvoOpts>();
    TESK_HANDLE* enc = nullptr;  // the stream's metadata, written as ZM012
    // Callbacks the test registered with the runtime; TearDown unregisters them while the test's
    // own objects still exist.
    std::vector<MirvoNVRamCbApi*> registered;

    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        teststream::SyntheticConfig cfg;
        teststream::Synthetic syn(cfg);
        std::vector<teststream::SatTruth> sats;
        // ASSERT here stops the test at once if the synthetic satellites or their metadata cannot
        // be built.
        ASSERT_EQ(syn.Corrections(cfg.start, &sats), 0);
        ASSERT_EQ(teststream::make_satellite_metadata(&enc, sats), 0);
    }
    void TearDown() override {
        // The encoder handle is freed and the callbacks unregistered before the fixture drops its
        // runtime pointer and releases the instance.
        tesk_handle_free_handle(&enc);
        for (MirvoNVRamCbApi* cb : registered) rt->UnregisterNVRamCbInterfaceLocked(cb);
        testing::internal::CaptureStderr();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // Every call builds a new decoder over the shared runtime and options, so StoragePrefix can
    // enable a store once per case. EXPECT is used because gtest's ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<TestDecoder> make() {
        auto d = std::make_unique<TestDecoder>(rt, opts);
        EXPECT_EQ(d->InitHandle(), 0);
        return d;
    }
    // Decodes bytes as one ZM012; the result and what was printed.
    std::pair<int, std::string> zm012(TestDecoder& d, std::vector<uint8_t> bytes) {
        // The buffer is exactly the message's size, so any read past the message runs into the
        // buffer's limit instead of into stray bytes.
        Buf in(static_cast<int>(bytes.size()));
        std::memcpy(in.bytes.data(), bytes.data(), bytes.size());
        testing::internal::CaptureStderr();
        // Decoded as message number 12 with a null second argument; stderr is captured so callers
        // can check that success prints nothing.
        const int rc = d.DecodeZM012MetadataMsg(12, nullptr, &in.b);
        return {rc, testing::internal::GetCapturedStderr()};
    }
};

// The prefix gets QVX_ when providerFlagA is set and L_ when lbandInput is set, followed by P3S12
// built from the arguments 3 and 12. The store's own prefix adds a trailing underscore.
TEST_F(MetaIntroFixture, StoragePrefix) {
    struct Case {
        uint8_t provider, lband;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, "P3S12"},
        {0, 1, "L_P3S12"},
        {1, 0, "QVX_P3S12"},
        {1, 1, "QVX_L_P3S12"},
    };
    // clang-format on
    for (const Case& c : cases) {
        opts->providerFlagA = c.provider;
        auto d = make();
        // Set on the internal state before enabling, because the prefix is fixed by the first
        // successful Enable.
        d->internal()->lbandInput = c.lband;
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->EnableNVRamMetaStorage(3, 12), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("INFO: enabled NVRam meta storage with prefix '") + c.want + "'\n");
        EXPECT_EQ(d->GetMetaStorage()->GetPrefix(), std::string(c.want) + "_");
        testing::internal::CaptureStderr();
        // A second enable with a different number is refused silently, so the prefix from the
        // first call remains.
        EXPECT_EQ(d->EnableNVRamMetaStorage(3, 13), -10) << "once per store";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// The return values of IntroduceMeta used here: 0 when the item reached the handle or was already
// there, 1 when it is not cached yet, negative with an error line when it is refused.
TEST_F(MetaIntroFixture, Zm012FillsTheCacheAndIntroductionTakesItFromThere) {
    const std::vector<uint8_t> msg = teststream::write_zm012(enc);
    ASSERT_FALSE(msg.empty());
    auto d = make();
    TESK_HANDLE* h = d->handle();
    ASSERT_NE(h, nullptr);

    const auto [rc, out] = zm012(*d, msg);
    // A positive result that is at most the message's bit count.
    EXPECT_GT(rc, 0);
    EXPECT_LE(rc, static_cast<int>(msg.size() * 8));
    EXPECT_EQ(out, "");
    // One message counts as one low-rate block; the commit pacing test builds on this count.
    EXPECT_EQ(d->internal()->lowrateBlockCount, 1);
    // Only cached: nothing reached the handle yet.
    EXPECT_FALSE(tesk_meta_have_lowrate(h->meta, 0));
    EXPECT_EQ(tesk_meta_have_svgroups(h->meta, 0), 0);
    auto store = d->GetMetaStorage();
    // Kinds 1, 2 and 25 are the blocks the synthetic ZM012 carries. Each cached block keeps nbits
    // and nbits rounded up to whole bytes.
    for (uint32_t kind : {1u, 2u, 25u}) {
        std::shared_ptr<ZMBxxxBinary> b;
        store->GetZMBxxxFromCache(kind, 0, b);
        ASSERT_NE(b, nullptr) << "kind " << kind;
        EXPECT_GT(b->nbits, 0u);
        EXPECT_EQ(b->bytes.size(), (b->nbits + 7) / 8);
    }
    std::shared_ptr<MirvoTeskSVGrps> groups;
    store->GetSVGroupsFromCache(0, groups);
    ASSERT_NE(groups, nullptr);

    // Satellite groups, then the low-rate and high-rate metadata of IOD 0.
    EXPECT_EQ(d->IntroduceMeta(11, 0, false), 0);
    EXPECT_GT(tesk_meta_have_svgroups(h->meta, 0), 0);
    EXPECT_EQ(d->IntroduceMeta(2, 0, false), 0);
    EXPECT_TRUE(tesk_meta_have_lowrate(h->meta, 0));
    // Introducing the same kind and IOD a second time succeeds without changing anything.
    EXPECT_EQ(d->IntroduceMeta(2, 0, false), 0) << "already in the handle";
    EXPECT_EQ(d->IntroduceMeta(1, 0, false), 0);
    EXPECT_TRUE(tesk_meta_have_highrate(h->meta, 0));

    // Not received: not available yet.
    int missing = 0;
    // Looks for the first of these kinds that is not in the cache. The assertion below needs at
    // least one to be absent, so that IntroduceMeta can answer 1.
    for (int kind : {3, 4, 5, 6, 7, 8, 23}) {
        std::shared_ptr<ZMBxxxBinary> b;
        store->GetZMBxxxFromCache(static_cast<uint32_t>(kind), 0, b);
        if (!b && !missing) missing = kind;
    }
    ASSERT_NE(missing, 0);
    EXPECT_EQ(d->IntroduceMeta(missing, 0, false), 1) << missing;
    // Once a low-rate message made IOD 0 current, another IOD is refused;
    // an unknown kind always is.
    h->meta->iod = 0;
    ASSERT_EQ(tesk_meta_select_iod(h), 0);
    ASSERT_EQ(tesk_meta_get_iod(h->meta), 0);
    // Unknown kinds 9 and 24 fail with -10 whatever the IOD.
    struct Bad {
        int kind, iod, rc;
        const char* line;
    };
    // clang-format off
    const Bad bad[] = {
        {9, 0, -10, "ERROR: IntroduceMeta(9) not available\n"},
        {24, 0, -10, "ERROR: IntroduceMeta(24) not available\n"},
        {1, 2, -72, "ERROR: IntroduceMeta(1) iod change not allowed 0->2\n"},
    };
    // clang-format on
    for (const Bad& b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->IntroduceMeta(b.kind, b.iod, false), b.rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), b.line);
    }
}

// TeskCheckNeedMetaTags(1) answers 1 while the control still lacks tag 1 and 0 once it has it. The
// third argument true of IntroduceMeta hands the item over to the generator.
TEST_F(MetaIntroFixture, HandOverToTheGeneratorOncePerKind) {
    auto d = make();
    d->set_debug(1);
    zm012(*d, teststream::write_zm012(enc));
    auto ctl = d->GetTeskSsrGenCtl();
    ASSERT_NE(ctl, nullptr);
    // High-rate metadata (tag 1), after the groups it refers to: introduced,
    // its group types made and its version recorded by the control.
    ASSERT_EQ(d->IntroduceMeta(11, 0, false), 0);
    EXPECT_EQ(ctl->TeskCheckNeedMetaTags(1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->IntroduceMeta(1, 0, true), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    // Found only because debug_ is 1; the line reports the result of the hand-over.
    EXPECT_NE(out.find("DBG: AddTeskMetaHighrate(), rc=0\n"), std::string::npos) << out;
    EXPECT_EQ(ctl->TeskCheckNeedMetaTags(1), 0);
    // Once the control has a version, nothing more is handed over.
    testing::internal::CaptureStderr();
    // Arguments are kind, IOD and tag. The control already holds tag 1, so this succeeds without
    // another AddTeskMetaHighrate call.
    EXPECT_EQ(d->SsrGenAddTeskMetadata(1, 0, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("AddTeskMetaHighrate"), std::string::npos);

    // Tags whose version the control cannot use are reported and ignored.
    struct Case {
        int kind;
        const char* warning;
    };
    // clang-format off
    const Case cases[] = {
        {3, "WARNING: TLW_TESK_MSG_ID_IONOGRID meta-msg ignored unuseable\n"},
        {4, "WARNING: TLW_TESK_MSG_ID_TROPOGRID meta-msg ignored unuseable\n"},
        {5, "WARNING: TLW_TESK_MSG_ID_REG_SV_IONO meta-msg ignored unuseable\n"},
        {7, "WARNING: TLW_TESK_MSG_ID_REG_TROPO meta-msg ignored unuseable\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Tag 15 is inside the accepted range (UntrustedIdsAndTags refuses 16), yet the control
        // cannot use it: a warning is printed and the call still returns 0.
        EXPECT_EQ(d->SsrGenAddTeskMetadata(c.kind, 0, 15), 0) << c.kind;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.warning), std::string::npos) << c.kind;
    }
    EXPECT_EQ(d->SsrGenAddTeskMetadata(9, 0, 1), 0) << "a kind the control does not know";
}

// Kind-2 registration together with metaEnabled and metaCoalesce gives storage kind 2. Eleven
// identical messages commit after the 3rd and the 11th only, and each commit covers two name
// groups.
TEST_F(MetaIntroFixture, CommitAtTheThirdAndEleventhLowRateBlock) {
    CommitCounter cb;
    testing::internal::CaptureStderr();
    ASSERT_EQ(rt->RegisterNVRamCbInterface(2, &cb, nullptr, 0), 0);
    testing::internal::GetCapturedStderr();
    // Recorded so TearDown unregisters cb before this stack object is destroyed.
    registered.push_back(&cb);
    opts->metaEnabled = 1;
    opts->metaCoalesce = 1;
    auto d = make();
    testing::internal::CaptureStderr();
    ASSERT_EQ(d->EnableMetaStorage("S"), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(d->GetMetaStorage()->GetStorageKind(), 2);

    const std::vector<uint8_t> msg = teststream::write_zm012(enc);
    std::vector<int> committedAfter;
    // Stores the index of every message after which the commit count grew.
    for (int i = 1; i <= 11; ++i) {
        const int before = cb.commits;
        EXPECT_GT(zm012(*d, msg).first, 0);
        if (cb.commits != before) committedAfter.push_back(i);
    }
    EXPECT_EQ(committedAfter, (std::vector<int>{3, 11}));
    EXPECT_EQ(cb.commits, 4) << "both name groups each time";

    // "-meta_dw" stores and commits nothing.
    opts->metaNoWrite = 1;
    for (int i = 0; i < 8; ++i) zm012(*d, msg);
    EXPECT_EQ(cb.commits, 4);
}

// ZM012 of IOD 0 with one block of the given kind, tag and stated length,
// followed by the given body bits and the end tag.
std::vector<uint8_t> one_block_zm012(int kind, int tag, int length, const std::vector<uint8_t>& body, int bodyBits) {
    // Leaves ample room; data() returns only the bytes that were written.
    Buf b(2048);
    tesk_esc_put(&b.b, 11, 2, 1, 5);  // message number 12, stored minus one
    tesk_esc_put(&b.b, 0, 2, 2, 0);   // IOD
    tesk_esc_put(&b.b, tag, 8, 0, 0);
    tesk_esc_put(&b.b, kind, 8, 0, 0);
    bitbuf_put_uint(&b.b, 13, static_cast<uint32_t>(length));
    for (int i = 0; i < bodyBits; ++i) bitbuf_put_uint(&b.b, 1, (body[i / 8] >> (7 - i % 8)) & 1);
    tesk_esc_put(&b.b, 0, 8, 0, 0);
    return b.data();
}

TEST_F(MetaIntroFixture, Zm012BlocksAreReadWithinTheirLength) {
    // The satellite groups of the encoder as a block body.
    Buf g(512);
    // Returns the number of bits written, which is used as the exact block length below.
    const int gbits = tesk_svgroups2dataz(enc, 1, &g.b);
    ASSERT_GT(gbits, 0);
    std::vector<uint8_t> body = g.data();
    // Two zero bytes make gbits + 5 body bits readable. For example, gbits = 100 fills 13 bytes,
    // and 105 bits need a 14th byte, which the padding supplies.
    body.resize(body.size() + 2, 0);

    auto d = make();
    auto store = d->GetMetaStorage();
    std::shared_ptr<MirvoTeskSVGrps> cached;

    // Stated longer than the groups: the count read disagrees, nothing cached.
    auto [rc, out] = zm012(*d, one_block_zm012(11, 1, gbits + 5, body, gbits + 5));
    EXPECT_GT(rc, 0) << "the walk goes on after the block";
    EXPECT_NE(out.find("ERROR: tesk_meta_dataz2svgroupsX decoded wrong number of bits"), std::string::npos) << out;
    store->GetSVGroupsFromCache(0, cached);
    EXPECT_EQ(cached, nullptr);

    // Stated shorter: the reader cannot run into what follows the block.
    std::tie(rc, out) = zm012(*d, one_block_zm012(11, 1, gbits - 3, body, gbits - 3));
    EXPECT_NE(out.find("ERROR: tesk_meta_dataz2svgroupsX"), std::string::npos) << out;
    store->GetSVGroupsFromCache(0, cached);
    EXPECT_EQ(cached, nullptr);

    // Exactly: cached.
    std::tie(rc, out) = zm012(*d, one_block_zm012(11, 1, gbits, body, gbits));
    EXPECT_EQ(out, "");
    store->GetSVGroupsFromCache(0, cached);
    EXPECT_NE(cached, nullptr);

    // A block running past the message.
    const std::vector<uint8_t> cut = one_block_zm012(2, 1, 4000, body, 16);
    std::tie(rc, out) = zm012(*d, cut);
    EXPECT_EQ(rc, -46108);
    EXPECT_EQ(out, "ERROR: corrupt ZM012, overflow\nERROR: ZM012 tag decoding failed, rc=-46108\n");
    std::shared_ptr<ZMBxxxBinary> block;
    store->GetZMBxxxFromCache(2, 0, block);
    EXPECT_EQ(block, nullptr);
    // A single zero byte is too short to hold the header.
    EXPECT_EQ(zm012(*d, {0x00}).first < 0, true) << "header cut short";
    // A null bit buffer is refused with -1 before any output.
    EXPECT_EQ(d->DecodeZM012MetadataMsg(11, nullptr, nullptr), -1);
}

TEST_F(MetaIntroFixture, UntrustedIdsAndTags) {
    auto d = make();
    // Zero, negative and too-large ids are each refused with a negative result and the range
    // message, both when introducing and when asking for the handle's IOD.
    for (int id : {0, -1, 1025, 70000}) {
        testing::internal::CaptureStderr();
        EXPECT_LT(d->IntroduceGridDefintion(id, 0), 0) << id;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("outside 1..1024 refused"), std::string::npos);
        EXPECT_LT(d->GetHandleGridIod(id), 0);
    }
    // An id inside 1..1024 passes the check but finds nothing cached: 1.
    EXPECT_EQ(d->IntroduceGridDefintion(7, 0), 1) << "not available yet";
    EXPECT_LT(d->AddGridDefToHandle(nullptr), 0);

    ASSERT_EQ(d->IntroduceMeta(6, 0, false), 1);  // makes the metadata record
    // The accepted tags are those up to 15, so 16, 255 and -1 are refused with -1 and a message.
    for (int tag : {16, 255, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->SsrGenAddTeskMetadata(2, 0, tag), -1) << tag;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("tag out of range"), std::string::npos);
    }
}

// Outcomes shown: 5 when the rover is unknown, 4 outside (with the distance), 3 inside with check
// only, 0 introduced, 2 when another region is held, -59 on an IOD change, -30 for a third
// argument of 2, and 1 when nothing is cached or stored.
TEST_F(MetaIntroFixture, RegionOutcomesByRoverPosition) {
    auto d = make();
    ASSERT_EQ(d->IntroduceMeta(6, 0, false), 1);  // metadata record
    // Region 3: 40..50 deg north, 0..10 deg east, polygon only.
    auto region = std::make_shared<MirvoTeskRegion>(3, 0, 1);
    {
        // The inner block ends the life of poly before the region is handed to the cache.
        auto poly = region->LockDefinition();
        tesk_region_polygon_set_count(poly.get(), 4);
        // Points are given as latitude, then longitude, in degrees, whereas rover positions use
        // kDeg units.
        tesk_region_polygon_set_point(poly.get(), 0, 40, 0);
        tesk_region_polygon_set_point(poly.get(), 1, 50, 0);
        tesk_region_polygon_set_point(poly.get(), 2, 50, 10);
        tesk_region_polygon_set_point(poly.get(), 3, 40, 10);
    }
    // true rebuilds the region from its polygon record as it is cached (CachesKeepTheFirstObject
    // shows the rebuilt polygon); 1 means newly cached.
    ASSERT_EQ(d->GetMetaStorage()->AddRegion2Cache(region, true), 1);

    double dist = 99;
    // Without a rover position the distance is set to 0.
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 0, 0, 1, &dist), 5) << "rover unknown";
    EXPECT_EQ(dist, 0.0);

    GpsTime t;
    t.week = 2400;
    RoverPosRecord outside{45 * kDeg, 12 * kDeg, 0};
    rt->SetRoverPosition(&t, &outside);
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 0, 0, 1, &dist), 4);
    EXPECT_NEAR(dist, 2 * kDeg, 1e-6);

    RoverPosRecord inside{45 * kDeg, 5 * kDeg, 0};
    rt->SetRoverPosition(&t, &inside);
    // The fourth argument 1 only tests the position: the rover is inside, which gives a distance
    // of -0.1, and the handle is left unchanged.
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 0, 1, 1, &dist), 3) << "check only";
    EXPECT_EQ(dist, -0.1);
    int held = 0;
    EXPECT_EQ(d->GetHandleRegionIod(3, 0, &held), -3) << "nothing introduced by the check";

    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 0, 0, 1, &dist), 0);
    EXPECT_EQ(dist, -0.1);
    EXPECT_EQ(d->GetHandleRegionIod(3, 0, &held), 0);
    // The second argument selects the part; part 1 has nothing introduced.
    EXPECT_EQ(d->GetHandleRegionIod(3, 1, &held), -4) << "the tropo part holds nothing";
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 0, 0, 0, nullptr), 0) << "held with the same IOD";
    EXPECT_EQ(d->IntroduceRegionDefinition(4, 0, 0, 0, 0, nullptr), 2) << "another region is held";
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 1, 0, 0, 0, nullptr), -59);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR, BUG: region 3 IOD change, please reset decoder\n");
    EXPECT_EQ(d->IntroduceRegionDefinition(3, 0, 2, 0, 0, nullptr), -30);
    EXPECT_EQ(d->IntroduceRegionDefinition(9, 0, 1, 0, 1, &dist), 1) << "not cached, no files";
}

}  // namespace
}  // namespace mirvo
