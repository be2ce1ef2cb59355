#include "tesk_teststream/real_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/eph_records.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_eph.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_obs_context.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "tesk/tesk_bridge_sat.h"
#include "tesk/tesk_states.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_encoder.h"

using teststream::RealProducts;
using teststream::SatTruth;

namespace {

const std::string kRinexDir = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
const std::string kAntex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";

double dist(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// What the orbit and clock terms of a receiver must add up to, up to a
// clock offset common to the epoch: the range to the IGS position at t (an
// SP3 epoch) moved to the L1 phase centre, less the broadcast range, less
// c (dt_IGS - (clk_bias - rel_clk)). Also the satellite's context for the
// receiver (false below 5 degrees or without products).
bool expected_terms(const RealProducts& rp, int prn, double sow, const Eph_SvState& st, const double rx[3], StaPos* sta,
                    Eph_RcvSvGeom* g, KXObsContext* ctx, double* expected) {
    const double t = RealProducts::kWeek * GNSS_WEEK_SECONDS + sow;
    const ephtest::SatName name = ephtest::sat_name('G', prn);
    double dt_igs = 0.0, apc[3];
    if (!ephtest::clk_bias(rp.clk(), name, t, &dt_igs) || !rp.PrecisePhaseCentre(prn, sow, st, apc)) return false;
    *g = Eph_RcvSvGeom{};
    if (kx_eph_rcv_sv_geometry(&st, sta, g) != 0 || g->elev < 5.0 * GNSS_PI / 180.0) return false;
    *ctx = KXObsContext{};
    ctx->gnss = 0;
    ctx->slot = static_cast<uint8_t>(prn - 1);
    ctx->week = RealProducts::kWeek;
    ctx->seconds = sow;
    ctx->receiver = sta;
    ctx->satellite = &st;
    ctx->geometry = g;
    *expected = dist(apc, rx) - dist(st.pos, rx) - GNSS_SPEED_OF_LIGHT * (dt_igs - (st.clk_bias - st.rel_clk));
    return true;
}

// Largest distance of the values from their mean.
double worst_from_mean(const std::vector<double>& v) {
    double mean = 0.0, worst = 0.0;
    for (double d : v) mean += d;
    if (!v.empty()) mean /= static_cast<double>(v.size());
    for (double d : v) worst = std::max(worst, std::fabs(d - mean));
    return worst;
}

// clang-format off
// Ground receivers in central Europe, western North America and eastern Asia.
const double kReceivers[3][3] = {
    { 4075580.3, 931853.9, 4801568.2},
    {-2430601.8, -4702442.7, 3546587.4},
    {-3950198.9, 3366541.8, 3699285.8},
};
// clang-format on

// The SSR store of a receiving service for one epoch of decoded messages:
// the bridge copies the decoded orbits, clocks and high-rate clocks into the
// generation store of a control with one 5 s group, whose epoch is
// collected and turned into the filter's orbit and clock state sets with
// their model functions.
struct SsrStore {
    GnssrSSRGenControl* c = nullptr;
    KXFilter* f = nullptr;
    GnssrSSRGenMergedEpoch* merged = nullptr;

    ~SsrStore() {
        GnssrSSRGenFreeMergedEpoch(&merged);
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
    }
    // 0, or the first failing step's code.
    int Fill(const TLW_TESK_USE_STATES& d, uint16_t week, uint32_t t) {
        int rc = GnssrSSRGenNewControl(&c);
        if (rc == 0) rc = KXFilterNewFilterX(&f, "ssr", nullptr, 1);
        if (rc != 0) return rc;
        c->filter = f;
        KXStatesSetValuesOnly(f->states);
        GnssrSSRGenGroupDef def{};
        def.interval = 5;
        def.key = 1;
        // Orbit, clock and high-rate clock.
        for (GnssrSSRGenStateType type :
             {GnssrSSRGenStateType{11, 3, 0, 0}, GnssrSSRGenStateType{11, 4, 0, 0}, GnssrSSRGenStateType{11, 4, 1, 0}})
            def.types[def.count++] = type;
        uint32_t n = 0;
        int created = 0;
        if ((rc = GnssrSSRGenAddGroup(c, &def, f->flags, &n, &created)) != 0) return rc;
        if ((rc = KXFilterSetupModels(f)) != 0) return rc;
        GnssrSSRGenEpoch* e = nullptr;
        if ((rc = GnssrSSRGenNewEpoch(c, &e, 0, week, t)) < 0) return rc;
        GnssrSSRGenClearEpoch(e);
        const GnssrSSRGenKey key{GnssrSSRGenEpochNumber(t, 5, 0), 0, {}};
        if ((rc = GnssrSSR_TESK2Clocks(&d, e, c, &key, nullptr)) != 0) return rc;
        if ((rc = GnssrSSR_TESK2Orbits(&d, e, c, &key, nullptr)) != 0) return rc;
        if ((rc = GnssrSSR_TESK2HrClocks(&d, e, c, &key, nullptr)) != 0) return rc;
        if ((rc = GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, week, t, &merged, nullptr)) != 0) return rc;
        return GnssrSSRGenStatesFromEpoch(c, week, merged, nullptr, nullptr, nullptr, t);
    }
    // Sum of the terms of state set id for the context: its model function's
    // row times the set's values; false without the set or its function.
    bool Terms(int32_t id, const KXObsContext& ctx, double* sum) const {
        KXStateSet* set = id > 0 ? KXStatesGetSet(f->states, static_cast<uint32_t>(id)) : nullptr;
        double row[8];
        int n = 0;
        if (!set || KXStatesCallModel(f->states, static_cast<uint32_t>(id), &ctx, &n, row) != 0 || n < 1 || n > 8)
            return false;
        for (int i = 0; i < n; ++i) *sum += row[i] * f->states->X[set->first - 1 + i];
        return true;
    }
};

}  // namespace

// The hour's corrections cover the 30 satellites with a healthy set and IGS
// clock (not G01 or G25). Read back from the generator epoch, broadcast
// (with the item's IODE) plus the orbit correction lands on the IGS sample
// of every SP3 epoch moved to the L1 phase centre within 5 cm, and the
// broadcast clock plus A0 on the IGS clock sample of every clock epoch
// within 0.1 ns after the epoch's common offset. The corrections stay in
// the few metres by which broadcast and precise orbits (plus the antenna
// offset) differ.
TEST(RealProducts, CorrectionsReachThePreciseProducts) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    teststream::GenEpoch ge;
    std::vector<SatTruth> sats;
    double worst_pos = 0.0, worst_clk = 0.0;
    int pos_checks = 0, clk_checks = 0;
    for (double sow = RealProducts::kStart; sow <= RealProducts::kEnd; sow += 300.0) {
        ASSERT_EQ(rp.Corrections(sow, &sats), 0);
        ASSERT_EQ(sats.size(), 30u) << sow;
        for (const SatTruth& s : sats) EXPECT_TRUE(s.prn != 1 && s.prn != 25);
        ASSERT_EQ(ge.Fill(RealProducts::kWeek, sow, sats), 0);
        const GnssrSSRGenEpoch* e = ge.get();
        const double t = RealProducts::kWeek * GNSS_WEEK_SECONDS + sow;
        const std::size_t sp3_epoch = static_cast<std::size_t>(
            std::lower_bound(rp.sp3().times.begin(), rp.sp3().times.end(), t) - rp.sp3().times.begin());
        const bool at_sp3 = sp3_epoch < rp.sp3().times.size() && rp.sp3().times[sp3_epoch] == t;
        std::map<int, double> clk_diff;
        for (const SatTruth& s : sats) {
            ASSERT_TRUE(e->orbit_mask[0] >> (s.prn - 1) & 1);
            const GnssrSSRGenOrbit* o = e->orbits[0][s.prn - 1];
            const GnssrSSRGenClock* c = e->clocks[0][s.prn - 1];
            ASSERT_NE(o, nullptr);
            ASSERT_NE(c, nullptr);
            EXPECT_LT(std::hypot(o->v[0], o->v[1], o->v[2]), 8.0) << "G" << s.prn;
            Eph_SvState st{};
            ASSERT_TRUE(rp.Broadcast(s.prn, o->iod, sow, &st));
            if (at_sp3) {
                const ephtest::SatName name = ephtest::sat_name('G', s.prn);
                const ephtest::Sp3Sample& smp = rp.sp3().at(sp3_epoch, rp.sp3().sat_index(name));
                ASSERT_TRUE(smp.has_pos);
                // The sample itself, moved by the offset along the axes.
                double apc[3], moved_interp[3];
                ASSERT_TRUE(rp.PrecisePhaseCentre(s.prn, sow, st, moved_interp));
                const double shift[3] = {moved_interp[0] - smp.pos[0], moved_interp[1] - smp.pos[1],
                                         moved_interp[2] - smp.pos[2]};
                EXPECT_GT(std::hypot(shift[0], shift[1], shift[2]), 0.5);  // L1 offsets are 0.7 to 2.6 m
                EXPECT_LT(std::hypot(shift[0], shift[1], shift[2]), 3.0);
                double got[3];
                teststream::apply_orbit(st.pos, st.e_radial, st.e_along, st.e_cross, o->v, got);
                for (int i = 0; i < 3; ++i) apc[i] = smp.pos[i] + shift[i];
                const double d = dist(got, apc);
                EXPECT_LT(d, 0.05) << "G" << s.prn << " at " << sow;
                worst_pos = std::max(worst_pos, d);
                ++pos_checks;
            }
            double dt_igs = 0.0;
            if (ephtest::clk_bias(rp.clk(), ephtest::sat_name('G', s.prn), t, &dt_igs)) {
                // c dt = c clk_bias + A0 must give the IGS clock plus the
                // relativistic term the user applies.
                const double brdc_plus_a0 = st.clk_bias + c->c[0] / GNSS_SPEED_OF_LIGHT;
                clk_diff[s.prn] = brdc_plus_a0 - (dt_igs + st.rel_clk);
            }
        }
        if (clk_diff.empty()) continue;
        double mean = 0.0;
        for (const auto& [prn, d] : clk_diff) mean += d;
        mean /= static_cast<double>(clk_diff.size());
        for (const auto& [prn, d] : clk_diff) {
            EXPECT_LT(std::fabs(d - mean), 0.1e-9) << "G" << prn << " at " << sow;
            worst_clk = std::max(worst_clk, std::fabs(d - mean));
            ++clk_checks;
        }
    }
    EXPECT_EQ(pos_checks, 5 * 30);
    EXPECT_EQ(clk_checks, 12 * 30);
    RecordProperty("worst_position_mm", static_cast<int>(worst_pos * 1000));
    RecordProperty("worst_clock_ps", static_cast<int>(worst_clk * 1e12));
}

// The stream's broadcast part: one 1019 frame per satellite with a set in
// force, each CRC-valid and carrying the IODE the corrections refer to.
TEST(RealProducts, EphemerisFramesCarryTheCorrectionsIode) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    std::vector<uint8_t> bytes;
    const int n = rp.EphemerisFrames(RealProducts::kStart + 600.0, &bytes);
    EXPECT_GE(n, 30);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(n) * RTCM_1019_FRAME_LEN);
    std::vector<SatTruth> sats;
    ASSERT_EQ(rp.Corrections(RealProducts::kStart + 600.0, &sats), 0);
    std::map<int, uint32_t> iode;
    for (int i = 0; i < n; ++i) {
        GPS_KXEPH e;
        kx_eph_init_gps_set(&e);
        ASSERT_EQ(RTCM_1019_TO_GPS_KXEPH(&e, bytes.data() + i * RTCM_1019_FRAME_LEN), 0);
        iode[e.PRN] = static_cast<uint32_t>(e.IODE);
    }
    for (const SatTruth& s : sats) EXPECT_EQ(iode[s.prn], s.iod) << "G" << s.prn;
}

// What a ground receiver sees: the orbit and clock design rows of the
// observation model (orbit: the line of sight from receiver to satellite in
// the broadcast frame; satellite clock: -1) applied to the epoch's items sum
// to the range to the IGS phase centre minus the broadcast range minus
// c (dt_IGS - dt_brdc), dt_brdc = clk_bias - rel_clk, within 5 cm after each
// epoch's common clock offset, for three receivers on three continents at
// the SP3 epochs that are also clock epochs. A sign wrong in the fixture and
// in this test alike fails here: the rows come from the model functions.
TEST(RealProducts, DesignRowsOfGroundReceiversGiveThePreciseRange) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    StaPos* sta[3] = {};
    for (int r = 0; r < 3; ++r) ASSERT_EQ(StaPosSet(&sta[r], nullptr, kReceivers[r]), 0);
    teststream::GenEpoch ge;
    std::vector<SatTruth> sats;
    double worst = 0.0;
    int checks = 0;
    for (double sow = RealProducts::kStart; sow < RealProducts::kEnd; sow += 900.0) {
        ASSERT_EQ(rp.Corrections(sow, &sats), 0);
        ASSERT_EQ(ge.Fill(RealProducts::kWeek, sow, sats), 0);
        const GnssrSSRGenEpoch* e = ge.get();
        std::vector<double> diffs;
        for (const SatTruth& s : sats) {
            const GnssrSSRGenOrbit* o = e->orbits[0][s.prn - 1];
            const GnssrSSRGenClock* c = e->clocks[0][s.prn - 1];
            const GnssrSSRGenHrClock* h = e->hr_clocks[0][s.prn - 1];
            Eph_SvState st{};
            ASSERT_TRUE(rp.Broadcast(s.prn, o->iod, sow, &st));
            for (int r = 0; r < 3; ++r) {
                Eph_RcvSvGeom g{};
                KXObsContext ctx{};
                double expected = 0.0;
                if (!expected_terms(rp, s.prn, sow, st, kReceivers[r], sta[r], &g, &ctx, &expected)) continue;
                double row[8];
                int n = 0;
                ASSERT_EQ(KXRowOrbit(nullptr, 0, &ctx, &n, row, nullptr), 0);
                ASSERT_EQ(n, 3);
                double terms = row[0] * o->v[0] + row[1] * o->v[1] + row[2] * o->v[2];
                ASSERT_EQ(KXRowSatClock(nullptr, 0, &ctx, &n, row, nullptr), 0);
                ASSERT_EQ(n, 1);
                terms += row[0] * (c->c[0] + h->c);
                diffs.push_back(terms - expected);
            }
        }
        ASSERT_GT(diffs.size(), 20u);
        const double w = worst_from_mean(diffs);
        EXPECT_LT(w, 0.05) << "at " << sow;
        worst = std::max(worst, w);
        checks += static_cast<int>(diffs.size());
    }
    for (StaPos*& p : sta) StaPosFree(&p);
    RecordProperty("receiver_satellite_epochs", checks);
    RecordProperty("worst_mm", static_cast<int>(worst * 1000));
}

// The hour as a receiver decodes it (fast time): through the converter and
// its decoding check, broadcast (with the stream's IODE) plus the decoded
// orbit correction gives the IGS position moved to the phase centre within
// 5 cm at every SP3 epoch, and the broadcast clock plus the decoded A0 and
// high-rate part the IGS clock within 0.1 ns after each epoch's common
// offset at every clock epoch, for all 30 satellites. Through the SSR store
// of a receiving service (bridge, collection, state sets, their model
// functions KXRowOrbit, KXRowSatClock and the high-rate clock's), the summed
// orbit and clock terms of three ground receivers equal the range to the
// moved IGS position, less the broadcast range and c (dt_IGS - dt_brdc),
// within 5 cm after each SP3 epoch's common offset: a sign wrong in the
// fixture and this test alike still fails here.
TEST(RealProducts, TheHourDecodedBack) {
    RealProducts rp;
    std::string err;
    if (!rp.Load(kRinexDir, kAntex, &err)) GTEST_SKIP() << err;
    teststream::RealProductsSource src(rp);
    std::vector<SatTruth> sats;
    ASSERT_EQ(rp.Corrections(RealProducts::kStart, &sats), 0);
    testing::internal::CaptureStdout();
    teststream::SatelliteStreamEncoder enc(
        sats, [](double) { return 0; }, rp.ephemerides());
    double worst_pos = 0.0, worst_clk = 0.0, worst_store = 0.0;
    int pos_checks = 0, clk_checks = 0, store_checks = 0;
    std::string failure;
    StaPos* sta[3] = {};
    for (int r = 0; r < 3; ++r) ASSERT_EQ(StaPosSet(&sta[r], nullptr, kReceivers[r]), 0);
    teststream::Stream stream(src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
        const int rc = enc.Encode(e, sow, out);
        if (rc != 0 || std::fmod(sow, 300.0) != 0.0) return rc;
        const TLW_TESK_USE_STATES& d = enc.decoded();
        SsrStore store;
        const bool at_sp3 = std::fmod(sow, 900.0) == 0.0;
        const int filled = at_sp3 ? store.Fill(d, RealProducts::kWeek, static_cast<uint32_t>(sow)) : 0;
        if (filled != 0) {
            failure = "SSR store not filled at " + std::to_string(sow) + ": " + std::to_string(filled);
            return 0;
        }
        std::vector<double> store_diffs;
        const double t = RealProducts::kWeek * GNSS_WEEK_SECONDS + sow;
        std::map<int, double> clk_diff;
        for (const SatTruth& s : sats) {
            const int slot = s.prn - 1;
            if (!d.orbit.has(0, slot) || !d.clock.has(0, slot) || !d.highrate.has(0, slot)) {
                failure = "G" + std::to_string(s.prn) + " not decoded at " + std::to_string(sow);
                continue;
            }
            const TESK_ORBIT_ITEM* o = d.orbit.item(0, slot);
            Eph_SvState st{};
            if (!rp.Broadcast(s.prn, static_cast<uint32_t>(o->iod), sow, &st)) {
                failure = "no broadcast set of the stream's IODE";
                continue;
            }
            if (std::fmod(sow, 900.0) == 0.0) {
                double apc[3], got[3];
                if (!rp.PrecisePhaseCentre(s.prn, sow, st, apc)) continue;
                teststream::apply_orbit(st.pos, st.e_radial, st.e_along, st.e_cross, o->orbit, got);
                worst_pos = std::max(worst_pos, dist(got, apc));
                ++pos_checks;
                for (int r = 0; r < 3; ++r) {
                    Eph_RcvSvGeom g{};
                    KXObsContext ctx{};
                    double expected = 0.0, terms = 0.0;
                    if (!expected_terms(rp, s.prn, sow, st, kReceivers[r], sta[r], &g, &ctx, &expected)) continue;
                    const KXFilter* f = store.f;
                    if (!store.Terms(KXFilterGetSatOrbitId(f, 0, slot), ctx, &terms) ||
                        !store.Terms(KXFilterGetSatClockId(f, 0, slot), ctx, &terms) ||
                        !store.Terms(KXFilterGetSatHrClockId(f, 0, slot), ctx, &terms)) {
                        failure = "G" + std::to_string(s.prn) + " without orbit or clock states";
                        continue;
                    }
                    store_diffs.push_back(terms - expected);
                }
            }
            double dt_igs = 0.0;
            if (ephtest::clk_bias(rp.clk(), ephtest::sat_name('G', s.prn), t, &dt_igs)) {
                const double a0 = d.clock.item(0, slot)->clock[0] + d.highrate.item(0, slot)->values[0];
                clk_diff[s.prn] = st.clk_bias + a0 / GNSS_SPEED_OF_LIGHT - (dt_igs + st.rel_clk);
            }
        }
        double mean = 0.0;
        for (const auto& [prn, v] : clk_diff) mean += v;
        if (!clk_diff.empty()) mean /= static_cast<double>(clk_diff.size());
        for (const auto& [prn, v] : clk_diff) {
            worst_clk = std::max(worst_clk, std::fabs(v - mean));
            ++clk_checks;
        }
        worst_store = std::max(worst_store, worst_from_mean(store_diffs));
        store_checks += static_cast<int>(store_diffs.size());
        return 0;
    });
    std::vector<uint8_t> bytes;
    int rc = 0;
    for (double sow = RealProducts::kStart; sow < RealProducts::kEnd && rc == 0; sow += 1.0) {
        bytes.clear();
        rc = stream.Epoch(sow, &bytes);
    }
    const std::string text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << text.substr(0, 2000);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(enc.sent(2), 720);
    EXPECT_EQ(pos_checks, 4 * 30);
    EXPECT_EQ(clk_checks, 12 * 30);
    EXPECT_LT(worst_pos, 0.05);
    EXPECT_LT(worst_clk, 0.1e-9);
    // Four SP3 epochs, 30 satellites, the receivers that see each above 5 degrees.
    EXPECT_GT(store_checks, 4 * 20);
    EXPECT_LT(worst_store, 0.05);
    for (StaPos*& p : sta) StaPosFree(&p);
    RecordProperty("store_receiver_satellite_epochs", store_checks);
    RecordProperty("worst_store_mm", static_cast<int>(worst_store * 1000));
    RecordProperty("worst_position_mm", static_cast<int>(worst_pos * 1000));
    RecordProperty("worst_clock_ps", static_cast<int>(worst_clk * 1e12));
}
