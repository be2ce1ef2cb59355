// Text dumps of the metadata of message kinds 1 to 7, the dispatch of one
// message to its dump, and the one-line log of an encoded message.
#include <cstring>

#include "tesk/tesk_dump.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_region.h"
#include "tesk_dump_internal.h"

using namespace tesk_dump_detail;

namespace {

// Indexed directly by message kind 1 to 7; entry 0 is an empty name, so a kind number needs no
// offset to pick its label.
constexpr const char* kKindNames[8] = {"", "HR", "LR", "GRI", "GRT", "RSI", "GVI", "RT"};
// One letter per tropospheric component index 0 to 3; the loops below print '?' for higher indices
// instead of reading past these four letters.
constexpr char kTropoLetters[] = "dwtm";

// Every check is asked about the slot of the current iod only; any kind outside 1 to 7 reports
// absent, so callers print nothing for it.
bool kind_present(const TESK_META* m, int kind) {
    const int s = m->iod;
    switch (kind) {
        case 1: return tesk_meta_have_highrate(m, s);
        case 2: return tesk_meta_have_lowrate(m, s);
        case 3: return tesk_meta_have_ionogrid(m, s);
        case 4: return tesk_meta_have_tropogrid(m, s);
        case 5: return tesk_meta_have_reg_sv_iono(m, s);
        case 6: return tesk_meta_have_glo_iono(m, s);
        case 7: return tesk_meta_have_regionaltropo(m, s);
        default: return false;
    }
}

// Prints the six shared left-hand columns without a newline, so the caller appends its own
// columns; the widths line up with the headers printed by tesk_dump_meta_colhdr.
void row_values(FILE* out, const char* prefix, int iod, int tag, int kind, const char* kind_name, const char* name) {
    std::fprintf(out, "%s %02d %4d %4d %3d %3s %3s", prefix, 12, iod, tag, kind, kind_name, name);
}

void row(FILE* out, const char* prefix, const TESK_HANDLE* h, int kind, const char* name) {
    // kind indexes kKindNames unchecked, so it must already be within 1 to 7; iod and tag both
    // come from the handle's metadata.
    row_values(out, prefix, meta_iod(h), tesk_meta_get_tag(h, kind, meta_iod(h)), kind, kKindNames[kind], name);
}

// Systems of a record (bit = system index) as the 16-bit field of the wire.
uint16_t wire_systems(uint16_t systems) {
    // For each system index i it tests the input bit named by TESK_WIRE_SYS[i] and sets bit i of
    // the result; for example, if TESK_WIRE_SYS[2] were 5 and bit 5 is set, the result gains the
    // value 4. Input bits not named by any of the GNSS_SYS_COUNT entries are dropped.
    uint16_t w = 0;
    for (int i = 0; i < GNSS_SYS_COUNT; ++i)
        if (systems >> TESK_WIRE_SYS[i] & 1) w = static_cast<uint16_t>(w | 1u << i);
    return w;
}

void resolution_colhdr(FILE* out, const char* prefix) {
    tesk_dump_meta_colhdr(out, prefix);
    // Extends the shared header with the resolution, rice parameter and attribute columns and ends
    // the line.
    std::fprintf(out, " %5s%1s%1s %3s attribute\n", "res[", "m", "]", "p0");
}

// Model entries of a component block: one row per component and system group.
void block_rows(FILE* out, const char* prefix, const TESK_HANDLE* h, int kind, const TESK_RICE_BLOCK* b,
                const char* const* names) {
    // A missing block, or a block without a system-group array, prints nothing.
    if (!b || !b->sysgrps) return;
    // The name arrays hold three entries, so components past the third are skipped. Rows are
    // component-major: with ncomp 2 and nsysgrp 3, all three groups of component 0 come first,
    // giving six rows in all.
    for (int c = 0; c < b->ncomp && c < 3; ++c)
        for (int g = 0; g < b->nsysgrp; ++g) {
            row(out, prefix, h, kind, names[c]);
            // Parameters are stored per group and per component, so one component can show a
            // different resolution in each system group.
            std::fprintf(out, " %7.4f %3d ", b->sysgrps[g].params[c].resolution, b->sysgrps[g].params[c].rice_k);
            tesk_dump_sys_bits(out, wire_systems(b->sysgrps[g].systems));
            std::fprintf(out, "\n");
        }
}

// The 64-bit mask is printed as two 32-bit hex halves, high half first, because the format takes
// unsigned ints; for example, mask 0x100000001 prints as 0x0000000100000001.
void item_row(FILE* out, const TESK_RICE_PARAMS& p, uint64_t mask) {
    std::fprintf(out, " %9.6f %3d 0x%08X%08X\n", p.resolution, p.rice_k, static_cast<unsigned>(mask >> 32),
                 static_cast<unsigned>(mask & 0xFFFFFFFFu));
}

void dump_lowrate(FILE* out, const char* prefix, const TESK_HANDLE* h) {
    // The slot is dereferenced without a null check; it relies on the caller having checked
    // kind_present(m, 2). Output order is the group table, then the clock, orbit and orbit-rate
    // rows, then the optional bias section.
    const TESK_META_LOWRATE* lr = h->meta->lowrate.slots[h->meta->iod];
    tesk_dump_meta_groups(out, prefix, h, 2);
    resolution_colhdr(out, prefix);
    static const char* const kClock[3] = {"C0", "C1", "C2"};
    static const char* const kOrbit[3] = {"Ora", "Oal", "Ocr"};
    static const char* const kRate[3] = {"Vra", "Val", "Vcr"};
    block_rows(out, prefix, h, 2, lr->clock, kClock);
    block_rows(out, prefix, h, 2, lr->orbit, kOrbit);
    block_rows(out, prefix, h, 2, lr->orbit_rate, kRate);
    const TESK_LR_BIAS* b = lr->bias;
    // Without bias data, output stops after the model rows.
    if (!b) return;
    tesk_dump_meta_colhdr(out, prefix);
    std::fprintf(out, "%9s\n", "Signals");
    // These row headers print only while kind 2 is present, which the caller has already checked;
    // the signal masks follow on the same line.
    tesk_dump_lr_rowhdr(out, prefix, h, "rCB");
    std::fprintf(out, "  ");
    tesk_dump_sig_masks(out, b->cb_ref);
    std::fprintf(out, "\n");
    tesk_dump_lr_rowhdr(out, prefix, h, "rPB");
    std::fprintf(out, "  ");
    tesk_dump_sig_masks(out, b->pb_signals);
    std::fprintf(out, "\n");
    resolution_colhdr(out, prefix);
    // cb is rechecked on every pass, so a null array with a nonzero ncb prints no rows.
    for (int e = 0; b->cb && e < b->ncb; ++e) {
        tesk_dump_lr_rowhdr(out, prefix, h, "CB");
        std::fprintf(out, " %7.4f %3d ", b->cb[e].params.resolution, b->cb[e].params.rice_k);
        tesk_dump_sig_masks(out, b->cb[e].signals);
        std::fprintf(out, "\n");
    }
    tesk_dump_meta_colhdr(out, prefix);
    std::fprintf(out, " %7s %4s %4s\n", "NCR", "Bits", "OvFl");
    tesk_dump_lr_rowhdr(out, prefix, h, "PB");
    std::fprintf(out, " %7d %4d %4d\n", b->pb_num, b->pb_bits, b->pb_gap);
}

void dump_gloiono(FILE* out, const char* prefix, const TESK_HANDLE* h) {
    // As in dump_lowrate, the slot is used unchecked and relies on the caller's kind_present(m,
    // 6).
    const TESK_META_GLOIONO* g = h->meta->gloiono.slots[h->meta->iod];
    tesk_dump_meta_groups(out, prefix, h, 6);
    tesk_dump_meta_colhdr(out, prefix);
    std::fprintf(out, " %10s %6s %3s %s\n", "res[TECU]", "layer", "p0", "attribute");
    // For tags below 4, only the single resolution is printed, with n/a in the other columns, and
    // no layer blocks are read.
    if (g->tag < 4) {
        tesk_dump_gvi_rowhdr(out, prefix, meta_iod(h), g->tag);
        std::fprintf(out, " %10.7f %6s %3s %s\n", g->resolution, "n/a", "n/a", "n/a");
        return;
    }
    for (int l = 0; l < TESK_GLOIONO_LAYERS; ++l)
        for (int e = 0; g->layers[l].blocks && e < g->layers[l].count; ++e) {
            const TESK_GLOIONO_BLOCK& b = g->layers[l].blocks[e];
            tesk_dump_gvi_rowhdr(out, prefix, meta_iod(h), g->tag);
            // Layers are shown one-based, so layer index 0 prints as 1.
            std::fprintf(out, " %10.7f %6d %3d ", b.params.resolution, l + 1, b.params.rice_k);
            // top is one past the highest set bit, so the mask prints lowest bit first, up to its
            // highest set bit: 0b1011 gives top 4 and prints "1101". A zero mask prints no digits
            // and never reaches __builtin_clzll, which is undefined for zero.
            const int top = b.mask ? 64 - __builtin_clzll(b.mask) : 0;
            for (int j = 0; j < top; ++j) std::fprintf(out, "%1d", static_cast<int>(b.mask >> j & 1));
            std::fprintf(out, "\n");
        }
}

}  // namespace

void tesk_dump_meta_colhdr(FILE* out, const char* prefix) {
    // Leaves the line open so that callers can append their own column names; a null out or prefix
    // is replaced through stream and pfx.
    std::fprintf(stream(out), "%s %2s %4s %4s %3s %3s %3s", pfx(prefix), "ZM", "IODM", "ZTAG", "ZMB", "ZMB", "SSR");
}

void tesk_dump_meta_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* h, int kind, const char* name) {
    // Prints nothing for a null handle, missing metadata, an out-of-range kind, or a kind absent
    // in the current iod slot; any columns the caller prints next are then written without the
    // left-hand part.
    if (!h || !h->meta || kind < 1 || kind > 7 || !kind_present(h->meta, kind)) return;
    row(stream(out), pfx(prefix), h, kind, name ? name : "");
}

void tesk_dump_hr_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* h, const char* name) {
    tesk_dump_meta_rowhdr(out, prefix, h, 1, name);
}

void tesk_dump_lr_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* h, const char* name) {
    tesk_dump_meta_rowhdr(out, prefix, h, 2, name);
}

void tesk_dump_gvi_rowhdr(FILE* out, const char* prefix, int iod, int tag) {
    // Takes iod and tag from the caller instead of the handle, and always labels the row as kind
    // 6.
    row_values(stream(out), pfx(prefix), iod, tag, 6, "GVI", "GVI");
}

void tesk_dump_meta_groups(FILE* out, const char* prefix, const TESK_HANDLE* h, int kind) {
    if (!h || !h->meta || kind < 1 || kind > 7) return;
    out = stream(out);
    prefix = pfx(prefix);
    std::fprintf(out, "%s %2s %4s %4s %3s %3s %4s %4s", prefix, "ZM", "IODM", "ZTAG", "ZMB", "ZMB", "Tup", "Toff");
    const int iod = meta_iod(h), tag = tesk_meta_get_tag(h, kind, iod);
    // Message handles are stored by kind minus one, so kind 1 uses slot 0.
    const TESK_MSG_HANDLE* mh = h->msg_handles[kind - 1];
    // With no message handle or no entry array, the count is zero and the entry loops print
    // nothing.
    const int entries = mh && mh->entries ? mh->NoOfSvMsgHdl : 0;
    if (kind == 2) {
        std::fprintf(out, "\n");
        for (int j = 0; j < entries; ++j) {
            row_values(out, prefix, iod, tag, 2, kKindNames[2], "");
            std::fprintf(out, " %4d %4d\n", mh->entries[j].interval, mh->entries[j].offset);
        }
    }
    // Kinds 4, 6 and 7 get a single row built from the handle's own interval and offset, or zeros
    // without a handle, and return before the group-ID column.
    if (kind == 4 || kind == 6 || kind == 7) {
        std::fprintf(out, "\n");
        row_values(out, prefix, iod, tag, kind, kKindNames[kind], "");
        std::fprintf(out, " %4d %4d\n", mh ? mh->interval : 0, mh ? mh->offset : 0);
        return;
    }
    std::fprintf(out, " %s\n", "GRP-ID");
    for (int j = 0; j < entries; ++j) {
        const TESK_SV_MSG_HANDLE& e = mh->entries[j];
        row_values(out, prefix, iod, tag, kind, kKindNames[kind], "");
        std::fprintf(out, " %4d %4d ", e.interval, e.offset);
        bool first = true;
        // Group IDs are the set bit positions, comma-separated and in ascending order; mask 0b1010
        // prints "1,3", and an empty mask leaves the column blank.
        for (int g = 0; g < 32; ++g)
            if (e.group_mask >> g & 1) {
                std::fprintf(out, first ? "%d" : ",%d", g);
                first = false;
            }
        std::fprintf(out, "\n");
    }
}

void tesk_dump_metadata(FILE* out, const char* prefix, const TESK_HANDLE* h) {
    if (!h || !h->meta) return;
    out = stream(out);
    prefix = pfx(prefix);
    const TESK_META* m = h->meta;
    // The current iod selects both the presence checks and the slot read from each per-kind array;
    // sections print in kind order 1 to 7.
    const int s = m->iod;
    if (kind_present(m, 1)) {
        const TESK_META_HIGHRATE* hr = m->highrate.slots[s];
        tesk_dump_meta_groups(out, prefix, h, 1);
        resolution_colhdr(out, prefix);
        // High-rate rows are labelled by block only, so each component of a block gets the same
        // name.
        static const char* const kC[3] = {"C", "C", "C"};
        static const char* const kO[3] = {"O", "O", "O"};
        block_rows(out, prefix, h, 1, hr->hr_clock, kC);
        block_rows(out, prefix, h, 1, hr->hr_second, kO);
    }
    if (kind_present(m, 2)) dump_lowrate(out, prefix, h);
    if (kind_present(m, 3)) {
        const TESK_META_IONOGRID* ig = m->ionogrid.slots[s];
        tesk_dump_meta_groups(out, prefix, h, 3);
        tesk_dump_meta_colhdr(out, prefix);
        std::fprintf(out, " %10s %3s\n", "res[TECU]", "p0");
        row(out, prefix, h, 3, "GRI");
        std::fprintf(out, " %9.6f %3d\n", ig->params.resolution, ig->params.rice_k);
    }
    if (kind_present(m, 4)) {
        const TESK_META_TROPO* tr = m->tropo.slots[s];
        tesk_dump_meta_groups(out, prefix, h, 4);
        tesk_dump_meta_colhdr(out, prefix);
        std::fprintf(out, " %10s %3s\n", "res[]", "p0");
        // Only components whose bit is set in grid_bits and whose pointer is non-null are printed;
        // grid_bits 0b101 prints components 0 and 2 when both pointers exist.
        for (int c = 0; c < 16; ++c) {
            if (!(tr->grid_bits >> c & 1) || !tr->grid[c]) continue;
            const char letter[2] = {c < 4 ? kTropoLetters[c] : '?', 0};
            row(out, prefix, h, 4, letter);
            std::fprintf(out, " %9.6f %3d\n", tr->grid[c]->params.resolution, tr->grid[c]->params.rice_k);
        }
    }
    if (kind_present(m, 5)) {
        const TESK_META_REGSVIONO* r = m->regsviono.slots[s];
        tesk_dump_meta_groups(out, prefix, h, 5);
        tesk_dump_meta_colhdr(out, prefix);
        std::fprintf(out, " %10s %3s %s\n", "res[TECU]", "p0", "order");
        // A missing model leaves d null, so the section prints headers but no rows.
        const TESK_DEGREE_LIST* d = r->model ? &r->model->degrees : nullptr;
        for (int e = 0; d && d->entries && e < d->count; ++e) {
            row(out, prefix, h, 5, "RSI");
            item_row(out, d->entries[e].params, d->entries[e].coeff_mask);
        }
    }
    if (kind_present(m, 6)) dump_gloiono(out, prefix, h);
    if (kind_present(m, 7)) {
        // Kind 7 reads the same tropo slot as kind 4, but uses reg_bits and reg instead of
        // grid_bits and grid.
        const TESK_META_TROPO* tr = m->tropo.slots[s];
        tesk_dump_meta_groups(out, prefix, h, 7);
        tesk_dump_meta_colhdr(out, prefix);
        std::fprintf(out, " %10s %3s %s\n", "res[TECU]", "p0", "order");
        for (int c = 0; c < 16; ++c) {
            const TESK_REG_TROPO_COMP* rc = (tr->reg_bits >> c & 1) ? tr->reg[c] : nullptr;
            if (!rc || !rc->groups || !rc->groups->entries) continue;
            const char letter[2] = {c < 4 ? kTropoLetters[c] : '?', 0};
            for (int e = 0; e < rc->groups->count; ++e) {
                row(out, prefix, h, 7, letter);
                item_row(out, rc->groups->entries[e].params, rc->groups->entries[e].mask);
            }
        }
    }
}

// ------------------------------------------------------------ dispatch

void tesk_dump_msg(int direction, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h, int number,
                   const TESK_GRID_DEF* grid, int comp, FILE* out) {
    // clang-format off
    static const char* const kLabels[16][2] = {
        {nullptr, nullptr},
        {"HR2Z", "Z2HR"}, {"LR2Z", "Z2LR"}, {"GRI2Z", "Z2GRI"}, {"GRT2Z", "Z2GRT"}, {"RSI2Z", "Z2RSI"},
        {"GVI2Z", "Z2GVI"}, {"RT2Z", "Z2RT"}, {"QIX2Z", "Z2QIX"}, {"TT2Z", "Z2TT"}, {"STREAM2Z", "Z2STREAM"},
        {"GRP2Z", "Z2GRP"}, {"MD2Z", "Z2MD"}, {nullptr, nullptr}, {nullptr, nullptr}, {"REGDEF2Z", "Z2REGDEF"},
    };
    // clang-format on
    if (number < 1 || number > 15 || !kLabels[number][0]) return;
    // A nonzero direction selects the second label of the pair. Numbers 13 and 14, and anything
    // outside 1 to 15, have no label and returned above.
    const char* label = kLabels[number][direction ? 1 : 0];
    out = stream(out);
    switch (number) {
        case 1: tesk_dump_hr_clock(out, label, st, h); break;
        case 2: tesk_dump_lr(out, label, st, h); break;
        case 3: tesk_dump_gri(out, label, st, h, grid); break;
        case 4:
            // An out-of-range component or null states dumps every component unchanged.
            if (comp < 0 || comp > 15 || !st) {
                tesk_dump_grt(out, label, st, h, grid);
            } else {
                // Only the given component: the others are hidden from the table.
                TLW_TESK_USE_STATES one = *st;
                // A copy keeps the caller's states untouched. With comp 2 and bits 0b0111 only
                // 0b0100 remains; if that component's bit was clear, the mask becomes zero.
                one.grid_tropo_bits = static_cast<uint16_t>(st->grid_tropo_bits & (1u << comp));
                tesk_dump_grt(out, label, &one, h, grid);
            }
            break;
        case 5: tesk_dump_rsi(out, label, st, h); break;
        case 6: tesk_dump_gvi(out, label, st, h); break;
        case 7: tesk_dump_rt(out, label, st, h); break;
        case 8: tesk_dump_biases(out, label, st, h); break;
        case 9: tesk_dump_timetag(out, label, st, h); break;
        case 10:
            // The stream identity line is written only when the handle carries one.
            if (h && h->stream_id)
                std::fprintf(out, "%s version=%u provider=%u stream=%u\n", label, h->stream_id->version,
                             h->stream_id->provider_id, h->stream_id->stream_id);
            break;
        case 11: tesk_dump_groups(out, label, h); break;
        case 12: tesk_dump_metadata(out, label, h); break;
        case 15:
            // The region definition prints only when both the metadata and its region exist.
            if (h && h->meta && h->meta->region) tesk_region_definition_print(h->meta->region, out, label);
            break;
        default: break;
    }
}

void tesk_log_msg_line(FILE* out, int number, int32_t framing, const TESK_HANDLE* h, int index, const void* params,
                       int bits) {
    (void)params;
    out = stream(out);
    // Rounds up to whole bytes, so 13 bits count as 2 bytes.
    const int bytes = (bits + 7) / 8;
    const int iod = meta_iod(h);
    // Flags are tested in a fixed order and the first match wins, so a value carrying several
    // framing flags prints only the first form; the plain container branch is reached only when
    // none of the earlier flags are set.
    if (framing == 0 || (framing & TESK_FRAME_NONE)) {
        std::fprintf(out, "TESK ZM%03d [%2d] %4d bytes (TESK %5d + %3d bits) %1d", number, index, bytes, bits, 0, iod);
    } else if (framing & TESK_FRAME_4090_7) {
        // Both RTCM forms report the byte count plus 8.
        std::fprintf(out, "RTCM TESK 4090.7.%02d [%2d] %4d bytes (TESK %5d bits)", number, index, bytes + 8, bits);
    } else if (framing & TESK_FRAME_4090_9) {
        std::fprintf(out, "RTCM TESK9 4090.9.%02d [%2d] %4d bytes (TESK %5d bits)", number, index, bytes + 8, bits);
    } else if (framing & TESK_FRAME_LBPF) {
        const TESK_FRAMING* f = h ? h->framing : nullptr;
        // Without framing state in the handle, an LBPF line prints nothing at all.
        if (!f) return;
        // Priority is looked up only for numbers 1 to TESK_FRAMING_MSGS; any other number logs
        // priority 0.
        const int prio = number >= 1 && number <= TESK_FRAMING_MSGS ? f->priority[number - 1] : 0;
        std::fprintf(out, "LBPF srcID=%3d routID=%3d seqCnt=%5d prio=%1d dMsgType=0x01 ", f->source_id, f->routing_id,
                     f->sequence, prio);
        // Every other form leaves the line open for the caller, but the warning for LBPF without
        // the container flag ends its own line.
        if (framing & TESK_FRAME_CONTAINER)
            std::fprintf(out, "CZM-0 ZM%03d [%2d] %4d bytes (TESK %5d + %3d bits) %1d", number, index, bytes, bits, 0,
                         iod);
        else
            std::fprintf(out, "WARNING Invalid LBPF message content\n");
    } else if (framing & TESK_FRAME_CONTAINER) {
        std::fprintf(out, "CONT TESK %02d [%2d] %4d bytes (TESK %5d bits)", number, index, bytes, bits);
    }
}
