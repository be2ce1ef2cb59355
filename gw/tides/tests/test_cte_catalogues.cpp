/*
 * Checks the tide catalogues kCte505 and kCte486, and the group index CTE486_GROUPS that splits
 * kCte486 by degree and order, using GoogleTest. The checks cover counts per degree and order,
 * sort order, the sign and size of amplitudes, a few quoted rows, and equality with a text
 * catalogue file. The last test reads both tables from one ifstream with read_table. Each read
 * consumes lines, so the cte505 table must come before cte486 in that file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tidelib_cte.h"

namespace {

using tidelib::detail::CTE486_GROUPS;
using tidelib::detail::kCte486;
using tidelib::detail::kCte505;

// Keys on (degree, first multiplier), so k[0] stands for the order. The expected counts sum to
// 505.
TEST(CteCatalogues, CountsPerDegreeAndOrder) {
    std::map<std::pair<int, int>, int> n505;
    for (const auto& w : kCte505) ++n505[{w.degree, w.k[0]}];
    const std::map<std::pair<int, int>, int> want505 = {{{2, 0}, 111}, {{2, 1}, 170}, {{2, 2}, 124}, {{3, 0}, 17},
                                                        {{3, 1}, 35},  {{3, 2}, 31},  {{3, 3}, 17}};
    EXPECT_EQ(n505, want505);
    // Ordered by the first multiplier; all amplitudes positive, the smallest 0.00004.
    float smallest = 1.0f;
    for (int i = 0; i < tidelib::detail::CTE505_COUNT; ++i) {
        if (i > 0) {
            EXPECT_GE(kCte505[i].k[0], kCte505[i - 1].k[0]) << i;
        }
        for (float a : kCte505[i].amp) {
            EXPECT_GT(a, 0.0f) << i;
            smallest = std::min(smallest, a);
        }
    }
    EXPECT_EQ(smallest, 0.00004f);

    // These sum to 486. The degree-3 order-3 group has 16 entries, against 17 in kCte505.
    const int want486[7] = {106, 162, 119, 17, 35, 31, 16};
    // pos checks that the groups are contiguous, have no gaps or overlaps, and end at
    // CTE486_COUNT.
    int pos = 0;
    for (int g = 0; g < 7; ++g) {
        EXPECT_EQ(CTE486_GROUPS[g].first, pos);
        EXPECT_EQ(CTE486_GROUPS[g].end - CTE486_GROUPS[g].first, want486[g]);
        pos = CTE486_GROUPS[g].end;
    }
    EXPECT_EQ(pos, tidelib::detail::CTE486_COUNT);
    // Order 0 of degree 2: s multipliers non-decreasing, 17 x 0, 24 x 1, 25 x 2, 26 x 3, 14 x 4.
    int per_s[5] = {};
    // The first 106 entries are group 0, the degree-2 order-0 group.
    for (int k = 0; k < 106; ++k) {
        if (k > 0) {
            EXPECT_GE(kCte486[k].k[0], kCte486[k - 1].k[0]) << k;
        }
        // These assertions stop the test before an out-of-range value could index outside per_s.
        ASSERT_GE(kCte486[k].k[0], 0);
        ASSERT_LE(kCte486[k].k[0], 4);
        ++per_s[kCte486[k].k[0]];
    }
    // These sum to 106.
    const int want_s[5] = {17, 24, 25, 26, 14};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(per_s[i], want_s[i]) << i;
}

TEST(CteCatalogues, QuotedRows) {
    struct Row505 {
        int wave, degree, phase, k[6];
        float e[3];
    };
    // clang-format off
    const Row505 rows505[] = {
        {1,   2,  0, {0, 0, 0, 0, 0, 0},  {0.73798f, 0.73812f, 0.73819f}},
        {203, 2, -1, {1, -1, 0, 0, 0, 0}, {0.37700f, 0.37690f, 0.37683f}},
        {261, 2,  1, {1, 1, 0, 0, 0, 0},  {0.53018f, 0.53005f, 0.52998f}},
        {411, 2,  0, {2, 0, 0, 0, 0, 0},  {0.90807f, 0.90812f, 0.90814f}},
        {445, 2,  0, {2, 2, -2, 0, 0, 0}, {0.42247f, 0.42248f, 0.42251f}},
        {505, 3,  2, {3, 2, 0, 0, 2, 0},  {0.00008f, 0.00008f, 0.00008f}},
    };
    // clang-format on
    for (const Row505& r : rows505) {
        // Wave numbers are 1-based.
        const auto& w = kCte505[r.wave - 1];
        SCOPED_TRACE(r.wave);
        EXPECT_EQ(w.degree, r.degree);
        EXPECT_EQ(w.phase, r.phase);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(w.k[i], r.k[i]) << i;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(w.amp[i], r.e[i]) << i;
    }
    struct Row486 {
        int pos, k[5];
        float amp;
    };
    const Row486 rows486[] = {
        {1, {0, 0, 0, 0, 0}, -0.31455f},  {2, {0, 0, 0, 1, 0}, 0.02793f},   {4, {0, 0, 2, 1, 0}, 0.00004f},
        {6, {0, 1, 0, 0, -1}, -0.00492f}, {214, {1, 0, 0, 0, 0}, 0.36878f}, {328, {0, 0, 0, 0, 0}, 0.63192f},
        {478, {0, 0, 0, 0, 0}, 0.00765f},
    };
    for (const Row486& r : rows486) {
        const auto& hm = kCte486[r.pos - 1];
        SCOPED_TRACE(r.pos);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(hm.k[i], r.k[i]) << i;
        EXPECT_EQ(hm.amp, r.amp);
    }
    // Position 478 holds the largest degree-3 amplitude.
    float largest = 0.0f;
    // Index 387 is where degree 3 begins: 106 + 162 + 119 = 387. Position 478 is index 477.
    for (int k = 387; k < 486; ++k) largest = std::max(largest, std::fabs(kCte486[k].amp));
    EXPECT_EQ(largest, 0.00765f);
    EXPECT_EQ(std::fabs(kCte486[477].amp), largest);
}

// Reads one table of the catalogue file as rows of numbers.
std::vector<std::vector<double>> read_table(std::ifstream& in, const std::string& name) {
    // A line "table <name> <count>" sets the current table and the row count. "columns" lines and
    // rows of other tables are skipped. Reading stops after count rows and leaves the stream
    // there. If the file ends early, fewer rows come back, and the size assertions catch that.
    std::vector<std::vector<double>> rows;
    std::string line, cur;
    size_t want = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "table") {
            ls >> cur >> want;
            continue;
        }
        // Data lines before any table header have an empty cur and are skipped.
        if (key == "columns" || cur != name) continue;
        // Parsing starts again from the line's start because ls has already consumed the first
        // number. A non-numeric token ends the row.
        std::istringstream row(line);
        std::vector<double> v;
        double x;
        while (row >> x) v.push_back(x);
        rows.push_back(v);
        if (rows.size() == want) break;
    }
    return rows;
}

TEST(CteCatalogues, TablesEqualTheCatalogueFile) {
    const std::string path = std::string(MIRVO_SHARED_DATA) + "/models/cte_catalogues.txt";
    std::ifstream in(path);
    // A missing file skips the test instead of failing it.
    if (!in) GTEST_SKIP() << "catalogue file not present: " << path;
    const auto r505 = read_table(in, "cte505");
    const auto r486 = read_table(in, "cte486");
    ASSERT_EQ(r505.size(), 505u);
    ASSERT_EQ(r486.size(), 486u);
    for (size_t i = 0; i < r505.size(); ++i) {
        const auto& f = r505[i];
        const auto& w = kCte505[i];
        // There are 12 columns: wave, degree, phase, six multipliers and three amplitudes. The
        // amplitudes are compared as float because the tables store float.
        ASSERT_EQ(f.size(), 12u);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(f[0], double(i + 1));
        EXPECT_EQ(f[1], w.degree);
        EXPECT_EQ(f[2], w.phase);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(f[3 + k], w.k[k]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<float>(f[9 + k]), w.amp[k]);
    }
    for (size_t i = 0; i < r486.size(); ++i) {
        const auto& f = r486[i];
        const auto& hm = kCte486[i];
        // There are 9 columns: position, degree, order, five multipliers and the amplitude.
        ASSERT_EQ(f.size(), 9u);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(f[0], double(i + 1));
        // Finds the group by scanning its end values, which relies on the contiguous order checked
        // in the first test.
        int gi = 0;
        while (int(i) >= CTE486_GROUPS[gi].end) ++gi;
        const auto& g = CTE486_GROUPS[gi];
        EXPECT_EQ(f[1], g.degree);
        EXPECT_EQ(f[2], g.order);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(f[3 + k], hm.k[k]);
        EXPECT_EQ(static_cast<float>(f[8]), hm.amp);
    }
}

}  // namespace
