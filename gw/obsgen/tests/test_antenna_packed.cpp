// Expansion of packed calibration grids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "antenna_fixture.h"
#include "obsgen_antenna/antenna.h"

namespace {

// Block of the given kind with NZEN 2, NAZI 2 and the packed bytes.
AntennaFreq* packed_block(int kind, const std::vector<uint8_t>& bytes, int nzen = 2, int nazi = 2) {
    // The block gets packed bytes but no values. nzen and nazi are set as given, so the refusals
    // can pass zero, negative or huge sizes.
    AntennaFreq* b = nullptr;
    if (AntennaFreqNew(&b)) return nullptr;
    b->kind = static_cast<uint8_t>(kind);
    b->nzen = nzen;
    b->nazi = nazi;
    b->packed_size = static_cast<int32_t>(bytes.size());
    // The block keeps the malloc'd copy and releases it with AntennaFreqFree.
    b->packed = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(b->packed, bytes.data(), bytes.size());
    return b;
}

// Copies the whole grid, row 0 first: with the defaults, 3 rows of 2 gives 6 floats.
std::vector<float> grid(const AntennaFreq* b) { return {b->values, b->values + (b->nazi + 1) * b->nzen}; }

// Each case expands to 3 rows of 2 columns, compared at float precision.
TEST(AntennaUnpack, Examples) {
    struct Case {
        const char* name;
        int kind;
        std::vector<uint8_t> bytes;
        std::vector<double> want;  // rows 0..2, two columns each
    };
    const Case cases[] = {
        {"b0 4, o0 -8, b1 0",
         ANT_KIND_PCV,
         {0x04, 0xF8, 0xFF, 0x00, 0x00, 0x00, 0x93},
         {0.00001, -0.00005, 0.00001, -0.00005, 0.00001, -0.00005}},
        {"b1 4",
         ANT_KIND_PCV,
         {0x04, 0xF8, 0xFF, 0x04, 0x00, 0x00, 0x93, 0x12, 0x3F},
         {0.00001, -0.00005, 0.00002, -0.00003, 0.00004, 0.0001}},
        {"b0 0, o0 500, GDV", ANT_KIND_GDV, {0x00, 0xF4, 0x01, 0x00, 0x00, 0x00}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"o1 -1, CNV", ANT_KIND_CNV, {0x00, 0x64, 0x00, 0x00, 0xFF, 0xFF}, {1.0, 1.0, 0.99, 0.99, 0.99, 0.99}},
        {"b0 32",
         ANT_KIND_GDV,
         {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF},
         {1.0, -0.001, 1.0, -0.001, 1.0, -0.001}},
    };
    for (const Case& c : cases) {
        AntennaFreq* b = packed_block(c.kind, c.bytes);
        // The first argument is passed as null, and success returns 0.
        ASSERT_EQ(AntennaUnpackPcv(nullptr, b), 0) << c.name;
        const std::vector<float> g = grid(b);
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_FLOAT_EQ(g[i], static_cast<float>(c.want[i])) << c.name << " " << i;
        AntennaFreqFree(&b);
    }
}

TEST(AntennaUnpack, RefusalsLeaveTheBlockAsItWas) {
    struct Case {
        const char* name;
        int kind;
        std::vector<uint8_t> bytes;
        int nzen, nazi, rc;
    };
    const Case cases[] = {
        {"kind 3", 3, {0x04, 0xF8, 0xFF, 0x00, 0x00, 0x00, 0x93}, 2, 2, ANT_BAD_KIND},
        {"b0 33",
         ANT_KIND_PCV,
         {33, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         2,
         2,
         ANT_BAD_PACKED},
        {"b1 33", ANT_KIND_PCV, std::vector<uint8_t>(64, 0x21), 2, 2, ANT_BAD_PACKED},
        {"one bit short", ANT_KIND_PCV, {0x04, 0xF8, 0xFF, 0x04, 0x00, 0x00, 0x93, 0x12}, 2, 2, ANT_BAD_PACKED},
        {"header short", ANT_KIND_PCV, {0x00, 0xF8, 0xFF, 0x00, 0x00}, 2, 2, ANT_BAD_PACKED},
        {"no columns", ANT_KIND_PCV, {0, 0, 0, 0, 0, 0}, 0, 2, ANT_BAD_PACKED},
        {"negative rows", ANT_KIND_PCV, {0, 0, 0, 0, 0, 0}, 2, -3, ANT_BAD_PACKED},
        {"huge grid", ANT_KIND_PCV, {0, 0, 0, 0, 0, 0}, 1 << 16, 1 << 16, ANT_BAD_PACKED},
    };
    for (const Case& c : cases) {
        AntennaFreq* b = packed_block(c.kind, c.bytes, c.nzen, c.nazi);
        // A known grid goes in before the call, and each refusal must leave both the pointer and
        // its first value unchanged.
        float* sentinel = static_cast<float*>(std::calloc(4, sizeof(float)));
        sentinel[0] = 7.0f;
        b->values = sentinel;
        // Each case expects its own refusal code: bad kind or bad packed data.
        EXPECT_EQ(AntennaUnpackPcv(nullptr, b), c.rc) << c.name;
        EXPECT_EQ(b->values, sentinel) << c.name;
        EXPECT_EQ(b->values[0], 7.0f) << c.name;
        AntennaFreqFree(&b);
    }
    AntennaFreq* none = nullptr;
    ASSERT_EQ(AntennaFreqNew(&none), 0);
    none->nzen = 2;
    // Without packed bytes the call returns ANT_NO_PACKED and allocates no grid.
    EXPECT_EQ(AntennaUnpackPcv(nullptr, none), ANT_NO_PACKED);
    EXPECT_EQ(none->values, nullptr);
    AntennaFreqFree(&none);
}

TEST(AntennaUnpack, RmsIsExpandedWithTheValuesAndChecked) {
    AntennaFreq* b = packed_block(ANT_KIND_PCV, {0x04, 0xF8, 0xFF, 0x00, 0x00, 0x00, 0x93});
    const uint8_t rms[] = {0x00, 0x0A, 0x00, 0x00, 0x01, 0x00};
    // RMS bytes placed next to the values, for expansion into b->rms.
    b->packed_rms_size = sizeof rms;
    b->packed_rms = static_cast<uint8_t*>(std::malloc(sizeof rms));
    std::memcpy(b->packed_rms, rms, sizeof rms);
    ASSERT_EQ(AntennaUnpackPcv(nullptr, b), 0);
    ASSERT_NE(b->rms, nullptr);
    // The first and last of the six RMS values.
    EXPECT_FLOAT_EQ(b->rms[0], 0.0001f);
    EXPECT_FLOAT_EQ(b->rms[5], 0.00011f);
    EXPECT_FLOAT_EQ(b->values[1], -0.00005f);
    // A second call expands again into the same grids.
    b->values[1] = 1.0f;
    // A second expansion writes over the changed value again.
    ASSERT_EQ(AntennaUnpackPcv(nullptr, b), 0);
    EXPECT_FLOAT_EQ(b->values[1], -0.00005f);
    // Short RMS data refuse the whole block before anything is written.
    b->packed_rms[0] = 0x08;
    b->values[1] = 1.0f;
    EXPECT_EQ(AntennaUnpackPcv(nullptr, b), ANT_BAD_PACKED);
    EXPECT_EQ(b->values[1], 1.0f);
    AntennaFreqFree(&b);
}

}  // namespace
