/*
 * Checks the static GNSS tables and the allocators built on them. Constant tables give per-system
 * satellite counts, first PRNs, frequencies, signal codes and signal-mask offsets, and the tests
 * check them against each other and against hand-worked totals and frequencies. The GnssTabNew*
 * functions place a pointer header and then per-system or per-frequency rows in one block, sized
 * from those counts, and report the block size. GnssTabFree releases a block and nulls the
 * caller's pointer. The carrier, wavelength and iono helpers add GLONASS channel offsets and
 * return 0 for input out of range.
 */
#include "gnss_base/gnss_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Signal-mask bit of a signal code in a system, or -1.
int SigBit(int sys, const char* code) {
    // Signals are numbered per frequency in turn, so the bit is the frequency's offset plus the
    // signal index; a code listed under no frequency gives -1.
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f)
        for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s)
            if (std::strcmp(GNSS_SIG_CODE[sys][f][s], code) == 0) return GNSS_SIG_OFFSET[sys][f] + s;
    return -1;
}

TEST(GnssTables, SystemOrderSlotsAndTotals) {
    EXPECT_STREQ(GNSS_SYS_LETTER, "GRESJCI");
    // Satellite slots per system, in the order of GNSS_SYS_LETTER; their sum 64+64+36+39+10+64+14
    // is the 291 checked below.
    const int sats[7] = {64, 64, 36, 39, 10, 64, 14};
    const int prn[7] = {1, 1, 1, 120, 193, 1, 1};
    int nsat = 0, nfrq = 0, nsig = 0, ntype = 0;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        EXPECT_EQ(GNSS_SAT_COUNT[s], sats[s]);
        EXPECT_EQ(GNSS_FIRST_PRN[s], prn[s]);
        nsat += GNSS_SAT_COUNT[s];
        nfrq += GNSS_FRQ_COUNT[s];
        ntype += GNSS_SAT_TYPE_COUNT[s];
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
            nsig += GNSS_SIG_COUNT[s][f];
            // Signal bits are contiguous per system and stay below bit 29.
            const int next = f + 1 < GNSS_FRQ_COUNT[s] ? GNSS_SIG_OFFSET[s][f + 1] : -1;
            if (next >= 0) {
                // Each frequency's bits start where the previous frequency's bits end, so a
                // system's signal bits form one unbroken run.
                EXPECT_EQ(GNSS_SIG_OFFSET[s][f] + GNSS_SIG_COUNT[s][f], next);
            }
            EXPECT_LE(GNSS_SIG_OFFSET[s][f] + GNSS_SIG_COUNT[s][f] - 1, 28);
            // The RINEX band character is the digit of the band number, and each band's default
            // signal code starts with that character.
            EXPECT_EQ(GNSS_FRQ_RNX_CHAR[s][f] - '0', GNSS_FRQ_RNX_NUM[s][f]);
            EXPECT_EQ(GNSS_SIG_CODE[s][f][GNSS_DEF_SIG[s][f]][0], GNSS_FRQ_RNX_CHAR[s][f]);
        }
        for (int t = 0; t < GNSS_SAT_TYPE_COUNT[s]; ++t) {
            EXPECT_NE(GNSS_SAT_TYPE_NAME[s][t], nullptr);
            EXPECT_NE(GNSS_SAT_BLOCK_NAME[s][t], nullptr);
        }
    }
    EXPECT_EQ(nsat, GNSS_SAT_TOTAL);
    EXPECT_EQ(nsat, 291);
    EXPECT_EQ(nfrq, 27);
    EXPECT_EQ(nsig, 134);
    EXPECT_EQ(ntype, 43);
    // SBAS S20 is PRN 120, QZSS J01 is PRN 193.
    EXPECT_EQ(GNSS_FIRST_PRN[GNSS_SYS_SBAS] - GNSS_NUM_OFFSET[GNSS_SYS_SBAS], 20);
    EXPECT_EQ(GNSS_FIRST_PRN[GNSS_SYS_QZSS] - GNSS_NUM_OFFSET[GNSS_SYS_QZSS], 1);
}

TEST(GnssTables, FrequencyGoldens) {
    EXPECT_DOUBLE_EQ(GNSS_FRQ_HZ[GNSS_SYS_GPS][0], 1575.42e6);
    // Exact comparison: the stored wavelength must match bit for bit, not just closely.
    EXPECT_EQ(GNSS_FRQ_WAVELENGTH[GNSS_SYS_GPS][0], 0.19029367279836487);
    // The iono factor is 40.3e16 / f²: 40.3e16 / (1575.42e6)² ≈ 0.16237, the same form the GLONASS
    // check below applies per channel.
    EXPECT_DOUBLE_EQ(GNSS_FRQ_IONO[GNSS_SYS_GPS][0], 0.16237244751199473);
    EXPECT_STREQ(GNSS_FRQ_NAME[GNSS_SYS_IRNSS][0], " S");
    EXPECT_DOUBLE_EQ(GNSS_FRQ_HZ[GNSS_SYS_IRNSS][0], 2492.028e6);
    EXPECT_DOUBLE_EQ(GNSS_FRQ_HZ[GNSS_SYS_BDS][0], 1561.098e6);
    EXPECT_STREQ(GNSS_SIG_CODE[GNSS_SYS_BDS][2][GNSS_DEF_SIG[GNSS_SYS_BDS][2]], "7P");
    EXPECT_STREQ(GNSS_SIG_CODE[GNSS_SYS_GPS][1][GNSS_DEF_SIG[GNSS_SYS_GPS][1]], "2W");
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f)
            EXPECT_DOUBLE_EQ(GNSS_FRQ_WAVELENGTH[s][f] * GNSS_FRQ_HZ[s][f], 299792458.0);

    // Ranks sort by descending frequency: GLONASS L1, L4, L6, L2, L3; BeiDou L1 first.
    const int glo_by_rank[5] = {0, 3, 4, 1, 2};
    // glo_by_rank[r] is the frequency index that holds rank r, so index 0 (L1) is rank 0 and index
    // 2 is ranked last.
    for (int r = 0; r < 5; ++r) EXPECT_EQ(GNSS_FRQ_RANK[GNSS_SYS_GLO][glo_by_rank[r]], r);
    EXPECT_EQ(GNSS_FRQ_RANK[GNSS_SYS_BDS][5], 0);
    EXPECT_EQ(GNSS_FRQ_RANK[GNSS_SYS_BDS][0], 1);
}

TEST(GnssTables, SignalMaskBits) {
    // The bit is the frequency offset plus the signal index, as SigBit computes it.
    EXPECT_EQ(SigBit(GNSS_SYS_GPS, "5Q"), 26);
    EXPECT_EQ(SigBit(GNSS_SYS_BDS, "1D"), 23);
    EXPECT_EQ(SigBit(GNSS_SYS_IRNSS, "5C"), 7);
    EXPECT_EQ(SigBit(GNSS_SYS_GPS, "2D"), 21);
    // GPS L1 and L2 keep three blank-attribute signals each.
    EXPECT_STREQ(GNSS_SIG_CODE[GNSS_SYS_GPS][0][11], "1 ");
    EXPECT_STREQ(GNSS_SIG_CODE[GNSS_SYS_GPS][1][12], "2 ");
}

TEST(GnssTables, GlonassChannels) {
    // GLONASS L1 channel k is at 1602 MHz + k·562.5 kHz, so k = −7 gives 1602 − 3.9375 = 1598.0625
    // MHz; L2 uses 1246 MHz + k·437.5 kHz.
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 0, -7), 1598.0625e6);
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 0, 12), 1608.75e6);
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 0, 0), 1602.0e6);
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 1, -7), 1242.9375e6);
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 1, 12), 1251.25e6);
    // GLO_CHN_HZ is indexed by channel + 7, so column 7 is channel 0, the nominal band frequency.
    EXPECT_DOUBLE_EQ(GLO_CHN_HZ[0][7], GNSS_FRQ_HZ[GNSS_SYS_GLO][0]);
    EXPECT_DOUBLE_EQ(GnssWavelength(GNSS_SYS_GLO, 1, 5), 299792458.0 / (1246e6 + 5 * 437.5e3));
    EXPECT_DOUBLE_EQ(GnssIonoFactor(GNSS_SYS_GLO, 0, 3), 40.3e16 / std::pow(1602e6 + 3 * 562.5e3, 2));
    // CDMA bands and other systems ignore the channel.
    EXPECT_DOUBLE_EQ(GnssCarrierHz(GNSS_SYS_GLO, 2, GLO_CHN_UNKNOWN), 1202.025e6);
    EXPECT_DOUBLE_EQ(GnssWavelength(GNSS_SYS_GPS, 0, 99), GNSS_FRQ_WAVELENGTH[0][0]);
    // A channel outside -7..+12 or a bad index never reads past the tables.
    EXPECT_EQ(GnssCarrierHz(GNSS_SYS_GLO, 0, GLO_CHN_UNKNOWN), 0.0);
    EXPECT_EQ(GnssCarrierHz(GNSS_SYS_GLO, 1, 13), 0.0);
    EXPECT_EQ(GnssWavelength(GNSS_SYS_GPS, 3, 0), 0.0);
    EXPECT_EQ(GnssIonoFactor(7, 0, 0), 0.0);
}

TEST(GnssTables, SatTableLayout) {
    double** t = nullptr;
    uint32_t size = 0;
    // An element size of 8 gives a header of seven pointers (56 bytes) plus 291 doubles (2328
    // bytes), 2384 in all.
    ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&t), 8, &size), 0);
    EXPECT_EQ(size, 2384u);
    // Rows start right after the header, each at 8 bytes times the satellites of the earlier
    // systems, e.g. 1312 = (64+64+36)·8.
    const char* base = reinterpret_cast<const char*>(t) + 7 * sizeof(void*);
    const long offs[7] = {0, 512, 1024, 1312, 1624, 1704, 2216};
    for (int s = 0; s < 7; ++s) EXPECT_EQ(reinterpret_cast<const char*>(t[s]) - base, offs[s]);
    EXPECT_EQ(t[6][13], 0.0);  // zero-filled, last element in bounds
    GnssTabFree(reinterpret_cast<void**>(&t));
    // GnssTabFree nulls the pointer, so the second call sees null and returns without freeing.
    EXPECT_EQ(t, nullptr);
    GnssTabFree(reinterpret_cast<void**>(&t));  // null: nothing

    // The Ex variant, called with a last argument of 1, gives the same block size here.
    ASSERT_EQ(GnssTabNewSatTableEx(reinterpret_cast<void**>(&t), 8, &size, 1), 0);
    EXPECT_EQ(size, 2384u);
    GnssTabFree(reinterpret_cast<void**>(&t));
}

TEST(GnssTables, OtherLayouts) {
    struct Case {
        const char* name;
        int (*fn)(void**, uint32_t, uint32_t*);
        uint32_t e;
        uint32_t size;
    };
    // Sizes follow header plus elements: sig is 272 bytes of pointers plus 134 floats, frq is
    // seven pointers plus 27 doubles, and grp is seven pointers plus 43 four-byte elements.
    const Case cases[] = {
        {"sig", GnssTabNewSigTable, 4, 808},
        {"sat1", GnssTabNewSatTable1, 8, 64 + 299 * 8},
        {"frq", GnssTabNewFrqTable, 8, 56 + 27 * 8},
        {"grp", GnssTabNewGrpTable, 4, 56 + 43 * 4},
    };
    for (const Case& c : cases) {
        void* t = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(c.fn(&t, c.e, &size), 0) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        GnssTabFree(&t);
    }
    EXPECT_EQ(GnssTabSigTableSize(4), 808u);

    float*** sig = nullptr;
    ASSERT_EQ(GnssTabNewSigTable(reinterpret_cast<void**>(&sig), 4, nullptr), 0);
    // GPS L1 has 12 float signals, so its row is 48 bytes long.
    EXPECT_EQ(reinterpret_cast<char*>(sig[0][1]) - reinterpret_cast<char*>(sig[0][0]), 48);
    // Seven system pointers (56 bytes) and 27 frequency pointers (216 bytes) come before the first
    // signal.
    EXPECT_EQ(reinterpret_cast<char*>(sig[0][0]) - reinterpret_cast<char*>(sig), 272);
    // Last signal of the last system ends the block.
    EXPECT_EQ(reinterpret_cast<char*>(&sig[6][1][4] + 1) - reinterpret_cast<char*>(sig), 808);
    GnssTabFree(reinterpret_cast<void**>(&sig));

    int** sat1 = nullptr;
    ASSERT_EQ(GnssTabNewSatTable1(reinterpret_cast<void**>(&sat1), 4, nullptr), 0);
    // The last element of row 7 must end exactly at 64 header bytes plus 299 elements, which shows
    // that row is in bounds.
    sat1[7][14] = 1;  // NavIC satellite 14, 1-based
    EXPECT_EQ(reinterpret_cast<char*>(&sat1[7][14] + 1) - reinterpret_cast<char*>(sat1), 64 + 299 * 4);
    GnssTabFree(reinterpret_cast<void**>(&sat1));

    double** rows = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(GnssTabNewSysSigRows(reinterpret_cast<void**>(&rows), GNSS_SYS_BDS, 8, &size), 0);
    // BeiDou has six frequency rows and 29 signals; the first five frequencies hold 23 of them, so
    // row 5 starts 23 elements after row 0.
    EXPECT_EQ(size, 6u * 8 + 29u * 8);
    EXPECT_EQ(reinterpret_cast<char*>(rows[5]) - reinterpret_cast<char*>(rows[0]), 23 * 8);
    GnssTabFree(reinterpret_cast<void**>(&rows));

    void* row = nullptr;
    ASSERT_EQ(GnssTabNewFrqRow(&row, GNSS_SYS_GAL, 4, &size), 0);
    // Galileo has five frequencies of 4 bytes each.
    EXPECT_EQ(size, 20u);
    GnssTabFree(&row);
    // System index 7 is out of range: the call fails and leaves the row null.
    EXPECT_NE(GnssTabNewFrqRow(&row, 7, 4, &size), 0);
    EXPECT_EQ(row, nullptr);
}

TEST(GnssTables, TakeFirstUnmaskedHandsOutEachOnce) {
    void*** t = nullptr;
    // One pointer per satellite slot, using sizeof(void*) as the element size.
    ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&t), sizeof(void*), nullptr), 0);
    const int slots[][2] = {{0, 3}, {0, 63}, {2, 0}, {3, 38}, {6, 13}, {5, 7}};
    for (const auto& s : slots) t[s[0]][s[1]] = std::malloc(4);
    uint64_t maskA[7] = {}, maskB[7] = {};
    maskA[5] = uint64_t{1} << 7;  // held back
    int got = 0;
    // Each call hands out one unmasked non-null pointer and clears it from the table, so the loop
    // stops after the five unmasked ones and a further call returns null.
    while (void* p = GnssTabTakeFirstUnmasked(t, maskA, maskB)) {
        std::free(p);
        ++got;
    }
    EXPECT_EQ(got, 5);
    EXPECT_EQ(GnssTabTakeFirstUnmasked(t, maskA, maskB), nullptr);
    EXPECT_NE(t[5][7], nullptr);
    EXPECT_EQ(GnssTabTakeFirstUnmasked(nullptr, maskA, maskB), nullptr);
    // Frees the pointers that remain, including the masked one, and nulls their slots; a null
    // table does nothing.
    GnssTabFreeSatPtrs(t);
    EXPECT_EQ(t[5][7], nullptr);
    GnssTabFreeSatPtrs(nullptr);
    GnssTabFree(reinterpret_cast<void**>(&t));

    void*** rows = nullptr;
    ASSERT_EQ(GnssTabNewSysSigRows(reinterpret_cast<void**>(&rows), GNSS_SYS_GPS, sizeof(void*), nullptr), 0);
    rows[2][3] = std::malloc(8);
    // The same clean-up, for the per-signal rows of one system.
    GnssTabFreeSysSigPtrs(rows, GNSS_SYS_GPS);
    EXPECT_EQ(rows[2][3], nullptr);
    GnssTabFree(reinterpret_cast<void**>(&rows));
}

}  // namespace
