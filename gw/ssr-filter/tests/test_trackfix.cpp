// Track-fix sets.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "gnss_base/gnss_consts.h"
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

// Two sets hold the same marks: the same touched sites, per site the same
// satellite masks, counters and entries of the marked satellites, and the
// same network entries.
void expect_same_marks(const KXTrackFixSet* a, const KXTrackFixSet* b) {
    ASSERT_EQ(a->site_count, b->site_count);
    EXPECT_EQ(a->week, b->week);
    EXPECT_EQ(a->seconds, b->seconds);
    EXPECT_EQ(0, std::memcmp(a->bitmap, b->bitmap, sizeof(uint64_t) * ((a->site_count + 63) / 64)));
    for (uint32_t i = 0; i < a->site_count; ++i) {
        SCOPED_TRACE(testing::Message() << "site " << i);
        const KXTrackFixSite* x = a->sites[i];
        const KXTrackFixSite* y = b->sites[i];
        EXPECT_EQ(0, std::memcmp(x->sats, y->sats, sizeof x->sats));
        EXPECT_EQ(0, std::memcmp(x->sats2, y->sats2, sizeof x->sats2));
        EXPECT_EQ(0, std::memcmp(x->counters, y->counters, sizeof x->counters));
        EXPECT_EQ(0, std::memcmp(x->totals, y->totals, sizeof x->totals));
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) {
                if (!(x->sats[g] >> s & 1)) continue;
                ASSERT_TRUE(x->entries[g][s] && y->entries[g][s]) << g << " " << s;
                EXPECT_EQ(0, std::memcmp(x->entries[g][s], y->entries[g][s], sizeof(KXTrackFixSiteEntry)))
                    << g << " " << s;
            }
    }
    EXPECT_EQ(0, std::memcmp(a->network->sats, b->network->sats, sizeof a->network->sats));
    EXPECT_EQ(0, std::memcmp(a->network->sats2, b->network->sats2, sizeof a->network->sats2));
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) {
            if (!(a->network->sats[g] >> s & 1)) continue;
            const KXTrackFixNetEntry* x = a->network->entries[g][s];
            const KXTrackFixNetEntry* y = b->network->entries[g][s];
            ASSERT_TRUE(x && y) << g << " " << s;
            EXPECT_EQ(0, std::memcmp(x, y, sizeof(KXTrackFixNetEntry))) << g << " " << s;
        }
}

// Two sets of four sites made without lock, freed with the scope.
struct SetPair {
    KXTrackFixSet* one = nullptr;
    KXTrackFixSet* other = nullptr;
    SetPair() {
        EXPECT_EQ(KXTrackFixNewSetX(&one, 4, 1), 0);
        EXPECT_EQ(KXTrackFixNewSetX(&other, 4, 1), 0);
    }
    ~SetPair() {
        KXTrackFixFreeSet(&one);
        KXTrackFixFreeSet(&other);
    }
};

// The one-lookup mark of a site's satellite leaves a set as the separate
// calls do: fresh, on a satellite the site has already marked, on one of a
// site marked by an earlier epoch, on one another site has marked with
// angles this epoch (the network means move, across north too), for each
// system and one frequency up to one more than the system has (a frequency
// a system lacks is refused after the others).
TEST(TrackFixMarks, AddSatFixedEqualsTheSeparateCalls) {
    enum Before { FRESH, TRACKED, FIXED_FIRST, FIXED_SECOND, EARLIER, OTHER_SITE, OTHER_SITE_NORTH, TWICE };
    const Before befores[] = {FRESH, TRACKED, FIXED_FIRST, FIXED_SECOND, EARLIER, OTHER_SITE, OTHER_SITE_NORTH, TWICE};
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int frequencies = 1; frequencies <= GNSS_FRQ_COUNT[g] + 1; ++frequencies)
            for (const Before before : befores) {
                const int sat = GNSS_FIRST_PRN[g] + GNSS_SAT_COUNT[g] - 1 - frequencies;
                SCOPED_TRACE(testing::Message()
                             << "system " << g << " frequencies " << frequencies << " case " << int(before));
                SetPair pair;
                KXTrackFixSet* one = pair.one;
                KXTrackFixSet* many = pair.other;
                ASSERT_TRUE(one && many);
                for (KXTrackFixSet* s : {one, many}) {
                    KXTrackFixResetSet(s, 2400, 9.0);
                    switch (before) {
                        case TRACKED: KXTrackFixSetTracked(s, 2, g, sat, 0, 0, 1); break;
                        case FIXED_FIRST:  // on another signal of the first frequency
                            KXTrackFixSetFixed(s, 2, g, sat, 0, GNSS_SIG_COUNT[g][0] - 1, 1);
                            break;
                        case FIXED_SECOND:
                            if (GNSS_SIG_COUNT[g][1] > 1) KXTrackFixSetFixed(s, 2, g, sat, 1, 1, 1);
                            KXTrackFixSetTracked(s, 2, g, sat, 1, 0, 1);
                            break;
                        case EARLIER:
                            KXTrackFixAddSat(s, 2, g, sat, 0.3, 2.0, 0.0, 0.0);
                            KXTrackFixSetFixed(s, 2, g, sat, 1, 0, 1);
                            KXTrackFixResetSet(s, 2400, 10.0);
                            break;
                        case OTHER_SITE:
                            KXTrackFixAddSat(s, 1, g, sat, 0.3, 2.0, 0.01, -0.02);
                            KXTrackFixSetTracked(s, 1, g, sat, 0, 0, 1);
                            break;
                        case OTHER_SITE_NORTH: KXTrackFixAddSat(s, 3, g, sat, 0.6, -0.05, -0.01, 0.02); break;
                        case TWICE: KXTrackFixAddSatFixed(s, 2, g, sat, 2); break;
                        default: break;
                    }
                }
                int expected = 0;
                KXTrackFixAddSat(many, 2, g, sat, 0.0, 0.0, 0.0, 0.0);
                for (int fr = 0; fr < frequencies; ++fr) {
                    const int t = KXTrackFixSetTracked(many, 2, g, sat, fr, 0, 1);
                    const int f = KXTrackFixSetFixed(many, 2, g, sat, fr, 0, 1);
                    if (t != 0 || f != 0) expected = t != 0 ? t : f;
                }
                EXPECT_EQ(KXTrackFixAddSatFixed(one, 2, g, sat, frequencies), expected);
                expect_same_marks(one, many);
            }
}

// A network's marks as the served epoch makes them, over several sites and
// systems with angles, tracked and fixed signals.
void mark_network(KXTrackFixSet* s, int sites, int per_system) {
    for (int k = 0; k < sites; ++k)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int i = 0; i < per_system; ++i) {
                const int slot = (i * 7 + k) % GNSS_SAT_COUNT[g];
                const int sat = GNSS_FIRST_PRN[g] + slot;
                if ((k + i) % 3 == 0) {
                    KXTrackFixAddSat(s, uint32_t(k), g, sat, 0.1 * i, 0.4 * k - 1.0, 0.001 * k, 0.0);
                    KXTrackFixSetTracked(s, uint32_t(k), g, sat, 0, 0, 1);
                    KXTrackFixSetFixed(s, uint32_t(k), g, sat, 1, 0, (k + i) % 2);
                } else {
                    KXTrackFixAddSatFixed(s, uint32_t(k), g, sat, 2);
                }
            }
}

// The marks of a site's satellites in one call leave a set as one call per
// satellite does: after marks of this epoch and an earlier one (some of the
// satellites already seen at the site), with counters near their limits, at
// a site beyond the set, with slots a system lacks and for no frequency up
// to more than any system has.
TEST(TrackFixMarks, SatsFixedEqualsOneCallPerSatellite) {
    for (int frequencies = 0; frequencies <= 4; ++frequencies)
        for (const uint32_t site : {2u, 9u})
            for (const bool near_full : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "frequencies " << frequencies << " site " << site << " near full " << near_full);
                SetPair pair;  // marked in one call, one call per satellite
                for (KXTrackFixSet* s : {pair.one, pair.other}) {
                    KXTrackFixResetSet(s, 2400, 9.0);
                    mark_network(s, 3, 5);
                    KXTrackFixResetSet(s, 2400, 10.0);
                    mark_network(s, 4, 4);
                    if (near_full && site < s->site_count) {
                        std::memset(s->sites[site]->counters, 250, sizeof s->sites[site]->counters);
                        for (uint16_t& t : s->sites[site]->totals) t = 65530;
                    }
                }
                uint64_t masks[GNSS_SYS_COUNT] = {};
                for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
                    for (int slot = g % 2; slot < GNSS_SAT_COUNT[g]; slot += 2) masks[g] |= uint64_t(1) << slot;
                    if (GNSS_SAT_COUNT[g] < 64) masks[g] |= uint64_t(1) << GNSS_SAT_COUNT[g];
                }
                int expected = 0;
                for (int g = 0; g < GNSS_SYS_COUNT; ++g)
                    for (int slot = 0; slot < 64; ++slot) {
                        if (!(masks[g] >> slot & 1)) continue;
                        const int rc =
                            KXTrackFixAddSatFixed(pair.other, site, g, GNSS_FIRST_PRN[g] + slot, frequencies);
                        if (rc != 0 && expected == 0) expected = rc;
                    }
                EXPECT_NE(expected, 0);  // the slots the systems lack
                EXPECT_EQ(KXTrackFixAddSatsFixed(pair.one, site, masks, frequencies), expected);
                expect_same_marks(pair.one, pair.other);
            }
}

// The marks of many sites in one call leave a set as one call per site
// does: sites sharing satellites and sites without any, more than 64 sites,
// after marks of this epoch and an earlier one; satellites marked at a site
// before (one by one then), network means left by marks with angles (one
// that stays at 0.01 degree for good), counters and network counts at their
// limits; and where the marks cannot be batched (a site beyond the set, a
// slot a system lacks, frequencies a system lacks, no frequency) the same
// errors.
TEST(TrackFixMarks, SitesSatsFixedEqualsOneCallPerSite) {
    enum Case { PLAIN, SEEN, ANGLES, NEAR_FULL, BEYOND, BAD_SLOT };
    constexpr uint32_t kSites = 70;
    for (int frequencies = 0; frequencies <= 4; ++frequencies)
        for (const Case c : {PLAIN, SEEN, ANGLES, NEAR_FULL, BEYOND, BAD_SLOT}) {
            SCOPED_TRACE(testing::Message() << "frequencies " << frequencies << " case " << int(c));
            std::vector<uint64_t> masks(size_t(kSites) * GNSS_SYS_COUNT, 0);
            for (uint32_t k = 0; k < kSites; ++k) {
                if (k % 7 == 3) continue;  // a site without satellites
                for (int g = 0; g < GNSS_SYS_COUNT; ++g)
                    for (int slot = int(k % 3); slot < GNSS_SAT_COUNT[g]; slot += 3 + g % 2)
                        masks[size_t(k) * GNSS_SYS_COUNT + g] |= uint64_t(1) << slot;
            }
            if (c == BAD_SLOT) masks[size_t(5) * GNSS_SYS_COUNT + 2] |= uint64_t(1) << GNSS_SAT_COUNT[2];
            SetPair pair;  // marked in one call, one call per site
            for (KXTrackFixSet* s : {pair.one, pair.other}) {
                KXTrackFixResetSet(s, 2400, 9.0);
                mark_network(s, 3, 5);
                KXTrackFixResetSet(s, 2400, 10.0);
                if (c != BEYOND) {
                    ASSERT_EQ(KXTrackFixGrowSet(s, kSites - 1), 0);
                }
                for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
                    const int sat = GNSS_FIRST_PRN[g];  // slot 0: marked at sites 0, 3k
                    switch (c) {
                        case SEEN:
                            KXTrackFixAddSatFixed(s, 6, g, sat, 1);
                            KXTrackFixSetTracked(s, 9, g, sat, 1, 0, 1);
                            break;
                        case ANGLES:
                            KXTrackFixAddSat(s, 3, g, sat, 0.3, 2.0 + g, 0.01, -0.02);
                            KXTrackFixAddSat(s, 3, g, sat + 3 + g % 2, 0.01 * GNSS_DEG_TO_RAD, 0.0, 0.0, 0.0);
                            break;
                        case NEAR_FULL:
                            KXTrackFixAddSatFixed(s, 3, g, sat, 2);
                            if (KXTrackFixNetEntry* ne = s->network->entries[g][0]) {
                                ne->samples = 65530;
                                ne->sites_fixed = 32760;
                                ne->sites_dual = 32767;
                                ne->sites_fixed_dual = -3;
                            }
                            std::memset(s->sites[0]->counters, 250, sizeof s->sites[0]->counters);
                            for (uint16_t& t : s->sites[0]->totals) t = 65530;
                            break;
                        default: break;
                    }
                }
            }
            int expected = 0;
            for (uint32_t k = 0; k < kSites; ++k) {
                const int rc = KXTrackFixAddSatsFixed(pair.other, k, &masks[size_t(k) * GNSS_SYS_COUNT], frequencies);
                if (rc != 0 && expected == 0) expected = rc;
            }
            if (c == BAD_SLOT || frequencies > 2) {
                EXPECT_NE(expected, 0);
            }
            EXPECT_EQ(KXTrackFixAddSitesSatsFixed(pair.one, kSites, masks.data(), frequencies), expected);
            expect_same_marks(pair.one, pair.other);
        }
}

// The copy holds every mark of the source, also into a destination that
// held more sites (more than a bitmap word more, too) and other satellites
// before; its own marks of the old epoch are gone.
TEST(TrackFixMarks, CopyHoldsEveryMarkOfTheSource) {
    for (const uint32_t before : {9u, 70u}) {
        SCOPED_TRACE(before);
        KXTrackFixSet* src = nullptr;
        KXTrackFixSet* copy = nullptr;
        ASSERT_EQ(KXTrackFixNewSetX(&src, 1, 1), 0);
        ASSERT_EQ(KXTrackFixNewSetX(&copy, 1, 1), 0);
        KXTrackFixResetSet(copy, 2400, 1.0);
        mark_network(copy, int(before), 11);
        KXTrackFixResetSet(src, 2400, 2.0);
        mark_network(src, 6, 9);
        ASSERT_EQ(KXTrackFixCopySet(&copy, src), 0);
        // The destination keeps its larger site list; the sites the source
        // lacks are untouched.
        ASSERT_EQ(copy->site_count, before);
        for (uint32_t k = 6; k < before; ++k)
            EXPECT_EQ(KXTrackFixGetSiteStatus(copy, k, 0, nullptr, nullptr, nullptr, nullptr),
                      KXTRACKFIX_SITE_NOT_TOUCHED);
        ASSERT_EQ(KXTrackFixGrowSet(src, before - 1), 0);
        expect_same_marks(copy, src);
        KXTrackFixFreeSet(&copy);
        KXTrackFixFreeSet(&src);
    }
}

// Every site entry of two sets, marked satellites or not, byte for byte,
// and the reads of its fixed signals.
void expect_same_entries(const KXTrackFixSet* a, const KXTrackFixSet* b) {
    ASSERT_EQ(a->site_count, b->site_count);
    for (uint32_t i = 0; i < a->site_count; ++i)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) {
                EXPECT_EQ(KXTrackFixSiteSatFixedCount(a->sites[i], g, s),
                          KXTrackFixSiteSatFixedCount(b->sites[i], g, s))
                    << i << " " << g << " " << s;
                EXPECT_EQ(KXTrackFixGetSatFixedCount(a, i, g, s), KXTrackFixGetSatFixedCount(b, i, g, s))
                    << i << " " << g << " " << s;
                const KXTrackFixSiteEntry* x = a->sites[i]->entries[g][s];
                const KXTrackFixSiteEntry* y = b->sites[i]->entries[g][s];
                ASSERT_EQ(x == nullptr, y == nullptr) << i << " " << g << " " << s;
                if (x) {
                    EXPECT_EQ(0, std::memcmp(x, y, sizeof *x)) << i << " " << g << " " << s;
                }
            }
}

void forget_clean_marks(KXTrackFixSet* s) {
    for (uint32_t i = 0; i < s->site_count; ++i) std::memset(s->sites[i]->clean, 0, sizeof s->sites[i]->clean);
}

// Entries that hold the batched mark already are left untouched by the next
// batched mark and by the copy into a set whose entry holds it too: over
// epochs of the served flow (satellites coming and going, marks with angles
// and single signals in between, a change of frequencies, marks written into
// the copies, a ring of three copies) a set and its copies equal, entry for
// entry, those made with every entry written.
TEST(TrackFixMarks, HeldMarksLeftAsTheyAre) {
    constexpr uint32_t kSites = 70;
    SetPair gen;  // one: held entries skipped; other: every entry written
    KXTrackFixSet* ring[2][3] = {};
    for (int epoch = 0; epoch < 9; ++epoch) {
        SCOPED_TRACE(testing::Message() << "epoch " << epoch);
        const int frequencies = epoch == 5 ? 1 : 2;
        std::vector<uint64_t> masks(size_t(kSites) * GNSS_SYS_COUNT, 0);
        for (uint32_t k = 0; k < kSites; ++k)
            for (int g = 0; g < GNSS_SYS_COUNT; ++g)
                for (int slot = 0; slot < GNSS_SAT_COUNT[g] && slot < 12; ++slot)
                    if ((slot + k + uint32_t(epoch / 3)) % 4 != 0)
                        masks[size_t(k) * GNSS_SYS_COUNT + g] |= uint64_t(1) << slot;
        for (int w = 0; w < 2; ++w) {
            KXTrackFixSet* s = w ? gen.other : gen.one;
            KXTrackFixResetSet(s, 2400, double(epoch));
            if (epoch % 2 == 1) {  // marks of other kinds first: angles, a single signal
                KXTrackFixAddSat(s, 4, 0, GNSS_FIRST_PRN[0] + 1, 0.3, 1.0, 0.0, 0.0);
                KXTrackFixSetTracked(s, 7, 2, GNSS_FIRST_PRN[2] + 2, 1, 0, 1);
            }
            if (epoch == 4) KXTrackFixAddSatFixed(s, 9, 1, GNSS_FIRST_PRN[1] + 3, 2);
            if (w) forget_clean_marks(s);
            ASSERT_EQ(KXTrackFixAddSitesSatsFixed(s, kSites, masks.data(), frequencies), 0);
        }
        expect_same_marks(gen.one, gen.other);
        expect_same_entries(gen.one, gen.other);
        for (int w = 0; w < 2; ++w) {
            KXTrackFixSet*& d = ring[w][epoch % 3];
            if (d && epoch == 6) KXTrackFixAddSat(d, 2, 0, GNSS_FIRST_PRN[0] + 2, 0.5, 0.5, 0.0, 0.0);
            KXTrackFixSet* s = w ? gen.other : gen.one;
            if (w) {
                forget_clean_marks(s);
                if (d) forget_clean_marks(d);
            }
            ASSERT_EQ(KXTrackFixCopySet(&d, s), 0);
        }
        expect_same_marks(ring[0][epoch % 3], gen.one);
        expect_same_entries(ring[0][epoch % 3], ring[1][epoch % 3]);
    }
    for (auto& r : ring)
        for (KXTrackFixSet*& d : r) KXTrackFixFreeSet(&d);
}

// Each status read alone gives what the read of all of them gives, per
// system and over all systems.
TEST(TrackFixMarks, StatusReadsAloneAndTogether) {
    KXTrackFixSet* s = nullptr;
    ASSERT_EQ(KXTrackFixNewSetX(&s, 1, 1), 0);
    KXTrackFixResetSet(s, 2400, 2.0);
    mark_network(s, 4, 5);
    // One satellite tracked on every signal: counts over the whole mask.
    for (int fr = 0; fr < GNSS_FRQ_COUNT[1]; ++fr)
        for (int sg = 0; sg < GNSS_SIG_COUNT[1][fr]; ++sg) KXTrackFixSetTracked(s, 3, 1, 1, fr, sg, 1);
    int every = 0;
    KXTrackFixGetSatStatus(s, 3, 1, 1, nullptr, nullptr, &every, nullptr, nullptr);
    int signals = 0;
    for (int fr = 0; fr < GNSS_FRQ_COUNT[1]; ++fr) signals += GNSS_SIG_COUNT[1][fr];
    EXPECT_EQ(every, signals);
    for (uint32_t k = 0; k < 4; ++k)
        for (int g = 0; g <= GNSS_SYS_COUNT; ++g) {
            uint8_t all[4] = {}, alone[4] = {};
            ASSERT_EQ(KXTrackFixGetSiteStatus(s, k, g, &all[0], &all[1], &all[2], &all[3]), 0);
            EXPECT_EQ(KXTrackFixGetSiteStatus(s, k, g, &alone[0], nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(KXTrackFixGetSiteStatus(s, k, g, nullptr, &alone[1], nullptr, nullptr), 0);
            EXPECT_EQ(KXTrackFixGetSiteStatus(s, k, g, nullptr, nullptr, &alone[2], nullptr), 0);
            EXPECT_EQ(KXTrackFixGetSiteStatus(s, k, g, nullptr, nullptr, nullptr, &alone[3]), 0);
            EXPECT_EQ(0, std::memcmp(all, alone, sizeof all)) << k << " " << g;
            EXPECT_GT(all[0], 0) << k << " " << g;
            if (g == GNSS_SYS_COUNT) continue;
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot) {
                const int sat = GNSS_FIRST_PRN[g] + slot;
                uint32_t t = 0, fx = 0;
                int n[3] = {}, m[3] = {};
                ASSERT_EQ(KXTrackFixGetSatStatus(s, k, g, sat, &t, &fx, &n[0], &n[1], &n[2]), 0);
                KXTrackFixGetSatStatus(s, k, g, sat, nullptr, nullptr, &m[0], nullptr, nullptr);
                KXTrackFixGetSatStatus(s, k, g, sat, nullptr, nullptr, nullptr, &m[1], nullptr);
                KXTrackFixGetSatStatus(s, k, g, sat, nullptr, nullptr, nullptr, nullptr, &m[2]);
                EXPECT_EQ(0, std::memcmp(n, m, sizeof n));
                EXPECT_EQ(n[0], __builtin_popcount(t));
                EXPECT_EQ(n[1], __builtin_popcount(fx));
                EXPECT_EQ(KXTrackFixGetSatFixedCount(s, k, g, slot), n[1]) << k << " " << g << " " << slot;
                const bool marked = s->sites[k]->sats[g] >> slot & 1;
                EXPECT_EQ(t != 0, marked) << k << " " << g << " " << slot;
            }
        }
    // Where the status reads nothing, the count alone reads nothing either.
    for (const auto& [k, g, slot] :
         {std::tuple{99u, 0, 0}, {0u, -1, 0}, {0u, GNSS_SYS_COUNT, 0}, {0u, 0, -1}, {0u, 0, GNSS_SAT_COUNT[0]}}) {
        int n = -1;
        KXTrackFixGetSatStatus(s, k, g, GNSS_FIRST_PRN[g < 0 || g >= GNSS_SYS_COUNT ? 0 : g] + slot, nullptr, nullptr,
                               nullptr, &n, nullptr);
        EXPECT_EQ(KXTrackFixGetSatFixedCount(s, k, g, slot), n) << k << " " << g << " " << slot;
    }
    EXPECT_EQ(KXTrackFixGetSatFixedCount(nullptr, 0, 0, 0), 0);
    KXTrackFixFreeSet(&s);
}

}  // namespace
