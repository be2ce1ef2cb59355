// The synthetic test stream with its encoder for the service's end-to-end
// tests and benchmarks: TESK corrections and the stream's own broadcast
// ephemerides, started at a given time. No outside data.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

namespace mirvo {

// Sends standard output and error to /dev/null while it lives (the encoder
// and the service print lines nobody checks).
class StdQuiet {
public:
    StdQuiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = dup(1);
        err_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    }
    ~StdQuiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        if (out_ >= 0) dup2(out_, 1), close(out_);
        if (err_ >= 0) dup2(err_, 2), close(err_);
    }
    StdQuiet(const StdQuiet&) = delete;
    StdQuiet& operator=(const StdQuiet&) = delete;

private:
    int out_ = -1, err_ = -1;
};

struct SyntheticStream {
    teststream::SyntheticConfig cfg;
    std::unique_ptr<teststream::Synthetic> syn;
    std::unique_ptr<teststream::SyntheticSource> src;
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    std::unique_ptr<teststream::Stream> stream;

    // With grid, the stream's metadata carries the grid of its sites, so the
    // receiver takes in the gridded ionosphere and troposphere as a service
    // on the stream command's output does.
    explicit SyntheticStream(const teststream::SyntheticConfig& config, bool grid = false) : cfg(config) {
        syn = std::make_unique<teststream::Synthetic>(cfg);
        src = std::make_unique<teststream::SyntheticSource>(*syn);
        std::vector<teststream::SatTruth> sats;
        if (syn->status() != 0 || syn->Corrections(cfg.start, &sats) != 0) return;
        std::vector<std::array<double, 3>> sites;
        if (grid)
            for (const teststream::GridSite& g : syn->grid()) sites.push_back({g.lat, g.lon, g.height});
        {
            StdQuiet quiet;
            enc = std::make_unique<teststream::SatelliteStreamEncoder>(
                sats, [this](double t) { return syn->MetadataIod(t); }, syn->ephemerides(), nullptr, sites);
        }
        if (enc->status() != 0) return;
        stream = std::make_unique<teststream::Stream>(
            *src,
            [this](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc->Encode(e, sow, out); });
    }
    SyntheticStream(uint64_t seed, double start, double span) : SyntheticStream(Config(seed, start, span)) {}
    bool ok() const { return stream != nullptr; }

    static teststream::SyntheticConfig Config(uint64_t seed, double start, double span) {
        teststream::SyntheticConfig c;
        c.seed = seed;
        c.start = start;
        c.span = span;
        return c;
    }
};

}  // namespace mirvo
