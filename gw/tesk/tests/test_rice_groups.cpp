// Encoder side: Rice-coded arrays per component and system group.
#include <gtest/gtest.h>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_rice_groups.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"

TEST(TeskRiceGroups, ArraysFollowWireOrderAndMarkMissingValues) {
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    ASSERT_EQ(tesk_handle_malloc_sv_meta(h), 0);
    TESK_SV_META* sv = h->sv_meta;
    // Message satellites: GPS 1 and 3, SBAS 0, QZSS 2; values for all but GPS 3.
    sv->msg_masks[0] = 0b1010;
    sv->msg_masks[3] = 0b1;
    sv->msg_masks[4] = 0b100;
    const double g1[3] = {0.10, -0.20, 0.30}, s0[3] = {1.0, 2.0, 3.0}, j2[3] = {-0.5, 0.5, 0.0};
    ASSERT_EQ(tesk_svmeta_set_lr_values(sv, 0, 1, g1), 0);
    ASSERT_EQ(tesk_svmeta_set_lr_values(sv, 3, 0, s0), 0);
    ASSERT_EQ(tesk_svmeta_set_lr_values(sv, 4, 2, j2), 0);

    TESK_RICE_SYSGROUP groups[2] = {};
    groups[0].systems = (1u << 0) | (1u << 3) | (1u << 4);  // GPS, SBAS, QZSS
    groups[1].systems = 1u << 2;                            // Galileo: no satellites
    for (auto& g : groups)
        for (auto& p : g.params) p = TESK_RICE_PARAMS{0.01, 2};
    TESK_RICE_BLOCK block{2, 2, {0.01, 0.01, 0.01}, groups};
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 256), 0);
    TESK_RICE_STATS stats[4];
    const int used = tesk_rice_put_group_arrays(sv, &block, stats, buf, 0);
    ASSERT_GT(used, 0);
    EXPECT_EQ(stats[0].count, 4);
    EXPECT_EQ(stats[1].count, 0);
    EXPECT_EQ(sv->values.masks[0], 0u);  // value masks cleared after writing

    // Read back: component 0 of group 0, then group 1 (empty), then component 1.
    TESK_RICE_PARAMS p{0.01, 2};
    double out[4];
    int b = 0, bit = 0;
    ASSERT_GT(tesk_rice_get_values(out, 4, &p, buf->data, &b, &bit, buf->size), 0);
    // Wire order G R E J S C I: GPS 1, GPS 3 (no value), QZSS 2, SBAS 0.
    EXPECT_NEAR(out[0], 0.10, 1e-9);
    EXPECT_EQ(out[1], TESK_NODATA);
    EXPECT_NEAR(out[2], -0.5, 1e-9);
    EXPECT_NEAR(out[3], 1.0, 1e-9);
    ASSERT_GT(tesk_rice_get_values(out, 4, &p, buf->data, &b, &bit, buf->size), 0);
    EXPECT_NEAR(out[0], -0.20, 1e-9);
    EXPECT_NEAR(out[3], 2.0, 1e-9);
    EXPECT_EQ(b * 8 + bit, used);

    // No room: the error comes back.
    BITBUF* small = nullptr;
    ASSERT_EQ(bitbuf_malloc(&small, 1), 0);
    ASSERT_EQ(tesk_svmeta_set_lr_values(sv, 0, 1, g1), 0);
    EXPECT_EQ(tesk_rice_put_group_arrays(sv, &block, nullptr, small, 0), TESK_ERR_RICE_ENCODING);
    bitbuf_free(&small);
    bitbuf_free(&buf);
    tesk_handle_free_handle(&h);
}
