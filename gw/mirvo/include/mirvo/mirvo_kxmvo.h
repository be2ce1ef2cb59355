// The service's observation worker: the worker base with the observation
// computation of the virtual reference station. The computation is not
// connected yet: every due epoch gives no output.
#pragma once

#include <atomic>
#include <memory>

#include "mirvo/mirvo_thread.h"

namespace mirvo {

class MirvoThreadKXMVO : public MirvoThread {
public:
    // Copies the options; throws std::runtime_error as the base does.
    MirvoThreadKXMVO(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts);
    ~MirvoThreadKXMVO() override;

    int ThreadFuncSetup() override;
    // 0 with no epoch.
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override;
    TLWThreadFunc GetThreadEntry() override;
    // Marks an end of the loop that nobody asked for (see EndedOnItsOwn).
    int ThreadFunc() override;

    // True once the worker's loop has ended while the service was still
    // running (set-up failure, exception, loop left on its own).
    bool EndedOnItsOwn() const { return endedOnItsOwn_; }

private:
    static int Entry(void* arg);
    std::atomic<bool> endedOnItsOwn_{false};
};

}  // namespace mirvo
