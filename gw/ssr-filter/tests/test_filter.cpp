// Filter object, parameter blocks, state types, filter-ID index and its
// clear operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_filter_ids_internal.h"
#include "ssr_filter/kx_filter.h"

namespace {

// Creates a block, fills its raw data with six doubles read as three pairs, and expects the array
// and first-value readers to take the first double of each pair, giving 1, 2 and 3.
TEST(ParamBlocks, ReadingByType) {
    KXFilterParamBlock* b = nullptr;
    ASSERT_EQ(KXFilterNewParamBlock(&b, 0, 2, 3, 16), 0);
    // The data pointer is untyped storage, so the test writes the pairs straight into it; the
    // block must be large enough for three pairs of doubles.
    double* d = static_cast<double*>(KXFilterParamBlockData(b));
    const double pairs[6] = {1, 10, 2, 20, 3, 30};
    std::memcpy(d, pairs, sizeof pairs);
    double* arr = nullptr;
    // The array comes back as a dynamic array sized to the block's count of 3, and the caller owns
    // it until freeing it at the end.
    ASSERT_EQ(KXFilterParamBlockToArray(b, &arr), 0);
    ASSERT_EQ(DynArrCount(arr), 3u);
    EXPECT_EQ(arr[0], 1.0);
    EXPECT_EQ(arr[1], 2.0);
    EXPECT_EQ(arr[2], 3.0);
    // The -1 start shows whether the reader writes the output: it becomes 1.0 here and 0.0 on the
    // refusal below.
    double first = -1;
    ASSERT_EQ(KXFilterParamBlockFirst(b, &first), 0);
    EXPECT_EQ(first, 1.0);

    // A new block over an existing one frees the old (checked by the leak sanitizer).
    ASSERT_EQ(KXFilterNewParamBlock(&b, 0, 3, 2, 8), 0);
    // The second argument of the constructor is the type, so this block holds type 3, which the
    // readers refuse.
    EXPECT_EQ(b->type, 3);
    // The array is still resized to the block's count of 2 before the refusal is returned, so a
    // caller must not read its contents as values.
    EXPECT_EQ(KXFilterParamBlockToArray(b, &arr), KXFILTER_BAD_BLOCK_TYPE);
    EXPECT_EQ(DynArrCount(arr), 2u);
    first = -1;
    EXPECT_EQ(KXFilterParamBlockFirst(b, &first), KXFILTER_BAD_BLOCK_TYPE);
    // On a refused type the output is zeroed rather than left at -1.
    EXPECT_EQ(first, 0.0);
    // A null block is reported with its own code, distinct from a wrong type.
    EXPECT_EQ(KXFilterParamBlockFirst(nullptr, &first), KXFILTER_NO_BLOCK);
    EXPECT_EQ(KXFilterParamBlockToArray(nullptr, &arr), KXFILTER_NO_BLOCK);
    KXFilterFreeParamBlock(&b);
    // Freeing clears the caller's pointer, so the second free below receives null and returns
    // without doing anything.
    EXPECT_EQ(b, nullptr);
    KXFilterFreeParamBlock(&b);
    DynArrFreeT(&arr);
}

TEST(StateTypes, NamesAndFlags) {
    // Names are looked up by number; the sub-category numbers 18 to 22 have no name and give null,
    // while 23 is the end marker.
    EXPECT_STREQ(KXStateCategoryName(12), "Region-Satellite");
    EXPECT_STREQ(KXStateSubCategoryName(15), "CNO-Bias");
    EXPECT_STREQ(KXStateSubCategoryName(23), "Last");
    for (int c = 18; c <= 22; ++c) EXPECT_EQ(KXStateSubCategoryName(uint64_t(c)), nullptr);
    // A category, sub-category and third index map to one flag index; a combination with no flag,
    // such as a third index of 7 here, gives -1.
    EXPECT_EQ(KXStateFlagIndexOf(11, 5, 1), KXF_SAT_CODE_BIAS_2);
    EXPECT_EQ(KXStateFlagIndexOf(15, 10, 3), KXF_SITE_COORDINATES);
    EXPECT_EQ(KXStateFlagIndexOf(20, 1, 1), KXF_SITE_SAT_IONO);
    EXPECT_EQ(KXStateFlagIndexOf(11, 5, 7), -1);
}

TEST(FilterObject, CreateLockAndRelease) {
    // Freeing accepts both a null handle and a handle to a null filter and returns 0 in each case.
    EXPECT_EQ(KXFilterFreeFilter(nullptr), 0);
    KXFilter* f = nullptr;
    EXPECT_EQ(KXFilterFreeFilter(&f), 0);
    std::string name = "store filter";
    // With 0 as the last argument the filter is built with locks, so the lock and unlock calls
    // below succeed.
    ASSERT_EQ(KXFilterNewFilterX(&f, name.c_str(), nullptr, 0), 0);
    name.assign("changed");
    // The name is copied at creation, so changing the caller's string afterwards leaves it
    // unchanged.
    EXPECT_STREQ(f->name, "store filter");
    // A new filter starts with every state flag and every definition-index entry at zero.
    for (int i = 0; i < KX_STATE_FLAG_COUNT; ++i) EXPECT_EQ(f->flags->flag[i], 0);
    for (int i = 0; i < KX_DEF_INDEX_COUNT; ++i) EXPECT_EQ(f->def_index->entry[i], 0);
    ASSERT_NE(f->states, nullptr);
    EXPECT_NE(f->filter_params->lock, nullptr);
    EXPECT_EQ(KXFilterLock(f), 0);
    EXPECT_EQ(KXFilterUnlock(f), 0);
    // The per-satellite parameter record is created on demand by the first setter for that system
    // and slot.
    ASSERT_EQ(KXFilterSetSatRegionalIonoFilterParameters(f->filter_params, 0, 0, 0), 0);
    EXPECT_NE(f->filter_params->sats[0][0], nullptr);
    ASSERT_EQ(KXFilterSetSatRegionalIonoFilterParameters(f->filter_params, 1, 32, 7), 0);
    EXPECT_EQ(f->filter_params->sats[1][32]->reg_iono, 7u);
    // A block placed in the filter's parameter table is released when the filter is freed.
    ASSERT_EQ(KXFilterNewParamBlock(&f->filter_params->blocks[2], 0, 1, 4, 8), 0);
    KXFilterFreeFilter(&f);
    EXPECT_EQ(f, nullptr);

    // Without lock: lock calls return 3007 and do not block.
    ASSERT_EQ(KXFilterNewFilterX(&f, nullptr, nullptr, 1), 0);
    // A null name stays null and is not replaced by an empty string.
    EXPECT_EQ(f->name, nullptr);
    EXPECT_EQ(f->lock, nullptr);
    EXPECT_EQ(f->states->lock, nullptr);
    EXPECT_EQ(KXFilterLock(f), TLW_SYS_INVALID_HANDLE);
    EXPECT_EQ(KXFilterUnlock(f), TLW_SYS_INVALID_HANDLE);
    KXFilterFreeFilter(&f);

    // A supplied store is used as it is.
    KXStates* s = nullptr;
    // A store made separately can be handed to the filter, which then owns it.
    ASSERT_EQ(KXStatesNewX(&s, 0, 1), 0);
    ASSERT_EQ(KXFilterNewFilterX(&f, nullptr, s, 1), 0);
    EXPECT_EQ(f->states, s);
    KXFilterFreeFilter(&f);  // releases the store too
}

// Each time is rounded to the resolution before conversion; 604799.9996 s rounds to 604800.000 s
// and carries into week 2001, while -0.5 s lands 500 ms before the start of week 2000.
TEST(FilterObject, GpsTimeToMs) {
    struct Case {
        uint32_t week;
        double seconds, resolution;
        int64_t ms;
    };
    for (const Case& c :
         {Case{2000, 604799.9996, 0.001, 2001LL * 604800000LL}, Case{2000, -0.5, 0.001, 2000LL * 604800000LL - 500},
          Case{2000, 100.0004, 0.001, 2000LL * 604800000LL + 100000},
          Case{2000, 12.3, 1.0, 2000LL * 604800000LL + 12000}, Case{0, 0.0, 0.001, 0}})
        EXPECT_EQ(KXFilterGpsTimeToMs(c.week, c.seconds, c.resolution), c.ms) << c.seconds;
}

// Each test gets an unlocked filter with two state definitions added under category 11,
// sub-categories 3 and 4, and keeps their definition numbers.
class FilterIds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXFilterNewFilterX(&f, nullptr, nullptr, 1), 0);
        ASSERT_EQ(KXStatesAddDefinition(f->states, 11, 3, 0, 2, 3, 0, 0, 0, 0, 0, nullptr, 8, 0, &orbit), 0);
        ASSERT_EQ(KXStatesAddDefinition(f->states, 11, 4, 0, 2, 1, 0, 0, 0, 0, 0, nullptr, 8, 0, &clock), 0);
    }
    void TearDown() override { KXFilterFreeFilter(&f); }
    // Adds one state set for the given definition at identifiers 0 and the satellite in week 2300,
    // and returns the set's index in the store.
    int32_t addSet(uint32_t def, uint16_t sat) {
        const uint16_t ids[2] = {0, sat};
        uint32_t idx = 0;
        EXPECT_EQ(KXStatesAddSet(f->states, def, 2, ids, 2300, nullptr, 0.0, nullptr, 0, nullptr, 0, nullptr, 0, &idx,
                                 nullptr, 0, 0),
                  0);
        return int32_t(idx);
    }
    // Gives 0 while the satellite table has not been created, so it can run before any setter.
    uint64_t satMask(int g) const { return f->ids->sats ? f->ids->sats->masks[g] : 0; }
    // Dereferences the record without a check, so it is only called after a setter has created
    // that satellite.
    uint32_t sigMask(int g, int slot) const { return f->ids->sats->table[g][slot]->sig_mask; }

    KXFilter* f = nullptr;
    uint32_t orbit = 0, clock = 0;
};

TEST_F(FilterIds, GettersSettersAndMasks) {
    EXPECT_EQ(KXFilterGetGlobalIonoId(f), 0);
    EXPECT_EQ(KXFilterGetRegionalTropoId(f), 0);
    EXPECT_EQ(KXFilterGetSatOrbitId(f, 0, 4), 0);
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 4, 1, 0), 0);
    // Reading an empty index must not create the satellite table.
    EXPECT_EQ(f->ids->sats, nullptr);  // getters create nothing

    ASSERT_EQ(KXFilterSetSatCodeBiasId(f, 0, 4, 1, 0, 17), 0);
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 4, 1, 0), 17);
    // GPS frequency 1, signal 0 sets bit 12 of the satellite's signal mask, and the satellite's
    // bit is set in its system mask.
    EXPECT_EQ(sigMask(0, 4), 1u << 12);
    EXPECT_EQ(satMask(0), uint64_t(1) << 4);

    ASSERT_EQ(KXFilterSetSatOrbitId(f, 2, 10, 5), 0);
    ASSERT_EQ(KXFilterSetSatOrbitId(f, 2, 10, 0), 0);
    EXPECT_EQ(KXFilterGetSatOrbitId(f, 2, 10), 0);
    EXPECT_EQ(satMask(2), uint64_t(1) << 10);  // a zero number does not clear the bit

    // Each per-satellite setter and getter pair is checked at system 5, slot 63, with the numbers
    // 101 to 105.
    struct Case {
        int (*set)(KXFilter*, int, int, int32_t);
        int32_t (*get)(const KXFilter*, int, int);
    };
    int32_t n = 100;
    for (const Case& c :
         {Case{KXFilterSetSatOrbitId, KXFilterGetSatOrbitId}, Case{KXFilterSetSatClockId, KXFilterGetSatClockId},
          Case{KXFilterSetSatHrClockId, KXFilterGetSatHrClockId},
          Case{KXFilterSetSatGlobalIonoId, KXFilterGetSatGlobalIonoId},
          Case{KXFilterSetSatRegionalIonoId, KXFilterGetSatRegionalIonoId}}) {
        ASSERT_EQ(c.set(f, 5, 63, ++n), 0);
        EXPECT_EQ(c.get(f, 5, 63), n);
    }
    ASSERT_EQ(KXFilterSetSatPhaseBiasId(f, 1, 2, 4, 3, 9), 0);
    ASSERT_EQ(KXFilterSetSatRaId(f, 1, 2, 0, 2, 10), 0);
    EXPECT_EQ(KXFilterGetSatPhaseBiasId(f, 1, 2, 4, 3), 9);
    EXPECT_EQ(KXFilterGetSatRaId(f, 1, 2, 0, 2), 10);
    // A signal's bit is the start bit of its frequency plus the signal: 14 + 3 = 17 for the phase
    // bias and 0 + 2 = 2 for the entry at frequency 0.
    EXPECT_EQ(sigMask(1, 2), (1u << 17) | (1u << 2));  // GLONASS frequency 4 starts at bit 14

    ASSERT_EQ(KXFilterSetGlobalIonoId(f, 1), 0);
    ASSERT_EQ(KXFilterSetGlobalTropoId(f, 2), 0);
    ASSERT_EQ(KXFilterSetRegionalTropoId(f, 3), 0);
    ASSERT_EQ(KXFilterSetRegionalDatumId(f, 4), 0);
    EXPECT_EQ(KXFilterGetGlobalIonoId(f), 1);
    EXPECT_EQ(KXFilterGetGlobalTropoId(f), 2);
    EXPECT_EQ(KXFilterGetRegionalTropoId(f), 3);

    // Out-of-table arguments are refused, getters give 0.
    EXPECT_NE(KXFilterSetSatOrbitId(f, 7, 0, 1), 0);
    EXPECT_NE(KXFilterSetSatOrbitId(f, 4, 10, 1), 0);
    EXPECT_NE(KXFilterSetSatCodeBiasId(f, 0, 0, 3, 0, 1), 0);
    // A signal index past the table gives 0 from the getter.
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 4, 1, 13), 0);
}

TEST_F(FilterIds, Sites) {
    // Setting site 300 grows the site array to 301 entries and leaves the sites in between null;
    // the troposphere number is stored at position 2 of the site's numbers.
    ASSERT_EQ(KXFilterSetSiteTropoId(f, 300, 8), 0);
    EXPECT_EQ(DynArrCount(f->ids->sites), 301u);
    EXPECT_EQ(f->ids->sites[299], nullptr);
    EXPECT_EQ(f->ids->sites[300]->ids[2], 8);
    ASSERT_EQ(KXFilterSetSiteSatIonoId(f, 2, 0, 7, 12), 0);
    EXPECT_EQ(f->ids->sites[2]->masks[0], uint64_t(1) << 7);
    // Unlike the satellite masks, a site's satellite bit is cleared again when the number set is
    // 0.
    ASSERT_EQ(KXFilterSetSiteSatIonoId(f, 2, 0, 7, 0), 0);
    EXPECT_EQ(f->ids->sites[2]->masks[0], 0u);
    ASSERT_EQ(KXFilterSetSiteSatIonoId(f, 2, 3, 38, 13), 0);
    // Clearing a site zeroes both its satellite entries and its masks.
    ASSERT_EQ(KXFilterClearSiteIds(f, 2, 0), 0);
    EXPECT_EQ(f->ids->sites[2]->sat[3][38], 0);
    EXPECT_EQ(f->ids->sites[2]->masks[3], 0u);
}

// The IDs of a site's satellites in one call are those of one call per
// satellite: on a site with a record and on a new one, an ID of 0 that
// clears a mask bit, and a slot a system lacks that stops both (alone, before
// the site gets a record).
TEST_F(FilterIds, SiteSatelliteIdsOfASiteAsOneByOne) {
    // A second filter receives the same values one call at a time and serves as the reference.
    KXFilter* other = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&other, nullptr, nullptr, 1), 0);
    for (KXFilter* x : {f, other}) {
        ASSERT_EQ(KXFilterSetSiteTropoId(x, 1, 8), 0);
        ASSERT_EQ(KXFilterSetSiteSatIonoId(x, 1, 0, 2, 5), 0);  // cleared below by an ID of 0
    }
    uint64_t masks[GNSS_SYS_COUNT] = {};
    masks[0] = 0x8000000Full;
    masks[2] = 0x30;
    masks[4] = uint64_t(1) << GNSS_SAT_COUNT[4];  // lacking
    // The numbers are taken in mask order: GPS slots 0, 1, 2, 3 and 31 get 3, 4, 0, 6 and 7,
    // system 2 slots 4 and 5 get 8 and 9, and system 4's slot past its count gets 10 and fails.
    const int32_t sets[] = {3, 4, 0, 6, 7, 8, 9, 10};
    for (const int site : {1, 4}) {
        SCOPED_TRACE(site);
        const int rc = KXFilterSetSiteSatIonoIds(f, site, masks, sets);
        int expected = 0;
        const int32_t* next = sets;
        // The reference loop stops at its first failure, as the bulk call does, so both filters
        // end with the same entries.
        for (int g = 0; g < GNSS_SYS_COUNT && expected == 0; ++g)
            for (int slot = 0; slot < 64 && expected == 0; ++slot)
                if (masks[g] >> slot & 1) expected = KXFilterSetSiteSatIonoId(other, site, g, slot, *next++);
        // The last bit in the masks always fails, so the result under test is an error code, not
        // 0.
        EXPECT_NE(expected, 0);
        EXPECT_EQ(rc, expected);
        const KXFilterSiteIds* a = f->ids->sites[site];
        const KXFilterSiteIds* b = other->ids->sites[site];
        EXPECT_EQ(std::memcmp(a->ids, b->ids, sizeof a->ids), 0);
        EXPECT_EQ(std::memcmp(a->masks, b->masks, sizeof a->masks), 0);
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
                EXPECT_EQ(a->sat[g][slot], b->sat[g][slot]) << g << " " << slot;
    }
    EXPECT_EQ(f->ids->sites[4]->sat[2][5], 9);
    EXPECT_EQ(f->ids->sites[4]->masks[0], 0x8000000Bull);  // slot 2 got 0
    // Only a lacking slot: refused before the site gets a record.
    uint64_t lacking[GNSS_SYS_COUNT] = {};
    // The only bit is one slot past system 3's count.
    lacking[3] = uint64_t(1) << GNSS_SAT_COUNT[3];
    EXPECT_EQ(KXFilterSetSiteSatIonoIds(f, 6, lacking, sets),
              KXFilterSetSiteSatIonoId(other, 6, 3, GNSS_SAT_COUNT[3], 3));
    // Equal site counts show that neither filter made a record for site 6.
    EXPECT_EQ(DynArrCount(f->ids->sites), DynArrCount(other->ids->sites));
    KXFilterFreeFilter(&other);
}

TEST_F(FilterIds, ResetClearsIndexButNotStore) {
    // Resetting an empty index succeeds.
    EXPECT_EQ(KXFilterResetFilterIDs(f), 0);
    const int32_t o = addSet(orbit, 1), c = addSet(clock, 1);
    ASSERT_EQ(KXFilterSetSatOrbitId(f, 0, 0, o), 0);
    ASSERT_EQ(KXFilterSetSatClockId(f, 0, 0, c), 0);
    ASSERT_EQ(KXFilterSetSatCodeBiasId(f, 0, 0, 0, 0, 3), 0);
    ASSERT_EQ(KXFilterSetGlobalIonoId(f, 4), 0);
    ASSERT_EQ(KXFilterSetSiteSatIonoId(f, 1, 0, 0, 5), 0);
    // The reset zeroes every satellite, global and site entry and the masks, but leaves the store
    // as it is.
    ASSERT_EQ(KXFilterResetFilterIDs(f), 0);
    EXPECT_EQ(KXFilterGetSatOrbitId(f, 0, 0), 0);
    EXPECT_EQ(KXFilterGetSatClockId(f, 0, 0), 0);
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 0, 0, 0), 0);
    EXPECT_EQ(KXFilterGetGlobalIonoId(f), 0);
    EXPECT_EQ(f->ids->sites[1]->sat[0][0], 0);
    EXPECT_EQ(satMask(0), 0u);
    EXPECT_EQ(*f->states->n, 4u);  // the store keeps its sets
}

TEST_F(FilterIds, SatelliteClearWithRemoveAndKeepLevels) {
    const int32_t o = addSet(orbit, 1), c = addSet(clock, 1);
    ASSERT_EQ(KXFilterSetSatOrbitId(f, 0, 0, o), 0);
    ASSERT_EQ(KXFilterSetSatClockId(f, 0, 0, c), 0);
    // With 1 in the fourth argument the sets named by the satellite's entries are also removed
    // from the store, after which the store counts 0.
    ASSERT_EQ(KXFilterClearSatIds(f, 0, 0, 1, 0), 0);
    EXPECT_EQ(KXStatesGetSet(f->states, uint32_t(o)), nullptr);
    EXPECT_EQ(KXStatesGetSet(f->states, uint32_t(c)), nullptr);
    EXPECT_EQ(*f->states->n, 0u);
    EXPECT_EQ(satMask(0), 0u);

    // At keep level 1 a clear that is not forced keeps the code bias but drops the orbit and phase
    // bias, so only bit 1 of the signal mask and the satellite's bit remain.
    f->sat_keep_level = 1;
    ASSERT_EQ(KXFilterSetSatOrbitId(f, 0, 3, 21), 0);
    ASSERT_EQ(KXFilterSetSatCodeBiasId(f, 0, 3, 0, 1, 22), 0);
    ASSERT_EQ(KXFilterSetSatPhaseBiasId(f, 0, 3, 1, 0, 23), 0);
    ASSERT_EQ(KXFilterClearSatIds(f, 0, 3, 0, 0), 0);
    EXPECT_EQ(KXFilterGetSatOrbitId(f, 0, 3), 0);
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 3, 0, 1), 22);
    EXPECT_EQ(KXFilterGetSatPhaseBiasId(f, 0, 3, 1, 0), 0);
    EXPECT_EQ(sigMask(0, 3), 1u << 1);
    EXPECT_EQ(satMask(0), uint64_t(1) << 3);
    // A forced clear drops the kept code bias too, and the satellite bit goes once nothing is
    // left.
    ASSERT_EQ(KXFilterClearSatIds(f, 0, 3, 0, 1), 0);  // forced
    EXPECT_EQ(KXFilterGetSatCodeBiasId(f, 0, 3, 0, 1), 0);
    EXPECT_EQ(satMask(0), 0u);
    // Absent records: nothing happens.
    EXPECT_EQ(KXFilterClearSatIds(f, 6, 13, 1, 0), 0);
    EXPECT_EQ(KXFilterClearSiteIds(f, 40, 1), 0);
    EXPECT_EQ(KXFilterClearGroupIds(f, 0, 8, 1), 0);
}

// An index of satellite records with biases and site-satellite entries at
// several sites, for each system.
void fill_sat_index(KXFilter* f, uint32_t keep_level) {
    // Slots 0, 5 and each system's last slot get an orbit, a clock, a code bias at frequency 0 and
    // a phase bias at the last frequency, all with distinct non-zero numbers so that any misplaced
    // entry shows.
    f->sat_keep_level = keep_level;
    int32_t n = 1;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int slot : {0, 5, GNSS_SAT_COUNT[g] - 1}) {
            ASSERT_EQ(KXFilterSetSatOrbitId(f, g, slot, n++), 0);
            ASSERT_EQ(KXFilterSetSatHrClockId(f, g, slot, n++), 0);
            ASSERT_EQ(KXFilterSetSatCodeBiasId(f, g, slot, 0, 0, n++), 0);
            ASSERT_EQ(KXFilterSetSatPhaseBiasId(f, g, slot, GNSS_FRQ_COUNT[g] - 1, 0, n++), 0);
            if (slot == 5) {
                // Only slot 5 also gets an entry through the Ra setter, at frequency 1.
                ASSERT_EQ(KXFilterSetSatRaId(f, g, slot, 1, 0, n++), 0);
            }
            for (int site : {0, 3, 4}) ASSERT_EQ(KXFilterSetSiteSatIonoId(f, site, g, slot, n++), 0);
        }
    // The troposphere of site 6 is an entry that belongs to no satellite.
    ASSERT_EQ(KXFilterSetSiteTropoId(f, 6, n++), 0);
}

// Two indexes hold the same satellite records, bias tables and site entries.
void expect_same_sat_index(const KXFilter* a, const KXFilter* b) {
    const KXFilterIDs* x = a->ids;
    const KXFilterIDs* y = b->ids;
    ASSERT_TRUE(x->sats && y->sats);
    // Compares the system masks, then each slot's record, then every signal through the getters up
    // to each system's frequency and signal counts.
    EXPECT_EQ(0, std::memcmp(x->sats->masks, y->sats->masks, sizeof x->sats->masks));
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot) {
            const KXFilterSatIds* r = x->sats->table[g][slot];
            const KXFilterSatIds* q = y->sats->table[g][slot];
            ASSERT_EQ(r == nullptr, q == nullptr) << g << " " << slot;
            if (!r) continue;
            EXPECT_EQ(r->orbit, q->orbit);
            EXPECT_EQ(r->hr_clock, q->hr_clock);
            EXPECT_EQ(r->sig_mask, q->sig_mask) << g << " " << slot;
            for (int fr = 0; fr < GNSS_FRQ_COUNT[g]; ++fr)
                for (int sg = 0; sg < GNSS_SIG_COUNT[g][fr]; ++sg) {
                    EXPECT_EQ(KXFilterGetSatCodeBiasId(a, g, slot, fr, sg),
                              KXFilterGetSatCodeBiasId(b, g, slot, fr, sg));
                    EXPECT_EQ(KXFilterGetSatPhaseBiasId(a, g, slot, fr, sg),
                              KXFilterGetSatPhaseBiasId(b, g, slot, fr, sg));
                    EXPECT_EQ(KXFilterGetSatRaId(a, g, slot, fr, sg), KXFilterGetSatRaId(b, g, slot, fr, sg));
                }
        }
    // The site arrays must have the same length, with null and present sites in the same places.
    ASSERT_EQ(DynArrCount(x->sites), DynArrCount(y->sites));
    for (uint32_t i = 0; i < DynArrCount(x->sites); ++i) {
        const KXFilterSiteIds* r = x->sites[i];
        const KXFilterSiteIds* q = y->sites[i];
        ASSERT_EQ(r == nullptr, q == nullptr) << i;
        if (!r) continue;
        EXPECT_EQ(0, std::memcmp(r->ids, q->ids, sizeof r->ids)) << i;
        EXPECT_EQ(0, std::memcmp(r->masks, q->masks, sizeof r->masks)) << i;
        ASSERT_EQ(r->sat == nullptr, q->sat == nullptr) << i;
        for (int g = 0; r->sat && g < GNSS_SYS_COUNT; ++g)
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
                EXPECT_EQ(r->sat[g][slot], q->sat[g][slot]) << i << " " << g << " " << slot;
    }
}

// Clearing every satellite at once, system by system, or satellite by
// satellite leaves the same index, at each keep level.
TEST(FilterIdsClear, AllSatellitesAsOneByOne) {
    // Three filters are filled alike and cleared all at once, system by system and satellite by
    // satellite.
    for (uint32_t keep : {0u, 1u, 2u}) {
        SCOPED_TRACE(keep);
        KXFilter* all = nullptr;
        KXFilter* bySystem = nullptr;
        KXFilter* bySat = nullptr;
        for (KXFilter** p : {&all, &bySystem, &bySat}) {
            ASSERT_EQ(KXFilterNewFilterX(p, nullptr, nullptr, 1), 0);
            fill_sat_index(*p, keep);
        }
        ASSERT_EQ(KXFilterClearAllSatIds(all), 0);
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) ASSERT_EQ(KXFilterClearGnssSatIds(bySystem, g), 0);
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
                ASSERT_EQ(KXFilterClearSatIds(bySat, g, slot, 0, 0), 0);
        expect_same_sat_index(all, bySat);
        expect_same_sat_index(bySystem, bySat);
        EXPECT_EQ(all->ids->sites[3]->sat[0][5], 0);
        EXPECT_NE(all->ids->sites[6]->ids[2], 0);  // the site troposphere is no satellite's
        // Keep level 0 clears everything; level 1 keeps code biases; level 2 keeps phase biases as
        // well.
        EXPECT_EQ(KXFilterGetSatCodeBiasId(all, 2, 5, 0, 0) != 0, keep >= 1);
        EXPECT_EQ(KXFilterGetSatPhaseBiasId(all, 2, 5, GNSS_FRQ_COUNT[2] - 1, 0) != 0, keep >= 2);
        for (KXFilter** p : {&all, &bySystem, &bySat}) KXFilterFreeFilter(p);
    }
}

// The reset of the whole index leaves what its steps one after another
// leave, at each keep level: satellite records, sites with their own and
// their satellites' entries, the global and regional entries.
TEST(FilterIdsClear, ResetAsItsSteps) {
    // One filter is reset and the other runs the clear-all steps in the listed order, then clears
    // its global and regional entries with 0.
    for (uint32_t keep : {0u, 1u, 2u}) {
        SCOPED_TRACE(keep);
        KXFilter* reset = nullptr;
        KXFilter* steps = nullptr;
        for (KXFilter** p : {&reset, &steps}) {
            ASSERT_EQ(KXFilterNewFilterX(p, nullptr, nullptr, 1), 0);
            fill_sat_index(*p, keep);
            ASSERT_EQ(KXFilterSetSiteTropoId(*p, 3, 77), 0);
            ASSERT_EQ(KXFilterSetGlobalIonoId(*p, 78), 0);
            ASSERT_EQ(KXFilterSetRegionalTropoId(*p, 79), 0);
        }
        ASSERT_EQ(KXFilterResetFilterIDs(reset), 0);
        for (int (*step)(KXFilter*) : {KXFilterClearAllSatIds, KXFilterClearAllGroupIds, KXFilterClearAllKindAIds,
                                       KXFilterClearAllKindBIds, KXFilterClearAllSiteIds, KXFilterClearAllKindCIds})
            ASSERT_EQ(step(steps), 0);
        ASSERT_EQ(KXFilterClearGlobalIds(steps, 0), 0);
        ASSERT_EQ(KXFilterClearRegionalIds(steps, 0), 0);
        expect_same_sat_index(reset, steps);
        // Unlike the satellite clears above, the reset also zeroes the site troposphere.
        EXPECT_EQ(reset->ids->sites[3]->ids[2], 0);
        EXPECT_EQ(reset->ids->sites[4]->masks[0], 0u);
        EXPECT_EQ(KXFilterGetGlobalIonoId(reset), 0);
        EXPECT_EQ(KXFilterGetRegionalTropoId(reset), 0);
        for (KXFilter** p : {&reset, &steps}) KXFilterFreeFilter(p);
    }
}

TEST_F(FilterIds, RecordKindsClearWithProgress) {
    KXFilterIDs* ids = f->ids;
    int progress = 0;
    // With no records of either kind each clear still returns 0 and sets progress to its fixed
    // value.
    EXPECT_EQ(KXFilterClearKindBIds(f, 0, 0, &progress, 0), 0);
    EXPECT_EQ(progress, 705050);
    EXPECT_EQ(KXFilterClearKindAIds(f, 3, 0, &progress), 0);
    EXPECT_EQ(progress, 706050);

    // A kind-B record with an entry, a GPS signal and a satellite table.
    auto* b = static_cast<KXFilterKindBIds*>(std::calloc(1, sizeof(KXFilterKindBIds)));
    ASSERT_EQ(DynArrNewT(&ids->kind_b, 0), 0);
    ASSERT_EQ(DynArrAppendT(&ids->kind_b, &b), 0);
    b->entry = 5;
    b->gnss[0] = 6;
    // Bit 12 is the bit the getter test found for GPS frequency 1, signal 0, and the signal table
    // entry is placed to match it.
    b->sig_masks[0] = 1u << 12;
    b->sig[1][0] = kxgnss::new_sig_rows<int32_t>(0);
    b->sig[1][0][1][0] = 7;
    b->sat_masks[0] = uint64_t(1) << 2;
    b->sat_sig[0].rows[0] = static_cast<int32_t***>(std::calloc(64, sizeof(int32_t**)));
    b->sat_sig[0].rows[0][2] = kxgnss::new_sig_rows<int32_t>(0);
    b->sat_sig[0].rows[0][2][1][0] = 8;

    // With both kind-B keep flags set, a clear that is not forced zeroes the record's entry and
    // system numbers but keeps its signal and satellite tables.
    f->kind_b_keep = 1;
    f->kind_b_sat_keep = 1;
    ASSERT_EQ(KXFilterClearKindBIds(f, 0, 0, &progress, 0), 0);
    EXPECT_EQ(progress, 705050);
    EXPECT_EQ(b->entry, 0);
    EXPECT_EQ(b->gnss[0], 0);
    EXPECT_EQ(b->sig[1][0][1][0], 7);  // kept by the kind-B keep flag
    EXPECT_EQ(b->sat_sig[0].rows[0][2][1][0], 8);
    EXPECT_EQ(b->sat_masks[0], uint64_t(1) << 2);
    // A forced clear empties the kept tables and masks; progress may be null.
    ASSERT_EQ(KXFilterClearKindBIds(f, 0, 0, nullptr, 1), 0);
    EXPECT_EQ(b->sig[1][0][1][0], 0);
    EXPECT_EQ(b->sat_sig[0].rows[0][2][1][0], 0);
    EXPECT_EQ(b->sat_masks[0], 0u);

    // A group record with two listed entries.
    ids->groups = kxgnss::new_grp_table<KXFilterGroupIds*>();
    auto* g = static_cast<KXFilterGroupIds*>(std::calloc(1, sizeof(KXFilterGroupIds)));
    ids->groups[5][12] = g;
    g->mask = 0x05;
    g->arrays[0] = static_cast<int32_t*>(std::calloc(8, sizeof(int32_t)));
    g->arrays[0][0] = 1;
    g->arrays[0][1] = 2;
    g->entries[1] = 3;
    ids->group_masks[5] = uint64_t(1) << 12;
    // The full reset also clears group records: their arrays, entries, mask and the group mask
    // bit.
    ASSERT_EQ(KXFilterResetFilterIDs(f), 0);
    EXPECT_EQ(g->arrays[0][0], 0);
    EXPECT_EQ(g->arrays[0][1], 0);
    EXPECT_EQ(g->entries[1], 0);
    EXPECT_EQ(g->mask, 0);
    EXPECT_EQ(ids->group_masks[5], 0u);
}

TEST_F(FilterIds, KindAAndKindCRecordsWithRemoval) {
    KXFilterIDs* ids = f->ids;
    // Three sets are added so that the one not named by the cleared record can be seen to stay.
    const int32_t o = addSet(orbit, 1), c = addSet(clock, 2), c2 = addSet(clock, 3);
    ASSERT_EQ(DynArrNewT(&ids->kind_a, 0), 0);
    // An empty slot first: it is skipped.
    ASSERT_EQ(DynArrAppendT<KXFilterKindAIds*>(&ids->kind_a, nullptr), 0);
    auto* a = static_cast<KXFilterKindAIds*>(std::calloc(1, sizeof(KXFilterKindAIds)));
    ASSERT_EQ(DynArrAppendT(&ids->kind_a, &a), 0);
    a->gnss[2] = o;
    a->sig_masks[2] = 1u << 6;  // Galileo frequency 1, signal 0
    a->sig[0][2] = kxgnss::new_sig_rows<int32_t>(2);
    a->sig[0][2][1][0] = c;
    a->sat_masks[2] = uint64_t(1) << 35;
    a->sat_sig[1].rows[2] = static_cast<int32_t***>(std::calloc(36, sizeof(int32_t**)));
    a->sat_sig[1].rows[2][35] = kxgnss::new_sig_rows<int32_t>(2);
    // 44 sits in the satellite-signal table without naming any set in the store.
    a->sat_sig[1].rows[2][35][1][0] = 44;

    int progress = 0;
    // The clear with removal zeroes the record's entries and mask and removes the sets they name
    // from the store.
    ASSERT_EQ(KXFilterClearKindAIds(f, 1, 1, &progress), 0);
    EXPECT_EQ(progress, 706050);
    EXPECT_EQ(a->gnss[2], 0);
    EXPECT_EQ(a->sig[0][2][1][0], 0);
    EXPECT_EQ(a->sat_sig[1].rows[2][35][1][0], 0);
    EXPECT_EQ(a->sat_masks[2], 0u);
    EXPECT_EQ(KXStatesGetSet(f->states, uint32_t(o)), nullptr);  // removed with the entries
    EXPECT_EQ(KXStatesGetSet(f->states, uint32_t(c)), nullptr);
    EXPECT_NE(KXStatesGetSet(f->states, uint32_t(c2)), nullptr);

    auto* k = static_cast<KXFilterKindCIds*>(std::calloc(1, sizeof(KXFilterKindCIds)));
    ASSERT_EQ(DynArrNewT(&ids->kind_c, 0), 0);
    ASSERT_EQ(DynArrAppendT(&ids->kind_c, &k), 0);
    k->entry = 9;
    // A kind-C record holds one frequency array for system 3, slot 5, whose last element names the
    // third set.
    k->frq[3][5] = static_cast<int32_t*>(std::calloc(6, sizeof(int32_t)));
    k->frq[3][5][5] = c2;
    // Clearing with removal zeroes the entry and the frequency array and removes that set, leaving
    // the store at 0.
    ASSERT_EQ(KXFilterClearKindCIds(f, 0, 1), 0);
    EXPECT_EQ(k->entry, 0);
    EXPECT_EQ(k->frq[3][5][5], 0);
    EXPECT_EQ(KXStatesGetSet(f->states, uint32_t(c2)), nullptr);
    EXPECT_EQ(*f->states->n, 0u);
}

}  // namespace
