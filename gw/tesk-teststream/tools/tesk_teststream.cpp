// Stream command: writes a test stream to a file or serves it to TCP
// clients.
//
//   tesk_teststream (--synthetic SEED | --real RINEX_DIR ANTEX_FILE [--atmosphere])
//                   --minutes N (--file PATH | --serve PORT [--rate R])
//                   [--grids-first]
//
// --atmosphere: the real products with the synthetic stream's ionosphere and
// troposphere (a service completes no epoch without them). The real
// products announce the satellite antenna mode of their corrections (2: the
// ANTEX file's pattern as it stands), so a service takes them with that
// file: mirvo -atx_sv=ANTEX_FILE.
// --rate: stream seconds per second when serving (1 real time, default; 0
// as fast as the clients take it). --grids-first: each epoch's gridded
// values go before its global and regional atmosphere messages. Exit status
// 0, 1 failure, 2 usage.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tesk_teststream/real_products.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tesk_teststream (--synthetic SEED | --real RINEX_DIR ANTEX_FILE [--atmosphere])\n"
                 "                       --minutes N\n"
                 "                       (--file PATH | --serve PORT [--rate R]) [--grids-first]\n");
    return 2;
}

bool number(const char* s, double lo, double hi, double* v) {
    char* end = nullptr;
    *v = std::strtod(s, &end);
    return end != s && *end == '\0' && *v >= lo && *v <= hi;
}

}  // namespace

int main(int argc, char** argv) {
    double seed = -1, minutes = 0, port = -1, rate = 1.0;
    std::string rinex, antex, file;
    bool gridsFirst = false;
    bool atmosphere = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--synthetic" && more) {
            if (!number(argv[++i], 0, 9.0e15, &seed)) return usage();
        } else if (a == "--real" && i + 2 < argc) {
            rinex = argv[++i];
            antex = argv[++i];
        } else if (a == "--atmosphere") {
            atmosphere = true;
        } else if (a == "--minutes" && more) {
            if (!number(argv[++i], 1, 1440, &minutes)) return usage();
        } else if (a == "--file" && more) {
            file = argv[++i];
        } else if (a == "--serve" && more) {
            if (!number(argv[++i], 0, 65535, &port)) return usage();
        } else if (a == "--rate" && more) {
            if (!number(argv[++i], 0, 1e6, &rate)) return usage();
        } else if (a == "--grids-first") {
            gridsFirst = true;
        } else {
            return usage();
        }
    }
    if ((seed < 0) == rinex.empty() || minutes <= 0 || file.empty() == (port < 0) || (atmosphere && rinex.empty()))
        return usage();
    std::unique_ptr<teststream::Synthetic> syn;
    teststream::RealProducts real;
    std::unique_ptr<teststream::Fixture> src;
    const int seconds = static_cast<int>(minutes) * 60;
    if (seed >= 0) {
        teststream::SyntheticConfig cfg;
        cfg.seed = static_cast<uint64_t>(seed);
        cfg.span = seconds;
        syn = std::make_unique<teststream::Synthetic>(cfg);
        if (syn->status() != 0) {
            std::fprintf(stderr, "tesk_teststream: broadcast sets not accepted\n");
            return 1;
        }
        src = std::make_unique<teststream::SyntheticSource>(*syn);
    } else {
        std::string err;
        if (!real.Load(rinex, antex, &err)) {
            std::fprintf(stderr, "tesk_teststream: %s\n", err.c_str());
            return 1;
        }
        if (seconds > 3600) {
            std::fprintf(stderr, "tesk_teststream: the real products cover 60 minutes\n");
            return 2;
        }
        if (atmosphere)
            src = std::make_unique<teststream::RealProductsWithAtmosphere>(real);
        else
            src = std::make_unique<teststream::RealProductsSource>(real);
    }
    std::vector<teststream::SatTruth> sats;
    const double t0 = src->start();
    if ((syn ? syn->Corrections(t0, &sats) : real.Corrections(t0, &sats)) != 0 || sats.empty()) {
        std::fprintf(stderr, "tesk_teststream: no satellites at the start\n");
        return 1;
    }
    // The synthetic stream's grid sites: its metadata gets their grid (ZM013).
    std::vector<std::array<double, 3>> sites;
    if (syn)
        for (const teststream::GridSite& g : syn->grid()) sites.push_back({g.lat, g.lon, g.height});
    teststream::SatelliteStreamEncoder encoder(
        sats, [&](double t) { return syn ? syn->MetadataIod(t) : 0; }, syn ? syn->ephemerides() : real.ephemerides(),
        nullptr, sites);
    int setup = encoder.status();
    if (setup == 0 && !syn) setup = encoder.AnnounceSvAntennaMode(teststream::RealProducts::kSvAntennaMode);
    if (setup != 0) {
        std::fprintf(stderr, "tesk_teststream: encoder set-up failed (%d)\n", setup);
        return 1;
    }
    encoder.SetGridsFirst(gridsFirst);
    teststream::Stream stream(
        *src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return encoder.Encode(e, sow, out); });
    if (!file.empty()) {
        const int rc = stream.WriteFile(file, seconds);
        if (rc != 0) std::fprintf(stderr, "tesk_teststream: writing %s failed (%d)\n", file.c_str(), rc);
        return rc == 0 ? 0 : 1;
    }
    const int rc = stream.Serve(static_cast<int>(port), seconds, rate, 600000, [&](int bound) {
        std::printf("tesk_teststream: serving %d s on port %d\n", seconds, bound);
        std::fflush(stdout);
    });
    if (rc != 0) std::fprintf(stderr, "tesk_teststream: serving failed (%d)\n", rc);
    return rc == 0 ? 0 : 1;
}
