// The store layout that the shared-memory tests and their helper program
// both use, so the helper opens the test's store by name.
#pragma once

#include <cstdint>

#include "system/tlw_sys_ring.h"

// Two channels: 0 ("obs", 4 slots of 24 bytes, 8 bytes of fixed data) and
// 1 ("eph", 2 slots of 40 bytes).
inline TLWMcChannelDef* ShmTestStoreDefs() {
    TLWMcChannelDef* defs = TLWMcAllocChannelDefs(2);
    const uint32_t k0[4] = {1, 2, 3, 4}, k1[4] = {5, 6, 7, 8};
    TLWMcFillChannelDef(&defs[0], k0, "obs", 9, 24, 4, 8, "FIXED-01");
    TLWMcFillChannelDef(&defs[1], k1, "eph", 0, 40, 2, 0, nullptr);
    return defs;
}
