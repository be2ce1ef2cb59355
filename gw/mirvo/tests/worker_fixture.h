// A runtime and one worker of the test's derived type W, made from the
// fixture's options in API mode (no rover connection needed); construction
// texts stay out of the test's output.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"

namespace mirvo {

template <typename W>
struct WorkerFixture : testing::Test {
    std::shared_ptr<MirvoRuntime> rt;
    MirvoOpts opts;
    std::unique_ptr<W> w;

    void SetUp() override {
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        LoadLeapSecExpiry();  // its one-time line stays out of the checked output
        testing::internal::GetCapturedStderr();
        opts.apiMode = 1;
        opts.quiet = 1;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        w.reset();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    W& Make() {
        testing::internal::CaptureStderr();
        w = std::make_unique<W>(rt, opts);
        testing::internal::GetCapturedStderr();
        return *w;
    }
};

}  // namespace mirvo
