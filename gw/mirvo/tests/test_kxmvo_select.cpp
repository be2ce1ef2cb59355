/*
 * Checks how ChooseSsrGenCandidate picks one generator control from candidates that each have an
 * age and usable, degraded and L-band flags. It also checks how the KXMVO worker applies that
 * choice to the controls registered in its runtime. A table drives the rule cases: each row
 * becomes a list of candidates, goes through the chooser with the row's maximum age, and is
 * compared on return code, chosen index and maximum prediction. A separate test flips the third
 * argument and shows that this changes both the choice and the prediction. The worker test adds
 * fake controls to the fixture's runtime and removes them again before it ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_kxmvo_select.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

enum Kind { U, O, D, L, LD };  // usable, other, degraded, L-band, L-band degraded

// Only U sets usable; D and LD set degraded, L and LD set lband, and O leaves all three false, so
// the chooser sees five distinct flag combinations.
SsrGenCandidate cand(Kind k, double age) {
    SsrGenCandidate c;
    c.age = age;
    c.usable = k == U;
    c.degraded = k == D || k == LD;
    c.lband = k == L || k == LD;
    return c;
}

struct Case {
    const char* what;
    std::vector<std::pair<Kind, double>> cands;
    int expected;  // index, -1 none
    // Read only when a candidate is chosen; rows expecting -1 carry 0 here.
    double maxPrediction;
    // Only the last four rows override this, with 30, and in those rows the expected maxPrediction
    // drops to 85 or 80.
    double maxa = 120.0;
};

TEST(KxmvoSelect, RulesAndSummary) {
    // clang-format off
    const std::vector<Case> cases = {
        {"nothing",                         {},                         -1, 0},
        {"single usable within 75",         {{U, 75}},                  0, 120},
        {"single usable older",             {{U, 75.5}},                -1, 0},
        {"single other within 75",          {{O, 74}},                  0, 120},
        {"single degraded within 75",       {{D, 75}},                  0, 120},
        {"single degraded older",           {{D, 76}},                  -1, 0},
        {"single L-band within 75",         {{L, 75}},                  0, 120},
        {"single L-band older",             {{L, 80}},                  -1, 0},
        {"usable 72 vs other 20",           {{U, 72}, {O, 20}},         1, 120},
        {"usable 70 vs other 20",           {{U, 70}, {O, 20}},         0, 120},
        {"usable 74 vs other 80",           {{U, 74}, {O, 80}},         0, 120},
        {"usable 80 vs other 74",           {{U, 80}, {O, 74}},         1, 120},
        {"usable 75 vs degraded 10",        {{U, 75}, {D, 10}},         0, 120},
        {"usable 76 vs degraded 10",        {{U, 76}, {D, 10}},         1, 120},
        {"other 75 vs degraded 10",         {{O, 75}, {D, 10}},         0, 120},
        {"other 76 vs degraded 10",         {{O, 76}, {D, 10}},         1, 120},
        {"L-band 60 vs usable 65",          {{L, 60}, {U, 65}},         1, 120},
        {"L-band 60 vs usable 72",          {{L, 60}, {U, 72}},         0, 120},
        {"L-band 80 vs usable 74",          {{L, 80}, {U, 74}},         1, 120},
        {"L-band 60 vs other 65",           {{L, 60}, {O, 65}},         1, 120},
        {"L-band 60 vs other 72",           {{L, 60}, {O, 72}},         0, 120},
        {"L-band 80 vs other 74",           {{L, 80}, {O, 74}},         1, 120},
        {"marked L-band 60 vs usable 75",   {{LD, 60}, {U, 75}},        1, 120},
        {"marked L-band 60 vs usable 76",   {{LD, 60}, {U, 76}},        0, 120},
        {"marked L-band 60 vs other 75",    {{LD, 60}, {O, 75}},        1, 120},
        {"marked L-band 60 vs other 76",    {{LD, 60}, {O, 76}},        0, 120},
        {"L-band 75 vs degraded 10",        {{L, 75}, {D, 10}},         0, 120},
        {"L-band 76 vs degraded 10",        {{L, 76}, {D, 10}},         1, 120},
        {"marked L-band 30 vs degraded 40", {{LD, 30}, {D, 40}},        1, 120},
        {"marked L-band 30 vs degraded 46", {{LD, 30}, {D, 46}},        0, 120},
        {"marked L-band 70 vs degraded 55", {{LD, 70}, {D, 55}},        1, 120},
        {"marked L-band 80 vs degraded 75", {{LD, 80}, {D, 75}},        1, 120},
        {"equal usable ages: first wins",   {{U, 30}, {U, 30}},         0, 120},
        {"younger usable later in list",    {{U, 30}, {U, 20}},         1, 120},
        {"-maxa 30: single usable 50",      {{U, 50}},                  0, 85, 30},
        {"-maxa 30: usable 60 vs other 50", {{U, 60}, {O, 50}},         0, 80, 30},
        {"-maxa 30: single L-band 50",      {{L, 50}},                  0, 85, 30},
        {"-maxa 30: other 50 vs degraded",  {{O, 50}, {D, 10}},         0, 85, 30},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<SsrGenCandidate> v;
        for (auto [k, a] : c.cands) v.push_back(cand(k, a));
        SsrGenChoice ch;
        // The false third argument keeps every row under the rules that ProviderThresholds
        // contrasts with true.
        const int rc = ChooseSsrGenCandidate(v, c.maxa, false, &ch);
        if (c.expected < 0) {
            EXPECT_EQ(rc, 1) << c.what;
            continue;
        }
        // ASSERT ends the whole test on a wrong return code, so ch is never read after a failed
        // choice.
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(ch.index, c.expected) << c.what;
        EXPECT_DOUBLE_EQ(ch.maxPrediction, c.maxPrediction) << c.what;
    }
}

TEST(KxmvoSelect, ProviderThresholds) {
    std::vector<SsrGenCandidate> v = {cand(U, 400), cand(O, 60)};
    SsrGenChoice ch;
    // With true, the usable candidate at 400 s beats the other one at 60 s and the limit becomes
    // 430; with false on the same list, the other candidate wins.
    ASSERT_EQ(ChooseSsrGenCandidate(v, 120, true, &ch), 0);
    EXPECT_EQ(ch.index, 0);
    EXPECT_DOUBLE_EQ(ch.maxPrediction, 430);
    EXPECT_EQ(ChooseSsrGenCandidate(v, 120, false, &ch), 0);
    EXPECT_EQ(ch.index, 1);
    // A lone L-band candidate 1100 s old is still accepted with true, with a limit of 1210.
    v = {cand(L, 1100)};
    ASSERT_EQ(ChooseSsrGenCandidate(v, 120, true, &ch), 0);
    EXPECT_DOUBLE_EQ(ch.maxPrediction, 1210);
}

// A generator control whose times and flags the test sets.
class FakeGen : public MirvoSsrGenCtl {
public:
    // The completion time and the continuous-input time are both set to complete, so the chooser
    // sees one time for both.
    FakeGen(GpsTime complete, bool usable) : usable_(usable) {
        complete_ = complete;
        continuousInput_ = complete;
    }
    bool HasUsableStates() override { return usable_; }
    bool IsDegraded() override { return false; }

private:
    bool usable_;
};

using KxmvoSelectWorker = WorkerFixture<MirvoThreadKXMVO>;

TEST_F(KxmvoSelectWorker, ChoosesFromTheRuntimesControls) {
    MirvoThreadKXMVO& w = Make();
    // a and b complete at 990 s of the same week, which is 10 s before this epoch and well inside
    // the 75 s the rule table accepts for a lone usable candidate.
    const GpsTime e{2200, 1000.0};
    SsrGenCtlInfo info;
    // With no controls in the runtime, the selection returns 1 and leaves nothing chosen.
    EXPECT_EQ(w.SelectSsrGenCtl(0, e, &info), 1);
    EXPECT_FALSE(w.ChosenSsrGenCtl());

    // This control stays usable, so only its week of -1 can keep it from being chosen.
    auto never = std::make_shared<FakeGen>(GpsTime{-1, 0.0}, true);
    auto a = std::make_shared<FakeGen>(GpsTime{2200, 990.0}, true);
    auto b = std::make_shared<FakeGen>(GpsTime{2200, 990.0}, true);
    // Only a gets stream ids, so the info checks below also show which control was chosen.
    a->SetStreamIds(7, 9);
    rt->AddInstance(never);
    rt->AddInstance(a);
    rt->AddInstance(b);
    ASSERT_EQ(w.SelectSsrGenCtl(0, e, &info), 0);
    EXPECT_EQ(w.ChosenSsrGenCtl(), a);  // equal ages: the earlier in the list
    // This is the same 120 the rule table expects for young candidates.
    EXPECT_DOUBLE_EQ(w.MaxPrediction(), 120);
    EXPECT_EQ(info.providerId, 7);
    EXPECT_EQ(info.streamId, 9);

    rt->RemoveInstance(a);
    rt->RemoveInstance(b);
    EXPECT_EQ(w.SelectSsrGenCtl(0, e, &info), 1);  // week -1 is never chosen
    EXPECT_FALSE(w.ChosenSsrGenCtl());
    // Removing the last fake leaves the runtime with none of the test's controls.
    rt->RemoveInstance(never);
}

}  // namespace
}  // namespace mirvo
