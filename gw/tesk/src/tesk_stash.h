// Records that one metadata block may replace, held aside while the block is
// decoded: put back when the block fails, released when it is kept. A block
// thus changes the handle only when it decodes to exactly its stated length.
#pragma once

#include "tesk/tesk_types.h"

namespace tesk_detail {

struct HeldSlot {
    void* rec;
    uint8_t bit;
    bool current;
};

struct MetaStash {
    int kind;
    int slot;
    HeldSlot held[2];
    uint8_t iono_stage_svglo;
    uint8_t iono_stage_glo;
    uint8_t iono_stage_bits;
    bool have_mh;
    TESK_MSG_HANDLE* mh;  // copy of the kind's message handle
    uint64_t msg_mask;
    TESK_SVGROUP_SET* sets[2];  // copies of the low- and high-rate group sets of the slot
    bool set_current[2];
    uint64_t set_counts[2];
    bool had_tropo;               // kind 4: the slot had a troposphere record
    TESK_META_TROPO* tropo_grid;  // kind 4: its gridded part
};

// 0, or TESK_ERR_NO_MEMORY (nothing is held then).
int meta_stash_take(TESK_HANDLE* h, int kind, int slot, MetaStash* st);
void meta_stash_restore(TESK_HANDLE* h, MetaStash* st);
void meta_stash_drop(TESK_HANDLE* h, MetaStash* st);

}  // namespace tesk_detail
