// Control of the observation core: life cycle, options printout, satellite
// antenna table and use-state slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss_base/gnss_dynarr_ops.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen_antenna/antenna.h"
#include "ssr_filter/ssr_gen_collect.h"

namespace {

// Owns one control for a single test. With with_locks set it uses KXMVONewDefaultCtl, which gives
// a control with a read-write lock and an event. Otherwise it uses KXMVONewCtl(&ctl, 1, 1), which
// leaves both null, as the creation test checks.
struct CtlHolder {
    KXMVO_Control* ctl = nullptr;
    explicit CtlHolder(bool with_locks = false) {
        // EXPECT rather than ASSERT, so a failed creation is reported from the constructor and the
        // test body still runs.
        EXPECT_EQ(with_locks ? KXMVONewDefaultCtl(&ctl) : KXMVONewCtl(&ctl, 1, 1), 0);
    }
    ~CtlHolder() {
        // The antenna table is released before the control itself, while the control it hangs on
        // still exists.
        KXMVOFreeSvAnts(ctl);
        KXMVOFreeCtl(&ctl);
    }
};

// The default distances are stored in metres (tropo_max_dist is 500000.0 in the creation test) and
// printed in km, so 500000.0 shows as 500.0.
TEST(KXMVOCtl, DefaultPrintoutByteForByte) {
    CtlHolder h(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KXMVOPrintOptions(h.ctl), 0);
    const std::string got = ::testing::internal::GetCapturedStderr();
    const char* want =
        "using following MIRVO options:\n"
        " Tropo interpolation maximum dist [km]:                500.0\n"
        " Tropo interpolation type:                             1      (0=Constant, 1=Linear, 2=Quadratic)\n"
        " Tropo interpolation weight scale:                     1.00\n"
        " Tropo interpolation weight power:                     3\n"
        " Tropo interpolation min fixed #SVs:                   4\n"
        " Tropo interpolation maximum shortest distance [km]:   100.0    (0.0=not checked)\n"
        " Tropo interpolation min number of stations:           0\n"
        " Iono interpolation maximum dist [km]:                 500.0\n"
        " Iono interpolation type:                              1      (0=Constant, 1=Linear, 2=Quadratic)\n"
        " Iono interpolation weight scale:                      1.00\n"
        " Iono interpolation weight power:                      3\n"
        " Iono interpolation min fixed #SVs:                    0\n"
        " Iono interpolation min fixed #SV/RCVs:                2\n"
        " Iono interpolation maximum shortest distance [km]:    100.0    (0.0=not checked)\n"
        " Iono interpolation min number of stations:            0\n";
    EXPECT_EQ(got, want);

    // Station counts are ints and print as such, whatever their neighbours hold.
    h.ctl->options->tropo_min_stations = 7;
    h.ctl->options->iono_min_stations = -1;
    h.ctl->options->tropo_max_nearest_dist = 0.0;
    ::testing::internal::CaptureStderr();
    KXMVOPrintOptions(h.ctl);
    const std::string set = ::testing::internal::GetCapturedStderr();
    // The two search strings differ only in padding. The Iono label is one character shorter, so
    // its value has one more space, which ties each search to its own line.
    EXPECT_NE(set.find("min number of stations:           7\n"), std::string::npos);
    EXPECT_NE(set.find("min number of stations:            -1\n"), std::string::npos);
    // Only the tropo shortest-distance line can match, since the iono one still prints 100.0.
    EXPECT_NE(set.find("[km]:   0.0    (0.0=not checked)\n"), std::string::npos);
}

TEST(KXMVOCtl, CreationDefaultsLocksAndReplacement) {
    KXMVO_Control* ctl = nullptr;
    ASSERT_EQ(KXMVONewDefaultCtl(&ctl), 0);
    EXPECT_NE(ctl->rwlock, nullptr);
    EXPECT_NE(ctl->event, nullptr);
    EXPECT_EQ(ctl->rx->version, 303);
    EXPECT_EQ(ctl->rx->lrx, 1);
    EXPECT_EQ(ctl->rx->enable, 0);
    // -1 is the index a ring with no snapshot gets, as fake_ring below also sets for zero
    // snapshots.
    EXPECT_EQ(ctl->cur_idx, -1);
    EXPECT_EQ(ctl->ring_size, 0u);
    EXPECT_EQ(ctl->options->tropo_max_dist, 500000.0);
    EXPECT_EQ(ctl->options->network_residuals, 1);
    // A non-null control passed to KXMVONewCtl is released and replaced, and the new one has no
    // lock or event.
    ASSERT_EQ(KXMVONewCtl(&ctl, 1, 1), 0);  // the first control is freed (leak check)
    EXPECT_EQ(ctl->rwlock, nullptr);
    EXPECT_EQ(ctl->event, nullptr);
    // A null control is refused with KXMVO_NO_CONTROL, while a null ephemeris list is accepted.
    EXPECT_EQ(KXMVOSetEphCtls(nullptr, nullptr), KXMVO_NO_CONTROL);
    EXPECT_EQ(KXMVOSetEphCtls(ctl, nullptr), 0);
    EXPECT_EQ(KXMVOFreeCtl(&ctl), 0);
    EXPECT_EQ(ctl, nullptr);
    // Freeing again through the now-null pointer is a no-op that returns 0.
    EXPECT_EQ(KXMVOFreeCtl(&ctl), 0);
    EXPECT_EQ(KXMVOFclose(nullptr), 0);
}

TEST(KXMVOCtl, SvAntsAllocatedTwiceFreeTheFirstTable) {
    CtlHolder h;
    ASSERT_EQ(KXMVOAllocSvAnts(h.ctl), 0);
    ASSERT_EQ(AntennaRecNew(&h.ctl->sv_ants[0][31]), 0);
    ASSERT_EQ(AntennaRecNew(&h.ctl->sv_ants[6][13]), 0);
    auto* first = h.ctl->sv_ants;
    ASSERT_EQ(KXMVOAllocSvAnts(h.ctl), 0);  // records of the first table freed (leak check)
    (void)first;
    // After the second allocation every entry is null, so the new table starts empty.
    for (int s = 0; s < KXMVO_SV_SYS; ++s)
        for (int i = 0; i < KXMVO_SV_SLOTS; ++i) EXPECT_EQ(h.ctl->sv_ants[s][i], nullptr);
    KXMVOFreeSvAnts(h.ctl);
    EXPECT_EQ(h.ctl->sv_ants, nullptr);
    // A second free on the nulled table is accepted.
    KXMVOFreeSvAnts(h.ctl);
}

// Ring as snapshots leave it: ring of 3, the given number of snapshots.
void fake_ring(KXMVO_Control* c, uint32_t snapshots, int no_lock) {
    c->ring_size = 3;
    // calloc leaves the slots beyond the created snapshots null.
    c->slots = static_cast<KXMVO_UseState**>(std::calloc(3, sizeof(KXMVO_UseState*)));
    // At most 3 slots exist however many snapshots were taken, because the ring wraps.
    for (uint32_t i = 0; i < snapshots && i < 3; ++i) ASSERT_EQ(KXMVONewUseState(&c->slots[i], no_lock), 0);
    c->n_snapshots = snapshots;
    // The latest snapshot's index is (snapshots - 1) % 3. For example, 5 snapshots give index 1, 2
    // give 1, and 0 gives -1.
    c->cur_idx = snapshots ? static_cast<int32_t>((snapshots - 1) % 3) : -1;
}

TEST(KXMVOCtl, FreeReleasesTheSlotsEverCreated) {
    // This covers an empty ring, a partly filled one and one that has wrapped.
    for (uint32_t snapshots : {0u, 2u, 5u}) {
        KXMVO_Control* ctl = nullptr;
        ASSERT_EQ(KXMVONewDefaultCtl(&ctl), 0);
        // no_lock 0 gives each slot a lock of its own, and the free must release these too.
        fake_ring(ctl, snapshots, 0);
        EXPECT_EQ(KXMVOFreeCtl(&ctl), 0) << snapshots;  // leak check: every slot, lock and table
    }
}

TEST(KXMVOUseState, SlotTablesAndLock) {
    KXMVO_UseState* u = nullptr;
    // With no_lock 1 the use state gets no lock.
    ASSERT_EQ(KXMVONewUseState(&u, 1), 0);
    EXPECT_EQ(u->rwlock, nullptr);
    ASSERT_NE(u->iod, nullptr);
    u->iod[6][13].clock = 7;  // last NavIC slot
    u->code_masks[0][63] = 0xFF;
    u->phase_masks[5][63] = 1;
    // Replacing gives a fresh slot with a lock, and its tables start at zero, as the next checks
    // show.
    ASSERT_EQ(KXMVONewUseState(&u, 0), 0);  // replaces the slot
    EXPECT_NE(u->rwlock, nullptr);
    EXPECT_EQ(u->iod[6][13].clock, 0u);
    EXPECT_EQ(KXMVOFreeUseState(&u), 0);
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(KXMVOFreeUseState(&u), 0);
}

// A source list of grid definitions; entry i (when non-null) filled with i + 1.
void** grid_list(std::initializer_list<bool> present) {
    void** list = nullptr;
    DynArrNew(reinterpret_cast<void**>(&list), 0);
    int i = 0;
    for (bool p : present) {
        void* def = nullptr;
        if (p) {
            def = std::malloc(KXMVO_GRID_DEF_SIZE);
            // Entry i is filled with the byte value i + 1, so entry 2 is all 3s.
            std::memset(def, i + 1, KXMVO_GRID_DEF_SIZE);
        }
        // The pointer itself is appended, so absent entries are stored as null.
        DynArrAppend(reinterpret_cast<void**>(&list), sizeof(void*), &def);
        ++i;
    }
    return list;
}

void free_list(void*** list) {
    // free(nullptr) is harmless, so null entries need no test.
    for (uint32_t i = 0; i < DynArrCount(*list); ++i) std::free((*list)[i]);
    DynArrFree(reinterpret_cast<void**>(list));
}

TEST(KXMVOUseState, CopyGridsGrowsCopiesAndFreesEmptiedEntries) {
    void** src = grid_list({true, false, true});
    void** dst = nullptr;
    // From a null destination the copy builds a list as long as the source.
    ASSERT_EQ(KXMVOCopyGrids(&dst, src), 0);
    ASSERT_EQ(DynArrCount(dst), 3u);
    EXPECT_EQ(std::memcmp(dst[0], src[0], KXMVO_GRID_DEF_SIZE), 0);
    EXPECT_NE(dst[0], src[0]);  // a copy
    EXPECT_EQ(dst[1], nullptr);
    // Byte 263 of entry 2 is 3, which is i + 1 for i = 2.
    EXPECT_EQ(static_cast<uint8_t*>(dst[2])[263], 3);

    // The generator's entry 0 became empty: the copy is freed (leak check).
    std::free(src[0]);
    src[0] = nullptr;
    static_cast<uint8_t*>(src[2])[0] = 99;
    // The second copy reuses the existing list. A source byte changed in place shows up in the
    // copy.
    ASSERT_EQ(KXMVOCopyGrids(&dst, src), 0);
    EXPECT_EQ(dst[0], nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(dst[2])[0], 99);
    free_list(&dst);

    // A fixed list too short for the source.
    void** fixed = nullptr;
    // A fixed list with room for one pointer cannot take the three source entries.
    ASSERT_EQ(DynArrNewFixed(reinterpret_cast<void**>(&fixed), sizeof(void*), 1), 0);
    EXPECT_EQ(KXMVOCopyGrids(&fixed, src), KXMVO_NO_MEMORY);
    free_list(&fixed);
    free_list(&src);
}

}  // namespace
