// Lookup index of an antenna record and the evaluation of its blocks for one
// direction.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "antenna_internal.h"
#include "obsgen_antenna/antenna.h"

namespace {

// Degrees per radian (180/pi); elevation and azimuth arrive in radians while the grids are laid
// out in degrees.
constexpr double kRad = 57.29577951308232;
// Speed of light in m/s, used to turn frequencies into wavelengths for the interpolation weight in
// pass_two.
constexpr double kLight = 299792458.0;

// A block takes part in indexing only if it is non-null and its sys and frq both index into the
// per-system frequency tables. Every table access below depends on this check.
bool valid_block(const AntennaFreq* b) { return b && b->sys < GNSS_SYS_COUNT && b->frq < GNSS_FRQ_COUNT[b->sys]; }

// Precondition: b has passed valid_block, since sys and frq index ANT_FRQ_HZ directly.
double nominal_hz(const AntennaFreq* b) { return ANT_FRQ_HZ[b->sys][b->frq]; }

// Three frequency classes, used so that pass_two interpolates only between blocks of the same
// class as the target. For example, 2492.028 MHz gives 0, 1575.42 MHz gives 1 and 1227.6 MHz gives
// 2.
int band_class(double f) {
    if (f > 1605e6) return 0;
    if (f > 1550e6) return 1;
    return 2;
}

// Any kind other than PCV or GDV falls through to the cnv table, and this never returns dpcv.
AntennaFrqTable* kind_table(AntennaRec* r, int kind) {
    return kind == ANT_KIND_PCV ? r->pcv : kind == ANT_KIND_GDV ? r->gdv : r->cnv;
}

// Accepts null and otherwise empties every (system, frequency) slot of the table.
void clear_table(AntennaFrqTable* t) {
    if (!t) return;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) t[s][f] = nullptr;
}

// Collects the valid blocks of one kind with sub_kind 0 into list, ordered by falling nominal
// frequency. The record then owns the list, which antenna_free_index frees. The caller sized list
// by counting the same blocks, so m never exceeds n.
void sort_kind(AntennaRec* r, int kind, AntennaFreq** list, int n) {
    int m = 0;
    for (int i = 0; i < r->n_blocks; ++i) {
        AntennaFreq* b = r->blocks[i];
        if (valid_block(b) && b->kind == kind && b->sub_kind == 0) list[m++] = b;
    }
    // Exchange sort, O(m^2): any later entry with a higher frequency swaps forward, so list[0]
    // ends highest. For example, 1176, 1575, 1227 MHz becomes 1575, 1227, 1176.
    for (int i = 0; i + 1 < m; ++i)
        for (int j = i + 1; j < m; ++j)
            if (nominal_hz(list[j]) > nominal_hz(list[i])) std::swap(list[i], list[j]);
    (void)n;
    r->sorted[kind] = list;
    // Stored as uint16_t, so a per-kind count above 65535 would not survive.
    r->n_sorted[kind] = static_cast<uint16_t>(m);
}

// Position of the block in the lookup's list, appended when absent.
uint16_t find_or_append(AntennaSysLookup* l, AntennaFreq* b) {
    // Linear search, so a block that is already present keeps its first position.
    for (uint32_t i = 0; i < l->count; ++i)
        if (l->blocks[i] == b) return static_cast<uint16_t>(i);
    // When the list is full, the last slot's index is returned and the entry refers to whatever
    // block sits there.
    if (l->count >= ANT_LOOKUP_CAP) return static_cast<uint16_t>(l->count - 1);
    l->blocks[l->count] = b;
    return static_cast<uint16_t>(l->count++);
}

// Appends without searching, so one block can occupy two slots. It only falls back to
// find_or_append once the list is full.
uint16_t append(AntennaSysLookup* l, AntennaFreq* b) {
    if (l->count >= ANT_LOOKUP_CAP) return find_or_append(l, b);
    l->blocks[l->count] = b;
    return static_cast<uint16_t>(l->count++);
}

// Entry that takes one block at full weight; exact is 1 when the block's frequency matched the
// slot's own.
void set_single(AntennaFreqMapEntry& e, uint16_t idx, uint16_t exact) {
    e.count = 1;
    e.index[0] = idx;
    e.weight[0] = 1.0;
    e.exact = exact;
}

// First pass: exact matches. A block already in the table for (s, f) is used directly. Otherwise
// any sorted block within 1 Hz of the slot's nominal frequency is taken, even one from another
// system. For example, a 1575.42 MHz block of system 0 serves a 1575.42 MHz slot of system 2. The
// borrowed block is also written into the table, so AntennaGetPco sees it afterwards.
void pass_one(AntennaRec* r, int kind, int s, AntennaSysLookup* l) {
    AntennaFrqTable* t = kind_table(r, kind);
    for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
        const double F = ANT_FRQ_HZ[s][f];
        if (t[s][f]) {
            set_single(l->map[f], append(l, t[s][f]), 1);
            continue;
        }
        for (int i = 0; i < r->n_sorted[kind]; ++i) {
            AntennaFreq* b = r->sorted[kind][i];
            if (std::fabs(nominal_hz(b) - F) < 1.0) {
                t[s][f] = b;
                set_single(l->map[f], append(l, b), 1);
                break;
            }
        }
    }
}

// Second pass: fills only the entries that pass one left at count 0 (calloc zeroed them), with
// exact set to 0.
void pass_two(AntennaRec* r, int kind, int s, AntennaSysLookup* l) {
    AntennaFreq** sorted = r->sorted[kind];
    const int n = r->n_sorted[kind];
    for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) {
        AntennaFreqMapEntry& e = l->map[f];
        if (e.count) continue;
        // With only one block of this kind, the entry takes the last lookup slot, and the block is
        // appended first when the lookup is still empty.
        if (n == 1) {
            if (l->count == 0) append(l, sorted[0]);
            set_single(e, static_cast<uint16_t>(l->count - 1), 0);
            continue;
        }
        const double F = ANT_FRQ_HZ[s][f];
        const int cls = band_class(F);
        // The list falls in frequency, so hi ends as the highest and lo as the lowest block in the
        // target's class. nearest is the block with the smallest frequency gap of all.
        AntennaFreq *nearest = nullptr, *hi = nullptr, *lo = nullptr;
        double best = 0.0;
        int in_class = 0;
        for (int i = 0; i < n; ++i) {
            AntennaFreq* b = sorted[i];
            const double d = std::fabs(nominal_hz(b) - F);
            // The first block seeds nearest; after that only a strictly smaller gap replaces it,
            // so on a tie the higher-frequency block wins.
            if (!nearest || d < best) nearest = b, best = d;
            if (band_class(nominal_hz(b)) == cls) {
                if (!hi) hi = b;
                lo = b;
                ++in_class;
            }
        }
        // No block shares the target's class, for example a 2492.028 MHz target when all blocks
        // are below 1605 MHz, so the nearest block is used alone.
        if (in_class == 0) {
            set_single(e, find_or_append(l, nearest), 0);
        } else if (in_class == 1 || nominal_hz(hi) - nominal_hz(lo) < 1e6) {
            set_single(e, find_or_append(l, hi), 0);
        } else {
            // Linear interpolation in wavelength, h = (lambdaF - lambdaHi) / (lambdaLo -
            // lambdaHi). For example, hi 1278.75, lo 1176.45 and target 1207.14 MHz give
            // wavelengths 0.23444, 0.25483 and 0.24835 m, so h is about 0.682: weight 0.318 on hi
            // and 0.682 on lo. A target outside the pair gives h outside 0..1, which extrapolates.
            const uint16_t ih = find_or_append(l, hi), il = find_or_append(l, lo);
            const double lf = kLight / F, lh = kLight / nominal_hz(hi), ll = kLight / nominal_hz(lo);
            const double h = (lf - lh) / (ll - lh);
            e.count = 2;
            e.index[0] = ih;
            e.index[1] = il;
            e.weight[0] = 1.0 - h;
            e.weight[1] = h;
            e.exact = 0;
        }
    }
}

// Compares every geometry field, so AntennaPcvEval can reuse one GridPos for consecutive blocks on
// the same grid.
bool same_grid(const AntennaFreq* a, const AntennaFreq* b) {
    return a->grid_no == b->grid_no && a->nzen == b->nzen && a->nazi == b->nazi && a->zen1 == b->zen1 &&
           a->dzen == b->dzen && a->az1 == b->az1 && a->dazi == b->dazi;
}

// Interpolation position of one grid.
struct GridPos {
    // lo and hi are zenith columns, and w is the weight on hi. r0 and r1 are rows of values, where
    // row 0 is the azimuth-free row and azimuth rows start at 1. v is the weight on r1.
    int lo = 0, hi = 0, r0 = 0, r1 = 0;
    double w = 0.0, v = 0.0;
};

// -1 / -2 as AntennaPcvEval; a single zenith column (or azimuth row) is a constant.
int grid_pos(const AntennaFreq* b, double zen, double az, GridPos* p) {
    // With a single zenith column both indices are 0 and the weight is 0, so the value is constant
    // in zenith.
    if (b->nzen == 1) {
        p->lo = p->hi = 0;
        p->w = 0.0;
    } else {
        // Fractional column index. Any x in (-1, nzen) is accepted, so the ends extrapolate. For
        // example, zen1 0, dzen 5, nzen 19 and zen 92 give x 18.4, lo 17, hi 18 and w 1.4. Just
        // below zen1, truncation toward zero gives lo 0 with a negative w.
        const double x = (zen - b->zen1) / b->dzen;
        if (!(x > -1.0 && x < b->nzen)) return -1;
        const int k = static_cast<int>(x);
        p->lo = k + 1 < b->nzen ? k : k - 1;
        p->hi = p->lo + 1;
        p->w = x - p->lo;
    }
    // Without azimuth rows, r0, r1 and v keep their old values; the evaluation reads them only
    // when nazi > 0.
    if (b->nazi <= 0) return 0;
    // A single azimuth row is row 1 at weight 0, so the value is constant in azimuth.
    if (b->nazi == 1) {
        p->r0 = p->r1 = 1;
        p->v = 0.0;
        return 0;
    }
    // Fractional azimuth index; row indices are shifted by 1 past the azimuth-free row 0. For
    // example, az1 0, dazi 5 and az 100 give y 20, rows 21 and 22, and v 0.
    const double y = (az - b->az1) / b->dazi;
    if (!(y > -1.0 && y < b->nazi)) return -2;
    const int j = static_cast<int>(y);
    if (j + 1 < b->nazi) {
        p->r0 = j + 1;
        p->r1 = j + 2;
        p->v = y - j;
    } else {
        // In the last interval the pair shifts down one row and v reaches 1 or more, which
        // extrapolates from the last two rows.
        p->r0 = j;
        p->r1 = j + 1;
        p->v = y - (j - 1);
    }
    return 0;
}

}  // namespace

// Rebuilds the record's index. It refills the four frequency tables from the blocks, makes one
// sorted list per kind, and then gives each kind and system a lookup. The lookup's map tells, for
// every frequency of the system, which one or two blocks and weights supply its values. It returns
// 0 without doing anything when the record or any table is missing, and ANT_NO_MEMORY when an
// allocation fails. The second argument is ignored.
int AntennaBuildIndex(AntennaRec* rec, int /*unused*/) {
    if (!rec || !rec->pcv || !rec->gdv || !rec->cnv || !rec->dpcv) return 0;
    // The old lookups and lists are freed first, so a second build on the same record does not
    // leak them. The tables are cleared because pass_one writes borrowed blocks into them.
    antenna_free_index(rec);
    clear_table(rec->pcv);
    clear_table(rec->gdv);
    clear_table(rec->cnv);
    clear_table(rec->dpcv);

    int last_sys = -1;
    int per_kind[ANT_KIND_COUNT] = {0, 0, 0};
    for (int i = 0; i < rec->n_blocks; ++i) {
        AntennaFreq* b = rec->blocks[i];
        if (!valid_block(b)) continue;
        last_sys = b->sys;
        // Kind in the low byte, sub_kind above it. Type 0 goes to pcv, 256 (kind 0, sub_kind 1) to
        // dpcv, 1 to gdv and 2 to cnv; every other combination lands in no table.
        const int type = b->kind | (b->sub_kind << 8);
        AntennaFrqTable* t = type == 0     ? rec->pcv
                             : type == 256 ? rec->dpcv
                             : type == 1   ? rec->gdv
                             : type == 2   ? rec->cnv
                                           : nullptr;
        // When several blocks share a system and frequency, the last one in the block order stays
        // in the table.
        if (t) t[b->sys][b->frq] = b;
        // Uses the same filter as sort_kind, so these counts size its lists exactly.
        if (b->kind < ANT_KIND_COUNT && b->sub_kind == 0) ++per_kind[b->kind];
    }

    for (int k = 0; k < ANT_KIND_COUNT; ++k) {
        if (per_kind[k] == 0) continue;
        auto* list = static_cast<AntennaFreq**>(std::malloc(sizeof(AntennaFreq*) * per_kind[k]));
        if (!list) break;  // the kinds not yet sorted get no lookups
        sort_kind(rec, k, list, per_kind[k]);
    }

    // For a satellite antenna, only the system of the last valid block gets lookups.
    const bool sv = AntennaSvSystem(rec) != 0;
    for (int k = 0; k < ANT_KIND_COUNT; ++k) {
        if (rec->n_sorted[k] == 0) continue;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
            if (sv && s != last_sys) continue;
            // calloc leaves count 0 and every map entry at count 0, which pass_two reads as not
            // yet filled.
            auto* l = static_cast<AntennaSysLookup*>(std::calloc(1, sizeof(AntennaSysLookup)));
            if (!l) return ANT_NO_MEMORY;
            l->map = static_cast<AntennaFreqMapEntry*>(std::calloc(GNSS_FRQ_COUNT[s], sizeof(AntennaFreqMapEntry)));
            // The lookup is stored before the map check, so on ANT_NO_MEMORY antenna_free_index
            // still frees it. Lookups built earlier stay in place.
            rec->lookups[k][s] = l;
            if (!l->map) return ANT_NO_MEMORY;
            // Order matters: pass_two fills only the entries that pass_one left empty.
            pass_one(rec, k, s, l);
            pass_two(rec, k, s, l);
        }
    }
    return 0;
}

// Same build with the ignored second argument fixed at 0.
int AntennaBuildIndexRc(AntennaRec* rec) { return AntennaBuildIndex(rec, 0); }

// For one system and a direction in radians, first computes five values per lookup block into
// l->results. It then adds them, weighted through the map, into out->res[kind][frequency]. It
// returns 0, or the -1 (zenith) or -2 (azimuth) range code of grid_pos; sums of kinds finished
// before such a return stay in out.
int AntennaPcvEval(AntennaRec* rec, int sys, AntennaPcvResult* out, double elevation, double azimuth) {
    if (!out) return 0;
    *out = AntennaPcvResult{};
    if (!rec || sys < 0 || sys >= GNSS_SYS_COUNT) return 0;
    const double cE = std::cos(elevation), sE = std::sin(elevation);
    const double cA = std::cos(azimuth), sA = std::sin(azimuth);
    double zen = 90.0 - elevation * kRad;  // NaN stays NaN and fails the grid test
    // An elevation above 90 degrees gives a negative zenith, which is held at 0.
    if (zen < 0.0) zen = 0.0;
    // fmod keeps the sign, so -30 degrees becomes 330. A tiny negative rounds to exactly 360 after
    // the addition, and the second test brings it back to 0.
    double az = std::fmod(azimuth * kRad, 360.0);
    if (az < 0.0) az += 360.0;
    if (az >= 360.0) az -= 360.0;

    // The cached position is valid for prev's grid only, so it is recomputed when the grid
    // changes.
    const AntennaFreq* prev = nullptr;  // block whose grid position is in pos
    GridPos pos;
    for (int k = 0; k < ANT_KIND_COUNT; ++k) {
        AntennaSysLookup* l = rec->lookups[k][sys];
        if (!l) continue;
        for (uint32_t i = 0; i < l->count && i < ANT_LOOKUP_CAP; ++i) {
            const AntennaFreq* b = l->blocks[i];
            double* c = l->results[i];
            // offset[0..2] are the north, east and up parts that AntennaShiftRef also uses. c[4]
            // is the horizontal projection onto the direction and c[3] the up projection; for
            // example, up 0.1 at 30 degrees elevation gives 0.05. c[0] is their sum, c[1] the
            // zenith-row value and c[2] the azimuth-grid value.
            c[4] = b->offset[0] * cE * cA + b->offset[1] * cE * sA;
            c[3] = b->offset[2] * sE;
            c[0] = c[3] + c[4];
            c[1] = c[2] = 0.0;
            // A block without values or zenith columns contributes only its offset projection.
            if (!b->values || b->nzen <= 0) continue;
            if (!prev || !same_grid(prev, b)) {
                const int rc = grid_pos(b, zen, az, &pos);
                if (rc) return rc;
                prev = b;
            }
            const float* v = b->values;
            const size_t nz = static_cast<size_t>(b->nzen);
            // Zenith interpolation in row 0, the first nzen floats of values.
            c[1] = v[pos.lo] * (1.0 - pos.w) + v[pos.hi] * pos.w;
            if (b->nazi > 0) {
                // Each row is nzen floats starting at row * nzen. c[2] interpolates in zenith
                // within rows r0 and r1, then between the two rows by v.
                const float* a = v + pos.r0 * nz;
                const float* z = v + pos.r1 * nz;
                c[2] = (a[pos.lo] * (1.0 - pos.w) + a[pos.hi] * pos.w) * (1.0 - pos.v) +
                       (z[pos.lo] * (1.0 - pos.w) + z[pos.hi] * pos.w) * pos.v;
            }
        }
        if (!l->map) continue;
        for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) {
            const AntennaFreqMapEntry& e = l->map[f];
            // At most two entries count, and a stale index at or beyond l->count is skipped.
            // Two-block entries sum with the weights from pass_two, for example 0.318 and 0.682.
            for (int m = 0; m < e.count && m < 2; ++m) {
                if (e.index[m] >= l->count) continue;
                const double* c = l->results[e.index[m]];
                for (int j = 0; j < 5; ++j) out->res[k][f][j] += e.weight[m] * c[j];
            }
        }
        // Set on every kind with a lookup, always to the number of frequencies of sys.
        out->count = GNSS_FRQ_COUNT[sys];
    }
    return 0;
}
