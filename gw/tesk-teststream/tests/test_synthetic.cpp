#include "tesk_teststream/synthetic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "ephemeris/kx_eph_check.h"
#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rcvr_in.h"
#include "rtcm3/rtcm3_eph.h"
#include "stream_frames.h"

using teststream::AtmoTruth;
using teststream::GenEpoch;
using teststream::SatTruth;
using teststream::Synthetic;
using teststream::SyntheticConfig;

namespace {

int popcount_masks(const GnssrSSRGenMasks& m) {
    int n = 0;
    for (uint64_t w : m) n += std::popcount(w);
    return n;
}

}  // namespace

// 35 satellites of four systems, every one with a broadcast set the
// collection evaluates at the start and ten minutes later (a medium orbit),
// the corrections carrying that set's issue of data; GLONASS channels known
// and a new GLONASS set every 30 min.
TEST(Synthetic, SatellitesAndTheirBroadcastSets) {
    SyntheticConfig cfg;
    Synthetic syn(cfg);
    ASSERT_EQ(syn.status(), 0);
    std::vector<SatTruth> sats;
    ASSERT_EQ(syn.Corrections(cfg.start, &sats), 0);
    ASSERT_EQ(sats.size(), 35u);
    std::map<int, int> per_sys;
    for (const SatTruth& s : sats) {
        ++per_sys[s.sys];
        for (double dt : {0.0, 600.0}) {
            std::vector<SatTruth> later;
            ASSERT_EQ(syn.Corrections(cfg.start + dt, &later), 0);
            ASSERT_EQ(later.size(), sats.size());
            Eph_SvState st{};
            ASSERT_EQ(kx_eph_gnss_sv_state(syn.ephemerides(), s.sys, s.prn, cfg.week, 0, &st, cfg.start + dt), 0)
                << s.sys << " " << s.prn;
            const double r = std::hypot(st.pos[0], st.pos[1], st.pos[2]);
            EXPECT_GT(r, 2.5e7) << s.sys << " " << s.prn;
            EXPECT_LT(r, 3.0e7) << s.sys << " " << s.prn;
            EXPECT_EQ(st.iode, later[&s - sats.data()].iod) << s.sys << " " << s.prn;
        }
        EXPECT_EQ(s.signals, 3);
        if (s.sys == 1) {
            EXPECT_EQ(kx_eph_gnss_get_glo_frq(syn.ephemerides(), s.prn), (s.prn - 1) % 14 - 7);
        }
    }
    EXPECT_EQ(per_sys, (std::map<int, int>{{0, 10}, {1, 8}, {2, 9}, {5, 8}}));
    // A larger request is cut to 70 in system order.
    cfg.gps = 30, cfg.glo = 24, cfg.gal = 30;
    Synthetic big(cfg);
    ASSERT_EQ(big.Corrections(cfg.start, &sats), 0);
    EXPECT_EQ(sats.size(), 70u);
    EXPECT_EQ(big.config().gal, 16);
    EXPECT_EQ(big.config().bds, 0);
}

// The generator epoch of one second: every satellite in every satellite
// component, 3 signals each, the reference ambiguities passing the selection
// (all stations fixed), 100 grid sites with troposphere and the ionosphere
// of every satellite, a global VTEC model of degree 15, a regional
// troposphere. From one second to the next every value moves only a little.
TEST(Synthetic, GeneratorEpochIsCompleteAndSmooth) {
    SyntheticConfig cfg;
    Synthetic syn(cfg);
    GenEpoch a, b;
    std::vector<SatTruth> s0, s1;
    AtmoTruth m0, m1;
    ASSERT_EQ(syn.Corrections(cfg.start, &s0), 0);
    syn.Atmosphere(cfg.start, s0, &m0);
    ASSERT_EQ(a.Fill(static_cast<uint16_t>(cfg.week), cfg.start, s0, &m0), 0);
    const GnssrSSRGenEpoch* e = a.get();
    EXPECT_EQ(popcount_masks(e->orbit_mask), 35);
    EXPECT_EQ(popcount_masks(e->clock_mask), 35);
    EXPECT_EQ(popcount_masks(e->hr_clock_mask), 35);
    EXPECT_EQ(popcount_masks(e->code_bias_mask), 35);
    EXPECT_EQ(popcount_masks(e->phase_bias_mask), 35);
    EXPECT_EQ(popcount_masks(e->ra_mask), 35);
    EXPECT_EQ(popcount_masks(e->site_sv_iono_mask), 35);
    ASSERT_TRUE(e->site_tropo_present);
    EXPECT_EQ(e->site_tropo->count, 100u);
    ASSERT_TRUE(e->global_iono_present);
    EXPECT_EQ(e->global_iono->count, 256u);
    ASSERT_TRUE(e->regional_tropo_present);
    EXPECT_EQ(popcount_masks(e->sv_regional_iono_mask), 35);
    for (const SatTruth& s : s0) {
        const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
        const GnssrSSRGenSatBias* ra = e->ras[s.sys][slot];
        ASSERT_NE(ra, nullptr);
        EXPECT_EQ(std::popcount(ra->mask), 3);
        for (const auto& g : s.signal) {
            const auto* v = static_cast<const GnssrSSRGenRa*>(GnssrSSRGenSatBiasValue(ra, g.frq, g.sig));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->net_fixed, v->net_tracked);
            EXPECT_GT(v->net_fixed, 0);
        }
        EXPECT_EQ(e->orbits[s.sys][slot]->iod, s.iod);
    }
    ASSERT_EQ(syn.Corrections(cfg.start + 1.0, &s1), 0);
    syn.Atmosphere(cfg.start + 1.0, s1, &m1);
    ASSERT_EQ(b.Fill(static_cast<uint16_t>(cfg.week), cfg.start + 1.0, s1, &m1), 0);
    for (std::size_t i = 0; i < s0.size(); ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_LT(std::fabs(s1[i].orbit[c] - s0[i].orbit[c]), 0.01);
        EXPECT_LT(std::fabs(s1[i].clock[0] - s0[i].clock[0]), 0.02);
        EXPECT_LT(std::fabs(s1[i].signal[0].phase_bias - s0[i].signal[0].phase_bias), 1e-4);
    }
    for (std::size_t k = 0; k < m0.site_tropo.size(); ++k)
        EXPECT_LT(std::fabs(m1.site_tropo[k] - m0.site_tropo[k]), 1e-3);
}

// Same seed, same stream; another seed, other values. The metadata issue of
// data changes halfway through the span.
TEST(Synthetic, SeedDecidesEverything) {
    SyntheticConfig cfg;
    Synthetic a(cfg), b(cfg);
    cfg.seed = 2;
    Synthetic c(cfg);
    std::vector<SatTruth> sa, sb, sc;
    AtmoTruth ma, mb;
    for (double t : {cfg.start, cfg.start + 299.0, cfg.start + 300.0}) {
        ASSERT_EQ(a.Corrections(t, &sa), 0);
        ASSERT_EQ(b.Corrections(t, &sb), 0);
        ASSERT_EQ(c.Corrections(t, &sc), 0);
        ASSERT_EQ(sa.size(), sb.size());
        for (std::size_t i = 0; i < sa.size(); ++i) {
            EXPECT_EQ(std::memcmp(sa[i].orbit, sb[i].orbit, sizeof sa[i].orbit), 0);
            EXPECT_EQ(sa[i].clock[0], sb[i].clock[0]);
            EXPECT_EQ(sa[i].signal[2].code_bias, sb[i].signal[2].code_bias);
            EXPECT_NE(sa[i].clock[0], sc[i].clock[0]);
        }
        a.Atmosphere(t, sa, &ma);
        b.Atmosphere(t, sb, &mb);
        EXPECT_EQ(ma.site_iono, mb.site_iono);
        EXPECT_EQ(ma.global_iono, mb.global_iono);
    }
    EXPECT_EQ(a.MetadataIod(cfg.start + 299.0), 0);
    EXPECT_EQ(a.MetadataIod(cfg.start + 300.0), 1);
    std::vector<uint8_t> fa, fb;
    a.EphemerisFrames(cfg.start, &fa);
    b.EphemerisFrames(cfg.start, &fb);
    EXPECT_EQ(fa, fb);
}

// The broadcast sets as RTCM frames: 35 frames of 1019, 1020, 1046 and 1042,
// each found once by the stream framing (CRC-valid), decoding to the set.
TEST(Synthetic, EphemerisFramesAreFoundOnce) {
    SyntheticConfig cfg;
    Synthetic syn(cfg);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(syn.EphemerisFrames(cfg.start + 400.0, &bytes), 35);
    const std::vector<CutFrame> frames = cut_frames(bytes);
    ASSERT_EQ(frames.size(), 35u);
    std::map<int, int> numbers;
    std::size_t total = 0;
    for (const CutFrame& f : frames) {
        ++numbers[f.number];
        total += f.bytes.size();
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(numbers, (std::map<int, int>{{1019, 10}, {1020, 8}, {1046, 9}, {1042, 8}}));
}

// A receiver's intake checks GLONASS sets before storing them: the stream's
// sets pass, whichever quarter hour the stream starts in.
TEST(Synthetic, GlonassSetsPassTheIntakeCheck) {
    for (double start : {36000.0, 36900.0, 86400.0 - 10782.0 - 450.0}) {
        SCOPED_TRACE(start);
        SyntheticConfig cfg;
        cfg.start = start;
        Synthetic syn(cfg);
        for (double at : {start, start + 400.0, start + cfg.span}) {
            std::vector<uint8_t> bytes;
            ASSERT_EQ(syn.EphemerisFrames(at, &bytes), 35);
            int glo = 0;
            for (const CutFrame& f : cut_frames(bytes)) {
                if (f.number != 1020) continue;
                GLO_KXEPH e{};
                ASSERT_EQ(RTCM_1020_TO_GLO_KXEPH(&e, f.bytes.data()), 0);
                EXPECT_EQ(e.T_B / 900 % 2, 1) << e.SV_NUMBER << " T_B " << e.T_B;
                EXPECT_EQ(kx_eph_glo_check_set(&e), 0) << e.SV_NUMBER;
                ++glo;
            }
            EXPECT_EQ(glo, 8);
        }
    }
}
