// Antenna records and blocks: life cycle, satellite antenna recognition, and
// the two grid maintenance operations (shift to a reference offset, zero
// zenith value).
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "antenna_internal.h"
#include "obsgen_antenna/antenna.h"

// clang-format off
const double ANT_FRQ_HZ[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {
    {1575420000.0, 1227600000.0, 1176450000.0},
    {1602000000.0, 1246000000.0, 1202025000.0, 1600995000.0, 1248060000.0},
    {1575420000.0, 1278750000.0, 1207140000.0, 1191795000.0, 1176450000.0},
    {1575420000.0, 1176450000.0},
    {1575420000.0, 1278750000.0, 1227600000.0, 1176450000.0},
    {1561098000.0, 1268520000.0, 1207140000.0, 1191795000.0, 1176450000.0, 1575420000.0},
    {2492028000.0, 1176450000.0},
};
// clang-format on

namespace {

// Degrees per radian, used to turn grid degrees into radians in AntennaShiftRef.
constexpr double kRad = 57.29577951308232;

void free_tables(AntennaRec* r) {
    GnssTabFree(reinterpret_cast<void**>(&r->pcv));
    GnssTabFree(reinterpret_cast<void**>(&r->gdv));
    GnssTabFree(reinterpret_cast<void**>(&r->cnv));
    GnssTabFree(reinterpret_cast<void**>(&r->dpcv));
}

bool valid_index(unsigned sys, unsigned frq) {
    // Unsigned parameters, so the callers' uint8_t indices need only the upper-bound checks.
    return sys < static_cast<unsigned>(GNSS_SYS_COUNT) && frq < static_cast<unsigned>(GNSS_FRQ_COUNT[sys]);
}

// Type prefix, serial letter, largest number and result of the first tests.
struct SvPrefix {
    // prefix is matched case-insensitively against the start of the type. letter is the serial's
    // first character in either case, and max is the highest number allowed after it. result is
    // the value returned on a match.
    const char* prefix;
    char letter;
    long max;
    int result;
};
// clang-format off
constexpr SvPrefix kSvPrefix[] = {
    {"BLOCK",   'G', 64, 1},
    {"GLONASS", 'R', 64, 2},
    {"GALILEO", 'E', 36, 3},
    {"QZSS",    'J', 10, 5},
    {"BEIDOU",  'C', 64, 6},
    {"IRNSS",   'I', 14, 7},
};
// clang-format on

// Fixed-size text field as a terminated copy (fields read from files need
// not be terminated).
void field_copy(char* dst, const char* src, size_t n) {
    // strnlen stops at n, so dst needs n + 1 bytes; both callers pass buffers one larger than the
    // field.
    const size_t len = strnlen(src, n);
    std::memcpy(dst, src, len);
    dst[len] = 0;
}

}  // namespace

// Pointers and counts are reset after freeing, so the record can be indexed again or freed again.
void antenna_free_index(AntennaRec* r) {
    for (auto& row : r->lookups)
        for (AntennaSysLookup*& l : row) {
            if (!l) continue;
            std::free(l->map);
            std::free(l);
            l = nullptr;
        }
    for (int k = 0; k < ANT_KIND_COUNT; ++k) {
        std::free(r->sorted[k]);
        r->sorted[k] = nullptr;
        r->n_sorted[k] = 0;
    }
}

// Frees whatever the slot held and starts from a zeroed record. Any failure to make one of the
// four pointer tables frees the tables already made together with the record.
int AntennaRecNew(AntennaRec** slot) {
    if (!slot) return ANT_NO_MEMORY;
    AntennaRecFree(slot);
    auto* r = static_cast<AntennaRec*>(std::calloc(1, sizeof(AntennaRec)));
    if (!r) return ANT_NO_MEMORY;
    r->valid_until = 99999999.0;
    // Each table cell holds one AntennaFreq pointer.
    const uint32_t ptr = sizeof(AntennaFreq*);
    if (GnssTabNewFrqTable(reinterpret_cast<void**>(&r->pcv), ptr, nullptr) ||
        GnssTabNewFrqTable(reinterpret_cast<void**>(&r->gdv), ptr, nullptr) ||
        GnssTabNewFrqTable(reinterpret_cast<void**>(&r->cnv), ptr, nullptr) ||
        GnssTabNewFrqTable(reinterpret_cast<void**>(&r->dpcv), ptr, nullptr)) {
        free_tables(r);
        std::free(r);
        return ANT_NO_MEMORY;
    }
    *slot = r;
    return 0;
}

// The index goes first, then the tables, both of which only point at blocks. The blocks are freed
// in reverse order, then the comments.
void AntennaRecFree(AntennaRec** slot) {
    if (!slot || !*slot) return;
    AntennaRec* r = *slot;
    antenna_free_index(r);
    free_tables(r);
    for (int i = static_cast<int>(r->n_blocks) - 1; i >= 0; --i) AntennaFreqFree(&r->blocks[i]);
    std::free(r->blocks);
    for (int i = static_cast<int>(r->n_comments) - 1; i >= 0; --i) std::free(r->comments[i]);
    std::free(r->comments);
    std::free(r);
    *slot = nullptr;
}

// Frees any block the slot already held before allocating a zeroed one.
int AntennaFreqNew(AntennaFreq** slot) {
    if (!slot) return ANT_NO_MEMORY;
    AntennaFreqFree(slot);
    *slot = static_cast<AntennaFreq*>(std::calloc(1, sizeof(AntennaFreq)));
    return *slot ? 0 : ANT_NO_MEMORY;
}

void AntennaFreqFree(AntennaFreq** slot) {
    if (!slot || !*slot) return;
    AntennaFreq* b = *slot;
    std::free(b->packed_rms);
    std::free(b->rms);
    std::free(b->packed);
    std::free(b->values);
    std::free(b);
    *slot = nullptr;
}

// Returns the nonzero code of a satellite antenna, or 0. The prefix table is tried first: the type
// must start with the prefix, and the serial must be its letter followed by a number up to max.
// For example, type "BLOCK IIF" with serial "G063" gives 1. Otherwise an exact case-insensitive
// match with a satellite type or block name of system s gives s + 1.
int AntennaSvSystem(const AntennaRec* rec) {
    if (!rec) return 0;
    char type[sizeof rec->type + 1], serial[sizeof rec->serial + 1];
    field_copy(type, rec->type, sizeof rec->type);
    field_copy(serial, rec->serial, sizeof rec->serial);
    const char first = serial[0];
    long num = 0;
    // Serial text without digits parses as 0, which passes the range test.
    if (first) num = std::strtol(serial + 1, nullptr, 10);
    for (const SvPrefix& p : kSvPrefix) {
        if (strncasecmp(type, p.prefix, std::strlen(p.prefix)) != 0) continue;
        // Adding 'a' - 'A' also accepts the lowercase letter.
        if ((first == p.letter || first == p.letter + ('a' - 'A')) && num >= 0 && num <= p.max) return p.result;
    }
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int t = 0; t < GNSS_SAT_TYPE_COUNT[s]; ++t)
            if (strcasecmp(type, GNSS_SAT_TYPE_NAME[s][t]) == 0 || strcasecmp(type, GNSS_SAT_BLOCK_NAME[s][t]) == 0)
                return s + 1;
    return 0;
}

void AntennaFreqGetPco(const AntennaFreq* block, double out[3]) {
    // A null block yields a zero offset.
    for (int i = 0; i < 3; ++i) out[i] = block ? block->offset[i] : 0.0;
}

void AntennaGetPco(const AntennaRec* rec, uint8_t sys, uint8_t frq, double out[3]) {
    // Zeros come back when the record, table or index is missing or the slot is empty. After
    // AntennaBuildIndex the slot may hold a borrowed block of another system with the same
    // frequency.
    const AntennaFreq* b = (rec && rec->pcv && valid_index(sys, frq)) ? rec->pcv[sys][frq] : nullptr;
    AntennaFreqGetPco(b, out);
}

// Moves the block's offset to pco and changes the grid by the projected difference. The new offset
// is stored even when the change, at 1e-6 m or less, leaves the grid alone. It returns 0 in every
// case.
int AntennaShiftRef(AntennaFreq* b, const double pco[3]) {
    if (!b || !b->values) return 0;
    const double dn = pco[0] - b->offset[0], de = pco[1] - b->offset[1], du = pco[2] - b->offset[2];
    for (int i = 0; i < 3; ++i) b->offset[i] = pco[i];
    if (std::sqrt(dn * dn + de * de + du * du) <= 1e-6) return 0;
    // Row 0 projects only the up change. Row r of 1 or more takes azimuth (r - 1) * dazi degrees,
    // and column c takes zenith zen1 + c * dzen.
    for (int r = 0; r <= b->nazi; ++r) {
        float* row = b->values + static_cast<size_t>(r) * b->nzen;
        const double a = (r - 1) * b->dazi / kRad;
        for (int c = 0; c < b->nzen; ++c) {
            const double z = (b->zen1 + c * b->dzen) / kRad;
            const double proj =
                r == 0 ? du * std::cos(z)
                       : dn * std::sin(z) * std::cos(a) + de * std::sin(z) * std::sin(a) + du * std::cos(z);
            // Net effect: value minus projection plus du. For example, at zenith 0 in row 0 the
            // projection is du, so the value is unchanged; at zenith 90 the value rises by du.
            row[c] = static_cast<float>(row[c] - proj);
            row[c] = static_cast<float>(row[c] + du);
        }
    }
    return 0;
}

int AntennaZeroZenith(AntennaFreq* b) {
    // Subtracts the first cell, row 0 at zen1, from every cell.
    if (!b || !b->values || b->nzen <= 0 || b->nazi < 0) return 0;
    const float x = b->values[0];
    // A magnitude of 1e-6 or less, or NaN, leaves the grid as it is.
    if (!(std::fabs(x) > 1e-6)) return 0;
    const size_t n = static_cast<size_t>(b->nazi + 1) * b->nzen;
    for (size_t i = 0; i < n; ++i) b->values[i] -= x;
    return 0;
}

int AntennaZeroZenithAll(AntennaRec* rec) {
    if (!rec) return 0;
    for (int i = 0; i < rec->n_blocks; ++i) {
        AntennaFreq* b = rec->blocks[i];
        // Only PCV and GDV blocks are zeroed.
        if (b && (b->kind == ANT_KIND_PCV || b->kind == ANT_KIND_GDV)) AntennaZeroZenith(b);
    }
    return 0;
}

int AntennaShiftRefAll(AntennaRec* rec, uint8_t sys, uint8_t frq, int zero_offsets) {
    // The reference is copied once before the loop, so shifting the reference block itself does
    // not move it. An empty slot gives a reference of zeros.
    if (!rec || !valid_index(sys, frq)) return 0;
    double ref[3];
    AntennaGetPco(rec, sys, frq, ref);
    for (int i = 0; i < rec->n_blocks; ++i) {
        AntennaFreq* b = rec->blocks[i];
        // Only PCV and GDV blocks are shifted, and DPCV sub-kind blocks are left alone.
        if (!b || (b->kind != ANT_KIND_PCV && b->kind != ANT_KIND_GDV) || b->sub_kind == ANT_SUB_DPCV) continue;
        AntennaShiftRef(b, ref);
        if (zero_offsets) b->offset[0] = b->offset[1] = b->offset[2] = 0.0;
    }
    return 0;
}
