#include "mirvo/mirvo_kxmvo.h"

#include <exception>

#include "mirvo/mirvo_runtime.h"

namespace mirvo {

MirvoThreadKXMVO::MirvoThreadKXMVO(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts)
    : MirvoThread(runtime, opts) {}

MirvoThreadKXMVO::~MirvoThreadKXMVO() = default;

int MirvoThreadKXMVO::ThreadFuncSetup() { return 0; }

int MirvoThreadKXMVO::ThreadFuncDoConv(GpsTime /*t*/, std::shared_ptr<RtcmEpoch>& out) {
    out.reset();
    return 0;
}

int MirvoThreadKXMVO::Entry(void* arg) { return static_cast<MirvoThreadKXMVO*>(arg)->ThreadFuncApi(); }

TLWThreadFunc MirvoThreadKXMVO::GetThreadEntry() { return &Entry; }

int MirvoThreadKXMVO::ThreadFunc() {
    int rc = 0;
    try {
        rc = MirvoThread::ThreadFunc();
    } catch (...) {
        endedOnItsOwn_ = true;
        throw;
    }
    if (rc != 0 || (runtime_ && runtime_->IsRunning())) endedOnItsOwn_ = true;
    return rc;
}

}  // namespace mirvo
