// SSR generator control: construction, input times, group and slot lookup,
// the completeness rule, stream fields, residual sets and the two mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mirvo/mirvo_ssrgenctl.h"
#include "obsgen_testing/shortcut_reports.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "ssrgenctl_fixture.h"

using mirvo::GpsTime;
using mirvo::MirvoSsrGenCtl;
using mirvo::TeskSsrGenCtl;

namespace {

// Group definitions of a stream: low rate every 30 s, gridded iono and
// tropo every 30 s.
void add_groups(MirvoSsrGenCtl& c, bool withIono = true, bool withTropo = true) {
    mirvo::ControlLock lock(c.GetMutex());
    const uint32_t lr[] = {mirvo::SSR_ST_CLOCK, mirvo::SSR_ST_ORBIT};
    ASSERT_EQ(c.AddGroup(30, 0, 0, lr), 0);
    if (withIono) {
        const uint32_t t[] = {mirvo::SSR_ST_GRD_SV_IONO};
        ASSERT_EQ(c.AddGroup(30, 0, 0, t), 0);
    }
    if (withTropo) {
        const uint32_t t[] = {mirvo::SSR_ST_GRD_TROPO};
        ASSERT_EQ(c.AddGroup(30, 0, 0, t), 0);
    }
}

// Marks the components of the group-0 slot of (week, seconds) present.
void fill(MirvoSsrGenCtl& c, int week, int sec, bool iono = true, bool tropo = true, bool orbit = true) {
    GnssrSSRGenEpoch* e = nullptr;
    int32_t slot = -1;
    ASSERT_EQ(c.GetEpoch(sec, week, 0, &e, &slot), 0);
    ASSERT_NE(e, nullptr);
    e->clock_present = 1;
    e->orbit_present = orbit ? 1 : 0;
    e->site_sv_iono_present = iono ? 1 : 0;
    e->site_tropo_present = tropo ? 1 : 0;
}

GpsTime complete_of(MirvoSsrGenCtl& c) {
    GpsTime t{7, 7.0};
    c.GetCompleteEpochTime(&t);
    return t;
}

}  // namespace

TEST(SsrGenCtl, FreshControlHasNoEpochNoInputAndItsStore) {
    TeskSsrGenCtl c;
    EXPECT_EQ(complete_of(c).week, -1);
    GpsTime t{5, 5.0};
    c.GetInputTime(&t, false);
    EXPECT_EQ(t.week, -1);
    c.GetInputTime(&t, true);
    EXPECT_EQ(t.week, -1);
    EXPECT_EQ(c.GetRequiredAtxSvMode(), -1);
    EXPECT_EQ(c.GetProviderId(), -1);
    EXPECT_EQ(c.GetStreamId(), -1);
    EXPECT_FALSE(c.HasUsableStates());
    GnssrSSRGenControl* g = c.GetSsrGenControl();
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->filter, nullptr);
    EXPECT_NE(g->filter->model_params, nullptr);
    ASSERT_NE(g->trackfix, nullptr);
    EXPECT_EQ(g->trackfix->flags & 1, 1);
    EXPECT_EQ(c.AddFilter(), 0);
    EXPECT_EQ(c.AddTrackFix(true), 0);
    EXPECT_EQ(c.SetDebugFlags(3), 0u);
    EXPECT_EQ(c.SetDebugFlags(0), 3u);
}

// The snapshot turns the collected items into state sets of the control's
// store: each set holds its item's value (clock, code bias per signal), so
// the observations carry the corrections and the per-signal code biases.
TEST(SsrGenCtl, StoreKeepsTheValuesOfTheCollectedItems) {
    TeskSsrGenCtl c;
    constexpr int kWeek = 2400, kSec = 36000;
    {
        mirvo::ControlLock lock(c.GetMutex());
        const uint32_t types[] = {mirvo::SSR_ST_CLOCK, mirvo::SSR_ST_CODE_BIAS};
        ASSERT_EQ(c.AddGroup(5, 0, 0, types), 0);
    }
    GnssrSSRGenControl* g = c.GetSsrGenControl();
    ASSERT_EQ(KXFilterSetupModels(g->filter), 0);
    // The store's calls under the control mutex, as the input and the worker
    // make them.
    mirvo::ControlLock lock(c.GetMutex());
    GnssrSSRGenEpoch* e = nullptr;
    int32_t slot = -1;
    ASSERT_EQ(c.GetEpoch(kSec, kWeek, 0, &e, &slot), 0);
    ASSERT_NE(e, nullptr);
    const GnssrSSRGenKey key{GnssrSSRGenEpochNumber(kSec, 5, 0), 0, {}};
    const GnssrSSRGenClock clock{key, 7, {-0.2184, 0.0, 0.0}};
    ASSERT_EQ(GnssrSSRGenAddClock(g, e, 0, 2, &clock), 0);
    const double bias[2] = {1.25, -2.5};  // G02, first signal of L1 and of L2
    for (int f = 0; f < 2; ++f) {
        const GnssrSSRGenCodeBias cb{key, bias[f]};
        ASSERT_EQ(GnssrSSRGenAddCodeBias(g, e, 0, 2, f, 0, &cb), 0);
    }
    GnssrSSRGenMergedEpoch* merged = nullptr;
    ASSERT_EQ(GnssrSSRGenCollectEpoch(g, 0, nullptr, 0, nullptr, kWeek, kSec, &merged, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(g, kWeek, merged, nullptr, nullptr, nullptr, kSec), 0);
    GnssrSSRGenFreeMergedEpoch(&merged);
    KXStates* s = g->filter->states;
    auto value = [&](int32_t set) {
        const KXStateSet* p = set > 0 ? KXStatesGetSet(s, uint32_t(set)) : nullptr;
        return (p && p->first > 0 && s->X) ? s->X[p->first - 1] : -999.0;
    };
    EXPECT_DOUBLE_EQ(value(KXFilterGetSatClockId(g->filter, 0, 1)), -0.2184);
    for (int f = 0; f < 2; ++f) EXPECT_DOUBLE_EQ(value(KXFilterGetSatCodeBiasId(g->filter, 0, 1, f, 0)), bias[f]) << f;
}

TEST(SsrGenCtl, ContinuousInputTimeFollowsGapsUpToTheMaximum) {
    struct Case {
        double gap;  // s after the previous input
        int maxGap;
        bool advances;
    };
    // clang-format off
    const Case cases[] = {
        {30.0, 30, true},  {31.0, 30, false}, {30.4, 30, true}, {30.5, 30, false},
        {-5.0, 30, true},  {500.0, 1, true},  {500.0, 0, true}, {604800.0 + 10, 30, false},
    };
    // clang-format on
    for (const Case& k : cases) {
        MirvoSsrGenCtl c;
        const GpsTime first{2300, 604790.0};
        c.SetLastInputTimeLocked(first, k.maxGap);
        GpsTime cont;
        c.GetInputTime(&cont, true);
        EXPECT_EQ(cont.week, k.maxGap <= 1 ? 2300 : -1);
        GpsTime next = first;
        next.sec += k.gap;
        next.Normalise();
        c.SetLastInputTimeLocked(next, k.maxGap);
        GpsTime latest;
        c.GetInputTime(&latest, false);
        c.GetInputTime(&cont, true);
        EXPECT_EQ(latest.week, next.week);
        EXPECT_DOUBLE_EQ(latest.sec, next.sec);
        // The first input has no predecessor within the gap.
        const GpsTime want = k.advances ? next : GpsTime{};
        EXPECT_EQ(cont.week, want.week) << k.gap << " " << k.maxGap;
        EXPECT_DOUBLE_EQ(cont.sec, want.sec) << k.gap << " " << k.maxGap;
    }
}

TEST(SsrGenCtl, GroupIndexFloorsTheTimeAndTakesTheFirstMatchingGroup) {
    MirvoSsrGenCtl c;
    const uint32_t types[] = {mirvo::SSR_ST_CLOCK};
    {
        mirvo::ControlLock lock(c.GetMutex());
        ASSERT_EQ(c.AddGroup(30, 15, 0, types), 0);  // index 0
        ASSERT_EQ(c.AddGroup(30, 0, 0, types), 0);   // index 1
        ASSERT_EQ(c.AddGroup(30, 0, 1, types), 0);   // index 2: same timing, never first
        ASSERT_EQ(c.AddGroup(5, 0, 0, types), 0);    // index 3
    }
    struct Case {
        uint32_t interval;
        double t;
        int rc;
        int32_t issue;
        int32_t group;
        int32_t epoch;
    };
    // clang-format off
    const Case cases[] = {
        {30, 60.0,   0, 60, 1, 2},
        {30, 59.9,   0, 60, 1, 2},       // within 0.1 s before counts as the second
        {30, 59.8,  -1, 59, 0, 0},       // 0.2 s before is the second before
        {30, 45.0,   0, 45, 0, 1},
        {30, -15.0,  0, -15, 0, 20159},  // below the offset: counted from the week's end
        {5,  604805.0, 0, 604805, 3, 120961},
        {10, 60.0,  -1, 60, 0, 0},       // no group of that interval
    };
    // clang-format on
    for (const Case& k : cases) {
        int32_t issue = 0, idx = -1;
        GnssrSSRGenGroup* g = reinterpret_cast<GnssrSSRGenGroup*>(1);
        mirvo::SsrGroupEpochRef ref;
        EXPECT_EQ(c.GetGroupIdx(k.interval, &issue, &idx, &g, &ref, k.t), k.rc) << k.t;
        EXPECT_EQ(issue, k.issue) << k.t;
        EXPECT_EQ(idx, k.group) << k.t;
        if (k.rc == 0) {
            EXPECT_EQ(g, c.GetSsrGenControl()->groups[k.group]);
            EXPECT_EQ(ref.epoch, k.epoch) << k.t;
            EXPECT_EQ(ref.group, k.group);
        } else {
            EXPECT_EQ(g, nullptr);
        }
    }
    // A debug line only with the debug flags.
    testing::internal::CaptureStderr();
    int32_t issue = 0, idx = 0;
    GnssrSSRGenGroup* g = nullptr;
    c.GetGroupIdx(10, &issue, &idx, &g, nullptr, 60.0);
    c.SetDebugFlags(1);
    c.GetGroupIdx(10, &issue, &idx, &g, nullptr, 60.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DBG: Warning, did not found SSR group Idx, itime=60, interval=10\n");
}

TEST(SsrGenCtl, EpochSlotIsFoundAgainWithoutBeingCleared) {
    MirvoSsrGenCtl c;
    add_groups(c);
    mirvo::ControlLock lock(c.GetMutex());
    GnssrSSRGenEpoch* e = nullptr;
    int32_t slot = -1;
    ASSERT_EQ(c.GetEpoch(60, 2300, 0, &e, &slot), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(slot, 0);
    e->clock_present = 1;
    GnssrSSRGenEpoch* again = nullptr;
    c.GetEpoch(60, 2300, 0, &again, &slot);
    EXPECT_EQ(again, e);
    EXPECT_EQ(again->clock_present, 1);
    c.GetEpoch(90, 2300, 0, &again, &slot);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(again->clock_present, 0);
    // A group the store does not have gives no slot.
    c.GetEpoch(60, 2300, 9, &again, &slot);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(again, nullptr);
}

// The 3-slot ring keeps the newest epochs of its group: once full, an epoch
// older than the one whose slot it would take is refused and every held
// epoch keeps its states; an epoch between the held ones takes the oldest
// slot; an epoch more than 900 s older means the stream's time was reset.
TEST(SsrGenCtl, LateEpochNeverEvictsANewerOne) {
    struct Case {
        const char* what;
        int first;  // the held epochs: first, first + 60, first + 120 of week 2300
        int week, sec;
        bool taken;
        std::vector<int> held;  // found with their states afterwards
    };
    const Case cases[] = {
        {"older than every held epoch", 60, 2300, 30, false, {60, 120, 180}},
        {"one second before the oldest", 60, 2300, 59, false, {60, 120, 180}},
        {"between the oldest and the next", 60, 2300, 90, true, {120, 180}},
        {"newer than every held epoch", 60, 2300, 210, true, {120, 180}},
        {"900 s before, across the week", 60, 2299, 604800 - 840, false, {60, 120, 180}},
        {"more than 900 s before: a reset", 1020, 2300, 60, true, {1080, 1140}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MirvoSsrGenCtl c;
        add_groups(c);
        c.SetDebugFlags(1);
        mirvo::ControlLock lock(c.GetMutex());
        for (int sec : {k.first, k.first + 60, k.first + 120}) fill(c, 2300, sec);
        int32_t slot = 7;
        GnssrSSRGenEpoch* e = nullptr;
        testing::internal::CaptureStderr();
        ASSERT_EQ(c.GetEpoch(k.sec, k.week, 0, &e, &slot), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e != nullptr, k.taken);
        EXPECT_EQ(slot >= 0, k.taken);
        EXPECT_EQ(err, k.taken ? ""
                               : "DBG: late epoch " + std::to_string(k.week) + "," + std::to_string(k.sec) +
                                     " of group 0 refused, its slot holds 2300," + std::to_string(k.first) + "\n");
        if (k.taken) {
            EXPECT_EQ(e->clock_present, 0) << "a new slot starts cleared";
        }
        for (int sec : k.held) {
            GnssrSSRGenEpoch* h = nullptr;
            int32_t hs = -1;
            c.GetEpoch(sec, 2300, 0, &h, &hs);
            ASSERT_NE(h, nullptr) << sec;
            EXPECT_EQ(h->clock_present, 1) << sec << " kept its states";
        }
    }
}

TEST(SsrGenCtl, CompletenessRuleRecordsTheNewestCompleteEpoch) {
    MirvoSsrGenCtl c;
    add_groups(c);
    mirvo::ControlLock lock(c.GetMutex());

    // Missing orbit: incomplete, nothing recorded.
    fill(c, 2300, 60, true, true, false);
    c.CheckEpochComplete(GpsTime{2300, 60.0}, true);
    EXPECT_EQ(c.GetExaminedEpochTime().sec, 60.0);
    lock.unlock();
    EXPECT_EQ(complete_of(c).week, -1);
    lock.lock();

    // Complete, with its line.
    fill(c, 2300, 60);
    testing::internal::CaptureStderr();
    c.CheckEpochComplete(GpsTime{2300, 60.7}, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: new complete epoch: 2300,60.000, num_filled=1\n");
    EXPECT_TRUE(c.HasUsableStates());
    EXPECT_FALSE(c.UsesRegSvIono());
    lock.unlock();
    EXPECT_EQ(complete_of(c).week, 2300);
    EXPECT_EQ(complete_of(c).sec, 60.0);
    lock.lock();

    // Without the check only the examined time moves.
    c.CheckEpochComplete(GpsTime{2300, 90.0}, false);
    EXPECT_EQ(c.GetExaminedEpochTime().sec, 90.0);

    // An incomplete later epoch with the same required components leaves the
    // record alone.
    fill(c, 2300, 90, true, false);
    c.CheckEpochComplete(GpsTime{2300, 90.0}, true);
    lock.unlock();
    EXPECT_EQ(complete_of(c).sec, 60.0);
    lock.lock();

    // Seconds beyond the week go into the next week.
    c.SetQuiet(true);
    fill(c, 2300, 604830);
    testing::internal::CaptureStderr();
    c.CheckEpochComplete(GpsTime{2300, 604830.0}, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    lock.unlock();
    EXPECT_EQ(complete_of(c).week, 2301);
    EXPECT_EQ(complete_of(c).sec, 30.0);
}

TEST(SsrGenCtl, LateCompletionDoesNotMoveTheNewestCompleteEpochBack) {
    MirvoSsrGenCtl c;
    c.SetQuiet(true);
    add_groups(c);
    mirvo::ControlLock lock(c.GetMutex());
    fill(c, 2300, 1020);
    c.CheckEpochComplete(GpsTime{2300, 1020.0}, true);
    // 990 s: one epoch late; 120 s: exactly 900 s before; both left alone.
    for (int late : {990, 120}) {
        fill(c, 2300, late);
        c.CheckEpochComplete(GpsTime{2300, static_cast<double>(late)}, true);
        lock.unlock();
        EXPECT_EQ(complete_of(c).sec, 1020.0) << late;
        lock.lock();
    }
    // More than 900 s earlier: the stream's time was reset, it replaces.
    fill(c, 2300, 90);
    c.CheckEpochComplete(GpsTime{2300, 90.0}, true);
    lock.unlock();
    EXPECT_EQ(complete_of(c).sec, 90.0);
    lock.lock();
    // Across the week boundary: 604770 of the week before is 60 s late.
    fill(c, 2300, 30);
    c.CheckEpochComplete(GpsTime{2301, 30.0}, true);
    fill(c, 2300, 604770);
    c.CheckEpochComplete(GpsTime{2300, 604770.0}, true);
    lock.unlock();
    EXPECT_EQ(complete_of(c).week, 2301);
    EXPECT_EQ(complete_of(c).sec, 30.0);
}

TEST(SsrGenCtl, EpochWithoutIonoOrTropoKindIsIncompleteAndANewMaskClearsTheRecord) {
    struct Case {
        bool iono, tropo;
        const char* line;
    };
    const Case cases[] = {
        {false, true, "DBG: states have neither RegSvIono, nor GrdSvIono, so incomplete\n"},
        {true, false, "DBG: states have neither RegTropo, nor GrdTropo, so incomplete\n"},
        {false, false, "DBG: states have neither RegSvIono, nor GrdSvIono, so incomplete\n"},
    };
    for (const Case& k : cases) {
        MirvoSsrGenCtl c;
        add_groups(c, k.iono, k.tropo);
        mirvo::ControlLock lock(c.GetMutex());
        fill(c, 2300, 60, k.iono, k.tropo);
        testing::internal::CaptureStderr();
        c.CheckEpochComplete(GpsTime{2300, 60.0}, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
        c.SetQuiet(true);
        testing::internal::CaptureStderr();
        c.CheckEpochComplete(GpsTime{2300, 60.0}, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        lock.unlock();
        EXPECT_EQ(complete_of(c).week, -1);
    }

    // A recorded epoch stays through an incomplete one with the same mask,
    // and goes when the group definitions change the mask.
    MirvoSsrGenCtl c;
    c.SetQuiet(true);
    add_groups(c);
    mirvo::ControlLock lock(c.GetMutex());
    fill(c, 2300, 60);
    c.CheckEpochComplete(GpsTime{2300, 60.0}, true);
    const uint32_t types[] = {mirvo::SSR_ST_REG_SV_IONO};
    ASSERT_EQ(c.AddGroup(60, 0, 0, types), 0);
    c.CheckEpochComplete(GpsTime{2300, 90.0}, true);
    lock.unlock();
    EXPECT_EQ(complete_of(c).week, -1);
}

TEST(SsrGenCtl, StreamFlagsAndDegradedMode) {
    TeskSsrGenCtl c;
    c.SetForcedDegraded(false);
    EXPECT_FALSE(c.IsDegraded());
    c.SetForcedDegraded(true);
    EXPECT_TRUE(c.IsDegraded());
    EXPECT_TRUE(c.IsDegradedForced());
    c.SetForcedDegraded(false);
    EXPECT_TRUE(c.IsDegraded());
    EXPECT_FALSE(c.IsDegradedForced());
    c.SetStreamIds(7, 12);
    c.SetLBandInput(true);
    EXPECT_EQ(c.GetProviderId(), 7);
    EXPECT_EQ(c.GetStreamId(), 12);
    EXPECT_TRUE(c.IsLBandInput());
    EXPECT_EQ(c.SetRequiredAtxSvMode(3), 0);
    EXPECT_EQ(c.GetRequiredAtxSvMode(), 3);

    // Only regional SV iono required: never usable, whatever the degraded flag.
    MirvoSsrGenCtl r;
    r.SetQuiet(true);
    {
        mirvo::ControlLock lock(r.GetMutex());
        const uint32_t t1[] = {mirvo::SSR_ST_CLOCK, mirvo::SSR_ST_REG_SV_IONO, mirvo::SSR_ST_REG_TROPO};
        ASSERT_EQ(r.AddGroup(30, 0, 0, t1), 0);
        GnssrSSRGenEpoch* e = nullptr;
        int32_t slot = 0;
        r.GetEpoch(60, 2300, 0, &e, &slot);
        e->clock_present = e->sv_regional_iono_present = e->regional_tropo_present = 1;
        r.CheckEpochComplete(GpsTime{2300, 60.0}, true);
    }
    EXPECT_EQ(complete_of(r).sec, 60.0);
    EXPECT_TRUE(r.UsesRegSvIono());
    EXPECT_FALSE(r.HasUsableStates());
}

TEST(SsrGenCtl, ResidualSetEntriesAndBounds) {
    mirvo::SsrNetResidualsSet s;
    EXPECT_EQ(s.tropo.size(), 3u);
    for (int i : {-1, 3, 100}) EXPECT_EQ(s.At(i), nullptr) << i;
    for (int i : {0, 1, 2}) ASSERT_EQ(s.At(i), &s.tropo[static_cast<size_t>(i)]);
    EXPECT_EQ(s.Find(2, 5), nullptr);
    s.sats[mirvo::SsrNetResidualsSet::SatKey(2, 5)].valid = 1;
    ASSERT_NE(s.Find(2, 5), nullptr);
    EXPECT_EQ(s.Find(2, 5)->time.week, -1);
    s.At(1)->valid = 1;
    s.Clear();
    EXPECT_EQ(s.Find(2, 5)->valid, 0);  // entries stay, only marked invalid
    EXPECT_EQ(s.At(1)->valid, 0);
    mirvo::MirvoSsrGenCtl c;
    EXPECT_EQ(c.GetNetResidualsSet(1), nullptr);
}

// The input side works under each mutex in turn while readers take each
// one; TSan (scripts/tsan) reports lock-order inversions and races on the
// unlocked stream fields.
TEST(SsrGenCtl, InputAndWorkerThreadsShareTheControl) {
    TeskSsrGenCtl c;
    c.SetQuiet(true);
    add_groups(c);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        int seen = 0;
        while (!stop.load()) {
            GpsTime t;
            c.GetCompleteEpochTime(&t);
            c.GetInputTime(&t, true);
            mirvo::TeskGroupTiming timing;
            c.GetIonoGridTiming(0, &timing);
            seen += c.HasUsableStates() + c.IsDegraded() + c.UsesRegSvIono() + c.IsLBandInput();
            seen += c.GetStreamId() + c.GetProviderId();
            mirvo::ControlLock lock(c.GetMutex());
            c.GetNetResidualsSet(0);
            c.GetCurrentRegionId();
        }
        (void)seen;
    });
    for (int k = 0; k < 300; ++k) {
        const int sec = 30 * (k + 1);
        {
            mirvo::ControlLock lock(c.GetMutex());
            fill(c, 2300, sec);
            c.CheckEpochComplete(GpsTime{2300, static_cast<double>(sec)}, true);
            c.SetLastInputTime(GpsTime{2300, static_cast<double>(sec)}, 30);
        }
        const uint16_t ids[] = {0};
        c.SetIdTimings(3, ids, mirvo::TeskGroupTiming{30, 0, 0});
        c.SetStreamIds(1, k);
        c.SetForcedDegraded(k == 299);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(complete_of(c).sec, 9000.0);
    EXPECT_TRUE(c.IsDegraded());
}

// The control mutex is the generation store's owner lock: a store call
// without it is reported by the verifying build's check, one with it is not,
// and the mutex held by one thread is not held by another.
TEST(SsrGenCtlLock, TheControlMutexIsTheStoresOwnerLock) {
    obsgen_testing::ShortcutReports reports;
    MirvoSsrGenCtl c;
    GnssrSSRGenGridPoint p{};
    p.site = 1;
    EXPECT_EQ(GnssrSSRGenSetGrid(c.GetSsrGenControl(), &p), 0);
    EXPECT_EQ(reports.got, std::vector<std::string>{
                               "generator lock: GnssrSSRGenSetGrid called without the generator's control lock"});
    reports.got.clear();
    EXPECT_FALSE(c.GetMutex().HeldByThisThread());
    {
        mirvo::ControlLock lock(c.GetMutex());
        EXPECT_TRUE(c.GetMutex().HeldByThisThread());
        p.lat = 0.8;
        EXPECT_EQ(GnssrSSRGenSetGrid(c.GetSsrGenControl(), &p), 0);
        std::thread([&] { EXPECT_FALSE(c.GetMutex().HeldByThisThread()); }).join();
    }
    EXPECT_FALSE(c.GetMutex().HeldByThisThread());
    EXPECT_EQ(reports.got, std::vector<std::string>{});
}
