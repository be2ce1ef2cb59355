// SSRM2T converter driver: instance timing, scale levels, framing, output
// and the decoding check, the transmission settings and the value blanking.
#include "tesk_encoder/ssrm2t.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "condev_fanout/simplex_server.h"
#include "connection_devices/condev_device.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_4090.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_dump.h"
#include "tesk/tesk_grid_writer.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_qix.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_enc_internal.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace {

// clang-format off
// Resolution exponents of the high-rate (1) and low-rate (2) writers per level.
constexpr int kHrLevels[4][1] = {{0}, {1}, {2}, {3}};
// Each row is the set of five resolution exponents handed to the low-rate writer at that level.
// Row index equals the level, and the 13 rows match the 13 levels given to message 2.
constexpr int kLrLevels[13][5] = {
    {0,0,0,0,0}, {0,1,0,0,0}, {0,1,0,1,0}, {1,1,0,1,0}, {1,2,0,1,0}, {1,2,0,2,0}, {2,2,0,2,0},
    {2,3,0,2,0}, {2,3,0,3,0}, {3,3,0,3,0}, {3,4,0,3,0}, {3,4,0,4,0}, {4,4,0,4,0},
};
constexpr int kLevels[8] = {1, 4, 13, 32, 32, 32, 32, 32};  // by message number 0..7
// clang-format on

// RTCM wrapper: the message does not fit the frame's 10-bit length.
constexpr int kRtcmTooLong = -200;

// Never more than the instance has buffers for.
int levels_of(int m) { return std::min(m >= 1 && m <= 7 ? kLevels[m] : 1, TESK_ENC_LEVELS); }

// Tests bit m-1 of a multiword mask with 64 bits per word. For example, m = 65 goes to word 1, bit
// 0, and m = 64 goes to word 0, bit 63. Numbers outside 1..SSRM2T_MSG_MAX count as absent.
bool in_mask(const uint64_t* mask, int m) {
    return m >= 1 && m <= SSRM2T_MSG_MAX && (mask[(m - 1) / 64] >> ((m - 1) % 64) & 1);
}

// Messages in this set are sent on a repeat interval rather than the epoch interval. They are also
// the set that convert accepts without any conversion.
bool repeated_message(int m) { return (m >= 8 && m <= 13) || m == 15 || m == 24; }

FILE* out_or_stdout(FILE* f) { return f ? f : stdout; }

// Current GPS seconds of week of the service clock.
double gps_seconds_now() {
    // A failed UTC clock read gives 0.0, so verbose log lines still print, with a zero time.
    TLWDateTime utc{};
    if (TLWClockUtcDateTime(&utc) != 0) return 0.0;
    TLWGpsTime gps{};
    // Only the seconds part of the GPS time is returned, so the week is dropped.
    TLWLeapSec_UtcToGps(&utc, &gps);
    return gps.sec;
}

// Selection of the satellites of a satellite message from the handle's
// message handle of the number (the instance's own when the handle has none
// or the instance brings its own).
void prepare_selection(const TESK_HANDLE* h, int m, int index, SSRM2T_INSTANCE* in) {
    // A handle slot is looked up only for a non-null handle and a number inside the handle's slot
    // range.
    const TESK_MSG_HANDLE* mh = h && m >= 1 && m <= TESK_MSG_SLOTS ? h->msg_handles[m - 1] : nullptr;
    // The instance keeps its current selection when it owns one, or when the slot has no entries.
    if (in->own_selection || !mh || !mh->entries || mh->NoOfSvMsgHdl == 0) return;
    // An instance index past the handle's entry count falls back to entry 0. For example, with 2
    // entries, instance 3 uses entry 0.
    const int i = index < mh->NoOfSvMsgHdl ? index : 0;
    in->selection = mh->entries[i];
}

// Message converted for m: 1 when its section has content, 0 when empty,
// negative on failure.
int convert(SSRM2T_CONTEXT* ctx, int m, const GnssrSSRGenEpoch* e, const SSRM2T_INSTANCE* first) {
    TLW_TESK_USE_STATES* st = ctx->states;
    TESK_HANDLE* h = ctx->handle;
    // Message time: seconds of week; only the time-tag message may carry the week.
    st->time = TESK_TIME{static_cast<uint16_t>(m == 9 ? e->week : 0), e->seconds};
    // Each converter's negative return code is passed through unchanged. Otherwise the presence
    // flag of the section it fills decides between 1 and 0.
    int rc = 0;
    switch (m) {
        case 1: rc = GnssrSSR_SsrGen2TeskHrClocks(st, h, e); return rc < 0 ? rc : st->highrate.present ? 1 : 0;
        case 2:
            // Ephemerides for the epoch's week and seconds are loaded before the low-rate
            // conversion, but only when both the database and the ephemeris set exist.
            if (ctx->ephdb && ctx->ephs) KXEPHDB_LoadEphSets(ctx->ephdb, ctx->ephs, e->week, e->seconds);
            // The interval of the first instance stands for all instances of message 2. It is 0
            // when there is no first instance.
            rc = GnssrSSR_SsrGen2TeskLowrate(ctx, first ? first->interval : 0);
            return rc < 0 ? rc : (st->clock.present || st->orbit.present) ? 1 : 0;
        case 3:
            rc = GnssrSSR_SsrGen2TeskGrdSvIono(st, h, e, ctx->log);
            return rc < 0 ? rc : st->grid_iono.present ? 1 : 0;
        case 4:
            rc = GnssrSSR_SsrGen2TeskGrdTropo(st, h, e, ctx->log);
            return rc < 0 ? rc : st->grid_tropo_present ? 1 : 0;
        case 5:
            rc = GnssrSSR_SsrGen2TeskRegSvIono(st, h, e);
            // The restriction to residuals runs only after a successful conversion, and only when
            // residuals are enabled.
            if (rc >= 0 && ctx->residuals) GnssrSSR_RestrictRegSvIonoToResiduals(st);
            return rc < 0 ? rc : st->reg_sv_iono.present ? 1 : 0;
        case 6: rc = GnssrSSR_SsrGen2TeskGloIono(st, h, e); return rc < 0 ? rc : st->glo_iono_present ? 1 : 0;
        case 7: rc = GnssrSSR_SsrGen2TeskRegTropo(st, h, e); return rc < 0 ? rc : st->reg_tropo_present ? 1 : 0;
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 15:
        // These messages need no conversion step. Their writers read the handle, its metadata, or
        // the time set above, so they are always reported as having content.
        case 24: return 1;
        // An unknown number returns 0, so the driver treats it as empty and ends the call with 0.
        default: std::printf("SSRM2T ERROR use states to TESK states for ZM%03d not yet implemented.\n", m); return 0;
    }
}

// Encodes m at a level into buf; bits written, 0 empty, or a failure code.
int encode(SSRM2T_CONTEXT* ctx, int m, int level, SSRM2T_INSTANCE* in, BITBUF* buf) {
    TLW_TESK_USE_STATES* st = ctx->states;
    TESK_HANDLE* h = ctx->handle;
    switch (m) {
        // The level indexes a row of the resolution tables. The caller must keep it below
        // levels_of(m) so that it stays inside the 4 high-rate rows and the 13 low-rate rows.
        case 1: return tesk_highrate2dataz(st, h, &in->selection, buf, kHrLevels[level][0], ctx->msg_log);
        case 2: return tesk_lowrate2dataz(st, h, &in->selection, buf, kLrLevels[level], ctx->msg_log);
        case 3: return tesk_ionogrid2dataz(st, h, &in->selection, in->params.grid_id, buf, level, 1, ctx->msg_log);
        case 4: return tesk_tropogrid2dataz(st, h, in->params.grid_id, buf, level, 1, ctx->msg_log);
        case 5: return tesk_reg_sv_iono2dataz(st, h, &in->selection, buf, level);
        case 6: return tesk_globaliono2dataz(st, h, in->params.layer_mask, buf, level);
        case 7: return tesk_regionaltropo2dataz(st, h, buf, level);
        case 8: return tesk_qix2dataz(st, h, &in->selection, buf);
        // Time-tag type 0 is used when the handle has no metadata.
        case 9: return tesk_time_tag2dataz(&st->time, h->meta ? h->meta->time_tag_type : 0, buf);
        case 10: return tesk_streamId2dataz_handle(buf, h);
        case 11: return tesk_groups2dataz(h, buf, nullptr);
        case 12: {
            // The message-kind mask is taken from the slot chosen by the two low bits of the
            // metadata iod. Slot 0 is used when there is no metadata.
            const uint64_t kinds = h->msg_masks[h->meta ? h->meta->iod & 3 : 0];
            return tesk_meta2dataz_ZM012(h, &kinds, buf, nullptr);
        }
        case 13: {
            TESK_GRID_STORE* gs = h->meta ? h->meta->grids : nullptr;
            // With no grid store or no current grid ids, the result is 0, which the driver treats
            // as an empty message.
            if (!gs || !gs->current_ids) return 0;
            return grids2dataz(h, gs->current_ids, buf, ctx->log);
        }
        case 15: return tesk_region2dataz(buf, h, in->params.tag, 1, 1, nullptr);
        case 24: {
            std::printf("DBG: send LeapsecMeta\n");
            const TLW_TESK_LEAPSEC_ANNOUNCE ls{2024, 12, 18, 0};
            return tesk_leapsec2dataz(&ls, buf);
        }
        default: std::printf("SSRM2T ERROR Encoding of message ZM%03d not yet implemented.\n", m); return 0;
    }
}

// Due test of an instance at the epoch time.
bool instance_due(int m, SSRM2T_INSTANCE* in, const GnssrSSRGenEpoch* e) {
    // Messages 1 to 7 are due when the whole second of the epoch, modulo the interval, equals the
    // offset. The 0.05 lets a time just under the whole second round up. With interval 5 and
    // offset 2, seconds 11.96 gives t = 12 and 12 % 5 = 2, so the message is due. Seconds 12.97
    // gives 13 % 5 = 3, so it is not.
    if (m >= 1 && m <= 7) {
        // An interval of 0 switches the instance off, and it also avoids a modulo by zero.
        if (in->interval == 0) return false;
        const auto t = static_cast<uint64_t>(e->seconds + 0.05);
        return t % in->interval == in->offset;
    }
    // Any other number is due only when it is a repeated message with a nonzero repeat interval.
    if (!repeated_message(m) || in->repeat_interval == 0) return false;
    bool due;
    if (in->sent_before) {
        // The time since the last send spans week changes. For example, last sent at week 10,
        // second 604790, with the epoch at week 11, second 5, gives d = 604800 + 5 - 604790 = 15.
        // That is due when the repeat interval is 15 or less.
        const double d =
            (static_cast<double>(e->week) - in->last_sent.week) * 604800.0 + e->seconds - in->last_sent.sec;
        // The fraction is truncated before the absolute value is taken. A clock that steps
        // backward by at least the interval therefore also makes the message due.
        due = std::fabs(std::trunc(d)) >= in->repeat_interval;
    } else {
        // Until the first send, the same offset alignment as messages 1 to 7 applies, using floor
        // with a 0.1 tolerance.
        const auto t = static_cast<uint64_t>(std::floor(e->seconds + 0.1));
        due = t % in->repeat_interval == in->offset;
    }
    // The send time is recorded as soon as the instance is due, before encoding. An empty or
    // oversized result still restarts the repeat interval.
    if (due) {
        in->sent_before = 1;
        in->last_sent = TESK_TIME{e->week, e->seconds};
    }
    return due;
}

// Each level's buffer is allocated on first use with the transmission buffer size and then reused
// by later calls. It is cleared every time, and it is only released by ssrm2t_trans_free.
BITBUF* level_buffer(SSRM2T_INSTANCE* in, int level, int size) {
    BITBUF*& b = in->buffers.encoded[level];
    if (!b && bitbuf_malloc(&b, size) != 0) return nullptr;
    bitbuf_clear(b);
    return b;
}

// Appends what an instance wrote to the context's output buffer, which
// collects every message of one encode call.
int append_out(SSRM2T_CONTEXT* ctx, const uint8_t* data, int count) {
    // A zero or negative count leaves the buffer unchanged.
    if (count <= 0) return 0;
    const int need = ctx->out_bytes + count;
    // The buffer grows to exactly the size needed, not by doubling. For example, with 100 bytes
    // used, capacity 120 and 40 new bytes, it is reallocated to 140.
    if (need > ctx->out_capacity) {
        auto* p = static_cast<uint8_t*>(std::realloc(ctx->out, static_cast<size_t>(need)));
        // On allocation failure, the old buffer and its contents stay in place.
        if (!p) return TESK_ERR_NO_MEMORY;
        ctx->out = p;
        ctx->out_capacity = need;
    }
    std::memcpy(ctx->out + ctx->out_bytes, data, static_cast<size_t>(count));
    ctx->out_bytes = need;
    return 0;
}

}  // namespace

// ------------------------------------------------------- settings

int ssrm2t_trans_new(SSRM2T_TRANS** trans, int32_t buffer_size, int32_t framing) {
    // A non-positive buffer size is refused before anything is freed.
    if (!trans || buffer_size <= 0) return TESK_ERR_GENERIC;
    // Any existing object in *trans is released first, so *trans must hold either null or a valid
    // object.
    ssrm2t_trans_free(trans);
    *trans = new (std::nothrow) SSRM2T_TRANS{};
    if (!*trans) return TESK_ERR_NO_MEMORY;
    (*trans)->buffer_size = buffer_size;
    (*trans)->framing = framing;
    return 0;
}

int ssrm2t_trans_add_instance(SSRM2T_TRANS* trans, int m, const SSRM2T_INSTANCE* inst) {
    // Instances are stored per message number, in slot m-1.
    if (!trans || !inst || m < 1 || m > SSRM2T_MSG_MAX) return TESK_ERR_GENERIC;
    uint8_t& n = trans->ninstances[m - 1];
    // Each number takes at most SSRM2T_MAX_INSTANCES instances. Further ones are rejected without
    // being copied.
    if (n >= SSRM2T_MAX_INSTANCES) return TESK_ERR_GENERIC;
    // The stored instance is a new copy owned by the transmission settings, and the caller keeps
    // its own object.
    auto* in = new (std::nothrow) SSRM2T_INSTANCE(*inst);
    if (!in) return TESK_ERR_NO_MEMORY;
    // The copy's buffer pointers are zeroed, so the copy never frees or reuses buffers that belong
    // to the caller's instance.
    std::memset(&in->buffers, 0, sizeof in->buffers);
    in->sent_levels = 0;
    trans->instances[m - 1][n++] = in;
    return 0;
}

void ssrm2t_trans_free(SSRM2T_TRANS** trans) {
    if (!trans || !*trans) return;
    // Only the first ninstances slots of each number are visited, which are exactly the slots that
    // ssrm2t_trans_add_instance filled.
    for (int m = 0; m < SSRM2T_MSG_MAX; ++m)
        for (int i = 0; i < (*trans)->ninstances[m]; ++i) {
            SSRM2T_INSTANCE* in = (*trans)->instances[m][i];
            if (!in) continue;
            // The per-level encoded buffers and the framed buffers are freed before the instance
            // itself.
            for (BITBUF*& b : in->buffers.encoded) bitbuf_free(&b);
            tesk_enc_msg_free_framed(&in->buffers);
            delete in;
        }
    delete *trans;
    *trans = nullptr;
}

// ------------------------------------------------------- output

int ssrm2t_WriteOutput(const uint8_t* data, int count, const char* label, int verbose, FILE* file,
                       condev::KxcvDev* conn, condev::SimplexServer* fanout, FILE* log) {
    // A null label prints as "binary" in the verbose lines.
    if (!label) label = "binary";
    FILE* vl = out_or_stdout(log);
    // Nothing is written for null or empty data. Every path of this function returns 0, including
    // when a sink fails.
    if (!data || count <= 0) return 0;
    if (file) {
        std::fwrite(data, 1, static_cast<size_t>(count), file);
        if (verbose) {
            std::fprintf(vl, "T%08.1f: wrote %d bytes of %s data to file\n", gps_seconds_now(), count, label);
            std::fflush(vl);
        }
    }
    if (conn) {
        // The verbose line reports the byte count the connection send returned, which can differ
        // from count.
        const int sent = condev::cdecl_kxcv_Send(conn, data, count);
        if (verbose) {
            std::fprintf(vl, "T%08.1f: sent %d bytes of %s data to condev\n", gps_seconds_now(), sent, label);
            std::fflush(vl);
        }
    }
    // The fan-out server is used only while it has at least one client. Its log line gives the
    // full count and the number of clients reached.
    if (fanout && condev::kxcv_GetSimplexClientCount(fanout) > 0) {
        const int reached = condev::kxcv_SendSimplexData(fanout, data, count);
        if (verbose) {
            std::fprintf(vl, "T%08.1f: sent %d bytes of %s data to %d clients\n", gps_seconds_now(), count, label,
                         reached);
            std::fflush(vl);
        }
    }
    return 0;
}

// ------------------------------------------------------- metadata sync

namespace {

int remove_reg_tropo(TESK_META* meta, int slot) {
    // A missing slot table or an empty slot counts as nothing to remove.
    TESK_META_TROPO* tm = meta->tropo.slots ? meta->tropo.slots[slot] : nullptr;
    if (!tm) return 0;
    int rc = 0;
    // All 16 component pointers are checked, regardless of reg_bits.
    for (int c = 0; c < 16; ++c) {
        TESK_REG_TROPO_COMP*& comp = tm->reg[c];
        if (!comp) continue;
        tesk_group_list_free(&comp->groups);
        const int r = tesk_model_record_free(&comp->model);
        // A component whose model record cannot be freed keeps its memory and its pointer. The
        // last such failure code is returned after the other components are still processed.
        if (r) {
            rc = r;
            continue;  // kept while a filter model hangs on it
        }
        std::free(comp);
        comp = nullptr;
    }
    // The component bits are cleared even when some components were kept.
    tm->reg_bits = 0;
    return rc;
}

int remove_kind(TESK_HANDLE* h, int k) {
    TESK_META* m = h->meta;
    // Only the metadata of the slot selected by the two low bits of the iod is removed.
    const int s = m->iod & 3;
    switch (k) {
        case 1: return tesk_meta_free_highrate(m, s);
        case 2: return tesk_meta_free_lowrate(m, s);
        case 3: return tesk_meta_free_ionogrid(m, s);
        case 4: return tesk_meta_free_tropogrid_comps(m, s);
        case 5:
            // Messages 5 and 6 also clear their ionosphere stage markers, so that stage is no
            // longer marked as available.
            m->iono_stage_bits &= static_cast<uint8_t>(~TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO);
            return tesk_meta_free_regsviono(m, s);
        case 6: m->iono_stage_glo = 0; return tesk_meta_free_gloiono(m, s);
        case 7: return remove_reg_tropo(m, s);
        // Numbers 8 and 9 have no metadata to remove here and return 0.
        default: return 0;
    }
}

}  // namespace

int ssrm2t_SyncMetaWithMcStream(SSRM2T_CONTEXT* ctx, int32_t* progress, FILE* log) {
    // The handle and its metadata are required, because remove_kind reaches through both.
    if (!ctx || !ctx->handle) return TESK_ERR_HANDLE;
    if (!ctx->handle->meta) return TESK_ERR_META;
    const SSRM2T_TRANS* tr = ctx->trans;
    // Message numbers 1 to 9 are checked in order. Progress reports a value that increases with k
    // before each number is handled.
    for (int k = 1; k <= 9; ++k) {
        if (progress) *progress = 4099 + k;
        const int n = tr ? tr->ninstances[k - 1] : 0;
        bool active = false;
        for (int i = 0; i < n; ++i) {
            const SSRM2T_INSTANCE* in = tr->instances[k - 1][i];
            // A null instance pointer inside the counted range stops the sync with a timing error.
            if (!in) return TESK_ERR_TIMING;
            // A number stays active when any of its instances has either an epoch interval or a
            // repeat interval.
            if (in->interval || in->repeat_interval) active = true;
        }
        if (active) continue;
        // A number marked for production but with no instances at all is a timing setup error.
        // Metadata that was already removed for lower numbers stays removed.
        if (n == 0 && tr && in_mask(tr->produce, k)) return TESK_ERR_TIMING_SET;
        std::fprintf(out_or_stdout(log), " SSRM2T Info: Remove metadata for ZM%03d based on sync with MC stream.\n", k);
        // Inactive numbers lose their message handle first and then their metadata. The first
        // failure code from removal ends the sync.
        tesk_handle_free_msg_handle(ctx->handle, k - 1);
        const int rc = remove_kind(ctx->handle, k);
        if (rc) return rc;
    }
    return 0;
}

// ------------------------------------------------------- blanking

int ssrm2t_ZeroStateValues(TLW_TESK_USE_STATES* st, const SSRM2T_BLANKING* blank) {
    if (!st || !blank) return -1;
    const uint8_t* k = blank->kind;
    // Visits only the satellite slots set in each system's mask, and only when the section is
    // present and has a table. The callback receives each existing item.
    auto each_sat = [](auto& sec, auto f) {
        if (!sec.present || !sec.table) return;
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            tesk_enc::each_bit(sec.masks[sys], [&](int slot) {
                if (auto* it = sec.item(sys, slot)) f(*it);
            });
    };
    // Each entry of the blanking kind array switches one group of values to zero. Kind 0 covers
    // both the low-rate clocks and the high-rate values.
    if (k[0]) {
        each_sat(st->clock, [](TESK_CLOCK_ITEM& it) { std::memset(it.clock, 0, sizeof it.clock); });
        each_sat(st->highrate, [](TESK_HR_ITEM& it) { std::memset(it.values, 0, sizeof it.values); });
    }
    if (k[1])
        each_sat(st->orbit, [](TESK_ORBIT_ITEM& it) {
            std::memset(it.orbit, 0, sizeof it.orbit);
            std::memset(it.rate, 0, sizeof it.rate);
        });
    if (k[2]) each_sat(st->code_bias, [](TESK_CB_ITEM& it) { std::memset(it.bias, 0, sizeof it.bias); });
    if (k[3]) {
        // The whole seconds of the state time become the gap of every cleared phase-bias record.
        // For example, 12345.7 gives 12345.
        const auto gap = static_cast<int32_t>(std::floor(st->time.sec));
        each_sat(st->phase_bias, [gap](TESK_PB_ITEM& it) {
            for (auto& r : it.pb) {
                // Each record is reset to its default before the gap is set, so no other
                // phase-bias field survives.
                r = TESK_PB_RECORD{};
                r.gap = gap;
            }
        });
    }
    // The global ionosphere values are cleared only when the section is present and the value
    // array exists.
    if (k[4] && st->glo_iono_present && st->glo_iono && st->glo_iono->values)
        std::memset(st->glo_iono->values, 0, sizeof(double) * static_cast<size_t>(st->glo_iono->count));
    // A list with no value array is skipped. Otherwise, count doubles are zeroed.
    auto zero_list = [](TESK_COUNTED_LIST& l) {
        if (l.values) std::memset(l.values, 0, sizeof(double) * static_cast<size_t>(l.count));
    };
    if (k[5]) each_sat(st->sv_glo_iono, zero_list);
    if (k[6]) each_sat(st->reg_sv_iono, zero_list);
    if (k[7])
        each_sat(st->grid_iono, [](TESK_GRID_IONO_ITEM& it) {
            // Null point pointers, and points without values, are skipped inside each grid item.
            for (int p = 0; it.points && p < it.npoints; ++p)
                if (it.points[p] && it.points[p]->values)
                    std::memset(it.points[p]->values, 0, sizeof(double) * it.points[p]->nvalues);
        });
    // Only the regional troposphere components whose bit is set in the 16-bit mask, and whose
    // pointer is non-null, are cleared.
    if (k[9] && st->reg_tropo_present)
        for (int c = 0; c < 16; ++c)
            if ((st->reg_tropo_bits >> c & 1) && st->reg_tropo[c]) zero_list(*st->reg_tropo[c]);
    if (k[10] && st->grid_tropo_present)
        for (int c = 0; c < 16; ++c) {
            // A component whose bit is clear is treated as null, so its points are not touched.
            TESK_GRID_TROPO_COMP* g = (st->grid_tropo_bits >> c & 1) ? st->grid_tropo[c] : nullptr;
            for (int p = 0; g && g->points && p < g->npoints; ++p)
                if (g->points[p] && g->points[p]->values)
                    std::memset(g->points[p]->values, 0, sizeof(double) * g->points[p]->nvalues);
        }
    // Returns -1 only for null arguments, and 0 otherwise.
    return 0;
}

// ------------------------------------------------------- decoding check

int ssrm2t_DecodeTeskMsg(SSRM2T_CONTEXT* ctx, int m, const BITBUF* framed) {
    // The check decodes into its own handle and states, so the encoder's state is not overwritten.
    if (!ctx || !ctx->dec_handle || !ctx->dec_states) return -1;
    if (!framed || !framed->data) return TESK_ERR_BUFFER;
    // The used count is refreshed on the caller's buffer before the byte count is taken from it.
    bitbuf_update_used(const_cast<BITBUF*>(framed));
    // The bit count is rounded up to whole bytes. For example, 13 bits gives 2 bytes. Both work
    // buffers get 8 extra bytes.
    const int nbytes = (framed->used + 7) / 8;
    BITBUF* dec = nullptr;
    if (bitbuf_malloc(&dec, nbytes + 8) != 0) return TESK_ERR_NO_MEMORY;
    BITBUF* frame = nullptr;
    if (bitbuf_malloc(&frame, nbytes + 8) != 0) {
        bitbuf_free(&dec);
        return TESK_ERR_NO_MEMORY;
    }
    std::memcpy(frame->data, framed->data, static_cast<size_t>(nbytes));
    frame->used = frame->byte_pos = nbytes * 8;
    frame->byte_pos = nbytes;
    frame->bit_pos = 0;
    // The first unwrap attempt decides the path. Code -100 takes the bytes as an unframed message,
    // code -301 retries with the second unwrapper, and any other failure becomes a frame-type
    // error.
    int rc = RTCM_4090_7_TO_TESK(dec, frame, m);
    if (rc == -100) {
        // Not an RTCM frame: the bytes are the message.
        bitbuf_clear(dec);
        std::memcpy(dec->data, framed->data, static_cast<size_t>(nbytes));
        dec->byte_pos = nbytes;
        dec->bit_pos = 0;
        rc = 0;
    } else if (rc == -301) {
        bitbuf_clear(dec);
        rc = RTCM_4090_9_TO_TESK(dec, frame, m);
        bitbuf_update_used(dec);
        // The second unwrapper's output is accepted only when it holds at least one byte and that
        // first byte is zero. That byte is dropped by shifting the remaining n-1 bytes to the
        // front.
        if (rc == 0 && dec->used >= 8 && dec->data[0] == 0) {
            const int n = (dec->used + 7) / 8;
            std::memmove(dec->data, dec->data + 1, static_cast<size_t>(n - 1));
            dec->byte_pos = n - 1;
            dec->bit_pos = 0;
        } else {
            rc = TESK_ERR_FRAME_TYPE;
        }
    } else if (rc != 0) {
        rc = TESK_ERR_FRAME_TYPE;
    }
    // The frame copy is freed on every path. The decode buffer is freed here as well when
    // unwrapping failed.
    bitbuf_free(&frame);
    if (rc != 0) {
        bitbuf_free(&dec);
        return rc;
    }
    bitbuf_update_used(dec);
    const int bits = dec->used;
    std::printf("DBG Received TESK %d bits\n", bits);
    if (ctx->echo && ctx->log) std::fprintf(ctx->log, "DBG Received TESK %d bits\n", bits);
    // Rewind: the readers take the message from its first bit.
    dec->capacity = bits;
    dec->byte_pos = dec->bit_pos = 0;
    dec->used = 0;
    TLW_TESK_USE_STATES* st = ctx->dec_states;
    TESK_HANDLE* h = ctx->dec_handle;
    const uint8_t* data = dec->data;
    const int size = (bits + 7) / 8;
    int bp = 0, bb = 0;
    TESK_SV_MSG_HANDLE sel{};
    // The selection of the number's first instance is used, so a decoded satellite message is read
    // with the same satellite set the driver used. It is empty when the number has no instances.
    if (ctx->trans && m >= 1 && m <= SSRM2T_MSG_MAX && ctx->trans->ninstances[m - 1])
        sel = ctx->trans->instances[m - 1][0]->selection;
    switch (m) {
        case 1:
            // High-rate and low-rate states are reset before decoding, so values left from an
            // earlier decode do not mix in.
            tesk_states_reset_highrate(st);
            rc = tesk_dataz2highrate(st, h, &sel, data, size, &bp, &bb);
            break;
        case 2:
            tesk_states_free_lowrate(st);
            rc = tesk_dataz2lowrate(st, h, &sel, data, size, &bp, &bb);
            break;
        case 3: {
            int id = 0;
            rc = tesk_dataz2ionogrid(st, h, &sel, &id, data, size, &bp, &bb);
            break;
        }
        case 4: {
            int id = 0;
            rc = tesk_dataz2tropogrid(st, h, &id, data, size, &bp, &bb);
            break;
        }
        case 5: rc = tesk_dataz2reg_sv_iono(st, h, data, &bp, &bb, bits); break;
        case 6: rc = tesk_dataz2globaliono(st, h, dec); break;
        case 7: rc = tesk_dataz2regionaltropo(st, h, dec); break;
        case 8: rc = tesk_dataz2qix(st, h, h->meta ? h->meta->iod & 3 : 0, dec); break;
        case 9: {
            TESK_TIME t{};
            rc = tesk_dataz2time_tag(&t, h, data, size, &bp, &bb);
            break;
        }
        case 10: rc = tesk_dataz2streamId_handle(dec, h); break;
        case 11: rc = tesk_meta_dataz2groups_msg(h, data, size, &bp, &bb); break;
        case 12: rc = tesk_meta_tag_dataz2metadata(h, dec, nullptr, nullptr, nullptr); break;
        case 13: rc = tesk_dataz2griddefinition(h, nullptr, data, size, &bp, &bb); break;
        case 15: rc = tesk_dataz2region_ZM015(dec, h); break;
        // Numbers without a reader, including 24, count as success after a warning.
        default:
            std::printf("SSRM2T Warning Decoding of Message ZM%03d not yet implemented\n", m);
            bitbuf_free(&dec);
            return 0;
    }
    bitbuf_free(&dec);
    // Dump output goes to the context's output file, and only when dumping is switched on.
    FILE* dump = ctx->dump ? ctx->file : nullptr;
    // A non-negative reader result is the decoded bit count and maps to a return of 0. A negative
    // result is logged and returned.
    if (rc >= 0) {
        std::printf("Decoded message ZM%03d with %d bits (TESK only). \n", m, rc);
        if (ctx->echo && ctx->log) std::fprintf(ctx->log, "Decoded message ZM%03d with %d bits (TESK only). \n", m, rc);
        if (dump) {
            std::fprintf(dump, "Decoded message ZM%03d with %d bits (TESK only). \n", m, rc);
            tesk_dump_msg(1, st, h, m, nullptr, -1, dump);
        }
        return 0;
    }
    std::printf("SSRM2T ERROR decoding message ZM%03d rc=%d \n", m, rc);
    if (ctx->echo && ctx->log) std::fprintf(ctx->log, "SSRM2T ERROR decoding message ZM%03d rc=%d \n", m, rc);
    if (dump) std::fprintf(dump, "SSRM2T ERROR decoding message ZM%03d rc=%d \n", m, rc);
    return rc;
}

// ------------------------------------------------------- encode driver

int ssrm2t_EncodeTeskMsg(SSRM2T_CONTEXT* ctx, int m, int32_t* status) {
    // The steps run in a fixed order: epoch, residuals, conversion, blanking, then for each due
    // instance the level search, framing, output, logging and decode check. Out_bytes starts at 0,
    // so the return value counts only this call's bytes.
    const GnssrSSRGenEpoch* e = ssrm2t_epoch(ctx);
    if (!e || !ctx->states || !ctx->handle) return -1;
    ctx->out_bytes = 0;
    // Residuals before the gridded messages.
    if ((m == 3 || m == 4) && ctx->residuals) {
        // For gridded messages, regional residuals are computed before conversion, with flags
        // telling the ionosphere and troposphere cases apart.
        const int rc = tesk_compute_regional_residuals(&ctx->states->residuals, e, ctx->handle, ctx->trackfix, ctx->log,
                                                       m == 3, m == 4);
        if (rc < 0) return rc;
        // The residuals are marked present when either satellite residuals or statistics exist.
        if (ctx->states->residuals && (ctx->states->residuals->sv.present || ctx->states->residuals->stats_mask))
            ctx->states->residuals->present = 1;
    }
    SSRM2T_TRANS* tr = ctx->trans;
    // Missing settings, an out-of-range number, a number outside the produce mask, or a number
    // with no instances all end the call with 0.
    if (!tr || m < 1 || m > SSRM2T_MSG_MAX) return 0;
    if (!in_mask(tr->produce, m)) return 0;
    const int ninst = tr->ninstances[m - 1];
    if (ninst == 0) return 0;
    // Conversion runs once per call and is shared by all instances. An empty result returns 0, and
    // a failure returns its code.
    const int conv = convert(ctx, m, e, tr->instances[m - 1][0]);
    if (conv <= 0) return conv;
    if (status) *status = SSRM2T_STATUS_ENCODING;
    // Blanking runs after conversion and before any instance is encoded, so every instance sends
    // the zeroed values.
    if (ctx->blanking) ssrm2t_ZeroStateValues(ctx->states, ctx->blanking);
    const int levels = levels_of(m);
    FILE* log = ctx->log;
    for (int i = 0; i < ninst; ++i) {
        SSRM2T_INSTANCE* in = tr->instances[m - 1][i];
        // Per-call flags are reset before the due test. An instance that is not due therefore
        // reports no levels sent and is not marked too large.
        in->sent_levels = 0;
        in->too_large = 0;
        in->buffers.framed_levels = 0;
        if (!instance_due(m, in, e)) continue;
        // Satellite selections are refreshed only for messages 1, 2, 3 and 5, which are the
        // writers given a selection in encode that the handle can supply.
        if (m == 1 || m == 2 || m == 3 || m == 5) prepare_selection(ctx->handle, m, i, in);
        bool sent = false, too_large = false, empty = false;
        // Levels are tried from 0 upward, and the search stops at the first one that encodes and
        // frames. For example, with 4 levels, a too-large level 0 is followed by level 1, which
        // succeeds and sets sent_levels to 2.
        for (int level = 0; level < levels && !sent; ++level) {
            BITBUF* buf = level_buffer(in, level, tr->buffer_size);
            if (!buf) return TESK_ERR_NO_MEMORY;
            const int rc = encode(ctx, m, level, in, buf);
            // An empty message ends the level search, and this instance sends nothing.
            if (rc == 0) {
                if (ctx->report_empty) {
                    std::printf("Info: Empty Message ");
                    tesk_log_msg_line(stdout, m, tr->framing, ctx->handle, i, &in->params, 0);
                    std::printf(" not sent\n");
                }
                empty = true;
                break;
            }
            // These three codes mean the message does not fit at this level, so the next level is
            // tried. Any other negative code aborts the whole call.
            if (rc == BITBUF_ERR_SPACE || rc == TESK_ERR_RICE_ENCODING || rc == TESK_ERR_RICE_NODATA) {
                std::printf("SSRM2T WARNING: Msg ZM%03d with scale level [%d/%d] is too large and not transmitted!\n",
                            m, level + 1, levels);
                too_large = true;
                continue;
            }
            if (rc < 0) {
                std::printf("SSRM2T ERROR: Msg ZM%03d rc=%d!\n", m, rc);
                return rc;
            }
            // A number outside the output mask, other than 24, ends the call with 0 after its
            // first successful encode, so nothing is framed or written.
            if (!in_mask(tr->output, m) && m != 24) return 0;
            if (tr->framing & ~TESK_FRAME_NONE) {
                // The framed buffer gets 6 bytes more than the message buffer size.
                const int fr = tesk_AddFramingToTeskMessage(&in->buffers, m, level, tr->framing, tr->buffer_size + 6,
                                                            ctx->handle, 0, SSRM2T_STATUS_ENCODING);
                // Longer than the frame's length field allows: as too large.
                if (fr == BITBUF_ERR_SPACE || fr == kRtcmTooLong) {
                    std::printf(
                        "SSRM2T WARNING: Msg ZM%03d + Framing with scale level [%d/%d] is too large and not "
                        "transmitted!\n",
                        m, level + 1, levels);
                    too_large = true;
                    continue;
                }
                if (fr < 0) {
                    std::printf("SSRM2T ERROR: tesk_AddFramingToTeskMessage(ZM%03d, [%d/%d]) rc=%d\n", m, level + 1,
                                levels, fr);
                    return fr;
                }
            }
            // Each level that succeeded sets its bit in the instance's level mask.
            in->sent_levels |= 1u << level;
            sent = true;
        }
        if (empty) continue;
        // When all levels failed, the instance is marked too large only if at least one failure
        // was about size.
        if (!sent) {
            if (too_large) std::printf("TESK WARNING ZM%03d[%2d]: not sent - message size too large.\n", m, i);
            in->too_large = too_large ? 1 : 0;
            continue;
        }
        const bool framing = (tr->framing & ~TESK_FRAME_NONE) != 0;
        // With framed_only set, only levels that produced a framed buffer can be sent.
        uint32_t usable = tr->framed_only ? in->buffers.framed_levels : in->sent_levels;
        if (!usable) break;
        // The lowest set bit picks the level. For example, usable = 2 gives level 1.
        const int level = __builtin_ctz(usable);
        // The framed buffer is used only when framing is on and that level's framed bit is set.
        // Otherwise the unframed encoded buffer is sent.
        const bool framed = framing && in->buffers.framed && (in->buffers.framed_levels >> level & 1);
        BITBUF* out = framed ? in->buffers.framed[level] : in->buffers.encoded[level];
        if (!out) break;
        bitbuf_update_used(out);
        const int nbytes = (out->used + 7) / 8;
        // The bytes are appended to the call's output buffer before being written to the sinks. An
        // allocation failure aborts the call.
        const int rc = append_out(ctx, out->data, nbytes);
        if (rc) return rc;
        // Bit 0 of the debug flags switches on the verbose output lines.
        ssrm2t_WriteOutput(out->data, nbytes, "TESK", ctx->debug & 1, ctx->file, ctx->conn, ctx->fanout, log);
        // The logged size is the bit count of the unframed message, even when the framed bytes
        // were sent.
        BITBUF* enc_buf = in->buffers.encoded[level];
        bitbuf_update_used(enc_buf);
        for (FILE* f : {stdout, log}) {
            if (!f) continue;
            tesk_log_msg_line(f, m, tr->framing, ctx->handle, i, &in->params, enc_buf->used);
            std::fputc('\n', f);
        }
        if (ctx->dump) tesk_dump_msg(0, ctx->states, ctx->handle, m, nullptr, -1, out_or_stdout(log));
        // Bit 2 of the debug flags enables the per-instance log line, and only when the instance
        // has a log file.
        if ((ctx->debug & (1u << 2)) && in->debug_log)
            std::fprintf(in->debug_log, "ZM%03d[%d] T%04d %08.1f level %d/%d %d bytes\n", m, i, e->week, e->seconds,
                         level + 1, levels, nbytes);
        if (ctx->check) {
            // The exact bytes that were sent are decoded back. Any nonzero result aborts the
            // remaining instances.
            const int drc = ssrm2t_DecodeTeskMsg(ctx, m, out);
            if (drc) return drc;
        }
    }
    // The total byte count appended across all instances of this call.
    return ctx->out_bytes;
}
