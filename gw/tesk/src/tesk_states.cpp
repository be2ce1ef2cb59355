// TESK state containers and the satellite working record.
#include "tesk/tesk_states.h"

#include <cstdlib>
#include <cstring>

#include "tesk_bits/tesk_result.h"
#include "tesk_section.h"

using namespace tesk_detail;

namespace {

// Item of a satellite for storing; sets *rc on failure.
template <class Item>
Item* store_item(TESK_SAT_SECTION<Item>& s, int sys, int slot, int* rc) {
    // An invalid satellite is told apart here, because section_item also returns null for it and
    // would otherwise be reported as out of memory.
    if (!tesk_sat_valid(sys, slot)) {
        *rc = TESK_ERR_STATES;
        return nullptr;
    }
    // The item comes back zeroed on first use. The mask bit is not set, so each setter marks the
    // satellite only after filling it.
    Item* it = section_item(s, sys, slot);
    *rc = it ? 0 : TESK_ERR_NO_MEMORY;
    return it;
}

// Per-signal store: a satellite not yet in the mask starts with no signals.
template <class Item>
Item* store_signal(TESK_SAT_SECTION<Item>& s, int sys, int slot, int frq, int sig, int* bit, int* rc) {
    *bit = tesk_sig_bit(sys, frq, sig);
    // tesk_sig_bit gives a negative bit for a frequency and signal outside the tables.
    if (*bit < 0 || !tesk_sat_valid(sys, slot)) {
        *rc = TESK_ERR_STATES;
        return nullptr;
    }
    Item* it = section_item(s, sys, slot);
    if (!it) {
        *rc = TESK_ERR_NO_MEMORY;
        return nullptr;
    }
    // Resets keep items and only clear the section masks. An item left from an earlier epoch would
    // otherwise carry its old signals, so its sig_mask is cleared when the satellite is not yet
    // marked.
    if (!s.has(sys, slot)) it->sig_mask = 0;
    *rc = 0;
    return it;
}

// Reallocates only when the count changes or no array exists. If realloc fails, the old array and
// count stay.
int copy_list(TESK_COUNTED_LIST* l, int count, const double* values) {
    if (l->count != count || !l->values) {
        void* grown = std::realloc(l->values, static_cast<size_t>(count) * sizeof(double));
        if (!grown) return TESK_ERR_NO_MEMORY;
        l->values = static_cast<double*>(grown);
        l->count = count;
    }
    std::memcpy(l->values, values, static_cast<size_t>(count) * sizeof(double));
    return 0;
}

// Serves as section_free's per-item callback, so each list's value array is released before the
// item itself.
void free_counted(TESK_COUNTED_LIST* l) { counted_list_free_values(l); }

int set_sat_list(TLW_TESK_USE_STATES* st, TESK_SAT_SECTION<TESK_COUNTED_LIST>& s, int sys, int slot, int count,
                 const double* values) {
    // Null values or a zero count is a successful no-op: the satellite is not marked and its old
    // list stays.
    if (!st || !tesk_sat_valid(sys, slot) || count < 0) return TESK_ERR_STATES;
    if (count == 0 || !values) return 0;
    TESK_COUNTED_LIST* l = section_item(s, sys, slot);
    if (!l) return TESK_ERR_NO_MEMORY;
    const int rc = copy_list(l, count, values);
    if (rc) return rc;
    // The satellite is marked only after the copy succeeds.
    section_mark(s, sys, slot);
    return 0;
}

// Grows a point bitmap and point array to n points, new parts zeroed.
template <class Point>
int grow_points(int32_t* npoints, uint64_t** bitmap, Point*** points, int n) {
    // The arrays never shrink, so a smaller npoints keeps the larger arrays and their points.
    if (n <= *npoints) return 0;
    // Bitmap words are rounded up. Example: growing from 70 to 130 points takes old_words 2 to
    // words 3, and only the third word is zeroed, so existing point bits survive.
    const size_t old_words = (static_cast<size_t>(*npoints) + 63) / 64;
    const size_t words = (static_cast<size_t>(n) + 63) / 64;
    void* b = std::realloc(*bitmap, words * sizeof(uint64_t));
    if (!b) return TESK_ERR_NO_MEMORY;
    *bitmap = static_cast<uint64_t*>(b);
    std::memset(*bitmap + old_words, 0, (words - old_words) * sizeof(uint64_t));
    // *npoints changes only after both reallocations succeed.
    void* p = std::realloc(*points, static_cast<size_t>(n) * sizeof(Point*));
    if (!p) return TESK_ERR_NO_MEMORY;
    *points = static_cast<Point**>(p);
    // New point slots start null, so each point is allocated when it is first stored.
    std::memset(*points + *npoints, 0, static_cast<size_t>(n - *npoints) * sizeof(Point*));
    *npoints = n;
    return 0;
}

// Releases each point's value array, then the point, then both arrays. It ends at npoints 0, so a
// later grow starts from nothing.
template <class Point>
void free_points(int32_t* npoints, uint64_t** bitmap, Point*** points) {
    if (*points) {
        for (int p = 0; p < *npoints; ++p) {
            if (!(*points)[p]) continue;
            std::free((*points)[p]->values);
            std::free((*points)[p]);
        }
    }
    std::free(*points);
    std::free(*bitmap);
    *points = nullptr;
    *bitmap = nullptr;
    *npoints = 0;
}

// Serves as section_free's per-item callback, so each grid item's points go before the item.
void free_grid_iono_item(TESK_GRID_IONO_ITEM* it) { free_points(&it->npoints, &it->bitmap, &it->points); }

// 65536 points at most per item or component.
constexpr int kMaxGridPoints = 1 << 16;

}  // namespace

// ------------------------------------------------------------------ setters

int tesk_states_set_orbit(TLW_TESK_USE_STATES* st, int sys, int slot, const double* orbit, const double* rate) {
    // A null orbit or rate leaves that part as it was; the satellite is marked even when both are
    // null.
    if (!st) return TESK_ERR_STATES;
    int rc;
    TESK_ORBIT_ITEM* it = store_item(st->orbit, sys, slot, &rc);
    if (!it) return rc;
    if (orbit) std::memcpy(it->orbit, orbit, sizeof it->orbit);
    if (rate) std::memcpy(it->rate, rate, sizeof it->rate);
    section_mark(st->orbit, sys, slot);
    return 0;
}

// Sets present but not the satellite's mask bit. An IOD alone therefore does not put a satellite
// into the orbit mask.
int tesk_states_set_orbit_iod(TLW_TESK_USE_STATES* st, int sys, int slot, int32_t iod) {
    if (!st) return TESK_ERR_STATES;
    int rc;
    TESK_ORBIT_ITEM* it = store_item(st->orbit, sys, slot, &rc);
    if (!it) return rc;
    it->iod = iod;
    st->orbit.present = 1;
    return 0;
}

// Unlike orbit, the clock array is required.
int tesk_states_set_clock(TLW_TESK_USE_STATES* st, int sys, int slot, const double* clock) {
    if (!st || !clock) return TESK_ERR_STATES;
    int rc;
    TESK_CLOCK_ITEM* it = store_item(st->clock, sys, slot, &rc);
    if (!it) return rc;
    std::memcpy(it->clock, clock, sizeof it->clock);
    section_mark(st->clock, sys, slot);
    return 0;
}

// Like the orbit IOD, this marks the section present but leaves the satellite mask unchanged.
int tesk_states_set_clock_iod(TLW_TESK_USE_STATES* st, int sys, int slot, int32_t iod) {
    if (!st) return TESK_ERR_STATES;
    int rc;
    TESK_CLOCK_ITEM* it = store_item(st->clock, sys, slot, &rc);
    if (!it) return rc;
    it->iod = iod;
    st->clock.present = 1;
    return 0;
}

// Signals accumulate in sig_mask within an epoch. Example: storing bits 0 and 3 gives 0x9.
int tesk_states_set_code_bias(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig, double bias) {
    if (!st) return TESK_ERR_STATES;
    int rc, bit;
    TESK_CB_ITEM* it = store_signal(st->code_bias, sys, slot, frq, sig, &bit, &rc);
    if (!it) return rc;
    it->bias[bit] = bias;
    it->sig_mask |= 1u << bit;
    section_mark(st->code_bias, sys, slot);
    return 0;
}

// Copies the whole phase-bias record into the slot of its signal bit.
int tesk_states_set_phase_bias(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig, const TESK_PB_RECORD* pb) {
    if (!st || !pb) return TESK_ERR_STATES;
    int rc, bit;
    TESK_PB_ITEM* it = store_signal(st->phase_bias, sys, slot, frq, sig, &bit, &rc);
    if (!it) return rc;
    it->pb[bit] = *pb;
    it->sig_mask |= 1u << bit;
    section_mark(st->phase_bias, sys, slot);
    return 0;
}

// Stores into ref_ambiguity, which tesk_states_free_ref_ambiguity releases.
int tesk_states_set_ref_ambiguity(TLW_TESK_USE_STATES* st, int sys, int slot, int frq, int sig,
                                  const TESK_REF_AMBIGUITY* rec) {
    if (!st || !rec) return TESK_ERR_STATES;
    int rc, bit;
    TESK_REFAMB_ITEM* it = store_signal(st->ref_ambiguity, sys, slot, frq, sig, &bit, &rc);
    if (!it) return rc;
    it->rec[bit] = *rec;
    it->sig_mask |= 1u << bit;
    section_mark(st->ref_ambiguity, sys, slot);
    return 0;
}

// Copies a full fixed-size array of high-rate values.
int tesk_states_set_highrate(TLW_TESK_USE_STATES* st, int sys, int slot, const double* values) {
    if (!st || !values) return TESK_ERR_STATES;
    int rc;
    TESK_HR_ITEM* it = store_item(st->highrate, sys, slot, &rc);
    if (!it) return rc;
    std::memcpy(it->values, values, sizeof it->values);
    section_mark(st->highrate, sys, slot);
    return 0;
}

// Each of the three types 0..2 keeps its own signal mask. All three are cleared when the satellite
// is not yet marked, as store_signal does for a single mask.
int tesk_states_set_qix(TLW_TESK_USE_STATES* st, int sys, int slot, int type, int frq, int sig, float q) {
    if (!st || type < 0 || type > 2) return TESK_ERR_STATES;
    const int bit = tesk_sig_bit(sys, frq, sig);
    if (bit < 0) return TESK_ERR_STATES;
    int rc;
    TESK_QIX_ITEM* it = store_item(st->qix, sys, slot, &rc);
    if (!it) return rc;
    if (!st->qix.has(sys, slot)) std::memset(it->sig_mask, 0, sizeof it->sig_mask);
    it->q[type][bit] = q;
    it->sig_mask[type] |= 1u << bit;
    section_mark(st->qix, sys, slot);
    return 0;
}

namespace {

// rc is preset to TESK_ERR_STATES so every early null return carries a code. Requires 0 <= point <
// npoints <= 65536.
TESK_GRID_IONO_POINT* grid_iono_point(TLW_TESK_USE_STATES* st, int sys, int slot, int point, int npoints, int* rc) {
    *rc = TESK_ERR_STATES;
    // The range check precedes store_item, so a bad point never allocates an item.
    if (!st || point < 0 || npoints <= 0 || point >= npoints || npoints > kMaxGridPoints) return nullptr;
    TESK_GRID_IONO_ITEM* it = store_item(st->grid_iono, sys, slot, rc);
    if (!it) return nullptr;
    *rc = grow_points(&it->npoints, &it->bitmap, &it->points, npoints);
    if (*rc) return nullptr;
    TESK_GRID_IONO_POINT*& p = it->points[point];
    if (!p) p = static_cast<TESK_GRID_IONO_POINT*>(std::calloc(1, sizeof(TESK_GRID_IONO_POINT)));
    *rc = p ? 0 : TESK_ERR_NO_MEMORY;
    return p;
}

// Runs only after grid_iono_point succeeded, so the item and its bitmap exist. Example: point 70
// sets bit 6 of word 1.
void mark_grid_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int point) {
    TESK_GRID_IONO_ITEM* it = st->grid_iono.item(sys, slot);
    it->bitmap[point / 64] |= 1ull << (point % 64);
    section_mark(st->grid_iono, sys, slot);
}

}  // namespace

// Keeps exactly one value; value_bits 1 marks value 0 as present.
int tesk_states_set_grid_iono_value(TLW_TESK_USE_STATES* st, int sys, int slot, int point, int npoints, double value) {
    int rc;
    TESK_GRID_IONO_POINT* p = grid_iono_point(st, sys, slot, point, npoints, &rc);
    if (!p) return rc;
    // The array is reallocated only when the point held a different count. A reused single-value
    // array is overwritten in place.
    if (p->nvalues != 1 || !p->values) {
        void* v = std::realloc(p->values, sizeof(double));
        if (!v) return TESK_ERR_NO_MEMORY;
        p->values = static_cast<double*>(v);
        p->nvalues = 1;
    }
    p->values[0] = value;
    p->value_bits = 1;
    mark_grid_iono(st, sys, slot, point);
    return 0;
}

// count is limited to 255 so it fits the 8-bit nvalues.
int tesk_states_set_grid_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int point, int npoints, int count,
                              const double* values, uint16_t field1, uint16_t field2) {
    if (count < 0 || count > 255 || (count > 0 && !values)) return TESK_ERR_STATES;
    int rc;
    TESK_GRID_IONO_POINT* p = grid_iono_point(st, sys, slot, point, npoints, &rc);
    if (!p) return rc;
    if (count != p->nvalues || !p->values) {
        // A zero count still allocates one double, so values stays non-null and the next call with
        // zero does not reallocate.
        void* v = std::realloc(p->values, (count > 0 ? static_cast<size_t>(count) : 1) * sizeof(double));
        if (!v) return TESK_ERR_NO_MEMORY;
        p->values = static_cast<double*>(v);
        p->nvalues = static_cast<uint8_t>(count);
    }
    if (count) std::memcpy(p->values, values, static_cast<size_t>(count) * sizeof(double));
    // One present bit per value, with all 32 bits set from 32 values upward. Example: count 3
    // gives 0x7.
    p->value_bits = count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1);
    p->field1 = field1;
    p->field2 = field2;
    mark_grid_iono(st, sys, slot, point);
    return 0;
}

// Stores the list through set_sat_list, so a zero count or null values leaves the satellite
// unmarked.
int tesk_states_set_sv_glo_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int count, const double* values) {
    if (!st) return TESK_ERR_STATES;
    return set_sat_list(st, st->sv_glo_iono, sys, slot, count, values);
}

// Same storage rules as the satellite GLONASS list, into reg_sv_iono.
int tesk_states_set_reg_sv_iono(TLW_TESK_USE_STATES* st, int sys, int slot, int count, const double* values) {
    if (!st) return TESK_ERR_STATES;
    return set_sat_list(st, st->reg_sv_iono, sys, slot, count, values);
}

// present is cleared first, so a failed allocation leaves the list absent. Memory failures return
// -1 here, not TESK_ERR_NO_MEMORY.
int tesk_states_set_glo_iono(TLW_TESK_USE_STATES* st, int count, const double* values) {
    if (!st || count < 0 || (count > 0 && !values)) return TESK_ERR_STATES;
    st->glo_iono_present = 0;
    if (!st->glo_iono) {
        st->glo_iono = static_cast<TESK_COUNTED_LIST*>(std::calloc(1, sizeof(TESK_COUNTED_LIST)));
        if (!st->glo_iono) return -1;
    }
    if (count > 0 && copy_list(st->glo_iono, count, values)) return -1;
    // A zero count frees the values but still marks the list present, as an empty list.
    if (count == 0) counted_list_free_values(st->glo_iono);
    st->glo_iono_present = 1;
    return 0;
}

// comp is 0..15 and maps to one bit of reg_tropo_bits. A zero count or null values changes
// nothing.
int tesk_states_set_reg_tropo(TLW_TESK_USE_STATES* st, int comp, int count, const double* values) {
    if (!st || comp < 0 || comp > 15 || count < 0) return TESK_ERR_STATES;
    if (count == 0 || !values) return 0;
    TESK_COUNTED_LIST*& l = st->reg_tropo[comp];
    if (!l) {
        l = static_cast<TESK_COUNTED_LIST*>(std::calloc(1, sizeof(TESK_COUNTED_LIST)));
        if (!l) return TESK_ERR_NO_MEMORY;
    }
    const int rc = copy_list(l, count, values);
    if (rc) return rc;
    st->reg_tropo_bits |= static_cast<uint16_t>(1u << comp);
    st->reg_tropo_present = 1;
    return 0;
}

// Stores value j of m at one grid point of component comp. m is at most 32 so value_bits can hold
// one bit per value.
int tesk_states_set_grid_tropo(TLW_TESK_USE_STATES* st, int comp, int point, int npoints, int j, int m, double value) {
    if (!st) return TESK_ERR_STATES;
    // Range failures here return -1 rather than TESK_ERR_STATES.
    if (comp < 0 || comp > 15 || point < 0 || point >= npoints || j < 0 || j >= m || m > 32 || npoints > kMaxGridPoints)
        return -1;
    TESK_GRID_TROPO_COMP*& c = st->grid_tropo[comp];
    if (!c) {
        c = static_cast<TESK_GRID_TROPO_COMP*>(std::calloc(1, sizeof(TESK_GRID_TROPO_COMP)));
        if (!c) return TESK_ERR_NO_MEMORY;
    }
    if (grow_points(&c->npoints, &c->bitmap, &c->points, npoints)) return TESK_ERR_NO_MEMORY;
    TESK_GRID_TROPO_POINT*& p = c->points[point];
    if (!p) {
        p = static_cast<TESK_GRID_TROPO_POINT*>(std::calloc(1, sizeof(TESK_GRID_TROPO_POINT)));
        if (!p) return TESK_ERR_NO_MEMORY;
    }
    // When m changes, a zeroed array of m values replaces the old one, keeping the first min(old,
    // m) values. Example: 4 values with bits 0b1011 and m 2 keep 2 values, and value_bits becomes
    // 0b11.
    if (p->nvalues != m || !p->values) {
        double* v = static_cast<double*>(std::calloc(static_cast<size_t>(m), sizeof(double)));
        if (!v) return TESK_ERR_NO_MEMORY;
        const int keep = p->nvalues < m ? p->nvalues : m;
        if (p->values && keep) std::memcpy(v, p->values, static_cast<size_t>(keep) * sizeof(double));
        std::free(p->values);
        p->values = v;
        p->nvalues = static_cast<uint8_t>(m);
        p->value_bits &= m >= 32 ? 0xFFFFFFFFu : ((1u << m) - 1);
    }
    p->values[j] = value;
    p->value_bits |= 1u << j;
    // Sets the point bit in the component bitmap; the component bit and present flag follow.
    c->bitmap[point / 64] |= 1ull << (point % 64);
    st->grid_tropo_bits |= static_cast<uint16_t>(1u << comp);
    st->grid_tropo_present = 1;
    return 0;
}

// Frees any existing record first, so calling this again replaces the record with a zeroed one.
int tesk_states_malloc_regional_residuals(TESK_REGIONAL_RESIDUALS** rec) {
    if (!rec) return TESK_ERR_REG_RESIDUALS;
    tesk_states_free_regional_residuals(rec);
    *rec = static_cast<TESK_REGIONAL_RESIDUALS*>(std::calloc(1, sizeof(TESK_REGIONAL_RESIDUALS)));
    return *rec ? 0 : TESK_ERR_NO_MEMORY;
}

// Frees each stats entry and the satellite section, then the record, leaving *rec null. A null
// *rec is a successful no-op.
int tesk_states_free_regional_residuals(TESK_REGIONAL_RESIDUALS** rec) {
    if (!rec) return TESK_ERR_REG_RESIDUALS;
    if (!*rec) return 0;
    for (auto*& s : (*rec)->stats) {
        std::free(s);
        s = nullptr;
    }
    section_free((*rec)->sv);
    std::free(*rec);
    *rec = nullptr;
    return 0;
}

// The residual record must already exist from tesk_states_malloc_regional_residuals. A null t
// keeps the satellite's earlier time.
int tesk_states_set_sv_residual(TLW_TESK_USE_STATES* st, int sys, int slot, const TESK_TIME* t, double value) {
    if (!st || !st->residuals || !tesk_sat_valid(sys, slot)) return TESK_ERR_REG_RESIDUALS;
    int rc;
    TESK_SV_RESIDUAL* it = store_item(st->residuals->sv, sys, slot, &rc);
    if (!it) return rc;
    if (t) it->time = *t;
    it->value = value;
    section_mark(st->residuals->sv, sys, slot);
    st->residuals->present = 1;
    return 0;
}

// which 0..2 selects one stats slot and its bit in stats_mask; the slot is allocated on first use.
int tesk_states_set_residual_stats(TLW_TESK_USE_STATES* st, int which, const TESK_TIME* t, double mean,
                                   double variance) {
    if (!st || !st->residuals || which < 0 || which > 2) return TESK_ERR_REG_RESIDUALS;
    TESK_RESIDUAL_STATS*& s = st->residuals->stats[which];
    if (!s) {
        s = static_cast<TESK_RESIDUAL_STATS*>(std::calloc(1, sizeof(TESK_RESIDUAL_STATS)));
        if (!s) return TESK_ERR_NO_MEMORY;
    }
    if (t) s->time = *t;
    s->mean = mean;
    s->variance = variance;
    st->residuals->stats_mask |= static_cast<uint8_t>(1u << which);
    st->residuals->present = 1;
    return 0;
}

// ------------------------------------------------------------------- resets

void tesk_states_reset_time_tag(TLW_TESK_USE_STATES* st) {
    // Clears the time tag to zero seconds.
    if (st) st->time = TESK_TIME{0, 0.0};
}

namespace {

// Clears sig_mask in every allocated item, marked or not, as well as the masks, so no signal
// carries over.
template <class Item>
void reset_signals(TESK_SAT_SECTION<Item>& s) {
    if (s.table)
        for (int j = 0; j < GNSS_SAT_TOTAL; ++j)
            if (s.table[j]) s.table[j]->sig_mask = 0;
    section_reset(s);
}

}  // namespace

// Clock and orbit keep their items and IODs with only the masks cleared. Both bias sections also
// lose their signal masks, and the satellite GLONASS list is reset too.
void tesk_states_reset_lowrate(TLW_TESK_USE_STATES* st) {
    if (!st) return;
    section_reset(st->clock);
    section_reset(st->orbit);
    reset_signals(st->code_bias);
    reset_signals(st->phase_bias);
    tesk_states_reset_sv_glo_iono(st);
}

void tesk_states_reset_highrate(TLW_TESK_USE_STATES* st) {
    if (st) section_reset(st->highrate);
}

void tesk_states_reset_qix(TLW_TESK_USE_STATES* st) {
    if (st) section_reset(st->qix);
}

// The list and its values stay allocated; only the present flag drops.
void tesk_states_reset_glo_iono(TLW_TESK_USE_STATES* st) {
    if (st) st->glo_iono_present = 0;
}

void tesk_states_reset_reg_sv_iono(TLW_TESK_USE_STATES* st) {
    if (st) section_reset(st->reg_sv_iono);
}

void tesk_states_reset_sv_glo_iono(TLW_TESK_USE_STATES* st) {
    if (st) section_reset(st->sv_glo_iono);
}

// The component lists stay; the bits and present flag clear, so the next setter call reuses each
// list.
void tesk_states_reset_reg_tropo(TLW_TESK_USE_STATES* st) {
    if (!st) return;
    st->reg_tropo_present = 0;
    st->reg_tropo_bits = 0;
}

namespace {

// Always clears the point bitmap. value_bits chooses whether each point's present-value bits clear
// too.
void clear_grid_iono_item(TESK_GRID_IONO_ITEM* it, bool value_bits) {
    if (!it) return;
    if (it->bitmap) std::memset(it->bitmap, 0, ((static_cast<size_t>(it->npoints) + 63) / 64) * sizeof(uint64_t));
    if (value_bits && it->points)
        for (int p = 0; p < it->npoints; ++p)
            if (it->points[p]) it->points[p]->value_bits = 0;
}

}  // namespace

// Walks every allocated item, marked or not, clearing point bitmaps and value bits. The satellite
// masks are left as they are and only present is cleared.
void tesk_states_reset_grid_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return;
    if (st->grid_iono.table)
        for (int j = 0; j < GNSS_SAT_TOTAL; ++j) clear_grid_iono_item(st->grid_iono.table[j], true);
    st->grid_iono.present = 0;
}

// Visits only marked satellites, clears their point bitmaps but keeps value bits, then clears the
// masks and present flag.
int tesk_states_clear_grid_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return TESK_ERR_STATES;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k)
            if (st->grid_iono.has(s, k)) clear_grid_iono_item(st->grid_iono.item(s, k), false);
    section_reset(st->grid_iono);
    return 0;
}

// Clears each component's point bitmap and value bits but leaves grid_tropo_bits as it is; only
// present is cleared.
void tesk_states_reset_grid_tropo(TLW_TESK_USE_STATES* st) {
    if (!st) return;
    for (auto* c : st->grid_tropo) {
        if (!c) continue;
        if (c->bitmap) std::memset(c->bitmap, 0, ((static_cast<size_t>(c->npoints) + 63) / 64) * sizeof(uint64_t));
        for (int p = 0; c->points && p < c->npoints; ++p)
            if (c->points[p]) c->points[p]->value_bits = 0;
    }
    st->grid_tropo_present = 0;
}

// Keeps the stats entries and satellite items allocated; the flags and masks clear.
void tesk_states_reset_regional_residuals(TLW_TESK_USE_STATES* st) {
    if (!st || !st->residuals) return;
    st->residuals->present = 0;
    st->residuals->stats_mask = 0;
    section_reset(st->residuals->sv);
}

// ------------------------------------------------------------------ freers

int tesk_states_free_lowrate(TLW_TESK_USE_STATES* st) {
    // The freers return -1 on a null state and 0 otherwise; section_free also clears masks and
    // present.
    if (!st) return -1;
    section_free(st->clock);
    section_free(st->orbit);
    section_free(st->code_bias);
    section_free(st->phase_bias);
    return 0;
}

int tesk_states_free_highrate(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    section_free(st->highrate);
    return 0;
}

int tesk_states_free_qix(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    section_free(st->qix);
    return 0;
}

int tesk_states_free_sv_glo_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    // free_counted releases each list's value array before section_free frees the item.
    section_free(st->sv_glo_iono, free_counted);
    return 0;
}

int tesk_states_free_reg_sv_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    section_free(st->reg_sv_iono, free_counted);
    return 0;
}

int tesk_states_free_glo_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    // Frees the values before the list that owns them, then nulls the pointer so a later set
    // allocates afresh.
    if (st->glo_iono) counted_list_free_values(st->glo_iono);
    std::free(st->glo_iono);
    st->glo_iono = nullptr;
    st->glo_iono_present = 0;
    return 0;
}

int tesk_states_free_reg_tropo(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    for (auto*& l : st->reg_tropo) {
        if (l) counted_list_free_values(l);
        std::free(l);
        l = nullptr;
    }
    st->reg_tropo_bits = 0;
    st->reg_tropo_present = 0;
    return 0;
}

int tesk_states_free_grid_iono(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    // free_grid_iono_item releases each item's points before the item.
    section_free(st->grid_iono, free_grid_iono_item);
    return 0;
}

int tesk_states_free_grid_tropo(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    for (auto*& c : st->grid_tropo) {
        if (!c) continue;
        free_points(&c->npoints, &c->bitmap, &c->points);
        std::free(c);
        c = nullptr;
    }
    st->grid_tropo_bits = 0;
    st->grid_tropo_present = 0;
    return 0;
}

int tesk_states_free_ref_ambiguity(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    section_free(st->ref_ambiguity);
    return 0;
}

// Each part is freed and its pointers nulled, so the state can be filled again or freed again.
int tesk_states_free_all(TLW_TESK_USE_STATES* st) {
    if (!st) return -1;
    tesk_states_free_lowrate(st);
    tesk_states_free_highrate(st);
    tesk_states_free_qix(st);
    tesk_states_free_sv_glo_iono(st);
    tesk_states_free_reg_sv_iono(st);
    tesk_states_free_glo_iono(st);
    tesk_states_free_reg_tropo(st);
    tesk_states_free_grid_iono(st);
    tesk_states_free_grid_tropo(st);
    tesk_states_free_ref_ambiguity(st);
    tesk_states_free_regional_residuals(&st->residuals);
    return 0;
}

// ------------------------------------------------------ working record

int tesk_svmeta_set_lr_values(TESK_SV_META* sv, int sys, int slot, const double* values) {
    // These values feed tesk_rice_put_group_arrays, which reads them through has and item and
    // resets the section after a successful write.
    if (!sv || !values) return TESK_ERR_STATES;
    int rc;
    TESK_LR_VALUES* it = store_item(sv->values, sys, slot, &rc);
    if (!it) return rc;
    std::memcpy(it->v, values, sizeof it->v);
    section_mark(sv->values, sys, slot);
    return 0;
}

// Stores the IOD and clock together and marks the satellite, unlike the states' separate IOD
// setter.
int tesk_svmeta_set_lr_clock(TESK_SV_META* sv, int sys, int slot, int32_t iod, const double* clock) {
    if (!sv || !clock) return TESK_ERR_STATES;
    int rc;
    TESK_CLOCK_ITEM* it = store_item(sv->lr_clock, sys, slot, &rc);
    if (!it) return rc;
    it->iod = iod;
    std::memcpy(it->clock, clock, sizeof it->clock);
    section_mark(sv->lr_clock, sys, slot);
    return 0;
}

// Same per-signal rule as the states' phase bias: a satellite not yet marked starts with no
// signals.
int tesk_svmeta_set_pb(TESK_SV_META* sv, int sys, int slot, int frq, int sig, const TESK_PB_RECORD* pb) {
    if (!sv || !pb) return TESK_ERR_STATES;
    int rc, bit;
    TESK_PB_ITEM* it = store_signal(sv->pb, sys, slot, frq, sig, &bit, &rc);
    if (!it) return rc;
    it->pb[bit] = *pb;
    it->sig_mask |= 1u << bit;
    section_mark(sv->pb, sys, slot);
    return 0;
}

// Copies one fixed-size record per signal bit; the record's size comes from the item type.
int tesk_svmeta_set_signal32(TESK_SV_META* sv, int sys, int slot, int frq, int sig, const uint8_t* rec) {
    if (!sv || !rec) return TESK_ERR_STATES;
    int rc, bit;
    TESK_SIG32_ITEM* it = store_signal(sv->sig32, sys, slot, frq, sig, &bit, &rc);
    if (!it) return rc;
    std::memcpy(it->rec[bit], rec, sizeof it->rec[bit]);
    it->sig_mask |= 1u << bit;
    section_mark(sv->sig32, sys, slot);
    return 0;
}
