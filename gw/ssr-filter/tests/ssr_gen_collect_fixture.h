// Fixture of the collection tests: a generation control with one filter
// (values only), groups of given state types, slots and keys of their
// epochs and the items added to them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "ssr_filter/kx_filter.h"
#include "ssr_filter/ssr_gen_collect.h"

constexpr uint16_t kWeek = 2300;

class Collect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GnssrSSRGenNewControl(&c), 0);
        ASSERT_EQ(KXFilterNewFilterX(&f, "ssr", nullptr, 1), 0);
        c->filter = f;
        KXStatesSetValuesOnly(f->states);
    }
    void TearDown() override {
        GnssrSSRGenFreeMergedEpoch(&m);
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
    }
    uint32_t group(uint16_t interval, uint16_t offset, uint8_t key, std::initializer_list<GnssrSSRGenStateType> t) {
        GnssrSSRGenGroupDef d{};
        d.interval = interval;
        d.offset = offset;
        d.key = key;
        for (const auto& x : t) d.types[d.count++] = x;
        uint32_t n = 0;
        int created = 0;
        EXPECT_EQ(GnssrSSRGenAddGroup(c, &d, f->flags, &n, &created), 0);
        return n - 1;
    }
    GnssrSSRGenEpoch* slot(uint32_t g, uint32_t t) {
        GnssrSSRGenEpoch* e = nullptr;
        if (GnssrSSRGenGetEpoch(c, g, &e, kWeek, t) < 0) {
            GnssrSSRGenNewEpoch(c, &e, g, kWeek, t);
            GnssrSSRGenClearEpoch(e);
        }
        return e;
    }
    GnssrSSRGenKey key(uint32_t g, uint32_t t) {
        const GnssrSSRGenTiming* tm = c->groups[g]->timing;
        return GnssrSSRGenKey{GnssrSSRGenEpochNumber(t, tm->interval, tm->offset), uint8_t(g), {}};
    }
    void add_clock(uint32_t g, uint32_t t, int sys, int sat, double c0, uint32_t iod = 0) {
        GnssrSSRGenClock k{key(g, t), iod, {c0, 0.0, 0.0}};
        ASSERT_EQ(GnssrSSRGenAddClock(c, slot(g, t), sys, sat, &k), 0);
    }
    void add_orbit(uint32_t g, uint32_t t, int sys, int sat, double r, uint32_t iod = 0) {
        GnssrSSRGenOrbit o{key(g, t), iod, {r, 0.2, 0.3, 0, 0, 0}};
        ASSERT_EQ(GnssrSSRGenAddOrbit(c, slot(g, t), sys, sat, &o), 0);
    }
    uint32_t clock_set(int sys, int slot_) { return uint32_t(KXFilterGetSatClockId(f, sys, slot_)); }
    // Site-satellite ionosphere of one satellite at sites with gaps (site k
    // then site k + 1 + k % spread), the value rising by 0.01 a site.
    void fill_site_iono(uint32_t g, uint32_t t, int sys, int sat, uint32_t sites, double v, uint32_t spread) {
        for (uint32_t k = 0; k < sites; k += 1 + k % spread) {
            GnssrSSRGenSiteIono si{key(g, t), v + 0.01 * k};
            ASSERT_EQ(GnssrSSRGenAddSiteSvIono(c, slot(g, t), sys, sat, k, sites, &si), 0);
        }
    }

    GnssrSSRGenControl* c = nullptr;
    KXFilter* f = nullptr;
    GnssrSSRGenMergedEpoch* m = nullptr;
};
