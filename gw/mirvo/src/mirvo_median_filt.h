// A running median over the last n values, used to steady the rover speed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace mirvo {

template <typename T>
class MedianFiltSimple {
public:
    explicit MedianFiltSimple(size_t n) : n_(n) {}

    // The first value fills the whole window; later ones push out the oldest.
    void Add(T value) {
        if (values_.empty()) {
            values_.assign(n_, value);
        } else {
            std::move(values_.begin() + 1, values_.end(), values_.begin());
            values_.back() = value;
        }
        cached_ = false;
    }

    // The middle value, or the mean of the two middle values for an even n.
    T Median() {
        if (cached_ || values_.empty()) return median_;
        sorted_ = values_;
        std::sort(sorted_.begin(), sorted_.end());
        const size_t mid = sorted_.size() / 2;
        median_ = sorted_.size() % 2 ? sorted_[mid] : (sorted_[mid - 1] + sorted_[mid]) / 2;
        cached_ = true;
        return median_;
    }

private:
    size_t n_;
    bool cached_ = false;
    T median_{};
    std::vector<T> values_;
    std::vector<T> sorted_;
};

}  // namespace mirvo
