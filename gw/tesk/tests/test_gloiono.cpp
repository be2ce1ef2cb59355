// Global VTEC ionosphere ZM006 and its metadata: the four tags, layers placed
// one after another, Golomb-Rice and sign-magnitude lists, refusals and
// truncations, the block through the metadata walk, and the filter record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "atmo_setup.h"
#include "atmo_test_util.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

// Round-trips global ionosphere models between a writer handle and a reader handle. Metadata
// records built in code are encoded with tesk_meta_globaliono2dataz and decoded into the reader's
// slot 0, and the reader's IOD is then selected. After that, coefficient values set on a state
// record are written as a message and decoded back. Decoding a message relies on the reader's
// metadata being in place, so the helpers always copy metadata first. Tests cover layer placement,
// per-block masks, plain lists under tags 2 and 3, hand-built messages and metadata bodies that
// must be refused, truncations, the metadata block walk and the filter record built from a model
// description.
struct States {
    TLW_TESK_USE_STATES s{};
    ~States() { tesk_states_free_all(&s); }
};

TESK_META_GLOIONO* writer_record(Handle& h, int tag, KXFIntFloatModel* desc, int coding, double resolution) {
    // A null record fails the test but is still returned to the caller.
    TESK_META_GLOIONO* r = glo_iono_record(h.h, tag, desc, coding, resolution);
    EXPECT_NE(r, nullptr);
    return r;
}

void add_block(TESK_META_GLOIONO* r, int layer, uint64_t mask, int k) {
    // The block's parameters take the record's resolution together with the given k.
    TESK_GLOIONO_BLOCK b{mask, {r->resolution, static_cast<uint8_t>(k)}};
    ASSERT_EQ(tesk_meta_add_globaliono_block(r, layer, &b), 0);
}

// Writes the metadata of writer slot 0 and reads it into reader slot 0.
int copy_metadata(Handle& w, Handle& r, int tag, std::vector<uint8_t>* bytes = nullptr, int* nbits = nullptr) {
    WBuf buf;
    // The number of bits written. A zero or negative result is passed on unchanged.
    const int bits = tesk_meta_globaliono2dataz(w.h, tag, buf.b);
    if (bits <= 0) return bits;
    // The reader decodes from its own copy of the bytes, not from the writer's buffer.
    std::vector<uint8_t> copy = buf.bytes();
    int bp = 0, bit = 0;
    const int rc = tesk_meta_dataz2globaliono(r.h, tag, 0, copy.data(), static_cast<int>(copy.size()), &bp, &bit);
    if (bytes) *bytes = copy;
    if (nbits) *nbits = bits;
    EXPECT_EQ(tesk_meta_select_iod(r.h), 0);
    // Returns bits when the reader consumed exactly what was written, the reader's error when it
    // is negative, and -1 when it consumed a different length.
    return rc == bits ? bits : (rc < 0 ? rc : -1);
}

// layers is a bit mask, with bit 0 for layer 0 and bit 1 for layer 1, as the cases of the first
// test show.
int write_message(Handle& h, const TLW_TESK_USE_STATES* st, uint16_t layers, WBuf& buf) {
    return tesk_globaliono2dataz(st, h.h, layers, buf.b, 0);
}

void set_values(TLW_TESK_USE_STATES* st, const std::vector<double>& v) {
    // Epoch 600 s is what the read-back time and the message log are checked against.
    st->time = {0, 600.0};
    ASSERT_EQ(tesk_states_set_glo_iono(st, static_cast<int>(v.size()), v.data()), 0);
}

// Writes a message of the values and reads it back into out; the reader's
// result (the written bits on success). The message goes to msg when given.
int write_read(Handle& h, const std::vector<double>& v, uint16_t layers, States* out, std::vector<uint8_t>* msg) {
    States in;
    set_values(&in.s, v);
    WBuf buf;
    const int bits = write_message(h, &in.s, layers, buf);
    if (bits <= 0) return bits;
    if (msg) *msg = buf.bytes();
    // The reader sees exactly bits bits, so any over- or under-read shows as rc != bits.
    RView view(buf.b->data, bits);
    const int rc = tesk_dataz2globaliono(&out->s, h.h, &view.b);
    EXPECT_EQ(rc, bits);
    return rc;
}

std::vector<double> ramp(int n, double res) {
    std::vector<double> v(static_cast<size_t>(n));
    // Whole multiples of res. With res 1e-3, j=0 gives -0.111, j=3 gives 0.003 and j=10 gives
    // 0.010.
    for (int j = 0; j < n; ++j) v[j] = (j % 7 - 3) * 37 * res + j * res;
    return v;
}

}  // namespace

TEST(GlobalIono, TwoLayersPlacedOneAfterTheOther) {
    // Layer 0: degree/order 2/2 (9 coefficients), layer 1: 3/1 (10).
    Handle w, r;
    TESK_META_GLOIONO* wr = writer_record(w, 4, glo_iono_description({{2, 2, 350}, {3, 1, 450}}), 0, 1e-3);
    // The single layer-0 block covers all 9 coefficients (0x1FF).
    add_block(wr, 0, 0x1FF, 4);
    // Layer 1 has two blocks, bits 0, 5 and 9 with k 3, then bits 1 and 2 with k 2. Its
    // coefficients 3, 4, 6, 7 and 8 are in no block.
    add_block(wr, 1, (1u << 0) | (1u << 5) | (1u << 9), 3);
    add_block(wr, 1, 0x6, 2);
    ASSERT_GT(copy_metadata(w, r, 4), 0);
    const TESK_META_GLOIONO* rr = r.meta()->gloiono.current;
    ASSERT_NE(rr, nullptr);
    // Layer 1 starts after layer 0's 9 coefficients, and mask 3 marks both layers present.
    EXPECT_EQ(rr->layer_offset[1], 9);
    EXPECT_EQ(rr->layer_mask, 3);
    int n = 0;
    ASSERT_EQ(tesk_globaliono_layer_count(rr, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(tesk_globaliono_coeff_count(rr, 1, &n), 0);
    EXPECT_EQ(n, 10);
    // Only layers 0 and 1 exist, so asking about layer 2 fails.
    EXPECT_EQ(tesk_globaliono_coeff_count(rr, 2, &n), -1);
    EXPECT_EQ(r.meta()->iono_stage_glo, 1);
    EXPECT_NEAR(rr->resolution, 1e-3, 1e-12);

    std::vector<double> v = ramp(19, 1e-3);
    v[9 + 3] = 0.0;  // not in any block of layer 1
    v[9 + 4] = 0.0;
    v[9 + 6] = v[9 + 7] = v[9 + 8] = 0.0;
    struct Case {
        uint16_t layers;
        std::vector<int> zero;  // coefficients that read back 0.0
    };
    // Mask 3 sends both layers. Mask 2 sends only layer 1, so all 9 layer-0 values read 0. Mask 1
    // sends only layer 0, so layer 1's block positions 9, 10, 11, 14 and 18 read 0.
    for (const Case& c : {Case{3, {}}, Case{2, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, Case{1, {9, 10, 11, 14, 18}}}) {
        States out;
        std::vector<uint8_t> msg;
        const int bits = write_read(r, v, c.layers, &out, &msg);
        ASSERT_GT(bits, 0);
        ASSERT_TRUE(out.s.glo_iono_present);
        ASSERT_EQ(out.s.glo_iono->count, 19);
        std::vector<double> want = v;
        for (int z : c.zero) want[z] = 0.0;
        // 5e-4 is half the 1e-3 resolution.
        for (int j = 0; j < 19; ++j) EXPECT_NEAR(out.s.glo_iono->values[j], want[j], 5e-4) << j << " of " << c.layers;
        EXPECT_DOUBLE_EQ(out.s.time.sec, 600.0);
        // Every shortened copy of the message must make the reader fail.
        expect_truncations_fail(msg, bits, [&](BITBUF* b) {
            States x;
            return tesk_dataz2globaliono(&x.s, r.h, b);
        });
    }
    States in;
    set_values(&in.s, v);
    WBuf none;
    // An empty layer mask is refused.
    EXPECT_EQ(write_message(r, &in.s, 0, none), TESK_ERR_GLO_IONO_LAYER);
    // A writer record made in code places the layers as the reader does.
    WBuf fromw;
    // The same values are written through the writer's own record and read with the reader's
    // metadata.
    const int wbits = write_message(w, &in.s, 3, fromw);
    ASSERT_GT(wbits, 0);
    States back;
    RView wv(fromw.b->data, wbits);
    ASSERT_EQ(tesk_dataz2globaliono(&back.s, r.h, &wv.b), wbits);
    for (int j = 0; j < 19; ++j) EXPECT_NEAR(back.s.glo_iono->values[j], v[j], 5e-4) << j;
}

TEST(GlobalIono, MessageLogReceivesTagTimeAndBits) {
    Handle w;
    TESK_META_GLOIONO* wr = writer_record(w, 4, glo_iono_description({{2, 2, 350}, {3, 1, 450}}), 0, 1e-3);
    add_block(wr, 0, 0x1FF, 4);
    add_block(wr, 1, 0x3FF, 3);
    States in;
    set_values(&in.s, ramp(19, 1e-3));
    WBuf plain, logged;
    const int bits = write_message(w, &in.s, 3, plain);
    ASSERT_GT(bits, 0);
    TESK_MSG_LOG* log = nullptr;
    ASSERT_EQ(tesk_msg_log_new(&log, 6, "ZM006"), 0);
    // Passing a log must not change the written bits or their count.
    EXPECT_EQ(tesk_globaliono2dataz(&in.s, w.h, 3, logged.b, 0, log), bits);
    EXPECT_EQ(logged.bytes(), plain.bytes());
    EXPECT_EQ(log->msg_tag, 4);
    EXPECT_EQ(log->epoch_sec, 600.0);
    EXPECT_EQ(log->bits, bits);
    // A global model records no region.
    EXPECT_EQ(log->region, nullptr);
    tesk_msg_log_free(&log);
    // The encoder statistics get the message's size and the 19 values.
    TESK_STATS_COMP* part = stats_part(w.h, &TESK_STATS::comp_b);
    WBuf counted;
    EXPECT_EQ(write_message(w, &in.s, 3, counted), bits);
    expect_size(part->size, bits, 19);
}

TEST(GlobalIono, Tag4MaskPlacesValuesAtItsBits) {
    // One layer of 3/3 (16 coefficients); a block of bits 0, 5 and 9 with k = 2.
    Handle w, r;
    TESK_META_GLOIONO* wr = writer_record(w, 4, glo_iono_description({{3, 3, 450}}), 0, 0.01);
    add_block(wr, 0, (1u << 0) | (1u << 5) | (1u << 9), 2);
    ASSERT_GT(copy_metadata(w, r, 4), 0);
    // Layer flag 1, then the three values 0.03, -0.02, 0.05 as a Rice array.
    std::vector<double> v(16, 0.0);
    v[0] = 0.03;
    v[5] = -0.02;
    v[9] = 0.05;
    States out;
    // Layer mask 1 sends only layer 0.
    ASSERT_GT(write_read(r, v, 1, &out, nullptr), 0);
    // All values are whole multiples of 0.01, so the zeros outside the block and the three block
    // values come back within 1e-9.
    for (int j = 0; j < 16; ++j) EXPECT_NEAR(out.s.glo_iono->values[j], v[j], 1e-9) << j;
}

TEST(GlobalIono, PlainListsOfTags2And3) {
    // Degree and order 15: 256 coefficients in one layer.
    struct Case {
        int tag, coding;
        double res;
    };
    // Tags 2 and 3 under both codings, each with its own resolution.
    for (const Case& c : {Case{2, 0, 0.001}, Case{2, 1, 0.001}, Case{3, 0, 1e-5}, Case{3, 1, 2e-5}}) {
        Handle w, r;
        writer_record(w, c.tag, glo_iono_description({{15, 15, 450}}), c.coding, c.res);
        ASSERT_GT(copy_metadata(w, r, c.tag), 0) << c.tag;
        const TESK_META_GLOIONO* rr = r.meta()->gloiono.current;
        EXPECT_EQ(rr->coding, c.coding);
        EXPECT_NEAR(rr->resolution, c.res, 1e-12);
        // Reading the metadata sets up message handle 5 with a 30 s interval.
        ASSERT_NE(r.h->msg_handles[5], nullptr);
        EXPECT_EQ(r.h->msg_handles[5]->interval, 30);
        const std::vector<double> v = ramp(256, c.res);
        States out;
        std::vector<uint8_t> msg;
        // The plain lists are written with layer mask 0, which tag 4 refuses.
        const int bits = write_read(r, v, 0, &out, &msg);
        ASSERT_GT(bits, 0);
        ASSERT_EQ(out.s.glo_iono->count, 256);
        // Half a resolution step plus a small margin for rounding.
        for (int j = 0; j < 256; ++j) EXPECT_NEAR(out.s.glo_iono->values[j], v[j], c.res / 2 + 1e-12) << j;
        expect_truncations_fail(msg, bits, [&](BITBUF* b) {
            States x;
            return tesk_dataz2globaliono(&x.s, r.h, b);
        });

        // No values: one zero data flag, result 1, the section stays unset.
        States none;
        none.s.time = {0, 60.0};
        WBuf nb;
        const int nbits = write_message(r, &none.s, 0, nb);
        ASSERT_GT(nbits, 0);
        States out2;
        RView nv(nb.b->data, nbits);
        // The reader consumes the single data flag bit and reports 1.
        EXPECT_EQ(tesk_dataz2globaliono(&out2.s, r.h, &nv.b), 1);
        EXPECT_FALSE(out2.s.glo_iono_present);

        // Values that the sign-magnitude field cannot hold give no data instead.
        if (c.coding == 0) {
            States big;
            std::vector<double> bv = v;
            // 40000 steps exceed the sign-magnitude field, so the writer sends only the zero data
            // flag.
            bv[7] = 40000 * c.res;
            set_values(&big.s, bv);
            WBuf bb;
            const int bbits = write_message(r, &big.s, 0, bb);
            ASSERT_GT(bbits, 0);
            States out3;
            RView bvw(bb.b->data, bbits);
            EXPECT_EQ(tesk_dataz2globaliono(&out3.s, r.h, &bvw.b), 1) << bb.str();
        }

        // A buffer too small for the values fails with the space code
        // instead of sending the model without data as a success.
        States fit;
        set_values(&fit.s, v);
        WBuf small(16);
        // The buffer is too small for 256 values, so the writer must return the space code.
        EXPECT_EQ(write_message(r, &fit.s, 0, small), BITBUF_ERR_SPACE) << c.tag << " " << c.coding;
    }
}

TEST(GlobalIono, GolombParameterFromTheMessage) {
    // Tag 2, coding 1, one layer of 1/1 (4 coefficients): esc(3, +1, 0) of 0 means k = 10.
    Handle w, r;
    writer_record(w, 2, glo_iono_description({{1, 1, 450}}), 1, 0.001);
    ASSERT_GT(copy_metadata(w, r, 2), 0);
    WBuf buf;
    // Message number 5, escape-coded in the form the message number reader expects.
    ASSERT_EQ(tesk_esc_put(buf.b, 5, 2, 1, 5), 0);
    const TESK_TIME t{0, 120.0};
    ASSERT_EQ(tesk_put_time_tag_buf(2, &t, buf.b), 0);
    // Data flag 1, then the 3-bit zero that selects k = 10.
    ASSERT_EQ(bitbuf_put_uint(buf.b, 1, 1), 0);
    ASSERT_EQ(bitbuf_put_uint(buf.b, 3, 0), 0);
    const int64_t q[4] = {1500, -3, 0, 2047};
    for (int64_t x : q) ASSERT_GT(tesk_golomb_rice_put(buf.b, x, 10, 0), 0);
    States out;
    RView view(buf.b->data, buf.bits());
    ASSERT_EQ(tesk_dataz2globaliono(&out.s, r.h, &view.b), buf.bits());
    // Each written integer times the 0.001 resolution, so 1500 reads back as 1.5.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(out.s.glo_iono->values[j], q[j] * 0.001, 1e-12);
}

TEST(GlobalIono, RefusalsOfMessagesAndMetadata) {
    // Tag 1 metadata round-trips but its messages are refused both ways.
    Handle w, r;
    writer_record(w, 1, glo_iono_description({{2, 2, 450}}), 0, 0.005);
    ASSERT_GT(copy_metadata(w, r, 1), 0);
    States st;
    set_values(&st.s, ramp(9, 0.005));
    WBuf buf;
    // Stdout is captured so the printed error line can be checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_message(r, &st.s, 0, buf), TESK_ERR_META_TAG);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: invalid GVI metadata tag <1>\n");
    RView v("11 111 0000 " + std::string(40, '0'));
    EXPECT_EQ(tesk_dataz2globaliono(&st.s, r.h, &v.b), TESK_ERR_META_GLO_IONO);  // number 11 is not ZM006
    RView v1("11 010 " + std::string(40, '0'));                                  // number 5, time, flag
    EXPECT_EQ(tesk_dataz2globaliono(&st.s, r.h, &v1.b), TESK_ERR_META_TAG);
    // A handle with no global ionosphere metadata.
    Handle empty;
    EXPECT_EQ(tesk_dataz2globaliono(&st.s, empty.h, &v1.b), TESK_ERR_META_GLO_IONO);
    EXPECT_EQ(tesk_dataz2globaliono(&st.s, nullptr, &v1.b), TESK_ERR_HANDLE);

    // A two-layer model under tag 2 cannot be a plain list.
    Handle w2, r2;
    writer_record(w2, 2, glo_iono_description({{1, 1, 350}, {1, 1, 450}}), 0, 0.001);
    ASSERT_GT(copy_metadata(w2, r2, 2), 0);
    // Number 5, time, data flag and zeros under a two-layer tag-2 model. The reader returns -1.
    RView v2("11 010 " + std::string(10, '0') + "1" + std::string(200, '0'));
    EXPECT_EQ(tesk_dataz2globaliono(&st.s, r2.h, &v2.b), -1);

    // Tag-4 metadata bodies: timing type 0 (30 s, offset 5), resolution esc(8).
    WBuf timing;
    {
        TESK_TIMING_LIST* list = nullptr;
        TESK_TIMING_SET key{};
        key.interval = 30;
        key.offset = 5;
        ASSERT_EQ(tesk_AddTimingParametersX(&list, &key, nullptr), 0);
        ASSERT_EQ(tesk_put_timing_block(list, 0, 0, timing.b), 0);
        tesk_timing_list_free(&list);
    }
    const std::string tb = timing.str();
    // layers esc(2) 0, height esc(10), degree esc(6), order esc(6), blocks esc(2) 0, k esc(2)
    auto layer = [](int deg, int ord) {
        return "0000101101 " + ubits(6, static_cast<uint32_t>(deg)) + " " + ubits(6, static_cast<uint32_t>(ord));
    };
    struct Bad {
        const char* what;
        std::string bits;
        int tag, slot, rc;
    };
    const std::string res = "01100100 ";  // 100 x 1e-5
    const Bad bad[] = {
        {"slot 4", tb + res + "00" + layer(1, 1) + "00 01 1111", 4, 4, TESK_ERR_META_IOD},
        {"zero resolution", tb + "00000000 00" + layer(1, 1) + "00 01 1111", 4, 0, TESK_ERR_META_GLO_IONO},
        {"degree 64", tb + res + "00" + "0000101101 111111 000001 000000 0" + std::string(70, '0'), 4, 0,
         TESK_ERR_GLO_IONO_LAYER},
        {"order above degree", tb + res + "00" + layer(2, 3) + std::string(70, '0'), 4, 0, TESK_ERR_GLO_IONO_LAYER},
        {"65 coefficients", tb + res + "00" + layer(8, 8) + std::string(90, '0'), 4, 0, TESK_ERR_GLO_IONO_LAYER},
        {"17 layers", tb + res + "11 11 11 11 11 01" + std::string(400, '0'), 4, 0, TESK_ERR_GLO_IONO_LAYER},
        {"tag 5", tb, 5, 0, TESK_ERR_MODEL},
    };
    for (const Bad& b : bad) {
        Handle h;
        std::vector<uint8_t> bytes;
        const int n = pack(b.bits, bytes);
        // The input is cut to exactly the bytes the bits fill, so no trailing zeros can stand in
        // for missing fields.
        std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + (n + 7) / 8);
        int bp = 0, bit = 0;
        EXPECT_EQ(
            tesk_meta_dataz2globaliono(h.h, b.tag, b.slot, exact.data(), static_cast<int>(exact.size()), &bp, &bit),
            b.rc)
            << b.what;
        // A refused body leaves the cursor at bit 0.
        EXPECT_EQ(bp * 8 + bit, 0) << b.what;
    }
    int bp = 0, bit = 0;
    // Tag 0 with no data returns 0.
    EXPECT_EQ(tesk_meta_dataz2globaliono(w.h, 0, 0, nullptr, 0, &bp, &bit), 0);
}

TEST(GlobalIono, MetadataTruncationsAndTheWalk) {
    Handle w;
    TESK_META_GLOIONO* wr = writer_record(w, 4, glo_iono_description({{2, 2, 350}, {3, 1, 450}}), 0, 1e-3);
    add_block(wr, 0, 0x1FF, 4);
    add_block(wr, 1, 0x3FF, 3);
    // Only tag 4 is walked through the cuts.
    for (int tag : {4}) {
        Handle r;
        std::vector<uint8_t> bytes;
        int bits = 0;
        ASSERT_GT(copy_metadata(w, r, tag, &bytes, &bits), 0);
        for (int cut = 1; cut < bits; ++cut) {
            // The reader gets whole bytes, so each cut rounds up to a byte boundary.
            std::vector<uint8_t> c(bytes.begin(), bytes.begin() + (cut + 7) / 8);
            Handle x;
            int bp = 0, bit = 0;
            const int rc = tesk_meta_dataz2globaliono(x.h, tag, 0, c.data(), static_cast<int>(c.size()), &bp, &bit);
            // A cut inside the last byte may still hold the whole body.
            if (cut <= bits - 8) {
                EXPECT_LT(rc, 0) << cut;
            }
        }
    }
    // Through the block decoder: a body of the stated length replaces the
    // slot; one that is cut leaves the earlier record in place.
    Handle r;
    WBuf buf;
    const int bits = tesk_meta_globaliono2dataz(w.h, 4, buf.b);
    ASSERT_GT(bits, 0);
    std::vector<uint8_t> body = buf.bytes();
    int bp = 0, bit = 0;
    testing::internal::CaptureStdout();
    // With the stated length equal to the body, the decode returns bits and fills slot 1.
    EXPECT_EQ(tesk_meta_decode_block(r.h, 6, 4, 1, bits, body.data(), static_cast<int>(body.size()), &bp, &bit), bits);
    TESK_META_GLOIONO* kept = r.meta()->gloiono.slots[1];
    ASSERT_NE(kept, nullptr);
    bp = bit = 0;
    // With the stated length 12 bits short, the decode must not report that length as consumed.
    EXPECT_NE(tesk_meta_decode_block(r.h, 6, 4, 1, bits - 12, body.data(), static_cast<int>(body.size()), &bp, &bit),
              bits - 12);
    testing::internal::GetCapturedStdout();
    // After the failed decode, slot 1 still holds the same record pointer, and the stage stays 1.
    EXPECT_EQ(r.meta()->gloiono.slots[1], kept);
    EXPECT_EQ(r.meta()->iono_stage_glo, 1);
}

TEST(GlobalIono, FilterRecordFromTheDescription) {
    KXFIntFloatModel* desc = glo_iono_description({{15, 15, 450}});
    KXFIntFloatModel* rec = nullptr;
    // Copies the model description into a filter model record.
    ASSERT_EQ(tesk_CopyFltGloIono(&rec, desc), 0);
    EXPECT_GT(desc->int_count, 0);
    EXPECT_EQ(rec->category, 2);
    EXPECT_EQ(rec->sub_category, 1);
    EXPECT_EQ(rec->sub_sub_category, 0);
    EXPECT_EQ(rec->model_type, 4);
    const KXMDL_GlobalIono* g = KXMDL_GlobalIonoOf(KXFilterModelObject(rec));
    ASSERT_NE(g, nullptr);
    // Degree and order 15 give (15+1)^2 = 256 coefficients.
    EXPECT_EQ(g->coef_count, 256u);
    KXFilterFreeIntFloatModel(&rec);
    KXFilterFreeIntFloatModel(&desc);
    // A null description is refused with the generic code.
    EXPECT_EQ(tesk_CopyFltGloIono(&rec, nullptr), TESK_ERR_GENERIC);
}
