// Grid value blocks: row placement and the prediction from neighbours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tesk/tesk_grid_values.h"
#include "tesk_bits/tesk_bitbuf.h"

namespace {

// Short alias so the case table can mark points that must end without a value.
constexpr double N = TESK_NODATA;

// A grid of rows of the given sizes; with chain lists every point from 3 on
// lists (i - 1, i - 2, i - 3).
struct Grid {
    TESK_GRID_DEF d{};
    std::vector<TESK_GRID_ROW> rows;
    std::vector<std::vector<TESK_GRID_POINT>> pts;
    // Point i from 1 gets min(i, 3) neighbours. Points 1 and 2 list the earlier points starting
    // from 0 (point 2 lists 0 and 1), and later points count back from i - 1. Without chain, every
    // neighbour count stays zero.
    Grid(std::vector<int> sizes, bool chain) {
        for (int n : sizes) {
            pts.emplace_back(static_cast<size_t>(n));
            auto& p = pts.back();
            for (int i = 1; chain && i < n; ++i) {
                p[i].nneighbours = std::min(i, 3);
                for (int j = 0; j < p[i].nneighbours; ++j) p[i].neighbours[j] = i < 3 ? j : i - 1 - j;
            }
            // emplace_back may move the inner vectors, but a moved vector keeps its buffer, so the
            // stored p.data() stays valid. d.rows is taken only after the loop, once rows has
            // stopped growing.
            rows.push_back({0, static_cast<uint8_t>(n), p.data()});
            d.npoints = static_cast<uint16_t>(d.npoints + n);
        }
        d.nrows = static_cast<int32_t>(rows.size());
        d.rows = rows.data();
    }
};

struct Block {
    std::vector<uint8_t> data = std::vector<uint8_t>(512, 0);
    int b = 0, bit = 0;
    // Writes the one-bit flag, then each array with tesk_rice_put_array at step 0.1 into a
    // 512-byte buffer. The buffer is then trimmed to the bytes touched: b = 3 and bit = 2 is 26
    // bits, kept as 4 bytes.
    Block(int flag, const std::vector<std::vector<double>>& arrays) {
        bitbuf_raw_put_bits(data.data(), &b, &bit, 1, static_cast<uint32_t>(flag));
        for (const auto& a : arrays)
            EXPECT_GT(
                tesk_rice_put_array(a.data(), static_cast<int>(a.size()), 1, 0, 0, data.data(), &b, &bit, 0.1, 512), 0);
        data.resize(static_cast<size_t>((b * 8 + bit + 7) / 8));
    }
};

}  // namespace

TEST(TeskGridValues, RowsAndPrediction) {
    const TESK_RICE_PARAMS params{0.1, 1};
    struct Case {
        const char* what;
        std::vector<int> rows;
        bool chain;
        int flag;
        std::vector<std::vector<double>> arrays;
        std::vector<double> expect;  // per point; N: no value
    };
    // Expectations run per point in row order. With flag 0 the arrays fill the rows in turn. With
    // flag 1 later values follow from the coded residuals and the neighbour lists, and a row
    // without lists leaves every point after the first without a value.
    const Case cases[] = {
        {"2 rows of 3", {3, 3}, false, 0, {{1, 2, 3}, {4, 5, 6}}, {1, 2, 3, 4, 5, 6}},
        {"rows of 4 and 2 fill points 4 and 5", {4, 2}, false, 0, {{1, 2, 3, 4}, {5, 6}}, {1, 2, 3, 4, 5, 6}},
        {"prediction over a full row", {4}, true, 1, {{1.0}, {0.1, 0.2, 0.3}}, {1.0, 1.1, 1.2, 1.2}},
        {"first residual without data", {4}, true, 1, {{N}, {0.5, 0.1, 0.2}}, {N, 0.5, 0.6, 0.7}},
        {"no neighbour lists end the row", {3}, false, 1, {{1.0}, {0.1, 0.2}}, {1.0, N, N}},
        {"one-point rows", {1, 1}, true, 1, {{0.4}, {0.7}}, {0.4, 0.7}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Grid g(k.rows, k.chain);
        Block blk(k.flag, k.arrays);
        std::vector<double> out(g.d.npoints, -1.0);
        TESK_BITS* bits = nullptr;
        ASSERT_EQ(tesk_bits_malloc(&bits, g.d.npoints), 0);
        int b = 0, bit = 0, flag = -1;
        // The call must consume exactly the bits Block wrote and report the flag it read.
        ASSERT_EQ(tesk_dataz2grid_values(out.data(), bits, &g.d, &params, &flag, blk.data.data(),
                                         static_cast<int>(blk.data.size()), &b, &bit),
                  blk.b * 8 + blk.bit);
        EXPECT_EQ(flag, k.flag);
        for (size_t i = 0; i < k.expect.size(); ++i) {
            // bits marks each point that received a value; out is compared only at those points.
            EXPECT_EQ(tesk_bits_test(bits, static_cast<int>(i)), k.expect[i] != N) << i;
            if (k.expect[i] != N) {
                EXPECT_NEAR(out[i], k.expect[i], 1e-12) << i;
            }
        }
        // Cut at every byte: a failure, nothing written.
        for (size_t cut = 0; cut < blk.data.size(); ++cut) {
            std::vector<uint8_t> part(blk.data.begin(), blk.data.begin() + static_cast<long>(cut));
            std::vector<double> o2(g.d.npoints, -1.0);
            tesk_bits_zero(bits);
            int x = 0, y = 0;
            ASSERT_LT(tesk_dataz2grid_values(o2.data(), bits, &g.d, &params, &flag, part.data(), static_cast<int>(cut),
                                             &x, &y),
                      0);
            for (int i = 0; i < g.d.npoints; ++i) EXPECT_FALSE(tesk_bits_test(bits, i));
            EXPECT_EQ(o2, std::vector<double>(g.d.npoints, -1.0));
        }
        tesk_bits_free(&bits);
    }
}
