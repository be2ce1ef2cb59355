// SSR generation store: control, groups with their epoch rings, the
// completeness checks and the grid point list.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/ssr_gen.h"

namespace {

// The growth argument given to DynArrNewT is one less than the step, so 4 becomes 3 and 16 becomes
// 15.
constexpr uint16_t growth_field(uint16_t step) { return uint16_t(step - 1); }

// Stamps of grid lists, unique in the process: a control freed and made
// again never repeats one its predecessor gave.
uint64_t new_grid_stamp() {
    // Only uniqueness is needed here, so a relaxed fetch_add is enough. Adding one means the first
    // stamp is 1 and zero is never returned, so the zeroed stamp of a freshly calloc'd control
    // never equals a stamp that has been handed out.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Flag index of a declared state type; -1 for none. The group declaration
// also flags (3, 1), (11, 7) and (11, 8), the flags-from-groups walk not.
int group_flag_of(const GnssrSSRGenStateType& t, bool declaration) {
    // Category and sub-category pick the flag. Only the satellite clock case also looks at
    // sub_sub_category: 0 is the ordinary clock and 1 the high-rate clock. Any other combination
    // yields -1, and callers then set no flag.
    switch (t.category) {
        case 2:
            if (t.sub_category == 1) return KXF_GLOBAL_IONO;
            if (t.sub_category == 2) return KXF_GLOBAL_TROPO;
            return -1;
        case 3:
            if (t.sub_category == 14) return KXF_REGIONAL_DATUM;
            // Regional ionosphere raises its flag only while groups are being declared.
            // GnssrSSRGenFlagsFromGroups passes false, so rebuilding flags from the stored groups
            // leaves it unset.
            if (t.sub_category == 1) return declaration ? KXF_REGIONAL_IONO : -1;
            if (t.sub_category == 2) return KXF_REGIONAL_TROPO;
            return -1;
        case 11:
            switch (t.sub_category) {
                case 3: return KXF_SAT_ORBIT;
                case 4:
                    if (t.sub_sub_category == 0) return KXF_SAT_CLOCK;
                    if (t.sub_sub_category == 1) return KXF_SAT_HR_CLOCK;
                    return -1;
                case 1: return KXF_SAT_IONO;
                case 5: return KXF_SAT_CODE_BIAS;
                case 6: return KXF_SAT_PHASE_BIAS;
                case 9: return KXF_SAT_REF_AMBIGUITY;
                case 7: return declaration ? KXF_SAT_PCV : -1;
                case 8: return declaration ? KXF_SAT_GDV : -1;
                default: return -1;
            }
        case 12: return t.sub_category == 1 ? KXF_REGION_SAT_IONO : -1;
        case 15: return t.sub_category == 2 ? KXF_SITE_TROPO : -1;
        case 20: return t.sub_category == 1 ? KXF_SITE_SAT_IONO : -1;
        default: return -1;
    }
}

// Here group is a zero-based index into c->groups, unlike the one-based numbers of
// GnssrSSRGenFindGroup and GnssrSSRGenGetGroup. The result is null for a null control, an
// out-of-range index or an empty entry.
GnssrSSRGenRing* ring_of(const GnssrSSRGenControl* c, uint32_t group) {
    if (!c || group >= DynArrCount(c->groups) || !c->groups[group]) return nullptr;
    return c->groups[group]->ring;
}

// Lookup newest first: the slot whose epoch number is n, or -1.
int find_slot(const GnssrSSRGenRing* r, uint32_t n) {
    // The ring has three slots, and counter counts every GnssrSSRGenNewEpoch call. The newest slot
    // is therefore (counter-1)%3. For example, counter 5 gives newest 1, previous 0 and oldest 2.
    // The counter guards stop a lookup from matching a slot that was never written, whose epoch is
    // still the zero left by calloc.
    if (!r || r->counter == 0) return -1;
    const int newest = int((r->counter - 1) % 3);
    if (r->epoch[newest] == n) return newest;
    if (r->counter == 1) return -1;
    const int prev = newest == 0 ? 2 : newest - 1;
    if (r->epoch[prev] == n) return prev;
    if (r->counter == 2) return -1;
    const int oldest = newest == 2 ? 0 : newest + 1;
    return r->epoch[oldest] == n ? oldest : -1;
}

int find_group_slot(const GnssrSSRGenGroup* g, uint32_t seconds) {
    // A zero interval is refused here. Otherwise GnssrSSRGenEpochNumber would map every time to
    // epoch 0 and match any slot stamped 0.
    if (!g || !g->ring || !g->timing || g->timing->interval == 0) return -1;
    return find_slot(g->ring, GnssrSSRGenEpochNumber(seconds, g->timing->interval, g->timing->offset));
}

}  // namespace

uint32_t GnssrSSRGenEpochNumber(uint32_t seconds, uint32_t interval, uint32_t offset) {
    if (interval == 0) return 0;
    // Times before the offset wrap into the previous week. The unsigned subtraction underflows,
    // and adding a week brings it back. For example, seconds 10 with offset 30 gives week minus
    // 20. With interval 5, offset 2 and seconds 12, t is 10 and the epoch number is 2.
    const uint32_t t = seconds >= offset ? seconds - offset : seconds - offset + SSRGEN_WEEK_SECONDS;
    return t / interval;
}

int GnssrSSRGenNewControl(GnssrSSRGenControl** out) {
    if (!out) return SSRGEN_NULL_CONTROL;
    *out = nullptr;
    // calloc zeroes every field: the group and grid arrays, counters, stamps and the filter and
    // owner-lock pointers.
    auto* c = static_cast<GnssrSSRGenControl*>(std::calloc(1, sizeof(GnssrSSRGenControl)));
    if (!c) return SSRGEN_NO_MEMORY;
    // A reference signal of -1 means the system has none. add_bias only fills a reference for
    // values from 0 to 31.
    for (int32_t& r : c->ref_signals) r = -1;
    // Each failure undoes the earlier steps in reverse order, so no lock or memory is left behind,
    // and *out stays null.
    const int rc = TLWCreateRWLock(nullptr, &c->lock);
    if (rc != 0) {
        std::free(c);
        return rc;
    }
    if (DynArrNewT(&c->groups, growth_field(4))) {
        TLWCloseRWLock(&c->lock);
        std::free(c);
        return SSRGEN_NO_MEMORY;
    }
    *out = c;
    return 0;
}

// A null pointer, or a control already freed and nulled, is a no-op that returns 0. Groups are
// released one by one, then the group array, then each grid point and the grid array.
int GnssrSSRGenFreeControl(GnssrSSRGenControl** pc) {
    if (!pc || !*pc) return 0;
    GnssrSSRGenControl* c = *pc;
    if (c->lock) TLWCloseRWLock(&c->lock);
    for (uint32_t i = 0; i < DynArrCount(c->groups); ++i) GnssrSSRGenFreeGroup(&c->groups[i]);
    DynArrFreeT(&c->groups);
    for (uint32_t i = 0; i < DynArrCount(c->grid); ++i) std::free(c->grid[i]);
    DynArrFreeT(&c->grid);
    std::free(c);
    *pc = nullptr;
    return 0;
}

// Ring, timing and the state-type array are each optional at teardown, so GnssrSSRGenFreeGroup can
// undo whatever part was built before a failure. The lock is made last.
int GnssrSSRGenNewGroup(GnssrSSRGenGroup** out) {
    if (!out) return SSRGEN_NULL_GROUP;
    *out = nullptr;
    auto* g = static_cast<GnssrSSRGenGroup*>(std::calloc(1, sizeof(GnssrSSRGenGroup)));
    if (!g) return SSRGEN_NO_MEMORY;
    g->ring = static_cast<GnssrSSRGenRing*>(std::calloc(1, sizeof(GnssrSSRGenRing)));
    g->timing = static_cast<GnssrSSRGenTiming*>(std::calloc(1, sizeof(GnssrSSRGenTiming)));
    if (!g->ring || !g->timing || DynArrNewT(&g->state_types, growth_field(4))) {
        GnssrSSRGenFreeGroup(&g);
        return SSRGEN_NO_MEMORY;
    }
    const int rc = TLWCreateRWLock(nullptr, &g->lock);
    if (rc != 0) {
        GnssrSSRGenFreeGroup(&g);
        return rc;
    }
    *out = g;
    return 0;
}

// Releases the components held by all three slots, but not the ring block itself;
// GnssrSSRGenFreeGroup frees that right after.
void GnssrSSRGenFreeRing(GnssrSSRGenRing* r) {
    if (!r) return;
    for (GnssrSSRGenEpoch& e : r->slot) GnssrSSRGenFreeEpochComponents(&e);
}

void GnssrSSRGenFreeGroup(GnssrSSRGenGroup** pg) {
    if (!pg || !*pg) return;
    GnssrSSRGenGroup* g = *pg;
    GnssrSSRGenFreeRing(g->ring);
    std::free(g->ring);
    for (uint32_t i = 0; i < DynArrCount(g->state_types); ++i) std::free(g->state_types[i]);
    DynArrFreeT(&g->state_types);
    std::free(g->timing);
    if (g->lock) TLWCloseRWLock(&g->lock);
    std::free(g);
    *pg = nullptr;
}

// A null g makes the function build and own a fresh group. If the append then fails, only that
// fresh group is freed; a group passed in stays with the caller. Once appended, the control owns
// it and GnssrSSRGenFreeControl releases it.
int GnssrSSRGenAppendGroup(GnssrSSRGenControl* c, GnssrSSRGenGroup* g) {
    if (!c) return SSRGEN_NULL_CONTROL;
    GnssrSSRGenGroup* own = g;
    if (!own) {
        const int rc = GnssrSSRGenNewGroup(&own);
        if (rc != 0) return rc;
    }
    if (DynArrAppendT(&c->groups, &own)) {
        if (!g) GnssrSSRGenFreeGroup(&own);
        return SSRGEN_NO_MEMORY;
    }
    return 0;
}

uint32_t GnssrSSRGenGroupCount(const GnssrSSRGenControl* c) { return c ? DynArrCount(c->groups) : 0; }

// Returns the one-based number of the first group whose key, interval and offset all match, or 0
// when there is none. The number feeds GnssrSSRGenGetGroup.
uint32_t GnssrSSRGenFindGroup(const GnssrSSRGenControl* c, uint8_t key, uint32_t interval, uint32_t offset) {
    for (uint32_t i = 0; i < GnssrSSRGenGroupCount(c); ++i) {
        const GnssrSSRGenGroup* g = c->groups[i];
        if (g && g->key == key && g->timing->interval == interval && g->timing->offset == offset) return i + 1;
    }
    return 0;
}

GnssrSSRGenGroup* GnssrSSRGenGetGroup(const GnssrSSRGenControl* c, uint32_t number) {
    // Number 0 and numbers past the count both give null, and so does a null control, because its
    // count is 0.
    if (number == 0 || number > GnssrSSRGenGroupCount(c)) return nullptr;
    return c->groups[number - 1];
}

GnssrSSRGenTiming* GnssrSSRGenGetGroupKey(const GnssrSSRGenControl* c, uint32_t number) {
    GnssrSSRGenGroup* g = GnssrSSRGenGetGroup(c, number);
    return g ? g->timing : nullptr;
}

// Types are compared byte for byte over the whole struct. The stored entries are calloc'd and then
// assigned. The result is the one-based position, or 0.
uint32_t GnssrSSRGenFindStateType(const GnssrSSRGenGroup* g, const GnssrSSRGenStateType* t) {
    if (!g || !t) return 0;
    for (uint32_t i = 0; i < DynArrCount(g->state_types); ++i)
        if (std::memcmp(g->state_types[i], t, sizeof *t) == 0) return i + 1;
    return 0;
}

// *out is nulled first, so it is null on every failure. When the array cannot grow, the new zeroed
// type is freed. On success the group owns it.
int GnssrSSRGenAppendStateType(GnssrSSRGenGroup* g, GnssrSSRGenStateType** out) {
    if (out) *out = nullptr;
    if (!g) return SSRGEN_NULL_GROUP;
    auto* t = static_cast<GnssrSSRGenStateType*>(std::calloc(1, sizeof(GnssrSSRGenStateType)));
    if (!t) return SSRGEN_NO_MEMORY;
    if (DynArrAppendT(&g->state_types, &t)) {
        std::free(t);
        return SSRGEN_NO_MEMORY;
    }
    if (out) *out = t;
    return 0;
}

int GnssrSSRGenSetGroupKey(GnssrSSRGenGroup* g, uint8_t key) {
    if (!g) return SSRGEN_NULL_GROUP;
    g->key = key;
    return 0;
}

int GnssrSSRGenSetGroupIonoAge(GnssrSSRGenGroup* g, uint16_t seconds) {
    if (!g) return SSRGEN_NULL_GROUP;
    g->iono_age = seconds;
    return 0;
}

int GnssrSSRGenAddGroup(GnssrSSRGenControl* c, const GnssrSSRGenGroupDef* def, KXFilterStateFlags* flags,
                        uint32_t* number, int* created) {
    if (number) *number = 0;
    if (created) *created = 0;
    // A missing definition or a zero interval is refused before the lock check, because every
    // epoch number divides by the interval.
    if (!def || def->interval == 0) return SSRGEN_BAD_GROUP_DEF;
    GnssrSSRGenCheckOwnerLock(c, "GnssrSSRGenAddGroup");
    if (!c) return SSRGEN_NULL_CONTROL;
    // An existing group with the same key, interval and offset is reused. Otherwise a new group is
    // appended, *created becomes 1, and its timing is filled. epochs_per_week is the week divided
    // by the interval, rounded down.
    uint32_t n = GnssrSSRGenFindGroup(c, def->key, def->interval, def->offset);
    if (n == 0) {
        const int rc = GnssrSSRGenAppendGroup(c, nullptr);
        if (rc != 0) return rc;
        if (created) *created = 1;
        n = DynArrCount(c->groups);
        GnssrSSRGenTiming* t = c->groups[n - 1]->timing;
        t->interval = def->interval;
        t->offset = def->offset;
        t->reserved = 0;
        t->epochs_per_week = SSRGEN_WEEK_SECONDS / def->interval;
    }
    if (number) *number = n;
    GnssrSSRGenGroup* g = c->groups[n - 1];
    GnssrSSRGenSetGroupKey(g, def->key);
    for (int i = 0; i < def->count; ++i) {
        const GnssrSSRGenStateType& t = def->types[i];
        // Types the group already holds are skipped, and their flags are not set again. If an
        // append fails partway, the earlier types stay added, and *number and *created already
        // report the group.
        if (GnssrSSRGenFindStateType(g, &t)) continue;
        GnssrSSRGenStateType* entry = nullptr;
        const int rc = GnssrSSRGenAppendStateType(g, &entry);
        if (rc != 0) return rc;
        *entry = t;
        const int f = group_flag_of(t, true);
        if (flags && f >= 0) flags->flag[f] = 1;
    }
    return 0;
}

int GnssrSSRGenGetGroupTiming(const GnssrSSRGenControl* c, const GnssrSSRGenKey* key, uint32_t* interval,
                              uint32_t* offset, uint16_t* iono_age) {
    // Outputs are zeroed first, so a caller sees zeros when the group is missing. key->group is
    // zero-based, hence the +1 for GnssrSSRGenGetGroup.
    if (interval) *interval = 0;
    if (offset) *offset = 0;
    if (iono_age) *iono_age = 0;
    const GnssrSSRGenGroup* g = key ? GnssrSSRGenGetGroup(c, uint32_t(key->group) + 1) : nullptr;
    if (!g) return SSRGEN_BAD_GROUP;
    if (interval) *interval = g->timing->interval;
    if (offset) *offset = g->timing->offset;
    if (iono_age) *iono_age = g->iono_age;
    return 0;
}

int GnssrSSRGenNewEpoch(GnssrSSRGenControl* c, GnssrSSRGenEpoch** slot, uint32_t group, uint16_t week,
                        uint32_t seconds) {
    if (slot) *slot = nullptr;
    GnssrSSRGenRing* r = ring_of(c, group);
    // ring_of is checked before the owner-lock check, so a null control or a bad index returns -1
    // without touching c.
    if (!r) return -1;
    GnssrSSRGenCheckOwnerLock(c, "GnssrSSRGenNewEpoch");
    const GnssrSSRGenTiming* t = c->groups[group]->timing;
    // The slot written is counter%3, which overwrites the oldest once three epochs exist. Its
    // earlier components are not released here; only week, seconds and epoch number are rewritten.
    // For example, counter 3 gives k=0, and afterwards counter 4 makes slot 0 the newest.
    const int k = int(r->counter % 3);
    ++r->counter;
    r->time[k] = GnssrSSRGenSlotTime{week, double(seconds)};
    r->slot[k].week = week;
    r->slot[k].seconds = double(seconds);
    r->epoch[k] = GnssrSSRGenEpochNumber(seconds, t->interval, t->offset);
    if (slot) *slot = &r->slot[k];
    return k;
}

// The week is ignored. The lookup goes only by the epoch number of seconds, so equal seconds in
// different weeks find the same slot.
int GnssrSSRGenGetEpoch(GnssrSSRGenControl* c, uint32_t group, GnssrSSRGenEpoch** slot, uint16_t /*week*/,
                        uint32_t seconds) {
    if (slot) *slot = nullptr;
    if (!ring_of(c, group)) return -1;
    GnssrSSRGenCheckOwnerLock(c, "GnssrSSRGenGetEpoch");
    const GnssrSSRGenGroup* g = c->groups[group];
    const int k = find_group_slot(g, seconds);
    if (k >= 0 && slot) *slot = &g->ring->slot[k];
    return k;
}

int GnssrSSRGenCheckGroupsForCompleteness(GnssrSSRGenControl* c, uint16_t /*week*/, uint32_t seconds, uint32_t* groups,
                                          uint32_t* required) {
    if (groups) *groups = 0;
    if (required) *required = 0;
    if (!c) return SSRGEN_NULL_CONTROL;
    GnssrSSRGenCheckOwnerLock(c, "GnssrSSRGenCheckGroupsForCompleteness");
    // orbit, clock, high-rate clock, code bias, phase bias, reference
    // ambiguity, global ionosphere, satellite global ionosphere, regional
    // satellite ionosphere, site-satellite ionosphere, global troposphere,
    // regional troposphere, site troposphere, regional datum
    uint8_t have[14] = {};
    // count is the number of groups that hold a slot for this epoch. have ORs their presence flags
    // in the order given by the comment above.
    uint32_t count = 0;
    for (uint32_t i = 0; i < DynArrCount(c->groups); ++i) {
        const GnssrSSRGenGroup* g = c->groups[i];
        if (!g || g->ring->counter == 0) continue;
        const int k = find_group_slot(g, seconds);
        if (k < 0) continue;
        const GnssrSSRGenEpoch& e = g->ring->slot[k];
        const uint8_t p[14] = {e.orbit_present,        e.clock_present,          e.hr_clock_present,
                               e.code_bias_present,    e.phase_bias_present,     e.ra_present,
                               e.global_iono_present,  e.sv_global_iono_present, e.sv_regional_iono_present,
                               e.site_sv_iono_present, e.global_tropo_present,   e.regional_tropo_present,
                               e.site_tropo_present,   e.regional_datum_present};
        for (int j = 0; j < 14; ++j) have[j] |= p[j];
        ++count;
    }
    if (groups) *groups = count;
    // With no filter or flags, only the group count is reported, and *required stays 0.
    if (!c->filter || !c->filter->flags) return 0;
    // clang-format off
    struct Need { int flag; int component; uint32_t bit; };
    // Each entry links a filter flag to its index in have and to its bit in *required. The
    // regional datum, index 13, has no entry, so it is never required.
    static const Need kNeed[] = {
        {KXF_SAT_ORBIT, 0, 0x0001},          {KXF_SAT_CLOCK, 1, 0x0002},      {KXF_SAT_HR_CLOCK, 2, 0x0004},
        {KXF_SAT_CODE_BIAS, 3, 0x0008},      {KXF_SAT_PHASE_BIAS, 4, 0x0010}, {KXF_SAT_REF_AMBIGUITY, 5, 0x0020},
        {KXF_GLOBAL_IONO, 6, 0x0040},        {KXF_GLOBAL_TROPO, 10, 0x0080},  {KXF_SAT_IONO, 7, 0x0100},
        {KXF_REGIONAL_TROPO, 11, 0x0200},    {KXF_REGION_SAT_IONO, 8, 0x0400}, {KXF_SITE_SAT_IONO, 9, 0x0800},
        {KXF_SITE_TROPO, 12, 0x1000},
    };
    // clang-format on
    uint32_t mask = 0;
    bool missing = false;
    // The mask collects every flagged component, and a component missing from all groups makes the
    // result incomplete. For example, with the orbit and clock flags set and only orbits present,
    // the mask is 0x0003 and the result is SSRGEN_INCOMPLETE.
    for (const Need& n : kNeed) {
        if (!c->filter->flags->flag[n.flag]) continue;
        mask |= n.bit;
        if (!have[n.component]) missing = true;
    }
    if (required) *required = mask;
    return missing ? SSRGEN_INCOMPLETE : 0;
}

int GnssrSSRGenCheckDueGroups(GnssrSSRGenControl* c, uint16_t /*week*/, uint32_t seconds, uint32_t* groups) {
    if (groups) *groups = 0;
    if (!c) return SSRGEN_NULL_CONTROL;
    uint32_t count = 0;
    for (uint32_t i = 0; i < DynArrCount(c->groups); ++i) {
        const GnssrSSRGenGroup* g = c->groups[i];
        if (!g || g->timing->interval == 0) continue;
        const uint32_t I = g->timing->interval;
        const uint32_t O = g->timing->offset;
        // A group is due when the time since its offset, wrapped into the week, is a whole number
        // of intervals. For example, interval 30 and offset 0 are due at 60 but not at 45. Groups
        // that have had no epoch yet are skipped.
        const uint32_t t = seconds >= O ? seconds - O : seconds - O + SSRGEN_WEEK_SECONDS;
        if (t % I != 0 || g->ring->counter == 0) continue;
        // The first due group without a slot for this epoch ends the walk. *groups then holds only
        // the due groups counted before it.
        if (find_group_slot(g, seconds) < 0) return SSRGEN_INCOMPLETE;
        ++count;
        if (groups) *groups = count;
    }
    return 0;
}

// A null callback switches the check off. lock is only passed back to the callback.
void GnssrSSRGenSetOwnerLock(GnssrSSRGenControl* c, int (*held)(const void* lock), const void* lock) {
    if (!c) return;
    c->owner_lock_held = held;
    c->owner_lock = lock;
}

void GnssrSSRGenCheckOwnerLock(const GnssrSSRGenControl* c, const char* caller) {
    // A report is made only when a callback is set, verification is on, and the callback says the
    // lock is not held.
    if (!c || !c->owner_lock_held || !KXShortcutsVerifying() || c->owner_lock_held(c->owner_lock)) return;
    KXShortcutsCheck("generator lock", std::string(caller) + " called without the generator's control lock");
}

int GnssrSSRGenSetGrid(GnssrSSRGenControl* c, const GnssrSSRGenGridPoint* point) {
    if (!c) return SSRGEN_NULL_CONTROL;
    if (!point) return SSRGEN_BAD_SITE;
    GnssrSSRGenCheckOwnerLock(c, "GnssrSSRGenSetGrid");
    // The grid list is made on first use, and each new list gets a fresh stamp.
    if (!c->grid) {
        if (DynArrNewT(&c->grid, growth_field(16))) return SSRGEN_ALLOC_FAILED;
        c->grid_stamp = new_grid_stamp();
    }
    const uint32_t site = point->site;
    const uint32_t have = DynArrCount(c->grid);
    // A site past the end extends the list with null entries up to it. For example, an empty list
    // and site 3 reserve four entries, null entries 0 to 3, and set the count to 4. The stamp
    // changes because the list shape changed.
    if (site >= have) {
        if (DynArrReserveT(&c->grid, site + 1 - have)) return SSRGEN_ALLOC_FAILED;
        for (uint32_t i = have; i <= site; ++i) c->grid[i] = nullptr;
        DynArrHdr(c->grid)->count = site + 1;
        c->grid_stamp = new_grid_stamp();
    }
    GnssrSSRGenGridPoint*& slot = c->grid[site];
    if (!slot) {
        slot = static_cast<GnssrSSRGenGridPoint*>(std::calloc(1, sizeof(GnssrSSRGenGridPoint)));
        if (!slot) return SSRGEN_NO_MEMORY;
        c->grid_stamp = new_grid_stamp();  // a point of zero content is a change too
    }
    // An identical point changes nothing, neither the stamp nor grid_changes. grid_changes counts
    // only content changes, while the stamp also moves on growth and on new points.
    if (std::memcmp(slot, point, sizeof *point) == 0) return 0;
    std::memcpy(slot, point, sizeof *point);
    ++c->grid_changes;
    c->grid_stamp = new_grid_stamp();
    return 0;
}

// Flags are only ever set here, never cleared. The declaration-only types (regional ionosphere,
// PCV and GDV) are left out by passing false.
int GnssrSSRGenFlagsFromGroups(GnssrSSRGenControl* c, KXFilter* f) {
    if (!c || !f || !f->flags) return 0;
    for (uint32_t i = 0; i < DynArrCount(c->groups); ++i) {
        const GnssrSSRGenGroup* g = c->groups[i];
        if (!g) continue;
        for (uint32_t j = 0; j < DynArrCount(g->state_types); ++j) {
            const int flag = group_flag_of(*g->state_types[j], false);
            if (flag >= 0) f->flags->flag[flag] = 1;
        }
    }
    return 0;
}
