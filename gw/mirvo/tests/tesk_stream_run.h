// The synthetic TESK test stream (its broadcast sets and the encoder's
// messages) served to an input channel with the program's TESK decoder,
// stepped second by second on the service clock: on loopback TCP, or through
// a caster the test feeds. The harness of the decoder's end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_standins.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_entry.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "net_test_util.h"
#include "rtcm3/rtcm3_4090.h"
#include "system/tlw_sys_clock.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

namespace tesktest {

// Bytes the channel took in, by kind, and the complete epochs it reported.
struct ChannelCounter : mirvo::SsrInThreadCbApi {
    void OnSsrBytes(uint32_t count) override { tesk = count; }
    void OnEphBytes(uint32_t count) override { eph = count; }
    void OnSsrEpoch(uint32_t count) override { epochs += count; }
    std::atomic<uint32_t> tesk{0}, eph{0}, epochs{0};
};

inline bool wait_for(const std::function<bool()>& done, int ms) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The generator controls registered with the runtime.
inline std::vector<std::shared_ptr<mirvo::TeskSsrGenCtl>> controls(mirvo::MirvoRuntime& rt) {
    std::vector<std::shared_ptr<mirvo::MirvoInstanceObj>> list;
    rt.GetInstanceList(&list);
    std::vector<std::shared_ptr<mirvo::TeskSsrGenCtl>> out;
    for (auto& o : list)
        if (auto c = std::dynamic_pointer_cast<mirvo::TeskSsrGenCtl>(o)) out.push_back(c);
    return out;
}

// Occurrences of part in text.
inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The TESK message number of a 4090.7 frame, 0 for any other frame.
inline int tesk_number(const std::vector<uint8_t>& frame) {
    int sub = 0;
    if (RTCM_Get4090SubType(frame.data(), &sub) != 0 || sub != 7) return 0;
    for (int n = 1; n <= 25; ++n) {
        std::vector<uint8_t> in(frame), out(frame.size());
        BITBUF f{}, o{};
        int zero = 0;
        bitbuf_attach(in.data(), &zero, &zero, &f, static_cast<int>(in.size()) * 8);
        f.used = static_cast<int>(in.size()) * 8;
        bitbuf_attach(out.data(), &zero, &zero, &o, static_cast<int>(out.size()) * 8);
        if (RTCM_4090_7_TO_TESK(&o, &f, n) == 0) return n;
    }
    return 0;
}

// The RTCM 3 frames of the bytes, whole frames only.
inline std::vector<std::vector<uint8_t>> frames_of(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i + 6 <= bytes.size() && bytes[i] == 0xD3) {
        const size_t len = (static_cast<size_t>(bytes[i + 1] & 3) << 8 | bytes[i + 2]) + 6;
        if (i + len > bytes.size()) break;
        out.emplace_back(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + len));
        i += len;
    }
    return out;
}

// The stream's bytes without the frames of TESK message number drop.
inline std::vector<uint8_t> without_message(const std::vector<uint8_t>& bytes, int drop) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& f : frames_of(bytes))
        if (tesk_number(f) != drop) out.insert(out.end(), f.begin(), f.end());
    return out;
}

struct StreamRunConfig {
    double start = 35940.0;  // s of GPS week 2400
    double span = 60.0;      // the metadata IOD changes at start + span / 2
    bool sites = false;      // the stream also sends grid 1 of the synthetic sites (ZM013)
    uint64_t seed = 1;
};

// One stream, its runtime and its input channel. The test starts with
// RegisterProcessHooks, as the program does, and captures standard error
// from Start() until Finish().
class StreamRun {
public:
    // The synthetic stream.
    explicit StreamRun(const StreamRunConfig& c = {}) {
        cfg.start = c.start;
        cfg.span = c.span;
        cfg.seed = c.seed;
        syn = std::make_unique<teststream::Synthetic>(cfg);
        src = std::make_unique<teststream::SyntheticSource>(*syn);
        if (syn->status() != 0) return;
        std::vector<std::array<double, 3>> sites;
        if (c.sites)
            for (const teststream::GridSite& g : syn->grid()) sites.push_back({g.lat, g.lon, g.height});
        Make(
            *src, syn->ephemerides(), [this](double t) { return syn->MetadataIod(t); }, sites);
    }
    // Another fixture (its broadcast sets, one metadata IOD); leap: GPS - UTC
    // at its time.
    StreamRun(teststream::Fixture& f, Eph_Gnss_Ctls* ephs, int leap) : leap_(leap) {
        cfg.start = f.start();
        Make(f, ephs, [](double) { return 0; }, {});
    }
    ~StreamRun() { Finish(); }

    bool ok() const { return stream != nullptr; }
    int32_t week() const { return week_; }

    // Runtime and channel on the service clock at the stream's start. With
    // address empty the channel connects to a loopback listener of its own;
    // else to address (opts may name a mount point).
    bool Start(const std::string& address = "") {
        const int64_t unix = 315964800 + int64_t{week_} * 604800 + static_cast<int64_t>(cfg.start) - leap_;
        clock = std::make_unique<inputtest::PacedClock>(1000000, TLWUtcTime{unix, 0});
        scope = std::make_unique<TLWClockScope>(clock.get());
        testing::internal::CaptureStderr();
        capturing_ = true;
        rt = mirvo::MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        rt->SetRunning(true);
        int port = 0;
        if (address.empty()) {
            listener = nettest::Socket::Listen(&port);
            if (!listener.ok()) return false;
            opts.srcAddr = "127.0.0.1:" + std::to_string(port);
        } else {
            opts.srcAddr = address;
        }
        ch = std::make_shared<mirvo::Rtcm3InputThread>(rt, opts, std::make_shared<mirvo::Rtcm3InputParts>());
        ch->RegisterThreadCb(&counter);
        ch->SetInputKind(0);
        ch->SetSelfRef(ch);
        if (ch->Launch() != 0) return false;
        if (address.empty()) {
            peer = listener.Accept(5000);
            if (!peer.ok()) return false;
        }
        stream->Start(1.0);
        return true;
    }

    // The rover's time (as the worker sets it from ZDA) at sow of the week.
    void SetRoverTime(double sow) {
        mirvo::GpsTime now{week_, sow};
        rt->SetCurrentGpsTime(&now);
    }
    // The rover's position (deg, deg, m), fresh at the stream's time.
    void SetRover(double latDeg, double lonDeg, double hgt = 500.0) {
        mirvo::GpsTime now{week_, stream->Now()};
        const mirvo::RoverPosRecord pos{latDeg * M_PI / 180.0, lonDeg * M_PI / 180.0, hgt};
        rt->SetRoverPosition(&now, &pos);
    }

    // Sends bytes and waits until the channel took them in; false when the
    // send failed or the channel did not read them within 10 s.
    bool Send(const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return true;
        sent_ += bytes.size();
        const bool out = send ? send(bytes) : peer.SendAll(std::string(bytes.begin(), bytes.end()));
        return out && wait_for([&] { return counter.tesk + counter.eph >= sent_; }, 10000);
    }

    // Through a relay that forwards only what it reads after the channel
    // joined (a caster), copies of earlier feeds may still be on their way
    // and the byte count no longer tells what was decoded. Feeds probe until
    // the channel counts it, then marker once (whole frames the channel
    // counts, of lengths that are no multiple of each other): once the count
    // shows the marker, nothing fed before it is still coming and the count
    // is exact again. False when the channel did not count them within ms.
    bool SyncRelay(const std::vector<uint8_t>& probe, const std::vector<uint8_t>& marker, int ms) {
        if (!send || probe.empty() || marker.empty() || marker.size() % probe.size() == 0) return false;
        const auto count = [&] { return uint64_t{counter.tesk} + counter.eph; };
        const uint64_t base = count();
        const bool joined = wait_for([&] { return send(probe) && wait_for([&] { return count() > base; }, 200); }, ms);
        if (!joined || !send(marker)) return false;
        const uint64_t rest = marker.size() % probe.size();
        if (!wait_for([&] { return count() > base && (count() - base) % probe.size() == rest; }, ms)) return false;
        sent_ = count();
        return true;
    }

    // One second: the clock, the rover time, the epoch's bytes (kept by
    // time in sent). False when the bytes did not go through.
    bool Step() {
        clock->Advance(1000);
        std::vector<uint8_t> bytes;
        testing::internal::CaptureStdout();  // the encoder's report
        const int polled = stream->Poll(&bytes);
        testing::internal::GetCapturedStdout();
        if (polled < 0) return false;
        SetRoverTime(stream->Now());
        if (filter) bytes = filter(bytes);
        sentAt[stream->Now()] = bytes;
        return Send(bytes);
    }

    // The one registered control (null when there is none or several).
    std::shared_ptr<mirvo::TeskSsrGenCtl> Control() {
        const auto c = controls(*rt);
        return c.size() == 1 ? c[0] : nullptr;
    }

    // Newest complete epoch of the one control (s of the stream's week), -1 none.
    double CompleteTime() {
        const auto ctl = Control();
        if (!ctl) return -1.0;
        mirvo::GpsTime t;
        ctl->GetCompleteEpochTime(&t);
        return t.week == week_ ? t.sec : -1.0;
    }

    // Stops the channel and releases the runtime; what the run printed.
    const std::string& Finish() {
        if (ch) {
            ch->StopThreadApi();
            ch->ReleaseSelfRef();
            ended = wait_for([&] { return !ch->IsLaunched(); }, 5000);
            rt->JoinWaitThreads(5000);
            ch->UnregisterThreadCb(&counter);
            ch.reset();
        }
        if (capturing_) {
            err = testing::internal::GetCapturedStderr();
            capturing_ = false;
        }
        if (rt) {
            rt->SetTickSource(nullptr);
            rt.reset();
            testing::internal::CaptureStderr();
            mirvo::MirvoRuntime::ReleaseInstance();
            testing::internal::GetCapturedStderr();
        }
        scope.reset();
        return err;
    }

    LeapTableKeeper keepLeapTable;  // the stream announces a leap second
    teststream::SyntheticConfig cfg;
    std::unique_ptr<teststream::Synthetic> syn;
    std::unique_ptr<teststream::SyntheticSource> src;
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    std::unique_ptr<teststream::Stream> stream;
    // Called with every generator epoch the stream encoded (the encoder's input).
    std::function<void(const GnssrSSRGenEpoch&, double)> onEncoded;
    // Changes the bytes of each step before they are sent.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> filter;
    // Replaces the loopback send (e.g. a caster's input).
    std::function<bool(const std::vector<uint8_t>&)> send;
    std::map<double, std::vector<uint8_t>> sentAt;
    std::unique_ptr<inputtest::PacedClock> clock;
    std::unique_ptr<TLWClockScope> scope;
    std::shared_ptr<mirvo::MirvoRuntime> rt;
    mirvo::MirvoOpts opts;
    nettest::Socket listener, peer;
    std::shared_ptr<mirvo::Rtcm3InputThread> ch;
    ChannelCounter counter;
    bool ended = false;
    std::string err;

private:
    void Make(teststream::Fixture& f, Eph_Gnss_Ctls* ephs, std::function<int(double)> iodAt,
              const std::vector<std::array<double, 3>>& sites) {
        mirvo::RegisterProcessHooks();
        signal(SIGPIPE, SIG_IGN);
        week_ = f.week();
        std::vector<teststream::SatTruth> sats;
        teststream::AtmoTruth atmo;
        bool hasAtmo = false;
        if (f.Epoch(cfg.start, &sats, &atmo, &hasAtmo) != 0) return;
        testing::internal::CaptureStdout();
        enc = std::make_unique<teststream::SatelliteStreamEncoder>(sats, std::move(iodAt), ephs, nullptr, sites);
        testing::internal::GetCapturedStdout();
        if (enc->status() != 0) return;
        stream =
            std::make_unique<teststream::Stream>(f, [this](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
                const int rc = enc->Encode(e, sow, out);
                if (onEncoded) onEncoded(*e, sow);
                return rc;
            });
        opts.quiet = 1;
        opts.rfixSet = 1;
    }

    int32_t week_ = 0;
    int leap_ = 18;
    uint64_t sent_ = 0;
    bool capturing_ = false;
};

}  // namespace tesktest
