// Reference frame scanner of the rtcm3 tests and the fuzz target: at every
// 0xD3 whose complete frame has a valid CRC-24Q, takes the frame and goes on
// behind it; otherwise moves one byte on.
#pragma once

#include <cstdint>
#include <vector>

#include "gnss_base/gnss_crc.h"

namespace rtcm3_test {

inline std::vector<std::vector<uint8_t>> scan_frames(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == 0xD3 && i + 3 <= s.size()) {
            const size_t n = ((s[i + 1] & 0x03u) << 8) | s[i + 2];
            if (i + n + 6 <= s.size() && crc24q(s.data() + i, n + 6) == 0) {
                out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + n + 6));
                i += n + 6;
                continue;
            }
        }
        ++i;
    }
    return out;
}

}  // namespace rtcm3_test
