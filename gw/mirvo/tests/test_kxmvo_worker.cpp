/*
 * Tests the KXMVO observation worker through the shared worker fixture. It covers the station
 * descriptors and identifiers the worker builds, its static timing and aiding rules, and what
 * construction and setup put into its core. It also covers how conversion and the service end when
 * there is no control or the datum set-up fails. Options are set on the fixture before Make builds
 * the worker. The Worker subclass only adds Descriptor, which reads back the receiver text of the
 * virtual receiver's descriptor so each builder call can be checked against the text it leaves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "mirvo_thread_internal.h"
#include "obsgen/kxmvo_ctl.h"
#include "rtcm3/rtcm3_station.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

// Exposes the base's virtual receiver identity.
class Worker : public MirvoThreadKXMVO {
public:
    using MirvoThreadKXMVO::MirvoThreadKXMVO;
    // Returns an empty string when there is no virtual receiver or when the descriptor lookup
    // fails or gives null, so a missing descriptor fails the comparison rather than dereferencing
    // null.
    std::string Descriptor() {
        std::shared_ptr<RTCM_RCVANT_DESC> d;
        if (!in_->virtRcvr || in_->virtRcvr->GetRcvAntDesc(d) != 0 || !d) return {};
        return d->receiver;
    }
};

using KxmvoWorker = WorkerFixture<Worker>;

TEST_F(KxmvoWorker, DescriptorsAndIdentifiers) {
    opts.rtcmEnabled = 1;
    Worker& w = Make();
    struct Row {
        bool provider;
        int type;
        bool lband;
        bool ext;
        const char* text;
        int code;
    };
    // clang-format off
    const Row rows[] = {
        {false, 1, false, false, "SSR1 IP",              0},
        {false, 1, false, true,  "SSR1 IP Ext",          0},
        {false, 1, true,  false, "SSR2 LBR",             1100},
        {false, 1, true,  true,  "SSR2 LBR Ext",         1100},
        {false, 2, true,  true,  "SSR2 LBR Ext",         1100},
        {false, 2, false, false, "SSR2 IP",              1000},
        {false, 2, false, true,  "SSR2 IP Ext",          1000},
        {false, 3, true,  true,  "SSR3 LBR",             2100},
        {false, 3, false, false, "SSR3 IP",              2000},
        {true,  2, false, true,  "Zephra SSR2 IP Bridging", 1000},
        {true,  3, true,  false, "Zephra SSR3 LBR",      2100},
    };
    // clang-format on
    for (const Row& r : rows) {
        // Each row checks both the code the builder returns and the receiver text it leaves
        // behind; type 1 with L-band gives the same SSR2 LBR text and code 1100 as type 2.
        const int k = r.provider ? w.BuildStationDescriptorZephra(r.type, r.lband, r.ext)
                                 : w.BuildStationDescriptor(r.type, r.lband, r.ext);
        EXPECT_EQ(k, r.code) << r.text;
        EXPECT_EQ(w.Descriptor(), r.text);
    }
    // With base 0, the shown results stay between 1 and 99: 98 gives 99, 99 wraps to 1, and 4095
    // gives 37.
    EXPECT_EQ(MirvoThreadKXMVO::StationIdentifier(1000, 4095), 1095);
    EXPECT_EQ(MirvoThreadKXMVO::StationIdentifier(0, 4095), 37);
    EXPECT_EQ(MirvoThreadKXMVO::StationIdentifier(2100, 7), 2107);
    EXPECT_EQ(MirvoThreadKXMVO::StationIdentifier(0, 98), 99);
    EXPECT_EQ(MirvoThreadKXMVO::StationIdentifier(0, 99), 1);
    // 21.5 counts as extrapolated for types 1 and 2 but not for type 3; for type 1, 21.0 does not.
    EXPECT_FALSE(MirvoThreadKXMVO::IsExtrapolated(1, 21.0));
    EXPECT_TRUE(MirvoThreadKXMVO::IsExtrapolated(1, 21.5));
    EXPECT_TRUE(MirvoThreadKXMVO::IsExtrapolated(2, 21.5));
    EXPECT_FALSE(MirvoThreadKXMVO::IsExtrapolated(3, 21.5));
}

// In the aiding rows, a nonzero return code fails even with 6 of 6 aided, 4 of 7 aided fails while
// 5 of 7 passes, and 0 of 6 with code 0 passes.
TEST(KxmvoWorkerRules, AgeWindowAndAidingFailure) {
    // Minimum SSR age 5 s: an epoch 5 s before the states is served, 6 s not.
    EXPECT_TRUE(MirvoThreadKXMVO::InAgeWindow(-5.0, 120.0, 5.0));
    EXPECT_FALSE(MirvoThreadKXMVO::InAgeWindow(-6.0, 120.0, 5.0));
    // Both ends are inclusive: with a maximum of 120 and a minimum age of 5, -5 and 120 are in
    // while -6 and 120.5 are out.
    EXPECT_TRUE(MirvoThreadKXMVO::InAgeWindow(120.0, 120.0, 5.0));
    EXPECT_FALSE(MirvoThreadKXMVO::InAgeWindow(120.5, 120.0, 5.0));
    // clang-format off
    struct { int rc, aided, visited; bool failed; } rows[] = {
        {0, 4, 7, true}, {0, 5, 7, false}, {0, 0, 6, false}, {3, 6, 6, true},
    };
    // clang-format on
    for (const auto& r : rows)
        EXPECT_EQ(MirvoThreadKXMVO::IonoAidingFailed(r.rc, r.aided, r.visited), r.failed)
            << r.rc << " " << r.aided << "/" << r.visited;
}

TEST_F(KxmvoWorker, ConstructionSetsUpTheCore) {
    // Provider mode with no file name leaves the fetcher's file name as NONE and nameGiven at 0.
    opts.providerFlagA = 1;
    Worker& w = Make();
    KXMVOCtl& k = *w.Internal()->kxmvo;
    ASSERT_NE(k.ctl, nullptr);
    EXPECT_STREQ(k.ctl->sta_name, "mirvo");
    EXPECT_NE(k.ctl->sv_ants, nullptr);
    EXPECT_EQ(k.rcvrName, "ROVE");
    EXPECT_EQ(k.quiet, 1);
    ASSERT_TRUE(k.fetcher);
    EXPECT_EQ(k.fetcher->fileName, "NONE");  // provider mode without a file
    EXPECT_EQ(k.fetcher->nameGiven, 0);
    EXPECT_TRUE(w.Internal()->conv);
    EXPECT_EQ(w.Internal()->snapshot.week, -1);
}

TEST_F(KxmvoWorker, NoControlGivesOneAndNothing) {
    Worker& w = Make();
    // out starts non-null, so the test shows the call resets it when there is no control.
    std::shared_ptr<RtcmEpoch> out = std::make_shared<RtcmEpoch>();
    EXPECT_EQ(w.ThreadFuncDoConv(GpsTime{2200, 100.0}, out), 1);
    EXPECT_FALSE(out);
}

TEST_F(KxmvoWorker, DatumSetUpFailureEndsTheService) {
    opts.refDatumSet = 1;
    opts.refDatum = "ETRF2000";
    opts.ssrDatum = "ITRF2014";
    Worker& w = Make();
    // Stderr is captured to find the LoadDatumParameters error that produces -49.
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.ThreadFuncSetup(), -49);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: kxmvo->LoadDatumParameters(ITRF2014:ETRF2000) failed, rc=-104"), std::string::npos)
        << err;

    // The runtime is marked running first, so the test can show that the failing API call clears
    // it and records that the worker ended on its own.
    rt->SetRunning(true);
    testing::internal::CaptureStderr();
    EXPECT_NE(w.ThreadFuncApi(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rt->IsRunning());
    EXPECT_TRUE(w.EndedOnItsOwn());
}

TEST_F(KxmvoWorker, DgpNamesTheReceiver) {
    // With DGP on, setup renames the receiver to dgpName and sets site_kind to 1.
    opts.dgpEnabled = 1;
    opts.dgpName = "BASE";
    Worker& w = Make();
    EXPECT_EQ(w.ThreadFuncSetup(), 0);
    EXPECT_EQ(w.Internal()->kxmvo->rcvrName, "BASE");
    EXPECT_EQ(w.Internal()->kxmvo->ctl->site_kind, 1u);
}

}  // namespace
}  // namespace mirvo
