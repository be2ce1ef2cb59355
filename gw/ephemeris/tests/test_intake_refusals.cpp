// Navigation-message intake of every system: a set that fails its validity
// check returns the check's code, leaves the progress marker of the
// system's path, and leaves nothing behind (no stored set, no callback, no
// derived control); a control-only GLONASS call ends at the
// control-creation marker only when it creates the control.
#include <cstring>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"

namespace {

int g_calls = 0;
void count_cb(Eph_Control*, const void*, uint16_t, const char*, const char*, uint32_t, double, void*) { ++g_calls; }

struct Collection {
    Collection() {
        EXPECT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcv", 4), 0);
        c->new_set_cb = count_cb;
        g_calls = 0;
    }
    ~Collection() {
        kx_eph_gnss_free_fit_ws(c);
        kx_eph_gnss_free_ctls(&c);
    }
    Eph_Gnss_Ctls* c = nullptr;
};

// A record of the system as its initialiser leaves it, with only the
// satellite number set: no orbit, so the validity check refuses it.
struct AnyRec {
    alignas(8) unsigned char raw[sizeof(GLO_KXEPH)];
};
AnyRec bare_record(char letter, int prn) {
    AnyRec r;
    std::memset(&r, 0, sizeof r);
    switch (letter) {
        case 'G': kx_eph_init_gps_set(reinterpret_cast<GPS_KXEPH*>(r.raw)); break;
        case 'R': kx_eph_init_glo_set(reinterpret_cast<GLO_KXEPH*>(r.raw)); break;
        case 'E': kx_eph_init_gal_set(reinterpret_cast<GAL_KXEPH*>(r.raw)); break;
        case 'S': kx_eph_init_sbas_set(reinterpret_cast<SBAS_KXEPH*>(r.raw)); break;
        case 'J': kx_eph_init_qzss_set(reinterpret_cast<QZSS_KXEPH*>(r.raw)); break;
        case 'C': kx_eph_init_bds_set(reinterpret_cast<BDS_KXEPH*>(r.raw)); break;
        case 'I': kx_eph_init_irnss_set(reinterpret_cast<IRNSS_KXEPH*>(r.raw)); break;
    }
    if (letter == 'E') reinterpret_cast<GAL_KXEPH*>(r.raw)->DATA_SOURCE = 517;
    // The satellite number is the first field of every broadcast record.
    const int32_t p = prn;
    std::memcpy(r.raw, &p, sizeof p);
    return r;
}

TEST(IntakeRefusals, FailedCheckLeavesNothingBehindInEverySystem) {
    struct Case {
        char letter;
        int gnss, prn, marker;
    } cases[] = {
        {'G', 0, 3, 200},   {'R', 1, 9, 330},  {'E', 2, 11, 500}, {'S', 3, 137, 1100},
        {'J', 4, 194, 700}, {'C', 5, 21, 900}, {'I', 6, 2, 1300},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.letter);
        Collection col;
        AnyRec r = bare_record(k.letter, k.prn);
        int counter = 2000;
        const int rc = kx_eph_gnss_add_eph_set_x_xxx(col.c, k.letter, 1, 0, k.prn, r.raw, 3600.0, 2300, 0, 0, nullptr,
                                                     nullptr, nullptr, &counter);
        EXPECT_GE(rc, KX_EPH_CHK_PRN);
        EXPECT_LE(rc, 15106);
        EXPECT_EQ(counter, 2000 + k.marker);
        Eph_Control* be = col.c->be_ctl[k.gnss];
        ASSERT_NE(be, nullptr);  // the control exists: it was made before the check
        EXPECT_EQ(be->hdr->n_added, 0u);
        EXPECT_EQ(g_calls, 0);
        EXPECT_EQ(col.c->alm_ctl[k.gnss], nullptr);
        EXPECT_EQ(col.c->be_rep_ctl[k.gnss], nullptr);
        EXPECT_EQ(col.c->tcb_ws[k.gnss], nullptr);
    }
}

// A control-only call ends at the creation marker when it creates the
// control, and at the marker before it when the control already exists.
TEST(IntakeRefusals, GlonassControlOnlyCallEndsAtTheLastMarkerReached) {
    Collection col;
    for (const int expected : {2320, 2310}) {
        int counter = 2000;
        EXPECT_EQ(kx_eph_gnss_add_eph_set_x_xxx(col.c, 'R', 1, 0, 0, nullptr, 0.0, 0, 0, 0, nullptr, nullptr, nullptr,
                                                &counter),
                  0);
        EXPECT_EQ(counter, expected);
        ASSERT_NE(col.c->be_ctl[1], nullptr);
        EXPECT_EQ(col.c->be_ctl[1]->hdr->n_added, 0u);
        EXPECT_EQ(col.c->n_ctls, 1u);
    }
}

}  // namespace
