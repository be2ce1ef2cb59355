/*
 * Tests the observation epoch store: a four-level tree index (system, satellite, frequency,
 * signal) over growable record arrays, plus the cursor that selects, inserts and iterates through
 * it. A selection either looks up a path or inserts the missing levels and reports which levels
 * were new. The record arrays, node count and header masks stay in step even when a node or array
 * is full. The Next functions walk records in insertion order and reset the cursor at the end.
 * Other tests cover epoch time from GPS week and seconds, a reset that reuses its storage,
 * satellite sorting, and freeing with a kept station record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "obs_test_fixture.h"

namespace {

using Visit = std::vector<std::vector<int>>;

// Starting from −1, each call writes the next system, satellite, frequency and signal and returns
// 0 until the epoch is used up.
Visit WalkSignals(GnssObsIter* it) {
    Visit out;
    int s = -1, v = -1, f = -1, g = -1;
    while (GnssObsNextSysSatFrqSig(it, &s, &v, &f, &g) == 0) out.push_back({s, v, f, g});
    return out;
}

TEST(ObsEpoch, CreateResetAndEpochTime) {
    ObsSlot slot;
    GnssObsEpoch* e = slot.epoch();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->lock, nullptr);
    EXPECT_EQ(DynArrCapacity(e->sat), 0u);
    // A null slot or container gives GNSS_OBS_CREATE_FAILED, while a null cursor on reset gives a
    // different code.
    EXPECT_EQ(ObsResetEpochSlot(nullptr), GNSS_OBS_CREATE_FAILED);
    EXPECT_EQ(ObsNewAttrContainer(nullptr), GNSS_OBS_CREATE_FAILED);
    EXPECT_EQ(ObsResetEpoch(nullptr), GNSS_OBS_NO_CURSOR);

    // GPS week 2000 starts at MJD 44244 + 2000·7 = 58244, which is 6 May 2018, day 126, with a
    // GPS−UTC offset of 18 s.
    GnssObsSetEpochTime(2000, 0.0, e->time);
    EXPECT_EQ(e->time->mjd, 58244);
    EXPECT_EQ(e->time->day_fraction, 0.0);
    EXPECT_EQ(e->time->year, 2018);
    EXPECT_EQ(e->time->month, 5);
    EXPECT_EQ(e->time->day, 6);
    EXPECT_EQ(e->time->hour, 0);
    EXPECT_EQ(e->time->day_of_year, 126);
    EXPECT_EQ(e->time->gps_utc, 18);

    GnssObsEpochTime t{};
    // One day plus 3 h 25 min 7.25 s moves the MJD to 58245 and splits 7.25 s into 7 whole seconds
    // and 0.25.
    GnssObsSetEpochTime(2000, 86400.0 + 3 * 3600 + 25 * 60 + 7.25, &t);
    EXPECT_EQ(t.week, 2000);
    EXPECT_EQ(t.mjd, 58245);
    EXPECT_EQ(t.day, 7);
    EXPECT_EQ(t.hour, 3);
    EXPECT_EQ(t.minute, 25);
    EXPECT_EQ(t.second, 7);
    EXPECT_DOUBLE_EQ(t.second_fraction, 0.25);
    EXPECT_NEAR(t.day_fraction, (3 * 3600 + 25 * 60 + 7.25) / 86400.0, 1e-12);
    EXPECT_GT(t.decimal_year, 2018.34);
    EXPECT_LT(t.decimal_year, 2018.35);

    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 3, 0, 0), nullptr);
    // A signal and a header flag give the reset something to clear.
    e->header->flags = GNSS_OBS_HDR_SORTED;
    ASSERT_EQ(ObsResetEpoch(&slot.it), 0);
    EXPECT_EQ(e, slot.epoch());  // reused
    EXPECT_EQ(DynArrCount(e->sys) + DynArrCount(e->sat) + DynArrCount(e->frq) + DynArrCount(e->sig), 0u);
    EXPECT_EQ(e->header->flags, 0u);
    EXPECT_EQ(e->header->sys_mask, 0);
    EXPECT_EQ(e->time->week, 0);
    // After reset the root keeps capacity 7 and has no children, and the cursor's system node is
    // back to 0.
    EXPECT_EQ(TreeIdxCount(e->index, 0), 0);
    EXPECT_EQ(e->index->nodes[0].cap, 7);
    EXPECT_EQ(slot.it.pos.node[0], 0);
}

TEST(ObsEpoch, SlipModeAndDebugLevel) {
    GnssObsCtlParams ctl{};
    // Mode 2 is accepted; 0, 3, 5, 8 and −1 are refused and leave the stored mode as it was.
    EXPECT_EQ(GnssObsSetEpochMode(&ctl, 2), 0);
    EXPECT_EQ(ctl.mode, 2u);
    for (int bad : {0, 3, 5, 8, -1}) {
        EXPECT_EQ(GnssObsSetEpochMode(&ctl, bad), GNSS_OBS_BAD_MODE);
        EXPECT_EQ(ctl.mode, 2u);
    }
    EXPECT_EQ(GnssObsSetEpochMode(nullptr, 4), GNSS_OBS_NO_CURSOR);
    GnssObsSetDebug(3);
    EXPECT_EQ(GnssObsGetDebug(), 3);
    GnssObsSetDebug(0);
}

TEST(ObsEpoch, SelectionInsertsWithItsBitsAndMasks) {
    ObsSlot slot;
    GnssObsIter* it = &slot.it;
    int ins = -1;
    // New system, GLONASS satellite, frequency and signal.
    ASSERT_EQ(GnssObsSelectSig(it, 1, GNSS_SYS_GLO, 4, 1, 2, &ins), 0);
    // ins has one bit per newly inserted level: 8 for system, 4 for satellite, 2 for frequency, 1
    // for signal, so 15 means all four were new.
    EXPECT_EQ(ins, 15);
    EXPECT_EQ(GnssObsSatObs(it)->glo_chn, GLO_CHN_UNKNOWN);
    EXPECT_EQ(GnssObsSatObs(it)->sys, GNSS_SYS_GLO);
    EXPECT_EQ(GnssObsSatObs(it)->slot, 4);
    // Another satellite of a system already present.
    ASSERT_EQ(GnssObsSelectSig(it, 1, GNSS_SYS_GLO, 9, 0, 0, &ins), 0);
    // GLONASS already exists, so 7 means satellite, frequency and signal were new.
    EXPECT_EQ(ins, 7);
    // Same satellite, another frequency; then an existing signal.
    ASSERT_EQ(GnssObsSelectSig(it, 1, GNSS_SYS_GLO, 9, 2, 3, &ins), 0);
    EXPECT_EQ(ins, 3);
    ASSERT_EQ(GnssObsSelectSig(it, 1, GNSS_SYS_GLO, 4, 1, 2, &ins), 0);
    EXPECT_EQ(ins, 0);
    ASSERT_EQ(GnssObsSelectSig(it, 1, GNSS_SYS_GPS, 0, 2, 1, &ins), 0);
    EXPECT_EQ(ins, 15);
    // A new GLONASS satellite starts with GLO_CHN_UNKNOWN, while this new GPS one gets 0.
    EXPECT_EQ(GnssObsSatObs(it)->glo_chn, 0);
    // SBAS through the system selection.
    ASSERT_EQ(GnssObsSelectSys(it, 1, GNSS_SYS_SBAS, &ins), 0);
    // System selection alone accepts SBAS (8), although signal selection refuses it in the next
    // test.
    EXPECT_EQ(ins, 8);

    const GnssObsEpoch* e = slot.epoch();
    EXPECT_EQ(e->header->sys_mask, (1 << GNSS_SYS_GPS) | (1 << GNSS_SYS_GLO) | (1 << GNSS_SYS_SBAS));
    // The three satellites are R04, R09 and G00; SBAS has none.
    EXPECT_EQ(e->header->sat_count, 3);
    ASSERT_EQ(GnssObsSelectSys(it, 0, GNSS_SYS_GLO), 0);
    const GnssObsSysRec* glo = GnssObsSysObs(it);
    EXPECT_EQ(glo->sat_set, (1ull << 4) | (1ull << 9));
    // R04 uses frequency 1 and R09 uses frequencies 0 and 2, which sets bits 0–2 for the system.
    EXPECT_EQ(glo->frq_mask, 0b111);
    const uint32_t bits =
        (1u << (GNSS_SIG_OFFSET[1][1] + 2)) | (1u << (GNSS_SIG_OFFSET[1][0] + 0)) | (1u << (GNSS_SIG_OFFSET[1][2] + 3));
    // Each signal sets the bit at its frequency's offset plus its signal index.
    EXPECT_EQ(glo->sig_mask, bits);
    ASSERT_EQ(GnssObsSelectSat(it, 0, GNSS_SYS_GLO, 9), 0);
    EXPECT_EQ(GnssObsSatObs(it)->frq_mask, 0b101);
    EXPECT_EQ(GnssObsSatObs(it)->sig_mask, (1u << GNSS_SIG_OFFSET[1][0]) | (1u << (GNSS_SIG_OFFSET[1][2] + 3)));
    EXPECT_EQ(DynArrCount(e->sys), 3u);
    EXPECT_EQ(DynArrCount(e->sat), 3u);
    // Four frequency records: R04 f1, R09 f0, R09 f2 and G00 f2.
    EXPECT_EQ(DynArrCount(e->frq), 4u);
    EXPECT_EQ(DynArrCount(e->sig), 4u);
}

TEST(ObsEpoch, SelectionErrors) {
    ObsSlot slot;
    GnssObsIter* it = &slot.it;
    const GnssObsEpoch* e = slot.epoch();
    int ins = -1;
    const struct {
        int sys, slot, frq, sig, insert, rc;
    } cases[] = {
        {GNSS_SYS_SBAS, 0, 0, 0, 1, GNSS_OBS_SBAS_REFUSED},
        {7, 0, 0, 0, 1, GNSS_OBS_BAD_SYS},
        {-1, 0, 0, 0, 1, GNSS_OBS_BAD_SYS},
        {GNSS_SYS_GPS, 64, 0, 0, 1, GNSS_OBS_BAD_SAT},
        {GNSS_SYS_GPS, 1, 3, 0, 1, GNSS_OBS_BAD_FRQ},
        {GNSS_SYS_GPS, 2, 0, 12, 1, GNSS_OBS_BAD_SIG},  // L1 has 12 signals
        {GNSS_SYS_GAL, 0, 0, 0, 0, GNSS_OBS_NO_SYS},
    };
    // Each case inserts; an error found after a level is in place leaves that level inserted.
    for (const auto& c : cases) {
        EXPECT_EQ(GnssObsSelectSig(it, c.insert, c.sys, c.slot, c.frq, c.sig, &ins), c.rc)
            << c.sys << " " << c.slot << " " << c.frq << " " << c.sig;
    }
    // The refused signal index left system, satellite and frequency inserted.
    EXPECT_EQ(DynArrCount(e->sig), 0u);
    EXPECT_EQ(DynArrCount(e->sat), 2u);  // G01 (frequency refused) and G02
    EXPECT_EQ(DynArrCount(e->frq), 1u);  // G02 L1 (signal refused)
    // The cursor stays on G02 frequency 0, the last level inserted before the signal was refused.
    EXPECT_EQ(it->pos.key[1], 2);
    EXPECT_EQ(it->pos.key[2], 0);
    EXPECT_EQ(ins, 0);

    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 5, 0, 0), nullptr);
    EXPECT_EQ(GnssObsSelectSig(it, 0, GNSS_SYS_GPS, 6, 0, 0), GNSS_OBS_NO_SAT);
    // A missing frequency is reported without moving the satellite level.
    EXPECT_EQ(GnssObsSelectSig(it, 0, GNSS_SYS_GPS, 5, 1, 0), GNSS_OBS_NO_FRQ);
    EXPECT_EQ(it->pos.key[1], 5);  // satellite position intact
    EXPECT_NE(it->pos.node[1], 0);
    // A signal missing from an existing frequency also returns GNSS_OBS_NO_FRQ.
    EXPECT_EQ(GnssObsSelectSig(it, 0, GNSS_SYS_GPS, 5, 0, 1), GNSS_OBS_NO_FRQ);
    EXPECT_EQ(GnssObsSelectFrq(it, 0, GNSS_SYS_GPS, 2), GNSS_OBS_NO_FRQ);
    EXPECT_EQ(it->pos.key[1], 5);

    // One-level selections need the parent level and check their ranges.
    ASSERT_EQ(GnssObsSelectSys(it, 1, GNSS_SYS_GAL), 0);
    ASSERT_EQ(GnssObsSelectSys(it, 0, GNSS_SYS_GPS), 0);  // a new look-up clears the levels below
    EXPECT_EQ(GnssObsSelectSys(it, 1, 9), GNSS_OBS_BAD_SYS);
    EXPECT_EQ(GnssObsSelectSat(it, 1, GNSS_SYS_GLO, 1), GNSS_OBS_BAD_SAT);  // cursor on GPS
    EXPECT_EQ(GnssObsSelectSat(it, 1, GNSS_SYS_GPS, -1), GNSS_OBS_BAD_SAT);
    EXPECT_EQ(GnssObsSelectFrq(it, 1, GNSS_SYS_GPS, 0), GNSS_OBS_BAD_FRQ);  // no satellite positioned
    ASSERT_EQ(GnssObsSelectSat(it, 0, GNSS_SYS_GPS, 5), 0);
    EXPECT_EQ(GnssObsSelectFrq(it, 1, GNSS_SYS_GPS, 3), GNSS_OBS_BAD_FRQ);
    EXPECT_EQ(GnssObsSelectSigOfFrq(it, 1, GNSS_SYS_GPS, 0, 0), GNSS_OBS_BAD_SIG);  // no frequency positioned
    ASSERT_EQ(GnssObsSelectFrq(it, 0, GNSS_SYS_GPS, 0), 0);
    EXPECT_EQ(GnssObsSelectSigOfFrq(it, 1, GNSS_SYS_GPS, 1, 0), GNSS_OBS_BAD_SIG);  // another frequency
    EXPECT_EQ(GnssObsSelectSigOfFrq(it, 1, GNSS_SYS_GPS, 0, 12), GNSS_OBS_BAD_SIG);
    // Looking up an absent signal also returns GNSS_OBS_NO_FRQ, as the full-path selection does.
    EXPECT_EQ(GnssObsSelectSigOfFrq(it, 0, GNSS_SYS_GPS, 0, 3), GNSS_OBS_NO_FRQ);

    GnssObsIter none{};
    // A zeroed cursor has no epoch, so selections return GNSS_OBS_NO_CURSOR and GnssObsNextSys
    // returns −1.
    EXPECT_EQ(GnssObsSelectSys(&none, 1, 0), GNSS_OBS_NO_CURSOR);
    EXPECT_EQ(GnssObsSelectSig(&none, 1, 0, 0, 0, 0), GNSS_OBS_NO_CURSOR);
    EXPECT_EQ(GnssObsNextSys(&none, -1), -1);
}

// A node reported full by the tree maps to the level's code; the record
// appended for it is dropped again.
TEST(ObsEpoch, NodeFullAndNoMemoryKeepRecordsAndNodesInStep) {
    const int full[4] = {GNSS_OBS_SYS_FULL, GNSS_OBS_SAT_FULL, GNSS_OBS_FRQ_FULL, GNSS_OBS_SIG_FULL};
    for (int lvl = 0; lvl < 4; ++lvl) {
        ObsSlot slot;
        GnssObsIter* it = &slot.it;
        ASSERT_NE(slot.Sig(GNSS_SYS_GAL, 0, 0, 0), nullptr);
        // The node whose child list is forced full: the root for systems, otherwise the node the
        // cursor holds one level up.
        const uint16_t parent = lvl ? it->pos.node[lvl - 1] : 0;
        TreeIdxNode& p = slot.epoch()->index->nodes[parent];
        const uint8_t count = p.count;
        // Raising the count to the capacity makes the node look full; the count is restored before
        // the arrays are checked.
        p.count = p.cap;
        const int keys[4] = {GNSS_SYS_GAL, 0, 0, 0};
        int rc;
        switch (lvl) {
            case 0: rc = GnssObsSelectSys(it, 1, GNSS_SYS_GPS); break;
            case 1: rc = GnssObsSelectSat(it, 1, keys[0], 1); break;
            case 2: rc = GnssObsSelectFrq(it, 1, keys[0], 1); break;
            default: rc = GnssObsSelectSigOfFrq(it, 1, keys[0], 0, 1); break;
        }
        EXPECT_EQ(rc, full[lvl]);
        p.count = count;
        const GnssObsEpoch* e = slot.epoch();
        // The one Galileo path gives one record per level and five nodes including the root, so
        // the failed insert left nothing behind.
        EXPECT_EQ(DynArrCount(e->sys) + DynArrCount(e->sat) + DynArrCount(e->frq) + DynArrCount(e->sig), 4u);
        EXPECT_EQ(TreeIdxNodeCount(e->index), 5);
    }

    // A satellite array that cannot grow.
    ObsSlot slot;
    void* fixed = nullptr;
    // A fixed array with room for one satellite record replaces the growable one.
    ASSERT_EQ(DynArrNewFixed(&fixed, sizeof(GnssObsSatRec), 1), 0);
    DynArrFreeT(&slot.epoch()->sat);
    slot.epoch()->sat = static_cast<GnssObsSatRec*>(fixed);
    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 0, 0, 0), nullptr);
    int ins = 0;
    // The second satellite cannot be appended, so ins reports nothing inserted, the counts stay at
    // 1 and a later lookup finds no node for it.
    EXPECT_EQ(GnssObsSelectSig(&slot.it, 1, GNSS_SYS_GPS, 1, 0, 0, &ins), GNSS_OBS_NO_MEMORY);
    EXPECT_EQ(ins, 0);
    EXPECT_EQ(DynArrCount(slot.epoch()->sat), 1u);
    EXPECT_EQ(slot.epoch()->header->sat_count, 1);
    EXPECT_EQ(GnssObsSelectSig(&slot.it, 0, GNSS_SYS_GPS, 1, 0, 0), GNSS_OBS_NO_SAT);
}

TEST(ObsEpoch, IterationWalksSystemsDownToSignals) {
    ObsSlot slot;
    GnssObsIter* it = &slot.it;
    EXPECT_TRUE(WalkSignals(it).empty());
    // A system whose satellites have no signals.
    ASSERT_EQ(GnssObsSelectSys(it, 1, GNSS_SYS_BDS), 0);
    ASSERT_EQ(GnssObsSelectSat(it, 1, GNSS_SYS_BDS, 7), 0);
    ASSERT_EQ(GnssObsSelectFrq(it, 1, GNSS_SYS_BDS, 2), 0);
    int s = -1, v = -1, f = -1, g = -1;
    EXPECT_EQ(GnssObsNextSysSatFrqSig(it, &s, &v, &f, &g), GNSS_OBS_END);

    ASSERT_NE(slot.Sig(GNSS_SYS_GAL, 11, 4, 1), nullptr);
    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 30, 1, 5), nullptr);
    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 30, 0, 0), nullptr);
    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 2, 0, 1), nullptr);
    ASSERT_NE(slot.Sig(GNSS_SYS_GPS, 30, 1, 2), nullptr);
    ASSERT_EQ(GnssObsSelectSys(it, 1, GNSS_SYS_QZSS), 0);  // no satellites
    // Order follows insertion at each level, not number: GAL before GPS, G30 before G02, G30
    // frequency 1 before 0, signal 5 before 2; QZSS has no satellites and BDS no signals, so
    // neither appears.
    const Visit expect = {{2, 11, 4, 1}, {0, 30, 1, 5}, {0, 30, 1, 2}, {0, 30, 0, 0}, {0, 2, 0, 1}};
    EXPECT_EQ(WalkSignals(it), expect);
    // A finished walk resets the cursor's system node.
    EXPECT_EQ(it->pos.node[0], 0);

    std::vector<std::vector<int>> sats;
    s = v = -1;
    while (GnssObsNextSysSat(it, &s, &v) == 0) sats.push_back({s, v});
    EXPECT_EQ(sats, (std::vector<std::vector<int>>{{5, 7}, {2, 11}, {0, 30}, {0, 2}}));
    std::vector<std::vector<int>> frqs;
    s = v = f = -1;
    while (GnssObsNextSysSatFrq(it, &s, &v, &f) == 0) frqs.push_back({s, v, f});
    EXPECT_EQ(frqs, (std::vector<std::vector<int>>{{5, 7, 2}, {2, 11, 4}, {0, 30, 1}, {0, 30, 0}, {0, 2, 0}}));

    // After the last system the next selection looks the system up again.
    EXPECT_EQ(GnssObsNextSys(it, GNSS_SYS_QZSS), -1);
    EXPECT_EQ(it->pos.node[0], 0);
    ASSERT_EQ(GnssObsSelectSys(it, 0, GNSS_SYS_GPS), 0);
    EXPECT_NE(it->pos.node[0], 0);
    // With the system positioned, −1 asks for the first satellite and moves the cursor onto it.
    EXPECT_EQ(GnssObsNextSat(it, -1), 30);
    EXPECT_EQ(GnssObsSatObs(it)->slot, 30);
    EXPECT_EQ(GnssObsNextFrq(it, -1), 1);
    EXPECT_EQ(GnssObsNextSig(it, -1), 5);
    EXPECT_EQ(GnssObsNextSig(it, 5), 2);
    EXPECT_EQ(GnssObsNextSig(it, 2), -1);
    // Running past the last signal clears the cursor's signal level.
    EXPECT_EQ(it->pos.node[3], 0);
}

TEST(ObsEpoch, SatellitesSortBySortKey) {
    ObsSlot slot;
    GnssObsIter* it = &slot.it;
    const double keys[] = {300.0, -50.0, 120.0, 7.0};
    for (int v = 0; v < 4; ++v) {
        ASSERT_NE(slot.Sig(GNSS_SYS_GPS, v, 0, 0), nullptr);
        GnssObsSatObs(it)->sort_key = keys[v];
    }
    ASSERT_EQ(GnssObsSelectSys(it, 0, GNSS_SYS_GPS), 0);
    // Sorts the children of the GPS node by ascending sort_key: −50 (v1), 7 (v3), 120 (v2), 300
    // (v0).
    ASSERT_EQ(TreeIdxSortByFunc(slot.epoch()->index, it->pos.node[0], slot.epoch(), GnssObsCmpSatSortKey), 0);
    std::vector<int> order;
    for (int v = GnssObsNextSat(it, -1); v >= 0; v = GnssObsNextSat(it, v)) order.push_back(v);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 0}));
}

// The pattern of a decoder: reset, then fill an epoch signal by signal.
void FillEpoch(ObsSlot& slot) {
    // 4 systems × 30 satellites × 2 frequencies × 2 signals gives 480 signals on 120 satellites;
    // ASSERT_NE here leaves only this helper on failure.
    for (int sys : {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS})
        for (int v = 0; v < 30; ++v)
            for (int f = 0; f < 2; ++f)
                for (int g = 0; g < 2; ++g) {
                    GnssObsSigRec* s = slot.Sig(sys, v, f, g);
                    ASSERT_NE(s, nullptr);
                    s->code = 2e7 + v;
                    s->flags = GNSS_OBS_SIG_CODE;
                }
}

TEST(ObsEpoch, RefillAfterResetAllocatesNothing) {
    ObsSlot slot;
    FillEpoch(slot);
    ASSERT_EQ(ObsResetEpoch(&slot.it), 0);
    FillEpoch(slot);  // may still grow towards the steady state
    // From here on the arrays and index have room for a full epoch, so further resets and refills
    // must not allocate.
    const uint64_t before = DynArrAllocations();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ObsResetEpoch(&slot.it), 0);
        FillEpoch(slot);
        EXPECT_EQ(WalkSignals(&slot.it).size(), 4u * 30 * 2 * 2);
    }
    EXPECT_EQ(DynArrAllocations(), before);
    EXPECT_EQ(slot.epoch()->header->sat_count, 120);
}

TEST(ObsEpoch, FreeKeepsTheNamedStationRecord) {
    StaPos* keep = nullptr;
    ASSERT_EQ(StaPosNew(&keep), 0);
    {
        ObsSlot slot;
        slot.epoch()->station = keep;
        // The station record passed in is not freed with the epoch and is freed at the end of the
        // test; the cursor loses its epoch.
        EXPECT_EQ(ObsFreeEpochSlot(&slot.it, keep), 0);
        EXPECT_EQ(slot.it.epoch, nullptr);
    }
    {
        ObsSlot slot;  // an owned override is freed with the epoch (ASan checks)
        StaPos* own = nullptr;
        ASSERT_EQ(StaPosNew(&own), 0);
        slot.epoch()->station = own;
    }
    StaPosFree(&keep);
}

}  // namespace
