// Design rows of the network ionosphere: the slant ionosphere of every
// satellite's polynomial plus its site-satellite set at every grid point.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "ssr_filter/kx_model_funcs.h"

namespace {

constexpr int kSats = 140;  // 4 systems x 35 satellites
constexpr int kDegree = 3;

// Owns a states store and a model: one set per satellite, plus one set per grid point and
// satellite. The destructor frees both the store and the model, so a Network must not be copied.
struct Network {
    KXStates* s = nullptr;
    KXMDL_Model* m = nullptr;
    std::vector<uint32_t> sat_sets;
    std::vector<uint32_t> site_sets;  // point-major
    std::vector<std::array<double, 3>> sites, sats;
    int failed = 0;  // a set not added

    explicit Network(int points) {
        KXStatesNewX(&s, 0, 1);
        KXStatesSetValuesOnly(s);
        KXMDL_NewGlobalSVIono(&m, 1);
        KXMDL_SetupGlobalSVIono(KXMDL_GlobalSVIonoOf(m), kDegree, 30, nullptr, nullptr, 450.0);
        uint32_t sat_def = 0, site_def = 0;
        // Each satellite set holds (kDegree + 1)(kDegree + 2)/2 values, i.e. 10 for degree 3.
        const uint32_t nc = (kDegree + 1) * (kDegree + 2) / 2;
        KXStatesAddDefinition(s, 11, 1, 0, 2, nc, 0, 1, 0, 0, 0, nullptr, 8, 0, &sat_def);
        KXStatesAddDefinition(s, 20, 1, 0, 4, 1, 0, 1, 0, 0, 0, nullptr, 8, 0, &site_def);
        std::vector<double> coefs(nc, 0.1);
        // Every satellite set starts with 20.0 followed by 0.1s, so value() gives 20 times row[0]
        // plus 0.1 times each other row entry.
        coefs[0] = 20.0;
        for (int k = 0; k < kSats; ++k) {
            // Satellites lie at radius 26.56e6; lat takes 20 steps from -1 to 1 rad. For example,
            // k = 25 gives k % 20 = 5, so lat = -1 + 10/19 ≈ -0.474 and lon = 8.25 rad.
            const double lat = -1.0 + 2.0 * (k % 20) / 19.0, lon = k * 0.33;
            const double r = 26.56e6;
            sats.push_back({r * std::cos(lat) * std::cos(lon), r * std::cos(lat) * std::sin(lon), r * std::sin(lat)});
            KXRefBlock ref{2300, 0.0, {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)}};
            // The ids are (k / 35, k % 35 + 1), so k = 36 gives (1, 2); each site set repeats this
            // pair as its last two ids.
            const uint16_t ids[2] = {uint16_t(k / 35), uint16_t(k % 35 + 1)};
            uint32_t set = 0;
            failed |= KXStatesAddSet(s, sat_def, 2, ids, 2300, coefs.data(), 0.0, nullptr, sizeof ref, &ref, 0, nullptr,
                                     0, &set, nullptr, 0, 1);
            // A set of 0 also counts as a failure, because value() reads sets[set - 1].
            failed |= set == 0;
            sat_sets.push_back(set);
        }
        for (int p = 0; p < points; ++p) {
            // Points form rows of 10 at 0.05-degree steps: latitude 45 + 0.05(p % 10), longitude 8
            // + 0.05(p / 10), height 300, so p = 23 lies at 45.15, 8.10.
            const double ell[3] = {(45.0 + 0.05 * (p % 10)) * GNSS_DEG_TO_RAD,
                                   (8.0 + 0.05 * (p / 10)) * GNSS_DEG_TO_RAD, 300.0};
            std::array<double, 3> xyz;
            StaEll2Xyz(ell, xyz.data());
            sites.push_back(xyz);
            for (int k = 0; k < kSats; ++k) {
                // Site ids begin with 1 and the 1-based point number, which makes every point and
                // satellite pair distinct.
                const uint16_t ids[4] = {1, uint16_t(p + 1), uint16_t(k / 35), uint16_t(k % 35 + 1)};
                const double v = 0.01 * k;
                uint32_t set = 0;
                failed |= KXStatesAddSet(s, site_def, 4, ids, 2300, &v, 0.0, nullptr, 0, nullptr, 0, nullptr, 0, &set,
                                         nullptr, 0, 1);
                failed |= set == 0;
                // Filled point by point, so the set of point p and satellite k sits at p * kSats +
                // k, which is how the timed loop reads it.
                site_sets.push_back(set);
            }
        }
    }
    ~Network() {
        KXStatesFree(&s);
        KXMDL_Release(&m);
    }
    // Dot product of a design row with the set's values. first counts from 1 and the sets are
    // numbered from 1, hence the two - 1 offsets.
    double value(uint32_t set, const double* row, int count) const {
        const double* x = s->X + s->sets[set - 1].first - 1;
        double v = 0.0;
        for (int i = 0; i < count; ++i) v += row[i] * x[i];
        return v;
    }
};

void BM_SiteSatIonoNetwork(benchmark::State& state) {
    const int points = int(state.range(0));
    Network net(points);
    if (net.failed) {
        state.SkipWithError("a set was not added");
        return;
    }
    const KXMDL_GlobalSVIono* b = KXMDL_GlobalSVIonoOf(net.m);
    // Only geometry and week are set in ctx; every other field stays zeroed.
    KXObsContext ctx{};
    Eph_RcvSvGeom geo{};
    ctx.geometry = &geo;
    ctx.week = 2300;
    double row[16];
    int failed = 0;
    for (auto _ : state) {
        double sum = 0.0;
        for (int p = 0; p < points; ++p) {
            std::memcpy(geo.rcv, net.sites[size_t(p)].data(), sizeof geo.rcv);
            for (int k = 0; k < kSats; ++k) {
                std::memcpy(geo.sv_pos, net.sats[size_t(k)].data(), sizeof geo.sv_pos);
                double unit[3];
                // The pierce point is recomputed for every site-satellite pair, filling
                // geo.ipp_factor, before ctx is handed to the two row functions.
                iono_pierce_point(geo.rcv, geo.sv_pos, unit, &geo.ipp_factor, b->shell_radius, b->shell_height);
                int count = 0;
                // A nonzero return or an empty row marks a failure; count also limits how many
                // entries of row value() reads, and row has room for 16.
                failed |= KXRowSatGlobalIono(net.s, net.sat_sets[size_t(k)], &ctx, &count, row, net.m) != 0 || !count;
                sum += net.value(net.sat_sets[size_t(k)], row, count);
                const uint32_t site = net.site_sets[size_t(p) * kSats + size_t(k)];
                failed |= KXRowSiteSatIono(net.s, site, &ctx, &count, row, nullptr) != 0 || !count;
                sum += net.value(site, row, count);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    if (failed) state.SkipWithError("a design row failed or was empty");
    // pairs is points times 140, e.g. 14000 for 100 points and 28000 for 200.
    state.counters["pairs"] = double(points) * kSats;
}
BENCHMARK(BM_SiteSatIonoNetwork)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
