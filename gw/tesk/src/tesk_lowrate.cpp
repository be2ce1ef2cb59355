// Low-rate corrections ZM002 and their metadata, the signal slots of the
// wire and the Rice-coded component values shared with ZM001.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// ------------------------------------------------------------ signal slots

namespace {

// Slots per system on the wire; one system's slot mask is a single 32-bit word.
constexpr int kSlots = 32;

// Band/attribute code of each wire slot per system; null: no signal.
// clang-format off
const char* const kSlotCodes[GNSS_SYS_COUNT][kSlots] = {
    // GPS
    {"1C", "1P", "1W", nullptr, nullptr, "2C", "2D", "2S", "2L", "2X", "2P", "2W", nullptr, nullptr, "5I", "5Q",
     "5X", "1S", "1L", "1X"},
    // GLONASS: slot 4 is signal index 2 of the second frequency
    {"1C", "1P", "2P", "2C", "2 ", nullptr, nullptr, nullptr, nullptr, nullptr, "3I", "3Q", "3X"},
    // Galileo
    {"1A", "1B", "1C", "1X", "1Z", "5I", "5Q", "5X", "7I", "7Q", "7X", "8I", "8Q", "8X", "6A", "6B", "6C", "6X", "6Z"},
    // SBAS
    {"1C", "5I", "5Q", "5X"},
    // QZSS
    {"1C", "1S", "1L", "2S", "2L", "2X", "5I", "5Q", "5X", "6S", "6L", "6X", "1X"},
    // BeiDou
    {"2I", "2Q", "2X", "6I", "6Q", "6X", "7I", "7Q", "7X", "1D", "1P", "1X", "1A", "1N", "5D", "5P", "5X", "7D", "7P",
     "7Z", "8D", "8P", "8X"},
    // NavIC
    {"9A", "9B", "9C", "9X", "5A", "5B", "5C", "5X"},
};
// clang-format on

struct SlotTables {
    // Maps a slot to its signal bit; -1 where the slot has no code or no matching signal.
    int8_t bit[GNSS_SYS_COUNT][kSlots];
    // Maps a signal bit back to its slot; -1 where no slot maps to that bit.
    int8_t slot[GNSS_SYS_COUNT][TESK_SIG_BITS];
};

// Looks up the two-character code across the system's frequencies and returns that frequency's
// offset plus the signal index, or -1 when the code is absent.
int code_bit(int sys, const char* code) {
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f)
        for (int g = 0; g < GNSS_SIG_COUNT[sys][f]; ++g)
            if (std::strncmp(GNSS_SIG_CODE[sys][f][g], code, 2) == 0) return GNSS_SIG_OFFSET[sys][f] + g;
    return -1;
}

const SlotTables& slot_tables() {
    // Built once, on first use, from kSlotCodes. Slots whose code is not found, or whose bit is
    // outside TESK_SIG_BITS, stay -1 in both tables.
    static const SlotTables t = [] {
        SlotTables x{};
        std::memset(x.bit, -1, sizeof x.bit);
        std::memset(x.slot, -1, sizeof x.slot);
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int k = 0; k < kSlots; ++k) {
                if (!kSlotCodes[s][k]) continue;
                const int b = code_bit(s, kSlotCodes[s][k]);
                if (b < 0 || b >= TESK_SIG_BITS) continue;
                x.bit[s][k] = static_cast<int8_t>(b);
                // If two slots mapped to one bit, the later slot would win in the inverse table.
                x.slot[s][b] = static_cast<int8_t>(k);
            }
        return x;
    }();
    return t;
}

}  // namespace

int tesk_sig_slot_bit(int sys, int slot) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT || slot < 0 || slot >= kSlots) return -1;
    return slot_tables().bit[sys][slot];
}

int tesk_sig_slot_of(int sys, int sig_bit) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT || sig_bit < 0 || sig_bit >= TESK_SIG_BITS) return -1;
    return slot_tables().slot[sys][sig_bit];
}

namespace tesk_detail {

// Splits a signal bit into frequency and index by taking the highest frequency whose offset is at
// or below bit. Returns false when the index exceeds that frequency's signal count or bit lies
// below every offset.
bool sig_of_bit(int sys, int bit, int* frq, int* sig) {
    for (int f = GNSS_FRQ_COUNT[sys] - 1; f >= 0; --f) {
        if (bit >= GNSS_SIG_OFFSET[sys][f]) {
            *frq = f;
            *sig = bit - GNSS_SIG_OFFSET[sys][f];
            return *sig < GNSS_SIG_COUNT[sys][f];
        }
    }
    return false;
}

// Lists the signal bits of mask in slot order, not bit order, and returns their count; bits needs
// room for kSlots entries.
int slot_signals(int sys, uint32_t mask, int8_t* bits) {
    int n = 0;
    for (int k = 0; k < kSlots; ++k) {
        const int b = slot_tables().bit[sys][k];
        if (b >= 0 && (mask >> b & 1)) bits[n++] = static_cast<int8_t>(b);
    }
    return n;
}

// Bit 15 - w of the 16-bit system mask announces wire system w. Each announced system is followed
// by one 32-bit slot word, with slot k at bit 31 - k. Example: system word 0x8000 and slot word
// 0x80000000 announce only slot 0 of wire system 0. Slots without a signal bit are dropped, and
// masks is cleared even if the read fails.
void read_signal_masks(Rd& rd, uint32_t* masks) {
    std::memset(masks, 0, sizeof(uint32_t) * GNSS_SYS_COUNT);
    const uint32_t sysmask = rd.u(16);
    for (int w = 0; w < GNSS_SYS_COUNT && rd.ok(); ++w) {
        if (!(sysmask >> (15 - w) & 1)) continue;
        const int sys = TESK_WIRE_SYS[w];
        const uint32_t slots = rd.u(kSlots);
        for (int k = 0; k < kSlots; ++k) {
            const int b = slot_tables().bit[sys][k];
            if (b >= 0 && (slots >> (kSlots - 1 - k) & 1)) masks[sys] |= 1u << b;
        }
    }
}

// Takes announced indexed by system number and sets bit 15 - w in wire order, the layout
// read_system_mask and read_signal_masks expect.
void write_system_mask(Wr& wr, const bool* announced) {
    uint32_t m = 0;
    for (int w = 0; w < GNSS_SYS_COUNT; ++w)
        if (announced[TESK_WIRE_SYS[w]]) m |= 1u << (15 - w);
    wr.u(16, m);
}

// The result is indexed by system number, not by wire position.
uint16_t read_system_mask(Rd& rd) {
    const uint32_t m = rd.u(16);
    uint16_t out = 0;
    for (int w = 0; w < GNSS_SYS_COUNT; ++w)
        if (m >> (15 - w) & 1) out |= static_cast<uint16_t>(1u << TESK_WIRE_SYS[w]);
    return out;
}

// Systems with an empty mask are left out of the system mask and get no slot word, matching
// read_signal_masks.
void write_signal_masks(Wr& wr, const uint32_t* masks) {
    bool announced[GNSS_SYS_COUNT];
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) announced[s] = masks[s] != 0;
    write_system_mask(wr, announced);
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!announced[sys]) continue;
        uint32_t slots = 0;
        for (int k = 0; k < kSlots; ++k) {
            const int b = slot_tables().bit[sys][k];
            if (b >= 0 && (masks[sys] >> b & 1)) slots |= 1u << (kSlots - 1 - k);
        }
        wr.u(kSlots, slots);
    }
}

// Number of satellites of sys in the current message.
int msg_sats(const TESK_SV_META* sv, int sys) { return __builtin_popcountll(sv->msg_masks[sys]); }

// Values one code-bias entry carries: satellites in the message times the entry's signals, summed
// over systems. Example: 8 satellites with 2 signals plus 5 with 3 signals give 31.
size_t entry_value_count(const uint64_t* masks, const uint32_t* signals) {
    int8_t bits[kSlots];
    size_t n = 0;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        if (signals[s]) n += static_cast<size_t>(__builtin_popcountll(masks[s])) * slot_signals(s, signals[s], bits);
    return n;
}

void put_rice_values(Wr& wr, const double* values, size_t n, const TESK_RICE_PARAMS* params, int exponent,
                     TESK_RICE_STATS* stats) {
    if (!wr.ok() || n == 0) return;
    BITBUF* b = wr.b;
    bitbuf_update_used(b);
    // capacity is compared as bits against size in bytes, and the smaller of the two, in bytes,
    // bounds the write. Example: size 100 and capacity 640 give a limit of 80 bytes; with 123 bits
    // used, room is 80 - 16 = 64 bytes.
    const int limit = b->capacity < b->size * 8 ? b->capacity / 8 : b->size;
    const int room = limit - (b->used + 7) / 8;
    wr.fail(tesk_rice_put_values(values, static_cast<int>(n), params, b->data, &b->byte_pos, &b->bit_pos, room,
                                 exponent, stats));
    bitbuf_update_used(b);
}

double* scratch_values(size_t n) {
    // One buffer per thread that only grows. The pointer stays valid until a larger request on the
    // same thread, and old contents are not cleared, so callers fill all n values.
    thread_local std::vector<double> v;
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace tesk_detail

int tesk_get_signal_masks(uint32_t* masks, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!masks) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    uint32_t got[GNSS_SYS_COUNT];
    read_signal_masks(rd, got);
    const int rc = rd.finish(byte_pos, bit_pos);
    // masks is written only when the whole read succeeds.
    if (rc >= 0) std::memcpy(masks, got, sizeof got);
    return rc;
}

int tesk_put_signal_masks(const uint32_t* masks, BITBUF* buf) {
    if (!masks) return TESK_ERR_GENERIC;
    Wr wr(buf);
    write_signal_masks(wr, masks);
    return wr.finish();
}

// ------------------------------------------------------- component values

int tesk_get_component_values(TESK_SV_META* sv, const TESK_RICE_BLOCK* block, const uint8_t* data, int size,
                              int* byte_pos, int* bit_pos) {
    if (!sv) return TESK_ERR_GENERIC;
    // values are cleared first, so satellites outside this message keep no earlier values.
    section_reset(sv->values);
    // Without a block, system groups or satellites, nothing is read and 0 is returned.
    if (!block || !block->sysgrps || sv->msg_count <= 0) return 0;
    Rd rd(data, size, byte_pos, bit_pos);
    double vals[GNSS_SAT_TOTAL];
    const int ncomp = block->ncomp > 3 ? 3 : block->ncomp;
    // Each component is sent as one array per system group, and a satellite's components
    // accumulate in sv->values. Example: 0.12 read for c = 0 and then 0.003 for c = 1 give {0.12,
    // 0.003, 0}.
    for (int c = 0; c < ncomp && rd.ok(); ++c) {
        for (int g = 0; g < block->nsysgrp && rd.ok(); ++g) {
            const TESK_RICE_SYSGROUP& grp = block->sysgrps[g];
            int n = 0;
            for (int s = 0; s < GNSS_SYS_COUNT; ++s)
                if (grp.systems >> s & 1) n += msg_sats(sv, s);
            // A group with no satellites in the message has no array on the wire.
            if (n == 0) continue;
            rd.rice(vals, n, &grp.params[c]);
            if (!rd.ok()) break;
            int i = 0;
            for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
                const int sys = TESK_WIRE_SYS[w];
                if (!(grp.systems >> sys & 1)) continue;
                for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k) {
                    if (!(sv->msg_masks[sys] >> k & 1)) continue;
                    const double v = vals[i++];
                    // No-data leaves this component unset. If c = 0 was no-data, a later component
                    // starts from zeros.
                    if (v == TESK_NODATA) continue;
                    double t[3] = {0, 0, 0};
                    if (c > 0)
                        if (const TESK_LR_VALUES* it = sv->values.item(sys, k)) std::memcpy(t, it->v, sizeof t);
                    t[c] = v;
                    const int rc = tesk_svmeta_set_lr_values(sv, sys, k, t);
                    if (rc) rd.fail(rc);
                }
            }
        }
    }
    return rd.finish(byte_pos, bit_pos);
}

// ------------------------------------------------------ low-rate metadata

namespace {

// Units and widths per component of each low-rate block; the metadata reader and writer share
// them.
constexpr double kClockUnits[3] = {1e-4, 1e-5, 1e-6};
constexpr int kClockWidths[3] = {10, 10, 10};
constexpr double kOrbitUnits[3] = {1e-4, 1e-4, 1e-4};
constexpr int kOrbitWidths[3] = {10, 8, 8};
constexpr double kRateUnits[3] = {1e-6, 1e-6, 1e-6};
constexpr int kRateWidths[3] = {10, 10, 10};
// Widest phase-bias gap exponent: the epoch gap 2^(B - 2) stays an int32.
constexpr uint32_t kMaxPbGap = 32;

// Does nothing once the reader has failed, so block reads can be chained without extra checks.
void read_rice_block(Rd& rd, TESK_RICE_BLOCK** block, const double* units, const int* widths) {
    if (!rd.ok()) return;
    const int rc = tesk_meta_dataz2rice_block(block, units, widths, rd.r.data, rd.size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) rd.fail(rc);
}

// Wire order: resolution, entry count, then each entry's signal masks and Rice parameter, then the
// reference signals, the phase-bias signals and the three phase-bias parameters.
// tesk_meta_lowrate2dataz writes the same order.
void read_bias_block(Rd& rd, TESK_LR_BIAS* b) {
    // Resolution comes in units of 1e-4: a code of 25 gives 0.0025.
    b->cb_resolution = rd.esc(11) * 1e-4;
    const uint32_t ncb = rd.esc_max(255, 2);
    if (!rd.ok()) return;
    if (ncb) {
        b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(ncb, sizeof(TESK_LR_BIAS::Entry)));
        if (!b->cb) return rd.fail(TESK_ERR_NO_MEMORY);
        b->ncb = static_cast<uint8_t>(ncb);
    }
    for (uint32_t j = 0; j < ncb && rd.ok(); ++j) {
        read_signal_masks(rd, b->cb[j].signals);
        b->cb[j].params.rice_k = static_cast<uint8_t>(rd.esc_max(255, 2));
        // Every entry shares the block's resolution.
        b->cb[j].params.resolution = b->cb_resolution;
    }
    read_signal_masks(rd, b->cb_ref);
    read_signal_masks(rd, b->pb_signals);
    b->pb_num = static_cast<uint8_t>(rd.esc_max(255, 5));
    b->pb_bits = static_cast<uint8_t>(rd.esc_max(255, 5));
    // Capped at kMaxPbGap, so read_phase_biases never shifts by 31 or more.
    b->pb_gap = static_cast<uint8_t>(rd.esc_max(kMaxPbGap, 5));
    if (!rd.ok()) return;
    // A phase-bias value is u(W): only 1..31 bits give a count of the record.
    bool any_pb = false;
    for (uint32_t m : b->pb_signals) any_pb |= m != 0;
    if (any_pb && (b->pb_bits < 1 || b->pb_bits > 31)) return rd.fail(TESK_ERR_VALUE_OUT_OF_BITS);
    // Scale of one phase-bias count: pb_num 1 with pb_bits 8 gives 1/256.
    b->pb_scale = std::ldexp(static_cast<double>(b->pb_num), -static_cast<int>(b->pb_bits));
}

}  // namespace

int tesk_meta_dataz2lowrate(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                            int* bit_pos) {
    // Unlike the high-rate metadata reader, this requires meta to exist already. Tag 1 starts with
    // the satellite message handles and tag 2 with a timing block; the rest of the layout is
    // shared.
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    int rc = tesk_meta_malloc_lowrate(handle->meta, slot);
    if (rc) return rc;
    TESK_META_LOWRATE* rec = handle->meta->lowrate.slots[slot];
    rec->iod = static_cast<uint8_t>(slot);
    Rd rd(data, size, byte_pos, bit_pos);
    if (tag == 1)
        rc = tesk_meta_dataz2sv_msg_handles(handle, 2, slot, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
    else
        rc = tesk_get_timing_block_raw(&rec->timing, 0, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
    if (rc < 0) return rc;
    const uint16_t systems = read_system_mask(rd);
    for (int w = 0; w < GNSS_SYS_COUNT; ++w) {
        const int sys = TESK_WIRE_SYS[w];
        // Each announced system gets a 4-bit IODE width; the widths of other systems are left
        // untouched.
        if (systems >> sys & 1) rec->iode_bits[sys] = static_cast<uint8_t>(rd.u(4));
    }
    rec->lr_esc = static_cast<uint8_t>(rd.esc_max(255, 2));
    read_rice_block(rd, &rec->clock, kClockUnits, kClockWidths);
    read_rice_block(rd, &rec->orbit, kOrbitUnits, kOrbitWidths);
    read_rice_block(rd, &rec->orbit_rate, kRateUnits, kRateWidths);
    if (rd.ok()) {
        // A bias record is always allocated, because the wire always carries a bias block.
        rec->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
        if (!rec->bias) rd.fail(TESK_ERR_NO_MEMORY);
    }
    if (rd.ok()) read_bias_block(rd, rec->bias);
    rec->sv_iono = static_cast<uint8_t>(rd.u(1));
    // Per-satellite ionosphere metadata is read only with tag 1.
    if (rd.ok() && rec->sv_iono && tag == 1) {
        rc = read_lowrate_sv_iono(handle, slot, rd);
        if (rc < 0) rd.fail(rc);
    }
    return rd.finish(byte_pos, bit_pos);
}

// ---------------------------------------------------------- ZM002 reader

int tesk_dataz2lowrate_header(uint8_t* iod, TESK_TIME* t, uint8_t* flag, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos) {
    // Reads number, IOD, flag and time tag. The outputs are written only on success, and the
    // positions only by rd.finish.
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t number = rd.esc(2, 1, 5);
    // ZM002 carries message number 1.
    if (rd.ok() && number != 1) return TESK_ERR_GENERIC;
    const uint32_t i = rd.esc(2, 2, 0);
    if (rd.ok() && i >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    const uint32_t f = rd.u(1);
    TESK_TIME tt{};
    if (rd.ok()) rd.fail(tesk_get_time_tag(2, &tt, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    if (iod) *iod = static_cast<uint8_t>(i);
    if (flag) *flag = static_cast<uint8_t>(f);
    if (t) *t = tt;
    return rc;
}

namespace {

// Each entry's values arrive as one Rice array in the order of each_entry_place. No-data values,
// and bits that do not split into a frequency and signal, are skipped.
void read_code_biases(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_SV_META* sv, const TESK_LR_BIAS* b) {
    for (int e = 0; e < b->ncb && rd.ok(); ++e) {
        const TESK_LR_BIAS::Entry& en = b->cb[e];
        const size_t n = entry_value_count(sv->msg_masks, en.signals);
        if (n == 0) continue;
        double* vals = scratch_values(n);
        rd.rice(vals, static_cast<int>(n), &en.params);
        if (!rd.ok()) return;
        size_t i = 0;
        each_entry_place(sv->msg_masks, en.signals, [&](int sys, int k, int bit) {
            const double v = vals[i++];
            int frq = 0, sig = 0;
            if (v != TESK_NODATA && sig_of_bit(sys, bit, &frq, &sig))
                tesk_states_set_code_bias(st, sys, k, frq, sig, v);
        });
    }
}

// Runs after the code biases. With exactly one reference signal, every satellite in the message
// gets bias 0 on it, which fills the no-data place the writer sends there. Two or more reference
// signals set nothing.
void set_reference_biases(TLW_TESK_USE_STATES* st, const TESK_SV_META* sv, const TESK_LR_BIAS* b) {
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        if (__builtin_popcount(b->cb_ref[s]) != 1) continue;
        int frq = 0, sig = 0;
        if (!sig_of_bit(s, __builtin_ctz(b->cb_ref[s]), &frq, &sig)) continue;
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k)
            if (sv->msg_masks[s] >> k & 1) tesk_states_set_code_bias(st, s, k, frq, sig, 0.0);
    }
}

// Per system in wire order, per satellite and per phase-bias signal: a presence bit, then for
// present records a W-bit count and a gap code in a one-step escape.
void read_phase_biases(Rd& rd, TLW_TESK_USE_STATES* st, const TESK_SV_META* sv, const TESK_LR_BIAS* b) {
    int8_t bits[kSlots];
    const int W = b->pb_bits;
    const int B = b->pb_gap;
    for (int w = 0; w < GNSS_SYS_COUNT && rd.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!b->pb_signals[sys] || !sv->msg_masks[sys]) continue;
        const int ns = slot_signals(sys, b->pb_signals[sys], bits);
        for (int k = 0; k < GNSS_SAT_COUNT[sys] && rd.ok(); ++k) {
            if (!(sv->msg_masks[sys] >> k & 1)) continue;
            for (int j = 0; j < ns && rd.ok(); ++j) {
                if (!rd.u(1)) continue;
                TESK_PB_RECORD pb{};
                pb.n = static_cast<int32_t>(rd.u(W));
                const uint32_t e = rd.esc(1);
                // A gap code at or above B - 1 gives gap 0 (never a negative shift).
                const int64_t shift = static_cast<int64_t>(B) - e - 2;
                pb.gap = shift >= 0 ? static_cast<int32_t>(1u << shift) : 0;
                pb.scale = b->pb_scale;
                pb.width = W;
                int frq = 0, sig = 0;
                // The record is read even when its bit does not map to a signal, which keeps the
                // bit position in step.
                if (rd.ok() && sig_of_bit(sys, bits[j], &frq, &sig))
                    tesk_states_set_phase_bias(st, sys, k, frq, sig, &pb);
            }
        }
    }
}

}  // namespace

// Wire order after the header: satellite selection, one orbit IOD per satellite, the clock, orbit
// and orbit-rate components, the biases, then the satellite ionosphere. Any failure resets the
// low-rate states and leaves sel untouched.
int tesk_dataz2lowrate_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int iod,
                            const TESK_TIME* t, int flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    // A failed message leaves no values of an earlier one behind.
    tesk_states_reset_lowrate(states);
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m->lowrate.slots) return TESK_ERR_META_LOWRATE;
    if (!m->groups_b) return TESK_ERR_META_LR_GROUPS;
    if (!m->groups_b_current) return TESK_ERR_META_LR_GROUP;
    if (iod < 0 || iod >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    if (!states || !t) return TESK_ERR_GENERIC;
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    if (TESK_MSG_HANDLE* mh = handle->msg_handles[12]) mh->lowrate_flag = static_cast<uint8_t>(flag);
    // Only the IOD just read keeps a low-rate time, so tesk_highrate_time_matches accepts only
    // high-rate messages that refer to this IOD.
    for (auto& lt : m->lr_time) lt.week = TESK_WEEK_NONE;
    states->time = *t;
    m->lr_time[iod] = *t;
    m->iod = static_cast<uint8_t>(iod);
    // Selects lowrate.current from the IOD set above, so md must be read after this call.
    tesk_meta_select_iod(handle);
    const TESK_META_LOWRATE* md = m->lowrate.current;
    if (!md) return TESK_ERR_META_LOWRATE;
    TESK_SV_META* sv = handle->sv_meta;

    Rd rd(data, size, byte_pos, bit_pos);
    TESK_SV_MSG_HANDLE got{};
    rd.fail(tesk_lowrate_selection_get(t, handle, &got, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
    // One IOD per satellite in sv->msg_masks, in wire system order, each with the width the
    // metadata gives its system.
    for (int w = 0; w < GNSS_SYS_COUNT && rd.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k)
            if (sv->msg_masks[sys] >> k & 1)
                tesk_states_set_orbit_iod(states, sys, k, static_cast<int32_t>(rd.u(md->iode_bits[sys])));
    }
    auto components = [&](const TESK_RICE_BLOCK* blk) {
        if (rd.ok()) rd.fail(tesk_get_component_values(sv, blk, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos));
        return rd.ok();
    };
    auto each_value = [&](auto fn) {
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k)
                if (sv->values.has(s, k)) fn(s, k, sv->values.item(s, k)->v);
    };
    // The clock is also stored in sv_meta together with the satellite's orbit IOD, read just
    // before, or 0 when there is no orbit item.
    if (components(md->clock))
        each_value([&](int s, int k, const double* v) {
            tesk_states_set_clock(states, s, k, v);
            const TESK_ORBIT_ITEM* o = states->orbit.item(s, k);
            tesk_svmeta_set_lr_clock(sv, s, k, o ? o->iod : 0, v);
        });
    if (components(md->orbit))
        each_value([&](int s, int k, const double* v) { tesk_states_set_orbit(states, s, k, v, nullptr); });
    // Rates are stored only for satellites that received an orbit.
    if (md->orbit_rate && components(md->orbit_rate))
        each_value([&](int s, int k, const double* v) {
            if (states->orbit.has(s, k)) tesk_states_set_orbit(states, s, k, nullptr, v);
        });
    if (md->bias && rd.ok()) {
        read_code_biases(rd, states, sv, md->bias);
        if (rd.ok()) set_reference_biases(states, sv, md->bias);
        read_phase_biases(rd, states, sv, md->bias);
    }
    if (rd.ok() && md->sv_iono) {
        const int rc = tesk_dataz2lowrate_sv_iono(states, handle, rd.r.data, size, &rd.r.byte_pos, &rd.r.bit_pos);
        if (rc < 0) rd.fail(rc);
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) {
        tesk_states_reset_lowrate(states);
        return rc;
    }
    // sel is written only on success.
    if (sel) *sel = got;
    return rc;
}

int tesk_dataz2lowrate(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                       int size, int* byte_pos, int* bit_pos) {
    // Positions advance in copies, so the caller's are written only when both header and body
    // succeed.
    int b = byte_pos ? *byte_pos : 0, bit = bit_pos ? *bit_pos : 0;
    uint8_t iod = 0, flag = 0;
    TESK_TIME t{};
    const int head = tesk_dataz2lowrate_header(&iod, &t, &flag, data, size, &b, &bit);
    if (head < 0) {
        // The body resets the states itself on failure, and this reset covers header failures, so
        // every failure leaves no earlier low-rate values.
        tesk_states_reset_lowrate(states);
        return head;
    }
    const int body = tesk_dataz2lowrate_body(states, handle, sel, iod, &t, flag, data, size, &b, &bit);
    if (body < 0) return body;
    if (byte_pos) *byte_pos = b;
    if (bit_pos) *bit_pos = bit;
    // Returns the sum of the header and body results.
    return head + body;
}

// ---------------------------------------------------------- ZM002 writer

namespace {

// IOD of the current low-rate metadata, or m->iod when none is current.
int lowrate_iod(const TESK_META* m) { return m->lowrate.current ? m->lowrate.current->iod : m->iod; }

int put_block(TESK_SV_META* sv, const TESK_RICE_BLOCK* blk, BITBUF* buf, int exponent, TESK_RICE_STATS* stats) {
    // A positive result from the array writer is folded to 0, so callers see only failures.
    const int rc = tesk_rice_put_group_arrays(sv, blk, stats, buf, exponent);
    return rc < 0 ? rc : 0;
}

// Code biases, one array per entry; each entry's Rice statistics go to its
// list of the statistics part when given (entries without values keep a
// zeroed record).
void write_code_biases(Wr& wr, const TLW_TESK_USE_STATES* st, const TESK_SV_META* sv, const TESK_LR_BIAS* b,
                       int exponent, TESK_STATS_LOWRATE* stats) {
    for (int e = 0; e < b->ncb && wr.ok(); ++e) {
        const TESK_LR_BIAS::Entry& en = b->cb[e];
        TESK_RICE_STATS* rs =
            stats && e < TESK_STATS_CB_ENTRIES ? tesk_stats_list_rice(&stats->code_bias[e], 1) : nullptr;
        const size_t n = entry_value_count(sv->msg_masks, en.signals);
        if (n == 0) continue;
        double* vals = scratch_values(n);
        size_t i = 0;
        each_entry_place(sv->msg_masks, en.signals, [&](int sys, int k, int bit) {
            // The reference signal has bias 0 by definition: its place carries
            // no data, which the reader then replaces by 0.
            const bool ref = __builtin_popcount(b->cb_ref[sys]) == 1 && (b->cb_ref[sys] >> bit & 1);
            const TESK_CB_ITEM* it = st->code_bias.item(sys, k);
            const bool have = !ref && it && st->code_bias.has(sys, k) && (it->sig_mask >> bit & 1);
            vals[i++] = have ? it->bias[bit] : TESK_NODATA;
        });
        put_rice_values(wr, vals, n, &en.params, exponent, rs);
    }
}

// Inverse of the reader's gap = 2^(B - 2 - e), so gaps round down to a power of two. Example with
// B = 10: gap 5 gives e = 6 and reads back as 4; any gap of 256 or more gives e = 0 and reads back
// as 256; gap 0 gives e = 9 and reads back as 0.
int gap_code(int32_t gap, int B) {
    int e;
    if (gap < 1)
        e = B - 1;
    else if (B >= 2 && B - 2 < 31 && gap < (1 << (B - 2)))
        e = B - 2 - static_cast<int>(std::floor(std::log2(static_cast<double>(gap))));
    else
        e = 0;
    return e < 0 ? 0 : e;
}

// Phase biases; the statistics part, when given, counts the biases sent and
// the places sent without one.
void write_phase_biases(Wr& wr, const TLW_TESK_USE_STATES* st, TESK_SV_META* sv, const TESK_LR_BIAS* b,
                        TESK_STATS_LOWRATE* stats) {
    int32_t sent = 0, absent = 0;
    int8_t bits[kSlots];
    for (int w = 0; w < GNSS_SYS_COUNT && wr.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        if (!b->pb_signals[sys] || !sv->msg_masks[sys]) continue;
        const int ns = slot_signals(sys, b->pb_signals[sys], bits);
        for (int k = 0; k < GNSS_SAT_COUNT[sys] && wr.ok(); ++k) {
            if (!(sv->msg_masks[sys] >> k & 1)) continue;
            const TESK_PB_ITEM* it = st->phase_bias.has(sys, k) ? st->phase_bias.item(sys, k) : nullptr;
            for (int j = 0; j < ns && wr.ok(); ++j) {
                // A missing satellite record or signal sends a single 0 bit, which the reader
                // skips.
                if (!it || !(it->sig_mask >> bits[j] & 1)) {
                    wr.u(1, 0);
                    ++absent;
                    continue;
                }
                ++sent;
                const TESK_PB_RECORD& pb = it->pb[bits[j]];
                wr.u(1, 1);
                wr.u(b->pb_bits, static_cast<uint32_t>(pb.n));
                wr.esc(gap_code(pb.gap, b->pb_gap), 1);
                int frq = 0, sig = 0;
                // Records that are sent are also stored in sv_meta.
                if (sig_of_bit(sys, bits[j], &frq, &sig)) tesk_svmeta_set_pb(sv, sys, k, frq, sig, &pb);
            }
        }
    }
    if (stats) {
        stats->pb_count = sent;
        stats->pb_absent = absent;
    }
}

}  // namespace

int tesk_lowrate2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                       const int* exponents, TESK_MSG_LOG* log) {
    // Writes the fields in the order tesk_dataz2lowrate reads them. A block absent from the
    // metadata writes nothing, and the reader's component read also reads nothing without a block.
    if (!handle || !handle->meta) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    const TESK_META_LOWRATE* md = m->lowrate.current;
    if (!md) return TESK_ERR_META_LOWRATE;
    if (!sel) return TESK_ERR_SV_MSG_HANDLE;
    // The reader takes one group bit per group of the current low-rate list:
    // a selection counting another number would read back shifted.
    if (sel->count != (m->groups_b_current ? m->groups_b_current->count : 0)) return TESK_ERR_META_GROUP;
    if (!states || !exponents) return TESK_ERR_GENERIC;
    if (!handle->sv_meta && tesk_handle_malloc_sv_meta(handle)) return TESK_ERR_NO_MEMORY;
    TESK_SV_META* sv = handle->sv_meta;
    TESK_STATS_LOWRATE* st = handle->stats ? handle->stats->lowrate : nullptr;
    Wr wr(buf);
    // Message number 1, the stream IOD and a flag of 0, as tesk_dataz2lowrate_header reads them.
    wr.esc(1, 2, 1, 5);
    wr.esc(handle->stream_iod, 2, 2, 0);
    wr.u(1, 0);
    if (wr.ok()) wr.fail(tesk_put_time_tag_buf(2, &states->time, buf));
    if (!wr.ok()) return wr.err;
    // As on the reading side, only the IOD being written keeps a low-rate time.
    for (auto& lt : m->lr_time) lt.week = TESK_WEEK_NONE;
    m->lr_time[lowrate_iod(m) & 3] = states->time;
    wr.fail(tesk_lowrate_selection_put(&states->time, handle, sel, states, buf));
    for (int w = 0; w < GNSS_SYS_COUNT && wr.ok(); ++w) {
        const int sys = TESK_WIRE_SYS[w];
        for (int k = 0; k < GNSS_SAT_COUNT[sys]; ++k) {
            if (!(sv->msg_masks[sys] >> k & 1)) continue;
            const TESK_ORBIT_ITEM* o = states->orbit.item(sys, k);
            // Satellites without an orbit item send IOD 0, in the width given for their system.
            wr.u(md->iode_bits[sys], o ? static_cast<uint32_t>(o->iod) : 0);
        }
    }
    // Each block refills sv->values from scratch, with only the satellites of the message for
    // which value_of returns true.
    auto fill = [&](auto value_of) {
        section_reset(sv->values);
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
                if (!(sv->msg_masks[s] >> k & 1)) continue;
                double v[3];
                if (value_of(s, k, v)) tesk_svmeta_set_lr_values(sv, s, k, v);
            }
    };
    if (md->clock && wr.ok()) {
        fill([&](int s, int k, double* v) {
            const TESK_CLOCK_ITEM* c = states->clock.has(s, k) ? states->clock.item(s, k) : nullptr;
            if (!c) return false;
            std::memcpy(v, c->clock, 3 * sizeof(double));
            double q[3];
            // sv_meta stores the clock quantized to the block's resolution, while sv->values keeps
            // the unquantized clock for the array writer.
            for (int j = 0; j < 3; ++j) q[j] = tesk_quantize_value(v[j], md->clock->resolution[j]);
            const TESK_ORBIT_ITEM* o = states->orbit.item(s, k);
            tesk_svmeta_set_lr_clock(sv, s, k, o ? o->iod : 0, q);
            return true;
        });
        wr.fail(put_block(sv, md->clock, buf, exponents[TESK_EXP_CLOCK], st ? st->clock : nullptr));
    }
    // Pass 0 sends the orbit and pass 1 the orbit rate, each with its own exponent and statistics.
    for (int r = 0; r < 2 && wr.ok(); ++r) {
        const TESK_RICE_BLOCK* blk = r == 0 ? md->orbit : md->orbit_rate;
        if (!blk) continue;
        fill([&](int s, int k, double* v) {
            const TESK_ORBIT_ITEM* o = states->orbit.has(s, k) ? states->orbit.item(s, k) : nullptr;
            if (!o) return false;
            std::memcpy(v, r == 0 ? o->orbit : o->rate, 3 * sizeof(double));
            return true;
        });
        wr.fail(put_block(sv, blk, buf, exponents[r == 0 ? TESK_EXP_ORBIT : TESK_EXP_ORBIT_RATE],
                          st ? (r == 0 ? st->orbit : st->orbit_rate) : nullptr));
    }
    if (md->bias && wr.ok()) {
        write_code_biases(wr, states, sv, md->bias, exponents[TESK_EXP_CODE_BIAS], st);
        write_phase_biases(wr, states, sv, md->bias, st);
    }
    if (wr.ok() && tesk_lowrate_has_sv_iono(handle))
        wr.fail(
            tesk_lowrate_sv_iono2dataz(states, handle, buf, exponents[TESK_EXP_SV_IONO], st ? st->sv_iono : nullptr));
    const int bits = wr.finish();
    if (bits < 0 || (!st && !log)) return bits;
    // Every satellite in the message counts as sent here.
    const int rc = st ? tesk_stats_note_satmsg(&st->group_bits, &st->epoch, &st->epoch_msg, &st->size, log,
                                               &states->time, sel->group_mask, bits, sv->msg_count, sv->msg_count)
                      : tesk_stats_note_satmsg(nullptr, nullptr, nullptr, nullptr, log, &states->time, sel->group_mask,
                                               bits, sv->msg_count, sv->msg_count);
    return rc ? rc : bits;
}

// ------------------------------------------------- low-rate metadata writer

int tesk_meta_lowrate2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    // Writes the current metadata. Tag 1 leads with the satellite message handles and tag 2 with
    // the timing block, as the reader expects.
    const TESK_META_LOWRATE* md = handle->meta->lowrate.current;
    if (!md) return TESK_ERR_META_LOWRATE;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    Wr wr(buf);
    if (tag == 1)
        wr.fail(tesk_meta_svmsghdl2dataz(handle, 2, buf));
    else if (wr.ok())
        wr.fail(tesk_put_timing_block(md->timing, 0, 0, buf));
    bool announced[GNSS_SYS_COUNT];
    // Systems with an IODE width of 0 are not announced, so their width is not sent.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) announced[s] = md->iode_bits[s] != 0;
    write_system_mask(wr, announced);
    for (int w = 0; w < GNSS_SYS_COUNT; ++w)
        if (announced[TESK_WIRE_SYS[w]]) wr.u(4, md->iode_bits[TESK_WIRE_SYS[w]]);
    wr.esc(md->lr_esc, 2);
    if (wr.ok()) wr.fail(tesk_meta_rice_block2dataz(md->clock, kClockUnits, kClockWidths, buf));
    if (wr.ok()) wr.fail(tesk_meta_rice_block2dataz(md->orbit, kOrbitUnits, kOrbitWidths, buf));
    if (wr.ok()) wr.fail(tesk_meta_rice_block2dataz(md->orbit_rate, kRateUnits, kRateWidths, buf));
    // The reader always expects a bias block: metadata without one sends an
    // empty block.
    static const TESK_LR_BIAS kNoBias{};
    const TESK_LR_BIAS* b = md->bias ? md->bias : &kNoBias;
    // Resolution goes back out in units of 1e-4, the inverse of the reader's esc(11) * 1e-4.
    wr.esc(tesk_quantize(b->cb_resolution, 1e-4), 11);
    wr.esc(b->ncb, 2);
    for (int e = 0; e < b->ncb && wr.ok(); ++e) {
        write_signal_masks(wr, b->cb[e].signals);
        wr.esc(b->cb[e].params.rice_k, 2);
    }
    write_signal_masks(wr, b->cb_ref);
    write_signal_masks(wr, b->pb_signals);
    wr.esc(b->pb_num, 5);
    wr.esc(b->pb_bits, 5);
    wr.esc(b->pb_gap, 5);
    // The satellite ionosphere metadata comes last, after the bias block.
    if (wr.ok()) wr.fail(tesk_meta_lowrate_sv_iono2dataz(handle, tag, buf));
    return wr.finish();
}
