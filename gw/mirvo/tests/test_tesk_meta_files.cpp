// Files of the TESK metadata store: exact file texts, the file-state
// transitions of reads and writes, validation of what a file holds, and the
// stream names that may begin file names.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "mem_nvram_cb.h"
#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_meta_storage.h"

namespace mirvo {
namespace {

// At maps a short file name to its key in the in-memory storage: the "mvometa/" directory plus the
// "P1S1_" prefix that the stream name set by Enable gives every file.
struct MemCb : MemNVRamCb {
    std::string& At(const std::string& name) { return files["mvometa/P1S1_" + name]; }
};

// Each test gets a runtime with this in-memory storage registered as its NVRAM callback, and a
// store enabled for stream "P1S1".
struct MetaFilesFixture : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    MemCb mem;
    std::unique_ptr<TeskMetaStorage> store;

    void SetUp() override {
        // Registration prints to stderr; capturing and discarding it keeps test output clean.
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        rt->RegisterNVRamCbInterface(1, &mem, nullptr, 0);
        testing::internal::GetCapturedStderr();
        // The store is built only after the storage is registered, so that Enable runs with the
        // storage in place.
        store = NewStore();
    }
    void TearDown() override {
        // The store is destroyed first, before its storage is unregistered and the runtime it
        // holds is released.
        store.reset();
        rt->UnregisterNVRamCbInterfaceLocked(&mem);
        testing::internal::CaptureStderr();
        rt.reset();
        // The fixture's own reference is dropped before the singleton is released.
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // A fresh store as after a restart, over the same storage.
    std::unique_ptr<TeskMetaStorage> NewStore() {
        // The store keeps the runtime and options it is given; a second store over the same
        // runtime sees the files earlier stores wrote.
        auto s = std::make_unique<TeskMetaStorage>(rt, &opts);
        EXPECT_EQ(s->Enable("P1S1"), 0);
        return s;
    }
    // Passes throwaway outputs when the caller does not want bytes or bit count, so tests that
    // only check the return code stay short.
    int GetZmb(TeskMetaStorage& s, int type, int iod, std::vector<uint8_t>* bytes = nullptr,
               uint32_t* nbits = nullptr) {
        int tag = 0;
        uint32_t crc = 0, n = 0;
        std::vector<uint8_t> b;
        return s.GetZMBxxx(type, iod, &tag, &crc, bytes ? bytes : &b, nbits ? nbits : &n);
    }
    // The region is copied out only on request, so ContentChecks can tell that a failed read
    // leaves it null.
    int GetRegion(TeskMetaStorage& s, int id, int iod, std::shared_ptr<MirvoTeskRegion>* out = nullptr) {
        int tag = 0;
        std::shared_ptr<MirvoTeskRegion> r;
        const int rc = s.GetRegionDefZM015(id, iod, &tag, r);
        if (out) *out = r;
        return rc;
    }
};

// Two bytes, stored as 13, 15 or 16 bits; changing the bit count changes the stored message.
const uint8_t kBits[] = {0xAB, 0xCD};

// The golden texts show the constructor arguments as id 4, iod 2 and tag 7. The iono and tropo
// lengths add up to 9 bits, which fit in the two metadata bytes.
std::shared_ptr<MirvoTeskRegion> make_region(bool withModel) {
    auto r = std::make_shared<MirvoTeskRegion>(4, 2, 7);
    r->polygonBits = {0x12, 0x34, 0x56};
    if (withModel) {
        r->ionoMetaLen = 5;
        r->tropoMetaLen = 4;
        r->metaBits = {0x55, 0x80};
    }
    return r;
}

TEST(TeskMetaCrc, CheckValueAndBlockNames) {
    const std::string digits = "123456789";
    // The store's CRC on the nine ASCII digits must give this fixed check value.
    EXPECT_EQ(TeskMetaCrc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x2189u);
    // A null buffer of length zero gives 0, not a fault.
    EXPECT_EQ(TeskMetaCrc16(nullptr, 0), 0u);
    // Names are zero-padded to three digits: type 1 gives ZMB001, type 11 gives ZMB011.
    for (int t : {1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 23, 25}) {
        ASSERT_NE(ZMBxxxName(t), nullptr) << t;
        EXPECT_EQ(std::string(ZMBxxxName(t)), "ZMB" + std::string(t < 10 ? "00" : "0") + std::to_string(t));
    }
    // The gaps between named types and out-of-range values, including INT_MIN, give null.
    for (int t : {INT_MIN, -1, 0, 9, 10, 12, 22, 24, 26, 1000}) EXPECT_EQ(ZMBxxxName(t), nullptr) << t;
}

TEST_F(MetaFilesFixture, GoldenFileTexts) {
    int32_t crc = 0;
    // Arguments are type, tag, iod, CRC out, bits, bit offset and bit count; 1 means the file was
    // written. The file name carries 0 and the iod: ZMB002_0_3 here.
    ASSERT_EQ(store->StoreZMBxxx(2, 1, 3, &crc, kBits, 0, 13), 1);
    // The grid file below shows the same 275 for the same 13 bits, though its other members
    // differ.
    EXPECT_EQ(crc, 275);
    EXPECT_EQ(mem.At("ZMB002_0_3.tesk"), R"({"type":"ZMB002","tag":1,"iod":3,"crc":275,"nbits":13,"obj":"q8g="})");

    // The params are res_rad, res_height_m and do_height, written in that order under the type,
    // tag, id and iod.
    ASSERT_EQ(store->StoreGridDefZDB012(9, 5, 6, {0.5, 10.25, 1}, &crc, kBits, 0, 13), 1);
    EXPECT_EQ(mem.At("ZDB012_5_6.tesk"),
              R"({"type":"ZDB012","tag":9,"id":5,"iod":6,"res_rad":0.5,"res_height_m":10.25,"do_height":1,)"
              R"("crc":275,"obj":"q8g="})");

    // The region message's bits give "crc"; "model" only with metadata bits.
    ASSERT_EQ(store->StoreRegionDefZM015(make_region(false), &crc, kBits, 0, 16), 1);
    // The region CRC is taken from the stored call's output rather than fixed, and is spliced into
    // the expected text.
    const std::string crc16 = std::to_string(crc);
    EXPECT_EQ(mem.At("ZM015_4_2.tesk"),
              R"({"type":"ZM015","tag":7,"id":4,"iod":2,"crc":)" + crc16 + R"(,"l_iono":0,"l_tropo":0,"poly":"EjRW"})");
    // A fresh store over the same files; 15 bits instead of 16 make a different message, so the
    // file is rewritten and gains a "model" member.
    auto other = NewStore();
    ASSERT_EQ(other->StoreRegionDefZM015(make_region(true), &crc, kBits, 0, 15), 1) << "changed message overwrites";
    EXPECT_EQ(mem.At("ZM015_4_2.tesk"), R"({"type":"ZM015","tag":7,"id":4,"iod":2,"crc":)" + std::to_string(crc) +
                                            R"(,"l_iono":5,"l_tropo":4,"poly":"EjRW","model":"VYA="})");
}

TEST_F(MetaFilesFixture, RoundTripsAfterRestart) {
    int32_t crc = 0;
    // Bit offset 3 and length 13 select bits 3 to 15 of kBits.
    ASSERT_EQ(store->StoreZMBxxx(11, 4, 0, &crc, kBits, 3, 13), 1);
    ASSERT_EQ(store->StoreGridDefZDB012(9, 5, 6, {0.1, 1e-7, 1}, &crc, kBits, 0, 16), 1);
    ASSERT_EQ(store->StoreRegionDefZM015(make_region(true), &crc, kBits, 0, 16), 1);
    // Same region id and iod with other bits and no model: the second call replaces the first
    // file.
    ASSERT_EQ(store->StoreRegionDefZM015(make_region(false), &crc, kBits, 1, 15), 1);

    // Reading through a new store proves the data comes from the files, not from anything the
    // first store kept.
    auto s = NewStore();
    std::vector<uint8_t> bytes;
    uint32_t nbits = 0, ucrc = 0;
    int tag = 0;
    ASSERT_EQ(s->GetZMBxxx(11, 0, &tag, &ucrc, &bytes, &nbits), 0);
    EXPECT_EQ(tag, 4);
    EXPECT_EQ(nbits, 13u);
    // 0xABCD is 1010101111001101; from bit 3 the 13 bits are 0101111001101, packed as 01011110 =
    // 0x5E and 01101000 = 0x68.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x5E, 0x68})) << "13 bits from offset 3, low bits zero";

    TeskGridDefParams params;
    ASSERT_EQ(s->GetGridDefZDB012(5, 6, &tag, &params, &ucrc, &bytes), 0);
    EXPECT_EQ(tag, 9);
    // Exact equality: 0.1 and 1e-7 must survive the text round trip without loss.
    EXPECT_EQ(params.res_rad, 0.1);
    EXPECT_EQ(params.res_height_m, 1e-7);
    EXPECT_EQ(params.do_height, 1);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAB, 0xCD}));

    std::shared_ptr<MirvoTeskRegion> r;
    ASSERT_EQ(GetRegion(*s, 4, 2, &r), 0);
    EXPECT_EQ(r->tag, 7u);
    EXPECT_EQ(r->polygonBits, (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_TRUE(r->metaBits.empty()) << "the second store without metadata replaced the file";
    EXPECT_EQ(r->ionoMetaLen + r->tropoMetaLen, 0u);
    // A second read of a file that passed validation still answers 0.
    EXPECT_EQ(GetZmb(*s, 11, 0), 0) << "a validated file can be read again";
}

// Test name, then the absent case: the first read costs one storage read, the next is answered
// from the remembered state.
TEST_F(MetaFilesFixture, FileStateTransitions) {
    // Absent: -10, then -11 without a storage call.
    const int reads = mem.reads;
    EXPECT_EQ(GetZmb(*store, 2, 0), -10);
    EXPECT_EQ(mem.reads, reads + 1);
    EXPECT_EQ(GetZmb(*store, 2, 0), -11);
    EXPECT_EQ(mem.reads, reads + 1);
    int tag = 5;
    uint32_t ucrc = 5;
    std::vector<uint8_t> bytes;
    TeskGridDefParams params{1, 2, 3};
    // Grid definitions follow the same absent sequence, -10 then -11.
    EXPECT_EQ(store->GetGridDefZDB012(1, 1, &tag, &params, &ucrc, &bytes), -10);
    EXPECT_EQ(store->GetGridDefZDB012(1, 1, &tag, &params, &ucrc, &bytes), -11);
    // Failure zeroes the params: 1, 2 and 3 add up to 0 afterwards.
    EXPECT_EQ(params.res_rad + params.res_height_m + params.do_height, 0);

    // Written by this store: readable now. Same bits again: no write, "(A)".
    int32_t crc = 0;
    // A file this store wrote is readable at once.
    ASSERT_EQ(store->StoreZMBxxx(2, 1, 0, &crc, kBits, 0, 16), 1);
    EXPECT_EQ(GetZmb(*store, 2, 0), 0);
    store->SetDebugLevel(2);
    testing::internal::CaptureStderr();
    // Identical bits return 0 without a storage write; debug level 2 prints the skip with marker
    // (A).
    EXPECT_EQ(store->StoreZMBxxx(2, 1, 0, &crc, kBits, 0, 16), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: skipped writing file 'P1S1_ZMB002_0_0.tesk' (A)\n");
    EXPECT_EQ(mem.writes, 1);

    // After a restart: the same bits are not written ("(B)"), other bits are.
    auto s = NewStore();
    s->SetDebugLevel(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->StoreZMBxxx(2, 1, 0, &crc, kBits, 0, 16), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: skipped writing file 'P1S1_ZMB002_0_0.tesk' (B)\n");
    EXPECT_EQ(mem.writes, 1);
    testing::internal::CaptureStderr();
    // Changing 16 bits to 15 changes the message, so this one is written and the write count goes
    // to 2.
    EXPECT_EQ(s->StoreZMBxxx(2, 1, 0, &crc, kBits, 0, 15), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mem.writes, 2);

    // A failed write: -5 for the store's life, without another storage call.
    mem.writeResult = -30;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->StoreZMBxxx(3, 1, 0, &crc, kBits, 0, 16), -30);
    mem.writeResult = 0;
    // Even other bits give -5 from now on, and the write count of 3 shows no further storage write
    // was made.
    EXPECT_EQ(s->StoreZMBxxx(3, 1, 0, &crc, kBits, 0, 8), -5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mem.writes, 3);

    // A CRC mismatch is reported once, then the file answers -5 unread.
    mem.At("ZMB004_0_0.tesk") = R"({"type":"ZMB004","tag":1,"iod":0,"crc":1,"nbits":16,"obj":"q80="})";
    auto t = NewStore();
    testing::internal::CaptureStderr();
    // The mismatch is reported once with the full file name, returning -35.
    EXPECT_EQ(GetZmb(*t, 4, 0), -35);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: crc mismatch on file P1S1_ZMB004_0_0.tesk\n");
    const int before = mem.reads;
    // From then on the file answers -5 without touching storage.
    EXPECT_EQ(GetZmb(*t, 4, 0), -5);
    EXPECT_EQ(mem.reads, before);
}

// Each row pairs a fault in the file text with the return code it must produce.
TEST_F(MetaFilesFixture, ContentChecks) {
    // clang-format off
    struct Case { const char* what; const char* file; const char* text; int want; };
    const Case cases[] = {
        {"syntax error",        "ZMB001_0_0.tesk", R"({"type":"ZMB001",)",                                                      -31},
        {"crc missing",         "ZMB001_0_0.tesk", R"({"type":"ZMB001","tag":1,"iod":0,"nbits":8,"obj":"AA=="})",             -30},
        {"root an array",       "ZMB001_0_0.tesk", R"([1,2])",                                                                  -30},
        {"nbits missing",       "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":0,"obj":"AA=="})",               -30},
        {"iod not the asked",   "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":1,"nbits":8,"obj":"AA=="})",     -31},
        {"type of another",     "ZMB001_0_0.tesk", R"({"type":"ZMB002","crc":0,"tag":1,"iod":0,"nbits":8,"obj":"AA=="})",     -32},
        {"obj not base64",      "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":0,"nbits":8,"obj":"A*=="})",     -34},
        {"nbits beyond obj",    "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":0,"nbits":9,"obj":"AA=="})",     -34},
        {"nbits -1",            "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":0,"nbits":-1,"obj":"AA=="})",    -34},
        {"nbits 2^31-1",        "ZMB001_0_0.tesk", R"({"type":"ZMB001","crc":0,"tag":1,"iod":0,"nbits":2147483647,"obj":"AA=="})", -34},
        {"grid id not asked",   "ZDB012_1_0.tesk", R"({"type":"ZDB012","tag":1,"id":2,"iod":0,"res_rad":1,"res_height_m":1,"do_height":0,"crc":0,"obj":"AA=="})", -31},
        {"grid res a string",   "ZDB012_1_0.tesk", R"({"type":"ZDB012","tag":1,"id":1,"iod":0,"res_rad":"1","res_height_m":1,"do_height":0,"crc":0,"obj":"AA=="})", -30},
        {"region id not asked", "ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":2,"iod":0,"crc":0,"l_iono":0,"l_tropo":0,"poly":"AA=="})", -31},
        {"region model missing","ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":1,"iod":0,"crc":0,"l_iono":1,"l_tropo":0,"poly":"AA=="})", -30},
        {"region poly bad",     "ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":1,"iod":0,"crc":0,"l_iono":0,"l_tropo":0,"poly":"AA="})", -34},
        {"region model bad",    "ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":1,"iod":0,"crc":0,"l_iono":1,"l_tropo":0,"poly":"AA==","model":"@@@@"})", -35},
        {"model too short",     "ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":1,"iod":0,"crc":0,"l_iono":9,"l_tropo":0,"poly":"AA==","model":"AA=="})", -36},
        {"l_iono wraps 32 bits","ZM015_1_0.tesk",  R"({"type":"ZM015","tag":1,"id":1,"iod":0,"crc":0,"l_iono":4294967288,"l_tropo":8,"poly":"AA==","model":"AA=="})", -36},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Only this case's file exists, and each case gets a fresh store, so no file state carries
        // over between cases.
        mem.files.clear();
        mem.At(c.file) = c.text;
        auto s = NewStore();
        testing::internal::CaptureStderr();
        int got = 0;
        std::vector<uint8_t> bytes;
        uint32_t nbits = 0;
        int tag = 0;
        uint32_t ucrc = 0;
        std::shared_ptr<MirvoTeskRegion> region;
        // The block kind is chosen from the file name: "ZMB…" is a metadata block, "ZDB…" a grid
        // definition, anything else a region.
        if (c.file[1] == 'M' && c.file[2] == 'B')
            got = GetZmb(*s, 1, 0, &bytes, &nbits);
        else if (c.file[1] == 'D')
            got = s->GetGridDefZDB012(1, 0, &tag, nullptr, &ucrc, &bytes);
        else
            got = GetRegion(*s, 1, 0, &region);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.what;
        // Only the region branch can set the region, and every failing case must leave it null.
        EXPECT_EQ(region, nullptr) << c.what;
        // A failed read may leave a few bytes, but never more than three.
        EXPECT_LE(bytes.size(), 3u) << c.what;
        // A file that failed is not read again.
        const int reads = mem.reads;
        // Each failing metadata block or region then answers -5 with no storage read. Grid
        // definitions are not checked again here.
        if (c.file[1] == 'M' && c.file[2] == 'B') {
            EXPECT_EQ(GetZmb(*s, 1, 0), -5) << c.what;
        } else if (c.file[1] != 'D') {
            EXPECT_EQ(GetRegion(*s, 1, 0), -5) << c.what;
        }
        EXPECT_EQ(mem.reads, reads) << c.what;
    }
}

// Test name: files of exactly 2048, 2049 and kTeskMetaMaxFile bytes are read, and one byte more is
// refused.
TEST_F(MetaFilesFixture, FilesLongerThanTheFirstReadBuffer) {
    // A file of the block type padded with blanks to size bytes.
    const auto padded = [](const std::string& type, size_t size) {
        std::string text = R"({"type":")" + type + R"(","crc":0,"tag":1,"iod":0,"nbits":0,"obj":""})";
        text.insert(text.size() - 1, size - text.size(), ' ');
        return text;
    };
    mem.At("ZMB001_0_0.tesk") = padded("ZMB001", 2048);
    EXPECT_EQ(GetZmb(*store, 1, 0), 0);
    mem.At("ZMB005_0_0.tesk") = padded("ZMB005", 2049);
    // 2049 bytes is one past the 2048 file above; the test comment says such a file is read again
    // whole.
    EXPECT_EQ(GetZmb(*store, 5, 0), 0) << "read again whole";
    mem.At("ZMB007_0_0.tesk") = padded("ZMB007", kTeskMetaMaxFile);
    EXPECT_EQ(GetZmb(*store, 7, 0), 0);
    // Longer than any file the store writes: refused with a message.
    mem.At("ZMB006_0_0.tesk") = padded("ZMB006", kTeskMetaMaxFile + 1);
    testing::internal::CaptureStderr();
    // kTeskMetaMaxFile + 1 bytes is refused with -11, and the message gives that size, 65537.
    EXPECT_EQ(GetZmb(*store, 6, 0), -11);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: metadata file P1S1_ZMB006_0_0.tesk of 65537 bytes is longer than the store writes"),
              std::string::npos)
        << err;
}

// Every kind of item a stream sends is stored and read back equal by a new
// store over the same storage (a restart or a new decoder): the metadata
// blocks of ZM012 (the grid block ZMB013 of the test stream's 4030 bits,
// and one of 8191 bits, the longest a block length allows), the satellite
// groups, grid definitions (one of 4030 bytes, one whose file nearly fills
// the store's limit) and a region. An item whose file would exceed the limit
// is refused with a message; the other files, and the earlier file of that
// item, stay.
TEST_F(MetaFilesFixture, EveryItemKindRoundTripsAndAnItemTooLargeIsRefused) {
    // Fills (nbits + 7) / 8 bytes with seed + 37·i, then clears the bits past nbits. For 301 bits:
    // 38 bytes, 301 % 8 = 5, and 0xFF00 >> 5 = 0x7F8, which narrows to 0xF8, keeping the top 5
    // bits of the last byte.
    const auto bits = [](uint32_t nbits, uint8_t seed) {
        std::vector<uint8_t> b((nbits + 7) / 8);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
        if (nbits % 8) b.back() &= static_cast<uint8_t>(0xFF00 >> (nbits % 8));
        return b;
    };
    struct Block {
        int type, tag, iod;
        uint32_t nbits;
    };
    // Every named block type appears, and type 2 appears again under iod 0 with 8191 bits. Two
    // iods of one type must not overwrite each other.
    const Block blocks[] = {{1, 1, 1, 301}, {2, 3, 1, 2047}, {3, 2, 1, 77},  {4, 2, 1, 64},   {5, 2, 1, 900},
                            {6, 1, 1, 330}, {7, 3, 1, 415},  {8, 1, 1, 40},  {11, 1, 1, 530}, {13, 4, 1, 4030},
                            {23, 1, 1, 9},  {25, 1, 1, 26},  {2, 3, 0, 8191}};
    int32_t crc = 0;
    for (const Block& b : blocks) {
        const std::vector<uint8_t> v = bits(b.nbits, static_cast<uint8_t>(b.type));
        ASSERT_EQ(store->StoreZMBxxx(b.type, b.tag, b.iod, &crc, v.data(), 0, b.nbits), 1) << b.type;
    }
    // The largest grid whose file fits: base64 of its bytes and the members.
    const uint32_t nearLimit = (kTeskMetaMaxFile - 200) / 4 * 3 * 8;
    struct Grid {
        int id;
        uint32_t nbits;
    };
    const Grid grids[] = {{1, 4030 * 8}, {2, nearLimit}};
    for (const Grid& g : grids) {
        const std::vector<uint8_t> v = bits(g.nbits, static_cast<uint8_t>(g.id));
        ASSERT_EQ(store->StoreGridDefZDB012(4, g.id, 0, {1e-6, 0.5, 1}, &crc, v.data(), 0, g.nbits), 1) << g.id;
    }
    // Confirms the grid file really comes within 200 bytes of the limit.
    ASSERT_GT(mem.At("ZDB012_2_0.tesk").size(), kTeskMetaMaxFile - 200);
    ASSERT_EQ(store->StoreRegionDefZM015(make_region(true), &crc, kBits, 0, 16), 1);

    // Too large: grid 2 again with more bits than a file can hold.
    const uint32_t tooLarge = (kTeskMetaMaxFile + 10) / 4 * 3 * 8;
    const std::vector<uint8_t> big = bits(tooLarge, 9);
    // A snapshot of all files, to show the refusals below change nothing.
    const std::map<std::string, std::string> before = mem.files;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store->StoreGridDefZDB012(4, 2, 0, {1e-6, 0.5, 1}, &crc, big.data(), 0, tooLarge), kTeskMetaTooLarge);
    // A metadata block of the same size is refused the same way.
    EXPECT_EQ(store->StoreZMBxxx(13, 4, 2, &crc, big.data(), 0, tooLarge), kTeskMetaTooLarge);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: metadata file P1S1_ZDB012_2_0.tesk would take "), std::string::npos) << err;
    EXPECT_NE(err.find("not written"), std::string::npos) << err;
    // Grid 2's earlier file stays as it was.
    EXPECT_EQ(mem.files, before) << "nothing of the store changed";

    // Everything is read back through a new store and compared bit for bit with a regenerated
    // copy.
    auto s = NewStore();
    for (const Block& b : blocks) {
        std::vector<uint8_t> got;
        uint32_t nbits = 0, ucrc = 0;
        int tag = 0;
        ASSERT_EQ(s->GetZMBxxx(b.type, b.iod, &tag, &ucrc, &got, &nbits), 0) << b.type;
        EXPECT_EQ(got, bits(b.nbits, static_cast<uint8_t>(b.type))) << b.type;
        EXPECT_EQ(nbits, b.nbits) << b.type;
        EXPECT_EQ(tag, b.tag) << b.type;
    }
    for (const Grid& g : grids) {
        std::vector<uint8_t> got;
        uint32_t ucrc = 0;
        int tag = 0;
        TeskGridDefParams params;
        ASSERT_EQ(s->GetGridDefZDB012(g.id, 0, &tag, &params, &ucrc, &got), 0) << g.id;
        EXPECT_EQ(got, bits(g.nbits, static_cast<uint8_t>(g.id))) << g.id;
        EXPECT_EQ(params.res_height_m, 0.5);
    }
    std::shared_ptr<MirvoTeskRegion> r;
    ASSERT_EQ(GetRegion(*s, 4, 2, &r), 0);
    // The region's model bits round-trip as well.
    EXPECT_EQ(r->metaBits, make_region(true)->metaBits);
}

TEST_F(MetaFilesFixture, TypesOutsideTheTable) {
    int32_t crc = 9;
    // These types must produce no storage call of any kind.
    const int calls = mem.reads + mem.writes;
    for (int t : {0, 9, 10, 12, 22, 24, 26, -2}) {
        EXPECT_EQ(store->StoreZMBxxx(t, 1, 0, &crc, kBits, 0, 8), -1) << t;
        // The CRC output is set to 0 even when the type is refused.
        EXPECT_EQ(crc, 0);
        EXPECT_EQ(GetZmb(*store, t, 0), -1) << t;
    }
    EXPECT_EQ(mem.reads + mem.writes, calls);
    // A region without polygon bits is refused with -17.
    auto noPoly = std::make_shared<MirvoTeskRegion>(1, 0, 0);
    EXPECT_EQ(store->StoreRegionDefZM015(noPoly, &crc, kBits, 0, 8), -17);
}

TEST_F(MetaFilesFixture, UnsafeStreamNamesAreRefused) {
    // 36 is the length of the longest suffix a file name can take, reached with INT_MIN as both id
    // and iod. A stream name of 91 characters gives a 127-character name; one more character is
    // refused.
    const std::string longest(127 - 36, 'n');  // "_ZDB012_-2147483648_-2147483648.tesk"
    for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string(".x"), std::string("a\nb"),
                                    std::string("a\x7f"), longest + "n"}) {
        TeskMetaStorage s(rt, &opts);
        testing::internal::CaptureStderr();
        // Path separators, a leading dot, control characters and the over-long name all fail
        // Enable with -11 and a "refused" message.
        EXPECT_EQ(s.Enable(name), -11) << name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
        EXPECT_FALSE(s.IsEnabled());
        int32_t crc = 0;
        // A store left disabled answers -3 without writing.
        EXPECT_EQ(s.StoreZMBxxx(2, 1, 0, &crc, kBits, 0, 8), -3);
    }
    EXPECT_EQ(mem.writes, 0);
    TeskMetaStorage s(rt, &opts);
    ASSERT_EQ(s.Enable(longest), 0);
    int32_t crc = 0;
    // INT_MIN for both id and iod produces the longest suffix.
    ASSERT_EQ(s.StoreGridDefZDB012(1, INT_MIN, INT_MIN, {}, &crc, kBits, 0, 8), 1);
    // Drops the 8-character "mvometa/" directory to leave the bare file name.
    const std::string written = mem.files.begin()->first.substr(8);
    EXPECT_EQ(written.size(), 127u);
    EXPECT_EQ(written, longest + "_ZDB012_-2147483648_-2147483648.tesk");
}

}  // namespace
}  // namespace mirvo
