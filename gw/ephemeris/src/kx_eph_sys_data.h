// Layouts of a control's sys_data block (guarded by its sys_rwlock). The
// block is allocated zeroed with the control and its layout is fixed: the
// asserts keep every field at its byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnss_base/gnss_tables.h"

// GLONASS broadcast control: a change counter, then per satellite slot the
// frequency channel + 8 (0 = not known).
struct Eph_GloChannelTable {
    uint32_t changes;
    int8_t channel[GNSS_SAT_COUNT[GNSS_SYS_GLO]];
};
static_assert(offsetof(Eph_GloChannelTable, channel) == 4 && sizeof(Eph_GloChannelTable) == 68);

// Precise control: the last-epoch record, then one antenna entry per
// satellite slot.
struct Eph_PeLastEpoch {
    uint32_t week;       // of the last epoch; 0 before the first
    double tow;          // s of week
    uint8_t same_epoch;  // sets of that epoch with another IODE
    int32_t iode;        // low 24 bits
    uint8_t reserved[8];
};
static_assert(offsetof(Eph_PeLastEpoch, tow) == 8 && offsetof(Eph_PeLastEpoch, same_epoch) == 16 &&
              offsetof(Eph_PeLastEpoch, iode) == 20 && sizeof(Eph_PeLastEpoch) == 32);

struct Eph_PeSvAntenna {
    uint8_t known;
    uint8_t significant;
    double offset[3];  // m, along the Sun-steered x and y axes and the z axis
};
static_assert(offsetof(Eph_PeSvAntenna, offset) == 8 && sizeof(Eph_PeSvAntenna) == 32);

inline Eph_GloChannelTable* kx_eph_glo_channels(void* sys_data) { return static_cast<Eph_GloChannelTable*>(sys_data); }
inline Eph_PeLastEpoch* kx_eph_pe_last_epoch(void* sys_data) { return static_cast<Eph_PeLastEpoch*>(sys_data); }
// Antenna entry of satellite slot sv.
inline Eph_PeSvAntenna* kx_eph_pe_antenna(void* sys_data, int sv) {
    return reinterpret_cast<Eph_PeSvAntenna*>(static_cast<unsigned char*>(sys_data) + sizeof(Eph_PeLastEpoch)) + sv;
}
