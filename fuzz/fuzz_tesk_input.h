// Shared by the TESK fuzz targets: the message made from the input (the input
// itself, or a valid message with bit flips at the 16-bit positions the input
// names, cut to the length its first two bytes give) and the checks of a
// reader's result and cursor, which abort outside the documented codes or
// outside the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tesk_bits/tesk_bitbuf.h"

inline std::vector<uint8_t> fuzz_message(const uint8_t* data, size_t size, const std::vector<uint8_t>* valid) {
    std::vector<uint8_t> msg;
    if (valid && !valid->empty()) {
        msg = *valid;
        for (size_t i = 2; i + 1 < size; i += 2) {
            const size_t bit = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % (msg.size() * 8);
            msg[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        if (size >= 2) msg.resize(std::min(msg.size(), static_cast<size_t>(data[0] << 8 | data[1])));
    } else {
        msg.assign(data, data + size);
    }
    msg.shrink_to_fit();
    return msg;
}

inline void check(int rc, size_t size) {
    const bool tesk_code = rc <= -46000 && rc >= -46999;
    const bool bit_code = rc <= BITBUF_ERR_NULL && rc >= BITBUF_ERR_SPACE;
    if (rc < 0 ? !(tesk_code || bit_code || rc == -1) : static_cast<size_t>(rc) > size * 8) std::abort();
}

inline void check_cursor(int byte_pos, int bit_pos, size_t size) {
    if (byte_pos < 0 || bit_pos < 0 || bit_pos > 7 ||
        static_cast<size_t>(byte_pos) * 8 + static_cast<size_t>(bit_pos) > size * 8)
        std::abort();
}
