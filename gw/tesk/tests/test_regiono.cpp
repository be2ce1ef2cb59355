// Regional satellite ionosphere ZM005 and its metadata: region models with
// their degrees, the three tags, residual spreads, group selection, region
// definitions that carry the model, refusals and truncations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "atmo_setup.h"
#include "atmo_test_util.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "satmsg_fixture.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_timing.h"

using namespace tesk_test;

namespace {

// Dividing a stored reference latitude or longitude by this gives degrees, as the reference-point
// checks in the first test do.
constexpr double kDeg = kAtmoDeg;

// Owns one states object and frees everything in it when it goes out of scope, so a test that
// stops at a failed ASSERT still releases its lists and residuals.
struct States {
    TLW_TESK_USE_STATES s{};
    ~States() { tesk_states_free_all(&s); }
};

// Gives a description the IntFloat lists of its model (what tag 1 sends).
void add_lists(KXFIntFloatModel* d) {
    // Converts the description's regional model into an int list and a double list, then copies
    // both into the description; an ASSERT failure returns from this void helper early.
    uint8_t type = 0, byte = 0;
    uint32_t ni = 0, nd = 0;
    int32_t* ints = nullptr;
    double* dbls = nullptr;
    ASSERT_EQ(KXMDL_RegionalSVIonoToKXFIntFloatModel(KXFilterModelObject(d), &type, &byte, &ni, &ints, &nd, &dbls), 0);
    // The added bytes keep each request above zero, so an empty list still gets a buffer to copy
    // into; the description owns these copies from here on.
    d->ints = static_cast<int32_t*>(std::malloc(ni * sizeof(int32_t) + 4));
    d->dbls = static_cast<double*>(std::malloc(nd * sizeof(double) + 8));
    std::memcpy(d->ints, ints, ni * sizeof(int32_t));
    std::memcpy(d->dbls, dbls, nd * sizeof(double));
    d->int_count = static_cast<uint8_t>(ni);
    d->dbl_count = static_cast<uint8_t>(nd);
    // The conversion's own arrays are dynamic arrays and are released only after their contents
    // have been copied above.
    DynArrFreeT(&ints);
    DynArrFreeT(&dbls);
}

// SatMsgHandles supplies the encoder `enc` and decoder `dec`; SetUp gives both sides the same
// low-rate groups before any test writes metadata or messages.
class RegIono : public SatMsgHandles {
protected:
    void SetUp() override {
        SatMsgHandles::SetUp();
        ASSERT_TRUE(share_lowrate_groups(*this));
    }

    // Builds the encoder's regional record for a tag, with ncoeff coefficients, a degree and one
    // degree mask per block; EXPECT rather than ASSERT because the helper returns a value.
    TESK_META_REGSVIONO* enc_record(int tag, int ncoeff, int degree, std::initializer_list<uint64_t> degree_masks) {
        TESK_META_REGSVIONO* r = reg_iono_record(enc, tag, ncoeff, degree, degree_masks);
        EXPECT_NE(r, nullptr);
        return r;
    }

    // Metadata of the encoder's record into the decoder's slot 0.
    int copy_metadata(int tag, std::vector<uint8_t>* bytes = nullptr) {
        WBuf buf;
        const int bits = tesk_meta_reg_sv_iono2dataz(enc, tag, buf.b);
        // A failing writer's result goes back unchanged, and the decoder is never called.
        if (bits <= 0) return bits;
        // The decoder reads its own copy of the bytes, and the caller can keep them for truncation
        // tests.
        std::vector<uint8_t> copy = buf.bytes();
        if (bytes) *bytes = copy;
        int bp = 0, bit = 0;
        const int rc = tesk_meta_dataz2reg_sv_iono(dec, tag, 0, copy.data(), static_cast<int>(copy.size()), &bp, &bit);
        // Selecting the IOD makes slot 0 the decoder's current record, which the tests then read
        // through regsviono.current.
        EXPECT_EQ(tesk_meta_select_iod(dec), 0);
        // The block counts only when the reader used exactly the bits written: the written bit
        // count on a match, the reader's negative code on failure, and -1 when the lengths differ.
        return rc == bits ? bits : (rc < 0 ? rc : -1);
    }

    // Coefficients of every satellite (ncoeff each) and residual variances.
    void fill(TLW_TESK_USE_STATES* st, int ncoeff, const std::vector<int>& sent, bool residuals) {
        // Sets epoch second 300 for four systems and kSats satellites each. Coefficient j listed
        // in `sent` gets ((k*7 + j*3 + i) % 41 - 20) * 0.002, so for i = 0, k = 1, j = 2: 13 - 20
        // = -7, giving -0.014. Every value lies in -0.040..0.040.
        st->time = {0, 300.0};
        std::vector<double> v(static_cast<size_t>(ncoeff));
        if (residuals) {
            // Residuals are allocated once, before the loop stores a variance for each satellite.
            ASSERT_EQ(tesk_states_malloc_regional_residuals(&st->residuals), 0);
        }
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < kSats; ++k) {
                // Cleared for each satellite so coefficients outside `sent` are 0, not the
                // previous satellite's values.
                for (int j = 0; j < ncoeff; ++j) v[j] = 0.0;
                for (int j : sent) v[j] = ((k * 7 + j * 3 + i) % 41 - 20) * 0.002;
                ASSERT_EQ(tesk_states_set_reg_sv_iono(st, kSys[i], k, ncoeff, v.data()), 0);
                // The spread is 0 for every third slot, otherwise 0.01 * 10^((k % 12) / 10); for k
                // = 5 that is 0.01 * 10^0.5 ≈ 0.0316, and the variance stored is about 0.001.
                const double sd = (k % 3 == 0) ? 0.0 : 0.01 * std::pow(10.0, (k % 12) / 10.0);
                if (residuals) {
                    ASSERT_EQ(tesk_states_set_sv_residual(st, kSys[i], k, &st->time, sd * sd), 0);
                }
            }
    }

    int write(const TLW_TESK_USE_STATES* st, WBuf& buf) {
        // Writes with a copy of the first selection in the encoder's message-handle list 4.
        TESK_SV_MSG_HANDLE sel = enc->msg_handles[4]->entries[0];
        return tesk_reg_sv_iono2dataz(st, enc, &sel, buf.b, 0);
    }

    int read(TLW_TESK_USE_STATES* st, const std::vector<uint8_t>& msg, int bits) {
        // Only (bits + 7) / 8 bytes are copied, so 13 bits give 2 bytes and the reader cannot see
        // past the message's last byte.
        std::vector<uint8_t> copy(msg.begin(), msg.begin() + (bits + 7) / 8);
        int bp = 0, bit = 0;
        return tesk_dataz2reg_sv_iono(st, dec, copy.data(), &bp, &bit, bits);
    }

    // Writes the states as one ZM005 and reads it back whole; the bits.
    int round_trip(const TLW_TESK_USE_STATES* in, TLW_TESK_USE_STATES* out) {
        WBuf buf;
        const int bits = write(in, buf);
        EXPECT_GT(bits, 0);
        if (bits > 0) {
            EXPECT_EQ(read(out, buf.bytes(), bits), bits);
        }
        // The written bit count is returned even when the read did not match, since only EXPECT
        // checks it.
        return bits;
    }
};

}  // namespace

TEST_F(RegIono, RegionModelOfTag2RoundTrips) {
    enc_record(2, 6, 2, {0x1, 0x6});
    ASSERT_GT(copy_metadata(2), 0);
    const TESK_META_REGSVIONO* r = dec->meta->regsviono.current;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tag, 2);
    EXPECT_EQ(r->region_id, 1);
    EXPECT_EQ(r->no_model, 0);
    EXPECT_EQ(r->ncoeff, 6);
    EXPECT_NEAR(r->res_scale, 0.01, 1e-12);
    EXPECT_EQ(dec->meta->iono_stage_bits, TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO);
    const KXMDL_RegionalSVIono* g = KXMDL_RegionalSVIonoOf(KXFilterModelObject(r->model->desc));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(r->model->desc->model_type, 8);
    EXPECT_EQ(g->degree, 2);
    EXPECT_NEAR(g->ref_lat / kDeg, 47.1, 1e-9);
    EXPECT_NEAR(g->ref_lon / kDeg, 11.3, 1e-9);
    EXPECT_NEAR(g->ref_height, 500.0, 1e-9);
    EXPECT_NEAR(g->shell_height, 450.0, 1e-9);
    EXPECT_NEAR(g->coord_scale, 63.7, 1e-9);
    EXPECT_EQ(g->stored_word, 3);
    ASSERT_EQ(r->model->degrees.count, 2);
    // A degree mask names degrees, and degree d covers coefficients d(d+1)/2 up to d(d+1)/2 + d.
    // So mask 0x6 (degrees 1 and 2) covers coefficients 1 to 5, which is 0x3E.
    EXPECT_EQ(r->model->degrees.entries[1].coeff_mask, 0x3Eu);
    ASSERT_NE(dec->msg_handles[4], nullptr);
    // The decoder's first selection in list 4 is expected to have interval 30.
    EXPECT_EQ(dec->msg_handles[4]->entries[0].interval, 30);

    // Coefficient count -> degree: 1, 3, 4, 6, 10, 15 give 0, 1, 2, 2, 3, 4.
    struct Deg {
        int ncoeff, degree;
        uint64_t mask;
        int rc;
    };
    // Each pass replaces the encoder's record and the decoder's slot 0. The last case is refused:
    // mask 0x7 reaches degree 2, coefficients 3 to 5, beyond the 4 coefficients (0 to 3) that mask
    // 0x3 stays within.
    for (const Deg& d : {Deg{1, 0, 0x1, 0}, Deg{3, 1, 0x3, 0}, Deg{4, 2, 0x3, 0}, Deg{6, 2, 0x7, 0}, Deg{10, 3, 0xF, 0},
                         Deg{15, 4, 0x1F, 0}, Deg{4, 2, 0x7, TESK_ERR_META_REG_SV_IONO}}) {
        enc_record(2, d.ncoeff, d.degree, {d.mask});
        const int rc = copy_metadata(2);
        if (d.rc) {
            EXPECT_EQ(rc, d.rc) << d.ncoeff;
            continue;
        }
        ASSERT_GT(rc, 0) << d.ncoeff;
        const KXMDL_RegionalSVIono* m =
            KXMDL_RegionalSVIonoOf(KXFilterModelObject(dec->meta->regsviono.current->model->desc));
        EXPECT_EQ(m->degree, d.degree) << d.ncoeff;
    }
}

TEST_F(RegIono, Tag2MessagesWithResiduals) {
    enc_record(2, 6, 2, {0x1, 0x6});
    std::vector<uint8_t> meta;
    // The metadata bytes are kept for the truncation loop at the end.
    ASSERT_GT(copy_metadata(2, &meta), 0);
    States in;
    fill(&in.s, 6, {0, 1, 2, 3, 4, 5}, true);
    WBuf buf;
    const int bits = write(&in.s, buf);
    ASSERT_GT(bits, 0);
    States out;
    const std::vector<uint8_t> msg = buf.bytes();
    ASSERT_EQ(read(&out.s, msg, bits), bits);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < kSats; ++k) {
            const TESK_COUNTED_LIST* got = out.s.reg_sv_iono.item(kSys[i], k);
            const TESK_COUNTED_LIST* want = in.s.reg_sv_iono.item(kSys[i], k);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->count, 6);
            for (int j = 0; j < 6; ++j) EXPECT_NEAR(got->values[j], want->values[j], 1e-3 + 1e-12);
            // Spread codes: 0 stays 0, otherwise (10^(u/10) x s)^2.
            const double sd = (k % 3 == 0) ? 0.0 : 0.01 * std::pow(10.0, (k % 12) / 10.0);
            // The reader's variance is exact because each spread is 0 or 10^(u/10) times res_scale
            // 0.01 with u = k % 12. For k = 5: (10^0.5 * 0.01)^2 = 0.001.
            EXPECT_NEAR(out.s.residuals->sv.item(kSys[i], k)->value, sd * sd, 1e-12) << k;
        }
    // No region definition was sent, so the residuals carry region 1.
    EXPECT_EQ(out.s.residuals->region_id, 1);
    // Truncated messages fail cleanly.
    for (int cut = 1; cut < bits; cut += (cut < 64 ? 1 : 7)) {
        States x;
        EXPECT_LT(read(&x.s, msg, cut), 0) << cut;
    }
    // Truncated metadata blocks fail and leave the decoder's record as it was.
    const TESK_META_REGSVIONO* before = dec->meta->regsviono.slots[0];
    // The last cut is size*8 - 9 bits, so each copy is at least one byte short. stderr is captured
    // to keep the reader's messages out of the test output, and the slot pointer shows that a
    // failure does not replace the record.
    for (int cut = 1; cut + 8 < static_cast<int>(meta.size()) * 8; ++cut) {
        std::vector<uint8_t> c(meta.begin(), meta.begin() + (cut + 7) / 8);
        int bp = 0, bit = 0;
        testing::internal::CaptureStderr();
        EXPECT_LT(tesk_meta_dataz2reg_sv_iono(dec, 2, 0, c.data(), static_cast<int>(c.size()), &bp, &bit), 0) << cut;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(dec->meta->regsviono.slots[0], before);
    }
}

TEST_F(RegIono, MessageLogReceivesTagGroupsAndRegion) {
    enc_record(2, 6, 2, {0x1, 0x6});
    ASSERT_GT(copy_metadata(2), 0);
    States in;
    fill(&in.s, 6, {0, 1, 2, 3, 4, 5}, true);
    WBuf plain, logged;
    const int bits = write(&in.s, plain);
    ASSERT_GT(bits, 0);
    TESK_MSG_LOG* log = nullptr;
    ASSERT_EQ(tesk_msg_log_new(&log, 5, "ZM005"), 0);
    TESK_SV_MSG_HANDLE sel = enc->msg_handles[4]->entries[0];
    // Passing a log must not change the output, so the logged bytes are compared with the unlogged
    // write.
    EXPECT_EQ(tesk_reg_sv_iono2dataz(&in.s, enc, &sel, logged.b, 0, log), bits);
    EXPECT_EQ(logged.bytes(), plain.bytes());
    EXPECT_EQ(log->msg_tag, 2);
    EXPECT_EQ(log->epoch_sec, in.s.time.sec);
    EXPECT_EQ(log->bits, bits);
    ASSERT_NE(log->svgroup, nullptr);
    // The log's group part records the selection's group mask.
    EXPECT_EQ(log->svgroup->mask, static_cast<int32_t>(sel.group_mask));
    ASSERT_NE(log->region, nullptr);
    EXPECT_EQ(log->region->region_id, 1);  // no region definition: the default
    EXPECT_EQ(log->region->region_iod, 0);
    tesk_msg_log_free(&log);
    // The encoder statistics get the message's size and the number of
    // satellites the reader finds in it.
    TESK_STATS_GRID* part = stats_part(enc, &TESK_STATS::grid);
    WBuf counted;
    EXPECT_EQ(write(&in.s, counted), bits);
    States back;
    ASSERT_GT(read(&back.s, counted.bytes(), bits), 0);
    // The satellites the reader actually returns are the count the statistics must show.
    int sats = 0;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) sats += back.s.reg_sv_iono.has(s, k) ? 1 : 0;
    EXPECT_GT(sats, 0);
    expect_size(part->size, bits, sats);
}

TEST_F(RegIono, Tag1CoefficientsWithGaps) {
    // Tag 1: the coefficient count is that of degree and order n (6 for n = 2);
    // degrees 0 and 2 sent, so coefficients 1 and 2 stay 0.
    TESK_META_REGSVIONO* r = enc_record(1, 6, 2, {0x1, 0x4});
    // Tag 1 sends the IntFloat lists, so they must be on the description before the metadata is
    // copied.
    add_lists(r->model->desc);
    ASSERT_GT(copy_metadata(1), 0);
    const TESK_META_REGSVIONO* d = dec->meta->regsviono.current;
    EXPECT_EQ(d->ncoeff, 6);
    EXPECT_EQ(d->region_id, 1);
    States in;
    // With masks {0x1, 0x4}, degree 0 is coefficient 0 and degree 2 is coefficients 3 to 5.
    fill(&in.s, 6, {0, 3, 4, 5}, false);
    States out;
    ASSERT_GT(round_trip(&in.s, &out.s), 0);
    const TESK_COUNTED_LIST* got = out.s.reg_sv_iono.item(GNSS_SYS_GAL, 7);
    const TESK_COUNTED_LIST* want = in.s.reg_sv_iono.item(GNSS_SYS_GAL, 7);
    ASSERT_EQ(got->count, 6);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got->values[j], want->values[j], 1e-3) << j;
    // fill was called without residuals, so none come back.
    EXPECT_EQ(out.s.residuals, nullptr);
}

// The coefficient blocks through their own reader and writer, and a
// satellite that sends no value for a coefficient: that coefficient is 0,
// never the value of the satellite read before it.
TEST_F(RegIono, CoefficientBlocksAndSatellitesWithoutAValue) {
    enc_record(2, 6, 2, {0x1, 0x6});
    ASSERT_GT(copy_metadata(2), 0);
    const TESK_META_REGSVIONO* erec = enc->meta->regsviono.current;
    const TESK_META_REGSVIONO* drec = dec->meta->regsviono.current;
    States in;
    fill(&in.s, 6, {0, 1, 2, 3, 4, 5}, false);
    // GPS slots 2 and 3 are read one after the other; if the missing first value of slot 3 carried
    // over, it would come back as 0.024.
    const double before[6] = {0.024, -0.010, 0.002, 0.004, -0.006, 0.008};     // GPS slot 2
    const double gap[6] = {TESK_NODATA, 0.012, -0.014, 0.016, 0.018, -0.020};  // GPS slot 3
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&in.s, GNSS_SYS_GPS, 2, 6, before), 0);
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&in.s, GNSS_SYS_GPS, 3, 6, gap), 0);
    States out;
    ASSERT_GT(round_trip(&in.s, &out.s), 0);
    const TESK_COUNTED_LIST* got = out.s.reg_sv_iono.item(GNSS_SYS_GPS, 3);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count, 6);
    EXPECT_EQ(got->values[0], 0.0);
    for (int j = 1; j < 6; ++j) EXPECT_NEAR(got->values[j], gap[j], 1e-9) << j;
    EXPECT_NEAR(out.s.reg_sv_iono.item(GNSS_SYS_GPS, 2)->values[0], before[0], 1e-9);

    // The blocks alone, for two satellites of the message's 4 x 35; the log's
    // group part counts both.
    States two;
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&two.s, GNSS_SYS_GPS, 0, 6, before), 0);
    ASSERT_EQ(tesk_states_set_reg_sv_iono(&two.s, GNSS_SYS_GAL, 34, 6, gap), 0);
    TESK_MSG_LOG* log = nullptr;
    ASSERT_EQ(tesk_msg_log_new(&log, 5, "ZM005"), 0);
    ASSERT_EQ(tesk_msg_log_svgroup_new(&log->svgroup), 0);
    WBuf blocks;
    const int cbits = tesk_reg_sv_iono_coeffs2dataz(&two.s, enc, blocks.b, erec, 0, log);
    ASSERT_GT(cbits, 0);
    // The group part counts all 4 x kSats satellites of the message, although only two lists are
    // sent.
    EXPECT_EQ(log->svgroup->nsat, 4 * kSats);
    EXPECT_EQ(log->svgroup->nsent, 2);
    tesk_msg_log_free(&log);
    std::vector<uint8_t> bytes = blocks.bytes();
    const int size = static_cast<int>(bytes.size());
    States back;
    int bp = 0, bit = 0;
    // The reader is given the decoder's degree list and ncoeff 6, returns the bit count, and
    // leaves the byte/bit cursor at exactly that many bits.
    ASSERT_EQ(tesk_dataz2reg_sv_iono_coeffs(&back.s, dec, &drec->model->degrees, 6, bytes.data(), size, &bp, &bit),
              cbits);
    EXPECT_EQ(bp * 8 + bit, cbits);
    int lists = 0;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k) lists += back.s.reg_sv_iono.has(sys, k) ? 1 : 0;
    EXPECT_EQ(lists, 2);
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(back.s.reg_sv_iono.item(GNSS_SYS_GPS, 0)->values[j], before[j], 1e-9) << j;
        // Galileo slot 34's no-data first value reads back as 0.
        EXPECT_NEAR(back.s.reg_sv_iono.item(GNSS_SYS_GAL, 34)->values[j], j == 0 ? 0.0 : gap[j], 1e-9) << j;
    }

    // Refusals: short bytes (the cursor stays), a list naming coefficients
    // beyond ncoeff or more than 64 of them, no states, no handle, a region
    // part of another tag.
    bp = bit = 0;
    EXPECT_LT(tesk_dataz2reg_sv_iono_coeffs(&back.s, dec, &drec->model->degrees, 6, bytes.data(), size - 1, &bp, &bit),
              0);
    // With one byte short the read fails and the cursor is not moved.
    EXPECT_EQ(bp + bit, 0);
    // With ncoeff 3 the degree list reaches coefficient 5; 65 is more than 64; -1 is negative. All
    // three are refused with the metadata code.
    for (const int n : {3, 65, -1})
        EXPECT_EQ(tesk_dataz2reg_sv_iono_coeffs(&back.s, dec, &drec->model->degrees, n, bytes.data(), size, &bp, &bit),
                  TESK_ERR_META_REG_SV_IONO)
            << n;
    EXPECT_EQ(tesk_dataz2reg_sv_iono_coeffs(&back.s, dec, nullptr, 6, bytes.data(), size, &bp, &bit),
              TESK_ERR_META_REG_SV_IONO);
    EXPECT_EQ(tesk_dataz2reg_sv_iono_coeffs(nullptr, dec, &drec->model->degrees, 6, bytes.data(), size, &bp, &bit),
              TESK_ERR_STATES);
    // A freshly made Handle has none of the fixture's setup, and both reader and writer refuse it
    // with TESK_ERR_HANDLE.
    Handle bare;
    EXPECT_EQ(tesk_dataz2reg_sv_iono_coeffs(&back.s, bare.h, &drec->model->degrees, 6, bytes.data(), size, &bp, &bit),
              TESK_ERR_HANDLE);
    EXPECT_EQ(tesk_reg_sv_iono_coeffs2dataz(&two.s, bare.h, blocks.b, erec, 0), TESK_ERR_HANDLE);
    // 64 zero bits as the region part, read against the current tag-2 record, which the reader
    // refuses.
    RView view(std::string(64, '0'));
    EXPECT_EQ(tesk_dataz2reg_sv_iono_regions(&back.s, dec, drec, 1, &view.b), TESK_ERR_META_REG_SV_IONO);
}

TEST_F(RegIono, RegionDefinitionThenTimingOnly) {
    // A tag-3 block alone: no model, the message reads no coefficients.
    enc_record(3, 6, 2, {0x1, 0x6});
    ASSERT_GT(copy_metadata(3), 0);
    EXPECT_EQ(dec->meta->regsviono.current->no_model, 1);
    enc->meta->regsviono.slots[0]->tag = 3;
    States in;
    fill(&in.s, 6, {0, 1, 2}, false);
    WBuf buf;
    // The definition carries the same polygon for iono and tropo, but content names only iono.
    ASSERT_EQ(tesk_region_definition_malloc(&enc->meta->region), 0);
    // The 5 and 2 given here are the region id and IOD the decoder's record shows after the
    // definition is read.
    Poly p(5, 2, {{47.0, 11.0}, {47.0, 12.5}, {48.2, 12.5}, {48.2, 11.0}});
    ASSERT_EQ(tesk_CopyRegionPolygon(&enc->meta->region->iono, p.p), 0);
    ASSERT_EQ(tesk_CopyRegionPolygon(&enc->meta->region->tropo, p.p), 0);
    enc->meta->region->content = TESK_REGION_IONO;
    const int bits = write(&in.s, buf);
    ASSERT_GT(bits, 0);
    States out;
    const int head = 5 + 10 + 1;  // number, time, one group bit
    // With no model in the record, the reader stops after the header and returns the head's bit
    // count only.
    EXPECT_EQ(read(&out.s, buf.bytes(), bits), head);
    EXPECT_FALSE(out.s.reg_sv_iono.present);

    // A region definition with the model: the record gets region 5, IOD 2 and
    // the model; the tag-3 timing already read keeps the message readable.
    WBuf def;
    testing::internal::CaptureStderr();
    // stderr is captured to keep the writer's messages out of the test output.
    const int dbits = tesk_region2dataz(def.b, enc, 2, 1, 1, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(dbits, 0);
    RView dv(def.b->data, dbits);
    // The ZM015 reader must use every bit of the definition before the IOD is selected again.
    ASSERT_EQ(tesk_dataz2region_ZM015(&dv.b, dec), dbits);
    ASSERT_EQ(tesk_meta_select_iod(dec), 0);
    const TESK_META_REGSVIONO* r = dec->meta->regsviono.current;
    EXPECT_EQ(r->region_id, 5);
    EXPECT_EQ(r->region_iod, 2);
    EXPECT_EQ(r->no_model, 0);
    EXPECT_EQ(r->no_timing, 0);
    EXPECT_EQ(r->tag, 3);
    EXPECT_EQ(dec->meta->region->content, TESK_REGION_IONO);
    States out2;
    // Now that the model came with the definition, the same message reads to its end.
    ASSERT_EQ(read(&out2.s, buf.bytes(), bits), bits);
    EXPECT_NEAR(out2.s.reg_sv_iono.item(GNSS_SYS_GPS, 4)->values[1], in.s.reg_sv_iono.item(GNSS_SYS_GPS, 4)->values[1],
                1e-3);

    // The stepwise readers agree with the whole reader on the definition.
    RView sv(def.b->data, dbits);
    Poly got(0, 0, {});
    uint32_t ib = 0, tb = 0;
    // With content set to iono only, the tropo part has no bits, while the iono part has some.
    ASSERT_GT(read_zm015_steps(&sv.b, got.p, &ib, &tb), 0);
    EXPECT_GT(ib, 0u);
    EXPECT_EQ(tb, 0u);
    Handle other;
    ASSERT_EQ(tesk_region_definition_malloc(&other.meta()->region), 0);
    ASSERT_EQ(tesk_CopyRegionPolygon(&other.meta()->region->iono, got.p), 0);
    // A second handle given the read polygon takes the model from the rest of the definition; the
    // model part uses the iono bit count and ends the definition.
    ASSERT_EQ(GetMetaRegSvIonoFromZM015(&sv.b, other.meta()), static_cast<int>(ib));
    EXPECT_EQ(sv.pos(), dbits);
    EXPECT_EQ(other.meta()->regsviono.slots[0]->ncoeff, 6);
    EXPECT_EQ(other.meta()->regsviono.slots[0]->region_id, 5);

    // Truncations of the definition fail without a crash.
    expect_truncations_fail(def.bytes(), dbits, [&](BITBUF* b) {
        Handle x;
        return tesk_dataz2region_ZM015(b, x.h);
    });
}

TEST_F(RegIono, HeaderGroupsAndRefusals) {
    // Two groups: group value 2 (bits 1 0) sends group 0 only.
    TESK_SVGROUP g2{};
    g2.index = 1;
    g2.counts[GNSS_SYS_GAL] = 1;
    // Group 1 holds only Galileo slot 35, beyond the kSats slots fill covers, and the decoder's
    // low-rate mask is widened to include it.
    g2.masks[GNSS_SYS_GAL] = 1ull << 35;
    dec->sv_meta->lr_masks[GNSS_SYS_GAL] |= 1ull << 35;
    ASSERT_EQ(tesk_meta_add_lr_svgroup(dec->meta, 0, &g2, nullptr), 0);
    enc_record(1, 9, 2, {0x1});
    add_lists(enc->meta->regsviono.slots[0]->model->desc);
    ASSERT_GT(copy_metadata(1), 0);
    ASSERT_EQ(dec->meta->groups_b_current->count, 2);
    // Five leading bits, ten zero time bits, then two group bits, one for each of the two groups.
    RView h("11 001 0000000000 10" + std::string(100, '0'));
    int tag = 0, id = 0, iod = 9;
    TESK_TIME t{};
    uint32_t groups = 0;
    ASSERT_EQ(tesk_dataz2reg_sv_iono_header(dec, &h.b, &tag, &id, &iod, &t, &groups), 0);
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(iod, 0);
    EXPECT_EQ(groups, 2u);
    States st;
    RView b("11 001 0000000000 10" + std::string(2000, '0'));
    ASSERT_GT(tesk_dataz2reg_sv_iono_body(&st.s, dec, &b.b), 0);
    // Only group 0 is sent, so all 4 x kSats satellites are counted and Galileo 35, which only
    // group 1 holds, stays out of the message masks.
    EXPECT_EQ(dec->sv_meta->msg_count, 4 * kSats);
    EXPECT_EQ(dec->sv_meta->msg_masks[GNSS_SYS_GAL] >> 35 & 1, 0u);

    // Other leading bits: the header reader answers TESK_ERR_GENERIC and the body reader the
    // metadata code.
    RView wrong("11 010 " + std::string(100, '0'));
    EXPECT_EQ(tesk_dataz2reg_sv_iono_header(dec, &wrong.b, &tag, &id, &iod, &t, &groups), TESK_ERR_GENERIC);
    EXPECT_EQ(tesk_dataz2reg_sv_iono_body(&st.s, dec, &wrong.b), TESK_ERR_META_REG_SV_IONO);
    EXPECT_EQ(tesk_dataz2reg_sv_iono_body(nullptr, dec, &b.b), TESK_ERR_STATES);
    Handle bare;
    EXPECT_EQ(tesk_dataz2reg_sv_iono_body(&st.s, bare.h, &b.b), TESK_ERR_HANDLE);
    int bp = 0, bit = 0;
    const uint8_t z[8] = {};
    // Slot 4 gives the IOD error; tag 4 gives the tag error.
    EXPECT_EQ(tesk_meta_dataz2reg_sv_iono(dec, 1, 4, z, 8, &bp, &bit), TESK_ERR_META_IOD);
    EXPECT_EQ(tesk_meta_dataz2reg_sv_iono(dec, 4, 0, z, 8, &bp, &bit), TESK_ERR_META_TAG);
    // Without a current low-rate group list, the body is refused.
    dec->meta->groups_b_current = nullptr;
    EXPECT_EQ(tesk_dataz2reg_sv_iono_body(&st.s, dec, &b.b), TESK_ERR_META_LR_GROUPS);
}

TEST_F(RegIono, SeveralLowRateGroupsRoundTrip) {
    // Groups 1 and 2 split every system's satellites into even and odd slots,
    // on both sides; group 0 keeps them all.
    for (int half = 0; half < 2; ++half) {
        TESK_SVGROUP g{};
        g.index = static_cast<uint8_t>(half + 1);
        for (int sys : kSys) {
            g.counts[sys] = kSats;
            for (int k = half; k < kSats; k += 2) g.masks[sys] |= 1ull << k;
        }
        for (TESK_HANDLE* h : {enc, dec}) ASSERT_EQ(tesk_meta_add_lr_svgroup(h->meta, 0, &g, nullptr), 0);
    }
    enc_record(2, 6, 2, {0x1, 0x6});
    ASSERT_GT(copy_metadata(2), 0);
    ASSERT_EQ(dec->meta->groups_b_current->count, 3);
    States in;
    fill(&in.s, 6, {0, 1, 2, 3, 4, 5}, true);
    // group_mask: the satellites sent (odd ones, even ones, all of them).
    for (uint32_t groups : {0x4u, 0x2u, 0x6u, 0x1u}) {
        TESK_SV_MSG_HANDLE sel{};
        sel.count = 3;
        sel.group_mask = groups;
        for (int sys : kSys)
            for (int k = 0; k < kSats; ++k)
                if (groups & 1u || groups >> (1 + k % 2) & 1u) sel.sv_mask[sys] |= 1ull << k;
        WBuf buf;
        const int bits = tesk_reg_sv_iono2dataz(&in.s, enc, &sel, buf.b, 0);
        ASSERT_GT(bits, 0) << groups;
        States out;
        ASSERT_EQ(read(&out.s, buf.bytes(), bits), bits) << groups;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < kSats; ++k) {
                const bool sent = sel.sv_mask[kSys[i]] >> k & 1;
                ASSERT_EQ(out.s.reg_sv_iono.has(kSys[i], k), sent) << groups << " " << k;
                if (!sent) continue;
                const TESK_COUNTED_LIST* got = out.s.reg_sv_iono.item(kSys[i], k);
                const TESK_COUNTED_LIST* want = in.s.reg_sv_iono.item(kSys[i], k);
                for (int j = 0; j < 6; ++j) EXPECT_NEAR(got->values[j], want->values[j], 1e-3 + 1e-12);
            }
    }
    // A selection whose satellite mask no longer matches its groups sends the
    // groups' satellites, the ones the reader expects.
    TESK_SV_MSG_HANDLE stale{};
    stale.count = 3;
    stale.group_mask = 0x4;
    // Every satellite is marked, but only group 2 is named; the check covers the first system's
    // slots.
    for (int sys : kSys) stale.sv_mask[sys] = (1ull << kSats) - 1;
    WBuf sb;
    const int sbits = tesk_reg_sv_iono2dataz(&in.s, enc, &stale, sb.b, 0);
    ASSERT_GT(sbits, 0);
    States so;
    ASSERT_EQ(read(&so.s, sb.bytes(), sbits), sbits);
    for (int k = 0; k < kSats; ++k) EXPECT_EQ(so.s.reg_sv_iono.has(kSys[0], k), k % 2 == 1) << k;
    // A selection counting one group where the list has three would write one
    // group bit for a reader that takes three: refused.
    TESK_SV_MSG_HANDLE one = enc->msg_handles[4]->entries[0];
    // The encoder's own first selection counts one group while three are defined.
    ASSERT_EQ(one.count, 1);
    WBuf buf;
    EXPECT_EQ(tesk_reg_sv_iono2dataz(&in.s, enc, &one, buf.b, 0), TESK_ERR_META_GROUP);
}
