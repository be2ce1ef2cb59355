// Growth of a point group shared by the chain builder and the front
// triangulation: passes in index order add every point without a group
// within the maximum distance of a member (a point added in a pass serves as
// a member in the same pass), until a pass adds nothing.
#pragma once

#include <vector>

#include "tesk_encoder/grid_chain_build.h"

namespace tesk_encoder_detail {

inline void grid_grow_group(int n, const double* D, double max_dist, int g, std::vector<int>& group,
                            std::vector<int>& members) {
    for (bool added = true; added;) {
        added = false;
        for (int i = 0; i < n; ++i) {
            if (group[static_cast<size_t>(i)]) continue;
            for (size_t k = 0; k < members.size(); ++k)
                if (grid_pair_dist(i, members[k], D) <= max_dist) {
                    group[static_cast<size_t>(i)] = g;
                    members.push_back(i);
                    added = true;
                    break;
                }
        }
    }
}

}  // namespace tesk_encoder_detail
