// Satellite-section helpers shared by the state containers and the working
// record: item lookup with allocation on first store, reset and free.
#pragma once

#include <cstdlib>
#include <cstring>

#include "tesk/tesk_types.h"

namespace tesk_detail {

// The item of a satellite, allocated zeroed (with the table) when missing;
// null for a satellite outside the tables or when memory runs out.
template <class Item>
Item* section_item(TESK_SAT_SECTION<Item>& s, int sys, int slot, bool* created = nullptr) {
    if (created) *created = false;
    if (!tesk_sat_valid(sys, slot)) return nullptr;
    if (!s.table) {
        s.table = static_cast<Item**>(std::calloc(GNSS_SAT_TOTAL, sizeof(Item*)));
        if (!s.table) return nullptr;
    }
    Item*& it = s.table[TESK_SAT_BASE[sys] + slot];
    if (!it) {
        it = static_cast<Item*>(std::calloc(1, sizeof(Item)));
        if (!it) return nullptr;
        if (created) *created = true;
    }
    return it;
}

template <class Item>
void section_mark(TESK_SAT_SECTION<Item>& s, int sys, int slot) {
    s.masks[sys] |= 1ull << slot;
    s.present = 1;
}

template <class Item>
void section_reset(TESK_SAT_SECTION<Item>& s) {
    s.present = 0;
    std::memset(s.masks, 0, sizeof s.masks);
}

template <class Item>
void section_free(TESK_SAT_SECTION<Item>& s, void (*free_item)(Item*) = nullptr) {
    if (s.table) {
        for (int j = 0; j < GNSS_SAT_TOTAL; ++j) {
            if (!s.table[j]) continue;
            if (free_item) free_item(s.table[j]);
            std::free(s.table[j]);
        }
        std::free(s.table);
        s.table = nullptr;
    }
    section_reset(s);
}

inline void counted_list_free_values(TESK_COUNTED_LIST* l) {
    std::free(l->values);
    l->values = nullptr;
    l->count = 0;
}

inline bool any_mask(const uint64_t* masks) {
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        if (masks[s]) return true;
    return false;
}

}  // namespace tesk_detail
