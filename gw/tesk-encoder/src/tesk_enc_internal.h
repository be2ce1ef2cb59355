// Helpers of the encoder's conversions: bit walks and section resets.
#pragma once

#include <cstdint>
#include <cstring>

#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_types.h"

namespace tesk_enc {

// f(bit) for every set bit, ascending.
template <typename F>
void each_bit(uint64_t mask, F f) {
    while (mask) {
        const int bit = __builtin_ctzll(mask);
        mask &= mask - 1;
        f(bit);
    }
}

inline bool sat_valid_slot(int sys, int slot) {
    return sys >= 0 && sys < GNSS_SYS_COUNT && slot >= 0 && slot < GNSS_SAT_COUNT[sys];
}

// Present flag and masks cleared; per-signal items also lose their signal
// masks, so that a signal absent from this epoch is not sent again.
template <class Item>
void reset_section(TESK_SAT_SECTION<Item>& s) {
    s.present = 0;
    std::memset(s.masks, 0, sizeof s.masks);
}

template <class Item>
void reset_signal_section(TESK_SAT_SECTION<Item>& s) {
    if (s.table)
        for (int j = 0; j < GNSS_SAT_TOTAL; ++j)
            if (s.table[j]) s.table[j]->sig_mask = 0;
    reset_section(s);
}

}  // namespace tesk_enc
