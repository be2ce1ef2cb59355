// Observation model of the virtual station over a small use state: six GPS
// satellites of the 2010-07-01 broadcast orbits seen from a station at 50 S,
// 160 E, each with every SSR term as a state set of its own. The station is
// already interpolated, so the epoch sees exactly these sets. Core option
// defaults (maximum prediction 5 s, network residuals on).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ephemeris/kx_eph_intake.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_sigcopy.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "obsgen_testing/obsmodel_scene.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_obs_model.h"
#include "ssr_filter/kx_states.h"

namespace {

using namespace obsmodel_scene;

const int kPrns[] = {2, 5, 7, 15, 24, 29};
constexpr double kGpsL1Iono = 0.16237244751199473;

enum Kind { ORBIT, CLOCK, HR_CLOCK, RT, GRT, GVI, GSI, RSI, GRI, CB, PB, RA, NO_MODEL, KINDS };

struct Key {
    int g, slot, frq, sig;
    bool operator<(const Key& o) const { return std::tie(g, slot, frq, sig) < std::tie(o.g, o.slot, o.frq, o.sig); }
};
struct Obs {
    double code = NAN, phase = NAN, k = 0.0, lambda = 0.0;
};

// The satellites and terms of one run.
struct Scene : Base {
    uint32_t def[KINDS] = {};
    int l1_bit = -1, l2_bit = -1;
    // Sets per satellite slot (GPS) and kind; global ones at slot -1.
    std::map<std::pair<int, int>, uint32_t> sets;

    Scene() {
        // clang-format off
        const KXModelRowFunc rows[KINDS] = {KXRowOrbit, KXRowSatClock, KXRowSatClock, unit_row, unit_row, unit_row,
                                            unit_row, unit_row, unit_row, KXRowSatBias, KXRowSatBias, KXRowAmbiguity,
                                            nullptr};
        // clang-format on
        for (int k = 0; k < KINDS; ++k) def[k] = definition(uint8_t(20 + k), k == ORBIT ? 3 : 1, rows[k]);
        for (int bit = 0; bit < 32; ++bit) {
            int frq = 0, sig = 0;
            if (!GnssSigOfBit(0, bit, &frq, &sig)) continue;
            if (frq == 0 && l1_bit < 0) l1_bit = bit;
            if (frq == 1 && l2_bit < 0) l2_bit = bit;
        }
    }

    uint32_t add(Kind k, int slot, const double* v, uint16_t extra = 0) {
        return Base::add(def[k], 0, slot, uint16_t(k), extra, v);
    }
    double* x(uint32_t set) {
        const KXStateSet* p = KXStatesGetSet(us->states, set);
        return us->states->X + (p->first - 1);
    }

    // Station with the satellites and every term; phase_only: satellites
    // whose code masks stay empty; the station at the scene's receiver or at
    // another longitude.
    void build(uint64_t phase_only = 0, double lon = kRcvLon) {
        rcv.pos[1] = lon;
        const double pos[3] = {kRcvLat, lon, kHgt};
        KXMVONewVrsStation(&rs.vrs, pos);
        KXMVOVrsStationNewEpoch(rs.vrs, 7, kWeek, kSec);
        KXFilter* f = us->filter;
        double v = 0.11;
        KXFilterSetGlobalIonoId(f, int32_t(sets[{-1, GVI}] = add(GVI, 0, &(v = 3.0))));
        KXFilterSetRegionalTropoId(f, int32_t(sets[{-1, RT}] = add(RT, 0, &(v = 0.021))));
        rs.vrs->tropo_set = sets[{-1, GRT}] = add(GRT, 0, &(v = -0.013));
        for (int prn : kPrns) add_sat(prn, phase_only >> (prn - 1) & 1);
        us->interpolated = 1;
    }

    // A GPS satellite of the station with every satellite and signal term.
    void add_sat(int prn, bool phase_only = false) {
        const int s = prn - 1;
        int r = 0;
        KXMVOVrsSatAdd(ctl, rs.vrs, 0, prn, KXMVO_IODE_CURRENT, &r);
        ASSERT_EQ(r, 0) << prn;
        rs.vrs->iono_mask[0] |= uint64_t(1) << s;
        KXFilter* f = us->filter;
        double v = 0.0;
        const double orb[3] = {0.1 * prn / 29, -0.2, 0.05};
        KXFilterSetSatOrbitId(f, 0, s, int32_t(sets[{s, ORBIT}] = add(ORBIT, s, orb)));
        KXFilterSetSatClockId(f, 0, s, int32_t(sets[{s, CLOCK}] = add(CLOCK, s, &(v = 0.3 - 0.01 * prn))));
        KXFilterSetSatHrClockId(f, 0, s, int32_t(sets[{s, HR_CLOCK}] = add(HR_CLOCK, s, &(v = 0.004))));
        KXFilterSetSatGlobalIonoId(f, 0, s, int32_t(sets[{s, GSI}] = add(GSI, s, &(v = 1.5 + 0.1 * prn))));
        KXFilterSetSatRegionalIonoId(f, 0, s, int32_t(sets[{s, RSI}] = add(RSI, s, &(v = 0.7))));
        rs.vrs->sats[0][s]->iono_set = sets[{s, GRI}] = add(GRI, s, &(v = 0.25));
        for (int b : {l1_bit, l2_bit}) {
            int frq = 0, sig = 0;
            GnssSigOfBit(0, b, &frq, &sig);
            const int kb = 100 * frq;  // one set per signal
            KXFilterSetSatCodeBiasId(f, 0, s, frq, sig,
                                     int32_t(sets[{s, CB + kb}] = add(CB, s, &(v = 1.2 + frq), uint16_t(b))));
            KXFilterSetSatPhaseBiasId(f, 0, s, frq, sig,
                                      int32_t(sets[{s, PB + kb}] = add(PB, s, &(v = -0.4 + frq), uint16_t(b))));
            KXFilterSetSatRaId(f, 0, s, frq, sig,
                               int32_t(sets[{s, RA + kb}] = add(RA, s, &(v = 3.0 + frq), uint16_t(b))));
            if (!phase_only) us->code_masks[0][s] |= 1u << b;
            us->phase_masks[0][s] |= 1u << b;
        }
    }

    // A satellite record of system g, slot, at the station, with the state
    // and geometry of a GPS satellite of the scene (it is not re-evaluated);
    // in the station's ionosphere mask.
    KXMVO_VrsSat* copy_sat(int g, int slot, int from_prn) {
        auto* v = static_cast<KXMVO_VrsSat*>(std::calloc(1, sizeof(KXMVO_VrsSat)));
        v->st = rs.vrs->sats[0][from_prn - 1]->st;
        v->geom = rs.vrs->sats[0][from_prn - 1]->geom;
        rs.vrs->sats[g][slot] = v;
        rs.vrs->iono_mask[g] |= uint64_t(1) << slot;
        return v;
    }

    int run(double sec = kSec, uint32_t* flags = nullptr, KXFilterObsModel** model = nullptr) {
        uint32_t progress = 0;
        return KXMVOUseSt2Obs(ctl, us, kWeek, &rcv, 3, &rs, sec, model, &progress, flags);
    }

    // Final code and phase of every signal of the completed epoch.
    std::map<Key, Obs> observations() {
        std::map<Key, Obs> out;
        if (!rs.obs || !rs.obs->cur || !rs.obs->cur->epoch) return out;
        GnssObsIter it = *rs.obs->cur;
        int g = -1, s = -1, frq = -1, sig = -1;
        while (GnssObsNextSysSatFrqSig(&it, &g, &s, &frq, &sig) == 0) {
            const GnssObsSigRec* r = GnssObsSigObs(&it);
            Obs o;
            if (r->flags & GNSS_OBS_SIG_CODE) o.code = r->code;
            if (r->flags & GNSS_OBS_SIG_PHASE) o.phase = r->phase;
            o.k = GnssIonoFactor(g, frq, 0);
            o.lambda = GnssWavelength(g, frq, 0);
            out[{g, s, frq, sig}] = o;
        }
        return out;
    }
    GnssObsSatRec* sat(int prn) {
        if (!rs.obs || !rs.obs->cur) return nullptr;
        GnssObsIter it = *rs.obs->cur;
        if (GnssObsSelectSys(&it, 0, 0) != 0 || GnssObsSelectSat(&it, 0, 0, prn - 1) != 0) return nullptr;
        return GnssObsSatObs(&it);
    }
};

// Change of code and phase of every signal when one state moves by d.
struct Diff {
    const char* name;
    int kind;  // Kind, + 100 * frequency for the signal terms
    bool global;
    int state;
    // Expected change of code and phase of a signal (k, lambda, frequency,
    // line-of-sight factor of the state).
    std::function<double(const Obs&, int frq, double los, double d)> code, phase;
};

TEST(ObsModel, EachTermChangesCodeAndPhaseByItsModelValue) {
    constexpr double d = 0.37;
    auto none = [](const Obs&, int, double, double) { return 0.0; };
    auto same = [](const Obs&, int, double, double dd) { return dd; };
    auto minus = [](const Obs&, int, double, double dd) { return -dd; };
    auto iono_code = [](const Obs& o, int, double, double dd) { return o.k * dd; };
    auto iono_phase = [](const Obs& o, int, double, double dd) { return -o.k * dd; };
    auto along = [](const Obs&, int, double los, double dd) { return los * dd; };
    auto on_l1 = [](std::function<double(const Obs&, int, double, double)> fn) {
        return [fn](const Obs& o, int frq, double los, double dd) { return frq == 0 ? fn(o, frq, los, dd) : 0.0; };
    };
    auto ra = [](const Obs& o, int frq, double, double dd) { return frq == 0 ? 0.5 * o.lambda * dd : 0.0; };
    // clang-format off
    const Diff rows[] = {
        {"orbit radial",        ORBIT,    false, 0, along, along},
        {"orbit along-track",   ORBIT,    false, 1, along, along},
        {"clock",               CLOCK,    false, 0, minus, minus},
        {"high-rate clock",     HR_CLOCK, false, 0, minus, minus},
        {"regional tropo",      RT,       true,  0, same,  same},
        {"grid tropo",          GRT,      true,  0, same,  same},
        {"global iono",         GVI,      true,  0, iono_code, iono_phase},
        {"satellite global",    GSI,      false, 0, iono_code, iono_phase},
        {"satellite regional",  RSI,      false, 0, iono_code, iono_phase},
        {"grid iono",           GRI,      false, 0, iono_code, iono_phase},
        {"code bias L1",        CB,       false, 0, on_l1(minus), none},
        {"phase bias L1",       PB,       false, 0, none, on_l1(minus)},
        {"reference ambiguity", RA,       false, 0, none, ra},
    };
    // clang-format on
    Scene base;
    base.build();
    ASSERT_EQ(base.run(), 0);
    const auto ref = base.observations();
    ASSERT_EQ(ref.size(), 12u);
    for (const Diff& row : rows) {
        SCOPED_TRACE(row.name);
        Scene moved;
        moved.build();
        const int target = 6;  // PRN 7 for satellite terms
        for (auto& [key, set] : moved.sets) {
            if (key.second != row.kind || (!row.global && key.first != target)) continue;
            moved.x(set)[row.state] += d;
        }
        ASSERT_EQ(moved.run(), 0);
        const auto obs = moved.observations();
        ASSERT_EQ(obs.size(), ref.size());
        const KXMVO_VrsSat* vs = moved.rs.vrs->sats[0][target];
        const double* e = row.state == 0 ? vs->st.e_radial : vs->st.e_along;
        const double los = gnss::dot3(e, vs->geom.los);
        // The satellite's terms change exactly by the model value.
        const KXMVO_SatTerms& t1 = *moved.rs.terms[0][target];
        const KXMVO_SatTerms& t0 = *base.rs.terms[0][target];
        const bool iono = row.kind >= GVI && row.kind <= GRI, nondisp = row.kind < GVI;
        const Obs unit{0, 0, 0.0, 0.0};
        EXPECT_NEAR(t1.nondisp - t0.nondisp, nondisp ? row.code(unit, 0, los, d) : 0.0, 1e-12);
        EXPECT_NEAR(t1.iono - t0.iono, iono ? d : 0.0, 1e-12);
        // Every observation by the term's change: code +k·ΔI, phase −k·ΔI for
        // the ionosphere. The final values hold ranges of 2e7 m, so each of
        // their few sums rounds to 3.7e-9 m.
        for (const auto& [key, o] : obs) {
            const Obs& r = ref.at(key);
            const bool hit = row.global || key.slot == target;
            const double dc = hit ? row.code(o, key.frq, los, d) : 0.0;
            const double dp = hit ? row.phase(o, key.frq, los, d) : 0.0;
            EXPECT_NEAR(o.code - r.code, dc, 2e-8) << key.slot << "/" << key.frq;
            // A new phase arc starts within half a cycle of the reference
            // range: the two runs may differ by whole cycles there.
            const double rest = o.phase - r.phase - dp;
            EXPECT_NEAR(rest - o.lambda * std::floor(rest / o.lambda + 0.5), 0.0, 2e-8) << key.slot << "/" << key.frq;
        }
    }
}

TEST(ObsModel, SatelliteRecordsTermFlagsAndModelRange) {
    Scene sc;
    sc.build(uint64_t(1) << 4);  // PRN 5: phase signals only
    uint32_t flags = 0;
    KXFilterObsModel* model = nullptr;
    ASSERT_EQ(sc.run(kSec, &flags, &model), 0);
    EXPECT_EQ(flags, 0x1fffu & ~0x80u);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->obs_count, 0u);
    KXFilterObsModel* kept = model;
    // The same record serves the next call.
    ASSERT_EQ(sc.run(kSec + 1, &flags, &model), 0);
    EXPECT_EQ(model, kept);
    KXFilterFreeObsModel(sc.us->filter, &model);

    const GnssObsSatRec* p5 = sc.sat(5);
    const GnssObsSatRec* p7 = sc.sat(7);
    ASSERT_TRUE(p5 && p7);
    EXPECT_FALSE(p5->flags & GNSS_OBS_SAT_SLANT_IONO);
    EXPECT_EQ(p5->slant_iono, 0.0);
    EXPECT_TRUE(p7->flags & GNSS_OBS_SAT_SLANT_IONO);
    const KXMVO_SatTerms* t7 = sc.rs.terms[0][6];
    EXPECT_NEAR(p7->slant_iono, t7->iono, 1e-12);
    EXPECT_NEAR(t7->iono, 3.0 + 1.5 + 0.7 + 0.7 + 0.25, 1e-12);
    EXPECT_TRUE(p7->flags & GNSS_OBS_SAT_REF_RANGE);
    EXPECT_TRUE(p7->flags & GNSS_OBS_SAT_NET_RESIDUALS);
    EXPECT_EQ(sc.rs.sat_mask[0], (1ull << 1) | (1ull << 4) | (1ull << 6) | (1ull << 14) | (1ull << 23) | (1ull << 28));
    // The model range reached the observations: what is left of the code
    // after range, clock, troposphere and the SSR terms are the small
    // station corrections (tides, relativity, antenna).
    const auto obs = sc.observations();
    for (const auto& [key, o] : obs) {
        if (key.slot != 6 || key.frq != 0) continue;
        const double b = 1.2 * -1.0;
        const double rest = o.code - (p7->geom.range - GNSS_SPEED_OF_LIGHT * p7->state.clk_bias + p7->tropo_total +
                                      t7->nondisp + kGpsL1Iono * t7->iono + b);
        EXPECT_LT(std::fabs(rest), 0.3) << rest;
        EXPECT_DOUBLE_EQ(o.k, kGpsL1Iono);
    }
}

TEST(ObsModel, ReferenceAmbiguitiesAreWrappedInTheUseState) {
    Scene sc;
    sc.build();
    const int slots[3] = {1, 4, 6};
    const double in[3] = {10.0, -10.0, 29.9}, out[3] = {-10.0, -10.0, 9.9};
    for (int i = 0; i < 3; ++i) sc.x(sc.sets[{slots[i], RA}])[0] = in[i];
    ASSERT_EQ(sc.run(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sc.x(sc.sets[{slots[i], RA}])[0], out[i], 1e-12) << in[i];
}

TEST(ObsModel, AgeLimitOfTheUseState) {
    // clang-format off
    const struct { double dt; int rc; } cases[] = {
        {5.0, 0}, {-5.0, 0}, {5.001, KXMVO_TOO_OLD}, {-5.001, KXMVO_TOO_OLD}, {600.0, KXMVO_TOO_OLD},
    };
    // clang-format on
    for (const auto& c : cases) {
        Scene sc;
        sc.build();
        uint32_t flags = 99;
        EXPECT_EQ(sc.run(kSec + c.dt, &flags), c.rc) << c.dt;
        if (c.rc) {
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(sc.rs.obs, nullptr);  // nothing touched
        }
    }
    Scene sc;
    sc.build();
    EXPECT_EQ(KXMVOUseSt2Obs(sc.ctl, sc.us, kWeek, nullptr, 3, &sc.rs, kSec, nullptr, nullptr, nullptr),
              KXMVO_NO_RECEIVER);
}

TEST(ObsModel, AidingAgeRoundsHalfUp) {
    // clang-format off
    const struct { double dt; int age; } cases[] = {{2.5, 3}, {-2.5, -2}, {0.4, 0}};
    // clang-format on
    for (const auto& c : cases) {
        Scene sc;
        sc.ctl->options->iono_aiding = 1;
        sc.build();
        ASSERT_EQ(sc.run(kSec + c.dt), 0);
        const GnssObsSatRec* s = sc.sat(7);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->iono_flags & 1, 1);
        EXPECT_EQ(s->iono_age, c.age) << c.dt;
        EXPECT_NEAR(s->iono_model_change, 0.0f, 1e-3f);
        EXPECT_EQ(sc.rs.vrs->sats[0][6]->ref_week, kWeek);
        EXPECT_EQ(sc.rs.vrs->sats[0][6]->ref_changed, 0);
    }
}

TEST(ObsModel, SatellitesWithoutObservations) {
    Scene sc;
    sc.build();
    // An SBAS satellite with a copy of PRN 7's state and its own terms, and a
    // GPS satellite without any ionosphere term.
    auto* sbas = static_cast<KXMVO_VrsSat*>(std::calloc(1, sizeof(KXMVO_VrsSat)));
    *sbas = *sc.rs.vrs->sats[0][6];
    sbas->iono_set = sc.sets[{6, GRI}];
    sbas->iono_n = 0;
    sbas->iono_params = nullptr;
    sbas->iono_sigma = sbas->iono_resid = nullptr;
    sc.rs.vrs->sats[GNSS_SYS_SBAS][0] = sbas;
    sc.rs.vrs->iono_mask[GNSS_SYS_SBAS] = 1;
    sc.us->code_masks[GNSS_SYS_SBAS][0] = 1;
    KXFilterSetSatCodeBiasId(sc.us->filter, GNSS_SYS_SBAS, 0, 0, 0, int32_t(sc.sets[{6, CB}]));
    KXFilterSetGlobalIonoId(sc.us->filter, 0);
    KXFilterSetSatGlobalIonoId(sc.us->filter, 0, 1, 0);
    KXFilterSetSatRegionalIonoId(sc.us->filter, 0, 1, 0);
    sc.rs.vrs->sats[0][1]->iono_set = 0;
    uint32_t flags = 0;
    ASSERT_EQ(sc.run(kSec, &flags), 0);
    const KXMVO_SatTerms* t = sc.rs.terms[GNSS_SYS_SBAS][0];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, uint32_t(KXMVO_TERM_GRID_IONO | KXMVO_TERM_CODE_BIAS | KXMVO_TERM_REGIONAL_TROPO |
                                 KXMVO_TERM_GRID_TROPO));
    EXPECT_EQ(sc.rs.sat_mask[GNSS_SYS_SBAS], 1u);
    GnssObsIter it = *sc.rs.obs->cur;
    EXPECT_NE(GnssObsSelectSys(&it, 0, GNSS_SYS_SBAS), 0);
    // PRN 2: orbit and clock terms but no ionosphere: no observations, flags kept.
    EXPECT_EQ(sc.sat(2), nullptr);
    EXPECT_EQ(sc.rs.terms[0][1]->flags & 0xd40u, 0u);
    EXPECT_TRUE(sc.rs.terms[0][1]->flags & KXMVO_TERM_ORBIT);
    EXPECT_EQ(sc.rs.sat_mask[0] & 2u, 0u);
    EXPECT_NE(sc.sat(7), nullptr);
}

TEST(ObsModel, UnknownGlonassChannelIsSkipped) {
    Scene sc;
    sc.build();
    sc.copy_sat(GNSS_SYS_GLO, 3, 7);
    ASSERT_EQ(sc.run(), 0);
    EXPECT_TRUE(sc.rs.terms == nullptr || sc.rs.terms[GNSS_SYS_GLO][3] == nullptr);
    EXPECT_EQ(sc.rs.sat_mask[GNSS_SYS_GLO], 0u);
}

// A GLONASS satellite served with a high-rate clock, as every satellite; then
// the high-rate clock stops for all, and the satellite's channel is no longer
// known (an ephemeris collection without GLONASS). The satellite is left out
// of the epoch, and the term flags of its earlier epoch must not enter the
// epoch's flag union: the caller disables every satellite whose own flags lack
// a bit of that union, which would be every GPS satellite.
TEST(ObsModel, GlonassWithoutChannelLeavesTheOthersServed) {
    Scene sc;
    ASSERT_EQ(sc.AddGlonassSets(1), 0);  // slot 0, channel -7
    sc.build();
    EphTestCollection gps_only;
    add_gps_sets(gps_only);
    sc.copy_sat(GNSS_SYS_GLO, 0, 7);
    KXFilter* f = sc.us->filter;
    double v = 0.004;
    KXFilterSetSatHrClockId(f, GNSS_SYS_GLO, 0, int32_t(sc.Base::add(sc.def[HR_CLOCK], 1, 0, HR_CLOCK, 0, &v)));
    uint32_t flags = 0;
    ASSERT_EQ(sc.run(kSec, &flags), 0);
    ASSERT_TRUE(sc.rs.terms && sc.rs.terms[GNSS_SYS_GLO][0]);
    EXPECT_TRUE(sc.rs.terms[GNSS_SYS_GLO][0]->flags & KXMVO_TERM_HR_CLOCK);
    EXPECT_TRUE(flags & KXMVO_TERM_HR_CLOCK);

    for (int prn : kPrns) KXFilterSetSatHrClockId(f, 0, prn - 1, 0);
    KXFilterSetSatHrClockId(f, GNSS_SYS_GLO, 0, 0);
    sc.ctl->eph = gps_only.ctls;
    ASSERT_EQ(sc.run(kSec + 1, &flags), 0);
    EXPECT_EQ(sc.rs.sat_mask[GNSS_SYS_GLO], 0u);
    EXPECT_FALSE(flags & KXMVO_TERM_HR_CLOCK);
    int served = 0;
    for (int prn : kPrns) {
        ASSERT_NE(sc.sat(prn), nullptr) << prn;
        const uint32_t own = sc.rs.terms[0][prn - 1]->flags;
        EXPECT_EQ(own & flags, flags) << "G" << prn << " would be disabled as incomplete";
        served += (own & flags) == flags;
    }
    EXPECT_EQ(served, 6);
    sc.ctl->eph = sc.eph.ctls;
}

// Seen from 164 E instead of 160 E, PRN 24 stands 1.1 degrees below the
// horizon, the others above (2.7 degrees and higher). With every term as the
// others, it gets no observations and no terms: no receiver there could track
// it. The others are served, and the epoch's flags are all the terms'.
TEST(ObsModel, SatelliteBelowTheHorizonIsNotServed) {
    Scene sc;
    sc.build(0, 164.0 * GNSS_DEG_TO_RAD);
    const KXMVO_VrsSat* const* sats = sc.rs.vrs->sats[0];
    for (int prn : kPrns) {
        if (prn == 24) {
            ASSERT_LT(sats[prn - 1]->geom.elev, -1.0 * GNSS_DEG_TO_RAD);
        } else {
            ASSERT_GT(sats[prn - 1]->geom.elev, 2.0 * GNSS_DEG_TO_RAD) << prn;
        }
    }
    uint32_t flags = 0;
    ASSERT_EQ(sc.run(kSec, &flags), 0);
    EXPECT_EQ(sc.sat(24), nullptr);
    EXPECT_TRUE(sc.rs.terms[0][23] == nullptr);
    EXPECT_EQ(sc.rs.sat_mask[0], (1ull << 1) | (1ull << 4) | (1ull << 6) | (1ull << 14) | (1ull << 28));
    EXPECT_EQ(flags, 0x1fffu & ~0x80u);
    EXPECT_EQ(sc.observations().size(), 10u);
}

// A GLONASS satellite (slot 9, channel -2) with a copy of PRN 7's state: its
// ionosphere enters each FDMA signal with that channel's factor.
TEST(ObsModel, GlonassIonosphereTakesTheChannelsFactor) {
    constexpr double d = 0.37;
    auto run = [&](double gsi, std::map<Key, Obs>* out, int* chn) {
        Scene sc;
        GLO_KXEPH e = glo_slot9_record();
        e.TAU = 3.5e-5;
        e.GAMMA = 1.8e-12;
        ASSERT_EQ(kx_eph_gnss_add_eph_set(sc.eph.ctls, 'R', 1, 0, 9, &e, 464718.0, 2348, 0, 0, nullptr), 0);
        sc.build();
        sc.copy_sat(GNSS_SYS_GLO, 8, 7);
        KXFilter* f = sc.us->filter;
        double v = gsi;
        KXFilterSetSatGlobalIonoId(f, GNSS_SYS_GLO, 8, int32_t(sc.Base::add(sc.def[GSI], 1, 8, GSI, 0, &v)));
        for (int frq = 0; frq < 2; ++frq) {
            int bit = -1, f2 = 0, sig = 0;
            for (int b = 0; b < 32 && bit < 0; ++b)
                if (GnssSigOfBit(GNSS_SYS_GLO, b, &f2, &sig) && f2 == frq) bit = b;
            ASSERT_GE(bit, 0);
            double cb = 1.0, pb = 0.5;
            KXFilterSetSatCodeBiasId(f, GNSS_SYS_GLO, 8, frq, sig,
                                     int32_t(sc.Base::add(sc.def[CB], 1, 8, CB, uint16_t(bit), &cb)));
            KXFilterSetSatPhaseBiasId(f, GNSS_SYS_GLO, 8, frq, sig,
                                      int32_t(sc.Base::add(sc.def[PB], 1, 8, PB, uint16_t(bit), &pb)));
            sc.us->code_masks[GNSS_SYS_GLO][8] |= 1u << bit;
            sc.us->phase_masks[GNSS_SYS_GLO][8] |= 1u << bit;
        }
        ASSERT_EQ(sc.run(), 0);
        GnssObsIter it = *sc.rs.obs->cur;
        ASSERT_EQ(GnssObsSelectSys(&it, 0, GNSS_SYS_GLO), 0);
        ASSERT_EQ(GnssObsSelectSat(&it, 0, GNSS_SYS_GLO, 8), 0);
        *chn = GnssObsSatObs(&it)->glo_chn;
        for (const auto& [key, o] : sc.observations())
            if (key.g == GNSS_SYS_GLO) (*out)[key] = o;
    };
    std::map<Key, Obs> a, b;
    int chn = 0;
    run(1.0, &a, &chn);
    run(1.0 + d, &b, &chn);
    EXPECT_EQ(chn, -2);
    ASSERT_EQ(a.size(), 2u);
    for (const auto& [key, o] : b) {
        const double k = GnssIonoFactor(GNSS_SYS_GLO, key.frq, -2);
        const double lambda = GnssWavelength(GNSS_SYS_GLO, key.frq, -2);
        ASSERT_GT(k, 0.0);
        EXPECT_NE(k, GnssIonoFactor(GNSS_SYS_GLO, key.frq, 0));
        EXPECT_NEAR(o.code - a.at(key).code, k * d, 2e-8) << key.frq;
        const double rest = o.phase - a.at(key).phase + k * d;
        EXPECT_NEAR(rest - lambda * std::floor(rest / lambda + 0.5), 0.0, 2e-8) << key.frq;
    }
}

// With a debug file: the store dump, the trace lines and one CSV line per
// signal, with the terms of the epoch.
TEST(ObsModel, DebugFileGetsTraceAndCsv) {
    Scene sc;
    sc.build(uint64_t(1) << 4);  // PRN 5: phase signals only
    sc.ctl->debug = std::tmpfile();
    ASSERT_NE(sc.ctl->debug, nullptr);
    ASSERT_EQ(sc.run(), 0);
    std::rewind(sc.ctl->debug);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sc.ctl->debug)) > 0;) text.append(buf, n);
    std::fclose(sc.ctl->debug);
    sc.ctl->debug = nullptr;
    auto count = [&](const char* what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("STS "), 1);
    EXPECT_EQ(count(": SVX "), 6);
    EXPECT_EQ(count(": ELAZR "), 6);
    EXPECT_EQ(count(": TRP Tropo Corr "), 6);
    EXPECT_EQ(count(": X "), 6);
    EXPECT_EQ(count(": SSI,week,"), 1);
    EXPECT_EQ(count(": SSI,1590,"), 12);
    EXPECT_EQ(count("SSI,1590,354600.0,G07,"), 2);
    // PRN 5 has lines for its phase signals alone.
    EXPECT_EQ(count("SSI,1590,354600.0,G05,"), 2);
}

TEST(ObsModel, FailingStateModelAbandonsTheEpoch) {
    Scene sc;
    sc.build();
    const uint16_t ids[4] = {0, 7, 0, 0};
    uint32_t idx = 0;
    const double v = 1.0;
    ASSERT_EQ(KXStatesAddSet(sc.us->states, sc.def[NO_MODEL], 4, ids, kWeek, &v, kSec, nullptr, 0, nullptr, 0, nullptr,
                             0, &idx, nullptr, 0, 1),
              0);
    KXFilterSetSatHrClockId(sc.us->filter, 0, 6, int32_t(idx));
    uint32_t flags = 7;
    KXFilterObsModel* model = nullptr;
    const int rc = sc.run(kSec, &flags, &model);
    EXPECT_EQ(rc, KXMVO_EPOCH_ABANDONED);
    EXPECT_EQ(flags, 0u);
    EXPECT_NE(model, nullptr);  // handed back even so
    KXFilterFreeObsModel(sc.us->filter, &model);
}

// A filled signal copy table: the listed signals of the same frequency get
// the computed value (plus their offset when the kind's offset switch is
// on, the last source of a frequency winning); a signal with its own bias
// keeps its own value; switched off, no copies are made.
TEST(ObsModel, SignalCopyTableFillsListedSignals) {
    Scene base;
    base.build();
    ASSERT_EQ(base.run(), 0);
    const auto ref = base.observations();
    ASSERT_EQ(ref.size(), 12u);
    auto sig_of = [](int bit) {
        int frq = 0, sig = 0;
        EXPECT_TRUE(GnssSigOfBit(0, bit, &frq, &sig));
        return std::pair{frq, sig};
    };
    const int s7 = 6;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        Scene sc;
        sc.build();
        const int c1 = sc.l1_bit + 1, c2 = sc.l1_bit + 2, p2 = sc.l2_bit + 1;
        const auto [f1, g1] = sig_of(sc.l1_bit);
        const auto [f2, g2] = sig_of(sc.l2_bit);
        ASSERT_EQ(sig_of(c1).first, f1);
        ASSERT_EQ(sig_of(c2).first, f1);
        ASSERT_EQ(sig_of(p2).first, f2);
        // A second L1 code signal with a bias of its own, 0.8 m above L1's:
        // its code lies 0.8 m below.
        double v = 2.0;
        KXFilterSetSatCodeBiasId(sc.us->filter, 0, s7, f1, sig_of(c2).second,
                                 int32_t(sc.add(CB, s7, &v, uint16_t(c2))));
        sc.us->code_masks[0][s7] |= 1u << c2;
        ASSERT_EQ(KXMVONewSigCopy(sc.ctl), 0);
        sc.ctl->sig_copy_on = on;
        sc.ctl->sig_copy_code_offsets = 1;
        KXMVO_SigCopy& t = *sc.ctl->sig_copy;
        // L1 and L2 have biases of their own: only c1 receives code copies.
        t.code[0][s7] = (1u << c1) | (1u << sc.l1_bit) | (1u << sc.l2_bit);
        t.phase[0][s7] = (1u << p2) | (1u << c1);  // L1's copy: nothing from L2 goes there
        t.code_offset[0][c1] = 0.5;
        t.code_offset[0][sc.l1_bit] = 9.0;
        t.code_offset[0][sc.l2_bit] = 9.0;
        t.phase_offset[0][p2] = -0.25;  // phase offsets switched off
        ASSERT_EQ(sc.run(), 0);
        const auto obs = sc.observations();
        ASSERT_EQ(obs.size(), on ? 15u : 13u);
        for (const auto& [key, o] : ref) {
            EXPECT_NEAR(obs.at(key).code, o.code, 2e-8) << key.slot << "/" << key.frq << "/" << key.sig;
        }
        const double l1 = ref.at({0, s7, f1, g1}).code;
        EXPECT_NEAR(obs.at({0, s7, f1, sig_of(c2).second}).code, l1 - 0.8, 2e-8);
        if (!on) continue;
        // c1 took L1's copy, then c2's, each plus its offset.
        const Obs& code_copy = obs.at({0, s7, f1, sig_of(c1).second});
        EXPECT_NEAR(code_copy.code, l1 - 0.8 + 0.5, 2e-8);
        const Obs& l1_phase_copy = code_copy;
        const Obs& l2_phase_copy = obs.at({0, s7, f2, sig_of(p2).second});
        EXPECT_TRUE(std::isnan(l2_phase_copy.code));
        for (const auto& [copy, from] :
             {std::pair{&l1_phase_copy, Key{0, s7, f1, g1}}, std::pair{&l2_phase_copy, Key{0, s7, f2, g2}}}) {
            const double rest = copy->phase - ref.at(from).phase;
            EXPECT_NEAR(rest - copy->lambda * std::floor(rest / copy->lambda + 0.5), 0.0, 2e-8);
        }
    }
}

// The virtual station's observation control takes over the control's
// attribute word and a copy of its text.
TEST(ObsModel, StationControlTakesTheAttributes) {
    char text[] = "station attributes";
    const struct {
        uint32_t word;
        char* text;
    } cases[] = {{0x5au, text}, {7u, nullptr}};
    for (const auto& k : cases) {
        Scene sc;
        sc.build();
        sc.ctl->attr_word = k.word;
        sc.ctl->attr_text = k.text;
        ASSERT_EQ(sc.run(), 0);
        sc.ctl->attr_text = nullptr;
        ASSERT_NE(sc.rs.obs, nullptr);
        EXPECT_EQ(sc.rs.obs->attr_word, k.word);
        if (!k.text) {
            EXPECT_EQ(sc.rs.obs->attr_text, nullptr);
            continue;
        }
        ASSERT_NE(sc.rs.obs->attr_text, nullptr);
        EXPECT_NE(sc.rs.obs->attr_text, text);
        text[0] = 'S';  // a copy: the owner's text may change or go
        EXPECT_STREQ(sc.rs.obs->attr_text, "station attributes");
    }
}

}  // namespace
