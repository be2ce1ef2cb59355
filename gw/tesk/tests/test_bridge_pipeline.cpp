// The road of one SSR epoch: ZM002 and ZM001 written and read by the codec,
// bridged into a generation store, complete, collected, turned into state
// sets, copied, the filter-ID index rebuilt, and the observation model of
// each satellite from the design rows against hand sums.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "satmsg_fixture.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_obs_context.h"
#include "ssr_filter/kx_obs_model.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "tesk/tesk_bridge_sat.h"

using namespace tesk_test;

namespace {

constexpr uint16_t kWeek = 2300;
constexpr uint32_t kTime = 120;

// Fixture that decodes ZM012 metadata, writes ZM002 and ZM001 and reads them back into lr and hr.
// It then builds a generation control holding one filter and one group of six state types. Tests
// use bridge() to feed an epoch and TearDown to release every part.
class Pipeline : public SatMsgHandles {
protected:
    void SetUp() override {
        SatMsgHandles::SetUp();
        // The metadata must be in dec before the two decode calls below, since both read their
        // messages through dec.
        ASSERT_GT(decode_zm012(dec, zm012()), 0);
        // Codec: write both messages, read them with the decoder handle.
        TLW_TESK_USE_STATES w{};
        Buf b2, b1;
        ASSERT_GT(write_zm002(&w, kTime, &b2), 0);
        TESK_SV_MSG_HANDLE sel = SatMsgSetup::selection();
        // ZM001 is encoded from the same writer states through the encoder handle and the
        // selection; a positive return is the written size.
        ASSERT_GT(tesk_highrate2dataz(&w, enc, &sel, &b1.b, 0), 0);
        tesk_states_free_all(&w);
        // The bytes are copied into vectors, so the decode calls below read stable data after w is
        // freed.
        const std::vector<uint8_t> zm002 = b2.data(), zm001 = b1.data();
        // ZM002 fills the low-rate store lr and ZM001 fills the high-rate store hr; each decode
        // must report a positive result.
        ASSERT_GT(tesk_dataz2lowrate(&lr, dec, nullptr, zm002.data(), int(zm002.size()), nullptr, nullptr), 0);
        ASSERT_GT(tesk_dataz2highrate(&hr, dec, nullptr, zm001.data(), int(zm001.size()), nullptr, nullptr), 0);

        ASSERT_EQ(GnssrSSRGenNewControl(&c), 0);
        ASSERT_EQ(KXFilterNewFilterX(&f, "ssr", nullptr, 1), 0);
        // The control is given the filter, so group creation and the state conversion reach the
        // filter's states.
        c->filter = f;
        KXStatesSetValuesOnly(f->states);
        GnssrSSRGenGroupDef d{};
        // Interval 5 is the same value bridge() passes to GnssrSSRGenEpochNumber, so the key's
        // epoch number and the group agree.
        d.interval = 5;
        d.key = 1;
        // Six state types, all with first field 11, are appended; count grows by one per type.
        for (GnssrSSRGenStateType t :
             {GnssrSSRGenStateType{11, 3, 0, 0}, GnssrSSRGenStateType{11, 4, 0, 0}, GnssrSSRGenStateType{11, 4, 1, 0},
              GnssrSSRGenStateType{11, 5, 0, 0}, GnssrSSRGenStateType{11, 6, 0, 0}, GnssrSSRGenStateType{11, 9, 0, 0}})
            d.types[d.count++] = t;
        uint32_t n = 0;
        int created = 0;
        // The count and created outputs are not checked; only the zero return is.
        ASSERT_EQ(GnssrSSRGenAddGroup(c, &d, f->flags, &n, &created), 0);
        // Models are set up after the group is added, so the setup sees the group's state types.
        ASSERT_EQ(KXFilterSetupModels(f), 0);
    }
    void TearDown() override {
        KXStatesFree(&snap);
        GnssrSSRGenFreeMergedEpoch(&m);
        GnssrSSR_FreePbCtl(&pb);
        // The control is freed before the filter it points to.
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
        tesk_states_free_all(&lr);
        tesk_states_free_all(&hr);
        SatMsgHandles::TearDown();
    }
    // The bridge's calls of a correction input for one message time.
    void bridge(uint32_t t) {
        // The epoch for (week, t) is reused if it exists; otherwise a new one is made and cleared
        // before any correction is written.
        GnssrSSRGenEpoch* e = nullptr;
        if (GnssrSSRGenGetEpoch(c, 0, &e, kWeek, t) < 0) {
            ASSERT_GE(GnssrSSRGenNewEpoch(c, &e, 0, kWeek, t), 0);
            GnssrSSRGenClearEpoch(e);
        }
        // The key's epoch number comes from t with interval 5 and offset 0.
        const GnssrSSRGenKey k{GnssrSSRGenEpochNumber(t, 5, 0), 0, {}};
        // Each conversion returns 0 on success, so any single failure makes the sum nonzero.
        int sum = GnssrSSR_TESK2Clocks(&lr, e, c, &k, nullptr);
        sum += GnssrSSR_TESK2Orbits(&lr, e, c, &k, nullptr);
        sum += GnssrSSR_TESK2Cbs(&lr, e, c, &k, nullptr);
        sum += GnssrSSR_TESK2Pbs(&lr, e, c, &k, nullptr, &pb.sats, 1, nullptr);
        sum += GnssrSSR_TESK2HrClocks(&hr, e, c, &k, nullptr);
        EXPECT_EQ(sum, 0);
    }
    TLW_TESK_USE_STATES lr{}, hr{};
    GnssrSSRGenControl* c = nullptr;
    KXFilter* f = nullptr;
    GnssrSSRGenMergedEpoch* m = nullptr;
    KXStates* snap = nullptr;
    TLW_TESK_PB_CTL pb{};
};

// A state set's first index is 1-based, hence the -1. An absent set gives 0.0, which cannot be
// told apart from a stored zero.
double value_of(KXStates* s, int32_t set, int i = 0) {
    const KXStateSet* p = KXStatesGetSet(s, uint32_t(set));
    return p ? s->X[p->first - 1 + i] : 0.0;
}

TEST_F(Pipeline, FromMessagesToObservationModels) {
    bridge(kTime);
    uint32_t groups = 0, required = 0;
    // The epoch is checked for completeness, collected into m and turned into state sets in that
    // order, each using the same week and time.
    EXPECT_EQ(GnssrSSRGenCheckGroupsForCompleteness(c, kWeek, kTime, &groups, &required), 0);
    ASSERT_EQ(GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, kWeek, kTime, &m, nullptr), 0);
    ASSERT_EQ(GnssrSSRGenStatesFromEpoch(c, kWeek, m, nullptr, nullptr, nullptr, kTime), 0);

    // The index the conversion built equals the one rebuilt from the sets.
    std::vector<int32_t> by_conversion, rebuilt;
    // Four systems × kSats satellites × (3 + 3 signals × 3) IDs are pushed in a fixed order, so
    // the two vectors compare element by element.
    auto index = [&](std::vector<int32_t>& out) {
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < kSats; ++k) {
                const int g = kSys[i];
                out.push_back(KXFilterGetSatClockId(f, g, k));
                out.push_back(KXFilterGetSatOrbitId(f, g, k));
                out.push_back(KXFilterGetSatHrClockId(f, g, k));
                for (int j = 0; j < 3; ++j) {
                    out.push_back(KXFilterGetSatCodeBiasId(f, g, k, kSigs[i][j][0], kSigs[i][j][1]));
                    out.push_back(KXFilterGetSatPhaseBiasId(f, g, k, kSigs[i][j][0], kSigs[i][j][1]));
                    out.push_back(KXFilterGetSatRaId(f, g, k, kSigs[i][j][0], kSigs[i][j][1]));
                }
            }
    };
    index(by_conversion);
    // The IDs are rebuilt from the state sets alone; equality shows the conversion left the index
    // consistent with its sets.
    ASSERT_EQ(KXFilterFilterIDsFromStates(f, 0), 0);
    index(rebuilt);
    EXPECT_EQ(rebuilt, by_conversion);

    // A snapshot that shares the definitions and model functions.
    ASSERT_EQ(KXStatesCopy(&snap, f->states, 0, nullptr, 0, nullptr, 0, 0), 0);

    // Per GPS satellite: clock, orbit, code bias and reference ambiguity
    // through the descriptors, summed by the observation model.
    Eph_SvState st{};
    // Radial, along and cross form an orthonormal frame, and los (0.48, 0.64, 0.6) has unit
    // length. Its projections are 0.8, 0 and 0.6, so the orbit term is 0.8·o0 + 0.6·o2.
    const double r[3] = {0.6, 0.8, 0.0}, a[3] = {-0.8, 0.6, 0.0}, x[3] = {0.0, 0.0, 1.0};
    std::memcpy(st.e_radial, r, sizeof r);
    std::memcpy(st.e_along, a, sizeof a);
    std::memcpy(st.e_cross, x, sizeof x);
    Eph_RcvSvGeom geo{};
    geo.los[0] = 0.48, geo.los[1] = 0.64, geo.los[2] = 0.6;
    KXObsContext ctx{};
    ctx.satellite = &st;
    ctx.geometry = &geo;
    // Amb_scale 0.2 reappears as the 0.5 × 0.2 factor in the ambiguity hand sum below.
    ctx.amb_scale = 0.2;
    ctx.week = kWeek;
    ctx.seconds = kTime;
    KXFilterObsModel* om = nullptr;
    ASSERT_EQ(KXFilterNewObsModel(f, &om, 2), 0);
    int checked = 0;
    for (int k = 0; k < kSats; ++k) {
        ctx.gnss = 0;
        ctx.slot = uint8_t(k);
        const int32_t clk = KXFilterGetSatClockId(f, 0, k), orb = KXFilterGetSatOrbitId(f, 0, k);
        const int32_t cb = KXFilterGetSatCodeBiasId(f, 0, k, kSigs[0][0][0], kSigs[0][0][1]);
        const int32_t amb = KXFilterGetSatRaId(f, 0, k, kSigs[0][0][0], kSigs[0][0][1]);
        // An ID of 0 means the state set is absent, so every satellite must have all four.
        ASSERT_TRUE(clk && orb && cb && amb) << k;
        double rc[4], ro[4], rb[4], ra[4];
        int nc = 0, no = 0, nb = 0, na = 0;
        // Each model call writes its row count and coefficients. The clock, code bias and
        // ambiguity give one row each; the orbit gives three, one per frame axis.
        ASSERT_EQ(KXStatesCallModel(snap, uint32_t(clk), &ctx, &nc, rc), 0);
        ASSERT_EQ(KXStatesCallModel(snap, uint32_t(orb), &ctx, &no, ro), 0);
        ASSERT_EQ(KXStatesCallModel(snap, uint32_t(cb), &ctx, &nb, rb), 0);
        ASSERT_EQ(KXStatesCallModel(snap, uint32_t(amb), &ctx, &na, ra), 0);
        ASSERT_EQ(nc, 1);
        ASSERT_EQ(no, 3);
        ASSERT_EQ(nb, 1);
        ASSERT_EQ(na, 1);
        // The model is reset per satellite, so sums from the previous slot do not carry over.
        KXFilterResetObsModel(om, k, 0, 0, 0);
        // Clock and orbit are non-dispersive terms, shared by every observation of the model.
        ASSERT_EQ(KXFilterObsModelAddNonDispTerm(om, nc, rc, clk), 0);
        ASSERT_EQ(KXFilterObsModelAddNonDispTerm(om, no, ro, orb), 0);
        // Expects 1, the same value passed as the observation argument to the two term calls; the
        // result is read back at obs[0].
        ASSERT_EQ(KXFilterObsModelAddObs(f, om, 0, 0, 1.0f, 1.0, 0, 0.0, 0, 0), 1);
        ASSERT_EQ(KXFilterObsModelAddObsTerm(f, om, 1, nb, rb, cb), 0);
        ASSERT_EQ(KXFilterObsModelAddObsTerm(f, om, 1, na, ra, amb), 0);
        // The terms are evaluated against the snapshot's values, not the filter's own states.
        ASSERT_EQ(KXFilterObsModelEvalX(f, om, snap), 0);
        ASSERT_EQ(KXFilterObsModelEvalObs(f, om, 1), 0);

        // Hand sums from the decoded messages.
        const TESK_CLOCK_ITEM* ci = lr.clock.item(0, k);
        const TESK_ORBIT_ITEM* oi = lr.orbit.item(0, k);
        const TESK_CB_ITEM* bi = lr.code_bias.item(0, k);
        ASSERT_TRUE(ci && oi && bi);
        double orbit = 0.0;
        const double* frame[3] = {r, a, x};
        for (int i = 0; i < 3; ++i)
            orbit += (frame[i][0] * geo.los[0] + frame[i][1] * geo.los[1] + frame[i][2] * geo.los[2]) * oi->orbit[i];
        // The bias entry of GPS signal 0 is the one added for kSigs[0][0].
        const double bias = bi->bias[sig_bit(0, 0)];
        EXPECT_DOUBLE_EQ(value_of(snap, clk), ci->clock[0]);
        // The clock enters with a negative sign. For example, clock 1.0 and orbit 0.5 give a
        // non-dispersive sum of -0.5.
        EXPECT_NEAR(om->nondisp_sum, -ci->clock[0] + orbit, 1e-12) << k;
        // The ambiguity enters as 0.5 × amb_scale times its state. A state of 3 gives -bias + 0.3.
        EXPECT_NEAR(om->obs[0]->own_sum, -bias + 0.5 * 0.2 * value_of(snap, amb), 1e-12) << k;
        // The model value is the non-dispersive sum minus the bias; the ambiguity part of own_sum
        // is absent here.
        EXPECT_NEAR(om->obs[0]->model, -ci->clock[0] + orbit - bias, 1e-12) << k;
        ++checked;
    }
    // Checks that no satellite slot was skipped by the loop.
    EXPECT_EQ(checked, kSats);
    KXFilterFreeObsModel(f, &om);
}

}  // namespace
