// Encoder side: Rice-coded arrays per component and system group.
#include "tesk/tesk_rice_groups.h"

#include <cstdlib>
#include <cstring>

#include "tesk_bits/tesk_result.h"
#include "tesk_section.h"

// Writes one Rice-coded array for each pair of component c (at most 3) and system group g,
// components outermost. Each array holds the low-rate value of every satellite in sv->msg_masks
// whose system is in the group. Returns the bits now used in buf, or the first negative code from
// the Rice writer.
int tesk_rice_put_group_arrays(TESK_SV_META* sv, const TESK_RICE_BLOCK* block, TESK_RICE_STATS* stats, BITBUF* buf,
                               int exponent) {
    if (!sv || !block) return TESK_ERR_GENERIC;
    if (!buf) return BITBUF_ERR_NULL;
    if (!buf->data) return BITBUF_ERR_NODATA;
    // Stats are indexed c * nsysgrp + g, so the caller supplies ncomp * nsysgrp entries, all
    // zeroed here.
    const int ncomp = block->ncomp > 3 ? 3 : block->ncomp;
    if (block->nsysgrp && !block->sysgrps) return TESK_ERR_GENERIC;
    if (stats) std::memset(stats, 0, sizeof(TESK_RICE_STATS) * static_cast<size_t>(ncomp) * block->nsysgrp);
    int total = 0;
    // The total count of message satellites bounds n for any group, so one array serves every
    // group.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) total += __builtin_popcountll(sv->msg_masks[s]);
    // At least one double is requested, so an empty message never asks malloc for zero bytes and
    // misreads a null as TESK_ERR_NO_MEMORY.
    double* values = static_cast<double*>(std::malloc((total > 0 ? static_cast<size_t>(total) : 1) * sizeof(double)));
    if (!values) return TESK_ERR_NO_MEMORY;
    int rc = 0;
    for (int c = 0; !rc && c < ncomp; ++c) {
        for (int g = 0; !rc && g < block->nsysgrp; ++g) {
            const TESK_RICE_SYSGROUP& grp = block->sysgrps[g];
            int n = 0;
            for (int b = 0; b < GNSS_SYS_COUNT; ++b) {
                const int sys = TESK_WIRE_SYS[b];
                if (!(grp.systems >> sys & 1) || !sv->msg_masks[sys]) continue;
                for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k) {
                    if (!(sv->msg_masks[sys] >> k & 1)) continue;
                    const TESK_LR_VALUES* it = sv->values.item(sys, k);
                    // A satellite in the message mask with no stored value is sent as TESK_NODATA.
                    values[n++] = it && sv->values.has(sys, k) ? it->v[c] : TESK_NODATA;
                }
            }
            bitbuf_update_used(buf);
            // Room is counted in whole bytes. Example: size 100 bytes and capacity 500 bits give
            // limit 62; with used 13 bits, room is 62 - 2 = 60.
            const int limit = buf->capacity < buf->size * 8 ? buf->capacity / 8 : buf->size;
            const int room = limit - (buf->used + 7) / 8;
            const int w = tesk_rice_put_values(values, n, &grp.params[c], buf->data, &buf->byte_pos, &buf->bit_pos,
                                               room, exponent, stats ? &stats[c * block->nsysgrp + g] : nullptr);
            bitbuf_update_used(buf);
            if (w < 0) rc = w;
        }
    }
    std::free(values);
    if (rc) return rc;
    // Only on success the value masks are cleared, so the next message starts empty while the
    // items stay allocated.
    tesk_detail::section_reset(sv->values);
    return buf->used;
}
