// Collection and controls: creation rules, time-ordered set lists with a
// bounded length, selection by time and issue of data, database rows,
// precise control names, GLONASS channel table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// A completed G02 set with reference time toe (same orbit, another IODE).
GPS_KXEPH g02_at(int toe, int iode) {
    // The result differs from kNavG02 only in both reference times and both issues of data. It is
    // completed for week 1590, so it can go straight to add().
    GPS_KXEPH e = gps_from_row(kNavG02);
    e.T0E = e.T0C = toe;
    e.IODE = e.IODC = iode;
    kx_eph_gps_complete_set(&e, 1590, toe);
    return e;
}

// Adds with process "p", receiver "r" and a time equal to the set's own T0E, and returns the
// control's result code.
int add(Eph_Control* c, GPS_KXEPH e) { return kx_eph_ctl_add_set_simple(c, &e, 1590, "p", "r", e.T0E); }

TEST(Collection, SetsKeptAndEnvironment) {
    Eph_Gnss_Ctls* c = nullptr;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 1, "mirvo", "xxxx", 2), 0);
    // The collection reports 4 kept sets whether 2 or 0 was asked for, while the control created
    // below reports 2.
    EXPECT_EQ(c->sets_kept, 4);
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "mirvo", "xxxx", 0), 0);  // frees the first
    EXPECT_EQ(c->sets_kept, 4);
    EXPECT_EQ(c->flags & EPH_FLAG_NO_BE_REP, 0u);
    // The variable only needs to exist, even empty. It is read when the collection is created, so
    // only the collection made while it is set carries the flag.
    setenv("TLW_NO_BE_REP_EPH", "", 1);
    ASSERT_EQ(kx_eph_gnss_new_ctls(&c, 0, "a-process-name-longer-than-thirty-one-characters", "xxxx", 2), 0);
    unsetenv("TLW_NO_BE_REP_EPH");
    EXPECT_NE(c->flags & EPH_FLAG_NO_BE_REP, 0u);
    // The long process name is stored cut to 31 characters.
    EXPECT_EQ(std::strlen(c->originator_proc), 31u);
    Eph_Control* ctl = nullptr;
    ASSERT_EQ(kx_eph_new_ctl(c, &ctl, 0, EPH_TYPE_BE, EPH_REP_ORG, 1, "GPS_D", 1, "ITRF", 0, 1, 0), 0);
    EXPECT_EQ(ctl->hdr->sets_kept, 2);
    EXPECT_EQ(ctl->hdr->sz_of_set, 216);
    EXPECT_EQ(ctl->hdr->sz_of_internal_set, 768);
    EXPECT_EQ(ctl->hdr->max_sv, 64);
    EXPECT_EQ(ctl->magic, EPH_CTL_MAGIC);
    EXPECT_EQ(kx_eph_free_ctl(&ctl), 0);
    // Freeing clears the caller's pointer. Freeing an already cleared collection pointer again
    // still returns 0.
    EXPECT_EQ(ctl, nullptr);
    EXPECT_EQ(kx_eph_gnss_free_ctls(&c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(kx_eph_gnss_free_ctls(&c), 0);
}

// Each row gives gnss, eph, be, rep and shared arguments together with the result code expected
// for them. Only the combinations that expect 0 produce a control.
TEST(Collection, ControlCreationRules) {
    EphTestCollection col;
    struct Case {
        uint8_t gnss, eph, be, rep, shared;
        int rc;
    } cases[] = {
        {0, 1, 1, 0, 0, 15004}, {0, 1, 3, 0, 0, 15004}, {2, 1, 1, 0, 0, 0},     {0, 1, 0, 0, 1, 15003},
        {7, 1, 0, 0, 0, 15006}, {0, 1, 0, 0, 2, 15005}, {0, 4, 0, 0, 0, 15004}, {0, 1, 0, 3, 0, 15007},
        {0, 1, 0, 2, 0, 15007}, {0, 2, 0, 0, 0, 15007}, {3, 1, 0, 1, 0, 15006}, {3, 2, 0, 1, 0, 15006},
        {1, 1, 0, 0, 0, 0},     {3, 1, 0, 0, 0, 0},     {6, 1, 0, 0, 0, 0},     {4, 0, 0, 2, 0, 0},
    };
    for (const Case& k : cases) {
        Eph_Control* ctl = nullptr;
        EXPECT_EQ(kx_eph_new_ctl_x(col.ctls, &ctl, k.gnss, k.eph, k.be, k.rep, 1, "X", 1, "ITRF", 0, 2, k.shared), k.rc)
            << int(k.gnss) << " " << int(k.eph) << " " << int(k.be) << " " << int(k.rep);
        // A control comes back exactly when the code is 0. A failed call leaves the pointer null,
        // and the free below accepts that.
        EXPECT_EQ(ctl == nullptr, k.rc != 0);
        // Only gnss 1 controls get the extra size checks and a set-added hook.
        if (ctl && k.gnss == 1) {
            EXPECT_EQ(ctl->hdr->sz_of_set, 888);
            EXPECT_EQ(ctl->hdr->sz_of_sys_data, 68);
            EXPECT_NE(ctl->on_set_added, nullptr);
        }
        kx_eph_free_ctl(&ctl);
    }
}

TEST(Collection, DuplicatesAndChangeReports) {
    EphTestCollection col;
    Eph_Control* c = col.gps();
    GPS_KXEPH e = g02_at(352800, 101);
    EXPECT_EQ(add(c, e), 0);
    // The same set again is refused as a duplicate, and the first copy stays stored.
    EXPECT_EQ(add(c, e), 15009);
    EXPECT_EQ(kx_eph_ctl_has_set(c, &e, 1), 1);
    GPS_KXEPH changed = e;
    // AF0 is changed by 2^-31 s, one step of the GPS broadcast clock-bias scale. This is a
    // different set under the same reference time and issue of data.
    changed.AF0 += std::ldexp(1.0, -31);
    Eph_ChangeReport* rep = nullptr;
    // The changed set is refused with the duplicate code, but the change report compares it with
    // the stored set. The empty receiver string shows up as a null new_rcvr.
    EXPECT_EQ(kx_eph_ctl_add_set(c, &changed, 1590, "new", "", 3, 352800, &rep, 0), 15009);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->change, 11);
    EXPECT_STREQ(rep->new_proc, "new");
    EXPECT_EQ(rep->new_rcvr, nullptr);
    EXPECT_STREQ(rep->old_proc, "p");
    ASSERT_NE(rep->old_set, nullptr);
    EXPECT_EQ(static_cast<GPS_KXEPH*>(rep->old_set)->AF0, e.AF0);
    // The report owns a copy of the old set and is freed through its own call, which clears the
    // pointer.
    kx_eph_free_change_report(&rep);
    EXPECT_EQ(rep, nullptr);
    GPS_KXEPH bad = e;
    bad.PRN = 0;
    // PRN 0 gives 15010, the same code the lookups below return for PRN 99.
    EXPECT_EQ(add(c, bad), 15010);
    // With completion the check runs first.
    GPS_KXEPH raw = gps_from_row(kNavG02);
    raw.T0E = 7208;
    // The raw set is not completed. With a T0E of 7208 the check refuses it before any insertion
    // or completion.
    EXPECT_EQ(kx_eph_ctl_add_set_chk(c, &raw, 1590, "p", "r", 0, 7000, nullptr), 15019);
}

TEST(Collection, BoundedListsRecycleTheOldest) {
    // Room for two sets per satellite.
    EphTestCollection col(2);
    Eph_Control* c = col.gps();
    ASSERT_EQ(add(c, g02_at(345600, 1)), 0);
    ASSERT_EQ(add(c, g02_at(352800, 2)), 0);
    // h refers into the control's header, so it sees every later change. G02 lives at index 1, its
    // PRN minus one.
    const Eph_SvHeader& h = c->hdr->sv[1];
    Eph_Set* oldest = kx_eph_node(c, 1, h.oldest);
    ASSERT_EQ(add(c, g02_at(360000, 3)), 0);
    EXPECT_EQ(h.n_sets, 2u);
    EXPECT_EQ(h.n_inserted, 3u);
    // With the list full, the third insert recycles the oldest node as the newest, and the set
    // with IODE 2 becomes the oldest.
    EXPECT_EQ(kx_eph_node(c, 1, h.newest), oldest);  // the dropped node was reused
    EXPECT_EQ(reinterpret_cast<GPS_KXEPH*>(kx_eph_node(c, 1, h.oldest)->set)->IODE, 2);
    EXPECT_EQ(add(c, g02_at(338400, 4)), 15009);  // older than both
    // The refused older set is counted neither in n_added nor in n_inserted, while the recycling
    // insert was.
    EXPECT_EQ(c->hdr->n_added, 3u);
}

TEST(Collection, InsertionBetweenAndSelection) {
    EphTestCollection col(4);
    Eph_Control* c = col.gps();
    ASSERT_EQ(add(c, g02_at(345600, 1)), 0);  // window [338400, 352800]
    ASSERT_EQ(add(c, g02_at(360000, 3)), 0);  // [352800, 367200]
    const Eph_SvHeader& h = c->hdr->sv[1];
    const int64_t cursor = h.cursor;
    ASSERT_EQ(add(c, g02_at(352800, 2)), 0);  // between the two
    // Inserting between two sets leaves the cursor where it was.
    EXPECT_EQ(h.cursor, cursor);
    EXPECT_EQ(h.n_sets, 3u);
    // Walk oldest to newest: IODE 1, 2, 3.
    int want = 1;
    // The newer links run from oldest to newest, and a null node ends the walk.
    for (Eph_Set* s = kx_eph_node(c, 1, h.oldest); s; s = kx_eph_node(c, 1, s->newer))
        EXPECT_EQ(reinterpret_cast<GPS_KXEPH*>(s->set)->IODE, want++);

    void* rec = nullptr;
    Eph_SvState* st = nullptr;
    // 100 s before the oldest window: the oldest set (widened pass).
    ASSERT_EQ(kx_eph_ctl_get_set(c, 2, 1590, &rec, &st, 338400 - 100.0), 0);
    EXPECT_EQ(static_cast<GPS_KXEPH*>(rec)->IODE, 1);
    EXPECT_EQ(h.cursor, h.oldest);
    // 400 s outside the first window is past the widened pass: 15011, and rec is cleared.
    EXPECT_EQ(kx_eph_ctl_get_set(c, 2, 1590, &rec, &st, 338400 - 400.0), 15011);
    EXPECT_EQ(rec, nullptr);
    // Inside two overlapping windows with the cursor on the older: the newer.
    ASSERT_EQ(kx_eph_ctl_get_set(c, 2, 1590, &rec, &st, 350000.0), 0);
    EXPECT_EQ(static_cast<GPS_KXEPH*>(rec)->IODE, 2);
    void* again = nullptr;
    ASSERT_EQ(kx_eph_ctl_get_set(c, 2, 1590, &again, &st, 350000.0), 0);
    // The same query returns the same stored record pointer.
    EXPECT_EQ(again, rec);
    EXPECT_EQ(kx_eph_ctl_get_set(c, 99, 1590, &rec, &st, 350000.0), 15010);
    // By issue of data, from the cursor both ways; the cursor stays.
    const int64_t cur = h.cursor;
    ASSERT_EQ(kx_eph_ctl_get_set_iode(c, 2, 3, &rec, &st), 0);
    EXPECT_EQ(static_cast<GPS_KXEPH*>(rec)->IODE, 3);
    ASSERT_EQ(kx_eph_ctl_get_set_iode(c, 2, 1, &rec, &st), 0);
    EXPECT_EQ(static_cast<GPS_KXEPH*>(rec)->IODE, 1);
    EXPECT_EQ(kx_eph_ctl_get_set_iode(c, 2, 77, &rec, &st), 15011);
    EXPECT_EQ(h.cursor, cur);
}

TEST(Collection, BroadcastLookupAndDatabaseRows) {
    EphTestCollection col;
    col.gps();
    Eph_Control* out = nullptr;
    // The second argument changes the outcome together with the system letter. Here only 'G' with
    // 254 finds the GPS control, and a failure clears out.
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'G', 255, &out), 15076);
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'E', 254, &out), 15076);
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'G', 254, &out), 0);
    EXPECT_EQ(out, col.gps());
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'C', 1, &out), 15076);
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'I', 0, &out), 15091);
    EXPECT_EQ(kx_eph_gnss_get_be_ctl_x(col.ctls, 'J', 3, &out), 15091);
    EXPECT_EQ(out, nullptr);
    // The plain form returns the control or null instead of a code.
    EXPECT_EQ(kx_eph_gnss_get_be_ctl(col.ctls, 'G', 0), col.gps());
    EXPECT_EQ(kx_eph_gnss_get_be_ctl(col.ctls, 'G', 4), nullptr);
    EXPECT_EQ(kx_eph_gnss_get_be_ctl(col.ctls, 'X', 0), nullptr);

    Eph_DbCtlRow row{};
    row.gnss = 2;
    row.eph_type = EPH_TYPE_BE;
    row.be_type = 1;
    row.version = 1;
    row.has_clock = 1;
    row.max_sv = 36;
    std::strcpy(row.name, "GAL_F");
    std::strcpy(row.datum, "ITRF");
    Eph_Control* a = nullptr;
    Eph_Control* b = nullptr;
    ASSERT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &a, 0), 0);
    const uint32_t n = col.ctls->n_ctls;
    ASSERT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &b, 0), 0);
    // Attaching the same row twice returns the same control without adding one, so n_ctls does not
    // change.
    EXPECT_EQ(a, b);
    EXPECT_EQ(col.ctls->n_ctls, n);
    // The row's control is filed under be_type 1 and gnss 2, but not as that system's be_ctl.
    EXPECT_EQ(col.ctls->be_type_ctl[1][2], a);
    EXPECT_EQ(col.ctls->be_ctl[2], nullptr);
    row.rep_type = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &a, 1), 0);
    // The exact text printed for an unknown representation type is compared, and the attach still
    // returns 0 with a null control.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown Ephemeris Representation Tyoe: 2\n");
    EXPECT_EQ(a, nullptr);
}

TEST(Collection, PreciseControlNames) {
    EphTestCollection col;
    int slot = 7;
    // The empty name gives -1. An unknown name gives 0 while no precise controls exist, and -1
    // below once eight are attached.
    EXPECT_EQ(kx_eph_gnss_find_ctl(col.ctls, 0, "", &slot), 15100);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(kx_eph_gnss_find_ctl(col.ctls, 0, "IGS", &slot), 15100);
    EXPECT_EQ(slot, 0);
    Eph_DbCtlRow row{};
    row.eph_type = EPH_TYPE_PE;
    row.rep_type = EPH_REP_TCB;
    row.version = 1;
    row.max_sv = 64;
    std::strcpy(row.datum, "ITRF");
    for (int i = 0; i < 9; ++i) {
        std::snprintf(row.name, sizeof row.name, "PE%d", i);
        Eph_Control* c = nullptr;
        ASSERT_EQ(kx_eph_gnss_attach_db_ctl(col.ctls, &row, &c, 0), 0);
        // Only eight precise controls are attached. The ninth attach still returns 0 but gives no
        // control.
        EXPECT_EQ(c != nullptr, i < 8) << i;
    }
    EXPECT_EQ(col.ctls->pe_ctl[0], col.ctls->pe_ctls[0][0]);  // the first one is preferred
    EXPECT_EQ(kx_eph_gnss_find_ctl(col.ctls, 0, "PE5", &slot), 0);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(kx_eph_gnss_find_ctl(col.ctls, 0, "NEW", &slot), 15100);
    EXPECT_EQ(slot, -1);
    unsigned char set[544] = {};
    // A set for an unknown name with every slot taken gives 15102; the letter 'X' gives 15101.
    EXPECT_EQ(kx_eph_gnss_add_pe_set(col.ctls, 'G', "NEW", 1, set, 1590, 0, 0), 15102);
    EXPECT_EQ(kx_eph_gnss_add_pe_set(col.ctls, 'X', "NEW", 1, set, 1590, 0, 0), 15101);
}

TEST(Collection, PreciseSetEpochOrder) {
    EphTestCollection col;
    // IODS (full GPS seconds) at offset 24, IODE at 16 of a precise set.
    unsigned char set[544] = {};
    auto put = [&](uint32_t iods, uint32_t iode) {
        std::memcpy(set + 24, &iods, 4);
        std::memcpy(set + 16, &iode, 4);
    };
    // Full GPS seconds at 3600 s into week 1590: 1590 * 604800 + 3600 = 961635600, which fits in
    // uint32_t.
    const uint32_t t = 1590u * 604800u + 3600u;
    put(t, 5);
    // The first set, sent with a lower-case system letter, creates the CLK01 control read below.
    kx_eph_gnss_add_pe_set(col.ctls, 'g', "CLK01", 1, set, 1590, 3600, 0);
    Eph_Control* pe = col.ctls->pe_ctls[0][0];
    ASSERT_NE(pe, nullptr);
    put(t - 1, 5);
    // One second earlier than the stored epoch is refused with 15014.
    EXPECT_EQ(kx_eph_gnss_add_pe_set(col.ctls, 'G', "CLK01", 1, set, 1590, 3599, 0), 15014);
    put(t, 6);
    kx_eph_gnss_add_pe_set(col.ctls, 'G', "CLK01", 1, set, 1590, 3600, 0);
    // The second set has the same epoch and a new IODE. Byte 16 of the control's sys_data becomes
    // 1.
    EXPECT_EQ(static_cast<unsigned char*>(pe->sys_data)[16], 1);  // same epoch, another IODE
}

GLO_KXEPH glo_set(int slot, int channel) {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = slot;
    e.FREQ_NUMBER = channel;
    e.T_B = 44100;
    e.X = 25000.0;
    // The result is completed for week 2348 at second 464718 with T_B 44100, so each later T_B
    // step of 1800 s is accepted as a newer set.
    kx_eph_glo_complete_set(&e, 2348, 464718.0);
    return e;
}

TEST(Collection, GlonassChannelTable) {
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(nullptr, 3), -128);
    EphTestCollection col;
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 3), -128);  // no control yet
    Eph_Control* c = col.be(1);
    // Before any set, a valid slot reads -255, and slots 0 and 65 are refused with 15010.
    EXPECT_EQ(kx_eph_ctl_get_glo_frq(c, 3), -255);
    EXPECT_EQ(kx_eph_ctl_get_glo_frq(c, 0), 15010);
    EXPECT_EQ(kx_eph_ctl_get_glo_frq(c, 65), 15010);
    // Other controls hold no channel, whatever their records carry there.
    GPS_KXEPH g = g02_at(352800, 101);
    ASSERT_EQ(add(col.gps(), g), 0);
    // A GPS control answers 15010 even for a PRN it holds.
    EXPECT_EQ(kx_eph_ctl_get_glo_frq(col.gps(), 2), 15010);
    uint32_t counter = 0;
    auto count = [&] {
        // The first four bytes of the control's sys_data count how often a stored channel was set
        // or changed.
        std::memcpy(&counter, c->sys_data, 4);
        return counter;
    };
    auto add_glo = [&](GLO_KXEPH e) { return kx_eph_ctl_add_set_simple(c, &e, 2348, "", "", 464718.0); };
    GLO_KXEPH e = glo_set(3, -7);
    ASSERT_EQ(add_glo(e), 0);
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 3), -7);
    EXPECT_EQ(kx_eph_ctl_get_glo_frq(c, 3), -7);
    EXPECT_EQ(count(), 1u);
    e.T_B += 1800;  // next set, same channel
    ASSERT_EQ(add_glo(e), 0);
    // A later set with the same channel leaves the count at 1, and a new channel raises it to 2.
    EXPECT_EQ(count(), 1u);
    e.T_B += 1800;
    e.FREQ_NUMBER = 5;
    ASSERT_EQ(add_glo(e), 0);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 3), 5);
    // An unknown or impossible channel is never stored as a channel.
    for (int bad : {-255, -8, 14, 100}) {
        e.T_B += 1800;
        e.FREQ_NUMBER = bad;
        // Sets with an unknown or out-of-range channel are still accepted. Only the stored channel
        // and the count stay unchanged.
        ASSERT_EQ(add_glo(e), 0);
        EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 3), 5) << bad;
        EXPECT_EQ(count(), 2u);
    }
    // Channel 13 is stored but lies outside the carrier tables.
    GLO_KXEPH f = glo_set(4, 13);
    ASSERT_EQ(add_glo(f), 0);
    // The collection reports -128 for slot 4, which holds channel 13, and for slot 65, which is
    // out of range.
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 4), -128);
    EXPECT_EQ(kx_eph_gnss_get_glo_frq(col.ctls, 65), -128);
}

}  // namespace
