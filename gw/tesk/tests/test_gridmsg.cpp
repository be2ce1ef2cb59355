// Gridded ionosphere ZM003 and troposphere ZM004: round trips through the
// writers and readers, the grid checks, the metadata kinds 3 and 4 and cuts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "grid_setup.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_grid_values.h"
#include "tesk_bits/tesk_bitbuf.h"

using namespace tesk_test;

namespace {

class GridMsg : public ::testing::Test, protected GridMsgSetup {
protected:
    TLW_TESK_USE_STATES in{}, out{};

    // Encoder and decoder with grid 9 of the given rows.
    void make(const std::vector<int>& rows, bool chain, int tag3 = 1, int tag4 = 2) {
        testing::internal::CaptureStdout();
        const bool ok = build_grids(rows, chain, tag3, tag4) && learn(rows, chain);
        testing::internal::GetCapturedStdout();
        // ASSERT_TRUE in a helper ends only this helper on failure; the calling test keeps
        // running, so a failed setup shows up as later failures too.
        ASSERT_TRUE(ok);
    }
    // Some tests already free these states and call release() themselves, so these calls must cope
    // with records that were emptied earlier.
    void TearDown() override {
        tesk_states_free_all(&in);
        tesk_states_free_all(&out);
        release();
    }

    // Writes the ionosphere section of grid 9 for the fixture's selection and returns the buffer's
    // bytes. The writer's result goes to rc: a positive count of bits written, or a negative
    // error. With the last argument 1, a section without values is dropped (result 0); with 0 it
    // is still sent.
    std::vector<uint8_t> write_zm003(TESK_HANDLE* h, const TLW_TESK_USE_STATES* st, int* rc) {
        Buf b;
        TESK_SV_MSG_HANDLE sel = selection();
        *rc = tesk_ionogrid2dataz(st, h, &sel, 9, &b.b, 0, 1);
        return b.data();
    }
    // Troposphere counterpart of write_zm003; it takes no satellite selection.
    std::vector<uint8_t> write_zm004(TESK_HANDLE* h, TLW_TESK_USE_STATES* st, int* rc) {
        Buf b;
        *rc = tesk_tropogrid2dataz(st, h, 9, &b.b, 0, 1);
        return b.data();
    }

    // Point values of satellite k in a ZM003 section; -1 for none.
    static double iono_at(const TLW_TESK_USE_STATES& st, int k, int point) {
        // Looks up GPS satellite k's item; a satellite with no item reads as no value.
        const TESK_GRID_IONO_ITEM* it =
            st.grid_iono.has(GNSS_SYS_GPS, k) ? st.grid_iono.item(GNSS_SYS_GPS, k) : nullptr;
        // The bitmap packs 64 points per word, so point 70 is bit 6 of bitmap[1]. The npoints
        // check comes first so that no word past the end is read.
        if (!it || point >= it->npoints || !(it->bitmap[point / 64] >> (point % 64) & 1)) return -1;
        return it->points[point]->values[0];
    }
    static double tropo_at(const TLW_TESK_USE_STATES& st, int c, int point) {
        // Component c counts only if bit c of grid_tropo_bits is set and its pointer is non-null.
        // For example, bits 3 mean components 0 and 1.
        const TESK_GRID_TROPO_COMP* p = st.grid_tropo[c];
        if (!p || !(st.grid_tropo_bits >> c & 1) || point >= p->npoints || !(p->bitmap[point / 64] >> (point % 64) & 1))
            return -1;
        return p->points[point]->values[0];
    }
};

}  // namespace

// Every point of grid 9 comes back within half a step under its store number
// (grid 3 takes numbers 0..6); a point without value stays without; rewriting
// the decoded states gives the same bytes.
TEST_F(GridMsg, Zm003RoundTripsWithAndWithoutPrediction) {
    // predicted is the flag each decoded satellite item must carry.
    struct Case {
        const char* what;
        std::vector<int> rows;
        bool chain;
        bool smooth;
        int predicted;
    };
    // Prediction is expected only when the rows are chained and the values are smooth. Noisy
    // values, or rows without neighbour lists, give plain coding.
    const Case cases[] = {
        {"equal rows, smooth values: prediction", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, true, true, 1},
        {"equal rows, noisy values: plain", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, true, false, 0},
        {"unequal rows 4 and 2, prediction", {4, 2}, true, true, 1},
        {"rows without neighbour lists: plain", {5, 1, 3}, false, true, 0},
    };
    // All cases share one fixture, so each pass frees both states and releases the setup at its
    // end before the next make().
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make(k.rows, k.chain);
        fill_iono(&in, k.smooth);
        int wrc = 0;
        const std::vector<uint8_t> msg = write_zm003(enc, &in, &wrc);
        ASSERT_GT(wrc, 0);
        int b = 0, bit = 0, id = 0;
        TESK_SV_MSG_HANDLE sel{};
        // The reader must consume exactly as many bits as the writer produced.
        ASSERT_EQ(tesk_dataz2ionogrid(&out, dec, &sel, &id, msg.data(), static_cast<int>(msg.size()), &b, &bit), wrc);
        EXPECT_EQ(id, 9);
        EXPECT_EQ(sel.group_mask, 1u);
        EXPECT_EQ(out.time.sec, kT);
        const TESK_GRID_DEF* g = current_grid(dec, 9);
        // Grid 3 holds store numbers 0..6, so point i of grid 9 has store number 7 + i.
        ASSERT_EQ(g->point_offset, 7);
        for (int s = 0; s < kSats; ++s) {
            ASSERT_TRUE(out.grid_iono.has(GNSS_SYS_GPS, s));
            EXPECT_EQ(out.grid_iono.item(GNSS_SYS_GPS, s)->predicted, k.predicted);
            for (int i = 0; i < g->npoints; ++i) {
                const double want = iono_at(in, s, 7 + i), got = iono_at(out, s, 7 + i);
                if (want == -1) {
                    EXPECT_EQ(got, -1) << s << " " << i;
                } else {
                    // The bound is half a step of 0.01, plus a small margin for rounding.
                    EXPECT_NEAR(got, want, 0.005 + 1e-9) << s << " " << i;
                }
            }
            // Store number 0 belongs to grid 3, which this message does not carry.
            EXPECT_EQ(iono_at(out, s, 0), -1);
        }
        int rrc = 0;
        // Re-encoding the decoded states must reproduce the message byte for byte.
        EXPECT_EQ(write_zm003(enc, &out, &rrc), msg);
        tesk_states_free_all(&in);
        tesk_states_free_all(&out);
        release();
    }
}

// Rows 4, 4, 4 and 2 give grid 9 its 14 points, store numbers 7..20. Both components are written,
// read back within half their resolution, and rewritten to the same bytes.
TEST_F(GridMsg, Zm004RoundTripPerComponent) {
    make({4, 4, 4, 2}, true);
    fill_tropo(&in);
    int wrc = 0;
    const std::vector<uint8_t> msg = write_zm004(enc, &in, &wrc);
    ASSERT_GT(wrc, 0);
    // The check is made on the input record after writing: component 0 uses prediction.
    EXPECT_EQ(in.grid_tropo[0]->predicted, 1);
    int b = 0, bit = 0, id = 0;
    ASSERT_EQ(tesk_dataz2tropogrid(&out, dec, &id, msg.data(), static_cast<int>(msg.size()), &b, &bit), wrc);
    EXPECT_EQ(out.grid_tropo_bits, 3);
    // Per-component steps: values of component 0 must come back within 5e-5, and those of
    // component 1 within 1e-5.
    const double res[2] = {1e-4, 2e-5};
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(out.grid_tropo[c]->predicted, in.grid_tropo[c]->predicted);
        for (int i = 0; i < 14; ++i) {
            const double want = tropo_at(in, c, 7 + i);
            if (want == -1) {
                EXPECT_EQ(tropo_at(out, c, 7 + i), -1) << c << " " << i;
            } else {
                EXPECT_NEAR(tropo_at(out, c, 7 + i), want, res[c] / 2 + 1e-12) << c << " " << i;
            }
        }
    }
    int rrc = 0;
    EXPECT_EQ(write_zm004(enc, &out, &rrc), msg);
    // A component of the metadata without values in the states is refused.
    tesk_states_free_grid_tropo(&in);
    // The bits are cleared so that the refill below starts from no component.
    in.grid_tropo_bits = 0;
    fill_tropo(&in);
    tesk_states_free_grid_tropo(&in);
    // From here only component 0 has values, while the metadata names both components. The writer
    // therefore refuses the section and leaves the buffer empty.
    tesk_states_set_grid_tropo(&in, 0, 7, 21, 0, 1, 1.0);
    EXPECT_EQ(write_zm004(enc, &in, &rrc).size(), 0u);
    EXPECT_EQ(rrc, TESK_ERR_META_TROPOGRID);
}

// A message naming a grid the store does not hold as current fails with
// -46014 and its warning, and leaves no values.
TEST_F(GridMsg, GridChecksAndWarnings) {
    make({3, 3}, true);
    fill_iono(&in, true);
    int wrc = 0;
    const std::vector<uint8_t> msg = write_zm003(enc, &in, &wrc);
    ASSERT_GT(wrc, 0);
    // The message was written under IOD 1. The decoder's current definition of grid 9 now has IOD
    // 2, so the pair <9,1> is unknown to it.
    ASSERT_TRUE(add_grid(dec, 9, 2, {3, 3}, true));  // the current definition of 9 now has IOD 2
    int b = 0, bit = 0;
    testing::internal::CaptureStdout();
    // The selection and id outputs may be null.
    EXPECT_EQ(tesk_dataz2ionogrid(&out, dec, nullptr, nullptr, msg.data(), static_cast<int>(msg.size()), &b, &bit),
              TESK_ERR_META_GRID);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING ZM003: Have no grid definition for ID,IOD <9,1>\n");
    // On failure the read position stays at the start.
    EXPECT_EQ(b, 0);
    EXPECT_FALSE(out.grid_iono.present);

    TESK_TIME t{0, kT};
    testing::internal::CaptureStdout();
    // The body reader is called directly with grid id 12, which is not in the store. One byte is
    // enough to reach the grid check.
    EXPECT_EQ(tesk_dataz2tropogrid_body(&out, dec, 12, 0, &t, msg.data(), 1, &b, &bit), TESK_ERR_META_GRID);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING ZM004: Have no grid definition for ID <12>\n");
}

TEST_F(GridMsg, Refusals) {
    make({3}, true);
    TESK_TIME t{0, kT};
    const uint8_t data[8] = {};
    int b = 0, bit = 0;
    // A null decoder handle is refused before any data is read.
    EXPECT_EQ(tesk_dataz2ionogrid_body(&out, nullptr, nullptr, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_HANDLE);
    // ZM004 header read as ZM003 and the other way round.
    fill_tropo(&in);
    int wrc = 0;
    const std::vector<uint8_t> z4 = write_zm004(enc, &in, &wrc);
    // Reading ZM004 bytes as a ZM003 header fails with the generic code.
    EXPECT_EQ(tesk_dataz2ionogrid_header(nullptr, nullptr, nullptr, z4.data(), static_cast<int>(z4.size()), &b, &bit),
              TESK_ERR_GENERIC);
    // Each metadata record below is detached to provoke its own error code and put back right
    // away. Later checks and TearDown then see the decoder whole again.
    TESK_META* m = dec->meta;
    TESK_META_IONOGRID* ig = m->ionogrid.current;
    m->ionogrid.current = nullptr;
    EXPECT_EQ(tesk_dataz2ionogrid_body(&out, dec, nullptr, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_META_IONOGRID);
    m->ionogrid.current = ig;
    TESK_SVGROUP_SET* groups = m->groups_b_current;
    m->groups_b_current = nullptr;
    EXPECT_EQ(tesk_dataz2ionogrid_body(&out, dec, nullptr, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_META_LR_GROUPS);
    m->groups_b_current = groups;
    TESK_GRID_STORE* store = m->grids;
    m->grids = nullptr;
    EXPECT_EQ(tesk_dataz2ionogrid_body(&out, dec, nullptr, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_META_GRIDS);
    // The troposphere body needs the grid store as well.
    EXPECT_EQ(tesk_dataz2tropogrid_body(&out, dec, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_META_GRIDS);
    m->grids = store;
    TESK_META_TROPO* tr = m->tropo.current;
    m->tropo.current = nullptr;
    EXPECT_EQ(tesk_dataz2tropogrid_body(&out, dec, 9, 1, &t, data, 8, &b, &bit), TESK_ERR_META_TROPO);
    m->tropo.current = tr;
    // Writer side: no selection record, no grid; a selection without any
    // satellite of the low-rate set clears the buffer and writes nothing.
    Buf w;
    // The writer needs a selection record and a grid the store knows; grid 10 is not defined.
    EXPECT_EQ(tesk_ionogrid2dataz(&in, enc, nullptr, 9, &w.b, 0, 1), TESK_ERR_SV_MSG_HANDLE);
    TESK_SV_MSG_HANDLE sel = selection();
    EXPECT_EQ(tesk_ionogrid2dataz(&in, enc, &sel, 10, &w.b, 0, 1), TESK_ERR_META_GRID);
    // With no GPS satellite selected, the result is 0 and nothing is written.
    sel.sv_mask[GNSS_SYS_GPS] = 0;
    EXPECT_EQ(tesk_ionogrid2dataz(&in, enc, &sel, 9, &w.b, 0, 1), 0);
    EXPECT_EQ(w.bits(), 0);
    // Without values: dropped (0) or sent as no data.
    sel = selection();
    // At this point in holds troposphere values only, so the ionosphere section has no values.
    // With the last argument 1 it is dropped; with 0 it is still written.
    EXPECT_EQ(tesk_ionogrid2dataz(&in, enc, &sel, 9, &w.b, 0, 1), 0);
    EXPECT_EQ(w.bits(), 0);
    EXPECT_GT(tesk_ionogrid2dataz(&in, enc, &sel, 9, &w.b, 0, 0), 0);
}

// Every cut of a ZM003 and a ZM004 fails (byte cuts) or stays inside its
// bytes (bit cuts, zero padded), and a failure leaves no values.
TEST_F(GridMsg, CutsFailCleanly) {
    // Both messages come from the same states, so every cut can be checked against both readers.
    make({6, 6, 3}, true);
    fill_iono(&in, true);
    fill_tropo(&in);
    int rc3 = 0, rc4 = 0;
    const std::vector<uint8_t> z3 = write_zm003(enc, &in, &rc3), z4 = write_zm004(enc, &in, &rc4);
    ASSERT_GT(rc3, 0);
    ASSERT_GT(rc4, 0);
    // Cuts that land in the grid id print warnings. Capture keeps them out of the test output
    // until the capture is ended below.
    testing::internal::CaptureStdout();  // the warnings of cut grid ids
    for (const auto* msg : {&z3, &z4}) {
        const bool iono = msg == &z3;
        const int bits = iono ? rc3 : rc4;
        for (int cut = 0; cut < bits; ++cut) {
            // Bytes needed to hold cut bits, rounded up: a cut of 13 takes 2 bytes.
            const int size = (cut + 7) / 8;
            std::vector<uint8_t> part(msg->begin(), msg->begin() + size);
            // This keeps only the top cut % 8 bits of the last byte. For cut 13, 0xFF00 >> 5 is
            // 0x7F8, which truncates to 0xF8: the first 5 bits of byte 2, for 13 bits in all.
            if (cut % 8) part.back() &= static_cast<uint8_t>(0xFF00 >> (cut % 8));
            int b = 0, bit = 0;
            const int rc = iono ? tesk_dataz2ionogrid(&out, dec, nullptr, nullptr, part.data(), size, &b, &bit)
                                : tesk_dataz2tropogrid(&out, dec, nullptr, part.data(), size, &b, &bit);
            // A cut on a byte boundary must fail. A bit cut may still decode, because the zero
            // padding can read as valid data.
            if (cut % 8 == 0) {
                ASSERT_LT(rc, 0) << cut;
            }
            // Whatever happens, the reader never claims more bits than it was given.
            ASSERT_LE(rc, size * 8) << cut;
            if (rc < 0) {
                ASSERT_EQ(b * 8 + bit, 0) << cut;
                // A failed read must leave no section marked present.
                ASSERT_FALSE(iono ? out.grid_iono.present != 0 : out.grid_tropo_bits != 0) << cut;
            }
        }
    }
    testing::internal::GetCapturedStdout();
}

// Kind-4 tag 2 with components 0 and 3: resolutions esc(8) x 1e-5 and
// esc(8) x 1e-6; the block's other refusals.
TEST_F(GridMsg, TropoMetadataFieldsAndRefusals) {
    make({3}, true);
    // Hand-built blocks through the bit buffer's own writers.
    struct W : Buf {
        W& u(int n, uint32_t v) {
            bitbuf_put_uint(&b, n, v);
            return *this;
        }
        // Passes the value, its width and two further arguments unchanged to tesk_esc_put.
        W& esc(int64_t v, int w, int i = 0, int m = 0) {
            tesk_esc_put(&b, v, w, i, m);
            return *this;
        }
        W& model() {  // site troposphere type 0 with four integers
            u(8, 0).u(8, 0).u(8, 4).u(32, 1);
            return u(32, 0).u(32, 0).u(32, 0).u(8, 0);
        }
    };
    W tag2;
    // The 16-bit mask is read from its top bit down. 0x9000 sets positions 0 and 3, so the block
    // lists components 0 and 3. Component 0 then gets resolution 25 × 1e-5 with rice_k 1, and
    // component 3 gets 7 × 1e-6 with rice_k 2.
    tag2.u(6, 30).u(6, 0).model().u(16, 0x9000).esc(25, 8).esc(1, 2, 1, 5).esc(7, 8).esc(2, 2, 1, 5);
    int b = 0, bit = 0;
    // Tag 2 into slot 1. The reader must consume exactly the bits written.
    ASSERT_EQ(tesk_meta_dataz2tropogrid(dec, 2, 1, tag2.bytes.data(), 256, &b, &bit), tag2.bits());
    const TESK_META_TROPO* tr = dec->meta->tropo.slots[1];
    EXPECT_EQ(tr->grid_bits, 0x9);
    EXPECT_DOUBLE_EQ(tr->grid[0]->params.resolution, 25e-5);
    EXPECT_EQ(tr->grid[0]->params.rice_k, 1);
    EXPECT_DOUBLE_EQ(tr->grid[3]->params.resolution, 7e-6);
    EXPECT_EQ(tr->grid[3]->params.rice_k, 2);
    ASSERT_NE(tr->grid[3]->model, nullptr);
    EXPECT_NE(tr->grid[3]->model->model, nullptr);  // the site model is built
    // Each component gets its own model record.
    EXPECT_NE(tr->grid[0]->model, tr->grid[3]->model);
    EXPECT_EQ(tr->grid[0]->entry, 4);
    EXPECT_EQ(tr->grid[0]->nvalues, 1);
    // Freeing component 3 of slot 1 clears its bit, taking 0x9 to 0x1, and nulls its pointer.
    // Component 16 lies outside the mask and is refused.
    EXPECT_EQ(tesk_meta_free_tropogrid_comp(dec->meta, 1, 3), 0);
    EXPECT_EQ(tr->grid_bits, 0x1);
    EXPECT_EQ(tr->grid[3], nullptr);
    EXPECT_EQ(tesk_meta_free_tropogrid_comp(dec->meta, 1, 16), TESK_ERR_META_TROPOGRID);

    W comp5, cut3;
    // 0x0400 sets position 5 of the mask, a component that tag 2 refuses.
    comp5.u(6, 30).u(6, 0).model().u(16, 0x0400).esc(1, 8).esc(1, 2, 1, 5);
    // The fields add up to 5+5+6+6+1+1 = 24 bits.
    cut3.u(5, 0).u(5, 0).u(6, 30).u(6, 0).u(1, 1).u(1, 0);  // 24 bits: one of the resolution
    struct Refusal {
        const char* what;
        int kind, tag;
        W* bits;
        int rc;
    };
    // An empty writer: size 0, so these cases fail on the tag alone.
    W none;
    const Refusal cases[] = {
        {"tag 2 naming component 5", 4, 2, &comp5, TESK_ERR_META_TROPOGRID},
        {"kind 4 tag 7", 4, 7, &none, TESK_ERR_META_TAG},
        {"kind 3 tag 3", 3, 3, &none, TESK_ERR_META_IONOGRID},
        {"kind 3 tag 1 cut in its resolution", 3, 1, &cut3, BITBUF_ERR_SPACE},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        // Only the bytes the block fills are handed over, rounded up.
        const int size = (r.bits->bits() + 7) / 8;
        b = bit = 0;
        const int rc = r.kind == 3 ? tesk_meta_dataz2ionogrid(dec, r.tag, 2, r.bits->bytes.data(), size, &b, &bit)
                                   : tesk_meta_dataz2tropogrid(dec, r.tag, 2, r.bits->bytes.data(), size, &b, &bit);
        EXPECT_EQ(rc, r.rc);
        // Each refusal leaves the read position at the start.
        EXPECT_EQ(b * 8 + bit, 0);
    }
}

// ZM012 with kinds 3 and 4 of both tag pairs reads back the encoder's records
// and writes the same bytes again.
TEST_F(GridMsg, MetadataRoundTripThroughZm012) {
    // The kind-3 and kind-4 tags used: (1, 2), then (2, 3).
    for (const auto& tags : {std::pair{1, 2}, std::pair{2, 3}}) {
        SCOPED_TRACE(tags.first);
        make({3}, true, tags.first, tags.second);
        const TESK_META_IONOGRID* a = enc->meta->ionogrid.current;
        const TESK_META_IONOGRID* d = dec->meta->ionogrid.current;
        ASSERT_NE(d, nullptr);
        EXPECT_DOUBLE_EQ(d->params.resolution, a->params.resolution);
        EXPECT_EQ(d->params.rice_k, a->params.rice_k);
        if (tags.first == 2) {
            ASSERT_NE(d->groups, nullptr);
            EXPECT_EQ(d->groups->entries[0].mask, 1u);
            EXPECT_EQ(d->groups->entries[0].params.rice_k, 3);
            // The per-grid timings travel with tag 2: (30, 0) for grid 9,
            // (60, 10) for grids 3 and 9.
            ASSERT_NE(d->timing, nullptr);
            ASSERT_EQ(d->timing->count, 2);
            const std::vector<std::vector<int>> want_ids = {{9}, {3, 9}};
            for (int j = 0; j < 2; ++j) {
                const TESK_TIMING_SET* t = d->timing->sets[j];
                EXPECT_EQ(t->interval, a->timing->sets[j]->interval);
                EXPECT_EQ(t->offset, a->timing->sets[j]->offset);
                std::vector<int> ids;
                // Bit id - 1 stands for grid id, so bit 8 means grid 9.
                for (int id = 1; t->grids && id <= t->grids->nbits; ++id)
                    if (tesk_bits_test(t->grids, id - 1)) ids.push_back(id);
                EXPECT_EQ(ids, want_ids[static_cast<size_t>(j)]) << j;
            }
        } else {
            // With tag 1 the interval is checked on the decoder's message handle 2 instead.
            EXPECT_EQ(dec->msg_handles[2]->entries[0].interval, 30);
        }
        const TESK_META_TROPO* ta = enc->meta->tropo.current;
        const TESK_META_TROPO* td = dec->meta->tropo.current;
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->grid_bits, 3);
        for (int c = 0; c < 2; ++c) {
            EXPECT_NEAR(td->grid[c]->params.resolution, ta->grid[c]->params.resolution, 1e-15);
            EXPECT_EQ(td->grid[c]->params.rice_k, ta->grid[c]->params.rice_k);
            EXPECT_EQ(td->grid[c]->model->int_count, 4);
            EXPECT_EQ(td->grid[c]->model->ints[0], 1);
        }
        EXPECT_EQ(tesk_meta_get_tag(dec, 3, 0), tags.first);
        EXPECT_EQ(tesk_meta_get_tag(dec, 4, 0), tags.second);
        Buf again;
        testing::internal::CaptureStdout();
        // The decoder's records are re-encoded as ZM012 and compared with the setup's expected
        // bytes.
        EXPECT_GT(tesk_meta2dataz_ZM012(dec, &kinds, &again.b, nullptr), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(again.data(), zm012_grids());
        // Release before the next pair so make() starts fresh.
        release();
    }
    // Tag 2 without the per-grid timings is not written.
    make({3}, true, 2, 3);
    // Once the timing list is freed, the tag-2 writer refuses the block.
    tesk_timing_list_free(&enc->meta->ionogrid.current->timing);
    Buf body;
    EXPECT_EQ(tesk_meta_ionogrid2dataz(enc, 2, &body.b), TESK_ERR_TIMING_GRIDS);
}

// A kind-3 or kind-4 block that does not decode to its stated length leaves
// the slot as it was: the ionosphere record, the gridded components and the
// regional part of the shared troposphere record.
TEST_F(GridMsg, FailedBlocksAreHeldAside) {
    make({3}, true);
    TESK_META* m = dec->meta;
    // Adds regional component 1 to slot 0, so a failure can be shown to leave the regional part
    // alone.
    ASSERT_EQ(tesk_meta_new_reg_tropo_component(m, 0, 1), 0);
    // These pointers are kept to check that failed blocks replace none of these records.
    const TESK_META_IONOGRID* ig = m->ionogrid.slots[0];
    const TESK_GRID_TROPO_META* g0 = m->tropo.slots[0]->grid[0];
    const TESK_REG_TROPO_COMP* reg = m->tropo.slots[0]->reg[1];

    Buf body3, body4;
    ASSERT_GT(tesk_meta_ionogrid2dataz(enc, 1, &body3.b), 0);
    ASSERT_GT(tesk_meta_tropogrid2dataz(enc, 2, &body4.b), 0);
    for (int kind : {3, 4}) {
        Buf& body = kind == 3 ? body3 : body4;
        const int bits = body.bits();
        // One stated length is too long and one too short; both must fail.
        for (int length : {bits + 2, bits - 1}) {
            int b = 0, bit = 0;
            testing::internal::CaptureStdout();
            // Arguments after the kind are the tag, the slot and the stated length in bits.
            const int rc = tesk_meta_decode_block(dec, kind, kind == 3 ? 1 : 2, 0, length, body.bytes.data(),
                                                  static_cast<int>(body.bytes.size()), &b, &bit);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(rc, length) << kind;
            EXPECT_EQ(m->ionogrid.slots[0], ig);
            EXPECT_EQ(m->tropo.slots[0]->grid[0], g0);
            EXPECT_EQ(m->tropo.slots[0]->grid_bits, 3);
            EXPECT_EQ(m->tropo.slots[0]->reg[1], reg);
        }
    }
    // A good kind-4 block replaces the gridded part and keeps the regional one.
    int b = 0, bit = 0;
    testing::internal::CaptureStdout();
    // A correct length decodes fully, with 64 bytes as the read limit.
    EXPECT_EQ(tesk_meta_decode_block(dec, 4, 2, 0, body4.bits(), body4.bytes.data(), 64, &b, &bit), body4.bits());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m->tropo.slots[0]->reg[1], reg);
    EXPECT_EQ(m->tropo.slots[0]->grid_bits, 3);
    // A kind-4 block failing in a slot without a troposphere record leaves none.
    b = bit = 0;
    testing::internal::CaptureStdout();
    // Slot 3 holds no troposphere record. The failing block must not leave an empty one behind.
    tesk_meta_decode_block(dec, 4, 2, 3, body4.bits() + 1, body4.bytes.data(), 64, &b, &bit);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(m->tropo.slots[3] != nullptr);
}
