// Pieces shared by the atmosphere message codecs.
#pragma once

#include <cstdlib>

#include "tesk/tesk_types.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_rw.h"

namespace tesk_detail {

// Runs a reader of the BITBUF interface at the cursor of rd (bounded like rd)
// and takes over its cursor when it succeeds.
template <class Fn>
void via_bitbuf(Rd& rd, Fn fn) {
    if (!rd.ok()) return;
    BITBUF b{
        const_cast<uint8_t*>(rd.r.data), rd.size, static_cast<int32_t>(rd.r.limit), 0, rd.r.byte_pos, rd.r.bit_pos};
    bitbuf_update_used(&b);
    const int rc = fn(&b);
    if (rc < 0) return rd.fail(rc);
    rd.r.byte_pos = b.byte_pos;
    rd.r.bit_pos = b.bit_pos;
    if (rd.r.pos() > rd.r.limit) rd.fail(BITBUF_ERR_SPACE);
}

// Frees the records of the four IOD slots of a kind and its slot array.
template <class Rec>
int free_all_slots(TESK_META* meta, TESK_META_SLOTS<Rec> TESK_META::*member, int (*free_slot)(TESK_META*, int)) {
    if (!meta) return TESK_ERR_META;
    for (int s = 0; s < TESK_IOD_SLOTS; ++s) free_slot(meta, s);
    TESK_META_SLOTS<Rec>& blk = meta->*member;
    std::free(blk.slots);
    blk = {};
    return 0;
}

// The time tag of type 2 at the cursor of rd.
TESK_TIME read_time2(Rd& rd);

}  // namespace tesk_detail
