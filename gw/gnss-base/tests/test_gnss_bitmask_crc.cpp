/*
 * Checks the bit helpers, the counted pointer array accessor and the CRC routines. bitN and nbitN
 * give one set or one cleared bit, maskN_list writes a count byte followed by 1-based positions
 * and a 0 terminator, and maskN_count counts set bits. The CRC tests compare leading table entries
 * and whole-message checksums with fixed values. They also rebuild a frame's trailing CRC with
 * crc24q_append.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_bitmask.h"
#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_dynarr.h"

namespace {

// out[0] is the count and the positions follow it; the byte after the last position must be 0, so
// out needs room for 64 positions plus two bytes.
std::vector<int> Positions(const uint8_t* out) {
    std::vector<int> v;
    for (int i = 0; i < out[0]; ++i) v.push_back(out[1 + i]);
    EXPECT_EQ(out[1 + out[0]], 0);
    return v;
}

TEST(BitMask, SingleAndClearedBits) {
    EXPECT_EQ(bit8(7), 0x80);
    EXPECT_EQ(bit16(0), 1);
    EXPECT_EQ(bit32(31), 0x80000000u);
    EXPECT_EQ(bit64(63), uint64_t{1} << 63);
    EXPECT_EQ(nbit16(15), 0x7FFF);
    EXPECT_EQ(nbit8(0), 0xFE);
    EXPECT_EQ(nbit32(4), ~uint32_t{0x10});
    EXPECT_EQ(nbit64(63), ~(uint64_t{1} << 63));
    EXPECT_EQ(bit64(64), 0u);  // outside the width
    // A negative position clears nothing, leaving every bit set.
    EXPECT_EQ(nbit64(-1), ~uint64_t{0});
}

TEST(BitMask, PositionListsAndCounts) {
    uint8_t out[66];
    uint64_t m = 0;
    EXPECT_EQ(mask64_list(&m, out), 0);
    EXPECT_TRUE(Positions(out).empty());
    m = (uint64_t{1} << 63) | 1u;
    EXPECT_EQ(mask64_list(&m, out), 2);
    EXPECT_EQ(Positions(out), (std::vector<int>{1, 64}));
    // Positions count from 1 at the least significant bit, so 0x05 in the low and high bytes gives
    // 1, 3, 57 and 59.
    m = 0x0500000000000005ull;
    EXPECT_EQ(Positions((mask64_list(&m, out), out)), (std::vector<int>{1, 3, 57, 59}));

    uint32_t m32 = 0xFFFFFFFFu;
    EXPECT_EQ(mask32_list(&m32, out), 32);
    std::vector<int> all;
    for (int i = 1; i <= 32; ++i) all.push_back(i);
    EXPECT_EQ(Positions(out), all);
    uint16_t m16 = 0x8001;
    EXPECT_EQ(Positions((mask16_list(&m16, out), out)), (std::vector<int>{1, 16}));
    uint8_t m8 = 0x05;
    EXPECT_EQ(Positions((mask8_list(&m8, out), out)), (std::vector<int>{1, 3}));

    uint64_t full = ~uint64_t{0};
    EXPECT_EQ(mask64_count(&full), 64);
    uint64_t some = 0x8000000100010001ull;
    EXPECT_EQ(mask64_count(&some), 4);
    m32 = 0x80000003u;
    EXPECT_EQ(mask32_count(&m32), 3);
}

TEST(BitMask, DynArrGet) {
    // Counted pointer array: 16-byte header, then the elements.
    const int cap = 4;
    // The header sits just before element 0, and DynArrHdr reaches it from arr. dynarr_get indexes
    // from 1 and gives nullptr outside 1..count or for a null array.
    void* block = std::calloc(1, sizeof(DynArrHeader) + cap * sizeof(void*));
    auto** arr = reinterpret_cast<void**>(static_cast<char*>(block) + sizeof(DynArrHeader));
    int a = 1, b = 2;
    arr[0] = &a;
    arr[1] = &b;
    DynArrHdr(arr)->capacity = cap;
    DynArrHdr(arr)->count = 2;
    EXPECT_EQ(dynarr_get(arr, 1), &a);
    EXPECT_EQ(dynarr_get(arr, 2), &b);
    EXPECT_EQ(dynarr_get(arr, 3), nullptr);
    EXPECT_EQ(dynarr_get(arr, 0), nullptr);
    EXPECT_EQ(dynarr_get(nullptr, 1), nullptr);
    std::free(block);
}

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Crc, KnownValues) {
    EXPECT_EQ(CRC24Q_TABLE[1], 0x864CFBu);
    EXPECT_EQ(CRC24Q_TABLE[2], 0x8AD50Du);
    EXPECT_EQ(CRC24Q_TABLE[3], 0x0C99F6u);
    EXPECT_EQ(CRC32_TABLE[1], 0x77073096u);
    EXPECT_EQ(CRC32_TABLE[2], 0xEE0E612Cu);
    EXPECT_EQ(CRC32_TABLE[3], 0x990951BAu);
    EXPECT_EQ(crc24q(Bytes("123456789"), 9), 0xCDE703);
    EXPECT_EQ(crc24q(Bytes("abc"), 3), 0x9FF359);
    EXPECT_EQ(crc32_ieee(Bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(crc32_ieee(Bytes("abc"), 3), 0x352441C2u);
    EXPECT_EQ(crc32_ieee(Bytes("abc"), 0), 0u);
}

TEST(Crc, RtcmFrame) {
    const uint8_t frame[] = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                             0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    const int n = sizeof frame - 3;
    // A frame with its own CRC appended checks to 0. crc24q_append writes the three CRC bytes
    // after n bytes and returns n + 3.
    EXPECT_EQ(crc24q(frame, sizeof frame), 0);  // CRC over the whole frame is 0
    uint8_t copy[sizeof frame];
    std::memcpy(copy, frame, n);
    EXPECT_EQ(crc24q_append(copy, n), n + 3);
    EXPECT_EQ(std::memcmp(copy, frame, sizeof frame), 0);

    uint8_t empty[3] = {0xAA, 0xAA, 0xAA};
    // With no data the appended CRC is three zero bytes, replacing the 0xAA fill.
    EXPECT_EQ(crc24q_append(empty, 0), 3);
    EXPECT_EQ(empty[0] | empty[1] | empty[2], 0);
}

}  // namespace
