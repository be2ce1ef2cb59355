// Pieces shared by the bridges into the SSR generation store.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_types.h"

namespace tesk_detail {

// Calls f(sys, slot, item) for every listed satellite of a section that is
// not excluded and has its record.
template <typename Item, typename F>
void each_sat(const TESK_SAT_SECTION<Item>& sec, const uint64_t* excl, F f) {
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        uint64_t mask = sec.masks[sys];
        if (GNSS_SAT_COUNT[sys] < 64) mask &= (uint64_t{1} << GNSS_SAT_COUNT[sys]) - 1;
        while (mask) {
            const int slot = __builtin_ctzll(mask);
            mask &= mask - 1;
            if (excl && (excl[sys] >> slot & 1)) continue;
            const Item* it = sec.item(sys, slot);
            if (it) f(sys, slot, *it);
        }
    }
}

inline int satellite_number(int sys, int slot) { return GNSS_FIRST_PRN[sys] + slot; }

}  // namespace tesk_detail
