// Locks that cannot be taken: the operation reports 15008, changes nothing,
// and leaves every lock as it found it, so the next call succeeds; every
// return of the intake gives the collection lock back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_testing.h"

namespace {

// The next lock attempts on the object fail while it lives.
struct FailLocks {
    // Arms the failure for the given object and count. The destructor disarms it with null and 0,
    // so later calls see normal locks even when an expectation fails inside the scope. Copying is
    // deleted so only one disarm runs.
    FailLocks(const void* object, int count) { TLWTestFailLocks(object, count); }
    ~FailLocks() { TLWTestFailLocks(nullptr, 0); }
    FailLocks(const FailLocks&) = delete;
    FailLocks& operator=(const FailLocks&) = delete;
};

// True when nobody, this thread included, holds the lock.
bool lock_free(TLWHandle* h) {
    // A zero timeout makes this a try-lock. The lock is handed straight back, so the probe changes
    // nothing.
    if (TLWWriteLockTimeout(h, 0) != 0) return false;
    TLWWriteUnlock(h);
    return true;
}

// A GLONASS set that passes the validity check (slot 9, channel -2).
GLO_KXEPH glo_slot9() {
    GLO_KXEPH e = glo_slot9_record();
    e.TAU = 3.5e-5;
    e.GAMMA = 1.8e-12;
    return e;
}
constexpr uint16_t kGloWeek = 2348;
constexpr double kGloRx = 464718.0;

TEST(LockFailures, GlonassChannelStore) {
    EphTestCollection col;
    Eph_Control* c = col.be(GNSS_SYS_GLO);
    ASSERT_NE(c, nullptr);
    const GLO_KXEPH e = glo_slot9();
    // Reads the 32-bit count at the start of the control's system data through memcpy. The count
    // goes from 0 to 1 only when a store succeeds.
    auto changes = [&] {
        uint32_t n;
        std::memcpy(&n, c->sys_data, sizeof n);
        return n;
    };
    {
        FailLocks fail(c->sys_rwlock, 1);
        EXPECT_EQ(kx_eph_glo_on_set_added(c, &e), KX_EPH_LOCK_FAILED);
    }
    // After the refused call, slot 9 still has no channel and the count is 0, so the failure left
    // no partial store.
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 9), GLO_CHN_UNKNOWN);
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(lock_free(c->sys_rwlock));
    EXPECT_EQ(kx_eph_glo_on_set_added(c, &e), 0);
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 9), -2);
    EXPECT_EQ(changes(), 1u);
}

TEST(LockFailures, PreciseAntennaOffsets) {
    EphTestCollection col;
    // This flag makes the collection copy satellite antenna offsets into the precise control.
    col.ctls->flags |= EPH_FLAG_SV_PCO_TO_PE;
    Eph_Control* pe = nullptr;
    // A GPS precise Tchebycheff control with 64 satellites is made and registered by hand in the
    // collection's array.
    ASSERT_EQ(kx_eph_new_ctl(col.ctls, &pe, GNSS_SYS_GPS, EPH_TYPE_PEP, EPH_REP_TCB, 1, "CLK01", 0, "ITRF", 0, 64, 0),
              0);
    col.ctls->ctls[col.ctls->n_ctls++] = pe;
    // Satellite 6's entry (after the 32-byte last-epoch record), not marked
    // known, holds a stale offset that the copy clears.
    unsigned char* entry = static_cast<unsigned char*>(pe->sys_data) + 32 + 5 * 32;
    entry[8] = 0x55;
    {
        FailLocks fail(pe->sys_rwlock, 1);
        EXPECT_EQ(kx_eph_gnss_set_pe_sv_pco(col.ctls, pe), KX_EPH_LOCK_FAILED);
    }
    // The byte must survive the failed call and be zeroed by the successful one.
    EXPECT_EQ(entry[8], 0x55);
    EXPECT_TRUE(lock_free(pe->sys_rwlock));
    EXPECT_EQ(kx_eph_gnss_set_pe_sv_pco(col.ctls, pe), 0);
    EXPECT_EQ(entry[8], 0);
}

// Each operation on a satellite's list whose lock fails, then again.
TEST(LockFailures, SatelliteLock) {
    EphTestCollection col;
    Eph_Control* c = col.gps();
    ASSERT_NE(c, nullptr);
    // GPS PRN 2 is stored for week 1590, so every operation below works on satellite index 1.
    GPS_KXEPH e = gps_from_row(kNavG02);
    kx_eph_gps_complete_set(&e, 1590, e.T0E);
    ASSERT_EQ(kx_eph_ctl_add_set_simple(c, &e, 1590, "p", "r", e.T0E), 0);
    GPS_KXEPH next = e;
    // The next set is two hours later with IODE + 1, so the "add" operation stores a second set
    // rather than a duplicate.
    next.T0E = next.T0C = e.T0E + 7200;
    next.IODE = next.IODC = e.IODE + 1;
    const double sow = e.T0E;
    void* rec = nullptr;
    Eph_SvState* cached = nullptr;
    Eph_SvState st{}, kept{};
    struct Op {
        const char* name;
        std::function<int()> run;
        // find gives 1 because e itself is already stored.
        int rc;  // when the lock is taken
    } ops[] = {
        {"find", [&] { return kx_eph_ctl_find_set(c, &e, 1, 0, nullptr); }, 1},
        {"get", [&] { return kx_eph_ctl_get_set(c, 2, 1590, &rec, &cached, sow); }, 0},
        {"get by IODE", [&] { return kx_eph_ctl_get_set_iode(c, 2, e.IODE, &rec, &cached); }, 0},
        {"state", [&] { return kx_eph_ctl_sv_state(c, 2, 1590, 0, &st, sow); }, 0},
        {"state by IODE", [&] { return kx_eph_ctl_sv_state_iode(c, 2, e.IODE, 1590, 0, &st, sow); }, 0},
        {"cached", [&] { return kx_eph_ctl_eval_cached(c, 2, &e, &kept, 1590, 0, sow, &st); }, 0},
        {"add", [&] { return kx_eph_ctl_add_set_simple(c, &next, 1590, "p", "r", next.T0E); }, 0},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        {
            // Only one attempt fails, so the first run of each operation is refused and the retry
            // takes the lock normally.
            FailLocks fail(c->sv[1].rwlock, 1);
            EXPECT_EQ(op.run(), KX_EPH_LOCK_FAILED);
        }
        EXPECT_TRUE(lock_free(c->sv[1].rwlock));
        EXPECT_EQ(op.run(), op.rc);
        EXPECT_TRUE(lock_free(c->sv[1].rwlock));
    }
    // Two sets are present: the first one and the single successful add. The refused add stored
    // nothing.
    EXPECT_EQ(c->hdr->sv[1].n_sets, 2u);
}

TEST(LockFailures, SunCacheLock) {
    EphTestCollection col;
    Eph_Control* c = col.gps();
    ASSERT_NE(c, nullptr);
    Eph_SunPos sun{};
    {
        FailLocks fail(c->sun_cache->rwlock, 1);
        // The call asks for 352800 s into week 1590. A result norm above 1e11 m is of the order of
        // the Earth–Sun distance.
        EXPECT_EQ(kx_eph_sun_pos_cached(&c->sun_cache, 1590, &sun, 352800.0), KX_EPH_LOCK_FAILED);
    }
    EXPECT_TRUE(lock_free(c->sun_cache->rwlock));
    EXPECT_EQ(kx_eph_sun_pos_cached(&c->sun_cache, 1590, &sun, 352800.0), 0);
    EXPECT_GT(gnss::norm3(sun.pos), 1e11);
    EXPECT_TRUE(lock_free(c->sun_cache->rwlock));
}

TEST(LockFailures, CollectionLock) {
    EphTestCollection col;
    Eph_DbCtlRow row{};
    row.eph_type = EPH_TYPE_BE;
    std::strcpy(row.name, "GPS_D");
    Eph_Control* attached = nullptr;
    {
        FailLocks fail(col.ctls->rwlock, 1);
        EXPECT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &attached, 0), KX_EPH_LOCK_FAILED);
    }
    // On failure the out pointer stays null.
    EXPECT_EQ(attached, nullptr);
    EXPECT_TRUE(lock_free(col.ctls->rwlock));
    EXPECT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &attached, 0), 0);
    EXPECT_NE(attached, nullptr);
    EXPECT_TRUE(lock_free(col.ctls->rwlock));
}

TEST(LockFailures, IntakeCollectionLock) {
    EphTestCollection col;
    GPS_KXEPH g = gps_from_row(kNavG02);
    {
        FailLocks fail(col.ctls->rwlock, 1);
        EXPECT_EQ(kx_eph_gnss_add_eph_set(col.ctls, 'G', 1, 0, 2, &g, 349800.0, 1590, 0, 0, nullptr),
                  KX_EPH_LOCK_FAILED);
    }
    // The collection lock fails before any control is made, so the GPS broadcast slot stays empty.
    EXPECT_EQ(col.ctls->be_ctl[GNSS_SYS_GPS], nullptr);
    EXPECT_TRUE(lock_free(col.ctls->rwlock));
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.ctls, 'G', 1, 0, 2, &g, 349800.0, 1590, 0, 0, nullptr), 0);
    EXPECT_TRUE(lock_free(col.ctls->rwlock));
}

TEST(LockFailures, IntakeGlonassSatelliteLock) {
    EphTestCollection col;
    GLO_KXEPH e = glo_slot9();
    // A control-only call makes the control.
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.ctls, 'R', 1, 0, 0, nullptr, kGloRx, kGloWeek, 0, 0, nullptr), 0);
    Eph_Control* c = col.ctls->be_ctl[GNSS_SYS_GLO];
    ASSERT_NE(c, nullptr);
    {
        // sv[8] is slot 9. The failure hits after the intake has taken the collection lock, and
        // the check below shows that this error path released it.
        FailLocks fail(c->sv[8].rwlock, 1);
        EXPECT_EQ(kx_eph_gnss_add_eph_set(col.ctls, 'R', 1, 0, 9, &e, kGloRx, kGloWeek, 0, 0, nullptr),
                  KX_EPH_LOCK_FAILED);
    }
    EXPECT_EQ(c->hdr->n_added, 0u);
    EXPECT_TRUE(lock_free(c->sv[8].rwlock));
    EXPECT_TRUE(lock_free(col.ctls->rwlock));
    EXPECT_EQ(kx_eph_gnss_add_eph_set(col.ctls, 'R', 1, 0, 9, &e, kGloRx, kGloWeek, 0, 0, nullptr), 0);
    EXPECT_EQ(c->hdr->n_added, 1u);
}

// Refusals, control-only calls and an unknown letter: each leaves the
// collection lock free.
TEST(LockFailures, EveryIntakeReturnReleasesTheCollectionLock) {
    // A Galileo record with data source 0 is one of the refused cases below.
    GAL_KXEPH gal_no_source;
    kx_eph_init_gal_set(&gal_no_source);
    gal_no_source.DATA_SOURCE = 0;
    // Each case gives a letter, a broadcast sub-type, an optional record and the expected result.
    // Non-zero sub-types that the system does not accept give KX_EPH_BAD_BE_TYPE. The unknown
    // letter 'X' and the accepted sub-types return 0.
    struct Case {
        char letter;
        uint8_t be;
        void* rec;
        int rc;
    } cases[] = {
        {'G', 4, nullptr, KX_EPH_BAD_BE_TYPE},
        {'E', 254, nullptr, KX_EPH_BAD_BE_TYPE},
        {'E', 254, &gal_no_source, KX_EPH_BAD_BE_TYPE},
        {'E', 2, nullptr, KX_EPH_BAD_BE_TYPE},
        {'J', 4, nullptr, KX_EPH_BAD_BE_TYPE},
        {'C', 1, nullptr, KX_EPH_BAD_BE_TYPE},
        {'I', 1, nullptr, KX_EPH_BAD_BE_TYPE},
        {'S', 1, nullptr, KX_EPH_BAD_BE_TYPE},
        {'R', 1, nullptr, KX_EPH_BAD_BE_TYPE},
        {'X', 0, nullptr, 0},
        {'G', 0, nullptr, 0},
        {'E', 1, nullptr, 0},
        {'R', 0, nullptr, 0},
        {'S', 0, nullptr, 0},
    };
    EphTestCollection col;
    for (const Case& k : cases) {
        // The unary plus prints the uint8_t as a number rather than as a character.
        SCOPED_TRACE(testing::Message() << k.letter << ' ' << +k.be);
        EXPECT_EQ(kx_eph_gnss_add_eph_set(col.ctls, k.letter, 1, k.be, 0, k.rec, 0.0, 2300, 0, 0, nullptr), k.rc);
        EXPECT_TRUE(lock_free(col.ctls->rwlock));
    }
}

}  // namespace
