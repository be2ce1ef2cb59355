/*
 * Produces a byte stream of one epoch per second: ephemeris frames first, then the epoch's
 * corrections passed through an optional encoder. Sources supply corrections and ephemeris for a
 * GPS week and a start second, either from the synthetic generator or from real products, and a
 * real source can borrow the synthetic atmosphere. Stream keeps the ephemeris frames it has sent
 * so it can drop repeats, and reuses its satellite, atmosphere and epoch buffers across calls.
 * Output goes to a file, to a simplex server paced in real time, or to Poll after Start.
 */
#include "tesk_teststream/stream.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "condev_fanout/simplex_server.h"
#include "system/tlw_sys_clock.h"
#include "tesk_teststream/real_products.h"
#include "tesk_teststream/synthetic.h"

namespace teststream {

uint16_t SyntheticSource::week() const { return static_cast<uint16_t>(s_.config().week); }
double SyntheticSource::start() const { return s_.config().start; }
int SyntheticSource::Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) {
    const int rc = s_.Corrections(sow, sats);
    // Atmosphere is computed only from a successful set of satellites; when rc is nonzero,
    // Stream::Epoch returns before reading has_atmo.
    if (rc == 0) s_.Atmosphere(sow, *sats, atmo);
    *has_atmo = true;
    return rc;
}
int SyntheticSource::EphemerisFrames(double sow, std::vector<uint8_t>* out) { return s_.EphemerisFrames(sow, out); }

uint16_t RealProductsSource::week() const { return RealProducts::kWeek; }
double RealProductsSource::start() const { return RealProducts::kStart; }
int RealProductsSource::Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth*, bool* has_atmo) {
    *has_atmo = false;
    return r_.Corrections(sow, sats);
}
int RealProductsSource::EphemerisFrames(double sow, std::vector<uint8_t>* out) { return r_.EphemerisFrames(sow, out); }

// The synthetic generator spans exactly the real products' window, so every real epoch has an
// atmosphere.
RealProductsWithAtmosphere::RealProductsWithAtmosphere(RealProducts& r) : real_(r) {
    SyntheticConfig c;
    c.week = RealProducts::kWeek;
    c.start = RealProducts::kStart;
    c.span = RealProducts::kEnd - RealProducts::kStart;
    syn_ = std::make_unique<Synthetic>(c);
}
RealProductsWithAtmosphere::~RealProductsWithAtmosphere() = default;
int RealProductsWithAtmosphere::Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) {
    const int rc = real_.Epoch(sow, sats, atmo, has_atmo);
    if (rc != 0) return rc;
    // The atmosphere is derived from the satellites the real products just returned.
    syn_->Atmosphere(sow, *sats, atmo);
    *has_atmo = true;
    return 0;
}

Stream::Stream(Fixture& f, EpochEncoder encoder) : f_(f), encoder_(std::move(encoder)), next_(f.start()) {}

int Stream::Epoch(double sow, std::vector<uint8_t>* out) {
    std::vector<uint8_t> eph;
    if (f_.EphemerisFrames(sow, &eph) < 0) return -1;
    // Every set at the first epoch of each minute (an epoch off a whole
    // second included).
    const bool all = first_ || std::fmod(std::floor(sow + 0.1), kEphemerisInterval) == 0.0;
    if (all) sent_.clear();
    first_ = false;
    // Frame by frame (preamble, 10-bit length, payload, CRC).
    for (size_t i = 0; i + 3 <= eph.size();) {
        // A frame is a 3-byte header whose low 2 bits of byte 1 and all of byte 2 form the payload
        // length, plus the payload and a 3-byte CRC. For example, 0x01 and 0x10 give 6 + 272 = 278
        // bytes.
        const size_t n = 6 + ((eph[i + 1] & 3u) << 8 | eph[i + 2]);
        // A truncated trailing frame is dropped.
        if (i + n > eph.size()) break;
        std::vector<uint8_t> frame(eph.begin() + static_cast<std::ptrdiff_t>(i),
                                   eph.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        // Between resend points, only frames that are byte-identical to one already sent are
        // skipped.
        if (!all && sent_.count(frame)) continue;
        out->insert(out->end(), frame.begin(), frame.end());
        sent_.insert(std::move(frame));
    }
    bool has_atmo = false;
    int rc = f_.Epoch(sow, &sats_, &atmo_, &has_atmo);
    if (rc != 0) return rc;
    rc = epoch_.Fill(f_.week(), sow, sats_, has_atmo ? &atmo_ : nullptr);
    // Fill errors are negated so that callers see them as negative.
    if (rc != 0) return -rc;
    return encoder_ ? encoder_(epoch_.get(), sow, out) : 0;
}

void Stream::Start(double rate) {
    anchor_ms_ = TLWClockMs();
    rate_ = rate;
    next_ = f_.start();
}

// Stream time advances with the clock times rate: with rate 2, 1500 ms after Start gives start +
// 3.
double Stream::Now() const { return f_.start() + static_cast<double>(TLWClockMs() - anchor_ms_) / 1000.0 * rate_; }

int Stream::Poll(std::vector<uint8_t>* out) {
    const double now = Now();
    int n = 0;
    // Catches up on every whole second missed since the last poll; the 1e-9 absorbs rounding.
    // Returns the number of epochs emitted.
    while (next_ <= now + 1e-9) {
        const int rc = Epoch(next_, out);
        if (rc < 0) return rc;
        next_ += 1.0;
        ++n;
    }
    return n;
}

int Stream::WriteFile(const std::string& path, int seconds) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return -1;
    std::vector<uint8_t> bytes;
    for (int k = 0; k < seconds; ++k) {
        bytes.clear();
        const int rc = Epoch(f_.start() + k, &bytes);
        if (rc < 0) return rc;
        // Epochs yielding no bytes write nothing.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return -1;
    }
    return std::fflush(f.get()) == 0 ? 0 : -1;
}

int Stream::Serve(int port, int seconds, double rate, int wait_ms, const std::function<void(int)>& listening) {
    std::atomic<int64_t> run{1};
    condev::SimplexServer* srv = condev::kxcv_InitSimplexServerEx(port, 16, run);
    if (!srv) return -1;
    if (listening) listening(static_cast<int>(srv->port));
    auto release = [&] {
        TLWThreadHandle h = 0;
        // The server thread is joined only when stopping succeeds and returns a thread handle.
        if (condev::kxcv_StopAndReleaseSimplexServerEx(srv, 11000, &h) == 0 && h != 0)
            TLWJoinThreadTimeout(h, 12000, nullptr);
    };
    const uint64_t t0 = TLWClockMs();
    // Gives up with -2 if no client connects within wait_ms, checking every 10 ms.
    while (condev::kxcv_GetSimplexClientCount(srv) == 0) {
        if (TLWClockMs() - t0 >= static_cast<uint64_t>(wait_ms)) {
            release();
            return -2;
        }
        TLWClockSleep(10);
    }
    // A rate of 0 or less disables pacing: the wait below is skipped and epochs go out back to
    // back.
    Start(rate > 0.0 ? rate : 1.0);
    std::vector<uint8_t> bytes;
    int rc = 0;
    for (int k = 0; k < seconds && rc == 0; ++k) {
        const double sow = f_.start() + k;
        while (rate > 0.0 && Now() < sow) TLWClockSleep(5);
        bytes.clear();
        rc = Epoch(sow, &bytes);
        if (rc == 0 && !bytes.empty()) condev::kxcv_SendSimplexData(srv, bytes.data(), static_cast<int>(bytes.size()));
    }
    release();
    return rc < 0 ? rc : 0;
}

}  // namespace teststream
