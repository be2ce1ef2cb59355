// Use-state snapshots of an SSR generation store filled through its setters:
// the ring, refusals that leave it as it was, the copied contents, and the
// independence of the deep copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen_testing/shortcut_reports.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

constexpr uint16_t kWeek = 2300;

using Reports = obsgen_testing::ShortcutReports;

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXMVONewDefaultCtl(&ctl), 0);
        ASSERT_EQ(GnssrSSRGenNewControl(&g), 0);
        ASSERT_EQ(KXFilterNewFilterX(&f, "ssr", nullptr, 1), 0);
        g->filter = f;
        KXStatesSetValuesOnly(f->states);
        ASSERT_EQ(KXTrackFixNewSetX(&tf, 4, 1), 0);
        g->trackfix = tf;
        group_ = Group(5, 0, 1, {{11, 4, 0, 0}, {11, 3, 0, 0}});
        ASSERT_EQ(KXFilterSetupModels(f), 0);
    }
    void TearDown() override {
        KXMVOFreeCtl(&ctl);
        g->trackfix = nullptr;
        g->filter = nullptr;
        GnssrSSRGenFreeControl(&g);
        KXFilterFreeFilter(&f);
        KXTrackFixFreeSet(&tf);
    }
    uint32_t Group(uint16_t interval, uint16_t offset, uint8_t key, std::initializer_list<GnssrSSRGenStateType> t) {
        GnssrSSRGenGroupDef d{};
        d.interval = interval;
        d.offset = offset;
        d.key = key;
        for (const auto& x : t) d.types[d.count++] = x;
        uint32_t n = 0;
        int created = 0;
        EXPECT_EQ(GnssrSSRGenAddGroup(g, &d, f->flags, &n, &created), 0);
        return n - 1;
    }
    // Slot of the group at time t and the key of its items.
    GnssrSSRGenEpoch* Slot(uint32_t grp, uint32_t t, GnssrSSRGenKey* key) {
        GnssrSSRGenEpoch* e = nullptr;
        if (GnssrSSRGenGetEpoch(g, grp, &e, kWeek, t) < 0) {
            GnssrSSRGenNewEpoch(g, &e, grp, kWeek, t);
            GnssrSSRGenClearEpoch(e);
        }
        const GnssrSSRGenTiming* tm = g->groups[grp]->timing;
        *key = GnssrSSRGenKey{GnssrSSRGenEpochNumber(t, tm->interval, tm->offset), uint8_t(grp), {}};
        return e;
    }
    void Clock(uint32_t t, int sys, int sat, double c0, uint32_t iod) {
        GnssrSSRGenKey key;
        GnssrSSRGenEpoch* e = Slot(group_, t, &key);
        GnssrSSRGenClock k{key, iod, {c0, 0.0, 0.0}};
        ASSERT_EQ(GnssrSSRGenAddClock(g, e, sys, sat, &k), 0);
    }
    void Grid(uint16_t site, const char* name) {
        GnssrSSRGenGridPoint p{};
        std::strncpy(p.name, name, sizeof p.name - 1);
        p.site = site;
        p.lat = 0.8 + site * 0.01;
        ASSERT_EQ(GnssrSSRGenSetGrid(g, &p), 0);
    }
    int Take(uint32_t t, uint32_t* progress = nullptr) { return KXMVOGen2UseSt(ctl, g, kWeek, progress, nullptr, t); }

    KXMVO_Control* ctl = nullptr;
    GnssrSSRGenControl* g = nullptr;
    KXFilter* f = nullptr;
    KXTrackFixSet* tf = nullptr;
    uint32_t group_ = 0;
    int lock_held_ = 0;
};

TEST_F(Snapshot, RingAdvancesAndRefusalsLeaveItAsItWas) {
    EXPECT_EQ(ctl->ring_size, 0u);
    const int want[] = {0, 1, 2, 0, 1};
    for (int i = 0; i < 5; ++i) {
        Clock(100 + 5 * i, 0, 3, 1.0 + i, 0x10);
        uint32_t progress = 0;
        ASSERT_EQ(Take(100 + 5 * i, &progress), 0) << i;
        EXPECT_EQ(progress, 10650u);
        EXPECT_EQ(f->states->changes, uint32_t(i + 1)) << "each snapshot marks the store changed";
        EXPECT_EQ(ctl->cur_idx, want[i]) << i;
        EXPECT_EQ(ctl->ring_size, 3u);
        if (i == 3) {
            // 34003, 34004, 34005 leave the ring at slot 0.
            g->filter = nullptr;
            EXPECT_EQ(Take(200), KXMVO_NO_FILTER);
            g->filter = f;
            g->trackfix = nullptr;
            EXPECT_EQ(Take(200), KXMVO_NO_TRACKFIX);
            g->trackfix = tf;
            KXStates* s = f->states;
            f->states = nullptr;
            EXPECT_EQ(Take(200), KXMVO_NO_STATES);
            f->states = s;
            EXPECT_EQ(ctl->cur_idx, 0);
            EXPECT_EQ(ctl->n_snapshots, 4u);
            EXPECT_EQ(f->states->changes, 4u);  // refused before anything changed
        }
    }
    // Both locks are free again: another thread takes them for writing.
    std::thread([&] {
        EXPECT_EQ(TLWWriteLock(ctl->rwlock), 0);
        TLWWriteUnlock(ctl->rwlock);
        EXPECT_EQ(TLWWriteLock(ctl->slots[ctl->cur_idx]->rwlock), 0);
        TLWWriteUnlock(ctl->slots[ctl->cur_idx]->rwlock);
    }).join();
    EXPECT_EQ(KXMVOGen2UseSt(nullptr, g, kWeek, nullptr, nullptr, 0.0), KXMVO_NO_CONTROL);
}

TEST_F(Snapshot, SlotHoldsWhatTheGeneratorHadAndStaysIntact) {
    Clock(100, 0, 3, 2.5, 0x1A5);
    Clock(100, 2, 4, -1.0, 0x22);
    Grid(0, "SITE0");
    Grid(1, "SITE1");
    const uint32_t biases = Group(5, 0, 3, {{11, 5, 0, 0}, {11, 6, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    GnssrSSRGenKey key;
    GnssrSSRGenEpoch* e = Slot(biases, 100, &key);
    const GnssrSSRGenCodeBias cb{key, 0.25};
    const GnssrSSRGenPhaseBias pb{key, {}, -0.125};
    ASSERT_EQ(GnssrSSRGenAddCodeBias(g, e, 0, 3, 1, 2, &cb), 0);
    ASSERT_EQ(GnssrSSRGenAddPhaseBias(g, e, 0, 3, 0, 0, &pb), 0);
    tf->ready = 1;
    ASSERT_EQ(Take(100), 0);
    KXMVO_UseState* u = ctl->slots[0];
    // Bias signal masks as the generator gives them for the snapshot's epoch.
    uint32_t** code = nullptr;
    uint32_t** phase = nullptr;
    ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&code), sizeof(uint32_t), nullptr), 0);
    ASSERT_EQ(GnssTabNewSatTable(reinterpret_cast<void**>(&phase), sizeof(uint32_t), nullptr), 0);
    ASSERT_EQ(GnssrSSRGenGetBiasSignalMasks(g, ctl->merged, code, phase, u->epoch_info), 0);
    EXPECT_NE(u->code_masks[0][2], 0u);
    EXPECT_NE(u->phase_masks[0][2], 0u);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int i = 0; i < GNSS_SAT_COUNT[s]; ++i) {
            EXPECT_EQ(u->code_masks[s][i], code[s][i]) << s << "/" << i;
            EXPECT_EQ(u->phase_masks[s][i], phase[s][i]) << s << "/" << i;
        }
    GnssTabFree(reinterpret_cast<void**>(&code));
    GnssTabFree(reinterpret_cast<void**>(&phase));
    EXPECT_EQ(u->week, kWeek);
    EXPECT_EQ(u->sec, 100.0);
    EXPECT_EQ(u->interpolated, 0);
    EXPECT_NE(u->rwlock, nullptr);
    EXPECT_EQ(u->iod[0][2].clock, 0x1A5);
    EXPECT_EQ(u->iod[2][3].clock, 0x22);
    EXPECT_EQ(u->epoch_info[0], 1ull << 2);
    EXPECT_EQ(u->epoch_info[2], 1ull << 3);
    ASSERT_NE(u->trackfix, nullptr);
    EXPECT_NE(u->trackfix, tf);
    EXPECT_EQ(u->trackfix->site_count, tf->site_count);
    ASSERT_EQ(DynArrCount(u->grids), 2u);
    EXPECT_EQ(std::memcmp(u->grids[1], g->grid[1], KXMVO_GRID_DEF_SIZE), 0);
    ASSERT_NE(u->states, nullptr);
    ASSERT_EQ(*u->states->n, *f->states->n);
    ASSERT_GT(*u->states->n, 0u);
    for (uint32_t i = 0; i < *u->states->n; ++i) EXPECT_EQ(u->states->X[i], f->states->X[i]) << i;

    // The generator grows and sets up new models: the slot's deep copy stays as it was.
    const double first = u->states->X[1];
    const uint32_t n = *u->states->n;
    Group(10, 0, 2, {{11, 1, 0, 0}});
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    Clock(105, 5, 10, 9.0, 0x33);
    ctl->ring_size = 3;
    ASSERT_EQ(Take(105), 0);  // into slot 1
    EXPECT_EQ(ctl->slots[0]->states->X[1], first);
    EXPECT_EQ(*ctl->slots[0]->states->n, n);
}

TEST_F(Snapshot, FailingStepReleasesBothLocksAndSetsTheEvent) {
    // The extra data reach the collection: with due groups only, more than 32
    // groups are refused there, after the slot was taken.
    for (uint8_t k = 2; k < 35; ++k) Group(5, 0, k, {{11, 4, 0, 0}});
    GnssrSSRGenCollectOptions opt{};
    opt.due_groups_only = 1;
    uint32_t progress = 0;
    EXPECT_EQ(KXMVOGen2UseStEx(ctl, g, kWeek, &progress, nullptr, &opt, 100), SSRGEN_TOO_MANY_GROUPS);
    EXPECT_EQ(progress, 10650u);
    EXPECT_EQ(f->states->changes, 1u);  // marked before the collection
    EXPECT_EQ(ctl->cur_idx, 0);
    EXPECT_EQ(ctl->slots[0]->interpolated, 0);
    EXPECT_EQ(TLWWaitEvent(ctl->event, 0), 0);
    std::thread([&] {
        EXPECT_EQ(TLWWriteLock(ctl->rwlock), 0);
        TLWWriteUnlock(ctl->rwlock);
        EXPECT_EQ(TLWWriteLock(ctl->slots[0]->rwlock), 0);
        TLWWriteUnlock(ctl->slots[0]->rwlock);
    }).join();
    // Without the extra data the next snapshot goes through into slot 1.
    EXPECT_EQ(Take(100), 0);
    EXPECT_EQ(ctl->cur_idx, 1);
}

TEST_F(Snapshot, FailingStepAfterTheMasksReleasesBothLocks) {
    // A slot's grid list that cannot grow makes the grid copy, the step after
    // the bias masks, fail once the collection went through.
    Grid(0, "SITE0");
    ctl->ring_size = 1;
    ASSERT_EQ(Take(100), 0);
    KXMVO_UseState* u = ctl->slots[0];
    for (uint32_t i = 0; i < DynArrCount(u->grids); ++i) std::free(u->grids[i]);
    DynArrFree(reinterpret_cast<void**>(&u->grids));
    ASSERT_EQ(DynArrNewFixed(reinterpret_cast<void**>(&u->grids), sizeof(void*), 0), 0);
    ASSERT_EQ(TLWWaitEvent(ctl->event, 0), 0);  // the first snapshot's signal
    uint32_t progress = 0;
    EXPECT_EQ(Take(100, &progress), KXMVO_NO_MEMORY);
    EXPECT_EQ(progress, 10650u);
    EXPECT_EQ(ctl->cur_idx, 0);
    EXPECT_EQ(ctl->n_snapshots, 2u);
    EXPECT_EQ(TLWWaitEvent(ctl->event, 0), 0);
    std::thread([&] {
        EXPECT_EQ(TLWWriteLock(ctl->rwlock), 0);
        TLWWriteUnlock(ctl->rwlock);
        EXPECT_EQ(TLWWriteLock(u->rwlock), 0);
        TLWWriteUnlock(u->rwlock);
    }).join();
}

// Free decides by the number of snapshots: a slot the ring never handed out
// stays with whoever put it there, every slot a snapshot made is freed.
TEST_F(Snapshot, FreeReleasesTheSlotsSnapshotsMade) {
    struct Case {
        int snapshots;
        int planted;  // index of a slot put into the ring by the test, -1 none
    };
    for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{5, -1}}) {
        KXMVOFreeCtl(&ctl);
        ASSERT_EQ(KXMVONewDefaultCtl(&ctl), 0);
        ctl->ring_size = 3;
        ctl->slots = static_cast<KXMVO_UseState**>(std::calloc(3, sizeof(KXMVO_UseState*)));
        for (int i = 0; i < c.snapshots; ++i) ASSERT_EQ(Take(100 + 5 * i), 0) << c.snapshots;
        EXPECT_EQ(ctl->n_snapshots, static_cast<uint32_t>(c.snapshots));
        const int made = c.snapshots < 3 ? c.snapshots : 3;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ctl->slots[i] != nullptr, i < made) << c.snapshots << "/" << i;
        KXMVO_UseState* mine = nullptr;
        if (c.planted >= 0) {
            ASSERT_EQ(KXMVONewUseState(&mine, 0), 0);
            ctl->slots[c.planted] = mine;
        }
        EXPECT_EQ(KXMVOFreeCtl(&ctl), 0);  // the made slots: leak check
        if (mine) {
            mine->iod[0][0].clock = 1;  // still ours: a freed slot fails here under ASan
            EXPECT_EQ(KXMVOFreeUseState(&mine), 0);
        }
    }
    ASSERT_EQ(KXMVONewDefaultCtl(&ctl), 0);  // for TearDown
}

TEST_F(Snapshot, RingSizeOneAndFreeAfterFiveSnapshots) {
    ctl->ring_size = 1;
    Clock(100, 0, 3, 1.0, 1);
    ASSERT_EQ(Take(100), 0);
    ASSERT_EQ(Take(100), 0);
    EXPECT_EQ(ctl->cur_idx, 0);
    KXMVOFreeCtl(&ctl);  // one slot (leak check)
    ASSERT_EQ(KXMVONewCtl(&ctl, 1, 1), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Take(100), 0);
    EXPECT_EQ(ctl->slots[0]->rwlock, nullptr);  // a control without lock makes slots without
    EXPECT_EQ(ctl->n_snapshots, 5u);
}

// The grid copy skipped while the generator's list and the slot's copy are
// unchanged: every slot of a ring of 3 holds what a copy made every time
// gives, through changes the generator's change count does not see.
TEST_F(Snapshot, GridCopyOfEachSlotEqualsACopyMadeEveryTime) {
    void** ref[3] = {};
    uint32_t t = 100;
    auto take_and_compare = [&](const char* step) {
        for (int k = 0; k < 4; ++k, t += 5) {
            ASSERT_EQ(Take(t), 0) << step;
            const int idx = ctl->cur_idx;
            ASSERT_EQ(KXMVOCopyGrids(&ref[idx], reinterpret_cast<void* const*>(g->grid)), 0);
            const KXMVO_UseState* u = ctl->slots[idx];
            ASSERT_EQ(DynArrCount(u->grids), DynArrCount(ref[idx])) << step << " slot " << idx;
            for (uint32_t i = 0; i < DynArrCount(ref[idx]); ++i) {
                ASSERT_EQ(u->grids[i] == nullptr, ref[idx][i] == nullptr) << step << " slot " << idx << " point " << i;
                if (!ref[idx][i]) continue;
                EXPECT_EQ(std::memcmp(u->grids[i], ref[idx][i], KXMVO_GRID_DEF_SIZE), 0)
                    << step << " slot " << idx << " point " << i;
            }
        }
    };
    // Points 1..4, index 0 left empty.
    for (uint16_t s = 1; s <= 4; ++s) Grid(s, "SITE");
    take_and_compare("first");
    // Steady: the copy is skipped (a byte put into a slot's copy behind its
    // back stays; the check of the skip reports it).
    const int idx = (ctl->cur_idx + 1) % 3;
    uint8_t* seen = static_cast<uint8_t*>(ctl->slots[idx]->grids[2]);
    seen[40] ^= 1;
    {
        Reports reports;
        ASSERT_EQ(Take(t), 0);
        EXPECT_EQ(reports.got, (std::vector<std::string>{"grid copy: point 2: longitude"}));
    }
    t += 5;
    ASSERT_EQ(ctl->cur_idx, idx);
    EXPECT_NE(std::memcmp(seen, g->grid[2], KXMVO_GRID_DEF_SIZE), 0) << "steady: copy skipped";
    seen[40] ^= 1;
    take_and_compare("steady");

    Grid(3, "MOVED");
    take_and_compare("point changed");

    const uint32_t changes = g->grid_changes;
    GnssrSSRGenGridPoint zero{};
    ASSERT_EQ(GnssrSSRGenSetGrid(g, &zero), 0);
    ASSERT_EQ(g->grid_changes, changes) << "the case the change count misses";
    ASSERT_NE(g->grid[0], nullptr);
    take_and_compare("zero point into an empty index");

    // Someone replaces the generator's list by hand (and says so).
    GnssrSSRGenGridPoint** other = nullptr;
    ASSERT_EQ(DynArrNewT(&other, 8), 0);
    for (uint16_t s = 0; s < 5; ++s) {
        auto* p = static_cast<GnssrSSRGenGridPoint*>(std::calloc(1, sizeof(GnssrSSRGenGridPoint)));
        p->site = s;
        p->lat = 0.3 + s;
        ASSERT_EQ(DynArrAppendT(&other, &p), 0);
    }
    std::swap(g->grid, other);
    g->grid_stamp = 0;
    take_and_compare("list replaced");
    Grid(4, "AGAIN");
    take_and_compare("setter after the replacement");
    for (uint32_t i = 0; i < DynArrCount(other); ++i) std::free(other[i]);
    DynArrFreeT(&other);

    // The control made again, with as many points and changes as before.
    g->trackfix = nullptr;
    g->filter = nullptr;
    GnssrSSRGenFreeControl(&g);
    ASSERT_EQ(GnssrSSRGenNewControl(&g), 0);
    g->filter = f;
    g->trackfix = tf;
    Group(5, 0, 1, {{11, 4, 0, 0}, {11, 3, 0, 0}});
    for (uint16_t s = 0; s < 5; ++s) Grid(s, "REMADE");
    take_and_compare("control remade");

    // A slot's copy changed by someone: a definition (who then says so) and
    // the list replaced by a shorter one (which shows by itself).
    KXMVO_UseState* a = ctl->slots[0];
    static_cast<uint8_t*>(a->grids[1])[0] ^= 0x55;
    a->grids_stamp = 0;
    KXMVO_UseState* b = ctl->slots[1];
    for (uint32_t i = 0; i < DynArrCount(b->grids); ++i) std::free(b->grids[i]);
    DynArrFree(reinterpret_cast<void**>(&b->grids));
    ASSERT_EQ(DynArrNew(reinterpret_cast<void**>(&b->grids), 0), 0);
    take_and_compare("slot copies changed");

    for (void**& r : ref) {
        for (uint32_t i = 0; i < DynArrCount(r); ++i) std::free(r[i]);
        DynArrFree(reinterpret_cast<void**>(&r));
    }
}

// The snapshot's checks see the generator's list written around its setter
// (what a copy made now would change) and a caller without the generator's
// owner lock; a writer who says so by the stamp is not reported, nor one with
// the shortcuts off.
TEST_F(Snapshot, GridWrittenAroundItsSetterAndLockNotHeldAreReported) {
    for (uint16_t s = 0; s < 4; ++s) Grid(s, "SITE");
    Reports reports;
    for (uint32_t t = 100; t < 120; t += 5) ASSERT_EQ(Take(t), 0);
    EXPECT_EQ(reports.got, std::vector<std::string>{});
    g->grid[3]->height += 1.0;
    ASSERT_EQ(Take(120), 0);
    EXPECT_EQ(reports.got, (std::vector<std::string>{"grid copy: point 3: height"}));
    reports.got.clear();
    g->grid[1]->lat += 1.0;
    g->grid_stamp = 0;
    for (uint32_t t = 125; t < 140; t += 5) ASSERT_EQ(Take(t), 0);
    EXPECT_EQ(reports.got, std::vector<std::string>{});
    // With the shortcuts off the list is copied every time: the same write
    // around the setter reaches the slot.
    Grid(0, "AGAIN");
    for (uint32_t t = 140; t < 155; t += 5) ASSERT_EQ(Take(t), 0);
    KXShortcutsSet(0);
    g->grid[2]->lon += 1.0;
    ASSERT_EQ(Take(155), 0);
    KXShortcutsSet(1);
    EXPECT_EQ(reports.got, std::vector<std::string>{});
    EXPECT_EQ(std::memcmp(ctl->slots[ctl->cur_idx]->grids[2], g->grid[2], KXMVO_GRID_DEF_SIZE), 0);
    g->grid[2]->lon -= 1.0;  // as the other slots hold it
    GnssrSSRGenSetOwnerLock(
        g, [](const void* held) { return *static_cast<const int*>(held); }, &lock_held_);
    ASSERT_EQ(Take(160), 0);
    ASSERT_FALSE(reports.got.empty());
    EXPECT_EQ(reports.got[0], "generator lock: KXMVOGen2UseStEx called without the generator's control lock");
    reports.got.clear();
    lock_held_ = 1;
    ASSERT_EQ(Take(165), 0);
    EXPECT_EQ(reports.got, std::vector<std::string>{});
}

}  // namespace
