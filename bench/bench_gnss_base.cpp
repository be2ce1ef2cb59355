// Hot conversions of the GNSS base library: GPS time <-> MJD, the GPS-UTC
// lookup, UTC date -> GPS time, Cartesian <-> ellipsoidal coordinates and
// the CRC of an RTCM frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_crc.h"
#include "gnss_base/tlw_leapsec.h"
#include "system/tlw_sys_thread.h"

namespace {

// Seconds advance 1.5 per call and wrap at 604800, the length of a week, so week 2300 is never
// left.
void BM_GpsToMjd(benchmark::State& state) {
    double sec = 0.0;
    int32_t mjd = 0;
    double frac = 0.0;
    for (auto _ : state) {
        TLWLeapSec_GpsToMjd(2300, sec, &mjd, &frac);
        benchmark::DoNotOptimize(mjd);
        benchmark::DoNotOptimize(frac);
        sec += 1.5;
        if (sec >= 604800.0) sec = 0.0;
    }
}
BENCHMARK(BM_GpsToMjd);

void BM_MjdToGps(benchmark::State& state) {
    int32_t mjd = 60000;
    int16_t week = 0;
    double sec = 0.0;
    for (auto _ : state) {
        TLWLeapSec_MjdToGps(mjd, 0.37, &week, &sec);
        benchmark::DoNotOptimize(week);
        benchmark::DoNotOptimize(sec);
        // MJD cycles from 60000 to 62000 and back, with the day fraction fixed at 0.37.
        mjd = mjd == 62000 ? 60000 : mjd + 1;
    }
}
BENCHMARK(BM_MjdToGps);

void BM_GetGpsUtc(benchmark::State& state) {
    // The week comes from the argument, and the seconds grow by 1 from 0 on each call.
    const int32_t week = static_cast<int32_t>(state.range(0));
    double sec = 0.0;
    bool failed = false;
    for (auto _ : state) {
        failed |= TLWLeapSec_GetGpsUtc(week, sec) <= 0;  // 0: no entry applies
        sec += 1.0;
    }
    if (failed) state.SkipWithError("no GPS-UTC entry applied");
}
BENCHMARK(BM_GetGpsUtc)->Arg(2300)->Arg(500);  // newest entry first; an old one near the end

void BM_UtcToGps(benchmark::State& state) {
    TLWDateTime utc{};
    utc.year = 2024;
    utc.month = 6;
    utc.day = 15;
    utc.hour = 12;
    TLWGpsTime gps{};
    for (auto _ : state) {
        TLWLeapSec_UtcToGps(&utc, &gps);
        benchmark::DoNotOptimize(gps);
        // Only the second cycles from 0 to 59, so the day and hour stay fixed.
        utc.second = static_cast<uint8_t>((utc.second + 1) % 60);
    }
}
BENCHMARK(BM_UtcToGps);

// Builds 1024 points. Because 37 is odd, (i * 37) % 1024 takes each value from 0 to 1023 once, so
// the sine of latitude covers [-1, 1) in even steps: i = 1 gives asin(37/512 - 1) = asin(-0.928).
// Heights step from 0 to 4900 by 100.
std::vector<std::array<double, 3>> GlobePoints() {
    std::vector<std::array<double, 3>> pts;
    for (int i = 0; i < 1024; ++i) {
        const double ell[3] = {std::asin(((i * 37) % 1024) / 512.0 - 1.0), (i * 0.7) - 3.1, (i % 50) * 100.0};
        std::array<double, 3> xyz{};
        StaEll2Xyz(ell, xyz.data());
        pts.push_back(xyz);
    }
    return pts;
}

void BM_XyzToEll(benchmark::State& state) {
    const auto pts = GlobePoints();
    size_t i = 0;
    double ell[3];
    for (auto _ : state) {
        c_xyzell_grs80(pts[i].data(), ell);
        benchmark::DoNotOptimize(ell);
        // The mask wraps the index because the table holds exactly 1024 points.
        i = (i + 1) & 1023;
    }
}
BENCHMARK(BM_XyzToEll);

void BM_EllToXyz(benchmark::State& state) {
    const double ell[3] = {0.8, 0.2, 300.0};
    double xyz[3];
    for (auto _ : state) {
        StaEll2Xyz(ell, xyz);
        benchmark::DoNotOptimize(xyz);
    }
}
BENCHMARK(BM_EllToXyz);

void BM_Crc24qFrame(benchmark::State& state) {
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)));
    // Bytes i * 7 truncated to 8 bits, so the CRC runs over varying data.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) benchmark::DoNotOptimize(crc24q(frame.data(), frame.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc24qFrame)->Arg(1029);

}  // namespace
