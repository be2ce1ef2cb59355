#include <gtest/gtest.h>

#include <cstring>

#include "gnss_obsctl/obs_site.h"

namespace {

TEST(ObsSiteBlock, LayoutByteForByte) {
    ObsSiteInfo info;
    std::memset(info.bytes, 0xAB, sizeof info.bytes);
    ObsInitSiteBlock(&info);
    // The expected image, built independently from the published layout.
    uint8_t want[3600] = {};
    auto put16 = [&](size_t off, uint16_t v) {
        want[off] = uint8_t(v);
        want[off + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) want[off + i] = uint8_t(v >> (8 * i));
    };
    // clang-format off
    const struct { uint32_t off; uint16_t type, version, size; } recs[] = {
        {0, 24, 100, 104},    {104, 23, 100, 284},   {392, 21, 101, 264},  {656, 22, 101, 248},
        {904, 2, 100, 148},   {1052, 3, 100, 102},   {1160, 5, 100, 104},  {1264, 20, 100, 1952},
        {3216, 17, 100, 144}, {3360, 18, 100, 102},  {3464, 19, 100, 136},
    };
    // clang-format on
    uint32_t total = 0;
    for (size_t i = 0; i < 11; ++i) {
        put16(recs[i].off, recs[i].type);
        put16(recs[i].off + 2, recs[i].version);
        put16(recs[i].off + 4, recs[i].size);
        put32(12 + 4 * i, recs[i].off);
        total += recs[i].size;
    }
    put32(8, 11);
    EXPECT_EQ(total, 3588u);  // the gaps between sub-records stay 0
    for (size_t i = 0; i < sizeof want; ++i) ASSERT_EQ(info.bytes[i], want[i]) << "byte " << i;

    ObsSiteIndex idx{};
    ASSERT_EQ(ObsIndexSiteBlock(&idx, info.bytes, sizeof info.bytes), 0);
    EXPECT_EQ(idx.size, 3588u);
    for (const auto& r : recs) EXPECT_EQ(ObsSiteRec(&idx, r.type), info.bytes + r.off) << r.type;
    EXPECT_EQ(ObsSiteRec(&idx, 7), nullptr);
}

}  // namespace
