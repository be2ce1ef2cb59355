// High-rate clocks ZM001 and their metadata.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_rice_groups.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stats.h"
#include "tesk/tesk_timing.h"
#include "tesk_rw.h"
#include "tesk_satmsg_internal.h"
#include "tesk_section.h"

using namespace tesk_detail;

namespace {

// Units and bit widths for both high-rate Rice blocks, the clock and the second one. The metadata
// reader and writer share these arrays, so a block reads back as it was written.
constexpr double kHrUnits[3] = {1e-4, 1e-4, 1e-4};
constexpr int kHrWidths[3] = {10, 10, 10};
// Only a message is printed; the value is still stored. Example: a0 = -0.93 exceeds 0.8 in
// magnitude and prints -0.9300.
constexpr double kHrWarn = 0.8;  // m; a larger high-rate clock is reported

void warn_high(double a0) {
    if (std::fabs(a0) > kHrWarn) std::printf("WARNING: high HR Clock state: %.4f\n", a0);
}

// The current high-rate metadata, slot 0 when none is current.
const TESK_META_HIGHRATE* current_highrate(TESK_META* m) {
    // Falls back to slot 0 only when slot 0 holds metadata. It then makes slot 0 current, so later
    // code that reads highrate.current directly, such as tesk_dataz2highrate_values and
    // tesk_meta_highrate2dataz, sees it as well.
    if (!m->highrate.current && tesk_meta_have_highrate(m, 0)) m->highrate.current = m->highrate.slots[0];
    return m->highrate.current;
}

}  // namespace

// Returns 1 when the tag time lies within the high-rate message interval after the low-rate time
// stored for slot, with seconds compared modulo modulo. Handle errors give negative codes and
// every other mismatch gives 0.
int tesk_highrate_time_matches(int slot, const TESK_HANDLE* handle, const TESK_TIME* t, int modulo) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS || !t) return 0;
    const TESK_TIME& lr = handle->meta->lr_time[slot];
    // A slot without a low-rate time never matches. tesk_dataz2lowrate_body clears every slot
    // except the one it reads, so only the latest low-rate IOD can match.
    if (lr.week == TESK_WEEK_NONE) return 0;
    if (modulo <= 0) modulo = TESK_LOWRATE_MODULO;
    // Takes whole seconds within the period; negative or non-finite seconds count as 0.
    auto in_period = [modulo](double sec) {
        const double w = std::trunc(sec);
        return std::isfinite(w) && w >= 0 ? static_cast<int64_t>(std::fmod(w, modulo)) : 0;
    };
    // Example with modulo 30: t at 65.7 s gives 5 and the low-rate time at 58 s gives 28. d = -23
    // wraps to 7, which matches when the interval of msg_handles[1] exceeds 7.
    int64_t d = in_period(t->sec) - in_period(lr.sec);
    if (d < 0) d += modulo;
    const TESK_MSG_HANDLE* mh = handle->msg_handles[1];
    return mh && d < mh->interval ? 1 : 0;
}

int tesk_dataz2highrate_values(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int size,
                               int* byte_pos, int* bit_pos) {
    // sv_meta must already exist here; tesk_dataz2highrate allocates it before calling.
    if (!handle || !handle->meta || !handle->sv_meta) return TESK_ERR_HANDLE;
    const TESK_META_HIGHRATE* md = handle->meta->highrate.current;
    if (!md || !md->hr_clock) return TESK_ERR_META_HR_CLOCK;
    TESK_SV_META* sv = handle->sv_meta;
    // Reads the clock block's Rice arrays into sv->values for the satellites of the message and
    // advances the positions.
    const int rc = tesk_get_component_values(sv, md->hr_clock, data, size, byte_pos, bit_pos);
    if (rc < 0) return rc;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
            if (!sv->values.has(s, k)) continue;
            // Only the first component is a high-rate clock; the other two are passed on as 0.
            const double v[3] = {sv->values.item(s, k)->v[0], 0.0, 0.0};
            warn_high(v[0]);
            tesk_states_set_highrate(states, s, k, v);
        }
    return 0;
}

int tesk_dataz2highrate(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                        int size, int* byte_pos, int* bit_pos) {
    // A failed message leaves no values of an earlier one behind.
    tesk_states_reset_highrate(states);
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    const TESK_META_HIGHRATE* md = current_highrate(m);
    if (!md) return TESK_ERR_META_HIGHRATE;
    if (!m->groups_a_current) return TESK_ERR_META_HR_GROUPS;
    if (!handle->msg_handles[0]) return TESK_ERR_MSG_HANDLE;
    if (!states) return TESK_ERR_GENERIC;
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    // Works on copies of the positions, so the caller's positions are written only by rd.finish
    // after a complete read.
    int b = byte_pos ? *byte_pos : 0, bit = bit_pos ? *bit_pos : 0;
    Rd rd(data, size, &b, &bit);
    // ZM001 carries message number 0; ZM002 carries 1 in the same escape coding.
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != 0) return TESK_ERR_GENERIC;
    TESK_TIME t{};
    if (rd.ok()) rd.fail(tesk_get_time_tag(2, &t, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
    if (!rd.ok()) return rd.err;
    states->time = t;
    // The message is accepted only against the low-rate time of the IOD that the high-rate
    // metadata belongs to.
    if (tesk_highrate_time_matches(md->iod, handle, &t, TESK_LOWRATE_MODULO) != 1) return TESK_ERR_HR_TIME;
    TESK_SV_MSG_HANDLE got{};
    const int64_t g = tesk_get_group_bits(&got, m->groups_a_current, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (g < 0) return static_cast<int>(g);
    tesk_lowrate_timing_update(&t, handle, TESK_LOWRATE_MODULO, 0);
    // Satellite selection runs before the value read, so that read sees the satellites of the
    // groups just taken from the message.
    tesk_highrate_select_satellites(&got, m->groups_a_current, handle->sv_meta);
    // sel receives the groups that were read even when the value read then fails.
    if (sel) *sel = got;
    const int v = tesk_dataz2highrate_values(states, handle, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
    // Without a clock block the message carries no values; a value array that
    // runs past the payload fails it.
    if (v < 0 && v != TESK_ERR_META_HR_CLOCK) {
        tesk_states_reset_highrate(states);
        return v;
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    return rc;
}

// ------------------------------------------------------ high-rate metadata

int tesk_meta_dataz2highrate(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag < 0 || tag > 2) return TESK_ERR_TAG;
    const int rc = tesk_meta_malloc_highrate(handle->meta, slot);
    if (rc) return rc;
    TESK_META_HIGHRATE* rec = handle->meta->highrate.slots[slot];
    rec->iod = static_cast<uint8_t>(slot);
    if (tag == 0) return 0;
    Rd rd(data, size, byte_pos, bit_pos);
    rd.fail(tesk_meta_dataz2sv_msg_handles(handle, 1, slot, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
    if (tag == 1) {
        for (TESK_RICE_BLOCK** blk : {&rec->hr_clock, &rec->hr_second})
            if (rd.ok())
                rd.fail(tesk_meta_dataz2rice_block(blk, kHrUnits, kHrWidths, rd.r.data, size, &rd.r.byte_pos,
                                                   &rd.r.bit_pos));
    }
    // Tag 2 reads only the satellite message handles; tag 1 adds the clock block and the second
    // block, in that order.
    return rd.finish(byte_pos, bit_pos);
}

int tesk_meta_highrate2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    const TESK_META_HIGHRATE* md = handle->meta->highrate.current;
    // Writes only when the current high-rate metadata belongs to the current IOD; tag 0 writes
    // nothing.
    if (!md || md->iod != handle->meta->iod) return TESK_ERR_META_HIGHRATE;
    if (tag == 0) return 0;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    Wr wr(buf);
    wr.fail(tesk_meta_svmsghdl2dataz(handle, 1, buf));
    if (tag == 1) {
        // Writes the blocks in the order tesk_meta_dataz2highrate reads them.
        if (wr.ok()) wr.fail(tesk_meta_rice_block2dataz(md->hr_clock, kHrUnits, kHrWidths, buf));
        if (wr.ok()) wr.fail(tesk_meta_rice_block2dataz(md->hr_second, kHrUnits, kHrWidths, buf));
    }
    return wr.finish();
}

// ------------------------------------------------------------ ZM001 writer

int tesk_highrate2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                        int exponent, TESK_MSG_LOG* log) {
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    const TESK_META_HIGHRATE* md = current_highrate(m);
    if (!md) return TESK_ERR_META_HIGHRATE;
    if (!m->groups_a_current) return TESK_ERR_META_HR_GROUPS;
    if (!sel) return TESK_ERR_SV_MSG_HANDLE;
    // The reader takes one group bit per group of the high-rate list: a
    // selection counting another number would read back shifted.
    if (sel->count != m->groups_a_current->count) return TESK_ERR_META_GROUP;
    if (!states) return TESK_ERR_GENERIC;
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    TESK_SV_META* sv = handle->sv_meta;
    Wr wr(buf);
    // Message number 0, in the escape coding that the reader checks.
    wr.esc(0, 2, 1, 5);
    if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, &states->time, buf));
    if (!wr.ok()) return wr.err;
    // Repeats the timing update the reader makes, so both sides keep the same low-rate timing
    // state.
    tesk_lowrate_timing_update(&states->time, handle, TESK_LOWRATE_MODULO, 0);
    // The satellites the reader expects: the selected groups of the
    // high-rate list in the current low-rate set (not the selection's own
    // masks, which may no longer match the list).
    tesk_highrate_select_satellites(sel, m->groups_a_current, sv);
    const int n = sv->msg_count;
    // With no satellites known from the low-rate set there is nothing to send, and the message
    // fails.
    if (n == 0) return TESK_ERR_MISSING_LOWRATE;
    wr.fail(tesk_put_group_bits(sel, buf));
    TESK_STATS_HIGHRATE* st = handle->stats ? handle->stats->highrate : nullptr;
    int nsent = 0;
    // The reader reads the clock arrays whenever the metadata has the block:
    // satellites without a value are sent as no-data.
    if (md->hr_clock && wr.ok()) {
        // sv->values is refilled with only the satellites that are both selected and have a
        // high-rate value.
        section_reset(sv->values);
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
                if (!(sv->msg_masks[s] >> k & 1) || !states->highrate.has(s, k)) continue;
                const double v[3] = {states->highrate.item(s, k)->values[0], 0.0, 0.0};
                warn_high(v[0]);
                tesk_svmeta_set_lr_values(sv, s, k, v);
                ++nsent;
            }
        const int rc = tesk_rice_put_group_arrays(sv, md->hr_clock, st ? st->clock : nullptr, buf, exponent);
        if (rc < 0) wr.fail(rc);
    }
    const int bits = wr.finish();
    // With neither statistics nor a log, the bit count is returned as it is.
    if (bits < 0 || (!st && !log)) return bits;
    // n counts the satellites in the message and nsent those that carry a clock value. A nonzero
    // result from noting the message replaces the bit count.
    const int rc = st ? tesk_stats_note_satmsg(&st->group_bits, &st->epoch, &st->epoch_msg, &st->size, log,
                                               &states->time, sel->group_mask, bits, n, nsent)
                      : tesk_stats_note_satmsg(nullptr, nullptr, nullptr, nullptr, log, &states->time, sel->group_mask,
                                               bits, n, nsent);
    return rc ? rc : bits;
}
