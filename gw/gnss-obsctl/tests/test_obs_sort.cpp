#include <gtest/gtest.h>

#include <vector>

#include "gnss_obsctl/obs_ctl.h"
#include "obs_ctl_fixture.h"

namespace {

constexpr int kWeek = 2370;

// Satellite slots of a system in the epoch's order.
std::vector<int> order(GnssObsIter* it, int sys) {
    std::vector<int> out;
    if (GnssObsSelectSys(it, 0, sys) != 0) return out;
    for (int s = GnssObsNextSat(it, -1); s >= 0; s = GnssObsNextSat(it, s)) out.push_back(s);
    return out;
}

GnssObsSatRec* sat(GnssObsIter* it, int sys, int slot) {
    if (GnssObsSelectSys(it, 0, sys) != 0) return nullptr;
    return GnssObsSelectSat(it, 0, sys, slot) == 0 ? GnssObsSatObs(it) : nullptr;
}
// Records move while an epoch grows: look them up after filling.
GnssObsSigRec* sig(GnssObsIter* it, int sys, int slot, int frq, int g) {
    return GnssObsSelectSig(it, 0, sys, slot, frq, g) == 0 ? GnssObsSigObs(it) : nullptr;
}

TEST(ObsSort, KeysOrderAndOutliers) {
    CtlFixture f;
    std::vector<GnssObsPhaseEvent> events;
    f.ctl->params.reset_enabled = 1;
    f.ctl->params.reset_user = &events;
    f.ctl->params.reset_func = [](void* u, const GnssObsPhaseEvent* ev) {
        static_cast<std::vector<GnssObsPhaseEvent>*>(u)->push_back(*ev);
    };
    ASSERT_NE(f.Open(kWeek, 100.0), nullptr);
    // GPS: G10 far beyond the others is the last-satellite outlier.
    f.Code(0, 2, 0, 0, 23.0e6);
    f.Code(0, 7, 0, 0, 21.0e6);
    f.Code(0, 9, 1, 0, 22.0e6);
    f.Code(0, 9, 0, 1, 22.0e6 + 6000.0);  // L1 after sorting: reference; L2 6 km off
    f.Code(0, 4, 0, 0, 31.5e6);
    f.Cycles(2, 20, 0, 0, 5.0);  // phase only
    // BeiDou: C01 (GEO, keyed with the GEO range), three MEOs, and C40 at GEO
    // distance beyond them.
    f.Code(5, 0, 0, 0, 37.9e6);
    f.Code(5, 10, 0, 0, 22.4e6);
    f.Code(5, 11, 0, 0, 21.9e6);
    f.Code(5, 12, 0, 0, 23.5e6);
    f.Code(5, 39, 0, 0, 38.5e6);
    GnssObsIter* it = f.Current();
    ASSERT_EQ(ObsSortEpoch(it), 0);
    const GnssObsHeader* h = f.Header();
    EXPECT_TRUE(h->flags & GNSS_OBS_HDR_SORTED);
    EXPECT_EQ(h->sat_count, 9);  // E21 has no code

    EXPECT_EQ(order(it, 0), (std::vector<int>{7, 9, 2, 4}));
    EXPECT_EQ(sat(it, 0, 4)->check & 2, 2);  // 8.5e6 m after G03
    EXPECT_EQ(sat(it, 0, 7)->check & 2, 0);
    EXPECT_EQ(sat(it, 0, 9)->check, 3);                    // a code 6 km off its satellite's reference
    EXPECT_EQ(sat(it, 0, 9)->ref_range, 22.0e6 + 6000.0);  // L1 ranks before L2
    EXPECT_TRUE(sat(it, 0, 7)->flags & GNSS_OBS_SAT_REF_RANGE);
    EXPECT_EQ(sat(it, 0, 7)->sort_key, 21.0e6);
    const GnssObsSatRec* g21 = sat(it, 2, 20);
    EXPECT_EQ(g21->ref_range, 999999999.0);
    EXPECT_EQ(g21->sort_key, 999999999.0);
    EXPECT_EQ(sig(it, 2, 20, 0, 0)->flags & (GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER), 0u);

    EXPECT_EQ(sat(it, 5, 0)->sort_key, 37.9e6 - 17094000.0);
    EXPECT_EQ(sat(it, 5, 11)->sort_key, 21.9e6 - 2836000.0);
    EXPECT_EQ(sat(it, 5, 39)->bds_range_mark, 1);
    EXPECT_EQ(sat(it, 5, 39)->sort_key, 38.5e6 - 17094000.0);
    EXPECT_EQ(sat(it, 5, 12)->bds_range_mark, 0);
    EXPECT_EQ(order(it, 5), (std::vector<int>{11, 10, 12, 0, 39}));
    for (int s : {0, 10, 11, 12, 39}) EXPECT_EQ(sat(it, 5, s)->check & 2, 0) << s;

    // Each finding goes to the phase-reset callback.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, 512);
    EXPECT_EQ(events[0].sys_letter, 'G');
    EXPECT_EQ(events[0].sat_number, 5);
    EXPECT_EQ(events[0].limit, 8000000.0);
    EXPECT_EQ(events[0].seconds, 100.0);

    // Once per epoch.
    sat(it, 0, 7)->sort_key = 0;
    EXPECT_EQ(ObsSortEpoch(it), 0);
    EXPECT_EQ(sat(it, 0, 7)->sort_key, 0);
}

TEST(ObsSort, FullSystemInReverseKeepsEqualKeysInOrder) {
    // 32 GPS satellites whose ranges fall with the slot, two at a time equal:
    // every pair moves, and each pair keeps its slot order.
    CtlFixture f;
    ASSERT_NE(f.Open(kWeek, 100.0), nullptr);
    std::vector<int> want;
    for (int slot = 0; slot < 32; ++slot) f.Code(0, slot, 0, 0, 2.0e7 + (15 - slot / 2) * 1000.0);
    for (int pair = 15; pair >= 0; --pair) want.insert(want.end(), {2 * pair, 2 * pair + 1});
    GnssObsIter* it = f.Current();
    ASSERT_EQ(ObsSortEpoch(it), 0);
    EXPECT_EQ(order(it, 0), want);
    EXPECT_EQ(f.Header()->sat_count, 32);
    for (int s : {30, 1}) EXPECT_EQ(sat(it, 0, s)->check & 2, 0) << s;
}

TEST(ObsSort, FrequencyRankSignalOrderAndLowCno) {
    CtlFixture f;
    f.ctl->cno = static_cast<ObsCnoTable*>(calloc(1, sizeof(ObsCnoTable)));
    f.ctl->cno->value[2][1][0] = 40;  // GLONASS G1
    ObsFillSigDefaults(f.ctl->cno);
    ASSERT_NE(f.Open(kWeek, 100.0), nullptr);
    for (int frq : {4, 1, 3, 0, 2}) f.Code(1, 5, frq, 0, 2.0e7 + frq);
    f.Code(1, 5, 0, 2, 2.0e7 + 10);
    GnssObsSigRec* weak = f.Code(1, 5, 0, 1, 2.0e7 + 20);
    weak->cno = 39.5f;
    weak->flags |= GNSS_OBS_SIG_CNO;
    GnssObsSigRec* strong = sig(f.ctl->open, 1, 5, 1, 0);
    strong->cno = 35.0f;  // above the default 20 of G2
    strong->flags |= GNSS_OBS_SIG_CNO;
    GnssObsIter* it = f.Current();
    ASSERT_EQ(ObsSortEpoch(it), 0);
    ASSERT_NE(sat(it, 1, 5), nullptr);
    std::vector<int> frqs;
    for (int q = GnssObsNextFrq(it, -1); q >= 0; q = GnssObsNextFrq(it, q)) frqs.push_back(q);
    EXPECT_EQ(frqs, (std::vector<int>{0, 3, 4, 1, 2}));  // GLONASS rank table
    ASSERT_EQ(GnssObsSelectFrq(it, 0, 1, 0), 0);
    std::vector<int> sigs;
    for (int g = GnssObsNextSig(it, -1); g >= 0; g = GnssObsNextSig(it, g)) sigs.push_back(g);
    EXPECT_EQ(sigs, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(GnssObsFrqObs(it)->ref_code, 2.0e7);
    EXPECT_TRUE(sig(it, 1, 5, 0, 1)->flags & GNSS_OBS_SIG_LOW_CNO);
    EXPECT_FALSE(sig(it, 1, 5, 1, 0)->flags & GNSS_OBS_SIG_LOW_CNO);
}

TEST(ObsSort, SiteKindSilencesTheCodeSpreadCheck) {
    CtlFixture f;
    ASSERT_EQ(ObsSetSiteKind(f.ctl, 1), 0);
    ASSERT_NE(f.Open(kWeek, 100.0), nullptr);
    f.Code(0, 1, 0, 0, 2.0e7);
    f.Code(0, 1, 1, 0, 2.0e7 + 9000.0);
    GnssObsIter* it = f.Current();
    ASSERT_EQ(ObsSortEpoch(it), 0);
    EXPECT_EQ(sat(it, 0, 1)->check, 0);
}

}  // namespace
