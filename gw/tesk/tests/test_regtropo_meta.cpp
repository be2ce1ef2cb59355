// Regional troposphere metadata (kind 7): blocks of every tag written field by
// field, read, written back bit for bit; the type-4 model set-up of region
// models; the older-layout description of tag 2; a tag-5 timing update;
// refusals and truncations that keep the earlier record; ZM015 region
// definitions carrying both region models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <vector>

#include "atmo_setup.h"
#include "atmo_test_util.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

constexpr double kRad = 3.14159265358979323846 / 180.0;

using Groups = GroupsOf;
using Timing = RegionTiming;
using PolyComp = RegTropoPoly;

// Builds one region block into b and asserts the builder returns 0. Because gtest's ASSERT_EQ in a
// void helper returns only from the helper, a failed build does not stop the calling test, which
// goes on with whatever bits were written.
void put_region_block(BITBUF* b, int tag, int region, uint16_t bits, const PolyComp& c0, const PolyComp& c1,
                      bool form3) {
    ASSERT_EQ(reg_tropo_region_block_bits(b, tag, region, bits, c0, c1, form3), 0);
}

// Reads one block of the given tag into the given IOD slot of h and returns the reader's result.
// On success, that result must equal the cursor's end position bp * 8 + bit; for example, 83 bits
// ends at byte 10, bit 3. A negative result is passed back unchecked.
int read_block(Handle& h, int tag, int slot, const std::vector<uint8_t>& bytes, int bits) {
    RView v(bytes.data(), bits);
    int bp = 0, bit = 0;
    const int rc =
        tesk_meta_dataz2regionaltropo(h.h, tag, slot, v.copy.data(), static_cast<int>(v.copy.size()), &bp, &bit);
    // The cursor is compared only on success, because its position after a refusal carries no
    // agreed meaning.
    if (rc >= 0) {
        EXPECT_EQ(bp * 8 + bit, rc);
    }
    return rc;
}

// Every byte-cut of a block fails (the block reader is bounded by bytes).
void expect_byte_cuts_fail(const std::vector<uint8_t>& bytes, int bits,
                           const std::function<int(const uint8_t*, int)>& read) {
    // Tries each whole-byte prefix strictly shorter than the block. For example, 83 bits gives 11
    // bytes, so cuts of 0 through 10 bytes. Even the longest cut lacks at least the block's last
    // bits.
    for (int n = 0; n < (bits + 7) / 8; ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        cut.push_back(0);  // a non-null pointer for the empty cut
        // The appended byte is not counted in n, so a passing cut shows the reader keeps to its
        // length argument, not to what lies in memory.
        EXPECT_LT(read(cut.data(), n), 0) << "cut at byte " << n;
    }
}

// Picks the component at the lowest set bit of reg_bits and returns that component's type-4 model.
// For example, 0xB gives reg[0] and 0x2 gives reg[1]. reg_bits must be nonzero, since
// __builtin_ctz of 0 is undefined.
const KXMDL_RegionalTropo4* model4(TESK_META_TROPO* r) {
    const int f = __builtin_ctz(r->reg_bits);
    return KXMDL_RegionalTropo4Of(KXFilterModelObject(r->reg[f]->model->desc));
}

const PolyComp kHydro{2, 1, {0x1, 0x6}};  // degrees 0 | 1, 2 of a degree-2 triangle, two height layers
// A degree-1 triangle has 1 + 2 = 3 terms in one layer, all in one group (degrees 0 and 1), which
// gives the 3 wet coefficients checked below.
const PolyComp kWet{1, 0, {0x3}};

}  // namespace

TEST(RegTropoMeta, RegionBlocksReadAndWriteBackBitForBit) {
    struct Case {
        int tag;
        uint16_t bits;
        bool form3;
    };
    // Tag 3 with the hydrostatic part only; tag 4 with hydrostatic and wet (0x3); tag 4 with bit 3
    // added (0xB), which brings the form-3 component into reg[3].
    for (const Case& k : {Case{3, 0x1, false}, Case{4, 0x3, false}, Case{4, 0xB, true}}) {
        SCOPED_TRACE(testing::Message() << "tag " << k.tag << " bits " << k.bits);
        WBuf in;
        put_region_block(in.b, k.tag, 5, k.bits, kHydro, kWet, k.form3);
        const int bits = in.bits();
        Handle h;
        ASSERT_EQ(read_block(h, k.tag, 2, in.bytes(), bits), bits);
        TESK_META_TROPO* r = h.meta()->tropo.slots[2];
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->reg_tag, k.tag);
        EXPECT_EQ(r->reg_bits, k.bits);
        EXPECT_EQ(r->region_id, 5);
        // Hydrostatic part: triangle of degree 2 (6) times two height layers;
        // degree masks become coefficient masks 0 | 1, 2, 3, 4, 5.
        const TESK_REG_TROPO_COMP* c0 = r->reg[0];
        // The 12 comes from 6 triangle terms times 2 height layers.
        EXPECT_EQ(c0->ncoeff, 12);
        EXPECT_EQ(c0->word, k.tag << 8 | 2);
        EXPECT_EQ(c0->groups->entries[0].mask, 0x1u);
        // In triangle order, degree d starts at coefficient d(d+1)/2. So degree 1 fills 1..2 and
        // degree 2 fills 3..5, and degree mask 0x6 turns into 0x3E.
        EXPECT_EQ(c0->groups->entries[1].mask, 0x3Eu);
        EXPECT_DOUBLE_EQ(c0->res_scale[0], k.tag == 4 ? 0.002 : 0.0);
        const KXMDL_RegionalTropo4* m = model4(r);
        ASSERT_NE(m, nullptr);
        // Only the two low bits pass into the model, so 0xB & 3 = 3 and the form-3 bit is dropped.
        EXPECT_EQ(m->part_flags, k.bits & 3u);
        EXPECT_EQ(m->nh, 2u);
        EXPECT_EQ(m->mh, 1u);
        EXPECT_EQ(m->hydro_count, 12u);
        EXPECT_NEAR(m->ref_lat, 47.3 * kRad, 1e-12);
        EXPECT_NEAR(m->ref_lon, -11.6 * kRad, 1e-12);
        EXPECT_DOUBLE_EQ(m->ref_height, 512);
        EXPECT_DOUBLE_EQ(m->height_scale, 1100);
        EXPECT_DOUBLE_EQ(m->horiz_scale, 300);
        if (k.bits & 2) {
            EXPECT_EQ(r->reg[1]->ncoeff, 3);
            EXPECT_EQ(m->wet_count, 3u);
            // 12 hydrostatic + 3 wet = 15 states, plus the 3 elevation terms of the form-3
            // component, giving 18.
            EXPECT_EQ(m->state_count, 15u + (k.form3 ? 3u : 0u));
        }
        if (k.form3) {
            // The form-3 component: a x b elevation terms below its angle.
            EXPECT_EQ(r->reg[3]->ncoeff, 3);
            EXPECT_EQ(m->elev_state_count, 3u);
            EXPECT_EQ(m->elev_kind, 1u);
            EXPECT_NEAR(m->cutoff, 5 * kRad, 1e-12);
        }
        // Reading the block also sets the timing of message handle 6, to interval 30 and offset
        // 10.
        TESK_MSG_HANDLE* mh = h.h->msg_handles[6];
        ASSERT_NE(mh, nullptr);
        EXPECT_EQ(mh->interval, 30);
        EXPECT_EQ(mh->offset, 10);

        ASSERT_EQ(tesk_meta_select_iod(h.h), 0);  // slot 0 is current: nothing to write
        WBuf none;
        EXPECT_EQ(tesk_meta_regionaltropo2dataz(h.h, k.tag, none.b), 0);
        // Once the IOD is 2, reselecting makes slot 2 current, so the writer below emits the
        // record just read.
        h.meta()->iod = 2;
        ASSERT_EQ(tesk_meta_select_iod(h.h), 0);
        WBuf out;
        ASSERT_EQ(tesk_meta_regionaltropo2dataz(h.h, k.tag, out.b), bits);
        EXPECT_EQ(out.str(), in.str());
        // The buffer holds 8 * (bits / 8) + 24 >= bits + 17 bits, so the block fits after the
        // 11-bit start at byte 1, bit 3.
        std::vector<uint8_t> arr(bits / 8 + 3, 0);
        int bp = 1, bit = 3;
        ASSERT_EQ(tesk_meta_regionaltropo2dataz_buf(h.h, k.tag, arr.data(), static_cast<int>(arr.size()), &bp, &bit),
                  bits);
        // The writer advances the caller's cursor from bit 11 by exactly the block length.
        EXPECT_EQ(bp * 8 + bit, 11 + bits);
        EXPECT_EQ(unpack(arr.data(), 11 + bits).substr(11), in.str());

        // Every cut fails and keeps the record that was read.
        expect_byte_cuts_fail(in.bytes(), bits, [&](const uint8_t* d, int n) {
            int bp2 = 0, bit2 = 0;
            return tesk_meta_dataz2regionaltropo(h.h, k.tag, 2, d, n, &bp2, &bit2);
        });
        EXPECT_EQ(h.meta()->tropo.slots[2], r);
        EXPECT_EQ(r->reg[0], c0);
        EXPECT_EQ(model4(r), m);
    }
}

TEST(RegTropoMeta, MessagesReadThroughTheBlockAndTheKindTable) {
    // A tag-4 block through the ZM012 kind table, then a ZM007 written and
    // read with it: values at their coefficient places, residual statistics.
    WBuf in;
    put_region_block(in.b, 4, 5, 0x3, kHydro, kWet, false);
    const int bits = in.bits();
    Handle h;
    std::vector<uint8_t> body = in.bytes();
    int bp = 0, bit = 0;
    testing::internal::CaptureStdout();
    // Kind 7 goes through the kind table here rather than straight to the block reader. The
    // library's printout goes to captured stdout and is thrown away.
    const int rc = tesk_meta_decode_block(h.h, 7, 4, 0, bits, body.data(), static_cast<int>(body.size()), &bp, &bit);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, bits);
    ASSERT_EQ(tesk_meta_select_iod(h.h), 0);
    EXPECT_EQ(tesk_meta_get_tag(h.h, 7, 0), 4);
    WBuf blk;
    testing::internal::CaptureStdout();
    // The kind-7 block written from the handle is longer than the bare region block that was read.
    EXPECT_GT(tesk_meta_block2dataz(h.h, 7, blk.b), bits);
    testing::internal::GetCapturedStdout();

    TLW_TESK_USE_STATES st{};
    st.time = {0, 630.0};
    const std::vector<double> hydro = {2.3, 0.01, -0.02, 0.003, 0.0, -0.001};
    const std::vector<double> wet = {0.1, 0.002, 0};
    // Only 6 of the 12 hydrostatic values are set. The message still carries 12 places, and only
    // the first six are compared after reading.
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 0, 6, hydro.data()), 0);
    ASSERT_EQ(tesk_states_set_reg_tropo(&st, 1, 3, wet.data()), 0);
    ASSERT_EQ(tesk_states_malloc_regional_residuals(&st.residuals), 0);
    ASSERT_EQ(tesk_states_set_residual_stats(&st, 0, &st.time, 0.004, 0.0004), 0);
    WBuf msg;
    const int mbits = tesk_regionaltropo2dataz(&st, h.h, msg.b, 0);
    ASSERT_GT(mbits, 0);
    TLW_TESK_USE_STATES out{};
    RView v(msg.b->data, mbits);
    ASSERT_EQ(tesk_dataz2regionaltropo(&out, h.h, &v.b), mbits);
    ASSERT_TRUE(out.reg_tropo_bits & 1);
    ASSERT_EQ(out.reg_tropo[0]->count, 12);
    // The 1e-4 tolerance allows for the quantization of the values in the message.
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(out.reg_tropo[0]->values[j], hydro[j], 1e-4) << j;
    EXPECT_EQ(out.reg_tropo[1]->count, 3);
    EXPECT_NEAR(out.reg_tropo[1]->values[1], 0.002, 1e-4);
    ASSERT_NE(out.residuals, nullptr);
    EXPECT_EQ(out.residuals->region_id, 5);
    ASSERT_TRUE(out.residuals->stats_mask & 1);
    // The loose tolerance on the mean allows for the coarse coding of residual statistics.
    EXPECT_NEAR(out.residuals->stats[0]->mean, 0.004, 0.001);
    tesk_states_free_all(&st);
    tesk_states_free_all(&out);
}

TEST(RegTropoMeta, Tag2FromTheOlderLayoutDescription) {
    WBuf in;
    ASSERT_EQ(reg_tropo_tag2_block_bits(in.b), 0);
    const int bits = in.bits();

    Handle h;
    ASSERT_EQ(read_block(h, 2, 0, in.bytes(), bits), bits);
    TESK_META_TROPO* r = h.meta()->tropo.slots[0];
    EXPECT_EQ(r->reg_tag, 2);
    EXPECT_EQ(r->region_id, 1);
    const TESK_REG_TROPO_COMP* c0 = r->reg[0];
    EXPECT_EQ(c0->p, 2);
    EXPECT_EQ(c0->q, 1);
    EXPECT_EQ(c0->f, 0);
    // The count of 6 matches the (2 + 1) x (1 + 1) terms of a rectangle of orders 2 and 1.
    EXPECT_EQ(c0->ncoeff, 6);
    // Rectangle of orders 2, 1: positions of degree 0 | degrees 1, 2.
    EXPECT_EQ(c0->groups->entries[0].mask, 0x1u);
    EXPECT_EQ(c0->groups->entries[1].mask, 0x1Eu);
    EXPECT_EQ(r->reg[3]->ncoeff, 2);
    EXPECT_EQ(h.h->msg_handles[6]->interval, 30);
    EXPECT_EQ(h.h->msg_handles[6]->offset, 7);
    ASSERT_EQ(tesk_meta_select_iod(h.h), 0);
    WBuf out;
    ASSERT_EQ(tesk_meta_regionaltropo2dataz(h.h, 2, out.b), bits);
    EXPECT_EQ(out.str(), in.str());
    expect_byte_cuts_fail(in.bytes(), bits, [&](const uint8_t* d, int n) {
        // Each cut starts from a fresh handle, so only the refusal is checked, not a kept record.
        Handle x;
        int bp = 0, bit = 0;
        return tesk_meta_dataz2regionaltropo(x.h, 2, 0, d, n, &bp, &bit);
    });
}

TEST(RegTropoMeta, Tag5RenewsOnlyTheTiming) {
    Handle h;
    WBuf in;
    put_region_block(in.b, 4, 3, 0x1, kHydro, kWet, false);
    ASSERT_EQ(read_block(h, 4, 0, in.bytes(), in.bits()), in.bits());
    TESK_META_TROPO* r = h.meta()->tropo.slots[0];
    const TESK_REG_TROPO_COMP* model = r->reg[0];
    // Marked beforehand so the test can see the tag-5 read clear it.
    r->skip[1] = 1;
    Timing t(3);
    WBuf t5;
    ASSERT_EQ(tesk_field_put_timing_list_regions(t.list, t5.b), 0);
    ASSERT_EQ(read_block(h, 5, 0, t5.bytes(), t5.bits()), t5.bits());
    EXPECT_EQ(r->reg_tag, 5);
    // Tag 5 replaces the timing and the tag, but keeps the component read from the tag-4 block.
    EXPECT_EQ(r->reg[0], model);
    EXPECT_EQ(r->skip[0], 0);
    EXPECT_EQ(r->skip[1], 0);  // the list names region 3
    ASSERT_EQ(tesk_meta_select_iod(h.h), 0);
    WBuf out;
    // With tag 5 current, the writer emits exactly the timing bits that were read, not the model.
    ASSERT_EQ(tesk_meta_regionaltropo2dataz(h.h, 5, out.b), t5.bits());
    EXPECT_EQ(out.str(), t5.str());

    // Without a region the slot's tag-5 messages end after the time.
    Handle fresh;
    ASSERT_EQ(read_block(fresh, 5, 1, t5.bytes(), t5.bits()), t5.bits());
    EXPECT_EQ(fresh.meta()->tropo.slots[1]->skip[0], 1);
    EXPECT_EQ(fresh.meta()->tropo.slots[1]->reg_bits, 0);
}

TEST(RegTropoMeta, RefusalsKeepTheEarlierRecord) {
    Handle h;
    WBuf good;
    put_region_block(good.b, 3, 2, 0x1, kHydro, kWet, false);
    ASSERT_EQ(read_block(h, 3, 0, good.bytes(), good.bits()), good.bits());
    TESK_META_TROPO* r = h.meta()->tropo.slots[0];
    const TESK_REG_TROPO_COMP* kept = r->reg[0];
    struct Case {
        const char* what;
        std::function<void(BITBUF*)> make;
        int tag, slot, want;
    };
    // Every case reads into h after a good tag-3 block has been read into slot 0. Whatever the
    // refusal code, slot 0's record, its first component and its tag 3 must be unchanged.
    const std::vector<Case> cases = {
        {"component 2", [](BITBUF* b) { put_region_block(b, 3, 2, 0x5, kHydro, kWet, false); }, 3, 0, -46103},
        {"no component", [](BITBUF* b) { put_region_block(b, 3, 2, 0x0, kHydro, kWet, false); }, 3, 0, -46079},
        // Degree 7 of a triangle: coefficients 28..35 pass the work array.
        {"beyond 32 coefficients",
         [](BITBUF* b) {
             put_region_block(b, 3, 2, 0x1, {7, 0, {0x80}}, kWet, false);
         },
         3, 0, -46079},
        {"degree above 9",
         [](BITBUF* b) {
             put_region_block(b, 3, 2, 0x1, {10, 0, {0x1}}, kWet, false);
         },
         3, 0, -46079},
        {"tag 1", [](BITBUF* b) { put_region_block(b, 3, 2, 0x1, kHydro, kWet, false); }, 1, 0, -46108},
        {"tag 6", [](BITBUF* b) { put_region_block(b, 3, 2, 0x1, kHydro, kWet, false); }, 6, 0, -46108},
        {"slot 4", [](BITBUF* b) { put_region_block(b, 3, 2, 0x1, kHydro, kWet, false); }, 3, 4, -46109},
    };
    // Cases that target another slot or an unknown tag must also leave slot 0 alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WBuf b;
        c.make(b.b);
        EXPECT_EQ(read_block(h, c.tag, c.slot, b.bytes(), b.bits()), c.want);
        EXPECT_EQ(h.meta()->tropo.slots[0], r);
        EXPECT_EQ(r->reg[0], kept);
        EXPECT_EQ(r->reg_tag, 3);
    }
    // A tag-2 description of the type-4 layout has no sizes d, e, f.
    KXFIntFloatModel* desc = nullptr;
    const int32_t ints[10] = {6, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    const double dbls[6] = {0, 47, 11, 500, 300, 1000};
    ASSERT_EQ(KXFilterNewIntFloatModel(&desc, 0, 0, 0, 0, 4, 0, 10, ints, 6, dbls, nullptr), 0);
    WBuf t2;
    // The hand-built tag-2 body is twelve zero bits, then the component mask with only the
    // hydrostatic bit, then the model description.
    bitbuf_put_uint(t2.b, 12, 0);
    tesk_field_put_component_bits(0x1, t2.b);
    tesk_model2dataz(desc, t2.b);
    KXFilterFreeIntFloatModel(&desc);
    // Read as tag 2, the body is refused and the earlier tag-3 component stays in place.
    EXPECT_EQ(read_block(h, 2, 0, t2.bytes(), t2.bits()), -46103);
    EXPECT_EQ(r->reg[0], kept);
    // A null handle is refused before anything is written.
    EXPECT_EQ(tesk_meta_regionaltropo2dataz(nullptr, 3, t2.b), -46010);
}

TEST(RegTropoMeta, RegionDefinitionCarriesBothModels) {
    // Encoder: regional ionosphere and troposphere models of region 5 IOD 2.
    Handle enc;
    ASSERT_NE(reg_iono_record(enc.h, 2, 6, 2, {0x1, 0x6}), nullptr);
    WBuf blk;
    // The block carries hydrostatic, wet and form-3 parts of region 5 and is read into slot 0, so
    // the encoder holds a full troposphere model.
    put_region_block(blk.b, 4, 5, 0xB, kHydro, kWet, true);
    ASSERT_EQ(read_block(enc, 4, 0, blk.bytes(), blk.bits()), blk.bits());
    ASSERT_EQ(tesk_meta_select_iod(enc.h), 0);
    ASSERT_EQ(tesk_region_definition_malloc(&enc.meta()->region), 0);
    // The same four-corner polygon of region 5, IOD 2, serves as both the ionosphere and the
    // troposphere region.
    Poly p(5, 2, {{47.0, 11.0}, {47.0, 12.5}, {48.2, 12.5}, {48.2, 11.0}});
    ASSERT_EQ(tesk_CopyRegionPolygon(&enc.meta()->region->iono, p.p), 0);
    ASSERT_EQ(tesk_CopyRegionPolygon(&enc.meta()->region->tropo, p.p), 0);
    enc.meta()->region->content = TESK_REGION_BOTH;
    WBuf def;
    const int dbits = tesk_region2dataz(def.b, enc.h, 2, 1, 1, nullptr);
    ASSERT_GT(dbits, 0);

    // Decoder: knows the tag-4 timing of kind 7, not yet the model.
    auto decoder = [&](Handle& d) {
        Timing t(5);
        WBuf t4;
        tesk_field_put_timing_list_regions(t.list, t4.b);
        ASSERT_EQ(tesk_meta_malloc_tropo(d.meta(), 0), 0);
        TESK_META_TROPO* r = d.meta()->tropo.slots[0];
        r->reg_tag = 4;
        tesk_timing_list_copy(&r->timing_reg, t.list);
    };
    Handle dec;
    decoder(dec);
    RView dv(def.b->data, dbits);
    // The whole definition is consumed, and the model arrives with the region.
    ASSERT_EQ(tesk_dataz2region_ZM015(&dv.b, dec.h), dbits);
    EXPECT_EQ(dec.meta()->region->content, TESK_REGION_BOTH);
    TESK_META_TROPO* r = dec.meta()->tropo.slots[0];
    EXPECT_EQ(r->region_id, 5);
    EXPECT_EQ(r->region_iod, 2);
    EXPECT_EQ(r->reg_bits, 0xB);
    EXPECT_EQ(r->skip[0], 0);
    EXPECT_EQ(r->skip[1], 0);
    EXPECT_DOUBLE_EQ(r->reg[0]->res_scale[2], 0.01);
    // The 18 states are 12 hydrostatic + 3 wet + 3 elevation.
    EXPECT_EQ(model4(r)->state_count, 18u);
    EXPECT_EQ(dec.meta()->regsviono.slots[0]->region_id, 5);

    // The stepwise readers agree.
    RView sv(def.b->data, dbits);
    Poly got(0, 0, {});
    uint32_t ib = 0, tb = 0;
    // Reads the polygon and reports, in ib and tb, the bit lengths of the ionosphere and
    // troposphere parts that follow.
    ASSERT_GT(read_zm015_steps(&sv.b, got.p, &ib, &tb), 0);
    EXPECT_EQ(got.p->region_id, 5);
    EXPECT_EQ(got.p->region_iod, 2);
    Handle step;
    decoder(step);
    ASSERT_EQ(tesk_region_definition_malloc(&step.meta()->region), 0);
    ASSERT_EQ(tesk_CopyRegionPolygon(&step.meta()->region->iono, got.p), 0);
    ASSERT_EQ(tesk_CopyRegionPolygon(&step.meta()->region->tropo, got.p), 0);
    // Each step reader must consume exactly its reported length, and together the steps must end
    // at the definition's last bit.
    ASSERT_EQ(GetMetaRegSvIonoFromZM015(&sv.b, step.meta()), static_cast<int>(ib));
    ASSERT_EQ(GetMetaRegTropoFromZM015(&sv.b, step.h), static_cast<int>(tb));
    EXPECT_EQ(sv.pos(), dbits);
    TESK_META_TROPO* s = step.meta()->tropo.slots[0];
    EXPECT_EQ(s->reg_bits, r->reg_bits);
    EXPECT_EQ(s->reg[0]->groups->entries[1].mask, r->reg[0]->groups->entries[1].mask);
    EXPECT_EQ(model4(s)->state_count, model4(r)->state_count);

    // Without a troposphere record the definition fails; cuts fail cleanly.
    Handle bare;
    RView bv(def.b->data, dbits);
    // A handle with no troposphere record cannot take the region's troposphere model, so the
    // definition is refused.
    EXPECT_EQ(tesk_dataz2region_ZM015(&bv.b, bare.h), -46036);
    expect_truncations_fail(def.bytes(), dbits, [&](BITBUF* b) {
        // A fresh, prepared handle for each attempt, so nothing from an earlier cut carries over.
        Handle x;
        decoder(x);
        return tesk_dataz2region_ZM015(b, x.h);
    });
}
