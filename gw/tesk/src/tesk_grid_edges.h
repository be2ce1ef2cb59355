// Edge queue of one triangle chain: on which edge each point is built, and
// which triangle made that edge.
#pragma once

#include <vector>

namespace tesk_detail {

struct GridEdge {
    int a;
    int b;
    int origin;  // point whose triangle made the edge; 0 for the first edge
    int role_a;  // 1 = that triangle's A, 2 = its B, 3 = its new point
    int role_b;
};

class GridEdgeQueue {
public:
    void reset() {
        edges_.clear();
        edges_.push_back({0, 1, 0, 1, 2});
        current_ = 0;
    }
    // The edge point m is built on; false when the queue holds no next edge.
    bool edge_for(int same_edge, GridEdge* edge) {
        if (!same_edge) ++current_;
        if (current_ >= edges_.size()) return false;
        *edge = edges_[current_];
        return true;
    }
    void add_new_edges(const GridEdge& e, int m, int left, int more_first, int more_second) {
        if (left) {
            if (more_first) edges_.push_back({e.a, m, m, 1, 3});
            if (more_second) edges_.push_back({m, e.b, m, 3, 2});
        } else {
            if (more_first) edges_.push_back({e.b, m, m, 2, 3});
            if (more_second) edges_.push_back({m, e.a, m, 3, 1});
        }
    }

private:
    std::vector<GridEdge> edges_;
    size_t current_ = 0;
};

}  // namespace tesk_detail
