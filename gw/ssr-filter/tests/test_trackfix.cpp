// Track-fix sets.
#include <gtest/gtest.h>

#include <cstring>

#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_trackfix.h"
#include "system/tlw_sys_testing.h"

namespace {

class TrackFix : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KXTrackFixNewSetX(&set, 0, 1), 0); }
    void TearDown() override { KXTrackFixFreeSet(&set); }
    uint8_t counter(uint32_t site, int g, int which) {
        uint8_t c[4] = {0, 0, 0, 0};
        EXPECT_EQ(KXTrackFixGetSiteStatus(set, site, g, &c[0], &c[1], &c[2], &c[3]), 0);
        return c[which];
    }
    KXTrackFixSet* set = nullptr;
};

// Satellites of GNSS g at site 0 of a set touched this epoch.
uint8_t counter_of(const KXTrackFixSet* s, int g) {
    uint8_t c = 0;
    EXPECT_EQ(KXTrackFixGetSiteStatus(s, 0, g, &c, nullptr, nullptr, nullptr), 0);
    return c;
}

TEST_F(TrackFix, CreationAndGrowth) {
    EXPECT_EQ(set->site_count, 1u);
    EXPECT_EQ(set->ready, 1);
    ASSERT_EQ(KXTrackFixAddSat(set, 70, 0, 5, 0.5, 1.0, 0.0, 0.0), 0);
    EXPECT_EQ(set->site_count, 71u);
    EXPECT_EQ(set->bitmap[1], uint64_t(1) << 6);
    EXPECT_EQ(set->sites[70]->entries[0][4]->elevation, 2865);
    EXPECT_EQ(KXTrackFixGetSiteStatus(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), KXTRACKFIX_NO_SET);
    EXPECT_EQ(KXTrackFixGetSiteStatus(set, 71, 0, nullptr, nullptr, nullptr, nullptr), KXTRACKFIX_BAD_SITE);
    EXPECT_EQ(KXTrackFixGetSiteStatus(set, 3, 0, nullptr, nullptr, nullptr, nullptr), KXTRACKFIX_SITE_NOT_TOUCHED);
    EXPECT_EQ(KXTrackFixAddSat(set, 0, 0, 65, 0, 0, 0, 0), KXTRACKFIX_BAD_SATELLITE);
    EXPECT_EQ(KXTrackFixAddSat(set, 0, 3, 119, 0, 0, 0, 0), KXTRACKFIX_BAD_SATELLITE);
    EXPECT_EQ(KXTrackFixSetTracked(set, 0, 0, 1, 3, 0, 1), KXTRACKFIX_BAD_SATELLITE);
    EXPECT_EQ(KXTrackFixAddSat(set, 0, 4, 193, 0, 0, 0, 0), 0);  // QZSS first number
}

TEST_F(TrackFix, MeansAcrossNorth) {
    ASSERT_EQ(KXTrackFixAddSat(set, 0, 0, 1, 0.2, -0.1, 0.0, 0.0), 0);
    const KXTrackFixNetEntry* ne = set->network->entries[0][0];
    EXPECT_EQ(ne->azimuth, 35427);
    EXPECT_EQ(ne->samples, 1);
    // A second site sees it just east of north: the mean stays near north.
    ASSERT_EQ(KXTrackFixAddSat(set, 1, 0, 1, 0.4, 0.1, 0.0, 0.0), 0);
    EXPECT_TRUE(ne->azimuth >= 35990 || ne->azimuth <= 10) << ne->azimuth;
    EXPECT_EQ(ne->elevation, 1719);  // mean of 1146 and 2292 (0.01 degree)
    EXPECT_EQ(counter(0, 0, 0), 1);
    EXPECT_EQ(counter(1, 7, 0), 1);
}

TEST_F(TrackFix, TrackedAndFixedCounters) {
    ASSERT_EQ(KXTrackFixAddSat(set, 0, 0, 3, 0.5, 1.0, 0.0, 0.0), 0);
    ASSERT_EQ(KXTrackFixAddSat(set, 1, 0, 3, 0.5, 1.0, 0.0, 0.0), 0);
    ASSERT_EQ(KXTrackFixSetTracked(set, 0, 0, 3, 0, 0, 1), 0);
    ASSERT_EQ(KXTrackFixSetTracked(set, 1, 0, 3, 0, 0, 1), 0);
    const KXTrackFixNetEntry* ne = set->network->entries[0][2];
    EXPECT_EQ(ne->tracked, 1u);
    EXPECT_EQ(ne->tracked2, 1u);

    // Bit 11 alone is one frequency; bits 0 and 12 are two.
    ASSERT_EQ(KXTrackFixSetTracked(set, 0, 0, 3, 0, 11, 1), 0);
    EXPECT_EQ(counter(0, 0, 1), 0);
    ASSERT_EQ(KXTrackFixSetTracked(set, 0, 0, 3, 1, 0, 1), 0);
    EXPECT_EQ(counter(0, 0, 1), 1);
    EXPECT_EQ(counter(0, 7, 1), 1);
    EXPECT_EQ(ne->sites_dual, 1);
    ASSERT_EQ(KXTrackFixSetTracked(set, 0, 0, 3, 1, 0, 0), 0);
    EXPECT_EQ(counter(0, 0, 1), 0);
    EXPECT_EQ(counter(0, 7, 1), 0);
    EXPECT_EQ(ne->sites_dual, 0);

    ASSERT_EQ(KXTrackFixSetFixed(set, 0, 0, 3, 0, 0, 1), 0);
    EXPECT_EQ(counter(0, 0, 2), 1);
    EXPECT_EQ(ne->sites_fixed, 1);
    ASSERT_EQ(KXTrackFixSetFixed(set, 0, 0, 3, 2, 1, 1), 0);
    EXPECT_EQ(counter(0, 0, 3), 1);
    EXPECT_EQ(ne->sites_fixed_dual, 1);
    EXPECT_EQ(ne->fixed, 1u | (1u << 26));
    ASSERT_EQ(KXTrackFixSetFixed(set, 0, 0, 3, 2, 1, 0), 0);
    EXPECT_EQ(counter(0, 0, 3), 0);
    ASSERT_EQ(KXTrackFixSetFixed(set, 0, 0, 3, 0, 0, 0), 0);
    EXPECT_EQ(counter(0, 0, 2), 0);
    EXPECT_EQ(ne->sites_fixed, 0);

    uint32_t tracked = 0, fixed = 0;
    int nt = 0, nf = 0, nm = 0;
    ASSERT_EQ(KXTrackFixGetSatStatus(set, 0, 0, 3, &tracked, &fixed, &nt, &nf, &nm), 0);
    EXPECT_EQ(tracked, 1u | (1u << 11));
    EXPECT_EQ(nt, 2);
    EXPECT_EQ(nf, 0);
    EXPECT_EQ(nm, 1);  // bit 0 is tracked at two sites
    ASSERT_EQ(KXTrackFixGetSatStatus(set, 9, 0, 3, &tracked, &fixed, &nt, &nf, &nm), 0);
    EXPECT_EQ(tracked, 0u);
    EXPECT_EQ(nt, 0);

    ASSERT_EQ(KXTrackFixResetSet(set, 2300, 10.0), 0);
    for (uint32_t s = 0; s < set->site_count; ++s)
        EXPECT_EQ(KXTrackFixGetSiteStatus(set, s, 0, nullptr, nullptr, nullptr, nullptr), KXTRACKFIX_SITE_NOT_TOUCHED);
    ASSERT_EQ(KXTrackFixGetSatStatus(set, 0, 0, 3, &tracked, &fixed, &nt, &nf, &nm), 0);
    EXPECT_EQ(tracked, 0u);
}

TEST_F(TrackFix, TotalsCoverEverySatelliteSlot) {
    const int counts[7] = {64, 64, 36, 39, 10, 64, 14};
    const int first[7] = {1, 1, 1, 120, 193, 1, 1};
    for (int g = 0; g < 7; ++g)
        for (int s = 0; s < counts[g]; ++s) ASSERT_EQ(KXTrackFixAddSat(set, 0, g, first[g] + s, 0.5, 1.0, 0, 0), 0);
    EXPECT_EQ(set->sites[0]->totals[0], 291);
    EXPECT_EQ(counter(0, 7, 0), 255);  // saturated on output
    EXPECT_EQ(counter(0, 0, 0), 64);
}

TEST_F(TrackFix, CopyKeepsEpochEntriesAndOwnFlag) {
    set->flags = 1 | 4;
    ASSERT_EQ(KXTrackFixResetSet(set, 2300, 5.0), 0);
    EXPECT_EQ(set->flags, 1);
    ASSERT_EQ(KXTrackFixAddSat(set, 2, 5, 30, 0.7, 2.0, 0.01, -0.01), 0);
    ASSERT_EQ(KXTrackFixSetTracked(set, 2, 5, 30, 1, 2, 1), 0);
    KXTrackFixSet* copy = nullptr;
    EXPECT_EQ(KXTrackFixCopySet(&copy, nullptr), KXTRACKFIX_NO_SOURCE);
    ASSERT_EQ(KXTrackFixCopySet(&copy, set), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->lock, nullptr);
    EXPECT_EQ(copy->week, 2300);
    EXPECT_EQ(copy->seconds, 5.0);
    EXPECT_EQ(copy->site_count, 3u);
    EXPECT_EQ(copy->flags, 0);
    uint32_t t1 = 0, t2 = 0;
    KXTrackFixGetSatStatus(set, 2, 5, 30, &t1, nullptr, nullptr, nullptr, nullptr);
    KXTrackFixGetSatStatus(copy, 2, 5, 30, &t2, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(t1, t2);
    EXPECT_NE(t2, 0u);
    EXPECT_EQ(copy->sites[2]->entries[5][29]->elevation, set->sites[2]->entries[5][29]->elevation);
    EXPECT_EQ(copy->network->entries[5][29]->azimuth, set->network->entries[5][29]->azimuth);
    // Copy again into the existing destination after the source moved on.
    ASSERT_EQ(KXTrackFixResetSet(set, 2300, 6.0), 0);
    ASSERT_EQ(KXTrackFixCopySet(&copy, set), 0);
    EXPECT_EQ(copy->seconds, 6.0);
    EXPECT_EQ(KXTrackFixGetSiteStatus(copy, 2, 5, nullptr, nullptr, nullptr, nullptr), KXTRACKFIX_SITE_NOT_TOUCHED);
    KXTrackFixFreeSet(&copy);
    EXPECT_EQ(copy, nullptr);
}

// A lock that cannot be taken (the source's read lock or the destination's
// write lock) fails the copy with the system layer's code: the destination
// stays as it was and no lock is left held or released that was not taken.
TEST_F(TrackFix, CopyWithoutLockChangesNothing) {
    KXTrackFixSet* src = nullptr;
    KXTrackFixSet* copy = nullptr;
    ASSERT_EQ(KXTrackFixNewSet(&src, 1), 0);
    ASSERT_EQ(KXTrackFixResetSet(src, 2300, 5.0), 0);
    ASSERT_EQ(KXTrackFixAddSat(src, 0, 0, 7, 0.5, 1.0, 0, 0), 0);
    ASSERT_EQ(KXTrackFixCopySet(&copy, src), 0);
    ASSERT_EQ(KXTrackFixResetSet(src, 2300, 9.0), 0);

    for (bool source : {true, false}) {
        SCOPED_TRACE(source ? "source" : "destination");
        TLWTestFailLocks(source ? src->lock : copy->lock, 1);
        EXPECT_EQ(KXTrackFixCopySet(&copy, src), TLW_SYS_ERROR);
        TLWTestFailLocks(nullptr, 0);
        EXPECT_EQ(copy->seconds, 5.0);
        EXPECT_EQ(counter_of(copy, 0), 1);
        // Both locks are free again.
        ASSERT_EQ(TLWWriteLockTimeout(src->lock, 0), 0);
        ASSERT_EQ(TLWWriteUnlock(src->lock), 0);
        ASSERT_EQ(TLWWriteLockTimeout(copy->lock, 0), 0);
        ASSERT_EQ(TLWWriteUnlock(copy->lock), 0);
    }
    // Without a destination yet, a failed source lock creates none.
    KXTrackFixSet* fresh = nullptr;
    TLWTestFailLocks(src->lock, 1);
    EXPECT_EQ(KXTrackFixCopySet(&fresh, src), TLW_SYS_ERROR);
    TLWTestFailLocks(nullptr, 0);
    EXPECT_EQ(fresh, nullptr);

    ASSERT_EQ(KXTrackFixCopySet(&copy, src), 0);
    EXPECT_EQ(copy->seconds, 9.0);
    KXTrackFixFreeSet(&copy);
    KXTrackFixFreeSet(&src);
}

// The one-lookup mark of a site's satellite leaves a set as the separate
// calls do: fresh, on a satellite the site has already marked, on one of a
// site marked by an earlier epoch, for each system and one to three
// frequencies (a frequency a system lacks is refused after the others).
TEST(TrackFixMarks, AddSatFixedEqualsTheSeparateCalls) {
    struct Case {
        int g, sat, frequencies;
        bool before;   // a tracked signal marked at the site first
        bool earlier;  // the set reset after a first mark (entry kept)
    };
    const Case cases[] = {{0, 3, 2, false, false},  {0, 3, 2, true, false},   {0, 3, 2, false, true},
                          {1, 7, 2, true, true},    {2, 11, 3, false, false}, {5, 30, 1, true, false},
                          {3, 120, 3, false, false}};
    auto same = [](const KXTrackFixSet* a, const KXTrackFixSet* b, int g, int slot) {
        const KXTrackFixSite* x = a->sites[2];
        const KXTrackFixSite* y = b->sites[2];
        EXPECT_EQ(0, std::memcmp(x->sats, y->sats, sizeof x->sats));
        EXPECT_EQ(0, std::memcmp(x->counters, y->counters, sizeof x->counters));
        EXPECT_EQ(0, std::memcmp(x->totals, y->totals, sizeof x->totals));
        ASSERT_TRUE(x->entries[g][slot] && y->entries[g][slot]);
        EXPECT_EQ(0, std::memcmp(x->entries[g][slot], y->entries[g][slot], sizeof(KXTrackFixSiteEntry)));
        ASSERT_TRUE(a->network->entries[g][slot] && b->network->entries[g][slot]);
        EXPECT_EQ(0,
                  std::memcmp(a->network->entries[g][slot], b->network->entries[g][slot], sizeof(KXTrackFixNetEntry)));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "system " << c.g << " sat " << c.sat << " frequencies " << c.frequencies);
        KXTrackFixSet* one = nullptr;
        KXTrackFixSet* many = nullptr;
        ASSERT_EQ(KXTrackFixNewSetX(&one, 4, 1), 0);
        ASSERT_EQ(KXTrackFixNewSetX(&many, 4, 1), 0);
        for (KXTrackFixSet* s : {one, many}) {
            if (c.earlier) {
                KXTrackFixAddSat(s, 2, c.g, c.sat, 0.3, 2.0, 0.0, 0.0);
                KXTrackFixSetFixed(s, 2, c.g, c.sat, 1, 0, 1);
                KXTrackFixResetSet(s, 2400, 10.0);
            }
            if (c.before) KXTrackFixSetTracked(s, 2, c.g, c.sat, 0, 0, 1);
        }
        int expected = 0;
        KXTrackFixAddSat(many, 2, c.g, c.sat, 0.0, 0.0, 0.0, 0.0);
        for (int fr = 0; fr < c.frequencies; ++fr) {
            const int t = KXTrackFixSetTracked(many, 2, c.g, c.sat, fr, 0, 1);
            const int f = KXTrackFixSetFixed(many, 2, c.g, c.sat, fr, 0, 1);
            if (t != 0 || f != 0) expected = t != 0 ? t : f;
        }
        EXPECT_EQ(KXTrackFixAddSatFixed(one, 2, c.g, c.sat, c.frequencies), expected);
        const int slot = c.sat - GNSS_FIRST_PRN[c.g];
        same(one, many, c.g, slot);
        KXTrackFixFreeSet(&one);
        KXTrackFixFreeSet(&many);
    }
}

}  // namespace
