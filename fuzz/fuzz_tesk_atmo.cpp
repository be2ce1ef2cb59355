// Fuzz target: the TESK atmosphere readers on untrusted bytes: stream
// identification ZM010, leap-second announcement ZM024, antenna mode blocks
// (kind 23), region definitions ZM015 (whole and stepwise), the global and
// regional satellite ionosphere metadata (kinds 6 and 5) and their messages
// ZM006 and ZM005, the regional troposphere message ZM007 under each
// metadata tag, the regional troposphere metadata (kind 7, every tag, then a
// ZM007 through whatever it kept) and ZM015 definitions carrying both region
// models (whole and stepwise). The first byte picks the reader and whether the bytes are
// the message itself or bit flips applied to a valid message of that kind.
// A result outside the documented codes or a cursor outside the data aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../gw/tesk/tests/atmo_setup.h"
#include "fuzz_tesk_input.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_stream.h"

using namespace tesk_test;

namespace {

using Bytes = std::vector<uint8_t>;

template <class Fn>
Bytes write_with(Fn fn) {
    Buf out;
    if (fn(&out.b) <= 0) std::abort();
    return out.data();
}

// Valid messages and blocks of every reader, and the decoder handles that
// learned the valid metadata.
struct Valid {
    SatMsgSetup s;  // regional ionosphere (groups) and global ionosphere of tag 4
    TESK_HANDLE* glo2_enc = nullptr;
    TESK_HANDLE* glo2_dec = nullptr;
    Bytes zm010, zm024, kind23, zm015, meta6, meta6t2, zm006, zm006t2, meta5, zm005, zm007, meta7, zm015b, zm007b;
};

void read_block(TESK_HANDLE* h, int (*reader)(TESK_HANDLE*, int, int, const uint8_t*, int, int*, int*), int tag,
                const Bytes& b) {
    int bp = 0, bit = 0;
    if (reader(h, tag, 0, b.data(), static_cast<int>(b.size()), &bp, &bit) <= 0) std::abort();
    tesk_meta_select_iod(h);
}

// Regional troposphere metadata of slot 0: components 0 and 3 with gaps in
// their coefficient bits.
void add_reg_tropo(TESK_META* m, int tag) {
    if (!reg_tropo_component(m, 0, 10, {0x9, 0x180}, 1e-3) || !reg_tropo_component(m, 3, 4, {0x5}, 1e-4) ||
        !reg_tropo_select(m, tag))
        std::abort();
}

const Valid& valid() {
    static Valid* v = [] {
        auto* x = new Valid;
        Buf out7;
        if (!x->s.build() || !share_lowrate_groups(x->s)) std::abort();
        TESK_HANDLE* enc = x->s.enc;
        TESK_HANDLE* dec = x->s.dec;
        x->zm010 = write_with([](BITBUF* b) { return tesk_streamId2dataz(b, 7, 300, 1) == 0 ? 1 : -1; });
        const TLW_TESK_LEAPSEC_ANNOUNCE a{2025, 7, 19, 1};
        x->zm024 = write_with([&](BITBUF* b) { return tesk_leapsec2dataz(&a, b); });
        x->kind23 = {0x6E, 0x09, 0x00};
        // Global ionosphere, tag 4 with two layers.
        TESK_META_GLOIONO* g = glo_iono_record(enc, 4, glo_iono_description({{2, 2, 350}, {3, 1, 450}}), 0, 1e-3);
        if (!g) std::abort();
        TESK_GLOIONO_BLOCK b0{0x1FF, {1e-3, 4}}, b1{0x221, {1e-3, 3}};
        tesk_meta_add_globaliono_block(g, 0, &b0);
        tesk_meta_add_globaliono_block(g, 1, &b1);
        x->meta6 = write_with([&](BITBUF* b) { return tesk_meta_globaliono2dataz(enc, 4, b); });
        read_block(dec, tesk_meta_dataz2globaliono, 4, x->meta6);
        // Regional satellite ionosphere, tag 2, degree 2.
        if (!reg_iono_record(enc, 2, 6, 2, {0x1, 0x6})) std::abort();
        x->meta5 = write_with([&](BITBUF* b) { return tesk_meta_reg_sv_iono2dataz(enc, 2, b); });
        read_block(dec, tesk_meta_dataz2reg_sv_iono, 2, x->meta5);
        TLW_TESK_USE_STATES st{};
        st.time = {0, 300.0};
        tesk_states_malloc_regional_residuals(&st.residuals);
        std::vector<double> c(19);
        for (int j = 0; j < 19; ++j) c[j] = (j % 5 - 2) * 0.003;
        tesk_states_set_glo_iono(&st, 19, c.data());
        for (int sys : kSys)
            for (int k = 0; k < kSats; ++k) {
                tesk_states_set_reg_sv_iono(&st, sys, k, 6, c.data() + k % 10);
                tesk_states_set_sv_residual(&st, sys, k, &st.time, 1e-4 * (k % 4));
            }
        x->zm006 = write_with([&](BITBUF* b) { return tesk_globaliono2dataz(&st, enc, 3, b, 0); });
        TESK_SV_MSG_HANDLE sel = enc->msg_handles[4]->entries[0];
        x->zm005 = write_with([&](BITBUF* b) { return tesk_reg_sv_iono2dataz(&st, enc, &sel, b, 0); });
        // A region definition carrying the regional model.
        if (tesk_region_definition_malloc(&enc->meta->region)) std::abort();
        TESK_REGION_POLYGON* p = nullptr;
        tesk_region_polygon_malloc(&p);
        p->region_id = 1;
        tesk_region_polygon_set_count(p, 5);
        const double pts[5][2] = {{47, 11}, {47, 12.5}, {48.2, 12.5}, {48.2, 11}, {47.5, 179.9}};
        for (int k = 0; k < 5; ++k) tesk_region_polygon_set_point(p, k, pts[k][0], pts[k][1]);
        tesk_CopyRegionPolygon(&enc->meta->region->iono, p);
        tesk_CopyRegionPolygon(&enc->meta->region->tropo, p);
        tesk_region_polygon_free(&p);
        enc->meta->region->content = TESK_REGION_IONO;
        x->zm015 = write_with([&](BITBUF* b) { return tesk_region2dataz(b, enc, 2, 1, 1, nullptr); });
        // Global ionosphere of tag 2 with Golomb-Rice values (256 coefficients).
        if (tesk_handle_malloc_handle(&x->glo2_enc) || tesk_handle_malloc_meta(x->glo2_enc) ||
            tesk_handle_malloc_handle(&x->glo2_dec) || tesk_handle_malloc_meta(x->glo2_dec))
            std::abort();
        if (!glo_iono_record(x->glo2_enc, 2, glo_iono_description({{15, 15, 450}}), 1, 1e-3)) std::abort();
        x->meta6t2 = write_with([&](BITBUF* b) { return tesk_meta_globaliono2dataz(x->glo2_enc, 2, b); });
        read_block(x->glo2_dec, tesk_meta_dataz2globaliono, 2, x->meta6t2);
        std::vector<double> c2(256);
        for (int j = 0; j < 256; ++j) c2[j] = (j % 13 - 6) * 0.004;
        tesk_states_set_glo_iono(&st, 256, c2.data());
        x->zm006t2 = write_with([&](BITBUF* b) { return tesk_globaliono2dataz(&st, x->glo2_enc, 0, b, 0); });
        // Regional troposphere of tag 4: components 0 and 3 with gaps in their
        // coefficient bits, and residual statistics.
        TESK_HANDLE* tropo = nullptr;
        if (tesk_handle_malloc_handle(&tropo) || tesk_handle_malloc_meta(tropo)) std::abort();
        add_reg_tropo(tropo->meta, 4);
        x->zm007 = write_with([&](BITBUF* b) {
            std::vector<double> c0(10), c3(4);
            for (int j = 0; j < 10; ++j) c0[j] = (j % 3 - 1) * 0.02;
            for (int j = 0; j < 4; ++j) c3[j] = (j - 2) * 0.001;
            tesk_states_set_reg_tropo(&st, 0, 10, c0.data());
            tesk_states_set_reg_tropo(&st, 3, 4, c3.data());
            tesk_states_set_residual_stats(&st, 0, &st.time, 0.02, 1e-4);
            tesk_states_set_residual_stats(&st, 2, &st.time, -0.01, 0.0);
            return tesk_regionaltropo2dataz(&st, tropo, b, 0);
        });
        tesk_handle_free_handle(&tropo);
        // Kind 7 of tag 4 (components 0, 1 and the form-3 component 3), a
        // ZM007 under it, and a definition carrying both region models.
        if (reg_tropo_region_block_bits(&out7.b, 4, 1, 0xB, {2, 1, {0x1, 0x6}}, {1, 0, {0x3}}, true)) std::abort();
        x->meta7 = out7.data();
        read_block(enc, tesk_meta_dataz2regionaltropo, 4, x->meta7);
        x->zm007b = write_with([&](BITBUF* b) {
            std::vector<double> c0(12, 0.01), c1(3, -0.02), c3(3, 0.001);
            tesk_states_set_reg_tropo(&st, 0, 12, c0.data());
            tesk_states_set_reg_tropo(&st, 1, 3, c1.data());
            tesk_states_set_reg_tropo(&st, 3, 3, c3.data());
            return tesk_regionaltropo2dataz(&st, enc, b, 0);
        });
        enc->meta->region->content = TESK_REGION_BOTH;
        x->zm015b = write_with([&](BITBUF* b) { return tesk_region2dataz(b, enc, 2, 1, 1, nullptr); });
        tesk_states_free_all(&st);
        return x;
    }();
    return *v;
}

// A handle with metadata and the valid low-rate group (for ZM005).
TESK_HANDLE* fresh_handle() {
    TESK_HANDLE* h = nullptr;
    if (tesk_handle_malloc_handle(&h) || tesk_handle_malloc_meta(h) || tesk_handle_malloc_sv_meta(h)) std::abort();
    TESK_SVGROUP g{};
    for (int sys : kSys) {
        g.counts[sys] = kSats;
        g.masks[sys] = (1ull << kSats) - 1;
        h->sv_meta->lr_masks[sys] = g.masks[sys];
    }
    if (tesk_meta_add_lr_svgroup(h->meta, 0, &g, nullptr)) std::abort();
    h->meta->groups_b_current = h->meta->groups_b[0];
    return h;
}

// The slot-0 troposphere record a definition's region model needs: tag 4
// timing naming region 1.
void add_tropo_timing(TESK_META* m) {
    if (tesk_meta_malloc_tropo(m, 0)) std::abort();
    RegionTiming t(1);
    m->tropo.slots[0]->reg_tag = 4;
    tesk_timing_list_copy(&m->tropo.slots[0]->timing_reg, t.list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int reader = data[0] % 13;
    const bool mutate = data[0] & 0x80;
    const int tag = data[1] % 6;
    data += 2;
    size -= 2;
    const Valid& v = valid();
    const Bytes* base[13] = {&v.zm010,   &v.zm024, &v.kind23, &v.zm015, &v.zm015, &v.meta6, &v.zm006,
                             &v.zm006t2, &v.meta5, &v.zm005,  &v.zm007, &v.meta7, &v.zm015b};
    Bytes msg = fuzz_message(data, size, mutate ? base[reader] : nullptr);
    if (msg.empty()) return 0;
    const int n = static_cast<int>(msg.size());
    BITBUF b{};
    int zero = 0;
    if (bitbuf_attach(msg.data(), &zero, &zero, &b, n * 8)) return 0;
    TLW_TESK_USE_STATES st{};
    TESK_HANDLE* h = fresh_handle();
    int bp = 0, bit = 0;
    switch (reader) {
        case 0: check(tesk_dataz2streamId_handle(&b, h), msg.size()); break;
        case 1: {
            TLW_TESK_LEAPSEC_ANNOUNCE a{};
            check(tesk_dataz2leapsec(&a, &b), msg.size());
            break;
        }
        case 2: check(tesk_meta_dataz2sv_atc_mode(h, mutate ? 1 : tag, tag, &b), msg.size()); break;
        case 3: check(tesk_dataz2region_ZM015(&b, h), msg.size()); break;
        case 4: {
            uint32_t ib = 0, tb = 0;
            TESK_REGION_POLYGON* p = nullptr;
            tesk_region_polygon_malloc(&p);
            int rc = read_zm015_steps(&b, p, &ib, &tb);
            if (rc >= 0 && ib) {
                tesk_region_definition_malloc(&h->meta->region);
                tesk_CopyRegionPolygon(&h->meta->region->iono, p);
                rc = GetMetaRegSvIonoFromZM015(&b, h->meta);
            }
            check(rc, msg.size());
            tesk_region_polygon_free(&p);
            break;
        }
        case 5:
        case 8: {
            auto* read = reader == 5 ? tesk_meta_dataz2globaliono : tesk_meta_dataz2reg_sv_iono;
            const int t = mutate ? (reader == 5 ? 4 : 2) : tag;
            check(read(h, t, 0, msg.data(), n, &bp, &bit), msg.size());
            if (bp < 0 || bit < 0 || bp * 8 + bit > n * 8) std::abort();
            // Whatever metadata the reader kept must serve its messages.
            tesk_meta_select_iod(h);
            const Bytes& m = reader == 5 ? v.zm006 : v.zm005;
            Bytes copy = m;
            BITBUF mb{};
            bitbuf_attach(copy.data(), &zero, &zero, &mb, static_cast<int>(copy.size()) * 8);
            if (reader == 5)
                check(tesk_dataz2globaliono(&st, h, &mb), copy.size());
            else
                check(tesk_dataz2reg_sv_iono_body(&st, h, &mb), copy.size());
            break;
        }
        case 6: check(tesk_dataz2globaliono(&st, v.s.dec, &b), msg.size()); break;
        case 7: check(tesk_dataz2globaliono(&st, v.glo2_dec, &b), msg.size()); break;
        case 10: {
            // Every metadata tag; a tag-5 slot without a region reads up to the time.
            add_reg_tropo(h->meta, 2 + tag % 4);
            h->meta->tropo.current->skip[0] = tag > 3 ? 1 : 0;
            int t = 0, id = 0, iod = 0;
            TESK_TIME time{};
            BITBUF hb = b;
            check(tesk_dataz2reg_tropo_header(h, &hb, &t, &id, &iod, &time), msg.size());
            check_cursor(hb.byte_pos, hb.bit_pos, msg.size());
            check(tesk_dataz2regionaltropo(&st, h, &b), msg.size());
            break;
        }
        case 9: check(tesk_dataz2reg_sv_iono(&st, v.s.dec, msg.data(), &bp, &bit, n * 8), msg.size()); break;
        case 11: {
            const int t = mutate ? 4 : 2 + tag % 4;
            check(tesk_meta_dataz2regionaltropo(h, t, 0, msg.data(), n, &bp, &bit), msg.size());
            if (bp < 0 || bit < 0 || bp * 8 + bit > n * 8) std::abort();
            // Whatever metadata the reader kept must serve its messages and writers.
            tesk_meta_select_iod(h);
            Bytes copy = v.zm007b;
            BITBUF mb{};
            bitbuf_attach(copy.data(), &zero, &zero, &mb, static_cast<int>(copy.size()) * 8);
            if (tesk_meta_have_regionaltropo(h->meta, 0)) check(tesk_dataz2regionaltropo(&st, h, &mb), copy.size());
            Buf w;
            check(tesk_meta_regionaltropo2dataz(h, t, &w.b), 1 << 20);
            break;
        }
        case 12: {
            add_tropo_timing(h->meta);
            if (!mutate || tag % 2) {
                check(tesk_dataz2region_ZM015(&b, h), msg.size());
                break;
            }
            uint32_t ib = 0, tb = 0;
            TESK_REGION_POLYGON* p = nullptr;
            tesk_region_polygon_malloc(&p);
            int rc = read_zm015_steps(&b, p, &ib, &tb);
            if (rc >= 0) {
                tesk_region_definition_malloc(&h->meta->region);
                tesk_CopyRegionPolygon(&h->meta->region->iono, p);
                tesk_CopyRegionPolygon(&h->meta->region->tropo, p);
            }
            if (rc >= 0 && ib) rc = GetMetaRegSvIonoFromZM015(&b, h->meta);
            if (rc >= 0 && tb) rc = GetMetaRegTropoFromZM015(&b, h);
            check(rc, msg.size());
            tesk_region_polygon_free(&p);
            break;
        }
    }
    check_cursor(b.byte_pos, b.bit_pos, msg.size());
    tesk_states_free_all(&st);
    tesk_handle_free_handle(&h);
    return 0;
}
