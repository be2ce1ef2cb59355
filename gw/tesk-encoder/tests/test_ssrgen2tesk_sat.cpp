// Generator epoch to TESK states, satellite corrections: satellites without
// phase biases are not sent, the selection of phase-bias signals, the
// continuity of the integer sequence, quality folding and high-rate clocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "enc_epoch_fixture.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/ssrm2t.h"

namespace {

using tesk_enc_test::EncEpoch;

// Rewinds before reading because the converter has just written through the same FILE and the
// position sits at its end. Reads in 512-byte chunks until fread returns 0, so the string holds
// everything written so far.
std::string read_all(FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// PRN 7 gets orbit, clock and code bias but neither a reference ambiguity nor a phase bias. PRN 5
// has every item. Only PRN 5 may appear in the sections.
TEST_F(EncEpoch, SatelliteWithoutPhaseBiasIsAbsentFromEveryLowRateSection) {
    add_orbit_clock(0, 5);
    add_orbit_clock(0, 7);  // orbit and clock only
    add_cb(0, 5, 0, 0, 1.25);
    add_cb(0, 7, 0, 0, 2.5);
    add_ra(0, 5, 0, 0, 5, 5, 1);
    add_pb(0, 5, 0, 0, 0.0);
    SSRM2T_CONTEXT ctx{};
    ctx.handle = h;
    ctx.states = &st;
    ctx.epoch = e;
    ASSERT_EQ(GnssrSSR_SsrGen2TeskLowrate(&ctx, 5), 0);
    // masks[0] is the GPS mask, with bit prn-1 per satellite. 1<<4 is PRN 5 alone, so a set bit 6
    // would mean PRN 7 leaked into a section.
    for (const auto* sec : {&st.clock.masks[0], &st.orbit.masks[0], &st.code_bias.masks[0], &st.phase_bias.masks[0],
                            &st.ref_ambiguity.masks[0]})
        EXPECT_EQ(*sec, uint64_t{1} << 4);
    EXPECT_TRUE(st.clock.present && st.orbit.present && st.code_bias.present && st.phase_bias.present);
    // The clock, IOD and orbit values are the ones the fixture's add_orbit_clock stores for PRN 5.
    // The code bias is the 1.25 given above.
    EXPECT_DOUBLE_EQ(st.clock.item(0, 4)->clock[0], 0.5);
    EXPECT_EQ(st.orbit.item(0, 4)->iod, 42);
    EXPECT_DOUBLE_EQ(st.orbit.item(0, 4)->orbit[1], -0.2);
    EXPECT_DOUBLE_EQ(st.code_bias.item(0, 4)->bias[0], 1.25);

    // Without orbits the conversion leaves every section empty; without an epoch -1.
    ctx.epoch = nullptr;
    EXPECT_EQ(GnssrSSR_SsrGen2TeskLowrate(&ctx, 5), -1);
}

// Each case gives net_fixed, net_tracked, integrator_fixed, the integrator flag, whether G05's
// signal survives, and the exact SVSEL debug line expected. Traced: 0 fixed fails outright, 2 < 3
// fails the minimum, 5/10 = 0.5 fails the 0.6 ratio, 5/6 = 0.833 passes, and integrator_fixed 0
// fails unless the flag is 1.
TEST_F(EncEpoch, PhaseBiasSelection) {
    struct Case {
        uint8_t fixed, tracked, integ;
        int integrator_flag;
        bool kept;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {0, 10, 1, 0, false, "SVSEL G05 not used - net_fixed=0\n"},
        {2, 2,  1, 0, false, "SVSEL: G05 not used - net_fixed = 2 < 3\n"},
        {5, 10, 1, 0, false, "SVSEL G05 not used - net_fixed/net_tracked = 0.500 <= 0.600\n"},
        {5, 6,  1, 0, true,  ""},
        {5, 5,  0, 0, false, "SVSEL G05 not used - integrator_fixed = 0\n"},
        {5, 5,  0, 1, true,  ""},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.fixed) << "/" << int(k.tracked) << " integ " << int(k.integ));
        // A fresh epoch per case so the previous case's ambiguity and phase-bias items do not
        // carry over.
        new_epoch(500);
        add_ra(0, 5, 0, 0, k.fixed, k.tracked, k.integ);
        add_pb(0, 5, 0, 0, 0.0);
        // With SSRM2T_DBG_SVSEL the rejection reason goes to this log. Kept cases write nothing,
        // which the empty expected line checks.
        FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, log, SSRM2T_DBG_SVSEL, k.integrator_flag, 0),
                  0);
        // pb_of(0, 4, 0) is GPS, satellite index 4 (PRN 5), signal bit 0.
        EXPECT_EQ(pb_of(0, 4, 0) != nullptr, k.kept);
        EXPECT_EQ(read_all(log), k.line);
        std::fclose(log);
    }
}

// n is the bias in cycles over the 0.01 scale. gap counts epochs since the reference was set
// within one sequence. A new sequence, or |n - ref| >= 128, resets the reference to n and gap to
// 0. At 520 s: |300 - 105| = 195, so the reference becomes 300, and 299 at 525 s gives gap 1.
TEST_F(EncEpoch, IntegerSequenceContinuesWithEpochGaps) {
    // The phase bias is given in metres as cycles times the GPS L1 wavelength, so bias_cyc should
    // return the table's cycles.
    const double wl = GNSS_FRQ_WAVELENGTH[0][0];
    // n = cycles / 0.01: 100, then 103 five seconds later, same sequence.
    struct Step {
        uint32_t t;
        double cycles;
        uint32_t seq;
        int n, gap, ref;
    };
    // clang-format off
    const Step steps[] = {
        {500, 1.00, 7, 100, 0, 100},
        {505, 1.03, 7, 103, 1, 100},
        {510, 1.05, 7, 105, 2, 100},
        {515, 1.05, 8, 105, 0, 105},  // another sequence: new reference
        {520, 3.00, 8, 300, 0, 300},  // |300 - 105| >= 128: new reference
        {525, 2.99, 8, 299, 1, 300},
    };
    // clang-format on
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        new_epoch(s.t);
        add_ra(0, 5, 0, 0, 5, 5, 1, s.seq);
        add_pb(0, 5, 0, 0, s.cycles * wl);
        ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 0), 0);
        const TESK_PB_RECORD* r = pb_of(0, 4, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->n, s.n);
        EXPECT_EQ(r->gap, s.gap);
        EXPECT_NEAR(r->bias_cyc, s.cycles, 1e-12);
        EXPECT_DOUBLE_EQ(r->scale, 0.01);
        EXPECT_EQ(r->width, 0);
        TESK_PB_SEQ_REF ref{};
        // Reads the reference stored in the handle for GPS, index 4, signal 0. This is the state
        // that carries n from epoch to epoch.
        ASSERT_TRUE(tesk_pb_seq_ref(h, 0, 4, 0, &ref));
        EXPECT_EQ(ref.n, s.ref);
    }
    // The keep-sequence flag continues across a sequence change.
    new_epoch(530);
    add_ra(0, 5, 0, 0, 5, 5, 1, 99);
    add_pb(0, 5, 0, 0, 2.98 * wl);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 1), 0);
    EXPECT_EQ(pb_of(0, 4, 0)->gap, 2);
}

TEST_F(EncEpoch, AmbiguityAndOffsetEnterTheBias) {
    const double wl = GNSS_FRQ_WAVELENGTH[0][0];
    // The last argument is an ambiguity of 2 cycles. Half of it (1.0) comes off 1.5, leaving 0.5
    // cycles, or n = 50 at 0.01.
    add_ra(0, 5, 0, 0, 5, 5, 1, 7, 2.0);  // half an ambiguity of 2 cycles comes off
    add_pb(0, 5, 0, 0, 1.5 * wl);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_NEAR(pb_of(0, 4, 0)->bias_cyc, 0.5, 1e-12);
    EXPECT_EQ(pb_of(0, 4, 0)->n, 50);
    // Without a phase-bias item (and without the quality flag) the record is zeros.
    add_ra(0, 9, 0, 0, 5, 5, 1);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    ASSERT_NE(pb_of(0, 8, 0), nullptr);
    EXPECT_EQ(pb_of(0, 8, 0)->n, 0);
}

TEST_F(EncEpoch, GlonassWithoutChannelIsSkipped) {
    add_ra(1, 3, 0, 0, 5, 5, 1);
    add_pb(1, 3, 0, 0, 0.1);
    // The warning goes to stdout, so it is captured and compared exactly. The call still returns 0
    // and only the GLONASS satellite's record is missing.
    testing::internal::CaptureStdout();
    ASSERT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SSRM2T WARNING: Missing R03 ephemeris (no PB) \n");
    EXPECT_EQ(pb_of(1, 2, 0), nullptr);
}

// A null handle gives TESK_ERR_HANDLE. A valid one hands back the fixture's own bias metadata.
// Each zeroed field then makes the phase-bias conversion refuse with TESK_ERR_META_LR_BIAS.
TEST_F(EncEpoch, BiasMetadataRefusals) {
    TESK_LR_BIAS* b = nullptr;
    EXPECT_EQ(GnssrSSR_GetLrBiasMeta(nullptr, &b), TESK_ERR_HANDLE);
    EXPECT_EQ(GnssrSSR_GetLrBiasMeta(h, &b), 0);
    EXPECT_EQ(b, bias());
    struct Case {
        const char* what;
        void (*spoil)(TESK_LR_BIAS*);
    };
    const Case cases[] = {
        {"no gap", [](TESK_LR_BIAS* x) { x->pb_gap = 0; }},
        {"no bits", [](TESK_LR_BIAS* x) { x->pb_bits = 0; }},
        {"no minimum", [](TESK_LR_BIAS* x) { x->pb_min_fixed = 0; }},
        {"no scale", [](TESK_LR_BIAS* x) { x->pb_scale = 0; }},
        {"no ratio", [](TESK_LR_BIAS* x) { x->pb_min_ratio = 0; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The metadata is copied and restored after each case, so only one field is spoiled at a
        // time.
        const TESK_LR_BIAS keep = *bias();
        k.spoil(bias());
        EXPECT_EQ(GnssrSSR_SsrGen2TeskPbs(&st, h, 5, e, nullptr, nullptr, nullptr, 0, 0, 0), TESK_ERR_META_LR_BIAS);
        *bias() = keep;
    }
    TESK_LR_BIAS* saved = bias();
    // A null bias pointer and a null current low-rate record give different codes. Both are
    // restored so TearDown sees the original metadata.
    h->meta->lowrate.current->bias = nullptr;
    EXPECT_EQ(GnssrSSR_GetLrBiasMeta(h, &b), TESK_ERR_META_LR_BIAS);
    h->meta->lowrate.current->bias = saved;
    TESK_META_LOWRATE* lr = h->meta->lowrate.current;
    h->meta->lowrate.current = nullptr;
    EXPECT_EQ(GnssrSSR_GetLrBiasMeta(h, &b), TESK_ERR_META_LOWRATE);
    h->meta->lowrate.current = lr;
}

TEST_F(EncEpoch, QualityFlagFoldsFurtherSignals) {
    // Allocates quality slot 0, makes it current and sets off = 1; without this the quality
    // records are not folded in.
    ASSERT_EQ(tesk_meta_malloc_qix(h->meta, 0), 0);
    h->meta->qix.current = h->meta->qix.slots[0];
    h->meta->qix.current->off = 1;
    // G05: code bias of 1C (reference of L1) and a quality record listing 1S
    // with offsets 0.1 (code) and 0.02 (phase).
    const int ref = GNSS_DEF_SIG[0][0], other = ref == 0 ? 1 : 0;
    const int ref_bit = GNSS_SIG_OFFSET[0][0] + ref, other_bit = GNSS_SIG_OFFSET[0][0] + other;
    add_orbit_clock(0, 5);
    add_cb(0, 5, 0, ref, 1.0);
    add_pb(0, 5, 0, ref, 0.0);
    add_ra(0, 5, 0, ref, 5, 5, 1);
    // The third argument selects code (0) or phase (1). The folded values should be 1.0 - 0.1 for
    // the code bias and 0.0 - 0.02 for the phase bias.
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 0, 0, other, 0.1f), 0);
    ASSERT_EQ(tesk_states_set_qix(&st, 0, 4, 1, 0, other, 0.02f), 0);
    // G07: a reference ambiguity without phase-bias item sends no phase biases.
    add_orbit_clock(0, 7);
    add_ra(0, 7, 0, ref, 5, 5, 1);
    SSRM2T_CONTEXT ctx{};
    ctx.handle = h;
    ctx.states = &st;
    ctx.epoch = e;
    ASSERT_EQ(GnssrSSR_SsrGen2TeskLowrate(&ctx, 5), 0);
    const TESK_CB_ITEM* cb = st.code_bias.item(0, 4);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->sig_mask, (1u << ref_bit) | (1u << other_bit));
    EXPECT_NEAR(cb->bias[other_bit], 1.0 - 0.1, 1e-7);
    ASSERT_NE(pb_of(0, 4, other_bit), nullptr);
    EXPECT_NEAR(pb_of(0, 4, other_bit)->bias_m, -0.02, 1e-7);
    // G07 has a reference ambiguity but no phase-bias item, so like in the first test it is
    // dropped from the clock mask too, leaving bit 4 only.
    EXPECT_EQ(st.phase_bias.masks[0], uint64_t{1} << 4);
    EXPECT_EQ(st.clock.masks[0], uint64_t{1} << 4);
}

TEST_F(EncEpoch, HighRateClocksFromItemsOrLowRateCopies) {
    // A0 is 0.75 here. The low-rate copy stored under IOD 42 holds 0.5, so the high-rate value
    // comes out as 0.75 - 0.5 = 0.25.
    add_orbit_clock(0, 5, 0.75);
    // No high-rate items: the epoch's A0 against the working record's copy.
    const double copy[3] = {0.5, 0, 0};
    ASSERT_EQ(tesk_svmeta_set_lr_clock(h->sv_meta, 0, 4, 42, copy), 0);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskHrClocks(&st, h, e), 0);
    ASSERT_TRUE(st.highrate.has(0, 4));
    EXPECT_DOUBLE_EQ(st.highrate.item(0, 4)->values[0], 0.25);
    // High-rate items win.
    GnssrSSRGenHrClock hr{};
    hr.key = key;
    hr.c = -0.125;
    // An item for system 2, PRN 11 (index 10). Once any high-rate item exists only items are used,
    // so the derived GPS record disappears.
    ASSERT_EQ(GnssrSSRGenAddHrClock(c, e, 2, 11, &hr), 0);
    ASSERT_EQ(GnssrSSR_SsrGen2TeskHrClocks(&st, h, e), 0);
    EXPECT_FALSE(st.highrate.has(0, 4));
    ASSERT_TRUE(st.highrate.has(2, 10));
    EXPECT_DOUBLE_EQ(st.highrate.item(2, 10)->values[0], -0.125);
    EXPECT_DOUBLE_EQ(st.highrate.item(2, 10)->values[1], 0.0);
    // A null states pointer gives -1.
    EXPECT_EQ(GnssrSSR_SsrGen2TeskHrClocks(nullptr, h, e), -1);
}

}  // namespace
