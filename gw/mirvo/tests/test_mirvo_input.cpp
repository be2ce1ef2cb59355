// Input channel threads: launch and release, the end after a configuration
// error, and the connect/read/reconnect loop against scripted loopback
// casters under the service clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "input_standins.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"

using inputtest::CountingInput;
using inputtest::StandinParts;
using mirvo::MirvoOpts;
using mirvo::MirvoRuntime;

namespace {

// Waits (real time, bounded) until pred holds.
template <typename P>
bool WaitFor(P pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct InputChannel : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    std::shared_ptr<StandinParts> parts = std::make_shared<StandinParts>();
    std::shared_ptr<CountingInput> ch;

    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
        opts.quiet = 1;
        opts.rfixSet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        if (ch) Stop();
        ch.reset();
        rt->SetTickSource(nullptr);
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // Starts a channel whose thread holds the only running reference, so
    // IsLaunched tells whether the thread still runs.
    void Start(int kind = 0) {
        ch = std::make_shared<CountingInput>(rt, opts, parts);
        ch->SetInputKind(kind);
        ch->SetSelfRef(ch);
        ASSERT_EQ(ch->Launch(), 0);
        ch->ReleaseSelfRef();
    }
    bool Ended(int ms = 5000) {
        return WaitFor([this] { return !ch->IsLaunched(); }, ms);
    }
    void Stop() {
        ch->StopThreadApi();
        EXPECT_TRUE(Ended());
        rt->SetTickSource(nullptr);
        rt->JoinWaitThreads(5000);
    }
};

TEST_F(InputChannel, AddressTheFacadeRefusesEndsTheThreadWithItsErrorLine) {
    opts.srcAddr = "";
    testing::internal::CaptureStderr();
    Start();
    ASSERT_TRUE(Ended());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("DBG: launched Rtcm3InputThread thread, tid="), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Rtcm3InputThread failed to create Condev '', rc=-1\n"), std::string::npos) << out;
    EXPECT_EQ(rt->JoinWaitThreads(5000), 0);
    // Without a running thread Release deletes the object; with its self
    // reference it only drops that.
    auto* raw = new CountingInput(rt, opts, parts);
    EXPECT_FALSE(raw->IsLaunched());
    raw->Release();
    ch->SetSelfRef(ch);
    EXPECT_TRUE(ch->IsLaunched());
    EXPECT_TRUE(ch->ReleaseSelfRef());
    EXPECT_FALSE(ch->ReleaseSelfRef());
}

}  // namespace
