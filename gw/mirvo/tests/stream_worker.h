// The observation worker fed by the synthetic test stream on one thread, for
// epoch-level tests and the benchmark of its conversion: the bytes of each
// stream epoch go to an input channel with the program's TESK decoder (its
// SSR generator control and the runtime's ephemeris collection fill up as in
// the service), and the worker computes output epochs from them for the
// rover position given. No sockets, no threads, a manual service clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"
#include "sim_rover.h"
#include "synthetic_stream.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

class StreamWorker {
public:
    using Options = std::function<void(MirvoOpts&)>;

    // The stream of cfg (with its grid when grid is set; see SyntheticStream);
    // the worker's options (API mode, RTCM MSM output, quiet) changed by
    // `options`; the rover at `pos`.
    explicit StreamWorker(const teststream::SyntheticConfig& cfg, const Options& options = {},
                          RoverPosition pos = RoverPosition(), bool grid = false)
        : stream_(cfg, grid), next_(cfg.start), pos_(pos) {
        StdQuiet quiet;
        runtime_ = MirvoRuntime::GetInstance(true);
        runtime_->SetTickSource(&TLWClockTickMs);
        LoadLeapSecExpiry();
        MirvoOpts in;
        in.quiet = 1;
        input_ = std::make_unique<Rtcm3InputThread>(runtime_, in, std::make_shared<Rtcm3InputParts>());
        opts_.apiMode = 1;
        opts_.quiet = 1;
        opts_.rtcmEnabled = 1;
        opts_.rtcmMsm = 1;
        if (options) options(opts_);
        worker_ = std::make_unique<MirvoThreadKXMVO>(runtime_, opts_);
    }
    ~StreamWorker() {
        StdQuiet quiet;
        worker_.reset();
        input_.reset();
        runtime_->SetTickSource(nullptr);
        runtime_.reset();
        MirvoRuntime::ReleaseInstance();
    }
    StreamWorker(const StreamWorker&) = delete;
    StreamWorker& operator=(const StreamWorker&) = delete;

    bool ok() const { return stream_.ok() && worker_ != nullptr; }
    int week() const { return stream_.cfg.week; }
    MirvoThreadKXMVO& worker() { return *worker_; }
    MirvoRuntime& runtime() { return *runtime_; }
    const MirvoOpts& options() const { return opts_; }

    // Hands the channel every stream epoch from the next one up to sow, each
    // while the rover's time reads that epoch's. 0, or the first failure.
    int FeedTo(double sow) {
        StdQuiet quiet;
        for (; next_ <= sow; next_ += 1.0) {
            clock_.Advance(1000);
            std::vector<uint8_t> bytes;
            if (stream_.stream->Epoch(next_, &bytes) != 0) return -1;
            const GpsTime t{week(), next_};
            runtime_->SetCurrentGpsTime(&t);
            if (input_->ProcessRawInput(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) return -2;
        }
        return 0;
    }
    // The worker's output epoch at sow, for the rover's position (the base
    // keeps the virtual reference position current from it).
    int Conv(double sow, std::shared_ptr<RtcmEpoch>& out) {
        const GpsTime t{week(), sow};
        worker_->UpdateVirtualRefPos(t, true, pos_.lat, pos_.lon, pos_.hgt);
        return worker_->ThreadFuncDoConv(t, out);
    }

private:
    TLWManualClock clock_{1000000};
    TLWClockScope scope_{&clock_};
    SyntheticStream stream_;
    double next_;
    RoverPosition pos_;
    std::shared_ptr<MirvoRuntime> runtime_;
    std::unique_ptr<Rtcm3InputThread> input_;
    MirvoOpts opts_;
    std::unique_ptr<MirvoThreadKXMVO> worker_;
};

}  // namespace mirvo
