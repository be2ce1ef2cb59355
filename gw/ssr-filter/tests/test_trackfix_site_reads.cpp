// Site-wise reads of the tracking and fixing set: a touched site's record and
// its satellites' fixed-signal counts equal the per-satellite read for every
// site, system and slot, in range or not, touched this epoch or earlier.
#include <gtest/gtest.h>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_trackfix.h"

namespace {

// Site k's satellites of every system, marked with 0 to 2 frequencies fixed,
// some fixed and then released again, some with a third frequency fixed.
void mark_sites(KXTrackFixSet* s, uint32_t first, uint32_t last, int shift) {
    for (uint32_t k = first; k <= last; ++k)
        for (int g = 0; g < GNSS_SYS_COUNT; ++g)
            for (int i = 0; i < 9; ++i) {
                const int slot = (i * 5 + int(k) + shift) % GNSS_SAT_COUNT[g];
                const int sat = GNSS_FIRST_PRN[g] + slot;
                ASSERT_EQ(KXTrackFixAddSatFixed(s, k, g, sat, (i + shift) % 3), 0);
                if (i % 4 == 1) {
                    ASSERT_EQ(KXTrackFixSetFixed(s, k, g, sat, 0, 0, 0), 0);
                }
                if (i % 4 == 2 && g == 0) {  // a signal high in the mask
                    ASSERT_EQ(KXTrackFixSetFixed(s, k, g, sat, 2, 1, 1), 0);
                }
            }
}

}  // namespace

TEST(TrackFixSiteReads, EqualThePerSatelliteRead) {
    KXTrackFixSet* set = nullptr;
    ASSERT_EQ(KXTrackFixNewSetX(&set, 0, 1), 0);
    ASSERT_EQ(KXTrackFixResetSet(set, 2300, 10.0), 0);
    mark_sites(set, 0, 5, 0);
    // A new epoch touches sites 0, 2 and 3 only; the others keep their
    // entries of the earlier epoch.
    ASSERT_EQ(KXTrackFixResetSet(set, 2300, 11.0), 0);
    mark_sites(set, 2, 3, 1);
    mark_sites(set, 0, 0, 2);
    int counted = 0, touched = 0;
    for (uint32_t site = 0; site < 8; ++site) {
        const KXTrackFixSite* s = KXTrackFixTouchedSite(set, site);
        const bool expect = site == 0 || site == 2 || site == 3;
        EXPECT_EQ(s != nullptr, expect) << site;
        touched += s != nullptr;
        for (int g = -1; g <= GNSS_SYS_COUNT; ++g)
            for (int slot = -1; slot <= 64; ++slot) {
                const int want = KXTrackFixGetSatFixedCount(set, site, g, slot);
                EXPECT_EQ(KXTrackFixSiteSatFixedCount(s, g, slot), want) << site << " " << g << " " << slot;
                counted += want;
            }
    }
    EXPECT_EQ(touched, 3);
    EXPECT_GT(counted, 100);  // the reads compared hold fixed signals
    EXPECT_EQ(KXTrackFixTouchedSite(nullptr, 0), nullptr);
    EXPECT_EQ(KXTrackFixSiteSatFixedCount(nullptr, 0, 0), 0);
    KXTrackFixFreeSet(&set);
}
