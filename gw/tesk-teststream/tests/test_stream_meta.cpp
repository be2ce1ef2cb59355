#include "tesk_teststream/stream_meta.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_sys.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_teststream/synthetic.h"

using teststream::SatTruth;

namespace {

// A receiving handle decodes the bytes as ZM012 and selects the IOD they
// carry: bits read, or a failure code.
int decode(TESK_HANDLE* h, std::vector<uint8_t> bytes, uint8_t* iod) {
    BITBUF b{};
    int zero = 0;
    bitbuf_attach(bytes.data(), &zero, &zero, &b, static_cast<int>(bytes.size()) * 8);
    const int bits = tesk_meta_tag_dataz2metadata(h, &b, iod, nullptr, nullptr);
    if (bits <= 0 || !h->meta) return bits;
    h->meta->iod = *iod;
    const int rc = tesk_meta_select_iod(h);
    return rc != 0 ? rc : bits;
}

}  // namespace

// The synthetic stream's satellite metadata in both IOD slots: written as
// ZM012 and read by a receiving handle, which then knows the 35 satellites
// of the groups, the stream's signals in the phase-bias block and the
// message handles' intervals, the global ionosphere model of degree 15, the
// quality metadata of the stream's signals, and (with the grid sites) grid
// 1 of 100 points, the gridded ionosphere with a group entry per low-rate
// group after group 0 and the wet gridded troposphere; the second slot
// reads back under IOD 1.
TEST(StreamMeta, SatelliteMetadataReachesAReceiver) {
    teststream::SyntheticConfig cfg;
    teststream::Synthetic syn(cfg);
    std::vector<SatTruth> sats;
    ASSERT_EQ(syn.Corrections(cfg.start, &sats), 0);
    std::vector<std::array<double, 3>> sites;
    for (const teststream::GridSite& gs : syn.grid()) sites.push_back({gs.lat, gs.lon, gs.height});
    TESK_HANDLE* enc = nullptr;
    ASSERT_EQ(teststream::make_satellite_metadata(&enc, sats, sites), 0);
    for (int iod : {0, 1}) {
        ASSERT_EQ(teststream::select_metadata_iod(enc, iod), 0);
        const std::vector<uint8_t> zm012 = teststream::write_zm012(enc);
        ASSERT_FALSE(zm012.empty());
        TESK_HANDLE* dec = nullptr;
        ASSERT_EQ(tesk_handle_malloc_handle(&dec), 0);
        uint8_t got_iod = 255;
        ASSERT_GT(decode(dec, zm012, &got_iod), 0) << iod;
        EXPECT_EQ(got_iod, iod);
        ASSERT_NE(dec->meta, nullptr);
        const TESK_META_LOWRATE* lr = dec->meta->lowrate.current;
        ASSERT_NE(lr, nullptr);
        ASSERT_NE(lr->bias, nullptr);
        EXPECT_EQ(lr->bias->pb_bits, 10);
        const TESK_SVGROUP_SET* g = dec->meta->groups_b_current;
        ASSERT_NE(g, nullptr);
        int satellites = 0;
        for (uint64_t m : g->union_masks) satellites += __builtin_popcountll(m);
        EXPECT_EQ(satellites, 35);
        // Group 0 holds every satellite; groups 1..7 five each, disjoint.
        ASSERT_EQ(g->count, 8);
        uint64_t seen[GNSS_SYS_COUNT] = {};
        for (int j = 1; j < 8; ++j) {
            ASSERT_NE(g->groups[j], nullptr) << j;
            int n = 0;
            for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
                EXPECT_EQ(seen[s] & g->groups[j]->masks[s], 0u) << j;
                seen[s] |= g->groups[j]->masks[s];
                n += __builtin_popcountll(g->groups[j]->masks[s]);
            }
            EXPECT_EQ(n, 5) << j;
        }
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) EXPECT_EQ(seen[s], g->groups[0]->masks[s]) << s;
        for (const SatTruth& s : sats) {
            EXPECT_TRUE(g->union_masks[s.sys] >> (s.prn - GNSS_FIRST_PRN[s.sys]) & 1) << s.sys << " " << s.prn;
            for (int k = 0; k < s.signals; ++k) {
                const uint32_t bit = 1u << tesk_sig_bit(s.sys, s.signal[k].frq, s.signal[k].sig);
                EXPECT_TRUE(lr->bias->pb_signals[s.sys] & bit) << s.sys << " " << s.prn;
            }
        }
        // The global ionosphere model: one layer of degree 15, 256 coefficients.
        const TESK_META_GLOIONO* gi = dec->meta->gloiono.current;
        ASSERT_NE(gi, nullptr);
        EXPECT_EQ(gi->tag, 2);
        ASSERT_NE(gi->model, nullptr);
        const KXMDL_GlobalIono* gm = KXMDL_GlobalIonoOf(KXFilterModelObject(gi->model));
        ASSERT_NE(gm, nullptr);
        EXPECT_EQ(gm->coef_count, 256u);
        // Quality metadata: both kinds of bias, the stream's signals.
        const TESK_META_QIX* q = dec->meta->qix.current;
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->tag, 2);
        EXPECT_TRUE(q->cb_on && q->pb_on);
        for (const TESK_QIX_BLOCK* b : {q->qix_cb, q->qix_pb}) {
            ASSERT_NE(b, nullptr);
            EXPECT_NEAR(b->resolution, 0.001, 1e-12);
            ASSERT_EQ(b->count, 1);
            for (int s = 0; s < GNSS_SYS_COUNT; ++s) EXPECT_EQ(b->union_signals[s], lr->bias->pb_signals[s]) << s;
        }
        // Grid 1 and its gridded values' metadata.
        ASSERT_NE(dec->meta->grids, nullptr);
        ASSERT_NE(dec->meta->grids->current[0], nullptr);
        EXPECT_EQ(dec->meta->grids->current[0]->npoints, 100);
        const TESK_META_IONOGRID* ig = dec->meta->ionogrid.current;
        ASSERT_NE(ig, nullptr);
        EXPECT_NEAR(ig->params.resolution, 0.01, 1e-12);
        EXPECT_EQ(ig->params.rice_k, 6);
        ASSERT_NE(ig->groups, nullptr);
        ASSERT_EQ(ig->groups->count, 7);
        for (int j = 0; j < 7; ++j) EXPECT_EQ(ig->groups->entries[j].mask, uint64_t{2} << j) << j;
        // Its timing per grid: 30 s for grid 1.
        ASSERT_NE(ig->timing, nullptr);
        ASSERT_EQ(ig->timing->count, 1);
        EXPECT_EQ(ig->timing->sets[0]->interval, 30u);
        ASSERT_NE(ig->timing->sets[0]->grids, nullptr);
        EXPECT_TRUE(tesk_bits_test(ig->timing->sets[0]->grids, 0));
        const TESK_META_TROPO* tr = dec->meta->tropo.current;
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(tr->grid_bits, 0x2);
        ASSERT_NE(tr->grid[1], nullptr);
        EXPECT_NEAR(tr->grid[1]->params.resolution, 1e-4, 1e-12);
        ASSERT_NE(tr->grid[1]->model, nullptr);
        EXPECT_EQ(tr->grid[1]->model->model_type, 1);
        ASSERT_NE(dec->msg_handles[3], nullptr);
        EXPECT_EQ(dec->msg_handles[3]->interval, 30);
        tesk_handle_free_handle(&dec);
    }
    EXPECT_NE(teststream::select_metadata_iod(enc, 2), 0);
    tesk_handle_free_handle(&enc);
}
