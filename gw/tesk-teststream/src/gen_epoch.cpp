/*
 * Builds a generator epoch from a fixture's truth values. Fill clears the held epoch, stamps it
 * with week and seconds, and adds each satellite's orbit, clock and high-rate clock, then for each
 * signal its code bias, phase bias and reference ambiguity, all under one key made from the whole
 * seconds. With an atmosphere it also adds site troposphere, site-satellite ionosphere, the global
 * ionosphere, the regional troposphere and the per-satellite regional ionosphere. apply_orbit goes
 * the other way and turns a correction back into a precise position.
 */
#include "tesk_teststream/gen_epoch.h"

#include <cstring>

namespace teststream {

GenEpoch::GenEpoch() = default;

// Releases what the adds of Fill allocated in e_.
GenEpoch::~GenEpoch() { GnssrSSRGenFreeEpochComponents(&e_); }

// Precise = broadcast + correction along the three axes; for example orbit {1, 0, 0} with e_radial
// (0, 0, 1) moves out one metre along z from brdc.
void apply_orbit(const double brdc[3], const double e_radial[3], const double e_along[3], const double e_cross[3],
                 const double orbit[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = brdc[i] + orbit[0] * e_radial[i] + orbit[1] * e_along[i] + orbit[2] * e_cross[i];
}

namespace {

// The value list of one set of doubles; the store copies the values.
GnssrSSRGenValueList value_list(const GnssrSSRGenKey& key, const std::vector<double>& v) {
    // Wraps the vector's storage without copying it, so v must outlive the add call that takes the
    // list; the const_cast is needed only because the list holds a non-const pointer.
    GnssrSSRGenValueList l{};
    l.key = key;
    l.count = static_cast<uint32_t>(v.size());
    l.values = const_cast<double*>(v.data());
    l.capacity = l.count;
    return l;
}

}  // namespace

int GenEpoch::Fill(uint16_t week, double seconds, const std::vector<SatTruth>& sats, const AtmoTruth* atmo) {
    // Clearing first means each Fill starts from an empty epoch instead of adding to the previous
    // one.
    GnssrSSRGenClearEpoch(&e_);
    e_.week = week;
    e_.seconds = seconds;
    GnssrSSRGenKey key{};
    // The key uses the truncated whole seconds, so sow 345600.7 and 345600.0 get the same epoch
    // number.
    key.epoch = GnssrSSRGenEpochNumber(static_cast<uint32_t>(seconds), 1, 0);
    int rc = 0;
    // Keeps the first nonzero code, while the later adds still run.
    auto step = [&rc](int r) {
        if (rc == 0 && r != 0) rc = r;
    };
    for (const SatTruth& s : sats) {
        GnssrSSRGenOrbit o{};
        o.key = key;
        o.iod = s.iod;
        std::memcpy(o.v, s.orbit, sizeof s.orbit);
        std::memcpy(o.v + 3, s.orbit_rate, sizeof s.orbit_rate);
        step(GnssrSSRGenAddOrbit(nullptr, &e_, s.sys, s.prn, &o));
        GnssrSSRGenClock c{};
        c.key = key;
        c.iod = s.iod;
        std::memcpy(c.c, s.clock, sizeof s.clock);
        step(GnssrSSRGenAddClock(nullptr, &e_, s.sys, s.prn, &c));
        GnssrSSRGenHrClock h{};
        h.key = key;
        h.c = s.hr_clock;
        step(GnssrSSRGenAddHrClock(nullptr, &e_, s.sys, s.prn, &h));
        // Bounded by kMaxSignals as well, so a larger s.signals cannot read past the signal array.
        for (int k = 0; k < s.signals && k < kMaxSignals; ++k) {
            const SignalTruth& g = s.signal[k];
            GnssrSSRGenCodeBias cb{};
            cb.key = key;
            cb.bias = g.code_bias;
            step(GnssrSSRGenAddCodeBias(nullptr, &e_, s.sys, s.prn, g.frq, g.sig, &cb));
            GnssrSSRGenPhaseBias pb{};
            pb.key = key;
            pb.bias = g.phase_bias;
            step(GnssrSSRGenAddPhaseBias(nullptr, &e_, s.sys, s.prn, g.frq, g.sig, &pb));
            GnssrSSRGenRa ra{};
            ra.key = key;
            ra.sequence = g.sequence;
            ra.net_fixed = g.net_fixed;
            // Always 1, whatever the truth value says.
            ra.integrator_fixed = 1;
            ra.net_tracked = g.net_tracked;
            ra.value = g.ambiguity;
            step(GnssrSSRGenAddRa(nullptr, &e_, s.sys, s.prn, g.frq, g.sig, &ra));
        }
    }
    // Without an atmosphere, the epoch holds the satellite parts only.
    if (!atmo) return rc;
    const uint32_t sites = static_cast<uint32_t>(atmo->site_tropo.size());
    for (uint32_t k = 0; k < sites; ++k) {
        // Each site goes in as a one-value list; k is the site index and sites is the total count
        // passed with every add.
        const std::vector<double> zwd{atmo->site_tropo[k]};
        const GnssrSSRGenValueList l = value_list(key, zwd);
        step(GnssrSSRGenAddSiteTropo(nullptr, &e_, k, sites, &l));
    }
    // Rows of site_iono pair with sats by index; rows beyond sats.size() are ignored.
    for (std::size_t i = 0; i < atmo->site_iono.size() && i < sats.size(); ++i) {
        const auto& v = atmo->site_iono[i];
        for (uint32_t k = 0; k < v.size(); ++k) {
            GnssrSSRGenSiteIono it{};
            it.key = key;
            it.value = v[k];
            step(GnssrSSRGenAddSiteSvIono(nullptr, &e_, sats[i].sys, sats[i].prn, k, static_cast<uint32_t>(v.size()),
                                          &it));
        }
    }
    if (!atmo->global_iono.empty()) {
        const GnssrSSRGenValueList l = value_list(key, atmo->global_iono);
        step(GnssrSSRGenSetGlobalIono(nullptr, &e_, &l));
    }
    if (!atmo->regional_tropo.empty()) {
        const GnssrSSRGenValueList l = value_list(key, atmo->regional_tropo);
        step(GnssrSSRGenSetRegionalTropo(nullptr, &e_, &l));
    }
    // regional_iono_degree2 is packed as six coefficients per satellite in sats order; 14 values
    // give satellites 0 and 1, and the last 2 values are dropped.
    for (std::size_t i = 0; i * 6 + 6 <= atmo->regional_iono_degree2.size() && i < sats.size(); ++i) {
        const std::vector<double> v(atmo->regional_iono_degree2.begin() + static_cast<std::ptrdiff_t>(i * 6),
                                    atmo->regional_iono_degree2.begin() + static_cast<std::ptrdiff_t>(i * 6 + 6));
        const GnssrSSRGenValueList l = value_list(key, v);
        step(GnssrSSRGenAddSvRegionalIono(nullptr, &e_, sats[i].sys, sats[i].prn, &l));
    }
    return rc;
}

}  // namespace teststream
