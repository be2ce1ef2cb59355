// Text dumps of the decoded states of each message kind, of grid points and
// of the satellite groups, for debugging the codec.
#include "tesk/tesk_dump.h"

#include <cstring>

#include "tesk/tesk_meta.h"
#include "tesk/tesk_owned.h"
#include "tesk_dump_internal.h"

using namespace tesk_dump_detail;

namespace tesk_dump_detail {

// A null stream means stdout; every public dump routes its stream through here.
FILE* stream(FILE* out) { return out ? out : stdout; }

const char* pfx(const char* prefix) { return prefix ? prefix : ""; }

void sat(FILE* out, int sys, int slot) {
    // The satellite prints as the system letter plus PRN, the slot shifted by the system's first
    // PRN.
    std::fprintf(out, " %1c%02d", GNSS_SYS_LETTER[sys], slot + GNSS_FIRST_PRN[sys]);
}

const char* sig_code(int sys, int bit) {
    for (int f = GNSS_FRQ_COUNT[sys] - 1; f >= 0; --f)
        if (bit >= GNSS_SIG_OFFSET[sys][f]) {
            const int s = bit - GNSS_SIG_OFFSET[sys][f];
            return s < GNSS_SIG_COUNT[sys][f] ? GNSS_SIG_CODE[sys][f][s] : "??";
        }
    return "??";
}

// 0 when there is no handle or no metadata.
uint8_t meta_iod(const TESK_HANDLE* h) { return h && h->meta ? h->meta->iod : 0; }

}  // namespace tesk_dump_detail

namespace {

constexpr char kTropoLetters[] = "dwtm";

// Components 0..3 map to letters; any other index prints '?'.
char comp_letter(int c) { return c >= 0 && c < 4 ? kTropoLetters[c] : '?'; }

template <class Item>
bool any_sat(const TESK_SAT_SECTION<Item>& s) {
    for (uint64_t m : s.masks)
        if (m) return true;
    return false;
}

// Unlike the bridge helper, this calls fn for every listed slot below the system's count, with no
// exclusion and no record check, so callers must handle missing items.
template <class Fn>
void each_sat(const uint64_t* masks, Fn fn) {
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k)
            if (masks[s] >> k & 1) fn(s, k);
}

// Signal masks of the biases of each system (code or phase).
void bias_signals(const TLW_TESK_USE_STATES* st, bool phase, uint32_t* masks) {
    // The union over all satellites of the code (phase false) or phase (phase true) bias signal
    // masks of each system, which fixes the column layout.
    std::memset(masks, 0, GNSS_SYS_COUNT * sizeof(uint32_t));
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
            if (!phase && st->code_bias.has(s, k) && st->code_bias.item(s, k))
                masks[s] |= st->code_bias.item(s, k)->sig_mask;
            if (phase && st->phase_bias.has(s, k) && st->phase_bias.item(s, k))
                masks[s] |= st->phase_bias.item(s, k)->sig_mask;
        }
}

int bit_count(uint32_t m) { return __builtin_popcount(m); }

// The value of grid point i in the point table of a gridded item, or null.
template <class Item>
const double* point_value(const Item* it, int point) {
    // The point must be in range, set in the bitmap (64 points per word, so point 70 is bit 6 of
    // word 1) and have a point record. That record's first value must also be flagged in bit 0 of
    // value_bits.
    if (!it || point < 0 || point >= it->npoints || !it->bitmap || !it->points) return nullptr;
    if (!(it->bitmap[point / 64] >> (point % 64) & 1) || !it->points[point]) return nullptr;
    const auto* p = it->points[point];
    return p->nvalues > 0 && p->values && (p->value_bits & 1) ? &p->values[0] : nullptr;
}

// One head line of the grid tables: the ionosphere lines carry the
// satellite column, the troposphere lines the component column.
void grid_head(FILE* out, const char* prefix, const TESK_GRID_DEF* g, bool tropo, const char* label) {
    // The widths match grid_heads so the label rows line up with the point columns.
    if (tropo)
        std::fprintf(out, "%s %8s %3d %3d %2s %4s", prefix, label, g->id, g->iod, "PF", "comp");
    else
        std::fprintf(out, "%s %8s %3s %3d %3d %2s", prefix, label, "Sat", g->id, g->iod, "PF");
}

// The head lines of the grid tables: point names, point indexes and the two
// numbers of the point map; false when the grid has no point map.
bool grid_heads(FILE* out, const char* prefix, const TESK_GRID_DEF* g, bool tropo) {
    // The first row holds point names, printing "unknown" for missing or empty ones. The second
    // row holds point indexes, and then come the igp_mc and igp_zs rows from map lookups 1 and 2,
    // with n/a where a lookup fails.
    if (tropo)
        std::fprintf(out, "%s %8s %3s %3s %2s %4s", prefix, "Time", "ID", "IOD", "PF", "comp");
    else
        std::fprintf(out, "%s %8s %3s %3s %3s %2s", prefix, "Time", "Sat", "ID", "IOD", "PF");
    for (int i = 0; i < g->npoints; ++i) {
        const char* name = g->positions && i < g->positions->count ? g->positions->entries[i].name : "";
        std::fprintf(out, " %9s", name[0] ? name : "unknown");
    }
    std::fprintf(out, "\n");
    grid_head(out, prefix, g, tropo, tropo ? "Time" : "igp");
    for (int i = 0; i < g->npoints; ++i) std::fprintf(out, " %9d", i);
    std::fprintf(out, "\n");
    // Without a point map the note is printed and false returned, so callers print no data rows.
    if (!g->point_map) {
        std::fprintf(out, "%s data debug not yet ready\n", prefix);
        return false;
    }
    const char* labels[2] = {"igp_mc", "igp_zs"};
    for (int n = 0; n < 2; ++n) {
        grid_head(out, prefix, g, tropo, labels[n]);
        for (int i = 0; i < g->npoints; ++i) {
            int idx = 0;
            if ((n == 0 ? tesk_gridpoint_map_idx1(g, i, &idx) : tesk_gridpoint_map_idx2(g, i, &idx)) == 0)
                std::fprintf(out, " %9d", idx);
            else
                std::fprintf(out, " %9s", "n/a");
        }
        std::fprintf(out, "\n");
    }
    return true;
}

// Region id and IOD of a regional message: 1 and 0 without region metadata.
void region_of(const TESK_REGION_POLYGON* p, int* id, int* iod) {
    *id = p ? p->region_id : 1;
    *iod = p ? p->region_iod : 0;
}

}  // namespace

// One line per system that has any bit set. Each PRN is the slot plus the system's first PRN, and
// empty systems print nothing.
void tesk_dump_sat_masks(FILE* out, const char* prefix, const uint64_t* masks) {
    if (!masks) return;
    out = stream(out);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        if (!masks[s]) continue;
        std::fprintf(out, "%s %c", pfx(prefix), GNSS_SYS_LETTER[s]);
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k)
            if (masks[s] >> k & 1) std::fprintf(out, " %02d", k + GNSS_FIRST_PRN[s]);
        std::fprintf(out, "\n");
    }
}

void tesk_dump_sys_bits(FILE* out, uint16_t systems) {
    // Letters follow the wire bit order and are written without separators. Each of bits 7..15
    // prints "invalid".
    static const char kWireLetters[] = "GREJSCI";
    out = stream(out);
    for (int b = 0; b < 16; ++b) {
        if (!(systems >> b & 1)) continue;
        if (b < 7)
            std::fputc(kWireLetters[b], out);
        else
            std::fputs("invalid", out);
    }
}

// Writes the system letter and then its signal codes, all comma-separated and without a trailing
// newline.
void tesk_dump_sig_masks(FILE* out, const uint32_t* masks) {
    if (!masks) return;
    out = stream(out);
    bool first = true;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        if (!masks[s]) continue;
        std::fprintf(out, "%s%c", first ? "" : ",", GNSS_SYS_LETTER[s]);
        first = false;
        for (int b = 0; b < 32; ++b)
            if (masks[s] >> b & 1) std::fprintf(out, ",%s", sig_code(s, b));
    }
}

// Rows come from the union masks of the current A groups when metadata has them, otherwise from
// the high-rate section. A grouped satellite without a high-rate record prints nan.
void tesk_dump_hr_clock(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    if (!st->highrate.present) {
        std::fprintf(out, "No TESK data received.\n");
        return;
    }
    std::fprintf(out, "%s %9s %4s %3s  %7s\n", prefix, "Time ", "iodM", "Sat", "HR A0[m]");
    const TESK_SVGROUP_SET* g = h->meta ? h->meta->groups_a_current : nullptr;
    each_sat(g ? g->union_masks : st->highrate.masks, [&](int s, int k) {
        std::fprintf(out, "%s %08.1f %4d", prefix, st->time.sec, meta_iod(h));
        sat(out, s, k);
        const TESK_HR_ITEM* it = st->highrate.has(s, k) ? st->highrate.item(s, k) : nullptr;
        if (it)
            std::fprintf(out, "  %7.4f\n", it->values[0]);
        else
            std::fprintf(out, "  %7s\n", "nan");
    });
}

// Code biases print first, then phase biases. Each system gets a header of its union signals, then
// one row per listed satellite with a column per union bit. A column prints n/a when that
// satellite's own mask lacks the bit. Only one of cb and pb is non-null in each pass.
void tesk_dump_biases(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    for (int phase = 0; phase < 2; ++phase) {
        uint32_t sigs[GNSS_SYS_COUNT];
        bias_signals(st, phase, sigs);
        const char* label = phase ? "PB" : "CB";
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
            if (!sigs[s]) continue;
            std::fprintf(out, "%s %2s %3s", prefix, label, "SIG");
            for (int b = 0; b < 32; ++b)
                if (sigs[s] >> b & 1) std::fprintf(out, " %9s", sig_code(s, b));
            std::fprintf(out, "\n");
            const uint64_t* masks = phase ? st->phase_bias.masks : st->code_bias.masks;
            for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) {
                if (!(masks[s] >> k & 1)) continue;
                std::fprintf(out, "%s %2s", prefix, label);
                sat(out, s, k);
                for (int b = 0; b < 32; ++b) {
                    if (!(sigs[s] >> b & 1)) continue;
                    const TESK_CB_ITEM* cb = phase ? nullptr : st->code_bias.item(s, k);
                    const TESK_PB_ITEM* pb = phase ? st->phase_bias.item(s, k) : nullptr;
                    if (cb && (cb->sig_mask >> b & 1))
                        std::fprintf(out, " %9.5f", cb->bias[b]);
                    else if (pb && (pb->sig_mask >> b & 1))
                        std::fprintf(out, " %9.5f", pb->pb[b].bias_m);
                    else
                        std::fprintf(out, " %9s", "n/a");
                }
                std::fprintf(out, "\n");
            }
        }
    }
}

// Returns silently when no satellite is listed, rather than printing the "No TESK data" line. The
// index columns run to the longest list of any satellite.
void tesk_dump_gsi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h || !any_sat(st->sv_glo_iono)) return;
    out = stream(out);
    prefix = pfx(prefix);
    int n = 0;
    each_sat(st->sv_glo_iono.masks, [&](int s, int k) {
        const TESK_COUNTED_LIST* l = st->sv_glo_iono.item(s, k);
        if (l && l->count > n) n = l->count;
    });
    std::fprintf(out, "%s  %8s %3s", prefix, "Time", "Sat");
    for (int i = 0; i < n; ++i) std::fprintf(out, " %8d", i);
    std::fprintf(out, "\n");
    each_sat(st->sv_glo_iono.masks, [&](int s, int k) {
        const TESK_COUNTED_LIST* l = st->sv_glo_iono.item(s, k);
        std::fprintf(out, "%s %08.1f:", prefix, st->time.sec);
        sat(out, s, k);
        for (int i = 0; l && l->values && i < l->count; ++i) std::fprintf(out, " %8.3f", l->values[i]);
        std::fprintf(out, "\n");
    });
}

// The signal columns use the union of code and phase bias masks per system. Each row is a
// satellite with an orbit or a clock, and missing parts print n/a.
void tesk_dump_lr(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    if (!st->orbit.present && !st->clock.present) {
        std::fprintf(out, "No TESK data received.\n");
        return;
    }
    uint32_t sigs[GNSS_SYS_COUNT], pb_sigs[GNSS_SYS_COUNT];
    bias_signals(st, false, sigs);
    bias_signals(st, true, pb_sigs);
    uint32_t largest = 0;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        sigs[s] |= pb_sigs[s];
        if (sigs[s] > largest) largest = sigs[s];
    }
    std::fprintf(out, "%s %9s %3s  %4s  %8s %8s  %8s %8s %8s  %9s %9s %9s", prefix, "Time ", "Sat", "IODe", "A0[m]",
                 "A1[m]", "Rad[m]", "Alo[m]", "Cro[m]", "dRad[m/s]", "dAlo[m/s]", "dCro[m/s]");
    for (int i = 0; i < bit_count(largest); ++i)
        std::fprintf(out, " %3s %9s %9s %9s %6s", "Sig", "CB[m]", "PB[m]", "PB[cyc]", "cnt");
    std::fprintf(out, "\n");
    const TESK_META_LOWRATE* lr = h->meta ? h->meta->lowrate.current : nullptr;
    uint64_t masks[GNSS_SYS_COUNT];
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) masks[s] = st->orbit.masks[s] | st->clock.masks[s];
    each_sat(masks, [&](int s, int k) {
        const TESK_ORBIT_ITEM* o = st->orbit.has(s, k) ? st->orbit.item(s, k) : nullptr;
        const TESK_CLOCK_ITEM* c = st->clock.has(s, k) ? st->clock.item(s, k) : nullptr;
        std::fprintf(out, "%s %08.1f:", prefix, st->time.sec);
        sat(out, s, k);
        if (o)
            std::fprintf(out, "  %4d", o->iod);
        else
            std::fprintf(out, "%4s", "n/a");
        if (c)
            std::fprintf(out, "  %8.3f %8.3f", c->clock[0], c->clock[1]);
        else
            std::fprintf(out, " %8s, %8s", "n/a", "n/a");
        if (o)
            std::fprintf(out, "  %8.4f %8.4f %8.4f  %9.5f %9.5f %9.5f", o->orbit[0], o->orbit[1], o->orbit[2],
                         o->rate[0], o->rate[1], o->rate[2]);
        else
            std::fprintf(out, " %8s, %8s, %8s %9s, %9s, %9s", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a");
        const TESK_CB_ITEM* cb = st->code_bias.has(s, k) ? st->code_bias.item(s, k) : nullptr;
        const TESK_PB_ITEM* pb = st->phase_bias.has(s, k) ? st->phase_bias.item(s, k) : nullptr;
        // Signals set in the low-rate metadata's reference mask print 0.0 in parentheses instead
        // of a decoded code bias.
        const uint32_t ref = lr && lr->bias ? lr->bias->cb_ref[s] : 0;
        for (int b = 0; b < 32; ++b) {
            if (!(sigs[s] >> b & 1)) continue;
            std::fprintf(out, " %3s", sig_code(s, b));
            if (ref >> b & 1)
                std::fprintf(out, " (%7.3f)", 0.0);
            else if (cb && (cb->sig_mask >> b & 1))
                std::fprintf(out, " %9.4f", cb->bias[b]);
            else
                std::fprintf(out, " %9s", "n/a");
            if (pb && (pb->sig_mask >> b & 1))
                std::fprintf(out, " %9.4f %9.4f %6d", pb->pb[b].bias_m, pb->pb[b].bias_cyc, pb->pb[b].n);
            else
                std::fprintf(out, " %9s %9s %6s", "n/a", "n/a", "n/a");
        }
        std::fprintf(out, "\n");
    });
    // The GSI lines reuse the prefix plus " GSI". snprintf cuts a long prefix to fit the 256-byte
    // buffer.
    char gsi[256];
    std::snprintf(gsi, sizeof gsi, "%s GSI", prefix);
    tesk_dump_gsi(out, gsi, st, h);
}

// Needs both the section flag and its table. There is one index column per entry of the longest
// list. The region id and IOD come from the iono region metadata, defaulting to 1 and 0. The
// residual column prints n/a without a residual block or a record for the satellite.
void tesk_dump_rsi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    if (!st->reg_sv_iono.present || !st->reg_sv_iono.table) {
        std::fprintf(out, "No TESK data received.\n");
        return;
    }
    int n = 0;
    each_sat(st->reg_sv_iono.masks, [&](int s, int k) {
        const TESK_COUNTED_LIST* l = st->reg_sv_iono.item(s, k);
        if (l && l->count > n) n = l->count;
    });
    std::fprintf(out, "%s %9s %3s %3s %3s %12s", prefix, "Time", "ID", "IOD", "Sat", "residuals");
    for (int i = 0; i < n; ++i) std::fprintf(out, "%10d", i);
    std::fprintf(out, "\n");
    int id, iod;
    region_of(h->meta && h->meta->region ? h->meta->region->iono : nullptr, &id, &iod);
    const TESK_REGIONAL_RESIDUALS* res = st->residuals;
    each_sat(st->reg_sv_iono.masks, [&](int s, int k) {
        std::fprintf(out, "%s %08.1f:%3d %3d", prefix, st->time.sec, id, iod);
        sat(out, s, k);
        if (!res)
            std::fprintf(out, " %10s", "n/a");
        else if (res->sv.has(s, k) && res->sv.item(s, k))
            std::fprintf(out, "%12.6f", res->sv.item(s, k)->value);
        else
            std::fprintf(out, " %12s", "n/a");
        const TESK_COUNTED_LIST* l = st->reg_sv_iono.item(s, k);
        for (int i = 0; l && l->values && i < l->count; ++i) std::fprintf(out, "  %8.3f", l->values[i]);
        std::fprintf(out, "\n");
    });
}

// Prints a single line with the time, the value count and every value.
void tesk_dump_gvi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    if (!st->glo_iono_present || !st->glo_iono) {
        std::fprintf(out, "No TESK data received.\n");
        return;
    }
    std::fprintf(out, "%s %08.1f: %d", pfx(prefix), st->time.sec, st->glo_iono->count);
    for (int i = 0; st->glo_iono->values && i < st->glo_iono->count; ++i)
        std::fprintf(out, " %.8f", st->glo_iono->values[i]);
    std::fprintf(out, "\n");
}

void tesk_dump_timetag(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    // Nothing prints when the week is TESK_WEEK_NONE or when week and seconds are both zero.
    if (st->time.week == TESK_WEEK_NONE || (st->time.week == 0 && st->time.sec == 0.0)) return;
    out = stream(out);
    prefix = pfx(prefix);
    std::fprintf(out, "%s %3s %4s %8s\n", prefix, "TTD", "week", "time");
    std::fprintf(out, "%s %3d %4d %8.1f\n", prefix, h->meta ? h->meta->time_tag_type : 0, st->time.week, st->time.sec);
}

// Prints one row. The grid's points sit at g->point_offset in the item's point table, so grid
// point i reads item point offset + i. Without an item, the predicted flag prints 0 and every
// point prints n/a. An invalid satellite prints nothing.
void tesk_dump_gri_sat(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h, int sys,
                       int slot, const TESK_GRID_DEF* g) {
    if (!st || !h || !g || !tesk_sat_valid(sys, slot)) return;
    out = stream(out);
    const TESK_GRID_IONO_ITEM* it = st->grid_iono.has(sys, slot) ? st->grid_iono.item(sys, slot) : nullptr;
    std::fprintf(out, "%s %8.1f", pfx(prefix), st->time.sec);
    sat(out, sys, slot);
    std::fprintf(out, " %3d %3d %2d", g->id, g->iod, it ? it->predicted : 0);
    for (int i = 0; i < g->npoints; ++i) {
        const double* v = point_value(it, g->point_offset + i);
        if (v)
            std::fprintf(out, " %9.4f", *v);
        else
            std::fprintf(out, " %9s", "n/a");
    }
    std::fprintf(out, "\n");
}

void tesk_dump_gri(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h,
                   const TESK_GRID_DEF* g) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    if (!st->grid_iono.present) {
        std::fprintf(out, "No TESK ionogrid data available.\n");
        return;
    }
    // A missing grid prints nothing, and a grid without a point map prints only its heads.
    if (!g || !grid_heads(out, prefix, g, false)) return;
    each_sat(st->grid_iono.masks, [&](int s, int k) { tesk_dump_gri_sat(out, prefix, st, h, s, k, g); });
}

// Each of up to 16 components prints when its bit is set in grid_tropo_bits and its pointer is
// non-null. The grid's points are read with the same point offset as in tesk_dump_gri_sat.
void tesk_dump_grt_parts(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h,
                         const TESK_GRID_DEF* g) {
    if (!st || !h || !g) return;
    out = stream(out);
    for (int c = 0; c < 16; ++c) {
        const TESK_GRID_TROPO_COMP* comp = st->grid_tropo[c];
        if (!comp || !(st->grid_tropo_bits >> c & 1)) continue;
        std::fprintf(out, "%s %08.1f %3d %3d %2d %4c", pfx(prefix), st->time.sec, g->id, g->iod, comp->predicted,
                     comp_letter(c));
        for (int i = 0; i < g->npoints; ++i) {
            const double* v = point_value(comp, g->point_offset + i);
            if (v)
                std::fprintf(out, " %9.5f", *v);
            else
                std::fprintf(out, " %9s", "n/a");
        }
        std::fprintf(out, "\n");
    }
}

// Unlike tesk_dump_gri there is no section-present check or "no data" line; rows print after the
// heads only when the grid has a point map.
void tesk_dump_grt(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h,
                   const TESK_GRID_DEF* g) {
    if (!st || !h || !g) return;
    out = stream(out);
    prefix = pfx(prefix);
    if (!grid_heads(out, prefix, g, true)) return;
    tesk_dump_grt_parts(out, prefix, st, h, g);
}

void tesk_dump_rt(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* st, const TESK_HANDLE* h) {
    if (!st || !h) return;
    out = stream(out);
    prefix = pfx(prefix);
    const TESK_REGIONAL_RESIDUALS* res = st->residuals;
    // Mean and variance exist only for components 0..2 that are flagged in stats_mask and have a
    // record.
    auto has_stats = [&](int c) { return res && c < 3 && (res->stats_mask >> c & 1) && res->stats[c]; };
    int n = 0;
    for (int c = 0; c < 16; ++c)
        if ((st->reg_tropo_bits >> c & 1) && st->reg_tropo[c] && st->reg_tropo[c]->count > n)
            n = st->reg_tropo[c]->count;
    std::fprintf(out, "%s %8s %3s %3s %3s %10s %10s", prefix, "time", "ID", "IOD", "cmp", "mean", "var");
    for (int i = 0; i < n; ++i) std::fprintf(out, " %10d", i);
    std::fprintf(out, "\n");
    int id, iod;
    region_of(h->meta && h->meta->region ? h->meta->region->tropo : nullptr, &id, &iod);
    for (int c = 0; c < 16; ++c) {
        const TESK_COUNTED_LIST* l = (st->reg_tropo_bits >> c & 1) ? st->reg_tropo[c] : nullptr;
        const bool coeffs = l && l->count > 0 && l->values;
        // A component prints when it has coefficients or stats. Coefficient columns are padded
        // with n/a up to the longest list.
        if (!coeffs && !has_stats(c)) continue;
        std::fprintf(out, "%s %08.1f %3d %3d   %1c", prefix, st->time.sec, id, iod, comp_letter(c));
        if (has_stats(c))
            std::fprintf(out, " %10.5f %10.5f", res->stats[c]->mean, res->stats[c]->variance);
        else
            std::fprintf(out, " %10s %10s", "n/a", "n/a");
        for (int i = 0; i < n; ++i)
            if (coeffs && i < l->count)
                std::fprintf(out, " %10.6f", l->values[i]);
            else
                std::fprintf(out, " %10s", "n/a");
        std::fprintf(out, "\n");
    }
}

// Prints one row per named position: the three map lookups (n/a on failure), the coordinates,
// res_m (n/a when zero), res_rad and res_height_m.
void tesk_dump_grid_points(FILE* out, const char* prefix, const TESK_GRID_DEF* g, int tag) {
    if (!g) return;
    out = stream(out);
    prefix = pfx(prefix);
    std::fprintf(out, "%s %3s %3s %3s %4s %6s %6s %6s %11s %11s %11s %11s %11s %8s\n", prefix, "TAG", "ID", "IOD",
                 "name", "igp", "igp_mc", "igp_z", "lat[rad]", "lon[rad]", "hgt[m]", "res[m]", "res[rad]", "res[m]");
    const int n = g->positions ? g->positions->count : 0;
    for (int i = 0; i < n; ++i) {
        const NamedPosEntry& e = g->positions->entries[i];
        std::fprintf(out, "%s %3d %3d %3d %4s", prefix, tag, g->id, g->iod, e.name[0] ? e.name : "unkn");
        for (int m = 0; m < 3; ++m) {
            int idx = 0;
            const int rc = m == 0   ? tesk_gridpoint_map_idx0(g, i, &idx)
                           : m == 1 ? tesk_gridpoint_map_idx1(g, i, &idx)
                                    : tesk_gridpoint_map_idx2(g, i, &idx);
            if (rc == 0)
                std::fprintf(out, " %6d", idx);
            else
                std::fprintf(out, " %6s", "n/a");
        }
        std::fprintf(out, " %11.8f %11.8f %11.3f", e.coord[0], e.coord[1], e.coord[2]);
        if (g->res_m != 0.0)
            std::fprintf(out, " %11.3f", g->res_m);
        else
            std::fprintf(out, " %11s", "n/a");
        std::fprintf(out, "  %11.8f %8.3f\n", g->res_rad, g->res_height_m);
    }
}

void tesk_dump_groups(FILE* out, const char* prefix, const TESK_HANDLE* h) {
    if (!h || !h->meta) return;
    out = stream(out);
    prefix = pfx(prefix);
    char line[256];
    // The line buffer is later passed as the prefix of tesk_dump_sat_masks, so each system line of
    // a group carries ZM, tag, LR/HR label and group index.
    std::snprintf(line, sizeof line, "%s %2s %3s %2s %3s", prefix, "ZM", "TAG", "LH", "ID");
    std::fprintf(out, "%s\n", line);
    // The tag is looked up for type 11 at the current metadata IOD.
    const int tag = tesk_meta_get_tag(h, 11, h->meta->iod);
    // The B set prints first with label LR, then the A set with label HR. Only defined groups with
    // a non-null pointer are printed.
    const TESK_SVGROUP_SET* sets[2] = {h->meta->groups_b_current, h->meta->groups_a_current};
    for (int w = 0; w < 2; ++w) {
        if (!sets[w]) continue;
        for (int j = 0; j < TESK_MAX_GROUPS; ++j) {
            const TESK_SVGROUP* g = sets[w]->groups[j];
            if (!(sets[w]->defined >> j & 1) || !g) continue;
            std::snprintf(line, sizeof line, "%s %2d %3d %2s %3d", prefix, 11, tag, w ? "HR" : "LR", j);
            tesk_dump_sat_masks(out, line, g->masks);
        }
    }
}
