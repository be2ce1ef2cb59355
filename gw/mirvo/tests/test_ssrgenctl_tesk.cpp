// TESK generator control: group timings by group bits, grid and region, the
// group-type slots, metadata versions, grid enabling, and the intake of
// decoded states with its results and lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "mirvo/mirvo_ssrgenctl.h"
#include "ssrgenctl_fixture.h"
#include "tesk_bits/tesk_result.h"

using mirvo::GpsTime;
using mirvo::TeskGroupTiming;
using mirvo::TeskSsrGenCtl;
using ssrgentest::g_log;
using ssrgentest::Handle;
using ssrgentest::States;

namespace {

// True only when the pointer is non-null and both interval and offset match, so a missing timing
// fails the expectation instead of being dereferenced.
bool same(const TeskGroupTiming* t, uint32_t interval, uint32_t offset) {
    return t && t->interval == interval && t->offset == offset;
}

// The getter's return code is ignored; the tests read week -1 as no completed epoch yet and read
// sec once an epoch has completed.
GpsTime complete_of(TeskSsrGenCtl& c) {
    GpsTime t;
    c.GetCompleteEpochTime(&t);
    return t;
}

// A control with fake codec routines.
struct Ctl {
    // The shared fake log is reset before the fake bridges are installed, so each control starts
    // with empty calls and answers; a second control made later in the same test resets the log
    // again.
    Ctl() {
        ssrgentest::ResetLog();
        c.SetStateBridges(ssrgentest::FakeBridges());
    }
    // The control under test; every Init and Add call in these tests goes to this object.
    TeskSsrGenCtl c;
    // Fake metadata handle: List, Lowrate, Single and IonoGridTiming store timings that the Init
    // calls then read through h.h.
    Handle h;
};

}  // namespace

// Kind 0 is looked up by group bits and id 1: bits 3 finds nothing because neither stored value 1
// nor 2 holds both bits, bits 0 hits the zeroed entry, and id 2 or kind 7 give null.
TEST(TeskGroupTiming, GroupBitsGiveSlotsAndLookupsTakeTheFirstSuperset) {
    Ctl k;
    k.h.List(2, {{1, 30, 0}, {2, 60, 5}});
    k.h.Lowrate(0);
    ASSERT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 0);
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(0, 1, 1), 30, 0));
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(0, 2, 1), 60, 5));
    EXPECT_EQ(k.c.GetTeskGroupTiming(0, 2, 1)->key, 2u);
    EXPECT_EQ(k.c.GetTeskGroupTiming(0, 3, 1), nullptr);       // no value holds both bits
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(0, 0, 1), 0, 0));  // entry 0 stays zero
    EXPECT_EQ(k.c.GetTeskGroupTiming(0, 1, 2), nullptr);
    EXPECT_EQ(k.c.GetTeskGroupTiming(7, 1, 1), nullptr);
    // The second list entry became groups[1], so groups are created in list order.
    EXPECT_EQ(k.c.GetSsrGenControl()->groups[1]->timing->interval, 60u);

    // A stored value 3 serves lookups with bits 1, 2 and 3 (after the exact ones).
    Ctl s;
    s.h.List(2, {{3, 10, 0}});
    s.h.Lowrate(0);
    ASSERT_EQ(s.c.InitTeskLowrateGroupTypes(s.h.h, 0), 0);
    // The bits value is streamed into the failure message so a failing iteration can be
    // identified.
    for (uint32_t bits : {1u, 2u, 3u}) EXPECT_TRUE(same(s.c.GetTeskGroupTiming(0, bits, 1), 10, 0)) << bits;
}

// IonoGridTiming(5, 0, {2, 5}) stores interval 5 and offset 0 for ids 2 and 5; lookups then go by
// kind 1, key 0 and grid id.
TEST(TeskGroupTiming, PerGridTimingsGrowTheKindToTheLargestId) {
    Ctl k;
    k.c.SetIonoGridsById(true);
    k.h.IonoGridTiming(5, 0, {2, 5});
    // Capture must start before the call, and GetCapturedStderr both ends the capture and returns
    // its text.
    testing::internal::CaptureStderr();
    ASSERT_EQ(k.c.InitTeskIonogridGroupTypes(k.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: adding GRD_SV_IONO timings\n");
    EXPECT_TRUE(k.c.IonoGridTypesInitialised());
    // Per-grid timings have no group bits (key 0).
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(1, 0, 2), 5, 0));
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(1, 0, 5), 5, 0));
    EXPECT_EQ(k.c.GetTeskGroupTiming(1, 0, 3), nullptr);  // vector 3 exists but is empty
    EXPECT_EQ(k.c.GetTeskGroupTiming(1, 0, 6), nullptr);  // only five vectors
    TeskGroupTiming t;
    EXPECT_EQ(k.c.GetIonoGridTiming(5, &t), 0);
    EXPECT_EQ(t.interval, 5u);
    // An id inside the grown range without a timing gives -10 and leaves t unchecked.
    EXPECT_EQ(k.c.GetIonoGridTiming(3, &t), -10);

    // An entry without ids is skipped with its line; no list at all is -82.
    Ctl e;
    e.c.SetIonoGridsById(true);
    e.h.IonoGridTiming(5, 0, {});
    testing::internal::CaptureStderr();
    // The id list passed is empty in every call here; only the second argument changes, and only 1
    // returns 0.
    EXPECT_EQ(e.c.InitMsgGroupsPerId(e.h.h, 1, {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: empty id_list, 23583\n");
    // One capture spans the -82 and -81 calls, so both lines are compared together in call order.
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.c.InitMsgGroupsPerId(e.h.h, 2, {}), -82);
    EXPECT_EQ(e.c.InitMsgGroupsPerId(e.h.h, 0, {}), -81);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: tparms=0\nERROR: not implemented, 235212\n");
    EXPECT_EQ(e.c.InitMsgGroupsPerId(e.h.h, 7, {}), -1);

    // They take no slot of the group-bits map: a low-rate timing of all
    // groups still serves the lookup of group 0's bits.
    Ctl l;
    // Stored value 0xFF contains bit 1, so it serves the kind-0 lookup of bits 1 even after grid
    // timings are added.
    l.h.List(2, {{0xFF, 5, 0}});
    l.h.Lowrate(0);
    ASSERT_EQ(l.c.InitTeskLowrateGroupTypes(l.h.h, 0), 0);
    l.c.SetIonoGridsById(true);
    l.h.IonoGridTiming(30, 0, {1});
    testing::internal::CaptureStderr();
    ASSERT_EQ(l.c.InitTeskIonogridGroupTypes(l.h.h), 0);
    // The grid debug line is drained here, since its text was checked in the first part of this
    // test.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same(l.c.GetTeskGroupTiming(0, 1, 1), 5, 0));
    // Kind 1 id 1 still gives its own 30 s timing, so the two kinds keep separate tables.
    EXPECT_TRUE(same(l.c.GetTeskGroupTiming(1, 0, 1), 30, 0));
}

// Messages 4, 6 and 7 each carry one timing and message 5 carries a list; the tropo grid, global
// iono and regional tropo kinds each read their own message.
TEST(TeskGroupTiming, GroupTypeSlotsOfSingleTimingMessagesAndRegions) {
    Ctl k;
    k.h.Single(4, 60, 0);
    k.h.Single(6, 30, 0);
    k.h.Single(7, 120, 10);
    k.h.List(5, {{0, 60, 0}, {4, 60, 0}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.c.InitTeskTropogridGroupTypes(k.h.h), 0);
    EXPECT_EQ(k.c.InitTeskGloIonoGroupTypes(k.h.h), 0);
    EXPECT_EQ(k.c.InitTeskRegTropoGroupTypes(k.h.h), 0);
    EXPECT_EQ(k.c.InitTeskRegSvIonoGroupTypes(k.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: RegSvIono SV groups are not supported!\n");
    EXPECT_TRUE(k.c.TropoGridTypesInitialised());
    TeskGroupTiming t;
    EXPECT_EQ(k.c.GetTropoGridTiming(0, &t), 0);
    EXPECT_EQ(t.interval, 60u);
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(mirvo::TeskRegTropoMsgIdx, 0, 1), 120, 10));
    EXPECT_TRUE(same(k.c.GetTeskGroupTiming(mirvo::TeskGloIonoMsgIdx, 0, 1), 30, 0));
    // The timings are 60/0 three times, 30/0 and 120/10, which collapse to three groups because
    // equal interval and offset pairs share one group.
    EXPECT_EQ(GnssrSSRGenGroupCount(k.c.GetSsrGenControl()), 3u);  // 60/0 shared by ZM004 and ZM005
    // Missing message handles.
    EXPECT_EQ(k.c.InitMsgGroups(k.h.h, 6, {}), -1);
    // A null handle fails the same way as a message number with no stored metadata.
    EXPECT_EQ(k.c.InitMsgGroups(nullptr, 0, {}), -1);
    EXPECT_EQ(k.c.GetTeskMsgNumber(6), 8);
    EXPECT_EQ(k.c.GetTeskMsgNumber(7), 0);
}

TEST(TeskGroupTiming, LowAndHighRateGroupTypeResults) {
    {  // no low-rate metadata: 137, nothing created
        Ctl k;
        k.h.List(2, {{1, 30, 0}});
        testing::internal::CaptureStderr();
        // The second argument changes neither the result nor the line while no low-rate metadata
        // is set.
        EXPECT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 137);
        EXPECT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 9), 137);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(2, 'x').replace(0, 2, "") +
                                                              "ERROR: invalid teskHdl->meta->lowrate[]\n"
                                                              "ERROR: invalid teskHdl->meta->lowrate[]\n");
        // The failed init leaves the group store empty.
        EXPECT_EQ(GnssrSSRGenGroupCount(k.c.GetSsrGenControl()), 0u);
    }
    {  // no low-rate timing stored at all: 136
        Ctl k;
        k.h.List(2, {});
        k.h.Lowrate(0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 136);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: invalid _lowrate_grp_bits[]\n");
    }
    {  // group bits that another kind added later leave the low-rate slots out of step: 136
        Ctl k;
        k.h.List(2, {{1, 30, 0}});
        k.h.Lowrate(0);
        // The first run succeeds, so only the later bits 4 from the iono grid list cause the
        // second run to fail.
        ASSERT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 0);
        k.h.List(3, {{4, 30, 0}});
        ASSERT_EQ(k.c.InitTeskIonogridGroupTypes(k.h.h), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 136);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: invalid _lowrate_grp_bits[]\n");
    }
    {  // satellite global iono announced: one more state type
        Ctl k;
        k.h.List(2, {{0, 30, 0}});
        k.h.Lowrate(0)->sv_iono = 1;
        ASSERT_EQ(k.c.InitTeskLowrateGroupTypes(k.h.h, 0), 0);
        EXPECT_EQ(DynArrCount(k.c.GetSsrGenControl()->groups[0]->state_types), 6u);
        // Besides the extra state type, the satellite iono flag is raised in the control's filter.
        EXPECT_EQ(k.c.GetSsrGenControl()->filter->flags->flag[KXF_SAT_IONO], 1);
    }
    {  // high rate: 0, the timing by group bits; bits 0 take the smallest stored value
        Ctl k;
        // With no high-rate list yet the call returns -1.
        EXPECT_EQ(k.c.InitTeskHighrateGroupTypes(k.h.h), -1);
        k.h.List(1, {{2, 5, 0}, {1, 10, 0}});
        EXPECT_EQ(k.c.InitTeskHighrateGroupTypes(k.h.h), 0);
        EXPECT_TRUE(same(k.c.GetTeskHighrateTiming(1), 10, 0));
        EXPECT_TRUE(same(k.c.GetTeskHighrateTiming(2), 5, 0));
        // Stored values 2 (5 s) and 1 (10 s): bits 0 takes the entry with value 1, and bits 4
        // finds no stored value that contains it.
        EXPECT_TRUE(same(k.c.GetTeskHighrateTiming(0), 10, 0));
        EXPECT_EQ(k.c.GetTeskHighrateTiming(4), nullptr);
    }
    {  // a group the store refuses (interval 0) ends creation with its code
        Ctl k;
        k.h.List(1, {{1, 0, 0}});
        testing::internal::CaptureStderr();
        // The store's own code is returned unchanged and also appears in the ERROR line.
        EXPECT_EQ(k.c.InitTeskHighrateGroupTypes(k.h.h), SSRGEN_BAD_GROUP_DEF);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: InitTeskHighrateGroupTypes() failed, rc=27008\n");
    }
}

// Each case sets the listed tags and expects a version: for kind 7, {5, 3} gives 5 and {2, 4}
// gives 4, while {1} alone gives 0; kind 1 with {1, 2} gives 1, so which tags count differs by
// kind.
TEST(TeskMetaVersion, HighestCountingTagAndTheIntroducedSets) {
    struct Case {
        int kind;
        std::vector<int> tags;
        int version;
    };
    // clang-format off
    const Case cases[] = {
        {7, {2, 4}, 4}, {7, {1}, 0},     {7, {5, 3}, 5},  {1, {1, 2}, 1}, {23, {2}, 0},
        {3, {1, 2}, 2}, {6, {1}, 1},     {5, {3, 1}, 3},  {11, {2}, 2},   {4, {1}, 0},
        {4, {3}, 3},    {13, {2, 3}, 3}, {13, {1}, 0},    {9, {1, 2}, 0}, {2, {}, 0},
    };
    // clang-format on
    TeskSsrGenCtl c;
    for (const Case& k : cases) {
        // Value-initialised, so only the tags listed for this case are set.
        TeskSsrGenCtl::MetaPresence p{};
        for (int t : k.tags) p[static_cast<size_t>(t)] = 1;
        EXPECT_EQ(c.GetTeskMetaVersion(k.kind, p), k.version) << k.kind;
    }
    TeskSsrGenCtl::MetaPresence p{};
    // Kind 11 needs its tags until a tag is recorded for it.
    EXPECT_EQ(c.TeskCheckNeedMetaTags(11), 1);
    p[2] = 1;
    // A null handle is accepted here and still records tag 2 for kind 11, which clears the need
    // checked below.
    EXPECT_EQ(c.AddTeskMetaSatGroups(nullptr, p), 0);
    EXPECT_TRUE(c.HasTeskMetaTag(11, 2));
    EXPECT_EQ(c.TeskCheckNeedMetaTags(11), 0);
    // An unknown kind reports no tag, even one recorded for another kind.
    EXPECT_FALSE(c.HasTeskMetaTag(40, 2));
}

TEST(TeskMetaVersion, BridgeFailuresLeaveTheVersionUnrecorded) {
    Ctl k;
    TeskSsrGenCtl::MetaPresence p{};
    p[1] = 1;
    // A null handle returns -1 before any bridge is called.
    EXPECT_EQ(k.c.AddTeskMetaGloIono(nullptr, p), -1);
    // g_log.answer sets what the fake bridge of that slot returns; the control passes it back
    // unchanged.
    g_log.answer[ssrgentest::kMeta] = -46077;
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.c.AddTeskMetaGloIono(k.h.h, p), -46077);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: GnssrSSR_GloIonoMetaTESK2SsrGenCtl() failed, lrc=-46077\n");
    // After the failed bridge call kind 6 still needs its tags, so a retry is possible.
    EXPECT_EQ(k.c.TeskCheckNeedMetaTags(6), 1);
    g_log.answer[ssrgentest::kMeta] = 0;
    EXPECT_EQ(k.c.AddTeskMetaGloIono(k.h.h, p), 0);
    EXPECT_EQ(k.c.TeskCheckNeedMetaTags(6), 0);
    p[3] = 1;
    EXPECT_EQ(k.c.AddTeskMetaRegTropo(k.h.h, p), 0);
    EXPECT_TRUE(k.c.HasTeskMetaTag(7, 3));
    EXPECT_EQ(k.c.AddTeskMetaAtxPcv(k.h.h, p), 0);
    // The PCV bridge sets the required mode and records tag 1 for kind 23 even though only tags 1
    // and 3 are set in p.
    EXPECT_EQ(k.c.GetRequiredAtxSvMode(), 2);
    EXPECT_TRUE(k.c.HasTeskMetaTag(23, 1));
    // The grid bridge: its failure is an ERROR line.
    g_log.answer[ssrgentest::kGridMeta] = -46014;
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.c.UpdateSsrGenCtlGrids(k.h.h), -46014);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: GnssrSSR_GridMetaTESK2SsrGenCtl() failed, lrc=-46014\n");
    EXPECT_EQ(k.c.UpdateSsrGenCtlGrids(nullptr), -1);
}

// Grid 3 is requested, then enabled for global iono states at a 10 s interval: with a 5 s grid
// timing this gives 0, with 3 s it gives -50, and with no timing for grid 3 it gives -49.
TEST(TeskGridEnabling, StatesIntervalMustBeAMultipleOfTheGridTiming) {
    struct Case {
        uint32_t gridInterval;  // 0: no timing stored
        int states;
        int rc;
        const char* line;
    };
    const Case cases[] = {
        {5, 10, 0, "DBG: actually enabling Iono Grid ID 3\n"},
        {3, 10, -50, "DBG: actually enabling Iono Grid ID 3\nERROR: fatal, 10 Iono interval not multiple of 3\n"},
        {0, 10, -49, "WARNING: missing grid 3 timing for global Iono states!\n"},
    };
    for (const Case& k : cases) {
        Ctl t;
        t.c.SetIonoGridsById(true);
        // With gridInterval 0 the timing goes to id 4 at 5 s, so grid 3 has no timing.
        t.h.IonoGridTiming(k.gridInterval ? k.gridInterval : 5, 0, {k.gridInterval ? 3 : 4});
        ASSERT_EQ(t.c.InitTeskIonogridGroupTypes(t.h.h), 0);
        // age is primed with 7 to show that EnableIonoGrid writes 0 into it when no grid has been
        // requested.
        int age = 7;
        EXPECT_EQ(t.c.EnableIonoGrid(10, &age), 0);  // nothing requested yet
        EXPECT_EQ(age, 0);
        ASSERT_EQ(t.c.ActivateIonoGrid(3, true), 0);
        testing::internal::CaptureStderr();
        // A null age pointer is allowed.
        EXPECT_EQ(t.c.EnableIonoGrid(k.states, nullptr), k.rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        // Grid 3 counts as enabled even after the -50 multiple check; only a missing timing leaves
        // 0.
        EXPECT_EQ(t.c.GetEnabledIonoGrid(), k.gridInterval ? 3u : 0u);
    }
    // Without grid types nothing is checked.
    Ctl n;
    // A fresh control has no tropo grid types, so even 7 s is accepted.
    EXPECT_EQ(n.c.EnableTropoGrid(7, nullptr), 0);
}

// ------------------------------------------------------------ intake

namespace {

// A control with low-rate (30 s), global iono (30 s) and gridded tropo
// (30 s) groups, grid types without ids, ready to complete epochs.
struct Stream : Ctl {
    // Quiet mode does not silence the ERROR, WARNING and DBG lines the intake cases below expect.
    Stream() {
        c.SetQuiet(true);
        h.List(2, {{0, 30, 0}});
        h.Lowrate(0);
        // List 3 is stored but its iono grid types are not created here; the tests that need them
        // call InitTeskIonogridGroupTypes themselves.
        h.List(3, {{0, 30, 0}});
        h.Single(4, 30, 0);
        h.Single(6, 30, 0);
        h.Single(7, 30, 0);
        h.List(5, {{0, 60, 0}});
        h.List(1, {{0, 5, 0}});
        EXPECT_EQ(c.InitTeskLowrateGroupTypes(h.h, 0), 0);
        EXPECT_EQ(c.InitTeskTropogridGroupTypes(h.h), 0);
        EXPECT_EQ(c.InitTeskGloIonoGroupTypes(h.h), 0);
        EXPECT_EQ(c.InitTeskHighrateGroupTypes(h.h), 0);
    }
};

}  // namespace

// Each case runs on a new Stream, whose base resets the log before its init calls; the empty call
// lists show that the setup itself calls no bridge.
TEST(TeskIntake, ResultsAndTheirLines) {
    struct Case {
        const char* what;
        int (*run)(Stream&);
        int rc;
        const char* line;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no record", [](Stream& s) { return s.c.AddTeskLowrateStates(nullptr, 30, 0); }, -1, "", {}},
        {"no clock section",
         [](Stream& s) {
             // States(week, seconds) builds a decoded record; each case clears or changes a field
             // of it.
             auto st = States(2300, 60);
             st.clock.present = 0;
             return s.c.AddTeskLowrateStates(&st, 30, 0);
         },
         -1,
         "",
         {}},
        {"no high-rate section",
         [](Stream& s) {
             auto st = States(2300, 60);
             st.highrate.present = 0;
             return s.c.AddTeskHighrateStates(&st, 5, 0);
         },
         -1,
         "",
         {}},
        {"low-rate offset",
         [](Stream& s) {
             auto st = States(2300, 60);
             // 60 s over a 30 s interval gives offset 0, which differs from the expected 5, so
             // nothing is stored.
             return s.c.AddTeskLowrateStates(&st, 30, 5);
         },
         -98,
         "ERROR: lowrate offset 0 != 5\n",
         {}},
        {"high-rate offset",
         [](Stream& s) {
             // 62 s over 5 s leaves 2.
             auto st = States(2300, 62);
             return s.c.AddTeskHighrateStates(&st, 5, 0);
         },
         -98,
         "ERROR: highrate offset 2 != 0\n",
         {}},
        {"global iono offset",
         [](Stream& s) {
             // 59.95 s is reported as offset 0 against the 30 s interval, the same as 60 s would
             // give.
             auto st = States(2300, 59.95);
             return s.c.AddTeskGloIonoStates(&st, 30, 10);
         },
         -98,
         "ERROR: 0 != 10\n",
         {}},
        {"offset -1 not tested, but no group",
         [](Stream& s) {
             auto st = States(2300, 60);
             // No group of the stream has a 20 s interval, so the missing offset test does not
             // help.
             return s.c.AddTeskLowrateStates(&st, 20, -1);
         },
         -97,
         "",
         {}},
        {"time no week holds",
         [](Stream& s) {
             // A NaN second fits no week and gives the same -97 as a missing group.
             auto st = States(2300, std::nan(""));
             return s.c.AddTeskLowrateStates(&st, 30, 0);
         },
         -97,
         "",
         {}},
        {"high rate stored",
         [](Stream& s) {
             // 65 s is a multiple of 5, so the record is stored and only the high-rate clock
             // bridge runs.
             auto st = States(2300, 65);
             return s.c.AddTeskHighrateStates(&st, 5, 0);
         },
         0,
         "",
         {"hr"}},
        {"low-rate orbit failure shows the running sum",
         [](Stream& s) {
             // Only the orbit answer is set to -7, yet the code block and phase bias lines also
             // print -7, and intake still goes on through both after the orbit failure.
             g_log.answer[ssrgentest::kOrb] = -7;
             auto st = States(2300, 60);
             return s.c.AddTeskLowrateStates(&st, 30, 0);
         },
         -7,
         "WARNING: GnssrSSR_TESK2Orbits() failed, lrc=-7\nWARNING: GnssrSSR_TESK2Cbs() failed, lrc=-7\n"
         "WARNING: GnssrSSR_TESK2Pbs() failed, lrc=-7\n",
         {"clk", "orb", "cb", "pb"}},
        {"iono grid before grid types",
         [](Stream& s) {
             auto st = States(2300, 60);
             // Before any iono grid type exists the states are dropped with result 0, no line and
             // no bridge call.
             return s.c.AddTeskIonogridStates(&st, 30, 0, 1);
         },
         0,
         "",
         {}},
        {"tropo grid early activation",
         [](Stream& s) {
             s.c.ActivateTropoGrid(2, true);
             auto st = States(2300, 60);
             // Grid 2 was requested before its first states came, so these states activate it and
             // reach the tropo bridge.
             return s.c.AddTeskTropogridStates(&st, 30, 0, 2, s.h.h);
         },
         0,
         "DBG: early Tropogrid activation! ID=2\n",
         {"grdtropo"}},
        {"tropo grid not requested",
         [](Stream& s) {
             s.c.ActivateTropoGrid(2, true);
             auto st = States(2300, 60);
             // Grid 5 was never requested, so the result is 1 and the bridge is not called.
             return s.c.AddTeskTropogridStates(&st, 30, 0, 5, s.h.h);
         },
         1,
         "DBG: discarding TropoGrid ID 5: not fully activated\n",
         {}},
        {"regional tropo without grid timing",
         [](Stream& s) {
             s.c.ActivateTropoGrid(2, true);
             // Per-id tropo grids are switched on, but the stream stored no per-id timing for grid
             // 2, so the regional states are refused before their bridge.
             s.c.SetTropoGridsById(true);
             auto st = States(2300, 60);
             return s.c.AddTeskRegTropoStates(&st, 30, 0, 1, s.h.h);
         },
         -49,
         "WARNING: missing grid 2 timing for regional Tropo states!\n",
         {}},
        {"global iono enables nothing without iono grid types",
         [](Stream& s) {
             auto st = States(2300, 59.95);
             // The global iono bridge runs, but no grid is enabled because the stream has no iono
             // grid types.
             return s.c.AddTeskGloIonoStates(&st, 30, 0);
         },
         0,
         "",
         {"gloiono"}},
    };
    for (const Case& k : cases) {
        Stream s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.run(s), k.rc) << k.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line) << k.what;
        EXPECT_EQ(g_log.calls, k.calls) << k.what;
    }
}

// An epoch completes only once low-rate, global iono, both grid kinds and the high-rate clock are
// present for 60 s.
TEST(TeskIntake, CompleteEpochFromLowRateGlobalIonoAndGriddedTropo) {
    Stream s;
    s.c.ActivateTropoGrid(1, true);
    auto st = States(2300, 60);
    ASSERT_EQ(s.c.AddTeskLowrateStates(&st, 30, 0), 0);
    EXPECT_EQ(complete_of(s.c).week, -1);
    ASSERT_EQ(s.c.AddTeskGloIonoStates(&st, 30, 0), 0);
    EXPECT_EQ(complete_of(s.c).week, -1);  // no SV iono kind required
    // The gridded SV iono group makes it complete.
    s.h.List(3, {{0, 30, 0}});
    // Iono grid types can be added after intake has begun; from then on they count toward
    // completeness.
    ASSERT_EQ(s.c.InitTeskIonogridGroupTypes(s.h.h), 0);
    s.c.ActivateIonoGrid(1, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(s.c.AddTeskIonogridStates(&st, 30, 0, 1), 0);
    ASSERT_EQ(s.c.AddTeskTropogridStates(&st, 30, 0, 1, s.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DBG: early Ionogrid activation! ID=1\nDBG: early Tropogrid activation! ID=1\n");
    EXPECT_EQ(complete_of(s.c).week, -1);  // the high-rate clock is still missing
    ASSERT_EQ(s.c.AddTeskHighrateStates(&st, 5, 0), 0);
    // High-rate states at 60 s (a multiple of 5) fill the last missing kind.
    EXPECT_EQ(complete_of(s.c).sec, 60.0);
    EXPECT_TRUE(s.c.HasUsableStates());
    // The items are stamped with the epoch number of their group: 2 of the
    // 30 s groups, 12 of the 5 s high-rate group.
    ASSERT_EQ(g_log.keys.size(), 8u);
    for (size_t i = 0; i + 1 < g_log.keys.size(); ++i) EXPECT_EQ(g_log.keys[i].epoch, 2u);
    // The high-rate item is added last and stamped 60 / 5 = 12; the others are stamped 60 / 30 =
    // 2.
    EXPECT_EQ(g_log.keys.back().epoch, 12u);
    GpsTime in;
    s.c.GetInputTime(&in, false);
    EXPECT_EQ(in.sec, 60.0);

    // A time past the end of the week goes into the slot of the next week's
    // time, where the completeness check finds it.
    st = States(2300, 604800 + 90);
    // The same record is fed twice, and each kind must accept it both times.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(s.c.AddTeskLowrateStates(&st, 30, 0), 0);
        ASSERT_EQ(s.c.AddTeskGloIonoStates(&st, 30, 0), 0);
        ASSERT_EQ(s.c.AddTeskIonogridStates(&st, 30, 0, 1), 0);
        ASSERT_EQ(s.c.AddTeskTropogridStates(&st, 30, 0, 1, s.h.h), 0);
        ASSERT_EQ(s.c.AddTeskHighrateStates(&st, 5, 0), 0);
    }
    EXPECT_EQ(complete_of(s.c).week, 2301);
    EXPECT_EQ(complete_of(s.c).sec, 90.0);
    s.c.GetInputTime(&in, true);
    EXPECT_EQ(in.week, 2301);
    EXPECT_EQ(in.sec, 90.0);  // 604830 s after 60 s of the week before: a gap, then continuous again
}

// Grids are kept by id with a 10 s timing for ids 3 and 5; grid 3 is requested with false, and
// debug flags make the discard line visible.
TEST(TeskIntake, GridAcceptanceAndEnablingThroughTheIonoStates) {
    Stream s;
    s.c.SetIonoGridsById(true);
    s.h.IonoGridTiming(10, 0, {3, 5});
    ASSERT_EQ(s.c.InitTeskIonogridGroupTypes(s.h.h), 0);
    ASSERT_EQ(s.c.ActivateIonoGrid(3, false), 0);
    s.c.SetDebugFlags(1);
    auto st = States(2300, 60);
    testing::internal::CaptureStderr();
    // A grid that was never requested is discarded with result 1.
    EXPECT_EQ(s.c.AddTeskIonogridStates(&st, 10, 0, 5), 1);  // not requested: discarded
    EXPECT_EQ(s.c.AddTeskIonogridStates(&st, 10, 0, 3), 0);  // early activation
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: discarding SVIonoGrid ID 5: not fully activated\n"), std::string::npos);
    EXPECT_NE(out.find("DBG: early Ionogrid activation! ID=3\n"), std::string::npos);
    // Early activation accepts grid 3's states but does not yet enable it.
    EXPECT_EQ(s.c.GetEnabledIonoGrid(), 0u);
    // The next global iono message enables grid 3.
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.c.AddTeskGloIonoStates(&st, 30, 0), 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: actually enabling Iono Grid ID 3\n"), std::string::npos);
    // intvl=2 is 60 s over the 30 s interval, the same epoch number the items got in the previous
    // test.
    EXPECT_NE(out.find("DBG: AddTeskGloIonoStates(), group_idx=0, iset=0, itime=60, intvl=2, offset=0\n"),
              std::string::npos);
    EXPECT_EQ(s.c.GetEnabledIonoGrid(), 3u);
    // With grid 3 enabled, grid 5 is discarded; its line only with debug flags.
    s.c.SetDebugFlags(0);
    testing::internal::CaptureStderr();
    // With grid 3 enabled, grid 5 is still discarded with 1, and its line depends on the debug
    // flags.
    EXPECT_EQ(s.c.AddTeskIonogridStates(&st, 10, 0, 5), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TeskIntake, StatesTimingWarnings) {
    Stream s;
    auto st = States(2300, 60);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.c.AddTeskGloIonoStates(&st, 30, 0), 0);
    // Before regional SV iono types exist, global iono intake prints no warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(s.c.InitTeskRegSvIonoGroupTypes(s.h.h), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.c.AddTeskRegSvIonoStates(&st, 60, 0, 1, s.h.h), 0);
    EXPECT_EQ(s.c.AddTeskGloIonoStates(&st, 30, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: iono states invalidation unavailable (RegSVIono)\n"
              "WARNING: iono states invalidation unavailable (GloIono)\n");
    // Regional tropo: a first message with offset -1 warns once.
    testing::internal::CaptureStderr();
    // Offset -1 skips the offset test; the warning appears only on the first of the two calls.
    EXPECT_EQ(s.c.AddTeskRegTropoStates(&st, 30, -1, 1, s.h.h), 0);
    EXPECT_EQ(s.c.AddTeskRegTropoStates(&st, 30, -1, 1, s.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: tropo states invalidation unavailable (RegTropo)\n");
}

TEST(TeskIntake, RegionalResidualsOfTheCurrentRegion) {
    Stream s;
    ASSERT_EQ(s.c.InitTeskRegSvIonoGroupTypes(s.h.h), 0);
    // Regional residual record of region 1: tropo components 0 and 2,
    // Galileo E05 and BeiDou C20.
    TESK_RESIDUAL_STATS stats[3] = {{{}, 0.5, 0.01}, {{}, 0.6, 0.02}, {{}, 0.7, 0.03}};
    TESK_SV_RESIDUAL sv[2] = {{{}, 0.04}, {{}, 0.09}};
    TESK_SV_RESIDUAL* table[GNSS_SAT_TOTAL] = {};
    table[TESK_SAT_BASE[2] + 4] = &sv[0];
    table[TESK_SAT_BASE[5] + 19] = &sv[1];
    TESK_REGIONAL_RESIDUALS res{};
    res.region_id = 1;
    res.present = 1;
    // Mask 0x5 sets bits 0 and 2, so components 0 and 2 are valid and component 1 is not.
    res.stats_mask = 0x5;
    for (int i = 0; i < 3; ++i) res.stats[i] = &stats[i];
    res.sv.present = 1;
    // Each system mask bit must match an entry in the table at TESK_SAT_BASE of that system plus
    // the bit index.
    res.sv.masks[2] = 1ull << 4;
    res.sv.masks[5] = 1ull << 19;
    res.sv.table = table;
    auto st = States(2300, 60);
    st.residuals = &res;

    // A failing regional tropo bridge still refills the tropo residuals.
    g_log.answer[ssrgentest::kRegTropo] = -46079;
    testing::internal::CaptureStderr();
    // The bridge's code is returned, yet the residual set of region 1 is filled from the record
    // below.
    EXPECT_EQ(s.c.AddTeskRegTropoStates(&st, 30, 0, 1, s.h.h), -46079);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: GnssrSSR_TESK2RegTropo() failed, lrc=-46079\n");
    // No completeness test ran, so the examined epoch time is never set.
    EXPECT_EQ(s.c.GetExaminedEpochTime().week, -1);  // no completeness test
    {
        // The residual sets and the region id are read while the control's lock is held; the lock
        // is released at the end of the block.
        mirvo::ControlLock lock(s.c.GetMutex());
        EXPECT_EQ(s.c.GetCurrentRegionId(), 1);
        mirvo::SsrNetResidualsSet* set = s.c.GetNetResidualsSet(1);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->At(0)->valid, 1);
        EXPECT_EQ(set->At(0)->variance, 0.01);
        EXPECT_EQ(set->At(0)->value, 0.5);
        EXPECT_EQ(set->At(1)->valid, 0);
        EXPECT_EQ(set->At(2)->time.sec, 60.0);
    }
    // Regional SV iono of region 1, then of region 2.
    ASSERT_EQ(s.c.AddTeskRegSvIonoStates(&st, 60, 0, 1, s.h.h), 0);
    {
        mirvo::ControlLock lock(s.c.GetMutex());
        mirvo::SsrNetResidualsSet* set = s.c.GetNetResidualsSet(1);
        ASSERT_NE(set->Find(2, 4), nullptr);
        EXPECT_EQ(set->Find(2, 4)->variance, 0.04);
        EXPECT_EQ(set->Find(5, 19)->valid, 1);
        EXPECT_EQ(set->sats.size(), 2u);
    }
    testing::internal::CaptureStderr();
    // A region that differs from the current one logs an ERROR, yet returns 0 and switches the
    // region.
    ASSERT_EQ(s.c.AddTeskRegSvIonoStates(&st, 60, 0, 2, s.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: AddTeskRegSvIonoStates( reg_id 2) != 1\n");
    {
        mirvo::ControlLock lock(s.c.GetMutex());
        EXPECT_EQ(s.c.GetCurrentRegionId(), 2);
        ASSERT_NE(s.c.GetNetResidualsSet(2), nullptr);
        // Region 2's set is created empty, while region 1 keeps the satellites stored before.
        EXPECT_TRUE(s.c.GetNetResidualsSet(2)->sats.empty());  // the record is of region 1
        EXPECT_EQ(s.c.GetNetResidualsSet(1)->Find(2, 4)->valid, 1);
    }
    // A regional tropo message with a new region switches without a line.
    g_log.answer[ssrgentest::kRegTropo] = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(s.c.AddTeskRegTropoStates(&st, 30, 0, 3, s.h.h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // This lock stays held until the end of the test.
    mirvo::ControlLock lock(s.c.GetMutex());
    EXPECT_EQ(s.c.GetCurrentRegionId(), 3);
}

TEST(TeskIntake, RealSatelliteBridgeStoresTheClocksOfTheGroupSlot) {
    // Every default bridge must be set, since this control uses the defaults in place of the
    // fakes.
    const mirvo::TeskStateBridges& d = mirvo::TeskStateBridges::Default();
    for (const void* fn :
         {(const void*)d.hrClocks, (const void*)d.clocks, (const void*)d.orbits, (const void*)d.cbs, (const void*)d.pbs,
          (const void*)d.grdSvIono, (const void*)d.grdTropo, (const void*)d.gloIono, (const void*)d.regSvIono,
          (const void*)d.regTropo, (const void*)d.gridMeta, (const void*)d.gloIonoMeta, (const void*)d.siteTropoMeta,
          (const void*)d.regSvIonoMeta, (const void*)d.regTropoMeta, (const void*)d.atxPcvMode})
        EXPECT_NE(fn, nullptr);
    TeskSsrGenCtl c;
    c.SetQuiet(true);
    Handle h;
    h.List(1, {{0, 5, 0}});
    ASSERT_EQ(c.InitTeskHighrateGroupTypes(h.h), 0);
    // Excludes bit 3 of system 0, which drops the second of the two items below.
    c.SetExcludedSats(0, 1ull << 3);
    TESK_HR_ITEM items[2] = {{{0.25, 0, 0}}, {{0.5, 0, 0}}};
    TESK_HR_ITEM* table[GNSS_SAT_TOTAL] = {};
    table[TESK_SAT_BASE[0] + 2] = &items[0];
    table[TESK_SAT_BASE[0] + 3] = &items[1];
    auto st = States(2300, 65);
    st.highrate.masks[0] = (1ull << 2) | (1ull << 3);
    st.highrate.table = table;
    ASSERT_EQ(c.AddTeskHighrateStates(&st, 5, 0), 0);
    mirvo::ControlLock lock(c.GetMutex());
    GnssrSSRGenEpoch* e = nullptr;
    // Group 0 is the only high-rate group; its epoch at 2300 and 65 s is fetched while the lock is
    // held.
    ASSERT_EQ(GnssrSSRGenGetEpoch(c.GetSsrGenControl(), 0, &e, 2300, 65), 0);
    EXPECT_EQ(e->hr_clock_present, 1);
    EXPECT_EQ(e->hr_clock_mask[0], 1ull << 2);  // G04 excluded
    ASSERT_NE(e->hr_clocks[0][2], nullptr);
    // 65 s over the 5 s interval gives epoch 13.
    EXPECT_EQ(e->hr_clocks[0][2]->key.epoch, 13u);
}

#if defined(__SANITIZE_ADDRESS__)
// Lets the sanitizer call count_malloc on each allocation and ignore_free on each release.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
// Allocations seen while counting is on; relaxed atomics suffice because the count is only read
// after the loop.
std::atomic<long> g_intake_allocs{0};
std::atomic<bool> g_count_allocs{false};
// Counts an allocation only while the flag is set, so test setup and gtest's own work are not
// counted.
void count_malloc(const volatile void*, size_t) {
    if (g_count_allocs.load(std::memory_order_relaxed)) ++g_intake_allocs;
}
void ignore_free(const volatile void*) {}
}  // namespace
#endif

TEST(TeskIntake, LowRateIntakeAllocatesNothingOnceTheStreamIsWarm) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "allocations are counted through the address sanitizer's hook";
#else
    // Static, so the hooks are installed once per process even if the test is repeated.
    static const int hooks = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    (void)hooks;
    TeskSsrGenCtl c;
    c.SetQuiet(true);
    Handle h;
    h.List(2, {{0, 30, 0}});
    h.Lowrate(0);
    ASSERT_EQ(c.InitTeskLowrateGroupTypes(h.h, 0), 0);
    // Clocks and orbits of 35 satellites in each of four systems.
    std::vector<TESK_CLOCK_ITEM> clk(GNSS_SAT_TOTAL);
    std::vector<TESK_ORBIT_ITEM> orb(GNSS_SAT_TOTAL);
    std::vector<TESK_CLOCK_ITEM*> clkTable(GNSS_SAT_TOTAL);
    std::vector<TESK_ORBIT_ITEM*> orbTable(GNSS_SAT_TOTAL);
    auto st = States(2300, 0);
    for (int sys : {0, 1, 2, 5}) {
        for (int slot = 0; slot < 35; ++slot) {
            const int i = TESK_SAT_BASE[sys] + slot;
            clk[static_cast<size_t>(i)].clock[0] = 0.1 * slot;
            orb[static_cast<size_t>(i)].orbit[0] = 0.2 * slot;
            clkTable[static_cast<size_t>(i)] = &clk[static_cast<size_t>(i)];
            orbTable[static_cast<size_t>(i)] = &orb[static_cast<size_t>(i)];
        }
        // (1ull << 35) - 1 sets bits 0 to 34, the 35 satellites filled above.
        st.clock.masks[sys] = st.orbit.masks[sys] = (1ull << 35) - 1;
    }
    st.clock.table = clkTable.data();
    st.orbit.present = 1;
    st.orbit.table = orbTable.data();
    // Epochs run at 30 s to 240 s; only epochs 4 to 8 are counted.
    for (int epoch = 1; epoch <= 8; ++epoch) {
        st.time.sec = 30.0 * epoch;
        g_count_allocs = epoch > 3;  // the three ring slots are filled by then
        EXPECT_EQ(c.AddTeskLowrateStates(&st, 30, 0), 0);
        g_count_allocs = false;
    }
    // Epochs 4 to 8 must allocate nothing.
    EXPECT_EQ(g_intake_allocs.load(), 0);
    GpsTime in;
    c.GetInputTime(&in, true);
    // The input time follows the last epoch, 8 × 30 = 240 s.
    EXPECT_EQ(in.sec, 240.0);
#endif
}
